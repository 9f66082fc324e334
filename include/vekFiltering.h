/* Neighbourhood filters: correlation with weighted kernels, rank and mode filters, the Sobel
 * gradient magnitude and local normalisation; the same correlations as one matrix product over
 * patch matrices; edge-preserving smoothing and the bilateral grid.
 *
 * The filters are correlations, not convolutions: the value at p combines weight i with the value
 * at p plus displacement i of the kernel's relation. Neighbours outside the domain are skipped and
 * the remaining weights are not renormalised. Where a result is rounded to integers it is rounded
 * half away from zero (2.5 -> 3, -2.5 -> -3); a matrix row turned back into an integer image takes
 * the integer part of value + 0.5 (-2.7 -> -2). Every function returns a new record owned by the
 * caller (vekDestroyImage, vekDestroyFImage, vekDestroyMImage, vekDestroyMImageArray,
 * vekDestroyMatrix, vekDestroyKernel, vekDestroyFileSet); no input is modified, except by the
 * rectified linear activation in place. A required argument that is null is a fatal error naming
 * the function. */
#ifndef VEK_FILTERING_H
#define VEK_FILTERING_H

#include "vekDefs.h"
#include "vekImage.h"
#include "vekKernel.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekFImage.h"
#include "vekColor.h"
#include "vekFileSet.h"
#include "vekRoi.h"

VEK_BEGIN_DECLS

/* A copy of img (sizes, voxel sizes, chroma) whose every value is the sum of K's weights times the
 * values of its in-domain neighbours, accumulated in single precision and rounded half away from
 * zero (2.5 -> 3, -2.5 -> -3). A colour image is filtered in Y, Cb and Cr (chroma kept as unsigned
 * 16-bit). Parallel. */
VEK_API vekImage *vekLinearFilter(const vekImage *img, const vekKernel *K);

/* ---- Kernel, rank and mode filters ---- */

/* vekLinearFilter at the voxels where mask (img's domain) is nonzero; every other voxel keeps the
 * input's value and chroma. Parallel. */
VEK_API vekImage *vekLinearFilterInRegion(const vekImage *img, const vekImage *mask, const vekKernel *K);
/* The unrounded correlation, in a new float image of img's sizes with voxel sizes 1. Parallel. */
VEK_API vekFImage *vekFLinearFilter(const vekFImage *img, const vekKernel *K);
/* A copy of img (voxel sizes kept) whose values at the voxels where mask is nonzero are replaced by
 * the unrounded correlation. Parallel. */
VEK_API vekFImage *vekFLinearFilterInRegion(const vekFImage *img, const vekImage *mask, const vekKernel *K);
/* The mean of the in-domain neighbourhood under Ain (summed as integers, divided in single
 * precision, rounded), in an image made by vekCreateImageFromImage (a colour input gives neutral
 * chroma). A null Ain means a circle of radius 1 (2D) or a sphere of radius 1 (3D). A voxel with
 * no in-domain neighbour (a relation without the origin) keeps its value. Parallel. */
VEK_API vekImage *vekMeanFilter(const vekImage *img, const vekAdjRel *Ain);
/* The median of the in-domain neighbourhood (the value of rank c / 2 of c values: the upper middle
 * value for an even count); a colour input's chroma is copied unfiltered. A null Ain as for
 * vekMeanFilter. A voxel with no in-domain neighbour is the fatal "k cannot be larger than the size
 * of the array". Parallel. */
VEK_API vekImage *vekMedianFilter(const vekImage *img, const vekAdjRel *Ain);
/* The median as vekMedianFilter, of a float image and of every band of a multiband image; results
 * keep the input's sizes, bands and voxel sizes. A NaN is passed over, as the poolings pass over
 * it: a window that holds NaNs gives the median of its numbers (rank k / 2 of the k others), and
 * NaN only when it holds nothing else. Ain and A are required; a voxel with no in-domain neighbour
 * keeps its value. Parallel. */
