/* Neural networks over tensors: the network and layer records, activation functions, the dense
 * layers (fully connected, squared loss, discriminant loss), two-dimensional convolution and max
 * pooling through patch matrices, the patch transforms themselves, and the network's life cycle.
 *
 * A network is an array of layers. A layer holds its tensors (vekTensor.h) and five callbacks: an
 * activation, its derivative, and the forward, backward and update operations, each called with the
 * network and the layer's index. Throughout, mb is the network's miniBatch; spatial tensors are
 * (sample, channel, x, y) with y varying fastest, a channel plane holding xdata * ydata values with
 * (x, y) at offset x * ydata + y. Layers are sized for the network's miniBatch when they are made.
 *
 * Ownership: a network owns its layers and its label tensor; a layer owns every tensor, array and
 * record it points to, except the shared storage of forward-only layers (their data, out, buffer
 * and ibuffer point into the network's shared buffers). Errors are fatal (vekError) and name the
 * reporting function; a null network or layer where one is required stops with "... is NULL".
 *
 * Threads: the matrix products run on the calling thread, the large ones cut into
 * blocks of fixed sizes over OpenMP workers (vekMatrixOps.h); the convolution and pooling
 * operations fan out over OpenMP workers as their comments say, and call the activation callbacks
 * from those workers, so callbacks must keep no shared state. A network is used by one thread at a
 * time. Results do not depend on the number of threads. */
#ifndef VEK_DEEP_LEARNING_H
#define VEK_DEEP_LEARNING_H

#include <stdio.h>

#include "vekAdjacency.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekDict.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekKernel.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekSVM.h"
#include "vekTensor.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

typedef struct vekNeuralNetwork vekNeuralNetwork;
typedef struct vekNeuralLayer vekNeuralLayer;

/* An activation or its derivative: float to float. Derivatives take the activated output y. */
typedef float (*vekActivationFunction)(float x);

/* A layer operation: acts on net->layers[l]. */
typedef void (*vekLayerFunction)(vekNeuralNetwork *net, int l);

/* Layer kinds; any other value (0 included) is a custom layer. */
typedef enum vekNeuralLayerType VEK_ENUM_INT {
    VEK_MAX_POOLING_LAYER = 1,
    VEK_FC_LAYER = 2,
    VEK_CONV_LAYER = 3,
    VEK_LOSS_LAYER = 4,
    VEK_DATASET_LAYER = 5, /* data-set input */
    VEK_IMAGE_LAYER = 6    /* image input */
} vekNeuralLayerType;

struct vekNeuralLayer {
    vekDict *labelDict;     /* image input layer: dictionary created empty */
    vekTensor *weight;      /* weights */
    vekTensor *weightUpdate; /* weight gradient, summed over the minibatch by the backward pass */
    vekTensor *bias;        /* one bias per output unit or kernel */
    vekTensor *biasUpdate;  /* bias gradient */
    vekTensor *data;        /* the layer's input */
    vekTensor *mask;        /* max pooling: 1 at the input positions chosen by the forward pass */
    vekTensor *error;       /* gradient of the loss with respect to data */
    vekTensor *out;         /* the layer's output, after activation */
    vekTensor *outError;    /* gradient of the loss with respect to out */
    float *buffer;          /* float scratch: a convolution's patch matrix and product */
    int *ibuffer;           /* int scratch: max pooling's chosen input positions */
    long bufferSize;        /* bytes of shared scratch a forward-only layer needs */
    int idxCounter;         /* input layers: next position in sampleIdx */
    vekIntArray *sampleIdx; /* input layers: sample order */
    vekFileSet *fileset;    /* image input layer: the images */
    vekDataSet *dataset;    /* data-set input layer: its copy of the data set */
    vekMatrix *X;           /* raw-data input layer: inputs */
    vekMatrix *Y;           /* raw-data input layer: expected outputs */
    int status;             /* input layers: the sample status fed */
    vekTensor *featMean;    /* data-set input layer: per-feature mean */
    vekTensor *featStdev;   /* data-set input layer: per-feature standard deviation */
    vekActivationFunction act;
    vekActivationFunction actDeriv;
    vekLayerFunction forward;
    vekLayerFunction backward;
    vekLayerFunction update;
    int type;               /* a vekNeuralLayerType value */
    bool isSharedBuffer;    /* forward-only layer whose data and out live in the network's storage */
    int nclasses;           /* input layers: number of classes */
    int ninput;             /* input channels (spatial layers) or units */
    int noutput;            /* output channels or units */
    int kernelx, kernely, kernelz; /* kernel or window size per axis */
    int xout, yout, zout;   /* output size per spatial axis */
    int xdata, ydata, zdata; /* input size per spatial axis */
    int xstride, ystride, zstride; /* stride per axis */
    int pad;                /* zero padding on every side (convolution) */
};

struct vekNeuralNetwork {
    int nlayers;               /* number of layer slots */
    int curLayer;              /* next slot filled by vekAppendLayer */
    vekNeuralLayer **layers;   /* nlayers slots, null until filled; owned */
    float learnRate;           /* 0.1 after creation */
    float weightDecay;         /* 0 after creation */
    int miniBatch;             /* samples per minibatch */
    float loss;                /* loss of the last loss-layer backward pass */
    int epoch;                 /* completed passes over the input samples */
    int iteration;             /* minibatches processed by gradient descent */
    bool verbose;              /* progress prints of gradient descent */
    vekTensor *label;          /* expected outputs of the minibatch, (mb, classes); owned */
    float *sharedBuffer;       /* two halves of sharedBufferSize floats for forward-only layers */
    long sharedBufferSize;     /* floats in one half */
    float *sharedImg2ColBuffer; /* scratch shared by forward-only layers */
    long sharedImg2ColSize;    /* bytes of that scratch */
};

/* ---------------------------------------------------------------------------------------------
 * Networks
 * ------------------------------------------------------------------------------------------- */

/* A new network of nlayers empty slots for minibatches of miniBatch samples, learnRate 0.1 and
 * everything else 0 or null. Fatal for nlayers < 0 or miniBatch < 1. Released with
 * vekDestroyNeuralNetwork. */
