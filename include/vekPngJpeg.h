/* PNG and JPEG files through libpng and libjpeg, and the mapping of their samples to and from the
 * YCbCr planes of vekImage.
 *
 * PNG is the lossless format for 2-D grey, grey-with-alpha, colour and colour-with-alpha images at 8
 * or 16 bits; every PNG reader and writer converts colour with the BT.2020 conversions at the
 * file's bit depth, so a PNG read and written back keeps its colours up to that conversion's
 * rounding. JPEG is written at quality 100 with baseline forced.
 *
 * Arguments named `format` are printf-style paths formatted into VEK_STR_DEFAULT_SIZE characters.
 * Readers return a new image owned by the caller (vekDestroyImage). Errors are fatal (vekError),
 * libpng's and libjpeg's own included (their message is reported under the library's function),
 * except where a function says otherwise. */
#ifndef VEK_PNG_JPEG_H
#define VEK_PNG_JPEG_H

#include "vekDefs.h"
#include "vekImage.h"

VEK_BEGIN_DECLS

/* libpng's read/write and info structures (png_structp and png_infop), named without its header. */
struct png_struct_def;
struct png_info_def;

/* Reads a PNG with libpng's expansions (palette to RGB, 1-, 2- and 4-bit grey to 8 bits,
 * transparency to an alpha channel) into a 2-D image of voxel size (1, 1, 0): grey in val; alpha
 * into an alpha plane; RGB through vekRGBtoYCbCrBT2020 at the file's bit depth (8 or 16) into val,
 * Cb and Cr. Interlaced files are read too. */
VEK_API vekImage *vekReadImagePNG(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes slice 0 of img as PNG at 8 bits when vekImageDepth(img) is at most 8, else 16: grey,
 * grey with alpha (img's alpha plane), RGB or RGB with alpha; colour through vekYCbCrBT2020toRGB at
 * that depth. Grey and alpha samples are the values' low 8 or 16 bits, with a warning when some
 * value does not fit. */
VEK_API void vekWriteImagePNG(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* As vekWriteImagePNG, with the alpha channel taken from the values of a second image of the same
 * domain (grey with alpha, or RGB with alpha for a colour img). */
VEK_API void vekWriteImagePNGWithAlpha(const vekImage *img, const vekImage *alpha, const char *format, ...)
    VEK_PRINTF(3, 4);

/* Reads a JPEG into a 2-D image of voxel size (1, 1, 1): greyscale files into val, colour files
 * (RGB after libjpeg's decoding) through vekRGBtoYCbCr at 2^precision - 1 into val, Cb and Cr; CMYK
 * files are taken to RGB first. Returns null, after printing "[readImageJPEG] can't open <path>" on
 * standard output, when the file cannot be opened. A file that ends before its end marker is the
 * fatal "Premature end of JPEG file", as are libjpeg's other errors. */
VEK_API vekImage *vekReadImageJPEG(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes slice 0 of img as JPEG at quality 100, baseline: a grey image as a one-component
 * greyscale file of the values' low 8 bits, a colour image as RGB from vekYCbCrtoRGB at 255 that
 * libjpeg encodes. A warning is given when values do not fit 8 bits. When the file cannot be
 * created, prints "can't open <path>: <the system's reason>" on standard error and ends the process
 * with status 1. */
VEK_API void vekWriteImageJPEG(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* In place: takes each voxel's (val, Cb, Cr) as (R, G, B) and replaces it by vekRGBtoYCbCr at
 * normalization_value. The image must have both chroma planes. Parallel. */
VEK_API void vekConvertRGBImagetoYCbCrImage(vekImage *img, int normalization_value);

/* Opens and checks the PNG file at path (a plain path) and decodes it with the expansions of
 * vekReadImagePNG into a new array of height rows of png_get_rowbytes bytes each (16-bit samples
 * high byte first). *png and *info receive libpng's read and info structures, which the caller
 * releases with png_destroy_read_struct(png, info, NULL); the caller frees every row and then the
 * array with free(). */
VEK_API unsigned char **vekReadPngImageAux(const char *path, struct png_struct_def **png,
                                           struct png_info_def **info);

/* Encodes height rows of width pixels (bit_depth 8 or 16, color_type 0 grey, 2 RGB, 4 grey with
 * alpha or 6 RGB with alpha) into a non-interlaced PNG at path (a plain path). TAKES OWNERSHIP of
 * the rows: every row and the array are freed with free(), also when writing fails. */
VEK_API void vekWritePngImageAux(const char *path, unsigned char **rows, int width, int height, int bit_depth,
                                 int color_type);

VEK_END_DECLS

#endif
