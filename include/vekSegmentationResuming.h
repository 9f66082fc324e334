/* Segmentation resuming: turning a label image (a segmentation made elsewhere, or a ground truth)
 * back into labelled seeds whose delineation reproduces it, so that interactive editing can resume
 * from seeds.
 *
 * A simulated annotator compares the current delineation `label` with the label image `gt` (labels
 * 0 to L), finds the misclassified connected components, and draws marker disks inside them near
 * the borders of `gt` but at a safe distance from them, until an accuracy or a count criterion
 * stops it. The delineation between steps is a watershed whose arcs cost more across the label
 * boundaries of gt (by a factor gamma), on an image forest or on an image graph, or ISF superpixels
 * coloured by gt.
 *
 * Images shared by these operations (one domain):
 *   - errcomp: vekRelabelSegmentationErrorComponents(gt, label, A): the misclassified regions
 *     numbered 1 to N (every voxel is misclassified when label is null), 0 elsewhere;
 *   - dist and root: within a shell around the borders of gt, the squared Euclidean distance to the
 *     nearest border voxel and that voxel's index; INT_MAX outside the shell;
 *   - seed image: -1 where there is no seed, else the seed's label; marker-identifier image: -1 where
 *     there is no seed, else the number of the marker that placed it.
 * In these images and in seed lists, -1 means "no seed" and 0 is the background label: a seed of
 * label 0 is a seed like any other.
 *
 * Marker geometry: a marker covers the voxels within max_marker_length / 2 of its centre whose
 * squared distance to the nearest border is at least min_safe_distance_to_border, whose nearest
 * border voxel carries the centre's label and lies in the centre's error component.
 *
 * Counts and accuracies are printed on standard error, the steps of the drivers on standard output.
 * Results are new and owned by the caller. Failures (null or inconsistent records, images of other
 * domains, voxel or node indices outside the image or graph) are fatal through vekError. */
#ifndef VEK_SEGMENTATION_RESUMING_H
#define VEK_SEGMENTATION_RESUMING_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekDict.h"
#include "vekHeap.h"
#include "vekIGraph.h"
#include "vekImage.h"
#include "vekImageForest.h"
#include "vekLabeledSet.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* ---- Stop criteria ---- */

/* A primary criterion: whether `label` rebuilds `gt` accurately enough. */
typedef bool (*vekStopLabelReconstructionFun)(vekImage *label, vekImage *gt, double threshold);
/* A secondary criterion, on the step number and the number of markers placed so far. */
typedef bool (*vekStopLabelReconstructionCountFun)(int iteration, int nseeds, int threshold);

/* The least per-label Dice of label against gt over the labels 1 to L (L the largest gt value) is
 * at least threshold. Prints "Dice for label %02d: %lf\n" per label and "Min dice: %lf\n" on
 * standard error. Without a label above 0 the minimum is the largest double: true. */
VEK_API bool vekStopLabelReconstructionByDice(vekImage *label, vekImage *gt, double threshold);
/* threshold is at least the largest per-label average symmetric surface distance over labels 1 to
 * L (each rounded to single precision). Prints "ASSD for label %02d: %lf\n" per label and "Max ASSD:
 * %lf\n" on standard error. Without a label above 0: true. */
VEK_API bool vekStopLabelReconstructionByASSD(vekImage *label, vekImage *gt, double threshold);
/* iteration >= threshold. */
VEK_API bool vekStopLabelReconstructionByNumInterations(int iteration, int nseeds, int threshold);
/* nseeds >= threshold. */
VEK_API bool vekStopLabelReconstructionByNumSeeds(int iteration, int nseeds, int threshold);

/* ---- Error components and candidate seeds ---- */

/* A new array (free()) of L + 1 sets (vekDestroySet each), L the largest gt value: set l lists the
 * error components whose first voxel in index order has gt label l, largest area first (equal
 * areas in vekQuickSort's order). errcomp must have gt's domain. */
VEK_API vekSet **vekErrorComponentsPerSegmentationLabelSortedByArea(vekImage *gt, vekImage *errcomp);
/* A new list of the seeds (label, marker and handicap kept) ordered by decreasing area of the error
 * component of label against gt (under A, required) that their voxel lies in, equal areas in list
 * order; null for an empty list. Prints "Sorting seeds by error component area\n" on standard
 * error. label may be null (every voxel misclassified). */
VEK_API vekLabeledSet *vekSortSeedsByErrorComponentArea(vekLabeledSet *seeds, vekImage *label, vekImage *gt,
                                                        vekAdjRel *A);
/* The border voxels of label_img under A (required) as a new list, label = the voxel's value, from
 * the highest index down: a voxel is a border voxel when a displacement of A (origin excluded)
 * leaves the domain while its value is not 0, or reaches a voxel of another value. */
