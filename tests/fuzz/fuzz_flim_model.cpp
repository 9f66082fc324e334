// The JSON files of a FLIM model: architectures (vekReadFLIMArch) and manual kernel selections
// (vekFLIMSelectKernelsManual, over a bank of 5 kernels of 4 weights that the target makes); every
// input is read as both, and an input that is a NumPy file is also taken as the bank of a fixed
// selection. An architecture that reads is written and read back and must come back
// the same (unless its deviation factor is infinite as a float: JSON has no number for that), and
// its layers' kernel relations are built; a selection that reads holds every kernel at most once
// as it is and once negated, each column a bank column or its negation. While fuzzing, relations
// are built only for architectures whose numbers are at most 16 (sizes are requests and may ask
// for as much memory as the machine has; the replay builds them for every kept input).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "vekAdjacency.h"
#include "vekFLIM.h"
#include "vekMatrix.h"

namespace {

constexpr int kRows = 4, kCols = 5;

// The bank, written once for the process's inputs.
const std::string &bankPath() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/vek-fuzz-bank-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        vekMatrix *K = vekCreateMatrix(kCols, kRows);
        for (int i = 0; i < kRows * kCols; i++) K->val[i] = static_cast<float>(i + 1);
        const std::string p = std::string(tmpl) + "/conv1-kernels.npy";
        vekWriteMatrix(K, "%s", p.c_str());
        vekDestroyMatrix(&K);
        return p;
    }();
    return path;
}

bool sameArch(const vekFLIMArch *a, const vekFLIMArch *b) {
    if (a->nlayers != b->nlayers || a->stdev_factor != b->stdev_factor ||
        a->apply_intrinsic_atrous != b->apply_intrinsic_atrous) {
        return false;
    }
    for (int l = 0; l < a->nlayers; l++) {
        const vekFLIMLayer &x = a->layer[l], &y = b->layer[l];
        if (!std::equal(x.kernel_size, x.kernel_size + 3, y.kernel_size) ||
            !std::equal(x.dilation_rate, x.dilation_rate + 3, y.dilation_rate) ||
            !std::equal(x.pool_size, x.pool_size + 3, y.pool_size) || x.nkernels_per_image != y.nkernels_per_image ||
            x.nkernels_per_marker != y.nkernels_per_marker || x.noutput_channels != y.noutput_channels ||
            x.relu != y.relu || x.pool_stride != y.pool_stride || std::string(x.pool_type) != y.pool_type) {
            return false;
        }
    }
    return true;
}

void architecture(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".json");
    vekFLIMArch *arch = nullptr;
    vek::fuzz::guarded([&] { arch = vekReadFLIMArch(input.path()); });
    if (arch == nullptr) return;
    // A deviation factor beyond the float range is infinite in the record, and JSON has no number
    // for that (the writer writes null): such a record is not written back.
    if (std::isfinite(arch->stdev_factor)) {
        vek::fuzz::TempInput copy(nullptr, 0, ".json");
        vekFLIMArch *back = nullptr;
        vek::fuzz::guarded([&] {
            vekWriteFLIMArch(arch, copy.path());
            back = vekReadFLIMArch(copy.path());
        });
        if (back == nullptr || !sameArch(arch, back)) std::abort();
        vekDestroyFLIMArch(&back);
    }
    if (vek::fuzz::replaying() || vek::fuzz::numbersAtMost(data, size, 16)) {
        for (int l = 0; l < arch->nlayers; l++) {
            for (bool dim3D : {false, true}) {
                vekAdjRel *A = nullptr;
                vek::fuzz::guarded([&] { A = vekFLIMAdjRelFromKernel(arch->layer[l], dim3D); });
                vekDestroyAdjRel(&A);
            }
        }
    }
    vekDestroyFLIMArch(&arch);
}

void selection(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".json");
    vekMatrix *K = nullptr, *R = nullptr;
    vek::fuzz::guarded([&] {
        K = vekReadMatrix("%s", bankPath().c_str());
        R = vekFLIMSelectKernelsManual(bankPath().c_str(), input.path());
    });
    if (R != nullptr) {
        if (R->nrows != kRows || R->ncols > 2 * kCols) std::abort();
        std::vector<int> taken(2 * kCols, 0);
        for (int c = 0; c < R->ncols; c++) {
            int found = -1;
            for (int k = 0; k < kCols && found < 0; k++) {
                for (int sign = 0; sign < 2 && found < 0; sign++) {
                    bool same = true;
                    for (int r = 0; r < kRows; r++) {
                        const float v = K->val[r * kCols + k];
                        same = same && R->val[r * R->ncols + c] == (sign == 0 ? v : -v);
                    }
                    if (same) found = 2 * k + sign;
                }
            }
            if (found < 0 || ++taken[static_cast<std::size_t>(found)] > 1) std::abort();
        }
    }
    vekDestroyMatrix(&R);
    vekDestroyMatrix(&K);
}

// The input as a kernel bank, of which kernels 0 and 1 negated are selected: a bank that reads gives
// its own row count and two columns, whatever its column count (nothing is sized by it).
void bank(const uint8_t *data, size_t size) {
    static constexpr char kMagic[] = "\x93NUMPY";
    if (size < 6 || std::memcmp(data, kMagic, 6) != 0) return;
    vek::fuzz::TempInput input(data, size, ".npy");
    static const std::string chosen = [] {
        const std::string p = std::string(bankPath()) + ".selection.json";
        std::FILE *fp = std::fopen(p.c_str(), "w");
        if (fp == nullptr) std::abort();
        std::fputs("{\"selected_kernels\": [0, -1]}", fp);
        std::fclose(fp);
        return p;
    }();
    vekMatrix *K = nullptr, *R = nullptr;
    vek::fuzz::guarded([&] {
        K = vekReadMatrix("%s", input.path());
        R = vekFLIMSelectKernelsManual(input.path(), chosen.c_str());
    });
    if (R != nullptr && (K == nullptr || R->nrows != K->nrows || R->ncols != 2)) std::abort();
    vekDestroyMatrix(&R);
    vekDestroyMatrix(&K);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    architecture(data, size);
    selection(data, size);
    bank(data, size);
    return 0;
}
