/* GrabCut: object/background segmentation of a three-band image from an uncertainty map, with the
 * object and the background each modelled by a mixture of Gaussians over the band values.
 *
 * Uncertainty map: a vekImage of region labels 0 (background, fixed), 1 (object, fixed),
 * 2 (probably background) and 3 (probably object); a voxel counts as object when its value with
 * bit 1 cleared is 1 (values 1 and 3). Only values 2 and 3 change during GrabCut.
 *
 * The mixture densities leave out the normal density's constant factor: only their ratios matter to
 * the cut. Random draws (the k-means seeds) come from the process's generator: after
 * vekRandomSeed(s) a run repeats. Errors are fatal through vekError. */
#ifndef VEK_GRABCUT_H
#define VEK_GRABCUT_H

#include "vekAdjacency.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekMImage.h"

VEK_BEGIN_DECLS

/* A mixture of k Gaussians over three-dimensional samples; every array is owned (zeroed at
 * creation). sums, prods and the counts accumulate samples; the model (coefs, mean, cov, inv_cov,
 * cov_det) is derived from them by vekGMMBuildModel. */
typedef struct vekGMM {
    double *coefs;           /* k weights */
    double *mean;            /* 3k: component c at 3c */
    double *cov;             /* 9k: row-major covariance of component c at 9c */
    double *inv_cov;         /* 9k: its inverse */
    double *cov_det;         /* k determinants */
    double *sums;            /* 3k sums of the samples */
    double *prods;           /* 9k sums of the products x_a x_b */
    int *sample_counts;      /* k sample counts */
    int total_sample_count;  /* samples in all */
    int k;                   /* number of components */
} vekGMM;

/* A new mixture with k = Z's ngroups, sample s added to component group - 1. Fatal "vekGMM only
 * supports 3 dimensional datasets" unless Z has three features. Released with vekDestroyGMM. */
VEK_API vekGMM *vekCreateGMM(const vekDataSet *Z);
/* Frees the mixture and sets *gmm to null; null is ignored. */
VEK_API void vekDestroyGMM(vekGMM **gmm);
/* Adds the three values x to component c (products formed in single precision, summed in double). */
VEK_API void vekGMMAddSample(vekGMM *gmm, const float *x, int c);
/* Derives weights, means, covariances (divided by n), determinants and inverses from the sums. A
 * determinant below 1e-7 raises the diagonal by 0.01 once. A component without samples gets weight
 * 0 and keeps the rest of its model. */
VEK_API void vekGMMBuildModel(vekGMM *gmm);
/* exp(-m / 2) / sqrt(det) of component c at x (m the squared Mahalanobis distance); 0 for a
 * component of weight 0. Fatal "Computation with singular matrix" (after printing the determinant)
 * when the determinant is below 1e-7. */
VEK_API double vekGMMPixPDF(const vekGMM *gmm, const double *x, int c);
/* Wilson-Hilferty approximation of the chi-square (3 degrees) distribution function at m + offset;
 * 0 for a component of weight 0. */
VEK_API double vekGMMPixCDF(const vekGMM *gmm, const double *x, int c, double offset);
/* vekGMMPixCDF(x, c, 0.01) - vekGMMPixCDF(x, c, -0.01), NaN replaced by 0. */
VEK_API double vekGMMPixProb(const vekGMM *gmm, const double *x, int c);
/* The component of largest density at the first three bands of voxel p (ties to the lowest). */
VEK_API int vekGMMGetComp(const vekGMM *gmm, const vekMImage *mimg, int p);
/* New image: vekGMMGetComp of fg where map counts as object, of bg elsewhere. */
VEK_API vekImage *vekGMMAssignComp(const vekGMM *fg, const vekGMM *bg, const vekMImage *mimg, const vekImage *map);
/* New float image of the mixture density (sum of weight x component density) at every voxel. */
VEK_API vekFImage *vekGMMGetProb(const vekGMM *gmm, const vekMImage *mimg);
/* Refills both mixtures: clears each one's sums and counts, then adds every voxel to component
 * comp(p) of fg where map counts as object, of bg elsewhere. */
VEK_API void vekGMMsUpdate(vekGMM *fg, vekGMM *bg, const vekMImage *mimg, const vekImage *map, const vekImage *comp);

/* ---- Uncertainty maps: new images owned by the caller ---- */

/* 1 where label is nonzero, 0 elsewhere; a voxel with a neighbour under A (origin excluded) of
 * another label value gets 3 (nonzero label) or 2. */
VEK_API vekImage *vekLabelToUncertMap(const vekImage *label, const vekAdjRel *A);
/* 3 where label is nonzero, 0 elsewhere. */
VEK_API vekImage *vekMaybeForeground(const vekImage *label);
/* A copy of map in which the 2 and 3 voxels become 3 where seg is nonzero and 2 elsewhere. */
VEK_API vekImage *vekUpdateUncertMap(const vekImage *map, const vekImage *seg);
/* 1 where map counts as object (1 or 3), 0 elsewhere. */
VEK_API vekImage *vekUncertMapToLabel(const vekImage *map);

/* ---- GrabCut ---- */

/* New binary label image (1 object) of the domain of regions, an uncertainty map of mimg's domain
 * (not modified; other dimensions, even of the same voxel count, stop with "Regions (%d, %d, %d)
 * and multi-band image (%d, %d, %d) have different domains"). mimg needs three bands; regions must mark at least 5 object (1, 3) and 5
 * background (0, 2) voxels. n_iters rounds of mixture fitting and graph cut with n-links
 * 50 exp(-beta d^2), d^2 the squared band distance of a neighbour pair (vekGraphCutBeta gives the
 * usual beta). A beta that is not a finite number is refused before any work ("Beta nan is not a
 * finite number"). */
VEK_API vekImage *vekGrabCut(const vekMImage *mimg, const vekImage *regions, double beta, int n_iters);
/* New float image of the density over mimg of a mixture of n_comps components fitted to train by
 * k-means; regroups the samples of train. */
VEK_API vekFImage *vekGMMDataSetDist(vekDataSet *train, const vekMImage *mimg, int n_comps);

VEK_END_DECLS

#endif