VEK_API vekNeuralNetwork *vekCreateNeuralNetwork(int nlayers, int miniBatch);

/* Stores layer in net->layers[curLayer] and advances curLayer; the network then owns the layer. A
 * network whose slots are all taken stops the call. */
VEK_API void vekAppendLayer(vekNeuralNetwork *net, vekNeuralLayer *layer);

/* Destroys every layer, the slots, label, the shared buffers and the record; sets *net to null.
 * Accepts a null net, a null *net and a zero-filled record. */
VEK_API void vekDestroyNeuralNetwork(vekNeuralNetwork **net);

/* ---------------------------------------------------------------------------------------------
 * Activations (vekActivationFunction); the derivatives take the activated output y
 * ------------------------------------------------------------------------------------------- */

/* max(x, 0); derivative 1 when y > 0, else 0. */
VEK_API float vekRelu(float x);
VEK_API float vekReluDeriv(float y);

/* x when x > 0, else 0.1 x (in double, rounded); derivative 1 when y > 0, else 0.1. */
VEK_API float vekLeakyRelu(float x);
VEK_API float vekLeakyReluDeriv(float y);

/* The logistic function 1 / (1 + e^-x), evaluated in double and rounded to float; it saturates to 0
 * or 1 and never fails. Derivative y (1 - y). */
VEK_API float vekSigm(float x);
VEK_API float vekSigmDeriv(float y);

/* 2 vekSigm(2x) - 1; derivative 1 - y^2 (y^2 in double, rounded). */
VEK_API float vekTanh(float x);
VEK_API float vekTanhDeriv(float y);

/* The identity; derivative 1. */
VEK_API float vekNoAct(float x);
VEK_API float vekNoActDeriv(float y);

/* ---------------------------------------------------------------------------------------------
 * Layers: records, empty and refusing callbacks
 * ------------------------------------------------------------------------------------------- */

/* A new zero-filled layer (every pointer null, every number 0, isSharedBuffer false). */
VEK_API vekNeuralLayer *vekCreateNeuralLayer(void);

/* Releases *l with every tensor, array and record it owns (data and out of a shared-buffer layer
 * without their storage) and sets *l to null; the network's label is not touched. Accepts a null
 * l, a null *l and a zero-filled record. */
VEK_API void vekDestroyNeuralLayer(vekNeuralLayer **l);

/* Do nothing. */
VEK_API void vekNoForward(vekNeuralNetwork *net, int l);
VEK_API void vekNoBackward(vekNeuralNetwork *net, int l);
VEK_API void vekNoUpdate(vekNeuralNetwork *net, int l);

/* Stop the process: "Layer does not allow derivative computation.", "Layer %d does not allow
 * Backward operation." and "Layer %d does not allow Update operation.". The callbacks of
 * forward-only layers. */
VEK_API float vekForbiddenDeriv(float y);
VEK_API void vekForbiddenBackward(vekNeuralNetwork *net, int l);
VEK_API void vekForbiddenUpdate(vekNeuralNetwork *net, int l);

/* ---------------------------------------------------------------------------------------------
 * Dense layers
 * ------------------------------------------------------------------------------------------- */

/* Fully connected layer: data and error (mb, ninput), out and outError (mb, noutput), weight and
 * weightUpdate (noutput, ninput), bias and biasUpdate (noutput). Weights are drawn in weight order
 * from the process's generator (vekRandomNormalFloat with mean 0 and deviation 2/(ninput + noutput),
 * that value itself), biases start at 0. */
VEK_API vekNeuralLayer *vekFullyConnectedLayer(vekNeuralNetwork *net, int ninput, int noutput,
                                               vekActivationFunction act, vekActivationFunction actDeriv);

/* Forward-only form: data and out are pointer tensors for the network's shared storage, weights and
 * biases are 0 for the caller to fill; backward and update refuse. */
VEK_API vekNeuralLayer *vekFullyConnectedLayerForwardOnly(vekNeuralNetwork *net, int ninput, int noutput,
                                                          vekActivationFunction act);

/* Squared loss over n outputs: data and error (mb, n). Its backward pass needs net->label. */
VEK_API vekNeuralLayer *vekSquaredLossLayer(vekNeuralNetwork *net, int n);

/* Discriminant loss: data (mb, ninput) for a minibatch of miniBatch samples; it computes only the
 * loss (no error tensor). */
VEK_API vekNeuralLayer *vekDiscriminantLossLayer(int miniBatch, int ninput);

/* out = act(data * weight^T + bias), one matrix product. */
VEK_API void vekFullyConnectedForward(vekNeuralNetwork *net, int l);

/* outError *= actDeriv(out); biasUpdate and weightUpdate become the gradients summed over the
 * minibatch (weightUpdate = outError^T * data) and error = outError * weight. */
VEK_API void vekFullyConnectedBackward(vekNeuralNetwork *net, int l);

/* The update step of the trainable layers (fully connected and convolution): with s = -lr/mb,
 * bias += s * biasUpdate and weight += s * (weightUpdate + wd * mb * weight), wd being the
 * network's weightDecay (the decay term only when wd > 0; weightUpdate then holds the sum). */
VEK_API void vekFullyConnectedUpdate(vekNeuralNetwork *net, int l);

/* Squared loss: error = data - label and net->loss = the sum of 0.5 (data - label)^2 over the
 * minibatch (not a mean). */
VEK_API void vekLossBackward(vekNeuralNetwork *net, int l);

/* Discriminant loss: net->loss from the within-class and between-class spreads of every input unit,
 * the class of sample s being the first c with label[s][c] > 0 (a sample without one is left out of
 * the class statistics and adds nothing). An empty class prints a short line on standard output. */
VEK_API void vekDiscriminantLossBackward(vekNeuralNetwork *net, int l);

/* ---------------------------------------------------------------------------------------------
 * Convolution and max pooling
 * ------------------------------------------------------------------------------------------- */

