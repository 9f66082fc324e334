/*
 * Turns the regions of a label image into graph nodes and spreads seed labels over them by
 * optimum-path forests. Label l of the image stands for node l - 1 and for sample l - 1 of the
 * data set, and that shift by one links the three throughout. The classifications reset or reuse
 * the graph's path state, plant the seeds, then let a shared propagation loop call back into a
 * policy that prices and takes arcs; results land in the samples' label and weight. The remaining
 * functions work on images: majority classes, region centres, seed-driven refinement of a
 * segmentation and a per-region probability map.
 */
#include "vekRegion.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>

#include "core/detail/convert.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/checks.hpp"
#include "forest/detail/distance.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/regions.hpp"
#include "image/detail/checks.hpp"
#include "vekCompTree.h"
#include "vekImageGradient.h"
#include "vekSeeds.h"
#include "vekWatershed.h"

namespace vek::detail::forest {

// Builds a graph without arcs in which each node is its own root, has no predecessor and has the
// largest float as path value, the state of a region no path has reached. The smart pointer owns
// the half-built graph until release(). Z is stored as a pointer, not copied, and
// vekDestroyRegionGraph does not free it, so the data set must outlive the use of the graph.
vekRegionGraph *newRegionGraph(vekDataSet *Z, int nnodes, const char *function) {
    RegionGraphPtr g(allocArray<vekRegionGraph>(1, function));
    const auto n = static_cast<std::size_t>(nnodes);
    g->Z = Z;
    g->nnodes = nnodes;
    g->node = allocArray<vekRegionGraphNode>(n, function);
    g->root = allocArray<int>(n, function);
    g->pred = allocArray<int>(n, function);
    g->pathval = allocArray<float>(n, function);
    for (int i = 0; i < nnodes; i++) {
        g->root[i] = i;
        g->pred[i] = VEK_NIL;
        g->pathval[i] = FLT_MAX;
    }
    // The heap is created over the pathval array itself, so the array has to exist first and must
    // not be replaced while the heap is in use.
    g->Q = vekCreateFHeap(nnodes, g->pathval);
    return g.release();
}

// Makes one node per sample of Z, so a sample whose label never occurs in the image still gets a
// node, only without neighbours. The arcs come as one flat target array in which the neighbours of
// region a occupy the positions from first[a] up to, but not including, first[a + 1].
vekRegionGraph *regionGraphOf(const vekImage *label, vekDataSet *Z, const vekAdjRel *A, int nthreads,
                              const char *function) {
    RegionGraphPtr g(newRegionGraph(Z, Z->nsamples, function));
    const Neighborhood nb = neighborhoodOf(A, label, function);
    const int *lv = label->val;
    const RegionArcs arcs = touchingRegions(nb, label->n, g->nnodes, [lv](int p) { return lv[p] - 1; }, nthreads,
                                            function);
    // Inserted from the last, so that each set lists its neighbours by increasing index.
    for (int a = 0; a < g->nnodes; a++) {
        for (std::int64_t k = arcs.first[a + 1] - 1; k >= arcs.first[a]; k--) {
            vekInsertSet(&g->node[a].adjacent, arcs.target[k]);
        }
    }
    return g.release();
}

namespace {

// ---- Classification policies of the forest loop ----

using RegionHeap = HeapQueue<vekFHeap>;

// The max-arc path cost: the larger of the path's value and the arc's weight (a NaN weight gives
// NaN, which no path value exceeds, so such an arc conquers nothing).
struct MaxArcCost {
    ArcWeight weight;
    float operator()(int a, int b, float va) const {
        const float w = weight(a, b);
        return va > w ? va : w;
    }
};

// The additive cost of transformed distances: each arc adds 1 - exp(2u)^power, u the arc's weight
// mapped from [dmin, dmax] to [0, -1].
struct TransformedArcCost {
    ArcWeight weight;
    float dmin, range; // range = dmax - dmin, 0 when every arc weighs the same
    double power;
    float operator()(int a, int b, float va) const {
        const float w = weight(a, b);
        // u runs from 0 for the lightest arc to -1 for the heaviest. With dmin 0.2, range 0.4 and
        // power 2, a weight of 0.4 gives u = -0.5, e = exp(-1) = 0.368 and a cost of 1 - 0.135 =
        // 0.865. For a power of zero or more the cost is never negative, so a path does not get
        // cheaper as it grows.
        const float u = range > 0.0f ? -(w - dmin) / range : 0.0f;
        const auto e = static_cast<float>(std::exp(2.0 * static_cast<double>(u)));
        const auto c = static_cast<float>(1.0 - std::pow(static_cast<double>(e), power));
        return va + c;
    }
};

// The heap-based classifications: a region offers every neighbour that has not left the heap the
// path extended by the arc; the neighbour takes a strictly better one (or, with kDifferential, any
// path through its predecessor) with the region's label, and with kTree also its root and the
// region as predecessor. A region's weight becomes 4095 x its path value when it leaves the heap.
template <typename Cost, bool kTree, bool kDifferential>
struct HeapClassPolicy {
    static constexpr bool kRequeue = false;
    vekRegionGraph *g;
    vekSample *sample;
    Cost pathCost;
    // A region that has left the heap is final: its label and path value are no longer up for
    // change in this run.
    bool offers(int, int b, float, const RegionHeap &queue) const { return queue.color(b) != VEK_BLACK; }
    void declined(int, int, const RegionHeap &) const {}
    float cost(int a, int b, float va) const { return pathCost(a, b, va); }
    // The second test matters when a region is reseeded. Say b hangs from a with path value 0.3
    // and a becomes a seed with a new label: the offer is again 0.3, not strictly better, yet b
    // must take it or it would keep the label a had before. It also lets a path value rise when
    // the path behind it has changed.
    bool accepts(int a, int b, float t) const { return g->pathval[b] > t || (kDifferential && g->pred[b] == a); }
    void conquer(int a, int b, float t) const {
        sample[b].label = sample[a].label;
        g->pathval[b] = t;
        if constexpr (kTree) {
            g->root[b] = g->root[a];
            g->pred[b] = a;
        }
    }
    void popped(int a) const { sample[a].weight = 4095.0f * g->pathval[a]; }
    void prefetch(int, const RegionWalk &) const {}
};

// The integer costs of the fast classification, read by its queue.
struct IntValues {
    const int *value;
    int operator()(int p) const { return value[p]; }
};
// 4096 buckets, first in first out, least first; an improved region goes to the tail of its new
// bucket and its earlier entry is skipped, the order of taking it out and queuing it again. Costs
// beyond the buckets (distances above 1) widen the ring silently rather than with a warning at
// every call.
using FastQueue = RingFifoQueue<IntValues>;

// The integer max-arc forest: an arc weighs the integer part of 4095 x the distance.
struct FastClassPolicy {
    static constexpr bool kRequeue = false;
    vekRegionGraph *g;
    vekSample *sample;
    ArcWeight weight;
    int *value;
    // The cost of an extended path is at least va, so a neighbour whose value is already va or
    // less cannot gain. Testing this first saves the distance computation and also passes over
    // regions settled earlier, whose values are no greater than va.
    bool offers(int, int b, int va, const FastQueue &) const { return va < value[b]; }
    void declined(int, int, const FastQueue &) const {}
    int cost(int a, int b, int va) const {
        // Saturated: a distance beyond the int range (or NaN) is an arc no path takes.
        const int m = saturatedInt(static_cast<double>(weight(a, b)) * 4095.0, INT_MAX);
        // A distance of 0.5 gives 2047.5, hence 2047: a path of value 1000 grows to 2047, while
        // one of value 3000 stays at 3000. An arc saturated to INT_MAX never passes the strict
        // test in accepts, since no value is greater.
        return std::max(m, va);
    }
    bool accepts(int, int b, int m) const { return m < value[b]; }
    void conquer(int a, int b, int m) const {
        sample[b].label = sample[a].label;
        value[b] = m;
        g->root[b] = g->root[a];
        g->pred[b] = a;
    }
    void popped(int a) const { sample[a].weight = static_cast<float>(value[a]); }
    void prefetch(int, const RegionWalk &) const {}
};

// Entry checks of the classifications.
void requireClassification(const vekRegionGraph *graph, const vekImage *label_image, const vekLabeledSet *seeds,
                           const char *function) {
    // The order counts: the graph is checked before its Z and nnodes are read for the later
    // checks.
    requireRegionGraph(graph, function);
    requireImage(label_image, function, "Label Image");
    requireRegionSamples(graph->Z, graph->nnodes, function);
    requireSeedRegions(seeds, label_image, graph->nnodes, function);
}

// Plants the seeds of the plain classifications: a region whose label is still -1 takes its first
// seed's label and path value `zero` and enters the queue once (a region already at `zero` is
// queued: values start above it).
template <typename Queue, typename V>
void plantSeeds(const vekLabeledSet *seeds, const vekImage *label_image, vekSample *sample, V *value, V zero,
                Queue &queue) {
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int r = label_image->val[s->elem] - 1;
        // Later seeds in a region that already has a label are ignored, so the order of the seed
        // set decides between conflicting seeds. This is why callers set the labels to -1 and the
        // values above zero beforehand.
        if (sample[r].label != -1) continue;
        // A seed labelled -1 leaves its region looking unseeded, so another seed there gets past
        // the test above. With seeds -1 and then 3 in one region, the first queues it and the
        // second only changes the label to 3, without a second insertion.
        const bool queued = value[r] == zero;
        value[r] = zero;
        sample[r].label = s->label;
        if (!queued) queue.insert(r, zero);
    }
}

// ---- Geodesic centres ----

// Each label's deepest voxel: the squared distance of every voxel to the border of its region,
// then per label 1..n its first voxel of greatest distance (voxel -1 for a label without voxels).
struct Centres {
    int n = 0;
    Buffer<int> voxel, depth;
};

// Runs a squared distance forest inward from the border voxels and keeps a running maximum per
// label. Labels of zero or less get no centre, and n is the largest label present, not the number
// of distinct labels.
Centres geodesicCentres(const vekImage *label, const char *function) {
    const int n = label->n;
    const int *lv = label->val;
    Centres c;
    for (int p = 0; p < n; p++) c.n = std::max(c.n, lv[p]);
    const auto nl = static_cast<std::size_t>(c.n);
    // At least one element is requested, so that an image without positive labels does not ask for
    // an empty array.
    c.voxel.reset(allocArray<int>(std::max<std::size_t>(nl, 1), function));
    c.depth.reset(allocArray<int>(std::max<std::size_t>(nl, 1), function));
    std::fill_n(c.voxel.get(), nl, VEK_NIL);
    // Depth starts below any squared distance, so a region made only of border voxels, all at
    // distance 0, still gets a centre.
    std::fill_n(c.depth.get(), nl, -1);

    const bool planar = label->zsize < 2;
    // A1 finds the border through face neighbours, while A2 carries the distances and also reaches
    // the diagonals: radius sqrt(2) in a planar image, sqrt(3) in a volume.
    const AdjRelPtr A1(planar ? vekCircular(1.0f) : vekSpheric(1.0f));
    const AdjRelPtr A2(planar ? vekCircular(1.4142135f) : vekSpheric(1.7320508f));
    ImagePtr C(newImageLike(label)), R(newImageLike(label));
    int *cv = C->val;
    for (int p = 0; p < n; p++) cv[p] = INT_MAX;
    const Neighborhood border = neighborhoodOf(A1.get(), label, function);
    squaredDistanceForest<false>(
        label, A2.get(), cv, R->val, nullptr, nullptr, NoLimit{},
        [&](auto &&seed) {
            for (int p = 0; p < n; p++) {
                if (border.anyOf(p, [&](int q) { return lv[q] != lv[p]; }, [] { return true; })) seed(p);
            }
        },
        function, SameLabel{lv});
    for (int p = 0; p < n; p++) {
        const int l = lv[p];
        if (l <= 0) continue;
        // The strict comparison keeps the voxel of lowest index among those equally deep, which
        // makes the result repeatable.
        if (cv[p] > c.depth[l - 1]) {
            c.depth[l - 1] = cv[p];
            c.voxel[l - 1] = p;
        }
    }
    return c;
}

// ---- Refined label images ----

// The water gray of the basins from their volume closing at `threshold`.
ImagePtr waterGrayAt(const vekImage *basins, const vekAdjRel *A, int threshold) {
    // vekWaterGray is handed a copy, so the basins remain available to the refinement loop, which
    // calls this again with lower thresholds.
    const ImagePtr closed(vekVolumeClose(basins, threshold, nullptr));
    const ImagePtr arcs(vekCopyImage(basins));
    return ImagePtr(vekWaterGray(arcs.get(), closed.get(), A));
}

// Yields INT_MIN for an image without voxels; the callers either clamp the result or refuse such
// an image.
int maximumOf(const vekImage *img) {
    int m = INT_MIN;
    for (int p = 0; p < img->n; p++) m = std::max(m, img->val[p]);
    return m;
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

// ---- Region graphs ----

vekRegionGraph *vekCreateRegionGraph(vekDataSet *Z, int nnodes) {
    constexpr const char *fn = "vekCreateRegionGraph";
    requireRecord(Z, fn, "Dataset");
    if (nnodes < 0) vekError("Invalid number of nodes: %d", fn, nnodes);
    // More samples than nodes are accepted, but each node needs a sample of the same index.
    if (Z->nsamples < nnodes) vekError("The data set has %d samples for %d regions", fn, Z->nsamples, nnodes);
    return newRegionGraph(Z, nnodes, fn);
}

vekRegionGraph *vekRegionGraphFromLabelImage(const vekImage *label_image, vekDataSet *Z, const vekAdjRel *A) {
    constexpr const char *fn = "vekRegionGraphFromLabelImage";
    requireImage(label_image, fn, "Label Image");
    requireRecord(Z, fn, "Dataset");
    requireAdjRel(A, fn);
    requireRegionLabels(label_image, Z->nsamples, fn);
    // Widened before multiplying, since voxels times neighbours can exceed the int range in a
    // large volume.
    const long long work = static_cast<long long>(label_image->n) * A->n;
    return regionGraphOf(label_image, Z, A, threadsFor(work), fn);
}

// Accepts a null handle, a null graph and a graph whose node array was never allocated. The
// adjacency sets hang from the nodes, so they go before the node array. The caller's pointer is
// cleared, which makes a second call do nothing.
void vekDestroyRegionGraph(vekRegionGraph **graph) {
    if (graph == nullptr || *graph == nullptr) return;
    vekRegionGraph *g = *graph;
    if (g->node != nullptr) {
        for (int i = 0; i < g->nnodes; i++) vekDestroySet(&g->node[i].adjacent);
    }
    std::free(g->node);
    std::free(g->root);
    std::free(g->pred);
    std::free(g->pathval);
    vekDestroyFHeap(&g->Q);
    std::free(g);
    *graph = nullptr;
}

// Gives node type 1 to the regions that touch a different region across a tile boundary. Both
// differences must hold for the same neighbour: a region that merely extends over two tiles is not
// marked by its own voxels. Other node types are left as they are, so marks from an earlier call
// persist.
void vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles(vekRegionGraph *graph, const vekImage *label_image,
                                                          const vekImage *tile_image, const vekAdjRel *A) {
    constexpr const char *fn = "vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles";
    requireRegionGraph(graph, fn);
    requireImage(label_image, fn, "Label Image");
    requireImage(tile_image, fn, "Tile Image");
    requireAdjRel(A, fn);
    requireSameDomain(label_image, tile_image, fn);
    requireRegionLabels(label_image, graph->nnodes, fn);
    const int *lv = label_image->val, *tv = tile_image->val;
    // Workers only ever store 1, so the marks do not depend on who stores first.
    Buffer<unsigned char> border(allocArray<unsigned char>(static_cast<std::size_t>(graph->nnodes), fn));
    unsigned char *mark = border.get();
    const Neighborhood nb = neighborhoodOf(A, label_image, fn);
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        if (around.anyOf([&](int q) { return tv[q] != tv[p] && lv[q] != lv[p]; })) {
#pragma omp atomic write
            mark[lv[p] - 1] = 1;
        }
    });
    for (int i = 0; i < graph->nnodes; i++) {
        if (mark[i] != 0) graph->node[i].node_type = 1;
    }
}

