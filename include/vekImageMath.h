/* Voxel-wise arithmetic on integer images (and a few float images): sums, differences, products,
 * minimum and maximum, complements, masks, binarisation, square roots, a weighted combination,
 * rounding, and statistics inside a mask or per label.
 *
 * Shared rules of the operations that return an integer image:
 * - Two-image operations first require equal domains; a mismatch is a fatal error reported under
 *   the operation's name.
 * - The result has the domain and voxel sizes of the first image.
 * - The first image is coloured when it has both Cb and Cr; the second image's colour is never
 *   looked at (except by vekImageLinearCombination). "Chroma copied": a coloured first image gives
 *   a colour result whose Cb and Cr are those of the first image. "Neutral chroma": a coloured
 *   first image gives a colour result with the neutral chroma of its bit depth. A grey first image
 *   gives a grey result. alpha is never carried over.
 * - Values are 32-bit integers with wrap-around: nothing is clipped, differences may be negative,
 *   sums may exceed the input's maximum and products may wrap.
 *
 * Every function returns a new record owned by the caller (vekDestroyImage, vekDestroyFImage,
 * vekDestroyFloatArray, vekDestroyMatrix) unless its name ends in InPlace. "Parallel" marks the
 * operations that split their voxels among OpenMP threads. */
#ifndef VEK_IMAGE_MATH_H
#define VEK_IMAGE_MATH_H

#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekMatrix.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* img1 + img2; chroma copied. */
VEK_API vekImage *vekAdd(const vekImage *img1, const vekImage *img2);
/* dst += src (dst may be src, whose values then double); dst's chroma untouched. Parallel. */
VEK_API void vekAddInPlace(const vekImage *src, vekImage *dst);
/* Adds value to every voxel of img; chroma untouched. */
VEK_API void vekAddScalarInPlace(vekImage *img, int value);
/* A copy of img (vekCopyImage) with value added to every voxel. */
VEK_API vekImage *vekAddScalar(const vekImage *img, int value);
/* img + val; chroma copied. A negative val gives the warning "Resulting image may have negative
 * values". */
VEK_API vekImage *vekAddValue(const vekImage *img, int val);
/* img + value where mask is nonzero (chroma copied there), 0 elsewhere (neutral chroma there).
 * Same warning as vekAddValue. */
VEK_API vekImage *vekAddValueInRegion(const vekImage *img, int value, const vekImage *mask);
/* img1 - img2; chroma copied. */
VEK_API vekImage *vekSub(const vekImage *img1, const vekImage *img2);
/* max(0, img1 - img2); chroma copied. Parallel. */
VEK_API vekImage *vekSubReLU(const vekImage *img1, const vekImage *img2);
/* |img1 - img2|; chroma copied. Parallel. */
VEK_API vekImage *vekAbsSub(const vekImage *img1, const vekImage *img2);
/* (img1 - img2)^2; chroma copied. Parallel. */
VEK_API vekImage *vekSquareSub(const vekImage *img1, const vekImage *img2);
/* |img|; chroma copied. */
VEK_API vekImage *vekAbs(const vekImage *img);
/* min(img1, img2) (the intersection of binary images); chroma copied. */
VEK_API vekImage *vekAnd(const vekImage *img1, const vekImage *img2);
/* max(img1, img2) (the union of binary images); chroma copied. */
VEK_API vekImage *vekOr(const vekImage *img1, const vekImage *img2);
/* 1 where img1 != img2, else 0; neutral chroma. */
VEK_API vekImage *vekXor(const vekImage *img1, const vekImage *img2);
/* img1 * img2; chroma copied. */
VEK_API vekImage *vekMult(const vekImage *img1, const vekImage *img2);
/* scalar * img; neutral chroma. Parallel. */
VEK_API vekImage *vekMultByIntScalar(const vekImage *img, int scalar);
/* img * factor as floats; voxel size 1.0. Parallel. */
VEK_API vekFImage *vekMultByScalar(const vekImage *img, float factor);
/* img * fimg as floats, with img's sizes; voxel size 1.0. fimg must have img's domain (fatal
 * otherwise). Parallel. */
