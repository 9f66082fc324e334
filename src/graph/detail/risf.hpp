// The recursive ISF inside: the neighbour walks of a superpixel graph, the subtree removal of its
// differential forest, and the forest loop's operator policy.
//
// A superpixel graph's nodes are the labels of its reference image (node s is label s + 1). Its
// walks hand out neighbour node indices as the forest loop (forest/detail/engine.hpp) expects:
// forEach(s, visit) calls visit(t, i) in the type's fixed order. withRisfWalk() picks the walk of a
// graph's type once, so an operator's loop is compiled per type.
//
// The queue is any object with color(p), whiten(p) (out of the queue, VEK_WHITE) and insert(p, v)
// (inserted, or moved when already queued): the public heap functions behind the public entries
// (PublicDHeap), the forest loop's HeapQueue in the drivers. Both leave elements in the same order.
//
// The differential forest writes a removed node's value only after the node has left the queue,
// so the heap never holds an element whose key changed under it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "core/detail/fatal.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekHeap.h"
#include "vekRISF.h"
#include "vekSet.h"

namespace vek::detail::risf {

using forest::IntStack;

// The preconditions of the RISF entries hold in every build: a violation stops with the library's
// error, naming the function and the condition as the manual quotes it.
inline void require(bool ok, const char *condition, const char *function) {
    if (ok) return;
    char message[256];
    std::snprintf(message, sizeof message, "src/vekRISF: Assertion `%s' failed.", condition);
    fatal(function, message);
}

// ---- Walks ----

// EXPLICIT graphs: the node's set, in list order.
class ExplicitWalk {
  public:
    explicit ExplicitWalk(const vekSuperpixelIGraph *g) : adj_(g->nodeAdj), n_(g->nNodes) {}
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        for (const vekSet *a = adj_[s]; a != nullptr; a = a->next) {
            if (a->elem >= 0 && a->elem < n_) visit(a->elem, 0);
        }
    }

  private:
    vekSet *const *adj_;
    int n_;
};

// IMPLICIT graphs: the labels around each node's truncated centre. The centre's voxel is found
// once per node; a region without voxels (NaN centre) has none and no neighbours.
class ImplicitWalk {
  public:
    ImplicitWalk(const vekSuperpixelIGraph *g, const char *function)
        : nb_(g->A, g->refImg->xsize, g->refImg->ysize, g->refImg->zsize, function), label_(g->refImg->val),
          n_(g->nNodes), voxel_(allocUninitializedArray<int>(static_cast<std::size_t>(g->nNodes), function)) {
        const vekImage *ref = g->refImg;
        const int nc = g->pos->ncols;
        for (int s = 0; s < n_; s++) {
            const float *c = g->pos->val + static_cast<std::ptrdiff_t>(s) * nc;
            voxel_[s] = -1;
            if (std::isnan(c[0]) || std::isnan(c[1]) || (nc > 2 && std::isnan(c[2]))) continue;
            const auto x = static_cast<std::int64_t>(c[0]), y = static_cast<std::int64_t>(c[1]);
            const std::int64_t z = nc > 2 ? static_cast<std::int64_t>(c[2]) : 0;
            if (x < 0 || y < 0 || z < 0 || x >= ref->xsize || y >= ref->ysize || z >= ref->zsize) continue;
            voxel_[s] = static_cast<int>(x + y * ref->xsize + z * std::int64_t{ref->xsize} * ref->ysize);
        }
    }
    int voxel(int s) const { return voxel_[s]; }
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        const int p = voxel_[s];
        if (p < 0) return;
        nb_.forEach(p, [&](int q, int i) {
            const int l = label_[q];
            if (l > 0 && l <= n_) visit(l - 1, i);
        });
    }

  private:
    Neighborhood nb_;
    const int *label_;
    int n_;
    Buffer<int> voxel_;
};

