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

#include "core/detail/ctext.hpp"
#include "core/detail/dict.hpp"
#include "core/detail/files.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/rawio.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "features/detail/layers.hpp"
#include "image/detail/arith.hpp"
#include "vekCommon.h"
#include "vekDeepLearning.h"
#include "vekDialog.h"
#include "vekFileSet.h"
#include "vekImageFile.h"
#include "vekJson.h"
#include "vekMatrix.h"

namespace vek::detail {
namespace {

// A timer from vekTic, freed unless handed to vekCompTime.
using TimerPtr = std::unique_ptr<vekTimer, FreeDeleter>;

// The timer's ownership goes into vekCompTime, so tic is empty after the call and the caller must
// put a new timer in it before measuring again.
float elapsedMs(TimerPtr &tic) { return vekCompTime(tic.release(), vekToc()); }

// The classification calls feed the network through an input layer of their own: for the call,
// layer 0 and the network's label are set aside, and put back (the temporary ones destroyed) on
// every way out.
class InputSwap {
  public:
    // Both checks run before the network is touched. Layer 0 and the label are then remembered,
    // and the label is cleared so that whatever label is set during the call belongs to the
    // temporary set-up and can be destroyed without harming the kept one.
    InputSwap(vekNeuralNetwork *net, const char *function) : net_(net) {
        if (net->nlayers < 1 || net->layers == nullptr) vekError("The network has no layers", function);
        kept_ = net->layers[0];
        label_ = net->label;
        net->label = nullptr;
    }
    // The order matters: the kept layer returns to slot 0 before the temporary one is destroyed,
    // so the network does not point at a freed layer, and the temporary label is destroyed before
    // the kept pointer overwrites it, which would otherwise leak it.
    ~InputSwap() {
        net_->layers[0] = kept_;
        vekDestroyNeuralLayer(&temp_);
        vekDestroyTensor(&net_->label);
        net_->label = label_;
    }
    // A copy would restore and destroy the same layer and label a second time.
    InputSwap(const InputSwap &) = delete;
    InputSwap &operator=(const InputSwap &) = delete;

    // Takes ownership of the layer; the returned pointer is borrowed and valid only until the swap
    // goes out of scope. Call it once per swap: a second call would overwrite temp_ and lose the
    // first layer.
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
    // The minibatch size is a divisor here, so it must not be zero. With mb = 4, a tensor of 40
    // values gives 10 per sample, while one of 42 is refused because its last block would be
    // incomplete. Missing storage is accepted only for a tensor without values.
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
    // Borrowed, not owned: the parsed JSON must outlive this object and the nested ones that
    // object() returns.
    vekDict *dict;

    vekGVal get(const char *key, vekCDataType type) const { return vekGetGValFromDict(vekInitStrGVal(key), dict, type); }
    // Lets an optional key such as "padding" or "learn_rate" be tested first, since get() treats a
    // missing key as an error.
    bool has(const char *key) const { return vekDictContainGKey(vekInitStrGVal(key), dict, nullptr); }
    long integer(const char *key) const { return get(key, VEK_TYPE_LONG).long_val; }
    double real(const char *key) const { return get(key, VEK_TYPE_DOUBLE).dbl_val; }
    const char *text(const char *key) const { return get(key, VEK_TYPE_STRING).str_val; }
    Description object(const char *key) const { return {get(key, VEK_TYPE_DICT).dict_val}; }

