/*
 * Counts image values into histogram bins, and computes cumulative sums, statistics, sums and a
 * text form from finished histograms. The exported functions check their input and count into
 * 64-bit integers first; only then are the counts turned into float bins, optionally divided by
 * the number of selected elements. The grey functions meet in calcHist, the per-label ones share
 * LabelCounts, and the colour one does its own counting over three channels. Returned histograms
 * belong to the caller and are released with vekDestroyHist.
 */
#include "vekHistogram.h"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/detail/ctext.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/output.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/histogram.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// A negative bin count becomes 0 here, because casting it straight to size_t would wrap to a huge
// size.
std::size_t binCount(long nbins) { return static_cast<std::size_t>(nbins > 0 ? nbins : 0); }

// The divisor of a histogram's counts: the number of counted values when normalising, else (and
// for none) 1.
double countDivisor(bool normalize, std::int64_t total) {
    return normalize && total > 0 ? static_cast<double>(total) : 1.0;
}

// The division is done in double and rounded to float once, so counts beyond float's 24-bit
// precision are not rounded before dividing. A count of 3 with a divisor of 8 gives 0.375.
float binValue(std::int64_t count, double div) { return static_cast<float>(static_cast<double>(count) / div); }

// Stores exact counts as float bins, divided by `total` when normalising (by 1 when it is 0).
void storeCounts(const std::int64_t *count, vekHist *hist, bool normalize, std::int64_t total) {
    const double div = countDivisor(normalize, total);
    const long nbins = hist->nbins;
    const int nt = threadsFor(nbins);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // Each iteration writes only its own bin, so the number of threads cannot change the result.
    for (long b = 0; b < nbins; b++) hist->val[b] = binValue(count[b], div);
}

// Counts the selected values of array into nbins bins of width w over [0, max_val]. Returns the
// number of selected elements (values without a bin included).
std::int64_t countValues(const int *array, long n, const int *mask, long nbins, int max_val, double w,
                         OutOfRange outside, std::int64_t *count) {
    std::int64_t selected = 0;
    // A width of 1 (the usual one-bin-per-value histogram) needs no division.
    const bool unit = w == 1.0;
    // With max_val 255, a value of 300 is dropped under Skip; otherwise it is moved to 255 and
    // counted there, as -3 is moved to 0.
    const auto add = [&](int v) {
        if (v < 0 || v > max_val) {
            if (outside == OutOfRange::Skip) return;
            v = v < 0 ? 0 : max_val;
        }
        // grayBinWidth gives 1 only when there are at least max_val + 1 bins, so the value is its
        // own bin index. The min keeps the index inside the array whatever width is passed.
        count[unit ? std::min<long>(v, nbins - 1) : grayBinOf(v, w, nbins)]++;
    };
    if (mask == nullptr) {
        for (long i = 0; i < n; i++) add(array[i]);
        return n;
    }
    for (long i = 0; i < n; i++) {
        if (mask[i] == 0) continue;
        // Raised before the range test, so skipped values still enter the divisor. The values 1,
        // 1, 9, -3 with max_val 7 and 8 bins under Skip put 2 in bin 1 out of 4 selected:
        // normalised, the bins sum to 0.5, not 1.
        selected++;
        add(array[i]);
    }
    return selected;
}

// Rejects bad arguments before anything is allocated, and nbins before the width is computed,
// since the width divides by it. The counting relies on allocArray handing out zeroed memory.
vekHist *calcHist(const int *array, long n, const int *mask, long nbins, int max_val, bool normalize,
                  OutOfRange outside) {
    constexpr const char *fn = "_vekCalcHist";
    if (array == nullptr) fatal(fn, "Input Integer Array is NULL");
    if (nbins <= 0) vekError("Invalid nbins: %ld <= 0", fn, nbins);
    if (max_val < 0) vekError("Invalid negative range max: %d", fn, max_val);
    const double w = grayBinWidth(nbins, max_val);
    vekHist *hist = vekCreateHist(nbins);
    Buffer<std::int64_t> count(allocArray<std::int64_t>(binCount(nbins), fn));
    const std::int64_t selected = countValues(array, n, mask, nbins, max_val, w, outside, count.get());
    storeCounts(count.get(), hist, normalize, selected);
    return hist;
}

