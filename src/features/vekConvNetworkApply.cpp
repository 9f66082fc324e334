// Applying convolutional networks of kernel banks to multiband images, and learning their first
// kernel bank from image patches.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <omp.h>

#include "core/detail/blas.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/dataset.hpp"
#include "features/detail/convnet.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/mimage.hpp"
#include "processing/detail/filters.hpp"
#include "vekClustering.h"
#include "vekCommon.h"
#include "vekDeepLearning.h"
#include "vekDialog.h"
#include "vekFiltering.h"
#include "vekInterpolation.h"
#include "vekKmeans.h"
#include "vekSVM.h"

using namespace vek::detail;

namespace {

// The cast widens x before the first multiplication, so the product is formed in 64 bits and does
// not overflow int for large volumes.
long long voxelCount(int x, int y, int z) { return static_cast<long long>(x) * y * z; }

// Counts the positions 0, s, 2s, ... below v: for v = 7 and s = 2 the quotient 3.5 rounds up to 4,
// the positions 0, 2, 4 and 6. A zero or negative v gives a result below 1, which vekPooling
// relies on to detect an image smaller than its adjacency.
int ceilDiv(int v, int s) { return static_cast<int>(std::ceil(static_cast<float>(v) / static_cast<float>(s))); }

// Whitening of patches in place: D values per patch, patch k at X[k * patchStep + r * elemStep].
void centralizePatches(float *X, long npatches, int D, long patchStep, long elemStep, const float *mean,
                       bool parallel = true) {
    // filterLayer passes parallel = false because it calls this from inside its own parallel
    // region; the work is then done by the calling worker alone.
    const int nt = parallel ? threadsFor(npatches * static_cast<long long>(D) * 3) : 1;
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    // Every patch is first standardised by its own mean and deviation, and then the bank's mean
    // vector is subtracted entry by entry. Patches share no data, so the result does not depend on
    // how they are divided among threads.
    for (long k = 0; k < npatches; k++) {
        float *v = X + k * patchStep;
        double sum = 0.0;
        for (int r = 0; r < D; r++) sum += v[r * elemStep];
        const double mu = sum / D;
        double ss = 0.0;
        for (int r = 0; r < D; r++) {
            const double c = v[r * elemStep] - mu;
            ss += c * c;
        }
        // The 0.1 keeps the divisor above zero for a constant patch, which ends up as minus the
        // mean vector. For the patch 1, 2, 3: mu = 2, ss = 2, scale = sqrt(2.1 / 2) = 1.025, so
        // the first value becomes -0.976 - mean[0].
        const double scale = std::sqrt((ss + 0.1) / (D - 1));
        for (int r = 0; r < D; r++) {
            v[r * elemStep] = static_cast<float>((v[r * elemStep] - mu) / scale) - mean[r];
        }
    }
}

// The kernel matrix that multiplies the patches: one row per kernel, columns b * n + j, with the
// bank's whitening folded in.
MatrixOwner kernelMatrix(const vekMMKernel *K) {
    // Whitening a patch x and then applying a kernel k is k (W x), which equals (k W) x.
    // Multiplying the kernels by the whitening matrix once therefore saves a second product per
    // patch; what remains for the callers is centralizePatches on the patches themselves.
    MatrixOwner W(vekMMKernelToMatrix(K));
    if (K->W == nullptr) return W;
    const int D = W->ncols;
    // The whitening matrix must be square with one row per patch value, and the mean has to come
    // with it, because centralizePatches subtracts it whenever a whitening matrix is present.
    if (K->W->nrows != D || K->W->ncols != D || K->mean == nullptr) {
        vekError("Invalid whitening matrix in the kernel bank", "vekMMLinearFilterConvNetwork");
    }
    MatrixOwner Ww(vekCreateMatrix(D, W->nrows));
    sgemm(false, false, W->nrows, D, D, 1.0f, W->val, D, K->W->val, D, 0.0f, Ww->val, D);
    return Ww;
}

// The filter's output from the patches (V patches of D values; as rows of P, or as its columns
// when patchesAsColumns): one product into the output's voxel-major values, minus the biases.
vekMImage *filterPatches(float *P, bool patchesAsColumns, long V, int D, const vekMMKernel *K, int xsize, int ysize,
                         int zsize, int nbands, const char *fn) {
    // The null test on A comes first since the size test reads A->n. D has to be the number of
    // adjacents times the number of bands, or the matrix product would read past the rows of the
    // kernel matrix.
    if (K->A == nullptr || static_cast<long long>(K->A->n) * K->nbands != D || K->nkernels != nbands) {
        vekError("Kernel bank does not match the patches", fn);
    }
    // One patch yields one output voxel, so the requested dimensions must multiply to exactly the
    // number of patches.
    if (voxelCount(xsize, ysize, zsize) != V) vekError("Incompatible image dimensions", fn);
    // This overwrites P, so the caller must hand over patches it no longer needs in raw form. With
    // patches as columns, consecutive patches are 1 apart and consecutive values of one patch are
    // V apart.
    if (K->W != nullptr) {
        centralizePatches(P, V, D, patchesAsColumns ? 1 : D, patchesAsColumns ? V : 1, K->mean);
    }
    const MatrixOwner W = kernelMatrix(K);
    MImagePtr out(vekCreateMImage(xsize, ysize, zsize, nbands));
    // The matrix product takes its row count as an int, so V must fit before it is cast below.
    if (V > INT32_MAX) vekError("Cannot allocate memory space", fn);
    // out (V x nbands) = patches (V x D) times W^T.
    sgemm(patchesAsColumns, true, static_cast<int>(V), nbands, D, 1.0f, P, patchesAsColumns ? static_cast<int>(V) : D,
          W->val, D, 0.0f, out->data->val, nbands);
    const int nt = threadsFor(V * static_cast<long long>(nbands));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    // Values are voxel-major: the nbands responses of voxel p are contiguous from p * nbands, and
    // entry k takes the bias of kernel k.
    for (long p = 0; p < V; p++) {
        float *row = out->data->val + p * nbands;
        for (int k = 0; k < nbands; k++) row[k] -= K->bias[k];
    }
    return out.release();
}

// Filtering one layer of a network: the patch matrix of img (one row per output voxel, interior
// voxels by stride 1, column b n + j holding position b N + p + dq_j, read in 64 bits from the
// voxel-major values) times the kernel matrix, minus the biases. The rows go in tiles of a fixed
// size that stay in cache between the gather and the product, one tile per worker at a time;
// tiles do not depend on the thread count, so neither do the sums.
vekMImage *filterLayer(const vekMImage *img, const Offsets &o, int ox, int oy, int oz, const vekMMKernel *K,
                       const char *fn) {
    // The output size comes from the caller and is not compared here with the image minus its
    // border; vekApplyConvNetwork checks the image against the planned stage size before calling.
    // Too large a size would make the gather read outside the image.
    const int m = static_cast<int>(img->m), n = o.n, nk = K->nkernels;
    const int D = m * n;
    if (K->A == nullptr || K->A->n != n || K->nbands != m) vekError("Kernel bank does not match the patches", fn);
    const long V = static_cast<long>(ox) * oy * oz;
    // Built once before the parallel region and then only read by the workers. It also rejects a
    // bank that has a whitening matrix but no mean, which the per-tile whitening depends on.
    const MatrixOwner W = kernelMatrix(K);
    MImagePtr out(vekCreateMImage(ox, oy, oz, nk));
    // A tile holds about 65536 floats but at least 64 rows. With 3 bands and 25 adjacents D is 75,
    // giving 65536 / 75 = 873 rows; with D = 2048 the quotient 32 is raised to 64.
    const long tile = std::max(64L, (1L << 16) / std::max(1, D));
    // Rounds up so that the remainder gets a tile of its own: 1000 voxels in tiles of 873 rows
    // make 2 tiles, the second with 127 rows.
    const long ntiles = (V + tile - 1) / tile;
    // More workers than tiles would have nothing to do, yet each would still claim a tile of
    // scratch space.
    const int nt = static_cast<int>(std::min<long long>(threadsFor(V * static_cast<long long>(D) * nk), ntiles));
    // The buffer may start uninitialised because the gather writes the full D values of a row
    // before the whitening or the product reads them.
    Buffer<float> scratch(allocUninitializedArray<float>(static_cast<std::size_t>(nt) * tile * D + 1, fn));
    const float *val = img->data->val;
    const long xs = img->xsize, plane = static_cast<long>(img->xsize) * img->ysize;
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        // Each worker has its own slice of the scratch buffer, picked by its thread number, so
        // gathers do not overwrite one another.
        float *P = scratch.get() + static_cast<long>(omp_get_thread_num()) * tile * D;
#pragma omp for schedule(static)
        for (long t = 0; t < ntiles; t++) {
            const long c0 = t * tile, rows = std::min(tile, V - c0);
            for (long c = 0; c < rows; c++) {
                const long cx = (c0 + c) % ox, r = (c0 + c) / ox;
                // Turns the output index into an input voxel, shifted inwards by the border. With
                // ox = 4 and oy = 3, output voxel 17 has cx = 1 and r = 4, hence y = 1 and z = 1,
                // and reads around (1 + bx, 1 + by, 1 + bz).
                const long p = (r / oy + o.bz) * plane + (r % oy + o.by) * xs + cx + o.bx;
                float *dst = P + c * D;
                for (int j = 0; j < n; j++) {
                    const float *src = val + (p + o.dq[j]) * m;
                    // The image keeps the bands of a voxel together, while the kernel rows keep
                    // the adjacents of a band together, so the values are transposed here. With n
                    // = 9, band 1 of adjacent 2 goes to column 11.
                    for (int b = 0; b < m; b++) dst[static_cast<long>(b) * n + j] = src[b];
                }
            }
            if (K->W != nullptr) centralizePatches(P, rows, D, D, 1, K->mean, false);
            // Tiles cover disjoint ranges of output rows, so workers write here without
            // synchronisation.
            float *y = out->data->val + c0 * nk;
            sgemm(false, true, static_cast<int>(rows), nk, D, 1.0f, P, D, W->val, D, 0.0f, y, nk);
            for (long c = 0; c < rows; c++) {
                for (int k = 0; k < nk; k++) y[c * nk + k] -= K->bias[k];
            }
        }
    }
    return out.release();
}

