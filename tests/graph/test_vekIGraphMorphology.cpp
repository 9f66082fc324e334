// Morphology on image graphs: component trees and connected filters against the image versions,
// reconstructions and water-gray transforms, the spanning tree against Kruskal's, domes and basins,
// and the clustering of the voxels left out of the graph.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "forest/forest_helpers.hpp"
#include "graph/graph_helpers.hpp"
#include "vekCompTree.h"
#include "vekDistanceFunctions.h"
#include "vekIGraph.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace igraph_morphology {

using namespace vek::test;

namespace {

// vekDestroyCompTree takes the address of the pointer, so the deleter hands it its own parameter;
// the unique_ptr never sees that copy change and must not be used after release.
struct TreeDel {
    void operator()(vekCompTree *t) const { vekDestroyCompTree(&t); }
};
// Markers arrive as a bare float array that has to go back through std::free, so the default
// deleter would be a mismatch. As the alias below is for a single float, elements are read as
// m.get()[s].
struct FreeDel {
    void operator()(float *p) const { std::free(p); }
};
using Tree = std::unique_ptr<vekCompTree, TreeDel>;
using Marker = std::unique_ptr<float, FreeDel>;

MImage mimageOf(int xs, int ys, int zs, int m, const std::function<float(int, int)> &f) {
    MImage img(vekCreateMImage(xs, ys, zs, m));
    for (int p = 0; p < static_cast<int>(img->n); p++) {
        for (int b = 0; b < m; b++) img->val[p][b] = f(p, b);
    }
    return img;
}

// A graph whose single feature and node weights are the image's values: IMPLICIT, or EXPLICIT with
// the same relation.
Graph graphOf(const vekImage *img, const vekImage *mask, const vekAdjRel *A, bool implicit) {
    // The band argument is ignored because there is just one band. The integer values become
    // floats here, and vekIGraphSetWeight then puts the same image into the node weights, which
    // the filters work on.
    MImage f = mimageOf(img->xsize, img->ysize, img->zsize, 1, [&](int p, int) { return float(img->val[p]); });
    Graph g(implicit ? vekImplicitIGraph(f.get(), mask, A) : vekExplicitIGraph(f.get(), mask, nullptr, A));
    vekIGraphSetWeight(g.get(), img);
    return g;
}

// A vector copy lets a whole marker be compared by content in one EXPECT_EQ; n must be the graph's
// node count, since the raw pointer carries no length.
std::vector<float> markerValues(const float *m, int n) { return std::vector<float>(m, m + n); }

// The offset d is 0 for the markers of openings and 1 for those of closings. It is added as an int
// before the conversion to float.
std::vector<float> plus(const vekImage *img, int d) {
    std::vector<float> v;
    for (int p = 0; p < img->n; p++) v.push_back(float(img->val[p] + d));
    return v;
}

// What a tree says about an element, independent of how its nodes are numbered: its node's level,
// flat zone size, component area, and the parent's level and area.
using Description = std::tuple<int, int, int, int, int>;
// This changes the tree: after the call each size field holds the component area, not the zone
// size. Any comparison of raw sizes has to come first. For the max-tree of a row 2 2 0 0, voxel 0
// gives (2, 2, 2, 0, 4) and voxel 2 gives (0, 2, 4, -1, -1).
std::vector<Description> describe(vekCompTree *t) {
    // The zone sizes are saved before vekCumSize accumulates over them. The accumulation starts
    // from every parentless node, not just from t->root, because a disconnected graph gives a tree
    // with several of them.
    std::vector<int> own(t->nnodes);
    for (int l = 0; l < t->nnodes; l++) own[l] = t->node[l].size;
    for (int l = 0; l < t->nnodes; l++) {
        if (t->node[l].parent < 0) vekCumSize(t, l);
    }
    std::vector<Description> d;
    for (int p = 0; p < t->index->n; p++) {
        const vekCompTreeNode &u = t->node[t->index->val[p]];
        const bool root = u.parent < 0;
        // A parentless node gets -1 for both parent fields. A real parent could have level -1, but
        // its area is at least 1, so the two cases cannot be confused.
        d.emplace_back(u.level, own[t->index->val[p]], u.size, root ? -1 : t->node[u.parent].level,
                       root ? -1 : t->node[u.parent].size);
    }
    return d;
}

// The strict comparison: node numbering, child order, canonical voxels and the index map must all
// agree. The ASSERT lines leave this helper before the loops could run past the smaller of two
// unequal trees.
void expectSameTree(const vekCompTree *a, const vekCompTree *b) {
    ASSERT_EQ(a->nnodes, b->nnodes);
    EXPECT_EQ(a->root, b->root);
    for (int l = 0; l < a->nnodes; l++) {
        const vekCompTreeNode &u = a->node[l], &v = b->node[l];
        EXPECT_EQ(std::tie(u.level, u.voxel, u.parent, u.nchildren, u.size),
                  std::tie(v.level, v.voxel, v.parent, v.nchildren, v.size))
            << "tree node " << l;
        // A differing child count has already been reported above without stopping, so the shorter
        // list bounds the loop and keeps it inside both arrays.
        for (int k = 0; k < std::min(u.nchildren, v.nchildren); k++) EXPECT_EQ(u.children[k], v.children[k]);
    }
    ASSERT_EQ(a->index->n, b->index->n);
    EXPECT_TRUE(std::equal(a->index->val, a->index->val + a->index->n, b->index->val));
}

} // namespace

