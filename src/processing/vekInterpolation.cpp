#include "vekInterpolation.h"

#include <algorithm>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "processing/detail/sampling.hpp"
#include "vekDialog.h"
#include "vekImageRegions.h"
#include "vekKernel.h"
#include "vekRepresentation.h"
#include "vekSegmentation.h"

namespace vek::detail {
namespace {

// ---- One linear pass along an axis ----

// The first output index whose position i/s reaches the last sample N - 1: the positions never
// decrease with i, so the outputs before it interpolate between two samples and the others take
// the last sample.
int firstAtLastSample(int Nout, int N, float s) {
    const float last = static_cast<float>(N - 1);
    double guess = std::ceil(static_cast<double>(N - 1) * static_cast<double>(s));
    int i = guess < 0.0 ? 0 : (guess > Nout ? Nout : static_cast<int>(guess));
    while (i > 0 && static_cast<float>(i - 1) / s >= last) i--;
    while (i < Nout && static_cast<float>(i) / s < last) i++;
    return i;
}

// a + w (b - a) in float, for 0 < w < 1, kept within [min(a, b), max(a, b)]: equal neighbours
// give their own value, and an integer past float's 24 bits cannot round out of its pair. The
// value is exact whenever the interpolated value is an integer that float holds (w is the float
// the position gave, b - a an integer, their product that integer minus a). Integer samples are
// truncated toward zero.
template <typename T>
inline T blendInside(T a, T b, float w) {
    const bool aAbove = a > b;
    const T lo = aAbove ? b : a, hi = aAbove ? a : b;
    const float fa = static_cast<float>(a);
    const float r = fa + w * (static_cast<float>(b) - fa);
    T v;
    if constexpr (std::is_floating_point_v<T>) {
        v = r;
    } else {
        v = r >= 2147483648.0f ? static_cast<T>(INT_MAX) : static_cast<T>(static_cast<int>(r));  // 2^31: INT_MAX
    }
    v = v < lo ? lo : v;
    return v > hi ? hi : v;
}

// A sample at weight 0 is its first neighbour, exactly.
template <typename T>
inline T blend(T a, T b, float w) {
    return w == 0.0f ? a : blendInside(a, b, w);
}

#if defined(__SSE2__)
// Lanes of `yes` where mask is set, of `no` elsewhere.
inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
inline __m128 select(__m128 mask, __m128 yes, __m128 no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
#endif

// Outputs [0, end) of one row along x: t = i/s, i0 = (int)t, w = t - i0, blended from src[i0] and
// src[i0 + 1]. int and float rows go four outputs at a time (the same IEEE operations as the
// scalar loop, lane by lane); the rest one by one.
template <typename T>
void rowPass(const T *src, T *dst, int end, float s) {
    int i = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, float>) {
        const __m128 vs = _mm_set1_ps(s);
        const __m128i four = _mm_set1_epi32(4);
        __m128i idx = _mm_setr_epi32(0, 1, 2, 3);
        alignas(16) int k[4];
        for (; i + 4 <= end; i += 4, idx = _mm_add_epi32(idx, four)) {
            const __m128 t = _mm_div_ps(_mm_cvtepi32_ps(idx), vs);
            const __m128i i0 = _mm_cvttps_epi32(t);
            const __m128 w = _mm_sub_ps(t, _mm_cvtepi32_ps(i0));
            _mm_store_si128(reinterpret_cast<__m128i *>(k), i0);
            if constexpr (std::is_same_v<T, float>) {
                const __m128 a = _mm_setr_ps(src[k[0]], src[k[1]], src[k[2]], src[k[3]]);
                const __m128 b = _mm_setr_ps(src[k[0] + 1], src[k[1] + 1], src[k[2] + 1], src[k[3] + 1]);
                const __m128 r = _mm_add_ps(a, _mm_mul_ps(w, _mm_sub_ps(b, a)));
                const __m128 aAbove = _mm_cmpgt_ps(a, b);
                const __m128 lo = select(aAbove, b, a), hi = select(aAbove, a, b);
                __m128 v = select(_mm_cmplt_ps(r, lo), lo, r);
                v = select(_mm_cmpgt_ps(v, hi), hi, v);
                _mm_storeu_ps(dst + i, select(_mm_cmpeq_ps(w, _mm_setzero_ps()), a, v));
            } else {
                const __m128i a = _mm_setr_epi32(src[k[0]], src[k[1]], src[k[2]], src[k[3]]);
                const __m128i b = _mm_setr_epi32(src[k[0] + 1], src[k[1] + 1], src[k[2] + 1], src[k[3] + 1]);
                const __m128 fa = _mm_cvtepi32_ps(a);
                const __m128 r = _mm_add_ps(fa, _mm_mul_ps(w, _mm_sub_ps(_mm_cvtepi32_ps(b), fa)));
                __m128i v = select(_mm_castps_si128(_mm_cmpge_ps(r, _mm_set1_ps(2147483648.0f))),
                                   _mm_set1_epi32(INT_MAX), _mm_cvttps_epi32(r));
                const __m128i aAbove = _mm_cmpgt_epi32(a, b);
                const __m128i lo = select(aAbove, b, a), hi = select(aAbove, a, b);
                v = select(_mm_cmpgt_epi32(v, hi), hi, select(_mm_cmpgt_epi32(lo, v), lo, v));
                v = select(_mm_castps_si128(_mm_cmpeq_ps(w, _mm_setzero_ps())), a, v);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
            }
        }
    }
#endif
    for (; i < end; i++) {
        const float t = static_cast<float>(i) / s;
        const int i0 = static_cast<int>(t);
        dst[i] = blend(src[i0], src[i0 + 1], t - static_cast<float>(i0));
    }
}

// The geometry of a rescaling: input sizes, factors (1 skips an axis), channels per voxel.
struct Rescale {
    int size[3];
    float s[3];
    std::int64_t channels;
    const char *fn;

