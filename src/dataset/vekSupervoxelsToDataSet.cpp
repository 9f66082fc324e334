// Region (superpixel, supervoxel) descriptors as data sets: means, colour statistics and
// moments, grey, colour and Lab histograms, border/interior colour histograms, uniform local
// binary patterns and oriented-gradient histograms per region, and patches around the roots of
// superpixel forests.
//
// Every descriptor is one pass over the voxels that adds each voxel's contribution into its
// region's row, then one pass over the regions. The voxel pass is split among threads, each with
// its own rows, merged in thread order afterwards: no atomics on the hot rows. Sums are kept in
// double, which makes the sums of integer channels and all counts exact.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "image/detail/checks.hpp"
#include "core/detail/files.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/regions.hpp"
#include "graph/detail/igraph.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekAdjacency.h"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDescriptors.h"
#include "vekDialog.h"
#include "vekDir.h"
#include "vekFile.h"
#include "vekFileSet.h"
#include "vekFiltering.h"
#include "vekIGraph.h"
#include "vekImageFile.h"
#include "vekKernel.h"
#include "vekMImage.h"

namespace {

using vek::detail::AdjRelPtr;
using vek::detail::Buffer;
using vek::detail::DataSetPtr;
using vek::detail::FileSetPtr;
using vek::detail::ImagePtr;
using vek::detail::MImagePtr;
using vek::detail::Owned;
using vek::detail::graph::IGraphPtr;

using KernelPtr = Owned<vekKernel, vekDestroyKernel>;

// Region rows of `width` doubles for regions 1..n (row r - 1), filled by one voxel pass:
// add(p, row) adds voxel p's contribution into the row of its region. Voxels of label 0 or below
// are skipped. `work` estimates the pass's elementary operations for the thread count.
template <typename Add>
Buffer<double> regionRows(const vekImage *label, int n, long width, long long work, const char *function, Add add) {
    // Widened before multiplying, since regions times columns can exceed an int.
    const auto size = static_cast<std::size_t>(n) * static_cast<std::size_t>(width);
    Buffer<double> rows(vek::detail::allocArray<double>(size, function));
    const int nvox = label->n;
    const int *lab = label->val;
    // Private rows cost size doubles per thread: only worth it when the voxels outnumber them.
    int nt = vek::detail::threadsFor(work);
    // For example, 1000 regions of 4 columns on 8 threads need 32000 doubles. An image of 10000
    // voxels allows 40000 and stays parallel; one of 5000 allows 20000 and is done by one thread.
    if (static_cast<long long>(size) * nt > 4LL * nvox) nt = 1;
    if (nt <= 1) {
        for (int p = 0; p < nvox; p++) {
            if (lab[p] > 0) add(p, rows.get() + static_cast<long>(lab[p] - 1) * width);
        }
        return rows;
    }
    // One block fewer than threads, because thread 0 adds straight into the result.
    const Buffer<double> part(vek::detail::allocArray<double>(size * static_cast<std::size_t>(nt - 1), function));
#pragma omp parallel num_threads(nt)
    {
        const int t = omp_get_thread_num();
        double *mine = t == 0 ? rows.get() : part.get() + static_cast<std::size_t>(t - 1) * size;
        // Ranges meet without gap or overlap: 10 voxels on 4 threads split into 0-1, 2-4, 5-6 and
        // 7-9. The product is taken in long so that it does not overflow on large images.
        const long lo = static_cast<long>(nvox) * t / nt, hi = static_cast<long>(nvox) * (t + 1) / nt;
        for (long p = lo; p < hi; p++) {
            if (lab[p] > 0) add(static_cast<int>(p), mine + static_cast<long>(lab[p] - 1) * width);
        }
    }
    // Adding the blocks in a fixed order makes the rounding of fractional sums depend on the
    // number of threads but not on which one finished first.
    for (int t = 1; t < nt; t++) {
        const double *src = part.get() + static_cast<std::size_t>(t - 1) * size;
        for (std::size_t i = 0; i < size; i++) rows[i] += src[i];
    }
    return rows;
}

// A region image whose voxels all carry a region: its region count.
int everyVoxelRegions(const vekImage *label, const char *function) {
    return vek::detail::regionCount(label, true, function);
}

// A caller's true labels for n supervoxels: enough of them, none negative (0 is unlabelled).
void requireTrueLabels(const vekIntArray *truelabels, int n, const char *function) {
    // A longer array is accepted; entries past the last region are not tested for sign.
    if (truelabels->n < n) {
        vekError("Number of Input True Labels %lu is not enough for the number of supervoxels %lu\n", function,
                 static_cast<unsigned long>(truelabels->n), static_cast<unsigned long>(n));
    }
    for (int i = 0; i < n; i++) {
        if (truelabels->val[i] < 0) vekError("True label %d of sample %d is negative", function, truelabels->val[i], i);
    }
}

// True labels of the mean and histogram sets: from the caller's array, or r, or left at 0.
void setTrueLabels(vekDataSet *Z, const vekIntArray *truelabels, bool regionNumbers, const char *function) {
    if (truelabels != nullptr) {
        // The length must be checked before the loop below, which reads one entry per sample.
        requireTrueLabels(truelabels, Z->nsamples, function);
        for (int i = 0; i < Z->nsamples; i++) Z->sample[i].truelabel = truelabels->val[i];
        Z->nclasses = vekCountUniqueIntElems(truelabels->val, static_cast<int>(truelabels->n));
        vekIsThereTrueLabelOrGroupZero(Z, function);
    } else if (regionNumbers) {
        // With region numbers as labels each region is a class of its own, so there are as many
        // classes as samples.
        for (int i = 0; i < Z->nsamples; i++) Z->sample[i].truelabel = i + 1;
        Z->nclasses = Z->nsamples;
    }
}

// A data set of n regions and k features holding rows[r][0..k-1] / rows[r][k] (NaN for a region
// without voxels when the count is 0).
vekDataSet *meansOf(const double *rows, int n, int k) {
    DataSetPtr Z(vekCreateDataSet(n, k));
    for (int r = 0; r < n; r++) {
        // Rows are k + 1 wide with the voxel count last. With k = 2, a row of 6, 9, 3 becomes the
        // features 2 and 3.
        const double *row = rows + static_cast<long>(r) * (k + 1);
        for (int j = 0; j < k; j++) Z->sample[r].feat[j] = static_cast<float>(row[j] / row[k]);
    }
    return Z.release();
}

// Histogram bins of an intensity image: P is the smallest power of two above N (at least 2).
int powerAbove(int N) {
    // 255 gives 256, while 256 gives 512, so N itself always falls below P and inside the last
    // bin. The 64-bit type lets the doubling pass INT_MAX, and the result is then cut to fit an
    // int.
    long long P = 2;
    while (P <= N) P *= 2;
    return static_cast<int>(std::min<long long>(P, INT_MAX));
}

// e = round(cbrt(nbins)), halves up, by an integer test: (2e - 1)^3 <= 8 nbins < (2e + 1)^3.
int cellsPerChannel(int nbins) {
    // For 64 bins, 8 * 64 = 512 lies between 7^3 = 343 and 9^3 = 729, which gives 4. Staying in
    // integers avoids a cube root that lands just beside a whole number.
    int e = 0;
    const long long eight = 8LL * nbins;
    while ((2LL * e + 1) * (2LL * e + 1) * (2LL * e + 1) <= eight) e++;
    return e;
}

// Colour cells: checks e and that the nbins features hold every cell.
int colourCells(int nbins, int N, const char *function) {
    const int e = cellsPerChannel(std::max(nbins, 0));
    if (e < 1) vekError("Insufficient number of bins", function);
    if (e > N) vekError("Excessive number of bins", function);
    const long long cells = static_cast<long long>(e) * e * e;
    // Rounding up can ask for more cells than there are bins: 20 bins round to 3 cells per
    // channel, and the 27 cells do not fit. With 30 bins they do, and the last 3 features stay 0.
    if (nbins < cells) {
        vekError("Number of bins %d is below the %lld = %d^3 colour cells it asks for", function, nbins, cells, e);
    }
    return e;
}

// Takes a 64-bit bin number so that an out-of-range quotient is limited to 0..n - 1 before it is
// narrowed.
int clampBin(long long b, int n) { return static_cast<int>(std::clamp<long long>(b, 0, n - 1)); }

void requireNonNegative(const vekImage *img, const char *function) {
    // Without this test clampBin would quietly count negative values in bin 0.
    if (vekMinimumValue(img) < 0) vekError("Negative intensities cannot be binned", function);
}

// One histogram data set (grey or colour) of nbins raw counts plus the count of each region.
// `lab` selects normalised Lab cells for colour images instead of RGB ones.
Buffer<double> histogramRows(const vekImage *img, const vekImage *label, int n, int nbins, bool lab,
                             const char *function) {
    // Comes first because nbins sets the row width and is a divisor below.
    if (nbins < 1) vekError("Number of bins %d <= 0", function, nbins);
    const int N = vek::detail::normalizationOf(img);
    const int P = powerAbove(N);
    const long width = static_cast<long>(nbins) + 1;
    if (!vek::detail::isColourImage(img)) {
        requireNonNegative(img, function);
        // The range is P, not N + 1. With N = 255 and 64 bins, P = 256 gives a bin width of 4, so
        // 10 falls in bin 2 and 255 in bin 63.
        const float w = static_cast<float>(P) / static_cast<float>(nbins);
        return regionRows(label, n, width, img->n, function, [&](int p, double *row) {
            row[clampBin(static_cast<long long>(static_cast<float>(img->val[p]) / w), nbins)] += 1.0;
            row[nbins] += 1.0;
        });
    }
    const int e = colourCells(nbins, N, function);
    // Width of a cell along one channel: with P = 256 and e = 4 it is 64.
    const float w = static_cast<float>(P) / static_cast<float>(e);
    return regionRows(label, n, width, 20LL * img->n, function, [&](int p, double *row) {
        const vekColor c = vek::detail::ycbcrAt(img, p);
        int cell[3];
        if (lab) {
            const vekFColor v = vekYCbCrtoLabNorm2(c, N);
            // The normalised value is scaled back to 0..N to use the same cell width as RGB; 0.5
            // with N = 255 and width 64 gives cell 1. Flooring before the conversion sends small
            // negative values to -1, which the clamp then puts in cell 0.
            for (int k = 0; k < 3; k++) cell[k] = clampBin(static_cast<long long>(std::floor(v.val[k] * N / w)), e);
        } else {
            const vekColor rgb = vekYCbCrtoRGB(c, N);
            for (int k = 0; k < 3; k++) cell[k] = clampBin(static_cast<long long>(static_cast<float>(rgb.val[k]) / w), e);
        }
        // The first channel varies fastest. With e = 4, RGB (200, 10, 130) and width 64 give cells
        // 3, 0, 2 and so bin 3 + 0 + 32 = 35.
        row[cell[0] + e * cell[1] + e * e * cell[2]] += 1.0;
        row[nbins] += 1.0;
    });
}

void requireColour(const vekImage *img, const char *function) {
    if (!vek::detail::isColourImage(img)) vekError("Color image expected.", function);
}

void requirePlanar(const vekImage *img, const char *function) {
    if (img->zsize > 1) vekError("Two dimensional image expected", function);
}

// The 3-value colour statistics: mean, deviation and (for the moments form) the third-moment
// ratio of three per-voxel values, plus the region's share of the image.
enum class ColourStat { kMeanStdSize, kMoments };

// Means come from a first pass over the regions and the moments about them from a second. Features
// 0-2 are the means and 3-5 the standard deviations; then comes either the region's size in
// feature 6 or the third-moment ratios in 6-8. Voxels of label 0 or below belong to no region and
// are skipped, but an empty region number is an error.
vekDataSet *colourStatistics(const vekImage *img, const vekImage *label, bool labValues, ColourStat form,
                             const char *function) {
    vek::detail::requireImage(img, function);
    vek::detail::requireImage(label, function, "Label image");
    requireColour(img, function);
    vekVerifyImageDomains(img, label, function);
    const int n = vek::detail::regionCount(label, false, function);
    const int N = vek::detail::normalizationOf(img);
    // The voxels' three values, computed once for both passes.
    const Buffer<float> values(vek::detail::allocUninitializedArray<float>(3 * static_cast<std::size_t>(img->n), function));
    {
        const int nt = vek::detail::threadsFor(30LL * img->n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int p = 0; p < img->n; p++) {
            const vekColor c = vek::detail::ycbcrAt(img, p);
            float *v = values.get() + 3L * p;
            if (labValues) {
                const vekFColor lab = vekYCbCrtoLabNorm2(c, N);
                v[0] = lab.val[0], v[1] = lab.val[1], v[2] = lab.val[2];
            } else {
                // Dividing by the normalisation value makes these features independent of the
                // image's bit depth.
                for (int k = 0; k < 3; k++) v[k] = static_cast<float>(c.val[k]) / static_cast<float>(N);
            }
        }
    }
    const Buffer<double> sums = regionRows(label, n, 4, 4LL * img->n, function, [&](int p, double *row) {
        const float *v = values.get() + 3L * p;
        row[0] += v[0], row[1] += v[1], row[2] += v[2], row[3] += 1.0;
    });
    const int nfeats = form == ColourStat::kMoments ? 9 : 7;
    DataSetPtr Z(vekCreateDataSet(n, nfeats));
    for (int r = 0; r < n; r++) {
        const double *s = sums.get() + 4L * r;
        // The count divides the sums here and the deviations further down, so this test covers
        // both.
        if (s[3] == 0.0) vekError("Empty region", function);
        float *f = Z->sample[r].feat;
        for (int k = 0; k < 3; k++) f[k] = static_cast<float>(s[k] / s[3]);
        // The share is of the whole image, voxels outside the regions included: 50 voxels of 1000
        // give 0.05.
        if (form == ColourStat::kMeanStdSize) f[6] = static_cast<float>(s[3] / img->n);
        Z->sample[r].id = r + 1;
    }
    const bool third = form == ColourStat::kMoments;
    // Has to run after the loop above, since it reads each region's means from the samples' first
    // three features.
    const Buffer<double> dev = regionRows(label, n, 6, 6LL * img->n, function, [&](int p, double *row) {
        const float *v = values.get() + 3L * p;
        const float *mean = Z->sample[label->val[p] - 1].feat;
        for (int k = 0; k < 3; k++) {
            // The difference is mean minus value, so values far above the mean pull the third
            // moment down. Values 0, 0, 3 have mean 1, differences 1, 1, -2 and a sum of cubes of
            // -6.
            const double d = static_cast<double>(mean[k]) - v[k];
            row[k] += d * d;
            if (third) row[3 + k] += d * d * d;
        }
    });
    for (int r = 0; r < n; r++) {
        const double *d = dev.get() + 6L * r;
        // The voxel count is the fourth column of the first pass; the second pass does not count
        // again.
        const double count = sums[4L * r + 3];
        float *f = Z->sample[r].feat;
        for (int k = 0; k < 3; k++) {
            const double sd = std::sqrt(d[k] / count);
            f[3 + k] = static_cast<float>(sd);
            if (third) {
                const double cube = sd * sd * sd;
                // In a region of constant value the deviation is 0 and the ratio has no meaning,
                // so 0 is stored instead of the result of a division by zero.
                f[6 + k] = vekAlmostZero(cube) ? 0.0f : static_cast<float>((d[3 + k] / count) / cube);
            }
        }
    }
    vek::detail::attachRegionImage(Z.get(), label, true);
    return Z.release();
}

void formatPath(vek::detail::PathBuffer &buf, const char *function, const char *format, ...) {
    VEK_FORMAT_PATH(buf, function, format);
}

} // namespace