// ---- Trees and connected filters ----

TEST(IGraphTrees, ImplicitGraphsOfEveryVoxelGiveTheImagesTreesAndExplicitOnesTheSameComponents) {
    // Implicit graphs are held to the image tree node for node, while explicit ones are compared
    // only through describe, which leaves their node numbering free.
    std::mt19937 rng(7);
    struct Shape {
        int xs, ys, zs, hi;
    };
    // The shapes cover a plane with few values and so wide plateaus, a volume, and a plane whose
    // values spread further. The adjacency is chosen by whether there is a single slice.
    for (const Shape sh : {Shape{9, 7, 1, 5}, Shape{5, 4, 3, 3}, Shape{12, 10, 1, 40}}) {
        Image img = randomImage(sh.xs, sh.ys, sh.zs, 0, sh.hi, rng);
        Adj A = adjacency(sh.zs == 1);
        for (bool kMax : {true, false}) {
            Tree ref(kMax ? vekCreateMaxTree(img.get()) : vekCreateMinTree(img.get()));
            Graph implicit = graphOf(img.get(), nullptr, A.get(), true);
            Graph expl = graphOf(img.get(), nullptr, A.get(), false);
            Tree ti(kMax ? vekIGraphCreateMaxTree(implicit.get()) : vekIGraphCreateMinTree(implicit.get()));
            Tree te(kMax ? vekIGraphCreateMaxTree(expl.get()) : vekIGraphCreateMinTree(expl.get()));
            // The tree's index map is a plain row with one entry per node, not an image of the
            // original shape; the next check holds both other sizes to 1.
            EXPECT_EQ(ti->index->xsize, img->n);
            EXPECT_EQ(ti->index->ysize * ti->index->zsize, 1);
            // This has to run before describe(ref.get()), which replaces the zone sizes in ref by
            // areas that ti does not have.
            expectSameTree(ti.get(), ref.get());
            const auto d = describe(ref.get());
            EXPECT_EQ(describe(te.get()), d) << "explicit graph, max " << kMax;
        }
    }
}

TEST(IGraphTrees, WeightsAreTruncatedTowardZeroAndEqualWeightsMakeOneZonePerPiece) {
    Adj A(vekCircular(1.0f));
    // 2.7 and 2.2 are one zone; so are -0.5 and 0.5 (both 0).
    MImage f = mimageOf(4, 1, 1, 1, [](int, int) { return 0.0f; });
    Graph g(vekImplicitIGraph(f.get(), nullptr, A.get()));
    // Truncation gives 2, 2, 0, 0 and so two zones. Rounding down would put -0.5 at -1 and make a
    // third zone, and rounding to nearest would split 2.7 from 2.2.
    const float w[4] = {2.7f, 2.2f, -0.5f, 0.5f};
    for (int s = 0; s < 4; s++) g->node[s].weight = w[s];
    Tree t(vekIGraphCreateMaxTree(g.get()));
    ASSERT_EQ(t->nnodes, 2);
    EXPECT_EQ(t->index->val[0], t->index->val[1]);
    EXPECT_EQ(t->index->val[2], t->index->val[3]);
    EXPECT_EQ(t->node[t->index->val[0]].level, 2);
    EXPECT_EQ(t->node[t->index->val[2]].level, 0);
    // The root of a max-tree holds the lowest level, here the zone of the last two nodes.
    EXPECT_EQ(t->node[t->root].level, 0);

    // Equal weights over a mask in two pieces: one parentless node per piece, the last the root.
    Image mask = ownedImageOf(5, 1, 1, {1, 1, 0, 1, 1});
    Image flat = ownedImageOf(5, 1, 1, {3, 3, 3, 3, 3});
    Graph two = graphOf(flat.get(), mask.get(), A.get(), true);
    Tree tt(vekIGraphCreateMaxTree(two.get()));
    // Voxel 2 is masked out and radius 1 does not bridge the gap, so {0, 1} and {3, 4} stay apart
    // although their weights are equal. The root field can name only one of the two parentless
    // nodes; code that must visit both has to look for parent < 0.
    ASSERT_EQ(tt->nnodes, 2);
    EXPECT_EQ(tt->node[0].parent, -1);
    EXPECT_EQ(tt->node[1].parent, -1);
    EXPECT_EQ(tt->root, 1);
    EXPECT_EQ(tt->node[0].size, 2);
    Graph one = graphOf(flat.get(), nullptr, A.get(), false);
    Tree t1(vekIGraphCreateMinTree(one.get()));
    ASSERT_EQ(t1->nnodes, 1);
    EXPECT_EQ(t1->node[0].parent, -1);
    EXPECT_EQ(t1->node[0].size, 5);
}