// Keeps the voxels 0, s, 2s, ... of every axis (z only for volumes).
vekMImage *subsample(const vekMImage *img, int s, bool is3D) {
    // Rounding up keeps the last position that still falls inside: a width of 7 with s = 2 keeps x
    // = 0, 2, 4 and 6. The largest source coordinate, (ox - 1) * s, thus stays below the input
    // width.
    const int ox = ceilDiv(img->xsize, s), oy = ceilDiv(img->ysize, s);
    const int oz = is3D ? ceilDiv(img->zsize, s) : img->zsize;
    // For a 2D image the z axis has to advance by 1, matching oz, which was left unreduced.
    const int zs = is3D ? s : 1;
    const int m = static_cast<int>(img->m);
    vekMImage *out = vekCreateMImage(ox, oy, oz, m);
    const long rows = static_cast<long>(oy) * oz;
    const int nt = threadsFor(rows * ox * m);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (long r = 0; r < rows; r++) {
        const long z = (r / oy) * zs, y = (r % oy) * s;
        for (int x = 0; x < ox; x++) {
            const long p = z * img->xsize * img->ysize + y * img->xsize + static_cast<long>(x) * s;
            std::memcpy(out->data->val + (r * ox + x) * m, img->data->val + p * m, sizeof(float) * m);
        }
    }
    return out;
}

// The two normalisations share their geometry: the interior by A's frame, one output voxel each.
template <typename PerVoxel>
vekMImage *normalizeWith(const vekMImage *mimg, const vekAdjRel *A, const char *fn, PerVoxel perVoxel) {
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    const Offsets o = offsetsOver(A, mimg->xsize, mimg->ysize, mimg->zsize, fn);
    const int bz = o.bz;
    // The adjacency must fit around every visited voxel, so each axis loses its reach on both
    // sides: a width of 100 with a reach of 3 leaves 94. Callers that need the old size have to
    // add the frame back, as addFrameOf does.
    const int ox = mimg->xsize - 2 * o.bx, oy = mimg->ysize - 2 * o.by, oz = mimg->zsize - 2 * bz;
    if (ox < 1 || oy < 1 || oz < 1) vekError("Image is smaller than the adjacency", fn);
    const int m = static_cast<int>(mimg->m);
    vekMImage *out = vekCreateMImage(ox, oy, oz, m);
    const long rows = static_cast<long>(oy) * oz;
    const long plane = static_cast<long>(mimg->xsize) * mimg->ysize;
    const int nt = threadsFor(rows * ox * static_cast<long long>(m) * o.n);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (long r = 0; r < rows; r++) {
        const long z = r / oy + bz, y = r % oy + o.by;
        for (int x = 0; x < ox; x++) {
            const long p = z * plane + y * mimg->xsize + x + o.bx;
            // The callback gets the input index p of the centre voxel and writes m values at dst.
            // Output rows are disjoint between threads, so it needs no locking as long as it
            // writes nowhere else.
            perVoxel(mimg->data->val, p, o, m, out->data->val + (r * ox + x) * m);
        }
    }
    return out;
}

