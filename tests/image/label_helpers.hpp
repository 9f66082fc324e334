// Owners and small builders for the label, region and tiling tests.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "vekImage.h"
#include "vekTypedArrays.h"

namespace vek::test {

struct DestroyImage {
    void operator()(vekImage *img) const { vekDestroyImage(&img); }
};
using Img = std::unique_ptr<vekImage, DestroyImage>;

struct DestroyIntArray {
    void operator()(vekIntArray *a) const { vekDestroyIntArray(&a); }
};
using IntArr = std::unique_ptr<vekIntArray, DestroyIntArray>;

// An image holding the given values in raster order.
inline vekImage *imageOf(int xs, int ys, int zs, const std::vector<int> &values) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = values[static_cast<std::size_t>(p)];
    return img;
}

inline std::vector<int> valuesOf(const vekImage *img) { return std::vector<int>(img->val, img->val + img->n); }

inline std::vector<int> valuesOf(const vekIntArray *a) { return std::vector<int>(a->val, a->val + a->n); }

inline std::vector<int> planeOf(const unsigned short *plane, int n) {
    return plane == nullptr ? std::vector<int>{} : std::vector<int>(plane, plane + n);
}

inline std::vector<int> sizesOf(const vekImage *img) { return {img->xsize, img->ysize, img->zsize}; }

inline vekIntArray *intArrayOf(const std::vector<int> &values) {
    vekIntArray *a = vekCreateIntArray(static_cast<long>(values.size()));
    for (std::size_t i = 0; i < values.size(); i++) a->val[i] = values[i];
    return a;
}

inline std::vector<int> voxelOf(vekVoxel v) { return {v.x, v.y, v.z}; }

inline std::vector<int> boxOf(vekBoundingBox b) { return {b.begin.x, b.begin.y, b.begin.z, b.end.x, b.end.y, b.end.z}; }

} // namespace vek::test
