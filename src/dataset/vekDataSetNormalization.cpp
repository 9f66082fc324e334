// Feature-wise transforms learned from the training samples (centralisation, z-score, overall
// statistics) and applied to test sets, sample-wise normalisations, min-max scaling, and the
// feature statistics and covariance they rest on.
//
// The feature statistics are summed in double, in sample order with one accumulator per feature
// (the loop over features innermost, so it vectorises without reassociating any sum), the
// deviations in a second pass about the double mean. Single-precision sums lose a feature whose
// spread is small against its values (0.007 about 10^5: a float spacing there is 0.008), and with
// it the centring that PCA and whitening rest on. The learned transforms store the float rounding
// of that mean (and deviation) and apply what they store, in double, each value rounded once: the
// test-set forms apply the same floats the same way, so that a training sample and the same
// sample in a test set become the same value, and the rounding of the mean moves a value by at
// most half a float spacing of the mean. The element-wise passes split the samples among threads.
// Results therefore do not depend on the thread count.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/featureblock.hpp"
#include "dataset/detail/finite.hpp"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekMatrixOps.h"

using vek::detail::allocArray;
using vek::detail::allocUninitializedArray;
using vek::detail::Buffer;
using vek::detail::DataSetPtr;
using vek::detail::requireArg;
using vek::detail::requireDataSet;
using vek::detail::requireFiniteFeatures;
using vek::detail::threadsFor;

namespace {

constexpr float kTiny = 1e-7f;

// f(sample.feat) for every sample, in parallel (each call writes its own sample only).
template <typename F>
void forEachSample(vekDataSet *Z, long long work_per_sample, F f) {
    const int nt = threadsFor(work_per_sample * Z->nsamples);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int i = 0; i < Z->nsamples; i++) f(Z->sample[i].feat);
}

// Sum of the features of the samples whose status shares a bit with `status` (all samples for 0),
// in sample order, added into sum (nfeats doubles).
void sumFeatures(const vekDataSet *Z, unsigned int status, double *sum) {
    const int nf = Z->nfeats;
    for (int i = 0; i < Z->nsamples; i++) {
        if (status != 0 && (Z->sample[i].status & status) == 0) continue;
        const float *x = Z->sample[i].feat;
        for (int j = 0; j < nf; j++) sum[j] += x[j];
    }
}

// Sum of (x - mean)^2 over the same samples, added into sum.
void sumSquaredDeviations(const vekDataSet *Z, unsigned int status, const double *mean, double *sum) {
    const int nf = Z->nfeats;
    for (int i = 0; i < Z->nsamples; i++) {
        if (status != 0 && (Z->sample[i].status & status) == 0) continue;
        const float *x = Z->sample[i].feat;
        for (int j = 0; j < nf; j++) {
            const double d = x[j] - mean[j];
            sum[j] += d * d;
        }
    }
}

// The mean of every feature over the samples of the n sets whose status shares a bit with
// `status` (all samples for 0), `count` of them, in double; with `deviation`, also the population
// deviation about that mean (null otherwise). The sets share the first one's nfeats; without
// samples, both are 0.
struct FeatureStatistics {
    Buffer<double> mean, stdev;
};

FeatureStatistics featureStatistics(const vekDataSet *const *Zs, int n, unsigned int status, double count,
                                    bool deviation, const char *function) {
    const int nf = Zs[0]->nfeats;
    const std::size_t size = static_cast<std::size_t>(nf);
    FeatureStatistics s{Buffer<double>(allocArray<double>(size, function)), nullptr};
    if (deviation) s.stdev.reset(allocArray<double>(size, function));
    if (count <= 0) return s;
    for (int k = 0; k < n; k++) sumFeatures(Zs[k], status, s.mean.get());
    for (int j = 0; j < nf; j++) s.mean[j] /= count;
    if (!deviation) return s;
    for (int k = 0; k < n; k++) sumSquaredDeviations(Zs[k], status, s.mean.get(), s.stdev.get());
    for (int j = 0; j < nf; j++) s.stdev[j] = std::sqrt(s.stdev[j] / count);
    return s;
}

FeatureStatistics featureStatistics(const vekDataSet *Z, unsigned int status, double count, bool deviation,
                                    const char *function) {
    return featureStatistics(&Z, 1, status, count, deviation, function);
}

