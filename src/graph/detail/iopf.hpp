// The forests of iterative OPF clustering on a vekGraph, as policies of the forest loop
// (forest/detail/engine.hpp) over the graph's float heap (HeapQueue, which leaves elements in the
// order of the public heap functions).
//
// The walks hand the loop a node's neighbours and, before each visit, the weight of the arc to it:
//   - PanelWalk: a complete graph weighed by the Euclidean distance between samples. The features
//     of the nodes still in the heap sit feature-major in panels of dist::kLanes lanes, so that
//     the distances from one node to all others run side by side in vector lanes (each lane adds
//     its own pair's terms in feature order: the values of vekEuclideanDistance, bit for bit).
//     Nodes leave their lanes as they leave the heap, and the panels are packed again once half
//     of their lanes are empty, so the work per node follows the nodes still in the heap.
//   - MeanWalk: a complete graph weighed by the distance from the offering node's set mean.
//   - AdjacencyWalk: the adjacency sets, weighed by the stored weights, the squared distance
//     between samples, or the distance from the set mean.
// The policy keeps the dynamic sets: a node that leaves the heap joins its cluster's set.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "core/detail/memory.hpp"
#include "dataset/detail/centroids.hpp"
#include "dataset/detail/distances.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "graph/detail/dynamicset.hpp"
#include "vekDistanceFunctions.h"
#include "vekDynamicTrees.h"
#include "vekIGraph.h"
#include "vekIterativeOPF.h"

namespace vek::detail::iopf {

// The features of node s (its sample's).
inline const float *featOf(const vekGraph *g, int s) { return g->Z->sample[g->node[s].sample].feat; }

// vekEuclideanDistanceDblFlt, inline for the loops that measure many arcs: each squared difference
// in double, added to a single-precision sum.
inline float distanceDblFlt(const double *a, const float *b, int n) {
    float sum = 0.0f;
    for (int j = 0; j < n; j++) {
        const double d = a[j] - static_cast<double>(b[j]);
        sum = static_cast<float>(static_cast<double>(sum) + d * d);
    }
    return std::sqrt(sum);
}

// ---- Walks ----

// A complete graph in panels (see above).
class PanelWalk {
  public:
    static constexpr int kLanes = dist::kLanes;

    PanelWalk(const vekGraph *g, const char *function)
        : g_(g), nf_(g->Z->nfeats), function_(function),
          laneOf_(allocArray<int>(static_cast<std::size_t>(g->nnodes), function)),
          a8_(allocArray<float>(8 * static_cast<std::size_t>(std::max(nf_, 1)), function)),
          ones8_(allocArray<float>(8 * static_cast<std::size_t>(std::max(nf_, 1)), function)) {
        std::fill_n(ones8_.get(), 8 * static_cast<std::size_t>(nf_), 1.0f);
        Buffer<int> all(allocArray<int>(static_cast<std::size_t>(g->nnodes), function));
        for (int s = 0; s < g->nnodes; s++) all[s] = s;
        pack(all.get(), g->nnodes);
    }

    // Node s left the heap: its lane empties.
    void leave(int s) {
        const int l = laneOf_[s];
        if (l < 0) return;
        laneNode_[l] = VEK_NIL;
        laneOf_[s] = VEK_NIL;
        live_[l / kLanes]--;
        if (--nlive_ * 2 < nlanes_ && nlanes_ > kLanes) repack();
    }
    // Calls visit(t, 0) for every node t still in a lane, in node order, with weight() the
    // Euclidean distance between s and t.
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        // The distances of all live panels first (the kernel's vector lanes), then the visits in
        // panel order: a visit changes no panel.
        const int npanels = nlanes_ / kLanes;
        toLivePanels(Measure::Euclidean, featOf(g_, s), nf_, panel_.get(), npanels, live_.get(), ones8_.get(),
                     a8_.get(), dist_.get());
        for (int p = 0; p < npanels; p++) {
            if (live_[p] == 0) continue;
            const int *node = laneNode_.get() + static_cast<std::size_t>(p) * kLanes;
            const float *d = dist_.get() + static_cast<std::size_t>(p) * kLanes;
            for (int l = 0; l < kLanes; l++) {
                if (node[l] < 0) continue;
                w_ = d[l];
                visit(node[l], 0);
            }
        }
    }
    float weight() const { return w_; }

