#include "vekWatershed.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/checks.hpp"
#include "forest/detail/diffwatershed.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/morphology.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/finite.hpp"
#include "vekDialog.h"
#include "vekMImage.h"

namespace vek::detail::forest {
namespace {

// The queue of the seeded watersheds: one bucket per value from 0 to the largest basins value
// (the values of the paths are 0 or basins values), at least one.
int seededBuckets(const vekImage *basins) { return bucketsAbove(vekMaximumValue(basins), 1); }

// Seeds in the order they are queued. A voxel listed more than once is queued once, where its last
// entry stands, with that entry's label: the effect of taking it out of the queue and queuing it
// again at each entry. `setLabel(p, label)` is called for every entry in list order, and
// `position(p)` is scratch room for one int per voxel.
template <typename SetLabel, typename Position>
Buffer<int> seedOrder(const vekLabeledSet *seeds, int &count, SetLabel &&setLabel, Position &&position,
                      const char *function) {
    count = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        setLabel(s->elem, s->label);
        position(s->elem) = count++;
    }
    Buffer<int> order(allocArray<int>(static_cast<std::size_t>(count), function));
    int kept = 0, i = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next, i++) {
        if (position(s->elem) == i) order[kept++] = s->elem;
    }
    count = kept;
    return order;
}

// vekWatershed keeps 8 bytes per voxel instead of WatershedNode's 16: a voxel's weight is read only
// while no path has reached it, so reaching it (or forbidding it) overwrites the weight with
// kReached. Weights below 0 are kept as 0: paths start at 0, so the max-arc value of a path entering
// the voxel is the same. Half the memory to fault in and to walk over makes the flooding faster.
struct CompactWatershedNode {
    int weight;
    int label;
};
constexpr int kReached = -1;

struct CompactWatershedPolicy {
    static constexpr bool kRequeue = false;
    CompactWatershedNode *node;
    template <typename Queue>
    bool offers(int, int q, int, const Queue &) const {
        return node[q].weight != kReached;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    int cost(int, int q, int vp) const { return std::max(vp, node[q].weight); }
    // An arc of weight INT_MAX leads nowhere: INT_MAX is the value of unreached voxels.
    bool accepts(int, int, int offered) const { return offered < INT_MAX; }
    void conquer(int p, int q, int) const { node[q] = CompactWatershedNode{kReached, node[p].label}; }
    void popped(int) const {}
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, node); }
};

