// Image graphs: constructors and maps, ISF superpixels and their differential forest, region
// smoothing.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/file_helpers.hpp"
#include "forest/forest_helpers.hpp"
#include "graph/graph_helpers.hpp"
#include "graph/detail/igraph.hpp"
#include "graph/detail/isf.hpp"
#include "vekDistanceFunctions.h"
#include "vekFImage.h"
#include "vekIGraph.h"
#include "vekMImage.h"
#include "vekSegmentation.h"
#include "vek_test.hpp"

namespace igraphs {

using namespace vek::test;

namespace {

// A multiband image whose bands at voxel p are f(p, b).
MImage mimageOf(int xs, int ys, int zs, int m, const std::function<float(int, int)> &f) {
    // Bands are filled voxel by voxel, so an f that draws from a generator consumes it in a fixed
    // order and a given seed reproduces the same image.
    MImage img(vekCreateMImage(xs, ys, zs, m));
    for (int p = 0; p < static_cast<int>(img->n); p++) {
        for (int b = 0; b < m; b++) img->val[p][b] = f(p, b);
    }
    return img;
}

MImage randomMImage(int xs, int ys, int zs, int m, int levels, std::mt19937 &rng) {
    // Integer levels from 0 to levels - 1 give many equal features, which exercises tie-breaking,
    // and float holds them exactly.
    std::uniform_int_distribution<int> d(0, levels - 1);
    return mimageOf(xs, ys, zs, m, [&](int, int) { return static_cast<float>(d(rng)); });
}

std::vector<int> setElems(const vekSet *S) { return elemsOf(S); }

// Lists the voxels by node number. The constructors number the nodes in voxel order, so for a
// valid graph the result is increasing.
std::vector<int> nodeVoxels(const vekIGraph *g) {
    std::vector<int> v;
    for (int s = 0; s < g->nnodes; s++) v.push_back(g->node[s].voxel);
    return v;
}

// Voxels of an image: coordinates.
vekVoxel coordOf(const vekImage *img, int p) { return vekGetVoxelCoord(img, p); }

// Seeds image with nonzero values at the given voxels.
Image seedImage(int xs, int ys, int zs, const std::vector<int> &voxels) {
    // Writing 1 twice to a voxel leaves one seed, so a caller that counts seeds must count
    // distinct voxels.
    Image img(vekCreateImage(xs, ys, zs));
    for (int p : voxels) img->val[p] = 1;
    return img;
}

// Takes voxels, not nodes: the feature rows are indexed by voxel, and a node number must go
// through node[s].voxel first.
float featDist(const vekIGraph *g, int p, int q) { return vekFeatDistance(g->feat[p], g->feat[q], g->nfeats); }

// The forest's structure after ISF, checked on every node: a seeded node has label 1..k equal to its
// root's, its pred chain ends at its root, pvalue is 0 at roots and does not decrease along pred.
// Returns the number of nodes left unreached (pvalue DBL_MAX).
int checkForest(const vekIGraph *g, int k) {
    int unreached = 0;
    for (int s = 0; s < g->nnodes; s++) {
        const int p = g->node[s].voxel;
        // DBL_MAX marks a node that no seed reached. Its label and root are not checked, since a
        // removed tree may leave old values there; only pred must say that it hangs from nothing.
        if (g->pvalue[p] == DBL_MAX) {
            unreached++;
            EXPECT_EQ(g->pred[p], -1);
            continue;
        }
        EXPECT_GE(g->label[p], 1);
        EXPECT_LE(g->label[p], k);
        const int r = g->root[p];
        EXPECT_EQ(g->label[p], g->label[r]) << "voxel " << p;
        int u = p, steps = 0;
        // The step bound ends the walk if the pred links form a cycle; a chain without a cycle has
        // fewer than nnodes links, so the bound cannot cut a good one short.
        while (g->pred[u] != -1 && steps <= g->nnodes) {
            EXPECT_LE(g->pvalue[g->pred[u]], g->pvalue[u]);
            u = g->pred[u];
            steps++;
        }
        EXPECT_EQ(u, r) << "the pred chain of voxel " << p << " does not end at its root";
        // A seed costs nothing, so a nonzero value here would mean that the root was itself
        // conquered or kept a value from an earlier forest.
        EXPECT_EQ(g->pvalue[r], 0.0);
    }
    return unreached;
}

// Whether every label of a 2-D map forms one 4-connected region over the nodes.
bool labelsAre4Connected(const vekIGraph *g) {
    const vekImage *idx = g->index;
    std::map<int, std::vector<int>> regions;
    for (int s = 0; s < g->nnodes; s++) {
        const int p = g->node[s].voxel;
        // Unreached nodes have label 0 and are left out: they form no superpixel and need not be
        // connected.
        if (g->label[p] > 0) regions[g->label[p]].push_back(p);
    }
    for (const auto &[l, voxels] : regions) {
        // Floods the region from its first voxel and compares sizes at the end. If the label has a
        // second piece, the flood misses it, seen stays smaller than voxels and the function
        // returns false.
        std::set<int> seen{voxels[0]};
        std::vector<int> stack{voxels[0]};
        while (!stack.empty()) {
            const int p = stack.back();
            stack.pop_back();
            const vekVoxel u = coordOf(idx, p);
            const int d[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
            for (const auto &e : d) {
                const vekVoxel v{u.x + e[0], u.y + e[1], u.z, 0};
                if (!vekValidVoxel(idx, v)) continue;
                const int q = vekGetVoxelIndex(idx, v);
                // Voxels off the mask carry a label entry too, so the index test must come with
                // the label test. Inserting into seen before pushing puts a voxel on the stack at
                // most once.
                if (idx->val[q] >= 0 && g->label[q] == l && seen.insert(q).second) stack.push_back(q);
            }
        }
        if (seen.size() != voxels.size()) return false;
    }
    return true;
}

} // namespace

// ---- Constructors ----

TEST(IGraph, ConstructorsGiveNodesIndexFeaturesAndZeroedMapsForEveryVoxel) {
    struct Case {
        const char *name;
        int xs, ys, zs;
        std::vector<int> mask; // empty: no mask
    };
    // Only positive mask values select a voxel. In the second case that leaves voxels 1, 3, 4, 7,
    // 9 and 10, that is six nodes; -3 and -1 count as background just as 0 does.
    const std::vector<Case> cases = {
        {"2-D without mask", 4, 3, 1, {}},
        {"2-D mask with negative values", 4, 3, 1, {0, 1, -3, 2, 1, 0, 0, 5, -1, 1, 1, 0}},
        {"3-D mask", 3, 2, 2, {1, 0, 1, 1, 0, 0, 0, 2, 2, 0, 1, 0}},
        {"empty mask", 3, 2, 1, {0, 0, -1, 0, 0, 0}},
        {"1xN", 5, 1, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The value 10 * p + b names its voxel and band, so a feature row attached to the wrong
        // voxel shows up as a wrong number.
        MImage img = mimageOf(c.xs, c.ys, c.zs, 2, [](int p, int b) { return 10.0f * p + b; });
        // Two of the voxel sizes are set to distinct values so that the test can see them carried
        // over to the index image.
        img->dx = 0.5f;
        img->dz = 2.0f;
        // An empty vector becomes a null mask, which the constructors used here take as every
        // voxel selected.
        Image mask = c.mask.empty() ? Image() : ownedImageOf(c.xs, c.ys, c.zs, c.mask);
        Adj A = adjacency(c.zs == 1);
        Graph graphs[] = {Graph(vekMImageToIGraph(img.get(), mask.get())), Graph(vekCompleteIGraph(img.get(), mask.get())),
                          Graph(vekImplicitIGraph(img.get(), mask.get(), A.get())),
                          Graph(vekExplicitIGraph(img.get(), mask.get(), nullptr, A.get())),
                          Graph(vekKnnIGraph(img.get(), mask.get(), 2))};
        // One entry per graph above, in the same order. The plain conversion gives a complete
        // graph, and the nearest-neighbour graph is explicit because its arcs are stored in lists.
        const char kinds[] = {VEK_COMPLETE, VEK_COMPLETE, VEK_IMPLICIT, VEK_EXPLICIT, VEK_EXPLICIT};
        const int n = c.xs * c.ys * c.zs;
        std::vector<int> expectedVoxels;
        for (int p = 0; p < n; p++) {
            if (c.mask.empty() || c.mask[p] > 0) expectedVoxels.push_back(p);
        }
        for (int i = 0; i < 5; i++) {
            const vekIGraph *g = graphs[i].get();
            EXPECT_EQ(g->type, kinds[i]);
            EXPECT_EQ(g->nnodes, static_cast<int>(expectedVoxels.size()));
            EXPECT_EQ(nodeVoxels(g), expectedVoxels);
            EXPECT_EQ(g->nfeats, 2);
            ASSERT_EQ(g->index->n, n);
            EXPECT_EQ(g->index->dx, 0.5f);
            EXPECT_EQ(g->index->dz, 2.0f);
            for (int p = 0, s = 0; p < n; p++) {
                const bool node = c.mask.empty() || c.mask[p] > 0;
                // s counts the nodes met so far in voxel order, so the index must hold 0, 1, 2 and
                // so on over the selected voxels and -1 elsewhere.
                EXPECT_EQ(g->index->val[p], node ? s++ : -1);
                // Features and maps cover every voxel, off the mask too; rows lie in one block.
                EXPECT_EQ(g->feat[p], g->feat[0] + 2 * p);
                EXPECT_EQ(g->feat[p][0], 10.0f * p);
                EXPECT_EQ(g->feat[p][1], 10.0f * p + 1);
                // The bitwise or of the four integers is 0 exactly when each of them is 0. Note
                // that pred starts at 0 and not at -1, so a fresh graph is not yet a forest of
                // roots.
                EXPECT_EQ(g->label[p] | g->marker[p] | g->root[p] | g->pred[p], 0);
                EXPECT_EQ(g->pvalue[p], 0.0);
            }
            for (int s = 0; s < g->nnodes; s++) EXPECT_EQ(g->node[s].weight, 0.0f);
        }
        // The implicit graph owns a copy of the relation.
        EXPECT_NE(graphs[2]->A, A.get());
        EXPECT_EQ(graphs[2]->A->n, A->n);
        // Complete graphs need no relation. An explicit graph used one to build its lists and then
        // keeps no pointer to it, so the caller's relation may go.
        EXPECT_EQ(graphs[0]->A, nullptr);
        EXPECT_EQ(graphs[3]->A, nullptr);
    }
}

TEST(IGraph, ExplicitVoxelAdjacencyListsNeighboursInReverseRelationOrder) {
    MImage img = mimageOf(3, 3, 1, 1, [](int p, int) { return static_cast<float>(p); });
    Adj A(vekCircular(1.0f));
    Image mask = ownedImageOf(3, 3, 1, {1, 1, 0, 1, 1, 1, 0, 1, 1});
    Image label = ownedImageOf(3, 3, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0});
    for (const bool masked : {false, true}) {
        // With a mask that selects every voxel the label image is ignored.
        Image all = ownedImageOf(3, 3, 1, std::vector<int>(9, 1));
        Graph g(vekExplicitIGraph(img.get(), masked ? mask.get() : all.get(), masked ? nullptr : label.get(), A.get()));
        for (int s = 0; s < g->nnodes; s++) {
            const int p = g->node[s].voxel;
            std::vector<int> expected;
            // Entry 0 of the relation is the voxel itself, hence the loop from 1; including it
            // would give every node an arc to itself.
            for (int i = 1; i < A->n; i++) {
                const int x = p % 3 + A->dx[i], y = p / 3 + A->dy[i];
                if (x < 0 || y < 0 || x > 2 || y > 2) continue;
                const int t = g->index->val[x + 3 * y];
                // New elements go to the head of a set, so a list reads backwards from the order
                // of the relation. The expected vector is built the same way, by inserting at its
                // front. It holds node numbers, not voxels.
                if (t >= 0) expected.insert(expected.begin(), t);
            }
            EXPECT_EQ(setElems(g->node[s].adj), expected) << "node " << s;
        }
    }
}

TEST(IGraph, RegionAdjacencyLinksTheNodesOfTouchingLabels) {
    // Label 1 has two nodes (voxels 0 and 6: the later one stands for it, the other gets no arcs);
    // labels 2 and 3 one each; 7 has none and -2 is negative: neither contributes arcs.
    const std::vector<int> labels = {1, 1, 2, 2, 3, 3, 1, 2, 7, 7, 3, -2};
    // The mask selects voxels 0, 2, 5 and 6, which become nodes 0 to 3. Labels 1, 2 and 3 are thus
    // stood for by nodes 3, 1 and 2, the table nodeOf below.
    const std::vector<int> mask = {1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0};
    MImage img = mimageOf(4, 3, 1, 1, [](int, int) { return 0.0f; });
    Image lab = ownedImageOf(4, 3, 1, labels), msk = ownedImageOf(4, 3, 1, mask);
    Adj A(vekCircular(1.0f));
    Graph g(vekExplicitIGraph(img.get(), msk.get(), lab.get(), A.get()));
    ASSERT_EQ(g->nnodes, 4); // voxels 0 and 6 (label 1), 2 (label 2), 5 (label 3)
    std::set<std::pair<int, int>> arcs;
    for (int s = 0; s < 4; s++) {
        const std::vector<int> adj = setElems(g->node[s].adj);
        // Two regions usually touch along several voxel pairs, but the arc must be stored once.
        // The sizes differ if a node appears twice in the list.
        EXPECT_EQ(std::set<int>(adj.begin(), adj.end()).size(), adj.size()) << "an arc listed twice";
        for (int t : adj) arcs.insert({s, t});
    }
    std::set<std::pair<int, int>> expected;
    const int nodeOf[] = {-1, 3, 1, 2};
    for (int p = 0; p < 12; p++) {
        for (int i = 1; i < A->n; i++) {
            const int x = p % 4 + A->dx[i], y = p / 4 + A->dy[i];
            if (x < 0 || y < 0 || x > 3 || y > 2) continue;
            const int a = labels[p], b = labels[x + 4 * y];
            // Contacts are looked for over the whole label image, off the mask too. Voxel 0 (label
            // 1) touches voxel 4 (label 3), which is no node, and that contact still gives the arc
            // from node 3 to node 2.
            if (a != b && a >= 1 && a <= 3 && b >= 1 && b <= 3) expected.insert({nodeOf[a], nodeOf[b]});
        }
    }
    EXPECT_EQ(arcs, expected);
    // Guards the comparison above: two empty sets would also be equal.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(g->node[0].adj, nullptr);
}

TEST(IGraph, KnnKeepsAtMostNnodesMinusTwoAndNothingForTinyGraphs) {
    std::mt19937 rng(3);
    MImage img = randomMImage(5, 1, 1, 1, 3, rng);
    for (const int K : {3, 4, 9}) {
        Graph g(vekKnnIGraph(img.get(), nullptr, K));
        // The image has five nodes, so the cap is 5 - 2 = 3: K = 3 keeps three arcs, and so do 4
        // and 9.
        const std::size_t kept = K < 4 ? K : 3;
        for (int s = 0; s < g->nnodes; s++) EXPECT_EQ(setElems(g->node[s].adj).size(), kept);
    }
    Image one = ownedImageOf(5, 1, 1, {0, 0, 1, 0, 0}), two = ownedImageOf(5, 1, 1, {1, 0, 1, 0, 0});
    // Three ways to end without arcs: a single node, two nodes, where the cap is 2 - 2 = 0
    // whatever K is, and all five nodes with K = 0.
    for (const auto &[mask, K] : std::vector<std::pair<const vekImage *, int>>{{one.get(), 3}, {two.get(), 5}, {nullptr, 0}}) {
        Graph g(vekKnnIGraph(img.get(), mask, K));
        for (int s = 0; s < g->nnodes; s++) EXPECT_EQ(g->node[s].adj, nullptr);
    }
}

TEST(IGraph, SpatialGraphsKeepTheCallersRelationAndItsNearFeatures) {
    MImage img = mimageOf(4, 4, 1, 1, [](int p, int) { return static_cast<float>((p * 7) % 5); });
    Image mask = ownedImageOf(4, 4, 1, {1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1});
    Adj A(vekCircular(1.5f));
    Graph sp(vekSpatialIGraph(img.get(), mask.get(), A.get(), 2.0f));
    Graph knn(vekSpatialKnnIGraph(img.get(), mask.get(), A.get(), 3));
    // These constructors store the caller's pointer instead of a copy. The relation must outlive
    // the graphs, which holds here because A is declared before them.
    EXPECT_EQ(sp->A, A.get());
    EXPECT_EQ(knn->A, A.get());
    for (int s = 0; s < sp->nnodes; s++) {
        const int p = sp->node[s].voxel;
        std::vector<int> near;
        std::vector<std::pair<float, int>> cands; // (distance, node) in relation order
        for (int i = 1; i < A->n; i++) {
            const int x = p % 4 + A->dx[i], y = p / 4 + A->dy[i];
            if (x < 0 || y < 0 || x > 3 || y > 3) continue;
            const int t = sp->index->val[x + 4 * y];
            if (t < 0) continue;
            const float d = featDist(sp.get(), p, x + 4 * y);
            // The radius is inclusive, and the accepted neighbours are listed from the last
            // relation entry to the first, as in the explicit graph.
            if (d <= 2.0f) near.insert(near.begin(), t);
            cands.push_back({d, t});
        }
        EXPECT_EQ(setElems(sp->node[s].adj), near);
        // The expected arcs run from the nearest to the farthest. A stable sort keeps equal
        // distances in relation order, which decides who is kept when a tie falls on the third
        // place.
        std::stable_sort(cands.begin(), cands.end(), [](auto a, auto b) { return a.first < b.first; });
        std::vector<int> nearest;
        for (std::size_t i = 0; i < cands.size() && i < 3; i++) nearest.push_back(cands[i].second);
        EXPECT_EQ(setElems(knn->node[s].adj), nearest) << "node " << s;
    }
    // Destroying the graphs leaves the relation to its owner.
    sp.reset();
    knn.reset();
    // The nine entries are the voxel and its eight neighbours. Reading them after both graphs are
    // gone shows that the destroy call did not release a relation the graphs had borrowed.
    EXPECT_EQ(A->n, 9);
}

TEST(IGraph, MaximumFeatureDistEqualsBruteForceOverEachKindsArcs) {
    std::mt19937 rng(11);
    MImage img = randomMImage(5, 4, 1, 2, 9, rng);
    Image mask = ownedImageOf(5, 4, 1, {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1});
    Adj A(vekCircular(1.5f));
    Graph graphs[] = {Graph(vekCompleteIGraph(img.get(), mask.get())), Graph(vekImplicitIGraph(img.get(), mask.get(), A.get())),
                      Graph(vekKnnIGraph(img.get(), mask.get(), 3))};
    for (const Graph &g : graphs) {
        // The lowest float is the starting value and also the answer for a graph without arcs, as
        // the empty graph at the end shows.
        float best = -FLT_MAX;
        for (int s = 0; s < g->nnodes; s++) {
            const int p = g->node[s].voxel;
            std::vector<int> nbrs;
            if (g->type == VEK_COMPLETE) {
                // Distance is symmetric, so for a complete graph the pairs with t > s are enough;
                // the other two kinds walk their own neighbours.
                for (int t = s + 1; t < g->nnodes; t++) nbrs.push_back(g->node[t].voxel);
            } else if (g->type == VEK_EXPLICIT) {
                for (int t : setElems(g->node[s].adj)) nbrs.push_back(g->node[t].voxel);
            } else {
                for (int i = 1; i < A->n; i++) {
                    const int x = p % 5 + A->dx[i], y = p / 5 + A->dy[i];
                    if (x >= 0 && y >= 0 && x < 5 && y < 4 && g->index->val[x + 5 * y] >= 0) nbrs.push_back(x + 5 * y);
                }
            }
            for (int q : nbrs) best = std::max(best, featDist(g.get(), p, q));
        }
        // The maximum is one of the computed distances and not a sum of them, so the order of the
        // walk cannot change it and exact comparison holds.
        EXPECT_EQ(vekIGraphMaximumFeatureDist(g.get()), best);
    }
    Image none = ownedImageOf(5, 4, 1, std::vector<int>(20, 0));
    Graph empty(vekCompleteIGraph(img.get(), none.get()));
    EXPECT_EQ(vekIGraphMaximumFeatureDist(empty.get()), -FLT_MAX);
}

// ---- Copy and release ----

TEST(IGraph, CopiesAreIndependentAndResetFeatureSpaceZeroesFeatures) {
    std::mt19937 rng(5);
    MImage img = randomMImage(4, 3, 1, 2, 5, rng);
    Image mask = ownedImageOf(4, 3, 1, {1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1});
    Adj A(vekCircular(1.0f));
    for (const int kind : {VEK_IMPLICIT, VEK_EXPLICIT}) {
        // The two kinds differ in who owns the relation: the implicit graph holds its own copy,
        // while the spatial one points to A. The copies must follow suit, or A would be released
        // twice or a relation lost.
        Graph g(kind == VEK_IMPLICIT ? vekImplicitIGraph(img.get(), mask.get(), A.get())
                                     : vekSpatialKnnIGraph(img.get(), mask.get(), A.get(), 2));
        Image seeds = seedImage(4, 3, 1, {0, 11});
        // A run from two seeds fills label, root, pred and pvalue with values other than the
        // initial ones, and the next call fills the weights. Comparing freshly built maps would
        // miss a field that is not copied.
        vekIGraphISF_Root(g.get(), seeds.get(), 1.0, 2.0, 2);
        vekIGraphCopyFeatureToWeight(g.get(), 1);
        Graph c(vekCopyIGraph(g.get()));
        Graph z(vekIGraphResetFeatureSpace(g.get(), 3));
        for (const vekIGraph *h : {c.get(), z.get()}) {
            EXPECT_EQ(h->type, g->type);
            EXPECT_EQ(h->nnodes, g->nnodes);
            EXPECT_EQ(nodeVoxels(h), nodeVoxels(g.get()));
            EXPECT_NE(h->index, g->index);
            EXPECT_EQ(valuesOf(h->index), valuesOf(g->index));
            for (int p = 0; p < 12; p++) {
                EXPECT_EQ(h->label[p], g->label[p]);
                EXPECT_EQ(h->root[p], g->root[p]);
                EXPECT_EQ(h->pred[p], g->pred[p]);
                EXPECT_EQ(h->pvalue[p], g->pvalue[p]);
            }
            for (int s = 0; s < g->nnodes; s++) {
                EXPECT_EQ(h->node[s].weight, g->node[s].weight);
                // The copy walks a list from its head and pushes each element to the head of the
                // new one, so the order is turned round. Code that depends on the order of arcs
                // sees a difference between a graph and its copy.
                std::vector<int> reversed = setElems(g->node[s].adj);
                std::reverse(reversed.begin(), reversed.end());
                EXPECT_EQ(setElems(h->node[s].adj), reversed);
            }
        }
        // Implicit copies own their relation; explicit ones share the caller's, as the source does.
        if (kind == VEK_IMPLICIT) {
            EXPECT_NE(c->A, g->A);
        } else {
            EXPECT_EQ(c->A, A.get());
        }
        // The source has two features. Asking for three shows that the feature rows are allocated
        // anew for the given size and filled with zeros, while the rest of the graph is copied.
        EXPECT_EQ(z->nfeats, 3);
        for (int p = 0; p < 12; p++) {
            EXPECT_EQ(c->feat[p][0], g->feat[p][0]);
            EXPECT_EQ(c->feat[p][1], g->feat[p][1]);
            for (int j = 0; j < 3; j++) EXPECT_EQ(z->feat[p][j], 0.0f);
        }
        // Changing the copy leaves the source as it was.
        c->feat[3][0] = 99.0f;
        // The run had two seeds, so 42 cannot be a label of the source, just as 99 cannot be a
        // feature drawn from levels 0 to 4. The two checks below therefore cannot pass or fail by
        // chance.
        c->label[0] = 42;
        EXPECT_NE(g->feat[3][0], 99.0f);
        EXPECT_NE(g->label[0], 42);
    }
    // Destroy takes null, a null pointer and a zero-filled record.
    vekDestroyIGraph(nullptr);
    vekIGraph *none = nullptr;
    vekDestroyIGraph(&none);
    // A zero-filled record has no nodes, no index and no maps. The destroy call must release such
    // a record without following its null pointers.
    auto *zero = static_cast<vekIGraph *>(std::calloc(1, sizeof(vekIGraph)));
    vekDestroyIGraph(&zero);
    EXPECT_EQ(zero, nullptr);
}

// ---- Maps, weights and features ----

TEST(IGraph, PathValueTruncatesTowardZeroAndSaturates) {
    MImage img = mimageOf(4, 2, 1, 1, [](int, int) { return 0.0f; });
    Graph g(vekMImageToIGraph(img.get(), nullptr));
    // A plain conversion to int is undefined in C++ for values outside its range and for NaN, so
    // the function has to test first. Unreached nodes (DBL_MAX) and NaN become INT_MAX; 2^31 is
    // one past the largest int, and -2147483649 one below the smallest.
    const double values[] = {2.9, -2.9, DBL_MAX, -DBL_MAX, NAN, 2147483648.0, -2147483649.0, 1e9};
    const int expected[] = {2, -2, INT_MAX, INT_MIN, INT_MAX, INT_MAX, INT_MIN, 1000000000};
    for (int p = 0; p < 8; p++) g->pvalue[p] = values[p];
    Image pv(vekIGraphPathValue(g.get()));
    for (int p = 0; p < 8; p++) EXPECT_EQ(pv->val[p], expected[p]) << values[p];
}

TEST(IGraph, WeightsAndFeaturesReadTheNodesOnly) {
    MImage img = mimageOf(3, 2, 1, 2, [](int p, int b) { return b == 0 ? static_cast<float>(p) : -3.0f * p; });
    img->dy = 3.0f;
    // The nodes are voxels 1, 2, 3 and 5. The weight image holds 10 at voxel 0, below the node
    // minimum of 20, so reading a voxel off the mask would change the result.
    Image mask = ownedImageOf(3, 2, 1, {0, 1, 1, 1, 0, 1});
    Graph g(vekMImageToIGraph(img.get(), mask.get()));
    Image w = ownedImageOf(3, 2, 1, {10, 20, 30, 40, 50, 60});
    vekIGraphSetWeight(g.get(), w.get());
    EXPECT_EQ(vekIGraphMaximumWeight(g.get()), 60.0f);
    EXPECT_EQ(vekIGraphMinimumWeight(g.get()), 20.0f);
    FImage fw(vekIGraphWeight(g.get()));
    EXPECT_EQ(fw->dy, 3.0f);
    // Voxels that are no nodes read 0 in the weight image, since the weight is stored per node and
    // they have none.
    const float expected[] = {0, 20, 30, 40, 0, 60};
    for (int p = 0; p < 6; p++) EXPECT_EQ(fw->val[p], expected[p]);
    FImage f(vekCreateFImage(3, 2, 1));
    for (int p = 0; p < 6; p++) f->val[p] = 0.5f * p;
    vekIGraphSetFWeight(g.get(), f.get());
    // Node 3 stands for voxel 5, hence 0.5 * 5 = 2.5. The weight image is read by voxel and stored
    // by node.
    EXPECT_EQ(g->node[3].weight, 2.5f);
    vekIGraphCopyFeatureToWeight(g.get(), 1);
    EXPECT_EQ(g->node[0].weight, -3.0f);
    EXPECT_EQ(vekIGraphMaximumFeatureValue(g.get(), 0), 5.0f);
    // Band 1 is -3 * p, so the nodes hold -3, -6, -9 and -15. The maximum is negative: a search
    // that started from 0, or that read voxel 0, would return 0.
    EXPECT_EQ(vekIGraphMaximumFeatureValue(g.get(), 1), -3.0f);
    // Without nodes the extremes are the float range's ends.
    Image none = ownedImageOf(3, 2, 1, std::vector<int>(6, 0));
    Graph empty(vekMImageToIGraph(img.get(), none.get()));
    EXPECT_EQ(vekIGraphMaximumWeight(empty.get()), -FLT_MAX);
    EXPECT_EQ(vekIGraphMinimumWeight(empty.get()), FLT_MAX);
    EXPECT_EQ(vekIGraphMaximumFeatureValue(empty.get(), 0), -FLT_MAX);
    // Valid features are 0 to nfeats - 1; with two bands, 2 is the first number refused, and the
    // next line tries the one below 0.
    EXPECT_EQ(fatalOf([&] { vekIGraphCopyFeatureToWeight(g.get(), 2); }), "vekIGraphCopyFeatureToWeight: Invalid feature");
    EXPECT_EQ(fatalOf([&] { vekIGraphMaximumFeatureValue(g.get(), -1); }), "vekIGraphMaximumFeatureValue: Invalid feature");
    Image small = ownedImageOf(2, 2, 1, {1, 2, 3, 4});
    EXPECT_EQ(fatalOf([&] { vekIGraphSetWeight(g.get(), small.get()); }),
              "vekIGraphSetWeight: Weight image and graph have different domains: (2, 2, 1) != (3, 2, 1)");
}

TEST(IGraph, NormalisesNodeFeaturesToUnitLengthAndLeavesZeroVectors) {
    MImage img = mimageOf(3, 1, 1, 2, [](int p, int b) { return p == 1 ? 0.0f : (b == 0 ? 3.0f : 4.0f * p); });
    // Voxel 0 is (3, 0), voxel 1 is (0, 0) and voxel 2, off the mask, is (3, 8). The zero vector
    // has length 0 and must be skipped, since dividing by it would give NaN.
    Image mask = ownedImageOf(3, 1, 1, {1, 1, 0});
    Graph g(vekMImageToIGraph(img.get(), mask.get()));
    vekNormIGraphFeatures(g.get());
    EXPECT_FLOAT_EQ(g->feat[0][0], 1.0f); // (3, 0)
    EXPECT_EQ(g->feat[0][1], 0.0f);
    EXPECT_EQ(g->feat[1][0], 0.0f); // all zero: unchanged
    EXPECT_EQ(g->feat[2][0], 3.0f); // off the mask: unchanged
    EXPECT_EQ(g->feat[2][1], 8.0f);
}

TEST(IGraph, RootsEnumerateAndCompressAndListTheCentres) {
    MImage img = mimageOf(5, 2, 1, 1, [](int, int) { return 0.0f; });
    Image mask = ownedImageOf(5, 2, 1, {1, 0, 0, 0, 1, 1, 0, 0, 0, 1});
    Graph g(vekMImageToIGraph(img.get(), mask.get()));
    // Nodes 0..3 at voxels 0, 4, 5, 9; roots 4 and 9 (nodes 1 and 3); voxel 0 hangs from 5 from 9.
    const int root[] = {5, 0, 0, 0, 4, 9, 0, 0, 0, 9};
    // The root map is set by hand, so voxel 0 points to a voxel that is not a root itself. The
    // zeros at the voxels off the mask are no roots and must not be read as such.
    std::copy(root, root + 10, g->root);
    Set centres(vekSuperpixelCenterSetFromIGraph(g.get()));
    // Roots are pushed to the head of the set in node order, so voxel 9 comes out before 4.
    EXPECT_EQ(setElems(centres.get()), (std::vector<int>{9, 4}));
    EXPECT_EQ(vekIGraphRootVoxel(g.get(), 0), 9);
    EXPECT_EQ(g->root[0], 9); // compressed
    // The roots are numbered from 1 in node order: voxel 4 gets label 1 and voxel 9 label 2.
    // Voxels 0 and 5 then take the label of the root their chain leads to, which is 9 for both.
    EXPECT_EQ(vekIGraphEnumerateRootsAndPropagateLabels(g.get()), 2);
    EXPECT_EQ(g->label[4], 1);
    EXPECT_EQ(g->label[9], 2);
    EXPECT_EQ(g->label[0], 2);
    EXPECT_EQ(g->label[5], 2);
    // The entry leaves the domain of ten voxels, so following it would read past the map. The
    // search has to check each step and not just the voxel it was given.
    g->root[4] = 100;
    EXPECT_EQ(fatalOf([&] { vekIGraphRootVoxel(g.get(), 4); }),
              "vekIGraphRootVoxel: The root map leads from voxel 4 away from any root");
    EXPECT_EQ(fatalOf([&] { vekIGraphRootVoxel(g.get(), 10); }), "vekIGraphRootVoxel: Invalid voxel 10: outside [0, 10)");
}

// ---- ISF ----

TEST(IGraphISF, ForestsAreConsistentOnImplicitAndKnnGraphsOfBothVariants) {
    std::mt19937 rng(7);
    struct Case {
        const char *name;
        int xs, ys, zs;
        bool masked;
        int graph; // 0: 4/6-neighbour implicit, 1: 8-neighbour implicit, 2: kNN
    };
    const std::vector<Case> cases = {
        {"4-neighbour", 16, 12, 1, false, 0}, {"masked 4-neighbour", 16, 12, 1, true, 0},
        {"8-neighbour", 14, 10, 1, true, 1},  {"kNN", 9, 7, 1, true, 2},
        {"3-D", 6, 5, 4, true, 0},            {"1xN", 17, 1, 1, false, 0},
        {"2x2", 2, 2, 1, false, 0},
    };
    for (const Case &c : cases) {
        for (const bool mean : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (mean ? " mean" : " root"));
            MImage img = randomMImage(c.xs, c.ys, c.zs, 3, 4, rng);
            const int n = c.xs * c.ys * c.zs;
            std::vector<int> m(n, 1);
            // About one voxel in eight becomes a hole. Holes can cut the graph into components
            // without a seed, so the number of unreached nodes returned by checkForest is not
            // compared here.
            if (c.masked) {
                std::bernoulli_distribution hole(0.12);
                for (int &v : m) v = hole(rng) ? 0 : 1;
            }
            Image mask = ownedImageOf(c.xs, c.ys, c.zs, m);
            std::vector<int> sv;
            std::uniform_int_distribution<int> pos(0, n - 1);
            // Draws n / 20 positions, at least one, and drops those that fall in a hole. The list
            // may thus hold repeated voxels or be empty; with no seed nothing is reached and
            // checkForest skips its label checks.
            for (int i = 0; i < std::max(1, n / 20); i++) {
                const int p = pos(rng);
                if (m[p] > 0) sv.push_back(p);
            }
            Adj A(c.graph == 1 ? vekCircular(1.5f) : (c.zs == 1 ? vekCircular(1.0f) : vekSpheric(1.0f)));
            Graph g(c.graph == 2 ? vekKnnIGraph(img.get(), mask.get(), 5) : vekImplicitIGraph(img.get(), mask.get(), A.get()));
            Image seeds = seedImage(c.xs, c.ys, c.zs, sv);
            // Repeated draws mark the same voxel once in the seed image, so k counts distinct
            // voxels. It is the upper bound of the labels in checkForest.
            const int k = static_cast<int>(std::set<int>(sv.begin(), sv.end()).size());
            const int r = mean ? vekIGraphISF_Mean(g.get(), seeds.get(), 0.5, 2.0, 4)
                               : vekIGraphISF_Root(g.get(), seeds.get(), 0.5, 2.0, 4);
            // Both variants return the number of iterations they ran.
            EXPECT_EQ(r, 4);
            checkForest(g.get(), k);
            // The check suits implicit graphs with four neighbours in the plane. Diagonal arcs,
            // feature-space arcs and arcs between slices can join voxels that are not 4-connected
            // within a slice.
            if (c.graph == 0 && c.zs == 1) {
                EXPECT_TRUE(labelsAre4Connected(g.get()));
            }
        }
    }
}

TEST(IGraphISF, SeedsAreNumberedFromTheHighestNodeAndNothingGrowsWithoutIterations) {
    MImage img = mimageOf(5, 4, 1, 1, [](int p, int) { return static_cast<float>(p % 3); });
    Adj A(vekCircular(1.0f));
    // Zero and negative counts are treated alike: the call returns 0 after the maps are
    // initialised and the seeds numbered, before a forest is grown.
    for (const int niters : {0, -2}) {
        Graph g(vekImplicitIGraph(img.get(), nullptr, A.get()));
        Image seeds = seedImage(5, 4, 1, {3, 12, 17});
        EXPECT_EQ(vekIGraphISF_Root(g.get(), seeds.get(), 1.0, 1.0, niters), 0);
        // The seeds are collected by pushing to the head of a set in node order, so the last one,
        // voxel 17, is read first and gets label 1. Callers that match labels to seeds depend on
        // this order.
        EXPECT_EQ(g->label[17], 1);
        EXPECT_EQ(g->label[12], 2);
        EXPECT_EQ(g->label[3], 3);
        for (int p = 0; p < 20; p++) {
            // Even the seeds hold DBL_MAX here. They receive the value 0 when a forest starts, so
            // without an iteration pvalue cannot tell a seed from other nodes.
            EXPECT_EQ(g->pvalue[p], DBL_MAX);
            EXPECT_EQ(g->pred[p], -1);
        }
    }
}

TEST(IGraphISF, UnseededComponentsAndSeedlessGraphsStayUnreached) {
    // Two mask components; only the left one has a seed.
    MImage img = mimageOf(7, 3, 1, 1, [](int p, int) { return static_cast<float>(p % 7); });
    // Column 3 is empty in all three rows, which leaves two 3 x 3 blocks without an arc between
    // them. The seed at voxel 7 lies in the left block, so the nine nodes on the right stay
    // unreached.
    Image mask = ownedImageOf(7, 3, 1, {1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1});
    Adj A(vekCircular(1.0f));
    for (const bool mean : {false, true}) {
        Graph g(vekImplicitIGraph(img.get(), mask.get(), A.get()));
        Image seeds = seedImage(7, 3, 1, {7});
        mean ? vekIGraphISF_Mean(g.get(), seeds.get(), 2.0, 12.0, 3) : vekIGraphISF_Root(g.get(), seeds.get(), 2.0, 12.0, 3);
        EXPECT_EQ(checkForest(g.get(), 1), 9);
        for (int p : {4, 5, 6, 11, 12, 13, 18, 19, 20}) EXPECT_EQ(g->label[p], 0);
        for (int p : {0, 1, 2, 8, 9, 14, 15, 16}) EXPECT_EQ(g->label[p], 1);
        Graph none(vekImplicitIGraph(img.get(), mask.get(), A.get()));
        Image empty = seedImage(7, 3, 1, {});
        // Without seeds the iterations still count, so the return value is 3 and says nothing
        // about how much was conquered.
        EXPECT_EQ(vekIGraphISF_Root(none.get(), empty.get(), 1.0, 1.0, 3), 3);
        // With k = 0 a reached node would need a label of at least 1 and at most 0, so the check
        // fails if a single node was conquered.
        EXPECT_EQ(checkForest(none.get(), 0), none->nnodes);
    }
}

TEST(IGraphISF, ASingleSeedFarFromTheMeanMovesAndTheSecondForestRegrowsFromIt) {
    // A ramp: the node nearest to the mean feature is in the middle, far from the corner seed.
    MImage img = mimageOf(9, 1, 1, 1, [](int p, int) { return static_cast<float>(p); });
    Adj A(vekCircular(1.0f));
    Graph g(vekImplicitIGraph(img.get(), nullptr, A.get()));
    Image seeds = seedImage(9, 1, 1, {0});
    // The features are 0 to 8 with mean 4, so after the first forest the seed moves from voxel 0
    // to voxel 4. Two iterations are needed to see it: the first grows from the old seed and the
    // second from the new one.
    vekIGraphISF_Root(g.get(), seeds.get(), 1.0, 1.0, 2);
    EXPECT_EQ(g->root[0], 4);
    EXPECT_EQ(g->pvalue[4], 0.0);
    // In the second forest voxel 0 is the far end of the path from 4, so it hangs from its
    // neighbour 1. It had pred -1 in the first forest, which the removal of the old tree must
    // clear.
    EXPECT_EQ(g->pred[0], 1);
    for (int p = 0; p < 9; p++) EXPECT_EQ(g->label[p], 1);
}

TEST(IGraphISF, LaterIterationsPopOnlyTheRegrownTreesAndTheirFrontier) {
    // Left half flat (its seed stays), right half a ramp whose corner seed moves to the middle.
    const int xs = 12, ys = 6, n = xs * ys;
    // Left of column 6 the feature is 0, and from there on it runs from 430 to 455. The large step
    // makes the two seeds share the image at this column in both forests.
    MImage img = mimageOf(xs, ys, 1, 1, [&](int p, int) { return p % xs < 6 ? 0.0f : 400.0f + 5.0f * (p % xs); });
    Adj A(vekCircular(1.0f));
    // Seeds at row 2, column 2 in the flat half and at row 0, column 11 in the ramp. In the flat
    // half the features tie, so the seed has no better place to go; in the ramp the corner is far
    // from the mean.
    Image seeds = seedImage(xs, ys, 1, {2 * xs + 2, 11});
    Graph once(vekImplicitIGraph(img.get(), nullptr, A.get()));
    Graph twice(vekImplicitIGraph(img.get(), nullptr, A.get()));
    vek::detail::graph::ImplicitWalk<true> walk1(once.get(), "test"), walk2(twice.get(), "test");
    // runIsf writes one pop count per iteration through this pointer, so an array needs at least
    // as many entries as the iterations asked for.
    std::int64_t pops1[1] = {0}, pops2[2] = {0, 0};
    vek::detail::graph::runIsf<vek::detail::graph::IsfVariant::kRoot>(once.get(), walk1, seeds.get(), 1.0, 1.0, 1,
                                                                      "test", {pops1});
    vek::detail::graph::runIsf<vek::detail::graph::IsfVariant::kRoot>(twice.get(), walk2, seeds.get(), 1.0, 1.0, 2,
                                                                      "test", {pops2});
    // The first forest takes each of the 72 nodes from the queue once. Later iterations are worth
    // their bookkeeping because they take fewer, as the last check shows.
    EXPECT_EQ(pops1[0], n);
    EXPECT_EQ(pops2[0], n);
    // The right seed moved: its half was regrown; the left tree was kept as it was.
    EXPECT_NE(twice->root[11], 11);
    int right = 0;
    for (int p = 0; p < n; p++) {
        if (p % xs < 6) {
            // The tree whose seed stayed must come out of the second iteration bit for bit as the
            // single iteration left it, though its border voxels were queued again.
            EXPECT_EQ(twice->pvalue[p], once->pvalue[p]);
            EXPECT_EQ(twice->root[p], once->root[p]);
        } else {
            right++;
        }
    }
    // The regrown half and its frontier (the left half's last column), each once.
    EXPECT_EQ(pops2[1], right + ys);
}

TEST(IGraphISF, RemovalsAndRepairActOnWholeTreesAndSubtrees) {
    // A 1x6 path forest: 0 <- 1 <- 2 (root 0, label 1) and 5 -> 4 -> 3 (root 5, label 2).
    MImage img = mimageOf(6, 1, 1, 1, [](int, int) { return 0.0f; });
    Adj A(vekCircular(1.0f));
    Graph g(vekImplicitIGraph(img.get(), nullptr, A.get()));
    const int pred[] = {-1, 0, 1, 4, 5, -1}, root[] = {0, 0, 0, 5, 5, 5}, label[] = {1, 1, 1, 2, 2, 2};
    double cost[] = {0, 1, 2, 2, 1, 0};
    // The calls under test edit the maps in place, so the same small forest is written back before
    // each part.
    auto reset = [&] {
        std::copy(pred, pred + 6, g->pred);
        std::copy(root, root + 6, g->root);
        std::copy(label, label + 6, g->label);
        std::copy(cost, cost + 6, g->pvalue);
    };
    reset();
    double c[6];
    std::copy(cost, cost + 6, c);
    vekSet *trees = nullptr;
    // Node 4 is not a root. The removal must find the tree from its root, voxel 5, and take nodes
    // 3, 4 and 5 together.
    vekInsertSet(&trees, 4);
    Set frontier(vekIGraphTreeRemoval(g.get(), &trees, c, DBL_MAX));
    EXPECT_EQ(trees, nullptr);
    // Node 2 is the one surviving neighbour of the removed nodes. The caller queues this frontier
    // so that the surviving trees can grow into the freed part.
    EXPECT_EQ(setElems(frontier.get()), (std::vector<int>{2}));
    for (int p : {3, 4, 5}) {
        EXPECT_EQ(c[p], DBL_MAX);
        EXPECT_EQ(g->pvalue[p], DBL_MAX);
        EXPECT_EQ(g->pred[p], -1);
        EXPECT_EQ(g->label[p], 2); // label and root stay
    }
    // The subtree of node 1 leaves the heap; its frontier (node 0, labelled) is queued again.
    reset();
    std::copy(cost, cost + 6, c);
    vekDHeap *H = vekCreateDHeap(6, c);
    // The heap orders the nodes by c, the array it was created over. Nodes 1 and 2 belong to the
    // subtree to be removed, while 4 is in the other tree and must stay queued.
    for (int s : {1, 2, 4}) vekInsertDHeap(H, s);
    vekIGraphSubTreeRemoval(g.get(), 1, c, H, DBL_MAX);
    // White means not in the heap. A removed node left inside would sit at a position that no
    // longer fits its raised cost and break the heap order.
    EXPECT_EQ(H->color[2], VEK_WHITE);
    EXPECT_EQ(c[1], DBL_MAX);
    EXPECT_EQ(c[2], DBL_MAX);
    EXPECT_EQ(g->pvalue[2], DBL_MAX);
    EXPECT_EQ(g->pred[2], -1);
    // The frontier: 0 and 3 with their costs, and node 1 itself (a neighbour of the removed node 2,
    // still labelled) at the removal value.
    for (const int s : {0, 4, 3, 1}) EXPECT_EQ(vekRemoveDHeap(H), s);
    EXPECT_TRUE(vekEmptyDHeap(H));
    vekDestroyDHeap(&H);
    // Repair: voxel 4 is relabelled 7; its child 3 (label 2) takes 7 and 4's root.
    reset();
    // The repair starts from voxels whose own label and root are right and hands them down the
    // pred links. The root 9 is copied as a plain number here and not followed.
    g->label[4] = 7;
    g->root[4] = 9;
    vekSet *voxels = nullptr;
    // Voxel 1 already agrees with its child 2, so the repair finds nothing to change there. It
    // shows that consistent subtrees are left alone while 4 passes its new values on.
    vekInsertSet(&voxels, 1);
    vekInsertSet(&voxels, 4);
    vekIGraphFixLabelRootMap(g.get(), &voxels);
    EXPECT_EQ(voxels, nullptr);
    EXPECT_EQ(g->label[3], 7);
    EXPECT_EQ(g->root[3], 9);
    EXPECT_EQ(g->label[2], 1);
}

TEST(IGraphISF, CentresAndSeedRecomputationLeaveUnreachedNodesOut) {
    // Superpixel 1 over voxels 0..3 (root 0), superpixel 2 over 4..5 (root 5); voxel 6 unreached
    // with a root whose label is 1 (it must not count), voxel 7 under a root of label 0.
    MImage img = mimageOf(8, 1, 1, 1, [](int p, int) { return static_cast<float>(p * p); });
    Adj A(vekCircular(1.0f));
    Graph g(vekImplicitIGraph(img.get(), nullptr, A.get()));
    const int root[] = {0, 0, 0, 0, 5, 5, 0, 7}, label[] = {1, 1, 1, 1, 2, 2, 0, 0};
    const double pv[] = {0, 1, 2, 3, 1, 0, DBL_MAX, 0};
    std::copy(root, root + 8, g->root);
    std::copy(label, label + 8, g->label);
    std::copy(pv, pv + 8, g->pvalue);
    const int seed[] = {0, 5};
    // The centre array comes from the C allocator, so it is given to std::free and not to delete.
    // Entry i belongs to seed i, whose label is i + 1.
    std::unique_ptr<int, decltype(&std::free)> centre(vekIGraphSuperpixelCenters(g.get(), seed, 2), &std::free);
    // Means: (0 + 1 + 4 + 9) / 4 = 3.5, nearest 4 (voxel 2); (16 + 25) / 2 = 20.5, 16 and 25 tie at
    // 4.5: the seed (voxel 5) stays.
    EXPECT_EQ(centre.get()[0], 2);
    EXPECT_EQ(centre.get()[1], 5);
    // The caller provides the room for the feature means: one row pointer per superpixel, with one
    // float in it because the image has one band.
    float block[2], *means[] = {block, block + 1};
    std::unique_ptr<int, decltype(&std::free)> spatial(
        vekIGraphSuperpixelCentersUsingSpatialInformation(g.get(), seed, 2, means), &std::free);
    // The spatial variant picks by position and not by feature: voxels 0 to 3 have mean x = 1.5.
    // The feature-based call above chose voxel 2, so the two results differ on the same
    // superpixel.
    EXPECT_EQ(spatial.get()[0], 1); // mean x 1.5: voxels 1 and 2 tie, node order wins
    EXPECT_EQ(spatial.get()[1], 5); // mean x 4.5: voxel 4 ties with the seed, which stays
    EXPECT_EQ(block[0], 3.5f);
    EXPECT_EQ(block[1], 20.5f);
    // The seed array is read and written: on return it holds the new position of a moved seed and
    // the old one of a seed that stayed.
    int seeds[] = {0, 5};
    vekSet *trees = nullptr, *fresh = nullptr;
    float moved = -1.0f;
    vekIGraphISFRecomputeSeeds(g.get(), seeds, 2, &trees, &fresh, &moved);
    // Feature distances to the seeds: 0, 1, 4, 9 and 9, 0 over 8 nodes: sqrt(23 / 8) = 1.70; spatial
    // 0, 1, 2, 3, 1, 0: sqrt(7 / 8) = 0.94. Seed 0 moves to voxel 2 (feature distance 4).
    EXPECT_EQ(seeds[0], 2);
    EXPECT_EQ(seeds[1], 5);
    // The fraction of the seeds that moved, one of two. The iteration can use it to tell how far
    // the seeds are from settling.
    EXPECT_EQ(moved, 0.5f);
    // Both sets hold voxel 2, but for different uses: in trees it names the tree to remove, to
    // which it still belongs, and in fresh it is the seed to grow from next.
    EXPECT_EQ(setElems(trees), (std::vector<int>{2}));
    EXPECT_EQ(setElems(fresh), (std::vector<int>{2}));
    vekDestroySet(&trees);
    vekDestroySet(&fresh);
    // With no seeds the fraction would be 0 / 0, so the call has to answer 0 without dividing.
    vekIGraphISFRecomputeSeeds(g.get(), seeds, 0, &trees, &fresh, &moved);
    EXPECT_EQ(moved, 0.0f);
}

// ---- Errors ----

TEST(IGraph, BadInputStopsWithTheLibrarysMessages) {
    MImage img = mimageOf(4, 3, 1, 2, [](int p, int b) { return static_cast<float>(p + b); });
    Adj A(vekCircular(1.0f));
    Graph complete(vekCompleteIGraph(img.get(), nullptr));
    Graph implicit(vekImplicitIGraph(img.get(), nullptr, A.get()));
    Graph odd(vekImplicitIGraph(img.get(), nullptr, A.get()));
    // 7 is none of the graph kinds. The value is put back at the end of the test, because the
    // destroy call looks at the kind to decide whether the relation belongs to the graph.
    odd->type = 7;
    Image seeds = seedImage(4, 3, 1, {0}), small = seedImage(3, 3, 1, {0});
    // 3 x 4 has as many voxels as the 4 x 3 image. A check that compared counts would let this
    // mask through and read its rows shifted, so the three sizes must be compared.
    Image mask = ownedImageOf(3, 4, 1, std::vector<int>(12, 1));
    Image grey = ownedImageOf(4, 3, 1, std::vector<int>(12, 5));
    double cost[12] = {};
    vekDHeap *H = vekCreateDHeap(12, cost);
    vekSet *S = nullptr;
    vekInsertSet(&S, 1);
    struct Case {
        std::function<void()> call;
        const char *error;
    };
    const std::vector<Case> cases = {
        {[&] { vekIGraphISF_Root(complete.get(), seeds.get(), 1, 1, 1); }, "vekIGraphISF_Root: Not implemented for complete graphs"},
        {[&] { vekIGraphISF_Mean(complete.get(), seeds.get(), 1, 1, 2); }, "vekIGraphISF_Mean: Not implemented for complete graphs"},
        {[&] { odd->type = 7; vekIGraphMaximumFeatureDist(odd.get()); }, "vekIGraphMaximumFeatureDist: Invadid graph type"},
        {[&] { vekIGraphTreeRemoval(odd.get(), &S, cost, DBL_MAX); }, "vekIGraphTreeRemoval: Invalid type of image graph"},
        {[&] { vekIGraphSubTreeRemoval(odd.get(), 1, cost, H, DBL_MAX); }, "vekIGraphSubtreeRemoval: Invalid type of image graph"},
        {[&] { vekIGraphFixLabelRootMap(odd.get(), &S); }, "vekIGraphFixLabelRootMap: Invalid igraph type"},
        {[&] { vekIGraphSmoothRegions(complete.get(), 1); }, "vekIGraphSmoothRegions: For implicit graphs only"},
        {[&] { vekExtract_ISF_MIX_ROOT_Superpixels(nullptr, 10, 0.1f, 12, 1, 0); }, "vekExtract_ISF_MIX_ROOT_Superpixels: Image is NULL"},
        {[&] { vekExtract_ISF_MIX_MEAN_Superpixels(nullptr, 10, 0.1f, 12, 1, 0); }, "vekExtract_ISF_MIX_MEAN_Superpixels: Image is NULL"},
        {[&] { vekGenerateIGraphSuperpixelsByISF(nullptr, 10, 0.1f, 12, 1, 0); }, "vekGenerateIGraphSuperpixelsByISF: Image is NULL"},
        {[&] { vekGenerateSuperpixelsByISF(nullptr, 10, 0.1f, 12, 1, 0, nullptr); }, "vekGenerateSuperpixelsByISF: Image is NULL"},
        {[&] { vekIGraphISF_Root(implicit.get(), small.get(), 1, 1, 1); },
         "vekIGraphISF_Root: Seeds and graph have different domains: (3, 3, 1) != (4, 3, 1)"},
        {[&] { vekImplicitIGraph(img.get(), mask.get(), A.get()); },
         "vekImplicitIGraph: Mask and image have different domains: (3, 4, 1) != (4, 3, 1)"},
        {[&] { vekSpatialIGraph(img.get(), nullptr, A.get(), 1.0f); }, "vekSpatialIGraph: Mask is NULL"},
        {[&] { vekSpatialKnnIGraph(img.get(), nullptr, A.get(), 2); }, "vekSpatialKnnIGraph: Mask is NULL"},
        {[&] { vekImplicitIGraph(img.get(), nullptr, nullptr); }, "vekImplicitIGraph: Adjacency relation is NULL"},
        {[&] { vekKnnIGraph(nullptr, nullptr, 2); }, "vekKnnIGraph: Image is NULL"},
        {[&] { vekIGraphLabel(nullptr); }, "vekIGraphLabel: Image graph is NULL"},
        {[&] { vekIGraphSubTreeRemoval(implicit.get(), 12, cost, H, DBL_MAX); }, "vekIGraphSubTreeRemoval: Invalid node 12: outside [0, 12)"},
        {[&] { vekIGraphSetWeightForRegionSmoothing(implicit.get(), small.get()); },
         "vekIGraphSetWeightForRegionSmoothing: Image and graph have different domains: (3, 3, 1) != (4, 3, 1)"},
    };
    // The messages are compared whole, so a change of a text or of the function named in it shows
    // here. Where a call has several bad arguments, the text also fixes which one is reported.
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
    // A zero-filled record and a hollow one are refused before anything reads them.
    vekIGraph zero{};
    EXPECT_EQ(fatalOf([&] { vekIGraphWeight(&zero); }), "vekIGraphWeight: Image graph's index image is NULL");
    // Value initialisation leaves the node pointer null while nnodes says 5. The index is borrowed
    // from seeds, so this record must not be given to the destroy call.
    vekIGraph hollow{};
    hollow.index = seeds.get();
    hollow.nnodes = 5;
    EXPECT_EQ(fatalOf([&] { vekIGraphRoot(&hollow); }), "vekIGraphRoot: Image graph is inconsistent: nodes without their records");
    odd->type = VEK_IMPLICIT; // so that it releases its relation
    vekDestroySet(&S);
    vekDestroyDHeap(&H);
}

// ---- Region smoothing ----

namespace {

// An implicit graph over a label map, every voxel a node with pred 0 (not a root) and equal weights.
Graph labelledGraph(int xs, int ys, const std::vector<int> &labels, const vekAdjRel *A) {
    // Without a mask the node number equals the voxel number, so the loop can use p for the maps
    // and the nodes alike.
    MImage img = mimageOf(xs, ys, 1, 1, [](int, int) { return 0.0f; });
    Graph g(vekImplicitIGraph(img.get(), nullptr, A));
    for (int p = 0; p < xs * ys; p++) {
        g->label[p] = labels[p];
        // A root is marked by pred -1, and the fixture gives no voxel that mark. With equal
        // weights, a vote among the neighbours is a plain count.
        g->pred[p] = 0;
        g->node[p].weight = 1.0f;
    }
    return g;
}

} // namespace

TEST(RegionSmoothing, RelaxesBordersAndRanksRegionsBySize) {
    Adj A8(vekCircular(1.5f));
    // One label: label 1 everywhere.
    Graph one = labelledGraph(4, 3, std::vector<int>(12, 6), A8.get());
    // The label comes out as 1 although it went in as 6: after smoothing the regions are
    // renumbered, so input labels do not survive.
    vekIGraphSmoothRegions(one.get(), 2);
    for (int p = 0; p < 12; p++) EXPECT_EQ(one->label[p], 1);
    // A voxel of label 2 inside label 1 takes label 1; the larger region is numbered 1.
    std::vector<int> labels(25, 4);
    // Seven of the eight neighbours of voxel 12 have label 4 and one, voxel 8, has label 9, so the
    // vote is clear. Label 4 starts with 20 voxels and label 9 with 4, which gives them ranks 1
    // and 2.
    labels[12] = 2;
    for (int p : {3, 4, 8, 9}) labels[p] = 9;
    Graph g = labelledGraph(5, 5, labels, A8.get());
    vekIGraphSmoothRegions(g.get(), 1);
    EXPECT_EQ(g->label[12], 1);
    EXPECT_EQ(g->label[0], 1);
    EXPECT_EQ(g->label[4], 2);
    // The centre of a 3 | 5 split votes 4 to 4 and takes 3: its region (with two voxels of the
    // left column) is then the smaller one, number 2, where taking 5 would have left it with the
    // right part, number 1.
    Graph tie = labelledGraph(3, 3, {3, 3, 5, 3, 5, 5, 3, 5, 5}, A8.get());
    vekIGraphSmoothRegions(tie.get(), 1);
    // Among the neighbours of the centre, voxels 0, 1, 3 and 6 have label 3 and voxels 2, 5, 7 and
    // 8 have label 5. The result has three voxels of rank 2 (0, 3 and 4) and six of rank 1.
    EXPECT_EQ(std::vector<int>(tie->label, tie->label + 9), (std::vector<int>{2, 1, 1, 2, 2, 1, 1, 1, 1}));
    Adj A4(vekCircular(1.0f));
    // A map without positive labels is left as it is.
    Graph zero = labelledGraph(3, 1, {0, 0, 0}, A4.get());
    // With no positive label there are no regions to count or rank, and the call must return
    // without using the empty table.
    vekIGraphSmoothRegions(zero.get(), 2);
    for (int p = 0; p < 3; p++) EXPECT_EQ(zero->label[p], 0);
}

// ---- Object-based ISF ----

namespace {

// The maps and features of a graph, to tell whether a call changed it.
std::vector<double> snapshot(const vekIGraph *g) {
    // int and float values convert to double without loss, so one vector can hold the maps,
    // features and weights, and comparing two snapshots is exact.
    std::vector<double> v;
    const int n = g->index->n;
    for (int p = 0; p < n; p++) {
        v.insert(v.end(), {static_cast<double>(g->label[p]), static_cast<double>(g->marker[p]),
                           static_cast<double>(g->root[p]), static_cast<double>(g->pred[p]), g->pvalue[p]});
        for (int b = 0; b < g->nfeats; b++) v.push_back(g->feat[p][b]);
    }
    for (int s = 0; s < g->nnodes; s++) v.push_back(g->node[s].weight);
    return v;
}

// Compares the four maps that describe the forest and leaves out the features, since the two
// graphs in the test have different numbers of bands.
void expectSameMaps(const vekIGraph *a, const vekIGraph *b, const std::string &what) {
    for (int p = 0; p < a->index->n; p++) {
        EXPECT_EQ(a->label[p], b->label[p]) << what << ", voxel " << p;
        EXPECT_EQ(a->root[p], b->root[p]) << what << ", voxel " << p;
        EXPECT_EQ(a->pred[p], b->pred[p]) << what << ", voxel " << p;
        EXPECT_EQ(a->pvalue[p], b->pvalue[p]) << what << ", voxel " << p;
    }
}

} // namespace

TEST(IGraphOISF, ConstantSaliencyIsTheRootFeatureISFOverTheAppearance) {
    std::mt19937 rng(21);
    const int xs = 17, ys = 13;
    MImage grey = randomMImage(xs, ys, 1, 1, 9, rng);
    // The same appearance with a constant saliency band after it.
    MImage both = mimageOf(xs, ys, 1, 2, [&](int p, int b) { return b == 0 ? grey->val[p][0] : 3.0f; });
    Adj A(vekCircular(1.0f));
    std::vector<int> seedVoxels;
    // Ten seeds spread over the 221 voxels, from 5 to 212 in steps of 23. Their number is the
    // bound for the labels in checkForest.
    for (int p = 5; p < xs * ys; p += 23) seedVoxels.push_back(p);
    Image seeds = seedImage(xs, ys, 1, seedVoxels);
    for (int niters : {1, 3}) {
        // Two weights of the object term are tried. The saliency band is constant, so its
        // differences are 0 and neither weight may change the forest.
        for (double gamma : {0.5, 2.0}) {
            Graph plain(vekImplicitIGraph(grey.get(), nullptr, A.get()));
            Graph object(vekImplicitIGraph(both.get(), nullptr, A.get()));
            const std::vector<double> before = snapshot(object.get());
            // This call works in place on its graph, while the object-based one below returns a
            // new graph and must leave its input alone. That is why the snapshot is taken of
            // object and not of plain.
            ASSERT_EQ(vekIGraphISF_Root(plain.get(), seeds.get(), 1.0, 1.0, niters), niters);
            Graph out(vekIGraphOISF(object.get(), seeds.get(), 1.0, 1.0, gamma, niters));
            EXPECT_EQ(snapshot(object.get()), before) << "the input graph changed";
            expectSameMaps(out.get(), plain.get(), "niters " + std::to_string(niters));
            EXPECT_EQ(checkForest(out.get(), static_cast<int>(seedVoxels.size())), 0);
        }
    }
}

TEST(IGraphOISF, SuperpixelsStopAtASaliencyStep) {
    std::mt19937 rng(5);
    const int xs = 20, ys = 16;
    std::uniform_int_distribution<int> noise(0, 3);
    // Appearance noise that hides the step; saliency 0 on the left, 10 from column 9 on.
    MImage img = mimageOf(xs, ys, 1, 2, [&](int p, int b) {
        return b == 0 ? static_cast<float>(noise(rng)) : (p % xs >= 9 ? 10.0f : 0.0f);
    });
    Adj A(vekCircular(1.0f));
    std::vector<int> seedVoxels;
    for (int y = 2; y < ys; y += 5) {
        // Seeds in columns 2, 7, 12 and 17 of rows 2, 7 and 12: six on the left of the step at
        // column 9 and six on the right. Both sides need seeds, or superpixels would have to cross
        // it.
        for (int x = 2; x < xs; x += 5) seedVoxels.push_back(y * xs + x);
    }
    Image seeds = seedImage(xs, ys, 1, seedVoxels);
    Graph g(vekImplicitIGraph(img.get(), nullptr, A.get()));
    for (int niters : {1, 3}) {
        Graph out(vekIGraphOISF(g.get(), seeds.get(), 0.5, 1.0, 2.0, niters));
        EXPECT_EQ(checkForest(out.get(), static_cast<int>(seedVoxels.size())), 0);
        std::map<int, std::set<float>> levels;
        // Collects the saliency values found under each label. A superpixel that stays on one side
        // of the step has a set of size 1, and one that crosses it has both 0 and 10.
        for (int p = 0; p < xs * ys; p++) levels[out->label[p]].insert(img->val[p][1]);
        for (const auto &[l, s] : levels) EXPECT_EQ(s.size(), 1u) << "superpixel " << l << ", niters " << niters;
    }
    // With gamma 0 the step costs nothing: some superpixel crosses it.
    Graph flat(vekIGraphOISF(g.get(), seeds.get(), 0.5, 1.0, 0.0, 1));
    std::map<int, std::set<float>> levels;
    for (int p = 0; p < xs * ys; p++) levels[flat->label[p]].insert(img->val[p][1]);
    // The control for the loop above: the noise alone does not keep superpixels on one side, so it
    // is the saliency term with its weight of 2 that stopped them.
    EXPECT_TRUE(std::any_of(levels.begin(), levels.end(), [](const auto &e) { return e.second.size() > 1; }));
}

TEST(IGraphOISF, SeedsAreRecomputedAfterEveryForestOfMoreThanOne) {
    const int xs = 12, ys = 6;
    MImage img = mimageOf(xs, ys, 1, 2, [&](int p, int b) { return b == 0 ? static_cast<float>(p % xs) : 0.0f; });
    Adj A(vekCircular(1.0f));
    Image seeds = seedImage(xs, ys, 1, {0, 11});
    for (int niters : {1, 2, 3}) {
        Graph g(vekImplicitIGraph(img.get(), nullptr, A.get()));
        vek::detail::graph::ImplicitWalk<true> walk(g.get(), "test");
        // Room for the largest number of iterations tried; the entries beyond niters stay 0.
        std::int64_t pops[3] = {0, 0, 0};
        int recomputed = 0;
        vek::detail::graph::runIsf<vek::detail::graph::IsfVariant::kObject>(
            g.get(), walk, seeds.get(), 1.0, 1.0, niters, "test", {pops, &recomputed}, {2.0});
        // With two or three forests the seeds are recomputed after the last one too, so the count
        // equals niters and not niters - 1. A single forest leaves its seeds alone.
        EXPECT_EQ(recomputed, niters == 1 ? 0 : niters) << "niters " << niters;
        EXPECT_EQ(pops[0], xs * ys);
        // The corner seeds move towards their superpixels' centres: the second forest regrows.
        if (niters > 1) {
            EXPECT_GT(pops[1], 0);
        }
    }
    Graph g(vekImplicitIGraph(img.get(), nullptr, A.get()));
    // With no iterations the graph comes back with numbered seeds and no forest, as in the
    // in-place variants.
    Graph none(vekIGraphOISF(g.get(), seeds.get(), 1.0, 1.0, 2.0, 0));
    EXPECT_EQ(none->label[0], 2); // numbered from the head of the seed set, the last seed first
    EXPECT_EQ(none->label[11], 1);
    EXPECT_EQ(none->pvalue[5], DBL_MAX);
}

TEST(IGraphOISF, ExplicitGraphsWarnOncePerForestAndBadKindsStop) {
    MImage img = mimageOf(6, 5, 1, 2, [](int p, int b) { return b == 0 ? static_cast<float>(p % 3) : 0.0f; });
    Adj A(vekCircular(1.0f));
    Image seeds = seedImage(6, 5, 1, {0, 29});
    Graph explicitGraph(vekExplicitIGraph(img.get(), nullptr, nullptr, A.get()));
    for (int niters : {1, 3}) {
        // stdoutOf returns the printed text, so the lambda has to leave the graph in a variable
        // outside it. The raw pointer is destroyed at the end of the loop body.
        vekIGraph *out = nullptr;
        const std::string printed = stdoutOf([&] { out = vekIGraphOISF(explicitGraph.get(), seeds.get(), 1, 1, 2, niters); });
        const std::string warning = "Warning in vekIGraphOISF: \nCAUTION! Needs testing for explicit graphs!\n";
        int count = 0;
        // Counts the occurrences by searching again one character after the last hit. The warning
        // comes once per forest, so three iterations must print it three times.
        for (std::size_t at = printed.find(warning); at != std::string::npos; at = printed.find(warning, at + 1)) count++;
        EXPECT_EQ(count, niters);
        EXPECT_EQ(checkForest(out, 2), 0);
        vekDestroyIGraph(&out);
    }
    Graph complete(vekCompleteIGraph(img.get(), nullptr));
    Graph odd(vekImplicitIGraph(img.get(), nullptr, A.get()));
    odd->type = 7;
    EXPECT_EQ(fatalOf([&] { vekIGraphOISF(complete.get(), seeds.get(), 1, 1, 2, 1); }),
              "vekIGraphOISF: Not implemented for complete graphs");
    EXPECT_EQ(fatalOf([&] { vekIGraphOISF(odd.get(), seeds.get(), 1, 1, 2, 2); }), "vekIGraphOISF: Unknown type of graph");
    EXPECT_EQ(fatalOf([&] { vekIGraphOISF(nullptr, seeds.get(), 1, 1, 2, 2); }), "vekIGraphOISF: Image graph is NULL");
    // The destroy call releases the relation of an implicit graph, which it recognises by its
    // kind, so the kind is restored before odd goes out of scope.
    odd->type = VEK_IMPLICIT;
}

// ---- Differential watersheds ----

namespace {

struct DHeapDel {
    void operator()(vekDHeap *H) const { vekDestroyDHeap(&H); }
};
using DHeap = std::unique_ptr<vekDHeap, DHeapDel>;

// An interactive session: a graph, its cost array and the heap over it.
struct Session {
    // The order of the members matters: cost takes its size from g, and H reads the storage of
    // cost. Destruction runs backwards, so the heap goes before the array it points into. For the
    // same reason cost must not be resized.
    Graph g;
    std::vector<double> cost;
    DHeap H;
    Session(const vekMImage *img, const vekImage *mask, const vekAdjRel *A, const std::vector<float> &weight,
            bool listed = false)
        : g(listed ? vekExplicitIGraph(img, mask, nullptr, A) : vekImplicitIGraph(img, mask, A)),
          cost(static_cast<std::size_t>(g->nnodes)) {
        // The caller gives the weights per voxel, but the graph stores them per node; with a mask
        // the two numberings differ.
        for (int s = 0; s < g->nnodes; s++) g->node[s].weight = weight[g->node[s].voxel];
        H.reset(vekIGraphInitDiffWatershed(g.get(), cost.data()));
    }
    // Markers and removed trees are named by node number here, not by voxel.
    void run(const std::map<int, int> &markers, const std::vector<int> &removed) {
        LSet M(nullptr);
        for (const auto &[s, l] : markers) {
            // Inserting changes the head of the list through its address, so the owner lets go of
            // the old head and takes the new one at each step.
            vekLabeledSet *m = M.release();
            vekInsertLabeledSet(&m, s, l);
            M.reset(m);
        }
        // R is not destroyed here because the watershed call consumes the removal set. The marker
        // list is different: M keeps it and releases it on return.
        vekSet *R = nullptr;
        for (int s : removed) vekInsertSet(&R, s);
        vekIGraphDiffWatershed(g.get(), M.get(), R, H.get());
    }
    // The heap after a call: empty and white.
    void expectEmptyAndWhite() const {
        // last is -1 for an empty heap, and white means that a node is not queued. The next call
        // inserts into the same heap, so a colour left over from this one would make it treat a
        // free node as queued.
        EXPECT_EQ(H->last, -1);
        for (int s = 0; s < g->nnodes; s++) ASSERT_EQ(H->color[s], VEK_WHITE) << "node " << s;
    }
};

} // namespace

TEST(IGraphDiffWatershed, EditsLeaveThePathValuesOfAFreshRunFromTheSurvivingMarkers) {
    // Even seeds use eight neighbours and odd ones four; seeds 3 and 6 use stored lists. So both
    // ways of walking the arcs are met with both neighbourhoods.
    for (unsigned seed = 1; seed <= 6; seed++) {
        std::mt19937 rng(seed);
        const int xs = 14, ys = 11, n = xs * ys;
        MImage img = mimageOf(xs, ys, 1, 1, [](int, int) { return 0.0f; });
        // A mask with holes (nodes are not voxels) and a walled-off corner that no marker reaches.
        std::vector<int> mask(n, 1);
        std::uniform_int_distribution<int> coin(0, 9), level(0, 4);
        for (int p = 0; p < n; p++) mask[p] = coin(rng) == 0 ? 0 : 1;
        // Clears row 3 up to column 3 and column 3 down to row 3. The 3 x 3 corner is then closed
        // off even from diagonal neighbours.
        for (int i = 0; i < 4; i++) mask[3 * xs + i] = mask[i * xs + 3] = 0;
        mask[3 * xs + 3] = 0;
        Image M = ownedImageOf(xs, ys, 1, mask);
        std::vector<float> weight(n);
        for (float &w : weight) w = static_cast<float>(level(rng));
        Adj A(vekCircular(seed % 2 == 0 ? 1.5f : 1.0f));
        // Every third fixture lists its neighbours (EXPLICIT).
        const bool listed = seed % 3 == 0;
        Session s(img.get(), M.get(), A.get(), weight, listed);
        const int nn = s.g->nnodes;
        std::vector<int> outside; // nodes of the walled-off corner
        std::vector<int> inside;
        for (int t = 0; t < nn; t++) {
            const int p = s.g->node[t].voxel;
            (p % xs < 3 && p / xs < 3 ? outside : inside).push_back(t);
        }
        std::uniform_int_distribution<int> pick(0, static_cast<int>(inside.size()) - 1);
        std::map<int, int> markers; // node -> label, the surviving markers
        for (int step = 0; step < 7; step++) {
            std::map<int, int> added;
            std::vector<int> removed;
            if (step > 0) {
                // Remove the trees of some reached nodes (a marker, or any node of its tree), and of
                // a node whose tree went already.
                for (int k = 0; k < 2; k++) {
                    // Markers and removals are drawn from inside alone, so the nodes of the corner
                    // must keep their initial state through all seven steps.
                    const int t = inside[static_cast<std::size_t>(pick(rng))];
                    const int p = s.g->node[t].voxel;
                    // An unreached node has no tree, and its root entry may be left from an
                    // earlier one. Erasing the marker it names would make the reference run differ
                    // from the session.
                    if (s.cost[t] == DBL_MAX) continue;
                    removed.push_back(t);
                    // root holds a voxel, while markers is keyed by node, so the root goes through
                    // the index. The whole tree leaves with its marker, whichever of its nodes was
                    // picked.
                    markers.erase(s.g->index->val[s.g->root[p]]);
                }
                if (!removed.empty()) removed.push_back(removed.front());
            }
            // Markers, on conquered nodes too; a node listed twice keeps its later entry.
            const int nadd = step == 0 ? 4 : step % 3;
            for (int k = 0; k < nadd; k++) added[inside[static_cast<std::size_t>(pick(rng))]] = 1 + k % 3;
            // This comes after the erasures: a marker set on the root of a tree removed in the
            // same step is a new marker and survives.
            for (const auto &[t, l] : added) markers[t] = l;
            s.run(added, removed);
            s.expectEmptyAndWhite();
            // The reference starts from nothing with the surviving markers. The path values
            // compared below are the same whatever the order of conquest; labels and predecessors
            // may differ where two markers tie, so they are checked by their own rules.
            Session fresh(img.get(), M.get(), A.get(), weight, listed);
            fresh.run(markers, {});
            for (int t = 0; t < nn; t++) {
                const int p = s.g->node[t].voxel;
                ASSERT_EQ(s.g->pvalue[p], fresh.g->pvalue[p]) << "seed " << seed << ", step " << step << ", node " << t;
                // The cost array, by node, and pvalue, by voxel, hold the same number twice. The
                // heap orders by the first and callers read the second, so an update must write
                // both.
                ASSERT_EQ(s.cost[t], s.g->pvalue[p]);
            }
            for (int t : outside) {
                const int p = s.g->node[t].voxel;
                EXPECT_EQ(s.g->pvalue[p], DBL_MAX);
                EXPECT_EQ(s.g->pred[p], -1);
                EXPECT_EQ(s.g->label[p], 0);
            }
            // Every reached node hangs from a node of its label, its value the larger of its
            // predecessor's and its weight; markers are roots of their labels.
            for (int t : inside) {
                const int p = s.g->node[t].voxel;
                if (s.g->pvalue[p] == DBL_MAX) continue;
                const int u = s.g->pred[p];
                // A reached node without predecessor must be one of the surviving markers, with
                // value 0. A root left over from a removed tree would be caught here.
                if (u < 0) {
                    EXPECT_EQ(s.g->pvalue[p], 0.0);
                    EXPECT_EQ(markers.count(t), 1u);
                    EXPECT_EQ(s.g->label[p], markers[t]);
                } else {
                    EXPECT_EQ(s.g->label[p], s.g->label[u]);
                    EXPECT_EQ(s.g->pvalue[p], std::max(s.g->pvalue[u], static_cast<double>(weight[p])));
                }
            }
        }
    }
}

TEST(IGraphDiffWatershed, RemovingATreeHandsItsNodesToTheOtherMarker) {
    // 1x8 path: marker 1 at node 0, marker 2 at node 7, a ridge at node 5.
    const std::vector<float> weight = {0, 1, 1, 1, 1, 6, 1, 0};
    MImage img = mimageOf(8, 1, 1, 1, [](int, int) { return 0.0f; });
    Adj A(vekCircular(1.0f));
    Session s(img.get(), nullptr, A.get(), weight);
    s.run({{0, 1}, {7, 2}}, {});
    // Node 5 is a tie (every path to it pays its weight); the others are not.
    EXPECT_EQ(std::vector<int>(s.g->label, s.g->label + 5), (std::vector<int>(5, 1)));
    EXPECT_EQ(std::vector<int>(s.g->label + 6, s.g->label + 8), (std::vector<int>(2, 2)));
    // A path costs the largest weight along it, not counting the marker itself. Node 4 costs 1
    // from node 0, and node 5 costs its own weight of 6 from either side.
    EXPECT_EQ(std::vector<double>(s.g->pvalue, s.g->pvalue + 8), (std::vector<double>{0, 1, 1, 1, 1, 6, 1, 0}));
    // Removing a removed marker's tree again, and an empty call, change nothing.
    s.run({}, {7});
    s.expectEmptyAndWhite();
    EXPECT_EQ(std::vector<int>(s.g->label, s.g->label + 8), (std::vector<int>(8, 1)));
    // With marker 2 gone, nodes 6 and 7 are reached across the ridge and cost 6, though their own
    // weights are 1 and 0.
    EXPECT_EQ(std::vector<double>(s.g->pvalue, s.g->pvalue + 8), (std::vector<double>{0, 1, 1, 1, 1, 6, 6, 6}));
    s.run({}, {});
    EXPECT_EQ(std::vector<double>(s.g->pvalue, s.g->pvalue + 8), (std::vector<double>{0, 1, 1, 1, 1, 6, 6, 6}));
    // By now node 6 belongs to the tree of node 0, so this removes the last tree, named twice. The
    // next call names a node that is already unreached.
    s.run({}, {6, 6});
    s.run({}, {6});
    EXPECT_EQ(std::vector<double>(s.g->pvalue, s.g->pvalue + 8), std::vector<double>(8, DBL_MAX));
    s.run({{3, 4}}, {});
    EXPECT_EQ(std::vector<int>(s.g->label, s.g->label + 8), (std::vector<int>(8, 4)));
    // The new marker at node 3 costs 0. Node 0 now costs 1 although its weight is 0, since the
    // path to it goes through nodes 1 and 2.
    EXPECT_EQ(std::vector<double>(s.g->pvalue, s.g->pvalue + 8), (std::vector<double>{1, 1, 1, 0, 1, 6, 6, 6}));
    s.expectEmptyAndWhite();
}

TEST(IGraphDiffWatershed, RaisedWeightsRunDownTheKeptSubtreeAndTheHeapStaysOrdered) {
    // Weights raised between calls: re-rooting the marker offers its subtree higher values, which
    // every node takes from its predecessor, including nodes still queued (moved down the heap).
    const int xs = 9, ys = 7, n = xs * ys;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> level(0, 5);
    std::vector<float> weight(n);
    for (float &w : weight) w = static_cast<float>(level(rng));
    MImage img = mimageOf(xs, ys, 1, 1, [](int, int) { return 0.0f; });
    Adj A(vekCircular(1.0f));
    Session s(img.get(), nullptr, A.get(), weight);
    s.run({{0, 1}, {n - 1, 2}}, {});
    // The graph has no mask, so node p is voxel p. The additions of 0 to 3 raise three columns of
    // the weight pattern out of four and lower none.
    for (int p = 0; p < n; p++) s.g->node[p].weight = weight[p] + static_cast<float>(p % 4);
    // The same two markers again: their own values are 0 already, but the values below them date
    // from the old weights and have to be renewed through the pred links.
    s.run({{0, 1}, {n - 1, 2}}, {});
    s.expectEmptyAndWhite();
    for (int p = 0; p < n; p++) {
        const int u = s.g->pred[p];
        if (u < 0) continue;
        // The rule holds link by link with the new weights. A node that kept its old value under a
        // costlier predecessor would fail it.
        EXPECT_EQ(s.g->pvalue[p], std::max(s.g->pvalue[u], static_cast<double>(s.g->node[p].weight))) << "voxel " << p;
    }
}

TEST(IGraphDiffWatershed, HeapQueueMovesAWorsenedElementDown) {
    std::vector<double> value = {5, 1, 4, 2, 3, 6, 0};
    DHeap H(vekCreateDHeap(7, value.data()));
    std::vector<int> order;
    {
        vek::detail::forest::HeapQueue<vekDHeap> queue(H.get(), "test");
        for (int p = 0; p < 7; p++) queue.insert(p, value[p]);
        // The value is changed first and the element inserted again afterwards: for an element
        // already queued, insert moves it to its new place and does not add it twice. Sorting the
        // final values -1, 1, 2, 3, 4, 6, 7 gives the order checked below.
        value[6] = 7; // the root worsens
        queue.insert(6, value[6]);
        value[0] = -1; // and a leaf improves
        queue.insert(0, value[0]);
        // pop returns VEK_NIL when the heap is empty, which ends the loop.
        for (int p; (p = queue.pop()) != VEK_NIL;) order.push_back(p);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 2, 5, 6}));
}

