#include "vekDeepLearning.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/detail/blas.hpp"
#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "features/detail/layers.hpp"
#include "features/detail/patches.hpp"
#include "features/detail/tensor.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekMatrixArithmetic.h"
#include "vekMetrics.h"

namespace vek::detail {
namespace {

// The convolution's loops (the samples' patch matrices and products, the activation's derivative,
// the sums of the gradients) stay on the calling thread until the matrix they work on holds more
// than this many values.
constexpr long long kLayerParallelValues = 5000000;

int layerThreads(long long values) { return values > kLayerParallelValues ? threadsFor(values) : 1; }

// The activations the layers apply inline. vekRelu, vekLeakyRelu and vekNoAct are these functions,
// so a layer's inline pass and a call through the pointer give the same floats.
inline float relu(float x) { return x > 0.0f ? x : 0.0f; }
inline float leakyRelu(float x) { return x > 0.0f ? x : static_cast<float>(0.1 * static_cast<double>(x)); }
inline float reluDeriv(float y) { return y > 0.0f ? 1.0f : 0.0f; }
inline float leakyReluDeriv(float y) { return y > 0.0f ? 1.0f : 0.1f; }

// v[i] <- act(v[i] + bias(i)) over n values: a kernel's run of output positions (one bias) or a
// dense layer's units (a bias each). The activation is recognised once per run, so the common ones
// run as a plain loop the compiler vectorises; any other is called through its pointer.
template <typename Bias>
void biasAndActivate(float *v, long n, Bias bias, vekActivationFunction act) {
    if (act == vekRelu) {
        for (long i = 0; i < n; i++) v[i] = relu(v[i] + bias(i));
    } else if (act == vekLeakyRelu) {
        for (long i = 0; i < n; i++) v[i] = leakyRelu(v[i] + bias(i));
    } else if (act == vekNoAct) {
        for (long i = 0; i < n; i++) v[i] = v[i] + bias(i);
    } else {
        for (long i = 0; i < n; i++) v[i] = act(v[i] + bias(i));
    }
}

// Units per block of a dense layer's one-sample product: a multiple of 16, so that the BLAS's
// matrix-vector kernel, which takes rows in groups, treats every row as it would in one call over
// the whole matrix; about 1 MiB of weights for 4096 inputs.
constexpr int kUnitBlock = 64;

// O = W x for the nout x nin weights W: the dense layer's forward product of one sample. The units
// are cut into fixed blocks, each one product on its worker's thread, so that the values are those
// of one single-threaded call whatever the team.
void denseOfOneSample(const float *W, const float *x, int nout, int nin, float *O) {
    const int blocks = (nout + kUnitBlock - 1) / kUnitBlock;
    // The product is bound by the reads of the weights, to which every core adds bandwidth: once it
    // is worth a team at all, the team is as large as the blocks allow.
    const int nt = threadsFor(static_cast<long long>(nout) * nin) > 1 ? std::min(omp_get_max_threads(), blocks) : 1;
    if (nt == 1) {
        // The same values from one call: the blocks only share the work out.
        sgemv(false, nout, nin, 1.0f, W, nin, x, 0.0f, O);
        return;
    }
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int k = 0; k < blocks; k++) {
        const int first = k * kUnitBlock, units = std::min(kUnitBlock, nout - first);
        sgemv(false, units, nin, 1.0f, W + static_cast<long>(first) * nin, nin, x, 0.0f, O + first);
    }
}

// Every value drawn in order from the process's generator: mean 0 and deviation v itself.
void drawWeights(vekTensor *W, float v) {
    for (long i = 0; i < W->n; i++) W->val[i] = vekRandomNormalFloat(0.0f, v);
}

// grad[i] *= deriv(out[i]): the chain rule through the activation, from its output.
// The common derivatives are recognised once, as in biasAndActivate: the identity's factor 1 leaves
// every gradient as it is (x * 1 is x), and the rectifiers' factors run as a plain loop with the
// same products; any other is called through its pointer.
void scaleByDerivative(float *grad, const float *out, long n, vekActivationFunction deriv) {
    if (deriv == vekNoActDeriv) return;
    const int nt = layerThreads(n);
    const auto scale = [grad, out, n, nt](auto factor) {
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (long i = 0; i < n; i++) grad[i] *= factor(out[i]);
    };
    if (deriv == vekReluDeriv) {
        scale([](float y) { return reluDeriv(y); });
    } else if (deriv == vekLeakyReluDeriv) {
        scale([](float y) { return leakyReluDeriv(y); });
    } else {
        scale(deriv);
    }
}

// The update step shared by the trainable layers. The decay term enters the gradient with the sign
// that shrinks the weights: w - (lr/mb) g - lr wd w.
void updateStep(vekNeuralNetwork *net, int l, const char *function) {
    vekNeuralLayer *L = layerAt(net, l, function);
    if (L->weight == nullptr || L->bias == nullptr) vekError("Layer %d has no weights to update", function, l);
    const long nw = L->weight->n, nb = L->bias->n;
    float *w = valuesOf(L->weight, nw, "weight", l, function);
    float *gw = valuesOf(L->weightUpdate, nw, "weightUpdate", l, function);
    float *b = valuesOf(L->bias, nb, "bias", l, function);
    float *gb = valuesOf(L->biasUpdate, nb, "biasUpdate", l, function);
    const int mb = net->miniBatch;
    const float s = static_cast<float>(-(static_cast<double>(net->learnRate) / mb));
    vekLinearCombination(b, gb, b, nb, 1.0f, s);
    if (net->weightDecay > 0) {
        const float d = static_cast<float>(static_cast<double>(net->weightDecay) * mb);
        vekLinearCombination(gw, w, gw, nw, 1.0f, d);
    }
    vekLinearCombination(w, gw, w, nw, 1.0f, s);
}

void requirePositive(bool ok, const char *function) {
    if (!ok) {
        vekError("Sizes, channels, kernels, window and stride must be positive and padding non-negative", function);
    }
}

// Convolution geometry as the layers use it: a plane is xdata rows of ydata values, so windows run
// along x in the patch matrix's row offsets i and along y in j, and the matrix's rows and columns
// are the flat indices of a kernel's weights and of the output positions.
PatchGeometry convGeometry(const vekNeuralLayer *L) {
    return patchGeometry(L->ninput, L->xdata, L->ydata, L->kernelx, L->xstride, L->pad);
}

// Floats of the scratch a convolution layer declares for the network's shared storage: the
// minibatch's patch matrix and, for two samples or more, a product of its size behind it. T is long
// for a layer being made (its tensors bound every factor) and double for a layer being planned.
template <typename T>
T convScratch(T ninput, T k, T xout, T yout, T noutput, int mb) {
    const T positions = xout * yout * mb;
    return ninput * k * k * positions + (mb >= 2 ? noutput * positions : T(0));
}

// Floats of a trainable convolution's own scratch: the same room, or, when larger, the room of the
// backward pass (a patch matrix per worker and, for two samples or more, a weight gradient per
// sample).
template <typename T>
T trainableConvScratch(T ninput, T k, T xout, T yout, T noutput, int mb) {
    const T K = ninput * k * k;
    const T backward = K * xout * yout * mb + (mb >= 2 ? T(mb) * noutput * K : T(0));
    return std::max(convScratch(ninput, k, xout, yout, noutput, mb), backward);
}

long convScratch(const vekNeuralLayer *L, int mb) {
    return convScratch<long>(L->ninput, L->kernelx, L->xout, L->yout, L->noutput, mb);
}

long trainableConvScratch(const vekNeuralLayer *L, int mb) {
    return trainableConvScratch<long>(L->ninput, L->kernelx, L->xout, L->yout, L->noutput, mb);
}

// Bytes of a tensor record besides its values: the record and its two extent arrays.
constexpr double kTensorRecordBytes = sizeof(vekTensor) + 3 * kHeapBlockOverhead + 2 * 5 * sizeof(int);
constexpr double kLayerRecordBytes = sizeof(vekNeuralLayer) + kHeapBlockOverhead;

double floatBytes(double values) { return values * sizeof(float); }


// Values of a band's patch matrix in the convolution's forward pass: 512 KiB, a quarter of a core's
// second-level cache on the machines measured, which leaves room for the product's packed copy of
// it and for the band's output. Wider bands (a whole sample) and much narrower ones (a few output
// rows, each paying for packing the weights again) were both slower on 32 x 64 x 56^2 inputs.
constexpr long kBandValues = 1L << 17;

// Bands a minibatch is cut into at least, where its output rows allow: enough for a team of a few
// dozen workers to share evenly, whatever its size (the bands do not depend on it).
constexpr long kMinBands = 32;

// Output rows in a band: as many as keep the band's patch matrix (K values per output position)
// within kBandValues, and few enough for the minibatch (mb samples of hcol output rows) to make
// kMinBands bands; at least one.
int bandRows(long K, int wcol, int hcol, int mb) {
    if (wcol <= 0 || hcol <= 0) return 1;
    const long shared = (static_cast<long>(hcol) * mb + kMinBands - 1) / kMinBands;
    const long rows = std::min(kBandValues / (K * wcol), shared);
    return static_cast<int>(std::clamp(rows, 1L, static_cast<long>(hcol)));
}

// What the spatial kinds share: square windows and strides over (mb, ninput, xdata, ydata) inputs,
// giving (mb, noutput, xout, yout) outputs; data and out are pointer tensors for a forward-only
// layer, which gets its storage from the network.
LayerOwner spatialLayer(int type, int mb, int ninput, int noutput, int xdata, int ydata, int k, int stride, int pad,
                        bool forwardOnly, const char *function) {
    LayerOwner L(vekCreateNeuralLayer());
    L->type = type;
    L->ninput = ninput;
    L->noutput = noutput;
    L->xdata = xdata;
    L->ydata = ydata;
    L->kernelx = L->kernely = k;
    L->xstride = L->ystride = stride;
    L->pad = pad;
    L->xout = static_cast<int>(windowCount(xdata, pad, k, stride));
    L->yout = static_cast<int>(windowCount(ydata, pad, k, stride));
    L->data = tensor4(mb, ninput, xdata, ydata, function, forwardOnly);
    L->out = tensor4(mb, noutput, L->xout, L->yout, function, forwardOnly);
    return L;
}

// The shapes shared by both forms of the convolution layer.
vekNeuralLayer *convolutionLayer(vekNeuralNetwork *net, int xdata, int ydata, int ninput, int kernelx, int kernely,
                                 int xstride, int ystride, int nkernels, int pad, vekActivationFunction act,
                                 bool forwardOnly, const char *function) {
    requireNetwork(net, function);
    requireFunction(act, "Activation function", function);
    if (kernelx != kernely) vekError("Rectangular kernels (%d x %d) are not supported", function, kernelx, kernely);
    if (xstride != ystride) vekError("Unequal strides (%d, %d) are not supported", function, xstride, ystride);
    requirePositive(xdata >= 1 && ydata >= 1 && ninput >= 1 && nkernels >= 1 && kernelx >= 1 && xstride >= 1 &&
                        pad >= 0,
                    function);
    const long long xpadded = xdata + 2LL * pad, ypadded = ydata + 2LL * pad;
    if (xpadded > INT_MAX || ypadded > INT_MAX) {
        vekError("The padded %lld x %lld plane is too large", function, xpadded, ypadded);
    }
    if (xpadded < kernelx || ypadded < kernelx) {
        vekError("The %d x %d kernel does not fit the padded %lld x %lld plane", function, kernelx, kernely, xpadded,
                 ypadded);
    }
    const int mb = net->miniBatch;
    LayerOwner L = spatialLayer(VEK_CONV_LAYER, mb, ninput, nkernels, xdata, ydata, kernelx, xstride, pad, forwardOnly,
                                function);
    L->act = act;
    L->weight = tensor4(nkernels, ninput, kernelx, kernely, function);
    const int one[] = {nkernels};
    L->bias = makeTensor(1, one, function);
    if (forwardOnly) {
        L->isSharedBuffer = true;
        L->bufferSize = static_cast<long>(sizeof(float)) * convScratch(L.get(), mb);
    } else {
        L->error = tensor4(mb, ninput, xdata, ydata, function);
        L->outError = tensor4(mb, nkernels, L->xout, L->yout, function);
        L->weightUpdate = tensor4(nkernels, ninput, kernelx, kernely, function);
        L->biasUpdate = makeTensor(1, one, function);
        L->buffer = allocArray<float>(static_cast<std::size_t>(trainableConvScratch(L.get(), mb)), function);
    }
    return L.release();
}

vekNeuralLayer *poolingLayer(vekNeuralNetwork *net, int ninput, int xdata, int ydata, int size, int stride,
                             bool forwardOnly, const char *function) {
    requireNetwork(net, function);
    requirePositive(ninput >= 1 && xdata >= 1 && ydata >= 1 && size >= 1 && stride >= 1, function);
    if (size > xdata || size > ydata) {
        vekError("The %d x %d window does not fit the %d x %d plane", function, size, size, xdata, ydata);
    }
    const int mb = net->miniBatch;
    LayerOwner L = spatialLayer(VEK_MAX_POOLING_LAYER, mb, ninput, ninput, xdata, ydata, size, stride, 0, forwardOnly,
                                function);
    // Room of a window index table for every channel, as the network sizes its shared scratch.
    const long table = static_cast<long>(ydata) * xdata * size * size * ninput;
    if (static_cast<double>(table) * sizeof(int) > static_cast<double>(LONG_MAX)) {
        vekError("Cannot allocate memory space", function);
    }
    L->forward = forwardOnly ? vekMaxPoolingForwardNoMask : vekMaxPoolingForward;
    L->update = vekNoUpdate;
    if (forwardOnly) {
        L->isSharedBuffer = true;
        L->bufferSize = static_cast<long>(sizeof(int)) * table;
        L->backward = vekForbiddenBackward;
    } else {
        L->error = tensor4(mb, ninput, xdata, ydata, function);
        L->outError = tensor4(mb, ninput, L->xout, L->yout, function);
        L->mask = tensor4(mb, ninput, xdata, ydata, function);
        // The input offset chosen by each output, kept from the forward pass for the backward one.
        const long choices = L->out->n;
        L->ibuffer = allocArray<int>(static_cast<std::size_t>(std::max(table, choices)), function);
        L->backward = vekMaxPoolingBackward;
    }
    return L.release();
}

// Max pooling of every plane of the minibatch: out, and optionally the mask and the chosen offsets.
void maxPool(vekNeuralNetwork *net, int l, bool keepChoice, const char *function) {
    vekNeuralLayer *L = layerAt(net, l, function);
    const int mb = net->miniBatch;
    const long planes = static_cast<long>(mb) * L->ninput;
    const int X = L->xdata, Y = L->ydata, xo = L->xout, yo = L->yout, k = L->kernelx, s = L->xstride;
    const long inPlane = static_cast<long>(X) * Y, outPlane = static_cast<long>(xo) * yo;
    const float *data = valuesOf(L->data, planes * inPlane, "data", l, function);
    float *out = valuesOf(L->out, planes * outPlane, "out", l, function);
    float *mask = keepChoice ? valuesOf(L->mask, planes * inPlane, "mask", l, function) : nullptr;
    int *choice = keepChoice ? L->ibuffer : nullptr;
    if (keepChoice && choice == nullptr) vekError("Layer %d has no room for its choices", function, l);
    const int nt = threadsFor(planes * outPlane * k * k);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (long p = 0; p < planes; p++) {
        const float *in = data + p * inPlane;
        float *o = out + p * outPlane;
        if (keepChoice) std::fill_n(mask + p * inPlane, inPlane, 0.0f);
        for (int a = 0; a < xo; a++) {
            for (int b = 0; b < yo; b++) {
                // The first window element in window order wins ties.
                long best = static_cast<long>(a) * s * Y + static_cast<long>(b) * s;
                float m = in[best];
                for (int i = 0; i < k; i++) {
                    const float *row = in + (static_cast<long>(a) * s + i) * Y + static_cast<long>(b) * s;
                    for (int j = 0; j < k; j++) {
                        if (row[j] > m) {
                            m = row[j];
                            best = (row + j) - in;
                        }
                    }
                }
                const long q = static_cast<long>(a) * yo + b;
                o[q] = m;
                if (keepChoice) {
                    mask[p * inPlane + best] = 1.0f;
                    choice[p * outPlane + q] = static_cast<int>(best);
                }
            }
        }
    }
}

} // namespace

