// Plane files: a JSON object whose "normal" and "reference-point" hold arrays of reals. A plane that
// reads holds the first three numbers of each; written and read back it comes back unchanged,
// unless a number is not finite as a float (the writer has only null for those) or too small for
// the writer's ten decimals to keep once more.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "vekPlane.h"

namespace {

bool writable(float v) { return std::isfinite(v) && (v == 0.0f || std::fabs(v) >= 1e-3f); }

bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".json");
    vekPlane *plane = nullptr;
    vek::fuzz::guarded([&] { plane = vekReadPlane("%s", input.path()); });
    if (plane == nullptr) return 0;
    const float values[6] = {plane->normal.x, plane->normal.y, plane->normal.z, plane->pos.x, plane->pos.y, plane->pos.z};
    bool exact = true;
    for (float v : values) exact = exact && writable(v);

    const std::string copy = std::string(input.path()) + ".back.json";
    vekPlane *back = nullptr;
    vek::fuzz::guarded([&] {
        vekWritePlane(plane, "%s", copy.c_str());
        back = vekReadPlane("%s", copy.c_str());
    });
    std::remove(copy.c_str());
    if (back == nullptr) std::abort();  // what was read can always be written and read again
    const float again[6] = {back->normal.x, back->normal.y, back->normal.z, back->pos.x, back->pos.y, back->pos.z};
    for (int i = 0; i < 6 && exact; i++)
        if (!same(values[i], again[i])) std::abort();
    vekDestroyPlane(&back);
    vekDestroyPlane(&plane);
    return 0;
}
