#include "vekReslice.h"

#include <cmath>
#include <cstdint>

#include "core/detail/checks.hpp"
#include "core/detail/fatal.hpp"
#include "image/detail/planes.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

float entry(const vekMatrix *M, int r, int c) { return M->val[M->tbrow[r] + c]; }

// True when the upper-left 3 x 3 block holds exactly one +1 or -1 per row and column, zeros
// elsewhere, and the translation column is zero: then the map is a bijection of the voxels.
bool isSignedPermutation(const vekMatrix *M) {
    int rowCount[3] = {0, 0, 0}, colCount[3] = {0, 0, 0};
    for (int r = 0; r < 3; r++) {
        if (entry(M, r, 3) != 0.0f) return false;
        for (int c = 0; c < 3; c++) {
            const float e = entry(M, r, c);
            if (e == 1.0f || e == -1.0f) {
                rowCount[r]++;
                colCount[c]++;
            } else if (e != 0.0f) {
                return false;
            }
        }
    }
    for (int k = 0; k < 3; k++)
        if (rowCount[k] != 1 || colCount[k] != 1) return false;
    return true;
}

// Row r of M applied to (x, y, z, 1) in float and rounded half away from zero; false when the
// result is not an int.
bool transformCoord(const vekMatrix *M, int r, int x, int y, int z, int *out) {
    const float v = entry(M, r, 0) * static_cast<float>(x) + entry(M, r, 1) * static_cast<float>(y) +
                    entry(M, r, 2) * static_cast<float>(z) + entry(M, r, 3);
    const double d = v < 0.0f ? static_cast<double>(v) - 0.5 : static_cast<double>(v) + 0.5;
    if (!(d > -2147483648.0 && d < 2147483648.0)) return false;
    *out = static_cast<int>(d);
    return true;
}

template <typename T>
void permutePlane(const T *in, const vekImage *img, T *out, const AxisMap &m) {
    scatterPermuted(in, img->xsize, img->ysize, img->zsize, out, m);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekResliceImageByTransMatrix(const vekImage *img, const vekMatrix *M) {
    constexpr const char *fn = "vekResliceImageByTransMatrix";
    requireImage(img, fn, "Image");
    requireMatrix(M, fn, "Matrix");
    if (M->nrows != 4 || M->ncols != 4) vekError("Transf. Matrix must be 4x4. Insted, it is %dx%d", fn, M->nrows, M->ncols);
    const int inSize[3] = {img->xsize, img->ysize, img->zsize};
    const float inVoxel[3] = {img->dx, img->dy, img->dz};
    int size[3] = {0, 0, 0};
    float voxel[3] = {1.0f, 1.0f, 1.0f};
    for (int c = 0; c < 3; c++) {
        for (int r = 0; r < 3; r++) {
            const float e = entry(M, r, c);
            if (e == 1.0f || e == -1.0f) {
                size[r] = inSize[c];
                voxel[r] = inVoxel[c];
                break;
            }
        }
    }
    const bool colour = vekIsColorImage(img);
    vekImage *out = colour ? vekCreateColorImage(size[0], size[1], size[2], vekImageDepth(img))
                           : vekCreateImage(size[0], size[1], size[2]);
    out->dx = voxel[0];
    out->dy = voxel[1];
    out->dz = voxel[2];

    // The shift that brings every transformed coordinate back to 0 and up: the opposite of the far
    // corner's coordinate on the axes where it is negative.
    int shift[3] = {0, 0, 0};
    for (int r = 0; r < 3; r++) {
        int t = 0;
        if (transformCoord(M, r, img->xsize - 1, img->ysize - 1, img->zsize - 1, &t) && t < 0) shift[r] = -t;
    }

    if (isSignedPermutation(M)) {
        const std::int64_t stride[3] = {1, out->xsize, std::int64_t{out->xsize} * out->ysize};
        std::int64_t axisStride[3] = {0, 0, 0};
        std::int64_t base = 0;
        for (int r = 0; r < 3; r++) {
            base += shift[r] * stride[r];
            for (int c = 0; c < 3; c++) {
                const float e = entry(M, r, c);
                if (e != 0.0f) axisStride[c] = (e > 0.0f ? 1 : -1) * stride[r];
            }
        }
        const AxisMap m{base, axisStride[0], axisStride[1], axisStride[2]};
        permutePlane(img->val, img, out->val, m);
        if (colour) {
            permutePlane(img->Cb, img, out->Cb, m);
            permutePlane(img->Cr, img, out->Cr, m);
        }
        return out;
    }

    // Any other matrix: voxel by voxel on the caller's thread (two voxels may land on one output
    // voxel), keeping only what lands inside.
    const vekCopyImageVoxelFun copy = colour ? vekCopyColorImageVoxel : vekCopyGrayImageVoxel;
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img, p);
        int v[3];
        bool ok = true;
        for (int r = 0; r < 3 && ok; r++) {
            ok = transformCoord(M, r, u.x, u.y, u.z, &v[r]);
            if (ok) {
                const std::int64_t w = std::int64_t{v[r]} + shift[r];
                ok = w >= 0 && w < (r == 0 ? out->xsize : r == 1 ? out->ysize : out->zsize);
                v[r] = static_cast<int>(w);
            }
        }
        if (ok) copy(img, u, out, vekVoxel{v[0], v[1], v[2], 0});
    }
    return out;
}

} // extern "C"
