// Input layers of the neural networks: images of a file set, minibatch slots filled by the caller,
// the feature vectors of a data set and a pair of matrices. Each fills the first tensors of a
// minibatch and the network's label rows while it walks its sample order.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/detail/memory.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "features/detail/layers.hpp"
#include "image/detail/imagefile.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDeepLearning.h"
#include "vekDialog.h"
#include "vekImageFile.h"
#include "vekNumerical.h"

namespace vek::detail {
namespace {

// net->label replaced by a zero (mb, cols) tensor.
void replaceLabel(vekNeuralNetwork *net, int cols, const char *function) {
    // The label tensor belongs to the network, not to the layer, so building a second labelled
    // input layer discards the label rows set up for the first.
    vekDestroyTensor(&net->label);
    // A negative class count becomes 0 columns; labelRows accepts such an empty tensor, and
    // setClass then writes nothing.
    net->label = tensor2(net->miniBatch, std::max(cols, 0), function);
}

// The positions i < n for which selected(i) holds, in order; shuffled under VEK_TRAIN.
template <typename Selected>
vekIntArray *sampleOrder(long n, unsigned status, Selected &&selected) {
    // Two passes: the first counts the matches so that the array has the exact size, the second
    // fills it. selected(i) must therefore give the same answer both times, or the writes would no
    // longer match the allocated length.
    long count = 0;
    for (long i = 0; i < n; i++) count += selected(i) ? 1 : 0;
    vekIntArray *order = vekCreateIntArray(count);
    long k = 0;
    for (long i = 0; i < n; i++) {
        if (selected(i)) order->val[k++] = static_cast<int>(i);
    }
    // The test is for equality, while the callers select by mask: a status that combines VEK_TRAIN
    // with other bits picks the training samples too, but leaves them in index order.
    if (status == VEK_TRAIN) vekShuffleIntArray(order->val, static_cast<int>(count));
    return order;
}

vekIntArray *fileOrder(const vekFileSet *fs, unsigned status) {
    // The status is a bit mask, so a file is taken when it shares at least one bit with it. The
    // cast keeps the low eight bits, so that a negative status cannot match higher bits of the
    // mask through sign extension.
    return sampleOrder(fs->n, status, [&](long i) { return (static_cast<unsigned char>(fs->files[i]->status) & status) != 0; });
}

vekIntArray *datasetOrder(const vekDataSet *Z, unsigned status) {
    return sampleOrder(Z->nsamples, status, [&](long i) { return (Z->sample[i].status & status) != 0; });
}

// A new walk over `order` from its first sample.
void restartWalk(vekNeuralLayer *layer, vekIntArray *order, unsigned status) {
    // The layer owns its order: the old one is freed here and the new one is taken over, so the
    // caller must not free it. The network's epoch is left as it was.
    vekDestroyIntArray(&layer->sampleIdx);
    layer->sampleIdx = order;
    layer->status = static_cast<int>(status);
    layer->idxCounter = 0;
}

// The sample order of an input layer, which must still have a sample to feed.
const int *requireOrder(const vekNeuralLayer *L, const char *function) {
    // An empty order gets its own message, because a data set or file set without a sample of the
    // wanted status still yields a valid layer; the problem shows up at the first forward pass.
    if (L->sampleIdx == nullptr || L->sampleIdx->n == 0) {
        vekError("No samples selected for status %d", function, L->status);
    }
    // A walk that does not wrap ends with idxCounter equal to n. The next forward pass stops here
    // until one of the status functions installs a new order and sets the counter back to 0.
    if (L->idxCounter < 0 || L->idxCounter >= L->sampleIdx->n) {
        vekError("The %ld samples selected for status %d have all been fed: select them again", function,
                 L->sampleIdx->n, L->status);
    }
    return L->sampleIdx->val;
}

// Moves the walk one sample on. At the end of the order a training walk (or one that always wraps)
// reshuffles it, starts again and advances the network's epoch; any other walk stops there, and
// false says so.
bool advance(vekNeuralNetwork *net, vekNeuralLayer *L, bool alwaysWrap) {
    // With 3 samples the counter goes 0, 1, 2; the third call raises it to 3, which is past the
    // end, and the code below decides between wrapping and stopping.
    if (++L->idxCounter < L->sampleIdx->n) return true;
    if (!alwaysWrap && L->status != VEK_TRAIN) return false;
    // The shuffle works in place, so the order pointer that a forward pass took from requireOrder
    // before its loop stays valid when the walk wraps in the middle of a minibatch.
    vekShuffleIntArray(L->sampleIdx->val, static_cast<int>(L->sampleIdx->n));
    L->idxCounter = 0;
    net->epoch++;
    return true;
}

// The network's label tensor, which must have one row per sample of the minibatch.
struct LabelRows {
    float *val;
    int cols;

