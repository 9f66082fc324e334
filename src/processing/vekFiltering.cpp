#include "vekFiltering.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/detail/finite.hpp"
#include "core/detail/hugepages.hpp"
#include "core/detail/memory.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/boxshape.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/correlate.hpp"
#include "image/detail/neighborhood.hpp"
#include "processing/detail/filters.hpp"
#include "processing/detail/rank.hpp"
#include "vekDialog.h"
#include "vekMatrixOps.h"

namespace vek::detail {
namespace {

// Correlation of one plane of img into out, rounded to out's type; with a mask, only at its
// nonzero voxels (the others are left as they are).
template <typename T>
void correlatePlane(const Neighborhood &nb, const float *w, const T *in, T *out, const int *mask, const char *fn) {
    const int xs = nb.xsize();
    correlateRows(nb, w, in, 1, fn, [&](int base, int, int, const float *acc) {
        T *o = out + base;
        const int *mk = mask != nullptr ? mask + base : nullptr;
        if constexpr (std::is_same_v<T, int>) {
            if (mk == nullptr) {
                correlation::roundHalfAway(acc, o, xs);
                return;
            }
        }
        for (int x = 0; x < xs; x++) {
            if (mk != nullptr && mk[x] == 0) continue;
            if constexpr (std::is_same_v<T, float>) {
                o[x] = acc[x];
            } else {
                // The chroma planes keep the low 16 bits of the rounded value, as every plane
                // setter does.
                o[x] = static_cast<T>(roundHalfAwayToInt(acc[x]));
            }
        }
    });
}

// Box kernels in integers: a kernel whose relation holds every displacement of a box once and
// whose weights are all one integer w sums w times the in-domain values of the box. While
// |w| * n * max |value| stays within 2^24, every product and partial sum of the general path is an
// integer that single precision holds exactly, so its rounded sum is this integer sum, in whatever
// order it is taken: the box is then summed separably, first the rows of the box's y and z extent
// into one row, then that row's x extent.
namespace box {

struct Shape {
    int x0, x1, y0, y1, z0, z1; // the box's extent along each axis, inclusive
    int w;
    long long taps() const { return (x1 - x0 + 1LL) * (y1 - y0 + 1LL) * (z1 - z0 + 1LL); }
};

inline constexpr long long kExact = 1LL << 24;

// The box of K, when K is one.
inline bool shapeOf(const vekKernel *K, Shape &b, const char *function) {
    const vekAdjRel *A = K->A;
    if (A->n <= 0) return false;
    const float w = K->weight[0];
    if (!(std::fabs(w) <= static_cast<float>(kExact)) || w != std::floor(w)) return false;
    for (int i = 0; i < A->n; i++) {
        if (K->weight[i] != w) return false;
    }
    BoxExtent e;
    if (!boxExtentOf(A, e, function)) return false;
    b = {e.x0, e.x1, e.y0, e.y1, e.z0, e.z1, static_cast<int>(w)};
    return true;
}

#define VEK_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) static
// acc[x] += src[x], returning the largest |src[x]| (as a wider integer: |INT_MIN| included). The
// sum wraps rather than overflows: a row past the limit is added before it is known to be one, and
// the sums are of no use then.
VEK_ROW_KERNEL long long addRow(int *__restrict acc, const int *__restrict src, int n) {
    int a = 0, b = 0;
    for (int x = 0; x < n; x++) {
        acc[x] = static_cast<int>(static_cast<unsigned>(acc[x]) + static_cast<unsigned>(src[x]));
        a = src[x] < a ? src[x] : a;
        b = src[x] > b ? src[x] : b;
    }
    return std::max(-static_cast<long long>(a), static_cast<long long>(b));
}
VEK_ROW_KERNEL long long addRow(int *__restrict acc, const unsigned short *__restrict src, int n) {
    int b = 0;
    for (int x = 0; x < n; x++) {
        acc[x] += src[x];
        b = src[x] > b ? src[x] : b;
    }
    return b;
}
// acc[x] -= src[x], for a row added before (wrapping as addRow does).
VEK_ROW_KERNEL void subtractRow(int *__restrict acc, const int *__restrict src, int n) {
    for (int x = 0; x < n; x++) acc[x] = static_cast<int>(static_cast<unsigned>(acc[x]) - static_cast<unsigned>(src[x]));
}
VEK_ROW_KERNEL void subtractRow(int *__restrict acc, const unsigned short *__restrict src, int n) {
    for (int x = 0; x < n; x++) acc[x] -= src[x];
}

// out[x] = w * (padded[x] + ... + padded[x + Taps - 1]), each output taken in one step from
// Taps loads: no pass over out per tap.
template <int Taps>
[[gnu::always_inline]] inline void sumTaps(const int *__restrict padded, int *__restrict out, int n, int w) {
    for (int x = 0; x < n; x++) {
        int s = padded[x];
        for (int t = 1; t < Taps; t++) s += padded[x + t];
        out[x] = s * w;
    }
}

// out[x] = w * (padded[x] + ... + padded[x + taps - 1]).
VEK_ROW_KERNEL void sumAcross(const int *__restrict padded, int *__restrict out, int n, int taps, int w) {
    switch (taps) {
    case 1: return sumTaps<1>(padded, out, n, w);
    case 2: return sumTaps<2>(padded, out, n, w);
    case 3: return sumTaps<3>(padded, out, n, w);
    case 4: return sumTaps<4>(padded, out, n, w);
    case 5: return sumTaps<5>(padded, out, n, w);
    case 6: return sumTaps<6>(padded, out, n, w);
    case 7: return sumTaps<7>(padded, out, n, w);
    case 8: return sumTaps<8>(padded, out, n, w);
    case 9: return sumTaps<9>(padded, out, n, w);
    default: break;
    }
    for (int x = 0; x < n; x++) out[x] = 0;
    for (int t = 0; t < taps; t++)
        for (int x = 0; x < n; x++) out[x] += padded[x + t];
    for (int x = 0; x < n; x++) out[x] *= w;
}
#undef VEK_ROW_KERNEL

// Plane `in` of an image of xs x ys x zs voxels correlated with the box b into `out`; false (out
// then of no use) when some value is too large for the sums to be exact.
//
// Each thread keeps the column sums of the box's rows (the in-domain rows of its y and z extent)
// for the row it last filtered: the next row of the same plane adds the rows that enter the box
// and subtracts those that leave it, one row in and one out per z step of the box, whatever its
// height; the first row of a thread's share, and of each plane, sums its rows afresh. Every row
// is checked as it enters the sums, so that no sum is taken of a value past the limit.
template <typename T>
bool filterPlane(const Shape &b, const T *in, T *out, int xs, int ys, int zs, const char *fn) {
    const long long rows = static_cast<long long>(ys) * zs;
    const int pad0 = std::max(0, -b.x0), pad1 = std::max(0, b.x1);
    const int width = xs + pad0 + pad1, taps = b.x1 - b.x0 + 1;
    const long long limit = kExact / (std::max<long long>(1, std::llabs(b.w)) * b.taps());
    std::atomic<bool> exact{true};
    const int nt = threadsFor(rows * xs * (b.taps() / taps + taps));
    // Huge pages at any thread count: the sums cost less than faulting the fresh output, and its
    // 4 KiB faults (4,096 for 2048^2 voxels) do not spread over the workers: on an idle 8-core
    // machine, 8 threads took as long as one (11.6 and 11.1 ms) while a peer writing 2 MiB pages
    // went from 11.3 to 4.6 ms.
    preferHugePages(out, sizeof(T) * static_cast<std::size_t>(rows * xs));
    const auto rowAt = [&](int y, int z) { return in + (static_cast<long long>(z) * ys + y) * xs; };
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        // The column sums with zeros on both sides (out-of-domain columns add nothing), and the
        // row of results when T is narrower than int.
        Buffer<int> padded(allocArray<int>(static_cast<std::size_t>(width), fn));
        Buffer<int> sums(allocUninitializedArray<int>(std::is_same_v<T, int> ? 1 : static_cast<std::size_t>(xs), fn));
        int *col = padded.get() + pad0;
        long long last = -2; // the row whose sums col holds
        bool fits = true;
#pragma omp for schedule(static)
        for (long long r = 0; r < rows; r++) {
            if (!fits) continue;
            const int y = static_cast<int>(r % ys), z = static_cast<int>(r / ys);
            long long most = 0;
            const bool slide = r == last + 1 && y > 0;
            if (!slide) std::fill_n(col, xs, 0);
            for (int dz = b.z0; dz <= b.z1; dz++) {
                if (z + dz < 0 || z + dz >= zs) continue;
                if (slide) {
                    const int enter = y + b.y1, leave = y - 1 + b.y0;
                    if (enter >= 0 && enter < ys) most = std::max(most, addRow(col, rowAt(enter, z + dz), xs));
                    if (leave >= 0 && leave < ys) subtractRow(col, rowAt(leave, z + dz), xs);
                } else {
                    for (int dy = b.y0; dy <= b.y1; dy++) {
                        if (y + dy >= 0 && y + dy < ys) most = std::max(most, addRow(col, rowAt(y + dy, z + dz), xs));
                    }
                }
            }
            last = r;
            if (most > limit) {
                fits = false;
                exact.store(false, std::memory_order_relaxed);
                continue;
            }
            if constexpr (std::is_same_v<T, int>) {
                sumAcross(padded.get() + pad0 + b.x0, out + r * xs, xs, taps, b.w);
            } else {
                sumAcross(padded.get() + pad0 + b.x0, sums.get(), xs, taps, b.w);
                for (int x = 0; x < xs; x++) out[r * xs + x] = static_cast<T>(sums[x]);
            }
        }
    }
    return exact.load();
}

} // namespace box

// A copy of img whose luminance (and, with `chroma`, Cb and Cr of a colour image) is correlated
// with K, at mask's nonzero voxels or everywhere.
vekImage *linearFilter(const vekImage *img, const vekImage *mask, const vekKernel *K, bool chroma, const char *fn) {
    requireImage(img, fn);
    requireKernel(K, fn);
    if (mask != nullptr) {
        requireImage(mask, fn, "Mask");
        requireSameDomain(img, mask, fn);
    }
    // Every plane of the result is overwritten when the filter covers the whole image: it starts
    // from fresh pages, which the workers then touch first, rather than from a serial copy or a
    // clearing.
    const bool colour = vekIsColorImage(img);
    const bool fresh = mask == nullptr && (colour ? chroma : img->Cb == nullptr && img->Cr == nullptr);
    ImagePtr out(fresh ? unwrittenImageLike(img, fn) : ImagePtr(vekCopyImage(img)));
    if (fresh) {
        if (colour) {
            out->Cb = allocArray<unsigned short>(static_cast<std::size_t>(img->n), fn);
            out->Cr = allocArray<unsigned short>(static_cast<std::size_t>(img->n), fn);
        }
    }
    const Neighborhood nb = neighborhoodOf(K->A, img, fn, Origin::kVisit);
    const int *mk = mask != nullptr ? mask->val : nullptr;
    box::Shape b{};
    const bool isBox = mask == nullptr && img->n > 0 && box::shapeOf(K, b, fn);
    const auto plane = [&](const auto *in, auto *res) {
        if (!isBox || !box::filterPlane(b, in, res, img->xsize, img->ysize, img->zsize, fn))
            correlatePlane(nb, K->weight, in, res, mk, fn);
    };
    plane(img->val, out->val);
    if (chroma && colour) {
        plane(img->Cb, out->Cb);
        plane(img->Cr, out->Cr);
    }
    return out.release();
}

vekFImage *fLinearFilter(const vekFImage *img, const vekImage *mask, const vekKernel *K, const char *fn) {
    requireFImage(img, fn);
    requireKernel(K, fn);
    if (mask != nullptr) {
        requireImage(mask, fn, "Mask");
        requireSameDomain(img, mask, fn);
    }
    // The whole-image form starts from zeros with voxel sizes 1; the region form from a copy.
    FImagePtr out(mask != nullptr ? vekFCopyImage(img) : vekCreateFImage(img->xsize, img->ysize, img->zsize));
    const Neighborhood nb = neighborhoodOf(K->A, img, fn, Origin::kVisit);
    correlatePlane(nb, K->weight, img->val, out->val, mask != nullptr ? mask->val : nullptr, fn);
    return out.release();
}

// The caller's relation, or the default of the integer mean and median (radius 1), as a copy the
// filter owns.
AdjRelPtr ownRelation(const vekAdjRel *Ain, const vekImage *img, const char *fn) {
    if (Ain == nullptr) return AdjRelPtr(img->zsize == 1 ? vekCircular(1.0f) : vekSpheric(1.0f));
    requireAdjRel(Ain, fn);
    return AdjRelPtr(vekCopyAdjacency(Ain));
}

// The rank filter of every band of m interleaved bands; a voxel without in-domain neighbour
// keeps its input values.
template <typename T>
void medianOfBands(const Neighborhood &nb, const T *in, T *out, int m, const char *fn) {
    for (int b = 0; b < m; b++)
        rankFilterBand(nb, in, out, m, b, fn, [&](int p) { out[std::int64_t{p} * m + b] = in[std::int64_t{p} * m + b]; });
}

// The planar Sobel magnitude in one pass, when it is exact in integers: with every |value| at most
// 2^21 the weights (+-1, +-2, eight of them nonzero) give products and partial sums of at most 2^24,
// which single precision holds exactly, so the rounded float correlations of the general path
// are these integer sums whatever their order; the squares and their sum are exact in double as
// well. Out-of-domain neighbours count as 0. Row y of the result from rows up, mid and down (a
// zero row beyond the image); false when a value of mid is out of that range, the row then being
// left for the general path.
namespace sobel {

inline constexpr int kExactLimit = 1 << 21;

__attribute__((target_clones("avx2", "default"))) bool row(const int *__restrict up, const int *__restrict mid,
                                                          const int *__restrict down, int *__restrict out, int xs) {
    int big = 0;
    for (int x = 0; x < xs; x++) {
        const int a = mid[x] < 0 ? -mid[x] : mid[x];
        big = big > a ? big : a;
    }
    // -2^31 stays negative under the negation above.
    if (big > kExactLimit || big < 0) return false;
    const auto at = [&](const int *r, int x) { return x >= 0 && x < xs ? r[x] : 0; };
    const auto magnitude = [](int gx, int gy) {
        const double s = static_cast<double>(gx) * gx + static_cast<double>(gy) * gy;
        return static_cast<int>(std::sqrt(s));
    };
    const auto edge = [&](int x) {
        const int gx = (at(up, x + 1) - at(up, x - 1)) + 2 * (at(mid, x + 1) - at(mid, x - 1)) +
                       (at(down, x + 1) - at(down, x - 1));
        const int gy = (at(down, x - 1) + 2 * at(down, x) + at(down, x + 1)) -
                       (at(up, x - 1) + 2 * at(up, x) + at(up, x + 1));
        out[x] = magnitude(gx, gy);
    };
    edge(0);
    for (int x = 1; x < xs - 1; x++) {
        const int gx = (up[x + 1] - up[x - 1]) + 2 * (mid[x + 1] - mid[x - 1]) + (down[x + 1] - down[x - 1]);
        const int gy = (down[x - 1] + 2 * down[x] + down[x + 1]) - (up[x - 1] + 2 * up[x] + up[x + 1]);
        out[x] = magnitude(gx, gy);
    }
    if (xs > 1) edge(xs - 1);
    return true;
}

// The whole planar magnitude into out; false (out then partly written) when some value is too
// large for the integer path.
inline bool planar(const vekImage *img, int *out, const char *fn) {
    const int xs = img->xsize, ys = img->ysize;
    Buffer<int> zeros(allocArray<int>(static_cast<std::size_t>(xs), fn));
    const int *val = img->val;
    std::atomic<bool> fits{true};
    const int nt = threadsFor(12LL * img->n);
    preferHugePagesShared(out, sizeof(int) * static_cast<std::size_t>(img->n), nt);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int y = 0; y < ys; y++) {
        const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(xs);
        const int *up = y > 0 ? val + at - xs : zeros.get();
        const int *down = y + 1 < ys ? val + at + xs : zeros.get();
        if (!row(up, val + at, down, out + at, xs)) fits.store(false, std::memory_order_relaxed);
    }
    return fits.load();
}

} // namespace sobel

