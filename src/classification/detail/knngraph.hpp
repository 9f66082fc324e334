#pragma once
// Ownership of a kNN graph inside the library: released with vekDestroyKnnGraph on every path.
#include <memory>

#include "core/detail/owned.hpp"
#include "vekClustering.h"

namespace vek::detail {

using KnnGraphPtr = Owned<vekKnnGraph, vekDestroyKnnGraph>;

} // namespace vek::detail
