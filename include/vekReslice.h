/* Sampling a volume on planes: oblique slices centred on a plane, stacks of slices along the
 * plane's normal (reslicing), permutations and reversals of a volume's axes (by an axis-order code
 * or an orientation matrix), and the search for the cut plane of largest summed intensity.
 *
 * Slice geometry: pixel (j, i) of an xsize x ysize slice lies at the point
 * R (j - xsize/2, i - ysize/2, 0) + pos, with R = vekRotationMatrixToAlignZWithVector(normal) (the
 * rotation that brings Z onto the normal; it prints the angles it finds on standard output, once
 * per slice) and xsize/2, ysize/2 taken as reals. A pixel whose point, rounded half away from zero,
 * lies inside the volume takes the trilinear value there (vekImageValueAtPoint, or
 * vekFImageValueAtPoint for float volumes); the others are 0, never an error.
 *
 * Results are new images owned by the caller (vekDestroyImage, vekDestroyFImage); inputs are not
 * changed unless stated. Failures are fatal (vekError) and name the reporting function. */
#ifndef VEK_RESLICE_H
#define VEK_RESLICE_H

#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekMSPS.h"
#include "vekMatrix.h"
#include "vekPlane.h"

VEK_BEGIN_DECLS

/* The axis order of vekResliceImageSimple: the k-th letter names the input axis along which output
 * axis k (x, y, z) runs. */
typedef enum vekAxisOrder VEK_ENUM_INT {
    VEK_XYZ = 0,
    VEK_XZY = 1,
    VEK_YXZ = 2,
    VEK_YZX = 3,
    VEK_ZXY = 4,
    VEK_ZYX = 5
} vekAxisOrder;

/* ---- Slices and reslicing ---- */

/* New 2-D xsize x ysize slice of the volume on the plane, with img's voxel sizes. The pixel loop is
 * parallel (the values do not depend on the thread count). */
VEK_API vekImage *vekGetSlice(const vekImage *img, const vekPlane *plane, int xsize, int ysize);
/* The same for a float volume (vekFImageValueAtPoint). */
VEK_API vekFImage *vekFGetSlice(const vekFImage *img, const vekPlane *plane, int xsize, int ysize);

/* New xsize x ysize x zsize volume (img's voxel sizes) whose slice k is the slice on the plane
 * moved to pos0 - normal zsize/2 + normal k (pos0 its position at the call, zsize/2 a real) when
 * that point rounds into img, and 0 otherwise. Modifies the plane: it is left at the last position
 * where a slice was taken. */
VEK_API vekImage *vekResliceImage(const vekImage *img, vekPlane *plane, int xsize, int ysize, int zsize);

/* New volume holding img's values with its axes permuted by order and reversed where the increment
 * of the input axis (dx for x, dy for y, dz for z) is -1: output axis k runs along the input axis
 * named by the k-th letter of the order, from 0 up with +1 and from size - 1 down with -1. Sizes
 * and voxel sizes are permuted alike (VEK_XZY: xsize, zsize, ysize and dx, dz, dy). Values only: a
 * colour input gives a grey output. Fatal: a 2-D image ("Input image must be 3D"), an increment
 * that is not +1 or -1 ("Increments dx, dy, and dz must be in {-1,1}") and an order outside 0..5
 * ("Axis order must be in {XYZ, XZY, YXZ, YZX, ZXY, ZYX}"). A blocked copy, parallel. */
VEK_API vekImage *vekResliceImageSimple(const vekImage *img, int dx, int dy, int dz, vekAxisOrder order);

/* A new image holding img with its axes permuted and reversed by the 4 x 4 matrix M, whose
 * upper-left 3 x 3 block is a signed permutation (one +1 or -1 in each row and column). Output axis
 * r takes the size and voxel size of the input axis c with M[r][c] = +-1; input voxel v goes to
 * round(M (v.x, v.y, v.z, 1)), shifted along every axis whose transformed far corner is negative
 * (so a reversed axis maps x to size - 1 - x). Colour images keep Cb and Cr; alpha is not carried.
 * img is not changed. A matrix that is not 4 x 4 is fatal. Other matrices are followed voxel by
 * voxel, and voxels they send outside the output are left out. Parallel. The caller owns the
 * result (vekDestroyImage). */
VEK_API vekImage *vekResliceImageByTransMatrix(const vekImage *img, const vekMatrix *M);

/* ---- The best cut plane ----
 * Both searches maximise the summed intensity of a slice with vekMSPSMax over 3 scales, print
 * "Optimum fitness value is %lf" with the optimum and "Best plane %f %f %f %f %f %f" with the
 * plane's normal and position (each line ending with a newline), and return a new plane (caller
 * owned, vekDestroyPlane) holding the plane of the search's last fitness evaluation, which
 * vekMSPSMax makes at its best parameters. Every slice scored prints its rotation angles. */