    // The range is checked on the long before narrowing; where long has 64 bits, 4294967298 would
    // otherwise quietly become 2. Sign and zero are not judged here: layerObjects and planNetwork
    // refuse the values that make no sense for a network.
    int integerAsInt(const char *key, const char *function) const {
        const long v = integer(key);
        if (v < INT_MIN || v > INT_MAX) vekError("The value %ld of \"%s\" is out of range", function, v, key);
        return static_cast<int>(v);
    }
};

// Keeping a function beside its derivative means a description's single name selects a matching
// pair. The forward-only layers take just act.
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

// The match is exact and case-sensitive. The reference points into the static table, so a
// LayerSpec can keep its address for as long as it likes.
const Activation &activationOf(const Description &layer, const char *function) {
    const char *name = layer.text("activ_func");
    for (const Activation &a : kActivations) {
        if (name != nullptr && std::strcmp(name, a.name) == 0) return a;
    }
    // No return follows, so the function relies on vekError not coming back to its caller.
    vekError("Unknown activation function %s", function, name != nullptr ? name : "(null)");
}

// The objects "layer_1" ... "layer_<n>" of the description's "layers", all read before anything is
// built, so that a count the file does not back stops before it is allocated for.
std::vector<Description> layerObjects(const Description &d, int nlayers, const char *function) {
    // Zero is accepted and gives an empty list.
    if (nlayers < 0) vekError("Invalid number of layers: %d", function, nlayers);
    const Description layers = d.object("layers");
    std::vector<Description> out;
    // The description counts its layers from 1 and the network its slots from 0, so "layer_1"
    // lands at index 0 of the result.
    for (int l = 1; l <= nlayers; l++) {
        char key[32];
        std::snprintf(key, sizeof key, "layer_%d", l);
        out.push_back(layers.object(key));
    }
    return out;
}

// The output of the layer before slot l, which a spatial layer reads as (mb, channels, x, y, ...).
const vekTensor *previousOut(const vekNeuralNetwork *net, int l, bool spatial, const char *function) {
    // Slot l - 1 must already be filled, which holds because buildLayers stores the layers in
    // ascending order. Slot 0 has no predecessor, so a layer that needs an input cannot come
    // first.
    const vekNeuralLayer *prev = l > 0 ? net->layers[l - 1] : nullptr;
    if (prev == nullptr || prev->out == nullptr || (spatial && prev->out->ndimension < 4)) {
        vekError("Layer %d needs a previous layer with a%s output", function, l, spatial ? " spatial" : "n");
    }
    return prev->out;
}

enum class Kind { image, conv, pool, fc, loss };

// With withLoss false, "loss_layer" is reported as unknown, which is how the weighted builder
// refuses it. The message adds 1 to l so that it names the key used in the description.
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
    // Extent 0 is the minibatch, so channels, x and y start at index 1. An image layer's output
    // has a fifth extent, which is not read here.
    const vekTensor *prev = previousOut(net, l, true, function);
    return {prev->dimension[1], prev->dimension[2], prev->dimension[3]};
}

// ---- plans ----

// One layer of a description, every key read before anything is made.
struct LayerSpec {
    Kind kind = Kind::image;
    // Fields that a layer's kind does not use stay 0. That includes pad for the trainable builder,
    // whose convolutions read no padding.
    int k = 0, stride = 0, nkernels = 0, pad = 0, size = 0, units = 0;
    // Points into kActivations, and stays null for the image, pooling and loss kinds.
    const Activation *act = nullptr;
    long declared = 0; // "weights_nbytes", read when a weights file comes with the description
};

// The keys of layer l in the order each builder has always read them. The trainable builder's
// fully connected and loss layers take their width from the file set (`classes`).
LayerSpec readLayer(const Description &L, int l, bool weighted, bool withWeights, int classes, const char *function) {
    LayerSpec s;
    s.kind = kindOf(L.text("layer_type"), l, !weighted, function);
    switch (s.kind) {
    case Kind::image:
    case Kind::loss:
        s.units = classes;
        break;
    case Kind::conv:
        // The activation is read first for the trainable builder and last for the weighted one.
        // When a description has several bad keys, this order decides which of them is reported.
        if (!weighted) s.act = &activationOf(L, function);
        s.k = L.integerAsInt("kernel_size", function);
        s.stride = L.integerAsInt("stride", function);
        s.nkernels = L.integerAsInt("n_kernels", function);
        if (weighted) {
            // Padding is the one optional key of a layer; without it the plane is used as it is.
            s.pad = L.has("padding") ? L.integerAsInt("padding", function) : 0;
            s.act = &activationOf(L, function);
        }
        break;
    case Kind::pool:
        s.size = L.integerAsInt("pool_size", function);
        s.stride = L.integerAsInt("stride", function);
        break;
    case Kind::fc:
        s.units = weighted ? L.integerAsInt("units", function) : classes;
        s.act = &activationOf(L, function);
        break;
    }
    // The key is demanded only when there is a file to compare it with, and only for the two kinds
    // that have weights. checkWeightsFile later compares it with the size that the plan works out.
    if (withWeights && (s.kind == Kind::conv || s.kind == Kind::fc)) s.declared = L.integer("weights_nbytes");
    return s;
}

// The input images of a description's image layer: from the file set's first image, or from the
// description's sizes.
struct ImageInput {
    int channels = 0, x = 0, y = 0, z = 0;
    // Set by firstImage. It makes planNetwork size the label rows from classes instead of the last
    // layer's outputs, and count the image layer's bytes as those of a layer over files.
    bool fromFiles = false;
    int classes = 0; // of the file set, which sizes the label rows
};

// What a planned layer hands on: its output's extents (minibatch first; none for a loss layer),
// the layer's noutput, and the values it takes from a weights file.
struct Planned {
    // Zero means that the layer has no output: values() then gives 0, and plannedInput refuses the
    // layer as a source.
    int nd = 0;
    long long dims[5] = {};
    int noutput = 0;
    unsigned long long weights = 0;

