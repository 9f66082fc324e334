/*
 * Derives new images from an image or from parameters: local contrast from weighted neighbour
 * differences, single colour channels, label borders, synthetic Gaussian pictures and second
 * derivatives. The contrast operations turn an adjacency relation into weights numbered by
 * displacement and into a Neighborhood that hands back neighbours with the same numbers, so both
 * must come from one relation. The histogram makers depend on a fixed order: bell values first,
 * then rescaling to the voxel count, then filling. Returned images are new and belong to the
 * caller, and no state is kept between calls.
 */
#include "vekImageGradient.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/detail/fatal.hpp"
#include "core/detail/finite.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/basins.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "image/detail/voxel.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekFiltering.h"
#include "vekImageMath.h"
#include "vekKernel.h"

namespace vek::detail {
namespace {

using KernelPtr = Owned<vekKernel, vekDestroyKernel>;

bool is2D(const vekImage *img) { return img->zsize < 2; }

int sqLength(const vekAdjRel *A, int i) { return A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]; }

// |a - b| of two ints, exact over the whole int range.
inline std::uint32_t absDiff(int a, int b) {
    // Both operands become unsigned before the subtraction, because the int difference can
    // overflow: INT_MAX minus INT_MIN is 4294967295, which fits only the unsigned type.
    return a > b ? static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)
                 : static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a);
}

// The basins sum at every voxel: sum over i >= 1 of w[i] * diff(q, p), accumulated in Acc in the
// order of the displacements. Border voxels are summed one by one with checked neighbours; the
// interior span of a row is summed displacement by displacement over contiguous voxels, which keeps
// each voxel's order of additions and lets the inner loop run over whole rows.
template <typename Acc, typename Diff>
void basinsOf(const vekImage *img, const Neighborhood &nb, const float *w, int *res, Diff diff) {
    const int xs = img->xsize;
    // One row of scratch per thread the row loop may start.
    Buffer<Acc> scratch(allocArray<Acc>(static_cast<std::size_t>(omp_get_max_threads()) * static_cast<std::size_t>(xs),
                                        "vekImageBasins"));
    const auto rounded = [](Acc s) { return truncToInt(static_cast<double>(s) + 0.5); };
    // base is the index of the row's voxel at x = 0. Between x0 and x1 a neighbour is reached by
    // adding a fixed offset to the index without a bounds check; outside that span atBorder must
    // be used.
    nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
        const auto atBorder = [&](int x) {
            const int p = base + x;
            Acc s = 0;
            nb.atBorder(p, x, y, z).forEach([&](int q, int i) { s += w[i] * diff(q, p); });
            res[p] = rounded(s);
        };
        for (int x = 0; x < x0; x++) atBorder(x);
        if (x1 > x0) {
            // Rows may run at the same time, so a thread works only in its own slice of scratch:
            // with xs = 100, thread 2 starts at element 200. The slice still holds the sums of the
            // thread's previous row, hence the fill below.
            Acc *acc = scratch.get() + static_cast<std::size_t>(omp_get_thread_num()) * static_cast<std::size_t>(xs);
            const int first = base + x0, count = x1 - x0;
            std::fill(acc, acc + count, Acc{0});
            for (int j = 0; j < nb.size(); j++) {
                // j counts the stored offsets, while nb.index(j) leads back to the displacement
                // number under which the weight is filed. Indexing w with j itself could pair an
                // offset with the wrong weight.
                const int d = nb.offset(j);
                const float wi = w[nb.index(j)];
                for (int k = 0; k < count; k++) acc[k] += wi * diff(first + k + d, first + k);
            }
            for (int k = 0; k < count; k++) res[first + k] = rounded(acc[k]);
        }
        // In a row without interior x1 can lie below x0. Starting at the larger of the two avoids
        // repeating voxels the first loop has done: with x0 = 3 and x1 = 1, these would be 1 and
        // 2.
        for (int x = std::max(x0, x1); x < xs; x++) atBorder(x);
    });
}

vekImage *greyResultFor(const vekImage *img) {
    vekImage *out = newImageLike(img);
    return out;
}

void requireColour(const vekImage *img, const char *function) {
    if (!vekIsColorImage(img)) fatal(function, "There are no color components");
}

