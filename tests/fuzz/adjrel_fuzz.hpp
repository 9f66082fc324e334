// Shared by the adjacency-relation fuzz targets: one input read by one of the readers, then put
// through the queries that take any relation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekAdjacency.h"

namespace vek::fuzz {

inline int fuzzAdjRelReader(vekAdjRel *(*read)(const char *), const char *suffix, const uint8_t *data,
                            size_t size) {
    TempInput input(data, size, suffix);
    guarded([&] {
        vekAdjRel *A = read(input.path());
        // A relation read from a file is untrusted: the queries that take any relation must cope.
        int bx, by, bz;
        vekMaxAdjShifts(A, &bx, &by, &bz);
        (void)vekIsAdjRel3D(A);
        vekAdjRel *copy = vekCopyAdjacency(A);
        vekDestroyAdjRel(&copy);
        vekDestroyAdjRel(&A);
    });
    return 0;
}

} // namespace vek::fuzz