    // The product is taken in floating point because five extents of up to 2^31 each would
    // overflow 64 bits. Products up to INT_MAX are exact in a double, so the comparison with the
    // limit does not suffer from rounding.
    double values() const {
        double v = nd > 0 ? 1.0 : 0.0;
        for (int d = 0; d < nd; d++) v *= static_cast<double>(dims[d]);
        return v;
    }
};

// Tensors index their values with ints.
void requireTensorValues(double values, int l, const char *function) {
    // A tensor of exactly INT_MAX values passes. A minibatch of 64 with 64 channels of 1024 x 1024
    // makes 4294967296 values and is refused.
    if (values > INT_MAX) {
        vekError("Layer %d would hold a tensor of %.0f values: tensors are limited to %d", function, l, values,
                 INT_MAX);
    }
}

// The layer before l, which must have an output (a spatial one for a spatial layer).
const Planned &plannedInput(const std::vector<Planned> &plan, int l, bool spatial, const char *function) {
    // Applies to the plan the rule that previousOut applies to built layers. A fully connected
    // layer plans two extents, so a convolution or pooling layer cannot follow it; a loss layer
    // plans none, so neither these nor a fully connected layer can follow that.
    const Planned *prev = l > 0 ? &plan[static_cast<std::size_t>(l - 1)] : nullptr;
    if (prev == nullptr || prev->nd == 0 || (spatial && prev->nd < 4)) {
        vekError("Layer %d needs a previous layer with a%s output", function, l, spatial ? " spatial" : "n");
    }
    return *prev;
}

// Works out, from the description alone, every layer's shape and the bytes the builder will
// allocate, all in 64 bits or floating point; a shape the layers cannot take, or a network larger
// than the machine's memory, stops here, before anything is made.
std::vector<Planned> planNetwork(const std::vector<LayerSpec> &specs, int mb, const ImageInput &img, bool forwardOnly,
                                 const char *function) {
    std::vector<Planned> plan(specs.size());
    // The per-layer byte functions record in this object what the layers share, and it is added to
    // the total once, after the loop.
    SharedDemand shared;
    double bytes = sizeof(vekNeuralNetwork) + static_cast<double>(specs.size()) * sizeof(vekNeuralLayer *);
    // This has to come before the loop, because the fully connected case divides by mb.
    if (mb < 1) vekError("Invalid minibatch size: %d", function, mb);
    for (std::size_t i = 0; i < specs.size(); i++) {
        const int l = static_cast<int>(i);
        const LayerSpec &s = specs[i];
        Planned &p = plan[i];
        switch (s.kind) {
        case Kind::image: {
            if (img.x < 1 || img.y < 1 || img.z < 1 || img.channels < 1) {
                vekError("Invalid image geometry %d x %d x %d with %d band(s)", function, img.x, img.y, img.z,
                         img.channels);
            }
            p.nd = 5;
            // The order (mb, channels, x, y, z) is the one that the later cases rely on when they
            // read channels, x and y from extents 1 to 3.
            const long long dims[] = {mb, img.channels, img.x, img.y, img.z};
            std::copy_n(dims, 5, p.dims);
            p.noutput = img.channels;
            requireTensorValues(p.values(), l, function);
            // The forward-only estimate applies only without files, matching buildLayers, which
            // makes the same kind of layer over a file set whatever the mode.
            bytes += imageLayerBytes(mb, img.channels, img.x, img.y, img.z, forwardOnly && !img.fromFiles, shared);
            break;
        }
        case Kind::conv: {
            const Planned &in = plannedInput(plan, l, true, function);
            const long long c = in.dims[1], x = in.dims[2], y = in.dims[3];
            if (s.k < 1 || s.stride < 1 || s.nkernels < 1 || s.pad < 0) {
                vekError("Layer %d: kernel size, stride and kernels must be positive and padding non-negative",
                         function, l);
            }
            // The 2LL widens the sum to 64 bits before the padding is doubled, so a huge padding
            // is caught by the next test instead of overflowing an int.
            const long long xp = x + 2LL * s.pad, yp = y + 2LL * s.pad;
            if (xp > INT_MAX || yp > INT_MAX) {
                vekError("Layer %d: the padded %lld x %lld plane is too large", function, l, xp, yp);
            }
            // At least one kernel position must exist. A plane 3 wide with padding 1 is 5 wide
            // once padded, so a 5 x 5 kernel fits and a 7 x 7 one is refused.
            if (xp < s.k || yp < s.k) {
                vekError("Layer %d: the %d x %d kernel does not fit the padded %lld x %lld plane", function, l, s.k,
                         s.k, xp, yp);
            }
            p.nd = 4;
            const long long dims[] = {mb, s.nkernels, windowCount(x, s.pad, s.k, s.stride),
                                      windowCount(y, s.pad, s.k, s.stride)};
            std::copy_n(dims, 4, p.dims);
            p.noutput = s.nkernels;
            // Computed in floating point first, and converted to an integer only after the limit
            // check below has bounded it.
            const double weights = static_cast<double>(s.nkernels) * static_cast<double>(c) * s.k * s.k;
            requireTensorValues(static_cast<double>(mb) * c * x * y, l, function);
            requireTensorValues(weights, l, function);
            requireTensorValues(p.values(), l, function);
            // The weights plus one bias per kernel: 8 kernels of 5 x 5 over 3 channels need 600 +
            // 8 = 608 values. checkWeightsFile turns this count into bytes.
            p.weights = static_cast<unsigned long long>(weights) + static_cast<unsigned long long>(s.nkernels);
            bytes += convLayerBytes(mb, static_cast<int>(c), static_cast<int>(x), static_cast<int>(y), s.k, s.stride,
                                    s.pad, s.nkernels, forwardOnly, shared);
            break;
        }
        case Kind::pool: {
            const Planned &in = plannedInput(plan, l, true, function);
            const long long x = in.dims[2], y = in.dims[3];
            // The channel count comes from noutput, the same field that buildLayers passes to the
            // pooling layer, so plan and build agree.
            const int c = in.noutput;
            if (s.size < 1 || s.stride < 1 || c < 1) {
                vekError("Layer %d: window and stride must be positive", function, l);
            }
            // Pooling takes no padding, so the window is compared with the bare plane.
            if (s.size > x || s.size > y) {
                vekError("Layer %d: the %d x %d window does not fit the %lld x %lld plane", function, l, s.size, s.size,
                         x, y);
            }
            requireTensorValues(static_cast<double>(mb) * c * x * y, l, function);
            p.nd = 4;
            const long long dims[] = {mb, c, windowCount(x, 0, s.size, s.stride), windowCount(y, 0, s.size, s.stride)};
            std::copy_n(dims, 4, p.dims);
            p.noutput = c;
            bytes += poolLayerBytes(mb, c, static_cast<int>(x), static_cast<int>(y), s.size, s.stride, forwardOnly,
                                    shared);
            break;
        }
        case Kind::fc: {
            // The previous output is flattened per sample: an output of 32 x 16 x 5 x 5 with a
            // minibatch of 32 gives V = 400.
            const double V = plannedInput(plan, l, false, function).values() / mb;
            if (V < 1 || s.units < 1) {
                vekError("Layer %d: invalid size: %.0f inputs, %d outputs", function, l, V, s.units);
            }
            p.nd = 2;
            p.dims[0] = mb;
            p.dims[1] = s.units;
            p.noutput = s.units;
            // This bounds V as well, because units is at least 1 here; the conversions of V to
            // integers below therefore stay in range.
            requireTensorValues(V * s.units, l, function);
            requireTensorValues(p.values(), l, function);
            // One weight per pair of input and output, plus one bias per output: 400 inputs and 10
            // units make 4000 + 10 = 4010 values.
            p.weights = static_cast<unsigned long long>(V) * static_cast<unsigned long long>(s.units) +
                        static_cast<unsigned long long>(s.units);
            bytes += denseLayerBytes(mb, static_cast<int>(V), s.units, forwardOnly, shared);
            break;
        }
        case Kind::loss:
            // nd stays 0, since a loss layer hands no tensor on, but noutput is still set because
            // the label rows take their width from the last layer.
            if (s.units < 1) vekError("Layer %d: invalid number of outputs: %d", function, l, s.units);
            requireTensorValues(static_cast<double>(mb) * s.units, l, function);
            p.noutput = s.units;
            bytes += lossLayerBytes(mb, s.units);
            break;
        }
    }
    // The label rows: the file set's classes, or the last layer's outputs.
    const int labels = img.fromFiles ? img.classes : (plan.empty() ? 0 : plan.back().noutput);
    // Without layers labels is 0, so the check passes and the index -1 is not reported.
    requireTensorValues(static_cast<double>(mb) * labels, static_cast<int>(plan.size()) - 1, function);
    bytes += static_cast<double>(mb) * labels * sizeof(float) + shared.bytes();
    // The total covers the network, its layers, the labels and the shared storage together, so
    // layers that would fit one by one can still be refused as a whole.
    requireWithinMemory(bytes, "The network described", function);
    return plan;
}

// The weights file must hold, layer after layer, the biases and weights of every convolution and
// fully connected layer, as many bytes as each declares: checked for all layers before the first
// is made.
void checkWeightsFile(std::FILE *fp, const std::vector<LayerSpec> &specs, const std::vector<Planned> &plan,
                      const char *path, const char *function) {
    // A negative result means that the length is not known. The declared sizes are still checked
    // then, and a file that is too short is found by readLayerValues during the build.
    const long long left = bytesLeft(fp);
    unsigned long long total = 0;
    for (std::size_t i = 0; i < specs.size(); i++) {
        if (specs[i].kind != Kind::conv && specs[i].kind != Kind::fc) continue;
        const int l = static_cast<int>(i);
        // The plan bounds the values by the tensors' int indices, so the product cannot wrap.
        const unsigned long long bytes = plan[i].weights * sizeof(float);
        const long declared = specs[i].declared;
        // The sign is tested before the cast, since a negative count would turn into a huge
        // unsigned one. The 608 values of the convolution example must be declared as 2432 bytes
        // with 4-byte floats.
        if (declared < 0 || static_cast<unsigned long long>(declared) != bytes) {
            vekError("Allocated %llu bytes but expected %ld on layer %d", function, bytes, declared, l);
        }
        total += bytes;
        // total runs over the layers in file order, so the message names the first layer that the
        // file cannot fill. Bytes left over after the last layer are not reported.
        if (left >= 0 && total > static_cast<unsigned long long>(left)) {
            vekError("Could not read %llu bytes of layer %d from %s", function, bytes, l, path);
        }
    }
}

// Reads T's values from the weights file; a file that cannot deliver them all stops the build.
void readLayerValues(std::FILE *fp, vekTensor *T, int l, const char *path, const char *function) {
    const std::size_t n = static_cast<std::size_t>(T->n);
    // The file holds raw floats in the machine's own representation. Each call moves the file
    // position on, so calls must follow the order of the file: layer by layer, biases before
    // weights. A last float that is cut short counts as not read.
    if (std::fread(T->val, sizeof(float), n, fp) != n) {
        vekError("Could not read %llu bytes of layer %d from %s", function,
                 static_cast<unsigned long long>(n * sizeof(float)), l, path);
    }
}

// ---- printing ----

void requireLayer(const vekNeuralLayer *layer, const char *function) { requireArg(layer, "Layer", function); }

void printShape(const vekTensor *T) { vekPrintTensorDim(T); }

// A matrix of rows x cols values printed over the tensor's storage.
void printValues(float *val, int cols, int rows) {
    // Columns come before rows in this call, so callers pass the last extent first.
    vekMatrix *M = vekCreateMatrixPointer(val, cols, rows);
    vekPrintMatrix(M);
    vekDestroyMatrixPointer(&M);
}

// Converting a NaN or an out-of-range float to int is undefined in C++, hence the tests before the
// cast. INT_MAX itself has no float representation, so the upper test compares with 2^31. Values
// in range lose their fraction: -3.7 becomes -3.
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
    // Each layer's forward function runs on its own slot, and its out is then handed to the data
    // of the next layer before that one runs. The last layer's out stays where it is for the
    // caller to read.
    for (int l = 0; l < net->nlayers; l++) {
        vekNeuralLayer *L = layerAt(net, l, function);
        requireArg(L->forward, "Forward function", function);
        L->forward(net, l);
        if (l == net->nlayers - 1) break;
        vekNeuralLayer *next = layerAt(net, l + 1, function);
        // Only the number of values is compared, not the shape, so a spatial output can feed the
        // flat input of a fully connected layer.
        if (next->data == nullptr || L->out == nullptr || next->data->n != L->out->n) {
            vekError("The output data dimension in layer #%d and the input data dimension in layer #%d do not match.\n",
                     function, l, l + 1);
        }
        // When both layers are shared, the parity scheme of vekNetworkAllocateSharedBuffers has
        // already made this out and the next data the same half, so there is nothing to copy. A
        // pair with one shared layer still goes through the copy below.
        if (L->isSharedBuffer && next->isSharedBuffer) continue;
        const long n = L->out->n;
        const float *src = valuesOf(L->out, n, "out", l, function);
        float *dst = valuesOf(next->data, n, "data", l + 1, function);
        if (src != dst) std::copy_n(src, n, dst);
    }
}

