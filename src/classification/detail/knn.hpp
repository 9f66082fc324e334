// What the drivers built on unsupervised OPF (clustering into c groups, learning loops,
// divide-and-conquer) use of the clustering itself without the entry checks of the public
// operations, which walk the whole graph at every call.
#pragma once

#include "vekClustering.h"

namespace vek::detail::knn {

// Sets the graph's k, estimates the densities and grows the clustering forest for it (as
// vekPDFByRange then vekUnsupOPF); returns the number of clusters. The graph must be checked.
int clusterFor(vekKnnGraph *g, int k, const char *fn);

// The final root of node i, storing it in every node on the way (as vekRootNode).
int finalRoot(vekKnnGraph *g, int i);

} // namespace vek::detail::knn
