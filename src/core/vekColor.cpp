/*
 * Converts single colours between RGB, YCbCr, HSV and Lab, and builds colour tables from random
 * hues, hex anchors, fixed palettes or a blue-to-red ramp. YCbCr is the hub:
 * vekConvertPixelColorSpace first brings a pixel to integer YCbCr and then goes out to the target
 * space, and gradient and palette tables are stored as YCbCr at a normalization value of 255.
 * Hex-based tables run from anchor strings through vekCreateGradientColorTable, which joins
 * two-colour gradients end to end. Creators return heap tables that the caller releases with
 * vekDestroyColorTable. The random generator is shared state: vekCreateColorTable reseeds it from
 * the clock, and so does every builder that starts from it.
 */
#include "vekColor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/detail/checks.hpp"
#include "core/detail/colour.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekDict.h"
#include "vekNumerical.h"
#include "vekRegex.h"

namespace vek::detail {
namespace {

// Channel arithmetic follows one convention throughout: integer channels become float and then
// double, products and sums run in double from left to right, f32() marks a rounding to single
// precision, and results are truncated toward zero.

float f32(double x) { return static_cast<float>(x); }

// Truncation toward zero into an int; NaN gives 0 and values beyond int saturate, so a degenerate
// input (N = 0, a huge Lab value) cannot overflow the conversion.
int truncInt(double x) {
    // NaN must be caught first, because it fails both range comparisons below and would reach the
    // cast, which is undefined for it.
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(x);
}

// Truncated toward zero, then clamped to 0..n.
int truncClamp(double x, int n) { return std::clamp(truncInt(x), 0, std::max(n, 0)); }

// The step through float is part of the arithmetic: integers beyond 2^24 lose their low bits here,
// so casting straight to double could change results for very large channel values.
double chan(int v) { return static_cast<double>(static_cast<float>(v)); }

// Alpha is set to 0 whatever the source colour held, so a conversion that builds its result here
// drops the input's alpha.
vekColor color3(int a, int b, int c) {
    vekColor out;
    out.val[0] = a;
    out.val[1] = b;
    out.val[2] = c;
    out.alpha = 0.0f;
    return out;
}

vekFColor fcolor3(float a, float b, float c) {
    vekFColor out;
    out.val[0] = a;
    out.val[1] = b;
    out.val[2] = c;
    return out;
}

float lumaOffset(int n) { return lumaOffsetOf(n); }
float chromaOffset(int n) { return chromaOffsetOf(n); }

// Code levels of narrow-range video for one bit depth. In each row yWhite equals yBlack + yRange,
// and chroma spans chromaMiddle plus or minus half of chromaRange: at 8 bits luma runs 16..235 and
// chroma 128 ± 112, that is 16..240.
struct BT2020Levels {
    double yBlack, chromaMiddle, yWhite, chromaRange, yRange;
};

// Only depths 8, 10, 12 and 16 have a row. Nothing is returned after the default branch, so this
// function relies on vekError not coming back.
BT2020Levels bt2020Levels(int depth, const char *function) {
    switch (depth) {
    case 8: return {16, 128, 235, 224, 219};
    case 10: return {64, 512, 940, 896, 876};
    case 12: return {256, 2048, 3760, 3584, 3504};
    case 16: return {4096, 32768, 60160, 57344, 56064};
    default: vekError("Bit depth not specified in BT.2020", function);
    }
}

// Largest code of a bit depth, for example 2^10 - 1 = 1023 for 10 bits.
double maxOfDepth(int depth) { return std::ldexp(1.0, depth) - 1.0; }

// CIE companding with its linear toe, computed in double and kept in single precision.
float compand(float t) {
    // The cube root takes over at the point where it meets the linear toe, so the curve has no
    // jump. The toe keeps the slope finite near black: t = 0 gives 0.137931, which linearRGBToLab
    // turns into 116 * 0.137931 - 16 = 0.
    const double td = t;
    return f32(td >= 0.008856451679035631 ? std::pow(td, 0.333333333333333) : 7.787037037037037 * td + 0.13793103448275862);
}

// Undoes compand: its threshold 0.206897 is the cube root of compand's 0.008856, and 0.128419 is
// the reciprocal of the toe slope 7.787037. The constants of the two functions must change
// together.
double inverseCompand(float t) {
    const double td = t;
    return td >= 0.20689655172413793 ? td * td * td : (td - 0.13793103448275862) * 0.12841854934601665;
}

// Lab (D65) of linear r, g, b in 0..1.
vekFColor linearRGBToLab(float r, float g, float b) {
    // X and Z are divided by the white point so that a neutral colour gives nearly equal x, y and
    // z, and with them a and b near 0. Y needs no divisor because its weights already sum to about
    // 1. White (1, 1, 1) comes out at L of about 99.9983, the divisor used when L is scaled to
    // 0..1.
    const float x = f32(f32(0.41239558896741424 * r + 0.3575834307637148 * g + 0.18049264738170157 * b) / 0.950456);
    const float y = f32(0.21258623078559555 * r + 0.7151703037034108 * g + 0.07220049864333623 * b);
    const float z = f32(f32(0.019297215491746945 * r + 0.11918386458084854 * g + 0.9504971251315798 * b) / 1.088754);
    const float fx = compand(x), fy = compand(y), fz = compand(z);
    return fcolor3(116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz));
}

// Decodes the sRGB transfer curve after scaling the channel by n, which must not be 0. With n =
// 255, channel 10 is 0.0392 and takes the linear part, while channel 11 is 0.0431 and takes the
// power part.
float removeGamma(int channel, int n) {
    const float c = static_cast<float>(channel) / static_cast<float>(n);
    return c <= 0.04045f ? f32(c / 12.92) : f32(std::pow((c + 0.055) / 1.055, 2.4));
}

// Maps v in 0..1 to a blue, cyan, green, yellow, red ramp built from three overlapping trapezoids
// on a = 4v + 1. At v = 0, a is 1 and only b is 1; at v = 0.5, a is 3 and only g is 1; at v = 1, a
// is 5 and only r is 1. The outer max cuts off the negative flanks, and it also yields 0 for a NaN
// v because its first argument is kept when the comparison fails.
void heat(float v, float &r, float &g, float &b) {
    const float a = 4.0f * v + 1.0f;
    r = std::max(0.0f, (3.0f - std::fabs(a - 4.0f) - std::fabs(a - 5.0f)) / 2.0f);
    g = std::max(0.0f, (4.0f - std::fabs(a - 2.0f) - std::fabs(a - 4.0f)) / 2.0f);
    b = std::max(0.0f, (3.0f - std::fabs(a - 1.0f) - std::fabs(a - 2.0f)) / 2.0f);
}

// A table whose colours are left zeroed; the public constructors fill it or start from
// vekCreateColorTable.
vekColorTable *zeroedTable(int n, const char *function) {
    vekColorTable *ctb = allocArray<vekColorTable>(1, function);
    ctb->ncolors = n;
    // At least one element is requested even for n <= 0, because calloc may return null for a zero
    // size and that would be taken for an allocation failure.
    ctb->color = static_cast<vekColor *>(std::calloc(n > 0 ? static_cast<std::size_t>(n) : 1, sizeof(vekColor)));
    if (ctb->color == nullptr) {
        // The table struct is released before the error is raised, since no caller has received a
        // pointer to it yet.
        std::free(ctb);
        vekError("Cannot allocate Color Table", "vekCreateColorTable");
    }
    return ctb;
}

// Copies the first n palette entries as YCbCr, so palette order decides which colours a small
// table gets. n above size is refused because the loop would read past the palette; n <= 0 is
// refused inside vekCreateColorTable, whose random colours are then all overwritten.
vekColorTable *paletteTable(const char *const *palette, int size, int n, const char *function) {
    if (n > size) {
        vekError("Number of colors for this color table must be <= %d. Input ncolors was %d", function, size, n);
    }
    vekColorTable *ctb = vekCreateColorTable(n);
    for (int i = 0; i < n; i++) ctb->color[i] = vekRGBtoYCbCr(vekHexaColorToRGB(palette[i]), 255);
    return ctb;
}

// M is deduced from the array, so adding or removing an anchor needs no separate count. The
// temporary string array belongs to this function and is destroyed once the gradient has been
// built.
template <std::size_t M>
vekColorTable *anchoredGradient(const char *const (&anchors)[M], int n) {
    vekStrArray *hex = vekCopyStrArray(const_cast<char *const *>(anchors), static_cast<long>(M));
    vekColorTable *ctb = vekCreateGradientColorTable(hex, n);
    vekDestroyStrArray(&hex);
    return ctb;
}

// paletteTable is passed the length 10 as a literal, so changing the number of entries means
// changing vekCategory10ColorTable too.
constexpr const char *kCategory10[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                       "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
// The length 21 is repeated as a literal in vekCategory21ColorTable and vekCategoricalColorTable;
// keep all three in step when editing this list.
constexpr const char *kCategory21[] = {"#e41a1c", "#4daf4a", "#377eb8", "#984ea3", "#ff7f00", "#ffff33", "#a65628",
                                       "#f781bf", "#999999", "#bcbc35", "#29bece", "#fd9898", "#afc8e7", "#9ade8d",
                                       "#c5b1d4", "#fdbb7d", "#dbda91", "#c39c95", "#f6b7d2", "#c7c7c7", "#a0dae4"};

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekColor vekRGBColor(int r, int g, int b) { return color3(r, g, b); }

vekColor vekRGBtoYCbCr(vekColor cin, int normalization_value) {
    const int n = normalization_value;
    const double r = chan(cin.val[0]), g = chan(cin.val[1]), b = chan(cin.val[2]);
    const double o1 = lumaOffset(n), o2 = chromaOffset(n);
    // The Cb weights sum to practically zero and so do the Cr weights, so a grey input leaves both
    // chroma channels at the chroma offset. Each result is truncated and then held to 0..n.
    const double y = 0.256789062 * r + 0.504128906 * g + 0.09790625 * b + o1;
    const double cb = -0.148222656 * r - 0.290992187 * g + 0.439214844 * b + o2;
    const double cr = 0.439214844 * r - 0.367789063 * g - 0.071425781 * b + o2;
    return color3(truncClamp(y, n), truncClamp(cb, n), truncClamp(cr, n));
}

vekColor vekYCbCrtoRGB(vekColor cin, int normalization_value) {
    int r, g, b;
    ycbcrToRgb(cin.val[0], cin.val[1], cin.val[2], normalization_value, r, g, b);
    return color3(r, g, b);
}

vekColor vekRGBtoYCbCrBT2020(vekColor cin, int rgb_bit_depth, int ycbcr_bit_depth) {
    const BT2020Levels lv = bt2020Levels(ycbcr_bit_depth, "vekRGBtoYCbCrBT2020");
    const double m = maxOfDepth(rgb_bit_depth);
    const double r = cin.val[0] / m, g = cin.val[1] / m, b = cin.val[2] / m;
    // The luma weights sum to 1. The chroma divisors below are 2 * (1 - 0.0593) = 1.8814 and 2 *
    // (1 - 0.2627) = 1.4746, which bring pure blue and pure red to exactly the 0.5 end of their
    // range.
    const double yp = 0.678 * g + 0.2627 * r + 0.0593 * b;
    const double cbp = std::clamp((b - yp) / 1.8814, -0.5, 0.5);
    const double crp = std::clamp((r - yp) / 1.4746, -0.5, 0.5);
    int y;
    // Luma outside 0..1 is pinned to the black or white code; otherwise the scaled part is
    // truncated before the offset is added. At 8 bits yp = 0.5 gives 16 + trunc(109.5) = 125.
    if (yp < 0) y = static_cast<int>(lv.yBlack);
    else if (yp > 1) y = static_cast<int>(lv.yWhite);
    else y = static_cast<int>(lv.yBlack) + truncInt(yp * lv.yRange);
    // Chroma is signed here, so truncation pulls it toward the middle code from both sides: at 8
    // bits a cbp of -0.5 gives 128 - 112 = 16.
    return color3(y, static_cast<int>(lv.chromaMiddle) + truncInt(cbp * lv.chromaRange),
                  static_cast<int>(lv.chromaMiddle) + truncInt(crp * lv.chromaRange));
}

vekColor vekYCbCrBT2020toRGB(vekColor cin, int ycbcr_bit_depth, int rgb_bit_depth) {
    const BT2020Levels lv = bt2020Levels(ycbcr_bit_depth, "vekYCbCrBT2020toRGB");
    const double m = maxOfDepth(rgb_bit_depth);
    const double y = (cin.val[0] - lv.yBlack) / lv.yRange;
    const double cb = (cin.val[1] - lv.chromaMiddle) / lv.chromaRange;
    const double cr = (cin.val[2] - lv.chromaMiddle) / lv.chromaRange;
    const double r = 1.4746 * cr + y;
    const double b = 1.8814 * cb + y;
    // Green has no chroma channel of its own; it is solved from the luma equation, so r and b must
    // be computed first and left unclamped until after this line.
    const double g = (y - 0.2627 * r - 0.0593 * b) / 0.678;
    // Clamping is needed because many YCbCr codes, among them luma below black or above white, lie
    // outside the RGB cube.
    return color3(truncInt(std::clamp(r, 0.0, 1.0) * m), truncInt(std::clamp(g, 0.0, 1.0) * m),
                  truncInt(std::clamp(b, 0.0, 1.0) * m));
}

vekColor vekRGBtoHSV(vekColor cin, int normalization_value) {
    const int n = normalization_value;
    const float fn = static_cast<float>(n);
    const float r = static_cast<float>(cin.val[0]) / fn, g = static_cast<float>(cin.val[1]) / fn,
                b = static_cast<float>(cin.val[2]) / fn;
    const float mn = std::min({r, g, b}), mx = std::max({r, g, b});
    // A grey has no hue, and the divisions by mx - mn and mx below would fail for it or for black.
    // Leaving early also guarantees mx > 0 later for non-negative channels.
    if (mn == mx) return color3(0, 0, truncInt(mx * fn));
    float d;
    int i;
    // The smallest channel selects the third of the hue circle opposite to it, and i is the centre
    // of that third in steps of 60 degrees. Pure blue has r smallest, so d = -1, i = 3 and h = (3
    // + 1) * 60 = 240. Pure red reaches the g branch with d = -1 and i = 5, giving 360 rather than
    // 0.
    if (mn == r) d = g - b, i = 3;
    else if (mn == g) d = b - r, i = 5;
    else d = r - g, i = 1;
    const float h = (static_cast<float>(i) - d / (mx - mn)) * 60.0f;
    const float s = (mx - mn) / mx * fn;
    const float v = f32(0.299 * r + 0.587 * g + 0.114 * b) * fn;
    return color3(truncInt(h), truncInt(s), truncInt(v));
}

vekColor vekHSVtoRGB(vekColor cin, int normalization_value) {
    const float fn = static_cast<float>(normalization_value);
    const float s = static_cast<float>(cin.val[1]) / fn, v = static_cast<float>(cin.val[2]) / fn;
    // Zero saturation means grey, whatever the hue, so even a hue outside the circle gives a valid
    // grey here.
    if (s == 0.0f) {
        const int c = truncInt(v * fn);
        return color3(c, c, c);
    }
    const float h = static_cast<float>(cin.val[0]) / 60.0f;
    const int i = truncInt(std::floor(h));
    float f = h - static_cast<float>(i);
    // Flipping f in even sectors lets one formula for nn serve both the rising and the falling
    // channel.
    if (i % 2 == 0) f = 1.0f - f;
    const float m = v * (1.0f - s), nn = v * (1.0f - s * f);
    float r, g, b;
    switch (i) {
    // Sector 6 exists because vekRGBtoHSV can return a hue of 360. There f is 0 and flips to 1, so
    // nn equals m and the result is the same red as for hue 0.
    case 0:
    case 6: r = v, g = nn, b = m; break;
    case 1: r = nn, g = v, b = m; break;
    case 2: r = m, g = v, b = nn; break;
    case 3: r = m, g = nn, b = v; break;
    case 4: r = nn, g = m, b = v; break;
    case 5: r = v, g = m, b = nn; break;
    // Hues below 0 or from 420 upward land here and become black; they are not wrapped around the
    // circle.
    default: r = g = b = 0.0f;
    }
    return color3(truncInt(r * fn), truncInt(g * fn), truncInt(b * fn));
}

// Feeds the scaled RGB channels straight into the Lab matrix without removing gamma, unlike
// vekYCbCrtoLabNorm. vekLabtoRGB applies no gamma either, so it is the counterpart of this
// function.
vekFColor vekYCbCrtoLab(vekColor ycbcr, int normalization_value) {
    const vekColor rgb = vekYCbCrtoRGB(ycbcr, normalization_value);
    const float fn = static_cast<float>(normalization_value);
    return linearRGBToLab(static_cast<float>(rgb.val[0]) / fn, static_cast<float>(rgb.val[1]) / fn,
                          static_cast<float>(rgb.val[2]) / fn);
}

// Removes the sRGB gamma before the Lab conversion. The result stays in ordinary Lab units; only
// the input is scaled by normalization_value.
vekFColor vekRGBtoLabNorm(vekColor rgb, int normalization_value) {
    const int n = normalization_value;
    return linearRGBToLab(removeGamma(rgb.val[0], n), removeGamma(rgb.val[1], n), removeGamma(rgb.val[2], n));
}

vekFColor vekYCbCrtoLabNorm(vekColor ycbcr, int normalization_value) {
    return vekRGBtoLabNorm(vekYCbCrtoRGB(ycbcr, normalization_value), normalization_value);
}

// Shifts and scales Lab toward 0..1 with the same offsets and ranges as vekLabtoQLab and
// vekQLabToLab, so the three sets of constants have to stay equal.
vekFColor vekYCbCrtoLabNorm2(vekColor ycbcr, int normalization_value) {
    const vekFColor lab = vekYCbCrtoLab(ycbcr, normalization_value);
    return fcolor3(lab.val[0] / 99.998337f, (lab.val[1] + 86.182236f) / 184.44085f,
                   (lab.val[2] + 107.867744f) / 202.349426f);
}

// Runs linearRGBToLab backwards: fy comes from L alone, then fx and fz are recovered from their
// differences to it. The results are not clamped, so a Lab colour outside the RGB gamut gives
// channels below 0 or above normalization_value.
vekColor vekLabtoRGB(vekFColor lab, int normalization_value) {
    const float fn = static_cast<float>(normalization_value);
    const float fy = (lab.val[0] + 16.0f) / 116.0f;
    const float fx = lab.val[1] / 500.0f + fy;
    const float fz = fy - lab.val[2] / 200.0f;
    const double x = f32(inverseCompand(fx) * 0.950456);
    const double y = f32(inverseCompand(fy));
    const double z = f32(inverseCompand(fz) * 1.088754);
    const float r = f32(3.2406 * x - 1.5372 * y - 0.4986 * z) * fn;
    const float g = f32(-0.9689 * x + 1.8758 * y + 0.0415 * z) * fn;
    // The grouping of this sum is deliberate arithmetic: another order can round differently, and
    // the later truncation can turn that into a change of one whole level.
    const float b = f32(1.057 * z + (0.0557 * x - 0.204 * y)) * fn;
    return color3(truncInt(r), truncInt(g), truncInt(b));
}

// Quantizes Lab to integer levels by truncation. With normalization_value 255, a = 0 gives
// 86.182236 / 184.44085 * 255 = 119.15, stored as 119; vekQLabToLab brings that back as about
// -0.11, so a round trip loses up to one level.
vekColor vekLabtoQLab(vekFColor lab, int normalization_value) {
    const double n = normalization_value;
    return color3(truncInt(lab.val[0] / 99.998337 * n), truncInt((lab.val[1] + 86.182236) / 184.44085 * n),
                  truncInt((lab.val[2] + 107.867744) / 202.349426 * n));
}

vekFColor vekQLabToLab(vekColor qlab, int normalization_value) {
    const float fn = static_cast<float>(normalization_value);
    const float q0 = static_cast<float>(qlab.val[0]) / fn, q1 = static_cast<float>(qlab.val[1]) / fn,
                q2 = static_cast<float>(qlab.val[2]) / fn;
    return fcolor3(f32(q0 * 99.998337), f32(q1 * 184.44085 - 86.182236), f32(q2 * 202.349426 - 107.867744));
}

// The channels are returned as plain floats in the integer scale of the target space, not divided
// by normalization_value. Only YCbCr, RGB and HSV are accepted.
vekFColor vekRGBTo(vekColor rgb, int normalization_value, vekColorSpace cspace) {
    vekColor out;
    switch (cspace) {
    case YCbCr_CSPACE: out = vekRGBtoYCbCr(rgb, normalization_value); break;
    case RGB_CSPACE: out = rgb; break;
    case HSV_CSPACE: out = vekRGBtoHSV(rgb, normalization_value); break;
    default: vekError("Required Color Space not supported yet!", "vekRGBTo");
    }
    return fcolor3(static_cast<float>(out.val[0]), static_cast<float>(out.val[1]), static_cast<float>(out.val[2]));
}

vekFColor vekConvertPixelColorSpace(vekFColor in, vekColorSpace in_space, vekColorSpace out_space,
                                    int normalization_value) {
    // Equal spaces return the input untouched, which avoids the rounding of the integer hub and
    // also lets spaces the switches do not handle pass through.
    if (in_space == out_space) return in;
    const int n = normalization_value;
    const float fn = static_cast<float>(n);
    // Brings float channels to integers, multiplying normalized spaces by fn first. The fraction
    // is lost at this point: 0.5 with n = 255 becomes 127.5 and then 127.
    const auto truncated = [&](float scale) {
        return color3(truncInt(in.val[0] * scale), truncInt(in.val[1] * scale), truncInt(in.val[2] * scale));
    };
    // Each conversion goes through this integer colour, so n distinct input spaces need n ways in
    // and n ways out instead of one routine per pair. The price is precision: RGB to HSV, for
    // instance, is first truncated to YCbCr and back.
    vekColor ycbcr;
    switch (in_space) {
    case YCbCr_CSPACE: ycbcr = truncated(1.0f); break;
    case YCbCrNorm_CSPACE: ycbcr = truncated(fn); break;
    case RGB_CSPACE: ycbcr = vekRGBtoYCbCr(truncated(1.0f), n); break;
    case RGBNorm_CSPACE: ycbcr = vekRGBtoYCbCr(truncated(fn), n); break;
    case GRAY_CSPACE: ycbcr = color3(truncInt(in.val[0]), 0, 0); break;
    case GRAYNorm_CSPACE: ycbcr = color3(truncInt(in.val[0] * fn), 0, 0); break;
    case LAB_CSPACE: ycbcr = vekRGBtoYCbCr(vekLabtoRGB(in, n), n); break;
    case LABNorm_CSPACE:
    case LABNorm2_CSPACE:
        ycbcr = vekRGBtoYCbCr(vekLabtoRGB(fcolor3(in.val[0] * fn, in.val[1] * fn, in.val[2] * fn), n), n);
        break;
    case HSV_CSPACE: ycbcr = vekRGBtoYCbCr(vekHSVtoRGB(truncated(1.0f), n), n); break;
    // WEIGHTED_YCbCr_CSPACE ends up here, although vekColorSpaceStrToColorSpace can return it.
    default: vekError("Unexpected color space", "vekConvertPixelColorSpace");
    }
    const auto asFloat = [](vekColor c, float scale) {
        return fcolor3(static_cast<float>(c.val[0]) / scale, static_cast<float>(c.val[1]) / scale,
                       static_cast<float>(c.val[2]) / scale);
    };
    switch (out_space) {
    case YCbCr_CSPACE: return asFloat(ycbcr, 1.0f);
    case YCbCrNorm_CSPACE: return asFloat(ycbcr, fn);
    case RGB_CSPACE: return asFloat(vekYCbCrtoRGB(ycbcr, n), 1.0f);
    case RGBNorm_CSPACE: return asFloat(vekYCbCrtoRGB(ycbcr, n), fn);
    case GRAY_CSPACE: return fcolor3(static_cast<float>(ycbcr.val[0]), 0.0f, 0.0f);
    case GRAYNorm_CSPACE: return fcolor3(static_cast<float>(ycbcr.val[0]) / fn, 0.0f, 0.0f);
    case LAB_CSPACE: return vekYCbCrtoLab(ycbcr, n);
    case LABNorm_CSPACE: return vekYCbCrtoLabNorm(ycbcr, n);
    case LABNorm2_CSPACE: return vekYCbCrtoLabNorm2(ycbcr, n);
    case HSV_CSPACE: return asFloat(vekRGBtoHSV(vekYCbCrtoRGB(ycbcr, n), n), 1.0f);
    default: vekError("Unexpected color space", "vekConvertPixelColorSpace");
    }
}

vekColor vekHexaColorToRGB(const char *hexa_color) {
    // The pattern demands '#' and exactly six hex digits, which is what allows the loop below to
    // index characters 1 to 6 without a length check. The null test must stay first because the
    // regex call needs a string.
    if (hexa_color == nullptr || !vekRegexMatch(hexa_color, "^#[a-fA-F0-9]{6}$")) {
        vekError("Invalid hexa color: %s\nTry: #XXXXXX", "vekHexaColorToRGB", hexa_color != nullptr ? hexa_color : "(null)");
    }
    int c[3];
    for (int i = 0; i < 3; i++) {
        // Each pair is copied and terminated so that strtol stops after two digits: "#ff7f0e"
        // yields ff, 7f and 0e, that is 255, 127 and 14.
        const char pair[3] = {hexa_color[1 + 2 * i], hexa_color[2 + 2 * i], '\0'};
        c[i] = static_cast<int>(std::strtol(pair, nullptr, 16));
    }
    return color3(c[0], c[1], c[2]);
}

// Returns six upper-case digits without a leading '#', so the text needs that prefix before
// vekHexaColorToRGB accepts it. The caller owns the string and frees it.
char *vekConvertColorToHexaColor(vekColor color) {
    for (int c : color.val) {
        // The range check keeps every channel to two digits; 256 would print as 100 and no longer
        // fit the seven-byte buffer.
        if (c < 0 || c > 255) {
            vekError("Invalid color channel %d: channels must be in [0, 255]", "vekConvertColorToHexaColor", c);
        }
    }
    char *text = allocArray<char>(7, "vekConvertColorToHexaColor");
    std::snprintf(text, 7, "%02X%02X%02X", static_cast<unsigned>(color.val[0]), static_cast<unsigned>(color.val[1]),
                  static_cast<unsigned>(color.val[2]));
    return text;
}

void vekHeatColorMapping(float value, float *red, float *green, float *blue) { heat(value, *red, *green, *blue); }

// maximum plays two parts: it scales value to 0..1 for the ramp, and it is the full level of the
// resulting channels and the normalization of the YCbCr conversion.
vekColor vekGrayScaleToBlueToRedColor(float value, float maximum) {
    float r, g, b;
    heat(value / maximum, r, g, b);
    const int n = truncInt(maximum);
    return vekRGBtoYCbCr(color3(truncInt(r * maximum), truncInt(g * maximum), truncInt(b * maximum)), n);
}

vekColorSpace vekColorSpaceStrToColorSpace(const char *text) {
    static constexpr std::pair<const char *, vekColorSpace> kNames[] = {
        {"ycbcr", YCbCr_CSPACE},          {"ycbcr_norm", YCbCrNorm_CSPACE},
        {"rgb", RGB_CSPACE},              {"rgb_norm", RGBNorm_CSPACE},
        {"gray", GRAY_CSPACE},            {"gray_norm", GRAYNorm_CSPACE},
        {"weighted_ycbcr", WEIGHTED_YCbCr_CSPACE}, {"lab", LAB_CSPACE},
        {"lab_norm", LABNorm_CSPACE},     {"lab_norm_2", LABNorm2_CSPACE},
        {"hsv", HSV_CSPACE},
    };
    // A null or unknown name falls back to YCbCr without any warning. The match is exact and
    // case-sensitive, so "RGB" is also treated as YCbCr.
    if (text == nullptr) return YCbCr_CSPACE;
    for (const auto &[name, space] : kNames) {
        if (std::strcmp(text, name) == 0) return space;
    }
    return YCbCr_CSPACE;
}

// Fills the table with random hues at full value, stored as YCbCr. The seed is the time in whole
// seconds, so calls within the same second start from the same seed. Other builders call this just
// to get a table and overwrite the colours, but the reseeding still takes place.
vekColorTable *vekCreateColorTable(int ncolors) {
    if (ncolors <= 0) vekError("Invalid num of colors: %d <= 0", "vekCreateColorTable", ncolors);
    vekColorTable *ctb = zeroedTable(ncolors, "vekCreateColorTable");
    vekRandomSeed(static_cast<unsigned>(std::time(nullptr)));
    int hue = vekRandomInteger(0, 359);
    int saturation = 255;
    for (int i = 0; i < ncolors; i++) {
        ctb->color[i] = vekRGBtoYCbCr(vekHSVtoRGB(color3(hue, saturation, 255), 255), 255);
        hue = vekRandomInteger(0, 359);
        // Saturation drops by 10 after colour 0 and then after each tenth one: colour 0 has 255,
        // colours 1 to 10 have 245, and so on. After colour 230 it would reach 15, so it goes back
        // to 255 for colour 231.
        if (i % 10 == 0) {
            saturation -= 10;
            if (saturation < 20) saturation = 255;
        }
    }
    return ctb;
}

vekColorTable *vekCreateRandomColorTable(int n_colors, int normalization_value) {
    if (n_colors <= 0) vekError("Invalid num of colors: %d <= 0", "vekCreateRandomColorTable", n_colors);
    vekColorTable *ctb = zeroedTable(n_colors, "vekCreateRandomColorTable");
    vekRandomSeed(static_cast<unsigned>(std::time(nullptr)));
    for (int i = 0; i < n_colors; i++) {
        // Three separate statements fix the order of the draws; as arguments of one call their
        // order would be unspecified and the same seed could give different colours.
        const int r = vekRandomInteger(0, normalization_value);
        const int g = vekRandomInteger(0, normalization_value);
        const int b = vekRandomInteger(0, normalization_value);
        ctb->color[i] = vekRGBtoYCbCr(color3(r, g, b), normalization_value);
    }
    return ctb;
}

// Takes the address of the caller's pointer so that it can be nulled, which makes a repeated call
// do nothing. The colour array is freed first because it is reached through the struct.
void vekDestroyColorTable(vekColorTable **ctb) {
    if (ctb == nullptr || *ctb == nullptr) return;
    std::free((*ctb)->color);
    std::free(*ctb);
    *ctb = nullptr;
}

vekFColorMatrix *vekCreateFColorMatrix(int ncolors) {
    if (ncolors <= 0) vekError("Invalid num of colors: %d <= 0", "vekCreateColorTable", ncolors);
    vekFColorMatrix *cm = allocArray<vekFColorMatrix>(1, "vekCreateFColorMatrix");
    cm->ncolors = ncolors;
    cm->color = allocArray<vekFColor>(static_cast<std::size_t>(ncolors), "vekCreateFColorMatrix");
    return cm;
}

void vekDestroyFColorMatrix(vekFColorMatrix **cm) {
    if (cm == nullptr || *cm == nullptr) return;
    std::free((*cm)->color);
    std::free(*cm);
    *cm = nullptr;
}

// Interpolates in RGB and converts each step to YCbCr afterwards. Both end colours are hit
// exactly, since t is 0 for the first entry and 1 for the last. A count of 1 only warns, which
// gradients with very few colours depend on; a count of 0 or less is refused by
// vekCreateColorTable.
vekColorTable *_vekCreateRGBGradientColorTable(vekColor begin, vekColor end, int n_colors) {
    if (n_colors < 2) vekWarning("Number of colors: %d < 2", "vekCreateRGBGradientColorTable", n_colors);
    vekColorTable *ctb = vekCreateColorTable(n_colors);
    for (int i = 0; i < n_colors; i++) {
        // A single colour would make t = 0 / 0: it is the first colour.
        const float t = n_colors > 1 ? static_cast<float>(i) / static_cast<float>(n_colors - 1) : 0.0f;
        int c[3];
        for (int k = 0; k < 3; k++) {
            // Rounds to nearest, unlike the truncation in most conversions here: halfway between 0
            // and 255 is 127.5 and becomes 128.
            c[k] = truncInt(std::round((1.0f - t) * static_cast<float>(begin.val[k]) + t * static_cast<float>(end.val[k])));
        }
        ctb->color[i] = vekRGBtoYCbCr(color3(c[0], c[1], c[2]), 255);
    }
    return ctb;
}

// Joins one gradient per pair of neighbouring anchors. With n_colors smaller than the number of
// anchors, segment is 1, start never advances, and the table ends up as a gradient between the
// last two anchors only. So ask for at least as many colours as anchors if each should appear.
vekColorTable *vekCreateGradientColorTable(const vekStrArray *hexa_colors, int n_colors) {
    vekColorTable *ctb = vekCreateColorTable(n_colors);
    const long m = hexa_colors != nullptr ? hexa_colors->n : 0;
    // With no anchors or a single one there is nothing to interpolate, and the random colours from
    // vekCreateColorTable are returned as they are.
    if (m < 2) return ctb;
    const int segment = static_cast<int>(std::ceil(static_cast<float>(n_colors) / static_cast<float>(m - 1)));
    int start = 0;
    for (long j = 0; j + 1 < m; j++) {
        // The last piece takes whatever remains, so the table is always filled to its end. For 100
        // colours and 3 anchors, segment is 50: the first piece fills entries 0 to 49, and the
        // last has length 51 and fills 49 to 99.
        const int len = j + 2 == m ? n_colors - start : segment;
        vekColorTable *part = _vekCreateRGBGradientColorTable(vekHexaColorToRGB(hexa_colors->val[j]),
                                                              vekHexaColorToRGB(hexa_colors->val[j + 1]), len);
        const int count = std::min(len, n_colors - start);
        for (int k = 0; k < count; k++) ctb->color[start + k] = part->color[k];
        vekDestroyColorTable(&part);
        // Advancing by len - 1 makes neighbouring pieces share one entry. That entry is the common
        // anchor, so it is written twice with the same colour instead of appearing twice in the
        // table.
        start += len - 1;
    }
    return ctb;
}

vekColorTable *vekGrayColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#000000", "#FFFFFF"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekIronColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#FF0000", "#FFFF00"};
    return anchoredGradient(kAnchors, n_colors);
}

// Five anchors at nine colours give pieces of three entries, which puts the anchors at entries 0,
// 2, 4, 6 and 8.
vekColorTable *vekHotColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#000000", "#8b0000", "#ffa500", "#ffff00", "#ffffff"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekRainbowColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#FF0000", "#ffed00", "#00FF00", "#00ffea", "#0020ff", "#c800ff"};
    // The count is raised to the number of anchors, so that each of the six gets an entry. A
    // caller asking for fewer receives six colours and must go by ncolors in the table, not by its
    // own argument.
    return anchoredGradient(kAnchors, std::max(n_colors, 6));
}

