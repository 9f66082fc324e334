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

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekMImage.h"

VEK_BEGIN_DECLS

/* ---- Integral images ----
 *
 * The integral image I of f holds at (x, y, z) the sum of f over the voxels with coordinates not
 * above (x, y, z). A box (x0, x1] x (y0, y1] x (z0, z1] is given by its corners: 4 points in the
 * plane z = 0 for a planar image (zsize 1), (x0, y0), (x1, y0), (x0, y1), (x1, y1), and 8 for a
 * volume, those four at z0 and then the same four at z1. */

/* The integral image of img: each sum is formed exactly (in 64-bit integers) and rounded once to
 * single precision. img's domain and voxel sizes. Parallel. */
VEK_API vekFImage *vekIntegralImage(const vekImage *img);
/* The sum over the box given by its corners (see above): 0 when a corner lies outside the image.
 * Fatal "2D Image requires 4 points" or "3D Image requires 8 points" for another npoints. */
VEK_API float vekGetIntegralValueInRegion(const vekFImage *integral_image, const vekVoxel *points, int npoints);
/* At every voxel p, the sum over the box of half sizes hx = Wx / 2, hy, hz (rounded half away from
 * zero) centred at p + (Dx, Dy, Dz): (cx - hx, cx + hx] and alike along y and z (z ignored in a
 * planar image); 0 where a corner leaves the image. The integral image's domain, default voxel
 * sizes. Parallel. */
VEK_API vekFImage *vekCumValueInRegion(const vekFImage *integral_image, int Dx, int Dy, int Dz, int Wx, int Wy,
                                       int Wz);
/* weight x the sum over the planar box (x - width/2, x + width/2] x (y - height/2, y + height/2] of
 * center, the halves in integer division (vekGetIntegralValueInRegion with 4 points, so a volume
 * ends in "3D Image requires 8 points"). */
VEK_API float vekWeightedIntegralValue(const vekFImage *integral_image, vekVoxel center, int width, int height,
                                       float weight);

/* ---- Components ---- */

/* Every voxel of bin gets the number of voxels of its component (vekFastLabelComp under a circle of
 * radius sqrt 2 for zsize < 2, a sphere of radius sqrt 3 otherwise: voxels of one same value), the
 * background voxels the number of background voxels. The label image, made like bin, rewritten. */
VEK_API vekImage *vekComponentSizes(const vekImage *bin);
/* Every object border voxel of bin gets the number of voxels of its border component
 * (vekFindAndLabelObjectBorders under a circle of radius sqrt 2 for zsize <= 1, a sphere of radius
 * sqrt 3 otherwise), every other voxel 0; bin's domain, default voxel sizes. */
VEK_API vekImage *vekBorderSize(const vekImage *bin);
/* 255 at the centroid of every component of bin (as in vekComponentSizes, a circle for zsize 1):
 * the mean x, y and z of its voxels, summed and divided in single precision, truncated; 0
 * elsewhere. bin's domain, default voxel sizes. */
VEK_API vekImage *vekMarkGeometricCenters(const vekImage *bin);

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

/* ---- Regions of interest ---- */

/* For every band k of prob, band k of a (int)(2 radius + 1)-square, one-slice image of mimg's band
 * count: the voxels of band k of prob (rescaled to [0, 255] by vekMImageToImage) that hold its
 * maximum, their largest 8-connected component (vekSelectLargestComp), its centre (cx, cy)
 * (vekGeometricCenterVoxel); then the pixels (x, y) of mimg with x from (int)(cx - radius) while
 * x <= cx + radius, and alike for y, are taken row by row, those outside mimg skipped, into the
 * result's pixels in turn (packed, not placed by geometry): mimg's band k where the distance to
 * (cx, cy) is at most radius, 0 otherwise, until the result is full. Everything else is 0. Fatal
 * "The probability image has more bands (%lu) than the image (%lu)". */
VEK_API vekMImage *vekExtractRegionOfInterest(const vekMImage *mimg, const vekMImage *prob, float radius);

VEK_END_DECLS

#endif
