// Linear projections of data sets: PCA rotations and their transforms of training and test sets,
// supervised PCA, ZCA whitening, alignment to the principal axes and linear discriminant analysis.
//
// Every transform of samples is a matrix product over the feature block (X T), never a product per
// sample, summed in double (projectRows); the decompositions run in double through LAPACK, each
// result rounded to float once.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <omp.h>

#include "classification/detail/knngraph.hpp"
#include "core/detail/blas.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/featureblock.hpp"
#include "dataset/detail/finite.hpp"
#include "dataset/detail/overlap.hpp"
#include "dataset/detail/selection.hpp"
#include "image/detail/checks.hpp"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekMatrixOps.h"
#include "vekSort.h"

using vek::detail::allocArray;
using vek::detail::allocUninitializedArray;
using vek::detail::Buffer;
using vek::detail::DataSetPtr;
using vek::detail::FeatureBlock;
using vek::detail::MatrixOwner;
using vek::detail::requireDataSet;
using vek::detail::requireFiniteFeatures;
using vek::detail::dgemm;
using vek::detail::sgemm;
using vek::detail::ClassValues;
using vek::detail::overlapScore;

namespace {

// The right singular vectors of the row-major rows x cols block M as the columns of a new
// cols x min(rows, cols) matrix, by decreasing singular value; *S (when not null) receives the
// singular values.
vekMatrix *rightSingularVectors(const float *M, int rows, int cols, vekMatrix **S) {
    vekMatrix *A = vekCreateMatrixPointer(const_cast<float *>(M), cols, rows);
    vekMatrix *U = nullptr, *Sv = nullptr, *Vt = nullptr;
    vekSingleValueDecomp(A, &U, &Sv, &Vt);
    vekDestroyMatrixPointer(&A);
    vekDestroyMatrix(&U);
    MatrixOwner vt(Vt), s(Sv);
    if (S != nullptr) *S = s.release();
    return vekTransposeMatrix(vt.get());
}

[[noreturn]] void decompositionFailed(const char *function) {
    vekError("The algorithm computing SVD failed to converge", function);
}

// Runs a LAPACK routine that takes a workspace, call(work, lwork): first as the size query, then
// with a workspace of the size it asked for. A failure of either stops under `function`.
template <typename Call>
void withWorkspace(Call call, const char *function) {
    double query = 0.0;
    if (call(&query, -1) != 0) decompositionFailed(function);
    const int lwork = static_cast<int>(std::clamp(query, 1.0, 2147483647.0));
    Buffer<double> work(allocUninitializedArray<double>(static_cast<std::size_t>(lwork), function));
    if (call(work.get(), lwork) != 0) decompositionFailed(function);
}

// The singular values (decreasing, into s) and right singular vectors of the column-major
// rows x cols matrix A (leading dimension rows; overwritten) in double: with k = min(rows, cols),
// vector i is column i of the row-major cols x k V. A tall A is first reduced to the triangle R of
// its QR factorisation, which has A's singular values and right singular vectors: no factor as
// long as A is ever formed.
void rightSingularVectorsInDouble(double *A, int rows, int cols, double *s, double *V, const char *function) {
    const int k = std::min(rows, cols);
    if (k <= 0) return;
    Buffer<double> reduced;
    const double *B = A;
    int ldb = rows;
    if (rows > cols) {
        Buffer<double> tau(allocUninitializedArray<double>(static_cast<std::size_t>(cols), function));
        withWorkspace(
            [&](double *work, int lwork) { return vek::detail::geqrf(rows, cols, A, rows, tau.get(), work, lwork); },
            function);
        reduced.reset(allocArray<double>(static_cast<std::size_t>(cols) * cols, function));
        for (std::size_t c = 0; c < static_cast<std::size_t>(cols); c++) {
            for (std::size_t r = 0; r <= c; r++) reduced[r + c * cols] = A[r + c * rows];
        }
        B = reduced.get();
        ldb = cols;
    }
    // B is k x cols, k <= cols: its k right singular vectors are the rows of vt.
    Buffer<double> a(allocUninitializedArray<double>(static_cast<std::size_t>(k) * cols, function));
    for (std::size_t c = 0; c < static_cast<std::size_t>(cols); c++) {
        for (std::size_t r = 0; r < static_cast<std::size_t>(k); r++) a[r + c * k] = B[r + c * ldb];
    }
    reduced.reset();
    Buffer<double> u(allocUninitializedArray<double>(static_cast<std::size_t>(k) * k, function));
    Buffer<double> vt(allocUninitializedArray<double>(static_cast<std::size_t>(k) * cols, function));
    Buffer<int> iwork(allocUninitializedArray<int>(8 * static_cast<std::size_t>(k), function));
    withWorkspace(
        [&](double *work, int lwork) {
            return vek::detail::gesdd('S', k, cols, a.get(), k, s, u.get(), k, vt.get(), k, work, lwork, iwork.get());
        },
        function);
    for (std::size_t j = 0; j < static_cast<std::size_t>(cols); j++) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(k); i++) V[j * k + i] = vt[i + j * k];
    }
}

// The decomposition of the symmetric d x d matrix C (row-major, both triangles; overwritten) in
// double, as its singular value decomposition: the singular values |lambda| in decreasing order
// into s, and the eigenvectors as the columns of the row-major d x d V. The symmetric solver
// takes a fraction of the time of an SVD and gives the same factors.
void symmetricDecompositionInDouble(double *C, int d, double *s, double *V, const char *function) {
    if (d <= 0) return;
    const std::size_t dz = static_cast<std::size_t>(d);
    Buffer<double> w(allocUninitializedArray<double>(dz, function));
    withWorkspace([&](double *work, int lwork) { return vek::detail::syev('V', 'L', d, C, d, w.get(), work, lwork); },
                  function);
    Buffer<int> order(allocUninitializedArray<int>(dz, function));
    for (int i = 0; i < d; i++) order[i] = d - 1 - i;  // decreasing eigenvalues first
    std::stable_sort(order.get(), order.get() + d,
                     [&w](int a, int b) { return std::fabs(w[a]) > std::fabs(w[b]); });
    for (std::size_t i = 0; i < dz; i++) {
        s[i] = std::fabs(w[order[i]]);
        const double *v = C + static_cast<std::size_t>(order[i]) * dz;  // column-major: vector order[i]
        for (std::size_t j = 0; j < dz; j++) V[j * dz + i] = v[j];
    }
}