// Returns a bitmap, owned by the caller, with one bit per region, set when the region has a
// neighbour whose sample carries another label. Both ends of such an arc are set, so an arc listed
// from one side only still marks the two regions.
vekBMap *vekAdjacentToDifferentLabels(const vekRegionGraph *graph) {
    constexpr const char *fn = "vekAdjacentToDifferentLabels";
    requireRegionGraph(graph, fn);
    requireRecord(graph->Z, fn, "Dataset");
    if (graph->Z->nsamples < graph->nnodes)
        vekError("The data set has %d samples for %d regions", fn, graph->Z->nsamples, graph->nnodes);
    const vekSample *sample = graph->Z->sample;
    vekBMap *bits = vekCreateBMap(graph->nnodes);
    for (int i = 0; i < graph->nnodes; i++) {
        for (const vekSet *s = graph->node[i].adjacent; s != nullptr; s = s->next) {
            if (sample[s->elem].label == sample[i].label) continue;
            vekBMapSet1(bits, i);
            vekBMapSet1(bits, s->elem);
        }
    }
    return bits;
}

// ---- Superpixel classification ----

void vekSuperpixelClassification(vekRegionGraph *graph, const vekImage *label_image, const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekSuperpixelClassification";
    requireClassification(graph, label_image, seeds, fn);
    vekSample *sample = graph->Z->sample;
    // The whole forest is rebuilt, so nothing from an earlier run may remain in the heap or in the
    // path arrays. A region that no seed reaches ends with label -1 and infinite-like path value
    // FLT_MAX, and its sample weight is not rewritten, because weights are set only on leaving the
    // heap.
    vekResetFHeap(graph->Q);
    for (int i = 0; i < graph->nnodes; i++) {
        graph->pathval[i] = FLT_MAX;
        graph->root[i] = i;
        graph->pred[i] = VEK_NIL;
        sample[i].label = -1;
    }
    {
        RegionHeap queue(graph->Q, fn);
        plantSeeds(seeds, label_image, sample, graph->pathval, 0.0f, queue);
        HeapClassPolicy<MaxArcCost, true, false> policy{graph, sample, MaxArcCost{ArcWeight(graph->Z)}};
        propagate(queue, RegionWalk{graph->node}, policy);
    }
    vekResetFHeap(graph->Q);
}

