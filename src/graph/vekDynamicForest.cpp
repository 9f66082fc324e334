#include "vekDynamicForest.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/support.hpp"
#include "graph/detail/dyntrees.hpp"
#include "graph/detail/removal.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/mimage.hpp"
#include "vekDialog.h"

// The dynamic forest is the forest loop (forest/detail/engine.hpp) over the forest's float heap
// (HeapQueue), with an operator policy whose arc weight reads the mean of the tree that offers; the
// removals between runs are the graph forests' (graph/detail/removal.hpp) over the image's voxels.
//
// Counting keeps one invariant whatever the order of edits: a voxel is counted in at most one tree,
// tree_map says which, and a tree counts exactly the voxels that point to it. So a voxel is
// withdrawn from the tree it is counted in (not from its root's, which may differ once a predecessor
// changed tree), counting it where it is counted already does nothing, and a tree is released only
// after every voxel pointing to it was let go.

namespace vek::detail::dynforest {
namespace {

using dyntrees::Features;
using forest::IntStack;

constexpr float kUnconquered = FLT_MAX;

// ---- Trees ----

vekDynamicTree *newTree(vekDynamicTree **list, int nfeats, const char *function) {
    auto *T = allocArray<vekDynamicTree>(1, function);
    T->sum = allocArray<float>(static_cast<std::size_t>(std::max(nfeats, 1)), function);
    T->nfeats = nfeats;
    T->next = *list;
    if (*list != nullptr) (*list)->prev = T;
    *list = T;
    return T;
}

void releaseTree(vekDynamicTree **list, vekDynamicTree **tree) {
    vekDynamicTree *T = *tree;
    if (T == nullptr) return;
    if (T->prev != nullptr) T->prev->next = T->next;
    if (T->next != nullptr) T->next->prev = T->prev;
    if (*list == T) *list = T->next;
    std::free(T->sum);
    std::free(T);
    *tree = nullptr;
}

void releaseTrees(vekDynamicTree **list) {
    while (*list != nullptr) {
        vekDynamicTree *T = *list;
        releaseTree(list, &T);
    }
}

// A tree's mean, kept while a voxel offers paths, and forgotten when the tree changes.
class MeanCache {
  public:
    MeanCache(int nfeats, const char *function)
        : mean_(allocArray<float>(static_cast<std::size_t>(std::max(nfeats, 1)), function)) {}
    void load(const vekDynamicTree *T) {
        tree_ = T;
        nf_ = T->nfeats;
        const auto count = static_cast<float>(T->nnodes);
        for (int j = 0; j < nf_; j++) mean_[j] = T->sum[j] / count;
        valid_ = true;
    }
    void forget(const vekDynamicTree *T) {
        if (T == tree_) valid_ = false;
    }
    // The squared distance from the tree's mean to f, in single precision, band by band.
    float weight(const float *f) {
        if (!valid_) load(tree_);
        float w = 0.0f;
        for (int j = 0; j < nf_; j++) {
            const float d = mean_[j] - f[j];
            w += d * d;
        }
        return w;
    }

  private:
    Buffer<float> mean_;
    const vekDynamicTree *tree_ = nullptr;
    int nf_ = 0;
    bool valid_ = false;
};

// The forest's arrays and the counting of voxels in trees.
struct State {
    vekDynamicForest *F;
    int n;
    Features feats;
    float *cost;
    int *label, *marker, *root, *pred;
    vekDynamicTree **treeMap;
    MeanCache *cache = nullptr; // told of every tree that changes, during a run

    explicit State(vekDynamicForest *f)
        : F(f), n(f->cost->n), feats(dyntrees::featuresOf(f->mimg)), cost(f->cost->val), label(f->label->val),
          marker(f->marker->val), root(f->root->val), pred(f->pred->val), treeMap(f->tree_map) {}

