// The in-plane 8-neighbourhood in clock order (the origin at 0), coordinates checked per step: the
// walks along contours turn through it from a direction that depends on where they came from.
#pragma once

#include <cmath>

#include "forest/detail/support.hpp"
#include "vekAdjacency.h"

namespace vek::detail::seg {

struct ClockRing {
    forest::AdjRelPtr C{vekClockCircular(std::sqrt(2.0f))};
    int xs, ys;
    ClockRing(int xsize, int ysize) : xs(xsize), ys(ysize) {}
    int n() const { return C->n; }
    // The voxel at direction d from p (in p's slice), or -1 outside the image.
    int at(int p, int d) const {
        const int plane = xs * ys;
        const int base = p - p % plane, x = p % xs + C->dx[d], y = (p % plane) / xs + C->dy[d];
        return (x >= 0 && x < xs && y >= 0 && y < ys) ? base + x + y * xs : -1;
    }
    // The clock code of u seen from v (vek6NeighborsClockFromLeft).
    int codeOf(int u, int v) const {
        const int plane = xs * ys;
        const vekVoxel a{u % xs, (u % plane) / xs, 0, 0}, b{v % xs, (v % plane) / xs, 0, 0};
        return vek6NeighborsClockFromLeft(&a, &b);
    }
};

} // namespace vek::detail::seg
