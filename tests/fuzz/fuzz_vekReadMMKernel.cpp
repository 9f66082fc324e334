// Kernel-bank files: a relation, band and kernel counts, weights, biases and an optional whitening
// matrix with its mean vector.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekKernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".bank");
    vek::fuzz::guarded([&] {
        vekMMKernel *K = vekReadMMKernel(input.path());
        vekDestroyMMKernel(&K);
    });
    return 0;
}
