// Running feature means of the trees of a superpixel or delineation forest whose arc weights are
// measured from the mean of the tree that makes the offer (DISF, dynamic trees).
//
// A tree keeps its size and the single-precision sum of its members' features, one slot per tree
// (trees are numbered densely by seed), so the statistics cost trees x bands floats, never voxels x
// bands. The mean is the sum divided by the size in single precision; the distance of a voxel to it
// forms each difference in single precision, sums the squares in double precision and takes the
// square root in single precision.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/detail/memory.hpp"
#include "vekMImage.h"

namespace vek::detail::seg {

// The band vectors of a multiband image, one contiguous row per voxel.
struct BandRows {
    const float *val;
    int m;
    const float *row(int p) const { return val + static_cast<std::size_t>(p) * static_cast<std::size_t>(m); }
};

inline BandRows bandRowsOf(const vekMImage *mimg) {
    return BandRows{mimg->n > 0 && mimg->m > 0 ? mimg->data->val : nullptr, static_cast<int>(mimg->m)};
}

// The Euclidean distance between two vectors of m floats in the precision described above; 0 when
// m is 0.
inline float meanDistance(const float *f, const float *mean, int m) {
    double s = 0.0;
    for (int k = 0; k < m; k++) {
        const float d = f[k] - mean[k];
        s += static_cast<double>(d) * static_cast<double>(d);
    }
    return std::sqrt(static_cast<float>(s));
}

class TreeMeans {
  public:
    TreeMeans(int trees, int m, const char *function)
        : m_(m), size_(allocArray<int>(static_cast<std::size_t>(trees > 0 ? trees : 0), function)),
          sum_(allocArray<float>(static_cast<std::size_t>(trees > 0 ? trees : 0) * static_cast<std::size_t>(m), function)),
          mean_(allocArray<float>(static_cast<std::size_t>(m), function)) {}

    // Adds the features f of a member to tree t and leaves the tree's new mean in mean().
    void add(int t, const float *f) {
        float *s = sum(t);
        const int size = ++size_[t];
        for (int k = 0; k < m_; k++) {
            s[k] += f[k];
            mean_[k] = s[k] / static_cast<float>(size);
        }
    }
    // The mean of the tree last added to.
    const float *mean() const { return mean_.get(); }
    int size(int t) const { return size_[t]; }
    float *sum(int t) { return sum_.get() + static_cast<std::size_t>(t) * static_cast<std::size_t>(m_); }
    // Turns every sum into its mean (the size of a tree that never grew counts as 1).
    void toMeans(int trees) {
        for (int t = 0; t < trees; t++) {
            float *s = sum(t);
            const float size = static_cast<float>(size_[t] > 0 ? size_[t] : 1);
            for (int k = 0; k < m_; k++) s[k] /= size;
        }
    }
    int bands() const { return m_; }

  private:
    int m_;
    Buffer<int> size_;
    Buffer<float> sum_;
    Buffer<float> mean_;
};

} // namespace vek::detail::seg
