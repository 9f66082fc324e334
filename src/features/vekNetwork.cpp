// Networks of layers: the forward, backward and update passes, minibatch gradient descent,
// classification of file sets and data sets, layer activations as a data set, the shared storage of
// forward-only networks, the two builders from a JSON description (with or without a weights
// file) and the printers.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/detail/dict.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/files.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/rawio.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "features/detail/layers.hpp"
#include "vekCommon.h"
#include "vekDeepLearning.h"
#include "vekDialog.h"
#include "vekFileSet.h"
#include "vekJson.h"
#include "vekMatrix.h"

namespace vek::detail {
namespace {

// A timer from vekTic, freed unless handed to vekCompTime.
using TimerPtr = std::unique_ptr<vekTimer, FreeDeleter>;

float elapsedMs(TimerPtr &tic) { return vekCompTime(tic.release(), vekToc()); }

// The classification calls feed the network through an input layer of their own: for the call,
// layer 0 and the network's label are set aside, and put back (the temporary ones destroyed) on
// every way out.
class InputSwap {
  public:
    InputSwap(vekNeuralNetwork *net, const char *function) : net_(net) {
        if (net->nlayers < 1 || net->layers == nullptr) vekError("The network has no layers", function);
        kept_ = net->layers[0];
        label_ = net->label;
        net->label = nullptr;
    }
    ~InputSwap() {
        net_->layers[0] = kept_;
        vekDestroyNeuralLayer(&temp_);
        vekDestroyTensor(&net_->label);
        net_->label = label_;
    }
    InputSwap(const InputSwap &) = delete;
    InputSwap &operator=(const InputSwap &) = delete;

    vekNeuralLayer *install(vekNeuralLayer *layer) {
        temp_ = layer;
        net_->layers[0] = layer;
        return layer;
    }

  private:
    vekNeuralNetwork *net_;
    vekNeuralLayer *kept_ = nullptr, *temp_ = nullptr;
    vekTensor *label_ = nullptr;
};

// The values per sample of a layer's tensor of mb blocks.
long perSample(const vekTensor *T, int mb, const char *what, int l, const char *function) {
    if (T == nullptr) vekError("The %s tensor of layer %d is NULL", function, what, l);
    if (T->n % mb != 0 || (T->n > 0 && T->val == nullptr)) {
        vekError("The %s tensor %s of layer %d does not hold a minibatch of %d", function, what,
                 shapeText(T).c_str(), l, mb);
    }
    return T->n / mb;
}

// ---- descriptions ----

// Reads of one JSON object with the types a description fixes; the dictionary's own errors report
// a missing key or a value of another type.
struct Description {
    vekDict *dict;

    vekGVal get(const char *key, vekCDataType type) const { return vekGetGValFromDict(vekInitStrGVal(key), dict, type); }
    bool has(const char *key) const { return vekDictContainGKey(vekInitStrGVal(key), dict, nullptr); }
    long integer(const char *key) const { return get(key, VEK_TYPE_LONG).long_val; }
    double real(const char *key) const { return get(key, VEK_TYPE_DOUBLE).dbl_val; }
    const char *text(const char *key) const { return get(key, VEK_TYPE_STRING).str_val; }
    Description object(const char *key) const { return {get(key, VEK_TYPE_DICT).dict_val}; }