// Describes each region by its mean intensity, or for a colour image by the means of the three
// stored channels. Every voxel must belong to a region. Without true labels from the caller, each
// region becomes its own class.
vekDataSet *vekSupervoxelsToDataSet(const vekImage *img, const vekImage *label_img, const vekIntArray *truelabels) {
    const char *fn = "vekSupervoxelsToDataSet";
    vek::detail::requireImage(img, fn);
    vek::detail::requireImage(label_img, fn, "Label image");
    vek::detail::requireRecordOrNull(truelabels, fn, "True labels");
    vekVerifyImageDomains(img, label_img, fn);
    const int n = everyVoxelRegions(label_img, "vekImageCompsToDataSet");
    const bool colour = vek::detail::isColourImage(img);
    const int k = colour ? 3 : 1;
    const Buffer<double> rows = regionRows(label_img, n, k + 1, 4LL * img->n, fn, [&](int p, double *row) {
        row[0] += img->val[p];
        // Cb and Cr are read only for colour images; a grey image uses just the first column and
        // the count.
        if (colour) row[1] += img->Cb[p], row[2] += img->Cr[p];
        row[k] += 1.0;
    });
    DataSetPtr Z(meansOf(rows.get(), n, k));
    vek::detail::attachRegionImage(Z.get(), label_img, true);
    setTrueLabels(Z.get(), truelabels, true, fn);
    return Z.release();
}

