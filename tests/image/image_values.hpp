// The values of a plain image in raster order, shared by the helper headers that need them.
#pragma once

#include <vector>

#include "vekImage.h"

namespace vek::test {

inline std::vector<int> valuesOf(const vekImage *img) { return std::vector<int>(img->val, img->val + img->n); }

} // namespace vek::test