VEK_API vekLabeledSet *vekLabelBorderSet(vekImage *label_img, vekAdjRel *A);
/* The candidate border seeds of gt: its border voxels (4- or 6-neighbourhood), labelled with gt,
 * from the least median of basins over their 4- or 6-neighbourhood to the greatest (equal medians
 * in increasing index order). Creates *dist and *root (both required, owned by the
 * caller): the squared distances to those border voxels and their indices, on both sides of the
 * borders, within `shell` (8- or 26-neighbourhood propagation). basins must have gt's domain. */
VEK_API vekLabeledSet *vekBorderMarkersDistAndRootForPixelSegmentation(vekImage *basins, vekImage *gt,
                                                                       vekImage **dist, vekImage **root,
                                                                       double shell);

/* ---- Marker selection and placement ----
 *
 * All images have gt's domain; mkid_img may be null (no marker identifiers are kept). */

/* Makes voxel q a seed of seed_img (value gt(q); mkid_img gets marker_id) when the marker geometry
 * above allows it for a marker of marker_label centred at `centre`, and q is not a seed yet.
 * Returns 1 when q became a seed, else 0. */
VEK_API int vekSelectSeedsWithinDistance(vekVoxel centre, vekImage *gt, vekImage *dist, vekImage *root,
                                         vekImage *errcomp, double max_marker_length,
                                         double min_safe_distance_to_border, vekImage *seed_img,
                                         vekImage *mkid_img, int marker_label, int q, int marker_id);
/* One marker of gt's label at the centre: tries, in index order, the voxels around the centre (with
 * select_EDT_seeds_on_axes_only, those of its XY, XZ and YZ planes in turn) with
 * vekSelectSeedsWithinDistance. Returns the number of voxels that became seeds. Only the box that
 * holds the marker disk is visited. */
VEK_API int vekSelectSeedsBasedOnEDT(vekVoxel centre, vekImage *gt, vekImage *dist, vekImage *root,
                                     vekImage *errcomp, double max_marker_length,
                                     double min_safe_distance_to_border, vekImage *seed_img, vekImage *mkid_img,
                                     int marker_id, bool select_EDT_seeds_on_axes_only);
/* Removes from *seeds, in place, every seed of label marker_label whose voxel of ref lies within
 * radius (Euclidean, single precision) of the centre. */
VEK_API void vekRemoveSeedsWithinRadius(vekLabeledSet **seeds, vekVoxel centre, int marker_label, vekImage *ref,
                                        double radius);
/* One placement step: per label 0 to L, the misclassified border seeds of the label's error
 * components are taken in turns over the components (largest first), and up to
 * nseeds_per_label_per_iteration markers are drawn at them (vekSelectSeedsBasedOnEDT, markers
 * numbered from 1 in this call); a marker that marks nothing ends the label's turn. Each marker
 * removes the border seeds of its label within max_marker_length of its centre from *border_seeds.
 * label may be null (nothing delineated yet); A (required) numbers the error components. Returns the
 * number of markers drawn. */
VEK_API int vekMarkersFromMisclassifiedComponentsSortedByAreaAndSeedEDT(
    vekImage *seed_img, vekImage *mkid_img, vekLabeledSet **border_seeds, vekImage *gt, vekImage *label,
    vekImage *dist, double max_marker_length, double min_safe_distance_to_border, vekImage *root,
    int nseeds_per_label_per_iteration, vekAdjRel *A, bool select_EDT_seeds_on_axes_only);
/* The same without a marker-identifier image. */
VEK_API int vekMarkersFromMisclassifiedComponentsSortedByAreaAndCircleSeeds(
    vekImage *seed_img, vekLabeledSet **border_seeds, vekImage *gt, vekImage *label, vekImage *dist,
    vekImage *root, double max_marker_length, double min_safe_distance_to_border,
    int nseeds_per_label_per_iteration, vekAdjRel *A, bool select_EDT_seeds_on_axes_only);

/* ---- Seed bookkeeping ---- */

/* A new image of ref's domain: -1, and each seed's marker at its voxel (later seeds win). */
VEK_API vekImage *vekSeedImageMkIdFromLabeledSet(vekLabeledSet *seeds, vekImage *ref);
/* Given in new_seed_img and new_mkid_img copies of seed_img and mkid_img made before a placement
 * step, leaves in them only what the step added: -1 where seed_img equals new_seed_img, the values
 * of seed_img and mkid_img elsewhere. */