/* The plain problem: slices of xviewsize x yviewsize through pos. */
typedef struct vekBestCutPlaneProblem {
    vekPlane *plane;     /* owned: the plane of the last evaluation */
    const vekImage *img; /* borrowed */
    vekPoint pos;        /* where every slice is centred */
    int xviewsize, yviewsize;
} vekBestCutPlaneProblem;

/* The problem through an object: diag x diag slices centred near the object's geometric centre. */
typedef struct vekBestObjectCutPlaneProblem {
    vekPlane *plane;     /* owned: the plane of the last evaluation */
    const vekImage *img; /* borrowed */
    vekPoint center;     /* vekGeometricCenter of the object */
    int diag;            /* vekObjectDiagonal of the object */
} vekBestObjectCutPlaneProblem;

/* New problem whose plane lies at pos with normal (0, 0, 1); img is borrowed. Released with
 * vekDestroyBestCutPlaneProblem, which frees the plane and the record, nulls the pointer and
 * accepts a null address or pointer. */
VEK_API vekBestCutPlaneProblem *vekCreateBestCutPlaneProblem(const vekImage *img, vekPoint pos, int xviewsize,
                                                             int yviewsize);
VEK_API void vekDestroyBestCutPlaneProblem(vekBestCutPlaneProblem **problem);

/* The fitness of a vekBestCutPlaneProblem (a vekMSPSFitnessFun): params[0] and params[1], angles
 * about X and Y in degrees, are clamped to [-180, 180] in place; the problem's plane gets the
 * normal RY(params[1]) RX(params[0]) (0, 0, 1) at pos; the result is the float sum of the values of
 * its xviewsize x yviewsize slice. */
VEK_API float vekCutPlaneFitness(void *problem, float *params);

/* Fills the search's displacements: parameter i at scale j gets maxdelta[i] gamma^(j - m + 1) (the
 * last scale the full step, each earlier one gamma times smaller), and prints each parameter's m
 * values with "%lf " on a line of its own. maxdelta holds msps->n values. */
VEK_API void vekCutPlaneMSDeltas(vekMSPS *msps, const float *maxdelta, float gamma);

/* The plane of largest slice sum through pos: 2 angles from 0, steps 5, 10 and 20 degrees. pos
 * must round into img ("Invalid plane position"). */
VEK_API vekPlane *vekFindBestCutPlane(const vekImage *img, vekPoint pos, int xviewsize, int yviewsize);

/* New problem for the object bin: its plane at start with normal (0, 0, 1), center
 * vekGeometricCenter(bin) (an empty object is fatal there: "Empty image") and diag
 * vekObjectDiagonal(bin); img is borrowed. Released with vekDestroyBestObjectCutPlaneProblem
 * (as the plain one). */
VEK_API vekBestObjectCutPlaneProblem *vekCreateBestObjectCutPlaneProblem(const vekImage *bin, vekVoxel start,
                                                                         const vekImage *img);
VEK_API void vekDestroyBestObjectCutPlaneProblem(vekBestObjectCutPlaneProblem **problem);

/* The fitness of a vekBestObjectCutPlaneProblem: params[0], params[1] (angles about X and Y) are
 * clamped to [-180, 180] and params[2..4] (an offset from center) to [-diag/2, diag/2] (diag/2 a
 * real), in place; the plane gets the rotated normal as above and the position center + offset;
 * the result is the float sum of its diag x diag slice. */
VEK_API float vekObjectCutPlaneFitness(void *problem, float *params);

/* The same as vekCutPlaneMSDeltas. */
VEK_API void vekObjectCutPlaneMSDeltas(vekMSPS *msps, const float *maxdelta, float gamma);

/* The plane of largest slice sum through the object bin in img: the search starts at the first
 * voxel holding img's maximum, with 2 angles and 3 offsets from 0, steps 3.6, 18 and 90 degrees and
 * 0.4, 2 and 10 voxels. */
VEK_API vekPlane *vekFindBestObjectCutPlane(const vekImage *bin, const vekImage *img);

/* New d x d x d volume (d = vekObjectDiagonal(bin)) of img resliced along the principal axis of the
 * object bin (img's domain), centred at its geometric centre: vekResliceImage with a plane whose
 * normal is vekPrincipalAxis(bin). An empty bin is "No object inside the image". */
VEK_API vekImage *vekResliceOnPrincipalAxis(const vekImage *img, const vekImage *bin);

VEK_END_DECLS

#endif