// Describes each region by the mean of every band. Unlike the form for plain images it sets no
// true labels and attaches no region image, so the id, which is the region number, is the link
// back to the label image.
vekDataSet *vekMSupervoxelsToDataSet(const vekMImage *mimg, const vekImage *label_img) {
    const char *fn = "vekMSupervoxelsToDataSet";
    vek::detail::requireMImage(mimg, fn);
    vek::detail::requireImage(label_img, fn, "Label image");
    vek::detail::requireSameDomain(mimg, label_img, fn);
    const int n = everyVoxelRegions(label_img, "vekImageCompsToDataSet");
    // Keeps m + 1, the row width with the count column, from overflowing an int.
    if (mimg->m >= INT_MAX) vekError("Cannot allocate memory space", fn);
    const int m = static_cast<int>(mimg->m);
    const Buffer<double> rows = regionRows(label_img, n, m + 1, static_cast<long long>(m + 1) * label_img->n, fn,
                                           [&](int p, double *row) {
                                               const float *v = mimg->val[p];
                                               for (int b = 0; b < m; b++) row[b] += v[b];
                                               row[m] += 1.0;
                                           });
    DataSetPtr Z(meansOf(rows.get(), n, m));
    for (int r = 0; r < n; r++) Z->sample[r].id = r + 1;
    vekSetStatus(Z.get(), VEK_TEST);
    return Z.release();
}

