#include "vekSegmentation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>

#include "core/detail/finite.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/counts.hpp"
#include "vekAdjacency.h"
#include "vekDialog.h"
#include "vekDistanceFunctions.h"
#include "vekSeeds.h"

namespace {

// The S-shaped weight of value e for the points a <= b <= c: 0 up to a, rising quadratically to b
// and levelling off quadratically to 1 at c. Differences and the square of (c - a) are formed in
// single precision, the rest in double precision. When c equals a the curve is a step at a (the
// quadratic pieces would divide by zero).
double sShape(int e, int a, int b, int c) {
    if (e <= a) return 0.0;
    const float ca = static_cast<float>(c) - static_cast<float>(a);
    const float den = ca * ca;
    if (den == 0.0f) return 1.0;
    if (e <= b) {
        const double d = static_cast<float>(e) - static_cast<float>(a);
        return 2.0 * d * d / den;
    }
    if (e <= c) {
        const double d = static_cast<float>(e) - static_cast<float>(c);
        return 1.0 - 2.0 * d * d / den;
    }
    return 1.0;
}

} // namespace

namespace vek::detail::seg {
namespace {

using forest::ImagePtr;

// A new float image of the given domain with voxel sizes 1.
vekFImage *newFImage(int xsize, int ysize, int zsize) { return vekCreateFImage(xsize, ysize, zsize); }

// The two-class counts of label against gt, where a voxel of label is right when it equals gt's.
vekErrorClassification segmentationErrors(const vekImage *gt, const vekImage *label) {
    const int *g = gt->val, *l = label->val;
    const int n = gt->n;
    int tp = 0, fp = 0, fn = 0, tn = 0;
    const int nt = threadsFor(3LL * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1) reduction(+ : tp, fp, fn, tn)
    for (int p = 0; p < n; p++) {
        if (g[p] != 0) {
            tp += l[p] == g[p];
            fn += l[p] != g[p];
        } else {
            fp += l[p] != 0;
            tn += l[p] == 0;
        }
    }
    return vekErrorClassification{tp, fp, fn, tn};
}

// The superpixel overlaps of the under-segmentation errors: pairs (superpixel s >= 1, ground-truth
// value g), listed superpixel by superpixel, every g of the image included (negative ones add to
// the superpixel's size but are never a ground-truth region of their own).
struct SuperpixelOverlaps {
    ValueRange rs, rg;
    KeyCounts pairs;
    SuperpixelOverlaps(const vekImage *gt, const vekImage *label, const char *function)
        : rs{1, std::max(1, rangeOf(label->val, label->n).hi)}, rg(rangeOf(gt->val, gt->n)),
          pairs(pairCounts(label->val, rs, gt->val, rg, label->n, [&](int p) { return label->val[p] >= 1; },
                           function)) {}
    // Calls row(first, end, size) for each superpixel: its pairs [first, end) and its voxel count.
    template <typename Row>
    void forEachSuperpixel(Row &&row) const {
        const std::uint64_t width = rg.span();
        for (std::int64_t i = 0; i < pairs.size();) {
            const std::uint64_t s = pairs.key(i) / width;
            std::int64_t end = i, size = 0;
            for (; end < pairs.size() && pairs.key(end) / width == s; end++) size += pairs.count(end);
            row(i, end, size);
            i = end;
        }
    }
    // The ground-truth value of pair i.
    std::int64_t gtValue(std::int64_t i) const {
        return static_cast<std::int64_t>(pairs.key(i) % rg.span()) + rg.lo;
    }
};

} // namespace
} // namespace vek::detail::seg

using namespace vek::detail;
using namespace vek::detail::seg;