vekKernel *dogKernel(float sigma1, float sigma2, bool planar, const char *function) {
    requireDeviation(sigma1, "Standard deviation sigma1", function);
    requireDeviation(sigma2, "Standard deviation sigma2", function);
    const float smax = std::max(sigma1, sigma2), smin = std::min(sigma1, sigma2), r = 3.0f * smax;
    KernelPtr Gn(planar ? vekGaussianKernel2D(r, smin) : vekGaussianKernel(r, smin));
    KernelPtr Gw(planar ? vekGaussianKernel2D(r, smax) : vekGaussianKernel(r, smax));
    AdjRelPtr A(planar ? vekCircular(r) : vekSpheric(r));
    vekKernel *K = vekCreateKernel(A.get());
    for (int i = 0; i < K->A->n; i++) K->weight[i] = Gn->weight[i] - Gw->weight[i];
    return K;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekLinearFilter(const vekImage *img, const vekKernel *K) {
    return linearFilter(img, nullptr, K, true, "vekLinearFilter");
}

vekImage *vekLinearFilterInRegion(const vekImage *img, const vekImage *mask, const vekKernel *K) {
    constexpr const char *fn = "vekLinearFilterInRegion";
    requireImage(mask, fn, "Mask");
    return linearFilter(img, mask, K, true, fn);
}

vekFImage *vekFLinearFilter(const vekFImage *img, const vekKernel *K) {
    return fLinearFilter(img, nullptr, K, "vekFLinearFilter");
}

vekFImage *vekFLinearFilterInRegion(const vekFImage *img, const vekImage *mask, const vekKernel *K) {
    constexpr const char *fn = "vekFLinearFilterInRegion";
    requireImage(mask, fn, "Mask");
    return fLinearFilter(img, mask, K, fn);
}

vekImage *vekMeanFilter(const vekImage *img, const vekAdjRel *Ain) {
    constexpr const char *fn = "vekMeanFilter";
    requireImage(img, fn);
    const AdjRelPtr A = ownRelation(Ain, img, fn);
    ImagePtr out(vekCreateImageFromImage(img));
    const Neighborhood nb = neighborhoodOf(A.get(), img, fn, Origin::kVisit);
    const int *in = img->val;
    int *res = out->val;
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        std::int64_t S = 0;
        int c = 0;
        around.forEach([&](int q) {
            S += in[q];
            c++;
        });
        res[p] = c > 0 ? roundHalfAwayToInt(static_cast<float>(S) / static_cast<float>(c)) : in[p];
    });
    return out.release();
}