// Counts of img's values per label of label_img, nbins bins of width (max_val + 1) / nbins taken as
// it is (below 1 a value moves to a bin of its own further up: value v to bin 2v for a width of
// 0.5), for at least `rows` labels and one per label 0..L.
struct LabelCounts {
    // The largest label plus one, or the requested rows if that is more: a largest label of 3
    // gives 4 rows, or 10 when rows is 10. Labels without voxels keep rows of zeros.
    int labels = 0;
    long nbins = 0;
    Buffer<std::int64_t> count;  // labels x nbins
    Buffer<std::int64_t> voxels; // per label

    LabelCounts(const vekImage *img, const vekImage *label_img, long bins, int max_val, int rows, OutOfRange outside,
                const char *fn)
        : nbins(bins) {
        requireImage(img, fn);
        requireImage(label_img, fn, "Label Image");
        vekVerifyImageDomains(img, label_img, fn);
        if (nbins <= 0) vekError("Invalid nbins: %ld <= 0", fn, nbins);
        // An empty label image leaves both at 0, which still yields one row, for label 0.
        int minLabel = 0, L = 0;
        if (label_img->n > 0) vekMinMaxValues(label_img, &minLabel, &L);
        // Labels index the count arrays directly, so a negative one would write in front of them.
        if (minLabel < 0) vekError("Invalid negative label: %d", fn, minLabel);
        // L + 1 below would overflow int.
        if (L == INT_MAX) fatal(fn, "Cannot allocate memory space");
        labels = std::max(L + 1, rows);
        std::size_t cells = 0;
        // A wrapped product would allocate too small an array, and the counting loop would then
        // write past its end.
        if (__builtin_mul_overflow(static_cast<std::size_t>(labels), binCount(nbins), &cells)) {
            fatal(fn, "Cannot allocate memory space");
        }
        count.reset(allocArray<std::int64_t>(cells, fn));
        voxels.reset(allocArray<std::int64_t>(static_cast<std::size_t>(labels), fn));
        const double w = (static_cast<double>(max_val) + 1.0) / static_cast<double>(nbins);
        const std::size_t stride = binCount(nbins);
        for (int p = 0; p < img->n; p++) {
            const int l = label_img->val[p];
            // Counted before the range test: voxels skipped for their value remain part of their
            // label's divisor.
            voxels[l]++;
            int v = img->val[p];
            if (v < 0 || v > max_val) {
                if (outside == OutOfRange::Skip) continue;
                v = v < 0 ? 0 : max_val;
            }
            // Rows lie one after another, each stride cells long: label 2 and bin 5 with 256 bins
            // is cell 2 * 256 + 5 = 517.
            count[static_cast<std::size_t>(l) * stride + static_cast<std::size_t>(grayBinOf(v, w, nbins))]++;
        }
    }
    // Points into count, so it is valid only while this object lives.
    const std::int64_t *row(int l) const { return count.get() + static_cast<std::size_t>(l) * binCount(nbins); }
};

// Leaving out zero only moves the start of a scan; the returned positions are still indices into
// the whole histogram. With no bin past the start, the scanning loops do not run.
long firstBin(bool exclude_zero) { return exclude_zero ? 1 : 0; }

// Returns -1 when the size cannot be read. vekReadHistogram halves the result, and -1 / 2 is 0 in
// integer division, so then only a count of 0 passes its test.
long fileSize(std::FILE *f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

} // namespace

