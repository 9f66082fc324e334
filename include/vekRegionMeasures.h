/* Region measures: integral images and box sums, sizes of components and border components,
 * component centroids, counts over predecessor forests, the area of the component under a voxel,
 * and regions of interest around the likeliest location of each class.
 *
 * Every returned image is new and owned by the caller (vekDestroyImage, vekDestroyFImage,
 * vekDestroyMImage). A voxel given outside its image is the fatal error
 * "Invalid element %d: outside [0, %d)"; images that must share a domain and do not stop with the
 * domain check's error. */
#ifndef VEK_REGION_MEASURES_H
#define VEK_REGION_MEASURES_H

#include "vekDefs.h"
#include "vekImage.h"

VEK_BEGIN_DECLS

/* ---- Components ---- */

/* Writes, at every voxel of the component of voxel p (voxels of p's value connected to it in the
 * 4-neighbourhood of the plane: a circle of radius 1.0, also in volumes), the number of voxels of
 * that component into out (label's domain); the rest of out is left as it is. */
VEK_API void vekObjectAreaFromPixel(const vekImage *label, int p, vekImage *out);

/* ---- Predecessor forests ----
 *
 * A voxel's walk follows pred from it and ends at a voxel whose pred is -1 (or any negative value),
 * itself or outside the image. The counts take time in proportion to the voxels. A damaged map
 * whose walks run into a cycle is counted as far as it goes: every voxel on a walk is counted once,
 * and a walk that never ends has length n - 1 (as many links as a walk can follow before it must
 * repeat a voxel). Results have pred's voxel sizes. */

/* The number of steps from each voxel to the end of its walk (0 at roots). */
VEK_API vekImage *vekNumberOfAscendants(const vekImage *pred);
/* The number of voxels whose walk, started at their predecessor, passes through each voxel. */
VEK_API vekImage *vekNumberOfDescendants(const vekImage *pred);
/* As vekNumberOfDescendants, counting only walks that start from voxels where target > 0 (target
 * shares pred's domain). */
VEK_API vekImage *vekNumberOfDescendantsInTarget(const vekImage *pred, const vekImage *target);

VEK_END_DECLS

#endif