// Features are relative frequencies, bin counts divided by the region's voxel count, so regions of
// different size can be compared. Colour images are binned in joint RGB cells.
vekDataSet *vekSupervoxelsToHistogramDataSet(const vekImage *img, const vekImage *label_img, int nbins,
                                             const vekIntArray *truelabels) {
    const char *fn = "vekSupervoxelsToHistogramDataSet";
    vek::detail::requireImage(img, fn);
    vek::detail::requireImage(label_img, fn, "Label image");
    vek::detail::requireRecordOrNull(truelabels, fn, "True labels");
    vekVerifyImageDomains(img, label_img, fn);
    const int n = everyVoxelRegions(label_img, fn);
    const Buffer<double> rows = histogramRows(img, label_img, n, nbins, false, fn);
    DataSetPtr Z(meansOf(rows.get(), n, nbins));
    vek::detail::attachRegionImage(Z.get(), label_img, true);
    // Unlike the means, the histograms do not fall back on region numbers: without an array from
    // the caller the true labels are left alone.
    setTrueLabels(Z.get(), truelabels, false, fn);
    return Z.release();
}

// Unlike the histogram set above, this one keeps raw counts as features and hands the region sizes
// back separately, so a caller can still merge regions by adding their histograms and sizes.
vekDataSet *vekSupervoxelsToLabOrGrayHistogramDataSet(const vekImage *img, const vekImage *label_img, int nbins,
                                                      int *sizes) {
    const char *fn = "vekSupervoxelsToLabOrGrayHistogramDataSet";
    vek::detail::requireImage(img, fn);
    vek::detail::requireImage(label_img, fn, "Label image");
    vek::detail::requireArg(sizes, "Sizes", fn);
    vekVerifyImageDomains(img, label_img, fn);
    const int n = everyVoxelRegions(label_img, fn);
    const Buffer<double> rows = histogramRows(img, label_img, n, nbins, true, fn);
    DataSetPtr Z(vekCreateDataSet(n, nbins));
    for (int r = 0; r < n; r++) {
        const double *row = rows.get() + static_cast<long>(r) * (nbins + 1);
        for (int j = 0; j < nbins; j++) Z->sample[r].feat[j] = static_cast<float>(row[j]);
        // The count is added to what the array holds. The caller must supply one initialised entry
        // per region, zero if plain sizes are wanted.
        sizes[r] += static_cast<int>(row[nbins]);
    }
    vek::detail::attachRegionImage(Z.get(), label_img, false);
    vekSetDistanceFunction(Z.get(), 12);
    return Z.release();
}

