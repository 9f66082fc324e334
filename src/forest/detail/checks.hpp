// Entry checks of the forest records (image forests, region graphs and region hierarchies); the
// machinery and its messages are those of core/detail/checks.hpp.
#pragma once

#include "core/detail/checks.hpp"
#include "image/detail/checks.hpp"
#include "vekImageForest.h"
#include "vekRegion.h"

namespace vek::detail {

// A forest made by vekCreateImageForest: its maps of one domain, its queue and relation.
template <>
struct RecordCheck<vekImageForest> {
    static bool problem(const vekImageForest *fst, Why &why) {
        const vekImage *maps[] = {fst->img, fst->pathval, fst->label, fst->root, fst->pred, fst->marker};
        for (const vekImage *m : maps) {
            if (m == nullptr) return why("a map is missing");
            if (problemOf(m, why)) return true;
            if (m->xsize != fst->img->xsize || m->ysize != fst->img->ysize || m->zsize != fst->img->zsize)
                return why("its maps have different domains");
        }
        if (fst->processed == nullptr || fst->Q == nullptr || fst->A == nullptr)
            return why("its queue or relation is missing");
        return problemOf(fst->A, why);
    }
};

// A region graph: its nodes and maps wherever there are nodes, and a heap over its path values
// with room for every node.
template <>
struct RecordCheck<vekRegionGraph> {
    static bool problem(const vekRegionGraph *g, Why &why) {
        if (g->nnodes < 0) return why("%d nodes", g->nnodes);
        if (g->nnodes > 0 &&
            (g->node == nullptr || g->root == nullptr || g->pred == nullptr || g->pathval == nullptr))
            return why("%d nodes without their maps", g->nnodes);
        if (g->Q == nullptr || g->Q->value != g->pathval || g->Q->n < g->nnodes)
            return why("no heap over its path values");
        return false;
    }
};

// A region hierarchy: a voxel set slot per leaf and the label image they index.
template <>
struct RecordCheck<vekRegionHierarchy> {
    static bool problem(const vekRegionHierarchy *rh, Why &why) {
        if (withoutArray(rh->nleaves, rh->pixels))
            return why("%d leaves without their voxel sets", rh->nleaves);
        if (rh->label_image == nullptr) return why("no label image");
        return problemOf(rh->label_image, why);
    }
};

VEK_REQUIRE_RECORD(ImageForest, vekImageForest, "Image Forest")

} // namespace vek::detail