  private:
    // The nodes listed (in increasing order) fill the lanes from the first.
    void pack(const int *nodes, int count) {
        const int npanels = (count + kLanes - 1) / kLanes;
        nlanes_ = npanels * kLanes;
        nlive_ = count;
        Buffer<float> panel(allocArray<float>(static_cast<std::size_t>(nlanes_) * std::max(nf_, 1), function_));
        Buffer<int> laneNode(allocArray<int>(static_cast<std::size_t>(std::max(nlanes_, 1)), function_));
        Buffer<int> live(allocArray<int>(static_cast<std::size_t>(std::max(npanels, 1)), function_));
        std::fill_n(laneNode.get(), nlanes_, VEK_NIL);
        for (int l = 0; l < count; l++) {
            const int s = nodes[l];
            const float *f = featOf(g_, s);
            float *p = panel.get() + static_cast<std::size_t>(l / kLanes) * kLanes * nf_ + l % kLanes;
            for (int k = 0; k < nf_; k++) p[static_cast<std::size_t>(k) * kLanes] = f[k];
            laneNode[l] = s;
            laneOf_[s] = l;
            live[l / kLanes]++;
        }
        panel_ = std::move(panel);
        dist_.reset(allocArray<float>(static_cast<std::size_t>(std::max(nlanes_, 1)), function_));
        laneNode_ = std::move(laneNode);
        live_ = std::move(live);
    }
    void repack() {
        Buffer<int> nodes(allocArray<int>(static_cast<std::size_t>(std::max(nlive_, 1)), function_));
        int count = 0;
        for (int l = 0; l < nlanes_; l++) {
            if (laneNode_[l] >= 0) nodes[count++] = laneNode_[l];
        }
        pack(nodes.get(), count);
    }

    const vekGraph *g_;
    int nf_;
    const char *function_;
    Buffer<int> laneOf_;   // per node, its lane, or VEK_NIL once it left
    Buffer<float> panel_;  // nlanes_ / kLanes panels of kLanes x nf_ features
    Buffer<int> laneNode_; // per lane, its node or VEK_NIL
    Buffer<int> live_;     // per panel, the nodes in its lanes
    Buffer<float> dist_;   // per lane, its distance from the offering node
    Buffer<float> a8_;     // the offering node's features, spread
    Buffer<float> ones8_;  // unit weights, spread
    int nlanes_ = 0, nlive_ = 0;
    mutable float w_ = 0.0f;
};

// Where an arc weight comes from on the other walks.
enum class Weight {
    kStored,  // the weight stored in the adjacency set
    kSquared, // the squared Euclidean distance between the two samples
    kMean,    // vekEuclideanDistanceDblFlt from the offering node's set mean
};

// The distance from the mean of the offering node's set, as a walk needs it.
struct MeanOf {
    const double *mean = nullptr;
};

// What both walks keep: the graph, the set mean, the heap's colours and the weight of the arc last
// handed to visit.
class HeapWalk {
  public:
    HeapWalk(const vekGraph *g, const MeanOf *mean) : g_(g), mean_(mean), color_(g->Q->color) {}
    void leave(int) {}
    float weight() const { return w_; }

  protected:
    bool leftHeap(int t) const { return color_[t] == VEK_BLACK; }
    float fromMean(int t) const { return distanceDblFlt(mean_->mean, featOf(g_, t), g_->Z->nfeats); }

    const vekGraph *g_;
    const MeanOf *mean_;
    const char *color_;
    mutable float w_ = 0.0f;
};

// A complete graph weighed from the set mean: every node still in the heap, in node order.
class MeanWalk : public HeapWalk {
  public:
    using HeapWalk::HeapWalk;
    template <typename Visit>
    void forEach(int, Visit &&visit) const {
        for (int t = 0; t < g_->nnodes; t++) {
            if (leftHeap(t)) continue;
            w_ = fromMean(t);
            visit(t, 0);
        }
    }
};

// The adjacency sets, in list order; weights only for neighbours still in the heap.
template <Weight kWeight>
class AdjacencyWalk : public HeapWalk {
  public:
    using HeapWalk::HeapWalk;
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        for (const vekAdjSet *a = g_->node[s].adj; a != nullptr; a = a->next) {
            const int t = a->node;
            if (leftHeap(t)) continue;
            if constexpr (kWeight == Weight::kStored) {
                w_ = a->arcw;
            } else if constexpr (kWeight == Weight::kSquared) {
                w_ = vekSquaredEuclideanDistance(featOf(g_, s), featOf(g_, t), g_->Z->nfeats);
            } else {
                w_ = fromMean(t);
            }
            visit(t, 0);
        }
    }
};

