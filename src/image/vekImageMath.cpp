/*
 * Computes images and statistics voxel by voxel: arithmetic, masking, blending, and means, modes
 * and deviations over an image or its labelled regions. The integer operations hand a small lambda
 * to a shared template that makes the result, settles its chroma and runs the loop, serially or
 * split among threads. binaryOp checks its images itself, while unaryOp and floatOp expect their
 * callers to have done so. Input images stay unchanged except in the functions that work in place.
 * The region statistics use labels as array indices, so largestLabel must accept the label image
 * before anything is summed.
 */
#include "vekImageMath.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// What a coloured first image passes on to the result.
enum class Chroma {
    Copied,  // the first image's Cb and Cr
    Neutral, // the neutral chroma of the first image's bit depth
};

// The result of a voxel-wise operation on img: img's domain and voxel sizes, grey or coloured as
// the rule says.
vekImage *resultFor(const vekImage *img, Chroma rule) {
    if (rule == Chroma::Neutral) return vekCreateImageFromImage(img);
    vekImage *out = newImageLike(img);
    vekCopyCbCr(img, out);
    return out;
}

vekImage *greyResultFor(const vekImage *img) {
    vekImage *out = newImageLike(img);
    return out;
}

// f(p) for every index p below n; statically split among the threads when asked and worth it.
// Each call writes only its own elements.
template <typename F>
void forEachIndex(int n, bool parallel, F &&f) {
    // A count of 0 stands for staying serial, so operations that pass false take the plain loop
    // below.
    const int nt = threadsFor(parallel ? n : 0);
    if (nt > 1) {
#pragma omp parallel for schedule(static) num_threads(nt)
        for (int p = 0; p < n; p++) f(p);
    } else {
        for (int p = 0; p < n; p++) f(p);
    }
}

// The one kernel of the integer operations: out[p] = op(a[p], b[p]) into a new image. op is a
// lambda (not a function pointer), so that each operation gets its own inlined loop.
template <typename Op>
vekImage *binaryOp(const vekImage *a, const vekImage *b, Chroma rule, bool parallel, const char *function, Op op) {
    requireImage(a, function, "First Image");
    requireImage(b, function, "Second Image");
    // The loop runs to a->n for both operands, so unequal domains must be refused before b is
    // read.
    vekVerifyImageDomains(a, b, function);
    vekImage *out = resultFor(a, rule);
    const int *va = a->val, *vb = b->val;
    int *vo = out->val;
    forEachIndex(a->n, parallel, [=](int p) { vo[p] = op(va[p], vb[p]); });
    return out;
}

template <typename Op>
vekImage *unaryOp(const vekImage *a, Chroma rule, bool parallel, Op op) {
    vekImage *out = resultFor(a, rule);
    const int *va = a->val;
    int *vo = out->val;
    forEachIndex(a->n, parallel, [=](int p) { vo[p] = op(va[p]); });
    return out;
}

// A float image of src's sizes (voxel size 1.0) with out[p] = op(p).
template <typename Src, typename Op>
vekFImage *floatOp(const Src *src, bool parallel, Op op) {
    // op gets the index, not a value, so it can read an int plane, a float plane or both.
    vekFImage *out = vekCreateFImage(src->xsize, src->ysize, src->zsize);
    float *vo = out->val;
    forEachIndex(src->n, parallel, [=](int p) { vo[p] = op(p); });
    return out;
}

// Copies img's voxels where keep(p) holds into a zeroed result with neutral chroma.
template <typename Keep>
vekImage *maskedCopy(const vekImage *img, const vekImage *mask, const char *function, Keep keep) {
    requireImage(img, function);
    requireImage(mask, function, "Mask");
    vekVerifyImageDomains(img, mask, function);
    vekImage *out = vekCreateImageFromImage(img);
    // The copy callback is chosen once for the whole image, not per voxel.
    const vekCopyImageVoxelFun copy = vekIsColorImage(img) ? vekCopyColorImageVoxel : vekCopyGrayImageVoxel;
    const int xs = img->xsize, plane = img->xsize * img->ysize;
    forEachIndex(img->n, true, [=](int p) {
        if (!keep(mask->val[p])) return;
        // Splits the index into coordinates: with xsize 4 and ysize 3 a plane holds 12 voxels, and
        // p = 17 leaves 5 within its plane, giving x = 1, y = 1, z = 1.
        const vekVoxel u{p % plane % xs, p % plane / xs, p / plane, 0};
        copy(img, u, out, u);
    });
    return out;
}

