/* Thresholds, Otsu's threshold and the choice of a gradient for the watersheds.
 *
 * The histogram operators (vekCumHistogramThres, vekOtsu, vekOtsuInRegion, vekBrainGrad) count
 * levels 0 to the maximum: an image holding a negative value among the voxels they count is refused
 * ("Image holds the negative value %d: histograms need values >= 0") once the maximum shows that a
 * histogram is needed. Returned images are new and owned by the caller (vekDestroyImage); inputs are
 * never modified. */
#ifndef VEK_THRESHOLD_H
#define VEK_THRESHOLD_H

#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"

VEK_BEGIN_DECLS

/* value where lowest <= voxel <= highest, 0 elsewhere; made like img (vekCreateImageFromImage). */
VEK_API vekImage *vekThreshold(const vekImage *img, int lowest, int highest, int value);
/* The same rule on a float image; an integer image with img's voxel sizes. Parallel. */
VEK_API vekImage *vekFThreshold(const vekFImage *img, float lowest, float highest, int value);
/* The highest level up to which the cumulative fraction of voxels has not yet passed perc: the
 * level before the first one at which it exceeds perc, the maximum when it never does, 0 when the
 * maximum is 0 or less. Fatal "Invalid area percentage" unless 0 < perc < 1. */
VEK_API int vekCumHistogramThres(const vekImage *img, float perc);
/* Otsu's threshold: the highest level of the lower class of the first split (candidates 2 to the
 * maximum, lower class 0..i-1) with the largest ratio of between-class to within-class variance; 0
 * when the maximum is below 2. A split with two constant classes scores infinity. Linear in the
 * voxels and the levels. */
VEK_API int vekOtsu(const vekImage *img);
/* Otsu's threshold over the voxels where mask is non-zero (mask of img's domain); 0 when there are
 * none. */
VEK_API int vekOtsuInRegion(const vekImage *img, const vekImage *mask);
/* A gradient for brain MRI: the texture gradient of img weighted by the S-shape through T - r, T
 * and T + r, T Otsu's threshold and r half the difference of the means above and below it
 * (vekMeansAboveBelowT). img's voxel sizes. */
VEK_API vekImage *vekBrainGrad(const vekImage *img);
/* By type: 0 a copy of img, 1 its basins (vekImageBasins), 2 vekBrainGrad, 3 its gradient
 * magnitude (vekImageGradientMagnitude), each with the default relation; null for any other type. */
VEK_API vekImage *vekComputeGradient(const vekImage *img, int type);

VEK_END_DECLS

#endif
