/* Per-superpixel saliency values and their conversions to and from images.
 *
 * A superpixel partition is a label image whose labels 1 to n (n its largest label) name the
 * superpixels; every voxel must hold a label of at least 1, and an operation given a voxel below 1
 * stops with an error naming it. A vekSaliencyArray holds one float per superpixel, superpixel l
 * at val[l - 1], and the label image it refers to, which it borrows (never frees or copies).
 *
 * Min-max normalisation, as the builders here and in vekSaliencyPriors.h use it: with M the largest
 * value (a running maximum from 0 unless said otherwise) and m the smallest, every value becomes
 * (v - m) / (M - m); when M equals m every value becomes 1. A label that no voxel holds takes no
 * part in it and gets 0. */
#ifndef VEK_SALIENCY_ARRAY_H
#define VEK_SALIENCY_ARRAY_H

#include "vekDefs.h"
#include "vekImage.h"

VEK_BEGIN_DECLS

typedef struct vekSaliencyArray {
    float *val;
    long n;
    vekImage *superpixel_labels;
} vekSaliencyArray;

/* A new array of n zeros without a label image (vekDestroySaliencyArray). */
VEK_API vekSaliencyArray *vekCreateSaliencyArray(long n);
/* Frees the values and the record (not the label image) and sets *sal to null; a null sal or
 * *sal is ignored. */
VEK_API void vekDestroySaliencyArray(vekSaliencyArray **sal);
/* A new array with sal's n and values; its superpixel_labels is null. */
VEK_API vekSaliencyArray *vekCopySaliencyArray(const vekSaliencyArray *sal);
/* The mean of image over each superpixel, min-max normalised; the result refers to
 * superpixel_labels. Both images must share one domain. */
VEK_API vekSaliencyArray *vekSaliencyPriorFromImage(vekImage *superpixel_labels, const vekImage *image);
/* A new image made like superpixel_labels (vekCreateImageFromImage) where each voxel holds
 * (int)(255 * v), v the value of its superpixel: truncated toward zero, NaN giving 0 and values
 * beyond the int range the nearest int. Every label must lie in 1..sal->n. */
VEK_API vekImage *vekSaliencyImageFromArray(const vekSaliencyArray *sal, const vekImage *superpixel_labels);

VEK_END_DECLS

#endif