    int bands(const vekDynamicTree *T) const { return std::min(T->nfeats, feats.m); }
    void add(vekDynamicTree *T, int p) {
        const float *f = feats.row(p);
        for (int j = 0, m = bands(T); j < m; j++) T->sum[j] += f[j];
        T->nnodes++;
        if (cache != nullptr) cache->forget(T);
    }
    void subtract(vekDynamicTree *T, int p) {
        const float *f = feats.row(p);
        for (int j = 0, m = bands(T); j < m; j++) T->sum[j] -= f[j];
        T->nnodes--;
        if (cache != nullptr) cache->forget(T);
    }
    // The tree p is counted in lets it go.
    void withdraw(int p) {
        if (treeMap[p] != nullptr) subtract(treeMap[p], p);
        treeMap[p] = nullptr;
    }
    // p counted in its root's tree, once; nothing when the root has no tree.
    void count(int p) {
        vekDynamicTree *T = treeMap[root[p]];
        if (T == nullptr || treeMap[p] == T) return;
        withdraw(p);
        add(T, p);
        treeMap[p] = T;
    }
    float removedCost() const { return F->heap->removal_policy == VEK_REMOVE_MAX ? -kUnconquered : kUnconquered; }
};

// ---- Removals ----

// The subtree hanging from q, removed inside a run (or between runs) over `queue`, a HeapQueue or a
// PlainHeap of the forest's heap; `flagged` marks the frontier while it is collected and is clear
// again on return.
template <typename Queue>
void removeSubtree(State &st, const Neighborhood &nb, int q, Queue &queue, forest::Marks &flagged, IntStack &fifo,
                   IntStack &frontier) {
    fifo.push(q);
    for (int head = 0; head < fifo.size(); head++) {
        const int v = fifo.data()[head];
        queue.whiten(v);
        st.withdraw(v);
        st.pred[v] = VEK_NIL;
        st.label[v] = -1;
        st.root[v] = v;
        st.cost[v] = kUnconquered;
        nb.forEach(v, [&](int u) {
            if (st.pred[u] == v) {
                fifo.push(u);
            } else if (!flagged.test(u) && st.cost[u] != kUnconquered && st.root[u] != u) {
                frontier.push(u);
                flagged.set(u);
            }
        });
    }
    // The frontier from the last found, as a set built at the head reads.
    while (!frontier.empty()) {
        const int u = frontier.pop();
        flagged.clear(u);
        if (st.cost[u] != kUnconquered) queue.insert(u, st.cost[u]);
    }
    fifo.clear();
}

// Whether r is the root of a tree of the forest.
bool liveRoot(const State &st, int r, float removed) {
    return st.cost[r] != removed && st.root[r] == r && st.pred[r] == VEK_NIL;
}

// Removes the trees of the roots of the voxels of S between runs; returns the frontier.
vekSet *removeTrees(State &st, const Neighborhood &nb, const vekSet *S, const char *function) {
    vekDynamicForest *F = st.F;
    const float V = st.removedCost();
    forest::PlainHeap<vekFHeap> heap{F->heap};
    const graph::VoxelWalk walk{nb};
    IntStack work(function), gone(function);
    const auto removed = [&](int t) { return st.cost[t] == V; };
    const auto take = [&](int t) {
        if (heap.color(t) == VEK_GRAY) heap.takeOut(t);
        st.withdraw(t);
        st.cost[t] = V;
        st.pred[t] = VEK_NIL;
    };
    for (const vekSet *s = S; s != nullptr; s = s->next) {
        const int r = st.root[s->elem];
        if (!liveRoot(st, r, V)) continue;
        vekDynamicTree *T = st.treeMap[r];
        graph::removeTree(walk, st.pred, r, removed, take, work, gone);
        if (T == nullptr) continue;
        // Voxels counted in the tree that no longer hang from its root let it go too.
        if (T->nnodes != 0) {
            for (int p = 0; p < st.n; p++) {
                if (st.treeMap[p] == T) st.treeMap[p] = nullptr;
            }
        }
        releaseTree(&F->tree_list, &T);
    }
    return graph::frontierOf(walk, gone, graph::FrontierOrder::kLastRemovedFirst, removed, st.n, function);
}

// ---- The transform ----

// kObject: one tree per label (byLabel), counted at every departure at a nonzero cost, no
// withdrawal and no subtree removal. Otherwise the trees of the roots, in tree_map.
template <bool kObject>
struct DynamicForestPolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false; // the heap moves an improved voxel up in place
    State &st;
    MeanCache &cache;
    vekDynamicTree *const *byLabel; // kObject
    IntStack &left;                 // voxels out of the heap, once per departure
    const Neighborhood &nb;
    // Subtree removal scratch.
    forest::Marks &flagged;
    IntStack &fifo, &frontier;

    vekDynamicTree *treeOf(int p) const { return kObject ? byLabel[st.label[p]] : st.treeMap[st.root[p]]; }

