/* Float images: one float per voxel over the domain and indexing of vekImage, without colour
 * planes; construction, geometry, conversions to and from integer images, extremes and bit depth,
 * trilinear and bilinear sampling, slices, regions, frames, shifts and flips, and the float
 * image's file forms (NumPy .npy arrays of float32, raw float slices, VTK structured points).
 *
 * Voxel (x, y, z) has index x + tby[y] + tbz[z]. The record owns val, tby and tbz. Every function
 * that returns a vekFImage returns a new image owned by the caller, released with
 * vekDestroyFImage; no function keeps a pointer to its arguments. Results carry voxel size 1.0
 * unless the comment says the voxel sizes are copied. Failures are fatal (vekError). */
#ifndef VEK_FIMAGE_H
#define VEK_FIMAGE_H

#include "vekAdjacency.h"
#include "vekBasicDataTypes.h"
#include "vekBoundingBox.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

typedef struct vekFImage {
    float *val;            /* one value per voxel, x fastest, then y, then z */
    int xsize, ysize, zsize;
    float dx, dy, dz;      /* voxel size, 1.0 when created */
    int *tby;              /* ysize entries, tby[y] = y * xsize */
    int *tbz;              /* zsize entries, tbz[z] = z * xsize * ysize */
    int n;                 /* xsize * ysize * zsize */
} vekFImage;

/* ---- Voxel indexing: inline, unchecked. ---- */

static inline int vekFGetVoxelIndex(const vekFImage *img, vekVoxel v) { return v.x + img->tby[v.y] + img->tbz[v.z]; }

/* The value at (x, y, z), readable and writable. */
#define vekFImgVal(img, x, y, z) ((img)->val[(x) + (img)->tby[(y)] + (img)->tbz[(z)]])

/* ---- Creation, copy and release. ---- */

/* Image of zeros, voxel size 1.0. Negative sizes, or more than INT_MAX voxels, are a fatal
 * "Cannot allocate memory space". */
VEK_API vekFImage *vekCreateFImage(int xsize, int ysize, int zsize);
/* Image whose every voxel is val; a size <= 0 is a fatal error (x checked first, then y, z).
 * Parallel fill. */
VEK_API vekFImage *vekCreateConstantFImage(int xsize, int ysize, int zsize, float val);
/* Zeros over img's domain, with img's voxel sizes. */
VEK_API vekFImage *vekCreateFImageFromFImage(const vekFImage *img);
/* A copy of img (values and voxel sizes); null for a null img. Parallel. */
VEK_API vekFImage *vekFCopyImage(const vekFImage *img);
/* Frees the image with its buffers and sets *img to null; a null or zero-filled record is
 * accepted. */
VEK_API void vekDestroyFImage(vekFImage **img);

/* ---- Geometry and voxel sizes. ---- */

VEK_API bool vekIs3DFImage(const vekFImage *img); /* zsize > 1 */
VEK_API int vekFXSize(const vekFImage *img);
VEK_API int vekFYSize(const vekFImage *img);
VEK_API int vekFZSize(const vekFImage *img);
/* The voxel of index p (t = 0). */
VEK_API vekVoxel vekFGetVoxelCoord(const vekFImage *img, int p);
/* True when v lies inside the domain (t is ignored). */
VEK_API bool vekFValidVoxel(const vekFImage *img, vekVoxel v);
/* True when 0 <= P.x < xsize, 0 <= P.y < ysize and 0 <= P.z < zsize, compared as floats. */
VEK_API bool vekFValidPoint(const vekFImage *img, vekPoint P);
/* Returns when the sizes agree; otherwise a fatal "FImages must have the same domain" reported
 * under `function`. */
VEK_API void vekVerifyFImageDomains(const vekFImage *img1, const vekFImage *img2, const char *function);
/* Copy dx, dy, dz from the first image into the second. */
VEK_API void vekFCopyVoxelSize(const vekFImage *src, vekFImage *dst);
VEK_API void vekFCopyVoxelSizeFromImage(const vekImage *img, vekFImage *fimg);
VEK_API void vekFCopyVoxelSizeToImage(const vekFImage *fimg, vekImage *img);

