// Kernel text files: a count, then displacement and weight lines.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekKernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    vek::fuzz::guarded([&] {
        vekKernel *K = vekReadKernel(input.path());
        vekDestroyKernel(&K);
    });
    return 0;
}