/* Convolution of ninput channel planes of xdata x ydata by nkernels kernels of kernelx x kernely,
 * with stride and zero padding pad on every side: data and error (mb, ninput, xdata, ydata), out and
 * outError (mb, nkernels, xout, yout) with xout = (xdata + 2 pad - kernelx) / xstride + 1 (yout
 * likewise), weight and weightUpdate (nkernels, ninput, kernelx, kernely), bias and biasUpdate
 * (nkernels). Weights are drawn in weight order (vekRandomNormalFloat, mean 0, deviation
 * 2 / (kx ky ninput + kx ky nkernels), that value itself), biases start at 0. Windows and strides
 * are square: kernelx != kernely or xstride != ystride is refused, as are sizes below 1, a negative
 * pad and a window larger than the padded plane. Backward needs pad 0. */
VEK_API vekNeuralLayer *vekConvolutionLayer2D(vekNeuralNetwork *net, int xdata, int ydata, int ninput, int kernelx,
                                              int kernely, int xstride, int ystride, int nkernels, int pad,
                                              vekActivationFunction act, vekActivationFunction actDeriv);

/* Forward-only form: pointer tensors for data and out, weight and bias only (0, for the caller to
 * fill), no scratch of its own (bufferSize gives the bytes it needs from the network's); backward and
 * update refuse. */
VEK_API vekNeuralLayer *vekConvolutionLayer2DForwardOnly(vekNeuralNetwork *net, int xdata, int ydata, int ninput,
                                                         int kernelx, int kernely, int xstride, int ystride,
                                                         int nkernels, int pad, vekActivationFunction act);

/* Max pooling of ninput planes of xdata x ydata by size x size windows every stride values:
 * data, error and mask (mb, ninput, xdata, ydata), out and outError (mb, ninput, xout, yout) with
 * xout = (xdata - size) / stride + 1. Sizes below 1 and a window larger than the plane are refused. */
VEK_API vekNeuralLayer *vekMaxPoolingLayer2D(vekNeuralNetwork *net, int ninput, int xdata, int ydata, int size,
                                             int stride);

/* Forward-only form: pointer tensors, no mask; backward refuses. */
VEK_API vekNeuralLayer *vekMaxPoolingLayer2DForwardOnly(vekNeuralNetwork *net, int ninput, int xdata, int ydata,
                                                        int size, int stride);

/* out = act(W * patches + bias): per sample, its patch matrix and one matrix product written into its
 * block of out. The samples are shared among OpenMP workers when the minibatch's patch matrices hold
 * more than 5,000,000 values, each product then running on its worker's thread; a minibatch of one
 * sample multiplies on the calling thread, or in blocks over OpenMP workers when it is large. */
VEK_API void vekConvolutionForward(vekNeuralNetwork *net, int l);

/* outError *= actDeriv(out); biasUpdate, weightUpdate (summed over the minibatch in sample order)
 * and error, threaded as the forward pass. A layer with pad > 0 stops with "Something wrong is not
 * right here". */
VEK_API void vekConvolutionBackward(vekNeuralNetwork *net, int l);

/* The update step of vekFullyConnectedUpdate. */
VEK_API void vekConvolutionUpdate(vekNeuralNetwork *net, int l);

/* Max pooling: out holds each window's largest value (the first in window order among equals; the
 * border beyond the last full window is not visited); mask is 1 at each chosen input and 0
 * elsewhere. Parallel over channels. */
VEK_API void vekMaxPoolingForward(vekNeuralNetwork *net, int l);

/* The same without the mask (forward-only layers). */
VEK_API void vekMaxPoolingForwardNoMask(vekNeuralNetwork *net, int l);

/* error = outError routed back to each output's chosen input (summed where windows overlap and
 * choose the same input), 0 elsewhere. Parallel over channels. */
VEK_API void vekMaxPoolingBackward(vekNeuralNetwork *net, int l);

/* ---------------------------------------------------------------------------------------------
 * Patch transforms. im is one sample: channels planes of height rows by width columns, value
 * (c, r, s) at im[(c * height + r) * width + s]; windows of k x k every stride values with zero
 * padding pad; hcol = (height + 2 pad - k) / stride + 1 and wcol likewise with width. The patch
 * matrix has channels * k * k rows, row (c * k + i) * k + j for channel c and window offset (i, j),
 * and hcol * wcol columns, column a * wcol + b for the window at output (a, b). Single-threaded.
 * ------------------------------------------------------------------------------------------- */

/* im at (c, r - pad, s - pad), or 0 when that falls outside the plane. */
VEK_API float vekImg2ColGetPixel(const float *im, int height, int width, int channels, int r, int s, int c, int pad);

/* Writes the patch matrix into col; returns the number of values written (channels k k hcol wcol). */
VEK_API int vekImg2Col(const float *im, int channels, int height, int width, int k, int stride, int pad, float *col);

/* The same matrix, copied by runs of a row (stride 1) or strided reads. */
VEK_API int vekImg2ColOptimized(const float *im, int channels, int height, int width, int k, int stride, int pad,
                                float *col);

/* Writes sample b's patch matrix into the minibatch's patch matrix of hcol wcol mb columns, sample b
 * taking columns b hcol wcol to (b + 1) hcol wcol - 1 of every row. */
VEK_API void vekImg2ColOptimizedBatch(const float *im, int channels, int height, int width, int k, int stride,
                                      int pad, int mb, int b, float *col);

/* The offset (c * height + r - pad) * width + s - pad, or -1 when it falls outside the plane. */
VEK_API int vekImg2ColGetIdx(int height, int width, int channels, int r, int s, int c, int pad);

/* The patch matrix of offsets (vekImg2ColGetIdx) into idx; returns the count written. */
VEK_API int vekImg2ColIdx(int channels, int height, int width, int k, int stride, int pad, int *idx);

/* Adds value to im at (c, r - pad, s - pad) when that is inside the plane. */
VEK_API void vekCol2ImgSetPixel(float value, float *im, int height, int width, int channels, int r, int s, int c,
                                int pad);

/* Adds every entry of the patch matrix col to the image position it was read from (positions under
 * several windows receive the sum); im is not cleared first. */
