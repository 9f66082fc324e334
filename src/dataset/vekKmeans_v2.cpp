// K-means over dynamic sets and k-medoids over a table of pairwise distances.
//
// The Euclidean distances run side by side in vector lanes across centroids (or across samples,
// for the k-medoids table): each lane adds its own pair's squared differences in feature order and
// takes the float root, as vekEuclideanDistance does, so every distance (and so every nearest
// centroid, ties included) is that function's value bit for bit. Other distance functions are
// called pair by pair. The assignment and the table run in parallel over samples; the dynamic sets
// receive their members in sample order, one set per thread at a time, so the running means (and
// everything after them) do not depend on the thread count.
#include "vekKmeans_v2.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/centroids.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/featureblock.hpp"
#include "dataset/detail/finite.hpp"
#include "graph/detail/dynamicset.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekMetrics.h"
#include "vekSort.h"

using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::LaneScratch;
using vek::detail::Measure;
using vek::detail::requireArg;
using vek::detail::requireDataSet;
using vek::detail::requireFiniteFeatures;
using vek::detail::threadsFor;

namespace {

bool isEuclidean(vekVectorDistanceFun f) { return f == nullptr || f == vekEuclideanDistance; }

// The position of the first smallest of n values (strictly smaller replaces).
int firstMinimum(const float *d, int n) {
    int best = 0;
    for (int c = 1; c < n; c++) {
        if (d[c] < d[best]) best = c;
    }
    return best;
}

void clearPrototypes(vekDataSet *Z) {
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status &= ~static_cast<unsigned int>(VEK_PROTOTYPE);
}

// The checks both clusterers make, reported under `function`.
void requireClusterable(const vekDataSet *Z, int k, const char *function) {
    requireDataSet(Z, function);
    if (Z->nsamples == 0) vekError("Dataset is empty", function);
    if (Z->nsamples < k) vekError("Number of clusters is greater than number of samples", function);
    if (k < 1) vekError("Number of clusters must be at least 1: %d", function, k);
}

// ---- K-means ----

// k dynamic sets whose member nodes come from one pool with a node per sample and per seed, reset
// at every pass instead of being allocated and freed member by member.
class PooledSets {
  public:
    PooledSets(int k, int nf, int nsamples, const char *function)
        : k_(k), nf_(nf), sets_(allocArray<vekDynamicSet>(static_cast<std::size_t>(k), function)),
          ptrs_(allocArray<vekDynamicSet *>(static_cast<std::size_t>(k), function)),
          means_(allocArray<double>(static_cast<std::size_t>(k) * static_cast<std::size_t>(std::max(nf, 1)), function)),
          nodes_(allocArray<vekSet>(static_cast<std::size_t>(nsamples) + static_cast<std::size_t>(k), function)) {
        for (int c = 0; c < k; c++) {
            sets_[c].mean = means_.get() + static_cast<std::size_t>(c) * static_cast<std::size_t>(std::max(nf, 1));
            sets_[c].dim = nf;
            ptrs_[c] = &sets_[c];
        }
    }
    void reset() {
        std::fill_n(means_.get(), static_cast<std::size_t>(k_) * static_cast<std::size_t>(std::max(nf_, 1)), 0.0);
        for (int c = 0; c < k_; c++) {
            sets_[c].begin = sets_[c].end = nullptr;
            sets_[c].size = 0;
        }
    }
    // Appends member `elem` (features f) to set c through pool node `node`.
    void insert(int c, int node, int elem, const float *f) {
        vekSet *e = &nodes_[node];
        e->elem = elem;
        e->next = nullptr;
        vekDynamicSet &S = sets_[c];
        if (S.end == nullptr) {
            S.begin = e;
        } else {
            S.end->next = e;
        }
        S.end = e;
        S.size++;
        vek::detail::moveMean(S.mean, f, nf_, S.size);
    }
    const vekDynamicSet &operator[](int c) const { return sets_[c]; }
    vekDynamicSet *const *all() const { return ptrs_.get(); }

