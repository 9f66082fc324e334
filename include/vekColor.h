/* Colours, colour spaces and colour tables.
 *
 * Colour images keep YCbCr with the luminance in the value plane, so readers, writers and drawing
 * operators convert single colours between YCbCr (BT.601 studio swing at any bit depth, BT.2020 at
 * 8, 10, 12 and 16 bits), RGB, HSV and CIE Lab here. N, the normalisation value, is the largest
 * channel value of the bit depth in use (255, 4095, 65535); integer results are truncated toward
 * zero and, for the YCbCr and RGB conversions, clamped to 0..N. Every conversion returns alpha 0.
 *
 * Colour tables hold YCbCr with N = 255 unless a function says otherwise; they are owned by the
 * caller and released with vekDestroyColorTable. The constructors built on vekCreateColorTable
 * reseed the process-wide random generator with the current time in seconds on every call, so
 * they must not run while other threads draw from it. Fatal conditions end the process through
 * vekError. */
#ifndef VEK_COLOR_H
#define VEK_COLOR_H

#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* Three integer channels in the space of use, and an alpha value. */
typedef struct vekColor {
    int val[3];
    float alpha;
} vekColor;

/* Three real channels: Lab, normalised spaces and the pixel conversion. */
typedef struct vekFColor {
    float val[3];
} vekFColor;

typedef struct vekColorTable {
    vekColor *color; /* ncolors colours, owned */
    int ncolors;
} vekColorTable;

typedef struct vekFColorMatrix {
    vekFColor *color; /* ncolors zeroed colours, owned */
    int ncolors;
} vekFColorMatrix;

/* Colour spaces of the conversions and colour features; the text vekColorSpaceStrToColorSpace
 * maps to each is given beside it. */
typedef enum vekColorSpace VEK_ENUM_INT {
    YCbCr_CSPACE = 0,          /* "ycbcr" */
    YCbCrNorm_CSPACE = 1,      /* "ycbcr_norm" */
    RGB_CSPACE = 2,            /* "rgb" */
    RGBNorm_CSPACE = 3,        /* "rgb_norm" */
    GRAY_CSPACE = 4,           /* "gray" */
    GRAYNorm_CSPACE = 5,       /* "gray_norm" */
    WEIGHTED_YCbCr_CSPACE = 6, /* "weighted_ycbcr" */
    LAB_CSPACE = 7,            /* "lab": CIE Lab of the RGB values taken as linear light */
    LABNorm_CSPACE = 8,        /* "lab_norm": CIE Lab of sRGB values (the gamma removed first) */
    LABNorm2_CSPACE = 9,       /* "lab_norm_2" */
    HSV_CSPACE = 10,           /* "hsv" */
    UNDEFINED_CSPACE = 11
} vekColorSpace;

/* ---------------------------------------------------------------------------------------------
 * Single colours, passed and returned by value
 * ------------------------------------------------------------------------------------------- */

/* The colour (r, g, b). */
VEK_API vekColor vekRGBColor(int r, int g, int b);

/* BT.601 studio swing scaled to N: black (0, 0, 0) gives (16, 128, 128) at N = 255, and the
 * offsets scale with N. */
VEK_API vekColor vekRGBtoYCbCr(vekColor cin, int normalization_value);
VEK_API vekColor vekYCbCrtoRGB(vekColor cin, int normalization_value);

/* BT.2020 at a YCbCr bit depth of 8, 10, 12 or 16 (any other is fatal); RGB channels run from 0 to
 * 2^rgb_bit_depth - 1. */
VEK_API vekColor vekRGBtoYCbCrBT2020(vekColor cin, int rgb_bit_depth, int ycbcr_bit_depth);
VEK_API vekColor vekYCbCrBT2020toRGB(vekColor cin, int ycbcr_bit_depth, int rgb_bit_depth);

/* HSV with the hue in degrees (pure red gives 360), the saturation scaled to N and, as value, the
 * luminance 0.299 R + 0.587 G + 0.114 B scaled to N: only greys come back unchanged from
 * vekHSVtoRGB. */
