/* Geometric transforms by backward mapping: mirror flips, rotations, scaling and transforms by a
 * homogeneous matrix.
 *
 * Every output voxel u' is mapped back to a point P of the input and sampled there with the point
 * samplers of vekInterpolation.h; a voxel whose P, rounded half away from zero per coordinate,
 * lies outside the input keeps 0 (and, for colour outputs, the chroma it was created with).
 * Matrices are 4 x 4 homogeneous unless said otherwise: P is rows 0 to 2 of M (x, y, z, 1).
 *
 * Every transform returns a new image owned by the caller (vekDestroyImage, vekDestroyFImage,
 * vekDestroyMImage) and leaves its input unchanged; the transforms run in parallel over the output
 * voxels. Failures are fatal (vekError), reported under the transform's own name. */
#ifndef VEK_GEOMETRIC_H
#define VEK_GEOMETRIC_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

/* The mirror image of voxel v along one axis of a domain of the given sizes. */
typedef vekVoxel (*vekFlipVoxelFun)(vekVoxel v, int xsize, int ysize, int zsize);

/* (xsize - 1 - x, y, z), (x, ysize - 1 - y, z) and (x, y, zsize - 1 - z); t is kept. */
VEK_API vekVoxel vekFlipVoxelOnXAxis(vekVoxel v, int xsize, int ysize, int zsize);
VEK_API vekVoxel vekFlipVoxelOnYAxis(vekVoxel v, int xsize, int ysize, int zsize);
VEK_API vekVoxel vekFlipVoxelOnZAxis(vekVoxel v, int xsize, int ysize, int zsize);

/* ---- Flips ---- */

/* img mirrored along VEK_AXIS_Y or VEK_AXIS_Z, and along X for any other axis value: same domain,
 * voxel sizes, values and chroma (alpha is not copied). */
VEK_API vekImage *vekFlipImage(const vekImage *img, vekAxis axis);
/* Every band of img mirrored the same way; sizes, band count and voxel sizes kept. */
VEK_API vekMImage *vekFlipMImage(const vekMImage *img, vekAxis axis);

/* ---- Rotations and scaling ---- */

/* A 2-D image rotated by theta degrees about its centre (the x axis turning towards y), in
 * a frame of (int)(|xsize cos| + |ysize sin|) x (int)(|xsize sin| + |ysize cos|) pixels:
 * output pixel u' samples P = R^T (u' - (width/2, height/2)) + (xsize/2, ysize/2) bilinearly. A
 * colour image keeps Cb and Cr, sampled the same way, neutral where nothing maps. Voxel sizes are
 * (dx, dy, dz) turned by R (components may be negative). zsize != 1 is fatal, and so is an angle
 * that is a NaN or an infinity ("Rotation angle %f is not a finite number"). */
VEK_API vekImage *vekRotateImage2D(const vekImage *img, float theta);
/* A volume rotated about X by theta_x and then about Y by theta_y (degrees) about its centre, in a
 * cube whose side is the input's diagonal rounded: voxel u' samples P = RX^T RY^T (u' - side/2) +
 * (xsize/2, ysize/2, zsize/2) trilinearly. Grey output; voxel sizes turned by RY RX. A 2-D image is
 * fatal ("Use vekRotateImage2D"), and so is an angle that is a NaN or an infinity ("Rotation angle
 * theta_x = %f is not a finite number", theta_y likewise). */
VEK_API vekImage *vekRotateImage(const vekImage *img, float theta_x, float theta_y);
/* A 2-D image scaled by sx, sy (> 0) to (int)(|xsize sx| + 0.5) x (int)(|ysize sy| + 0.5): pixel
 * (x', y') samples (x' (1/sx), y' (1/sy)) bilinearly (no centring), 0 where that point rounds
 * outside. A colour image keeps neutral-based chroma: sampled Cb and Cr, neutral where nothing maps
 * or where the sample is 0. Voxel sizes dx/sx, dy/sy, dz kept. */
VEK_API vekImage *vekScaleImage2D(const vekImage *img, float sx, float sy);
/* A volume scaled the same way with trilinear samples (grey output, voxel sizes divided). A 2-D
 * image prints a warning and is scaled by vekScaleImage2D(img, sx, sy). */
VEK_API vekImage *vekScaleImage(const vekImage *img, float sx, float sy, float sz);

/* ---- Matrix transforms ---- */

/* img transformed by M about the centres, in a square (2-D input) or cube whose side d is the
 * input's diagonal rounded: u' samples P = M^-1 (u' - d/2) + (xsize/2, ysize/2[, zsize/2]),
 * bilinearly in 2-D and trilinearly in 3-D, with Cb and Cr for a colour image (chroma created
 * neutral in 2-D and at 2^depth - 1 in 3-D). M is 4 x 4, or 3 x 3 for a rotation without
 * translation; a singular M stops in vekInvertMatrix. Voxel sizes: M applied to (dx, dy, dz) as a
 * point. */
VEK_API vekImage *vekTransformImageByMatrix(const vekImage *img, const vekMatrix *M);
/* An xsize x ysize x zsize image whose voxel u samples the volume img at P = M u (trilinear; M maps
 * output coordinates into the input, without centring); img's voxel sizes. Null for a 2-D img.
 * M needs 4 columns and at least 3 rows. */
VEK_API vekImage *vekTransformImageClipping(const vekImage *img, const vekMatrix *M, int xsize, int ysize,
                                            int zsize);
/* The same for a float volume (vekFImageValueAtPoint). */
VEK_API vekFImage *vekTransformFImageClipping(const vekFImage *img, const vekMatrix *M, int xsize, int ysize,
                                              int zsize);
/* An image of img's sizes whose voxel u samples img at M^-1 u trilinearly (M square, at most 4 x 4;
 * a 3 x 3 M is a rotation without translation). Grey output; voxel sizes: M applied to
 * (dx, dy, dz) as a point. */
VEK_API vekImage *vekTransformImageClip(const vekImage *img, const vekMatrix *M);

/* ---- Object alignment ---- */

/* The object bin (its nonzero voxels) rotated so that its principal axes lie along the image axes,
 * the first (largest variance) along x: the transpose of the right singular vectors of the
 * covariance of the voxel coordinates, as a 4 x 4 rotation, given to vekTransformImageByMatrix.
 * With max the input's maximum above 1, output values below max / 2 become 0 and the others max.
 * Fatal: an empty bin ("No object inside the image"), a single voxel. */
VEK_API vekImage *vekAlignObject(const vekImage *bin);

VEK_END_DECLS

#endif
