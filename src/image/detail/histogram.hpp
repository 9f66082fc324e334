// Grey-level counting shared by the histogram operators and the radiometric transforms built on
// them (normalisation without outliers, histogram matching).
#pragma once

#include "vekHistogram.h"
#include "vekImage.h"

namespace vek::detail {

// What happens to a value outside [0, max_val].
enum class OutOfRange {
    Skip,  // it has no bin and is not counted
    Clamp, // it is counted in the first or last bin
};

// The grey histogram of vekCalcGrayImageHist (same checks and messages, reported under that name),
// with the given treatment of values outside the range.
vekHist *grayImageHist(const vekImage *img, const vekImage *mask, long nbins, int max_val, bool normalize,
                       OutOfRange outside);

// The bin width of a grey histogram: (max_val + 1) / nbins, raised to 1 when smaller.
double grayBinWidth(long nbins, int max_val);

} // namespace vek::detail
