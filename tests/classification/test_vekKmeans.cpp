/*
 * Checks k-means clustering and its fast distance kernels by replaying them with plain scalar
 * loops and comparing the results, in many places bit for bit. Small helpers redraw the seeds,
 * assign samples to centres and read back groups, labels and representative marks. The random
 * generator and the OpenMP thread count are shared by the whole process, so tests reseed right
 * before a run they replay and restore the thread count after changing it. Later tests cover the
 * functions that work on a separate centroid data set, and those that order samples by their
 * distance to the centroids.
 */
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dataset/dataset_helpers.hpp"
#include "dataset/detail/centroids.hpp"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDistanceFunctions.h"
#include "vekImage.h"
#include "vekKmeans.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace kmeans_clustering {

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::fatalOf;
using vek::test::randomDataSet;
using vek::test::stdoutOf;

// A representative carries both bits at once; marked() ignores a sample that has only one of them.
constexpr unsigned kRep = VEK_PROTOTYPE | VEK_CENTROID;

std::vector<int> groupsOf(const vekDataSet *Z) {
    std::vector<int> g;
    for (int i = 0; i < Z->nsamples; i++) g.push_back(Z->sample[i].group);
    return g;
}

std::vector<int> labelsOf(const vekDataSet *Z) {
    std::vector<int> l;
    for (int i = 0; i < Z->nsamples; i++) l.push_back(Z->sample[i].label);
    return l;
}

std::vector<int> marked(const vekDataSet *Z) {
    std::vector<int> p;
    for (int i = 0; i < Z->nsamples; i++) {
        if ((Z->sample[i].status & kRep) == kRep) p.push_back(i);
    }
    return p;
}

// The seeds of a run after vekRandomSeed(seed): positions drawn from [0, t], a sample taken on
// the (skips + 1)-th draw that hits it and swapped to t.
std::vector<int> drawSeeds(unsigned seed, int n, int k, int skips) {
    vekRandomSeed(seed);
    std::vector<int> index(n), left(n, skips), out;
    for (int i = 0; i < n; i++) index[i] = i;
    int t = n - 1;
    while (static_cast<int>(out.size()) < k) {
        // A draw that is skipped still uses up a random number, so the replay has to make it too
        // in order to stay in step.
        const int r = vekRandomInteger(0, t);
        if (left[r] > 0) {
            left[r]--;
            continue;
        }
        out.push_back(index[r]);
        // The taken sample moves behind t, out of the range of later draws, and the sample from
        // position t fills the gap.
        std::swap(index[r], index[t]);
        // The skip counters move with their samples; otherwise the sample moved to r would inherit
        // the used-up counter of the one just taken.
        std::swap(left[r], left[t]);
        t--;
    }
    return out;
}

// Cluster (0-based) of every sample: the first of the smallest vekDistanceKmeans to the centres.
std::vector<int> assign(const vekDataSet *Z, const std::vector<std::vector<float>> &centres) {
    std::vector<int> out;
    for (int s = 0; s < Z->nsamples; s++) {
        int best = 0;
        float bestd = vekDistanceKmeans(Z->sample[s].feat, centres[0].data(), Z->nfeats);
        for (std::size_t c = 1; c < centres.size(); c++) {
            const float d = vekDistanceKmeans(Z->sample[s].feat, centres[c].data(), Z->nfeats);
            if (d < bestd) {
                best = static_cast<int>(c);
                bestd = d;
            }
        }
        out.push_back(best);
    }
    return out;
}

// By hand: (4 - 1)^2 + (6 - 2)^2 = 25, and 1 * 4 + 2 * 6 = 16. A length of zero or below gives 0
// without reading the arrays.
TEST(KmeansMeasures, SquaredDistanceAndDotProduct) {
    const float a[] = {1, 2}, b[] = {4, 6};
    EXPECT_EQ(vekDistanceKmeans(a, b, 2), 25.0f);
    EXPECT_EQ(vekDistanceSphericalKmeans(a, b, 2), 16.0f);
    EXPECT_EQ(vekDistanceKmeans(a, b, 0), 0.0f);
    EXPECT_EQ(vekDistanceSphericalKmeans(a, b, -3), 0.0f);
    // Summed in index order in single precision: 1e8 + 1 + ... is not reassociated.
    const float big[] = {1e4f, 1, 1}, zero[] = {0, 0, 0};
    // Neighbouring floats are 8 apart near 1e8, so each added 1 rounds away and the expected value
    // is 1e8 itself.
    EXPECT_EQ(vekDistanceKmeans(big, zero, 3), (1e8f + 1.0f) + 1.0f);
}

