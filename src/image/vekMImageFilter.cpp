// Band transforms of multiband images: scaling, linear and kernel maps, maps learned by
// neighbourhood components analysis, quantisation, centring, Gaussian smoothing and rescaling.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/correlate.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/mimage.hpp"
#include "vekDialog.h"
#include "vekMImage.h"
#include "vekMetricLearnCore.h"
#include "vekNeighCompAnalysis.h"

namespace vek::detail {
namespace {

// Starting value of the band minima in vekRescaleMImage and, negated, of the maxima, so the first
// voxel replaces both.
constexpr float kFloatMax = 3.4028235e38f;

// The band values as an n x m array of doubles.
Buffer<double> valuesAsDouble(const vekMImage *img, const char *function) {
    const long total = img->data->n;
    Buffer<double> X(allocArray<double>(static_cast<std::size_t>(total), function));
    const float *v = img->data->val;
    const int nt = threadsFor(total);
#pragma omp parallel for simd schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < total; i++) X[i] = v[i];
    return X;
}

// Makes `values` (nrows x ncols floats from the library's allocators) the values of img, whose
// previous values are released, and points the rows at them.
void adoptValues(vekMImage *img, float *values) {
    // The block must come from the malloc family, because the image frees it the same way later.
    // From here on img owns `values`, and the caller must not free it.
    std::free(img->data->val);
    img->data->val = values;
    const long n = voxelsOf(img);
    // The row pointers still refer to the released block until this loop rewrites them, so nothing
    // may read img->val between the free and the end of the loop.
    for (long p = 0; p < n; p++) img->val[p] = values + img->data->tbrow[p];
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Works in place on the flat value array, so voxel and band boundaries do not matter and the
// caller's image is changed.
void vekMultMImageByScalar(vekMImage *mimg, float value) {
    requireMImage(mimg, "vekMultMImageByScalar");
    float *v = mimg->data->val;
    const long total = mimg->data->n;
    const int nt = threadsFor(total);
#pragma omp parallel for simd schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < total; i++) v[i] *= value;
}

// Applies the nrows x ncols matrix L to the band vector of every voxel and returns a new image
// with nrows bands. For example, a 2 x 3 matrix turns a three-band image into a two-band one over
// the same domain.
vekMImage *vekTransformMImage(const vekMImage *mimg, const double *L, int nrows, int ncols) {
    constexpr const char *fn = "vekTransformMImage";
    requireMImage(mimg, fn);
    requireArg(L, "Transformation", fn);
    // The cast turns a negative ncols into a huge unsigned number; the separate sign test rejects
    // it whatever m is.
    if (static_cast<unsigned long>(ncols) != mimg->m || ncols < 0) {
        fatal(fn, "Cannot transform space, number of bands different from number os columns of L");
    }
    // The image is created for its domain and row table. Its own value block is dropped at once in
    // favour of the block returned by the transform, which must therefore hold exactly n x nrows
    // floats.
    MImagePtr out(createMImageLike(mimg, nrows, fn));
    adoptValues(out.get(), vekSpaceTransformFloat(mimg->data->val, L, static_cast<int>(mimg->n), ncols, nrows));
    return out.release();
}

// Maps voxels in two steps: kernel features of each voxel against every training sample, then a
// linear map by omega. With 1000 voxels of 3 bands, 50 training samples and a 2 x 50 omega, X is
// 1000 x 3, F is 1000 x 50 and Y is 1000 x 2, which gives a two-band image.
vekMImage *vekKernelTransformMImage(const vekMImage *input, const vekDoubleMatrix *train_data,
                                    const vekDoubleMatrix *omega, vekKernelFunction *K, double param1, double param2,
                                    float scale) {
    constexpr const char *fn = "vekKernelTransformMImage";
    requireMImage(input, fn);
    requireMatrix(train_data, fn, "Training Data");
    requireMatrix(omega, fn, "Omega");
    requireArg(K, "Kernel function", fn);
    if (static_cast<unsigned long>(train_data->ncols) != input->m || train_data->ncols < 0) {
        fatal(fn, "Input MImage must have the number of bands equal to train data number of features");
    }
    // The kernel step yields one feature per training sample, so omega needs one column for each
    // of them.
    if (omega->ncols != train_data->nrows) {
        fatal(fn, "Omega must have the number of columns equal to the number of train data samples");
    }
    requireFiniteBands(input, fn);
    const int n = static_cast<int>(input->n), m = bandsOf(input), ntrain = train_data->nrows, k = omega->nrows;
    Buffer<double> X = valuesAsDouble(input, fn);
    Buffer<double> F(vekKernelFeatures(train_data->val, X.get(), ntrain, n, m, K, param1, param2));
    // Each intermediate is released as soon as the next one exists, so X is never held together
    // with Y, nor F together with the output image.
    X.reset();
    Buffer<double> Y(vekSpaceTransform(F.get(), omega->val, n, ntrain, k));
    F.reset();
    MImagePtr out(createMImageLike(input, k, fn));
    float *res = out->data->val;
    const long total = out->data->n;
    const int nt = threadsFor(total);
#pragma omp parallel for simd schedule(static) num_threads(nt) if (nt > 1)
    // The product is formed in double and narrowed to float once, at the end.
    for (long i = 0; i < total; i++) res[i] = static_cast<float>(Y[i] * scale);
    return out.release();
}

// Learns a linear map from the voxels of two labelled sets, then applies it to the whole image,
// giving d_out bands. A voxel that is in both sets enters the training data twice, once under each
// label.
vekMImage *vekBinarySetsNCA(const vekMImage *mimg, const vekSet *obj, const vekSet *bkg, int d_out, int n_iters,
                            double learn_rate) {
    constexpr const char *fn = "vekBinarySetsNCA";
    requireMImage(mimg, fn);
    // Element checks come first because the sets' elements are used below as direct indices into
    // the voxel rows.
    checkElements(obj, static_cast<int>(std::min<unsigned long>(mimg->n, INT_MAX)), fn);
    checkElements(bkg, static_cast<int>(std::min<unsigned long>(mimg->n, INT_MAX)), fn);
    const int nobj = vekSetSize(obj);
    const int count = nobj + vekSetSize(bkg);
    // Without a single voxel there is nothing to learn the map from.
    if (count == 0) fatal(fn, "The object and background sets are both empty");
    // The map is learned from these voxels alone; it carries any other value as a linear map does.
    for (const vekSet *S : {obj, bkg})
        for (; S != nullptr; S = S->next) requireFiniteVoxel(mimg, S->elem, fn);
    const int m = bandsOf(mimg);
    Buffer<double> X(allocArray<double>(static_cast<std::size_t>(count) * static_cast<std::size_t>(m), fn));
    Buffer<int> labels(allocArray<int>(static_cast<std::size_t>(count), fn));
    // Keeps counting across both sets, so the object voxels fill rows 0 to nobj - 1 and the
    // background follows. With 2 object and 3 background voxels the labels become 1, 1, 0, 0, 0.
    int s = 0;
    for (const vekSet *S : {obj, bkg}) {
        for (; S != nullptr; S = S->next, s++) {
            const float *v = mimg->val[S->elem];
            for (int b = 0; b < m; b++) X[static_cast<std::size_t>(s) * m + b] = v[b];
            labels[s] = s < nobj ? 1 : 0;
        }
    }
    Buffer<double> L(vekNeighCompAnalysis(X.get(), labels.get(), nullptr, count, m, d_out, learn_rate, n_iters));
    return vekTransformMImage(mimg, L.get(), d_out, m);
}

// Replaces every value by the centre of its bin. With bounds 0 and 256 and 4 bins, w is 64 and the
// centres are 32, 96, 160 and 224; a value of 100 gives f = 1.56, bin 1 and result 96, while 300
// is held to bin 3 and becomes 224.
vekMImage *vekColorQuantization(const vekMImage *input, float lower_bound, float upper_bound, int bins_per_band) {
    constexpr const char *fn = "vekColorQuantization";
    requireMImage(input, fn);
    requireFiniteArg(lower_bound, "Lower bound", fn);
    requireFiniteArg(upper_bound, "Upper bound", fn);
    if (bins_per_band < 1) vekError("The number of bins per band must be positive, not %d", fn, bins_per_band);
    // Equal bounds make w zero; every centre is then the lower bound, and so is every output
    // value.
    const float w = (upper_bound - lower_bound) / static_cast<float>(bins_per_band);
    Buffer<float> centre(allocArray<float>(static_cast<std::size_t>(bins_per_band), fn));
    centre[0] = 0.5f * w + lower_bound;
    for (int j = 1; j < bins_per_band; j++) centre[j] = centre[j - 1] + w;
    MImagePtr out(createMImageLike(input, input->m, fn));
    const float *v = input->data->val;
    float *res = out->data->val;
    const long total = input->data->n;
    const float last = static_cast<float>(bins_per_band - 1);
    const int nt = threadsFor(total);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < total; i++) {
        // Values outside [lower_bound, upper_bound) take the nearest end bin instead of reading past
        // the table of centres.
        const float f = (v[i] - lower_bound) / w;
        // The minimum is taken before the cast, since converting a float beyond the range of int
        // is undefined. A NaN fails the comparison and lands in bin 0.
        const int j = f >= 0.0f ? static_cast<int>(std::min(f, last)) : 0;
        res[i] = centre[j];
    }
    return out.release();
}

// Subtracts from each band its own mean over all voxels and returns a new image. A band holding 1,
// 2 and 6 has mean 3 and becomes -2, -1 and 3.
vekMImage *vekMImageCentralize(const vekMImage *mimg) {
    constexpr const char *fn = "vekMImageCentralize";
    requireFiniteMImage(mimg, fn);
    const long n = voxelsOf(mimg);
    const int m = bandsOf(mimg);
    std::vector<double> mean(static_cast<std::size_t>(m), 0.0);
    // Summed serially and in double, so the means do not depend on the number of threads and small
    // values are not lost in a large float sum.
    for (long p = 0; p < n; p++)
        for (int b = 0; b < m; b++) mean[b] += mimg->val[p][b];
    for (int b = 0; b < m; b++) mean[b] /= static_cast<double>(n);
    MImagePtr out(createMImageLike(mimg, m, fn));
    float *const *res = out->val;
    const int nt = threadsFor(static_cast<long long>(n) * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++)
        for (int b = 0; b < m; b++) res[p][b] = static_cast<float>(mimg->val[p][b] - mean[b]);
    return out.release();
}

vekMImage *vekMGaussianFilter(const vekMImage *mimg, float radius, float stddev) {
    constexpr const char *fn = "vekMGaussianFilter";
    requireMImage(mimg, fn);
    requireDeviation(stddev, "Standard deviation", fn);
    AdjRelPtr A(vekCircular(radius));
    const int k = A->n, m = bandsOf(mimg);
    Buffer<float> w(allocArray<float>(static_cast<std::size_t>(k), fn));
    float sum = 0.0f;
    for (int i = 0; i < k; i++) {
        const float d2 = static_cast<float>(A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]);
        // The constant factor of the Gaussian density is left out because the division by the sum
        // below would cancel it.
        w[i] = std::exp(-d2 / (2.0f * stddev * stddev));
        sum += w[i];
    }
    // Makes the weights add up to 1. For a centre and four neighbours at distance 1 with stddev 1,
    // the raw weights 1 and 0.607 sum to 3.426, giving 0.292 for the centre and 0.177 for each
    // neighbour.
    for (int i = 0; i < k; i++) w[i] /= sum;
    MImagePtr out(createMImageLike(mimg, m, fn));
    const Neighborhood nb = neighborhoodOf(A.get(), mimg, fn, Origin::kVisit);
    float *res = out->data->val;
    // The callback receives one finished row of xsize voxels with m bands each, whose first voxel
    // is `base`. Offsets are computed in 64 bits because base * m can exceed an int.
    correlateRows(nb, w.get(), mimg->data->val, m, fn, [&](int base, int, int, const float *acc) {
        std::copy_n(acc, std::int64_t{mimg->xsize} * m, res + std::int64_t{base} * m);
    });
    return out.release();
}

// Divides each band by its range, in place, without subtracting the minimum: a band spanning 50 to
// 150 ends up spanning 0.5 to 1.5. With single_max all bands share one range, which preserves
// their relative magnitudes.
void vekRescaleMImage(vekMImage *mimg, bool single_max) {
    requireFiniteMImage(mimg, "vekRescaleMImage");
    const long n = voxelsOf(mimg);
    const int m = bandsOf(mimg);
    std::vector<float> mn(static_cast<std::size_t>(m), kFloatMax), mx(static_cast<std::size_t>(m), -kFloatMax);
    for (long p = 0; p < n; p++)
        for (int b = 0; b < m; b++) {
            mn[b] = std::min(mn[b], mimg->val[p][b]);
            mx[b] = std::max(mx[b], mimg->val[p][b]);
        }
    // The test on m keeps the iterators from being dereferenced when there are no bands.
    if (single_max && m > 0) {
        const float lo = *std::min_element(mn.begin(), mn.end()), hi = *std::max_element(mx.begin(), mx.end());
        std::fill(mn.begin(), mn.end(), lo);
        std::fill(mx.begin(), mx.end(), hi);
    }
    // A band without range (constant) has nothing to be scaled by and keeps its values.
    std::vector<float> range(static_cast<std::size_t>(m));
    // Under single_max the limits are already shared, so a constant band is divided as well
    // whenever the image as a whole has a range.
    for (int b = 0; b < m; b++) range[b] = mx[b] > mn[b] ? mx[b] - mn[b] : 1.0f;
    float *const *val = mimg->val;
    const int nt = threadsFor(static_cast<long long>(n) * m);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++)
        for (int b = 0; b < m; b++) val[p][b] /= range[b];
}

} // extern "C"