  private:
    int k_, nf_;
    Buffer<vekDynamicSet> sets_;
    Buffer<vekDynamicSet *> ptrs_;
    Buffer<double> means_;
    Buffer<vekSet> nodes_;
};

void startHistory(vekKMeansHistory *h, const vekDataSet *Z, const int *seeds, int k, const char *function) {
    h->k = k;
    h->nfeats = Z->nfeats;
    h->niters = 0;
    h->cluster = allocArray<vekCentroidHistory *>(static_cast<std::size_t>(k), function);
    for (int c = 0; c < k; c++) {
        h->cluster[c] = allocArray<vekCentroidHistory>(1, function);
        h->cluster[c]->group = c + 1;
        vekInsertCentroidHistory(h->cluster[c], Z->sample[seeds[c]].feat, Z->nfeats);
    }
}

} // namespace

extern "C" {

void vekInsertSampleDynamicSet(const vekDataSet *Z, vekDynamicSet *S, int s) {
    const char *fn = "vekInsertSampleDynamicSet";
    requireDataSet(Z, fn);
    requireArg(S, "Dynamic set", fn);
    if (s < 0 || s >= Z->nsamples) vekError("Invalid sample %d: outside [0, %d)", fn, s, Z->nsamples);
    vekInsertDynamicSet(S, s, Z->sample[s].feat);
}

bool vekCentroidsConverged(const vekDataSet *Z, float *const *current, float *const *previous,
                           vekVectorDistanceFun distance, float tol) {
    const char *fn = "vekCentroidsConverged";
    requireDataSet(Z, fn);
    if (Z->ngroups < 1) return true;
    requireArg(current, "Current centroids", fn);
    requireArg(previous, "Previous centroids", fn);
    if (distance == nullptr) distance = vekEuclideanDistance;
    for (int c = 0; c < Z->ngroups; c++) {
        if (distance(current[c], previous[c], Z->nfeats) > tol) return false;
    }
    return true;
}

void vekSetDataSetPrototypeStatus(vekDataSet *Z, vekDynamicSet *const *sets, vekVectorDistanceFun distance) {
    const char *fn = "vekSetDataSetPrototypeStatus";
    requireDataSet(Z, fn);
    requireArg(sets, "Dynamic sets", fn);
    if (distance == nullptr) distance = vekEuclideanDistance;
    clearPrototypes(Z);
    const int nf = Z->nfeats;
    Buffer<float> mean(allocArray<float>(static_cast<std::size_t>(std::max(nf, 1)), fn));
    for (int c = 0; c < Z->ngroups; c++) {
        const vekDynamicSet *S = sets[c];
        if (S == nullptr || S->begin == nullptr) continue;
        for (int j = 0; j < nf; j++) mean[j] = static_cast<float>(S->mean[j]);
        int best = -1;
        float bestd = 0.0f;
        for (const vekSet *e = S->begin; e != nullptr; e = e->next) {
            if (e->elem < 0 || e->elem >= Z->nsamples)
                vekError("Invalid sample %d: outside [0, %d)", fn, e->elem, Z->nsamples);
            const float d = distance(mean.get(), Z->sample[e->elem].feat, nf);
            if (best < 0 || d < bestd) {
                best = e->elem;
                bestd = d;
            }
        }
        Z->sample[best].status |= VEK_PROTOTYPE;
    }
}

void vekInsertCentroidHistory(vekCentroidHistory *h, const float *vec, int n) {
    const char *fn = "vekInsertCentroidHistory";
    requireArg(h, "Centroid history", fn);
    if (n < 0) vekError("Invalid vector length %d", fn, n);
    if (n > 0) requireArg(vec, "Vector", fn);
    float *copy = allocArray<float>(static_cast<std::size_t>(std::max(n, 1)), fn);
    if (n > 0) std::memcpy(copy, vec, sizeof(float) * static_cast<std::size_t>(n));
    auto **grown = static_cast<float **>(std::realloc(h->history, sizeof(float *) * (static_cast<std::size_t>(h->n) + 1)));
    if (grown == nullptr) {
        std::free(copy);
        vekError("Cannot allocate memory space", fn);
    }
    h->history = grown;
    h->history[h->n++] = copy;
}

int *vekGetDataSetPrototypes(const vekDataSet *Z) {
    const char *fn = "vekKMeans";
    requireDataSet(Z, fn);
    if (Z->ngroups <= 0) vekError("Number of groups equal to 0", fn);
    Buffer<int> out(allocArray<int>(static_cast<std::size_t>(Z->ngroups), fn));
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        if ((s.status & VEK_PROTOTYPE) == 0) continue;
        if (s.group < 1 || s.group > Z->ngroups)
            vekError("Group %d of prototype sample %d is outside 1..%d (ngroups)", fn, s.group, i, Z->ngroups);
        out[s.group - 1] = i;
    }
    return out.release();
}

