// The OPF data-set archive as a whole, read in place: any byte string is refused or reads as a data
// set whose class count is the largest true label and that is written and read back with every
// stored field unchanged. Nothing is left in the temporary directory either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/archive_fuzz.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "vekDataSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [Z, back] = vek::fuzz::readAndWriteBack<vekDataSet>(data, size, vekReadOPFDataSet, vekWriteOPFDataSet);
    if (Z == nullptr) return 0;
    if (Z->nclasses != vek::fuzz::largestTrueLabel(Z) || !vek::fuzz::sameStoredFields(Z, back) ||
        back->ntrainsamples != Z->ntrainsamples)
        std::abort();
    vekDestroyDataSet(&back);
    vekDestroyDataSet(&Z);
    return 0;
}
