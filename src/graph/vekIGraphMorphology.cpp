// Morphology and structure on image graphs: component trees of the node weights and the connected
// filters on them, reconstructions and the water-gray transforms, the minimum spanning tree, domes
// and basins, and the clustering of the voxels left out of the graph.
//
// The trees are the image builder (forest/detail/comptree.hpp) over the graph's neighbour walk; the
// reconstructions and the spanning tree are the forest loop with the library's binary heap.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/detail/checks.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/comptree.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "graph/detail/igraph.hpp"
#include "image/detail/arith.hpp"
#include "vekDialog.h"
#include "vekIGraph.h"
#include "vekSet.h"

using namespace vek::detail;
using namespace vek::detail::graph;

namespace {

bool isSparse(const vekIGraph *g) { return g->type == VEK_EXPLICIT || g->type == VEK_IMPLICIT; }

// ---- Component trees and connected filters ----

// The node values of the trees: the weights truncated toward zero. Truncation is defined only for
// finite weights inside the int range, so anything else stops here rather than producing an
// arbitrary value (and an arbitrary number of queue buckets).
Buffer<int> nodeValues(const vekIGraph *g, const char *function) {
    const int n = g->nnodes;
    Buffer<int> v(allocArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), function));
    for (int s = 0; s < n; s++) {
        const double w = g->node[s].weight;
        if (!(w > -2147483649.0 && w < 2147483648.0)) {
            vekError("Node %d has weight %g, which is not finite or lies outside the int range", function, s, w);
        }
        v[s] = static_cast<int>(w);
    }
    return v;
}

template <bool kMax>
vekCompTree *graphTree(const vekIGraph *g, const char *function) {
    requireIGraph(g, function);
    if (!isSparse(g)) vekError("Invalid graph type for tree creation", function);
    const Buffer<int> value = nodeValues(g, function);
    forest::CompTreePtr tree(allocArray<vekCompTree>(1, function));
    tree->index = vekCreateImage(g->nnodes, 1, 1);
    withWalk<Kinds::kSparse>(g, function, [&](const auto &walk) {
        forest::buildTreeOver<kMax>(tree.get(), value.get(), g->nnodes, walk, function);
    });
    return tree.release();
}

// The marker of an area or volume filter: an opening's values on the max-tree (the weights become
// marker + 1), or a closing's values + 1 on the min-tree (the weights stay).
template <bool kOpen>
float *attributeMarker(vekIGraph *g, forest::Attribute attribute, int thres, const char *function) {
    forest::CompTreePtr tree(graphTree<kOpen>(g, function));
    const int n = g->nnodes;
    float *marker = allocArray<float>(static_cast<std::size_t>(n > 0 ? n : 1), function);
    if (n == 0) return marker;
    const Buffer<int> level = forest::filteredLevels(tree.get(), attribute, thres, function);
    const int *index = tree->index->val;
    for (int s = 0; s < n; s++) {
        const int l = level[index[s]];
        if constexpr (kOpen) {
            marker[s] = static_cast<float>(l);
            g->node[s].weight = marker[s] + 1.0f;
        } else {
            // l is a node value, inside the range the weights were checked for, so l + 1 fits.
            marker[s] = static_cast<float>(l + 1);
        }
    }
    return marker;
}

// The marker offset H + 1 of the height and depth markers, without overflow at INT_MAX.
float heightOffset(int H) { return static_cast<float>(std::int64_t{H} + 1); }

// ---- Reconstructions ----

// A node that leaves the heap without a predecessor is a regional extremum of the marker: it takes
// its own weight and the next label. Every node still to leave is offered the node's value clipped
// by its own weight (from above for the inferior reconstruction, from below for the superior) and
// takes it when it is better than its value so far.
template <bool kInf, typename Walk>
struct ReconstructionPolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false;
    vekIGraph *g;
    const Walk &walk;
    double *value; // per node: the reconstructed value so far
    int counter = 1;

    void popped(int s) {
        const int p = walk.voxel(s);
        if (g->pred[p] == VEK_NIL) {
            value[s] = g->node[s].weight;
            g->label[p] = counter++;
        }
        g->pvalue[p] = value[s];
    }
    double cost(int, int t, double vs) const {
        const double w = g->node[t].weight;
        if constexpr (kInf) {
            return vs < w ? vs : w;
        } else {
            return vs > w ? vs : w;
        }
    }
    bool accepts(int, int t, double m) const { return kInf ? m > value[t] : m < value[t]; }
    void conquer(int s, int t, double m) const {
        const int p = walk.voxel(s), q = walk.voxel(t);
        value[t] = m;
        g->label[q] = g->label[p];
        g->root[q] = g->root[p];
        g->pred[q] = p;
    }
    void prefetch(int, const Walk &) const {}
};

