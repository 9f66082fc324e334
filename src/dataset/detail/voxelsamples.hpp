// Building blocks of the conversions between images and data sets: the voxels of grey, colour and
// multiband images as feature sources (one kernel serves the three), box checks, and sample counts
// taken in 64 bits.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "core/detail/checks.hpp"
#include "vekDataSet.h"
#include "vekDialog.h"

namespace vek::detail {

// A count of samples (or of rows) that a data set can hold, else the fatal "Cannot allocate
// memory space".
inline int sampleCount(std::int64_t n, const char *function) {
    if (n < 0 || n > INT_MAX) vekError("Cannot allocate memory space", function);
    return static_cast<int>(n);
}

// The features of voxels: put(p, dst, stride) writes band b of voxel p to dst[b * stride].
struct GreyVoxels {
    const int *val;
    int bands() const { return 1; }
    void put(int p, float *dst, int /*stride*/) const { dst[0] = static_cast<float>(val[p]); }
};

// Y, Cb, Cr of a colour image.
struct ColourVoxels {
    const int *val;
    const unsigned short *cb, *cr;
    int bands() const { return 3; }
    void put(int p, float *dst, int stride) const {
        dst[0] = static_cast<float>(val[p]);
        dst[stride] = static_cast<float>(cb[p]);
        dst[2 * stride] = static_cast<float>(cr[p]);
    }
};

// The m bands of a multiband image.
struct BandVoxels {
    float *const *row;
    int m;
    int bands() const { return m; }
    void put(int p, float *dst, int stride) const {
        const float *r = row[p];
        if (stride == 1) {
            if (m > 0) std::memcpy(dst, r, sizeof(float) * static_cast<std::size_t>(m));
        } else {
            for (int b = 0; b < m; b++) dst[static_cast<long>(b) * stride] = r[b];
        }
    }
};

// Calls body with the voxel source of img: colour when both chroma planes are present.
template <typename Body>
decltype(auto) withVoxels(const vekImage *img, Body &&body) {
    if (img->Cb != nullptr && img->Cr != nullptr) return body(ColourVoxels{img->val, img->Cb, img->Cr});
    return body(GreyVoxels{img->val});
}

inline BandVoxels bandVoxels(const vekMImage *mimg) {
    return BandVoxels{mimg->val, static_cast<int>(mimg->m)};
}

// Features are read from every sample in use: each must have its vector.
inline void requireFeatures(const vekDataSet *Z, const char *function) {
    if (Z->nfeats <= 0) return;
    for (int i = 0; i < Z->nsamples; i++) {
        if (Z->sample[i].feat == nullptr) vekError("Sample %d of the data set has no feature vector", function, i);
    }
}

} // namespace vek::detail