// The seven features mix Lab means and deviations with the region's share of the image.
vekDataSet *vekSupervoxelsToLabColorMeanStdAndSizeDataset(const vekImage *img, const vekImage *label_img) {
    return colourStatistics(img, label_img, true, ColourStat::kMeanStdSize,
                            "vekSupervoxelsToLabColorMeanStdAndSizeDataset");
}

// Same seven-feature layout as the Lab form, but the values are the stored YCbCr channels scaled
// by the normalisation value.
vekDataSet *vekSupervoxelsToYCbCrMeanStdAndSizeDataset(const vekImage *img, const vekImage *label_img) {
    return colourStatistics(img, label_img, false, ColourStat::kMeanStdSize,
                            "vekSupervoxelsToYCbCrMeanStdAndSizeDataset");
}

// Gives nine features; the region's size is not among them, since the third-moment ratios take its
// place.
vekDataSet *vekSupervoxelsToLabColorMomentsDataset(const vekImage *img, const vekImage *label_img) {
    return colourStatistics(img, label_img, true, ColourStat::kMoments, "vekSupervoxelsToColorMomentsDataset");
}

// Keeps one histogram per Lab channel, side by side, instead of joint colour cells. That takes 3 *
// nbins features where joint cells with the same resolution would take nbins cubed.
vekDataSet *vekSupervoxelsToLabHistogramDataset(const vekImage *img, const vekImage *label_img, int nbins) {
    const char *fn = "vekSupervoxelsToLabHistogramDataset";
    vek::detail::requireImage(img, fn);
    vek::detail::requireImage(label_img, fn, "Label image");
    requireColour(img, fn);
    if (nbins < 1) vekError("Number of bins %d <= 0", fn, nbins);
    vekVerifyImageDomains(img, label_img, fn);
    const int n = vek::detail::regionCount(label_img, false, fn);
    const int N = vek::detail::normalizationOf(img);
    const long width = 3L * nbins + 1;
    const Buffer<double> rows = regionRows(label_img, n, width, 30LL * img->n, fn, [&](int p, double *row) {
        const vekFColor v = vekYCbCrtoLabNorm2(vek::detail::ycbcrAt(img, p), N);
        for (int k = 0; k < 3; k++) {
            // With 8 bins, a value of 0.5 in the second channel lands at 8 + 4 = 12. A value of
            // 1.0 would give bin 8 and is clamped to 7, so it does not spill into the next
            // channel's histogram.
            row[k * nbins + clampBin(static_cast<long long>(std::floor(v.val[k] * static_cast<float>(nbins))), nbins)] +=
                1.0;
        }
        // Counted once per voxel, not once per channel.
        row[3L * nbins] += 1.0;
    });
    DataSetPtr Z(vekCreateDataSet(n, 3 * nbins));
    for (int r = 0; r < n; r++) {
        const double *row = rows.get() + r * width;
        if (row[3L * nbins] == 0.0) vekError("Empty region", fn);
        Z->sample[r].id = r + 1;
        // Each channel's part sums to 1, so the features of a sample sum to 3.
        for (int j = 0; j < 3 * nbins; j++) Z->sample[r].feat[j] = static_cast<float>(row[j] / row[3L * nbins]);
    }
    vek::detail::attachRegionImage(Z.get(), label_img, false);
    // Written after the region image is attached, so region numbers are what the ids hold on
    // return.
    for (int r = 0; r < n; r++) Z->sample[r].id = r + 1;
    return Z.release();
}

// Quantises the image to B colours and counts, per region, border voxels in features 0 to B - 1
// and interior voxels in B to 2B - 1, as shares of the region's voxels. A voxel is border when a
// neighbour has another quantised colour; region limits play no part in that.
vekDataSet *vekSupervoxelsToBICDataset(const vekImage *img, const vekImage *label_img, int bins_per_band,
                                       int max_range, const vekIntArray *truelabels) {
    const char *fn = "vekSupervoxelsToBICDataset";
    if (label_img == nullptr) vekError("Supervoxel Image is NULL", fn);
    if (img == nullptr) vekError("Input Image is NULL", fn);
    vek::detail::requireImage(img, fn, "Input Image");
    vek::detail::requireImage(label_img, fn, "Supervoxel Image");
    vek::detail::requireRecordOrNull(truelabels, fn, "True labels");
    if (bins_per_band < 1) vekError("Bins per Band %d <= 0", fn, bins_per_band);
    vekVerifyImageDomains(img, label_img, fn);
    const int n = vek::detail::regionCount(label_img, false, fn);
    // Checked before the image is quantised and scanned, so a bad array fails early.
    if (truelabels != nullptr) requireTrueLabels(truelabels, n, fn);
    // A range below 1 asks for the image's own normalisation value.
    if (max_range < 1) max_range = vek::detail::normalizationOf(img);
    // Colours are joint cells: 4 bins per band give 64 colours and 128 features for a colour
    // image, but 4 colours and 8 features for a grey one.
    const long long B64 = vek::detail::isColourImage(img)
                              ? static_cast<long long>(bins_per_band) * bins_per_band * bins_per_band
                              : bins_per_band;
    // Leaves room in an int for the 2B features and the count column after them.
    if (2 * B64 >= INT_MAX) vekError("Cannot allocate memory space", fn);
    const int B = static_cast<int>(B64);
    const ImagePtr quant(vekQuantize(img, bins_per_band, max_range));
    const int *q = quant->val;
    const AdjRelPtr A(img->zsize > 1 ? vekSpheric(1.0f) : vekCircular(1.0f));
    const vek::detail::Neighborhood nb(A.get(), img->xsize, img->ysize, img->zsize, fn);
    const long width = 2L * B + 1;
    const Buffer<double> rows = regionRows(label_img, n, width, 8LL * img->n, fn, [&](int p, double *row) {
        // A range below the image's maximum gives colours past the last bin: they join it.
        const int c = std::clamp(q[p], 0, B - 1);
        // Neighbours are clamped like the voxel itself, so two colours past the last bin count as
        // equal. A position outside the image does not make a voxel border.
        const bool border = nb.anyOf(
            p, [&](int r) { return std::clamp(q[r], 0, B - 1) != c; }, [] { return false; });
        row[border ? c : B + c] += 1.0;
        row[2L * B] += 1.0;
    });
    DataSetPtr Z(vekCreateDataSet(n, 2 * B));
    for (int r = 0; r < n; r++) {
        const double *row = rows.get() + r * width;
        for (int j = 0; j < 2 * B; j++) Z->sample[r].feat[j] = static_cast<float>(row[j] / row[2L * B]);
    }
    vek::detail::attachRegionImage(Z.get(), label_img, false);
    // Without labels from the caller each region is its own class, numbered from 1.
    for (int r = 0; r < n; r++) Z->sample[r].truelabel = truelabels != nullptr ? truelabels->val[r] : r + 1;
    vekSetDistanceFunction(Z.get(), 2);
    return Z.release();
}