// A new rows x cols float matrix of the row-major double values M, each rounded once.
MatrixOwner roundedMatrix(const double *M, int rows, int cols, const char *function) {
    MatrixOwner out = vek::detail::newMatrix(cols, rows, function);
    const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    for (std::size_t k = 0; k < size; k++) out->val[k] = static_cast<float>(M[k]);
    return out;
}

// The PCA rotation of a centred row-major block of `rows` samples, computed in double and rounded
// once: the right singular vectors of the block itself when `from_samples` (fewer samples than
// features), else those of its covariance, by decreasing singular value. *S (when not null)
// receives the singular values.
vekMatrix *rotationOf(const float *X, int rows, int nf, bool from_samples, vekMatrix **S, const char *function) {
    const std::size_t n = static_cast<std::size_t>(std::max(rows, 0)), d = static_cast<std::size_t>(nf);
    const int k = from_samples ? std::min(rows, nf) : nf;
    Buffer<double> s(allocArray<double>(static_cast<std::size_t>(std::max(k, 1)), function));
    Buffer<double> V(allocArray<double>(std::max<std::size_t>(d * static_cast<std::size_t>(k), 1), function));
    if (from_samples) {
        Buffer<double> A(allocUninitializedArray<double>(std::max<std::size_t>(n * d, 1), function));
        for (std::size_t r = 0; r < n; r++) {
            for (std::size_t j = 0; j < d; j++) A[r + j * n] = X[r * d + j];
        }
        rightSingularVectorsInDouble(A.get(), rows, nf, s.get(), V.get(), function);
    } else {
        Buffer<double> C(allocUninitializedArray<double>(std::max<std::size_t>(d * d, 1), function));
        vek::detail::covarianceInDouble(X, rows, nf, C.get(), function);
        symmetricDecompositionInDouble(C.get(), nf, s.get(), V.get(), function);
    }
    if (S != nullptr) *S = roundedMatrix(s.get(), 1, k, function).release();
    return roundedMatrix(V.get(), nf, k, function).release();
}

// A projection basis in double: rows x cols, row-major, from the float matrix M whose row length is
// ldm: its leading rows x cols block, or, with `transposed`, the transpose of its leading
// cols x rows block.
Buffer<double> basisInDouble(const float *M, int ldm, int rows, int cols, bool transposed, const char *function) {
    Buffer<double> T(allocUninitializedArray<double>(
        static_cast<std::size_t>(std::max(rows, 1)) * static_cast<std::size_t>(std::max(cols, 1)), function));
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows); r++) {
        for (std::size_t c = 0; c < static_cast<std::size_t>(cols); c++)
            T[r * cols + c] = M[transposed ? c * ldm + r : r * ldm + c];
    }
    return T;
}

// Values of the double scratch of one block of rows: the rows it projects at once, each worker
// holding one block of samples and one of results (a few hundred KiB, the second-level cache).
constexpr std::size_t kProjectionBlockValues = std::size_t{1} << 15;

// Y = X T (+ shift on every row, when shift is not null): X the row-major n x nf feature block, T
// nf x ncols in double (basisInDouble), row i of Y at Y + i * ldy. Each product x_i T is summed in
// double from the float values, exact products of two floats, and rounded to float once: the
// terms of a basis that nearly cancel (an LDA's directions on correlated features, large values far
// from the origin) keep the result's digits, which a single-precision sum loses to the rounding of
// the terms. The samples go in blocks whose size follows from the shapes alone, each one product on
// one worker's thread (the BLAS starts no thread of its own): the values do not depend on the
// thread count.
void projectRows(const float *X, int n, int nf, const double *T, int ncols, const float *shift, float *Y, int ldy,
                 const char *function) {
    if (n <= 0 || ncols <= 0) return;
    const std::size_t width = static_cast<std::size_t>(std::max(std::max(nf, ncols), 1));
    const int block = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n),
                                                             std::max<std::size_t>(1, kProjectionBlockValues / width)));
    const int nblocks = (n - 1) / block + 1;
    const long long work = static_cast<long long>(n) * (nf + ncols) +
                           static_cast<long long>(n) * nf * ncols / vek::detail::kProductOpsPerOperation;
    const int nt = std::min(nblocks, vek::detail::threadsFor(work));
    const std::size_t xvalues = static_cast<std::size_t>(block) * static_cast<std::size_t>(std::max(nf, 1));
    const std::size_t yvalues = static_cast<std::size_t>(block) * static_cast<std::size_t>(ncols);
    const std::size_t perThread = xvalues + yvalues;
    Buffer<double> scratch(allocUninitializedArray<double>(static_cast<std::size_t>(nt) * perThread, function));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int b = 0; b < nblocks; b++) {
        double *Xd = scratch.get() + static_cast<std::size_t>(omp_get_thread_num()) * perThread;
        double *Yd = Xd + xvalues;
        const int first = b * block, rows = std::min(block, n - first);
        const std::size_t at = static_cast<std::size_t>(first) * nf;
        for (std::size_t k = 0; k < static_cast<std::size_t>(rows) * nf; k++) Xd[k] = X[at + k];
        dgemm(false, false, rows, ncols, nf, 1.0, Xd, nf, T, ncols, 0.0, Yd, ncols);
        for (int r = 0; r < rows; r++) {
            float *y = Y + static_cast<std::size_t>(first + r) * ldy;
            const double *yd = Yd + static_cast<std::size_t>(r) * ncols;
            for (int c = 0; c < ncols; c++) y[c] = static_cast<float>(shift != nullptr ? yd[c] + shift[c] : yd[c]);
        }
    }
}

