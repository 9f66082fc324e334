/* Anomaly screening of brain volumes registered onto a template: registration-error maps (optionally
 * minus the normal error level of healthy volumes, optionally attenuated near object borders),
 * pruning of small or faint supervoxels, seeds on "domes" of high error and supervoxels per
 * anatomical object.
 *
 * Every result is new and owned by the caller. Voxel loops run in parallel; their results do not
 * depend on the thread count. Errors are fatal (vekError) and name the reporting function. */
#ifndef VEK_ANOMALY_DETECTION_H
#define VEK_ANOMALY_DETECTION_H

#include "vekDataSet.h"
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

/* ---- Supervoxel feature data sets ----
 *
 * One data set per supervoxel of a test volume: its samples describe the same region in each volume
 * of a training set (sample i for file i, in the set's order) and, last (sample n, n the number of
 * training files), in the test volume. The extractors return a new array of n_svoxels + 1 data-set
 * pointers, n_svoxels the largest label of the supervoxel image used: entry 0 is null and entry l
 * the data set of label l (n + 1 samples, the member's feature count). The caller owns the array
 * (free()) and its data sets (vekDestroyDataSet), or releases both with vekDestroyDataSetArray(&Zarr,
 * n_svoxels + 1, true). n_svoxels is stored in *n_svoxels_out when it is not null.
 *
 * Every descriptor is computed for all labels of a volume at once. Training files are read in
 * parallel, one volume per worker (each worker writes only its own sample of every data set), so
 * memory grows with the thread count times one volume; every training volume must have the domain
 * of the supervoxel image (the error names the file). Histograms put values above their upper bound
 * (4095, or the test volume's largest value for the asymmetry histograms) in the last bin, so that
 * each histogram sums to 1 and the largest values still count. Labels must not be negative. */

/* Normalised histograms of the error maps, n_bins bins of width 4096 / n_bins over [0, 4095]. */
VEK_API vekDataSet **vekExtractSupervoxelHistRegErrorsFeats(const vekImage *test_reg_error_mag,
                                                            const vekImage *test_svoxels_img,
                                                            const vekFileSet *train_set, int n_bins,
                                                            int *n_svoxels_out);
/* The same histograms of attention maps. */
VEK_API vekDataSet **vekExtractSupervoxelAttentionMapFeats(const vekImage *test_attention_map,
                                                           const vekImage *test_svoxels_img,
                                                           const vekFileSet *train_set, int n_bins,
                                                           int *n_svoxels_out);
/* BIC codes of the volumes (vekExtractBICForLabels), 2 n_bins_per_channel features for grey volumes.
 * Prints "[i/n - 1]" per training file. */
VEK_API vekDataSet **vekExtractSupervoxelBICFeats(const vekImage *test_img, const vekImage *test_svoxels_img,
                                                  const vekFileSet *train_set, int n_bins_per_channel,
                                                  int *n_svoxels_out);
/* Normalised LBP-TOP histograms of the volumes (vekExtract3DLBPTOPFeatsForLabels), 3 n_bins features. */
VEK_API vekDataSet **vekExtractSupervoxelLBPFeats(const vekImage *test_img, const vekImage *test_svoxels_img,
                                                  const vekFileSet *train_set, int n_bins, int *n_svoxels_out);
/* Normalised VLBP histograms of the volumes (vekExtractVLBPFeatsForLabels, which leaves the code image
 * written last in "tmp/vlbp.nii.gz"), n_bins features. */
VEK_API vekDataSet **vekExtractSupervoxelVLBPFeats(const vekImage *test_img, const vekImage *test_svoxels_img,
                                                   const vekFileSet *train_set, int n_bins, int *n_svoxels_out);
/* The histogram of the attention map (as vekExtractSupervoxelAttentionMapFeats) followed by the VLBP
 * histogram of the volume: 2 n_bins features. File i of train_set goes with file i of
 * train_attention_map_set; the two sets must have the same size. Prints both paths per pair. */
VEK_API vekDataSet **vekExtractSupervoxelTextureFeats(const vekImage *test_img, const vekImage *test_attention_map,
                                                      const vekImage *test_svoxels_img, const vekFileSet *train_set,
                                                      const vekFileSet *train_attention_map_set, int n_bins,
                                                      int *n_svoxels_out);
/* Per band of multiband volumes (NumPy files for training, vekReadMImageFromNumPy): the band rescaled
 * to [0, 4095] (vekMImageToImage) and its normalised histogram as above, at features b n_bins ..
 * (b + 1) n_bins - 1. Every training file must have the domain and band count of test_filt_img. */
VEK_API vekDataSet **vekExtractSupervoxelBandHistFeats(const vekMImage *test_filt_img, const vekImage *test_svoxels_img,
                                                       const vekFileSet *train_set, int n_bins, int *n_svoxels_out);
/* Histograms of hemisphere asymmetries over the right side of the symmetric supervoxels
 * (vekExtractBrainSide(test_sym_svoxels, VEK_RIGHT_BRAIN_SIDE)): each training volume's
 * vekBrainAsymMap without bias, the test volume's with normal_asym_map (may be null) as bias; n_bins
 * bins over [0, the largest value of test_img]. */
VEK_API vekDataSet **vekExtractSupervoxelHAAFeats(const vekImage *test_img, const vekImage *test_sym_svoxels,
                                                  const vekFileSet *train_set, int n_bins,
                                                  const vekImage *normal_asym_map, int *n_svoxels_out);
