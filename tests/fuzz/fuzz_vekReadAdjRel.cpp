// Text adjacency-relation files: counts and lines of any shape.
#include <cstddef>
#include <cstdint>

#include "adjrel_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return vek::fuzz::fuzzAdjRelReader(vekReadAdjRel, ".txt", data, size);
}
