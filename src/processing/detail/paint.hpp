// Painting with a brush: the kernel shared by the drawing operators. A brush is an adjacency
// relation; painting it at u writes the colour into every in-domain voxel u + d.
//
// Operators that paint one colour at many voxels (borders, objects, roots, ROI borders) mark the
// centres first and then paint every voxel that some marked centre reaches, each voxel deciding
// for itself (a dilation of the marks by the brush): workers then write only their own voxels, so
// the loop runs in parallel without two threads touching one voxel, and the result is the one of
// painting the centres one after another.
#pragma once

#include <cstdint>

#include "core/detail/memory.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekAdjacency.h"
#include "vekColor.h"
#include "vekImage.h"

namespace vek::detail {

// Which missing plane makes a grey image neutral before painting: either of the two, or Cb alone
// (the painter then completes the pair).
enum class ChromaTest { kEither, kCbOnly };

// Gives img neutral chroma `value` when the test finds it grey; a present plane is kept, a
// missing one created with the value.
inline void neutralChroma(vekImage *img, long value, ChromaTest test = ChromaTest::kEither) {
    const int v = static_cast<int>(static_cast<unsigned short>(value));
    const bool grey = test == ChromaTest::kEither ? (img->Cb == nullptr || img->Cr == nullptr) : img->Cb == nullptr;
    if (grey) {
        vekSetCbCr(img, v);
    } else if (img->Cr == nullptr) {
        vekSetCr(img, v);
    }
}

inline void paintVoxel(vekImage *img, int p, const vekColor &c) {
    img->val[p] = c.val[0];
    img->Cb[p] = static_cast<unsigned short>(c.val[1]);
    img->Cr[p] = static_cast<unsigned short>(c.val[2]);
}

inline bool insideDomain(const vekImage *img, int x, int y, int z) {
    return x >= 0 && x < img->xsize && y >= 0 && y < img->ysize && z >= 0 && z < img->zsize;
}

// The brush at u; img must have both chroma planes.
inline void paintBrush(vekImage *img, vekVoxel u, const vekColor &c, const vekAdjRel *B) {
    for (int i = 0; i < B->n; i++) {
        const int x = u.x + B->dx[i], y = u.y + B->dy[i], z = u.z + B->dz[i];
        if (insideDomain(img, x, y, z)) paintVoxel(img, x + img->tby[y] + img->tbz[z], c);
    }
}

inline bool originOnly(const vekAdjRel *B) {
    return B->n == 1 && B->dx[0] == 0 && B->dy[0] == 0 && B->dz[0] == 0;
}

// Paints the brush at every voxel p with mark[p] != 0 (img's domain; img with chroma planes).
// Parallel over the painted voxels.
inline void paintMarked(vekImage *img, const unsigned char *mark, const vekColor &c, const vekAdjRel *B,
                        const char *function) {
    // A single origin displacement paints the marks themselves.
    if (originOnly(B)) {
        const int nt = threadsFor(img->n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (int p = 0; p < img->n; p++) {
            if (mark[p]) paintVoxel(img, p, c);
        }
        return;
    }
    // v is painted when v - d is marked for a displacement d of B: walk the reflected brush.
    AdjRelPtr R(vekCreateAdjRel(B->n));
    for (int i = 0; i < B->n; i++) {
        R->dx[i] = -B->dx[i];
        R->dy[i] = -B->dy[i];
        R->dz[i] = -B->dz[i];
    }
    const Neighborhood nb = neighborhoodOf(R.get(), img, function, Origin::kVisit);
    nb.forEachVoxel(true, [&](int p, auto around) {
        if (around.anyOf([&](int q) { return mark[q] != 0; })) paintVoxel(img, p, c);
    });
}

// Paints the brush at every voxel p where centre(p) holds (centre reads nothing that painting
// changes). A single-voxel brush paints in the same pass; a larger one marks the centres first.
template <typename Centre>
void paintWhere(vekImage *img, Centre &&centre, const vekColor &c, const vekAdjRel *B, const char *function) {
    const int nt = threadsFor(img->n);
    if (originOnly(B)) {
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (int p = 0; p < img->n; p++) {
            if (centre(p)) paintVoxel(img, p, c);
        }
        return;
    }
    Buffer<unsigned char> mark(allocUninitializedArray<unsigned char>(static_cast<std::size_t>(img->n), function));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < img->n; p++) mark[p] = centre(p) ? 1 : 0;
    paintMarked(img, mark.get(), c, B, function);
}

} // namespace vek::detail
