// Linear filtering as one dense product: images unfolded into patch matrices (a row per
// displacement, a column per voxel) or feature matrices (a row per voxel), kernels laid out as
// rows in the same order, and the converters that turn products back into images.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/detail/blas.hpp"
#include "core/detail/hugepages.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "processing/detail/filters.hpp"
#include "vekDialog.h"
#include "vekFiltering.h"
#include "vekImageGradient.h"
#include "vekMatrixOps.h"

namespace vek::detail {
namespace {

constexpr const char *kDims = "Incompatible image dimensions";
constexpr const char *kInvalid = "Invalid matrix for convertion";

// The matrix's column count, or the fatal memory error when it cannot be one.
int columnsOf(std::int64_t cols, const char *fn) {
    if (cols < 0 || cols > INT_MAX) vekError("Cannot allocate memory space", fn);
    return static_cast<int>(cols);
}

// vekCreateFastAdjRel for img's sizes, computed from the strides: the same offsets, without
// reading the offset tables past their ends when the relation is larger than the image.
FastAdjRelPtr fastRelation(const vekAdjRel *A, std::int64_t xsize, std::int64_t ysize, const char *fn) {
    requireAdjRel(A, fn);
    FastAdjRelPtr F(allocArray<vekFastAdjRel>(1, fn));
    F->n = A->n;
    F->dq = allocArray<int>(static_cast<std::size_t>(std::max(A->n, 0)), fn);
    vekMaxAdjShifts(A, &F->bx, &F->by, &F->bz);
    for (int i = 0; i < A->n; i++) {
        const std::int64_t dq = A->dx[i] + A->dy[i] * xsize + A->dz[i] * xsize * ysize;
        if (dq < INT_MIN || dq > INT_MAX) vekError("Image is smaller than the adjacency relation", fn);
        F->dq[i] = static_cast<int>(dq);
    }
    return F;
}

// The patch matrix of one value plane: a row per displacement of F, a column per interior voxel
// (crop) or per voxel (frame columns 0).
template <typename Img>
vekMatrix *patchMatrix(const Img *img, const vekFastAdjRel *F, bool crop, const char *fn) {
    const Frame f = frameOf(F, img, crop, fn);
    const int cols = columnsOf(crop ? f.voxels() : std::int64_t{img->n}, fn);
    MatrixPtr M = newMatrix(cols, F->n, fn);
    const auto *val = img->val;
    float *out = M->val;
    const int nt = threadsFor(std::int64_t{F->n} * cols);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < F->n; i++) {
        float *row = out + std::int64_t{i} * cols;
        const int dq = F->dq[i];
        forEachInteriorRow(img, f, [&](std::int64_t src, std::int64_t col, int len) {
            float *to = row + (crop ? col : src);
            const auto *from = val + src + dq;
            for (int x = 0; x < len; x++) to[x] = static_cast<float>(from[x]);
        });
    }
    return M.release();
}

std::int64_t voxelCount(int xsize, int ysize, int zsize) { return std::int64_t{xsize} * ysize * zsize; }

// The element-count and row checks of the one-row converters.
void requireRow(const vekMatrix *M, int xsize, int ysize, int zsize, const char *fn) {
    requireMatrix(M, fn);
    if (voxelCount(xsize, ysize, zsize) != M->n) vekError(kDims, fn);
    if (M->nrows != 1) vekError(kInvalid, fn);
}

// Band b of voxel v of image i of the array held by M under the orientation ('r': column
// i * v + p of row b; 'c': row i * v + p, column b).
void matrixToBands(const vekMatrix *M, vekMImage *img, std::int64_t first, char orientation) {
    const std::int64_t n = static_cast<std::int64_t>(img->n);
    const int m = bandsOf(img);
    float *dst = img->data->val;
    if (orientation == 'c') {
        std::copy_n(M->val + first * m, n * m, dst);
        return;
    }
    // Voxel by voxel, each band from its row: the image is written once, in order.
    const float *rows = M->val + first;
    const std::int64_t stride = M->ncols;
    const int nt = threadsFor(n * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t p = 0; p < n; p++) {
        for (int b = 0; b < m; b++) dst[p * m + b] = rows[b * stride + p];
    }
}

// The checks of the multiband converters: the element count, then the band rows or columns.
void requireBands(const vekMatrix *M, std::int64_t voxels, int nbands, char orientation, const char *fn) {
    requireMatrix(M, fn);
    if (voxels * nbands != M->n) vekError(kDims, fn);
    if ((orientation == 'r' && M->nrows != nbands) || (orientation == 'c' && M->ncols != nbands)) vekError(kInvalid, fn);
}

// ---- Products in tiles ----
//
// A patch or feature matrix holds m * A->n floats per voxel: for a layer of many bands it is many
// times the image, written once and read once by the product. The products below gather the rows
// of a tile of voxels that stays in cache and multiply them at once, each tile by one product on
// its worker's thread, writing the results straight into the output image: no matrix of the whole
// image is made. Every tile of a product has the same height, the last one made up to it with rows
// of zeros. The BLAS chooses its kernels by the shape, and on some processors orders an entry's sum
// by the entry's place in the product: a tile of another height would go to other kernels (a short
// one to its small-matrix kernels) or sum its last rows in another order. So each entry of the last
// tile is the same sum, in the same order, as the entry at its place in any other tile; entries at
// different places of a tile may differ in their last bits.

// Floats of gathered rows per tile at most: half a megabyte, within the second-level cache with
// the kernel matrix and the tile of results.
constexpr std::int64_t kTileValues = std::int64_t{1} << 17;

} // namespace

