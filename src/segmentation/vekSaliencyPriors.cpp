/*
 * Scores superpixels of a label image with one float each, from distance to the image centre, to a
 * thresholded foreground or to a scribble, from edge strength, from feature bands, or from the fit
 * of an ellipse. The priors check their inputs and count voxels per label, gather per-voxel
 * evidence in buffers indexed by label, then write the result for label l at index l - 1. Labels
 * therefore start at 1, and labels without voxels are passed over. The ellipse part measures a
 * tensor scale per superpixel, which the matching prior and the saliency filter then compare with
 * the actual voxels.
 */
#include "vekSaliencyPriors.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "image/detail/checks.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/saliency.hpp"
#include "vekAdjacency.h"
#include "vekColor.h"
#include "vekImageFile.h"
#include "vekImageMath.h"
#include "vekImageRegions.h"
#include "vekLabelImage.h"
#include "vekMathMorph.h"
#include "vekRepresentation.h"
#include "vekSeeds.h"
#include "vekThreshold.h"

using vek::detail::AdjRelPtr;
using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::copyVoxelSizes;
using vek::detail::ImagePtr;
using vek::detail::newImageLike;
using vek::detail::requireArg;
using vek::detail::requireFiniteBands;
using vek::detail::requireImage;
using vek::detail::requireMImage;
using vek::detail::requireSameDomain;
using vek::detail::SetPtr;
using vek::detail::threadsFor;
using vek::detail::VoxelArrayPtr;
using namespace vek::detail::saliency;

namespace {

using vek::detail::Owned;
using TensorScalePtr = Owned<vekTensorScale, vekDestroyTensorScale>;

// Planar coordinates of voxel p.
inline void planarCoord(const vekImage *img, int p, int &x, int &y) {
    const int plane = img->xsize * img->ysize;
    // The remainder drops the slice, so voxels stacked along z share one (x, y). With xsize 10 and
    // ysize 5, p = 73 leaves q = 23, which is x = 3, y = 2.
    const int q = p % plane;
    x = q % img->xsize;
    y = q / img->xsize;
}

// exp(-(sum_l / count_l) / variance) for every superpixel, then min-max normalisation.
vekSaliencyArray *meanDistancePrior(vekImage *labels, const Superpixels &sp, const double *sum, float variance,
                                    const char *fn) {
    // sum must hold sp.n + 1 entries because it is indexed by label, with entry 0 unused.
    vekSaliencyArray *out = newSaliencyArray(sp.n, labels, fn);
    for (long l = 1; l <= sp.n; l++) {
        if (sp.count[l] == 0) continue;
        // Dividing by the voxel count keeps large superpixels from looking farther away. A mean of
        // 0.5 with variance 0.25 gives exp(-2), about 0.135, before normalisation.
        const double mean = sum[l] / static_cast<double>(sp.count[l]);
        out->val[l - 1] = static_cast<float>(std::exp(-mean / variance));
    }
    minMaxNormalize(out->val, sp.count.get(), sp.n);
    return out;
}

// The distance map of the planar feature pixels, scaled to normalised positions.
Buffer<double> featureDistances(const vekImage *labels, const unsigned char *feature, const char *fn) {
    // The same scale factors serve the centre prior, so a given variance means the same spread in
    // both.
    const PlanarScale s(labels);
    return planarDistanceMap(labels->xsize, labels->ysize, feature, s.sx, s.sy, fn);
}

// One byte per (x, y) and none per slice: marks from different slices fall on the same pixel.
// Callers set only the marked pixels, so they rely on the array arriving zeroed.
Buffer<unsigned char> planarMask(const vekImage *img, const char *fn) {
    return Buffer<unsigned char>(
        allocArray<unsigned char>(static_cast<std::size_t>(img->xsize) * static_cast<std::size_t>(img->ysize), fn));
}

// Splits the saliency map with Otsu's threshold, marks the centres of the superpixels that are
// mostly foreground, and scores every non-empty superpixel by how near its closest voxel comes to
// such a centre. fn is the public function's name, passed on to the checks and allocations.
vekSaliencyArray *foregroundDistancePrior(vekImage *labels, const vekImage *saliency, float variance, const char *fn) {
    const Superpixels sp = superpixelsOf(labels, fn);
    requireImage(saliency, fn, "Saliency map");
    requireSameDomain(labels, saliency, fn);
    const int T = vekOtsu(saliency);
    Buffer<std::int64_t> fg(allocArray<std::int64_t>(static_cast<std::size_t>(sp.n) + 1, fn));
    long total = 0;
    for (int p = 0; p < labels->n; p++) {
        if (saliency->val[p] >= T) {
            fg[labels->val[p]]++;
            total++;
        }
    }
    // With no voxel at or above the threshold there is nothing to measure distance from, so the
    // image centre takes the place of the foreground.
    if (total == 0) return vekImageCenterSaliencyPrior(labels, variance);
    const VoxelArrayPtr centres(vekGeometricCentersFromLabelImage(labels));
    Buffer<unsigned char> feature = planarMask(labels, fn);
    // An empty label fails the majority test as well, since 0 > 0 is false, so its centre is never
    // read. Of 10 voxels, 5 give 10 > 10 and fail, while 6 give 12 > 10 and pass.
    for (long l = 1; l <= sp.n; l++) {
        // More than half of its voxels: half exactly is not enough.
        if (2 * fg[l] > sp.count[l]) {
            const vekVoxel c = centres->val[l];
            // The centre's z is left out of the index because the mask is planar.
            feature[static_cast<std::size_t>(c.x) + static_cast<std::size_t>(labels->xsize) * c.y] = 1;
        }
    }
    const Buffer<double> D = featureDistances(labels, feature.get(), fn);
    Buffer<double> least(allocArray<double>(static_cast<std::size_t>(sp.n) + 1, fn));
    // Starts above any distance expected, so the first voxel of a label replaces it. Labels
    // without voxels keep this value and are skipped when the output is written.
    for (long l = 0; l <= sp.n; l++) least[l] = FLT_MAX;
    for (int p = 0; p < labels->n; p++) {
        int x, y;
        planarCoord(labels, p, x, y);
        double &d = least[labels->val[p]];
        // Takes the nearest voxel, where meanDistancePrior averages: a long superpixel that
        // touches a marked centre at one end counts as close.
        d = std::min(d, D[static_cast<std::size_t>(x) + static_cast<std::size_t>(labels->xsize) * y]);
    }
    vekSaliencyArray *out = newSaliencyArray(sp.n, labels, fn);
    for (long l = 1; l <= sp.n; l++) {
        if (sp.count[l] > 0) out->val[l - 1] = static_cast<float>(std::exp(-least[l] / variance));
    }
    minMaxNormalize(out->val, sp.count.get(), sp.n);
    return out;
}

// Round half away from zero to an int; NaN gives 0 and values beyond the range saturate.
int roundedInt(double v) {
    // Converting NaN or an out-of-range double to int is undefined behaviour in C++, so both cases
    // must be settled before the cast at the end. The limits are compared as doubles, which hold
    // them exactly.
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= 2147483647.0) return INT_MAX;
    if (r <= -2147483648.0) return INT_MIN;
    return static_cast<int>(r);
}

} // namespace

