// Conversions between integer and multiband images, and the feature images built from a voxel's
// colour, its neighbourhood, its texture code and its coordinates.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/imagefile.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekImageFile.h"
#include "vekMImage.h"

namespace vek::detail {
namespace {

// A long kept inside its range when taken from a float (an empty scan gives -FLT_MAX).
long truncToLong(double v) {
    // The fraction is dropped before the range tests, so 200.7 gives 200 and -3.7 gives -3.
    // Out-of-range values return a limit early because casting them to long would be undefined.
    v = std::trunc(v);
    if (v <= static_cast<double>(LONG_MIN)) return LONG_MIN;
    // The test is >= because, with a 64-bit long, LONG_MAX becomes 2^63 as a double, a value that
    // itself does not fit in a long.
    if (v >= static_cast<double>(LONG_MAX)) return LONG_MAX;
    return static_cast<long>(v);
}

// NV of an integer image: the normalisation value of its largest value (the luminance of a colour
// image).
long normalizationOf(const vekImage *img) { return vekNormalizationValue(vekMaximumValue(img)); }

// These two spaces take a single band. The conversions below use this test both to size their
// results and to refuse mismatched inputs, so a new one-band space has to be added here as well as
// in colourBands.
bool isGraySpace(int cspace) { return cspace == GRAY_CSPACE || cspace == GRAYNorm_CSPACE; }

// The bands of one voxel of colour (Y, Cb, Cr) in colour space `cspace`, with normalisation value
// NV; the quotients by NV are float divisions by NV taken as an unsigned number.
inline void colourBands(int cspace, int Y, int Cb, int Cr, long NV, float *out) {
    // NV is kept in two forms: the float divides the bands directly, while the int is what the
    // vekColor conversion functions receive.
    const float nv = static_cast<float>(NV);
    const int inv = static_cast<int>(NV);
    const vekColor c{{Y, Cb, Cr}, 0.0f};
    // Copies three floats out of a conversion result. The pointer may come from a temporary, which
    // lives until the end of the full expression containing the call, so the values must be copied
    // at once and the pointer not kept.
    const auto put = [out](const float *v) { out[0] = v[0], out[1] = v[1], out[2] = v[2]; };
    switch (cspace) {
    case YCbCr_CSPACE:
        out[0] = static_cast<float>(Y), out[1] = static_cast<float>(Cb), out[2] = static_cast<float>(Cr);
        break;
    case YCbCrNorm_CSPACE:
        out[0] = static_cast<float>(Y) / nv, out[1] = static_cast<float>(Cb) / nv, out[2] = static_cast<float>(Cr) / nv;
        break;
    case RGB_CSPACE: {
        const vekColor rgb = vekYCbCrtoRGB(c, inv);
        for (int k = 0; k < 3; k++) out[k] = static_cast<float>(rgb.val[k]);
        break;
    }
    case RGBNorm_CSPACE: {
        const vekColor rgb = vekYCbCrtoRGB(c, inv);
        // The conversion delivers integer RGB channels and the division comes afterwards, so the
        // normalised bands are the RGB_CSPACE values over NV: a channel of 51 with NV 255 gives
        // 0.2.
        for (int k = 0; k < 3; k++) out[k] = static_cast<float>(rgb.val[k]) / nv;
        break;
    }
    case GRAY_CSPACE:
        // The grey cases write out[0] alone, which is why a row of one band is enough for them;
        // the colour cases write three.
        out[0] = static_cast<float>(Y);
        break;
    case GRAYNorm_CSPACE:
        out[0] = static_cast<float>(Y) / nv;
        break;
    case WEIGHTED_YCbCr_CSPACE:
        // The weights are 1/11 for Y and 5/11 for each of Cb and Cr, adding up to 1, so chroma
        // counts five times as much as luminance. The quotient is taken in float, the product in
        // double, and the result is narrowed again; changing these casts can change the last bits.
        out[0] = static_cast<float>(static_cast<double>(static_cast<float>(Y) / nv) * 0.09090909090909091);
        out[1] = static_cast<float>(static_cast<double>(static_cast<float>(Cb) / nv) * 0.45454545454545453);
        out[2] = static_cast<float>(static_cast<double>(static_cast<float>(Cr) / nv) * 0.45454545454545453);
        break;
    case LAB_CSPACE:
        put(vekYCbCrtoLab(c, inv).val);
        break;
    case LABNorm_CSPACE:
        // This case goes through RGB first, whereas the other two LAB cases start directly from
        // YCbCr.
        put(vekRGBtoLabNorm(vekYCbCrtoRGB(c, inv), inv).val);
        break;
    case LABNorm2_CSPACE:
        put(vekYCbCrtoLabNorm2(c, inv).val);
        break;
    case HSV_CSPACE: {
        const vekColor hsv = vekRGBtoHSV(vekYCbCrtoRGB(c, inv), inv);
        for (int k = 0; k < 3; k++) out[k] = static_cast<float>(hsv.val[k]);
        break;
    }
    default:
        // An unlisted space leaves the output row untouched. vekImageToMImage rejects values
        // outside its accepted range before it gets here.
        break;
    }
}

// Compares the three sizes only, not the voxel sizes. The callers index both images with the same
// p, which is meaningful only when the domains agree.
void requireSameDomain(const vekMImage *mimg, int xsize, int ysize, int zsize, const char *function) {
    if (mimg->xsize != xsize || mimg->ysize != ysize || mimg->zsize != zsize) {
        fatal(function, "Input images must have the same domain");
    }
}

// Writes the voxel's coordinates, divided by norm, from band `band` on.
inline void putCoords(float *row, std::size_t band, vekVoxel u, bool is3D, float norm) {
    // The row needs room for two floats from `band` on, or three when is3D is set. Callers
    // therefore have to size their images with the same 2D or 3D choice they pass here.
    row[band] = static_cast<float>(u.x) / norm;
    row[band + 1] = static_cast<float>(u.y) / norm;
    if (is3D) row[band + 2] = static_cast<float>(u.z) / norm;
}

// One divisor serves all axes, so the proportions of the domain survive normalisation. In a 200 x
// 100 x 1 image the divisor is 200: x = 199 becomes 0.995 and y = 99 becomes 0.495.
float largestSize(const vekMImage *img) {
    return static_cast<float>(std::max({img->xsize, img->ysize, img->zsize}));
}

// The neighbour bands of vekExtendMImageByAdjacency into `out` (of nbands >= k * m bands), the
// voxel's own values standing for displacements that leave the domain. The walk hands out the
// displacements in increasing index, so those it skips are the gaps between the ones it visits.
void fillAdjacencyBands(const vekMImage *mimg, const vekAdjRel *A, vekMImage *out, const char *function) {
    const Neighborhood nb = neighborhoodOf(A, mimg, function, Origin::kVisit);
    const int k = A->n, m = bandsOf(mimg);
    float *const *in = mimg->val;
    float *const *res = out->val;
    // Each call writes row p of the result and keeps its progress in local variables, so the
    // outcome does not depend on the order in which voxels are visited.
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        float *row = res[p];
        const auto fill = [&](int j, int q) {
            const float *src = in[q];
            // Bands are grouped by source band, then by displacement. With k = 5 and m = 3, band 1
            // of displacement 2 lands in 2 + 1 * 5 = 7. vekExtractImageFeatures uses the other
            // order, keeping the bands of one neighbour together.
            for (int i = 0; i < m; i++) row[j + i * k] = src[i];
        };
        int next = 0; // the displacements before it are filled
        around.forEach([&](int q, int j) {
            // Fills the gap before j with the voxel's own values. If k = 5 and the walk visits 0,
            // 1 and 4, then 2 and 3 are filled here just before 4. This works only while indices
            // arrive in increasing order.
            for (; next < j; next++) fill(next, p);
            fill(j, q);
            next = j + 1;
        });
        // Covers displacements skipped at the end of the walk, which no later visit would reveal:
        // after a last visit to 2 with k = 5, these are 3 and 4.
        for (; next < k; next++) fill(next, p);
    });
}

} // namespace