// A grey image with img's voxel sizes whose value is channel(colour of the voxel) for one channel
// of the RGB form (hsv false) or of the HSV form (hsv true).
vekImage *channelImage(const vekImage *img, int channel, bool hsv, const char *function) {
    requireColour(img, function);
    const int N = static_cast<int>(vekNormalizationValue(vekMaximumValue(img)));
    vekImage *out = greyResultFor(img);
    for (int p = 0; p < img->n; p++) {
        vekColor c = vekYCbCrtoRGB(vekColor{{img->val[p], img->Cb[p], img->Cr[p]}, 0.0f}, N);
        if (hsv) c = vekRGBtoHSV(c, N);
        out->val[p] = c.val[channel];
    }
    return out;
}

vekImage *planeImage(const vekImage *img, const unsigned short *plane, const char *function) {
    if (plane == nullptr) fatal(function, "There is no color component");
    vekImage *out = greyResultFor(img);
    std::copy_n(plane, img->n, out->val);
    return out;
}

// Fills val in index order with the levels 0..M, level i taking ceil(h[i]) voxels (at least one)
// when h[i] > 0, until every voxel is set; h sums to the voxel count.
void fillByHistogram(vekImage *img, const float *h, int M) {
    // next runs on across levels, so the values never decrease in index order. Rounding up can ask
    // for more than n voxels, and the bound on next then cuts off the highest levels: with n = 4
    // and h = {1.2, 1.6, 1.2}, two voxels get 0, two get 1 and none gets 2.
    long next = 0;
    for (int i = 0; i <= M && next < img->n; i++) {
        if (!(h[i] > 0.0f)) continue;
        const auto k = static_cast<std::int64_t>(std::max(1.0, std::ceil(static_cast<double>(h[i]))));
        for (std::int64_t j = 0; j < k && next < img->n; j++) img->val[next++] = i;
    }
}

// The rescaling of a histogram of levels 0..M to the voxel count n; a histogram without mass has
// nothing to rescale.
void rescaleHistogram(float *h, int M, int n, const char *function) {
    float S = 0.0f;
    for (int i = 0; i <= M; i++) S += h[i];
    // A very narrow bell between two levels underflows to 0 everywhere: mean 2.5 with stdev 0.01
    // gives an exponent of -1250 at the nearest levels. The negated test refuses that sum as well
    // as a NaN, before the division.
    if (!(S > 0.0f)) fatal(function, "Invalid standard deviation");
    for (int i = 0; i <= M; i++) h[i] = h[i] * static_cast<float>(n) / S;
}

// exp(-(i - mean)^2 / (2 stdev^2)): the argument in single precision, the exponential in double.
float gaussianLevel(int i, float mean, float stdev) {
    // The peak is 1 whatever the deviation, and the sign of stdev is lost in the square. A stdev
    // of 0 would give 0 / 0 at the mean, so callers refuse it first.
    const float d = static_cast<float>(i) - mean;
    return static_cast<float>(std::exp(static_cast<double>(-(d * d) / (2.0f * stdev * stdev))));
}