// IMPLICIT graphs whose reference image numbers its voxels 1..n in raster order (a graph of pixels):
// node s is voxel s, its centre is the voxel itself, and the labels around it are its neighbours'
// numbers, so the walk hands out the relation's neighbours directly, as the walk above would.
class PixelWalk {
  public:
    PixelWalk(const vekSuperpixelIGraph *g, const char *function)
        : nb_(g->A, g->refImg->xsize, g->refImg->ysize, g->refImg->zsize, function) {}
    // Whether g is such a graph (one pass over its reference image).
    static bool fits(const vekSuperpixelIGraph *g) {
        const vekImage *ref = g->refImg;
        if (g->nNodes != ref->n) return false;
        for (int p = 0; p < ref->n; p++) {
            if (ref->val[p] != p + 1) return false;
        }
        return true;
    }
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        nb_.forEach(s, [&](int q, int i) { visit(q, i); });
    }

  private:
    Neighborhood nb_;
};

// COMPLETE graphs: every other node in index order.
class CompleteWalk {
  public:
    explicit CompleteWalk(const vekSuperpixelIGraph *g) : n_(g->nNodes) {}
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        for (int t = 0; t < n_; t++) {
            if (t != s) visit(t, 0);
        }
    }

  private:
    int n_;
};

// Calls fn(walk) with the walk of g's type; "Invalid graph type." (under `function`) for any other
// type, and for COMPLETE graphs unless kComplete.
template <bool kComplete = true, typename Fn>
void withRisfWalk(const vekSuperpixelIGraph *g, const char *function, Fn &&fn) {
    switch (g->type) {
    case VEK_EXPLICIT:
        fn(ExplicitWalk(g));
        return;
    case VEK_IMPLICIT:
        if (PixelWalk::fits(g)) {
            fn(PixelWalk(g, function));
        } else {
            fn(ImplicitWalk(g, function));
        }
        return;
    case VEK_COMPLETE:
        if constexpr (kComplete) {
            fn(CompleteWalk(g));
            return;
        }
        break;
    default:
        break;
    }
    vekError("Invalid graph type.", function);
}

// ---- Queues ----

// The caller's heap through the public heap functions.
struct PublicDHeap {
    vekDHeap *H;
    char color(int p) const { return H->color[p]; }
    void whiten(int p) const {
        if (H->color[p] == VEK_GRAY) {
            vekRemoveDHeapElem(H, p);
        } else {
            H->color[p] = VEK_WHITE;
        }
    }
    template <typename V>
    void insert(int p, V) const {
        if (H->color[p] == VEK_GRAY) {
            heapGoUp(H, H->pos[p]);
            heapGoDown(H, H->pos[p]);
        } else {
            vekInsertDHeap(H, p);
        }
    }
};

// No queue: the removals of the public functions that keep none.
struct NoQueue {
    char color(int) const { return VEK_WHITE; }
    void whiten(int) const {}
};

// ---- Removals ----

// Where a removal lists nodes: a caller's set (head insertion) or a stack (the same order when
// popped), or nowhere.
struct SetSink {
    vekSet **S;
    void add(int p) const {
        if (S != nullptr) vekInsertSet(S, p);
    }
};
struct StackSink {
    IntStack *S;
    void add(int p) const { S->push(p); }
};

// Removes the subtree of `marked`, depth first: each node popped is listed in `removed` (also when
// it was removed already); a node not yet removed leaves the queues (`leave`) before it gets root
// -1, pred -1 and value infValue; its neighbours hanging from it are pushed, the others still
// conquered are listed in `frontier`. Labels stay.
template <typename Walk, typename Removed, typename Frontier, typename Leave>
void removeSubtree(const Walk &walk, vekForestAnnotationInfo *ann, int marked, const Removed &removed,
                   const Frontier &frontier, double infValue, Leave &&leave, IntStack &stack) {
    int *root = ann->root, *pred = ann->pred;
    double *pvalue = ann->pvalue;
    stack.push(marked);
    while (!stack.empty()) {
        const int b = stack.pop();
        removed.add(b);
        if (pvalue[b] == infValue) continue;
        leave(b);
        root[b] = -1;
        pred[b] = -1;
        pvalue[b] = infValue;
        walk.forEach(b, [&](int u, int) {
            if (pred[u] == b) {
                stack.push(u);
            } else if (pvalue[u] != infValue) {
                frontier.add(u);
            }
        });
    }
}