// With k equal to the number of samples, each sample becomes its own group, numbered by position.
// Samples 0 and 2 are equal vectors and still get groups 1 and 3.
TEST(ClusterDataSetByKMeans, AsManyClustersAsSamplesNumbersThemInOrder) {
    DataSet Z = dataSetOf({{3, 1}, {0, 0}, {3, 1}}, 2);
    Z->sample[1].status = VEK_TRAIN;
    // After the set, the arguments are the number of clusters, the maximum number of updates, the
    // flags for medoids, grid seeds and verbose output, and the tolerance.
    vekClusterDataSetByKMeans(Z.get(), 3, 10, false, false, false, 0.0f);
    EXPECT_EQ(groupsOf(Z.get()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Z->ngroups, 3);
    // This shortcut marks no representatives: the statuses are as they were before the call.
    EXPECT_EQ(Z->sample[0].status, static_cast<unsigned>(VEK_UNKNOWN));
    EXPECT_EQ(Z->sample[1].status, static_cast<unsigned>(VEK_TRAIN));
}

// The cluster count must lie between 1 and the number of samples; 4 and 0 fall just outside that
// range for three samples.
TEST(ClusterDataSetByKMeans, RefusesBadArguments) {
    DataSet Z = dataSetOf({{0}, {1}, {2}}, 1);
    const std::string fn = "vekClusterDataSetByKMeans: ";
    EXPECT_EQ(fatalOf([&] { vekClusterDataSetByKMeans(Z.get(), 4, 5, false, false, false, 0.0f); }),
              fn + "The desired number of clusters can't be greather than the number of samples of the dataset");
    EXPECT_EQ(fatalOf([&] { vekClusterDataSetByKMeans(Z.get(), 0, 5, false, false, false, 0.0f); }),
              fn + "The desired number of clusters must be at least 1: 0");
    EXPECT_EQ(fatalOf([&] { vekClusterDataSetByKMeans(nullptr, 1, 5, false, false, false, 0.0f); }),
              fn + "Dataset is NULL");
}

// One update from replayed seeds: the groups are the nearest seeds (ties to the lower cluster on a
// grid of repeated integer values), and the representative of each group is its member nearest
// the group's mean.
TEST(ClusterDataSetByKMeans, OneUpdateFollowsTheReplayedSeedsAndBreaksTiesLow) {
    std::mt19937 gen(7);
    // Two features with 7 values each allow 49 vectors, so 60 rows are certain to contain repeats,
    // and equal distances are common.
    std::uniform_int_distribution<int> u(0, 6);
    std::vector<std::vector<float>> rows(60);
    for (auto &r : rows) r = {static_cast<float>(u(gen)), static_cast<float>(u(gen))};
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        DataSet Z = dataSetOf(rows, 2);
        const int k = 6;
        // The replay uses 5 skips, so a sample becomes a seed on the sixth draw that hits it.
        const std::vector<int> seeds = drawSeeds(seed, Z->nsamples, k, 5);
        std::vector<std::vector<float>> centres;
        for (int s : seeds) centres.push_back(rows[s]);
        const std::vector<int> expect = assign(Z.get(), centres);
        // drawSeeds has moved the generator on, so it is seeded again to give the library the same
        // draws.
        vekRandomSeed(seed);
        vekClusterDataSetByKMeans(Z.get(), k, 1, false, false, false, 0.0f);
        // Seeds of equal vectors leave the higher cluster empty; it then takes the highest
        // cluster's number. Compare as partitions with the lowest member's cluster numbering.
        std::set<std::pair<int, int>> pairs;
        // Collects the distinct combinations of expected cluster and actual group. The two
        // partitions are equal when there are as many combinations as clusters and as groups. If
        // cluster 2 were split over groups 3 and 4, two combinations would face one cluster.
        for (int s = 0; s < Z->nsamples; s++) pairs.insert({expect[s], Z->sample[s].group});
        std::set<int> a, b;
        for (auto [x, y] : pairs) {
            a.insert(x);
            b.insert(y);
        }
        EXPECT_EQ(pairs.size(), a.size()) << "seed " << seed;
        EXPECT_EQ(pairs.size(), b.size()) << "seed " << seed;
        EXPECT_EQ(Z->ngroups, static_cast<int>(a.size()));
        // Without duplicate seed vectors no cluster empties and the numbering is the seeds' own.
        std::set<std::vector<float>> distinct(centres.begin(), centres.end());
        if (distinct.size() == centres.size()) {
            // The helper counts clusters from 0, the library's groups start at 1.
            for (int s = 0; s < Z->nsamples; s++) EXPECT_EQ(Z->sample[s].group, expect[s] + 1);
        }
        // One representative per group: the first member at the smallest distance to the mean.
        const std::vector<int> reps = marked(Z.get());
        // The count matches the number of groups, and the loop below finds each group's own
        // expected member among the marks, so together they prove exactly one representative per
        // group.
        ASSERT_EQ(static_cast<int>(reps.size()), Z->ngroups);
        for (int g = 1; g <= Z->ngroups; g++) {
            std::vector<float> mean(2, 0.0f);
            int count = 0;
            for (int s = 0; s < Z->nsamples; s++) {
                if (Z->sample[s].group != g) continue;
                // The sum runs in sample order in single precision, because rounding can decide
                // which member is nearest to the mean.
                for (int j = 0; j < 2; j++) mean[j] += rows[s][j];
                count++;
            }
            for (float &m : mean) m /= static_cast<float>(count);
            int best = -1;
            float bestd = 0;
            for (int s = 0; s < Z->nsamples; s++) {
                if (Z->sample[s].group != g) continue;
                const float d = vekDistanceKmeans(rows[s].data(), mean.data(), 2);
                // The strict comparison keeps the first member when several lie equally near, for
                // instance when the vectors are repeated.
                if (best < 0 || d < bestd) {
                    best = s;
                    bestd = d;
                }
            }
            EXPECT_TRUE(std::find(reps.begin(), reps.end(), best) != reps.end()) << "group " << g;
        }
    }
}

// Clusters that lose all their members must vanish and the remaining ones be numbered from 1
// without gaps, with means and with medoids, for a range of seeds.
TEST(ClusterDataSetByKMeans, DuplicatesCompactEmptyClustersWithoutGaps) {
    // Three distinct vectors; five clusters must lose at least two.
    const std::vector<std::vector<float>> rows = {{0, 0}, {0, 0}, {5, 5}, {5, 5}, {5, 5}, {9, 0}, {9, 0}, {0, 0}};
    for (unsigned seed = 1; seed <= 12; seed++) {
        for (bool medoids : {false, true}) {
            DataSet Z = dataSetOf(rows, 2);
            vekRandomSeed(seed);
            vekClusterDataSetByKMeans(Z.get(), 5, 10, medoids, false, false, 0.0f);
            // Equal vectors go to the same centre, so three distinct vectors fill at most three
            // groups. Fewer are possible: seeds that are three copies of (0, 0) and two of (5, 5)
            // leave (9, 0) without a centre of its own.
            ASSERT_LE(Z->ngroups, 3);
            std::set<int> used;
            for (int s = 0; s < Z->nsamples; s++) used.insert(Z->sample[s].group);
            EXPECT_EQ(static_cast<int>(used.size()), Z->ngroups);
            // Smallest group 1, largest ngroups and as many different groups as ngroups: the three
            // checks together rule out a gap.
            EXPECT_EQ(*used.begin(), 1);
            EXPECT_EQ(*used.rbegin(), Z->ngroups);
            // Equal vectors share a group, and every group has exactly one representative.
            for (int s = 0; s < Z->nsamples; s++) {
                for (int t = 0; t < Z->nsamples; t++) {
                    if (rows[s] == rows[t]) {
                        EXPECT_EQ(Z->sample[s].group, Z->sample[t].group);
                    }
                }
            }
            // Indexed by group number, which starts at 1, so slot 0 stays unused.
            std::vector<int> per(Z->ngroups + 1, 0);
            for (int s : marked(Z.get())) per[Z->sample[s].group]++;
            for (int g = 1; g <= Z->ngroups; g++) EXPECT_EQ(per[g], 1) << "group " << g;
        }
    }
}

// A tolerance of 0 does not stop the run early, so all seven passes are made and each prints its
// index.
TEST(ClusterDataSetByKMeans, ToleranceZeroRunsEveryUpdateAndVerbosePrintsEachPass) {
    DataSet Z = randomDataSet(40, 3, 11);
    vekRandomSeed(3);
    const std::string out = stdoutOf([&] { vekClusterDataSetByKMeans(Z.get(), 4, 7, false, false, true, 0.0f); });
    std::string expect;
    for (int i = 0; i < 7; i++) expect += "iter nb: " + std::to_string(i) + "\n";
    EXPECT_EQ(out, expect);
    // A tolerance met at the second pass: one update, then one more assignment.
    DataSet W = dataSetOf({{0}, {0.1f}, {10}, {10.1f}}, 1);
    vekRandomSeed(5);
    // The tolerance of 1e30 is larger than any change in this set, so the run ends as soon as the
    // test applies. Two printed passes show that this happens on the second pass, not on the
    // first.
    const std::string two = stdoutOf([&] { vekClusterDataSetByKMeans(W.get(), 2, 50, false, false, true, 1e30f); });
    EXPECT_EQ(two, "iter nb: 0\niter nb: 1\n");
}