// With only two anchors this is a straight line through RGB, not a walk through the hues: the
// middle of three colours is (230, 0, 128).
vekColorTable *vekReverseRainbowColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#cd00ff", "#FF0000"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekHeatMapColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#0000FF", "#00FFFF", "#00FF00", "#FFFF00", "#FF0000"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekRedHotColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#000000", "#FF0000", "#FFFFFF"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekGreenHotColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#000000", "#00FF00", "#FFFFFF"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekBlueHotColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#000000", "#0000FF", "#FFFFFF"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekRedYellowHotColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#000000", "#FF0000", "#FFFF00", "#FFFFFF"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekRedToBlueColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#a60126", "#fb9c59", "#ecebd0", "#78b1d3", "#43489e"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekViridisColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#480054", "#4f307f", "#435b8d", "#347f8e",
                                               "#22a287", "#3dc36c", "#93db35", "#f3e91c"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekPlasmaColorTable(int n_colors) {
    static constexpr const char *kAnchors[] = {"#2f0087", "#6200a4", "#9200a6", "#ba2f8a",
                                               "#d85b69", "#ee8949", "#f6bd27", "#e4fa15"};
    return anchoredGradient(kAnchors, n_colors);
}

vekColorTable *vekCategory10ColorTable(int n_colors) {
    return paletteTable(kCategory10, 10, n_colors, "vekCategory10ColorTable");
}