VEK_API vekFImage *vekFMedianFilter(const vekFImage *fimg, const vekAdjRel *Ain);
VEK_API vekMImage *vekMMedianFilter(const vekMImage *img, const vekAdjRel *A);
/* The most frequent value among the in-domain neighbours under A; among equally frequent values
 * the one met first in A's order wins; -1 at a voxel with no in-domain neighbour. Values must be
 * non-negative (a fatal error otherwise). img's sizes and voxel sizes; a colour input's chroma is
 * copied. */
VEK_API vekImage *vekModaFilter(const vekImage *img, const vekAdjRel *A);
/* Difference of Gaussians over vekSpheric (vekCircular for the 2D form) of radius 3 smax: the
 * Gaussian kernel of deviation min(sigma1, sigma2) minus that of max(sigma1, sigma2), each
 * normalised to sum 1 (vekGaussianKernel). Released with vekDestroyKernel. */
VEK_API vekKernel *vekDoGKernel(float sigma1, float sigma2);
VEK_API vekKernel *vekDoGKernel2D(float sigma1, float sigma2);
/* sqrt(gx^2 + gy^2 [+ gz^2]) truncated, of the rounded Sobel correlations (vekSobelXKernel2D and
 * vekSobelYKernel2D for 2D images, the 3x3x3 kernels for 3D ones). The 2D result has voxel sizes
 * 1; the 3D one keeps img's voxel sizes and, for a colour input, the z-filtered chroma. */
VEK_API vekImage *vekSobelGradientMagnitude(const vekImage *img);
/* Each value divided by the root of the summed squares of its in-domain neighbourhood under A
 * (that root taken to the nearest integer), then rescaled linearly from the range of these ratios
 * to [0, Imax] and truncated; voxels whose local norm is 0 take the ratio 0. All zeros when the
 * ratios span no more than 1e-7. Voxel sizes 1. */
VEK_API vekImage *vekNormalizeImage(const vekImage *img, const vekAdjRel *A, int Imax);

/* ---- Patch matrices and filtering by one matrix product ----
 *
 * A fast relation F (vekCreateFastAdjRel for the image's offset tables) has a frame bx, by, bz;
 * the interior is bx <= x < xsize - bx (likewise y, z) and the cropped sizes xsize - 2 bx,
 * ysize - 2 by, zsize - 2 bz. Cropping an image that has no interior is the fatal "Image is
 * smaller than the adjacency relation"; an F whose offsets could leave the image from its interior
 * (made for another image) is fatal too. Columns and voxels are in raster order, x fastest. */

/* F->n rows (one per displacement i) by the interior voxels (crop nonzero) or all voxels (crop 0,
 * frame columns 0): the value of voxel (column's voxel + dq[i]), as float. Parallel. */
VEK_API vekMatrix *vekImageToMatrix(const vekImage *img, const vekFastAdjRel *F, char crop);
VEK_API vekMatrix *vekFImageToMatrix(const vekFImage *img, const vekFastAdjRel *F, char crop);
/* A->n rows by all voxels: neighbour i of the column's voxel, 0 where it leaves the domain.
 * Parallel. */
VEK_API vekMatrix *vekImageAdjToMatrix(const vekImage *img, const vekAdjRel *A);
/* m * F->n rows, band-major (row b * F->n + i is band b at displacement i), by the interior voxels.
 * Parallel. */
VEK_API vekMatrix *vekMImageToMatrix(const vekMImage *img, const vekFastAdjRel *F);
/* One row per voxel, m * A->n columns, neighbour-major (column j * m + b is band b of neighbour
 * j); outside the domain fill_band_with[b] (m values), or 0 when fill_band_with is null.
 * Parallel. */
VEK_API vekMatrix *vekMImageToFeatureMatrix(const vekMImage *mimg, const vekAdjRel *A, const float *fill_band_with);
/* The feature matrices of the k images of the array, one under another (rows i * n to i * n + n -
 * 1 for image i), 0 outside the domain. Every image must have the first one's sizes and bands. */
