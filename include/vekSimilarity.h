/* Similarity of two images of one domain: overlap of binary and label images, surface distances
 * between object borders, matching of a border with a gradient, information measures and the image
 * Euclidean distance, and score matrices over the images of a file set.
 *
 * Binary images count a voxel as object where it is non-zero. Label images hold labels 0 (the
 * background) to nlabels; a multi-label result is a new vekDblArray of nlabels + 1 entries
 * (vekDestroyDblArray): entry l (1 to nlabels) is the measure of label l, entry 0 the mean of entries
 * 1 to nlabels; nlabels below 1 is an error. The measures of two images stop with the library's
 * domain error (reported under the measure's name) when their sizes differ; inputs are never
 * changed. Parallel loops sum in fixed blocks added in order, so results do not depend on the
 * number of threads.
 *
 * Surface distances are in voxel units over integer coordinates. The border of a binary image is
 * the set of its object voxels with a 4-neighbour (2-D) or 6-neighbour (3-D) outside the image or of
 * another value (vekObjectBorderSet). */
#ifndef VEK_SIMILARITY_H
#define VEK_SIMILARITY_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekMatrix.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Overlap ---- */

/* Dice: 2 |S and T| / (|S| + |T|) over the object voxels of source S and target T; 1 when both are
 * empty. */
VEK_API double vekDiceSimilarity(const vekImage *bin_source, const vekImage *bin_target);
/* Dice per label. With nlabels 1, both entries are vekDiceSimilarity of the two images. Otherwise,
 * over the voxels with source label s and target label t: I[s] counts t = s, S[s] and S[t] count each
 * voxel (label 0 too); entry l = 2 I[l] / S[l], 1 for a label in neither image. A voxel label outside
 * 0..nlabels counts for no entry. */
VEK_API vekDblArray *vekDiceSimilarityMultiLabel(const vekImage *label_source, const vekImage *label_target,
                                                 int nlabels);
/* With T the target's object voxels, FP those of the source only and FN those of the target only:
 * 0 when FP >= T (an empty target included), else (T - FN)(T - FP) / T^2. Reports under
 * "vekGeneralBalancedCoeff(". */
VEK_API double vekGeneralBalancedCoeff(const vekImage *bin_source, const vekImage *bin_target);
/* Achievable segmentation accuracy: each superpixel (labels from 1) adds the largest number of its
 * voxels that share one ground-truth label (0 included); the total over gt's voxel count. A
 * superpixel value below 1 or a ground-truth value below 0 stops the process. */
VEK_API double vekASA(const vekImage *superpixels, const vekImage *gt);

/* ---- Surface distances ---- */

/* The average distance from the border of the source to that of the target: an image forest from
 * the target border (queued in the set's order) under the 8-neighbourhood (2-D) or the
 * 26-neighbourhood (3-D), path cost the squared distance to the root, least cost first and first in
 * first out among equal costs; each time a source border voxel leaves the queue it adds the square
 * root (single precision) of its cost, until all K of them are counted. The sum over K; 0 when the
 * source has no border voxel, +inf when it has some and the target none. */
VEK_API double vekASD(const vekImage *bin_source, const vekImage *bin_target);
/* vekASD per label l on the images "label = l" (nlabels 1: on the images themselves). Parallel over
 * labels. */
VEK_API vekDblArray *vekASDMultiLabel(const vekImage *label_source, const vekImage *label_target, int nlabels);
/* (vekASD(source, target) + vekASD(target, source)) / 2 times the source's voxel size dx (only dx). */
VEK_API double vekASSD(const vekImage *bin_source, const vekImage *bin_target);
/* vekASSD per label, as vekASDMultiLabel. Parallel over labels. */
VEK_API vekDblArray *vekASSDMultiLabel(const vekImage *label_source, const vekImage *label_target, int nlabels);
/* The two borders grow towards each other from their voxels (queued alternately, one of the source,
 * one of the target, the rest of the longer border after) under the 8- or 26-neighbourhood; each time
 * a voxel leaving the queue finds a neighbour of the other side that already left it, the meeting adds
 * the distances of both to their borders plus the step between them. The sum of the first
 * (|S1| + |S2|) / 2 meetings (integer division), over that number. 0 when both borders are empty,
 * +inf when one is. */
VEK_API float vekMeanDistBetweenBoundaries(const vekImage *bin_source, const vekImage *bin_target);

/* ---- Border and gradient ---- */

/* The sum of grad over the voxels of border (a voxel listed twice counts twice). A null border
 * stops with "Border Set is NULL", a null grad with "Gradient Image is NULL". */
VEK_API double vekBorderGradMatchingScore(const vekSet *border, const vekImage *grad);
/* The sum, over the voxels b of border, of the largest grad inside b's region of influence within
 * max_dist: the voxels that an image forest from the border voxels under A (required; squared
 * distance to the root, a voxel expanded only while its squared distance is at most max_dist^2)
 * reaches with root b, b included. Null arguments as vekBorderGradMatchingScore. */
VEK_API double vekBorderRegionOfInfluenceGradMatchingScore(const vekSet *border, const vekImage *grad,
                                                           const vekAdjRel *A, double max_dist);

/* ---- Information ---- */

/* The Shannon entropy of the image's values, in natural logarithms. */
VEK_API double vekShannonEntropy(const vekImage *image);
/* Twice the joint entropy of the pairs (image1[p], image2[p]), in natural logarithms. Sizes that
 * differ with the same voxel count print the warning "Images do not have the same size. The behavior
 * of this function is not determined." and go on; different voxel counts stop the process. */
VEK_API double vekJointEntropy(const vekImage *image1, const vekImage *image2);
/* (H(image1) + H(image2)) / vekJointEntropy(image1, image2): 1 for an image with itself, 0.5 for
 * independent ones; 1 when the joint entropy is 0. */
VEK_API double vekNormalizedMutualInformation(const vekImage *image1, const vekImage *image2);
/* The image Euclidean distance: the float square root of sum_i sum_j d_i g(i, j) d_j / (2 pi), with
 * d = image1 - image2 and g(i, j) = exp(-|x_i - x_j|^2 / 2) over integer voxel coordinates. The
 * images must also have the same voxel sizes (vekVerifyImages). Computed axis by axis in linear
 * time. Parallel. */
VEK_API double vekImageEuclideanDistance(const vekImage *image1, const vekImage *image2);

/* ---- Score matrices ---- */

/* The n x n matrix (vekDestroyMatrix) of the entry 0 of vekDiceSimilarityMultiLabel between every
 * pair of the n images of fileset (read with vekReadImageByExt), the diagonal included. Parallel over
 * rows. */
VEK_API vekMatrix *vekComputeScoreMatrixByDice(const vekFileSet *fileset, int nlabels);
/* The same with vekASSDMultiLabel. */
VEK_API vekMatrix *vekComputeScoreMatrixByASSD(const vekFileSet *fileset, int nlabels);

VEK_END_DECLS

#endif
