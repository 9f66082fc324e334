#include "processing/detail/fourier.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/mimage.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// Lines are transformed kLanes at a time, element j of line l at x[j * 2 kLanes + l] (real part)
// and x[j * 2 kLanes + kLanes + l] (imaginary part): every butterfly then works on whole vectors,
// and each line goes through the same arithmetic whatever the lines beside it.
constexpr int kLanes = 8;
using Lanes = double __attribute__((vector_size(8 * kLanes)));
using Floats = float __attribute__((vector_size(4 * kLanes)));

// The helpers below pass vectors by value but are always inlined into the kernels, whose copies are
// each compiled for one instruction set: no call ever passes a vector, whatever the ABI would say.
// Lambdas inside the kernels are forced inline too (VEK_INLINE): one left out of line would be
// compiled once, for the default instruction set, and then disagree with its caller on how vectors
// are passed.
#pragma GCC diagnostic ignored "-Wpsabi"
#define VEK_INLINE __attribute__((always_inline))

#define VEK_FFT_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

// One line of scalars (V = double) or kLanes lines (V = Lanes).
template <typename V>
constexpr int lanesOf = sizeof(V) / sizeof(double);

template <typename V>
[[gnu::always_inline]] inline V load(const double *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
[[gnu::always_inline]] inline void store(double *p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// What a transform of length n needs, made once per call and length: the twiddle factors of each
// radix-4 stage and the bit reversal of every index (the in-place decimation in frequency leaves
// X[k] at position reversed(k)).
class Plan {
public:
    Plan(std::int64_t n, const char *function);

    std::int64_t n;
    int bits = 0;

    // Stage t works on blocks of span n / 4^t: for each j below a quarter of the span, the factors
    // w^j, w^2j and w^3j, w = exp(-2 pi i / span), as six doubles (re, im in turn).
    const double *twiddles(int stage) const { return twiddles_.get() + offset_[stage]; }
    std::int64_t reversed(std::int64_t k) const { return reversed_[k]; }

private:
    Buffer<double> twiddles_;
    Buffer<std::int64_t> reversed_;
    std::int64_t offset_[32] = {};
};

Plan::Plan(std::int64_t n, const char *function) : n(n) {
    while ((std::int64_t{1} << bits) < n) bits++;
    reversed_.reset(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(n), function));
    reversed_[0] = 0;
    for (std::int64_t k = 1; k < n; k++) reversed_[k] = (reversed_[k >> 1] >> 1) | ((k & 1) << (bits - 1));
    // cos(2 pi k / n) for k up to n / 4, from the sine past the eighth so that the quarter wave ends
    // on an exact 0; the other quadrants follow by symmetry.
    const std::int64_t quarter = n / 4;
    Buffer<double> cosine(allocUninitializedArray<double>(static_cast<std::size_t>(quarter + 1), function));
    const double step = 2.0 * 3.14159265358979323846 / static_cast<double>(n);
    for (std::int64_t k = 0; k <= quarter; k++) {
        cosine[k] = k <= n / 8 ? std::cos(step * static_cast<double>(k))
                               : std::sin(step * static_cast<double>(quarter - k));
    }
    // exp(-2 pi i k / n) for k below 3n / 4.
    const auto root = [&](std::int64_t k, double *out) {
        double c, s;
        if (k <= quarter) {
            c = cosine[k], s = cosine[quarter - k];
        } else if (k <= 2 * quarter) {
            c = -cosine[2 * quarter - k], s = cosine[k - quarter];
        } else {
            c = -cosine[k - 2 * quarter], s = -cosine[3 * quarter - k];
        }
        out[0] = c;
        out[1] = -s;
    };
    std::int64_t size = 0;
    int stage = 0;
    for (std::int64_t span = n; span >= 8; span /= 4) {
        offset_[stage++] = size;
        size += 6 * (span / 4);
    }
    twiddles_.reset(allocUninitializedArray<double>(static_cast<std::size_t>(size), function));
    stage = 0;
    for (std::int64_t span = n; span >= 8; span /= 4, stage++) {
        double *w = twiddles_.get() + offset_[stage];
        const std::int64_t stride = n / span;
        for (std::int64_t j = 0; j < span / 4; j++) {
            for (int m = 1; m <= 3; m++) root(m * j * stride, w + 6 * j + 2 * (m - 1));
        }
    }
}

// ---- Butterflies ----

template <typename V>
[[gnu::always_inline]] inline void storeProduct(double *p, V re, V im, double wr, double wi) {
    store<V>(p, re * wr - im * wi);
    store<V>(p + lanesOf<V>, re * wi + im * wr);
}

// The radix-4 butterfly of decimation in frequency: the two radix-2 stages of spans 4q and 2q on
// the elements j, j + q, j + 2q, j + 3q, stored at p0 .. p3 where those two stages leave them. w
// holds the factors w^j, w^2j, w^3j of the span (null: all 1).
template <typename V>
[[gnu::always_inline]] inline void butterfly4(V x0r, V x0i, V x1r, V x1i, V x2r, V x2i, V x3r, V x3i,
                                              const double *w, double *p0, double *p1, double *p2, double *p3) {
    constexpr int L = lanesOf<V>;
    const V t0r = x0r + x2r, t0i = x0i + x2i, t1r = x0r - x2r, t1i = x0i - x2i;
    // t3 = (x1 - x3) times -i
    const V t2r = x1r + x3r, t2i = x1i + x3i, t3r = x1i - x3i, t3i = x3r - x1r;
    store<V>(p0, t0r + t2r);
    store<V>(p0 + L, t0i + t2i);
    if (w != nullptr) {
        storeProduct<V>(p1, t0r - t2r, t0i - t2i, w[2], w[3]);
        storeProduct<V>(p2, t1r + t3r, t1i + t3i, w[0], w[1]);
        storeProduct<V>(p3, t1r - t3r, t1i - t3i, w[4], w[5]);
    } else {
        store<V>(p1, t0r - t2r);
        store<V>(p1 + L, t0i - t2i);
        store<V>(p2, t1r + t3r);
        store<V>(p2 + L, t1i + t3i);
        store<V>(p3, t1r - t3r);
        store<V>(p3 + L, t1i - t3i);
    }
}

// One radix-4 stage on a block of span 4q (w: the stage's factors; null for span 4, whose are 1).
template <typename V>
[[gnu::always_inline]] inline void radix4(double *x, std::int64_t q, const double *w) {
    constexpr int L = lanesOf<V>;
    constexpr std::int64_t B = 2 * L;
    for (std::int64_t j = 0; j < q; j++) {
        double *p0 = x + j * B, *p1 = p0 + q * B, *p2 = p1 + q * B, *p3 = p2 + q * B;
        butterfly4<V>(load<V>(p0), load<V>(p0 + L), load<V>(p1), load<V>(p1 + L), load<V>(p2), load<V>(p2 + L),
                      load<V>(p3), load<V>(p3 + L), w != nullptr ? w + 6 * j : nullptr, p0, p1, p2, p3);
    }
}

// The last stage of an odd number of radix-2 stages: span 2, factor 1.
template <typename V>
[[gnu::always_inline]] inline void radix2(double *x) {
    constexpr int L = lanesOf<V>;
    constexpr std::int64_t B = 2 * L;
    const V ar = load<V>(x), ai = load<V>(x + L), br = load<V>(x + B), bi = load<V>(x + B + L);
    store<V>(x, ar + br);
    store<V>(x + L, ai + bi);
    store<V>(x + B, ar - br);
    store<V>(x + B + L, ai - bi);
}

// Below this many bytes a block stays in the level-1 cache through its remaining stages.
constexpr std::int64_t kBlockBytes = 32 * 1024;

// The forward transform of the lines in x, left in bit-reversed order: from stage `stage` on, whose
// blocks have span `span` (the earlier stages done). Stages whose blocks exceed the level-1 cache
// run across the whole line; then each block that fits goes through all of its remaining stages
// before the next one is touched.
template <typename V>
[[gnu::always_inline]] inline void decimate(const Plan &p, double *x, std::int64_t span, int stage) {
    constexpr std::int64_t B = 2 * lanesOf<V>;
    const std::int64_t n = p.n;
    const auto large = [](std::int64_t s) VEK_INLINE {
        return s >= 8 && s * B * static_cast<std::int64_t>(sizeof(double)) > kBlockBytes;
    };
    for (; large(span); span /= 4, stage++) {
        for (std::int64_t b = 0; b < n; b += span) radix4<V>(x + b * B, span / 4, p.twiddles(stage));
    }
    for (std::int64_t b0 = 0; b0 < n; b0 += span) {
        double *block = x + b0 * B;
        std::int64_t s = span;
        int t = stage;
        for (; s >= 8; s /= 4, t++) {
            for (std::int64_t b = 0; b < span; b += s) radix4<V>(block + b * B, s / 4, p.twiddles(t));
        }
        if (s == 4) {
            for (std::int64_t b = 0; b < span; b += 4) radix4<V>(block + b * B, 1, nullptr);
        } else if (s == 2) {
            for (std::int64_t b = 0; b < span; b += 2) radix2<V>(block + b * B);
        }
    }
}

template <typename V>
[[gnu::always_inline]] inline void decimate(const Plan &p, double *x) {
    decimate<V>(p, x, p.n, 0);
}

// ---- Groups of lines ----

constexpr std::int64_t kB = 2 * kLanes;
static_assert(kLanes == 8, "the transposes and the float moves work on 8 lanes");

// Where a group's parts go: the inverse transform is the forward one with the real and imaginary
// parts exchanged on the way in and out, scaled by 1 / n.
struct Direction {
    explicit Direction(bool inverse, std::int64_t n)
        : re(inverse ? kLanes : 0), im(inverse ? 0 : kLanes),
          scale(inverse ? 1.0 / static_cast<double>(n) : 1.0) {}
    int re, im;
    double scale;
};

// The parts of 8 consecutive voxels of a complex image (re, im float pairs), in double.
[[gnu::always_inline]] inline void loadComplex(const float *v, Lanes &re, Lanes &im) {
    Floats lo, hi;
    std::memcpy(&lo, v, sizeof lo);
    std::memcpy(&hi, v + kLanes, sizeof hi);
    const Lanes a = __builtin_convertvector(lo, Lanes), b = __builtin_convertvector(hi, Lanes);
    re = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
    im = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}

[[gnu::always_inline]] inline void storeComplex(float *v, Lanes re, Lanes im) {
    const Lanes a = __builtin_shufflevector(re, im, 0, 8, 1, 9, 2, 10, 3, 11);
    const Lanes b = __builtin_shufflevector(re, im, 4, 12, 5, 13, 6, 14, 7, 15);
    const Floats lo = __builtin_convertvector(a, Floats), hi = __builtin_convertvector(b, Floats);
    std::memcpy(v, &lo, sizeof lo);
    std::memcpy(v + kLanes, &hi, sizeof hi);
}

// r[i][j] becomes r[j][i].
[[gnu::always_inline]] inline void transpose(Lanes (&r)[kLanes]) {
    Lanes t[kLanes], u[kLanes];
    for (int i = 0; i < kLanes; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    for (int i = 0; i < kLanes; i += 4) {
        for (int k = 0; k < 2; k++) {
            u[i + k] = __builtin_shufflevector(t[i + k], t[i + k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[i + k + 2] = __builtin_shufflevector(t[i + k], t[i + k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    }
    for (int k = 0; k < 4; k++) {
        r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Whether any of the w voxels of v (`bands` floats each) has an imaginary part other than 0.
VEK_FFT_KERNEL bool imaginaryIn(const float *v, std::int64_t w, int bands) {
    // The bits of the parts but the sign, so that -0 counts as 0 and a NaN as a value.
    std::uint32_t any = 0;
    if (bands == 2) {
        for (std::int64_t x = 0; x < w; x++) {
            std::uint32_t b;
            std::memcpy(&b, v + 2 * x + 1, sizeof b);
            any |= b;
        }
    } else {
        for (std::int64_t x = 0; x < w; x++) {
            std::uint32_t b;
            std::memcpy(&b, v + x * bands + 1, sizeof b);
            any |= b;
        }
    }
    return (any & 0x7fffffffu) != 0;
}

// Voxels of a row fetched ahead of their use: the rows of a group are read side by side, more
// streams at once than the hardware follows.
constexpr std::int64_t kRowAhead = 64;

// Up to kLanes rows of complex values (src[l], `bands` floats a voxel, `valid` voxels, zeros
// beyond; null: a row of zeros) transformed into dst[l] (two floats a voxel; null: not stored).
VEK_FFT_KERNEL void complexRows(const Plan &p, double *x, const float *const *src, int bands,
                                std::int64_t valid, float *const *dst, bool inverse) {
    const std::int64_t n = p.n;
    const Direction d(inverse, n);
    // Blocks of 8 voxels of 8 rows, turned in registers so that each element's lanes are adjacent.
    const std::int64_t blocked = bands == 2 ? valid / kLanes * kLanes : 0;
    for (std::int64_t j0 = 0; j0 < blocked; j0 += kLanes) {
        Lanes re[kLanes], im[kLanes];
        for (int l = 0; l < kLanes; l++) {
            if (src[l] != nullptr) {
                prefetchElement(src[l], 2 * (j0 + kRowAhead));
                loadComplex(src[l] + 2 * j0, re[l], im[l]);
            } else {
                re[l] = im[l] = Lanes{};
            }
        }
        transpose(re);
        transpose(im);
        for (int j = 0; j < kLanes; j++) {
            store<Lanes>(x + (j0 + j) * kB + d.re, re[j]);
            store<Lanes>(x + (j0 + j) * kB + d.im, im[j]);
        }
    }
    for (int l = 0; l < kLanes; l++) {
        const float *r = src[l];
        const std::int64_t m = r != nullptr ? valid : 0;
        for (std::int64_t j = blocked; j < m; j++) {
            x[j * kB + d.re + l] = r[j * bands];
            x[j * kB + d.im + l] = r[j * bands + 1];
        }
        for (std::int64_t j = std::max(blocked, m); j < n; j++) x[j * kB + l] = x[j * kB + kLanes + l] = 0.0;
    }
    decimate<Lanes>(p, x);
    const std::int64_t done = n / kLanes * kLanes;
    for (std::int64_t k0 = 0; k0 < done; k0 += kLanes) {
        Lanes re[kLanes], im[kLanes];
        for (int j = 0; j < kLanes; j++) {
            const double *e = x + p.reversed(k0 + j) * kB;
            re[j] = load<Lanes>(e + d.re) * d.scale;
            im[j] = load<Lanes>(e + d.im) * d.scale;
        }
        transpose(re);
        transpose(im);
        for (int l = 0; l < kLanes; l++) {
            if (dst[l] != nullptr) storeComplex(dst[l] + 2 * k0, re[l], im[l]);
        }
    }
    for (std::int64_t k = done; k < n; k++) {
        const double *e = x + p.reversed(k) * kB;
        for (int l = 0; l < kLanes; l++) {
            if (float *o = dst[l]) {
                o[2 * k] = static_cast<float>(e[d.re + l] * d.scale);
                o[2 * k + 1] = static_cast<float>(e[d.im + l] * d.scale);
            }
        }
    }
}

// Up to 2 kLanes rows of real values (the first float of each voxel of src[l]), two to a complex
// line: row l as its real part, row kLanes + l as its imaginary part. With Z the transform of
// a + ib, a's transform is (Z[k] + conj Z[n - k]) / 2 and b's is (Z[k] - conj Z[n - k]) / 2i; both
// are stored for k up to n / 2, the rest of each being the conjugate mirror.
VEK_FFT_KERNEL bool realRows(const Plan &p, double *x, const float *const *src, int bands, std::int64_t valid,
                             float *const *dst) {
    const std::int64_t n = p.n;
    const std::int64_t blocked = bands == 2 ? valid / kLanes * kLanes : 0;
    // Whether an imaginary part read on the way is other than 0 (then the rows were not real).
    using Bits = std::uint32_t __attribute__((vector_size(8 * kLanes)));
    using Wide = float __attribute__((vector_size(8 * kLanes)));
    Bits seen{};
    bool imaginary = false;
    // Eight rows at a time (rows a power of two apart share a set of the level-1 cache): the real
    // parts of 8 voxels of each, turned so that each voxel's lanes are adjacent.
    for (int part = 0; part < 2; part++) {
        for (std::int64_t j0 = 0; j0 < blocked; j0 += kLanes) {
            Lanes re[kLanes];
            for (int l = 0; l < kLanes; l++) {
                if (const float *r = src[part * kLanes + l]) {
                    prefetchElement(r, 2 * (j0 + kRowAhead));
                    Wide v;
                    std::memcpy(&v, r + 2 * j0, sizeof v);
                    Bits b;
                    std::memcpy(&b, &v, sizeof b);
                    seen |= b;
                    const Floats reals = __builtin_shufflevector(v, v, 0, 2, 4, 6, 8, 10, 12, 14);
                    re[l] = __builtin_convertvector(reals, Lanes);
                } else {
                    re[l] = Lanes{};
                }
            }
            transpose(re);
            for (int j = 0; j < kLanes; j++) store<Lanes>(x + (j0 + j) * kB + part * kLanes, re[j]);
        }
    }
    // The imaginary parts' bits but the sign: -0 counts as 0, a NaN as a value.
    for (int l = 1; l < 2 * kLanes; l += 2) imaginary = imaginary || (seen[l] & 0x7fffffffu) != 0;
    for (int l = 0; l < 2 * kLanes; l++) {
        const float *r = src[l];
        const std::int64_t m = r != nullptr ? valid : 0;
        for (std::int64_t j = blocked; j < m; j++) {
            x[j * kB + l] = r[j * bands];
            std::uint32_t b;
            std::memcpy(&b, r + j * bands + 1, sizeof b);
            imaginary = imaginary || (b & 0x7fffffffu) != 0;
        }
        for (std::int64_t j = std::max(blocked, m); j < n; j++) x[j * kB + l] = 0.0;
    }
    decimate<Lanes>(p, x);
    const std::int64_t half = n / 2;
    const auto split = [&](std::int64_t k, Lanes &ar, Lanes &ai, Lanes &br, Lanes &bi) VEK_INLINE {
        const double *z = x + p.reversed(k) * kB, *w = x + p.reversed((n - k) & (n - 1)) * kB;
        const Lanes zr = load<Lanes>(z), zi = load<Lanes>(z + kLanes);
        const Lanes wr = load<Lanes>(w), wi = load<Lanes>(w + kLanes);
        ar = (zr + wr) * 0.5;
        ai = (zi - wi) * 0.5;
        br = (zi + wi) * 0.5;
        bi = (wr - zr) * 0.5;
    };
    const std::int64_t done = (half + 1) / kLanes * kLanes;
    // Again eight rows at a time: the rows of a's, then those of b's.
    for (int part = 0; part < 2; part++) {
        for (std::int64_t k0 = 0; k0 < done; k0 += kLanes) {
            Lanes re[kLanes], im[kLanes];
            for (int j = 0; j < kLanes; j++) {
                Lanes ar, ai, br, bi;
                split(k0 + j, ar, ai, br, bi);
                re[j] = part == 0 ? ar : br;
                im[j] = part == 0 ? ai : bi;
            }
            transpose(re);
            transpose(im);
            for (int l = 0; l < kLanes; l++) {
                if (float *o = dst[part * kLanes + l]) storeComplex(o + 2 * k0, re[l], im[l]);
            }
        }
    }
    for (std::int64_t k = done; k <= half; k++) {
        Lanes ar, ai, br, bi;
        split(k, ar, ai, br, bi);
        for (int l = 0; l < kLanes; l++) {
            if (float *o = dst[l]) {
                o[2 * k] = static_cast<float>(ar[l]);
                o[2 * k + 1] = static_cast<float>(ai[l]);
            }
            if (float *o = dst[kLanes + l]) {
                o[2 * k] = static_cast<float>(br[l]);
                o[2 * k + 1] = static_cast<float>(bi[l]);
            }
        }
    }
    return imaginary;
}

// Neighbouring lines of an image along a strided axis, transformed in place kLanes at a time, all
// of them read and written together so that each visit of a row of the image moves several cache
// lines at once.
struct Lines {
    float *val;               // the image's values, two floats a voxel
    std::int64_t first;       // voxel of line 0's element 0; line l starts at first + l
    std::int64_t step;        // voxels from one element of a line to the next
    int lanes;                // lines
    std::int64_t valid;       // elements read; the others are zeros
    bool inverse;
    // Lines [mirrorFrom, mirrorTo) also store the conjugate of element k at element (n - k) mod n of
    // their mirror line, which starts at voxel mirrorFirst - l (line l).
    int mirrorFrom = 0, mirrorTo = 0;
    std::int64_t mirrorFirst = 0;
};

// Doubles between the lines of neighbouring groups of a sweep: their lengths are powers of two, and
// groups a power of two apart would fall on the same sets of the level-1 cache.
inline std::int64_t groupStride(std::int64_t n) { return n * kB + 3 * kB; }

// Rows of a sweep fetched ahead of their use.
constexpr std::int64_t kAhead = 4;

// The rows of a sweep lie pages apart, beyond the reach of the hardware's prefetching: the `bytes`
// from voxel `at` on are fetched ahead.
[[gnu::always_inline]] inline void prefetchVoxels(const float *val, std::int64_t at, std::int64_t bytes) {
    for (std::int64_t b = 0; b < bytes; b += 64) prefetchElement(val, at * 2 + b / 4);
}

template <bool kInverse>
[[gnu::always_inline]] inline void sweep(const Plan &p, double *x, const Lines &g) {
    constexpr int kRe = kInverse ? kLanes : 0, kIm = kInverse ? 0 : kLanes;
    const std::int64_t n = p.n, per = groupStride(n), span = g.lanes * 8 + 63;
    const int full = g.lanes / kLanes, rest = g.lanes - full * kLanes, groups = full + (rest > 0);
    // Element e of group i's lines (zeros past the valid ones), parts exchanged for the inverse.
    const auto element = [&](std::int64_t e, int i, Lanes &re, Lanes &im) VEK_INLINE {
        if (e >= g.valid) {
            re = im = Lanes{};
            return;
        }
        const float *v = g.val + (g.first + e * g.step + kLanes * i) * 2;
        Lanes a, b;
        if (i < full) {
            loadComplex(v, a, b);
        } else {
            a = b = Lanes{};
            for (int l = 0; l < rest; l++) a[l] = v[2 * l], b[l] = v[2 * l + 1];
        }
        re = kInverse ? b : a;
        im = kInverse ? a : b;
    };
    if (n >= 8) {
        // The first stage is done on the way in, four elements a quarter of the line apart.
        const std::int64_t q = n / 4;
        const double *w = p.twiddles(0);
        for (std::int64_t j = 0; j < q; j++, w += 6) {
            for (int m = 0; m < 4; m++) {
                const std::int64_t ahead = j + kAhead + m * q;
                if (ahead < g.valid && j + kAhead < q) prefetchVoxels(g.val, g.first + ahead * g.step, span);
            }
            double *e = x + j * kB;
            for (int i = 0; i < groups; i++, e += per) {
                Lanes x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
                element(j, i, x0r, x0i);
                element(j + q, i, x1r, x1i);
                element(j + 2 * q, i, x2r, x2i);
                element(j + 3 * q, i, x3r, x3i);
                butterfly4<Lanes>(x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i, w, e, e + q * kB, e + 2 * q * kB,
                                  e + 3 * q * kB);
            }
        }
        for (int i = 0; i < groups; i++) decimate<Lanes>(p, x + i * per, q, 1);
    } else {
        for (int i = 0; i < groups; i++) {
            double *xi = x + i * per;
            for (std::int64_t j = 0; j < n; j++) {
                Lanes re, im;
                element(j, i, re, im);
                store<Lanes>(xi + j * kB, re);
                store<Lanes>(xi + j * kB + kLanes, im);
            }
            decimate<Lanes>(p, xi);
        }
    }
    // Mirrored lanes: whole groups [mirrorAll, mirrorEnd) by vector, the lanes outside them one by one.
    const int mirrorAll = (g.mirrorFrom + kLanes - 1) / kLanes;
    const int mirrorEnd = std::max(mirrorAll, g.mirrorTo / kLanes);
    const int loneTo = std::min(g.mirrorTo, mirrorAll * kLanes);
    const int loneFrom = std::max(g.mirrorFrom, mirrorEnd * kLanes);
    const double scale = 1.0 / static_cast<double>(n);
    const auto part = [&](const double *e, int which) VEK_INLINE {
        const Lanes v = load<Lanes>(e + which);
        return kInverse ? v * scale : v;
    };
    for (std::int64_t k = 0; k < n; k++) {
        const std::int64_t r = p.reversed(k) * kB;
        float *o = g.val + (g.first + k * g.step) * 2;
        if (k + kAhead < n) prefetchVoxels(g.val, g.first + (k + kAhead) * g.step, span);
        const double *e = x + r;
        for (int i = 0; i < full; i++, e += per, o += 2 * kLanes) storeComplex(o, part(e, kRe), part(e, kIm));
        if (rest > 0) {
            const Lanes re = part(e, kRe), im = part(e, kIm);
            for (int l = 0; l < rest; l++) {
                o[2 * l] = static_cast<float>(re[l]);
                o[2 * l + 1] = static_cast<float>(im[l]);
            }
        }
        if (g.mirrorTo <= g.mirrorFrom) continue;
        // Lane l's conjugate goes to voxel at - l: lanes 7 .. 0 of a group land on consecutive voxels.
        const std::int64_t at = g.mirrorFirst + ((n - k) & (n - 1)) * g.step;
        for (int i = mirrorAll; i < mirrorEnd; i++) {
            const double *f = x + i * per + r;
            const Lanes re = part(f, kRe), im = part(f, kIm);
            storeComplex(g.val + (at - kLanes * i - (kLanes - 1)) * 2,
                         __builtin_shufflevector(re, re, 7, 6, 5, 4, 3, 2, 1, 0),
                         -__builtin_shufflevector(im, im, 7, 6, 5, 4, 3, 2, 1, 0));
        }
        const auto lone = [&](int l) VEK_INLINE {
            const double *f = x + l / kLanes * per + r;
            float *m = g.val + (at - l) * 2;
            m[0] = static_cast<float>(f[kRe + l % kLanes] * (kInverse ? scale : 1.0));
            m[1] = static_cast<float>(-(f[kIm + l % kLanes] * (kInverse ? scale : 1.0)));
        };
        for (int l = g.mirrorFrom; l < loneTo; l++) lone(l);
        for (int l = loneFrom; l < g.mirrorTo; l++) lone(l);
    }
}

// The voxels W / 2 + 1 .. W - 1 of a row of a real input's planar spectrum, from those of its mirror
// row `from` (voxels 1 .. W / 2 - 1): X[-k] = conj X[k]. Each group of 8 lands on a whole cache line.
VEK_FFT_KERNEL void mirrorRow(const float *from, float *to, std::int64_t W) {
    using Voxels = float __attribute__((vector_size(64)));
    const std::int64_t half = W / 2;
    std::int64_t x = 1;
    for (; x + 8 <= half; x += 8) {
        Voxels v;
        std::memcpy(&v, from + 2 * x, sizeof v);
        const Voxels r = __builtin_shufflevector(v, v, 14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
        const Voxels n = -r;
        const Voxels c =
            __builtin_shufflevector(r, n, 0, 17, 2, 19, 4, 21, 6, 23, 8, 25, 10, 27, 12, 29, 14, 31);
        std::memcpy(to + 2 * (W - x - 7), &c, sizeof c);
    }
    for (; x < half; x++) {
        to[2 * (W - x)] = from[2 * x];
        to[2 * (W - x) + 1] = -from[2 * x + 1];
    }
}

// x holds groupStride(n) doubles for each kLanes lines.
VEK_FFT_KERNEL void lineSweep(const Plan &p, double *x, const Lines &g) {
    if (g.inverse) {
        sweep<true>(p, x, g);
    } else {
        sweep<false>(p, x, g);
    }
}

VEK_FFT_KERNEL void oneLine(const Plan &p, double *x) { decimate<double>(p, x); }

// ---- Passes ----

// Scratch for each thread of a team: `per` doubles apiece.
struct Scratch {
    Scratch(int threads, std::int64_t per, const char *function)
        : per(per), buf(allocUninitializedArray<double>(static_cast<std::size_t>(threads) * per, function)) {}
    double *of(int thread) const { return buf.get() + thread * per; }
    std::int64_t per;
    Buffer<double> buf;
};

// Below this many bytes of scratch, the lines of a sweep stay in the level-2 cache.
constexpr std::int64_t kSweepBytes = std::int64_t{1} << 20;

// The columns [0, cols) of lines of length n cut into sweeps of equal width (a multiple of kLanes
// but for the last), as wide as the level-2 cache allows.
struct Sweeps {
    Sweeps(std::int64_t cols, std::int64_t n) {
        const std::int64_t most = kLanes * std::clamp<std::int64_t>(kSweepBytes / (n * kB * 8), 1, 16);
        count = (cols + most - 1) / most;
        lanes = (cols + count - 1) / count;
        lanes = (lanes + kLanes - 1) / kLanes * kLanes;
        count = (cols + lanes - 1) / lanes;
        this->cols = cols;
    }
    int lanesAt(std::int64_t x0) const { return static_cast<int>(std::min<std::int64_t>(lanes, cols - x0)); }
    std::int64_t count, lanes, cols;
};

int teamFor(int threads, std::int64_t lines, std::int64_t len) {
    int bits = 0;
    while ((std::int64_t{1} << bits) < len) bits++;
    return threads > 0 ? teamOf(threads) : threadsFor(lines * len * (bits + 2));
}

// One call's transform of a complex image: `in` read over [0, w) x [0, h) x [0, d) (zeros
// beyond), the result of sizes W x H x D written to `val`.
struct Job {
    const float *src;
    int bands;
    std::int64_t inWidth, inPlane;
    std::int64_t w, h, d;
    float *val;
    std::int64_t W, H, D, plane;
    bool inverse, alongZ;
    bool real = false;
    std::int64_t cols = 0; // columns whose lines are transformed: all, or up to W / 2 for a real input

    // Row groups of a slice: kLanes complex rows, or 2 kLanes real ones, of the same slice.
    int rowsPerGroup() const { return real ? 2 * kLanes : kLanes; }
    std::int64_t rowGroups() const { return (h + rowsPerGroup() - 1) / rowsPerGroup(); }

    // Transforms group g of slice z's rows; whether an imaginary part of a real group was not 0.
    bool rows(const Plan &p, double *x, std::int64_t z, std::int64_t g) const {
        const float *from[2 * kLanes];
        float *to[2 * kLanes];
        const int per = rowsPerGroup();
        // The group's output rows are faulted in by one request right before they are written, and
        // whole: with the halves that a real input's mirror pass fills, and for the last group the
        // rows from h on, which only the column pass writes.
        const std::int64_t y0 = g * per, y1 = g + 1 == rowGroups() ? H : std::min(h, y0 + per);
        populateForWriting(val + (z * plane + y0 * W) * 2,
                           sizeof(float) * 2 * static_cast<std::size_t>((y1 - y0) * W));
        for (int l = 0; l < per; l++) {
            const std::int64_t y = g * per + l;
            from[l] = y < h ? src + (z * inPlane + y * inWidth) * bands : nullptr;
            to[l] = y < h ? val + (z * plane + y * W) * 2 : nullptr;
        }
        if (real) return realRows(p, x, from, bands, w, to);
        complexRows(p, x, from, bands, w, to, inverse);
        return false;
    }

    // Sweep s of the columns of slice z (elements below h read); the last pass of a planar
    // transform also stores the mirrored half of a real input's spectrum.
    void columns(const Plan &p, const Sweeps &sweeps, double *x, std::int64_t z, std::int64_t s) const {
        const std::int64_t x0 = s * sweeps.lanes;
        Lines lines{val, z * plane + x0, W, sweeps.lanesAt(x0), h, inverse};
        lineSweep(p, x, lines);
    }

    // Sweep s of the lines along z of row y (elements below d read).
    void depth(const Plan &p, const Sweeps &sweeps, double *x, std::int64_t y, std::int64_t s) const {
        const std::int64_t x0 = s * sweeps.lanes;
        Lines lines{val, y * W + x0, plane, sweeps.lanesAt(x0), d, inverse};
        if (real) mirror(lines, x0, (H - y) % H * W + W - x0);
        lineSweep(p, x, lines);
    }

    // The lines of a sweep starting at column x0 whose conjugates the last pass also stores:
    // columns 1 to W / 2 - 1 (columns 0 and W / 2 are their own mirrors).
    void mirror(Lines &g, std::int64_t x0, std::int64_t mirrorFirst) const {
        g.mirrorFrom = static_cast<int>(std::max<std::int64_t>(0, 1 - x0));
        g.mirrorTo = static_cast<int>(std::min<std::int64_t>(g.lanes, W / 2 - x0));
        g.mirrorFirst = mirrorFirst;
    }

    // The rows and columns of every slice below d; false when a real input turned out to have an
    // imaginary part. A volume with slices enough for every thread keeps each slice in the cache
    // from its rows to its columns. Tasks are handed out as threads come free (a thread that the
    // system holds back does not hold back its share): each task's values are the same whoever
    // runs it.
    bool planes(int threads, const char *function) const {
        const Plan pr(W, function), pc(H, function);
        const Sweeps sweeps(cols, H);
        const std::int64_t groups = rowGroups();
        const int ntRows = teamFor(threads, d * h, W), ntCols = teamFor(threads, d * cols, H);
        const std::int64_t per = std::max(W * kB, sweeps.lanes / kLanes * groupStride(H));
        bool imaginary = false;
        if (alongZ && d >= 2 * std::max(ntRows, ntCols)) {
            const int nt = std::max(ntRows, ntCols);
            const Scratch scratch(nt, per, function);
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1) reduction(|| : imaginary)
            for (std::int64_t z = 0; z < d; z++) {
                double *x = scratch.of(omp_get_thread_num());
                bool seen = false;
                for (std::int64_t g = 0; g < groups; g++) seen = rows(pr, x, z, g) || seen;
                for (std::int64_t s = 0; s < sweeps.count && !seen; s++) columns(pc, sweeps, x, z, s);
                imaginary = imaginary || seen;
            }
            return !imaginary;
        }
        {
            const Scratch scratch(ntRows, W * kB, function);
#pragma omp parallel for schedule(dynamic) num_threads(ntRows) if (ntRows > 1) reduction(|| : imaginary)
            for (std::int64_t t = 0; t < d * groups; t++) {
                const bool seen = rows(pr, scratch.of(omp_get_thread_num()), t / groups, t % groups);
                imaginary = imaginary || seen;
            }
        }
        if (imaginary) return false;
        const Scratch scratch(ntCols, sweeps.lanes / kLanes * groupStride(H), function);
#pragma omp parallel for schedule(dynamic) num_threads(ntCols) if (ntCols > 1)
        for (std::int64_t t = 0; t < d * sweeps.count; t++) {
            columns(pc, sweeps, scratch.of(omp_get_thread_num()), t / sweeps.count, t % sweeps.count);
        }
        // The mirrored half of a real input's planar spectrum, row by row once the columns are done:
        // stored from the column pass, each row's conjugates would go to another page, every store
        // straddling two cache lines.
        if (real && !alongZ) {
            const int nt = threads > 0 ? teamOf(threads) : threadsFor(H * W);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
            for (std::int64_t y = 0; y < H; y++) mirrorRow(val + (H - y) % H * W * 2, val + y * W * 2, W);
        }
        return true;
    }

    void depths(int threads, const char *function) const {
        const Plan p(D, function);
        const Sweeps sweeps(cols, D);
        const int nt = teamFor(threads, H * cols, D);
        const Scratch scratch(nt, sweeps.lanes / kLanes * groupStride(D), function);
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
        for (std::int64_t t = 0; t < H * sweeps.count; t++) {
            depth(p, sweeps, scratch.of(omp_get_thread_num()), t / sweeps.count, t % sweeps.count);
        }
    }
};

} // namespace

void fourier1D(int dir, std::int64_t n, double *re, double *im, const char *function) {
    const Plan p(n, function);
    Buffer<double> x(allocUninitializedArray<double>(static_cast<std::size_t>(2 * n), function));
    // Any direction but 1 runs with the factors conjugated, by the exchange of the parts.
    const bool swap = dir != 1;
    for (std::int64_t j = 0; j < n; j++) {
        x[2 * j] = swap ? im[j] : re[j];
        x[2 * j + 1] = swap ? re[j] : im[j];
    }
    oneLine(p, x.get());
    const double scale = dir == -1 ? 1.0 / static_cast<double>(n) : 1.0;
    for (std::int64_t k = 0; k < n; k++) {
        const double *e = x.get() + 2 * p.reversed(k);
        re[k] = (swap ? e[1] : e[0]) * scale;
        im[k] = (swap ? e[0] : e[1]) * scale;
    }
}

vekMImage *fourierImage(const vekMImage *in, int dir, bool volume, const char *function, int threads) {
    const bool inverse = dir == -1;
    const auto padded = [](int size) {
        std::int64_t p = 1;
        while (p < size) p <<= 1;
        return p;
    };
    const std::int64_t W = inverse ? in->xsize : padded(in->xsize);
    const std::int64_t H = inverse ? in->ysize : padded(in->ysize);
    const std::int64_t D = !volume ? 1 : inverse ? in->zsize : padded(in->zsize);
    if (W > INT32_MAX || H > INT32_MAX || D > INT32_MAX || W * H > INT64_MAX / 2 / D)
        vekError("Cannot allocate memory space", function);
    // Every voxel is written by the last pass, so the values need no clearing. Their pages are
    // faulted in a row group at a time by the row pass (see Job::rows); the slices past the input's,
    // which only the pass along z writes, by one request here.
    const std::size_t count = static_cast<std::size_t>(2 * W * H * D);
    float *values = allocUninitializedLargeArray<float>(count, function);
    MImagePtr out(createMImage(W, H, D, 2, function, values));
    Job job{in->data->val, bandsOf(in), in->xsize, std::int64_t{in->xsize} * in->ysize,
            // The part of the input read: voxels beyond it are zeros.
            inverse ? W : in->xsize, inverse ? H : in->ysize,
            inverse ? D : volume ? in->zsize : std::min(in->zsize, 1),
            out->data->val, W, H, D, W * H, inverse, D > 1};
    if (job.d < D) {
        populateForWriting(values + 2 * job.d * W * H,
                           sizeof(float) * 2 * static_cast<std::size_t>((D - job.d) * W * H));
    }
    // A real input (imaginary band all zero) is transformed through half of its spectrum, the other
    // half being its conjugate mirror, X[-k] = conj X[k], stored by the last pass. The row pass
    // reads the imaginary parts anyway and tells whether they were all 0; an input whose first row
    // shows otherwise goes the complex way at once.
    job.real = !inverse && job.h > 0 && job.d > 0 && !imaginaryIn(job.src, job.w, job.bands);
    job.cols = job.real ? W / 2 + 1 : W;
    if (!job.planes(threads, function)) {
        job.real = false;
        job.cols = W;
        job.planes(threads, function);
    }
    if (job.alongZ) job.depths(threads, function);
    return out.release();
}

} // namespace vek::detail