// Builds one image of n bands where band j holds the `val` plane of imgs[j]; chroma planes are not
// read. The caller owns the result.
vekMImage *stackGrayImages(const vekImage *const *imgs, int n) {
    constexpr const char *fn = "vekStackGrayImages";
    if (n < 1) vekError("Invalid number of Gray Images %d <= 0", fn, n);
    // The null checks must come before the comparisons, because those dereference imgs[0] and
    // every other entry.
    for (int j = 0; j < n; j++) requireImage(imgs[j], fn);
    const vekImage *first = imgs[0];
    // Every image is checked before anything is filled, so that a mismatch is reported in argument
    // order whatever the number of threads.
    for (int j = 0; j < n; j++) {
        const vekImage *img = imgs[j];
        // Voxel sizes are compared with a tolerance rather than by equality, while the integer
        // domain sizes below must match exactly.
        if (!vekAlmostZero(img->dx - first->dx) || !vekAlmostZero(img->dy - first->dy) ||
            !vekAlmostZero(img->dz - first->dz)) {
            vekError("Different voxel size (dx, dy, dz)\nimg0: %.2f, %.2f, %.2f\nimg%d: %.2f, %.2f, %.2f\n", fn,
                     first->dx, first->dy, first->dz, j, img->dx, img->dy, img->dz);
        }
        if (img->xsize != first->xsize || img->ysize != first->ysize || img->zsize != first->zsize) {
            vekError("Different domains (xsize, ysize, zsize)\nimg0: %d, %d, %d\nimg%d: %d, %d, %d\n", fn,
                     first->xsize, first->ysize, first->zsize, j, img->xsize, img->ysize, img->zsize);
        }
    }
    vekMImage *out = createMImage(first->xsize, first->ysize, first->zsize, n, fn);
    float *const *res = out->val;
    const long nv = voxelsOf(out);
    // The work estimate is voxels times bands, since the inner loop copies n values for each
    // voxel.
    const int nt = threadsFor(static_cast<long long>(nv) * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < nv; p++) {
        for (int j = 0; j < n; j++) res[p][j] = static_cast<float>(imgs[j]->val[p]);
    }
    return out;
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

/* ---- Images to multiband images and back ---- */

vekMImage *vekImageToMImage(const vekImage *img, vekColorSpace color_space) {
    constexpr const char *fn = "vekImageToMImage";
    requireImage(img, fn);
    const int cs = static_cast<int>(color_space);
    // The range test relies on the order of the enumeration, with YCbCr_CSPACE as the lower bound
    // and HSV_CSPACE as the upper. A space placed outside these bounds is refused even if
    // colourBands handles it.
    if (cs < YCbCr_CSPACE || cs > HSV_CSPACE) fatal(fn, "Invalid color space (see options in vekColor)");
    const long NV = normalizationOf(img);
    const bool colour = vekIsColorImage(img);
    const bool gray = isGraySpace(cs);
    // A grey image asked for a colour space is seen through the blue-to-red pseudo-colours.
    Owned<vekColorTable, vekDestroyColorTable> table;
    // The table exists only for a grey image converted to a colour space. Whether it is null later
    // decides how each voxel obtains its Y, Cb and Cr.
    if (!colour && !gray) table.reset(vekBlueToRedColorTable(static_cast<int>(NV)));
    // The band count must agree with what colourBands writes for the same space, because that
    // function does not check the length of its row.
    MImagePtr out(createMImage(img->xsize, img->ysize, img->zsize, gray ? 1 : 3, fn));
    if (!table) vekMCopyVoxelSizeFromImage(img, out.get());

    const long n = img->n;
    const int *val = img->val;
    const unsigned short *cb = img->Cb, *cr = img->Cr;
    const vekColor *colors = table ? table->color : nullptr;
    const int K = table ? table->ncolors : 0;
    const float nv = static_cast<float>(NV);
    float *const *res = out->val;
    // A conversion costs about eight voxel operations, one into LAB about five hundred (a power
    // or cube root per channel): 0.2 s for a million voxels on one core.
    const bool lab = cs == LAB_CSPACE || cs == LABNorm_CSPACE || cs == LABNorm2_CSPACE;
    const int nt = threadsFor((lab ? 512LL : 8LL) * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++) {
        // For a grey image converted to a grey space, Cb and Cr stay 0 and are not used, so the
        // stored value goes straight through as Y.
        int Y = val[p], Cb = 0, Cr = 0;
        if (colour) {
            Cb = cb[p];
            Cr = cr[p];
        } else if (colors != nullptr) {
            // Values below 0 have no colour of their own: they take the first one.
            int idx = static_cast<int>(static_cast<float>(val[p]) / nv * static_cast<float>(K - 1));
            idx = std::clamp(idx, 0, K - 1);
            Y = colors[idx].val[0];
            Cb = colors[idx].val[1];
            Cr = colors[idx].val[2];
        }
        colourBands(cs, Y, Cb, Cr, NV, res[p]);
    }
    return out.release();
}

// Stretches one band linearly so that its smallest value becomes 0 and its largest becomes Imax.
// The scale comes from this band alone, so results from different bands are not directly
// comparable.
vekImage *vekMImageToImage(const vekMImage *img, int Imax, int band) {
    constexpr const char *fn = "vekMImageToImage";
    requireMImage(img, fn);
    if (band < 0 || static_cast<unsigned long>(band) >= img->m) fatal(fn, "Invalid band");
    const long n = voxelsOf(img);
    // The limits start at plus and minus the largest float, inverted, so that the first finite
    // value replaces both. With no voxels they stay inverted and the test mx > mn fails.
    double mn = 3.4028234663852886e38, mx = -3.4028234663852886e38;
    // The band's range and the check of its values in one read-only pass, before the result exists:
    // a conversion is itself a single pass, which a separate screen would make a third longer.
    for (long p = 0; p < n; p++) {
        const double v = img->val[p][band];
        if (!std::isfinite(v)) reportNonFiniteBand(p, band, fn);
        mn = std::min(mn, v);
        mx = std::max(mx, v);
    }
    ImagePtr out(vekCreateImage(img->xsize, img->ysize, img->zsize));
    // A band with the same value everywhere has mx equal to mn, and the scaling would divide by
    // zero. That case prints a message instead and skips the scaling.
    if (mx > mn) {
        int *res = out->val;
        const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        // The arithmetic is in double because mn and mx are, and the cast truncates. For a band
        // ranging from 2 to 6 with Imax = 255, the value 3 gives 1 * 255 / 4 = 63.75, stored as
        // 63.
        for (long p = 0; p < n; p++) res[p] = static_cast<int>((img->val[p][band] - mn) * Imax / (mx - mn));
    } else {
        char msg[200];
        formatC(msg, sizeof msg, "Image is empty: max = %f and min = %f\n", mx, mn);
        std::fputs(msg, stdout);
        std::fputs("\n", stdout);
    }
    vekMCopyVoxelSizeToImage(img, out.get());
    return out.release();
}

void vekWriteMImageBands(const vekMImage *mimg, const char *base_filename) {
    constexpr const char *fn = "vekWriteMImageBands";
    // All bands are screened before the first file is written. vekMImageToImage checks only the
    // band it converts, so relying on it could leave the earlier bands on disk before a later one
    // is rejected.
    requireFiniteMImage(mimg, fn);
    requireArg(base_filename, "Pathname", fn);
    for (int b = 0; b < bandsOf(mimg); b++) {
        FixedText<255> path;
        formatFixed(path, fn, "%s-%d.pgm", base_filename, b);
        // Each band is stretched to 0..255 on its own, so equal grey levels in two of the files
        // need not stand for equal band values.
        ImagePtr band(vekMImageToImage(mimg, 255, b));
        // The path is passed as an argument to "%s" and not as the format, so a percent sign in
        // base_filename is taken literally.
        vekWriteImageP5(band.get(), "%s", path.c_str());
    }
}

vekMImage *vekMConvertColorSpace(const vekMImage *mimg, vekColorSpace in_cspace, vekColorSpace out_cspace) {
    constexpr const char *fn = "vekMConvertColorSpace";
    requireFiniteMImage(mimg, fn);
    // NV is derived from the data's own maximum, with the fraction dropped, and the same value
    // then serves every voxel.
    const long NV = vekNormalizationValue(truncToLong(vekMMaximumValue(mimg, -1)));
    const int m = bandsOf(mimg);
    if (m != 1 && m != 3) {
        vekError("Conversion between color spaces  can only be performed with mimages with 1 or 3 bands. The given "
                 "mimage has %d bands",
                 fn, m);
    }
    // A one-band image must have a grey space on both sides. A three-band image needs a colour
    // space as input but may be converted to grey, which gives one band.
    if (m == 1) {
        if (!isGraySpace(in_cspace)) {
            vekError("The number of image channels (%d) and the specified input color space does not match", fn, m);
        }
        if (!isGraySpace(out_cspace)) {
            fatal(fn, "Color image representation can only be used with color images. The given image is grayscale.");
        }
    } else if (isGraySpace(in_cspace)) {
        vekError("The number of image channels (%d) and the specified input color space does not match", fn, m);
    }
    // This shortcut comes after the checks, so an input whose band count contradicts its declared
    // space is reported even when no conversion is needed.
    if (in_cspace == out_cspace) return vekCopyMImage(mimg);
    const int outBands = isGraySpace(out_cspace) ? 1 : 3;
    MImagePtr out(createMImageLike(mimg, outBands, fn));
    // One voxel after the other: a space the pixel conversion refuses stops at the first voxel.
    const long n = voxelsOf(mimg);
    for (long p = 0; p < n; p++) {
        // All three channels start at 0, so a one-band input passes defined values in the two
        // channels it does not fill.
        vekFColor c{{0.0f, 0.0f, 0.0f}};
        for (int b = 0; b < m; b++) c.val[b] = mimg->val[p][b];
        const vekFColor r = vekConvertPixelColorSpace(c, in_cspace, out_cspace, static_cast<int>(NV));
        for (int b = 0; b < outBands; b++) out->val[p][b] = r.val[b];
    }
    return out.release();
}

vekMImage *vekStackGrayImages(int n, ...) {
    // A negative n is raised to 0 because its conversion to std::size_t would ask for an enormous
    // array. The loop below then reads no arguments, and stackGrayImages reports the original n.
    Buffer<const vekImage *> imgs(allocArray<const vekImage *>(static_cast<std::size_t>(std::max(n, 0)),
                                                                "vekStackGrayImages"));
    va_list ap;
    va_start(ap, n);
    for (int j = 0; j < n; j++) imgs[j] = va_arg(ap, const vekImage *);
    va_end(ap);
    return stackGrayImages(imgs.get(), n);
}

/* ---- Feature images ---- */

void vekCopyVoxelToMImageGRAYNorm(vekMImage *mimg, int p, const vekImage *img, int q, int band, long NV) {
    requireArg(mimg, "Multiband Image", "vekCopyVoxelToMImageGRAYNorm");
    requireArg(img, "Image", "vekCopyVoxelToMImageGRAYNorm");
    mimg->val[p][band] = static_cast<float>(img->val[q]) / static_cast<float>(NV);
}

// Writes three consecutive bands starting at `band`, and reads the Cb and Cr planes, so img has to
// be a colour image; vekExtractImageFeatures tests this before choosing it.
void vekCopyVoxelToMImageLAB2Norm(vekMImage *mimg, int p, const vekImage *img, int q, int band, long NV) {
    requireArg(mimg, "Multiband Image", "vekCopyVoxelToMImageLAB2Norm");
    requireArg(img, "Image", "vekCopyVoxelToMImageLAB2Norm");
    const vekColor c{{img->val[q], img->Cb[q], img->Cr[q]}, 0.0f};
    const vekFColor lab = vekYCbCrtoLabNorm2(c, static_cast<int>(NV));
    float *row = mimg->val[p];
    row[band] = lab.val[0];
    row[band + 1] = lab.val[1];
    row[band + 2] = lab.val[2];
}

vekMImage *vekExtractImageFeatures(const vekImage *img, const vekImage *label_img, const vekAdjRel *A,
                                   bool voxel_coord) {
    constexpr const char *fn = "vekExtractImageFeatures";
    requireImage(img, fn);
    requireImageOrNull(label_img, fn, "Label Image");
    requireAdjRelOrNull(A, fn);
    // The label is read with the image's own voxel index, so both must share the same domain.
    if (label_img != nullptr &&
        (label_img->xsize != img->xsize || label_img->ysize != img->ysize || label_img->zsize != img->zsize)) {
        vekError("Image and Label Image have different domains: (%d, %d, %d) != (%d, %d, %d", fn, img->xsize,
                 img->ysize, img->zsize, label_img->xsize, label_img->ysize, label_img->zsize);
    }
    const long NV = normalizationOf(img);
    const bool colour = vekIsColorImage(img);
    const int k = A != nullptr ? A->n : 1;
    const int per = colour ? 3 : 1;
    // The product is formed in 64 bits, so a large relation cannot overflow an int before
    // createMImage receives the band count.
    MImagePtr feat(createMImage(img->xsize, img->ysize, img->zsize, std::int64_t{per} * k, fn));
    vekMImage *out = feat.get();
    const int *label = label_img != nullptr ? label_img->val : nullptr;
    const auto copy = [&](int p, int q, int band) {
        if (colour) {
            vekCopyVoxelToMImageLAB2Norm(out, p, img, q, band, NV);
        } else {
            vekCopyVoxelToMImageGRAYNorm(out, p, img, q, band, NV);
        }
    };
    if (A == nullptr) {
        const long n = img->n;
        const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (long p = 0; p < n; p++) {
            if (label == nullptr || label[p] != 0) copy(static_cast<int>(p), static_cast<int>(p), 0);
        }
    } else {
        const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
        nb.forEachVoxel(true, [&](int p, const auto &around) {
            // Voxels with label 0 are left out: their rows keep whatever createMImage put there.
            if (label != nullptr && label[p] == 0) return;
            // Neighbour j takes `per` consecutive bands: in a colour image, j = 2 fills bands 6 to
            // 8. Displacements that the walk skips are not filled in here, unlike in
            // fillAdjacencyBands.
            around.forEach([&](int q, int j) { copy(p, q, per * j); });
        });
    }
    if (!voxel_coord) return feat.release();
    // `out` still belongs to feat, which is destroyed only after the extended image has been built
    // from it, so the intermediate image must not be released on this path.
    return vekExtendMImageByVoxelCoord(out, label_img, k, true);
}

vekMImage *vekExtendMImageByImage(const vekMImage *mimg, const vekImage *img) {
    constexpr const char *fn = "vekExtendMImageByImage";
    requireMImage(mimg, fn);
    requireImage(img, fn);
    requireSameDomain(mimg, img->xsize, img->ysize, img->zsize, fn);
    const int m = bandsOf(mimg);
    MImagePtr out(createMImageLike(mimg, std::int64_t{m} + 1, fn));
    const long n = voxelsOf(mimg);
    float *const *res = out->val;
    const int nt = threadsFor(static_cast<long long>(n) * (m + 1));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++) {
        std::memcpy(res[p], mimg->val[p], static_cast<std::size_t>(m) * sizeof(float));
        // The new band goes last, at index m, so the existing bands keep their positions. It
        // receives the integer value unscaled.
        res[p][m] = static_cast<float>(img->val[p]);
    }
    return out.release();
}