vekColorTable *vekCategory21ColorTable(int n_colors) {
    return paletteTable(kCategory21, 21, n_colors, "vekCategory21ColorTable");
}

// Up to 21 colours come straight from the palette. Beyond that, the palette fills the first 21
// entries and a shuffled gradient the rest, so existing labels keep their colours as the table
// grows.
vekColorTable *vekCategoricalColorTable(int n_colors) {
    if (n_colors <= 21) return vekCategory21ColorTable(n_colors);
    static constexpr const char *kAnchors[] = {"#00FFFF", "#FF00FF", "#FFFF00", "#00FF00",
                                               "#FF8000", "#008080", "#800080"};
    vekColorTable *ctb = vekCreateColorTable(n_colors);
    for (int i = 0; i < 21; i++) ctb->color[i] = vekRGBtoYCbCr(vekHexaColorToRGB(kCategory21[i]), 255);
    const int rest = n_colors - 21;
    // rest is at least 1 here, because smaller tables have already returned. The gradient must be
    // built before the shuffle, since building it resets the random generator.
    vekColorTable *gradient = anchoredGradient(kAnchors, rest); // reseeds with the time
    vekIntArray *order = vekIntRange(0, rest - 1, 1);
    // Shuffling the indices 0..rest-1 uses each gradient entry once and separates neighbours that
    // would look almost alike.
    vekShuffleIntArray(order->val, rest);
    for (int i = 0; i < rest; i++) ctb->color[21 + i] = gradient->color[order->val[i]];
    vekDestroyIntArray(&order);
    vekDestroyColorTable(&gradient);
    return ctb;
}

