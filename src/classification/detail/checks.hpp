// Entry checks of the classification records (complete and kNN graphs, spanning trees); the
// machinery and its messages are those of core/detail/checks.hpp.
#pragma once

#include "core/detail/checks.hpp"
#include "dataset/detail/checks.hpp"
#include "vekClassification.h"
#include "vekClustering.h"
#include "vekMST.h"

namespace vek::detail {

// The heap and data set of a complete or kNN graph: a heap over its path values with room for
// every node, or none (a graph read from a file has none: training makes one on first use), and a
// usable data set.
template <typename Graph>
inline bool heapAndDataProblem(const Graph *g, Why &why) {
    if (g->Q != nullptr && !heapOver(g->Q, g->pathval, g->nnodes))
        return why("its heap does not order its path values");
    if (g->Z == nullptr) return why("no data set");
    return problemOf(g->Z, why);
}

// A complete graph made by vekCreateCplGraph: its arrays, a heap over its path values, and a data
// set that still holds every node's sample. One pass over the nodes, which the operations on the
// graph visit many times each.
template <>
struct RecordCheck<vekCplGraph> {
    static bool problem(const vekCplGraph *g, Why &why) {
        if (g->nnodes < 1) return why("%d nodes", g->nnodes);
        if (g->node == nullptr || g->pathval == nullptr || g->ordered_nodes == nullptr)
            return why("%d nodes without their arrays", g->nnodes);
        if (heapAndDataProblem(g, why)) return true;
        for (int i = 0; i < g->nnodes; i++) {
            const int s = g->node[i].sample;
            if (s < 0 || s >= g->Z->nsamples)
                return why("node %d stands for sample %d of %d", i, s, g->Z->nsamples);
            const int o = g->ordered_nodes[i];
            if (o < 0 || o >= g->nnodes) return why("ordered node %d is %d of %d", i, o, g->nnodes);
        }
        return false;
    }
};

// A kNN graph made by the constructors of vekClustering.h: its arrays, a heap over its path values
// (or none yet), nodes over samples of its data set, at least k arcs per node and arcs and plateau
// neighbours between its nodes. The operations read the head of every list many times, so one walk
// here lets them trust the lists.
template <>
struct RecordCheck<vekKnnGraph> {
    static bool problem(const vekKnnGraph *g, Why &why) {
        if (g->nnodes < 1) return why("%d nodes", g->nnodes);
        if (g->kmax < 0 || g->k < (g->kmax > 0 ? 1 : 0) || g->k > g->kmax)
            return why("k %d and kmax %d", g->k, g->kmax);
        if (g->node == nullptr || g->pathval == nullptr || g->ordered_nodes == nullptr ||
            g->maxarcw == nullptr)
            return why("%d nodes without their arrays", g->nnodes);
        if (heapAndDataProblem(g, why)) return true;
        for (int i = 0; i < g->nnodes; i++) {
            const vekKnnNode &v = g->node[i];
            if (v.sample < 0 || v.sample >= g->Z->nsamples)
                return why("node %d stands for sample %d of %d", i, v.sample, g->Z->nsamples);
            if (v.root < 0 || v.root >= g->nnodes) return why("node %d has root %d", i, v.root);
            const int o = g->ordered_nodes[i];
            if (o < 0 || o >= g->nnodes) return why("ordered node %d is %d of %d", i, o, g->nnodes);
            int arcs = 0;
            for (const vekAdjSet *a = v.adj; a != nullptr; a = a->next, arcs++) {
                if (a->node < 0 || a->node >= g->nnodes) return why("node %d has neighbour %d", i, a->node);
            }
            if (arcs < g->k) return why("node %d has %d arcs for k %d", i, arcs, g->k);
            for (const vekSet *a = v.adjplat; a != nullptr; a = a->next) {
                if (a->elem < 0 || a->elem >= g->nnodes)
                    return why("node %d has plateau neighbour %d", i, a->elem);
            }
        }
        return false;
    }
};

// A spanning tree made by vekCreateMST: nodes over samples of its data set, arcs between its nodes.
template <>
struct RecordCheck<vekMST> {
    static bool problem(const vekMST *T, Why &why) {
        if (T->nnodes < 1 || T->node == nullptr) return why("%d nodes without their array", T->nnodes);
        if (T->Z == nullptr) return why("no data set");
        if (problemOf(T->Z, why)) return true;
        for (int i = 0; i < T->nnodes; i++) {
            const vekMSTNode &v = T->node[i];
            if (v.sample < 0 || v.sample >= T->Z->nsamples)
                return why("node %d stands for sample %d of %d", i, v.sample, T->Z->nsamples);
            if (v.heaviestAdj < -1 || v.heaviestAdj >= T->nnodes)
                return why("node %d has neighbour %d", i, v.heaviestAdj);
            for (const vekSet *a = v.adj; a != nullptr; a = a->next) {
                if (a->elem < 0 || a->elem >= T->nnodes) return why("node %d has neighbour %d", i, a->elem);
            }
        }
        return false;
    }
};

VEK_REQUIRE_RECORD(CplGraph, vekCplGraph, "Complete graph")
VEK_REQUIRE_RECORD(MST, vekMST, "Spanning tree")
VEK_REQUIRE_RECORD(KnnGraph, vekKnnGraph, "kNN graph")

} // namespace vek::detail