// Which sample fields a projection takes over from its source.
enum class Fields { kAll, kIdentity };

// A new data set whose sample i holds row i of X T (T row-major nf x ncols, row length ldt), with
// id, truelabel and status from Z (also label and weight, and the set's ngroups, for kAll); alpha
// all 1; nclasses, distance, ntrainsamples, reference data and a deep copy of fsp from Z.
DataSetPtr project(const vekDataSet *Z, const float *T, int ncols, int ldt, Fields fields, const char *function) {
    const int n = Z->nsamples, nf = Z->nfeats;
    DataSetPtr out(vek::detail::newDataSetForCopy(n, ncols, function));
    for (int i = 0; i < n; i++) {
        vekSample &s = vek::detail::freshSample(out.get(), i);
        const vekSample &src = Z->sample[i];
        s.id = src.id;
        s.truelabel = src.truelabel;
        s.status = src.status;
        if (fields == Fields::kAll) {
            s.label = src.label;
            s.weight = src.weight;
        }
    }
    out->nclasses = Z->nclasses;
    if (fields == Fields::kAll) out->ngroups = Z->ngroups;
    out->ntrainsamples = Z->ntrainsamples;
    out->vekArcWeight = Z->vekArcWeight;
    out->function_number = Z->function_number;
    vekCopyRefData(out.get(), Z->ref_data, Z->ref_data_type);
    out->fsp = vekCopyFeatSpaceParam(Z);
    const FeatureBlock X(Z, function);
    const Buffer<double> Td = basisInDouble(T, ldt, nf, ncols, false, function);
    projectRows(X.data(), n, nf, Td.get(), ncols, nullptr, out->data->val, ncols, function);
    return out;
}

void replaceMatrix(vekMatrix **slot, const vekMatrix *M) {
    vekDestroyMatrix(slot);
    *slot = vekCopyMatrix(M);
}

bool hasTrainingSamples(const vekDataSet *Z) { return vekCountSamples(Z, VEK_TRAIN) > 0; }

// The preconditions shared by the PCA transforms of a training set.
void requireReducibleTrainingSet(const vekDataSet *Z, int num_of_comps, const char *function) {
    requireDataSet(Z, function);
    if (!hasTrainingSamples(Z) || !vekIsCentralizedDataSet(Z))
        vekError("It requires a centralized training set", function);
    if (num_of_comps > Z->nfeats || num_of_comps > Z->nsamples)
        vekError("There is no need to reduce feature space", function);
    if (num_of_comps < 1) vekError("Invalid number of components: %d", function, num_of_comps);
}

// The checks of the PCA test-set transforms; returns the number of components in use.
int requirePCATrainingSet(const vekDataSet *Ztrain, const vekDataSet *Ztest, const char *function) {
    requireDataSet(Ztrain, function);
    requireDataSet(Ztest, function);
    const vekMatrix *R = Ztrain->fsp.R;
    if (R == nullptr || !vekIsTrainingDataSet(Ztrain)) vekError("It requires a transformed training set by PCA", function);
    vek::detail::requireMatrix(R, function, "Rotation matrix");
    const int ncomps = Ztrain->fsp.ncomps;
    if (ncomps < 0 || ncomps > R->ncols) vekError("Incompatible projection", function);
    return ncomps;
}

// A test-set result: Ztest's samples (truelabel and id kept, status VEK_TEST), nfeats features,
// nclasses and reference data from Ztest, a deep copy of Ztrain's fsp.
DataSetPtr testResult(const vekDataSet *Ztrain, const vekDataSet *Ztest, int nfeats, const char *function) {
    DataSetPtr out(vek::detail::newDataSetForCopy(Ztest->nsamples, nfeats, function));
    for (int i = 0; i < Ztest->nsamples; i++) {
        vekSample &s = vek::detail::freshSample(out.get(), i);
        s.truelabel = Ztest->sample[i].truelabel;
        s.id = Ztest->sample[i].id;
        s.status = VEK_TEST;
    }
    out->nclasses = Ztest->nclasses;
    out->fsp = vekCopyFeatSpaceParam(Ztrain);
    vekCopyRefData(out.get(), Ztest->ref_data, Ztest->ref_data_type);
    return out;
}

// LDA's bound on the singular values of a step, relative to the norm of the columns (within-class
// step) or to the largest singular value (between-class step).
constexpr double kRelativeRank = 1e-4;
// Below this share of a feature's spread, a within-class direction is a near-cancellation of the
// features it mixes (see keptWithinClassDirections).
constexpr double kCancellation = 1e-2;

// The rounding spread of each feature of the row-major rows x d float block X, in the units of
// LDA's scaled values: the deviation of an error spread evenly over the spacing of floats at each
// value (1/sqrt(12) of it, as a mean square over the samples), over sigma, times the norm of a
// scaled column. 0 for a flat feature.
Buffer<double> roundingSpread(const float *X, int rows, int d, const double *sigma, const bool *flat, double norm,
                              const char *function) {
    double ulpOf[256];
    for (int e = 0; e < 256; e++) ulpOf[e] = std::ldexp(1.0, std::max(e, 1) - 150);
    const std::size_t dz = static_cast<std::size_t>(d);
    Buffer<double> out(allocArray<double>(dz, function));
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows); r++) {
        for (std::size_t j = 0; j < dz; j++) {
            std::uint32_t bits;
            std::memcpy(&bits, &X[r * dz + j], sizeof bits);
            const double ulp = ulpOf[(bits >> 23) & 0xffu];
            out[j] += ulp * ulp;
        }
    }
    for (std::size_t j = 0; j < dz; j++)
        out[j] = flat[j] ? 0.0 : std::sqrt(out[j] / std::max(rows, 1) / 12.0) / sigma[j] * norm;
    return out;
}