    void popped(int p) {
        left.push(p);
        if (st.cost[p] == 0.0f) return;
        if constexpr (kObject) {
            st.add(byLabel[st.label[p]], p);
        } else {
            st.count(p);
        }
    }
    // A voxel whose root lost its tree has nothing to measure offers against.
    forest::Admit admit(int p, float) {
        const vekDynamicTree *T = treeOf(p);
        if (T == nullptr) return forest::Admit::kSkip;
        cache.load(T);
        return forest::Admit::kExpand;
    }
    float cost(int, int q, float vp) {
        const float w = cache.weight(st.feats.row(q));
        return w > vp ? w : vp;
    }
    bool accepts(int, int q, float offered) const { return st.cost[q] > offered; }
    void conquer(int p, int q, float offered) {
        if constexpr (!kObject) st.withdraw(q);
        st.pred[q] = p;
        st.root[q] = st.root[p];
        st.label[q] = st.label[p];
        st.cost[q] = offered;
    }
    // q hangs from p, which changed object since q was conquered: q's subtree goes, for the
    // voxels around it to regrow it.
    template <typename Queue>
    void refused(int p, int q, float, Queue &queue) {
        if constexpr (!kObject) {
            if (st.pred[q] == p && st.label[q] != st.label[p])
                removeSubtree(st, nb, q, queue, flagged, fifo, frontier);
        }
    }
    void prefetch(int p, const Neighborhood &walk) const {
        walk.prefetchAround(p, st.cost);
        walk.prefetchAround(p, st.pred);
    }
};

// Runs the transform from what the heap holds and leaves it empty and white.
template <bool kObject>
void transform(vekDynamicForest *F, vekDynamicTree *const *byLabel, const char *function) {
    State st(F);
    const Neighborhood nb = neighborhoodOf(F->A, F->mimg, function);
    MeanCache cache(st.feats.m, function);
    st.cache = &cache;
    IntStack left(function), fifo(function), frontier(function);
    forest::Marks flagged(st.n, function);
    {
        forest::HeapQueue<vekFHeap> queue(F->heap, function);
        DynamicForestPolicy<kObject> policy{{}, st, cache, byLabel, left, nb, flagged, fifo, frontier};
        forest::propagate(queue, nb, policy);
    }
    // The heap is drained: what left it is all it holds black.
    for (int i = 0; i < left.size(); i++) F->heap->color[left.data()[i]] = VEK_WHITE;
}

// ---- Markers ----

// Each seed becomes a root at cost 0, queued (a voxel listed twice stands with its last entry);
// with `tree`, tree(p) gives the tree it is counted in.
template <typename Tree>
void placeMarkers(State &st, const vekLabeledSet *seeds, Tree &&tree) {
    forest::PlainHeap<vekFHeap> heap{st.F->heap};
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int p = s->elem;
        if (heap.color(p) == VEK_GRAY) heap.takeOut(p);
        st.cost[p] = 0.0f;
        st.label[p] = s->label;
        st.root[p] = p;
        st.pred[p] = VEK_NIL;
        st.marker[p] = s->marker;
        heap.insert(p, 0.0f);
        tree(p);
    }
}

// ---- Checks ----

void requireForest(const vekDynamicForest *F, const char *function) {
    requireArg(F, "Dynamic forest", function);
    requireArg(F->mimg, "Dynamic forest's image", function);
    requireArg(F->A, "Dynamic forest's relation", function);
    requireArg(F->heap, "Dynamic forest's heap", function);
    requireFImage(F->cost, function, "Dynamic forest's cost image");
    const vekImage *maps[] = {F->label, F->marker, F->root, F->pred};
    for (const vekImage *m : maps) requireImage(m, function, "Dynamic forest's map");
    const long long n = F->cost->n;
    bool fits = static_cast<long long>(F->mimg->n) == n && F->heap->n == n && F->heap->value == F->cost->val &&
                (n == 0 || F->tree_map != nullptr);
    for (const vekImage *m : maps) fits = fits && m->n == n;
    if (!fits) vekError("%s is inconsistent: %s", function, "Dynamic forest", "maps, image or heap of other sizes");
}

void requireVoxel(const State &st, int p, const char *function) {
    if (p < 0 || p >= st.n) vekError("Invalid voxel %d: outside [0, %d)", function, p, st.n);
}

// The tree at tree_map[label[p]], the label-indexed use of the map.
vekDynamicTree *labelTree(const State &st, int p, const char *function) {
    requireVoxel(st, p, function);
    const int l = st.label[p];
    if (l < 0 || l >= st.n) vekError("Invalid label %d: outside [0, %d)", function, l, st.n);
    if (st.treeMap[l] == nullptr) vekError("Label %d has no tree", function, l);
    return st.treeMap[l];
}

float arcWeight(const State &st, const vekDynamicTree *T, int q) {
    const float *f = st.feats.row(q);
    const int m = st.bands(T);
    if (m < 1) return 0.0f;
    const auto count = static_cast<float>(T->nnodes);
    float w = 0.0f;
    for (int j = 0; j < m; j++) {
        const float d = T->sum[j] / count - f[j];
        w += d * d;
    }
    return w;
}

