/*
 * Builds, copies, measures, crops, tiles and stores images in which each voxel carries a vector of
 * m floats. The values lie once in data->val, voxel after voxel; val holds a pointer to the start
 * of each voxel's vector, and tby and tbz turn a coordinate into a voxel number, so the same data
 * can be walked flat, by voxel or by row. Functions that return a new image get it from
 * createMImage, directly or through one another, and then fill it. Public functions check their
 * arguments first and tend to hold unfinished results in an owning pointer that is released at the
 * return. Parallel loops share no output: each iteration writes its own voxels.
 */
#include "vekMImage.h"

#include <sys/types.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/numpy.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/rawio.hpp"
#include "core/detail/records.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/frame.hpp"
#include "image/detail/imagefile.hpp"
#include "image/detail/mimage.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekImageRegions.h"
#include "vekNumPy.h"
#include "vekTypedArrays.h"

namespace vek::detail {

// Builds the record, its offset tables, its matrix and the row pointers. When values is not null
// the function owns that buffer from its first statement on, so a caller must neither free it nor
// use it as its own afterwards; it has to hold n * nbands floats. When it is null the matrix
// brings its own storage. Sizes come in as 64-bit numbers so that callers can pass sums and
// differences that have not yet been narrowed to int.
vekMImage *createMImage(std::int64_t xsize, std::int64_t ysize, std::int64_t zsize, std::int64_t nbands,
                        const char *function, float *values) {
    Buffer<float> adopted(values);
    // The matrix holds one row per voxel and one column per band, both ints, and n * m values.
    const long long n = voxelCount(xsize, ysize, zsize);
    // Dividing LONG_MAX by nbands tests whether n * nbands fits a long without computing the
    // product, which could itself overflow. Zero bands are allowed and are kept away from the
    // division. The casts to int and unsigned long below depend on this test coming first.
    if (n < 0 || nbands < 0 || nbands > INT_MAX || (nbands != 0 && n > LONG_MAX / nbands)) {
        fatal(function, "Cannot allocate memory space");
    }
    vekMImage *img = allocArray<vekMImage>(1, function);
    MImagePtr owner(img);
    img->xsize = static_cast<int>(xsize);
    img->ysize = static_cast<int>(ysize);
    img->zsize = static_cast<int>(zsize);
    img->dx = img->dy = img->dz = 1.0f;
    img->n = static_cast<unsigned long>(n);
    img->m = static_cast<unsigned long>(nbands);
    img->tby = allocArray<int>(static_cast<std::size_t>(ysize), function);
    img->tbz = allocArray<int>(static_cast<std::size_t>(zsize), function);
    // A voxel's number is x + tby[y] + tbz[z]. For a 4 x 3 x 2 image tby is 0, 4, 8 and tbz is 0,
    // 12, so voxel (1, 2, 1) has number 1 + 8 + 12 = 21.
    for (int y = 0; y < img->ysize; y++) img->tby[y] = y * img->xsize;
    for (int z = 0; z < img->zsize; z++) img->tbz[z] = z * img->xsize * img->ysize;
    if (adopted) {
        img->data = createMatrix<vekMatrix>(static_cast<int>(nbands), static_cast<int>(n), function, false);
        // release() passes the buffer from adopted to the matrix, which leaves it with a single
        // owner.
        img->data->val = adopted.release();
        img->data->allocated = true;
    } else {
        img->data = vekCreateMatrix(static_cast<int>(nbands), static_cast<int>(n));
    }
    // The values and the row pointers stay in ordinary pages. A large image is usually an
    // operator's fresh output, allocated anew on every call; under huge-page advice its 2 MiB faults
    // draw on memory that a virtual machine has handed back to its host, and refilling that cost a
    // single thread ten to fifty times what small pages cost (seconds for a 268 MB image).
    // Row p of the matrix starts at p * nbands (its row table says so too, but reading that table
    // back would be one more pass over as many bytes).
    float *const base = img->data->val;
    // The row pointers are aliases into data->val, not allocations: with 3 bands val[2] is base +
    // 6. If data->val were ever replaced, this table would have to be rebuilt.
    img->val = filledTable<float *>(
        static_cast<std::size_t>(n), [&](long long p) { return base + p * nbands; }, function);
    return owner.release();
}

namespace {

constexpr float kFloatMax = 3.4028235e38f;

// A negative band passes because it stands for all bands. The sign is tested before the cast,
// since -1 as an unsigned long would be a huge number and be refused.
void requireBand(const vekMImage *img, int band, const char *function) {
    if (band >= 0 && static_cast<unsigned long>(band) >= img->m) fatal(function, "Invalid band");
}

// Extreme of band `band` (all bands when band < 0), starting from `init`.
template <bool Max>
float bandExtreme(const vekMImage *img, int band, const char *function) {
    requireBand(img, band, function);
    const float *v = img->data->val;
    // The start value is what comes back when there is nothing to scan, so an image without values
    // has a maximum of -kFloatMax and a minimum of kFloatMax.
    float r = Max ? -kFloatMax : kFloatMax;
    // With no band chosen, the voxel structure does not matter and the contiguous values are
    // scanned in one flat pass.
    if (band < 0) {
        const long total = img->data->n;
        if constexpr (Max) {
#pragma omp simd reduction(max : r)
            for (long i = 0; i < total; i++) r = std::max(r, v[i]);
        } else {
#pragma omp simd reduction(min : r)
            for (long i = 0; i < total; i++) r = std::min(r, v[i]);
        }
        return r;
    }
    const long n = voxelsOf(img), m = bandsOf(img);
    // One band is read with a stride of m: for 3 bands and band 1 the positions are 1, 4, 7 and so
    // on.
    for (long p = 0; p < n; p++) r = Max ? std::max(r, v[p * m + band]) : std::min(r, v[p * m + band]);
    return r;
}

// Copies the rows of voxels (x0.., y, z) of src into dst at (x1.., y + dy, z + dz), `len` voxels per
// row, for every y and z of src's chosen range; each destination row is written by one thread.
void copyRows(const vekMImage *src, int sx0, int sy0, int sz0, vekMImage *dst, int dx0, int dy0, int dz0, int len,
              int rows, int slices) {
    // Besides skipping empty work, this keeps rows from being zero where it divides r below.
    if (len <= 0 || rows <= 0 || slices <= 0) return;
    // A row of len voxels is one unbroken run of len * m floats, so a single memcpy moves it. The
    // count uses src's m, hence dst must have the same number of bands.
    const std::size_t bytes = static_cast<std::size_t>(len) * src->m * sizeof(float);
    const long total = static_cast<long>(rows) * slices;
    const int nt = threadsFor(static_cast<long long>(total) * len * static_cast<long long>(src->m));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long r = 0; r < total; r++) {
        // Rows and slices are flattened into one counter so that threads can share them evenly
        // even when there is only one slice. With rows = 3, r = 7 gives y = 1 and z = 2.
        const int y = static_cast<int>(r % rows), z = static_cast<int>(r / rows);
        // Each image is addressed through its own tables, because the two usually differ in row
        // length and slice size.
        const float *from = src->val[sx0 + src->tby[sy0 + y] + src->tbz[sz0 + z]];
        float *to = dst->val[dx0 + dst->tby[dy0 + y] + dst->tbz[dz0 + z]];
        std::memcpy(to, from, bytes);
    }
}

// first..last, when not empty, must name files of the set.
void requireFileRange(const vekFileSet *fs, int first, int last, const char *function) {
    // An empty range (first > last) passes here and is settled by the caller: vekReadMImageBatch
    // then asks for an array of no images, which vekCreateMImageArray refuses, while
    // vekWriteMImageBatch simply runs no iteration.
    if (first <= last && (first < 0 || last >= fs->n))
        vekError("Invalid file range [%d, %d] for a set of %ld files", function, first, last, fs->n);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

/* ---- Construction and release ---- */

vekMImage *vekCreateMImage(int xsize, int ysize, int zsize, int nbands) {
    requireImageSizes(xsize, ysize, zsize, "vekCreateMImage");
    if (nbands < 0) vekError("Invalid nbands: %d < 0", "vekCreateMImage", nbands);
    return createMImage(xsize, ysize, zsize, nbands, "vekCreateMImage");
}

vekMImageArray *vekCreateMImageArray(int n) {
    constexpr const char *fn = "vekCreateMImageArray";
    if (n <= 0) {
        vekError("The number of mimages in the array must be >= 0 (n=%lu)", fn,
                 static_cast<unsigned long>(static_cast<long>(n)));
    }
    auto *arr = allocArray<vekMImageArray>(1, fn);
    arr->n = n;
    arr->val = allocArray<vekMImage *>(static_cast<std::size_t>(n), fn);
    return arr;
}

// Makes a deep copy: the new image has its own values, tables and row pointers. The voxel sizes
// need a separate step because createMImage sets them to 1.
vekMImage *vekCopyMImage(const vekMImage *img) {
    requireMImage(img, "vekCopyMImage");
    vekMImage *out = createMImage(img->xsize, img->ysize, img->zsize, img->m, "vekCopyMImage");
    copyVoxelSizes(img, out);
    // In chunks on several threads for a large image: the copy also faults in the new pages.
    const long total = img->data->n;
    constexpr long kChunk = 1L << 18;
    // Rounds up so that a partial chunk counts. For 600000 values and chunks of 262144 this gives
    // 3 chunks, and the last one copies 600000 - 524288 = 75712 values.
    const long chunks = (total + kChunk - 1) / kChunk;
    const float *src = img->data->val;
    float *dst = out->data->val;
    const int nt = threadsFor(2 * total);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long c = 0; c < chunks; c++) {
        const long first = c * kChunk, count = std::min(kChunk, total - first);
        std::memcpy(dst + first, src + first, static_cast<std::size_t>(count) * sizeof(float));
    }
    return out;
}

vekMImageArray *vekCopyMImageArray(const vekMImageArray *arr) {
    requireValues(arr, "vekCopyMImageArray", "Array");
    MImageArrayPtr out(vekCreateMImageArray(arr->n));
    // Each image is copied in depth, so the two arrays can be changed and destroyed independently.
    for (int i = 0; i < arr->n; i++) out->val[i] = vekCopyMImage(arr->val[i]);
    return out.release();
}

// Accepts a null argument or a null image, and clears the caller's pointer, so a second call
// through the same variable does nothing. Other copies of the pointer are not cleared. The record
// itself goes last because its fields are needed to reach the other blocks.
void vekDestroyMImage(vekMImage **img) {
    if (img == nullptr || *img == nullptr) return;
    vekMImage *m = *img;
    std::free(m->val);
    vekDestroyMatrix(&m->data);
    std::free(m->tby);
    std::free(m->tbz);
    std::free(m);
    *img = nullptr;
}

// The array owns its images and destroys them along with itself. An image must therefore sit in
// one slot of one array only: clearing a slot does not clear a second pointer to the same image,
// which would then be freed twice.
void vekDestroyMImageArray(vekMImageArray **arr) {
    if (arr == nullptr || *arr == nullptr) return;
    vekMImageArray *a = *arr;
    if (a->val != nullptr) {
        for (int i = 0; i < a->n; i++) vekDestroyMImage(&a->val[i]);
    }
    std::free(a->val);
    std::free(a);
    *arr = nullptr;
}

/* ---- Geometry ---- */

int vekMXSize(const vekMImage *img) {
    requireArg(img, "Image", "vekMXSize");
    return img->xsize;
}
int vekMYSize(const vekMImage *img) {
    requireArg(img, "Image", "vekMYSize");
    return img->ysize;
}
int vekMZSize(const vekMImage *img) {
    requireArg(img, "Image", "vekMZSize");
    return img->zsize;
}

vekVoxel vekMGetVoxelCoord(const vekMImage *img, int p) {
    requireMImage(img, "vekMGetVoxelCoord");
    // Valid numbers run from 0 to n - 1. The sign test comes first so that the cast to the
    // unsigned type of n cannot change the value.
    if (p < 0 || static_cast<unsigned long>(p) >= img->n)
        vekError("Invalid voxel index %d", "vekMGetVoxelCoord", p);
    return mVoxelCoord(img, p);
}

bool vekMValidVoxel(const vekMImage *img, vekVoxel v) {
    requireArg(img, "Image", "vekMValidVoxel");
    return mValidVoxel(img, v);
}

int vekMGetVoxelIndex_pyvek(const vekMImage *s, vekVoxel v) {
    requireMImage(s, "vekMGetVoxelIndex_pyvek");
    // Each coordinate has to be tested before it is turned into a number, since a bad one can
    // still yield a plausible result: in rows of 4 voxels, x = 5 in row 0 would give 5, which is
    // voxel (1, 1, 0).
    if (!mValidVoxel(s, v)) vekError("Invalid voxel (%d, %d, %d)", "vekMGetVoxelIndex_pyvek", v.x, v.y, v.z);
    return vekMGetVoxelIndex(s, v);
}

void vekMCopyVoxelSize(const vekMImage *src, vekMImage *dst) {
    copyVoxelSizesChecked(src, dst, "vekMCopyVoxelSize");
}

void vekMCopyVoxelSizeFromImage(const vekImage *img, vekMImage *mimg) {
    copyVoxelSizesChecked(img, mimg, "vekMCopyVoxelSizeFromImage");
}

void vekMCopyVoxelSizeToImage(const vekMImage *mimg, vekImage *img) {
    copyVoxelSizesChecked(mimg, img, "vekMCopyVoxelSizeToImage");
}

/* ---- Values ---- */

void vekSetMImage(vekMImage *img, float value) {
    requireMImage(img, "vekSetMImage");
    float *v = img->data->val;
    const long total = img->data->n;
    const int nt = threadsFor(total);
#pragma omp parallel for simd schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < total; i++) v[i] = value;
}

// A negative band gives the maximum over all bands, while a band of m or more is refused.
float vekMMaximumValue(const vekMImage *img, int band) {
    requireMImage(img, "vekMMaximumValue");
    return bandExtreme<true>(img, band, "vekMMaximumValue");
}

float vekMMinimumValue(const vekMImage *img, int band) {
    requireMImage(img, "vekMMinimumValue");
    return bandExtreme<false>(img, band, "vekMMinimumValue");
}

// Takes the largest truncated maximum of the bands, lets vekNormalizationValue turn it into the
// top value of a range, and returns the base-2 logarithm of that value plus one. If the top value
// is 255, the result is log2(256) = 8.
int vekMImageDepth(const vekMImage *img) {
    requireMImage(img, "vekMImageDepth");
    // The lowest long lets any band's maximum replace it; with no bands it is passed on unchanged.
    long M = LONG_MIN;
    for (int b = 0; b < bandsOf(img); b++) {
        // Truncation toward zero, kept inside the range of a long (an empty band scans to -FLT_MAX).
        const double mx = std::trunc(static_cast<double>(vekMMaximumValue(img, b)));
        // Casting a double outside the range of long is undefined, so both ends are handled before
        // the cast. With a 64-bit long, LONG_MAX becomes 2^63 as a double, one more than a long
        // can hold, which is why the upper test is >= and not >.
        const long t = mx <= static_cast<double>(LONG_MIN) ? LONG_MIN
                       : mx >= static_cast<double>(LONG_MAX) ? LONG_MAX
                                                             : static_cast<long>(mx);
        M = std::max(M, t);
    }
    const long nv = vekNormalizationValue(M);
    return static_cast<int>(std::log2(static_cast<double>(static_cast<std::int64_t>(nv) + 1)));
}

// Sums the squared differences over the bands: the vectors (1, 2) and (4, 6) give 9 + 16 = 25, and
// vekMImageDist returns its root, 5. The voxel numbers p and q are used as given, so the caller
// must keep them within 0 to n - 1.
float vekMImageSqDist(const vekMImage *img, int p, int q) {
    requireArg(img, "Image", "vekMImageSqDist");
    const float *a = img->val[p], *b = img->val[q];
    float d = 0.0f;
    for (unsigned long k = 0; k < img->m; k++) {
        const float t = b[k] - a[k];
        d += t * t;
    }
    return d;
}

float vekMImageDist(const vekMImage *img, int p, int q) {
    requireArg(img, "Image", "vekMImageDist");
    return std::sqrt(vekMImageSqDist(img, p, q));
}

/* ---- Frames ---- */

vekMImage *vekMAddFrame(const vekMImage *img, int sx, int sy, int sz, float value) {
    constexpr const char *fn = "vekMAddFrame";
    requireMImage(img, fn);
    requireFrameWidths(sx, sy, sz, fn);
    const bool is3D = vekIs3DMImage(img);
    // For a 2D image sz is ignored, so the result stays a single slice. Its voxel sizes are not
    // copied either and remain 1.
    const std::int64_t fz = is3D ? sz : 0;
    // The sizes are widened before the addition so that a large frame cannot wrap an int. A 10 x 8
    // image with sx = 2 and sy = 1 becomes 14 x 10.
    MImagePtr out(createMImage(std::int64_t{img->xsize} + 2 * std::int64_t{sx},
                               std::int64_t{img->ysize} + 2 * std::int64_t{sy}, img->zsize + 2 * fz, img->m, fn));
    if (is3D) copyVoxelSizes(img, out.get());
    // The whole image is filled first and the source is then laid over its interior, which leaves
    // value only in the frame. Swapping the two steps would erase the copied voxels. With sx = 2
    // and sy = 1, voxel (0, 0, 0) lands at (2, 1, 0).
    vekSetMImage(out.get(), value);
    copyRows(img, 0, 0, 0, out.get(), sx, sy, static_cast<int>(fz), img->xsize, img->ysize, img->zsize);
    return out.release();
}

// The reverse of vekMAddFrame: the frame is subtracted on both sides, so 14 x 10 with sx = 2 and
// sy = 1 gives 10 x 8. As there, a 2D image ignores sz and its result keeps voxel sizes of 1.
vekMImage *vekMRemFrame(const vekMImage *img, int sx, int sy, int sz) {
    constexpr const char *fn = "vekMRemFrame";
    requireMImage(img, fn);
    requireFrameWidths(sx, sy, sz, fn);
    const bool is3D = vekIs3DMImage(img);
    const std::int64_t fz = is3D ? sz : 0;
    MImagePtr out(createMImage(std::int64_t{img->xsize} - 2 * std::int64_t{sx},
                               std::int64_t{img->ysize} - 2 * std::int64_t{sy}, is3D ? img->zsize - 2 * fz : 1,
                               img->m, fn));
    if (is3D) copyVoxelSizes(img, out.get());
    // The copy starts inside the source, past the frame, and its extent is that of the smaller
    // output, so the far side of the frame is left out as well.
    copyRows(img, sx, sy, static_cast<int>(fz), out.get(), 0, 0, 0, out->xsize, out->ysize, out->zsize);
    return out.release();
}

/* ---- Tilings ---- */

vekImageTiles *vekMImageTilesByEquallyDividingAxes(const vekMImage *img, int ntiles_x, int ntiles_y, int ntiles_z) {
    requireMImage(img, "vekMImageTilesByEquallyDividingAxes");
    // The end corner of a box belongs to the box, hence size - 1 on each axis.
    const vekBoundingBox bb{vekVoxel{0, 0, 0, 0}, vekVoxel{img->xsize - 1, img->ysize - 1, img->zsize - 1, 0}};
    return vekBoundingBoxImageTilesByEquallyDividingAxes(ntiles_x, ntiles_y, ntiles_z, bb);
}

vekImage *vekMImageTilesToLabelImage(const vekMImage *img, int n_tiles) {
    constexpr const char *fn = "vekMImageTilesToLabelImage";
    if (n_tiles <= 0) vekError("Number of tiles %d <= 0", fn, n_tiles);
    requireMImage(img, fn);
    // The wanted number of tiles is turned into a size limit, rounded down: 100 voxels in 3 tiles
    // allow 33 voxels per tile. The division depends on the test for n_tiles <= 0 above.
    const auto max_size = static_cast<unsigned long>(static_cast<double>(img->n) / n_tiles);
    int nx = 0, ny = 0, nz = 0;
    vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(img->xsize, img->ysize, img->zsize, max_size, &nx, &ny,
                                                           &nz);
    Owned<vekImageTiles, vekDestroyImageTiles> tiles(vekMImageTilesByEquallyDividingAxes(img, nx, ny, nz));
    ImagePtr label(vekCreateImage(img->xsize, img->ysize, img->zsize));
    const vekImageTiles *t = tiles.get();
    vekImage *out = label.get();
    // The tiles of one tiling do not overlap, so each iteration paints its own voxels.
    const int nt = threadsFor(static_cast<long>(img->n));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // The loop follows the number of tiles in the tiling, not n_tiles. Labels start at 1, so tile
    // 0 is painted with 1.
    for (int i = 0; i < t->ntiles; i++) vekSetImageBoundingBoxValue(out, t->tile_coords[i], i + 1);
    return label.release();
}

/* ---- Regions of interest ---- */

vekMImage *vekMExtractRoiNoBkgd(const vekMImage *img, const vekRoi *roi) {
    constexpr const char *fn = "vekMExtractRoiNoBkgd";
    requireMImage(img, fn);
    requireValues(roi, fn, "ROI");
    ImagePtr mask(vekMaskFromRoi(roi, vekImageDomain{img->xsize, img->ysize, img->zsize, 1}));
    const vekBoundingBox bb = vekMinBoundingBox(mask.get(), nullptr);
    // The mask has the size of the whole image and is needed only for the box, so it is freed
    // before the output is allocated.
    mask.reset();
    // Both corners lie inside the box, so an extent is end - begin + 1: x from 5 to 7 gives 3.
    MImagePtr out(createMImage(std::int64_t{bb.end.x} - bb.begin.x + 1, std::int64_t{bb.end.y} - bb.begin.y + 1,
                               std::int64_t{bb.end.z} - bb.begin.z + 1, img->m, fn));
    // A ROI that lists a voxel twice has more voxels than its box: the vectors beyond the box's
    // voxel count have no place and are dropped.
    const long count = std::min(roi->n, static_cast<long>(out->n));
    const std::size_t bytes = img->m * sizeof(float);
    vekMImage *o = out.get();
    const int nt = threadsFor(count);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < count; i++) std::memcpy(o->val[i], img->val[vekMGetVoxelIndex(img, roi->val[i])], bytes);
    return out.release();
}

