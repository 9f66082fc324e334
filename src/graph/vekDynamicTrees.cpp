/*
 * Segments multi-band images by growing trees from labelled seeds, where the cost of taking a
 * neighbour depends on the sets of voxels the trees have gathered so far. Public entry points
 * check their arguments, choose template parameters and hand over to one of two engines: growSets,
 * with integer costs in a bucket queue, or growTrees, with float costs in a heap. Both engines
 * write the starting state of every voxel, enter the seeds into their sets and into the queue, and
 * then let forest::propagate drive a policy that shares the same per-voxel arrays. Voxel state
 * must therefore be written before the queue is built or filled. Results come back as label
 * images, a cost or weight map, or a whole forest that owns one dynamic set per seed voxel.
 */
#include "vekDynamicTrees.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "graph/detail/dynamicset.hpp"
#include "graph/detail/dyntrees.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/mimage.hpp"
#include "vekDialog.h"
#include "vekHeap.h"

using namespace vek::detail;

extern "C" {

// The list pointers and the size are not set here; vekInsertDynamicSet depends on them starting as
// null and zero. The caller owns the result and gives it back through vekDestroyDynamicSet.
vekDynamicSet *vekCreateDynamicSet(int dim) {
    constexpr const char *fn = "vekCreateDynamicSet";
    if (dim < 0) vekError("Cannot allocate memory space", fn);
    auto *S = allocArray<vekDynamicSet>(1, fn);
    // A set of dimension 0 still gets one double, because calloc may return null for a size of
    // zero and null is read as failure just below.
    S->mean = static_cast<double *>(std::calloc(static_cast<std::size_t>(dim > 0 ? dim : 1), sizeof(double)));
    if (S->mean == nullptr) {
        // S is released before the error is raised, since nothing after that call could still
        // reach it.
        std::free(S);
        vekError("Cannot allocate memory space", fn);
    }
    S->dim = dim;
    return S;
}

// Frees the element list, the mean and the struct, in that order because the first two are reached
// through the struct. The caller's pointer becomes null, so a second call on it returns at the
// first test.
void vekDestroyDynamicSet(vekDynamicSet **S) {
    if (S == nullptr || *S == nullptr) return;
    vekDestroySet(&(*S)->begin);
    std::free((*S)->mean);
    std::free(*S);
    *S = nullptr;
}

// Appends at the tail through S->end, so insertion takes constant time and the list keeps the
// order of arrival. The same voxel inserted twice is listed and counted twice, as no search is
// made.
void vekInsertDynamicSet(vekDynamicSet *S, int elem, const float *feat) {
    constexpr const char *fn = "vekInsertDynamicSet";
    requireArg(S, "Dynamic set", fn);
    // With dimension 0 there is no feature to average, so feat may be null.
    if (S->dim > 0) {
        requireArg(feat, "Feature vector", fn);
        requireArg(S->mean, "Dynamic set mean", fn);
    }
    auto *node = static_cast<vekSet *>(std::malloc(sizeof(vekSet)));
    if (node == nullptr) vekError("Cannot allocate memory space", fn);
    node->elem = elem;
    node->next = nullptr;
    // A null end marks the empty set, the one case in which begin has to be set as well.
    if (S->end == nullptr) {
        S->begin = node;
    } else {
        S->end->next = node;
    }
    S->end = node;
    // The size is raised first, so moveMean receives a count that already includes the new
    // element: 1 for the first insertion, never 0.
    S->size++;
    moveMean(S->mean, feat, S->dim, S->size);
}

} // extern "C"