TEST(IGraphTrees, WideWeightRangesAndEmptyGraphs) {
    // Weights spread over more levels than a bucket queue holds give the tree of the small values
    // they scale, at their own levels.
    std::mt19937 rng(2);
    Image img = randomImage(10, 8, 1, 0, 5, rng);
    Adj A(vekCircular(1.0f));
    Graph g = graphOf(img.get(), nullptr, A.get(), true);
    // A value v becomes v * 5e7 - 1e9, so 3 gives -850000000. The results are multiples of 128
    // below 2^30 in magnitude, which a float holds exactly, so the levels can be compared as
    // integers below.
    for (int s = 0; s < g->nnodes; s++) g->node[s].weight = float(img->val[s]) * 5e7f - 1e9f;
    Tree wide(vekIGraphCreateMaxTree(g.get()));
    Tree ref(vekCreateMaxTree(img.get()));
    ASSERT_EQ(wide->nnodes, ref->nnodes);
    for (int l = 0; l < ref->nnodes; l++) {
        EXPECT_EQ(wide->node[l].level, ref->node[l].level * 50000000 - 1000000000);
        EXPECT_EQ(wide->node[l].parent, ref->node[l].parent);
        EXPECT_EQ(wide->node[l].size, ref->node[l].size);
    }
    // An area threshold counts voxels, so the same 6 serves the scaled graph and the small image;
    // a volume threshold would have to be scaled with the weights.
    Marker m(vekIGraphAreaClose(g.get(), 6));
    Image closed(vekAreaClose(img.get(), 6, nullptr));
    // The last term is the offset of 1 that closing markers carry. At this magnitude neighbouring
    // floats are 64 apart, so adding it leaves the value as it was.
    for (int s = 0; s < g->nnodes; s++) EXPECT_EQ(m.get()[s], float(closed->val[s]) * 5e7f - 1e9f + 1.0f);

    // A mask without nodes: empty trees, markers and forests.
    Image none = ownedImageOf(4, 2, 1, std::vector<int>(8, 0));
    Image flat = ownedImageOf(4, 2, 1, std::vector<int>(8, 1));
    for (bool implicit : {true, false}) {
        // With no nodes, the water-gray and basin calls below have no result to check: returning
        // at all is what is tested. The marker must still be a non-null pointer, and the maxima
        // image keeps its 8 voxels, all 0.
        Graph e = graphOf(flat.get(), none.get(), A.get(), implicit);
        ASSERT_EQ(e->nnodes, 0);
        Tree t(vekIGraphCreateMinTree(e.get()));
        EXPECT_EQ(t->nnodes, 0);
        EXPECT_EQ(t->root, -1);
        Marker a(vekIGraphVolumeOpen(e.get(), 3));
        EXPECT_NE(a.get(), nullptr);
        vekIGraphWaterGray(e.get(), 1, 2);
        vekIGraphDualWaterGray(e.get(), 0, 2);
        Image maxima(vekIGraphWeightMaxima(e.get()));
        EXPECT_EQ(std::count(maxima->val, maxima->val + 8, 0), 8);
        Graph t2(vekIGraphMST(e.get()));
        EXPECT_EQ(t2->nnodes, 0);
        vekIGraphBasins(e.get());
    }
}

TEST(IGraphFilters, MarkersEqualTheImageFiltersAndOpeningsRaiseTheWeights) {
    std::mt19937 rng(11);
    Image img = randomImage(16, 12, 1, 0, 9, rng);
    Adj A(vekCircular(1.0f));
    using GraphFilter = float *(*)(vekIGraph *, int);
    using ImageFilter = vekImage *(*)(const vekImage *, int, vekCompTree *);
    // Each row pairs a graph filter with the image filter it must match. The open flag selects
    // both the marker's offset and whether the node weights are expected to change.
    struct Case {
        GraphFilter graph;
        ImageFilter image;
        bool open;
        std::vector<int> thresholds;
    };
    const Case cases[] = {
        {vekIGraphAreaOpen, vekAreaOpen, true, {0, 1, 5, 40}},
        {vekIGraphAreaClose, vekAreaClose, false, {0, 3, 40}},
        {vekIGraphVolumeOpen, vekVolumeOpen, true, {0, 4, 60}},
        {vekIGraphVolumeClose, vekVolumeClose, false, {2, 60}},
    };
    for (const Case &c : cases) {
        for (int t : c.thresholds) {
            for (bool implicit : {true, false}) {
                // The graph is built afresh for each run because an opening rewrites its weights;
                // a reused graph would be filtered a second time.
                Graph g = graphOf(img.get(), nullptr, A.get(), implicit);
                Image ref(c.image(img.get(), t, nullptr));
                Marker m(c.graph(g.get(), t));
                const int n = g->nnodes;
                // An opening's marker is the filtered image itself, a closing's is the filtered
                // image plus 1.
                EXPECT_EQ(markerValues(m.get(), n), plus(ref.get(), c.open ? 0 : 1)) << "threshold " << t;
                for (int s = 0; s < n; s++) {
                    // After an opening the weight is the marker plus 1: a filtered value of 4
                    // leaves marker 4 and weight 5. A closing leaves the weights alone, as its
                    // marker already lies above them. Either way marker and weight differ
                    // strictly, which the reconstructions demand.
                    EXPECT_EQ(g->node[s].weight, c.open ? m.get()[s] + 1.0f : float(img->val[s]));
                }
            }
        }
    }
    // Threshold 0 keeps every level.
    Graph g = graphOf(img.get(), nullptr, A.get(), true);
    Marker m(vekIGraphAreaOpen(g.get(), 0));
    EXPECT_EQ(markerValues(m.get(), g->nnodes), plus(img.get(), 0));
}