// Updates the existing forest instead of starting over: labels, path values, roots and
// predecessors are kept, and only the new seeds are put in the queue. Those four must therefore
// agree with each other on entry, as vekSuperpixelClassification leaves them.
void vekDiffSuperpixelClassification(vekRegionGraph *graph, const vekImage *label_image, const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekDiffSuperpixelClassification";
    requireClassification(graph, label_image, seeds, fn);
    // A pass of its own, so that a -1 label is refused before any region has been altered.
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        if (s->label == -1) vekError("This function does not implement seed removal", fn);
    }
    vekSample *sample = graph->Z->sample;
    vekResetFHeap(graph->Q);
    {
        RegionHeap queue(graph->Q, fn);
        for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
            const int r = label_image->val[s->elem] - 1;
            // Gray means that an earlier seed of this call has queued the region, so the first
            // seed wins. Unlike in the full classification the label cannot serve as the test,
            // since regions usually carry one already.
            if (queue.color(r) == VEK_GRAY) continue;
            // A region that belonged to another tree is cut loose here and becomes a root,
            // whatever its former path value was.
            graph->pathval[r] = 0.0f;
            graph->root[r] = r;
            graph->pred[r] = VEK_NIL;
            sample[r].label = s->label;
            queue.insert(r, 0.0f);
        }
        HeapClassPolicy<MaxArcCost, true, true> policy{graph, sample, MaxArcCost{ArcWeight(graph->Z)}};
        propagate(queue, RegionWalk{graph->node}, policy);
    }
    vekResetFHeap(graph->Q);
}

