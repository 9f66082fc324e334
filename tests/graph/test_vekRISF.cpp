// Recursive ISF: records, removals with a queue, small-superpixel removal, drivers' edge cases,
// samplers' edge cases and the messages of bad input.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "vekAdjacency.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekHeap.h"
#include "vekIGraph.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekRISF.h"
#include "graph_helpers.hpp"
#include "vek_test.hpp"

namespace recursive_isf {

using namespace vek::test;

namespace {

// Each deleter gets its pointer by value and passes the address of that local copy, because the
// destroy functions take a pointer to a pointer. What they write back lands in the copy, not in
// the `unique_ptr`.
struct SpGraphDel {
    void operator()(vekSuperpixelIGraph *g) const { vekDestroySuperpixelIGraph(&g); }
};
struct ImageDel {
    void operator()(vekImage *i) const { vekDestroyImage(&i); }
};
struct AdjDel {
    void operator()(vekAdjRel *A) const { vekDestroyAdjRel(&A); }
};
struct MatrixDel {
    void operator()(vekMatrix *M) const { vekDestroyMatrix(&M); }
};
struct OptDel {
    void operator()(vekISFOptions *o) const { vekDestroyISFOptions(&o); }
};
struct HeapDel {
    void operator()(vekDHeap *H) const { vekDestroyDHeap(&H); }
};
struct AnnDel {
    void operator()(vekForestAnnotationInfo *a) const { vekDestroyForestAnnotationInfo(&a); }
};
using SpGraph = std::unique_ptr<vekSuperpixelIGraph, SpGraphDel>;
using Image = std::unique_ptr<vekImage, ImageDel>;
using Adj = std::unique_ptr<vekAdjRel, AdjDel>;
using Matrix = std::unique_ptr<vekMatrix, MatrixDel>;
using Options = std::unique_ptr<vekISFOptions, OptDel>;
using Heap = std::unique_ptr<vekDHeap, HeapDel>;
using Ann = std::unique_ptr<vekForestAnnotationInfo, AnnDel>;

// Owns a linked `vekSet` and frees it at the end of the scope. The pointer constructor takes over
// a list returned by a sampler, and the default one starts empty, so that `&S` can be handed to a
// function that fills it.
struct Set {
    vekSet *S = nullptr;
    Set() = default;
    explicit Set(vekSet *s) : S(s) {}
    // Inserts from back to front because an insertion puts the new element at the head of the
    // list. `Set{0, 3, 4}` therefore reads 0, 3, 4 when followed from `S`, which matters where
    // labels depend on list order.
    Set(std::initializer_list<int> elems) {
        std::vector<int> v(elems);
        for (auto it = v.rbegin(); it != v.rend(); ++it) vekInsertSet(&S, *it);
    }
    ~Set() { vekDestroySet(&S); }
    std::vector<int> list() const {
        std::vector<int> out;
        for (const vekSet *s = S; s != nullptr; s = s->next) out.push_back(s->elem);
        return out;
    }
};

// `v` is in raster order, x fastest, and must hold no more than `xs * ys * zs` values, since
// `std::copy` doesn't check the size of the image buffer.
Image labelImage(int xs, int ys, const std::vector<int> &v, int zs = 1) {
    Image img(vekCreateImage(xs, ys, zs));
    std::copy(v.begin(), v.end(), img->val);
    return img;
}

// A graph over `labels` whose features are each region's label (one column) or centre.
SpGraph regionGraph(const vekImage *labels, char type, float alpha = 0.0f, float beta = 1.0f) {
    // Node `i` stands for label `i + 1`. The features are the geometric centres of the regions
    // whatever the type, so distances between nodes follow their positions in the image.
    SpGraph g(vekInitSuperpixelIGraph(labels));
    Matrix f(vekComputeSuperpixelFeaturesByGeometricCenter(labels));
    vekSetSuperpixelIGraphFeatures(g.get(), f.get(), vekDistance1, alpha, beta);
    Adj A(vekCircular(1.0f));
    // Neither branch runs for `VEK_COMPLETE`: such a graph keeps the state
    // `vekInitSuperpixelIGraph` gave it, without an adjacency set here.
    if (type == VEK_EXPLICIT) vekSetSuperpixelIGraphExplicitRAG(g.get(), A.get());
    if (type == VEK_IMPLICIT) vekSetSuperpixelIGraphImplicitAdjacency(g.get(), A.get());
    return g;
}

// Ten vertical stripes over 40 x 25 = 1000 voxels, widths (in columns) as given.
Image stripes(const std::vector<int> &widths) {
    // Starts as all background, so columns that the widths don't cover stay 0. The widths may sum
    // to 40 at most; each column adds 25 voxels to its label, and a width of 0 leaves a label
    // number without voxels.
    std::vector<int> v(1000);
    for (int y = 0; y < 25; y++) {
        int x = 0;
        for (std::size_t l = 0; l < widths.size(); l++)
            for (int k = 0; k < widths[l]; k++) v[static_cast<std::size_t>(y * 40 + x++)] = static_cast<int>(l) + 1;
    }
    return labelImage(40, 25, v);
}

// Whether the heap's slots keep its order over the current values.
bool heapIsValid(const vekDHeap *H) {
    // Slot `i` has its parent at `(i - 1) / 2`, and a parent's value may not exceed its child's.
    // `pos` must also lead from each node back to its slot, or a later removal by node would hit
    // the wrong one. With a single element (`last` 0) the loop doesn't run and the result is true.
    for (int i = 1; i <= H->last; i++) {
        if (H->value[H->node[i]] < H->value[H->node[(i - 1) / 2]]) return false;
        if (H->pos[H->node[i]] != i) return false;
    }
    return true;
}

} // namespace

TEST(RISFRecords, AnnotationSeedingCopyAndRelease) {
    Ann ann(vekCreateForestAnnotationInfo(5));
    EXPECT_EQ(ann->nLabels, 0);
    // A new record holds root 0, not -1, so its roots can't be read as "belongs to no tree" until
    // `vekInitForestAnnotationInfo` has run.
    EXPECT_EQ(ann->root[3], 0);
    vekInitForestAnnotationInfo(ann.get(), true, DBL_MAX);
    const Set seeds{0, 3, 4}; // (a, b, c): c gets label 1
    // Labels count down along the list: three seeds give 0 label 3, 3 label 2 and 4 label 1. Each
    // seed becomes its own root with no predecessor and value 0.0, while the other nodes keep root
    // -1 and DBL_MAX.
    vekInitForestAnnotationSeeds(ann.get(), seeds.S, true, 0.0);
    EXPECT_EQ(ann->label[0], 3);
    EXPECT_EQ(ann->label[3], 2);
    EXPECT_EQ(ann->label[4], 1);
    EXPECT_EQ(ann->nLabels, 3);
    EXPECT_EQ(ann->root[3], 3);
    EXPECT_EQ(ann->pred[3], -1);
    EXPECT_EQ(ann->root[1], -1);
    EXPECT_EQ(ann->pvalue[1], DBL_MAX);

    // Taken before the next reset, so that the value 0.0 in the copy and 7.0 in its source show
    // that the two don't share their arrays.
    Ann copy(vekCopyForestAnnotationInfo(ann.get()));
    vekInitForestAnnotationInfo(ann.get(), false, 7.0); // labels kept
    EXPECT_EQ(ann->label[0], 3);
    EXPECT_EQ(ann->nLabels, 3);
    EXPECT_EQ(ann->pvalue[0], 7.0);
    EXPECT_EQ(copy->pvalue[0], 0.0);
    EXPECT_EQ(copy->label[4], 1);

    // Null and zero-filled records are accepted by every destroy function.
    vekDestroyForestAnnotationInfo(nullptr);
    vekDestroySuperpixelIGraph(nullptr);
    vekDestroyISFOptions(nullptr);
    // `calloc` leaves the inner arrays null, which stands for a record whose construction stopped
    // early. The destroy functions must cope with that, free the record itself and set the
    // caller's pointer to null.
    auto *zeroAnn = static_cast<vekForestAnnotationInfo *>(calloc(1, sizeof(vekForestAnnotationInfo)));
    auto *zeroGraph = static_cast<vekSuperpixelIGraph *>(calloc(1, sizeof(vekSuperpixelIGraph)));
    vekDestroyForestAnnotationInfo(&zeroAnn);
    vekDestroySuperpixelIGraph(&zeroGraph);
    EXPECT_EQ(zeroAnn, nullptr);
    EXPECT_EQ(zeroGraph, nullptr);
}

TEST(RISFRecords, GraphCopyIsDeep) {
    // Rows are 1 1 2 2 and 3 3 0 0: three nodes, with the last two voxels as background. Region 1
    // touches both 2 (to its right) and 3 (below it).
    const Image ref = labelImage(4, 2, {1, 1, 2, 2, 3, 3, 0, 0});
    SpGraph g = regionGraph(ref.get(), VEK_EXPLICIT);
    SpGraph c(vekCopySuperpixelIGraph(g.get()));
    EXPECT_EQ(c->nNodes, 3);
    EXPECT_EQ(c->type, VEK_EXPLICIT);
    // Different pointers show that the label image was duplicated. Both graphs are destroyed at
    // the end of the test, so a shared image would be freed twice.
    EXPECT_NE(c->refImg, g->refImg);
    EXPECT_EQ(vekSetSize(c->nodeAdj[0]), vekSetSize(g->nodeAdj[0]));
    EXPECT_EQ(c->feats->val[2], g->feats->val[2]);
    EXPECT_EQ(c->spSize[2], 2);
    EXPECT_EQ(c->distFun, vekDistance1);
    EXPECT_EQ(c->distAlpha[1], 1.0f);
}

TEST(RISFRecords, BadInputMessages) {
    const Image ref = labelImage(4, 2, {1, 1, 2, 2, 3, 3, 0, 0});
    const Image zeros = labelImage(2, 1, {0, 0});
    SpGraph g = regionGraph(ref.get(), VEK_EXPLICIT);
    Matrix wrongRows(vekCreateMatrix(2, 2));
    const Image volume = labelImage(2, 2, {1, 2, 3, 4, 1, 2, 3, 4}, 2);
    SpGraph g3(vekInitSuperpixelIGraph(volume.get()));
    // Each case pairs a call with the exact text it must fail with. The arguments sit right at a
    // limit where there is one: seed 3 is the first index past nodes 0 to 2, and 3 samples from 3
    // nodes breaks the rule that random sampling takes strictly fewer than there are.
    const struct Case {
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {[&] { vekCreateForestAnnotationInfo(0); },
         "vekCreateForestAnnotationInfo: src/vekRISF: Assertion `n > 0' failed."},
        {[&] { vekInitSuperpixelIGraph(zeros.get()); }, "vekInitSuperpixelIGraph: src/vekRISF: Assertion `nNodes > 0' failed."},
        {[&] { vekInitSuperpixelIGraph(nullptr); }, "vekInitSuperpixelIGraph: src/vekRISF: Assertion `refImg != NULL' failed."},
        {[&] { vekInitForestAnnotationSingleSeed(g->ann, 3, true, 0.0); },
         "vekInitForestAnnotationSingleSeed: src/vekRISF: Assertion `seed >= 0 && seed < ann->n' failed."},
        {[&] { vekInitForestAnnotationSeeds(g->ann, nullptr, true, 0.0); },
         "vekInitForestAnnotationSeeds: src/vekRISF: Assertion `ann != NULL && seeds != NULL' failed."},
        {[&] { vekSetSuperpixelIGraphFeatures(g.get(), wrongRows.get(), vekDistance1, 1.0f, 1.0f); },
         "vekSetSuperpixelIGraphFeatures: Features have 2 rows for 3 nodes"},
        {[&] { vekRISFRandomSampling(g.get(), 3); },
         "vekRISFRandomSampling: src/vekRISF: Assertion `nSamples > 0 && nSamples < igraph->nNodes' failed."},
        {[&] { vekRISFHexGridSampling(g3.get(), 2); }, "vekRISFHexGridSampling: Only implemented for 2D"},
        {[&] { vekRemoveLabelGaps(zeros->val, 2); }, "vekRemoveLabelGaps: src/vekRISF: Assertion `maxLabel > 0' failed."},
        {[&] { vekISFPixelSampling(3, nullptr, nullptr, 4); }, "vekISFPixelSampling: Sampling strategy not selected."},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);

    Options opt(vekInitISFOptions(2, 1, 0, 0.0f, VEK_ISF_UNDEFINED_SAMPLING, VEK_ISF_ADD_ROOT_PATHCOST,
                                  VEK_ISF_MEDOID_SEEDRECOMP));
    EXPECT_EQ(fatalOf([&] { vekRISFSampling(g.get(), opt.get(), ref.get()); }), "vekRISFSampling: Sampling strategy not selected.");
    // A value outside the enumeration must end in the same error as the undefined strategy instead
    // of falling through to some sampler.
    opt->sampling = static_cast<vekISFSampling>(7);
    EXPECT_EQ(fatalOf([&] { vekRISFSampling(g.get(), opt.get(), ref.get()); }), "vekRISFSampling: Sampling strategy not selected.");
    // The strategy is still the invalid 7 here, so success shows that the every-node shortcut is
    // taken before the strategy is looked at. In the order 2, 1, 0 the countdown of seed labels
    // gives node `i` label `i + 1`.
    opt->nSuperpixels = 3; // every node, whatever the strategy
    Set all(vekRISFSampling(g.get(), opt.get(), ref.get()));
    EXPECT_EQ(all.list(), (std::vector<int>{2, 1, 0}));
    opt->nSuperpixels = 2;
    // A valid strategy again, so that the remaining calls fail for the reason under test and not
    // for the sampling choice.
    opt->sampling = VEK_ISF_RANDOM_SAMPLING;
    opt->pathCost = VEK_ISF_MAX_MEAN_PATHCOST;
    EXPECT_EQ(fatalOf([&] { vekRISFGetPathCost(g.get(), 0, 1, opt.get()); }), "vekRISFGetPathCost: Invalid pathCostNodes.");
    const Image other = labelImage(2, 2, {1, 1, 2, 2});
    EXPECT_EQ(fatalOf([&] { vekRISFSampling(g.get(), opt.get(), other.get()); }),
              "vekRISFSampling: src/vekRISF: Assertion `vekIsDomainEqual(img, igraph->refImg)' failed.");
    // A type that is none of the known ones, to reach the error branch of the removal. The real
    // type is put back below, before `g` is destroyed.
    g->type = 5;
    Heap Q(vekCreateDHeap(3, g->ann->pvalue));
    EXPECT_EQ(fatalOf([&] { vekRISFRemoveInconsistentSubTree(g.get(), Q.get(), 0, DBL_MAX); }),
              "vekRISFRemoveInconsistentSubTree: Invalid graph type.");
    g->type = VEK_EXPLICIT;
}

TEST(RISFRecords, LabelGaps) {
    std::vector<int> v{3, 0, 7, 3};
    vekRemoveLabelGaps(v.data(), 4);
    // New labels follow the order of the old values, not of their appearance: 3 becomes 1 and 7
    // becomes 2. In the next array 9 comes before 4, yet 4 becomes 1 and 9 becomes 2; zero and
    // negative entries are left as they are.
    EXPECT_EQ(v, (std::vector<int>{1, 0, 2, 1}));
    std::vector<int> w{-2, 9, 4, 9, 0};
    vekRemoveLabelGaps(w.data(), 5);
    EXPECT_EQ(w, (std::vector<int>{-2, 2, 1, 2, 0}));
}

// The queue-aware removal takes queued nodes out before their values change: the heap stays a heap.
TEST(RISFForest, SubtreeRemovalLeavesAValidHeap) {
    // Labels 1 to 12 on 12 pixels make node `i` the same as pixel `i`, so the forest below can be
    // written by pixel index.
    std::vector<int> v(12);
    std::iota(v.begin(), v.end(), 1);
    const Image ref = labelImage(12, 1, v); // a chain of 12 pixels
    SpGraph g = regionGraph(ref.get(), VEK_IMPLICIT);
    vekForestAnnotationInfo *ann = g->ann;
    vekInitForestAnnotationInfo(ann, true, DBL_MAX);
    // One tree from node 0 along the chain, values 0..11; nodes 5..11 still queued.
    for (int i = 0; i < 12; i++) {
        ann->root[i] = 0;
        ann->pred[i] = i - 1;
        ann->pvalue[i] = i;
        ann->label[i] = 1;
    }
    ann->nLabels = 1;
    // The heap orders nodes by the annotation's own `pvalue` array. Changing a value while its
    // node is queued therefore disturbs the order behind the heap's back, which is why removal has
    // to take the node out first.
    Heap Q(vekCreateDHeap(12, ann->pvalue));
    for (int i = 11; i >= 5; i--) vekInsertDHeap(Q.get(), i);
    // Black marks nodes 0 to 4 as already processed. The subtree of node 3 then has both kinds: 3
    // and 4 are out of the queue, 5 to 11 are still in it.
    for (int i = 0; i < 5; i++) Q->color[i] = VEK_BLACK;
    vekRISFRemoveInconsistentSubTree(g.get(), Q.get(), 3, DBL_MAX);
    for (int i = 3; i < 12; i++) {
        EXPECT_EQ(ann->pvalue[i], DBL_MAX) << i;
        EXPECT_EQ(ann->root[i], -1);
        EXPECT_EQ(ann->label[i], 1); // labels stay
        // White lets the removed nodes be conquered afresh in the next pass.
        EXPECT_EQ(Q->color[i], VEK_WHITE);
    }
    EXPECT_TRUE(heapIsValid(Q.get()));
    // The frontier (node 2, out of the queue this pass) goes back into it.
    EXPECT_EQ(Q->last, 0);
    EXPECT_EQ(Q->node[0], 2);

    // The queue-free form lists what it removes (node 3 first, once) and its frontier.
    Set removed, frontier;
    // Resets the values but keeps the labels, and the loop then rebuilds the same chain, because
    // the removal above cut it at node 3.
    vekInitForestAnnotationInfo(ann, false, DBL_MAX);
    for (int i = 0; i < 12; i++) {
        ann->root[i] = 0;
        ann->pred[i] = i - 1;
        ann->pvalue[i] = i;
    }
    // The chain is cut at node 9, so 9, 10 and 11 go, in that order. Each lands at the head of the
    // list, which is why it reads 11, 10, 9. Node 8 is the one neighbour still in the tree and
    // forms the frontier.
    vekRemoveSubTreeImplicitAdj(g.get(), 9, &removed.S, &frontier.S, DBL_MAX);
    EXPECT_EQ(removed.list(), (std::vector<int>{11, 10, 9}));
    EXPECT_EQ(frontier.list(), (std::vector<int>{8}));
}

TEST(RISFForest, SmallSuperpixelsUnderHalfTheMeanSizeAreRemoved) {
    // 1000 voxels over 10 labels: the limit is 50 voxels.
    const Image ref = stripes({1, 2, 2, 3, 4, 4, 5, 6, 6, 7}); // 25, 50, 50, 75, 100, ...
    SpGraph g = regionGraph(ref.get(), VEK_EXPLICIT);
    vekForestAnnotationInfo *ann = g->ann;
    vekInitForestAnnotationInfo(ann, true, DBL_MAX);
    Set seeds{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // With every node as a seed, each superpixel is a tree of one node with value 0.0, so a value
    // of DBL_MAX afterwards marks exactly what was removed.
    vekInitForestAnnotationSeeds(ann, seeds.S, true, 0.0);
    Heap Q(vekCreateDHeap(10, ann->pvalue));
    vekRISFRemoveSmallSuperpixels(g.get(), Q.get(), 0.5f, DBL_MAX);
    EXPECT_EQ(ann->pvalue[0], DBL_MAX); // 25 voxels
    // The limit is 0.5 * 1000 / 10 = 50 and the comparison is strict: nodes 1 and 2 have exactly
    // 50 voxels and must stay.
    for (int i = 1; i < 10; i++) EXPECT_EQ(ann->pvalue[i], 0.0) << i;
    EXPECT_EQ(Q->last, 0); // its neighbour, node 1, queued to regrow it
    EXPECT_EQ(Q->node[0], 1);
}

TEST(RISFDrivers, PassCountsAndSmallSuperpixelRemoval) {
    const Image ref = stripes({1, 2, 2, 3, 4, 4, 5, 6, 6, 7});
    // nIters 0 without removal: only the seeds are labelled.
    SpGraph g = regionGraph(ref.get(), VEK_EXPLICIT);
    Options opt(vekInitISFOptions(10, 0, 0, 0.0f, VEK_ISF_RANDOM_SAMPLING, VEK_ISF_ADD_ROOT_PATHCOST,
                                  VEK_ISF_MEDOID_SEEDRECOMP));
    // As many superpixels as nodes makes sampling return every node without drawing at random, so
    // these runs need no fixed random seed.
    opt->nSuperpixels = 10; // every node is a seed
    Image out(vekSuperpixelSegmentationByRISF(g.get(), opt.get(), ref.get()));
    EXPECT_EQ(vekMaximumValue(out.get()), 10);
    // nIters 0 with a threshold: the one pass is the seeding pass; nothing is removed.
    opt->smallSpThreshold = 0.5f;
    out.reset(vekSuperpixelSegmentationByRISF(g.get(), opt.get(), ref.get()));
    EXPECT_EQ(vekMaximumValue(out.get()), 10);
    // One forest pass, then the removal pass: the 25-voxel stripe joins a neighbour.
    opt->nIters = 1;
    out.reset(vekSuperpixelSegmentationByRISF(g.get(), opt.get(), ref.get()));
    // The maximum falls from 10 to 9, so the labels are also renumbered without a gap after the
    // removal.
    EXPECT_EQ(vekMaximumValue(out.get()), 9);
    // Voxel 0 lies in the first stripe, which is one column wide, and voxel 1 in the second. The
    // second stripe is the first one's sole neighbour, hence the only one it can join.
    EXPECT_EQ(out->val[0], out->val[1]);
    // Without the threshold and from 4 random seeds: every stripe labelled, labels 1..k.
    opt->smallSpThreshold = 0.0f;
    opt->nSuperpixels = 4;
    opt->nIters = 3;
    vekRandomSeed(3);
    out.reset(vekSuperpixelSegmentationByRISF(g.get(), opt.get(), ref.get()));
    std::set<int> labels(out->val, out->val + out->n);
    // The set is sorted, so a smallest label of 1 rules out unlabelled voxels, and a size equal to
    // the largest label rules out gaps.
    EXPECT_EQ(*labels.begin(), 1);
    EXPECT_EQ(static_cast<int>(labels.size()), *labels.rbegin());
    EXPECT_LE(labels.size(), 4u);
}

TEST(RISFDrivers, CompleteGraphStopsAtItsFirstRemoval) {
    const Image ref = stripes({1, 2, 2, 3, 4, 4, 5, 6, 6, 7});
    // `regionGraph` sets no adjacency for this type, so the graph stays as it was initialised.
    SpGraph g = regionGraph(ref.get(), VEK_COMPLETE, 1.0f, 1.0f);
    Options opt(vekInitISFOptions(3, 1, 0, 0.0f, VEK_ISF_RANDOM_SAMPLING, VEK_ISF_ADD_ROOT_PATHCOST,
                                  VEK_ISF_CENTROID_SEEDRECOMP));
    vekRandomSeed(1);
    Image out(vekSuperpixelSegmentationByRISF(g.get(), opt.get(), ref.get()));
    EXPECT_EQ(vekMaximumValue(out.get()), 3);
    // One pass runs through because nothing has to be removed after it. With more passes, trees
    // are removed between them, and `vekRISFTreeRemoval` does not accept a complete graph.
    opt->nIters = 3;
    EXPECT_EQ(fatalOf([&] { vekSuperpixelSegmentationByRISF(g.get(), opt.get(), ref.get()); }),
              "vekRISFTreeRemoval: Invalid graph type.");
}

TEST(RISFDrivers, VariantWithoutDvek) {
    // Every pixel is its own region, which gives as many nodes as voxels. The driver tested here
    // insists on that, as the assertion on the striped graph further down shows.
    std::vector<int> v(64);
    std::iota(v.begin(), v.end(), 1);
    const Image pixels = labelImage(8, 8, v);
    SpGraph g = regionGraph(pixels.get(), VEK_IMPLICIT, 0.0f, 1.0f);
    Options opt(vekInitISFOptions(4, 3, 0, 0.0f, VEK_ISF_RANDOM_SAMPLING, VEK_ISF_ADD_ROOT_PATHCOST,
                                  VEK_ISF_MEDOID_SEEDRECOMP));
    vekRandomSeed(5);
    Image out(vekSuperpixelSegmentationByRISFwithoutDVEK(g.get(), opt.get(), pixels.get()));
    std::set<int> labels(out->val, out->val + out->n);
    EXPECT_GE(*labels.begin(), 1);
    EXPECT_LE(*labels.rbegin(), 4);
    // Every pixel hangs from a root of its own label.
    for (int s = 0; s < 64; s++) EXPECT_EQ(g->ann->label[g->ann->root[s]], g->ann->label[s]);

    // Region smoothing on a graph of pixels: the labels stay a partition into labels 1..k.
    opt->nSmoothIters = 2;
    vekRandomSeed(5);
    out.reset(vekSuperpixelSegmentationByRISF(g.get(), opt.get(), pixels.get()));
    std::set<int> smoothed(out->val, out->val + out->n);
    EXPECT_EQ(*smoothed.begin(), 1);
    EXPECT_EQ(static_cast<int>(smoothed.size()), *smoothed.rbegin());
    opt->nSmoothIters = 0;

    // Ten nodes over 1000 voxels, so the node count differs from the voxel count and the driver
    // has to refuse the graph.
    const Image regions = stripes({1, 2, 2, 3, 4, 4, 5, 6, 6, 7});
    SpGraph r = regionGraph(regions.get(), VEK_IMPLICIT);
    EXPECT_EQ(fatalOf([&] { vekSuperpixelSegmentationByRISFwithoutDVEK(r.get(), opt.get(), regions.get()); }),
              "vekSuperpixelSegmentationByRISFwithoutDVEK: src/vekRISF: Assertion `igraph->nNodes == "
              "igraph->refImg->n' failed.");
    opt->seedRecomp = VEK_ISF_UNDEFINED_SEEDRECOMP;
    EXPECT_EQ(fatalOf([&] { vekSuperpixelSegmentationByRISFwithoutDVEK(g.get(), opt.get(), pixels.get()); }),
              "vekSuperpixelSegmentationByRISFwithoutDVEK: Invalid seed recomputation method.");
}

TEST(RISFSamplers, MixedAndGridSamplesAreNodesOfLabelledVoxels) {
    // Labels that are not the voxel numbers, with background: each seed voxel maps to its label's node.
    std::vector<int> v(32 * 24);
    // Blocks of 4 x 4 voxels, 7 across and 6 down, give labels 1 to 42 to the right of a
    // background strip 4 columns wide. For x = 10, y = 5 the label is 1 + 1 * 7 + 1 = 9, so the
    // voxel belongs to node 8.
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 32; x++) v[static_cast<std::size_t>(y * 32 + x)] = x < 4 ? 0 : 1 + (y / 4) * 7 + (x - 4) / 4;
    const Image ref = labelImage(32, 24, v);
    SpGraph g = regionGraph(ref.get(), VEK_IMPLICIT);
    std::vector<int> grey(v.size());
    // A fixed pattern with values from 0 to 199, so that samplers which look at the image see
    // variation and the test repeats exactly.
    for (std::size_t i = 0; i < grey.size(); i++) grey[i] = static_cast<int>((i * 37) % 200);
    const Image img = labelImage(32, 24, grey);
    for (auto *sampler : {&vekRISFMixedSampling, &vekRISFGridSampling}) {
        Set s(sampler(g.get(), img.get(), 12));
        ASSERT_NE(s.S, nullptr);
        // Checks the range and not the number of samples. A sampler that returned voxel indices
        // (up to 767) instead of nodes (0 to 41) could leave this range.
        for (int e : s.list()) {
            EXPECT_GE(e, 0);
            EXPECT_LT(e, g->nNodes);
        }
    }
    Set lattice(vekRISFGridOnMaskSampling(g.get(), 10));
    for (int e : lattice.list()) EXPECT_TRUE(e >= 0 && e < g->nNodes);
    // Geodesic sampling of one sample: the node farthest from node nNodes / 2.
    Set one(vekRISFGeodesicSampling(g.get(), img.get(), 1));
    EXPECT_EQ(one.list().size(), 1u);
}

TEST(RISFDrivers, PixelEntryPointAndHelpers) {
    MImage mimg(vekCreateMImage(6, 5, 1, 3));
    for (unsigned long p = 0; p < mimg->n; p++)
        for (int j = 0; j < 3; j++) mimg->val[p][j] = static_cast<float>((p * 7 + j) % 11);
    Options opt(vekInitISFOptions(4, 2, 0, 0.0f, VEK_ISF_GRID_SAMPLING, VEK_ISF_ADD_ROOT_PATHCOST,
                                  VEK_ISF_MEDOID_SEEDRECOMP));
    Image out(vekSuperpixelSegmentationByISF(nullptr, mimg.get(), opt.get()));
    EXPECT_EQ(vekMaximumValue(out.get()), 0); // the forest step does nothing
    // Random sampling is a valid choice for region graphs but not for the pixel entry point, which
    // must reject it.
    opt->sampling = VEK_ISF_RANDOM_SAMPLING;
    EXPECT_EQ(fatalOf([&] { vekSuperpixelSegmentationByISF(nullptr, mimg.get(), opt.get()); }),
              "vekISFPixelSampling: Sampling strategy not selected.");

    // Centres: the voxel nearest to its label's mean, the first in raster order among equals.
    std::vector<int> lab(30, 0);
    // Voxels 0 to 11 get label 1, 12 to 28 label 2, and the last one -1, to show that a label
    // below 1 gets no centre.
    for (int p = 0; p < 30; p++) lab[static_cast<std::size_t>(p)] = p < 12 ? 1 : p < 29 ? 2 : -1;
    const Image labels = labelImage(6, 5, lab);
    Image centres(vekSelectSuperpixelCenters(mimg.get(), labels.get()));
    // Exactly two marked voxels: one per label, even when several lie equally near to the mean.
    EXPECT_EQ(std::count(centres->val, centres->val + 30, 1), 2);
    EXPECT_EQ(centres->val[29], 0);

    // Region labels mapped through the forest's labels at the roots of their voxels.
    Adj A(vekCircular(1.0f));
    Graph G(vekImplicitIGraph(mimg.get(), nullptr, A.get()));
    for (int p = 0; p < 30; p++) {
        // Two trees, rooted at voxels 0 and 20. Labels are then set at these roots alone and stay
        // 0 at the other voxels, so a mapped value other than 0 can only come from a lookup
        // through the root.
        G->root[p] = p < 12 ? 0 : 20;
        G->label[p] = 0;
    }
    G->label[0] = 5;
    G->label[20] = 8;
    Image mapped(vekHierarchyIGraphLabel(G.get(), labels.get()));
    // Voxel 3 has region label 1, whose voxels hang from root 0 with label 5. Voxel 15 has region
    // label 2 and root 20, hence 8.
    EXPECT_EQ(mapped->val[3], 5);
    EXPECT_EQ(mapped->val[15], 8);
    EXPECT_EQ(mapped->val[29], 0); // a label below 1
}

// A label without voxels (no position, no neighbours) and a background column splitting the regions:
// such nodes stay unconquered (root -1) and belong to no superpixel through every pass.
TEST(RISFDrivers, GapsAndUnreachedNodesBelongToNoSuperpixel) {
    // The widths sum to 36, so columns 36 to 39 are background too. The fourth width is 0: node 3
    // exists because higher labels do, but it has no voxels.
    std::vector<int> widths{4, 4, 4, 0, 4, 4, 4, 4, 4, 4};
    Image ref = stripes(widths); // label 4 has no voxels
    // Columns 12 and 13 are the first half of label 5's stripe, which keeps columns 14 and 15. The
    // gap is wider than the radius-1 adjacency reaches, so labels 1 to 3 aren't connected to
    // labels 5 to 10.
    for (int y = 0; y < 25; y++)
        for (int x = 12; x < 14; x++) ref->val[y * 40 + x] = 0; // the stripe of label 3 goes to background
    for (char type : {VEK_EXPLICIT, VEK_IMPLICIT}) {
        SpGraph g = regionGraph(ref.get(), type, 1.0f, 1.0f);
        EXPECT_EQ(g->spSize[3], 0);
        // Positions have two columns per node in a 2D image, so index 6 is the x of node 3. A mean
        // over no voxels is NaN, and such a node must not take part in distance comparisons.
        EXPECT_TRUE(std::isnan(g->pos->val[6]));
        Options opt(vekInitISFOptions(8, 4, 0, 0.2f, VEK_ISF_GRID_SAMPLING, VEK_ISF_ADD_MEAN_PATHCOST,
                                      VEK_ISF_CENTROID_SEEDRECOMP));
        Image out(vekSuperpixelSegmentationByRISF(g.get(), opt.get(), ref.get()));
        EXPECT_GE(vekMaximumValue(out.get()), 2);
        EXPECT_EQ(g->ann->root[3], -1);
        EXPECT_EQ(g->ann->label[3], 0);
        EXPECT_EQ(out->val[12], 0);
        // Works on the forest the driver left in `g`. Node 3 has root -1 there and may not be
        // chosen as the medoid of any tree.
        Set seeds(vekRISFMedoidSeedRecomp(g.get(), true));
        for (int s : seeds.list()) EXPECT_NE(s, 3);
        // No result is checked for this call and the next: they run to show that both get through
        // a forest that holds a node without a root.
        vekSeedUpdateThreshold(g.get(), seeds.S);
        vekUpdateSuperpixelIGraphMeanAuxFeat(g.get());
    }
}

} // namespace recursive_isf
