/* Rearranging the voxels of an integer image along its axes: planar slices taken out of a volume
 * and written back (by coordinate, or as axial, coronal and sagittal slices by plane code), volumes
 * stacked from 2-D image files, quarter turns that trade two axes, and mirrors. Beside them:
 * converting a colour image between colour spaces, rendering a colour table as an image of
 * horizontal stripes, and ticks beside such a colour bar.
 *
 * Slices are 2-D images (zsize 1) that carry the volume's dx, dy and dz unchanged. Every function
 * that returns an image returns a new one owned by the caller (vekDestroyImage). Failures are
 * fatal (vekError). */
#ifndef VEK_IMAGE_SLICES_H
#define VEK_IMAGE_SLICES_H

#include "vekColor.h"
#include "vekDefs.h"
#include "vekFileSet.h"
#include "vekImage.h"

VEK_BEGIN_DECLS

/* Anatomical plane of a slice. */
typedef enum vekImagePlaneOrientation VEK_ENUM_INT { VEK_AXIAL = 0, VEK_CORONAL = 1, VEK_SAGITTAL = 2 } vekImagePlaneOrientation;

/* The plane named by str, whatever its letter case: "AXIAL", "CORONAL" or "SAGITTAL". Any other
 * name is fatal. */
VEK_API vekImagePlaneOrientation vekGetImagePlaneOrientation(const char *str);

/* ---- Slices by coordinate; colour volumes give colour slices (Y, Cb and Cr copied). ---- */

/* The slice at z (xsize x ysize): voxel (u, v) is volume voxel (u, v, zcoord). */
VEK_API vekImage *vekGetXYSlice(const vekImage *img, int zcoord);
/* The slice at y (zsize x xsize): voxel (u, v) is volume voxel (v, ycoord, u). */
VEK_API vekImage *vekGetZXSlice(const vekImage *img, int ycoord);
/* The slice at x (ysize x zsize): voxel (u, v) is volume voxel (xcoord, u, v). */
VEK_API vekImage *vekGetYZSlice(const vekImage *img, int xcoord);
/* Write a slice of the size its Get counterpart gives back into img with the same correspondence
 * (val, and Cb and Cr when img is a colour image, which then needs a colour slice). Modify img. */
VEK_API void vekPutXYSlice(vekImage *img, const vekImage *slice, int zcoord);
VEK_API void vekPutZXSlice(vekImage *img, const vekImage *slice, int ycoord);
VEK_API void vekPutYZSlice(vekImage *img, const vekImage *slice, int xcoord);
/* The axial (VEK_AXIAL: xsize x ysize at z), coronal (VEK_CORONAL: xsize x zsize at y) or sagittal
 * (VEK_SAGITTAL: ysize x zsize at x) slice number `slice` of a 3-D image; a colour volume gives a
 * colour slice. */
VEK_API vekImage *vekExtractSlice(const vekImage *img, int plane, long slice);
/* A volume stacked from the 2-D images of img_set, file i becoming slice z = i; the first file
 * gives xsize and ysize. A file that is not an image, or holds a 3-D image, is fatal. */
VEK_API vekImage *vekReadSlices(const vekFileSet *img_set);

/* ---- Quarter turns and mirrors: values only (a colour input gives a grey output). Parallel. ---- */

/* zsize x ysize x xsize: output voxel (z, ysize - 1 - y, x) holds input (x, y, z); voxel sizes
 * (dz, dy, dx). */
VEK_API vekImage *vekSwitchXByZ(const vekImage *img);
/* xsize x zsize x ysize: output voxel (xsize - 1 - x, z, y) holds input (x, y, z); voxel sizes
 * (dx, dz, dy). */
VEK_API vekImage *vekSwitchYByZ(const vekImage *img);
/* ysize x xsize x zsize: output voxel (ysize - 1 - y, x, z) holds input (x, y, z); voxel sizes
 * (dy, dx, dz). */
VEK_API vekImage *vekSwitchXByY(const vekImage *img);
/* Mirrors along x, y or z; sizes and voxel sizes kept. */
VEK_API vekImage *vekInvertX(const vekImage *img);
VEK_API vekImage *vekInvertY(const vekImage *img);
VEK_API vekImage *vekInvertZ(const vekImage *img);

/* ---- Colour ---- */

/* img converted voxel by voxel from in_space to out_space (vekConvertPixelColorSpace at the
 * normalisation value of img's maximum, results truncated): a grey image for a grey output space,
 * a colour image of img's depth otherwise; a copy when the spaces are equal. Float spaces, and
 * spaces that do not match the image's channels, are fatal. */
VEK_API vekImage *vekConvertColorSpace(const vekImage *img, vekColorSpace in_space, vekColorSpace out_space);
/* A colour image of xsize x ysize whose rows show the table's colours (taken as 8-bit RGB) as
 * horizontal stripes of ysize / ncolors rows, in table order; when there are more colours than
 * rows, row r shows colour r * (ncolors / ysize). Rows after the last stripe stay 0. */
VEK_API vekImage *vekColorTableToImage(const vekColorTable *ctb, int xsize, int ysize);
/* Draws n + 1 tick marks (at most) at the left edge of img, rows 0, (ysize - 1) / n, ... (each
 * step added to the truncated row), and writes their values, from minimum in steps of
 * (maximum - minimum) / n, one "%f" line each to the file at path (replaced). A grey img first
 * gets neutral chroma planes. Modifies img. */
VEK_API void vekTickColorTableImage(vekImage *img, int n, const char *path, float minimum, float maximum);

VEK_END_DECLS

#endif