TEST(IGraphFilters, EachPieceOfADisconnectedGraphIsFilteredAsItsOwnImage) {
    // Two rectangles of a 9x6 image with the column between them left out: each piece's markers
    // are those of its cropped image, for every filter, whichever piece holds the root.
    std::mt19937 rng(5);
    Image img = randomImage(9, 6, 1, 0, 7, rng);
    std::vector<int> mv(54, 1);
    // Column x = 4 is cleared in every row, which leaves two pieces of 4 x 6 voxels that radius 1
    // cannot join.
    for (int y = 0; y < 6; y++) mv[y * 9 + 4] = 0;
    Image mask = ownedImageOf(9, 6, 1, mv);
    auto crop = [&](int x0) {
        std::vector<int> v;
        for (int y = 0; y < 6; y++) {
            for (int x = x0; x < x0 + 4; x++) v.push_back(img->val[y * 9 + x]);
        }
        return ownedImageOf(4, 6, 1, v);
    };
    Image left = crop(0), right = crop(5);
    Adj A(vekCircular(1.0f));
    // The threshold 30 lies between the 24 voxels of one piece and the 48 of both, so an area
    // counted across the gap would change the opening's result.
    for (int t : {3, 10, 30}) {
        Graph g = graphOf(img.get(), mask.get(), A.get(), true);
        Graph h = graphOf(img.get(), mask.get(), A.get(), false);
        // The two graph kinds share the work: the implicit graph is opened by area and the
        // explicit one closed by volume.
        Marker mo(vekIGraphAreaOpen(g.get(), t)), mc(vekIGraphVolumeClose(h.get(), t));
        Image lo(vekAreaOpen(left.get(), t, nullptr)), ro(vekAreaOpen(right.get(), t, nullptr));
        Image lc(vekVolumeClose(left.get(), t, nullptr)), rc(vekVolumeClose(right.get(), t, nullptr));
        for (int s = 0; s < g->nnodes; s++) {
            // With a mask, node and voxel numbers differ. Markers are indexed by node, so the
            // coordinates have to come through node[s].voxel.
            const vekVoxel u = vekGetVoxelCoord(img.get(), g->node[s].voxel);
            const bool l = u.x < 4;
            // Maps a voxel to its place in the 4-wide crop. The right piece starts at x = 5, so
            // voxel (7, 2) becomes 2 * 4 + 2 = 10.
            const int c = u.y * 4 + (l ? u.x : u.x - 5);
            EXPECT_EQ(mo.get()[s], float((l ? lo : ro)->val[c])) << "threshold " << t << " node " << s;
            EXPECT_EQ(mc.get()[s], float((l ? lc : rc)->val[c] + 1)) << "threshold " << t << " node " << s;
        }
    }
}

// ---- Reconstructions and water gray ----

namespace {

// Checks the forest a reconstruction leaves: labels 1..k on the roots in the order they left,
// every other node hangs from a neighbour with its label and root, and pvalue never rises (falls
// for the superior reconstruction) along a path away from its root.
void expectReconstructionForest(const vekIGraph *g, bool inf) {
    // Counts the roots, which is also the highest label allowed. The label range is checked in a
    // second loop because k is final only after every node has been seen.
    int k = 0;
    for (int s = 0; s < g->nnodes; s++) {
        const int p = g->node[s].voxel;
        if (g->pred[p] == -1) {
            EXPECT_EQ(g->root[p], p);
            EXPECT_EQ(g->pvalue[p], double(g->node[s].weight));
            k++;
        } else {
            // The forest maps are indexed by voxel, and pred holds a voxel too, so it can index
            // label, root and pvalue directly.
            const int q = g->pred[p];
            EXPECT_EQ(g->label[p], g->label[q]);
            EXPECT_EQ(g->root[p], g->root[q]);
            EXPECT_TRUE(inf ? g->pvalue[p] <= g->pvalue[q] : g->pvalue[p] >= g->pvalue[q]);
            // Reconstructed values stay on their side of the weights: at or below them for the
            // inferior form, at or above them for the superior one.
            EXPECT_TRUE(inf ? g->pvalue[p] <= g->node[s].weight : g->pvalue[p] >= g->node[s].weight);
        }
    }
    for (int s = 0; s < g->nnodes; s++) {
        EXPECT_GE(g->label[g->node[s].voxel], 1);
        EXPECT_LE(g->label[g->node[s].voxel], k);
    }
}

} // namespace

