#include "vekCompression.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detail/cancel.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/opens.hpp"

namespace {

// zlib moves at most an unsigned int per call; pieces of 1 GiB stay well inside that.
constexpr uint64_t kGzipPiece = uint64_t{1} << 30;

// The record is allocated without the library's fatal allocator: the handle reports, never stops.
vekGZipFile *newHandle(bool use_gzip, const char *function) {
    auto *handle = static_cast<vekGZipFile *>(std::calloc(1, sizeof(vekGZipFile)));
    if (handle == nullptr) {
        std::fprintf(stderr, "** VEK_ERROR: %s failed to alloc znzptr\n", function);
        return nullptr;
    }
    handle->use_gzip = use_gzip ? 1 : 0;
    return handle;
}

// Frees a handle that did not open, leaving errno as the open left it: it tells the caller why
// (ENOMEM when zlib could not allocate its stream).
void freeKeepingErrno(vekGZipFile *handle) {
    const int err = errno;
    std::free(handle);
    errno = err;
}

// Moves count elements of size bytes in pieces through zlib (gzread or gzwrite, given as Move).
// The element count comes back; a piece that moves less than asked ends the transfer, and a
// negative zlib result is returned as it is.
template <typename Byte, typename Move>
int64_t movePieces(Byte *buf, uint64_t size, uint64_t count, Move move, const char *what) {
    // Nothing to move, or a byte count that does not fit in 64 bits: no element moves.
    if (size == 0 || count == 0 || count > UINT64_MAX / size) {
        return 0;
    }
    uint64_t remaining = size * count;
    while (remaining > 0) {
        const unsigned piece = static_cast<unsigned>(remaining < kGzipPiece ? remaining : kGzipPiece);
        const int moved = move(buf, piece);
        if (moved < 0) {
            return moved;
        }
        buf += moved;
        remaining -= static_cast<uint64_t>(moved);
        if (static_cast<unsigned>(moved) < piece) {
            break;
        }
    }
    if (remaining > 0 && remaining < size) {
        std::fprintf(stderr, "** %s short by %u bytes\n", what, static_cast<unsigned>(remaining));
    }
    return static_cast<int64_t>(count - remaining / size);
}

// zlib writes (and reads) from inside its own work on the stream: a cancellation acted upon there
// would unwind out of it half way, and the close that the unwind runs would work on a broken
// stream. Every call on a gzip stream holds the thread's cancellation off (cancel.hpp), and a
// cancellation that came meanwhile is acted upon at the thread's next cancellation point outside.
using vek::detail::NoCancel;

} // namespace

extern "C" {

vekGZipFile *vekGZipOpen(const char *path, const char *mode, bool use_gzip) {
    // The file is opened here, as gzopen or fopen would open it, and the stream made on its
    // descriptor: that way the open is retried when a signal interrupts it, and a stream written
    // is never on a standard descriptor that the host closed (opens.hpp).
    const int flags = vek::detail::streamFlags(mode, use_gzip);
    if (flags < 0) {
        return nullptr;
    }
    const int fd = vek::detail::openFile(path, flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    vekGZipFile *handle = vekGZipDOpen(fd, mode, use_gzip);
    if (handle == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return handle;
}

vekGZipFile *vekGZipDOpen(int fd, const char *mode, bool use_gzip) {
    vekGZipFile *handle = newHandle(use_gzip, "vekGZipDOpen");
    if (handle == nullptr) {
        return nullptr;
    }
    const bool opened = use_gzip ? (handle->gz = gzdopen(fd, mode)) != nullptr
                                 : (handle->file = fdopen(fd, mode)) != nullptr;
    if (!opened) {
        freeKeepingErrno(handle);
        return nullptr;
    }
    return handle;
}

int vekGZipClose(vekGZipFile **handle) {
    if (handle == nullptr || *handle == nullptr) {
        return 0;
    }
    int rc = 0;
    if ((*handle)->gz != nullptr) {
        const NoCancel noCancel;
        rc = gzclose((*handle)->gz);
    } else if ((*handle)->file != nullptr) {
        rc = std::fclose((*handle)->file);
    }
    std::free(*handle);
    *handle = nullptr;
    return rc;
}

int64_t vekGZipRead(void *buf, uint64_t size, uint64_t count, vekGZipFile *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->gz != nullptr) {
        const NoCancel noCancel;
        gzFile gz = handle->gz;
        return movePieces(static_cast<unsigned char *>(buf), size, count,
                          [gz](unsigned char *p, unsigned n) { return gzread(gz, p, n); }, "vekGZipRead: read");
    }
    return static_cast<int64_t>(std::fread(buf, size, count, handle->file));
}

int64_t vekGZipWrite(const void *buf, uint64_t size, uint64_t count, vekGZipFile *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->gz != nullptr) {
        const NoCancel noCancel;
        gzFile gz = handle->gz;
        return movePieces(static_cast<const unsigned char *>(buf), size, count,
                          [gz](const unsigned char *p, unsigned n) { return gzwrite(gz, p, n); },
                          "vekGZipWrite: write");
    }
    return static_cast<int64_t>(std::fwrite(buf, size, count, handle->file));
}

long vekGZipSeek(vekGZipFile *handle, long offset, int whence) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->gz != nullptr) {
        const NoCancel noCancel;
        return static_cast<long>(gzseek(handle->gz, offset, whence));
    }
    return std::fseek(handle->file, offset, whence);
}

