#include "vekNIfTI.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/fileio.hpp"
#include "image/detail/imagefile.hpp"
#include "vekCommon.h"
#include "vekCompression.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekRegex.h"
#include "vekReslice.h"

static_assert(sizeof(vekNIfTI1Header) == 348, "the NIfTI-1 header is 348 bytes");
static_assert(offsetof(vekNIfTI1Header, dim) == 40);
static_assert(offsetof(vekNIfTI1Header, datatype) == 70);
static_assert(offsetof(vekNIfTI1Header, pixdim) == 76);
static_assert(offsetof(vekNIfTI1Header, vox_offset) == 108);
static_assert(offsetof(vekNIfTI1Header, qform_code) == 252);
static_assert(offsetof(vekNIfTI1Header, quatern_b) == 256);
static_assert(offsetof(vekNIfTI1Header, srow_x) == 280);
static_assert(offsetof(vekNIfTI1Header, magic) == 344);

namespace vek::detail {
namespace {

constexpr const char *kRead = "vekReadImageNIfTI";
constexpr const char *kPlain = "_vekReadNIfTI1HeaderAndData";
constexpr const char *kGZip = "_vekReadNIfTI1HeaderAndDataFromGZip";
constexpr const char *kPlainRefusal =
    "Error: Data format not supported or header is corrupted.\nData that is NOT supported: Temporal series, Statistical "
    "images, or multiple volumes in a single file.";
constexpr const char *kGZipRefusal =
    "Error: Data format not supported, or header is corrupted.\nData that is NOT supported: complex, RGB, temporal "
    "series and statistical images.";
// sizeof_hdr, 348, as a header of the other byte order holds it, and the cause given after the refusal.
constexpr int kSwappedHeaderSize = 1543569408;
constexpr const char *kOtherByteOrder = "The header is big-endian: only little-endian files are read";
// The cause given after the plain reader's refusal of 64-bit float data, which the gzip reader reads.
constexpr const char *kPlainFloat64 =
    "The data is 64-bit float, which is read only from a compressed .nii.gz file";

enum DataType : int {
    kUInt8 = 2,
    kInt16 = 4,
    kInt32 = 8,
    kFloat32 = 16,
    kFloat64 = 64,
    kInt8 = 256,
    kUInt16 = 512,
    kUInt32 = 768,
};

// Bits per voxel of the voxel types the reader converts; 0 for any other code.
int bitsOf(int datatype) {
    switch (datatype) {
    case kUInt8:
    case kInt8:
        return 8;
    case kInt16:
    case kUInt16:
        return 16;
    case kInt32:
    case kUInt32:
    case kFloat32:
        return 32;
    case kFloat64:
        return 64;
    default:
        return 0;
    }
}

using UniqueHeader = std::unique_ptr<vekNIfTI1Header, FreeDeleter>;

bool endsWith(const std::string &s, const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The ".img" file of a ".hdr" path: only the trailing suffix is replaced, so that a directory whose
// name holds ".hdr" does not redirect the data file.
std::string dataPathOf(const std::string &hdrPath) { return hdrPath.substr(0, hdrPath.size() - 4) + ".img"; }

// vox_offset as an int for the messages, without the undefined conversion of huge or NaN values.
int offsetForMessage(float v) {
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
    return static_cast<int>(v);
}

// The checks both header readers share; the refusals carry each reader's own text. Fills the sizes
// and voxel sizes and returns the number of data bytes.
std::size_t checkHeader(const vekNIfTI1Header &h, bool gzip, vekImageDomain *size, float voxel_size[4],
                        const char *function) {
    const char *refusal = gzip ? kGZipRefusal : kPlainRefusal;
    // No byte order is swapped: a header of the other byte order (big-endian) reads 348 as
    // 1543569408, and it is refused rather than misread, the reader's text followed by that cause
    // (none of the kinds of data the text lists need apply).
    if (h.sizeof_hdr == kSwappedHeaderSize) vekError("%s\n%s", function, refusal, kOtherByteOrder);
    if (h.sizeof_hdr != 348) fatal(function, refusal);
    const int bits = bitsOf(h.datatype);
    if (bits == 0 || h.bitpix != bits) fatal(function, refusal);
    // The plain reader's text names temporal series and statistical images, none of which a
    // 64-bit float volume need be: the cause follows it.
    if (h.datatype == kFloat64 && !gzip) vekError("%s\n%s", function, refusal, kPlainFloat64);
    const int ndim = h.dim[0];
    if (ndim < 1 || ndim > 4) fatal(function, refusal);
    if (ndim == 4 && h.dim[4] != 1) fatal(function, "Unsuported Image as Time Series");
    std::int64_t dims[3] = {1, 1, 1};
    float spacing[3] = {1.0f, 1.0f, 1.0f};
    for (int k = 0; k < std::min(ndim, 3); k++) {
        if (h.dim[k + 1] < 1) fatal(function, refusal);
        dims[k] = h.dim[k + 1];
        spacing[k] = h.pixdim[k + 1];
    }
    // The data is read before the image is made, against what the file holds (or inflates to).
    const long long n = headerVoxelCount(dims[0], dims[1], dims[2]);
    if (n < 0) fatal(function, "Cannot allocate memory space");
    *size = vekImageDomain{static_cast<int>(dims[0]), static_cast<int>(dims[1]), static_cast<int>(dims[2]), 0};
    voxel_size[0] = spacing[0];
    voxel_size[1] = spacing[1];
    voxel_size[2] = spacing[2];
    voxel_size[3] = 0.0f;
    return static_cast<std::size_t>(n) * static_cast<std::size_t>(bits / 8);
}

// Reads up to `bytes` bytes of a gzip stream into a buffer that grows with the data actually
// inflated, so that a header claiming a huge volume costs nothing before the data is there. Null
// when the stream ends early; zlib short of memory stops with the library's allocation error.
void *readGZipExactly(vekGZipFile *gz, std::size_t bytes, const char *function) {
    std::size_t capacity = std::min<std::size_t>(bytes, std::size_t{64} << 20);
    auto *buf = static_cast<unsigned char *>(std::malloc(std::max<std::size_t>(capacity, 1)));
    if (buf == nullptr) fatal(function, "Cannot allocate memory space");
    std::size_t got = 0;
    while (got < bytes) {
        if (got == capacity) {
            const std::size_t grown = std::min(bytes, capacity * 2);
            auto *more = static_cast<unsigned char *>(std::realloc(buf, grown));
            if (more == nullptr) {
                std::free(buf);
                fatal(function, "Cannot allocate memory space");
            }
            buf = more;
            capacity = grown;
        }
        const std::int64_t r = vekGZipRead(buf + got, 1, capacity - got, gz);
        if (r <= 0) {
            std::free(buf);
            stopIfGZipOutOfMemory(gz, function);
            return nullptr;
        }
        got += static_cast<std::size_t>(r);
    }
    return buf;
}

// ---- Voxel conversion ----

// The value each stored voxel stands for: integers are kept exact (a 32-bit integer does not fit
// a float's 24-bit mantissa), 64-bit reals are narrowed to float. Voxels are read and the results
// written through memcpy: the 32-bit types are converted in place, in the buffer they were read
// into, which then becomes the image's values.
template <typename T>
inline double storedValue(const unsigned char *raw, int p) {
    T v;
    std::memcpy(&v, raw + static_cast<std::size_t>(p) * sizeof(T), sizeof(T));
    if constexpr (std::is_same_v<T, double>) {
        return static_cast<double>(static_cast<float>(v));
    } else {
        return static_cast<double>(v);
    }
}

struct Scaling {
    bool on;
    double slope, inter;
};

// The header's linear scaling: a zero slope, the pair (1, 0) and a slope or intercept that is
// not finite mean no scaling; non-finite fields are what other tools write when they do not scale.
Scaling scalingOf(const vekNIfTI1Header &h) {
    const float s = h.scl_slope, i = h.scl_inter;
    if (!std::isfinite(s) || !std::isfinite(i) || s == 0.0f || (s == 1.0f && i == 0.0f)) return {false, 1.0, 0.0};
    return {true, static_cast<double>(s), static_cast<double>(i)};
}

// v - v is 0 exactly for finite v and NaN for NaN and the infinities; unlike std::isfinite it keeps
// the loops below vectorisable.
inline bool finite(double v) { return v - v == 0.0; }

// The two passes over the raw values: their range (non-finite values left out), then every voxel
// shifted by the minimum and rounded into out (n ints, possibly the raw buffer itself when T is 32
// bits wide: voxel p is read before it is written). `Checked` is false for unscaled integers,
// which are always finite.
template <typename T, bool Checked>
void toInts(const unsigned char *raw, int n, const Scaling &sc, unsigned char *out) {
    const double slope = sc.on ? sc.slope : 1.0, inter = sc.on ? sc.inter : 0.0;
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    long nonFinite = 0;
    const int nt = threadsFor(n);
#pragma omp parallel for simd schedule(static) reduction(min : lo) reduction(max : hi) reduction(+ : nonFinite) \
    num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const double v = storedValue<T>(raw, p) * slope + inter;
        const bool ok = !Checked || finite(v);
        lo = std::min(lo, ok ? v : HUGE_VAL);
        hi = std::max(hi, ok ? v : -HUGE_VAL);
        nonFinite += ok ? 0 : 1;
    }
    if (nonFinite > 0) {
        vekWarning("%ld voxels hold no finite value (NaN or infinity); they are set to 0", kRead, nonFinite);
    }
    if (lo > hi) lo = hi = 0.0;  // no finite value at all
    if (lo < 0.0) vekWarning("Shifting negative values within [%f, %f] to a positive range\n", kRead, lo, hi);
    if (hi - lo + 0.5 >= 2147483648.0) {
        vekError("The value range [%f, %f] cannot be held by an integer image", kRead, lo, hi);
    }
    const int nt2 = threadsFor(n);
#pragma omp parallel for simd schedule(static) num_threads(nt2) if (nt2 > 1)
    for (int p = 0; p < n; p++) {
        const double v = storedValue<T>(raw, p) * slope + inter;
        const bool ok = !Checked || finite(v);
        const int r = ok ? static_cast<int>(v - lo + 0.5) : 0;
        std::memcpy(out + static_cast<std::size_t>(p) * sizeof(int), &r, sizeof(int));
    }
}

template <typename T>
void toInts(const unsigned char *raw, int n, const Scaling &sc, unsigned char *out) {
    if (std::is_integral_v<T> && !sc.on) {
        toInts<T, false>(raw, n, sc, out);
    } else {
        toInts<T, true>(raw, n, sc, out);
    }
}

void convertVoxels(const unsigned char *raw, int datatype, int n, const Scaling &sc, unsigned char *out) {
    switch (datatype) {
    case kUInt8:
        return toInts<std::uint8_t>(raw, n, sc, out);
    case kInt8:
        return toInts<std::int8_t>(raw, n, sc, out);
    case kUInt16:
        return toInts<std::uint16_t>(raw, n, sc, out);
    case kInt16:
        return toInts<std::int16_t>(raw, n, sc, out);
    case kUInt32:
        return toInts<std::uint32_t>(raw, n, sc, out);
    case kInt32:
        return toInts<std::int32_t>(raw, n, sc, out);
    case kFloat32:
        return toInts<float>(raw, n, sc, out);
    case kFloat64:
        return toInts<double>(raw, n, sc, out);
    default:
        fatal(kRead, kPlainRefusal);  // unreachable: the header readers refuse other codes
    }
}

bool hasNIfTIMagic(const vekNIfTI1Header &h) {
    return (std::memcmp(h.magic, "n+1", 4) == 0 || std::memcmp(h.magic, "ni1", 4) == 0);
}

void warnNoOrientation() {
    vekWarning("There is no Orientation Information (qform_code <= 0 and sform_code <= 0)\nThe standard libVEK's "
               "orientation (LPS+) will be adopted",
               kRead);
}

// ---- Orientation ----

float dot(vekVector a, vekVector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

vekVector cross(vekVector a, vekVector b) {
    return vekVector{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool almostZero(vekVector v) { return vekAlmostZero(v.x) && vekAlmostZero(v.y) && vekAlmostZero(v.z); }

// The direction of v with its largest component brought to +-1: the squares of a huge voxel size
// would overflow a float on the way to the norm and turn the axis into a zero vector.
vekVector tamed(vekVector v) {
    const float m = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    if (!(m > 0.0f) || !std::isfinite(m)) return v;
    return vekVector{v.x / m, v.y / m, v.z / m};
}

int codeOf(int c, int s) {
    // (column, sign) of the kept permutation row: +x 0, -x 1, +y 2, -y 3, +z 4, -z 5.
    return 2 * (c - 1) + (s < 0 ? 1 : 0);
}

// ---- Writing ----

struct StoredType {
    short datatype;
    short bitpix;
};

// The narrowest integer type that holds every value: the unsigned types for non-negative images,
// the signed 8- and 16-bit ones only when both extremes fit, 32 bits otherwise.
StoredType storedTypeOf(const vekImage *img) {
    int mn = 0, mx = 0;
    if (img->n > 0) vekMinMaxValues(img, &mn, &mx);
    const int depth = vekImageDepth(img);
    if (mn >= 0) {
        if (depth <= 8) return {kUInt8, 8};
        if (depth <= 16) return {kUInt16, 16};
        return {kInt32, 32};
    }
    if (depth <= 8 && mn >= INT8_MIN && mx <= INT8_MAX) return {kInt8, 8};
    if (depth <= 16 && mn >= INT16_MIN && mx <= INT16_MAX) return {kInt16, 16};
    return {kInt32, 32};
}

// Writes the values reduced to the header's width, little-endian, in blocks.
template <typename Sink>
void writeValues(const vekImage *img, int bitpix, Sink &&sink) {
    constexpr int kBlock = 1 << 16;
    Buffer<unsigned char> buf(allocArray<unsigned char>(static_cast<std::size_t>(kBlock) * 4, "vekWriteImageNIfTI"));
    for (int p0 = 0; p0 < img->n; p0 += kBlock) {
        const int p1 = std::min(img->n, p0 + kBlock);
        unsigned char *out = buf.get();
        for (int p = p0; p < p1; p++) {
            const std::uint32_t v = static_cast<std::uint32_t>(img->val[p]);
            *out++ = static_cast<unsigned char>(v);
            if (bitpix >= 16) *out++ = static_cast<unsigned char>(v >> 8);
            if (bitpix == 32) {
                *out++ = static_cast<unsigned char>(v >> 16);
                *out++ = static_cast<unsigned char>(v >> 24);
            }
        }
        sink(buf.get(), static_cast<std::size_t>(out - buf.get()));
    }
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

/* ---- Header and data ---- */

vekNIfTI1Header *_vekReadNIfTI1HeaderAndData(const char *path, void **data, vekImageDomain *size,
                                             float voxel_size[4]) {
    requireArg(path, "Pathname", kPlain);
    const std::string p(path);
    const bool pair = endsWith(p, ".hdr");
    if (!pair && !endsWith(p, ".nii")) vekError("Invalid file format: %s. Try .nii or .hdr", kPlain, vekFileExt(path));
    FilePtr fp = openForReading(path, kPlain);
    UniqueHeader h(allocArray<vekNIfTI1Header>(1, kPlain));
    if (std::fread(h.get(), 1, 348, fp.get()) != 348) {
        fatal(kPlain, "Invalid NifTI1 (or ANALYZE 7.5 hdr) file. It can't read the 348 bytes from header");
    }
    const std::size_t bytes = checkHeader(*h, false, size, voxel_size, kPlain);
    if (pair) {
        const std::string img = dataPathOf(p);
        fp.reset(vek::detail::openStream(img.c_str(), "rb"));
        if (!fp) vekError("Image (data) file %s does not exist", kPlain, img.c_str());
    } else {
        if (h->vox_offset != 352.0f) {
            vekError("Invalid NifTI1 file. Voxel offset %d should be 352", kPlain, offsetForMessage(h->vox_offset));
        }
        if (std::fseek(fp.get(), 352, SEEK_SET) != 0) fatal(kPlain, "Invalid total number of image voxel data in NifTI1 file");
    }
    void *raw = readExactly(fp.get(), bytes, kPlain);
    if (raw == nullptr) fatal(kPlain, "Invalid total number of image voxel data in NifTI1 file");
    *data = raw;
    return h.release();
}

vekNIfTI1Header *_vekReadNIfTI1HeaderAndDataFromGZip(const char *path, void **data, vekImageDomain *size,
                                                     float voxel_size[4]) {
    GZipPtr gz = openGZipForReading(path, kGZip);
    if (!gz) vekError("Cannot open file %s", kGZip, path);
    UniqueHeader h(allocArray<vekNIfTI1Header>(1, kGZip));
    if (vekGZipRead(h.get(), 1, 348, gz.get()) != 348) {
        stopIfGZipOutOfMemory(gz.get(), kGZip);
        fatal(kGZip, "Invalid NifTI1 (or ANALYZE 7.5 hdr) file. It can't read the 348 bytes from header");
    }
    const std::size_t bytes = checkHeader(*h, true, size, voxel_size, kGZip);
    // The offset may leave room for header extensions: at least 352 and a multiple of 16.
    const float off = h->vox_offset;
    if (!(off >= 352.0f && off < 2147483648.0f) || static_cast<long>(off) % 16 != 0) {
        vekError("Invalid NifTI1 file. Voxel offset %d should be 352", kGZip, offsetForMessage(off));
    }
    long skip = static_cast<long>(off) - 348;
    unsigned char scratch[4096];
    while (skip > 0) {
        const long chunk = std::min<long>(skip, static_cast<long>(sizeof scratch));
        if (vekGZipRead(scratch, 1, static_cast<std::uint64_t>(chunk), gz.get()) != chunk) {
            stopIfGZipOutOfMemory(gz.get(), kGZip);
            fatal(kGZip, "Invalid total number of image voxel data in NifTI1 file");
        }
        skip -= chunk;
    }
    void *raw = readGZipExactly(gz.get(), bytes, kGZip);
    if (raw == nullptr) fatal(kGZip, "Invalid total number of image voxel data in NifTI1 file");
    *data = raw;
    return h.release();
}

/* ---- Orientation ---- */

float _vekMat33Determinant(const float *M) {
    return M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6]) + M[2] * (M[3] * M[7] - M[4] * M[6]);
}

void _vekMat33Multiply(const float *A, const float *B, float *C) {
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) C[r * 3 + c] = A[r * 3] * B[c] + A[r * 3 + 1] * B[3 + c] + A[r * 3 + 2] * B[6 + c];
}

void _vekQuaternToNIfTIRotationMatrix(const vekNIfTI1Header *hdr, vekVector *i, vekVector *j, vekVector *k) {
    auto finite = [](float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; };
    double b = finite(hdr->quatern_b), c = finite(hdr->quatern_c), d = finite(hdr->quatern_d);
    double a = 1.0 - (b * b + c * c + d * d);
    if (a < 1e-7) {
        const double s = 1.0 / std::sqrt(b * b + c * c + d * d);
        b *= s;
        c *= s;
        d *= s;
        a = 0.0;
    } else {
        a = std::sqrt(a);
    }
    const double R[3][3] = {{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
                            {2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)},
                            {2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - b * b - c * c}};
    auto spacing = [](float v) { return v > 0.0f ? static_cast<double>(v) : 1.0; };
    const double xd = spacing(hdr->pixdim[1]), yd = spacing(hdr->pixdim[2]);
    double zd = spacing(hdr->pixdim[3]);
    if (hdr->pixdim[0] < 0.0f) zd = -zd;
    auto column = [&](int col, double scale) {
        return vekVector{static_cast<float>(R[0][col] * scale), static_cast<float>(R[1][col] * scale),
                         static_cast<float>(R[2][col] * scale)};
    };
    *i = column(0, xd);
    *j = column(1, yd);
    *k = column(2, zd);
}

void _vekFindImageOrientationOnNIfTI(const vekNIfTI1Header *hdr, int *i_code, int *j_code, int *k_code) {
    *i_code = 1;
    *j_code = 3;
    *k_code = 4;
    vekVector i, j, k;
    if (hdr->sform_code > 0) {
        i = vekVector{hdr->srow_x[0], hdr->srow_y[0], hdr->srow_z[0]};
        j = vekVector{hdr->srow_x[1], hdr->srow_y[1], hdr->srow_z[1]};
        k = vekVector{hdr->srow_x[2], hdr->srow_y[2], hdr->srow_z[2]};
    } else if (hdr->qform_code > 0) {
        _vekQuaternToNIfTIRotationMatrix(hdr, &i, &j, &k);
    } else {
        warnNoOrientation();
        return;
    }
    if (almostZero(i) && almostZero(j) && almostZero(k)) return;

    i = vekNormalizeVector(tamed(i));
    j = vekNormalizeVector(tamed(j));
    if (std::fabs(dot(i, j)) > 1e-4f) j = vekNormalizeVector(vekOrthogonalizeVector(j, i));
    if (almostZero(k)) {
        k = cross(i, j);
    } else {
        k = vekNormalizeVector(tamed(k));
        if (std::fabs(dot(i, k)) > 1e-4f) k = vekNormalizeVector(vekOrthogonalizeVector(k, i));
        k = vekNormalizeVector(vekOrthogonalizeVector(k, j));
    }
    const float Q[9] = {i.x, j.x, k.x, i.y, j.y, k.y, i.z, j.z, k.z};
    const float detQ = _vekMat33Determinant(Q);

    int best[3][2] = {{1, 1}, {2, 1}, {3, 1}};  // (column, sign) per row
    float bestTrace = -FLT_MAX;
    for (int c1 = 1; c1 <= 3; c1++) {
        for (int c2 = 1; c2 <= 3; c2++) {
            if (c2 == c1) continue;
            const int c3 = 6 - c1 - c2;
            for (int s1 = -1; s1 <= 1; s1 += 2) {
                for (int s2 = -1; s2 <= 1; s2 += 2) {
                    for (int s3 = -1; s3 <= 1; s3 += 2) {
                        float P[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
                        P[0 * 3 + c1 - 1] = static_cast<float>(s1);
                        P[1 * 3 + c2 - 1] = static_cast<float>(s2);
                        P[2 * 3 + c3 - 1] = static_cast<float>(s3);
                        if (_vekMat33Determinant(P) * detQ <= 0.0f) continue;
                        float M[9];
                        _vekMat33Multiply(P, Q, M);
                        const float trace = M[0] + M[4] + M[8];
                        if (trace > bestTrace) {
                            bestTrace = trace;
                            best[0][0] = c1, best[0][1] = s1;
                            best[1][0] = c2, best[1][1] = s2;
                            best[2][0] = c3, best[2][1] = s3;
                        }
                    }
                }
            }
        }
    }
    *i_code = codeOf(best[0][0], best[0][1]);
    *j_code = codeOf(best[1][0], best[1][1]);
    *k_code = codeOf(best[2][0], best[2][1]);
}

vekMatrix *_vekRotationMatrixToVEKOrientation(int i_code, int j_code, int k_code) {
    vekMatrix *M = vekCreateMatrix(4, 4);
    const int codes[3] = {i_code, j_code, k_code};
    for (int col = 0; col < 3; col++) {
        const int code = codes[col];
        if (code < 0 || code > 5) continue;
        const int row = code / 2;
        // An axis that runs like the standard one (right to left, anterior to posterior, inferior to
        // superior: codes 1, 3 and 4) keeps its direction; the others are reversed.
        const bool standard = code == 1 || code == 3 || code == 4;
        M->val[M->tbrow[row] + col] = standard ? 1.0f : -1.0f;
    }
    M->val[M->tbrow[3] + 3] = 1.0f;
    return M;
}

/* ---- Reading ---- */

vekImage *vekReadImageNIfTI(const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, kRead, format);
    if (!vekRegexMatch(path.c_str(), "^.+\\.(nii|nii.gz|hdr)$")) {
        vekError("Invalid file format: %s. Try .nii, .nii.gz, or .hdr", kRead, vekFileExt(path.c_str()));
    }
    const std::string p(path.c_str());
    void *raw = nullptr;
    vekImageDomain size{};
    float voxel[4];
    UniqueHeader h;
    if (endsWith(p, ".nii.gz")) {
        h.reset(_vekReadNIfTI1HeaderAndDataFromGZip(path.c_str(), &raw, &size, voxel));
    } else if (endsWith(p, ".nii") || endsWith(p, ".hdr")) {
        h.reset(_vekReadNIfTI1HeaderAndData(path.c_str(), &raw, &size, voxel));
    } else {
        vekError("Invalid file format: %s. Try .nii or .hdr", kRead, vekFileExt(path.c_str()));
    }
    Buffer<unsigned char> data(static_cast<unsigned char *>(raw));
    const int n = size.xsize * size.ysize * size.zsize;  // the header readers checked that it fits

    // 32-bit voxels are converted where they lie and their buffer becomes the image's values: no
    // second buffer of the volume's size to allocate and fault in.
    ImagePtr owner;
    if (h->bitpix == 32) {
        convertVoxels(data.get(), h->datatype, n, scalingOf(*h), data.get());
        owner.reset(vekCreateImageFromBuffer(size.xsize, size.ysize, size.zsize, reinterpret_cast<int *>(data.release())));
    } else {
        owner.reset(vekCreateImage(size.xsize, size.ysize, size.zsize));
        convertVoxels(data.get(), h->datatype, n, scalingOf(*h), reinterpret_cast<unsigned char *>(owner->val));
        data.reset();
    }
    vekImage *img = owner.get();
    img->dx = voxel[0];
    img->dy = voxel[1];
    img->dz = voxel[2];

    int codes[3] = {1, 3, 4};
    if (hasNIfTIMagic(*h)) {
        _vekFindImageOrientationOnNIfTI(h.get(), &codes[0], &codes[1], &codes[2]);
    } else {
        warnNoOrientation();
    }
    if (codes[0] != 1 || codes[1] != 3 || codes[2] != 4) {
        vekMatrix *M = _vekRotationMatrixToVEKOrientation(codes[0], codes[1], codes[2]);
        vekImage *resliced = vekResliceImageByTransMatrix(img, M);
        vekDestroyMatrix(&M);
        owner.reset(resliced);
    }
    return owner.release();
}

vekImage *vekReadImageAnalyze(const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekReadImageAnalyze", format);
    return vekReadImageNIfTI("%s", path.c_str());
}

/* ---- Writing ---- */

vekNIfTI1Header *_vekCreateNIfTI1HeaderFromImage(const vekImage *img, bool pair) {
    auto *h = allocArray<vekNIfTI1Header>(1, "_vekCreateNIfTI1HeaderFromImage");
    const bool is3D = img->zsize > 1;
    const StoredType type = storedTypeOf(img);
    h->sizeof_hdr = 348;
    h->dim[0] = is3D ? 3 : 2;
    h->dim[1] = static_cast<std::int16_t>(img->xsize);
    h->dim[2] = static_cast<std::int16_t>(img->ysize);
    if (is3D) h->dim[3] = static_cast<std::int16_t>(img->zsize);
    h->datatype = type.datatype;
    h->bitpix = type.bitpix;
    h->pixdim[1] = img->dx;
    h->pixdim[2] = img->dy;
    if (is3D) h->pixdim[3] = img->dz;
    h->vox_offset = pair ? 0.0f : 352.0f;
    h->scl_slope = 1.0f;
    h->scl_inter = 0.0f;
    h->qform_code = 0;
    h->sform_code = 1;
    // The affine declares the library's orientation and carries the voxel sizes, so that other
    // tools see the same spacing as pixdim (a size that is not a positive number cannot span an
    // axis).
    auto spacing = [](float v) { return std::isfinite(v) && v > 0.0f ? v : 1.0f; };
    h->srow_x[0] = -spacing(img->dx);
    h->srow_y[1] = -spacing(img->dy);
    h->srow_z[2] = spacing(is3D ? img->dz : 1.0f);
    std::memcpy(h->magic, pair ? "ni1" : "n+1", 4);
    return h;
}

void vekWriteImageNIfTI(const vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteImageNIfTI";
    requireImage(img, fn, "Image");
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    if (!vekRegexMatch(path.c_str(), "^.+\\.(nii|hdr)$")) {
        vekError("Invalid file format: %s. Try .nii, or .hdr", fn, vekFileExt(path.c_str()));
    }
    const std::string p(path.c_str());
    const bool pair = endsWith(p, ".hdr");
    if (img->xsize > INT16_MAX || img->ysize > INT16_MAX || img->zsize > INT16_MAX) {
        vekError("Image sizes (%d, %d, %d) exceed the format's limit of 32767", fn, img->xsize, img->ysize, img->zsize);
    }
    UniqueHeader h(_vekCreateNIfTI1HeaderFromImage(img, pair));
    OutputFile fp = openForWriting(p.c_str(), fn);
    writeAll(fp.get(), h.get(), 348, p.c_str(), fn);
    if (!pair) {
        const char extension[4] = {0, 0, 0, 0};
        writeAll(fp.get(), extension, 4, p.c_str(), fn);
        writeValues(img, h->bitpix, [&](const void *bytes, std::size_t n) { writeAll(fp.get(), bytes, n, p.c_str(), fn); });
        closeWritten(fp, p.c_str(), fn);
        return;
    }
    // The pair is replaced together: the header once the values are whole.
    const std::string dataPath = dataPathOf(p);
    OutputFile data = openForWriting(dataPath.c_str(), fn);
    writeValues(img, h->bitpix,
                [&](const void *bytes, std::size_t n) { writeAll(data.get(), bytes, n, dataPath.c_str(), fn); });
    closeWritten(data, dataPath.c_str(), fn);
    closeWritten(fp, p.c_str(), fn);
}

void vekWriteImageNIfTIGZip(const vekImage *img, const char *format, ...) {
    constexpr const char *fn = "vekWriteImageNIfTIGZip";
    requireImage(img, fn, "Image");
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    const std::string p(path.c_str());
    if (!endsWith(p, ".nii.gz")) vekError("Invalid file format: %s. Try .nii.gz", fn, vekFileExt(p.c_str()));
    if (img->xsize > INT16_MAX || img->ysize > INT16_MAX || img->zsize > INT16_MAX) {
        vekError("Image sizes (%d, %d, %d) exceed the format's limit of 32767", fn, img->xsize, img->ysize, img->zsize);
    }
    UniqueHeader h(_vekCreateNIfTI1HeaderFromImage(img, false));
    OutputFile out(p.c_str());
    vekGZipFile *raw = gzipInto(out);
    if (raw == nullptr) vekError("Cannot open file %s: %s", fn, p.c_str(), systemReason(whyNotWritten(out)));
    GZipPtr gz(raw);
    auto put = [&](const void *bytes, std::size_t n) {
        if (n != 0 && vekGZipWrite(bytes, 1, n, gz.get()) != static_cast<std::int64_t>(n)) {
            writeFailed(p.c_str(), fn, whyNotWritten(out));
        }
    };
    put(h.get(), 348);
    const char extension[4] = {0, 0, 0, 0};
    put(extension, 4);
    writeValues(img, h->bitpix, put);
    vekGZipFile *closing = gz.release();
    commitWritten(out, vekGZipClose(&closing) == 0, p.c_str(), fn);
}

void vekWriteImageAnalyze(const vekImage *img, const char *format, ...) {
    requireImage(img, "vekWriteImageAnalyze", "Image");
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekWriteImageAnalyze", format);
    vekWriteImageNIfTI(img, "%s", path.c_str());
}

} // extern "C"