TEST(IGraphReconstruction, WaterGrayTransformsKeepTheirWeightsAndOffsets) {
    std::mt19937 rng(3);
    Image img = randomImage(11, 9, 1, 0, 6, rng);
    // The 4-neighbourhood, so that the opened weights can be compared with the image filters.
    Adj A(vekCircular(1.0f));
    for (bool implicit : {true, false}) {
        for (int H : {0, 2}) {
            // Dual water gray by height: the weights come back and pvalue is the inferior
            // reconstruction of the height marker, lowered by H + 1.
            Graph g = graphOf(img.get(), nullptr, A.get(), implicit);
            // A second, equal graph goes through the marker and reconstruction by hand, so the
            // combined call on g can be compared with its separate steps.
            Graph ref = graphOf(img.get(), nullptr, A.get(), implicit);
            vekIGraphDualWaterGray(g.get(), 0, H);
            Marker m(vekIGraphWeightMarkerByHeight(ref.get(), H));
            vekIGraphInfRec(ref.get(), m.get());
            expectReconstructionForest(ref.get(), true);
            for (int s = 0; s < g->nnodes; s++) {
                EXPECT_EQ(g->node[s].weight, float(img->val[s]));
                // With H = 2 the values are 3 lower than the plain reconstruction's. Indexing
                // pvalue and label by s works only because there is no mask here, so node s is
                // voxel s.
                EXPECT_EQ(g->pvalue[s], ref->pvalue[s] - (H + 1));
                EXPECT_EQ(g->label[s], ref->label[s]);
            }
        }
        for (int criterion : {0, 1, 2}) {
            Graph g = graphOf(img.get(), nullptr, A.get(), implicit);
            vekIGraphWaterGray(g.get(), criterion, 3);
            expectReconstructionForest(g.get(), false);
            for (int s = 0; s < g->nnodes; s++) EXPECT_GE(g->pvalue[s], g->node[s].weight);
            // The opened weights come out of the area and volume criteria of the dual.
            Graph d = graphOf(img.get(), nullptr, A.get(), implicit);
            vekIGraphDualWaterGray(d.get(), criterion, 3);
            // Criterion 0 is the height, whose weights were already checked above and which has no
            // image filter to compare with here.
            if (criterion == 0) continue;
            Image opened(criterion == 1 ? vekAreaOpen(img.get(), 3, nullptr) : vekVolumeOpen(img.get(), 3, nullptr));
            // The weights end as the opened image itself, without the extra 1 that a direct call
            // to vekIGraphAreaOpen or vekIGraphVolumeOpen leaves on them.
            for (int s = 0; s < d->nnodes; s++) EXPECT_EQ(d->node[s].weight, float(opened->val[s]));
        }
    }
}

TEST(IGraphReconstruction, ExtremaMarkOneVoxelPerRegionalExtremum) {
    Adj A(vekCircular(1.0f));
    // A ramp rising to a plateau of three voxels at the end of the row.
    Image ramp = ownedImageOf(7, 1, 1, {0, 1, 2, 3, 5, 5, 5});
    Graph g = graphOf(ramp.get(), nullptr, A.get(), true);
    Image maxima(vekIGraphWeightMaxima(g.get()));
    EXPECT_EQ(std::count(maxima->val, maxima->val + 7, 255), 1);
    EXPECT_EQ(std::count(maxima->val, maxima->val + 7, 0), 6);
    const int peak = int(std::find(maxima->val, maxima->val + 7, 255) - maxima->val);
    // Which voxel of the plateau is marked is left open; it only has to be one of 4, 5 and 6.
    EXPECT_GE(peak, 4);
    for (int s = 0; s < 7; s++) EXPECT_EQ(g->node[s].weight, float(ramp->val[s]));
    // Two basins, one of them a plateau, on an explicit graph; the maps keep the forest.
    Image basins = ownedImageOf(6, 2, 1, {4, 1, 4, 4, 0, 0, 4, 1, 4, 9, 0, 0});
    // The minima are voxels 1 and 7 with value 1, and voxels 4, 5, 10 and 11 with value 0. Each
    // group must get a single mark.
    Graph e = graphOf(basins.get(), nullptr, A.get(), false);
    Image minima(vekIGraphWeightMinima(e.get()));
    EXPECT_EQ(std::count(minima->val, minima->val + 12, 255), 2);
    for (int p = 0; p < 12; p++) {
        if (minima->val[p] == 255) {
            EXPECT_TRUE(basins->val[p] <= 1) << p;
        }
    }
    // Finding minima leaves the forest of a superior reconstruction on the graph, hence false.
    expectReconstructionForest(e.get(), false);
}

// ---- Spanning tree ----

