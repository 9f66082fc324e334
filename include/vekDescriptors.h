/* Feature vectors: the record that descriptors return, and its labelled record form appended to
 * open feature files (the per-position records of multiband image patches are written this way).
 *
 * A labelled feature record is a 32-bit integer 0, a 32-bit integer label, then the n values as
 * 32-bit floats, in the machine's byte order (little-endian on the target): 4 (n + 2) bytes, with no
 * separator between records. */
#ifndef VEK_DESCRIPTORS_H
#define VEK_DESCRIPTORS_H

#include <stdbool.h>
#include <stdio.h>

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekAdjacency.h"

VEK_BEGIN_DECLS

/* n float values; the record and its values are zero-allocated. */
typedef struct vekFeatures {
    float *val;
    int n;
} vekFeatures;

/* A new record of n zeroed values, released with vekDestroyFeatures. A negative n is the fatal
 * "Cannot allocate memory space". */
VEK_API vekFeatures *vekCreateFeatures(int n);
/* Frees the values and the record; *feats becomes null. A null pointer, a null record and a
 * zero-filled record are accepted. */
VEK_API void vekDestroyFeatures(vekFeatures **feats);
/* Appends one labelled record of feats to the open binary stream fp (at its current position). It
 * takes no lock: callers writing from several threads serialise the calls. A null record or stream
 * and a short write are fatal. */
VEK_API void vekWriteFeaturesInFile(const vekFeatures *feats, int label, FILE *fp);

/* ---- Raw feature files: the n values as 32-bit floats in the machine's byte order, no header ---- */

/* A new record of the file's size / 4 values. Prints "file_size: <bytes> bytes" on standard output.
 * Fatal: a null path ("filename is NULL"), a file whose status cannot be read, a size that is not a
 * multiple of 4, a file that cannot be opened ("Cannot open file <path>") or is read short. */
VEK_API vekFeatures *vekReadFeatures(const char *filename);
/* Creates or replaces the file and writes the n values. Fatal: a null record or path, a file that
 * cannot be opened ("Cannot open file <path>: <reason>"), a short write ("Cannot write file <path>:
 * <reason>"), the reason the system's. */
VEK_API void vekWriteFeatures(const vekFeatures *feats, const char *filename);

/* ---- Vectors and simple features (new records, vekDestroyFeatures) ---- */

/* The values of the n_array records of array concatenated in array order; n_array < 1 gives an
 * empty record (n 0). */
VEK_API vekFeatures *vekJoinFeatures(vekFeatures *const *array, int n_array);
/* The sum of |feat1[i] - feat2[i]| in single precision; records of different lengths are the fatal
 * "Features are not compatible". */
VEK_API float vekFeatDistL1(const vekFeatures *feat1, const vekFeatures *feat2);
/* The uniform colour quantiser with b = bins_per_band bins per channel over [0, nv],
 * nv = normalization_value >= 0: a colour voxel's R, G, B (vekYCbCrtoRGB at nv) become
 * q = (c * b) / (nv + 1) (integer division) and the index q_R + b q_G + b^2 q_B; a grey voxel v gives
 * (v * b) / (nv + 1). A new image of img's sizes (voxel sizes 1, no chroma) of the indices. Parallel. */
VEK_API vekImage *vekQuantize(const vekImage *img, int bins_per_band, int normalization_value);
/* The n * m values of a multiband image, voxel-major (entry p * m + b is band b of voxel p). */
VEK_API vekFeatures *vekMImageToFeatures(const vekMImage *img);
/* The n values of img (luminance) each divided in single precision by the image's maximum; all
 * zeros when the maximum is 0. */
VEK_API vekFeatures *vekExtractBrightness(const vekImage *img);
/* vekExtractBrightness of vekImageGradientMagnitude(img, A) (A may be null: its default relation). */
VEK_API vekFeatures *vekExtractGradient(const vekImage *img, const vekAdjRel *A);
/* Values along the segment from P1 towards P2: with d = P2 - P1 and its dominant axis (x when
 * |dx| >= |dy| and |dx| >= |dz|, else y when |dy| >= |dz|, else z), (int)(|d_dominant| + 1) samples
 * at P1 + i step, step being +-1 along the dominant axis and d_other / |d_dominant| along the
 * others (one sample at P1 when d is almost zero), each vekImageValueAtPoint. P2 is reached only
 * when the dominant difference is an integer. End points that do not round into the domain are
 * the fatal "Line has end point(s) outside the image domain". */
