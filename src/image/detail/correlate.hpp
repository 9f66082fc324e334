// Correlation of band-interleaved voxel values (m values per voxel, m = 1 for a scalar image) with
// weights over an adjacency relation, row by row: for every output row, each displacement adds its
// weight times the shifted source row over the span of x whose neighbour lies inside the domain;
// neighbours outside are left out. Each output value receives its terms in displacement order, as
// a loop over the voxel's neighbours would give them, and the spans are contiguous in memory, so
// the inner loop vectorises.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/detail/omp.hpp"
#include "vekAdjacency.h"

namespace vek::detail {

// dst (zeroed by the caller) += sum over i of w[i] * src shifted by displacement i.
template <typename T, typename Acc>
void correlateRows(const T *src, Acc *dst, int xs, int ys, int zs, int m, const vekAdjRel *A, const float *w) {
    const std::int64_t rows = std::int64_t{ys} * zs, rowLen = std::int64_t{xs} * m;
    const int nt = threadsFor(rows * rowLen);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t r = 0; r < rows; r++) {
        const int y = static_cast<int>(r % ys), z = static_cast<int>(r / ys);
        Acc *out = dst + r * rowLen;
        for (int i = 0; i < A->n; i++) {
            const int yy = y + A->dy[i], zz = z + A->dz[i], dx = A->dx[i];
            if (yy < 0 || yy >= ys || zz < 0 || zz >= zs) continue;
            const std::int64_t x0 = std::max(0, -dx), x1 = std::min<std::int64_t>(xs, std::int64_t{xs} - dx);
            if (x0 >= x1) continue;
            const T *in = src + ((std::int64_t{zz} * ys + yy) * xs + dx) * m;
            const Acc wi = static_cast<Acc>(w[i]);
            for (std::int64_t j = x0 * m; j < x1 * m; j++) out[j] += wi * static_cast<Acc>(in[j]);
        }
    }
}

} // namespace vek::detail
