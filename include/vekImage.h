/* The integer image record: domain, voxel indexing, colour and opacity planes, creation, copies,
 * value statistics, bit depth and frames.
 *
 * Voxels are stored in raster order, x fastest, then y, then z; the index of voxel (x, y, z) is
 * x + tby[y] + tbz[z]. An image is a colour image exactly when both Cb and Cr are present (YCbCr,
 * the luminance in val); alpha is independent of colour. The record owns every buffer.
 *
 * Every function that returns an image returns a new record owned by the caller, released with
 * vekDestroyImage. Failures are fatal (vekError). */
#ifndef VEK_IMAGE_H
#define VEK_IMAGE_H

#include "vekAdjacency.h"
#include "vekBasicDataTypes.h"
#include "vekBoundingBox.h"
#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

typedef struct vekImage {
    int *val;               /* one value per voxel (Y for a colour image) */
    unsigned short *Cb;     /* blue-difference chroma, null when absent */
    unsigned short *Cr;     /* red-difference chroma, null when absent */
    unsigned short *alpha;  /* opacity, null when absent */
    int xsize, ysize, zsize;
    float dx, dy, dz;       /* voxel size, 1.0 when created */
    int *tby;               /* ysize entries, tby[y] = y * xsize */
    int *tbz;               /* zsize entries, tbz[z] = z * xsize * ysize */
    int n;                  /* xsize * ysize * zsize */
} vekImage;

/* An owned array of n image slots, each null or an owned image. */
typedef struct vekImageArray {
    long n;
    vekImage **val;
} vekImageArray;

/* Copies the source's value at u into the destination at v; neither voxel is checked. */
typedef void (*vekCopyImageVoxelFun)(const vekImage *src, vekVoxel u, vekImage *dst, vekVoxel v);

/* ---- Voxel indexing: inline, unchecked. ---- */

static inline int vekGetVoxelIndex(const vekImage *img, vekVoxel v) {
    return v.x + img->tby[v.y] + img->tbz[v.z];
}

/* True when v lies inside the domain (t is ignored). */
static inline bool vekValidVoxel(const vekImage *img, vekVoxel v) {
    return v.x >= 0 && v.x < img->xsize && v.y >= 0 && v.y < img->ysize && v.z >= 0 && v.z < img->zsize;
}

static inline bool vekIsColorImage(const vekImage *img) { return img->Cb != NULL && img->Cr != NULL; }

static inline bool vekIs3DImage(const vekImage *img) { return img->zsize > 1; }

/* The value at (x, y, z), readable and writable. */
#define vekImgVal(img, x, y, z) ((img)->val[(x) + (img)->tby[(y)] + (img)->tbz[(z)]])
/* The value at voxel v, readable and writable. */
#define vekImgVoxelVal(img, v) ((img)->val[vekGetVoxelIndex((img), (v))])

/* The voxel of index p (t = 0). */
VEK_API vekVoxel vekGetVoxelCoord(const vekImage *img, int p);

/* ---- Creation, copy and release. ---- */

/* Grey image of zeros, voxel size 1.0. Negative sizes, or more than INT_MAX voxels, are a fatal
 * "Cannot allocate memory space". */
VEK_API vekImage *vekCreateImage(int xsize, int ysize, int zsize);
/* As vekCreateImage, adopting the caller's buffer of xsize*ysize*zsize ints as val (not copied; the
 * image frees it with free()). A null buffer is a fatal error. */
VEK_API vekImage *vekCreateImageFromBuffer(int xsize, int ysize, int zsize, int *val);
/* vekCreateImage with both chroma planes set to 2^depth / 2, the neutral chroma of that depth. */
VEK_API vekImage *vekCreateColorImage(int xsize, int ysize, int zsize, int depth);
/* Zeros over src's domain and voxel size; colour (neutral chroma for vekImageDepth(src)) when src
 * is coloured. Null for a null src. */
VEK_API vekImage *vekCreateImageFromImage(const vekImage *src);
/* A copy of img (values, voxel size, chroma; not alpha). Null for a null img. */
VEK_API vekImage *vekCopyImage(const vekImage *img);

