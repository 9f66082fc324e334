// The stratified quotas of k-fold cross-validation.
#pragma once

#include <vector>

namespace vek::detail::cpl {

// quota[f * count.size() + c]: the samples of class c (count[c] of them; entry 0 unused) that fold f
// receives. Folds 1..k-1 in order take round(count / k) each (in single precision, at least one
// while the class lasts), fold 0 what remains. k must be at least 1.
std::vector<int> foldQuotas(const std::vector<int> &count, int k);

} // namespace vek::detail::cpl