Tiles tilesOf(std::int64_t rows, std::int64_t cols) {
    constexpr std::int64_t kUnit = 16;
    const std::int64_t most = std::max(kUnit, kTileValues / std::max<std::int64_t>(cols, 1) / kUnit * kUnit);
    const std::int64_t fewest = (rows + most - 1) / most;
    const std::int64_t height = (rows + kUnit * fewest - 1) / (kUnit * fewest) * kUnit;
    return {height, (rows + height - 1) / height};
}

namespace {

// Workers for `tiles` tiles of `rows` rows of `perRow` multiply-adds.
int tileThreads(std::int64_t rows, std::int64_t perRow, std::int64_t tiles) {
    const int wanted = threadsFor(rows * std::max<std::int64_t>(perRow, 1));
    return static_cast<int>(std::min<std::int64_t>(wanted, tiles));
}

// out (rows x nk, row-major) = G op(K), G the rows x cols matrix of which gather(first, count, to)
// writes rows first .. first + count - 1 to `to`, and K (ldk floats per row) of cols x nk, or
// nk x cols when transK. The tiles are split statically among workers, each with its own rows;
// the short last one is gathered, made up with rows of zeros and multiplied into scratch of its
// own.
template <typename Gather>
void tiledProduct(std::int64_t rows, std::int64_t cols, const float *K, int ldk, bool transK, int nk, float *out,
                  const char *fn, Gather &&gather) {
    if (rows <= 0) return;
    const Tiles tiles = tilesOf(rows, cols);
    const std::int64_t height = tiles.height;
    const int nt = tileThreads(rows, cols * nk, tiles.count);
    Buffer<float> scratch(allocUninitializedArray<float>(static_cast<std::size_t>(height * cols * nt), fn));
    const auto lastValues = static_cast<std::size_t>(height * nk);
    Buffer<float> lastOut(rows % height == 0 ? nullptr : allocUninitializedArray<float>(lastValues, fn));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t t = 0; t < tiles.count; t++) {
        const std::int64_t first = t * height, count = std::min(height, rows - first);
        float *G = scratch.get() + omp_get_thread_num() * height * cols;
        gather(first, count, G);
        std::fill(G + count * cols, G + height * cols, 0.0f);
        float *to = count == height ? out + first * nk : lastOut.get();
        sgemm(false, transK, static_cast<int>(height), nk, static_cast<int>(cols), 1.0f, G, static_cast<int>(cols),
              K, ldk, 0.0f, to, nk);
        if (count < height) std::copy_n(to, count * nk, out + first * nk);
    }
}