// ---- The policy ----

// The clustering forest: a node that leaves the heap joins the set of its sample's group (when the
// group is a cluster number) and, when something reached it, offers each neighbour still in the
// heap whose sample is a training sample the path extended by the walk's arc weight (kSum: the sum
// of the weights, else the largest); a strictly lower offer conquers the neighbour, which moves up
// in the heap. A node nothing reached (FLT_MAX) offers nothing below FLT_MAX when the weights are
// not negative, so it is not expanded then.
template <typename Walk, bool kSum, bool kDynamic>
struct ClusterPolicy {
    static constexpr bool kRequeue = false;
    vekGraph *g;
    Walk *walk;
    MeanOf *mean;
    vekDynamicSet **sets;
    int ngroups;
    bool weightsNonNegative;

    int &groupOf(int s) const { return g->Z->sample[g->node[s].sample].group; }

    void popped(int s) {
        walk->leave(s);
        const int group = groupOf(s);
        if (group >= 1 && group <= ngroups) {
            vekDynamicSet *S = sets[group - 1];
            vekInsertDynamicSet(S, s, featOf(g, s));
            if constexpr (kDynamic) mean->mean = S->mean;
        } else if constexpr (kDynamic) {
            mean->mean = nullptr;
        }
    }
    forest::Admit admit(int, float v) const {
        if constexpr (kDynamic) {
            if (mean->mean == nullptr) return forest::Admit::kSkip; // no set to measure from
        }
        return v == FLT_MAX && weightsNonNegative ? forest::Admit::kSkip : forest::Admit::kExpand;
    }
    template <typename Queue>
    bool offers(int, int t, float, const Queue &) const {
        return (g->Z->sample[g->node[t].sample].status & VEK_TRAIN) != 0;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    float cost(int, int, float vs) const {
        const float w = walk->weight();
        if constexpr (kSum) {
            return vs + w;
        } else {
            return std::max(vs, w);
        }
    }
    bool accepts(int, int t, float offered) const { return offered < g->pathval[t]; }
    void conquer(int s, int t, float offered) const {
        vekGraphNode &n = g->node[t];
        n.pred = s;
        n.root = g->node[s].root;
        g->pathval[t] = offered;
        groupOf(t) = groupOf(s);
    }
    template <typename W>
    void prefetch(int, const W &) const {}
};

// ---- IDT on image graphs ----

// The IDT forest's sets as the caller's public dynamic sets, which the forest creates; a null set
// reads as empty.
struct PublicIdtSets {
    vekDynamicSet **sets;
    int dim;

    void start(int nsets) {
        for (int k = 0; k < nsets; k++) sets[k] = vekCreateDynamicSet(dim);
    }
    // Voxel v with features f joins set k; the set's new mean.
    const double *join(int k, int v, const float *f) {
        vekInsertDynamicSet(sets[k], v, f);
        return sets[k]->mean;
    }
    bool empty(int k) const { return sets[k] == nullptr || sets[k]->begin == nullptr; }
    template <typename Visit>
    void members(int k, Visit &&visit) const {
        for (const vekSet *e = sets[k]->begin; e != nullptr; e = e->next) visit(e->elem);
    }
};

// The driver's sets, in arrays it reuses forest after forest: per set its running mean, size and
// first and last member, per voxel the next member of its set (a voxel joins one set per forest).
// They hold what the public sets would, members in joining order and the same means to the last
// bit, without an allocation per member.
class IdtSets {
  public:
    IdtSets(int nsets, int dim, long nvoxels, const char *function)
        : dim_(dim), mean_(allocArray<double>(static_cast<std::size_t>(std::max(nsets, 1)) * std::max(dim, 1), function)),
          size_(allocArray<int>(static_cast<std::size_t>(std::max(nsets, 1)), function)),
          head_(allocArray<int>(static_cast<std::size_t>(std::max(nsets, 1)), function)),
          tail_(allocArray<int>(static_cast<std::size_t>(std::max(nsets, 1)), function)),
          next_(allocUninitializedArray<int>(static_cast<std::size_t>(std::max(nvoxels, 1L)), function)) {
        preferHugePages(next_.get(), sizeof(int) * static_cast<std::size_t>(std::max(nvoxels, 1L)));
    }

