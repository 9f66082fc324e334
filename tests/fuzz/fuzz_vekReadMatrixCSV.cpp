// Matrices from CSV text: any table reads as a matrix of its shape or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "vekMatrix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".csv");
    vek::fuzz::guarded([&] {
        vekMatrix *M = vekReadMatrixCSV(input.path());
        if (static_cast<long>(M->nrows) * M->ncols != M->n) std::abort();
        vekDestroyMatrix(&M);
    });
    return 0;
}
