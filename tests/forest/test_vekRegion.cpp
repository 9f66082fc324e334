// Region adjacency graphs, superpixel classifications, centres of regions, refined label images and
// costs from class probabilities.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "forest/detail/regions.hpp"
#include "region_helpers.hpp"
#include "vekCompTree.h"
#include "vekImageGradient.h"
#include "vekMImage.h"
#include "vekWatershed.h"
#include "vek_test.hpp"

namespace regions {

using namespace vek::test;

namespace {

// A data set of one sample per region with random features, and the graph of `label` over it.
struct Fixture {
    // Number of regions, written by blockLabels. Labels run from 1 to n, so label r + 1 belongs to
    // sample r and to graph node r.
    int n = 0;
    Image label;
    DataSet Z;
    // Declared after Z because the graph keeps a plain pointer to the data set. Members are
    // destroyed in reverse order, so the graph goes first.
    RegionGraph graph;
    // The steps depend on each other: blockLabels sets n, n sizes the data set, and the graph is
    // then built over both. The features use seed + 1, so they do not replay the random stream of
    // the labels.
    Fixture(int xs, int ys, int block, int nlabels, unsigned seed, int nfeats = 3) {
        label = blockLabels(xs, ys, block, nlabels, seed, &n);
        Z = randomDataSet(n, nfeats, seed + 1);
        const Adj A(vekCircular(1.0f));
        graph.reset(vekRegionGraphFromLabelImage(label.get(), Z.get(), A.get()));
    }
    // The first voxel of region r.
    int voxelOf(int r) const {
        for (int p = 0; p < label->n; p++) {
            if (label->val[p] == r + 1) return p;
        }
        // Means that no voxel carries label r + 1. The tests turn the result into a seed without
        // checking it, so they must ask for regions 0 to n - 1 only.
        return -1;
    }
    // Arc length between two regions, computed with the data set's own function and alpha weights.
    // The models below call it too, which lets them compare many costs for exact equality.
    float distance(int a, int b) const {
        return Z->vekArcWeight(Z->sample[a].feat, Z->sample[b].feat, Z->alpha, Z->nfeats);
    }
};

// Copies the costs out of the graph. The next classification overwrites g->pathval, so results to
// be compared later have to be taken this way.
std::vector<float> pathValues(const vekRegionGraph *g) { return std::vector<float>(g->pathval, g->pathval + g->nnodes); }

} // namespace

// ---- Graphs ----------------------------------------------------------------------------------------

TEST(RegionGraph, ArcsAreTheTouchingRegionsListedByIncreasingIndex) {
    struct Case {
        int xs, ys, zs, block, nlabels;
        float radius;
    };
    // Radius 1 links voxels that share a side. Radius 1.5 also takes in diagonal steps, of length
    // about 1.41, so regions that meet only at a corner become neighbours. The third case is a
    // volume.
    for (const Case c : {Case{40, 30, 1, 3, 12, 1.0f}, Case{33, 21, 1, 4, 9, 1.5f}, Case{9, 8, 7, 2, 10, 1.0f}}) {
        int n = 0;
        Image label;
        if (c.zs == 1) {
            label = blockLabels(c.xs, c.ys, c.block, c.nlabels, 7u + c.block, &n);
        } else {
            // A volume: random labels per 2x2x2 block, all of 1..n used.
            std::mt19937 gen(5);
            label.reset(vekCreateImage(c.xs, c.ys, c.zs));
            for (int p = 0; p < label->n; p++) {
                const vekVoxel v = vekGetVoxelCoord(label.get(), p);
                // Voxel (4, 2, 0) is in block (2, 1, 0): 2 + 5 * 1 + 0 = 7, hence label 8. The
                // blocks of the first two rows alone give 0 to 9, so all ten labels occur and n
                // can be set to nlabels without counting.
                label->val[p] = 1 + static_cast<int>((v.x / 2 + 5 * (v.y / 2) + 25 * (v.z / 2)) % c.nlabels);
            }
            n = c.nlabels;
        }
        const Adj A(c.zs == 1 ? vekCircular(c.radius) : vekSpheric(c.radius));
        // The features are never filled in: the arcs expected below come from the label image and
        // the adjacency alone.
        const DataSet Z(vekCreateDataSet(n, 1));
        const RegionGraph g(vekRegionGraphFromLabelImage(label.get(), Z.get(), A.get()));
        ASSERT_EQ(g->nnodes, n);
        EXPECT_EQ(graphArcs(g.get()), modelArcs(label.get(), A.get()));
        for (int a = 0; a < n; a++) {
            const std::vector<int> adj = adjacentOf(g.get(), a);
            // With greater_equal the search stops at the first neighbour that is not strictly
            // above the one before it, so a repeated region such as 1, 3, 3 fails as well as a
            // wrong order.
            EXPECT_TRUE(std::adjacent_find(adj.begin(), adj.end(), std::greater_equal<>()) == adj.end()) << a;
            EXPECT_EQ(g->node[a].node_type, 0);
            // State of a graph before any classification: each node is its own root, has no
            // predecessor and costs FLT_MAX, so any real path improves on it.
            EXPECT_EQ(g->root[a], a);
            EXPECT_EQ(g->pred[a], -1);
            EXPECT_EQ(g->pathval[a], FLT_MAX);
        }
        EXPECT_EQ(g->Z, Z.get());
        // The heap reads its keys straight from the path costs of the graph. The two must stay one
        // array, or the heap would order the nodes by stale values.
        EXPECT_EQ(g->Q->value, g->pathval);
    }
}

TEST(RegionGraph, TheSetsDoNotDependOnTheNumberOfThreads) {
    int n = 0;
    const Image label = blockLabels(120, 90, 3, 300, 11, &n);
    const DataSet Z(vekCreateDataSet(n, 1));
    const Adj A(vekCircular(1.5f));
    // The internal builder is called directly because it takes the thread count as an argument.
    // The lists are compared with their order, and the last check against the model catches an
    // error that both runs might share.
    const RegionGraph one(vek::detail::forest::regionGraphOf(label.get(), Z.get(), A.get(), 1, "test"));
    const RegionGraph four(vek::detail::forest::regionGraphOf(label.get(), Z.get(), A.get(), 4, "test"));
    for (int a = 0; a < n; a++) EXPECT_EQ(adjacentOf(one.get(), a), adjacentOf(four.get(), a)) << a;
    EXPECT_EQ(graphArcs(four.get()), modelArcs(label.get(), A.get()));
}

TEST(RegionGraph, EmptyGraphsSingleRegionsAndRelease) {
    const DataSet Z(vekCreateDataSet(3, 1));
    const RegionGraph g(vekCreateRegionGraph(Z.get(), 3));
    EXPECT_TRUE(graphArcs(g.get()).empty());
    EXPECT_EQ(pathValues(g.get()), std::vector<float>(3, FLT_MAX));
    // If the call returned instead of failing, the temporary RegionGraph would own the result and
    // free it, so a failed expectation leaks nothing.
    EXPECT_EQ(fatalOf([&] { RegionGraph(vekCreateRegionGraph(Z.get(), -1)); }),
              "vekCreateRegionGraph: Invalid number of nodes: -1");

    const Image one = ownedImageOf(3, 2, 1, std::vector<int>(6, 1));
    const DataSet Z1(vekCreateDataSet(1, 1));
    const Adj A(vekCircular(1.0f));
    const RegionGraph single(vekRegionGraphFromLabelImage(one.get(), Z1.get(), A.get()));
    ASSERT_EQ(single->nnodes, 1);
    // A region is not its own neighbour: the only region of the image has no arc, and its list is
    // a null pointer.
    EXPECT_EQ(single->node[0].adjacent, nullptr);
    // One seed labels the region; without seeds it stays unlabelled.
    vekSuperpixelClassification(single.get(), one.get(), seedsOf({{4, 3}}).get());
    EXPECT_EQ(Z1->sample[0].label, 3);
    // A null seed set is accepted. The run still resets the samples, so the label 3 left by the
    // call above turns into -1.
    vekSuperpixelClassification(single.get(), one.get(), nullptr);
    EXPECT_EQ(Z1->sample[0].label, -1);

    vekRegionGraph *null = nullptr;
    vekDestroyRegionGraph(&null);
    vekDestroyRegionGraph(nullptr);
    // A zeroed struct has null arrays and a null queue, as in a graph whose members were never
    // allocated. The release has to get past them, free the struct and clear the caller's pointer.
    auto *zero = static_cast<vekRegionGraph *>(calloc(1, sizeof(vekRegionGraph)));
    vekDestroyRegionGraph(&zero);
    EXPECT_EQ(zero, nullptr);
}

TEST(RegionGraph, LabelsOutsideTheRegionsAreRefusedAfterOnePass) {
    // A 0 background would index node -1; a label above the sample count, a node past the end.
    const Image zero = ownedImageOf(3, 2, 1, {1, 1, 2, 2, 0, 2});
    const Image high = ownedImageOf(3, 2, 1, {1, 1, 2, 2, 3, 2});
    const DataSet Z(vekCreateDataSet(2, 1));
    const Adj A(vekCircular(1.0f));
    // Built without a label image, since only its node count of 2 matters here: the allowed labels
    // are 1 and 2.
    const RegionGraph g(vekCreateRegionGraph(Z.get(), 2));
    const Image ok = ownedImageOf(3, 2, 1, {1, 1, 2, 2, 2, 2});
    EXPECT_EQ(fatalOf([&] { RegionGraph(vekRegionGraphFromLabelImage(zero.get(), Z.get(), A.get())); }),
              "vekRegionGraphFromLabelImage: Label 0 at voxel 4 is outside 1..2");
    EXPECT_EQ(fatalOf([&] { RegionGraph(vekRegionGraphFromLabelImage(high.get(), Z.get(), A.get())); }),
              "vekRegionGraphFromLabelImage: Label 3 at voxel 4 is outside 1..2");
    EXPECT_EQ(fatalOf([&] { vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles(g.get(), zero.get(), ok.get(), A.get()); }),
              "vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles: Label 0 at voxel 4 is outside 1..2");
    EXPECT_EQ(fatalOf([&] { Image(vekSuperpixelLabelImageFromDataset(high.get(), Z.get())); }),
              "vekSuperpixelLabelImageFromDataset: Label 3 at voxel 4 is outside 1..2");
    EXPECT_EQ(fatalOf([&] { vekSetSuperpixelClassesFromGroundTruth(zero.get(), ok.get(), Z.get()); }),
              "vekSetSuperpixelClassesFromGroundTruth: Label 0 at voxel 4 is outside 1..2");
    // The classifications read the labels of the seeds' voxels only.
    for (auto classify : {vekSuperpixelClassification, vekDiffSuperpixelClassification, vekFastSuperpixelClassification}) {
        // Only the common part of the message is searched for, as the loop runs three different
        // functions. The seed sits on voxel 4, the one with label 0.
        EXPECT_NE(fatalOf([&] { classify(g.get(), zero.get(), seedsOf({{4, 1}}).get()); }).find("Label 0 at voxel 4"),
                  std::string::npos);
        // The image has 6 voxels, 0 to 5, so 6 is the first index past the end.
        EXPECT_NE(fatalOf([&] { classify(g.get(), ok.get(), seedsOf({{6, 1}}).get()); }).find("Invalid element 6"),
                  std::string::npos);
    }
    EXPECT_EQ(fatalOf([&] { vekSuperpixelClassificationGeodesic(g.get(), ok.get(), seedsOf({{-1, 1}}).get(), 1.0f); }),
              "vekSuperpixelClassificationGeodesic: Invalid element -1: outside [0, 6)");
    vekSuperpixelClassification(g.get(), zero.get(), seedsOf({{0, 1}}).get()); // voxel 0 is in region 1
    EXPECT_EQ(Z->sample[0].label, 1);
}

TEST(RegionGraph, TileBorderRegionsAgainstAModel) {
    int n = 0;
    const Image label = blockLabels(48, 40, 3, 60, 21, &n);
    Image tiles(vekCreateImage(48, 40, 1));
    // Tiles of 20 x 15 voxels, three to a row, numbered 0 to 8. Voxel (21, 16) gives 21 / 20 + 3 *
    // (16 / 15) = 1 + 3 = tile 4.
    for (int p = 0; p < tiles->n; p++) tiles->val[p] = (p % 48) / 20 + 3 * ((p / 48) / 15);
    const DataSet Z(vekCreateDataSet(n, 1));
    const Adj A(vekCircular(1.0f));
    const RegionGraph g(vekRegionGraphFromLabelImage(label.get(), Z.get(), A.get()));
    g->node[0].node_type = 1; // never set back to 0
    vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles(g.get(), label.get(), tiles.get(), A.get());
    std::vector<int> model(static_cast<std::size_t>(n), 0);
    // Node 0 was set by hand above and the call must leave it alone, so the model starts with the
    // same mark.
    model[0] = 1;
    for (int p = 0; p < label->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(label.get(), p);
        for (int i = 1; i < A->n; i++) {
            const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], 0, 0};
            if (!vekValidVoxel(label.get(), v)) continue;
            const int q = vekGetVoxelIndex(label.get(), v);
            // Both conditions are needed: a step across a tile border inside one region marks
            // nothing. Only the region of p is marked here; the region of q gets its mark when the
            // outer loop reaches q.
            if (tiles->val[q] != tiles->val[p] && label->val[q] != label->val[p]) model[label->val[p] - 1] = 1;
        }
    }
    std::vector<int> types;
    for (int i = 0; i < n; i++) types.push_back(g->node[i].node_type);
    EXPECT_EQ(types, model);
    // These two bounds keep the comparison meaningful: a result with nearly no region marked, or
    // with all of them marked, would test little.
    EXPECT_GT(std::count(model.begin(), model.end(), 1), 3);
    EXPECT_LT(std::count(model.begin(), model.end(), 1), n);
}