VEK_API void vekCol2Img(const float *col, int channels, int height, int width, int k, int stride, int pad, float *im);

/* ---------------------------------------------------------------------------------------------
 * Direct tensor convolutions (not used by the layers). The caller makes out with room for every
 * value written: a smaller out is refused.
 * ------------------------------------------------------------------------------------------- */

/* data (B, J, X, Y), kernel (K, J, KX, KY), hx = (KX - 1) / 2, hy = (KY - 1) / 2: for x = 0, xstride,
 * ... below X - 2 hx and y likewise, out[b][k][x / xstride][y / ystride] = the sum over j, u <= 2 hx
 * and v <= 2 hy of data[b][j][x + u][y + v] kernel[k][j][u][v], accumulated in double. */
VEK_API void vekNeuralCorrelation(const vekTensor *data, const vekTensor *kernel, int xstride, int ystride,
                                  vekTensor *out);

/* error (B, K, X, Y), kernel (K, J, KX, KY): for x below X xstride and y below Y ystride,
 * out[b][j][x][y] = the sum over u in [-hx, KX - hx), v in [-hy, KY - hy) with xi = x - u / xstride
 * and yi = y - v / ystride inside [0, X) x [0, Y) (divisions truncating toward zero), and over k, of
 * kernel[k][j][u + hx][v + hy] error[b][k][xi][yi], in single precision. */
VEK_API void vekNeuralConvolution(const vekTensor *error, const vekTensor *kernel, int xstride, int ystride,
                                  vekTensor *out);

/* ---------------------------------------------------------------------------------------------
 * Input layers. Layer 0 of a network fills each minibatch from outside data and writes the expected
 * outputs of the minibatch into net->label: row i of label is 0 but for a 1 in column c - 1 of
 * slot i's class c (classes are numbered from 1; a class of 0 or above the label's width leaves the
 * row all zero). Image tensors are (mb, channels, x, y, z), z varying fastest; images (x fastest)
 * are transposed into them. Input layers walk a sample order (sampleIdx, from idxCounter): under
 * VEK_TRAIN each time the order wraps it is reshuffled (vekShuffleIntArray, the process's rand())
 * and net->epoch advances, also in the middle of a minibatch, whose remaining slots come from the
 * new order; under any other status the walk stops at the end of the order and the remaining slots
 * keep their previous contents; a further forward pass then stops with an error until a status
 * function restarts the order. A forward pass over an empty order stops with "No samples selected
 * for status %d". The constructors copy what they are given (the caller keeps its own), accept an
 * empty selection, and do not store the layer: the caller puts it in net->layers[0]. Those that
 * create net->label replace the one the network had.
 * ------------------------------------------------------------------------------------------- */

/* Image input layer over the images of fileset, which must hold at least one file: ninput =
 * noutput = 3 when the first image is coloured, else 1 (red, green and blue planes, or the grey
 * values); xdata, ydata, zdata its sizes; data, out and outError (mb, ninput, xdata, ydata, zdata);
 * nclasses the largest file label (vekFileSetLabelsNumber); the order holds the files whose status
 * has the VEK_TRAIN bit, shuffled; status VEK_TRAIN; labelDict an empty dictionary. Creates
 * net->label (mb, nclasses). Every image it reads must have the first image's sizes and channel
 * count, else the forward pass stops naming the file and both geometries. Its forward pass rereads
 * the files of every minibatch. */
VEK_API vekNeuralLayer *vekImageLayer(vekNeuralNetwork *net, vekFileSet *fileset);

/* Image input layer without files, whose minibatch slots the caller fills (the feeding functions
 * below write out directly; its forward pass does nothing): ninput = noutput = nbands; data, out
 * and outError (mb, nbands, xsize, ysize, zsize); nclasses 0. Leaves net->label alone. */
VEK_API vekNeuralLayer *vekEmptyImageLayer(vekNeuralNetwork *net, int xsize, int ysize, int zsize, int nbands);

/* The same for forward-only networks: data and out are pointer tensors that
 * vekNetworkAllocateSharedBuffers points into the network's shared storage (feeding stops with an
 * error before that); no outError; isSharedBuffer true. */
VEK_API vekNeuralLayer *vekEmptyImageLayerForwardOnly(vekNeuralNetwork *net, int xsize, int ysize, int zsize,
                                                      int nbands);

/* Data-set input layer over a copy of Z (vekCopyDataSet(Z, true)): ninput = noutput = Z's nfeats;
 * data and out (mb, nfeats); featMean and featStdev (nfeats), the mean and the deviation
 * (denominator nsamples - 1; 0 for one sample) of each feature over all samples of Z, whatever their
 * status; the order holds the samples whose status has the VEK_TRAIN bit, shuffled; status
 * VEK_TRAIN. Creates net->label (mb, Z's nclasses). Its forward pass puts the raw features in data
 * and the normalised ones, (v - mean) / (deviation + 1e-15) in double, in out, which the next layer
 * receives; the classes are the samples' truelabel. */
VEK_API vekNeuralLayer *vekDataSetLayer(vekNeuralNetwork *net, vekDataSet *Z);

/* Raw-data input layer over copies of X (inputs, one sample per row) and Y (expected outputs, the
 * same rows): type 0; data and out (mb, X's ncols); the order 0 .. rows - 1 shuffled. Creates
 * net->label (mb, Y's ncols). Its forward pass copies row s of X into data and out and row s of Y
 * into label; its order always wraps (reshuffled, epoch advanced), whatever the status. Different
 * row counts stop with "Different number of dimensions X = %d, Y = %d.". */
VEK_API vekNeuralLayer *vekRawDataLayer(vekNeuralNetwork *net, vekMatrix *X, vekMatrix *Y);

/* The forward callbacks of the three input layers: fill the next minibatch of net->layers[l]. The
 * image layer first reshapes the next layer's data to its own shape (same element count), so it is
 * never the last layer. */
