// Entry checks of the graph records (the iterative-OPF graph); the machinery and its messages are
// those of core/detail/checks.hpp.
#pragma once

#include "core/detail/checks.hpp"
#include "dataset/detail/checks.hpp"
#include "vekIterativeOPF.h"

namespace vek::detail {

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
