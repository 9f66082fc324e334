/* The multiband image record: several float values (bands) per voxel, with its geometry, extreme
 * values, bit depth, voxel distances, frames, tilings and files.
 *
 * The values live in one vekMatrix `data` with one row per voxel and one column per band, so the
 * band vector of voxel p is the contiguous row val[p] (val[p][b] is band b). The values are
 * therefore voxel-major: the m bands of voxel 0, then those of voxel 1, and so on; voxels are in
 * raster order, x fastest, then y, then z. This is also the order of both file forms:
 *
 * MIG file: the text "MIG\n", then "xsize ysize zsize m\n", then "dx dy dz\n" (six decimals), then
 * n * m float32 values in the machine's byte order, with nothing after them. The reader takes the
 * values from the last n * m * 4 bytes of the file.
 *
 * NumPy form: a float32 array of shape (ysize, xsize, m) for a 2-D image (zsize 1) and
 * (zsize, ysize, xsize, m) for a 3-D image, bands last.
 *
 * Every function that returns a multiband image returns a new record owned by the caller, released
 * with vekDestroyMImage; the record owns data, val, tby and tbz. Failures are fatal (vekError). */
#ifndef VEK_MIMAGE_H
#define VEK_MIMAGE_H

#include "vekAdjacency.h"
#include "vekBasicDataTypes.h"
#include "vekColor.h"
#include "vekDefs.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekMatrix.h"
#include "vekMetricLearnCore.h"
#include "vekRoi.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

typedef struct vekMImage {
    vekMatrix *data;         /* n rows (voxels) x m columns (bands), owned */
    float **val;             /* n row pointers into data: val[p] = data->val + p * m */
    int xsize, ysize, zsize; /* zsize is 1 for a 2-D image */
    float dx, dy, dz;        /* voxel size, 1.0 when created */
    int *tby;                /* ysize entries, tby[y] = y * xsize */
    int *tbz;                /* zsize entries, tbz[z] = z * xsize * ysize */
    unsigned long n;         /* number of voxels */
    unsigned long m;         /* number of bands */
} vekMImage;

/* n image slots, each null or an owned image. */
typedef struct vekMImageArray {
    vekMImage **val;
    int n;
} vekMImageArray;

/* ---- Voxel indexing: inline, unchecked. ---- */

static inline int vekMGetVoxelIndex(const vekMImage *s, vekVoxel v) { return v.x + s->tby[v.y] + s->tbz[v.z]; }

static inline bool vekIs3DMImage(const vekMImage *img) { return img->zsize > 1; }

/* ---- Construction and release. ---- */

/* An image of xsize x ysize x zsize voxels and nbands bands, every value 0, voxel size 1.0.
 * Negative sizes, or sizes whose voxel count or value count cannot be held, stop with "Cannot
 * allocate memory space". */
VEK_API vekMImage *vekCreateMImage(int xsize, int ysize, int zsize, int nbands);
/* n null slots; n <= 0 is a fatal error. Released with vekDestroyMImageArray. */
VEK_API vekMImageArray *vekCreateMImageArray(int n);
/* The same sizes, bands, voxel sizes and values. */
VEK_API vekMImage *vekCopyMImage(const vekMImage *img);
/* A copy of every image of arr; every slot must hold an image. */
VEK_API vekMImageArray *vekCopyMImageArray(const vekMImageArray *arr);
/* Frees the image and everything it owns and sets *img to null; null is ignored. */
VEK_API void vekDestroyMImage(vekMImage **img);
/* Destroys every non-null image, the slots and the record and sets *arr to null; null is ignored. */
VEK_API void vekDestroyMImageArray(vekMImageArray **arr);

/* ---- Geometry and voxel sizes. ---- */

VEK_API int vekMXSize(const vekMImage *img);
VEK_API int vekMYSize(const vekMImage *img);
VEK_API int vekMZSize(const vekMImage *img);
/* The coordinates of voxel index p (t 0). */
VEK_API vekVoxel vekMGetVoxelCoord(const vekMImage *img, int p);
/* True when v lies inside the domain (t is ignored). */
VEK_API bool vekMValidVoxel(const vekMImage *img, vekVoxel v);
/* vekMGetVoxelIndex as an exported function (for the Python module). */
VEK_API int vekMGetVoxelIndex_pyvek(const vekMImage *s, vekVoxel v);
/* Copy dx, dy and dz from the first image into the second. */
VEK_API void vekMCopyVoxelSize(const vekMImage *src, vekMImage *dst);
VEK_API void vekMCopyVoxelSizeFromImage(const vekImage *img, vekMImage *mimg);
VEK_API void vekMCopyVoxelSizeToImage(const vekMImage *mimg, vekImage *img);