namespace vek::detail::dyntrees {
namespace {

// ---- Entry checks ----

// The image, the relation and seed elements inside the image.
void requireInputs(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, const char *function) {
    // The image is checked first because the seed check reads mimg->n as the upper bound of the
    // voxel indices.
    requireMImage(mimg, function);
    requireAdjRel(A, function);
    forest::checkElements(seeds, static_cast<int>(mimg->n), function);
    requireFiniteBands(mimg, function);
}

// A required per-voxel image of mimg's domain.
void requireMap(const vekImage *img, const vekMImage *mimg, const char *what, const char *function) {
    requireImage(img, function, what);
    // Equal sizes on all three axes mean that one voxel index p addresses the same place in the
    // map and in the image; the engines index both with it and make no further check.
    if (img->xsize != mimg->xsize || img->ysize != mimg->ysize || img->zsize != mimg->zsize)
        vekError("%s and image have different domains: (%d, %d, %d) != (%d, %d, %d)", function, what, img->xsize,
                 img->ysize, img->zsize, mimg->xsize, mimg->ysize, mimg->zsize);
}

void requireAlpha(float alpha, const char *function) {
    // Finiteness is tested first since a NaN compares false with both bounds and would pass the
    // range test. The range is closed: 0.0 and 1.0 are accepted.
    requireFiniteArg(alpha, "Alpha", function);
    if (alpha < 0.0f || alpha > 1.0f) vekError("Alpha must be between (0, 1)", function);
}

void requireGammaDelta(float gamma, float delta, const char *function) {
    // As with alpha, NaN has to be caught before the sign tests, which it would pass. Zero is
    // accepted for both values.
    requireFiniteArg(gamma, "Gamma", function);
    requireFiniteArg(delta, "Delta", function);
    if (gamma < 0.0f) vekError("Gamma must be greater than 0.0", function);
    if (delta < 0.0f) vekError("Delta must be greater than 0", function);
}

void requireThreeBands(const vekMImage *mimg, const char *function) {
    if (mimg->m < 3) vekError("Image must have at least 3 bands", function);
}

void requireLabelsFromZero(const vekLabeledSet *seeds, const char *function) {
    // Label 0 is accepted. The object-policy entry points call this in addition to requireInputs;
    // the other forms take seed labels as they are.
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        if (s->label < 0) vekError("Seed labels must not be negative", function);
    }
}

// Counts list entries, not distinct voxels, so it is an upper bound on the number of trees. Seeds
// on voxels 5, 9 and 5 count as 3, while growTrees makes two trees of them.
int seedCount(const vekLabeledSet *seeds) {
    int count = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) count++;
    return count;
}

// ---- Shapes ----

vekImage *labelImageOf(const vekMImage *mimg) {
    // Also serves for the root, predecessor, order and delay maps of a forest, which share the
    // image's domain and voxel size. The caller owns the image.
    vekImage *img = vekCreateImage(mimg->xsize, mimg->ysize, mimg->zsize);
    vekMCopyVoxelSizeToImage(mimg, img);
    return img;
}

// The bucket count the integer forms start with: 3 M^2 for the largest feature M (truncated toward
// zero), which covers every squared distance between three-band vectors in [0, M]; larger costs
// widen the queue as they come.
std::int64_t featureBuckets(const vekMImage *mimg) {
    // An empty image has no maximum to ask for, so the queue starts with a single bucket.
    if (mimg->n == 0 || mimg->m == 0) return 1;
    // A maximum of 255.7 gives M = 255 and a largest squared distance of 3 * 255 * 255 = 195075,
    // which is what bucketCount receives.
    const double M = std::trunc(static_cast<double>(vekMMaximumValue(mimg, -1)));
    return forest::bucketCount(3.0 * M * M);
}

// ---- Integer costs ----

// What sets an integer form apart from the root policy.
struct SetGrowth {
    std::int64_t seedCost = 0;      // the cost seeds enter with
    std::int64_t buckets = 1;       // the bucket count the queue starts with
    int dim = 0;                    // the features a set measures (the first dim bands)
    const int *cluster = nullptr;   // joins only within the root's cluster
    const int *mask = nullptr;      // voxels where it is 0 are never conquered
};

