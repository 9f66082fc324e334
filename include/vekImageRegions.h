/* Boxes of image domains: smallest boxes around objects, cutting a box out of an image and putting
 * an image into another, filling and framing boxes, crops, cutting an object out and placing it on
 * a canvas, painting a binary object into a label image, a centred cuboid, and voxel adjacency.
 *
 * Boxes are vekBoundingBox values with inclusive corners. An empty result box has every
 * coordinate -1 (t 0); a centre that cannot be computed is (-1, -1, -1). Centres returned with boxes
 * are the truncated means of the coordinates of the voxels found.
 *
 * Every image returned is new and owned by the caller (vekDestroyImage); box arrays are released
 * with free(). Functions whose names begin with Insert, Fill or Set change the image they are given.
 * Failures are fatal (vekError); clipping is announced with vekWarning. */
#ifndef VEK_IMAGE_REGIONS_H
#define VEK_IMAGE_REGIONS_H

#include "vekAdjacency.h"
#include "vekBasicDataTypes.h"
#include "vekBoundingBox.h"
#include "vekColor.h"
#include "vekDefs.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekTypedArrays.h"
#include "vekVoxelArray.h"

VEK_BEGIN_DECLS

/* ---- Smallest boxes. ---- */

/* The box of the nonzero voxels; their centre into *gc_out when gc_out is not null. */
VEK_API vekBoundingBox vekMinBoundingBox(const vekImage *img, vekVoxel *gc_out);
/* The box of the voxels holding obj_label; their centre into *gc_out when gc_out is not null. */
VEK_API vekBoundingBox vekMinObjectBoundingBox(const vekImage *img, int obj_label, vekVoxel *gc_out);
/* A new array (free()) of labels->n boxes: the box of the voxels holding each listed nonzero label
 * (all -1 for a label never seen). A label listed twice gets its box at its last place. When gc_out
 * is not null it receives a new array (vekDestroyVoxelArray) of labels->n centres: the truncated
 * mean of each label's voxels, moved by vekFindClosestObjectVoxels to the nearest object voxel
 * when it holds no label; (-1, -1, -1) for a label never seen. */
VEK_API vekBoundingBox *vekMinLabelsBoundingBox(const vekImage *label_img, const vekIntArray *labels,
                                                vekVoxelArray **gc_out);

/* Smallest boxes over a set of image files, each file read with vekReadImageByExt (its path is
 * taken as it is: a '%' in a file name is an ordinary character) and destroyed after use. The
 * centre arrays are plain vekVoxel arrays released with free(); with a null gc_out they are not
 * made. */

/* A new array (free()) of img_set->n boxes: vekMinBoundingBox of each file's image, in the set's
 * order. When gc_out is not null it receives a new array (free()) of the img_set->n centres. The
 * files are read in parallel. */
VEK_API vekBoundingBox *vekAllMinBoundingBox(const vekFileSet *img_set, vekVoxel **gc_out);
/* A new array (free()) of img_set->n boxes: vekMinObjectBoundingBox of each file's image for
 * obj_label, in the set's order, on the caller's thread. When gc_out is not null it receives a new
 * array (free()) of the img_set->n centres. */
VEK_API vekBoundingBox *vekAllMinObjectBoundingBox(const vekFileSet *img_set, int obj_label, vekVoxel **gc_out);
/* A new array of labels->n arrays of img_set->n boxes: entry [l][f] is the box of labels->val[l] in
 * the image of file f, as vekMinLabelsBoundingBox gives it. Free each of the labels->n arrays, then
 * the outer one, with free(). When gc_out is not null it receives the centres arranged the same way
 * (the closest object voxels of vekMinLabelsBoundingBox; (-1, -1, -1) where a label is absent),
 * released the same way. Files are read in the set's order on the caller's thread. */
VEK_API vekBoundingBox **vekAllMinLabelsBoundingBox(const vekFileSet *img_set, const vekIntArray *labels,
                                                    vekVoxel ***gc_out);

/* ---- Cutting and putting boxes. ---- */

/* The content of bb as an image of the box's size with img's voxel sizes (Y, Cb and Cr for a colour
 * image, val otherwise; never alpha). bb.begin must lie inside img; an end beyond the image is
 * lowered to the last voxel with a warning. A box of negative size is a fatal error; a box of size
 * 0 on an axis gives an image without voxels. */
VEK_API vekImage *vekExtractROI(const vekImage *img, vekBoundingBox bb);
/* Writes roi into target with its first voxel at begin, which must lie inside target; what falls
 * beyond target is left out with a warning. A colour target gets Y, Cb and Cr (neutral chroma of the
 * target's depth when roi is grey); a grey target gets val only. */
VEK_API void vekInsertROI(const vekImage *roi, vekImage *target, vekVoxel begin);
/* Writes roi into target so that roi_pos of roi lands on target_pos of target; only the overlap is
 * written. Colour as vekInsertROI. */