void warnNegativeConstant(int value, const char *function) {
    if (value < 0) vekWarning("Resulting image may have negative values", function);
}

// Refuses a label image with a negative label (labels index the per-label results) and returns
// its largest label, 0 for an image without voxels.
int largestLabel(const vekImage *label_img, const char *function) {
    int mn, mx;
    vekMinMaxValues(label_img, &mn, &mx);
    if (label_img->n == 0) return 0;
    if (mn < 0) vekError("Invalid negative label: %d", function, mn);
    // L + 1 entries must be countable in an int.
    if (mx == INT_MAX) fatal(function, "Cannot allocate memory space");
    return mx;
}

std::size_t countOf(std::int64_t n) { return static_cast<std::size_t>(n > 0 ? n : 0); }

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekAdd(const vekImage *img1, const vekImage *img2) {
    return binaryOp(img1, img2, Chroma::Copied, false, "vekAdd", [](int a, int b) { return wrapAdd(a, b); });
}

void vekAddInPlace(const vekImage *src, vekImage *dst) {
    requireImage(src, "vekAddInPlace", "Source Image");
    requireImage(dst, "vekAddInPlace", "Target Image");
    vekVerifyImageDomains(src, dst, "vekAddInPlace");
    // Each index is read and written by the same worker, so dst may be src.
    const int *vs = src->val;
    // Only val changes; the chroma of dst stays as it is, even when src is coloured.
    int *vd = dst->val;
    forEachIndex(dst->n, true, [=](int p) { vd[p] = wrapAdd(vd[p], vs[p]); });
}

void vekAddScalarInPlace(vekImage *img, int value) {
    requireImage(img, "vekAddScalarInPlace");
    int *v = img->val;
    forEachIndex(img->n, false, [=](int p) { v[p] = wrapAdd(v[p], value); });
}

vekImage *vekAddScalar(const vekImage *img, int value) {
    requireImage(img, "vekAddScalar");
    // Works on a copy, so the input is kept. Unlike vekAddValue, this gives no warning for a
    // negative value.
    vekImage *out = vekCopyImage(img);
    vekAddScalarInPlace(out, value);
    return out;
}

vekImage *vekAddValue(const vekImage *img, int val) {
    requireImage(img, "vekAddValue");
    warnNegativeConstant(val, "vekAddValue");
    return unaryOp(img, Chroma::Copied, false, [val](int v) { return wrapAdd(v, val); });
}

vekImage *vekAddValueInRegion(const vekImage *img, int value, const vekImage *mask) {
    constexpr const char *fn = "vekAddValueInRegion";
    warnNegativeConstant(value, fn);
    // Voxels outside the mask come out as 0, not as their value in img: values 5 and 7 with mask 1
    // and 0 and a constant of 10 give 15 and 0. The loop below tests the mask again to keep those
    // zeros.
    vekImage *out = maskedCopy(img, mask, fn, [](int m) { return m != 0; });
    int *v = out->val;
    const int *mv = mask->val;
    forEachIndex(out->n, false, [=](int p) {
        if (mv[p] != 0) v[p] = wrapAdd(v[p], value);
    });
    return out;
}

vekImage *vekSub(const vekImage *img1, const vekImage *img2) {
    return binaryOp(img1, img2, Chroma::Copied, false, "vekSub", [](int a, int b) { return wrapSub(a, b); });
}

