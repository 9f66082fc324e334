#include "core/detail/output.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace vek::detail {

// A temporary being written, or a file being extended. The node lives on the heap so that an
// OutputFile can move without the list noticing.
struct OutputFile::Pending {
    std::string path;
    // The length of a file being extended before the first byte was added, to which a failure cuts
    // it back; -1 for a temporary, which a failure removes.
    off_t extendedFrom = -1;
    Pending *prev = nullptr;
    Pending *next = nullptr;
};

namespace {

// The temporaries that exist now, so that an end of the process can remove them. Written by
// OutputFile (opening, commit, discard) on any thread and read by discardUnfinishedFiles, always
// under the lock. The exit handler that reads the list is registered with the first temporary.
constinit std::mutex g_lock;
constinit OutputFile::Pending *g_pending = nullptr;
constinit bool g_exitHandlerRegistered = false;

// What a failure leaves of a pending file: a temporary is removed, an extended file cut back.
void undo(const OutputFile::Pending *p) noexcept {
    if (p->extendedFrom >= 0) {
        const int cut = truncate(p->path.c_str(), p->extendedFrom);
        (void)cut;
    } else {
        unlink(p->path.c_str());
    }
}

// A process may end through exit() anywhere, also inside a dependency that gives up (an OpenMP
// runtime out of memory ends the process with exit(1)); the writers' destructors do not run then.
void discardAtExit() { discardUnfinishedFiles(); }

void enlist(OutputFile::Pending *p) {
    const std::lock_guard<std::mutex> hold(g_lock);
    if (!g_exitHandlerRegistered) g_exitHandlerRegistered = std::atexit(discardAtExit) == 0;
    p->next = g_pending;
    if (g_pending != nullptr) g_pending->prev = p;
    g_pending = p;
}

void delist(OutputFile::Pending *p) {
    const std::lock_guard<std::mutex> hold(g_lock);
    if (p->prev != nullptr) {
        p->prev->next = p->next;
    } else {
        g_pending = p->next;
    }
    if (p->next != nullptr) p->next->prev = p->prev;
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
        const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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

// Copies the finished temporary over the target in place, when the rename that would replace it
// was refused (errno) but the target can be opened for writing, as a plain write would open it.
// The new length is reserved first, beside the old bytes (the size unchanged), so that a file
// system without room for it refuses before anything is written. True when the whole content is
// now the target's; false otherwise, with *err set to why (the rename's own error when the target
// cannot be opened: then nothing was touched, and *left is not set) and *left to what the target
// holds.
bool copiedInPlace(const char *temporary, const char *target, int *err, OutputFile::Left *left) {
    const int refused = errno;
    *err = refused;
    if (!renameRefused(refused)) return false;
    const int out = ::open(target, O_WRONLY | O_CLOEXEC);
    if (out < 0) return false;
    const int in = ::open(temporary, O_RDONLY | O_CLOEXEC);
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
        const ssize_t r = read(in, block, sizeof block);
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
    if (in >= 0) close(in);
    if (close(out) != 0 && copied) {
        copied = false;
        *err = errno;
    }
    if (!copied) *left = changed ? OutputFile::Left::kPartWritten : OutputFile::Left::kUnchanged;
    return copied;
}

} // namespace

OutputFile::OutputFile(const char *path, Naming naming, Links links) noexcept {
    int fd = -1;
    try {
        target_ = path;
        struct stat st{};
        bool exists = false;
        if (replaceable(path, links, &st, &exists)) {
            auto pending = std::make_unique<Pending>();
            // A new file gets 0666 before the file-creation mask (and a default ACL), as fopen
            // gives it. A replacement starts private, so that no one opens it before it has the
            // old file's owner where the process may give it (root, or a group of its own;
            // otherwise it is the writer's) and then the old permission bits, which a change of
            // owner may have cleared.
            fd = createTemporary(target_, naming, exists ? 0600 : 0666, &pending->path);
            if (fd >= 0 && exists) {
                if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                    const int groupOnly = fchown(fd, static_cast<uid_t>(-1), st.st_gid);
                    (void)groupOnly;
                }
                (void)fchmod(fd, st.st_mode & 07777);
            }
            if (fd >= 0) {
                pending_ = pending.release();
                enlist(pending_);
            } else if (!refusesNewFiles(errno)) {
                return;
            }
        }
    } catch (const std::bad_alloc &) {
        if (fd >= 0) close(fd);
        errno = ENOMEM;
        return;
    }
    if (fd < 0) fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    fp_ = fdopen(fd, "wb");
    if (fp_ == nullptr) {
        const int err = errno;
        close(fd);
        forget();
        errno = err;
    }
}

OutputFile::OutputFile(OutputFile &&other) noexcept
    : fp_(other.fp_), target_(std::move(other.target_)), pending_(other.pending_), left_(other.left_) {
    other.fp_ = nullptr;
    other.pending_ = nullptr;
}

OutputFile::~OutputFile() { discard(); }

int OutputFile::fd() const noexcept { return fp_ != nullptr ? fileno(fp_) : -1; }

const char *OutputFile::path() const noexcept { return pending_ != nullptr ? pending_->path.c_str() : target_.c_str(); }

void OutputFile::discard() noexcept {
    if (fp_ != nullptr) std::fclose(fp_);
    fp_ = nullptr;
    forget();
}

void OutputFile::forget() noexcept {
    if (pending_ == nullptr) return;
    delist(pending_);
    undo(pending_);
    delete pending_;
    pending_ = nullptr;
}

void OutputFile::finished() noexcept {
    delist(pending_);
    delete pending_;
    pending_ = nullptr;
}

bool OutputFile::commit() noexcept {
    if (fp_ == nullptr) {
        errno = EBADF;
        return false;
    }
    int err = 0;
    if (std::fflush(fp_) != 0 || std::ferror(fp_) != 0) err = errno != 0 ? errno : EIO;
    if (std::fclose(fp_) != 0 && err == 0) err = errno;
    fp_ = nullptr;
    if (pending_ != nullptr && err == 0) {
        if (pending_->extendedFrom >= 0 || std::rename(pending_->path.c_str(), target_.c_str()) == 0) {
            finished();
        } else {
            // Copied or not, the temporary goes (forget, below); err says why it was not.
            copiedInPlace(pending_->path.c_str(), target_.c_str(), &err, &left_);
        }
    }
    forget();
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
    if (fd < 0) return out;
    struct stat st{};
    try {
        out.target_ = path;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            auto pending = std::make_unique<Pending>();
            pending->path = path;
            pending->extendedFrom = st.st_size;
            out.pending_ = pending.release();
            enlist(out.pending_);
        }
    } catch (const std::bad_alloc &) {
        close(fd);
        errno = ENOMEM;
        return out;
    }
    out.fp_ = fdopen(fd, "ab");
    if (out.fp_ == nullptr) {
        const int err = errno;
        close(fd);
        out.forget();
        errno = err;
    }
    return out;
}

bool OutputFile::replacing() const noexcept { return pending_ != nullptr && pending_->extendedFrom < 0; }

void discardUnfinishedFiles() noexcept {
    const std::lock_guard<std::mutex> hold(g_lock);
    for (OutputFile::Pending *p = g_pending; p != nullptr; p = p->next) undo(p);
}

} // namespace vek::detail