vekImage *vekMedianFilter(const vekImage *img, const vekAdjRel *Ain) {
    constexpr const char *fn = "vekMedianFilter";
    requireImage(img, fn);
    const AdjRelPtr A = ownRelation(Ain, img, fn);
    // Every voxel is written below (or the call ends in the error): nothing to clear first.
    ImagePtr out(unwrittenImageLike(img, fn));
    const Neighborhood nb = neighborhoodOf(A.get(), img, fn, Origin::kVisit);
    std::atomic<bool> empty{false};
    const auto noValues = [&](int) { empty.store(true, std::memory_order_relaxed); };
    if (!rankFilterNarrowPlane(nb, img->val, img->n, out->val, fn, noValues))
        rankFilterBand(nb, img->val, out->val, 1, 0, fn, noValues);
    // A rank among no values: reported once the workers are done, never from inside the loop.
    if (empty.load()) vekError("k cannot be larger than the size of the array", fn);
    vekCopyCbCr(img, out.get());
    return out.release();
}

vekFImage *vekFMedianFilter(const vekFImage *fimg, const vekAdjRel *Ain) {
    constexpr const char *fn = "vekFMedianFilter";
    requireFImage(fimg, fn);
    requireAdjRel(Ain, fn);
    FImagePtr out(vekCreateFImage(fimg->xsize, fimg->ysize, fimg->zsize));
    copyVoxelSizes(fimg, out.get());
    medianOfBands(neighborhoodOf(Ain, fimg, fn, Origin::kVisit), fimg->val, out->val, 1, fn);
    return out.release();
}

