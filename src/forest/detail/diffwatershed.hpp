// The differential watershed on a kept image forest, for any arc cost that extends a path by the
// larger of its value and an arc weight (vekDiffWatershed's max-arc cost, the resuming watershed's
// weights scaled across label boundaries).
//
// The frontier of removed trees re-conquers the freed space with the values it has; each seed
// becomes a root (a seed already queued, being a frontier voxel or listed twice, is taken out and
// queued again behind the others); then the forest re-propagates under DifferentialPolicy, so that
// changes run down the kept subtrees. The queue ends empty and white.
#pragma once

#include "forest/detail/engine.hpp"
#include "forest/detail/support.hpp"
#include "vekBMap.h"
#include "vekImageForest.h"
#include "vekLabeledSet.h"
#include "vekSet.h"

namespace vek::detail::forest {

// fst must be checked and the seeds' elements be voxels of it; `frontier` is consumed.
template <typename Cost>
void diffWatershed(vekImageForest *fst, const vekLabeledSet *seed, vekSet *frontier, Cost cost, const char *fn) {
    vekFillBMap(fst->processed, 0);
    int *pathval = fst->pathval->val;
    GQueueOps queue(&fst->Q, pathval);
    while (frontier != nullptr) {
        const int v = vekRemoveSet(&frontier);
        queue.insert(v, pathval[v]);
    }

    int *label = fst->label->val, *root = fst->root->val, *pred = fst->pred->val, *marker = fst->marker->val;
    for (const vekLabeledSet *s = seed; s != nullptr; s = s->next) {
        const int p = s->elem;
        label[p] = s->label;
        root[p] = p;
        pred[p] = VEK_NIL;
        marker[p] = s->marker;
        if (queue.color(p) == VEK_GRAY) queue.takeOut(p);
        pathval[p] = 0;
        queue.insert(p, 0);
    }

    const Neighborhood nb = neighborhoodOf(fst->A, fst->img, fn);
    IntStack popped(fn);
    DifferentialPolicy<Cost, Keep<KeepPred, KeepRoot, KeepLabel, KeepMarker>> policy{
        pathval,
        pred,
        root,
        label,
        marker,
        cost,
        keep(KeepPred{pred}, KeepRoot{root}, KeepLabel{label}, KeepMarker{marker}),
        fst->processed,
        &popped};
    propagate(queue, nb, policy);
    // Every queued voxel left the queue, so the popped ones are all that need whitening.
    queue.resetDrained(popped.data(), popped.size());
}

} // namespace vek::detail::forest
