// The quantised colour index of vekQuantize (b bins per channel over 0..nv): for colour images the
// RGB of each voxel's YCbCr, index r b / (nv + 1) + b (g b / (nv + 1)) + b^2 (b' b / (nv + 1)); for
// grey ones v b / (nv + 1). Row by row, for the quantiser itself and for descriptors that need the
// index of a few rows at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "vekImage.h"

namespace vek::detail {

class Quantizer {
  public:
    Quantizer(const vekImage *img, int bins, int nv);

    // out[x] = the index of voxel p + x, for x < len; rgb has room for 3 len ints (colour images).
    void row(std::int64_t p, int len, int *out, int *rgb) const;

  private:
    long long binOf(long long v) const { return v * bins_ / div_; }

    const vekImage *img_;
    long long bins_, div_;
    int nv_;
    bool colour_;
    std::vector<int> table_; // binOf(v) for v in 0..nv, when nv is small enough
};

} // namespace vek::detail