// ---- Writing and testing maps ----

void vekWriteSaliencyImage(const vekImage *superpixel_labels, const vekSaliencyArray *sal, const char *path,
                           bool colored) {
    constexpr const char *fn = "vekWriteSaliencyImage";
    requireImage(superpixel_labels, fn, "Label Image");
    requireSaliencyArray(sal, fn);
    requireArg(path, "Path", fn);
    if (!colored) {
        ImagePtr img(vekSaliencyImageFromArray(sal, superpixel_labels));
        // The path is an argument to "%s" rather than the format itself, so a percent sign in a
        // file name is not read as a conversion.
        vekWriteImageByExt(img.get(), "%s", path);
        return;
    }
    const vekImage *L = superpixel_labels;
    // The loop below indexes sal by label - 1, so labels and array have to match before the first
    // read.
    requireLabelsOf(sal, L, fn);
    ImagePtr img(vekCreateColorImage(L->xsize, L->ysize, L->zsize, 8));
    copyVoxelSizes(L, img.get());
    for (int p = 0; p < L->n; p++) {
        float r, g, b;
        vekHeatColorMapping(sal->val[L->val[p] - 1], &r, &g, &b);
        vekColor rgb{};
        // Scales a channel to the 8-bit range: 0.5 becomes 127.5 and rounds to 128.
        rgb.val[0] = roundedInt(255.0f * r);
        rgb.val[1] = roundedInt(255.0f * g);
        rgb.val[2] = roundedInt(255.0f * b);
        // The colour image stores luminance in val and chrominance in Cb and Cr, so the RGB triple
        // is converted before it is stored.
        const vekColor ycbcr = vekRGBtoYCbCr(rgb, 255);
        img->val[p] = ycbcr.val[0];
        img->Cb[p] = static_cast<unsigned short>(ycbcr.val[1]);
        img->Cr[p] = static_cast<unsigned short>(ycbcr.val[2]);
    }
    vekWriteImageByExt(img.get(), "%s", path);
}

// Empty means constant: a map filled with 200 counts as empty just like one filled with 0, because
// voxels are compared with the first one and not with zero. A single-voxel map is empty too.
bool vekIsEmptyMap(const vekImage *map) {
    requireImage(map, "vekIsEmptyMap", "Map");
    for (int p = 1; p < map->n; p++) {
        if (map->val[p] != map->val[0]) return false;
    }
    return true;
}

// ---- Priors ----

vekSaliencyArray *vekImageCenterSaliencyPrior(vekImage *superpixel_labels, float variance) {
    constexpr const char *fn = "vekImageCenterSaliencyPrior";
    const Superpixels sp = superpixelsOf(superpixel_labels, fn);
    const vekImage *L = superpixel_labels;
    // Centre and voxels go through the same scale, so distances are in scaled units, not pixels.
    // For a width of 10 the centre is column 4; for a width of 5 it is 1.5, between two columns.
    const PlanarScale s(L);
    // The centre voxel is xsize / 2 - 1, not (xsize - 1) / 2.
    const double cx = (0.5 * L->xsize - 1.0) * s.sx, cy = (0.5 * L->ysize - 1.0) * s.sy;
    Buffer<double> sum(allocArray<double>(static_cast<std::size_t>(sp.n) + 1, fn));
    for (int p = 0; p < L->n; p++) {
        int x, y;
        planarCoord(L, p, x, y);
        const double dx = x * s.sx - cx, dy = y * s.sy - cy;
        sum[L->val[p]] += std::sqrt(dx * dx + dy * dy);
    }
    return meanDistancePrior(superpixel_labels, sp, sum.get(), variance, fn);
}