vekMImage *vekExtendMImageByMImage(const vekMImage *mimg1, const vekMImage *mimg2) {
    constexpr const char *fn = "vekExtendMImageByMImage";
    requireMImage(mimg1, fn, "First Image");
    requireMImage(mimg2, fn, "Second Image");
    requireSameDomain(mimg1, mimg2->xsize, mimg2->ysize, mimg2->zsize, fn);
    const int m1 = bandsOf(mimg1), m2 = bandsOf(mimg2);
    MImagePtr out(createMImageLike(mimg1, std::int64_t{m1} + m2, fn));
    vekMCopyVoxelSize(mimg1, out.get());
    const long n = voxelsOf(mimg1);
    float *const *res = out->val;
    const int nt = threadsFor(static_cast<long long>(n) * (m1 + m2));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++) {
        std::memcpy(res[p], mimg1->val[p], static_cast<std::size_t>(m1) * sizeof(float));
        // The bands of mimg2 follow those of mimg1: band b of the second image becomes band m1 +
        // b.
        std::memcpy(res[p] + m1, mimg2->val[p], static_cast<std::size_t>(m2) * sizeof(float));
    }
    return out.release();
}

vekMImage *vekExtendMImageByAdjacency(const vekMImage *mimg, const vekAdjRel *A) {
    constexpr const char *fn = "vekExtendMImageByAdjacency";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    MImagePtr out(createMImageLike(mimg, std::int64_t{A->n} * bandsOf(mimg), fn));
    fillAdjacencyBands(mimg, A, out.get(), fn);
    return out.release();
}