extern "C" {

void vekMeansAboveBelowT(const vekImage *img, int T, int *T1, int *T2) {
    requireImage(img, "vekMeansAboveBelowT", "Image");
    std::int64_t sumAbove = 0, sumBelow = 0;
    std::int64_t nAbove = 0, nBelow = 0;
    const int n = img->n;
    const int *val = img->val;
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) reduction(+ : sumAbove, sumBelow, nAbove, nBelow) \
    num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        if (val[p] > T) {
            sumAbove += val[p];
            nAbove++;
        } else if (val[p] < T) {
            sumBelow += val[p];
            nBelow++;
        }
    }
    // A side without voxels has T itself as its mean, so an image entirely on one side of T (or
    // equal to it) narrows the interval instead of dividing by zero.
    const std::int64_t above = nAbove > 0 ? sumAbove / nAbove : T;
    const std::int64_t below = nBelow > 0 ? sumBelow / nBelow : T;
    const auto d = static_cast<int>((above - below) / 2);
    *T1 = T + d;
    *T2 = T - d;
}

vekImage *vekApplySShape(const vekImage *img, int a, int b, int c) {
    requireImage(img, "vekApplySShape", "Image");
    vekImage *out = newImageLike(img);
    const int n = img->n;
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const int e = img->val[p];
        out->val[p] = static_cast<int>(static_cast<double>(e) * sShape(e, a, b, c));
    }
    return out;
}

vekImage *vekTextGradient(const vekImage *img) {
    requireImage(img, "vekTextGradient", "Image");
    // The texture of a voxel is the vector of values over the origin and its face neighbours (0
    // outside the image); the gradient sums, along each face direction, how much the texture grows.
    const AdjRelPtr A(vekSpheric(1.0f));
    const int m = A->n;
    vekImage *out = newImageLike(img);
    const int *val = img->val;
    int *res = out->val;
    const Neighborhood texel = neighborhoodOf(A.get(), img, "vekTextGradient", Origin::kVisit);
    auto texture = [&](int p, float *t) {
        std::fill(t, t + m, 0.0f);
        texel.forEach(p, [&](int q, int i) { t[i] = static_cast<float>(val[q]); });
    };
    // Every voxel compares its texture with each neighbour's.
    const Neighborhood nb = neighborhoodOf(A.get(), img, "vekTextGradient");
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        float tp[8], tq[8];
        texture(p, tp);
        float gx = 0.0f, gy = 0.0f, gz = 0.0f;
        around.forEach([&](int q, int k) {
            texture(q, tq);
            const float s = vekSignedManhattanDistance(tp, tq, m);
            const vekVoxel d = nb.displacement(k);
            const float len = std::sqrt(static_cast<float>(d.x * d.x + d.y * d.y + d.z * d.z));
            gx += static_cast<float>(d.x) * s / len;
            gy += static_cast<float>(d.y) * s / len;
            gz += static_cast<float>(d.z) * s / len;
        });
        res[p] = static_cast<int>(std::sqrt(gx * gx + gy * gy + gz * gz));
    });
    return out;
}

/* ---- Relaxation weights ---- */

vekFImage *vekSmoothWeightImage(const vekImage *basins, float beta) {
    // 1 / (1 + beta g): an infinite beta leaves 0 or, where g is 0, NaN.
    requireFiniteArg(beta, "Beta", "vekSmoothWeightImage");
    requireImage(basins, "vekSmoothWeightImage", "Basins image");
    vekFImage *weight = newFImage(basins->xsize, basins->ysize, basins->zsize);
    const int *b = basins->val;
    float *w = weight->val;
    const int n = basins->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) w[p] = static_cast<float>(1.0 / (1.0 + static_cast<double>(beta * static_cast<float>(b[p]))));
    return weight;
}

vekFImage *vekWeightNormFactor(const vekFImage *weight, const vekAdjRel *A) {
    constexpr const char *fn = "vekWeightNormFactor";
    requireFImage(weight, fn, "Weight image");
    requireAdjRel(A, fn);
    vekFImage *norm = newFImage(weight->xsize, weight->ysize, weight->zsize);
    const float *w = weight->val;
    float *out = norm->val;
    const Neighborhood nb = neighborhoodOf(A, weight, fn);
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        float sum = 0.0f;
        around.forEach([&](int q) { sum += w[q]; });
        out[p] = sum;
    });
    return norm;
}

/* ---- Segmentation measures ---- */

