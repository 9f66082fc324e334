// Supervised OPF over a distance table of the caller's: what the generic classifier's OPF-SUP kind
// runs of the complete-graph forest (src/classification/vekClassification.cpp).
#pragma once

#include "vekClassification.h"

namespace vek::detail::cpl {

// Prototypes at the spanning-tree arcs between true classes (no VEK_PROTOTYPE bit; node 0 alone
// when no arc joins two classes), then the f-max forest grown from them across classes without
// path lengths. Distances are T's entries [sample][sample]; T must cover every node's sample.
void trainOnTable(vekCplGraph *g, const vekDistanceTable *T, const char *fn);

// Labels every VEK_TEST sample of Z as vekFindMinimumCostAndClassifySample does, in parallel.
// Distances: vekDist when installed, else the training set's function, else `fallback`.
void classifyTestSamples(const vekCplGraph *g, vekDataSet *Z, vekArcWeightFun fallback, const char *fn);

} // namespace vek::detail::cpl