// The first touch of a large result costs a fault and a cleared page every 4 KiB: huge-page
// advice, as the array libraries give their large arrays, when each worker fills enough of it.
void adviseResult(float *val, std::int64_t values, std::int64_t rows, std::int64_t cols, std::int64_t perRow) {
    const int nt = tileThreads(rows, perRow, tilesOf(rows, cols).count);
    preferHugePagesShared(val, sizeof(float) * static_cast<std::size_t>(values), std::max(nt, 1));
}

// Km (one row per kernel) times the band-major patch matrix of img's interior under A, as a
// multiband image of the cropped sizes with one band per kernel: each tile of interior voxels
// gathers its columns of the patch matrix as rows (band b of displacement i at b * A->n + i) and
// multiplies them by Km transposed into the voxels' band vectors.
vekMImage *multibandProduct(const vekMImage *img, const vekAdjRel *A, const vekMatrix *Km, const char *fn) {
    const FastAdjRelPtr F = fastRelation(A, img->xsize, img->ysize, fn);
    const Frame f = frameOf(F.get(), img, true, fn);
    const int m = bandsOf(img), n = F->n;
    const std::int64_t cols = std::int64_t{m} * n;
    if (cols > INT_MAX) vekError("Cannot allocate memory space", fn);
    MImagePtr out(createMImage(f.cx, f.cy, f.cz, Km->nrows, fn));
    const int nk = Km->nrows;
    const std::int64_t voxels = f.voxels();
    float *res = out->data->val;
    adviseResult(res, voxels * nk, voxels, cols, cols * nk);
    const float *val = img->data->val;
    const std::int64_t xs = img->xsize, plane = xs * img->ysize;
    const auto gather = [&](std::int64_t first, std::int64_t count, float *rows) {
        for (std::int64_t t = 0; t < count; t++) {
            const std::int64_t c = first + t;
            const std::int64_t x = f.bx + c % f.cx, y = f.by + c / f.cx % f.cy, z = f.bz + c / f.cx / f.cy;
            const float *at = val + (x + y * xs + z * plane) * m;
            float *row = rows + t * cols;
            for (int i = 0; i < n; i++) {
                const float *from = at + std::int64_t{F->dq[i]} * m;
                for (int b = 0; b < m; b++) row[std::int64_t{b} * n + i] = from[b];
            }
        }
    };
    tiledProduct(voxels, cols, Km->val, Km->ncols, true, nk, res, fn, gather);
    if (img->zsize > 1) copyVoxelSizes(img, out.get());
    return out.release();
}

// Rows first, first + 1, ... of M: the feature rows of img's voxels on the grid.
void featureRows(const vekMImage *img, const vekAdjRel *A, const float *fill, const SampleGrid &grid, vekMatrix *M,
                 std::int64_t first, const char *fn) {
    const int m = bandsOf(img), cols = M->ncols;
    const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
    const float *val = img->data->val;
    float *out = M->val + first * cols;
    nb.forEachSample(grid.stride, grid.w, grid.h, grid.d, true, [&](std::int64_t k, int, const auto &around) {
        float *row = out + k * cols;
        if (fill != nullptr) {
            for (int j = 0; j < A->n; j++) std::copy_n(fill, m, row + std::int64_t{j} * m);
        }
        around.forEach([&](int q, int i) { std::copy_n(val + std::int64_t{q} * m, m, row + std::int64_t{i} * m); });
    }, m);
}

} // namespace