// Rates a superpixel by the share of its contacts with other superpixels that lie on strong
// borders. Contacts are counted per neighbour pair, so one voxel can add many of them.
vekSaliencyArray *vekFocusPrior(vekImage *superpixel_labels, const vekMImage *mimg, float variance) {
    constexpr const char *fn = "vekFocusPrior";
    const Superpixels sp = superpixelsOf(superpixel_labels, fn);
    requireMImage(mimg, fn);
    requireSameDomain(superpixel_labels, mimg, fn);
    requireFiniteBands(mimg, fn);
    const vekImage *L = superpixel_labels;
    const ImagePtr B(vekBorderProbImage(mimg));
    // Otsu's threshold on the border image decides which borders count as strong for the whole
    // image.
    const int T = vekOtsu(B.get());
    Buffer<std::int64_t> contact(allocArray<std::int64_t>(static_cast<std::size_t>(sp.n) + 1, fn));
    Buffer<std::int64_t> strong(allocArray<std::int64_t>(static_cast<std::size_t>(sp.n) + 1, fn));
    // With a side of 2 or less, x - 2 or y - 2 is negative at every voxel. The general loop would
    // count one contact per voxel and no strong one, which is what this branch writes directly.
    if (L->xsize <= 2 || L->ysize <= 2) {
        // The first displacement after the origin, (-2, -2), leaves such an image at every voxel.
        for (long l = 1; l <= sp.n; l++) contact[l] = sp.count[l];
    } else {
        const AdjRelPtr A(vekRectangular(5, 5));
        const vek::detail::Neighborhood nb = vek::detail::neighborhoodOf(A.get(), L, fn);
        const int *label = L->val, *border = B->val;
        // contact and strong are shared between voxels and updated without a lock, so these visits
        // must not run in parallel.
        nb.forEachVoxel(false, [&](int p, const auto &around) {
            const int l = label[p];
            around.anyOf(
                [&](int q) {
                    if (label[q] != l) {
                        contact[l]++;
                        // Tested on the neighbour q, not on p, so the border strength is read on
                        // the far side of the contact.
                        if (border[q] >= T) strong[l]++;
                    }
                    // Returning false keeps the scan going, because every displacement has to be
                    // counted.
                    return false;
                },
                [&] {
                    // Leaving the image counts as one weak contact and ends the scan of this
                    // voxel, so its remaining neighbours are not counted. The result therefore
                    // depends on the order of the displacements.
                    contact[l]++;
                    return true;
                });
        });
    }
    vekSaliencyArray *out = newSaliencyArray(sp.n, superpixel_labels, fn);
    for (long l = 1; l <= sp.n; l++) {
        if (sp.count[l] == 0) continue;
        // 10 strong contacts out of 40 with variance 0.5 give 10 / 20 = 0.5, hence exp(0.5), about
        // 1.65. A superpixel without contacts gets ratio 0 and so exp(0) = 1, which also avoids 0
        // / 0.
        const double ratio = contact[l] > 0 ? static_cast<double>(strong[l]) / (contact[l] * variance) : 0.0;
        out->val[l - 1] = static_cast<float>(std::exp(ratio));
    }
    minMaxNormalize(out->val, sp.count.get(), sp.n);
    return out;
}

// Sums the strong edge voxels inside a superpixel and compares them with the superpixel that has
// the most. The sums are not divided by size, so a large superpixel can gain from its area.
vekSaliencyArray *vekFocusXRayPrior(vekImage *superpixel_labels, const vekMImage *mimg, float variance,
                                    float threshold_factor) {
    constexpr const char *fn = "vekFocusXRayPrior";
    const Superpixels sp = superpixelsOf(superpixel_labels, fn);
    requireMImage(mimg, fn);
    requireSameDomain(superpixel_labels, mimg, fn);
    requireFiniteBands(mimg, fn);
    const ImagePtr B(vekBorderProbImage(mimg));
    // The highest border value serves as the upper end of the threshold band, so the strongest
    // edges are not cut off.
    int M = 0;
    for (int p = 0; p < B->n; p++) M = std::max(M, B->val[p]);
    // threshold_factor moves the cut away from Otsu's value: 100 with a factor of 0.75 gives 75.
    // Rounding through roundedInt keeps a huge or NaN product from reaching an undefined cast.
    const int t = roundedInt(static_cast<float>(vekOtsu(B.get())) * threshold_factor);
    const ImagePtr E(vekThreshold(B.get(), t, M, 255));
    // 64 bits are needed: voxels of value 255 would overflow a 32-bit sum beyond 8,421,504 of
    // them.
    Buffer<std::int64_t> sum(allocArray<std::int64_t>(static_cast<std::size_t>(sp.n) + 1, fn));
    for (int p = 0; p < E->n; p++) sum[superpixel_labels->val[p]] += E->val[p];
    std::int64_t S = 0;
    // S scales the sums to at most 1. A superpixel with half of S and variance 0.5 gets 1 -
    // exp(-1), about 0.63.
    for (long l = 1; l <= sp.n; l++) S = std::max(S, sum[l]);
    vekSaliencyArray *out = newSaliencyArray(sp.n, nullptr, fn);
    for (long l = 1; l <= sp.n; l++) {
        // Without any strong edge every superpixel is equally unfocused.
        if (sp.count[l] > 0 && S > 0)
            out->val[l - 1] = static_cast<float>(1.0 - std::exp(-static_cast<double>(sum[l]) / (S * variance)));
    }
    minMaxNormalize(out->val, sp.count.get(), sp.n);
    return out;
}

vekSaliencyArray *vekForegroundDistanceSaliencyPrior(vekImage *superpixel_labels, const vekImage *saliency,
                                                     float variance) {
    return foregroundDistancePrior(superpixel_labels, saliency, variance, "vekForegroundDistanceSaliencyPrior");
}

// Same computation as vekForegroundDistanceSaliencyPrior; the two differ only in the function name
// handed to the checks. A change in foregroundDistancePrior affects both.
vekSaliencyArray *vekForegroundDistanceSaliencyPriorNew(vekImage *superpixel_labels, const vekImage *saliency,
                                                        float variance) {
    return foregroundDistancePrior(superpixel_labels, saliency, variance, "vekForegroundDistanceSaliencyPriorNew");
}

