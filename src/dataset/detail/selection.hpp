// What the sampling plans, the subsets and merges and the classification measures share: the
// lottery of the selections, the distinct values of a label array, the copies of samples into new
// data sets, and the check of a class index against nclasses.
#pragma once

#include <cstring>
#include <utility>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"

namespace vek::detail {

// Draws t of the n positions of index with the process's generator: a position is drawn uniformly
// from [0, hi] (vekRandomInteger), hi starting at n - 1; while its skip count is positive the draw
// only decrements it; otherwise take(index[a]) is called and the position exchanges its index and
// skip count with hi, which then shrinks. The caller guarantees t <= n.
template <typename Take>
void lottery(int *index, int *skips, int n, int t, Take take) {
    int hi = n - 1;
    for (int selected = 0; selected < t;) {
        const int a = vekRandomInteger(0, hi);
        if (skips[a] > 0) {
            skips[a]--;
            continue;
        }
        take(index[a]);
        std::swap(index[a], index[hi]);
        std::swap(skips[a], skips[hi]);
        hi--;
        selected++;
    }
}

// vekSelectSupTrainSamples without its deprecation notice, for the library's own callers: per
// class 1..nclasses, trunc(count x perc) of its samples by the lottery with 100 skips (every sample
// when perc is almost 1), errors reported under `function`. Returns the training count.
int selectSupTrainSamples(vekDataSet *Z, float perc, const char *function);

// The distinct values of v[0..n-1] in increasing order (*count of them), through a counting table
// when the values span little more than n, else a sort.
Buffer<int> distinctValues(const int *v, int n, int *count, const char *function);

// The nfeats features of src into dst's own vector, zeros for a source without a vector.
inline void copyFeatures(const vekSample &src, vekSample &dst, int nfeats) {
    if (nfeats <= 0 || dst.feat == nullptr || src.feat == dst.feat) return;
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(nfeats);
    if (src.feat != nullptr) {
        std::memcpy(dst.feat, src.feat, bytes);
    } else {
        std::memset(dst.feat, 0, bytes);
    }
}

// The fields vekCopySample copies, features aside.
inline void copySampleFields(const vekSample &src, vekSample &dst) {
    dst.truelabel = src.truelabel;
    dst.label = src.label;
    dst.id = src.id;
    dst.group = src.group;
    dst.weight = src.weight;
    dst.status = src.status;
    dst.isSupervised = src.isSupervised;
    dst.isLabelPropagated = src.isLabelPropagated;
}

// Sample src copied into dst as vekCopySample does, the features into dst's own vector.
inline void copySampleInto(const vekSample &src, vekSample &dst, int nfeats) {
    copySampleFields(src, dst);
    copyFeatures(src, dst, nfeats);
}

// Whether sample k of src points at row k of src's feature matrix: the test a copy's pass over the
// sample fields makes on the way, so that the features can then move in one block.
inline bool atOwnRow(const vekDataSet *src, int k) {
    return src->data != nullptr && src->sample[k].feat == src->data->val + static_cast<long>(k) * src->nfeats;
}

// The features of samples begin..begin+count-1 of src into samples to..to+count-1 of dst, a set
// from newDataSetForCopy (its samples at their own rows): one block copy split among threads when
// every one of those source samples is at its own row (`rows`; a large copy then streams past the
// caches), else vector by vector.
void copyFeatureRange(const vekDataSet *src, int begin, int count, vekDataSet *dst, int to, bool rows);

// A class index read from sample i (its true label or label, by `what`) must lie in 1..nclasses
// before a per-class table is indexed by it.
[[noreturn]] inline void classOutOfRange(const char *what, int value, int i, int nclasses, const char *function) {
    vekError("%s %d of sample %d is outside 1..%d (nclasses)", function, what, value, i, nclasses);
}

inline void checkClass(const char *what, int value, int i, int nclasses, const char *function) {
    if (value < 1 || value > nclasses) classOutOfRange(what, value, i, nclasses, function);
}

} // namespace vek::detail
