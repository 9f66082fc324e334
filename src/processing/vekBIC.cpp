// Border/interior colour classification: histograms of quantised colours of the border and of the
// interior voxels of each region, coded on a logarithmic scale of ten values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "classification/detail/knngraph.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "dataset/detail/dataset.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekClustering.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDescriptors.h"
#include "vekDialog.h"
#include "vekImageMath.h"

namespace vek::detail {
namespace {

void requireNonNegative(const vekImage *img, const char *what, const char *function) {
    for (int p = 0; p < img->n; p++) {
        if (img->val[p] < 0) vekError("Invalid negative %s %d at voxel %d", function, what, img->val[p], p);
    }
}

// The relation of the border test: 4 neighbours in 2-D, 6 in 3-D.
AdjRelPtr bicRelation(const vekImage *img) {
    return AdjRelPtr(img->zsize > 1 ? vekSpheric(1.0f) : vekCircular(1.0f));
}

// Border flags (1) of every voxel: some neighbour lies outside the image or differs in one of the
// given images (each of img's domain).
template <typename Differs>
Buffer<unsigned char> borderFlags(const vekImage *img, Differs &&differs, const char *function) {
    Buffer<unsigned char> border(allocArray<unsigned char>(static_cast<std::size_t>(img->n), function));
    AdjRelPtr A = bicRelation(img);
    const Neighborhood nb = neighborhoodOf(A.get(), img, function);
    nb.forEachVoxel(true, [&](int p, auto around) {
        border[p] = around.anyOf([&](int q) { return differs(p, q); }, [] { return true; });
    });
    return border;
}

// The code of a count among total voxels.
float codeOf(long long count, long long total) {
    const float share = static_cast<float>(count) / static_cast<float>(std::max(1LL, total));
    return static_cast<float>(vekComputeLog2ForBIC(share * 255.0f));
}

int binsOf(const vekImage *img, int bins, const char *function) {
    if (bins < 1) vekError("Invalid number of bins per channel: %d", function, bins);
    const long long nb = vekIsColorImage(img) ? static_cast<long long>(bins) * bins * bins : bins;
    if (nb > INT_MAX / 2) vekError("Invalid number of bins per channel: %d", function, bins);
    return static_cast<int>(nb);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

int vekComputeLog2ForBIC(float x) {
    if (!(x >= 0.0f && x < 256.0f)) vekError("Input value %f must be in [0, 255]", "vekComputeLog2ForBIC", x);
    if (std::fabs(x) <= 1e-7) return 0;
    int code = 1;
    for (float bound = 1.0f; code < 9 && x >= bound; bound *= 2.0f) code++;
    return code;
}

vekMatrix *vekExtractBICForLabels(const vekImage *img, const vekImage *label_img, int n_bins_per_channel) {
    const char *fn = "vekExtractBICForLabels";
    requireImage(img, fn);
    requireImage(label_img, fn, "Label Image");
    vekVerifyImageDomains(img, label_img, fn);
    const int nb = binsOf(img, n_bins_per_channel, fn);
    requireNonNegative(img, "value", fn);
    requireNonNegative(label_img, "label", fn);
    const int max = img->n > 0 ? vekMaximumValue(img) : 0;
    ImagePtr Q(vekQuantize(img, n_bins_per_channel, static_cast<int>(vekNormalizationValue(max))));
    const int nlabels = (label_img->n > 0 ? vekMaximumValue(label_img) : 0) + 1;
    const int *q = Q->val, *lab = label_img->val;
    const Buffer<unsigned char> border =
        borderFlags(img, [&](int p, int r) { return lab[r] != lab[p] || q[r] != q[p]; }, fn);
    // Integer counts, border histograms in columns 0..nb-1 and interior ones in nb..2nb-1.
    const std::size_t width = 2 * static_cast<std::size_t>(nb);
    Buffer<long long> count(allocArray<long long>(static_cast<std::size_t>(nlabels) * width, fn));
    Buffer<long long> total(allocArray<long long>(static_cast<std::size_t>(nlabels) * 2, fn));
    for (int p = 0; p < img->n; p++) {
        const std::size_t side = border[p] ? 0 : 1;
        count[static_cast<std::size_t>(lab[p]) * width + side * nb + static_cast<std::size_t>(q[p])]++;
        total[static_cast<std::size_t>(lab[p]) * 2 + side]++;
    }
    vekMatrix *out = vekCreateMatrix(static_cast<int>(width), nlabels);
    const int nt = threadsFor(static_cast<long long>(nlabels) * static_cast<long long>(width) * 8);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int l = 0; l < nlabels; l++) {
        float *row = out->val + static_cast<std::size_t>(l) * width;
        const long long *c = count.get() + static_cast<std::size_t>(l) * width;
        for (std::size_t j = 0; j < width; j++) row[j] = codeOf(c[j], total[static_cast<std::size_t>(l) * 2 + j / nb]);
    }
    return out;
}

vekFeatures *vekExtractBIC(const vekImage *img, const vekImage *mask, int n_bins_per_channel) {
    const char *fn = "vekExtractBIC";
    requireImage(img, fn);
    requireImageOrNull(mask, fn);
    const int nb = binsOf(img, n_bins_per_channel, fn);
    ImagePtr label(mask != nullptr ? vekBinarize(mask) : vekSelectImageDomain(img->xsize, img->ysize, img->zsize));
    MatrixOwner M(vekExtractBICForLabels(img, label.get(), n_bins_per_channel));
    vekFeatures *f = vekCreateFeatures(2 * nb);
    // Without a voxel in the mask there is no row 1: the codes of an empty region are all 0.
    if (M->nrows > 1) std::copy_n(M->val + M->tbrow[1], 2 * nb, f->val);
    return f;
}

vekFeatures *vekMExtractBIC(const vekMImage *img, int bins) {
    const char *fn = "vekMExtractBIC";
    requireMImage(img, fn);
    if (bins < 1) vekError("Invalid number of bins per channel: %d", fn, bins);
    const long long m = static_cast<long long>(img->m);
    if (m * 2 * bins > INT_MAX) vekError("Cannot allocate memory space", fn);
    vekFeatures *f = vekCreateFeatures(static_cast<int>(m * 2 * bins));
    // Bands one after the other: each one's counting and coding run their own loops.
    for (int b = 0; b < static_cast<int>(m); b++) {
        ImagePtr band(vekMImageToImage(img, 255, b));
        vekFeatures *codes = vekExtractBIC(band.get(), nullptr, bins);
        std::copy_n(codes->val, 2 * bins, f->val + static_cast<std::size_t>(b) * 2 * bins);
        vekDestroyFeatures(&codes);
    }
    return f;
}

vekImage *vekQuantizeByClustering1D(const vekImage *img, int nclusters) {
    const char *fn = "vekQuantizeByClustering1D";
    requireImage(img, fn);
    vekRandomSeed(213344);
    DataSetPtr Z(vekImageToDataSet(img));
    vekSetStatus(Z.get(), VEK_TRAIN);
    KnnGraphPtr graph(vekCreateKnnGraphInt1D(Z.get(), 15));
    vekUnsupTrainWithCClusters(graph.get(), nclusters);
    // The mean of each cluster's one feature, summed in double in sample order (exact for grey
    // levels), truncated as the colour quantiser of data sets truncates its means.
    int ngroups = 0;
    for (int i = 0; i < Z->nsamples; i++) ngroups = std::max(ngroups, Z->sample[i].group);
    Buffer<double> sum(allocArray<double>(static_cast<std::size_t>(ngroups) + 1, fn));
    Buffer<long long> count(allocArray<long long>(static_cast<std::size_t>(ngroups) + 1, fn));
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        if (s.group < 1) vekError("Sample %d was left without a cluster", fn, i);
        sum[s.group] += s.feat[0];
        count[s.group]++;
    }
    ImagePtr out(newImageLike(img));
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        out->val[s.id] = truncToInt(sum[s.group] / static_cast<double>(count[s.group]));
    }
    return out.release();
}