template <bool kInf>
void reconstruct(vekIGraph *g, const float *marker, const char *function) {
    requireIGraph(g, function);
    requireArg(marker, "Marker", function);
    if (!isSparse(g)) vekError("Invalid graph type", function);
    const int n = g->nnodes;
    for (int s = 0; s < n; s++) {
        const bool ok = kInf ? marker[s] < g->node[s].weight : marker[s] > g->node[s].weight;
        if (!ok) {
            vekError(kInf ? "Weight marker must be less than weight" : "Weight marker must be greater than weight",
                     function);
        }
    }
    if (n == 0) return;
    Buffer<double> cost(allocArray<double>(static_cast<std::size_t>(n), function));
    for (int s = 0; s < n; s++) {
        const int p = g->node[s].voxel;
        cost[s] = marker[s];
        g->pred[p] = VEK_NIL;
        g->root[p] = p;
    }
    const DHeapPtr H(vekCreateDHeap(n, cost.get()));
    H->removal_policy = kInf ? VEK_REMOVE_MAX : VEK_REMOVE_MIN;
    withWalk<Kinds::kSparse>(g, function, [&](const auto &walk) {
        using Walk = std::decay_t<decltype(walk)>;
        forest::HeapQueue<vekDHeap> queue(H.get(), function);
        for (int s = 0; s < n; s++) queue.insert(s, cost[s]);
        ReconstructionPolicy<kInf, Walk> policy{{}, g, walk, cost.get()};
        forest::propagate(queue, walk, policy);
    });
}

// Lowers every node's weight and pvalue by d, after a dual water gray.
void lowerBy(vekIGraph *g, float d) {
    for (int s = 0; s < g->nnodes; s++) {
        g->node[s].weight -= d;
        g->pvalue[g->node[s].voxel] -= d;
    }
}

// 255 at the node voxels that are their own roots.
vekImage *rootImage(const vekIGraph *g) {
    const vekImage *d = g->index;
    vekImage *out = newImageLike(d);
    for (int s = 0; s < g->nnodes; s++) {
        const int p = g->node[s].voxel;
        if (g->root[p] == p) out->val[p] = 255;
    }
    return out;
}

// ---- Spanning tree ----

// Prim's algorithm as a forest: a node's value is the lightest arc reaching it from the tree so far,
// and a node joins the tree, with the arc to its predecessor, when it leaves the heap.
template <typename Walk>
struct SpanningTreePolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false;
    vekIGraph *tree; // the copy receiving the edges and the maps
    const Walk &walk;
    Features F;
    double *key;

    void popped(int s) {
        const int pred = tree->pred[walk.voxel(s)];
        if (pred == VEK_NIL) return;
        const int u = walk.nodeOf(pred);
        vekInsertSet(&tree->node[u].adj, s);
        vekInsertSet(&tree->node[s].adj, u);
    }
    double cost(int s, int t, double) const {
        return featDistance(F.row(walk.voxel(s)), F.row(walk.voxel(t)), F.nfeats);
    }
    bool accepts(int, int t, double d) const { return d < key[t]; }
    void conquer(int s, int t, double d) const {
        const int q = walk.voxel(t);
        key[t] = d;
        tree->pvalue[q] = d;
        tree->pred[q] = walk.voxel(s);
    }
    void prefetch(int, const Walk &) const {}
};

// ---- Domes ----

// Each node's sum of feature distances to its neighbours.
template <typename Walk>
void dissimilaritySums(vekIGraph *g, const Walk &walk) {
    const Features F = featuresOf(g);
    for (int s = 0; s < g->nnodes; s++) {
        const float *fs = F.row(walk.voxel(s));
        float sum = 0.0f;
        walk.forEach(s, [&](int t, int) { sum += featDistance(fs, F.row(walk.voxel(t)), F.nfeats); });
        g->node[s].weight = sum;
    }
}

} // namespace