TEST(IGraphDiffWatershed, OrientedRunHalvesFlatWeightsAndRepairsKeptSubtrees) {
    const std::vector<float> weight = {0, 8, 8, 8, 2, 2, 9, 9};
    MImage img = mimageOf(8, 1, 1, 1, [](int, int) { return 0.0f; });
    Adj A(vekCircular(1.0f));
    Image flat = ownedImageOf(8, 1, 1, std::vector<int>(8, 7));
    Session s(img.get(), nullptr, A.get(), weight);
    LSet first = seedsOf({{0, 1}});
    std::string printed = stderrOf([&] { vekIGraphDiffOrientedWatershed(s.g.get(), flat.get(), first.get(), nullptr, s.H.get(), 1); });
    EXPECT_EQ(printed, "Is first oriented DVEK iteration: 1\n");
    s.expectEmptyAndWhite();
    // Equal brightness on both sides of an arc halves the weight: 8 gives 4 and 9 gives 4.5. Nodes
    // 4 and 5 would pay 1 by themselves, but the path to them already costs 4.
    EXPECT_EQ(std::vector<double>(s.g->pvalue, s.g->pvalue + 8), (std::vector<double>{0, 4, 4, 4, 4, 4, 4.5, 4.5}));
    // A marker at node 4: node 5 is relabelled by a lower offer, 6 and 7 keep their values (an equal
    // offer is refused) and take the new label and root through the repair.
    LSet second = seedsOf({{4, 2}});
    printed = stderrOf([&] { vekIGraphDiffOrientedWatershed(s.g.get(), flat.get(), second.get(), nullptr, s.H.get(), 0); });
    EXPECT_EQ(printed, "Is first oriented DVEK iteration: 0\n");
    s.expectEmptyAndWhite();
    EXPECT_EQ(std::vector<int>(s.g->label, s.g->label + 8), (std::vector<int>{1, 1, 1, 1, 2, 2, 2, 2}));
    EXPECT_EQ(std::vector<int>(s.g->root, s.g->root + 8), (std::vector<int>{0, 0, 0, 0, 4, 4, 4, 4}));
    // From node 4 at cost 0, node 5 is offered 2 / 2 = 1 and drops from 4. Node 3 is offered 4,
    // which equals its value, so it stays with marker 1 and the border lies between 3 and 4.
    EXPECT_EQ(std::vector<double>(s.g->pvalue, s.g->pvalue + 8), (std::vector<double>{0, 4, 4, 4, 0, 1, 4.5, 4.5}));
    // Rising and falling brightness scale by 1.5 and 0.5 by orientation and side.
    Image ramp = ownedImageOf(8, 1, 1, {0, 1, 2, 3, 4, 5, 6, 7});
    const std::vector<float> unit(8, 2.0f);
    for (char orientation : {1, 0}) {
        // A new session for each orientation, because a forest grown with the other factors would
        // hold lower or equal values and refuse the offers. The weight is 2, so the factors give 3
        // and 1.
        Session r(img.get(), nullptr, A.get(), unit);
        LSet m = seedsOf({{0, 1}});
        stderrOf([&] { vekIGraphDiffOrientedWatershed(r.g.get(), ramp.get(), m.get(), nullptr, r.H.get(), orientation); });
        // From a labelled voxel, orientation 1 steepens falling brightness, others rising brightness.
        EXPECT_EQ(r.g->pvalue[7], orientation == 1 ? 1.0 : 3.0);
    }
}

