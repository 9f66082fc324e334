// Planes for the slicing, reslicing and projection tests.
#pragma once

#include <memory>

#include "vekPlane.h"
#include "vek_test.hpp"

namespace vek::test {

using PlaneHolder = std::unique_ptr<vekPlane, void (*)(vekPlane *)>;

inline PlaneHolder held(vekPlane *plane) {
    return PlaneHolder(plane, [](vekPlane *p) { vekDestroyPlane(&p); });
}

// A plane at (x, y, z) with the normal (nx, ny, nz) made unit.
inline PlaneHolder planeAt(float x, float y, float z, float nx = 0, float ny = 0, float nz = 1) {
    vekPlane *plane = vekCreatePlane();
    vekSetPlanePos(plane, x, y, z);
    vekSetPlaneOrient(plane, nx, ny, nz);
    return held(plane);
}

// f's result, with what it prints on standard output (the slicing code prints its rotation angles
// once per slice) kept off the test's output.
template <typename F>
auto quietly(F &&f) {
    decltype(f()) result{};
    stdoutOf([&] { result = f(); });
    return result;
}

} // namespace vek::test
