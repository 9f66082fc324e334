// The labelled feature record, for writers that report a failed write themselves (a writer inside
// a parallel region cannot stop there).
#pragma once

#include <cstdio>

namespace vek::detail {

// Appends the record of the n values with its label to fp; false when a write falls short.
bool writeFeatureRecord(const float *val, int n, int label, std::FILE *fp);

} // namespace vek::detail