/* ---- MIG files ---- */

void vekWriteMImage(const vekMImage *mimg, const char *filename) {
    constexpr const char *fn = "vekWriteMImage";
    requireMImage(mimg, fn);
    OutputFile fp = openForWriting(filename, fn);
    std::fprintf(fp.get(), "MIG\n");
    std::fprintf(fp.get(), "%d %d %d %lu\n", mimg->xsize, mimg->ysize, mimg->zsize, mimg->m);
    printC(fp.get(), "%f %f %f\n", mimg->dx, mimg->dy, mimg->dz);
    const auto total = static_cast<std::size_t>(mimg->data->n);
    // A short write is not reported at this point; the outcome goes to commitWritten together with
    // the file.
    const bool ok = std::fwrite(mimg->data->val, sizeof(float), total, fp.get()) == total;
    commitWritten(fp, ok, filename, fn);
}

vekMImage *vekReadMImage(const char *filename) {
    constexpr const char *fn = "vekReadMImage";
    FilePtr fp = openForReading(filename, fn);
    // Four characters at most: anything longer than the three of "MIG" is refused as it stands.
    char magic[5] = {0};
    if (std::fscanf(fp.get(), "%4s", magic) != 1) fatal(fn, "Reading error");
    if (std::strcmp(magic, "MIG") != 0) fatal(fn, "Input image must be a multi-band image");
    int xsize = 0, ysize = 0, zsize = 0;
    unsigned long m = 0;
    if (std::fscanf(fp.get(), "%d %d %d %lu", &xsize, &ysize, &zsize, &m) != 4) fatal(fn, "Reading error");
    float dx = 0.0f, dy = 0.0f, dz = 0.0f;
    if (scanC(fp.get(), "%f %f %f", &dx, &dy, &dz) != 3) fatal(fn, "Reading error");
    // The header is checked against the data before anything is allocated: an image without values
    // would leave its sizes unchecked, and the values must follow the header, not overlap it.
    if (xsize < 1 || ysize < 1 || zsize < 1 || m < 1 || m > INT_MAX) fatal(fn, "Reading error");
    // One voxel takes m * sizeof(float) bytes, and the count is checked against what remains of
    // the file after the header. A negative result means the header is refused.
    const long long n = headerVoxelCount(xsize, ysize, zsize, static_cast<long long>(m * sizeof(float)), bytesLeft(fp.get()));
    std::size_t bytes = 0;
    // The byte size is built in two checked products, first n * m and then times sizeof(float): 2
    // x 2 x 1 voxels with 3 bands give 12 values and 48 bytes. The limit of LLONG_MAX keeps the
    // value representable when it is negated for the seek.
    if (n < 0 || !byteCount(static_cast<std::size_t>(n), m, &bytes) || !byteCount(bytes, sizeof(float), &bytes) ||
        bytes > static_cast<std::size_t>(LLONG_MAX)) {
        fatal(fn, "Could not read pixels of the MImage");
    }
    // The values are taken as the last bytes of the file, counted back from its end, so the line
    // break that the header scan leaves unread does not shift them.
    if (fseeko(fp.get(), -static_cast<off_t>(bytes), SEEK_END) != 0) fatal(fn, "Could not read pixels of the MImage");
    // The values are read in one call into a buffer that the image then takes over.
    auto *values = static_cast<float *>(readExactly(fp.get(), bytes, fn));
    if (values == nullptr) fatal(fn, "Could not read pixels of the MImage");
    // From here on the buffer belongs to createMImage, so this function has nothing left to free.
    vekMImage *img = createMImage(xsize, ysize, zsize, static_cast<std::int64_t>(m), fn, values);
    img->dx = dx;
    img->dy = dy;
    img->dz = dz;
    return img;
}