    // Row i all zero but for a 1 in column cls - 1; a class outside 1..cols leaves it zero.
    void setClass(int i, int cls) const {
        // Clearing the whole row first matters because the tensor is reused from one minibatch to
        // the next: the 1 of the previous sample would otherwise stay. With 3 columns, class 2
        // gives 0 1 0, and class 0 or 4 gives 0 0 0.
        float *row = val + static_cast<long>(i) * cols;
        std::fill_n(row, cols, 0.0f);
        if (cls >= 1 && cls <= cols) row[cls - 1] = 1.0f;
    }
    float *row(int i) const { return val + static_cast<long>(i) * cols; }
};

// Gives a view into net->label, without copying: writes through it change the network's tensor,
// and it must not outlive a call to replaceLabel. A null value pointer is accepted when the tensor
// has no elements, which is the case with 0 classes.
LabelRows labelRows(const vekNeuralNetwork *net, const char *function) {
    const vekTensor *T = net->label;
    requireArg(T, "Label tensor", function);
    if (T->ndimension != 2 || T->dimension[0] != net->miniBatch || (T->n > 0 && T->val == nullptr)) {
        vekError("The label tensor %s does not have one row per sample of the minibatch of %d", function,
                 shapeText(T).c_str(), net->miniBatch);
    }
    return {T->val, T->dimension[1]};
}

int channelsOf(const vekImage *img) { return imageChannels(img); }

// Every image a layer takes must have its geometry.
void requireGeometry(const vekImage *img, const vekNeuralLayer *L, const char *name, const char *function) {
    // This has to run before imageToSlot, which loops over the image's own sizes: a larger image
    // would write beyond its slot into the next sample or past the end of the tensor.
    if (img->xsize != L->xdata || img->ysize != L->ydata || img->zsize != L->zdata || channelsOf(img) != L->ninput) {
        vekError("Image %s is %d x %d x %d with %d channel(s), but the layer takes %d x %d x %d with %d channel(s)",
                 function, name, img->xsize, img->ysize, img->zsize, channelsOf(img), L->xdata, L->ydata, L->zdata,
                 L->ninput);
    }
}

// Writes nplanes planes given in voxel order (x fastest) into one minibatch slot of a
// (channels, x, y, z) block (z fastest), one transposing pass: value(p, c) is the value of channel
// c at voxel p.
template <typename Value>
void voxelsToSlot(int X, int Y, int Z, int nplanes, float *slot, Value &&value) {
    // plane is the number of voxels in one channel, and so the distance between the same voxel of
    // two successive channels in the slot.
    const long plane = static_cast<long>(X) * Y * Z;
    long p = 0;
    for (int z = 0; z < Z; z++) {
        for (int y = 0; y < Y; y++) {
            for (int x = 0; x < X; x++, p++) {
                // p counts voxels in source order while q is recomputed for the target order. For
                // a 2 x 3 x 4 image, voxel (1, 0, 2) is p = 1 + 0 + 2 * 6 = 13 and q = (1 * 3 + 0)
                // * 4 + 2 = 14; its value in channel 1 goes to 24 + 14 = 38.
                const long q = (static_cast<long>(x) * Y + y) * Z + z;
                for (int c = 0; c < nplanes; c++) slot[c * plane + q] = value(p, c);
            }
        }
    }
}

// An image into a slot: its grey values, or its red, green and blue planes.
void imageToSlot(const vekImage *img, float *slot) {
    if (!vekIsColorImage(img)) {
        voxelsToSlot(img->xsize, img->ysize, img->zsize, 1, slot,
                     [&](long p, int) { return static_cast<float>(img->val[p]); });
        return;
    }
    // The normalization value comes from the maximum of this image, so it is worked out for each
    // image separately and not once for the whole set.
    const int N = static_cast<int>(vekNormalizationValue(vekMaximumValue(img)));
    vekColor rgb{};
    long last = -1;
    voxelsToSlot(img->xsize, img->ysize, img->zsize, 3, slot, [&](long p, int c) {
        // voxelsToSlot asks for the three channels of a voxel one after the other, so the
        // conversion is done at c = 0 and reused for c = 1 and 2. Starting last at -1 forces it
        // for voxel 0.
        if (p != last) {
            rgb = vekYCbCrtoRGB(vekColor{{img->val[p], img->Cb[p], img->Cr[p]}, 0.0f}, N);
            last = p;
        }
        return static_cast<float>(rgb.val[c]);
    });
}

long slotValues(const vekNeuralLayer *L) {
    // The cast comes first so that the whole product is computed in long, not in int.
    return static_cast<long>(L->ninput) * L->xdata * L->ydata * L->zdata;
}

vekNeuralLayer *emptyImageLayer(vekNeuralNetwork *net, int xsize, int ysize, int zsize, int nbands, bool forwardOnly,
                                const char *function) {
    requireNetwork(net, function);
    if (xsize < 1 || ysize < 1 || zsize < 1 || nbands < 1) {
        vekError("Invalid image geometry %d x %d x %d with %d band(s)", function, xsize, ysize, zsize, nbands);
    }
    const int mb = net->miniBatch;
    LayerOwner L(vekCreateNeuralLayer());
    L->type = VEK_IMAGE_LAYER;
    L->ninput = L->noutput = nbands;
    L->xdata = xsize;
    L->ydata = ysize;
    L->zdata = zsize;
    L->status = VEK_TRAIN;
    // Forward does nothing because the feed functions write straight into this layer's out tensor
    // before the network runs.
    L->forward = vekNoForward;
    L->backward = vekNoBackward;
    L->update = vekNoUpdate;
    L->data = tensor5(mb, nbands, xsize, ysize, zsize, function, forwardOnly);
    L->out = tensor5(mb, nbands, xsize, ysize, zsize, function, forwardOnly);
    if (forwardOnly) {
        L->isSharedBuffer = true;
    } else {
        // The error tensor exists only in the trainable variant; a forward-only layer has no
        // outError allocated here.
        L->outError = tensor5(mb, nbands, xsize, ysize, zsize, function);
    }
    return L.release();
}

// Layer 0 of the network, which must be an image layer with a free slot: the slot to fill.
float *freeSlot(vekNeuralNetwork *net, const char *function) {
    vekNeuralLayer *L = layerAt(net, 0, function);
    if (L->type != VEK_IMAGE_LAYER) vekError("Layer 0 is not an image layer (type %d)", function, L->type);
    const int mb = net->miniBatch;
    // In this kind of layer idxCounter counts filled minibatch slots, not positions in a sample
    // order.
    if (L->idxCounter < 0 || L->idxCounter >= mb) {
        vekError("The %d slots of the minibatch are full: clear the batch first", function, mb);
    }
    // Slots lie in out, one after the other: with 2 slots taken, the pointer returned is 2 *
    // slotValues(L) floats into it. The feeds leave the data tensor untouched.
    float *out = valuesOf(L->out, mb * slotValues(L), "out", 0, function);
    return out + L->idxCounter * slotValues(L);
}

// Takes the slot just filled: the free slots left (with a single slot, every feed refills it).
int takeSlot(vekNeuralNetwork *net) {
    const int mb = net->miniBatch;
    // The counter stays at 0 for a minibatch of one, so freeSlot never reports it full and no
    // clearing is needed between images. With 4 slots the successive feeds return 3, 2, 1 and 0,
    // and a fifth needs vekClearEmptyImageLayerBatch first.
    if (mb == 1) return 1;
    vekNeuralLayer *L = net->layers[0];
    L->idxCounter++;
    return mb - L->idxCounter;
}

} // namespace

int imageChannels(const vekImage *img) { return vekIsColorImage(img) ? 3 : 1; }

// Builds the layer around an image that is already loaded, from which only the geometry and
// channel count are taken. The network and file set must have been checked by the caller, as
// vekImageLayer does.
vekNeuralLayer *imageLayerOver(vekNeuralNetwork *net, vekFileSet *fileset, const vekImage *first,
                               const char *function) {
    const int mb = net->miniBatch, channels = channelsOf(first);
    LayerOwner L(vekCreateNeuralLayer());
    L->type = VEK_IMAGE_LAYER;
    L->ninput = L->noutput = channels;
    L->xdata = first->xsize;
    L->ydata = first->ysize;
    L->zdata = first->zsize;
    L->data = tensor5(mb, channels, L->xdata, L->ydata, L->zdata, function);
    L->out = tensor5(mb, channels, L->xdata, L->ydata, L->zdata, function);
    L->outError = tensor5(mb, channels, L->xdata, L->ydata, L->zdata, function);
    // The layer walks its own copy of the file set, so vekImageLayerStatus selects from the
    // statuses held in that copy.
    L->fileset = vekCopyFileSet(fileset);
    // The largest label is the class count: labels run 1..C, and a label row has a column for each.
    L->nclasses = vekFileSetLabelsNumber(fileset);
    L->labelDict = vekCreateDict();
    L->status = VEK_TRAIN;
    // The initial walk covers the training files. If there are none the order is empty, and
    // another status must be selected before the first forward pass.
    L->sampleIdx = fileOrder(fileset, VEK_TRAIN);
    L->forward = vekImageForward;
    L->backward = vekNoBackward;
    L->update = vekNoUpdate;
    replaceLabel(net, L->nclasses, function);
    return L.release();
}

} // namespace vek::detail