vekColorTable *vekBlueToRedColorTable(int ncolors) {
    if (ncolors < 7) vekError("It requires at least seven colors", "vekBlueToRedColorTable");
    vekColorTable *ctb = vekCreateColorTable(ncolors);
    if (ncolors > 50) {
        for (int i = 0; i < ncolors; i++) {
            ctb->color[i] = vekGrayScaleToBlueToRedColor(static_cast<float>(i), static_cast<float>(ncolors));
        }
        return ctb;
    }
    // Places the four anchors at roughly equal distances: 10 colours give positions 0, 3, 6 and 9.
    // The minimum of seven colours keeps these positions distinct, so q - p below is never 0.
    const int pos[4] = {0, ncolors / 3, 2 * ncolors / 3, ncolors - 1};
    const vekColor anchor[4] = {color3(0, 183, 255), color3(0, 169, 6), color3(255, 255, 0), color3(173, 0, 20)};
    for (int s = 0; s < 3; s++) {
        const int p = pos[s], q = pos[s + 1];
        // Each stretch stops just before its end anchor, which the next stretch writes as its own
        // start. The final anchor has no following stretch and is therefore set separately after
        // the loops.
        for (int k = 0; k < q - p; k++) {
            const float frac = static_cast<float>(k) / static_cast<float>(q - p);
            int c[3];
            for (int ch = 0; ch < 3; ch++) {
                const float a = static_cast<float>(anchor[s].val[ch]);
                c[ch] = truncInt(a + frac * (static_cast<float>(anchor[s + 1].val[ch]) - a));
            }
            ctb->color[p + k] = color3(c[0], c[1], c[2]);
        }
    }
    ctb->color[ncolors - 1] = anchor[3];
    return ctb;
}