TEST(RegionGraph, AdjacentToDifferentLabelsMarksBothEnds) {
    // Regions 1 - 2 - 3 - 4 in a row; labels a a b b: the arc 2-3 is the only one between classes.
    const Image label = ownedImageOf(4, 1, 1, {1, 2, 3, 4});
    const DataSet Z(vekCreateDataSet(4, 1));
    const Adj A(vekCircular(1.0f));
    const RegionGraph g(vekRegionGraphFromLabelImage(label.get(), Z.get(), A.get()));
    const int labels[] = {5, 5, 6, 6};
    for (int i = 0; i < 4; i++) Z->sample[i].label = labels[i];
    vekBMap *bits = vekAdjacentToDifferentLabels(g.get());
    ASSERT_EQ(bits->n, 4);
    EXPECT_EQ(std::vector<bool>({vekBMapValue(bits, 0), vekBMapValue(bits, 1), vekBMapValue(bits, 2), vekBMapValue(bits, 3)}),
              std::vector<bool>({false, true, true, false}));
    // The bitmap belongs to the caller and is held by a plain pointer here, so it is released by
    // hand.
    vekDestroyBMap(&bits);
}

// ---- Classifications -------------------------------------------------------------------------------

TEST(SuperpixelClassification, ChainOfAQuarterAndAHalf) {
    // seed region - A - B with distances 0.25 and 0.5.
    const Image label = ownedImageOf(3, 1, 1, {1, 2, 3});
    const DataSet Z = dataSetOf({{0.0f}, {0.25f}, {0.75f}}, 1);
    const Adj A(vekCircular(1.0f));
    const RegionGraph g(vekRegionGraphFromLabelImage(label.get(), Z.get(), A.get()));
    vekSuperpixelClassification(g.get(), label.get(), seedsOf({{0, 7}}).get());
    // A path costs its longest arc, not the sum: the last region gets max(0.25, 0.5) = 0.5 rather
    // than 0.75. These values are exact in binary, so equality is a fair test.
    EXPECT_EQ(pathValues(g.get()), std::vector<float>({0.0f, 0.25f, 0.5f}));
    // The weight of a sample is 4095 times its path cost: 4095 * 0.25 = 1023.75 and 4095 * 0.5 =
    // 2047.5.
    EXPECT_EQ(sampleWeights(Z.get()), std::vector<float>({0.0f, 1023.75f, 2047.5f}));
    EXPECT_EQ(sampleLabels(Z.get()), std::vector<int>({7, 7, 7}));
    EXPECT_EQ(std::vector<int>(g->pred, g->pred + 3), std::vector<int>({-1, 0, 1}));
    EXPECT_EQ(std::vector<int>(g->root, g->root + 3), std::vector<int>({0, 0, 0}));
    EXPECT_EQ(g->Q->last, -1); // the heap is left empty

    // The integer variant: costs are the integer parts of 4095 x the distances.
    vekFastSuperpixelClassification(g.get(), label.get(), seedsOf({{0, 7}}).get());
    EXPECT_EQ(sampleWeights(Z.get()), std::vector<float>({0.0f, 1023.0f, 2047.0f}));
    EXPECT_EQ(std::vector<int>(g->pred, g->pred + 3), std::vector<int>({-1, 0, 1}));
}

