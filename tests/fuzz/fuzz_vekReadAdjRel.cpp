// Text adjacency-relation files: counts and lines of any shape.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekAdjacency.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    vek::fuzz::guarded([&] {
        vekAdjRel *A = vekReadAdjRel(input.path());
        vekDestroyAdjRel(&A);
    });
    return 0;
}