// Compares each pixel with its 8 neighbours and counts the resulting patterns per region, as
// shares of the region's pixels. Of the 59 bins, bin 0 is for no bit set, 1 to 56 for a single run
// of 1 to 7 ones in its 8 rotations, 57 for all bits set and 58 for the remaining patterns.
vekDataSet *vekSupervoxelsToUniformLBP2D(const vekImage *img, const vekImage *label_img) {
    const char *fn = "vekSupervoxelsToUniformLBP";
    vek::detail::requireImage(img, fn);
    vek::detail::requireImage(label_img, fn, "Label image");
    requirePlanar(img, fn);
    vekVerifyImageDomains(img, label_img, fn);
    const int n = vek::detail::regionCount(label_img, false, fn);
    const AdjRelPtr A(vekCircular(1.5f));
    const vek::detail::Neighborhood nb(A.get(), img->xsize, img->ysize, img->zsize, fn);
    constexpr int kBins = 59;
    // Bin of each 8-bit pattern (bit j - 1 for the j-th displacement after the origin).
    int bin[256];
    for (int code = 0; code < 256; code++) {
        int changes = 0, k = 0;
        for (int j = 0; j < 8; j++) {
            k += (code >> j) & 1;
            // The step from bit 7 back to bit 0 need not be counted. Changes around the full
            // circle come in pairs, so at most 2 along the byte means at most 2 around the circle.
            if (j > 0 && ((code >> j) & 1) != ((code >> (j - 1)) & 1)) changes++;
        }
        if (changes > 2) {
            bin[code] = 58;
        } else if (k == 0) {
            bin[code] = 0;
        } else if (k == 8) {
            bin[code] = 57;
        } else {
            // Finds the bit where the run of ones begins: set, with the bit before it on the
            // circle clear. It exists because k is between 1 and 7 here, so the search ends.
            int s = 0;
            while (!(((code >> s) & 1) && !((code >> ((s + 7) % 8)) & 1))) s++;
            // Each run length has 8 consecutive bins. Pattern 00000111 has k = 3 and s = 0 and
            // goes to bin 17; 00001110 has s = 1 and goes to 17 + 7 = 24.
            bin[code] = 8 * (k - 1) + 1 + (8 - s) % 8;
        }
    }
    const Buffer<double> rows = regionRows(label_img, n, kBins + 1, 10LL * img->n, fn, [&](int p, double *row) {
        int code = 0;
        const int v = img->val[p];
        nb.forEach(p, [&](int q, int i) {
            // Equal values set the bit, so a pixel inside a flat area has code 255 and falls in
            // bin 57. A neighbour outside the image leaves its bit clear. The origin is not
            // visited, so i starts at 1.
            if (img->val[q] >= v) code |= 1 << (i - 1);
        });
        row[bin[code & 255]] += 1.0;
        row[kBins] += 1.0;
    });
    DataSetPtr Z(meansOf(rows.get(), n, kBins));
    vek::detail::attachRegionImage(Z.get(), label_img, false);
    vekSetDistanceFunction(Z.get(), 2);
    return Z.release();
}

