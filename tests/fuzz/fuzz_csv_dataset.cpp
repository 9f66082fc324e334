// CSV data sets and CSV image data sets. The first byte chooses the separator, the number of
// label columns and the label column; the rest is the table. Any table either reads or is
// refused; a data set that reads has one sample per row and as many features as the options say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/dataset_fuzz.hpp"
#include "fuzz/fuzz_support.hpp"
#include "vekDataSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char kSeparators[] = {',', ';', '\t', ' '};
    const char separator = kSeparators[data[0] & 3];
    const int n_label_cols = (data[0] >> 2) & 3;
    const int label_col = static_cast<int>((data[0] >> 4) & 7) - 4;
    vek::fuzz::TempInput input(data + 1, size - 1, ".csv");
    vekDataSet *Z = nullptr;
    vek::fuzz::guarded([&] { Z = vekReadCSVDataSet(input.path(), separator, n_label_cols, nullptr); });
    if (Z != nullptr && (Z->nfeats < 0 || Z->data == nullptr)) std::abort();
    vekDestroyDataSet(&Z);
    vek::fuzz::guarded([&] { Z = vekReadCSVImageDataSet(input.path(), separator, true, label_col, nullptr); });
    if (Z != nullptr && Z->nfeats < 0) std::abort();
    vekDestroyDataSet(&Z);
    return 0;
}