    int outSize(int axis) const { return s[axis] == 1.0f ? size[axis] : rescaledSize(size[axis], s[axis], fn); }
};

// The passes are streamed instead of stored: the pass along the last rescaled axis reads lines (rows
// for y, slices for z) that the earlier passes produce on demand into two cached slots, so no
// intermediate image is kept, and lines that no output sample reads (at weight 0 the second
// neighbour) are never computed. Every value is the one the chain of whole-image passes gives.
//
// One level of that stream: the last rescaled axis among the first n axes, the values below it
// (per line, in the input and in the output) and the lines above it.
struct Level {
    int axis = -1;  // -1: none of the first n axes is rescaled
    int N = 0, Nout = 0, end = 0;  // samples along it, in and out; outputs before `end` interpolate
    float s = 1.0f;
    std::int64_t innerIn = 1, innerOut = 1, outer = 1;

    // Units of work: whole rows for a pass along x, one output line otherwise.
    std::int64_t units() const { return axis == 0 ? outer : outer * Nout; }
};

Level levelOf(const Rescale &g, int n) {
    Level L;
    L.innerIn = L.innerOut = g.channels;
    for (int a = n - 1; a >= 0 && L.axis < 0; a--)
        if (g.s[a] != 1.0f) L.axis = a;
    const int top = L.axis < 0 ? n : L.axis;
    for (int b = 0; b < top; b++) {
        L.innerIn *= g.size[b];
        L.innerOut *= g.outSize(b);
    }
    if (L.axis < 0) return L;
    for (int b = L.axis + 1; b < n; b++) L.outer *= g.size[b];
    L.N = g.size[L.axis];
    L.Nout = g.outSize(L.axis);
    L.s = g.s[L.axis];
    L.end = firstAtLastSample(L.Nout, L.N, L.s);
    return L;
}

// Scratch values one thread needs for the level of the first n axes: two line slots per level
// whose lines come from a lower rescaled axis.
std::int64_t scratchOf(const Rescale &g, int n) {
    const Level L = levelOf(g, n);
    if (L.axis <= 0 || levelOf(g, L.axis).axis < 0) return 0;
    return 2 * L.innerOut + scratchOf(g, L.axis);
}

// Units [first, last) of the level of the first n axes of the block at src, into dst (the block's
// whole output), on the calling thread.
template <typename T>
void rescaleUnits(const T *src, const Rescale &g, int n, T *dst, std::int64_t first, std::int64_t last,
                  T *scratch) {
    const Level L = levelOf(g, n);
    if (L.axis == 0) {  // along x: whole rows
        const std::int64_t C = g.channels;
        for (std::int64_t o = first; o < last; o++) {
            const T *in = src + o * L.N * C;
            T *out = dst + o * L.Nout * C;
            if (C == 1) {
                rowPass(in, out, L.end, L.s);
            } else {
                for (int i = 0; i < L.end; i++) {
                    const float t = static_cast<float>(i) / L.s;
                    const int i0 = static_cast<int>(t);
                    const float w = t - static_cast<float>(i0);
                    const T *a = in + i0 * C;
                    for (std::int64_t k = 0; k < C; k++) out[i * C + k] = blend(a[k], a[C + k], w);
                }
            }
            if (C == 1) {
                std::fill(out + L.end, out + L.Nout, in[L.N - 1]);
            } else {
                for (int i = L.end; i < L.Nout; i++) std::copy_n(in + (L.N - 1) * C, C, out + i * C);
            }
        }
        return;
    }
    // Lines of the level below, either the input's own (nothing rescaled below) or computed into
    // two slots; a slot is refilled only when neither holds the line asked for.
    const Level below = levelOf(g, L.axis);
    const bool direct = below.axis < 0;
    T *slot[2] = {scratch, scratch + L.innerOut};
    T *sub = scratch + 2 * L.innerOut;
    std::int64_t held[2] = {-1, -1};
    const auto fill = [&](int k, std::int64_t key) {
        rescaleUnits(src + key * L.innerIn, g, L.axis, slot[k], 0, below.units(), sub);
        held[k] = key;
    };
    const auto lines = [&](std::int64_t a, std::int64_t b, const T **pa, const T **pb) {
        if (direct) {
            *pa = src + a * L.innerIn;
            *pb = src + b * L.innerIn;
            return;
        }
        int ka = held[0] == a ? 0 : (held[1] == a ? 1 : -1);
        if (ka < 0) {
            // keep the slot holding b, else the later line
            ka = held[0] == b ? 1 : (held[1] == b ? 0 : (held[0] < held[1] ? 0 : 1));
            fill(ka, a);
        }
        if (b != a && held[1 - ka] != b) fill(1 - ka, b);
        *pa = slot[ka];
        *pb = b == a ? slot[ka] : slot[1 - ka];
    };
    for (std::int64_t u = first; u < last; u++) {
        const std::int64_t o = u / L.Nout;
        const int j = static_cast<int>(u % L.Nout);
        T *out = dst + u * L.innerOut;
        int i0 = L.N - 1;
        float w = 0.0f;
        if (j < L.end) {
            const float t = static_cast<float>(j) / L.s;
            i0 = static_cast<int>(t);
            w = t - static_cast<float>(i0);
        }
        const T *a = nullptr, *b = nullptr;
        const std::int64_t key = o * L.N + i0;
        lines(key, w == 0.0f ? key : key + 1, &a, &b);
        if (w == 0.0f) {
            std::copy_n(a, L.innerOut, out);
        } else {
            for (std::int64_t k = 0; k < L.innerOut; k++) out[k] = blendInside(a[k], b[k], w);
        }
    }
}

// Rescales one plane of values (channels interleaved per voxel) by the passes x, y, z whose factor
// is not 1 into dst. Parallel over the units of the last pass, in contiguous shares: each thread
// streams its own lines, so a line needed on both sides of a share's edge is made twice.
template <typename T>
void rescalePlane(const T *src, const Rescale &g, T *dst) {
    const Level L = levelOf(g, 3);
    if (L.axis < 0) {
        std::copy_n(src, L.innerIn, dst);
        return;
    }
    const std::int64_t units = L.units();
    const std::int64_t work = units * (L.axis == 0 ? L.Nout * g.channels : L.innerOut);
    if (units == 0 || work == 0) return;
    const int nt = static_cast<int>(std::min<std::int64_t>(threadsFor(work), units));
    const std::int64_t per = scratchOf(g, 3);
    const Buffer<T> scratch(allocUninitializedArray<T>(static_cast<std::size_t>(per * nt), g.fn));
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        const int id = omp_get_thread_num(), count = omp_get_num_threads();
        const std::int64_t first = units * id / count, last = units * (id + 1) / count;
        rescaleUnits(src, g, 3, dst, first, last, scratch.get() + per * id);
    }
}

// Factor checks shared by the linear rescalers: NaN is no factor either.
inline bool validFactors(float sx, float sy, float sz = 1.0f) { return sx > 0.0f && sy > 0.0f && sz > 0.0f; }

// The size test, then the factor test, of the planar and volume rescalers.
template <typename Img>
void checkPlanar(const Img *img, float sx, float sy, const char *fn) {
    if (img->zsize != 1) vekError("Image must be 2D", fn);
    requireFiniteFactors(fn, sx, sy);
    if (!validFactors(sx, sy)) vekError("Invalid scale factors", fn);
}

template <typename Img>
void checkVolume(const Img *img, float sx, float sy, float sz, const char *planar, const char *fn) {
    if (img->zsize == 1) vekError("Use %s for 2D images", fn, planar);
    requireFiniteFactors(fn, sx, sy, sz);
    if (!validFactors(sx, sy, sz)) vekError("Invalid scale factors", fn);
}

template <typename Img>
void divideVoxelSizes(const Img *in, Img *out, float sx, float sy, float sz) {
    out->dx = in->dx / sx;
    out->dy = in->dy / sy;
    out->dz = in->dz / sz;
}

// Integer image: values, and the chroma planes when `colour`.
vekImage *rescaleImage(const vekImage *img, float sx, float sy, float sz, bool colour, const char *fn) {
    const Rescale g{{img->xsize, img->ysize, img->zsize}, {sx, sy, sz}, 1, fn};
    vekImage *out = vekCreateImage(g.outSize(0), g.outSize(1), g.outSize(2));
    divideVoxelSizes(img, out, sx, sy, sz);
    rescalePlane(img->val, g, out->val);
    if (colour) {
        vekSetCbCr(out, 0);
        rescalePlane(img->Cb, g, out->Cb);
        rescalePlane(img->Cr, g, out->Cr);
    }
    return out;
}

vekFImage *rescaleFImage(const vekFImage *img, float sx, float sy, float sz, const char *fn) {
    const Rescale g{{img->xsize, img->ysize, img->zsize}, {sx, sy, sz}, 1, fn};
    vekFImage *out = vekCreateFImage(g.outSize(0), g.outSize(1), g.outSize(2));
    divideVoxelSizes(img, out, sx, sy, sz);
    rescalePlane(img->val, g, out->val);
    return out;
}

vekMImage *rescaleMImage(const vekMImage *img, float sx, float sy, float sz, const char *fn) {
    const Rescale g{{img->xsize, img->ysize, img->zsize}, {sx, sy, sz}, static_cast<std::int64_t>(img->m), fn};
    vekMImage *out = vekCreateMImage(g.outSize(0), g.outSize(1), g.outSize(2), static_cast<int>(img->m));
    divideVoxelSizes(img, out, sx, sy, sz);
    if (img->m > 0) rescalePlane(img->data->val, g, out->data->val);
    return out;
}

// ---- Nearest neighbour ----

// Source index of every output index along an axis: min(N - 1, round(i/s)).
std::vector<int> nearestIndices(int Nout, int N, float s) {
    std::vector<int> idx(static_cast<std::size_t>(Nout));
    for (int i = 0; i < Nout; i++) {
        const int j = roundHalfAwayToInt(static_cast<float>(i) / s);
        idx[static_cast<std::size_t>(i)] = j < N - 1 ? j : N - 1;
    }
    return idx;
}

template <typename T>
void gatherNearest(const T *in, int inX, int inY, T *out, const std::vector<int> (&idx)[3]) {
    const int X = static_cast<int>(idx[0].size()), Y = static_cast<int>(idx[1].size());
    const std::int64_t rows = std::int64_t{Y} * static_cast<std::int64_t>(idx[2].size());
    const int nt = threadsFor(rows * X);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (std::int64_t r = 0; r < rows; r++) {
        const int y = static_cast<int>(r % Y), z = static_cast<int>(r / Y);
        const T *src = in + (static_cast<std::int64_t>(idx[2][static_cast<std::size_t>(z)]) * inY +
                             idx[1][static_cast<std::size_t>(y)]) * inX;
        T *dst = out + r * X;
        for (int x = 0; x < X; x++) dst[x] = src[idx[0][static_cast<std::size_t>(x)]];
    }
}

// Output of the given sizes whose voxels copy the input voxels chosen per axis; the planar form
// reads slice 0 (sz is then 1 and zsize 1).
vekImage *nearestRescale(const vekImage *img, float sx, float sy, float sz, bool planar, const char *fn) {
    const int X = rescaledSize(img->xsize, sx, fn), Y = rescaledSize(img->ysize, sy, fn);
    const int Z = planar ? 1 : rescaledSize(img->zsize, sz, fn);
    vekImage *out = vekCreateImage(X, Y, Z);
    out->dx = img->dx / sx;
    out->dy = img->dy / sy;
    if (!planar) out->dz = img->dz / sz;
    const std::vector<int> idx[3] = {nearestIndices(X, img->xsize, sx), nearestIndices(Y, img->ysize, sy),
                                     planar ? std::vector<int>(static_cast<std::size_t>(Z), 0)
                                            : nearestIndices(Z, img->zsize, sz)};
    if (out->n == 0) return out;
    gatherNearest(img->val, img->xsize, img->ysize, out->val, idx);
    if (vekIsColorImage(img)) {
        vekSetCbCr(out, 0);
        gatherNearest(img->Cb, img->xsize, img->ysize, out->Cb, idx);
        gatherNearest(img->Cr, img->xsize, img->ysize, out->Cr, idx);
    }
    return out;
}

// ---- Shape-based rescaling ----

// The positive labels present, increasing.
std::vector<int> positiveLabels(const vekImage *img) {
    std::vector<int> v;
    for (int p = 0; p < img->n; p++)
        if (img->val[p] > 0) v.push_back(img->val[p]);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// For every label in increasing order: the signed distance map of the nonzero voxels of its
// bounding box, rescaled linearly, is the object where it is >= 0; the object goes into the output
// at the box's corner times the factors. The map is rescaled by the internal passes, which also
// take a box one voxel thick along an axis (a label in one slice of a volume).
vekImage *shapeBasedRescale(const vekImage *label, float sx, float sy, float sz, bool planar, const char *fn) {
    const float s[3] = {sx, sy, planar ? 1.0f : sz};
    const int X = rescaledSize(label->xsize, sx, fn), Y = rescaledSize(label->ysize, sy, fn);
    const int Z = planar ? label->zsize : rescaledSize(label->zsize, sz, fn);
    ImagePtr out(vekCreateImage(X, Y, Z));
    out->dx = label->dx / sx;
    out->dy = label->dy / sy;
    out->dz = planar ? label->dz : label->dz / sz;
    const AdjRelPtr A(vekSpheric(planar ? 1.4142135f : 1.7320508f));
    const int outSize[3] = {X, Y, Z};
    for (const int l : positiveLabels(label)) {
        const vekBoundingBox bb = vekMinObjectBoundingBox(label, l, nullptr);
        const ImagePtr roi(vekExtractROI(label, bb));
        const FImagePtr dist(vekSignedDistTrans(roi.get(), A.get()));
        const FImagePtr scaled(rescaleFImage(dist.get(), s[0], s[1], s[2], fn));
        if (scaled->n == 0) continue;  // the box shrank to nothing along an axis
        const ImagePtr obj(vekFThreshold(scaled.get(), 0.0f, FLT_MAX, 1));
        // The corner times the factors, kept inside the output: a box at the far end of a
        // downscaled axis can round onto the first position past it.
        const int begin[3] = {bb.begin.x, bb.begin.y, bb.begin.z};
        int pos[3];
        for (int a = 0; a < 3; a++) {
            const int c = planar && a == 2 ? begin[a] : roundHalfAwayToInt(static_cast<float>(begin[a]) * s[a]);
            pos[a] = std::clamp(c, 0, outSize[a] - 1);
        }
        vekInsertObject(obj.get(), out.get(), l, vekVoxel{pos[0], pos[1], pos[2], 0});
    }
    return out.release();
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekInterp2D(const vekImage *img, float sx, float sy) {
    constexpr const char *fn = "vekInterp2D";
    requireImage(img, fn);
    checkPlanar(img, sx, sy, fn);
    if (sx == 1.0f && sy == 1.0f) return vekCopyImage(img);
    // Factors small enough to round a side to 0 samples give an image of no pixel, which no caller
    // can use.
    const int X = rescaledSize(img->xsize, sx, fn), Y = rescaledSize(img->ysize, sy, fn);
    if (X == 0 || Y == 0)
        vekError("Scale factors (%f, %f) give an empty image of %d x %d pixels", fn, static_cast<double>(sx),
                 static_cast<double>(sy), X, Y);
    return rescaleImage(img, sx, sy, 1.0f, vekIsColorImage(img), fn);
}

vekImage *vekInterp(const vekImage *img, float sx, float sy, float sz) {
    constexpr const char *fn = "vekInterp";
    requireImage(img, fn);
    checkVolume(img, sx, sy, sz, "vekInterp2D", fn);
    if (sx == 1.0f && sy == 1.0f && sz == 1.0f) {
        vekImage *out = vekCopyImage(img);
        if (img->alpha != nullptr) {
            vekSetAlpha(out, 0);
            std::copy_n(img->alpha, img->n, out->alpha);
        }
        return out;
    }
    return rescaleImage(img, sx, sy, sz, false, fn);
}

vekMImage *vekMInterp2D(const vekMImage *img, float sx, float sy) {
    constexpr const char *fn = "vekMInterp2D";
    requireMImage(img, fn);
    checkPlanar(img, sx, sy, fn);
    return rescaleMImage(img, sx, sy, 1.0f, fn);
}

vekMImage *vekMInterp(const vekMImage *img, float sx, float sy, float sz) {
    constexpr const char *fn = "vekMInterp";
    requireMImage(img, fn);
    checkVolume(img, sx, sy, sz, "vekMInterp2D", fn);
    return rescaleMImage(img, sx, sy, sz, fn);
}

vekFImage *vekFInterp2D(const vekFImage *img, float sx, float sy) {
    constexpr const char *fn = "vekFInterp2D";
    requireFImage(img, fn);
    checkPlanar(img, sx, sy, fn);
    return rescaleFImage(img, sx, sy, 1.0f, fn);
}

vekFImage *vekFInterp(const vekFImage *img, float sx, float sy, float sz) {
    constexpr const char *fn = "vekFInterp";
    requireFImage(img, fn);
    checkVolume(img, sx, sy, sz, "vekFInterp2D", fn);
    return rescaleFImage(img, sx, sy, sz, fn);
}

vekImage *vekResizeImage(const vekImage *img, int xsize, int ysize, int zsize) {
    requireImage(img, "vekResizeImage");
    const float sx = static_cast<float>(xsize) / static_cast<float>(img->xsize);
    const float sy = static_cast<float>(ysize) / static_cast<float>(img->ysize);
    if (img->zsize < 2) return vekInterp2D(img, sx, sy);
    return vekInterp(img, sx, sy, static_cast<float>(zsize) / static_cast<float>(img->zsize));
}

vekMImage *vekResizeMImage(const vekMImage *img, int xsize, int ysize, int zsize) {
    requireMImage(img, "vekResizeMImage");
    const float sx = static_cast<float>(xsize) / static_cast<float>(img->xsize);
    const float sy = static_cast<float>(ysize) / static_cast<float>(img->ysize);
    if (img->zsize < 2) return vekMInterp2D(img, sx, sy);
    return vekMInterp(img, sx, sy, static_cast<float>(zsize) / static_cast<float>(img->zsize));
}

vekImage *vekInterpByNearestNeighbor(const vekImage *img, float sx, float sy, float sz) {
    constexpr const char *fn = "vekInterpByNearestNeighbor";
    requireImage(img, fn);
    requireFiniteFactors(fn, sx, sy, sz);
    if (!validFactors(sx, sy, sz))
        vekError("Invalid scale factors: sx = %f, sy = %f, sz = %f\nTry > 0.0", fn, sx, sy, sz);
    if (sx == 1.0f && sy == 1.0f && sz == 1.0f) return vekCopyImage(img);
    return nearestRescale(img, sx, sy, sz, false, fn);
}

vekImage *vekInterp2DByNearestNeighbor(const vekImage *img, float sx, float sy) {
    constexpr const char *fn = "vekInterp2DByNearestNeighbor";
    requireImage(img, fn);
    requireFiniteFactors(fn, sx, sy);
    if (!validFactors(sx, sy)) vekError("Invalid scale factors: sx = %f, sy = %f\nTry > 0.0", fn, sx, sy);
    if (sx == 1.0f && sy == 1.0f) return vekCopyImage(img);
    return nearestRescale(img, sx, sy, 1.0f, true, fn);
}

vekImage *vekShapeBasedInterp(const vekImage *label, float sx, float sy, float sz) {
    constexpr const char *fn = "vekShapeBasedInterp";
    requireImage(label, fn, "Label Image");
    if (label->zsize == 1) vekError("Use vekShapeBasedInterp2D for 2D images", fn);
    requireFiniteFactors(fn, sx, sy, sz);
    if (!validFactors(sx, sy, sz)) vekError("Invalid scale factors", fn);
    return shapeBasedRescale(label, sx, sy, sz, false, fn);
}

vekImage *vekShapeBasedInterp2D(const vekImage *label, float sx, float sy) {
    constexpr const char *fn = "vekShapeBasedInterp2D";
    requireImage(label, fn, "Label Image");
    if (label->zsize >= 2) vekError("Use vekShapeBasedInterp for 3D images", fn);
    requireFiniteFactors(fn, sx, sy);
    if (!validFactors(sx, sy)) vekError("Invalid scale factors", fn);
    return shapeBasedRescale(label, sx, sy, 1.0f, true, fn);
}

int vekImageValueAtPoint(const vekImage *img, vekPoint P) {
    requireImage(img, "vekImageValueAtPoint");
    return trilinearAt(img->val, planeSizesOf(img), P);
}

int vekImageValueAtPointNearestNeighbor(const vekImage *img, vekPoint P) {
    requireImage(img, "vekImageValueAtPointNearestNeighbor");
    return nearestAt(img->val, planeSizesOf(img), P);
}

int vekImageValueAtPoint2D(const vekImage *img, vekPoint P) {
    requireImage(img, "vekImageValueAtPoint2D");
    return bilinearAt(img->val, planeSizesOf(img), P);
}

int vekImageValueAtPoint2DNearestNeighbor(const vekImage *img, vekPoint P) {
    requireImage(img, "vekImageValueAtPoint2DNearestNeighbor");
    return nearestAt2D(img->val, planeSizesOf(img), P);
}

} // extern "C"