void vekKMeans(vekDataSet *Z, int k, int max_iterations, const int *seeds, vekKMeansHistory *history,
               vekVectorDistanceFun distance, float tol) {
    const char *fn = "vekKMeans";
    requireClusterable(Z, k, fn);
    requireFiniteFeatures(Z, fn);
    if (tol <= 0.0f) vekError("Tolerance must be greater than zero", fn);
    if (seeds != nullptr) {
        for (int c = 0; c < k; c++) {
            if (seeds[c] < 0 || seeds[c] >= Z->nsamples)
                vekError("Seed %d is sample %d, outside [0, %d)", fn, c, seeds[c], Z->nsamples);
        }
    }
    const bool euclidean = isEuclidean(distance);
    if (distance == nullptr) distance = vekEuclideanDistance;
    const int n = Z->nsamples, nf = Z->nfeats;
    const std::size_t nfz = static_cast<std::size_t>(std::max(nf, 1));
    Z->ngroups = k;
    Buffer<int> drawn;
    if (seeds == nullptr) {
        drawn.reset(vekRandomIntegers(0, n - 1, k));
        seeds = drawn.get();
    }

    // Current and previous centroids (the previous start at zero), with row pointers.
    Buffer<float> current(allocArray<float>(static_cast<std::size_t>(k) * nfz, fn));
    Buffer<float> previous(allocArray<float>(static_cast<std::size_t>(k) * nfz, fn));
    Buffer<float *> cur(allocArray<float *>(static_cast<std::size_t>(k), fn));
    Buffer<float *> prev(allocArray<float *>(static_cast<std::size_t>(k), fn));
    for (int c = 0; c < k; c++) {
        cur[c] = current.get() + static_cast<std::size_t>(c) * nfz;
        prev[c] = previous.get() + static_cast<std::size_t>(c) * nfz;
        if (nf > 0) std::memcpy(cur[c], Z->sample[seeds[c]].feat, sizeof(float) * static_cast<std::size_t>(nf));
    }
    if (history != nullptr) startHistory(history, Z, seeds, k, fn);

    PooledSets sets(k, nf, n, fn);
    Buffer<int> nearest(allocArray<int>(static_cast<std::size_t>(n), fn));
    const int nt = threadsFor(static_cast<long long>(n) * k * std::max(nf, 1));
    LaneScratch scratch(euclidean ? 1 : nt, nf, k, fn);
    // The Euclidean assignment reads the features as one block, with their squared norms.
    const vek::detail::FeatureBlock X(Z, fn);
    Buffer<float> sqnorm;
    if (euclidean) sqnorm = vek::detail::screen::squaredNorms(X.data(), n, nf, fn);

    int i = 0;
    for (; i < max_iterations; i++) {
        if (vekCentroidsConverged(Z, cur.get(), prev.get(), distance, tol)) break;

        // Nearest centroid of every sample, the first on equal distances.
        if (euclidean) {
            vek::detail::nearestCentroids(Measure::Euclidean, X.data(), sqnorm.get(), n, nf, current.get(), nfz, k,
                                          nearest.get(), nullptr, i > 0, fn);
            for (int s = 0; s < n; s++) Z->sample[s].group = nearest[s] + 1;
        } else {
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
            for (int s = 0; s < n; s++) {
                float *d = scratch.rowOf(omp_get_thread_num());
                const float *x = Z->sample[s].feat;
                for (int c = 0; c < k; c++) d[c] = distance(cur[c], x, nf);
                nearest[s] = firstMinimum(d, k);
                Z->sample[s].group = nearest[s] + 1;
            }
        }

        // The sets receive their members in sample order. Each thread owns a range of clusters
        // and streams through the samples in order, so that it reads the features it needs in
        // increasing addresses.
        sets.reset();
        const bool first = i == 0;
        const int ntc = std::min(k, threadsFor(static_cast<long long>(n) * std::max(nf, 1) * 4));
#pragma omp parallel num_threads(ntc) if (ntc > 1)
        {
            const int t = omp_get_thread_num(), nteam = omp_get_num_threads();
            const int c0 = static_cast<int>(static_cast<long long>(k) * t / nteam);
            const int c1 = static_cast<int>(static_cast<long long>(k) * (t + 1) / nteam);
            // In the first pass each seed enters its set before the samples are assigned.
            if (first) {
                for (int c = c0; c < c1; c++) sets.insert(c, n + c, seeds[c], Z->sample[seeds[c]].feat);
            }
            for (int s = 0; s < n; s++) {
                const int c = nearest[s];
                if (c >= c0 && c < c1) sets.insert(c, s, s, Z->sample[s].feat);
            }
        }

        for (int c = 0; c < k; c++) {
            std::memcpy(prev[c], cur[c], sizeof(float) * nfz);
            for (int j = 0; j < nf; j++) cur[c][j] = static_cast<float>(sets[c].mean[j]);
            if (history != nullptr) vekInsertCentroidHistory(history->cluster[c], cur[c], nf);
        }
    }

    if (i > 0) {
        vekSetDataSetPrototypeStatus(Z, sets.all(), distance);
    } else {
        clearPrototypes(Z);
        for (int c = 0; c < k; c++) Z->sample[seeds[c]].status |= VEK_PROTOTYPE;
        for (int s = 0; s < n; s++) Z->sample[s].group = 1;
    }
    if (history != nullptr) {
        for (int c = 0; c < k; c++) {
            vekCentroidHistory *h = history->cluster[c];
            h->centroid = allocArray<float>(nfz, fn);
            std::memcpy(h->centroid, cur[c], sizeof(float) * nfz);
        }
        history->niters = i;
    }
}

