// Internal pieces of the max-flow graphs shared with GrabCut, which cuts the same n-links again and
// again with new terminal links.
#pragma once

#include "vekFImage.h"
#include "vekImage.h"
#include "vekMaxflow.h"

namespace vek::detail {

// Terminal links of the probability graph: regions 0 to the sink and 1 to the source with 450,
// other voxels source -ln(bg_prob), sink -ln(fg_prob). Sizes are the caller's to check.
void addProbTWeights(vekMaxflowGraph *g, const vekImage *regions, const vekFImage *fg_prob,
                     const vekFImage *bg_prob);

// Puts a graph back in the state its builder left it: arc capacities from caps (one per arc in
// use, read right after the build), no terminal capacity, no flow, no trees or orphans. The arc
// lists stay, so the next run visits nodes and arcs exactly as on a fresh build.
void rewindMaxflowGraph(vekMaxflowGraph *g, const float *caps);

} // namespace vek::detail
