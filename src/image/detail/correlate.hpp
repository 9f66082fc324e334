// Correlation of voxel values (m interleaved values per voxel, m = 1 for a scalar plane) with
// weights over an adjacency relation, row by row through the neighbour walk: on a row's interior
// span each displacement adds its weight times the shifted source row (contiguous, so the inner
// loop vectorises); border voxels take their in-domain neighbours one by one. Either way every
// voxel receives its terms in walk order, in single precision, as a loop over the voxel's
// neighbours would give them, so the result does not depend on which path a voxel takes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <omp.h>

#include "core/detail/memory.hpp"
#include "image/detail/neighborhood.hpp"

namespace vek::detail {
namespace correlation {

// acc[j] += w * src[j] for j < n, compiled also for AVX2 and chosen once by the loader. No FMA:
// both versions round the product and the sum apart, as the border path does.
#define VEK_ROW_KERNEL __attribute__((target_clones("avx2", "default"))) static inline void
VEK_ROW_KERNEL addScaled(float *__restrict acc, const float *__restrict src, float w, std::int64_t n) {
    for (std::int64_t j = 0; j < n; j++) acc[j] += w * src[j];
}
VEK_ROW_KERNEL addScaled(float *__restrict acc, const int *__restrict src, float w, std::int64_t n) {
    for (std::int64_t j = 0; j < n; j++) acc[j] += w * static_cast<float>(src[j]);
}
VEK_ROW_KERNEL addScaled(float *__restrict acc, const unsigned short *__restrict src, float w, std::int64_t n) {
    for (std::int64_t j = 0; j < n; j++) acc[j] += w * static_cast<float>(src[j]);
}
// out[j] = acc[j] rounded half away from zero in double precision, saturated to the int range,
// NaN to 0 (roundHalfAwayToInt, written without branches so that it vectorises).
VEK_ROW_KERNEL roundHalfAway(const float *__restrict acc, int *__restrict out, std::int64_t n) {
    for (std::int64_t j = 0; j < n; j++) {
        const double v = acc[j];
        double d = v + std::copysign(0.5, v);
        d = d < -2147483648.0 ? -2147483648.0 : d;
        d = d > 2147483647.0 ? 2147483647.0 : d;
        d = v == v ? d : 0.0;
        out[j] = static_cast<int>(d);
    }
}
#undef VEK_ROW_KERNEL

} // namespace correlation

// For every row of nb's domain: acc, a scratch row of xsize * m floats, receives the weighted
// sums of the row's voxels (acc[x * m + b] for band b of voxel x), w indexed by the relation's
// displacement; then finish(base, y, z, acc) turns it into results, base being the index of the
// row's first voxel. Rows run in parallel; finish must write only the row's own voxels. nb walks
// the origin when the relation holds it (Origin::kVisit).
template <typename T, typename Finish>
void correlateRows(const Neighborhood &nb, const float *w, const T *src, int m, const char *function, Finish &&finish) {
    const int xs = nb.xsize();
    const std::int64_t rowLen = std::int64_t{xs} * m;
    // One scratch row per thread, made once (a wide row of many bands would come from fresh pages
    // on every allocation).
    Buffer<float> scratch(allocUninitializedArray<float>(static_cast<std::size_t>(rowLen) * omp_get_max_threads(), function));
    nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
        float *const acc = scratch.get() + rowLen * omp_get_thread_num();
        std::fill_n(acc, rowLen, 0.0f);
        if (x0 < x1) {
            for (int k = 0; k < nb.size(); k++) {
                const std::int64_t from = (std::int64_t{base} + x0 + nb.offset(k)) * m;
                correlation::addScaled(acc + std::int64_t{x0} * m, src + from, w[nb.index(k)],
                                       std::int64_t{x1 - x0} * m);
            }
        }
        const auto border = [&](int x) {
            float *a = acc + std::int64_t{x} * m;
            nb.atBorder(base + x, x, y, z).forEach([&](int q, int i) {
                const T *v = src + std::int64_t{q} * m;
                for (int b = 0; b < m; b++) a[b] += w[i] * static_cast<float>(v[b]);
            });
        };
        for (int x = 0; x < x0; x++) border(x);
        for (int x = x1; x < xs; x++) border(x);
        finish(base, y, z, static_cast<const float *>(acc));
    });
}

} // namespace vek::detail
