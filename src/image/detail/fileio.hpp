// Small building blocks of the image file readers and writers: formatting a path into a buffer of
// fixed size, checked writes and closes, byte swapping for the big-endian formats, and the shift
// that writers apply to an image with negative values.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/detail/checks.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/rawio.hpp"
#include "vekDialog.h"
#include "vekImage.h"

namespace vek::detail {

// printf into buf (size bytes); text that does not fit is fatal under `function` (a path cut short
// would name another file).
inline void formatInto(char *buf, std::size_t size, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
inline void formatInto(char *buf, std::size_t size, const char *function, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vformatChecked(buf, size, function, format, ap);
    va_end(ap);
}

// The file name of slice s of a raw stack ("<basename><s:03>.raw"), formatted into its 200-character
// buffer.
struct SliceName {
    char text[200];
};

inline SliceName sliceName(const char *basename, int s, const char *function) {
    requireArg(basename, "Pathname", function);
    SliceName name;
    formatInto(name.text, sizeof name.text, function, "%s%03d.raw", basename, s);
    return name;
}

// Writes `bytes` bytes or stops with "Cannot write file %s: <the system's reason>" (errno as the
// short write left it): a short write must not pass for a complete file.
inline void writeAll(std::FILE *fp, const void *data, std::size_t bytes, const char *path, const char *function) {
    if (bytes != 0 && std::fwrite(data, 1, bytes, fp) != bytes) writeFailed(path, function, errno != 0 ? errno : EIO);
}

// Makes the file written through fp the file at path, reporting a failed flush as a failed write.
inline void closeWritten(OutputFile &fp, const char *path, const char *function) {
    commitWritten(fp, true, path, function);
}

inline std::uint32_t byteSwap32(std::uint32_t v) { return __builtin_bswap32(v); }

// The value's four bytes in big-endian order, as the VTK files store them.
template <typename T>
inline std::uint32_t bigEndian32(T value) {
    static_assert(sizeof(T) == 4);
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return byteSwap32(bits);
}

// When img holds a negative value, subtracts the minimum from every value of the caller's image
// (after a warning under `function`), so that the writer can store unsigned values. Returns the
// maximum after the shift.
int shiftNegativeImage(vekImage *img, const char *function);

} // namespace vek::detail