vekImage *vekSubReLU(const vekImage *img1, const vekImage *img2) {
    return binaryOp(img1, img2, Chroma::Copied, true, "vekSubReLU",
                    [](int a, int b) { return std::max(0, wrapSub(a, b)); });
}

vekImage *vekAbsSub(const vekImage *img1, const vekImage *img2) {
    return binaryOp(img1, img2, Chroma::Copied, true, "vekAbsSub", [](int a, int b) { return wrapAbs(wrapSub(a, b)); });
}

vekImage *vekSquareSub(const vekImage *img1, const vekImage *img2) {
    return binaryOp(img1, img2, Chroma::Copied, true, "vekSquareSub", [](int a, int b) {
        const int d = wrapSub(a, b);
        return wrapMul(d, d);
    });
}

vekImage *vekAbs(const vekImage *img) {
    requireImage(img, "vekAbs");
    return unaryOp(img, Chroma::Copied, false, [](int v) { return wrapAbs(v); });
}

vekImage *vekAnd(const vekImage *img1, const vekImage *img2) {
    // The minimum is a logical and for values 0 and 1; on grey levels it keeps the darker voxel,
    // so 100 and 60 give 60.
    return binaryOp(img1, img2, Chroma::Copied, false, "vekAnd", [](int a, int b) { return std::min(a, b); });
}

vekImage *vekOr(const vekImage *img1, const vekImage *img2) {
    return binaryOp(img1, img2, Chroma::Copied, false, "vekOr", [](int a, int b) { return std::max(a, b); });
}

vekImage *vekXor(const vekImage *img1, const vekImage *img2) {
    // Compares whole values, not bits: 5 and 3 give 1, where a bitwise xor would give 6. The
    // result is a 0/1 mask, hence the neutral chroma.
    return binaryOp(img1, img2, Chroma::Neutral, false, "vekXor", [](int a, int b) { return a != b ? 1 : 0; });
}

vekImage *vekMult(const vekImage *img1, const vekImage *img2) {
    return binaryOp(img1, img2, Chroma::Copied, false, "vekMult", [](int a, int b) { return wrapMul(a, b); });
}

vekImage *vekMultByIntScalar(const vekImage *img, int scalar) {
    requireImage(img, "vekMultByIntScalar");
    return unaryOp(img, Chroma::Neutral, true, [scalar](int v) { return wrapMul(scalar, v); });
}

vekFImage *vekMultByScalar(const vekImage *img, float factor) {
    requireImage(img, "vekMultByScalar");
    const int *v = img->val;
    // The conversion to float is exact up to 2^24 in magnitude; above that neighbouring integers
    // can merge, as 16777217 becomes 16777216.
    return floatOp(img, true, [=](int p) { return static_cast<float>(v[p]) * factor; });
}

vekFImage *vekMultByFImage(const vekImage *img, const vekFImage *fimg) {
    requireImage(img, "vekMultByFImage");
    requireFImage(fimg, "vekMultByFImage", "Float Image");
    if (!sameDomain(img, fimg)) {
        vekError("Images with different domains:\nimg1 (xsize, ysize, zsize): (%d, %d, %d)\nimg2 (xsize, ysize, zsize): "
                 "(%d, %d, %d)\n",
                 "vekMultByFImage", img->xsize, img->ysize, img->zsize, fimg->xsize, fimg->ysize, fimg->zsize);
    }
    const int *v = img->val;
    const float *f = fimg->val;
    return floatOp(img, true, [=](int p) { return static_cast<float>(v[p]) * f[p]; });
}

vekImage *vekIntersec(const vekImage *label_img1, const vekImage *label_img2) {
    // A voxel survives only where both labels are equal: 2 and 3 give 0 although neither is
    // background.
    return binaryOp(label_img1, label_img2, Chroma::Neutral, true, "vekIntersec",
                    [](int a, int b) { return a == b ? a : 0; });
}

