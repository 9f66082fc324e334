// Pieces shared by the convolutional-network files and their application: the network's boxes,
// neighbour offsets in 64 bits, and the stage geometry.
#pragma once

#include <memory>

#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "vekDeepLearning.h"

namespace vek::detail {

// The k x k box of a two-dimensional network, k x k x k otherwise; the caller owns it.
vekAdjRel *networkBox(const vekConvNetwork *net, int p);

// Bands entering layer i.
int layerInputBands(const vekConvNetwork *net, int i);

// Voxel-index offsets of A (its fast adjacency) over images of the given size, widened to 64 bits
// for positions b N + p + dq, and the relation's frame.
struct Offsets {
    Buffer<long> dq;
    int n = 0, bx = 0, by = 0, bz = 0;
};
// Stops under `function` when the image cannot hold the relation's box; a planar image has no z frame.
Offsets offsetsOver(const vekAdjRel *A, int xsize, int ysize, int zsize, const char *function);

// The stage geometry of a network; an invalid one stops with the "High network parameters" error.
struct Stages {
    Buffer<int> x, y, z, b;
};
void networkStages(const vekConvNetwork *net, Stages &st);

using ConvNetworkPtr = Owned<vekConvNetwork, vekDestroyConvNetwork>;

using MSConvNetworkPtr = Owned<vekMSConvNetwork, vekDestroyMSConvNetwork>;

} // namespace vek::detail