// Runs one layer and copies its error into the outError of the layer before it. Calls must
// therefore go from the last layer to the first, as in vekNetBackward, so that each layer finds
// what its successor left.
void vekNetLayerBackward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekNetLayerBackward";
    vekNeuralLayer *L = layerAt(net, l, function);
    requireArg(L->backward, "Backward function", function);
    L->backward(net, l);
    if (l == 0) return;
    vekNeuralLayer *prev = layerAt(net, l - 1, function);
    // If either tensor is absent, nothing is handed back; this is an accepted case and not an
    // error.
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
    // Updating is a pass of its own: in training it starts after the backward pass has gone
    // through all the layers, so no layer propagates an error with weights that have already
    // changed. Each layer must have an update function, even one without weights.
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
    // Other types of layer 0 are let through. This function does not advance the epoch itself, so
    // such a layer has to do it or the training loop does not end.
    if ((input->type == VEK_IMAGE_LAYER || input->type == VEK_DATASET_LAYER) && input->status != VEK_TRAIN) {
        vekError("Layer 0 feeds the samples of status %d, whose walk never wraps: training needs status %d", function,
                 input->status, static_cast<int>(VEK_TRAIN));
    }
    const int mb = net->miniBatch;
    // Counting starts afresh on each call, while the weights are kept, so a second call continues
    // from the values that the first one reached.
    net->epoch = 0;
    net->iteration = 0;
    TimerPtr tic(vekTic());
    for (;;) {
        const int e = net->epoch;
        double sum = 0.0;
        int count = 0;
        // The inner loop covers one epoch. net->epoch moves during a pass, not here, so the
        // iteration in which it moves is still completed and counted in the average before the
        // loop ends.
        do {
            // The test sits before the passes, so nepochs of 0 or less returns without changing a
            // weight. After the last epoch, the outer loop comes round once more and leaves here.
            if (net->epoch >= nepochs) return;
            if (net->verbose) std::printf("Iteration: %d\n", net->iteration + 1);
            vekNetForward(net);
            vekNetBackward(net);
            // The loss is divided by the minibatch size, so a loss of 6 over 4 samples adds 1.5.
            // The figure printed for the epoch is the mean of these over its iterations.
            sum += net->loss / static_cast<float>(mb);
            vekNetUpdateWeight(net);
            net->iteration++;
            count++;
        } while (net->epoch <= e);
        // This empties tic, which is why a new timer is put in at the end of the turn.
        const float ms = elapsedMs(tic);
        if (net->verbose) {
            // net->epoch has already moved on, so it serves as the number of the epoch just
            // finished, counted from 1.
            printC(stdout, "Epoch %d/%d (error: %lf) ", net->epoch, nepochs, sum / count);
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
    // From here to the end of the function, slot 0 belongs to the swap; the network's own input
    // layer and label return when it goes out of scope.
    InputSwap swap(net, function);
    const int last = net->nlayers - 1;
    const vekNeuralLayer *L = layerAt(net, last, function);
    const long V = perSample(L->out, mb, "out", last, function);
    // V is the width of a result row and E the number of values copied per sample; for an output
    // of (mb, 10) both are 10.
    const long E = L->out->ndimension >= 2 ? L->out->dimension[1] : V;
    vekNeuralLayer *input = swap.install(vekImageLayer(net, fileset));
    // The status decides which files the walk visits, so it must be set before the size of
    // sampleIdx is read below.
    vekImageLayerStatus(input, status);
    // One row per file of the set, not per selected file, so a row's index is the file's index
    // whatever the status.
    const int dims[] = {static_cast<int>(fileset->n), static_cast<int>(V)};
    TensorOwner R(makeTensor(2, dims, function));
    const long selected = input->sampleIdx->n;
    int batch = 1;
    for (long processed = 0; processed < selected; processed += mb) {
        std::fprintf(stderr, "Starting batch %d (%d/%ld):\n", batch++, static_cast<int>(processed), selected);
        TimerPtr tic(vekTic());
        vekNetForward(net);
        // The last minibatch may be only partly used: with 10 selected samples and mb = 4, the
        // passes take 4, 4 and 2 samples.
        const long fed = std::min<long>(mb, selected - processed);
        for (long s = 0; s < fed; s++) {
            // sampleIdx maps a position of the walk to a file, so results land in file order even
            // when the walk goes through the files in another order.
            const long row = input->sampleIdx->val[processed + s];
            std::copy_n(L->out->val + s * V, E, R->val + row * V);
        }
        printC(stderr, "Finished in %fms\n", elapsedMs(tic));
    }
    // The caller owns the returned tensor.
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
        // The scores are read from the last layer's data, which vekNetForward fills from the layer
        // before it, and not from its out. This also serves a network that ends in a loss layer,
        // whose input holds the class scores.
        const long V = perSample(L->data, mb, "data", last, function);
        // Bounding C by V keeps the search for the best class inside the sample's own block.
        const long C = std::min<long>(L->data->ndimension >= 2 ? L->data->dimension[1] : V, V);
        const long selected = input->sampleIdx->n;
        for (long processed = 0; processed < selected;) {
            vekNetForward(net);
            const long fed = std::min<long>(mb, selected - processed);
            for (long s = 0; s < fed; s++) {
                const float *row = L->data->val + s * V;
                // Looks for the largest score. The strict comparison keeps the first of equal
                // scores, and labels count from 1: the scores 0.1, 0.7, 0.7 give index 1 and so
                // label 2.
                long best = 0;
                for (long c = 1; c < C; c++) {
                    if (row[c] > row[best]) best = c;
                }
                Z->sample[input->sampleIdx->val[processed + s]].label = static_cast<int>(best) + 1;
            }
            // fed reaches the exact remainder in the last pass, so processed ends equal to
            // selected.
            processed += fed;
        }
    }
    // Recounted from the samples after the inner block has closed and the temporary layer over Z
    // is gone.
    Z->ntrainsamples = vekCountSamples(Z, VEK_TRAIN);
}