TEST(IGraphDiffWatershed, BadInputStopsWithTheLibrarysMessages) {
    MImage img = mimageOf(4, 3, 1, 1, [](int p, int) { return static_cast<float>(p); });
    Adj A(vekCircular(1.0f));
    const std::vector<float> w(12, 1.0f);
    Session s(img.get(), nullptr, A.get(), w);
    Graph complete(vekCompleteIGraph(img.get(), nullptr));
    Image grey = ownedImageOf(4, 3, 1, std::vector<int>(12, 5)), small = ownedImageOf(3, 3, 1, std::vector<int>(9, 5));
    LSet outside = seedsOf({{12, 1}});
    LSet ok = seedsOf({{0, 1}});
    Set below = setOf({-1}); // refused before the call consumes it
    struct Case {
        std::function<void()> call;
        const char *error;
    };
    const std::vector<Case> cases = {
        {[&] { vekIGraphDiffWatershed(complete.get(), nullptr, nullptr, s.H.get()); },
         "vekIGraphDiffWatershed: Not implemented for complete graphs"},
        {[&] { vekIGraphDiffOrientedWatershed(complete.get(), grey.get(), nullptr, nullptr, s.H.get(), 1); },
         "vekIGraphDiffOrientedWatershed: Not implemented for complete graphs"},
        {[&] { vekIGraphDiffWatershed(s.g.get(), outside.get(), nullptr, s.H.get()); },
         "vekIGraphDiffWatershed: Invalid element 12: outside [0, 12)"},
        {[&] { vekIGraphDiffWatershed(s.g.get(), nullptr, below.get(), s.H.get()); },
         "vekIGraphDiffWatershed: Invalid element -1: outside [0, 12)"},
        {[&] { vekIGraphDiffOrientedWatershed(s.g.get(), small.get(), ok.get(), nullptr, s.H.get(), 1); },
         "vekIGraphDiffOrientedWatershed: Brightness image and graph have different domains: (3, 3, 1) != (4, 3, 1)"},
        {[&] { vekIGraphDiffWatershed(s.g.get(), ok.get(), nullptr, nullptr); }, "vekIGraphDiffWatershed: Heap is NULL"},
        {[&] { vekIGraphInitDiffWatershed(s.g.get(), nullptr); }, "vekIGraphInitDiffWatershed: Cost array is NULL"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
    // A graph of an unknown kind is not propagated; the label repair of a later oriented run stops.
    Session odd(img.get(), nullptr, A.get(), w);
    // The call takes the marker itself, which gets value 0, but an unknown kind has no neighbours
    // to visit, so node 1 stays unreached and the heap still ends empty.
    odd.g->type = 7;
    odd.run({{0, 1}}, {});
    EXPECT_EQ(odd.g->pvalue[0], 0.0);
    EXPECT_EQ(odd.g->pvalue[1], DBL_MAX);
    odd.expectEmptyAndWhite();
    // Makes voxel 1 a child of voxel 0, the marker of the next call. The repair then has a link to
    // look at, and there it meets the unknown kind.
    odd.g->pred[1] = 0;
    std::string error;
    // The oriented run prints its line to stderr before it stops. stderrOf catches that line
    // outside and fatalOf the error inside.
    stderrOf([&] { error = fatalOf([&] { vekIGraphDiffOrientedWatershed(odd.g.get(), grey.get(), ok.get(), nullptr, odd.H.get(), 1); }); });
    EXPECT_EQ(error, "vekIGraphFixLabelRootMap: Invalid igraph type");
    odd.g->type = VEK_IMPLICIT;
}

// ---- Nodes and index ----

namespace {

// The three graphs of an 8 x 4 image that the node-number cases refill: implicit and explicit over a
// mask that leaves voxel 3 out (31 nodes, voxel p > 3 is node p - 1), and implicit over every voxel.
struct NumberedGraphs {
    MImage img = mimageOf(8, 4, 1, 1, [](int p, int) { return static_cast<float>(p % 5); });
    Adj A{vekCircular(1.0f)};
    // The lambda is called on the spot, because a member initialiser needs one expression to build
    // the vector with its single hole. The mask must be declared before the graphs that read it.
    Image mask = ownedImageOf(8, 4, 1, [] {
        std::vector<int> m(32, 1);
        m[3] = 0;
        return m;
    }());
    Graph implicit{vekImplicitIGraph(img.get(), mask.get(), A.get())};
    Graph listed{vekExplicitIGraph(img.get(), mask.get(), nullptr, A.get())};
    Graph every{vekImplicitIGraph(img.get(), nullptr, A.get())};
};

// The refusals differ in the name of the entry point and in the reason, so the expected text is
// put together from these two.
std::string inconsistent(const char *function, const std::string &why) {
    return std::string(function) + ": Image graph is inconsistent: " + why;
}

} // namespace

// An index refilled after construction (a number past the nodes, the number of another voxel's node,
// no node for a node's voxel) or nodes edited out of line stop every entry that walks the graph or
// reads a node's voxel before it reads anything: without the check the walks read past the node
// arrays or go round without end.
TEST(IGraph, NodesAndIndexThatDisagreeStopTheWalks) {
    NumberedGraphs G;
    Image seeds = seedImage(8, 4, 1, {0, 31});
    // 32 values serve the graphs of 31 and of 32 nodes alike, for the heap and for the removal.
    std::vector<double> cost(32, 0.0);
    std::vector<float> marker(32, -1.0f);
    struct Refill {
        const char *what;
        bool masked; // the case needs voxel 3 off the graph
        std::function<void(vekIGraph *)> apply;
        // The reason is worked out before the graph is altered, since it quotes numbers that the
        // alteration overwrites, such as the node that voxel 9 had: 8 in the masked graphs and 9
        // in the full one.
        std::function<std::string(const vekIGraph *)> why; // given the graph as it was
    };
    const auto nodeAt = [](const vekIGraph *g, int p) { return g->index->val[p]; };
    const std::vector<Refill> refills = {
        {"a node past the nodes", false, [](vekIGraph *g) { g->index->val[9] = 40; },
         [&](const vekIGraph *g) { return "node " + std::to_string(nodeAt(g, 9)) + " stands for voxel 9, which maps to 40"; }},
        {"a node far past the nodes", false, [](vekIGraph *g) { g->index->val[9] = 100000; },
         [&](const vekIGraph *g) { return "node " + std::to_string(nodeAt(g, 9)) + " stands for voxel 9, which maps to 100000"; }},
        {"no node for a node's voxel", false, [](vekIGraph *g) { g->index->val[9] = -1; },
         [&](const vekIGraph *g) { return "node " + std::to_string(nodeAt(g, 9)) + " stands for voxel 9, which maps to -1"; }},
        {"two node voxels swapped", false, [](vekIGraph *g) { std::swap(g->index->val[9], g->index->val[20]); },
         [&](const vekIGraph *g) {
             return "node " + std::to_string(nodeAt(g, 9)) + " stands for voxel 9, which maps to " + std::to_string(nodeAt(g, 20));
         }},
        {"a voxel off the graph given a node past the nodes", true, [](vekIGraph *g) { g->index->val[3] = 40; },
         [](const vekIGraph *) { return std::string("voxel 3 maps to node 40, outside [0, 31)"); }},
        {"a voxel off the graph given a negative number", true, [](vekIGraph *g) { g->index->val[3] = -5; },
         [](const vekIGraph *) { return std::string("voxel 3 maps to node -5, outside [0, 31)"); }},
        {"a voxel off the graph given another voxel's node", true, [](vekIGraph *g) { g->index->val[3] = 5; },
         [](const vekIGraph *) { return std::string("voxel 3 maps to node 5, whose voxel is 6"); }},
        {"a node standing for a voxel outside the domain", false, [](vekIGraph *g) { g->node[4].voxel = 100000; },
         [](const vekIGraph *) { return std::string("node 4 stands for voxel 100000, outside [0, 32)"); }},
        {"nodes out of voxel order", false,
         [](vekIGraph *g) {
             // Swaps the voxels of nodes 4 and 5 and then their index entries, so nodes and index
             // still point at each other. What is left to find is that the voxels no longer
             // increase with the node number.
             std::swap(g->node[4].voxel, g->node[5].voxel);
             std::swap(g->index->val[g->node[4].voxel], g->index->val[g->node[5].voxel]);
         },
         [](const vekIGraph *g) {
             // Written for the graph before the swap: node 5 is about to stand for the voxel that
             // node 4 has now, and the other way round.
             return "node 5 stands for voxel " + std::to_string(g->node[4].voxel) + ", not after node 4's voxel " +
                    std::to_string(g->node[5].voxel);
         }},
        {"a node count short of the index", false, [](vekIGraph *g) { g->nnodes--; },
         [](const vekIGraph *g) {
             // nnodes is about to drop by one. In the masked graphs voxel 31 then maps to node 30,
             // outside [0, 30); in the full graph it maps to node 31, outside [0, 31).
             return "voxel 31 maps to node " + std::to_string(g->nnodes - 1) + ", outside [0, " +
                    std::to_string(g->nnodes - 1) + ")";
         }},
    };
    struct Entry {
        const char *function;
        std::function<void(vekIGraph *)> call;
    };
    const std::vector<Entry> entries = {
        {"vekIGraphISF_Root", [&](vekIGraph *g) { vekIGraphISF_Root(g, seeds.get(), 1.0, 1.0, 3); }},
        {"vekIGraphISF_Mean", [&](vekIGraph *g) { vekIGraphISF_Mean(g, seeds.get(), 1.0, 1.0, 3); }},
        {"vekIGraphOISF", [&](vekIGraph *g) { Graph c(vekIGraphOISF(g, seeds.get(), 1.0, 1.0, 2.0, 2)); }},
        {"vekIGraphDiffWatershed",
         [&](vekIGraph *g) {
             DHeap H(vekCreateDHeap(32, cost.data()));
             LSet markers = seedsOf({{0, 1}, {20, 2}});
             vekIGraphDiffWatershed(g, markers.get(), nullptr, H.get());
         }},
        {"vekIGraphInfRec", [&](vekIGraph *g) { vekIGraphInfRec(g, marker.data()); }},
        {"vekIGraphMST", [&](vekIGraph *g) { Graph t(vekIGraphMST(g)); }},
        {"vekIGraphWaterGray", [&](vekIGraph *g) { vekIGraphWaterGray(g, 1, 2); }},
        {"vekIGraphDomes", [&](vekIGraph *g) { vekIGraphDomes(g); }},
        {"vekIGraphTreeRemoval",
         [&](vekIGraph *g) {
             Set trees = setOf({0});
             // The removal takes the address of a plain pointer and consumes the set. The release
             // after it is reached when the call returns; when the call is refused, trees still
             // owns its element.
             vekSet *taken = trees.get();
             Set frontier(vekIGraphTreeRemoval(g, &taken, cost.data(), DBL_MAX));
             (void)trees.release(); // the removal consumed it
         }},
        {"vekIGraphWeight", [&](vekIGraph *g) { FImage w(vekIGraphWeight(g)); }},
    };
    for (vekIGraph *g : {G.implicit.get(), G.listed.get(), G.every.get()}) {
        // Fewer nodes than voxels means that voxel 3 is off the graph, which the masked cases
        // need: in the full graph it is a node of its own.
        const bool masked = g->nnodes < g->index->n;
        for (const Refill &r : refills) {
            if (r.masked && !masked) continue;
            // Each case on a copy, so that the graphs stay as their constructors made them.
            Graph c(vekCopyIGraph(g));
            const std::string why = r.why(c.get());
            r.apply(c.get());
            for (const Entry &e : entries) {
                // Each entry must give the same reason under its own name, and must do so before
                // it changes the copy, since the same altered copy serves the entries after it.
                EXPECT_EQ(fatalOf([&] { e.call(c.get()); }), inconsistent(e.function, why))
                    << r.what << ", graph of kind " << int(g->type) << " with " << g->nnodes << " nodes";
            }
            c->nnodes = g->nnodes; // so that every node's set is released
        }
        // As made, the graphs pass (the object-based ISF warns on explicit graphs).
        for (const Entry &e : entries) stdoutOf([&] { EXPECT_EQ(fatalOf([&] { e.call(g); }), "") << e.function; });
    }
}

TEST(IGraphDeathTest, NodeNumbersThatDisagreeEndTheProcessWithTheLibrarysError) {
    // In this style the child process starts the test program anew and runs up to the exit
    // statement, which avoids forking a process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NumberedGraphs G;
    Image seeds = seedImage(8, 4, 1, {0, 31});
    G.implicit->index->val[3] = 40;
    // The statement runs in a child process, whose exit code and stderr are checked. The message
    // is a regular expression, so its brackets are escaped.
    EXPECT_EXIT(vekIGraphISF_Root(G.implicit.get(), seeds.get(), 1.0, 1.0, 3), ::testing::ExitedWithCode(255),
                "Error in vekIGraphISF_Root: \nImage graph is inconsistent: voxel 3 maps to node 40, outside \\[0, 31\\)");
    // The mask leaves voxel 3 out, so voxels 9 and 20 are nodes 8 and 19. After the swap the index
    // sends voxel 9 to 19, the numbers in the message below.
    std::swap(G.listed->index->val[9], G.listed->index->val[20]);
    EXPECT_EXIT(vekIGraphISF_Mean(G.listed.get(), seeds.get(), 1.0, 1.0, 3), ::testing::ExitedWithCode(255),
                "Error in vekIGraphISF_Mean: \nImage graph is inconsistent: node 8 stands for voxel 9, which maps to 19");
    G.implicit->index->val[3] = -1;
}

// ---- Superpixels computed by tiles ----

namespace {

struct TilesDel {
    void operator()(vekImageTiles *t) const { vekDestroyImageTiles(&t); }
};
using Tiles = std::unique_ptr<vekImageTiles, TilesDel>;

// The second corner belongs to the box: x from 0 to 3 covers four voxels. A box whose second
// corner lies before the first, as in the empty tile below, holds none.
vekBoundingBox box(int x0, int y0, int x1, int y1) { return vekBoundingBox{{x0, y0, 0, 0}, {x1, y1, 0, 0}}; }

// A tiling of the given boxes (relative to bb's first corner) in one row.
Tiles tilesOf(const std::vector<vekBoundingBox> &boxes, vekBoundingBox bb) {
    auto *coords = static_cast<vekBoundingBox *>(std::malloc(boxes.size() * sizeof(vekBoundingBox)));
    std::copy(boxes.begin(), boxes.end(), coords);
    // The tiles lie side by side along x, so their count is the number of tiles in x, with one in
    // y and one in z.
    return Tiles(vekCreateImageTiles(coords, static_cast<int>(boxes.size()), 1, 1, bb));
}

} // namespace

TEST(BlockSuperpixels, TilesAreOffsetByTheEarlierTilesMaximaAndEmptyTilesCountNothing) {
    // Two tiles labelled 1-4 and 1-6 give 1-4 and 5-10, total 10.
    Image labels = ownedImageOf(8, 2, 1, {1, 2, 2, 3, 1, 1, 2, 3, 4, 4, 3, 3, 4, 5, 6, 6});
    // The cut falls between columns 3 and 4, so a tile is not a run of consecutive voxels. The
    // left half has maximum 4 over its two rows, and the right half, 1 to 6, moves up by 4.
    Tiles halves(vekImageTilesByEquallyDividingAxes(labels.get(), 2, 1, 1));
    int total = -1;
    vekRenumerateBlockSuperpixels(labels.get(), halves.get(), &total);
    EXPECT_EQ(total, 10);
    EXPECT_EQ(valuesOf(labels.get()), (std::vector<int>{1, 2, 2, 3, 5, 5, 6, 7, 4, 4, 3, 3, 8, 9, 10, 10}));

    struct Case {
        const char *what;
        std::vector<vekBoundingBox> boxes;
        vekBoundingBox bb;
        std::vector<int> expected;
        int total;
    };
    // Row 1..8 (one row); tile boxes relative to bb's first corner.
    const Case cases[] = {
        // Voxels 3 and 4 lie in both tiles: the second tile's maximum is read after the first
        // offset reached them.
        {"overlap", {box(0, 0, 4, 0), box(3, 0, 7, 0), box(6, 0, 7, 0)}, box(0, 0, 7, 0),
         {1, 2, 3, 9, 10, 11, 25, 26}, 26},
        {"empty tile", {box(0, 0, 3, 0), box(5, 0, 4, 0), box(4, 0, 7, 0)}, box(0, 0, 7, 0),
         {1, 2, 3, 4, 9, 10, 11, 12}, 12},
        {"shifted tiling", {box(0, 0, 1, 0), box(2, 0, 3, 0)}, box(4, 0, 7, 0), {1, 2, 3, 4, 5, 6, 13, 14}, 14},
    };
    for (const Case &c : cases) {
        // The call renumbers in place. Labels 1 to 8 equal the voxel position plus one, so a
        // shifted voxel can be read off directly: in the empty-tile case voxel 4 goes from 5 to 9,
        // the maximum of the first tile added once.
        Image row = ownedImageOf(8, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8});
        Tiles t = tilesOf(c.boxes, c.bb);
        vekRenumerateBlockSuperpixels(row.get(), t.get(), nullptr);
        EXPECT_EQ(valuesOf(row.get()), c.expected) << c.what;
        // The second run repeats the case on fresh labels with a place for the total; the first
        // one passed null, which means that the caller does not want it.
        Image again = ownedImageOf(8, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8});
        int sum = 0;
        vekRenumerateBlockSuperpixels(again.get(), t.get(), &sum);
        EXPECT_EQ(sum, c.total) << c.what;
    }

    Tiles none = tilesOf({}, box(0, 0, 7, 0));
    EXPECT_EQ(fatalOf([&] { vekRenumerateBlockSuperpixels(nullptr, halves.get(), nullptr); }),
              "vekRenumerateBlockSuperpixels: Superpixel Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekRenumerateBlockSuperpixels(labels.get(), nullptr, nullptr); }),
              "vekRenumerateBlockSuperpixels: Blocks is NULL");
    EXPECT_EQ(fatalOf([&] { vekRenumerateBlockSuperpixels(labels.get(), none.get(), nullptr); }),
              "vekRenumerateBlockSuperpixels: Number of Tiles/Blocks 0 <= 0");
    // The first tile has maximum 2147483646, and adding it to label 5 gives 2147483651, past
    // INT_MAX. The sum must be formed in a wider type to be reported and not wrap round.
    Image big = ownedImageOf(2, 1, 1, {INT_MAX - 1, 5});
    Tiles two = tilesOf({box(0, 0, 0, 0), box(1, 0, 1, 0)}, box(0, 0, 1, 0));
    EXPECT_EQ(fatalOf([&] { vekRenumerateBlockSuperpixels(big.get(), two.get(), nullptr); }),
              "vekRenumerateBlockSuperpixels: Label 2147483651 of tile 1 lies outside the int range");
}