VEK_API vekMatrix *vekMImageArrayToFeatureMatrix(const vekMImageArray *mimgArray, const vekAdjRel *A);
/* Kernels as matrix rows: one row of A->n weights; one row of nbands * A->n weights, band-major
 * (column b * A->n + i); one such row per kernel of a bank. */
VEK_API vekMatrix *vekKernelToMatrix(const vekKernel *K);
VEK_API vekMatrix *vekMKernelToMatrix(const vekMKernel *K);
VEK_API vekMatrix *vekMMKernelToMatrix(const vekMMKernel *k_bank);
/* A one-row matrix of xsize * ysize * zsize values as an image (the integer part of value + 0.5)
 * or a float image, voxel sizes 1. Other element counts are the fatal "Incompatible image
 * dimensions", more than one row "Invalid matrix for convertion". */
VEK_API vekImage *vekMatrixToImage(const vekMatrix *M, int xsize, int ysize, int zsize);
VEK_API vekFImage *vekMatrixToFImage(const vekMatrix *M, int xsize, int ysize, int zsize);
/* A matrix of xsize * ysize * zsize * nbands values as a multiband image: band_orientation 'r'
 * wants nbands rows (row b is band b), 'c' nbands columns (row p is voxel p); any other letter
 * gives zeros. Errors as vekMatrixToImage. */
VEK_API vekMImage *vekMatrixToMImage(const vekMatrix *M, int xsize, int ysize, int zsize, int nbands,
                                     char band_orientation);
/* As vekMatrixToMImage for nImgs images whose voxels are numbered consecutively, image after image
 * (columns for 'r', rows for 'c'). */
VEK_API vekMImageArray *vekMatrixToMImageArray(const vekMatrix *M, int nImgs, int xsize, int ysize, int zsize,
                                               int nbands, char band_orientation);
/* The correlation of img's luminance with K as one product. crop nonzero: the interior only, at
 * the cropped sizes; crop 0: every voxel, out-of-domain neighbours 0. Values are the integer part
 * of sum + 0.5; a colour input gives a colour result with the input's chroma at the same voxels.
 * 3D results keep img's voxel sizes. */
VEK_API vekImage *vekFastLinearFilter(const vekImage *img, const vekKernel *K, char crop);
/* The same for a float image through vekFImageToMatrix: without crop the frame voxels are 0. */
VEK_API vekFImage *vekFastFLinearFilter(const vekFImage *img, const vekKernel *K, char crop);
/* Multiband correlation of the interior by one product: one band, or one band per kernel of the
 * bank (its bias, whitening and mean not applied), at the cropped sizes. A kernel whose band count
 * differs from img's is the fatal "Incompatible input". 3D results keep img's voxel sizes.
 * Parallel over tiles of voxels, each multiplied on its worker's thread: the values do not depend
 * on the thread count. */
VEK_API vekMImage *vekMLinearFilter(const vekMImage *img, const vekMKernel *K);
VEK_API vekMImage *vekMMLinearFilter(const vekMImage *img, const vekMMKernel *k_bank);

/* ---- Edge-preserving smoothing ---- */

/* A copy of img whose values are weighted means of the in-domain neighbourhood under A, each
 * neighbour weighted by a spatial weight ((D - d2) / D, d2 its squared length and D their sum over
 * A) times exp(-diff^2 / (2 sigma^2)) of its value difference (for colour images the summed
 * squared differences of Y, Cb and Cr, each plane averaged with the same weights), rounded.
 * Parallel. */
VEK_API vekImage *vekSmoothImage(const vekImage *img, const vekAdjRel *A, float sigma);
/* The same at the voxels where mask is nonzero, with spatial weights 1 / (d2 + 1); other voxels
 * keep the input. */
VEK_API vekImage *vekSmoothImageInRegion(const vekImage *img, const vekImage *mask, const vekAdjRel *A, float sigma);
/* Bilateral filter of a 2D image on a grid down-sampled by s_sigma (pixels, at least 1) in space
 * and by r_sigma (on the scale [0, 1], above 0) in value. Grey values (and the R, G, B of a colour
 * image) are taken over 255 and must lie in 0..255; the result takes the integer part of the
 * filtered value times 255, with voxel sizes 1. A 3D image is the fatal "Fast bilateral filtering
 * is only defined for 2D images". */
