/* Two-dimensional views of a volume taken around a plane: intensity projections (mean, minimum,
 * maximum) over a stack of 2n + 1 oblique slices stepping along the plane's normal, optionally
 * restricted to an object mask, and the curvilinear splatting of the voxels found at a given depth
 * of a distance map.
 *
 * The stack: for k = -n, ..., n in this order, Pk = p0 + k N (p0 the plane's position at the call,
 * N its normal, in float). When Pk rounded half away from zero lies inside img, the plane is moved
 * there (vekSetPlanePos) and the xsize x ysize slice S = vekGetSlice(img, plane, xsize, ysize) is
 * taken (with M = vekGetSlice(obj, ...) for the object forms, which combine S only where M is
 * nonzero); other points are skipped. With n < 0 no slice is taken. Every slice prints its rotation
 * angles (see vekReslice.h).
 *
 * The projections modify the plane: on return its position is that of the last slice taken. They
 * return new xsize x ysize x 1 images owned by the caller (vekDestroyImage). Failures are fatal
 * (vekError) and name the reporting function. */
#ifndef VEK_PROJECTION_H
#define VEK_PROJECTION_H

#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekPlane.h"

VEK_BEGIN_DECLS

/* The sum of the slices divided by 2n + 1 (integer division toward zero), however many slices were
 * inside the volume or the mask. */
VEK_API vekImage *vekProjectMeanValue(const vekImage *img, vekPlane *pl, int xsize, int ysize, int n);
/* The minimum over the slices; a pixel that no slice reached (still max(img) + 1) is 0. */
VEK_API vekImage *vekProjectMinValue(const vekImage *img, vekPlane *pl, int xsize, int ysize, int n);
/* The maximum over the slices, starting from 0. */
VEK_API vekImage *vekProjectMaxValue(const vekImage *img, vekPlane *pl, int xsize, int ysize, int n);

/* The same over the pixels where the mask slice is nonzero. obj must have img's domain (the
 * domain error of vekVerifyImageDomains, under the operation's name). */
VEK_API vekImage *vekProjectMeanObjectValue(const vekImage *img, const vekImage *obj, vekPlane *pl, int xsize,
                                            int ysize, int n);
VEK_API vekImage *vekProjectMinObjectValue(const vekImage *img, const vekImage *obj, vekPlane *pl, int xsize,
                                           int ysize, int n);
VEK_API vekImage *vekProjectMaxObjectValue(const vekImage *img, const vekImage *obj, vekPlane *pl, int xsize,
                                           int ysize, int n);

/* New size x size x 1 image of the voxels v of img whose distance value d = dist[v] lies in
 * [max(depth - 0.5, 0.5), depth + 1], seen along the plane's normal: R =
 * vekRotationMatrixToAlignVectorWithZ(normal) (which prints its angles) takes v - pos to P, and
 * (X, Y, Z) = P + size/2; each of the four pixels ((int)X, (int)Y), ((int)(X + 1), (int)Y),
 * ((int)X, (int)(Y + 1)), ((int)(X + 1), (int)(Y + 1)) inside the output whose depth so far is
 * larger than Z takes img[v] and the depth Z. Voxels are visited z outermost, then y, then x, so
 * at equal depth the first one wins. dist must have img's domain (the domain error of
 * vekVerifyImageDomains). The plane is not changed. */
VEK_API vekImage *vekCurvilinearSplatting(const vekImage *img, const vekFImage *dist, const vekPlane *pl, int size,
                                          float depth);

VEK_END_DECLS

#endif