/* ---- NumPy files ---- */

vekMImage *vekReadMImageFromNumPy(const char *npy_path, ...) {
    constexpr const char *fn = "vekReadMImageFromNumPy";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, npy_path);
    vekNumPyHeader *h = nullptr;
    // The path is already formatted and goes through "%s", so a percent sign in it is not read as
    // a format again. Both results get an owner at once, while h stays as a plain view of the
    // header.
    Buffer<unsigned char> data(static_cast<unsigned char *>(vekReadNumPy("%s", &h, path.c_str())));
    NumPyHeaderPtr header(h);
    if (h->ndim != 3 && h->ndim != 4) {
        vekError("Number of dimensions %ld must be 3 or 4", fn, static_cast<long>(h->ndim));
    }
    // Extents slowest first: (zsize,) ysize, xsize, m.
    const std::size_t k = h->ndim;
    // Counting from the end serves both ranks: (5, 4, 3) means ysize 5, xsize 4 and 3 bands with
    // zsize 1, and (2, 5, 4, 3) is the same with zsize 2. The rank test above keeps k - 3 from
    // going below zero.
    const std::int64_t m = h->shape[k - 1], xs = h->shape[k - 2], ys = h->shape[k - 3], zs = k == 4 ? h->shape[0] : 1;
    // An array without elements would leave the other extents unchecked by any data, and the
    // record's tables and rows are sized by them.
    if (h->size == 0) {
        vekError("Array of shape (%ld, %ld, %ld, %ld) holds no values", fn, static_cast<long>(zs),
                 static_cast<long>(ys), static_cast<long>(xs), static_cast<long>(m));
    }
    const vekCDataType type = vekNumPyDTypeAsCDataType(h->descr);
    // float32 in C order is already the image's layout: the image takes the buffer over.
    if (type == VEK_TYPE_FLOAT && !h->fortran_order) {
        return createMImage(xs, ys, zs, m, fn, reinterpret_cast<float *>(data.release()));
    }
    MImagePtr img(createMImage(xs, ys, zs, m, fn));

    // Holds the float version when the file has another type. It must live until the copy below is
    // done, because values then points into it; for float32 data it stays empty and values points
    // into the file's buffer.
    FloatArrayPtr converted;
    const float *values = reinterpret_cast<const float *>(data.get());
    const long total = img->data->n;
    if (type != VEK_TYPE_FLOAT) {
        converted.reset(vekConvertToFloatArray(data.get(), total, type));
        values = converted->val;
    }
    float *dst = img->data->val;
    const long n = voxelsOf(img.get());
    if (h->fortran_order && total > 0) {
        // Column-major storage: element [z][y][x][b] lies at z + Z * (y + Y * (x + X * b)).
        const long X = img->xsize, Y = img->ysize, Z = img->zsize, nb = bandsOf(img.get());
        const int nt = threadsFor(static_cast<long long>(n) * nb);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (long p = 0; p < n; p++) {
            const long x = p % X, y = (p / X) % Y, z = p / (X * Y);
            // For Z = 1, Y = 2, X = 3 and 2 bands, p = 4 is voxel x = 1, y = 1, so band 0 is read
            // from 0 + 1 * (1 + 2 * 1) = 3 and stored at 4 * 2 = 8. A 3-dimensional array needs no
            // case of its own, as Z = 1 drops out of the formula.
            for (long b = 0; b < nb; b++) dst[p * nb + b] = values[z + Z * (y + Y * (x + X * b))];
        }
    } else if (total > 0) {
        std::memcpy(dst, values, static_cast<std::size_t>(total) * sizeof(float));
    }
    return img.release();
}

