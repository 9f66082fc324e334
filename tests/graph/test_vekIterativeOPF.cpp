// Iterative OPF clustering on data-set graphs: the graph, the two forests, the centre updates and
// the drivers.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vekAdjacency.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDynamicTrees.h"
#include "vekIterativeOPF.h"
#include "vekMImage.h"
#include "graph/detail/iopf.hpp"
#include "vekImage.h"
#include "vek_test.hpp"

namespace iterative_opf {

using namespace vek::test;

namespace {

struct DataSetDel {
    void operator()(vekDataSet *Z) const { vekDestroyDataSet(&Z); }
};
struct GraphDel {
    void operator()(vekGraph *g) const { vekDestroyGraph(&g); }
};
using DataSet = std::unique_ptr<vekDataSet, DataSetDel>;
using Graph = std::unique_ptr<vekGraph, GraphDel>;

// The sets of one forest, destroyed with it.
struct Sets {
    explicit Sets(int n) : v(static_cast<std::size_t>(n), nullptr) {}
    ~Sets() {
        for (auto &S : v) vekDestroyDynamicSet(&S);
    }
    vekDynamicSet **get() { return v.data(); }
    std::vector<vekDynamicSet *> v;
};

std::vector<int> membersOf(const vekDynamicSet *S) {
    std::vector<int> out;
    for (const vekSet *s = S->begin; s != nullptr; s = s->next) out.push_back(s->elem);
    return out;
}

// n samples of nf random features, all training samples.
DataSet randomSet(int n, int nf, unsigned seed, int status = VEK_TRAIN) {
    DataSet Z(vekCreateDataSet(n, nf));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 10.0f);
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < nf; j++) Z->sample[i].feat[j] = u(rng);
        Z->sample[i].status = static_cast<unsigned>(status);
        Z->sample[i].id = i;
    }
    Z->ntrainsamples = (status & VEK_TRAIN) ? n : 0;
    return Z;
}

// Gives the graph its own copy of the centres (the graph frees them).
void setCenters(vekGraph *g, const std::vector<int> &c) {
    std::free(g->centers);
    g->centers = static_cast<int *>(std::malloc(sizeof(int) * c.size()));
    std::copy(c.begin(), c.end(), g->centers);
}

std::vector<int> centersOf(const vekGraph *g, int k) { return std::vector<int>(g->centers, g->centers + k); }

// The reference forest: from the centres, the least (over paths) largest arc (connectivity 0) or
// the least sum (1), by a plain O(n^2) label-setting loop over the node weights w(s, t).
std::vector<float> referenceValues(int n, const std::vector<int> &centers, bool sum,
                                   const std::function<float(int, int)> &w,
                                   const std::function<bool(int, int)> &adjacent) {
    std::vector<float> v(static_cast<std::size_t>(n), FLT_MAX);
    std::vector<char> done(static_cast<std::size_t>(n), 0);
    for (int c : centers) v[c] = 0.0f;
    for (int it = 0; it < n; it++) {
        int s = -1;
        for (int t = 0; t < n; t++) {
            if (!done[t] && (s < 0 || v[t] < v[s])) s = t;
        }
        done[s] = 1;
        if (v[s] == FLT_MAX) continue;
        for (int t = 0; t < n; t++) {
            if (done[t] || !adjacent(s, t)) continue;
            const float o = sum ? v[s] + w(s, t) : std::max(v[s], w(s, t));
            if (o < v[t]) v[t] = o;
        }
    }
    return v;
}

} // namespace

TEST(IterativeOPFGraph, NodesAreTheTrainingSamplesWhateverTheCount) {
    DataSet Z = randomSet(6, 2, 1, VEK_TEST);
    for (int i : {1, 2, 4}) Z->sample[i].status = VEK_TRAIN | VEK_SUPERVISED;
    Z->ntrainsamples = 5; // stale: the graph counts the samples itself
    Graph g(vekCreateGraph(Z.get()));
    ASSERT_EQ(g->nnodes, 3);
    EXPECT_EQ(g->is_complete, 0);
    EXPECT_EQ(g->Z, Z.get());
    EXPECT_EQ(g->centers, nullptr);
    EXPECT_EQ(g->center_hist, nullptr);
    EXPECT_EQ(g->Q->n, 3);
    EXPECT_EQ(g->Q->value, g->pathval);
    const int samples[] = {1, 2, 4};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(g->node[i].sample, samples[i]);
        EXPECT_EQ(g->node[i].root, i);
        EXPECT_EQ(g->node[i].pred, -1);
        EXPECT_EQ(g->node[i].adj, nullptr);
        EXPECT_EQ(g->pathval[i], 0.0f);
        EXPECT_EQ(g->ordered_nodes[i], 0);
    }
    EXPECT_EQ(Z->ntrainsamples, 5);

    // Destroy accepts null and a zero-filled record, and frees a graph's centres and history.
    vekDestroyGraph(nullptr);
    vekGraph *none = nullptr;
    vekDestroyGraph(&none);
    auto *zero = static_cast<vekGraph *>(std::calloc(1, sizeof(vekGraph)));
    vekDestroyGraph(&zero);
    EXPECT_EQ(zero, nullptr);
    vekGraph *h = vekCreateGraph(Z.get());
    h->center_hist = static_cast<vekCenterHist *>(std::calloc(1, sizeof(vekCenterHist)));
    const int c[] = {2, 0};
    vekInsertCenterHist(h->center_hist, c, 2);
    setCenters(h, {0, 1});
    vekDestroyGraph(&h);
    EXPECT_EQ(h, nullptr);
}

