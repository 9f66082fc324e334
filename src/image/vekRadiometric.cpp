#include "vekRadiometric.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "core/detail/fatal.hpp"
#include "core/detail/finite.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/histogram.hpp"
#include "image/detail/neighborhood.hpp"
#include "image/detail/radiometric.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekHistogram.h"
#include "vekSort.h"

namespace vek::detail {
namespace {

constexpr const char *kEmpty = "Cannot normalize empty image";

// The input range [f1, f2] and output range [g1, g2] of a stretch: numbers, each named.
void requireFiniteBounds(double f1, double f2, double g1, double g2, const char *function) {
    requireFiniteArg(f1, "Bound f1", function);
    requireFiniteArg(f2, "Bound f2", function);
    requireFiniteArg(g1, "Bound g1", function);
    requireFiniteArg(g2, "Bound g2", function);
}

// The result of a transform of img: zeros over img's domain with img's voxel sizes and chroma.
vekImage *resultFor(const vekImage *img) {
    vekImage *out = newImageLike(img);
    vekCopyCbCr(img, out);
    return out;
}

// out->val[p] = f(img->val[p]) over every voxel, statically split among the threads.
template <typename F>
void mapValues(const vekImage *img, vekImage *out, F &&f) {
    const int n = img->n;
    const int *in = img->val;
    int *res = out->val;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) res[p] = f(in[p]);
}

vekColor rgbOf(const vekImage *img, int p, int N) {
    return vekYCbCrtoRGB(vekColor{{img->val[p], img->Cb[p], img->Cr[p]}, 0.0f}, N);
}

void storeYCbCr(vekImage *img, int p, vekColor ycbcr) {
    img->val[p] = ycbcr.val[0];
    img->Cb[p] = static_cast<unsigned short>(ycbcr.val[1]);
    img->Cr[p] = static_cast<unsigned short>(ycbcr.val[2]);
}

// Extremes over the region's nonzero voxels, or over the whole image without a region.
void rangeOf(const vekImage *img, const vekImage *region, const char *function, int *mn, int *mx) {
    if (region != nullptr) {
        vekVerifyImageDomains(img, region, function);
        vekMinMaxValueInRegion(img, region, mn, mx);
    } else {
        vekMinMaxValues(img, mn, mx);
    }
}

// The normalisation value of a range maximum as an int count of levels; histograms over 2^32
// levels cannot be held.
int histogramTop(long N, const char *function) {
    if (N >= INT_MAX) fatal(function, "Cannot allocate memory space");
    return static_cast<int>(N);
}

} // namespace

vekImage *equalizationLevels(const vekImage *img, std::int64_t L) {
    vekImage *levels = vekCopyImage(img);
    const int N = img->n;
    // Increasing value, equal values in index order: the order in which a first-in-first-out
    // bucket queue over the values would hand the voxels out.
    Buffer<int> order(allocArray<int>(static_cast<std::size_t>(N), "vekEqualize"));
    std::iota(order.get(), order.get() + N, 0);
    const int *val = img->val;
    std::stable_sort(order.get(), order.get() + N, [val](int a, int b) { return val[a] < val[b]; });
    const auto run = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(N) / static_cast<double>(L)));
    for (int k = 0; k < N; k++) levels->val[order[k]] = static_cast<int>(std::min<std::int64_t>(k / run, L - 1));
    return levels;
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekLinearStretch(const vekImage *img, double f1, double f2, double g1, double g2) {
    requireImage(img, "vekLinearStretch");
    requireFiniteBounds(f1, f2, g1, g2, "vekLinearStretch");
    const double s = f1 == f2 ? DBL_MAX : (g2 - g1) / (f2 - f1);
    const bool flat = vekAlmostZero(s - DBL_MAX);
    vekImage *out = resultFor(img);
    const double rise = g2 - g1, run = f2 - f1;
    mapValues(img, out, [=](int v) {
        double r;
        if (v < f1) r = g1;
        else if (v > f2 || flat) r = g2;
        // The product before the division: with a rounded slope, a value exactly halfway between
        // two integers (50 * 255 / 100) would fall just short of the half and round down.
        else r = (v - f1) * rise / run + g1;
        return roundHalfAwayToInt(r);
    });
    return out;
}

vekFImage *vekFLinearStretch(const vekFImage *img, double f1, double f2, double g1, double g2) {
    requireFImage(img, "vekFLinearStretch");
    requireFiniteBounds(f1, f2, g1, g2, "vekFLinearStretch");
    vekFImage *out = vekCreateFImage(img->xsize, img->ysize, img->zsize);
    vekFCopyVoxelSize(img, out);
    const bool flat = vekAlmostZero(f1 - f2);
    const double s = flat ? 0.0 : (g2 - g1) / (f2 - f1);
    for (int p = 0; p < img->n; p++) {
        const double v = img->val[p];
        double r;
        if (v < f1) r = g1;
        else if (flat || v > f2) r = g2;
        else r = (v - f1) * s + g1;
        out->val[p] = static_cast<float>(r);
    }
    return out;
}