TEST(SuperpixelClassification, TheFirstSeedOfARegionWins) {
    const Image label = ownedImageOf(4, 1, 1, {1, 1, 2, 2});
    const DataSet Z = dataSetOf({{0.0f}, {1.0f}}, 1);
    const Adj A(vekCircular(1.0f));
    const RegionGraph g(vekRegionGraphFromLabelImage(label.get(), Z.get(), A.get()));
    // Voxels 1 and 0 are both in region 1, so its label is 4, from the seed listed first, and 9 is
    // dropped. Voxel 3 gives region 2 the label 2.
    const LSet seeds = seedsOf({{1, 4}, {0, 9}, {3, 2}});
    vekSuperpixelClassification(g.get(), label.get(), seeds.get());
    EXPECT_EQ(sampleLabels(Z.get()), std::vector<int>({4, 2}));
    vekFastSuperpixelClassification(g.get(), label.get(), seeds.get());
    EXPECT_EQ(sampleLabels(Z.get()), std::vector<int>({4, 2}));
    vekSuperpixelClassificationGeodesic(g.get(), label.get(), seeds.get(), 1.0f);
    EXPECT_EQ(sampleLabels(Z.get()), std::vector<int>({4, 2}));
    // The differential run keeps the first seed of a region not yet queued in this call.
    vekDiffSuperpixelClassification(g.get(), label.get(), seedsOf({{0, 6}, {1, 8}}).get());
    // Region 1 takes the new label 6 and ignores the 8 after it. Region 2 got no new seed and
    // keeps the 2 of the run before.
    EXPECT_EQ(sampleLabels(Z.get()), std::vector<int>({6, 2}));
    EXPECT_EQ(fatalOf([&] { vekDiffSuperpixelClassification(g.get(), label.get(), seedsOf({{0, -1}}).get()); }),
              "vekDiffSuperpixelClassification: This function does not implement seed removal");
}