vekDataSet *vekNeuralNetDataSetFeatures(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekNeuralNetDataSetFeatures";
    // Unlike the classification calls, this one runs through the network's own input layer, and so
    // works on the data set that the layer already holds.
    vekNeuralLayer *input = layerAt(net, 0, function);
    if (input->type != VEK_DATASET_LAYER || input->dataset == nullptr) {
        vekError("Layer 0 is not a data-set layer (type %d)", function, input->type);
    }
    const vekNeuralLayer *L = layerAt(net, l, function);
    const int mb = net->miniBatch;
    const long block = perSample(L->data, mb, "data", l, function);
    // A layer may take fewer inputs than its data holds per sample; the copy below then takes the
    // front of each block. More inputs than that would read into the next sample.
    if (L->ninput < 0 || L->ninput > block) {
        vekError("Layer %d takes %d inputs but its data holds %ld per sample", function, l, L->ninput, block);
    }
    const vekDataSet *Z = input->dataset;
    // The result has as many samples as the source and is filled by the same indices, so sample i
    // describes the same item in both.
    DataSetPtr F(vekCreateDataSet(Z->nsamples, L->ninput));
    F->nclasses = Z->nclasses;
    F->ntrainsamples = Z->ntrainsamples;
    for (int s = 0; s < Z->nsamples; s++) {
        F->sample[s].truelabel = Z->sample[s].truelabel;
        F->sample[s].status = Z->sample[s].status;
    }
    // The walk must visit all the samples once, so the layer is switched to VEK_ALL for the passes
    // and gets its own status back afterwards.
    const int kept = input->status;
    if (kept != VEK_ALL) vekDataSetLayerStatus(input, VEK_ALL);
    // Needed because a layer already at VEK_ALL skips the status call and may have stopped
    // anywhere in its walk.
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
    // Starting from the current sizes means that the buffers can grow but not shrink, and that a
    // repeated call without larger layers allocates nothing.
    long values = net->sharedBufferSize, scratch = net->sharedImg2ColSize;
    for (int l = 0; l < net->nlayers; l++) {
        const vekNeuralLayer *L = net->layers[l];
        if (L == nullptr || !L->isSharedBuffer) continue;
        requireArg(L->data, "Layer data", function);
        requireArg(L->out, "Layer out", function);
        // Each half serves as data for some layers and as out for others, so it must hold the
        // largest of both.
        values = std::max({values, L->data->n, L->out->n});
        scratch = std::max(scratch, L->bufferSize);
    }
    if (values > net->sharedBufferSize) {
        // The old block is freed before the new one is requested, so the two are not held
        // together. The pointer is cleared in between, and the size is recorded only after the
        // allocation, so a failure leaves no pointer to freed memory here.
        std::free(net->sharedBuffer);
        net->sharedBuffer = nullptr;
        // Two halves of values floats each, one to read from and one to write to.
        net->sharedBuffer = allocArray<float>(2 * static_cast<std::size_t>(values), function);
        net->sharedBufferSize = values;
    }
    if (scratch > net->sharedImg2ColSize) {
        std::free(net->sharedImg2ColBuffer);
        net->sharedImg2ColBuffer = nullptr;
        // The scratch size is in bytes and is rounded up to whole 4-byte floats: 10 bytes need 3
        // floats.
        net->sharedImg2ColBuffer = allocArray<float>((static_cast<std::size_t>(scratch) + 3) / 4, function);
        net->sharedImg2ColSize = scratch;
    }
    // Ping-pong by parity: layer l writes the half that layer l + 1 reads.
    float *A = net->sharedBuffer, *B = net->sharedBuffer + net->sharedBufferSize;
    // This runs even when nothing has grown, because newly built layers have no storage yet; after
    // a growth, the pointers of older layers would still refer to the freed block. The parity
    // comes from the slot number, so a layer outside the scheme does not shift its neighbours.
    for (int l = 0; l < net->nlayers; l++) {
        vekNeuralLayer *L = net->layers[l];
        if (L == nullptr || !L->isSharedBuffer) continue;
        L->data->val = l % 2 == 0 ? B : A;
        L->out->val = l % 2 == 0 ? A : B;
        // buffer and ibuffer are two views of one scratch block that all the shared layers use, so
        // its contents do not last from one layer to the next.
        L->buffer = net->sharedImg2ColBuffer;
        L->ibuffer = reinterpret_cast<int *>(net->sharedImg2ColBuffer);
    }
}

