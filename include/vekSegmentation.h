/* Segmentation, interactive delineation and saliency.
 *
 * Delineation builds on the seeded watersheds and water-gray transforms of the forest operators
 * (vekWatershed.h) and on their thresholds and gradient choice (vekThreshold.h). This header
 * includes both, so that a program that includes it alone sees them too. */
#ifndef VEK_SEGMENTATION_H
#define VEK_SEGMENTATION_H

#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekBoundingBox.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekSet.h"
#include "vekMetrics.h"
#include "vekThreshold.h"
#include "vekTypedArrays.h"
#include "vekVoxelArray.h"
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
/* The gradient vector field of img: at each voxel, the sum over its 8 neighbours (2-D) or 26 (3-D)
 * inside the image of the displacement d times (I(q) - I(p)) e^(-|d|/K) / |d|, with
 * K = 2 (mx^2 + my^2 + mz^2) / 9 for the relation's largest shifts. A colour image (both chroma
 * planes) sums Y, Cb and Cr apart and keeps, per component, the largest of the three signed sums.
 * With a mask (optional, img's domain) only voxels where it is non-zero are computed, the others
 * stay 0; neighbours are not limited to it. Returns a new array (free()) of three new float images
 * (vekDestroyFImage), the x, y and z components, with img's domain and voxel sizes. Parallel. */
VEK_API vekFImage **vekGradientVectorField(const vekImage *img, const vekImage *mask);
/* The blend alpha G1 + (1 - alpha) G2 (vekImageLinearCombination) of the two gradients, each first
 * stretched to [0, maxval] (vekNormalize); alpha within 1e-7 of 0 gives a copy of grad2, within
 * 1e-7 of 1 a copy of grad1. The gradients share one domain. A new image (vekDestroyImage). */
VEK_API vekImage *vekCombineGradImages(const vekImage *grad1, const vekImage *grad2, int maxval, float alpha);
/* The object map of a supervised OPF trained on the seed voxels: seeds of label 0 are the background
 * (seeds of label 1 when no seed has label 0) and seeds of any larger label the object; above 500
 * seeds a stratified draw of 500 of them trains (the process's generator, so that a run
 * repeats after vekRandomSeed). Every voxel of mimg is classified; the voxels of class obj + 1
 * (obj 1: the object) hold their certainty rescaled to [0, vekNormalizationValue(largest band
 * value)], all others 0. A new image (vekDestroyImage), or null with the warning "Markers make no
 * clusters for object <obj>" (no object seed trained) or "Markers make no clusters for background".
 * Neither argument is changed. */
VEK_API vekImage *vekMEnhanceObject(const vekMImage *mimg, const vekLabeledSet *seed, int obj);
/* vekMEnhanceObject of img as a one-band grey multiband image. */
VEK_API vekImage *vekEnhanceObject(const vekImage *img, const vekLabeledSet *seed, int obj);
/* The basins of mimg under A (vekMImageBasins, A required) enhanced by the object of the seeds: when
 * vekMEnhanceObject(mimg, seed, 1) gives a map, each voxel becomes the integer part of
 * (1 - alpha) basins + alpha G (single precision), G the map's basins under A (vekImageBasins), with
 * mimg's voxel sizes; otherwise, and without seeds of a label above 0, the basins themselves. alpha
 * outside [0, 1] is the fatal "Combination factor must be in [0,1]". A new image (vekDestroyImage). */
VEK_API vekImage *vekMEnhanceEdges(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seed, float alpha);
/* vekMEnhanceEdges for an image: vekImageBasins and vekEnhanceObject (a null A is vekImageBasins's
 * default relation), the blend in double precision, img's voxel sizes. */
VEK_API vekImage *vekEnhanceEdges(const vekImage *img, const vekAdjRel *A, const vekLabeledSet *seed, float alpha);
/* The voxels of ref at most T, learnt from img's features (Y, Cb, Cr weighted 0.2, 1, 1 for a
 * colour image, else the value) by a supervised OPF: of the count = trunc(n perc) voxels trained,
 * the highest ref values not above T, up to half of them, then the lowest values above T; each
 * trained voxel is labelled by ref <= T (class 255) or not. The trained voxels
 * take their own class, the others the classifier's; when the trained voxels hold one class only,
 * every voxel takes it. Returns a new image of 0 and 255 (ref's domain, img's voxel sizes;
 * vekDestroyImage). img and ref share one domain; fewer than one training voxel is a fatal error. */
