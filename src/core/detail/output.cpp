#include "core/detail/output.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/detail/attributes.hpp"
#include "core/detail/cancel.hpp"
#include "core/detail/forks.hpp"
#include "core/detail/inplace.hpp"
#include "core/detail/locks.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/temporary.hpp"

namespace vek::detail {

// A temporary being written, or a file being extended. The node lives on the heap so that an
// OutputFile can move without the list noticing.
struct OutputFile::Pending {
    std::string path;
    // The length of a file being extended before the first byte was added, to which a failure cuts
    // it back; -1 for a temporary, which a failure removes.
    off_t extendedFrom = -1;
    // The forks the process had been through when the file was listed (g_forks): a node of an
    // earlier count is one a forked child inherited with its parent's memory, whose file is the
    // parent's.
    unsigned long forks = 0;
    // Set for a file dropped while its thread held the list (delist): it stays listed, and a walk
    // passes it by.
    std::atomic<bool> done{false};
    Pending *prev = nullptr;              // changed and read under the lock only
    std::atomic<Pending *> next{nullptr}; // also read by a walk that cannot take the lock
};

struct OutputFile::Sink {
    int fd = -1;
    int error = 0;
    // The forks the process had been through when the stream opened (g_forks): a stream a forked
    // child inherited holds the parent's bytes, which the child's exit must not write again.
    unsigned long forks = 0;
};

namespace {

// The temporaries that exist now, so that an end of the process can remove them. Written by
// OutputFile (opening, commit, discard) on any thread and by the fork handler in a child, read by
// discardUnfinishedFiles, always under the lock (but for a discard that interrupted the holder,
// which follows `next` from the head: a node is linked in whole before the head names it). The lock
// knows its holder: a process can end on a thread that holds it, when a handler of the host's calls
// exit() from a signal that interrupted the thread inside one of its sections, and the handler's
// discard then must not wait for a lock that its own thread will never release. The sections of
// this file name their thread in g_holder too (ListHold): at the end of a program that links the
// library, the library's finaliser, which drops the key by which the lock numbers threads, runs
// before the exit clean-up. The sections are a few pointer writes, and the making of a temporary (an
// exclusive open of a new file, which waits for no other process). Once discardUnfinishedFiles has
// run, the process is ending: another thread makes no named temporary before the end (createListed),
// while the thread that ran it (in an exit handler that runs after the clean-up) writes files as any
// other (g_endingOn). g_forks counts the forks that this process's line went through (written by
// the fork handler in the child only, while it is the child's one thread).
constinit HolderLock g_lock;
constinit std::atomic<pthread_t> g_holder{0};
constinit std::atomic<OutputFile::Pending *> g_pending{nullptr};
constinit bool g_ending = false;
constinit pthread_t g_endingOn = 0;
constinit unsigned long g_forks = 0;

// What a failure leaves of a pending file: a temporary is removed, an extended file cut back.
void undo(const OutputFile::Pending *p) noexcept {
    if (p->done.load(std::memory_order_acquire)) return;
    if (p->extendedFrom >= 0) {
        const int cut = truncate(p->path.c_str(), p->extendedFrom);
        (void)cut;
    } else if (!p->path.empty()) { // a file without a name (createListed) leaves nothing
        unlink(p->path.c_str());
    }
}

// Whether the file of a node is this process's (not one of a parent's, inherited by a fork).
bool ours(const OutputFile::Pending *p) noexcept { return p->forks == g_forks; }

// Holds the list for its scope (unless `take` is false: the calling thread holds it already),
// naming the thread in g_holder as well as in the lock.
class ListHold {
  public:
    explicit ListHold(bool take = true) noexcept : took_(take) {
        if (!took_) return;
        g_lock.lock();
        g_holder.store(pthread_self(), std::memory_order_relaxed);
    }
    ~ListHold() {
        if (!took_) return;
        g_holder.store(0, std::memory_order_relaxed);
        g_lock.unlock();
    }
    ListHold(const ListHold &) = delete;
    ListHold &operator=(const ListHold &) = delete;