// ---------------------------------------------------------------------------------------------
// Descriptions
// ---------------------------------------------------------------------------------------------

namespace vek::detail {
namespace {

// Both builders: the layers of a planned description, made in order.
struct Build {
    // The pointers in this struct are borrowed: the builder that fills it keeps the owners alive
    // until buildLayers returns.
    vekNeuralNetwork *net;
    vekFileSet *set;        // the file set of a file-set image layer, or null
    const vekImage *first;  // its first image
    const ImageInput *img;
    bool forwardOnly;
    // Null when there are no weights to load; the layers then keep the values that their
    // constructors gave them.
    std::FILE *weights;
    const char *weightsPath;
    const char *function;
};

void buildLayers(const Build &b, const std::vector<LayerSpec> &specs) {
    vekNeuralNetwork *net = b.net;
    // The order is essential: each layer after the first takes its sizes from the tensors of the
    // one before, and the weights file is read front to back along with it.
    for (std::size_t i = 0; i < specs.size(); i++) {
        const int l = static_cast<int>(i);
        const LayerSpec &s = specs[i];
        vekNeuralLayer *layer = nullptr;
        switch (s.kind) {
        case Kind::image:
            if (b.set != nullptr) {
                layer = imageLayerOver(net, b.set, b.first, "vekImageLayer");
            } else {
                const ImageInput &g = *b.img;
                layer = b.forwardOnly ? vekEmptyImageLayerForwardOnly(net, g.x, g.y, g.z, g.channels)
                                      : vekEmptyImageLayer(net, g.x, g.y, g.z, g.channels);
            }
            break;
        case Kind::conv: {
            const Spatial in = spatialInput(net, l, b.function);
            // The description has one kernel size and one stride, so each is passed for both axes.
            // The forward-only constructor takes no derivative, as no backward pass will ask for
            // it.
            layer = b.forwardOnly ? vekConvolutionLayer2DForwardOnly(net, in.x, in.y, in.channels, s.k, s.k, s.stride,
                                                                     s.stride, s.nkernels, s.pad, s.act->act)
                                  : vekConvolutionLayer2D(net, in.x, in.y, in.channels, s.k, s.k, s.stride, s.stride,
                                                          s.nkernels, s.pad, s.act->act, s.act->deriv);
            break;
        }
        case Kind::pool: {
            const Spatial in = spatialInput(net, l, b.function);
            // The index l - 1 is valid because spatialInput has just refused slot 0.
            const int channels = net->layers[l - 1]->noutput;
            layer = b.forwardOnly ? vekMaxPoolingLayer2DForwardOnly(net, channels, in.x, in.y, s.size, s.stride)
                                  : vekMaxPoolingLayer2D(net, channels, in.x, in.y, s.size, s.stride);
            break;
        }
        case Kind::fc: {
            // Dividing by the minibatch flattens whatever shape the previous output has into a
            // number of inputs per sample, as planNetwork did for V.
            const int V = static_cast<int>(previousOut(net, l, false, b.function)->n / net->miniBatch);
            layer = b.forwardOnly ? vekFullyConnectedLayerForwardOnly(net, V, s.units, s.act->act)
                                  : vekFullyConnectedLayer(net, V, s.units, s.act->act, s.act->deriv);
            break;
        }
        case Kind::loss:
            layer = vekSquaredLossLayer(net, s.units);
            break;
        }
        // The layer is stored before its weights are read, so that the network already holds it if
        // the read fails.
        net->layers[l] = layer;
        if (b.weights != nullptr && (s.kind == Kind::conv || s.kind == Kind::fc)) {
            // Biases come before weights in the file; swapping the two reads would fill both
            // tensors with the wrong values without any error, since the total stays the same.
            readLayerValues(b.weights, layer->bias, l, b.weightsPath, b.function);
            readLayerValues(b.weights, layer->weight, l, b.weightsPath, b.function);
        }
    }
}

bool hasImageLayer(const std::vector<LayerSpec> &specs) {
    return std::any_of(specs.begin(), specs.end(), [](const LayerSpec &s) { return s.kind == Kind::image; });
}

// The first image of a file set, which sizes an image layer over it.
ImagePtr firstImage(const vekFileSet *set, ImageInput &img) {
    // Must come before files[0] is used.
    if (set->n < 1) vekError("The file set holds no image", "vekImageLayer");
    // The path is passed as an argument to "%s", so a percent sign in a file name is not taken as
    // a format.
    ImagePtr first(vekReadImageByExt("%s", set->files[0]->path));
    img.channels = imageChannels(first.get());
    img.x = first->xsize;
    img.y = first->ysize;
    img.z = first->zsize;
    img.fromFiles = true;
    img.classes = vekFileSetLabelsNumber(set);
    // The image is handed back as well as its sizes, because buildLayers passes it on to the image
    // layer; plan and layer thus work from the same picture.
    return first;
}

} // namespace
} // namespace vek::detail