TEST(SuperpixelClassification, PlainFastAndGeodesicAgainstModels) {
    const Fixture f(60, 48, 4, 90, 3);
    const std::vector<Seed> seedList = {{f.voxelOf(0), 1}, {f.voxelOf(f.n / 2), 2}, {f.voxelOf(f.n - 1), 3}};
    // Runs parallel to seedList: entry i is the region of seed i. The label check below relies on
    // this to go from a root back to its seed.
    const std::vector<int> seedRegions = {0, f.n / 2, f.n - 1};
    const LSet seeds = seedsOf(seedList);
    vekRegionGraph *g = f.graph.get();

    vekSuperpixelClassification(g, f.label.get(), seeds.get());
    const auto bottleneck = modelPathValues(g, seedRegions, [&](float v, int a, int b) { return std::max(v, f.distance(a, b)); });
    // Exact equality holds because a maximum only selects one of the arc lengths and never rounds.
    // The sums of the geodesic run need a tolerance instead.
    EXPECT_EQ(pathValues(g), bottleneck);
    const std::vector<int> labels = sampleLabels(f.Z.get());
    for (int b = 0; b < f.n; b++) {
        // Every region holds the label of its root's seed and the value of its predecessor's path.
        const int root = g->root[b];
        const auto at = std::find(seedRegions.begin(), seedRegions.end(), root);
        ASSERT_NE(at, seedRegions.end());
        EXPECT_EQ(labels[b], seedList[static_cast<std::size_t>(at - seedRegions.begin())].label);
        if (g->pred[b] >= 0) {
            EXPECT_EQ(g->pathval[b], std::max(g->pathval[g->pred[b]], f.distance(g->pred[b], b)));
        }
        EXPECT_FLOAT_EQ(f.Z->sample[b].weight, 4095.0f * bottleneck[b]);
    }

    vekFastSuperpixelClassification(g, f.label.get(), seeds.get());
    const auto integer = modelPathValues(g, seedRegions, [&](float v, int a, int b) {
        // The product is formed in double before it is cut to an integer. In float it could round
        // up to the next integer and shift the cost by one.
        return std::max(v, static_cast<float>(static_cast<int>(static_cast<double>(f.distance(a, b)) * 4095.0)));
    });
    EXPECT_EQ(sampleWeights(f.Z.get()), integer);

    const float power = 1.5f;
    vekSuperpixelClassificationGeodesic(g, f.label.get(), seeds.get(), power);
    float dmin = FLT_MAX, dmax = -FLT_MAX;
    for (const auto &[a, b] : graphArcs(g)) {
        dmin = std::min(dmin, f.distance(a, b));
        dmax = std::max(dmax, f.distance(a, b));
    }
    const auto additive = modelPathValues(g, seedRegions, [&](float v, int a, int b) {
        // Maps the shortest arc to u = 0 and the longest to u = -1. With power 1.5 the arc cost 1
        // - exp(2u)^1.5 then runs from 0 up to 1 - exp(-3), about 0.95, and these costs add up
        // along a path.
        const float u = -(f.distance(a, b) - dmin) / (dmax - dmin);
        const auto e = static_cast<float>(std::exp(2.0 * u));
        return v + static_cast<float>(1.0 - std::pow(static_cast<double>(e), static_cast<double>(power)));
    });
    const std::vector<float> geodesic = pathValues(g);
    for (int b = 0; b < f.n; b++) EXPECT_FLOAT_EQ(geodesic[b], additive[b]) << b;
}