// 64 bins for 0..255 are 256 / 64 = 4 wide. 512 bins would be 0.5 wide; raised to 1, each value
// keeps the bin of its own number and bins 256 to 511 stay empty. Adding 1 in double keeps max_val
// = INT_MAX from overflowing. nbins must not be 0.
double grayBinWidth(long nbins, int max_val) {
    const double w = (static_cast<double>(max_val) + 1.0) / static_cast<double>(nbins);
    return w < 1.0 ? 1.0 : w;
}

// Only img->val is counted, so a colour image draws a warning and is processed by its first
// channel. The mask is checked against the image because calcHist reads it with the image's
// element count; any nonzero mask value selects.
vekHist *grayImageHist(const vekImage *img, const vekImage *mask, long nbins, int max_val, bool normalize,
                       OutOfRange outside) {
    constexpr const char *fn = "vekCalcGrayImageHist";
    requireImage(img, fn);
    requireImageOrNull(mask, fn, "Mask");
    if (vekIsColorImage(img)) vekWarning("Image is colored. Only the Y channel will be used", fn);
    if (mask != nullptr) vekVerifyImages(img, mask, fn);
    return calcHist(img->val, img->n, mask != nullptr ? mask->val : nullptr, nbins, max_val, normalize, outside);
}

// Index of the last step whose level is at most v, or -1 when v lies below the first one. With
// levels 10, 20, 35, v = 20 gives 1 and v = 5 gives -1. The binary search needs ascending levels,
// which both branches of grayCumulativeSteps produce.
long CumulativeSteps::below(int v) const {
    return static_cast<long>(std::upper_bound(level.get(), level.get() + count, v) - level.get()) - 1;
}

// Keeps only the levels at which the cumulative share of the selected values rises. Shares of 0.5,
// 0, 0.25, 0.25 for levels 0 to 3 give steps at 0, 2 and 3 with sums 0.5, 0.75 and 1. Both
// branches must give the same steps for the same data: one reads them off a full histogram, the
// other off sorted values.
CumulativeSteps grayCumulativeSteps(const vekImage *img, const vekImage *mask, long top) {
    constexpr const char *fn = "vekCalcGrayImageHist";
    CumulativeSteps s;
    // A bin per value up to INT_MAX would take 2^31 counts of 8 bytes, 16 GiB, so that range is
    // handled by sorting instead. The test also keeps the cast of top to int in range.
    if (top < INT_MAX) {
        const HistPtr hist(grayImageHist(img, mask, top + 1, static_cast<int>(top), true, OutOfRange::Clamp));
        const HistPtr acc(vekCalcAccHist(hist.get()));
        s.level.reset(allocArray<int>(binCount(acc->nbins), fn));
        s.acc.reset(allocArray<float>(binCount(acc->nbins), fn));
        float below = 0.0f;
        for (long b = 0; b < acc->nbins; b++) {
            // The strict comparison drops empty bins, and also a share too small to change the
            // float sum.
            if (acc->val[b] > below) {
                s.level[s.count] = static_cast<int>(b);
                s.acc[s.count++] = acc->val[b];
            }
            below = acc->val[b];
        }
        return s;
    }
    requireImage(img, fn);
    requireImageOrNull(mask, fn, "Mask");
    if (vekIsColorImage(img)) vekWarning("Image is colored. Only the Y channel will be used", fn);
    if (mask != nullptr) vekVerifyImages(img, mask, fn);
    // Every int lies within the range: only negative values move (to 0).
    Buffer<int> values(allocUninitializedArray<int>(static_cast<std::size_t>(std::max(img->n, 0)), fn));
    std::int64_t counted = 0;
    for (int p = 0; p < img->n; p++) {
        // Selected values are packed to the front, so counted is both their number and the next
        // free slot.
        if (mask == nullptr || mask->val[p] != 0) values[counted++] = std::max(img->val[p], 0);
    }
    // Sorting puts equal values side by side, so each run is one occupied bin, and makes the
    // levels ascend.
    std::sort(values.get(), values.get() + counted);
    // There is at most one step per selected value, so this size is enough however many distinct
    // values there are.
    s.level.reset(allocArray<int>(static_cast<std::size_t>(counted), fn));
    s.acc.reset(allocArray<float>(static_cast<std::size_t>(counted), fn));
    // The bins in between hold 0 and leave the running sum as it is: summing the occupied ones in
    // order gives vekCalcAccHist's values.
    const double div = countDivisor(true, counted);
    float sum = 0.0f;
    for (std::int64_t i = 0; i < counted;) {
        std::int64_t j = i;
        while (j < counted && values[j] == values[i]) j++;
        // The share is rounded to float and then added in float, just as storeCounts and
        // vekCalcAccHist do; a double sum could differ in the last bits. For 3, 3, 7, 9 the first
        // run has j - i = 2 and adds 2 / 4 = 0.5.
        const float next = sum + binValue(j - i, div);
        if (next > sum) {
            s.level[s.count] = values[i];
            s.acc[s.count++] = next;
        }
        sum = next;
        i = j;
    }
    return s;
}

