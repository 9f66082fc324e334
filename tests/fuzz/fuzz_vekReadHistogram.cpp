// Histogram text files: a bin count, then the bins.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekHistogram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    vek::fuzz::guarded([&] {
        vekHist *h = vekReadHistogram(input.path());
        vekDestroyHist(&h);
    });
    return 0;
}