VEK_API vekFeatures *vekIntensityProfile(const vekImage *img, vekPoint P1, vekPoint P2);

/* ---- Local binary patterns ----
 *
 * The code of voxel p under a relation of displacements 0 (the origin) to n - 1 has bit j - 1 set
 * when the neighbour at displacement j lies in the domain and its value (luminance) is strictly
 * greater than p's. Relations of more than 31 neighbours are refused (codes fill an int). */

/* The codes of every voxel, in an image made by vekCreateImageFromImage(img). Parallel. */
VEK_API vekImage *vekLocalBinaryPattern(const vekImage *img, const vekAdjRel *A);
/* vekExtractBrightness of vekImageGradientMagnitude(vekLocalBinaryPattern(img, A), A). */
VEK_API vekFeatures *vekExtractLBP(const vekImage *img, const vekAdjRel *A);
/* LBP on three orthogonal planes of a grey volume: a new array (vekDestroyImageArray) of three code
 * volumes, each voxel coded within its XY, ZX and YZ slice (the slices of vekGetXYSlice,
 * vekGetZXSlice, vekGetYZSlice) under vekCircular(1.4142135), 8 neighbours in the disk's order.
 * Fatal: zsize < 2 ("Input image is no 3D."), a colour image ("Input image must be in
 * grayscale."). Parallel. */
VEK_API vekImageArray *vek3DLBPTOP(const vekImage *img);
/* The XY, ZX and YZ histograms (vekCalcGrayImageHist over [0, 255], mask may be null) of the
 * vek3DLBPTOP codes, side by side: 3 n_bins values. n_bins above 256 warns and goes on; below 1 is
 * fatal. */
VEK_API vekFeatures *vekExtract3DLBPTOPFeats(const vekImage *img, const vekImage *mask, int n_bins,
                                             bool normalize_histograms);
/* One row per label 0..L of label_img (vekCalcGrayImageHistForLabels): label l's XY, ZX and YZ
 * histograms side by side, (L + 1) x 3 n_bins (vekDestroyMatrix). Bins as vekExtract3DLBPTOPFeats. */
VEK_API vekMatrix *vekExtract3DLBPTOPFeatsForLabels(const vekImage *img, const vekImage *label_img, int n_bins,
                                                    bool normalize_histograms);
/* Volume LBP: 14-bit codes under the relation of the origin and, in bit order, (0, 0, -1); for
 * dz = -1, 0, 1 in turn (1, 0, dz), (0, -1, dz), (-1, 0, dz), (0, 1, dz); then (0, 0, 1). Parallel. */
VEK_API vekImage *vekVLBP(const vekImage *img);
/* The histogram of the VLBP codes over [0, 16384] (mask may be null) in n_bins bins (16384 when
 * n_bins <= 0; above 16385 warns and goes on). */
VEK_API vekFeatures *vekExtractVLBPFeats(const vekImage *img, const vekImage *mask, int n_bins, bool normalize_hist);
/* One row per label 0..L of label_img of the VLBP code histograms, (L + 1) x n_bins (16384 when
 * n_bins < 1). Also writes the code image to tmp/vlbp.nii.gz, relative to the working directory
 * (created when missing); a failed write only warns, and leaves a file there as it was, but for one
 * written in place (a symbolic link, a device, a file with other hard links: see
 * vekWriteStringToFile), which keeps what reached it. Calls on
 * several threads write that file one at a time, so that it holds the whole code image of one of
 * them. */
VEK_API vekMatrix *vekExtractVLBPFeatsForLabels(const vekImage *img, const vekImage *label_img, int n_bins,
                                                bool normalize_hist);

/* ---- Border/interior colour classification (BIC) ----
 *
 * Colours are quantised by vekQuantize (b bins per channel: nb = b^3 indices for colour images, b
 * for grey ones) at the normalisation value of the image's maximum. With vekCircular(1.0) in 2-D
 * and vekSpheric(1.0) in 3-D, a voxel is interior when all its neighbours lie inside the image and
 * share its label and its index, else it is a border voxel. A histogram count c of a region of t
 * voxels is coded vekComputeLog2ForBIC(c / max(1, t) * 255). Grey values and labels must not be
 * negative. */

/* 0 when |x| <= 1e-7, else 1 for x < 1, 2 for x < 2, 3 for x < 4, ... 8 for x < 128, 9 up to 255;
 * x outside [0, 255] is the fatal "Input value %f must be in [0, 255]". */
