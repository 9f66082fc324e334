/*
 * Grows labelled regions from seed voxels over a basins image, either in one shot or as an update
 * of a forest kept between calls. The one-shot functions build their path values, labels and queue
 * in a SeededRun, wrap the maps in a policy, let propagate empty the queue, and hand the label
 * image to the caller. The differential function works in place on the maps and queue of the given
 * forest, so its outcome stays there for the next call. In both cases the queue must hold its
 * starting voxels before propagate runs, as nothing else feeds it.
 */
#include "vekSegmentation.h"

#include <climits>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/engine.hpp"
#include "vekDialog.h"

namespace vek::detail::forest {
namespace {

// Scratch state of the one-shot seeded watersheds: path values at INT_MAX, forbidden voxels at
// INT_MIN (no offer beats it), seeds at 0 and queued in list order, and a zero label image that
// becomes the result.
struct SeededRun {
    // Declared before the queue and so destroyed after it, because the queue is created on this
    // array.
    ImagePtr pathval;
    ImagePtr label;
    OwnedQueue queue;

    SeededRun(const vekImage *basins, const vekLabeledSet *seeds, const vekSet *forbidden, const char *function) {
        const int n = basins->n;
        // Both lists are checked against n first, since their elements are used as indices into
        // the maps below.
        checkElements(seeds, n, function);
        checkElements(forbidden, n, function);
        label.reset(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
        pathval.reset(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
        queue.Q = vekCreateGQueue(bucketsAbove(vekMaximumValue(basins), 1), n, pathval->val);
        int *pv = pathval->val;
#pragma omp parallel for schedule(static) if (n > kParallelThreshold)
        for (int p = 0; p < n; p++) pv[p] = INT_MAX;
        for (const vekSet *f = forbidden; f != nullptr; f = f->next) pv[f->elem] = INT_MIN;
        // A voxel listed twice as a seed keeps the label of its last entry.
        for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
            label->val[s->elem] = s->label;
            plant(&queue.Q, pv, s->elem, 0);
        }
    }

    // Gives the label image away, so it can be called only once per run. The voxel sizes are
    // copied here because the image was created from its dimensions alone.
    vekImage *result(const vekImage *basins) {
        label->dx = basins->dx;
        label->dy = basins->dy;
        label->dz = basins->dz;
        return label.release();
    }
};

using LabelOnly = FirstOfferPolicy<MaxArc, Keep<KeepLabel>>;
using LabelAndPred = FirstOfferPolicy<MaxArc, Keep<KeepLabel, KeepPred>>;

// The watershed that also sums the basins values of the cut: a settled voxel meeting a voxel of
// another label when that one leaves the queue, each voxel counted once.
struct MeanCutPolicy : LabelOnly {
    const int *basins;
    const int *label;
    vekBMap *inCut;
    int count = 0;
    float *sum;
    // Here p is the voxel being settled and q the neighbour that refused its offer. With label 2
    // at p, and q already settled with label 1 and a basins value of 40, q adds 40 and one to the
    // count. The bitmap keeps a second neighbour from adding q again.
    void declined(int p, int q, const vekGQueue *Q) {
        if (Q->elem[q].color == VEK_BLACK && label[q] != label[p] && !vekBMapValue(inCut, q)) {
            vekBMapSet1(inCut, q);
            count++;
            *sum += static_cast<float>(basins[q]);
        }
    }
};

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

vekImage *vekWatershed(vekImage *basins, vekAdjRel *Ain, vekLabeledSet *seeds, vekSet *forbidden) {
    constexpr const char *fn = "vekWatershed";
    const Relation A = Relation::orDefault(Ain, basins->zsize, 1.0f, 1.0f);
    SeededRun run(basins, seeds, forbidden, fn);
    const Neighborhood nb = neighborhoodOf(A.get(), basins, fn);
    // The policy writes straight into the label array of the run, the same one that result
    // releases.
    LabelOnly policy{run.pathval->val, MaxArc{basins->val}, keep(KeepLabel{run.label->val})};
    propagate(&run.queue.Q, run.pathval->val, nb, policy);
    return run.result(basins);
}

vekImage *vekWatershedWithPredMap(vekImage *basins, vekAdjRel *Ain, vekLabeledSet *seeds, vekSet *forbidden,
                                  vekImage **pred) {
    constexpr const char *fn = "vekWatershedWithPredMap";
    const Relation A = Relation::orDefault(Ain, basins->zsize, 1.0f, 1.0f);
    SeededRun run(basins, seeds, forbidden, fn);
    ImagePtr P(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
    // Marks the seeds as the ends of the predecessor chains.
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) P->val[s->elem] = VEK_NIL;
    const Neighborhood nb = neighborhoodOf(A.get(), basins, fn);
    LabelAndPred policy{run.pathval->val, MaxArc{basins->val}, keep(KeepLabel{run.label->val}, KeepPred{P->val})};
    propagate(&run.queue.Q, run.pathval->val, nb, policy);
    *pred = P.release();
    return run.result(basins);
}

vekImage *vekWatershedMeanCut(vekImage *basins, vekAdjRel *Ain, vekLabeledSet *seeds, vekSet *forbidden,
                              float *mean_cut) {
    constexpr const char *fn = "vekWatershedMeanCut";
    // Must come before the next line, which already reads zsize.
    if (basins == nullptr) vekError("Gradient Image is NULL", fn);
    const Relation A = Relation::orDefault(Ain, basins->zsize, 1.5f, 1.0f);
    SeededRun run(basins, seeds, forbidden, fn);
    BMapPtr inCut(vekCreateBMap(basins->n));
    const Neighborhood nb = neighborhoodOf(A.get(), basins, fn);
    // The nested braces fill the LabelOnly base, the rest the fields of MeanCutPolicy in their
    // declared order.
    MeanCutPolicy policy{{run.pathval->val, MaxArc{basins->val}, keep(KeepLabel{run.label->val})},
                         basins->val,
                         run.label->val,
                         inCut.get(),
                         0,
                         mean_cut};
    propagate(&run.queue.Q, run.pathval->val, nb, policy);
    // Skipped for counts below 2, where dividing would change nothing or divide by zero.
    if (policy.count >= 2) *mean_cut /= static_cast<float>(policy.count);
    return run.result(basins);
}

// Removal comes before seeding, so the seeds are written over whatever the removal left at their
// voxels.
void vekDiffWatershed(vekImageForest *fst, vekLabeledSet *seed, vekSet *trees_for_removal) {
    constexpr const char *fn = "vekDiffWatershed";
    const int n = fst->img->n;
    checkElements(seed, n, fn);
    checkElements(trees_for_removal, n, fn);
    // Cleared so that marks from an earlier call do not carry over into this one.
    vekFillBMap(fst->processed, 0);
    int *pathval = fst->pathval->val;
    const ArrayValue value{pathval};

    // The frontier of the removed trees re-conquers the freed space with the values it has.
    vekSet *frontier = trees_for_removal != nullptr ? vekTreeRemoval(fst, trees_for_removal) : nullptr;
    while (frontier != nullptr) gqueueInsert(&fst->Q, vekRemoveSet(&frontier), value);

    int *label = fst->label->val, *root = fst->root->val, *pred = fst->pred->val, *marker = fst->marker->val;
    for (const vekLabeledSet *s = seed; s != nullptr; s = s->next) {
        const int p = s->elem;
        label[p] = s->label;
        // Each seed becomes the root of its own tree, with no predecessor.
        root[p] = p;
        pred[p] = VEK_NIL;
        marker[p] = s->marker;
        plant(&fst->Q, pathval, p, 0);
    }

    const Neighborhood nb = neighborhoodOf(fst->A, fst->img, fn);
    PoppedList popped(n, fn);
    DifferentialPolicy<MaxArc, Keep<KeepPred, KeepRoot, KeepLabel, KeepMarker>> policy{
        pathval,
        pred,
        root,
        label,
        marker,
        MaxArc{fst->img->val},
        keep(KeepPred{pred}, KeepRoot{root}, KeepLabel{label}, KeepMarker{marker}),
        fst->processed,
        &popped};
    propagate(&fst->Q, pathval, nb, policy);
    // Every queued voxel left the queue, so the popped ones are all that need whitening.
    vekResetGQueueForVoxelList(fst->Q, popped.data(), popped.size());
}

} // extern "C"
