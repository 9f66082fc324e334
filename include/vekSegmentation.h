/* Segmentation, interactive delineation and saliency.
 *
 * Delineation builds on the seeded watersheds and water-gray transforms of the forest operators
 * (vekWatershed.h) and on their thresholds and gradient choice (vekThreshold.h). This header
 * includes both, so that a program that includes it alone sees them too. */
#ifndef VEK_SEGMENTATION_H
#define VEK_SEGMENTATION_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekThreshold.h"
#include "vekWatershed.h"

VEK_BEGIN_DECLS

/* ---- Segmentation gradients ---- */

/* With the means of the voxels above and below T (64-bit sums divided by the counts, truncated;
 * voxels equal to T count in neither; a side without voxels has T as its mean) and d half their
 * difference (truncated): *T1 = T + d, *T2 = T - d. Parallel. */
VEK_API void vekMeansAboveBelowT(const vekImage *img, int T, int *T1, int *T2);
/* Each value e times the S-shaped weight w (truncated toward zero): 0 for e <= a, 2((e-a)/(c-a))^2
 * for a < e <= b, 1 - 2((e-c)/(c-a))^2 for b < e <= c, 1 for e > c; with c equal to a, 1 for every
 * e > a. img's domain and voxel sizes. Parallel. */
VEK_API vekImage *vekApplySShape(const vekImage *img, int a, int b, int c);
/* The texture gradient: each voxel's texture is its value and those of its face neighbours (0
 * outside the image); along each face direction inside the image, the sum of the texture's growth
 * adds to that direction's component; the result is the integer part of the components' length.
 * img's voxel sizes. Parallel. */
VEK_API vekImage *vekTextGradient(const vekImage *img);

/* ---- Relaxation weights ---- */

/* Edge weights for relaxing labels: a new float image of basins' domain (voxel sizes 1) holding
 * 1 / (1 + beta * basins[p]) (the product in single precision, the sum and quotient in double
 * precision). No value is tested: a negative beta can make the denominator 0. Parallel. */
VEK_API vekFImage *vekSmoothWeightImage(const vekImage *basins, float beta);
/* A new float image of weight's domain (voxel sizes 1) holding at each voxel the single-precision
 * sum of weight over its neighbours under A (required) inside the image, the origin (A's first
 * displacement) left out, in A's order. Parallel. */
VEK_API vekFImage *vekWeightNormFactor(const vekFImage *weight, const vekAdjRel *A);

VEK_END_DECLS

#endif