void vekWriteMImageAsNumPy(const vekMImage *mimg, const char *npy_path, ...) {
    constexpr const char *fn = "vekWriteMImageAsNumPy";
    requireMImage(mimg, fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, npy_path);
    const std::size_t len = std::strlen(path.c_str());
    // The length test comes first because the pointer to the last four characters would otherwise
    // start before the string. The comparison is case-sensitive.
    if (len < 4 || std::strcmp(path.c_str() + len - 4, ".npy") != 0) {
        vekError("Invalid extension for numpy: %s\nTry *.npy", fn, path.c_str());
    }
    long shape[4];
    std::size_t ndim;
    // A single slice is written with 3 dimensions and a volume with 4, the two shapes
    // vekReadMImageFromNumPy accepts. Voxel sizes are not passed on, so an image read back has
    // them at 1.
    if (mimg->zsize <= 1) {
        shape[0] = mimg->ysize;
        shape[1] = mimg->xsize;
        shape[2] = static_cast<long>(mimg->m);
        ndim = 3;
    } else {
        shape[0] = mimg->zsize;
        shape[1] = mimg->ysize;
        shape[2] = mimg->xsize;
        shape[3] = static_cast<long>(mimg->m);
        ndim = 4;
    }
    NumPyHeaderPtr header(vekCreateNumPyHeader(VEK_TYPE_FLOAT, shape, ndim));
    // The rows are contiguous and voxel-major, which is the array's C order: written as they are.
    vekWriteNumPy(header.get(), mimg->data->val, "%s", path.c_str());
}