vekMImage *vekMMedianFilter(const vekMImage *img, const vekAdjRel *A) {
    constexpr const char *fn = "vekMMedianFilter";
    requireMImage(img, fn);
    requireAdjRel(A, fn);
    MImagePtr out(createMImageLike(img, bandsOf(img), fn));
    copyVoxelSizes(img, out.get());
    if (img->n > 0 && img->m > 0)
        medianOfBands(neighborhoodOf(A, img, fn, Origin::kVisit), img->data->val, out->data->val, bandsOf(img), fn);
    return out.release();
}

vekImage *vekModaFilter(const vekImage *img, const vekAdjRel *A) {
    constexpr const char *fn = "vekModaFilter";
    requireImage(img, fn);
    requireAdjRel(A, fn);
    ImagePtr out(newImageLike(img));
    if (img->n > 0) {
        // The counters are indexed by value.
        const int lo = vekMinimumValue(img);
        if (lo < 0) vekError("The mode filter takes non-negative values; the image holds %d", fn, lo);
        const int hi = vekMaximumValue(img);
        Buffer<int> count(allocArray<int>(static_cast<std::size_t>(hi) + 1, fn));
        const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
        const int *in = img->val;
        int *res = out->val;
        nb.forEachVoxel(false, [&](int p, const auto &around) {
            around.forEach([&](int q) { count[in[q]]++; });
            // The first neighbour of each value carries its whole count and clears it; ties go to
            // the value met first.
            int best = 0, mode = -1;
            around.forEach([&](int q) {
                const int f = count[in[q]];
                count[in[q]] = 0;
                if (f > best) {
                    best = f;
                    mode = in[q];
                }
            });
            res[p] = mode;
        });
    }
    if (img->Cb != nullptr) vekCopyCbCr(img, out.get());
    return out.release();
}

