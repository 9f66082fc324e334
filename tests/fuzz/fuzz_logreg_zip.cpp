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
    auto [m, back] = vek::fuzz::readAndWriteBack<vekLogReg>(
        data, size, [](const char *path) { return vekReadLogReg(path); },
        [](const vekLogReg *m, const char *path) {
            vekWriteLogReg(m, path);
            return true;
        });
    if (m == nullptr) return 0;
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(m->coef->nrows) * m->coef->ncols;
    if (back->nclasses != m->nclasses || back->nfeats != m->nfeats ||
        !vek::fuzz::sameBits(back->coef->val, m->coef->val, bytes))
        std::abort();
    vekDestroyLogReg(&back);
    vekDestroyLogReg(&m);
    return 0;
}