using namespace vek::detail;

vekNeuralLayer *vekImageLayer(vekNeuralNetwork *net, vekFileSet *fileset) {
    constexpr const char *function = "vekImageLayer";
    requireNetwork(net, function);
    requireFileSet(fileset, function);
    if (fileset->n < 1) vekError("The file set holds no image", function);
    // The first file is read just to size the tensors; its pixels are read again when the walk
    // reaches it. The path is passed as an argument to "%s" so that a percent sign in it is not
    // taken as a format.
    ImagePtr first(vekReadImageByExt("%s", fileset->files[0]->path));
    return imageLayerOver(net, fileset, first.get(), function);
}

vekNeuralLayer *vekEmptyImageLayer(vekNeuralNetwork *net, int xsize, int ysize, int zsize, int nbands) {
    return emptyImageLayer(net, xsize, ysize, zsize, nbands, false, "vekEmptyImageLayer");
}

vekNeuralLayer *vekEmptyImageLayerForwardOnly(vekNeuralNetwork *net, int xsize, int ysize, int zsize, int nbands) {
    return emptyImageLayer(net, xsize, ysize, zsize, nbands, true, "vekEmptyImageLayerForwardOnly");
}

vekNeuralLayer *vekDataSetLayer(vekNeuralNetwork *net, vekDataSet *Z) {
    constexpr const char *function = "vekDataSetLayer";
    requireNetwork(net, function);
    requireRecord(Z, function, "DataSet");
    const int mb = net->miniBatch, nfeats = Z->nfeats;
    LayerOwner L(vekCreateNeuralLayer());
    L->type = VEK_DATASET_LAYER;
    L->ninput = L->noutput = nfeats;
    L->data = tensor2(mb, nfeats, function);
    L->out = tensor2(mb, nfeats, function);
    const int one[] = {nfeats};
    // One mean and one deviation per feature, filled below and used by vekDataSetForward to
    // standardize its output.
    L->featMean = makeTensor(1, one, function);
    L->featStdev = makeTensor(1, one, function);
    L->dataset = vekCopyDataSet(Z, true);
    L->nclasses = Z->nclasses;
    const vekDataSet *C = L->dataset;
    // The statistics run over all the samples of the copy, whatever their status, so switching
    // status later does not change the scaling. An empty data set skips the loop, which would
    // otherwise divide by 0.
    const int n = C->nsamples;
    for (int f = 0; f < nfeats && n > 0; f++) {
        // Sums are kept in double and narrowed to float at the end, to limit rounding over many
        // samples. Values 2, 4 and 6 give a mean of 4, squared differences adding up to 8, and a
        // deviation of sqrt(8 / 2) = 2.
        double sum = 0.0;
        for (int s = 0; s < n; s++) sum += C->sample[s].feat[f];
        const double mean = sum / n;
        double sq = 0.0;
        for (int s = 0; s < n; s++) {
            const double d = C->sample[s].feat[f] - mean;
            sq += d * d;
        }
        L->featMean->val[f] = static_cast<float>(mean);
        // One sample has no spread: its deviation is 0 rather than 0/0.
        L->featStdev->val[f] = n > 1 ? static_cast<float>(std::sqrt(sq / (n - 1))) : 0.0f;
    }
    L->status = VEK_TRAIN;
    L->sampleIdx = datasetOrder(C, VEK_TRAIN);
    L->forward = vekDataSetForward;
    L->backward = vekNoBackward;
    L->update = vekNoUpdate;
    replaceLabel(net, Z->nclasses, function);
    return L.release();
}