vekMImage *vekExtendMImageByLBP(const vekMImage *mimg, const vekAdjRel *A, bool normalize) {
    constexpr const char *fn = "vekExtendMImageByLBP";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    if (mimg->m != 1) fatal(fn, "The MImage must have only one band (MImage created from a grayscale image)");
    // Displacements 1..k-1 give the bits 0..k-2 of an unsigned 32-bit code.
    if (A->n > 33) {
        vekError("The adjacency relation has %d displacements: a texture code holds at most 32 neighbours", fn, A->n);
    }
    MImagePtr out(createMImageLike(mimg, 2, fn));
    const Neighborhood nb = neighborhoodOf(A, mimg, fn);
    // With a single band, the value buffer can be indexed directly by voxel; the check on m above
    // is what makes this indexing valid.
    const float *in = mimg->data->val;
    float *const *res = out->val;
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        const float v = in[p];
        std::uint32_t code = 0;
        around.forEach([&](int q, int i) {
            // Bit i - 1 is set when neighbour i is strictly brighter. For v = 10 and neighbours
            // 12, 9, 10, 11, bits 0 and 3 are set and the code is 1 + 8 = 9. A neighbour that is
            // not visited leaves its bit at 0, and i must be at least 1 for the shift to be valid.
            if (in[q] > v) code |= std::uint32_t{1} << (i - 1);
        });
        res[p][0] = v;
        res[p][1] = static_cast<float>(code);
    });
    if (normalize) {
        // The largest code is found after the loop, so that it does not depend on the threads.
        const long n = voxelsOf(mimg);
        float mx = 0.0f;
        for (long p = 0; p < n; p++) mx = std::max(mx, res[p][1]);
        // If no voxel has a brighter neighbour, every code is 0 and dividing would turn the band
        // into NaN.
        if (mx != 0.0f) {
            const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
            for (long p = 0; p < n; p++) res[p][1] /= mx;
        }
    }
    return out.release();
}