long vekGZipRewind(vekGZipFile *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->gz != nullptr) {
        const NoCancel noCancel;
        return static_cast<long>(gzseek(handle->gz, 0L, SEEK_SET));
    }
    std::rewind(handle->file);
    return 0;
}

long vekGZipTell(vekGZipFile *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->gz != nullptr) {
        return static_cast<long>(gztell(handle->gz));
    }
    return std::ftell(handle->file);
}

int vekGZipPuts(const char *str, vekGZipFile *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->gz != nullptr) {
        const NoCancel noCancel;
        return gzputs(handle->gz, str);
    }
    return std::fputs(str, handle->file);
}

char *vekGZipGets(char *buf, int size, vekGZipFile *handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    if (handle->gz != nullptr) {
        const NoCancel noCancel;
        return gzgets(handle->gz, buf, size);
    }
    return std::fgets(buf, size, handle->file);
}

int vekGZipFlush(vekGZipFile *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->gz != nullptr) {
        const NoCancel noCancel;
        return gzflush(handle->gz, Z_SYNC_FLUSH);
    }
    return std::fflush(handle->file);
}

int vekGZipEOF(vekGZipFile *handle) {
    if (handle == nullptr) {
        return 0;
    }
    return handle->gz != nullptr ? gzeof(handle->gz) : std::feof(handle->file);
}

int vekGZipPutc(int c, vekGZipFile *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->gz != nullptr) {
        const NoCancel noCancel;
        return gzputc(handle->gz, c);
    }
    return std::fputc(c, handle->file);
}

int vekGZipGetc(vekGZipFile *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->gz != nullptr) {
        const NoCancel noCancel;
        return gzgetc(handle->gz);
    }
    return std::fgetc(handle->file);
}

int vekGZipPrintf(vekGZipFile *handle, const char *format, ...) {
    if (handle == nullptr) {
        return 0;
    }
    va_list ap;
    va_start(ap, format);
    if (handle->gz == nullptr) {
        const int written = vek::detail::vprintC(handle->file, format, ap);
        va_end(ap);
        return written;
    }
    const std::size_t room = std::strlen(format) + 1000000;
    char *text = static_cast<char *>(std::calloc(room, 1));
    if (text == nullptr) {
        va_end(ap);
        std::fprintf(stderr, "** VEK_ERROR: vekGZipPrintf failed to alloc %d bytes\n", static_cast<int>(room));
        return 0;
    }
    const int len = vek::detail::vformatC(text, room, format, ap);
    va_end(ap);
    int written = 0;
    // A text cut at the buffer's end would silently lose its tail: it is not written at all.
    // gzputs rather than gzprintf("%s", ...), which writes nothing once the text reaches zlib's
    // own buffer size (8 KiB by default).
    if (len >= 0 && static_cast<std::size_t>(len) < room) {
        const NoCancel noCancel;
        written = gzputs(handle->gz, text);
    }
    std::free(text);
    return written;
}

} // extern "C"