// The storage of each constructor below, tensor by tensor; a pointer tensor owns only its record.
double imageLayerBytes(int mb, int bands, int x, int y, int z, bool forwardOnly, SharedDemand &shared) {
    const double v = static_cast<double>(mb) * bands * x * y * z;
    if (forwardOnly) {
        shared.add(v, 0.0);
        return kLayerRecordBytes + 2 * kTensorRecordBytes;
    }
    return kLayerRecordBytes + 3 * (kTensorRecordBytes + floatBytes(v));
}

double convLayerBytes(int mb, int ninput, int xdata, int ydata, int k, int stride, int pad, int nkernels,
                      bool forwardOnly, SharedDemand &shared) {
    const double xo = static_cast<double>(windowCount(xdata, pad, k, stride));
    const double yo = static_cast<double>(windowCount(ydata, pad, k, stride));
    const double data = static_cast<double>(mb) * ninput * xdata * ydata;
    const double out = static_cast<double>(mb) * nkernels * xo * yo;
    const double weights = static_cast<double>(nkernels) * ninput * k * k + nkernels;
    if (forwardOnly) {
        shared.add(std::max(data, out), floatBytes(convScratch<double>(ninput, k, xo, yo, nkernels, mb)));
        return kLayerRecordBytes + 4 * kTensorRecordBytes + floatBytes(weights);
    }
    const double scratch = trainableConvScratch<double>(ninput, k, xo, yo, nkernels, mb);
    return kLayerRecordBytes + 8 * kTensorRecordBytes + floatBytes(2 * (data + out + weights) + scratch) +
           kHeapBlockOverhead;
}