VEK_API vekImage *vekBinarizeByOPF(const vekImage *img, const vekImage *ref, int T, float perc);
/* The chroma enhancement of a colour image (fatal "Image must be colored" without chroma): where
 * Cr > Cb the integer part of (Cr - Cb) 255 / (Cr + Cb), elsewhere 0, with img's voxel sizes; when
 * that is 0 everywhere, the warning "No differences between color channels" and a copy of img. A
 * new image (vekDestroyImage). Parallel. */
VEK_API vekImage *vekEnhanceWhenCrIsGreaterThanCb(const vekImage *img);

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

/* ---- Adaptive thresholds and voxel distances ---- */

/* An iterative adaptive threshold: the result starts at 0; in each of niters passes every voxel
 * still 0 (inside the mask, when one is given) takes `value` when img there is greater than perc
 * times the mean of img over its neighbours under A (origin left out) that lie in the image, are
 * still 0 and, with a mask, lie inside it (the mean is 0 without such neighbours). Each pass decides
 * from the previous pass's result alone. A is required; mask (optional) has img's domain. A new
 * image of img's domain (voxel sizes 1, vekDestroyImage); niters 0 gives zeros. Parallel. */
VEK_API vekImage *vekAboveAdaptiveThreshold(const vekImage *img, const vekImage *mask, const vekAdjRel *A,
                                            float perc, int niters, int value);
/* vekAboveAdaptiveThreshold for the voxels smaller than perc times their neighbours' mean. */
VEK_API vekImage *vekBelowAdaptiveThreshold(const vekImage *img, const vekImage *mask, const vekAdjRel *A,
                                            float perc, int niters, int value);
/* The colour distance between voxels p and q of a colour image, sqrt(0.2 dY^2 + dCb^2 + dCr^2). A
 * voxel outside the image, or an image without chroma, is a fatal error. */
VEK_API float vekDistColorVoxelsColorImage(const vekImage *img, int p, int q);
/* |img(q) - img(p)| of a grey image. A voxel outside the image is a fatal error. */
VEK_API float vekDistColorVoxelsGreyImage(const vekImage *img, int p, int q);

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

/* ---- Relaxation and frontier smoothing ----
 *
 * A voxel near a label border takes the label that wins the vote of its neighbours inside the image
 * (origin left out): label l scores the sum of weight[q] * confidence[q] over the neighbours q of
 * label l, divided by the sum of the weights around the voxel (vekWeightNormFactor), in single
 * precision; the highest score wins, the lowest label on ties, and the score becomes the voxel's
 * confidence (1 to begin with). A pass decides every voxel from the previous pass's labels and
 * confidences. Labels index the scores: a negative label is an error. */

/* The state of a relaxation: edge weights (vekSmoothWeightImage of the basins by beta), their sums
 * around each voxel under A (vekWeightNormFactor), and the confidences, labels and markers before
 * and after a pass (zero images of the basins' domain). */
typedef struct vekSmoothBorder {
    vekFImage *weight;
    vekFImage *norm_factor;
    vekFImage *prev_weight;
    vekFImage *next_weight;
    vekImage *prev_label;
    vekImage *next_label;
    vekImage *prev_marker;
    vekImage *next_marker;
    float beta;
    int n_iterations;
} vekSmoothBorder;

/* A new relaxation state for basins under A (required) with n_iterations passes and beta
 * (vekDestroySmoothBorder). basins is not changed. */
VEK_API vekSmoothBorder *vekCreateSmoothBorder(const vekImage *basins, const vekAdjRel *A, int n_iterations,
                                               float beta);
/* Frees the images and the record and sets *smooth to null; null and a zero-filled record are
 * accepted. */