TEST(IterativeOPFGraph, RefusesBadInput) {
    DataSet none = randomSet(4, 2, 2, VEK_TEST);
    none->ntrainsamples = 4; // stale count, no marked sample
    DataSet Z = randomSet(4, 2, 3);
    Graph g(vekCreateGraph(Z.get()));
    Graph orphan(vekCreateGraph(Z.get()));
    orphan->Z = nullptr;
    DataSet plain = randomSet(4, 2, 4); // no reference image
    Graph gp(vekCreateGraph(plain.get()));
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    const Case cases[] = {
        {[&] { Graph(vekCreateGraph(none.get())); }, "vekCreateGraph: No samples for training"},
        {[&] { Graph(vekCreateGraph(nullptr)); }, "vekCreateGraph: Dataset is NULL"},
        {[&] { vekIteratedWatersheds(nullptr, 2, 1, 0, 0, false); }, "vekIteratedWatersheds: Graph is NULL"},
        {[&] { vekIteratedWatersheds(orphan.get(), 2, 1, 0, 0, false); }, "vekIteratedWatersheds: Dataset is empty"},
        {[&] { vekIterativeOPF(orphan.get(), 2, 1, 0, 0); }, "vekIterativeOPF: Dataset is empty"},
        {[&] { vekIterativeOPF(g.get(), 2, 1, 0, 2); }, "vekIterativeOPF: Unknown option for center update type"},
        {[&] { vekIteratedWatersheds(g.get(), 2, 1, 0, -1, false); },
         "vekIteratedWatersheds: Unknown option for center update type"},
        {[&] { vekIterativeOPF(gp.get(), 2, 1, 0, 1); },
         "vekIterativeOPF: Center update type VEK_IMG_COORD can't be used with given data type"},
        {[&] { vekIteratedWatersheds(gp.get(), 2, 1, 0, 1, false); },
         "vekIteratedWatersheds: Center update type VEK_XY_COORD can't be used with given data type"},
        {[&] { vekIteratedWatersheds(g.get(), 2, 1, 2, 0, false); },
         "vekIteratedWatersheds: Unknown option for connectivity function type"},
        {[&] { vekIterativeOPF(g.get(), 2, 1, -1, 0); }, "vekIterativeOPF: Unknown option for connectivity function type"},
        {[&] { vekIteratedWatersheds(g.get(), 5, 1, 0, 0, false); },
         "vekIteratedWatersheds: Invalid number of centers 5: outside [1, 4]"},
        {[&] { vekIterativeOPF(g.get(), 0, 1, 0, 0); }, "vekIterativeOPF: Invalid number of centers 0: outside [1, 4]"},
        {[&] {
             Sets s(2);
             Z->ngroups = 2;
             setCenters(g.get(), {0, 4});
             vekOptimumPathForest(g.get(), s.get(), 0, false);
         },
         "vekOptimumPathForest: Invalid node 4: outside [0, 4)"},
        {[&] {
             Sets s(1);
             Z->ngroups = 1;
             setCenters(g.get(), {0});
             vekDynamicOptimumPathForest(g.get(), s.get(), 3);
         },
         "vekDynamicOptimumPathForest: Unknown option for connectivity function type"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
    // Without samples the watersheds warn and return; iterative OPF stops.
    Z->nsamples = 0;
    g->Z = Z.get();
    const std::string out = stdoutOf([&] { EXPECT_EQ(fatalOf([&] { vekIteratedWatersheds(g.get(), 2, 1, 0, 0, false); }), ""); });
    EXPECT_NE(out.find("No samples for clustering"), std::string::npos);
    EXPECT_EQ(fatalOf([&] { vekIterativeOPF(g.get(), 2, 1, 0, 0); }), "vekIterativeOPF: No samples for clustering");
    Z->nsamples = 4;
}

TEST(IterativeOPFForest, CompleteGraphValuesAreTheLeastLargestDistanceFromTheCentres) {
    // Enough nodes for several panels, so that lanes empty and the panels are packed again.
    const int n = 150, nf = 5;
    DataSet Z = randomSet(n, nf, 7);
    Graph g(vekCreateGraph(Z.get()));
    g->is_complete = 1;
    const std::vector<int> centers = {3, 77, 140, 12};
    const int k = static_cast<int>(centers.size());
    setCenters(g.get(), centers);
    Z->ngroups = k;
    const auto w = [&](int s, int t) { return vekEuclideanDistance(Z->sample[s].feat, Z->sample[t].feat, nf); };
    const auto all = [](int, int) { return true; };
    for (const bool sum : {false, true}) {
        Sets sets(k);
        vekOptimumPathForest(g.get(), sets.get(), sum ? 1 : 0, true);
        const std::vector<float> ref = referenceValues(n, centers, sum, w, all);
        int members = 0;
        for (int s = 0; s < n; s++) {
            // The same float operations on the same distances: equal values.
            EXPECT_EQ(g->pathval[s], ref[s]) << s;
            const int group = Z->sample[s].group;
            ASSERT_GE(group, 1);
            ASSERT_LE(group, k);
            EXPECT_EQ(g->node[s].root, centers[group - 1]);
            const int p = g->node[s].pred;
            if (p < 0) {
                EXPECT_EQ(g->pathval[s], 0.0f);
            } else {
                EXPECT_EQ(Z->sample[p].group, group);
                EXPECT_EQ(g->pathval[s], sum ? g->pathval[p] + w(p, s) : std::max(g->pathval[p], w(p, s)));
            }
        }
        for (int i = 0; i < k; i++) {
            const std::vector<int> m = membersOf(sets.v[i]);
            members += static_cast<int>(m.size());
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(m.front(), centers[i]);
            for (int s : m) EXPECT_EQ(Z->sample[s].group, i + 1);
            // Members leave the heap by non-decreasing value.
            for (std::size_t j = 1; j < m.size(); j++) EXPECT_LE(g->pathval[m[j - 1]], g->pathval[m[j]]);
            // The running mean of the members' features.
            for (int f = 0; f < nf; f++) {
                double mean = 0.0;
                for (int s : m) mean += Z->sample[s].feat[f];
                EXPECT_NEAR(sets.v[i]->mean[f], mean / static_cast<double>(m.size()), 1e-9);
            }
        }
        EXPECT_EQ(members, n);
    }
}

TEST(IterativeOPFForest, AdjacencyGraphsUseStoredOrSquaredWeightsAndLeaveUnreachedNodes) {
    // Two chains 0-1-2-3 and 4-5; node 6 alone.
    const int n = 7;
    DataSet Z = randomSet(n, 3, 11);
    Graph g(vekCreateGraph(Z.get()));
    const int arcs[][2] = {{0, 1}, {1, 2}, {2, 3}, {4, 5}};
    const float weight[] = {2.0f, 0.5f, 4.0f, 1.5f};
    for (int a = 0; a < 4; a++) {
        vekInsertAdjSet(&g->node[arcs[a][0]].adj, arcs[a][1], weight[a]);
        vekInsertAdjSet(&g->node[arcs[a][1]].adj, arcs[a][0], weight[a]);
    }
    Z->sample[6].group = 9; // not a cluster number: joins no set
    Z->sample[5].group = 1; // an earlier group: kept, and the node joins its set
    Z->ngroups = 2;
    setCenters(g.get(), {1, 2});
    {
        Sets sets(2);
        vekOptimumPathForest(g.get(), sets.get(), 1, true);
        const float expected[] = {2.0f, 0.0f, 0.0f, 4.0f, FLT_MAX, FLT_MAX, FLT_MAX};
        const int group[] = {1, 1, 2, 2, 0, 1, 9};
        for (int s = 0; s < n; s++) {
            EXPECT_EQ(g->pathval[s], expected[s]) << s;
            if (s != 4) {
                EXPECT_EQ(Z->sample[s].group, group[s]) << s;
            }
        }
        EXPECT_EQ(g->node[4].pred, -1);
        EXPECT_EQ(g->node[5].root, 5);
        std::vector<int> one = membersOf(sets.v[0]);
        EXPECT_EQ(std::set<int>(one.begin(), one.end()), (std::set<int>{0, 1, 5}));
        EXPECT_EQ(membersOf(sets.v[1]), (std::vector<int>{2, 3}));
    }
    {
        // Squared distances between samples instead of the stored weights.
        Sets sets(2);
        vekOptimumPathForest(g.get(), sets.get(), 1, false);
        const auto sq = [&](int s, int t) { return vekSquaredEuclideanDistance(Z->sample[s].feat, Z->sample[t].feat, 3); };
        EXPECT_EQ(g->pathval[0], sq(1, 0));
        EXPECT_EQ(g->pathval[3], sq(2, 3));
    }
}

TEST(IterativeOPFForest, DynamicForestMeasuresFromTheGrowingMean) {
    // One feature: 0, 1, 2, 10, 11 and centres 0 and 3.
    DataSet Z(vekCreateDataSet(5, 1));
    const float x[] = {0.0f, 1.0f, 2.0f, 10.0f, 11.0f};
    for (int i = 0; i < 5; i++) {
        Z->sample[i].feat[0] = x[i];
        Z->sample[i].status = VEK_TRAIN;
    }
    Graph g(vekCreateGraph(Z.get()));
    g->is_complete = 1;
    Z->ngroups = 2;
    setCenters(g.get(), {0, 3});
    Sets sets(2);
    vekDynamicOptimumPathForest(g.get(), sets.get(), 0);
    // Node 0 leaves first (tie at 0, lower slot) and offers |0 - x|; node 3 then offers |10 - x|.
    // Node 1 leaves at 1 and offers from the mean 0.5: node 2 gets max(1, 1.5).
    EXPECT_EQ(g->node[0].pred, 0);
    EXPECT_EQ(g->node[3].pred, 3);
    EXPECT_EQ(g->pathval[1], 1.0f);
    EXPECT_EQ(g->pathval[2], 1.5f);
    EXPECT_EQ(g->pathval[4], 1.0f);
    EXPECT_EQ(membersOf(sets.v[0]), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(membersOf(sets.v[1]), (std::vector<int>{3, 4}));
    EXPECT_EQ(sets.v[0]->mean[0], 1.0);
    // The update by features: the member nearest the mean (1.0) is node 1; of the tie between 3 and
    // 4 around 10.5 the earliest member wins.
    int centers[2] = {0, 3};
    vekUpdateCentersByFeatures(g.get(), sets.get(), centers, 2);
    EXPECT_EQ(centers[0], 1);
    EXPECT_EQ(centers[1], 3);
    EXPECT_EQ(vekDynamicSetHasElement(sets.v[0], 2), 1);
    EXPECT_EQ(vekDynamicSetHasElement(sets.v[0], 3), 0);
    const double mean[] = {0.5, 1.0};
    const float f[] = {1.0f, 3.0f};
    EXPECT_EQ(vekEuclideanDistanceDblFlt(mean, f, 2), std::sqrt(4.25f));
    EXPECT_EQ(vekEuclideanDistanceDblFlt(mean, f, 0), 0.0f);
}

TEST(IterativeOPFDriver, IteratesUntilTheCentresRepeat) {
    const int n = 60;
    DataSet Z = randomSet(n, 4, 21);
    Graph g(vekCreateGraph(Z.get()));
    g->is_complete = 1;
    setCenters(g.get(), {0, 1, 2});
    vekIteratedWatersheds(g.get(), 3, 100, 0, 0, true);
    const vekCenterHist *hist = g->center_hist;
    ASSERT_NE(hist, nullptr);
    ASSERT_GE(hist->n, 2);
    EXPECT_LT(hist->n, 100);
    EXPECT_EQ(Z->ngroups, 3);
    EXPECT_EQ(std::vector<int>(hist->centers[0], hist->centers[0] + 3), (std::vector<int>{0, 1, 2}));
    // Ended by convergence: the final centres repeat a stored set.
    EXPECT_EQ(vekCheckConvergence(g->centers, hist->centers, 3, hist->n), 1);
    EXPECT_EQ(vekCheckConvergence(g->centers, hist->centers, 3, 0), 0);
    // The groups are those of the last forest, from the last stored centres.
    const int *last = hist->centers[hist->n - 1];
    for (int i = 0; i < 3; i++) EXPECT_EQ(Z->sample[last[i]].group, i + 1);
    std::set<int> groups;
    for (int s = 0; s < n; s++) groups.insert(Z->sample[s].group);
    EXPECT_EQ(groups, (std::set<int>{1, 2, 3}));

    // A second call keeps the centres and starts a new history (the old one is released).
    const std::vector<int> before = centersOf(g.get(), 3);
    vekIteratedWatersheds(g.get(), 3, 100, 0, 0, true);
    EXPECT_EQ(g->center_hist->n, 1);
    EXPECT_EQ(centersOf(g.get(), 3), before);

    // maxIter 0: no forest; random centres when none are given, an empty history.
    std::free(g->centers);
    g->centers = nullptr;
    Z->ngroups = 0;
    vekIteratedWatersheds(g.get(), 4, 0, 0, 0, true);
    EXPECT_EQ(Z->ngroups, 4);
    ASSERT_NE(g->centers, nullptr);
    EXPECT_EQ(std::set<int>(g->centers, g->centers + 4).size(), 4u);
    EXPECT_EQ(g->center_hist->n, 0);
}

TEST(IterativeOPFDriver, CoincidingCentresKeepTheFirstClusterEmpty) {
    DataSet Z = randomSet(20, 2, 5);
    Graph g(vekCreateGraph(Z.get()));
    g->is_complete = 1;
    setCenters(g.get(), {4, 4});
    vekIterativeOPF(g.get(), 2, 1, 0, 0);
    // The second assignment wins the group; the first cluster's set stays empty, its centre kept.
    for (int s = 0; s < 20; s++) EXPECT_EQ(Z->sample[s].group, 2);
    EXPECT_EQ(g->centers[0], 4);
}

TEST(IterativeOPFDriver, ImageCoordinateUpdateReadsTheSamplesVoxels) {
    // A 6 x 4 image; the training samples are the voxels of its right half (x >= 3), so node i is
    // not voxel i.
    vekMImage *img = vekCreateMImage(6, 4, 1, 1);
    DataSet Z(vekCreateDataSet(24, 1));
    for (int p = 0; p < 24; p++) {
        const int x = p % 6;
        Z->sample[p].id = p;
        Z->sample[p].feat[0] = static_cast<float>(x);
        Z->sample[p].status = x >= 3 ? VEK_TRAIN : VEK_TEST;
        img->val[p][0] = static_cast<float>(x);
    }
    Z->ref_data_type = VEK_REF_DATA_MIMAGE;
    Z->ref_data = img;
    Graph g(vekCreateGraph(Z.get()));
    ASSERT_EQ(g->nnodes, 12);
    g->is_complete = 1;
    setCenters(g.get(), {0});
    vekIteratedWatersheds(g.get(), 1, 1, 0, 1, true);
    // One cluster of every training voxel: x in 3..5 (mean 4), y in 0..3 (mean 1.5); the first
    // member nearest to (4, 1.5) in heap order is one of the voxels (4, 1) and (4, 2).
    const int c = g->centers[0];
    const int voxel = Z->sample[g->node[c].sample].id;
    EXPECT_EQ(voxel % 6, 4);
    EXPECT_TRUE(voxel / 6 == 1 || voxel / 6 == 2) << voxel;
    // The same through the exported update, which names itself.
    Sets sets(1);
    Z->ngroups = 1;
    setCenters(g.get(), {0});
    vekOptimumPathForest(g.get(), sets.get(), 0, true);
    int centers[1] = {0};
    vekUpdateCentersByXYCoord(g.get(), sets.get(), centers, 1);
    EXPECT_EQ(centers[0], c);
    // A voxel id outside the image is refused.
    Z->sample[g->node[c].sample].id = 99;
    EXPECT_EQ(fatalOf([&] { vekUpdateCentersByXYCoord(g.get(), sets.get(), centers, 1); }),
              "vekUpdateCentersByXYCoord: Invalid voxel 99 of node " + std::to_string(c) + ": outside [0, 24)");
}

TEST(IterativeOPFGraph, ImageAdjacencyAndHistories) {
    vekMImage *img = vekCreateMImage(3, 2, 1, 1);
    DataSet Z(vekCreateDataSet(6, 1));
    for (int p = 0; p < 6; p++) Z->sample[p].status = VEK_TRAIN;
    Graph g(vekCreateGraph(Z.get()));
    vekAdjRel *A = vekCircular(1.0f);
    vekSetMGraphAdjacencySets(g.get(), img, A);
    // Voxel 0 at (0, 0): right and down neighbours, inserted at the head in relation order.
    std::vector<int> adj;
    for (const vekAdjSet *a = g->node[0].adj; a != nullptr; a = a->next) {
        adj.push_back(a->node);
        EXPECT_EQ(a->arcw, 0.0f);
    }
    std::vector<int> expected;
    for (int i = 1; i < A->n; i++) {
        const int x = A->dx[i], y = A->dy[i];
        if (x >= 0 && x < 3 && y >= 0 && y < 2) expected.insert(expected.begin(), x + 3 * y);
    }
    EXPECT_EQ(adj, expected);
    // A graph that does not stand for the image's voxels is refused.
    vekMImage *other = vekCreateMImage(4, 2, 1, 1);
    EXPECT_EQ(fatalOf([&] { vekSetMGraphAdjacencySets(g.get(), other, A); }),
              "vekSetMGraphAdjacencySets: The graph's 6 nodes are not the image's 8 voxels");
    vekDestroyMImage(&other);
    vekDestroyMImage(&img);
    vekDestroyAdjRel(&A);

    vekCenterHist hist{};
    const int a[] = {1, 2}, b[] = {2, 1};
    vekInsertCenterHist(&hist, a, 2);
    vekInsertCenterHist(&hist, b, 2);
    EXPECT_EQ(hist.n, 2);
    EXPECT_EQ(vekCheckConvergence(b, hist.centers, 2, 2), 1);
    const int c[] = {1, 1};
    EXPECT_EQ(vekCheckConvergence(c, hist.centers, 2, 2), 0);
    const std::string printed = stdoutOf([&] { vekPrintCenterHist(&hist, 2); });
    EXPECT_NE(printed.find('1'), std::string::npos);
    for (int i = 0; i < hist.n; i++) std::free(hist.centers[i]);
    std::free(hist.centers);
}

// ---- IDT superpixels ----

namespace {

struct IGraphDel {
    void operator()(vekIGraph *g) const { vekDestroyIGraph(&g); }
};
using IGraph = std::unique_ptr<vekIGraph, IGraphDel>;

// A w x h image of three random bands in blocks, so that superpixels have something to follow.
vekMImage *blockImage(int w, int h, unsigned seed) {
    vekMImage *img = vekCreateMImage(w, h, 1, 3);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 100.0f), noise(-2.0f, 2.0f);
    std::vector<float> block(3 * 16);
    for (float &b : block) b = u(rng);
    for (int p = 0; p < w * h; p++) {
        const int bx = (p % w) * 4 / w, by = (p / w) * 4 / h;
        for (int b = 0; b < 3; b++) img->val[p][b] = block[3 * (bx + 4 * by) + b] + noise(rng);
    }
    return img;
}

// Whether every label's voxels form one 4-connected region.
bool labelsAre4Connected(const int *label, int w, int h) {
    std::vector<char> seen(static_cast<std::size_t>(w * h), 0);
    std::set<int> started;
    for (int p = 0; p < w * h; p++) {
        if (seen[p]) continue;
        if (!started.insert(label[p]).second) return false;
        std::vector<int> stack = {p};
        seen[p] = 1;
        while (!stack.empty()) {
            const int q = stack.back();
            stack.pop_back();
            const int x = q % w, y = q / w;
            const int nx[] = {x - 1, x + 1, x, x}, ny[] = {y, y, y - 1, y + 1};
            for (int i = 0; i < 4; i++) {
                if (nx[i] < 0 || nx[i] >= w || ny[i] < 0 || ny[i] >= h) continue;
                const int r = nx[i] + w * ny[i];
                if (!seen[r] && label[r] == label[q]) {
                    seen[r] = 1;
                    stack.push_back(r);
                }
            }
        }
    }
    return true;
}

} // namespace

TEST(IDTSuperpixels, LabelsAreConnectedTreesOfTheCheapestSeeds) {
    const int w = 40, h = 30, k = 12;
    vekMImage *img = blockImage(w, h, 4);
    vekAdjRel *A = vekCircular(1.0f);
    vekRandomSeed(7);
    double costs[10];
    int iterations = 0;
    IGraph g(vek::detail::iopf::idtSuperpixels(img, nullptr, A, k, 10, {costs, &iterations}));
    ASSERT_GE(iterations, 1);
    std::set<int> labels(g->label, g->label + w * h);
    EXPECT_EQ(labels.size(), static_cast<std::size_t>(k));
    EXPECT_EQ(*labels.begin(), 1);
    EXPECT_EQ(*labels.rbegin(), k);
    EXPECT_TRUE(labelsAre4Connected(g->label, w, h));
    double total = 0.0;
    for (int p = 0; p < w * h; p++) {
        EXPECT_EQ(g->label[p], g->label[g->root[p]]);
        EXPECT_EQ(g->pvalue[g->root[p]], 0.0);
        total += g->pvalue[p];
    }
    // The returned forest is that of the cheapest seed set seen.
    EXPECT_EQ(total, *std::min_element(costs, costs + iterations));

    // No iterations: every seed is node 0, a single label.
    IGraph one(vekSuperpixelSegmentationByIDT(img, nullptr, A, k, 0));
    EXPECT_EQ(std::set<int>(one->label, one->label + w * h), (std::set<int>{k}));

    // A seed image fixes the seeds whatever count is asked.
    vekImage *seeds = vekCreateImage(w, h, 1);
    for (int p : {45, 300, 1000}) seeds->val[p] = 1;
    IGraph fixed(vekSuperpixelSegmentationByIDT(img, seeds, A, 50, 1));
    EXPECT_EQ(std::set<int>(fixed->label, fixed->label + w * h), (std::set<int>{1, 2, 3}));
    EXPECT_EQ(std::set<int>(fixed->root, fixed->root + w * h), (std::set<int>{45, 300, 1000}));
    EXPECT_EQ(fixed->label[45], 1);
    EXPECT_EQ(fixed->label[1000], 3);

    // No seed at all.
    vekImage *none = vekCreateImage(w, h, 1);
    EXPECT_EQ(fatalOf([&] { IGraph(vekSuperpixelSegmentationByIDT(img, none, A, 5, 3)); }),
              "vekSuperpixelSegmentationByIDT: No seeds: the seed image is empty");
    EXPECT_EQ(fatalOf([&] { IGraph(vekSuperpixelSegmentationByIDT(img, nullptr, A, 0, 3)); }),
              "vekSuperpixelSegmentationByIDT: No seeds: 0 seeds asked for");
    vekDestroyImage(&none);
    vekDestroyImage(&seeds);
    vekDestroyAdjRel(&A);
    vekDestroyMImage(&img);
}

TEST(IDTSuperpixels, ForestAndSeedMovesOnAGivenGraph) {
    // One band 0 0 0 9 9 9 on a 6 x 1 image; seeds at voxels 0 and 5.
    vekMImage *img = vekCreateMImage(6, 1, 1, 1);
    const float x[] = {0, 0, 0, 9, 9, 9};
    for (int p = 0; p < 6; p++) img->val[p][0] = x[p];
    vekAdjRel *A = vekCircular(1.0f);
    IGraph g(vekImplicitIGraph(img, nullptr, A));
    int seeds[] = {0, 5};
    double values[6];
    Sets sets(2);
    vekIDynamicVEK(g.get(), img, sets.get(), seeds, 2, values);
    EXPECT_EQ(std::vector<int>(g->label, g->label + 6), (std::vector<int>{1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(std::vector<double>(values, values + 6), (std::vector<double>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g->pred[2], 1);
    EXPECT_EQ(g->root[3], 5);
    EXPECT_EQ(membersOf(sets.v[0]), (std::vector<int>{0, 1, 2}));
    vekIRecomputeSeeds(g.get(), sets.get(), seeds, 2);
    EXPECT_EQ(seeds[0], 1);
    EXPECT_EQ(seeds[1], 4);
    EXPECT_EQ(fatalOf([&] { vekIDynamicVEK(g.get(), img, sets.get(), seeds, 1, nullptr); }),
              "vekIDynamicVEK: Values is NULL");
    int bad[] = {6};
    EXPECT_EQ(fatalOf([&] { vekIDynamicVEK(g.get(), img, sets.get(), bad, 1, values); }),
              "vekIDynamicVEK: Invalid node 6: outside [0, 6)");
    vekDestroyAdjRel(&A);
    vekDestroyMImage(&img);
}

// Nodes that are not voxels: a mask leaves out voxels 0 and 4 of a 7 x 1 image, so nodes 0..4 are
// voxels 1, 2, 3, 5, 6 and the last two lie apart from the others. Maps are written per voxel from
// the per-node values; a node nothing reaches keeps its label and root and gets no predecessor.
TEST(IDTSuperpixels, MaskedGraphMapsVoxelsAndLeavesUnreachedNodesAlone) {
    vekMImage *img = vekCreateMImage(7, 1, 1, 1);
    const float x[] = {5, 0, 0, 4, 7, 9, 9};
    for (int p = 0; p < 7; p++) img->val[p][0] = x[p];
    vekImage *mask = vekCreateImage(7, 1, 1);
    for (int p : {1, 2, 3, 5, 6}) mask->val[p] = 1;
    vekAdjRel *A = vekCircular(1.0f);
    IGraph g(vekImplicitIGraph(img, mask, A));
    ASSERT_EQ(g->nnodes, 5);
    for (int p = 0; p < 7; p++) {
        g->label[p] = 40 + p;
        g->root[p] = 50 + p;
    }
    int seeds[] = {0, 2}; // voxels 1 and 3
    double values[5];
    Sets sets(2);
    vekIDynamicVEK(g.get(), img, sets.get(), seeds, 2, values);
    // Voxel 2 joins the tree of voxel 1 (distance 0 from its mean 0); voxels 5 and 6 are unreached.
    EXPECT_EQ(std::vector<int>(g->label, g->label + 7), (std::vector<int>{40, 1, 1, 2, 44, 45, 46}));
    EXPECT_EQ(std::vector<int>(g->root, g->root + 7), (std::vector<int>{50, 1, 1, 3, 54, 55, 56}));
    EXPECT_EQ(std::vector<int>(g->pred, g->pred + 4), (std::vector<int>{0, VEK_NIL, 1, VEK_NIL}));
    EXPECT_EQ(g->pred[5], VEK_NIL);
    EXPECT_EQ(g->pred[6], VEK_NIL);
    EXPECT_EQ(std::vector<double>(values, values + 5), (std::vector<double>{0, 0, 0, DBL_MAX, DBL_MAX}));
    const int voxelOf[] = {1, 2, 3, 5, 6};
    for (int s = 0; s < 5; s++) EXPECT_EQ(g->pvalue[voxelOf[s]], values[s]) << "node " << s;
    EXPECT_EQ(g->pvalue[0], 0.0);
    EXPECT_EQ(membersOf(sets.v[0]), (std::vector<int>{1, 2}));
    EXPECT_EQ(membersOf(sets.v[1]), (std::vector<int>{3}));
    vekDestroyAdjRel(&A);
    vekDestroyImage(&mask);
    vekDestroyMImage(&img);
}

// ---- Connected kNN graphs, initial centres and the kernel trick ----

TEST(IterativeOPFHelpers, ComponentsSymmetryAndRefusals) {
    // Two pairs and a lone node: 0-1, 2-3 (2 -> 3 only), 4.
    DataSet Z = randomSet(5, 2, 31);
    Graph g(vekCreateGraph(Z.get()));
    vekInsertAdjSet(&g->node[0].adj, 1, 1.0f);
    vekInsertAdjSet(&g->node[1].adj, 0, 1.0f);
    vekInsertAdjSet(&g->node[2].adj, 3, 1.0f);
    EXPECT_EQ(vekCheckGraphSymmetry(g.get()), 0);
    EXPECT_EQ(vekLabelConnectedComponents(g.get()), 3);
    const int root[] = {1, 1, 2, 2, 3};
    for (int s = 0; s < 5; s++) EXPECT_EQ(g->node[s].root, root[s]);
    vekInsertAdjSet(&g->node[3].adj, 2, 1.0f);
    EXPECT_EQ(vekCheckGraphSymmetry(g.get()), 1);

    DataSet test = randomSet(5, 2, 32);
    test->sample[3].status = VEK_TEST;
    const int refs[] = {0, 5};
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    const Case cases[] = {
        {[&] { Graph(vekCreateConnectedKnnGraph(Z.get(), 2, true, 0)); },
         "vekCreateConnectedKnnGraph: Invalid number of clusters 0: it must be at least 1"},
        {[&] { Graph(vekCreateConnectedKnnGraph(Z.get(), 4, true, 2)); },
         "vekCreateConnectedKnnGraph: Number of clusters 2 is greater than number of connected components 1"},
        {[&] { DataSet(vekKernelTrick(test.get(), 2, 0, nullptr)); },
         "vekKernelTrick: Sample 3 is not a training sample: every sample must be one"},
        {[&] { DataSet(vekKernelTrick(Z.get(), 2, 0, refs)); }, "vekKernelTrick: Invalid reference node 5: outside [0, 5)"},
        {[&] { DataSet(vekKernelTrick(Z.get(), 1, 2, refs)); },
         "vekKernelTrick: Unknown option for connectivity function type"},
        {[&] { std::free(vekSelectInitialCentersPercGraph(g.get(), 1, 0, true, 1.5f)); },
         "vekSelectInitialCentersPercGraph: Invalid percentile 1.500000: outside [0, 1]"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
}

TEST(IterativeOPFHelpers, OptimumCentresFromAHistory) {
    DataSet Z = randomSet(40, 3, 41);
    Graph g(vekCreateGraph(Z.get()));
    g->is_complete = 1;
    setCenters(g.get(), {0, 1, 2});
    vekIteratedWatersheds(g.get(), 3, 20, 0, 0, true);
    const vekCenterHist *hist = g->center_hist;
    // The cheapest stored set by the total path value of its forest.
    std::vector<float> cost;
    for (int j = 0; j < hist->n; j++) {
        Sets sets(3);
        setCenters(g.get(), std::vector<int>(hist->centers[j], hist->centers[j] + 3));
        vekOptimumPathForest(g.get(), sets.get(), 0, true);
        float sum = 0.0f;
        for (int s = 0; s < 40; s++) sum += g->pathval[s];
        cost.push_back(sum);
    }
    const int best = static_cast<int>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    vekFindOptimumCentersOPF(g.get(), hist, 3, 0, true);
    EXPECT_EQ(centersOf(g.get(), 3), std::vector<int>(hist->centers[best], hist->centers[best] + 3));
    float sum = 0.0f;
    for (int s = 0; s < 40; s++) sum += g->pathval[s];
    EXPECT_EQ(sum, cost[best]);
    // The dynamic form runs its own forests over the same history.
    vekFindOptimumCentersDynOPF(g.get(), hist, 3, 0);
    std::set<int> groups;
    for (int s = 0; s < 40; s++) groups.insert(Z->sample[s].group);
    EXPECT_EQ(groups, (std::set<int>{1, 2, 3}));
    // Without stored sets the centres are all zeros.
    vekCenterHist empty{};
    vekFindOptimumCentersOPF(g.get(), &empty, 3, 0, true);
    EXPECT_EQ(centersOf(g.get(), 3), (std::vector<int>{0, 0, 0}));
}

} // namespace iterative_opf
