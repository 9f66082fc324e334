// Adaptive decoders of FLIM activations: band weights from Otsu thresholds, and per-voxel weights
// from the local means (and variances) of the positive and negative bands of a kernel label.
//
// The label decoders work from per-voxel band sums: the sums (and sums of squares) of the positive
// and of the negative bands are taken once per voxel, in double precision, and each voxel then adds
// those of its neighbours; the variance of the values around the local mean follows from the sums
// as SS - 2 mean S + c mean^2, exact enough in double for values rescaled to [0, 1].
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "features/detail/flim.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekAdjacency.h"
#include "vekDecode.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekThreshold.h"

namespace vek::detail {
namespace {

// Band maxima over the domain, one pass over the voxels (-FLT_MAX for an empty image).
Buffer<float> bandMaxima(const vekMImage *img, const char *fn) {
    const int m = bandsOf(img);
    Buffer<float> hi(allocUninitializedArray<float>(static_cast<std::size_t>(m), fn));
    std::fill_n(hi.get(), m, -3.4028235e38f);
    const float *val = img->data->val;
    const auto n = static_cast<std::int64_t>(img->n);
    for (std::int64_t p = 0; p < n; p++) {
        // A NaN never compares greater, so it is passed over and cannot become a band's maximum.
        const float *v = val + p * m;
        for (int b = 0; b < m; b++) hi[b] = v[b] > hi[b] ? v[b] : hi[b];
    }
    return hi;
}

// Divides every band whose maximum is above `above` by it; the other bands are set to 0 when
// zeroOthers, else left as they are.
void rescaleBands(vekMImage *img, float above, bool zeroOthers, const char *fn) {
    // The image is changed in place, so callers see the rescaled activations after the call. A
    // band holding 2 and 4 becomes 0.5 and 1; negative values in a scaled band keep their sign.
    const int m = bandsOf(img);
    if (m == 0 || img->n == 0) return;
    const Buffer<float> hi = bandMaxima(img, fn);
    Buffer<float> scale(allocUninitializedArray<float>(static_cast<std::size_t>(m), fn));
    Buffer<unsigned char> keep(allocUninitializedArray<unsigned char>(static_cast<std::size_t>(m), fn));
    // The maxima are gathered before the first write, because dividing while still searching would
    // mix old and rescaled values.
    for (int b = 0; b < m; b++) {
        keep[b] = hi[b] > above;
        scale[b] = hi[b];
    }
    float *val = img->data->val;
    const auto n = static_cast<std::int64_t>(img->n);
    const int nt = threadsFor(n * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t p = 0; p < n; p++) {
        float *v = val + p * m;
        for (int b = 0; b < m; b++) {
            if (keep[b]) {
                v[b] /= scale[b];
            } else if (zeroOthers) {
                v[b] = 0.0f;
            }
        }
    }
}

// sum over b of v[p][b] * w[b], negative sums 0, as a one-band image.
vekMImage *weightedSum(const vekMImage *img, const float *w, const char *fn) {
    // The smart pointer owns the result until release() hands it to the caller, so an early exit
    // does not leak it.
    MImagePtr out(createMImageLike(img, 1, fn));
    const int m = bandsOf(img);
    const float *val = img->data->val;
    float *res = out->data->val;
    const auto n = static_cast<std::int64_t>(img->n);
    const int nt = threadsFor(n * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t p = 0; p < n; p++) {
        const float *v = val + p * m;
        float s = 0.0f;
        for (int b = 0; b < m; b++) s += v[b] * w[b];
        // Clamping is done on the finished sum, not per band, so negative weights can still cancel
        // positive ones: 0.75 - 0.5 gives 0.25, while 0.5 - 0.75 gives 0.
        res[p] = s < 0.0f ? 0.0f : s;
    }
    return out.release();
}

// Local statistics of the positive (w > 0) and negative bands around every voxel.
struct LocalSums {
    Buffer<double> sum[2], sq[2]; // per voxel: the bands' sum and sum of squares, [0] positive
};

// Selects at compile time how a band is switched on at a voxel: kProbability compares the band's
// own value against both groups' local mean and variance, kMean compares only the two local means.
enum class Decoding { kProbability, kMean };

// Shared body of both label decoders. It rescales img in place, sums each group per voxel, gathers
// those sums over the neighbourhood, and then adds or subtracts the bands that agree with their
// own group. The caller owns the returned map.
template <Decoding kKind>
vekFImage *adaptiveDecoder(vekMImage *img, const float *w, float radius, const char *fn) {
    requireMImage(img, fn);
    const int m = bandsOf(img);
    if (m > 0) requireArg(w, "Weights", fn);
    int P = 0;
    for (int b = 0; b < m; b++) P += w[b] > 0.0f;
    // N also counts bands of weight 0. They take part in the statistics of the second group, yet
    // never reach the output, since a sign of -1 requires a weight below 0.
    const int N = m - P;
    // Repeated calls on the same image are harmless: after the first one a scaled band has maximum
    // 1, so the next divides it by 1. labelDecoder relies on this when it decodes one image once
    // per label.
    rescaleBands(img, 1e-7f, false, fn);
    const AdjRelPtr A(img->zsize < 2 ? vekCircular(radius) : vekSpheric(radius));
    FImagePtr out(vekCreateFImage(img->xsize, img->ysize, img->zsize));
    const auto n = static_cast<std::int64_t>(img->n);
    if (n == 0 || m == 0) return out.release();
    const float *val = img->data->val;

    // Per-voxel sums over the positive and the negative bands.
    LocalSums own;
    // Uninitialized memory is enough here, as the loop below writes every voxel's slot in all four
    // arrays before any is read.
    for (int s = 0; s < 2; s++) {
        own.sum[s].reset(allocUninitializedArray<double>(static_cast<std::size_t>(n), fn));
        own.sq[s].reset(allocUninitializedArray<double>(static_cast<std::size_t>(n), fn));
    }
    const int nt = threadsFor(n * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t p = 0; p < n; p++) {
        const float *v = val + p * m;
        double s[2] = {0.0, 0.0}, q[2] = {0.0, 0.0};
        for (int b = 0; b < m; b++) {
            const int k = w[b] > 0.0f ? 0 : 1;
            const double x = v[b];
            s[k] += x;
            q[k] += x * x;
        }
        for (int k = 0; k < 2; k++) {
            own.sum[k][p] = s[k];
            own.sq[k][p] = q[k];
        }
    }

    // The divisor uses the full size of the adjacency, even at the border where some neighbours
    // fall outside. Those neighbours therefore pull the local mean towards 0, as if they held
    // zeros.
    const double taps = A->n;
    const double count[2] = {taps * P, taps * N};
    const int bands[2] = {P, N};
    const Neighborhood nb = neighborhoodOf(A.get(), img, fn, Origin::kVisit);
    float *res = out->val;
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        double s[2] = {0.0, 0.0}, q[2] = {0.0, 0.0};
        // Counts the neighbours really visited, which the variance needs because the divisor does
        // not tell how many values were summed.
        int inside = 0;
        around.forEach([&](int r) {
            for (int k = 0; k < 2; k++) {
                s[k] += own.sum[k][r];
                q[k] += own.sq[k][r];
            }
            inside++;
        });
        // Local mean and variance of each group; a group without bands has mean 0 and variance 1.
        double mean[2] = {0.0, 0.0}, var[2] = {1.0, 1.0};
        for (int k = 0; k < 2; k++) {
            // Skipping an empty group avoids dividing 0 by 0, since its count is 0.
            if (bands[k] == 0) continue;
            mean[k] = s[k] / count[k];
            if constexpr (kKind == Decoding::kProbability) {
                const double c = static_cast<double>(inside) * bands[k];
                // Only visited neighbours contribute squared deviations, hence c and not count in
                // the last term. With 9 taps, 2 bands, 4 neighbours inside and all values 1: s = q
                // = c = 8, count = 18, mean = 0.444, and the variance is 2.469 / 18 = 0.137.
                var[k] = (q[k] - 2.0 * mean[k] * s[k] + c * mean[k] * mean[k]) / count[k];
                // A flat neighbourhood gives a variance near 0, or slightly below it through
                // rounding; using 1 keeps the divisions by the variance finite.
                if (var[k] <= 1e-7) var[k] = 1.0;
            }
        }
        const float *v = val + std::int64_t{p} * m;
        float sum = 0.0f;
        for (int b = 0; b < m; b++) {
            int sign = 0;
            if constexpr (kKind == Decoding::kProbability) {
                // L = exp(-e): L_pos > L_neg exactly when e_pos < e_neg and exp(-e_pos) has not
                // underflowed to the 0 that exp(-e_neg) would then also be.
                const double x = v[b];
                // For x = 0.9, means 0.8 and 0.2 and both variances 0.02, ep is 0.25 and en is
                // 12.25, so the positive group wins: a band of positive weight is added and one of
                // negative weight is left out.
                const double ep = (x - mean[0]) * (x - mean[0]) / (2.0 * var[0]);
                const double en = (x - mean[1]) * (x - mean[1]) / (2.0 * var[1]);
                const double lp = std::exp(-ep), ln = std::exp(-en);
                if (w[b] > 0.0f && lp > ln) sign = 1;
                if (w[b] < 0.0f && ln > lp) sign = -1;
            } else {
                // This test does not depend on the band's value, so at a given voxel either all
                // positive bands are added or all negative ones subtracted. Equal means select
                // nothing and the voxel becomes 0.
                if (mean[0] > mean[1] && w[b] > 0.0f) sign = 1;
                if (mean[0] < mean[1] && w[b] < 0.0f) sign = -1;
            }
            if (sign > 0) sum += v[b];
            if (sign < 0) sum -= v[b];
        }
        res[p] = sum < 0.0f ? 0.0f : sum;
    });
    return out.release();
}