// The within-class directions LDA keeps, of the k singular values S (decreasing) and right singular
// vectors (the columns of the row-major d x k V) of its scaled values, whose columns have the norm
// `norm` and the rounding spreads `rounding`; their indices go to `kept`, and their count is
// returned. s_i / norm is the spread along direction i as a share of a feature's.
// - A direction below kRelativeRank of the norm is dropped: the features cancel there to a
//   ten-thousandth of their spread, and what is left is the rounding of the values or of the
//   arithmetic, which the division by s_i would weigh above every real direction. This is the
//   bound of scikit-learn's svd solver (1e-4 of the norm of its columns), so that at any sample size,
//   with features that are exact combinations of others (to the rounding of float32), the
//   directions kept are its own.
// - A direction below kCancellation of the norm whose s_i is at most twice the edge of the rounding
//   along it is dropped too. Rounding the values to float adds to each scaled column a noise of
//   deviation rounding_j, along a direction v one of deviation sqrt(sum_j v_j^2 rounding_j^2), and
//   the largest singular value that such noise alone gives in nt rows exceeds that by about
//   1 + sqrt(d / nt) (the edge of the Marchenko-Pastur law); the factor 2 covers the estimate, which
//   takes the error as spread evenly over the spacing. Far from the origin (10^4 added to features
//   of unit spread) rounding alone makes a combination of features vary by more than kRelativeRank
//   of the norm; divided by its s_i, such a direction loads a thousand times a real one and puts the
//   projection of every sample far from the origin, where single precision holds the projected
//   values coarsely apart.
// - A direction of kCancellation of the norm or more is kept whatever its rounding: such a spread is
//   no cancellation of features but features that take a few float values (a fine scale far from
//   the origin), and those values tell the classes apart.
int keptWithinClassDirections(const double *S, const double *V, int k, const double *rounding, int d, int nt,
                              double norm, int *kept) {
    const double edge = 1.0 + std::sqrt(static_cast<double>(d) / nt);
    int rank = 0;
    for (int i = 0; i < k; i++) {
        if (!(S[i] > kRelativeRank * norm)) break;  // decreasing: none after it is kept either
        double noise = 0.0;
        for (std::size_t j = 0; j < static_cast<std::size_t>(d); j++) {
            const double t = V[j * k + i] * rounding[j];
            noise += t * t;
        }
        if (S[i] < kCancellation * norm && S[i] <= 2.0 * edge * std::sqrt(noise)) continue;
        kept[rank++] = i;
    }
    return rank;
}

} // namespace

extern "C" {

vekMatrix *vekRotationMatrixByPCA(const vekDataSet *Z) {
    const char *fn = "vekRotationMatrixByPCA";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    const int ntrain = vekCountSamples(Z, VEK_TRAIN);
    if (ntrain == 0) vekError("Dataset must have training samples", fn);
    if (!vekIsCentralizedDataSet(Z)) vekError("Dataset must be centralized", fn);
    const bool from_samples = Z->nsamples < Z->nfeats;
    if (ntrain == Z->nsamples) {
        const FeatureBlock X(Z, fn);
        return rotationOf(X.data(), ntrain, Z->nfeats, from_samples, nullptr, fn);
    }
    const Buffer<float> X = vek::detail::gatherFeatures(Z, VEK_TRAIN, ntrain, fn);
    return rotationOf(X.get(), ntrain, Z->nfeats, from_samples, nullptr, fn);
}

vekMatrix *vekRotationMatrixAndSingularValuesByPCA(const vekDataSet *Z, vekMatrix **S) {
    const char *fn = "vekRotationMatrixAndSingularValuesByPCA";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (Z->nsamples == 0) vekError("Dataset is empty", fn);
    if (!vekIsCentralizedDataSet(Z)) vekError("Dataset must be centralized", fn);
    const FeatureBlock X(Z, fn);
    return rotationOf(X.data(), Z->nsamples, Z->nfeats, Z->nsamples < Z->nfeats, S, fn);
}

vekDataSet *vekDataSetTransformBasis(const vekDataSet *Z, const vekMatrix *T) {
    const char *fn = "vekDataSetTransformBasis";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    vek::detail::requireMatrix(T, fn, "Transformation matrix");
    if (T->nrows != Z->nfeats) {
        vekError("Transformation matrix and dataset have incompatible dimensions. Z = (%d,%d), T = (%d, %d)", fn,
                 Z->nsamples, Z->nfeats, T->nrows, T->ncols);
    }
    DataSetPtr out = project(Z, T->val, T->ncols, T->ncols, Fields::kAll, fn);
    replaceMatrix(&out->fsp.R, T);
    out->fsp.ncomps = T->ncols;
    return out.release();
}

vekDataSet *vekTransFeatSpaceByPCA(const vekDataSet *Z, int num_of_comps) {
    const char *fn = "vekTransFeatSpaceByPCA";
    requireReducibleTrainingSet(Z, num_of_comps, fn);
    requireFiniteFeatures(Z, fn);
    MatrixOwner R(vekRotationMatrixByPCA(Z));
    if (num_of_comps < R->ncols) R.reset(vekSubMatrix(R.get(), 0, R->nrows, 0, num_of_comps));
    // The count kept is the rotation's: fewer training samples than components give fewer.
    return vekDataSetTransformBasis(Z, R.get());
}

vekDataSet *vekTransformTestDataSetByPCA(const vekDataSet *Ztrain, const vekDataSet *Ztest) {
    const char *fn = "vekTransformTestDataSetByPCA";
    const int ncomps = requirePCATrainingSet(Ztrain, Ztest, fn);
    requireFiniteFeatures(Ztest, fn);
    if (!vekIsCentralizedDataSet(Ztest) || !vekIsTestingDataSet(Ztest))
        vekError("It requires a centralized testing set", fn);
    const vekMatrix *R = Ztrain->fsp.R;
    if (Ztest->nfeats != R->nrows) vekError("Incompatible projection", fn);
    const char *w = Ztrain->fsp.w;
    int kept = 0;
    for (int c = 0; c < ncomps; c++) kept += w == nullptr || w[c] != 0;
    if (kept != Ztrain->nfeats) vekError("Incompatible projection", fn);

    const int n = Ztest->nsamples;
    DataSetPtr out = testResult(Ztrain, Ztest, kept, fn);
    const FeatureBlock X(Ztest, fn);
    const Buffer<double> Rd = basisInDouble(R->val, R->ncols, R->nrows, ncomps, false, fn);
    if (w == nullptr) {
        projectRows(X.data(), n, R->nrows, Rd.get(), ncomps, nullptr, out->data->val, kept, fn);
        return out.release();
    }
    // The marked components: all of them projected at once, then the marked columns kept in order.
    Buffer<float> all(allocUninitializedArray<float>(
        static_cast<std::size_t>(n) * static_cast<std::size_t>(std::max(ncomps, 1)), fn));
    projectRows(X.data(), n, R->nrows, Rd.get(), ncomps, nullptr, all.get(), ncomps, fn);
    const int nt = vek::detail::threadsFor(static_cast<long long>(n) * ncomps);
    float *dst = out->data->val;
    const float *src = all.get();
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int i = 0; i < n; i++) {
        int k = 0;
        for (int c = 0; c < ncomps; c++) {
            if (w[c] != 0) dst[static_cast<long>(i) * kept + k++] = src[static_cast<long>(i) * ncomps + c];
        }
    }
    return out.release();
}

