/*
 * Runs the k-means and k-medoids routines and their prototype and dynamic-set helpers on tiny data
 * sets whose groups can be worked out by hand. A test builds a data set, calls a routine that
 * writes into it, then reads back the group of each sample and the indices of the marked
 * prototypes. Groups count from 1 and samples from 0, so expected values mix both bases. Refused
 * input is checked by the text of the fatal message. Arrays and sets that the routines allocate
 * are released here, k-means histories through a holder and the rest by explicit calls.
 */
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dataset_helpers.hpp"
#include "vekDataSet.h"
#include "vekDynamicTrees.h"
#include "vekKmeans_v2.h"
#include "vek_test.hpp"

namespace kmeans_rows {

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::fatalOf;

// Releases what vekKMeans allocated in a history record.
struct History {
    // Zeroed so that cluster is null until a run fills the record; the destructor then has nothing
    // to walk. It frees the positions before the arrays that point to them.
    vekKMeansHistory h{};
    ~History() {
        for (int c = 0; h.cluster != nullptr && c < h.k; c++) {
            vekCentroidHistory *ch = h.cluster[c];
            for (int i = 0; i < ch->n; i++) std::free(ch->history[i]);
            std::free(ch->history);
            std::free(ch->centroid);
            std::free(ch);
        }
        std::free(h.cluster);
    }
};

std::vector<int> groups(const vekDataSet *Z) {
    std::vector<int> g;
    for (int i = 0; i < Z->nsamples; i++) g.push_back(Z->sample[i].group);
    return g;
}

std::vector<int> prototypes(const vekDataSet *Z) {
    std::vector<int> p;
    for (int i = 0; i < Z->nsamples; i++) {
        // The status is a set of bits, so a prototype that is also a training or test sample still
        // counts.
        if (Z->sample[i].status & VEK_PROTOTYPE) p.push_back(i);
    }
    return p;
}

TEST(KMeans, EverySampleASeedConvergesAfterOnePass) {
    // With a seed on each sample, every sample is nearest to itself and no centroid moves. The run
    // therefore stops after 1 of the 10 allowed passes, and sample i ends in group i + 1.
    DataSet Z = dataSetOf({{0, 0}, {5, 1}, {2, 9}, {7, 7}}, 2);
    const int seeds[] = {0, 1, 2, 3};
    History H;
    vekKMeans(Z.get(), 4, 10, seeds, &H.h, nullptr, 0.001f);
    EXPECT_EQ(groups(Z.get()), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(prototypes(Z.get()), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Z->ngroups, 4);
    ASSERT_EQ(H.h.niters, 1);
    EXPECT_EQ(H.h.k, 4);
    EXPECT_EQ(H.h.nfeats, 2);
    for (int c = 0; c < 4; c++) {
        const vekCentroidHistory *ch = H.h.cluster[c];
        EXPECT_EQ(ch->group, c + 1);
        ASSERT_EQ(ch->n, 2) << "r + 1 positions, the seed first";
        EXPECT_EQ(ch->history[0][0], Z->sample[c].feat[0]);
        EXPECT_EQ(ch->centroid[1], Z->sample[c].feat[1]) << "the seed counted twice still averages to itself";
    }
}

TEST(KMeans, NoPassPutsEverySampleInGroupOneAndMarksTheSeeds) {
    DataSet Z = dataSetOf({{0}, {1}, {10}, {11}}, 1);
    // A mark left from before the call. It must be gone afterwards, since the expected prototypes
    // are just the two seeds, 1 and 3.
    Z->sample[0].status |= VEK_PROTOTYPE;
    const int seeds[] = {1, 3};
    History H;
    vekKMeans(Z.get(), 2, 0, seeds, &H.h, vekEuclideanDistance, 0.5f);
    EXPECT_EQ(groups(Z.get()), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(prototypes(Z.get()), (std::vector<int>{1, 3}));
    EXPECT_EQ(H.h.niters, 0);
    EXPECT_EQ(H.h.cluster[1]->n, 1);
    EXPECT_EQ(H.h.cluster[1]->centroid[0], 11.0f);
    // Seeds within the tolerance of the zero vector also stop before the first pass.
    DataSet Y = dataSetOf({{0}, {0.1f}, {10}}, 1);
    // The seeds lie at 0 and 0.1, both within 0.5 of zero. Had a pass run, sample 1 would sit on
    // its own seed and get group 2; group 1 for all three shows that none did.
    const int near_zero[] = {0, 1};
    vekKMeans(Y.get(), 2, 5, near_zero, nullptr, nullptr, 0.5f);
    EXPECT_EQ(groups(Y.get()), (std::vector<int>{1, 1, 1}));
}

TEST(KMeans, Refusals) {
    DataSet Z = dataSetOf({{0}, {1}, {2}}, 1);
    DataSet E(vekCreateDataSet(0, 1));
    // The data set has 3 samples, so index 3 is the first one past the end, while seed 0 is valid.
    // The message must name the position of the bad seed as well as its value.
    const int bad[] = {0, 3};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fatalOf([&] { vekKMeans(nullptr, 1, 1, nullptr, nullptr, nullptr, 1.0f); }), "vekKMeans: Dataset is NULL"},
        {fatalOf([&] { vekKMeans(E.get(), 1, 1, nullptr, nullptr, nullptr, 1.0f); }), "vekKMeans: Dataset is empty"},
        {fatalOf([&] { vekKMeans(Z.get(), 4, 1, nullptr, nullptr, nullptr, 1.0f); }),
         "vekKMeans: Number of clusters is greater than number of samples"},
        {fatalOf([&] { vekKMeans(Z.get(), 2, 1, nullptr, nullptr, nullptr, 0.0f); }),
         "vekKMeans: Tolerance must be greater than zero"},
        {fatalOf([&] { vekKMeans(Z.get(), 0, 1, nullptr, nullptr, nullptr, 1.0f); }),
         "vekKMeans: Number of clusters must be at least 1: 0"},
        {fatalOf([&] { vekKMeans(Z.get(), 2, 1, bad, nullptr, nullptr, 1.0f); }),
         "vekKMeans: Seed 1 is sample 3, outside [0, 3)"},
        {fatalOf([&] { vekKMedoids(E.get(), 1, 1, nullptr); }), "vekKMedoids: Dataset is empty"},
        {fatalOf([&] { vekKMedoids(Z.get(), -1, 1, nullptr); }), "vekKMedoids: Number of clusters must be at least 1: -1"},
        {fatalOf([&] { vekKMedoids(Z.get(), 5, 1, nullptr); }),
         "vekKMedoids: Number of clusters is greater than number of samples"},
    };
    for (const auto &[got, want] : cases) EXPECT_EQ(got, want);
}

// With one feature this is the plain absolute difference, so a run that uses it has to reach the
// same groups and medoids as the run with a null distance.
float manhattan(const float *a, const float *b, int n) {
    float s = 0;
    for (int i = 0; i < n; i++) s += std::abs(a[i] - b[i]);
    return s;
}

TEST(KMedoids, TiesGoToTheHigherIndex) {
    DataSet Z = dataSetOf({{0}, {1}, {10}, {11}}, 1);
    vekKMedoids(Z.get(), 2, 10, nullptr);
    EXPECT_EQ(Z->ngroups, 2);
    // Which pair gets number 1 depends on the starting medoids, so only equality within and
    // between the pairs is checked. Inside {0, 1} both samples have total distance 1 to the pair,
    // and the tie goes to sample 1; likewise sample 3 wins in {10, 11}.
    const std::vector<int> g = groups(Z.get());
    EXPECT_EQ(g[0], g[1]);
    EXPECT_EQ(g[2], g[3]);
    EXPECT_NE(g[0], g[2]);
    EXPECT_EQ(prototypes(Z.get()), (std::vector<int>{1, 3}));
    // The same with a caller's distance (pair by pair instead of the lanes).
    DataSet Y = dataSetOf({{0}, {1}, {10}, {11}}, 1);
    vekKMedoids(Y.get(), 2, 10, manhattan);
    EXPECT_EQ(groups(Y.get()), g);
    EXPECT_EQ(prototypes(Y.get()), (std::vector<int>{1, 3}));
}

TEST(KMedoids, EmptyClusterKeepsItsMedoidAndNoPassWritesNoGroup) {
    // Two identical samples are the most central; as medoids the first wins every tie, the second's
    // cluster stays empty and keeps its medoid.
    DataSet Z = dataSetOf({{5}, {5}, {0}, {10}}, 1);
    // The totals of distances are 10 for each sample at 5 and 20 for the samples at 0 and 10,
    // which makes samples 0 and 1 the starting medoids.
    vekKMedoids(Z.get(), 2, 3, nullptr);
    EXPECT_EQ(groups(Z.get()), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(prototypes(Z.get()), (std::vector<int>{0, 1}));
    DataSet Y = dataSetOf({{0}, {1}, {10}, {11}}, 1);
    vekKMedoids(Y.get(), 2, 0, nullptr);
    // Unlike k-means, which puts everything in group 1 when no pass runs, k-medoids leaves the
    // groups as they were. The two starting medoids are marked all the same.
    EXPECT_EQ(groups(Y.get()), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(prototypes(Y.get()).size(), 2u);
}

TEST(Prototypes, LaterPrototypeWinsAndGroupsAreChecked) {
    DataSet Z = dataSetOf({{0}, {1}, {2}, {3}}, 1);
    Z->ngroups = 3;
    const int g[] = {1, 1, 2, 1};
    for (int i = 0; i < 4; i++) {
        Z->sample[i].group = g[i];
        Z->sample[i].status |= VEK_PROTOTYPE;
    }
    // Assigned rather than or-ed, which drops the prototype bit. Otherwise sample 3 would be the
    // last prototype of group 1 and replace sample 1 in the result.
    Z->sample[3].status = VEK_TRAIN;
    int *p = vekGetDataSetPrototypes(Z.get());
    // Entry g - 1 holds the prototype of group g: sample 1 replaces sample 0 for group 1, and
    // group 3 has no prototype and stays 0. That 0 looks the same as a real sample 0.
    EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{1, 2, 0}));
    std::free(p);
    Z->sample[0].group = 4;
    EXPECT_EQ(fatalOf([&] { std::free(vekGetDataSetPrototypes(Z.get())); }),
              "vekKMeans: Group 4 of prototype sample 0 is outside 1..3 (ngroups)");
    // Sample 0 still has the bad group 4 here, so the message shows that the group count is
    // checked before the samples.
    Z->ngroups = 0;
    EXPECT_EQ(fatalOf([&] { std::free(vekGetDataSetPrototypes(Z.get())); }), "vekKMeans: Number of groups equal to 0");
}

TEST(DynamicSets, SampleInsertionAndPrototypeMarks) {
    DataSet Z = dataSetOf({{0, 0}, {4, 0}, {1, 0}, {9, 9}}, 2);
    Z->ngroups = 2;
    vekDynamicSet *sets[2] = {vekCreateDynamicSet(2), vekCreateDynamicSet(2)};
    for (int s : {0, 1, 2}) vekInsertSampleDynamicSet(Z.get(), sets[0], s);
    EXPECT_DOUBLE_EQ(sets[0]->mean[0], 5.0 / 3.0);
    EXPECT_EQ(sets[0]->size, 3);
    EXPECT_EQ(fatalOf([&] { vekInsertSampleDynamicSet(Z.get(), sets[1], 4); }),
              "vekInsertSampleDynamicSet: Invalid sample 4: outside [0, 4)");
    Z->sample[3].status = VEK_PROTOTYPE;
    // The mean of the first set is (5/3, 0). Sample 2 at (1, 0) is 2/3 away, nearer than sample 0
    // at 5/3 or sample 1 at 7/3, so it takes the mark.
    vekSetDataSetPrototypeStatus(Z.get(), sets, nullptr);
    EXPECT_EQ(prototypes(Z.get()), (std::vector<int>{2})) << "cleared everywhere; an empty set marks nothing";

    float a[] = {0, 0}, b[] = {3, 4}, c[] = {0, 1};
    float *cur[] = {a, b}, *prev[] = {c, b};
    // The first centroid moved by exactly 1 and the second not at all. A move equal to the
    // tolerance counts as converged; with 0.5 the one moved centroid is enough to deny it.
    EXPECT_TRUE(vekCentroidsConverged(Z.get(), cur, prev, nullptr, 1.0f));
    EXPECT_FALSE(vekCentroidsConverged(Z.get(), cur, prev, nullptr, 0.5f));
    vekDestroyDynamicSet(&sets[0]);
    vekDestroyDynamicSet(&sets[1]);
}

} // namespace

} // namespace kmeans_rows
