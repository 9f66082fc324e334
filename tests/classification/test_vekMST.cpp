// Spanning trees over samples: small trees worked by hand, sorting and renumbering, the selections,
// and the errors. The trees themselves are compared with SciPy's in
// tests/python/classification/test_supervised_opf.py.
#include <atomic>
#include <cfloat>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classification/classification_helpers.hpp"
#include "vekMST.h"
#include "vekRegion.h"
#include "vek_test.hpp"

namespace spanning_trees {

namespace {

using vek::test::countingDistance;
using vek::test::DataSet;
using vek::test::distanceCalls;
using vek::test::elems;
using vek::test::line;
using vek::test::Set;
using vek::test::setOf;
using vek::test::Tree;
using vek::test::weightsOf;
using vek::test::fatalOf;
using vek::test::stderrOf;

static_assert(offsetof(vekMSTNode, adj) == 8 && offsetof(vekMSTNode, heaviestAdj) == 16 &&
              offsetof(vekMSTNode, color) == 20 && sizeof(vekMSTNode) == 24);
static_assert(offsetof(vekMST, nnodes) == 8 && offsetof(vekMST, maxarcw) == 12 && offsetof(vekMST, minarcw) == 16 &&
              offsetof(vekMST, Z) == 24);

TEST(MST, OneNodeAndTwoNodes) {
    // One marked sample (the count left stale): no arcs.
    DataSet Z = line({4, 5, 9}, {1, 1, 2}, VEK_TEST);
    Z->sample[1].status = VEK_TRAIN;
    Z->sample[1].weight = 3.0f;
    Z->ntrainsamples = 3;
    Tree T(vekCreateMST(Z.get()));
    ASSERT_EQ(T->nnodes, 1);
    EXPECT_EQ(Z->ntrainsamples, 1);
    EXPECT_EQ(T->node[0].sample, 1);
    EXPECT_EQ(T->node[0].adj, nullptr);
    EXPECT_EQ(T->node[0].heaviestAdj, -1);
    EXPECT_EQ(T->node[0].color, 0);
    EXPECT_EQ(T->maxarcw, 0.0f);
    EXPECT_EQ(T->minarcw, FLT_MAX);
    EXPECT_EQ(Z->sample[1].weight, 0.0f);
    vekNormalizeSampleWeightMST(T.get());
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(Set(vekSelectSamplesForUserLabelingMST(T.get(), 3)), nullptr);

    // Two samples: one arc, both weighted by it, each the other's heaviest neighbour.
    Z->sample[2].status = VEK_TRAIN;
    T.reset(vekCreateMST(Z.get()));
    ASSERT_EQ(T->nnodes, 2);
    EXPECT_EQ(elems(T->node[0].adj), std::vector<int>{1});
    EXPECT_EQ(elems(T->node[1].adj), std::vector<int>{0});
    EXPECT_EQ(T->node[0].heaviestAdj, 1);
    EXPECT_EQ(T->node[1].heaviestAdj, 0);
    EXPECT_EQ(T->maxarcw, 4.0f);
    EXPECT_EQ(T->minarcw, 4.0f);
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>{0, 4, 4}));

    vekMST *none = nullptr;
    vekDestroyMST(&none);
    vekDestroyMST(nullptr);
    auto *zero = static_cast<vekMST *>(calloc(1, sizeof(vekMST)));
    vekDestroyMST(&zero);
    EXPECT_EQ(zero, nullptr);
}