vekDataSet *vekInverseTransformTestDataSetByPCA(const vekDataSet *Ztrain, const vekDataSet *Ztest) {
    const char *fn = "vekInverseTransformTestDataSetByPCA";
    const int ncomps = requirePCATrainingSet(Ztrain, Ztest, fn);
    requireFiniteFeatures(Ztest, fn);
    const vekMatrix *R = Ztrain->fsp.R;
    const float *mean = Ztrain->fsp.mean;
    if (mean == nullptr || Ztrain->fsp.nfeats != R->nrows)
        vekError("It requires a transformed training set by PCA", fn);
    if (Ztest->nfeats != ncomps) vekError("Incompatible projection", fn);
    const int n = Ztest->nsamples, d = R->nrows;
    DataSetPtr out = testResult(Ztrain, Ztest, d, fn);
    const FeatureBlock Y(Ztest, fn);
    // Back through R's transpose, the mean added before the one rounding.
    const Buffer<double> Rt = basisInDouble(R->val, R->ncols, ncomps, d, true, fn);
    projectRows(Y.data(), n, ncomps, Rt.get(), d, mean, out->data->val, d, fn);
    return out.release();
}

vekDataSet *vekTransFeatSpaceBySupPCA(const vekDataSet *Z, int num_of_comps) {
    const char *fn = "vekTransFeatSpaceBySupPCA";
    requireReducibleTrainingSet(Z, num_of_comps, fn);
    requireFiniteFeatures(Z, fn);
    const int C = Z->nclasses;
    for (int i = 0; i < Z->nsamples; i++) {
        if ((Z->sample[i].status & VEK_TRAIN) != 0)
            vek::detail::checkClass("True label", Z->sample[i].truelabel, i, C, fn);
    }
    const int twice = std::min(std::min(Z->nfeats, Z->nsamples), 2 * num_of_comps);
    DataSetPtr Z2(vekTransFeatSpaceByPCA(Z, twice));
    const int nc = Z2->fsp.ncomps;

    // The training samples' labels, and their order grouped by class (stable within a class).
    const int n = Z2->nsamples;
    Buffer<int> label(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> start(allocArray<int>(static_cast<std::size_t>(C) + 2, fn));
    int ntrain = 0;
    for (int i = 0; i < n; i++) {
        const bool train = (Z2->sample[i].status & VEK_TRAIN) != 0;
        label[i] = train ? Z2->sample[i].truelabel : 0;
        if (train) {
            start[label[i] + 1]++;
            ntrain++;
        }
    }
    for (int c = 1; c <= C; c++) start[c + 1] += start[c];
    Buffer<int> slot(allocArray<int>(static_cast<std::size_t>(n), fn));
    {
        Buffer<int> next(allocArray<int>(static_cast<std::size_t>(C) + 1, fn));
        for (int c = 1; c <= C; c++) next[c] = start[c];
        for (int i = 0; i < n; i++) slot[i] = label[i] > 0 ? next[label[i]]++ : -1;
    }

    Buffer<float> score(allocArray<float>(static_cast<std::size_t>(std::max(nc, 1)), fn));
    // Components are scored independently, each thread with its own scratch made beforehand.
    const int nt = std::max(1, std::min(nc, vek::detail::threadsFor(static_cast<long long>(nc) * n * 20)));
    Buffer<ClassValues> scratch(allocArray<ClassValues>(static_cast<std::size_t>(nt), fn));
    Buffer<float> values(allocArray<float>(static_cast<std::size_t>(nt) * static_cast<std::size_t>(std::max(n, 1)), fn));
    struct ScratchRelease {
        ClassValues *v;
        int n;
        ~ScratchRelease() {
            for (int t = 0; t < n; t++) v[t].release();
        }
    } release{scratch.get(), nt};
    for (int t = 0; t < nt; t++) {
        ClassValues &V = scratch[t];
        V.nclasses = C;
        V.sorted = allocArray<float>(static_cast<std::size_t>(std::max(ntrain, 1)), fn);
        V.start = start.get();
        V.lo = allocArray<float>(static_cast<std::size_t>(C) + 1, fn);
        V.hi = allocArray<float>(static_cast<std::size_t>(C) + 1, fn);
        V.mid = allocArray<float>(static_cast<std::size_t>(C) + 1, fn);
    }
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int k = 0; k < nc; k++) {
        ClassValues &V = scratch[omp_get_thread_num()];
        float *vals = values.get() + static_cast<std::size_t>(omp_get_thread_num()) * static_cast<std::size_t>(std::max(n, 1));
        for (int c = 1; c <= C; c++) {
            V.lo[c] = FLT_MAX;
            V.hi[c] = -FLT_MAX;
        }
        for (int i = 0; i < n; i++) {
            const float v = Z2->sample[i].feat[k];
            vals[i] = v;
            if (slot[i] < 0) continue;
            const int c = label[i];
            V.sorted[slot[i]] = v;
            V.lo[c] = v < V.lo[c] ? v : V.lo[c];
            V.hi[c] = v > V.hi[c] ? v : V.hi[c];
        }
        for (int c = 1; c <= C; c++) {
            V.mid[c] = (V.lo[c] + V.hi[c]) / 2.0f;
            std::sort(V.sorted + start[c], V.sorted + start[c + 1]);
        }
        score[k] = static_cast<float>(overlapScore(V, vals, label.get(), n));
    }

    // Increasing score; the first num_of_comps components are kept, in increasing component order.
    Buffer<int> order(allocArray<int>(static_cast<std::size_t>(std::max(nc, 1)), fn));
    for (int k = 0; k < nc; k++) order[k] = k;
    vekFQuickSort(score.get(), order.get(), 0, nc - 1, VEK_INCREASING);
    const int kept = std::min(num_of_comps, nc);
    Buffer<char> marks(allocArray<char>(static_cast<std::size_t>(std::max(nc, 1)), fn));
    const char *w = marks.get();
    for (int r = 0; r < kept; r++) marks[order[r]] = 1;

    DataSetPtr out(vek::detail::newDataSetForCopy(n, kept, fn));
    out->fsp = vekCopyFeatSpaceParam(Z2.get());
    std::free(out->fsp.w);
    out->fsp.w = marks.release();
    out->fsp.ncomps = nc;
    for (int i = 0; i < n; i++) {
        vekSample &s = vek::detail::freshSample(out.get(), i);
        const vekSample &src = Z2->sample[i];
        s.truelabel = src.truelabel;
        s.status = src.status;
        s.id = src.id;
        int j = 0;
        for (int k = 0; k < nc; k++) {
            if (w[k] != 0) s.feat[j++] = src.feat[k];
        }
    }
    out->vekArcWeight = Z2->vekArcWeight;
    out->function_number = Z2->function_number;
    out->ngroups = Z2->ngroups;
    out->nclasses = Z2->nclasses;
    out->ntrainsamples = Z2->ntrainsamples;
    vekCopyRefData(out.get(), Z2->ref_data, Z2->ref_data_type);
    return out.release();
}