// vekWatershed and vekWatershedWithPredMap: the loop over packed per-voxel records (with the
// predecessor, WatershedNode; without, CompactWatershedNode).
template <bool kKeepPred>
vekImage *packedWatershed(const vekImage *basins, const vekAdjRel *Ain, const vekLabeledSet *seeds,
                          const vekSet *forbidden, vekImage **pred, const char *function) {
    requireImage(basins, function, "Gradient Image");
    requireAdjRelOrNull(Ain, function);
    const Relation A = Relation::orDefault(Ain, basins->zsize, 1.0f, 1.0f);
    const int n = basins->n;
    checkElements(seeds, n, function);
    checkElements(forbidden, n, function);
    using Node = std::conditional_t<kKeepPred, WatershedNode, CompactWatershedNode>;
    using Policy = std::conditional_t<kKeepPred, PackedWatershedPolicy<true>, CompactWatershedPolicy>;
    // The set-up and the final copy stay on the caller's thread: they are memory-bound passes next
    // to a serial propagation, and on a busy machine a thread team costs them more than it saves.
    Buffer<Node> node(allocUninitializedArray<Node>(static_cast<std::size_t>(n), function));
    Node *nd = node.get();
    const int *w = basins->val;
    // Marks p as reached: no path is offered to it.
    const auto reach = [nd](int p) {
        if constexpr (kKeepPred) {
            nd[p].reached = 1;
        } else {
            nd[p].weight = kReached;
        }
    };
    for (int p = 0; p < n; p++) {
        if constexpr (kKeepPred) {
            nd[p] = WatershedNode{0, w[p], 0, 0};
        } else {
            nd[p] = CompactWatershedNode{std::max(w[p], 0), 0};
        }
    }
    // Forbidden voxels count as reached.
    for (const vekSet *f = forbidden; f != nullptr; f = f->next) reach(f->elem);

    // The seeds' scratch positions go into a field they no longer need once queued: the
    // predecessor, or the weight (every listed voxel is queued once, and marked reached then).
    int nseeds = 0;
    const Buffer<int> order = seedOrder(
        seeds, nseeds, [nd](int p, int label) { nd[p].label = label; },
        [nd](int p) -> int & {
            if constexpr (kKeepPred) {
                return nd[p].pred;
            } else {
                return nd[p].weight;
            }
        },
        function);
    const Neighborhood nb = neighborhoodOf(A.get(), basins, function);
    Policy policy{nd};
    const auto flood = [&](auto &queue) {
        for (int i = 0; i < nseeds; i++) {
            reach(order[i]);
            queue.insert(order[i], 0);
        }
        // Seeds get predecessor -1; unreached voxels keep 0.
        if constexpr (kKeepPred) {
            for (int i = 0; i < nseeds; i++) nd[order[i]].pred = VEK_NIL;
        }
        propagate(queue, nb, policy);
    };
    // Basins values too wide for a bucket per value are ordered without buckets.
    const int buckets = seededBuckets(basins);
    if (buckets > kMaxBuckets) {
        OrderedFifoQueue queue(function);
        flood(queue);
    } else {
        ChunkedFifoQueue queue(buckets, function);
        flood(queue);
    }

    ImagePtr label(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
    ImagePtr P(kKeepPred ? vekCreateImage(basins->xsize, basins->ysize, basins->zsize) : nullptr);
    int *lv = label->val;
    int *pv = kKeepPred ? P->val : nullptr;
    for (int p = 0; p < n; p++) {
        lv[p] = nd[p].label;
        if constexpr (kKeepPred) pv[p] = nd[p].pred;
    }
    copyVoxelSizes(basins, label.get());
    if constexpr (kKeepPred) *pred = P.release();
    return label.release();
}

// The watershed that also sums the basins values of the cut: a settled voxel meeting a voxel of
// another label when that one leaves the queue, each voxel counted once. Telling settled voxels
// from queued ones takes queue colours, so this one runs over path-value and label images with
// the library's queue.
using LabelOnly = FirstOfferPolicy<MaxArc, Keep<KeepLabel>>;

struct MeanCutPolicy : LabelOnly {
    const int *basins;
    const int *label;
    vekBMap *inCut;
    int count = 0;
    float *sum;
    void declined(int p, int q, const GQueueOps &queue) {
        if (queue.color(q) == VEK_BLACK && label[q] != label[p] && !vekBMapValue(inCut, q)) {
            vekBMapSet1(inCut, q);
            count++;
            *sum += static_cast<float>(basins[q]);
        }
    }
};

// ---- Water cut ----

// The queue of the water cut: (int) sqrt(m M^2) buckets, the largest distance two band vectors with
// components in [0, M] can be apart, the product in single precision as the distances are; at least
// one (small features and images without bands give 0). An image without voxels has no maximum to
// scale by. The count only sizes the start, since the queue grows when the values queued at once
// outgrow it; so a count beyond kWaterCutBuckets (huge or infinite features) starts there, rather
// than filling gigabytes of buckets for the few values that the int path values can ever take.
constexpr int kWaterCutBuckets = 1 << 22;

int waterCutBuckets(const vekMImage *mimg) {
    const float M = mimg->n > 0 ? vekMMaximumValue(mimg, -1) : 0.0f;
    const float product = static_cast<float>(mimg->m) * M * M;
    return std::min(bucketCount(std::sqrt(static_cast<double>(product))), kWaterCutBuckets);
}

// The integer part of a non-negative path value; a value the int range cannot hold is no better
// than the value of an unreached voxel.
inline int truncatedPathValue(float v) {
    return v < 2147483648.0f ? static_cast<int>(v) : INT_MAX;
}

// The max-arc watershed on a multiband image, an arc weighing the Euclidean distance between the
// band vectors of its ends. That weight depends on where the path comes from, so a voxel's first
// offer need not be its best: every neighbour still in the queue or never queued is offered a path,
// and one still queued that takes a better path is taken out and queued again at the tail.
struct WaterCutPolicy : OffersUnsettled {
    static constexpr bool kRequeue = true;
    int *pathval;
    int *label;
    const float *const *features; // one row of m bands per voxel
    int nbands;
    // The larger of the path value and the arc's distance, truncated; a distance that is not a
    // number never wins the comparison, so it leaves the path value as it is.
    int cost(int p, int q, int vp) const {
        const float *a = features[p], *b = features[q];
        float sq = 0.0f;
        for (int k = 0; k < nbands; k++) {
            const float t = b[k] - a[k];
            sq += t * t;
        }
        const float d = std::sqrt(sq);
        const auto v = static_cast<float>(vp);
        return truncatedPathValue(v < d ? d : v);
    }
    bool accepts(int, int q, int offered) const { return offered < pathval[q]; }
    void conquer(int p, int q, int offered) const {
        label[q] = label[p];
        pathval[q] = offered;
    }
    void popped(int) const {}
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, pathval);
        nb.prefetchAround(p, features);
    }
};