TEST(SuperpixelClassification, DifferentialAfterAddedSeedsEqualsAFreshRun) {
    Fixture f(60, 48, 4, 90, 5);
    const std::vector<Seed> first = {{f.voxelOf(0), 1}, {f.voxelOf(f.n - 1), 2}};
    const std::vector<Seed> added = {{f.voxelOf(f.n / 3), 3}, {f.voxelOf(2 * f.n / 3), 1}};
    vekSuperpixelClassification(f.graph.get(), f.label.get(), seedsOf(first).get());
    // Continues from the costs, roots and labels that the first run left in the graph and the data
    // set, so no other classification may come between the two calls.
    vekDiffSuperpixelClassification(f.graph.get(), f.label.get(), seedsOf(added).get());
    const std::vector<float> diffValues = pathValues(f.graph.get());
    const std::vector<int> diffLabels = sampleLabels(f.Z.get());

    std::vector<Seed> all = added;
    all.insert(all.end(), first.begin(), first.end());
    vekSuperpixelClassification(f.graph.get(), f.label.get(), seedsOf(all).get());
    EXPECT_EQ(diffValues, pathValues(f.graph.get()));
    EXPECT_EQ(diffLabels, sampleLabels(f.Z.get()));
}

TEST(SuperpixelClassification, GeodesicWithEqualArcsHasNoDivisionByZero) {
    const Image label = ownedImageOf(3, 1, 1, {1, 2, 3});
    // Equal features make the shortest and the longest arc the same, so scaling by their
    // difference would be 0 / 0.
    const DataSet Z = dataSetOf({{0.5f}, {0.5f}, {0.5f}}, 1);
    const Adj A(vekCircular(1.0f));
    const RegionGraph g(vekRegionGraphFromLabelImage(label.get(), Z.get(), A.get()));
    vekSuperpixelClassificationGeodesic(g.get(), label.get(), seedsOf({{0, 1}}).get(), 2.0f);
    // u = 0 gives arcs of cost 1 - 1 = 0.
    EXPECT_EQ(pathValues(g.get()), std::vector<float>({0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(sampleLabels(Z.get()), std::vector<int>({1, 1, 1}));
}

// ---- Label images from samples and ground truth -----------------------------------------------------

TEST(RegionLabels, LabelImageAndClassesFromGroundTruth) {
    const Image label = ownedImageOf(4, 2, 1, {1, 1, 2, 2, 1, 3, 3, 2});
    // The 5 counts as one object voxel. If values were summed, region 1 would have 5 against two
    // background voxels and land in class 2 instead of 1.
    const Image gt = ownedImageOf(4, 2, 1, {0, 5, 1, 1, 0, 1, 0, 0});
    const DataSet Z(vekCreateDataSet(3, 1));
    const int labels[] = {7, 8, 9};
    for (int i = 0; i < 3; i++) Z->sample[i].label = labels[i];
    const Image out(vekSuperpixelLabelImageFromDataset(label.get(), Z.get()));
    EXPECT_EQ(valuesOf(out.get()), std::vector<int>({7, 7, 8, 8, 7, 9, 9, 8}));
    vekSetSuperpixelClassesFromGroundTruth(label.get(), gt.get(), Z.get());
    // Region 1: one object voxel of three; region 2: two of three; region 3: a tie gives 1.
    EXPECT_EQ(trueLabels(Z.get()), std::vector<int>({1, 2, 1}));
}

// ---- Centres ----------------------------------------------------------------------------------------

TEST(RegionCentres, GeodesicCentresOfASquareALineAndABox) {
    std::vector<int> square(81, 0);
    for (int y = 2; y < 7; y++) {
        for (int x = 2; x < 7; x++) square[x + 9 * y] = 1;
    }
    const Image sq = ownedImageOf(9, 9, 1, square);
    // The 5 x 5 square spans 2 to 6 on both axes, so its centre is (4, 4), voxel 4 + 9 * 4 = 40.
    EXPECT_EQ(entriesOf(LSet(vekGeodesicCenters(sq.get())).get()), (std::vector<std::pair<int, int>>{{40, 1}}));

    std::vector<int> line(35, 0);
    for (int x = 1; x < 6; x++) line[x + 7 * 2] = 1;
    const Image ln = ownedImageOf(7, 5, 1, line);
    // Each voxel of a line one voxel thick touches the background, so none is deeper than another.
    // The expected centre is the first in raster order, (1, 2) = 1 + 7 * 2 = 15, not the middle.
    EXPECT_EQ(entriesOf(LSet(vekGeodesicCenters(ln.get())).get()), (std::vector<std::pair<int, int>>{{15, 1}}));

    // Two regions and a missing label: the deepest first, no entry for label 2.
    std::vector<int> two = square;
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 3; x++) two[x + 9 * y] = 3;
    }
    const Image tw = ownedImageOf(9, 9, 1, two);
    EXPECT_EQ(entriesOf(LSet(vekGeodesicCenters(tw.get())).get()), (std::vector<std::pair<int, int>>{{40, 1}, {0, 3}}));
    int n = 0;
    vekVoxel *coords = vekGeodesicCenterVoxelCoords(tw.get(), &n);
    // One slot per label up to the greatest, not per region present: slot i is for label i + 1.
    // Label 2 has no voxel and leaves zeros, which here look the same as the true centre (0, 0) of
    // label 3.
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::vector<int>({coords[0].x, coords[0].y, coords[1].x, coords[1].y, coords[2].x, coords[2].y}),
              std::vector<int>({4, 4, 0, 0, 0, 0}));
    free(coords);

    Image box(vekCreateImage(7, 7, 7));
    for (int p = 0; p < box->n; p++) {
        const vekVoxel v = vekGetVoxelCoord(box.get(), p);
        box->val[p] = v.x >= 1 && v.x <= 5 && v.y >= 1 && v.y <= 5 && v.z >= 1 && v.z <= 5 ? 2 : 0;
    }
    EXPECT_EQ(entriesOf(LSet(vekGeodesicCenters(box.get())).get()),
              (std::vector<std::pair<int, int>>{{3 + 7 * 3 + 49 * 3, 2}}));
}

