#include "core/detail/output.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <new>

namespace vek::detail {

// A temporary being written. The node lives on the heap so that an OutputFile can move without
// the list noticing.
struct OutputFile::Pending {
    std::string path;
    Pending *prev = nullptr;
    Pending *next = nullptr;
};

namespace {

// The temporaries that exist now, so that an error ending the process can remove them. Written by
// OutputFile (opening, commit, discard) on any thread and read by discardUnfinishedFiles, always
// under the lock.
constinit std::mutex g_lock;
constinit OutputFile::Pending *g_pending = nullptr;

void enlist(OutputFile::Pending *p) {
    const std::lock_guard<std::mutex> hold(g_lock);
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
    : fp_(other.fp_), target_(std::move(other.target_)), pending_(other.pending_) {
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
    unlink(pending_->path.c_str());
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
        if (std::rename(pending_->path.c_str(), target_.c_str()) == 0) {
            delist(pending_);
            delete pending_;
            pending_ = nullptr;
        } else {
            err = errno;
        }
    }
    forget();
    errno = err;
    return err == 0;
}

void discardUnfinishedFiles() noexcept {
    const std::lock_guard<std::mutex> hold(g_lock);
    for (OutputFile::Pending *p = g_pending; p != nullptr; p = p->next) unlink(p->path.c_str());
}

} // namespace vek::detail