// No spatial distance is involved. Each band is weighted by how far its values lie from the
// normalised saliency on the foreground voxels, then each superpixel is scored by its mean
// weighted feature. Bands close to the saliency get negative weights, so high values there lower
// the mean and raise the final exponential.
vekSaliencyArray *vekForegroundFeatureDistanceSaliencyPrior(vekImage *superpixel_labels, const vekImage *saliency,
                                                            const vekMImage *mimg, float variance) {
    constexpr const char *fn = "vekForegroundFeatureDistanceSaliencyPrior";
    const Superpixels sp = superpixelsOf(superpixel_labels, fn);
    requireImage(saliency, fn, "Saliency map");
    requireMImage(mimg, fn);
    requireSameDomain(superpixel_labels, saliency, fn);
    requireSameDomain(superpixel_labels, mimg, fn);
    requireFiniteBands(mimg, fn);
    const int n = saliency->n;
    const long m = static_cast<long>(mimg->m);
    int smin = INT_MAX, smax = INT_MIN;
    for (int p = 0; p < n; p++) {
        smin = std::min(smin, saliency->val[p]);
        smax = std::max(smax, saliency->val[p]);
    }
    // Both ends are converted before subtracting, since smax - smin as ints could overflow.
    const float range = static_cast<float>(smax) - static_cast<float>(smin);
    const int T = vekOtsu(saliency);
    Buffer<double> w(allocArray<double>(static_cast<std::size_t>(m), fn));
    long nF = 0;
    for (int p = 0; p < n; p++) {
        if (saliency->val[p] < T) continue;
        nF++;
        // A constant map has nothing to normalise: every voxel is 0 rather than 0/0.
        const float s = range > 0.0f ? (static_cast<float>(saliency->val[p]) - static_cast<float>(smin)) / range : 0.0f;
        const float *f = mimg->val[p];
        for (long b = 0; b < m; b++) {
            const double d = static_cast<double>(f[b]) - s;
            w[b] += d * d;
        }
    }
    double wmax = 0.0, wmin = DBL_MAX;
    for (long b = 0; b < m; b++) {
        // The root is taken before dividing by nF, so 4 voxels that each differ by 0.5 give
        // sqrt(1) / 4 = 0.25. The divisor is common to the bands and cancels in the rescaling that
        // follows.
        w[b] = nF > 0 ? std::sqrt(w[b]) / static_cast<double>(nF) : 0.0;
        wmax = std::max(wmax, w[b]);
        wmin = std::min(wmin, w[b]);
    }
    // Maps the closest band to -1 and the farthest to 1: errors 0.1, 0.2 and 0.3 become -1, 0 and
    // 1. Equal errors, as with a single band, would divide by zero, so the weights are then 1.
    for (long b = 0; b < m; b++) w[b] = (nF == 0 || wmax == wmin) ? 1.0 : 2.0 * (w[b] - wmin) / (wmax - wmin) - 1.0;
    Buffer<double> sum(allocArray<double>(static_cast<std::size_t>(sp.n) + 1, fn));
    for (int p = 0; p < n; p++) {
        const float *f = mimg->val[p];
        double v = 0.0;
        for (long b = 0; b < m; b++) v += f[b] * w[b];
        sum[superpixel_labels->val[p]] += v;
    }
    vekSaliencyArray *out = newSaliencyArray(sp.n, nullptr, fn);
    for (long l = 1; l <= sp.n; l++) {
        if (sp.count[l] > 0 && m > 0)
            out->val[l - 1] = static_cast<float>(sum[l] / (static_cast<double>(sp.count[l]) * static_cast<double>(m)));
    }
    // Signed weights can make these means negative, unlike the exponentials normalised elsewhere.
    // No finite float lies below -FLT_MAX.
    minMaxNormalize(out->val, sp.count.get(), sp.n, -FLT_MAX);
    for (long l = 1; l <= sp.n; l++) {
        // The exponential comes after normalisation here and its result is not stretched again, so
        // variance also sets the lowest value the map can reach.
        if (sp.count[l] > 0) out->val[l - 1] = static_cast<float>(std::exp(-out->val[l - 1] / variance));
    }
    return out;
}

vekSaliencyArray *vekImageScribbleDistanceSaliencyPrior(vekImage *superpixel_labels, vekLabeledSet *seeds,
                                                        float variance) {
    constexpr const char *fn = "vekImageScribbleDistanceSaliencyPrior";
    const Superpixels sp = superpixelsOf(superpixel_labels, fn);
    const vekImage *L = superpixel_labels;
    const ImagePtr painted(vekCreateImage(L->xsize, L->ysize, L->zsize));
    vekLabeledSetToImage(seeds, painted.get(), true);
    Buffer<unsigned char> feature = planarMask(L, fn);
    bool any = false;
    for (int p = 0; p < L->n; p++) {
        // Only voxels painted 2 count as the object; seeds painted with another value have no
        // influence on the map.
        if (painted->val[p] != 2) continue;
        int x, y;
        planarCoord(L, p, x, y);
        // A scribble in any slice marks the pixel for the whole stack.
        feature[static_cast<std::size_t>(x) + static_cast<std::size_t>(L->xsize) * y] = 1;
        any = true;
    }
    if (!any) {
        // No object scribble: nothing tells the superpixels apart.
        vekSaliencyArray *out = newSaliencyArray(sp.n, superpixel_labels, fn);
        // Returned without normalisation: the map is already 1 for superpixels with voxels and 0
        // for labels without.
        for (long l = 1; l <= sp.n; l++) out->val[l - 1] = sp.count[l] > 0 ? 1.0f : 0.0f;
        return out;
    }
    const Buffer<double> D = featureDistances(L, feature.get(), fn);
    Buffer<double> sum(allocArray<double>(static_cast<std::size_t>(sp.n) + 1, fn));
    for (int p = 0; p < L->n; p++) {
        int x, y;
        planarCoord(L, p, x, y);
        // Distances are summed for an average, so a superpixel merely touched by the scribble at
        // one end is still pulled down by its far voxels.
        sum[L->val[p]] += D[static_cast<std::size_t>(x) + static_cast<std::size_t>(L->xsize) * y];
    }
    return meanDistancePrior(superpixel_labels, sp, sum.get(), variance, fn);
}

// ---- Tensor scale and ellipse matching ----

namespace {

// Extent of a superpixel in x and y (inclusive).
struct Extent {
    // The start values are inverted, so the first voxel sets both ends through min and max. A
    // label without voxels keeps x1 < x0.
    int x0 = INT_MAX, x1 = -1, y0 = INT_MAX, y1 = -1;
};

// A squared distance map over a rectangle [ox, ox + w) x [oy, oy + h) of the image (all slices),
// read as 0 outside the rectangle and outside the image: a line that leaves either stops there.
struct DistanceView {
    // Borrowed, not owned: the distance image has to outlive the view.
    const int *E;
    int ox, oy, w, h, d;
    int xsize, ysize;

