// Internal helpers shared by the data-set topics: ownership of a data set while it is being built
// (released if a fatal error unwinds through a test seam), the entry checks (dataset/detail/
// checks.hpp), and the layout test that lets the table and file code read a feature matrix in one
// piece.
#pragma once

#include <memory>

#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "vekDataSet.h"

namespace vek::detail {

// A data set owned by the code that builds it, handed out with release().
using DataSetPtr = Owned<vekDataSet, vekDestroyDataSet>;
using SamplerPtr = Owned<vekSampler, vekDestroySampler>;

// An array of n data sets under construction, released with vekDestroyDataSetArray (feature vectors
// too when ownsFeats) unless handed over by nulling `array`.
struct DataSetArrayGuard {
    vekDataSet **array;
    int n;
    bool ownsFeats;
    ~DataSetArrayGuard() { vekDestroyDataSetArray(&array, n, ownsFeats); }
};

// Frees what a feature-space parameter record owns and empties it.
void clearFeatSpaceParam(vekFeatSpaceParam *fsp) noexcept;

// A copy of f with its numbers and copies of its arrays (mean and stdev of nfeats values, w of
// ncomps marks) and matrices; allocation failures are fatal under `function`.
vekFeatSpaceParam copyFeatSpaceParam(const vekFeatSpaceParam &f, const char *function);

// Holds a feature-space parameter record being read, released on unwinding.
struct FeatSpaceParamHolder {
    vekFeatSpaceParam fsp{};
    FeatSpaceParamHolder() = default;
    ~FeatSpaceParamHolder() { clearFeatSpaceParam(&fsp); }
    FeatSpaceParamHolder(const FeatSpaceParamHolder &) = delete;
    FeatSpaceParamHolder &operator=(const FeatSpaceParamHolder &) = delete;
    vekFeatSpaceParam release() noexcept {
        const vekFeatSpaceParam out = fsp;
        fsp = vekFeatSpaceParam{};
        return out;
    }
};

// The reference data of the box and tile data sets: a copy of their box (one vekBoundingBox) that
// the set owns. Its kind lies outside the public enumeration (and within its range of values), so
// that nothing treats it as an image: the copies and releases of reference data know it, the
// painters refuse it and the writers store no reference data for it.
inline constexpr vekRefDataType kRefDataBox = static_cast<vekRefDataType>(7);

// Whether a writer stores Z's reference data; a box is not stored (with a warning under
// `function`), the set being written as one without reference data.
bool storesRefData(const vekDataSet *Z, const char *function);

// A data set about to receive copies, as vekCreateDataSet makes it but with its sample records and
// feature matrix left unwritten: clearing them first would cost as much as the copy. The caller
// starts every sample k with freshSample(Z, k), then writes its fields and all its features,
// before anyone reads the set (its destroy function included).
vekDataSet *newDataSetForCopy(int nsamples, int nfeats, const char *function);

// Sample k of a set from newDataSetForCopy written with the defaults of a new sample, its vector
// row k of the matrix.
inline vekSample &freshSample(vekDataSet *Z, int k) {
    vekSample &s = Z->sample[k];
    s = vekSample{Z->data->val + static_cast<long>(k) * Z->nfeats, nullptr, 0, 0, -1, 0, false, false, 0, 0.0f,
                  VEK_UNKNOWN};
    return s;
}

// vekMImageToDataSet and vekMImageSeedsToDataSet (with their checks and messages) without the copy
// of mimg they keep as reference data: for callers that hand the set an image of their own with
// adoptRefData.
vekDataSet *mimageToDataSet(const vekMImage *mimg, const vekImage *label_img, float coord_scale);
vekDataSet *mimageSeedsToDataSet(const vekMImage *mimg, const vekLabeledSet *seeds);

// Makes mimg Z's reference data, owned by Z from now on; Z holds none.
void adoptRefData(vekDataSet *Z, vekMImage *mimg) noexcept;

// Gives a data set whose features live elsewhere (no matrix, or a matrix over values it does not
// own) a matrix of its own holding copies of its vectors, and points its samples at the rows.
void ownFeatureMatrix(vekDataSet *Z, const char *function);

// The nsamples x nfeats features as one row-major block when every sample in use points at its
// own row of the data set's matrix (the usual case), else null.
inline const float *contiguousFeatures(const vekDataSet *Z) {
    if (Z->data == nullptr || Z->data->val == nullptr) return nullptr;
    const float *base = Z->data->val;
    for (int i = 0; i < Z->nsamples; i++) {
        if (Z->sample[i].feat != base + static_cast<long>(i) * Z->nfeats) return nullptr;
    }
    return base;
}

} // namespace vek::detail
