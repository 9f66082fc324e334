/*
 * Supplies the numeric base of metric learning: kernel functions, the matrices built from them,
 * linear maps of samples and the transforms a learner can start from. Samples are rows of
 * row-major arrays, and a transform L is d_out x d, one output axis per row, so mapping samples
 * means X times L transposed. A kernel picked by type is passed as a pointer with its two
 * parameters to the matrix builders, which check their input before calling it in parallel loops.
 * Functions that return an array or matrix allocate a new one, which the caller owns.
 */
#include "vekMetricLearnCore.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/detail/blas.hpp"
#include "core/detail/checks.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/finite.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// Negative sizes count as 0, so count(-1, 5) is 0 and not a huge unsigned number. The product is
// formed in long, where two large int sizes still fit.
std::size_t count(long a, long b) { return static_cast<std::size_t>(std::max(a, 0L) * std::max(b, 0L)); }

double dot(const double *x, const double *y, int n) {
    double s = 0.0;
    for (int i = 0; i < n; i++) s += x[i] * y[i];
    return s;
}

// The sum of the squared products of matching components, shared by five of the kernels.
double sqProducts(const double *x, const double *y, int n) {
    double s = 0.0;
    for (int i = 0; i < n; i++) {
        const double t = x[i] * y[i];
        s += t * t;
    }
    return s;
}

// n x d_out = X (n x d) * L^T (L d_out x d), in double; empty shapes give zeros without a BLAS call.
void gemmTransposed(const double *X, const double *L, int n, int d, int d_out, double *out) {
    if (n <= 0 || d_out <= 0) return;
    // BLAS rejects a leading dimension of 0, so samples without features are handled here: an
    // empty sum is 0.
    if (d <= 0) {
        std::fill_n(out, count(n, d_out), 0.0);
        return;
    }
    // Entry (i, r) of out is the dot product of row i of X and row r of L. L is stored by rows of
    // d values, hence the transpose flag and the stride d.
    dgemm(false, true, n, d_out, d, 1.0, X, d, L, d, 0.0, out, d_out);
}

