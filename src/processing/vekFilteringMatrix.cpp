// Linear filtering as one dense product: images unfolded into patch matrices (a row per
// displacement, a column per voxel) or feature matrices (a row per voxel), kernels laid out as
// rows in the same order, and the converters that turn products back into images.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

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

// Km (one row per kernel) times the band-major patch matrix of img's interior under A, as a
// multiband image of the cropped sizes with one band per kernel.
vekMImage *multibandProduct(const vekMImage *img, const vekAdjRel *A, const vekMatrix *Km, const char *fn) {
    const FastAdjRelPtr F = fastRelation(A, img->xsize, img->ysize, fn);
    const Frame f = frameOf(F.get(), img, true, fn);
    MatrixPtr P(vekMImageToMatrix(img, F.get()));
    MatrixPtr R(vekMultMatrices(Km, P.get()));
    vekMImage *out = vekMatrixToMImage(R.get(), f.cx, f.cy, f.cz, Km->nrows, 'r');
    if (img->zsize > 1) copyVoxelSizes(img, out);
    return out;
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

MatrixOwner arrayFeatureMatrix(const vekMImageArray *arr, const vekAdjRel *A, int stride, const char *fn) {
    requireArg(arr, "Image array", fn);
    requireAdjRel(A, fn);
    if (arr->n <= 0 || arr->val == nullptr) vekError("Image array is empty", fn);
    const vekMImage *first = arr->val[0];
    for (int i = 0; i < arr->n; i++) {
        const vekMImage *img = arr->val[i];
        requireMImage(img, fn);
        requireSameDomain(first, img, fn);
        if (img->m != first->m)
            vekError("Images with different numbers of bands: %lu in the first, %lu in image %d", fn, first->m, img->m, i);
    }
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
