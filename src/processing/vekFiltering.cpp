#include "vekFiltering.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "core/detail/memory.hpp"
#include "image/detail/arith.hpp"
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
    // from fresh pages, which the workers then touch first, rather than from a serial copy.
    const bool colour = vekIsColorImage(img);
    const bool fresh = mask == nullptr && (colour ? chroma : img->Cb == nullptr && img->Cr == nullptr);
    ImagePtr out(fresh ? vekCreateImage(img->xsize, img->ysize, img->zsize) : vekCopyImage(img));
    if (fresh) {
        copyVoxelSizes(img, out.get());
        if (colour) {
            out->Cb = allocArray<unsigned short>(static_cast<std::size_t>(img->n), fn);
            out->Cr = allocArray<unsigned short>(static_cast<std::size_t>(img->n), fn);
        }
    }
    const Neighborhood nb = neighborhoodOf(K->A, img, fn, Origin::kVisit);
    const int *mk = mask != nullptr ? mask->val : nullptr;
    correlatePlane(nb, K->weight, img->val, out->val, mk, fn);
    if (chroma && colour) {
        correlatePlane(nb, K->weight, img->Cb, out->Cb, mk, fn);
        correlatePlane(nb, K->weight, img->Cr, out->Cr, mk, fn);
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

vekKernel *dogKernel(float sigma1, float sigma2, bool planar) {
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
    ImagePtr out(vekCreateImageFromImage(img));
    const Neighborhood nb = neighborhoodOf(A.get(), img, fn, Origin::kVisit);
    std::atomic<bool> empty{false};
    rankFilterBand(nb, img->val, out->val, 1, 0, fn, [&](int) { empty.store(true, std::memory_order_relaxed); });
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

vekKernel *vekDoGKernel(float sigma1, float sigma2) { return dogKernel(sigma1, sigma2, false); }

vekKernel *vekDoGKernel2D(float sigma1, float sigma2) { return dogKernel(sigma1, sigma2, true); }

vekImage *vekSobelGradientMagnitude(const vekImage *img) {
    constexpr const char *fn = "vekSobelGradientMagnitude";
    requireImage(img, fn);
    const bool planar = img->zsize == 1;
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