TEST(RegionCentres, GeometricCentresAreIntegerMeans) {
    // Label 1: an L whose mean (1.6, 1.6) floors to (1, 1), a voxel of label 0; label 2 at the end.
    const Image label = ownedImageOf(4, 3, 1, {1, 0, 0, 0,  //
                                          1, 0, 0, 2,  //
                                          1, 1, 1, 2});
    // Label 1 has mean x = 3 / 5 = 0.6 and mean y = 7 / 5 = 1.4, cut to (0, 1), voxel 4. Label 2
    // has mean (3, 1.5), cut to (3, 1), voxel 7, and comes first in the set.
    EXPECT_EQ(entriesOf(LSet(vekGeometricCenters(label.get())).get()),
              (std::vector<std::pair<int, int>>{{3 + 4 * 1, 2}, {0 + 4 * 1, 1}}));
}

// ---- Refined label images ----------------------------------------------------------------------------

namespace {

// Two flat plateaus (60 and 200) on a background of 20, separated by background.
Image twoPlateaus() {
    Image img(vekCreateImage(40, 24, 1));
    for (int p = 0; p < img->n; p++) {
        const int x = p % 40, y = p / 40;
        // Both plateaus cover rows 4 to 19, in columns 4 to 15 and 20 to 35. The four columns
        // between them stay at 20.
        img->val[p] = y >= 4 && y < 20 && x >= 4 && x < 16 ? 60 : (y >= 4 && y < 20 && x >= 20 && x < 36 ? 200 : 20);
    }
    return img;
}

} // namespace