extern "C" {

vekCompTree *vekIGraphCreateMaxTree(const vekIGraph *igraph) { return graphTree<true>(igraph, "vekIGraphCreateMaxTree"); }

vekCompTree *vekIGraphCreateMinTree(const vekIGraph *igraph) {
    return graphTree<false>(igraph, "vekIGraphCreateMinTree");
}

float *vekIGraphAreaOpen(vekIGraph *igraph, int area_thres) {
    return attributeMarker<true>(igraph, forest::Attribute::Area, area_thres, "vekIGraphAreaOpen");
}

float *vekIGraphVolumeOpen(vekIGraph *igraph, int volume_thres) {
    return attributeMarker<true>(igraph, forest::Attribute::Volume, volume_thres, "vekIGraphVolumeOpen");
}

float *vekIGraphAreaClose(vekIGraph *igraph, int area_thres) {
    return attributeMarker<false>(igraph, forest::Attribute::Area, area_thres, "vekIGraphAreaClose");
}

float *vekIGraphVolumeClose(vekIGraph *igraph, int volume_thres) {
    return attributeMarker<false>(igraph, forest::Attribute::Volume, volume_thres, "vekIGraphVolumeClose");
}

float *vekIGraphWeightMarkerByHeight(vekIGraph *igraph, int H) {
    constexpr const char *fn = "vekIGraphWeightMarkerByHeight";
    requireIGraphArrays(igraph, fn);
    const int n = igraph->nnodes;
    float *marker = allocArray<float>(static_cast<std::size_t>(n > 0 ? n : 1), fn);
    const float d = heightOffset(H);
    for (int s = 0; s < n; s++) {
        marker[s] = igraph->node[s].weight;
        igraph->node[s].weight += d;
    }
    return marker;
}

float *vekIGraphWeightMarkerByDepth(vekIGraph *igraph, int H) {
    constexpr const char *fn = "vekIGraphWeightMarkerByDepth";
    requireIGraphArrays(igraph, fn);
    const int n = igraph->nnodes;
    float *marker = allocArray<float>(static_cast<std::size_t>(n > 0 ? n : 1), fn);
    const float d = heightOffset(H);
    for (int s = 0; s < n; s++) marker[s] = igraph->node[s].weight + d;
    return marker;
}

void vekIGraphInfRec(vekIGraph *igraph, const float *marker) { reconstruct<true>(igraph, marker, "vekIGraphInfRec"); }

void vekIGraphSupRec(vekIGraph *igraph, const float *marker) { reconstruct<false>(igraph, marker, "vekIGraphSupRec"); }

void vekIGraphDualWaterGray(vekIGraph *igraph, int criterion, int thres) {
    constexpr const char *fn = "vekIGraphDualWaterGray";
    requireIGraph(igraph, fn);
    float *marker = nullptr;
    float d = 1.0f;
    switch (criterion) {
    case 0:
        marker = vekIGraphWeightMarkerByHeight(igraph, thres);
        d = heightOffset(thres);
        break;
    case 1:
        marker = vekIGraphAreaOpen(igraph, thres);
        break;
    case 2:
        marker = vekIGraphVolumeOpen(igraph, thres);
        break;
    default:
        vekError("Invalid criterion", fn);
        return;
    }
    const Buffer<float> owned(marker);
    vekIGraphInfRec(igraph, marker);
    lowerBy(igraph, d);
}

void vekIGraphWaterGray(vekIGraph *igraph, int criterion, int thres) {
    constexpr const char *fn = "vekIGraphWaterGray";
    requireIGraph(igraph, fn);
    float *marker = nullptr;
    switch (criterion) {
    case 0:
        marker = vekIGraphWeightMarkerByDepth(igraph, thres);
        break;
    case 1:
        marker = vekIGraphAreaClose(igraph, thres);
        break;
    case 2:
        marker = vekIGraphVolumeClose(igraph, thres);
        break;
    default:
        vekError("Invalid criterion", fn);
        return;
    }
    const Buffer<float> owned(marker);
    vekIGraphSupRec(igraph, marker);
}

vekImage *vekIGraphWeightMinima(vekIGraph *igraph) {
    requireIGraph(igraph, "vekIGraphWeightMinima");
    vekIGraphWaterGray(igraph, 0, 1);
    return rootImage(igraph);
}

vekImage *vekIGraphWeightMaxima(vekIGraph *igraph) {
    requireIGraph(igraph, "vekIGraphWeightMaxima");
    vekIGraphDualWaterGray(igraph, 0, 1);
    return rootImage(igraph);
}

vekIGraph *vekIGraphMST(const vekIGraph *igraph) {
    constexpr const char *fn = "vekIGraphMST";
    requireIGraph(igraph, fn);
    if (igraph->type != VEK_COMPLETE && !isSparse(igraph)) vekError("Invalid graph type", fn);
    IGraphPtr tree(vekCopyIGraph(igraph));
    if (tree->type == VEK_IMPLICIT) {
        vekDestroyAdjRel(&tree->A);
    } else {
        for (int s = 0; s < tree->nnodes; s++) vekDestroySet(&tree->node[s].adj);
    }
    tree->type = VEK_EXPLICIT;
    const int n = tree->nnodes;
    if (n == 0) return tree.release();
    Buffer<double> key(allocArray<double>(static_cast<std::size_t>(n), fn));
    for (int s = 0; s < n; s++) {
        const int p = tree->node[s].voxel;
        key[s] = DBL_MAX;
        tree->pvalue[p] = DBL_MAX;
        tree->marker[p] = 0;
        tree->label[p] = 0;
        tree->root[p] = p;
        tree->pred[p] = VEK_NIL;
    }
    key[0] = 0.0;
    tree->pvalue[tree->node[0].voxel] = 0.0;
    const DHeapPtr H(vekCreateDHeap(n, key.get()));
    withWalk(igraph, fn, [&](const auto &walk) {
        using Walk = std::decay_t<decltype(walk)>;
        forest::HeapQueue<vekDHeap> queue(H.get(), fn);
        queue.insert(0, 0.0);
        SpanningTreePolicy<Walk> policy{{}, tree.get(), walk, featuresOf(igraph), key.get()};
        forest::propagate(queue, walk, policy);
    });
    return tree.release();
}

void vekIGraphDomes(vekIGraph *igraph) {
    constexpr const char *fn = "vekIGraphDomes";
    requireIGraph(igraph, fn);
    if (!isSparse(igraph)) vekError("Invalid graph type for pdf estimation", fn);
    withWalk<Kinds::kSparse>(igraph, fn, [&](const auto &walk) { dissimilaritySums(igraph, walk); });
    const int n = igraph->nnodes;
    float maxSum = 0.0f, minSum = FLT_MAX;
    for (int s = 0; s < n; s++) {
        const float w = igraph->node[s].weight;
        if (w > maxSum) maxSum = w;
        if (w < minSum) minSum = w;
    }
    if (maxSum > minSum) {
        for (int s = 0; s < n; s++) {
            const float ratio = (maxSum - igraph->node[s].weight) / (maxSum - minSum);
            igraph->node[s].weight = static_cast<float>(static_cast<double>(ratio) * 4094.0 + 1.0);
        }
    }
    if (igraph->type != VEK_EXPLICIT) return;
    // Plateaus are made symmetric: a neighbour of equal weight lists the node back.
    for (int i = 0; i < n; i++) {
        for (const vekSet *a = igraph->node[i].adj; a != nullptr; a = a->next) {
            const int j = a->elem;
            requireNode(j, igraph, fn);
            if (std::fabs(igraph->node[i].weight - igraph->node[j].weight) < 1e-7f &&
                !vekSetHasElement(igraph->node[j].adj, i)) {
                vekInsertSet(&igraph->node[j].adj, i);
            }
        }
    }
}

void vekIGraphBasins(vekIGraph *igraph) {
    vekIGraphDomes(igraph);
    for (int s = 0; s < igraph->nnodes; s++) igraph->node[s].weight = 4095.0f - igraph->node[s].weight;
}

void vekIGraphClusterVoxelsByMaxArcWeight(vekIGraph *igraph, char increasing) {
    constexpr const char *fn = "vekIGraphClusterVoxelsByMaxArcWeight";
    requireIGraph(igraph, fn);
    if (igraph->type != VEK_EXPLICIT) vekError("Graph must be explicit", fn);
    const int n = igraph->nnodes;
    if (n == 0) return;
    const Features F = featuresOf(igraph);
    const vekINode *node = igraph->node;
    // Each node covers the feature ball out to its farthest neighbour.
    Buffer<float> radius(allocArray<float>(static_cast<std::size_t>(n), fn));
    for (int s = 0; s < n; s++) {
        const float *fs = F.row(node[s].voxel);
        float r = 0.0f;
        for (const vekSet *a = node[s].adj; a != nullptr; a = a->next) {
            requireNode(a->elem, igraph, fn);
            const float d = featDistance(fs, F.row(node[a->elem].voxel), F.nfeats);
            if (d > r) r = d;
        }
        radius[s] = r;
    }
    // The visiting order, as the library's heap hands the nodes out by their voxels' path values.
    Buffer<int> order(allocArray<int>(static_cast<std::size_t>(n), fn));
    {
        Buffer<double> value(allocArray<double>(static_cast<std::size_t>(n), fn));
        for (int s = 0; s < n; s++) value[s] = igraph->pvalue[node[s].voxel];
        const DHeapPtr H(vekCreateDHeap(n, value.get()));
        H->removal_policy = increasing ? VEK_REMOVE_MIN : VEK_REMOVE_MAX;
        for (int s = 0; s < n; s++) heapInsert(H.get(), s);
        for (int k = 0; k < n; k++) order[k] = heapPopRoot(H.get());
    }
    // Voxels take nothing from one another, so they are handled in parallel.
    const int nvoxels = igraph->index->n;
    const int *index = igraph->index->val;
    const int nt = threadsFor(static_cast<std::int64_t>(nvoxels - n) * n);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 64)
    for (int p = 0; p < nvoxels; p++) {
        if (index[p] >= 0) continue;
        const float *fp = F.row(p);
        for (int k = 0; k < n; k++) {
            const int s = order[k], q = node[s].voxel;
            if (featDistance(F.row(q), fp, F.nfeats) <= radius[s]) {
                igraph->label[p] = igraph->label[q];
                igraph->root[p] = igraph->root[q];
                igraph->pvalue[p] = igraph->pvalue[q];
                igraph->pred[p] = q;
                break;
            }
        }
    }
}

} // extern "C"
