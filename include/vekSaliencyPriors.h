/* Saliency priors: per-superpixel values, larger where the salient object is more likely, from
 * the position of each superpixel in the image, the sharpness of its borders, an earlier saliency
 * map, user scribbles or how well it matches the ellipse of its tensor scale; the filter of salient
 * components by that match; the writer of a saliency array as an image and the constant-map test.
 *
 * Label images follow vekSaliencyArray.h: labels 1 to n, n the largest, a voxel below 1 stops the
 * builder with an error, a label without voxels gets 0. Every builder returns a new array
 * (vekDestroySaliencyArray) of n values, min-max normalised as vekSaliencyArray.h says unless
 * stated otherwise, whose superpixel_labels is its label-image argument except where stated.
 * variance is a float greater than 0. Images passed with a label image must share its domain.
 *
 * Positions are planar and normalised: voxel (x, y, z) sits at (x / (xsize - 1), y / (ysize - 1))
 * (z ignored; an axis of size 1 divides by 1). Distances between such positions are exact: the
 * nearest scribble voxel or foreground centre is found by an exact Euclidean distance transform,
 * not by a loop over the pairs. */
#ifndef VEK_SALIENCY_PRIORS_H
#define VEK_SALIENCY_PRIORS_H

#include <stdbool.h>

#include "vekBoundingBox.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekSaliencyArray.h"
#include "vekSet.h"
#include "vekTypedArrays.h"
#include "vekVoxelArray.h"

VEK_BEGIN_DECLS

/* ---- Writing and testing maps ---- */

/* Writes sal as an image file at path (a plain path; the format by its extension,
 * vekWriteImageByExt). colored false: vekSaliencyImageFromArray. colored true: a colour image of
 * the label image's domain where each voxel's value v becomes vekHeatColorMapping(v), each
 * component times 255 rounded half away from zero, converted by vekRGBtoYCbCr at 255. */
VEK_API void vekWriteSaliencyImage(const vekImage *superpixel_labels, const vekSaliencyArray *sal, const char *path,
                                   bool colored);
/* True when every voxel holds the value of the first one (also for an image without voxels). */
VEK_API bool vekIsEmptyMap(const vekImage *map);

/* ---- Priors ---- */

/* exp(-d / variance), d the mean distance of a superpixel's voxels to the centre
 * ((0.5 xsize - 1) / (xsize - 1), (0.5 ysize - 1) / (ysize - 1)). */
VEK_API vekSaliencyArray *vekImageCenterSaliencyPrior(vekImage *superpixel_labels, float variance);
/* Favours superpixels outlined by strong edges. B = vekBorderProbImage(mimg), T = vekOtsu(B). For
 * each voxel of superpixel j and each displacement of the 5 x 5 box (origin first, then raster
 * order): a displacement leaving the image counts one contact and ends that voxel's visit; a
 * neighbour of another superpixel counts one contact, and one strong contact when B >= T there.
 * Value exp(strong / (contact * variance)). */
VEK_API vekSaliencyArray *vekFocusPrior(vekImage *superpixel_labels, const vekMImage *mimg, float variance);
/* B = vekBorderProbImage(mimg), M its maximum, t = vekOtsu(B) * threshold_factor rounded half away
 * from zero; s_j the sum over superpixel j of vekThreshold(B, t, M, 255) and S the largest s_j
 * (from 0): value 1 - exp(-s_j / (S * variance)), 0 when S is 0. superpixel_labels is left null. */
VEK_API vekSaliencyArray *vekFocusXRayPrior(vekImage *superpixel_labels, const vekMImage *mimg, float variance,
                                            float threshold_factor);
/* Foreground voxels have saliency >= vekOtsu(saliency); without any, the result is
 * vekImageCenterSaliencyPrior. A superpixel is foreground when more than half of its voxels are.
 * d_j is the least distance from a voxel of superpixel j to the centre
 * (vekGeometricCentersFromLabelImage) of a foreground superpixel; value exp(-d_j / variance). */
VEK_API vekSaliencyArray *vekForegroundDistanceSaliencyPrior(vekImage *superpixel_labels, const vekImage *saliency,
                                                             float variance);
/* The same operation as vekForegroundDistanceSaliencyPrior. */
VEK_API vekSaliencyArray *vekForegroundDistanceSaliencyPriorNew(vekImage *superpixel_labels,
                                                                const vekImage *saliency, float variance);