// Samples the heat ramp from 0 to 1 at intervals of step and keeps the colours as RGB scaled by
// normalization_value. Callers must be ready for a null result when step is 0, negative or NaN; a
// step above 1 only draws a warning and gives a single colour.
vekColorTable *vekCreateHeatMapColorTable(int normalization_value, float step) {
    if (!(step > 0.0f && step <= 1.0f)) {
        vekWarning("delta must be between (0.0 - 1.0]", "vekCreateHeatMapColorTable");
        if (!(step > 0.0f)) return nullptr; // no table can be stepped through
    }
    // The extra 1 counts both ends of the ramp: a step of 0.25 gives 4 + 1 = 5 colours, at 0,
    // 0.25, 0.5, 0.75 and 1.
    const int size = truncInt(1.0f / step + 1.0f);
    vekColorTable *ctb = zeroedTable(size, "vekCreateHeatMapColorTable");
    const float fn = static_cast<float>(normalization_value);
    float value = 0.0f;
    // value is a running float sum, so it can drift from the exact multiple of step. The test on k
    // bounds the writes, and an entry the ramp does not reach keeps the zeros from zeroedTable.
    for (int k = 0; k < size && value <= 1.0f; k++, value += step) {
        float r, g, b;
        heat(value, r, g, b);
        ctb->color[k] = color3(truncInt(r * fn), truncInt(g * fn), truncInt(b * fn));
    }
    return ctb;
}