VEK_API void vekImageForward(vekNeuralNetwork *net, int l);
VEK_API void vekDataSetForward(vekNeuralNetwork *net, int l);
VEK_API void vekRawDataForward(vekNeuralNetwork *net, int l);

/* Select the files of an image layer (the samples of a data-set layer) whose status shares a bit
 * with status, in file (sample) order, shuffled when status is VEK_TRAIN, and restart the walk at
 * the first (idxCounter 0). An empty selection is accepted. */
VEK_API void vekImageLayerStatus(vekNeuralLayer *layer, unsigned int status);
VEK_API void vekDataSetLayerStatus(vekNeuralLayer *layer, unsigned int status);

/* Fill the next free slot (idxCounter) of the image layer net->layers[0]: from the image file at
 * path (a grey image for a layer of 1 channel, a coloured one, as its red, green and blue planes,
 * for 3), or from the planes R, G and B of xdata * ydata * zdata values each in voxel order (x
 * fastest; a layer of 3 channels). The image must have the layer's sizes. With mb > 1 the slot is
 * taken and the number of free slots left is returned; with mb 1 every call refills slot 0 and
 * returns 1. Stops with an error when layer 0 is not an image layer, no slot is free (see
 * vekClearEmptyImageLayerBatch) or the image does not fit the layer. */
VEK_API int vekFeedEmptyImageLayerImgPath(vekNeuralNetwork *net, const char *path);
VEK_API int vekFeedEmptyImageLayerColorImg(vekNeuralNetwork *net, int *R, int *G, int *B);

/* Frees every slot of the image layer net->layers[0]: filling restarts at slot 0. */
VEK_API void vekClearEmptyImageLayerBatch(vekNeuralNetwork *net);

/* ---------------------------------------------------------------------------------------------
 * Networks: passes, training, classification, shared storage, descriptions and printing
 * ------------------------------------------------------------------------------------------- */

/* Forward pass: for every layer in order its forward callback, then its out copied into the next
 * layer's data (nothing is copied between two shared-buffer layers, whose storage is already the
 * same). Element counts that differ stop with "The output data dimension in layer #%d and the input
 * data dimension in layer #%d do not match.\n". */
VEK_API void vekNetForward(vekNeuralNetwork *net);

/* Backward pass: vekNetLayerBackward for every layer, last to first. */
VEK_API void vekNetBackward(vekNeuralNetwork *net);

/* The backward callback of layer l, then, when l > 0 and both exist, its error copied into the
 * outError of layer l - 1 (element counts that differ stop the pass). */
VEK_API void vekNetLayerBackward(vekNeuralNetwork *net, int l);

/* The update callback of every layer, last to first. */
VEK_API void vekNetUpdateWeight(vekNeuralNetwork *net);

/* Minibatch gradient descent: epoch and iteration restart at 0; each iteration is a forward pass,
 * a backward pass and an update; runs until layer 0 has advanced epoch to nepochs (the minibatch
 * that crosses the end of the order counts for the epoch it started in). With verbose, prints
 * "Iteration: %d\n" per iteration and, per epoch, "Epoch %d/%d (error: %lf) " (the mean of
 * loss / mb over the epoch's iterations) and its time. Layer 0 must be able to advance epoch: an
 * image layer without files, or an image or data-set layer whose status is not VEK_TRAIN, is
 * refused. */
VEK_API void vekNeuralNetGradientDescent(vekNeuralNetwork *net, int nepochs);

/* The outputs of the network for the files of fileset whose status shares a bit with status: a new
 * tensor (files, V), V = values per sample of the last layer's out, whose row f holds the first E
 * values (E the second extent of that out) of file f's output; rows of files not selected are 0.
 * Layer 0 is replaced by an image layer over the set for the call and restored afterwards, as is
 * net->label. Prints "Starting batch %d (%d/%ld):\n" and "Finished in %fms\n" per minibatch on
 * standard error. The last layer needs an out tensor (a network without a loss layer). */
VEK_API vekTensor *vekNeuralNetClassifyImageSet(vekNeuralNetwork *net, vekFileSet *fileset, unsigned char status);

/* Labels the samples of Z whose status shares a bit with status, each once: label = 1 + the index
 * of the largest of the first C values of its row of the last layer's data (C its second extent;
 * ties keep the lowest index; C < 2 gives 1). The others keep their labels. Z's ntrainsamples
 * becomes vekCountSamples(Z, VEK_TRAIN). Layer 0 is replaced by a data-set layer over Z for the call
 * and restored afterwards, as is net->label. */
VEK_API void vekNeuralNetClassifyDataSet(vekNeuralNetwork *net, vekDataSet *Z, unsigned char status);

/* A new data set of the data-set layer's samples (layer 0), one per sample, holding the first
 * layers[l]->ninput values of each sample's block of layer l's data (the previous layer's output),
 * with the truelabel and status of the samples and the data set's nclasses and ntrainsamples. All
 * samples are fed once; layer 0's status is restored afterwards (its order restarts). */
VEK_API vekDataSet *vekNeuralNetDataSetFeatures(vekNeuralNetwork *net, int l);

/* Sizes the network's shared storage for its shared-buffer layers: two halves of sharedBufferSize
 * floats (the largest data or out of those layers) and a scratch of sharedImg2ColSize bytes (the
 * largest bufferSize), growing them when needed; then points the data and out of each such layer l
 * into the halves (even l reads the second half and writes the first, odd l the reverse), so each
 * output is already the next layer's input, and its buffer and ibuffer at the scratch. */
VEK_API void vekNetworkAllocateSharedBuffers(vekNeuralNetwork *net);

/* A trainable network from the JSON description at path: "n_layers", "minibatch_size" (integer),
 * "learn_rate" (real), "img_fileset" (a directory or CSV list, loaded with vekLoadFileSetFromDirOrCSV
 * with 1 level, sorted) and "layers" holding "layer_1" ... : "image_layer" over that set,
 * "conv_layer" ("kernel_size", "stride", "n_kernels", "activ_func"), "max_pooling_layer"
 * ("pool_size", "stride"), "fc_layer" ("activ_func"; as many outputs as the set's classes) and
 * "loss_layer" (squared loss over the classes). "activ_func" is "relu", "leaky_relu", "sigmoid" or
 * "tanh". Values have fixed types (a real is written with a fraction); a missing key or a value of
 * another type stops with the dictionary's messages, an unknown layer type with "Unknown layer type
 * %s in layer_%d", an unknown activation with "Unknown activation function %s". Released with
 * vekDestroyNeuralNetwork. */
