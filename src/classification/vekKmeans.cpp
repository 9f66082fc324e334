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

#include "core/detail/ctext.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/centroids.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/featureblock.hpp"
#include "dataset/detail/finite.hpp"
#include "dataset/detail/selection.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekDistanceFunctions.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekSort.h"

using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::DataSetPtr;
using vek::detail::ImagePtr;
using vek::detail::Measure;
using vek::detail::requireDataSet;
using vek::detail::requireFiniteFeatures;
using vek::detail::threadsFor;

namespace {

// Copies vector `from` (nf floats) to `to`; nothing to copy without features.
void copyRow(float *to, const float *from, std::size_t nf) {
    // memcpy may not be given a null pointer even for zero bytes, and a row of no features may
    // have no storage, so the call is skipped then.
    if (nf > 0) std::memcpy(to, from, sizeof(float) * nf);
}

// Both factors are raised to at least 1 and multiplied as size_t: k = 3 with nf = 0 still asks for
// 3 floats rather than an empty block, and a large k times nf does not overflow int.
std::size_t rowsOf(int k, int nf) { return static_cast<std::size_t>(std::max(k, 1)) * static_cast<std::size_t>(std::max(nf, 1)); }

// The samples whose id is a voxel of a grid over Z's multiband reference image, in data-set order.
Buffer<int> gridSeeds(const vekDataSet *Z, int k, int *found, const char *fn) {
    // The cast is valid only when the reference data is a multiband image, so the caller tests
    // ref_data_type before coming here.
    const auto *img = static_cast<const vekMImage *>(Z->ref_data);
    vek::detail::requireMImage(img, fn);
    const ImagePtr domain(vekSelectImageDomain(img->xsize, img->ysize, img->zsize));
    const ImagePtr seeds(vekGridSampling(img, domain.get(), k));
    // Room for all samples, since the number of them that lie on a seed voxel is not known before
    // the scan.
    Buffer<int> out(allocArray<int>(static_cast<std::size_t>(std::max(Z->nsamples, 1)), fn));
    int m = 0;
    for (int s = 0; s < Z->nsamples; s++) {
        const int id = Z->sample[s].id;
        // The id is about to index the seed image, so it is checked first.
        if (id < 0 || id >= seeds->n)
            vekError("Sample %d has id %d, outside the %d voxels of the reference image", fn, s, id, seeds->n);
        if (seeds->val[id] != 0) out[m++] = s;
    }
    // The count found replaces the k that was asked for, because the grid need not yield exactly k
    // seeds. Zero seeds would leave a run without any cluster, so that ends in an error.
    if (m == 0) vekError("No sample lies on a grid seed", fn);
    *found = m;
    return out;
}

// k distinct samples, each taken on the sixth draw that hits it.
Buffer<int> randomSeeds(int n, int k, const char *fn) {
    // Sized by n and by k as given: the caller has already made sure that 1 <= k <= n, without
    // which k distinct samples could not be drawn.
    Buffer<int> index(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> skips(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> out(allocArray<int>(static_cast<std::size_t>(k), fn));
    for (int i = 0; i < n; i++) {
        index[i] = i;
        // Five hits are used up before the sixth takes the sample.
        skips[i] = 5;
    }
    int m = 0;
    vek::detail::lottery(index.get(), skips.get(), n, k, [&](int s) { out[m++] = s; });
    return out;
}

// sums[c] += term(s, x_j) over the features x_j of the samples s of cluster c (of k) in sample
// order, and count[c] = their number; the sums start from zero unless `onto`. Each thread owns a
// range of clusters and streams through the samples in order.
template <typename Term>
void clusterSums(const float *X, int n, int nf, const int *cluster, int k, float *sums, int *count, bool onto,
                 Term term) {
    const std::size_t nfz = static_cast<std::size_t>(nf);
    if (!onto) std::fill_n(sums, static_cast<std::size_t>(k) * nfz, 0.0f);
    // The counts restart from zero even when the sums are added onto existing values, so a caller
    // that wants the old centroid to weigh as a member has to add 1 itself.
    std::fill_n(count, k, 0);
    // More threads than clusters would only own empty ranges, hence the cap at k.
    const int nt = std::min(k, threadsFor(static_cast<long long>(n) * std::max(nf, 1) * 4));
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        const int t = omp_get_thread_num(), nteam = omp_get_num_threads();
        // Neighbouring threads compute the same bound, so the ranges meet without gap or overlap.
        // With k = 10 and 4 threads they are 0..1, 2..4, 5..6 and 7..9. The product is taken in
        // long long because k times t could exceed int.
        const int c0 = static_cast<int>(static_cast<long long>(k) * t / nteam);
        const int c1 = static_cast<int>(static_cast<long long>(k) * (t + 1) / nteam);
        for (int s = 0; s < n; s++) {
            const int c = cluster[s];
            // All threads read all assignments but write only to their own clusters. That needs no
            // locks, and keeps the order of the float additions within a cluster equal to the
            // sample order whatever the team size.
            if (c < c0 || c >= c1) continue;
            count[c]++;
            float *sum = sums + static_cast<std::size_t>(c) * nfz;
            const float *x = X + static_cast<std::size_t>(s) * nfz;
            for (int j = 0; j < nf; j++) sum[j] += term(s, x[j]);
        }
    }
}

void clusterSums(const float *X, int n, int nf, const int *cluster, int k, float *sums, int *count, bool onto = false) {
    clusterSums(X, n, nf, cluster, k, sums, count, onto, [](int, float x) { return x; });
}

// For every cluster, the member nearest (strictly, so the first in sample order) to its row of
// centres; clusters without members get -1.
void nearestMembers(const float *X, int n, int nf, const int *cluster, const float *centres, int k, float *dist,
                    int *member, const char *fn) {
    const std::size_t nfz = static_cast<std::size_t>(nf);
    // The distances are independent of each other and are computed in parallel; the choice below
    // stays serial so that equal distances are settled by sample order.
    const int nt = threadsFor(static_cast<long long>(n) * std::max(nf, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int s = 0; s < n; s++)
        dist[s] = vekDistanceKmeans(X + static_cast<std::size_t>(s) * nfz,
                                    centres + static_cast<std::size_t>(cluster[s]) * nfz, nf);
    Buffer<float> bestd(allocArray<float>(static_cast<std::size_t>(std::max(k, 1)), fn));
    std::fill_n(member, k, -1);
    for (int s = 0; s < n; s++) {
        const int c = cluster[s];
        // The first member is taken whatever its distance, so a cluster with members cannot end at
        // -1. Later ones must be strictly nearer: distances 4, 2, 2 give the second member.
        if (member[c] < 0 || dist[s] < bestd[c]) {
            member[c] = s;
            bestd[c] = dist[s];
        }
    }
}

// ---- The centroid data set ----

constexpr const char *kRun = "vekKmeansRun";

// The centroid set's rows must have the data's length.
void requireSameFeatures(const vekDataSet *Z, const vekDataSet *C, const char *fn) {
    requireDataSet(Z, fn);
    vek::detail::requireRecord(C, fn, "Centroid dataset");
    if (Z->nfeats != C->nfeats)
        vekError("The dataset and the centroid dataset have different numbers of features (%d and %d)", fn, Z->nfeats,
                 C->nfeats);
}

// Every assignment names a centroid of C (or is -1 where unassigned samples are allowed).
void requireAssignment(const vekDataSet *Z, const vekDataSet *C, const int *assignment, bool unassigned,
                       const char *fn) {
    vek::detail::requireArg(assignment, "Assignment", fn);
    for (int s = 0; s < Z->nsamples; s++) {
        const int a = assignment[s];
        // Assignments index centroid rows directly in the code that follows, so a value out of
        // range has to stop here. The -1 is let through only for callers that skip such samples
        // themselves.
        if ((a < 0 || a >= C->nsamples) && !(unassigned && a == -1))
            vekError("Assignment %d of sample %d is outside 0..%d", fn, a, s, C->nsamples - 1);
    }
}

// The rows of a centroid set as one block (k x nf), and back.
void gatherRows(const vekDataSet *C, float *out) {
    const std::size_t nfz = static_cast<std::size_t>(C->nfeats);
    for (int c = 0; c < C->nsamples; c++) copyRow(out + c * nfz, C->sample[c].feat, nfz);
}
void scatterRows(const float *in, vekDataSet *C) {
    const std::size_t nfz = static_cast<std::size_t>(C->nfeats);
    for (int c = 0; c < C->nsamples; c++) copyRow(C->sample[c].feat, in + c * nfz, nfz);
}

// A table, assignment or scratch array of a run: "Error allocating dist arrays" when it cannot
// be had.
template <typename T>
Buffer<T> runArray(std::size_t n) {
    // calloc may answer a request for zero elements with null, which would be taken for a failed
    // allocation, so at least one is asked for. The zeros matter too: a fresh assignment puts all
    // samples in centroid 0.
    Buffer<T> b(static_cast<T *>(std::calloc(std::max<std::size_t>(n, 1), sizeof(T))));
    if (!b) vekError("Error allocating dist arrays", kRun);
    return b;
}

// The centroid update of vekCalcClusterCentroids (onto = false: from zero, divided by the count)
// and vekCalcClusterCentroids2 (onto the old centroids, divided by the count + 1).
bool updateCentroids(int medoid, const vekDataSet *Z, vekDataSet *C, const int *assignment, bool onto, const char *fn) {
    // Both checks come first because the assignment is used below as an index into the counts and
    // the centroid rows.
    requireSameFeatures(Z, C, fn);
    requireAssignment(Z, C, assignment, false, fn);
    const int n = Z->nsamples, k = C->nsamples, nf = Z->nfeats;
    const std::size_t nfz = static_cast<std::size_t>(nf);
    Buffer<int> count(allocArray<int>(static_cast<std::size_t>(std::max(k, 1)), fn));
    // This first count only decides whether all clusters have members; clusterSums clears the
    // array and counts again. The increments rely on allocArray handing out zeros.
    for (int s = 0; s < n; s++) count[assignment[s]]++;
    bool full = true;
    for (int c = 0; c < k; c++) full = full && count[c] > 0;
    if (!full) {
        // Without members the centroids are left zero, or untouched when adding onto them.
        if (!onto) {
            // All centroids are cleared here, not just those without members, so after a false
            // return the caller has to supply new centroids before measuring distances again.
            for (int c = 0; c < k; c++) std::fill_n(C->sample[c].feat, nfz, 0.0f);
        }
        // False tells the caller that some cluster is empty and no mean was computed; this also
        // keeps the division below away from a zero count.
        return false;
    }
    const vek::detail::FeatureBlock block(Z, fn);
    Buffer<float> sums(allocArray<float>(rowsOf(k, nf), fn));
    // The old centroids are the starting values of the sums, so each weighs as one extra member of
    // its cluster.
    if (onto) gatherRows(C, sums.get());
    clusterSums(block.data(), n, nf, assignment, k, sums.get(), count.get(), onto);
    for (int c = 0; c < k; c++) {
        // Example in one dimension with members 1 and 4: from zero the mean is 5 / 2 = 2.5; onto
        // an old centroid of 4 it is (4 + 1 + 4) / 3 = 3.
        const float div = static_cast<float>(onto ? count[c] + 1 : count[c]);
        for (std::size_t j = 0; j < nfz; j++) sums[c * nfz + j] /= div;
    }
    // For medoids the mean is a temporary target: the member closest to it takes its place. All
    // clusters are known to have members here, so no entry of member is -1.
    if (medoid) {
        Buffer<float> dist(allocArray<float>(static_cast<std::size_t>(std::max(n, 1)), fn));
        Buffer<int> member(allocArray<int>(static_cast<std::size_t>(k), fn));
        nearestMembers(block.data(), n, nf, assignment, sums.get(), k, dist.get(), member.get(), fn);
        // The means may be overwritten in place because nearestMembers has finished reading them.
        for (int c = 0; c < k; c++) copyRow(sums.get() + c * nfz, block.data() + static_cast<std::size_t>(member[c]) * nfz, nfz);
    }
    scatterRows(sums.get(), C);
    return true;
}

// k distinct samples of Z copied with their fields, each taken on the 101st draw that hits it.
vekDataSet *centroidsFromSamples(const vekDataSet *Z, int k, const char *fn) {
    requireDataSet(Z, fn);
    const int n = Z->nsamples;
    if (k < 1) vekError("The number of centroids must be at least 1: %d", fn, k);
    // Samples are drawn without repetition, so more centroids than samples could not be supplied.
    if (k > n) vekError("Number of samples (%d) smaller than the number of required centroids (%d)", fn, n, k);
    DataSetPtr C(vekCreateDataSet(k, Z->nfeats));
    Buffer<int> index(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> skips(allocArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) {
        index[i] = i;
        skips[i] = 100;
    }
    int m = 0;
    // m advances once for each sample taken, so the centroids stand in the order of the draw, not
    // in data-set order.
    vek::detail::lottery(index.get(), skips.get(), n, k, [&](int s) { vekCopySample(&Z->sample[s], &C->sample[m++], Z->nfeats, true); });
    return C.release();
}

// Distances from every sample of Z to every centroid of C (row-major n x k).
void allDistances(const vekDataSet *Z, const vekDataSet *C, float *dist, const char *fn) {
    const int n = Z->nsamples, k = C->nsamples, nf = Z->nfeats;
    // Nothing to fill, and the panels below need at least one centroid row to be built from.
    if (n == 0 || k == 0) return;
    // The centroids are packed once and then shared read-only by the threads; each thread has its
    // own scratch lane and writes its own rows of the table, so the loop needs no synchronisation.
    const Buffer<float> panels = vek::detail::panelsOf([C](int c) { return C->sample[c].feat; }, k, nf, fn);
    const int nt = threadsFor(static_cast<long long>(n) * k * std::max(nf, 1));
    vek::detail::LaneScratch scratch(nt, nf, 0, fn);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int s = 0; s < n; s++)
        vek::detail::toPanels(Measure::Squared, Z->sample[s].feat, nf, panels.get(), k, scratch.ones8.get(),
                              scratch.a8Of(omp_get_thread_num()), dist + static_cast<std::size_t>(s) * k);
}

// Each sample's centroid: the column of its row's minimum, the last one on equal distances.
void chooseAll(int n, int k, const float *dist, int *assignment) {
    const int nt = threadsFor(static_cast<long long>(n) * k);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int s = 0; s < n; s++) {
        const float *row = dist + static_cast<std::size_t>(s) * k;
        // Column 0 is the starting candidate, so k must be at least 1; callers check that.
        int best = 0;
        for (int c = 1; c < k; c++) {
            // The <= moves on to a later centroid at equal distance: a row of 4, 1, 1 gives 2.
            // Changing it to < would give 1 and alter the clusters of tied samples.
            if (row[c] <= row[best]) best = c;
        }
        assignment[s] = best;
    }
}

float totalDistance(const vekDataSet *Z, const vekDataSet *C, const int *assignment) {
    // Added serially in sample order, because a float sum depends on its order and the callers
    // compare this total between iterations to decide when to stop.
    float total = 0.0f;
    for (int s = 0; s < Z->nsamples; s++) {
        // -1 marks a sample without a centroid; it adds nothing and must not be used as an index.
        if (assignment[s] == -1) continue;
        total += vekDistanceKmeans(Z->sample[s].feat, C->sample[assignment[s]].feat, Z->nfeats);
    }
    return total;
}

// The first c in [0, k) whose |v[c]| exceeds every earlier one's, as a scan keeping the index of
// the running maximum finds it (a NaN never wins, a NaN at 0 keeps 0). Two passes that vectorise:
// the running maximum's value, then the first index that attains it.
int firstLargestMagnitude(const float *v, int k) {
    // Eight running maxima over the columns c = l mod 8; the order of a maximum does not change
    // it, and lane 0, which starts from v[0], is merged first so that its NaN survives.
    float lane[8] = {std::fabs(v[0]), -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    // Column 0 is already in lane 0, so the head fills lanes 1 to 7 and stops at column 8 or at k.
    // Lanes left at -1 when k < 8 cannot win, since magnitudes are not negative.
    int c = 1;
    for (; c < 8 && c < k; c++) {
        const float a = std::fabs(v[c]);
        lane[c] = a > lane[c] ? a : lane[c];
    }
    // Here c is a multiple of 8, so column c + l belongs to lane l and the inner loop has no
    // dependence between lanes.
    for (; c + 8 <= k; c += 8) {
        for (int l = 0; l < 8; l++) {
            const float a = std::fabs(v[c + l]);
            lane[l] = a > lane[l] ? a : lane[l];
        }
    }
    // The columns that do not fill a block of eight. With k = 11 these are 8, 9 and 10, which go
    // to lanes 0, 1 and 2.
    for (; c < k; c++) {
        const float a = std::fabs(v[c]);
        lane[c % 8] = a > lane[c % 8] ? a : lane[c % 8];
    }
    float top = lane[0];
    // Any comparison with a NaN is false, so if top is a NaN it stays, and a NaN in another lane
    // could not replace it.
    for (int l = 1; l < 8; l++) top = lane[l] > top ? lane[l] : top;
    // Exact equality is right here because top is one of the magnitudes itself, not a computed
    // value. For 1, -3, 3 top is 3 and the scan returns 1, the lower of the two tied indices.
    for (int first = 0; first < k; first++) {
        if (std::fabs(v[first]) == top) return first;
    }
    return 0; // top is a NaN: v[0] was one
}

// Replaces *C by its unit-norm copy.
void unitNorm(vekDataSet **C) {
    // The old set is destroyed and its address replaced, so a pointer that a caller took from *C
    // before this call must be read again afterwards.
    vekDataSet *U = vekUnitNormDataSet(*C);
    vekDestroyDataSet(C);
    *C = U;
}

// Checks of the runs: the address, the centroid set and its length.
vekDataSet *runCentroids(const vekDataSet *Z, vekDataSet **C, const char *fn) {
    // The address itself is checked before it is followed; the runs need it, and not just the set,
    // because some of them replace the set.
    vek::detail::requireArg(C, "Centroid dataset address", fn);
    requireSameFeatures(Z, *C, fn);
    return *C;
}

// ---- Nearest samples from centroids ----

// The checks both builders make, in their order, reported under fn.
void requireClustering(const vekDataSet *Zorig, const vekDataSet *Zclust, const vekDataSet *Zcent, const char *fn) {
    requireDataSet(Zorig, fn);
    vek::detail::requireRecord(Zclust, fn, "Clustered dataset");
    vek::detail::requireRecord(Zcent, fn, "Centroid dataset");
    // Position s has to mean the same sample in both sets: the clusters and distances are read
    // from Zclust, while the samples handed out are taken from Zorig at the same index.
    if (Zorig->nsamples != Zclust->nsamples)
        vekError("Incompatible Original and Clustered Dataset: num of samples is different (%d - %d)", fn,
                 Zorig->nsamples, Zclust->nsamples);
    if (Zclust->nfeats != Zcent->nfeats)
        vekError("Incompatible Clustered and Centroid Dataset: num of feats is different (%d - %d)", fn, Zclust->nfeats,
                 Zcent->nfeats);
}

// Every sample's cluster, its label - 1, must name a centroid.
void requireLabels(const vekDataSet *Zclust, int k, const char *fn) {
    for (int s = 0; s < Zclust->nsamples; s++) {
        const int l = Zclust->sample[s].label;
        // Labels count from 1 and centroids from 0, so label 1 means row 0. The label 0 would give
        // row -1 and is refused.
        if (l < 1 || l > k) vekError("Sample %d has label %d, outside 1..%d (the centroids)", fn, s, l, k);
    }
}

// The centroids in the source samples' space: mapped back through Zclust's PCA when it has one
// (Zclust's samples are then marked VEK_TRAIN), else copied.
DataSetPtr centroidsInSourceSpace(const vekDataSet *Zorig, vekDataSet *Zclust, const vekDataSet *Zcent, const char *fn) {
    std::printf("--> Including Centroids\n");
    DataSetPtr out;
    if (vekIsTransformedDataSetByPCA(Zclust)) {
        std::printf("--> Applying the PCA Inverse Transformation in Centroids\n\n");
        // This changes the status of the caller's samples, which is why Zclust is not const here
        // and in the two builders.
        vekSetStatus(Zclust, VEK_TRAIN);
        out.reset(vekInverseTransformTestDataSetByPCA(Zclust, Zcent));
    } else {
        out.reset(vekCopyDataSet(Zcent, true));
    }
    // Checked only now because the inverse transformation can change the number of features; the
    // copies into the result read Zorig->nfeats values from each centroid.
    if (out->nfeats != Zorig->nfeats)
        vekError("Incompatible Original and Centroid Dataset: num of feats is different (%d - %d)", fn, Zorig->nfeats,
                 out->nfeats);
    return out;
}

// The fields a built data set takes from a source sample, and its features.
void copyKept(const vekSample &src, vekSample &dst, int nfeats) {
    // The group is not carried over, and dst.feat must already have room for nfeats values.
    dst.truelabel = src.truelabel;
    dst.label = src.label;
    dst.id = src.id;
    dst.weight = src.weight;
    dst.status = src.status;
    copyRow(dst.feat, src.feat, static_cast<std::size_t>(std::max(nfeats, 0)));
}

} // namespace

extern "C" {

// The squared distance, without the root: (0, 0) and (3, 4) give 25. The root would not change
// which centroid is nearest, but totals and tolerances are in squared units.
float vekDistanceKmeans(const float *a, const float *b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

// A similarity and not a distance: larger means closer, so callers sort it in decreasing order.
// For vectors of unit length it is the cosine of their angle.
float vekDistanceSphericalKmeans(const float *a, const float *b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += a[i] * b[i];
    return sum;
}

// Alternates between assigning the samples to their nearest prototype and recomputing the
// prototypes, until the total distance settles or max_iterations updates have been made. The
// result goes into the groups, numbered from 1, and into ngroups, which can end below the
// requested k because empty clusters are removed.
void vekClusterDataSetByKMeans(vekDataSet *Z, int k, int max_iterations, bool kmedoids, bool grid_sampling,
                               bool verbose, float tolerance) {
    const char *fn = "vekClusterDataSetByKMeans";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    const int n = Z->nsamples, nf = Z->nfeats;
    if (k > n) vekError("The desired number of clusters can't be greather than the number of samples of the dataset", fn);
    if (k < 1) vekError("The desired number of clusters must be at least 1: %d", fn, k);
    // Each sample forms its own group, so there is nothing to iterate; no sample is marked as
    // prototype on this path.
    if (k == n) {
        for (int s = 0; s < n; s++) Z->sample[s].group = s + 1;
        Z->ngroups = n;
        return;
    }

    Buffer<int> seeds;
    // The grid decides the final number of clusters and writes it back into k. The arrays below
    // are sized by k, so they have to be allocated after this choice.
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
        // Starting rep at the seeds gives a valid representative even if no update runs.
        rep[c] = seeds[c];
        copyRow(proto.get() + c * nfz, X + static_cast<std::size_t>(seeds[c]) * nfz, nfz);
    }
    Buffer<int> nearest(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<float> dist(allocArray<float>(static_cast<std::size_t>(n), fn));
    // The clusters of the last update (all in cluster 0 until one runs).
    Buffer<int> updated(allocArray<int>(static_cast<std::size_t>(n), fn));
    // The samples do not change during the run, so their squared norms are computed once and
    // reused in all iterations.
    const Buffer<float> sqx = vek::detail::screen::squaredNorms(X, n, nf, fn);

    // The huge start value keeps the first comparison with an ordinary tolerance from ending the
    // run before there is a previous total.
    float previous = FLT_MAX;
    int i = 0;
    // The total of the distances can end the loop only under a positive tolerance (|a - b| < t is
    // false for every t <= 0 and for NaN); otherwise no distance is needed, only the nearest.
    const bool totals = tolerance > 0.0f;
    while (max_iterations >= 1) {
        if (verbose) std::printf("iter nb: %d\n", i);
        vek::detail::nearestCentroids(Measure::Squared, X, sqx.get(), n, nf, proto.get(), nfz, k, nearest.get(),
                                      totals ? dist.get() : nullptr, i > 0, fn);
        float total = 0.0f;
        if (totals) {
            for (int s = 0; s < n; s++) total += dist[s];
            // Stopping here, before the new assignment is copied, leaves the groups and the
            // prototypes as the last update made them, so the two still belong together.
            if (std::fabs(total - previous) < tolerance) break;
        }

        // From here on the relabelling of empty clusters works on this copy, and nearest keeps
        // what the kernel wrote.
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
                // What is moved is still the sum, not the mean, so the count has to move with it
                // for the later division.
                count[e] = count[last];
                copyRow(mean.get() + e * nfz, mean.get() + last * nfz, nfz);
                for (int s = 0; s < n; s++) {
                    if (updated[s] == last) updated[s] = e;
                }
            }
            // k stays at least 1, because there is at least one sample and its cluster has a count
            // above zero.
            k--;
            e = 0;
        }
        const int nt = threadsFor(static_cast<long long>(k) * nf);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        // Dividing after the empty clusters are gone means that no count is zero.
        for (int c = 0; c < k; c++) {
            float *m = mean.get() + static_cast<std::size_t>(c) * nfz;
            for (int j = 0; j < nf; j++) m[j] /= static_cast<float>(count[c]);
        }
        if (kmedoids) {
            // The mean serves only to find the member nearest to it; that member becomes the
            // prototype, and rep remembers which sample it is.
            nearestMembers(X, n, nf, updated.get(), mean.get(), k, dist.get(), rep.get(), fn);
            for (int c = 0; c < k; c++)
                copyRow(proto.get() + c * nfz, X + static_cast<std::size_t>(rep[c]) * nfz, nfz);
        } else {
            copyRow(proto.get(), mean.get(), static_cast<std::size_t>(k) * nfz);
        }
        i++;
        // i counts finished updates, so max_iterations = 3 allows three of them, and the loop
        // leaves without another assignment.
        if (i == max_iterations) break;
        previous = total;
    }

    // Representatives of the clusters that have members: the final medoids, or the members nearest
    // the final means (the prototypes; the seeds when no update ran).
    Buffer<int> member(allocArray<int>(static_cast<std::size_t>(k), fn));
    // If no update ran, all samples count as cluster 0 and the other clusters report -1, which the
    // loop below skips.
    nearestMembers(X, n, nf, updated.get(), proto.get(), k, dist.get(), member.get(), fn);
    for (int c = 0; c < k; c++) {
        if (member[c] < 0) continue;
        // The bits are added to the status, so flags that a sample already carries are kept.
        Z->sample[kmedoids ? rep[c] : member[c]].status |= VEK_PROTOTYPE | VEK_CENTROID;
    }
    for (int s = 0; s < n; s++) Z->sample[s].group = updated[s] + 1;
    Z->ngroups = k;
}

vekDataSet *vekKmeansInitCentroidsFromSamples(const vekDataSet *Z, int k) {
    return centroidsFromSamples(Z, k, "vekKmeansInitCentroidsFromSamples");
}

// Unlike drawing centroids from samples, this uses nothing of Z but its number of features, so k
// may exceed the number of samples and may be 0.
vekDataSet *vekKmeansInitCentroidsRandomNormal(const vekDataSet *Z, int k) {
    const char *fn = "vekKmeansInitCentroidsRandomNormal";
    requireDataSet(Z, fn);
    if (k < 0) vekError("The number of centroids must not be negative: %d", fn, k);
    const int nf = Z->nfeats;
    DataSetPtr C(vekCreateDataSet(k, nf));
    // The random numbers are drawn feature by feature across the centroids. Swapping the two loops
    // would give different centroids for the same random sequence.
    for (int j = 0; j < nf; j++) {
        for (int c = 0; c < k; c++) C->sample[c].feat[j] = vekRandomNormalFloat(0.0f, 1.0f);
    }
    for (int c = 0; c < k; c++) {
        float *v = C->sample[c].feat;
        float s = 0.0f;
        for (int j = 0; j < nf; j++) s += v[j] * v[j];
        const float length = std::sqrt(s);
        // Only vectors longer than 1 are scaled: (3, 4) becomes (0.6, 0.8), while (0.3, 0.4) with
        // length 0.5 stays. All centroids thus lie within the unit ball, and a zero vector is not
        // divided by zero.
        if (length > 1.0f) {
            for (int j = 0; j < nf; j++) v[j] /= length;
        }
    }
    return C.release();
}

// The caller provides dist with room for samples times centroids floats; the distance of sample s
// to centroid c is at s * C->nsamples + c, the layout that vekChooseAllClustersFromDistances
// reads.
void vekCalcAllDistances(const vekDataSet *Z, const vekDataSet *C, float *dist) {
    const char *fn = "vekCalcAllDistances";
    requireSameFeatures(Z, C, fn);
    vek::detail::requireArg(dist, "Distance table", fn);
    allDistances(Z, C, dist, fn);
}

void vekChooseAllClustersFromDistances(const vekDataSet *Z, const vekDataSet *C, const float *dist, int *assignment) {
    const char *fn = "vekChooseAllClustersFromDistances";
    requireDataSet(Z, fn);
    vek::detail::requireRecord(C, fn, "Centroid dataset");
    vek::detail::requireArg(dist, "Distance table", fn);
    vek::detail::requireArg(assignment, "Assignment", fn);
    // The choice reads column 0 of each row before comparing, so one centroid is the minimum.
    if (C->nsamples < 1) vekError("The centroid dataset has no centroid", fn);
    chooseAll(Z->nsamples, C->nsamples, dist, assignment);
}

float vekCalcTotalDistance(const vekDataSet *Z, const vekDataSet *C, const int *assignment) {
    const char *fn = "vekCalcTotalDistance";
    requireSameFeatures(Z, C, fn);
    // Samples assigned -1 are accepted here, unlike in the centroid updates, and are left out of
    // the total.
    requireAssignment(Z, C, assignment, true, fn);
    return totalDistance(Z, C, assignment);
}

// Returns false, with all centroids set to zero, when some centroid has no member.
bool vekCalcClusterCentroids(int medoid, const vekDataSet *Z, vekDataSet *C, const int *assignment) {
    return updateCentroids(medoid, Z, C, assignment, false, "vekCalcClusterCentroids");
}

// Here the old centroid counts as one more member of its cluster, which damps the move. When some
// centroid has no member it returns false and the centroids stay as they were.
bool vekCalcClusterCentroids2(int medoid, const vekDataSet *Z, vekDataSet *C, const int *assignment) {
    std::printf("------- vekCalcClusterCentroids2\n");
    return updateCentroids(medoid, Z, C, assignment, true, "vekCalcClusterCentroids2");
}

void vekGetClusterMemberCount(const vekDataSet *Z, const vekDataSet *C, const int *assignment, int *counts) {
    const char *fn = "vekGetClusterMemberCount";
    requireDataSet(Z, fn);
    vek::detail::requireRecord(C, fn, "Centroid dataset");
    requireAssignment(Z, C, assignment, false, fn);
    vek::detail::requireArg(counts, "Counts", fn);
    // counts needs room for one int per centroid. It is cleared here, so its earlier content does
    // not matter.
    std::fill_n(counts, C->nsamples, 0);
    for (int s = 0; s < Z->nsamples; s++) counts[assignment[s]]++;
}

void vekClusterDiag(const vekDataSet *Z, const vekDataSet *C, const int *assignment) {
    const char *fn = "vekClusterDiag";
    requireSameFeatures(Z, C, fn);
    Buffer<int> counts(allocArray<int>(static_cast<std::size_t>(std::max(C->nsamples, 1)), fn));
    // This call also checks the assignment, so no separate check is made before the printing.
    vekGetClusterMemberCount(Z, C, assignment, counts.get());
    std::printf("  Final clusters \n");
    for (int c = 0; c < C->nsamples; c++) {
        const float *v = C->sample[c].feat;
        char centre[64];
        // At most the first two coordinates are printed, whatever the number of features; the norm
        // further down uses all of them.
        if (Z->nfeats >= 2) {
            vek::detail::formatC(centre, sizeof centre, "%.1f %.1f", v[0], v[1]);
        } else if (Z->nfeats == 1) {
            vek::detail::formatC(centre, sizeof centre, "%.1f", v[0]);
        } else {
            centre[0] = '\0';
        }
        float s = 0.0f;
        for (int j = 0; j < Z->nfeats; j++) s += v[j] * v[j];
        vek::detail::printC(stdout, "    cluster %d:     members: %8d, centroid (%s), norm: %f \n", c, counts[c],
                            centre, std::sqrt(s));
    }
}

void copy_assignment_array(int n, const int *src, int *dst) {
    if (n > 0) std::memcpy(dst, src, sizeof(int) * static_cast<std::size_t>(n));
}

int assignment_change_count(int n, const int *a, const int *b) {
    int changes = 0;
    for (int i = 0; i < n; i++) changes += a[i] != b[i];
    return changes;
}

// Iterates on the caller's centroid set and may replace it: when a cluster is empty, new centroids
// are drawn from the samples, possibly fewer than before. Callers must therefore read *Cp again
// after the run. The clusters go into the labels, numbered from 1.
void vekKmeansRun(int medoid, vekDataSet *Z, vekDataSet **Cp, int max_iterations, float min_improvement) {
    vekDataSet *C = runCentroids(Z, Cp, kRun);
    requireFiniteFeatures(Z, kRun);
    const int n = Z->nsamples, nf = Z->nfeats;
    int k = C->nsamples;
    if (n == k) {
        for (int c = 0; c < k; c++) copyRow(C->sample[c].feat, Z->sample[c].feat, static_cast<std::size_t>(nf));
        return;
    }
    if (n < k) vekError("Number of samples (%d) smaller than the number of required centroids (%d)", kRun, n, k);
    if (k < 1) vekError("The centroid dataset has no centroid", kRun);
    // Sized for the initial k, which is enough because k can only shrink during the run.
    Buffer<float> dist = runArray<float>(static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
    Buffer<int> assignment = runArray<int>(static_cast<std::size_t>(n));
    Buffer<int> previous = runArray<int>(static_cast<std::size_t>(n));
    // Captures by reference, so each call sees the current k and the current centroid set. The
    // local C is not used beyond this point because the set it points to may be destroyed.
    const auto assign = [&] {
        allDistances(Z, *Cp, dist.get(), kRun);
        chooseAll(n, k, dist.get(), assignment.get());
    };
    assign();
    copy_assignment_array(n, assignment.get(), previous.get());
    int i = 0;
    float preverr = FLT_MAX;
    while (max_iterations > 0) {
        // Repeats until all clusters have members. Each failure replaces all centroids by a fresh
        // draw and assigns again; after max_iterations such draws without success, k is lowered
        // and the attempts start over.
        for (int attempts = 0; !updateCentroids(medoid, Z, *Cp, assignment.get(), false, kRun);) {
            if (attempts == max_iterations) {
                // The rule keeps small k as it is; then one less, so that a run always ends.
                int fewer = static_cast<int>(k * 0.9 + 0.5);
                // The rounding gives 9 for k = 10, but for k = 4 it computes 4.1 and so 4 again,
                // and this line lowers it to 3.
                if (fewer >= k) fewer = k - 1;
                // With a single centroid all samples belong to it and the update succeeds, so the
                // reduction ends there at the latest.
                k = std::max(fewer, 1);
                std::printf("reducing k: %d\n", k);
                std::fflush(stdout);
                i = 0;
                attempts = 0;
                // Errors for different k are not comparable, so the improvement test starts
                // afresh.
                preverr = FLT_MAX;
            } else {
                attempts++;
            }
            // The new set is complete before the old one is destroyed, so *Cp points at a whole
            // set after each step.
            vekDataSet *fresh = centroidsFromSamples(Z, k, kRun);
            vekDestroyDataSet(Cp);
            *Cp = fresh;
            copy_assignment_array(n, assignment.get(), previous.get());
            assign();
        }
        // Measured against the centroids just updated, with the assignment they were computed
        // from.
        const float err = totalDistance(Z, *Cp, assignment.get());
        // The difference is signed: with a min_improvement of zero or more, an error that grows
        // also stops the run.
        if (preverr - err < min_improvement) {
            copy_assignment_array(n, previous.get(), assignment.get());
            // After going back to the earlier assignment, the centroids are recomputed from it so
            // that both describe the same round.
            updateCentroids(medoid, Z, *Cp, assignment.get(), false, kRun);
            break;
        }
        copy_assignment_array(n, assignment.get(), previous.get());
        assign();
        // If no sample changed, the centroids already are the ones this assignment produces, and a
        // further round would repeat itself.
        if (assignment_change_count(n, assignment.get(), previous.get()) == 0) break;
        vek::detail::printC(stdout, "Iteration: %d with error: %f\n", i, static_cast<double>(err));
        i++;
        // On leaving here the labels are those nearest to the final centroids, while the centroids
        // come from the assignment before.
        if (i >= max_iterations) break;
        preverr = err;
    }
    for (int s = 0; s < n; s++) Z->sample[s].label = assignment[s] + 1;
    Z->ngroups = k;
}

// Updates the caller's centroid set in place without replacing it, and does not redraw or remove
// empty clusters. Labels and groups are both written, numbered from 0 here, not from 1 as in
// vekKmeansRun.
void vekSimpleKmeansRun(vekDataSet *Z, vekDataSet **Cp, int max_iterations, float min_improvement) {
    const char *fn = "vekSimpleKmeansRun";
    vekDataSet *C = runCentroids(Z, Cp, fn);
    requireFiniteFeatures(Z, fn);
    const int n = Z->nsamples, k = C->nsamples, nf = Z->nfeats;
    if (k < 1) vekError("The centroid dataset has no centroid", fn);
    Buffer<float> dist = runArray<float>(static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
    Buffer<int> assignment = runArray<int>(static_cast<std::size_t>(n));
    Buffer<int> count(allocArray<int>(static_cast<std::size_t>(k), fn));
    Buffer<int> before(allocArray<int>(static_cast<std::size_t>(k), fn));
    Buffer<float> sums(allocArray<float>(rowsOf(k, nf), fn));
    const vek::detail::FeatureBlock block(Z, fn);
    float preverr = FLT_MAX;
    for (int i = 0;; i++) {
        allDistances(Z, C, dist.get(), fn);
        chooseAll(n, k, dist.get(), assignment.get());
        // The mean per sample, so min_improvement does not have to grow with the size of the data
        // set.
        const float err = totalDistance(Z, C, assignment.get()) / static_cast<float>(n);
        // Tested after the assignment and before the update, so the labels written at the end
        // refer to the centroids as they are returned. At most max_iterations updates are made,
        // and with 0 the given centroids are just applied.
        if (std::fabs(err - preverr) < min_improvement || i >= max_iterations) break;
        // Each member adds its features divided by its centroid's count.
        std::fill_n(count.get(), k, 0);
        for (int s = 0; s < n; s++) count[assignment[s]]++;
        const int *a = assignment.get(), *members = before.get();
        // clusterSums clears and refills count while it runs, so the divisors have to come from a
        // separate copy.
        std::copy_n(count.get(), k, before.get());
        // Each term is divided before it is added: members 2 and 4 give 1 + 2 = 3. The divisor is
        // at least 1 because the sample itself was counted, and a centroid without members keeps a
        // sum of zero and becomes the zero vector.
        clusterSums(block.data(), n, nf, a, k, sums.get(), count.get(), false,
                    [a, members](int s, float x) { return x / static_cast<float>(members[a[s]]); });
        scatterRows(sums.get(), C);
        preverr = err;
    }
    for (int s = 0; s < n; s++) Z->sample[s].label = Z->sample[s].group = assignment[s];
    Z->ngroups = k;
}

// Works with directions: centroids are kept at unit length and samples join the one with the
// largest absolute dot product. The set behind *Cp is replaced at the start and in each round, so
// earlier pointers to it do not survive the call.
void vekSphericalKmeansRun(vekDataSet *Z, vekDataSet **Cp, int iterations) {
    vekDataSet *C = runCentroids(Z, Cp, kRun);
    requireFiniteFeatures(Z, "vekSphericalKmeansRun");
    const int n = Z->nsamples, k = C->nsamples, nf = C->nfeats;
    const std::size_t nfz = static_cast<std::size_t>(nf);
    if (n == k) {
        for (int c = 0; c < k; c++) copyRow(C->sample[c].feat, Z->sample[c].feat, nfz);
        return;
    }
    if (n < k) vekError("Number of samples (%d) smaller than the number of required centroids (%d)", kRun, n, k);
    if (k < 1) vekError("The centroid dataset has no centroid", kRun);
    Buffer<float> acc = runArray<float>(rowsOf(k, nf));
    Buffer<float> sim = runArray<float>(static_cast<std::size_t>(n));
    Buffer<int> count = runArray<int>(static_cast<std::size_t>(k));
    Buffer<int> assignment = runArray<int>(static_cast<std::size_t>(n));
    const vek::detail::FeatureBlock block(Z, kRun);
    // The similarities are only comparable between centroids of equal length, so the set is
    // normalised before the first round as well.
    unitNorm(Cp);
    const int nt = threadsFor(static_cast<long long>(n) * k * std::max(nf, 1));
    // Each thread needs a row of k similarities of its own; keeping one row per thread avoids a
    // table of n times k.
    vek::detail::LaneScratch scratch(nt, nf, k, kRun);
    for (int it = 0; it < iterations; it++) {
        // unitNorm has replaced the set since C was last read, so the pointer has to be taken
        // again in each round.
        C = *Cp;
        const Buffer<float> panels = vek::detail::panelsOf([C](int c) { return C->sample[c].feat; }, k, nf, kRun);
        // The centroid of largest absolute similarity (the lower on ties), and that similarity.
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int s = 0; s < n; s++) {
            const int t = omp_get_thread_num();
            float *row = scratch.rowOf(t);
            vek::detail::toPanels(Measure::Dot, Z->sample[s].feat, nf, panels.get(), k, scratch.ones8.get(),
                                  scratch.a8Of(t), row);
            // The sign is ignored in the choice: a similarity of -0.9 beats 0.5.
            const int best = firstLargestMagnitude(row, k);
            assignment[s] = best;
            sim[s] = row[best];
        }
        // The similarity keeps its sign as the weight, so an opposed sample is turned round before
        // it is added. For centroid (1, 0) and sample (-1, 0) the weight is -1 and the term is (1,
        // 0), which supports the centroid instead of cancelling it.
        const float *similarity = sim.get();
        clusterSums(block.data(), n, nf, assignment.get(), k, acc.get(), count.get(), false,
                    [similarity](int s, float x) { return similarity[s] * x; });
        for (int c = 0; c < k; c++) {
            float *v = C->sample[c].feat;
            if (count[c] > 0) {
                // The sum is not divided by the count, because the normalisation after the loop
                // removes its length anyway.
                copyRow(v, acc.get() + c * nfz, nfz);
            } else {
                // A centroid without members restarts in a random direction. This loop is serial,
                // so the random numbers are drawn in centroid order whatever the number of
                // threads.
                for (int j = 0; j < nf; j++) v[j] = vekRandomNormalFloat(0.0f, 1.0f);
            }
        }
        unitNorm(Cp);
    }
    // Without a round no sample was assigned, and all of them get label 1.
    if (iterations <= 0) std::fill_n(assignment.get(), n, 0);
    for (int s = 0; s < n; s++) Z->sample[s].label = assignment[s] + 1;
    Z->ngroups = k;
}

// Keeps the m nearest members of each cluster and writes them cluster by cluster, nearest first.
// Distances are measured in the clustered space, while the samples returned come from Zorig.
vekDataSet *vekNearestSamplesFromCentroids(const vekDataSet *Zorig, vekDataSet *Zclust, const vekDataSet *Zcent, int m,
                                           bool include_centroids) {
    const char *fn = "vekNearestSamplesFromCentroids";
    requireDataSet(Zorig, fn);
    // The result is declared to have one class, which is true only if the source has one.
    if (Zorig->nclasses != 1)
        vekError("Invalid Number of Classes from the Original Dataset... Zorig->nclasses must be 1", fn);
    requireClustering(Zorig, Zclust, Zcent, fn);
    if (m < 1) vekError("Invalid number of samples per cluster: %d", fn, m);
    const int k = Zcent->nsamples, nf = Zclust->nfeats;
    requireLabels(Zclust, k, fn);
    DataSetPtr centres;
    if (include_centroids) centres = centroidsInSourceSpace(Zorig, Zclust, Zcent, fn);
    const std::size_t mz = static_cast<std::size_t>(m);
    // Each cluster owns m consecutive slots, kept sorted by rising distance; sloti names the
    // sample in each slot, with -1 for a slot still empty.
    Buffer<float> slotd(allocArray<float>(static_cast<std::size_t>(std::max(k, 1)) * mz, fn));
    Buffer<int> sloti(allocArray<int>(static_cast<std::size_t>(std::max(k, 1)) * mz, fn));
    std::fill_n(slotd.get(), static_cast<std::size_t>(k) * mz, FLT_MAX);
    std::fill_n(sloti.get(), static_cast<std::size_t>(k) * mz, -1);
    for (int s = 0; s < Zclust->nsamples; s++) {
        const int c = Zclust->sample[s].label - 1;
        const float d = vekDistanceKmeans(Zclust->sample[s].feat, Zcent->sample[c].feat, nf);
        float *dc = slotd.get() + c * mz;
        int *ic = sloti.get() + c * mz;
        int j = 0;
        while (j < m && !(dc[j] > d)) j++;
        // Equal distances stay ahead of the new one, so the earlier sample wins a tie. If all m
        // slots hold distances no larger than d, the sample is dropped.
        if (j == m) continue;
        // Shifts from the end so that nothing is overwritten before it is moved. With m = 2, slots
        // 1 and 5 and d = 3, the 5 falls out and the slots become 1 and 3.
        for (int q = m - 1; q > j; q--) {
            dc[q] = dc[q - 1];
            ic[q] = ic[q - 1];
        }
        dc[j] = d;
        ic[j] = s;
    }
    // Slots fill from the front, so the first -1 marks the number found. The result has a fixed m
    // places per cluster, so a cluster with fewer members is an error.
    for (int c = 0; c < k; c++) {
        int filled = 0;
        while (filled < m && sloti[c * mz + filled] >= 0) filled++;
        if (filled < m) vekError("Cluster %d doesn't have m = %d samples --- %d/%d\n", fn, c + 1, m, filled, m);
    }
    DataSetPtr out(vekCreateDataSet(k * m, Zorig->nfeats));
    out->nclasses = 1;
    for (int c = 0; c < k; c++) {
        for (int j = 0; j < m; j++)
            copyKept(Zorig->sample[sloti[c * mz + j]], out->sample[c * m + j], Zorig->nfeats);
        // The centroid replaces the last and farthest of the m samples: m = 3 gives two samples
        // and the centroid, m = 1 the centroid alone. The size of the result is the same with or
        // without centroids.
        if (centres) copyKept(centres->sample[c], out->sample[c * m + m - 1], Zorig->nfeats);
    }
    return out.release();
}

// Returns all samples of Zorig, reordered so that the ones closest to their centroids come first
// and the clusters alternate. Any leading part of the result thus draws on the clusters as evenly
// as their sizes allow.
vekDataSet *vekBuildDataSetAsNearestSamplesFromCentroids(const vekDataSet *Zorig, vekDataSet *Zclust,
                                                         const vekDataSet *Zcent, bool include_centroids,
                                                         const char *kmeans_type) {
    const char *fn = "vekBuildDataSetAsNearestSamplesFromCentroids";
    requireClustering(Zorig, Zclust, Zcent, fn);
    vek::detail::requireArg(kmeans_type, "K-means type", fn);
    const bool spherical = std::strcmp(kmeans_type, "spherical") == 0;
    if (!spherical && std::strcmp(kmeans_type, "kmeans") != 0)
        vekError("Invalid k-means type \"%s\": \"kmeans\" or \"spherical\"", fn, kmeans_type);
    const int k = Zcent->nsamples, n = Zclust->nsamples, nf = Zclust->nfeats;
    requireLabels(Zclust, k, fn);
    DataSetPtr centres;
    if (include_centroids) centres = centroidsInSourceSpace(Zorig, Zclust, Zcent, fn);
    // Members of each cluster in sample order, with their distances (similarities).
    Buffer<int> start(allocArray<int>(static_cast<std::size_t>(k) + 1, fn));
    // Labels start at 1, so cluster c is counted in start[c + 1] and start[0] stays 0, as the
    // running sum below needs. The counts rely on allocArray returning zeros.
    for (int s = 0; s < n; s++) start[Zclust->sample[s].label]++;
    for (int c = 0; c < k; c++) std::printf("Cluster: %d - %d samples\n", c + 1, start[c + 1]);
    std::printf("\n");
    // Turns sizes into offsets: sizes 2, 0, 3 give 0, 2, 2, 5, so cluster c occupies start[c] up
    // to but not including start[c + 1], and an empty cluster has equal bounds.
    for (int c = 0; c < k; c++) start[c + 1] += start[c];
    Buffer<int> index(allocArray<int>(static_cast<std::size_t>(std::max(n, 1)), fn));
    Buffer<float> key(allocArray<float>(static_cast<std::size_t>(std::max(n, 1)), fn));
    {
        Buffer<int> next(allocArray<int>(static_cast<std::size_t>(std::max(k, 1)), fn));
        // The write positions advance in a copy, because start is still needed as the cluster
        // bounds for the sort and the final passes.
        std::copy_n(start.get(), k, next.get());
        for (int s = 0; s < n; s++) {
            const int c = Zclust->sample[s].label - 1;
            const float *x = Zclust->sample[s].feat, *centre = Zcent->sample[c].feat;
            key[next[c]] = spherical ? vekDistanceSphericalKmeans(x, centre, nf) : vekDistanceKmeans(x, centre, nf);
            index[next[c]++] = s;
        }
    }
    for (int c = 0; c < k; c++) {
        // The sort takes inclusive bounds and moves index along with key. Nearest first means
        // rising distances but falling similarities, hence the two orders.
        if (start[c + 1] - start[c] > 1)
            vekFQuickSort(key.get(), index.get(), start[c], start[c + 1] - 1, spherical ? VEK_DECREASING : VEK_INCREASING);
    }
    // Here the centroids are added to the samples, so the result has n + k entries when they are
    // included.
    DataSetPtr out(vekCreateDataSet(n + (centres ? k : 0), Zorig->nfeats));
    int pos = 0;
    if (centres) {
        for (int c = 0; c < k; c++) copyKept(centres->sample[c], out->sample[pos++], Zorig->nfeats);
    }
    // Passes: the next nearest member of every cluster that has one left, clusters in order.
    for (int rank = 0; pos < out->nsamples; rank++) {
        for (int c = 0; c < k; c++) {
            // With sizes 2, 0, 3, passes 0 and 1 each take one sample from the first and the third
            // cluster, and pass 2 takes the last one of the third. Each sample is placed once, so
            // pos reaches the size of the result and the outer loop ends.
            if (start[c] + rank < start[c + 1]) copyKept(Zorig->sample[index[start[c] + rank]], out->sample[pos++], Zorig->nfeats);
        }
    }
    return out.release();
}

} // extern "C"