VEK_API void vekDestroySmoothBorder(vekSmoothBorder **smooth);
/* Relaxes the labels of a forest after vekDiffWatershed, over the forest's relation: the set starts
 * with the voxels marked in fst->processed that touch another label, and those neighbours, and grows
 * by one ring per pass (smooth->n_iterations passes; markers travel with the labels, the last voter
 * of the winning label giving its marker). Each voxel of the final set whose label changed gives the
 * subtree of its relaxation root (vekFindRelaxationRoot1) the new labels, markers and that root,
 * which becomes a root. Without a border to relax, the warning "There is no need for boundary
 * smoothing" and no change. smooth (the forest's domain) holds the working state. */
VEK_API void vekRelaxObjects(vekImageForest *fst, vekSmoothBorder *smooth);
/* The labels of vekDiffWatershed of seeds over img and A (required) relaxed by vekRelaxObjects with
 * n_iterations passes and beta. A new image (vekDestroyImage); img is not changed. */
VEK_API vekImage *vekRelaxedWatershed(vekImage *img, vekAdjRel *A, vekLabeledSet *seeds, int n_iterations, float beta);
/* Relaxes the frontier of a forest and repairs the forest: n_iterations passes from the voxels of
 * *frontier (marked in in_frontier), each adding the neighbours that are neither marked nor roots
 * (and marking them); the voxels whose label changed and their subtrees are detached (path value
 * INT_MAX, no predecessor, root themselves); the relaxed labels replace the forest's; the trees grow
 * back from their neighbours that kept a path of the same label, as the differential watershed
 * does. Then every path is checked: a link between two labels gives the warning "Incorrect
 * reconstruction of the label map" with its voxel on standard error. *frontier is freed and set to
 * null; weight and norm_factor have the forest's domain. Returns 0. */
VEK_API int vekSmoothFrontier(vekImageForest *fst, vekSet **frontier, vekBMap *in_frontier, const vekFImage *weight,
                              const vekFImage *norm_factor, int n_iterations);
/* Relaxes a label image over the 8-neighbourhood (26 in 3-D) with the given edge weights (label's
 * domain): the set starts with the voxels of a label above 0 that touch another label, and those
 * neighbours, and grows by one ring per pass. Returns the relaxed labels as a new image with label's
 * voxel sizes (vekDestroyImage) and overwrites label with them. n_iterations below 1 is the fatal
 * "Invalid number of iterations". */
VEK_API vekImage *vekFastSmoothObjects(vekImage *label, const vekFImage *weight, int n_iterations);
/* vekFastSmoothObjects of label_img with the weights vekSmoothWeightImage(g, smooth_factor), g the
 * gradient magnitude of orig_img (vekImageGradientMagnitude over the 8- or 26-neighbourhood by the
 * depth of label_img); label_img is overwritten as there. */
VEK_API vekImage *vekSmoothRegionsByDiffusion(vekImage *label_img, const vekImage *orig_img, float smooth_factor,
                                              int n_iters);
/* 1 when every voxel has the label and root of its predecessor, else 0 after printing "Segmentation
 * inconsistency: ..." on standard output (a predecessor map with a cycle is inconsistent too). Each
 * voxel is walked once. */
VEK_API int vekIsSegmentationConsistent(const vekImageForest *fst);
/* 1 when every voxel on the predecessor path from p to its root has the label of the voxel below it,
 * else 0 (also for a path longer than the image). */
VEK_API int vekIsLabelRootConnected(const vekImage *pred, const vekImage *label, int p);
/* Climbs from p while the predecessor a has different labels in label and new_label; returns the
 * voxel where the climb stopped. *valid is vekIsLabelRootConnected(pred, label, a) when the climb
 * stopped below a voxel a, and 0 when it reached the root. */
VEK_API int vekFindRelaxationRoot(const vekImage *pred, const vekImage *label, const vekImage *new_label, int p,
                                  char *valid);
/* The relaxation root of p in a forest: its tree's root when the root's label changes in new_label
 * (*r the root, *flag 2), else the voxel nearest the root on the path down to p whose new label
 * differs from its predecessor's (*r, *flag 2); *flag 1 and *r unchanged when the whole path keeps
 * its new labels. */
