// Border/interior colour classification: histograms of quantised colours of the border and of the
// interior voxels of each region, coded on a logarithmic scale of ten values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <omp.h>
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
#include "processing/detail/quantize.hpp"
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

// The least and largest of n values (0 and 0 for none).
void extremes(const int *v, int n, int &lo, int &hi) {
    int a = n > 0 ? v[0] : 0, b = a;
    const int nt = threadsFor(n);
#pragma omp parallel for simd schedule(static) num_threads(nt) if (nt > 1) reduction(min : a) reduction(max : b)
    for (int p = 0; p < n; p++) {
        a = std::min(a, v[p]);
        b = std::max(b, v[p]);
    }
    lo = a;
    hi = b;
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
    int lo, hi, labelLo, labelHi;
    extremes(img->val, img->n, lo, hi);
    extremes(label_img->val, label_img->n, labelLo, labelHi);
    if (lo < 0) requireNonNegative(img, "value", fn);
    if (labelLo < 0) requireNonNegative(label_img, "label", fn);
    const Quantizer quantize(img, n_bins_per_channel, static_cast<int>(vekNormalizationValue(img->n > 0 ? hi : 0)));
    const int nlabels = (label_img->n > 0 ? labelHi : 0) + 1;
    const std::size_t width = 2 * static_cast<std::size_t>(nb);
    const std::size_t cells = static_cast<std::size_t>(nlabels) * width, totals = 2 * static_cast<std::size_t>(nlabels);
    // Integer counts, border histograms in columns 0..nb-1 and interior ones in nb..2nb-1: each
    // thread counts its rows into its own tables, summed afterwards (the same counts whatever the
    // split), while the tables stay small next to the image.
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize;
    const std::int64_t rows = std::int64_t{ys} * zs, plane = std::int64_t{xs} * ys;
    int nt = threadsFor(static_cast<long long>(img->n) * (vekIsColorImage(img) ? 24 : 8));
    if (nt > 1 && (cells + totals) * static_cast<std::size_t>(nt) > static_cast<std::size_t>(img->n)) nt = 1;
    const std::size_t share = cells + totals;
    Buffer<int> local(allocArray<int>(share * static_cast<std::size_t>(nt), fn));
    // The quantised indices of the rows around the one being counted, made once per thread.
    const std::int64_t reach = zs > 1 ? ys : 1, ringRows = std::min(2 * reach + 1, std::max<std::int64_t>(rows, 1));
    const int *lab = label_img->val;
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        Buffer<int> ring(allocUninitializedArray<int>(static_cast<std::size_t>(ringRows * xs), fn));
        Buffer<int> rgb(allocUninitializedArray<int>(3 * static_cast<std::size_t>(xs), fn));
        int *count = local.get() + share * static_cast<std::size_t>(omp_get_thread_num());
        int *total = count + cells;
        std::int64_t next = 0;
        const auto rowOf = [&](std::int64_t r) { return ring.get() + (r % ringRows) * xs; };
#pragma omp for schedule(static)
        for (std::int64_t r = 0; r < rows; r++) {
            next = std::max(next, std::max<std::int64_t>(0, r - reach));
            for (; next <= std::min(r + reach, rows - 1); next++) quantize.row(next * xs, xs, rowOf(next), rgb.get());
            const int y = static_cast<int>(r % ys), z = static_cast<int>(r / ys);
            const int *q = rowOf(r), *lr = lab + r * xs;
            // The 4 (6) neighbours of the border test; an axis of size 1 has none to test.
            const int *qUp = y > 0 ? rowOf(r - 1) : nullptr, *qDown = y + 1 < ys ? rowOf(r + 1) : nullptr;
            const int *qBack = z > 0 ? rowOf(r - ys) : nullptr, *qFront = z + 1 < zs ? rowOf(r + ys) : nullptr;
            const bool alongX = xs > 1, alongY = ys > 1, alongZ = zs > 1;
            for (int x = 0; x < xs; x++) {
                const int l = lr[x], c = q[x];
                const auto differs = [&](const int *qs, std::int64_t step, int at) {
                    return qs == nullptr || lr[x + step] != l || qs[at] != c;
                };
                bool border = false;
                if (alongX) {
                    border = x == 0 || lr[x - 1] != l || q[x - 1] != c || x + 1 == xs || lr[x + 1] != l || q[x + 1] != c;
                }
                if (!border && alongY) border = differs(qUp, -xs, x) || differs(qDown, xs, x);
                if (!border && alongZ) border = differs(qBack, -plane, x) || differs(qFront, plane, x);
                const std::size_t side = border ? 0 : 1;
                count[static_cast<std::size_t>(l) * width + side * static_cast<std::size_t>(nb) + static_cast<std::size_t>(c)]++;
                total[static_cast<std::size_t>(l) * 2 + side]++;
            }
        }
    }
    Buffer<long long> count(allocUninitializedArray<long long>(share, fn));
    for (std::size_t j = 0; j < share; j++) {
        long long sum = 0;
        for (int t = 0; t < nt; t++) sum += local[share * static_cast<std::size_t>(t) + j];
        count[j] = sum;
    }
    const long long *total = count.get() + cells;
    vekMatrix *out = vekCreateMatrix(static_cast<int>(width), nlabels);
    const int ntc = threadsFor(static_cast<long long>(nlabels) * static_cast<long long>(width) * 8);
#pragma omp parallel for schedule(static) num_threads(ntc) if (ntc > 1)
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