double poolLayerBytes(int mb, int ninput, int xdata, int ydata, int size, int stride, bool forwardOnly,
                      SharedDemand &shared) {
    const double xo = static_cast<double>(windowCount(xdata, 0, size, stride));
    const double yo = static_cast<double>(windowCount(ydata, 0, size, stride));
    const double data = static_cast<double>(mb) * ninput * xdata * ydata;
    const double out = static_cast<double>(mb) * ninput * xo * yo;
    const double table = static_cast<double>(ydata) * xdata * size * size * ninput;
    if (forwardOnly) {
        shared.add(std::max(data, out), table * sizeof(int));
        return kLayerRecordBytes + 2 * kTensorRecordBytes;
    }
    return kLayerRecordBytes + 5 * kTensorRecordBytes + floatBytes(3 * data + 2 * out) +
           std::max(table, out) * sizeof(int) + kHeapBlockOverhead;
}

double denseLayerBytes(int mb, int ninput, int noutput, bool forwardOnly, SharedDemand &shared) {
    const double in = static_cast<double>(mb) * ninput, out = static_cast<double>(mb) * noutput;
    const double weights = 2 * (static_cast<double>(noutput) * ninput + noutput); // with their updates
    if (forwardOnly) {
        shared.add(std::max(in, out), 0.0);
        return kLayerRecordBytes + 6 * kTensorRecordBytes + floatBytes(weights);
    }
    return kLayerRecordBytes + 8 * kTensorRecordBytes + floatBytes(weights + 2 * (in + out));
}

double lossLayerBytes(int mb, int n) {
    return kLayerRecordBytes + 2 * (kTensorRecordBytes + floatBytes(static_cast<double>(mb) * n));
}

} // namespace vek::detail

using vek::detail::allocArray;
using vek::detail::layerAt;
using vek::detail::LayerOwner;
using vek::detail::makeTensor;
using vek::detail::requireArg;
using vek::detail::valuesOf;

// ---------------------------------------------------------------------------------------------
// Networks
// ---------------------------------------------------------------------------------------------

vekNeuralNetwork *vekCreateNeuralNetwork(int nlayers, int miniBatch) {
    constexpr const char *function = "vekCreateNeuralNetwork";
    if (nlayers < 0) vekError("Invalid number of layers: %d", function, nlayers);
    if (miniBatch < 1) vekError("Invalid minibatch size: %d", function, miniBatch);
    vekNeuralNetwork *net = allocArray<vekNeuralNetwork>(1, function);
    net->nlayers = nlayers;
    net->miniBatch = miniBatch;
    net->learnRate = 0.1f;
    net->layers = allocArray<vekNeuralLayer *>(static_cast<std::size_t>(nlayers), function);
    return net;
}

