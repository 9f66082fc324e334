/* The mid-sagittal plane (MSP) of a brain volume, the plane that best separates the two
 * hemispheres, and the resampling that makes it the plane x = xsize / 2.
 *
 * Units. A plane record (vekPlane) holds the plane in the volume's voxel coordinates: the points p
 * with normal . (p - pos) = 0, p = (x, y, z) in voxels, the normal of unit length there. In
 * millimetres, voxel p lies at (x dx, y dy, z dz), and the plane's normal is (normal.x / dx,
 * normal.y / dy, normal.z / dz), normalised; the search and the resampling measure mirrors,
 * distances and angles in millimetres. A voxel size that is not a positive number counts as 1. The
 * plane the search returns has its point where it crosses the centre row and slice
 * (y = ysize / 2, z = zsize / 2, integer divisions), inside the volume.
 *
 * The search is exhaustive over planes through three points, (x1, 0, 0), (x2, ysize - 1, 0) and
 * (x3, 0, zsize - 1), coarse to fine: every second x on the volume scaled to a quarter, then, at
 * half size, +-4 positions around the best plane of that stage and around its best vertical one
 * (x1 = x2 = x3), then +-2 around the best of those at full size, the window moving (up to 8
 * times, by as much as its half-width) to its best candidate while that lies on its edge and scores
 * higher, and last the best plane refined on half and then quarter positions around it (+-1/2,
 * then +-1/4). A candidate must cross the centre row and slice within xsize / 6 of the middle
 * column; when the plane found crosses it within one voxel of that limit, vekAlignBrainByMSP (and
 * _vekFindMSP) warns "The plane crosses the centre row and slice at x = %.2f, within a voxel of the
 * search's limit %d +- %.2f: the brain's plane may lie beyond it", the brain being off-centre by
 * about a sixth of the width or more. A volume whose voxel sizes differ by more than 1 % is
 * searched resampled (vekInterp) to cubic voxels of its smallest size (or of the size that makes
 * them 8 times as many as its own, when that is larger), and the plane found is brought back to its
 * own voxel coordinates.
 *
 * Candidates are scored by their mirror correlation, on the same terms for every plane, rather than
 * by _vekSymmetricScoreBin: the weighted correlation between the values of a levelled copy of the
 * stage's volume at the voxels of a regular sub-grid and its values at their mirror images across
 * the plane (in millimetres, read by trilinear interpolation), over the voxels whose mirror lies
 * inside the volume. The sub-grid holds every voxel of a volume of up to 2^13 voxels at the first
 * two stages and 2^15 at the last, every second voxel along each axis of one 8 times as large, and
 * so on. A voxel at dist from the plane weighs min(1, max(0, |dist| / dx - 1/2)); a plane whose
 * counted voxels weigh less than half the sub-grid's voxels scores 0. The levelled copy is the
 * volume blurred by the kernel (1 4 6 4 1) / 16 along each axis (the outer voxels repeated), divided
 * by exp(f): f is the polynomial of degree 2 in the position (x, y and z each scaled to [-1, 1] over
 * the volume's box; its constant left out) fitted by least squares to the log of the foreground's
 * values, and kept, beyond the foreground, within the range it takes there. The foreground is the
 * values of at least half the mean of the values above the mean, taken again on the levelled values
 * after each of three fits, less the voxels within two steps of the fit's sub-grid (of at most 2^20
 * voxels) of the background, the head's blurred rim. vekAlignBrainByMSP fits f once, on the volume
 * it searches at full size, and levels the stages' smaller volumes by the same f; _vekFindMSP fits
 * it on its own volume. So:
 * - a brain cropped inside its skull, with no background, is judged by its own structure, not by
 *   its box's border or by what the box cuts off;
 * - a smooth multiplicative bias field changes the score little: a field whose log is of degree 2
 *   (a Gaussian fall-off) is divided out, and so is most of a receive coil's (on T1 heads with neck
 *   and shoulders, 1 x 1 x 3 mm, under the radial field (1 + g) - 2 g min(r^2 / R^2, 1), g = 0.5,
 *   R = 90 mm, its centre up to 60 mm off the brain's along each axis, and on heads under ramps of
 *   1 - g to 1 + g, g up to 0.5, left-right and oblique, the plane found stayed within a degree of
 *   the true one);
 * - a plane along the voxel grid gains nothing from mirrors that fall on grid points.
 * The score uses no edge threshold: the stage parameters' perc is read by nothing. The first
 * candidate of the highest score wins.
 *
 * The score's peak is the brain's plane only when the levelled head is symmetric. When less than
 * 94 % of the levelled volume's foreground (the values of at least half the mean of those above the
 * mean, on the score's sub-grid), of the voxels whose mirror lies inside the volume, mirrors onto the
 * foreground across the plane found, vekAlignBrainByMSP (and _vekFindMSP) warns "Only %.0f%% of the
 * volume's foreground mirrors onto its foreground across the plane found: an intensity field that
 * the levelling left, or a head that is not symmetric, may have drawn the plane away from the
 * brain's". On the heads above the plane found mirrored 95 % or more. On heads with neck and
 * shoulders half that size under coil fields of g = 0.8 and 0.9 (falling to a ninth and a
 * nineteenth of their peak), beyond the levelling, the 18 planes found 3.7 to 55 degrees off
 * mirrored 78 to 93 % and warned, and so did the 5 found within 2 degrees; an upright head found 3.3
 * degrees off mirrored 94 % and did not warn. Under g = 0.97, a field that falls to almost 0 over
 * part of the head, 9 of the 11 planes found 12 to 60 degrees off warned.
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
    float perc;           /* a gradient percentile, not read by the search (see above) */
    int step;             /* step between candidate x positions */
    float min_x1, max_x1; /* inclusive range of x for the point at y = 0, z = 0 */
    float min_x2, max_x2; /* inclusive range of x for the point at the last row, z = 0 */
    float min_x3, max_x3; /* inclusive range of x for the point at y = 0, the last slice */
} vekMSPSearchParams;