using ForestPtr = Owned<vekDynamicForest, vekDestroyDynamicForest>;

// The forest of a checked image and relation, every voxel unlabelled.
ForestPtr newForest(vekMImage *mimg, vekAdjRel *A) {
    constexpr const char *fn = "vekCreateDynamicForest";
    ForestPtr F(allocArray<vekDynamicForest>(1, fn));
    F->cost = vekCreateFImage(mimg->xsize, mimg->ysize, mimg->zsize);
    vekImage **maps[] = {&F->label, &F->marker, &F->root, &F->pred};
    for (vekImage **m : maps) *m = newImageLike(mimg);
    copyVoxelSizes(mimg, F->cost);
    F->heap = vekCreateFHeap(F->cost->n, F->cost->val);
    F->tree_map = allocArray<vekDynamicTree *>(static_cast<std::size_t>(std::max(F->cost->n, 1)), fn);
    F->mimg = mimg;
    F->A = A;
    vekResetDynamicForest(F.get());
    return F;
}

// A one-shot delineation's checks and forest.
ForestPtr oneShotForest(vekMImage *features, const vekLabeledSet *seeds, vekAdjRel *A, const char *function) {
    requireMImage(features, function);
    requireAdjRel(A, function);
    checkElements(seeds, static_cast<int>(features->n), function);
    requireFiniteBands(features, function);
    return newForest(features, A);
}

} // namespace
} // namespace vek::detail::dynforest

using namespace vek::detail;
using namespace vek::detail::dynforest;

extern "C" {

vekDynamicForest *vekCreateDynamicForest(vekMImage *mimg, vekAdjRel *A) {
    constexpr const char *fn = "vekCreateDynamicForest";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    requireFiniteBands(mimg, fn);
    return newForest(mimg, A).release();
}

void vekDestroyDynamicForest(vekDynamicForest **F) {
    if (F == nullptr || *F == nullptr) return;
    vekDynamicForest *f = *F;
    releaseTrees(&f->tree_list);
    std::free(f->tree_map);
    vekDestroyImage(&f->label);
    vekDestroyImage(&f->marker);
    vekDestroyImage(&f->root);
    vekDestroyImage(&f->pred);
    vekDestroyFImage(&f->cost);
    vekDestroyFHeap(&f->heap);
    std::free(f);
    *F = nullptr;
}

void vekResetDynamicForest(vekDynamicForest *F) {
    constexpr const char *fn = "vekResetDynamicForest";
    requireForest(F, fn);
    vekResetFHeap(F->heap);
    releaseTrees(&F->tree_list);
    State st(F);
    const int n = st.n;
    const int nt = threadsFor(static_cast<long long>(n) * 6);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        st.cost[p] = kUnconquered;
        st.marker[p] = 0;
        st.root[p] = p;
        st.label[p] = 0;
        st.pred[p] = VEK_NIL;
        st.treeMap[p] = nullptr;
    }
}

vekDynamicTree *vekInsertDynamicTree(vekDynamicTree **list, int nfeats) {
    constexpr const char *fn = "vekInsertDynamicTree";
    requireArg(list, "Tree list", fn);
    if (nfeats < 0) vekError("Invalid number of features: %d", fn, nfeats);
    return newTree(list, nfeats, fn);
}

void vekRemoveDynamicTree(vekDynamicTree **list, vekDynamicTree **tree) {
    constexpr const char *fn = "vekRemoveDynamicTree";
    requireArg(list, "Tree list", fn);
    requireArg(tree, "Tree", fn);
    releaseTree(list, tree);
}

void vekDestroyDynamicTrees(vekDynamicTree **list) {
    if (list == nullptr) return;
    releaseTrees(list);
}

float vekDynamicArcWeight(vekDynamicForest *F, int p, int q) {
    constexpr const char *fn = "vekDynamicArcWeight";
    requireForest(F, fn);
    const State st(F);
    requireVoxel(st, p, fn);
    requireVoxel(st, q, fn);
    const vekDynamicTree *T = st.treeMap[st.root[p]];
    if (T == nullptr) vekError("The root of voxel %d has no tree", fn, p);
    return arcWeight(st, T, q);
}

void vekUpdateDynamicTree(vekDynamicForest *F, int p, int mode) {
    constexpr const char *fn = "vekUpdateDynamicTree";
    requireForest(F, fn);
    State st(F);
    requireVoxel(st, p, fn);
    if (mode == 0) {
        st.count(p);
    } else if (mode == 1) {
        st.withdraw(p);
    }
}

