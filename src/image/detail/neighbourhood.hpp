// Voxel loops over an adjacency relation, split once into the interior, where every displacement
// leads to a voxel inside the domain and neighbours are read through fixed index offsets, and the
// border, where each neighbour's coordinates are checked. The per-voxel body is written once and
// receives a neighbour functor of either kind; both visit the displacements in the same order, so
// the two paths give the same sums.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekAdjacency.h"

namespace vek::detail {

// The relation as voxel-index offsets for one geometry, with the frame (largest absolute shift
// along each axis) outside which the offsets are valid.
struct Offsets {
    Buffer<int> dq;
    int bx = 0, by = 0, bz = 0;
};

template <typename Img>
Offsets offsetsOf(const vekAdjRel *A, const Img *img, const char *function) {
    Offsets o;
    o.dq.reset(allocArray<int>(static_cast<std::size_t>(A->n > 0 ? A->n : 0), function));
    const std::int64_t plane = std::int64_t{img->xsize} * img->ysize;
    for (int i = 0; i < A->n; i++) {
        o.bx = std::max(o.bx, std::abs(A->dx[i]));
        o.by = std::max(o.by, std::abs(A->dy[i]));
        o.bz = std::max(o.bz, std::abs(A->dz[i]));
        // A displacement longer than the image leaves no interior, so its offset is never used.
        o.dq[i] = static_cast<int>(A->dx[i] + std::int64_t{A->dy[i]} * img->xsize + std::int64_t{A->dz[i]} * plane);
    }
    return o;
}

// Neighbour i of an interior voxel p: always inside.
struct InteriorNeighbours {
    static constexpr bool kChecked = false;
    const int *dq;
    int p;
    int operator()(int i) const { return p + dq[i]; }
};

// Neighbour i of a border voxel (x, y, z): its index, or -1 outside the domain.
struct BorderNeighbours {
    static constexpr bool kChecked = true;
    const vekAdjRel *A;
    int x, y, z;
    int xsize, ysize, zsize;
    int operator()(int i) const {
        const int u = x + A->dx[i], v = y + A->dy[i], w = z + A->dz[i];
        if (u < 0 || u >= xsize || v < 0 || v >= ysize || w < 0 || w >= zsize) return -1;
        return u + xsize * (v + ysize * w);
    }
};

// Calls row(base, y, z, x0, x1) for every row of img: base is the index of the row's first voxel
// and [x0, x1) its interior span (empty when the row itself lies in the frame). Rows are shared
// statically among the threads when `parallel` is set and the image is large; a row writes only
// its own voxels, so the result does not depend on the thread count.
template <typename Img, typename Row>
void forEachRow(const Img *img, const Offsets &o, bool parallel, Row &&row) {
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize;
    const std::int64_t rows = std::int64_t{ys} * zs;
    const int x0 = std::min(o.bx, xs), x1 = std::max(x0, xs - o.bx);
#pragma omp parallel for schedule(static) if (parallel && img->n > kParallelThreshold)
    for (std::int64_t r = 0; r < rows; r++) {
        const int y = static_cast<int>(r % ys), z = static_cast<int>(r / ys);
        const bool innerRow = y >= o.by && y < ys - o.by && z >= o.bz && z < zs - o.bz;
        row(static_cast<int>(r * xs), y, z, innerRow ? x0 : 0, innerRow ? x1 : 0);
    }
}

// Calls body(p, neighbours) for every voxel p of img, neighbours being one of the two functors.
template <typename Img, typename Body>
void forEachVoxel(const Img *img, const vekAdjRel *A, const Offsets &o, bool parallel, Body &&body) {
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize;
    forEachRow(img, o, parallel, [&](int base, int y, int z, int x0, int x1) {
        BorderNeighbours border{A, 0, y, z, xs, ys, zs};
        for (int x = 0; x < x0; x++) {
            border.x = x;
            body(base + x, border);
        }
        for (int x = x0; x < x1; x++) body(base + x, InteriorNeighbours{o.dq.get(), base + x});
        for (int x = std::max(x0, x1); x < xs; x++) {
            border.x = x;
            body(base + x, border);
        }
    });
}

} // namespace vek::detail
