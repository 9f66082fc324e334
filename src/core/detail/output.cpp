#include "core/detail/output.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "core/detail/forks.hpp"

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

// A lock whose holder is known at every instant: the word that takes it names the thread. A
// process can end on a thread that holds it, when a handler of the host's calls exit() from a
// signal that interrupted the thread inside enlist or delist; the handler's discard then must not
// wait for a lock that its own thread will never release. The sections it guards are a few
// pointer writes (and, once, the registration of the exit handler): a thread that finds it taken
// yields until it is free.
class ListLock {
  public:
    void lock() noexcept {
        for (unsigned tries = 0;; tries++) {
            const void *none = nullptr;
            if (holder_.compare_exchange_weak(none, &t_self, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
            if (tries < 64) {
                sched_yield();
            } else {
                const timespec pause = {0, 50000};
                nanosleep(&pause, nullptr);
            }
        }
    }
    void unlock() noexcept { holder_.store(nullptr, std::memory_order_release); }
    bool heldHere() const noexcept { return holder_.load(std::memory_order_relaxed) == &t_self; }

  private:
    static constinit thread_local char t_self; // its address names the thread
    std::atomic<const void *> holder_{nullptr};
};

constinit thread_local char ListLock::t_self = 0;

struct ListHold {
    explicit ListHold(ListLock &lock) noexcept : lock_(lock) { lock_.lock(); }
    ~ListHold() { lock_.unlock(); }
    ListHold(const ListHold &) = delete;
    ListHold &operator=(const ListHold &) = delete;
    ListLock &lock_;
};

// The temporaries that exist now, so that an end of the process can remove them. Written by
// OutputFile (opening, commit, discard) on any thread and by the fork handler in a child, read by
// discardUnfinishedFiles, always under the lock (but for a discard that interrupted the holder,
// which follows `next` from the head: a node is linked in whole before the head names it). The
// exit handler that reads the list is registered with the first temporary, the fork handler with
// the first OutputFile. Once discardUnfinishedFiles has run, the process is ending: a temporary
// that another thread makes before the end is removed as it is listed. g_forks counts the forks
// that this process's line went through since then (written by the fork handler in the child only,
// while it is the child's one thread).
constinit ListLock g_lock;
constinit std::atomic<OutputFile::Pending *> g_pending{nullptr};
constinit bool g_exitHandlerRegistered = false;
constinit bool g_ending = false;
constinit unsigned long g_forks = 0;
constinit bool g_heldForFork = false; // by the fork handler, on the forking thread

// What a failure leaves of a pending file: a temporary is removed, an extended file cut back.
void undo(const OutputFile::Pending *p) noexcept {
    if (p->extendedFrom >= 0) {
        const int cut = truncate(p->path.c_str(), p->extendedFrom);
        (void)cut;
    } else {
        unlink(p->path.c_str());
    }
}

// Whether the file of a node is this process's (not one of a parent's, inherited by a fork).
bool ours(const OutputFile::Pending *p) noexcept { return p->forks == g_forks; }

// A process may end through exit() anywhere, also inside a dependency that gives up (an OpenMP
// runtime out of memory ends the process with exit(1)); the writers' destructors do not run then.
void discardAtExit() { discardUnfinishedFiles(); }

void enlist(OutputFile::Pending *p) {
    const ListHold hold(g_lock);
    if (!g_exitHandlerRegistered) g_exitHandlerRegistered = std::atexit(discardAtExit) == 0;
    if (g_ending) undo(p);
    p->forks = g_forks;
    OutputFile::Pending *head = g_pending.load(std::memory_order_relaxed);
    p->prev = nullptr;
    p->next.store(head, std::memory_order_relaxed);
    if (head != nullptr) head->prev = p;
    g_pending.store(p, std::memory_order_release);
}

// Takes a node of this process off the list.
void delist(OutputFile::Pending *p) {
    const ListHold hold(g_lock);
    OutputFile::Pending *next = p->next.load(std::memory_order_relaxed);
    if (p->prev != nullptr) {
        p->prev->next.store(next, std::memory_order_release);
    } else {
        g_pending.store(next, std::memory_order_release);
    }
    if (next != nullptr) next->prev = p->prev;
}

// Longest file name the temporary may take (NAME_MAX of the usual file systems).
constexpr std::size_t kNameMax = 255;
constexpr int kRandomChars = 6;

// Six characters of [A-Za-z0-9] for a temporary's name, different on each call.
void randomChars(char *out, unsigned attempt) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomChars];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long x = static_cast<unsigned long long>(now.tv_nsec) ^
                               (static_cast<unsigned long long>(getpid()) << 32) ^ (attempt * 0x9E3779B97F4A7C15ULL);
        for (unsigned char &b : bytes) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    for (int i = 0; i < kRandomChars; i++) out[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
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

// Creates the temporary for `target` exclusively, with `mode` before the file-creation mask; its
// descriptor, or -1 with errno set.
int createTemporary(const std::string &target, OutputFile::Naming naming, mode_t mode, std::string *tmp) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return -1;
    }
    std::string ext;
    if (naming == OutputFile::Naming::kKeepExtension) {
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0 && name.size() - dot <= 32) ext = name.substr(dot);
    }
    // ".<name>.XXXXXX<ext>" within a file name's length: a long name is shortened.
    const std::size_t room = kNameMax - 2 - kRandomChars - ext.size();
    if (name.size() > room) name.resize(room);
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        char chars[kRandomChars];
        randomChars(chars, attempt);
        *tmp = dir + "." + name + "." + std::string(chars, kRandomChars) + ext;
        // Readable through this descriptor whatever its mode: a copy in place reads it back.
        const int fd = ::open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Whether a rename refused with `err` may leave the target to an in-place write: a file of another