vekNeuralNetwork *vekCreateNeuralNetworkFromJson(const char *path) {
    constexpr const char *function = "vekCreateNeuralNetworkFromJson";
    requireArg(path, "JSON path", function);
    // Must live until the descriptions have been read, since they borrow its dictionaries.
    DeepDictPtr json(vekReadJson("%s", path));
    const Description d{json.get()};
    const int nlayers = d.integerAsInt("n_layers", function);
    const int mb = d.integerAsInt("minibatch_size", function);
    const double learnRate = d.real("learn_rate");
    // The set is loaded even if the description has no image layer, because its number of labels
    // gives the fully connected and loss layers their width.
    FileSetPtr set(vekLoadFileSetFromDirOrCSV(d.text("img_fileset"), 1, true));
    const int C = vekFileSetLabelsNumber(set.get());
    const std::vector<Description> layers = layerObjects(d, nlayers, function);
    std::vector<LayerSpec> specs;
    for (int l = 0; l < nlayers; l++) {
        specs.push_back(readLayer(layers[static_cast<std::size_t>(l)], l, false, false, C, function));
    }
    ImageInput img;
    ImagePtr first;
    if (hasImageLayer(specs)) first = firstImage(set.get(), img);
    // Called for its checks alone; the plan it returns is needed only where a weights file has to
    // be compared with it.
    planNetwork(specs, mb, img, false, function);
    // From here on the network has an owner, so a failure while its layers are built does not
    // leave it behind.
    NetworkOwner net(vekCreateNeuralNetwork(nlayers, mb));
    net->learnRate = static_cast<float>(learnRate);
    buildLayers({net.get(), set.get(), first.get(), &img, false, nullptr, nullptr, function}, specs);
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
        // Opened before the description is examined, so a missing file stops the call early.
        // Binary mode keeps the raw floats from being altered by newline translation.
        weights.reset(vek::detail::openStream(weights_path, "rb"));
        if (weights == nullptr) vekError("Cannot open file %s", function, weights_path);
    }
    const Description d{json.get()};
    const int nlayers = d.integerAsInt("n_layers", function);
    int mb = minibatch_size;
    // A positive argument wins over the description. The declared value is read as a real and
    // truncated, so 32.0 gives 32. Anything outside the range of int, or not a number, becomes 0,
    // which planNetwork refuses.
    if (mb <= 0) {
        const double declared = d.real("minibatch_size");
        mb = declared > 0 && declared < INT_MAX ? static_cast<int>(declared) : 0;
    }
    ImageInput img;
    // With a file set, the sizes come from its first image, so these four keys may then be
    // missing.
    if (fileset_path == nullptr) {
        img.x = d.integerAsInt("x_size", function);
        img.y = d.integerAsInt("y_size", function);
        img.z = d.integerAsInt("z_size", function);
        img.channels = d.integerAsInt("n_bands", function);
    }
    const std::vector<Description> layers = layerObjects(d, nlayers, function);
    std::vector<LayerSpec> specs;
    for (int l = 0; l < nlayers; l++) {
        // The class count is 0 because this builder does not use it for sizes: fully connected
        // layers read "units", and loss layers are not accepted.
        specs.push_back(readLayer(layers[static_cast<std::size_t>(l)], l, true, weights != nullptr, 0, function));
    }
    FileSetPtr set;
    ImagePtr first;
    if (fileset_path != nullptr && hasImageLayer(specs)) {
        // Refused before the set is loaded, so no files are read in vain.
        if (forward_only) {
            vekError("ForwardOnly not implemented for fileset based ImageLayer",
                     "vekCreatedWeightedNeuralNetworkFromJson");
        }
        set.reset(vekLoadFileSetFromDirOrCSV(fileset_path, 1, true));
        first = firstImage(set.get(), img);
    }
    const std::vector<Planned> plan = planNetwork(specs, mb, img, forward_only, function);
    // The plan supplies the expected sizes, so it must come first; the network is made only once
    // the file is known to match them.
    if (weights) checkWeightsFile(weights.get(), specs, plan, weights_path, function);
    NetworkOwner net(vekCreateNeuralNetwork(nlayers, mb));
    if (d.has("learn_rate")) net->learnRate = static_cast<float>(d.real("learn_rate"));
    buildLayers({net.get(), set.get(), first.get(), &img, forward_only, weights.get(), weights_path, function}, specs);
    // A label that the layers have already set is kept. Otherwise there is one row per sample, as
    // wide as the last layer's output.
    if (net->label == nullptr && nlayers > 0) {
        net->label = tensor2(mb, net->layers[nlayers - 1]->noutput, function);
    }
    // This has to wait until all the layers exist, because the storage is sized by the largest of
    // them.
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
    printC(stdout, "- Learn rate: %.2f\n", static_cast<double>(net->learnRate));
    std::printf("- Minibatch size: %d\n", net->miniBatch);
    std::printf("Layers:\n");
    for (int l = 0; l < net->nlayers; l++) {
        vekPrintNeuralLayer(net->layers[l]);
        std::printf("\n");
    }
}