namespace {

// Kruskal's total weight over the arcs the graph's kind gives (each edge once, sorted stably).
double kruskal(const vekIGraph *g, const std::vector<std::vector<int>> &nbrs) {
    struct Edge {
        float w;
        int a, b;
    };
    std::vector<Edge> edges;
    for (int s = 0; s < g->nnodes; s++) {
        for (int t : nbrs[s]) {
            // Each undirected edge enters twice, once from either end. The second copy finds its
            // ends already joined and adds nothing to the total.
            edges.push_back({vekFeatDistance(g->feat[g->node[s].voxel], g->feat[g->node[t].voxel], g->nfeats), s, t});
        }
    }
    std::stable_sort(edges.begin(), edges.end(), [](const Edge &x, const Edge &y) { return x.w < y.w; });
    std::vector<int> up(g->nnodes);
    std::iota(up.begin(), up.end(), 0);
    // Finds the set's representative and points each element passed directly at it. The lambda
    // calls itself by name, which is why it is held in a std::function.
    std::function<int(int)> find = [&](int x) { return up[x] == x ? x : up[x] = find(up[x]); };
    double total = 0;
    for (const Edge &e : edges) {
        const int a = find(e.a), b = find(e.b);
        if (a != b) {
            up[a] = b;
            total += e.w;
        }
    }
    return total;
}

// Compares every pair of pixels so that the reference does not depend on the library's adjacency.
// With r = 1.5 the bound is 2.25, which admits diagonal steps (2) but not steps of two pixels (4).
std::vector<std::vector<int>> gridNeighbours(int xs, int ys, float r) {
    std::vector<std::vector<int>> out(xs * ys);
    for (int p = 0; p < xs * ys; p++) {
        for (int q = 0; q < xs * ys; q++) {
            const int dx = p % xs - q % xs, dy = p / xs - q / xs;
            if (p != q && dx * dx + dy * dy <= r * r) out[p].push_back(q);
        }
    }
    return out;
}

} // namespace

TEST(IGraphMST, TotalWeightIsKruskalsAndEdgesAreListedBothWays) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> d(0, 3);
    // Features drawn from 0 to 3 make many equal arc weights. Several minimum trees can then
    // exist, but their total weight is the same, so the test compares totals rather than edges.
    MImage f = mimageOf(7, 6, 1, 3, [&](int, int) { return float(d(rng)); });
    Adj A(vekCircular(1.5f));
    Graph implicit(vekImplicitIGraph(f.get(), nullptr, A.get()));
    Graph expl(vekExplicitIGraph(f.get(), nullptr, nullptr, A.get()));
    Graph complete(vekCompleteIGraph(f.get(), nullptr));
    const auto grid = gridNeighbours(7, 6, 1.5f);
    std::vector<std::vector<int>> all(42);
    for (int s = 0; s < 42; s++) {
        for (int t = 0; t < 42; t++) {
            if (s != t) all[s].push_back(t);
        }
    }
    for (const vekIGraph *src : {implicit.get(), expl.get(), complete.get()}) {
        const char type = src->type;
        Graph t(vekIGraphMST(src));
        EXPECT_EQ(src->type, type);
        EXPECT_EQ(t->type, VEK_EXPLICIT);
        double sum = 0;
        int arcs = 0;
        for (int s = 0; s < t->nnodes; s++) {
            // pvalue holds the weight of the arc to the predecessor, and node 0, where the tree
            // starts, has 0, so the sum is the weight of the tree.
            sum += t->pvalue[s];
            const std::vector<int> adj = elemsOf(t->node[s].adj);
            arcs += int(adj.size());
            for (int u : adj) EXPECT_TRUE(vekSetHasElement(t->node[u].adj, s));
            if (s == 0) {
                EXPECT_EQ(t->pred[s], -1);
                EXPECT_EQ(t->pvalue[s], 0.0);
            } else {
                ASSERT_GE(t->pred[s], 0);
                EXPECT_TRUE(vekSetHasElement(t->node[s].adj, t->pred[s]));
                EXPECT_EQ(t->pvalue[s], double(vekFeatDistance(t->feat[s], t->feat[t->pred[s]], 3)));
            }
            // Every node is its own root here; the map does not lead back to node 0.
            EXPECT_EQ(t->root[s], s);
        }
        // A tree over 42 nodes has 41 edges, each stored in the sets of both ends.
        EXPECT_EQ(arcs, 2 * 41);
        EXPECT_NEAR(sum, kruskal(src, src->type == VEK_COMPLETE ? all : grid), 1e-9 * sum + 1e-9);
    }
    // The source keeps its sets.
    EXPECT_EQ(elemsOf(expl->node[0].adj).size(), 3u);
}

TEST(IGraphMST, NodesOutsideNodeZerosPieceAndSingleNodes) {
    Adj A(vekCircular(1.0f));
    MImage f = mimageOf(5, 1, 1, 1, [](int p, int) { return p == 1 ? 0.0f : float(p); });
    Image mask = ownedImageOf(5, 1, 1, {1, 1, 0, 1, 1});
    Graph g(vekImplicitIGraph(f.get(), mask.get(), A.get()));
    Graph t(vekIGraphMST(g.get()));
    // Node 0 and 1 have equal features: an edge of weight 0.
    EXPECT_EQ(t->pvalue[1], 0.0);
    EXPECT_EQ(t->pred[1], 0);
    EXPECT_EQ(elemsOf(t->node[0].adj), std::vector<int>{1});
    // Nodes 2 and 3 are voxels 3 and 4, neighbours in the source, yet they get no edge between
    // them because the tree grows from node 0 alone. The maps are read by voxel, the sets by node.
    for (int s : {2, 3}) {
        EXPECT_EQ(t->pvalue[t->node[s].voxel], DBL_MAX);
        EXPECT_EQ(t->pred[t->node[s].voxel], -1);
        EXPECT_EQ(t->node[s].adj, nullptr);
    }
    Image one = ownedImageOf(5, 1, 1, {0, 0, 1, 0, 0});
    Graph single(vekImplicitIGraph(f.get(), one.get(), A.get()));
    Graph ts(vekIGraphMST(single.get()));
    EXPECT_EQ(ts->nnodes, 1);
    EXPECT_EQ(ts->pvalue[2], 0.0);
    EXPECT_EQ(ts->node[0].adj, nullptr);
    EXPECT_EQ(ts->A, nullptr);
}