// In the 2D case fz is dropped, so callers may pass the same factor for the three axes.
vekMImage *resize(const vekMImage *img, float fx, float fy, float fz, bool is3D) {
    return is3D ? vekMInterp(img, fx, fy, fz) : vekMInterp2D(img, fx, fy);
}

// Gives back the border that filtering, pooling or normalising with A removed, filled with zeros.
// It restores the dimensions, not the lost values.
vekMImage *addFrameOf(const vekMImage *img, const vekAdjRel *A) {
    int dx = 0, dy = 0, dz = 0;
    vekMaxAdjShifts(A, &dx, &dy, &dz);
    return vekMAddFrame(img, dx, dy, dz, 0.0f);
}

} // namespace

// ---- Operators -------------------------------------------------------------------------------------

vekMImage *vekNormalizeMImage(const vekMImage *mimg, const vekAdjRel *A) {
    // Divides the centre voxel's bands by the Euclidean norm over every band of every adjacent.
    // With a single-voxel adjacency and bands 3 and 4 the norm is 5 and the result 0.6 and 0.8.
    return normalizeWith(mimg, A, "vekNormalizeMImage", [](const float *val, long p, const Offsets &o, int m, float *dst) {
        float s = 0.0f;
        for (int j = 0; j < o.n; j++) {
            const float *v = val + (p + o.dq[j]) * m;
            for (int b = 0; b < m; b++) s += v[b] * v[b];
        }
        const float r = std::sqrt(s);
        // Where the neighbourhood is practically zero the division is skipped, and dst stays as
        // vekCreateMImage left it.
        if (r > 1e-7f) {
            const float *v = val + p * m;
            for (int b = 0; b < m; b++) dst[b] = static_cast<float>(static_cast<double>(v[b]) / r);
        }
    });
}

// Subtracts the neighbourhood's mean and divides by its sample deviation, both pooled over bands
// and adjacents. For one band with neighbourhood 1, 2, 3 and centre 3: mu = 2, sigma = sqrt(2 / 2)
// = 1, so the output is 1.
vekMImage *vekNormalizeContrastMImage(const vekMImage *mimg, const vekAdjRel *A) {
    return normalizeWith(mimg, A, "vekNormalizeContrastMImage",
                         [](const float *val, long p, const Offsets &o, int m, float *dst) {
                             // The number of pooled values must exceed 1, since the deviation
                             // divides by c - 1.
                             const double c = static_cast<double>(m) * o.n;
                             double sum = 0.0;
                             for (int j = 0; j < o.n; j++) {
                                 const float *v = val + (p + o.dq[j]) * m;
                                 for (int b = 0; b < m; b++) sum += v[b];
                             }
                             const double mu = sum / c;
                             double ss = 0.0;
                             for (int j = 0; j < o.n; j++) {
                                 const float *v = val + (p + o.dq[j]) * m;
                                 for (int b = 0; b < m; b++) ss += (v[b] - mu) * (v[b] - mu);
                             }
                             const double sigma = std::sqrt(ss / (c - 1.0));
                             // A constant neighbourhood has no deviation to divide by; its output
                             // voxel is left as created.
                             if (sigma > 1e-7) {
                                 const float *v = val + p * m;
                                 for (int b = 0; b < m; b++) dst[b] = static_cast<float>((v[b] - mu) / sigma);
                             }
                         });
}

// Entries of ind encode a band and a voxel together as band * N + voxel. The result has the shape
// of ind, with the addressed image values in the same places, and belongs to the caller.
vekMatrix *vekGetVoxelValueMatrix(const vekMatrix *ind, const vekMImage *mimg) {
    const char *fn = "vekGetVoxelValueMatrix";
    requireArg(ind, "Index matrix", fn);
    requireMImage(mimg, fn);
    const long N = static_cast<long>(mimg->n), m = static_cast<long>(mimg->m);
    vekMatrix *X = vekCreateMatrix(ind->ncols, ind->nrows);
    // An error cannot be raised by jumping out of the parallel loop, so bad entries are recorded
    // in a reduced flag and reported afterwards, once the half-filled matrix has been destroyed.
    bool outside = false;
    const int nt = threadsFor(ind->n);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static) reduction(|| : outside)
    for (long k = 0; k < ind->n; k++) {
        const long e = static_cast<long>(ind->val[k]);
        if (e < 0 || e >= N * m) {
            outside = true;
            continue;
        }
        // Decodes the entry into the image's voxel-major layout. With N = 100, m = 3 and e = 205,
        // the voxel is 5 and the band 2, so val[17] is read.
        X->val[k] = mimg->data->val[(e % N) * m + e / N];
    }
    if (outside) {
        vekDestroyMatrix(&X);
        vekError("Index matrix addresses a position outside the image", fn);
    }
    return X;
}

// Here patches are the columns of X: there are ncols of them, and the values of one patch lie
// ncols apart. The mean must have nrows entries, and X is overwritten.
void vekCentralizePatch(const float *mean, vekMatrix *X) {
    const char *fn = "vekCentralizePatch";
    requireArg(mean, "Mean", fn);
    requireArg(X, "Matrix", fn);
    centralizePatches(X->val, X->ncols, X->nrows, 1, X->ncols, mean);
}

// Each column of ind describes the patch of one output voxel, so ind->ncols must equal xsize *
// ysize * zsize and ind->nrows the bands times the adjacents. Unlike filterLayer, the whole patch
// matrix is held in memory at once.
vekMImage *vekMMLinearFilterConvNetwork(const vekMImage *mimg, const vekMatrix *ind, const vekMMKernel *K, int xsize,
                                        int ysize, int zsize, int nbands) {
    const char *fn = "vekMMLinearFilterConvNetwork";
    requireMImage(mimg, fn);
    requireArg(ind, "Index matrix", fn);
    requireArg(K, "Kernel bank", fn);
    // X is a private copy of the image values, so whitening it in place inside filterPatches
    // leaves mimg unchanged.
    MatrixOwner X(vekGetVoxelValueMatrix(ind, mimg));
    return filterPatches(X->val, true, X->ncols, X->nrows, K, xsize, ysize, zsize, nbands, fn);
}

void vekActivateByThres(vekMImage *mimg, float thres) {
    requireMImage(mimg, "vekActivateByThres");
    float *v = mimg->data->val;
    const long n = mimg->data->n;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (long k = 0; k < n; k++) {
        const float d = v[k] - thres;
        v[k] = d >= 0.0f ? d : 0.0f;
    }
}

