// Minimum spanning trees over samples and the selections made with them.
#include "vekMST.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <memory>

#include "classification/detail/checks.hpp"
#include "classification/detail/distance.hpp"
#include "classification/detail/prim.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/regions.hpp"
#include "vekDialog.h"
#include "vekHeap.h"
#include "vekSort.h"

namespace {

using namespace vek::detail;

using TreePtr = Owned<vekMST, vekDestroyMST>;

// A tree of n nodes without arcs over samples[0..n) of Z (node j stands for samples[j]), whose
// samples' weights start at 0.
TreePtr emptyTree(vekDataSet *Z, const int *samples, int n, const char *fn) {
    TreePtr T(allocArray<vekMST>(1, fn));
    T->node = allocArray<vekMSTNode>(static_cast<std::size_t>(n), fn);
    T->nnodes = n;
    T->maxarcw = 0.0f;
    T->minarcw = FLT_MAX;
    T->Z = Z;
    for (int j = 0; j < n; j++) {
        T->node[j] = vekMSTNode{samples[j], nullptr, VEK_NIL, 0};
        Z->sample[samples[j]].weight = 0.0f;
    }
    return T;
}

// The tree arc (u, p) of weight w, added as p leaves the queue: u goes onto p's list, then p onto
// u's; the arc bounds and both samples' weights (their heaviest arc) follow.
void addArc(vekMST *T, int p, int u, float w) {
    vekInsertSet(&T->node[p].adj, u);
    vekInsertSet(&T->node[u].adj, p);
    if (w > T->maxarcw) T->maxarcw = w;
    if (w < T->minarcw) T->minarcw = w;
    vekSample *sample = T->Z->sample;
    const int s = T->node[p].sample, t = T->node[u].sample;
    if (w > sample[s].weight) sample[s].weight = w;
    if (w > sample[t].weight) sample[t].weight = w;
}

// Every node's neighbour of largest joining weight (`key`, the value each node left the queue
// with), the first in its list on ties.
void setHeaviestNeighbours(vekMST *T, const float *key) {
    for (int i = 0; i < T->nnodes; i++) {
        const vekSet *a = T->node[i].adj;
        if (a == nullptr) continue;
        int best = a->elem;
        for (a = a->next; a != nullptr; a = a->next) {
            if (key[a->elem] > key[best]) best = a->elem;
        }
        T->node[i].heaviestAdj = best;
    }
}

// Prim's state over n nodes: keys (all FLT_MAX), predecessors (all VEK_NIL) and the heap over the keys.
struct PrimState {
    PrimState(int n, const char *fn)
        : key(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn)),
          pred(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn)) {
        std::fill_n(key.get(), n, FLT_MAX);
        std::fill_n(pred.get(), n, VEK_NIL);
        H.reset(vekCreateFHeap(n, key.get()));
    }
    Buffer<float> key;
    Buffer<int> pred;
    FHeapPtr H;
};

// The tree over samples[0..n) of Z (node j stands for samples[j]) by Prim's algorithm from node 0,
// as vekCreateMST describes it; `table` lets the distances come from the installed table.
TreePtr spanningTree(vekDataSet *Z, const int *samples, int n, bool table, const char *fn) {
    int largest = 0;
    for (int j = 0; j < n; j++) largest = std::max(largest, samples[j]);
    const cpl::SampleDistance dist(Z, Z, table, false, fn);
    dist.requireCovers(largest, largest, fn);
    TreePtr T = emptyTree(Z, samples, n, fn);
    cpl::Groups groups(Z, samples, n, nullptr, 1, dist.kernel() != nullptr, fn);
    PrimState prim(n, fn);
    float *key = prim.key.get();
    vekFHeap *H = prim.H.get();

    vekMST *tree = T.get();
    auto policy = cpl::spanningPolicy(key, prim.pred.get(), H, [&](int p, int u) {
        addArc(tree, p, u, dist(samples[p], samples[u]));
    });
    cpl::Queue queue(H, fn);
    key[0] = 0.0f;
    queue.insert(0, 0.0f);
    cpl::prim(queue, groups, dist, samples, policy, fn);
    setHeaviestNeighbours(tree, key);
    return T;
}

