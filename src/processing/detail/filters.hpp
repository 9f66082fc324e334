// Owners and checks shared by the filtering topics: kernels and fast relations released at the
// end of scope, and the frame of a fast relation over an image.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/owned.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/mimage.hpp"
#include "vekAdjacency.h"
#include "vekDialog.h"
#include "vekKernel.h"

namespace vek::detail {

using KernelPtr = Owned<vekKernel, vekDestroyKernel>;

using FastAdjRelPtr = Owned<vekFastAdjRel, vekDestroyFastAdjRel>;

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

// The voxels that strided subsampling keeps: those whose coordinates are the multiples 0, s, 2s,
// ... of the stride s along every axis, w x h x d of them. A stride of 1 or less keeps every voxel;
// otherwise each count is the quotient size / s taken in single precision and rounded up, never
// below 1 (and never past the multiples the axis holds, which only the rounding of sizes above
// 2^24 could exceed).
struct SampleGrid {
    int stride, w, h, d;
    std::int64_t count() const { return std::int64_t{w} * h * d; }
};

inline int stridedCount(int size, int stride) {
    if (size <= 0) return 1;
    const float q = std::ceil(static_cast<float>(size) / static_cast<float>(stride));
    const int exact = static_cast<int>((std::int64_t{size} + stride - 1) / stride);
    return q < 1.0f ? 1 : (q < static_cast<float>(exact) ? static_cast<int>(q) : exact);
}

inline SampleGrid sampleGrid(int xsize, int ysize, int zsize, int stride) {
    if (stride <= 1) return {1, xsize, ysize, zsize};
    return {stride, stridedCount(xsize, stride), stridedCount(ysize, stride), stridedCount(zsize, stride)};
}

template <typename Img>
SampleGrid sampleGrid(const Img *img, int stride) {
    return sampleGrid(img->xsize, img->ysize, img->zsize, stride);
}

// The strided operators keep every stride-th voxel: a stride below 1 has no such voxels, and the
// convolutions and poolings refuse it.
inline void requireStride(int stride, const char *fn) {
    if (stride < 1) vekError("Stride %d must be at least 1", fn, stride);
}

// The feature matrix of img over A, restricted to the voxels of the grid of `stride`: one row per
// such voxel in raster order, m * A->n columns, neighbour-major (column j * m + b is band b of
// neighbour j); fill[b] (or 0 when fill is null) where a neighbour leaves the domain. With stride 1
// the rows are every voxel's. Checks its arguments under `fn`. Parallel.
MatrixOwner featureMatrix(const vekMImage *img, const vekAdjRel *A, const float *fill, int stride, const char *fn);
// The same for the k images of an array, one under another (rows i * v to i * v + v - 1 for image
// i, v the grid's voxels), 0 outside the domain. The array must hold at least one image and every
// image the first one's sizes and bands.
MatrixOwner arrayFeatureMatrix(const vekMImageArray *arr, const vekAdjRel *A, int stride, const char *fn);

// The tiles in which the products below multiply `rows` rows of `cols` floats: as few as tiles of
// at most a fixed number of floats (and at least 16 rows) allow, all `height` rows high, a multiple
// of 16; the last holds the rows left, made up to that height with rows of zeros.
struct Tiles {
    std::int64_t height, count;
};
Tiles tilesOf(std::int64_t rows, std::int64_t cols);

// The product of featureMatrix(img, A, nullptr, stride) and K (m * A->n rows, one column per
// kernel) written into out, one row of K->ncols values per sample: the same values, without the
// feature matrix, whose rows are gathered and multiplied a tile at a time. K's rows are checked by
// the caller. Parallel over tiles.
void featureProduct(const vekMImage *img, const vekAdjRel *A, int stride, const vekMatrix *K, float *out,
                    const char *fn);
// The product of arrayFeatureMatrix(arr, A, stride) and K split into one new image per input image
// (the grid's sizes, one band per kernel): the checks of arrayFeatureMatrix, then the product's
// check of K's rows, then featureProduct image by image.
vekMImageArray *arrayFeatureProduct(const vekMImageArray *arr, const vekAdjRel *A, int stride, const vekMatrix *K,
                                    const char *fn);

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