vekImage *vekBorderImage(const vekImage *label, bool get_margins) {
    requireImage(label, "vekBorderImage", "Label image");
    // The object borders under the 4- or 6-neighbourhood, each voxel keeping its label.
    vekImage *border = vekObjectBorders(const_cast<vekImage *>(label), nullptr, true, get_margins);
    border->dx = border->dy = border->dz = 1.0f;
    return border;
}

vekErrorClassification vekSegmentationErrors(const vekImage *gt, const vekImage *label) {
    checkPair(gt, label, "vekSegmentationErrors");
    return segmentationErrors(gt, label);
}

float vekFScore(const vekImage *label, const vekImage *gt) {
    checkPair(label, gt, "vekFScore");
    const vekErrorClassification errors = segmentationErrors(gt, label);
    return vekFScoreGivenErrors(&errors);
}

vekFloatArray *vekFScoreMultiLabel(const vekImage *gt, const vekImage *label, int nlabels) {
    constexpr const char *fn = "vekFScoreMultiLabel";
    checkPair(gt, label, fn);
    if (nlabels < 1) vekError("Invalid number of labels %d: at least 1 is needed", fn, nlabels);
    // Per label l: voxels where both hold l, where gt does, where label does.
    const auto width = static_cast<std::size_t>(nlabels) + 1;
    Buffer<std::int64_t> both(allocArray<std::int64_t>(width, fn)), inGt(allocArray<std::int64_t>(width, fn)),
        inLabel(allocArray<std::int64_t>(width, fn));
    const int *g = gt->val, *l = label->val;
    const int n = gt->n;
    const auto inRange = [nlabels](int v) { return v >= 1 && v <= nlabels; };
    for (int p = 0; p < n; p++) {
        if (inRange(g[p])) {
            inGt[g[p]]++;
            if (l[p] == g[p]) both[g[p]]++;
        }
        if (inRange(l[p])) inLabel[l[p]]++;
    }
    vekFloatArray *out = vekCreateFloatArray(nlabels + 1L);
    float sum = 0.0f;
    for (int k = 1; k <= nlabels; k++) {
        const auto tp = static_cast<int>(both[k]), fp = static_cast<int>(inLabel[k] - both[k]),
                   fnc = static_cast<int>(inGt[k] - both[k]);
        const vekErrorClassification errors{tp, fp, fnc, n - tp - fp - fnc};
        out->val[k] = vekFScoreGivenErrors(&errors);
        sum += out->val[k];
    }
    out->val[0] = sum / static_cast<float>(nlabels);
    return out;
}

float vekFBetaScore(const vekImage *label, const vekImage *gt, float beta) {
    checkPair(label, gt, "vekFBetaScore");
    const Overlap c = overlapOf(label, gt);
    if (c.both + c.sourceOnly + c.targetOnly == 0) return 1.0f; // two empty images agree
    const float b2 = beta * beta;
    const auto TP = static_cast<float>(c.both), FP = static_cast<float>(c.sourceOnly),
               FN = static_cast<float>(c.targetOnly);
    return (1.0f + b2) * TP / ((1.0f + b2) * TP + b2 * FN + FP);
}

float vekJaccard(const vekImage *bin1, const vekImage *bin2) {
    checkPair(bin1, bin2, "vekJaccard");
    const Overlap c = overlapOf(bin1, bin2);
    const std::int64_t either = c.both + c.sourceOnly + c.targetOnly;
    return either == 0 ? 0.0f : static_cast<float>(static_cast<double>(c.both) / static_cast<double>(either));
}

float vekBoundaryRecall(const vekImage *gt_border, const vekImage *border, float radius) {
    constexpr const char *fn = "vekBoundaryRecall";
    checkPair(gt_border, border, fn);
    const int *g = gt_border->val, *b = border->val;
    const int n = gt_border->n;
    std::int64_t total = 0;
    for (int p = 0; p < n; p++) total += g[p] != 0;
    if (total == 0) vekError("Empty ground-truth image", fn);
    const forest::Relation disk = forest::Relation::orDefault(nullptr, gt_border->zsize, radius, radius);
    const Neighborhood nb = neighborhoodOf(disk.get(), gt_border, fn, Origin::kVisit);
    std::int64_t found = 0;
    const int nt = threadsFor(static_cast<long long>(n) * (nb.size() + 1));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1) reduction(+ : found)
    for (int p = 0; p < n; p++) {
        if (g[p] != 0 && nb.anyOf(p, [&](int q) { return b[q] != 0; }, [] { return false; })) found++;
    }
    return static_cast<float>(found) / static_cast<float>(total);
}