vekImage *vekWindowAndLevel(const vekImage *img, int width, int level, int out_max) {
    requireImage(img, "vekWindowAndLevel");
    int mn, mx;
    vekMinMaxValues(img, &mn, &mx);
    const double lo = std::max(static_cast<double>(mn), level - width * 0.5);
    const double hi = std::min(static_cast<double>(mx), level + width * 0.5);
    return vekLinearStretch(img, lo, hi, 0.0, out_max);
}

vekImage *vekGaussianStretch(const vekImage *img, double mean, double stdev, int out_max) {
    requireImage(img, "vekGaussianStretch");
    requireFiniteArg(mean, "Mean", "vekGaussianStretch");
    requireFiniteArg(stdev, "Standard deviation", "vekGaussianStretch");
    const float denom = static_cast<float>(2.0 * stdev * stdev);
    vekImage *out = resultFor(img);
    for (int p = 0; p < img->n; p++) {
        const double d = img->val[p] - mean;
        // At the mean the Gaussian is 1 whatever the deviation; this also keeps a deviation of 0
        // from dividing 0 by 0.
        const double g = d == 0.0 ? 1.0 : std::exp(-(d * d) / denom);
        out->val[p] = truncToInt(out_max * g);
    }
    return out;
}

vekImage *vekExponenStretch(const vekImage *img, double f1, double f2, double g1, double g2) {
    requireImage(img, "vekExponenStretch");
    requireFiniteBounds(f1, f2, g1, g2, "vekExponenStretch");
    vekImage *out = resultFor(img);
    const auto k = static_cast<float>(f2 - f1);
    // A span too small for single precision is the degenerate case as well.
    const bool flat = f1 == f2 || k == 0.0f;
    constexpr float E = 0.36787945f;
    for (int p = 0; p < img->n; p++) {
        const int v = img->val[p];
        double r;
        if (v < f1) r = g1;
        else if (flat || v > f2) r = g2;
        else {
            const auto q = static_cast<float>((v - f2) / k);
            const float e = std::exp(q) - E;
            r = static_cast<double>(e) * g2 + g1 + E;
        }
        out->val[p] = truncToInt(r);
    }
    return out;
}

vekImage *vekNormalize(const vekImage *img, double minval, double maxval) {
    requireImage(img, "vekNormalize");
    requireFiniteArg(minval, "Minimum value", "vekNormalize");
    requireFiniteArg(maxval, "Maximum value", "vekNormalize");
    return vekNormalizeInRegion(img, nullptr, minval, maxval);
}

vekImage *vekNormalizeInRegion(const vekImage *img, const vekImage *region, double minval, double maxval) {
    constexpr const char *fn = "vekNormalizeInRegion";
    requireImage(img, fn);
    requireImageOrNull(region, fn, "Region");
    requireFiniteArg(minval, "Minimum value", fn);
    requireFiniteArg(maxval, "Maximum value", fn);
    int mn, mx;
    rangeOf(img, region, fn, &mn, &mx);
    const bool colour = vekIsColorImage(img);
    if (mn >= mx) fatal(colour ? fn : "vekNormalize", kEmpty);
    vekImage *out = vekCopyImage(img);
    const double span = maxval - minval;
    if (!colour) {
        const double range = static_cast<double>(mx) - mn;
        mapValues(img, out, [=](int v) { return truncToInt((static_cast<double>(v) - mn) * span / range + minval); });
        return out;
    }
    const int Nin = static_cast<int>(vekNormalizationValue(mx));
    const int Nout = static_cast<int>(vekNormalizationValue(static_cast<long>(maxval)));
    int C = mx;
    for (int p = 0; p < img->n; p++) {
        const vekColor rgb = rgbOf(img, p, Nin);
        C = std::max({C, rgb.val[0], rgb.val[1], rgb.val[2]});
    }
    const int n = img->n;
    // Two colour conversions a voxel: about sixteen voxel operations.
    const int nt = threadsFor(16LL * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        vekColor rgb = rgbOf(img, p, Nin);
        for (int &c : rgb.val) c = truncToInt(c * span / C + minval);
        storeYCbCr(out, p, vekRGBtoYCbCr(rgb, Nout));
    }
    return out;
}

vekImage *vekNormalizeWithNoOutliers(const vekImage *img, int minval, int maxval, float perc) {
    requireImage(img, "vekNormalizeWithNoOutliers");
    return vekNormalizeWithNoOutliersInRegion(img, nullptr, minval, maxval, perc);
}