// The n x n kernel values of the rows of X (n x d, row-major).
double *gramOf(const double *X, int n, int d, vekKernelFunction *kernel, double param1, double param2,
               const char *function) {
    double *G = allocArray<double>(count(n, n), function);
    // Each row i computes the pairs j >= i and mirrors them into column i of the rows below, which
    // no other row writes.
    const int nt = threadsFor(static_cast<long>(n) * n * d);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // The kernel is called only with j >= i, so it must be symmetric, and it must tolerate
    // concurrent calls. With n = 3, row 0 fills G[0], G[1], G[2] and mirrors the last two into
    // G[3] and G[6]; row 1 starts at G[4].
    for (int i = 0; i < n; i++) {
        for (int j = i; j < n; j++) {
            const double k = kernel(X + static_cast<long>(i) * d, X + static_cast<long>(j) * d, d, param1, param2);
            G[static_cast<long>(i) * n + j] = k;
            G[static_cast<long>(j) * n + i] = k;
        }
    }
    return G;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

/* ---- Kernels ---- */

double vekKernelLinear(const double *x, const double *y, int n, double, double) { return dot(x, y, n); }

// For x = (1, 2), y = (3, 4), param1 = 1 and param2 = 2 this is (11 + 1)^2 = 144. A negative base
// needs an integral param2, else pow returns NaN.
double vekKernelPolynomial(const double *x, const double *y, int n, double param1, double param2) {
    return std::pow(dot(x, y, n) + param1, param2);
}

double vekKernelGaussian(const double *x, const double *y, int n, double param1, double) {
    return std::exp(-sqProducts(x, y, n) / (2.0 * param1 * param1));
}

double vekKernelLaplacian(const double *x, const double *y, int n, double param1, double) {
    return std::exp(-param1 * std::sqrt(sqProducts(x, y, n)));
}

double vekKernelSigmoidal(const double *x, const double *y, int n, double param1, double param2) {
    return std::tanh(param1 * dot(x, y, n) + param2);
}

// Both vectors need a nonzero norm: a zero vector makes this 0 / 0, which is NaN.
double vekKernelCosine(const double *x, const double *y, int n, double, double) {
    return dot(x, y, n) / (std::sqrt(dot(y, y, n)) * std::sqrt(dot(x, x, n)));
}

double vekKernelWave(const double *x, const double *y, int n, double param1, double) {
    const double r = std::sqrt(sqProducts(x, y, n));
    return std::sin(r / param1) * (param1 / r);
}

// Equals 1 - param1 * log(r) for r the root of the squared products: r = 1 gives 1 for every
// finite param1, and r = 0 with a positive param1 gives infinity.
double vekKernelLog(const double *x, const double *y, int n, double param1, double) {
    return 1.0 - std::log(std::pow(std::sqrt(sqProducts(x, y, n)), param1));
}

// For x = (1, 2), y = (2, 0) and param1 = 2 the root is 2, so the value is 1 / (1 + 4) = 0.2. With
// a positive param1 the result stays within 0 and 1.
double vekKerneltStudent(const double *x, const double *y, int n, double param1, double) {
    return 1.0 / (1.0 + std::pow(std::sqrt(sqProducts(x, y, n)), param1));
}

// Equal vectors with nonzero components give 0 and the value grows as they part, so it behaves as
// a distance. For (1, 3) and (3, 1) it is 4/4 + 4/4 = 2. The components of a pair must not sum to
// 0, since that sum is the divisor.
double vekKernelChiSqr(const double *x, const double *y, int n, double, double) {
    double s = 0.0;
    for (int i = 0; i < n; i++) {
        const double d = x[i] - y[i];
        s += d * d / (x[i] + y[i]);
    }
    return s;
}

// The switch has no default, which lets a compiler warn about an enumerator without a case; a
// value outside the enumeration falls through to the fatal error.
vekKernelFunction *vekMetricLearnKernel(vekMetricKernel type) {
    switch (type) {
    case KERNEL_LINEAR: return vekKernelLinear;
    case KERNEL_POLYNOMIAL: return vekKernelPolynomial;
    case KERNEL_GAUSSIAN: return vekKernelGaussian;
    case KERNEL_LAPLACIAN: return vekKernelLaplacian;
    case KERNEL_SIGMOIDAL: return vekKernelSigmoidal;
    case KERNEL_COSINE: return vekKernelCosine;
    case KERNEL_WAVE: return vekKernelWave;
    case KERNEL_LOG: return vekKernelLog;
    case KERNEL_TSTUDENT: return vekKerneltStudent;
    case KERNEL_CHISQUARED: return vekKernelChiSqr;
    }
    fatal("vekMetricLearnKernel", "Kernel type not found");
}

/* ---- Gram matrices and kernel features ---- */

double *vekGramianMatrix(const double *X, int n, int d, vekKernelFunction *kernel, double param1, double param2) {
    constexpr const char *fn = "vekGramianMatrix";
    requireArg(kernel, "Kernel function", fn);
    requireFiniteRows(X, n, d, fn);
    return gramOf(X, n, d, kernel, param1, param2, fn);
}

vekDoubleMatrix *vekGramMatrix(const vekDoubleMatrix *data, vekKernelFunction *K, double param1, double param2) {
    constexpr const char *fn = "vekGramMatrix";
    requireMatrix(data, fn, "Data");
    requireArg(K, "Kernel function", fn);
    requireFiniteRows(data->val, data->nrows, data->ncols, fn);
    double *G = gramOf(data->val, data->nrows, data->ncols, K, param1, param2, fn);
    // The matrix is made without storage because gramOf has already allocated the values; M takes
    // that array over instead of copying it.
    vekDoubleMatrix *M = vekCreateDoubleMatrixNoAlloc(data->nrows, data->nrows);
    M->val = G;
    M->allocated = true;
    return M;
}

// The result has one row per sample of B and one column per sample of A, so F[r * nA + j] pairs
// B's row r with A's row j. Every pair is computed, with B's sample as first argument, so unlike
// in gramOf the kernel need not be symmetric.
double *vekKernelFeatures(const double *A, const double *B, int nA, int nB, int d, vekKernelFunction *kernel,
                          double param1, double param2) {
    constexpr const char *fn = "vekKernelFeatures";
    requireArg(kernel, "Kernel function", fn);
    requireFiniteRows(A, nA, d, fn);
    requireFiniteRows(B, nB, d, fn);
    double *F = allocArray<double>(count(nB, nA), fn);
    const int nt = threadsFor(static_cast<long>(nA) * nB * d);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int r = 0; r < nB; r++) {
        const double *b = B + static_cast<long>(r) * d;
        double *row = F + static_cast<long>(r) * nA;
        for (int j = 0; j < nA; j++) row[j] = kernel(b, A + static_cast<long>(j) * d, d, param1, param2);
    }
    return F;
}