MatrixOwner featureMatrix(const vekMImage *img, const vekAdjRel *A, const float *fill, int stride, const char *fn) {
    requireMImage(img, fn);
    requireAdjRel(A, fn);
    const SampleGrid grid = sampleGrid(img, stride);
    const int cols = columnsOf(std::int64_t{bandsOf(img)} * A->n, fn);
    MatrixPtr M = newMatrix(cols, columnsOf(grid.count(), fn), fn);
    if (img->n > 0 && img->m > 0) featureRows(img, A, fill, grid, M.get(), 0, fn);
    return M;
}

// The checks of an array whose images are stacked into one matrix: at least one image, all of the
// first one's domain and bands.
void requireUniformArray(const vekMImageArray *arr, const char *fn) {
    requireArg(arr, "Image array", fn);
    if (arr->n <= 0 || arr->val == nullptr) vekError("Image array is empty", fn);
    const vekMImage *first = arr->val[0];
    for (int i = 0; i < arr->n; i++) {
        const vekMImage *img = arr->val[i];
        requireMImage(img, fn);
        requireSameDomain(first, img, fn);
        if (img->m != first->m)
            vekError("Images with different numbers of bands: %lu in the first, %lu in image %d", fn, first->m, img->m, i);
    }
}

MatrixOwner arrayFeatureMatrix(const vekMImageArray *arr, const vekAdjRel *A, int stride, const char *fn) {
    requireArg(arr, "Image array", fn);
    requireAdjRel(A, fn);
    requireUniformArray(arr, fn);
    const vekMImage *first = arr->val[0];
    const SampleGrid grid = sampleGrid(first, stride);
    const std::int64_t v = grid.count();
    const int cols = columnsOf(std::int64_t{bandsOf(first)} * A->n, fn);
    const int rows = columnsOf(v * arr->n, fn);
    MatrixPtr M = newMatrix(cols, rows, fn);
    if (first->n > 0 && first->m > 0) {
        for (int i = 0; i < arr->n; i++) featureRows(arr->val[i], A, nullptr, grid, M.get(), i * v, fn);
    }
    return M;
}

vekMImageArray *arrayFeatureProduct(const vekMImageArray *arr, const vekAdjRel *A, int stride, const vekMatrix *K,
                                    const char *fn) {
    requireArg(arr, "Image array", fn);
    requireAdjRel(A, fn);
    requireUniformArray(arr, fn);
    const vekMImage *first = arr->val[0];
    const SampleGrid grid = sampleGrid(first, stride);
    // The sizes and the product's check of the stacked feature matrix, which is never made.
    const int cols = columnsOf(std::int64_t{bandsOf(first)} * A->n, fn);
    const int rows = columnsOf(grid.count() * arr->n, fn);
    if (cols != K->nrows) vekError("Cannot multiply matrices (%d,%d) * (%d,%d)", "vekMultMatrices", rows, cols, K->nrows, K->ncols);
    MImageArrayPtr out(vekCreateMImageArray(arr->n));
    for (int i = 0; i < arr->n; i++) {
        out->val[i] = createMImage(grid.w, grid.h, grid.d, K->ncols, fn);
        featureProduct(arr->val[i], A, stride, K, out->val[i]->data->val, fn);
    }
    return out.release();
}

