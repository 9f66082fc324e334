/*
 * Keeps lists of voxels, alone or in arrays, and cuts the box of an image into rectangular tiles
 * that can be extracted, searched by voxel, saved and joined again. Tilings start from one list of
 * begin/end pairs per axis; the three lists are combined into a flat array of boxes, z outermost
 * and x innermost, and joining the tiles depends on that order. Tile corners are inclusive and
 * relative to the tiling's own bounding box, so they are shifted by its begin before they address
 * the image. Voxel lists have a plain text form and tilings a JSON form, each with a matching
 * reader and writer. Argument checks rely on the error calls not returning, since the code after
 * them goes straight on to use the checked value.
 */
#include "vekRoi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/opens.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/json.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/records.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/voxel.hpp"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekImageRegions.h"
#include "vekJson.h"
#include "vekLabelImage.h"

namespace vek::detail {
namespace {

using RoiArrayPtr = Owned<vekRoiArray, vekDestroyRoiArray>;

// Asks the descriptor, so the stream's read position does not move. A failure gives -1, which
// vekReadRoiArray divides down to 0, so that every positive count is then refused.
long fileSize(std::FILE *f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// The tiles of one axis: tile j covers begin[j]..end[j], box-relative.
struct AxisTiles {
    // Both arrays hold count entries, and end is inclusive: a tile of one voxel has begin equal to
    // end.
    Buffer<int> begin, end;
    int count = 0;
};

// Rounds the tile size up and derives the count from it, so the result may hold fewer tiles than
// requested. Length 10 in 4 gives size 3 and tiles 0-2, 3-5, 6-8, 9-9; length 6 in 5 gives size 2
// and only 3 tiles. Both length and requested must be at least 1, or the divisions fail.
AxisTiles equalAxisTiles(int length, int requested, const char *function) {
    AxisTiles t;
    // An axis cannot be cut into more parts than it has voxels; without this limit length / k
    // could be 0 before rounding up.
    const int k = std::min(requested, length);
    const int size = length / k + (length % k != 0 ? 1 : 0);
    t.count = length / size + (length % size != 0 ? 1 : 0);
    t.begin.reset(allocArray<int>(static_cast<std::size_t>(t.count), function));
    t.end.reset(allocArray<int>(static_cast<std::size_t>(t.count), function));
    for (int j = 0; j < t.count; j++) {
        t.begin[j] = j * size;
        // The last tile is cut at the axis end. The product is taken in 64 bits because (j + 1) *
        // size can pass INT_MAX on a very long axis.
        t.end[j] = static_cast<int>(std::min<std::int64_t>(std::int64_t{j + 1} * size, length)) - 1;
    }
    return t;
}

// Starts a tile at each multiple of stride below length and cuts its end at the axis end. Length
// 10, tile 4 and stride 3 give 0-3, 3-6, 6-9 and 9-9. A stride below the tile size makes
// neighbours overlap, one above it leaves gaps. The stride must be at least 1, which the caller
// checks.
AxisTiles stridedAxisTiles(int length, int tile, int stride, const char *function) {
    AxisTiles t;
    // Division rounded up: (10 + 3 - 1) / 3 = 4 starts. It is done in 64 bits because length +
    // stride may not fit in an int. An empty axis gives no tile at all.
    t.count = length <= 0 ? 0 : static_cast<int>((std::int64_t{length} + stride - 1) / stride);
    t.begin.reset(allocArray<int>(static_cast<std::size_t>(t.count), function));
    t.end.reset(allocArray<int>(static_cast<std::size_t>(t.count), function));
    for (int j = 0; j < t.count; j++) {
        const std::int64_t s = std::int64_t{j} * stride;
        t.begin[j] = static_cast<int>(s);
        t.end[j] = static_cast<int>(std::min<std::int64_t>(s + tile, length)) - 1;
    }
    return t;
}

// The tiling made of the per-axis tiles, listed z outermost, then y, then x.
vekImageTiles *combineAxes(const AxisTiles &x, const AxisTiles &y, const AxisTiles &z, vekBoundingBox bb,
                           const char *function) {
    const std::int64_t ntiles = std::int64_t{x.count} * y.count * z.count;
    // vekImageTiles keeps its tile count in an int, so a larger product is refused here before the
    // boxes are allocated.
    if (ntiles > INT32_MAX) fatal(function, "Cannot allocate memory space");
    auto *coords = allocArray<vekBoundingBox>(static_cast<std::size_t>(ntiles), function);
    std::size_t i = 0;
    for (int iz = 0; iz < z.count; iz++) {
        for (int iy = 0; iy < y.count; iy++) {
            for (int ix = 0; ix < x.count; ix++, i++) {
                // Tile (ix, iy, iz) lands at index ix + x.count * (iy + y.count * iz), so the last
                // entry has the greatest begin on every axis. vekRecomposeImageFromTiles sizes its
                // result from that entry.
                coords[i] = vekBoundingBox{vekVoxel{x.begin[ix], y.begin[iy], z.begin[iz], 0},
                                           vekVoxel{x.end[ix], y.end[iy], z.end[iz], 0}};
            }
        }
    }
    // The new tiling takes over coords, which is therefore not freed here.
    return vekCreateImageTiles(coords, x.count, y.count, z.count, bb);
}

// The end corner is the last valid voxel, hence the -1. An axis of size 0 ends at -1, below its
// begin, which the tiling functions see as a length of 0.
vekBoundingBox imageBox(const vekImage *img) {
    return vekBoundingBox{vekVoxel{0, 0, 0, 0}, vekVoxel{img->xsize - 1, img->ysize - 1, img->zsize - 1, 0}};
}

// Returns one image per tile, in tile order. The array carries no length of its own: the caller
// has to take it from tiles->ntiles.
vekImage **splitImage(const vekImage *img, const vekImageTiles *tiles, const char *function) {
    auto **out = allocArray<vekImage *>(static_cast<std::size_t>(std::max(tiles->ntiles, 0)), function);
    for (int i = 0; i < tiles->ntiles; i++) out[i] = vekExtractTile(img, tiles, i);
    return out;
}

// Has to run before the split functions call vekDestroyImageTiles, which accepts a null pointer
// silently and would leave the assignment to *tiles to fail.
void requireTilesOut(vekImageTiles **tiles, const char *function) {
    if (tiles == nullptr) {
        fatal(function, "Pointer <tiles> may not be NULL since it returns the data structure\nwith the actual number of "
                        "computed tiles!");
    }
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Refuses a count of zero as well as a negative one, so functions that count voxels first, such as
// vekRoiFromSuperpixel, rely on this check to report an empty result.
vekRoi *vekCreateRoi(long n) {
    constexpr const char *fn = "vekCreateRoi";
    if (n <= 0) vekError("The number of voxels in the ROI must be >= 0 (n=%lu)", fn, static_cast<unsigned long>(n));
    vekRoi *roi = createRecord<vekRoi>(n, fn);
    // -1 stands until someone sets a label; the functions here that build a ROI from a box or a
    // label image leave it so.
    roi->label = -1;
    return roi;
}

void vekDestroyRoi(vekRoi **roi) { destroyRecord(roi); }

vekRoi *vekCopyRoi(const vekRoi *roi) {
    requireValues(roi, "vekCopyRoi", "ROI");
    vekRoi *copy = vekCreateRoi(roi->n);
    std::copy_n(roi->val, roi->n, copy->val);
    copy->label = roi->label;
    return copy;
}

vekRoiArray *vekCreateRoiArray(long n) {
    constexpr const char *fn = "vekCreateRoiArray";
    if (n <= 0) {
        vekError("The number of ROIs in the array must be >= 0 (n=%lu)", fn, static_cast<unsigned long>(n));
    }
    return createRecord<vekRoiArray>(n, fn);
}

// The array owns its ROIs: a ROI placed in two slots, or also kept elsewhere, would be released
// twice.
void vekDestroyRoiArray(vekRoiArray **arr) {
    if (arr == nullptr || *arr == nullptr) return;
    if ((*arr)->val != nullptr) {
        // The ROIs go first, since destroyRecord takes away the slots that lead to them.
        for (long i = 0; i < (*arr)->n; i++) vekDestroyRoi(&(*arr)->val[i]);
    }
    destroyRecord(arr);
}

// A deep copy: each ROI is duplicated, so both arrays can be destroyed independently.
vekRoiArray *vekCopyRoiArray(const vekRoiArray *arr) {
    requireValues(arr, "vekCopyRoiArray", "ROI Array");
    RoiArrayPtr copy(vekCreateRoiArray(arr->n));
    for (long i = 0; i < arr->n; i++) {
        // Null slots are passed over, which relies on a new array starting with null slots.
        if (arr->val[i] != nullptr) copy->val[i] = vekCopyRoi(arr->val[i]);
    }
    return copy.release();
}

// Writes the word ROI_ARRAY, the number of ROIs, and then for each ROI its voxel count and a line
// of "x y z label" groups. A ROI with label 7 and voxels (1,2,0) and (3,2,0) becomes "2", then "1
// 2 0 7 3 2 0 7 ".
void vekWriteRoiArray(const vekRoiArray *arr, const char *format, ...) {
    constexpr const char *fn = "vekWriteRoiArray";
    requireValues(arr, fn, "ROI Array");
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    // Checked for the whole array before the output is opened, so a null slot is reported before
    // anything is written.
    for (long i = 0; i < arr->n; i++) {
        if (arr->val[i] == nullptr) vekError("ROI %ld of the array is NULL", fn, i);
    }
    OutputFile f = openForWriting(path.c_str(), fn);
    std::fprintf(f.get(), "ROI_ARRAY\n%lu\n", static_cast<unsigned long>(arr->n));
    for (long i = 0; i < arr->n; i++) {
        const vekRoi *roi = arr->val[i];
        std::fprintf(f.get(), "%ld\n", roi->n);
        for (long j = 0; j < roi->n; j++) {
            // The label is repeated with each voxel because the format has no place for it per
            // ROI; the t coordinate is not stored.
            std::fprintf(f.get(), "%d %d %d %d ", roi->val[j].x, roi->val[j].y, roi->val[j].z, roi->label);
        }
        std::fputc('\n', f.get());
    }
    // A failed print leaves the stream's error flag set: commit sees it.
    commitWritten(f, true, path.c_str(), fn);
}

// Reads what vekWriteRoiArray writes. Counts of zero or less pass the size checks below and are
// refused by the functions that create the array and the ROIs.
vekRoiArray *vekReadRoiArray(const char *format, ...) {
    constexpr const char *fn = "vekReadRoiArray";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    FilePtr f(vek::detail::openStream(path.c_str(), "r"));
    if (!f) vekError("Cannot open file %s", fn, path.c_str());
    // One byte more than the 63 characters that the scan may store, for the terminator.
    char word[64] = {0};
    if (std::fscanf(f.get(), "%63s", word) != 1 || std::strcmp(word, "ROI_ARRAY") != 0) {
        fatal(fn, "Input file must be a ROI array");
    }
    // Every ROI takes two characters at least (its count and a line break) and every voxel eight
    // ("0 0 0 0 "): a count the file cannot hold is refused before anything is allocated for it.
    const long bytes = fileSize(f.get());
    long nrois = 0;
    if (std::fscanf(f.get(), "%ld", &nrois) != 1) fatal(fn, "Reading error");
    // With a file of 100 bytes, up to 50 ROIs are accepted here, and up to 12 voxels for each ROI
    // below. Both limits use the whole file's size, not what is left to read, so they only bound
    // the allocation; a short file still fails at the scans.
    if (nrois > 0 && nrois > bytes / 2) fatal(fn, "Reading error");
    RoiArrayPtr arr(vekCreateRoiArray(nrois));
    for (long i = 0; i < nrois; i++) {
        long nvoxels = 0;
        if (std::fscanf(f.get(), "%ld", &nvoxels) != 1) fatal(fn, "Reading error");
        if (nvoxels > 0 && nvoxels > bytes / 8) fatal(fn, "Reading error");
        vekRoi *roi = vekCreateRoi(nvoxels);
        // From here on the array owns the ROI, even though its voxels are not read yet.
        arr->val[i] = roi;
        for (long j = 0; j < nvoxels; j++) {
            vekVoxel &v = roi->val[j];
            // Each voxel overwrites the ROI's label, so if a file gives different labels within
            // one ROI, the last one stands.
            if (std::fscanf(f.get(), "%d %d %d %d", &v.x, &v.y, &v.z, &roi->label) != 4) fatal(fn, "Reading error");
            v.t = 0;
        }
    }
    return arr.release();
}

// Returns an index, or -1 when every slot is null. The strict comparison keeps the earliest of
// equals: sizes 4, 9, 9 give 1.
int vekBiggestRoiInArray(const vekRoiArray *arr) {
    requireValues(arr, "vekBiggestRoiInArray", "ROI Array");
    int best = -1;
    long best_n = 0;
    for (long i = 0; i < arr->n; i++) {
        const vekRoi *roi = arr->val[i];
        // best < 0 lets the first ROI found win whatever its size; after that only a larger one
        // replaces it.
        if (roi != nullptr && (best < 0 || roi->n > best_n)) {
            best = static_cast<int>(i);
            best_n = roi->n;
        }
    }
    return best;
}

// Lists all voxels of an inclusive box with x running fastest. The box (2,0,0)-(4,1,0) gives 3 * 2
// * 1 = 6 voxels, starting with (2,0,0), (3,0,0).
vekRoi *vekRoiFromBoundingBox(vekBoundingBox bb) {
    // Each length is cut at 0 before they are multiplied: two reversed axes of lengths -2 and -3
    // would otherwise give a count of 6 for a box without voxels. A product of 0 is refused by
    // vekCreateRoi.
    const long xs = std::max(long{bb.end.x} - bb.begin.x + 1, 0L), ys = std::max(long{bb.end.y} - bb.begin.y + 1, 0L),
               zs = std::max(long{bb.end.z} - bb.begin.z + 1, 0L);
    vekRoi *roi = vekCreateRoi(xs * ys * zs);
    long i = 0;
    for (int z = bb.begin.z; z <= bb.end.z; z++)
        for (int y = bb.begin.y; y <= bb.end.y; y++)
            for (int x = bb.begin.x; x <= bb.end.x; x++) roi->val[i++] = vekVoxel{x, y, z, 0};
    return roi;
}

// Goes through the image twice, because a ROI's size is fixed when it is created: first to count
// the matches, then to store their coordinates in index order. A label that does not occur gives a
// count of 0, which vekCreateRoi refuses.
vekRoi *vekRoiFromSuperpixel(const vekImage *label_img, int label) {
    requireImage(label_img, "vekRoiFromSuperpixel", "Label Image");
    long count = 0;
    for (int p = 0; p < label_img->n; p++) count += label_img->val[p] == label;
    vekRoi *roi = vekCreateRoi(count);
    long i = 0;
    for (int p = 0; p < label_img->n; p++) {
        if (label_img->val[p] == label) roi->val[i++] = voxelCoord(label_img, p);
    }
    return roi;
}

// Gives an image of the domain's size with 1 at the ROI's voxels. A voxel listed twice simply sets
// the same place again.
vekImage *vekMaskFromRoi(const vekRoi *roi, vekImageDomain domain) {
    requireValues(roi, "vekMaskFromRoi", "ROI");
    ImagePtr mask(vekCreateImage(domain.xsize, domain.ysize, domain.zsize));
    for (long i = 0; i < roi->n; i++) {
        const vekVoxel v = roi->val[i];
        // Must come before the write, which would otherwise reach memory outside the image. One
        // voxel outside fails the whole call rather than being skipped.
        if (!vekValidVoxel(mask.get(), v)) {
            vekError("ROI voxel (%d, %d, %d) lies outside the image domain (%d, %d, %d)", "vekMaskFromRoi", v.x, v.y,
                     v.z, domain.xsize, domain.ysize, domain.zsize);
        }
        vekImgVoxelVal(mask.get(), v) = 1;
    }
    return mask.release();
}

// Going through a mask makes a repeated voxel count once. It also means that a ROI reaching
// outside the image is refused by vekMaskFromRoi.
vekVoxel vekRoiCenterVoxel(const vekImage *img, const vekRoi *roi) {
    requireImage(img, "vekRoiCenterVoxel", "Image");
    requireValues(roi, "vekRoiCenterVoxel", "ROI");
    ImagePtr mask(vekMaskFromRoi(roi, vekGetImageDomain(img)));
    return vekGeometricCenterVoxel(mask.get());
}

vekImage *vekExtractRoiNoBkgd(const vekImage *img, const vekRoi *roi) {
    requireImage(img, "vekExtractRoiNoBkgd", "Image");
    requireValues(roi, "vekExtractRoiNoBkgd", "ROI");
    ImagePtr mask(vekMaskFromRoi(roi, vekGetImageDomain(img)));
    // The image kept on the ROI and zero (with neutral chroma) elsewhere.
    ImagePtr masked(vekCreateImageFromImage(img));
    // Picked once before the loop; a colour image needs the variant that carries the chroma along
    // with the value.
    const vekCopyImageVoxelFun copy = vekIsColorImage(img) ? vekCopyColorImageVoxel : vekCopyGrayImageVoxel;
    for (int p = 0; p < img->n; p++) {
        if (mask->val[p] != 0) {
            const vekVoxel u = voxelCoord(img, p);
            copy(img, u, masked.get(), u);
        }
    }
    // The box is taken from the masked image and not from the mask, so the image's values go into
    // it as well as the ROI's shape.
    const vekBoundingBox bb = vekMinBoundingBox(masked.get(), nullptr);
    return vekExtractROI(masked.get(), bb);
}

// Keeps the tile_coords pointer itself, without copying. The array must come from the malloc
// family, since vekDestroyImageTiles releases it with std::free, and the caller must neither free
// it nor give it to a second tiling.
vekImageTiles *vekCreateImageTiles(vekBoundingBox *tile_coords, int ntiles_x, int ntiles_y, int ntiles_z,
                                   vekBoundingBox bb) {
    auto *tiles = allocArray<vekImageTiles>(1, "vekCreateImageTiles");
    tiles->bb = bb;
    tiles->ntiles_x = ntiles_x;
    tiles->ntiles_y = ntiles_y;
    tiles->ntiles_z = ntiles_z;
    // An int product: combineAxes and vekReadImageTiles check it in 64 bits before calling, and a
    // direct caller has to keep it in range too.
    tiles->ntiles = ntiles_x * ntiles_y * ntiles_z;
    tiles->tile_coords = tile_coords;
    return tiles;
}

// Releases the boxes before the structure that points to them, then clears the caller's pointer,
// so a repeated call does nothing. The split functions use this to replace an earlier tiling.
void vekDestroyImageTiles(vekImageTiles **tiles) {
    if (tiles == nullptr || *tiles == nullptr) return;
    std::free((*tiles)->tile_coords);
    std::free(*tiles);
    *tiles = nullptr;
}

// Duplicates the boxes as well, because two tilings sharing one array would both free it.
vekImageTiles *vekCopyImageTiles(const vekImageTiles *tiles) {
    constexpr const char *fn = "vekCopyImageTiles";
    requireArg(tiles, "Image Tiles", fn);
    const auto n = static_cast<std::size_t>(std::max(tiles->ntiles, 0));
    auto *coords = allocArray<vekBoundingBox>(n, fn);
    if (n > 0) std::copy_n(tiles->tile_coords, n, coords);
    return vekCreateImageTiles(coords, tiles->ntiles_x, tiles->ntiles_y, tiles->ntiles_z, tiles->bb);
}

// A file that does not exist gives a null result, which the caller has to test for; a file with
// bad counts or too few coordinates ends in an error instead.
vekImageTiles *vekReadImageTiles(const char *format, ...) {
    constexpr const char *fn = "vekReadImageTiles";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    if (!vekFileExists(path.c_str())) return nullptr;
    JsonPtr json(readJsonFile(path.c_str(), fn));
    const int nx = vekGetJInt(json.get(), "ntiles_x");
    const int ny = vekGetJInt(json.get(), "ntiles_y");
    const int nz = vekGetJInt(json.get(), "ntiles_z");
    vekBoundingBox bb{};
    bb.begin = vekVoxel{vekGetJInt(json.get(), "bb_begin_x"), vekGetJInt(json.get(), "bb_begin_y"),
                        vekGetJInt(json.get(), "bb_begin_z"), 0};
    bb.end = vekVoxel{vekGetJInt(json.get(), "bb_end_x"), vekGetJInt(json.get(), "bb_end_y"),
                      vekGetJInt(json.get(), "bb_end_z"), 0};
    IntArrayPtr coords(vekGetJIntArray(json.get(), "tile_coords"));
    if (nx < 1 || ny < 1 || nz < 1) {
        vekError("The number of tiles must be positive and not (%d, %d, %d) !", fn, nx, ny, nz);
    }
    const std::int64_t ntiles = std::int64_t{nx} * ny * nz;
    // Six integers describe a tile, so 2 x 2 x 1 tiles need at least 24. A longer array is
    // accepted and its rest ignored. The test comes before the loop because that reads without
    // further checks.
    if (ntiles > INT32_MAX || coords->n < 6 * ntiles) {
        vekError("The tile_coords array holds %ld integers, fewer than the 6 per tile of %lld tiles", fn, coords->n,
                 static_cast<long long>(ntiles));
    }
    auto *boxes = allocArray<vekBoundingBox>(static_cast<std::size_t>(ntiles), fn);
    for (std::int64_t i = 0; i < ntiles; i++) {
        // The group holds begin x, y, z and then end x, y, z; tile 3 starts at integer 18.
        const int *c = coords->val + 6 * i;
        boxes[i] = vekBoundingBox{vekVoxel{c[0], c[1], c[2], 0}, vekVoxel{c[3], c[4], c[5], 0}};
    }
    return vekCreateImageTiles(boxes, nx, ny, nz, bb);
}

void vekWriteImageTiles(const vekImageTiles *tiles, const char *format, ...) {
    constexpr const char *fn = "vekWriteImageTiles";
    requireArg(tiles, "Image Tiles", fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    OutputFile f(path.c_str());
    if (!f) vekError("Cannot open file: \"%s\": %s", fn, path.c_str(), systemReason(f.error()));
    const vekBoundingBox &bb = tiles->bb;
    // keys[i] belongs to values[i], and the names must stay equal to those vekReadImageTiles asks
    // for. Adding a member means changing both arrays and the loop bound of 9 below.
    const char *keys[] = {"ntiles_x",   "ntiles_y",   "ntiles_z", "bb_begin_x", "bb_begin_y",
                          "bb_begin_z", "bb_end_x",   "bb_end_y", "bb_end_z"};
    const int values[] = {tiles->ntiles_x, tiles->ntiles_y, tiles->ntiles_z, bb.begin.x, bb.begin.y,
                          bb.begin.z,      bb.end.x,        bb.end.y,        bb.end.z};
    // The layout of a dictionary written as JSON: one tab-indented member per line.
    std::fputc('{', f.get());
    // The comma is put before each member but the first, so that none trails after the last.
    for (int i = 0; i < 9; i++) std::fprintf(f.get(), "%s\n\t\"%s\": %d", i > 0 ? "," : "", keys[i], values[i]);
    std::fprintf(f.get(), ",\n\t\"tile_coords\": [");
    for (int i = 0; i < tiles->ntiles; i++) {
        const vekBoundingBox &t = tiles->tile_coords[i];
        std::fprintf(f.get(), "%s%d, %d, %d, %d, %d, %d", i > 0 ? ", " : "", t.begin.x, t.begin.y, t.begin.z, t.end.x,
                     t.end.y, t.end.z);
    }
    std::fprintf(f.get(), "]\n}\n");
    commitWritten(f, true, path.c_str(), fn);
}

// Shrinks the axes by one common factor, so that each tile keeps about the image's proportions.
// For 100 x 100 x 1 with at most 3000 voxels, r is 0.3 and s about 0.548; 100 / 54.8 is 1.83,
// rounded up to 2 tiles on x and y, each 50 x 50 = 2500 voxels.
void vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(int xsize, int ysize, int zsize,
                                                           unsigned long max_tile_size, int *ntiles_x, int *ntiles_y,
                                                           int *ntiles_z) {
    // No tile holds fewer than one voxel: a size of 0 would ask for infinitely many tiles.
    if (max_tile_size < 1) {
        vekError("The maximum tile size must be at least 1 voxel, not %lu", "vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize",
                 max_tile_size);
    }
    const double nvoxels = static_cast<double>(xsize) * ysize * zsize;
    // The share of the image that one tile may take. Above 1 the whole image fits, and each count
    // comes out as 1.
    const double r = static_cast<double>(max_tile_size) / nvoxels;
    const auto count = [](double size, double extent) {
        return std::max(1, static_cast<int>(std::lround(std::ceil(size / extent))));
    };
    if (zsize > 1) {
        // Three axes shrink together, so each takes the cube root of the share.
        const double s = std::pow(r, 0.3333333333333333);
        *ntiles_x = count(xsize, xsize * s);
        *ntiles_y = count(ysize, ysize * s);
        *ntiles_z = count(zsize, zsize * s);
    } else {
        // In a flat image only x and y shrink, hence the square root, and z stays a single tile.
        const double s = std::sqrt(r);
        *ntiles_x = count(xsize, xsize * s);
        *ntiles_y = count(ysize, ysize * s);
        *ntiles_z = count(zsize, zsize);
    }
}

// Checks the counts and the box and then divides each axis on its own. The tiling may hold fewer
// tiles than asked for, so callers must read the counts from the result.
vekImageTiles *vekBoundingBoxImageTilesByEquallyDividingAxes(int ntiles_x, int ntiles_y, int ntiles_z,
                                                            vekBoundingBox bb) {
    constexpr const char *fn = "vekBoundingBoxImageTilesByEquallyDividingAxes";
    if (ntiles_x < 1 || ntiles_y < 1 || ntiles_z < 1) {
        vekError("The number of tiles must be positive and not (%d, %d, %d) !", fn, ntiles_x, ntiles_y, ntiles_z);
    }
    // Taken in 64 bits, since end - begin + 1 can leave the range of an int when the corners lie
    // far apart.
    const std::int64_t lx = std::int64_t{bb.end.x} - bb.begin.x + 1, ly = std::int64_t{bb.end.y} - bb.begin.y + 1,
                       lz = std::int64_t{bb.end.z} - bb.begin.z + 1;
    // equalAxisTiles divides by numbers derived from the length, so an empty or reversed axis has
    // to be stopped here.
    if (lx < 1 || ly < 1 || lz < 1 || lx > INT32_MAX || ly > INT32_MAX || lz > INT32_MAX) {
        vekError("The bounding box (%d, %d, %d)-(%d, %d, %d) holds no voxel to divide into tiles", fn, bb.begin.x,
                 bb.begin.y, bb.begin.z, bb.end.x, bb.end.y, bb.end.z);
    }
    const AxisTiles x = equalAxisTiles(static_cast<int>(lx), ntiles_x, fn);
    const AxisTiles y = equalAxisTiles(static_cast<int>(ly), ntiles_y, fn);
    const AxisTiles z = equalAxisTiles(static_cast<int>(lz), ntiles_z, fn);
    return combineAxes(x, y, z, bb, fn);
}

vekImageTiles *vekImageTilesByEquallyDividingAxes(const vekImage *img, int ntiles_x, int ntiles_y, int ntiles_z) {
    requireImage(img, "vekImageTilesByEquallyDividingAxes", "Image");
    return vekBoundingBoxImageTilesByEquallyDividingAxes(ntiles_x, ntiles_y, ntiles_z, imageBox(img));
}

vekImageTiles *vekBoundingBoxImageTilesByStriding(int tile_xsize, int tile_ysize, int tile_zsize, int xstride,
                                                  int ystride, int zstride, vekBoundingBox bb) {
    constexpr const char *fn = "vekBoundingBoxImageTilesByStriding";
    // A box one slice thick needs a single tile along z whatever was passed. This runs before the
    // stride check, so callers with flat boxes may pass a z stride of 0.
    if (bb.begin.z == bb.end.z) {
        zstride = 1;
        tile_zsize = 1;
    }
    if (xstride < 1 || ystride < 1 || zstride < 1) {
        vekError("The stride used for computing image tiles must be positive, and not (%d, %d, %d) as provided!", fn,
                 xstride, ystride, zstride);
    }
    // A reversed axis becomes length 0, which leads to a tiling without tiles and not to an error,
    // unlike the equal division above.
    const auto length = [](int b, int e) {
        return static_cast<int>(std::clamp<std::int64_t>(std::int64_t{e} - b + 1, 0, INT32_MAX));
    };
    const AxisTiles x = stridedAxisTiles(length(bb.begin.x, bb.end.x), tile_xsize, xstride, fn);
    const AxisTiles y = stridedAxisTiles(length(bb.begin.y, bb.end.y), tile_ysize, ystride, fn);
    const AxisTiles z = stridedAxisTiles(length(bb.begin.z, bb.end.z), tile_zsize, zstride, fn);
    return combineAxes(x, y, z, bb, fn);
}

vekImageTiles *vekImageTilesByStriding(const vekImage *img, int tile_xsize, int tile_ysize, int tile_zsize,
                                       int xstride, int ystride, int zstride) {
    requireImage(img, "vekImageTilesByStriding", "Image");
    // Also covers an image with no slices, whose box ends at z = -1 and so does not meet the
    // one-slice test of the function called below.
    if (img->zsize < 2) {
        tile_zsize = 1;
        zstride = 1;
    }
    return vekBoundingBoxImageTilesByStriding(tile_xsize, tile_ysize, tile_zsize, xstride, ystride, zstride,
                                              imageBox(img));
}

vekSet *vekGetIndicesFromAllTilesIntersectingVoxel(const vekImageTiles *tiles, vekVoxel v) {
    requireArg(tiles, "Image Tiles", "vekGetIndicesFromAllTilesIntersectingVoxel");
    return vekGetIndicesFromTilesIntersectingVoxel(tiles, v, false);
}

int vekGetIndexFromFirstTileIntersectingVoxel(const vekImageTiles *tiles, vekVoxel v) {
    requireArg(tiles, "Image Tiles", "vekGetIndexFromFirstTileIntersectingVoxel");
    vekSet *found = vekGetIndicesFromTilesIntersectingVoxel(tiles, v, true);
    // The search stopped at its first hit, so the set holds one element: the lowest matching
    // index. It is read before the set is destroyed.
    const int index = found == nullptr ? -1 : found->elem;
    vekDestroySet(&found);
    return index;
}

// Takes v in image coordinates and returns the indices of the tiles that hold it, in a set the
// caller must destroy; null means no tile. For a box beginning at x = 10 with x tiles 0-3 and 3-6,
// a voxel at x = 13 becomes 3 and lies in both, while x = 14 becomes 4 and lies in the second
// only.
vekSet *vekGetIndicesFromTilesIntersectingVoxel(const vekImageTiles *tiles, vekVoxel v, bool first_only) {
    requireArg(tiles, "Image Tiles", "vekGetIndicesFromTilesIntersectingVoxel");
    const vekBoundingBox &bb = tiles->bb;
    if (v.x < bb.begin.x || v.y < bb.begin.y || v.z < bb.begin.z || v.x > bb.end.x || v.y > bb.end.y ||
        v.z > bb.end.z) {
        return nullptr;
    }
    // Box-relative coordinates of the voxel.
    const std::int64_t x = std::int64_t{v.x} - bb.begin.x, y = std::int64_t{v.y} - bb.begin.y,
                       z = std::int64_t{v.z} - bb.begin.z;
    vekSet *found = nullptr;
    // All tiles are tested, without computing an index from the position, because a tiling may
    // have overlaps, gaps or boxes supplied by a file.
    for (int i = 0; i < tiles->ntiles; i++) {
        const vekBoundingBox &t = tiles->tile_coords[i];
        if (x >= t.begin.x && x <= t.end.x && y >= t.begin.y && y <= t.end.y && z >= t.begin.z && z <= t.end.z) {
            vekInsertSet(&found, i);
            if (first_only) break;
        }
    }
    return found;
}

// Shifts a box-relative tile by the begin of the tiling's box: with a begin of (10,20,0), the tile
// (3,0,0)-(6,4,0) becomes (13,20,0)-(16,24,0).
vekBoundingBox vekGetTileInOriginalImageCoordinates(const vekImageTiles *tiles, int tile) {
    requireArg(tiles, "Image Tiles", "vekGetTileInOriginalImageCoordinates");
    if (tile < 0 || tile >= tiles->ntiles) {
        vekError("Invalid tile index %d: the tiling has %d tiles", "vekGetTileInOriginalImageCoordinates", tile,
                 tiles->ntiles);
    }
    const vekBoundingBox &t = tiles->tile_coords[tile];
    const vekVoxel o = tiles->bb.begin;
    return vekBoundingBox{vekVoxel{t.begin.x + o.x, t.begin.y + o.y, t.begin.z + o.z, 0},
                          vekVoxel{t.end.x + o.x, t.end.y + o.y, t.end.z + o.z, 0}};
}

vekImage *vekExtractTile(const vekImage *img, const vekImageTiles *tiles, int tile) {
    requireImage(img, "vekExtractTile", "Image");
    requireArg(tiles, "Image Tiles", "vekExtractTile");
    const vekBoundingBox box = vekGetTileInOriginalImageCoordinates(tiles, tile);
    // Testing the two corners is enough for a box with begin not above end, since its other voxels
    // lie between them on every axis.
    if (!vekValidVoxel(img, box.begin) || !vekValidVoxel(img, box.end)) {
        const vekBoundingBox &bb = tiles->bb;
        vekError("The image tile structure does not refer to the image from which tile %d is being extracted!The sizes "
                 "differ: image (%d, %d, %d), tile structure bounding box (%d, %d, %d)-(%d, %d, %d), tile bounding box "
                 "(%d, %d, %d)-(%d, %d, %d).",
                 "vekExtractTile", tile, img->xsize, img->ysize, img->zsize, bb.begin.x, bb.begin.y, bb.begin.z,
                 bb.end.x, bb.end.y, bb.end.z, box.begin.x, box.begin.y, box.begin.z, box.end.x, box.end.y, box.end.z);
    }
    return vekExtractROI(img, box);
}

vekImage **vekSplitImageIntoTilesByEquallyDividingAxes(const vekImage *img, int ntiles_x, int ntiles_y, int ntiles_z,
                                                      vekImageTiles **tiles) {
    constexpr const char *fn = "vekSplitImageIntoTilesByEquallyDividingAxes";
    requireImage(img, fn, "Image");
    requireTilesOut(tiles, fn);
    // Destroys whatever *tiles points to, so the caller must set it to null or to a tiling it owns
    // before the call, never leave it uninitialised.
    vekDestroyImageTiles(tiles);
    *tiles = vekImageTilesByEquallyDividingAxes(img, ntiles_x, ntiles_y, ntiles_z);
    // The returned array has (*tiles)->ntiles images, which can be fewer than ntiles_x * ntiles_y
    // * ntiles_z.
    return splitImage(img, *tiles, fn);
}

vekImage **vekSplitImageIntoTilesByStriding(const vekImage *img, int tile_xsize, int tile_ysize, int tile_zsize,
                                           int xstride, int ystride, int zstride, vekImageTiles **tiles) {
    constexpr const char *fn = "vekSplitImageIntoTilesByStriding";
    requireImage(img, fn, "Image");
    requireTilesOut(tiles, fn);
    // The previous tiling is released here too, so the same rule holds for the initial value of
    // *tiles.
    vekDestroyImageTiles(tiles);
    *tiles = vekImageTilesByStriding(img, tile_xsize, tile_ysize, tile_zsize, xstride, ystride, zstride);
    return splitImage(img, *tiles, fn);
}

// Rebuilds the area of the tiling's box, not the full image around it: tiles are placed by their
// box-relative begins, and the box's own begin is not added. tile_imgs must hold ntiles images in
// tile order.
vekImage *vekRecomposeImageFromTiles(vekImage *const *tile_imgs, const vekImageTiles *tiles) {
    requireArg(tiles, "Image Tiles", "vekRecomposeImageFromTiles");
    if (tiles->ntiles < 1) fatal("vekRecomposeImageFromTiles", "The tiling has no tile");
    const int last = tiles->ntiles - 1;
    const vekImage *tail = tile_imgs[last];
    const vekVoxel at = tiles->tile_coords[last].begin;
    // The last tile begins farthest along every axis, so its begin plus its size gives the
    // result's size: tiles 0-2, 3-5, 6-8, 9-9 give 9 + 1 = 10.
    vekImage *out = vekCreateImage(tail->xsize + at.x, tail->ysize + at.y, tail->zsize + at.z);
    out->dx = tile_imgs[0]->dx;
    out->dy = tile_imgs[0]->dy;
    out->dz = tile_imgs[0]->dz;
    // Insertion follows the tile order, so where tiles overlap, the one with the higher index is
    // put in last.
    for (int i = 0; i < tiles->ntiles; i++) {
        const vekVoxel b = tiles->tile_coords[i].begin;
        vekInsertROI(tile_imgs[i], out, vekVoxel{b.x, b.y, b.z, 0});
    }
    return out;
}

vekImage *vekAddPadding(const vekImage *img, int sx, int sy, int sz, int value) {
    requireImage(img, "vekAddPadding", "Image");
    return vekAddRectangularBoxFrame(img, sx, sy, sz, value);
}

vekImage *vekRemPadding(const vekImage *img, int sx, int sy, int sz) {
    requireImage(img, "vekRemPadding", "Image");
    return vekRemRectangularBoxFrame(img, sx, sy, sz);
}

} // extern "C"
