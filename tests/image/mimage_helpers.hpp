// Owners and small builders for the multiband image tests.
#pragma once

#include <vector>

#include "image/image_helpers.hpp"
#include "vekMImage.h"

namespace vek::test {

using MImageHolder = Holder<vekMImage, vekDestroyMImage>;

// An image of the given sizes and band count whose values, voxel-major, are `values`.
inline vekMImage *mimageOf(int xs, int ys, int zs, int m, const std::vector<float> &values) {
    vekMImage *img = vekCreateMImage(xs, ys, zs, m);
    for (long i = 0; i < img->data->n; i++) img->data->val[i] = values[static_cast<std::size_t>(i)];
    return img;
}

// An image whose value of band b at voxel p is p * m + b + offset (every value distinct).
inline vekMImage *rampMImage(int xs, int ys, int zs, int m, float offset = 0.0f) {
    vekMImage *img = vekCreateMImage(xs, ys, zs, m);
    for (long i = 0; i < img->data->n; i++) img->data->val[i] = static_cast<float>(i) + offset;
    return img;
}

// Reproducible pseudo-random values: bits 16..23 of a linear congruential sequence from `seed`, one
// per value in storage order, each divided by `divisor`.
inline vekMImage *noiseMImage(int xs, int ys, int zs, int m, unsigned seed, float divisor = 1.0f) {
    vekMImage *img = vekCreateMImage(xs, ys, zs, m);
    unsigned s = seed;
    for (long i = 0; i < img->data->n; i++) {
        s = s * 1103515245u + 12345u;
        img->data->val[i] = static_cast<float>((s >> 16) & 255u) / divisor;
    }
    return img;
}

inline std::vector<float> valuesOf(const vekMImage *img) {
    return std::vector<float>(img->data->val, img->data->val + img->data->n);
}

inline std::vector<float> bandOf(const vekMImage *img, int b) {
    std::vector<float> out;
    for (unsigned long p = 0; p < img->n; p++) out.push_back(img->val[p][b]);
    return out;
}

} // namespace vek::test