VEK_API vekColor vekRGBtoHSV(vekColor cin, int normalization_value);
VEK_API vekColor vekHSVtoRGB(vekColor cin, int normalization_value);

/* CIE Lab (D65) of the RGB values of a YCbCr colour taken as linear light. */
VEK_API vekFColor vekYCbCrtoLab(vekColor ycbcr, int normalization_value);
/* CIE Lab (D65) of an sRGB colour (the sRGB gamma removed first); plain Lab despite the name. */
VEK_API vekFColor vekRGBtoLabNorm(vekColor rgb, int normalization_value);
/* vekRGBtoLabNorm of vekYCbCrtoRGB. */
VEK_API vekFColor vekYCbCrtoLabNorm(vekColor ycbcr, int normalization_value);
/* vekYCbCrtoLab with each channel mapped to about 0..1. */
VEK_API vekFColor vekYCbCrtoLabNorm2(vekColor ycbcr, int normalization_value);
/* Linear RGB scaled to N of a Lab colour; neither clamped nor gamma-corrected. */
VEK_API vekColor vekLabtoRGB(vekFColor lab, int normalization_value);
/* Lab quantised to 0..N per channel, and back. */
VEK_API vekColor vekLabtoQLab(vekFColor lab, int normalization_value);
VEK_API vekFColor vekQLabToLab(vekColor qlab, int normalization_value);

/* An RGB colour in YCbCr_CSPACE, RGB_CSPACE (unchanged) or HSV_CSPACE; any other space is fatal. */
VEK_API vekFColor vekRGBTo(vekColor rgb, int normalization_value, vekColorSpace cspace);

/* One pixel converted from in_space to out_space through integer YCbCr (the input unchanged when the
 * spaces are equal). WEIGHTED_YCbCr_CSPACE and UNDEFINED_CSPACE on either side are fatal. */
VEK_API vekFColor vekConvertPixelColorSpace(vekFColor in, vekColorSpace in_space, vekColorSpace out_space,
                                            int normalization_value);

/* The RGB colour of a text "#RRGGBB" (hexadecimal digits of either case); any other text is fatal. */
VEK_API vekColor vekHexaColorToRGB(const char *hexa_color);

/* New text "RRGGBB" (upper-case hexadecimal, no '#') of an RGB colour, owned by the caller (free()).
 * A channel outside 0..255 is fatal. */
VEK_API char *vekConvertColorToHexaColor(vekColor color);

/* Red, green and blue in 0..1 of the heat colour (blue, cyan, green, yellow, red) of value in 0..1. */
VEK_API void vekHeatColorMapping(float value, float *red, float *green, float *blue);

/* The heat colour of value / maximum with channels scaled to maximum, as YCbCr with maximum as the
 * normalisation value. */
VEK_API vekColor vekGrayScaleToBlueToRedColor(float value, float maximum);

/* The space named by text (exact, case-sensitive); YCbCr_CSPACE for any other text or null. */
VEK_API vekColorSpace vekColorSpaceStrToColorSpace(const char *text);

/* ---------------------------------------------------------------------------------------------
 * Colour tables, owned by the caller
 * ------------------------------------------------------------------------------------------- */

/* ncolors random hues, the saturation dropping by 10 every ten colours; reseeds the generator with
 * the time. ncolors <= 0 is fatal. */
VEK_API vekColorTable *vekCreateColorTable(int ncolors);
/* n_colors colours with R, G and B drawn in 0..N, stored as YCbCr at N; reseeds the generator with
 * the time. n_colors <= 0 is fatal. */
VEK_API vekColorTable *vekCreateRandomColorTable(int n_colors, int normalization_value);
/* Frees the colours and the table and sets *ctb to null; a null address or pointer does nothing. */
VEK_API void vekDestroyColorTable(vekColorTable **ctb);

/* ncolors zeroed float colours; released with vekDestroyFColorMatrix (same contract as above). */
VEK_API vekFColorMatrix *vekCreateFColorMatrix(int ncolors);
VEK_API void vekDestroyFColorMatrix(vekFColorMatrix **cm);