// Same forest as the max-arc classification but with costs rounded down to integers, which allows
// a bucket queue instead of the heap. Distances that differ by less than about 1/4095 may become
// ties.
void vekFastSuperpixelClassification(vekRegionGraph *graph, const vekImage *label_image, const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekFastSuperpixelClassification";
    requireClassification(graph, label_image, seeds, fn);
    vekSample *sample = graph->Z->sample;
    const int n = graph->nnodes;
    // The costs live in this local array, which the queue reads through IntValues. The graph's
    // pathval is not written, so after this call it does not describe the roots and predecessors
    // stored here.
    Buffer<int> value(allocArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) {
        value[i] = INT_MAX;
        graph->root[i] = i;
        graph->pred[i] = VEK_NIL;
        sample[i].label = -1;
    }
    FastQueue queue(4096, IntValues{value.get()}, fn);
    plantSeeds(seeds, label_image, sample, value.get(), 0, queue);
    FastClassPolicy policy{graph, sample, ArcWeight(graph->Z), value.get()};
    propagate(queue, RegionWalk{graph->node}, policy);
}

// Classifies with additive path costs, so many light arcs can cost more than one heavy arc, unlike
// under the max-arc rule. Only labels, weights and path values are produced: root and pred keep
// whatever they held before the call. A larger power brings the cost of an arc closer to 1.
void vekSuperpixelClassificationGeodesic(vekRegionGraph *graph, const vekImage *label_image,
                                         const vekLabeledSet *seeds, float power) {
    constexpr const char *fn = "vekSuperpixelClassificationGeodesic";
    requireClassification(graph, label_image, seeds, fn);
    vekSample *sample = graph->Z->sample;
    const ArcWeight weight(graph->Z);
    vekResetFHeap(graph->Q);
    for (int i = 0; i < graph->nnodes; i++) {
        graph->pathval[i] = FLT_MAX;
        sample[i].label = -1;
    }
    // The range of the arc weights, every arc seen from both ends.
    float dmin = FLT_MAX, dmax = -FLT_MAX;
    for (int a = 0; a < graph->nnodes; a++) {
        for (const vekSet *s = graph->node[a].adjacent; s != nullptr; s = s->next) {
            const float w = weight(a, s->elem);
            // With the running bound as first argument, std::min and std::max keep it when w is
            // NaN, so one such distance does not spoil the range.
            dmin = std::min(dmin, w);
            dmax = std::max(dmax, w);
        }
    }
    // Every arc of one weight (or none): u is 0 rather than a division by zero.
    const float range = dmax > dmin ? dmax - dmin : 0.0f;
    {
        RegionHeap queue(graph->Q, fn);
        plantSeeds(seeds, label_image, sample, graph->pathval, 0.0f, queue);
        HeapClassPolicy<TransformedArcCost, false, false> policy{
            graph, sample, TransformedArcCost{weight, dmin, range, static_cast<double>(power)}};
        propagate(queue, RegionWalk{graph->node}, policy);
    }
    vekResetFHeap(graph->Q);
}

