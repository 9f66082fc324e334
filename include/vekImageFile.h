/* Image files: reading and writing by extension, the library's scene format (plain and
 * gzip-compressed), PGM (P5 binary, P2 text) and PPM (P6 binary), the route through the external
 * converter `convert` for any other format, and whole sets of image files.
 *
 * Arguments named `format` are printf-style paths formatted into VEK_STR_DEFAULT_SIZE characters,
 * except those of vekWriteImageByExt and of the three converter functions, which hold at most 299
 * characters; a longer path is fatal rather than cut. Readers return a new image owned by the
 * caller, released with vekDestroyImage. Errors are fatal (vekError) and name the reporting
 * function; writers check every write and the close, and a failure names the file.
 *
 * PNM images are read as 2-D images with voxel size (1, 1, 0). Colour is held as YCbCr (see
 * vekImage.h); PPM files hold RGB, converted on the way in and out: 8-bit ones through BT.601 studio
 * swing (vekRGBtoYCbCr and vekYCbCrtoRGB at 255, as the JPEG reader and the colour operators
 * convert), deeper ones through BT.2020, as every RGB PNG is. A colour that crosses between an
 * 8-bit PPM and a PNG therefore moves: pure green (0, 255, 0) read from a PPM is written to a PNG
 * as (0, 224, 0). */
#ifndef VEK_IMAGE_FILE_H
#define VEK_IMAGE_FILE_H

#include "vekDefs.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

/* ---- By extension ---- */

/* Reads the existing file, choosing the reader by its lower-cased extension (vekFileExt): .png,
 * .pgm (P5 or P2 by the file's first token), .ppm, .scn, .zscn and .scn.gz, .jpg and .jpeg, .hdr
 * (vekReadImageAnalyze), .nii and .nii.gz (vekReadImageNIfTI). TIFF and unknown extensions are
 * fatal. The JPEG reader's null (a file it cannot open) is returned as it is. NIfTI and Analyze
 * names are taken in lower case only: the NIfTI reader matches the name as written, so "VOL.NII"
 * and "VOL.HDR" are refused there ("Invalid file format: .NII. Try .nii, .nii.gz, or .hdr"), and the
 * double extension is recognised in lower case only, so "VOL.NII.GZ" has the extension .GZ and is
 * refused as unknown. Other extensions are taken in any case ("IMG.PNG", "IMG.JPG", "IMG.PGM"). */
