// Convolutional-network files: CONVNET blocks (text lines, then binary kernel banks), MSCONVNET
// files of several blocks, and JSON descriptions. The form follows the input's first bytes. A
// CONVNET network that reads is written and read back and must keep its parameters. While fuzzing,
// inputs holding a number above 16 are left out: a description without weights may ask for as
// much memory as the machine has (a few hundred bytes describe gigabytes of random banks and index
// matrices); the replay runs every kept input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.hpp"
#include "vekDeepLearning.h"

namespace {

bool sameParameters(const vekConvNetwork *a, const vekConvNetwork *b) {
    if (a->nlayers != b->nlayers || a->input_xsize != b->input_xsize || a->input_ysize != b->input_ysize ||
        a->input_zsize != b->input_zsize || a->input_nbands != b->input_nbands ||
        a->input_norm_adj_param != b->input_norm_adj_param || a->rescale != b->rescale ||
        a->with_weights != b->with_weights) {
        return false;
    }
    for (int i = 0; i < a->nlayers; i++) {
        if (a->k_bank_adj_param[i] != b->k_bank_adj_param[i] || a->nkernels[i] != b->nkernels[i] ||
            a->pooling_adj_param[i] != b->pooling_adj_param[i] || a->stride[i] != b->stride[i] ||
            a->norm_adj_param[i] != b->norm_adj_param[i] || a->activ_option[i] != b->activ_option[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!vek::fuzz::replaying() && !vek::fuzz::numbersAtMost(data, size, 16)) return 0;
    const char *text = reinterpret_cast<const char *>(data);
    if (size >= 9 && std::memcmp(text, "MSCONVNET", 9) == 0) {
        vek::fuzz::TempInput input(data, size, ".msconvnet");
        vek::fuzz::guarded([&] {
            vekMSConvNetwork *ms = vekReadMSConvNetwork(input.path());
            vekDestroyMSConvNetwork(&ms);
        });
    } else if (size >= 1 && text[0] == '{') {
        vek::fuzz::TempInput input(data, size, ".json");
        vek::fuzz::guarded([&] {
            vekConvNetwork *net = vekReadConvNetwork(input.path());
            vekDestroyConvNetwork(&net);
        });
    } else {
        vek::fuzz::TempInput input(data, size, ".convnet");
        vekConvNetwork *net = nullptr;
        vek::fuzz::guarded([&] { net = vekReadConvNetwork(input.path()); });
        if (net == nullptr) return 0;
        vek::fuzz::TempInput copy(nullptr, 0, ".convnet");
        vekConvNetwork *back = nullptr;
        vek::fuzz::guarded([&] {
            vekWriteConvNetwork(net, copy.path());
            back = vekReadConvNetwork(copy.path());
        });
        if (back == nullptr || !sameParameters(net, back)) std::abort();
        vekDestroyConvNetwork(&back);
        vekDestroyConvNetwork(&net);
    }
    return 0;
}
