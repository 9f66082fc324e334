// Relations that are boxes: every displacement of an axis-aligned box of voxels held exactly once,
// in any order. Box filters, rank filters and pooling take paths of their own over such relations.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/detail/memory.hpp"
#include "vekAdjacency.h"

namespace vek::detail {

// The box's extent along each axis, inclusive.
struct BoxExtent {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
};

// Whether the n displacements at(0) .. at(n - 1) (each a vekVoxel) fill a box, each of its places
// once; its extent into `box` when they do.
template <typename At>
bool boxExtentOf(int n, At &&at, BoxExtent &box, const char *function) {
    if (n <= 0) return false;
    const vekVoxel first = at(0);
    box = {first.x, first.x, first.y, first.y, first.z, first.z};
    for (int i = 1; i < n; i++) {
        const vekVoxel d = at(i);
        box.x0 = std::min(box.x0, d.x);
        box.x1 = std::max(box.x1, d.x);
        box.y0 = std::min(box.y0, d.y);
        box.y1 = std::max(box.y1, d.y);
        box.z0 = std::min(box.z0, d.z);
        box.z1 = std::max(box.z1, d.z);
    }
    // n displacements inside a box of n places: a box exactly when none repeats. The widths are
    // taken in 64 bits (a displacement may be INT_MIN), each product checked before the next.
    const std::int64_t wx = std::int64_t{box.x1} - box.x0 + 1, wy = std::int64_t{box.y1} - box.y0 + 1,
                       wz = std::int64_t{box.z1} - box.z0 + 1;
    if (wx > n || wy > n || wz > n || wx * wy > n || wx * wy * wz != n) return false;
    Buffer<unsigned char> seen(allocArray<unsigned char>(static_cast<std::size_t>(n), function));
    for (int i = 0; i < n; i++) {
        const vekVoxel d = at(i);
        const std::int64_t place = (d.x - std::int64_t{box.x0}) + wx * ((d.y - std::int64_t{box.y0}) + wy * (d.z - std::int64_t{box.z0}));
        if (seen[place] != 0) return false;
        seen[place] = 1;
    }
    return true;
}

// The same for the displacements of relation A, in its stored order.
inline bool boxExtentOf(const vekAdjRel *A, BoxExtent &box, const char *function) {
    return boxExtentOf(A->n, [A](int i) { return vekVoxel{A->dx[i], A->dy[i], A->dz[i], 0}; }, box, function);
}

} // namespace vek::detail