// Filtering has already subtracted each kernel's bias, so a per-band threshold reduces to clamping
// at zero here. As the comparison is false for NaN, such values become 0 too.
void vekActivateByBandThres(vekMImage *mimg) {
    requireMImage(mimg, "vekActivateByBandThres");
    float *v = mimg->data->val;
    const long n = mimg->data->n;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (long k = 0; k < n; k++) v[k] = v[k] > 0.0f ? v[k] : 0.0f;
}

// For alpha below 100, a band's output is the alpha-norm of its values over the adjacency: with
// alpha = 2, the values 3 and 4 give 5. From 100 upwards the maximum is taken instead. With a
// fractional alpha the inputs should be non-negative, since pow returns NaN for a negative base.
vekMImage *vekPooling(const vekMImage *mimg, const vekAdjRel *A, int stride, float alpha) {
    const char *fn = "vekPooling";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    requireStride(stride, fn);
    const Offsets o = offsetsOver(A, mimg->xsize, mimg->ysize, mimg->zsize, fn);
    const int bz = o.bz;
    // The border is removed before dividing by the stride. A width of 20 with reach 2 and stride 3
    // gives ceil(16 / 3) = 6 outputs; the last is centred at 5 * 3 + 2 = 17 and reaches 19, still
    // inside.
    const int ox = ceilDiv(mimg->xsize - 2 * o.bx, stride), oy = ceilDiv(mimg->ysize - 2 * o.by, stride);
    const int oz = ceilDiv(mimg->zsize - 2 * bz, stride);
    if (ox < 1 || oy < 1 || oz < 1) vekError("Image is smaller than the adjacency", fn);
    const int m = static_cast<int>(mimg->m);
    vekMImage *out = vekCreateMImage(ox, oy, oz, m);
    const long rows = static_cast<long>(oy) * oz, plane = static_cast<long>(mimg->xsize) * mimg->ysize;
    const float *val = mimg->data->val;
    const bool isMax = alpha >= 100.0f;
    const double a = alpha, inv = 1.0 / alpha;
    // The pow branch is counted as eight times the work of the maximum, so it is split among
    // threads at smaller image sizes.
    const int nt = threadsFor(rows * ox * static_cast<long long>(m) * o.n * (isMax ? 1 : 8));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (long r = 0; r < rows; r++) {
        const long z = (r / oy) * stride + bz, y = (r % oy) * stride + o.by;
        for (int x = 0; x < ox; x++) {
            const long p = z * plane + y * mimg->xsize + static_cast<long>(x) * stride + o.bx;
            float *dst = out->data->val + (r * ox + x) * m;
            if (isMax) {
                // Starting from the lowest finite float rather than zero keeps the maximum right
                // when a neighbourhood holds only negative values.
                for (int b = 0; b < m; b++) dst[b] = -FLT_MAX;
                for (int j = 0; j < o.n; j++) {
                    const float *v = val + (p + o.dq[j]) * m;
                    for (int b = 0; b < m; b++) dst[b] = std::max(dst[b], v[b]);
                }
            } else {
                for (int b = 0; b < m; b++) {
                    double s = 0.0;
                    for (int j = 0; j < o.n; j++) s += std::pow(static_cast<double>(val[(p + o.dq[j]) * m + b]), a);
                    dst[b] = static_cast<float>(std::pow(s, inv));
                }
            }
        }
    }
    return out;
}

// Returns quietly when no value is NaN; otherwise it raises an error carrying the message and the
// layer number.
void vekVerifyNan(const char *msg, const vekMImage *mimg, int layer) {
    const char *fn = "vekVerifyNan";
    requireArg(msg, "Message", fn);
    requireMImage(mimg, fn);
    const float *v = mimg->data->val;
    const long n = mimg->data->n;
    bool found = false;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static) reduction(|| : found)
    for (long k = 0; k < n; k++) found = found || std::isnan(v[k]);
    if (found) {
        char text[201];
        // snprintf cuts the text to 200 characters plus the terminator, so a long msg cannot
        // overrun the buffer. Passing the text through "%s" below keeps percent signs in msg from
        // being read as formats.
        std::snprintf(text, sizeof text, "%s in layer %d", msg, layer);
        vekError("%s", fn, text);
    }
}

// ---- Networks --------------------------------------------------------------------------------------