// Builds a matrix with one row per label and one column per bin, each row divided by its label's
// voxel count. LabelCounts comes first because it rejects a bin count of 0 or less before the
// matrix is sized.
vekMatrix *grayHistogramsForLabels(const vekImage *img, const vekImage *label_img, long nbins, int max_val, int rows,
                                   OutOfRange outside, const char *function) {
    const LabelCounts counts(img, label_img, nbins, max_val, rows, outside, function);
    // The matrix takes its column count as int, so a larger number would be cut by the cast.
    if (nbins > INT_MAX) fatal(function, "Cannot allocate memory space");
    vekMatrix *M = vekCreateMatrix(static_cast<int>(nbins), counts.labels);
    // Widened first, so the product is not computed in int.
    const int nt = threadsFor(std::int64_t{counts.labels} * nbins);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int l = 0; l < counts.labels; l++) {
        const std::int64_t *c = counts.row(l);
        // A label without voxels is divided by 1, which leaves its row at 0 instead of NaN.
        const double div = counts.voxels[l] > 0 ? static_cast<double>(counts.voxels[l]) : 1.0;
        float *out = M->val + static_cast<std::size_t>(l) * static_cast<std::size_t>(nbins);
        for (long b = 0; b < nbins; b++) out[b] = static_cast<float>(static_cast<double>(c[b]) / div);
    }
    return M;
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Zero bins are allowed. A negative count has to be refused here, since binCount would allocate
// for 0 bins while nbins stayed negative. Callers that fill only some bins rely on the rest
// starting at 0.
vekHist *vekCreateHist(long nbins) {
    if (nbins < 0) fatal("vekCreateHist", "Cannot allocate memory space");
    auto *hist = allocArray<vekHist>(1, "vekCreateHist");
    hist->nbins = nbins;
    hist->val = allocArray<float>(binCount(nbins), "vekCreateHist");
    return hist;
}

// Clears the caller's pointer after freeing, so a second call with the same variable returns at
// once.
void vekDestroyHist(vekHist **hist) {
    if (hist == nullptr || *hist == nullptr) return;
    std::free((*hist)->val);
    std::free(*hist);
    *hist = nullptr;
}

void vekPrintHist(const vekHist *hist) {
    requireHist(hist, "vekPrintHist");
    std::printf("hist = [");
    for (long b = 0; b < hist->nbins; b++) {
        printC(stdout, b + 1 < hist->nbins ? "%.4lf, " : "%.4lf", static_cast<double>(hist->val[b]));
    }
    std::printf("]\n");
}

// Values outside 0..max_val get no bin but still count towards the divisor when normalising.
vekHist *_vekCalcHist(const int *array, long n, const int *mask, long nbins, int max_val, bool normalize) {
    return calcHist(array, n, mask, nbins, max_val, normalize, OutOfRange::Skip);
}