// ---- Regions, samples and label images ----

vekImage *vekSuperpixelLabelImageFromDataset(const vekImage *label_image, const vekDataSet *Z) {
    constexpr const char *fn = "vekSuperpixelLabelImageFromDataset";
    requireImage(label_image, fn, "Label Image");
    requireRecord(Z, fn, "Dataset");
    requireRegionLabels(label_image, Z->nsamples, fn);
    vekImage *out = vekCreateImage(label_image->xsize, label_image->ysize, label_image->zsize);
    const int *lv = label_image->val;
    int *ov = out->val;
    const vekSample *sample = Z->sample;
    const int n = label_image->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // Label 3 reads sample 2. The label check above is what keeps the index in bounds, and a voxel
    // labelled 0 would give index -1.
    for (int p = 0; p < n; p++) ov[p] = sample[lv[p] - 1].label;
    return out;
}

// Votes by voxel count: any nonzero ground-truth value counts for the object, zero for the
// background. The class is 2 only with a strict majority of object voxels, so a region split 5 to
// 5 gets 1, as does a sample that has no voxel. The counters are incremented without being set
// first and so rely on zeroed memory from allocArray.
void vekSetSuperpixelClassesFromGroundTruth(const vekImage *label_image, const vekImage *gt, vekDataSet *Z) {
    constexpr const char *fn = "vekSetSuperpixelClassesFromGroundTruth";
    requireImage(label_image, fn, "Label Image");
    requireImage(gt, fn, "Ground-truth Image");
    requireRecord(Z, fn, "Dataset");
    requireSameDomain(label_image, gt, fn);
    requireRegionLabels(label_image, Z->nsamples, fn);
    const auto ns = static_cast<std::size_t>(Z->nsamples);
    Buffer<int> object(allocArray<int>(ns, fn)), background(allocArray<int>(ns, fn));
    for (int p = 0; p < label_image->n; p++) {
        const int r = label_image->val[p] - 1;
        if (gt->val[p] != 0) {
            object[r]++;
        } else {
            background[r]++;
        }
    }
    for (int r = 0; r < Z->nsamples; r++) Z->sample[r].truelabel = object[r] > background[r] ? 2 : 1;
}