// Builds one output band per label by running the single-map decoder with that label's bands
// positive and all others negative.
template <Decoding kKind>
vekMImage *labelDecoder(vekMImage *img, const char *model_dir, const char *img_basename, int layer, const char *fn) {
    requireMImage(img, fn);
    int nlabels = 0;
    const int m = bandsOf(img);
    // nlabels is filled in by this call, so it must come before the output image is created with
    // that many bands.
    Buffer<int> labels(GetLabels(model_dir, img_basename, layer, m, &nlabels));
    // The radii just exceed the distance to the diagonal neighbours, sqrt(2) = 1.414 in a 3x3
    // square and sqrt(3) = 1.732 in a 3x3x3 cube.
    const float radius = img->zsize > 1 ? 1.74f : 1.5f;
    MImagePtr out(createMImageLike(img, nlabels, fn));
    const auto n = static_cast<std::int64_t>(img->n);
    for (int i = 0; i < nlabels; i++) {
        Buffer<float> w(getKernelWeights(labels.get(), m, nlabels, i));
        const FImagePtr map(adaptiveDecoder<kKind>(img, w.get(), radius, fn));
        // Bands are interleaved per voxel: with 3 labels, voxel 2 of label index 1 goes to
        // position 7.
        for (std::int64_t p = 0; p < n; p++) out->data->val[p * nlabels + i] = map->val[p];
    }
    return out.release();
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Returns one weight per band, 1, -1 or 0, in an array the caller owns. The image is rescaled in
// place on the way.
float *AdaptiveWeightsOtsu(vekMImage *mimg) {
    constexpr const char *fn = "AdaptiveWeightsOtsu";
    requireMImage(mimg, fn);
    const int m = bandsOf(mimg);
    const auto n = static_cast<std::int64_t>(mimg->n);
    Buffer<float> w(allocArray<float>(static_cast<std::size_t>(m), fn));
    if (m == 0 || n == 0) return w.release();
    // From here on each band's maximum is 1, or the band is entirely 0 because it had no positive
    // value.
    rescaleBands(mimg, 0.0f, true, fn);
    const float *val = mimg->data->val;
    Buffer<double> sums(allocArray<double>(static_cast<std::size_t>(m), fn));
    for (std::int64_t p = 0; p < n; p++) {
        for (int b = 0; b < m; b++) sums[b] += val[p * m + b];
    }
    Buffer<float> mean(allocUninitializedArray<float>(static_cast<std::size_t>(m), fn));
    // The band means are laid out as a one-row image of integer levels so that the image threshold
    // routine can run over bands instead of voxels. A mean of 0.5 becomes level 127.
    const ImagePtr row(vekCreateImage(m, 1, 1));
    bool any = false;
    for (int b = 0; b < m; b++) {
        mean[b] = static_cast<float>(sums[b] / static_cast<double>(n));
        row->val[b] = static_cast<int>(std::floor(255.0f * mean[b]));
        any = any || row->val[b] > 0;
    }
    // When every mean rounds down to level 0 there is nothing to threshold, and all weights stay
    // 0.
    if (!any) return w.release();
    const float T = static_cast<float>(vekOtsu(row.get()));
    float mu = 0.0f;
    for (int b = 0; b < m; b++) mu += mean[b];
    mu /= static_cast<float>(m);
    float V = 0.0f;
    for (int b = 0; b < m; b++) V += (mean[b] - mu) * (mean[b] - mu);
    V /= static_cast<float>(m);
    const float low = T > 0.0f ? T - V : T, high = T + V;
    // One scratch image serves all bands; each pass overwrites every voxel of it.
    const ImagePtr band(vekCreateImage(mimg->xsize, mimg->ysize, mimg->zsize));
    for (int b = 0; b < m; b++) {
        int top = 0;
        for (std::int64_t p = 0; p < n; p++) {
            band->val[p] = static_cast<int>(std::floor(255.0f * val[p * m + b]));
            top = std::max(top, band->val[p]);
        }
        // A band with a positive maximum reaches level 255 after rescaling, so this skips just the
        // bands that were zeroed, leaving their weight at 0.
        if (top == 0) continue;
        const int E = vekOtsu(band.get());
        std::int64_t above = 0;
        for (std::int64_t p = 0; p < n; p++) above += band->val[p] >= E;
        const float f = static_cast<float>(above) / static_cast<float>(n);
        if (mean[b] >= high && f > 0.2f) {
            w[b] = -1.0f;
        } else if (mean[b] <= low && f < 0.1f) {
            w[b] = 1.0f;
        }
    }
    return w.release();
}

vekMImage *vekSimpleAdaptiveDecoder(vekMImage *mimg) {
    constexpr const char *fn = "vekSimpleAdaptiveDecoder";
    requireMImage(mimg, fn);
    // The weights must be computed first: that call also rescales mimg, and the weighted sum is
    // meant to run on the rescaled values.
    const Buffer<float> w(AdaptiveWeightsOtsu(mimg));
    return weightedSum(mimg, w.get(), fn);
}

// The weights array needs one entry per band, and mimg is rescaled in place.
vekFImage *AdaptiveDecoder2(vekMImage *mimg, const float *weights, float radius) {
    return adaptiveDecoder<Decoding::kProbability>(mimg, weights, radius, "AdaptiveDecoder2");
}

vekFImage *AdaptiveDecoder3(vekMImage *mimg, const float *weights, float radius) {
    return adaptiveDecoder<Decoding::kMean>(mimg, weights, radius, "AdaptiveDecoder3");
}

vekMImage *vekProbabilityBasedAdaptiveDecoder(vekMImage *mimg, const char *model_dir, const char *img_basename,
                                              int layer) {
    return labelDecoder<Decoding::kProbability>(mimg, model_dir, img_basename, layer,
                                                "vekProbabilityBasedAdaptiveDecoder");
}

vekMImage *vekMeanBasedAdaptiveDecoder(vekMImage *mimg, const char *model_dir, const char *img_basename, int layer) {
    return labelDecoder<Decoding::kMean>(mimg, model_dir, img_basename, layer, "vekMeanBasedAdaptiveDecoder");
}

int *GetLabels(const char *model_dir, const char *img_basename, int layer, int nbands, int *nlabels) {
    constexpr const char *fn = "GetLabels";
    requireArg(model_dir, "Model directory", fn);
    requireArg(img_basename, "Image name", fn);
    requireArg(nlabels, "Number of labels", fn);
    if (nbands < 0) vekError("Invalid number of bands: %d", fn, nbands);
    // A label file shared by the whole model takes precedence; the one named after the image is
    // tried only when the shared one does not exist.
    std::string path = textf("%s/conv%d-labels.txt", model_dir, layer);
    if (!vekFileExists(path.c_str())) path = textf("%s/%s-conv%d-labels.txt", model_dir, img_basename, layer);
    int count = 0;
    Buffer<int> all(readCountedInts(path, &count, fn));
    // Surplus labels are tolerated and cut off below, so the label count is taken from the first
    // nbands entries alone.
    if (count < nbands) vekError("Label file %s lists %d labels for %d bands", fn, path.c_str(), count, nbands);
    Buffer<int> labels(allocArray<int>(static_cast<std::size_t>(nbands), fn));
    std::copy_n(all.get(), nbands, labels.get());
    *nlabels = NumberOfTruelabels(labels.get(), nbands);
    return labels.release();
}

int *LoadKernelLabels(const char *path) {
    constexpr const char *fn = "LoadKernelLabels";
    requireArg(path, "Path", fn);
    int count = 0;
    // The number of labels read is not passed back, so the caller has to know the length by other
    // means.
    return readCountedInts(path, &count, fn);
}

int NumberOfTruelabels(const int *labels, int n) {
    if (n <= 0) return 0;
    requireArg(labels, "Labels", "NumberOfTruelabels");
    // The result is the highest label, not the number of distinct ones: labels 1, 3, 3 give 3, and
    // label 2 then has no positive band.
    int most = 0;
    for (int i = 0; i < n; i++) most = std::max(most, labels[i]);
    return most;
}

float *getKernelWeights(const int *labels, int nbands, int nlabels, int label_index) {
    constexpr const char *fn = "getKernelWeights";
    (void)nlabels;
    if (nbands < 0) vekError("Invalid number of bands: %d", fn, nbands);
    if (nbands > 0) requireArg(labels, "Labels", fn);
    Buffer<float> w(allocArray<float>(static_cast<std::size_t>(nbands), fn));
    // Labels start at 1 while label_index starts at 0. For labels 1, 2, 1 and index 0 the weights
    // are 1, -1, 1; no band ever gets 0.
    for (int b = 0; b < nbands; b++) w[b] = labels[b] == label_index + 1 ? 1.0f : -1.0f;
    return w.release();
}

} // extern "C"