// Grows the forest of the integer forms and returns the per-voxel state (labels in `label`).
template <bool kObject, Choice kChoice, typename Terms, typename Record = NoRecord>
Buffer<DynNode> growSets(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, const SetGrowth &g,
                         Terms terms, const char *function, Record record = Record{}) {
    const int n = static_cast<int>(mimg->n);
    Trees T = lastEntries(seeds, n, function);
    groupByLabel(T, function);
    Buffer<DynNode> nodes(allocUninitializedArray<DynNode>(static_cast<std::size_t>(n), function));
    DynNode *node = nodes.get();
    for (int p = 0; p < n; p++) {
        // A masked-out voxel starts at cost 0 instead of kUnreached, and that is what keeps it
        // from being conquered. A seed placed on such a voxel still enters, because the seed loop
        // below overwrites this state.
        const bool closed = g.mask != nullptr && g.mask[p] == 0;
        node[p] = DynNode{closed ? 0 : kUnreached, 0, VEK_NIL};
    }
    const Features F = featuresOf(mimg);
    // In the object form the seeds of one group share a set, so a cost is measured against
    // everything that group has gathered; otherwise each seed has a set of its own.
    MeanSets sets(kObject ? T.ngroups : T.count, g.dim, function);
    // The queue reads costs through the node array, so that array must be filled before this line
    // and must stay in place until propagation ends.
    DynQueue queue(n, g.buckets, NodeCost{node}, function);
    for (int t = 0; t < T.count; t++) {
        const int p = T.voxel[t];
        const int set = kObject ? T.group[t] : t;
        // The state is stored before the voxel is queued, because NodeCost looks the cost up in
        // node[p].
        node[p] = DynNode{g.seedCost, T.label[t], set};
        sets.insert(set, p, F.row(p));
        queue.insert(p, g.seedCost);
    }
    Buffer<int> removed, nremoved;
    // These per-seed and per-group arrays exist for the kLatestRoot choice alone; for the others
    // the policy receives null pointers from the empty buffers.
    if constexpr (kChoice == Choice::kLatestRoot) {
        removed.reset(allocArray<int>(static_cast<std::size_t>(T.count), function));
        nremoved.reset(allocArray<int>(static_cast<std::size_t>(T.ngroups), function));
    }
    DynamicSetPolicy<kObject, kChoice, Terms, Record> policy{node, F, &sets, &T, terms, record};
    policy.cluster = g.cluster;
    policy.removed = removed.get();
    policy.nremoved = nremoved.get();
    const Neighborhood nb = neighborhoodOf(A, mimg, function);
    forest::propagate(queue, nb, policy);
    return nodes;
}

vekImage *labelsOf(const vekMImage *mimg, const DynNode *node) {
    vekImage *img = labelImageOf(mimg);
    // Voxels that no tree reached keep the label 0 they started with, so in the result they look
    // the same as voxels conquered by a seed labelled 0.
    for (int p = 0; p < img->n; p++) img->val[p] = node[p].label;
    return img;
}

// The label image of an integer form, with or without the squared arc term.
template <bool kObject, Choice kChoice, Arc kArc = Arc::kSquared>
vekImage *setLabels(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, const SetGrowth &g,
                    bool use_dist, const char *function) {
    const Features F = featuresOf(mimg);
    // The arc term is a template parameter, so use_dist picks between two compiled growths here
    // and is not tested again for each arc.
    const Buffer<DynNode> node =
        use_dist ? growSets<kObject, kChoice>(mimg, A, seeds, g, PlainTerms<kArc>{F}, function)
                 : growSets<kObject, kChoice>(mimg, A, seeds, g, PlainTerms<Arc::kNone>{F}, function);
    return labelsOf(mimg, node.get());
}

template <Choice kChoice>
vekImage *enhancedLabels(const vekMImage *mimg, const vekImage *objmap, const vekAdjRel *A,
                         const vekLabeledSet *seeds, int h, float alpha, bool use_dist, const char *function) {
    // The checks have to come before featureBuckets, which scans the image for its maximum. The
    // object map is mandatory here, whereas the heap forms accept a null one.
    requireInputs(mimg, A, seeds, function);
    requireMap(objmap, mimg, "Object map", function);
    requireAlpha(alpha, function);
    SetGrowth g;
    g.seedCost = h;
    g.buckets = featureBuckets(mimg);
    g.dim = static_cast<int>(mimg->m);
    const Features F = featuresOf(mimg);
    const Buffer<DynNode> node =
        use_dist ? growSets<false, kChoice>(mimg, A, seeds, g, EnhancedTerms<true>{F, objmap->val, alpha}, function)
                 : growSets<false, kChoice>(mimg, A, seeds, g, EnhancedTerms<false>{F, objmap->val, alpha}, function);
    return labelsOf(mimg, node.get());
}

// The set growth of the integer-cost forms over all bands.
SetGrowth allBands(const vekMImage *mimg, std::int64_t seedCost) {
    SetGrowth g;
    g.seedCost = seedCost;
    // This reads the image values, so callers run requireInputs before asking for the growth
    // settings.
    g.buckets = featureBuckets(mimg);
    g.dim = static_cast<int>(mimg->m);
    return g;
}

