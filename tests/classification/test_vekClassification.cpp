// Supervised OPF on the complete graph and the k-nearest-neighbour vote: edge cases, where the
// distances come from, the nearest-pair prototypes against the search written out with its full
// matrix, the same results at every thread count, and the errors. The loops themselves are checked
// against a model in tests/python/classification/test_supervised_opf.py.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classification/classification_helpers.hpp"
#include "vekClassification.h"
#include "vekCommon.h"
#include "vekMST.h"
#include "vek_test.hpp"

namespace classification {

namespace {

using vek::test::countingDistance;
using vek::test::DataSet;
using vek::test::distanceCalls;
using vek::test::elems;
using vek::test::Graph;
using vek::test::labelsOf;
using vek::test::line;
using vek::test::Set;
using vek::test::weightsOf;
using vek::test::fatalOf;
using vek::test::randomDataSet;
using vek::test::setTrueLabels;
using vek::test::stderrOf;
using vek::test::stdoutOf;
using vek::test::Table;

static_assert(sizeof(vekCplNode) == 12);
static_assert(offsetof(vekCplGraph, pathval) == 8 && offsetof(vekCplGraph, ordered_nodes) == 16 &&
              offsetof(vekCplGraph, nnodes) == 24 && offsetof(vekCplGraph, Q) == 32 && offsetof(vekCplGraph, Z) == 40);

// Installs a table as vekDist while alive.
class Installed {
  public:
    explicit Installed(vekDistanceTable *T) { vekDist = T; }
    ~Installed() { vekDist = nullptr; }
    Installed(const Installed &) = delete;
    Installed &operator=(const Installed &) = delete;
};

TEST(CplGraph, OneNodePerMarkedSampleAndTheCountCorrected) {
    DataSet Z = line({0, 1, 2, 3, 4}, {1, 2, 1, 2, 1}, VEK_TEST);
    Z->sample[1].status = VEK_TRAIN | VEK_TEST;
    Z->sample[3].status = VEK_TRAIN;
    Z->ntrainsamples = 5; // stale
    Graph g(vekCreateCplGraph(Z.get()));
    ASSERT_EQ(g->nnodes, 2);
    EXPECT_EQ(Z->ntrainsamples, 2);
    EXPECT_EQ(g->Z, Z.get());
    EXPECT_EQ(g->Q->value, g->pathval);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(g->node[i].sample, 2 * i + 1);
        EXPECT_EQ(g->node[i].pred, -1);
        EXPECT_EQ(g->node[i].pathLength, 0);
        EXPECT_EQ(g->pathval[i], 0.0f);
        EXPECT_EQ(g->ordered_nodes[i], 0);
    }
    vekCplGraph *none = nullptr;
    vekDestroyCplGraph(&none);
    vekDestroyCplGraph(nullptr);
    auto *zero = static_cast<vekCplGraph *>(calloc(1, sizeof(vekCplGraph)));
    vekDestroyCplGraph(&zero);
    EXPECT_EQ(zero, nullptr);
}

// With one class or one node the tree joins no two classes: nothing is reached, and the graph
// classifies every sample as node 0's untouched sample.
TEST(SupTrain, WithoutPrototypesNothingIsReached) {
    for (const std::vector<int> &labels : {std::vector<int>{2, 2, 2}, std::vector<int>{3}}) {
        std::vector<float> x(labels.size());
        for (std::size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(i);
        DataSet Z = line(x, labels);
        for (int i = 0; i < Z->nsamples; i++) Z->sample[i].weight = 7.0f;
        Graph g(vekCreateCplGraph(Z.get()));
        for (int i = 0; i < g->nnodes; i++) g->ordered_nodes[i] = g->nnodes - 1 - i;
        Set S(vekPrototypesByMST(g.get()));
        EXPECT_EQ(S, nullptr);
        vekSupTrain(g.get());
        for (int i = 0; i < g->nnodes; i++) {
            EXPECT_EQ(g->pathval[i], FLT_MAX);
            EXPECT_EQ(g->node[i].pred, -1);
            EXPECT_EQ(g->ordered_nodes[i], g->nnodes - 1 - i);
            EXPECT_EQ(Z->sample[i].label, 0);
            EXPECT_EQ(Z->sample[i].weight, 7.0f);
            EXPECT_EQ(Z->sample[i].status, static_cast<unsigned>(VEK_TRAIN));
        }
        g->ordered_nodes[0] = 0;
        DataSet T = line({5.0f}, {labels[0]}, VEK_TEST);
        EXPECT_EQ(vekClassify(g.get(), T.get()), 1);
        EXPECT_EQ(T->sample[0].label, 0);
        EXPECT_EQ(T->sample[0].weight, 0.0f);
        EXPECT_EQ(T->sample[0].status, static_cast<unsigned>(VEK_TEST | VEK_ERROR));
    }
}

// Two samples of two classes, and a pair of equal samples of different classes among others: the
// ends of the cross-class arcs are prototypes at cost 0.
TEST(SupTrain, CrossClassArcsGivePrototypesAtCostZero) {
    DataSet Z = line({0, 10}, {1, 2});
    Graph g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    EXPECT_EQ(std::vector<float>(g->pathval, g->pathval + 2), (std::vector<float>{0, 0}));
    EXPECT_EQ(std::vector<int>(g->ordered_nodes, g->ordered_nodes + 2), (std::vector<int>{0, 1}));
    EXPECT_EQ(labelsOf(Z.get()), (std::vector<int>{1, 2}));
    for (int i = 0; i < 2; i++) EXPECT_TRUE(Z->sample[i].status & VEK_PROTOTYPE);

    // A test sample identical to the first node in the order costs 0 with weight 0, not 1; one
    // nearer the second node takes its label with weight 1.
    DataSet T = line({0, 4, 6}, {1, 2, 2}, VEK_TEST);
    T->nclasses = 0;
    EXPECT_EQ(vekClassify(g.get(), T.get()), 1);
    EXPECT_EQ(labelsOf(T.get()), (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(weightsOf(T.get()), (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(T->nclasses, 2);
    EXPECT_EQ(vekFindMinimumCostAndClassifySample(g.get(), T.get(), 1), 4.0f);

    // Equal samples 1 and 2 of different classes, in a tree 0-1-2-3-4-5 whose last arc joins
    // classes again: the ends of the three cross arcs are prototypes, node 0 hangs from node 1.
    DataSet Y = line({0, 1, 1, 2, 3, 8}, {1, 1, 2, 2, 2, 1});
    Graph h(vekCreateCplGraph(Y.get()));
    vekSupTrain(h.get());
    EXPECT_EQ(labelsOf(Y.get()), (std::vector<int>{1, 1, 2, 2, 2, 1}));
    for (int i = 0; i < 6; i++) EXPECT_EQ((Y->sample[i].status & VEK_PROTOTYPE) != 0, i > 0) << i;
    EXPECT_EQ(std::vector<float>(h->pathval, h->pathval + 6), (std::vector<float>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h->node[0].pred, 1);
    EXPECT_EQ(h->node[0].pathLength, 1);
}

// Training again starts from scratch: the same result, and new true labels are followed.
TEST(SupTrain, TrainingAgainStartsFromScratch) {
    DataSet Z = randomDataSet(60, 3, 7);
    std::vector<int> labels(60);
    for (int i = 0; i < 60; i++) labels[i] = 1 + i % 3;
    setTrueLabels(Z.get(), labels);
    vekSetStatus(Z.get(), VEK_TRAIN);
    Graph g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    const std::vector<float> first(g->pathval, g->pathval + 60);
    const std::vector<int> order(g->ordered_nodes, g->ordered_nodes + 60);
    vekSupTrain(g.get());
    EXPECT_EQ(std::vector<float>(g->pathval, g->pathval + 60), first);
    EXPECT_EQ(std::vector<int>(g->ordered_nodes, g->ordered_nodes + 60), order);
    for (int i = 0; i < 60; i++) labels[i] = 1 + (i < 30);
    setTrueLabels(Z.get(), labels);
    vekSupTrain(g.get());
    EXPECT_EQ(labelsOf(Z.get()), labels);
    for (int i = 0; i < 60; i++) {
        const int p = g->node[i].pred;
        if (p >= 0) {
            EXPECT_EQ(labels[p], labels[i]);
        }
    }
}

// An installed table is read by sample index: over interleaved training and test samples, the
// distance function is never called, except by the nearest-pair search, which always calls it.
TEST(SupTrain, AnInstalledTableReplacesTheFunctionBySampleIndex) {
    DataSet Z = randomDataSet(40, 4, 3);
    std::vector<int> labels(40);
    for (int i = 0; i < 40; i++) {
        labels[i] = 1 + (i * 7) % 3;
        Z->sample[i].status = i % 3 == 1 ? VEK_TEST : VEK_TRAIN;
    }
    setTrueLabels(Z.get(), labels);
    Z->nclasses = 3;
    const Table T(vekCompDistanceTable(Z.get(), Z.get()));

    // The results through the function, then through a table whose entries the function gave.
    Graph ref(vekCreateCplGraph(Z.get()));
    vekSupTrain(ref.get());
    const std::vector<float> costs(ref->pathval, ref->pathval + ref->nnodes);
    vekClassify(ref.get(), Z.get());
    const std::vector<int> classified = labelsOf(Z.get());
    vekClassifyByKNN(Z.get(), Z.get(), 3);
    const std::vector<int> voted = labelsOf(Z.get());

    Z->vekArcWeight = countingDistance;
    distanceCalls = 0;
    {
        const Installed on(T.get());
        Graph g(vekCreateCplGraph(Z.get()));
        vekSupTrain(g.get());
        EXPECT_EQ(std::vector<float>(g->pathval, g->pathval + g->nnodes), costs);
        vekClassify(g.get(), Z.get());
        EXPECT_EQ(labelsOf(Z.get()), classified);
        vekClassifyWithCertaintyValues(g.get(), Z.get());
        vekFindMinimumCostAndClassifySample(g.get(), Z.get(), 1);
        vekFindMinimumCostFromAnotherClass(g.get(), Z.get(), 1);
        vekClassifyByKNN(Z.get(), Z.get(), 3);
        EXPECT_EQ(labelsOf(Z.get()), voted);
        vekMST *tree = vekCreateMST(Z.get());
        vekDestroyMST(&tree);
        EXPECT_EQ(distanceCalls, 0);
        const std::string out = stdoutOf([&] { vekSupTrain2(g.get()); });
        EXPECT_EQ(distanceCalls, g->nnodes * (g->nnodes - 1) / 2);
        EXPECT_EQ(out.rfind("# prototypes: ", 0), 0u);
    }
    // Without the table the function serves every distance.
    distanceCalls = 0;
    Graph g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    EXPECT_GT(distanceCalls, 0);
}

// The nearest-pair search written out as the steps say, with the full matrix, its columns kept to
// their k smallest entries (a later row enters only when strictly smaller than the largest kept).
std::vector<int> nearestPairsByMatrix(const vekCplGraph *g, int k) {
    const int n = g->nnodes;
    const vekDataSet *Z = g->Z;
    std::vector<std::vector<float>> M(n, std::vector<float>(n, FLT_MAX));
    auto cls = [&](int i) { return Z->sample[g->node[i].sample].truelabel; };
    for (int i = 0; i < n; i++) {
        for (int j = i + 1; j < n; j++) {
            if (cls(i) == cls(j)) continue;
            M[i][j] = M[j][i] = Z->vekArcWeight(Z->sample[g->node[i].sample].feat, Z->sample[g->node[j].sample].feat,
                                                Z->alpha, Z->nfeats);
        }
    }
    for (int i = 0; i < n; i++) {
        std::vector<std::pair<float, int>> list(k, {FLT_MAX, -1});
        for (int j = 0; j < n; j++) {
            if (M[j][i] < list[k - 1].first) {
                list[k - 1] = {M[j][i], j};
                std::stable_sort(list.begin(), list.end(),
                                 [](const auto &a, const auto &b) { return a.first < b.first; });
            }
        }
        for (int j = 0; j < n; j++) {
            if (std::none_of(list.begin(), list.end(), [&](const auto &e) { return e.second == j; })) M[j][i] = FLT_MAX;
        }
    }
    std::vector<int> pushed;
    std::vector<bool> taken(n, false);
    for (int i = 0; i < n; i++) {
        for (int j = i + 1; j < n; j++) {
            if (M[j][i] == FLT_MAX || M[i][j] != M[j][i]) continue;
            for (int p : {i, j}) {
                if (!taken[p]) pushed.insert(pushed.begin(), p);
                taken[p] = true;
            }
        }
    }
    return pushed;
}

TEST(SupTrain2, NearestPairsFollowTheMatrixSearch) {
    struct Case {
        int n, d, classes, k;
        unsigned seed;
        bool grid; // integer features: many equal distances
    } cases[] = {{50, 3, 3, 10, 1, false}, {60, 2, 2, 4, 2, true}, {40, 2, 4, 1, 3, true}, {30, 5, 3, 50, 4, false}};
    for (const Case &c : cases) {
        DataSet Z = randomDataSet(c.n, c.d, c.seed, 0.0f, c.grid ? 3.0f : 1.0f);
        std::vector<int> labels(c.n);
        for (int i = 0; i < c.n; i++) {
            labels[i] = 1 + (i * 5 + i / 7) % c.classes;
            if (c.grid) {
                for (int f = 0; f < c.d; f++) Z->sample[i].feat[f] = static_cast<float>(static_cast<int>(Z->sample[i].feat[f]));
            }
        }
        setTrueLabels(Z.get(), labels);
        vekSetStatus(Z.get(), VEK_TRAIN);
        Graph g(vekCreateCplGraph(Z.get()));
        Set S(vekBipartitePrototypes(g.get(), c.k));
        EXPECT_FALSE(S == nullptr);
        EXPECT_EQ(elems(S.get()), nearestPairsByMatrix(g.get(), c.k)) << c.seed;
        for (int i = 0; i < c.n; i++) EXPECT_EQ(Z->sample[i].status, static_cast<unsigned>(VEK_TRAIN));
    }
    DataSet Z = line({0, 1}, {1, 1});
    Graph g(vekCreateCplGraph(Z.get()));
    EXPECT_EQ(Set(vekBipartitePrototypes(g.get(), 0)), nullptr);
    EXPECT_EQ(Set(vekBipartitePrototypes(g.get(), 5)), nullptr);
}

// Fewer than 10 nodes of the other class: every cross-class distance of a column is kept, so each
// of the three keeps all ten of its nearest and is kept by them; the count is printed and ngroups
// set.
TEST(SupTrain2, FewOtherClassNodesAndThePrototypeCount) {
    DataSet Z = line({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 30, 31, 32}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2});
    Z->ngroups = 0;
    Graph g(vekCreateCplGraph(Z.get()));
    const std::string out = stdoutOf([&] { vekSupTrain2(g.get()); });
    EXPECT_EQ(out, "# prototypes: 13\n");
    EXPECT_EQ(Z->ngroups, 2);
    for (int i = 2; i < 15; i++) EXPECT_EQ(g->pathval[i], 0.0f);
    EXPECT_EQ(g->pathval[1], 1.0f);
    EXPECT_EQ(g->pathval[0], 1.0f);
    EXPECT_EQ(g->node[0].pathLength, 2);
    EXPECT_EQ(labelsOf(Z.get()), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2}));
    for (int i = 0; i < 15; i++) EXPECT_FALSE(Z->sample[i].status & VEK_PROTOTYPE);
}

TEST(Classify, CertaintyFreeSamplesAndTies) {
    DataSet Z = line({0, 1, 4, 5}, {1, 1, 2, 2});
    Graph g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    // The sample at 2.5 gets equal offers (1.5) from nodes 1 and 2: the earlier in the order (node
    // 1) decides; the cheapest offer of the other class is 1.5 as well.
    DataSet T = line({2.5f, 0.0f, 1.0f}, {1, 1, 2}, VEK_TEST);
    T->sample[2].status = VEK_TRAIN;
    T->sample[2].label = 9;
    EXPECT_EQ(vekClassifyWithCertaintyValues(g.get(), T.get()), 1);
    EXPECT_EQ(labelsOf(T.get()), (std::vector<int>{1, 1, 9}));
    EXPECT_FLOAT_EQ(T->sample[0].weight, 1.5f / (1.5f + 1.5f));
    EXPECT_FLOAT_EQ(T->sample[1].weight, 4.0f / (1.0f + 4.0f));
    EXPECT_EQ(T->sample[2].weight, 1.0f);
    EXPECT_TRUE(T->sample[2].status & VEK_ERROR);

    // Both costs zero gives one half.
    DataSet Y = line({3, 3}, {1, 2});
    Graph h(vekCreateCplGraph(Y.get()));
    vekSupTrain(h.get());
    DataSet U = line({3}, {1}, VEK_TEST);
    vekClassifyWithCertaintyValues(h.get(), U.get());
    EXPECT_EQ(U->sample[0].weight, 0.5f);

    // A free-standing sample: its label, and its cost as weight.
    vekSample s{};
    float f = 4.5f;
    s.feat = &f;
    EXPECT_EQ(vekClassifySample(g.get(), &s), 2);
    EXPECT_EQ(s.weight, 0.5f);
    EXPECT_EQ(vekFindMinimumCostAndClassifySample(g.get(), T.get(), 0), 1.5f);

    // Every node of the label just assigned: the offer of the last node in the order.
    DataSet One = line({0, 1, 2}, {1, 1, 2});
    Graph k(vekCreateCplGraph(One.get()));
    vekSupTrain(k.get());
    for (int i = 0; i < 3; i++) One->sample[i].label = 1;
    DataSet V = line({0.5f}, {1}, VEK_TEST);
    V->sample[0].label = 1;
    const int last = k->ordered_nodes[2];
    EXPECT_EQ(vekFindMinimumCostFromAnotherClass(k.get(), V.get(), 0),
              std::max(k->pathval[last], std::abs(0.5f - One->sample[k->node[last].sample].feat[0])));
}

// Ties of distance go to the earlier training sample, ties of votes to the smaller label; labels
// below 1 do not vote, and the table covers labels beyond both sets' nclasses.
TEST(ClassifyByKNN, TiesAndTheVoteTable) {
    DataSet Tr = line({1, -1, 2, -2, 3}, {2, 1, 1, 2, 5});
    Tr->nclasses = 2; // the label 5 is counted all the same
    DataSet Te = line({0, 0, 2.9f, 10}, {1, 1, 5, 2}, VEK_TEST);
    Te->nclasses = 1;
    Te->sample[1].status = VEK_TRAIN;
    Te->sample[1].label = 8;
    EXPECT_EQ(vekClassifyByKNN(Tr.get(), Te.get(), 1), 2);
    EXPECT_EQ(labelsOf(Te.get()), (std::vector<int>{2, 8, 5, 5}));
    EXPECT_EQ(vekClassifyByKNN(Tr.get(), Te.get(), 2), 2);
    EXPECT_EQ(labelsOf(Te.get()), (std::vector<int>{1, 8, 1, 1}));
    EXPECT_EQ(Te->ngroups, 2);
    EXPECT_EQ(Te->sample[0].status, static_cast<unsigned>(VEK_TEST));
    // Every training sample votes: two for label 1, two for 2, one for 5; the smaller wins.
    EXPECT_EQ(vekClassifyByKNN(Tr.get(), Te.get(), 5), 2);
    EXPECT_EQ(labelsOf(Te.get()), (std::vector<int>{1, 8, 1, 1}));
    // No votes: class 1, or 0 without classes.
    DataSet Zero = line({0, 1}, {0, 0});
    Zero->nclasses = 0;
    DataSet Q = line({0}, {0}, VEK_TEST);
    Q->nclasses = 0;
    vekClassifyByKNN(Zero.get(), Q.get(), 1);
    EXPECT_EQ(Q->sample[0].label, 0);
    Q->nclasses = 3;
    vekClassifyByKNN(Zero.get(), Q.get(), 2);
    EXPECT_EQ(Q->sample[0].label, 1);
}

// Results at one thread and at every thread the runtime gives, at sizes whose loops take several.
TEST(SupervisedOPF, SameResultsAtEveryThreadCount) {
    DataSet Z = randomDataSet(900, 24, 11);
    DataSet T = randomDataSet(700, 24, 12);
    std::vector<int> labels(900), tlabels(700);
    for (int i = 0; i < 900; i++) labels[i] = 1 + (i * 13) % 5;
    for (int i = 0; i < 700; i++) tlabels[i] = 1 + (i * 3) % 5;
    setTrueLabels(Z.get(), labels);
    setTrueLabels(T.get(), tlabels);
    Z->nclasses = T->nclasses = 5;
    vekSetStatus(T.get(), VEK_TEST);
    struct Run {
        std::vector<float> pathval, weights, certainty;
        std::vector<int> order, classified, voted, prototypes;
        bool operator==(const Run &) const = default;
    };
    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        Run r;
        vekSetStatus(Z.get(), VEK_TRAIN);
        Graph g(vekCreateCplGraph(Z.get()));
        vekSupTrain(g.get());
        r.pathval.assign(g->pathval, g->pathval + 900);
        r.order.assign(g->ordered_nodes, g->ordered_nodes + 900);
        r.weights = weightsOf(Z.get());
        vekClassify(g.get(), T.get());
        r.classified = labelsOf(T.get());
        vekClassifyWithCertaintyValues(g.get(), T.get());
        r.certainty = weightsOf(T.get());
        vekClassifyByKNN(Z.get(), T.get(), 7);
        r.voted = labelsOf(T.get());
        r.prototypes = elems(Set(vekBipartitePrototypes(g.get(), 10)).get());
        return r;
    };
    const int most = omp_get_max_threads();
    const Run one = run(1);
    const Run all = run(std::max(most, 4));
    omp_set_num_threads(most);
    EXPECT_TRUE(one == all);
    EXPECT_FALSE(one.prototypes.empty());
}

// The whole-set classifiers scan the nodes a panel at a time; the entries that classify one sample
// go node by node through the distance function. Both give the same labels, path lengths and
// certainties, bit for bit: with many equal offers (integer features), sizes about a panel's width,
// weighted features, each distance that has a lane kernel, and a graph of one class (no
// prototype: every cost FLT_MAX and every node of label 0).
TEST(SupervisedOPF, WholeSetScansEqualTheOneSampleScans) {
    struct Case {
        int ntrain, ntest, d, classes;
        vekArcWeightFun f;
        bool grid;
    } cases[] = {{1, 20, 2, 1, vekDistance1, true},    {5, 40, 2, 2, vekDistance1, true},
                 {31, 60, 3, 3, vekDistance1, true},   {32, 60, 3, 1, vekDistance1, false},
                 {33, 60, 2, 4, vekDistance2, true},   {70, 80, 4, 3, vekDistance5, false},
                 {130, 90, 3, 2, vekDistance6, false}, {200, 150, 3, 5, vekDistance1, true}};
    unsigned seed = 40;
    for (const Case &c : cases) {
        seed++;
        auto build = [&](int n, unsigned s) {
            DataSet Z = randomDataSet(n, c.d, s, 0.0f, c.grid ? 4.0f : 1.0f);
            std::vector<int> labels(n);
            for (int i = 0; i < n; i++) {
                labels[i] = 1 + (i * 7 + i / 5) % c.classes;
                for (int k = 0; c.grid && k < c.d; k++) Z->sample[i].feat[k] = std::floor(Z->sample[i].feat[k]);
            }
            setTrueLabels(Z.get(), labels);
            Z->nclasses = c.classes;
            Z->vekArcWeight = c.f;
            Z->alpha[0] = 0.5f;
            return Z;
        };
        DataSet Z = build(c.ntrain, seed);
        DataSet T = build(c.ntest, seed + 100);
        vekSetStatus(Z.get(), VEK_TRAIN);
        vekSetStatus(T.get(), VEK_TEST);
        Graph g(vekCreateCplGraph(Z.get()));
        vekSupTrain(g.get());

        vekClassify(g.get(), T.get());
        const std::vector<int> classified = labelsOf(T.get());
        const std::vector<float> lengths = weightsOf(T.get());
        vekClassifyWithCertaintyValues(g.get(), T.get());
        const std::vector<int> certain = labelsOf(T.get());
        const std::vector<float> certainty = weightsOf(T.get());
        for (int t = 0; t < c.ntest; t++) {
            const float c1 = vekFindMinimumCostAndClassifySample(g.get(), T.get(), t);
            EXPECT_EQ(classified[t], T->sample[t].label) << c.ntrain << " nodes, sample " << t;
            EXPECT_EQ(certain[t], T->sample[t].label) << c.ntrain << " nodes, sample " << t;
            EXPECT_EQ(lengths[t], T->sample[t].weight) << c.ntrain << " nodes, sample " << t;
            const float c2 = vekFindMinimumCostFromAnotherClass(g.get(), T.get(), t);
            const float w = vekAlmostZero(c1 + c2) ? 0.5f : c2 / (c1 + c2);
            EXPECT_EQ(certainty[t], w) << c.ntrain << " nodes, sample " << t;
        }
    }
}

TEST(SupervisedOPF, Errors) {
    DataSet Z = line({0, 1, 2}, {1, 2, 1});
    Graph g(vekCreateCplGraph(Z.get()));
    DataSet wide = randomDataSet(2, 3, 1);
    DataSet none = line({0, 1}, {1, 2}, VEK_TEST);
    DataSet small = line({0, 1, 2, 3, 4, 5}, {1, 2, 1, 2, 1, 2});
    const Table T(vekCreateDistanceTable(2, 2));
    struct Case {
        std::function<void()> call;
        const char *error;
    } cases[] = {
        {[&] { vekCreateCplGraph(none.get()); }, "vekCreateCplGraph: No samples for training"},
        {[&] { vekCreateCplGraph(nullptr); }, "vekCreateCplGraph: Dataset is NULL"},
        {[&] { vekSupTrain(nullptr); }, "vekSupTrain: Complete graph is NULL"},
        {[&] { vekClassify(g.get(), wide.get()); },
         "vekClassify: Train. and Test. Datasets with different Number of Feats: 1 != 3"},
        {[&] { vekClassifyWithCertaintyValues(g.get(), wide.get()); },
         "vekClassify: Train. and Test. Datasets with different Number of Feats: 1 != 3"},
        {[&] { vekClassifyByKNN(Z.get(), none.get(), 0); }, "vekClassifyKNN: The value of k-nearest neighbors is invalid"},
        {[&] { vekClassifyByKNN(Z.get(), none.get(), 4); }, "vekClassifyKNN: The value of k-nearest neighbors is invalid"},
        {[&] { vekClassifyByKNN(Z.get(), wide.get(), 1); }, "vekClassifyByKNN: Incompatible datasets"},
        {[&] { vekFindMinimumCostAndClassifySample(g.get(), Z.get(), 3); },
         "vekFindMinimumCostAndClassifySample: Invalid sample index 3: outside [0, 3)"},
        {[&] { vekClassifySample(g.get(), nullptr); }, "vekClassifySample: Sample is NULL"},
        {[&] {
             const Installed on(T.get());
             Graph h(vekCreateCplGraph(small.get()));
             vekSupTrain(h.get());
         },
         "vekSupTrain: Distance table of 2 x 2 does not hold the distance between samples 5 and 5"},
        {[&] {
             g->node[1].sample = 7;
             vekSupTrain(g.get());
         },
         "vekSupTrain: Complete graph is inconsistent: node 1 stands for sample 7 of 3"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
    g->node[1].sample = 1;

    // Without a distance function or a table, every operation that needs one says so.
    Z->vekArcWeight = nullptr;
    EXPECT_EQ(fatalOf([&] { vekSupTrain(g.get()); }), "vekSupTrain: Arc weight function must be defined");
    EXPECT_EQ(fatalOf([&] { vekClassify(g.get(), Z.get()); }), "vekClassify: Arc weight function must be defined");
    EXPECT_EQ(fatalOf([&] { vekClassifyByKNN(Z.get(), Z.get(), 1); }),
              "vekClassifyByKNN: Arc weight function must be defined");
    EXPECT_EQ(fatalOf([&] { vekCreateMST(Z.get()); }), "vekCreateMST: Arc weight function must be defined");
    // Distance 7 without its table is refused before any parallel loop.
    vekSetDistanceFunction(Z.get(), 7);
    EXPECT_EQ(fatalOf([&] { vekSupTrain2(g.get()); }), "vekDistance7: Minkowski table is not set");
    EXPECT_EXIT(vekCreateCplGraph(none.get()), testing::ExitedWithCode(255),
                "Error in vekCreateCplGraph: \nNo samples for training");
}

} // namespace

} // namespace classification