vekHessianImage *hessianBy(const vekImage *img, vekKernel *const kernels[6]) {
    vekHessianImage *H = vekCreateHessianImage();
    // Kernels and slots are matched by position, so callers must pass xx, yy, zz, xy, xz, yz in
    // this order. A null kernel leaves its slot as vekCreateHessianImage made it.
    vekImage **slots[6] = {&H->Ixx, &H->Iyy, &H->Izz, &H->Ixy, &H->Ixz, &H->Iyz};
    for (int k = 0; k < 6; k++) {
        if (kernels[k] != nullptr) *slots[k] = vekLinearFilter(img, kernels[k]);
    }
    return H;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekImageBasins(const vekImage *img, const vekAdjRel *Ain) {
    requireImage(img, "vekImageBasins");
    requireAdjRelOrNull(Ain, "vekImageBasins");
    // A owns its relation in each of the three cases, so releasing it does not touch the caller's.
    // Weights and neighbourhood are both built from this A, because basinsOf matches them by
    // displacement number.
    AdjRelPtr A(Ain != nullptr ? vekCopyAdjacency(Ain) : is2D(img) ? vekCircular(1.5f) : vekSpheric(1.0f));
    const Buffer<float> w = basinsWeights(A.get(), "vekImageBasins");
    const Neighborhood nb = neighborhoodOf(A.get(), img, "vekImageBasins");
    vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    const int *val = img->val;
    int mn = 0, mx = 0;
    if (img->n > 0) vekMinMaxValues(img, &mn, &mx);
    // When the value range fits an int, |a - b| does too, and the plain int difference (which
    // converts to float in one instruction) gives the same value as the exact one.
    const bool narrow = std::int64_t{mx} - mn <= INT_MAX;
    if (!vekIsColorImage(img)) {
        if (narrow) {
            basinsOf<float>(img, nb, w.get(), out->val,
                            [val](int q, int p) { return static_cast<float>(std::abs(val[q] - val[p])); });
        } else {
            basinsOf<float>(img, nb, w.get(), out->val,
                            [val](int q, int p) { return static_cast<float>(absDiff(val[q], val[p])); });
        }
    } else {
        const unsigned short *cb = img->Cb, *cr = img->Cr;
        // Each term in single precision, the sum in double precision.
        if (narrow && std::int64_t{mx} - mn <= INT_MAX - 2 * 65535) {
            basinsOf<double>(img, nb, w.get(), out->val, [=](int q, int p) {
                return static_cast<float>(std::abs(val[q] - val[p]) + std::abs(cb[q] - cb[p]) + std::abs(cr[q] - cr[p]));
            });
        } else {
            basinsOf<double>(img, nb, w.get(), out->val, [=](int q, int p) {
                return static_cast<float>(std::int64_t{absDiff(val[q], val[p])} + std::abs(cb[q] - cb[p]) +
                                          std::abs(cr[q] - cr[p]));
            });
        }
    }
    return out;
}

vekImage *vekImageDomes(const vekImage *img, const vekAdjRel *Ain) {
    requireImage(img, "vekImageDomes");
    requireAdjRelOrNull(Ain, "vekImageDomes");
    ImagePtr basins(vekImageBasins(img, Ain));
    // The highest basin value becomes 0 and a 0 becomes the maximum: basins 0, 3, 10 turn into 10,
    // 7, 0.
    return vekComplement(basins.get());
}

vekImage *vekImageGradientMagnitude(const vekImage *img, const vekAdjRel *Ain) {
    requireImage(img, "vekImageGradientMagnitude");
    requireAdjRelOrNull(Ain, "vekImageGradientMagnitude");
    AdjRelPtr owned(Ain == nullptr ? (is2D(img) ? vekCircular(1.0f) : vekSpheric(1.0f)) : nullptr);
    const vekAdjRel *A = Ain != nullptr ? Ain : owned.get();
    int mx, my, mz;
    vekMaxAdjShifts(A, &mx, &my, &mz);
    // The decay constant follows from the largest shifts along the axes. Shifts 1, 1, 0 give K = 2
    // * 2 / 9, about 0.444, so a neighbour at distance 1 weighs exp(-2.25) / 1, about 0.105.
    const float K = static_cast<float>(2.0 * (mx * mx + my * my + mz * mz) / 9.0);
    const int n = A->n;
    Buffer<float> w(allocArray<float>(static_cast<std::size_t>(n > 0 ? n : 0), "vekImageGradientMagnitude"));
    // Displacement 0 is taken to be the voxel itself: its length of 0 would divide by zero, so its
    // weight is not set.
    for (int i = 1; i < n; i++) {
        const float len = std::sqrt(static_cast<float>(sqLength(A, i)));
        w[i] = static_cast<float>(std::exp(static_cast<double>(-len / K)) / static_cast<double>(len));
    }
    const Neighborhood nb = neighborhoodOf(A, img, "vekImageGradientMagnitude");
    vekImage *out = greyResultFor(img);
    const bool colour = vekIsColorImage(img);

    // The magnitude of one plane's weighted difference vector at p.
    const auto magnitude = [&](const auto *plane, int p, const auto &around) {
        float gx = 0.0f, gy = 0.0f, gz = 0.0f;
        around.forEach([&](int q, int i) {
            const float diff = static_cast<float>(std::int64_t{plane[q]} - std::int64_t{plane[p]});
            // Opposite neighbours reinforce one another, since the signs of shift and difference
            // flip together. On a ramp rising by 10 per voxel along x, shifts -1 and 1 with weight
            // 0.105 each add 1.05, so gx is 2.1 and, with gy and gz at 0, the stored value is 2.
            gx += static_cast<float>(A->dx[i]) * diff * w[i];
            gy += static_cast<float>(A->dy[i]) * diff * w[i];
            gz += static_cast<float>(A->dz[i]) * diff * w[i];
        });
        return std::sqrt(gx * gx + gy * gy + gz * gz);
    };
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        float m = magnitude(img->val, p, around);
        // The strongest of the three planes decides. The magnitudes are not added, so an edge
        // present in one plane counts in full.
        if (colour) m = std::max({m, magnitude(img->Cb, p, around), magnitude(img->Cr, p, around)});
        out->val[p] = truncToInt(m);
    });
    return out;
}

