/* Headerless and foreign image layouts read and written by their own functions: stacks of raw
 * slices (one file per slice), raw scenes (geometry given by the caller or spelled into the file
 * name), VTK legacy structured points, and point lists turned into binary volumes.
 *
 * Raw values follow one another in voxel index order in the machine's byte order, as unsigned 8-bit,
 * unsigned 16-bit or signed 32-bit integers. Every image returned is owned by the caller
 * (vekDestroyImage). Failures are fatal (vekError). */
#ifndef VEK_RAW_IMAGE_H
#define VEK_RAW_IMAGE_H

#include "vekDefs.h"
#include "vekImage.h"

VEK_BEGIN_DECLS

/* A volume of xsize x ysize x (last - first + 1) voxels whose slice z is read from the file
 * "<basename>%03d.raw" numbered first + z, with values of `bits` (8, 16 or 32) bits. */
VEK_API vekImage *vekReadRawSlices(const char *basename, int first, int last, int xsize, int ysize, int bits);
/* Writes slice z of img to "<basename>%03d.raw" numbered z, for every z: 8 bits when the maximum is
 * below 256, 16 below 4096, 32 otherwise (values are reduced to the width, not shifted). */
VEK_API void vekWriteRawSlices(const vekImage *img, const char *basename);
/* A volume of the given size read from one raw file (printf-style path) of `bits`-bit values. */
VEK_API vekImage *vekReadRawScene(int xsize, int ysize, int zsize, int bits, const char *format, ...) VEK_PRINTF(5, 6);
/* Writes every value to one raw file (printf-style path): 8 bits when the maximum is below 256, 16
 * below 65536, 32 otherwise. */
VEK_API void vekWriteRawScene(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);
/* Writes a raw scene whose name carries its geometry: "<path without extension>_sfx_<xsize>_<ysize>_
 * <zsize>_<nbits>_<dx>_<dy>_<dz><extension>", nbits being 8 (values 0..255), 16 (0..65535) or 32
 * (anything else, negative values included); the values are written at that width. */
VEK_API void vekWriteRawSceneWithInfoOnFilename(const vekImage *img, const char *format, ...) VEK_PRINTF(2, 3);
/* Reads such a file, taking sizes, width and voxel sizes from the text after the last "sfx_". */
VEK_API vekImage *vekReadRawSceneWithInfoOnFilename(const char *format, ...) VEK_PRINTF(1, 2);
/* Writes img as binary VTK structured points (one cell per voxel, big-endian int32) to the plain
 * path. An image with negative values is first shifted in place to start at 0 (with a warning):
 * img is modified then. */
VEK_API void vekWriteVTKImage(vekImage *img, const char *path);
/* Reads a binary VTK structured-points file of one byte per voxel as a 0/1 image (plain path); the
 * DIMENSIONS d1 d2 d3 give xsize d2, ysize d3, zsize d1, SPACING the voxel sizes. Prints the sizes
 * and the data range. */
VEK_API vekImage *vekReadVTKImage(const char *path);
/* A binary volume from a text list of "x,y,z" lines (printf-style path ending in ".csv"): size
 * (max + 10) on each axis, voxel (x + 5, y + 5, z + 5) set to 255 for every point. The volume is
 * also written as a scene file beside the list (".csv" replaced by ".scn"). An empty list, and a
 * coordinate below -5, are refused. */
VEK_API vekImage *vekCSVtoImage(const char *format, ...) VEK_PRINTF(1, 2);
/* The int whose four bytes are those of value in reverse order. */
VEK_API int IntSwap(int value);

VEK_END_DECLS

#endif