vekNeuralLayer *vekRawDataLayer(vekNeuralNetwork *net, vekMatrix *X, vekMatrix *Y) {
    constexpr const char *function = "vekRawDataLayer";
    requireNetwork(net, function);
    requireMatrix(X, function, "X");
    requireMatrix(Y, function, "Y");
    // Row s of X is the input whose expected output is row s of Y, so both must have the same
    // number of rows.
    if (X->nrows != Y->nrows) {
        vekError("Different number of dimensions X = %d, Y = %d.", function, X->nrows, Y->nrows);
    }
    const int mb = net->miniBatch;
    LayerOwner L(vekCreateNeuralLayer());
    L->data = tensor2(mb, X->ncols, function);
    L->out = tensor2(mb, X->ncols, function);
    L->X = vekCopyMatrix(X);
    L->Y = vekCopyMatrix(Y);
    L->status = VEK_TRAIN;
    // The range includes its last value, hence nrows - 1; a matrix without rows would ask for 0 to
    // -1 and gets an empty order instead.
    L->sampleIdx = X->nrows > 0 ? vekIntRange(0, X->nrows - 1, 1) : vekCreateIntArray(0);
    vekShuffleIntArray(L->sampleIdx->val, static_cast<int>(L->sampleIdx->n));
    L->forward = vekRawDataForward;
    L->backward = vekNoBackward;
    L->update = vekNoUpdate;
    // Here a label row holds the expected outputs of a sample, one column for each column of Y,
    // not a class marked by a 1.
    replaceLabel(net, Y->ncols, function);
    return L.release();
}