// ---- Water gray ----

// vekWaterGray: a voxel leaving the queue unconquered (label -1) is a root: its marker comes back
// down by the one it was raised and it takes the next label; every voxel leaving the queue writes
// its path value into basins. Only voxels still in the queue are offered a path, so the basins
// values read for them are the given ones.
struct WaterGrayPolicy : OffersUnsettled {
    static constexpr bool kRequeue = true;
    int *value; // the marker image, raised by one
    int *basins;
    int *label;
    int next = 1;
    int cost(int, int q, int vp) const { return std::max(vp, basins[q]); }
    bool accepts(int, int q, int offered) const { return offered < value[q]; }
    void conquer(int p, int q, int offered) const {
        label[q] = label[p];
        value[q] = offered;
    }
    void popped(int p) {
        if (label[p] == -1) {
            value[p] = addClamped(value[p], -1);
            label[p] = next++;
        }
        basins[p] = value[p];
    }
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, value);
        nb.prefetchAround(p, basins);
    }
};

// vekWaterGrayForest: the same flooding over the forest's maps; roots are the voxels that leave the
// queue without a predecessor.
struct WaterGrayForestPolicy {
    static constexpr bool kRequeue = true;
    int *pathval;
    const int *weight;
    int *label, *root, *pred;
    int next = 1;
    bool offers(int, int q, int vp, const GQueueOps &) const { return vp < pathval[q]; }
    void declined(int, int, const GQueueOps &) const {}
    int cost(int, int q, int vp) const { return std::max(vp, weight[q]); }
    bool accepts(int, int q, int offered) const { return offered < pathval[q]; }
    void conquer(int p, int q, int offered) const {
        label[q] = label[p];
        root[q] = root[p];
        pred[q] = p;
        pathval[q] = offered;
    }
    void popped(int p) {
        if (pred[p] == VEK_NIL) {
            pathval[p] = addClamped(pathval[p], -1);
            label[p] = next++;
        }
    }
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, pathval);
        nb.prefetchAround(p, weight);
    }
};

// vekDualWaterGray and vekDualWaterGrayOnMask: rising path values, roots raised by one, and each
// voxel leaving the queue writes its value, less `shift`, into domes, which keeps it below any
// later offer.
template <typename Region>
struct DualWaterGrayPolicy {
    static constexpr bool kRequeue = true;
    int *value; // the marker image
    int *domes;
    int *label;
    Region region;
    int shift;
    vekSet **roots;
    int next = 1;
    bool offers(int, int q, int vp, const GQueueOps &) const { return region(q) && value[q] < vp; }
    void declined(int, int, const GQueueOps &) const {}
    int cost(int, int q, int vp) const { return std::min(vp, domes[q]); }
    bool accepts(int, int q, int offered) const { return value[q] < offered; }
    void conquer(int p, int q, int offered) const {
        label[q] = label[p];
        value[q] = offered;
    }
    void popped(int p) {
        if (label[p] == -1) {
            if (roots != nullptr) vekInsertSet(roots, p);
            value[p] = addClamped(value[p], 1);
            label[p] = next++;
        }
        domes[p] = addClamped(value[p], -shift);
    }
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, value);
        nb.prefetchAround(p, domes);
    }
};

