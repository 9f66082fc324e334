// Owners and small builders for the label, region and tiling tests, beside those of the image tests.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekImage.h"
#include "vekTypedArrays.h"

namespace vek::test {

// Adapts the library's destroy functions to unique_ptr and flattens arrays, voxels and boxes into
// int vectors that a test can compare whole. The builder returns a raw pointer, which the caller
// must hand to an owner such as IntArr.
struct DestroyImage {
    void operator()(vekImage *img) const { vekDestroyImage(&img); }
};
using Img = std::unique_ptr<vekImage, DestroyImage>;

struct DestroyIntArray {
    void operator()(vekIntArray *a) const { vekDestroyIntArray(&a); }
};
using IntArr = std::unique_ptr<vekIntArray, DestroyIntArray>;

inline std::vector<int> valuesOf(const vekIntArray *a) { return std::vector<int>(a->val, a->val + a->n); }

inline vekIntArray *intArrayOf(const std::vector<int> &values) {
    vekIntArray *a = vekCreateIntArray(static_cast<long>(values.size()));
    for (std::size_t i = 0; i < values.size(); i++) a->val[i] = values[i];
    return a;
}

inline std::vector<int> voxelOf(vekVoxel v) { return {v.x, v.y, v.z}; }

// Six numbers, the begin corner first: a box from (0, 0, 0) to (2, 1, 0) gives 0, 0, 0, 2, 1, 0.
inline std::vector<int> boxOf(vekBoundingBox b) { return {b.begin.x, b.begin.y, b.begin.z, b.end.x, b.end.y, b.end.z}; }

} // namespace vek::test
