#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dataset/dataset_helpers.hpp"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekImage.h"
#include "vekKmeans.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::fatalOf;
using vek::test::randomDataSet;
using vek::test::stdoutOf;

constexpr unsigned kRep = VEK_PROTOTYPE | VEK_CENTROID;

std::vector<int> groupsOf(const vekDataSet *Z) {
    std::vector<int> g;
    for (int i = 0; i < Z->nsamples; i++) g.push_back(Z->sample[i].group);
    return g;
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
        const int r = vekRandomInteger(0, t);
        if (left[r] > 0) {
            left[r]--;
            continue;
        }
        out.push_back(index[r]);
        std::swap(index[r], index[t]);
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

TEST(KmeansMeasures, SquaredDistanceAndDotProduct) {
    const float a[] = {1, 2}, b[] = {4, 6};
    EXPECT_EQ(vekDistanceKmeans(a, b, 2), 25.0f);
    EXPECT_EQ(vekDistanceSphericalKmeans(a, b, 2), 16.0f);
    EXPECT_EQ(vekDistanceKmeans(a, b, 0), 0.0f);
    EXPECT_EQ(vekDistanceSphericalKmeans(a, b, -3), 0.0f);
    // Summed in index order in single precision: 1e8 + 1 + ... is not reassociated.
    const float big[] = {1e4f, 1, 1}, zero[] = {0, 0, 0};
    EXPECT_EQ(vekDistanceKmeans(big, zero, 3), (1e8f + 1.0f) + 1.0f);
}

TEST(ClusterDataSetByKMeans, AsManyClustersAsSamplesNumbersThemInOrder) {
    DataSet Z = dataSetOf({{3, 1}, {0, 0}, {3, 1}}, 2);
    Z->sample[1].status = VEK_TRAIN;
    vekClusterDataSetByKMeans(Z.get(), 3, 10, false, false, false, 0.0f);
    EXPECT_EQ(groupsOf(Z.get()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Z->ngroups, 3);
    EXPECT_EQ(Z->sample[0].status, static_cast<unsigned>(VEK_UNKNOWN));
    EXPECT_EQ(Z->sample[1].status, static_cast<unsigned>(VEK_TRAIN));
}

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
    std::uniform_int_distribution<int> u(0, 6);
    std::vector<std::vector<float>> rows(60);
    for (auto &r : rows) r = {static_cast<float>(u(gen)), static_cast<float>(u(gen))};
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        DataSet Z = dataSetOf(rows, 2);
        const int k = 6;
        const std::vector<int> seeds = drawSeeds(seed, Z->nsamples, k, 5);
        std::vector<std::vector<float>> centres;
        for (int s : seeds) centres.push_back(rows[s]);
        const std::vector<int> expect = assign(Z.get(), centres);
        vekRandomSeed(seed);
        vekClusterDataSetByKMeans(Z.get(), k, 1, false, false, false, 0.0f);
        // Seeds of equal vectors leave the higher cluster empty; it then takes the highest
        // cluster's number. Compare as partitions with the lowest member's cluster numbering.
        std::set<std::pair<int, int>> pairs;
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
            for (int s = 0; s < Z->nsamples; s++) EXPECT_EQ(Z->sample[s].group, expect[s] + 1);
        }
        // One representative per group: the first member at the smallest distance to the mean.
        const std::vector<int> reps = marked(Z.get());
        ASSERT_EQ(static_cast<int>(reps.size()), Z->ngroups);
        for (int g = 1; g <= Z->ngroups; g++) {
            std::vector<float> mean(2, 0.0f);
            int count = 0;
            for (int s = 0; s < Z->nsamples; s++) {
                if (Z->sample[s].group != g) continue;
                for (int j = 0; j < 2; j++) mean[j] += rows[s][j];
                count++;
            }
            for (float &m : mean) m /= static_cast<float>(count);
            int best = -1;
            float bestd = 0;
            for (int s = 0; s < Z->nsamples; s++) {
                if (Z->sample[s].group != g) continue;
                const float d = vekDistanceKmeans(rows[s].data(), mean.data(), 2);
                if (best < 0 || d < bestd) {
                    best = s;
                    bestd = d;
                }
            }
            EXPECT_TRUE(std::find(reps.begin(), reps.end(), best) != reps.end()) << "group " << g;
        }
    }
}

TEST(ClusterDataSetByKMeans, DuplicatesCompactEmptyClustersWithoutGaps) {
    // Three distinct vectors; five clusters must lose at least two.
    const std::vector<std::vector<float>> rows = {{0, 0}, {0, 0}, {5, 5}, {5, 5}, {5, 5}, {9, 0}, {9, 0}, {0, 0}};
    for (unsigned seed = 1; seed <= 12; seed++) {
        for (bool medoids : {false, true}) {
            DataSet Z = dataSetOf(rows, 2);
            vekRandomSeed(seed);
            vekClusterDataSetByKMeans(Z.get(), 5, 10, medoids, false, false, 0.0f);
            ASSERT_LE(Z->ngroups, 3);
            std::set<int> used;
            for (int s = 0; s < Z->nsamples; s++) used.insert(Z->sample[s].group);
            EXPECT_EQ(static_cast<int>(used.size()), Z->ngroups);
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
            std::vector<int> per(Z->ngroups + 1, 0);
            for (int s : marked(Z.get())) per[Z->sample[s].group]++;
            for (int g = 1; g <= Z->ngroups; g++) EXPECT_EQ(per[g], 1) << "group " << g;
        }
    }
}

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
    const std::string two = stdoutOf([&] { vekClusterDataSetByKMeans(W.get(), 2, 50, false, false, true, 1e30f); });
    EXPECT_EQ(two, "iter nb: 0\niter nb: 1\n");
}

TEST(ClusterDataSetByKMeans, NoUpdatePutsEverySampleInGroupOne) {
    DataSet Z = randomDataSet(20, 2, 4);
    for (bool medoids : {false, true}) {
        for (int s = 0; s < Z->nsamples; s++) Z->sample[s].status = VEK_UNKNOWN;
        const std::vector<int> seeds = drawSeeds(9, Z->nsamples, 3, 5);
        vekRandomSeed(9);
        vekClusterDataSetByKMeans(Z.get(), 3, 0, medoids, false, false, 0.0f);
        EXPECT_EQ(groupsOf(Z.get()), std::vector<int>(20, 1));
        EXPECT_EQ(marked(Z.get()), std::vector<int>{seeds[0]});
    }
}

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

struct MImageDeleter {
    void operator()(vekMImage *m) const noexcept { vekDestroyMImage(&m); }
};
struct ImageDeleter {
    void operator()(vekImage *m) const noexcept { vekDestroyImage(&m); }
};

TEST(ClusterDataSetByKMeans, GridSeedsGiveAtMostTheSeedCount) {
    std::unique_ptr<vekMImage, MImageDeleter> img(vekCreateMImage(24, 20, 1, 3));
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> u(0, 255);
    for (int p = 0; p < static_cast<int>(img->n); p++) {
        for (int b = 0; b < 3; b++) img->val[p][b] = (p % 24 < 12 ? 40.0f : 200.0f) + u(gen) * 0.1f;
    }
    DataSet Z(vekMImageToDataSet(img.get(), nullptr, 0.0f));
    ASSERT_EQ(Z->ref_data_type, VEK_REF_DATA_MIMAGE);
    std::unique_ptr<vekImage, ImageDeleter> domain(vekSelectImageDomain(24, 20, 1));
    std::unique_ptr<vekImage, ImageDeleter> seeds(vekGridSampling(img.get(), domain.get(), 9));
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

} // namespace
