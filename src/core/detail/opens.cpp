#include "core/detail/opens.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vek::detail {

namespace {

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// The open emptied what it opened, or made it: the bytes there are none of the file's.
bool emptied(int flags) { return (flags & O_TRUNC) != 0 || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL); }

int openRetried(int dir, const char *path, int flags, mode_t mode) {
    // No file has no name: the open fails as the system's fails on a null name, without passing one.
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int fd;
    while ((fd = openat(dir, path, flags, mode)) < 0 && errno == EINTR) {
    }
    return fd;
}

} // namespace

StandardStreamsHeld::StandardStreamsHeld() noexcept {
    // Each placeholder takes the lowest free descriptor: the first one above 2 says that none of
    // the standard ones is free.
    for (int &held : held_) {
        const int fd = open("/", O_PATH | O_CLOEXEC);
        if (fd > 2) close(fd);
        if (fd < 0 || fd > 2) break;
        held = fd;
    }
}

StandardStreamsHeld::~StandardStreamsHeld() {
    const int err = errno;
    for (const int fd : held_) {
        if (fd >= 0) close(fd);
    }
    errno = err;
}

int movedAbove(int fd, bool empty) noexcept {
    if (fd < 0 || fd > 2) return fd;
    const int fdFlags = fcntl(fd, F_GETFD);
    const int moved = fcntl(fd, fdFlags >= 0 && (fdFlags & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
    const int err = errno;
    close(fd);
    if (moved < 0) {
        errno = err;
        return -1;
    }
    if (empty) {
        // Not for what is no regular file (a FIFO, a device), which keeps no bytes to drop.
        if (ftruncate(moved, 0) == 0) lseek(moved, 0, SEEK_SET);
    }
    return moved;
}

int openFileAt(int dir, const char *path, int flags, mode_t mode) noexcept {
    if (!writes(flags)) return openRetried(dir, path, flags, mode);
    int fd;
    {
        const StandardStreamsHeld held;
        fd = openRetried(dir, path, flags, mode);
    }
    if (fd < 0 || fd > 2) return fd;
    fd = movedAbove(fd, emptied(flags));
    if (fd < 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        const int err = errno;
        unlinkat(dir, path, 0);
        errno = err;
    }
    return fd;
}

int openFile(const char *path, int flags, mode_t mode) noexcept { return openFileAt(AT_FDCWD, path, flags, mode); }

int streamFlags(const char *mode, bool zlib) noexcept {
    int access = -1, extra = 0;
    bool both = false;
    for (const char *c = mode; *c != '\0'; c++) {
        const bool names = zlib || c == mode; // fopen takes the access from the first character only
        switch (*c) {
        case 'r':
            if (names) access = O_RDONLY;
            break;
        case 'w':
            if (names) access = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case 'a':
            if (names) access = O_WRONLY | O_CREAT | O_APPEND;
            break;
        case '+': both = true; break;
        case 'x': extra |= O_EXCL; break;
        case 'e': extra |= O_CLOEXEC; break;
        default: break;
        }
    }
    if (access < 0 || (both && zlib)) {
        errno = EINVAL;
        return -1;
    }
    if (both) access = (access & ~O_ACCMODE) | O_RDWR;
    return access | extra;
}

std::FILE *openStream(const char *path, const char *mode) noexcept {
    const int flags = streamFlags(mode);
    if (flags < 0) return nullptr;
    const int fd = openFile(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE *fp = fdopen(fd, mode);
    if (fp == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

} // namespace vek::detail
