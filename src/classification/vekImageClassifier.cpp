// Pixel classification by supervised OPF: seeds of an image train the complete-graph classifier on
// their colours, and every voxel of an image is then classified with a certainty.
#include <memory>
#include <set>

#include "classification/detail/checks.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/dataset.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/mimage.hpp"
#include "vekClassification.h"
#include "vekColor.h"
#include "vekFiltering.h"
#include "vekKernel.h"

namespace {

using namespace vek::detail;

constexpr const char *kTrain = "vekTrainImageClassifierByOPF";
constexpr const char *kClassify = "vekClassifyImage";
// Training keeps at most this many seeds, which bounds the graph and the cost of every voxel.
constexpr int kMaxTrainingSeeds = 500;

// The bands voxels are described by: LAB for a colour image, grey otherwise, after a Gaussian
// smoothing of deviation f times the image's maximum when that is positive (a black image has
// none: its kernel would divide 0 by 0).
MImagePtr bandsOf(const vekImage *img, float f) {
    ImagePtr smoothed;
    const vekImage *src = img;
    if (f > 0.0f) {
        const float sigma = f * static_cast<float>(vekMaximumValue(img));
        if (sigma > 0.0f) {
            Owned<vekKernel, vekDestroyKernel> K(img->zsize < 2 ? vekGaussianKernel2D(1.5f, sigma)
                                                                       : vekGaussianKernel(1.5f, sigma));
            smoothed.reset(vekLinearFilter(img, K.get()));
            src = smoothed.get();
        }
    }
    return MImagePtr(vekImageToMImage(src, vekIsColorImage(src) ? LAB_CSPACE : GRAY_CSPACE));
}

// The true labels of the samples marked VEK_TRAIN, counted up to two.
int trainingClasses(const vekDataSet *Z) {
    std::set<int> seen;
    for (int s = 0; s < Z->nsamples && seen.size() < 2; s++) {
        if (Z->sample[s].status & VEK_TRAIN) seen.insert(Z->sample[s].truelabel);
    }
    return static_cast<int>(seen.size());
}

} // namespace

extern "C" {

vekCplGraph *vekTrainImageClassifierByOPF(const vekImage *img, const vekLabeledSet *seeds, float smooth_factor) {
    if (img == nullptr) vekError("Training Image is NULL", kTrain);
    if (seeds == nullptr) vekError("Training Marker Set is NULL", kTrain);
    requireImage(img, kTrain);
    // The set keeps the bands as its reference data: handed over rather than copied.
    MImagePtr bands = bandsOf(img, smooth_factor);
    DataSetPtr Z(mimageSeedsToDataSet(bands.get(), seeds));
    adoptRefData(Z.get(), bands.release());
    // A lone class passes the class check (every class keeps a sample) but cannot train a
    // classifier of classes.
    const bool valid = vekSelectSupTrainSamplesWithNoOutliers(Z.get(), kMaxTrainingSeeds);
    if (!valid || trainingClasses(Z.get()) < 2) vekError("Seeds do not represent a valid training set", kTrain);
    Owned<vekCplGraph, vekDestroyCplGraph> g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    Z.release();
    return g.release();
}

vekDataSet *vekBuildTestImageDataSet(const vekImage *img, float smooth_factor) {
    if (img == nullptr) vekError("Testing Image is NULL", kClassify);
    requireImage(img, "vekBuildTestImageDataSet");
    MImagePtr bands = bandsOf(img, smooth_factor);
    DataSetPtr Z(mimageToDataSet(bands.get(), nullptr, 0.0f));
    adoptRefData(Z.get(), bands.release());
    return Z.release();
}

vekImage *vekClassifyImageByOPF(const vekImage *img, const vekCplGraph *graph, float smooth_factor, int max_val,
                                vekImage **fuzzy_map) {
    if (img == nullptr) vekError("Testing Image is NULL", kClassify);
    requireImage(img, "vekClassifyImageByOPF");
    requireCplGraph(graph, "vekClassifyImageByOPF");
    DataSetPtr Z(vekBuildTestImageDataSet(img, smooth_factor));
    vekClassifyWithCertaintyValues(graph, Z.get());
    ImagePtr label(vekDataSetToLabelImage(Z.get(), nullptr, true, VEK_LABEL));
    if (fuzzy_map != nullptr) *fuzzy_map = vekDataSetObjectMap(Z.get(), nullptr, max_val, -1);
    return label.release();
}

} // extern "C"