vekHist *vekCalcGrayImageHist(const vekImage *img, const vekImage *mask, long nbins, int max_val, bool normalize) {
    return grayImageHist(img, mask, nbins, max_val, normalize, OutOfRange::Skip);
}

// Returns one histogram per label from 0 to the largest, those for absent labels being all zero.
// The caller owns the array as well as each histogram in it, and learns their number only through
// n_hists_out, which may be null.
vekHist **vekCalcGrayImageHistForLabels(const vekImage *img, const vekImage *label_img, long nbins, int max_val,
                                        bool normalize, int *n_hists_out) {
    constexpr const char *fn = "vekCalcGrayImageHistForLabels";
    const LabelCounts counts(img, label_img, nbins, max_val, 0, OutOfRange::Skip, fn);
    const int nhists = counts.labels;
    auto **hists = allocArray<vekHist *>(static_cast<std::size_t>(nhists), fn);
    const int nt = threadsFor(std::int64_t{nhists} * nbins);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int l = 0; l < nhists; l++) {
        hists[l] = vekCreateHist(nbins);
        storeCounts(counts.row(l), hists[l], normalize, counts.voxels[l]);
    }
    if (n_hists_out != nullptr) *n_hists_out = nhists;
    return hists;
}

// Bins the three channels after conversion to RGB, with the same number of bins c per channel. The
// result has c cubed bins, which may differ from nbins, so callers must read the size from the
// histogram.
vekHist *vekCalcColorImageHist(const vekImage *img, const vekImage *mask, int nbins, bool normalize) {
    constexpr const char *fn = "vekCalcColorImageHist";
    requireImage(img, fn);
    requireImageOrNull(mask, fn, "Mask");
    int mn = 0, mx = 0;
    if (img->n > 0) vekMinMaxValues(img, &mn, &mx);
    if (!vekIsColorImage(img) || mn < 0) fatal(fn, "It is not a valid color image");
    if (mask != nullptr) vekVerifyImageDomains(img, mask, fn);
    const long N = vekNormalizationValue(mx);
    // Cube root rounded to nearest: 100 bins give 4.64, so c = 5 and 125 bins in total. Plain
    // truncation would also spoil exact cubes, as the computed root of 64 can fall just below 4.
    const int c = nbins > 0 ? static_cast<int>(std::pow(static_cast<double>(nbins), 1.0 / 3.0) + 0.5) : 0;
    if (c < 1) fatal(fn, "Insufficient number of bins");
    if (c > N + 1) fatal(fn, "Excessive number of bins");
    // With N = 255 and c = 4 each channel bin is 64 wide, so a value of 200 falls in bin 3.
    const float f = static_cast<float>(N + 1) / static_cast<float>(c);
    const long total = static_cast<long>(c) * c * c;
    Buffer<std::int64_t> count(allocArray<std::int64_t>(binCount(total), fn));
    // A channel at N may round to c in single precision; it belongs to the last bin.
    const auto channelBin = [c, f](int v) { return std::min(c - 1, static_cast<int>(static_cast<float>(v) / f)); };
    std::int64_t counted = 0;
    for (int p = 0; p < img->n; p++) {
        if (mask != nullptr && mask->val[p] == 0) continue;
        const vekColor rgb = vekYCbCrtoRGB(vekColor{{img->val[p], img->Cb[p], img->Cr[p]}, 0.0f}, static_cast<int>(N));
        // The first channel varies fastest: channel bins 1, 2, 3 with c = 4 give 1 + 4 * 2 + 16 *
        // 3 = 57. The products are formed in long so that a large c does not overflow int.
        const long b = channelBin(rgb.val[0]) + static_cast<long>(c) * channelBin(rgb.val[1]) +
                       static_cast<long>(c) * c * channelBin(rgb.val[2]);
        count[b]++;
        counted++;
    }
    vekHist *hist = vekCreateHist(total);
    storeCounts(count.get(), hist, normalize, counted);
    return hist;
}