void featureProduct(const vekMImage *img, const vekAdjRel *A, int stride, const vekMatrix *K, float *out,
                    const char *fn) {
    const SampleGrid grid = sampleGrid(img, stride);
    const int m = bandsOf(img), nk = K->ncols;
    const std::int64_t cols = std::int64_t{m} * A->n, samples = grid.count();
    if (img->n == 0 || nk == 0 || samples == 0) return;
    adviseResult(out, samples * nk, samples, cols, cols * nk);
    if (cols == 0) {
        std::fill_n(out, samples * nk, 0.0f);
        return;
    }
    const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
    // A displacement longer than the domain never lands and its columns stay 0 even on the
    // interior path.
    const bool everyColumn = nb.size() == A->n;
    const float *val = img->data->val;
    const int s = grid.stride, w = grid.w, h = grid.h;
    const std::int64_t xs = img->xsize, plane = xs * img->ysize;
    const auto gather = [&](std::int64_t first, std::int64_t count, float *rows) {
        for (std::int64_t t = 0; t < count; t++) {
            const std::int64_t k = first + t, r = k / w;
            const std::int64_t p = (k % w) * s + (r % h) * s * xs + (r / h) * s * plane;
            float *row = rows + t * cols;
            nb.around(static_cast<int>(p), [&](const auto &around) {
                if (std::decay_t<decltype(around)>::kChecked || !everyColumn) std::fill_n(row, cols, 0.0f);
                around.forEach([&](int q, int j) { std::copy_n(val + std::int64_t{q} * m, m, row + std::int64_t{j} * m); });
            });
        }
    };
    tiledProduct(samples, cols, K->val, nk, false, nk, out, fn, gather);
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekMatrix *vekImageToMatrix(const vekImage *img, const vekFastAdjRel *F, char crop) {
    constexpr const char *fn = "vekImageToMatrix";
    requireImage(img, fn);
    return patchMatrix(img, F, crop != 0, fn);
}

vekMatrix *vekFImageToMatrix(const vekFImage *img, const vekFastAdjRel *F, char crop) {
    constexpr const char *fn = "vekFImageToMatrix";
    requireFImage(img, fn);
    return patchMatrix(img, F, crop != 0, fn);
}

vekMatrix *vekImageAdjToMatrix(const vekImage *img, const vekAdjRel *A) {
    constexpr const char *fn = "vekImageAdjToMatrix";
    requireImage(img, fn);
    requireAdjRel(A, fn);
    MatrixPtr M = newMatrix(img->n, A->n, fn);
    const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
    const int *val = img->val, n = img->n, xs = img->xsize;
    float *out = M->val;
    nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
        for (int k = 0; k < nb.size(); k++) {
            float *row = out + std::int64_t{nb.index(k)} * n + base;
            const int *from = val + base + nb.offset(k);
            for (int x = x0; x < x1; x++) row[x] = static_cast<float>(from[x]);
        }
        const auto border = [&](int x) {
            nb.atBorder(base + x, x, y, z).forEach(
                [&](int q, int i) { out[std::int64_t{i} * n + base + x] = static_cast<float>(val[q]); });
        };
        for (int x = 0; x < x0; x++) border(x);
        for (int x = std::max(x0, x1); x < xs; x++) border(x);
    });
    return M.release();
}

vekMatrix *vekMImageToMatrix(const vekMImage *img, const vekFastAdjRel *F) {
    constexpr const char *fn = "vekMImageToMatrix";
    requireMImage(img, fn);
    const Frame f = frameOf(F, img, true, fn);
    const int m = bandsOf(img), cols = columnsOf(f.voxels(), fn);
    if (std::int64_t{m} * F->n > INT_MAX) vekError("Cannot allocate memory space", fn);
    MatrixPtr M = newMatrix(cols, m * F->n, fn);
    const float *val = img->data->val;
    float *out = M->val;
    const int nt = threadsFor(std::int64_t{F->n} * m * cols);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < F->n; i++) {
        const int dq = F->dq[i];
        // The bands of a voxel are contiguous: each is read once and sent to its band's row.
        forEachInteriorRow(img, f, [&](std::int64_t src, std::int64_t col, int len) {
            const float *from = val + (src + dq) * m;
            for (int x = 0; x < len; x++) {
                for (int b = 0; b < m; b++) out[(std::int64_t{b} * F->n + i) * cols + col + x] = from[std::int64_t{x} * m + b];
            }
        });
    }
    return M.release();
}

vekMatrix *vekMImageToFeatureMatrix(const vekMImage *mimg, const vekAdjRel *A, const float *fill_band_with) {
    return featureMatrix(mimg, A, fill_band_with, 1, "vekMImageToFeatureMatrix").release();
}

