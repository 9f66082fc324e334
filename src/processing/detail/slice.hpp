// Oblique slices of a volume, shared by the slicing and reslicing entries, the cut-plane search and
// the projections along a plane.
//
// Pixel (j, i) of an xsize x ysize slice on a plane lies at R (j - xsize/2, i - ysize/2, 0) + pos,
// R the rotation that brings Z onto the plane's normal (vekRotationMatrixToAlignZWithVector, which
// prints its angles: once per slice taken, as the entries promise). A pixel whose point rounds
// into the volume takes the trilinear value there; the others are 0.
#pragma once

#include <memory>

#include "core/detail/owned.hpp"
#include "processing/detail/sampling.hpp"
#include "vekImage.h"
#include "vekPlane.h"

namespace vek::detail {

using PlanePtr = Owned<vekPlane, vekDestroyPlane>;

// Writes the xsize * ysize values of the slice of img on plane into out, in raster order. Parallel
// over rows (each pixel is independent, so the values do not depend on the thread count).
void sliceValues(const vekImage *img, const vekPlane *plane, int xsize, int ysize, int *out);

// True when P rounded half away from zero lies inside img.
inline bool roundsInside(const vekImage *img, vekPoint P) { return roundedInside(P, planeSizesOf(img)); }

} // namespace vek::detail