vekMImage *vekApplyConvNetwork(vekMImage *mimg, const vekConvNetwork *net) {
    const char *fn = "vekApplyConvNetwork";
    requireMImage(mimg, fn);
    requireArg(net, "ConvNetwork", fn);
    // The stages hold the planned image size and band count at each step of the network, and the
    // loop below compares the real images and banks with them.
    Stages st;
    networkStages(net, st);
    if (mimg->xsize != net->input_xsize || mimg->ysize != net->input_ysize || mimg->zsize != net->input_zsize ||
        static_cast<long>(mimg->m) != net->input_nbands) {
        vekError("Image dimensions (%d %d %d, %d bands) are not compatible with the convolution network dimensions "
                 "(%d %d %d, %d bands)",
                 fn, mimg->xsize, mimg->ysize, mimg->zsize, static_cast<int>(mimg->m), net->input_xsize,
                 net->input_ysize, net->input_zsize, net->input_nbands);
    }
    const bool is3D = net->input_zsize != 1;
    auto ready = [&](bool ok) {
        if (!ok) vekError("The network's adjacencies are missing (vekCreateAdjRelAlongNetwork)", fn);
    };
    ready(net->input_norm_adj_param < 1 || net->input_norm_adj != nullptr);
    // owned holds the current intermediate image, whereas cur may also point at the caller's mimg.
    // Keeping them apart ensures that the input image is not freed here.
    MImagePtr owned;
    const vekMImage *cur = mimg;
    if (net->input_norm_adj_param >= 1) {
        owned.reset(vekNormalizeMImage(mimg, net->input_norm_adj));
        cur = owned.get();
    }
    for (int i = 0; i < net->nlayers; i++) {
        // In the stage list, layer i finds its input at 1 + 3i and its filtered image at 2 + 3i;
        // for layer 2 these are entries 7 and 8.
        const int in = 1 + 3 * i, fi = 2 + 3 * i;
        const vekMMKernel *K = net->k_bank[i];
        if (K == nullptr || K->A == nullptr || K->nbands != st.b[in] || K->nkernels != st.b[fi]) {
            vekError("Invalid kernel bank for layer %d", fn, i);
        }
        ready((net->pooling_adj_param[i] < 1 || net->pooling_adj[i] != nullptr) &&
              (net->norm_adj_param[i] < 1 || net->norm_adj[i] != nullptr));
        // filterLayer takes its output size from the stages, so an image of another size has to be
        // refused before it indexes the voxels.
        ready(cur->xsize == st.x[in] && cur->ysize == st.y[in] && cur->zsize == st.z[in]);
        const Offsets o = offsetsOver(K->A, cur->xsize, cur->ysize, cur->zsize, fn);
        MImagePtr f(filterLayer(cur, o, st.x[fi], st.y[fi], st.z[fi], K, fn));
        // Options other than 0 and 1 leave the filter responses as they are.
        if (net->activ_option[i] == 0) {
            vekActivateByThres(f.get(), net->activ_thres[i]);
        } else if (net->activ_option[i] == 1) {
            vekActivateByBandThres(f.get());
        }
        // Pooling applies the stride itself, so plain subsampling is the alternative for layers
        // without pooling and must not be added to it.
        if (net->pooling_adj_param[i] >= 1) {
            f.reset(vekPooling(f.get(), net->pooling_adj[i], net->stride[i], net->alpha[i]));
        } else if (net->stride[i] > 1) {
            f.reset(subsample(f.get(), net->stride[i], is3D));
        }
        if (net->norm_adj_param[i] >= 1) f.reset(vekNormalizeMImage(f.get(), net->norm_adj[i]));
        // f was computed from cur, which may be the image in owned, so that image can be released
        // only now. cur must then be pointed at the new one, as its old target may be gone.
        owned = std::move(f);
        cur = owned.get();
    }
    if (net->rescale != 0) {
        // Undoes the size changes in reverse order. A width of 20 with kernel reach 2, pooling
        // reach 1, stride 2 and normalisation reach 1 shrinks to 16, 7 and 5, and should grow back
        // through 7, 14 and 16 to 20. Rounding up in the stride is not undone: 15 becomes 8 and
        // then 16.
        for (int i = net->nlayers - 1; i >= 0; i--) {
            if (net->norm_adj_param[i] >= 1) owned.reset(addFrameOf(owned.get(), net->norm_adj[i]));
            if (net->stride[i] >= 2) {
                const float s = static_cast<float>(net->stride[i]);
                owned.reset(resize(owned.get(), s, s, s, is3D));
            }
            if (net->pooling_adj_param[i] >= 1) owned.reset(addFrameOf(owned.get(), net->pooling_adj[i]));
            owned.reset(addFrameOf(owned.get(), net->k_bank[i]->A));
        }
        if (net->input_norm_adj_param >= 1) owned.reset(addFrameOf(owned.get(), net->input_norm_adj));
    }
    return owned.release();
}

vekMImage *vekApplyMSConvNetwork(vekMImage *mimg, const vekMSConvNetwork *msnet) {
    const char *fn = "vekApplyMSConvNetwork";
    requireMImage(mimg, fn);
    requireArg(msnet, "MSConvNetwork", fn);
    const int ns = msnet->nscales;
    // The networks are checked before any scale is processed, so a missing one is reported before
    // the costly work starts.
    for (int s = 0; s < ns; s++) {
        if (msnet->convnet == nullptr || msnet->convnet[s] == nullptr) vekError("ConvNetwork is NULL", fn);
    }
    // calloc leaves the entries null, so scales not yet processed hold a null pointer rather than
    // garbage when Release walks the array.
    auto **outs = static_cast<vekMImage **>(std::calloc(static_cast<std::size_t>(ns), sizeof(vekMImage *)));
    if (outs == nullptr) vekError("Could not allocate array of M Images", fn);
    // Frees the per-scale images and their array when the function's scope is left, so the exits
    // below need no cleanup of their own.
    struct Release {
        vekMImage **o;
        int n;
        ~Release() {
            for (int s = 0; s < n; s++) vekDestroyMImage(&o[s]);
            std::free(o);
        }
    } release{outs, ns};
    vekTimer *tic = vekTic();
    for (int s = 0; s < ns; s++) {
        const vekConvNetwork *net = msnet->convnet[s];
        const float f = msnet->reduction_factor[s];
        // vekApplyConvNetwork accepts just its declared input size, so the reduction factor times
        // the image size has to come out at exactly that size for each scale.
        MImagePtr scaled(resize(mimg, f, f, f, net->input_zsize != 1));
        std::printf("(%d,%d) -> (%d,%d)\n", mimg->xsize, mimg->ysize, scaled->xsize, scaled->ysize);
        outs[s] = vekApplyConvNetwork(scaled.get(), net);
    }
    vekTimer *toc = vekToc();
    printC(stdout, "multi-scale convnetwork: %f\n", static_cast<double>(vekCompTime(tic, toc)));
    tic = vekTic();
    long total = 0;
    for (int s = 0; s < ns; s++) total += static_cast<long>(outs[s]->m);
    // The scales are stacked as bands: the result has the input's dimensions and the sum of the
    // scales' band counts, and first marks where the bands of the current scale begin.
    MImagePtr result(vekCreateMImage(mimg->xsize, mimg->ysize, mimg->zsize, static_cast<int>(total)));
    long first = 0;
    for (int s = 0; s < ns; s++) {
        const bool is3D = msnet->convnet[s]->input_zsize != 1;
        const vekMImage *o = outs[s];
        // The factors come from the real output size, not from the reduction factor, because a
        // network without rescaling also shrinks the image. An output width of 47 for an input of
        // 100 is stretched by about 2.13.
        const float fx = static_cast<float>(mimg->xsize) / static_cast<float>(o->xsize);
        const float fy = static_cast<float>(mimg->ysize) / static_cast<float>(o->ysize);
        const float fz = static_cast<float>(mimg->zsize) / static_cast<float>(o->zsize);
        MImagePtr r(resize(o, fx, fy, fz, is3D));
        // Interpolated sizes can miss the input's by a rounding: copy what both images cover.
        const int cx = std::min(r->xsize, mimg->xsize), cy = std::min(r->ysize, mimg->ysize);
        const int cz = std::min(r->zsize, mimg->zsize);
        const long m = static_cast<long>(r->m);
        for (int z = 0; z < cz; z++) {
            for (int y = 0; y < cy; y++) {
                for (int x = 0; x < cx; x++) {
                    // q and p need separate strides because the two images may differ in size.
                    // Voxels of the result that the interpolated image does not reach keep the
                    // values vekCreateMImage gave them.
                    const long q = (static_cast<long>(z) * r->ysize + y) * r->xsize + x;
                    const long p = (static_cast<long>(z) * mimg->ysize + y) * mimg->xsize + x;
                    std::memcpy(result->data->val + p * total + first, r->data->val + q * m, sizeof(float) * m);
                }
            }
        }
        first += m;
    }
    toc = vekToc();
    printC(stdout, "rescaling: %f\n", static_cast<double>(vekCompTime(tic, toc)));
    if (msnet->output_norm_adj_param > 0) {
        if (msnet->output_norm_adj == nullptr) vekError("Adjacency relation is NULL", fn);
        tic = vekTic();
        result.reset(vekNormalizeMImage(result.get(), msnet->output_norm_adj));
        toc = vekToc();
        printC(stdout, "output normalization: %f\n", static_cast<double>(vekCompTime(tic, toc)));
    }
    return result.release();
}