// Builds per region a histogram of gradient directions weighted by gradient strength. Opposite
// directions count as the same, so angles run from 0 to pi, and each pixel's weight is split
// between the two nearest bins.
vekDataSet *vekSupervoxelsToSimplifiedHOG2D(const vekImage *img, const vekImage *label_img, int nbins) {
    const char *fn = "vekSupervoxelsToSimplifiedHOG";
    vek::detail::requireImage(img, fn);
    vek::detail::requireImage(label_img, fn, "Label image");
    requirePlanar(img, fn);
    if (nbins < 1) vekError("Number of bins %d <= 0", fn, nbins);
    vekVerifyImageDomains(img, label_img, fn);
    const int n = vek::detail::regionCount(label_img, false, fn);
    const KernelPtr KX(vekSobelXKernel2D()), KY(vekSobelYKernel2D());
    const ImagePtr gxImg(vekLinearFilter(img, KX.get())), gyImg(vekLinearFilter(img, KY.get()));
    const auto pi = static_cast<float>(M_PI);
    const float w = pi / static_cast<float>(nbins);
    const Buffer<double> rows = regionRows(label_img, n, nbins + 1, 20LL * img->n, fn, [&](int p, double *row) {
        float gx = static_cast<float>(gxImg->val[p]), gy = static_cast<float>(gyImg->val[p]);
        const float m = std::sqrt(gx * gx + gy * gy);
        // Turns a downward gradient by half a circle, which keeps the angle within 0..pi and makes
        // light-to-dark and dark-to-light edges equal.
        if (gy < 0.0f) gx = -gx, gy = -gy;
        // Without a gradient the angle is arbitrary, and as the magnitude is 0 too, the pixel adds
        // no weight.
        float theta = vekAlmostZero(gx) && vekAlmostZero(gy) ? pi / 2.0f : std::atan2(gy, gx);
        theta = std::clamp(theta, 0.0f, pi);
        // Looks for the first multiple of w above theta, stopping at nbins. With 9 bins w is 20
        // degrees, and 55 degrees gives k = 3.
        int k = 1;
        while (k < nbins && !(theta < static_cast<float>(k) * w)) k++;
        if (k < nbins) {
            // Bin j is centred on the angle j * w, and d is the closeness to the lower one. At 55
            // degrees d = (60 - 55) / 20 = 0.25, so bin 3 gets 0.75 of the magnitude and bin 2
            // gets 0.25; at exactly 40 degrees bin 2 gets it all.
            const float d = (static_cast<float>(k) * w - theta) / w;
            row[k] += (1.0f - d) * m;
            row[k - 1] += d * m;
        } else {
            // Past the last centre the neighbour is bin 0, since pi and 0 are the same direction.
            // With 9 bins, 175 degrees gives d = 0.25: bin 0 gets 0.75 and bin 8 gets 0.25. With a
            // single bin both parts go to bin 0.
            const float d = (pi - theta) / w;
            row[0] += (1.0f - d) * m;
            row[nbins - 1] += d * m;
        }
        row[nbins] += 1.0;
    });
    DataSetPtr Z(vekCreateDataSet(n, nbins));
    for (int r = 0; r < n; r++) {
        const double *row = rows.get() + static_cast<long>(r) * (nbins + 1);
        // The count column serves only this test; the features are divided by the sum of the
        // weights instead.
        if (row[nbins] == 0.0) vekError("Empty region", fn);
        double total = 0.0;
        for (int j = 0; j < nbins; j++) total += row[j];
        // A flat region has no gradient to describe: its histogram stays zero.
        for (int j = 0; j < nbins; j++) Z->sample[r].feat[j] = total > 0.0 ? static_cast<float>(row[j] / total) : 0.0f;
    }
    vek::detail::attachRegionImage(Z.get(), label_img, false);
    return Z.release();
}