vekKernel *vekDoGKernel(float sigma1, float sigma2) { return dogKernel(sigma1, sigma2, false, "vekDoGKernel"); }

vekKernel *vekDoGKernel2D(float sigma1, float sigma2) { return dogKernel(sigma1, sigma2, true, "vekDoGKernel2D"); }

vekImage *vekSobelGradientMagnitude(const vekImage *img) {
    constexpr const char *fn = "vekSobelGradientMagnitude";
    requireImage(img, fn);
    const bool planar = img->zsize == 1;
    if (planar && img->n > 0) {
        ImagePtr out(vekCreateImage(img->xsize, img->ysize, img->zsize));
        if (sobel::planar(img, out->val, fn)) return out.release();
    }
    KernelPtr Kx(planar ? vekSobelXKernel2D() : vekSobelXKernel());
    KernelPtr Ky(planar ? vekSobelYKernel2D() : vekSobelYKernel());
    // Only the 3D result, which is the z-derivative image, carries filtered chroma.
    ImagePtr gx(linearFilter(img, nullptr, Kx.get(), false, fn));
    ImagePtr gy(linearFilter(img, nullptr, Ky.get(), false, fn));
    ImagePtr gz;
    vekImage *out;
    if (planar) {
        out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    } else {
        KernelPtr Kz(vekSobelZKernel());
        gz.reset(linearFilter(img, nullptr, Kz.get(), true, fn));
        out = gz.get();
    }
    const int n = img->n;
    const int *x = gx->val, *y = gy->val;
    int *res = out->val;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        double s = static_cast<double>(x[p]) * x[p] + static_cast<double>(y[p]) * y[p];
        if (!planar) s += static_cast<double>(res[p]) * res[p];
        // s >= 0: only the saturation of truncToInt can apply, written so that the loop vectorises.
        const double m = std::sqrt(s);
        res[p] = static_cast<int>(m > 2147483647.0 ? 2147483647.0 : m);
    }
    if (!planar) return gz.release();
    return out;
}

