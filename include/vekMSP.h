/* The mid-sagittal plane (MSP) of a brain volume, the plane that best separates the two
 * hemispheres, and the resampling that makes it the plane x = xsize / 2.
 *
 * The search is exhaustive over planes through three points, (x1, 0, 0), (x2, ysize - 1, 0) and
 * (x3, 0, zsize - 1), coarse to fine: every second x on the volume scaled to a quarter, then, at
 * half size, +-4 positions around the best plane of that stage and around its best vertical one
 * (x1 = x2 = x3), then +-2 around the best of those at full size, the window moving (up to 8
 * times, by as much as its half-width) to its best candidate while that lies on its edge and scores
 * higher. A candidate must cross the centre row and slice within xsize / 6 of the middle column.
 *
 * Candidates are scored by the mirror symmetry of the strongest gradient voxels (the top 8 % at the
 * first stage, 5 % after), on the same terms for every plane, rather than by _vekSymmetricScoreBin:
 * the score is the sum, over those voxels, of the edge strength at the voxel's mirror across the
 * plane, moved by an offset uniform in [-1/2, 1/2) per axis (drawn once for each voxel from its
 * index), weighted by min(1, max(0, |dist| - 1/2)) for a voxel at dist from the plane. The edge
 * strength is the gradient magnitude (central differences) of the stage's volume blurred by the
 * kernel (1 4 6 4 1) / 16 along each axis, read by trilinear interpolation (0 beyond four voxels
 * outside the volume). Rounding each mirror to a voxel of the strong edges is exact for a plane
 * along the grid and lossy for an oblique one, and the strongest edges of a voxel grid lie where
 * the outline is oblique to the grid's axes, a pattern that a mirror along the grid keeps: on a
 * head whose skull mirrors well across several planes the upright plane would outscore a tilted
 * true one. The offsets spread every plane's mirrors evenly between the grid points, and the ramp
 * leaves out the same weight around every plane. The first candidate of the highest score wins.
 *
 * Every image and plane returned is new and owned by the caller (vekDestroyImage,
 * vekDestroyPlane). The loops over voxels and candidates run in parallel; the results do not depend
 * on the thread count. Errors are fatal (vekError). */
#ifndef VEK_MSP_H
#define VEK_MSP_H

#include "vekDefs.h"
#include "vekImage.h"
#include "vekInterpolation.h"
#include "vekPlane.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* The parameters of one search stage (a value record). */
typedef struct vekMSPSearchParams {
    float scale;          /* factor by which the volume is rescaled for the stage */
    float perc;           /* share of the accumulated gradient histogram below the edge threshold */
    int step;             /* step between candidate x positions */
    float min_x1, max_x1; /* inclusive range of x for the point at y = 0, z = 0 */
    float min_x2, max_x2; /* inclusive range of x for the point at the last row, z = 0 */
    float min_x3, max_x3; /* inclusive range of x for the point at y = 0, the last slice */
} vekMSPSearchParams;

/* A new image resampled (trilinearly) so that the volume's MSP becomes the plane x = xsize / 2
 * (integer division: the middle column of an odd width), in img's domain. The plane found goes to
 * *msp_out when msp_out is not null. Prints the stages on standard output. A 2-D image stops in
 * the rescaling ("Use vekInterp2D for 2D images"). */
VEK_API vekImage *vekAlignBrainByMSP(const vekImage *img, vekPlane **msp_out);

/* A new image of img's domain whose voxel p holds img at the inverse of
 * M = T(xsize / 2, c.y, c.z) Rz(-a2) Ry(a1) T(-c), c the plane's point at y = ysize / 2,
 * z = zsize / 2, a1 = atan(n.z / n.x) and a2 = atan(n.y / n.x) in degrees (n the normal): the plane
 * becomes x = xsize / 2, the division an integer one, so that the plane is the centre of the
 * brain mirror x <-> 2 (xsize / 2) - x of vekAsymmetryAnalysis.h. Sampled by
 * vekImageValueAtPointNearestNeighbor for VEK_NEAREST_NEIGHBOR_INTERPOLATION and vekImageValueAtPoint
 * otherwise; 0 outside. A normal with |n.x| < 1e-6 is refused ("Plane normal (%f, %f, %f) is not
 * sagittal"); so is a plane whose position or normal is not finite ("Plane normal y nan is not a
 * finite number"). */
VEK_API vekImage *vekRotateImageToMSP(const vekImage *img, const vekPlane *msp, vekInterpolationType interp_type);

/* A new binary image of ref_img's domain holding 1 at the plane's voxel of every row (y, z): its
 * point there with the coordinates truncated toward zero, when inside. A normal with |n.x| < 1e-6,
 * and a position or normal that is not finite, are refused as above. */
VEK_API vekImage *vekMSPAsImage(const vekPlane *msp, const vekImage *ref_img);

/* The stage parameters. Stage 1: scale 0.25, perc 0.92, step 2 and every range [0, s - 1],
 * s = (int)|xsize x 0.25|. Stages 2 and 3 (scale 0.5 and 1, perc 0.95, step 1): each range is
 * [X - b, X + b], X the x of `plane` (given in the stage's coordinates) at the range's point and
 * b = (float)(int)(prev.step x factor). img is the full-size volume. */
VEK_API vekMSPSearchParams _vekGetMSPSearchParamsStage1(const vekImage *img);
VEK_API vekMSPSearchParams _vekGetMSPSearchParamsStage2(const vekImage *img, const vekPlane *plane, float scale,
                                                        float factor, vekMSPSearchParams prev);
VEK_API vekMSPSearchParams _vekGetMSPSearchParamsStage3(const vekImage *img, const vekPlane *plane, float scale,
                                                        float factor, vekMSPSearchParams prev);

/* The best candidate plane of one stage on img (the volume at the stage's scale), by the search's
 * score above. When no
 * candidate scores above 0 (no strong gradient, or no candidate at all) the warning "No candidate
 * plane scored above 0: the plane x = %d through the centre is used" is printed and the plane
 * through (xsize / 2, ysize / 2, zsize / 2) with normal (1, 0, 0) is returned. */
VEK_API vekPlane *_vekFindMSP(const vekImage *img, vekMSPSearchParams params);

/* The share of the object voxels of the binary image bin (listed in voxels) whose mirror across the
 * plane, each coordinate rounded half away from zero, lies inside bin and is nonzero there; voxels
 * closer than 1 to the plane count for nothing. 0 for an empty list. (Not the search's score.) */
VEK_API float _vekSymmetricScoreBin(const vekImage *bin, const vekIntArray *voxels, const vekPlane *plane);

VEK_END_DECLS

#endif