vekMatrix *vekMImageArrayToFeatureMatrix(const vekMImageArray *mimgArray, const vekAdjRel *A) {
    return arrayFeatureMatrix(mimgArray, A, 1, "vekMImageArrayToFeatureMatrix").release();
}

vekMatrix *vekKernelToMatrix(const vekKernel *K) {
    constexpr const char *fn = "vekKernelToMatrix";
    requireKernel(K, fn);
    MatrixPtr M = newMatrix(K->A->n, 1, fn);
    std::copy_n(K->weight, K->A->n, M->val);
    return M.release();
}

vekMatrix *vekMKernelToMatrix(const vekMKernel *K) {
    constexpr const char *fn = "vekMKernelToMatrix";
    requireMKernel(K, fn);
    const int n = K->A->n;
    MatrixPtr M = newMatrix(columnsOf(std::int64_t{K->nbands} * n, fn), 1, fn);
    for (int b = 0; b < K->nbands; b++) std::copy_n(K->weight[b].val, n, M->val + std::int64_t{b} * n);
    return M.release();
}

vekMatrix *vekMMKernelToMatrix(const vekMMKernel *k_bank) {
    constexpr const char *fn = "vekMMKernelToMatrix";
    requireMMKernel(k_bank, fn);
    const int n = k_bank->A->n;
    const int cols = columnsOf(std::int64_t{k_bank->nbands} * n, fn);
    MatrixPtr M = newMatrix(cols, k_bank->nkernels, fn);
    for (int k = 0; k < k_bank->nkernels; k++) {
        for (int b = 0; b < k_bank->nbands; b++)
            std::copy_n(k_bank->weight[k][b].val, n, M->val + std::int64_t{k} * cols + std::int64_t{b} * n);
    }
    return M.release();
}

vekImage *vekMatrixToImage(const vekMatrix *M, int xsize, int ysize, int zsize) {
    constexpr const char *fn = "vekMatrixToImage";
    requireRow(M, xsize, ysize, zsize, fn);
    ImagePtr img(vekCreateImage(xsize, ysize, zsize));
    for (int p = 0; p < img->n; p++) img->val[p] = truncHalfUpToInt(M->val[p]);
    return img.release();
}

vekFImage *vekMatrixToFImage(const vekMatrix *M, int xsize, int ysize, int zsize) {
    constexpr const char *fn = "vekMatrixToFImage";
    requireRow(M, xsize, ysize, zsize, fn);
    vekFImage *img = vekCreateFImage(xsize, ysize, zsize);
    std::copy_n(M->val, img->n, img->val);
    return img;
}

vekMImage *vekMatrixToMImage(const vekMatrix *M, int xsize, int ysize, int zsize, int nbands, char band_orientation) {
    constexpr const char *fn = "vekMatrixToMImage";
    requireBands(M, voxelCount(xsize, ysize, zsize), nbands, band_orientation, fn);
    MImagePtr img(createMImage(xsize, ysize, zsize, nbands, fn));
    if (band_orientation == 'r' || band_orientation == 'c') matrixToBands(M, img.get(), 0, band_orientation);
    return img.release();
}

vekMImageArray *vekMatrixToMImageArray(const vekMatrix *M, int nImgs, int xsize, int ysize, int zsize, int nbands,
                                       char band_orientation) {
    constexpr const char *fn = "vekMatrixToMImageArray";
    const std::int64_t v = voxelCount(xsize, ysize, zsize);
    requireBands(M, v * nImgs, nbands, band_orientation, fn);
    MImageArrayPtr arr(vekCreateMImageArray(nImgs));
    for (int i = 0; i < nImgs; i++) {
        arr->val[i] = createMImage(xsize, ysize, zsize, nbands, fn);
        if (band_orientation == 'r' || band_orientation == 'c') matrixToBands(M, arr->val[i], i * v, band_orientation);
    }
    return arr.release();
}

