// The delineation engines of segmentation resuming: watersheds and ISF whose arcs cost more where
// they cross a label boundary of the label image being rebuilt (gt), as policies of the forest
// loop: the image forest's differential watershed, and the heap forests of image graphs.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "core/detail/memory.hpp"
#include "forest/detail/checks.hpp"
#include "forest/detail/diffwatershed.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/support.hpp"
#include "graph/detail/diffws.hpp"
#include "graph/detail/igraph.hpp"
#include "graph/detail/isf.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekIGraph.h"
#include "vekImageForest.h"
#include "vekSegmentationResuming.h"

namespace {

using namespace vek::detail;
using graph::kInfiniteCost;

// ---- The image forest ----

// gamma * w rounded to the nearest integer, halves away from zero, within the int range.
inline int scaledWeight(double gamma, int w) {
    const double v = std::round(gamma * static_cast<double>(w));
    if (!(v < static_cast<double>(INT_MAX))) return INT_MAX; // NaN too: a weight no path takes
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// The max-arc cost with the weight of q scaled by gamma where gt changes between p and q.
struct BoundaryArc {
    const int *weight;
    const int *gt;
    double gamma;
    int operator()(int p, int q, int vp) const {
        const int w = gt[p] == gt[q] ? weight[q] : scaledWeight(gamma, weight[q]);
        return std::max(vp, w);
    }
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, weight);
        nb.prefetchAround(p, gt);
    }
};

// ---- Image graphs ----

void requireNodeHeap(const vekDHeap *H, const vekIGraph *g, const char *fn) {
    requireArg(H, "Heap", fn);
    if (H->n > 0 && (H->value == nullptr || H->color == nullptr || H->node == nullptr || H->pos == nullptr))
        vekError("%s is inconsistent: %s", fn, "Heap", "elements without their arrays");
    if (H->n < g->nnodes) vekError("The heap holds %d elements, fewer than the %d nodes", fn, H->n, g->nnodes);
}

// The checks shared by the graph engines: graph, label image of its domain, heap, seed nodes.
void requireGraphRun(const vekIGraph *g, const vekImage *gt, const vekDHeap *H, const vekLabeledSet *seeds,
                     const char *fn) {
    graph::requireIGraph(g, fn);
    requireImage(gt, fn, "Ground truth");
    graph::requireGraphDomain(gt, g, "Ground truth", fn);
    requireNodeHeap(H, g, fn);
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) graph::requireNode(s->elem, g, fn);
}

// Roots each seed node (see graph::rootSeeds) and queues the frontier nodes not queued yet.
template <typename Walk, typename Queue, typename Relabelled>
void plantSeeds(vekIGraph *g, const Walk &walk, const vekLabeledSet *seeds, vekSet *frontier, double *cost,
                Queue &queue, Relabelled &&relabelled) {
    graph::rootSeeds(g, walk, seeds, cost, queue, relabelled);
    while (frontier != nullptr) {
        const int s = vekRemoveSet(&frontier);
        if (queue.color(s) != VEK_GRAY) queue.insert(s, cost[s]);
    }
}

// The watershed on graphs: nodes still to leave the heap take strictly lower offers
// max(cost, gamma^(1 - delta) trunc(weight)).
template <typename Walk>
struct BoundaryWatershedPolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false;
    graph::WatershedMaps<Walk> maps;
    const int *gt;
    double gamma;

    double cost(int s, int t, double vs) const {
        const int p = maps.walk.voxel(s), q = maps.walk.voxel(t);
        const double w = std::trunc(static_cast<double>(maps.g->node[t].weight));
        const double c = gt[p] == gt[q] ? w : gamma * w;
        return vs > c ? vs : c;
    }
    bool accepts(int, int t, double offered) const { return offered < maps.cost[t]; }
    void conquer(int s, int t, double offered) const { maps.conquer(s, t, offered); }
    void popped(int s) const { maps.popped(s); }
    void prefetch(int s, const Walk &) const { maps.prefetch(s); }
};

// ISF with root features whose arcs pay gamma on leaving the root's label of gt:
// C(s) + (alpha d(r, q) gamma^(1 - delta) + (1 - delta) gamma)^beta + |p - q|. Voxels that change
// label are listed for the repair of kept subtrees.
template <typename Walk>
struct BoundaryIsfPolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false;
    graph::WatershedMaps<Walk> maps;
    const int *gt;
    graph::Features F;
    double alpha, gamma;
    graph::Power power;
    vekSet **relabelled;
    forest::Marks *listed;

    double cost(int s, int t, double vs, int i) const {
        const int p = maps.walk.voxel(s), q = maps.walk.voxel(t), r = maps.g->root[p];
        const auto d = static_cast<double>(graph::featDistance(F.row(r), F.row(q), F.nfeats));
        const double base = gt[r] == gt[q] ? alpha * d : alpha * d * gamma + gamma;
        return vs + power(base) + static_cast<double>(maps.walk.arcLength(s, t, i));
    }
    bool accepts(int, int t, double offered) const { return offered < maps.cost[t]; }
    void conquer(int s, int t, double offered) const {
        const int p = maps.walk.voxel(s), q = maps.walk.voxel(t);
        if (maps.g->label[q] != maps.g->label[p]) graph::listRelabelled(q, relabelled, listed);
        maps.conquer(s, t, offered);
    }
    void popped(int s) const { maps.popped(s); }
    void prefetch(int s, const Walk &) const {
        maps.walk.forEach(s, [&](int t, int) {
            __builtin_prefetch(maps.cost + t);
            __builtin_prefetch(F.row(maps.walk.voxel(t)));
        });
    }
};