VEK_API void vekFindRelaxationRoot1(const vekImageForest *fst, const vekImage *new_label, int p, int *r, char *flag);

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

/* ---- Optimum paths, contours and label utilities ---- */

/* How vekCreateJointMaskFromFileset joins the masks. */
typedef enum vekMaskJoinOper VEK_ENUM_INT { VEK_MASK_UNION = 0, VEK_MASK_INTERSECTION = 1 } vekMaskJoinOper;

/* The optimum path from src to dst over the 8-neighbourhood of mimg: an arc costs
 * max(0, 1 - d / (256 sigma))^256 (about e^(-d/sigma)), d the band distance between the voxels on its
 * left and on its right (the arc's start voxel stands for a side voxel outside the image), so the
 * path follows strong borders. pathval and pred (mimg's domain, required) are the caller's and kept
 * between calls: FLT_MAX and -1 everywhere before the first call; each call restores the voxels it
 * visited and then sets pathval to -FLT_MAX on the path it returns, which later paths never enter
 * (except as their src or dst). The cost of a call is that of the voxels it visits. A new set of the
 * path voxels from src to dst (vekDestroySet); dst alone when dst cannot be reached. sigma <= 0 and
 * src or dst outside the image are errors. */
VEK_API vekSet *vekFindOptPath(const vekMImage *mimg, int src, int dst, float sigma, vekFImage *pathval,
                               vekImage *pred);
/* vekFindOptPath with the arc cost max(0, 1 + (-d/sigma - |obj[r] - obj[l]|/gamma
 * - |bkg[r] - bkg[l]|/gamma) / 256)^256, l and r the side voxels: borders of the object and
 * background probability maps (mimg's domain, required) also attract the path. gamma <= 0 is an
 * error. */
VEK_API vekSet *vekFindOptPathWithProb(const vekMImage *mimg, const vekFImage *obj, const vekFImage *bkg, int src,
                                       int dst, float sigma, float gamma, vekFImage *pathval, vekImage *pred);
/* One closed 8-connected contour path around the largest component (clock 8-neighbourhood) of label
 * opened by a disk of radius 2, its voxels holding the border value: a new image of label's domain
 * (vekDestroyImage). Without a border, the warning "No contour found." (under vekReduceContour) and
 * an all-zero image. A 3-D label image is an error. */
VEK_API vekImage *vekSinglePathContour(const vekImage *label);
/* 1 on the voxels not reached from the image frame through voxels of value 0 under the 4- (2-D) or
 * 6-neighbourhood (3-D), i.e. the contour and its inside; 0 elsewhere. A new image. */
VEK_API vekImage *vekFillContour(const vekImage *contour);
/* The components of equal non-zero value under the 8- (2-D) or 26-neighbourhood (3-D), labelled 1,
 * 2, ... in raster order of their first voxel; 0 elsewhere. *ncomps (when ncomps is not null) gets
 * the number of components. A new image with label's voxel sizes. Parallel over blocks of rows. */
VEK_API vekImage *vekConnCompLabeling(const vekImage *label, int *ncomps);
/* Region growing: a copy of seed (img's domain) whose non-zero voxels pass their value breadth-first
 * under A to the voxels with lower <= img <= upper they reach. A new image. */
VEK_API vekImage *vekConnectedThreshold(const vekImage *img, const vekAdjRel *A, const vekImage *seed, int lower,
                                        int upper);
/* For the forest pred (roots -1, children found among the neighbours under A), the number of
 * descendants of each voxel; of its descendants marked in marked (one bit per voxel) when marked is
 * not null. A new image. */
VEK_API vekImage *vekDescendantMap(const vekImage *pred, const vekAdjRel *A, const vekBMap *marked);
/* One label per regional minimum of border (water-gray transform from border + 1, 4- or
 * 26-neighbourhood). border is overwritten with the transform's path values. A new image. */
VEK_API vekImage *vekBorderImageToLabelImage(vekImage *border);
/* Each voxel of img takes the first column of its row of votes (one row per voxel) with the largest
 * count above -1; 0 when none. A new image of img's domain and voxel sizes. Parallel. */
