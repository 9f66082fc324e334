// Building blocks of the operators that keep one entry per label of a label image.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekDialog.h"
#include "vekImage.h"

namespace vek::detail {

// The largest value of a label image that sizes a per-label array. A negative value would index
// before such an array, so it is refused under `function`. An image without voxels counts as
// holding only the background.
inline int labelMaximum(const vekImage *img, const char *function) {
    if (img->n == 0) return 0;
    int mn = 0, mx = 0;
    vekMinMaxValues(img, &mn, &mx);
    if (mn < 0) vekError("Label image holds the negative label %d: labels must be >= 0", function, mn);
    return mx;
}

// counts[l] = number of the n values equal to l, for labels 0..nlabels-1 (every value must lie in
// that range). Large inputs with few labels are split among threads that count into private
// histograms, summed afterwards label by label; the sums are exact, so the result does not depend
// on the split. With many labels the private histograms (zeroing, cache misses, the merge) cost
// more than the one pass they share, which then runs on the calling thread.
inline void countLabels(const int *val, int n, int *counts, long nlabels, const char *function) {
    std::fill(counts, counts + nlabels, 0);
    const int nthreads = threadsFor(n);
    if (nthreads < 2 || nlabels * nthreads * 16 > n) {
        for (int p = 0; p < n; p++) counts[val[p]]++;
        return;
    }
    const auto stride = static_cast<std::size_t>(nlabels);
    Buffer<int> partial(allocArray<int>(stride * static_cast<std::size_t>(nthreads), function));
    int *hist = partial.get();
#pragma omp parallel num_threads(nthreads)
    {
        int *own = hist + stride * static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int p = 0; p < n; p++) own[val[p]]++;
    }
    const int nt = threadsFor(nlabels);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long l = 0; l < nlabels; l++) {
        int sum = 0;
        for (int t = 0; t < nthreads; t++) sum += hist[stride * static_cast<std::size_t>(t) + static_cast<std::size_t>(l)];
        counts[l] = sum;
    }
}

} // namespace vek::detail