void vekGetDisplayRange(const vekImage *img, int *lower, int *upper) {
    requireImage(img, "vekGetDisplayRange");
    requireArg(lower, "Lower bound", "vekGetDisplayRange");
    requireArg(upper, "Upper bound", "vekGetDisplayRange");
    // An empty image leaves *lower and *upper as they were, so the caller must have set them.
    if (img->n == 0) return;
    int mn, mx;
    vekMinMaxValues(img, &mn, &mx);
    // The range may need all 32 bits and more: it is formed in 64 bits.
    const std::int64_t range = std::int64_t{mx} - mn + 1;
    // There is one counter per level between the extremes, so memory follows the value range, not
    // the voxel count: values 0 and 1000000 need 1000001 counters. Counting relies on allocArray
    // returning zeroed memory.
    Buffer<double> c(allocArray<double>(static_cast<std::size_t>(range), "vekGetDisplayRange"));
    for (int p = 0; p < img->n; p++) c[static_cast<std::size_t>(std::int64_t{img->val[p]} - mn)] += 1.0;
    const double n = img->n;
    double acc = 0.0;
    for (std::int64_t i = 0; i < range; i++) {
        acc += c[i] / n;
        c[i] = acc;
    }
    // c now holds the share of voxels at or below each level. The lower bound is the first level
    // whose share passes 0.02: shares 0.01, 0.015 and 0.10 at the first three levels give mn + 2.
    for (std::int64_t i = 0; i < range; i++) {
        if (c[i] > 0.02) {
            *lower = static_cast<int>(mn + i);
            break;
        }
    }
    for (std::int64_t i = range - 1; i >= 0; i--) {
        if (c[i] < 0.998) {
            *upper = static_cast<int>(mn + i);
            break;
        }
    }
}

vekImage *vekLuminance(const vekImage *img) {
    requireImage(img, "vekLuminance");
    vekImage *out = greyResultFor(img);
    std::copy_n(img->val, img->n, out->val);
    return out;
}

vekImage *vekImageGray(const vekImage *img) {
    requireImage(img, "vekImageGray");
    return vekLuminance(img);
}

vekImage *vekImageCb(const vekImage *img) {
    requireImage(img, "vekImageCb");
    return planeImage(img, img->Cb, "vekImageCb");
}
vekImage *vekImageCr(const vekImage *img) {
    requireImage(img, "vekImageCr");
    return planeImage(img, img->Cr, "vekImageCr");
}
vekImage *vekImageRed(const vekImage *img) {
    requireImage(img, "vekImageRed");
    return channelImage(img, 0, false, "vekImageRed");
}
vekImage *vekImageGreen(const vekImage *img) {
    requireImage(img, "vekImageGreen");
    return channelImage(img, 1, false, "vekImageGreen");
}
vekImage *vekImageBlue(const vekImage *img) {
    requireImage(img, "vekImageBlue");
    return channelImage(img, 2, false, "vekImageBlue");
}
vekImage *vekImageHue(const vekImage *img) {
    requireImage(img, "vekImageHue");
    return channelImage(img, 0, true, "vekImageHue");
}
vekImage *vekImageSaturation(const vekImage *img) {
    requireImage(img, "vekImageSaturation");
    return channelImage(img, 1, true, "vekImageSaturation");
}

vekImage *vekColorCoding(const vekImage *img) {
    requireImage(img, "vekColorCoding");
    vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    if (img->n == 0) return out;
    int mn, mx;
    vekMinMaxValues(img, &mn, &mx);
    const int scale = mx > 255 ? 65535 : 255;
    // Must precede the loop, which writes to the Cb and Cr planes of out.
    vekSetCbCr(out, scale == 255 ? 128 : 32768);
    // A constant image has no range to spread: every voxel takes the colour of 0.
    const float range = static_cast<float>(std::int64_t{mx} - mn);
    for (int p = 0; p < img->n; p++) {
        // t runs from 0 at the minimum to 1 at the maximum: with mn = 10 and mx = 30, value 15
        // gives 0.25.
        const float t = range > 0.0f ? static_cast<float>(std::int64_t{img->val[p]} - mn) / range : 0.0f;
        float r, g, b;
        vekHeatColorMapping(t, &r, &g, &b);
        const vekColor rgb{{static_cast<int>(r * static_cast<float>(scale)), static_cast<int>(g * static_cast<float>(scale)),
                            static_cast<int>(b * static_cast<float>(scale))},
                           0.0f};
        const vekColor ycbcr = vekRGBtoYCbCr(rgb, scale);
        out->val[p] = ycbcr.val[0];
        out->Cb[p] = static_cast<unsigned short>(ycbcr.val[1]);
        out->Cr[p] = static_cast<unsigned short>(ycbcr.val[2]);
    }
    return out;
}

