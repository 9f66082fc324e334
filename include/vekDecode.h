/* Adaptive decoders of FLIM activations: maps made of the weighted sum of an activation image's
 * bands, each band weighted +1, -1 or 0 per image (and, for the label decoders, per voxel), negative
 * sums clipped to 0.
 *
 * Every decoder rescales the caller's image in place, band by band, by the band's maximum value
 * (pass a copy to keep the activations). Kernel-label files are text: a count n, then n integers,
 * the label (marker class, from 1) of kernel k being the k-th; the file of a layer is
 * "<model_dir>/conv<layer>-labels.txt" when it exists, else "<model_dir>/<image>-conv<layer>-labels.txt".
 * Results are new and owned by the caller; failures are fatal (vekError). */
#ifndef VEK_DECODE_H
#define VEK_DECODE_H

#include "vekDefs.h"
#include "vekFImage.h"
#include "vekMImage.h"

VEK_BEGIN_DECLS

/* One band: sum over b of mimg[p][b] * w[b], negative sums 0, with w = AdaptiveWeightsOtsu(mimg). */
VEK_API vekMImage *vekSimpleAdaptiveDecoder(vekMImage *mimg);
/* One band per label of the layer's kernel-label file (label i + 1 in band i): AdaptiveDecoder2
 * (probability based) or AdaptiveDecoder3 (mean based) of the weights getKernelWeights gives that
 * label, over a circle of radius 1.5 (2D images) or a sphere of radius 1.74. */
VEK_API vekMImage *vekProbabilityBasedAdaptiveDecoder(vekMImage *mimg, const char *model_dir, const char *img_basename,
                                                      int layer);
VEK_API vekMImage *vekMeanBasedAdaptiveDecoder(vekMImage *mimg, const char *model_dir, const char *img_basename,
                                               int layer);

/* Band weights from Otsu thresholds (a new array of nbands floats, free()): bands are divided by
 * their maximum (a band whose maximum is not above 0 becomes 0); T is vekOtsu of the band means
 * times 255, V the variance of the means; a band weighs -1 when its mean is at least T + V and more
 * than 20% of its voxels reach its own Otsu threshold, +1 when its mean is at most T - V (T when
 * T <= 0) and fewer than 10% do, else 0. */
VEK_API float *AdaptiveWeightsOtsu(vekMImage *mimg);
/* Per-voxel decoding of the image for band weights (+1 for w > 0, the rest negative) over the circle
 * or sphere of the radius: bands with a maximum above 1e-7 are first divided by it; pos and neg are
 * the means of the positive and negative bands over the voxel's neighbours (sums divided by the
 * full tap count times the band count; 0 when there is no such band). AdaptiveDecoder2 keeps a
 * positive band where its Gaussian likelihood under (pos, var_pos) beats that under (neg, var_neg)
 * and a negative band the other way round (variances of 1e-7 or less count as 1; 1 when there is
 * no such band); AdaptiveDecoder3 keeps the positive bands where pos > neg and the negative ones
 * where pos < neg. The result is the sum of the kept bands' values with their signs, negative
 * sums 0. Parallel. */
VEK_API vekFImage *AdaptiveDecoder2(vekMImage *mimg, const float *weights, float radius);
VEK_API vekFImage *AdaptiveDecoder3(vekMImage *mimg, const float *weights, float radius);

/* The first nbands kernel labels of the layer's label file (a new array, free()); *nlabels receives
 * NumberOfTruelabels of them. A missing file (under both names) or one listing fewer than nbands
 * labels is fatal. */
VEK_API int *GetLabels(const char *model_dir, const char *img_basename, int layer, int nbands, int *nlabels);
/* The labels of a kernel-label file (a new array of the count it announces, free()). */
VEK_API int *LoadKernelLabels(const char *path);
/* The largest of the first n labels; 0 when n <= 0 or every label is below 1. */
VEK_API int NumberOfTruelabels(const int *labels, int n);
/* A new array of nbands weights (free()): +1 where labels[b] == label_index + 1, -1 elsewhere
 * (nlabels is not used). */
VEK_API float *getKernelWeights(const int *labels, int nbands, int nlabels, int label_index);

VEK_END_DECLS

#endif