VEK_API vekNeuralNetwork *vekCreateNeuralNetworkFromJson(const char *path);

/* A network from the JSON description at json_path with the trained weights of weights_path, or
 * with the layers' initial weights when weights_path is null. minibatch_size > 0 sets the minibatch,
 * otherwise the real "minibatch_size" of the description does (truncated). Layers: "image_layer"
 * over the set at fileset_path (1 level, sorted) or, when fileset_path is null, an empty image
 * layer of the description's integers "x_size", "y_size", "z_size" and "n_bands"; "conv_layer"
 * (with the optional integer "padding", 0 when absent), "max_pooling_layer" and "fc_layer" ("units"
 * outputs); "learn_rate" is optional. With forward_only, the forward-only layer forms and the shared
 * storage (vekNetworkAllocateSharedBuffers); a file-set image layer is then refused ("ForwardOnly
 * not implemented for fileset based ImageLayer"). The weights file holds raw native floats, for
 * every convolution and fully connected layer in order its biases then its weights in their tensor
 * order; each such layer's "weights_nbytes" must equal 4 x (its weights + biases), else the line
 * "Allocated %d bytes but expected %d on layer %d\n" is printed on standard output and the process
 * exits with status -1; a file too short stops with "Could not read %ld bytes of layer %d from %s".
 * Creates net->label (mb, noutput of the last layer) when no input layer did. Other errors as
 * vekCreateNeuralNetworkFromJson ("loss_layer" is not a layer type of this builder). */
VEK_API vekNeuralNetwork *vekCreateWeightedNeuralNetworkFromJson(const char *json_path, const char *weights_path,
                                                                 const char *fileset_path, int minibatch_size,
                                                                 bool forward_only);

/* Standard output: "General params:", the number of layers, learning rate ("%.2f") and minibatch
 * size, "Layers:", then each layer's line (vekPrintNeuralLayer) and a newline. */
VEK_API void vekPrintNeuralNet(const vekNeuralNetwork *net);

/* One layer's description on standard output, by its type (a custom layer for types 0 and unknown);
 * shapes are printed by vekPrintTensorDim, so each ends in a newline. */
VEK_API void vekPrintNeuralLayer(const vekNeuralLayer *layer);
VEK_API void vekPrintConvolutionalLayer(const vekNeuralLayer *layer);
VEK_API void vekPrintFullyConnectedLayer(const vekNeuralLayer *layer);
VEK_API void vekPrintMaxPoolingLayer(const vekNeuralLayer *layer);
VEK_API void vekPrintLossLayer(const vekNeuralLayer *layer);
VEK_API void vekPrintDataSetLayer(const vekNeuralLayer *layer);
VEK_API void vekPrintImageLayer(const vekNeuralLayer *layer);
VEK_API void vekPrintCustomLayer(const vekNeuralLayer *layer);

/* The values of T on standard output through vekPrintMatrix: a 1-D tensor as one column, a 2-D one
 * as its matrix, a 3-D one as "[", the matrix of each slice along its first extent, "]"; nothing
 * for a null tensor or one of 4 dimensions or more. */
VEK_API void vekPrintTensor(const vekTensor *T);

/* A new grey image tiling a (B, C, X, Y) tensor: B X columns by C Y rows, pixel (b X + x, c Y + y)
 * being T[b][c][x][y] truncated toward zero (NaN gives 0, values beyond the int range saturate). */
VEK_API vekImage *vekBatchToImage(const vekTensor *T);

/* ---------------------------------------------------------------------------------------------
 * Convolutional networks of kernel banks: a fixed feature extractor for multiband images. An
 * optional input normalisation, then per layer a filtering by a bank of multiband kernels, an
 * activation, an optional pooling with a stride and an optional normalisation. A multi-scale
 * network applies one network per image scale and stacks the outputs as bands.
 *
 * Stage geometry: stage 0 is the input, stage 1 follows the input normalisation, and layer i owns
 * stages 2 + 3i (after filtering), 3 + 3i (after pooling and stride) and 4 + 3i (after its
 * normalisation). Every operator shrinks by its adjacency's frame (twice its largest displacement
 * per axis). A network is ready to apply once it has kernel banks, adjacencies
 * (vekCreateAdjRelAlongNetwork) and index matrices (vekMImageIndexMatrices); every reader does
 * all three. A network owns everything it points to. Errors are fatal (vekError).
 * ------------------------------------------------------------------------------------------- */

typedef struct vekConvNetwork {
    int nlayers;                 /* at least 1 */
    int nstages;                 /* 3 nlayers + 2 */
    vekAdjRel *input_norm_adj;   /* input normalisation neighbourhood, null when none */
    int input_norm_adj_param;    /* its box side; 0: no input normalisation */
    int input_xsize, input_ysize, input_zsize; /* accepted image size; input_zsize 1 means 2-D */
    int input_nbands;            /* accepted band count */
    vekMMKernel **k_bank;        /* per layer: the kernel bank */
    int *k_bank_adj_param;       /* per layer: kernel box side */
    int *nkernels;               /* per layer: kernels, the band count of its output */
    vekAdjRel **pooling_adj;     /* per layer: pooling neighbourhood, null when none */
    int *pooling_adj_param;      /* per layer: its box side; 0: no pooling */
    int *stride;                 /* per layer: subsampling step */
    float *alpha;                /* per layer: pooling exponent; 100 or more: max pooling */
    vekAdjRel **norm_adj;        /* per layer: normalisation neighbourhood, null when none */
    int *norm_adj_param;         /* per layer: its box side; 0: no normalisation */
    vekMatrix **img_ind;         /* per layer: index matrix (see vekMImageIndicesToMatrix) */
    int rescale;                 /* nonzero: the output is brought back to the input size */
    int with_weights;            /* 1: kernel banks are stored with the network */
    float *activ_thres;          /* per layer: activation threshold, -1000000.0 after creation */
    int *activ_option;           /* per layer: 0 fixed threshold, 1 per-band threshold (at 0) */
} vekConvNetwork;

