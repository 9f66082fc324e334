// Binary adjacency-relation files: a count, then four int arrays that may be short or missing.
#include <cstddef>
#include <cstdint>

#include "adjrel_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return vek::fuzz::fuzzAdjRelReader(vekReadAdjRelBinFile, ".adj", data, size);
}
