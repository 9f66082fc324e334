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
#include "vekBMap.h"
#include "vekDataSet.h"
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

/* One seed per error component of the segmentation label against gt_image (every voxel is an error
 * when label is null), the components numbered by vekRelabelSegmentationErrorComponents under the
 * radius-1 circle (sphere for a volume): the component's geodesic centre (vekGeodesicCenters, the
 * deepest component first), labelled with gt_image there. The components are also written to
 * "tmp/relabelled.pgm" (relative to the working directory) as a debug image; when that file cannot
 * be written, a warning says so, a file there is left as it was (but for one written in place, a
 * symbolic link, a device or a file with other hard links, which keeps what reached it: see
 * vekWriteStringToFile), and the markers are still returned. label shares gt_image's domain. */
VEK_API vekLabeledSet *vekGeodesicMarkersForSegmentation(const vekImage *gt_image, const vekImage *label);

/* One iteration of a robot that turns misclassified seeds into disk markers; returns the number of
 * markers painted. Every label 0..number_of_objects - 1 has a budget of nseeds / number_of_objects
 * markers. The seeds of all_seeds are visited in list order while some budget is left; a seed is
 * skipped when label (optional) already equals gt_image at its voxel, when seed_image there is
 * already 0 or more, or when the budget of the seed's own label is spent. Its distance to the
 * boundary is the least Euclidean distance (single precision, rounded down) to a voxel of another
 * ground-truth label within dist_border + max_marker_radius (no such voxel: no limit); the marker's
 * radius is that distance minus dist_border, at most max_marker_radius, and a radius below
 * min_marker_radius skips the seed. A marker paints every voxel of the circle (sphere for a volume)
 * of that radius around the seed, inside the image, with gt_image's label there; it is paid from
 * the budget of the ground-truth label at the seed, and the seed's voxel bit is set in used_seeds.
 * seed_image (changed; -1 where there is no marker) and label share gt_image's domain, used_seeds
 * (changed) has a bit per voxel, the seeds lie in the image, and their labels and the ground truth
 * at their voxels lie in 0..number_of_objects - 1 (else the fatal error "Label %d of the seed at
 * voxel %d is outside 0..%d"); number_of_objects must be positive. */
VEK_API int vekMarkersFromMisclassifiedSeeds(vekImage *seed_image, const vekLabeledSet *all_seeds,
                                             vekBMap *used_seeds, int nseeds, int number_of_objects,
                                             const vekImage *gt_image, const vekImage *label, int dist_border,
                                             int max_marker_radius, int min_marker_radius);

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

/* Object and background seed pairs on a superpixel graph: a superpixel of label_image (labels
 * 1..dataset->nsamples on every voxel; one sample per superpixel) is object when more of its voxels
 * have a nonzero gt_image than a zero one. Every object superpixel k and adjacent (radius-1 circle
 * or sphere) background superpixel j make a pair, at the distance between their samples under the
 * data set's distance function; by decreasing distance (equal distances by increasing k, then j),
 * each pair inserts a seed labelled 1 at k's geodesic centre and then one labelled 0 at j's. The
 * set thus starts with the pair of least distance, background seed first; a superpixel in several
 * pairs gives a seed for each. gt_image shares label_image's domain. */
VEK_API vekLabeledSet *vekBorderMarkersForSuperpixelSegmentation(const vekImage *label_image, const vekImage *gt_image,
                                                                 const vekDataSet *dataset);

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