// The three-band forms: seeds at 0, a fixed starting size of the queue.
SetGrowth threeBands() {
    SetGrowth g;
    // Unlike allBands, this does not look at the image. The seed cost keeps its default of 0, and
    // an image of five bands passes requireThreeBands but has just its first three measured by the
    // sets.
    g.buckets = 510;
    g.dim = 3;
    return g;
}

// ---- Float costs ----

// The heap forms' output, wherever it goes.
struct TreeMaps {
    float *value;
    int *label;
    int *tree;
    // Left empty by forms that keep no forest; growTrees writes through these pointers only when
    // kForest is true.
    ForestMaps forest{};
};

// Unreached voxels are infinitely costly while the forest grows; the cost maps show 2^31 there.
constexpr float kUnreachedCost = 2147483648.0f;

void showUnreached(float *value, int n) {
    for (int p = 0; p < n; p++) {
        // Run this after propagation has finished, since infinity is the marker that the growth
        // itself works with.
        if (value[p] == std::numeric_limits<float>::infinity()) value[p] = kUnreachedCost;
    }
}

// Grows the forest of the heap forms into `out` (value, label and tree per voxel, and the forest
// maps when kForest) and returns the trees: every seed entry in list order takes the voxel out of
// the heap when it is queued already (its set is replaced) and queues it again.
template <Measure kMeasure, bool kForest, bool kArcTerm, typename Sets>
Trees growTrees(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, Sets &sets, float seedCost,
                float gamma, const int *objmap, float alpha, TreeMaps out, const char *function) {
    const int n = static_cast<int>(mimg->n);
    Trees T = listEntries(seeds, function);
    for (int p = 0; p < n; p++) {
        // Infinity lets any finite offer win the voxel. The loop runs before the heap is created
        // because the heap is built over this same array.
        out.value[p] = std::numeric_limits<float>::infinity();
        out.label[p] = 0;
        out.tree[p] = VEK_NIL;
        if constexpr (kForest) {
            out.forest.pred[p] = VEK_NIL;
            out.forest.order[p] = 0;
            out.forest.delay[p] = 0;
        }
    }
    const Features F = featuresOf(mimg);
    const FHeapPtr H(vekCreateFHeap(n, out.value));
    forest::HeapQueue<vekFHeap> queue(H.get(), function);
    const int listed = T.count;
    int count = 0;
    for (int i = 0; i < listed; i++) {
        // The seed table is compacted in place: t never exceeds i, so an entry is read here before
        // anything can overwrite it. Voxels 5, 9, 5 with labels 1, 2, 3 end as two trees, voxels 5
        // and 9 with labels 3 and 2.
        const int p = T.voxel[i], label = T.label[i];
        int t = out.tree[p];
        if (t >= 0) {
            // The voxel leaves the heap before its value is rewritten below, so the heap never
            // holds an element whose key changed under it.
            queue.takeOut(p);
            sets.clear(t);
        } else {
            t = count++;
            T.voxel[t] = p;
        }
        T.label[t] = label;
        out.label[p] = label;
        out.value[p] = seedCost;
        out.tree[p] = t;
        sets.insert(t, p, F.row(p));
        queue.insert(p, seedCost);
    }
    // The count shrinks to the distinct voxels before grouping, so neither the groups nor the
    // arrays sized from the table below include leftover entries.
    T.count = count;
    groupByLabel(T, function);
    Buffer<int> removed, nremoved;
    if constexpr (kMeasure == Measure::kClosestRoot) {
        removed.reset(allocArray<int>(static_cast<std::size_t>(T.count), function));
        nremoved.reset(allocArray<int>(static_cast<std::size_t>(T.ngroups), function));
    }
    DynamicTreePolicy<Sets, kMeasure, kForest, kArcTerm> policy{out.value, out.label, out.tree, F, &sets, &T,
                                                                gamma};
    policy.objmap = objmap;
    policy.alpha = alpha;
    policy.maps = out.forest;
    policy.removed = removed.get();
    policy.nremoved = nremoved.get();
    const Neighborhood nb = neighborhoodOf(A, mimg, function);
    forest::propagate(queue, nb, policy);
    // The trees go back to the caller because out.tree holds tree indices, and T.voxel is what
    // turns them into root voxels.
    return T;
}