VEK_API vekImage *vekMajorityVoting(const vekImage *img, const vekIntMatrix *votes);
/* An image of img's domain and voxel sizes, 0 except inside the boxes, box i (from 0) writing i on
 * begin <= coordinate < end along each axis, clipped to the image. Where boxes overlap the highest
 * index wins. Parallel over rows. */
VEK_API vekImage *vekBoundingBoxArrayToLabel(const vekImage *img, const vekBoundingBoxArray *bb_ary);
/* value on each voxel (raster order) that has a 4-neighbour of another label not yet marked 255 in
 * the result; 0 elsewhere. With value 255 only one side of each border is marked. A new image. */
VEK_API vekImage *vekCreateSuperpixelBoundariesMask(const vekImage *label, int value);
/* The join of the mask files of fileset (all of one domain): each file thresholded at
 * [max(1, M / 2), M] to value, M the largest value of the first file, joined by voxelwise maximum
 * (union) or minimum (intersection); other operations leave the first file's mask. An empty set is
 * an error. A new image. Parallel. */
VEK_API vekImage *vekCreateJointMaskFromFileset(const vekFileSet *fileset, vekMaskJoinOper operation, int value);
/* vekCreateJointMaskFromFileset over the files of a directory or CSV list. */
VEK_API vekImage *vekCreateJointMaskFromFileDir(const char *path, vekMaskJoinOper operation, int value);
/* "intersection" gives VEK_MASK_INTERSECTION; any other text (or null) VEK_MASK_UNION. */
VEK_API vekMaskJoinOper vekMaskJoinOperStrToMaskJoinOper(const char *str);
/* The elements of seeds moved by (dx, dy, dz) in img; elements that leave the image are dropped,
 * the others (with their labels) inserted at the head of a new set, so the order is reversed. Null
 * for a null set; img is required. */
VEK_API vekLabeledSet *vekShiftCoordsFromLabeledSet(const vekLabeledSet *seeds, const vekImage *img, int dx, int dy,
                                                    int dz);
VEK_API vekSet *vekShiftCoordsFromSet(const vekSet *set, const vekImage *img, int dx, int dy, int dz);

/* ---- DISF superpixels ----
 *
 * Superpixels by iterated seed removal: seeds from vekGridSampling(mimg, mask or the whole domain,
 * num_init_seeds), listed from the highest voxel index to the lowest, grow a max-arc forest (voxels
 * leave lowest cost first, first in first out among equal costs) whose arc weight is the
 * Euclidean distance between a voxel's bands and the running mean of the tree that offers the path;
 * then every tree is rated by its smallest mean distance to an adjacent tree times its share of the
 * voxels (a tree without neighbours rates highest), and only the roots of the
 * max(num_superpixels, trunc(N (1 - num_superpixels / num_init_seeds))) most relevant trees (at most
 * N - 1 of them) seed the next forest, numbered from the least relevant kept tree to the most. The
 * loop stops after a forest of at most num_superpixels trees and returns its labels 1 to N (0 where
 * no tree reached and outside the mask): exactly num_superpixels labels when the grid gives more
 * seeds. A (required) gives the neighbours, origin left out, in its order; mask (optional, mimg's
 * domain) limits the voxels that trees may conquer. num_init_seeds or num_superpixels below 1 is an
 * error. A new label image of mimg's domain with voxel sizes 1 (vekDestroyImage). mimg, A and mask
 * are only read. */
VEK_API vekImage *vekDISF(const vekMImage *mimg, const vekAdjRel *A, int num_init_seeds, int num_superpixels,
                          const vekImage *mask);

/* ---- Dynamic-tree delineation and the egg pipelines ----
 *
 * Every seed voxel grows a tree of its own over the 4-neighbourhood (6 in 3-D) of mimg: voxels
 * leave a bucket queue lowest cost first, first in first out among equal costs; a voxel that leaves
 * joins its tree's statistics (size and band sums) and offers each neighbour still to leave
 * max(cost, round(d)), d the Euclidean distance between the neighbour's bands and the tree's mean
 * (sums divided by the size in single precision); a strictly lower offer conquers it with the
 * tree's label. Object seeds are the voxels where seeds_in is non-zero (label its value), background
 * seeds (label 0) those where only seeds_out is; seeds of one label still grow separate trees.
 * Voxels no tree reaches have label 0. Seed images have mimg's domain. */

