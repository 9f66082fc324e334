#pragma once
// Ownership of a kNN graph inside the library: released with vekDestroyKnnGraph on every path.
#include <memory>

#include "vekClustering.h"

namespace vek::detail {

struct KnnGraphDeleter {
    void operator()(vekKnnGraph *g) const noexcept { vekDestroyKnnGraph(&g); }
};
using KnnGraphPtr = std::unique_ptr<vekKnnGraph, KnnGraphDeleter>;

} // namespace vek::detail