vekSet *vekDynamicTreeRemoval(vekDynamicForest *F, vekSet *S) {
    constexpr const char *fn = "vekDynamicTreeRemoval";
    requireForest(F, fn);
    State st(F);
    checkElements(S, st.n, fn);
    const Neighborhood nb = neighborhoodOf(F->A, F->mimg, fn);
    return removeTrees(st, nb, S, fn);
}

void vekDynamicSubtreeRemoval(vekDynamicForest *F, int q) {
    constexpr const char *fn = "vekDynamicSubtreeRemoval";
    requireForest(F, fn);
    State st(F);
    requireVoxel(st, q, fn);
    const Neighborhood nb = neighborhoodOf(F->A, F->mimg, fn);
    forest::PlainHeap<vekFHeap> heap{F->heap};
    forest::Marks flagged(st.n, fn);
    IntStack fifo(fn), frontier(fn);
    removeSubtree(st, nb, q, heap, flagged, fifo, frontier);
}

void vekRemMarkersFromDynamicForest(vekDynamicForest *F, vekSet *S) {
    constexpr const char *fn = "vekRemMarkersFromDynamicForest";
    requireForest(F, fn);
    if (S == nullptr) return;
    State st(F);
    checkElements(S, st.n, fn);
    const Neighborhood nb = neighborhoodOf(F->A, F->mimg, fn);
    vekSet *frontier = removeTrees(st, nb, S, fn);
    forest::PlainHeap<vekFHeap> heap{F->heap};
    while (frontier != nullptr) {
        const int p = vekRemoveSet(&frontier);
        if (heap.color(p) != VEK_GRAY) heap.insert(p, st.cost[p]);
    }
}

void vekAddMarkersToDynamicForest(vekDynamicForest *F, vekLabeledSet *seeds) {
    constexpr const char *fn = "vekAddMarkersToDynamicForest";
    requireForest(F, fn);
    State st(F);
    checkElements(seeds, st.n, fn);
    const int nfeats = static_cast<int>(F->mimg->m);
    placeMarkers(st, seeds, [&](int p) {
        st.withdraw(p);
        vekDynamicTree *T = newTree(&F->tree_list, nfeats, fn);
        st.add(T, p);
        st.treeMap[p] = T;
    });
}

void vekDiffDynamicVEK(vekDynamicForest *F) {
    constexpr const char *fn = "vekDiffDynamicVEK";
    requireForest(F, fn);
    transform<false>(F, nullptr, fn);
}

float vek_dynamic_dist_object(vekDynamicForest *F, int p, int q) {
    constexpr const char *fn = "vek_dynamic_dist_object";
    requireForest(F, fn);
    const State st(F);
    const vekDynamicTree *T = labelTree(st, p, fn);
    requireVoxel(st, q, fn);
    return arcWeight(st, T, q);
}

void vek_update_dynamic_trees_object(vekDynamicForest *F, int p) {
    constexpr const char *fn = "vek_update_dynamic_trees_object";
    requireForest(F, fn);
    State st(F);
    st.add(labelTree(st, p, fn), p);
}

vekImage *vekDynamicTreesRoot(vekMImage *features, vekLabeledSet *seeds, vekAdjRel *A) {
    constexpr const char *fn = "vekDynamicTreesRoot";
    const ForestPtr F = oneShotForest(features, seeds, A, fn);
    vekAddMarkersToDynamicForest(F.get(), seeds);
    vekDiffDynamicVEK(F.get());
    return vekCopyImage(F->label);
}

vekImage *vekDynamicTreesObject(vekMImage *features, vekLabeledSet *seeds, vekAdjRel *A) {
    constexpr const char *fn = "vekDynamicTreesObject";
    int top = -1;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        if (s->label < 0) vekError("Seed labels must not be negative", fn);
        top = std::max(top, s->label);
    }
    const ForestPtr F = oneShotForest(features, seeds, A, fn);
    State st(F.get());
    // The trees of the labels, indexed by label, on the forest's list (released with it).
    Buffer<vekDynamicTree *> byLabel(allocArray<vekDynamicTree *>(static_cast<std::size_t>(top + 1), fn));
    const int nfeats = static_cast<int>(features->m);
    placeMarkers(st, seeds, [&](int p) {
        vekDynamicTree *&T = byLabel[st.label[p]];
        if (T == nullptr) T = newTree(&F->tree_list, nfeats, fn);
        st.add(T, p);
    });
    transform<true>(F.get(), byLabel.get(), fn);
    return vekCopyImage(F->label);
}

} // extern "C"
