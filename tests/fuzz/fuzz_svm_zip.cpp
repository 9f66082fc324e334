// The SVM model file as a whole (info.data and the kept data set), read in place: any byte string
// is refused or reads as a machine that is written and read back as the same machine. Nothing is
// left in the temporary directory either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/archive_fuzz.hpp"
#include "vekSVM.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto [svm, back] = vek::fuzz::readAndWriteBack<vekSVM>(data, size, vekReadSVM, vekWriteSVM);
    if (svm == nullptr) return 0;
    if (back->nmodels != svm->nmodels || back->kernelization != svm->kernelization ||
        back->multiClass != svm->multiClass || (back->Z == nullptr) != (svm->Z == nullptr))
        std::abort();
    vekDestroyDataSet(&back->Z);
    vekDestroySVM(back);
    vekDestroyDataSet(&svm->Z);
    vekDestroySVM(svm);
    return 0;
}