/* A linear gradient of n_colors through the "#RRGGBB" anchors, the last colour of each segment
 * being the first of the next. With fewer than two anchors the random colours of
 * vekCreateColorTable stay. */
VEK_API vekColorTable *vekCreateGradientColorTable(const vekStrArray *hexa_colors, int n_colors);
/* A linear gradient of n_colors from the RGB colour begin to end, rounded half away from zero.
 * Fewer than 2 colours gives a warning; a single colour is begin. */
VEK_API vekColorTable *_vekCreateRGBGradientColorTable(vekColor begin, vekColor end, int n_colors);

/* Gradients through fixed anchors (vekRainbowColorTable makes at least 6 colours). */
VEK_API vekColorTable *vekGrayColorTable(int n_colors);
VEK_API vekColorTable *vekIronColorTable(int n_colors);
VEK_API vekColorTable *vekHotColorTable(int n_colors);
VEK_API vekColorTable *vekRainbowColorTable(int n_colors);
VEK_API vekColorTable *vekReverseRainbowColorTable(int n_colors);
VEK_API vekColorTable *vekHeatMapColorTable(int n_colors);
VEK_API vekColorTable *vekRedHotColorTable(int n_colors);
VEK_API vekColorTable *vekGreenHotColorTable(int n_colors);
VEK_API vekColorTable *vekBlueHotColorTable(int n_colors);
VEK_API vekColorTable *vekRedYellowHotColorTable(int n_colors);
VEK_API vekColorTable *vekRedToBlueColorTable(int n_colors);
VEK_API vekColorTable *vekViridisColorTable(int n_colors);
VEK_API vekColorTable *vekPlasmaColorTable(int n_colors);

/* The first n_colors colours of a 10- or 21-colour categorical palette; more is fatal. */
VEK_API vekColorTable *vekCategory10ColorTable(int n_colors);
VEK_API vekColorTable *vekCategory21ColorTable(int n_colors);
/* Up to 21 colours the 21-colour palette; beyond, the 21 palette colours followed by a gradient of
 * n_colors - 21 colours in a random order. */
VEK_API vekColorTable *vekCategoricalColorTable(int n_colors);

/* A blue-to-red scale: RGB (0..255) for 7 to 50 colours, YCbCr with ncolors as normalisation value
 * above 50; fewer than 7 is fatal. */
VEK_API vekColorTable *vekBlueToRedColorTable(int ncolors);

/* Heat colours of 0, step, 2 step, ... up to 1 with channels scaled to N, as RGB (not YCbCr), in a
 * table of trunc(1 / step + 1) entries; entries past the last value not above 1 stay black. A step
 * outside (0, 1] gives a warning, and a step <= 0 then gives null. */
VEK_API vekColorTable *vekCreateHeatMapColorTable(int normalization_value, float step);

/* Converts every colour of the RGB table to YCbCr at N, in place. */
VEK_API void vekConvertRGBColorTableToYCbCrColorTable(vekColorTable *colorTable_rgb, int normalization_value);
/* A new table of the RGB colours of a YCbCr table at N; runs in parallel for large tables. */
VEK_API vekColorTable *vekConvertYCbCrColorTableToRGBColorTable(const vekColorTable *ctb,
                                                                 int normalization_value);

/* Writes the n values in breadth-first bisection order (the middle, then the middles of both
 * halves, ...) to out[1] ... out[n]; out must hold n + 1 values and out[0] is not written. */
VEK_API void vekBFSColorTicks(const float *values, int n, float *out);

/* A new array of n colours (free()) listing the combinations (values[j], values[k], values[l])
 * under the channel masks (1,1,0), (0,0,1), (1,0,0), (0,1,0), (1,0,1), (0,1,1), (1,1,1), each
 * combination once by its "%d%d%d" text; unused places are zero. More combinations than n is
 * fatal. */
VEK_API vekColor *vekGetAllColors(int n, const vekIntArray *values);

VEK_END_DECLS

#endif