vekDataSet *vekWhiteningTransform(const vekDataSet *Z) {
    const char *fn = "vekWhiteningTransform";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (!vekIsTrainingDataSet(Z) || vekIsWhitenedDataSet(Z)) vekError("It requires a non-whitened training set", fn);
    // The covariance of one sample divides 0 by 0: a matrix of NaN, which has no decomposition.
    if (Z->nsamples < 2) vekError("It requires at least two samples: %d samples", fn, Z->nsamples);
    DataSetPtr centred;
    const vekDataSet *Zc = Z;
    if (!vekIsCentralizedDataSet(Z)) {
        DataSetPtr contrast(vekNormalizeContrastDataSet(Z));
        centred.reset(vekCentralizeDataSet(contrast.get()));
        Zc = centred.get();
    }
    const int d = Zc->nfeats;
    const std::size_t dd = static_cast<std::size_t>(d) * static_cast<std::size_t>(d);
    // The covariance, its decomposition and W in double, W rounded once: at a large scale the
    // eigenvalues span more than single precision resolves, and the small ones, which dominate W
    // through 1 / sqrt(s + e), would be lost to the rounding of the large ones.
    Buffer<double> C(allocUninitializedArray<double>(std::max<std::size_t>(dd, 1), fn));
    {
        const FeatureBlock X(Zc, fn);
        vek::detail::covarianceInDouble(X.data(), Zc->nsamples, d, C.get(), fn);
    }
    Buffer<double> s(allocArray<double>(static_cast<std::size_t>(std::max(d, 1)), fn));
    Buffer<double> V(allocArray<double>(std::max<std::size_t>(dd, 1), fn));
    symmetricDecompositionInDouble(C.get(), d, s.get(), V.get(), fn);
    // W = V diag(1 / sqrt(s + e)) V^T, symmetric by construction.
    const float e = std::pow(10.0f, static_cast<float>((std::log(static_cast<double>(d)) / 0.6931471805599453 - 2.0) * 0.5));
    Buffer<double> scaled(allocUninitializedArray<double>(std::max<std::size_t>(dd, 1), fn));
    for (int i = 0; i < d; i++) {
        const double f = 1.0 / std::sqrt(s[i] + e);
        for (int j = 0; j < d; j++) scaled[static_cast<std::size_t>(i) * d + j] = f * V[static_cast<std::size_t>(j) * d + i];
    }
    Buffer<double> Wd(allocUninitializedArray<double>(std::max<std::size_t>(dd, 1), fn));
    dgemm(false, false, d, d, d, 1.0, V.get(), d, scaled.get(), d, 0.0, Wd.get(), d);
    MatrixOwner W = roundedMatrix(Wd.get(), d, d, fn);
    DataSetPtr out = project(Zc, W->val, d, d, Fields::kIdentity, fn);
    replaceMatrix(&out->fsp.W, W.get());
    return out.release();
}

vekDataSet *vekAlignDataSetByPCA(vekDataSet *Z) {
    const char *fn = "vekAlignDataSetByPCA";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (Z->nsamples < Z->nfeats)
        vekError("It requires at least as many samples as features: %d samples, %d features", fn, Z->nsamples,
                 Z->nfeats);
    vekSetStatus(Z, VEK_TRAIN);
    DataSetPtr Zc(vekCentralizeDataSet(Z));
    MatrixOwner R(vekRotationMatrixByPCA(Zc.get()));
    DataSetPtr out = project(Zc.get(), R->val, R->ncols, R->ncols, Fields::kIdentity, fn);
    replaceMatrix(&out->fsp.R, R.get());
    out->fsp.ncomps = Z->nfeats;
    return out.release();
}

