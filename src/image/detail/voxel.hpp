// Per-voxel coordinate helpers for the library's own inner loops. The exported vekGetVoxelCoord and
// vekGetAdjacentVoxel are these same bodies; calling them from another translation unit would cost
// a call per neighbour, so operators include this header instead.
#pragma once

#include "vekAdjacency.h"
#include "vekImage.h"

namespace vek::detail {

inline vekVoxel voxelCoord(const vekImage *img, int p) {
    const int plane = img->xsize * img->ysize;
    const int r = p % plane;
    return vekVoxel{r % img->xsize, r / img->xsize, p / plane, 0};
}

inline vekVoxel adjacentVoxel(const vekAdjRel *A, vekVoxel u, int i) {
    return vekVoxel{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], u.t + A->dt[i]};
}

} // namespace vek::detail
