// XY point files: a count, then lines of x, y and a label. Any byte string either reads or is
// refused, without making samples the file cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "vekDataSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    vekDataSet *Z = nullptr;
    vek::fuzz::guarded([&] { Z = vekReadXYDataSet(input.path()); });
    if (Z == nullptr) return 0;
    if (Z->nfeats != 2 || static_cast<std::size_t>(Z->nsamples) * 5 > size + 1) std::abort();
    vekDestroyDataSet(&Z);
    return 0;
}
