// The logistic-regression model file as a whole, read in place: any byte string is refused or reads
// as a model that is written and read back with the same coefficients. Nothing is left in the
// temporary directory either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/archive_fuzz.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "vekClassification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [m, back] = vek::fuzz::readAndWriteBack<vekLogReg>(data, size, vekReadLogReg, vekWriteLogReg);
    if (m == nullptr) return 0;
    if (!vek::fuzz::sameModel(m, back)) std::abort();
    vekDestroyLogReg(&back);
    vekDestroyLogReg(&m);
    return 0;
}
