// Kernels shared by the integer and float images (and their chroma planes): record geometry,
// planar slices taken out of or written into a volume, and axis permutations with reversals.
// Every kernel works on one plane of values of element type T; the callers run it once per plane.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"

namespace vek::detail {

// Sets the sizes, voxel sizes (1.0), voxel count and offset tables of a zero-filled image record
// (vekImage or vekFImage). Sizes are checked in 64 bits so that a product past INT_MAX cannot wrap
// into a small, valid-looking image.
template <typename Img>
void initGeometry(Img *img, std::int64_t xsize, std::int64_t ysize, std::int64_t zsize, const char *function) {
    if (xsize < 0 || ysize < 0 || zsize < 0 || xsize > INT_MAX || ysize > INT_MAX || zsize > INT_MAX) {
        fatal(function, "Cannot allocate memory space");
    }
    const std::int64_t plane = xsize * ysize;
    if (plane > INT_MAX || (zsize != 0 && plane > INT_MAX / zsize)) fatal(function, "Cannot allocate memory space");
    img->xsize = static_cast<int>(xsize);
    img->ysize = static_cast<int>(ysize);
    img->zsize = static_cast<int>(zsize);
    img->n = static_cast<int>(plane * zsize);
    img->dx = img->dy = img->dz = 1.0f;
    img->tby = allocArray<int>(static_cast<std::size_t>(ysize), function);
    img->tbz = allocArray<int>(static_cast<std::size_t>(zsize), function);
    for (int y = 0; y < img->ysize; y++) img->tby[y] = y * img->xsize;
    for (int z = 0; z < img->zsize; z++) img->tbz[z] = z * static_cast<int>(plane);
}

// A planar view into a volume: pixel (u, v) of a W x H plane is volume element base + u*su + v*sv.
struct PlaneMap {
    std::int64_t base;
    std::int64_t su, sv;
    int width, height;
};

// The six slice geometries of a volume of sizes (xs, ys, zs).
inline PlaneMap xyPlane(int xs, int ys, int z) {  // (u, v) = (x, y)
    return {std::int64_t{z} * xs * ys, 1, xs, xs, ys};
}
inline PlaneMap zxPlane(int xs, int ys, int zs, int y) {  // (u, v) = (z, x)
    return {std::int64_t{y} * xs, std::int64_t{xs} * ys, 1, zs, xs};
}
inline PlaneMap yzPlane(int xs, int ys, int zs, int x) {  // (u, v) = (y, z)
    return {x, xs, std::int64_t{xs} * ys, ys, zs};
}
inline PlaneMap xzPlane(int xs, int ys, int zs, int y) {  // (u, v) = (x, z)
    return {std::int64_t{y} * xs, 1, std::int64_t{xs} * ys, xs, zs};
}

template <typename T>
void gatherPlane(const T *vol, const PlaneMap &m, T *out) {
    for (int v = 0; v < m.height; v++) {
        const T *src = vol + m.base + v * m.sv;
        T *dst = out + std::int64_t{v} * m.width;
        if (m.su == 1) {
            std::copy_n(src, m.width, dst);
        } else {
            for (int u = 0; u < m.width; u++) dst[u] = src[u * m.su];
        }
    }
}

template <typename T>
void scatterPlane(T *vol, const PlaneMap &m, const T *in) {
    for (int v = 0; v < m.height; v++) {
        T *dst = vol + m.base + v * m.sv;
        const T *src = in + std::int64_t{v} * m.width;
        if (m.su == 1) {
            std::copy_n(src, m.width, dst);
        } else {
            for (int u = 0; u < m.width; u++) dst[u * m.su] = src[u];
        }
    }
}

// Where the input voxel (x, y, z) of an nx x ny x nz volume lands in the output buffer:
// base + x*sx + y*sy + z*sz. For a signed axis permutation each stride is plus or minus one of the
// output's strides (1, X, X*Y) and the map is a bijection onto the output.
struct AxisMap {
    std::int64_t base;
    std::int64_t sx, sy, sz;
};

// Copies every input voxel to its place under m. When x keeps its output stride +-1, rows are
// copied as runs, taken in the order the output holds them so that the writes run through it
// (fresh output pages are faulted in order, each once) while the reads jump between rows.
// Otherwise the voxels are walked in tiles of the plane of x and the axis that runs
// along the output's rows, that axis innermost: the writes of a tile fill short contiguous runs
// while the input lines it reads stay in cache. Parallel over disjoint tiles (the map is a
// bijection, so no two threads write the same element).
template <typename T>
void scatterPermuted(const T *in, int nx, int ny, int nz, T *out, const AxisMap &m) {
    const std::int64_t n = std::int64_t{nx} * ny * nz;
    if (m.sx == 1 || m.sx == -1) {
        const std::int64_t rows = std::int64_t{ny} * nz;
        const bool zFirst = (m.sz < 0 ? -m.sz : m.sz) < (m.sy < 0 ? -m.sy : m.sy);
        const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (std::int64_t r = 0; r < rows; r++) {
            const std::int64_t y = zFirst ? r / nz : r % ny, z = zFirst ? r % nz : r / ny;
            const T *src = in + (y + z * ny) * nx;
            T *dst = out + m.base + y * m.sy + z * m.sz;
            if (m.sx == 1) {
                std::copy_n(src, nx, dst);
            } else {
                for (int x = 0; x < nx; x++) dst[-x] = src[x];
            }
        }
        return;
    }
    // The axis (y or z) whose output stride is +-1 goes innermost, x in the middle, the other one
    // outside; input strides follow the raster order.
    const bool yInner = m.sy == 1 || m.sy == -1;
    const int ni = yInner ? ny : nz, no = yInner ? nz : ny;
    const std::int64_t inI = yInner ? nx : std::int64_t{nx} * ny, inO = yInner ? std::int64_t{nx} * ny : nx;
    const std::int64_t outI = yInner ? m.sy : m.sz, outO = yInner ? m.sz : m.sy;
    constexpr int B = 32;
    const int bx = (nx + B - 1) / B, bi = (ni + B - 1) / B;
    const std::int64_t tiles = std::int64_t{no} * bx * bi;
    const int nt2 = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt2) if (nt2 > 1)
    for (std::int64_t t = 0; t < tiles; t++) {
        const int o = static_cast<int>(t / (std::int64_t{bx} * bi));
        const int x0 = static_cast<int>((t / bi) % bx) * B, i0 = static_cast<int>(t % bi) * B;
        const int x1 = std::min(x0 + B, nx), i1 = std::min(i0 + B, ni);
        const T *src0 = in + o * inO;
        T *dst0 = out + m.base + o * outO;
        for (int x = x0; x < x1; x++) {
            const T *src = src0 + x;
            T *dst = dst0 + x * m.sx;
            for (int i = i0; i < i1; i++) dst[i * outI] = src[i * inI];
        }
    }
}

} // namespace vek::detail
