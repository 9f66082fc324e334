/* Segmentation, interactive delineation and saliency.
 *
 * Delineation builds on the seeded watersheds and water-gray transforms of the forest operators
 * (vekWatershed.h) and on their thresholds and gradient choice (vekThreshold.h). This header
 * includes both, so that a program that includes it alone sees them too. */
#ifndef VEK_SEGMENTATION_H
#define VEK_SEGMENTATION_H

#include "vekAdjacency.h"
#include "vekBoundingBox.h"
#include "vekDataSet.h"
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

/* ---- Oriented and enhanced watersheds ----
 *
 * Seeded max-arc watersheds whose arc weight is not the basins value of the voxel entered. Each
 * returns a new label image (vekDestroyImage) with the voxel sizes of its first image argument;
 * voxels that no seed reaches keep label 0. A null Ain selects the 4-neighbourhood (2-D) or the
 * 6-neighbourhood (3-D); a given relation is not released. Seed voxels must lie in the image; a
 * voxel listed twice is a seed of its later label. Image pairs must share one domain. Ties leave
 * first in first out. No argument is changed.
 *
 * The oriented forms double the weight w of an arc and add 1 on object paths (label not 0), so
 * that the background wins ties: the value offered to q from p of label l is
 * max(value(p), 2w + (l != 0)). Their alpha holds one factor per label: a seed label outside
 * [0, alpha->n) is a fatal error; a label count other than alpha->n only warns "Number of labels
 * and alphas are different". Forbidden voxels (optional) are never conquered and never crossed,
 * while a forbidden seed is still a seed. */

/* The oriented watershed of grad: w is the integer part of (1 + alpha[l]) * grad[q] where img[q] <
 * img[p] (a step down in intensity), else of (1 - alpha[l]) * grad[q], in single precision. */
VEK_API vekImage *vekOrientedWatershed(const vekImage *img, const vekImage *grad, const vekAdjRel *Ain,
                                       const vekFloatArray *alpha, const vekLabeledSet *seeds,
                                       const vekSet *forbidden);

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

/* Absorption of small regions: the connected regions of label (8-neighbourhood in 2-D, 26 in 3-D,
 * vekRelabelRegions) with fewer than `area` voxels are taken over through their voxels by the kept
 * region that reaches them first in a flooding that starts from every kept voxel at M - its region's
 * area (M the largest area), so that the largest kept region that touches a small region through
 * small-region voxels takes it; voxels no kept region reaches form regions of their own. Returns a
 * new label image (regions 1, 2, ... in the order of their first voxel; voxel sizes of label).
 * Changes label: when its smallest value is 0, 1 is added to every voxel. area 0 or 1 only
 * relabels. */
VEK_API vekImage *vekSelectAndPropagateRegionsAboveArea(vekImage *label, int area);
/* vekSelectAndPropagateRegionsAboveArea, except that the small regions are flooded by a max-arc
 * watershed from every kept voxel (value 0) whose arc weight is the Euclidean distance between the
 * (Y, Cb, Cr) values of the two voxels of a colour img, or the absolute difference of a grey one;
 * voxels no kept region reaches keep their own region. img and label share one domain; label is
 * changed as there. */
VEK_API vekImage *vekSelectAndPropagateRegionsAboveAreaByColor(const vekImage *img, vekImage *label, int area);

/* The oriented water cut of img: w is the integer part of (img[p] - img[q]) * (1 + alpha[l]) when
 * img[q] < img[p], else of (img[q] - img[p]) * (1 - alpha[l]). See vekOrientedWatershed. */
VEK_API vekImage *vekOrientedWaterCut(const vekImage *img, const vekAdjRel *Ain, const vekFloatArray *alpha,
                                      const vekLabeledSet *seeds, const vekSet *forbidden);