    // Empties the first nsets sets.
    void start(int nsets) {
        std::fill_n(mean_.get(), static_cast<std::size_t>(nsets) * dim_, 0.0);
        std::fill_n(size_.get(), nsets, 0);
        std::fill_n(head_.get(), nsets, VEK_NIL);
    }
    const double *join(int k, int v, const float *f) {
        if (head_[k] == VEK_NIL) {
            head_[k] = v;
        } else {
            next_[tail_[k]] = v;
        }
        tail_[k] = v;
        next_[v] = VEK_NIL;
        double *m = mean_.get() + static_cast<std::size_t>(k) * dim_;
        moveMean(m, f, dim_, ++size_[k]);
        return m;
    }
    bool empty(int k) const { return head_[k] == VEK_NIL; }
    template <typename Visit>
    void members(int k, Visit &&visit) const {
        for (int v = head_[k]; v != VEK_NIL; v = next_[v]) visit(v);
    }

  private:
    int dim_;
    Buffer<double> mean_;
    Buffer<int> size_, head_, tail_, next_;
};

// The IDT forest over an image graph's walk (igraph.hpp), costs per node in the heap's double
// values: a voxel that leaves the heap joins its label's set (when the label is a seed's) and,
// when something reached it, offers each neighbour still in the heap the larger of its own value
// and the distance from that set's mean; a strictly lower offer conquers the neighbour, taking the
// offering voxel's label as its own and the voxel as its predecessor. The graph's path values and
// roots follow from those once the heap is empty, and the driver writes them then.
template <typename Walk, typename Sets, typename Heap>
struct IdtPolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false;
    const Heap *queue;
    vekIGraph *g;
    const Walk *walk;
    double *value;
    Sets *sets;
    int nseeds;
    const vekMImage *mimg;
    const float *featBlock; // the graph's features when its rows lie in one block, else null
    const float *bandBlock; // the same of the image's bands
    const double *mean = nullptr;

    void popped(int s) {
        const int v = walk->voxel(s);
        const int label = g->label[v];
        if (label < 1 || label > nseeds) {
            mean = nullptr;
            return;
        }
        const float *f = bandBlock != nullptr ? bandBlock + static_cast<std::size_t>(v) * mimg->m : mimg->val[v];
        mean = sets->join(label - 1, v, f);
    }
    forest::Admit admit(int, double v) const {
        return mean == nullptr || v == DBL_MAX ? forest::Admit::kSkip : forest::Admit::kExpand;
    }
    double cost(int, int t, double vs) const {
        const float *f = featBlock != nullptr ? featBlock + static_cast<std::size_t>(walk->voxel(t)) * g->nfeats
                                              : g->feat[walk->voxel(t)];
        const auto d = static_cast<double>(distanceDblFlt(mean, f, g->nfeats));
        return std::max(vs, d);
    }
    bool accepts(int, int t, double offered) const { return offered < value[t]; }
    void conquer(int s, int t, double offered) const {
        const int v = walk->voxel(s), u = walk->voxel(t);
        value[t] = offered;
        g->label[u] = g->label[v];
        g->pred[u] = v;
    }
    // The nodes leave the heap scattered over the image, each touching its own entries in a
    // dozen arrays: while one is handled, fetch what a node due shortly after it reads.
    template <typename W>
    void prefetch(int s, const W &) const {
        fetchAhead(s);
    }
    void fetchAhead(int s) const {
        if constexpr (requires { walk->prefetchAround(s, value); }) {
            __builtin_prefetch(g->label + s);
            if (bandBlock != nullptr && bandBlock != featBlock) {
                const float *row = bandBlock + static_cast<std::size_t>(s) * mimg->m;
                // both ends of the row; an image may have no bands, and then no row
                __builtin_prefetch(row);
                prefetchElement(row, static_cast<std::ptrdiff_t>(mimg->m) - 1);
            }
            walk->prefetchAround(s, queue->colors());
            walk->prefetchAround(s, value);
            if (featBlock != nullptr) walk->prefetchAround(s, featBlock, g->nfeats);
        }
    }
};

// What the IDT driver reports of its iterations, for white-box tests: each iteration's cost (its
// forest's total path value) into costs[it] and the number of iterations run.
struct IdtTrace {
    double *costs = nullptr;
    int *iterations = nullptr;
};

// vekSuperpixelSegmentationByIDT, reporting to `trace`.
vekIGraph *idtSuperpixels(const vekMImage *mimg, const vekImage *seeds, const vekAdjRel *A, int nseeds, int niters,
                          IdtTrace trace);

} // namespace vek::detail::iopf