/* ---- Batches ---- */

vekMImageArray *vekReadMImageBatch(const vekFileSet *fs, int first, int last) {
    constexpr const char *fn = "vekReadMImageBatch";
    requireFileSet(fs, fn);
    requireFileRange(fs, first, last, fn);
    // Files 3 to 5 give 5 - 3 + 1 = 3 images, with file 3 in slot 0. The difference is taken in 64
    // bits so that it cannot overflow an int.
    MImageArrayPtr arr(vekCreateMImageArray(static_cast<int>(std::int64_t{last} - first + 1)));
    for (int i = first; i <= last; i++) arr->val[i - first] = vekReadMImage(fs->files[i]->path);
    return arr.release();
}

void vekWriteMImageBatch(const vekMImageArray *batch, const vekFileSet *fs, int first, int last, const char *out_path) {
    constexpr const char *fn = "vekWriteMImageBatch";
    requireValues(batch, fn, "Batch");
    requireArg(out_path, "Output directory", fn);
    requireFileSet(fs, fn);
    requireFileRange(fs, first, last, fn);
    // Leaving out the + 1 makes >= the right test: with 4 images, files 2 to 5 pass (3 < 4) and
    // files 2 to 6 are refused (4 >= 4). A batch with more images than files is accepted, and the
    // surplus is not written.
    if (std::int64_t{last} - first >= batch->n)
        vekError("The batch holds %d images for the %d files from %d to %d", fn, batch->n, last - first + 1,
                 first, last);
    // The images are checked in a pass of their own, so a bad one is found before the first file
    // is written.
    for (int i = 0; i <= last - first; i++) requireMImage(batch->val[i], fn, "Batch image");
    for (int i = first; i <= last; i++) {
        // Output names come from the set's file names, not from the batch, so two files with the
        // same name in different directories would lead to the same output path.
        Buffer<char> name(vekFilename(fs->files[i]->path, ".mimg"));
        FixedText<400> path;
        formatFixed(path, fn, "%s/%s.mimg", out_path, name.get());
        vekWriteMImage(batch->val[i - first], path.c_str());
    }
}

} // extern "C"
