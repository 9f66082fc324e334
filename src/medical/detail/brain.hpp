// Pieces shared by the brain MRI topics: owned intermediate records and the mirror of an aligned
// volume, column x <-> 2c - x about the plane x = c = xsize / 2 where the alignment puts the
// mid-sagittal plane.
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

// The column opposite x across the plane x = c, c = xsize / 2 (integer division): 2c - x, which is
// xsize - 1 - x for an odd width. The maps, the hemisphere images and the symmetric supervoxels all
// pair columns this way, so that a volume aligned by vekRotateImageToMSP is its own mirror. For an
// even width column 0 has no partner inside the domain and stands for itself.
inline int mirrorColumn(int xsize, int x) {
    const int xp = 2 * (xsize / 2) - x;
    return xp < xsize ? xp : x;
}

// The voxel opposite p: the same row, the mirror column.
inline int mirrorOf(const vekImage *img, int p) {
    const int x = p % img->xsize;
    return p - x + mirrorColumn(img->xsize, x);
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
