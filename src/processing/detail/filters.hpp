// Owners and checks shared by the filtering topics: kernels and fast relations released at the
// end of scope, and the frame of a fast relation over an image.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/linalg.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/mimage.hpp"
#include "vekAdjacency.h"
#include "vekDialog.h"
#include "vekKernel.h"

namespace vek::detail {

struct KernelDeleter {
    void operator()(vekKernel *K) const noexcept { vekDestroyKernel(&K); }
};
using KernelPtr = std::unique_ptr<vekKernel, KernelDeleter>;

struct FastAdjRelDeleter {
    void operator()(vekFastAdjRel *F) const noexcept { vekDestroyFastAdjRel(&F); }
};
using FastAdjRelPtr = std::unique_ptr<vekFastAdjRel, FastAdjRelDeleter>;

using MatrixPtr = MatrixOwner;

// The interior of an image under a fast relation: bx <= x < xsize - bx, and so on.
struct Frame {
    int bx, by, bz;    // the frame's widths
    int cx, cy, cz;    // the cropped sizes (xsize - 2 bx, ...), non-positive when there is no interior
    bool empty() const { return cx <= 0 || cy <= 0 || cz <= 0; }
    std::int64_t voxels() const { return empty() ? 0 : std::int64_t{cx} * cy * cz; }
};

// F's frame over img, which must have an interior when `crop` is set. The relation's offsets are
// read from every interior voxel without a domain test, so F must have been made for an image of
// img's sizes: an offset longer than the frame allows could leave the image, and such a relation
// is refused.
template <typename Img>
Frame frameOf(const vekFastAdjRel *F, const Img *img, bool crop, const char *function) {
    requireArg(F, "Fast adjacency relation", function);
    if (F->n < 0 || (F->n > 0 && F->dq == nullptr) || F->bx < 0 || F->by < 0 || F->bz < 0)
        vekError("Fast adjacency relation is inconsistent", function);
    const Frame f{F->bx, F->by, F->bz, img->xsize - 2 * F->bx, img->ysize - 2 * F->by, img->zsize - 2 * F->bz};
    if (crop && f.empty()) vekError("Image is smaller than the adjacency relation", function);
    const std::int64_t reach =
        F->bx + std::int64_t{F->by} * img->xsize + std::int64_t{F->bz} * img->xsize * img->ysize;
    for (int i = 0; i < F->n; i++) {
        if (std::llabs(F->dq[i]) > reach) vekError("Fast adjacency relation was not made for this image", function);
    }
    return f;
}

// Calls row(src, dst, len) for every row of the interior, in raster order: src the index of its
// first voxel in the image, dst its first column among the interior voxels, len = cx.
template <typename Img, typename Row>
void forEachInteriorRow(const Img *img, const Frame &f, Row &&row) {
    if (f.empty()) return;
    std::int64_t col = 0;
    for (int z = f.bz; z < f.bz + f.cz; z++) {
        for (int y = f.by; y < f.by + f.cy; y++) {
            row(f.bx + std::int64_t{y} * img->xsize + std::int64_t{z} * img->xsize * img->ysize, col, f.cx);
            col += f.cx;
        }
    }
}

} // namespace vek::detail