void vekAppendLayer(vekNeuralNetwork *net, vekNeuralLayer *layer) {
    constexpr const char *function = "vekAppendLayer";
    vek::detail::requireNetwork(net, function);
    requireArg(layer, "Layer", function);
    if (net->curLayer < 0 || net->curLayer >= net->nlayers) {
        vekError("The network's %d layer slots are all taken", function, net->nlayers);
    }
    net->layers[net->curLayer++] = layer;
}

void vekDestroyNeuralNetwork(vekNeuralNetwork **net) {
    if (net == nullptr || *net == nullptr) return;
    vekNeuralNetwork *n = *net;
    if (n->layers != nullptr) {
        for (int l = 0; l < n->nlayers; l++) vekDestroyNeuralLayer(&n->layers[l]);
        std::free(n->layers);
    }
    vekDestroyTensor(&n->label);
    std::free(n->sharedBuffer);
    std::free(n->sharedImg2ColBuffer);
    std::free(n);
    *net = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Activations
// ---------------------------------------------------------------------------------------------

float vekRelu(float x) { return vek::detail::relu(x); }
float vekReluDeriv(float y) { return vek::detail::reluDeriv(y); }

float vekLeakyRelu(float x) { return vek::detail::leakyRelu(x); }
float vekLeakyReluDeriv(float y) { return vek::detail::leakyReluDeriv(y); }

float vekSigm(float x) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x)))); }
float vekSigmDeriv(float y) { return y * (1.0f - y); }

float vekTanh(float x) { return 2.0f * vekSigm(2.0f * x) - 1.0f; }
float vekTanhDeriv(float y) { return 1.0f - static_cast<float>(vekFastPow(y, 2)); }

float vekNoAct(float x) { return x; }
float vekNoActDeriv(float) { return 1.0f; }

// ---------------------------------------------------------------------------------------------
// Layers
// ---------------------------------------------------------------------------------------------

vekNeuralLayer *vekCreateNeuralLayer(void) { return allocArray<vekNeuralLayer>(1, "vekCreateNeuralLayer"); }

void vekDestroyNeuralLayer(vekNeuralLayer **l) {
    if (l == nullptr || *l == nullptr) return;
    vekNeuralLayer *L = *l;
    if (L->isSharedBuffer) {
        vekDestroyTensorPointer(&L->data);
        vekDestroyTensorPointer(&L->out);
    } else {
        vekDestroyTensor(&L->data);
        vekDestroyTensor(&L->out);
        std::free(L->buffer);
        std::free(L->ibuffer);
    }
    vekDestroyDict(&L->labelDict);
    vekDestroyTensor(&L->weight);
    vekDestroyTensor(&L->weightUpdate);
    vekDestroyTensor(&L->bias);
    vekDestroyTensor(&L->biasUpdate);
    vekDestroyTensor(&L->mask);
    vekDestroyTensor(&L->error);
    vekDestroyTensor(&L->outError);
    vekDestroyIntArray(&L->sampleIdx);
    vekDestroyFileSet(&L->fileset);
    vekDestroyDataSet(&L->dataset);
    vekDestroyMatrix(&L->X);
    vekDestroyMatrix(&L->Y);
    vekDestroyTensor(&L->featMean);
    vekDestroyTensor(&L->featStdev);
    std::free(L);
    *l = nullptr;
}

void vekNoForward(vekNeuralNetwork *, int) {}
void vekNoBackward(vekNeuralNetwork *, int) {}
void vekNoUpdate(vekNeuralNetwork *, int) {}

float vekForbiddenDeriv(float) { vekError("Layer does not allow derivative computation.", "vekForbiddenDeriv"); }

void vekForbiddenBackward(vekNeuralNetwork *, int l) {
    vekError("Layer %d does not allow Backward operation.", "vekForbiddenBackward", l);
}

void vekForbiddenUpdate(vekNeuralNetwork *, int l) {
    vekError("Layer %d does not allow Update operation.", "vekForbiddenUpdate", l);
}

// ---------------------------------------------------------------------------------------------
// Dense layers
// ---------------------------------------------------------------------------------------------

namespace {

vekNeuralLayer *denseLayer(vekNeuralNetwork *net, int ninput, int noutput, vekActivationFunction act,
                           bool forwardOnly, const char *function) {
    vek::detail::requireNetwork(net, function);
    vek::detail::requireFunction(act, "Activation function", function);
    if (ninput < 1 || noutput < 1) vekError("Invalid layer size: %d inputs, %d outputs", function, ninput, noutput);
    const int mb = net->miniBatch;
    LayerOwner L(vekCreateNeuralLayer());
    L->type = VEK_FC_LAYER;
    L->ninput = ninput;
    L->noutput = noutput;
    L->act = act;
    L->forward = vekFullyConnectedForward;
    const int dataDims[] = {mb, ninput}, outDims[] = {mb, noutput}, one[] = {noutput};
    if (forwardOnly) {
        L->data = vek::detail::makePointerTensor(2, dataDims, nullptr, function);
        L->out = vek::detail::makePointerTensor(2, outDims, nullptr, function);
        L->isSharedBuffer = true;
    } else {
        L->data = makeTensor(2, dataDims, function);
        L->out = makeTensor(2, outDims, function);
        L->error = makeTensor(2, dataDims, function);
        L->outError = makeTensor(2, outDims, function);
    }
    L->weight = vek::detail::tensor2(noutput, ninput, function);
    L->weightUpdate = vek::detail::tensor2(noutput, ninput, function);
    L->bias = makeTensor(1, one, function);
    L->biasUpdate = makeTensor(1, one, function);
    return L.release();
}

} // namespace

vekNeuralLayer *vekFullyConnectedLayer(vekNeuralNetwork *net, int ninput, int noutput, vekActivationFunction act,
                                       vekActivationFunction actDeriv) {
    constexpr const char *function = "vekFullyConnectedLayer";
    vek::detail::requireFunction(actDeriv, "Activation derivative", function);
    LayerOwner L(denseLayer(net, ninput, noutput, act, false, function));
    L->actDeriv = actDeriv;
    L->backward = vekFullyConnectedBackward;
    L->update = vekFullyConnectedUpdate;
    vek::detail::drawWeights(L->weight, 2.0f / static_cast<float>(ninput + noutput));
    return L.release();
}

vekNeuralLayer *vekFullyConnectedLayerForwardOnly(vekNeuralNetwork *net, int ninput, int noutput,
                                                  vekActivationFunction act) {
    vekNeuralLayer *L = denseLayer(net, ninput, noutput, act, true, "vekFullyConnectedLayerForwardOnly");
    L->actDeriv = vekForbiddenDeriv;
    L->backward = vekForbiddenBackward;
    L->update = vekForbiddenUpdate;
    return L;
}

