// Tree removal between the runs of a differential forest, for any neighbour walk.
//
// A differential forest keeps its forest between runs; taking a seed away removes the whole tree of
// its root (the nodes reached from the root through predecessor links) and hands the nodes around
// it, the frontier, to the next run, which regrows the removed area from there. The image-graph
// forests (ISF, the watersheds) and the dynamic forest over an image share this walk; what a forest
// writes into a removed node (cost, path value, heap, per-tree sums) is its `take`.
//
// A walk is what the forest loop walks (engine.hpp, graph/detail/igraph.hpp): voxel(s), nodeOf(p)
// and forEach(s, visit(t, i)) over node indices; predecessor links are voxel indices.
#pragma once

#include "forest/detail/support.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekSet.h"

namespace vek::detail::graph {

using forest::IntStack;

// The voxels of an image as the nodes of a walk (node p is voxel p), for forests over images.
struct VoxelWalk {
    const Neighborhood &nb;
    int voxel(int p) const { return p; }
    int nodeOf(int p) const { return p; }
    template <typename Visit>
    void forEach(int p, Visit &&visit) const {
        nb.forEach(p, [&](int q, int i) { visit(q, i); });
    }
};

// Removes the tree of root node rs, which is not removed yet: rs, then every node whose predecessor
// is a removed node and that is not removed already, depth first (take(t) marks node t removed, so
// that removed(t) holds from then on). Each removed node's voxel is pushed on `gone` in removal order.
template <typename Walk, typename Removed, typename Take>
void removeTree(const Walk &walk, const int *pred, int rs, Removed &&removed, Take &&take, IntStack &work,
                IntStack &gone) {
    take(rs);
    work.push(walk.voxel(rs));
    while (!work.empty()) {
        const int u = work.pop();
        gone.push(u);
        walk.forEach(walk.nodeOf(u), [&](int t, int) {
            if (!removed(t) && pred[walk.voxel(t)] == u) {
                take(t);
                work.push(walk.voxel(t));
            }
        });
    }
}

// Which removed voxel's neighbours the frontier meets first.
enum class FrontierOrder { kFirstRemovedFirst, kLastRemovedFirst };

// The frontier of the removed voxels `gone`: their neighbour nodes that are not removed, each once,
// inserted at the head of a new set in the order met (neighbours in walk order). nnodes bounds the
// node indices.
template <typename Walk, typename Removed>
vekSet *frontierOf(const Walk &walk, const IntStack &gone, FrontierOrder order, Removed &&removed, int nnodes,
                   const char *function) {
    vekSet *frontier = nullptr;
    if (gone.empty()) return frontier;
    forest::Marks met(nnodes, function);
    const int n = gone.size();
    for (int k = 0; k < n; k++) {
        const int u = gone.data()[order == FrontierOrder::kFirstRemovedFirst ? k : n - 1 - k];
        walk.forEach(walk.nodeOf(u), [&](int t, int) {
            if (!removed(t) && !met.test(t)) {
                met.set(t);
                vekInsertSet(&frontier, t);
            }
        });
    }
    return frontier;
}

} // namespace vek::detail::graph
