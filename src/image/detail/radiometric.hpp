// Internal stages of the radiometric transforms, visible to white-box tests.
#pragma once

#include <cstdint>

#include "vekImage.h"

namespace vek::detail {

// The rank stage of equalisation into L levels: a copy of img (voxel sizes, chroma) whose values
// are the levels handed out in increasing order of value, ties in index order, in runs of
// floor(n / L) voxels (runs of one when n < L), the last level taking what remains.
vekImage *equalizationLevels(const vekImage *img, std::int64_t L);

} // namespace vek::detail
