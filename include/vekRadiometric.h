/* Radiometric transforms: changes of the grey levels of an image that move nothing. Linear,
 * Gaussian and exponential stretches, normalisation to a target range (optionally measured inside
 * a region, optionally cutting the brightest outliers), divisive normalisation, window and level,
 * equalisation, histogram matching and standardisation.
 *
 * Every operation leaves its input unchanged and returns a new image of the same domain owned by
 * the caller (vekDestroyImage; vekDestroyFImage for vekFLinearStretch). Unless a comment says
 * otherwise, the result has the input's voxel sizes and, for a colour input, a copy of its chroma,
 * so that only the luminance changes. "Truncated" means converted toward zero. Failures are fatal
 * (vekError). */
#ifndef VEK_RADIOMETRIC_H
#define VEK_RADIOMETRIC_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"

VEK_BEGIN_DECLS

/* Values below f1 become g1, above f2 g2, the others (v - f1) (g2 - g1) / (f2 - f1) + g1; rounded
 * half away from zero. With f1 == f2 every value from f1 up becomes g2. Parallel. */
VEK_API vekImage *vekLinearStretch(const vekImage *img, double f1, double f2, double g1, double g2);
/* The same on a float image, without rounding. */
VEK_API vekFImage *vekFLinearStretch(const vekFImage *img, double f1, double f2, double g1, double g2);
/* vekLinearStretch of [max(min, level - width / 2), min(max, level + width / 2)] onto
 * [0, out_max], min and max being the image's extremes. */
VEK_API vekImage *vekWindowAndLevel(const vekImage *img, int width, int level, int out_max);
/* out_max exp(-(v - mean)^2 / (2 stdev^2)), truncated (a deviation of 0 gives out_max at the mean
 * and 0 elsewhere). */
VEK_API vekImage *vekGaussianStretch(const vekImage *img, double mean, double stdev, int out_max);
/* Values below f1 become g1, above f2 g2, a value v in [f1, f2] (exp((v - f2) / (f2 - f1)) - 1/e)
 * g2 + g1 + 1/e; truncated. With f1 == f2 every value from f1 up becomes g2. */
VEK_API vekImage *vekExponenStretch(const vekImage *img, double f1, double f2, double g1, double g2);
/* vekNormalizeInRegion(img, NULL, minval, maxval). */
VEK_API vekImage *vekNormalize(const vekImage *img, double minval, double maxval);
/* Maps the range [min, max] of the values inside region (its nonzero voxels; the whole image for a
 * null region, which must otherwise have img's domain) onto [minval, maxval] for every voxel,
 * truncated and not clipped. A colour image is mapped in RGB, each channel scaled by the largest
 * of max and of every channel value, and converted back at the normalisation value of maxval. A
 * range with min >= max is fatal ("Cannot normalize empty image"). Parallel. */
VEK_API vekImage *vekNormalizeInRegion(const vekImage *img, const vekImage *region, double minval, double maxval);
/* vekNormalizeWithNoOutliersInRegion(img, NULL, minval, maxval, perc). */
VEK_API vekImage *vekNormalizeWithNoOutliers(const vekImage *img, int minval, int maxval, float perc);
/* Normalisation whose upper end u is cut where the normalised cumulative histogram (max - min + 1
 * bins over [0, max], counted over region's nonzero voxels) first exceeds perc: u is the grey value
 * at the upper edge of that bin (max when no bin exceeds perc). Values up to u map linearly from
 * [min, u] onto [minval, maxval] (truncated), values above u become maxval. min >= u is fatal
 * ("Cannot normalize empty image"). Parallel. */
VEK_API vekImage *vekNormalizeWithNoOutliersInRegion(const vekImage *img, const vekImage *region, int minval,
                                                     int maxval, float perc);
/* Each value divided by the root of the summed squares of its in-domain neighbours under A (the
 * origin excluded; R^2 + G^2 + B^2 for a colour image), times maxval, then vekNormalize to
 * [minval, maxval]. Voxel size 1.0. Parallel. */
VEK_API vekImage *vekImageDivisiveNormalization(const vekImage *img, const vekAdjRel *A, int minval, int maxval);
/* Histogram equalisation into L = max_level + 1 levels (2^depth levels for max_level <= 0): the
 * voxels in increasing order of value (ties in index order) take the levels 0, 1, ... in runs of
 * floor(N / L) voxels (one voxel per run when N < L), the last level taking the rest; then a median
 * over vekCircular(1.0) (2-D) or vekSpheric(1.0) (3-D). The input's chroma is kept. */
VEK_API vekImage *vekEqualize(const vekImage *img, int max_level);
/* Histogram matching: a new image (vekDestroyImage) of img's domain in which every voxel of img,
 * inside img_mask or not, takes a level that ref holds inside ref_mask. The voxel's cumulative
 * value e, the share of img's voxels in img_mask whose value is at most its own, is searched by
 * bisection in ref's cumulative histogram H over [0, N], N the normalisation value of ref's
 * maximum: the first level probed whose H lies within 1e-7 of e, or else the last level probed,
 * or the level above it when that one is strictly nearer to e. Over levels ref does not hold H is
 * flat, and a level found there stands for the held level that starts the stretch (below ref's
 * first held level, for that level); where ref holds every level of [0, N] the level found is
 * the result. So img matched to itself is img (with a mask, at every voxel whose value the mask
 * counts), and an image whose levels are img's renamed in the same order (img x 16, say) gives
 * img's result. img's histogram has one bin per value of [0, M], M the larger of N and the
 * normalisation value of img's maximum, so that an image deeper than ref keeps its order;
 * negative values count as 0. Held levels whose cumulative values differ by at most 1e-7 (a level
 * with about a ten-millionth of ref's counted voxels) are not told apart. Fatal: ref deeper than
 * 16 bits, a ref_mask that selects no voxel. Masks may be null. A colour img gives neutral chroma.
 * Parallel. */
VEK_API vekImage *vekMatchHistogram(const vekImage *img, const vekImage *img_mask, const vekImage *ref,
                                    const vekImage *ref_mask);
/* With the mean m and population deviation s of the values, each value v becomes a + sqrt((v - m)^2
 * b / s) (at most 2^depth - 1) when v > m, else a - sqrt(...) (at least 0), truncated. An image of
 * equal values (s = 0) is fatal. */
VEK_API vekImage *vekGaussianStandardization(const vekImage *img, float a, float b);
/* Number of bits of the image's maximum value (8 for 255, 9 for 256, 0 for 0 or less). */
VEK_API int vekRadiometricResolution(const vekImage *img);

VEK_END_DECLS

#endif