    int integerAsInt(const char *key, const char *function) const {
        const long v = integer(key);
        if (v < INT_MIN || v > INT_MAX) vekError("The value %ld of \"%s\" is out of range", function, v, key);
        return static_cast<int>(v);
    }
};

struct Activation {
    const char *name;
    vekActivationFunction act, deriv;
};

constexpr Activation kActivations[] = {
    {"relu", vekRelu, vekReluDeriv},
    {"leaky_relu", vekLeakyRelu, vekLeakyReluDeriv},
    {"sigmoid", vekSigm, vekSigmDeriv},
    {"tanh", vekTanh, vekTanhDeriv},
};

const Activation &activationOf(const Description &layer, const char *function) {
    const char *name = layer.text("activ_func");
    for (const Activation &a : kActivations) {
        if (name != nullptr && std::strcmp(name, a.name) == 0) return a;
    }
    vekError("Unknown activation function %s", function, name != nullptr ? name : "(null)");
}

// The objects "layer_1" ... "layer_<n>" of the description's "layers", all read before anything is
// built, so that a count the file does not back stops before it is allocated for.
std::vector<Description> layerObjects(const Description &d, int nlayers, const char *function) {
    if (nlayers < 0) vekError("Invalid number of layers: %d", function, nlayers);
    const Description layers = d.object("layers");
    std::vector<Description> out;
    for (int l = 1; l <= nlayers; l++) {
        char key[32];
        std::snprintf(key, sizeof key, "layer_%d", l);
        out.push_back(layers.object(key));
    }
    return out;
}

// The output of the layer before slot l, which a spatial layer reads as (mb, channels, x, y, ...).
const vekTensor *previousOut(const vekNeuralNetwork *net, int l, bool spatial, const char *function) {
    const vekNeuralLayer *prev = l > 0 ? net->layers[l - 1] : nullptr;
    if (prev == nullptr || prev->out == nullptr || (spatial && prev->out->ndimension < 4)) {
        vekError("Layer %d needs a previous layer with a%s output", function, l, spatial ? " spatial" : "n");
    }
    return prev->out;
}

enum class Kind { image, conv, pool, fc, loss };

Kind kindOf(const char *type, int l, bool withLoss, const char *function) {
    struct Name {
        const char *name;
        Kind kind;
    } constexpr names[] = {{"image_layer", Kind::image},
                           {"conv_layer", Kind::conv},
                           {"max_pooling_layer", Kind::pool},
                           {"fc_layer", Kind::fc},
                           {"loss_layer", Kind::loss}};
    for (const Name &n : names) {
        if (type != nullptr && std::strcmp(type, n.name) == 0 && (withLoss || n.kind != Kind::loss)) return n.kind;
    }
    vekError("Unknown layer type %s in layer_%d", function, type != nullptr ? type : "(null)", l + 1);
}

// The spatial layers both builders make the same way from the previous layer's output.
struct Spatial {
    int channels, x, y;
};

Spatial spatialInput(const vekNeuralNetwork *net, int l, const char *function) {
    const vekTensor *prev = previousOut(net, l, true, function);
    return {prev->dimension[1], prev->dimension[2], prev->dimension[3]};
}

// ---- weights files ----

// Reads T's values from the weights file; a file that cannot deliver them all stops the build.
void readLayerValues(std::FILE *fp, vekTensor *T, int l, const char *path, const char *function) {
    const long bytes = T->n * static_cast<long>(sizeof(float));
    const long long left = bytesLeft(fp);
    if ((left >= 0 && left < bytes) ||
        std::fread(T->val, sizeof(float), static_cast<std::size_t>(T->n), fp) != static_cast<std::size_t>(T->n)) {
        vekError("Could not read %ld bytes of layer %d from %s", function, bytes, l, path);
    }
}

// The bytes a layer takes from the weights file must be those the description declares; checked,
// and checked against what the file still holds, before the layer's tensors are made.
void checkDeclaredBytes(std::FILE *fp, const Description &layer, long long values, int l, const char *path,
                        const char *function) {
    const long declared = layer.integer("weights_nbytes");
    const long long bytes = 4 * values;
    if (bytes != declared) {
        std::printf("Allocated %d bytes but expected %d on layer %d\n", static_cast<int>(bytes),
                    static_cast<int>(declared), l);
        exitProcess(function, -1);
    }
    const long long left = bytesLeft(fp);
    if (left >= 0 && left < bytes) vekError("Could not read %ld bytes of layer %d from %s", function, static_cast<long>(bytes), l, path);
}

// ---- printing ----

void requireLayer(const vekNeuralLayer *layer, const char *function) { requireArg(layer, "Layer", function); }

void printShape(const vekTensor *T) { vekPrintTensorDim(T); }

// A matrix of rows x cols values printed over the tensor's storage.
void printValues(float *val, int cols, int rows) {
    vekMatrix *M = vekCreateMatrixPointer(val, cols, rows);
    vekPrintMatrix(M);
    vekDestroyMatrixPointer(&M);
}

int truncated(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

// ---------------------------------------------------------------------------------------------
// Passes
// ---------------------------------------------------------------------------------------------

void vekNetForward(vekNeuralNetwork *net) {
    constexpr const char *function = "vekNetForward";
    requireNetwork(net, function);
    for (int l = 0; l < net->nlayers; l++) {
        vekNeuralLayer *L = layerAt(net, l, function);
        requireArg(L->forward, "Forward function", function);
        L->forward(net, l);
        if (l == net->nlayers - 1) break;
        vekNeuralLayer *next = layerAt(net, l + 1, function);
        if (next->data == nullptr || L->out == nullptr || next->data->n != L->out->n) {
            vekError("The output data dimension in layer #%d and the input data dimension in layer #%d do not match.\n",
                     function, l, l + 1);
        }
        if (L->isSharedBuffer && next->isSharedBuffer) continue;
        const long n = L->out->n;
        const float *src = valuesOf(L->out, n, "out", l, function);
        float *dst = valuesOf(next->data, n, "data", l + 1, function);
        if (src != dst) std::copy_n(src, n, dst);
    }
}

void vekNetLayerBackward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekNetLayerBackward";
    vekNeuralLayer *L = layerAt(net, l, function);
    requireArg(L->backward, "Backward function", function);
    L->backward(net, l);
    if (l == 0) return;
    vekNeuralLayer *prev = layerAt(net, l - 1, function);
    if (prev->outError == nullptr || L->error == nullptr) return;
    const long n = L->error->n;
    const float *src = valuesOf(L->error, n, "error", l, function);
    std::copy_n(src, n, valuesOf(prev->outError, n, "outError", l - 1, function));
}

void vekNetBackward(vekNeuralNetwork *net) {
    requireNetwork(net, "vekNetBackward");
    for (int l = net->nlayers - 1; l >= 0; l--) vekNetLayerBackward(net, l);
}

void vekNetUpdateWeight(vekNeuralNetwork *net) {
    constexpr const char *function = "vekNetUpdateWeight";
    requireNetwork(net, function);
    for (int l = net->nlayers - 1; l >= 0; l--) {
        vekNeuralLayer *L = layerAt(net, l, function);
        requireArg(L->update, "Update function", function);
        L->update(net, l);
    }
}

// ---------------------------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------------------------

void vekNeuralNetGradientDescent(vekNeuralNetwork *net, int nepochs) {
    constexpr const char *function = "vekNeuralNetGradientDescent";
    const vekNeuralLayer *input = layerAt(net, 0, function);
    // Only a walk that wraps advances the epoch: any other layer 0 would train for ever.
    if (input->type == VEK_IMAGE_LAYER && input->fileset == nullptr) {
        vekError("Layer 0 is an image layer without files: it never advances the epoch", function);
    }
    if ((input->type == VEK_IMAGE_LAYER || input->type == VEK_DATASET_LAYER) && input->status != VEK_TRAIN) {
        vekError("Layer 0 feeds the samples of status %d, whose walk never wraps: training needs status %d", function,
                 input->status, static_cast<int>(VEK_TRAIN));
    }
    const int mb = net->miniBatch;
    net->epoch = 0;
    net->iteration = 0;
    TimerPtr tic(vekTic());
    for (;;) {
        const int e = net->epoch;
        double sum = 0.0;
        int count = 0;
        do {
            if (net->epoch >= nepochs) return;
            if (net->verbose) std::printf("Iteration: %d\n", net->iteration + 1);
            vekNetForward(net);
            vekNetBackward(net);
            sum += net->loss / static_cast<float>(mb);
            vekNetUpdateWeight(net);
            net->iteration++;
            count++;
        } while (net->epoch <= e);
        const float ms = elapsedMs(tic);
        if (net->verbose) {
            std::printf("Epoch %d/%d (error: %lf) ", net->epoch, nepochs, sum / count);
            vekPrintFormattedTime(ms);
        }
        tic.reset(vekTic());
    }
}

// ---------------------------------------------------------------------------------------------
// Classification and activations
// ---------------------------------------------------------------------------------------------

vekTensor *vekNeuralNetClassifyImageSet(vekNeuralNetwork *net, vekFileSet *fileset, unsigned char status) {
    constexpr const char *function = "vekNeuralNetClassifyImageSet";
    requireNetwork(net, function);
    requireFileSet(fileset, function);
    const int mb = net->miniBatch;
    InputSwap swap(net, function);
    const int last = net->nlayers - 1;
    const vekNeuralLayer *L = layerAt(net, last, function);
    const long V = perSample(L->out, mb, "out", last, function);
    const long E = L->out->ndimension >= 2 ? L->out->dimension[1] : V;
    vekNeuralLayer *input = swap.install(vekImageLayer(net, fileset));
    vekImageLayerStatus(input, status);
    const int dims[] = {static_cast<int>(fileset->n), static_cast<int>(V)};
    TensorOwner R(makeTensor(2, dims, function));
    const long selected = input->sampleIdx->n;
    int batch = 1;
    for (long processed = 0; processed < selected; processed += mb) {
        std::fprintf(stderr, "Starting batch %d (%d/%ld):\n", batch++, static_cast<int>(processed), selected);
        TimerPtr tic(vekTic());
        vekNetForward(net);
        const long fed = std::min<long>(mb, selected - processed);
        for (long s = 0; s < fed; s++) {
            const long row = input->sampleIdx->val[processed + s];
            std::copy_n(L->out->val + s * V, E, R->val + row * V);
        }
        std::fprintf(stderr, "Finished in %fms\n", elapsedMs(tic));
    }
    return R.release();
}

void vekNeuralNetClassifyDataSet(vekNeuralNetwork *net, vekDataSet *Z, unsigned char status) {
    constexpr const char *function = "vekNeuralNetClassifyDataSet";
    requireNetwork(net, function);
    requireRecord(Z, function, "DataSet");
    const int mb = net->miniBatch;
    {
        InputSwap swap(net, function);
        vekNeuralLayer *input = swap.install(vekDataSetLayer(net, Z));
        vekDataSetLayerStatus(input, status);
        const int last = net->nlayers - 1;
        const vekNeuralLayer *L = layerAt(net, last, function);
        const long V = perSample(L->data, mb, "data", last, function);
        const long C = std::min<long>(L->data->ndimension >= 2 ? L->data->dimension[1] : V, V);
        const long selected = input->sampleIdx->n;
        for (long processed = 0; processed < selected;) {
            vekNetForward(net);
            const long fed = std::min<long>(mb, selected - processed);
            for (long s = 0; s < fed; s++) {
                const float *row = L->data->val + s * V;
                long best = 0;
                for (long c = 1; c < C; c++) {
                    if (row[c] > row[best]) best = c;
                }
                Z->sample[input->sampleIdx->val[processed + s]].label = static_cast<int>(best) + 1;
            }
            processed += fed;
        }
    }
    Z->ntrainsamples = vekCountSamples(Z, VEK_TRAIN);
}

vekDataSet *vekNeuralNetDataSetFeatures(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekNeuralNetDataSetFeatures";
    vekNeuralLayer *input = layerAt(net, 0, function);
    if (input->type != VEK_DATASET_LAYER || input->dataset == nullptr) {
        vekError("Layer 0 is not a data-set layer (type %d)", function, input->type);
    }
    const vekNeuralLayer *L = layerAt(net, l, function);
    const int mb = net->miniBatch;
    const long block = perSample(L->data, mb, "data", l, function);
    if (L->ninput < 0 || L->ninput > block) {
        vekError("Layer %d takes %d inputs but its data holds %ld per sample", function, l, L->ninput, block);
    }
    const vekDataSet *Z = input->dataset;
    DataSetPtr F(vekCreateDataSet(Z->nsamples, L->ninput));
    F->nclasses = Z->nclasses;
    F->ntrainsamples = Z->ntrainsamples;
    for (int s = 0; s < Z->nsamples; s++) {
        F->sample[s].truelabel = Z->sample[s].truelabel;
        F->sample[s].status = Z->sample[s].status;
    }
    const int kept = input->status;
    if (kept != VEK_ALL) vekDataSetLayerStatus(input, VEK_ALL);
    input->idxCounter = 0;
    const long selected = input->sampleIdx->n;
    while (input->idxCounter < selected) {
        vekNetForward(net);
        // The walk stops at the end of the order, so the samples of this pass end at idxCounter.
        const int fed = (input->idxCounter - 1) % mb + 1;
        for (int s = 0; s < fed; s++) {
            const int sample = input->sampleIdx->val[input->idxCounter - fed + s];
            std::copy_n(L->data->val + s * block, F->nfeats, F->sample[sample].feat);
        }
    }
    if (kept != VEK_ALL) vekDataSetLayerStatus(input, static_cast<unsigned>(kept));
    return F.release();
}

// ---------------------------------------------------------------------------------------------
// Shared storage
// ---------------------------------------------------------------------------------------------

void vekNetworkAllocateSharedBuffers(vekNeuralNetwork *net) {
    constexpr const char *function = "vekNetworkAllocateSharedBuffers";
    requireNetwork(net, function);
    long values = net->sharedBufferSize, scratch = net->sharedImg2ColSize;
    for (int l = 0; l < net->nlayers; l++) {
        const vekNeuralLayer *L = net->layers[l];
        if (L == nullptr || !L->isSharedBuffer) continue;
        requireArg(L->data, "Layer data", function);
        requireArg(L->out, "Layer out", function);
        values = std::max({values, L->data->n, L->out->n});
        scratch = std::max(scratch, L->bufferSize);
    }
    if (values > net->sharedBufferSize) {
        std::free(net->sharedBuffer);
        net->sharedBuffer = nullptr;
        net->sharedBuffer = allocArray<float>(2 * static_cast<std::size_t>(values), function);
        net->sharedBufferSize = values;
    }
    if (scratch > net->sharedImg2ColSize) {
        std::free(net->sharedImg2ColBuffer);
        net->sharedImg2ColBuffer = nullptr;
        net->sharedImg2ColBuffer = allocArray<float>((static_cast<std::size_t>(scratch) + 3) / 4, function);
        net->sharedImg2ColSize = scratch;
    }
    // Ping-pong by parity: layer l writes the half that layer l + 1 reads.
    float *A = net->sharedBuffer, *B = net->sharedBuffer + net->sharedBufferSize;
    for (int l = 0; l < net->nlayers; l++) {
        vekNeuralLayer *L = net->layers[l];
        if (L == nullptr || !L->isSharedBuffer) continue;
        L->data->val = l % 2 == 0 ? B : A;
        L->out->val = l % 2 == 0 ? A : B;
        L->buffer = net->sharedImg2ColBuffer;
        L->ibuffer = reinterpret_cast<int *>(net->sharedImg2ColBuffer);
    }
}

// ---------------------------------------------------------------------------------------------
// Descriptions
// ---------------------------------------------------------------------------------------------

vekNeuralNetwork *vekCreateNeuralNetworkFromJson(const char *path) {
    constexpr const char *function = "vekCreateNeuralNetworkFromJson";
    requireArg(path, "JSON path", function);
    DeepDictPtr json(vekReadJson("%s", path));
    const Description d{json.get()};
    const int nlayers = d.integerAsInt("n_layers", function);
    const int mb = d.integerAsInt("minibatch_size", function);
    const double learnRate = d.real("learn_rate");
    FileSetPtr set(vekLoadFileSetFromDirOrCSV(d.text("img_fileset"), 1, true));
    const int C = vekFileSetLabelsNumber(set.get());
    const std::vector<Description> layers = layerObjects(d, nlayers, function);
    NetworkOwner net(vekCreateNeuralNetwork(nlayers, mb));
    net->learnRate = static_cast<float>(learnRate);
    for (int l = 0; l < nlayers; l++) {
        const Description &L = layers[static_cast<std::size_t>(l)];
        vekNeuralLayer *layer = nullptr;
        switch (kindOf(L.text("layer_type"), l, true, function)) {
        case Kind::image:
            layer = vekImageLayer(net.get(), set.get());
            break;
        case Kind::conv: {
            const Activation &a = activationOf(L, function);
            const Spatial in = spatialInput(net.get(), l, function);
            const int k = L.integerAsInt("kernel_size", function), s = L.integerAsInt("stride", function);
            layer = vekConvolutionLayer2D(net.get(), in.x, in.y, in.channels, k, k, s, s,
                                          L.integerAsInt("n_kernels", function), 0, a.act, a.deriv);
            break;
        }
        case Kind::pool: {
            const Spatial in = spatialInput(net.get(), l, function);
            layer = vekMaxPoolingLayer2D(net.get(), net->layers[l - 1]->noutput, in.x, in.y,
                                         L.integerAsInt("pool_size", function), L.integerAsInt("stride", function));
            break;
        }
        case Kind::fc: {
            const Activation &a = activationOf(L, function);
            const long V = previousOut(net.get(), l, false, function)->n / mb;
            layer = vekFullyConnectedLayer(net.get(), static_cast<int>(V), C, a.act, a.deriv);
            break;
        }
        case Kind::loss:
            layer = vekSquaredLossLayer(net.get(), C);
            break;
        }
        net->layers[l] = layer;
    }
    return net.release();
}

vekNeuralNetwork *vekCreateWeightedNeuralNetworkFromJson(const char *json_path, const char *weights_path,
                                                         const char *fileset_path, int minibatch_size,
                                                         bool forward_only) {
    constexpr const char *function = "vekCreateWeightedNeuralNetworkFromJson";
    requireArg(json_path, "JSON path", function);
    DeepDictPtr json(vekReadJson("%s", json_path));
    FilePtr weights;
    if (weights_path != nullptr) {
        weights.reset(std::fopen(weights_path, "rb"));
        if (weights == nullptr) vekError("Cannot open file %s", function, weights_path);
    }
    const Description d{json.get()};
    const int nlayers = d.integerAsInt("n_layers", function);
    int mb = minibatch_size;
    if (mb <= 0) {
        const double declared = d.real("minibatch_size");
        mb = declared > 0 && declared < INT_MAX ? static_cast<int>(declared) : 0;
    }
    int xsize = 0, ysize = 0, zsize = 0, nbands = 0;
    if (fileset_path == nullptr) {
        xsize = d.integerAsInt("x_size", function);
        ysize = d.integerAsInt("y_size", function);
        zsize = d.integerAsInt("z_size", function);
        nbands = d.integerAsInt("n_bands", function);
    }
    const std::vector<Description> layers = layerObjects(d, nlayers, function);
    NetworkOwner net(vekCreateNeuralNetwork(nlayers, mb));
    if (d.has("learn_rate")) net->learnRate = static_cast<float>(d.real("learn_rate"));
    for (int l = 0; l < nlayers; l++) {
        const Description &L = layers[static_cast<std::size_t>(l)];
        vekNeuralLayer *layer = nullptr;
        const Kind kind = kindOf(L.text("layer_type"), l, false, function);
        switch (kind) {
        case Kind::image:
            if (fileset_path != nullptr) {
                if (forward_only) {
                    vekError("ForwardOnly not implemented for fileset based ImageLayer",
                             "vekCreatedWeightedNeuralNetworkFromJson");
                }
                FileSetPtr set(vekLoadFileSetFromDirOrCSV(fileset_path, 1, true));
                layer = vekImageLayer(net.get(), set.get());
            } else {
                layer = forward_only ? vekEmptyImageLayerForwardOnly(net.get(), xsize, ysize, zsize, nbands)
                                     : vekEmptyImageLayer(net.get(), xsize, ysize, zsize, nbands);
            }
            break;
        case Kind::conv: {
            const int k = L.integerAsInt("kernel_size", function), s = L.integerAsInt("stride", function);
            const int nk = L.integerAsInt("n_kernels", function);
            const int pad = L.has("padding") ? L.integerAsInt("padding", function) : 0;
            const Activation &a = activationOf(L, function);
            const Spatial in = spatialInput(net.get(), l, function);
            if (weights) {
                checkDeclaredBytes(weights.get(), L, static_cast<long long>(nk) * in.channels * k * k + nk, l,
                                   weights_path, function);
            }
            layer = forward_only ? vekConvolutionLayer2DForwardOnly(net.get(), in.x, in.y, in.channels, k, k, s, s, nk,
                                                                    pad, a.act)
                                 : vekConvolutionLayer2D(net.get(), in.x, in.y, in.channels, k, k, s, s, nk, pad,
                                                         a.act, a.deriv);
            break;
        }
        case Kind::pool: {
            const Spatial in = spatialInput(net.get(), l, function);
            const int size = L.integerAsInt("pool_size", function), s = L.integerAsInt("stride", function);
            const int channels = net->layers[l - 1]->noutput;
            layer = forward_only ? vekMaxPoolingLayer2DForwardOnly(net.get(), channels, in.x, in.y, size, s)
                                 : vekMaxPoolingLayer2D(net.get(), channels, in.x, in.y, size, s);
            break;
        }
        case Kind::fc: {
            const int units = L.integerAsInt("units", function);
            const Activation &a = activationOf(L, function);
            const long V = previousOut(net.get(), l, false, function)->n / mb;
            if (weights) {
                checkDeclaredBytes(weights.get(), L, static_cast<long long>(units) * V + units, l, weights_path,
                                   function);
            }
            layer = forward_only ? vekFullyConnectedLayerForwardOnly(net.get(), static_cast<int>(V), units, a.act)
                                 : vekFullyConnectedLayer(net.get(), static_cast<int>(V), units, a.act, a.deriv);
            break;
        }
        case Kind::loss:
            break;
        }
        net->layers[l] = layer;
        if (weights && (kind == Kind::conv || kind == Kind::fc)) {
            readLayerValues(weights.get(), layer->bias, l, weights_path, function);
            readLayerValues(weights.get(), layer->weight, l, weights_path, function);
        }
    }
    if (net->label == nullptr && nlayers > 0) {
        net->label = tensor2(mb, net->layers[nlayers - 1]->noutput, function);
    }
    if (forward_only) vekNetworkAllocateSharedBuffers(net.get());
    return net.release();
}

// ---------------------------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------------------------

void vekPrintNeuralNet(const vekNeuralNetwork *net) {
    constexpr const char *function = "vekPrintNeuralNet";
    requireArg(net, "Neural network", function);
    std::printf("General params:\n");
    std::printf("- Num. Layers: %d\n", net->nlayers);
    std::printf("- Learn rate: %.2f\n", static_cast<double>(net->learnRate));
    std::printf("- Minibatch size: %d\n", net->miniBatch);
    std::printf("Layers:\n");
    for (int l = 0; l < net->nlayers; l++) {
        vekPrintNeuralLayer(net->layers[l]);
        std::printf("\n");
    }
}

void vekPrintNeuralLayer(const vekNeuralLayer *layer) {
    requireLayer(layer, "vekPrintNeuralLayer");
    switch (layer->type) {
    case VEK_MAX_POOLING_LAYER:
        vekPrintMaxPoolingLayer(layer);
        break;
    case VEK_FC_LAYER:
        vekPrintFullyConnectedLayer(layer);
        break;
    case VEK_CONV_LAYER:
        vekPrintConvolutionalLayer(layer);
        break;
    case VEK_LOSS_LAYER:
        vekPrintLossLayer(layer);
        break;
    case VEK_DATASET_LAYER:
        vekPrintDataSetLayer(layer);
        break;
    case VEK_IMAGE_LAYER:
        vekPrintImageLayer(layer);
        break;
    default:
        vekPrintCustomLayer(layer);
    }
}

void vekPrintConvolutionalLayer(const vekNeuralLayer *layer) {
    requireLayer(layer, "vekPrintConvolutionalLayer");
    std::printf("- Convolutional { ");
    printShape(layer->data);
    std::printf(" * %d x (%d, %d, %d) / %d => ", layer->noutput, layer->ninput, layer->kernelx, layer->kernely,
                layer->xstride);
    printShape(layer->out);
    std::printf(" }");
}

void vekPrintFullyConnectedLayer(const vekNeuralLayer *layer) {
    requireLayer(layer, "vekPrintFullyConnectedLayer");
    std::printf("- Fully Connected { ");
    printShape(layer->data);
    std::printf(" * (%d, %d) => ", layer->ninput, layer->noutput);
    printShape(layer->out);
    std::printf(" }");
}

void vekPrintMaxPoolingLayer(const vekNeuralLayer *layer) {
    requireLayer(layer, "vekPrintMaxPoolingLayer");
    std::printf("- Max Pooling { ");
    printShape(layer->data);
    std::printf(" . (%d, %d) / %d => ", layer->kernelx, layer->kernely, layer->xstride);
    printShape(layer->out);
    std::printf(" }");
}

void vekPrintLossLayer(const vekNeuralLayer *layer) {
    requireLayer(layer, "vekPrintLossLayer");
    std::printf("- Square Loss { classes = %d }", layer->ninput);
}

void vekPrintDataSetLayer(const vekNeuralLayer *layer) {
    constexpr const char *function = "vekPrintDataSetLayer";
    requireLayer(layer, function);
    requireArg(layer->dataset, "DataSet", function);
    const vekDataSet *Z = layer->dataset;
    std::printf("- DataSet { X = (%d samp, %d feat), %d classes => ", Z->ntrainsamples, Z->nfeats, Z->nclasses);
    printShape(layer->out);
    std::printf(" }");
}

void vekPrintImageLayer(const vekNeuralLayer *layer) {
    constexpr const char *function = "vekPrintImageLayer";
    requireLayer(layer, function);
    const vekTensor *D = layer->data;
    requireArg(D, "Layer data", function);
    if (D->ndimension < 5) vekError("The image layer's data %s is not (mb, bands, x, y, z)", function, shapeText(D).c_str());
    std::printf("- Image { %d x (%d, %d, %d) x %d band(s), %d classes => ", D->dimension[0], D->dimension[2],
                D->dimension[3], D->dimension[4], D->dimension[1], layer->nclasses);
    printShape(layer->out);
    std::printf(" }");
}

void vekPrintCustomLayer(const vekNeuralLayer *layer) {
    requireLayer(layer, "vekPrintCustomLayer");
    std::printf("- Custom { ");
    printShape(layer->data);
    std::printf(" => ");
    printShape(layer->out);
    std::printf(" }");
}

void vekPrintTensor(const vekTensor *T) {
    if (T == nullptr) return;
    requireTensor(T, "vekPrintTensor");
    if (T->n > 0 && T->val == nullptr) vekError("The tensor has no storage", "vekPrintTensor");
    switch (T->ndimension) {
    case 1:
        printValues(T->val, 1, T->dimension[0]);
        break;
    case 2:
        printValues(T->val, T->dimension[1], T->dimension[0]);
        break;
    case 3: {
        std::printf("[");
        const long slice = static_cast<long>(T->dimension[1]) * T->dimension[2];
        for (int i = 0; i < T->dimension[0]; i++) printValues(T->val + i * slice, T->dimension[2], T->dimension[1]);
        std::printf("]");
        break;
    }
    default:
        break;
    }
}

vekImage *vekBatchToImage(const vekTensor *T) {
    constexpr const char *function = "vekBatchToImage";
    requireTensor(T, function);
    if (T->ndimension != 4) vekError("The tensor %s is not (B, C, X, Y)", function, shapeText(T).c_str());
    if (T->n > 0 && T->val == nullptr) vekError("The tensor has no storage", function);
    const int B = T->dimension[0], C = T->dimension[1], X = T->dimension[2], Y = T->dimension[3];
    const long long xsize = static_cast<long long>(B) * X, ysize = static_cast<long long>(C) * Y;
    if (xsize > INT_MAX || ysize > INT_MAX) vekError("The tensor %s is too large for an image", function, shapeText(T).c_str());
    vekImage *img = vekCreateImage(static_cast<int>(xsize), static_cast<int>(ysize), 1);
    const float *v = T->val;
    for (int b = 0; b < B; b++) {
        for (int c = 0; c < C; c++) {
            for (int x = 0; x < X; x++) {
                for (int y = 0; y < Y; y++, v++) {
                    img->val[static_cast<long>(b) * X + x + (static_cast<long>(c) * Y + y) * xsize] = truncated(*v);
                }
            }
        }
    }
    return img;
}
