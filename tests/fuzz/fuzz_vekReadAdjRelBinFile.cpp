// Binary adjacency-relation files: a count, then four int arrays that may be short or missing.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekAdjacency.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".adj");
    vek::fuzz::guarded([&] {
        vekAdjRel *A = vekReadAdjRelBinFile(input.path());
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
