// Binary adjacency-relation files: a count, then four int arrays that may be short or missing.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekAdjacency.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".adj");
    vek::fuzz::guarded([&] {
        vekAdjRel *A = vekReadAdjRelBinFile(input.path());
        vekDestroyAdjRel(&A);
    });
    return 0;
}