VEK_API vekImage *vekReadImageByExt(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes img, creating the parent directory first, choosing the writer by the lower-cased
 * extension: .png, .scn (vekWriteImage, which may shift img: see there), .scn.gz and .zscn, .pgm
 * (P5 when the maximum is below 256, else P2), .ppm. A colour image bound for .nii, .nii.gz or .hdr
 * (in any case, "C.NII.GZ" too) is fatal before anything is made, as the converter writes neither
 * format; one bound for any other extension goes through a temporary PPM and the external
 * converter, which takes the format from the name. A grey image bound for .jpg or .jpeg is
 * written as a greyscale JPEG, for .hdr by vekWriteImageAnalyze, for .nii by vekWriteImageNIfTI and
 * for .nii.gz by vekWriteImageNIfTIGZip. A grey image with an unknown extension prints the accepted
 * list on standard output, naming no function, and ends the process with status 255; .tif and
 * .tiff are fatal. A null img only gives a
 * warning. NIfTI and Analyze names are taken in lower case only, as by the reader: "VOL.NII" and
 * "VOL.HDR" are refused by the NIfTI writer ("Invalid file format: .NII. Try .nii, or .hdr"), and
 * "VOL.NII.GZ" has the extension .GZ, unknown for a grey image (the list is printed for ".gz");
 * nothing is written. */
VEK_API void vekWriteImageByExt(vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* A new string (free()) naming the natural format of img: ".scn" when 3-D, else ".ppm" for a
 * colour image, else ".pgm". */
VEK_API char *vekImageExt(const vekImage *img);

/* True when the extension of path, compared as written (no lower-casing), is one of .zscn,
 * .scn.gz, .scn, .nii, .nii.gz, .hdr, .png, .pgm, .jpg, .jpeg, .ppm, .mimg. */
VEK_API bool vekIsValidFormat(const char *path);

/* True when the extension of path, compared as written, is one of .zscn, .scn.gz, .scn, .nii,
 * .nii.gz, .hdr. */
VEK_API bool vekIsValid3DFormat(const char *path);

/* ---- Scene files ---- */

/* Reads a plain scene: "SCN", sizes, voxel sizes and bits (8, 16 or 32) as whitespace-separated
 * tokens, the rest of the bits line skipped, then the values little-endian (8 and 16 bits
 * unsigned, 32 bits signed). */
VEK_API vekImage *vekReadImage(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes a plain scene with 8, 16 or 32 bits per value, the narrowest that holds the maximum.
 * MODIFIES img: when its minimum is negative, the minimum is subtracted from every value of img
 * itself (with a warning) before writing, and img stays shifted. A value range that does not fit in
 * 32 bits is fatal, before anything is changed or written. */
VEK_API void vekWriteImage(vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* Reads a compressed scene: a gzip stream holding the one-line header
 * "SCN xsize ysize zsize dx dy dz bits" and the values as in the plain scene. */
VEK_API vekImage *vekReadImageGZip(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes a compressed scene; shifts a negative img as vekWriteImage does. */
VEK_API void vekWriteImageGZip(vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* ---- PNM files ---- */

/* Reads a binary PGM: one byte per voxel for maxval 1 to 255, two bytes high byte first for 256 to
 * 65535; comment lines are accepted right after the magic. */
VEK_API vekImage *vekReadImageP5(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes a binary PGM: maxval 255 and one byte per voxel when the values lie in 0 to 255, else
 * maxval 65535 and each value's low 16 bits high byte first (negative values with a warning). A
 * maximum above 65535 is fatal, before the file is created. Every slice of a 3-D image is written
 * after the 2-D header. */
VEK_API void vekWriteImageP5(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* Reads a text PGM; its maxval is read and not used. */
VEK_API vekImage *vekReadImageP2(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes a text PGM with maxval 2^d - 1, d = vekImageDepth(img); values as they are, one image
 * row per line. */
VEK_API void vekWriteImageP2(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* Reads a binary PPM into a colour image: maxval up to 255 through vekRGBtoYCbCr at 255; maxval 256
 * to 65536 through vekRGBtoYCbCrBT2020 from the file's depth to 10, 12 or 16 bits (maxval 1023
 * gives 12-bit, 4095 and 65535 give 16-bit YCbCr). A file shorter than its header says is fatal. */
VEK_API vekImage *vekReadImageP6(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes a colour image as a binary PPM: maximum below 256 as 8-bit RGB through vekYCbCrtoRGB at
 * 255; otherwise as 16-bit samples of b = 10, 12 or 16 bits (the smallest with 2^b - 1 at least the
 * maximum, maxval 2^b - 1) through vekYCbCrBT2020toRGB. A grey image, a negative minimum or a
 * maximum above 65535 is fatal, before the file is created. */
VEK_API void vekWriteImageP6(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* ---- The external converter ----
 * `convert`, found on PATH, is run without a shell with exactly two arguments, source and target
 * (a relative name beginning with '-' is passed as "./-name"). Temporary files live in a private
 * directory in the temporary directory (TMPDIR, or /tmp) that is removed afterwards, also when an
 * error ends the process. A conversion counts only when the program exits with status 0 (or its
 * status was taken by the host: SIGCHLD ignored, or a handler of the host's that waited for it) and
 * the target exists. */

/* Any file the converter understands, read as a grey (P5) or a colour (P6) image. */
VEK_API vekImage *vekReadImageAsP5(const char *format, ...) VEK_PRINTF(1, 2);
VEK_API vekImage *vekReadImageAsP6(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes a 2-D image (through a PPM when coloured, a PGM otherwise) to any format of the
 * converter, named by the path's extension. A 3-D image is fatal. */
VEK_API void vekWriteImageExtFormat(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);

/* ---- Image sets ---- */

/* A new array (vekDestroyImageArray) holding vekReadImageByExt of every file of img_set, in the
 * set's order. The files are read in parallel. */
VEK_API vekImageArray *vekReadImageSet(const vekFileSet *img_set);

/* A new matrix (vekDestroyIntMatrix) with one row per file of img_set, in the set's order, holding
 * the values of the file's image (read with vekReadImageByExt) in voxel order. The first file gives
 * the number of columns; a later image with another number of voxels is fatal. The files are read
 * in parallel. An empty set gives a matrix of no rows and no columns. */
VEK_API vekIntMatrix *vekReadGrayImageSetAsIntMatrix(const vekFileSet *img_set);

VEK_END_DECLS

#endif