// ---- Kernel learning -------------------------------------------------------------------------------

namespace {

// Replacing the first bank can change its number of kernels, and hence the bands a second layer
// would receive, so learning is limited to networks with one layer.
void requireSingleLayer(const vekConvNetwork *net, const char *fn) {
    requireArg(net, "ConvNetwork", fn);
    if (net->nlayers != 1) vekError("It requires a single-layer convolution network", fn);
    if (net->k_bank[0] == nullptr || net->k_bank[0]->A == nullptr) vekError("Invalid kernel bank for layer %d", fn, 0);
}

// A bank with one kernel per row of `rows` (band-major features), with Z's whitening when it has one.
vekMMKernel *bankFromFeatures(const vekAdjRel *A, int nfeats, const float *const *rows, int nkernels,
                              const vekDataSet *Zw, const char *fn) {
    // A feature vector is the adjacents of band 0, then those of band 1, and so on, so its length
    // must be a multiple of A->n; the quotient is the number of bands.
    if (A->n < 1 || nfeats % A->n != 0) vekError("Features do not match the adjacency", fn);
    const int nbands = nfeats / A->n;
    vekMMKernel *K = vekCreateMMKernel(A, nbands, nkernels);
    for (int k = 0; k < nkernels; k++) {
        for (int b = 0; b < nbands; b++) {
            // With 9 adjacents, the weights of band 2 start at feature 18. This is the column
            // order that filterLayer gives its patches, so kernel and patch values line up in the
            // product.
            std::memcpy(K->weight[k][b].val, rows[k] + static_cast<long>(b) * A->n, sizeof(float) * A->n);
        }
    }
    if (Zw != nullptr && Zw->fsp.W != nullptr) {
        // The matrix is copied because the whitened data set is destroyed by the learning
        // functions once the bank is built.
        K->W = vekCopyMatrix(Zw->fsp.W);
        // The mean is allocated even when the data set has none, since kernelMatrix refuses a
        // whitening matrix without a mean.
        K->mean = allocArray<float>(static_cast<std::size_t>(nfeats), fn);
        if (Zw->fsp.mean != nullptr) std::memcpy(K->mean, Zw->fsp.mean, sizeof(float) * nfeats);
    }
    return K;
}

vekMMKernel *bankFromCentroids(vekDataSet *Z, const vekAdjRel *A, int nkernels, bool whitening, int mode,
                               const char *fn, const char *reportAs) {
    // Clusters the patches and turns each centroid into a kernel. Mode 2 runs the spherical
    // k-means; 0 and 1 go on to vekKmeansRun. reportAs is the name used in the kernel-count error.
    // Without whitening the distance function is set on the caller's own Z, which keeps it
    // afterwards.
    requireArg(Z, "DataSet", fn);
    requireAdjRel(A, fn);
    if (nkernels < 2) vekError("Invalid number of kernels", reportAs);
    DataSetPtr whitened;
    vekDataSet *Zp = Z;
    vekDataSet *C = nullptr;
    if (whitening) {
        whitened.reset(vekWhiteningTransform(Z));
        Zp = whitened.get();
        vekSetDistanceFunction(Zp, 1);
        C = vekKmeansInitCentroidsRandomNormal(Zp, nkernels);
    } else {
        vekSetDistanceFunction(Zp, 1);
        C = vekKmeansInitCentroidsFromSamples(Zp, nkernels);
    }
    if (mode == 2) {
        vekSphericalKmeansRun(Zp, &C, 50);
    } else {
        vekKmeansRun(mode, Zp, &C, 50, 1e-5f);
    }
    // The clustering calls receive the address of C and may change the pointer, so ownership is
    // taken after they return.
    DataSetPtr centroids(C);
    Buffer<const float *> rows(allocArray<const float *>(static_cast<std::size_t>(C->nsamples) + 1, fn));
    // The rows are borrowed pointers into the centroids. They stay valid because bankFromFeatures
    // copies the weights before centroids goes out of scope.
    for (int k = 0; k < C->nsamples; k++) rows[k] = C->sample[k].feat;
    return bankFromFeatures(A, Zp->nfeats, rows.get(), C->nsamples, whitening ? Zp : nullptr, fn);
}

// Takes ownership of K and keeps the network's kernel count in step with the bank, as
// vekApplyConvNetwork compares the two through the stages. K must be fully built beforehand, since
// the old bank is destroyed here.
void replaceFirstBank(vekConvNetwork *net, vekMMKernel *K) {
    vekDestroyMMKernel(&net->k_bank[0]);
    net->k_bank[0] = K;
    net->nkernels[0] = K->nkernels;
}

} // namespace