// vekWaterDist: rising path values inside each object of `label`, arc weights the distances raised
// by H; a root's value is raised by H when it leaves the queue.
struct WaterDistPolicy {
    static constexpr bool kRequeue = true;
    int *pathval;
    const int *dist;
    const int *label;
    int *result;
    int H;
    int next = 1;
    bool offers(int p, int q, int vp, const GQueueOps &) const {
        return label[q] == label[p] && pathval[q] < vp;
    }
    void declined(int, int, const GQueueOps &) const {}
    int cost(int, int q, int vp) const { return std::min(vp, addClamped(dist[q], H)); }
    bool accepts(int, int q, int offered) const { return pathval[q] < offered; }
    void conquer(int p, int q, int offered) const {
        result[q] = result[p];
        pathval[q] = offered;
    }
    void popped(int p) {
        if (result[p] == -1) {
            pathval[p] = addClamped(pathval[p], H);
            result[p] = next++;
        }
    }
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, pathval);
        nb.prefetchAround(p, label);
    }
};

// The dual water gray over the voxels inside `region` (all of them for Everywhere); `shift` is what
// the value written into domes lies below the final path value.
template <typename Region>
vekImage *dualWaterGray(vekImage *domes, vekImage *marker, const vekAdjRel *A, Region region, int shift,
                        vekSet **roots, const char *function) {
    requireImage(domes, function, "Domes Image");
    requireImage(marker, function, "Marker Image");
    vekVerifyImageDomains(domes, marker, function);
    requireAdjRel(A, function);
    const int n = domes->n;
    int *mv = marker->val, *dv = domes->val;
    for (int p = 0; p < n; p++) {
        if (region(p)) {
            mv[p] = addClamped(mv[p], 1);
            dv[p] = addClamped(dv[p], 1);
        }
    }
    ImagePtr label(vekCreateImage(domes->xsize, domes->ysize, domes->zsize));
    int *lv = label->val;
    const QueueSizing size = sizedFor(bucketsAbove(vekMaximumValue(domes), 1));
    OwnedQueue Q(vekCreateGQueue(size.buckets, n, mv));
    Q.Q->removal_policy = VEK_REMOVE_MAX;
    GQueueOps queue(&Q.Q, mv, size.ordered);
    for (int p = 0; p < n; p++) {
        if (!region(p)) continue;
        mv[p] = addClamped(mv[p], -1);
        lv[p] = -1;
        queue.insert(p, mv[p]);
    }
    const Neighborhood nb = neighborhoodOf(A, domes, function);
    DualWaterGrayPolicy<Region> policy{mv, dv, lv, region, shift, roots};
    propagate(queue, nb, policy);
    copyVoxelSizes(domes, label.get());
    return label.release();
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

vekImage *vekWatershed(vekImage *basins, vekAdjRel *Ain, vekLabeledSet *seeds, vekSet *forbidden) {
    return packedWatershed<false>(basins, Ain, seeds, forbidden, nullptr, "vekWatershed");
}

vekImage *vekWatershedWithPredMap(vekImage *basins, vekAdjRel *Ain, vekLabeledSet *seeds, vekSet *forbidden,
                                  vekImage **pred) {
    return packedWatershed<true>(basins, Ain, seeds, forbidden, pred, "vekWatershedWithPredMap");
}

vekImage *vekWaterCut(const vekMImage *mimg, const vekAdjRel *Ain, const vekLabeledSet *seeds,
                      const vekSet *forbidden) {
    constexpr const char *fn = "vekWaterCut";
    requireMImage(mimg, fn);
    requireAdjRelOrNull(Ain, fn);
    const Relation A = Relation::orDefault(Ain, mimg->zsize, 1.0f, 1.0f);
    const int n = static_cast<int>(mimg->n);
    checkElements(seeds, n, fn);
    checkElements(forbidden, n, fn);
    requireFiniteBands(mimg, fn);
    // Path values start at INT_MAX, forbidden voxels at INT_MIN (no offer beats it), seeds at 0.
    ImagePtr label(vekCreateImage(mimg->xsize, mimg->ysize, mimg->zsize));
    ImagePtr pathval(vekCreateImage(mimg->xsize, mimg->ysize, mimg->zsize));
    int *pv = pathval->val, *lv = label->val;
    for (int p = 0; p < n; p++) pv[p] = INT_MAX;
    for (const vekSet *f = forbidden; f != nullptr; f = f->next) pv[f->elem] = INT_MIN;
    OwnedQueue Q(vekCreateGQueue(waterCutBuckets(mimg), n, pv));
    GQueueOps queue(&Q.Q, pv);
    // A voxel listed again is taken out and queued at the tail with the later entry's label.
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int p = s->elem;
        if (queue.color(p) == VEK_GRAY) queue.takeOut(p);
        lv[p] = s->label;
        pv[p] = 0;
        queue.insert(p, 0);
    }
    const Neighborhood nb = neighborhoodOf(A.get(), label.get(), fn);
    WaterCutPolicy policy{{}, pv, lv, mimg->val, static_cast<int>(mimg->m)};
    propagate(queue, nb, policy);
    copyVoxelSizes(mimg, label.get());
    return label.release();
}

