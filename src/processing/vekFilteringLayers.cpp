// The layers of convolutional feature extraction on multiband images: convolution as one product
// of a feature matrix and a kernel matrix, pooling by neighbourhood and by region, the rectified
// linear activation, random kernel banks, alpha pooling of grey images and the local batch
// centralisation of image files.
//
// Every strided operator computes its values only at the voxels that the subsampling keeps (the
// sample grid of processing/detail/filters.hpp): the results equal those of computing every voxel
// and subsampling afterwards, at a fraction of the work and memory.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/detail/files.hpp"
#include "core/detail/finite.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "processing/detail/filters.hpp"
#include "processing/detail/pooling.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekFiltering.h"
#include "vekImageFile.h"
#include "vekInterpolation.h"
#include "vekMatrixOps.h"

namespace vek::detail {
namespace {

// The largest finite float: where max pooling starts (negated) and min pooling starts.
constexpr float kFloatMax = 3.4028235e38f;

using TextPtr = std::unique_ptr<char, FreeDeleter>;

// A new image of the grid's sizes and img's bands (voxel sizes 1).
vekMImage *gridImage(const SampleGrid &grid, const vekMImage *img, const char *fn) {
    return createMImage(grid.w, grid.h, grid.d, img->m, fn);
}

// img subsampled on the grid of `stride`: every band of the kept voxels, in raster order.
vekMImage *subsample(const vekMImage *img, int stride, const char *fn) {
    // A stride below 1 counts as 1 here, so the grid is usable even when a caller has not checked
    // its stride; the rows are then stepped by the grid's own stride, not by the argument.
    const SampleGrid grid = sampleGrid(img, std::max(stride, 1));
    MImagePtr out(gridImage(grid, img, fn));
    const int m = bandsOf(img), s = grid.stride;
    const std::int64_t xs = img->xsize, plane = std::int64_t{img->xsize} * img->ysize;
    const float *src = img->data->val;
    float *dst = out->data->val;
    const std::int64_t rows = std::int64_t{grid.h} * grid.d;
    const int nt = threadsFor(grid.count() * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // One index runs over the rows of all slices, so that a flat image and a volume share the work
    // alike. With grid.h = 3 and s = 2, r = 7 is grid row 1 of grid slice 2, read from source row
    // y = 2 of slice z = 4. Threads write disjoint output rows and need no locking.
    for (std::int64_t r = 0; r < rows; r++) {
        const std::int64_t y = (r % grid.h) * s, z = (r / grid.h) * s;
        // Bands are interleaved: the m values of a voxel lie side by side, so a voxel index is
        // multiplied by m to reach its first band.
        const float *from = src + (y * xs + z * plane) * m;
        float *to = dst + r * grid.w * m;
        for (int i = 0; i < grid.w; i++) std::copy_n(from + std::int64_t{i} * s * m, m, to + std::int64_t{i} * m);
    }
    return out.release();
}

// Max or min pooling over the circle (2D images) or sphere of the radius.
template <Combine kCombine>
vekMImage *poolByRadius(const vekMImage *img, float radius, int stride, const char *fn) {
    requireMImage(img, fn);
    requireStride(stride, fn);
    // One slice selects the circle, so that a flat image is not given neighbours along z that
    // could never lie in its domain.
    const AdjRelPtr A(img->zsize == 1 ? vekCircular(radius) : vekSpheric(radius));
    return poolOver(img, A.get(), kCombine, kCombine == Combine::kMax ? -kFloatMax : kFloatMax, stride, fn);
}

// The regions of roiArray, checked against img's domain before anything is computed.
void requireRegions(const vekRoiArray *roiArray, const vekMImage *img, const char *fn) {
    // A null slot in the array is allowed and stands for no region; poolRegions skips it in the
    // same way. An array of zero regions may have a null val. The checks count on vekError ending
    // the call, since the lines after each one use what it has just tested.
    requireArg(roiArray, "ROI array", fn);
    if (roiArray->n < 0 || (roiArray->n > 0 && roiArray->val == nullptr))
        vekError("ROI array is inconsistent: %ld regions without their slots", fn, roiArray->n);
    for (long r = 0; r < roiArray->n; r++) {
        const vekRoi *roi = roiArray->val[r];
        if (roi == nullptr) continue;
        if (roi->n < 0 || (roi->n > 0 && roi->val == nullptr))
            vekError("ROI %ld is inconsistent: %ld voxels without their array", fn, r, roi->n);
        for (long i = 0; i < roi->n; i++) {
            const vekVoxel u = roi->val[i];
            // poolRegions turns these coordinates into array offsets without a bounds test of its
            // own, so a voxel that passed here wrongly would be read and written outside the
            // image.
            if (!mValidVoxel(img, u))
                vekError("Invalid ROI voxel (%d, %d, %d) in Image Domain: %d, %d, %d\n", fn, u.x, u.y, u.z, img->xsize,
                         img->ysize, img->zsize);
        }
    }
}

// Gives the voxels of a region the band-wise maximum over that region. The maxima are first
// gathered in parallel from the untouched input, then written serially into a full-size image,
// which is subsampled last. Pooling has to come before subsampling, because a region's maximum may
// lie at a voxel that the stride drops.
vekMImage *poolRegions(const vekMImage *img, const vekRoiArray *roiArray, int stride, const char *fn) {
    requireMImage(img, fn);
    requireStride(stride, fn);
    requireRegions(roiArray, img, fn);
    const int m = bandsOf(img);
    const long nroi = roiArray->n;
    // One row of band maxima per region, each region on one thread.
    Buffer<float> rows(allocUninitializedArray<float>(static_cast<std::size_t>(nroi) * m, fn));
    const float *val = img->data->val;
    const std::int64_t xs = img->xsize, plane = std::int64_t{img->xsize} * img->ysize;
    // The voxel's raster index, in 64 bits because xs and plane are. In an image 10 wide and 5
    // high, voxel (3, 2, 1) is 3 + 2 * 10 + 1 * 50 = 73.
    const auto index = [&](const vekVoxel &u) { return u.x + u.y * xs + u.z * plane; };
    long long work = 0;
    // The number of values to compare, which sets the thread count; the region count alone would
    // say little, as regions may differ greatly in size.
    for (long r = 0; r < nroi; r++) work += roiArray->val[r] != nullptr ? roiArray->val[r]->n * m : 0;
    const int nt = threadsFor(work);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt) if (nt > 1)
    // Regions are handed out one by one because their sizes can differ widely. Region r writes to
    // row r alone, so overlapping regions do not conflict here.
    for (long r = 0; r < nroi; r++) {
        float *row = rows.get() + r * m;
        // Filled before the null test, so the row of a missing or empty region holds -kFloatMax;
        // the write-back copies nothing from such a row.
        std::fill_n(row, m, -kFloatMax);
        const vekRoi *roi = roiArray->val[r];
        if (roi == nullptr) continue;
        for (long i = 0; i < roi->n; i++) {
            const float *v = val + index(roi->val[i]) * m;
            // A NaN fails the comparison and is passed over, so it affects a region's maximum in
            // no way; a band that is NaN throughout the region ends as -kFloatMax.
            for (int b = 0; b < m; b++) row[b] = v[b] > row[b] ? v[b] : row[b];
        }
    }
    // Written back in region order, so that the last region holding a voxel decides its values.
    MImagePtr P(createMImageLike(img, m, fn));
    float *out = P->data->val;
    // This loop must stay serial: where regions overlap, parallel writes would leave the outcome
    // to thread timing. If voxel v is in regions 2 and 5, it ends with the maxima of region 5.
    for (long r = 0; r < nroi; r++) {
        const vekRoi *roi = roiArray->val[r];
        if (roi == nullptr) continue;
        for (long i = 0; i < roi->n; i++) std::copy_n(rows.get() + r * m, m, out + index(roi->val[i]) * m);
    }
    // The full-size image is released on return; the caller receives the separate image that
    // subsample makes, also at stride 1.
    return subsample(P.get(), stride, fn);
}

// Picks the pooling by an exact, case-sensitive name. A name other than the two known ones is not
// an error: the image is then only subsampled, or copied when the stride is 1. The result is a new
// image in each case, so the caller may free it independently of the input.
vekMImage *poolByName(const vekMImage *img, const char *pool_type, const vekAdjRel *A, int stride, const char *fn) {
    requireMImage(img, fn);
    requireArg(pool_type, "Pool type", fn);
    requireAdjRel(A, fn);
    requireStride(stride, fn);
    if (std::strcmp(pool_type, "avg_pool") == 0) return poolOver(img, A, Combine::kMean, 0.0f, stride, fn);
    // The starting value passed here is 0, whereas poolByRadius passes -kFloatMax for its maximum.
    // Keep that difference in mind for negative data before replacing one by the other.
    if (std::strcmp(pool_type, "max_pool") == 0) return poolOver(img, A, Combine::kMax, 0.0f, stride, fn);
    if (stride > 1) return subsample(img, stride, fn);
    return vekCopyMImage(img);
}

// v + bias[b], or 0 when that is negative (NaN is not, and stays).
void rectify(const float *src, float *dst, std::int64_t n, int m, const float *bias) {
    const int nt = threadsFor(n * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // src and dst may be the same array, as in the in-place form: a value is read before its own
    // slot is written, and no other slot depends on it.
    for (std::int64_t p = 0; p < n; p++) {
        const float *v = src + p * m;
        float *o = dst + p * m;
        for (int b = 0; b < m; b++) {
            // A null bias means no shift. Otherwise it must hold m values, one per band, shared by
            // all voxels.
            const float s = bias != nullptr ? v[b] + bias[b] : v[b];
            o[b] = s < 0.0f ? 0.0f : s;
        }
    }
}

vekMImage *relu(vekMImage *img, const float *bias, bool inplace, const char *fn) {
    requireMImage(img, fn);
    const auto n = static_cast<std::int64_t>(img->n);
    // In place, the input itself is returned, so the caller holds one image under two pointers and
    // must free it once. Otherwise the input is left unchanged and the result is a new image.
    if (inplace) {
        rectify(img->data->val, img->data->val, n, bandsOf(img), bias);
        return img;
    }
    MImagePtr out(createMImageLike(img, img->m, fn));
    rectify(img->data->val, out->data->val, n, bandsOf(img), bias);
    return out.release();
}

// The array form of an image operation: a new array whose element i is op(image i), in order.
template <typename Op>
vekMImageArray *mapArray(const vekMImageArray *arr, const char *fn, Op &&op) {
    requireRecord(arr, fn, "Image array");
    MImageArrayPtr out(vekCreateMImageArray(arr->n));
    // The new array takes the pointer that op returns as it is, so op must return a fresh image;
    // passing an input image through would leave it in two arrays.
    for (int i = 0; i < arr->n; i++) out->val[i] = op(arr->val[i]);
    return out.release();
}

// ---- Alpha pooling ----

// The interior samples of a grey image: S[i, j, k] = img(bx + i s, by + j s, bz + k s).
vekImage *interiorSamples(const vekImage *img, int bx, int by, int bz, int s, int w, int h, int d) {
    // The sizes must keep the last sample inside the image: bx + (w - 1) * s < xsize, and likewise
    // for y and z. With xsize = 7, bx = 1, s = 2 and w = 3, the columns read are 1, 3 and 5.
    ImagePtr S(vekCreateImage(w, h, d));
    const std::int64_t xs = img->xsize, plane = std::int64_t{img->xsize} * img->ysize;
    for (int k = 0; k < d; k++) {
        for (int j = 0; j < h; j++) {
            // The margin bx is already part of this row pointer, so the inner loop adds multiples
            // of the stride alone.
            const int *from = img->val + (bx + (by + std::int64_t{j} * s) * xs + (bz + std::int64_t{k} * s) * plane);
            int *to = S->val + (std::int64_t{k} * h + j) * w;
            for (int i = 0; i < w; i++) to[i] = from[std::int64_t{i} * s];
        }
    }
    return S.release();
}

// Works in place, element by element. By the rules of std::pow, a negative value under a
// fractional power becomes NaN, and 0 under a negative power becomes infinite.
void raise(vekMatrix *M, float power) {
    const long n = elemCount(M);
    for (long i = 0; i < n; i++) M->val[i] = std::pow(M->val[i], power);
}

// ---- Local batch centralisation ----

// The file name without directory and extension, in a new buffer.
TextPtr baseNameOf(const char *path) { return TextPtr(vekFilename(path, vekFileExt(path))); }

// Adds, at every voxel and band, the sum of img's in-domain neighbours under A into acc.
void addNeighbourSums(const vekMImage *img, const vekAdjRel *A, float *acc, const char *fn) {
    // The sums are added to what acc already holds, which lets one buffer collect all files of a
    // class. The caller must therefore start it at zero and give it n * m values in the image's
    // own layout. No division happens here; the caller does it once per class.
    const int m = bandsOf(img);
    const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
    const float *val = img->data->val;
    nb.forEachSample(1, img->xsize, img->ysize, img->zsize, true, [&](std::int64_t, int p, const auto &around) {
        float *o = acc + std::int64_t{p} * m;
        around.forEach([&](int q) {
            const float *v = val + std::int64_t{q} * m;
            for (int b = 0; b < m; b++) o[b] += v[b];
        });
    }, m);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Each column of the kernel matrix is one kernel and becomes one output band; the rows cover every
// pair of displacement and input band. With 3 bands and 9 displacements the matrix needs 27 rows,
// and 16 columns give an image of 16 bands.
vekMImage *vekMConvolution(const vekMImage *mimg, const vekAdjRel *A, const vekMatrix *kernels, int stride) {
    constexpr const char *fn = "vekMConvolution";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    requireMatrix(kernels, fn, "Kernel matrix");
    requireStride(stride, fn);
    // The product's own check, made before the feature matrix: it names the full matrix of every
    // voxel, whatever the stride leaves of it.
    const std::int64_t inner = std::int64_t{bandsOf(mimg)} * A->n;
    if (inner != kernels->nrows)
        vekError("Cannot multiply matrices (%d,%d) * (%d,%d)", "vekMultMatrices", static_cast<int>(mimg->n),
                 static_cast<int>(inner), kernels->nrows, kernels->ncols);
    const SampleGrid grid = sampleGrid(mimg, stride);
    MImagePtr out(createMImage(grid.w, grid.h, grid.d, kernels->ncols, fn));
    // The product is written straight into the output image's data, so the image must already have
    // the grid's sizes and one band per kernel.
    featureProduct(mimg, A, stride, kernels, out->data->val, fn);
    return out.release();
}

vekMImageArray *vekMConvolutionArray(const vekMImageArray *mimgArray, const vekAdjRel *A, const vekMatrix *kernels,
                                     int stride) {
    constexpr const char *fn = "vekMConvolutionArray";
    requireRecord(mimgArray, fn, "Image array");
    requireAdjRel(A, fn);
    requireMatrix(kernels, fn, "Kernel matrix");
    requireStride(stride, fn);
    // The array goes as a whole to arrayFeatureProduct rather than image by image through mapArray
    // as in the pooling functions.
    return arrayFeatureProduct(mimgArray, A, stride, kernels, fn);
}

vekMImage *vekMMaxPooling(const vekMImage *mimg, float radius, int stride) {
    return poolByRadius<Combine::kMax>(mimg, radius, stride, "vekMMaxPooling");
}

vekMImageArray *vekMMaxPoolingArray(const vekMImageArray *mimgArray, float radius, int stride) {
    constexpr const char *fn = "vekMMaxPoolingArray";
    // Checked here as well as for each image, so that a bad stride is reported even for an empty
    // array, for which the pooling below never runs.
    requireStride(stride, fn);
    return mapArray(mimgArray, fn, [&](const vekMImage *img) { return poolByRadius<Combine::kMax>(img, radius, stride, fn); });
}

vekMImage *vekMMinPooling(const vekMImage *mimg, float radius, int stride) {
    return poolByRadius<Combine::kMin>(mimg, radius, stride, "vekMMinPooling");
}

vekMImageArray *vekMMinPoolingArray(const vekMImageArray *mimgArray, float radius, int stride) {
    constexpr const char *fn = "vekMMinPoolingArray";
    requireStride(stride, fn);
    return mapArray(mimgArray, fn, [&](const vekMImage *img) { return poolByRadius<Combine::kMin>(img, radius, stride, fn); });
}

vekMImage *vekMMaxPoolingRoi(const vekMImage *mimg, const vekRoiArray *roiArray, int stride) {
    return poolRegions(mimg, roiArray, stride, "vekMMaxPoolingRoi");
}

vekMImageArray *vekMMaxPoolingRoiArray(const vekMImageArray *mimgArray, const vekRoiArray *roiArray, int stride) {
    constexpr const char *fn = "vekMMaxPoolingRoiArray";
    requireRecord(mimgArray, fn, "Image array");
    // An empty image array would skip the region checks below altogether, so the null test is made
    // here first.
    requireArg(roiArray, "ROI array", fn);
    requireStride(stride, fn);
    // Every image is checked against the regions before any is pooled.
    for (int i = 0; i < mimgArray->n; i++) requireRegions(roiArray, mimgArray->val[i], fn);
    // poolRegions checks the regions a second time for its image; the loop above exists so that a
    // bad region stops the call before any pooling work is spent.
    return mapArray(mimgArray, fn, [&](const vekMImage *img) { return poolRegions(img, roiArray, stride, fn); });
}

vekMImage *vekMPooling(const vekMImage *mimg, const char *pool_type, const vekAdjRel *A, int stride) {
    return poolByName(mimg, pool_type, A, stride, "vekMPooling");
}

vekMImageArray *vekMPoolingArray(const vekMImageArray *mimgArray, const char *pool_type, const vekAdjRel *A,
                                 int stride) {
    constexpr const char *fn = "vekMPoolingArray";
    // The shared arguments are tested before the array is walked, so they are reported under this
    // function's name even when the array holds no image.
    requireArg(pool_type, "Pool type", fn);
    requireAdjRel(A, fn);
    requireStride(stride, fn);
    return mapArray(mimgArray, fn, [&](const vekMImage *img) { return poolByName(img, pool_type, A, stride, fn); });
}

vekMImage *vekMReLU(vekMImage *mimg, const float *bias, bool inplace) { return relu(mimg, bias, inplace, "vekMReLU"); }

vekMImageArray *vekMReLUArray(vekMImageArray *mimgArray, const float *bias, bool inplace) {
    constexpr const char *fn = "vekMReLUArray";
    requireRecord(mimgArray, fn, "Image array");
    // The in-place form changes the images and returns the same array, not a copy; freeing both
    // the argument and the result would free it twice.
    if (inplace) {
        for (int i = 0; i < mimgArray->n; i++) relu(mimgArray->val[i], bias, true, fn);
        return mimgArray;
    }
    // The array is taken as const by mapArray, but that does not reach through its slots, so the
    // images arrive as plain pointers, as relu requires.
    return mapArray(mimgArray, fn, [&](vekMImage *img) { return relu(img, bias, false, fn); });
}

// Makes one kernel per column, with size * nbands weights each, the row layout that
// vekMConvolution expects when size is the number of displacements. The weights are drawn first,
// then each column is shifted to mean 0 and scaled to unit length.
vekMatrix *vekRandomKernelBankAsMatrix(int size, int nbands, int nKernels) {
    constexpr const char *fn = "vekRandomKernelBankAsMatrix";
    const std::int64_t rows64 = std::int64_t{size} * nbands;
    // The product is formed in 64 bits so that the limit is tested before narrowing: 50000 * 50000
    // = 2500000000 is refused here instead of wrapping to a wrong row count.
    if (size < 0 || nbands < 0 || nKernels < 0 || rows64 > INT_MAX) vekError("Cannot allocate memory space", fn);
    const int rows = static_cast<int>(rows64);
    MatrixOwner K = newMatrix(nKernels, rows, fn);
    // The seed comes from the clock in whole seconds, not from the caller; whoever needs the same
    // bank again must keep the matrix.
    vekRandomSeed(static_cast<unsigned int>(std::time(nullptr)));
    // Draws run down one kernel before the next starts, although the matrix is stored by rows.
    // Swapping the loops would give a different bank for the same seed.
    for (int c = 0; c < nKernels; c++) {
        for (int r = 0; r < rows; r++) {
            // Where RAND_MAX is 2^31 - 1, the weight lies from 0 to 1 with both ends possible: the
            // largest draws round up to 2^31 as a float, and the quotient then rounds to 1.
            K->val[std::int64_t{r} * nKernels + c] =
                static_cast<float>(static_cast<double>(static_cast<float>(std::rand())) / 2147483648.5);
        }
    }
    // The weights 0.2, 0.4 and 0.6 have mean 0.4, become -0.2, 0 and 0.2 with length about 0.283,
    // and end as about -0.707, 0 and 0.707. The test on rows keeps an empty kernel from dividing
    // by zero.
    for (int c = 0; c < nKernels && rows > 0; c++) {
        float mean = 0.0f;
        for (int r = 0; r < rows; r++) mean += K->val[std::int64_t{r} * nKernels + c];
        mean /= static_cast<float>(rows);
        float norm = 0.0f;
        for (int r = 0; r < rows; r++) {
            float &w = K->val[std::int64_t{r} * nKernels + c];
            w -= mean;
            norm += w * w;
        }
        norm = std::sqrt(norm);
        // A kernel whose weights are all equal, as with a single row, has no length left once
        // centred. It stays at about zero instead of being divided by a vanishing norm.
        if (norm > 1e-7f) {
            for (int r = 0; r < rows; r++) K->val[std::int64_t{r} * nKernels + c] /= norm;
        }
    }
    return K.release();
}

// Computes (sum of v^alpha)^(1/alpha) over the neighbours of interior samples, then enlarges the
// result by interpolation. It is a sum, not a mean: with alpha = 2, neighbours 3 and 4 give sqrt(9
// + 16) = 5. The relation is applied to the sampled image, so at stride 2 a displacement of 1
// spans 2 voxels of the input.
vekImage *vekAlphaPooling(const vekImage *img, const vekAdjRel *A, int stride, float alpha) {
    constexpr const char *fn = "vekAlphaPooling";
    requireImage(img, fn);
    requireAdjRel(A, fn);
    requireStride(stride, fn);
    requireFiniteArg(alpha, "Alpha", fn);
    if (vekIsColorImage(img)) vekError("It is only suitable for grayscale images", fn);
    const bool is3D = img->zsize > 1;
    const int s = stride;
    int bx = 0, by = 0, bz = 0;
    vekMaxAdjShifts(A, &bx, &by, &bz);
    // A flat image has one slice, so a relation reaching along z would otherwise leave 1 - 2 * bz
    // slices, -1 for bz = 1, and the image would be refused as too small.
    if (!is3D) bz = 0;
    const int cx = img->xsize - 2 * bx, cy = img->ysize - 2 * by, cz = img->zsize - 2 * bz;
    if (cx <= 0 || cy <= 0 || cz <= 0) vekError("Image is smaller than the adjacency relation", fn);
    const int w = stridedCount(cx, s), h = stridedCount(cy, s), d = is3D ? stridedCount(cz, s) : 1;
    const ImagePtr S(interiorSamples(img, bx, by, bz, s, w, h, d));
    const MatrixOwner M(vekImageAdjToMatrix(S.get(), A));
    raise(M.get(), alpha);
    // A single row of A->n ones: multiplied by the matrix of neighbours by samples, it adds up
    // each column and leaves one sum per sample.
    const MatrixOwner ones = newMatrix(A->n, 1, fn);
    std::fill_n(ones->val, A->n, 1.0f);
    const MatrixOwner R(vekMultMatrices(ones.get(), M.get()));
    raise(R.get(), 1.0f / alpha);
    const ImagePtr N(vekMatrixToImage(R.get(), w, h, d));
    // The division is done in integers before the conversion, so the factors are whole numbers: a
    // width of 10 over 4 samples gives 2, not 2.5.
    const float sx = static_cast<float>(img->xsize / w), sy = static_cast<float>(img->ysize / h);
    if (!is3D) return vekInterp2D(N.get(), sx, sy);
    vekImage *out = vekInterp(N.get(), sx, sy, static_cast<float>(img->zsize / d));
    copyVoxelSizes(img, out);
    return out;
}

// Subtracts one mean image, smoothed over a square window and balanced between classes, from the
// images of a file set, and returns the set of files written, in input order. The images are read
// anew in the second pass rather than kept, so memory holds one image at a time plus one sum
// buffer per class in use.
vekFileSet *vekLocalBatchCentralization(const vekFileSet *fs, int kernel_size, const char *output_dir,
                                        vekColorSpace color_space) {
    constexpr const char *fn = "vekLocalBatchCentralization";
    requireFileSet(fs, fn);
    requireArg(output_dir, "Output directory", fn);
    const long nfiles = fs->n;
    if (nfiles <= 0) return vekCreateFileSet(0);
    // Names and labels first: nothing is read or written for a set that would overwrite its own
    // results or has a file without a class.
    const int c = vekFileSetLabelsNumber(fs);
    std::vector<TextPtr> names;
    names.reserve(static_cast<std::size_t>(nfiles));
    // Labels index this directly from 1, so slot 0 stays unused. With no classes at all the one
    // slot remains, and the label test below refuses the first file.
    std::vector<long> perClass(static_cast<std::size_t>(c > 0 ? c + 1 : 1), 0);
    for (long i = 0; i < nfiles; i++) {
        const char *path = fs->files[i]->path;
        const int label = fs->files[i]->label;
        // This must come before the count below, which uses the label as an index.
        if (label < 1 || label > c)
            vekError("File %s has label %d, outside the classes 1..%d", fn, path, label, c);
        perClass[static_cast<std::size_t>(label)]++;
        names.push_back(baseNameOf(path));
        // Output paths are built from base names alone, so a/x.png collides with b/x.png and also
        // with a/x.jpg. The comparison covers all pairs, and its cost grows with the square of the
        // file count.
        for (long j = 0; j < i; j++) {
            if (std::strcmp(names[static_cast<std::size_t>(j)].get(), names.back().get()) == 0)
                vekError("Files %s and %s would both be written as %s.mimg", fn, fs->files[j]->path, path,
                         names.back().get());
        }
    }
    const AdjRelPtr A(vekRectangular(kernel_size, kernel_size));

    // The first image fixes the geometry and the band count.
    const auto load = [&](long i) {
        const ImagePtr img(vekReadImageByExt("%s", fs->files[i]->path));
        return MImagePtr(vekImageToMImage(img.get(), color_space));
    };
    int xs = 0, ys = 0, zs = 0, bands = 0;
    {
        const ImagePtr first(vekReadImageByExt("%s", fs->files[0]->path));
        xs = first->xsize;
        ys = first->ysize;
        zs = first->zsize;
        // The count comes from the image before conversion. The first file goes through check as
        // well, so a conversion giving another number of bands is caught before any sum is taken.
        bands = vekIsColorImage(first.get()) ? 3 : 1;
    }
    // The sums and the mean are addressed by plain value position, so an image of another size or
    // band count would pair unrelated voxels or run past the buffers.
    const auto check = [&](const vekMImage *img, long i) {
        if (img->xsize != xs || img->ysize != ys || img->zsize != zs || bandsOf(img) != bands)
            vekError("Image %s has %d x %d x %d voxels of %lu bands, not the %d x %d x %d voxels of %d bands of the "
                     "first image in this colour space",
                     fn, fs->files[i]->path, img->xsize, img->ysize, img->zsize, img->m, xs, ys, zs, bands);
    };
    const std::int64_t values = std::int64_t{xs} * ys * zs * bands;

    // First pass: the neighbourhood sums of every class.
    std::vector<Buffer<float>> acc;
    // One entry for each label including the unused 0, so that a label indexes the list directly.
    // The full size is spent on classes that have files. The buffers must start at zero, as the
    // sums are added to them.
    for (int l = 0; l <= c; l++)
        acc.emplace_back(allocArray<float>(l > 0 && perClass[static_cast<std::size_t>(l)] > 0
                                               ? static_cast<std::size_t>(values)
                                               : 0,
                                           fn));
    for (long i = 0; i < nfiles; i++) {
        const MImagePtr img = load(i);
        check(img.get(), i);
        addNeighbourSums(img.get(), A.get(), acc[static_cast<std::size_t>(fs->files[i]->label)].get(), fn);
    }
    // The batch mean: every class with files weighs the same, whatever its file count.
    Buffer<float> mean(allocArray<float>(static_cast<std::size_t>(values), fn));
    int classes = 0;
    for (int l = 1; l <= c; l++) {
        const long count = perClass[static_cast<std::size_t>(l)];
        // Skipping an empty class avoids a division by zero and a read from its zero-length
        // buffer.
        if (count == 0) continue;
        classes++;
        // The divisor is the full size of the window, also at the border, where fewer neighbours
        // contribute; those outside count as 0. With 9 displacements and 2 files it is 18, even at
        // a corner where each file adds 4 values.
        const float div = static_cast<float>(A->n) * static_cast<float>(count);
        const float *a = acc[static_cast<std::size_t>(l)].get();
        for (std::int64_t v = 0; v < values; v++) mean[v] += a[v] / div;
    }
    // At least one class was counted, since the set is not empty and every label was checked. If
    // class 1 has 10 files and class 2 has one, each still provides half of the mean.
    for (std::int64_t v = 0; v < values; v++) mean[v] /= static_cast<float>(classes);

    // Second pass: centred images written under their names.
    FileSetPtr out(vekCreateFileSet(nfiles));
    for (long i = 0; i < nfiles; i++) {
        const MImagePtr img = load(i);
        // The file was read from disk again, so its geometry is tested again before the mean is
        // applied by position.
        check(img.get(), i);
        float *val = img->data->val;
        const int nt = threadsFor(values);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        // The same mean is subtracted from all files, whatever their class; what is subtracted is
        // the smoothed mean, while the image itself is not smoothed.
        for (std::int64_t v = 0; v < values; v++) val[v] -= mean[v];
        FixedText<VEK_STR_DEFAULT_SIZE> path;
        formatFixed(path, fn, "%s/%s.mimg", output_dir, names[static_cast<std::size_t>(i)].get());
        vekWriteMImage(img.get(), path.c_str());
        const TextPtr absolute(vekAbsPathname(path.c_str()));
        // The path is passed as an argument to "%s", so a percent sign in it is not taken for a
        // conversion. The entry holds the absolute path, which stays valid if the working
        // directory changes.
        out->files[i] = vekCreateFile("%s", absolute.get());
    }
    return out.release();
}

} // extern "C"
