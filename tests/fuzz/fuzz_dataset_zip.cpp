// The versioned data-set archive as a whole (also an OPF archive, which the same reader takes), read
// in place: any byte string is refused, or reads as no data set, or as one whose class count is the
// largest true label and that is written and read back with every stored field unchanged. Nothing
// is left in the temporary directory either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/archive_fuzz.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "vekDataSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [Z, back] = vek::fuzz::readAndWriteBack<vekDataSet>(
        data, size, [](const char *path) { return vekReadDataSet("%s", path); },
        [](const vekDataSet *Z, const char *path) {
            vekWriteDataSet(Z, "%s", path);
            return true;
        });
    if (Z == nullptr) return 0;
    if (Z->nclasses != vek::fuzz::largestTrueLabel(Z)) std::abort();
    // A data set without samples or features (an OPF archive may hold one) is written, but reads as
    // none.
    if (Z->nsamples > 0 && Z->nfeats > 0 && (back == nullptr || !vek::fuzz::sameStoredFields(Z, back))) std::abort();
    vekDestroyDataSet(&back);
    vekDestroyDataSet(&Z);
    return 0;
}
