/* Seeded watersheds and the differential watershed.
 *
 * Segmentation from labelled seeds by the optimum-path forest with the max-arc path cost: every
 * voxel is conquered by the seed that reaches it through the path whose highest arc weight is
 * lowest, the weight of an arc being the basins value of the voxel it enters, and takes that seed's
 * label. Seeds start at path value 0. Among equal path values the voxel queued first is settled
 * first (FIFO), seeds in list order, neighbours in the relation's order (displacements 1 to n-1
 * inside the domain), so results are fully determined.
 *
 * Seeds are a vekLabeledSet of voxel indices: `label` is the label their tree receives; `marker` is
 * kept only by vekDiffWatershed and `handicap` is ignored. A voxel listed twice is queued once, with
 * the later entry's label. Forbidden voxels (a vekSet, may be null) are never conquered and keep
 * label 0, unless they are seeds themselves. Every seed and forbidden element must be a voxel of
 * the image: anything else is the fatal error "Invalid element %d: outside [0, %d)".
 *
 * A null adjacency relation means a circle (planar images, zsize 1) or a sphere (volumes) of the
 * radius each operator states; a given relation is used unchanged and never freed. The one-shot
 * operators change none of their inputs and run on the caller's thread. */
#ifndef VEK_SEGMENTATION_H
#define VEK_SEGMENTATION_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekImageForest.h"
#include "vekLabeledSet.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* The label image of the seeded watershed on `basins` (default relation radius 1.0 in 2-D and 3-D).
 * Unreached voxels are 0. The result has basins' voxel sizes; the caller owns it (vekDestroyImage).
 * No seeds give an image of zeros. */
VEK_API vekImage *vekWatershed(vekImage *basins, vekAdjRel *Ain, vekLabeledSet *seeds, vekSet *forbidden);

/* vekWatershed that also stores in *pred a new predecessor image (owned by the caller, default
 * voxel sizes): -1 at seeds, the conquering neighbour elsewhere, 0 at unreached voxels. */
VEK_API vekImage *vekWatershedWithPredMap(vekImage *basins, vekAdjRel *Ain, vekLabeledSet *seeds, vekSet *forbidden,
                                          vekImage **pred);

/* vekWatershed (default relation radius 1.5 in 2-D, 1.0 in 3-D) that also adds to *mean_cut the
 * basins values of the cut: the settled voxels that meet a voxel of another label when that voxel
 * leaves the queue, each once. With two or more cut voxels the sum is then divided by their number;
 * with fewer it stays a sum. The sum starts from the value *mean_cut holds on entry, so callers set
 * it to 0 first. Fatal "Gradient Image is NULL" for a null basins image. */
VEK_API vekImage *vekWatershedMeanCut(vekImage *basins, vekAdjRel *Ain, vekLabeledSet *seeds, vekSet *forbidden,
                                      float *mean_cut);

/* Differential watershed on a kept forest (arc weights fst->img, relation fst->A): removes the
 * trees containing the voxels of trees_for_removal (may be null), queues the frontier of the removed
 * trees with its current path values, plants the seeds (may be null; their label, marker and root
 * replace what the forest had there) and re-propagates. A voxel whose predecessor changes value,
 * label, root or marker passes the change down its subtree even when its own value does not
 * improve, also when it left the queue before its predecessor changed. On return fst->processed
 * marks exactly the voxels that left the queue and the queue is empty with every element
 * VEK_WHITE. Apart from clearing fst->processed, the work is in proportion to the voxels the run
 * touches. The forest's queue may be replaced when it grows. */
VEK_API void vekDiffWatershed(vekImageForest *fst, vekLabeledSet *seed, vekSet *trees_for_removal);

VEK_END_DECLS

#endif