// Overwrites the table in place, and nothing in it records the colour space: a second call would
// treat the YCbCr values as RGB and convert them again.
void vekConvertRGBColorTableToYCbCrColorTable(vekColorTable *colorTable_rgb, int normalization_value) {
    requireColorTable(colorTable_rgb, "vekConvertRGBColorTableToYCbCrColorTable");
    for (int i = 0; i < colorTable_rgb->ncolors; i++) {
        colorTable_rgb->color[i] = vekRGBtoYCbCr(colorTable_rgb->color[i], normalization_value);
    }
}

// Leaves the input as it is and returns a new table that the caller destroys.
vekColorTable *vekConvertYCbCrColorTableToRGBColorTable(const vekColorTable *ctb, int normalization_value) {
    requireColorTable(ctb, "vekConvertYCbCrColorTableToRGBColorTable");
    vekColorTable *rgb = zeroedTable(ctb->ncolors, "vekConvertYCbCrColorTableToRGBColorTable");
    const int n = ctb->ncolors;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // The iterations can run in parallel because each reads and writes only its own index.
    for (int i = 0; i < n; i++) rgb->color[i] = vekYCbCrtoRGB(ctb->color[i], normalization_value);
    return rgb;
}

// Orders values coarse to fine by taking the middle of an interval, then the middles of its
// halves, level by level. Seven values are visited as indices 3, 1, 5, 0, 2, 4, 6, so any leading
// part of the output is spread over the range. Results go to out[1] through out[n]: out needs n +
// 1 elements, and out[0] is left untouched.
void vekBFSColorTicks(const float *values, int n, float *out) {
    if (n <= 0) return;
    // Every interval taken writes one value and queues at most two more: 2n + 1 slots suffice.
    const std::size_t room = 2 * static_cast<std::size_t>(n) + 1;
    Buffer<std::pair<int, int>> queue(allocArray<std::pair<int, int>>(room, "vekBFSColorTicks"));
    std::size_t head = 0, tail = 0;
    queue[tail++] = {0, n - 1};
    int next = 1;
    while (head < tail) {
        const auto [lo, hi] = queue[head++];
        // Halves are queued without checking whether they are empty; an empty one is dropped here
        // and writes nothing.
        if (lo > hi) continue;
        const int mid = (lo + hi) / 2;
        out[next++] = values[mid];
        queue[tail++] = {lo, mid - 1};
        queue[tail++] = {mid + 1, hi};
    }
}