TEST(RefinedLabelImage, FirstWatershedSplitsAndParameters) {
    const Image img = twoPlateaus();
    const Adj A(vekCircular(1.5f));
    // The next steps rebuild the first partition by hand: basins, their closing by volume, then a
    // watershed. Radius 1.5 and threshold 1000000 must match the arguments of the calls below, or
    // the equalities fail.
    const Image basins(vekImageBasins(img.get(), A.get()));
    const Image closed(vekVolumeClose(basins.get(), 1000000, nullptr));
    Image arcs(vekCopyImage(basins.get()));
    const Image first(vekWaterGray(arcs.get(), closed.get(), A.get()));
    const int a = 10 + 40 * 10, b = 30 + 40 * 10; // inside the two plateaus
    // Precondition of the split test: if the two voxels were already in different regions, finding
    // them apart later would prove nothing.
    ASSERT_EQ(first->val[a], first->val[b]);      // one region at this threshold

    // The seeds conflict, yet with 0 refinements the first partition has to come back as it was.
    const Image unchanged(vekCreateRefinedLabelImage(img.get(), seedsOf({{a, 0}, {b, 1}}).get(), 1000000, 0, 1.5f, 0.5f));
    EXPECT_EQ(valuesOf(unchanged.get()), valuesOf(first.get()));
    // Seeds of one label conflict nowhere.
    const Image same(vekCreateRefinedLabelImage(img.get(), seedsOf({{a, 1}, {b, 1}}).get(), 1000000, 3, 1.5f, 0.001f));
    EXPECT_EQ(valuesOf(same.get()), valuesOf(first.get()));
    // Seeds 0 and 1 in one region split it (label 0 is a seed label like any other).
    const Image split(vekCreateRefinedLabelImage(img.get(), seedsOf({{a, 0}, {b, 1}}).get(), 1000000, 3, 1.5f, 0.001f));
    EXPECT_NE(split->val[a], split->val[b]);

    // A negative number of refinements is refused, and so is a ratio of 1 or more. Zero
    // refinements are valid, as the first call shows.
    for (const auto &[refinements, ratio] : {std::pair{-1, 0.5f}, std::pair{1, 1.0f}, std::pair{1, 2.0f}}) {
        EXPECT_EQ(fatalOf([&] { Image(vekCreateRefinedLabelImage(img.get(), nullptr, 100, refinements, 1.5f, ratio)); }),
                  "vekCreateRefinedLabelImage: Invalid parameters.");
    }
}

