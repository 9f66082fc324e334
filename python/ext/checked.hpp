// Checked forms of the library's unchecked inline operations, which the module's entries call
// instead (the `checked` annotation of the interface description). In C these operations trust
// their caller and stay a few instructions in the loops that use them; from Python they are
// ordinary calls, so a record that is None, empty or inconsistent, or a bit outside the map, stops
// with the library's error naming the operation instead of reading past the record.
#pragma once

#include "image/detail/checks.hpp"
#include "vekBMap.h"
#include "vekImage.h"
#include "vekMImage.h"

namespace vek::py::checked {

inline void requireBit(const vekBMap *bmap, int b, const char *function) {
    vek::detail::requireBMap(bmap, function);
    if (b < 0 || b >= bmap->n) vekError("Invalid bit %d of a map of %d bits", function, b, bmap->n);
}

inline bool vekBMapValue(const vekBMap *bmap, int b) {
    requireBit(bmap, b, "vekBMapValue");
    return ::vekBMapValue(bmap, b);
}

inline void vekBMapSet1(vekBMap *bmap, int b) {
    requireBit(bmap, b, "vekBMapSet1");
    ::vekBMapSet1(bmap, b);
}

inline void vekBMapSet0(vekBMap *bmap, int b) {
    requireBit(bmap, b, "vekBMapSet0");
    ::vekBMapSet0(bmap, b);
}

inline void vekBMapToggle(vekBMap *bmap, int b) {
    requireBit(bmap, b, "vekBMapToggle");
    ::vekBMapToggle(bmap, b);
}

inline bool vekIsColorImage(const vekImage *img) {
    vek::detail::requireImage(img, "vekIsColorImage");
    return ::vekIsColorImage(img);
}

inline bool vekIs3DImage(const vekImage *img) {
    vek::detail::requireImage(img, "vekIs3DImage");
    return ::vekIs3DImage(img);
}

inline bool vekIs3DMImage(const vekMImage *img) {
    vek::detail::requireMImage(img, "vekIs3DMImage");
    return ::vekIs3DMImage(img);
}

} // namespace vek::py::checked