vekImage *vekComplement(const vekImage *img) {
    requireImage(img, "vekComplement");
    // M is the image's own maximum, so 2, 5, 9 become 7, 4, 0. A second call gives 0, 3, 7: for
    // non-negative values the input comes back only if its minimum was 0.
    const int M = vekMaximumValue(img);
    return unaryOp(img, Chroma::Copied, false, [M](int v) { return wrapSub(M, v); });
}

vekImage *vekComplementToAnUpperBound(const vekImage *img, int maxval) {
    requireImage(img, "vekComplementToAnUpperBound");
    // A value above the bound gives 0 and not a negative result: with maxval 255, 200 becomes 55
    // and 300 becomes 0.
    return unaryOp(img, Chroma::Copied, false, [maxval](int v) { return std::max(0, wrapSub(maxval, v)); });
}

vekImage *vekReLUImage(const vekImage *img) {
    requireImage(img, "vekReLUImage");
    return unaryOp(img, Chroma::Copied, true, [](int v) { return std::max(0, v); });
}

vekImage *vekMask(const vekImage *img, const vekImage *mask) {
    return maskedCopy(img, mask, "vekMask", [](int m) { return m != 0; });
}

vekImage *vekObjectMask(const vekImage *img, const vekImage *mask, int value) {
    // Selects one label exactly, so value 0 picks the background, which vekMask cannot do.
    return maskedCopy(img, mask, "vekObjectMask", [value](int m) { return m == value; });
}

vekImage *vekBinarize(const vekImage *label_img) {
    requireImage(label_img, "vekBinarize", "Label Image");
    return unaryOp(label_img, Chroma::Neutral, true, [](int v) { return v != 0 ? 1 : 0; });
}

vekImage *vekBinaryFrom1To255(const vekImage *bin) {
    requireImage(bin, "vekBinaryFrom1To255");
    vekImage *out = greyResultFor(bin);
    for (int p = 0; p < bin->n; p++) out->val[p] = bin->val[p] != 0 ? 255 : 0;
    return out;
}

vekImage *vekBinaryFrom255To1(const vekImage *bin) {
    requireImage(bin, "vekBinaryFrom255To1");
    vekImage *out = greyResultFor(bin);
    for (int p = 0; p < bin->n; p++) out->val[p] = bin->val[p] != 0 ? 1 : 0;
    return out;
}

vekFImage *vekSQRT(const vekImage *img1) {
    requireImage(img1, "vekSQRT");
    if (vekIsColorImage(img1)) vekWarning("The color components are being lost", "vekSQRT");
    const int *v = img1->val;
    vekFImage *out = floatOp(img1, false, [=](int p) { return static_cast<float>(std::sqrt(static_cast<double>(v[p]))); });
    // floatOp leaves the voxel size at 1.0, so the input's sizes are put back afterwards.
    copyVoxelSizes(img1, out);
    return out;
}

vekFImage *vekFSQRT(const vekFImage *fimg) {
    requireFImage(fimg, "vekFSQRT");
    const float *v = fimg->val;
    vekFImage *out = floatOp(fimg, false, [=](int p) { return std::sqrt(v[p]); });
    vekFCopyVoxelSize(fimg, out);
    return out;
}

