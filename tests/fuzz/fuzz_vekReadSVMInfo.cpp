// The SVM model file's info.data member (the header, libsvm's model texts, support-vector indices
// and training parameters). Any byte string either reads as a machine or is refused; a machine that
// reads classifies a small data set (plain and kernelized) and gives hyperplanes without reading
// outside its arrays, and writes itself as a file that reads back and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekSVM.h"

namespace {

std::string slurp(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

vekSVM *newMachine() { return static_cast<vekSVM *>(std::calloc(1, sizeof(vekSVM))); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".data");
    vekSVM *svm = newMachine();
    bool read = false;
    vek::fuzz::guarded([&] {
        vekReadSVMInfo(svm, input.path());
        read = true;
    });
    if (!read) {
        vekDestroySVM(svm);
        return 0;
    }
    vekDataSet *Z = vekCreateDataSet(6, 3);
    Z->nclasses = 3;
    for (int i = 0; i < 6; i++) {
        for (int f = 0; f < 3; f++) Z->sample[i].feat[f] = static_cast<float>((i * 7 + f * 3) % 5) - 2.0f;
        Z->sample[i].truelabel = 1 + i % 3;
        Z->sample[i].status = VEK_TEST;
    }
    svm->Z = Z;
    vek::fuzz::guarded([&] { vekSVMClassify(svm, Z, VEK_TEST); });
    vek::fuzz::guarded([&] { vekSVMClassifyOVA(svm, Z, VEK_TEST); });
    vek::fuzz::guarded([&] { vekSVMClassifyOVO_Probability(svm, Z, VEK_TEST); });
    vek::fuzz::guarded([&] {
        vekSVMHyperplane *h = vekSVMGetNormalHyperplane(svm, 0, Z);
        vekDestroySVMHyperplane(&h);
    });
    vek::fuzz::guarded([&] {
        vekDataSet *K = vekKernelizeDataSet(Z, Z, 0, false, nullptr);
        vekSVMClassifyOVO(svm, K, VEK_TEST);
        vekDestroyDataSet(&K);
    });

    vek::fuzz::TempInput first(nullptr, 0, ".data"), second(nullptr, 0, ".data");
    bool written = false;
    vek::fuzz::guarded([&] {
        vekWriteSVMInfo(svm, first.path());
        written = true;
    });
    if (written) {
        vekSVM *again = newMachine();
        vek::fuzz::guarded([&] { vekReadSVMInfo(again, first.path()); });
        if (again->nmodels == 0) std::abort(); // what was written must read
        vekWriteSVMInfo(again, second.path());
        if (slurp(first.path()) != slurp(second.path())) std::abort();
        vekDestroySVM(again);
    }
    vekDestroySVM(svm);
    vekDestroyDataSet(&Z);
    return 0;
}