/* A new image resampled (trilinearly) so that the volume's MSP becomes the plane x = xsize / 2
 * (integer division: the middle column of an odd width), in img's domain, by vekRotateImageToMSP.
 * The plane found goes to *msp_out when msp_out is not null. Prints the stages on standard output,
 * and the warnings above, which give the plane in img's voxel coordinates. When no candidate of the
 * volume scaled to a quarter (or to half) scores above 0, the search goes on around the plane
 * through the centre of that volume and warns "No candidate plane scored above 0 at a quarter of
 * the size: the search went on around the plane through the centre, and the plane found crosses
 * the centre row and slice at x = %.2f" ("at half the size"), x where the plane returned crosses
 * it; when none of the last stage scores, the plane returned is the plane through (xsize / 2,
 * ysize / 2, zsize / 2) with normal (1, 0, 0), with the warning "No candidate plane scored above 0:
 * the plane x = %d through the centre is used". A 2-D image stops in the rescaling ("Use
 * vekInterp2D for 2D images"). */
VEK_API vekImage *vekAlignBrainByMSP(const vekImage *img, vekPlane **msp_out);

/* A new image of img's domain (and voxel sizes) that holds img turned rigidly, in millimetres, so
 * that the plane becomes the column x = xsize / 2 (integer division), the centre of the brain
 * mirror x <-> 2 (xsize / 2) - x of vekAsymmetryAnalysis.h. In millimetres (P = D p,
 * D = diag(dx, dy, dz)), the output's point P holds img at the inverse of
 * M = T(xsize / 2 dx, C.y, C.z) Rz(-a2) Ry(a1) T(-C), C the plane's point at y = ysize / 2,
 * z = zsize / 2 and n its normal there: a1 = atan(n.z / n.x) and a2 = atan(n.y / n'),
 * n' = n.x cos a1 + n.z sin a1, the angle that Ry(a1) leaves between n and the x axis, so that n
 * becomes (1, 0, 0) exactly. Sampled by vekImageValueAtPointNearestNeighbor for
 * VEK_NEAREST_NEIGHBOR_INTERPOLATION and vekImageValueAtPoint otherwise; 0 outside. A normal with
 * |n.x| < 1e-6 (in voxel coordinates) is refused ("Plane normal (%f, %f, %f) is not sagittal"); so
 * is a plane whose position or normal is not finite ("Plane normal y nan is not a finite number"). */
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

/* The best candidate plane of one window on img (the volume at the window's scale, its voxel sizes
 * read as above), by the search's score above on the sub-grid of the last stage; perc is not read.
 * When no candidate scores above 0 (a flat volume, or no candidate at all) the warning "No
 * candidate plane scored above 0: the plane x = %d through the centre is used" is printed and the
 * plane through (xsize / 2, ysize / 2, zsize / 2) with normal (1, 0, 0) is returned; otherwise the
 * plane found, its point on the centre row and slice, with the warnings above when it lies within a
 * voxel of the limit or mirrors too little of the foreground onto itself. */
VEK_API vekPlane *_vekFindMSP(const vekImage *img, vekMSPSearchParams params);

/* The share of the object voxels of the binary image bin (listed in voxels) whose mirror across the
 * plane, each coordinate rounded half away from zero, lies inside bin and is nonzero there; voxels
 * closer than 1 to the plane count for nothing. 0 for an empty list. (Not the search's score.) */
VEK_API float _vekSymmetricScoreBin(const vekImage *bin, const vekIntArray *voxels, const vekPlane *plane);

VEK_END_DECLS

#endif