vekNeuralLayer *vekSquaredLossLayer(vekNeuralNetwork *net, int n) {
    constexpr const char *function = "vekSquaredLossLayer";
    vek::detail::requireNetwork(net, function);
    if (n < 1) vekError("Invalid number of outputs: %d", function, n);
    LayerOwner L(vekCreateNeuralLayer());
    L->type = VEK_LOSS_LAYER;
    L->ninput = L->noutput = n;
    L->data = vek::detail::tensor2(net->miniBatch, n, function);
    L->error = vek::detail::tensor2(net->miniBatch, n, function);
    L->forward = vekNoForward;
    L->backward = vekLossBackward;
    L->update = vekNoUpdate;
    return L.release();
}

vekNeuralLayer *vekDiscriminantLossLayer(int miniBatch, int ninput) {
    constexpr const char *function = "vekDiscriminantLossLayer";
    if (miniBatch < 1 || ninput < 1) {
        vekError("Invalid minibatch of %d samples of %d units", function, miniBatch, ninput);
    }
    LayerOwner L(vekCreateNeuralLayer());
    L->ninput = ninput;
    L->noutput = 1;
    L->data = vek::detail::tensor2(miniBatch, ninput, function);
    L->forward = vekNoForward;
    L->backward = vekDiscriminantLossBackward;
    L->update = vekNoUpdate;
    return L.release();
}

void vekFullyConnectedForward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekFullyConnectedForward";
    vekNeuralLayer *L = layerAt(net, l, function);
    const int mb = net->miniBatch, nin = L->ninput, nout = L->noutput;
    const float *D = valuesOf(L->data, static_cast<long>(mb) * nin, "data", l, function);
    const float *W = valuesOf(L->weight, static_cast<long>(nout) * nin, "weight", l, function);
    const float *bias = valuesOf(L->bias, nout, "bias", l, function);
    float *O = valuesOf(L->out, static_cast<long>(mb) * nout, "out", l, function);
    if (mb == 1) {
        vek::detail::denseOfOneSample(W, D, nout, nin, O);
    } else {
        vek::detail::sgemm(false, true, mb, nout, nin, 1.0f, D, nin, W, nin, 0.0f, O, nout);
    }
    for (int b = 0; b < mb; b++) {
        vek::detail::biasAndActivate(O + static_cast<long>(b) * nout, nout, [bias](long j) { return bias[j]; },
                                     L->act);
    }
}

void vekFullyConnectedBackward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekFullyConnectedBackward";
    vekNeuralLayer *L = layerAt(net, l, function);
    const int mb = net->miniBatch, nin = L->ninput, nout = L->noutput;
    const long nIn = static_cast<long>(mb) * nin, nOut = static_cast<long>(mb) * nout;
    const float *D = valuesOf(L->data, nIn, "data", l, function);
    const float *O = valuesOf(L->out, nOut, "out", l, function);
    float *E = valuesOf(L->outError, nOut, "outError", l, function);
    const float *W = valuesOf(L->weight, static_cast<long>(nout) * nin, "weight", l, function);
    float *gW = valuesOf(L->weightUpdate, static_cast<long>(nout) * nin, "weightUpdate", l, function);
    float *gb = valuesOf(L->biasUpdate, nout, "biasUpdate", l, function);
    float *err = valuesOf(L->error, nIn, "error", l, function);
    vek::detail::scaleByDerivative(E, O, nOut, L->actDeriv);
    std::fill_n(gb, nout, 0.0f);
    for (int b = 0; b < mb; b++) {
        const float *row = E + static_cast<long>(b) * nout;
        for (int j = 0; j < nout; j++) gb[j] += row[j];
    }
    vek::detail::sgemm(true, false, nout, nin, mb, 1.0f, E, nout, D, nin, 0.0f, gW, nin);
    vek::detail::sgemm(false, false, mb, nin, nout, 1.0f, E, nout, W, nin, 0.0f, err, nin);
}

void vekFullyConnectedUpdate(vekNeuralNetwork *net, int l) {
    vek::detail::updateStep(net, l, "vekFullyConnectedUpdate");
}

void vekLossBackward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekLossBackward";
    vekNeuralLayer *L = layerAt(net, l, function);
    const long n = static_cast<long>(net->miniBatch) * L->ninput;
    const float *D = valuesOf(L->data, n, "data", l, function);
    float *err = valuesOf(L->error, n, "error", l, function);
    requireArg(net->label, "Label tensor", function);
    if (net->label->n != n) {
        vekError("The label tensor holds %ld values instead of %ld", function, net->label->n, n);
    }
    const float *label = net->label->val;
    net->loss = 0.0f;
    for (long i = 0; i < n; i++) {
        const float d = D[i] - label[i];
        err[i] = d;
        net->loss = static_cast<float>(net->loss + 0.5 * vekFastPow(d, 2));
    }
}