// Gives the removed nodes back to the queue as new elements, then queues the frontier nodes still
// conquered and not queued (nodes out of the queue during this pass included). Pops LIFO, as a set
// consumed from its head.
template <typename Queue>
void consume(Queue &queue, const vekForestAnnotationInfo *ann, IntStack &removed, IntStack &frontier,
             double infValue) {
    while (!removed.empty()) queue.whiten(removed.pop());
    while (!frontier.empty()) {
        const int u = frontier.pop();
        if (ann->pvalue[u] != infValue && queue.color(u) != VEK_GRAY) queue.insert(u, ann->pvalue[u]);
    }
}

// The scratch of the removals of one forest.
struct Scratch {
    explicit Scratch(const char *function) : stack(function), removed(function), frontier(function) {}
    IntStack stack, removed, frontier;
};

// Removals exist for explicit and implicit adjacency only.
template <typename Walk>
inline constexpr bool kRemovable = !std::is_same_v<Walk, CompleteWalk>;

// Removes t's subtree from a running forest and hands its frontier to the queue.
template <typename Walk, typename Queue>
void removeInconsistent(const Walk &walk, vekForestAnnotationInfo *ann, Queue &queue, int t, double infValue,
                        Scratch &scratch) {
    if constexpr (!kRemovable<Walk>) vekError("Invalid graph type.", "vekRISFRemoveInconsistentSubTree");
    removeSubtree(walk, ann, t, StackSink{&scratch.removed}, StackSink{&scratch.frontier}, infValue,
                  [&](int b) { queue.whiten(b); }, scratch.stack);
    consume(queue, ann, scratch.removed, scratch.frontier, infValue);
}

// Removes the whole tree of every marked node still conquered, in list order, then hands the
// frontier to the queue.
template <typename Walk, typename Queue>
void removeTrees(const Walk &walk, vekForestAnnotationInfo *ann, Queue &queue, const vekSet *marked, double infValue,
                 Scratch &scratch) {
    for (const vekSet *m = marked; m != nullptr; m = m->next) {
        const int s = m->elem;
        if (s < 0 || s >= ann->n || ann->pvalue[s] == infValue) continue;
        const int r = ann->root[s];
        if (r < 0 || r >= ann->n) continue;
        if constexpr (!kRemovable<Walk>) vekError("Invalid graph type.", "vekRISFTreeRemoval");
        removeSubtree(walk, ann, r, StackSink{&scratch.removed}, StackSink{&scratch.frontier}, infValue,
                      [&](int b) { queue.whiten(b); }, scratch.stack);
    }
    consume(queue, ann, scratch.removed, scratch.frontier, infValue);
}

// ---- Path cost ----