VEK_API vekImage *vekFastBilateralFilter2D(const vekImage *img, int s_sigma, float r_sigma);
/* The same for every band of a multiband image, each mapped from its own range onto [0, 1] and
 * back (a constant band keeps its value). */
VEK_API vekMImage *vekFastMBilateralFilter2D(const vekMImage *img, int s_sigma, float r_sigma);
/* The grid engine: width * height pixels of c interleaved channels in input, values clamped to
 * [0, 1], filtered into output (the same layout; may not overlap input). Parallel. */
VEK_API void vekFastBilateralFilter2DAux(const float *input, float *output, int width, int height, int c,
                                         int s_sigma, float r_sigma);

/* ---- Layers of convolutional feature extraction ----
 *
 * Strided subsampling: with stride s >= 2 a result keeps the voxels whose coordinates are the
 * multiples 0, s, 2s, ... of s along every axis, ceil(xsize / s) x ceil(ysize / s) x
 * ceil(zsize / s) of them (quotients in single precision, never below 1; a 2D image keeps its one
 * slice), in raster order with every band, voxel sizes 1. A stride of 1 keeps every voxel; the
 * convolutions and the poolings refuse a stride below 1 ("Stride %d must be at least 1"), the
 * Array forms too when the array is empty.
 * The operators compute their values only at the voxels they keep. The Array forms return a new
 * array whose element i is the operation applied to image i (released with
 * vekDestroyMImageArray). */

/* Multiband convolution (a correlation): band k of the result at voxel p is the sum over the
 * displacements j of A and the bands b of mimg of kernels[j * m + b][k] times band b of neighbour j
 * of p (0 outside the domain), m being mimg's band count; the product of the neighbour-major feature
 * matrix (vekMImageToFeatureMatrix) and kernels, one column per output band, in single precision.
 * A kernel matrix whose row count is not m * A->n is the fatal "Cannot multiply matrices (%d,%d) *
 * (%d,%d)" of vekMultMatrices. Subsampled by the stride. Parallel over tiles of voxels, each
 * multiplied on its worker's thread: the values do not depend on the thread count. Some processors'
 * BLAS kernels order a sum by its place in the product, so that two voxels with the same
 * neighbourhood, at other places of the image, can differ in their last bits. */
VEK_API vekMImage *vekMConvolution(const vekMImage *mimg, const vekAdjRel *A, const vekMatrix *kernels, int stride);
/* vekMConvolution of every image of the array; every image must have the first one's sizes and
 * bands, and a kernel matrix of the wrong row count names the product of all images' feature
 * matrices stacked. */
VEK_API vekMImageArray *vekMConvolutionArray(const vekMImageArray *mimgArray, const vekAdjRel *A,
                                             const vekMatrix *kernels, int stride);
/* Every band's maximum (minimum) over the in-domain voxels of the circle (2D images) or sphere of the
 * given radius around each voxel, subsampled by the stride. Parallel. */
VEK_API vekMImage *vekMMaxPooling(const vekMImage *mimg, float radius, int stride);
VEK_API vekMImageArray *vekMMaxPoolingArray(const vekMImageArray *mimgArray, float radius, int stride);
VEK_API vekMImage *vekMMinPooling(const vekMImage *mimg, float radius, int stride);
VEK_API vekMImageArray *vekMMinPoolingArray(const vekMImageArray *mimgArray, float radius, int stride);
/* Region pooling: every voxel of region r of roiArray receives, band by band, the maximum of mimg
 * over the voxels of r; a voxel of several regions keeps the values of the last of them, voxels of
 * no region are 0. Null slots are skipped. The result is subsampled by the stride (a copy for
 * stride 1). A region voxel outside the image is the fatal "Invalid ROI voxel (x, y, z) in Image
 * Domain: ...", reported before anything is computed. Regions are pooled in parallel. */
