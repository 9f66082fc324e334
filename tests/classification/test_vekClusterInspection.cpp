/*
 * Checks what can be read from or done to a clustered data set: centroids, labels passed from
 * prototypes, majorities or roots, purity, boundary samples, ordered cluster members and the
 * removal of outliers from a training set. Small hand-made sets are compared with exact numbers,
 * while random blobs are compared with a plain recomputation from the graph's own nodes, roots and
 * arcs. A graph works on the data set it was built from and does not own it, so a change made
 * through one is seen through the other. Each test therefore declares the data set before the
 * graph, which is then destroyed first. The error tests break one thing at a time, in an order
 * where earlier damage does not hide the next message.
 */
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "classification_helpers.hpp"
#include "vekClustering.h"
#include "vekCommon.h"
#include "vekMatrix.h"
#include "vek_test.hpp"

namespace cluster_inspection {

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::elems;
using vek::test::fatalOf;
using vek::test::Set;

using vek::test::Knn;
// The destroy function wants the address of a pointer, which the by-value parameter provides;
// unique_ptr has already let go of its own copy.
struct MatrixDeleter {
    void operator()(vekMatrix *M) const noexcept { vekDestroyMatrix(&M); }
};
struct FloatArrayDeleter {
    void operator()(vekFloatArray *a) const noexcept { vekDestroyFloatArray(&a); }
};

// Blobs of `per` samples around (10 c, 10 c) for classes c = 1..nclasses, every sample a training
// sample with its class as true label.
DataSet blobs(int nclasses, int per, unsigned seed) {
    std::mt19937 gen(seed);
    // The standard fixes the numbers mt19937 gives for a seed, but not how normal_distribution
    // turns them into values. Coordinates may differ between standard libraries, so tests on blobs
    // should not compare with literal coordinates.
    std::normal_distribution<float> u(0.0f, 1.0f);
    DataSet Z(vekCreateDataSet(nclasses * per, 2));
    for (int s = 0; s < Z->nsamples; s++) {
        // Samples of a class are contiguous and classes start at 1: with per = 12, samples 0 to 11
        // are class 1 and sample 12 opens class 2. Neighbouring centres lie about 14.1 apart
        // against a deviation of 1, which keeps the blobs well separated.
        const int c = s / per + 1;
        Z->sample[s].feat[0] = 10.0f * c + u(gen);
        Z->sample[s].feat[1] = 10.0f * c + u(gen);
        Z->sample[s].truelabel = c;
        Z->sample[s].status = VEK_TRAIN;
    }
    Z->nclasses = nclasses;
    return Z;
}

// Training writes the group of each sample and ngroups into Z, which blobs leaves unset. Z must
// stay alive as long as the returned graph is used.
Knn clustered(vekDataSet *Z, int kmax) {
    Knn g(vekCreateKnnGraph(Z, kmax));
    vekUnsupTrain(g.get(), vekNormalizedCut);
    return g;
}

// Node and sample numbers are different indices: root holds a node number, which has to go through
// that node's sample field before it can index the data set.
int rootSample(const vekKnnGraph *g, int i) { return g->node[g->node[i].root].sample; }

// ---- Centroids ----

struct Fixture {
    DataSet Z;
    Fixture() {
        // The coordinates give means that are exact in floating point: group 1 without sample 2 is
        // (3/3, 3/3) = (1, 1), group 2 is (22/2, 24/2) = (11, 12). If sample 2 were counted, group
        // 1 would move to (25.75, 25.75).
        Z = dataSetOf({{0, 0}, {2, 0}, {100, 100}, {1, 3}, {10, 10}, {12, 14}, {5, 5}}, 2);
        const int groups[] = {1, 1, 1, 1, 2, 2, 3};
        for (int s = 0; s < 7; s++) {
            Z->sample[s].group = groups[s];
            // Label, true label, id and weight differ from sample to sample, so a copied centroid
            // shows which sample it came from.
            Z->sample[s].truelabel = s + 1;
            Z->sample[s].label = 20 + s;
            Z->sample[s].id = 100 + s;
            Z->sample[s].weight = 0.5f * s;
        }
        Z->sample[2].status = VEK_OUTLIER;
        Z->ngroups = 3;
        Z->nclasses = 7;
    }
};

TEST(ExtractCentroids, MeansCarryTheirGroupAndSkipOutliers) {
    Fixture f;
    DataSet C(vekExtractCentroidsFromDataSetAsDataSet(f.Z.get(), false, false));
    ASSERT_EQ(C->nsamples, 3);
    const std::vector<std::vector<float>> expect = {{1, 1}, {11, 12}, {5, 5}};
    for (int g = 0; g < 3; g++) {
        EXPECT_EQ(C->sample[g].feat[0], expect[g][0]);
        EXPECT_EQ(C->sample[g].feat[1], expect[g][1]);
        EXPECT_EQ(C->sample[g].group, g + 1);
        // A mean is not one of the samples, so it gets no true label and no id, only its group.
        EXPECT_EQ(C->sample[g].truelabel, 0);
        EXPECT_EQ(C->sample[g].id, -1);
        EXPECT_EQ(C->sample[g].status, static_cast<unsigned>(VEK_UNKNOWN));
    }
    EXPECT_EQ(C->ngroups, 3);
    // The class count is taken over from the source, even though the centroids themselves have
    // true label 0.
    EXPECT_EQ(C->nclasses, 7);
    for (int s = 0; s < 7; s++) EXPECT_FALSE(f.Z->sample[s].status & VEK_CENTROID);
    // The matrix form holds the same centroids.
    std::unique_ptr<vekMatrix, MatrixDeleter> M(vekExtractCentroidsFromDataSetAsMatrix(f.Z.get(), false, false));
    ASSERT_EQ(M->nrows, 3);
    ASSERT_EQ(M->ncols, 2);
    for (int g = 0; g < 3; g++) {
        // The matrix is stored row by row with two columns: feature 0 of group 2 (g = 1) is at
        // index 2.
        for (int j = 0; j < 2; j++) EXPECT_EQ(M->val[g * 2 + j], expect[g][j]);
    }
}

TEST(ExtractCentroids, RealCentroidsAreTheNearestNonOutliers) {
    Fixture f;
    DataSet C(vekExtractCentroidsFromDataSetAsDataSet(f.Z.get(), true, false));
    // Mean (1, 1): samples 0 and 1 are at sqrt(2) and sqrt(2), the first wins; (11, 12): sample 4
    // at sqrt(5) and 5 at sqrt(5), the first wins; (5, 5): sample 6.
    const int nearest[] = {0, 4, 6};
    for (int g = 0; g < 3; g++) {
        const vekSample &c = C->sample[g], &src = f.Z->sample[nearest[g]];
        EXPECT_EQ(c.id, src.id) << g;
        EXPECT_EQ(c.truelabel, src.truelabel);
        EXPECT_EQ(c.label, src.label);
        EXPECT_EQ(c.group, src.group);
        EXPECT_EQ(c.weight, src.weight);
        // The extraction also changes its input: the chosen sample is flagged in Z, and the copy
        // carries the same flag.
        EXPECT_TRUE(src.status & VEK_CENTROID);
        EXPECT_EQ(c.status, src.status);
        EXPECT_EQ(c.feat[0], src.feat[0]);
        // Different pointers show that the copy has its own feature vector, so both sets can be
        // destroyed independently.
        EXPECT_NE(c.feat, src.feat);
    }
    std::unique_ptr<vekMatrix, MatrixDeleter> M(vekExtractCentroidsFromDataSetAsMatrix(f.Z.get(), true, false));
    for (int g = 0; g < 3; g++) EXPECT_EQ(M->val[g * 2 + 1], f.Z->sample[nearest[g]].feat[1]);
}

TEST(ExtractCentroids, PrototypesKeepTheHeaviestPerGroup) {
    Fixture f;
    for (int s : {0, 3, 1, 5, 6}) f.Z->sample[s].status |= VEK_PROTOTYPE;
    // Weights are 0.5 times the index, so sample 1 rises from 0.5 to 1.5 and ties with sample 3,
    // while sample 0 has 0.
    f.Z->sample[1].weight = f.Z->sample[3].weight; // the heaviest of group 1, with sample 3
    DataSet C(vekExtractCentroidsFromDataSetAsDataSet(f.Z.get(), false, true));
    EXPECT_EQ(C->sample[0].id, 101); // sample 1 comes before sample 3, of equal weight
    EXPECT_EQ(C->sample[1].id, 105);
    EXPECT_EQ(C->sample[2].id, 106);
    // Prototypes that lose within their group, here 0 and 3, are flagged as centroids too, though
    // only one per group reaches C.
    for (int s : {0, 3, 1, 5, 6}) EXPECT_TRUE(f.Z->sample[s].status & VEK_CENTROID);
    EXPECT_EQ(C->sample[0].status, static_cast<unsigned>(VEK_UNKNOWN | VEK_PROTOTYPE | VEK_CENTROID));
}

TEST(ExtractCentroids, Errors) {
    Fixture f;
    const std::string ds = "vekExtractCentroidsFromDataSetAsDataSet: ", mx = "vekExtractCentroidsFromDataSetAsMatrix: ";
    EXPECT_EQ(fatalOf([&] { vekExtractCentroidsFromDataSetAsDataSet(f.Z.get(), false, true); }),
              ds + "The dataset does not contain any prototype");
    f.Z->sample[5].group = 4;
    EXPECT_EQ(fatalOf([&] { vekExtractCentroidsFromDataSetAsDataSet(f.Z.get(), false, false); }),
              ds + "Sample 5 has group 4, outside 1..3 (ngroups)");
    f.Z->sample[5].status = VEK_OUTLIER; // outliers are not read
    DataSet C(vekExtractCentroidsFromDataSetAsDataSet(f.Z.get(), false, false));
    // Group 2 is left with sample 4 alone, so its first feature is 10 instead of the earlier mean
    // of 11. Sample 5 still has the invalid group 4, which no longer matters.
    EXPECT_EQ(C->sample[1].feat[0], 10.0f);
    f.Z->ngroups = 0;
    EXPECT_EQ(fatalOf([&] { vekExtractCentroidsFromDataSetAsMatrix(f.Z.get(), false, false); }),
              mx + "The provided Dataset does not contain any groups");
    EXPECT_EQ(fatalOf([&] { vekExtractCentroidsFromDataSetAsDataSet(nullptr, false, false); }), ds + "Dataset is NULL");
}

// ---- Propagations ----

TEST(PropagateClusterTrueLabels, PrototypesAndMajorities) {
    DataSet Z = dataSetOf({{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}, 1);
    // The two rules disagree on group 1: its prototype, sample 0, says 2, while the majority of
    // {2, 1, 1} says 1.
    const int groups[] = {1, 1, 1, 2, 2, 2, 3, -1}, truth[] = {2, 1, 1, 3, 2, 2, 1, 1};
    for (int s = 0; s < 8; s++) {
        Z->sample[s].group = groups[s];
        Z->sample[s].truelabel = truth[s];
    }
    Z->ngroups = 4; // group 4 has no sample
    Z->nclasses = 3;
    Z->sample[0].status = VEK_PROTOTYPE;
    Z->sample[4].status = VEK_PROTOTYPE;
    vekPropagateClusterTrueLabels2(Z.get());
    // Group 3 has no prototype: sample 0's label; group -1 is outside: -1.
    EXPECT_EQ(vek::test::labelsOf(Z.get()), (std::vector<int>{2, 2, 2, 2, 2, 2, 2, -1}));
    // Majorities: group 1 {2, 1, 1} -> 1; group 2 {3, 2} (sample 5's 9 lies outside 1..nclasses and
    // is not counted) ties: the smaller wins; group 3 has no counted sample.
    Z->sample[5].truelabel = 9;
    Z->sample[6].truelabel = 9;
    vekPropagateClusterTrueLabels3(Z.get());
    EXPECT_EQ(vek::test::labelsOf(Z.get()), (std::vector<int>{1, 1, 1, 2, 2, 2, -1, -1}));
    Z->nclasses = 0;
    const std::string msg = "The dataset must have the true labels associated";
    EXPECT_EQ(fatalOf([&] { vekPropagateClusterTrueLabels2(Z.get()); }), "vekPropagateClusterTrueLabels2: " + msg);
    EXPECT_EQ(fatalOf([&] { vekPropagateClusterTrueLabels3(Z.get()); }), "vekPropagateClusterTrueLabels3: " + msg);
}

TEST(PropagateClusterTrueLabels, RootsPassTheirTrueLabelsAndPurity) {
    DataSet Z = blobs(3, 12, 5);
    Knn g = clustered(Z.get(), 6);
    vekPropagateClusterTrueLabels(g.get());
    for (int i = 0; i < g->nnodes; i++) {
        EXPECT_EQ(Z->sample[g->node[i].sample].label, Z->sample[rootSample(g.get(), i)].truelabel);
    }
    // Clean clusters: every class is pure.
    std::unique_ptr<vekFloatArray, FloatArrayDeleter> p(vekClusterPurity(g.get(), false));
    // Entry 0 is the mean over the classes; entries 1 to 3 belong to the classes.
    ASSERT_EQ(p->n, 4);
    for (int c = 0; c < 4; c++) EXPECT_FLOAT_EQ(p->val[c], 1.0f) << c;
    // One sample of class 1 annotated 2: class 1 keeps 11 of 11, class 2 loses it (12 of 13),
    // unless it is a root; purity follows the roots' labels.
    Z->sample[0].truelabel = 2;
    std::unique_ptr<vekFloatArray, FloatArrayDeleter> q(vekClusterPurity(g.get(), false));
    int agree[4] = {0, 0, 0, 0}, total[4] = {0, 0, 0, 0};
    for (int s = 0; s < Z->nsamples; s++) total[Z->sample[s].truelabel]++;
    for (int i = 0; i < g->nnodes; i++) {
        const int t = Z->sample[g->node[i].sample].truelabel;
        // The root's current true label counts, not the label propagated earlier. If sample 0 were
        // the root of a cluster holding all of class 1, class 1 would score 0 of 11 and class 2 13
        // of 13.
        if (t == Z->sample[rootSample(g.get(), i)].truelabel) agree[t]++;
    }
    float mean = 0;
    for (int c = 1; c <= 3; c++) {
        EXPECT_FLOAT_EQ(q->val[c], static_cast<float>(agree[c]) / total[c]);
        mean += q->val[c];
    }
    // With 12 of 13 for class 2 and 1 for the others, the mean is about 0.974. Classes weigh the
    // same whatever their size.
    EXPECT_FLOAT_EQ(q->val[0], mean / 3);
    Z->nclasses = 0;
    EXPECT_EQ(fatalOf([&] { vekPropagateClusterTrueLabels(g.get()); }),
              "vekPropagateClusterTrueLabels: Dataset with undefined classes");
    EXPECT_EQ(fatalOf([&] { vekClusterPurity(g.get(), false); }), "vekClusterPurity: It requires an annotated dataset");
}

// ---- Boundary, roots and orderings ----

TEST(ClusterBoundary, StoredArcsOverTheOwnDataSetAndTheMeanRadiusOverAnother) {
    DataSet Z = blobs(2, 15, 3);
    // Labels alternate inside each blob on purpose. Labels equal to the classes would hardly give
    // any arc between different labels, as the blobs are far apart.
    for (int s = 0; s < Z->nsamples; s++) Z->sample[s].label = s % 3 == 0 ? 2 : 1;
    Knn g(vekCreateKnnGraph(Z.get(), 4));
    std::vector<char> mark(Z->nsamples, 0);
    for (int i = 0; i < g->nnodes; i++) {
        const int s = g->node[i].sample;
        for (const vekAdjSet *a = g->node[i].adj; a != nullptr; a = a->next) {
            const int t = g->node[a->node].sample;
            // Arcs are directed: t can be a neighbour of s without the reverse. Marking both ends
            // makes the result independent of the direction.
            if (Z->sample[s].label != Z->sample[t].label) mark[s] = mark[t] = 1;
        }
    }
    std::vector<int> expect;
    // Built from the highest index down, the order in which the returned set lists its elements.
    for (int s = Z->nsamples - 1; s >= 0; s--) {
        if (mark[s]) expect.push_back(s);
    }
    ASSERT_FALSE(expect.empty());
    Set S(vekGetKnnBoundarySamples(g.get()));
    EXPECT_EQ(elems(S.get()), expect);
    DataSet B(vekGraphBoundaryReduction(g.get(), Z.get()));
    ASSERT_EQ(B->nsamples, static_cast<int>(expect.size()));
    for (int k = 0; k < B->nsamples; k++) {
        // The reduced set is in ascending order, so expect is read backwards: for {9, 4, 1}, k = 0
        // takes index 2, which is sample 1.
        const vekSample &src = Z->sample[expect[expect.size() - 1 - k]];
        EXPECT_EQ(B->sample[k].feat[0], src.feat[0]);
        EXPECT_NE(B->sample[k].feat, src.feat);
        EXPECT_EQ(B->sample[k].truelabel, src.truelabel);
        EXPECT_EQ(B->sample[k].label, src.label);
        EXPECT_EQ(B->sample[k].status, src.status);
    }
    // Another data set: pairs within the mean radius with different labels.
    DataSet W = blobs(2, 20, 8);
    for (int s = 0; s < W->nsamples; s++) W->sample[s].label = s % 4 == 0 ? 7 : 1;
    W->ngroups = 5;
    float r = 0;
    for (int i = 0; i < g->nnodes; i++) r += g->node[i].maxarcw;
    // The graph has no arcs between samples of W, so the mean of the nodes' longest arcs serves as
    // the neighbourhood radius.
    r /= static_cast<float>(g->nnodes);
    std::vector<int> near;
    for (int s = 0; s < W->nsamples; s++) {
        bool on = false;
        for (int t = 0; t < W->nsamples && !on; t++) {
            on = t != s && W->sample[s].label != W->sample[t].label &&
                 vekDistance1(W->sample[s].feat, W->sample[t].feat, W->alpha, 2) <= r;
        }
        if (on) near.push_back(s);
    }
    DataSet BW(vekGraphBoundaryReduction(g.get(), W.get()));
    ASSERT_EQ(BW->nsamples, static_cast<int>(near.size()));
    for (int k = 0; k < BW->nsamples; k++) EXPECT_EQ(BW->sample[k].feat[1], W->sample[near[k]].feat[1]);
    EXPECT_EQ(BW->ngroups, 5);
}

TEST(ClusterOrderings, RootFirstThenByDistanceOrDensity) {
    DataSet Z = blobs(3, 10, 9);
    Knn g = clustered(Z.get(), 5);
    // The ordering functions read the cluster from label, whereas clustering stores it in group.
    for (int s = 0; s < Z->nsamples; s++) Z->sample[s].label = Z->sample[s].group;
    std::vector<int> roots;
    for (int i = g->nnodes - 1; i >= 0; i--) {
        // A root is a node that is its own root.
        if (g->node[i].root == i) roots.push_back(g->node[i].sample);
    }
    Set R(vekGetKnnRootSamples(g.get()));
    EXPECT_EQ(elems(R.get()), roots);
    for (bool byWeight : {false, true}) {
        int *n = nullptr;
        int **rows = byWeight ? vekGetNodesPerClusterOrderedByWeight(g.get(), &n)
                              : vekGetNodesPerClusterOrderedByDistanceToRoot(g.get(), &n);
        // Clusters are numbered from 1, so row 0 stays null and needs no free.
        EXPECT_EQ(rows[0], nullptr);
        for (int c = 1; c <= Z->ngroups; c++) {
            std::set<int> members;
            for (int s = 0; s < Z->nsamples; s++) {
                if (Z->sample[s].label == c) members.insert(s);
            }
            ASSERT_EQ(n[c], static_cast<int>(members.size()));
            EXPECT_EQ(std::set<int>(rows[c], rows[c] + n[c]), members);
            const int root = rows[c][0];
            EXPECT_TRUE(std::find(roots.begin(), roots.end(), root) != roots.end());
            auto key = [&](int s) {
                // Subtracting the weight from a constant reverses the order, so one ascending
                // check serves both cases: the heavier sample gets the smaller key.
                return byWeight ? 4095.0f - Z->sample[s].weight
                                : vekDistance1(Z->sample[root].feat, Z->sample[s].feat, Z->alpha, 2);
            };
            // Starts at 2 because position 0 is reserved for the root, which need not be the
            // heaviest; ties are allowed.
            for (int q = 2; q < n[c]; q++) EXPECT_LE(key(rows[c][q - 1]), key(rows[c][q]));
            // The caller owns the rows, the row table and the counts, and frees each of them.
            std::free(rows[c]);
        }
        std::free(rows);
        std::free(n);
    }
}

TEST(ClusterOrderings, Errors) {
    DataSet Z = blobs(2, 8, 1);
    Knn g = clustered(Z.get(), 4);
    for (int s = 0; s < Z->nsamples; s++) Z->sample[s].label = Z->sample[s].group;
    const std::string fn = "vekGetNodesPerClusterOrderedByDistanceToRoot: ";
    int *n = nullptr;
    EXPECT_EQ(fatalOf([&] { vekGetNodesPerClusterOrderedByDistanceToRoot(g.get(), nullptr); }), fn + "nNodes is null.");
    const int ng = Z->ngroups;
    // One more cluster is announced than any sample has, so the last one is empty.
    Z->ngroups = ng + 1;
    EXPECT_EQ(fatalOf([&] { vekGetNodesPerClusterOrderedByDistanceToRoot(g.get(), &n); }),
              fn + "Cluster label " + std::to_string(ng + 1) + " is empty.");
    Z->ngroups = ng;
    // A second root in cluster 1.
    int other = -1;
    for (int i = 0; i < g->nnodes && other < 0; i++) {
        if (g->node[i].root != i && Z->sample[g->node[i].sample].label == 1) other = i;
    }
    // The node found is used as an index below, so the test must stop here if cluster 1 has only
    // its root.
    ASSERT_GE(other, 0);
    const int saved = g->node[other].root;
    g->node[other].root = other;
    EXPECT_EQ(fatalOf([&] { vekGetNodesPerClusterOrderedByWeight(g.get(), &n); }),
              "vekGetNodesPerClusterOrderedByWeight: Cluster label 1 - 2 root nodes - must have only one root node.");
    g->node[other].root = saved;
    // The old root and the other node now point at each other, so neither is its own root.
    g->node[saved].root = other; // cluster 1 loses its root
    EXPECT_EQ(fatalOf([&] { vekGetNodesPerClusterOrderedByWeight(g.get(), &n); }),
              "vekGetNodesPerClusterOrderedByWeight: Cluster label 1 - no root node.");
    g->node[saved].root = saved;
    // The message names node 0, so the label is changed on that node's sample, which need not be
    // sample 0.
    Z->sample[g->node[0].sample].label = 0;
    EXPECT_EQ(fatalOf([&] { vekGetNodesPerClusterOrderedByWeight(g.get(), &n); }),
              "vekGetNodesPerClusterOrderedByWeight: Node 0 has cluster label 0, outside 1.." + std::to_string(ng) +
                  " (ngroups)");
}

// ---- Cleaning a training set ----

TEST(SelectSupTrainSamplesWithNoOutliers, CleanClustersKeepEverySample) {
    DataSet Z = blobs(3, 15, 4);
    // The limit of 1000 exceeds the 45 samples, so all of them take part in training.
    EXPECT_TRUE(vekSelectSupTrainSamplesWithNoOutliers(Z.get(), 1000));
    EXPECT_EQ(Z->ntrainsamples, 45);
    for (int s = 0; s < Z->nsamples; s++) {
        EXPECT_TRUE(Z->sample[s].status & VEK_TRAIN);
        EXPECT_FALSE(Z->sample[s].status & VEK_OUTLIER);
    }
    // A sample annotated with the other class inside a clean cluster is removed.
    DataSet W = blobs(2, 20, 6);
    W->sample[3].truelabel = 2;
    EXPECT_TRUE(vekSelectSupTrainSamplesWithNoOutliers(W.get(), 1000));
    // The comparison is exact: the sample must have lost VEK_TRAIN as well as gained VEK_OUTLIER.
    EXPECT_EQ(W->sample[3].status, static_cast<unsigned>(VEK_OUTLIER));
    EXPECT_EQ(W->ntrainsamples, vekCountSamples(W.get(), VEK_TRAIN));
    // A subsample of 12 training samples, and sets too small for the rule's kmax of 5.
    DataSet V = blobs(2, 20, 7);
    vekRandomSeed(3);
    vekSelectSupTrainSamplesWithNoOutliers(V.get(), 12);
    // Outliers come out of the 12 drawn samples, so the two counts add up to 12 whichever were
    // drawn; the other 28 of 40 become test samples.
    EXPECT_EQ(vekCountSamples(V.get(), VEK_TRAIN) + vekCountSamples(V.get(), VEK_OUTLIER), 12);
    EXPECT_EQ(vekCountSamples(V.get(), VEK_TEST), 28);
    // Four samples: kmax 3 instead of the rule's 5 (a graph needs fewer arcs than nodes).
    DataSet Small = blobs(2, 2, 2);
    const bool kept = vekSelectSupTrainSamplesWithNoOutliers(Small.get(), 10);
    EXPECT_EQ(Small->ntrainsamples, vekCountSamples(Small.get(), VEK_TRAIN));
    // For these four samples the result is true with 0 or 1 outliers and false from 2 on. Which
    // case occurs depends on the blobs, so only the agreement is checked.
    EXPECT_EQ(kept, vekCountSamples(Small.get(), VEK_OUTLIER) < 2);
    DataSet One = blobs(1, 1, 2);
    EXPECT_TRUE(vekSelectSupTrainSamplesWithNoOutliers(One.get(), 10));
}

} // namespace

} // namespace cluster_inspection