/* ---- Values and distances. ---- */

/* Sets every band of every voxel to value (in place). */
VEK_API void vekSetMImage(vekMImage *img, float value);
/* The largest (smallest) value of band `band`, or of all bands when band < 0; -3.4028235e38
 * (+3.4028235e38) for an image without voxels. A band at or beyond m is a fatal error. */
VEK_API float vekMMaximumValue(const vekMImage *img, int band);
VEK_API float vekMMinimumValue(const vekMImage *img, int band);
/* Bit depth (1, 8, 12, 16 or 32) of the largest band maximum, each maximum truncated to an integer;
 * an image without bands or with a negative maximum stops in vekNormalizationValue. */
VEK_API int vekMImageDepth(const vekMImage *img);
/* Squared Euclidean distance between the band vectors of voxels p and q, and its square root. */
VEK_API float vekMImageSqDist(const vekMImage *img, int p, int q);
VEK_API float vekMImageDist(const vekMImage *img, int p, int q);

/* ---- Frames. ---- */

/* The image enlarged by sx voxels on both x sides, sy on both y sides and, for a 3-D image only, sz
 * on both z sides, the frame holding `value` in every band. A 3-D result keeps the voxel sizes, a
 * 2-D result has voxel size 1.0. Negative widths are a fatal error. Parallel. */
VEK_API vekMImage *vekMAddFrame(const vekMImage *img, int sx, int sy, int sz, float value);
/* The interior left after removing sx, sy and (3-D only) sz voxels from both sides of each axis;
 * the inverse of vekMAddFrame. Voxel sizes are kept for a 3-D image only. Parallel. */
VEK_API vekMImage *vekMRemFrame(const vekMImage *img, int sx, int sy, int sz);

/* ---- Tilings. ---- */

/* The tiling of the whole domain divided equally along each axis
 * (vekBoundingBoxImageTilesByEquallyDividingAxes). Released with vekDestroyImageTiles. */
VEK_API vekImageTiles *vekMImageTilesByEquallyDividingAxes(const vekMImage *img, int ntiles_x, int ntiles_y,
                                                          int ntiles_z);
/* A label image of the domain where the voxels of tile i get label i + 1, the tiles being those of
 * vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize with a maximum size of n / n_tiles voxels.
 * n_tiles <= 0 and a null image are fatal errors. Parallel over the tiles. */
VEK_API vekImage *vekMImageTilesToLabelImage(const vekMImage *img, int n_tiles);

/* ---- Regions of interest. ---- */

/* The band vectors of the ROI's voxels, in the ROI's order, placed in index order into a zero image
 * of the size of the ROI's box with img's band count: exactly the box's content for a ROI that
 * lists every voxel of its box in index order. A voxel outside img is a fatal error (of
 * vekMaskFromRoi). Parallel. */
VEK_API vekMImage *vekMExtractRoiNoBkgd(const vekMImage *img, const vekRoi *roi);

/* ---- Files. ---- */

/* Writes the MIG file to the plain path `filename`. */
VEK_API void vekWriteMImage(const vekMImage *mimg, const char *filename);
/* Reads a MIG file from the plain path `filename`. Sizes and band counts below 1, or more values
 * than the file holds, are fatal errors. */
VEK_API vekMImage *vekReadMImage(const char *filename);
/* Reads the NumPy form (3 axes: a 2-D image, 4 axes: a 3-D image) from a printf-style path; other
 * numeric dtypes are converted to float, arrays in Fortran order are transposed into the layout
 * above. An array without values is a fatal error. Voxel size 1.0. */
VEK_API vekMImage *vekReadMImageFromNumPy(const char *npy_path, ...) VEK_PRINTF(1, 2);
/* Writes the NumPy form (float32) to a printf-style path ending with ".npy"; the directory is not
 * created. */
VEK_API void vekWriteMImageAsNumPy(const vekMImage *mimg, const char *npy_path, ...) VEK_PRINTF(2, 3);
/* The MIG images of files first..last of fs, in that order; last < first is a fatal error. Released
 * with vekDestroyMImageArray. */