// ---- Domes, basins, clustering ----

TEST(IGraphDomes, WeightsSpanOneTo4095AndBasinsAreTheirComplement) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> d(0.0f, 10.0f);
    MImage f = mimageOf(6, 5, 1, 2, [&](int, int) { return d(rng); });
    Adj A(vekCircular(1.0f));
    Graph g(vekImplicitIGraph(f.get(), nullptr, A.get()));
    Graph b(vekImplicitIGraph(f.get(), nullptr, A.get()));
    const auto nbrs = gridNeighbours(6, 5, 1.0f);
    std::vector<float> sum(30, 0.0f);
    for (int s = 0; s < 30; s++) {
        for (int t : nbrs[s]) sum[s] += vekFeatDistance(g->feat[s], g->feat[t], 2);
    }
    vekIGraphDomes(g.get());
    vekIGraphBasins(b.get());
    const auto [mn, mx] = std::minmax_element(sum.begin(), sum.end());
    for (int s = 0; s < 30; s++) {
        // The scale is inverted: the smallest sum of distances maps to 4095, the largest to 1, and
        // one halfway between to 2048. The tolerance allows for the neighbours being summed in
        // another order.
        EXPECT_NEAR(g->node[s].weight, (*mx - sum[s]) / (*mx - *mn) * 4094.0 + 1.0, 1e-2);
        EXPECT_EQ(b->node[s].weight, 4095.0f - g->node[s].weight);
    }
    EXPECT_EQ(g->node[mn - sum.begin()].weight, 4095.0f);
    EXPECT_EQ(g->node[mx - sum.begin()].weight, 1.0f);
}

TEST(IGraphDomes, EqualSumsStayAndPlateauArcsOfKnnGraphsBecomeSymmetric) {
    // Features 0, 2, 4 with K = 1: node 1 is as far from 0 as from 2 and keeps the earlier, so
    // 2 -> 1 has no way back; every sum is 2, so the weights stay 2 and the arc is mirrored.
    MImage f = mimageOf(3, 1, 1, 1, [](int p, int) { return 2.0f * p; });
    Graph g(vekKnnIGraph(f.get(), nullptr, 1));
    ASSERT_EQ(elemsOf(g->node[1].adj), std::vector<int>{0});
    ASSERT_EQ(elemsOf(g->node[2].adj), std::vector<int>{1});
    vekIGraphDomes(g.get());
    // Equal sums leave no range to divide by, so no scaling happens. The 2 at node 1 also shows
    // that the mirrored arc was not part of its sum, which would have been 4.
    for (int s = 0; s < 3; s++) EXPECT_EQ(g->node[s].weight, 2.0f);
    // The mirrored arc to node 2 comes first, ahead of the arc the graph started with.
    EXPECT_EQ(elemsOf(g->node[1].adj), (std::vector<int>{2, 0}));
    EXPECT_EQ(elemsOf(g->node[0].adj), std::vector<int>{1});
    Graph b(vekKnnIGraph(f.get(), nullptr, 1));
    vekIGraphBasins(b.get());
    for (int s = 0; s < 3; s++) EXPECT_EQ(b->node[s].weight, 4093.0f);
}

TEST(IGraphCluster, VoxelsOffTheGraphTakeTheFirstCoveringNodeInPathValueOrder) {
    // Nodes: voxels 0..3 (features 0, 1, 10, 12) in a chain, radii 1, 9, 9, 2. Voxel 4 (0.5) is
    // covered by nodes 0 and 1, voxel 5 (11.5) by nodes 2 and 3, voxel 6 (100) by none.
    const float feats[7] = {0, 1, 10, 12, 0.5f, 11.5f, 100};
    MImage f = mimageOf(7, 1, 1, 1, [&](int p, int) { return feats[p]; });
    Image mask = ownedImageOf(7, 1, 1, {1, 1, 1, 1, 0, 0, 0});
    Adj A(vekCircular(1.0f));
    // Increasing order visits nodes 3, 1, 2, 0, so voxel 4 goes to node 1 and voxel 5 to node 3.
    // Decreasing order visits 0, 2, 1, 3 and gives nodes 0 and 2.
    const double pv[4] = {3, 1, 2, 0};
    struct Case {
        char increasing;
        int from4, from5;
    };
    for (const Case c : {Case{1, 1, 3}, Case{0, 0, 2}}) {
        Graph g(vekExplicitIGraph(f.get(), mask.get(), nullptr, A.get()));
        for (int s = 0; s < 4; s++) {
            g->pvalue[s] = pv[s];
            // Labels 10 + s and roots 3 - s differ from each other and from the node number, so a
            // value copied from the wrong map would show.
            g->label[s] = 10 + s;
            g->root[s] = 3 - s;
        }
        g->label[6] = 77;
        vekIGraphClusterVoxelsByMaxArcWeight(g.get(), c.increasing);
        for (const auto &[p, s] : {std::pair{4, c.from4}, std::pair{5, c.from5}}) {
            EXPECT_EQ(g->label[p], 10 + s) << "voxel " << p;
            EXPECT_EQ(g->root[p], 3 - s);
            EXPECT_EQ(g->pvalue[p], pv[s]);
            EXPECT_EQ(g->pred[p], s);
        }
        EXPECT_EQ(g->label[6], 77);
        // An uncovered voxel also has pred 0, the same value as one taken by node 0, so pred alone
        // does not tell whether a voxel was covered.
        EXPECT_EQ(g->pred[6], 0);
    }
    // Without a mask there is nothing to cluster.
    Graph all(vekExplicitIGraph(f.get(), nullptr, nullptr, A.get()));
    for (int p = 0; p < 7; p++) all->label[p] = p;
    vekIGraphClusterVoxelsByMaxArcWeight(all.get(), 0);
    for (int p = 0; p < 7; p++) EXPECT_EQ(all->label[p], p);
}