vekImage *vekRegionBorders(const vekImage *label_img) {
    requireImage(label_img, "vekRegionBorders", "Label Image");
    AdjRelPtr A(is2D(label_img) ? vekCircular(1.0f) : vekSpheric(1.0f));
    const Neighborhood nb = neighborhoodOf(A.get(), label_img, "vekRegionBorders");
    vekImage *out = vekCreateImageFromImage(label_img);
    const int *label = label_img->val;
    nb.forEachVoxel(false, [&](int p, const auto &around) {
        // Both sides of a contact are marked, and label 0 never is. With left and right neighbours
        // only, 0 1 1 1 2 2 2 0 becomes 0 1 0 1 2 0 2 0.
        if (label[p] != 0 && around.anyOf([&](int q) { return label[q] != label[p]; })) out->val[p] = label[p];
    });
    return out;
}

int vekGetSuperpixelSize(const vekImage *label_img, int label) {
    requireImage(label_img, "vekGetSuperpixelSize", "Label Image");
    int size = 0;
    for (int p = 0; p < label_img->n; p++) size += label_img->val[p] == label;
    return size;
}

void vekGetLabeledPathSides(const vekImage *label, const vekSet *path, vekSet **obj, vekSet **bkg) {
    constexpr const char *fn = "vekGetLabeledPathSides";
    requireImage(label, fn, "Label Image");
    // A null path returns before the output arguments are checked or cleared, so both sets keep
    // their earlier contents.
    if (path == nullptr) return;
    requireArg(obj, "Object Set", fn);
    requireArg(bkg, "Background Set", fn);
    checkElements(path, label->n, fn);
    *obj = nullptr;
    *bkg = nullptr;
    vekVoxel u = voxelCoord(label, path->elem);
    for (const vekSet *node = path->next; node != nullptr; node = node->next) {
        const vekVoxel v = voxelCoord(label, node->elem);
        vekVoxel sides[2] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
        vekSidePixelsWithJitter(&u, &v, 5, &sides[0], &sides[1], 1.4142135f);
        for (const vekVoxel &s : sides) {
            if (!vekValidVoxel(label, s)) continue;
            const int q = vekGetVoxelIndex(label, s);
            // The label under the point picks the set, not the side it lies on, so both points of
            // a pair can land in the same set.
            vekInsertSet(label->val[q] != 0 ? obj : bkg, q);
        }
        u = v;
    }
}

vekImage *vekCreateGaussian(int xsize, int ysize, int zsize, vekVoxel mean, float stdev, int maxval) {
    requireImageSizes(xsize, ysize, zsize, "vekCreateGaussian");
    requireFiniteArg(stdev, "Standard deviation", "vekCreateGaussian");
    // Squaring accepts a negative deviation, while one so small that its square underflows, such
    // as 1e-30, is refused together with 0.
    const float variance = stdev * stdev;
    if (variance <= 0.0f) fatal("vekCreateGaussian", "Invalid variance");
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    const float twoVar = 2.0f * variance;
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = voxelCoord(img, p);
        const std::int64_t dx = u.x - mean.x, dy = u.y - mean.y, dz = u.z - mean.z;
        const float d2 = static_cast<float>(dx * dx + dy * dy + dz * dz);
        // At the mean the value is maxval. At one deviation from it the factor is exp(-0.5), about
        // 0.607, so a maxval of 255 gives 154 after truncation.
        img->val[p] = truncToInt(static_cast<float>(maxval) * std::exp(-d2 / twoVar));
    }
    return img;
}

