// Building blocks shared by the image file readers and writers: owning handles that release on
// every path (a fatal error observed through the test seam unwinds through them), size checks made
// before anything is allocated from a header, and the out-of-range warning of the writers whose
// samples are narrower than an int.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "vekImage.h"

namespace vek::detail {

// FilePtr (core/detail/memory.hpp): an open stream closed on every path; writers call closeChecked
// instead to see the close fail.

struct ImageDeleter {
    void operator()(vekImage *img) const noexcept { vekDestroyImage(&img); }
};
using ImagePtr = std::unique_ptr<vekImage, ImageDeleter>;

// Closes the stream and reports whether everything written through it reached the file.
inline bool closeChecked(FilePtr &fp) {
    const bool ok = std::fflush(fp.get()) == 0 && std::ferror(fp.get()) == 0;
    return std::fclose(fp.release()) == 0 && ok;
}

// Bytes from the current position to the end of a regular file, or -1 when the stream is not a
// regular file (a pipe, a device) and its length is unknown.
inline long long bytesLeft(std::FILE *fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const long pos = std::ftell(fp);
    if (pos < 0) return -1;
    return static_cast<long long>(st.st_size) - pos;
}

// Size in bytes of the file at path (0 when it cannot be examined).
inline long long fileSize(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

// True when `needed` bytes of data can follow: always for a stream of unknown length, whose reads
// then fail on their own.
inline bool dataFits(std::FILE *fp, long long needed) {
    const long long left = bytesLeft(fp);
    return left < 0 || needed <= left;
}

// The number of voxels of a 2-D or 3-D domain, or -1 when a size is negative or the count does
// not fit the image record's int.
inline long long voxelCount(long long xsize, long long ysize, long long zsize) {
    if (xsize < 0 || ysize < 0 || zsize < 0 || xsize > INT_MAX || ysize > INT_MAX || zsize > INT_MAX) return -1;
    const long long plane = xsize * ysize;
    if (plane > INT_MAX || (zsize != 0 && plane > INT_MAX / zsize)) return -1;
    return plane * zsize;
}

// voxelCount for a domain read from a file header, or -1 when its record cannot be made from what
// the header describes. A domain with voxels has offset tables no longer than its voxel count plus
// one; an empty one (a zero size) would allocate its tables for nothing, so they are limited to a
// few thousand entries.
inline long long headerVoxelCount(long long xsize, long long ysize, long long zsize) {
    const long long n = voxelCount(xsize, ysize, zsize);
    if (n < 0 || ysize + zsize > n + 4096) return -1;
    return n;
}

// A printf-style path formatted into the shorter buffer of the writer by extension and of the
// converter functions; a longer path is fatal rather than cut.
inline constexpr std::size_t kShortPathSize = 300;
struct ShortPathBuffer {
    char text[kShortPathSize];
    const char *c_str() const noexcept { return text; }
};

// Smallest and largest of n values (INT_MAX and INT_MIN when n is 0).
template <typename T>
void rangeOf(const T *v, long n, int &lo, int &hi) {
    int mn = INT_MAX, mx = INT_MIN;
#pragma omp simd reduction(min : mn) reduction(max : mx)
    for (long i = 0; i < n; i++) {
        mn = mn < static_cast<int>(v[i]) ? mn : static_cast<int>(v[i]);
        mx = mx > static_cast<int>(v[i]) ? mx : static_cast<int>(v[i]);
    }
    lo = mn;
    hi = mx;
}

// Warns under `function` when values from lo to hi do not fit samples of `bits` bits, which the
// writer stores as their low bits: a label image must not wrap silently.
void warnIfOutOfRange(const char *function, int lo, int hi, int bits);

} // namespace vek::detail