// Bins 0.5, 0, 0.25, 0.25 become 0.5, 0.5, 0.75, 1. The sum has to stay float and run in bin
// order, because the sorting branch of grayCumulativeSteps repeats the same additions to get equal
// values.
vekHist *vekCalcAccHist(const vekHist *hist) {
    requireHist(hist, "vekCalcAccHist");
    vekHist *acc = vekCreateHist(hist->nbins);
    float sum = 0.0f;
    for (long b = 0; b < hist->nbins; b++) {
        sum += hist->val[b];
        acc->val[b] = sum;
    }
    return acc;
}

// Divides by the sum of the bins, not by a voxel count, so bins 2, 1, 1 become 0.5, 0.25, 0.25 in
// a new histogram; the source is left unchanged.
vekHist *vekNormalizeHist(const vekHist *src) {
    requireHist(src, "vekNormalizeHist");
    float sum = 0.0f;
    for (long b = 0; b < src->nbins; b++) sum += src->val[b];
    // Bins that sum to 0 have no distribution to normalise; they are copied as they are.
    const float div = sum != 0.0f ? sum : 1.0f;
    vekHist *out = vekCreateHist(src->nbins);
    for (long b = 0; b < src->nbins; b++) out->val[b] = src->val[b] / div;
    return out;
}

// On a tie the lowest bin wins, as only a strictly greater one replaces it. With fewer than two
// bins to compare, the start index is returned without reading a bin, so an empty histogram gives
// 0 where vekHistArgMax gives -1.
int vekHistMode(const vekHist *hist, bool exclude_zero) {
    requireHist(hist, "vekHistMode");
    const long s = firstBin(exclude_zero);
    if (hist->nbins - s < 2) return static_cast<int>(s);
    long mode = s;
    for (long b = s + 1; b < hist->nbins; b++) {
        if (hist->val[b] > hist->val[mode]) mode = b;
    }
    return static_cast<int>(mode);
}

// Weights each bin index by its content: counts 0, 2, 2 give T = 6 and S = 4, so 1.5. A histogram
// of zeros returns 0 without dividing.
double vekHistMean(const vekHist *hist, bool exclude_zero) {
    requireHist(hist, "vekHistMean");
    // Summed in bin order on the calling thread: the histogram is small and the result must not
    // depend on how a parallel reduction happened to combine its partial sums.
    double S = 0.0, T = 0.0;
    for (long b = firstBin(exclude_zero); b < hist->nbins; b++) {
        S += hist->val[b];
        T += static_cast<float>(b) * hist->val[b];
    }
    return S < 1.0 ? T : T / S;
}

// Picks the last occupied bin that has at most half of the total in front of it. Counts 1, 1, 2
// have H = 4, and bins 0, 1, 2 have 0, 1, 2 in front, so the answer is 2: an exact half split goes
// to the upper bin. Without a positive bin the result is 0.
int vekHistMedian(const vekHist *hist, bool exclude_zero) {
    requireHist(hist, "vekHistMedian");
    double H = 0.0;
    const long s = firstBin(exclude_zero);
    for (long b = s; b < hist->nbins; b++) H += hist->val[b];
    double t = 0.0;
    long median = 0;
    for (long b = s; b < hist->nbins; b++) {
        if (hist->val[b] > 0.0f) {
            if (t <= H * 0.5) median = b;
            t += hist->val[b];
        }
    }
    return static_cast<int>(median);
}

// Empty bins take part, so the first bin holding 0 is the answer for plain counts that have one.
// Ties go to the lowest index, and -1 means there was no bin to look at.
int vekHistArgMin(const vekHist *hist, bool exclude_zero) {
    requireHist(hist, "vekHistArgMin");
    long arg = -1;
    double best = DBL_MAX;
    for (long b = firstBin(exclude_zero); b < hist->nbins; b++) {
        if (hist->val[b] < best) {
            best = hist->val[b];
            arg = b;
        }
    }
    return static_cast<int>(arg);
}

