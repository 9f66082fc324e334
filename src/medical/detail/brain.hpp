// Pieces shared by the brain MRI topics: owned intermediate records and the two mirror pairings of
// an aligned volume (the voxel mirror x <-> xsize - 1 - x and the supervoxel pairing x <-> 2c - x).
#pragma once

#include <memory>

#include "vekAdjacency.h"
#include "vekIGraph.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekFImage.h"
#include "vekFileSet.h"
#include "vekPlane.h"
#include "vekTypedArrays.h"

namespace vek::detail::brain {

// A record released by its library destroy function when the owner goes out of scope.
template <typename T, void (*Destroy)(T **)>
struct Destroyer {
    void operator()(T *p) const noexcept { Destroy(&p); }
};
template <typename T, void (*Destroy)(T **)>
using Owned = std::unique_ptr<T, Destroyer<T, Destroy>>;

using ImagePtr = Owned<vekImage, vekDestroyImage>;
using FImagePtr = Owned<vekFImage, vekDestroyFImage>;
using MImagePtr = Owned<vekMImage, vekDestroyMImage>;
using IntArrayPtr = Owned<vekIntArray, vekDestroyIntArray>;
using AdjRelPtr = Owned<vekAdjRel, vekDestroyAdjRel>;
using IGraphPtr = Owned<vekIGraph, vekDestroyIGraph>;
using PlanePtr = Owned<vekPlane, vekDestroyPlane>;

// A zero grey image of img's domain and voxel sizes.
inline vekImage *zeroImageLike(const vekImage *img) {
    vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    out->dx = img->dx;
    out->dy = img->dy;
    out->dz = img->dz;
    return out;
}

// The voxel opposite p across the middle of its row: column x goes to xsize - 1 - x.
inline int mirrorOf(const vekImage *img, int p) {
    const int x = p % img->xsize;
    return p - x + (img->xsize - 1 - x);
}

// max(0, |img - other| - bias) voxel by voxel (bias may be null); domains already checked.
vekImage *differenceMap(const vekImage *img, const vekImage *other, const vekImage *bias);

// The mean (plus the population deviation) of the difference maps of the set's volumes against
// tmpl, in single precision, rounded; errors name fn.
vekImage *meanDifferenceMap(const vekFileSet *set, const vekImage *tmpl, bool addStdev, const char *fn);

// Stops with "Image <path> has domain ..., unlike ... of <refName>" when img (read from path) and ref
// have different domains.
void requireDomainOf(const vekImage *img, const vekImage *ref, const char *path, const char *refName,
                     const char *fn);

} // namespace vek::detail::brain
