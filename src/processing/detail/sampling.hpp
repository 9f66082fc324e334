// Point samplers over one plane of an image's values (val, or a chroma plane), shared by the
// rescalers, the geometric transforms and the slicing code. A plane is read through its sizes
// only (raster order, x fastest), so the int values and the unsigned 16-bit chroma of one image
// are sampled by the same code. Integer results are rounded half away from zero. Read only: safe
// inside parallel loops.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/detail/fatal.hpp"
#include "core/detail/finite.hpp"
#include "image/detail/arith.hpp"
#include "vekBasicDataTypes.h"

namespace vek::detail {

// Stops under `fn` naming the first scale factor that is not a finite number: an infinite factor
// asks for an image of infinite size, a NaN for one of no size at all. Checked before the factors'
// other conditions.
inline void requireFiniteFactors(const char *fn, float sx, float sy, float sz = 1.0f) {
    requireFiniteArg(sx, "Scale factor sx =", fn);
    requireFiniteArg(sy, "Scale factor sy =", fn);
    requireFiniteArg(sz, "Scale factor sz =", fn);
}

// Samples along an axis of N samples rescaled by s: (int)(|N s| + 0.5), the product in float. A
// size past the int range is memory that cannot be allocated.
inline int rescaledSize(int N, float s, const char *fn) {
    if (N <= 0) return 0;
    const float product = static_cast<float>(N) * s;
    const double d = std::fabs(static_cast<double>(product)) + 0.5;
    if (!(d < 2147483648.0)) fatal(fn, "Cannot allocate memory space");
    return static_cast<int>(d);
}

// The sizes of the plane being sampled.
struct PlaneSizes {
    int xsize, ysize, zsize;
};

template <typename Img>
PlaneSizes planeSizesOf(const Img *img) {
    return {img->xsize, img->ysize, img->zsize};
}

template <typename T>
inline T planeAt(const T *v, const PlaneSizes &s, int x, int y, int z) {
    return v[x + static_cast<std::int64_t>(s.xsize) * (y + static_cast<std::int64_t>(s.ysize) * z)];
}

// True when P rounded half away from zero per coordinate lies in the domain: a coordinate rounds
// into [0, size - 1] exactly when it lies in (-0.5, size - 0.5) (false for NaN).
inline bool roundedInside(vekPoint P, const PlaneSizes &s) {
    const auto in = [](float c, int size) {
        const double d = c;
        return d > -0.5 && d < static_cast<double>(size) - 0.5;
    };
    return in(P.x, s.xsize) && in(P.y, s.ysize) && in(P.z, s.zsize);
}

// True when 0 <= P <= size - 1 on every axis (false for NaN).
inline bool withinBox(vekPoint P, const PlaneSizes &s) {
    return P.x >= 0.0f && P.x <= static_cast<float>(s.xsize - 1) && P.y >= 0.0f &&
           P.y <= static_cast<float>(s.ysize - 1) && P.z >= 0.0f && P.z <= static_cast<float>(s.zsize - 1);
}

inline float lerp(float a, float b, float f) { return a * (1.0f - f) + b * f; }

// Trilinear value at P in float, rounded; 0 outside [0, size - 1] per axis; the truncated voxel's
// value when the cell reaches past the last column, row or slice.
template <typename T>
[[gnu::always_inline]] inline int trilinearAt(const T *v, const PlaneSizes &s, vekPoint P) {
    if (!withinBox(P, s)) return 0;
    const int x0 = static_cast<int>(P.x), y0 = static_cast<int>(P.y), z0 = static_cast<int>(P.z);
    if (x0 + 1 >= s.xsize || y0 + 1 >= s.ysize || z0 + 1 >= s.zsize) return static_cast<int>(planeAt(v, s, x0, y0, z0));
    const float fx = P.x - static_cast<float>(x0), fy = P.y - static_cast<float>(y0), fz = P.z - static_cast<float>(z0);
    // The eight corners from one base address: +1 along x, a row along y, a plane along z.
    const std::int64_t row = s.xsize, plane = row * s.ysize;
    const T *c = v + x0 + row * (y0 + static_cast<std::int64_t>(s.ysize) * z0);
    const auto at = [c, row, plane](int dx, int dy, int dz) { return static_cast<float>(c[dx + dy * row + dz * plane]); };
    const float a00 = lerp(at(0, 0, 0), at(1, 0, 0), fx), a10 = lerp(at(0, 1, 0), at(1, 1, 0), fx);
    const float a01 = lerp(at(0, 0, 1), at(1, 0, 1), fx), a11 = lerp(at(0, 1, 1), at(1, 1, 1), fx);
    return roundHalfAwayToInt(lerp(lerp(a00, a10, fy), lerp(a01, a11, fy), fz));
}

// Bilinear value at (P.x, P.y) in slice 0, rounded. The point is first moved to the nearest point
// of [0, xsize - 1] x [0, ysize - 1]: callers pass points whose rounded position is inside, and a
// coordinate in (-0.5, 0) would otherwise weigh the pixel at -1 negatively and leave the range of
// the values. On the last column or row, the truncated pixel's value.
template <typename T>
[[gnu::always_inline]] inline int bilinearAt(const T *v, const PlaneSizes &s, vekPoint P) {
    if (s.xsize <= 0 || s.ysize <= 0 || s.zsize <= 0) return 0;
    const float xm = static_cast<float>(s.xsize - 1), ym = static_cast<float>(s.ysize - 1);
    const float x = P.x > 0.0f ? (P.x < xm ? P.x : xm) : 0.0f;  // NaN goes to 0
    const float y = P.y > 0.0f ? (P.y < ym ? P.y : ym) : 0.0f;
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const T *p = v + x0 + static_cast<std::int64_t>(s.xsize) * y0;
    if (x0 + 1 >= s.xsize || y0 + 1 >= s.ysize) return static_cast<int>(p[0]);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    const T *q = p + s.xsize;
    return roundHalfAwayToInt(lerp(lerp(static_cast<float>(p[0]), static_cast<float>(p[1]), fx),
                                   lerp(static_cast<float>(q[0]), static_cast<float>(q[1]), fx), fy));
}

// A coordinate rounded half away from zero and kept in [0, size - 1].
inline int nearestIndex(float c, int size) {
    const int i = roundHalfAwayToInt(c);
    return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

// The nearest voxel's value; 0 outside [0, size - 1] per axis.
template <typename T>
int nearestAt(const T *v, const PlaneSizes &s, vekPoint P) {
    if (!withinBox(P, s)) return 0;
    return static_cast<int>(
        planeAt(v, s, nearestIndex(P.x, s.xsize), nearestIndex(P.y, s.ysize), nearestIndex(P.z, s.zsize)));
}

// The nearest pixel of slice 0, the point kept in the image.
template <typename T>
int nearestAt2D(const T *v, const PlaneSizes &s, vekPoint P) {
    if (s.xsize <= 0 || s.ysize <= 0 || s.zsize <= 0) return 0;
    return static_cast<int>(planeAt(v, s, nearestIndex(P.x, s.xsize), nearestIndex(P.y, s.ysize), 0));
}

} // namespace vek::detail
