// Pooling kernels: the walk over any relation's displacements, and a separable kernel for
// relations that are boxes, where the extremum over the box is the extremum over x of the
// extrema over its rows, with a kernel of its own for the 3 x 3 box of a plane at every voxel.
#include "processing/detail/pooling.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/detail/hugepages.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/boxshape.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "processing/detail/filters.hpp"

namespace vek::detail {
namespace {

// ---- The walk ----

// o[i] combined with v[i] for i < len.
template <Combine kCombine>
inline void combine(float *__restrict o, const float *__restrict v, std::int64_t len) {
    for (std::int64_t i = 0; i < len; i++) {
        if constexpr (kCombine == Combine::kMax) {
            o[i] = v[i] > o[i] ? v[i] : o[i];
        } else if constexpr (kCombine == Combine::kMin) {
            o[i] = v[i] < o[i] ? v[i] : o[i];
        } else {
            o[i] += v[i];
        }
    }
}

// With stride 1 the interior of a row takes one displacement at a time, each one run over the
// row's bands; a strided row has no such runs and takes its samples one by one, keeping each
// sample's bands at hand over all displacements. Border samples go through the checked walk.
// Every path combines the neighbours in the relation's order, so that sums do not depend on the
// path.
template <Combine kCombine>
vekMImage *poolByWalk(const vekMImage *img, const vekAdjRel *A, float start, int stride, const char *fn) {
    const SampleGrid grid = sampleGrid(img, stride);
    MImagePtr out(createMImage(grid.w, grid.h, grid.d, img->m, fn));
    const int m = bandsOf(img);
    if (m == 0 || img->n == 0) return out.release();
    const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
    const float *val = img->data->val;
    float *res = out->data->val;
    const float count = static_cast<float>(A->n);
    const int s = grid.stride, w = grid.w;
    nb.forEachSampleRow(s, w, grid.h, grid.d, true, [&](std::int64_t r, int base, int y, int z, int i0, int i1) {
        float *orow = res + r * w * m;
        std::fill_n(orow, std::int64_t{w} * m, start);
        if (s == 1) {
            for (int k = 0; k < nb.size() && i0 < i1; k++) {
                const float *src = val + (std::int64_t{base} + nb.offset(k)) * m;
                combine<kCombine>(orow + std::int64_t{i0} * m, src + std::int64_t{i0} * m, std::int64_t{i1 - i0} * m);
            }
        } else {
            for (int i = i0; i < i1; i++) {
                float *o = orow + std::int64_t{i} * m;
                const float *centre = val + (std::int64_t{base} + std::int64_t{i} * s) * m;
                for (int k = 0; k < nb.size(); k++) combine<kCombine>(o, centre + std::int64_t{nb.offset(k)} * m, m);
            }
        }
        const auto border = [&](int i) {
            float *o = orow + std::int64_t{i} * m;
            nb.atBorder(base + i * s, i * s, y, z).forEach([&](int q) { combine<kCombine>(o, val + std::int64_t{q} * m, m); });
        };
        for (int i = 0; i < i0; i++) border(i);
        for (int i = std::max(i0, i1); i < w; i++) border(i);
        if constexpr (kCombine == Combine::kMean) {
            for (std::int64_t v = 0; v < std::int64_t{w} * m; v++) orow[v] /= count;
        }
    }, m);
    return out.release();
}

// ---- Boxes ----

// The row loops of the box kernel, compiled also for AVX2 and AVX-512 and chosen once by the
// loader. Each folds values in order, t = WINS(t, v) ? v : t (max: v > t; min: v < t), which is
// the walk's own step: a NaN never replaces t, and t, which starts from a value that is not NaN,
// never becomes NaN. The window folds return whether some result is zero, of either sign.
#define VEK_POOL_KERNEL(R) __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) static R
#define VEK_POOL_KERNELS(NAME, WINS)                                                                       \
    /* o[i] = start folded with a[i], b[i], c[i] (as many as given). */                                   \
    VEK_POOL_KERNEL(void) NAME##Begin(float *__restrict o, float start, const float *a, std::int64_t n) { \
        for (std::int64_t i = 0; i < n; i++) o[i] = WINS(start, a[i]) ? a[i] : start;                     \
    }                                                                                                     \
    VEK_POOL_KERNEL(void) NAME##Begin2(float *__restrict o, float start, const float *a, const float *b,  \
                                       std::int64_t n) {                                                  \
        for (std::int64_t i = 0; i < n; i++) {                                                            \
            float t = WINS(start, a[i]) ? a[i] : start;                                                   \
            o[i] = WINS(t, b[i]) ? b[i] : t;                                                              \
        }                                                                                                 \
    }                                                                                                     \
    VEK_POOL_KERNEL(void) NAME##Begin3(float *__restrict o, float start, const float *a, const float *b,  \
                                       const float *c, std::int64_t n) {                                  \
        for (std::int64_t i = 0; i < n; i++) {                                                            \
            float t = WINS(start, a[i]) ? a[i] : start;                                                   \
            t = WINS(t, b[i]) ? b[i] : t;                                                                 \
            o[i] = WINS(t, c[i]) ? c[i] : t;                                                              \
        }                                                                                                 \
    }                                                                                                     \
    /* o[i] folded with a[i], then with b[i]. */                                                          \
    VEK_POOL_KERNEL(void) NAME##Fold(float *__restrict o, const float *a, std::int64_t n) {               \
        for (std::int64_t i = 0; i < n; i++) o[i] = WINS(o[i], a[i]) ? a[i] : o[i];                       \
    }                                                                                                     \
    VEK_POOL_KERNEL(void) NAME##Fold2(float *__restrict o, const float *a, const float *b, std::int64_t n) { \
        for (std::int64_t i = 0; i < n; i++) {                                                            \
            float t = o[i];                                                                               \
            t = WINS(t, a[i]) ? a[i] : t;                                                                 \
            o[i] = WINS(t, b[i]) ? b[i] : t;                                                              \
        }                                                                                                 \
    }                                                                                                     \
    /* o[i] = a[i] folded with b[i], c[i] (as many as given), none of a NaN. */                           \
    VEK_POOL_KERNEL(unsigned) NAME##Window1(float *__restrict o, const float *a, std::int64_t n) {        \
        unsigned zero = 0;                                                                                \
        for (std::int64_t i = 0; i < n; i++) {                                                            \
            o[i] = a[i];                                                                                  \
            zero |= a[i] == 0.0f;                                                                         \
        }                                                                                                 \
        return zero;                                                                                      \
    }                                                                                                     \
    VEK_POOL_KERNEL(unsigned) NAME##Window2(float *__restrict o, const float *a, const float *b,          \
                                            std::int64_t n) {                                             \
        unsigned zero = 0;                                                                                \
        for (std::int64_t i = 0; i < n; i++) {                                                            \
            const float t = WINS(a[i], b[i]) ? b[i] : a[i];                                               \
            o[i] = t;                                                                                     \
            zero |= t == 0.0f;                                                                            \
        }                                                                                                 \
        return zero;                                                                                      \
    }                                                                                                     \
    VEK_POOL_KERNEL(unsigned) NAME##Window3(float *__restrict o, const float *a, const float *b,          \
                                            const float *c, std::int64_t n) {                             \
        unsigned zero = 0;                                                                                \
        for (std::int64_t i = 0; i < n; i++) {                                                            \
            float t = WINS(a[i], b[i]) ? b[i] : a[i];                                                     \
            t = WINS(t, c[i]) ? c[i] : t;                                                                 \
            o[i] = t;                                                                                     \
            zero |= t == 0.0f;                                                                            \
        }                                                                                                 \
        return zero;                                                                                      \
    }                                                                                                     \
    /* Whether some o[i] is zero, of either sign. */                                                      \
    VEK_POOL_KERNEL(unsigned) NAME##AnyZero(const float *o, std::int64_t n) {                             \
        unsigned zero = 0;                                                                                \
        for (std::int64_t i = 0; i < n; i++) zero |= o[i] == 0.0f;                                        \
        return zero;                                                                                      \
    }