bool anyPredecessor(const vekIGraph *g) {
    for (int s = 0; s < g->nnodes; s++) {
        if (g->pred[g->node[s].voxel] != VEK_NIL) return true;
    }
    return false;
}

// The graph engines walk IMPLICIT and EXPLICIT graphs; a COMPLETE graph stops under `reported`.
template <typename Run>
void onSparseGraph(const vekIGraph *g, const char *fn, const char *reported, Run &&run) {
    if (g->type == VEK_COMPLETE) vekError("Not implemented for complete graphs", reported);
    if (!graph::withWalk<graph::Kinds::kSparse>(g, fn, run)) vekError("Invalid type of image graph", fn);
}

} // namespace

int vekDiffOrientedWatershedResuming(vekImageForest *fst, vekImage *gt, vekLabeledSet *seeds,
                                     vekLabeledSet *removal_markers, double gamma) {
    constexpr const char *fn = "vekDiffOrientedWatershedResuming";
    requireImageForest(fst, fn);
    requireImage(gt, fn, "Ground truth");
    requireSameDomain(gt, fst->img, fn);
    const int n = fst->img->n;
    checkElements(seeds, n, fn);
    checkElements(removal_markers, n, fn);
    vekSet *frontier = nullptr;
    if (removal_markers != nullptr) {
        vekSet *trees = vekLabeledSetElemsToSet(removal_markers);
        frontier = vekTreeRemoval(fst, trees);
        vekDestroySet(&trees);
    }
    forest::diffWatershed(fst, seeds, frontier, BoundaryArc{fst->img->val, gt->val, gamma}, fn);
    return 0;
}

void vekIGraphResumingDiffOrientedWatershed(vekIGraph *igraph, vekImage *gt, vekLabeledSet *seeds,
                                            vekSet *trees_for_removal, vekDHeap *heap, double gamma) {
    constexpr const char *fn = "vekIGraphResumingDiffOrientedWatershed";
    requireGraphRun(igraph, gt, heap, seeds, fn);
    for (const vekSet *t = trees_for_removal; t != nullptr; t = t->next) graph::requireNode(t->elem, igraph, fn);
    onSparseGraph(igraph, fn, "vekIGraphDiffOrientedWatershed", [&](const auto &walk) {
        double *cost = heap->value;
        vekSet *trees = trees_for_removal;
        vekSet *frontier = trees != nullptr ? graph::removeTrees(igraph, walk, &trees, cost, kInfiniteCost, fn) : nullptr;
        std::fprintf(stderr, "Is first oriented DVEK (IGraph Resuming Diff) iteration: %d\n", anyPredecessor(igraph) ? 0 : 1);
        forest::IntStack left(fn);
        {
            forest::HeapQueue<vekDHeap> queue(heap, fn);
            plantSeeds(igraph, walk, seeds, frontier, cost, queue, [](int) {});
            using Walk = std::decay_t<decltype(walk)>;
            BoundaryWatershedPolicy<Walk> policy{{}, {igraph, walk, cost, &left}, gt->val, gamma};
            forest::propagate(queue, walk, policy);
        }
        graph::whitenLeft(heap, left);
    });
}