/* The labels of the forest: a new image of mimg's domain and voxel sizes (vekDestroyImage). */
VEK_API vekImage *vekDynamicTrees(const vekMImage *mimg, const vekImage *seeds_in, const vekImage *seeds_out);
/* The same forest with float labels: 1 on object trees, 0 on background trees and unreached
 * voxels; a new float image of mimg's domain and voxel sizes (vekDestroyFImage). Writes into
 * arc_weights (required, mimg's domain) the unrounded distance d of every examination of a voxel
 * still in the queue (the last one wins; voxels never examined keep their value). With a saliency
 * map (optional, mimg's domain), rewrites it so that each voxel holds the input saliency of the
 * object seed whose tree holds it, 0 on background trees and unreached voxels. */
VEK_API vekFImage *vekRelaxedDynamicTrees(const vekMImage *mimg, const vekImage *seeds_in, const vekImage *seeds_out,
                                          vekFImage *arc_weights, vekFImage *saliency);
/* The region labels (above 0) of label whose mean saliency (64-bit sum over the region's voxels
 * divided by their count, truncated) is at least vekOtsu(salie): a new set from the highest chosen
 * label to the lowest (vekDestroySet), null when none. The images share one domain. */
VEK_API vekSet *vekSalientCompsAboveOtsu(const vekImage *label, const vekImage *salie);
/* The egg candidates of a saliency map: its voxels from vekOtsu(saliency) up, less the components
 * within border_dist voxels of the x or y frame (vekRemoveCompNearFrame; border_dist -1 keeps
 * them), less the components of fewer than min_obj_area or more than max_obj_area voxels, labelled
 * 1 to K (vekFastLabelComp). A saliency map whose maximum is 0 or less gives a copy of it. A new
 * image (vekDestroyImage). */
VEK_API vekImage *vekSelectEggCompFromSaliencyMap(const vekImage *saliency, int border_dist, int min_obj_area,
                                                  int max_obj_area);
/* vekDynamicTrees of mimg from the seeds of the components of comps listed in SelectedComps: the
 * object seeds are their union eroded by seed_erosion (vekErodeBin), the background seeds the
 * complement of the object seeds dilated by seed_dilation (vekDilateBin, from the erosion's
 * border). Labels 1 (objects) and 0. comps has mimg's domain. A new image (vekDestroyImage). */
VEK_API vekImage *vekDelineateEggComp(const vekImage *comps, const vekSet *SelectedComps, const vekMImage *mimg,
                                      float seed_erosion, float seed_dilation);
/* The eggs of mimg: vekDelineateEggComp of every component of vekSelectEggCompFromSaliencyMap,
 * then only the delineated components of min_obj_area to max_obj_area voxels (vekSelectCompInAreaInterval).
 * Without components, zeros of the saliency's domain and voxel sizes. A new image (vekDestroyImage). */
VEK_API vekImage *vekSMansoniDelineation(const vekMImage *mimg, const vekImage *saliency, int border_dist,
                                         int min_obj_area, int max_obj_area, float seed_erosion, float seed_dilation);
/* The relaxed delineation of the selected components: vekRelaxedDynamicTrees from the seeds of
 * vekDelineateEggComp with a float copy of saliency, which is min-max normalised to (0, 1]
 * (vekMin_Max_Normalize) and added with weight alpha_confidence to the labels
 * (vekCombineSaliencyByAlphaConfidence), then relaxation_iterations sweeps of
 * vekRelaxationProcedureOptimized. A new float image (vekDestroyFImage). */
VEK_API vekFImage *vekRelaxedDelineateEggComp(const vekImage *comps, const vekSet *SelectedComps,
                                              const vekMImage *mimg, int relaxation_iterations,
                                              const vekImage *saliency, float seed_erosion, float seed_dilation,
                                              float alpha_confidence);