// ---- Costs from class probabilities ------------------------------------------------------------------

TEST(JoinProbabilityRegions, CostsByLabelAndTheBandCount) {
    const Image label = ownedImageOf(3, 1, 1, {0, 1, 2});
    vekMImage *prob = vekCreateMImage(3, 1, 1, 2);
    // All entries are multiples of 1/8, exact in float, so the costs below carry no rounding error
    // from the inputs.
    const float values[3][2] = {{0.5f, 0.5f}, {0.25f, 0.75f}, {0.875f, 0.125f}};
    for (int p = 0; p < 3; p++) {
        for (int c = 0; c < 2; c++) prob->val[p][c] = values[p][c];
    }
    const Image dec(vekJoinProbabilityRegions(prob, label.get(), 1000, true));
    // With the flag set, label l reads band l - 1 and the cost is 1000 * (1 - probability): label
    // 1 gives 1000 * 0.75 = 750, label 2 gives 1000 * 0.875 = 875. Label 0 has no band and gets
    // the full 1000.
    EXPECT_EQ(valuesOf(dec.get()), std::vector<int>({1000, 750, 875}));
    // Without the flag label 0 is a class too, so labels 0 to 2 ask for three bands and the map
    // has two.
    EXPECT_EQ(fatalOf([&] { Image(vekJoinProbabilityRegions(prob, label.get(), 1000, false)); }),
              "vekJoinProbabilityRegions: Number of labels must equal to the probability map number of bands (classes)");
    const Image two = ownedImageOf(3, 1, 1, {0, 1, 1});
    const Image plain(vekJoinProbabilityRegions(prob, two.get(), 100, false));
    // Now the label is the band itself: 1 - 0.5 gives 50 and 1 - 0.75 gives 25. The last voxel
    // gives 87.5, which is cut to 87, not rounded.
    EXPECT_EQ(valuesOf(plain.get()), std::vector<int>({50, 25, 87}));
    vekDestroyMImage(&prob);
}

} // namespace regions