// A path 0 - 1 - 2 - 3 whose arcs weigh 1, 3 and 2, taken from node 0: arcs are pushed onto both
// ends' lists as they are added; heaviestAdj compares the neighbours' joining weights, not the arcs
// to them (node 2's is node 3, joined by 2, not node 1, joined by 1 through the arc of 3).
TEST(MST, ListsWeightsSortingAndNormalisation) {
    DataSet Z = line({0, 1, 4, 6}, {1, 1, 2, 2});
    Tree T(vekCreateMST(Z.get()));
    EXPECT_EQ(elems(T->node[0].adj), std::vector<int>{1});
    EXPECT_EQ(elems(T->node[1].adj), (std::vector<int>{2, 0}));
    EXPECT_EQ(elems(T->node[2].adj), (std::vector<int>{3, 1}));
    EXPECT_EQ(elems(T->node[3].adj), std::vector<int>{2});
    EXPECT_EQ((std::vector<int>{T->node[0].heaviestAdj, T->node[1].heaviestAdj, T->node[2].heaviestAdj,
                                T->node[3].heaviestAdj}),
              (std::vector<int>{1, 2, 3, 2}));
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>{1, 3, 3, 2}));
    EXPECT_EQ(T->maxarcw, 3.0f);
    EXPECT_EQ(T->minarcw, 1.0f);

    // Decreasing: 1 and 2 (weight 3, in their order), then 3, then 0; the lists follow the new
    // numbers.
    vekSortNodesByWeightMST(T.get(), 0);
    std::vector<int> samples;
    for (int i = 0; i < 4; i++) samples.push_back(T->node[i].sample);
    EXPECT_EQ(samples, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(elems(T->node[0].adj), (std::vector<int>{1, 3}));
    EXPECT_EQ(elems(T->node[1].adj), (std::vector<int>{2, 0}));
    EXPECT_EQ(T->node[0].heaviestAdj, 1);
    EXPECT_EQ(T->node[2].heaviestAdj, 1);
    vekSortNodesByWeightMST(T.get(), 1);
    samples.clear();
    for (int i = 0; i < 4; i++) samples.push_back(T->node[i].sample);
    EXPECT_EQ(samples, (std::vector<int>{0, 3, 1, 2}));
    EXPECT_EQ(elems(T->node[0].adj), std::vector<int>{2});
    EXPECT_EQ(T->node[1].heaviestAdj, 3);

    vekNormalizeSampleWeightMST(T.get());
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>{1, 4095, 4095, 2048}));

    const vekMSTNodeWeight a{0, 1.0f}, b{1, 2.0f};
    EXPECT_EQ(cmpSortMSTNodeAscending(&a, &b), -1);
    EXPECT_EQ(cmpSortMSTNodeAscending(&b, &a), 1);
    EXPECT_EQ(cmpSortMSTNodeAscending(&a, &a), 0);
    EXPECT_EQ(cmpSortMSTNodeDescending(&a, &b), 1);
    EXPECT_EQ(cmpSortMSTNodeDescending(&b, &b), 0);
}

// Listed samples in list order, always with the distance function; colours by sample.
TEST(MST, FromASetAndColours) {
    DataSet Z = line({0, 10, 1, 3, 20}, {1, 2, 1, 2, 1});
    Z->vekArcWeight = countingDistance;
    vekDistanceTable *table = vekCreateDistanceTable(5, 5); // all zero: never read here
    vekDist = table;
    distanceCalls = 0;
    const Set listed = setOf({3, 0, 2});
    Tree T(vekCreateMSTFromSet(Z.get(), listed.get()));
    vekDist = nullptr;
    vekDestroyDistanceTable(&table);
    EXPECT_GT(distanceCalls, 0);
    ASSERT_EQ(T->nnodes, 3);
    EXPECT_EQ((std::vector<int>{T->node[0].sample, T->node[1].sample, T->node[2].sample}), (std::vector<int>{3, 0, 2}));
    EXPECT_EQ(elems(T->node[0].adj), std::vector<int>{2});
    EXPECT_EQ(elems(T->node[2].adj), (std::vector<int>{1, 0}));
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>{1, 0, 2, 2, 0}));

    const Set colour = setOf({0, 3, 4, 17});
    vekSetNodeColors(T.get(), colour.get(), 9);
    EXPECT_EQ((std::vector<int>{T->node[0].color, T->node[1].color, T->node[2].color}), (std::vector<int>{9, 9, 0}));
}

// Samples offered to the user: across labels, true label -1 only, each once, up to n.
TEST(MST, SelectionForUserLabelling) {
    DataSet Z = line({0, 1, 2, 3, 4, 5}, {-1, -1, 2, -1, -1, -1});
    const std::vector<int> labels{1, 1, 2, 2, 1, 2};
    for (int i = 0; i < 6; i++) Z->sample[i].label = labels[i];
    Tree T(vekCreateMST(Z.get()));
    // Path 0-1-2-3-4-5, all arcs 1: each node's heaviestAdj is the first of its list.
    EXPECT_EQ(elems(Set(vekSelectSamplesForUserLabelingMST(T.get(), 10)).get()), (std::vector<int>{5, 4, 3, 1}));
    EXPECT_EQ(elems(Set(vekSelectSamplesForUserLabelingMST(T.get(), 2)).get()), (std::vector<int>{3, 1}));
    EXPECT_EQ(Set(vekSelectSamplesForUserLabelingMST(T.get(), 0)), nullptr);
}