/* BIC codes of the same asymmetry maps over the same supervoxels. Prints "[i/n - 1]" per file. */
VEK_API vekDataSet **vekExtractSupervoxelBICAsymmFeats(const vekImage *test_img, const vekImage *test_sym_svoxels,
                                                       const vekFileSet *train_set, int n_bins_per_channel,
                                                       const vekImage *normal_asym_map, int *n_svoxels_out);
/* Histograms of registration errors inside each supervoxel dilated by radius: the error maps
 * (vekRegErrorMagnitude) of the training volumes against template_img without bias and of test_img
 * with bias (may be null), n_bins bins over [0, 4095] as above (vekSingleSupervoxelHistFeats). Only
 * the labels present in test_svoxels_img get a data set; the entries of absent labels stay null. */
VEK_API vekDataSet **vekExtractSupervoxelHistRegErrorsFeatsDilation(const vekImage *test_img,
                                                                    const vekImage *test_svoxels_img,
                                                                    const vekFileSet *train_set,
                                                                    const vekImage *template_img, int n_bins,
                                                                    float radius, const vekImage *bias,
                                                                    int *n_svoxels_out);

/* Descriptors of one volume: each fills sample sample_idx of the data sets 1..n_svoxels of Zarr
 * (null entries are skipped) with the rows of the volume's per-label descriptor; labels above the
 * supervoxel image's largest one get zeros. Every data set must have the descriptor's feature count
 * ("Number of Feats for Supervoxel DataSet [%d] is != from the number of ...") and more than
 * sample_idx samples. The volume and the supervoxel image must share their domain. Parallel over
 * labels. */
VEK_API void vekSupervoxelHistFeats(const vekImage *img, const vekImage *svoxels_img, vekDataSet **Zarr, int sample_idx,
                                    int n_bins, int n_svoxels);
VEK_API void vekSupervoxelBICFeats(const vekImage *img, const vekImage *svoxels_img, vekDataSet **Zarr, int sample_idx,
                                   int n_bins_per_channel, int n_svoxels);
VEK_API void vekSupervoxelLBPFeats(const vekImage *img, const vekImage *svoxels_img, vekDataSet **Zarr, int sample_idx,
                                   int n_bins, int n_svoxels);
/* Prints "vekSupervoxelVLBPFeats"; writes "tmp/vlbp.nii.gz" (vekExtractVLBPFeatsForLabels). */
VEK_API void vekSupervoxelVLBPFeats(const vekImage *img, const vekImage *svoxels_img, vekDataSet **Zarr, int sample_idx,
                                    int n_bins, int n_svoxels);
/* Prints "vekSupervoxelTextureFeats": the attention histogram, then the volume's VLBP histogram. */
VEK_API void vekSupervoxelTextureFeats(const vekImage *img, const vekImage *attention_map, const vekImage *svoxels_img,
                                       vekDataSet **Zarr, int sample_idx, int n_bins, int n_svoxels);
/* One histogram per band (in parallel over the bands); n_bins x the band count features. */
VEK_API void vekSupervoxelBandHistFeats(const vekMImage *mimg, const vekImage *svoxels_img, vekDataSet **Zarr,
                                        int sample_idx, int n_bins, int n_svoxels);
/* Normalised histograms of an asymmetry map, n_bins bins over [0, max_val] (values above in the last). */
VEK_API void vekSupervoxelHAAFeatsInAsymMap(const vekImage *asym_map, const vekImage *svoxels_img, vekDataSet **Zarr,
                                            int sample_idx, int n_bins, int max_val, int n_svoxels);
VEK_API void vekSupervoxelBICFeatsInAsymMap(const vekImage *asym_map, const vekImage *svoxels_img, vekDataSet **Zarr,
                                            int sample_idx, int n_bins_per_channel, int n_svoxels);
/* Sample sample_idx of Z becomes the normalised n_bins histogram over [0, 4095] (values above in the
 * last bin) of reg_error_mag inside the nonzero voxels of dilated_svoxel (same domain); all zeros
 * when it has none. Z must have n_bins features and more than sample_idx samples. */
VEK_API void vekSingleSupervoxelHistFeats(const vekImage *reg_error_mag, const vekImage *dilated_svoxel, vekDataSet *Z,
                                          int sample_idx, int n_bins);

/* Attaches to each non-null data set 1..n_supervoxels of Zarr (train_set->n + 1 samples) a copy of
 * the table "image_path,supervoxels_path,supervoxel_label" as reference data (VEK_REF_DATA_CSV,
 * vekSetRefData: sample ids become 0..n): row i < n names training file i, the last row
 * test_img_path; every row names test_supervoxels_path and the label. A path holding ',' or a line
 * break cannot be stored in the table and is refused before any data set changes. Parallel. */
VEK_API void vekBuildRefDataSupervoxelDataSets(vekDataSet **Zarr, int n_supervoxels, const char *test_img_path,
                                               const char *test_supervoxels_path, const vekFileSet *train_set);
/* Writes each non-null data set l = 1..n_supervoxels of Zarr to out_dir/supervoxel_%04d.zip
 * (vekWriteDataSet), creating out_dir when missing. Parallel. */
VEK_API void vekWriteSupervoxelDataSets(vekDataSet **Zarr, int n_supervoxels, const char *out_dir);

VEK_END_DECLS

#endif
