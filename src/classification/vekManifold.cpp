// t-SNE front end: data sets in, embeddings out through the engine of tsne.h.
#include "vekManifold.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/finite.hpp"
#include "tsne.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekMatrix.h"

namespace {

using vek::detail::allocArray;
using vek::detail::Owned;

constexpr const char *kNoDimensions = "Can not compute projection. Low-dimensional space must have at least one dimension";

// The sample count and perplexity the engine can work with: some samples, a perplexity that is a
// number, not negative and, as the engine needs 3 perplexity neighbours for every sample, at most
// (nsamples - 1) / 3.
void requireEngineInputs(int nsamples, double perplexity, const char *fn) {
    if (nsamples < 1) vekError("Can not compute projection. High-dimensional dataset has no samples", fn);
    if (!(perplexity >= 0.0)) vekError("Perplexity %f must not be negative", fn, perplexity);
    if (!(3.0 * perplexity <= static_cast<double>(nsamples) - 1.0))
        vekError("Perplexity %f too large for the number of data points: 3 x perplexity must not exceed %d - 1", fn,
                 perplexity, nsamples);
}

// The engine counts iterations in 32 bits.
int clampToInt(uint64_t n) { return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Replaces Z's projection matrix by a new one of ncols columns. Samples that pointed into the
// former matrix would be left dangling: each of them points to its row of the new one instead.
void replaceProjection(vekDataSet *Z, int ncols) {
    vekDoubleMatrix *old = Z->projection;
    vekDoubleMatrix *fresh = vekCreateDoubleMatrix(ncols, Z->nsamples);
    if (old != nullptr && old->val != nullptr && Z->sample != nullptr) {
        const double *begin = old->val;
        const double *end = old->val + std::max(old->n, 0L);
        for (int i = 0; i < Z->nsamples; i++) {
            const double *p = Z->sample[i].projection;
            if (p != nullptr && p >= begin && p < end) Z->sample[i].projection = fresh->val + fresh->tbrow[i];
        }
    }
    vekDestroyDoubleMatrix(&Z->projection);
    Z->projection = fresh;
}

} // namespace

extern "C" {

vekTsne *vekCreateTsne(vekDataSet *Z) {
    auto *tsne = allocArray<vekTsne>(1, "vekCreateTsne");
    tsne->Z = Z;
    tsne->no_dims = 2;
    tsne->D = 0;
    tsne->perplexity = 30.0;
    if (Z != nullptr && Z->nsamples <= 90) tsne->perplexity = std::max((Z->nsamples - 2) / 3, 0);
    tsne->theta = 0.5;
    tsne->max_iter = 1000;
    tsne->stop_lying_iter = 100;
    tsne->mom_switch_iter = 250;
    tsne->momentum = 0.5;
    tsne->final_momentum = 0.8;
    tsne->eta = 200.0;
    tsne->reserved = 20.0;
    tsne->X = nullptr;
    tsne->Y = nullptr;
    tsne->normalize = true;
    tsne->ownsDataSet = false;
    return tsne;
}

void vekDestroyTsne(vekTsne **tsne) {
    if (tsne == nullptr || *tsne == nullptr) return;
    vekTsne *t = *tsne;
    if (t->Z != nullptr && t->ownsDataSet) vekDestroyDataSet(&t->Z);
    std::free(t->Y);
    std::free(t->X);
    std::free(t);
    *tsne = nullptr;
}

void vekComputeTsneProjection(vekTsne *tsne) {
    const char *fn = "vekComputeTsneProjection";
    vek::detail::requireArg(tsne, "t-SNE record", fn);
    vekDataSet *Z = tsne->Z;
    if (Z == nullptr) vekError("Can not compute projection. High-dimensional dataset is empty", fn);
    vek::detail::requireRecord(Z, fn, "Dataset");
    tsne->D = static_cast<uint64_t>(Z->nfeats);
    if (tsne->D < tsne->no_dims)
        vekError("Can not comput projection. Low-dimensional space is greater than high-dimensional space", fn);
    if (tsne->no_dims < 1) vekError(kNoDimensions, fn);
    if (Z->data != nullptr && Z->data->n < static_cast<long>(Z->nsamples) * Z->nfeats)
        vekError("Dataset is inconsistent: its feature matrix holds fewer values than its samples", fn);
    if (Z->data == nullptr) {
        for (int i = 0; i < Z->nsamples; i++) {
            if (Z->sample[i].feat == nullptr) vekError("Sample has no feature vector", fn);
        }
    }
    // The values the projection reads: the feature matrix when the engine runs and there is one,
    // the vectors otherwise.
    if (tsne->D > tsne->no_dims && Z->data != nullptr) {
        vek::detail::requireFiniteRows(Z->data->val, Z->nsamples, Z->nfeats, fn);
    } else {
        vek::detail::requireFiniteFeatures(Z, fn);
    }
    // What the engine would otherwise refuse by ending the process with a line on standard output.
    if (tsne->D > tsne->no_dims) requireEngineInputs(Z->nsamples, tsne->perplexity, fn);

    std::free(tsne->X);
    std::free(tsne->Y);
    tsne->X = nullptr;
    tsne->Y = nullptr;

    const int N = Z->nsamples;
    const int D = Z->nfeats;
    const int no_dims = static_cast<int>(tsne->no_dims); // at most nfeats
    const std::size_t NY = static_cast<std::size_t>(N) * static_cast<std::size_t>(no_dims);

    if (tsne->D == tsne->no_dims) {
        vekWarning("Input dataset dimension is equal to desired dimension", fn);
        tsne->Y = allocArray<double>(NY, fn);
        for (int i = 0; i < N; i++) {
            for (int d = 0; d < no_dims; d++) tsne->Y[static_cast<std::size_t>(i) * no_dims + d] = Z->sample[i].feat[d];
        }
    } else {
        const std::size_t NX = static_cast<std::size_t>(N) * static_cast<std::size_t>(D);
        tsne->X = allocArray<double>(NX, fn);
        tsne->Y = allocArray<double>(NY, fn);
        if (Z->data != nullptr) {
            for (std::size_t k = 0; k < NX; k++) tsne->X[k] = Z->data->val[k];
        } else if (Z->sample != nullptr) {
            for (int i = 0; i < N; i++) {
                for (int d = 0; d < D; d++) tsne->X[static_cast<std::size_t>(i) * D + d] = Z->sample[i].feat[d];
            }
        }
        for (std::size_t k = 0; k < NY; k++) tsne->Y[k] = vekRandomNormalFloat(0.0f, 0.0001f);
        run_tsne(tsne->X, N, D, tsne->Y, no_dims, clampToInt(tsne->max_iter), tsne->perplexity, tsne->theta,
                 tsne->momentum, tsne->final_momentum, tsne->eta, clampToInt(tsne->stop_lying_iter),
                 clampToInt(tsne->mom_switch_iter));
    }
    replaceProjection(Z, no_dims);

    if (tsne->normalize && N > 0) {
        for (int d = 0; d < no_dims; d++) {
            double lo = tsne->Y[d], hi = tsne->Y[d];
            for (int i = 0; i < N; i++) {
                const double y = tsne->Y[static_cast<std::size_t>(i) * no_dims + d];
                if (y < lo) lo = y;
                if (y > hi) hi = y;
            }
            const double range = hi - lo;
            for (int i = 0; i < N; i++) {
                double &y = tsne->Y[static_cast<std::size_t>(i) * no_dims + d];
                // A dimension of equal values has no range to map: it becomes 0.
                y = range > 0.0 ? (y - lo) / range : 0.0;
            }
        }
    }
    for (int i = 0; i < N; i++) {
        std::copy(tsne->Y + static_cast<std::size_t>(i) * no_dims, tsne->Y + static_cast<std::size_t>(i + 1) * no_dims,
                  Z->projection->val + Z->projection->tbrow[i]);
    }
}

vekDataSet *vekDimReductionByTSNE(vekDataSet *Z, int ndim, double perplexity, uint64_t max_iter) {
    const char *fn = "vekDataSetFromTSNEProjection";
    if (Z == nullptr) vekError("Dataset is NULL", fn);
    if (ndim < 1) vekError(kNoDimensions, fn);
    vek::detail::requireFiniteFeatures(Z, "vekDimReductionByTSNE");

    // Released however the projection ends (a test hook may observe a fatal error).
    Owned<vekTsne, vekDestroyTsne> owner(vekCreateTsne(Z));
    vekTsne *tsne = owner.get();
    tsne->no_dims = static_cast<uint64_t>(ndim);
    tsne->normalize = true;
    tsne->max_iter = max_iter;
    tsne->perplexity = perplexity;
    vekComputeTsneProjection(tsne);

    vekDataSet *R = vekCreateDataSet(Z->nsamples, ndim);
    R->ntrainsamples = Z->ntrainsamples;
    R->ngroups = Z->ngroups;
    R->nclasses = Z->nclasses;
    if (Z->ref_data != nullptr) vekCopyRefData(R, Z->ref_data, Z->ref_data_type);
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        vekSample &r = R->sample[i];
        r.truelabel = s.truelabel;
        r.label = s.label;
        r.id = s.id;
        r.group = s.group;
        r.weight = s.weight;
        r.status = s.status;
    }
    const long n = static_cast<long>(Z->nsamples) * ndim;
    for (long k = 0; k < n; k++) R->data->val[k] = static_cast<float>(Z->projection->val[k]);
    return R;
}

} // extern "C"
