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
 * Threads: the matrix products run on the BLAS and its own threads; the convolution and pooling
 * operations fan out over OpenMP workers as their comments say, and call the activation callbacks
 * from those workers, so callbacks must keep no shared state. A network is used by one thread at a
 * time. Results do not depend on the number of threads. */
#ifndef VEK_DEEP_LEARNING_H
#define VEK_DEEP_LEARNING_H

#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekDict.h"
#include "vekFileSet.h"
#include "vekMatrix.h"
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
typedef enum vekNeuralLayerType {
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
 * sample multiplies on the BLAS's own threads. */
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

VEK_END_DECLS

#endif
