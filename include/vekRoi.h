/* Regions of interest and image tilings.
 *
 * A region of interest (vekRoi) is an explicit list of voxels with a label; arrays of them are
 * written to and read from a text file, made from boxes or superpixels, turned into masks, and used
 * to cut the region out of an image. A tiling (vekImageTiles) divides a box of an image domain into
 * sub-boxes, either into nearly equal tiles per axis or by sliding a tile of given size with given
 * strides; it is stored as JSON, answers which tiles contain a voxel, and cuts an image into tile
 * images and puts them back together.
 *
 * ROI array file (text): the line "ROI_ARRAY", a line with the number of ROIs, then per ROI a line
 * with its voxel count and one line holding, per voxel, "x y z label " (each number followed by one
 * blank). Tiling file: a JSON object with the integer members "ntiles_x", "ntiles_y", "ntiles_z",
 * "bb_begin_x", "bb_begin_y", "bb_begin_z", "bb_end_x", "bb_end_y", "bb_end_z" and "tile_coords",
 * an array of 6 x ntiles integers (per tile its begin x, y, z and end x, y, z, relative to bb's first
 * corner). Paths are printf-style, formatted into VEK_STR_DEFAULT_SIZE bytes.
 *
 * Every record, image or array returned is new and owned by the caller. Failures are fatal
 * (vekError). */
#ifndef VEK_ROI_H
#define VEK_ROI_H

#include "vekBasicDataTypes.h"
#include "vekBoundingBox.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* A region of interest: n >= 1 voxels (t 0) in the order they were added, and a label (-1 when
 * created). The record owns val. */
typedef struct vekRoi {
    long n;
    vekVoxel *val;
    int label;
} vekRoi;

/* n >= 1 ROI slots, each null or an owned ROI. */
typedef struct vekRoiArray {
    long n;
    vekRoi **val;
} vekRoiArray;

/* A tiling of the box bb (image coordinates, both corners included) into ntiles = ntiles_x *
 * ntiles_y * ntiles_z boxes. tile_coords (owned) holds each tile's box relative to bb's first
 * corner, both corners included; tile i lies at column ix, row iy and slice iz with
 * i = ix + ntiles_x * (iy + ntiles_y * iz). */
typedef struct vekImageTiles {
    vekBoundingBox bb;
    int ntiles_x, ntiles_y, ntiles_z;
    int ntiles;
    vekBoundingBox *tile_coords;
} vekImageTiles;

/* ---- Regions of interest. ---- */

/* n zeroed voxels, label -1; n <= 0 is a fatal error. Released with vekDestroyRoi. */
VEK_API vekRoi *vekCreateRoi(long n);
/* Frees the voxels and the record and sets *roi to null; null is ignored. */
VEK_API void vekDestroyRoi(vekRoi **roi);
/* The same voxels and label. */
VEK_API vekRoi *vekCopyRoi(const vekRoi *roi);
/* n null entries; n <= 0 is a fatal error. Released with vekDestroyRoiArray. */
VEK_API vekRoiArray *vekCreateRoiArray(long n);
/* Destroys every non-null ROI, frees the array and the record and sets *arr to null; null is
 * ignored. */
VEK_API void vekDestroyRoiArray(vekRoiArray **arr);
/* A copy of every ROI (null entries stay null). */
VEK_API vekRoiArray *vekCopyRoiArray(const vekRoiArray *arr);
/* Writes the ROI array file; every entry must be a ROI. */
VEK_API void vekWriteRoiArray(const vekRoiArray *arr, const char *format, ...) VEK_PRINTF(2, 3);
/* Reads a ROI array file; text after the announced ROIs is ignored. The voxels are taken as written:
 * vekMaskFromRoi checks them against a domain. */
VEK_API vekRoiArray *vekReadRoiArray(const char *format, ...) VEK_PRINTF(1, 2);
/* Index of the ROI with the most voxels (the first on equal counts; null entries are skipped); -1
 * for an array without ROIs. */
VEK_API int vekBiggestRoiInArray(const vekRoiArray *arr);
/* Every voxel of bb, both corners included, in index order (x fastest, then y, then z). */
VEK_API vekRoi *vekRoiFromBoundingBox(vekBoundingBox bb);
/* Every voxel of label_img holding label, in increasing index order; a label without voxels is a
 * fatal error of vekCreateRoi. */
VEK_API vekRoi *vekRoiFromSuperpixel(const vekImage *label_img, int label);
/* An image of the domain's size with 1 at every voxel of roi and 0 elsewhere; a voxel outside the
 * domain is a fatal error. */
VEK_API vekImage *vekMaskFromRoi(const vekRoi *roi, vekImageDomain domain);
/* vekGeometricCenterVoxel of roi's mask over img's domain: the rounded mean of the ROI's voxels, or
 * the ROI voxel nearest to it when that mean is not a ROI voxel. */
VEK_API vekVoxel vekRoiCenterVoxel(const vekImage *img, const vekRoi *roi);
/* img's values on the ROI (0 elsewhere; neutral chroma elsewhere for a colour image), cut to the box
 * of the nonzero values among them (vekExtractROI). A ROI whose values are all 0 leaves no box, and
 * cutting it is the fatal error of vekExtractROI. */
VEK_API vekImage *vekExtractRoiNoBkgd(const vekImage *img, const vekRoi *roi);

/* ---- Image tilings. ---- */

/* A record holding the given values (tile_coords is taken over, not copied), ntiles their product.
 * Released with vekDestroyImageTiles. */
