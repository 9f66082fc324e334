/* Label images and object measures.
 *
 * A label image is a grey vekImage whose value at a voxel is the label of the object or region the
 * voxel belongs to, 0 being the background; labels are non-negative. Per-label results are arrays
 * of maximum + 1 entries indexed by label (entry 0 belongs to the background). Operations that
 * index such an array by voxel value refuse an image holding a negative value with a fatal error.
 * Label lists are vekIntArrays of distinct nonzero labels in increasing order.
 *
 * The voxel measure of an image is dx * dy for a 2-D image (zsize 1) and dx * dy * dz otherwise,
 * in single precision. The whole-domain box of an image runs from (0, 0, 0) to
 * (xsize - 1, ysize - 1, zsize - 1).
 *
 * Every image, array or bit map returned is new and owned by the caller (vekDestroyImage,
 * vekDestroyIntArray, vekDestroyFloatArray, vekDestroyVoxelArray, vekDestroyBMap). Failures are
 * fatal (vekError) unless a comment says otherwise. */
#ifndef VEK_LABEL_IMAGE_H
#define VEK_LABEL_IMAGE_H

#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekBasicDataTypes.h"
#include "vekBoundingBox.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekTypedArrays.h"
#include "vekVoxelArray.h"

VEK_BEGIN_DECLS

/* ---- Listing, relabelling and selecting labels. ---- */

/* The distinct nonzero labels present, increasing (found through a bit map of maximum + 1 bits);
 * an empty array when the maximum is 0 or less. */
VEK_API vekIntArray *vekGetObjectLabels(const vekImage *label_img);
/* maximum + 1 entries: entry l is 1 when some voxel holds the nonzero label l, else 0. Parallel. */
VEK_API vekIntArray *vekFindObjectLabels(const vekImage *label_img);
/* The image's maximum value. */
VEK_API int vekGetNumberOfObjectsFromImage(const vekImage *label_img);
/* The maximum value of the image read from img_pathname with vekReadImageByExt (the path is taken
 * as it is: a '%' in it is an ordinary character); the image is destroyed. */
VEK_API int vekGetNumberOfObjectsFromImagePathname(const char *img_pathname);
/* True when exactly one distinct nonzero value occurs. */
VEK_API bool vekIsBinaryImage(const vekImage *img);
/* True when every value lies in 0..n and every label 1..n occurs (0 need not). The first value out
 * of range or the first missing label is reported as a warning between two "*****" lines on
 * standard output, and the result is false. n must be positive. */
VEK_API bool vekIsLabelImage(const vekImage *label_img, int n);
/* Every nonzero label replaced by its rank among the distinct labels (1 for the smallest),
 * background 0; label_img's voxel sizes. An image without nonzero labels is a fatal error.
 * Parallel. */
VEK_API vekImage *vekRelabelImage(const vekImage *label_img);
/* Every distinct value (0 included) replaced by a consecutive label in order of first appearance
 * (index order), starting at 1 when start_from_one is set and at 0 otherwise. img must be a grey
 * image; the result has voxel sizes 1. */
VEK_API vekImage *vekRelabelGrayScaleImage(const vekImage *img, bool start_from_one);
/* label_img with every voxel whose value is in labels set to 0 (a null list removes nothing);
 * voxel sizes kept. Parallel. */
VEK_API vekImage *vekRemoveLabels(const vekImage *label_img, const vekIntArray *labels);
/* vekExtractObjectInsideROI over the whole-domain box. */
VEK_API vekImage *vekExtractObject(const vekImage *src, int obj_label);
/* The part of src inside bb, as vekExtractROI cuts it (clipping warnings included), in which every
 * value other than obj_label is set to 0. Parallel. */
VEK_API vekImage *vekExtractObjectInsideROI(const vekImage *src, vekBoundingBox bb, int obj_label);
/* vekExtractLabelsInsideROI over the whole-domain box. */
VEK_API vekImage *vekExtractLabels(const vekImage *src_img, const vekIntArray *labels);
/* The part of src_img inside bb in which every value not found in labels is set to 0 (a null list
 * finds nothing). Parallel. */
VEK_API vekImage *vekExtractLabelsInsideROI(const vekImage *src_img, vekBoundingBox bb, const vekIntArray *labels);
/* Indices of all nonzero voxels, in decreasing index order. */
VEK_API vekIntArray *vekGetObjectVoxels(const vekImage *label_img);
/* A bit map of n bits: bit p set when voxel p is nonzero. */
VEK_API vekBMap *vekBinImageToBMap(const vekImage *bin_img);
/* An image whose voxel p is bit p of the map (0 or 1), voxel sizes 1; the map's bit count must equal
 * xsize * ysize * zsize. */
VEK_API vekImage *vekBMapToBinImage(const vekBMap *bmap, int xsize, int ysize, int zsize);
/* A binary image (voxel sizes 1) in which ref + each displacement of A that falls inside the domain
 * is 1. Sizes must be positive and ref inside the domain. Parallel over the displacements. */
VEK_API vekImage *vekAdjRelToImage(const vekAdjRel *A, int xsize, int ysize, int zsize, vekVoxel ref);

/* ---- Counting and measuring. ---- */