// Collects the distinct colours obtained by putting the given values into the channels and
// switching channels off by mask. A single value of 255 yields seven colours, so n must be at
// least 7 for it. When fewer than n are found, the remaining entries are not written here. The
// caller frees the array.
vekColor *vekGetAllColors(int n, const vekIntArray *values) {
    // The mask order sets the order of the result, since a colour is stored the first time it
    // turns up.
    static constexpr int kMasks[7][3] = {{1, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    vekColor *colors = allocArray<vekColor>(n > 0 ? static_cast<std::size_t>(n) : 0, "vekGetAllColors");
    const long m = values->n;
    vekDict *seen = vekCreateDict();
    seen->owns_elements = true;
    int count = 0;
    for (long j = 0; j < m; j++) {
        for (long k = 0; k < m; k++) {
            for (long l = 0; l < m; l++) {
                for (const auto &mask : kMasks) {
                    const vekColor c = color3(values->val[j] * mask[0], values->val[k] * mask[1], values->val[l] * mask[2]);
                    char key[48];
                    std::snprintf(key, sizeof key, "%d%d%d", c.val[0], c.val[1], c.val[2]);
                    if (vekDictContainGKey(vekInitStrGVal(key), seen, nullptr)) continue;
                    // Checked only for a colour not seen before, so repeats after the array is
                    // full do no harm. Both allocations are released before the error is raised.
                    if (count == n) {
                        vekDestroyDict(&seen);
                        std::free(colors);
                        vekError("More color combinations than the %d colors asked for", "vekGetAllColors", n);
                    }
                    vekInsertKeyValIntoDict(vekInitStrGVal(key), vekInitBoolGVal(true), seen);
                    colors[count++] = c;
                }
            }
        }
    }
    vekDestroyDict(&seen);
    return colors;
}

} // extern "C"