vekMImage *vekExtendMImageByAdjacencyAndVoxelCoord(const vekMImage *mimg, const vekAdjRel *A,
                                                   bool normalize_voxel_coord) {
    constexpr const char *fn = "vekExtendMImageByAdjacencyAndVoxelCoord";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    // The coordinates start right after the k * m neighbour bands that fillAdjacencyBands writes,
    // so the two steps fill separate parts of each row.
    const std::int64_t first = std::int64_t{A->n} * bandsOf(mimg);
    MImagePtr out(createMImageLike(mimg, first + 3, fn));
    fillAdjacencyBands(mimg, A, out.get(), fn);
    const float norm = normalize_voxel_coord ? largestSize(mimg) : 1.0f;
    const long n = voxelsOf(mimg);
    vekMImage *o = out.get();
    const int nt2 = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt2) if (nt2 > 1)
    // Three coordinates are written even when zsize is 1, matching the three bands reserved above;
    // vekExtendMImageByVoxelCoord uses two in that case.
    for (long p = 0; p < n; p++) putCoords(o->val[p], static_cast<std::size_t>(first), mVoxelCoord(o, p), true, norm);
    return out.release();
}

vekMImage *vekExtendMImageByVoxelCoord(const vekMImage *mimg, const vekImage *label_img, int n_adj_voxels,
                                       bool normalize_voxel_coord) {
    constexpr const char *fn = "vekExtendMImageByVoxelCoord";
    requireMImage(mimg, fn);
    requireImageOrNull(label_img, fn, "Label Image");
    if (label_img != nullptr) requireSameDomain(mimg, label_img, fn);
    // This 2D or 3D choice must agree with the zsize test in vekExtendMVoxelFeatVector, which
    // decides how many coordinates are written.
    const std::int64_t per = mimg->zsize == 1 ? 2 : 3;
    MImagePtr out(createMImageLike(mimg, std::int64_t{bandsOf(mimg)} + per * n_adj_voxels, fn));
    const float norm = normalize_voxel_coord ? largestSize(mimg) : 1.0f;
    const int *label = label_img != nullptr ? label_img->val : nullptr;
    const long n = voxelsOf(mimg);
    vekMImage *o = out.get();
    const int nt3 = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt3) if (nt3 > 1)
    for (long p = 0; p < n; p++) {
        // Label 0 skips the entire row, including the copy of the original bands, not just the
        // coordinates.
        if (label == nullptr || label[p] != 0) vekExtendMVoxelFeatVector(o, mimg, static_cast<int>(p), n_adj_voxels, norm);
    }
    return out.release();
}

// Fills row p of emimg with the bands of mimg followed by one set of coordinates divided by norm.
// It touches no other row, which lets the parallel loop above call it. emimg must have room for
// the extra bands, and norm must not be 0.
void vekExtendMVoxelFeatVector(vekMImage *emimg, const vekMImage *mimg, int p, int n_adj_voxels, float norm) {
    requireArg(emimg, "Extended Image", "vekExtendMVoxelFeatVector");
    requireArg(mimg, "Image", "vekExtendMVoxelFeatVector");
    float *row = emimg->val[p];
    std::memcpy(row, mimg->val[p], mimg->m * sizeof(float));
    // Without coordinate bands (n_adj_voxels < 1) the row has no room for them.
    if (n_adj_voxels < 1) return;
    putCoords(row, mimg->m, mVoxelCoord(mimg, p), mimg->zsize != 1, norm);
}

} // extern "C"