// A new float array of the n values of v, each rounded once.
float *roundedCopy(const double *v, int n, const char *function) {
    float *out = allocUninitializedArray<float>(static_cast<std::size_t>(n), function);
    for (int j = 0; j < n; j++) out[j] = static_cast<float>(v[j]);
    return out;
}

// x - mean, divided by stdev where stdev exceeds 1e-7 (null stdev: centring only), for every
// sample: the float parameters a data set stores, applied in double, each value rounded to float
// once. Every learned transform and its test-set form go through here, so that they agree to the
// bit. The divisors are settled per feature first (1, an exact division, where stdev is small), so
// that the loop over the features has no branch and vectorises.
void applyFeatureParams(vekDataSet *Z, const float *mean, const float *stdev, const char *function) {
    const int nf = Z->nfeats;
    if (stdev == nullptr) {
        forEachSample(Z, nf, [nf, mean](float *x) {
            for (int j = 0; j < nf; j++) x[j] = static_cast<float>(static_cast<double>(x[j]) - mean[j]);
        });
        return;
    }
    Buffer<double> divisors(allocUninitializedArray<double>(static_cast<std::size_t>(nf), function));
    for (int j = 0; j < nf; j++) divisors[j] = stdev[j] > kTiny ? stdev[j] : 1.0;
    const double *by = divisors.get();
    forEachSample(Z, 2LL * nf, [nf, mean, by](float *x) {
        for (int j = 0; j < nf; j++) x[j] = static_cast<float>((static_cast<double>(x[j]) - mean[j]) / by[j]);
    });
}

void requireTrainingSample(const vekDataSet *Z, const char *function) {
    if (Z->ntrainsamples < 1) vekError("It requires at least one training sample.", function);
}

void requireParamLength(const vekDataSet *Zref, const vekDataSet *Z, const char *function) {
    if (Zref->fsp.nfeats != Z->nfeats) vekError("Number of Feats is incompatible between Z1.fsp and Z2", function);
}

// A copy of Z carrying a deep copy of Zref's feature-space parameters in place of its own.
DataSetPtr copyWithParamsOf(const vekDataSet *Zref, const vekDataSet *Z) {
    DataSetPtr out(vekCopyDataSet(Z, true));
    vek::detail::clearFeatSpaceParam(&out->fsp);
    out->fsp = vekCopyFeatSpaceParam(Zref);
    return out;
}

} // namespace