vekFeatures *vekExtractBICClustering1D(const vekImage *img, int nbins) {
    const char *fn = "vekExtractBICClustering1D";
    requireImage(img, fn);
    if (nbins < 1 || nbins > 1000) vekError("Invalid number of bins: %d", fn, nbins);
    const int cube = nbins * nbins * nbins;
    ImagePtr Q(vekQuantizeByClustering1D(img, nbins));
    const long nv = vekNormalizationValue(std::max(img->n > 0 ? vekMaximumValue(img) : 0, 0));
    // The quantised values index the codes: a mean past nbins^3 has no entry.
    for (int p = 0; p < Q->n; p++) {
        if (Q->val[p] < 0 || Q->val[p] >= cube)
            vekError("Cluster mean %d is not below %d = nbins^3: it has no entry", fn, Q->val[p], cube);
    }
    Buffer<long long> count(allocArray<long long>(2 * static_cast<std::size_t>(cube), fn));
    const int *q = Q->val;
    // Neighbours outside the image are left out: a voxel counts as interior when every neighbour
    // inside has its value.
    AdjRelPtr A = bicRelation(img);
    const Neighborhood nb = neighborhoodOf(A.get(), img, fn);
    Buffer<unsigned char> differs(allocArray<unsigned char>(static_cast<std::size_t>(img->n), fn));
    nb.forEachVoxel(true, [&](int p, auto around) { differs[p] = around.anyOf([&](int r) { return q[r] != q[p]; }); });
    for (int p = 0; p < img->n; p++) count[static_cast<std::size_t>(q[p]) + (differs[p] ? 0 : cube)]++;
    vekFeatures *f = vekCreateFeatures(2 * cube);
    for (int j = 0; j < 2 * cube; j++) {
        const float share = static_cast<float>(count[j]) / static_cast<float>(std::max(img->n, 1));
        f->val[j] = static_cast<float>(48 + vekComputeLog2ForBIC(share * static_cast<float>(nv)));
    }
    return f;
}

} // extern "C"