typedef struct vekMSConvNetwork {
    int nscales;                 /* at least 1 */
    float *reduction_factor;     /* per scale: the image is resized by it before that scale's network */
    vekAdjRel *output_norm_adj;  /* output normalisation neighbourhood, null when none */
    float output_norm_adj_param; /* its box side; 0 or less: none */
    vekConvNetwork **convnet;    /* per scale: the network, owned */
} vekMSConvNetwork;

/* A zero-filled network of nlayers layers (nstages set, every activ_thres -1000000.0). Released
 * with vekDestroyConvNetwork, which destroys everything the network points to and nulls *net; it
 * accepts a null net, a null *net and a zero-filled record. */
VEK_API vekConvNetwork *vekCreateConvNetwork(int nlayers);
VEK_API void vekDestroyConvNetwork(vekConvNetwork **net);

/* A multi-scale record of nscales null networks and zero factors; the destroy releases every
 * network, the factors and the output adjacency and nulls *msnet. */
VEK_API vekMSConvNetwork *vekCreateMSConvNetwork(int nscales);
VEK_API void vekDestroyMSConvNetwork(vekMSConvNetwork **msnet);

/* The architecture on standard output. */
VEK_API void vekPrintConvNetArch(const vekConvNetwork *net);

/* Readers. vekReadConvNetwork picks the form by extension (".convnet" or ".json"; any other is
 * "Invalid extension: %s"). The CONVNET form is keyword lines then, with WITH_WEIGHTS 1, one binary
 * kernel bank per layer (vekWriteMMKernelFILE); WITH_WEIGHTS 0 gives random banks, any other value
 * is refused. A stored bank must fit its layer (displacements of the k x k (x k) box, input bands,
 * kernels): "Invalid kernel bank for layer %d". In JSON every number is a real; the optional
 * "weight" names a bank file relative to the JSON file's directory. Each reader returns a network
 * ready to apply, owned by the caller. The FILE form reads one block at the stream's position. */
VEK_API vekConvNetwork *vekReadConvNetwork(const char *path);
VEK_API vekConvNetwork *vekReadConvNetworkFILE(FILE *fp);
VEK_API vekConvNetwork *vekReadConvNetworkJson(const char *path);
/* A network from a JSON description already read; dict is not changed. A "weight" entry is opened
 * as given (relative to the working directory). */
VEK_API vekConvNetwork *vekCreateConvNetworkFromDict(vekDict *dict);

/* Writers of the CONVNET form (one block; the FILE form writes at the stream's position). */
VEK_API void vekWriteConvNetwork(const vekConvNetwork *net, const char *path);
VEK_API void vekWriteConvNetworkFILE(const vekConvNetwork *net, FILE *fp);

/* MSCONVNET files: "MSCONVNET", "NSCALES", "REDUCTION_FACTOR", "OUTPUT_NORM_ADJ_PARAM", then one
 * CONVNET block per scale. The reader checks that every scale's network accepts the image the
 * first scale's size implies. */
VEK_API vekMSConvNetwork *vekReadMSConvNetwork(const char *path);
VEK_API void vekWriteMSConvNetwork(const vekMSConvNetwork *msnet, const char *path);

/* Replaces every layer's bank by one read from fp (layer order), each checked against its layer. */
VEK_API void vekLoadKernelBanks(vekConvNetwork *net, FILE *fp);
/* Replaces every layer's bank by vekRandomMMKernel over the layer's box (draws from rand()). */
VEK_API void vekCreateRandomKernelBanks(vekConvNetwork *net);
/* Builds (or rebuilds) the input, pooling and normalisation boxes from their sizes. */
VEK_API void vekCreateAdjRelAlongNetwork(vekConvNetwork *net);

/* Fills xsize, ysize, zsize and nbands (nstages entries each) with the stage geometry and returns
 * whether it is valid: every stage at least 1 in size and bands, and every layer's patch matrix
 * (voxels of stage 2 + 3i times displacements times bands) below 2^29 values. A layer without a
 * bank counts its k x k (x k) box. */
VEK_API bool vekImageDimensionsAlongNetwork(const vekConvNetwork *net, int *xsize, int *ysize, int *zsize,
                                            int *nbands);
VEK_API bool vekValidArchitecture(const vekConvNetwork *net);

/* The index matrix of a filter with adjacency F over images shaped like mimg (only its geometry is
 * read): one row per (band b, displacement j), row b F->n + j, one column per output voxel (x from
 * F->bx below xsize - F->bx by stride, likewise y, and z by stride for volumes), entry
 * b N + p + F->dq[j] as a float (exact below 2^24). Parallel over bands. */
VEK_API vekMatrix *vekMImageIndicesToMatrix(const vekMImage *mimg, const vekFastAdjRel *F, int stride);
/* Builds img_ind of every layer; an invalid geometry stops with "High network parameters ...". */
VEK_API void vekMImageIndexMatrices(vekConvNetwork *net);

/* A new network: net1's layers then net2's (parameters, and copies of the banks when with_weights
 * is 1). Without adjacencies or index matrices: the caller finishes it. */
VEK_API vekConvNetwork *vekMergeConvNetwork(const vekConvNetwork *net1, const vekConvNetwork *net2);
/* A new, finished network of net's first nlayers layers (1 to net->nlayers). */
VEK_API vekConvNetwork *vekCopyFirstLayersConvNetwork(const vekConvNetwork *net, int nlayers);

/* ---- Application ---- */

/* The network's output for mimg (its size and bands must be the network's input); a new image
 * owned by the caller, mimg unchanged. Each layer is one gather of the patch matrix and one matrix
 * product. A stride above 1 without pooling keeps the voxels 0, s, 2s, ... of the activated image.
 * With rescale, the output is enlarged back to the input size (zero frames, interpolation). */