vekImage *vekCreateImageWithGaussianHistogram(int xsize, int ysize, int zsize, int maxval, float mean, float stdev) {
    constexpr const char *fn = "vekCreateImageWithGaussianHistogram";
    requireImageSizes(xsize, ysize, zsize, fn);
    // Negated so that a NaN mean is refused. Passing also implies maxval >= 0, which the histogram
    // size below depends on.
    if (!(mean >= 0.0f && mean <= static_cast<float>(maxval))) {
        fatal(fn, "The mean value must be positive and lower than the maximum value");
    }
    if (stdev == 0.0f) fatal(fn, "Invalid standard deviation");
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    Buffer<float> h(allocArray<float>(static_cast<std::size_t>(maxval) + 1, fn));
    for (int i = 0; i <= maxval; i++) h[i] = gaussianLevel(i, mean, stdev);
    rescaleHistogram(h.get(), maxval, img->n, fn);
    // Levels are laid down in index order, so the image is a ramp; only its histogram has the bell
    // shape.
    fillByHistogram(img, h.get(), maxval);
    return img;
}

vekImage *vekCreateImageWithTwoGaussiansHistogram(int xsize, int ysize, int zsize, int maxval, float mean1,
                                                  float stdev1, float mean2, float stdev2) {
    constexpr const char *fn = "vekCreateImageWithTwoGaussiansHistogram";
    requireImageSizes(xsize, ysize, zsize, fn);
    const float top = static_cast<float>(maxval);
    if (!(mean1 >= 0.0f && mean1 <= top && mean2 >= 0.0f && mean2 <= top)) {
        fatal(fn, "The mean values must be positive and lower than the maximum value");
    }
    if (stdev1 == 0.0f || stdev2 == 0.0f) fatal(fn, "Invalid standard deviation");
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    Buffer<float> h(allocArray<float>(static_cast<std::size_t>(maxval) + 1, fn));
    // Both bells peak at 1 before rescaling, so the wider one receives more voxels: deviations 5
    // and 10 share them about 1 to 2 when the ends of the range cut off neither bell.
    for (int i = 0; i <= maxval; i++) h[i] = gaussianLevel(i, mean1, stdev1) + gaussianLevel(i, mean2, stdev2);
    rescaleHistogram(h.get(), maxval, img->n, fn);
    fillByHistogram(img, h.get(), maxval);
    return img;
}

// The six slots have to start as null, because a flat image leaves three of them unset; this
// relies on allocArray zeroing its memory.
vekHessianImage *vekCreateHessianImage(void) { return allocArray<vekHessianImage>(1, "vekCreateHessianImage"); }

void vekDestroyHessianImage(vekHessianImage **H) {
    if (H == nullptr || *H == nullptr) return;
    vekHessianImage *h = *H;
    for (vekImage **slot : {&h->Ixx, &h->Iyy, &h->Izz, &h->Ixy, &h->Ixz, &h->Iyz}) vekDestroyImage(slot);
    std::free(h);
    *H = nullptr;
}

vekHessianImage *vekHessianImageBySobel(const vekImage *img) {
    requireImage(img, "vekHessianImageBySobel");
    KernelPtr X(vekSobelXKernel()), Y(vekSobelYKernel()), Z(vekSobelZKernel());
    ImagePtr Ix(vekLinearFilter(img, X.get()));
    ImagePtr Iy(vekLinearFilter(img, Y.get()));
    vekHessianImage *H = vekCreateHessianImage();
    // A second derivative is a first derivative filtered once more, so Ix and Iy must be ready
    // here. Ixy reuses Ix with the y kernel.
    H->Ixx = vekLinearFilter(Ix.get(), X.get());
    H->Iyy = vekLinearFilter(Iy.get(), Y.get());
    H->Ixy = vekLinearFilter(Ix.get(), Y.get());
    // For a flat image Izz, Ixz and Iyz stay unset, so readers must test them before use.
    if (!is2D(img)) {
        ImagePtr Iz(vekLinearFilter(img, Z.get()));
        H->Izz = vekLinearFilter(Iz.get(), Z.get());
        H->Ixz = vekLinearFilter(Ix.get(), Z.get());
        H->Iyz = vekLinearFilter(Iy.get(), Z.get());
    }
    return H;
}

vekHessianImage *vekHessianImageByGaussian(const vekImage *img, float radius, float stdev) {
    requireImage(img, "vekHessianImageByGaussian");
    requireDeviation(stdev, "Standard deviation", "vekHessianImageByGaussian");
    vekHessianKernel *K = vekGaussianHessianKernels(radius, stdev);
    const bool flat = is2D(img);
    vekKernel *const kernels[6] = {K->Kxx, K->Kyy, flat ? nullptr : K->Kzz, K->Kxy, flat ? nullptr : K->Kxz,
                                   flat ? nullptr : K->Kyz};
    vekHessianImage *H = hessianBy(img, kernels);
    vekDestroyHessianKernel(&K);
    return H;
}

} // extern "C"
