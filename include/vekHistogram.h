/* Histograms: arrays of float bins computed from the grey values of an image (optionally inside a
 * mask), per label of a label image, or from the colours of a colour image; accumulated,
 * normalised, added, queried, printed and stored in a small text file.
 *
 * Binning of an integer value v into nbins bins over [0, max_val]: the bin width is
 * w = (max_val + 1) / nbins (double precision) and v falls into bin floor(v / w). Values whose bin
 * lies outside the histogram (below 0, above max_val) are not counted. Counts are kept in 64-bit
 * integers and stored as float, so a bin holds the nearest float to its exact count.
 *
 * Every function that returns a histogram returns a new one owned by the caller and released with
 * vekDestroyHist. Failures are fatal (vekError). The queries take exclude_zero: when set they look
 * at bins 1 to nbins - 1 only (bin 0 usually holds the background). */
#ifndef VEK_HISTOGRAM_H
#define VEK_HISTOGRAM_H

#include "vekDefs.h"
#include "vekImage.h"

VEK_BEGIN_DECLS

typedef struct vekHist {
    long nbins; /* number of bins */
    float *val; /* nbins values, owned */
} vekHist;

/* A histogram of nbins zero bins; a negative nbins is a fatal "Cannot allocate memory space". */
VEK_API vekHist *vekCreateHist(long nbins);
/* Frees the bins and the record and sets *hist to null; a null address or histogram is ignored. */
VEK_API void vekDestroyHist(vekHist **hist);
/* Prints "hist = [b0, b1, ..., bn]" with four decimals on standard output ("hist = []" without
 * bins). */
VEK_API void vekPrintHist(const vekHist *hist);

/* Histogram of the n values of array over the elements whose mask value is nonzero (every element
 * for a null mask), with the bin width raised to 1 when it is smaller, so that a value never
 * spreads over several bins. normalize divides every bin by the number of selected elements
 * (values without a bin included; by 1 when none is selected). A null array, nbins <= 0 and a
 * negative max_val are fatal. */
VEK_API vekHist *_vekCalcHist(const int *array, long n, const int *mask, long nbins, int max_val, bool normalize);
/* _vekCalcHist of img's values over mask's nonzero voxels (mask may be null). A colour image gives
 * a warning and only its luminance is counted; a mask of another domain or voxel size is fatal. */
VEK_API vekHist *vekCalcGrayImageHist(const vekImage *img, const vekImage *mask, long nbins, int max_val,
                                      bool normalize);
/* One histogram of nbins bins per label 0 to L (L the largest label, empty labels included) of
 * img's values, the bin width taken as it is (not raised to 1). normalize divides each label's
 * bins by its voxel count. Stores L + 1 in *n_hists_out when it is not null. Returns a new array
 * of L + 1 histograms: the caller destroys each with vekDestroyHist and frees the array with
 * free(). Domains must agree; a negative label is fatal. */
VEK_API vekHist **vekCalcGrayImageHistForLabels(const vekImage *img, const vekImage *label_img, long nbins,
                                                int max_val, bool normalize, int *n_hists_out);
/* Joint RGB histogram of a colour image over mask's nonzero voxels (mask may be null; it must have
 * img's domain): c = floor(cbrt(nbins) + 0.5) bins per channel, c^3 bins in all, bin
 * R/f + c (G/f) + c^2 (B/f) with f = (N + 1) / c, N the normalisation value of img's maximum.
 * normalize divides by the number of counted voxels. */
VEK_API vekHist *vekCalcColorImageHist(const vekImage *img, const vekImage *mask, int nbins, bool normalize);
/* Cumulative histogram: bin i holds the sum of bins 0 to i (single precision). */
VEK_API vekHist *vekCalcAccHist(const vekHist *hist);
/* The bins divided by their sum (summed in single precision in bin order); a histogram whose bins
 * sum to 0 gives a copy. A null histogram is fatal. */
VEK_API vekHist *vekNormalizeHist(const vekHist *src);

/* Index of the largest bin (the first among equals); s (0, or 1 with exclude_zero) when fewer than
 * two bins are looked at. */
VEK_API int vekHistMode(const vekHist *hist, bool exclude_zero);
/* Sum of i * bin i divided by the sum of the bins (the sum itself when the bins sum to less than
 * 1, as a normalised histogram does). */
VEK_API double vekHistMean(const vekHist *hist, bool exclude_zero);
/* The last nonzero bin before which at most half of the mass lies; 0 when no bin is positive. */
VEK_API int vekHistMedian(const vekHist *hist, bool exclude_zero);
/* Index of the smallest (largest) bin, the first among equals; -1 when no bin is looked at. A null
 * histogram is fatal. */
VEK_API int vekHistArgMin(const vekHist *hist, bool exclude_zero);
VEK_API int vekHistArgMax(const vekHist *hist, bool exclude_zero);
/* The first index whose bin exceeds thres; -1 when none does. */
VEK_API int vekHistArgGreaterThan(const vekHist *hist, float thres, bool exclude_zero);

/* A new histogram of the bin-wise sums; the sizes must agree. */
VEK_API vekHist *vekAddHists(const vekHist *hist1, const vekHist *hist2);
/* Adds every bin of src to the same bin of dst (same sizes required). Parallel. */
VEK_API void vekAddHistsInPlace(const vekHist *src, vekHist *dst);

/* Text file: nbins on the first line ("%ld\n"), then every bin with "%.2f " on one line, without a
 * line end after the last. A file that cannot be opened is fatal. */
VEK_API void vekWriteHistogram(const vekHist *hist, const char *filename);
/* Reads the text file of vekWriteHistogram (any whitespace separates the numbers). A file that
 * cannot be opened, a negative count, or fewer numbers than the count is fatal. */
VEK_API vekHist *vekReadHistogram(const char *filename);

VEK_END_DECLS

#endif