vekImage *vekFastLinearFilter(const vekImage *img, const vekKernel *K, char crop) {
    constexpr const char *fn = "vekFastLinearFilter";
    requireImage(img, fn);
    requireKernel(K, fn);
    MatrixPtr Km(vekKernelToMatrix(K));
    ImagePtr G(vekImageGray(img));
    MatrixPtr P;
    Frame f{0, 0, 0, img->xsize, img->ysize, img->zsize};
    if (crop != 0) {
        const FastAdjRelPtr F = fastRelation(K->A, img->xsize, img->ysize, fn);
        f = frameOf(F.get(), img, true, fn);
        P.reset(vekImageToMatrix(G.get(), F.get(), 1));
    } else {
        P.reset(vekImageAdjToMatrix(G.get(), K->A));
    }
    MatrixPtr R(vekMultMatrices(Km.get(), P.get()));
    ImagePtr out(vekMatrixToImage(R.get(), f.cx, f.cy, f.cz));
    if (vekIsColorImage(img)) {
        // The chroma of the voxel each result voxel was computed at.
        ImagePtr colour(vekCreateColorImage(f.cx, f.cy, f.cz, vekImageDepth(img)));
        std::copy_n(out->val, out->n, colour->val);
        std::int64_t q = 0;
        for (int z = f.bz; z < f.bz + f.cz; z++) {
            for (int y = f.by; y < f.by + f.cy; y++) {
                const std::int64_t from = f.bx + std::int64_t{y} * img->xsize + std::int64_t{z} * img->xsize * img->ysize;
                std::copy_n(img->Cb + from, f.cx, colour->Cb + q);
                std::copy_n(img->Cr + from, f.cx, colour->Cr + q);
                q += f.cx;
            }
        }
        out = std::move(colour);
    }
    if (img->zsize > 1) copyVoxelSizes(img, out.get());
    return out.release();
}

vekFImage *vekFastFLinearFilter(const vekFImage *img, const vekKernel *K, char crop) {
    constexpr const char *fn = "vekFastFLinearFilter";
    requireFImage(img, fn);
    requireKernel(K, fn);
    const FastAdjRelPtr F = fastRelation(K->A, img->xsize, img->ysize, fn);
    const Frame f = frameOf(F.get(), img, crop != 0, fn);
    MatrixPtr Km(vekKernelToMatrix(K));
    MatrixPtr P(vekFImageToMatrix(img, F.get(), crop));
    MatrixPtr R(vekMultMatrices(Km.get(), P.get()));
    vekFImage *out = crop != 0 ? vekMatrixToFImage(R.get(), f.cx, f.cy, f.cz)
                               : vekMatrixToFImage(R.get(), img->xsize, img->ysize, img->zsize);
    if (img->zsize > 1) copyVoxelSizes(img, out);
    return out;
}

vekMImage *vekMLinearFilter(const vekMImage *img, const vekMKernel *K) {
    constexpr const char *fn = "vekMLinearFilter";
    requireMImage(img, fn);
    requireMKernel(K, fn);
    if (static_cast<unsigned long>(K->nbands) != img->m || K->nbands < 0) vekError("Incompatible input", fn);
    MatrixPtr Km(vekMKernelToMatrix(K));
    return multibandProduct(img, K->A, Km.get(), fn);
}

vekMImage *vekMMLinearFilter(const vekMImage *img, const vekMMKernel *k_bank) {
    constexpr const char *fn = "vekMMLinearFilter";
    requireMImage(img, fn);
    requireMMKernel(k_bank, fn);
    if (static_cast<unsigned long>(k_bank->nbands) != img->m || k_bank->nbands < 0) vekError("Incompatible input", fn);
    MatrixPtr Km(vekMMKernelToMatrix(k_bank));
    return multibandProduct(img, k_bank->A, Km.get(), fn);
}

} // extern "C"