// Reads the next images of the walk from disk, one per minibatch slot, and stores each in both
// data and out with its class in the label row. The position is kept in idxCounter, so successive
// calls continue through the order.
void vekImageForward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekImageForward";
    vekNeuralLayer *L = layerAt(net, l, function);
    if (l + 1 >= net->nlayers) vekError("The image layer %d has no next layer to feed", function, l);
    vekNeuralLayer *next = layerAt(net, l + 1, function);
    requireFileSet(L->fileset, function);
    const int mb = net->miniBatch;
    requireArg(next->data, "Next layer's data", function);
    // The next layer's data must have the five-dimensional image shape before it is fed, which is
    // why an image layer cannot be the last one.
    vekReshapeTensor(next->data, 5, mb, L->ninput, L->xdata, L->ydata, L->zdata);
    const long slot = slotValues(L);
    float *data = valuesOf(L->data, mb * slot, "data", l, function);
    float *out = valuesOf(L->out, mb * slot, "out", l, function);
    const LabelRows labels = labelRows(net, function);
    const int *order = requireOrder(L, function);
    for (int i = 0; i < mb; i++) {
        const long f = order[L->idxCounter];
        if (f < 0 || f >= L->fileset->n) vekError("Sample %ld is not a file of the set", function, f);
        const vekFile *file = L->fileset->files[f];
        ImagePtr img(vekReadImageByExt("%s", file->path));
        requireGeometry(img.get(), L, file->path, function);
        float *slotData = data + i * slot;
        imageToSlot(img.get(), slotData);
        std::copy_n(slotData, slot, out + i * slot);
        labels.setClass(i, file->label);
        // When a walk that is not for training runs out, the pass ends early and the remaining
        // slots and label rows are not written. With 5 files and a minibatch of 3, the second call
        // fills 2 slots and a third is refused by requireOrder.
        if (!advance(net, L, false)) break;
    }
}

