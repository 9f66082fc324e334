// The check that the samples an entry is about to learn from, cluster, embed, project, normalise or
// classify hold numbers: one NaN or infinity spreads through every mean, product and distance it
// enters (a kNN graph with NaN distances leaves every sample a cluster of its own, the neighbour
// search of t-SNE loses its order, a test sample at NaN distance from every node still takes a
// class), so those entries stop on it before any work. One shared test and one
// message for the data sets and for the row-major sample blocks of the metric learning.
#pragma once

#include "core/detail/finite.hpp"
#include "vekDataSet.h"
#include "vekDialog.h"

namespace vek::detail {

[[noreturn]] inline void reportNonFinite(long sample, int feature, const char *function) {
    vekError("Sample %ld has a non-finite value in feature %d", function, sample, feature);
}

// Stops under `function` at the first of the n rows of d values (row-major, X may be null when n or
// d is 0) that holds a NaN or an infinity, naming the row and the value's column.
template <typename T>
void requireFiniteRows(const T *X, long n, int d, const char *function) {
    if (X == nullptr || d <= 0) return;
    for (long i = 0; i < n; i++) {
        if (const int j = firstNonFinite(X + i * d, d); j >= 0) reportNonFinite(i, j, function);
    }
}

// One free-standing sample's d values (none to test without a vector), reported as sample `index`.
inline void requireFiniteSample(const float *feat, int d, long index, const char *function) {
    if (feat == nullptr) return;
    if (const int j = firstNonFinite(feat, d); j >= 0) reportNonFinite(index, j, function);
}

// The same over the feature vectors of every sample of Z, in sample order (Z already checked as a
// record).
inline void requireFiniteFeatures(const vekDataSet *Z, const char *function) {
    if (Z == nullptr || Z->sample == nullptr) return;
    for (int i = 0; i < Z->nsamples; i++) requireFiniteSample(Z->sample[i].feat, Z->nfeats, i, function);
}

} // namespace vek::detail