// owner in a sticky folder (EPERM), a file that is a mount point (EBUSY), a target on another file
// system than its folder (EXDEV), a policy that refuses the rename (EACCES).
bool renameRefused(int err) { return err == EPERM || err == EBUSY || err == EXDEV || err == EACCES; }

// Whether fallocate refused with `err` because the file system cannot reserve space at all (the
// copy then goes on unreserved), not because there is none to reserve.
bool cannotReserve(int err) { return err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// Copies the finished temporary, read through `in` (a descriptor of its own, -1 when there is
// none), over the target in place, as a plain write would open it: when the rename that would
// replace it was refused (`refused`, its errno), or when the temporary could not take an attribute
// of the target (`refused` 0). The new length is reserved first, beside the
// old bytes (the size unchanged), so that a file system without room for it refuses before
// anything is written. True when the whole content is now the target's; false otherwise, with
// *err set to why (the rename's own error, or the open's, when the target cannot be opened: then
// nothing was touched, and *left is not set) and *left to what the target holds.
bool copiedInPlace(int in, const char *target, int refused, int *err, OutputFile::Left *left) {
    const int out = ::open(target, O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        *err = refused != 0 ? refused : errno;
        return false;
    }
    struct stat st{};
    bool copied = in >= 0 && fstat(in, &st) == 0;
    if (copied && st.st_size > 0) {
        int reserved;
        while ((reserved = fallocate(out, FALLOC_FL_KEEP_SIZE, 0, st.st_size)) != 0 && errno == EINTR) {
        }
        copied = reserved == 0 || cannotReserve(errno);
    }
    bool changed = false;
    off_t size = 0;
    char block[1 << 16];
    while (copied) {
        const ssize_t r = pread(in, block, sizeof block, size);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            copied = r == 0;
            break;
        }
        for (ssize_t done = 0; copied && done < r;) {
            const ssize_t w = pwrite(out, block + done, static_cast<std::size_t>(r - done), size + done);
            if (w < 0 && errno == EINTR) continue;
            if (w == 0) errno = EIO; // nothing written and no reason given: not the last call's errno
            copied = w > 0;
            if (copied) done += w;
            changed = changed || copied;
        }
        size += r;
    }
    // A longer old file keeps no tail of its own.
    if (copied) {
        copied = ftruncate(out, size) == 0;
        changed = changed || copied;
    }
    *err = copied ? 0 : (errno != 0 ? errno : EIO);
    if (close(out) != 0 && copied) {
        copied = false;
        *err = errno;
    }
    if (!copied) *left = changed ? OutputFile::Left::kPartWritten : OutputFile::Left::kUnchanged;
    return copied;
}