extern "C" {

// ---- Learned transforms ----

void vekCentralizeDataSetInPlace(vekDataSet *Z) {
    const char *fn = "vekCentralizeDataSetInPlace";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    requireTrainingSample(Z, fn);
    if (vekIsCentralizedDataSet(Z) || vekIsNormalizedDataSet(Z)) vekError("It requires a non-centralized data set", fn);
    const FeatureStatistics s = featureStatistics(Z, VEK_TRAIN, Z->ntrainsamples, false, fn);
    float *mean = roundedCopy(s.mean.get(), Z->nfeats, fn);
    applyFeatureParams(Z, mean, nullptr, fn);
    Z->fsp.mean = mean;
    Z->fsp.nfeats = Z->nfeats;
}

vekDataSet *vekCentralizeDataSet(const vekDataSet *Z) {
    const char *fn = "vekCentralizeDataSet";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    requireTrainingSample(Z, fn);
    if (vekIsCentralizedDataSet(Z) || vekIsNormalizedDataSet(Z)) vekError("It requires a non-centralized data set", fn);
    DataSetPtr out(vekCopyDataSet(Z, true));
    vekCentralizeDataSetInPlace(out.get());
    return out.release();
}

void vekNormalizeDataSetByZScoreInPlace(vekDataSet *Z, float stdev_factor) {
    const char *fn = "vekNormalizeDataSetByZScoreInPlace";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (vekIsNormalizedDataSet(Z)) vekError("It requires a non-normalized training set", fn);
    requireTrainingSample(Z, fn);
    const int nf = Z->nfeats;
    const FeatureStatistics s = featureStatistics(Z, VEK_TRAIN, Z->ntrainsamples, true, fn);
    for (int j = 0; j < nf; j++) s.stdev[j] += stdev_factor;
    Buffer<float> mean(roundedCopy(s.mean.get(), nf, fn));
    Buffer<float> stdev(roundedCopy(s.stdev.get(), nf, fn));
    applyFeatureParams(Z, mean.get(), stdev.get(), fn);
    std::free(Z->fsp.mean);
    Z->fsp.mean = mean.release();
    Z->fsp.stdev = stdev.release();
    Z->fsp.nfeats = nf;
}

vekDataSet *vekNormalizeDataSetByZScore(const vekDataSet *Z, float stdev_factor) {
    const char *fn = "vekNormalizeDataSetByZScore";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (vekIsNormalizedDataSet(Z)) vekError("It requires a non-normalized training set", fn);
    requireTrainingSample(Z, fn);
    DataSetPtr out(vekCopyDataSet(Z, true));
    vekNormalizeDataSetByZScoreInPlace(out.get(), stdev_factor);
    return out.release();
}

vekFeatSpaceParam vekComputeOverallMeanAndStdevFromDatasets(vekDataSet *const *Zs, int n) {
    const char *fn = "vekComputeOverallMeanAndStdevFromDatasets";
    if (n < 1) vekError("Number of Datasets < 1", fn);
    requireArg(Zs, "Dataset array", fn);
    for (int i = 0; i < n; i++) {
        requireDataSet(Zs[i], fn);
        requireFiniteFeatures(Zs[i], fn);
        if (!vekIsTrainingDataSet(Zs[i]) || vekIsNormalizedDataSet(Zs[i]))
            vekError("It requires a non-normalized Training set", fn);
        if (Zs[i]->nfeats != Zs[0]->nfeats)
            vekError("Datasets with different number of feats: %d, %d", fn, Zs[0]->nfeats, Zs[i]->nfeats);
    }
    const int nf = Zs[0]->nfeats;
    long total = 0;
    for (int i = 0; i < n; i++) total += Zs[i]->ntrainsamples;
    std::printf("# Computing Overall Feature Average #\n\n");
    std::printf("# Computing Overall Feature Standard Deviation #\n\n");
    const FeatureStatistics s = featureStatistics(Zs, n, 0, static_cast<double>(total), true, fn);
    vek::detail::FeatSpaceParamHolder out;
    out.fsp.mean = roundedCopy(s.mean.get(), nf, fn);
    out.fsp.stdev = roundedCopy(s.stdev.get(), nf, fn);
    out.fsp.nfeats = nf;
    return out.release();
}

vekDataSet *vekCentralizeTestDataSet(const vekDataSet *Zref, const vekDataSet *Z) {
    const char *fn = "vekCentralizeTestDataSet";
    requireDataSet(Zref, fn);
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (!vekIsCentralizedDataSet(Zref)) vekError("It requires a centralized data set reference", fn);
    if (vekIsCentralizedDataSet(Z)) vekError("It requires an unprocessed testing set", fn);
    requireParamLength(Zref, Z, fn);
    DataSetPtr out = copyWithParamsOf(Zref, Z);
    applyFeatureParams(out.get(), Zref->fsp.mean, nullptr, fn);
    return out.release();
}

vekDataSet *vekNormalizeTestDataSet(const vekDataSet *Zref, const vekDataSet *Z) {
    const char *fn = "vekNormalizeTestDataSet";
    requireDataSet(Zref, fn);
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (!vekIsNormalizedDataSet(Zref)) vekError("It requires a normalized data set as reference", fn);
    if (vekIsCentralizedDataSet(Z)) vekError("It requires an unprocessed data set", fn);
    requireParamLength(Zref, Z, fn);
    DataSetPtr out = copyWithParamsOf(Zref, Z);
    applyFeatureParams(out.get(), Zref->fsp.mean, Zref->fsp.stdev, fn);
    return out.release();
}

vekDataSet *vekNormalizeTestDataSet2(const vekDataSet *Z, vekFeatSpaceParam fsp) {
    const char *fn = "vekNormalizeTestDataSet2";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (vekIsCentralizedDataSet(Z) || !vekIsTestingDataSet(Z)) vekError("It requires an unprocessed testing set", fn);
    requireArg(fsp.mean, "FeatSpaceParam mean", fn);
    requireArg(fsp.stdev, "FeatSpaceParam stdev", fn);
    if (fsp.nfeats != Z->nfeats)
        vekError("Number is different between Dataset and FeatSpaceParam - (%d - %d)", fn, fsp.nfeats, Z->nfeats);
    DataSetPtr out(vekCopyDataSet(Z, true));
    vek::detail::clearFeatSpaceParam(&out->fsp);
    out->fsp = fsp;
    applyFeatureParams(out.get(), fsp.mean, fsp.stdev, fn);
    return out.release();
}

// ---- Sample-wise normalisations ----

vekDataSet *vekNormOneDataSet(const vekDataSet *Z) {
    const char *fn = "vekNormOneDataSet";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    const int nf = Z->nfeats;
    for (int i = 0; i < Z->nsamples; i++) {
        const float *x = Z->sample[i].feat;
        double s = 0.0;
        for (int j = 0; j < nf; j++) s += static_cast<double>(x[j]) * x[j];
        if (s <= 1e-7) vekError("DataSet contains 0-feature vectors", fn);
    }
    DataSetPtr out(vekCopyDataSet(Z, true));
    forEachSample(out.get(), 2LL * nf, [nf](float *x) {
        double s = 0.0;
        for (int j = 0; j < nf; j++) s += static_cast<double>(x[j]) * x[j];
        const double norm = std::sqrt(s);
        for (int j = 0; j < nf; j++) x[j] = static_cast<float>(x[j] / norm);
    });
    return out.release();
}

vekDataSet *vekUnitNormDataSet(const vekDataSet *Z) {
    const char *fn = "vekUnitNormDataSet";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    DataSetPtr out(vekCopyDataSet(Z, true));
    const int nf = Z->nfeats;
    forEachSample(out.get(), 2LL * nf, [nf](float *x) {
        float s = 0.0f;
        for (int j = 0; j < nf; j++) s += x[j] * x[j];
        const double norm = std::sqrt(static_cast<double>(s) + 1e-7);
        for (int j = 0; j < nf; j++) x[j] = static_cast<float>(x[j] / norm);
    });
    return out.release();
}

void vekNormalizeDataSetByL2NormInPlace(vekDataSet *Z) {
    requireDataSet(Z, "vekNormalizeDataSetByL2NormInPlace");
    requireFiniteFeatures(Z, "vekNormalizeDataSetByL2NormInPlace");
    const int nf = Z->nfeats;
    forEachSample(Z, 2LL * nf, [nf](float *x) {
        float s = 0.0f;
        for (int j = 0; j < nf; j++) s += x[j] * x[j];
        // An all-zero vector has no direction: it stays zero rather than becoming NaN.
        if (s == 0.0f) return;
        const float norm = std::sqrt(s);
        for (int j = 0; j < nf; j++) x[j] /= norm;
    });
}

vekDataSet *vekNormalizeContrastDataSet(const vekDataSet *Z) {
    const char *fn = "vekNormalizeContrastDataSet";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (!vekIsTrainingDataSet(Z)) vekError("It requires a training set", fn);
    DataSetPtr out(vekCopyDataSet(Z, true));
    const int nf = Z->nfeats;
    const float n = static_cast<float>(nf);
    forEachSample(out.get(), 3LL * nf, [nf, n](float *x) {
        float m = 0.0f;
        for (int j = 0; j < nf; j++) m += x[j];
        m /= n;
        float s = 0.0f;
        for (int j = 0; j < nf; j++) s += (x[j] - m) * (x[j] - m);
        s = std::sqrt(s / n);
        for (int j = 0; j < nf; j++) x[j] = (x[j] - m) / (s + kTiny);
    });
    return out.release();
}

void vekNormalizeSamples(vekDataSet *Z) {
    const char *fn = "vekNormalizeSamples";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    const int nf = Z->nfeats;
    // Every vector x - mu and its norm in double, rounded once: the difference keeps the digits of
    // a feature whose spread is small against its mean.
    Buffer<double> mean;
    if (!vekIsCentralizedDataSet(Z)) mean = featureStatistics(Z, 0, Z->nsamples, false, fn).mean;
    const double *mu = mean.get();
    forEachSample(Z, 4LL * nf, [nf, mu](float *x) {
        const auto centred = [x, mu](int j) { return mu != nullptr ? x[j] - mu[j] : static_cast<double>(x[j]); };
        double s = 0.0;
        for (int j = 0; j < nf; j++) s += centred(j) * centred(j);
        const double norm = std::sqrt(s);
        const double scale = norm > kTiny ? norm : 1.0;
        for (int j = 0; j < nf; j++) x[j] = static_cast<float>(centred(j) / scale);
    });
}

void vekPowerNormalizeDataSetInPlace(vekDataSet *Z, float power) {
    requireDataSet(Z, "vekPowerNormalizeDataSetInPlace");
    requireFiniteFeatures(Z, "vekPowerNormalizeDataSetInPlace");
    const int nf = Z->nfeats;
    forEachSample(Z, 20LL * nf, [nf, power](float *x) {
        for (int j = 0; j < nf; j++) x[j] = x[j] > 0.0f ? std::pow(x[j], power) : -std::pow(-x[j], power);
    });
}

void vekMultDataSetByScalar(vekDataSet *Z, float scalar) {
    requireDataSet(Z, "vekMultDataSetByScalar");
    const int nf = Z->nfeats;
    forEachSample(Z, nf, [nf, scalar](float *x) {
        for (int j = 0; j < nf; j++) x[j] *= scalar;
    });
}

void vekMinMaxFeatureScale(vekDataSet *Z) {
    const char *fn = "vekMinMaxFeatureScale";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (Z->nsamples == 0) return;
    const int nf = Z->nfeats;
    Buffer<float> lo(allocArray<float>(static_cast<std::size_t>(nf), fn));
    Buffer<float> hi(allocArray<float>(static_cast<std::size_t>(nf), fn));
    std::memcpy(lo.get(), Z->sample[0].feat, sizeof(float) * static_cast<std::size_t>(nf));
    std::memcpy(hi.get(), Z->sample[0].feat, sizeof(float) * static_cast<std::size_t>(nf));
    float *mn = lo.get(), *mx = hi.get();
    for (int i = 1; i < Z->nsamples; i++) {
        const float *x = Z->sample[i].feat;
        for (int j = 0; j < nf; j++) {
            mn[j] = x[j] < mn[j] ? x[j] : mn[j];
            mx[j] = x[j] > mx[j] ? x[j] : mx[j];
        }
    }
    forEachSample(Z, 2LL * nf, [nf, mn, mx](float *x) {
        for (int j = 0; j < nf; j++) {
            const double lo_j = mn[j];
            x[j] = static_cast<float>((x[j] - lo_j + 1e-5) / (static_cast<double>(mx[j]) - lo_j + 1e-5));
        }
    });
}

// ---- Statistics ----

vekMatrix *vekDataSetMeanFeatures(const vekDataSet *Z) {
    const char *fn = "vekDataSetMeanFeatures";
    requireDataSet(Z, fn);
    const int nf = Z->nfeats;
    vek::detail::MatrixOwner M = vek::detail::newMatrix(nf, 1, fn);
    const FeatureStatistics s = featureStatistics(Z, 0, Z->nsamples, false, fn);
    for (int j = 0; j < nf; j++) M->val[j] = static_cast<float>(s.mean[j]);
    return M.release();
}

vekMatrix *vekDataSetStdDevFeatures(const vekDataSet *Z) {
    const char *fn = "vekDataSetStdDevFeatures";
    requireDataSet(Z, fn);
    const int nf = Z->nfeats;
    vek::detail::MatrixOwner M = vek::detail::newMatrix(nf, 1, fn);
    const FeatureStatistics s = featureStatistics(Z, 0, Z->nsamples, true, fn);
    for (int j = 0; j < nf; j++) M->val[j] = static_cast<float>(s.stdev[j]);
    return M.release();
}

vekMatrix *vekDatasetCovarianceMatrix(const vekDataSet *Z) {
    const char *fn = "vekDatasetCovarianceMatrix";
    requireDataSet(Z, fn);
    if (!vekIsCentralizedDataSet(Z)) vekError("Dataset must be centralized", fn);
    const int n = Z->nsamples, nf = Z->nfeats;
    vek::detail::MatrixOwner C = vek::detail::newMatrix(nf, nf, fn);
    const vek::detail::FeatureBlock X(Z, fn);
    const std::size_t size = static_cast<std::size_t>(nf) * static_cast<std::size_t>(nf);
    Buffer<double> Cd(allocUninitializedArray<double>(size, fn));
    vek::detail::covarianceInDouble(X.data(), n, nf, Cd.get(), fn);
    for (std::size_t k = 0; k < size; k++) C->val[k] = static_cast<float>(Cd[k]);
    return C.release();
}

} // extern "C"