VEK_API int vekComputeLog2ForBIC(float x);
/* One row per label 0..L of label_img (img's domain): the border histogram codes in columns 0..nb-1
 * and the interior ones in nb..2nb-1, as floats 0..9 ((L + 1) x 2 nb, vekDestroyMatrix). Counting
 * runs on the caller's thread, the coding in parallel over the labels. */
VEK_API vekMatrix *vekExtractBICForLabels(const vekImage *img, const vekImage *label_img, int n_bins_per_channel);
/* The 2 nb codes of the voxels where mask (may be null: every voxel) is nonzero; all zeros for a
 * mask without a nonzero voxel. */
VEK_API vekFeatures *vekExtractBIC(const vekImage *img, const vekImage *mask, int n_bins_per_channel);
/* vekExtractBIC of each band rescaled to [0, 255] (vekMImageToImage), 2 bins codes per band, band
 * after band. */
VEK_API vekFeatures *vekMExtractBIC(const vekMImage *img, int bins);

/* New image of img's domain (grey) whose every voxel holds the mean of its cluster (truncated) among
 * nclusters clusters of the grey values: unsupervised OPF over the one-dimensional k-nearest-
 * neighbour graph of the values (kmax 15), with the generator seeded with 213344 (reseeds the
 * process's generator). A colour image stops in vekCreateKnnGraphInt1D. */
VEK_API vekImage *vekQuantizeByClustering1D(const vekImage *img, int nclusters);
/* 2 nbins^3 character codes '0'..'9' (48 + vekComputeLog2ForBIC(count / n * nv), nv the
 * normalisation value of img's maximum) of the voxels of vekQuantizeByClustering1D(img, nbins):
 * entry q counts the voxels of cluster mean q with a different neighbour inside the image (4 or 6
 * neighbours), entry q + nbins^3 the others. A cluster mean of nbins^3 or more is fatal. */
VEK_API vekFeatures *vekExtractBICClustering1D(const vekImage *img, int nbins);

/* ---- Histograms of oriented gradients (2-D) ---- */

/* HOG parameters: cell width and height in pixels, block width and height in cells, the block
 * step in cells (always (1, 1)) and the orientation bins over 0..360 degrees (a divisor of 360). */
typedef struct vekHog {
    vekVoxel cellSize;
    vekVoxel blockSize;
    vekVoxel blockStride;
    int nbins;
} vekHog;

/* New parameters with square cells of cellSize pixels and blocks of blockSize cells, stride (1, 1);
 * blockStride is not used. Fatal: cellSize, blockSize or nbins below 1, or nbins not dividing 360.
 * Released with vekDestroyHog. */
VEK_API vekHog *vekCreateHog2D(int cellSize, int blockSize, int blockStride, int nbins);
/* Frees the record and sets *hog to null; a null address or pointer is accepted. */
VEK_API void vekDestroyHog(vekHog **hog);
/* The four cell centres around pixel (x, y): with cx = round(x / cs.x), cy = round(y / cs.y)
 * (half away from zero), (cs.x (cx -+ 0.5), cs.y (cy -+ 0.5)) truncated, in the order (-, -),
 * (+, -), (-, +), (+, +). out holds four voxels. */
VEK_API void vekHogComputeClosestCellCenters(const vekHog *hog, vekVoxel pixel, vekVoxel *out);
/* The centres of the two orientation bins around angle (degrees, 0..360) into out[0] (lower,
 * wrapped to 360 - w/2 below 0) and out[1] (upper, wrapped to w/2 above 360), w = 360 / nbins;
 * returns r = round(angle / w). */
VEK_API int vekHogClosestOrientationBins(const vekHog *hog, float angle, float *out);
/* ncells nbins values (ncells = (xsize / cs.x) (ysize / cs.y) whole cells, cell cx + cy ncx): each
 * pixel of the whole cells with a gradient (vekGradientVector over vekCircular(5.0)) votes its
 * magnitude into its four nearest cells and two nearest orientation bins; each block of cells
 * (stride 1, cut at the right and bottom) is normalised by its L2 norm + 1e-7, and each cell keeps
 * the mean of its normalised histograms over the blocks that hold it. Runs on the caller's
 * thread. */
VEK_API vekFeatures *vekExtractHOG2D(const vekHog *hog, const vekImage *img);

VEK_END_DECLS

#endif