// The label image of a heap form that keeps nothing else.
template <Measure kMeasure>
vekImage *treeLabels(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, int delta, float gamma,
                     const vekImage *objmap, float alpha, const char *function) {
    requireInputs(mimg, A, seeds, function);
    // Without an object map alpha is not checked, and the policy gets a null map.
    if (objmap != nullptr) {
        requireMap(objmap, mimg, "Object map", function);
        requireAlpha(alpha, function);
    }
    requireGammaDelta(gamma, static_cast<float>(delta), function);
    const auto n = static_cast<std::size_t>(mimg->n);
    // Labels are written straight into the image that is returned; value and tree are scratch
    // arrays that go away with this call.
    ImagePtr label(labelImageOf(mimg));
    Buffer<float> value(allocArray<float>(n, function));
    Buffer<int> tree(allocArray<int>(n, function));
    // Sized by list entries, which is enough even when several entries name the same voxel.
    MeanSets sets(seedCount(seeds), static_cast<int>(mimg->m), function);
    growTrees<kMeasure, false, true>(mimg, A, seeds, sets, static_cast<float>(delta), gamma,
                                     objmap != nullptr ? objmap->val : nullptr, alpha,
                                     TreeMaps{value.get(), label->val, tree.get()}, function);
    return label.release();
}

} // namespace
} // namespace vek::detail::dyntrees

using namespace vek::detail::dyntrees;