    int squared(int x, int y, int z) const {
        // Takes image coordinates, so the image bounds are tested before the origin of the
        // rectangle is subtracted.
        if (x < 0 || y < 0 || x >= xsize || y >= ysize || z < 0 || z >= d) return 0;
        x -= ox;
        y -= oy;
        if (x < 0 || y < 0 || x >= w || y >= h) return 0;
        // x runs fastest, then y, then the slice. With ox = 10, oy = 20 and w = 5, the point (12,
        // 21, 0) reads E[2 + 5 * 1] = E[7].
        return E[x + w * y + w * h * z];
    }
    int distance(int x, int y, int z) const {
        // Truncation keeps a step from overshooting: a squared distance of 8 gives 2. Any squared
        // distance of 1 or more gives at least 1, so 0 means exactly that the point is off the
        // region.
        return static_cast<int>(std::sqrt(static_cast<double>(squared(x, y, z))));
    }
};

// minor and major are semi-axes, as area = pi * major * minor shows, and orientation is in
// radians. anisotropy is the eccentricity: 0 for a circle, and 0.8 for semi-axes 5 and 3.
struct Ellipse {
    float anisotropy = 0, orientation = 0, minor = 0, major = 0, area = 0;
    vekVoxel focus_a{}, focus_b{};
};

// The ellipse of the region around centre c whose distances v gives, sampled along the directions
// (cs[k], sn[k]).
Ellipse measureEllipse(const DistanceView &v, vekVoxel c, const double *cs, const double *sn, int npairs) {
    // The walk can start at this radius in every direction, because the disc around the centre is
    // free up to there.
    const int r = v.distance(c.x, c.y, c.z);
    double S1 = 0.0, S2 = 0.0;
    Buffer<double> px(allocArray<double>(static_cast<std::size_t>(std::max(npairs, 0)), "vekSuperpixelToTensorScale"));
    Buffer<double> py(allocArray<double>(static_cast<std::size_t>(std::max(npairs, 0)), "vekSuperpixelToTensorScale"));
    for (int k = 0; k < npairs; k++) {
        // t grows by the free distance on both sides until one side reaches the border.
        long t = r;
        int sp = 0, sm = 0;
        for (;;) {
            // Adding 0.5 makes the truncating casts below round to the nearest voxel for
            // non-negative coordinates.
            const double ax = c.x + 0.5, ay = c.y + 0.5, tx = t * cs[k], ty = t * sn[k];
            // A side is sampled again only once its known free distance is used up.
            if (sp == 0) {
                sp = v.distance(static_cast<int>(ax + tx), static_cast<int>(ay + ty), 0);
                if (sp == 0) break;
            }
            if (sm == 0) {
                sm = v.distance(static_cast<int>(ax - tx), static_cast<int>(ay - ty), 0);
                if (sm == 0) break;
            }
            // Both sides move by the smaller free distance, which is at least 1 here, so the loop
            // advances on every pass. With sp = 5 and sm = 3, t grows by 3, sp keeps 2 and just
            // the minus side is sampled next.
            const int m = std::min(sp, sm);
            sp -= m;
            sm -= m;
            t += m;
        }
        const double M = t * cs[k], L = t * sn[k];
        px[k] = M;
        // Rows grow downward, so the sign flips to get y upward. S1 then accumulates x * y and S2
        // accumulates y * y - x * x.
        py[k] = -L;
        S1 -= M * L;
        S2 += L * L - M * M;
    }
    double phi;
    if (S2 == 0.0) {
        phi = S1 > 0.0 ? M_PI / 4 : -M_PI / 4;
    } else {
        // The arctangent cannot tell the long axis from the one perpendicular to it, so the signs
        // choose. Samples spread mainly along x make S2 negative and phi = p / 2; spread mainly
        // along y they make S2 positive and phi turns a further quarter. S1 = 1 and S2 = 2 give p
        // = pi / 4 and phi = -3 pi / 8.
        double p = std::atan(2.0 * S1 / S2);
        if (S1 < 0.0 && p < 0.0) {
            phi = (p + M_PI) / 2;
        } else if (S1 > 0.0 && p > 0.0) {
            phi = (p - M_PI) / 2;
        } else if (p == 0.0 && S2 > 0.0) {
            phi = M_PI / 2;
        } else {
            phi = p / 2;
        }
    }
    const float Ec = static_cast<float>(v.squared(c.x, c.y, c.z));
    // The small term keeps b2 above zero when the centre has distance 0, since b2 is part of the
    // divisors below.
    const float b2 = Ec + 1e-6f;
    const float b = std::sqrt(Ec);
    const double sphi = std::sin(phi), cphi = std::cos(phi);
    double sum = 0.0, weight = 0.0;
    for (int k = 0; k < npairs; k++) {
        const double x = px[k], y = py[k];
        // Rotates the sample into the ellipse's own axes: u across the long axis, w along it.
        const double u = x * sphi + y * cphi;
        // A point this far from the long axis cannot lie on an ellipse with semi-axis b, and it
        // would make the divisor of q zero or negative.
        if (u * u >= b2) continue;
        const double w = x * cphi - y * sphi;
        // Solves w * w / a2 + u * u / b2 = 1 for a2. With b2 = 9, u = 1.8 and w = 4 it gives 16 *
        // 9 / 5.76 = 25, a semi-axis of 5.
        const double q = w * w * b2 / (b2 - u * u);
        // Estimates below b2 are dropped so that the major axis cannot come out shorter than the
        // minor one. The weight b - |u| favours samples near the long axis.
        if (q >= b2) {
            weight += b - std::fabs(u);
            sum += q * (b - std::fabs(u));
        }
    }
    // Without a usable sample the shape falls back to a circle with a2 = b2 and anisotropy 0.
    const double a2 = weight > 0.0 ? sum / weight : static_cast<double>(b2);
    Ellipse e;
    const double radicand = 1.0 - b2 / a2;
    e.anisotropy = radicand >= 0.0 ? static_cast<float>(std::sqrt(radicand)) : 0.0f;
    e.minor = b;
    const double a = std::sqrt(a2);
    e.major = static_cast<float>(a);
    e.area = static_cast<float>(a * M_PI * b);
    // Moves negative angles up by pi, then mirrors: phi = -pi / 4 becomes 3 pi / 4 and orientation
    // pi / 4, measured with y upward.
    const double phi2 = phi < 0.0 ? phi + M_PI : phi;
    e.orientation = phi2 > M_PI ? 0.0f : static_cast<float>(M_PI - phi2);
    // Distance from centre to focus: a2 = 25 and b2 = 9 give 4. The clamp keeps rounding from
    // putting a negative number under the root.
    const double f = std::sqrt(std::max(a2 - b2, 0.0));
    const double so = std::sin(static_cast<double>(e.orientation)), co = std::cos(static_cast<double>(e.orientation));
    // The minus sign on y turns the upward angle back into image rows. Truncation puts the foci on
    // whole voxels.
    const int fx = static_cast<int>(co * f), fy = static_cast<int>(-so * f);
    e.focus_a = vekVoxel{c.x + fx, c.y + fy, 0, 0};
    e.focus_b = vekVoxel{c.x - fx, c.y - fy, 0, 0};
    return e;
}

// Closes the holes of the region of a binary image: seeds inside and around its box flood the box
// enlarged by 20 voxels in x and y (all slices); what they cannot reach below level 1 is a hole.
vekImage *closeRegionHoles(const vekImage *B, vekVoxel *centre, float *area) {
    vekVoxel gc{};
    const vekBoundingBox bb = vekMinBoundingBox(B, &gc);
    // The outputs are cleared before any return, so a caller gets zeros when there is no region.
    if (centre != nullptr) *centre = vekVoxel{0, 0, 0, 0};
    if (area != nullptr) *area = 0.0f;
    if (bb.begin.x < 0) return vekCreateImageFromImage(B); // no region: nothing to fill
    const SetPtr S(vekBoundingBoxToSeedSet(B, bb));
    const ImagePtr mask(vekCreateImage(B->xsize, B->ysize, B->zsize));
    // The enlarged box is clipped to the image, since the rows below are written without further
    // checks.
    const int x0 = std::max(bb.begin.x - 20, 0), x1 = std::min(bb.end.x + 20, B->xsize - 1);
    const int y0 = std::max(bb.begin.y - 20, 0), y1 = std::min(bb.end.y + 20, B->ysize - 1);
    for (int z = 0; z < B->zsize; z++) {
        for (int y = y0; y <= y1; y++) {
            int *row = mask->val + B->tbz[z] + B->tby[y];
            for (int x = x0; x <= x1; x++) row[x] = 1;
        }
    }
    // The caller owns the returned image.
    vekImage *F = vekCloseBasins(B, S.get(), mask.get());
    long total = 0;
    int highest = 0;
    for (int p = 0; p < F->n; p++) {
        total += F->val[p];
        highest = std::max(highest, F->val[p]);
    }
    // The centre is read at label 1, which exists only if some filled voxel reaches 1.
    if (highest >= 1) {
        const VoxelArrayPtr centres(vekGeometricCentersFromLabelImage(F));
        if (centre != nullptr) *centre = centres->val[1];
    }
    if (area != nullptr) *area = static_cast<float>(total);
    return F;
}

} // namespace