vekImage *vekImageLinearCombination(const vekImage *img0, const vekImage *img1, double alpha) {
    constexpr const char *fn = "vekImageLinearCombination";
    requireImage(img0, fn, "First Image");
    requireImage(img1, fn, "Second Image");
    vekVerifyImageDomains(img0, img1, fn);
    int min0, max0, min1, max1;
    vekMinMaxValues(img0, &min0, &max0);
    vekMinMaxValues(img1, &min1, &max1);
    // Differing ranges only cause a warning; mixing goes on with the values as they are.
    if (min0 != min1) vekWarning("Minimum values of input images differ (%d vs %d)!\nNormalize the images first", fn, min0, min1);
    if (max0 != max1) vekWarning("Maximum values of input images differ (%d vs %d)!\nNormalize the images first", fn, max0, max1);

    const bool colour0 = vekIsColorImage(img0), colour1 = vekIsColorImage(img1);
    // One coloured input is enough to make the result coloured. Its depth is taken from img0, even
    // when only img1 has colour.
    vekImage *out = colour0 || colour1 ? vekCreateColorImage(img0->xsize, img0->ysize, img0->zsize, vekImageDepth(img0))
                                       : vekCreateImage(img0->xsize, img0->ysize, img0->zsize);
    copyVoxelSizes(img0, out);
    const double beta = 1.0 - alpha;
    // alpha weighs img0 and the remainder weighs img1: alpha 0.25 with values 100 and 200 gives 25
    // + 150 = 175. Nothing here limits alpha to 0..1.
    const auto mix = [alpha, beta](double a, double b) { return roundHalfAwayToInt(alpha * a + beta * b); };
    forEachIndex(out->n, true, [&](int p) {
        out->val[p] = mix(img0->val[p], img1->val[p]);
        if (colour0 && colour1) {
            out->Cb[p] = static_cast<unsigned short>(mix(img0->Cb[p], img1->Cb[p]));
            out->Cr[p] = static_cast<unsigned short>(mix(img0->Cr[p], img1->Cr[p]));
        }
    });
    // With a single coloured input there is no second chroma to mix, so it is copied unchanged
    // from that image, whatever alpha is.
    if (colour0 != colour1) vekCopyCbCr(colour0 ? img0 : img1, out);
    return out;
}

vekImage *vekRoundFImage(const vekFImage *fimg) {
    requireFImage(fimg, "vekRoundFImage");
    vekImage *out = newImageLike(fimg);
    const float *v = fimg->val;
    int *vo = out->val;
    forEachIndex(out->n, true, [=](int p) { vo[p] = roundHalfAwayToInt(v[p]); });
    return out;
}

float vekMeanValue(const vekImage *img, const vekImage *mask) {
    requireImage(img, "vekMeanValue");
    requireImageOrNull(mask, "vekMeanValue", "Mask");
    if (mask != nullptr) vekVerifyImageDomains(img, mask, "vekMeanValue");
    double sum = 0.0, count = 0.0;
    for (int p = 0; p < img->n; p++) {
        if (mask == nullptr || mask->val[p] != 0) {
            sum += img->val[p];
            count += 1.0;
        }
    }
    // No selected voxel gives 0, which the caller cannot tell from a true mean of 0.
    return count > 0.0 ? static_cast<float>(sum / count) : 0.0f;
}

int vekModeValue(const vekImage *img, const vekImage *mask) {
    requireImage(img, "vekModeValue");
    requireImageOrNull(mask, "vekModeValue", "Mask");
    if (mask != nullptr) vekVerifyImageDomains(img, mask, "vekModeValue");
    const int M = vekMaximumValue(img);
    // Without a positive value 0 is the only possible answer, and a negative M would give no
    // usable histogram size.
    if (M <= 0) return 0;
    Buffer<long> count(allocArray<long>(countOf(std::int64_t{M} + 1), "vekModeValue"));
    for (int p = 0; p < img->n; p++) {
        // A negative value has no counter; it cannot be the mode of a histogram that starts at 0.
        if ((mask == nullptr || mask->val[p] != 0) && img->val[p] >= 0) count[img->val[p]]++;
    }
    int mode = 0;
    for (int v = 1; v <= M; v++) {
        // The strict comparison lets the smaller value win a tie: counts 4, 7, 7 for values 0, 1,
        // 2 give 1. When the mask selects nothing, the counters stay 0 and so does mode.
        if (count[v] > count[mode]) mode = v;
    }
    return mode;
}