void vekDiscriminantLossBackward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekDiscriminantLossBackward";
    vekNeuralLayer *L = layerAt(net, l, function);
    const int mb = net->miniBatch, nin = L->ninput;
    const float *D = valuesOf(L->data, static_cast<long>(mb) * nin, "data", l, function);
    requireArg(net->label, "Label tensor", function);
    const vekTensor *Y = net->label;
    if (Y->ndimension != 2 || Y->dimension[0] != mb) {
        vekError("The label tensor %s does not have one row per sample of the minibatch of %d", function,
                 vek::detail::shapeText(Y).c_str(), mb);
    }
    const int C = Y->dimension[1];
    // The class of each sample: its first positive label entry; -1 leaves the sample out.
    std::vector<int> cls(static_cast<std::size_t>(mb), -1);
    for (int s = 0; s < mb; s++) {
        for (int c = 0; c < C; c++) {
            if (Y->val[static_cast<long>(s) * C + c] > 0) {
                cls[static_cast<std::size_t>(s)] = c;
                break;
            }
        }
    }
    std::vector<double> mean(static_cast<std::size_t>(std::max(C, 0))), var(mean.size());
    std::vector<int> count(mean.size());
    net->loss = 0.0f;
    for (int f = 0; f < nin; f++) {
        std::fill(mean.begin(), mean.end(), 0.0);
        std::fill(var.begin(), var.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        const auto v = [&](int s) { return D[static_cast<long>(s) * nin + f]; };
        float g = 0.0f;
        for (int s = 0; s < mb; s++) {
            g += v(s) / static_cast<float>(mb);
            const int c = cls[static_cast<std::size_t>(s)];
            if (c < 0) continue;
            mean[static_cast<std::size_t>(c)] += v(s);
            count[static_cast<std::size_t>(c)] += 1;
        }
        for (std::size_t c = 0; c < mean.size(); c++) {
            if (count[c] > 0) mean[c] /= count[c];
        }
        for (int s = 0; s < mb; s++) {
            const int c = cls[static_cast<std::size_t>(s)];
            if (c < 0) continue;
            const double d = v(s) - mean[static_cast<std::size_t>(c)];
            var[static_cast<std::size_t>(c)] += d * d / count[static_cast<std::size_t>(c)];
        }
        for (int s = 0; s < mb; s++) {
            const int d = cls[static_cast<std::size_t>(s)];
            if (d < 0) continue;
            const float x = v(s);
            float num = 0.0f, intra = 0.0f, inter = 0.0f;
            for (int c = 0; c < C; c++) {
                const auto k = static_cast<std::size_t>(c);
                if (count[k] < 1) {
                    std::printf("Empty class!\n");
                    continue;
                }
                if (c == d) {
                    if (count[k] == 1) continue;
                    const float m = vekDecrementalMean(static_cast<float>(mean[k]), count[k], x);
                    const float vv =
                        vekDecrementalVariance(count[k], static_cast<float>(mean[k]), static_cast<float>(var[k]), x);
                    num = static_cast<float>(0.5 * vekFastPow(x - m, 2));
                    intra += vv;
                    const float gm = vekDecrementalMean(g, mb, x);
                    inter += static_cast<float>(0.5 * vekFastPow(m - gm, 2));
                } else {
                    inter += static_cast<float>(0.5 * (vekFastPow(x - static_cast<float>(mean[k]), 4) + 1.0));
                }
            }
            net->loss += (num + intra) / ((inter + 1.0f) * static_cast<float>(mb));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Convolution and max pooling
// ---------------------------------------------------------------------------------------------

vekNeuralLayer *vekConvolutionLayer2D(vekNeuralNetwork *net, int xdata, int ydata, int ninput, int kernelx,
                                      int kernely, int xstride, int ystride, int nkernels, int pad,
                                      vekActivationFunction act, vekActivationFunction actDeriv) {
    constexpr const char *function = "vekConvolutionLayer2D";
    vek::detail::requireFunction(actDeriv, "Activation derivative", function);
    LayerOwner L(vek::detail::convolutionLayer(net, xdata, ydata, ninput, kernelx, kernely, xstride, ystride,
                                               nkernels, pad, act, false, function));
    L->actDeriv = actDeriv;
    L->forward = vekConvolutionForward;
    L->backward = vekConvolutionBackward;
    L->update = vekConvolutionUpdate;
    const double area = static_cast<double>(kernelx) * kernely;
    vek::detail::drawWeights(L->weight, 2.0f / static_cast<float>(area * ninput + area * nkernels));
    return L.release();
}

vekNeuralLayer *vekConvolutionLayer2DForwardOnly(vekNeuralNetwork *net, int xdata, int ydata, int ninput,
                                                 int kernelx, int kernely, int xstride, int ystride, int nkernels,
                                                 int pad, vekActivationFunction act) {
    vekNeuralLayer *L = vek::detail::convolutionLayer(net, xdata, ydata, ninput, kernelx, kernely, xstride, ystride,
                                                      nkernels, pad, act, true, "vekConvolutionLayer2DForwardOnly");
    L->actDeriv = vekForbiddenDeriv;
    L->forward = vekConvolutionForward;
    L->backward = vekForbiddenBackward;
    L->update = vekForbiddenUpdate;
    return L;
}

vekNeuralLayer *vekMaxPoolingLayer2D(vekNeuralNetwork *net, int ninput, int xdata, int ydata, int size, int stride) {
    return vek::detail::poolingLayer(net, ninput, xdata, ydata, size, stride, false, "vekMaxPoolingLayer2D");
}

vekNeuralLayer *vekMaxPoolingLayer2DForwardOnly(vekNeuralNetwork *net, int ninput, int xdata, int ydata, int size,
                                                int stride) {
    return vek::detail::poolingLayer(net, ninput, xdata, ydata, size, stride, true,
                                     "vekMaxPoolingLayer2DForwardOnly");
}

void vekConvolutionForward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekConvolutionForward";
    vekNeuralLayer *L = layerAt(net, l, function);
    const int mb = net->miniBatch;
    const vek::detail::PatchGeometry g = vek::detail::convGeometry(L);
    const long P = g.cols(), K = g.rows(), sampleIn = static_cast<long>(L->ninput) * L->xdata * L->ydata;
    const int nout = L->noutput;
    const float *data = valuesOf(L->data, mb * sampleIn, "data", l, function);
    float *out = valuesOf(L->out, static_cast<long>(mb) * nout * P, "out", l, function);
    const float *W = valuesOf(L->weight, nout * K, "weight", l, function);
    const float *bias = valuesOf(L->bias, nout, "bias", l, function);
    if (L->buffer == nullptr) vekError("Layer %d has no scratch for its patch matrix", function, l);
    if (P != static_cast<long>(L->xout) * L->yout) {
        vekError("Layer %d: its output size does not match its geometry", function, l);
    }
    // The output is made in bands of output rows, one sample's band at a time: the band's patch
    // matrix, built in the worker's part of the scratch, is small enough to stay in the core's cache
    // while the product reads it, and the product's values are biased and activated while they are
    // still there. A band's product sums each value over the whole patch, as one product of the
    // sample would, and always on its worker's thread: the team's size changes nothing.
    const int hcol = g.hcol, wcol = g.wcol;
    const int rows = vek::detail::bandRows(K, wcol, hcol, mb);
    const long band = static_cast<long>(rows) * wcol;
    const int bands = band > 0 ? (hcol + rows - 1) / rows : 0;
    const long tasks = static_cast<long>(mb) * bands;
    // Every worker's band fits in the room of the minibatch's patch matrix.
    const long room = band > 0 ? P * mb / band : 1;
    const int nt = static_cast<int>(
        std::min({static_cast<long long>(vek::detail::threadsFor(static_cast<long long>(nout) * K * P * mb)),
                  static_cast<long long>(tasks), static_cast<long long>(room)}));
    const int iK = static_cast<int>(K), iP = static_cast<int>(P);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (long t = 0; t < tasks; t++) {
        const int b = static_cast<int>(t / bands), a0 = static_cast<int>(t % bands) * rows;
        const int a1 = std::min(a0 + rows, hcol);
        const int cols = (a1 - a0) * wcol;
        float *Q = L->buffer + omp_get_thread_num() * K * band;
        float *O = out + static_cast<long>(b) * nout * P + static_cast<long>(a0) * wcol;
        vek::detail::img2colRuns(data + b * sampleIn, g, Q, cols, 0, a0, a1);
        vek::detail::sgemm(false, false, nout, cols, iK, 1.0f, W, iK, Q, cols, 0.0f, O, iP);
        for (int r = 0; r < nout; r++) {
            vek::detail::biasAndActivate(O + r * P, cols, [c = bias[r]](long) { return c; }, L->act);
        }
    }
}

void vekConvolutionBackward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekConvolutionBackward";
    vekNeuralLayer *L = layerAt(net, l, function);
    const int mb = net->miniBatch;
    // Gradients are taken over the unpadded windows: a padded layer has more outputs than those.
    const vek::detail::PatchGeometry g =
        vek::detail::patchGeometry(L->ninput, L->xdata, L->ydata, L->kernelx, L->xstride, 0);
    const long P = static_cast<long>(L->xout) * L->yout, K = g.rows();
    if (g.cols() != P) vekError("Something wrong is not right here", function);
    const long sampleIn = static_cast<long>(L->ninput) * L->xdata * L->ydata;
    const int nout = L->noutput;
    const float *data = valuesOf(L->data, mb * sampleIn, "data", l, function);
    const long outValues = static_cast<long>(mb) * nout * P;
    const float *out = valuesOf(L->out, outValues, "out", l, function);
    float *E = valuesOf(L->outError, outValues, "outError", l, function);
    float *err = valuesOf(L->error, mb * sampleIn, "error", l, function);
    const float *W = valuesOf(L->weight, nout * K, "weight", l, function);
    float *gW = valuesOf(L->weightUpdate, nout * K, "weightUpdate", l, function);
    float *gb = valuesOf(L->biasUpdate, nout, "biasUpdate", l, function);
    if (L->buffer == nullptr) vekError("Layer %d has no scratch for its patch matrix", function, l);

    vek::detail::scaleByDerivative(E, out, outValues, L->actDeriv);
    std::fill_n(gb, nout, 0.0f);
    int nt = vek::detail::layerThreads(outValues);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int r = 0; r < nout; r++) {
        for (int b = 0; b < mb; b++) {
            gb[r] += vekSumFloatArray(E + (static_cast<long>(b) * nout + r) * P, static_cast<int>(P));
        }
    }

    // Per sample b, with its patch matrix Q (K x P) and its output gradient E_b (nout x P, its block
    // of outError): the weight gradient E_b Q^T, kept apart per sample and summed in sample order
    // afterwards so that the sum does not depend on the workers, and the patch gradient W^T E_b,
    // written over Q once Q has served and added back into the sample's error block.
    const long sampleGrad = static_cast<long>(nout) * K;
    float *perSample = mb >= 2 ? L->buffer + K * P * mb : gW;
    const int iK = static_cast<int>(K), iP = static_cast<int>(P);
    const auto sample = [&](int b) {
        float *Q = L->buffer + omp_get_thread_num() * K * P;
        const float *Eb = E + static_cast<long>(b) * nout * P;
        vek::detail::img2colRuns(data + b * sampleIn, g, Q, P, 0);
        vek::detail::sgemm(false, true, nout, iK, iP, 1.0f, Eb, iP, Q, iP, 0.0f, perSample + (mb >= 2 ? b * sampleGrad : 0),
                           iK);
        vek::detail::sgemm(true, false, iK, iP, nout, 1.0f, W, iK, Eb, iP, 0.0f, Q, iP);
        float *block = err + b * sampleIn;
        std::fill_n(block, sampleIn, 0.0f);
        vek::detail::col2imgRuns(Q, g, P, 0, block);
    };
    if (mb == 1) {
        // Outside any region, where a large product runs on the library's team.
        sample(0);
    } else {
        nt = std::min(vek::detail::layerThreads(K * P * mb), mb);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
        for (int b = 0; b < mb; b++) sample(b);
    }
    if (mb >= 2) {
        nt = vek::detail::layerThreads(sampleGrad * mb);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (long i = 0; i < sampleGrad; i++) {
            float sum = 0.0f;
            for (int b = 0; b < mb; b++) sum += perSample[b * sampleGrad + i];
            gW[i] = sum;
        }
    }
}