vekDataSet *vekSelectPatches(const vekMImage *mimg, const vekConvNetwork *net, int nsamples) {
    const char *fn = "vekSelectPatches";
    requireMImage(mimg, fn);
    requireArg(net, "ConvNetwork", fn);
    if (net->k_bank[0] == nullptr || net->k_bank[0]->A == nullptr) vekError("Invalid kernel bank for layer %d", fn, 0);
    MImagePtr normalized;
    const vekMImage *img = mimg;
    // Kernels have to be learned from the same values they will later filter, so the patches come
    // from the normalised image whenever the network normalises its input.
    if (net->input_norm_adj_param > 0) {
        requireAdjRel(net->input_norm_adj, fn);
        normalized.reset(vekNormalizeMImage(mimg, net->input_norm_adj));
        img = normalized.get();
    }
    const vekAdjRel *A = net->k_bank[0]->A;
    int dx = 0, dy = 0, dz = 0;
    vekMaxAdjShifts(A, &dx, &dy, &dz);
    // Each factor is clamped at zero separately; otherwise two negative extents, say -2 and -3,
    // would multiply to a positive count of 6 candidates that do not exist.
    const long ncand = std::max(0L, static_cast<long>(img->xsize - 2 * dx)) *
                       std::max(0L, static_cast<long>(img->ysize - 2 * dy)) *
                       std::max(0L, static_cast<long>(img->zsize - 2 * dz));
    if (ncand > INT32_MAX) vekError("Cannot allocate memory space", fn);
    Buffer<int> cand(allocArray<int>(static_cast<std::size_t>(ncand) + 1, fn));
    Buffer<int> counter(allocArray<int>(static_cast<std::size_t>(ncand) + 1, fn));
    {
        long c = 0;
        for (int z = dz; z < img->zsize - dz; z++) {
            for (int y = dy; y < img->ysize - dy; y++) {
                for (int x = dx; x < img->xsize - dx; x++) {
                    cand[c] = x + img->tby[y] + img->tbz[z];
                    // A candidate must be drawn repeatedly before it is considered: 99 draws bring
                    // its counter from 100 down to 1, and the next draw tests it.
                    counter[c++] = 100;
                }
            }
        }
    }
    // cand is split in two: entries 0 to last are still available, and those after last have been
    // selected.
    int last = static_cast<int>(ncand) - 1;
    int nselected = 0;
    // At least two candidates are needed; with just one, last is 0 and nothing is selected.
    if (nsamples > 0 && last > 0) {
        const long long maxHits = 100LL * (ncand - 1);
        const int hx = dx / 2, hy = dy / 2, hz = dz / 2;
        long long hits = 0;
        // hits counts tested draws alone. Draws that merely lower a counter are limited by the
        // finite counters, so the loop ends even when no further candidate is far enough from the
        // selected ones.
        while (last >= 0 && nselected < nsamples && hits < maxHits) {
            const int d = vekRandomInteger(0, last);
            if (counter[d] > 1) {
                counter[d]--;
                continue;
            }
            hits++;
            const vekVoxel u = vekMGetVoxelCoord(img, cand[d]);
            bool near = false;
            for (long s = last + 1; s < ncand && !near; s++) {
                const vekVoxel v = vekMGetVoxelCoord(img, cand[s]);
                // Too near means within half the kernel's reach on the three axes at once. With a
                // reach of 3 the limit is 1, so two patches may overlap but their centres are at
                // least 2 apart on some axis.
                near = std::abs(u.x - v.x) <= hx && std::abs(u.y - v.y) <= hy && std::abs(u.z - v.z) <= hz;
            }
            // A rejected candidate stays available with its counter at 1, so drawing it again
            // tests it again and uses up another hit.
            if (near) continue;
            // Moves the selected voxel to the end and shrinks the available range. The counter has
            // to move too, or it would belong to a different voxel.
            std::swap(cand[d], cand[last]);
            std::swap(counter[d], counter[last]);
            last--;
            nselected++;
        }
    }
    // Falling short is not an error: the data set is simply smaller, and callers must go by its
    // sample count rather than by nsamples.
    if (nselected < nsamples) {
        vekWarning("Could select %d from %d required samples\n", fn, nselected, nsamples);
    }
    const int n = A->n, m = static_cast<int>(img->m);
    vekDataSet *Z = vekCreateDataSet(nselected, n * m);
    vekCopyRefData(Z, mimg, VEK_REF_DATA_MIMAGE);
    if (nselected > 0) {
        // Candidates lie a kernel's reach inside the image: every displaced voxel is in it.
        const Offsets o = offsetsOver(A, img->xsize, img->ysize, img->zsize, fn);
        for (int s = 0; s < nselected; s++) {
            // The selected voxels sit right after last, in positions last + 1 to ncand - 1.
            const long p = cand[last + 1 + s];
            Z->sample[s].id = static_cast<int>(p);
            for (int j = 0; j < n; j++) {
                const float *v = img->data->val + (p + o.dq[j]) * m;
                // Features are stored band by band, the order that bankFromFeatures expects when
                // it cuts them into kernels.
                for (int b = 0; b < m; b++) Z->sample[s].feat[b * n + j] = v[b];
            }
        }
    }
    vekSetStatus(Z, VEK_TRAIN);
    return Z;
}

vekMMKernel *vekUnsupLearnKernelsFromDataSet(vekDataSet *Z, const vekAdjRel *A, bool whitening, float kmax_perc) {
    const char *fn = "vekUnsupLearnKernelsFromDataSet";
    requireArg(Z, "DataSet", fn);
    requireAdjRel(A, fn);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected as well.
    if (!(kmax_perc >= 0.0f && kmax_perc <= 1.0f)) vekError("Invalid percentage of adjacent samples", fn);
    DataSetPtr whitened;
    vekDataSet *Zp = Z;
    if (whitening) {
        whitened.reset(vekWhiteningTransform(Z));
        Zp = whitened.get();
    }
    vekSetDistanceFunction(Zp, 1);
    vekKnnGraph *graph = nullptr;
    // Large sets are clustered from a training subset of about 500 samples, for example a fraction
    // of 0.25 for 2000. Smaller sets are clustered whole.
    if (Zp->nsamples > 500) {
        vekSelectUnsupTrainSamples(Zp, 100, 500.0f / static_cast<float>(Zp->nsamples));
        graph = vekUnsupLearn(Zp, vekNormalizedCut, 100, false, kmax_perc);
    } else {
        const float kk = static_cast<float>(Zp->nsamples) * kmax_perc;
        // The number of neighbours is a share of the samples but at least 5: 300 samples at 0.1
        // give 30, while 40 samples give 4, raised to 5.
        const int k = kk > 5.0f ? static_cast<int>(kk) : 5;
        graph = vekCreateKnnGraph(Zp, k);
        vekUnsupTrain(graph, vekNormalizedCut);
    }
    Buffer<const float *> rows(allocArray<const float *>(static_cast<std::size_t>(graph->nnodes) + 1, fn));
    int nroots = 0;
    for (int i = 0; i < graph->nnodes; i++) {
        // A node that is its own root represents one cluster, and its sample becomes a kernel. The
        // number of kernels thus follows from the clustering and is not chosen by the caller.
        if (graph->node[i].root == i) rows[nroots++] = Zp->sample[graph->node[i].sample].feat;
    }
    vekMMKernel *K = bankFromFeatures(A, Zp->nfeats, rows.get(), nroots, whitening ? Zp : nullptr, fn);
    vekDestroyKnnGraph(&graph);
    return K;
}

vekMMKernel *vekUnsupLearnKernelsByKmeansFromDataSet(vekDataSet *Z, const vekAdjRel *A, int nkernels, bool whitening) {
    return bankFromCentroids(Z, A, nkernels, whitening, 0, "vekUnsupLearnKernelsByKmeansFromDataSet",
                             "vekUnsupLearnKernelsByKmensFromDataSet");
}