VEK_API void vekInsertROIByPosition(const vekImage *roi, vekVoxel roi_pos, vekImage *target, vekVoxel target_pos);
/* vekInsertROIByPosition with the central voxels (xsize / 2, ysize / 2, zsize / 2) of both images. */
VEK_API void vekInsertROIByCenter(const vekImage *roi, vekImage *target);
/* An image of img's size and voxel sizes, zero except inside bb (clipped to the domain), where it
 * holds img's values (value plane only). */
VEK_API vekImage *vekCopyImageROI(const vekImage *img, vekBoundingBox bb);
/* A binary image of the given size that is 1 inside the box from start to end (both included,
 * clipped to the domain) and 0 elsewhere. Parallel over x. */
VEK_API vekImage *vekSelectRegionOfInterest(int xsize, int ysize, int zsize, vekVoxel start, vekVoxel end);
/* Sets val to value inside bb: negative begin coordinates are raised to 0 silently, end coordinates
 * at or beyond the image are lowered to the last voxel with a warning; an empty box fills nothing.
 * Parallel over the box's slices. */
VEK_API void vekFillBoundingBoxInImage(vekImage *img, vekBoundingBox bb, int value);
/* The same for Y, Cb and Cr with the colour's three channels (YCbCr); img must be a colour image. */
VEK_API void vekFillBoundingBoxInColorImage(vekImage *img, vekBoundingBox bb, vekColor YCbCr);
/* Sets val to value inside bb; bb.begin must lie inside img, an end beyond the image is lowered to
 * the last voxel with a warning; an empty box fills nothing. */
VEK_API void vekSetImageBoundingBoxValue(vekImage *img, vekBoundingBox bb, int value);
/* In place: every voxel closer than sx, sy or sz to the image's faces gets value (sz is taken as 0
 * for a 2-D image); chroma planes are left as they are. The inner box is cut out with vekExtractROI
 * and put back with vekInsertROI, whose errors apply to widths that leave no valid inner box. */
VEK_API void vekSetRectangularBoxFrame(vekImage *img, int sx, int sy, int sz, int value);
/* vekSetRectangularBoxFrame with the same width on the three axes. */
VEK_API void vekSetFrame(vekImage *img, int sz, int value);

/* ---- Crops, objects and canvases. ---- */

/* img without dx voxels at both ends of x, dy of y and, for a 3-D image, dz of z (dz is ignored in
 * 2-D); voxel sizes kept. A 2-D colour image keeps its chroma, a 3-D image is cropped in its value
 * plane. Negative widths, or widths that would leave a negative size, are a fatal error. */
VEK_API vekImage *vekCropImage(const vekImage *img, int dx, int dy, int dz);
/* img without border voxels at both ends of x and y, in an image of xsize - 2 border by
 * ysize - 2 border by img's zsize (every slice of a volume cropped alike), with img's voxel sizes
 * and chroma. A negative border, or one that would leave a negative size, is a fatal error. */
VEK_API vekImage *vekCrop2DImageByBorder(const vekImage *img, int border);
/* The box of the voxels with a positive value, cut out (value plane, img's voxel sizes); a
 * 2 x 2 x 2 image of zeros when there is none. */
VEK_API vekImage *vekExtractGreyObject(const vekImage *img);
/* vekExtractGreyObject, with the box's first corner written to *pos (t 0; (0, 0, 0) when there is
 * no positive voxel). */
VEK_API vekImage *vekExtractGreyObjectPos(const vekImage *img, vekVoxel *pos);
/* img (zeros included) placed in a canvas of the given size so that vekGeometricCenterVoxel of img
 * lands on the canvas centre ((size - 1) / 2 per axis); the rest is 0; img's voxel sizes. */
VEK_API vekImage *vekLooseImage(const vekImage *img, int xsize, int ysize, int zsize);
/* The objects of both images (vekExtractGreyObject) placed by vekLooseImage in canvases of one size,
 * the larger object size plus 5 on each axis (z only for volumes: planar objects give planar
 * canvases); the new images go to *out1 and *out2. */
VEK_API void vekCenterImages(const vekImage *image1, const vekImage *image2, vekImage **out1, vekImage **out2);
/* Sets to value every voxel of label_img under a nonzero voxel of bin when bin's first voxel is put
 * at pos (what falls outside is skipped). pos must lie inside label_img and bin must not be larger
 * than label_img on any axis. */
VEK_API void vekInsertObject(const vekImage *bin, vekImage *label_img, int value, vekVoxel pos);
/* A centred cuboid of value covering the fraction perc (in [0, 1]) of each axis, 0 elsewhere: on an
 * axis of size S it runs from ((int)((1 - perc) * S)) / 2 over ceil(S * perc) voxels. */
VEK_API vekImage *vekCreateCuboid(int xsize, int ysize, int zsize, float perc, int value);
/* True when v - u (x, y and z) equals one of A's displacements, the origin included. img is not
 * read. */
VEK_API bool vekAdjacentVoxels(const vekImage *img, const vekAdjRel *A, vekVoxel u, vekVoxel v);

VEK_END_DECLS

#endif