void vekKMedoids(vekDataSet *Z, int k, int max_iterations, vekVectorDistanceFun distance) {
    const char *fn = "vekKMedoids";
    requireClusterable(Z, k, fn);
    requireFiniteFeatures(Z, fn);
    const bool euclidean = isEuclidean(distance);
    if (distance == nullptr) distance = vekEuclideanDistance;
    const int n = Z->nsamples, nf = Z->nfeats;
    const std::size_t nz = static_cast<std::size_t>(n);
    Z->ngroups = k;

    // The distance table, n x n in 64-bit positions.
    Buffer<float> D(allocArray<float>(nz * nz, fn));
    const auto at = [&D, nz](int r, int c) -> float & { return D[static_cast<std::size_t>(r) * nz + static_cast<std::size_t>(c)]; };
    {
        const int nt = threadsFor(static_cast<long long>(n) * n / 2 * std::max(nf, 1));
        if (euclidean) {
            // Whole rows: the lanes give distance(i, j) and distance(j, i) the same value bit for bit.
            Buffer<const float *> vec(allocArray<const float *>(nz, fn));
            for (int s = 0; s < n; s++) vec[s] = Z->sample[s].feat;
            const Buffer<float> panels = vek::detail::panelsOf([&vec](int j) { return vec[j]; }, n, nf, fn);
            LaneScratch scratch(nt, nf, 0, fn);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 16)
            for (int r = 0; r < n; r++) {
                vek::detail::toPanels(Measure::Euclidean, Z->sample[r].feat, nf, panels.get(), n, scratch.ones8.get(),
                                      scratch.a8Of(omp_get_thread_num()), &at(r, 0));
                at(r, r) = 0.0f;
            }
        } else {
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 16)
            for (int r = 0; r < n; r++) {
                for (int c = r + 1; c < n; c++) at(r, c) = distance(Z->sample[r].feat, Z->sample[c].feat, nf);
            }
            for (int r = 0; r < n; r++) {
                for (int c = 0; c < r; c++) at(r, c) = at(c, r);
            }
        }
    }

    // The most central samples: v_i = sum_j D(j, i) / S_j, S_j the sum of row j.
    Buffer<float> rowsum(allocArray<float>(nz, fn));
    Buffer<float> v(allocArray<float>(nz, fn));
    Buffer<int> order(allocArray<int>(nz, fn));
    {
        const int nt = threadsFor(static_cast<long long>(n) * n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int r = 0; r < n; r++) {
            float s = 0.0f;
            for (int c = 0; c < n; c++) s += at(r, c);
            rowsum[r] = s;
        }
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int c = 0; c < n; c++) {
            float s = 0.0f;
            for (int r = 0; r < n; r++) s += at(r, c) / rowsum[r];
            v[c] = s;
        }
    }
    for (int s = 0; s < n; s++) order[s] = s;
    vekFQuickSort(v.get(), order.get(), 0, n - 1, VEK_INCREASING);
    Buffer<int> medoid(allocArray<int>(static_cast<std::size_t>(k), fn));
    std::copy_n(order.get(), k, medoid.get());

    Buffer<int> nearest(allocArray<int>(nz, fn));
    Buffer<int> start(allocArray<int>(static_cast<std::size_t>(k) + 1, fn));
    Buffer<int> members(allocArray<int>(nz, fn));
    Buffer<float> cost(allocArray<float>(nz, fn));
    float previous = FLT_MAX;
    for (int pass = 0; pass < max_iterations;) {
        const int nt = threadsFor(static_cast<long long>(n) * k);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int s = 0; s < n; s++) {
            int best = 0;
            for (int c = 1; c < k; c++) {
                if (at(s, medoid[c]) < at(s, medoid[best])) best = c;
            }
            nearest[s] = best;
            Z->sample[s].group = best + 1;
        }
        // Each cluster's members as its list holds them: pushed at the head in sample order, so in
        // decreasing sample index.
        std::fill_n(start.get(), k + 1, 0);
        for (int s = 0; s < n; s++) start[nearest[s] + 1]++;
        for (int c = 0; c < k; c++) start[c + 1] += start[c];
        {
            Buffer<int> next(allocArray<int>(static_cast<std::size_t>(k), fn));
            std::copy_n(start.get(), k, next.get());
            for (int s = n - 1; s >= 0; s--) members[next[nearest[s]]++] = s;
        }
        long long work = 0;
        for (int c = 0; c < k; c++) work += static_cast<long long>(start[c + 1] - start[c]) * (start[c + 1] - start[c]);
        const int ntc = threadsFor(work);
#pragma omp parallel for num_threads(ntc) if (ntc > 1) schedule(dynamic, 16)
        for (int r = 0; r < n; r++) {
            // Position r belongs to the cluster whose range holds it.
            const int c = static_cast<int>(std::upper_bound(start.get(), start.get() + k + 1, r) - start.get()) - 1;
            const int m = members[r];
            float sum = 0.0f;
            for (int q = start[c]; q < start[c + 1]; q++) sum += at(m, members[q]);
            cost[r] = sum;
        }
        float total = 0.0f;
        for (int c = 0; c < k; c++) {
            const int size = start[c + 1] - start[c];
            // A cluster left empty (two medoids of identical features) keeps its medoid.
            if (size == 0) continue;
            const int best = start[c] + vekMinIndexFloatArray(cost.get() + start[c], size);
            medoid[c] = members[best];
            total += cost[best];
        }
        pass++;
        if (pass >= max_iterations || total == previous) break;
        previous = total;
    }

    clearPrototypes(Z);
    for (int c = 0; c < k; c++) Z->sample[medoid[c]].status |= VEK_PROTOTYPE;
}

} // extern "C"