float vekUnderSegmentation(const vekImage *gt, const vekImage *label) {
    constexpr const char *fn = "vekUnderSegmentationMin";
    checkPair(gt, label, fn);
    const SuperpixelOverlaps o(gt, label, fn);
    std::int64_t error = 0;
    // A superpixel that misses a region adds min(0, size) = 0 for it: only the overlaps count.
    o.forEachSuperpixel([&](std::int64_t first, std::int64_t end, std::int64_t size) {
        for (std::int64_t i = first; i < end; i++) {
            if (o.gtValue(i) >= 0) error += std::min(o.pairs.count(i), size - o.pairs.count(i));
        }
    });
    return static_cast<float>(static_cast<double>(error) / label->n);
}

float vekUnderSegmentationSLIC(const vekImage *gt, const vekImage *label, float threshold) {
    constexpr const char *fn = "vekUnderSegmentation";
    checkPair(gt, label, fn);
    const SuperpixelOverlaps o(gt, label, fn);
    const int N = label->n;
    // The ground-truth regions are the values 0 to the largest; a superpixel missing one of them
    // overlaps it by 0, which a threshold of 0 or less still admits.
    const std::int64_t regions = o.rg.hi >= 0 ? std::int64_t{o.rg.hi} + 1 : 0;
    const bool zeroAdmitted = 0.0f >= threshold;
    std::int64_t sum = 0;
    o.forEachSuperpixel([&](std::int64_t first, std::int64_t end, std::int64_t size) {
        std::int64_t met = 0;
        for (std::int64_t i = first; i < end; i++) {
            if (o.gtValue(i) < 0) continue;
            met++;
            if (static_cast<float>(o.pairs.count(i)) / static_cast<float>(size) >= threshold) sum += size;
        }
        if (zeroAdmitted) sum += (regions - met) * size;
    });
    return static_cast<float>(static_cast<double>(sum - N) / N);
}

float vekCompactness2D(const vekImage *label) {
    constexpr const char *fn = "vekCompactness2D";
    requireImage(label, fn, "Label image");
    if (label->zsize > 1) vekError("Label image must be 2D", fn);
    const ImagePtr border(vekBorderImage(label, true));
    const LabelIndex regions(label, fn);
    // Per region, the pairs of its border voxels one step apart along an axis (weight 0.9016), along a
    // diagonal (1.289) and further (1.615), each pair met from both ends.
    const auto nr = static_cast<std::size_t>(regions.count());
    Buffer<std::int64_t> steps(allocArray<std::int64_t>(3 * nr, fn));
    const forest::AdjRelPtr A(vekCircular(std::sqrt(2.0f)));
    const Neighborhood nb = neighborhoodOf(A.get(), label, fn);
    const int *bv = border->val;
    nb.forEachVoxel(false, [&](int p, const auto &around) {
        const int l = bv[p];
        const int r = regions.indexOf(l);
        if (r < 0) return;
        around.forEach([&](int q, int i) {
            if (bv[q] != l) return;
            const vekVoxel d = nb.displacement(i);
            const int d2 = d.x * d.x + d.y * d.y + d.z * d.z;
            steps[3 * static_cast<std::size_t>(r) + (d2 == 1 ? 0 : d2 == 2 ? 1 : 2)]++;
        });
    });
    const double N = label->n;
    double sum = 0.0;
    for (int r = 0; r < regions.count(); r++) {
        const std::int64_t *s = &steps[3 * static_cast<std::size_t>(r)];
        const double perimeter = (0.9016 * s[0] + 1.289 * s[1] + 1.615 * s[2]) / 2.0;
        if (perimeter <= 0.0) continue;
        const auto area = static_cast<double>(regions.area(r));
        sum += 4.0 * M_PI * area / (perimeter * perimeter) * (area / N);
    }
    return static_cast<float>(sum);
}

