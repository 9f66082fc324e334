/*
 * Checks colour conversions between RGB, studio-swing YCbCr, BT.2020, HSV and Lab, and the colour
 * tables built on them, against worked numbers, reference formulas and other calls of the same
 * library. Colours are first flattened to vectors of three numbers, so one equality covers the
 * three channels. Many tables sit in a small owner that destroys them at the end of the scope;
 * expected gradient entries are written as RGB text and converted to YCbCr, the form those tables
 * store. Tests that rely on the clock-seeded generator start again when the second changes under
 * them.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "vekColor.h"
#include "vekCommon.h"
#include "vek_test.hpp"

namespace colors {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

// Drops alpha, so a comparison through ch says nothing about it; the one test that cares about
// alpha reads the field directly.
std::vector<int> ch(vekColor c) { return {c.val[0], c.val[1], c.val[2]}; }
std::vector<int> ch(int a, int b, int c) { return {a, b, c}; }

// Sole owner of a colour table. ASSERT macros return from the test at once, and the destructor
// still releases the table then. Copying is deleted because two owners would destroy the same
// table twice.
struct Table {
    vekColorTable *t;
    explicit Table(vekColorTable *table) : t(table) {}
    ~Table() { vekDestroyColorTable(&t); }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    vekColorTable *operator->() const { return t; }
};

// Palette anchors are given as RGB text while the gradient and categorical tables hold YCbCr at
// normalisation value 255, so an expected entry has to pass through both conversions.
vekColor ycbcrOfHex(const char *hex) { return vekRGBtoYCbCr(vekHexaColorToRGB(hex), 255); }

} // namespace

// Black maps to the bottom of studio swing, Y = 16, and white to the top, Y = 235. White gets Cr =
// 127 and not the neutral 128 because the conversion truncates a value just below 128; the way
// back below starts from that same 127.
TEST(Color, StudioSwingWorkedValues) {
    const struct {
        std::vector<int> rgb, ycbcr;
    } cases[] = {
        {{0, 0, 0}, {16, 128, 128}},
        {{255, 255, 255}, {235, 128, 127}},
        {{255, 0, 0}, {81, 90, 239}},
    };
    for (const auto &c : cases) {
        const vekColor y = vekRGBtoYCbCr(vekRGBColor(c.rgb[0], c.rgb[1], c.rgb[2]), 255);
        EXPECT_EQ(ch(y), c.ycbcr);
        EXPECT_EQ(y.alpha, 0.0f);
    }
    // Truncation, not rounding, on the way back.
    EXPECT_EQ(ch(vekYCbCrtoRGB(vekRGBColor(235, 128, 127), 255)), ch(253, 255, 255));
    // Y = 16 with both chroma channels at 128 is the zero point of the inverse, so black survives
    // the round trip exactly, while white above comes back with red at 253.
    EXPECT_EQ(ch(vekYCbCrtoRGB(vekRGBColor(16, 128, 128), 255)), ch(0, 0, 0));
    // The offsets scale with N; results are clamped to 0..N.
    EXPECT_EQ(vekRGBtoYCbCr(vekRGBColor(0, 0, 0), 4095).val[0], 256);
    // All channels at 0 lie far below the offsets. Red and blue come out negative and are clamped
    // to 0, while the negative chroma raises green to 135.
    EXPECT_EQ(ch(vekYCbCrtoRGB(vekRGBColor(0, 0, 0), 255)), ch(0, 135, 0));
}

// The grid has 18 levels per channel, since 255 = 17 * 15, so both ends of the range and their
// mixtures are covered without visiting all 16.7 million colours.
TEST(Color, StudioSwingRoundTripStaysClose) {
    // Eight bits of RGB squeezed into studio swing and back lose a few levels: truncating Y and the
    // chroma costs up to 1.16 and 2.02 levels, and the final truncation one more.
    for (int r = 0; r < 256; r += 15) {
        for (int g = 0; g < 256; g += 15) {
            for (int b = 0; b < 256; b += 15) {
                const vekColor back = vekYCbCrtoRGB(vekRGBtoYCbCr(vekRGBColor(r, g, b), 255), 255);
                // The losses add up to 1.16 + 2.02 + 1 = 4.18 levels, so a bound of 5 holds with a
                // little room and still catches a wrong coefficient or offset.
                EXPECT_LE(std::abs(back.val[0] - r), 5);
                EXPECT_LE(std::abs(back.val[1] - g), 5);
                EXPECT_LE(std::abs(back.val[2] - b), 5);
            }
        }
    }
}

// The two trailing arguments are the bit depth of the input and that of the output. Offsets grow
// by a factor of 2 for each extra bit: black is 16 at 8 bits, 16 * 4 = 64 at 10 bits and 16 * 256
// = 4096 at 16 bits, and neutral chroma goes from 128 to 512 and 32768 likewise.
TEST(Color, BT2020) {
    EXPECT_EQ(ch(vekRGBtoYCbCrBT2020(vekRGBColor(0, 0, 0), 8, 8)), ch(16, 128, 128));
    EXPECT_EQ(ch(vekRGBtoYCbCrBT2020(vekRGBColor(0, 0, 0), 8, 10)), ch(64, 512, 512));
    EXPECT_EQ(ch(vekRGBtoYCbCrBT2020(vekRGBColor(0, 0, 0), 8, 16)), ch(4096, 32768, 32768));
    // Here the 12-bit side is the input: 3760 = 235 * 16 and 2048 = 128 * 16, which is white in
    // 12-bit studio swing and must give full 8-bit white.
    EXPECT_EQ(ch(vekYCbCrBT2020toRGB(vekRGBColor(3760, 2048, 2048), 12, 8)), ch(255, 255, 255));
    // Pure blue has Cb' above 0.5 and is clamped to the top of the chroma range.
    EXPECT_EQ(vekRGBtoYCbCrBT2020(vekRGBColor(0, 0, 255), 8, 8).val[1], 128 + 112);
    for (int depth : {8, 10, 12, 16}) {
        for (const auto &rgb : {ch(200, 30, 90), ch(10, 250, 128), ch(128, 128, 128)}) {
            const vekColor y = vekRGBtoYCbCrBT2020(vekRGBColor(rgb[0], rgb[1], rgb[2]), 8, depth);
            const vekColor back = vekYCbCrBT2020toRGB(y, depth, 8);
            // With 8-bit YCbCr in the middle the quantisation costs up to 4 levels; from 10 bits
            // on the intermediate is finer than the 8-bit result, so one level is enough.
            for (int k = 0; k < 3; k++) EXPECT_LE(std::abs(back.val[k] - rgb[k]), depth == 8 ? 4 : 1) << depth;
        }
    }
    // Depth 9 is refused as an output depth here and depth 14 as an input depth below, so both
    // positions are validated, and the message carries the name of the function that was called.
    EXPECT_EQ(fatalOf([] { vekRGBtoYCbCrBT2020(vekRGBColor(1, 2, 3), 8, 9); }),
              "vekRGBtoYCbCrBT2020: Bit depth not specified in BT.2020");
    EXPECT_EQ(fatalOf([] { vekYCbCrBT2020toRGB(vekRGBColor(1, 2, 3), 14, 8); }),
              "vekYCbCrBT2020toRGB: Bit depth not specified in BT.2020");
}

// V is not the largest channel but the weighted brightness, truncated: red gives 0.299 * 255 =
// 76.2, so 76, green 149 and blue 29. Going back, 76 is taken as the largest channel, so pure red
// returns as (76, 0, 0); code that needs saturated colours back must not rely on this pair of
// functions.
TEST(Color, HSVValueIsTheLuminance) {
    // Red is reported with hue 360 and not 0, which leaves hue 0 to the greys. The inverse accepts
    // both 0 and 360 as red.
    EXPECT_EQ(ch(vekRGBtoHSV(vekRGBColor(255, 0, 0), 255)), ch(360, 255, 76));
    EXPECT_EQ(ch(vekRGBtoHSV(vekRGBColor(0, 255, 0), 255)), ch(120, 255, 149));
    EXPECT_EQ(ch(vekRGBtoHSV(vekRGBColor(0, 0, 255), 255)), ch(240, 255, 29));
    EXPECT_EQ(ch(vekRGBtoHSV(vekRGBColor(90, 90, 90), 255)), ch(0, 0, 90));
    // Hue 360 maps back to red; the value channel is the luminance, so only greys come back whole.
    EXPECT_EQ(ch(vekHSVtoRGB(vekRGBColor(360, 255, 76), 255)), ch(76, 0, 0));
    EXPECT_EQ(ch(vekHSVtoRGB(vekRGBColor(0, 255, 255), 255)), ch(255, 0, 0));
    EXPECT_EQ(ch(vekHSVtoRGB(vekRGBColor(120, 255, 255), 255)), ch(0, 255, 0));
    EXPECT_EQ(ch(vekHSVtoRGB(vekRGBColor(240, 255, 255), 255)), ch(0, 0, 255));
    EXPECT_EQ(ch(vekHSVtoRGB(vekRGBColor(60, 255, 255), 255)), ch(255, 255, 0));
    // With saturation 0 the hue has no influence, so the arbitrary hue 77 still gives a grey of
    // the value channel.
    EXPECT_EQ(ch(vekHSVtoRGB(vekRGBColor(77, 0, 90), 255)), ch(90, 90, 90));
    for (int g = 0; g < 256; g += 17) EXPECT_EQ(ch(vekHSVtoRGB(vekRGBtoHSV(vekRGBColor(g, g, g), 255), 255)), ch(g, g, g));
}

TEST(Color, LabOfLinearAndGammaRGB) {
    const vekFColor black = vekYCbCrtoLab(vekRGBColor(16, 128, 128), 255);
    EXPECT_NEAR(black.val[0], 0.0f, 1e-4f);
    EXPECT_NEAR(black.val[1], 0.0f, 1e-4f);
    EXPECT_NEAR(black.val[2], 0.0f, 1e-4f);
    // (235, 128, 128) is RGB white: L 100 and a neutral a, b.
    const vekFColor white = vekYCbCrtoLab(vekRGBColor(235, 128, 128), 255);
    EXPECT_NEAR(white.val[0], 100.0f, 0.01f);
    EXPECT_NEAR(white.val[1], 0.0f, 0.05f);
    EXPECT_NEAR(white.val[2], 0.0f, 0.05f);
    // sRGB red: the textbook (53.24, 80.09, 67.20).
    const vekFColor red = vekRGBtoLabNorm(vekRGBColor(255, 0, 0), 255);
    EXPECT_NEAR(red.val[0], 53.24f, 0.05f);
    EXPECT_NEAR(red.val[1], 80.09f, 0.1f);
    EXPECT_NEAR(red.val[2], 67.20f, 0.1f);
    // Greys: L = 116 cbrt(Y) - 16 of the linear value, or of the value with the sRGB gamma removed.
    // Neutral chroma (128, 128) gives R = G = B exactly.
    for (int g : {40, 128, 200}) {
        const vekColor y = vekRGBColor(g, 128, 128);
        // The grey level is read back from the library's own RGB conversion, so the truncation
        // there is part of the reference as well. For g = 40, (40 - 16) * 255 / 219 = 27.9 becomes
        // 27 and c = 0.106.
        const double c = vekYCbCrtoRGB(y, 255).val[0] / 255.0;
        const vekFColor lin = vekYCbCrtoLab(y, 255), srgb = vekYCbCrtoLabNorm(y, 255);
        EXPECT_NEAR(lin.val[0], 116 * std::cbrt(c) - 16, 0.02) << g;
        // The cube root formula holds above a linear value of about 0.0089. The darkest sample
        // gives ((0.106 + 0.055) / 1.055) ^ 2.4 = 0.011, just above that limit; a darker grey
        // would fall on the linear segment of Lab and need another reference.
        EXPECT_NEAR(srgb.val[0], 116 * std::cbrt(std::pow((c + 0.055) / 1.055, 2.4)) - 16, 0.02) << g;
        EXPECT_NEAR(lin.val[1], 0.0f, 0.05f);
        EXPECT_NEAR(srgb.val[2], 0.0f, 0.05f);
    }

    // This variant shifts and scales Lab into 0..1. For white, a and b are 0, so what remains is
    // the shift over the range: 86.18 / 184.44 = 0.467 for a and 107.87 / 202.35 = 0.533 for b.
    const vekFColor n2 = vekYCbCrtoLabNorm2(vekRGBColor(235, 128, 128), 255);
    EXPECT_NEAR(n2.val[0], 1.0f, 1e-3f);
    EXPECT_NEAR(n2.val[1], 86.182236f / 184.44085f, 1e-3f);
    EXPECT_NEAR(n2.val[2], 107.867744f / 202.349426f, 1e-3f);
}

TEST(Color, LabToRGBInvertsTheLinearConversion) {
    for (int r = 0; r < 256; r += 51) {
        for (int g = 0; g < 256; g += 51) {
            for (int b = 0; b < 256; b += 51) {
                // The reference is the RGB decoded from the same YCbCr value, not the original r,
                // g, b. Otherwise the loss of the studio-swing step would be charged to the Lab
                // conversion and a tolerance of 2 would be too tight.
                const vekColor rgb = vekYCbCrtoRGB(vekRGBtoYCbCr(vekRGBColor(r, g, b), 255), 255);
                const vekColor back = vekLabtoRGB(vekYCbCrtoLab(vekRGBtoYCbCr(vekRGBColor(r, g, b), 255), 255), 255);
                for (int k = 0; k < 3; k++) EXPECT_LE(std::abs(back.val[k] - rgb.val[k]), 2) << r << " " << g << " " << b;
            }
        }
    }
    // Quantised Lab covers 0..N and comes back within one quantisation step.
    const vekFColor lab = vekRGBtoLabNorm(vekRGBColor(30, 200, 90), 255);
    const vekColor q = vekLabtoQLab(lab, 255);
    for (int k = 0; k < 3; k++) EXPECT_TRUE(q.val[k] >= 0 && q.val[k] <= 255);
    const vekFColor back = vekQLabToLab(q, 255);
    // One quantisation step is the range of the component divided by 255, for instance 184.44 /
    // 255 = 0.72 for a, which is the most that truncation can lose.
    EXPECT_NEAR(back.val[0], lab.val[0], 99.998337f / 255);
    EXPECT_NEAR(back.val[1], lab.val[1], 184.44085f / 255);
    EXPECT_NEAR(back.val[2], lab.val[2], 202.349426f / 255);
    // Quantising truncates: a = 0 lands at 0.4673 * 255 = 119.2, so 119, and b = 0 at 0.5331 * 255
    // = 135.9, which gives 135 and not 136.
    EXPECT_EQ(ch(vekLabtoQLab(vekFColor{{100.0f, 0.0f, 0.0f}}, 255)), ch(255, 119, 135));
}

// A conversion between two different spaces first turns the source into integer YCbCr and then
// into the target, so the expected values are built by chaining the single conversions in that
// order. Exact float equality works because both sides do the same integer steps. Equal source and
// target spaces skip the detour, which is why red comes back unchanged in the first check.
TEST(Color, PixelConversionThroughYCbCr) {
    const vekFColor red{{255, 0, 0}};
    const vekColor redY = vekRGBtoYCbCr(vekRGBColor(255, 0, 0), 255);
    const auto fc = [](vekColor c, float scale) {
        return std::vector<float>{c.val[0] / scale, c.val[1] / scale, c.val[2] / scale};
    };
    const auto v = [](vekFColor c) { return std::vector<float>{c.val[0], c.val[1], c.val[2]}; };
    EXPECT_EQ(v(vekConvertPixelColorSpace(red, RGB_CSPACE, RGB_CSPACE, 255)), v(red));
    EXPECT_EQ(v(vekConvertPixelColorSpace(red, RGB_CSPACE, YCbCr_CSPACE, 255)), fc(redY, 1));
    EXPECT_EQ(v(vekConvertPixelColorSpace(red, RGB_CSPACE, YCbCrNorm_CSPACE, 255)), fc(redY, 255));
    EXPECT_EQ(v(vekConvertPixelColorSpace(red, RGB_CSPACE, GRAY_CSPACE, 255)), (std::vector<float>{81, 0, 0}));
    EXPECT_EQ(v(vekConvertPixelColorSpace(red, RGB_CSPACE, GRAYNorm_CSPACE, 255)),
              (std::vector<float>{81.0f / 255, 0, 0}));
    // The HSV is that of red after a trip through YCbCr, not of the pure (255, 0, 0); using the
    // original red here would compare with a different colour.
    EXPECT_EQ(v(vekConvertPixelColorSpace(red, RGB_CSPACE, HSV_CSPACE, 255)),
              fc(vekRGBtoHSV(vekYCbCrtoRGB(redY, 255), 255), 1));
    EXPECT_EQ(v(vekConvertPixelColorSpace(red, RGB_CSPACE, LAB_CSPACE, 255)), v(vekYCbCrtoLab(redY, 255)));
    EXPECT_EQ(v(vekConvertPixelColorSpace(red, RGB_CSPACE, LABNorm_CSPACE, 255)), v(vekYCbCrtoLabNorm(redY, 255)));
    EXPECT_EQ(v(vekConvertPixelColorSpace(red, RGB_CSPACE, LABNorm2_CSPACE, 255)), v(vekYCbCrtoLabNorm2(redY, 255)));
    EXPECT_EQ(v(vekConvertPixelColorSpace(vekFColor{{1.0f, 0, 0}}, RGBNorm_CSPACE, YCbCr_CSPACE, 255)), fc(redY, 1));
    // Fractional YCbCr input is truncated before use: (81.7, 90.2, 239.9) becomes (81, 90, 239),
    // which is exactly redY. Rounding would give 82 and 240 and fail.
    EXPECT_EQ(v(vekConvertPixelColorSpace(vekFColor{{81.7f, 90.2f, 239.9f}}, YCbCr_CSPACE, RGBNorm_CSPACE, 255)),
              fc(vekYCbCrtoRGB(redY, 255), 255));
    EXPECT_EQ(v(vekConvertPixelColorSpace(vekFColor{{360, 255, 76}}, HSV_CSPACE, YCbCr_CSPACE, 255)),
              fc(vekRGBtoYCbCr(vekRGBColor(76, 0, 0), 255), 1));
    // A grey source has zero chroma.
    EXPECT_EQ(v(vekConvertPixelColorSpace(vekFColor{{0.5f, 9, 9}}, GRAYNorm_CSPACE, YCbCr_CSPACE, 255)),
              (std::vector<float>{127, 0, 0}));
    const vekFColor labRed = vekRGBtoLabNorm(vekRGBColor(255, 0, 0), 255);
    // A Lab source is decoded to RGB, encoded to YCbCr and decoded again, even though the target
    // is RGB, so the losses of the YCbCr step appear in the result.
    EXPECT_EQ(v(vekConvertPixelColorSpace(labRed, LAB_CSPACE, RGB_CSPACE, 255)),
              fc(vekYCbCrtoRGB(vekRGBtoYCbCr(vekLabtoRGB(labRed, 255), 255), 255), 1));

    // The weighted space is refused as a source and the undefined one as a target; both are fatal
    // and no fallback space is used.
    EXPECT_EQ(fatalOf([] { vekConvertPixelColorSpace(vekFColor{{0, 0, 0}}, WEIGHTED_YCbCr_CSPACE, RGB_CSPACE, 255); }),
              "vekConvertPixelColorSpace: Unexpected color space");
    EXPECT_EQ(fatalOf([] { vekConvertPixelColorSpace(vekFColor{{0, 0, 0}}, RGB_CSPACE, UNDEFINED_CSPACE, 255); }),
              "vekConvertPixelColorSpace: Unexpected color space");

    // Unlike the general conversion, vekRGBTo starts from an integer RGB colour and goes to HSV
    // directly, so red keeps its exact (360, 255, 76). Lab is not among its targets and ends in a
    // fatal error.
    EXPECT_EQ(v(vekRGBTo(vekRGBColor(255, 0, 0), 255, YCbCr_CSPACE)), fc(redY, 1));
    EXPECT_EQ(v(vekRGBTo(vekRGBColor(255, 0, 0), 255, RGB_CSPACE)), v(red));
    EXPECT_EQ(v(vekRGBTo(vekRGBColor(255, 0, 0), 255, HSV_CSPACE)), (std::vector<float>{360, 255, 76}));
    EXPECT_EQ(fatalOf([] { vekRGBTo(vekRGBColor(255, 0, 0), 255, LAB_CSPACE); }),
              "vekRGBTo: Required Color Space not supported yet!");
}

// The match is case-sensitive, so "LAB" counts as unknown. Unknown, empty and null names all yield
// YCbCr without an error, which means a misspelt name in a caller goes unnoticed.
TEST(Color, SpaceNames) {
    const struct {
        const char *text;
        vekColorSpace space;
    } cases[] = {{"ycbcr", YCbCr_CSPACE},   {"ycbcr_norm", YCbCrNorm_CSPACE}, {"rgb", RGB_CSPACE},
                 {"rgb_norm", RGBNorm_CSPACE}, {"gray", GRAY_CSPACE},        {"gray_norm", GRAYNorm_CSPACE},
                 {"weighted_ycbcr", WEIGHTED_YCbCr_CSPACE}, {"lab", LAB_CSPACE}, {"lab_norm", LABNorm_CSPACE},
                 {"lab_norm_2", LABNorm2_CSPACE}, {"hsv", HSV_CSPACE},        {"LAB", YCbCr_CSPACE},
                 {"xyz", YCbCr_CSPACE},     {"", YCbCr_CSPACE},             {nullptr, YCbCr_CSPACE}};
    // The null entry needs its own label, since streaming a null char pointer is not allowed.
    for (const auto &c : cases) EXPECT_EQ(vekColorSpaceStrToColorSpace(c.text), c.space) << (c.text ? c.text : "null");
}

// Digits may be in either case, but the text must be a # followed by exactly six hexadecimal
// digits. The rejected texts cover one digit too few, a missing #, one digit too many, a letter
// that is no digit, a leading blank and the empty text.
TEST(Color, HexadecimalTexts) {
    EXPECT_EQ(ch(vekHexaColorToRGB("#fF8000")), ch(255, 128, 0));
    EXPECT_EQ(ch(vekHexaColorToRGB("#1F77B4")), ch(31, 119, 180));
    for (const char *bad : {"#FF800", "FF8000", "#FF80001", "#GG8000", " #FF8000", ""}) {
        EXPECT_EQ(fatalOf([&] { vekHexaColorToRGB(bad); }),
                  std::string("vekHexaColorToRGB: Invalid hexa color: ") + bad + "\nTry: #XXXXXX");
    }
    // The library returns an allocated string that the caller frees, so it is copied first. The
    // text has upper-case digits, two per channel (8 becomes 08), and no leading #, so it needs
    // one before it can go back into vekHexaColorToRGB.
    const auto hex = [](int r, int g, int b) {
        char *t = vekConvertColorToHexaColor(vekRGBColor(r, g, b));
        std::string s = t;
        std::free(t);
        return s;
    };
    EXPECT_EQ(hex(255, 8, 0), "FF0800");
    EXPECT_EQ(hex(0, 0, 0), "000000");
    EXPECT_EQ(hex(31, 119, 180), "1F77B4");
    EXPECT_EQ(fatalOf([] { vekConvertColorToHexaColor(vekRGBColor(256, 0, 0)); }),
              "vekConvertColorToHexaColor: Invalid color channel 256: channels must be in [0, 255]");
    EXPECT_EQ(fatalOf([] { vekConvertColorToHexaColor(vekRGBColor(0, -1, 0)); }),
              "vekConvertColorToHexaColor: Invalid color channel -1: channels must be in [0, 255]");
}

// Observes the real end of the process: EXPECT_EXIT runs the call in a child and checks exit code
// 255 and the full text on the error stream, where the function name stands on a line of its own.
TEST(ColorDeathTest, BadHexEndsTheProcess) {
    EXPECT_EXIT(vekHexaColorToRGB("#12345"), ::testing::ExitedWithCode(255),
                "Error in vekHexaColorToRGB: \nInvalid hexa color: #12345\nTry: #XXXXXX");
}

TEST(Color, HeatColours) {
    const struct {
        float v;
        std::vector<float> rgb;
    } cases[] = {{0.0f, {0, 0, 1}}, {0.25f, {0, 1, 1}}, {0.5f, {0, 1, 0}}, {0.75f, {1, 1, 0}}, {1.0f, {1, 0, 0}},
                 {0.125f, {0, 0.5f, 1}}};
    for (const auto &c : cases) {
        // Starting at -1, outside the 0..1 range of the results, makes an output that was not
        // written show up as a mismatch.
        float r = -1, g = -1, b = -1;
        vekHeatColorMapping(c.v, &r, &g, &b);
        EXPECT_EQ((std::vector<float>{r, g, b}), c.rgb) << c.v;
    }
    // Blue-to-red colours: the heat colour of value / maximum at normalisation value maximum.
    EXPECT_EQ(ch(vekGrayScaleToBlueToRedColor(100, 100)), ch(vekRGBtoYCbCr(vekRGBColor(100, 0, 0), 100)));
    // 50 / 100 = 0.5 is pure green in the heat scale; it is scaled by the maximum to (0, 100, 0)
    // and then encoded with 100 as the normalisation value.
    EXPECT_EQ(ch(vekGrayScaleToBlueToRedColor(50, 100)), ch(vekRGBtoYCbCr(vekRGBColor(0, 100, 0), 100)));

    // A step of 0.25 needs 1 / 0.25 + 1 = 5 entries to include both ends. The entries are plain
    // RGB scaled to 255, without the YCbCr encoding that the gradient tables use.
    Table quarter(vekCreateHeatMapColorTable(255, 0.25f));
    ASSERT_EQ(quarter->ncolors, 5);
    const std::vector<std::vector<int>> expected = {ch(0, 0, 255), ch(0, 255, 255), ch(0, 255, 0), ch(255, 255, 0),
                                                    ch(255, 0, 0)};
    for (int i = 0; i < 5; i++) EXPECT_EQ(ch(quarter->color[i]), expected[i]) << i;

    // 0.1 summed ten times in single precision exceeds 1: the last of the 11 entries is not written.
    Table tenth(vekCreateHeatMapColorTable(255, 0.1f));
    ASSERT_EQ(tenth->ncolors, 11);
    EXPECT_EQ(ch(tenth->color[0]), ch(0, 0, 255));
    // The last entry keeps its zeros, so the table ends in black and not in red; the entry before
    // it is the last real colour.
    EXPECT_EQ(ch(tenth->color[10]), ch(0, 0, 0));

    std::string out = stdoutOf([] {
        vekColorTable *none = vekCreateHeatMapColorTable(255, 0.0f);
        EXPECT_EQ(none, nullptr);
        none = vekCreateHeatMapColorTable(255, -0.5f);
        EXPECT_EQ(none, nullptr);
    });
    EXPECT_EQ(out, "\nWarning in vekCreateHeatMapColorTable: \ndelta must be between (0.0 - 1.0]\n"
                       "\nWarning in vekCreateHeatMapColorTable: \ndelta must be between (0.0 - 1.0]\n");
    vekColorTable *big = nullptr;
    // A step above 1 prints the same warning as a step of 0 or less but still returns a table,
    // here with the single colour of value 0. The warning alone therefore does not tell a caller
    // that the result is null.
    out = stdoutOf([&] { big = vekCreateHeatMapColorTable(255, 1.5f); });
    EXPECT_NE(out.find("delta must be between (0.0 - 1.0]"), std::string::npos);
    ASSERT_EQ(big->ncolors, 1);
    EXPECT_EQ(ch(big->color[0]), ch(0, 0, 255));
    vekDestroyColorTable(&big);
}

TEST(ColorTable, RandomTablesAndTheirErrors) {
    // Two tables within the same second are equal (the generator is reseeded with the time).
    for (int attempt = 0; attempt < 5; attempt++) {
        const std::time_t before = std::time(nullptr);
        Table a(vekCreateColorTable(30)), b(vekCreateColorTable(30));
        // If the clock moved on, the two tables may come from different seeds and say nothing, so
        // the attempt is dropped.
        if (std::time(nullptr) != before) continue;
        for (int i = 0; i < 30; i++) EXPECT_EQ(ch(a->color[i]), ch(b->color[i])) << i;
        // Saturation 255 for colour 0, 245 for colours 1 to 10, 235 for 11 to 20, 225 for 21 to 29.
        for (int i = 0; i < 30; i++) {
            // Saturation is a property of the RGB form, so it is measured after decoding. The
            // tolerance of 8 absorbs the integer losses of the encoding and decoding.
            const vekColor rgb = vekYCbCrtoRGB(a->color[i], 255);
            const int mx = std::max({rgb.val[0], rgb.val[1], rgb.val[2]});
            const int mn = std::min({rgb.val[0], rgb.val[1], rgb.val[2]});
            const double s = 255.0 * (mx - mn) / mx;
            // Integer division forms the groups: i = 1 and i = 10 both give 1 and so 245, i = 11
            // gives 20 / 10 = 2 and so 235, and i = 21 gives 3 and so 225.
            const double expected = i == 0 ? 255 : 255 - 10 * ((i + 9) / 10);
            EXPECT_NEAR(s, expected, 8.0) << i;
        }
        break;
    }
    // R, G and B of each colour are drawn in that order from the generator seeded with the time.
    for (int attempt = 0; attempt < 5; attempt++) {
        const std::time_t before = std::time(nullptr);
        // The draws are taken before the table is made. The table function then reseeds with the
        // same second and repeats them, which holds as long as the time check below passes.
        vekRandomSeed(static_cast<unsigned>(before));
        int expected[3];
        for (int &e : expected) e = vekRandomInteger(0, 4095);
        Table random(vekCreateRandomColorTable(3, 4095));
        if (std::time(nullptr) != before) continue;
        EXPECT_EQ(ch(random->color[0]), ch(vekRGBtoYCbCr(vekRGBColor(expected[0], expected[1], expected[2]), 4095)));
        break;
    }

    EXPECT_EQ(fatalOf([] { vekCreateColorTable(0); }), "vekCreateColorTable: Invalid num of colors: 0 <= 0");
    EXPECT_EQ(fatalOf([] { vekCreateRandomColorTable(-2, 255); }), "vekCreateRandomColorTable: Invalid num of colors: -2 <= 0");
    // The matrix constructor reports the error under the name of vekCreateColorTable, so the
    // message does not lead straight to the caller's function.
    EXPECT_EQ(fatalOf([] { vekCreateFColorMatrix(0); }), "vekCreateColorTable: Invalid num of colors: 0 <= 0");

    vekFColorMatrix *cm = vekCreateFColorMatrix(4);
    ASSERT_EQ(cm->ncolors, 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(cm->color[i].val[2], 0.0f);
    vekDestroyFColorMatrix(&cm);
    EXPECT_EQ(cm, nullptr);
    // Destroying sets the caller's pointer to null, and a second call on that null pointer does
    // nothing. The colour table version accepts a null address as well.
    vekDestroyFColorMatrix(&cm);
    vekColorTable *none = nullptr;
    vekDestroyColorTable(&none);
    vekDestroyColorTable(nullptr);
}

TEST(ColorTable, Gradients) {
    vekStrArray *bw = vekStrValues(2, "#000000", "#FFFFFF");
    Table grey(vekCreateGradientColorTable(bw, 3));
    // Released before the table is read, which shows that the gradient does not depend on the list
    // of anchors afterwards.
    vekDestroyStrArray(&bw);
    ASSERT_EQ(grey->ncolors, 3);
    EXPECT_EQ(ch(grey->color[0]), ch(vekRGBtoYCbCr(vekRGBColor(0, 0, 0), 255)));
    // The midpoint is 255 / 2 = 127.5 and is rounded to 128 in RGB, before the encoding to YCbCr.
    EXPECT_EQ(ch(grey->color[1]), ch(vekRGBtoYCbCr(vekRGBColor(128, 128, 128), 255)));
    EXPECT_EQ(ch(grey->color[2]), ch(vekRGBtoYCbCr(vekRGBColor(255, 255, 255), 255)));

    // Segments of ceil(20 / 7) = 3 colours share their ends: anchor j lands at 2j, the last at 19.
    static const char *viridis[] = {"#480054", "#4f307f", "#435b8d", "#347f8e",
                                    "#22a287", "#3dc36c", "#93db35", "#f3e91c"};
    Table v(vekViridisColorTable(20));
    ASSERT_EQ(v->ncolors, 20);
    // Neighbouring segments of 3 share one colour, so an anchor advances by 2 entries and the
    // seventh sits at 12. The last segment takes up the rest, from 12 to 19, so the final anchor
    // is checked apart.
    for (int j = 0; j < 7; j++) EXPECT_EQ(ch(v->color[2 * j]), ch(ycbcrOfHex(viridis[j]))) << j;
    EXPECT_EQ(ch(v->color[19]), ch(ycbcrOfHex(viridis[7])));

    const struct {
        vekColorTable *(*make)(int);
        const char *first, *last;
    } fixed[] = {
        {vekGrayColorTable, "#000000", "#FFFFFF"},   {vekIronColorTable, "#FF0000", "#FFFF00"},
        {vekHotColorTable, "#000000", "#ffffff"},    {vekRainbowColorTable, "#FF0000", "#c800ff"},
        {vekReverseRainbowColorTable, "#cd00ff", "#FF0000"}, {vekHeatMapColorTable, "#0000FF", "#FF0000"},
        {vekRedHotColorTable, "#000000", "#FFFFFF"}, {vekGreenHotColorTable, "#000000", "#FFFFFF"},
        {vekBlueHotColorTable, "#000000", "#FFFFFF"}, {vekRedYellowHotColorTable, "#000000", "#FFFFFF"},
        {vekRedToBlueColorTable, "#a60126", "#43489e"}, {vekViridisColorTable, "#480054", "#f3e91c"},
        {vekPlasmaColorTable, "#2f0087", "#e4fa15"},
    };
    for (const auto &f : fixed) {
        Table t(f.make(64));
        ASSERT_EQ(t->ncolors, 64);
        EXPECT_EQ(ch(t->color[0]), ch(ycbcrOfHex(f.first))) << f.first;
        EXPECT_EQ(ch(t->color[63]), ch(ycbcrOfHex(f.last))) << f.last;
    }
    // The table can be larger than requested: asking for 2 colours gives 6. Callers must loop over
    // ncolors and not over the number they passed.
    Table rainbow(vekRainbowColorTable(2));
    EXPECT_EQ(rainbow->ncolors, 6);

    // Two colours directly, rounded half away from zero, and the single-colour case.
    Table two(_vekCreateRGBGradientColorTable(vekRGBColor(0, 10, 255), vekRGBColor(255, 0, 0), 4));
    // One third of the way: 0 + 255 / 3 = 85, 10 - 10 / 3 = 6.67 rounded to 7, and 255 - 85 = 170.
    EXPECT_EQ(ch(two->color[1]), ch(vekRGBtoYCbCr(vekRGBColor(85, 7, 170), 255)));
    vekColorTable *one = nullptr;
    // With one colour there is no interval to divide. The function warns and returns a table
    // holding the first colour, which the caller still owns.
    const std::string out = stdoutOf([&] { one = _vekCreateRGBGradientColorTable(vekRGBColor(1, 2, 3), vekRGBColor(9, 9, 9), 1); });
    EXPECT_EQ(out, "\nWarning in vekCreateRGBGradientColorTable: \nNumber of colors: 1 < 2\n");
    ASSERT_EQ(one->ncolors, 1);
    EXPECT_EQ(ch(one->color[0]), ch(vekRGBtoYCbCr(vekRGBColor(1, 2, 3), 255)));
    vekDestroyColorTable(&one);
}

TEST(ColorTable, CategoricalPalettes) {
    Table c10(vekCategory10ColorTable(10));
    EXPECT_EQ(ch(c10->color[0]), ch(ycbcrOfHex("#1f77b4")));
    EXPECT_EQ(ch(c10->color[9]), ch(ycbcrOfHex("#17becf")));
    Table c21(vekCategory21ColorTable(21));
    // Up to 21 colours the general function gives the fixed palette unchanged; the extra gradient
    // colours come into play beyond that.
    Table cat(vekCategoricalColorTable(21));
    for (int i = 0; i < 21; i++) EXPECT_EQ(ch(cat->color[i]), ch(c21->color[i]));
    EXPECT_EQ(ch(c21->color[20]), ch(ycbcrOfHex("#a0dae4")));
    Table few(vekCategory21ColorTable(3));
    EXPECT_EQ(few->ncolors, 3);

    // Beyond 21: the palette, then every colour of the 9-colour gradient once, in some order.
    Table big(vekCategoricalColorTable(30));
    ASSERT_EQ(big->ncolors, 30);
    for (int i = 0; i < 21; i++) EXPECT_EQ(ch(big->color[i]), ch(c21->color[i]));
    static const char *anchors[] = {"#00FFFF", "#FF00FF", "#FFFF00", "#00FF00", "#FF8000", "#008080", "#800080"};
    vekStrArray *hex = vekCopyStrArray(const_cast<char **>(anchors), 7);
    Table gradient(vekCreateGradientColorTable(hex, 9));
    vekDestroyStrArray(&hex);
    std::vector<std::vector<int>> got, want;
    for (int i = 0; i < 9; i++) got.push_back(ch(big->color[21 + i])), want.push_back(ch(gradient->color[i]));
    // The order of the 9 extra colours is random, so both lists are sorted before comparing. This
    // still catches a missing or repeated colour.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    EXPECT_EQ(fatalOf([] { vekCategory10ColorTable(11); }),
              "vekCategory10ColorTable: Number of colors for this color table must be <= 10. Input ncolors was 11");
    EXPECT_EQ(fatalOf([] { vekCategory21ColorTable(22); }),
              "vekCategory21ColorTable: Number of colors for this color table must be <= 21. Input ncolors was 22");
}

TEST(ColorTable, BlueToRed) {
    Table seven(vekBlueToRedColorTable(7));
    // Anchors at 0, 7/3 = 2, 14/3 = 4 and 6, RGB not converted; halfway points truncated.
    const std::vector<std::vector<int>> expected = {ch(0, 183, 255), ch(0, 176, 130), ch(0, 169, 6),  ch(127, 212, 3),
                                                    ch(255, 255, 0), ch(214, 127, 10), ch(173, 0, 20)};
    // Entry 1 lies halfway between (0, 183, 255) and (0, 169, 6): green is 176 and blue 130.5, cut
    // to 130. Entry 5 likewise has green 127.5 cut to 127.
    for (int i = 0; i < 7; i++) EXPECT_EQ(ch(seven->color[i]), expected[i]) << i;

    Table wide(vekBlueToRedColorTable(60));
    // The larger table follows the heat scale at i / 60, so its last entry stands for 59 / 60 and
    // stays just short of the top of the scale.
    for (int i : {0, 17, 30, 59}) {
        EXPECT_EQ(ch(wide->color[i]), ch(vekGrayScaleToBlueToRedColor(static_cast<float>(i), 60.0f))) << i;
    }
    EXPECT_EQ(fatalOf([] { vekBlueToRedColorTable(6); }), "vekBlueToRedColorTable: It requires at least seven colors");
}

TEST(ColorTable, ConversionsOfWholeTables) {
    // Large enough for the parallel path.
    const int n = 40000;
    // The random table serves as allocation of the right size; its colours are replaced by a
    // repeatable pattern that varies the three channels at different rates.
    Table rgb(vekCreateRandomColorTable(n, 255));
    for (int i = 0; i < n; i++) rgb->color[i] = vekRGBColor(i % 256, (i / 256) % 256, (i * 7) % 256);
    Table ycbcr(vekCreateRandomColorTable(n, 255));
    for (int i = 0; i < n; i++) ycbcr->color[i] = rgb->color[i];
    // This direction converts in place, while the way back returns a new table and leaves its
    // input alone. That is why the RGB original is kept in a table of its own.
    vekConvertRGBColorTableToYCbCrColorTable(ycbcr.t, 255);
    Table back(vekConvertYCbCrColorTableToRGBColorTable(ycbcr.t, 255));
    ASSERT_EQ(back->ncolors, n);
    for (int i = 0; i < n; i += 97) {
        EXPECT_EQ(ch(ycbcr->color[i]), ch(vekRGBtoYCbCr(rgb->color[i], 255))) << i;
        EXPECT_EQ(ch(back->color[i]), ch(vekYCbCrtoRGB(ycbcr->color[i], 255))) << i;
    }
}

// Sorted values are laid out as a balanced search tree, level by level: the middle value at index
// 1 and the children of k at 2k and 2k + 1. Of 10..16 the root is 13, then 11 and 15, then the
// leaves. Index 0 is not written, so the output needs n + 1 places.
TEST(Color, BreadthFirstTicks) {
    const float values[7] = {10, 11, 12, 13, 14, 15, 16};
    float out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    vekBFSColorTicks(values, 7, out);
    EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{-1, 13, 11, 15, 10, 12, 14, 16}));
    float two[3] = {-1, -1, -1};
    // With an even count the lower middle is the root: 10 comes first and 11 becomes its right
    // child.
    vekBFSColorTicks(values, 2, two);
    EXPECT_EQ(std::vector<float>(two, two + 3), (std::vector<float>{-1, 10, 11}));
}

TEST(Color, AllColourCombinations) {
    vekIntArray *one = vekCreateIntArray(1);
    one->val[0] = 5;
    // One value gives the levels 0 and 5 for each channel, so 2 * 2 * 2 - 1 = 7 colours without
    // black. The returned array is freed by the caller, and the order below is fixed.
    vekColor *c = vekGetAllColors(7, one);
    const std::vector<std::vector<int>> expected = {ch(5, 5, 0), ch(0, 0, 5), ch(5, 0, 0), ch(0, 5, 0),
                                                    ch(5, 0, 5), ch(0, 5, 5), ch(5, 5, 5)};
    for (int i = 0; i < 7; i++) EXPECT_EQ(ch(c[i]), expected[i]);
    std::free(c);
    // Not enough room is refused rather than written past the array.
    EXPECT_EQ(fatalOf([&] { std::free(vekGetAllColors(6, one)); }),
              "vekGetAllColors: More color combinations than the 6 colors asked for");
    vekDestroyIntArray(&one);

    // (1, 11, 0) and (11, 1, 0) share the text "1110": only the first is kept.
    vekIntArray *two = vekCreateIntArray(2);
    two->val[0] = 1, two->val[1] = 11;
    const int room = 100;
    // The levels 0, 1 and 11 allow at most 27 triples, so 100 places are enough and the refusal
    // for lack of room does not come into play here.
    c = vekGetAllColors(room, two);
    std::vector<std::vector<int>> listed;
    for (int i = 0; i < room; i++) listed.push_back(ch(c[i]));
    EXPECT_NE(std::find(listed.begin(), listed.end(), ch(1, 11, 0)), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), ch(11, 1, 0)), listed.end());
    std::free(c);
    vekDestroyIntArray(&two);
}

} // namespace colors