/* ---- Linear transforms ---- */

double *vekSpaceTransform(const double *X, const double *L, int n, int d, int d_out) {
    double *out = allocArray<double>(count(n, d_out), "vekSpaceTransform");
    gemmTransposed(X, L, n, d, d_out, out);
    return out;
}

float *vekSpaceTransformFloat(const float *X, const double *L, int n, int d, int d_out) {
    constexpr const char *fn = "vekSpaceTransformFloat";
    float *out = allocArray<float>(count(n, d_out), fn);
    if (n <= 0 || d_out <= 0 || d <= 0) return out;
    // sgemm takes operands of one precision, so L is narrowed into a temporary copy and the whole
    // product is computed in float.
    Buffer<float> Lf(allocArray<float>(count(d_out, d), fn));
    for (std::size_t i = 0; i < count(d_out, d); i++) Lf[i] = static_cast<float>(L[i]);
    sgemm(false, true, n, d_out, d, 1.0f, X, d, Lf.get(), d, 0.0f, out, d_out);
    return out;
}

vekMatrix *vekSpaceTransformMatrix(const vekMatrix *M, const double *L, int d, int d_out) {
    requireMatrix(M, "vekSpaceTransformMatrix");
    requireArg(L, "Transformation", "vekSpaceTransformMatrix");
    if (M->ncols != d) fatal("vekSpaceTransformMatrix", "Number of Matrix Columns does not match with transformation");
    vekMatrix *out = vekCreateMatrix(d_out, M->nrows);
    float *Y = vekSpaceTransformFloat(M->val, L, M->nrows, d, d_out);
    // vekCreateMatrix brings its own value array. It is released before Y replaces it, otherwise
    // it would leak.
    std::free(out->val);
    out->val = Y;
    return out;
}

vekDoubleMatrix *vekGramTransform(const vekDoubleMatrix *gram, const vekDoubleMatrix *omega) {
    requireMatrix(gram, "vekGramTransform", "Gram Matrix");
    requireMatrix(omega, "vekGramTransform", "Omega");
    // Rows of gram are read omega->ncols values apart: other widths would read past them.
    if (gram->ncols != omega->ncols) {
        fatal("vekGramTransform", "Number of Matrix Columns does not match with transformation");
    }
    // The column count comes first: the result has a row per row of gram and a column per row of
    // omega. Omega plays the part of L, with the kernel values of a sample as its features.
    vekDoubleMatrix *M = vekCreateDoubleMatrixNoAlloc(omega->nrows, gram->nrows);
    M->val = vekSpaceTransform(gram->val, omega->val, gram->nrows, omega->ncols, omega->nrows);
    M->allocated = true;
    return M;
}

double *vekCopyTransform(const double *L, int rows, int cols) {
    double *out = allocArray<double>(count(rows, cols), "vekCopyTransform");
    // An empty transform may come with a null L, which memcpy must not receive even for zero
    // bytes.
    if (count(rows, cols) > 0) std::memcpy(out, L, count(rows, cols) * sizeof(double));
    return out;
}

/* ---- Start transforms ---- */

