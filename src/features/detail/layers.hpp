// What the neural-network topics share: the checks every layer operation makes on its network,
// layer and tensors, an owner for layers under construction, and small tensor constructors.
#pragma once

#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/owned.hpp"
#include "features/detail/tensor.hpp"
#include "vekDeepLearning.h"

namespace vek::detail {

// A layer under construction, released if a check stops the constructor.
using LayerOwner = Owned<vekNeuralLayer, vekDestroyNeuralLayer>;

using NetworkOwner = Owned<vekNeuralNetwork, vekDestroyNeuralNetwork>;

inline void requireFunction(vekActivationFunction f, const char *what, const char *function) {
    if (f == nullptr) vekError("%s is NULL", function, what);
}

inline vekNeuralNetwork *requireNetwork(vekNeuralNetwork *net, const char *function) {
    requireArg(net, "Neural network", function);
    return net;
}

// The layer an operation acts on.
inline vekNeuralLayer *layerAt(vekNeuralNetwork *net, int l, const char *function) {
    requireNetwork(net, function);
    if (l < 0 || l >= net->nlayers || net->layers == nullptr) {
        vekError("Invalid layer index %d for a network of %d layers", function, l, net->nlayers);
    }
    if (net->layers[l] == nullptr) vekError("Layer %d is NULL", function, l);
    return net->layers[l];
}

// The values of a layer's tensor, which must hold exactly n of them.
inline float *valuesOf(const vekTensor *T, long n, const char *what, int l, const char *function) {
    if (T == nullptr) vekError("The %s tensor of layer %d is NULL", function, what, l);
    if (T->n != n) vekError("The %s tensor of layer %d holds %ld values instead of %ld", function, what, l, T->n, n);
    if (n > 0 && T->val == nullptr) vekError("The %s tensor of layer %d has no storage", function, what, l);
    return T->val;
}

inline vekTensor *tensor2(int d0, int d1, const char *function) {
    const int dims[] = {d0, d1};
    return makeTensor(2, dims, function);
}

inline vekTensor *tensor4(int d0, int d1, int d2, int d3, const char *function, bool pointer = false) {
    const int dims[] = {d0, d1, d2, d3};
    return pointer ? makePointerTensor(4, dims, nullptr, function) : makeTensor(4, dims, function);
}

inline vekTensor *tensor5(int d0, int d1, int d2, int d3, int d4, const char *function, bool pointer = false) {
    const int dims[] = {d0, d1, d2, d3, d4};
    return pointer ? makePointerTensor(5, dims, nullptr, function) : makeTensor(5, dims, function);
}

// Output extent of a window of side k moved by `stride` over a plane of side x padded by pad on
// both sides, in 64 bits: the arguments may come from a file. At least 1 when the window fits.
inline long long windowCount(long long x, long long pad, long long k, long long stride) {
    return (x + 2 * pad - k) / stride + 1;
}

// Channels an image gives an image layer: three for a colour image, one otherwise.
int imageChannels(const vekImage *img);

// vekImageLayer over a file set whose first image has been read already (it sizes the layer).
vekNeuralLayer *imageLayerOver(vekNeuralNetwork *net, vekFileSet *fileset, const vekImage *first,
                               const char *function);

// What the layer constructors allocate, worked out (in floating point, so that no size overflows)
// from their arguments before anything is made: a network description is weighed against the
// machine's memory first. A forward-only layer owns little; its activations and scratch live in the
// network's shared storage, which grows to the largest demand of its layers.
struct SharedDemand {
    double values = 0.0;       // the largest data or out tensor, in floats
    double scratchBytes = 0.0; // the largest scratch (a layer's bufferSize)

    void add(double v, double scratch) {
        values = v > values ? v : values;
        scratchBytes = scratch > scratchBytes ? scratch : scratchBytes;
    }
    // The storage vekNetworkAllocateSharedBuffers makes for these demands.
    double bytes() const { return 2.0 * values * sizeof(float) + scratchBytes; }
};

double imageLayerBytes(int mb, int bands, int x, int y, int z, bool forwardOnly, SharedDemand &shared);
double convLayerBytes(int mb, int ninput, int xdata, int ydata, int k, int stride, int pad, int nkernels,
                      bool forwardOnly, SharedDemand &shared);
double poolLayerBytes(int mb, int ninput, int xdata, int ydata, int size, int stride, bool forwardOnly,
                      SharedDemand &shared);
double denseLayerBytes(int mb, int ninput, int noutput, bool forwardOnly, SharedDemand &shared);
double lossLayerBytes(int mb, int n);

} // namespace vek::detail