// Copies the next samples of the walk: data receives the raw features and out the standardized
// ones, using the mean and deviation computed when the layer was built.
void vekDataSetForward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekDataSetForward";
    vekNeuralLayer *L = layerAt(net, l, function);
    requireRecord(L->dataset, function, "DataSet");
    const vekDataSet *Z = L->dataset;
    const int mb = net->miniBatch, nfeats = Z->nfeats;
    float *data = valuesOf(L->data, static_cast<long>(mb) * nfeats, "data", l, function);
    float *out = valuesOf(L->out, static_cast<long>(mb) * nfeats, "out", l, function);
    const float *mean = valuesOf(L->featMean, nfeats, "featMean", l, function);
    const float *dev = valuesOf(L->featStdev, nfeats, "featStdev", l, function);
    const LabelRows labels = labelRows(net, function);
    const int *order = requireOrder(L, function);
    for (int i = 0; i < mb; i++) {
        const int s = order[L->idxCounter];
        if (s < 0 || s >= Z->nsamples) vekError("Sample %d is not a sample of the data set", function, s);
        const float *v = Z->sample[s].feat;
        float *d = data + static_cast<long>(i) * nfeats, *o = out + static_cast<long>(i) * nfeats;
        for (int f = 0; f < nfeats; f++) {
            d[f] = v[f];
            // With mean 4 and deviation 2, a value of 6 becomes 1. The small term keeps the
            // division defined for a deviation of 0: a value equal to the mean then gives 0 rather
            // than 0/0.
            o[f] = static_cast<float>((static_cast<double>(v[f]) - mean[f]) / (static_cast<double>(dev[f]) + 1e-15));
        }
        labels.setClass(i, Z->sample[s].truelabel);
        if (!advance(net, L, false)) break;
    }
}

