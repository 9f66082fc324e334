// Building blocks shared by the image file readers and writers: owning handles that release on
// every path (a fatal error observed through the test seam unwinds through them), size checks made
// before anything is allocated from a header, and the out-of-range warning of the writers whose
// samples are narrower than an int.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/rawio.hpp"
#include "image/detail/arith.hpp"
#include "vekCompression.h"
#include "vekFImage.h"
#include "vekImage.h"

namespace vek::detail {

// Streams read are FilePtr (closed on every path); files written are OutputFile, which a writer
// commits once the whole file is written. Compressed streams read are GZipPtr; a compressed writer
// closes its stream with vekGZipClose, to see the close fail, before it commits the file.
struct GZipCloser {
    void operator()(vekGZipFile *gz) const noexcept { vekGZipClose(&gz); }
};
using GZipPtr = std::unique_ptr<vekGZipFile, GZipCloser>;

// A gzip stream into the file `out` writes (on a descriptor of its own, closed by vekGZipClose);
// null when `out` did not open or the stream cannot be made.
inline vekGZipFile *gzipInto(const OutputFile &out) {
    if (!out) return nullptr;
    const int fd = fcntl(out.fd(), F_DUPFD_CLOEXEC, 3); // never a standard stream the host closed
    if (fd < 0) return nullptr;
    vekGZipFile *gz = vekGZipDOpen(fd, "wb", true);
    if (gz == nullptr) close(fd);
    return gz;
}

// A stream read from the file at path ("rb"), or null when it cannot be opened; an open that ran
// out of memory (for the stream's record) stops with the library's allocation error rather than
// leave the reader to blame the file.
inline FilePtr openReadStream(const char *path, const char *function) {
    errno = 0;
    FilePtr fp(vek::detail::openStream(path, "rb"));
    if (!fp && errno == ENOMEM) fatal(function, "Cannot allocate memory space");
    return fp;
}

// A compressed stream read from the file at path, or null when it cannot be opened. zlib runs
// out of memory in the open (its stream's state) and at the first read (its buffers, the
// inflater's state and window), and says so only through errno and the stream's error code, not
// through what the caller sees (no stream, a short read): a reader stops here, and through
// stopIfGZipOutOfMemory after a read that fell short, with the library's allocation error, before
// it blames the file.
inline GZipPtr openGZipForReading(const char *path, const char *function) {
    errno = 0;
    GZipPtr gz(vekGZipOpen(path, "rb", true));
    if (!gz && errno == ENOMEM) fatal(function, "Cannot allocate memory space");
    return gz;
}

inline void stopIfGZipOutOfMemory(vekGZipFile *gz, const char *function) {
    int err = Z_OK;
    if (gz != nullptr && gz->gz != nullptr) gzerror(gz->gz, &err);
    if (err == Z_MEM_ERROR) fatal(function, "Cannot allocate memory space");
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

// Deflate cannot expand data by more than about 1032 to 1: a compressed image whose header promises
// more than that is refused before anything is allocated for it.
inline constexpr long long kMaxDeflateRatio = 1032;

// The number of voxels of a 2-D or 3-D domain, or -1 when a size is negative or the count does
// not fit the image record's int.
inline long long voxelCount(long long xsize, long long ysize, long long zsize) {
    if (xsize < 0 || ysize < 0 || zsize < 0 || xsize > INT_MAX || ysize > INT_MAX || zsize > INT_MAX) return -1;
    const long long plane = xsize * ysize;
    if (plane > INT_MAX || (zsize != 0 && plane > INT_MAX / zsize)) return -1;
    return plane * zsize;
}

// The voxel count of an image about to be made from sizes a file gives, or -1 when no image may be
// made of them. Every reader that builds an image from a header asks this before it allocates
// anything for the header's sizes. Refused: a negative size; a voxel count past the record's int;
// an empty domain (a zero size) whose offset tables would be long, which no data backs (a domain
// with voxels has tables no longer than its voxel count plus one, an empty one is held to a few
// thousand entries); and voxels that need more than `available` bytes at `bytesPerVoxel` bytes
// each, the least the file spends on one voxel. A negative `available` is unknown (a stream whose
// length cannot be told, whose reads then fail on their own), and so is the data of a reader that
// has read it already.
inline long long headerVoxelCount(long long xsize, long long ysize, long long zsize, long long bytesPerVoxel = 0,
                                  long long available = -1) {
    const long long n = voxelCount(xsize, ysize, zsize);
    if (n < 0 || ysize + zsize > n + 4096) return -1;
    if (available >= 0 && bytesPerVoxel > 0 && n > available / bytesPerVoxel) return -1;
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

// A float image from a .npy file at the stream's position (the reader of vekReadFImage, for a file
// that has no .npy name, such as an archive member); errors as vekReadFImage.
vekFImage *readFImageNumPy(std::FILE *fp);

} // namespace vek::detail
