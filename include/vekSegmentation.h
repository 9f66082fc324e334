/* Segmentation, interactive delineation and saliency.
 *
 * Delineation builds on the seeded watersheds and water-gray transforms of the forest operators
 * (vekWatershed.h) and on their thresholds and gradient choice (vekThreshold.h). This header
 * includes both, so that a program that includes it alone sees them too. */
#ifndef VEK_SEGMENTATION_H
#define VEK_SEGMENTATION_H

#include "vekAdjacency.h"
#include "vekBoundingBox.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekMetrics.h"
#include "vekThreshold.h"
#include "vekTypedArrays.h"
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

/* The edge weight of each voxel, 1 / (1 + beta * basins[p]): the product in single precision, the
 * sum and the quotient in double precision, stored as float (no value is tested: a negative beta
 * can make the denominator 0). A new float image of basins' domain with voxel sizes 1 (vekDestroyFImage);
 * basins is not changed. Parallel. */
VEK_API vekFImage *vekSmoothWeightImage(const vekImage *basins, float beta);
/* At each voxel, the single-precision sum of weight over the voxels reached by the displacements of
 * A after the first (the origin) that lie inside the image, in A's order. A is required. A new float
 * image of weight's domain with voxel sizes 1 (vekDestroyFImage). Parallel. */
VEK_API vekFImage *vekWeightNormFactor(const vekFImage *weight, const vekAdjRel *A);

/* ---- Segmentation measures ----
 *
 * Binary images count a voxel as object where it is non-zero. The measures of two images stop with
 * the library's domain error (reported under the measure's name, or the name given below) when
 * their sizes differ. Label images of superpixels or regions use the labels 1, 2, ...: the measures
 * below that are per region skip voxels of label 0 or below, which still count in the voxel total,
 * and cost memory in proportion to the voxels whatever the label values. Inputs are never changed. */

/* The label border image: a new image of label's domain (voxel sizes 1, vekDestroyImage) that is 0
 * except at border voxels, which hold their own label. A voxel of non-zero label is a border voxel
 * when one of its 4-neighbours (2-D) or 6-neighbours (3-D) inside the image holds another label, or,
 * with get_margins, lies outside the image (labelled voxels on the frame are then border voxels).
 * Voxels of label 0 stay 0. Parallel. */
VEK_API vekImage *vekBorderImage(const vekImage *label, bool get_margins);

/* The counts of label's voxels against gt's: tp where gt is non-zero and label equals it, fp where gt
 * is 0 and label is not, fn where gt is non-zero and label differs from it (0 or another label), tn
 * where both are 0. */
VEK_API vekErrorClassification vekSegmentationErrors(const vekImage *gt, const vekImage *label);
/* The F-score (vekFScoreGivenErrors) of vekSegmentationErrors(gt, label): 1 for two empty images. */
VEK_API float vekFScore(const vekImage *label, const vekImage *gt);
/* The F-score of the images "label = l" against "gt = l" at entry l, for l from 1 to nlabels, and
 * their mean at entry 0: a new vekFloatArray of nlabels + 1 values (vekDestroyFloatArray). nlabels
 * below 1 is an error. */
VEK_API vekFloatArray *vekFScoreMultiLabel(const vekImage *gt, const vekImage *label, int nlabels);
/* The F-beta score of the non-zero voxels: with TP (non-zero in both), FP (non-zero in label only)
 * and FN (non-zero in gt only), (1 + b^2) TP / ((1 + b^2) TP + b^2 FN + FP), b = beta; 1 when
 * both images are empty. */
VEK_API float vekFBetaScore(const vekImage *label, const vekImage *gt, float beta);
/* The voxels non-zero in both images over those non-zero in either; 0 when both are empty. */
VEK_API float vekJaccard(const vekImage *bin1, const vekImage *bin2);
/* The share of the non-zero voxels of gt_border that have a non-zero voxel of border within the
 * disk vekCircular(radius) (2-D) or the ball vekSpheric(radius) (3-D), centre included. A gt_border
 * without non-zero voxels stops with "Empty ground-truth image". Parallel. */
VEK_API float vekBoundaryRecall(const vekImage *gt_border, const vekImage *border, float radius);
/* The under-segmentation error of the superpixels of label against gt: over every ground-truth
 * value g >= 0 and superpixel s, with o the voxels of s inside g, the sum of min(o, |s| - o), over
 * the number of voxels. Sizes differing stop under "vekUnderSegmentationMin". */
VEK_API float vekUnderSegmentation(const vekImage *gt, const vekImage *label);
/* The under-segmentation error in the SLIC form: over every ground-truth value g from 0 to the
 * largest, every superpixel s with o / |s| >= threshold (single precision; o the voxels of s inside g,
 * 0 when s misses g) adds |s|; the result is (sum - N) / N, N the number of voxels. Sizes differing
 * stop under "vekUnderSegmentation". */
VEK_API float vekUnderSegmentationSLIC(const vekImage *gt, const vekImage *label, float threshold);
/* The area-weighted mean isoperimetric ratio of the regions of a 2-D label image: each region's
 * perimeter is measured on the border image with margins, 0.9016 per pair of its border voxels that
 * are horizontal or vertical neighbours and 1.289 per diagonal pair; the result is the sum over
 * regions of positive perimeter of (4 pi area / perimeter^2) (area / N), N the number of voxels. A 3-D
 * image stops with "Label image must be 2D". */
VEK_API float vekCompactness2D(const vekImage *label);
/* The irregularity of region contacts: regions with a voxel on the image frame are left out; for each
 * remaining region i, c runs over the contact counts with the other regions it touches (pairs of a
 * voxel of i and a 4- or 6-neighbour of the other region) and m_i is their mean; the result is the
 * sum of |c - m_i| over the total number of such counts. Without regions left, or without contacts,
 * the warning "Infinity topology" and FLT_MAX. */
VEK_API float vekTopologyMeasure(const vekImage *label);
/* The intersection over union of two boxes: widths are end - begin; the overlap on an axis is the
 * least end minus the largest begin. No x or y overlap (0 or less) gives 0. Two boxes of z width 0
 * (planar boxes) take 1 for the z overlap and their z widths; otherwise a z overlap of 0 or less
 * gives 0. Volumes in 64 bits; the quotient in single precision. */
VEK_API float vekGetIoUDetection(vekBoundingBox gt_bb, vekBoundingBox pred_bb);

VEK_END_DECLS

#endif