vekImage *vekNormalizeImage(const vekImage *img, const vekAdjRel *A, int Imax) {
    constexpr const char *fn = "vekNormalizeImage";
    requireImage(img, fn);
    requireAdjRel(A, fn);
    KernelPtr K(vekUniformKernel(A));
    MatrixPtr M(vekImageAdjToMatrix(img, K->A));
    const long nm = M->n;
    float *mv = M->val;
    const int nt = threadsFor(nm);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long j = 0; j < nm; j++) mv[j] *= mv[j];
    MatrixPtr Km(vekKernelToMatrix(K.get()));
    MatrixPtr R(vekMultMatrices(Km.get(), M.get()));
    for (long j = 0; j < R->n; j++) R->val[j] = std::sqrt(R->val[j]);
    ImagePtr N(vekMatrixToImage(R.get(), img->xsize, img->ysize, img->zsize));
    const int n = img->n;
    Buffer<double> h(allocArray<double>(static_cast<std::size_t>(n), fn));
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (int p = 0; p < n; p++) {
        if (N->val[p] > 0) {
            h[p] = static_cast<double>(img->val[p]) / N->val[p];
            lo = std::min(lo, h[p]);
            hi = std::max(hi, h[p]);
        }
    }
    vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    if (hi - lo > 1e-7) {
        for (int p = 0; p < n; p++) out->val[p] = truncToInt((h[p] - lo) * Imax / (hi - lo));
    }
    return out;
}

} // extern "C"