extern "C" {

// ---- Integer costs ----

vekImage *vekDynamicSetObjectPolicy(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                    bool use_dist) {
    constexpr const char *fn = "vekDynamicSetObjectPolicy";
    requireInputs(mimg, A, seeds, fn);
    requireLabelsFromZero(seeds, fn);
    return setLabels<true, Choice::kOwn>(mimg, A, seeds, allBands(mimg, 0), use_dist, fn);
}

vekImage *vekDynamicSetRootPolicy(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, int h,
                                  bool use_dist) {
    constexpr const char *fn = "vekDynamicSetRootPolicy";
    requireInputs(mimg, A, seeds, fn);
    return setLabels<false, Choice::kOwn>(mimg, A, seeds, allBands(mimg, h), use_dist, fn);
}

vekImage *vekDynamicSetRootPolicyInMask(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                        const vekImage *mask) {
    constexpr const char *fn = "vekDynamicSetRootPolicyInMask";
    requireInputs(mimg, A, seeds, fn);
    requireMap(mask, mimg, "Mask", fn);
    // Seeds enter at cost 0 and the arc term is switched off below, as this form takes neither h
    // nor use_dist.
    SetGrowth g = allBands(mimg, 0);
    g.mask = mask->val;
    return setLabels<false, Choice::kOwn>(mimg, A, seeds, g, false, fn);
}

vekImage *vekDynamicSetMinRootPolicy(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, int h,
                                     bool use_dist) {
    constexpr const char *fn = "vekDynamicSetMinRootPolicy";
    requireInputs(mimg, A, seeds, fn);
    return setLabels<false, Choice::kLatestRoot>(mimg, A, seeds, allBands(mimg, h), use_dist, fn);
}

vekImage *vekDynamicSetWithCluster(const vekMImage *mimg, const vekImage *cluster, const vekAdjRel *A,
                                   const vekLabeledSet *seeds, int h, bool use_dist) {
    constexpr const char *fn = "vekDynamicSetWithCluster";
    requireInputs(mimg, A, seeds, fn);
    requireMap(cluster, mimg, "Cluster image", fn);
    SetGrowth g = allBands(mimg, h);
    g.cluster = cluster->val;
    return setLabels<false, Choice::kLatestRoot>(mimg, A, seeds, g, use_dist, fn);
}

vekImage *vekDynamicSetRootEnhanced(const vekMImage *mimg, const vekImage *objmap, const vekAdjRel *A,
                                    const vekLabeledSet *seeds, int h, float alpha, bool use_dist) {
    return enhancedLabels<Choice::kOwn>(mimg, objmap, A, seeds, h, alpha, use_dist, "vekDynamicSetRootEnhanced");
}

vekImage *vekDynamicSetMinRootEnhanced(const vekMImage *mimg, const vekImage *objmap, const vekAdjRel *A,
                                       const vekLabeledSet *seeds, int h, float alpha, bool use_dist) {
    return enhancedLabels<Choice::kLatestRoot>(mimg, objmap, A, seeds, h, alpha, use_dist,
                                               "vekDynamicSetMinRootEnhanced");
}

vekMImage *vekDTRootWeightsMap(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, int h,
                               bool use_dist) {
    constexpr const char *fn = "vekDTRootWeightsMap";
    requireInputs(mimg, A, seeds, fn);
    MImagePtr W(vekCreateMImage(mimg->xsize, mimg->ysize, mimg->zsize, 1));
    vekMCopyVoxelSize(mimg, W.get());
    // An empty image may have no data to point at, hence the null for the recorder.
    const RecordOffers record{W->n > 0 ? W->data->val : nullptr};
    const Features F = featuresOf(mimg);
    const SetGrowth g = allBands(mimg, h);
    if (use_dist) {
        // The returned node states are dropped at once: the result of this function is what the
        // recorder writes into W during the growth, not the forest.
        growSets<false, Choice::kOwn>(mimg, A, seeds, g, PlainTerms<Arc::kSquared>{F}, fn, record);
    } else {
        growSets<false, Choice::kOwn>(mimg, A, seeds, g, PlainTerms<Arc::kNone>{F}, fn, record);
    }
    return W.release();
}

// ---- Float costs ----

vekDTForest *vekCreateDTForest(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, float delta,
                               float gamma) {
    constexpr const char *fn = "vekCreateDTForest";
    requireInputs(mimg, A, seeds, fn);
    requireGammaDelta(gamma, delta, fn);
    const int n = static_cast<int>(mimg->n);
    // From here on the partly built forest has an owner, so a failure in a later allocation
    // releases what was already made. release() at the end passes it to the caller.
    Owned<vekDTForest, vekDestroyDTForest> F(allocArray<vekDTForest>(1, fn));
    F->label = labelImageOf(mimg);
    F->root = labelImageOf(mimg);
    F->pred = labelImageOf(mimg);
    F->order = labelImageOf(mimg);
    F->delay = labelImageOf(mimg);
    F->cost = vekCreateFImage(mimg->xsize, mimg->ysize, mimg->zsize);
    copyVoxelSizes(mimg, F->cost);
    // One slot per voxel, though just the slots of seed voxels receive a set; vekDestroyDTForest
    // goes through the whole table.
    F->dyn_trees = allocArray<vekDynamicSet *>(static_cast<std::size_t>(n), fn);
    ListSets sets(seedCount(seeds), static_cast<int>(mimg->m), fn);
    // The root image serves as the tree map during growth, so until the loop below it holds tree
    // indices and not voxels.
    TreeMaps out{F->cost->val, F->label->val, F->root->val, ForestMaps{F->pred->val, F->order->val, F->delay->val}};
    const Trees T = growTrees<Measure::kMean, true, true>(mimg, A, seeds, sets, delta, gamma, nullptr, 0.0f, out, fn);
    // The trees become root voxels, and each seed's set goes to the forest.
    int *root = F->root->val;
    // If the seed voxels are 5 and 9, a voxel of tree 1 changes from 1 to 9. Voxels without a tree
    // are negative and must not be used as an index into T.voxel.
    for (int p = 0; p < n; p++) root[p] = root[p] >= 0 ? T.voxel[root[p]] : VEK_NIL;
    // release(t) moves the set out of the local collection, so the forest is the one to destroy
    // it.
    for (int t = 0; t < T.count; t++) F->dyn_trees[T.voxel[t]] = sets.release(t);
    showUnreached(F->cost->val, n);
    return F.release();
}

void vekDestroyDTForest(vekDTForest **forest) {
    if (forest == nullptr || *forest == nullptr) return;
    vekDTForest *F = *forest;
    // The length of dyn_trees is taken from the label image, so the sets have to go before that
    // image is destroyed.
    if (F->dyn_trees != nullptr && F->label != nullptr) {
        for (int p = 0; p < F->label->n; p++) vekDestroyDynamicSet(&F->dyn_trees[p]);
    }
    std::free(F->dyn_trees);
    vekDestroyImage(&F->label);
    vekDestroyFImage(&F->cost);
    vekDestroyImage(&F->root);
    vekDestroyImage(&F->pred);
    vekDestroyImage(&F->order);
    vekDestroyImage(&F->delay);
    std::free(F);
    *forest = nullptr;
}

vekImage *vekDynTreeRoot(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, int delta, float gamma,
                         const vekImage *objmap, float alpha) {
    // The three label forms differ in the Measure they pass; checks, storage and growth are shared
    // in treeLabels.
    return treeLabels<Measure::kMean>(mimg, A, seeds, delta, gamma, objmap, alpha, "vekDynTreeRoot");
}

vekImage *vekDynTreeRootWithCosineDistance(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                           int delta, float gamma, const vekImage *objmap, float alpha) {
    return treeLabels<Measure::kCosine>(mimg, A, seeds, delta, gamma, objmap, alpha,
                                        "vekDynTreeRootWithCosineDistance");
}

vekImage *vekDynTreeClosestRoot(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, int delta,
                                float gamma, const vekImage *objmap, float alpha) {
    return treeLabels<Measure::kClosestRoot>(mimg, A, seeds, delta, gamma, objmap, alpha, "vekDynTreeClosestRoot");
}

vekFImage *vekDynTreeRootCostMap(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekDynTreeRootCostMap";
    requireInputs(mimg, A, seeds, fn);
    const auto n = static_cast<std::size_t>(mimg->n);
    FImagePtr cost(vekCreateFImage(mimg->xsize, mimg->ysize, mimg->zsize));
    copyVoxelSizes(mimg, cost.get());
    Buffer<int> label(allocArray<int>(n, fn)), tree(allocArray<int>(n, fn));
    MeanSets sets(seedCount(seeds), static_cast<int>(mimg->m), fn);
    // Seeds cost 0, gamma is 0, the arc term is compiled out and there is no object map, so the
    // map shows the kMean measure on its own. Labels and trees are needed by the growth but thrown
    // away afterwards.
    growTrees<Measure::kMean, false, false>(mimg, A, seeds, sets, 0.0f, 0.0f, nullptr, 0.0f,
                                            TreeMaps{cost->val, label.get(), tree.get()}, fn);
    showUnreached(cost->val, cost->n);
    return cost.release();
}

// ---- Three bands ----

vekDynamicSet_CIARP *vekCreateDynamicSet_CIARP(void) {
    constexpr const char *fn = "vekCreateDynamicSet_CIARP";
    auto *S = allocArray<vekDynamicSet_CIARP>(1, fn);
    S->mean = static_cast<double *>(std::calloc(3, sizeof(double)));
    if (S->mean == nullptr) {
        std::free(S);
        vekError("Cannot allocate memory space", fn);
    }
    return S;
}

// This variant has no element list to release, just the three-value mean and the struct. The
// pointer is nulled, so a repeated call does nothing.
void vekDestroyDynamicSet_CIARP(vekDynamicSet_CIARP **S) {
    if (S == nullptr || *S == nullptr) return;
    std::free((*S)->mean);
    std::free(*S);
    *S = nullptr;
}

vekImage *vekDynamicSetObjectPolicy_CIARP(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                          bool use_dist) {
    constexpr const char *fn = "vekDynamicSetObjectPolicy_CIARP";
    requireInputs(mimg, A, seeds, fn);
    requireThreeBands(mimg, fn);
    requireLabelsFromZero(seeds, fn);
    // With use_dist this form adds the squared arc term, while the two root forms below use the
    // Euclidean one.
    return setLabels<true, Choice::kOwn, Arc::kSquared>(mimg, A, seeds, threeBands(), use_dist, fn);
}

vekImage *vekDynamicSetRootPolicy_CIARP(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                        bool use_dist) {
    constexpr const char *fn = "vekDynamicSetRootPolicy_CIARP";
    requireInputs(mimg, A, seeds, fn);
    requireThreeBands(mimg, fn);
    return setLabels<false, Choice::kOwn, Arc::kEuclidean>(mimg, A, seeds, threeBands(), use_dist, fn);
}

vekImage *vekDynamicSetMinRootPolicy_CIARP(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                           bool use_dist) {
    constexpr const char *fn = "vekDynamicSetMinRootPolicy_CIARP";
    requireInputs(mimg, A, seeds, fn);
    requireThreeBands(mimg, fn);
    // Apart from the name used in errors, this differs from the root form above by the choice
    // kFirstSeed in place of kOwn.
    return setLabels<false, Choice::kFirstSeed, Arc::kEuclidean>(mimg, A, seeds, threeBands(), use_dist, fn);
}

} // extern "C"