// Returns one seed per label present, placed at its deepest voxel and carrying the region's label.
vekLabeledSet *vekGeodesicCenters(const vekImage *label_image) {
    constexpr const char *fn = "vekGeodesicCenters";
    requireImage(label_image, fn, "Label Image");
    const Centres c = geodesicCentres(label_image, fn);
    // By increasing depth, equal depths by decreasing label, each inserted at the head: the set
    // starts with the deepest region.
    Buffer<int> order(allocArray<int>(std::max<std::size_t>(static_cast<std::size_t>(c.n), 1), fn));
    int k = 0;
    // Filling by decreasing label sets up the ties for the stable sort. With depths 4, 9 and 4 for
    // labels 1, 2 and 3, the array starts as 3, 2, 1 and is sorted to 3, 1, 2; insertion at the
    // head then gives a set that reads 2, 1, 3.
    for (int l = c.n; l >= 1; l--) {
        if (c.voxel[l - 1] != VEK_NIL) order[k++] = l;
    }
    std::stable_sort(order.get(), order.get() + k, [&](int a, int b) { return c.depth[a - 1] < c.depth[b - 1]; });
    LabeledSetPtr out;
    for (int i = 0; i < k; i++) insertSeed(out, c.voxel[order[i] - 1], order[i]);
    return out.release();
}