VEK_API vekMImage *vekApplyConvNetwork(vekMImage *mimg, const vekConvNetwork *net);
/* Every scale's output resized to mimg's size, the bands of all scales stacked in scale order,
 * then the optional output normalisation. Prints progress and timings on standard output. */
VEK_API vekMImage *vekApplyMSConvNetwork(vekMImage *mimg, const vekMSConvNetwork *msnet);

/* Divisive normalisation: each interior voxel divided by the norm of its neighbourhood over all
 * bands (0 where that norm is at most 1e-7). The result is shrunk by A's frame. Parallel. */
VEK_API vekMImage *vekNormalizeMImage(const vekMImage *mimg, const vekAdjRel *A);
/* Contrast normalisation: (v - mean) / deviation over the neighbourhood's values in all bands
 * (deviation with c - 1), 0 where the deviation is at most 1e-7. Shrunk as above. Parallel. */
VEK_API vekMImage *vekNormalizeContrastMImage(const vekMImage *mimg, const vekAdjRel *A);

/* The filtered image of the given size and bands: values gathered through ind (vekGetVoxelValueMatrix),
 * optionally whitened (vekCentralizePatch and the bank's W), multiplied by the bank, minus each
 * kernel's bias. */
VEK_API vekMImage *vekMMLinearFilterConvNetwork(const vekMImage *mimg, const vekMatrix *ind, const vekMMKernel *K,
                                                int xsize, int ysize, int zsize, int nbands);
/* A matrix of ind's shape holding band e / N at voxel e % N of mimg for every stored position e
 * (N the voxel count); a position outside the image is fatal. Parallel. */
VEK_API vekMatrix *vekGetVoxelValueMatrix(const vekMatrix *ind, const vekMImage *mimg);
/* In place, per column of X (D rows): centre it, divide by sqrt((S + 0.1) / (D - 1)) (S its sum of
 * squares), then subtract mean[r] from row r. */
VEK_API void vekCentralizePatch(const float *mean, vekMatrix *X);

/* In place: v <- max(v - thres, 0), and v <- max(v, 0). Parallel. */
VEK_API void vekActivateByThres(vekMImage *mimg, float thres);
VEK_API void vekActivateByBandThres(vekMImage *mimg);

/* Pooling over A at the voxels bx, bx + stride, ... (likewise y, z): the maximum when alpha >= 100,
 * otherwise (sum v^alpha)^(1/alpha). Output sizes ceil((size - 2 b) / stride); a stride below 1
 * is the fatal "Stride %d must be at least 1". Parallel. */
VEK_API vekMImage *vekPooling(const vekMImage *mimg, const vekAdjRel *A, int stride, float alpha);
/* Stops with "%s in layer %d" at the first value that is not a number. */
VEK_API void vekVerifyNan(const char *msg, const vekMImage *mimg, int layer);

/* ---- Kernel learning ---- */

/* nsamples well-spread patches of mimg (after the network's input normalisation) as a data set:
 * features band-major over the first layer's kernel adjacency, id the voxel, status VEK_TRAIN,
 * a copy of mimg as reference data. A candidate must be drawn 100 times (rand()) before it is
 * taken, and no two patches lie within half the kernel's reach on every axis. Fewer than asked
 * prints the warning "Could select %d from %d required samples". */
VEK_API vekDataSet *vekSelectPatches(const vekMImage *mimg, const vekConvNetwork *net, int nsamples);
/* A bank of the cluster roots of an optimum-path-forest clustering of Z (about 500 samples used
 * above 500), optionally whitened (the bank keeps W and the mean). Changes Z's distance function
 * and statuses. */
VEK_API vekMMKernel *vekUnsupLearnKernelsFromDataSet(vekDataSet *Z, const vekAdjRel *A, bool whitening,
                                                     float kmax_perc);
/* Banks of the final centroids of k-means, k-medoids and spherical k-means (at most 50
 * iterations); nkernels below 2 is refused. */
VEK_API vekMMKernel *vekUnsupLearnKernelsByKmeansFromDataSet(vekDataSet *Z, const vekAdjRel *A, int nkernels,
                                                             bool whitening);
VEK_API vekMMKernel *vekUnsupLearnKernelsByKmedoidsFromDataSet(vekDataSet *Z, const vekAdjRel *A, int nkernels,
                                                               bool whitening);
VEK_API vekMMKernel *vekUnsupLearnKernelsBySphericalKmeansFromDataSet(vekDataSet *Z, const vekAdjRel *A,
                                                                      int nkernels, bool whitening);
/* One-layer networks only: learn a bank from nsamples patches of mimg and make it the first
 * layer's (nkernels[0] follows; the adjacency and index matrix stay). */
VEK_API void vekUnsupLearnKernels(vekMImage *mimg, vekConvNetwork *net, int nsamples, bool whitening,
                                  float kmax_perc);
VEK_API void vekUnsupLearnKernelsByKmeans(vekMImage *mimg, vekConvNetwork *net, int nsamples, int nkernels,
                                          bool whitening);
VEK_API void vekUnsupLearnKernelsByKmedoids(vekMImage *mimg, vekConvNetwork *net, int nsamples, int nkernels,
                                            bool whitening);
/* One-layer networks only: nkernels[0] selected patches become the first layer's kernels. */
VEK_API void vekSelectRandomKernels(vekMImage *mimg, vekConvNetwork *net, bool whitening);
/* One-versus-all linear SVM (C 100000) hyperplanes of Z's classes, a new array of Z->nclasses
 * (free each feat and the array); *score gets the sum of the classification values. Z's distance
 * becomes 1 and its statuses VEK_TEST. */
VEK_API vekSVMHyperplane *vekSupLearnKernelsFromDataSet(vekDataSet *Z, float *score);
/* bands[i / n][i % n] = h->feat[i] for every weight. */
VEK_API void vekConvertHyperplaneInKernelBand(const vekSVMHyperplane *h, float **bands, int n);

VEK_END_DECLS

#endif