// ---- Bad input ----

TEST(IGraphMorphology, BadInputStopsWithTheLibrarysMessages) {
    Adj A(vekCircular(1.0f));
    Image img = ownedImageOf(3, 2, 1, {1, 2, 3, 4, 5, 6});
    Graph g = graphOf(img.get(), nullptr, A.get(), true);
    MImage f = mimageOf(3, 2, 1, 1, [](int p, int) { return float(p); });
    Graph complete(vekCompleteIGraph(f.get(), nullptr));
    Graph odd = graphOf(img.get(), nullptr, A.get(), false);
    odd->type = 7;
    Graph bad = graphOf(img.get(), nullptr, A.get(), true);
    bad->node[4].weight = NAN;
    Graph huge = graphOf(img.get(), nullptr, A.get(), true);
    huge->node[1].weight = 3e9f;
    std::vector<float> low(6, 0.0f), high(6, 10.0f);
    // The weights are 1 to 6, so every other marker entry is valid and this single tie must be
    // enough for a refusal; the upper marker is set up the same way.
    low[2] = 3.0f;  // equal to the weight
    high[5] = 6.0f; // equal to the weight
    struct Case {
        std::function<void()> call;
        const char *error;
    };
    // The filters report under their own names even when tree creation is what fails, whereas
    // vekIGraphBasins reports as vekIGraphDomes. Messages are compared in full, so a changed
    // wording has to be changed here too.
    const std::vector<Case> cases = {
        {[&] { vekIGraphCreateMaxTree(complete.get()); }, "vekIGraphCreateMaxTree: Invalid graph type for tree creation"},
        {[&] { vekIGraphCreateMinTree(odd.get()); }, "vekIGraphCreateMinTree: Invalid graph type for tree creation"},
        {[&] { vekIGraphAreaOpen(complete.get(), 1); }, "vekIGraphAreaOpen: Invalid graph type for tree creation"},
        {[&] { vekIGraphInfRec(g.get(), low.data()); }, "vekIGraphInfRec: Weight marker must be less than weight"},
        {[&] { vekIGraphSupRec(g.get(), high.data()); }, "vekIGraphSupRec: Weight marker must be greater than weight"},
        {[&] { vekIGraphInfRec(complete.get(), low.data()); }, "vekIGraphInfRec: Invalid graph type"},
        {[&] { vekIGraphSupRec(odd.get(), high.data()); }, "vekIGraphSupRec: Invalid graph type"},
        {[&] { vekIGraphInfRec(g.get(), nullptr); }, "vekIGraphInfRec: Marker is NULL"},
        {[&] { vekIGraphDualWaterGray(g.get(), 3, 1); }, "vekIGraphDualWaterGray: Invalid criterion"},
        {[&] { vekIGraphWaterGray(g.get(), -1, 1); }, "vekIGraphWaterGray: Invalid criterion"},
        {[&] { vekIGraphDomes(complete.get()); }, "vekIGraphDomes: Invalid graph type for pdf estimation"},
        {[&] { vekIGraphBasins(odd.get()); }, "vekIGraphDomes: Invalid graph type for pdf estimation"},
        {[&] { vekIGraphClusterVoxelsByMaxArcWeight(g.get(), 0); }, "vekIGraphClusterVoxelsByMaxArcWeight: Graph must be explicit"},
        {[&] { vekIGraphMST(odd.get()); }, "vekIGraphMST: Invalid graph type"},
        {[&] { vekIGraphMST(nullptr); }, "vekIGraphMST: Image graph is NULL"},
        {[&] { vekIGraphWeightMinima(nullptr); }, "vekIGraphWeightMinima: Image graph is NULL"},
        {[&] { vekIGraphCreateMaxTree(bad.get()); },
         "vekIGraphCreateMaxTree: Node 4 has weight nan, which is not finite or lies outside the int range"},
        {[&] { vekIGraphVolumeClose(huge.get(), 1); },
         "vekIGraphVolumeClose: Node 1 has weight 3e+09, which is not finite or lies outside the int range"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
    // The real type is put back before the graph's owner destroys it at the end of the test.
    odd->type = VEK_EXPLICIT;
}

} // namespace igraph_morphology
