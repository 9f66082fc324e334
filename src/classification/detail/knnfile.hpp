// The kNN-graph archive below the zip layer: the info.json member read over the data set stored
// with it. The public reader adds the archive and the data set (and hands the member in as a memory
// file); the fuzz target calls this directly on files it makes.
#pragma once

#include "vekClustering.h"

namespace vek::detail::knn {

// A new graph over Z (not owned) from the JSON file `info`: every count, length and index is
// checked against Z and the graph's own sizes before the graph is made, so that classification
// and training can index with them; anything else stops under vekReadKnnGraph naming `archive`
// and the field. The graph has no heap yet.
vekKnnGraph *readGraphInfo(vekDataSet *Z, const char *info, const char *archive);

} // namespace vek::detail::knn
