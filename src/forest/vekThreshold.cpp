#include "vekThreshold.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "vekDialog.h"
#include "vekImageGradient.h"
#include "vekSegmentation.h"

namespace vek::detail::forest {
namespace {

// ---- Histograms and Otsu's criterion ----

// Refuses a negative value among those a histogram would count.
void checkHistogramValues(int minimum, const char *function) {
    if (minimum < 0) vekError("Image holds the negative value %d: histograms need values >= 0", function, minimum);
}

// Voxel counts of levels 0..max over the voxels where `counted(p)` holds, every such value
// already known to lie in that range.
template <typename Counted>
Buffer<std::int64_t> levelCounts(const vekImage *img, int max, Counted &&counted, const char *function) {
    Buffer<std::int64_t> c(allocArray<std::int64_t>(static_cast<std::size_t>(max) + 1, function));
    for (int p = 0; p < img->n; p++) {
        if (counted(p)) c[img->val[p]]++;
    }
    return c;
}

// Otsu's ratio for the split at i (lower class 0..i-1, upper class i..max) computed as written,
// over the histogram of fractions count / total, in double precision: O(max).
double literalOtsuRatio(const std::int64_t *count, int max, std::int64_t total, int i) {
    const auto N = static_cast<double>(total);
    auto h = [&](int j) { return static_cast<double>(count[j]) / N; };
    double p1 = 0.0;
    for (int j = 0; j < i; j++) p1 += h(j);
    const double p2 = 1.0 - p1;
    if (!(p1 > 0.0 && p2 > 0.0)) return 0.0;
    double m1 = 0.0, m2 = 0.0, s1 = 0.0, s2 = 0.0;
    for (int j = 0; j < i; j++) m1 += j * h(j);
    m1 /= p1;
    for (int j = i; j <= max; j++) m2 += j * h(j);
    m2 /= p2;
    for (int j = 0; j < i; j++) s1 += (j - m1) * (j - m1) * h(j);
    s1 /= p1;
    for (int j = i; j <= max; j++) s2 += (j - m2) * (j - m2) * h(j);
    s2 /= p2;
    return p1 * p2 * (m1 - m2) * (m1 - m2) / (p1 * s1 + p2 * s2);
}

// Otsu's threshold over level counts. Each split's ratio comes from running class sums in exact
// integer arithmetic (no cancellation: a constant class has exactly zero scatter, and its ratio is
// infinite), so the search is linear in the levels. Where the best ratio so far and a new one are
// too close for their rounding to be told apart, both are recomputed as written and compared as
// such, so the first best split is the one the written criterion finds. A split whose lower class
// gains an empty level has the classes, and so the ratio, of the split before it.
int otsuThreshold(const std::int64_t *count, int max) {
    using Wide = __int128;
    std::int64_t N = 0;
    Wide A = 0, B = 0;
    for (int j = 0; j <= max; j++) {
        N += count[j];
        A += static_cast<Wide>(j) * count[j];
        B += static_cast<Wide>(j) * j * count[j];
    }
    std::int64_t n1 = 0;
    Wide A1 = 0, B1 = 0;
    long double best = -1.0L;
    double bestLiteral = 0.0;
    bool bestLiteralKnown = false;
    int result = 0;
    for (int i = 2; i <= max; i++) {
        // The lower class grows by level i - 1 (and by level 0 for the first split).
        for (int j = i == 2 ? 0 : i - 1; j < i; j++) {
            n1 += count[j];
            A1 += static_cast<Wide>(j) * count[j];
            B1 += static_cast<Wide>(j) * j * count[j];
        }
        if (i > 2 && count[i - 1] == 0) continue;
        const std::int64_t n2 = N - n1;
        long double ratio = 0.0L;
        if (n1 > 0 && n2 > 0) {
            const Wide A2 = A - A1, B2 = B - B1;
            const Wide W1 = static_cast<Wide>(n1) * B1 - A1 * A1; // n1 times the lower class's scatter
            const Wide W2 = static_cast<Wide>(n2) * B2 - A2 * A2;
            const auto D = static_cast<long double>(static_cast<Wide>(n2) * A1 - static_cast<Wide>(n1) * A2);
            const long double within = static_cast<long double>(n2) * static_cast<long double>(W1) +
                                       static_cast<long double>(n1) * static_cast<long double>(W2);
            ratio = within > 0.0L ? D * D / (static_cast<long double>(N) * within) : HUGE_VALL;
        }
        // The first split is always far from the start value -1.
        bool better;
        const long double scale = std::max(std::fabs(ratio), std::fabs(best));
        if (std::isinf(ratio) || std::isinf(best) || std::fabs(ratio - best) > 1e-9L * scale) {
            better = ratio > best;
            bestLiteralKnown = bestLiteralKnown && !better;
        } else {
            if (!bestLiteralKnown) bestLiteral = literalOtsuRatio(count, max, N, result + 1);
            const double literal = literalOtsuRatio(count, max, N, i);
            better = literal > bestLiteral;
            if (better) bestLiteral = literal;
            bestLiteralKnown = true;
        }
        if (better) {
            best = ratio;
            result = i - 1;
        }
    }
    return result;
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

vekImage *vekThreshold(const vekImage *img, int lowest, int highest, int value) {
    requireImage(img, "vekThreshold");
    vekImage *out = vekCreateImageFromImage(img);
    for (int p = 0; p < img->n; p++) out->val[p] = lowest <= img->val[p] && img->val[p] <= highest ? value : 0;
    return out;
}

vekImage *vekFThreshold(const vekFImage *img, float lowest, float highest, int value) {
    requireFImage(img, "vekFThreshold");
    vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    vekFCopyVoxelSizeToImage(img, out);
    const int n = img->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) out->val[p] = lowest <= img->val[p] && img->val[p] <= highest ? value : 0;
    return out;
}

int vekCumHistogramThres(const vekImage *img, float perc) {
    constexpr const char *fn = "vekCumHistogramThres";
    requireImage(img, fn);
    if (perc <= 0.0f || perc >= 1.0f) vekError("Invalid area percentage", fn);
    int minimum = 0, maximum = 0;
    if (img->n > 0) vekMinMaxValues(img, &minimum, &maximum);
    if (maximum <= 0) return 0;
    checkHistogramValues(minimum, fn);
    const Buffer<std::int64_t> count = levelCounts(img, maximum, [](int) { return true; }, fn);
    const auto N = static_cast<double>(img->n);
    double sum = static_cast<double>(count[0]) / N;
    for (int i = 1; i <= maximum; i++) {
        sum += static_cast<double>(count[i]) / N;
        if (sum > perc) return i - 1;
    }
    return maximum;
}

int vekOtsu(const vekImage *img) {
    constexpr const char *fn = "vekOtsu";
    requireImage(img, fn);
    int minimum = 0, maximum = 0;
    if (img->n > 0) vekMinMaxValues(img, &minimum, &maximum);
    if (maximum < 2) return 0;
    checkHistogramValues(minimum, fn);
    const Buffer<std::int64_t> count = levelCounts(img, maximum, [](int) { return true; }, fn);
    return otsuThreshold(count.get(), maximum);
}

int vekOtsuInRegion(const vekImage *img, const vekImage *mask) {
    constexpr const char *fn = "vekOtsuInRegion";
    requireImage(img, fn);
    requireImage(mask, fn, "Mask");
    vekVerifyImageDomains(img, mask, fn);
    int minimum = INT_MAX, maximum = INT_MIN;
    for (int p = 0; p < img->n; p++) {
        if (mask->val[p] == 0) continue;
        minimum = std::min(minimum, img->val[p]);
        maximum = std::max(maximum, img->val[p]);
    }
    // An empty mask has no maximum: no split.
    if (maximum < 2) return 0;
    checkHistogramValues(minimum, fn);
    const int *m = mask->val;
    const Buffer<std::int64_t> count = levelCounts(img, maximum, [m](int p) { return m[p] != 0; }, fn);
    return otsuThreshold(count.get(), maximum);
}

vekImage *vekBrainGrad(const vekImage *img) {
    requireImage(img, "vekBrainGrad");
    const int T = vekOtsu(img);
    int high = 0, low = 0;
    vekMeansAboveBelowT(img, T, &high, &low);
    const ImagePtr weighted(vekApplySShape(img, low, T, high));
    vekImage *grad = vekTextGradient(weighted.get());
    copyVoxelSizes(img, grad);
    return grad;
}

vekImage *vekComputeGradient(const vekImage *img, int type) {
    requireImage(img, "vekComputeGradient");
    switch (type) {
    case 0:
        return vekCopyImage(img);
    case 1:
        return vekImageBasins(img, nullptr);
    case 2:
        return vekBrainGrad(img);
    case 3:
        return vekImageGradientMagnitude(img, nullptr);
    default:
        return nullptr;
    }
}

} // extern "C"