vekImage *vekNormalizeWithNoOutliersInRegion(const vekImage *img, const vekImage *region, int minval, int maxval,
                                             float perc) {
    requireImage(img, "vekNormalizeWithNoOutliersInRegion");
    requireImageOrNull(region, "vekNormalizeWithNoOutliersInRegion", "Region");
    int mn, mx;
    rangeOf(img, region, "vekNormalizeWithNoOutliersInRegion", &mn, &mx);
    if (mn > mx) fatal("vekNormalizeWithNoOutliers", kEmpty); // an empty region
    const long nbins = static_cast<long>(std::int64_t{mx} - mn + 1);
    HistPtr hist(vekCalcGrayImageHist(img, region, nbins, mx, true));
    HistPtr acc(vekCalcAccHist(hist.get()));
    std::int64_t u = mx;
    if (acc->val[nbins - 1] > perc) {
        long b = nbins - 1;
        while (b > 0 && acc->val[b - 1] > perc) b--;
        // Bin b covers the grey values up to floor((b + 1) w) - 1: the cut is made at that grey value,
        // so that it compares with grey values below.
        const double w = grayBinWidth(nbins, mx);
        u = static_cast<std::int64_t>(std::floor(static_cast<double>(b + 1) * w)) - 1;
    }
    if (mn >= u) fatal("vekNormalizeWithNoOutliers", kEmpty);
    vekImage *out = vekCopyImage(img);
    const double span = static_cast<double>(maxval) - minval;
    const auto range = static_cast<double>(u - mn);
    mapValues(img, out, [=](int v) {
        return v <= u ? truncToInt(span * (static_cast<double>(v) - mn) / range + minval) : maxval;
    });
    return out;
}

vekImage *vekImageDivisiveNormalization(const vekImage *img, const vekAdjRel *A, int minval, int maxval) {
    constexpr const char *fn = "vekImageDivisiveNormalization";
    requireImage(img, fn);
    requireAdjRel(A, fn);
    const int N = static_cast<int>(vekNormalizationValue(vekMaximumValue(img)));
    const bool colour = vekIsColorImage(img);
    const int depth = maxval >= 1 ? static_cast<int>(std::floor(std::log2(static_cast<double>(maxval)))) : 0;
    ImagePtr mid(colour ? vekCreateColorImage(img->xsize, img->ysize, img->zsize, depth)
                        : vekCreateImage(img->xsize, img->ysize, img->zsize));
    // The RGB form of a colour image, converted once per voxel rather than once per neighbour.
    Buffer<int> rgb(allocArray<int>(colour ? 3 * static_cast<std::size_t>(img->n) : 0, fn));
    if (colour) {
        for (int p = 0; p < img->n; p++) {
            const vekColor c = rgbOf(img, p, N);
            std::copy_n(c.val, 3, rgb.get() + 3 * std::size_t(p));
        }
    }
    // Squares in 64 bits: a value above 46340 squares past 32 bits.
    const auto energyOf = [&](int q) -> std::int64_t {
        if (!colour) return std::int64_t{img->val[q]} * img->val[q];
        const int *c = rgb.get() + 3 * std::size_t(q);
        return std::int64_t{c[0]} * c[0] + std::int64_t{c[1]} * c[1] + std::int64_t{c[2]} * c[2];
    };
    const Neighborhood nb = neighborhoodOf(A, img, fn);
    const float top = static_cast<float>(maxval);
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        float e = 0.0f;
        around.forEach([&](int q) { e += static_cast<float>(energyOf(q)); });
        const float r = std::sqrt(e);
        if (!(r > 1e-7f)) return;
        if (!colour) {
            mid->val[p] = truncToInt(static_cast<float>(img->val[p]) / r * top);
            return;
        }
        vekColor c{{0, 0, 0}, 0.0f};
        for (int k = 0; k < 3; k++) c.val[k] = truncToInt(static_cast<float>(rgb[3 * std::size_t(p) + k]) / r * top);
        storeYCbCr(mid.get(), p, vekRGBtoYCbCr(c, maxval));
    });
    return vekNormalize(mid.get(), minval, maxval);
}

vekImage *vekEqualize(const vekImage *img, int max_level) {
    requireImage(img, "vekEqualize");
    const std::int64_t L =
        max_level > 0 ? std::int64_t{max_level} + 1 : std::int64_t{1} << std::min(vekImageDepth(img), 62);
    ImagePtr levels(equalizationLevels(img, L));
    AdjRelPtr A(levels->zsize < 2 ? vekCircular(1.0f) : vekSpheric(1.0f));
    const Neighborhood nb = neighborhoodOf(A.get(), levels.get(), "vekEqualize", Origin::kVisit);
    vekImage *out = vekCreateImageFromImage(img);
    const int *lv = levels->val;
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        int values[7]; // the circle and the sphere of radius 1 hold at most 7 displacements
        int c = 0;
        around.forEach([&](int q) { values[c++] = lv[q]; });
        out->val[p] = vekSelectTheKthElem(values, c, c / 2);
    });
    vekCopyCbCr(levels.get(), out);
    return out;
}