vekVector vekPrincipalAxis(const vekImage *bin) {
    const char *fn = "vekPrincipalAxis";
    vek::detail::requireImage(bin, fn);
    DataSetPtr Z(vekObjectToDataSet(bin));
    if (Z->nsamples == 0) vekError("The object has no voxels", fn);
    vekSetStatus(Z.get(), VEK_TRAIN);
    vekCentralizeDataSetInPlace(Z.get());
    MatrixOwner R(vekRotationMatrixByPCA(Z.get()));
    const auto at = [&R](int r) { return R->val[R->tbrow[r]]; };
    return vekVector{at(0), at(1), Z->nfeats == 3 ? at(2) : 0.0f};
}

vekMatrix *vekLinearDiscriminantAnalysis(const vekDataSet *Z) {
    const char *fn = "vekLinearDiscriminantAnalysis";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    const int C = Z->nclasses, d = Z->nfeats, n = Z->nsamples;
    if (C <= 1) vekError("Linear Discriminant Analysis is a supervised method.", fn);
    if (d < C) vekError("Number of features must be greater than the number of classes.", fn);
    if (n <= C) vekError("It requires more samples than classes: %d samples, %d classes", fn, n, C);
    Buffer<int> count(allocArray<int>(static_cast<std::size_t>(C) + 1, fn));
    int nt = 0;
    for (int i = 0; i < n; i++) {
        if ((Z->sample[i].status & VEK_TRAIN) == 0) continue;
        vek::detail::checkClass("True label", Z->sample[i].truelabel, i, C, fn);
        count[Z->sample[i].truelabel]++;
        nt++;
    }
    for (int c = 1; c <= C; c++) {
        if (count[c] == 0) vekError("Class %d has no training samples", fn, c);
    }
    const float f = 1.0f / static_cast<float>(n - C);
    const std::size_t dz = static_cast<std::size_t>(d);

    // Overall and per-class means of the training samples, and every deviation from them, in double:
    // the inputs are exact floats, and a deviation formed in single precision would carry the rounding
    // of the values themselves (of the offset, for values far from the origin). Sums in sample order,
    // divided once, so that a feature constant within a class has exactly its value as the class
    // mean and its class-centred values are exactly 0.
    Buffer<float> X = vek::detail::gatherFeatures(Z, VEK_TRAIN, nt, fn);
    Buffer<int> y(allocArray<int>(static_cast<std::size_t>(nt), fn));
    for (int i = 0, r = 0; i < n; i++) {
        if ((Z->sample[i].status & VEK_TRAIN) != 0) y[r++] = Z->sample[i].truelabel;
    }
    Buffer<double> mu(allocArray<double>(dz, fn));
    Buffer<double> M(allocArray<double>(dz * (static_cast<std::size_t>(C) + 1), fn));
    for (int r = 0; r < nt; r++) {
        const float *x = X.get() + r * dz;
        double *sc = M.get() + static_cast<std::size_t>(y[r]) * dz;
        for (int j = 0; j < d; j++) {
            mu[j] += x[j];
            sc[j] += x[j];
        }
    }
    for (int j = 0; j < d; j++) mu[j] /= nt;
    for (int c = 1; c <= C; c++) {
        for (int j = 0; j < d; j++) M[static_cast<std::size_t>(c) * dz + j] /= count[c];
    }
    const auto deviation = [&](int r, int j) {
        return static_cast<double>(X[r * dz + j]) - M[static_cast<std::size_t>(y[r]) * dz + j];
    };
    // The population deviations of the class-centred features. A feature without within-class
    // spread (almost zero) has its deviation set to 1 and takes no part: its column of the scaled
    // values and its row of the result are exact zeros.
    Buffer<double> sigma(allocArray<double>(dz, fn));
    Buffer<bool> flat(allocArray<bool>(dz, fn));
    {
        Buffer<double> cmean(allocArray<double>(dz, fn));
        for (int r = 0; r < nt; r++) {
            for (int j = 0; j < d; j++) cmean[j] += deviation(r, j);
        }
        for (int j = 0; j < d; j++) cmean[j] /= nt;
        for (int r = 0; r < nt; r++) {
            for (int j = 0; j < d; j++) {
                const double t = deviation(r, j) - cmean[j];
                sigma[j] += t * t;
            }
        }
        for (int j = 0; j < d; j++) {
            sigma[j] = std::sqrt(sigma[j] / nt);
            flat[j] = vekAlmostZero(static_cast<float>(sigma[j]));
            if (flat[j]) sigma[j] = 1.0;
        }
    }
    // The scaled values sqrt(f) (x - M_c) / sigma, in double and column-major for the decomposition;
    // every column not flat has the norm sqrt(f nt). Also each feature's rounding spread in the same
    // units (roundingSpread).
    const double rootf = std::sqrt(static_cast<double>(f));
    const double norm = std::sqrt(static_cast<double>(f) * nt);
    Buffer<double> A(allocUninitializedArray<double>(static_cast<std::size_t>(nt) * dz, fn));
    for (int r = 0; r < nt; r++) {
        for (int j = 0; j < d; j++)
            A[static_cast<std::size_t>(r) + j * static_cast<std::size_t>(nt)] =
                flat[j] ? 0.0 : rootf * deviation(r, j) / sigma[j];
    }
    Buffer<double> rounding = roundingSpread(X.get(), nt, d, sigma.get(), flat.get(), norm, fn);
    X.reset();

    // Within-class step: A = U S V^T; scaling (d x rank) = V / sigma / s over the directions kept.
    const int k = std::min(nt, d);
    Buffer<double> S(allocArray<double>(static_cast<std::size_t>(k), fn));
    Buffer<double> V(allocArray<double>(dz * static_cast<std::size_t>(k), fn));
    rightSingularVectorsInDouble(A.get(), nt, d, S.get(), V.get(), fn);
    A.reset();
    Buffer<int> kept(allocUninitializedArray<int>(static_cast<std::size_t>(std::max(k, 1)), fn));
    const int rank = keptWithinClassDirections(S.get(), V.get(), k, rounding.get(), d, nt, norm, kept.get());
    if (rank < C - 1) vekError("The within-class rank %d is below the number of classes minus one (%d)", fn, rank, C - 1);
    Buffer<double> scaling(allocArray<double>(dz * static_cast<std::size_t>(rank), fn));
    for (std::size_t j = 0; j < dz; j++) {
        if (flat[j]) continue;  // the row stays 0, and so does the result's
        for (int r = 0; r < rank; r++) scaling[j * rank + r] = V[j * k + kept[r]] / sigma[j] / S[kept[r]];
    }

    // Between-class offsets, B (C x d): row c is (M_c - mu) sqrt(n_c f).
    Buffer<double> B(allocArray<double>(static_cast<std::size_t>(C) * dz, fn));
    for (int c = 1; c <= C; c++) {
        const double g = std::sqrt(count[c] * static_cast<double>(f));
        const double *mc = M.get() + static_cast<std::size_t>(c) * dz;
        for (int j = 0; j < d; j++) B[static_cast<std::size_t>(c - 1) * dz + j] = (mc[j] - mu[j]) * g;
    }

    // Between-class step: P = B scaling = U2 S2 V2^T; the result is scaling V2[:, :C-1], in double
    // and rounded once. A column whose s2 is at most 1e-4 of the largest is left 0: the class means
    // span fewer dimensions than C - 1 (three on one line, say), and the direction the decomposition
    // gives there is the rounding of the arithmetic, not a direction of the classes.
    // P column-major: its transpose scaling^T B^T row-major.
    Buffer<double> P(allocUninitializedArray<double>(static_cast<std::size_t>(C) * rank, fn));
    dgemm(true, true, rank, C, d, 1.0, scaling.get(), rank, B.get(), d, 0.0, P.get(), C);
    const int k2 = std::min(C, rank);
    Buffer<double> S2(allocArray<double>(static_cast<std::size_t>(k2), fn));
    Buffer<double> V2(allocArray<double>(static_cast<std::size_t>(rank) * k2, fn));
    rightSingularVectorsInDouble(P.get(), C, rank, S2.get(), V2.get(), fn);
    for (int i = 0; i < k2; i++) {
        if (!(S2[i] > kRelativeRank * S2[0])) {
            for (int r = 0; r < rank; r++) V2[static_cast<std::size_t>(r) * k2 + i] = 0.0;
        }
    }
    Buffer<double> L(allocUninitializedArray<double>(dz * static_cast<std::size_t>(C - 1), fn));
    dgemm(false, false, d, C - 1, rank, 1.0, scaling.get(), rank, V2.get(), k2, 0.0, L.get(), C - 1);
    MatrixOwner out = roundedMatrix(L.get(), d, C - 1, fn);
    for (std::size_t v = 0; v < dz * static_cast<std::size_t>(C - 1); v++) {
        if (out->val[v] == 0.0f) out->val[v] = 0.0f;  // not -0
    }
    return out.release();
}

