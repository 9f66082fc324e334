/* Anomaly screening of brain volumes registered onto a template: registration-error maps (optionally
 * minus the normal error level of healthy volumes, optionally attenuated near object borders),
 * pruning of small or faint supervoxels, seeds on "domes" of high error and supervoxels per
 * anatomical object.
 *
 * Every result is new and owned by the caller. Voxel loops run in parallel; their results do not
 * depend on the thread count. Errors are fatal (vekError) and name the reporting function. */
#ifndef VEK_ANOMALY_DETECTION_H
#define VEK_ANOMALY_DETECTION_H

#include "vekDefs.h"
#include "vekFImage.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Error maps ---- */

/* |img - template_img|, or max(0, |img - template_img| - bias) with a bias (may be null); the
 * template and the bias must have img's domain and voxel sizes (vekVerifyImages). */
VEK_API vekImage *vekRegErrorMagnitude(const vekImage *img, const vekImage *template_img, const vekImage *bias);

/* The mean of the error maps (without bias) of the volumes of img_set against template_img,
 * accumulated in single precision as the sum of map / n; with add_stdev_error, plus the population
 * standard deviation of the maps (each file is then read a second time). Rounded half away from
 * zero. Every volume must have the template's domain; an empty set is refused. */
VEK_API vekImage *vekMeanRegErrorMagnitude(const vekFileSet *img_set, const vekImage *template_img,
                                           bool add_stdev_error);

/* A 2-band image of img's sizes: band 0 img, band 1 template_img (same domain), as floats. */
VEK_API vekMImage *vekBuildImageTemplateMImage(const vekImage *img, const vekImage *template_img);

/* ---- Attenuation near object borders ---- */

/* Weights in [1 - f, 1] inside the objects of label_img and 0 outside, f = max_attenuation_factor in
 * (0, 1]: r = edt / maxd[l], edt the squared interior Euclidean distance (vekEuclDistTrans with
 * VEK_INTERIOR) and maxd[l] its largest value in the voxel's object l (r = 0 in an object without
 * interior, maxd 0); the weight is 1 - (1 - r) f (linear, double precision) or 1 - (1 - r)^exponent f
 * (exponential, single precision, exponent > 0). */
VEK_API vekFImage *vekComputeLinearAttenuationWeightsByEDT(const vekImage *label_img, float max_attenuation_factor);
VEK_API vekFImage *vekComputeExponentialAttenuationWeightsByEDT(const vekImage *label_img,
                                                                float max_attenuation_factor, float exponent);

/* |img - template_img| x weight per voxel, truncated towards zero (single precision); weights must
 * have img's voxel count. */
VEK_API vekImage *vekWeightedRegErrorMagnitude(const vekImage *img, const vekImage *template_img,
                                               const vekFImage *weights);

/* ---- Supervoxel pruning ---- */

/* A copy of svoxels_img (same domain as reg_error_mag) keeping only the supervoxels with at least
 * min_vol voxels whose mean error (the sum itself for one voxel) is at least
 * min_mean_reg_error_on_svoxel; the others become 0. Labels are not renumbered. */
VEK_API vekImage *vekRemoveSVoxelsByVolAndMeanRegError(const vekImage *svoxels_img, const vekImage *reg_error_mag,
                                                        int min_vol, float min_mean_reg_error_on_svoxel);

/* ---- Seeds and supervoxels ---- */

/* Seeds on the domes of img inside bin_mask: the domes are the masked voxels at or above
 * thres = max(1, thres_factor x otsu), otsu being vekOtsu of the masked img inside the mask's bounding
 * box; their opening of radius 1 is split into components (a circle of radius 1.4 in 2-D, a sphere
 * of 1.74 in 3-D) and each gives one seed, the first voxel in index order where img reaches the
 * component's maximum, in label order. The flat rest of the mask follows, grid-sampled with about
 * n_samples_on_flat_region samples (none when it is empty). The labelled domes go to *domes_out
 * when it is not null. Debug images "tmp/..._%d.nii.gz" (%d the mask's largest value) are written
 * when the working directory allows it; progress goes to standard output. */
VEK_API vekIntArray *vekGridSamplingOnDomes(const vekImage *img, const vekImage *bin_mask, int n_samples_on_flat_region,
                                            float thres_factor, vekImage **domes_out);

/* Supervoxels of one object: dome seeds of map on obj_mask (eroded by min_dist_to_border when that
 * is positive), then ISF with root-feature path costs (alpha, beta, 5 iterations) over the explicit
 * graph of mimg restricted to obj_mask (sphere of radius 1). The first form writes its seeds to
 * "tmp/seeds.nii.gz"; the fast form keeps only the supervoxels touching a dome, renumbered 1, 2, ...
 * in the order of their labels. */
VEK_API vekImage *_vekISFOnRegErrorsSingleObject(const vekImage *map, const vekMImage *mimg, const vekImage *obj_mask,
                                                 int n_seeds, float alpha, float beta, float thres_factor,
                                                 float min_dist_to_border);
VEK_API vekImage *_vekISFOnRegErrorsSingleObjectFast(const vekImage *map, const vekMImage *mimg,
                                                     const vekImage *obj_mask, int n_seeds, float alpha, float beta,
                                                     float thres_factor, float min_dist_to_border);
VEK_API vekImage *_vekISFOnAttentionMapSingleObject(const vekImage *map, const vekMImage *mimg,
                                                    const vekImage *obj_mask, int n_seeds, float alpha, float beta,
                                                    float thres_factor, float min_dist_to_border);

/* Supervoxels of every object 1..n of label_img (n its largest label, at least 1), objects in
 * parallel, each with the entries of its label in the five arrays (n + 1 entries each). The
 * multiband image is vekBuildImageTemplateMImage(img, template_img); domes are sampled on
 * reg_error_mag. The labels of object i are shifted by the sum of the largest labels of objects
 * 1..i - 1; a label without voxels is skipped (largest label 0). Prints one line per object
 * "obj = %d ==> max: %d, shift: %d". */
VEK_API vekImage *vekISFOnRegErrors(const vekImage *img, const vekImage *reg_error_mag, const vekImage *template_img,
                                    const vekImage *label_img, const vekDblArray *alphas, const vekDblArray *betas,
                                    const vekDblArray *thres_factors, const vekDblArray *min_dist_to_borders,
                                    const vekIntArray *n_seeds_on_correct_region);
/* The same, keeping per object only the supervoxels that touch a dome, numbered consecutively. */
VEK_API vekImage *vekISFOnRegErrorsFast(const vekImage *img, const vekImage *reg_error_mag,
                                        const vekImage *template_img, const vekImage *label_img,
                                        const vekDblArray *alphas, const vekDblArray *betas,
                                        const vekDblArray *thres_factors, const vekDblArray *min_dist_to_borders,
                                        const vekIntArray *n_seeds_on_correct_region);
/* The same on attention_map, over img and target_img as two bands, or img alone when target_img is
 * null. */
VEK_API vekImage *vekISFOnAttentionMap(const vekImage *img, const vekImage *attention_map, const vekImage *target_img,
                                       const vekImage *label_img, const vekDblArray *alphas, const vekDblArray *betas,
                                       const vekDblArray *thres_factors, const vekDblArray *min_dist_to_borders,
                                       const vekIntArray *n_seeds_on_correct_region);

VEK_END_DECLS

#endif
