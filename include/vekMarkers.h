/* Markers for segmentation robots, seed selection and adjustment, and the roots and leaves of
 * predecessor maps.
 *
 * Ground-truth and label images hold one label per voxel, 0 for the background. A predecessor map
 * holds, at every voxel, the index of its predecessor in a forest, -1 at roots. Seeds made here are
 * inserted at the head of a new labelled set (marker -1, handicap 0), so a set lists its seeds in
 * the reverse of the order in which they were produced.
 *
 * Voxels and images given together are checked: a seed outside its image is the fatal error
 * "Invalid element %d: outside [0, %d)", and images that must share a domain and do not stop with
 * the domain check's error. Every returned set or image is new and owned by the caller
 * (vekDestroyLabeledSet, vekDestroySet, vekDestroyImage). */
#ifndef VEK_MARKERS_H
#define VEK_MARKERS_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* ---- Markers ---- */

/* The connected regions of the voxels where label differs from gt_image (every voxel when label is
 * null), numbered 1, 2, ... under A (required) by vekRelabelRegions over gt_image + 1 there, 0
 * elsewhere: touching errors of different true labels stay apart. gt_image's voxel sizes; label
 * shares gt_image's domain. */
VEK_API vekImage *vekRelabelSegmentationErrorComponents(const vekImage *gt_image, const vekImage *label,
                                                        const vekAdjRel *A);

/* 1 when some of the n values is positive, else 0 (a budget with something left). */
VEK_API int vekCheckNewSeeds(const int *values, int n);

/* Seeds on both sides of the true boundary, ordered by gradient: a band of the voxels within
 * Euclidean distance dist of the object border of gt_image (propagated from the border under a
 * circle of radius 1.5 or a sphere of radius sqrt 3) is made, and its own object border under a
 * radius-1 circle or sphere gives the seeds, each labelled with gt_image there. A seed's key is the
 * median of grad in the radius-1 neighbourhood of the boundary voxel that reached it; the set lists
 * the seeds from the lowest key to the highest (equal keys by increasing voxel index). grad and
 * gt_image share one domain. */
VEK_API vekLabeledSet *vekBorderMarkersForPixelSegmentation(const vekImage *grad, const vekImage *gt_image,
                                                             float dist);

/* ---- Seed selection ---- */

/* The first nelem seeds of S (in list order) labelled `label`, copied with their label. Null for a
 * null S or nelem <= 0. */
VEK_API vekLabeledSet *vekGetSeeds(const vekLabeledSet *S, int nelem, int label);
/* As vekGetSeeds, keeping only seeds whose voxel holds different values in gt_image and cl_image
 * (every seed of the label when cl_image is null). The seeds must lie in gt_image, which shares
 * cl_image's domain. */
VEK_API vekLabeledSet *vekGetMisclassifiedSeeds(const vekLabeledSet *S, int nelem, int label,
                                                const vekImage *gt_image, const vekImage *cl_image);

/* ---- Seeds between images of different sizes ----
 *
 * The two images are centred on each other: along each axis the offset is (target size - source
 * size) / 2, truncated toward zero. Each seed is shifted by the offsets and kept, with its label,
 * when it falls inside the target; the others are dropped. The seeds must lie in the source. */

VEK_API vekLabeledSet *vekAdjustSeedCoordinates(const vekLabeledSet *Sin, const vekImage *orig,
                                                const vekMImage *output);
VEK_API vekLabeledSet *vekMAdjustSeedCoordinates(const vekLabeledSet *S, const vekMImage *input,
                                                 const vekMImage *output);

/* ---- Masks and predecessor maps ---- */

/* The nonzero voxels of mask, by decreasing index (null when there is none). */
VEK_API vekSet *vekBinaryMaskToSet(const vekImage *mask);
/* 255 where pred is -1, 0 elsewhere (default voxel sizes). */
VEK_API vekImage *vekRootVoxels(const vekImage *pred);
/* 255 at every voxel p with pred[p] > 0 that is no neighbour's predecessor under A (required;
 * displacements after the origin, inside the domain), 0 elsewhere; pred's voxel sizes. Parallel. */
VEK_API vekImage *vekLeafVoxels(const vekImage *pred, const vekAdjRel *A);
/* As vekLeafVoxels, restricted to the voxels where mask (pred's domain) is positive; neighbours
 * outside the mask still count. */
VEK_API vekImage *vekLeafVoxelsOnMask(const vekImage *pred, const vekAdjRel *A, const vekImage *mask);

VEK_END_DECLS

#endif