/* ---- Values. ---- */

/* Sets every voxel to value. */
VEK_API void vekFSetImage(vekFImage *img, float value);
/* Sets the voxels whose indices are the elements of S to value; an empty (null) set does
 * nothing. Elements must be voxel indices of fimg. */
VEK_API void vekFImageSetValue(vekFImage *fimg, const vekSet *S, float value);
/* Largest and smallest value; an image without voxels gives -3.4028235e38 and +3.4028235e38. */
VEK_API float vekFMaximumValue(const vekFImage *img);
VEK_API float vekFMinimumValue(const vekFImage *img);
/* Bit depth of the maximum value (1, 8, 12, 16 or 32); the minimum is not considered. A negative
 * maximum, or one of 2^32 or more, is fatal. */
VEK_API int vekFImageDepth(const vekFImage *fimg);
/* img's value where the integer mask (same sizes) is nonzero, 0 elsewhere. */
VEK_API vekFImage *vekFMask(const vekFImage *img, const vekImage *mask);

/* ---- Conversions. ---- */

/* The luminance values of img as floats; voxel sizes copied. */
VEK_API vekFImage *vekImageToFImage(const vekImage *img);
/* Integer image with ((v - min) / (max - min)) * Imax truncated; a constant image gives the warning
 * "Image is empty" and zeros. Voxel sizes copied. */
VEK_API vekImage *vekFImageToImage(const vekFImage *img, int Imax);
/* Float image with (v - min) * fmax / (max - min); a constant image gives the warning "Image is
 * empty" and zeros. Voxel sizes copied. */
VEK_API vekFImage *vekImageToFImageMaxVal(const vekImage *img, float fmax);
/* Hounsfield units (mu - water) * 1000 / water, truncated; |water| < 1e-7 is fatal. */
VEK_API vekImage *vekAttCoefToHU(const vekFImage *fimg, double water);
/* v(p) / sqrt(sum of v(q)^2 over the voxels q of A around p inside the domain), 0 where the sum is
 * 0. */
VEK_API vekFImage *vekFNormalizeImageLocally(const vekFImage *img, const vekAdjRel *A);

/* ---- Files. ---- */

/* Reads a .npy array (printf-style path) of any numeric dtype: shape (k) gives k x 1 x 1,
 * (ysize, xsize) a 2-D image, (zsize, ysize, xsize) a 3-D one; Fortran order is accepted. Voxel
 * size 1.0. Other shapes are fatal. */
VEK_API vekFImage *vekReadFImage(const char *npy_path, ...) VEK_PRINTF(1, 2);
/* Writes img as a C-order float32 .npy array of shape (ysize, xsize) or (zsize, ysize, xsize),
 * creating the parent directory when it is missing. Voxel sizes are not stored. */
VEK_API void vekWriteFImage(const vekFImage *img, const char *path, ...) VEK_PRINTF(2, 3);
/* xsize x ysize x (last - first + 1) image from the raw float32 files "<basename>%03d.raw", first
 * to last; a missing or short file is fatal. */
VEK_API vekFImage *vekFReadRawSlices(const char *basename, int first, int last, int xsize, int ysize);
/* Writes slice z of img, for every z, to "<basename>%03d.raw" as raw float32. */
VEK_API void vekFWriteRawSlices(const vekFImage *img, const char *basename);
/* Writes img as binary VTK structured points (one cell per voxel, big-endian float32) to the
 * plain path filename, then prints the value range on standard output. */
VEK_API void vekFWriteVTKImage(const vekFImage *img, const char *filename);
/* Writes three images of equal size (img[0..2]: x, y and z components) as VTK vectors. */
VEK_API void vekFWriteVTKImageVector(vekFImage *const *img, const char *filename);

/* ---- Slices: 2-D images (zsize 1) taken out of or written into a volume. ---- */