vekMatrix *vekHighDimensionalDistanceEstimationBasedOnPCA(vekDataSet *Z, int k, int num_of_comps) {
    const char *fn = "vekHighDimensionalDistanceEstimationBasedOnPCA";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    const int n = Z->nsamples, nf = Z->nfeats;
    // The neighbourhood of every sample holds 3k others, so the graph must reach every sample.
    if (vekCountSamples(Z, VEK_TRAIN) != n) vekError("Every sample must be a training sample", fn);
    if (k < 1 || k > (n - 1) / 3) vekError("It requires more than 3k samples: %d samples, k = %d", fn, n, k);
    const int nn = 3 * k;
    if (num_of_comps < 1 || num_of_comps > std::min(nn, nf))
        vekError("Invalid number of components: %d", fn, num_of_comps);

    const vek::detail::KnnGraphPtr graph(vekCreateKnnGraph(Z, nn));
    MatrixOwner D(vekCreateMatrix(n, n));
    Buffer<float> N(allocArray<float>(static_cast<std::size_t>(nn) * static_cast<std::size_t>(nf), fn));
    Buffer<float> proj(allocArray<float>(static_cast<std::size_t>(nn) * static_cast<std::size_t>(num_of_comps), fn));
    Buffer<float> dist(allocArray<float>(static_cast<std::size_t>(nn), fn));
    Buffer<int> neighbour(allocArray<int>(static_cast<std::size_t>(nn), fn));
    for (int node = 0; node < graph->nnodes; node++) {
        const int i = graph->node[node].sample;
        const float *xi = Z->sample[i].feat;
        int r = 0;
        for (const vekAdjSet *a = graph->node[node].adj; a != nullptr && r < nn; a = a->next, r++) {
            const int j = graph->node[a->node].sample;
            neighbour[r] = j;
            float *row = N.get() + static_cast<std::size_t>(r) * nf;
            for (int f = 0; f < nf; f++) row[f] = Z->sample[j].feat[f] - xi[f];
        }
        // The squared length of each difference inside the local principal subspace: the
        // projection on the first num_of_comps right singular vectors, one product for all.
        MatrixOwner V(rightSingularVectors(N.get(), nn, nf, nullptr));
        sgemm(false, false, nn, num_of_comps, nf, 1.0f, N.get(), nf, V->val, V->ncols, 0.0f, proj.get(), num_of_comps);
        for (int q = 0; q < nn; q++) {
            float s = 0.0f;
            for (int c = 0; c < num_of_comps; c++) {
                const float v = proj[static_cast<std::size_t>(q) * num_of_comps + c];
                s += v * v;
            }
            dist[q] = s;
        }
        vekFQuickSort(dist.get(), neighbour.get(), 0, nn - 1, VEK_INCREASING);
        float *Di = D->val + static_cast<std::size_t>(i) * n;
        for (int q = 0; q < k; q++) Di[neighbour[q]] = dist[q];
    }
    return D.release();
}

} // extern "C"