namespace vek::detail::saliency {

// Fits one ellipse per superpixel and returns the measures in arrays indexed by label - 1, owned
// by the caller. The voxel count selects the route: inside [min_size, max_size] the region is
// filled and measured alone, outside it is measured on the distances of the whole label image.
// cropped = false uses full-size working images instead of crops.
vekTensorScale *tensorScale(const vekImage *labels, int npairs, int min_size, int max_size, bool cropped,
                            const char *fn) {
    const Superpixels sp = superpixelsOf(labels, fn);
    const long n = sp.n;
    const int X = labels->xsize, Y = labels->ysize, Z = labels->zsize;
    vekTensorScale *ts = allocArray<vekTensorScale>(1, fn);
    // Frees the partly built structure if a later step throws; release() hands it over on success.
    TensorScalePtr owner(ts);
    ts->anisotropy = vekCreateFloatArray(n);
    ts->orientation = vekCreateFloatArray(n);
    ts->minor_axis = vekCreateFloatArray(n);
    ts->major_axis = vekCreateFloatArray(n);
    ts->area = vekCreateFloatArray(n);
    ts->focus_a = vekCreateVoxelArray(n);
    ts->focus_b = vekCreateVoxelArray(n);
    ts->m_pairs = npairs;
    ts->nsuperpixels = n;
    if (n == 0) return owner.release();

    const int pairs = std::max(npairs, 0);
    Buffer<double> cs(allocArray<double>(static_cast<std::size_t>(pairs), fn));
    Buffer<double> sn(allocArray<double>(static_cast<std::size_t>(pairs), fn));
    {
        // The directions cover half a turn because measureEllipse also walks the opposite way.
        // Four pairs give 0, 45, 90 and 135 degrees. theta is accumulated in float, so computing k
        // * step instead could shift the results slightly.
        const float step = static_cast<float>(M_PI / npairs);
        float theta = 0.0f;
        for (int k = 0; k < pairs; k++) {
            if (k > 0) theta += step;
            cs[k] = std::cos(static_cast<double>(theta));
            sn[k] = std::sin(static_cast<double>(theta));
        }
    }
    Buffer<Extent> box(allocArray<Extent>(static_cast<std::size_t>(n) + 1, fn));
    for (long l = 0; l <= n; l++) box[l] = Extent{};
    for (int p = 0; p < labels->n; p++) {
        int x, y;
        planarCoord(labels, p, x, y);
        Extent &e = box[labels->val[p]];
        e.x0 = std::min(e.x0, x);
        e.x1 = std::max(e.x1, x);
        e.y0 = std::min(e.y0, y);
        e.y1 = std::max(e.y1, y);
    }
    const auto inRange = [&](long l) { return sp.count[l] >= min_size && sp.count[l] <= max_size; };
    bool anyWhole = false;
    long long fillWork = 0;
    for (long l = 1; l <= n; l++) {
        if (sp.count[l] == 0) continue;
        if (!inRange(l)) {
            anyWhole = true;
        } else {
            // The + 3 is one for the inclusive extent and two for the ring: a region 10 wide has
            // x1 - x0 = 9 and counts 12 columns. The estimate only sets the number of threads.
            fillWork += 64LL * (box[l].x1 - box[l].x0 + 3) * (box[l].y1 - box[l].y0 + 3) * Z;
        }
    }
    Buffer<Ellipse> ellipse(allocArray<Ellipse>(static_cast<std::size_t>(n) + 1, fn));
    Buffer<vekVoxel> centre(allocArray<vekVoxel>(static_cast<std::size_t>(n) + 1, fn));
    {
        const VoxelArrayPtr centres(vekGeometricCentersFromLabelImage(labels));
        // In-range superpixels replace this centre later with that of their filled region.
        for (long l = 1; l <= n; l++) centre[l] = centres->val[l];
    }

    // Superpixels outside the size range: the distances of the whole label image, one transform
    // that one thread computes and measures with while the others work on the crops below.
    const auto measureOnWholeImage = [&] {
        const AdjRelPtr A(vekCircular(1.0f));
        const ImagePtr E(vekEuclDistTrans(labels, A.get(), VEK_INTERIOR, nullptr, nullptr, nullptr));
        const DistanceView view{E->val, 0, 0, X, Y, Z, X, Y};
        for (long l = 1; l <= n; l++) {
            if (sp.count[l] > 0 && !inRange(l)) ellipse[l] = measureEllipse(view, centre[l], cs.get(), sn.get(), pairs);
        }
    };

    // Superpixels in the range: holes closed and distances of the region alone, on a crop of its
    // box and the one-voxel ring around it (clipped to the image). The ring holds every seed of the
    // hole filling that lies outside the box and separates the box from the rest of its flooding
    // mask, so the filled region is the same; and it is a margin of background around the region
    // wherever the crop does not meet the image frame, so the distances are those of the whole
    // image too. Each superpixel writes only its own centre and ellipse.
    const int nt = threadsFor(fillWork + (anyWhole ? 64LL * labels->n : 0));
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
#pragma omp single nowait
        {
            if (anyWhole) measureOnWholeImage();
        }
#pragma omp for schedule(dynamic, 4) nowait
        for (long l = 1; l <= n; l++) {
            if (sp.count[l] == 0 || !inRange(l)) continue;
            const Extent &e = box[l];
            const int ox = cropped ? std::max(e.x0 - 1, 0) : 0, oy = cropped ? std::max(e.y0 - 1, 0) : 0;
            // For x0 = 10 and x1 = 19 in a wide image, ox is 9 and w is 20 - 9 + 1 = 12, one
            // column of margin on either side. At the frame the margin on that side disappears.
            const int w = cropped ? std::min(e.x1 + 1, X - 1) - ox + 1 : X;
            const int h = cropped ? std::min(e.y1 + 1, Y - 1) - oy + 1 : Y;
            const ImagePtr B(vekCreateImage(w, h, Z));
            for (int z = 0; z < Z; z++) {
                for (int y = 0; y < h; y++) {
                    const int *src = labels->val + labels->tbz[z] + labels->tby[y + oy] + ox;
                    int *dst = B->val + B->tbz[z] + B->tby[y];
                    for (int x = 0; x < w; x++) dst[x] = src[x] == l;
                }
            }
            vekVoxel c{};
            const ImagePtr F(closeRegionHoles(B.get(), &c, nullptr));
            const ImagePtr E(vekEuclDistTrans(F.get(), nullptr, VEK_INTERIOR, nullptr, nullptr, nullptr));
            // Moves the centre from crop to image coordinates before it is used, since the view
            // subtracts ox and oy itself. Slices are not cropped, so z stays.
            c.x += ox;
            c.y += oy;
            centre[l] = c;
            const DistanceView view{E->val, ox, oy, w, h, Z, X, Y};
            ellipse[l] = measureEllipse(view, c, cs.get(), sn.get(), pairs);
        }
    }

