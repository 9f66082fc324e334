// The distance kernels of the k-means family, shared by every clusterer that measures samples
// against a set of centroids: a row of exact distances from one vector to many (vector lanes across
// the centroids, each lane adding its own pair's terms in feature order, so that every value equals
// the scalar function's bit for bit), and the nearest centroid of every sample of a block, screened
// by one matrix product and settled by the exact distances.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/detail/memory.hpp"
#include "dataset/detail/distances.hpp"
#include "dataset/detail/screen.hpp"

namespace vek::detail {

// What a row of distances holds: the Euclidean distance (vekEuclideanDistance), its square
// (vekSquaredFeatDistance) or the dot product (sum of a_i b_i in feature order).
enum class Measure { Euclidean, Squared, Dot };

// count vectors (row(j) gives vector j) laid feature-major in panels of dist::kLanes, zero padding
// after the last, as toPanels reads them.
template <typename Row>
Buffer<float> panelsOf(Row row, int count, int nf, const char *function) {
    constexpr int kLanes = dist::kLanes;
    const int npanels = (count + kLanes - 1) / kLanes;
    const std::size_t nfz = static_cast<std::size_t>(nf);
    Buffer<float> panels(allocArray<float>(static_cast<std::size_t>(std::max(npanels, 1)) * kLanes *
                                               std::max<std::size_t>(nfz, 1),
                                           function));
    for (int j = 0; j < count; j++) {
        const float *v = row(j);
        float *p = panels.get() + static_cast<std::size_t>(j / kLanes) * kLanes * nfz + j % kLanes;
        for (std::size_t f = 0; f < nfz; f++) p[f * kLanes] = v[f];
    }
    return panels;
}

// Scratch of toPanels: spread ones, and per thread room for a spread vector and one row of `width`
// distances (padded to whole panels).
struct LaneScratch {
    Buffer<float> ones8, a8, row;
    int nf = 0, width = 0;
    LaneScratch(int nthreads, int nf_, int width_, const char *function);
    float *a8Of(int t) { return a8.get() + 8 * static_cast<std::size_t>(std::max(nf, 1)) * t; }
    float *rowOf(int t) { return row.get() + static_cast<std::size_t>(std::max(width, 1) + dist::kLanes) * t; }
};

// out[j] = measure(a, vector j of the panels) for j in [0, count); ones8 and a8 from a LaneScratch.
void toPanels(Measure m, const float *a, int nf, const float *panels, int count, const float *ones8, float *a8,
              float *out);

// toPanels over the npanels whole panels p whose live[p] is not zero: out[p * kLanes + l] for
// every lane l of those (the dead panels' entries are left as they are).
void toLivePanels(Measure m, const float *a, int nf, const float *panels, int npanels, const int *live,
                  const float *ones8, float *a8, float *out);

// For every sample s (row s of the row-major n x nf block X, sqx its squared norms): nearest[s] =
// the first centroid (row c of C, leading dimension ldc, k rows) whose exact distance under m
// (Euclidean or Squared) is strictly below every earlier one, starting from the largest finite
// float (0 when none is); best[s] (when best is not null) = that distance, or the largest finite
// float. With `hinted`, nearest[] holds a previous choice for every sample (values outside
// 0..k-1 allowed), which the screen starts from; the result does not depend on it. Runs in
// parallel over blocks of samples; the result does not depend on the thread count.
void nearestCentroids(Measure m, const float *X, const float *sqx, int n, int nf, const float *C, std::size_t ldc,
                      int k, int *nearest, float *best, bool hinted, const char *function);

} // namespace vek::detail