/* Number of voxels holding label. Parallel. */
VEK_API int vekCountObjectSpels(const vekImage *label_img, int label);
/* vekCountObjectSpels with label 0. */
VEK_API int vekCountBackgroundSpels(const vekImage *label_img);
/* n minus the background count. */
VEK_API int vekCountTotalObjectSpels(const vekImage *label_img);
/* Number of voxels holding label inside bb, both corners included; both corners must lie in the
 * domain. */
VEK_API int vekCountObjectSpelsFromBoundingBox(const vekImage *label_img, int label, vekBoundingBox bb);
/* maximum + 1 entries: the voxel count of every value 0..maximum. Parallel. */
VEK_API vekIntArray *vekCountLabelSpels(const vekImage *label_img);
/* The count of label times the voxel measure; label must lie in 0..maximum. */
VEK_API float vekAreaVolumeOfObject(const vekImage *label_img, int label);
/* vekCountObjectSpelsFromBoundingBox times the voxel measure, the product in double precision. */
VEK_API double vekAreaVolumeOfObjectFromBoundingBox(const vekImage *label_img, int label, vekBoundingBox bb);
/* maximum + 1 entries: entry l (l >= 1) is the count of l times the voxel measure; entry 0 is 0. */
VEK_API vekFloatArray *vekAreaVolumeOfLabels(const vekImage *label_img);
/* The most frequent value, searched from 1 when ignore_zero is set and from 0 otherwise; the
 * smaller value wins a tie. A maximum of 0 with ignore_zero set gives a warning and 0. */
VEK_API int vekGetLabelByMajorityVoting(const vekImage *label_img, bool ignore_zero);
/* One entry per superpixel 1..S (S the superpixel image's maximum, which must be positive): entry
 * s - 1 is the label with most voxels of superpixel s among the voxels with a non-negative label,
 * the smaller label on a tie, -1 when none was counted. Voxels of superpixel 0 are not counted.
 * Both images must share one domain. */
VEK_API vekIntArray *vekGetSupervoxelTrueLabelByMajorityVoting(const vekImage *label_img, const vekImage *super_img);

/* ---- Geometry of objects. ---- */

/* Mean x, y and z of the nonzero voxels, accumulated in single precision. */
VEK_API vekPoint vekGeometricCenter(const vekImage *obj);
/* The rounded mean of the nonzero voxels when that voxel is nonzero; otherwise the voxel with a
 * positive value nearest to it (squared distance, the first in index order on a tie). t is 0. */
VEK_API vekVoxel vekGeometricCenterVoxel(const vekImage *obj);
/* maximum + 1 entries: the centre of every label (mean coordinates in single precision, rounded
 * half away from zero), moved to the label's voxel nearest to it when it does not hold the label.
 * Labels without voxels, and the background entry, are (0, 0, 0). */
VEK_API vekVoxelArray *vekGeometricCenterVoxelsLabelImage(const vekImage *label_img);
/* As vekGeometricCenterVoxelsLabelImage with the means truncated (integer division). */
VEK_API vekVoxelArray *vekGeometricCentersFromLabelImage(const vekImage *label_img);
/* The rounded length of the diagonal of the nonzero voxels' extent,
 * (int)(sqrt((dx+1)^2 + (dy+1)^2 + (dz+1)^2) + 0.5); 0 for an image without nonzero voxels. */
VEK_API int vekObjectDiagonal(const vekImage *obj);
/* Variance of the coordinates of the voxels with a positive value along x, y and z, around
 * vekGeometricCenter. */
VEK_API vekVector vekObjectAxesVariance(const vekImage *obj);
/* The content moved by disp: voxel (x, y, z) goes to ((int)(x + disp.x), (int)(y + disp.y),
 * (int)(z + disp.z)) when that lies inside the domain (value, and chroma for a colour image);
 * voxels nothing reaches stay 0. When two voxels truncate onto one destination, the one of larger
 * coordinates wins, whatever the thread count. img's voxel sizes. Parallel. */
VEK_API vekImage *vekTranslateImageContent(const vekImage *img, vekVector disp);
/* The nonzero voxels of label_img moved so that the centre of their box lands on dst (the parts
 * landing outside the domain are lost); the box centre ((min + max) / 2 per axis, integer
 * division) is written to *center_out when it is not null (x, y, z; t untouched). An image without
 * nonzero voxels gives the centre (xsize / 2, ysize / 2, zsize / 2) and an image of zeros. */
VEK_API vekImage *vekTranslateObject(const vekImage *label_img, vekVoxel dst, vekVoxel *center_out);

/* For every given voxel, the closest object voxel: the voxel itself when its label is non-zero,
 * otherwise the object border voxel from which its exterior distance was propagated
 * (vekEuclDistTrans with the default relation and VEK_EXTERIOR); (0, 0, 0) when the image has no
 * object. t is 0. Every given voxel must lie inside the domain ("Voxel (%d, %d, %d) is outside the
 * image domain"). Parallel over the voxels. */
VEK_API vekVoxelArray *vekFindClosestObjectVoxels(const vekImage *label_img, const vekVoxelArray *voxels);
/* A binary image (voxel sizes 1): 1 on the connected region of one non-zero value (4-adjacency in
 * 2-D, 6-adjacency in 3-D) with the most voxels of positive value, the first such region in raster
 * order on a tie; all 0 without a voxel of positive value. */
VEK_API vekImage *vekExtractLargestObjectInLabelImage(const vekImage *label_img);

VEK_END_DECLS

#endif