VEK_API vekMImageArray *vekReadMImageBatch(const vekFileSet *fs, int first, int last);
/* Writes image i - first of batch to "<out_path>/<name>.mimg" for i from first to last, name being
 * file i of fs without its directory and ".mimg" suffix. */
VEK_API void vekWriteMImageBatch(const vekMImageArray *batch, const vekFileSet *fs, int first, int last,
                                 const char *out_path);

/* ---- Conversions between images and multiband images. ---- */

/* NV, the normalisation value of an integer image, is vekNormalizationValue of its largest value (the
 * luminance of a colour image); normalised bands are divided by NV in float.
 *
 * The image in colour space color_space (YCbCr_CSPACE .. HSV_CSPACE): one band for GRAY_CSPACE and
 * GRAYNorm_CSPACE, three otherwise. A grey image asked for a colour space is first shown in the
 * pseudo-colours of vekBlueToRedColorTable(NV) (which reseeds the process-wide random generator) and
 * the result then has voxel size 1.0; otherwise the voxel sizes of img are kept. Any other code is
 * a fatal error. Parallel. */
VEK_API vekMImage *vekImageToMImage(const vekImage *img, vekColorSpace color_space);
/* Band `band` linearly rescaled from its range to [0, Imax] (truncated), voxel sizes kept. A
 * constant band prints "Image is empty: max = ... and min = ..." on standard output and gives
 * zeros; a band outside 0..m-1 is a fatal error. Released with vekDestroyImage. */
VEK_API vekImage *vekMImageToImage(const vekMImage *img, int Imax, int band);
/* Writes band b as the binary PGM "<base_filename>-<b>.pgm", rescaled to [0, 255], for every b. */
VEK_API void vekWriteMImageBands(const vekMImage *mimg, const char *base_filename);
/* A one- or three-band image converted pixel by pixel (vekConvertPixelColorSpace) from in_cspace to
 * out_cspace, with NV taken from the image's largest value; one band in and out for the grey
 * spaces. A copy when the spaces are equal; voxel size 1.0 otherwise. Band counts other than 1 or
 * 3, and spaces that do not match the band counts, are fatal errors. */
VEK_API vekMImage *vekMConvertColorSpace(const vekMImage *mimg, vekColorSpace in_cspace, vekColorSpace out_cspace);
/* The n integer images that follow n (vekImage *), of one domain and voxel size, as bands 0..n-1 of
 * one image (voxel size 1.0); n < 1 and differing domains or voxel sizes are fatal errors. */
VEK_API vekMImage *vekStackGrayImages(int n, ...);

/* ---- Feature images. ---- */

/* Normalised features of every voxel: for a colour image the Lab colour of vekYCbCrtoLabNorm2 (3
 * bands, or with A of k displacements 3k bands, bands 3j..3j+2 from displacement j), for a grey image
 * value / NV (1 band, or k bands with A). Neighbours outside the domain give 0. With label_img
 * (same domain, or a fatal error), voxels of label 0 stay 0. With voxel_coord, the result is
 * vekExtendMImageByVoxelCoord of the features with k (1 without A) and normalisation. A and
 * label_img may be null. Voxel size 1.0; parallel. */
VEK_API vekMImage *vekExtractImageFeatures(const vekImage *img, const vekImage *label_img, const vekAdjRel *A,
                                           bool voxel_coord);
/* mimg with one more band holding img's values; the domains must agree. */
VEK_API vekMImage *vekExtendMImageByImage(const vekMImage *mimg, const vekImage *img);
/* The bands of mimg1 followed by those of mimg2 (same domain), voxel sizes of mimg1. */
VEK_API vekMImage *vekExtendMImageByMImage(const vekMImage *mimg1, const vekMImage *mimg2);
/* k * m bands for a relation of k displacements: band j + i * k holds band i of the voxel at
 * displacement j, the voxel's own value where the displacement leaves the domain. Parallel. */
VEK_API vekMImage *vekExtendMImageByAdjacency(const vekMImage *mimg, const vekAdjRel *A);
/* A one-band image with a second band holding its local binary pattern over A: bit i - 1 of the code
 * is set when the voxel at displacement i (i >= 1, inside the domain) is strictly brighter. With
 * normalize, the codes are divided by the image's largest code when that is nonzero. More than one
 * band, or more than 33 displacements (32 bits), is a fatal error. Parallel. */