// The first of several equal maxima is returned, or -1 when the scan covers no bin.
int vekHistArgMax(const vekHist *hist, bool exclude_zero) {
    requireHist(hist, "vekHistArgMax");
    long arg = -1;
    double best = -DBL_MAX;
    for (long b = firstBin(exclude_zero); b < hist->nbins; b++) {
        if (hist->val[b] > best) {
            best = hist->val[b];
            arg = b;
        }
    }
    return static_cast<int>(arg);
}

// The comparison is strict: on cumulative bins 0.5, 0.5, 0.75, 1 a threshold of 0.5 gives bin 2.
// Returns -1 when no bin exceeds it.
int vekHistArgGreaterThan(const vekHist *hist, float thres, bool exclude_zero) {
    requireHist(hist, "vekHistArgGreaterThan");
    for (long b = firstBin(exclude_zero); b < hist->nbins; b++) {
        if (hist->val[b] > thres) return static_cast<int>(b);
    }
    return -1;
}

vekHist *vekAddHists(const vekHist *hist1, const vekHist *hist2) {
    requireHist(hist1, "vekAddHists", "First Histogram");
    requireHist(hist2, "vekAddHists", "Second Histogram");
    if (hist1->nbins != hist2->nbins) fatal("vekAddHists", "Histograms must have the same size!");
    vekHist *sum = vekCreateHist(hist1->nbins);
    for (long b = 0; b < sum->nbins; b++) sum->val[b] = hist1->val[b] + hist2->val[b];
    return sum;
}

// src and dst may be the same histogram, which doubles every bin, since each iteration touches
// only its own index.
void vekAddHistsInPlace(const vekHist *src, vekHist *dst) {
    requireHist(src, "vekAddHistsInPlace", "Source Histogram");
    requireHist(dst, "vekAddHistsInPlace", "Target Histogram");
    if (src->nbins != dst->nbins) {
        vekError("Histograms must have the same size! (%ld, %ld)", "vekAddHistsInPlace", src->nbins, dst->nbins);
    }
    const long nbins = dst->nbins;
    const int nt = threadsFor(nbins);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long b = 0; b < nbins; b++) dst->val[b] += src->val[b];
}

// Writes the bin count on the first line and then the bins, the layout vekReadHistogram expects.
// Two decimals are kept, so counts survive but small normalised bins do not: 0.004 is written as
// 0.00.
void vekWriteHistogram(const vekHist *hist, const char *filename) {
    constexpr const char *fn = "vekWriteHistogram";
    requireHist(hist, fn);
    OutputFile f = openForWriting(filename, fn);
    std::fprintf(f.get(), "%ld\n", hist->nbins);
    for (long b = 0; b < hist->nbins; b++) printC(f.get(), "%.2f ", static_cast<double>(hist->val[b]));
    commitWritten(f, true, filename, fn);
}

// Reads the count, then that many numbers separated by white space; anything after them is
// ignored. The caller owns the result.
vekHist *vekReadHistogram(const char *filename) {
    constexpr const char *fn = "vekReadHistogram";
    FilePtr f = openForReading(filename, fn);
    long nbins = 0;
    if (std::fscanf(f.get(), "%ld", &nbins) != 1) fatal(fn, "Reading error");
    // Every bin takes a character and a separator at least: a count the file cannot hold is refused
    // before anything is allocated for it.
    if (nbins < 0 || nbins > fileSize(f.get()) / 2) fatal(fn, "Reading error");
    vekHist *hist = vekCreateHist(nbins);
    for (long b = 0; b < nbins; b++) {
        // A missing or unreadable number rejects the whole file, and the partly filled histogram
        // is freed before the error is raised.
        if (scanC(f.get(), "%f", &hist->val[b]) != 1) {
            vekDestroyHist(&hist);
            fatal(fn, "Reading error");
        }
    }
    return hist;
}

} // extern "C"
