// The weights of the basins images of integer and multiband images: displacement i >= 1 weighs
// D / |d_i|, D being the length of the relation's largest shift per axis, and the weights sum to 1;
// the origin (displacement 0) weighs nothing.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/detail/memory.hpp"
#include "vekAdjacency.h"

namespace vek::detail {

inline Buffer<float> basinsWeights(const vekAdjRel *A, const char *function) {
    Buffer<float> w(allocArray<float>(static_cast<std::size_t>(A->n > 0 ? A->n : 0), function));
    int mx = 0, my = 0, mz = 0;
    vekMaxAdjShifts(A, &mx, &my, &mz);
    const float D = std::sqrt(static_cast<float>(mx * mx + my * my + mz * mz));
    float sum = 0.0f;
    for (int i = 1; i < A->n; i++) {
        const int len2 = A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i];
        w[i] = D / std::sqrt(static_cast<float>(len2));
        sum += w[i];
    }
    for (int i = 1; i < A->n; i++) w[i] /= sum;
    return w;
}

} // namespace vek::detail
