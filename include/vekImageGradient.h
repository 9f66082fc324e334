/* Gradients, basins and channel images: the basins image (the usual arc weights of watersheds and
 * superpixel methods) and its complement, a Gaussian-weighted gradient magnitude, second
 * derivatives (Hessian images), single colour channels, and small utilities: the display range,
 * heat-map colour coding, region borders, superpixel sizes, the labelled voxels beside a path and
 * synthetic test images.
 *
 * Every operator leaves its input unchanged and returns a new record owned by the caller, released
 * with vekDestroyImage (vekDestroyHessianImage for the Hessian record). A null relation makes an
 * operator use its default one (2-D means zsize below 2):
 *   vekImageBasins, vekImageDomes: vekCircular(1.5) in 2-D, vekSpheric(1.0) in 3-D;
 *   vekImageGradientMagnitude, vekRegionBorders: vekCircular(1.0) in 2-D, vekSpheric(1.0) in 3-D.
 * Failures are fatal (vekError). */
#ifndef VEK_IMAGE_GRADIENT_H
#define VEK_IMAGE_GRADIENT_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* Second derivatives of one image; each slot is null when not computed (2-D images fill Ixx, Iyy
 * and Ixy only). The record owns its images. */
typedef struct vekHessianImage {
    vekImage *Ixx, *Iyy, *Izz, *Ixy, *Ixz, *Iyz;
} vekHessianImage;

/* Basins: at each voxel p the sum over the displacements i >= 1 of A whose neighbour q lies in the
 * domain of w[i] |I(q) - I(p)|, the weights falling with the displacement's length and summing to
 * 1 over the relation (neighbours outside the domain add nothing, so border values are smaller).
 * A colour image adds |dY| + |dCb| + |dCr|. Rounded to the nearest integer; voxel size 1.0. Ain is
 * copied, never changed. Parallel. */
VEK_API vekImage *vekImageBasins(const vekImage *img, const vekAdjRel *Ain);
/* vekComplement of vekImageBasins(img, Ain). */
VEK_API vekImage *vekImageDomes(const vekImage *img, const vekAdjRel *Ain);
/* Magnitude of the Gaussian-weighted sum of d * (I(q) - I(p)) over the displacements d of A,
 * truncated; the largest of the Y, Cb and Cr magnitudes for a colour image. Voxel sizes of img.
 * Parallel. */
VEK_API vekImage *vekImageGradientMagnitude(const vekImage *img, const vekAdjRel *Ain);
/* The grey levels where the cumulative histogram first exceeds 2 % (*lower) and last stays below
 * 99.8 % (*upper); an output for which no level qualifies is left unchanged (a constant image
 * sets *lower only). */
VEK_API void vekGetDisplayRange(const vekImage *img, int *lower, int *upper);

/* Grey copy of the luminance (val), with img's voxel sizes. vekImageGray is the same operation. */
VEK_API vekImage *vekLuminance(const vekImage *img);
VEK_API vekImage *vekImageGray(const vekImage *img);
/* The Cb (Cr) plane as values, with img's voxel sizes; fatal "There is no color component" when
 * the plane is absent. */
VEK_API vekImage *vekImageCb(const vekImage *img);
VEK_API vekImage *vekImageCr(const vekImage *img);
/* One channel of every voxel's RGB (or HSV) form at the normalisation value of img's maximum, with
 * img's voxel sizes; fatal "There are no color components" unless img is coloured. */
VEK_API vekImage *vekImageRed(const vekImage *img);
VEK_API vekImage *vekImageGreen(const vekImage *img);
VEK_API vekImage *vekImageBlue(const vekImage *img);
VEK_API vekImage *vekImageHue(const vekImage *img);
VEK_API vekImage *vekImageSaturation(const vekImage *img);
/* Heat-map colour image of the grey values, (v - min) / (max - min) mapped through
 * vekHeatColorMapping at scale 255 (65535 when the maximum exceeds 255); a constant image maps
 * every voxel to the colour of 0. Voxel size 1.0. */
VEK_API vekImage *vekColorCoding(const vekImage *img);
/* Each labelled voxel that has a differently labelled neighbour (background included) under the
 * default relation keeps its label; every other voxel is 0. */
VEK_API vekImage *vekRegionBorders(const vekImage *label_img);
/* Number of voxels whose value equals label. */
VEK_API int vekGetSuperpixelSize(const vekImage *label_img, int label);
/* For every step between consecutive voxel indices of path, the voxels beside the step
 * (vekSidePixelsWithJitter with jitter 5 and distance sqrt(2)) that lie in the domain are inserted
 * into *obj when labelled (nonzero in label) and into *bkg otherwise. Both sets are first set to
 * empty; a null path leaves them as they were. Draws from the process-wide generator. */
VEK_API void vekGetLabeledPathSides(const vekImage *label, const vekSet *path, vekSet **obj, vekSet **bkg);

/* (int)(maxval * exp(-|v - mean|^2 / (2 stdev^2))) at every voxel v; stdev^2 <= 0 is fatal. */
VEK_API vekImage *vekCreateGaussian(int xsize, int ysize, int zsize, vekVoxel mean, float stdev, int maxval);
/* An image whose histogram over 0..maxval follows a Gaussian (two for the second form): the
 * voxels, in index order, take the levels in increasing order, each level as many voxels as the
 * rounded-up count the Gaussian gives it, until every voxel is set. A mean outside [0, maxval] and
 * a deviation of 0 (or one so small that no level gets a count) are fatal. */
VEK_API vekImage *vekCreateImageWithGaussianHistogram(int xsize, int ysize, int zsize, int maxval, float mean,
                                                      float stdev);
VEK_API vekImage *vekCreateImageWithTwoGaussiansHistogram(int xsize, int ysize, int zsize, int maxval, float mean1,
                                                          float stdev1, float mean2, float stdev2);

/* A record with six null slots. */
VEK_API vekHessianImage *vekCreateHessianImage(void);
/* Destroys the images present and the record, and sets *H to null; a null address or record is
 * ignored. */
VEK_API void vekDestroyHessianImage(vekHessianImage **H);
/* Second derivatives by repeated filtering with the 3x3x3 Sobel kernels (each step rounds to
 * integers): Ixx = X(X(img)), Iyy = Y(Y(img)), Ixy = Y(X(img)), and in 3-D Izz, Ixz = Z(X(img)),
 * Iyz = Z(Y(img)). */
VEK_API vekHessianImage *vekHessianImageBySobel(const vekImage *img);
/* Correlation of img with the Gaussian second-derivative kernels of vekGaussianHessianKernels
 * (radius, stdev): Ixx, Ixy, Iyy in 2-D, all six in 3-D. */
VEK_API vekHessianImage *vekHessianImageByGaussian(const vekImage *img, float radius, float stdev);

VEK_END_DECLS

#endif