VEK_API vekMImage *vekMMaxPoolingRoi(const vekMImage *mimg, const vekRoiArray *roiArray, int stride);
VEK_API vekMImageArray *vekMMaxPoolingRoiArray(const vekMImageArray *mimgArray, const vekRoiArray *roiArray,
                                               int stride);
/* Pooling over A by name: "avg_pool" gives the sum of the in-domain neighbours divided by A->n (the
 * number of displacements, so a border voxel counts its outside neighbours as 0); "max_pool" the
 * maximum of 0 and the in-domain neighbours; "no_pool", and any other text, a copy of mimg (with its
 * voxel sizes when the stride keeps every voxel). Subsampled by the stride. Parallel. */
VEK_API vekMImage *vekMPooling(const vekMImage *mimg, const char *pool_type, const vekAdjRel *A, int stride);
VEK_API vekMImageArray *vekMPoolingArray(const vekMImageArray *mimgArray, const char *pool_type, const vekAdjRel *A,
                                         int stride);
/* Rectified linear activation: every value v of band b becomes v + bias[b] when that is not
 * negative and 0 otherwise; NaN stays NaN. bias holds one value per band, or is null (no bias).
 * With inplace, mimg's values are replaced and mimg itself is returned (for the array form, every
 * image and the array itself); otherwise a new image (voxel sizes 1) or a new array. Parallel. */
VEK_API vekMImage *vekMReLU(vekMImage *mimg, const float *bias, bool inplace);
VEK_API vekMImageArray *vekMReLUArray(vekMImageArray *mimgArray, const float *bias, bool inplace);
/* A kernel matrix of nKernels random kernels over a relation of `size` displacements and nbands
 * bands: size * nbands rows, one column per kernel (the layout vekMConvolution takes). The process's
 * random generator is reseeded from the clock (seconds); values are drawn column by column as the
 * generator's integer over 2147483648.5, every column is centred to mean 0 and, unless its norm is
 * at most 1e-7, scaled to Euclidean norm 1. Released with vekDestroyMatrix. */
VEK_API vekMatrix *vekRandomKernelBankAsMatrix(int size, int nbands, int nKernels);
/* Alpha pooling of a grey image: the interior of img under A's frame (bx, by, bz) is sampled at
 * (bx + i * stride, by + j * stride, bz + k * stride), w = ceil((xsize - 2 bx) / stride) by h by d
 * samples (d = 1 for 2D images); each sample becomes the alpha-norm (sum of v^alpha over its
 * neighbours under A in the sampled image, 0 outside, then ^(1 / alpha), rounded as the integer part
 * of value + 0.5), and the w x h x d result is enlarged linearly by the integer factors xsize / w
 * and ysize / h (and zsize / d) with vekInterp2D or vekInterp, so it can be narrower than img. A
 * stride below 1 is the fatal "Stride %d must be at least 1", an alpha that is not a finite number
 * "Alpha %f is not a finite number", a colour image "It is only suitable for grayscale images"; an
 * image without interior "Image is smaller than the adjacency relation". 3D results keep img's
 * voxel sizes. */
VEK_API vekImage *vekAlphaPooling(const vekImage *img, const vekAdjRel *A, int stride, float alpha);
/* Local batch centralisation of the image files of fs, whose labels 1..c are their classes: every
 * image, converted to color_space (1 band for the grey spaces, 3 otherwise; the first image's
 * geometry and band count, 3 for a colour image and 1 otherwise, hold for every file), loses at
 * every voxel the batch mean, the average over the classes that have files of each class's local
 * mean (the box of kernel_size x kernel_size pixels summed over in-domain neighbours, divided by the
 * box's size and the class's file count). Writes each result as "<output_dir>/<name>.mimg", name
 * being the file name without directory and extension, and returns the set of their absolute
 * paths in input order (vekDestroyFileSet). Two files of one name, a label outside 1..c and a file
 * of another geometry or band count are fatal, the first before anything is written. */
VEK_API vekFileSet *vekLocalBatchCentralization(const vekFileSet *fs, int kernel_size, const char *output_dir,
                                                vekColorSpace color_space);

VEK_END_DECLS

#endif