// The spanning policy over a region graph, for the forest loop: a region is offered a path only
// across an arc to a region of another label (tested before any distance), at the distance between
// the two regions' samples; the rest is Prim's.
template <typename Spanning>
struct RegionSpanningPolicy {
    static constexpr bool kRequeue = false; // the heap queue moves a queued region itself
    Spanning spanning;
    const cpl::SampleDistance &dist;
    const vekSample *sample;
    template <typename Queue>
    bool offers(int p, int q, float, const Queue &) const {
        return sample[q].label != sample[p].label && spanning.offers(p, q);
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    float cost(int p, int q, float) const { return spanning.cost(p, q, dist(p, q)); }
    bool accepts(int, int q, float value) const { return spanning.accepts(q, value); }
    void conquer(int p, int q, float value) { spanning.conquer(p, q, value); }
    void popped(int p) { spanning.popped(p); }
    template <typename Walk>
    void prefetch(int, const Walk &) const {}
};

// Marks sample s chosen for training when its class (in 1..nclasses) still has quota.
bool choose(vekDataSet *Z, int s, int *quota) {
    vekSample &x = Z->sample[s];
    const int c = x.truelabel;
    if (!(x.status & VEK_TEST) || c < 1 || c > Z->nclasses || quota[c] <= 0) return false;
    x.status = VEK_TRAIN;
    quota[c]--;
    return true;
}

} // namespace

