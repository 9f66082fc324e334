// Trainable network descriptions over a file set of images: the input is the JSON description, in
// which "@IMAGES@" stands for a directory of four 8 x 8 grey images of classes 1 and 2 that the
// target makes. A description either builds a network whose layers hand each other matching
// minibatches, or is refused. While fuzzing, descriptions holding a number above 16 are left out:
// sizes are requests, not file contents, and can ask for as much memory as the machine has (the
// replay runs every kept input).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekDeepLearning.h"

namespace {

// The image directory, made once for the process's inputs.
const std::string &imageDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vek-fuzz-images-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        const int labels[] = {1, 1, 2, 2};
        for (int i = 0; i < 4; i++) {
            const std::string path = std::string(tmpl) + "/00000" + std::to_string(labels[i]) + "_00000" +
                                     std::to_string(i + 1) + ".pgm";
            std::FILE *fp = std::fopen(path.c_str(), "wb");
            if (fp == nullptr) std::abort();
            std::fprintf(fp, "P5\n8 8\n255\n");
            for (int v = 0; v < 64; v++) std::fputc((v * (i + 3)) % 256, fp);
            std::fclose(fp);
        }
        return std::string(tmpl);
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!vek::fuzz::replaying() && !vek::fuzz::numbersAtMost(data, size, 16)) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    for (std::size_t at = text.find("@IMAGES@"); at != std::string::npos; at = text.find("@IMAGES@", at)) {
        text.replace(at, 8, imageDir());
        at += imageDir().size();
    }
    vek::fuzz::TempInput json(reinterpret_cast<const uint8_t *>(text.data()), text.size(), ".json");
    vekNeuralNetwork *net = nullptr;
    vek::fuzz::guarded([&] { net = vekCreateNeuralNetworkFromJson(json.path()); });
    if (net == nullptr) return 0;
    // Every slot holds a layer, and a convolution, pooling or fully connected layer takes the whole
    // output of the layer before it (the builder sizes them from it).
    for (int l = 0; l < net->nlayers; l++) {
        const vekNeuralLayer *L = net->layers[l];
        if (L == nullptr || L->data == nullptr) std::abort();
        const bool sized = L->type == VEK_CONV_LAYER || L->type == VEK_MAX_POOLING_LAYER || L->type == VEK_FC_LAYER;
        if (sized && (l == 0 || net->layers[l - 1]->out == nullptr || net->layers[l - 1]->out->n != L->data->n)) {
            std::abort();
        }
    }
    vekDestroyNeuralNetwork(&net);
    return 0;
}