#define VEK_GREATER_WINS(t, v) ((v) > (t))
#define VEK_LESS_WINS(t, v) ((v) < (t))
VEK_POOL_KERNELS(max, VEK_GREATER_WINS)
VEK_POOL_KERNELS(min, VEK_LESS_WINS)
#undef VEK_GREATER_WINS
#undef VEK_LESS_WINS
#undef VEK_POOL_KERNELS
#undef VEK_POOL_KERNEL

template <Combine kCombine>
struct Fold;
#define VEK_POOL_FOLD(KIND, NAME, WINS)                                                                                \
    template <>                                                                                                       \
    struct Fold<KIND> {                                                                                               \
        static void begin(float *o, float start, const float *a, std::int64_t n) { NAME##Begin(o, start, a, n); }     \
        static void begin2(float *o, float start, const float *a, const float *b, std::int64_t n) {                   \
            NAME##Begin2(o, start, a, b, n);                                                                          \
        }                                                                                                             \
        static void begin3(float *o, float start, const float *a, const float *b, const float *c, std::int64_t n) {   \
            NAME##Begin3(o, start, a, b, c, n);                                                                       \
        }                                                                                                             \
        static void fold(float *o, const float *a, std::int64_t n) { NAME##Fold(o, a, n); }                           \
        static void fold2(float *o, const float *a, const float *b, std::int64_t n) { NAME##Fold2(o, a, b, n); }      \
        static unsigned window1(float *o, const float *a, std::int64_t n) { return NAME##Window1(o, a, n); }          \
        static unsigned window2(float *o, const float *a, const float *b, std::int64_t n) {                           \
            return NAME##Window2(o, a, b, n);                                                                         \
        }                                                                                                             \
        static unsigned window3(float *o, const float *a, const float *b, const float *c, std::int64_t n) {           \
            return NAME##Window3(o, a, b, c, n);                                                                      \
        }                                                                                                             \
        static unsigned anyZero(const float *o, std::int64_t n) { return NAME##AnyZero(o, n); }                       \
        static float step(float t, float v) { return WINS(t, v) ? v : t; }                                            \
    };
#define VEK_GREATER_WINS(t, v) ((v) > (t))
#define VEK_LESS_WINS(t, v) ((v) < (t))
VEK_POOL_FOLD(Combine::kMax, max, VEK_GREATER_WINS)
VEK_POOL_FOLD(Combine::kMin, min, VEK_LESS_WINS)
#undef VEK_GREATER_WINS
#undef VEK_LESS_WINS
#undef VEK_POOL_FOLD

// o = start folded with the n values of each of the k >= 1 arrays src[0..k), in order.
template <Combine kCombine>
void foldArrays(float *o, float start, const float *const *src, int k, std::int64_t n) {
    using F = Fold<kCombine>;
    int j;
    if (k >= 3) {
        F::begin3(o, start, src[0], src[1], src[2], n);
        j = 3;
    } else if (k == 2) {
        F::begin2(o, start, src[0], src[1], n);
        j = 2;
    } else {
        F::begin(o, start, src[0], n);
        j = 1;
    }
    for (; j + 1 < k; j += 2) F::fold2(o, src[j], src[j + 1], n);
    if (j < k) F::fold(o, src[j], n);
}

// o = src[0] folded with the n values of each of src[1..k), k >= 1, none of them NaN; returns
// whether some result is zero.
template <Combine kCombine>
unsigned foldWindow(float *o, const float *const *src, int k, std::int64_t n) {
    using F = Fold<kCombine>;
    if (k == 1) return F::window1(o, src[0], n);
    if (k == 2) return F::window2(o, src[0], src[1], n);
    unsigned zero = F::window3(o, src[0], src[1], src[2], n);
    if (k == 3) return zero;
    int j = 3;
    for (; j + 1 < k; j += 2) F::fold2(o, src[j], src[j + 1], n);
    if (j < k) F::fold(o, src[j], n);
    return F::anyZero(o, n);
}

// ---- The 3 x 3 box in a plane ----

// A row of the 3 x 3 box kernel goes over whole voxels, a vector of bands at a time and up to four
// vectors together: the extrema of the three rows' columns at x - 1 and x stay in registers while
// the column at x + 1 is read, so that every input value is read once per row and every output
// value written once, with no column buffer between. Rows and columns outside the image repeat the
// edge ones, which a fold that keeps its first extremum leaves unchanged. The vectors are as wide
// as the instruction set of each copy of the kernel (16 bands with AVX-512, 8 with AVX2): wider
// ones are split into pieces that spill, and ran four times slower than the strip kernel. They go
// through always-inlined helpers only, so that no call passes a vector, whatever the ABI says.
#pragma GCC diagnostic ignored "-Wpsabi"
template <int kLanes>
struct LaneTypes {
    typedef float Values __attribute__((vector_size(4 * kLanes)));
    typedef std::int32_t Bits __attribute__((vector_size(4 * kLanes)));
};
template <int kLanes>
using Lanes = typename LaneTypes<kLanes>::Values;
template <int kLanes>
using LaneBits = typename LaneTypes<kLanes>::Bits;

template <int kLanes>
[[gnu::always_inline]] inline Lanes<kLanes> loadLanes(const float *p) {
    Lanes<kLanes> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int kLanes>
[[gnu::always_inline]] inline void storeLanes(float *p, const Lanes<kLanes> &v) {
    std::memcpy(p, &v, sizeof v);
}

// v in every lane (Lanes{} + v would turn a start of -0 into +0).
template <int kLanes>
[[gnu::always_inline]] inline Lanes<kLanes> broadcastLanes(float v) {
    Lanes<kLanes> l;
    for (int i = 0; i < kLanes; i++) l[i] = v;
    return l;
}

// The walk's step on every lane: t = WINS(t, v) ? v : t.
template <Combine kCombine, int kLanes>
[[gnu::always_inline]] inline Lanes<kLanes> stepLanes(const Lanes<kLanes> &t, const Lanes<kLanes> &v) {
    if constexpr (kCombine == Combine::kMax) return v > t ? v : t;
    else return v < t ? v : t;
}

// Bands [0, kVectors * kLanes) of every voxel of a row: o = start folded with the values of the
// rows a, b, c at x - 1, x and x + 1 (edge columns repeated). least takes the least magnitude of
// the results, which is zero where some result is.
template <Combine kCombine, int kLanes, int kVectors>
[[gnu::always_inline]] inline void box3Block(float *__restrict o, const float *a, const float *b, const float *c,
                                             int xs, std::int64_t m, float start, Lanes<kLanes> &least) {
    using V = Lanes<kLanes>;
    const V from = broadcastLanes<kLanes>(start);
    const LaneBits<kLanes> magnitude = LaneBits<kLanes>{} + 0x7fffffff; // all bits but the sign
    // start folded with the column at voxel offset `at`: never NaN, as start is not.
    const auto column = [&](std::int64_t at, int j) __attribute__((always_inline)) {
        const std::int64_t k = at + std::int64_t{j} * kLanes;
        const V t = stepLanes<kCombine, kLanes>(from, loadLanes<kLanes>(a + k));
        return stepLanes<kCombine, kLanes>(stepLanes<kCombine, kLanes>(t, loadLanes<kLanes>(b + k)),
                                           loadLanes<kLanes>(c + k));
    };
    V left[kVectors], mid[kVectors];
    for (int j = 0; j < kVectors; j++) left[j] = mid[j] = column(0, j);
    for (int x = 0; x < xs; x++) {
        const std::int64_t at = std::int64_t{x} * m, next = x + 1 < xs ? at + m : at;
#pragma GCC unroll 4
        for (int j = 0; j < kVectors; j++) {
            const V right = column(next, j);
            const V t = stepLanes<kCombine, kLanes>(stepLanes<kCombine, kLanes>(left[j], mid[j]), right);
            storeLanes<kLanes>(o + at + std::int64_t{j} * kLanes, t);
            const V size = reinterpret_cast<V>(reinterpret_cast<LaneBits<kLanes>>(t) & magnitude);
            least = size < least ? size : least;
            left[j] = mid[j];
            mid[j] = right;
        }
    }
}

// Every band of a row of m >= kLanes bands, in blocks of up to four vectors (the last block may
// overlap the one before, which writes the same values again); returns whether some result is
// zero, of either sign.
template <Combine kCombine, int kLanes>
[[gnu::always_inline]] inline unsigned box3Bands(float *o, const float *a, const float *b, const float *c, int xs,
                                                 int m, float start) {
    Lanes<kLanes> least = broadcastLanes<kLanes>(1.0f);
    const int vectors = std::min(4, m / kLanes), width = vectors * kLanes;
    for (int b0 = 0;; b0 += width) {
        b0 = std::min(b0, m - width);
        float *ob = o + b0;
        const float *ab = a + b0, *bb = b + b0, *cb = c + b0;
        switch (vectors) {
        case 1:
            box3Block<kCombine, kLanes, 1>(ob, ab, bb, cb, xs, m, start, least);
            break;
        case 2:
            box3Block<kCombine, kLanes, 2>(ob, ab, bb, cb, xs, m, start, least);
            break;
        case 3:
            box3Block<kCombine, kLanes, 3>(ob, ab, bb, cb, xs, m, start, least);
            break;
        default:
            box3Block<kCombine, kLanes, 4>(ob, ab, bb, cb, xs, m, start, least);
            break;
        }
        if (b0 + width == m) break;
    }
    unsigned zero = 0;
    for (int i = 0; i < kLanes; i++) zero |= least[i] == 0.0f;
    return zero;
}

template <Combine kCombine>
__attribute__((target("avx512f"))) unsigned box3RowAvx512(float *o, const float *a, const float *b, const float *c,
                                                          int xs, int m, float start) {
    return box3Bands<kCombine, 16>(o, a, b, c, xs, m, start);
}

template <Combine kCombine>
__attribute__((target("avx2"))) unsigned box3RowAvx2(float *o, const float *a, const float *b, const float *c, int xs,
                                                     int m, float start) {
    return box3Bands<kCombine, 8>(o, a, b, c, xs, m, start);
}

// One row of the 3 x 3 box kernel: writes o, returns whether some result is zero.
using Box3Row = unsigned (*)(float *o, const float *a, const float *b, const float *c, int xs, int m, float start);

// The row kernel for m bands on this processor, with the widest vectors that m fills (or with
// 8 lanes at most when `narrow`), or null where there is none: without AVX2, or with fewer bands
// than a vector holds, the strip kernel serves.
template <Combine kCombine>
Box3Row box3RowFor(int m, bool narrow) {
    if (!narrow && m >= 16 && __builtin_cpu_supports("avx512f")) return box3RowAvx512<kCombine>;
    if (m >= 8 && __builtin_cpu_supports("avx2")) return box3RowAvx2<kCombine>;
    return nullptr;
}

// Half-widths of a relation that holds every displacement of the box [-rx, rx] x [-ry, ry] x
// [-rz, rz] exactly once.
struct Box {
    int rx = 0, ry = 0, rz = 0;
};

bool boxOf(const vekAdjRel *A, Box &box, const char *fn) {
    BoxExtent e;
    // Centred on the origin: the box of half-widths rx, ry, rz.
    if (!boxExtentOf(A, e, fn) || e.x0 != -std::int64_t{e.x1} || e.y0 != -std::int64_t{e.y1} ||
        e.z0 != -std::int64_t{e.z1})
        return false;
    box.rx = e.x1;
    box.ry = e.y1;
    box.rz = e.z1;
    return true;
}

// Values folded per strip of a row: the strip's column extrema and its output stay in the
// first-level cache.
constexpr std::int64_t kStripValues = 4096;

// Pooling over a box: for each row of samples and each strip of it, V = the extremum over the
// box's in-domain rows at every x the strip's samples reach, then each sample = the extremum of V
// over its in-domain window [x - rx, x + rx]. The in-domain part of a box is the box of the
// in-domain coordinates along each axis, so the values are the walk's: the extremum of start and
// the neighbours' non-NaN values. Only where that extremum is zero may the walk's sign differ
// (the first zero in the relation's order wins it): those values, when start is not itself a zero
// that no zero can replace, are walked again. The 3 x 3 box of a plane at stride 1 takes the row
// kernel above instead of strips where the processor and the band count allow (`narrow`: on
// vectors of 8 lanes at most).
template <Combine kCombine>
vekMImage *poolByBox(const vekMImage *img, const vekAdjRel *A, const Box &box, float start, int stride, bool narrow,
                     const char *fn) {
    using F = Fold<kCombine>;
    const SampleGrid grid = sampleGrid(img, stride);
    // Every value is written below: the output is not cleared first, and starts on a 2 MiB
    // boundary, so that the huge-page advice below covers all of it.
    float *values = allocUninitializedLargeArray<float>(static_cast<std::size_t>(grid.count()) * img->m, fn);
    MImagePtr out(createMImage(grid.w, grid.h, grid.d, img->m, fn, values));
    const int m = bandsOf(img);
    if (m == 0 || img->n == 0) return out.release();
    const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize, s = grid.stride, w = grid.w;
    const int rx = box.rx, ry = box.ry, rz = box.rz;
    const float *val = img->data->val;
    float *res = out->data->val;
    const std::int64_t rows = std::int64_t{grid.h} * grid.d;
    // Samples per strip, and the column extrema one strip needs (its x reach, clipped).
    const int strip = static_cast<int>(std::clamp<std::int64_t>(kStripValues / (std::int64_t{m} * s), 1, std::max(w, 1)));
    const std::int64_t reach = std::min<std::int64_t>(std::int64_t{strip - 1} * s + 1 + 2 * std::int64_t{rx}, xs);
    const std::int64_t perThread = (reach * m + 15) / 16 * 16;
    // The in-domain rows of a box, and the x of a window, at most.
    const std::int64_t boxRows = std::min<std::int64_t>(2 * std::int64_t{ry} + 1, ys) *
                                 std::min<std::int64_t>(2 * std::int64_t{rz} + 1, zs);
    const std::int64_t boxWidth = std::min<std::int64_t>(2 * std::int64_t{rx} + 1, xs);
    const std::int64_t perSources = std::max(boxRows, boxWidth);
    const int nt = threadsFor(rows * w * m * (boxRows + boxWidth));
    Buffer<float> scratch(allocUninitializedArray<float>(static_cast<std::size_t>(perThread * nt), fn));
    Buffer<const float *> sources(allocArray<const float *>(static_cast<std::size_t>(perSources * nt), fn));
    const bool zeroMayDiffer = start != 0.0f;
    // The 3 x 3 box of a plane at every voxel, on whole vectors of bands.
    const Box3Row box3 = rx == 1 && ry == 1 && rz == 0 && s == 1 ? box3RowFor<kCombine>(m, narrow) : nullptr;
    // The output's first touch costs more than the pooling itself in small pages (a fault and a
    // cleared page every 4 KiB): advice for huge pages, as the array libraries give their large
    // arrays, when each worker fills enough of it.
    preferHugePagesShared(res, sizeof(float) * static_cast<std::size_t>(out->n) * m, nt);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t r = 0; r < rows; r++) {
        const int t = omp_get_thread_num();
        float *V = scratch.get() + t * perThread;
        const float **src = sources.get() + t * perSources;
        const int y = static_cast<int>(r % grid.h) * s, z = static_cast<int>(r / grid.h) * s;
        const int y0 = std::max(0, y - ry), y1 = std::min(ys - 1, y + ry);
        const int z0 = std::max(0, z - rz), z1 = std::min(zs - 1, z + rz);
        float *orow = res + r * w * m;
        unsigned zero = 0;
        if (box3 != nullptr) {
            const float *plane = val + std::int64_t{z} * ys * xs * m;
            zero = box3(orow, plane + std::int64_t{y0} * xs * m, plane + std::int64_t{y} * xs * m,
                        plane + std::int64_t{y1} * xs * m, xs, m, start);
        } else {
            for (int i0 = 0; i0 < w; i0 += strip) {
                const int i1 = std::min(w, i0 + strip);
                const int xa = std::max(0, i0 * s - rx), xb = std::min(xs, (i1 - 1) * s + rx + 1);
                int k = 0;
                for (int zz = z0; zz <= z1; zz++) {
                    for (int yy = y0; yy <= y1; yy++) src[k++] = val + ((std::int64_t{zz} * ys + yy) * xs + xa) * m;
                }
                foldArrays<kCombine>(V, start, src, k, std::int64_t{xb - xa} * m);
                // V folds start in already: a sample is the fold of V over its window.
                const auto window = [&](int from, int to, float *o, std::int64_t n) {
                    int j = 0;
                    for (int x = from; x <= to; x++) src[j++] = V + std::int64_t{x - xa} * m;
                    zero |= foldWindow<kCombine>(o, src, j, n);
                };
                int ia = i0, ib = i0;
                if (s == 1) {
                    // Samples whose whole window lies in the row, as one run.
                    ia = std::clamp(rx, i0, i1);
                    ib = std::clamp(xs - rx, ia, i1);
                    if (ia < ib) window(ia - rx, ia + rx, orow + std::int64_t{ia} * m, std::int64_t{ib - ia} * m);
                }
                for (int i = i0; i < i1; i++) {
                    if (i == ia && ia < ib) {
                        i = ib - 1;
                        continue;
                    }
                    const int x = i * s;
                    window(std::max(0, x - rx), std::min(xs - 1, x + rx), orow + std::int64_t{i} * m, m);
                }
            }
        }
        if (zeroMayDiffer && zero != 0) {
            for (int i = 0; i < w; i++) {
                float *o = orow + std::int64_t{i} * m;
                const int p = i * s + y * xs + z * xs * ys;
                for (int b = 0; b < m; b++) {
                    if (o[b] != 0.0f) continue;
                    float v = start;
                    nb.around(p, [&](const auto &around) {
                        around.forEach([&](int q) { v = F::step(v, val[std::int64_t{q} * m + b]); });
                    });
                    o[b] = v;
                }
            }
        }
    }
    return out.release();
}

template <Combine kCombine>
vekMImage *pool(const vekMImage *img, const vekAdjRel *A, float start, int stride, const char *fn, PoolPath path) {
    if constexpr (kCombine != Combine::kMean) {
        Box box;
        if (path != PoolPath::kWalk && boxOf(A, box, fn))
            return poolByBox<kCombine>(img, A, box, start, stride, path == PoolPath::kNarrow, fn);
    }
    return poolByWalk<kCombine>(img, A, start, stride, fn);
}

} // namespace

vekMImage *poolOver(const vekMImage *img, const vekAdjRel *A, Combine how, float start, int stride, const char *fn,
                    PoolPath path) {
    switch (how) {
    case Combine::kMax:
        return pool<Combine::kMax>(img, A, start, stride, fn, path);
    case Combine::kMin:
        return pool<Combine::kMin>(img, A, start, stride, fn, path);
    default:
        return pool<Combine::kMean>(img, A, start, stride, fn, path);
    }
}

} // namespace vek::detail