TEST(MST, StratifiedChoiceOfTrainingSamples) {
    // Two classes on a line, their border between samples 4 and 5: the border samples come first,
    // then the lightest of each class.
    DataSet Z = line({0, 1, 3, 6, 10, 20, 21, 23, 26, 30}, {1, 1, 1, 1, 1, 2, 2, 2, 2, 2});
    EXPECT_EQ(vekSelectSupTrainSamplesByMST(Z.get(), 0.4f), 4);
    EXPECT_EQ(Z->ntrainsamples, 4);
    std::vector<unsigned> status;
    for (int i = 0; i < 10; i++) status.push_back(Z->sample[i].status);
    const unsigned R = VEK_TRAIN, E = VEK_TEST;
    EXPECT_EQ(status, (std::vector<unsigned>{R, E, E, E, R, R, R, E, E, E}));
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>{1, 2, 3, 4, 10, 10, 2, 3, 4, 4}));

    // A fraction of one marks everything without a tree.
    Z->vekArcWeight = countingDistance;
    distanceCalls = 0;
    EXPECT_EQ(vekSelectSupTrainSamplesByMST(Z.get(), 1.0f), 10);
    EXPECT_EQ(distanceCalls, 0);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(Z->sample[i].status, static_cast<unsigned>(VEK_TRAIN));
        EXPECT_EQ(Z->sample[i].weight, 0.0f);
    }
}

struct RegionGraphDeleter {
    void operator()(vekRegionGraph *g) const noexcept { vekDestroyRegionGraph(&g); }
};
using RegionGraph = std::unique_ptr<vekRegionGraph, RegionGraphDeleter>;

// A region graph over Z (one region per sample) with the given symmetric arcs.
RegionGraph regionGraph(vekDataSet *Z, const std::vector<std::pair<int, int>> &arcs) {
    RegionGraph g(vekCreateRegionGraph(Z, Z->nsamples));
    for (const auto &[a, b] : arcs) {
        vekUnionSetElem(&g->node[a].adjacent, b);
        vekUnionSetElem(&g->node[b].adjacent, a);
    }
    return g;
}

std::vector<int> heaviest(const vekMST *T) {
    std::vector<int> out;
    for (int i = 0; i < T->nnodes; i++) out.push_back(T->node[i].heaviestAdj);
    return out;
}

// Six regions on a line (features x), labelled 1 3 2 1 1 2, with the arcs below; 0-3 and 3-4 join
// regions of one label and are never tree arcs. From region 0, regions 1 and 2 are offered 1 and 3;
// region 1 then offers region 2 the lighter 2. Region 3 hangs from 2 and offers nothing (its other
// neighbours are taken or share its label), so region 4 starts a second tree, which takes 5.
TEST(MST, SuperpixelForestLinksOnlyRegionsOfDifferentLabels) {
    DataSet Z = line({0, 1, 3, 7, 20, 26}, {0, 0, 0, 0, 0, 0});
    const std::vector<int> labels{1, 3, 2, 1, 1, 2};
    for (int i = 0; i < 6; i++) {
        Z->sample[i].label = labels[i];
        Z->sample[i].weight = 50.0f;
    }
    Z->vekArcWeight = countingDistance;
    const RegionGraph g = regionGraph(Z.get(), {{0, 1}, {0, 2}, {1, 2}, {2, 3}, {0, 3}, {3, 4}, {4, 5}});
    // The installed table is never read (all zero here).
    vekDistanceTable *table = vekCreateDistanceTable(6, 6);
    vekDist = table;
    distanceCalls = 0;
    Tree T(vekCreateSuperpixelActiveLearningMST(g.get()));
    vekDist = nullptr;
    vekDestroyDistanceTable(&table);
    // Only arcs across labels from a region to one not yet taken: 0-1, 0-2, 1-2, 2-3 and 4-5.
    EXPECT_EQ(distanceCalls, 5);
    ASSERT_EQ(T->nnodes, 6);
    EXPECT_EQ(T->Z, Z.get());
    const std::vector<std::vector<int>> adj{{1}, {2, 0}, {3, 1}, {2}, {5}, {4}};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(T->node[i].sample, i);
        EXPECT_EQ(elems(T->node[i].adj), adj[i]) << "node " << i;
        EXPECT_EQ(T->node[i].color, 0);
    }
    // Joining weights 0 1 2 4 0 6: node 1 prefers 2 (joined by 2) to 0, node 2 prefers 3 to 1.
    EXPECT_EQ(heaviest(T.get()), (std::vector<int>{1, 2, 3, 2, 5, 4}));
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>{1, 2, 4, 4, 6, 6}));
    EXPECT_EQ(T->maxarcw, 6.0f);
    EXPECT_EQ(T->minarcw, 1.0f);
    // The regions with true label -1 on either side of a border arc are offered for labelling.
    for (int i = 0; i < 6; i++) Z->sample[i].truelabel = i == 3 ? 1 : -1;
    EXPECT_EQ(elems(Set(vekSelectSamplesForUserLabelingMST(T.get(), 10)).get()), (std::vector<int>{5, 4, 2, 1, 0}));

    // Region 5 relabelled 1: regions 4 and 5 see only their own label, and each is a tree of one
    // node without arcs, skipped when samples are offered for labelling.
    Z->sample[5].label = 1;
    T.reset(vekCreateSuperpixelActiveLearningMST(g.get()));
    EXPECT_EQ(elems(T->node[4].adj), std::vector<int>{});
    EXPECT_EQ(elems(T->node[5].adj), std::vector<int>{});
    EXPECT_EQ(heaviest(T.get()), (std::vector<int>{1, 2, 3, 2, -1, -1}));
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>{1, 2, 4, 4, 0, 0}));
    EXPECT_EQ(T->maxarcw, 4.0f);
    EXPECT_EQ(elems(Set(vekSelectSamplesForUserLabelingMST(T.get(), 10)).get()), (std::vector<int>{2, 1, 0}));

    // One label everywhere: six trees of one node, no arcs.
    for (int i = 0; i < 6; i++) Z->sample[i].label = 2;
    T.reset(vekCreateSuperpixelActiveLearningMST(g.get()));
    EXPECT_EQ(heaviest(T.get()), (std::vector<int>(6, -1)));
    EXPECT_EQ(T->maxarcw, 0.0f);
    EXPECT_EQ(T->minarcw, FLT_MAX);
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>(6, 0.0f)));
}

