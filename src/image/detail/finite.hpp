// The check that the values an entry is about to reduce to global statistics, convert to integers
// or turn into the arc weights of a graph hold numbers: one NaN or infinity becomes the minimum,
// maximum or mean of a whole band (an integer conversion then maps every voxel to one value or to
// INT_MIN), or an arc weight that no path cost orders (a superpixel forest relabels most of the
// image around it), so those entries stop on it before any work. Local linear filters,
// convolutions and pooling do not check: a non-finite value spreads there only to the outputs it
// enters, as in IEEE arithmetic. One pass over the values, at memory speed.
#pragma once

#include <cmath>

#include "core/detail/finite.hpp"
#include "image/detail/checks.hpp"
#include "vekDialog.h"
#include "vekFImage.h"
#include "vekMImage.h"

namespace vek::detail {

[[noreturn]] inline void reportNonFiniteBand(long voxel, long band, const char *function) {
    vekError("Voxel %ld has a non-finite value in band %ld", function, voxel, band);
}

// Stops under `function` at the first NaN or infinity of a multiband image (already checked as a
// record), naming its voxel and band.
inline void requireFiniteBands(const vekMImage *img, const char *function) {
    const long total = static_cast<long>(img->data->n);
    if (total == 0) return;
    const long i = firstNonFiniteIndex(img->data->val, total);
    if (i < 0) return;
    const long m = static_cast<long>(img->m);
    reportNonFiniteBand(i / m, i % m, function);
}

// The same over the bands of voxel p alone: the entries that read a few chosen voxels.
inline void requireFiniteVoxel(const vekMImage *img, long p, const char *function) {
    if (const int b = firstNonFinite(img->val[p], static_cast<int>(img->m)); b >= 0) reportNonFiniteBand(p, b, function);
}

// The same for a float image (already checked as a record), naming the voxel.
inline void requireFiniteValues(const vekFImage *img, const char *function) {
    if (img->n <= 0) return;
    const long i = firstNonFiniteIndex(img->val, img->n);
    if (i >= 0) vekError("Voxel %ld has a non-finite value", function, i);
}

// A multiband or float image given where its values are reduced, converted or weighted: usable as
// a record, and every value a number.
inline void requireFiniteMImage(const vekMImage *img, const char *function, const char *what = "Image") {
    requireMImage(img, function, what);
    requireFiniteBands(img, function);
}

inline void requireFiniteFImage(const vekFImage *img, const char *function, const char *what = "Image") {
    requireFImage(img, function, what);
    requireFiniteValues(img, function);
}

// A multiband image (already checked as a record) given to an operator that needs a voxel and a
// band to work on: a gradient to rescale, a grid of seeds, a forest of superpixels.
inline void requireVoxelsAndBands(const vekMImage *img, const char *function) {
    if (img->n == 0) vekError("Image has no voxels", function);
    if (img->m == 0) vekError("Image has no bands", function);
}

} // namespace vek::detail