vekImage *vekMatchHistogram(const vekImage *img, const vekImage *img_mask, const vekImage *ref,
                            const vekImage *ref_mask) {
    constexpr const char *fn = "vekMatchHistogram";
    requireImage(img, fn);
    requireImageOrNull(img_mask, fn, "Mask");
    requireImage(ref, fn, "Reference Image");
    requireImageOrNull(ref_mask, fn, "Reference Mask");
    const int N = histogramTop(vekNormalizationValue(vekMaximumValue(ref)), fn);
    // An image deeper than the reference is counted over its own depth: clamping it into [0, N]
    // would merge every level above N into one.
    const long M = std::max<long>(N, vekNormalizationValue(std::max(vekMaximumValue(img), 0)));
    const CumulativeSteps from = grayCumulativeSteps(img, img_mask, M);
    const CumulativeSteps to = grayCumulativeSteps(ref, ref_mask, N);
    if (to.count == 0) fatal(fn, "The reference mask selects no voxel");
    // The search runs over every level of [0, N], through the reference's cumulative histogram
    // at each. Over a stretch of levels the reference does not hold that histogram is flat, and
    // the search may end anywhere inside it: such a level stands for the held level that starts
    // the stretch. Below the first held level the histogram is 0, and the first held level serves.
    const auto cumulativeAt = [&to](int v) {
        const long j = to.below(v);
        return j < 0 ? 0.0f : to.acc[j];
    };
    const auto heldFor = [&to](int v) { return to.level[std::max(to.below(v), 0L)]; };
    const auto levelFor = [N, &cumulativeAt, &heldFor](double e) {
        int lo = 0, hi = N, mid = 0;
        while (hi >= lo) {
            mid = lo + (hi - lo) / 2;
            const double d = e - cumulativeAt(mid);
            if (vekAlmostZero(d)) return heldFor(mid);
            if (d < 0) hi = mid - 1;
            else lo = mid + 1;
        }
        return heldFor(lo <= N && std::fabs(e - cumulativeAt(mid)) > std::fabs(e - cumulativeAt(lo)) ? lo : mid);
    };
    // The level of each of img's steps (target[j + 1] for step j), and of the values below its
    // first step (target[0], cumulative value 0): one search per level instead of per voxel.
    Buffer<int> target(allocArray<int>(static_cast<std::size_t>(from.count) + 1, fn));
    target[0] = levelFor(0.0);
    for (long j = 0; j < from.count; j++) target[static_cast<std::size_t>(j) + 1] = levelFor(from.acc[j]);
    vekImage *out = vekCreateImageFromImage(img);
    const int *t = target.get();
    mapValues(img, out, [&from, t](int v) { return t[from.below(std::max(v, 0)) + 1]; });
    return out;
}

vekImage *vekGaussianStandardization(const vekImage *img, float a, float b) {
    constexpr const char *fn = "vekGaussianStandardization";
    requireImage(img, fn);
    requireFiniteArg(a, "Centre", fn);
    requireFiniteArg(b, "Factor", fn);
    double sum = 0.0;
    for (int p = 0; p < img->n; p++) sum += img->val[p];
    const auto mean = static_cast<float>(img->n > 0 ? sum / img->n : 0.0);
    double sq = 0.0;
    for (int p = 0; p < img->n; p++) {
        const double d = img->val[p] - static_cast<double>(mean);
        sq += d * d;
    }
    const auto sigma = static_cast<float>(img->n > 0 ? std::sqrt(sq / img->n) : 0.0);
    // Every value equal: there is no spread to standardise by.
    if (vekAlmostZero(sigma)) fatal(fn, "The standard deviation of the image is zero");
    vekImage *out = vekCopyImage(img);
    const double top = std::ldexp(1.0, vekImageDepth(img)) - 1.0;
    for (int p = 0; p < img->n; p++) {
        const float d = static_cast<float>(img->val[p]) - mean;
        const float r = std::sqrt(d * d * b / sigma);
        out->val[p] = img->val[p] > mean ? truncToInt(std::min<double>(a + r, top)) : truncToInt(std::max<double>(a - r, 0.0));
    }
    return out;
}

int vekRadiometricResolution(const vekImage *img) {
    requireImage(img, "vekRadiometricResolution");
    int mx = vekMaximumValue(img);
    int bits = 0;
    while (mx > 0) {
        mx >>= 1;
        bits++;
    }
    return bits;
}

} // extern "C"
