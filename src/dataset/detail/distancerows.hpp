// Distances from the samples of one data set to those of another, a row at a time: the engine of
// distance tables and of every pairwise scan over a data set. Distances that are plain sums run
// through the vector-lane kernels (bit for bit the function's values), the others through the data
// set's function pointer.
#pragma once

#include <cstddef>

#include "core/detail/memory.hpp"
#include "vekDataSet.h"

namespace vek::detail {

class DistanceRows {
public:
    using Kernel = void (*)(const vekDataSet *, int, const float *, const float *, float *, int, int, float *);

    // Rows of Z1's distance function (with Z1's weights and nfeats) from samples of Z1 to samples
    // of Z2, which must have Z1's nfeats. Stops under `function` when the function cannot run (no
    // function; distance 7 without its table). Both sets must outlive the engine and keep their
    // vectors while it is used.
    DistanceRows(const vekDataSet *Z1, const vekDataSet *Z2, const char *function);

    // Floats of scratch that one call of row() needs; each thread passes its own.
    std::size_t scratchSize() const;

    // out[j] = the distance from sample i of Z1 to sample j of Z2, for j in [first, Z2->nsamples).
    // Safe to call from several threads at once with separate out and scratch.
    void row(int i, int first, float *out, float *scratch) const;

private:
    const vekDataSet *Z1_;
    const vekDataSet *Z2_;
    Kernel kernel_;
    Buffer<float> panels_;
    Buffer<float> alpha8_;
};

} // namespace vek::detail
