// Pieces shared by the brain MRI topics: owned intermediate records and the two mirror pairings of
// an aligned volume (the voxel mirror x <-> xsize - 1 - x and the supervoxel pairing x <-> 2c - x).
#pragma once

#include "core/detail/records.hpp"
#include "forest/detail/support.hpp"
#include "graph/detail/igraph.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/mimage.hpp"
#include "processing/detail/slice.hpp"
#include "vekAdjacency.h"
#include "vekIGraph.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekFImage.h"
#include "vekFileSet.h"
#include "vekPlane.h"
#include "vekTypedArrays.h"

namespace vek::detail::brain {

using graph::IGraphPtr;

// The voxel opposite p across the middle of its row: column x goes to xsize - 1 - x.
inline int mirrorOf(const vekImage *img, int p) {
    const int x = p % img->xsize;
    return p - x + (img->xsize - 1 - x);
}

// max(0, |img - other| - bias) voxel by voxel (bias may be null); domains already checked.
vekImage *differenceMap(const vekImage *img, const vekImage *other, const vekImage *bias);

// The same after the entry checks of img, the template and the optional bias, errors naming fn.
vekImage *checkedDifferenceMap(const vekImage *img, const vekImage *tmpl, const vekImage *bias, const char *fn);

// The mean (plus the population deviation) of the difference maps of the set's volumes against
// tmpl, in single precision, rounded; errors name fn.
vekImage *meanDifferenceMap(const vekFileSet *set, const vekImage *tmpl, bool addStdev, const char *fn);

// Stops with "Image <path> has domain ..., unlike ... of <refName>" when img (read from path) and ref
// have different domains.
void requireDomainOf(const vekImage *img, const vekImage *ref, const char *path, const char *refName,
                     const char *fn);

} // namespace vek::detail::brain
