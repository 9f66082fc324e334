#include "vekSegmentation.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/omp.hpp"
#include "vekAdjacency.h"
#include "vekDistanceFunctions.h"

namespace {

struct AdjRelDeleter {
    void operator()(vekAdjRel *A) const noexcept { vekDestroyAdjRel(&A); }
};

void copyVoxelSize(const vekImage *src, vekImage *dst) {
    dst->dx = src->dx;
    dst->dy = src->dy;
    dst->dz = src->dz;
}

// The S-shaped weight of value e for the points a <= b <= c: 0 up to a, rising quadratically to b
// and levelling off quadratically to 1 at c. Differences and the square of (c - a) are formed in
// single precision, the rest in double precision. When c equals a the curve is a step at a (the
// quadratic pieces would divide by zero).
double sShape(int e, int a, int b, int c) {
    if (e <= a) return 0.0;
    const float ca = static_cast<float>(c) - static_cast<float>(a);
    const float den = ca * ca;
    if (den == 0.0f) return 1.0;
    if (e <= b) {
        const double d = static_cast<float>(e) - static_cast<float>(a);
        return 2.0 * d * d / den;
    }
    if (e <= c) {
        const double d = static_cast<float>(e) - static_cast<float>(c);
        return 1.0 - 2.0 * d * d / den;
    }
    return 1.0;
}

} // namespace

using vek::detail::requireImage;

extern "C" {

void vekMeansAboveBelowT(const vekImage *img, int T, int *T1, int *T2) {
    requireImage(img, "vekMeansAboveBelowT", "Image");
    std::int64_t sumAbove = 0, sumBelow = 0;
    std::int64_t nAbove = 0, nBelow = 0;
    const int n = img->n;
    const int *val = img->val;
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) reduction(+ : sumAbove, sumBelow, nAbove, nBelow) \
    num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        if (val[p] > T) {
            sumAbove += val[p];
            nAbove++;
        } else if (val[p] < T) {
            sumBelow += val[p];
            nBelow++;
        }
    }
    // A side without voxels has T itself as its mean, so an image entirely on one side of T (or
    // equal to it) narrows the interval instead of dividing by zero.
    const std::int64_t above = nAbove > 0 ? sumAbove / nAbove : T;
    const std::int64_t below = nBelow > 0 ? sumBelow / nBelow : T;
    const auto d = static_cast<int>((above - below) / 2);
    *T1 = T + d;
    *T2 = T - d;
}

vekImage *vekApplySShape(const vekImage *img, int a, int b, int c) {
    requireImage(img, "vekApplySShape", "Image");
    vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    copyVoxelSize(img, out);
    const int n = img->n;
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const int e = img->val[p];
        out->val[p] = static_cast<int>(static_cast<double>(e) * sShape(e, a, b, c));
    }
    return out;
}

vekImage *vekTextGradient(const vekImage *img) {
    requireImage(img, "vekTextGradient", "Image");
    // The texture of a voxel is the vector of values over the origin and its face neighbours (0
    // outside the image); the gradient sums, along each face direction, how much the texture grows.
    const std::unique_ptr<vekAdjRel, AdjRelDeleter> A(vekSpheric(1.0f));
    const int m = A->n;
    vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    copyVoxelSize(img, out);
    const int n = img->n;
    auto texture = [&](vekVoxel u, float *t) {
        for (int i = 0; i < m; i++) {
            const vekVoxel v = vekGetAdjacentVoxel(A.get(), u, i);
            t[i] = vekValidVoxel(img, v) ? static_cast<float>(img->val[vekGetVoxelIndex(img, v)]) : 0.0f;
        }
    };
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        float tp[8], tq[8];
        const vekVoxel u = vekGetVoxelCoord(img, p);
        texture(u, tp);
        float gx = 0.0f, gy = 0.0f, gz = 0.0f;
        for (int k = 1; k < m; k++) {
            const vekVoxel v = vekGetAdjacentVoxel(A.get(), u, k);
            if (!vekValidVoxel(img, v)) continue;
            texture(v, tq);
            const float s = vekSignedManhattanDistance(tp, tq, m);
            const float len = std::sqrt(static_cast<float>(A->dx[k] * A->dx[k] + A->dy[k] * A->dy[k] + A->dz[k] * A->dz[k]));
            gx += static_cast<float>(A->dx[k]) * s / len;
            gy += static_cast<float>(A->dy[k]) * s / len;
            gz += static_cast<float>(A->dz[k]) * s / len;
        }
        out->val[p] = static_cast<int>(std::sqrt(gx * gx + gy * gy + gz * gz));
    }
    return out;
}

} // extern "C"