namespace {

TEST(SuperpixelBorders, Refusals) {
    Image img = ownedImageOf(3, 2, 1, {1, 2, 3, 4, 5, 6});
    Image labels = ownedImageOf(3, 2, 1, {1, 1, 2, 2, 2, 2});
    // Six voxels as in the image, but arranged as 3 x 1 x 2. The domains are compared by their
    // sizes along the axes, not by the number of voxels.
    Image tall = ownedImageOf(3, 1, 2, {1, 1, 2, 2, 2, 2});
    const std::pair<std::string, std::string> cases[] = {
        {fatalOf([&] { vekWriteSuperpixelBorders(nullptr, labels.get(), "b.png"); }),
         "vekWriteSuperpixelBorders: Image is NULL"},
        {fatalOf([&] { vekWriteSuperpixelBorders(img.get(), nullptr, "b.png"); }),
         "vekWriteSuperpixelBorders: Superpixel Image is NULL"},
        {fatalOf([&] { vekWriteSuperpixelBorders(img.get(), tall.get(), "b.png"); }),
         "vekWriteSuperpixelBorders: Image and Superpixel Image have different domain\nImg: 3x2x1\nSuperpixel: 3x1x2\n"},
        {fatalOf([&] { vekWriteSuperpixelBorders(img.get(), labels.get(), nullptr); }),
         "vekWriteSuperpixelBorders: Output Pathname is NULL"},
    };
    for (const auto &[got, want] : cases) EXPECT_EQ(got, want);
}

TEST(SuperpixelBorders, WritesAPictureAndAnArchive) {
    vek::test::ScratchDir dir;
    Image flat = ownedImageOf(3, 2, 1, {10, 20, 30, 40, 50, 60});
    Image flatLabels = ownedImageOf(3, 2, 1, {1, 1, 2, 2, 2, 2});
    vekWriteSuperpixelBorders(flat.get(), flatLabels.get(), (dir / "b.png").c_str());
    // A volume of two slices goes to an archive, while the flat image above goes to a single
    // picture. The value 4000 does not fit in eight bits, so the writer has to cope with a wider
    // range.
    Image vol = ownedImageOf(2, 2, 2, {1, 2, 3, 4000, 5, 6, 7, 8});
    Image volLabels = ownedImageOf(2, 2, 2, {1, 2, 1, 2, 1, 1, 2, 2});
    vekWriteSuperpixelBorders(vol.get(), volLabels.get(), (dir / "v.zip").c_str());
    for (const char *name : {"b.png", "v.zip"}) {
        struct stat st {};
        // The test asks that both files exist and are not empty; it does not look at the drawn
        // borders.
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_GT(st.st_size, 0) << name;
    }
}

} // namespace

} // namespace igraphs
