// What the per-superpixel saliency builders share: reading a superpixel partition (labels 1..n),
// the min-max normalisation of their values, normalised planar positions and the exact planar
// distance to a set of feature pixels.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/records.hpp"
#include "image/detail/checks.hpp"
#include "vekImage.h"
#include "vekSaliencyArray.h"
#include "vekSaliencyPriors.h"

namespace vek::detail::saliency {

using SaliencyArrayPtr = Owned<vekSaliencyArray, vekDestroySaliencyArray>;

// A superpixel partition: n superpixels (the largest label) and the voxel count of each, count[l]
// for label l (entry 0 unused).
struct Superpixels {
    long n = 0;
    Buffer<std::int64_t> count;
};

// Values index val[label - 1], so a voxel below 1 would read outside the array: it stops the
// operation under its own name.
inline Superpixels superpixelsOf(const vekImage *labels, const char *function) {
    requireImage(labels, function, "Label Image");
    Superpixels sp;
    int lo = INT32_MAX, hi = 0;
    int where = -1;
    for (int p = 0; p < labels->n; p++) {
        const int l = labels->val[p];
        if (l < lo) {
            lo = l;
            where = p;
        }
        hi = std::max(hi, l);
    }
    if (labels->n > 0 && lo < 1)
        vekError("Superpixel label %d at voxel %d is below 1: superpixels are labelled from 1", function, lo, where);
    sp.n = hi;
    sp.count.reset(allocArray<std::int64_t>(static_cast<std::size_t>(hi) + 1, function));
    for (int p = 0; p < labels->n; p++) sp.count[labels->val[p]]++;
    return sp;
}

// Min-max normalisation over the superpixels that hold voxels: (v - m) / (M - m) with M the
// largest value, a running maximum from maxStart, and m the smallest; every value 1 when M equals
// m; labels without voxels get 0.
inline void minMaxNormalize(float *val, const std::int64_t *count, long n, float maxStart = 0.0f) {
    float M = maxStart, m = FLT_MAX;
    for (long l = 1; l <= n; l++) {
        if (count[l] == 0) continue;
        M = std::max(M, val[l - 1]);
        m = std::min(m, val[l - 1]);
    }
    for (long l = 1; l <= n; l++) {
        float &v = val[l - 1];
        if (count[l] == 0) {
            v = 0.0f;
        } else {
            v = M == m ? 1.0f : (v - m) / (M - m);
        }
    }
}

// A saliency array that holds its values.
inline void requireSaliencyArray(const vekSaliencyArray *sal, const char *function) {
    requireArg(sal, "Saliency array", function);
    if (sal->n > 0 && sal->val == nullptr)
        vekError("Saliency array is inconsistent: %ld values without their array", function, sal->n);
}

// Every voxel's label names a value of sal: 1..sal->n.
inline void requireLabelsOf(const vekSaliencyArray *sal, const vekImage *labels, const char *function) {
    for (int p = 0; p < labels->n; p++) {
        if (labels->val[p] < 1 || labels->val[p] > sal->n)
            vekError("Superpixel label %d at voxel %d is outside 1..%ld", function, labels->val[p], p, sal->n);
    }
}

inline vekSaliencyArray *newSaliencyArray(long n, vekImage *labels, const char *function) {
    vekSaliencyArray *sal = createRecord<vekSaliencyArray>(n, function);
    sal->superpixel_labels = labels;
    return sal;
}

// Planar positions x / (xsize - 1), y / (ysize - 1); an axis of one voxel divides by 1, so its
// single coordinate is 0 rather than 0/0.
struct PlanarScale {
    double sx, sy;
    explicit PlanarScale(const vekImage *img)
        : sx(1.0 / std::max(img->xsize - 1, 1)), sy(1.0 / std::max(img->ysize - 1, 1)) {}
};

// The Euclidean distance, in positions scaled by (sx, sy), from every pixel of an xs x ys grid to
// the nearest feature pixel (feature[x + xs * y] non-zero); +inf everywhere without a feature.
// Exact (separable lower envelopes of parabolas), linear in the grid size.
inline Buffer<double> planarDistanceMap(int xs, int ys, const unsigned char *feature, double sx, double sy,
                                        const char *function) {
    const std::size_t n = static_cast<std::size_t>(xs) * static_cast<std::size_t>(ys);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    Buffer<double> g(allocUninitializedArray<double>(n, function));
    const double wy = sy * sy, wx = sx * sx;
    // Columns: squared scaled distance to the nearest feature of the same column.
    int nt = threadsFor(static_cast<long long>(n) * 2);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int x = 0; x < xs; x++) {
        long last = -1;
        for (int y = 0; y < ys; y++) {
            const std::size_t p = static_cast<std::size_t>(x) + static_cast<std::size_t>(xs) * y;
            if (feature[p] != 0) last = y;
            g[p] = last < 0 ? kInf : static_cast<double>(y - last);
        }
        last = -1;
        for (int y = ys - 1; y >= 0; y--) {
            const std::size_t p = static_cast<std::size_t>(x) + static_cast<std::size_t>(xs) * y;
            if (feature[p] != 0) last = y;
            const double below = last < 0 ? kInf : static_cast<double>(last - y);
            const double d = std::min(g[p], below);
            g[p] = d == kInf ? kInf : d * d * wy;
        }
    }
    // Rows: lower envelope of the parabolas wx (x - q)^2 + g(q).
    Buffer<double> out(allocUninitializedArray<double>(n, function));
    nt = threadsFor(static_cast<long long>(n) * 8);
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        Buffer<int> v(allocUninitializedArray<int>(static_cast<std::size_t>(xs), function));
        Buffer<double> z(allocUninitializedArray<double>(static_cast<std::size_t>(xs) + 1, function));
#pragma omp for schedule(static)
        for (int y = 0; y < ys; y++) {
            const double *f = g.get() + static_cast<std::size_t>(xs) * y;
            double *d = out.get() + static_cast<std::size_t>(xs) * y;
            int k = -1;
            for (int q = 0; q < xs; q++) {
                if (f[q] == kInf) continue;
                double s = -kInf;
                while (k >= 0) {
                    const int r = v[k];
                    s = ((f[q] + wx * q * q) - (f[r] + wx * r * r)) / (2.0 * wx * (q - r));
                    if (s > z[k]) break;
                    k--;
                }
                k++;
                v[k] = q;
                z[k] = k == 0 ? -kInf : s;
                z[k + 1] = kInf;
            }
            if (k < 0) {
                for (int x = 0; x < xs; x++) d[x] = kInf;
                continue;
            }
            int j = 0;
            for (int x = 0; x < xs; x++) {
                while (z[j + 1] < x) j++;
                const double dx = static_cast<double>(x - v[j]);
                d[x] = std::sqrt(wx * dx * dx + f[v[j]]);
            }
        }
    }
    return out;
}

// The tensor scale of every superpixel; `cropped` false measures each superpixel of the size range
// on whole-image maps instead of on a crop of its box (the reference the crops must equal).
vekTensorScale *tensorScale(const vekImage *labels, int npairs, int min_size, int max_size, bool cropped,
                            const char *function);

} // namespace vek::detail::saliency