/* vekRelaxedDelineateEggComp of every component of vekSelectEggCompFromSaliencyMap, then
 * vekFilterSaliencyByAreaIntervalInPlace(min_obj_area, max_obj_area). Without components, a zero
 * float image of the saliency's domain and voxel sizes. A new float image (vekDestroyFImage). */
VEK_API vekFImage *vekSMansoniDelineationADMRDT(const vekMImage *mimg, const vekImage *saliency, int border_dist,
                                                int min_obj_area, int max_obj_area, float seed_erosion,
                                                float seed_dilation, int relaxation_iterations,
                                                float alpha_confidence);
/* In place: with apply_sigmoid each value v > 0 first becomes 1 / (1 + e^-v); then every value
 * v > 0 becomes (v - min) / (max - min) * scale, min and max taken over the values above 0 (when
 * they are all equal, each becomes scale). Values of 0 or less stay. scale of 0 or less is the
 * fatal "The scaling value must be higher than 0.". */
VEK_API void vekMin_Max_Normalize(vekFImage *img, int scale, bool apply_sigmoid);
/* label[p] += alpha * saliency[p] at every voxel; the images share one domain. Parallel. */
VEK_API void vekCombineSaliencyByAlphaConfidence(vekFImage *label, const vekFImage *saliency, float alpha);
/* niters Jacobi sweeps over the 8-neighbourhood (26 in 3-D): each voxel that is 0 in both seed
 * images and not settled takes the mean of its neighbours inside the image weighted by
 * 1 / (1 + arc_weights[q]), or 0 when that mean is below 0.01; a voxel whose neighbours all lie
 * inside the image and share its integer part is settled from then on. A voxel without neighbours
 * keeps its value. label is changed in place; all images share one domain. Parallel. */
VEK_API void vekRelaxationProcedureOptimized(vekFImage *label, const vekFImage *arc_weights,
                                             const vekImage *seeds_in, const vekImage *seeds_out, int niters);
/* In place: the voxels outside the components (values above 0, default adjacency of
 * vekSelectCompInAreaInterval) of min_area to max_area voxels become 0. */
VEK_API void vekFilterSaliencyByAreaIntervalInPlace(vekFImage *saliency, int min_area, int max_area);
/* dst takes the voxel sizes and values of src; a different domain is the fatal "FImages must have
 * the same domain". */
VEK_API void vekCopyFImageInPlace(const vekFImage *src, vekFImage *dst);

/* ---- Contour anchor queries ----
 *
 * Images of one domain (the library's domain error otherwise); voxel indices outside the image stop
 * with "Voxel index outside the image domain". */

/* From p, each displacement of disk after the origin in turn moves the current voxel to its
 * neighbour there when that lies inside the image with a strictly greater weight; the voxel after
 * this one pass. */
VEK_API int vekLocalMaximum(const vekImage *weights, int p, const vekAdjRel *disk);
/* Among the voxels of the error region (source xor target, dilated by the 4- or 6-neighbourhood)
 * off target's morphological gradient, inside mask (when not null) and reached from p inside the
 * region, the one geodesically farthest from p (the first in index order among equals); -1 when
 * there is none. */
VEK_API int vekFurthestInError(const vekImage *source, const vekImage *target, const vekImage *mask, int p);
/* Each anchor inside the error region (gt_mask xor source_mask, dilated) moved to the voxel of
 * gt_contour its breadth-first front reaches first; anchors that reach none come back unchanged;
 * the result ordered along gt_contour from the first anchor. An anchor listed twice grows one
 * front. A new set (vekDestroySet); null for no anchors. anchors is not changed. */
VEK_API vekSet *vekQueryForAnchorsPosition(const vekImage *gt_contour, const vekImage *source_mask,
                                           const vekImage *gt_mask, const vekSet *anchors);
/* The positions i in anchors whose disk of radius threshold (centre included) holds no non-zero
 * voxel of mask, listed from the last to the first. A new set. */
VEK_API vekSet *vekFurtherThanThreshold(const vekVoxelArray *anchors, const vekImage *mask, float threshold);

VEK_END_DECLS

#endif