VEK_API vekMImage *vekExtendMImageByLBP(const vekMImage *mimg, const vekAdjRel *A, bool normalize);
/* The bands of vekExtendMImageByAdjacency followed by x, y and z, divided by the largest of the
 * three sizes when normalize_voxel_coord is set. Parallel. */
VEK_API vekMImage *vekExtendMImageByAdjacencyAndVoxelCoord(const vekMImage *mimg, const vekAdjRel *A,
                                                           bool normalize_voxel_coord);
/* m + 2 * n_adj_voxels bands (m + 3 * n_adj_voxels for a 3-D image): the input bands, then x and y
 * (and z) divided by the largest size when normalize_voxel_coord is set; the further coordinate
 * bands stay 0. With label_img, voxels of label 0 stay 0 in every band. Parallel. */
VEK_API vekMImage *vekExtendMImageByVoxelCoord(const vekMImage *mimg, const vekImage *label_img, int n_adj_voxels,
                                               bool normalize_voxel_coord);
/* Voxel p of emimg: the bands of voxel p of mimg, then its x / norm and y / norm (and z / norm in
 * 3-D) from band m on. */
VEK_API void vekExtendMVoxelFeatVector(vekMImage *emimg, const vekMImage *mimg, int p, int n_adj_voxels, float norm);
/* Band `band` of voxel p of mimg becomes value(q) of img divided by NV. */
VEK_API void vekCopyVoxelToMImageGRAYNorm(vekMImage *mimg, int p, const vekImage *img, int q, int band, long NV);
/* Bands band..band+2 of voxel p of mimg become vekYCbCrtoLabNorm2 of the colour of voxel q of img. */
VEK_API void vekCopyVoxelToMImageLAB2Norm(vekMImage *mimg, int p, const vekImage *img, int q, int band, long NV);

/* ---- Basins, border probabilities and seed sampling. ----
 *
 * Seed images are integer images of the multiband image's domain holding 1 at each seed; masks are
 * integer images of the same domain (not compared). The random samplers draw from the process-wide
 * generator (vekRandomSeed) on the caller's thread, so a run is reproducible from a given seed.
 * Every result below has voxel size 1.0 and is released with vekDestroyImage (vekDestroyMImage for
 * vekGradientVector). */

/* Basins: the sum over the displacements i >= 1 of A inside the domain of w_i times the sum of the
 * absolute band differences, w_i = D / |d_i| normalised to sum 1 (D the length of A's largest shifts
 * per axis), rounded. Parallel. */
VEK_API vekImage *vekMImageBasins(const vekMImage *img, const vekAdjRel *A);
/* Gradient magnitude sqrt(sum of squared band differences over A) / |A| rescaled to [0, Imax] and
 * rounded; 0 everywhere when every voxel has the same magnitude. Parallel. */
VEK_API vekImage *vekMImageGradient(const vekMImage *img, const vekAdjRel *A, int Imax);
/* Gradient vectors of an integer image: the sum over the displacements of the unit displacement
 * times the value difference, 2 bands (x, y) for a 2-D image and 3 otherwise. Only voxels where mask
 * (null: every voxel) is nonzero are computed; the others stay 0. Parallel. */
VEK_API vekMImage *vekGradientVector(const vekImage *img, const vekImage *mask, const vekAdjRel *A);
/* Border probability 0..100: the basins over vekCircular(1.5) (vekSpheric(1.7320508) in 3-D) divided
 * by their maximum; 0 everywhere when every basins value is 0. */
VEK_API vekImage *vekBorderProbImage(const vekMImage *mimg);
/* Region probability 0..100: 100 minus the scaled basins over vekCircular(1.4142135)
 * (vekSpheric(1.7320508) in 3-D); 100 everywhere when every basins value is 0. */
VEK_API vekImage *vekRegionProbImage(const vekMImage *mimg);
/* 100 at every voxel of the domain. */
VEK_API vekImage *vekUniformProbImage(const vekMImage *mimg);
/* Up to nsamples random voxels where mask1 is positive, no two of them closer than the spacing
 * relation (a circle or sphere whose radius follows the mask's box and nsamples), after at most
 * 100 * nsamples draws on the mask. A mask without positive voxels, or nsamples <= 0, gives no
 * seeds. */