void vekConvolutionUpdate(vekNeuralNetwork *net, int l) { vek::detail::updateStep(net, l, "vekConvolutionUpdate"); }

void vekMaxPoolingForward(vekNeuralNetwork *net, int l) { vek::detail::maxPool(net, l, true, "vekMaxPoolingForward"); }

void vekMaxPoolingForwardNoMask(vekNeuralNetwork *net, int l) {
    vek::detail::maxPool(net, l, false, "vekMaxPoolingForwardNoMask");
}

void vekMaxPoolingBackward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekMaxPoolingBackward";
    vekNeuralLayer *L = layerAt(net, l, function);
    const long planes = static_cast<long>(net->miniBatch) * L->ninput;
    const long inPlane = static_cast<long>(L->xdata) * L->ydata, outPlane = static_cast<long>(L->xout) * L->yout;
    const float *E = valuesOf(L->outError, planes * outPlane, "outError", l, function);
    float *err = valuesOf(L->error, planes * inPlane, "error", l, function);
    const int *choice = L->ibuffer;
    if (choice == nullptr) vekError("Layer %d has no choices from a forward pass", function, l);
    const int nt = vek::detail::threadsFor(planes * (inPlane + outPlane));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (long p = 0; p < planes; p++) {
        float *e = err + p * inPlane;
        std::fill_n(e, inPlane, 0.0f);
        const int *c = choice + p * outPlane;
        const float *o = E + p * outPlane;
        for (long q = 0; q < outPlane; q++) e[c[q]] += o[q];
    }
}

// ---------------------------------------------------------------------------------------------
// Patch transforms
// ---------------------------------------------------------------------------------------------

namespace {

vek::detail::PatchGeometry checkedGeometry(int channels, int height, int width, int k, int stride, int pad,
                                           const char *function) {
    const bool sane = k >= 1 && stride >= 1 && pad >= 0;
    const vek::detail::PatchGeometry g =
        vek::detail::patchGeometry(channels, height, width, sane ? k : 1, sane ? stride : 1, sane ? pad : 0);
    if (!sane || !vek::detail::walkable(g)) {
        vekError("Invalid patch geometry: %d channels of %d x %d, window %d, stride %d, pad %d", function, channels,
                 height, width, k, stride, pad);
    }
    return g;
}

// Calls f(c, r, s) for every patch-matrix entry in storage order, (r, s) being the padded position
// the entry reads: the plain transforms, one entry at a time.
template <typename F>
void eachPatchEntry(const vek::detail::PatchGeometry &g, F &&f) {
    for (int c = 0; c < g.channels; c++) {
        for (int i = 0; i < g.k; i++) {
            for (int j = 0; j < g.k; j++) {
                for (int a = 0; a < g.hcol; a++) {
                    for (int b = 0; b < g.wcol; b++) f(c, a * g.stride + i, b * g.stride + j);
                }
            }
        }
    }
}

} // namespace

float vekImg2ColGetPixel(const float *im, int height, int width, int channels, int r, int s, int c, int pad) {
    const int idx = vekImg2ColGetIdx(height, width, channels, r, s, c, pad);
    return idx < 0 ? 0.0f : im[idx];
}

int vekImg2Col(const float *im, int channels, int height, int width, int k, int stride, int pad, float *col) {
    const vek::detail::PatchGeometry g = checkedGeometry(channels, height, width, k, stride, pad, "vekImg2Col");
    long n = 0;
    eachPatchEntry(g, [&](int c, int r, int q) {
        col[n++] = vekImg2ColGetPixel(im, height, width, channels, r, q, c, pad);
    });
    return static_cast<int>(n);
}

int vekImg2ColOptimized(const float *im, int channels, int height, int width, int k, int stride, int pad, float *col) {
    const vek::detail::PatchGeometry g =
        checkedGeometry(channels, height, width, k, stride, pad, "vekImg2ColOptimized");
    vek::detail::img2colRuns(im, g, col, g.cols(), 0);
    return static_cast<int>(g.rows() * g.cols());
}