    for (long l = 1; l <= n; l++) {
        const Ellipse &e = ellipse[l];
        ts->anisotropy->val[l - 1] = e.anisotropy;
        ts->orientation->val[l - 1] = e.orientation;
        ts->minor_axis->val[l - 1] = e.minor;
        ts->major_axis->val[l - 1] = e.major;
        ts->area->val[l - 1] = e.area;
        ts->focus_a->val[l - 1] = e.focus_a;
        ts->focus_b->val[l - 1] = e.focus_b;
    }
    return owner.release();
}

} // namespace vek::detail::saliency

namespace {

// Voxels of each superpixel inside its ellipse: the sum of their distances to the two foci (in
// float) at most twice the major axis.
Buffer<std::int64_t> insideEllipse(const vekImage *labels, const vekTensorScale *ts, const char *fn) {
    Buffer<std::int64_t> inside(allocArray<std::int64_t>(static_cast<std::size_t>(ts->nsuperpixels) + 1, fn));
    for (int p = 0; p < labels->n; p++) {
        int x, y;
        planarCoord(labels, p, x, y);
        // Each voxel is tested against the ellipse of its own superpixel only, so the count cannot
        // exceed the superpixel's size.
        const long i = labels->val[p] - 1;
        const vekVoxel a = ts->focus_a->val[i], b = ts->focus_b->val[i];
        const float dax = static_cast<float>(x - a.x), day = static_cast<float>(y - a.y);
        const float dbx = static_cast<float>(x - b.x), dby = static_cast<float>(y - b.y);
        const float d = std::sqrt(dax * dax + day * day) + std::sqrt(dbx * dbx + dby * dby);
        // With a major semi-axis of 5 and foci 4 to either side of the centre, a voxel 3 above the
        // centre has 5 + 5 = 10 <= 10 and counts as inside.
        if (d <= 2.0f * ts->major_axis->val[i]) inside[i + 1]++;
    }
    return inside;
}

} // namespace