// The cost of extending s's path to t: (p + (alpha d)^beta) + pvalue[s], evaluated in double in
// that order; p the spatial distance of the centres, d the feature distance from the row the path
// cost names. `feature(s)` gives that row.
struct PathCost {
    const vekSuperpixelIGraph *g;
    vekISFPathCost kind;
    const char *function;
    double alpha, beta;
    int nf, np;
    bool euclidean; // distFun is vekDistance1, computed here in the same order
    PathCost(const vekSuperpixelIGraph *graph, vekISFPathCost k, const char *fn)
        : g(graph), kind(k), function(fn), alpha(graph->alpha), beta(graph->beta), nf(graph->feats->ncols),
          np(graph->pos->ncols), euclidean(graph->distFun == &vekDistance1) {}
    // vekDistance1 inline: the weighted squares summed in single precision in order, then the root.
    static float weightedEuclidean(const float *a, const float *b, const float *w, int n) {
        float acc = 0.0f;
        for (int i = 0; i < n; i++) {
            const float d = a[i] - b[i];
            acc = acc + w[i] * (d * d);
        }
        return std::sqrt(acc);
    }
    const float *feat(const vekMatrix *M, int row, int ncols) const {
        return M->val + static_cast<std::ptrdiff_t>(row) * ncols;
    }
    const float *reference(int s) const {
        switch (kind) {
        case VEK_ISF_ADD_ROOT_PATHCOST:
            return feat(g->feats, g->ann->root[s], nf);
        case VEK_ISF_ADD_MEAN_PATHCOST:
            return feat(g->seedFeats, g->ann->label[s] - 1, nf);
        case VEK_ISF_ADD_ARC_PATHCOST:
            return feat(g->feats, s, nf);
        default:
            vekError("Invalid pathCostNodes.", function);
        }
    }
    double operator()(int s, int t) const {
        const float *ps = feat(g->pos, s, np), *pt = feat(g->pos, t, np);
        float sum = 0.0f;
        for (int j = 0; j < np; j++) {
            const float d = ps[j] - pt[j];
            sum += d * d;
        }
        const auto p = static_cast<double>(std::sqrt(sum));
        const float *r = reference(s), *ft = feat(g->feats, t, nf);
        const auto d = static_cast<double>(euclidean ? weightedEuclidean(r, ft, g->distAlpha, nf)
                                                     : g->distFun(const_cast<float *>(r), const_cast<float *>(ft),
                                                                  g->distAlpha, nf));
        const double w = beta == 1.0 ? alpha * d : std::pow(alpha * d, beta);
        const double cost = (p + w) + g->ann->pvalue[s];
        require(cost >= 0.0, "cost >= 0.0", function);
        return cost;
    }
};

// ---- The forest loop's policy ----

// One pass of the differential forest: a node out of the queue offers its path to every neighbour
// still in the game (not VEK_BLACK); a neighbour takes a strictly lower cost (moved up in the heap
// or inserted); a refused offer from the neighbour's own predecessor that is higher, or comes with
// another label, removes the neighbour's subtree and hands its frontier to the queue.
template <typename Walk>
struct DvekPolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false; // the heap moves an improved node up in place
    vekSuperpixelIGraph *g;
    const Walk &walk;
    PathCost cost_;
    double infValue;
    Scratch *scratch;
    const char *removalFunction;

    // An extended path is never cheaper than the path it extends, so a neighbour already cheaper than
    // the node refuses its offer, whatever the arc: its cost need not be computed.
    double cost(int s, int t, double) const {
        const double *v = g->ann->pvalue;
        if (v[t] < v[s]) return std::numeric_limits<double>::infinity();
        return cost_(s, t);
    }
    bool accepts(int, int t, double offered) const { return offered < g->ann->pvalue[t]; }
    void conquer(int s, int t, double offered) const {
        vekForestAnnotationInfo *a = g->ann;
        a->pvalue[t] = offered;
        a->root[t] = a->root[s];
        a->label[t] = a->label[s];
        a->pred[t] = s;
    }
    template <typename Queue>
    void refused(int s, int t, double offered, Queue &queue) const {
        vekForestAnnotationInfo *a = g->ann;
        if (a->pred[t] != s) return;
        if (!(a->label[t] != a->label[s] || offered > a->pvalue[t])) return;
        removeInconsistent(walk, a, queue, t, infValue, *scratch);
    }
    void popped(int) const {}
    // The maps and features around the node that leaves next, fetched while this one is handled.
    template <typename W>
    void prefetch(int s, const W &w) const {
        const vekForestAnnotationInfo *a = g->ann;
        __builtin_prefetch(a->root + s);
        __builtin_prefetch(a->label + s);
        __builtin_prefetch(g->pos->val + static_cast<std::ptrdiff_t>(s) * cost_.np);
        w.forEach(s, [&](int t, int) {
            __builtin_prefetch(a->pvalue + t);
            __builtin_prefetch(a->pred + t);
            __builtin_prefetch(color_ + t);
            __builtin_prefetch(g->pos->val + static_cast<std::ptrdiff_t>(t) * cost_.np);
            __builtin_prefetch(g->feats->val + static_cast<std::ptrdiff_t>(t) * cost_.nf);
        });
    }
    const char *color_ = nullptr; // the queue's colours, for prefetching
};

} // namespace vek::detail::risf