vekImage *vekWatershedMeanCut(vekImage *basins, vekAdjRel *Ain, vekLabeledSet *seeds, vekSet *forbidden,
                              float *mean_cut) {
    constexpr const char *fn = "vekWatershedMeanCut";
    requireImage(basins, fn, "Gradient Image");
    requireAdjRelOrNull(Ain, fn);
    const Relation A = Relation::orDefault(Ain, basins->zsize, 1.5f, 1.0f);
    const int n = basins->n;
    checkElements(seeds, n, fn);
    checkElements(forbidden, n, fn);
    // Path values start at INT_MAX, forbidden voxels at INT_MIN (no offer beats it), seeds at 0.
    ImagePtr label(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
    ImagePtr pathval(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
    int *pv = pathval->val, *lv = label->val;
    for (int p = 0; p < n; p++) pv[p] = INT_MAX;
    for (const vekSet *f = forbidden; f != nullptr; f = f->next) pv[f->elem] = INT_MIN;
    int nseeds = 0;
    const Buffer<int> order = seedOrder(
        seeds, nseeds, [lv](int p, int l) { lv[p] = l; }, [pv](int p) -> int & { return pv[p]; }, fn);
    for (int i = 0; i < nseeds; i++) pv[order[i]] = 0;
    const QueueSizing size = sizedFor(seededBuckets(basins));
    OwnedQueue Q(vekCreateGQueue(size.buckets, n, pv));
    GQueueOps queue(&Q.Q, pv, size.ordered);
    for (int i = 0; i < nseeds; i++) queue.insert(order[i], 0);

    BMapPtr inCut(vekCreateBMap(n));
    const Neighborhood nb = neighborhoodOf(A.get(), basins, fn);
    MeanCutPolicy policy{{pv, MaxArc{basins->val}, keep(KeepLabel{lv})}, basins->val, lv, inCut.get(), 0, mean_cut};
    propagate(queue, nb, policy);
    if (policy.count >= 2) *mean_cut /= static_cast<float>(policy.count);
    copyVoxelSizes(basins, label.get());
    return label.release();
}

void vekDiffWatershed(vekImageForest *fst, vekLabeledSet *seed, vekSet *trees_for_removal) {
    constexpr const char *fn = "vekDiffWatershed";
    requireImageForest(fst, fn);
    const int n = fst->img->n;
    checkElements(seed, n, fn);
    checkElements(trees_for_removal, n, fn);
    vekSet *frontier = trees_for_removal != nullptr ? vekTreeRemoval(fst, trees_for_removal) : nullptr;
    diffWatershed(fst, seed, frontier, MaxArc{fst->img->val}, fn);
}

vekImage *vekWaterGray(vekImage *basins, vekImage *marker, const vekAdjRel *A) {
    constexpr const char *fn = "vekWaterGray";
    requireImage(basins, fn, "Gradient Image");
    requireImage(marker, fn, "Marker Image");
    vekVerifyImageDomains(basins, marker, fn);
    requireAdjRel(A, fn);
    const int n = basins->n;
    int *mv = marker->val;
    ImagePtr label(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
    int *lv = label->val;
    const QueueSizing size = sizedFor(bucketsAbove(vekMaximumValue(marker), 2));
    OwnedQueue Q(vekCreateGQueue(size.buckets, n, mv));
    GQueueOps queue(&Q.Q, mv, size.ordered);
    for (int p = 0; p < n; p++) {
        mv[p] = addClamped(mv[p], 1);
        lv[p] = -1;
        queue.insert(p, mv[p]);
    }
    const Neighborhood nb = neighborhoodOf(A, basins, fn);
    WaterGrayPolicy policy{{}, mv, basins->val, lv};
    propagate(queue, nb, policy);
    copyVoxelSizes(basins, label.get());
    return label.release();
}

void vekWaterGrayForest(vekImageForest *fst, const vekImage *marker) {
    constexpr const char *fn = "vekWaterGrayForest";
    requireImageForest(fst, fn);
    requireImage(marker, fn, "Marker Image");
    vekVerifyImageDomains(fst->img, marker, fn);
    const int n = fst->img->n;
    int *pathval = fst->pathval->val;
    const int *mv = marker->val;
    GQueueOps queue(&fst->Q, pathval);
    for (int p = 0; p < n; p++) {
        pathval[p] = addClamped(mv[p], 1);
        queue.insert(p, pathval[p]);
    }
    const Neighborhood nb = neighborhoodOf(fst->A, fst->img, fn);
    WaterGrayForestPolicy policy{pathval, fst->img->val, fst->label->val, fst->root->val, fst->pred->val};
    propagate(queue, nb, policy);
}

vekImage *vekDualWaterGray(vekImage *domes, vekImage *marker, const vekAdjRel *A) {
    return dualWaterGray(domes, marker, A, Everywhere{}, 1, nullptr, "vekDualWaterGray");
}

vekImage *vekDualWaterGrayOnMask(vekImage *domes, vekImage *marker, const vekImage *mask, const vekAdjRel *A,
                                 vekSet **roots) {
    requireImage(domes, "vekDualWaterGrayOnMask", "Domes Image");
    requireImage(mask, "vekDualWaterGrayOnMask", "Mask");
    vekVerifyImageDomains(domes, mask, "vekDualWaterGrayOnMask");
    return dualWaterGray(domes, marker, A, InRegion{mask->val}, 0, roots, "vekDualWaterGrayOnMask");
}

vekImage *vekWaterDist(const vekImage *dist, const vekImage *label, int H, const vekAdjRel *A) {
    constexpr const char *fn = "vekWaterDist";
    requireImage(dist, fn, "Distance Image");
    requireImage(label, fn, "Label Image");
    vekVerifyImageDomains(dist, label, fn);
    requireAdjRel(A, fn);
    const int n = dist->n;
    const int *dv = dist->val, *lab = label->val;
    ImagePtr result(vekCreateImage(dist->xsize, dist->ysize, dist->zsize));
    ImagePtr pathval(vekCreateImage(dist->xsize, dist->ysize, dist->zsize));
    int *rv = result->val, *pv = pathval->val;
    const QueueSizing size =
        sizedFor(bucketCount(static_cast<double>(vekMaximumValue(dist)) + static_cast<double>(H) + 1.0));
    OwnedQueue Q(vekCreateGQueue(size.buckets, n, pv));
    Q.Q->removal_policy = VEK_REMOVE_MAX;
    GQueueOps queue(&Q.Q, pv, size.ordered);
    for (int p = 0; p < n; p++) {
        if (lab[p] != 0) {
            rv[p] = -1;
            pv[p] = dv[p];
            queue.insert(p, pv[p]);
        } else {
            pv[p] = INT_MAX;
        }
    }
    const Neighborhood nb = neighborhoodOf(A, dist, fn);
    WaterDistPolicy policy{pv, dv, lab, rv, H};
    propagate(queue, nb, policy);
    copyVoxelSizes(dist, result.get());
    return result.release();
}

} // extern "C"
