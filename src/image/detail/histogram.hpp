// Grey-level counting shared by the histogram operators and the radiometric transforms built on
// them (normalisation without outliers, histogram matching).
#pragma once

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "vekHistogram.h"
#include "vekImage.h"
#include "vekMatrix.h"

namespace vek::detail {

using HistPtr = Owned<vekHist, vekDestroyHist>;

// A histogram's entry check (core/detail/checks.hpp): its bins wherever it has some. Only the
// histogram topics take one, so it lives here rather than with the image records' checks.
template <>
struct RecordCheck<vekHist> {
    static bool problem(const vekHist *hist, Why &why) {
        if (withoutArray(hist->nbins, hist->val))
            return why("%ld bins without their values", hist->nbins);
        return false;
    }
};

VEK_REQUIRE_RECORD(Hist, vekHist, "Histogram")

// What happens to a value outside [0, max_val].
enum class OutOfRange {
    Skip,  // it has no bin and is not counted
    Clamp, // it is counted in the first or last bin
};

// The grey histogram of vekCalcGrayImageHist (same checks and messages, reported under that name),
// with the given treatment of values outside the range.
vekHist *grayImageHist(const vekImage *img, const vekImage *mask, long nbins, int max_val, bool normalize,
                       OutOfRange outside);

// A normalised cumulative grey histogram held at its steps, the levels at which it rises: level[j]
// rises with j, and acc[j], the cumulative value at level[j], exceeds acc[j - 1] (and 0). Between
// two steps, and below the first (where it is 0), the cumulative histogram is flat. In exact
// arithmetic the steps are the levels that hold a counted value; in single precision a level whose
// share does not move the running sum belongs to the flat stretch of the step below it.
struct CumulativeSteps {
    Buffer<int> level;
    Buffer<float> acc;
    long count = 0;

    // Index of the last step at or below v, -1 below the first.
    long below(int v) const;
};

// The steps of vekCalcAccHist of the normalised histogram of img over mask with one bin per value
// of [0, top] (values below 0 counted at 0, above top at top), with the checks and warning of
// vekCalcGrayImageHist. The bins are counted when they can be held (top below INT_MAX, 16 bits
// and less); a deeper range has too many, and its counted values are sorted instead, which gives
// the same steps and the same cumulative values.
CumulativeSteps grayCumulativeSteps(const vekImage *img, const vekImage *mask, long top);

// The bin width of a grey histogram: (max_val + 1) / nbins, raised to 1 when smaller.
double grayBinWidth(long nbins, int max_val);

// Bin of value v (already known to lie in [0, max_val]) for width w. Rounding of v / w near the
// top of the range cannot push a value past the last bin.
inline long grayBinOf(int v, double w, long nbins) {
    const long b = static_cast<long>(static_cast<double>(v) / w);
    return b < nbins ? b : nbins - 1;
}

// The histograms of vekCalcGrayImageHistForLabels as the rows of a new matrix (vekDestroyMatrix):
// row l holds label l's nbins bins of width (max_val + 1) / nbins, divided by the label's voxel
// count, with the given treatment of values outside [0, max_val]. The matrix has at least `rows`
// rows and one per label 0..L (labels without voxels give rows of zeros). Domains must agree and
// labels must not be negative; errors are reported under `function`.
vekMatrix *grayHistogramsForLabels(const vekImage *img, const vekImage *label_img, long nbins, int max_val, int rows,
                                   OutOfRange outside, const char *function);

} // namespace vek::detail
