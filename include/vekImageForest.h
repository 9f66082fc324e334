/* The image forest: an optimum-path forest over the voxels of one image that lives between calls,
 * with the bucket queue its operators run on, and the removal of trees from it.
 *
 * For every voxel the forest keeps the value of its optimum path (pathval), the label of its tree,
 * the root of its tree, its predecessor (VEK_NIL at roots and unreached voxels) and the marker of
 * its root's seed. The forest's worst value W is INT_MAX while Q->removal_policy is VEK_REMOVE_MIN
 * (the default) and INT_MIN under VEK_REMOVE_MAX; a voxel at W has been removed or never reached.
 * Removed voxels keep their old label, root and marker until they are conquered again.
 *
 * Neighbours are taken in the order of the adjacency relation, displacement 1 to n-1 (the origin
 * is skipped), skipping those outside the domain. Voxel indices given in sets are checked first:
 * an element outside 0..n-1 is the fatal error "Invalid element %d: outside [0, %d)".
 *
 * A forest is used by one thread at a time; two operations on one forest must not overlap. */
#ifndef VEK_IMAGE_FOREST_H
#define VEK_IMAGE_FOREST_H

#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekDefs.h"
#include "vekGQueue.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

typedef struct vekImageForest {
    vekImage *pathval;   /* value of the optimum path reaching each voxel; the queue's value array */
    vekImage *label;     /* label of each voxel's tree */
    vekImage *root;      /* voxel index of the root of each voxel's tree */
    vekImage *pred;      /* predecessor of each voxel, VEK_NIL at roots and unreached voxels */
    vekImage *marker;    /* marker of each voxel's root seed */
    vekBMap *processed;  /* voxels that left the queue during the last vekDiffWatershed */
    vekGQueue *Q;        /* one element per voxel, values read from pathval->val */
    vekImage *img;       /* the image the forest was made for (arc weights); not owned */
    vekAdjRel *A;        /* adjacency of the image graph; not owned */
} vekImageForest;

/* A new reset forest over img and A (neither copied nor owned: both must outlive the forest). The
 * five maps have img's domain and voxel sizes; Q has max(65536, maximum of img + 1) buckets, FIFO
 * tie-break and minimum-first removal. The caller releases it with vekDestroyImageForest. */
VEK_API vekImageForest *vekCreateImageForest(vekImage *img, vekAdjRel *A);

/* Empties the queue (every element VEK_WHITE) and puts every voxel p back to pathval W, label 0,
 * marker 0, pred VEK_NIL and root p. `processed` keeps its bits. */
VEK_API void vekResetImageForest(vekImageForest *fst);

/* Frees the forest (maps, processed, queue; never img or A) and sets *fst to null; a null fst or
 * *fst is ignored. */
VEK_API void vekDestroyImageForest(vekImageForest **fst);

/* Removes the whole tree containing each voxel of the set (following predecessor links down from
 * its root): removed voxels get pathval W and pred VEK_NIL. Returns the frontier, every remaining
 * voxel adjacent to a removed one, each once, as a new set owned by the caller (vekDestroySet);
 * null when nothing was removed or nothing borders the removed voxels. */
VEK_API vekSet *vekTreeRemoval(vekImageForest *fst, vekSet *trees_for_removal);

/* As vekTreeRemoval, but the removal spreads from each root through adjacency to every voxel
 * carrying the root's marker, so touching trees of one marker go together. */
VEK_API vekSet *vekMarkerRemoval(vekImageForest *fst, vekSet *removal_markers);

/* For each entry labelled -1 whose voxel is not at W, removes the connected region of voxels that
 * share its forest label. Returns the frontier of every removed region reachable from those
 * entries through voxels at W, as a new set owned by the caller; null when there is none. */
VEK_API vekSet *vekCompRemoval(vekImageForest *fst, vekLabeledSet *seeds);

/* Prepares the forest for re-seeding with corrective seeds: a seed of another non-negative label
 * inside an object (forest label > 0) removes the object's connected region of that label around
 * the seed's root; an object seed (label > 0) inside the background (forest label <= 0) removes
 * the background tree of the seed's root. Other entries change nothing. */
VEK_API void vekCompRemovalWithoutFrontier(vekImageForest *fst, vekLabeledSet *seeds);

/* Toggles, in `labels`, each voxel of the connected same-label region (over fst->A, by fst->label)
 * around the root of each seed: a non-zero value becomes 0 and a zero becomes the seed's label;
 * each region is toggled once however many seeds point into it. Returns `labels`, changed in place,
 * or a new image owned by the caller when `labels` is null. `labels` must have the forest's domain.
 * Fatal "Seeds must be specified" for a null seed set. */
VEK_API vekImage *vekSwitchTreeLabels(vekImageForest *fst, vekLabeledSet *seeds, vekImage *labels);

/* Sets fst->label to 0 at every voxel whose label also occurs on the faces of the image domain.
 * Labels must be non-negative: a negative label is a fatal error. */
VEK_API void vekRelabelBorderTreesAsBkg(vekImageForest *fst);

/* Gives every voxel of the subtree of r (following fst->pred down over A) the label and marker that
 * the images `label` and `marker` hold at r, in the forest and in those two images, and r as root.
 * Both images must have the forest's domain. */
VEK_API void vekPropagateLabelMarkerAndRootToSubtree(vekImageForest *fst, vekAdjRel *A, vekImage *label,
                                                     vekImage *marker, int r);

/* The number of voxels on the path from p to its root, both included, following pred. The walk
 * stops at a voxel whose predecessor is VEK_NIL, itself, or outside the image, and counts that voxel
 * as the root; it never follows more links than the image has voxels. */
VEK_API int vekPathLength(vekImage *pred, int p);

VEK_END_DECLS

#endif
