// Network descriptions with a weights file: the input up to its first '|' is the JSON description,
// the rest the raw weights file (none when nothing follows the '|'); the first byte's low bit picks
// the forward-only form ('{' does). A pair either builds a network whose trained layers hold exactly
// the file's values, in order, or is refused, without reading past the file. While fuzzing,
// descriptions holding a number above 16 other than a declared byte count are left out: sizes are
// requests, not file contents, and can ask for as much memory as the machine has (the replay runs
// every kept input).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekDeepLearning.h"

namespace {

// Whether the number starting at data[i] is the value of a "weights_nbytes" key.
bool declaredBytes(const uint8_t *data, size_t i) {
    static constexpr char key[] = "weights_nbytes\"";
    constexpr size_t len = sizeof key - 1;
    while (i > 0 && (data[i - 1] == ' ' || data[i - 1] == ':')) i--;
    return i >= len && std::memcmp(data + i - len, key, len) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto *bar = static_cast<const uint8_t *>(std::memchr(data, '|', size));
    if (bar == nullptr) return 0;
    const size_t jsonSize = static_cast<size_t>(bar - data);
    const auto declared = [&](size_t i) { return declaredBytes(data, i); };
    if (!vek::fuzz::replaying() && !vek::fuzz::numbersAtMost(data, jsonSize, 16, declared)) return 0;
    const bool forwardOnly = size > 0 && (data[0] & 1) != 0;
    vek::fuzz::TempInput json(data, jsonSize, ".json");
    vek::fuzz::TempInput weights(bar + 1, size - jsonSize - 1, ".bin");
    const bool withWeights = size > jsonSize + 1;
    const auto *file = reinterpret_cast<const float *>(bar + 1);
    const size_t nfloats = (size - jsonSize - 1) / sizeof(float);

    vekNeuralNetwork *net = nullptr;
    vek::fuzz::guarded([&] {
        net = vekCreateWeightedNeuralNetworkFromJson(json.path(), withWeights ? weights.path() : nullptr, nullptr, 0,
                                                     forwardOnly);
    });
    if (net == nullptr) return 0;
    if (!withWeights) {
        vekDestroyNeuralNetwork(&net);
        return 0;
    }
    // The trained layers hold the file's floats: biases, then weights, layer after layer.
    size_t next = 0;
    for (int l = 0; l < net->nlayers; l++) {
        const vekNeuralLayer *L = net->layers[l];
        if (L == nullptr) std::abort();
        if (L->type != VEK_CONV_LAYER && L->type != VEK_FC_LAYER) continue;
        for (const vekTensor *T : {L->bias, L->weight}) {
            if (next + static_cast<size_t>(T->n) > nfloats) std::abort();
            if (T->n > 0 && std::memcmp(T->val, file + next, sizeof(float) * static_cast<size_t>(T->n)) != 0) {
                std::abort();
            }
            next += static_cast<size_t>(T->n);
        }
    }
    vekDestroyNeuralNetwork(&net);
    return 0;
}
