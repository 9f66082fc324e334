// Pooling of multiband images over a relation: the maximum, minimum or mean of every band over the
// in-domain neighbours of the voxels that a strided subsampling keeps.
#pragma once

#include "vekAdjacency.h"
#include "vekMImage.h"

namespace vek::detail {

// How the values of a neighbourhood combine, band by band.
enum class Combine { kMax, kMin, kMean };

// The kernel that pools: the fastest one that gives the walk's result for the relation at hand,
// the same with vectors no wider than processors without AVX-512 have (their kernel, run where
// it can be checked), or the walk over the relation's displacements itself (any relation).
enum class PoolPath { kFastest, kNarrow, kWalk };

// A new image of the sample grid's sizes and img's bands (voxel sizes 1): every value starts at
// `start` and takes, in the relation's order, the maximum (minimum) of it and each in-domain
// neighbour's value, or their sum divided by A->n, whatever the domain leaves of the neighbours.
// A comparison with NaN is false, so NaN values never win. Parallel over rows of samples.
vekMImage *poolOver(const vekMImage *img, const vekAdjRel *A, Combine how, float start, int stride, const char *fn,
                    PoolPath path = PoolPath::kFastest);

} // namespace vek::detail
