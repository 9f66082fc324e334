/* Resampling: separable linear rescaling of integer, float and multiband images, rescaling to given
 * sizes, nearest-neighbour rescaling, shape-based rescaling of label images, and the sampling of an
 * integer image at a real point.
 *
 * Scale factors: an axis of N samples rescaled by s has (int)(|N * s| + 0.5) samples (the product
 * in float). Output sample i' is read at input position i'/s (in float): sample 0 on sample 0,
 * without half-voxel centring, the last input sample repeated past the end. A factor whose
 * product rounds to 0 gives an axis without samples. The voxel size along a rescaled axis is
 * divided by its factor; the others are copied.
 *
 * Every rescaler returns a new image owned by the caller (vekDestroyImage, vekDestroyFImage,
 * vekDestroyMImage) and leaves its input unchanged. Failures are fatal (vekError), reported under
 * the rescaler's own name; a size test comes before the factor test. */
#ifndef VEK_INTERPOLATION_H
#define VEK_INTERPOLATION_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekMImage.h"

VEK_BEGIN_DECLS

/* How an image is sampled at a real point. */
typedef enum vekInterpolationType VEK_ENUM_INT {
    VEK_NEAREST_NEIGHBOR_INTERPOLATION = 0, /* vekImageValueAtPointNearestNeighbor */
    VEK_LINEAR_INTERPOLATION = 1            /* vekImageValueAtPoint */
} vekInterpolationType;

/* A point sampler of an integer image. */
typedef int (*vekValueAtPointFun)(const vekImage *img, vekPoint P);

/* ---- Linear rescaling ---- */

/* One linear pass per axis whose factor is not 1 (x, then y, then z): with t = i'/s, i0 = (int)t
 * and w = t - i0, sample i' of the pass is v[i0] + w (v[i1] - v[i0]) in float, i1 being the next
 * sample (i0 itself on the last one). A sample stays within [min, max] of its two samples, is
 * v[i0] exactly where w is 0, and is exact wherever the interpolated value is an integer; integer
 * values (and chroma) are truncated toward zero after each pass. Parallel. */

/* A 2-D image (zsize 1) rescaled by sx, sy (both > 0); a colour image keeps Cb and Cr, interpolated
 * with the same weights; alpha is not carried. Factors (1, 1) give vekCopyImage. Factors that leave
 * no column or no row ((int)(|size s| + 0.5) = 0) are refused: "Scale factors (%f, %f) give an empty
 * image of %d x %d pixels". */
VEK_API vekImage *vekInterp2D(const vekImage *img, float sx, float sy);
/* A volume (zsize not 1) rescaled by sx, sy, sz (all > 0). The result is grey (values only),
 * except with every factor 1, which gives a full copy with chroma and alpha. */
VEK_API vekImage *vekInterp(const vekImage *img, float sx, float sy, float sz);
/* Every band of a 2-D multiband image (zsize 1) rescaled by sx, sy; the band count is kept. */
VEK_API vekMImage *vekMInterp2D(const vekMImage *img, float sx, float sy);
/* Every band of a multiband volume (zsize not 1) rescaled by sx, sy, sz. */
VEK_API vekMImage *vekMInterp(const vekMImage *img, float sx, float sy, float sz);
/* A 2-D float image (zsize 1) rescaled by sx, sy. */
VEK_API vekFImage *vekFInterp2D(const vekFImage *img, float sx, float sy);
/* A float volume (zsize not 1) rescaled by sx, sy, sz. */
VEK_API vekFImage *vekFInterp(const vekFImage *img, float sx, float sy, float sz);
/* img rescaled towards the given sizes: an image with zsize below 2 goes to vekInterp2D with the
 * factors xsize / img->xsize and ysize / img->ysize (zsize is then ignored), a volume to vekInterp
 * with the three ratios (float divisions). */
VEK_API vekImage *vekResizeImage(const vekImage *img, int xsize, int ysize, int zsize);
/* The same with vekMInterp2D and vekMInterp. */
VEK_API vekMImage *vekResizeMImage(const vekMImage *img, int xsize, int ysize, int zsize);

/* ---- Nearest-neighbour rescaling ---- */

/* Output voxel (x', y', z') copies input voxel (min(xsize - 1, round(x'/sx)), ..., ...), rounding
 * half away from zero; sizes are size * s rounded. A colour image keeps Cb and Cr; alpha is not
 * copied; voxel sizes are divided by the factors. Every factor 1 gives vekCopyImage; a factor <= 0
 * is fatal. Parallel. A 2-D image rescaled with sz != 1 gets copies of its slice. */
VEK_API vekImage *vekInterpByNearestNeighbor(const vekImage *img, float sx, float sy, float sz);
/* The same for slice 0 of img, giving a 2-D image with dx/sx, dy/sy and dz 1. */
VEK_API vekImage *vekInterp2DByNearestNeighbor(const vekImage *img, float sx, float sy);

/* ---- Shape-based rescaling of label images ---- */

/* For every label l > 0 of a label volume, in increasing order: the signed distance map
 * (vekSignedDistTrans over vekSpheric(sqrt(3))) of the nonzero voxels inside l's bounding box,
 * rescaled linearly by the factors, where it is >= 0 becomes l in the output, the box placed at its
 * first corner times the factors (rounded, kept inside the output). A later label overwrites an
 * earlier one. Voxel sizes divided by the factors. A 2-D image is fatal. */
VEK_API vekImage *vekShapeBasedInterp(const vekImage *label, float sx, float sy, float sz);
/* The same for a 2-D label image (vekSpheric(sqrt(2))), dz copied. A volume is fatal. */
VEK_API vekImage *vekShapeBasedInterp2D(const vekImage *label, float sx, float sy);

/* ---- Point samplers (read only; safe to call from parallel loops) ---- */

/* Trilinear value at P rounded half away from zero; 0 outside [0, xsize-1] x [0, ysize-1] x
 * [0, zsize-1]; on the last column, row or slice the value of the truncated voxel (so a 2-D image
 * gives the truncated pixel). */
VEK_API int vekImageValueAtPoint(const vekImage *img, vekPoint P);
/* The value of the voxel nearest to P (rounded half away from zero, kept in the domain); 0 outside
 * the same box. */
VEK_API int vekImageValueAtPointNearestNeighbor(const vekImage *img, vekPoint P);
/* Bilinear value at (P.x, P.y) in slice 0, rounded half away from zero; the point is first moved
 * to the nearest point of [0, xsize-1] x [0, ysize-1]; on the last column or row the value of the
 * truncated pixel. 0 for an image without voxels. */
VEK_API int vekImageValueAtPoint2D(const vekImage *img, vekPoint P);
/* The pixel of slice 0 nearest to (P.x, P.y), kept in the image: a point outside takes the nearest
 * border pixel. 0 for an image without voxels. */
VEK_API int vekImageValueAtPoint2DNearestNeighbor(const vekImage *img, vekPoint P);

VEK_END_DECLS

#endif
