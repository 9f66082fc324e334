/* Seeded watersheds, the differential watershed and the water-gray transforms.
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
#ifndef VEK_WATERSHED_H
#define VEK_WATERSHED_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekImageForest.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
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

/* The seeded watershed on a multiband image (default relation radius 1.0 in 2-D and 3-D): the weight
 * of an arc is the Euclidean distance between the band vectors of its two voxels (single precision)
 * and a path's value the integer part of its largest arc weight. A voxel still queued that is
 * offered a better path is queued again behind the others at its new value. The bucket queue starts
 * with (int) sqrt(m M^2) buckets, M the largest band value and m the band count (at least one, at
 * most 4194304), and grows, with its warning, when the values outgrow them. An image without bands is valid: every
 * distance is 0. Unreached voxels are 0. The result has mimg's domain and voxel sizes; the caller
 * owns it (vekDestroyImage). */
VEK_API vekImage *vekWaterCut(const vekMImage *mimg, const vekAdjRel *Ain, const vekLabeledSet *seeds,
                              const vekSet *forbidden);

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

/* ---- Water gray ----
 *
 * Watersheds without seeds: every regional minimum (maximum, for the duals) of the marker starts a
 * region, numbered 1, 2, ... in the order the regions' roots leave the queue (by increasing marker
 * value for the minima, decreasing for the maxima, then by increasing voxel index), and floods its
 * part of the arc-weight image under the max-arc (min-arc) path cost. The queue is made over the
 * marker's own buffer, which therefore ends holding the final path values. Roots are raised (or
 * lowered) by one while queued, so that a root beats the rest of its plateau under the strict
 * comparisons. The relation A is required. Label images are new, owned by the caller
 * (vekDestroyImage), with the first image's voxel sizes. Images must share one domain; nothing is
 * validated. All run on the caller's thread. */

/* The water gray of basins from marker: changes both inputs, which end holding the final path
 * values (equal to basins' given values when marker is basins): pass copies to keep them. */
VEK_API vekImage *vekWaterGray(vekImage *basins, vekImage *marker, const vekAdjRel *A);

/* The water gray over a forest straight from creation or vekResetImageForest, with fst->img as arc
 * weights, fst->A as relation and fst->Q as queue: fills pathval, label (1, 2, ... by increasing
 * marker value), root and pred (VEK_NIL exactly at the roots); marker is only read, the forest's
 * marker map and processed bits are not touched. The queue ends empty with every element
 * VEK_BLACK: a caller who continues with vekDiffWatershed on this forest first resets the queue
 * alone, vekResetGQueue(fst->Q), not the whole forest. The queue may be replaced when it grows. */
VEK_API void vekWaterGrayForest(vekImageForest *fst, const vekImage *marker);

/* The dual on domes: one region per regional maximum of marker. marker ends with the final path
 * values and domes with those values minus 1. */
VEK_API vekImage *vekDualWaterGray(vekImage *domes, vekImage *marker, const vekAdjRel *A);

/* vekDualWaterGray restricted to the voxels whose mask value is non-zero: labels are 0 outside the
 * mask, where both images keep their values; inside it both end with the final path values. When
 * roots is not null, each new root is inserted at the head of *roots (a set owned by the caller). */
VEK_API vekImage *vekDualWaterGrayOnMask(vekImage *domes, vekImage *marker, const vekImage *mask,
                                         const vekAdjRel *A, vekSet **roots);

/* Splits each object of label at the valleys of the distance map dist: inside one object, a dome
 * of dist becomes a region of its own when its peak rises at least H above the saddle that joins
 * it to a higher dome, and is absorbed otherwise. Regions never cross objects; label 0 stays 0;
 * regions are numbered by decreasing peak distance. dist and label are only read. */
VEK_API vekImage *vekWaterDist(const vekImage *dist, const vekImage *label, int H, const vekAdjRel *A);

VEK_END_DECLS

#endif
