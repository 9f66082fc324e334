// Differential watersheds on image graphs, as policies of the forest loop (engine.hpp) over the
// caller's heap (HeapQueue over a vekDHeap whose values are the per-node costs).
//
// The forest stays in the graph's maps and the costs between calls; a call removes trees, roots new
// markers and regrows from them and from the frontier of the removed trees. The path cost is the
// largest node weight along the path (markers at 0).
//   - DiffWatershedPolicy: no colour test. A node takes a lower offer, and also any offer from its
//     own predecessor, so that a change of a node's cost, label or root runs down its kept subtree
//     (a node already out of the heap goes back in). An offer from the predecessor may be higher
//     than the node's cost (weights re-set between calls): the heap then moves it down.
//   - OrientedWatershedPolicy: the node weight scaled by 1.5 or 0.5 by the direction of brightness
//     along the arc; only nodes still to leave the heap are offered paths, they take lower offers,
//     and the voxels that change label are listed for the label repair of kept subtrees.
// Both record the nodes that leave the heap, so that the heap is whitened at the cost of what the
// call touched rather than of the graph.
#pragma once

#include <algorithm>

#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/support.hpp"
#include "graph/detail/igraph.hpp"
#include "vekGQueue.h"
#include "vekHeap.h"
#include "vekIGraph.h"
#include "vekSet.h"

namespace vek::detail::graph {

using forest::IntStack;

// The maps both policies write, and the record of nodes out of the heap.
template <typename Walk>
struct WatershedMaps {
    vekIGraph *g;
    const Walk &walk;
    double *cost; // per node, the heap's values
    IntStack *left; // nodes out of the heap, once per departure

    void conquer(int s, int t, double offered) const {
        const int p = walk.voxel(s), q = walk.voxel(t);
        cost[t] = offered;
        g->root[q] = g->root[p];
        g->label[q] = g->label[p];
        g->pred[q] = p;
    }
    void popped(int s) const {
        g->pvalue[walk.voxel(s)] = cost[s];
        left->push(s);
    }
    void prefetch(int s) const {
        const int p = walk.voxel(s);
        __builtin_prefetch(g->pred + p);
        walk.forEach(s, [&](int t, int) {
            __builtin_prefetch(cost + t);
            __builtin_prefetch(&g->node[t].weight);
            __builtin_prefetch(g->pred + walk.voxel(t));
        });
    }
};

// Roots each seed node at cost 0 and queues it (the last entry of a node listed twice decides);
// relabelled(p) hears of each seed voxel whose label changes, before it changes.
template <typename Walk, typename Queue, typename Relabelled>
void rootSeeds(vekIGraph *g, const Walk &walk, const vekLabeledSet *seeds, double *cost, Queue &queue,
               Relabelled &&relabelled) {
    for (const vekLabeledSet *m = seeds; m != nullptr; m = m->next) {
        const int s = m->elem, p = walk.voxel(s);
        if (g->label[p] != m->label) relabelled(p);
        if (queue.color(s) == VEK_GRAY) queue.takeOut(s);
        cost[s] = 0.0;
        g->pvalue[p] = 0.0;
        g->root[p] = p;
        g->pred[p] = VEK_NIL;
        g->label[p] = m->label;
        queue.insert(s, 0.0);
    }
}

// Lists voxel q in *relabelled unless listed already marks it.
inline void listRelabelled(int q, vekSet **relabelled, forest::Marks *listed) {
    if (listed->test(q)) return;
    listed->set(q);
    vekInsertSet(relabelled, q);
}

// What left the heap is all it holds black: whitens those nodes, or resets a heap that was not
// drained whole.
inline void whitenLeft(vekDHeap *H, const IntStack &left) {
    if (H->last >= 0) {
        vekResetDHeap(H);
        return;
    }
    for (int i = 0; i < left.size(); i++) H->color[left.data()[i]] = VEK_WHITE;
}

template <typename Walk>
struct DiffWatershedPolicy {
    static constexpr bool kRequeue = false; // the heap moves a queued node in place
    WatershedMaps<Walk> maps;

    template <typename Queue>
    bool offers(int, int, double, const Queue &) const {
        return true;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    double cost(int, int t, double vs) const { return std::max(vs, static_cast<double>(maps.g->node[t].weight)); }
    bool accepts(int s, int t, double offered) const {
        return maps.cost[t] > offered || maps.g->pred[maps.walk.voxel(t)] == maps.walk.voxel(s);
    }
    void conquer(int s, int t, double offered) const { maps.conquer(s, t, offered); }
    void popped(int s) const { maps.popped(s); }
    void prefetch(int s, const Walk &) const { maps.prefetch(s); }
};

// The factor of the node weight of t on an arc from voxel p (label lp) to voxel q: 1.5 when the
// brightness I rises from p to q (orientation 1 from label 0, or another orientation from a label)
// or falls (the other two cases), 0.5 otherwise, equal brightness included.
inline double orientedFactor(const int *I, int p, int q, int lp, char orientation) {
    const bool rising = (orientation == 1) == (lp == 0);
    const bool steep = rising ? I[p] < I[q] : I[p] > I[q];
    return steep ? 1.5 : 0.5;
}

template <typename Walk>
struct OrientedWatershedPolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false;
    WatershedMaps<Walk> maps;
    const int *brightness; // per voxel
    char orientation;
    vekSet **relabelled; // voxels that took another label, each once
    forest::Marks *listed;

    double cost(int s, int t, double vs) const {
        const int p = maps.walk.voxel(s), q = maps.walk.voxel(t);
        const double w = static_cast<double>(maps.g->node[t].weight) *
                         orientedFactor(brightness, p, q, maps.g->label[p], orientation);
        return std::max(vs, w);
    }
    bool accepts(int, int t, double offered) const { return offered < maps.cost[t]; }
    void conquer(int s, int t, double offered) const {
        const int p = maps.walk.voxel(s), q = maps.walk.voxel(t);
        if (maps.g->label[q] != maps.g->label[p]) listRelabelled(q, relabelled, listed);
        maps.conquer(s, t, offered);
    }
    void popped(int s) const { maps.popped(s); }
    void prefetch(int s, const Walk &) const { maps.prefetch(s); }
};

} // namespace vek::detail::graph