struct vekColorTable; /* vekColor.h */

/* A colour image of img's domain and voxel sizes coloured through the table ctb: a voxel of value v
 * takes colour trunc(v / N * (K - 1)), N the normalisation value of img's maximum and K the number
 * of colours, its three channels going to val, Cb and Cr. Values are expected in [0, N]; values
 * outside take the nearest end colour. The caller owns the result (vekDestroyImage). */
VEK_API vekImage *vekGrayImageToColorImage(const vekImage *img, const struct vekColorTable *ctb);
/* Copies voxel size and values of src into dst (same domain required); when src is coloured, dst
 * gets the chroma planes it lacks and src's chroma. alpha is not copied; a grey src leaves dst's
 * chroma as it was. */
VEK_API void vekCopyImageInplace(const vekImage *src, vekImage *dst);
/* Frees the image with its buffers and sets *img to null; null and zero-filled records are
 * accepted. */
VEK_API void vekDestroyImage(vekImage **img);
/* Destroys an image given by pointer (the release entry of the Python proxies); null is ignored. */
VEK_API void vekDestroyPyImage(vekImage *img);
/* An array of n null slots; released with vekDestroyImageArray, which destroys every image. */
VEK_API vekImageArray *vekCreateImageArray(long n);
VEK_API void vekDestroyImageArray(vekImageArray **arr);
/* Grey image whose every value is 1. */
VEK_API vekImage *vekSelectImageDomain(int xsize, int ysize, int zsize);

/* ---- Domain checks. ---- */

/* The domain of img, tsize 0. */
VEK_API vekImageDomain vekGetImageDomain(const vekImage *img);
/* Returns when both images have the same sizes; otherwise a fatal error reported under `function`.
 * Both images must be given. */
VEK_API void vekVerifyImageDomains(const vekImage *img1, const vekImage *img2, const char *function);
/* vekVerifyImageDomains, then equal voxel sizes (within 1e-7), else a fatal error under
 * `function`. */
VEK_API void vekVerifyImages(const vekImage *img1, const vekImage *img2, const char *function);
/* True when voxel sizes, domains and values agree; prints what differs on standard output. */
VEK_API bool vekIsImageEqual(const vekImage *img1, const vekImage *img2);

/* ---- Colour and opacity planes (unsigned 16-bit; a wider value keeps its low 16 bits). ---- */

/* Gives img both chroma planes when it lacks either, then sets every Cb and Cr to value. */
VEK_API void vekSetCbCr(vekImage *img, int value);
/* Creates the plane filled with value when it is missing; an existing plane is left unchanged. */
VEK_API void vekSetCb(vekImage *img, int value);
VEK_API void vekSetCr(vekImage *img, int value);
/* Creates the alpha plane when missing and sets every entry to alpha. */
VEK_API void vekSetAlpha(vekImage *img, int alpha);
/* Creates whichever of alpha, Cb and Cr is missing and sets all three planes to value. */
VEK_API void vekSetCbCrAlpha(vekImage *img, int value);
/* Copies src's chroma into dst (same domain required), giving dst the planes it lacks; nothing
 * when src is grey. Parallel. */
VEK_API void vekCopyCbCr(const vekImage *src, vekImage *dst);

/* ---- Values. ---- */

/* Sets every val to value (planes untouched). */
VEK_API void vekSetImage(vekImage *img, int value);
/* Copies val of every voxel whose mask value is nonzero from src to dst (same domains and voxel
 * sizes; dst coloured when src is). Chroma is not copied. Parallel. */
VEK_API void vekCopyImageInsideRegion(const vekImage *src, const vekImage *mask, vekImage *dst);
/* Number of voxels whose value is greater than 0. */
VEK_API int vekNumberOfElements(const vekImage *mask);

/* ---- Statistics. ---- */

