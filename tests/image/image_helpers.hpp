// Owners and small builders for the image tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/image_values.hpp"
#include "vekAdjacency.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekKernel.h"
#include "vekNumPy.h"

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
using AdjRelHolder = Holder<vekAdjRel, vekDestroyAdjRel>;

inline vekImage *imageOf(int xs, int ys, int zs, const std::vector<int> &values) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = values.at(static_cast<std::size_t>(p));
    return img;
}

// The values of a plane (val, Cb or Cr) of n voxels; none for an absent plane.
template <typename T>
std::vector<int> planeOf(const T *plane, int n) {
    return plane == nullptr ? std::vector<int>{} : std::vector<int>(plane, plane + n);
}

// A relation of the displacements (dx, dy, dz) in the given order.
inline vekAdjRel *relationOf(const std::vector<std::array<int, 3>> &d) {
    vekAdjRel *A = vekCreateAdjRel(static_cast<int>(d.size()));
    for (std::size_t i = 0; i < d.size(); i++) {
        A->dx[i] = d[i][0];
        A->dy[i] = d[i][1];
        A->dz[i] = d[i][2];
    }
    return A;
}

// The single-precision sum of K's weights times the in-domain values of one plane of img (val, Cb
// or Cr) around voxel p, in the relation's order: the correlation straight from its definition.
template <typename T>
float correlationSum(const vekImage *img, const T *plane, const vekKernel *K, int p) {
    const vekVoxel u = vekGetVoxelCoord(img, p);
    float s = 0.0f;
    for (int i = 0; i < K->A->n; i++) {
        const vekVoxel v = vekGetAdjacentVoxel(K->A, u, i);
        if (vekValidVoxel(img, v)) s += K->weight[i] * static_cast<float>(plane[vekGetVoxelIndex(img, v)]);
    }
    return s;
}

// The correlation of one plane of img with K from its definition, rounded half away from zero.
template <typename T>
std::vector<int> correlationModel(const vekImage *img, const T *plane, const vekKernel *K) {
    std::vector<int> out(static_cast<std::size_t>(img->n));
    for (int p = 0; p < img->n; p++) {
        const float s = correlationSum(img, plane, K, p);
        out[static_cast<std::size_t>(p)] = static_cast<int>(s < 0 ? s - 0.5 : s + 0.5);
    }
    return out;
}

// An image whose voxel (x, y, z) holds value(x, y, z).
inline vekImage *paintImage(int xs, int ys, int zs, const std::function<int(int, int, int)> &value) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int z = 0; z < zs; z++)
        for (int y = 0; y < ys; y++)
            for (int x = 0; x < xs; x++) vekImgVal(img, x, y, z) = value(x, y, z);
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

inline std::vector<float> valuesOf(const vekFImage *img) { return std::vector<float>(img->val, img->val + img->n); }

template <typename Img>
std::vector<int> sizesOf(const Img *img) {
    return {img->xsize, img->ysize, img->zsize};
}

template <typename Img>
std::vector<float> voxelSizesOf(const Img *img) {
    return {img->dx, img->dy, img->dz};
}

// The bytes of a version 1.0 .npy file of the given element type, order and shape.
inline std::string npyBytes(const std::string &descr, bool fortran, const std::vector<long> &shape, const void *data,
                            std::size_t bytes) {
    std::string dict = "{'descr': '<" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': (";
    for (std::size_t i = 0; i < shape.size(); i++) {
        dict += std::to_string(shape[i]) + (shape.size() == 1 ? "," : i + 1 < shape.size() ? ", " : "");
    }
    dict += "), }";
    while ((10 + dict.size() + 1) % 64 != 0) dict += ' ';
    dict += '\n';
    std::string out("\x93NUMPY\x01\x00", 8);
    out += static_cast<char>(dict.size() & 0xff);
    out += static_cast<char>(dict.size() >> 8);
    out += dict;
    out.append(static_cast<const char *>(data), bytes);
    return out;
}

// The shape recorded in the header of the .npy file at path.
inline std::vector<long> npyShape(const std::string &path) {
    vekNumPyHeader *h = nullptr;
    std::free(vekReadNumPy("%s", &h, path.c_str()));
    std::vector<long> shape(h->shape, h->shape + h->ndim);
    vekDestroyNumPyHeader(&h);
    return shape;
}

} // namespace vek::test
