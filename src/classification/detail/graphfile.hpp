// The complete-graph archive below the zip layer: the raw dump of a trained graph (info.data) read
// over a graph built on the stored data set. The public reader adds the archive and the data set;
// the fuzz target calls this directly on the bytes it makes.
#pragma once

#include <cstdio>

#include "core/detail/zip.hpp"
#include "vekClassification.h"

namespace vek::detail::cpl {

// A new graph over the samples of Z marked VEK_TRAIN whose nodes, path values and order are read
// from the stream `info`, to its end: exactly 20 bytes per node, nodes standing for Z's
// training samples in order, predecessors in [-1, n), path lengths of at least 0 and ordered nodes
// in [0, n). Anything else stops under vekReadCplGraph, naming `archive` and the field; a read that
// fails says why, with the message of `member`, the archive's member that `info` streams, when given.
// The graph does not own Z.
vekCplGraph *readGraphInfo(vekDataSet *Z, std::FILE *info, const char *archive, const ZipMember *member = nullptr);

} // namespace vek::detail::cpl