// With no updates allowed the samples are never assigned to seeds: all end in group 1, and the
// first seed drawn is its representative, with or without medoids.
TEST(ClusterDataSetByKMeans, NoUpdatePutsEverySampleInGroupOne) {
    DataSet Z = randomDataSet(20, 2, 4);
    for (bool medoids : {false, true}) {
        // Marks add up over runs, so they are cleared; otherwise the second round could pass on
        // the marks left by the first.
        for (int s = 0; s < Z->nsamples; s++) Z->sample[s].status = VEK_UNKNOWN;
        const std::vector<int> seeds = drawSeeds(9, Z->nsamples, 3, 5);
        vekRandomSeed(9);
        vekClusterDataSetByKMeans(Z.get(), 3, 0, medoids, false, false, 0.0f);
        EXPECT_EQ(groupsOf(Z.get()), std::vector<int>(20, 1));
        EXPECT_EQ(marked(Z.get()), std::vector<int>{seeds[0]});
    }
}

// Clustering a set again adds representative marks without removing the old ones, so a caller
// wanting only the latest must clear them first. Other bits, here VEK_TRAIN on sample 4, survive
// as well.
TEST(ClusterDataSetByKMeans, StatusBitsAccumulateOverRuns) {
    DataSet Z = randomDataSet(30, 2, 8);
    Z->sample[4].status = VEK_TRAIN;
    vekRandomSeed(1);
    vekClusterDataSetByKMeans(Z.get(), 3, 5, false, false, false, 0.0f);
    const std::vector<int> first = marked(Z.get());
    ASSERT_EQ(first.size(), 3u);
    vekRandomSeed(2);
    vekClusterDataSetByKMeans(Z.get(), 2, 5, true, false, false, 0.0f);
    const std::vector<int> both = marked(Z.get());
    for (int s : first) EXPECT_TRUE(std::find(both.begin(), both.end(), s) != both.end());
    EXPECT_TRUE(Z->sample[4].status & VEK_TRAIN);
}

// Both image destroy functions take the address of the pointer, so each deleter hands over the
// address of its own parameter.
struct MImageDeleter {
    void operator()(vekMImage *m) const noexcept { vekDestroyMImage(&m); }
};
struct ImageDeleter {
    void operator()(vekImage *m) const noexcept { vekDestroyImage(&m); }
};

// Seeds taken from a grid over the image may differ in number from the nine requested, so the
// group count is bounded by the seeds actually placed.
TEST(ClusterDataSetByKMeans, GridSeedsGiveAtMostTheSeedCount) {
    std::unique_ptr<vekMImage, MImageDeleter> img(vekCreateMImage(24, 20, 1, 3));
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> u(0, 255);
    for (int p = 0; p < static_cast<int>(img->n); p++) {
        // Columns 0 to 11 hold values from 40 to 65.5 and the others from 200 to 225.5, so the
        // image has two clearly separate halves and at least two groups are expected.
        for (int b = 0; b < 3; b++) img->val[p][b] = (p % 24 < 12 ? 40.0f : 200.0f) + u(gen) * 0.1f;
    }
    DataSet Z(vekMImageToDataSet(img.get(), nullptr, 0.0f));
    // The grid is laid over the image the set was made from, so the set must refer to a multiband
    // image.
    ASSERT_EQ(Z->ref_data_type, VEK_REF_DATA_MIMAGE);
    std::unique_ptr<vekImage, ImageDeleter> domain(vekSelectImageDomain(24, 20, 1));
    std::unique_ptr<vekImage, ImageDeleter> seeds(vekGridSampling(img.get(), domain.get(), 9));
    // Repeats the sampling with the same image, domain and count to learn how many seeds it
    // yields; each nonzero pixel is one.
    int nseeds = 0;
    for (int p = 0; p < static_cast<int>(seeds->n); p++) nseeds += seeds->val[p] != 0;
    ASSERT_GT(nseeds, 1);
    vekClusterDataSetByKMeans(Z.get(), 9, 10, false, true, false, 0.0f);
    EXPECT_LE(Z->ngroups, nseeds);
    EXPECT_GE(Z->ngroups, 2);
    EXPECT_EQ(static_cast<int>(marked(Z.get()).size()), Z->ngroups);
    // A sample id outside the image is refused.
    Z->sample[3].id = 24 * 20;
    EXPECT_EQ(fatalOf([&] { vekClusterDataSetByKMeans(Z.get(), 9, 10, false, true, false, 0.0f); }),
              "vekClusterDataSetByKMeans: Sample 3 has id 480, outside the 480 voxels of the reference image");
}

// Clusters two identical sets from the same seed, one with the current thread count and one with a
// single thread. Groups and representatives must be equal, so the result may not depend on how the
// work is divided.
TEST(ClusterDataSetByKMeans, ResultDoesNotDependOnTheThreadCount) {
    DataSet A = randomDataSet(6000, 16, 5), B = randomDataSet(6000, 16, 5);
    vekRandomSeed(4);
    vekClusterDataSetByKMeans(A.get(), 100, 6, false, false, false, 0.0f);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    vekRandomSeed(4);
    vekClusterDataSetByKMeans(B.get(), 100, 6, false, false, false, 0.0f);
    omp_set_num_threads(saved);
    EXPECT_EQ(groupsOf(A.get()), groupsOf(B.get()));
    EXPECT_EQ(marked(A.get()), marked(B.get()));
}