/* Slice at z (xsize x ysize), voxel (u, v) = volume (u, v, z); voxel sizes (dx, dy, dz). */
VEK_API vekFImage *vekFGetXYSlice(const vekFImage *img, int z);
/* Slice at y (zsize x xsize), voxel (u, v) = volume (v, y, u); voxel sizes (dz, dx, dy). */
VEK_API vekFImage *vekFGetZXSlice(const vekFImage *img, int y);
/* Slice at x (ysize x zsize), voxel (u, v) = volume (x, u, v); voxel sizes (dy, dz, dx). */
VEK_API vekFImage *vekFGetYZSlice(const vekFImage *img, int x);
/* Write a slice back into img with the same correspondence; the slice must have the size its Get
 * counterpart gives. Modify img. */
VEK_API void vekFPutXYSlice(vekFImage *img, const vekFImage *slice, int z);
VEK_API void vekFPutZXSlice(vekFImage *img, const vekFImage *slice, int y);
VEK_API void vekFPutYZSlice(vekFImage *img, const vekFImage *slice, int x);
/* Axial (0: xsize x ysize at z), coronal (1: xsize x zsize at y, (u, v) = (u, slice, v)) or
 * sagittal (2: ysize x zsize at x) slice of a 3-D image; voxel sizes copied unchanged. */
VEK_API vekFImage *vekFExtractSlice(const vekFImage *img, int plane, long slice);

/* ---- Regions, frames, shifts and flips. ---- */

/* Copy of the inclusive box bb; bb.begin must lie in the domain, an end beyond it is clipped with
 * a warning. Voxel sizes copied. */
VEK_API vekFImage *vekFExtractROI(const vekFImage *fimg, vekBoundingBox bb);
/* Copies roi into target with roi's voxel (0, 0, 0) at begin, clipped to target with a warning.
 * Modifies target. */
VEK_API void vekFInsertROI(const vekFImage *roi, vekFImage *target, vekVoxel begin);
/* Copies roi into target so that roi's voxel roi_pos lands on target_pos; only the overlap is
 * copied. Modifies target. */
VEK_API void vekFInsertROIByPosition(const vekFImage *roi, vekVoxel roi_pos, vekFImage *target, vekVoxel target_pos);
/* img enlarged by sx, sy and (3-D only) sz voxels on both sides of each axis, the frame valued
 * `value`; voxel sizes copied. Widths must be non-negative. */
VEK_API vekFImage *vekFAddRectangularBoxFrame(const vekFImage *img, int sx, int sy, int sz, float value);
VEK_API vekFImage *vekFAddFrame(const vekFImage *img, int sz, float value);
/* img without sx, sy and (3-D only) sz voxels on both sides of each axis; voxel sizes copied. */
VEK_API vekFImage *vekFRemRectangularBoxFrame(const vekFImage *img, int sx, int sy, int sz);
VEK_API vekFImage *vekFRemFrame(const vekFImage *img, int sz);
/* Smallest box of the voxels whose value is > 0 and not almost zero; gc_out (may be null) gets
 * their mean coordinates. No such voxel: every coordinate -1. */
VEK_API vekBoundingBox vekFMinBoundingBox(const vekFImage *fimg, vekPoint *gc_out);
/* Voxel (x + dx, y + dy, z + dz) receives voxel (x, y, z) when inside; the rest is 0. A zero shift
 * is a copy with the voxel sizes. Parallel. */
VEK_API vekFImage *vekFShiftImage(const vekFImage *fimg, int dx, int dy, int dz);
/* Mirror of img along axis (VEK_AXIS_X: x to xsize - 1 - x, and likewise for y and z); voxel sizes
 * copied. Any other axis is fatal. */
VEK_API vekFImage *vekFlipFImage(const vekFImage *img, vekAxis axis);

/* ---- Sampling at a real point. ---- */

/* Trilinear interpolation at P; when a corner of the cell lies outside the domain, the value of
 * the truncated voxel; 0 when that voxel itself lies outside. */
VEK_API float vekFImageValueAtPoint(const vekFImage *img, vekPoint P);
/* Bilinear interpolation at (P.x, P.y) in the slice z = 0, with the same fall-backs. */
VEK_API float vekFImageValueAtPoint2D(const vekFImage *img, vekPoint P);

VEK_END_DECLS

#endif