void vekImg2ColOptimizedBatch(const float *im, int channels, int height, int width, int k, int stride, int pad, int mb,
                              int b, float *col) {
    constexpr const char *function = "vekImg2ColOptimizedBatch";
    const vek::detail::PatchGeometry g = checkedGeometry(channels, height, width, k, stride, pad, function);
    if (b < 0 || b >= mb) vekError("Sample %d is outside a minibatch of %d", function, b, mb);
    vek::detail::img2colRuns(im, g, col, g.cols() * mb, g.cols() * b);
}

int vekImg2ColGetIdx(int height, int width, int, int r, int s, int c, int pad) {
    r -= pad;
    s -= pad;
    if (r < 0 || s < 0 || r >= height || s >= width) return -1;
    return (c * height + r) * width + s;
}

int vekImg2ColIdx(int channels, int height, int width, int k, int stride, int pad, int *idx) {
    const vek::detail::PatchGeometry g = checkedGeometry(channels, height, width, k, stride, pad, "vekImg2ColIdx");
    long n = 0;
    eachPatchEntry(g, [&](int c, int r, int q) {
        idx[n++] = vekImg2ColGetIdx(height, width, channels, r, q, c, pad);
    });
    return static_cast<int>(n);
}

void vekCol2ImgSetPixel(float value, float *im, int height, int width, int channels, int r, int s, int c, int pad) {
    const int idx = vekImg2ColGetIdx(height, width, channels, r, s, c, pad);
    if (idx >= 0) im[idx] += value;
}

void vekCol2Img(const float *col, int channels, int height, int width, int k, int stride, int pad, float *im) {
    const vek::detail::PatchGeometry g = checkedGeometry(channels, height, width, k, stride, pad, "vekCol2Img");
    vek::detail::col2imgRuns(col, g, g.cols(), 0, im);
}

// ---------------------------------------------------------------------------------------------
// Direct tensor convolutions
// ---------------------------------------------------------------------------------------------

namespace {

// The element (a, b, c, d) of a 4-D tensor.
inline float &at4(const vekTensor *T, int a, int b, int c, int d) {
    const int *s = T->accDimension;
    return T->val[static_cast<long>(a) * s[0] + static_cast<long>(b) * s[1] + static_cast<long>(c) * s[2] + d * s[3]];
}

void require4D(const vekTensor *T, const char *what, const char *function) {
    requireArg(T, what, function);
    if (T->ndimension != 4) {
        vekError("%s must have 4 dimensions, not %s", function, what, vek::detail::shapeText(T).c_str());
    }
}

// The checks both direct convolutions make: 4-D tensors, positive strides, and the kernels' extent
// `kernelAxis` equal to the input's channels.
void requireDirect(const vekTensor *in, const char *inName, const vekTensor *kernel, int kernelAxis,
                   const vekTensor *out, int xstride, int ystride, const char *function) {
    require4D(in, inName, function);
    require4D(kernel, "Kernel", function);
    require4D(out, "Output", function);
    if (xstride < 1 || ystride < 1) vekError("Invalid strides (%d, %d)", function, xstride, ystride);
    if (kernel->dimension[kernelAxis] != in->dimension[1]) {
        vekError("Kernels %s do not match the channels of %s", function, vek::detail::shapeText(kernel).c_str(),
                 vek::detail::shapeText(in).c_str());
    }
}

// out must reach index (b, c, x, y) for every b < B, c < C, x < X, y < Y.
void requireRoom(const vekTensor *out, int B, int C, int X, int Y, const char *function) {
    const int need[] = {B, C, X, Y};
    for (int d = 0; d < 4; d++) {
        if (need[d] > 0 && out->dimension[d] < need[d]) {
            vekError("The output %s has no room for (%d, %d, %d, %d) values", function,
                     vek::detail::shapeText(out).c_str(), B, C, X, Y);
        }
    }
}

} // namespace

void vekNeuralCorrelation(const vekTensor *data, const vekTensor *kernel, int xstride, int ystride, vekTensor *out) {
    constexpr const char *function = "vekNeuralCorrelation";
    requireDirect(data, "Data", kernel, 1, out, xstride, ystride, function);
    const int B = data->dimension[0], J = data->dimension[1], X = data->dimension[2], Y = data->dimension[3];
    const int K = kernel->dimension[0], KX = kernel->dimension[2], KY = kernel->dimension[3];
    const int hx = (KX - 1) / 2, hy = (KY - 1) / 2;
    if (X <= 2 * hx || Y <= 2 * hy) return;
    const int nx = (X - 2 * hx - 1) / xstride + 1, ny = (Y - 2 * hy - 1) / ystride + 1;
    requireRoom(out, B, K, nx, ny, function);
    for (int b = 0; b < B; b++) {
        for (int k = 0; k < K; k++) {
            for (int x = 0; x < X - 2 * hx; x += xstride) {
                for (int y = 0; y < Y - 2 * hy; y += ystride) {
                    double sum = 0.0;
                    for (int j = 0; j < J; j++) {
                        for (int u = 0; u <= 2 * hx; u++) {
                            for (int v = 0; v <= 2 * hy; v++) {
                                sum += static_cast<double>(at4(data, b, j, x + u, y + v)) * at4(kernel, k, j, u, v);
                            }
                        }
                    }
                    at4(out, b, k, x / xstride, y / ystride) = static_cast<float>(sum);
                }
            }
        }
    }
}

void vekNeuralConvolution(const vekTensor *error, const vekTensor *kernel, int xstride, int ystride, vekTensor *out) {
    constexpr const char *function = "vekNeuralConvolution";
    requireDirect(error, "Error", kernel, 0, out, xstride, ystride, function);
    const int B = error->dimension[0], K = error->dimension[1], X = error->dimension[2], Y = error->dimension[3];
    const int J = kernel->dimension[1], KX = kernel->dimension[2], KY = kernel->dimension[3];
    const int hx = (KX - 1) / 2, hy = (KY - 1) / 2;
    requireRoom(out, B, J, X * xstride, Y * ystride, function);
    for (int b = 0; b < B; b++) {
        for (int j = 0; j < J; j++) {
            for (int x = 0; x < X * xstride; x++) {
                for (int y = 0; y < Y * ystride; y++) {
                    float sum = 0.0f;
                    for (int u = -hx; u < KX - hx; u++) {
                        const int xi = x - u / xstride;
                        if (xi < 0 || xi >= X) continue;
                        for (int v = -hy; v < KY - hy; v++) {
                            const int yi = y - v / ystride;
                            if (yi < 0 || yi >= Y) continue;
                            for (int k = 0; k < K; k++) {
                                sum += at4(kernel, k, j, u + hx, v + hy) * at4(error, b, k, xi, yi);
                            }
                        }
                    }
                    at4(out, b, j, x, y) = sum;
                }
            }
        }
    }
}
