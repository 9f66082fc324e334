// K-means and k-medoids on a data set under the squared Euclidean distance.
//
// The assignment is the shared nearest-centroid kernel (screened by one matrix product, settled by
// the exact single-precision sums in feature order), so every distance and every choice, ties
// included, is the scalar measure's. The cluster sums are added in sample order, each cluster's by
// one thread, so that means do not depend on the thread count.
#include "vekKmeans.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/centroids.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/featureblock.hpp"
#include "dataset/detail/selection.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekDistanceFunctions.h"
#include "vekImage.h"
#include "vekMImage.h"

using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::Measure;
using vek::detail::requireDataSet;
using vek::detail::threadsFor;

namespace {

struct ImageDeleter {
    void operator()(vekImage *img) const noexcept { vekDestroyImage(&img); }
};
using ImagePtr = std::unique_ptr<vekImage, ImageDeleter>;

// Copies vector `from` (nf floats) to `to`; nothing to copy without features.
void copyRow(float *to, const float *from, std::size_t nf) {
    if (nf > 0) std::memcpy(to, from, sizeof(float) * nf);
}

std::size_t rowsOf(int k, int nf) { return static_cast<std::size_t>(std::max(k, 1)) * static_cast<std::size_t>(std::max(nf, 1)); }

// The samples whose id is a voxel of a grid over Z's multiband reference image, in data-set order.
Buffer<int> gridSeeds(const vekDataSet *Z, int k, int *found, const char *fn) {
    const auto *img = static_cast<const vekMImage *>(Z->ref_data);
    vek::detail::requireMImage(img, fn);
    const ImagePtr domain(vekSelectImageDomain(img->xsize, img->ysize, img->zsize));
    const ImagePtr seeds(vekGridSampling(img, domain.get(), k));
    Buffer<int> out(allocArray<int>(static_cast<std::size_t>(std::max(Z->nsamples, 1)), fn));
    int m = 0;
    for (int s = 0; s < Z->nsamples; s++) {
        const int id = Z->sample[s].id;
        if (id < 0 || id >= seeds->n)
            vekError("Sample %d has id %d, outside the %d voxels of the reference image", fn, s, id, seeds->n);
        if (seeds->val[id] != 0) out[m++] = s;
    }
    if (m == 0) vekError("No sample lies on a grid seed", fn);
    *found = m;
    return out;
}

// k distinct samples, each taken on the sixth draw that hits it.
Buffer<int> randomSeeds(int n, int k, const char *fn) {
    Buffer<int> index(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> skips(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> out(allocArray<int>(static_cast<std::size_t>(k), fn));
    for (int i = 0; i < n; i++) {
        index[i] = i;
        skips[i] = 5;
    }
    int m = 0;
    vek::detail::lottery(index.get(), skips.get(), n, k, [&](int s) { out[m++] = s; });
    return out;
}

// sums[c] = the sum of the features of the samples of cluster c (of k) in sample order, count[c]
// their number. Each thread owns a range of clusters and streams through the samples in order.
void clusterSums(const float *X, int n, int nf, const int *cluster, int k, float *sums, int *count) {
    const std::size_t nfz = static_cast<std::size_t>(nf);
    std::fill_n(sums, static_cast<std::size_t>(k) * nfz, 0.0f);
    std::fill_n(count, k, 0);
    const int nt = std::min(k, threadsFor(static_cast<long long>(n) * std::max(nf, 1) * 4));
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        const int t = omp_get_thread_num(), nteam = omp_get_num_threads();
        const int c0 = static_cast<int>(static_cast<long long>(k) * t / nteam);
        const int c1 = static_cast<int>(static_cast<long long>(k) * (t + 1) / nteam);
        for (int s = 0; s < n; s++) {
            const int c = cluster[s];
            if (c < c0 || c >= c1) continue;
            count[c]++;
            float *sum = sums + static_cast<std::size_t>(c) * nfz;
            const float *x = X + static_cast<std::size_t>(s) * nfz;
            for (int j = 0; j < nf; j++) sum[j] += x[j];
        }
    }
}

// For every cluster, the member nearest (strictly, so the first in sample order) to its row of
// centres; clusters without members get -1.
void nearestMembers(const float *X, int n, int nf, const int *cluster, const float *centres, int k, float *dist,
                    int *member) {
    const std::size_t nfz = static_cast<std::size_t>(nf);
    const int nt = threadsFor(static_cast<long long>(n) * std::max(nf, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int s = 0; s < n; s++)
        dist[s] = vekDistanceKmeans(X + static_cast<std::size_t>(s) * nfz,
                                    centres + static_cast<std::size_t>(cluster[s]) * nfz, nf);
    Buffer<float> bestd(allocArray<float>(static_cast<std::size_t>(k), "vekClusterDataSetByKMeans"));
    std::fill_n(member, k, -1);
    for (int s = 0; s < n; s++) {
        const int c = cluster[s];
        if (member[c] < 0 || dist[s] < bestd[c]) {
            member[c] = s;
            bestd[c] = dist[s];
        }
    }
}

} // namespace

extern "C" {

float vekDistanceKmeans(const float *a, const float *b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

float vekDistanceSphericalKmeans(const float *a, const float *b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += a[i] * b[i];
    return sum;
}

void vekClusterDataSetByKMeans(vekDataSet *Z, int k, int max_iterations, bool kmedoids, bool grid_sampling,
                               bool verbose, float tolerance) {
    const char *fn = "vekClusterDataSetByKMeans";
    requireDataSet(Z, fn);
    const int n = Z->nsamples, nf = Z->nfeats;
    if (k > n) vekError("The desired number of clusters can't be greather than the number of samples of the dataset", fn);
    if (k < 1) vekError("The desired number of clusters must be at least 1: %d", fn, k);
    if (k == n) {
        for (int s = 0; s < n; s++) Z->sample[s].group = s + 1;
        Z->ngroups = n;
        return;
    }

    Buffer<int> seeds;
    if (grid_sampling && Z->ref_data_type == VEK_REF_DATA_MIMAGE) {
        seeds = gridSeeds(Z, k, &k, fn);
    } else {
        seeds = randomSeeds(n, k, fn);
    }

    const std::size_t nfz = static_cast<std::size_t>(nf);
    const vek::detail::FeatureBlock block(Z, fn);
    const float *X = block.data();
    // Prototypes (the seeds' vectors, then the means or medoids), sums and means, per cluster.
    Buffer<float> proto(allocArray<float>(rowsOf(k, nf), fn));
    Buffer<float> mean(allocArray<float>(rowsOf(k, nf), fn));
    Buffer<int> count(allocArray<int>(static_cast<std::size_t>(k), fn));
    Buffer<int> rep(allocArray<int>(static_cast<std::size_t>(k), fn));
    for (int c = 0; c < k; c++) {
        rep[c] = seeds[c];
        copyRow(proto.get() + c * nfz, X + static_cast<std::size_t>(seeds[c]) * nfz, nfz);
    }
    Buffer<int> nearest(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<float> dist(allocArray<float>(static_cast<std::size_t>(n), fn));
    // The clusters of the last update (all in cluster 0 until one runs).
    Buffer<int> updated(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<float> sqx(vek::detail::squaredNorms(X, n, nf, fn));

    float previous = FLT_MAX;
    int i = 0;
    while (max_iterations >= 1) {
        if (verbose) std::printf("iter nb: %d\n", i);
        vek::detail::nearestCentroids(Measure::Squared, X, sqx.get(), n, nf, proto.get(), nfz, k, nearest.get(),
                                      dist.get(), fn);
        float total = 0.0f;
        for (int s = 0; s < n; s++) total += dist[s];
        if (std::fabs(total - previous) < tolerance) break;

        std::copy_n(nearest.get(), n, updated.get());
        clusterSums(X, n, nf, updated.get(), k, mean.get(), count.get());
        // An empty cluster takes the highest cluster's place (and members); the scan restarts.
        for (int e = 0; e < k;) {
            if (count[e] != 0) {
                e++;
                continue;
            }
            const int last = k - 1;
            if (e != last) {
                count[e] = count[last];
                copyRow(mean.get() + e * nfz, mean.get() + last * nfz, nfz);
                for (int s = 0; s < n; s++) {
                    if (updated[s] == last) updated[s] = e;
                }
            }
            k--;
            e = 0;
        }
        const int nt = threadsFor(static_cast<long long>(k) * nf);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int c = 0; c < k; c++) {
            float *m = mean.get() + static_cast<std::size_t>(c) * nfz;
            for (int j = 0; j < nf; j++) m[j] /= static_cast<float>(count[c]);
        }
        if (kmedoids) {
            nearestMembers(X, n, nf, updated.get(), mean.get(), k, dist.get(), rep.get());
            for (int c = 0; c < k; c++)
                copyRow(proto.get() + c * nfz, X + static_cast<std::size_t>(rep[c]) * nfz, nfz);
        } else {
            copyRow(proto.get(), mean.get(), static_cast<std::size_t>(k) * nfz);
        }
        i++;
        if (i == max_iterations) break;
        previous = total;
    }

    // Representatives of the clusters that have members: the final medoids, or the members nearest
    // the final means (the prototypes; the seeds when no update ran).
    Buffer<int> member(allocArray<int>(static_cast<std::size_t>(k), fn));
    nearestMembers(X, n, nf, updated.get(), proto.get(), k, dist.get(), member.get());
    for (int c = 0; c < k; c++) {
        if (member[c] < 0) continue;
        Z->sample[kmedoids ? rep[c] : member[c]].status |= VEK_PROTOTYPE | VEK_CENTROID;
    }
    for (int s = 0; s < n; s++) Z->sample[s].group = updated[s] + 1;
    Z->ngroups = k;
}

} // extern "C"