void vekRawDataForward(vekNeuralNetwork *net, int l) {
    constexpr const char *function = "vekRawDataForward";
    vekNeuralLayer *L = layerAt(net, l, function);
    requireMatrix(L->X, function, "X");
    requireMatrix(L->Y, function, "Y");
    const vekMatrix *X = L->X, *Y = L->Y;
    const int mb = net->miniBatch;
    float *data = valuesOf(L->data, static_cast<long>(mb) * X->ncols, "data", l, function);
    float *out = valuesOf(L->out, static_cast<long>(mb) * X->ncols, "out", l, function);
    const LabelRows labels = labelRows(net, function);
    // The loop copies Y->ncols values into each label row, so a narrower tensor would be overrun;
    // this catches a label tensor replaced since the layer was built.
    if (labels.cols != Y->ncols) {
        vekError("The label tensor has %d columns for %d expected outputs", function, labels.cols, Y->ncols);
    }
    const int *order = requireOrder(L, function);
    for (int i = 0; i < mb; i++) {
        const int s = order[L->idxCounter];
        if (s < 0 || s >= X->nrows || s >= Y->nrows) vekError("Sample %d is not a row of the matrices", function, s);
        const float *x = X->val + static_cast<long>(s) * X->ncols;
        std::copy_n(x, X->ncols, data + static_cast<long>(i) * X->ncols);
        std::copy_n(x, X->ncols, out + static_cast<long>(i) * X->ncols);
        std::copy_n(Y->val + static_cast<long>(s) * Y->ncols, Y->ncols, labels.row(i));
        // This walk wraps whatever the status, so the result needs no test and the minibatch is
        // always filled. With 5 rows and a minibatch of 3, the second call takes the last 2 rows,
        // reshuffles, advances the epoch and takes 1 more.
        advance(net, L, true);
    }
}

// Selects the files that the following forward passes will read and starts from the first of them.
// It is also the way to repeat a walk that has ended, by passing the same status again.
void vekImageLayerStatus(vekNeuralLayer *layer, unsigned int status) {
    constexpr const char *function = "vekImageLayerStatus";
    requireArg(layer, "Layer", function);
    requireFileSet(layer->fileset, function);
    restartWalk(layer, fileOrder(layer->fileset, status), status);
}

void vekDataSetLayerStatus(vekNeuralLayer *layer, unsigned int status) {
    constexpr const char *function = "vekDataSetLayerStatus";
    requireArg(layer, "Layer", function);
    requireRecord(layer->dataset, function, "DataSet");
    // The new order is built before restartWalk frees the old one. The feature means and
    // deviations stay as they were.
    restartWalk(layer, datasetOrder(layer->dataset, status), status);
}

int vekFeedEmptyImageLayerImgPath(vekNeuralNetwork *net, const char *path) {
    constexpr const char *function = "vekFeedEmptyImageLayerImgPath";
    // freeSlot also checks that layer 0 exists and is an image layer, which is what allows
    // net->layers[0] to be used directly afterwards.
    float *slot = freeSlot(net, function);
    requireArg(path, "Image path", function);
    ImagePtr img(vekReadImageByExt("%s", path));
    requireGeometry(img.get(), net->layers[0], path, function);
    imageToSlot(img.get(), slot);
    // The slot is counted only once it has been filled; until then the next feed would be given
    // the same one.
    return takeSlot(net);
}

// Takes three planes that are already red, green and blue, so no colour conversion is done. Each
// must hold xdata * ydata * zdata values in voxel order, x fastest; the pointers are checked for
// null, but their lengths cannot be.
int vekFeedEmptyImageLayerColorImg(vekNeuralNetwork *net, int *R, int *G, int *B) {
    constexpr const char *function = "vekFeedEmptyImageLayerColorImg";
    float *slot = freeSlot(net, function);
    const vekNeuralLayer *L = net->layers[0];
    if (L->ninput != 3) vekError("A colour image needs a layer of 3 channels, not %d", function, L->ninput);
    requireArg(R, "R", function);
    requireArg(G, "G", function);
    requireArg(B, "B", function);
    const int *planes[] = {R, G, B};
    voxelsToSlot(L->xdata, L->ydata, L->zdata, 3, slot,
                 [&](long p, int c) { return static_cast<float>(planes[c][p]); });
    return takeSlot(net);
}

void vekClearEmptyImageLayerBatch(vekNeuralNetwork *net) {
    constexpr const char *function = "vekClearEmptyImageLayerBatch";
    vekNeuralLayer *L = layerAt(net, 0, function);
    if (L->type != VEK_IMAGE_LAYER) vekError("Layer 0 is not an image layer (type %d)", function, L->type);
    // Only the counter goes back: the old values stay in out until new feeds overwrite them, so a
    // batch that is refilled in part still holds images of the previous one.
    L->idxCounter = 0;
}