// Entry l - 1 holds the centre of label l, and the count reported is the largest label. A label
// without voxels keeps its place in the array, with the entry left as allocated, so the positions
// of the others do not shift. The caller may pass a null n_out.
vekVoxel *vekGeodesicCenterVoxelCoords(const vekImage *label_image, int *n_out) {
    constexpr const char *fn = "vekGeodesicCenterVoxelCoords";
    requireImage(label_image, fn, "Label Image");
    const Centres c = geodesicCentres(label_image, fn);
    auto *coords = allocArray<vekVoxel>(std::max<std::size_t>(static_cast<std::size_t>(c.n), 1), fn);
    for (int l = 1; l <= c.n; l++) {
        if (c.voxel[l - 1] != VEK_NIL) coords[l - 1] = vekGetVoxelCoord(label_image, c.voxel[l - 1]);
    }
    if (n_out != nullptr) *n_out = c.n;
    return coords;
}

// Places one seed per label at the mean position of its voxels. The mean is not tied to the
// region's shape, so for a bent or ring-shaped region the seed can fall on a voxel of another
// label.
vekLabeledSet *vekGeometricCenters(const vekImage *label_image) {
    constexpr const char *fn = "vekGeometricCenters";
    requireImage(label_image, fn, "Label Image");
    const int n = label_image->n;
    const int *lv = label_image->val;
    int top = 0;
    for (int p = 0; p < n; p++) top = std::max(top, lv[p]);
    const auto nl = static_cast<std::size_t>(top) + 1;
    // Indexed by the label itself, with slot 0 unused. The sums are 64-bit because coordinates
    // added over a large region can exceed an int.
    Buffer<std::int64_t> sx(allocArray<std::int64_t>(nl, fn)), sy(allocArray<std::int64_t>(nl, fn)),
        sz(allocArray<std::int64_t>(nl, fn)), count(allocArray<std::int64_t>(nl, fn));
    const int xs = label_image->xsize, plane = label_image->xsize * label_image->ysize;
    for (int p = 0; p < n; p++) {
        const int l = lv[p];
        if (l <= 0) continue;
        const int z = p / plane, r = p % plane;
        sx[l] += r % xs;
        sy[l] += r / xs;
        sz[l] += z;
        count[l]++;
    }
    LabeledSetPtr out;
    for (int l = 1; l <= top; l++) {
        if (count[l] == 0) continue;
        // Integer division drops the fraction: voxels at x = 2, 3 and 5 sum to 10 and give 3. The
        // result stays between the region's least and greatest coordinate, so the voxel index
        // built from it lies in the image.
        const auto x = static_cast<int>(sx[l] / count[l]), y = static_cast<int>(sy[l] / count[l]),
                   z = static_cast<int>(sz[l] / count[l]);
        insertSeed(out, x + xs * y + plane * z, l);
    }
    return out.release();
}

