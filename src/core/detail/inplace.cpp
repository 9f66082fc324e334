#include "core/detail/inplace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/detail/opens.hpp"

namespace vek::detail {

namespace {

// Whether fallocate refused with `err` because the file system cannot reserve space at all (the
// copy then goes on unreserved), not because there is none to reserve.
bool cannotReserve(int err) { return err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

} // namespace

bool renameRefused(int err) noexcept { return err == EPERM || err == EBUSY || err == EXDEV || err == EACCES; }

InPlace copyInPlace(int in, const char *target, int *err) noexcept {
    const int out = openFile(target, O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        *err = errno;
        return InPlace::kNotOpened;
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
    if (copied) return InPlace::kCopied;
    return changed ? InPlace::kPartWritten : InPlace::kUnchanged;
}

} // namespace vek::detail