vekFloatArray *vekMeanValueInRegions(const vekImage *img, const vekImage *label_img) {
    constexpr const char *fn = "vekMeanValueInRegions";
    requireImage(img, fn);
    requireImage(label_img, fn, "Label Image");
    vekVerifyImages(img, label_img, fn);
    // Must come before the loop, which uses labels as array indices without a test. Labels may
    // have gaps, and the arrays then hold unused entries.
    const int L = largestLabel(label_img, fn);
    const std::size_t nl = countOf(std::int64_t{L} + 1);
    // Sums in double: a float sum stops growing by 1 at 2^24 and would bias large regions.
    Buffer<double> sum(allocArray<double>(nl, fn));
    Buffer<long> count(allocArray<long>(nl, fn));
    for (int p = 0; p < img->n; p++) {
        sum[label_img->val[p]] += img->val[p];
        count[label_img->val[p]]++;
    }
    vekFloatArray *mean = vekCreateFloatArray(static_cast<long>(nl));
    // Entry 0 holds the plain sum of the voxels labelled 0, not their mean, so it must be read
    // differently from the rest.
    mean->val[0] = static_cast<float>(sum[0]);
    for (std::size_t l = 1; l < nl; l++) {
        // Labels 1, 1, 3 with values 4, 6, 9 give entry 1 the mean 5 and entry 3 the mean 9. Label
        // 2 does not occur, so its entry keeps what vekCreateFloatArray put there; the test avoids
        // 0 / 0.
        if (count[l] > 0) mean->val[l] = static_cast<float>(sum[l] / static_cast<double>(count[l]));
    }
    return mean;
}

vekMatrix *vekMeanStdevValuesInRegions(const vekImage *img, const vekImage *label_img, float normalization_value) {
    constexpr const char *fn = "vekMeanStdevValuesInRegions";
    requireImage(img, fn);
    requireImage(label_img, fn, "Label Image");
    vekVerifyImages(img, label_img, fn);
    const int L = largestLabel(label_img, fn);
    // The statistics are those of the scaled values: with 255, a voxel of 51 enters as 0.2.
    // normalization_value must not be 0, which would make the factor infinite.
    FImagePtr f(vekMultByScalar(img, 1.0f / normalization_value));
    const int nl = L + 1;
    Buffer<double> sum(allocArray<double>(countOf(nl), fn));
    Buffer<double> sq(allocArray<double>(countOf(nl), fn));
    Buffer<long> count(allocArray<long>(countOf(nl), fn));
    const int *label = label_img->val;
    for (int p = 0; p < img->n; p++) {
        sum[label[p]] += f->val[p];
        count[label[p]]++;
    }
    // Label 0 keeps its sum: callers use the labels from 1 on.
    const int nt = threadsFor(nl);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int l = 1; l < nl; l++) {
        // Turns the sum into the mean in place. The second pass over the voxels reads it as the
        // mean, so this loop must finish first. An iteration touches only its own label's entries,
        // so the threads need no locking.
        if (count[l] > 0) sum[l] /= static_cast<double>(count[l]);
    }
    for (int p = 0; p < img->n; p++) {
        // The mean is rounded to float first, so the deviations are taken from the same number
        // that is stored in the matrix.
        const double d = static_cast<double>(f->val[p]) - static_cast<double>(static_cast<float>(sum[label[p]]));
        sq[label[p]] += d * d;
    }
    const int nt2 = threadsFor(nl);
#pragma omp parallel for schedule(static) num_threads(nt2) if (nt2 > 1)
    for (int l = 1; l < nl; l++) {
        // Divides by the count, not by count - 1: values 2 and 4 have mean 3 and squared
        // deviations 1 + 1, so the result is sqrt(2 / 2) = 1.
        if (count[l] > 0) sq[l] = std::sqrt(sq[l] / static_cast<double>(count[l]));
    }
    // One row per label, with the mean in column 0 and the deviation in column 1. Row 0 differs:
    // it has the sum of the voxels labelled 0 and their summed squared distances from that sum.
    vekMatrix *M = vekCreateMatrix(2, nl);
    for (int l = 0; l < nl; l++) {
        M->val[M->tbrow[l]] = static_cast<float>(sum[l]);
        M->val[M->tbrow[l] + 1] = static_cast<float>(sq[l]);
    }
    return M;
}

} // extern "C"