VEK_API vekImage *vekSelectNSamplesFromMask(const vekMImage *img, const vekImage *mask1, int nsamples);
/* The same, a voxel of border probability k (vekBorderProbImage) becoming a candidate on its
 * (k + 1)-th draw at the earliest. */
VEK_API vekImage *vekSelectNonBorderVoxels(const vekMImage *mimg, const vekImage *mask, int nsamples);
/* Points of a regular grid of about nsamples points over the box of the mask's nonzero voxels, each
 * point where the mask is nonzero moved to its neighbour of lowest border probability inside the
 * mask. An empty mask, or nsamples <= 0, gives no seeds. */
VEK_API vekImage *vekGridSampling(const vekMImage *img, const vekImage *mask, int nsamples);
/* The quadrants (octants in 3-D) sampled with shares of nsamples by their entropy of band 0: those
 * whose entropy exceeds the mean plus one deviation by vekAltMixedSamplingSecondStage, the others by
 * vekGridSampling. */
VEK_API vekImage *vekAltMixedSampling(const vekMImage *img, const vekImage *mask, int nsamples);
/* The quadrants (octants) each sampled by vekGridSampling with its share of nsamples by entropy. */
VEK_API vekImage *vekAltMixedSamplingSecondStage(const vekMImage *mimg, const vekImage *mask, int nsamples);
/* Shannon entropy of the n values over bins of width about 5 (at least one bin), divided by ln n;
 * 0 for n <= 1. */
VEK_API float vekNormalizedShannonEntropy(const float *values, int n);

/* ---- Band transforms and filters. ----
 *
 * A linear map L of m bands to k bands is a row-major k x m double array: voxel p's new band vector
 * is L applied to its old one. Results have the input's domain and voxel size 1.0. */

/* Multiplies every value by `value`, in place. Parallel. */
VEK_API void vekMultMImageByScalar(vekMImage *mimg, float value);
/* The image of nrows bands L (nrows x ncols) * v(p) of every voxel (single precision); ncols must
 * equal m. */
VEK_API vekMImage *vekTransformMImage(const vekMImage *mimg, const double *L, int nrows, int ncols);
/* One band per row of omega: scale * (omega * k(p)), k(p) being the kernel values K(v(p), t_i,
 * param1, param2) of the voxel's bands against every training sample t_i (the rows of train_data,
 * of m columns); omega must have one column per training sample. Parallel. */
VEK_API vekMImage *vekKernelTransformMImage(const vekMImage *input, const vekDoubleMatrix *train_data,
                                            const vekDoubleMatrix *omega, vekKernelFunction *K, double param1,
                                            double param2, float scale);
/* The image of d_out bands of the linear map learned by neighbourhood components analysis from the
 * voxels of obj (label 1, in list order) and then of bkg (label 0), n_iters steps of rate learn_rate
 * (vekNeighCompAnalysis; draws from the process-wide random generator). Both sets empty is a fatal
 * error. */
VEK_API vekMImage *vekBinarySetsNCA(const vekMImage *mimg, const vekSet *obj, const vekSet *bkg, int d_out,
                                    int n_iters, double learn_rate);
/* Every value replaced by the centre of its bin among bins_per_band equal bins of [lower_bound,
 * upper_bound); values outside take the first or last bin. bins_per_band < 1 is a fatal error. */
VEK_API vekMImage *vekColorQuantization(const vekMImage *input, float lower_bound, float upper_bound,
                                        int bins_per_band);
/* Every band minus its mean over the voxels. */
VEK_API vekMImage *vekMImageCentralize(const vekMImage *mimg);
/* Every band smoothed within each slice by Gaussian weights exp(-|d|^2 / (2 stddev^2)) over
 * vekCircular(radius), normalised to sum 1; neighbours outside the domain are left out without
 * renormalising. Parallel. */
VEK_API vekMImage *vekMGaussianFilter(const vekMImage *mimg, float radius, float stddev);
/* Divides, in place, every value by the range (maximum - minimum) of its band, or with single_max
 * by the range of all bands together; the minimum is not subtracted. A band without range is left
 * as it is. */
VEK_API void vekRescaleMImage(vekMImage *mimg, bool single_max);

VEK_END_DECLS

#endif