// Segments at the given volume threshold, then splits again only the regions that contain seeds of
// different labels, lowering the threshold at each round. It stops when no conflict is left, when
// max_refinements rounds are made or after a round at threshold 1. The basins are computed once
// and reused by all rounds.
vekImage *vekCreateRefinedLabelImage(const vekImage *image, const vekLabeledSet *seeds, int volume_threshold,
                                     int max_refinements, float adj_radius, float volume_ratio) {
    constexpr const char *fn = "vekCreateRefinedLabelImage";
    requireImage(image, fn);
    checkElements(seeds, image->n, fn);
    // Written as a negated comparison so that a NaN ratio is refused too. A ratio below 1 makes
    // the threshold shrink from round to round.
    if (max_refinements < 0 || !(volume_ratio < 1.0f)) vekError("Invalid parameters.", fn);
    const AdjRelPtr A(vekCircular(adj_radius));
    const ImagePtr basins(vekImageBasins(image, A.get()));
    ImagePtr L = waterGrayAt(basins.get(), A.get(), volume_threshold);
    if (max_refinements == 0 || volume_threshold <= 1) return L.release();
    const AdjRelPtr A1(vekCircular(1.0f));
    int threshold = volume_threshold;
    for (int made = 0;;) {
        const int n = std::max(maximumOf(L.get()), 0);
        // The first seed label met in each region, -1 for none yet (a label of its own, so that
        // seeds labelled 0 count like any other), and the regions that meet a second label.
        Buffer<int> first(allocArray<int>(std::max<std::size_t>(static_cast<std::size_t>(n), 1), fn));
        Buffer<unsigned char> conflict(allocArray<unsigned char>(std::max<std::size_t>(static_cast<std::size_t>(n), 1), fn));
        std::fill_n(first.get(), n, -1);
        bool any = false;
        for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
            const int r = L->val[s->elem] - 1;
            if (r < 0) continue;
            if (first[r] == -1) {
                first[r] = s->label;
            } else if (first[r] != s->label) {
                conflict[r] = 1;
                any = true;
            }
        }
        if (!any) break;
        // With a ratio of 0.5, a threshold of 5 becomes 2 (2.5 truncated) and then 1. Products
        // below 1, negative ones included, are raised to 1.
        const float product = static_cast<float>(threshold) * volume_ratio;
        threshold = product >= 1.0f ? static_cast<int>(product) : 1;
        made++;
        const bool again = threshold > 1 && made < max_refinements;
        const ImagePtr G = waterGrayAt(basins.get(), A.get(), threshold);
        int *lv = L->val;
        for (int p = 0; p < L->n; p++) {
            // The offset n lifts the new values above the labels 1 to n of the kept regions: with
            // n = 40, water gray 7 becomes 47. Regions without conflict keep their voxels
            // unchanged.
            if (lv[p] >= 1 && conflict[lv[p] - 1] != 0) lv[p] = n + G->val[p];
        }
        // The new image is computed from the old one before reset frees it. The next round
        // measures its maximum label afresh, because the numbering may have changed.
        L.reset(vekRelabelRegions(L.get(), A1.get()));
        if (!again) break;
    }
    return L.release();
}

// Writes for each voxel the complement of its own label's probability, scaled by norm_val, so a
// voxel that fits its region well comes out dark. With decrement, label 1 reads band 0; without
// it, label 0 does.
vekImage *vekJoinProbabilityRegions(const vekMImage *prob, const vekImage *label, int norm_val, bool decrement) {
    constexpr const char *fn = "vekJoinProbabilityRegions";
    requireMImage(prob, fn, "Probability Map");
    requireImage(label, fn, "Label Image");
    requireSameDomain(prob, label, fn);
    const int shift = decrement ? 1 : 0;
    // Computed in 64 bits, as the maximum plus one could overflow an int. A maximum label of 3
    // calls for 3 bands with decrement and 4 without.
    const long long classes = static_cast<long long>(maximumOf(label)) + 1 - shift;
    if (label->n == 0 || classes != static_cast<long long>(prob->m))
        vekError("Number of labels must equal to the probability map number of bands (classes)", fn);
    vekImage *out = vekCreateImage(label->xsize, label->ysize, label->zsize);
    const int *lv = label->val;
    int *ov = out->val;
    const int n = label->n;
    const auto norm = static_cast<float>(norm_val);
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const int c = lv[p] - shift;
        // Label 0 under decrement has no band; it gets the full norm_val, the same as a
        // probability of zero.
        if (c < 0) {
            ov[p] = norm_val;
            continue;
        }
        // A probability of 0.25 with norm_val 4000 gives 0.75 x 4000 = 3000.
        ov[p] = saturatedInt((1.0f - prob->val[p][c]) * norm, 0);
    }
    return out;
}

} // extern "C"