VEK_API void vekCopyNewSeeds(vekImage *seed_img, vekImage *mkid_img, vekImage *new_seed_img, vekImage *new_mkid_img);
/* The seeds of new_seed_img (its voxels of value >= 0), in decreasing index order with label the
 * value and marker marker_offset + new_mkid_img there, are inserted at the head of *new_seeds, and
 * copies of them appended, in that order, to *all_seeds. */
VEK_API void vekGetNewlyAddedSeeds(int marker_offset, vekImage *new_seed_img, vekImage *new_mkid_img,
                                   vekLabeledSet **new_seeds, vekLabeledSet **all_seeds);

/* ---- Delineation engines ----
 *
 * An arc into q costs gamma^(1 - delta(p, q)) times its weight, delta being 1 where gt has the same
 * value at both ends: weights are unchanged inside a label region of gt and multiplied by gamma
 * across a label boundary. */

/* The differential watershed of vekDiffWatershed on fst with arc weight gamma^(1 - delta) fst->img(q)
 * rounded to the nearest integer (halves away from zero, saturated to the int range): removes the
 * trees of removal_markers (may be null), roots the seeds (may be null) and re-propagates, changes
 * running down the subtrees. gt must have the forest's domain. Returns 0. With gamma 1 it gives
 * vekDiffWatershed's forest. */
VEK_API int vekDiffOrientedWatershedResuming(vekImageForest *fst, vekImage *gt, vekLabeledSet *seeds,
                                             vekLabeledSet *removal_markers, double gamma);
/* A differential watershed on an IMPLICIT or EXPLICIT image graph over heap (created over one cost
 * per node, vekIGraphInitDiffWatershed): the trees of trees_for_removal (node indices, may be null;
 * consumed) go, the seeds (node indices) become roots, and nodes still in the heap take strictly
 * lower offers max(cost, gamma^(1 - delta) trunc(weight)). Prints "Is first oriented DVEK (IGraph
 * Resuming Diff) iteration: %d\n" on standard error. gt has the graph's domain. COMPLETE graphs stop
 * with "Not implemented for complete graphs" (reported as vekIGraphDiffOrientedWatershed). */
VEK_API void vekIGraphResumingDiffOrientedWatershed(vekIGraph *igraph, vekImage *gt, vekLabeledSet *seeds,
                                                    vekSet *trees_for_removal, vekDHeap *heap, double gamma);
/* A differential ISF step with root features on an IMPLICIT or EXPLICIT graph over heap: removes
 * the trees of *trees_for_removal (emptied), roots the seeds, and propagates the cost
 *   C(s) + (alpha d(r, q) gamma^(1 - delta(r, q)) + (1 - delta(r, q)) gamma)^beta + |p - q|
 * (r the root of p, d the feature distance); nodes still in the heap take strictly lower offers.
 * With fix_maps, and a forest already grown, the labels and roots of kept subtrees below voxels
 * that changed label (seeds included) are repaired. COMPLETE graphs stop with "Not
 * implemented for complete graphs" (reported as vekIGraphISF_Root). */
VEK_API void vekIGraphDiffISF_Resuming_Root(vekIGraph *igraph, vekImage *gt, vekLabeledSet *seeds,
                                            vekSet **trees_for_removal, vekDHeap *heap, bool fix_maps, double alpha,
                                            double beta, double gamma);
/* niters ISF iterations from the nodes whose voxel is nonzero in seed_img (seed k of the list built
 * from the highest node down gets label k), moving seeds to their superpixels' centres between
 * iterations (vekIGraphISFRecomputeSeeds). Prints "iteration %d\n" and the time per iteration on
 * standard output. Returns the superpixel roots as a new list (elem the voxel, label gt there, marker
 * the superpixel), from the last root in node order to the first; every voxel's label becomes gt at
 * its root. heap holds one cost per node. */
VEK_API vekLabeledSet *vekIGraphISF_Resuming_Root(vekIGraph *igraph, vekImage *gt, vekDHeap *heap,
                                                  vekImage *seed_img, int niters, double alpha, double beta,
                                                  double gamma);

/* ---- Drivers ---- */

/* Rebuilds gt from seeds with markers and the watershed on basins under A (required): the optional
 * initial seeds (null for none) are delineated first; then each step places markers
 * (vekMarkersFromMisclassifiedComponentsSortedByAreaAndSeedEDT), delineates differentially and
 * stops when a step places none, when `primary` holds for the delineation, or when `secondary`
 * holds for the step number and the markers placed so far. Prints "Rebuilding iteration: %03d\n" and
 * the time per step on standard output, "Seeds added %d\n" on standard error. Returns every seed (the
 * initial ones first), a new list. */