// The nearest-centroid kernel against the plain scan (vekSquaredFeatDistance or vekFeatDistance
// over every centroid, strictly smaller replacing): on spread values and on a grid of a few values
// (equal distances by the thousand), with samples that repeat centroids and centroids that repeat
// each other, a centroid too large to screen and a sample that is not a number; with and without
// the distances asked for (a lone survivor of the screen is then taken without its sum), and with
// and without a previous choice to start from (right, or wrong and out of range).
TEST(NearestCentroids, ScreenedScanEqualsThePlainScan) {
    using vek::detail::Measure;
    // The results are compared for all 6000 samples against 150 centroids. The thread count is
    // changed below, so its old value is kept here.
    const int n = 6000, k = 150;
    const int saved = omp_get_max_threads();
    for (const int nf : {12, 64}) {
        for (const bool grid : {false, true}) {
            std::mt19937 gen(static_cast<unsigned>(nf + grid));
            std::normal_distribution<float> noise(0.0f, 1.0f);
            std::uniform_int_distribution<int> level(0, 3);
            const auto value = [&] { return grid ? static_cast<float>(level(gen)) : 5.0f * noise(gen); };
            std::vector<float> C(static_cast<std::size_t>(k) * nf), X(static_cast<std::size_t>(n) * nf);
            for (float &v : C) v = value();
            for (float &v : X) v = value();
            // Centroids 0, 10, 20 and so on become copies of their right neighbours. Each pair
            // ties for every sample, and the lower index has to win.
            for (int c = 0; c < k; c += 10) std::copy_n(C.begin() + (c + 1) * nf, nf, C.begin() + c * nf);
            // Every seventh sample repeats a centroid, which gives it distance 0 to that centroid.
            for (int s = 0; s < n; s += 7) std::copy_n(C.begin() + (s % k) * nf, nf, X.begin() + s * nf);
            // The square of 3e30 overflows a float, so this centroid cannot be screened by its
            // norm. The two special values are written after the copying, so neither spreads to
            // other rows.
            C[static_cast<std::size_t>(37) * nf] = 3e30f;
            X[static_cast<std::size_t>(101) * nf + 2] = std::nanf("");
            // The norms must describe X as the kernel will see it, so they are computed after the
            // last change to the samples.
            const vek::detail::Buffer<float> sqx = vek::detail::screen::squaredNorms(X.data(), n, nf, "test");
            for (const Measure m : {Measure::Squared, Measure::Euclidean}) {
                const auto exact = m == Measure::Squared ? vekSquaredFeatDistance : vekFeatDistance;
                std::vector<int> want(n);
                std::vector<float> wantd(n);
                for (int s = 0; s < n; s++) {
                    // No comparison holds for a sample containing a NaN, so the scan ends with -1
                    // and FLT_MAX. The expected result is then cluster 0 with FLT_MAX as its
                    // distance.
                    int bestc = -1;
                    float bestd = FLT_MAX;
                    for (int c = 0; c < k; c++) {
                        const float d = exact(C.data() + c * nf, X.data() + s * nf, nf);
                        // The strict comparison gives equal distances to the lowest centroid
                        // index, the rule the kernel must reproduce.
                        if (d < bestd) {
                            bestc = c;
                            bestd = d;
                        }
                    }
                    want[s] = bestc < 0 ? 0 : bestc;
                    wantd[s] = bestd;
                }
                for (const int threads : {1, 4}) {
                    omp_set_num_threads(threads);
                    for (const bool distances : {true, false}) {
                        // Without a previous choice, then from that result and from one far from it.
                        std::vector<int> nearest(n, -1);
                        std::vector<float> best(n, -1.0f);
                        // Round 0 starts without a previous choice, round 1 starts from the result
                        // of round 0, which is still in nearest, and round 2 from a wrong choice.
                        for (const int hint : {0, 1, 2}) {
                            if (hint == 2) {
                                // The shift by 70 makes each hint wrong, and the modulus k + 3
                                // lets some fall outside the 150 centroids: a right answer of 80
                                // gives the hint 150.
                                for (int s = 0; s < n; s++) nearest[s] = (want[s] + 70) % (k + 3);
                            }
                            // The flag before the name tells the kernel whether nearest holds
                            // earlier choices. A null distance pointer means that only the indices
                            // are wanted.
                            vek::detail::nearestCentroids(m, X.data(), sqx.get(), n, nf, C.data(), nf, k, nearest.data(),
                                                          distances ? best.data() : nullptr, hint > 0, "test");
                            EXPECT_EQ(nearest, want) << nf << " " << grid << " " << threads << " " << distances << " " << hint;
                        }
                        if (distances) {
                            // Bits are compared instead of values, so even a difference in the
                            // last place fails. The array holds the distances of the last round,
                            // which began from the wrong hints.
                            for (int s = 0; s < n; s++) ASSERT_EQ(std::memcmp(&best[s], &wantd[s], sizeof(float)), 0) << s;
                        }
                    }
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

// The panel kernels (toPanels over every panel, toLivePanels over the panels marked live, both
// taking the panels two at a time and the last alone) against the scalar functions, bit for bit:
// counts that fill whole panels, leave one lane in the last, or give an odd number of panels.
TEST(PanelDistances, EveryLaneEqualsTheScalarFunction) {
    using vek::detail::Measure;
    constexpr int L = vek::detail::dist::kLanes;
    for (const int nf : {1, 7, 64}) {
        for (const int count : {1, L - 1, L, L + 1, 3 * L, 4 * L - 5, 5 * L + 1}) {
            std::mt19937 gen(static_cast<unsigned>(nf * 1000 + count));
            std::normal_distribution<float> noise(0.0f, 3.0f);
            std::vector<float> V(static_cast<std::size_t>(count) * nf), a(static_cast<std::size_t>(nf));
            for (float &v : V) v = noise(gen);
            for (float &v : a) v = noise(gen);
            // The lambda gives the address of vector j, from which the vectors are packed into
            // panels of L lanes.
            const vek::detail::Buffer<float> panels = vek::detail::panelsOf(
                [&V, nf](int j) { return V.data() + static_cast<std::size_t>(j) * nf; }, count, nf, "test");
            // Rounded up: L vectors fill one panel, and L + 1 need two, the second with a single
            // lane in use.
            const int npanels = (count + L - 1) / L;
            vek::detail::LaneScratch scratch(1, nf, npanels * L, "test");
            std::vector<int> live(static_cast<std::size_t>(npanels));
            // Panels 1, 4, 7 and so on are dead. With six panels the pattern is live, dead, live,
            // live, dead, live, so there are both mixed and fully live neighbours.
            for (int p = 0; p < npanels; p++) live[p] = (p % 3 == 1) ? 0 : 1;
            for (const Measure m : {Measure::Euclidean, Measure::Squared, Measure::Dot}) {
                const auto exact = [m](const float *x, const float *y, int n) {
                    return m == Measure::Euclidean ? vekEuclideanDistance(x, y, n)
                           : m == Measure::Squared ? vekSquaredFeatDistance(x, y, n)
                                                   : vekDistanceSphericalKmeans(x, y, n);
                };
                // One extra panel's width is added, so an element at index count exists even when
                // the last panel is full. The fill value shows which elements were written.
                std::vector<float> all(static_cast<std::size_t>(npanels) * L + L, -7.0f), some(all);
                // toPanels gets the number of vectors and must stop there, while toLivePanels gets
                // the number of panels and a flag for each.
                vek::detail::toPanels(m, a.data(), nf, panels.get(), count, scratch.ones8.get(), scratch.a8Of(0),
                                      all.data());
                vek::detail::toLivePanels(m, a.data(), nf, panels.get(), npanels, live.data(), scratch.ones8.get(),
                                          scratch.a8Of(0), some.data());
                for (int j = 0; j < count; j++) {
                    const float want = exact(a.data(), V.data() + static_cast<std::size_t>(j) * nf, nf);
                    ASSERT_EQ(std::memcmp(&all[j], &want, sizeof want), 0) << nf << " " << count << " " << j;
                    // Vector j sits in panel j / L, whose flag decides whether a result or the
                    // untouched fill value is expected.
                    if (live[j / L] != 0) {
                        ASSERT_EQ(std::memcmp(&some[j], &want, sizeof want), 0) << nf << " " << count << " " << j;
                    } else {
                        EXPECT_EQ(some[j], -7.0f); // a dead panel is left alone
                    }
                }
                EXPECT_EQ(all[count], -7.0f); // nothing past the count
            }
        }
    }
}

// Spherical k-means against a plain run of the same loop (every dot product by the scalar
// function, the first centroid of largest magnitude, the members' weighted sums in sample order,
// the library's unit norm): the same labels and centroids to the bit, at 1 and 4 threads. Centroids
// that repeat, or repeat with the sign flipped, tie on every sample; a centroid count that leaves
// one lane in the last panel and counts below and above the eight-wide scan of magnitudes.
TEST(KmeansCentroidSet, SphericalRunEqualsThePlainLoop) {
    const int n = 700, nf = 9, iterations = 4;
    const int saved = omp_get_max_threads();
    // The reference loop below runs once per centroid count, and the library is then run from the
    // same start with one and with four threads.
    for (const int k : {1, 5, 8, 33, 70}) {
        DataSet Z = randomDataSet(n, nf, static_cast<unsigned>(k), -1.0f, 1.0f);
        std::mt19937 gen(static_cast<unsigned>(100 + k));
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<float> C0(static_cast<std::size_t>(k) * nf);
        for (float &v : C0) v = noise(gen);
        for (int c = 3; c < k; c += 4) {
            // Centroids 3, 7, 11 and so on repeat the one before them, with the sign flipped for
            // 3, 11, 19. Both kinds give equal magnitudes of the dot product, so the first of the
            // pair must win.
            for (int j = 0; j < nf; j++) C0[static_cast<std::size_t>(c) * nf + j] = (c % 8 == 3 ? -1.0f : 1.0f) * C0[static_cast<std::size_t>(c - 1) * nf + j];
        }
        // Builds a new set on each call, because a run changes the centroids it is given and every
        // run must start from the same ones.
        const auto centroids = [&] {
            vekDataSet *C = vekCreateDataSet(k, nf);
            for (int c = 0; c < k; c++) std::copy_n(C0.begin() + c * nf, nf, C->sample[c].feat);
            return C;
        };
        // The plain loop.
        vekRandomSeed(3);
        vekDataSet *R = centroids();
        {
            // vekUnitNormDataSet returns a new set, so the old one is destroyed before the pointer
            // moves on.
            vekDataSet *U = vekUnitNormDataSet(R);
            vekDestroyDataSet(&R);
            R = U;
        }
        std::vector<int> want(static_cast<std::size_t>(n));
        for (int it = 0; it < iterations; it++) {
            std::vector<float> sim(static_cast<std::size_t>(n)), acc(static_cast<std::size_t>(k) * nf, 0.0f);
            std::vector<int> count(static_cast<std::size_t>(k), 0);
            for (int s = 0; s < n; s++) {
                int best = 0;
                float bestv = vekDistanceSphericalKmeans(Z->sample[s].feat, R->sample[0].feat, nf);
                for (int c = 1; c < k; c++) {
                    const float v = vekDistanceSphericalKmeans(Z->sample[s].feat, R->sample[c].feat, nf);
                    // The magnitude decides, so a sample pointing away from a centroid can still
                    // belong to it. The strict comparison keeps the first of equal ones.
                    if (std::fabs(v) > std::fabs(bestv)) {
                        best = c;
                        bestv = v;
                    }
                }
                // Labels start at 1. They are set before the centroids move, so the final labels
                // belong to the centroids of the pass before the last update.
                want[s] = best + 1;
                sim[s] = bestv;
                count[best]++;
                // The weight keeps its sign, so a sample opposite to its centroid is turned round
                // before it is added and does not cancel the others.
                for (int j = 0; j < nf; j++) acc[static_cast<std::size_t>(best) * nf + j] += sim[s] * Z->sample[s].feat[j];
            }
            for (int c = 0; c < k; c++) {
                for (int j = 0; j < nf; j++) {
                    // A centroid without samples is redrawn feature by feature. These draws come
                    // from the shared generator, so the number and order of empty clusters must
                    // match in both runs for the later values to agree.
                    R->sample[c].feat[j] = count[c] > 0 ? acc[static_cast<std::size_t>(c) * nf + j] : vekRandomNormalFloat(0.0f, 1.0f);
                }
            }
            vekDataSet *U = vekUnitNormDataSet(R);
            vekDestroyDataSet(&R);
            R = U;
        }
        for (const int threads : {1, 4}) {
            omp_set_num_threads(threads);
            // The same seed as for the plain loop, so that centroids redrawn for empty clusters
            // receive the same values.
            vekRandomSeed(3);
            vekDataSet *C = centroids();
            // The run takes the address of the pointer and may put another set in its place, so C
            // is a raw pointer, destroyed after the comparison.
            vekSphericalKmeansRun(Z.get(), &C, iterations);
            EXPECT_EQ(labelsOf(Z.get()), want) << k << " " << threads;
            for (int c = 0; c < k; c++) {
                ASSERT_EQ(std::memcmp(C->sample[c].feat, R->sample[c].feat, sizeof(float) * nf), 0) << k << " " << c;
            }
            vekDestroyDataSet(&C);
        }
        vekDestroyDataSet(&R);
    }
    omp_set_num_threads(saved);
}

// ---- The centroid data set ----

TEST(KmeansCentroidSet, DistancesChoiceAndTotal) {
    // Samples at 0, 1, 2 and 4 on the first axis and centroids at 0 and 2 keep all the expected
    // numbers easy to work out.
    DataSet Z = dataSetOf({{0, 0}, {1, 0}, {2, 0}, {4, 0}}, 2);
    DataSet C = dataSetOf({{0, 0}, {2, 0}}, 2);
    std::vector<float> dist(8);
    vekCalcAllDistances(Z.get(), C.get(), dist.data());
    // Squared distances, one row per sample and one column per centroid: the last sample, at 4,
    // gives 16 and 4.
    EXPECT_EQ(dist, (std::vector<float>{0, 4, 1, 1, 4, 0, 16, 4}));
    std::vector<int> a(4, -7);
    vekChooseAllClustersFromDistances(Z.get(), C.get(), dist.data(), a.data());
    EXPECT_EQ(a, (std::vector<int>{0, 1, 1, 1})); // sample 1 is between: the higher column
    EXPECT_EQ(vekCalcTotalDistance(Z.get(), C.get(), a.data()), 0 + 1 + 0 + 4.0f);
    // A sample assigned to -1 belongs to no cluster and adds nothing, so the total falls from 5 to
    // 1.
    a[3] = -1;
    EXPECT_EQ(vekCalcTotalDistance(Z.get(), C.get(), a.data()), 1.0f);
    std::vector<int> counts(2);
    a[3] = 1;
    vekGetClusterMemberCount(Z.get(), C.get(), a.data(), counts.data());
    EXPECT_EQ(counts, (std::vector<int>{1, 3}));
    const std::string diag = stdoutOf([&] { vekClusterDiag(Z.get(), C.get(), a.data()); });
    EXPECT_EQ(diag, "  Final clusters \n"
                    "    cluster 0:     members:        1, centroid (0.0 0.0), norm: 0.000000 \n"
                    "    cluster 1:     members:        3, centroid (2.0 0.0), norm: 2.000000 \n");
    DataSet Z1 = dataSetOf({{3}}, 1), C1 = dataSetOf({{3}}, 1);
    const int zero = 0;
    EXPECT_EQ(stdoutOf([&] { vekClusterDiag(Z1.get(), C1.get(), &zero); }),
              "  Final clusters \n    cluster 0:     members:        1, centroid (3.0), norm: 3.000000 \n");
    // Updates: means, medoids, and the old centroid as one more member.
    EXPECT_TRUE(vekCalcClusterCentroids(0, Z.get(), C.get(), a.data()));
    // The first argument 0 selects means: the members 1, 2 and 4 give 7 / 3.
    EXPECT_EQ(C->sample[1].feat[0], 7.0f / 3.0f);
    // The first argument 1 selects medoids, so the centroid becomes one of the members. The mean 7
    // / 3 is nearest to 2, at 0.33, against 1.33 for 1 and 1.67 for 4.
    EXPECT_TRUE(vekCalcClusterCentroids(1, Z.get(), C.get(), a.data()));
    EXPECT_EQ(C->sample[1].feat[0], 2.0f);
    const std::string out = stdoutOf([&] { EXPECT_TRUE(vekCalcClusterCentroids2(0, Z.get(), C.get(), a.data())); });
    EXPECT_EQ(out, "------- vekCalcClusterCentroids2\n");
    // The old centroid, 2, joins the three members, so the sum 9 is divided by 4.
    EXPECT_EQ(C->sample[1].feat[0], (2.0f + 1 + 2 + 4) / 4.0f);
    // With every sample in cluster 0, cluster 1 is empty. Both update functions then return false,
    // but vekCalcClusterCentroids2 keeps the old centroid while vekCalcClusterCentroids sets it to
    // zero.
    const int all0[] = {0, 0, 0, 0};
    stdoutOf([&] { EXPECT_FALSE(vekCalcClusterCentroids2(0, Z.get(), C.get(), all0)); });
    EXPECT_EQ(C->sample[1].feat[0], 9.0f / 4.0f); // unchanged
    EXPECT_FALSE(vekCalcClusterCentroids(0, Z.get(), C.get(), all0));
    EXPECT_EQ(C->sample[1].feat[0], 0.0f);
    std::vector<int> x(3, 5), y = {5, 1, 5};
    // Arguments are the length, the source and the target. Only two entries are copied, and the
    // last 5 was already in x.
    copy_assignment_array(2, y.data(), x.data());
    EXPECT_EQ(x, (std::vector<int>{5, 1, 5}));
    // Positions 1 and 2 differ, so the count is 2.
    EXPECT_EQ(assignment_change_count(3, x.data(), std::vector<int>{5, 2, 6}.data()), 2);
}

// Feature counts must agree, there must be at least one centroid and no more than samples, and
// assignments must name an existing centroid. Each case names the function that reports the error.
TEST(KmeansCentroidSet, RefusesBadArguments) {
    DataSet Z = dataSetOf({{0, 0}, {1, 0}, {2, 0}}, 2), C = dataSetOf({{0, 0}, {2, 0}}, 2);
    DataSet C3 = dataSetOf({{0, 0, 0}}, 3), Big = dataSetOf({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 2);
    std::vector<float> dist(8);
    const int bad[] = {0, 2, 1};
    const std::string mismatch = "The dataset and the centroid dataset have different numbers of features (2 and 3)";
    // The run functions need the address of a plain pointer. The smart pointers still own both
    // sets, which works because these calls are refused before the sets are replaced.
    vekDataSet *c3 = C3.get();
    vekDataSet *big = Big.get();
    // All calls are made while this list is built; the loop at the end only compares the messages.
    // The spherical run reports its errors under the name vekKmeansRun.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fatalOf([&] { vekCalcAllDistances(Z.get(), C3.get(), dist.data()); }), "vekCalcAllDistances: " + mismatch},
        {fatalOf([&] { vekKmeansRun(0, Z.get(), &c3, 3, 0.0f); }), "vekKmeansRun: " + mismatch},
        {fatalOf([&] { vekSimpleKmeansRun(Z.get(), &c3, 3, 0.0f); }), "vekSimpleKmeansRun: " + mismatch},
        {fatalOf([&] { vekSphericalKmeansRun(Z.get(), &c3, 3); }), "vekKmeansRun: " + mismatch},
        {fatalOf([&] { vekKmeansRun(0, Z.get(), &big, 3, 0.0f); }),
         "vekKmeansRun: Number of samples (3) smaller than the number of required centroids (4)"},
        {fatalOf([&] { vekSphericalKmeansRun(Z.get(), &big, 3); }),
         "vekKmeansRun: Number of samples (3) smaller than the number of required centroids (4)"},
        {fatalOf([&] { vekKmeansInitCentroidsFromSamples(Z.get(), 4); }),
         "vekKmeansInitCentroidsFromSamples: Number of samples (3) smaller than the number of required centroids (4)"},
        {fatalOf([&] { vekKmeansInitCentroidsFromSamples(Z.get(), 0); }),
         "vekKmeansInitCentroidsFromSamples: The number of centroids must be at least 1: 0"},
        {fatalOf([&] { vekCalcClusterCentroids(0, Z.get(), C.get(), bad); }),
         "vekCalcClusterCentroids: Assignment 2 of sample 1 is outside 0..1"},
        {fatalOf([&] { vekCalcTotalDistance(Z.get(), C.get(), bad); }),
         "vekCalcTotalDistance: Assignment 2 of sample 1 is outside 0..1"},
    };
    for (const auto &[got, want] : cases) EXPECT_EQ(got, want);
}

// With as many centroids as samples the run copies the samples into the centroids and returns
// without assigning, so the label 9 set beforehand remains.
TEST(KmeansCentroidSet, AsManyCentroidsAsSamplesCopiesThem) {
    DataSet Z = dataSetOf({{1, 2}, {3, 4}}, 2);
    Z->sample[0].label = 9;
    vekDataSet *C = vekCreateDataSet(2, 2);
    vekKmeansRun(0, Z.get(), &C, 5, 0.0f);
    EXPECT_EQ(C->sample[1].feat[1], 4.0f);
    EXPECT_EQ(Z->sample[0].label, 9);
    vekDestroyDataSet(&C);
}

TEST(KmeansCentroidSet, EmptyClustersShrinkKStepByStep) {
    // Four distinct vectors: ten centroids drawn from the samples cannot all keep members.
    std::vector<std::vector<float>> rows;
    // Three rounds of the values 0, 10, 20 and 30 give twelve samples, enough to draw ten
    // centroids from.
    for (int r = 0; r < 3; r++) {
        for (int v = 0; v < 4; v++) rows.push_back({static_cast<float>(10 * v), 0});
    }
    DataSet Z = dataSetOf(rows, 2);
    vekRandomSeed(4);
    vekDataSet *C = vekKmeansInitCentroidsFromSamples(Z.get(), 10);
    const std::string out = stdoutOf([&] { vekKmeansRun(0, Z.get(), &C, 2, 0.0f); });
    std::string reductions;
    // Picks only the reduction lines out of the printed text and joins them, so other output of
    // the run does not affect the comparison.
    for (std::size_t at = out.find("reducing k: "); at != std::string::npos; at = out.find("reducing k: ", at + 1))
        reductions += out.substr(at, out.find('\n', at) - at + 1);
    // Each of the first six lines is 14 characters long including the line break. Only this
    // beginning is compared, since the count may fall below 4 if the drawn centroids miss one of
    // the vectors.
    EXPECT_EQ(reductions.substr(0, 6 * 14), "reducing k: 9\nreducing k: 8\nreducing k: 7\nreducing k: 6\n"
                                            "reducing k: 5\nreducing k: 4\n");
    EXPECT_LE(C->nsamples, 4);
    EXPECT_EQ(Z->ngroups, C->nsamples);
    for (int s = 0; s < Z->nsamples; s++) {
        EXPECT_GE(Z->sample[s].label, 1);
        EXPECT_LE(Z->sample[s].label, C->nsamples);
    }
    vekDestroyDataSet(&C);
}

TEST(KmeansCentroidSet, SphericalOppositeSamplesJoinAndSimpleLabelsFromZero) {
    DataSet Z = dataSetOf({{-1, 0}, {0, 2}, {3, 0.5f}}, 2);
    // Ownership is released to a raw pointer because a run may replace the set behind it; the test
    // destroys whatever is left at the end.
    vekDataSet *C = dataSetOf({{1, 0}, {0, 1}}, 2).release();
    vekSphericalKmeansRun(Z.get(), &C, 1);
    // The dot products with the centroids (1, 0) and (0, 1) are (-1, 0), (0, 2) and (3, 0.5). By
    // magnitude the first and third samples take centroid 0, which is label 1.
    EXPECT_EQ(labelsOf(Z.get()), (std::vector<int>{1, 2, 1}));
    // Centroid 0 accumulated -1 * (-1, 0) + 3 * (3, 0.5) = (10, 1.5), then unit length.
    EXPECT_NEAR(C->sample[0].feat[0], 10.0 / std::sqrt(102.25), 1e-6);
    vekDataSet *S = dataSetOf({{0, 0}, {10, 0}}, 2).release();
    DataSet W = dataSetOf({{1, 0}, {9, 0}, {8, 0}}, 2);
    vekSimpleKmeansRun(W.get(), &S, 5, 0.0f);
    // The simple run counts labels from 0, unlike the spherical run above, and stores the same
    // number as the group.
    EXPECT_EQ(labelsOf(W.get()), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(W->sample[2].group, 1);
    EXPECT_EQ(W->ngroups, 2);
    vekDestroyDataSet(&C);
    vekDestroyDataSet(&S);
}

// ---- Nearest samples from centroids ----

// Clusters a (label 1) of three samples, b (label 2) of one and c (label 3) of two, in one
// dimension around centroids 1, 10 and 20; ids say cluster and rank (a1 = 11, c2 = 32).
struct Clustered {
    DataSet orig, clust, cent;
    Clustered() {
        orig = dataSetOf({{2}, {21}, {1}, {10}, {3}, {19.5f}}, 1);
        // The samples are deliberately stored out of order, so that a correct result requires both
        // grouping by label and sorting by distance.
        const int labels[] = {1, 3, 1, 2, 1, 3}, ids[] = {12, 32, 11, 21, 13, 31};
        for (int s = 0; s < 6; s++) {
            orig->sample[s].label = labels[s];
            orig->sample[s].id = ids[s];
            // True label, weight, status and group get values that can be recognised later, to
            // show which fields are carried over to the result.
            orig->sample[s].truelabel = labels[s] + 4;
            orig->sample[s].weight = 0.25f * s;
            orig->sample[s].status = VEK_TRAIN;
            orig->sample[s].group = 9;
        }
        // vekNearestSamplesFromCentroids accepts an original set of exactly one class.
        orig->nclasses = 1;
        // The copy has its own samples and features, so a test can change labels in the clustered
        // set while the original keeps its own.
        clust.reset(vekCopyDataSet(orig.get(), true));
        cent = dataSetOf({{1}, {10}, {20}}, 1);
        // Only the middle centroid has an id of its own, which makes it recognisable in the
        // results; the other two show up as -1.
        cent->sample[1].id = 77;
    }
};

std::vector<int> idsOf(const vekDataSet *Z) {
    std::vector<int> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].id);
    return out;
}

// Builds the whole set in rounds: the first sample of each cluster, then the second of each, and
// so on. Clusters without samples left are passed over.
TEST(NearestSamplesFromCentroids, InterleavesClustersNearestFirst) {
    Clustered f;
    DataSet B;
    const std::string out = stdoutOf([&] {
        B.reset(vekBuildDataSetAsNearestSamplesFromCentroids(f.orig.get(), f.clust.get(), f.cent.get(), false, "kmeans"));
    });
    EXPECT_EQ(out, "Cluster: 1 - 3 samples\nCluster: 2 - 1 samples\nCluster: 3 - 2 samples\n\n");
    // The first round gives 11, 21 and 31. Cluster 2 is then used up, so the second round gives 12
    // and 32, and the third only 13.
    EXPECT_EQ(idsOf(B.get()), (std::vector<int>{11, 21, 31, 12, 32, 13}));
    // The fourth sample of the result is the one with id 12, stored first in the original set.
    const vekSample &a2 = B->sample[3], &src = f.orig->sample[0];
    EXPECT_EQ(a2.feat[0], 2.0f);
    EXPECT_EQ(a2.truelabel, src.truelabel);
    EXPECT_EQ(a2.label, src.label);
    EXPECT_EQ(a2.weight, src.weight);
    EXPECT_EQ(a2.status, src.status);
    // The group is not carried over: the source has 9.
    EXPECT_EQ(a2.group, 0);
    // With the centroids first, and by decreasing similarity.
    DataSet C;
    const std::string out2 = stdoutOf([&] {
        C.reset(vekBuildDataSetAsNearestSamplesFromCentroids(f.orig.get(), f.clust.get(), f.cent.get(), true, "spherical"));
    });
    EXPECT_EQ(out2.substr(0, 24), "--> Including Centroids\n");
    // The three centroids come first. The spherical type then sorts by falling dot product:
    // samples 3, 2 and 1 with centroid 1 give the order 13, 12, 11, and samples 21 and 19.5 with
    // centroid 20 give 32 before 31.
    EXPECT_EQ(idsOf(C.get()), (std::vector<int>{-1, 77, -1, 13, 21, 32, 12, 31, 11}));
}

// Here the result is made of blocks, one per cluster, each with m entries sorted from near to far.
// A cluster with fewer than m samples is refused, not filled up.
TEST(NearestSamplesFromCentroids, BlocksOfTheMNearest) {
    Clustered f;
    DataSet N(vekNearestSamplesFromCentroids(f.orig.get(), f.clust.get(), f.cent.get(), 1, false));
    EXPECT_EQ(idsOf(N.get()), (std::vector<int>{11, 21, 31}));
    EXPECT_EQ(N->nclasses, 1);
    EXPECT_EQ(N->sample[0].group, 0);
    EXPECT_EQ(fatalOf([&] { vekNearestSamplesFromCentroids(f.orig.get(), f.clust.get(), f.cent.get(), 2, false); }),
              "vekNearestSamplesFromCentroids: Cluster 2 doesn't have m = 2 samples --- 1/2\n");
    // Sample 4 joins cluster 2; samples 0 and 2 lie at equal distances from centroid 1.
    f.clust->sample[4].label = 2;
    // The clustered set has its own feature copies, so the new position is written to both sets to
    // keep them consistent.
    f.orig->sample[2].feat[0] = f.clust->sample[2].feat[0] = 3;
    DataSet M2(vekNearestSamplesFromCentroids(f.orig.get(), f.clust.get(), f.cent.get(), 2, false));
    // Around the centroid at 1, id 12 lies at 2 and id 11 now at 3, so 12 leads. In the second
    // block 21 sits on its centroid at 10 and 13 is 7 away.
    EXPECT_EQ(idsOf(M2.get()), (std::vector<int>{12, 11, 21, 13, 31, 32}));
    // The centroid takes the last place of each block.
    DataSet M;
    const std::string out =
        stdoutOf([&] { M.reset(vekNearestSamplesFromCentroids(f.orig.get(), f.clust.get(), f.cent.get(), 2, true)); });
    EXPECT_EQ(out, "--> Including Centroids\n");
    // With centroids included a block still has m entries, so for m = 2 there is one sample, the
    // nearest, followed by its centroid.
    EXPECT_EQ(idsOf(M.get()), (std::vector<int>{12, -1, 21, 77, 31, -1}));
    EXPECT_EQ(M->sample[3].feat[0], 10.0f);
}

// Breaks one condition at a time and checks the message, restoring the fixture in between so that
// the next call fails for its own reason.
TEST(NearestSamplesFromCentroids, RefusesInconsistentSets) {
    Clustered f;
    DataSet two = dataSetOf({{0, 0}}, 2), fewer = dataSetOf({{0}, {1}}, 1);
    const std::string nb = "vekNearestSamplesFromCentroids: ", bd = "vekBuildDataSetAsNearestSamplesFromCentroids: ";
    // The two lambdas fix the arguments that do not vary and return the message of the refusal.
    auto nearest = [&](const vekDataSet *o, vekDataSet *c, const vekDataSet *z, int m) {
        return fatalOf([&] { vekNearestSamplesFromCentroids(o, c, z, m, false); });
    };
    auto build = [&](const vekDataSet *o, vekDataSet *c, const vekDataSet *z, const char *type) {
        return fatalOf([&] { vekBuildDataSetAsNearestSamplesFromCentroids(o, c, z, false, type); });
    };
    EXPECT_EQ(nearest(f.orig.get(), fewer.get(), f.cent.get(), 1),
              nb + "Incompatible Original and Clustered Dataset: num of samples is different (6 - 2)");
    EXPECT_EQ(build(f.orig.get(), f.clust.get(), two.get(), "kmeans"),
              bd + "Incompatible Clustered and Centroid Dataset: num of feats is different (1 - 2)");
    EXPECT_EQ(nearest(f.orig.get(), f.clust.get(), f.cent.get(), 0), nb + "Invalid number of samples per cluster: 0");
    EXPECT_EQ(build(f.orig.get(), f.clust.get(), f.cent.get(), "kmedoids"),
              bd + "Invalid k-means type \"kmedoids\": \"kmeans\" or \"spherical\"");
    // Labels refer to centroids counted from 1, so with three centroids 4 is the first value too
    // large.
    f.clust->sample[4].label = 4;
    EXPECT_EQ(build(f.orig.get(), f.clust.get(), f.cent.get(), "kmeans"),
              bd + "Sample 4 has label 4, outside 1..3 (the centroids)");
    f.orig->nclasses = 2;
    EXPECT_EQ(nearest(f.orig.get(), f.clust.get(), f.cent.get(), 1),
              nb + "Invalid Number of Classes from the Original Dataset... Zorig->nclasses must be 1");
    // Both earlier changes are undone here, so that only the difference in features is left for
    // the last case.
    f.orig->nclasses = 1;
    f.clust->sample[4].label = 1;
    // Six samples pass the comparison with the clustered set, and the two features then clash with
    // the one-dimensional centroids, which are to be placed in the same result.
    DataSet wide = dataSetOf({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 2);
    wide->nclasses = 1;
    std::string msg;
    // The outer call captures whatever is printed before the refusal, and the message leaves the
    // inner call through msg.
    stdoutOf([&] { msg = fatalOf([&] { vekNearestSamplesFromCentroids(wide.get(), f.clust.get(), f.cent.get(), 1, true); }); });
    EXPECT_EQ(msg, nb + "Incompatible Original and Centroid Dataset: num of feats is different (2 - 1)");
}

} // namespace

} // namespace kmeans_clustering