/* Weights the bands of mimg by how they differ from the salient voxels. S' is the saliency
 * min-max normalised over its voxels (0 for a constant map), F the voxels at or above
 * vekOtsu(saliency); band b weighs sqrt(sum over F of (mimg[p][b] - S'(p))^2) / |F|, the weights
 * then rescaled to [-1, 1] (all bands weigh 1 when the weights are all equal, a single band
 * included, or F is empty). v_j, the mean over superpixel j of sum_b mimg[p][b] w_b divided by the
 * band count, is min-max normalised with the maximum starting at the lowest float, then becomes
 * exp(-v_j / variance), without normalising again. superpixel_labels is left null. */
VEK_API vekSaliencyArray *vekForegroundFeatureDistanceSaliencyPrior(vekImage *superpixel_labels,
                                                                    const vekImage *saliency, const vekMImage *mimg,
                                                                    float variance);
/* The object scribbles are the voxels that seeds of label 1 paint last (vekLabeledSetToImage with
 * labels plus one: value 2). d_j is the mean over superpixel j of each voxel's distance to the
 * nearest object scribble; value exp(-d_j / variance). No object scribble (seeds may be null,
 * the empty set) gives 1 to every superpixel. */
VEK_API vekSaliencyArray *vekImageScribbleDistanceSaliencyPrior(vekImage *superpixel_labels, vekLabeledSet *seeds,
                                                                float variance);

/* ---- Tensor scale and ellipse matching ----
 *
 * Planar: coordinates are x and y and line samples lie in the first slice. */

/* The ellipse of every superpixel l (entry l - 1 of each array; arrays owned by the record). */
typedef struct vekTensorScale {
    vekFloatArray *anisotropy;  /* sqrt(1 - b^2 / a^2), 0 for a circle */
    vekFloatArray *orientation; /* angle of the major axis in [0, pi] (y pointing down) */
    vekFloatArray *minor_axis;  /* b, the distance from the centre to the region border */
    vekFloatArray *major_axis;  /* a >= b */
    vekFloatArray *area;        /* pi a b */
    vekVoxelArray *focus_a;     /* the two foci, z = 0 */
    vekVoxelArray *focus_b;
    int m_pairs;        /* sampling directions */
    long nsuperpixels;  /* n, the largest label */
} vekTensorScale;

/* A new set (vekDestroySet) of the voxels of a binary image, in decreasing index order, that lie
 * strictly inside bb (x and y) holding 1, or on the one-voxel ring just outside bb in x and y. */
VEK_API vekSet *vekBoundingBoxToSeedSet(const vekImage *image, vekBoundingBox bb);
/* A new binary image of region label with its holes closed (vekCloseBasins from the box's seed set
 * within the box enlarged by 20 voxels in x and y); its geometric centre into *centre and its
 * voxel count into *area. */
VEK_API vekImage *vekFillEllipse(const vekImage *superpixel_labels, int label, vekVoxel *centre, float *area);
/* The tensor scale of every superpixel sampled along tensor_npairs line pairs through its centre.
 * A superpixel of min_size to max_size voxels has its holes closed and is measured on its own
 * distance map; the others on that of the whole label image. Each superpixel is worked on a crop
 * of its box. New record (vekDestroyTensorScale). */
VEK_API vekTensorScale *vekSuperpixelToTensorScale(const vekImage *superpixel_labels, int tensor_npairs, int min_size,
                                                   int max_size);
/* Frees the arrays and the record and sets *ts to null; a null ts or *ts is ignored. */
VEK_API void vekDestroyTensorScale(vekTensorScale **ts);
/* With the tensor scale of 20 pairs: v_j = exp((share of the voxels of j inside its ellipse, the
 * sum of distances to the foci at most twice the major axis) / variance) for the superpixels whose
 * ellipse area lies in [min_size, max_size]; the others get the least such v (all get 1 when there
 * is none). */
VEK_API vekSaliencyArray *vekEllipseMatchingSaliencyPrior(vekImage *superpixel_labels, int min_size, int max_size,
                                                          float variance);
/* A new image of salie_map's domain holding salie_map's values on the components of its non-zero
 * voxels (vekFastLabelComp) of min_size to max_size voxels whose share of voxels inside their
 * ellipse is at least score_threshold, 0 elsewhere. */
VEK_API vekImage *vekFilterSaliencyByEllipseMatching(const vekImage *salie_map, int tensor_npairs, int min_size,
                                                     int max_size, float score_threshold);

VEK_END_DECLS

#endif