VEK_API vekFImage *vekMultByFImage(const vekImage *img, const vekFImage *fimg);
/* label_img1 where the two images are equal, else 0; neutral chroma. Parallel. */
VEK_API vekImage *vekIntersec(const vekImage *label_img1, const vekImage *label_img2);
/* M - img, M being the largest value of img; chroma copied. */
VEK_API vekImage *vekComplement(const vekImage *img);
/* max(0, maxval - img); chroma copied. */
VEK_API vekImage *vekComplementToAnUpperBound(const vekImage *img, int maxval);
/* max(0, img); chroma copied. Parallel. */
VEK_API vekImage *vekReLUImage(const vekImage *img);
/* img where mask is nonzero (value and chroma), else 0 with neutral chroma. Parallel. */
VEK_API vekImage *vekMask(const vekImage *img, const vekImage *mask);
/* img where mask equals value (value and chroma), else 0 with neutral chroma. Parallel. */
VEK_API vekImage *vekObjectMask(const vekImage *img, const vekImage *mask, int value);
/* 1 where label_img is nonzero, else 0; neutral chroma. Parallel. */
VEK_API vekImage *vekBinarize(const vekImage *label_img);
/* Grey image: 255 where bin is nonzero, else 0. */
VEK_API vekImage *vekBinaryFrom1To255(const vekImage *bin);
/* Grey image: 1 where bin is nonzero, else 0. */
VEK_API vekImage *vekBinaryFrom255To1(const vekImage *bin);
/* Square root of every value, in double precision, as a float image with img1's voxel sizes; a
 * negative value gives NaN. A coloured input gives the warning "The color components are being
 * lost". */
VEK_API vekFImage *vekSQRT(const vekImage *img1);
/* Square root of every value (NaN for negative values), with fimg's voxel sizes. */
VEK_API vekFImage *vekFSQRT(const vekFImage *fimg);
/* alpha * img0 + (1 - alpha) * img1 in double precision, rounded half away from zero (values
 * beyond the int range saturate). Warns when the images' minima or maxima differ. When both are
 * coloured the chroma is combined the same way; when one is, its chroma is copied; two grey images
 * give a grey result. Voxel sizes of img0. Parallel. */
VEK_API vekImage *vekImageLinearCombination(const vekImage *img0, const vekImage *img1, double alpha);
/* Every value rounded half away from zero (2.5 -> 3, -2.5 -> -3); values beyond the int range
 * saturate and NaN gives 0. Sizes and voxel sizes of fimg. Parallel. */
VEK_API vekImage *vekRoundFImage(const vekFImage *fimg);

/* Mean of img over the voxels where mask is nonzero (every voxel for a null mask); 0 when no voxel
 * counts. A mask must have img's domain. */
VEK_API float vekMeanValue(const vekImage *img, const vekImage *mask);
/* Most frequent value over the voxels where mask is nonzero (every voxel for a null mask), the
 * smallest among equally frequent ones; 0 when no voxel counts or the maximum is 0 or less.
 * Negative values are not counted. A mask must have img's domain. */
VEK_API int vekModeValue(const vekImage *img, const vekImage *mask);
/* L + 1 entries, L the largest label: entry l is the mean of img over the voxels labelled l
 * (0 for an absent label); entry 0 holds the undivided sum of label 0's values. The images must
 * have one domain and voxel size; a negative label is a fatal error. */
VEK_API vekFloatArray *vekMeanValueInRegions(const vekImage *img, const vekImage *label_img);
/* A matrix of L + 1 rows and 2 columns: row l holds the mean and the population standard deviation
 * of img / normalization_value over label l (zeros for an absent label). Row 0 holds the undivided
 * sum and the sum of squared deviations from it. Same checks as vekMeanValueInRegions. Parallel
 * over the labels. */
VEK_API vekMatrix *vekMeanStdevValuesInRegions(const vekImage *img, const vekImage *label_img,
                                               float normalization_value);

VEK_END_DECLS

#endif