void vekPrintNeuralLayer(const vekNeuralLayer *layer) {
    requireLayer(layer, "vekPrintNeuralLayer");
    // A type without a printer of its own is shown as a custom layer and not treated as an error.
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
    // Reads as the number of kernels, the extents of one kernel with its input channels first, and
    // the stride. Only the x stride is shown; both builders give the two axes the same one.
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
    // The class count shown is the layer's number of inputs.
    std::printf("- Square Loss { classes = %d }", layer->ninput);
}

void vekPrintDataSetLayer(const vekNeuralLayer *layer) {
    constexpr const char *function = "vekPrintDataSetLayer";
    requireLayer(layer, function);
    requireArg(layer->dataset, "DataSet", function);
    const vekDataSet *Z = layer->dataset;
    // The sample count shown is that of the training samples, not the size of the whole data set.
    std::printf("- DataSet { X = (%d samp, %d feat), %d classes => ", Z->ntrainsamples, Z->nfeats, Z->nclasses);
    printShape(layer->out);
    std::printf(" }");
}

void vekPrintImageLayer(const vekNeuralLayer *layer) {
    constexpr const char *function = "vekPrintImageLayer";
    requireLayer(layer, function);
    const vekTensor *D = layer->data;
    requireArg(D, "Layer data", function);
    // Extents up to index 4 are read below, so a tensor with fewer than five is refused first.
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
    // A null tensor prints nothing, while one with values but no storage is an error.
    if (T == nullptr) return;
    requireTensor(T, "vekPrintTensor");
    if (T->n > 0 && T->val == nullptr) vekError("The tensor has no storage", "vekPrintTensor");
    switch (T->ndimension) {
    case 1:
        // A vector is shown as a single column.
        printValues(T->val, 1, T->dimension[0]);
        break;
    case 2:
        printValues(T->val, T->dimension[1], T->dimension[0]);
        break;
    case 3: {
        std::printf("[");
        // The first extent counts the matrices and the last index runs fastest. A (2, 3, 4) tensor
        // prints two matrices of 3 rows and 4 columns, the second starting at value 12.
        const long slice = static_cast<long>(T->dimension[1]) * T->dimension[2];
        for (int i = 0; i < T->dimension[0]; i++) printValues(T->val + i * slice, T->dimension[2], T->dimension[1]);
        std::printf("]");
        break;
    }
    // Tensors with more than three extents print nothing.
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
    // The mosaic is B * X wide and C * Y high: samples run side by side along x, and their
    // channels are stacked along y. Both sizes are computed in 64 bits, so the test sees them
    // before they are narrowed to int.
    const long long xsize = static_cast<long long>(B) * X, ysize = static_cast<long long>(C) * Y;
    if (xsize > INT_MAX || ysize > INT_MAX) vekError("The tensor %s is too large for an image", function, shapeText(T).c_str());
    vekImage *img = vekCreateImage(static_cast<int>(xsize), static_cast<int>(ysize), 1);
    // v walks the storage in order, so the loops must stay nested as b, c, x, y, with y fastest.
    const float *v = T->val;
    for (int b = 0; b < B; b++) {
        for (int c = 0; c < C; c++) {
            for (int x = 0; x < X; x++) {
                for (int y = 0; y < Y; y++, v++) {
                    // For 2 samples of 3 channels of 28 x 28 the image is 56 wide. The first value
                    // of sample 1, channel 2 falls in column 28 of row 56, at index 28 + 56 * 56 =
                    // 3164.
                    img->val[static_cast<long>(b) * X + x + (static_cast<long>(c) * Y + y) * xsize] = truncated(*v);
                }
            }
        }
    }
    return img;
}