VEK_API vekImageTiles *vekCreateImageTiles(vekBoundingBox *tile_coords, int ntiles_x, int ntiles_y, int ntiles_z,
                                           vekBoundingBox bb);
/* Frees tile_coords and the record and sets *tiles to null; a null address or record is ignored. */
VEK_API void vekDestroyImageTiles(vekImageTiles **tiles);
/* The same counts, box and a copy of the tile boxes. */
VEK_API vekImageTiles *vekCopyImageTiles(const vekImageTiles *tiles);
/* The tiling file read back; null, without a message, when the file does not exist. A "tile_coords"
 * array shorter than 6 x ntiles integers, or a count below 1, is a fatal error. */
VEK_API vekImageTiles *vekReadImageTiles(const char *format, ...) VEK_PRINTF(1, 2);
/* Writes the tiling file (tab-indented JSON, the members in the order listed above). */
VEK_API void vekWriteImageTiles(const vekImageTiles *tiles, const char *format, ...) VEK_PRINTF(2, 3);
/* How many tiles per axis keep every tile within max_tile_size voxels: with N the voxel count and
 * s = (max_tile_size / N)^(1/3) in 3-D (zsize > 1) or its square root in 2-D, each count is
 * ceil(size / (size * s)), at least 1 (the z count is 1 in 2-D). A max_tile_size below 1 is fatal. */
VEK_API void vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(int xsize, int ysize, int zsize,
                                                                   unsigned long max_tile_size, int *ntiles_x,
                                                                   int *ntiles_y, int *ntiles_z);
/* Nearly equal tiles of bb: on an axis of length L asked for k >= 1 tiles (k lowered to L when it
 * exceeds L), every tile but the last has length ceil(L / k) and the last takes the rest; the
 * stored counts are the actual ones (possibly below k). bb must hold at least one voxel per axis. */
VEK_API vekImageTiles *vekBoundingBoxImageTilesByEquallyDividingAxes(int ntiles_x, int ntiles_y, int ntiles_z,
                                                                    vekBoundingBox bb);
/* The same over the whole domain of img. */
VEK_API vekImageTiles *vekImageTilesByEquallyDividingAxes(const vekImage *img, int ntiles_x, int ntiles_y,
                                                         int ntiles_z);
/* Tiles of the given size starting every stride along each axis of bb while the start is below the
 * axis length, the last ones cut at the box's end. Strides must be positive; when bb is flat in z the
 * z stride and tile z size are taken as 1. */
VEK_API vekImageTiles *vekBoundingBoxImageTilesByStriding(int tile_xsize, int tile_ysize, int tile_zsize,
                                                         int xstride, int ystride, int zstride, vekBoundingBox bb);
/* The same over the whole domain of img; for a 2-D image the tile zsize and the z stride are 1. */
VEK_API vekImageTiles *vekImageTilesByStriding(const vekImage *img, int tile_xsize, int tile_ysize, int tile_zsize,
                                              int xstride, int ystride, int zstride);
/* A new set (vekDestroySet) of the indices of all tiles containing voxel v (image coordinates),
 * the last one found first; null when v lies outside bb or no tile contains it. */
VEK_API vekSet *vekGetIndicesFromAllTilesIntersectingVoxel(const vekImageTiles *tiles, vekVoxel v);
/* Index of the first tile containing v; -1 when none. */
VEK_API int vekGetIndexFromFirstTileIntersectingVoxel(const vekImageTiles *tiles, vekVoxel v);
/* The search of the two functions above; with first_only set it stops at the first tile found. */
VEK_API vekSet *vekGetIndicesFromTilesIntersectingVoxel(const vekImageTiles *tiles, vekVoxel v, bool first_only);
/* Tile `tile`'s box moved by bb's first corner (t 0). An index outside 0..ntiles-1 is a fatal
 * error. */
VEK_API vekBoundingBox vekGetTileInOriginalImageCoordinates(const vekImageTiles *tiles, int tile);
/* vekExtractROI of the tile's box in image coordinates; both corners must lie inside img. */
VEK_API vekImage *vekExtractTile(const vekImage *img, const vekImageTiles *tiles, int tile);
/* Destroys the tiling *tiles holds (if any), stores there the tiling of img by
 * vekImageTilesByEquallyDividingAxes and returns a new array (free()) of one extracted image per
 * tile, in tile order; the caller owns the array, its images and the tiling. */
VEK_API vekImage **vekSplitImageIntoTilesByEquallyDividingAxes(const vekImage *img, int ntiles_x, int ntiles_y,
                                                              int ntiles_z, vekImageTiles **tiles);
/* The same with vekImageTilesByStriding. */
VEK_API vekImage **vekSplitImageIntoTilesByStriding(const vekImage *img, int tile_xsize, int tile_ysize, int tile_zsize,
                                                   int xstride, int ystride, int zstride, vekImageTiles **tiles);
/* The tile images put back together (vekInsertROI at each tile's box begin) in a grey image of the
 * last tile image's size plus the last tile's begin, with the first tile image's voxel sizes. The
 * tile boxes are taken as image coordinates. */
VEK_API vekImage *vekRecomposeImageFromTiles(vekImage *const *tile_imgs, const vekImageTiles *tiles);
/* vekAddRectangularBoxFrame. */
VEK_API vekImage *vekAddPadding(const vekImage *img, int sx, int sy, int sz, int value);
/* vekRemRectangularBoxFrame. */
VEK_API vekImage *vekRemPadding(const vekImage *img, int sx, int sy, int sz);

VEK_END_DECLS

#endif
