// Entry checks of the graph records (image graphs and the iterative-OPF graph); the machinery and
// its messages are those of core/detail/checks.hpp.
#pragma once

#include "core/detail/checks.hpp"
#include "dataset/detail/checks.hpp"
#include "image/detail/checks.hpp"
#include "vekIGraph.h"
#include "vekIterativeOPF.h"

namespace vek::detail {

// ---- Image graphs ----

// Members that can describe an image graph's arrays, its index image given and usable: a few
// comparisons, nothing per node.
inline bool igraphArraysProblem(const vekIGraph *g, Why &why) {
    const long long n = g->index->n;
    if (g->nnodes < 0 || g->nnodes > n) return why("its node count does not fit its domain");
    if (g->nnodes > 0 && g->node == nullptr) return why("nodes without their records");
    if (g->nfeats < 0) return why("a negative feature count");
    if (n > 0 && (g->feat == nullptr || g->feat[0] == nullptr || g->label == nullptr || g->marker == nullptr ||
                  g->root == nullptr || g->pred == nullptr || g->pvalue == nullptr))
        return why("voxels without their features or maps");
    if (g->type == VEK_IMPLICIT && g->A == nullptr) return why("an implicit graph without its relation");
    return false;
}

// Whether the nodes of an image graph and its index image agree, as every walk over the graph
// relies on: node s stands for voxel node[s].voxel, the nodes in increasing voxel order, and the
// index maps each node's voxel to the node and every other voxel to VEK_NIL. index(p) gives the
// index value of voxel p of the n voxels (null node: none given). Two passes, over the nodes and
// over the voxels; the one that finds a voxel at fault runs only when there is one.
template <typename Index>
bool nodeIndexProblemAt(const Index &index, long long n, const vekINode *node, int nnodes, Why &why) {
    if (nnodes > 0 && node == nullptr) return why("%d nodes without their records", nnodes);
    if (nnodes > n) return why("%d nodes in a domain of %lld voxels", nnodes, n);
    for (int s = 0, last = -1; s < nnodes; s++) {
        const int p = node[s].voxel;
        if (p < 0 || p >= n) return why("node %d stands for voxel %d, outside [0, %lld)", s, p, n);
        if (p <= last) return why("node %d stands for voxel %d, not after node %d's voxel %d", s, p, s - 1, last);
        if (index(p) != s) return why("node %d stands for voxel %d, which maps to %d", s, p, index(p));
        last = p;
    }
    // The nodes' voxels map back to them, each its own: the index holds no further node (and when
    // every voxel is a node's, there is no other voxel).
    if (nnodes == n) return false;
    long long mapped = 0;
    for (long long p = 0; p < n; p++) mapped += index(p) != VEK_NIL ? 1 : 0;
    if (mapped == nnodes) return false;
    for (long long p = 0; p < n; p++) {
        const int s = index(p);
        if (s == VEK_NIL) continue;
        if (s < 0 || s >= nnodes) return why("voxel %lld maps to node %d, outside [0, %d)", p, s, nnodes);
        if (node[s].voxel != p) return why("voxel %lld maps to node %d, whose voxel is %d", p, s, node[s].voxel);
    }
    return false; // not reached: a voxel past the nodes' own maps to a node of another voxel
}

// The same over an index array of n values.
inline bool nodeIndexProblem(const int *index, long long n, const vekINode *node, int nnodes, Why &why) {
    return nodeIndexProblemAt([index](long long p) { return index[p]; }, n, node, nnodes, why);
}

// An image graph made by its constructors: its index image, arrays for its members, a usable
// relation when it has one, and nodes and index in agreement (nodeIndexProblem: one pass over the
// nodes and one over the voxels).
template <>
struct RecordCheck<vekIGraph> {
    static bool problem(const vekIGraph *g, Why &why) {
        if (g->index == nullptr) return why("no index image");
        if (problemOf(g->index, why) || igraphArraysProblem(g, why)) return true;
        if (g->A != nullptr && problemOf(g->A, why)) return true;
        return nodeIndexProblem(g->index->val, g->index->n, g->node, g->nnodes, why);
    }
};

// ---- The iterative-OPF graph ----

// An iterative-OPF graph made by vekCreateGraph: its arrays, a heap over its path values, nodes
// over samples of its data set (when it has one; the clusterings report a missing one themselves)
// and arcs between its nodes.
template <>
struct RecordCheck<vekGraph> {
    static bool problem(const vekGraph *g, Why &why) {
        if (g->nnodes < 1 || g->node == nullptr || g->pathval == nullptr)
            return why("%d nodes without their arrays", g->nnodes);
        if (g->Q == nullptr || !heapOver(g->Q, g->pathval, g->nnodes))
            return why("its heap does not order its path values");
        if (g->Z != nullptr && problemOf(g->Z, why)) return true;
        for (int i = 0; i < g->nnodes; i++) {
            const vekGraphNode &v = g->node[i];
            if (g->Z != nullptr && (v.sample < 0 || v.sample >= g->Z->nsamples))
                return why("node %d stands for sample %d of %d", i, v.sample, g->Z->nsamples);
            for (const vekAdjSet *a = v.adj; a != nullptr; a = a->next) {
                if (a->node < 0 || a->node >= g->nnodes) return why("node %d has neighbour %d", i, a->node);
            }
        }
        return false;
    }
};

} // namespace vek::detail
