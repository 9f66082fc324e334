// Seed-graph files: elements are taken as they stand, so the reader only has to read what the
// file holds, or stop with its error.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekSeeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    vek::fuzz::guarded([&] {
        vekLabeledSet *S = vekReadSeedsGraph(input.path());
        vekDestroyLabeledSet(&S);
    });
    return 0;
}
