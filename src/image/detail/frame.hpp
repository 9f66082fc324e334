// Frames added around an image or taken off it, for every image kind: the widths are checked with
// one message, and the voxels move between the image and the framed or cropped one row by row.
#pragma once

#include "core/detail/fatal.hpp"

namespace vek::detail {

inline void requireFrameWidths(int sx, int sy, int sz, const char *function) {
    if (sx < 0 || sy < 0 || sz < 0) fatal(function, "Frame sizes must be non-negative");
}

// Calls copy(p, q, len) for each row of a box of len x rows x slices voxels that starts at
// (sx0, sy0, sz0) in src and at (dx0, dy0, dz0) in dst; p and q index the row's first voxel in each.
template <typename Src, typename Dst, typename Copy>
void forEachBoxRow(const Src *src, int sx0, int sy0, int sz0, const Dst *dst, int dx0, int dy0, int dz0, int len,
                   int rows, int slices, Copy &&copy) {
    for (int z = 0; z < slices; z++) {
        for (int y = 0; y < rows; y++)
            copy(sx0 + src->tby[sy0 + y] + src->tbz[sz0 + z], dx0 + dst->tby[dy0 + y] + dst->tbz[dz0 + z], len);
    }
}

} // namespace vek::detail