// Whether the attribute `name` is one a replacement keeps: the user's own, and the access ACL.
// Others are the system's to give a new file (security labels), or need privileges the copy
// should not lend (trusted.*, file capabilities).
bool kept(const char *name) {
    return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// The value of attribute `name` of the file at `path` (not followed if a link) in *value; false
// with errno when it cannot be read (ENODATA when it is gone meanwhile).
bool attributeOf(const char *path, const char *name, std::vector<char> *value) {
    for (;;) {
        const ssize_t size = lgetxattr(path, name, nullptr, 0);
        if (size < 0) return false;
        value->resize(static_cast<std::size_t>(size) + 1);
        const ssize_t got = lgetxattr(path, name, value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false; // grown meanwhile: asked again
    }
}

// Copies the kept attributes of the file at `path` onto the temporary `fd`; false when one of them
// could not be read or set. A file system without extended attributes has none to copy.
bool copiedAttributes(const char *path, int fd) {
    std::vector<char> names, value;
    for (;;) {
        const ssize_t size = llistxattr(path, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        if (size == 0) return true;
        names.resize(static_cast<std::size_t>(size) + 1);
        const ssize_t got = llistxattr(path, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return false;
    }
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char *name = names.data() + at;
        if (!kept(name)) continue;
        if (!attributeOf(path, name, &value)) {
            if (errno == ENODATA) continue;
            return false;
        }
        if (fsetxattr(fd, name, value.data(), value.size(), 0) != 0) return false;
    }
    return true;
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

OutputFile::OutputFile(const char *path, Naming naming, Links links) noexcept {
    int fd = -1;
    try {
        target_ = path;
        watchForks();
        sink_ = std::make_unique<Sink>();
        sink_->forks = g_forks;
        struct stat st{};
        bool exists = false;
        if (replaceable(path, links, &st, &exists)) {
            auto pending = std::make_unique<Pending>();
            // A new file gets 0666 before the file-creation mask (and a default ACL), as fopen
            // gives it. A replacement starts private, so that no one opens it before it has the
            // old file's owner where the process may give it (root, or a group of its own;
            // otherwise it is the writer's), its ACL and attributes, and then the old permission
            // bits, which a change of owner may have cleared (they agree with the ACL's mask).
            fd = createTemporary(target_, naming, exists ? 0600 : 0666, &pending->path);
            if (fd >= 0) {
                pending_ = pending.release();
                enlist(pending_);
            } else if (!refusesNewFiles(errno)) {
                error_ = errno;
                return;
            }
            if (fd >= 0 && exists) {
                if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                    const int groupOnly = fchown(fd, static_cast<uid_t>(-1), st.st_gid);
                    (void)groupOnly;
                }
                copyAtCommit_ = !copiedAttributes(path, fd);
                (void)fchmod(fd, st.st_mode & 07777);
            }
        }
    } catch (const std::bad_alloc &) {
        if (fd >= 0) close(fd);
        forget();
        error_ = errno = ENOMEM;
        return;
    }
    if (fd < 0) fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
      left_(other.left_), error_(other.error_), copyAtCommit_(other.copyAtCommit_) {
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
    if (fp_ != nullptr) std::fclose(fp_);
    fp_ = nullptr;
    forget();
}

void OutputFile::forget() noexcept {
    if (pending_ == nullptr) return;
    // Undone before it leaves the list: an end of the process in between finds it still listed.
    if (ours(pending_)) {
        undo(pending_);
        delist(pending_);
    }
    delete pending_;
    pending_ = nullptr;
}

void OutputFile::finished() noexcept {
    if (ours(pending_)) delist(pending_);
    delete pending_;
    pending_ = nullptr;
}

bool OutputFile::commit() noexcept {
    if (fp_ == nullptr) {
        errno = EBADF;
        return false;
    }
    int err = 0;
    if (std::fflush(fp_) != 0 || std::ferror(fp_) != 0) {
        err = sink_->error != 0 ? sink_->error : errno != 0 ? errno : EIO;
    }
    // A copy in place reads the temporary through a descriptor of its own: its mode (a write-only
    // target's) may let no one open it for reading.
    const int reader = err == 0 && replacing() ? fcntl(sink_->fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (std::fclose(fp_) != 0 && err == 0) err = errno;
    fp_ = nullptr;
    if (pending_ != nullptr && err == 0) {
        if (pending_->extendedFrom >= 0) {
            finished();
        } else if (copyAtCommit_) {
            copiedInPlace(reader, target_.c_str(), 0, &err, &left_);
        } else if (std::rename(pending_->path.c_str(), target_.c_str()) == 0) {
            finished();
        } else {
            // Copied or not, the temporary goes (forget, below); err says why it was not.
            const int refused = errno;
            err = refused;
            if (renameRefused(refused)) copiedInPlace(reader, target_.c_str(), refused, &err, &left_);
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
    OutputFile out;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        out.error_ = errno;
        return out;
    }
    struct stat st{};
    try {
        out.target_ = path;
        watchForks();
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
    const bool interrupted = g_lock.heldHere();
    if (!interrupted) g_lock.lock();
    g_ending = true;
    for (const OutputFile::Pending *p = g_pending.load(std::memory_order_acquire); p != nullptr;
         p = p->next.load(std::memory_order_acquire)) {
        undo(p);
    }
    if (!interrupted) g_lock.unlock();
}

void holdUnfinishedFilesForFork() noexcept {
    // A fork from a signal handler that interrupted this thread inside the lock: the list is
    // carried over as it stands, as a discard would walk it.
    g_heldForFork = !g_lock.heldHere();
    if (g_heldForFork) g_lock.lock();
}

void releaseUnfinishedFilesAfterFork(bool child) noexcept {
    if (child) {
        // The nodes stay where they are, to their OutputFile objects (on the parent's threads, or
        // on this one), which drop them without touching the parent's files (ours()).
        g_pending.store(nullptr, std::memory_order_relaxed);
        g_forks++;
        g_ending = false;
    }
    if (g_heldForFork) g_lock.unlock();
    g_heldForFork = false;
}

void whileFilesListLocked(void (*f)()) {
    // As every holder of the lock does, by an OutputFile made before.
    watchForks();
    const ListHold hold(g_lock);
    f();
}

const char *systemReason(int err) noexcept {
    const char *text = strerrordesc_np(err);
    return text != nullptr ? text : "Unknown error";
}

} // namespace vek::detail