/* The oriented water cut of a multiband image with one factor beta in [-1, 1] for every label
 * (fatal "Beta must be between (-1, 1)" otherwise): with d the Euclidean distance between the band
 * vectors of p and q, w is the integer part of (1 + beta) d where orient[q] < orient[p], of
 * (1 - beta) d where orient[q] > orient[p], and of d where they are equal; doubled weights and odd
 * object costs as vekOrientedWatershed. No forbidden set; the default relation follows orient. */
VEK_API vekImage *vekOrientedColorWaterCut(const vekMImage *mimg, const vekImage *orient, const vekAdjRel *Ain,
                                           float beta, const vekLabeledSet *seeds);
/* The water cut of mimg enhanced by an object map: the arc weight is the integer part of
 * alpha |objmap[p] - objmap[q]| + (1 - alpha) d, d the Euclidean distance between the band vectors
 * of p and q, single precision; offered value max(value(p), w). */
VEK_API vekImage *vekEnhancedWaterCut(const vekMImage *mimg, const vekImage *objmap, const vekAdjRel *Ain,
                                      const vekLabeledSet *seeds, float alpha);
/* The watershed (vekWatershed, no forbidden set) of the basins blended with the object map's
 * gradient G = vekImageBasins(objmap, A): arc weight the integer part of
 * (1 - alpha) G[q] + alpha basins[q] in single precision. alpha 1 gives vekWatershed(basins). */
VEK_API vekImage *vekEnhancedWatershed(const vekImage *basins, const vekImage *objmap, const vekAdjRel *Ain,
                                       const vekLabeledSet *seeds, float alpha);
/* The superpixels of comp (any int labels) that the object map rates above threshold by majority:
 * with V the largest value of objmap, each voxel votes +1 for its superpixel when threshold <
 * objmap[v] / V (single precision; a map whose largest value is 0 rates every voxel 0) and -1
 * otherwise. Returns a new binary image (voxel sizes of comp): 1 on every voxel of a superpixel whose
 * votes total at least 1, else 0 (an even split is 0). comp and objmap share one domain. Parallel. */
VEK_API vekImage *vekSuperPixelMajorityVote(const vekImage *comp, const vekImage *objmap, float threshold);
/* A robot that rebuilds the ground truth gt as a forest over basins (vekCreateImageForest under the
 * 8-neighbourhood, 26 in 3-D): at most 50 rounds, each printing "Rebuilding <2i>p" with two decimals,
 * taking candidates from vekGeodesicMarkersForSegmentation(gt, labels of the forest; none the first
 * time), painting markers with vekMarkersFromMisclassifiedSeeds (nseeds, nobjects + 1 labels, the
 * three radii) and running vekDiffWatershed from the voxels painted in the round, each labelled with
 * its marker's label (0, the background, included); it stops after a round that paints no marker and
 * prints "Rebuilding 100p". Returns every seed used, round by round in raster order (a new set,
 * vekDestroyLabeledSet; null when none). Writes the debug image "tmp/relabelled.pgm" relative to the
 * working directory. basins and gt share one domain; neither is changed. */
VEK_API vekLabeledSet *vekLabelToForestGeodesicRobot(vekImage *basins, const vekImage *gt, int nseeds, int nobjects,
                                                     int min_safe_distance_to_border, int max_marker_radius,
                                                     int min_marker_radius);
/* The max-arc watershed over the feature distance of a data set of one sample per voxel of its
 * reference image (Z->ref_data, of type VEK_REF_DATA_IMAGE, MIMAGE or FIMAGE; a sample count other
 * than the voxel count is a fatal error): the arc weight is Z's distance function between the
 * features of samples p and q with Z->alpha; path values are floats in a heap, least first (ties
 * leave in heap order). A null A selects the 4- or 6-neighbourhood by the reference image's depth.
 * The label image takes the reference image's domain with voxel sizes 1. */
VEK_API vekImage *vekWatershedOnVoxelDist(const vekDataSet *Z, const vekAdjRel *A, const vekLabeledSet *seeds);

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