// Collects seeds in every slice and returns a set the caller must free, or null when no voxel
// qualifies.
vekSet *vekBoundingBoxToSeedSet(const vekImage *image, vekBoundingBox bb) {
    requireImage(image, "vekBoundingBoxToSeedSet");
    const int x0 = bb.begin.x, y0 = bb.begin.y, x1 = bb.end.x, y1 = bb.end.y;
    vekSet *S = nullptr;
    for (int p = 0; p < image->n; p++) {
        int x, y;
        planarCoord(image, p, x, y);
        // Strict comparisons leave the box's own outline without seeds. For x from 5 to 9, inner
        // seeds need x from 6 to 8 and the ring lies at 4 and 10. Ring positions beyond the image
        // never arise, as the loop visits existing voxels.
        const bool inside = x0 < x && x < x1 && y0 < y && y < y1 && image->val[p] == 1;
        const bool ring = ((x == x0 - 1 || x == x1 + 1) && y0 - 1 <= y && y <= y1 + 1) ||
                          ((y == y0 - 1 || y == y1 + 1) && x0 - 1 <= x && x <= x1 + 1);
        if (inside || ring) vekInsertSet(&S, p);
    }
    return S;
}

// Fits no ellipse: it isolates one label as a 0/1 image and returns it with its holes closed.
// centre and area are optional and may be null.
vekImage *vekFillEllipse(const vekImage *superpixel_labels, int label, vekVoxel *centre, float *area) {
    constexpr const char *fn = "vekFillEllipse";
    requireImage(superpixel_labels, fn, "Label Image");
    const ImagePtr B(vekCreateImage(superpixel_labels->xsize, superpixel_labels->ysize, superpixel_labels->zsize));
    for (int p = 0; p < B->n; p++) B->val[p] = superpixel_labels->val[p] == label;
    return closeRegionHoles(B.get(), centre, area);
}

vekTensorScale *vekSuperpixelToTensorScale(const vekImage *superpixel_labels, int tensor_npairs, int min_size,
                                           int max_size) {
    return tensorScale(superpixel_labels, tensor_npairs, min_size, max_size, true, "vekSuperpixelToTensorScale");
}

// Accepts null and clears the caller's pointer, so a second call does nothing. The arrays go
// before the structure that points to them.
void vekDestroyTensorScale(vekTensorScale **ts) {
    if (ts == nullptr || *ts == nullptr) return;
    vekTensorScale *t = *ts;
    vekDestroyFloatArray(&t->anisotropy);
    vekDestroyFloatArray(&t->orientation);
    vekDestroyFloatArray(&t->minor_axis);
    vekDestroyFloatArray(&t->major_axis);
    vekDestroyFloatArray(&t->area);
    vekDestroyVoxelArray(&t->focus_a);
    vekDestroyVoxelArray(&t->focus_b);
    std::free(t);
    *ts = nullptr;
}

vekSaliencyArray *vekEllipseMatchingSaliencyPrior(vekImage *superpixel_labels, int min_size, int max_size,
                                                  float variance) {
    constexpr const char *fn = "vekEllipseMatchingSaliencyPrior";
    const Superpixels sp = superpixelsOf(superpixel_labels, fn);
    // Twenty pairs place the sampling directions 9 degrees apart.
    const TensorScalePtr ts(tensorScale(superpixel_labels, 20, min_size, max_size, true, fn));
    const Buffer<std::int64_t> inside = insideEllipse(superpixel_labels, ts.get(), fn);
    vekSaliencyArray *out = newSaliencyArray(sp.n, superpixel_labels, fn);
    // Tests the area of the fitted ellipse, whereas tensorScale applies the same limits to the
    // voxel count. A superpixel can pass one test and fail the other.
    const auto inRange = [&](long l) {
        const float a = ts->area->val[l - 1];
        return a >= static_cast<float>(min_size) && a <= static_cast<float>(max_size);
    };
    float least = FLT_MAX;
    for (long l = 1; l <= sp.n; l++) {
        if (sp.count[l] == 0 || !inRange(l)) continue;
        // The share lies between 0 and 1; 0.8 with variance 0.5 gives exp(1.6), about 4.95.
        const double share = static_cast<double>(inside[l]) / static_cast<double>(sp.count[l]);
        out->val[l - 1] = static_cast<float>(std::exp(share / variance));
        least = std::min(least, out->val[l - 1]);
    }
    for (long l = 1; l <= sp.n; l++) {
        // Superpixels outside the range tie with the worst match. Leaving them at 0 would widen
        // the range and squeeze the real scores together.
        if (sp.count[l] > 0 && !inRange(l)) out->val[l - 1] = least;
    }
    minMaxNormalize(out->val, sp.count.get(), sp.n);
    return out;
}

vekImage *vekFilterSaliencyByEllipseMatching(const vekImage *salie_map, int tensor_npairs, int min_size,
                                             int max_size, float score_threshold) {
    constexpr const char *fn = "vekFilterSaliencyByEllipseMatching";
    requireImage(salie_map, fn, "Saliency map");
    const ImagePtr bin(vekBinarize(salie_map));
    const ImagePtr labels(vekFastLabelComp(bin.get(), nullptr));
    // Shifts the components up by one so that the background becomes label 1 and no voxel has
    // label 0, as the label - 1 indexing needs.
    for (int p = 0; p < labels->n; p++) labels->val[p] += 1;
    const Superpixels sp = superpixelsOf(labels.get(), fn);
    const TensorScalePtr ts(tensorScale(labels.get(), tensor_npairs, min_size, max_size, true, fn));
    const Buffer<std::int64_t> inside = insideEllipse(labels.get(), ts.get(), fn);
    Buffer<unsigned char> keep(allocArray<unsigned char>(static_cast<std::size_t>(sp.n) + 1, fn));
    // Label 1 is the background.
    for (long l = 2; l <= sp.n; l++) {
        const std::int64_t N = sp.count[l];
        // The area is 0 when the centre of a component lies off its region, as with a distance of
        // 0 the minor axis vanishes; such components are dropped. The size limits here apply to
        // the voxel count.
        if (ts->area->val[l - 1] <= 0.0f || N < min_size || N > max_size) continue;
        // With a threshold of 0.8, a component that has 90 of its 100 voxels inside the ellipse is
        // kept.
        keep[l] = static_cast<float>(inside[l]) / static_cast<float>(N) >= score_threshold;
    }
    vekImage *out = newImageLike(salie_map);
    for (int p = 0; p < out->n; p++) {
        // Kept components retain their original saliency values, not the binary ones used for
        // labelling.
        if (keep[labels->val[p]]) out->val[p] = salie_map->val[p];
    }
    return out;
}