/* Largest val; INT_MIN for an empty image. A null image is a fatal error. */
VEK_API int vekMaximumValue(const vekImage *img);
/* Smallest val; INT_MAX for an empty image. */
VEK_API int vekMinimumValue(const vekImage *img);
/* Both extremes in one pass (INT_MAX and INT_MIN for an empty image). */
VEK_API void vekMinMaxValues(const vekImage *img, int *min, int *max);
/* Largest val inside the inclusive box bb, whose corners must lie in the domain; INT_MIN when the
 * box is empty along an axis. */
VEK_API int vekMaximumValueInRegion(const vekImage *img, vekBoundingBox bb);
/* Extremes over the voxels whose mask value is nonzero (INT_MAX and INT_MIN for an empty mask).
 * The mask must have img's domain. */
VEK_API void vekMinMaxValueInRegion(const vekImage *img, const vekImage *mask, int *min, int *max);
/* Largest (smallest) val where mask is nonzero; a null mask means every voxel. INT_MIN (INT_MAX)
 * when no voxel counts. */
VEK_API int vekMaximumValueInMask(const vekImage *img, const vekImage *mask);
VEK_API int vekMinimumValueInMask(const vekImage *img, const vekImage *mask);
/* Extremes of one chroma plane; a missing plane is a fatal error. */
VEK_API int vekMaximumCb(const vekImage *img);
VEK_API int vekMaximumCr(const vekImage *img);
VEK_API int vekMinimumCb(const vekImage *img);
VEK_API int vekMinimumCr(const vekImage *img);
/* Per label l of label_img (0..L, L its largest label; labels must be non-negative): the largest
 * val of the voxels labelled l (INT_MIN when absent). When voxels is not null, *voxels receives a
 * second array with the index of the first voxel holding that maximum (-1 when absent). The caller
 * destroys the arrays with vekDestroyIntArray. */
VEK_API vekIntArray *vekMaximumObjectValues(const vekImage *img, const vekImage *label_img, vekIntArray **voxels);
/* Per label 0..L of label_img: the smallest (INT_MAX when absent) and largest (INT_MIN) val into new
 * arrays; a null output pointer discards that array. A label_img whose domain differs from img's,
 * or that holds a negative label, is fatal. */
VEK_API void vekMinimumValuesForLabels(const vekImage *img, const vekImage *label_img, vekIntArray **min_vals_out,
                                       vekIntArray **max_vals_out);
/* Largest, smallest and median val over the voxels of A around the voxel of index p that lie in
 * the domain (INT_MIN, INT_MAX and 0 when none does). The median of an even count is the upper of
 * the two middle values. */
VEK_API int vekMaximumValueInAdjacency(const vekImage *img, int p, const vekAdjRel *A);
VEK_API int vekMinimumValueInAdjacency(const vekImage *img, int p, const vekAdjRel *A);
VEK_API int vekMedianValueInAdjacency(const vekImage *img, int p, const vekAdjRel *A);
/* Bit depth of the value range: 1, 8, 12, 16 or 32. */
VEK_API int vekImageDepth(const vekImage *img);

/* ---- Frames (widths must be non-negative; a 2-D image keeps zsize 1). ---- */

/* img enlarged by sx, sy, sz voxels at both ends of each axis, the frame valued `value`; colour
 * (neutral chroma in the frame) when img is coloured. Voxel size copied, alpha not carried. */
VEK_API vekImage *vekAddRectangularBoxFrame(const vekImage *img, int sx, int sy, int sz, int value);
VEK_API vekImage *vekAddFrame(const vekImage *img, int sz, int value);
/* img without sx, sy, sz voxels at both ends of each axis. */
VEK_API vekImage *vekRemRectangularBoxFrame(const vekImage *img, int sx, int sy, int sz);
VEK_API vekImage *vekRemFrame(const vekImage *img, int sz);

/* ---- Voxel-copy callbacks (chosen once per operation by vekIsColorImage of the source). ---- */

/* Copies val only. */
VEK_API void vekCopyGrayImageVoxel(const vekImage *src, vekVoxel u, vekImage *dst, vekVoxel v);
/* Copies val, Cb and Cr (not alpha). */
VEK_API void vekCopyColorImageVoxel(const vekImage *src, vekVoxel u, vekImage *dst, vekVoxel v);

VEK_END_DECLS

#endif