void vekIGraphDiffISF_Resuming_Root(vekIGraph *igraph, vekImage *gt, vekLabeledSet *seeds, vekSet **trees_for_removal,
                                    vekDHeap *heap, bool fix_maps, double alpha, double beta, double gamma) {
    constexpr const char *fn = "vekIGraphDiffISF_Resuming_Root";
    graph::requireIsfWeights(alpha, beta, fn);
    requireFiniteArg(gamma, "Gamma", fn);
    requireGraphRun(igraph, gt, heap, seeds, fn);
    if (trees_for_removal != nullptr) {
        for (const vekSet *t = *trees_for_removal; t != nullptr; t = t->next) graph::requireNode(t->elem, igraph, fn);
    }
    onSparseGraph(igraph, fn, "vekIGraphISF_Root", [&](const auto &walk) {
        const bool repair = fix_maps && anyPredecessor(igraph);
        double *cost = heap->value;
        vekSet *frontier = nullptr;
        if (trees_for_removal != nullptr && *trees_for_removal != nullptr)
            frontier = graph::removeTrees(igraph, walk, trees_for_removal, cost, kInfiniteCost, fn);
        vekSet *relabelled = nullptr;
        forest::Marks listed(igraph->index->n, fn);
        forest::IntStack left(fn);
        {
            forest::HeapQueue<vekDHeap> queue(heap, fn);
            // A seed that takes another label on a kept tree leaves that tree's voxels to the
            // repair as well, like a voxel the propagation relabels.
            plantSeeds(igraph, walk, seeds, frontier, cost, queue,
                       [&](int p) { graph::listRelabelled(p, &relabelled, &listed); });
            using Walk = std::decay_t<decltype(walk)>;
            BoundaryIsfPolicy<Walk> policy{{}, {igraph, walk, cost, &left}, gt->val, graph::featuresOf(igraph), alpha,
                                           gamma, graph::Power(beta), &relabelled, &listed};
            forest::propagate(queue, walk, policy);
        }
        graph::whitenLeft(heap, left);
        if (repair) graph::fixLabelRootMap(igraph, walk, &relabelled, fn);
        vekDestroySet(&relabelled);
    });
}

vekLabeledSet *vekIGraphISF_Resuming_Root(vekIGraph *igraph, vekImage *gt, vekDHeap *heap, vekImage *seed_img,
                                          int niters, double alpha, double beta, double gamma) {
    constexpr const char *fn = "vekIGraphISF_Resuming_Root";
    graph::requireIsfWeights(alpha, beta, fn);
    requireFiniteArg(gamma, "Gamma", fn);
    requireGraphRun(igraph, gt, heap, nullptr, fn);
    requireImage(seed_img, fn, "Seed image");
    graph::requireGraphDomain(seed_img, igraph, "Seed image", fn);
    if (igraph->type == VEK_COMPLETE) vekError("Not implemented for complete graphs", "vekIGraphISF_Root");
    const int nnodes = igraph->nnodes;
    double *cost = heap->value;
    vekLabeledSet *seeds = nullptr;
    for (int s = 0; s < nnodes; s++) {
        const int p = igraph->node[s].voxel;
        igraph->pvalue[p] = kInfiniteCost;
        cost[s] = kInfiniteCost;
        igraph->pred[p] = VEK_NIL;
        if (seed_img->val[p] != 0) vekInsertLabeledSet(&seeds, s, 0);
    }
    // Seed k of the list (from the highest node down) is superpixel k; seed[k - 1] is its node.
    const int k = vekLabeledSetSize(seeds);
    Buffer<int> seed(allocArray<int>(static_cast<std::size_t>(k > 0 ? k : 1), fn));
    {
        int i = 0;
        for (vekLabeledSet *s = seeds; s != nullptr; s = s->next, i++) {
            s->label = s->marker = i + 1;
            seed[i] = s->elem;
            igraph->label[igraph->node[s->elem].voxel] = i + 1;
        }
    }
    vekSet *trees = nullptr;
    float threshold = 1.0f;
    for (int j = 1; j <= niters; j++) {
        std::printf("iteration %d\n", j);
        vekTimer *tic = vekTic();
        vekIGraphDiffISF_Resuming_Root(igraph, gt, seeds, &trees, heap, true, alpha, beta, gamma);
        vekDestroyLabeledSet(&seeds);
        vekSet *moved = nullptr;
        vekIGraphISFRecomputeSeeds(igraph, seed.get(), k, &trees, &moved, &threshold);
        // A moved seed takes the superpixel it moved within: its voxel's current label.
        for (const vekSet *m = moved; m != nullptr; m = m->next) {
            const int l = igraph->label[igraph->node[m->elem].voxel];
            vekInsertLabeledSetMarkerAndHandicap(&seeds, m->elem, l, l, 0);
        }
        vekDestroySet(&moved);
        vekPrintCompTime(tic, vekToc(), "Computational time for iteration %d", j);
    }
    vekDestroyLabeledSet(&seeds);
    vekDestroySet(&trees);
    // The roots, from the last in node order to the first, coloured by gt; then every node's
    // label becomes gt at its root.
    const int n = igraph->index->n;
    vekLabeledSet *roots = nullptr;
    for (int s = 0; s < nnodes; s++) {
        const int p = igraph->node[s].voxel;
        if (igraph->pred[p] == VEK_NIL) vekInsertLabeledSetMarkerAndHandicap(&roots, p, gt->val[p], igraph->label[p], 0);
    }
    for (int s = 0; s < nnodes; s++) {
        const int p = igraph->node[s].voxel, r = igraph->root[p];
        if (r >= 0 && r < n) igraph->label[p] = gt->val[r];
    }
    return roots;
}