float vekTopologyMeasure(const vekImage *label) {
    constexpr const char *fn = "vekTopologyMeasure";
    requireImage(label, fn, "Label image");
    const LabelIndex regions(label, fn);
    const forest::Relation A = forest::Relation::orDefault(nullptr, label->zsize, 1.0f, 1.0f);
    const Neighborhood nb = neighborhoodOf(A.get(), label, fn);
    const int *v = label->val;
    const int n = label->n;
    // Regions on the frame are left out.
    const auto nr = static_cast<std::size_t>(regions.count());
    Buffer<unsigned char> framed(allocArray<unsigned char>(nr, fn));
    for (int p = 0; p < n; p++) {
        const int r = regions.at(p);
        if (r >= 0 && !framed[r] && nb.anyOf(p, [](int) { return false; }, [] { return true; })) framed[r] = 1;
    }
    int remaining = 0;
    for (std::size_t r = 0; r < nr; r++) remaining += framed[r] == 0;
    if (remaining == 0) {
        vekWarning("Infinity topology", fn);
        return FLT_MAX;
    }
    // Contacts keyed by (own region, neighbour's region), listed region by region.
    KeyList keys(fn);
    for (int p = 0; p < n; p++) {
        const int r = regions.at(p);
        if (r < 0 || framed[r]) continue;
        nb.forEach(p, [&](int q) {
            if (v[q] == v[p]) return;
            const int s = regions.at(q);
            if (s >= 0) keys.push(static_cast<std::uint64_t>(r) * nr + static_cast<std::uint64_t>(s));
        });
    }
    const KeyCounts contacts(keys.data(), keys.size(), nr * nr - 1, fn);
    std::int64_t pairs = 0;
    double spread = 0.0;
    for (std::int64_t i = 0; i < contacts.size();) {
        const std::uint64_t r = contacts.key(i) / nr;
        std::int64_t end = i, total = 0;
        for (; end < contacts.size() && contacts.key(end) / nr == r; end++) total += contacts.count(end);
        const double mean = static_cast<double>(total) / static_cast<double>(end - i);
        for (std::int64_t j = i; j < end; j++) spread += std::fabs(static_cast<double>(contacts.count(j)) - mean);
        pairs += end - i;
        i = end;
    }
    // The mean number of neighbours of the remaining regions, pairs / remaining, must be positive.
    if (static_cast<double>(pairs) / remaining <= 1e-7) {
        vekWarning("Infinity topology", fn);
        return FLT_MAX;
    }
    return static_cast<float>(spread / static_cast<double>(pairs));
}

float vekGetIoUDetection(vekBoundingBox gt_bb, vekBoundingBox pred_bb) {
    const vekVoxel &b1 = gt_bb.begin, &e1 = gt_bb.end, &b2 = pred_bb.begin, &e2 = pred_bb.end;
    const auto overlap = [](int end1, int end2, int begin1, int begin2) {
        return std::int64_t{std::min(end1, end2)} - std::max(begin1, begin2);
    };
    const std::int64_t ox = overlap(e1.x, e2.x, b1.x, b2.x), oy = overlap(e1.y, e2.y, b1.y, b2.y),
                       oz = overlap(e1.z, e2.z, b1.z, b2.z);
    // Planar boxes (both of z width 0) measure areas; boxes of any depth must overlap in z as they
    // must in x and y, so that volumes touching at a face meet in nothing.
    const bool planar = e1.z == b1.z && e2.z == b2.z;
    if (ox <= 0 || oy <= 0 || (planar ? oz < 0 : oz <= 0)) return 0.0f;
    const auto volume = [](const vekVoxel &b, const vekVoxel &e) {
        const std::int64_t wz = std::int64_t{e.z} - b.z;
        return (std::int64_t{e.x} - b.x) * (std::int64_t{e.y} - b.y) * (wz > 0 ? wz : 1);
    };
    const std::int64_t inter = ox * oy * (planar ? 1 : oz);
    const std::int64_t uni = volume(b1, e1) + volume(b2, e2) - inter;
    return static_cast<float>(inter) / static_cast<float>(uni);
}

} // extern "C"