vekMMKernel *vekUnsupLearnKernelsByKmedoidsFromDataSet(vekDataSet *Z, const vekAdjRel *A, int nkernels,
                                                       bool whitening) {
    return bankFromCentroids(Z, A, nkernels, whitening, 1, "vekUnsupLearnKernelsByKmedoidsFromDataSet",
                             "vekUnsupLearnKernelsByKmedoidsFromDataSet");
}

vekMMKernel *vekUnsupLearnKernelsBySphericalKmeansFromDataSet(vekDataSet *Z, const vekAdjRel *A, int nkernels,
                                                              bool whitening) {
    return bankFromCentroids(Z, A, nkernels, whitening, 2, "vekUnsupLearnKernelsBySphericalKmeansFromDataSet",
                             "vekUnsupLearnKernelsBySphericalKmeansFromDataSet");
}

void vekUnsupLearnKernels(vekMImage *mimg, vekConvNetwork *net, int nsamples, bool whitening, float kmax_perc) {
    requireSingleLayer(net, "vekUnsupLearnKernels");
    DataSetPtr Z(vekSelectPatches(mimg, net, nsamples));
    // The argument is evaluated before replaceFirstBank runs, so the old bank's adjacency is still
    // alive while the new bank is built from it. The other learning functions rely on the same
    // order.
    replaceFirstBank(net, vekUnsupLearnKernelsFromDataSet(Z.get(), net->k_bank[0]->A, whitening, kmax_perc));
}

void vekUnsupLearnKernelsByKmeans(vekMImage *mimg, vekConvNetwork *net, int nsamples, int nkernels, bool whitening) {
    requireSingleLayer(net, "vekUnsupLearnKernelsByKmeans");
    DataSetPtr Z(vekSelectPatches(mimg, net, nsamples));
    // nkernels is the number of clusters asked for; the network's own count is then overwritten
    // from the bank that comes back.
    replaceFirstBank(net, vekUnsupLearnKernelsByKmeansFromDataSet(Z.get(), net->k_bank[0]->A, nkernels, whitening));
}

void vekUnsupLearnKernelsByKmedoids(vekMImage *mimg, vekConvNetwork *net, int nsamples, int nkernels,
                                    bool whitening) {
    requireSingleLayer(net, "vekUnsupLearnKernelsByKmedoids");
    DataSetPtr Z(vekSelectPatches(mimg, net, nsamples));
    replaceFirstBank(net, vekUnsupLearnKernelsByKmedoidsFromDataSet(Z.get(), net->k_bank[0]->A, nkernels, whitening));
}

void vekSelectRandomKernels(vekMImage *mimg, vekConvNetwork *net, bool whitening) {
    const char *fn = "vekSelectRandomKernels";
    requireSingleLayer(net, fn);
    // Asks for as many patches as the layer has kernels. If fewer can be selected, the new bank is
    // smaller and the network's kernel count drops accordingly.
    DataSetPtr Z(vekSelectPatches(mimg, net, net->nkernels[0]));
    DataSetPtr whitened;
    const vekDataSet *Zp = Z.get();
    if (whitening) {
        whitened.reset(vekWhiteningTransform(Z.get()));
        // With whitening the kernels are whitened patches, and the transform travels in the bank
        // so that filtering applies it to the image patches too.
        Zp = whitened.get();
    }
    Buffer<const float *> rows(allocArray<const float *>(static_cast<std::size_t>(Zp->nsamples) + 1, fn));
    for (int k = 0; k < Zp->nsamples; k++) rows[k] = Zp->sample[k].feat;
    replaceFirstBank(net, bankFromFeatures(net->k_bank[0]->A, Zp->nfeats, rows.get(), Zp->nsamples,
                                           whitening ? Zp : nullptr, fn));
}

vekSVMHyperplane *vekSupLearnKernelsFromDataSet(vekDataSet *Z, float *score) {
    const char *fn = "vekSupLearnKernelsFromDataSet";
    requireArg(Z, "DataSet", fn);
    requireArg(score, "Score", fn);
    if (Z->nclasses < 1) vekError("Invalid number of classes", fn);
    // Returns one hyperplane per class. The caller owns the array and also the feat array inside
    // each entry.
    auto *h = allocArray<vekSVMHyperplane>(static_cast<std::size_t>(Z->nclasses), fn);
    for (int c = 0; c < Z->nclasses; c++) {
        h[c].n = Z->nfeats;
        h[c].feat = allocArray<float>(static_cast<std::size_t>(Z->nfeats) + 1, fn);
    }
    vekSetDistanceFunction(Z, 1);
    // The whole set is used for training and, further down, for testing, so the score describes
    // the fit to the training data. On return Z is left with the test status and the changed
    // distance function.
    vekSetStatus(Z, VEK_TRAIN);
    vekSVM *svm = vekCreateLinearSVC(100000.0);
    vekSVMTrainOVA(svm, Z, Z);
    for (int c = 0; c < Z->nclasses; c++) {
        float bias = 0.0f;
        vekSample s = vekSVMGetNormalHyperplaneAsSample(svm, c, Z, &bias);
        std::memcpy(h[c].feat, s.feat, sizeof(float) * Z->nfeats);
        h[c].bias = bias;
        // The sample's feature vector is released here, so the weights have to be copied into the
        // hyperplane first.
        std::free(s.feat);
    }
    vekSetStatus(Z, VEK_TEST);
    vekMatrix *scores = nullptr;
    vekSVMLinearClassifyOVA(svm, Z, VEK_TEST, &scores);
    double sum = 0.0;
    if (scores != nullptr) {
        // The score adds up every entry of the classifier's score matrix; it is not an accuracy.
        // It stays 0 if no matrix was produced.
        for (long k = 0; k < scores->n; k++) sum += scores->val[k];
    }
    *score = static_cast<float>(sum);
    vekDestroyMatrix(&scores);
    vekDestroySVM(svm);
    return h;
}

void vekConvertHyperplaneInKernelBand(const vekSVMHyperplane *h, float **bands, int n) {
    const char *fn = "vekConvertHyperplaneInKernelBand";
    requireArg(h, "Hyperplane", fn);
    requireArg(bands, "Bands", fn);
    if (n < 1) vekError("Invalid number of weights per band", fn);
    // Splits the flat weight vector into runs of n per band: with n = 9, weight 20 goes to
    // bands[2][2]. The caller must supply enough bands for h->n weights. The hyperplane's bias is
    // not carried over.
    for (int i = 0; i < h->n; i++) bands[i / n][i % n] = h->feat[i];
}