TEST(MST, Errors) {
    DataSet Z = line({0, 1, 2}, {1, 2, 2}, VEK_TEST);
    const Set empty;
    const Set outside = setOf({0, 3});
    EXPECT_EQ(fatalOf([&] { vekCreateMST(Z.get()); }), "vekCreateMST: No samples for MST generation");
    EXPECT_EQ(fatalOf([&] { vekCreateMSTFromSet(Z.get(), empty.get()); }),
              "vekCreateMSTFromSet: No samples for MST generation");
    EXPECT_EQ(fatalOf([&] { vekCreateMSTFromSet(Z.get(), outside.get()); }),
              "vekCreateMSTFromSet: Invalid element 3: outside [0, 3)");
    EXPECT_EQ(fatalOf([&] { vekNormalizeSampleWeightMST(nullptr); }), "vekNormalizeSampleWeightMST: Spanning tree is NULL");
    std::string error;
    EXPECT_EQ(stderrOf([&] { error = fatalOf([&] { vekSelectSupTrainSamplesByMST(Z.get(), 0.6f); }); }),
              "For class 1\n");
    EXPECT_EQ(error, "vekSelectSupTrainSamplesByMST: No available samples");
    Z->nclasses = 0;
    EXPECT_EQ(fatalOf([&] { vekSelectSupTrainSamplesByMST(Z.get(), 0.5f); }),
              "vekSelectSupTrainSamplesByMST: There are no classes");

    // A tree whose data set lost samples is refused before it is read.
    DataSet Y = line({0, 1, 2}, {1, 2, 2});
    Tree T(vekCreateMST(Y.get()));
    Y->nsamples = 2;
    EXPECT_EQ(fatalOf([&] { vekSortNodesByWeightMST(T.get(), 1); }),
              "vekSortNodesByWeightMST: Spanning tree is inconsistent: node 2 stands for sample 2 of 2");
    Y->nsamples = 3;

    // Superpixel forests: graphs and data sets that cannot be used.
    DataSet R = line({0, 1, 2}, {1, 1, 1});
    const RegionGraph g = regionGraph(R.get(), {{0, 1}});
    const RegionGraph none(vekCreateRegionGraph(R.get(), 0));
    EXPECT_EQ(fatalOf([&] { vekCreateSuperpixelActiveLearningMST(nullptr); }),
              "vekCreateSuperpixelActiveLearningMST: Region Graph is NULL");
    EXPECT_EQ(fatalOf([&] { vekCreateSuperpixelActiveLearningMST(none.get()); }),
              "vekCreateSuperpixelActiveLearningMST: No samples for MST generation");
    vekInsertSet(&g->node[2].adjacent, 3);
    EXPECT_EQ(fatalOf([&] { vekCreateSuperpixelActiveLearningMST(g.get()); }),
              "vekCreateSuperpixelActiveLearningMST: Node 2 lists the node 3 outside 0..2");
    vekDestroySet(&g->node[2].adjacent);
    R->vekArcWeight = nullptr;
    EXPECT_EQ(fatalOf([&] { vekCreateSuperpixelActiveLearningMST(g.get()); }),
              "vekCreateSuperpixelActiveLearningMST: Arc weight function must be defined");
    R->vekArcWeight = vekDistance1;
    R->nsamples = 2;
    EXPECT_EQ(fatalOf([&] { vekCreateSuperpixelActiveLearningMST(g.get()); }),
              "vekCreateSuperpixelActiveLearningMST: The data set has 2 samples for 3 regions");
    R->nsamples = 3;
    g->Z = nullptr;
    EXPECT_EQ(fatalOf([&] { vekCreateSuperpixelActiveLearningMST(g.get()); }),
              "vekCreateSuperpixelActiveLearningMST: Dataset is NULL");
    g->Z = R.get();
}

} // namespace

} // namespace spanning_trees