// Cuts one square patch around superpixel roots of each .png image and returns the patches as a
// training set owned by the caller. Alongside, a CSV file named after the output gets one line per
// patch, and the set's reference data lists the source image of each. Patches take the class label
// of their file.
vekDataSet *vekPatchesFromSuperpixels(const char *input_dir, const char *output, int nsuperpixels, int patch_size) {
    const char *fn = "vekPatchesFromSuperpixels";
    vek::detail::requireArg(input_dir, "Input directory", fn);
    vek::detail::requireArg(output, "Output", fn);
    if (nsuperpixels < 0) vekError("Number of superpixels %d < 0", fn, nsuperpixels);
    if (patch_size < 1) vekError("Patch size %d < 1", fn, patch_size);
    vekTimer *tic = vekTic();
    const FileSetPtr files(vekLoadFileSetFromDirBySuffix(input_dir, ".png", 1));
    if (files->n == 0) vekError("no .png files in %s", fn, input_dir);
    const int nclasses = vekFileSetLabelsNumber(files.get());

    const Buffer<char> name(vekFilename(output, ".zip"));
    vekMakeDir(name.get());
    vek::detail::PathBuffer path;
    formatPath(path, fn, "%s.csv", name.get());
    // A copy is needed because the path buffer is reused for image names in the loop, while the
    // CSV's name is needed again at the end.
    const std::string csvPath = path.c_str();
    vek::detail::OutputFile csv = vek::detail::openForWriting(csvPath.c_str(), fn);

    const AdjRelPtr patch(vekRectangular(patch_size, patch_size));
    MImagePtr first;
    {
        const ImagePtr img(vekReadImageByExt("%s", files->files[0]->path));
        // The first image is read ahead because its band count fixes the feature length, and so
        // the allocation. It is kept and moved into the first turn of the loop instead of being
        // read twice.
        first.reset(vekImageToMImage(img.get(), RGB_CSPACE));
    }
    const int m = static_cast<int>(first->m);
    // The most patches there can be, at nsuperpixels per image. The samples and the source list
    // are sized for it and cut down at the end.
    const long long capacity = static_cast<long long>(nsuperpixels) * files->n;
    const long long nfeats = static_cast<long long>(patch->n) * m;
    if (capacity > INT_MAX || nfeats > INT_MAX) vekError("Cannot allocate memory space", fn);
    DataSetPtr Z(vekCreateDataSet(static_cast<int>(capacity), static_cast<int>(nfeats)));
    vekSetStatus(Z.get(), VEK_TRAIN);
    Z->nclasses = nclasses;
    std::printf("%d samples, %d feats\n", Z->nsamples, Z->nfeats);
    const FileSetPtr sources(vekCreateFileSet(static_cast<long>(capacity)));

    int k = 0;
    for (long f = 0; f < files->n; f++) {
        MImagePtr mimg;
        if (f == 0) {
            mimg = std::move(first);
        } else {
            const ImagePtr img(vekReadImageByExt("%s", files->files[f]->path));
            mimg.reset(vekImageToMImage(img.get(), RGB_CSPACE));
        }
        // The feature copy below uses the first image's band count for each image.
        if (static_cast<int>(mimg->m) != m) vekError("All images should have the same number of channels", fn);
        // The generator is reseeded from the clock for each image, so whatever draws on it below
        // may come out differently from one run to the next.
        vekRandomSeed(static_cast<unsigned>(std::time(nullptr)));
        const ImagePtr domain(vekSelectImageDomain(mimg->xsize, mimg->ysize, mimg->zsize));
        const AdjRelPtr A(mimg->zsize > 1 ? vekSpheric(1.0f) : vekCircular(1.0f));
        const IGraphPtr graph(vekImplicitIGraph(mimg.get(), domain.get(), A.get()));
        const ImagePtr seeds(vekGridSampling(mimg.get(), domain.get(), nsuperpixels));
        vekIGraphISF_Root(graph.get(), seeds.get(), 0.1, 12, 2);
        // The roots in node order; taken last found first.
        Buffer<int> roots(vek::detail::allocArray<int>(static_cast<std::size_t>(graph->nnodes), fn));
        int nroots = 0;
        for (int i = 0; i < graph->nnodes; i++) {
            const int p = graph->node[i].voxel;
            // A voxel that is its own root is the root of a superpixel. The array has one slot per
            // graph node, enough even if each were a root.
            if (graph->root[p] == p) roots[nroots++] = p;
        }
        const Buffer<char> base(vekFilename(files->files[f]->path, ".png"));
        formatPath(path, fn, "%s/%s.%s", input_dir, base.get(), "png");
        const Buffer<char> absolute(vekAbsPathname(path.c_str()));
        const int label = files->files[f]->label;
        // The count is of roots tried, not patches kept. Roots too close to the image border use
        // up a turn, so an image may give fewer than nsuperpixels patches.
        for (int taken = 0; taken < nsuperpixels && nroots > 0; taken++) {
            const int p = roots[--nroots];
            // Splits the voxel index into coordinates: in a 100 by 50 by 2 image, voxel 5203 is x
            // = 3, y = 2, z = 1.
            const int x = p % mimg->xsize, y = (p / mimg->xsize) % mimg->ysize, z = p / (mimg->xsize * mimg->ysize);
            bool inside = true;
            // Patches are not padded, so one displacement outside the image rejects the root. The
            // flat index used below depends on this, since a step past the end of a row would land
            // in the next one.
            for (int j = 0; j < patch->n && inside; j++) {
                const int qx = x + patch->dx[j], qy = y + patch->dy[j], qz = z + patch->dz[j];
                inside = qx >= 0 && qx < mimg->xsize && qy >= 0 && qy < mimg->ysize && qz >= 0 && qz < mimg->zsize;
            }
            if (!inside) continue;
            vekSample &s = Z->sample[k];
            for (int j = 0; j < patch->n; j++) {
                const int q = p + patch->dx[j] + patch->dy[j] * mimg->xsize +
                              patch->dz[j] * mimg->xsize * mimg->ysize;
                // Features run displacement by displacement with the bands of a pixel together,
                // the same layout for each image.
                for (int b = 0; b < m; b++) s.feat[j * m + b] = mimg->val[q][b];
            }
            s.id = k;
            s.truelabel = label;
            // The line is built from the image name, the root's x and y, the patch size and the
            // sample number, which ties it to the sample of that id.
            std::fprintf(csv.get(), "%s-%03d-%03d-%03d-%06d\n", base.get(), x, y, patch_size, k);
            sources->files[k] = vekCreateFile("%s", absolute.get());
            // Advances only for kept patches, so the sample, its CSV line and its source entry
            // share one gapless number.
            k++;
        }
    }
    // Both counts are cut from the capacity to the patches stored. This comes before the status,
    // the training count and the reference data, which should cover just the filled entries.
    Z->nsamples = k;
    sources->n = k;
    // Each patch is a group of its own, numbered from 1.
    for (int i = 0; i < k; i++) Z->sample[i].group = i + 1;
    Z->ngroups = k;
    vekAddStatus(Z.get(), VEK_SUPERVISED);
    Z->ntrainsamples = Z->nsamples;
    std::printf("\nDataset with %d samples\n", Z->nsamples);
    std::printf("%ld\n", sources->n);
    vekSetRefData(Z.get(), sources.get(), VEK_REF_DATA_FILESET);
    vek::detail::commitWritten(csv, true, csvPath.c_str(), fn);
    std::puts("Writing dataset...");
    std::puts("Destroying images");
    Buffer<char> elapsed(vekFormattedTime(vekCompTime(tic, vekToc())));
    std::printf("Done ... %s\n", elapsed.get());
    return Z.release();
}
