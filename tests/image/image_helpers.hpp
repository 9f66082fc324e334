// Owners and small builders for the image tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "vekFImage.h"
#include "vekImage.h"

namespace vek::test {

template <typename Img, void (*Destroy)(Img **)>
class Holder {
  public:
    explicit Holder(Img *img = nullptr) : img_(img) {}
    ~Holder() { Destroy(&img_); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    Img *operator->() const { return img_; }
    Img *get() const { return img_; }
    void reset(Img *img) {
        Destroy(&img_);
        img_ = img;
    }

  private:
    Img *img_;
};

using ImageHolder = Holder<vekImage, vekDestroyImage>;
using FImageHolder = Holder<vekFImage, vekDestroyFImage>;

inline vekImage *imageOf(int xs, int ys, int zs, const std::vector<int> &values) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = values[static_cast<std::size_t>(p)];
    return img;
}

// An image whose voxel p holds p + offset.
inline vekImage *rampImage(int xs, int ys, int zs, int offset = 0) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = p + offset;
    return img;
}

inline vekFImage *fimageOf(int xs, int ys, int zs, const std::vector<float> &values) {
    vekFImage *img = vekCreateFImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = values[static_cast<std::size_t>(p)];
    return img;
}

inline vekFImage *rampFImage(int xs, int ys, int zs) {
    vekFImage *img = vekCreateFImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = static_cast<float>(p) * 0.5f;
    return img;
}

inline std::vector<int> valuesOf(const vekImage *img) { return std::vector<int>(img->val, img->val + img->n); }
inline std::vector<float> valuesOf(const vekFImage *img) { return std::vector<float>(img->val, img->val + img->n); }

template <typename Img>
std::vector<int> sizesOf(const Img *img) {
    return {img->xsize, img->ysize, img->zsize};
}

template <typename Img>
std::vector<float> voxelSizesOf(const Img *img) {
    return {img->dx, img->dy, img->dz};
}

} // namespace vek::test