extern "C" {

vekMST *vekCreateMST(vekDataSet *Z) {
    const char *fn = "vekCreateMST";
    requireDataSet(Z, fn);
    const int n = vekCountSamples(Z, VEK_TRAIN);
    Z->ntrainsamples = n;
    if (n == 0) vekError("No samples for MST generation", fn);
    Buffer<int> samples(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    for (int s = 0, j = 0; s < Z->nsamples; s++) {
        if (Z->sample[s].status & VEK_TRAIN) samples[j++] = s;
    }
    return spanningTree(Z, samples.get(), n, true, fn).release();
}

vekMST *vekCreateMSTFromSet(vekDataSet *Z, const vekSet *set) {
    const char *fn = "vekCreateMSTFromSet";
    requireDataSet(Z, fn);
    checkElements(set, Z->nsamples, fn);
    const int n = countNodes(set);
    if (n == 0) vekError("No samples for MST generation", fn);
    Buffer<int> samples(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    int j = 0;
    for (const vekSet *s = set; s != nullptr; s = s->next) samples[j++] = s->elem;
    return spanningTree(Z, samples.get(), n, false, fn).release();
}

vekMST *vekCreateSuperpixelActiveLearningMST(vekRegionGraph *graph) {
    const char *fn = "vekCreateSuperpixelActiveLearningMST";
    forest::requireRegionGraph(graph, fn);
    vekDataSet *Z = graph->Z;
    requireDataSet(Z, fn);
    const int n = graph->nnodes;
    if (n == 0) vekError("No samples for MST generation", fn);
    const cpl::SampleDistance dist(Z, Z, false, false, fn);
    forest::requireRegionSamples(Z, n, fn);
    Buffer<int> regions(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) regions[i] = i;
    TreePtr T = emptyTree(Z, regions.get(), n, fn);
    PrimState prim(n, fn);
    float *key = prim.key.get();
    vekFHeap *H = prim.H.get();

    // An arc weighs the key with which its region entered the tree.
    vekMST *tree = T.get();
    const float *joined = key;
    auto spanning = cpl::spanningPolicy(key, prim.pred.get(), H,
                                        [tree, joined](int p, int u) { addArc(tree, p, u, joined[p]); });
    RegionSpanningPolicy<decltype(spanning)> policy{spanning, dist, Z->sample};
    cpl::Queue queue(H, fn);
    const forest::RegionWalk walk{graph->node};
    for (int r = 0; r < n; r++) {
        if (H->color[r] != VEK_WHITE) continue;
        key[r] = 0.0f;
        queue.insert(r, 0.0f);
        forest::propagate(queue, walk, policy);
    }
    setHeaviestNeighbours(tree, key);
    return T.release();
}

void vekDestroyMST(vekMST **mst) {
    if (mst == nullptr || *mst == nullptr) return;
    vekMST *T = *mst;
    if (T->node != nullptr) {
        for (int i = 0; i < T->nnodes; i++) vekDestroySet(&T->node[i].adj);
    }
    std::free(T->node);
    std::free(T);
    *mst = nullptr;
}

void vekNormalizeSampleWeightMST(vekMST *mst) {
    requireMST(mst, "vekNormalizeSampleWeightMST");
    const float range = mst->maxarcw - mst->minarcw;
    if (!(range > 0.0f)) return;
    vekDataSet *Z = mst->Z;
    for (int s = 0; s < Z->nsamples; s++) {
        Z->sample[s].weight = ((Z->sample[s].weight - mst->minarcw) / range) * 4094.0f + 1.0f;
    }
}

void vekSortNodesByWeightMST(vekMST *mst, int order) {
    const char *fn = "vekSortNodesByWeightMST";
    requireMST(mst, fn);
    const int n = mst->nnodes;
    Buffer<vekMSTNodeWeight> pairs(allocUninitializedArray<vekMSTNodeWeight>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) pairs[i] = vekMSTNodeWeight{i, mst->Z->sample[mst->node[i].sample].weight};
    const auto cmp = order != 0 ? cmpSortMSTNodeAscending : cmpSortMSTNodeDescending;
    // Stable, so that the order does not depend on the sort's implementation.
    std::stable_sort(pairs.get(), pairs.get() + n,
                     [cmp](const vekMSTNodeWeight &a, const vekMSTNodeWeight &b) { return cmp(&a, &b) < 0; });
    Buffer<int> position(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<vekMSTNode> sorted(allocUninitializedArray<vekMSTNode>(static_cast<std::size_t>(n), fn));
    for (int r = 0; r < n; r++) {
        position[pairs[r].node] = r;
        sorted[r] = mst->node[pairs[r].node];
    }
    for (int r = 0; r < n; r++) {
        vekMSTNode &v = sorted[r];
        if (v.heaviestAdj != VEK_NIL) v.heaviestAdj = position[v.heaviestAdj];
        for (vekSet *a = v.adj; a != nullptr; a = a->next) a->elem = position[a->elem];
        mst->node[r] = v;
    }
}

vekSet *vekSelectSamplesForUserLabelingMST(vekMST *mst, int n) {
    const char *fn = "vekSelectSamplesForUserLabelingMST";
    requireMST(mst, fn);
    const vekDataSet *Z = mst->Z;
    cpl::SetPtr S;
    if (n <= 0) return nullptr;
    Buffer<char> taken(allocArray<char>(static_cast<std::size_t>(Z->nsamples), fn));
    int count = 0;
    auto offer = [&](int s) {
        if (Z->sample[s].truelabel != -1 || taken[s]) return;
        taken[s] = 1;
        cpl::pushSet(S, s);
        count++;
    };
    for (int i = 0; i < mst->nnodes && count < n; i++) {
        const vekMSTNode &v = mst->node[i];
        // A node without tree arcs (a single-region tree of a superpixel forest) has no partner.
        if (v.heaviestAdj == VEK_NIL) continue;
        const int s = v.sample;
        const int t = mst->node[v.heaviestAdj].sample;
        if (Z->sample[s].label == Z->sample[t].label) continue;
        offer(s);
        if (count < n) offer(t);
    }
    return S.release();
}

void vekSetNodeColors(vekMST *mst, const vekSet *samples, char color) {
    const char *fn = "vekSetNodeColors";
    requireMST(mst, fn);
    const int nsamples = mst->Z->nsamples;
    Buffer<char> listed(allocArray<char>(static_cast<std::size_t>(nsamples), fn));
    // Elements that are no sample of the data set name no node.
    for (const vekSet *s = samples; s != nullptr; s = s->next) {
        if (s->elem >= 0 && s->elem < nsamples) listed[s->elem] = 1;
    }
    for (int i = 0; i < mst->nnodes; i++) {
        if (listed[mst->node[i].sample]) mst->node[i].color = color;
    }
}

int vekSelectSupTrainSamplesByMST(vekDataSet *Z, float perc) {
    const char *fn = "vekSelectSupTrainSamplesByMST";
    requireDataSet(Z, fn);
    if (Z->nclasses <= 0) vekError("There are no classes", fn);
    vekResetDataSet(Z);
    const int n = Z->nsamples;
    if (perc == 1.0f) {
        for (int s = 0; s < n; s++) Z->sample[s].status = VEK_TRAIN;
        Z->ntrainsamples = n;
        return n;
    }
    // Quotas per class: the class's count times perc, truncated, at most the count. True labels
    // outside 1..nclasses belong to no class and are never chosen.
    const int nclasses = Z->nclasses;
    Buffer<int> quota(allocArray<int>(static_cast<std::size_t>(nclasses) + 1, fn));
    for (int s = 0; s < n; s++) {
        const int c = Z->sample[s].truelabel;
        if (c >= 1 && c <= nclasses) quota[c]++;
    }
    int wanted = 0;
    for (int c = 1; c <= nclasses; c++) {
        const float q = static_cast<float>(quota[c]) * perc;
        quota[c] = q >= static_cast<float>(quota[c]) ? quota[c] : q >= 1.0f ? static_cast<int>(q) : 0;
        if (quota[c] <= 0) {
            std::fprintf(stderr, "For class %d\n", c);
            vekError("No available samples", fn);
        }
        wanted += quota[c];
    }

    // Every sample is a candidate; the tree over all of them sets the weights sorted below.
    Buffer<int> all(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    for (int s = 0; s < n; s++) {
        all[s] = s;
        Z->sample[s].status = VEK_TEST;
    }
    int chosen = 0;
    {
        const TreePtr T = spanningTree(Z, all.get(), n, true, fn);
        // First the samples with another class across a tree arc.
        for (int i = 0; i < n && chosen < wanted; i++) {
            const int s = T->node[i].sample;
            bool border = false;
            for (const vekSet *a = T->node[i].adj; a != nullptr && !border; a = a->next)
                border = Z->sample[T->node[a->elem].sample].truelabel != Z->sample[s].truelabel;
            if (border && choose(Z, s, quota.get())) chosen++;
        }
    }
    // Then the rest by increasing weight.
    if (chosen < wanted) {
        Buffer<float> weight(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
        for (int s = 0; s < n; s++) {
            weight[s] = Z->sample[s].weight;
            all[s] = s;
        }
        vekFHeapSort(weight.get(), all.get(), n, VEK_INCREASING);
        for (int i = 0; i < n && chosen < wanted; i++) {
            if (choose(Z, all[i], quota.get())) chosen++;
        }
    }
    Z->ntrainsamples = chosen;
    return chosen;
}

int cmpSortMSTNodeAscending(const void *a, const void *b) {
    const float wa = static_cast<const vekMSTNodeWeight *>(a)->weight;
    const float wb = static_cast<const vekMSTNodeWeight *>(b)->weight;
    return wa < wb ? -1 : wa > wb ? 1 : 0;
}

int cmpSortMSTNodeDescending(const void *a, const void *b) { return cmpSortMSTNodeAscending(b, a); }

} // extern "C"
