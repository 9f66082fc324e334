/* Hemisphere asymmetries of brain volumes aligned to their mid-sagittal plane (vekAlignBrainByMSP):
 * the two hemispheres are the two x halves, so mirroring along x puts every voxel opposite its
 * homologous one.
 *
 * The mirror pairs column x with 2c - x, c = xsize / 2 (integer division), the column on which
 * vekRotateImageToMSP puts the plane: for an odd xsize that is xsize - 1 - x; for an even xsize
 * column 0 has no partner and stands for itself (its mirror value is its own), the others pairing
 * around column c. The asymmetry maps, the hemisphere images and the symmetric supervoxels all use
 * it (vekFlipImage, which pairs x with xsize - 1 - x, is not this mirror for an even xsize).
 *
 * Every result is new and owned by the caller (vekDestroyImage, vekDestroyMImage,
 * vekDestroyIntArray). Voxel loops run in parallel; their results do not depend on the thread
 * count. Errors are fatal (vekError) and name the reporting function. */
#ifndef VEK_ASYMMETRY_ANALYSIS_H
#define VEK_ASYMMETRY_ANALYSIS_H

#include "vekDefs.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* Which x half of an aligned volume is kept: the right side is the half below xsize / 2. */
typedef enum vekBrainSide VEK_ENUM_INT {
    VEK_RIGHT_BRAIN_SIDE = 0,
    VEK_LEFT_BRAIN_SIDE = 1
} vekBrainSide;

/* ---- Voxel-wise maps ---- */

/* |img - mirror(img)| voxel by voxel; with a bias (may be null), max(0, |img - mirror(img)| - bias),
 * the bias having img's domain and voxel sizes (vekVerifyImages's errors under vekBrainAsymMap).
 * Without a bias the map is itself mirror-symmetric. A grey image of img's domain and voxel sizes. */
VEK_API vekImage *vekBrainAsymMap(const vekImage *img, const vekImage *bias);

/* |img - template_img|, or max(0, |img - template_img| - bias) with a bias (may be null); the template
 * and the bias must have img's domain and voxel sizes (errors under vekBrainDiffMap). */
VEK_API vekImage *vekBrainDiffMap(const vekImage *img, const vekImage *template_img, const vekImage *bias);

/* The mean of the asymmetry maps (vekBrainAsymMap without bias) of the volumes listed in img_set,
 * read by vekReadImageByExt, accumulated in single precision as the sum of map / n; with
 * add_stdev_asymmetries, plus the population standard deviation of the maps (each file is then read
 * a second time). Rounded half away from zero. Every volume must have the first one's domain ("Image
 * %s has domain %d x %d x %d, unlike %d x %d x %d of the first image"); an empty set is refused
 * ("Empty image set"). */
VEK_API vekImage *vekMeanBrainAsymMap(const vekFileSet *img_set, bool add_stdev_asymmetries);

/* The same for the difference maps |volume - template_img|; every volume must have the template's
 * domain ("... of the template"). */
VEK_API vekImage *vekMeanBrainDiffMap(const vekFileSet *img_set, const vekImage *template_img,
                                      bool add_stdev_asymmetries);

/* ---- Seeds ---- */

/* Seed voxel indices for supervoxels of an asymmetry map inside bin_mask (same domain): asymmetric
 * voxels are those of asym_map (kept inside the mask) at or above max(1, (int)(thres_factor x otsu)),
 * otsu being vekOtsu of the mask's bounding box of the masked map. Their opening of radius 1 is
 * split into components (a circle of radius 1.4 in 2-D, a sphere of 1.74 in 3-D) and each component
 * gives one seed, the first voxel in index order where asym_map reaches the component's maximum, in
 * label order. The rest of the mask (the symmetric region) is grid-sampled with about
 * min_samples_on_symmetries samples (vekEstimateGridOnMaskSamplingRadius, vekGridSamplingOnMask); an
 * empty symmetric region gives none. The component seeds come first. Prints the Otsu threshold, the
 * threshold and the counts on standard output. */
VEK_API vekIntArray *vekGridSamplingByBrainAsymmetries(const vekImage *asym_map, const vekImage *bin_mask,
                                                       int min_samples_on_symmetries, float thres_factor);

/* ---- Hemisphere images ---- */

/* A 2-band image of img's sizes (voxel size 1): band 0 the volume, band 1 its mirror. */
VEK_API vekMImage *vekBuildBrainHemisphereMImage(const vekImage *img);

/* A 3-band image: the volume, its mirror and asym_map (img's domain). */
VEK_API vekMImage *vekBuildBrainHemisphereMImageAsym(const vekImage *img, const vekImage *asym_map);

/* A 3-band image: the volume, its mirror and asym_map divided by its maximum (0 everywhere when that
 * maximum is not positive). */
VEK_API vekMImage *_vekBuildBrainHemisphereMImageOISF(const vekImage *img, const vekImage *asym_map);

/* ---- Symmetric supervoxels ---- */

/* ISF supervoxels whose labels are mirror-symmetric under the 2c - x pairing. Seeds come from
 * vekGridSamplingByBrainAsymmetries over the asymmetry map of img (normal_asymmap, may be null, as
 * its bias), on bin_mask eroded by min_dist_to_border when that is positive ("- eroding" printed)
 * and with n_seeds_on_symmetric_regions and thres_factor. The forest is the root-feature ISF
 * (vekIGraphISF_Root, 5 iterations, alpha and beta) over the explicit graph of bin_mask's voxels
 * (sphere of radius 1) whose features are the volume and its mirror. Then for every pair (x, 2c - x)
 * of a row both voxels take the label of the column 2c - x when it is labelled, else that of x; the
 * column c and a column without a partner keep theirs. A label image of img's domain. */
VEK_API vekImage *vekSymmISF(const vekImage *img, const vekImage *bin_mask, float alpha, float beta, float thres_factor,
                             float min_dist_to_border, int n_seeds_on_symmetric_regions,
                             const vekImage *normal_asymmap);

/* Object-based ISF supervoxels (vekIGraphOISF, 10 iterations, alpha, beta, gamma) over the implicit
 * graph of bin_mask (sphere of radius 1) whose features are _vekBuildBrainHemisphereMImageOISF of img
 * and its asymmetry map (normal_asymmap as bias). Seeds: vekGridSamplingByBrainAsymmetries with 50
 * samples on the symmetric region and a threshold factor of 2; n_supervoxels and thres_factor are
 * accepted and not used. The pairs take the label of x when it is labelled, else that of 2c - x. */
VEK_API vekImage *vekSymmOISF(const vekImage *img, const vekImage *bin_mask, int n_supervoxels, float alpha, float beta,
                              float gamma, const vekImage *normal_asymmap, float thres_factor);

/* A copy of img with the other side set to 0: for VEK_RIGHT_BRAIN_SIDE the columns from xsize / 2
 * on, for any other value the columns up to xsize / 2; the middle column xsize / 2 is cleared in
 * both cases. */
VEK_API vekImage *vekExtractBrainSide(const vekImage *img, vekBrainSide side);

VEK_END_DECLS

#endif