VEK_API vekLabeledSet *vekLabelToForestPixelRobotEDT(vekImage *basins, vekImage *gt, vekAdjRel *A,
                                                     int nseeds_per_label_per_iteration, vekLabeledSet *seeds,
                                                     int secondary_threshold, double min_safe_distance_to_border,
                                                     double max_marker_width, double max_marker_length,
                                                     double stopping_threshold, vekStopLabelReconstructionFun primary,
                                                     vekStopLabelReconstructionCountFun secondary,
                                                     bool select_EDT_seeds_on_axes_only);
/* The same loop on the caller's forest (which keeps the final forest) with
 * vekDiffOrientedWatershedResuming. After each step it writes the label image stretched to 0..255
 * and the same image with the steps' seeds drawn on it into the working directory, as
 * "seg_%04d.pgm" and "seeds_%04d.ppm" for planar images, "seg_%04d.scn" and "seeds_%04d.scn" for
 * volumes. */
VEK_API vekLabeledSet *vekLabelToForestPixelRobotEDTOrientedWatershed(
    vekImageForest *fst, vekImage *gt, int nseeds_per_label_per_iteration, vekLabeledSet *seeds,
    int secondary_threshold, vekStopLabelReconstructionFun primary, double min_safe_distance_to_border,
    double max_marker_width, double max_marker_length, double gamma, double stopping_threshold,
    vekStopLabelReconstructionCountFun secondary, bool select_EDT_seeds_on_axes_only);
/* The same loop on the caller's IMPLICIT or EXPLICIT image graph (which keeps the final maps) with
 * vekIGraphResumingDiffOrientedWatershed; seeds and markers are placed by voxel and delineated by
 * node. Writes the same step files. */
VEK_API vekLabeledSet *vekLabelToForestPixelRobotEDTIGraphOrientedWatershed(
    vekIGraph *igraph, vekImage *gt, int nseeds_per_label_per_iteration, vekLabeledSet *seeds,
    int secondary_threshold, vekStopLabelReconstructionFun primary, double min_safe_distance_to_border,
    double max_marker_width, double max_marker_length, double gamma, double stopping_threshold,
    vekStopLabelReconstructionCountFun secondary, bool select_EDT_seeds_on_axes_only);
/* ISF superpixels of orig coloured by gt: about round(m / (gamma 200)) ((n - b) / n + 1) superpixels
 * (m the voxels of gt above 0, b the volume of their bounding box, n the voxel count), niters
 * iterations. Writes the number of seeds sampled to *nseeds (when not null); hands the graph and
 * the heap to the caller through *igraph and *heap when those are not null (vekDestroyIGraph,
 * vekDestroyDHeap; the heap's cost array is freed with free() after the heap), else releases them.
 * gamma must be positive and gt must hold a voxel above 0. Returns the superpixel roots as seeds. */
VEK_API vekLabeledSet *vekLabelToForestISF_Root(vekImage *orig, vekImage *gt, int niters, int *nseeds,
                                                vekIGraph **igraph, vekDHeap **heap, double alpha, double beta,
                                                double gamma);
/* Rebuilds gt and writes, into out_dir, base_name + "_" + resuming_type + ".txt" (the seeds),
 * base_name + "_seeds_" + ... (the seeds drawn in grey levels), base_name + "_" + ... (the label
 * image stretched to 0..255) and base_name + "_basins_" + ... (basins), with ".pgm" for planar
 * images and ".scn" for volumes. Options (every key required, of exactly this type):
 * nseeds_per_label_per_iteration (long), min_safe_distance_to_border, max_marker_width,
 * max_marker_length (double), stopping_criterion ("STOP_BY_DICE" or "STOP_BY_ASSD"),
 * stopping_threshold (double), secondary_stopping_criterion ("STOP_BY_NUM_ITERATIONS" or
 * "STOP_BY_NUM_SEEDS"), secondary_stopping_threshold (long), oriented_watershed_gamma (double),
 * resuming_type ("EDT_MARKER", "EDT_MARKER_ORIENTED", "EDT_MARKER_ORIENTED_IGRAPH" or "ISF"),
 * measure_reconstruction_accuracy (long), select_EDT_seeds_on_axes_only (bool), ISF_alpha, ISF_beta,
 * ISF_gamma (double), ISF_niters (long). seeds (may be null) are initial seeds. */
VEK_API void vekResumeImageSegmentation(vekImage *orig, vekImage *gt, vekImage *basins, vekAdjRel *A,
                                        vekDict *options, vekLabeledSet *seeds, const char *out_dir,
                                        const char *base_name);
/* For each XY slice of img, the closing of its basins minus the slice; the basins image
 * (vekImageBasins under A) of the result, new. */
VEK_API vekImage *vekRespSystemGradient(vekImage *img, vekAdjRel *A);

VEK_END_DECLS

#endif
