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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// meanDistance for a fixed number of bands M (1 to 4), the same operations in the same order: the
// differences of a pair of bands in one single-precision vector, widened together to double
// precision and squared together, the squares then added one after another from the first band as
// the loop above does (its 0.0 + first square is the first square itself, squares being never
// negative). The square root needs no error path: its argument is a sum of squares.
template <int M>
inline float meanDistanceOf(const float *f, const float *mean) {
    static_assert(M >= 1 && M <= 4, "one to four bands");
#if defined(__SSE2__)
    if constexpr (M >= 2) {
        // Two floats at any 4-byte boundary (the load takes no alignment).
        const auto pairAt = [](const float *v) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u *>(v))); };
        const __m128d lo = _mm_cvtps_pd(_mm_sub_ps(pairAt(f), pairAt(mean)));
        const __m128d sqLo = _mm_mul_pd(lo, lo);
        __m128d s = _mm_add_sd(sqLo, _mm_unpackhi_pd(sqLo, sqLo));
        if constexpr (M == 3) {
            const __m128d d = _mm_cvtss_sd(_mm_setzero_pd(), _mm_sub_ss(_mm_load_ss(f + 2), _mm_load_ss(mean + 2)));
            s = _mm_add_sd(s, _mm_mul_sd(d, d));
        } else if constexpr (M == 4) {
            const __m128d hi = _mm_cvtps_pd(_mm_sub_ps(pairAt(f + 2), pairAt(mean + 2)));
            const __m128d sqHi = _mm_mul_pd(hi, hi);
            s = _mm_add_sd(_mm_add_sd(s, sqHi), _mm_unpackhi_pd(sqHi, sqHi));
        }
        return __builtin_sqrtf(static_cast<float>(_mm_cvtsd_f64(s)));
    }
#endif
    double s = 0.0;
    for (int k = 0; k < M; k++) {
        const float d = f[k] - mean[k];
        s += static_cast<double>(d) * static_cast<double>(d);
    }
    return __builtin_sqrtf(static_cast<float>(s));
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
    // add() for M == bands() features, with the band loop unrolled.
    template <int M>
    void add(int t, const float *f) {
        float *s = sum_.get() + static_cast<std::size_t>(t) * M;
        const auto size = static_cast<float>(++size_[t]);
        float *mean = mean_.get();
        for (int k = 0; k < M; k++) {
            const float v = s[k] + f[k];
            s[k] = v;
            mean[k] = v / size;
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