double *vekPCATransform(const double *X, int n, int d, int d_out) {
    constexpr const char *fn = "vekPCATransform";
    requireFiniteRows(X, n, d, fn);
    double *out = allocArray<double>(count(d_out, d), fn);
    // There are only d principal axes, so a larger d_out gets a warning and a matrix of zeros, not
    // a fatal error.
    if (d < d_out) {
        vekWarning("Invalid Out Dimension Input", fn);
        return out;
    }
    if (d <= 0 || d_out <= 0) return out;
    Buffer<double> Xc(allocArray<double>(count(n, d), fn));
    Buffer<double> mean(allocArray<double>(count(d, 1), fn));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < d; j++) mean[j] += X[static_cast<long>(i) * d + j];
    for (int j = 0; j < d; j++) mean[j] /= n;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < d; j++) Xc[static_cast<long>(i) * d + j] = X[static_cast<long>(i) * d + j] - mean[j];
    // The scatter of a single sample is 0 and n - 1 is 0: the divisor is kept at 1 so that the
    // covariance is the zero matrix instead of 0 / 0.
    Buffer<double> C(allocArray<double>(count(d, d), fn));
    // Without samples C keeps its zeros, and the means, then 0 / 0, are read by no row.
    if (n > 0) {
        dgemm(true, false, d, d, n, 1.0 / std::max(n - 1, 1), Xc.get(), d, Xc.get(), d, 0.0, C.get(), d);
    }
    // C is symmetric, so its row-major array is also the column-major one LAPACK takes.
    const char jobz = 'A';
    const int m = d, lda = d, ldu = d, ldvt = d;
    Buffer<double> S(allocArray<double>(count(d, 1), fn));
    Buffer<double> U(allocArray<double>(count(d, d), fn));
    Buffer<double> VT(allocArray<double>(count(d, d), fn));
    Buffer<int> iwork(allocArray<int>(count(8, d), fn));
    double query = 0.0;
    // A work size of -1 makes this call a query: it only stores the preferred work size in
    // `query`, and C is left intact for the real decomposition below.
    if (gesdd(jobz, m, m, C.get(), lda, S.get(), U.get(), ldu, VT.get(), ldvt, &query, -1, iwork.get()) != 0)
        fatal("vekPCAReduTransf", "SVD was not successful");
    const long dd = static_cast<long>(d) * d;
    // The workspace never drops below this floor, whatever the query reports: d = 10 needs at
    // least 400 + 70 = 470 doubles. The sum is formed in long and then capped, because LAPACK
    // takes the size as an int.
    const long minimum = 4 * dd + 7L * d;
    const int lwork = static_cast<int>(std::min<long>(std::max(static_cast<long>(query), minimum), INT_MAX));
    Buffer<double> work(allocArray<double>(static_cast<std::size_t>(lwork), fn));
    if (gesdd(jobz, m, m, C.get(), lda, S.get(), U.get(), ldu, VT.get(), ldvt, work.get(), lwork, iwork.get()) != 0)
        fatal("vekPCAReduTransf", "SVD was not successful");
    // Row r is column r of U (column-major): the axis of the r-th largest singular value.
    std::memcpy(out, U.get(), count(d_out, d) * sizeof(double));
    return out;
}

// Builds a diagonal transform that divides each feature by its range: a column running from 2 to 6
// gets about 1 / 4 = 0.25. The added 1e-7 keeps a constant column finite, with a factor near 1e7.
double *vekScaleDoubleMatrix(const double *X, int n, int d) {
    requireFiniteRows(X, n, d, "vekScaleDoubleMatrix");
    double *out = allocArray<double>(count(d, d), "vekScaleDoubleMatrix");
    for (int j = 0; j < d; j++) {
        double mn = DBL_MAX, mx = -DBL_MAX;
        for (int i = 0; i < n; i++) {
            const double v = X[static_cast<long>(i) * d + j];
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        out[static_cast<long>(j) * d + j] = 1.0 / (mx - mn + 1e-7);
    }
    return out;
}

void vekShuffleArray(int *array, int n) {
    for (int i = 0; i < n; i++) {
        // In long: for the last element the divisor is 2^31, which an int cannot hold.
        const long r = random();
        // Picks j evenly from i to n - 1, as a Fisher-Yates shuffle needs. With 4 elements left
        // the divisor is 536870912, so the largest r, 2147483647, gives offset 3; with one left
        // the offset is 0. The order depends on the state of random(), so the same seed repeats
        // it.
        const int j = i + static_cast<int>(r / (2147483647L / (n - i) + 1));
        std::swap(array[i], array[j]);
    }
}

} // extern "C"