  private:
    bool took_;
};

// Whether the calling thread holds the list: a signal handler that interrupted it there, or a fork
// handler of the program's that runs inside the library's hold (async-signal-safe).
bool listHeldHere() noexcept {
    return g_lock.heldHere() || pthread_equal(g_holder.load(std::memory_order_relaxed), pthread_self()) != 0;
}

// A process may end through exit() anywhere, also inside a dependency that gives up (an OpenMP
// runtime out of memory ends the process with exit(1)); the writers' destructors do not run then.
void discardAtExit() { discardUnfinishedFiles(); }

constinit pthread_once_t g_exitOnce = PTHREAD_ONCE_INIT;
void registerExitCleanUp() {
    const int registered = std::atexit(discardAtExit);
    (void)registered; // fails only out of memory, where no later try would do better
}

// Lists a file; the calling thread holds the list.
void link(OutputFile::Pending *p) {
    if (g_ending && pthread_equal(g_endingOn, pthread_self()) == 0) undo(p);
    p->forks = g_forks;
    OutputFile::Pending *head = g_pending.load(std::memory_order_relaxed);
    p->prev = nullptr;
    p->next.store(head, std::memory_order_relaxed);
    if (head != nullptr) head->prev = p;
    g_pending.store(p, std::memory_order_release);
}

// Lists a file. The caller has made sure that its thread does not hold the lock (refusedHere).
void enlist(OutputFile::Pending *p) {
    const ListHold hold;
    link(p);
}

// Makes the temporary of `target` (createTemporary) and lists it in one hold of the list, so that
// an end of the process on another thread finds it listed: made before the hold, it could be left
// behind by an end that came in between. Once the end has begun on another thread, the file is
// one without a name in the target's folder (O_TMPFILE), which nothing can leave behind: the write
// goes on and fails at the rename (ENOENT), as one that the end cut off; where the file system
// makes no such file, the open fails (ECANCELED). The caller has made sure that its thread does not
// hold the lock.
int createListed(const std::string &target, bool keepExtension, mode_t mode,
                 std::unique_ptr<OutputFile::Pending> *p) {
    const ListHold hold;
    if (g_ending && pthread_equal(g_endingOn, pthread_self()) == 0) {
        const std::size_t slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
        (*p)->path.clear();
        const int fd = openFile(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd < 0) {
            errno = ECANCELED;
            return -1;
        }
        link(p->release());
        return fd;
    }
    const int fd = createTemporary(target, keepExtension, mode, &(*p)->path);
    if (fd >= 0) link(p->release());
    return fd;
}

// Takes a node of this process off the list; false when it stays there, marked done, for the rest
// of the process (the caller must then not free it): its thread holds the lock, as a fork handler
// that the program registered before the library was loaded does when it drops or commits a file
// it opened before the fork, or a signal handler that interrupted the thread inside the list,
// which the list must be left as it stands for.
bool delist(OutputFile::Pending *p) {
    if (listHeldHere()) {
        p->done.store(true, std::memory_order_release);
        return false;
    }
    const ListHold hold;
    OutputFile::Pending *next = p->next.load(std::memory_order_relaxed);
    if (p->prev != nullptr) {
        p->prev->next.store(next, std::memory_order_release);
    } else {
        g_pending.store(next, std::memory_order_release);
    }
    if (next != nullptr) next->prev = p->prev;
    return true;
}

// A file cannot be listed by the thread that holds the list: in a fork handler that the program
// registered before the library was loaded (which runs inside the library's own, while it holds
// the list), or in a signal handler that interrupted the thread inside the list. The write fails
// with EDEADLK instead of waiting for its own thread for ever.
bool refusedHere() noexcept {
    if (!listHeldHere()) return false;
    errno = EDEADLK;
    return true;
}

// Why a temporary could not be made, told apart: a folder that refuses new files is written in
// place as it always was; one out of space, inodes or descriptors fails without touching anything.
bool refusesNewFiles(int err) { return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG; }

// Whether `path` is written through a temporary: what lstat finds there (st valid when true and
// *exists, the file whose permissions the new one takes).
bool replaceable(const char *path, OutputFile::Links links, struct stat *st, bool *exists) {
    *exists = false;
    if (lstat(path, st) != 0) return errno == ENOENT;
    if (S_ISLNK(st->st_mode)) return links == OutputFile::Links::kReplace;
    *exists = true;
    return S_ISREG(st->st_mode) && st->st_nlink <= 1 && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

// The stream of an OutputFile writes through these, so that the first write the system refuses is
// kept with its errno: glibc's stream keeps only an error flag, and errno is the last call's.
ssize_t sinkWrite(void *cookie, const char *buf, std::size_t size) {
    auto *sink = static_cast<OutputFile::Sink *>(cookie);
    // The parent's: its buffered bytes are the parent's to write (exit() flushes every stream).
    if (sink->forks != g_forks) return static_cast<ssize_t>(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(sink->fd, buf + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO; // nothing written and no reason given
            if (sink->error == 0) sink->error = errno;
            break; // fewer bytes than asked: the stream sets its error flag
        }
        done += static_cast<std::size_t>(w);
    }
    return static_cast<ssize_t>(done);
}

int sinkSeek(void *cookie, off64_t *offset, int whence) {
    const off64_t at = lseek64(static_cast<OutputFile::Sink *>(cookie)->fd, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

int sinkClose(void *cookie) { return close(static_cast<OutputFile::Sink *>(cookie)->fd); }

constexpr cookie_io_functions_t kSinkFunctions = {nullptr, sinkWrite, sinkSeek, sinkClose};

} // namespace

OutputFile::OutputFile(const char *path, Naming naming, Links links) {
    // A cancellation that came while an earlier write held it off, before anything is made. From
    // here on it is held off: open, write and close are cancellation points that could not unwind
    // out of the functions below, which may not throw. A thread cancelled while it writes through
    // the stream is cancelled at the write, the destructor removing the temporary as the unwind
    // passes it; one cancelled during the commit finishes it.
    cancellationPoint();
    const NoCancel noCancel;
    int fd = -1;
    // No file has no name: the open fails as open(2) fails on a null name.
    if (path == nullptr) {
        error_ = errno = EFAULT;
        return;
    }
    try {
        target_ = path;
        watchForks();
        watchExit();
        if (refusedHere()) {
            error_ = errno;
            return;
        }
        sink_ = std::make_unique<Sink>();
        sink_->forks = g_forks;
        struct stat st{};
        bool exists = false;
        if (replaceable(path, links, &st, &exists)) {
            auto pending = std::make_unique<Pending>();
            // A new file gets 0666 before the file-creation mask, or the folder's default ACL, as
            // fopen gives it. A replacement starts private, so that no one opens it before it has
            // what the old file has (attributes.hpp).
            const bool keepExtension = naming == Naming::kKeepExtension;
            OutputFile::Pending *const node = pending.get();
            fd = createListed(target_, keepExtension, exists ? 0600 : 0666, &pending);
            if (fd >= 0) {
                pending_ = node;
            } else if (!refusesNewFiles(errno)) {
                error_ = errno;
                return;
            }
            if (fd >= 0 && exists) {
                Losses lost = takeOver(fd, path, st);
                if (!lost.empty()) losses_ = std::make_unique<Losses>(std::move(lost));
            }
        }
    } catch (const std::bad_alloc &) {
        if (fd >= 0) close(fd);
        forget();
        error_ = errno = ENOMEM;
        return;
    }
    if (fd < 0) fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    sink_->fd = fd;
    fp_ = fopencookie(sink_.get(), "w", kSinkFunctions);
    if (fp_ == nullptr) {
        error_ = errno;
        close(fd);
        forget();
        errno = error_;
    }
}

OutputFile::OutputFile(OutputFile &&other) noexcept
    : fp_(other.fp_), sink_(std::move(other.sink_)), target_(std::move(other.target_)), pending_(other.pending_),
      losses_(std::move(other.losses_)), kept_(std::move(other.kept_)), left_(other.left_), error_(other.error_) {
    other.fp_ = nullptr;
    other.pending_ = nullptr;
}

OutputFile::~OutputFile() { discard(); }

int OutputFile::fd() const noexcept { return fp_ != nullptr ? sink_->fd : -1; }

const char *OutputFile::path() const noexcept { return pending_ != nullptr ? pending_->path.c_str() : target_.c_str(); }

int OutputFile::error() const noexcept {
    if (error_ != 0) return error_;
    return sink_ != nullptr ? sink_->error : 0;
}

void OutputFile::discard() noexcept {
    const NoCancel noCancel;
    if (fp_ != nullptr) std::fclose(fp_);
    fp_ = nullptr;
    forget();
}

void OutputFile::forget() noexcept {
    if (pending_ == nullptr) return;
    // Undone before it leaves the list: an end of the process in between finds it still listed.
    bool unlisted = true;
    if (ours(pending_)) {
        undo(pending_);
        unlisted = delist(pending_);
    }
    if (unlisted) delete pending_;
    pending_ = nullptr;
}

void OutputFile::finished() noexcept {
    if (!ours(pending_) || delist(pending_)) delete pending_;
    pending_ = nullptr;
}

bool OutputFile::commit(const char *function) noexcept {
    const NoCancel noCancel;
    if (fp_ == nullptr) {
        errno = EBADF;
        return false;
    }
    if (sink_->forks != g_forks) {
        // A forked child that finishes a write its parent began (a fork from a signal handler
        // that interrupted the write, which returns into it): the file, its temporary and the bytes
        // written so far are the parent's, which finishes the write. The child's stream wrote
        // nothing (sinkWrite); it is closed, and the call fails.
        discard();
        error_ = errno = EALREADY;
        return false;
    }
    int err = 0;
    if (std::fflush(fp_) != 0 || std::ferror(fp_) != 0) {
        err = sink_->error != 0 ? sink_->error : errno != 0 ? errno : EIO;
    }
    // A copy in place reads the temporary through a descriptor of its own: its mode (a write-only
    // target's) may let no one open it for reading. Above the standard ones, as it can write too.
    const int reader = err == 0 && replacing() ? fcntl(sink_->fd, F_DUPFD_CLOEXEC, 3) : -1;
    if (std::fclose(fp_) != 0 && err == 0) err = errno;
    fp_ = nullptr;
    if (pending_ != nullptr && err == 0) {
        if (pending_->extendedFrom >= 0) {
            finished();
        } else if (std::rename(pending_->path.c_str(), target_.c_str()) == 0) {
            finished();
            if (losses_ != nullptr) {
                losses_->warn(shownName(target_.c_str()), function != nullptr ? function : "commit");
            }
        } else {
            // The rename's refusal is the failure unless a copy in place can stand in for it; the
            // target then keeps its owner, mode and attributes.
            err = errno;
            if (renameRefused(err)) {
                int copyErr = 0;
                switch (copyInPlace(reader, target_.c_str(), &copyErr)) {
                case InPlace::kCopied: err = 0; break;
                case InPlace::kNotOpened: break;
                case InPlace::kUnchanged:
                    err = copyErr;
                    left_ = Left::kUnchanged;
                    break;
                case InPlace::kPartWritten:
                    // The temporary holds the only whole copy of the new content: it stays, named.
                    err = copyErr;
                    left_ = Left::kPartWritten;
                    kept_.swap(pending_->path);
                    finished();
                    break;
                }
            }
        }
    }
    if (reader >= 0) close(reader);
    forget();
    if (err != 0 && error_ == 0) error_ = err;
    errno = err;
    return err == 0;
}

namespace {
// The innermost ShownAs of this thread; written only by ShownAs on its own thread.
constinit thread_local const ShownAs *t_shown = nullptr;
} // namespace

ShownAs::ShownAs(const char *path, const char *shown) noexcept : path_(path), shown_(shown), outer_(t_shown) {
    t_shown = this;
}

ShownAs::~ShownAs() { t_shown = outer_; }

const char *shownName(const char *path) noexcept {
    // Outward: a member of an archive that is itself written as a member names the outermost file.
    for (const ShownAs *s = t_shown; s != nullptr; s = s->outer_) {
        if (std::strcmp(s->path_, path) == 0) path = s->shown_;
    }
    return path;
}

OutputFile OutputFile::appending(const char *path) noexcept {
    const NoCancel noCancel;
    OutputFile out;
    if (path == nullptr) {
        out.error_ = errno = EFAULT;
        return out;
    }
    if (refusedHere()) {
        out.error_ = errno;
        return out;
    }
    const int fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        out.error_ = errno;
        return out;
    }
    struct stat st{};
    try {
        out.target_ = path;
        watchForks();
        watchExit();
        out.sink_ = std::make_unique<Sink>();
        out.sink_->forks = g_forks;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            auto pending = std::make_unique<Pending>();
            pending->path = path;
            pending->extendedFrom = st.st_size;
            out.pending_ = pending.release();
            enlist(out.pending_);
        }
    } catch (const std::bad_alloc &) {
        close(fd);
        out.error_ = errno = ENOMEM;
        return out;
    }
    // The descriptor appends: the stream need not seek.
    out.sink_->fd = fd;
    out.fp_ = fopencookie(out.sink_.get(), "w", kSinkFunctions);
    if (out.fp_ == nullptr) {
        out.error_ = errno;
        close(fd);
        out.forget();
        errno = out.error_;
    }
    return out;
}

bool OutputFile::replacing() const noexcept { return pending_ != nullptr && pending_->extendedFrom < 0; }

void discardUnfinishedFiles() noexcept {
    // A discard that interrupted its own thread inside the lock walks the list as it stands.
    const ListHold hold(!listHeldHere());
    g_ending = true;
    g_endingOn = pthread_self();
    for (const OutputFile::Pending *p = g_pending.load(std::memory_order_acquire); p != nullptr;
         p = p->next.load(std::memory_order_acquire)) {
        undo(p);
    }
}

void watchExit() noexcept { pthread_once(&g_exitOnce, registerExitCleanUp); }

void holdUnfinishedFilesForFork() noexcept {
    // A fork from a signal handler that interrupted this thread inside the lock: the list is
    // carried over as it stands, as a discard would walk it.
    g_lock.holdForFork();
}

void releaseUnfinishedFilesAfterFork(bool child) noexcept {
    if (child) {
        // The nodes stay where they are, to their OutputFile objects (on the parent's threads, or
        // on this one), which drop them without touching the parent's files (ours()).
        g_pending.store(nullptr, std::memory_order_relaxed);
        g_forks++;
        g_ending = false;
    }
    g_lock.releaseAfterFork();
}

void whileFilesListLocked(void (*f)()) {
    // As every holder of the lock does, by an OutputFile made before.
    watchForks();
    const ListHold hold;
    f();
}

const char *systemReason(int err) noexcept {
    const char *text = strerrordesc_np(err);
    return text != nullptr ? text : "Unknown error";
}

} // namespace vek::detail
