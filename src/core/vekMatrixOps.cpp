/*
 * Multiplies, transposes, decomposes, inverts and compares dense matrices, and builds and applies
 * 4 x 4 homogeneous transforms. Elements lie row by row in one buffer and are reached through a
 * table of row offsets, so an operation that changes a shape in place must also rebuild that
 * table. Matrix products funnel through vekMultMatricesInPlace, which checks the shapes before
 * BLAS sees the buffers. Factorisations, inverses and eigenvalues go to LAPACK, either on a
 * column-major copy or on the row-major buffer read as its transpose. Points and vectors are
 * columns to the right of a matrix, so in a composed transform the rightmost factor acts first.
 */
#include "vekMatrixOps.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "core/detail/blas.hpp"
#include "core/detail/checks.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "vekCommon.h"
#include "vekDialog.h"

namespace vek::detail {
namespace {

constexpr double kPi = 3.141592653589793;
// vekRotationMatrix takes degrees while the C math functions return radians: pi / 2 * kDegPerRad
// is 90.
constexpr double kDegPerRad = 180.0 / kPi;

// No bounds are checked, so callers must keep r and c within the shape. The reference is writable
// even through a const matrix, because const covers the record and not the buffer behind val; code
// that reads an input must refrain from assigning to it.
float &at(const vekMatrix *M, int r, int c) { return M->val[M->tbrow[r] + c]; }

// Replaces M's row table by one for its current shape.
void rebuildRowTable(vekMatrix *M, const char *function) {
    // M's shape fields must already hold the new shape, since the offsets are computed from them:
    // 2 rows of 3 columns give 0 and 3. The cast widens the product to long before it can overflow
    // an int.
    long *rows = allocArray<long>(countOf(M->nrows), function);
    for (int r = 0; r < M->nrows; r++) rows[r] = static_cast<long>(r) * M->ncols;
    std::free(M->tbrow);
    M->tbrow = rows;
}

const char *transMark(bool trans) { return trans ? "^T" : ""; }

// C = op(A) op(B) on shapes already checked: M x K times K x N into M x N.
void gemm(const vekMatrix *A, const vekMatrix *B, bool transA, bool transB, vekMatrix *C, int M, int N, int K) {
    // The last scalar, 0, makes BLAS overwrite C without using its former contents. The leading
    // dimensions are the stored column counts, whether or not a factor is transposed.
    sgemm(transA, transB, M, N, K, 1.0f, A->val, A->ncols, B->val, B->ncols, 0.0f, C->val, N);
}

// Cofactor expansion along the first row of the k x k row-major block a. scratch has room for the
// minors of every smaller level ((k-1)^2 + (k-2)^2 + ... floats). A 2 x 2 block is computed in
// float, the sum of the expansion in double.
double expandDeterminant(const float *a, int k, float *scratch) {
    if (k == 0) return 0.0;
    if (k == 1) return a[0];
    if (k == 2) return static_cast<double>(a[0] * a[3] - a[2] * a[1]);
    float *minor = scratch;
    // Each level keeps its own minor at the front of scratch and passes on only what follows, so a
    // deeper call cannot overwrite the minor still being expanded. For k = 3 the minor takes all 4
    // floats and nothing follows, which is enough because the 2 x 2 case returns before it touches
    // scratch.
    float *deeper = scratch + static_cast<long>(k - 1) * (k - 1);
    double sum = 0.0;
    for (int i = 0; i < k; i++) {
        float *dst = minor;
        for (int r = 1; r < k; r++) {
            for (int c = 0; c < k; c++) {
                if (c != i) *dst++ = a[static_cast<long>(r) * k + c];
            }
        }
        // The signs run +, -, + along the row. For rows (1, 2, 3), (4, 5, 6), (7, 8, 10) the terms
        // are 1 * 2, -2 * -2 and 3 * -3, which add up to -3.
        sum += std::pow(-1.0, i + 2) * a[i] * expandDeterminant(minor, k - 1, deeper);
    }
    return sum;
}

std::size_t determinantScratch(int k) {
    // The sum stops at 2 because blocks of that size are evaluated without a minor: k = 3 needs 4
    // floats and k = 2 needs none.
    std::size_t size = 0;
    for (long j = k - 1; j >= 2; j--) size += static_cast<std::size_t>(j * j);
    return size;
}

// Blocks up to this size are expanded along their first row (the sums and float rounding callers
// have always had); larger ones are factorised, whose cost grows as k^3 instead of k!.
constexpr int kLargestExpanded = 3;

// Determinants of k x k row-major float blocks, with the scratch for one size allocated once.
class Determinant {
  public:
    // Only the buffers of the path that operator() will take are allocated, so both places must
    // test k against the same limit.
    Determinant(int k, const char *function) : k_(k) {
        if (k <= kLargestExpanded) {
            expansion_.reset(allocArray<float>(determinantScratch(k), function));
        } else {
            lu_.reset(allocArray<double>(static_cast<std::size_t>(k) * k, function));
            pivots_.reset(allocArray<int>(static_cast<std::size_t>(k), function));
        }
    }
    // The block must hold k_ * k_ contiguous floats and is left unchanged. The work buffers are
    // overwritten by each call, so one object must not serve two calls at the same time.
    double operator()(const float *a) {
        if (k_ <= kLargestExpanded) return expandDeterminant(a, k_, expansion_.get());
        // LU with partial pivoting in double: the product of U's diagonal, its sign flipped once for
        // each row exchange. LAPACK reads the row-major block as its transpose, which has the same
        // determinant.
        std::copy_n(a, static_cast<long>(k_) * k_, lu_.get());
        // The result code is not needed for a singular block: the factorisation then leaves a zero
        // on U's diagonal, and the product below becomes 0.
        getrf(k_, k_, lu_.get(), k_, pivots_.get());
        double det = 1.0;
        for (int i = 0; i < k_; i++) {
            det *= lu_[static_cast<long>(i) * k_ + i];
            // LAPACK counts pivot rows from 1, so row i stayed in place when its entry is i + 1.
            // Pivots (2, 2) mean one exchange, in the first step, and hence one change of sign.
            if (pivots_[i] != i + 1) det = -det;
        }
        return det;
    }

  private:
    int k_;
    // Either expansion_ is filled, for sizes up to kLargestExpanded, or lu_ and pivots_ are; the
    // others stay empty for the object's whole life.
    Buffer<float> expansion_;
    Buffer<double> lu_;
    Buffer<int> pivots_;
};

void requireSquare(const vekMatrix *A, const char *function) {
    if (A->nrows != A->ncols) vekError("Matrix is not square", function);
}

// LU inversion of a square float or double matrix. LAPACK reads the row-major buffer as the
// transpose, whose inverse is the transpose of the inverse, so the buffer read back row-major is
// the inverse of A.
template <typename Mat>
Mat *luInverse(const Mat *A) {
    constexpr const char *function = "vekPseudoInvertMatrix";
    using T = std::remove_pointer_t<decltype(A->val)>;
    if (A->nrows != A->ncols) vekError("Matrix is not square", function);
    Mat *inv = createMatrix<Mat>(A->ncols, A->nrows, function);
    const int N = A->nrows;
    // There is nothing to invert, and LAPACK does not accept a leading dimension of 0.
    if (N == 0) return inv;
    // Both LAPACK steps work in place, so the copy protects A and lets the result form directly in
    // the matrix that is returned.
    std::copy_n(A->val, static_cast<long>(N) * N, inv->val);
    Buffer<int> pivots(allocArray<int>(static_cast<std::size_t>(N) + 1, function));
    // getri needs at least N elements of workspace and gets N * N. The product is taken in long
    // because N = 50000 gives 2500000000, which is then cut to INT_MAX.
    const int lwork = static_cast<int>(std::min<long>(static_cast<long>(N) * N, INT_MAX));
    Buffer<T> work(allocArray<T>(static_cast<std::size_t>(lwork), function));
    const int info = getrf(N, N, inv->val, N, pivots.get());
    const int infoInverse = getri(N, inv->val, N, pivots.get(), work.get(), lwork);
    // A positive code reports an exact zero on U's diagonal. This is only a warning and inv is
    // still returned, so a returned matrix does not prove that A had an inverse.
    if (info > 0 || infoInverse > 0) vekWarning("Matrix is not invertable", function);
    return inv;
}

MatrixOwner rotation(vekAxis axis, double degrees) {
    return MatrixOwner(vekRotationMatrix(axis, static_cast<float>(degrees)));
}

// The result is A * B, so applied to a column vector B acts first and A second.
MatrixOwner product(const MatrixOwner &A, const MatrixOwner &B) {
    return MatrixOwner(vekMultMatrices(A.get(), B.get()));
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

/* ---- Products and transposes ---- */

void vekMultMatricesInPlace(const vekMatrix *A, const vekMatrix *B, bool transA, bool transB, vekMatrix **C) {
    // Writes op(A) op(B) into *C, creating the matrix when *C is null and otherwise reusing it. *C
    // must not share its buffer with A or B, because BLAS reads the factors while it writes the
    // result.
    requireMatrix(A, "vekMultMatricesInPlace", "Matrix A");
    requireMatrix(B, "vekMultMatricesInPlace", "Matrix B");
    requireArg(C, "Matrix C Reference", "vekMultMatricesInPlace");
    // These are the extents that must agree once the transpositions are applied. A of 2 x 3 taken
    // transposed and B of 2 x 4 share the extent 2 and give a 3 x 4 result.
    const int innerA = transA ? A->nrows : A->ncols;
    const int innerB = transB ? B->ncols : B->nrows;
    if (innerA != innerB) {
        vekError("Cannot multiply matrices (%d,%d)%s * (%d,%d)%s", "vekMultMatrices", A->nrows, A->ncols,
                 transMark(transA), B->nrows, B->ncols, transMark(transB));
    }
    const int M = transA ? A->ncols : A->nrows;
    const int N = transB ? B->nrows : B->ncols;
    // createMatrix takes the column count first, hence N before M. An existing matrix is never
    // resized: it has to match the result exactly.
    if (*C == nullptr) {
        *C = createMatrix<vekMatrix>(N, M, "vekMultMatricesInPlace");
    } else if ((*C)->nrows != M || (*C)->ncols != N) {
        vekError("Could not perform the matrices multiplication. Dimensions mismatch. (%d,%d) = (%d,%d)%s * (%d,%d)%s",
                 "vekMultMatrices", (*C)->nrows, (*C)->ncols, A->nrows, A->ncols, transMark(transA), B->nrows,
                 B->ncols, transMark(transB));
    }
    gemm(A, B, transA, transB, *C, M, N, innerA);
}

vekMatrix *vekMultMatrices(const vekMatrix *A, const vekMatrix *B) {
    requireMatrix(A, "vekMultMatrices", "Matrix A");
    requireMatrix(B, "vekMultMatrices", "Matrix B");
    // The shapes are tested here as well because C is sized from them before the shared routine
    // runs its own test.
    if (A->ncols != B->nrows) {
        vekError("Cannot multiply matrices (%d,%d) * (%d,%d)", "vekMultMatrices", A->nrows, A->ncols, B->nrows,
                 B->ncols);
    }
    vekMatrix *C = createMatrix<vekMatrix>(B->ncols, A->nrows, "vekMultMatrices");
    vekMultMatricesInPlace(A, B, false, false, &C);
    return C;
}

vekMatrix *vekMatrixMultTranspose(const vekMatrix *A) {
    requireMatrix(A, "vekMatrixMultTranspose", "Matrix");
    vekMatrix *C = nullptr;
    // The null C makes the call create the result, which is square in A's rows: a 2 x 3 matrix
    // gives 2 x 2.
    vekMultMatricesInPlace(A, A, false, true, &C);
    return C;
}

vekMatrix *vekTransposeMultMatrix(const vekMatrix *A) {
    requireMatrix(A, "vekTransposeMultMatrix", "Matrix");
    vekMatrix *C = nullptr;
    // Here the result is square in A's columns: a 2 x 3 matrix gives 3 x 3.
    vekMultMatricesInPlace(A, A, true, false, &C);
    return C;
}

// Multiplies the n matrices from left to right, so (A, B, C) gives A * B * C. Starting from a copy
// means that n = 1 also returns a matrix separate from the argument. The count must match the
// arguments passed, since va_arg cannot detect the end of the list.
vekMatrix *vekMultMatricesChain(int n, ...) {
    if (n < 1) return nullptr;
    va_list args;
    va_start(args, n);
    MatrixOwner prod(vekCopyMatrix(va_arg(args, const vekMatrix *)));
    for (int i = 1; i < n; i++) {
        const vekMatrix *next = va_arg(args, const vekMatrix *);
        // The new product is complete before reset frees the old one, so the left factor is still
        // alive while it is read.
        prod.reset(vekMultMatrices(prod.get(), next));
    }
    va_end(args);
    return prod.release();
}

// Takes the transforms in the order in which they act and puts each later one on the left: (A, B,
// C) gives C * B * A, the reverse of vekMultMatricesChain.
vekMatrix *vekComputeTransformation(int n, ...) {
    if (n < 2) vekError("Need at least 2 matrices", "vekComputeTransformation");
    va_list args;
    va_start(args, n);
    const vekMatrix *first = va_arg(args, const vekMatrix *);
    const vekMatrix *second = va_arg(args, const vekMatrix *);
    MatrixOwner prod(vekMultMatrices(second, first));
    for (int i = 2; i < n; i++) {
        const vekMatrix *next = va_arg(args, const vekMatrix *);
        prod.reset(vekMultMatrices(next, prod.get()));
    }
    va_end(args);
    return prod.release();
}

vekMatrix *vekTransposeMatrix(const vekMatrix *M) {
    requireMatrix(M, "vekTransposeMatrix", "Matrix");
    // The column count comes first, so passing M's rows there gives T the swapped shape.
    vekMatrix *T = createMatrix<vekMatrix>(M->nrows, M->ncols, "vekTransposeMatrix");
    // Tiles keep both the rows read and the rows written in cache.
    constexpr int kTile = 32;
    for (int r0 = 0; r0 < M->nrows; r0 += kTile) {
        // The last tile is clipped to the matrix: 40 rows are handled as 0 to 31 and 32 to 39.
        const int r1 = std::min(M->nrows, r0 + kTile);
        for (int c0 = 0; c0 < M->ncols; c0 += kTile) {
            const int c1 = std::min(M->ncols, c0 + kTile);
            for (int r = r0; r < r1; r++) {
                for (int c = c0; c < c1; c++) at(T, c, r) = at(M, r, c);
            }
        }
    }
    return T;
}

void vekTransposeMatrixInPlace(vekMatrix *M) {
    requireMatrix(M, "vekTransposeMatrixInPlace", "Matrix");
    // The values pass through a temporary because writing them straight into M would overwrite
    // elements not yet read. M keeps its record and its value buffer; only the row table is
    // replaced, after the swap, because it is computed from the new shape.
    MatrixOwner T(vekTransposeMatrix(M));
    std::copy_n(T->val, elemCount(M), M->val);
    std::swap(M->nrows, M->ncols);
    rebuildRowTable(M, "vekTransposeMatrixInPlace");
}

// Moves no values, which is right for a single row or column because its elements lie in the same
// order either way: 1 x 3 becomes 3 x 1 with row offsets 0, 1, 2. Other shapes need
// vekTransposeMatrixInPlace.
void vekTransposeVectorMatrix(vekMatrix *M) {
    requireMatrix(M, "vekTransposeVectorMatrix", "Matrix");
    std::swap(M->nrows, M->ncols);
    rebuildRowTable(M, "vekTransposeVectorMatrix");
}

/* ---- Decompositions, inverses and determinants ---- */

void vekSingleValueDecomp(const vekMatrix *A, vekMatrix **U, vekMatrix **S, vekMatrix **Vt) {
    constexpr const char *function = "vekSingleValueDecomp";
    requireMatrix(A, function, "Matrix A");
    requireArg(U, "Matrix U Reference", function);
    requireArg(S, "Matrix S Reference", function);
    requireArg(Vt, "Matrix Vt Reference", function);
    const int m = A->nrows, n = A->ncols, p = std::min(m, n);
    // The decomposition is the thin one, with p = min(m, n) singular values. With columns given
    // first, a 5 x 3 matrix yields U of 5 x 3, S of 1 x 3 and Vt of 3 x 3. The caller's pointers
    // are set only at the end, and what they held before is not freed.
    MatrixOwner u = newMatrix(p, m, function), s = newMatrix(p, 1, function), vt = newMatrix(n, p, function);
    if (p > 0) {
        const auto size = [](long a, long b) { return static_cast<std::size_t>(a * b); };
        Buffer<float> a(allocArray<float>(size(m, n), function));
        Buffer<float> sv(allocArray<float>(size(p, 1), function));
        Buffer<float> lu(allocArray<float>(size(m, p), function));
        Buffer<float> lvt(allocArray<float>(size(p, n), function));
        Buffer<int> iwork(allocArray<int>(size(8, p), function));
        // gesdd overwrites its input and expects columns to be contiguous, so it gets a rearranged
        // copy: in a 2 x 3 matrix, element (1, 2) goes to 1 + 2 * 2 = 5.
        for (int r = 0; r < m; r++) {
            for (int c = 0; c < n; c++) a[r + static_cast<long>(c) * m] = at(A, r, c);
        }
        const char jobz = 'S';
        const int lda = m, ldu = m, ldvt = p;
        float query = 0.0f;
        // A workspace length of -1 only asks for the best size, returned in query; nothing is
        // decomposed yet.
        int info = gesdd(jobz, m, n, a.get(), lda, sv.get(), lu.get(), ldu, lvt.get(), ldvt, &query, -1, iwork.get());
        if (info > 0) vekError("SVD did not converge.", function);
        const long pp = static_cast<long>(p) * p;
        // A size reported as a float may have been rounded down, so the request is never allowed
        // below this minimum unless INT_MAX cuts it. For 5 x 3 it is 27 + max(5, 36 + 12) = 75.
        const long minimum = 3 * pp + std::max<long>(std::max(m, n), 4 * pp + 4L * p);
        // The comparison comes before the cast so that a size beyond the int range is replaced by
        // INT_MAX.
        const long queried = query < 2147483647.0f ? static_cast<long>(query) : INT_MAX;
        const int lwork = static_cast<int>(std::min<long>(std::max(queried, minimum), INT_MAX));
        Buffer<float> work(allocArray<float>(static_cast<std::size_t>(lwork), function));
        info = gesdd(jobz, m, n, a.get(), lda, sv.get(), lu.get(), ldu, lvt.get(), ldvt, work.get(), lwork, iwork.get());
        if (info > 0) vekError("The algorithm computing SVD failed to converge", function);

        for (int j = 0; j < p; j++) at(s.get(), 0, j) = sv[j];
        // lvt is p x n by columns, so the step from one column to the next is p, not n.
        for (int j = 0; j < p; j++) {
            for (int i = 0; i < n; i++) at(vt.get(), j, i) = lvt[j + static_cast<long>(i) * p];
        }
        // LAPACK's u is m x p column-major. With m <= n the rows of U are the left singular vectors
        // (the transposed factor other operators rely on); with m > n U is the left factor itself,
        // the only layout of m x p that holds all of u.
        for (int i = 0; i < m; i++) {
            for (int j = 0; j < p; j++) {
                at(u.get(), i, j) = m <= n ? lu[j + static_cast<long>(i) * m] : lu[i + static_cast<long>(j) * m];
            }
        }
    }
    *U = u.release();
    *S = s.release();
    *Vt = vt.release();
}

vekMatrix *vekPseudoInvertMatrix(const vekMatrix *A) {
    requireMatrix(A, "vekPseudoInvertMatrix", "Matrix");
    return luInverse(A);
}

vekDoubleMatrix *vekPseudoInvertDMatrix(const vekDoubleMatrix *A) {
    requireMatrix(A, "vekPseudoInvertDMatrix", "Matrix");
    return luInverse(A);
}

vekMatrix *vekInvertMatrix(const vekMatrix *A) {
    requireMatrix(A, "vekInvertMatrix", "Matrix");
    if (A->ncols != A->nrows) vekError("Matrix %d x %d is not square", "vekInvertMatrix", A->ncols, A->nrows);
    // The absolute value lets matrices with a negative determinant through. The limit is not
    // relative to the elements: a 3 x 3 diagonal of 0.001 has determinant 1e-9 and is refused.
    const double det = std::fabs(vekMatrixDeterminant(A));
    if (det < 1e-7) {
        printC(stdout, "%f\n", det);
        vekError("Matrix is not invertible", "vekInvertMatrix");
    }
    return vekPseudoInvertMatrix(A);
}

vekMatrix *vekGeneralizedEigenvalues(const vekMatrix *A) {
    constexpr const char *function = "vekGeneralizedEigenvalues";
    requireMatrix(A, function, "Matrix");
    // A null result tells the caller that A is not square or not exactly symmetric; it is not
    // reported as an error.
    if (!vekIsMatrixSymmetric(A)) return nullptr;
    const int N = A->ncols, lda = A->nrows;
    MatrixOwner values = newMatrix(1, N, function);
    if (N == 0) return values.release();
    Buffer<double> a(allocArray<double>(static_cast<std::size_t>(N) * N, function));
    Buffer<double> w(allocArray<double>(static_cast<std::size_t>(N), function));
    for (int r = 0; r < N; r++) {
        // The copy is in double for the solver, which overwrites it. The eigenvectors that jobz
        // 'V' leaves there are discarded with the buffer.
        for (int c = 0; c < N; c++) a[r + static_cast<long>(c) * N] = at(A, r, c);
    }
    const char jobz = 'V', uplo = 'U';
    double query = 0.0;
    const auto check = [&](int info) {
        if (info < 0) vekError("Parameter %d is invalid.", function, info);
        if (info > 0) vekError("Eigenvalue convergence failed.", function);
    };
    // The first call only asks for the workspace size, and the second does the work; both results
    // go through the same check.
    check(syev(jobz, uplo, N, a.get(), lda, w.get(), &query, -1));
    const int lwork = static_cast<int>(std::clamp(query, 1.0, static_cast<double>(INT_MAX)));
    Buffer<double> work(allocArray<double>(static_cast<std::size_t>(lwork), function));
    check(syev(jobz, uplo, N, a.get(), lda, w.get(), work.get(), lwork));
    // LAPACK delivers the eigenvalues in ascending order, so the single column of the result runs
    // from smallest to largest.
    for (int i = 0; i < N; i++) at(values.get(), i, 0) = static_cast<float>(w[i]);
    return values.release();
}

double vekMatrixDeterminant(const vekMatrix *A) {
    requireMatrix(A, "vekMatrixDeterminant", "Matrix");
    requireSquare(A, "vekMatrixDeterminant");
    return Determinant(A->nrows, "vekMatrixDeterminant")(A->val);
}

vekMatrix *vekCoFactorMatrix(const vekMatrix *A) {
    constexpr const char *function = "vekCoFactorMatrix";
    requireMatrix(A, function, "Matrix");
    requireSquare(A, function);
    const int n = A->nrows;
    MatrixOwner C = newMatrix(n, n, function);
    if (n == 0) return C.release();
    // The minor of a 1 x 1 matrix is empty, and the determinant of an empty matrix is 1.
    if (n == 1) {
        at(C.get(), 0, 0) = 1.0f;
        return C.release();
    }
    Buffer<float> minor(allocArray<float>(static_cast<std::size_t>(n - 1) * (n - 1), function));
    // One object serves all n * n minors, so its buffers are allocated once and not inside the
    // loops.
    Determinant determinant(n - 1, function);
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < n; i++) {
            float *dst = minor.get();
            for (int r = 0; r < n; r++) {
                for (int c = 0; c < n; c++) {
                    if (r != j && c != i) *dst++ = at(A, r, c);
                }
            }
            // Row j and column i have been left out of the minor. The result is not transposed:
            // rows (1, 2), (3, 4) give (4, -3), (-2, 1), and the adjugate would be its transpose.
            at(C.get(), j, i) = static_cast<float>(std::pow(-1.0, i + j + 2) * determinant(minor.get()));
        }
    }
    return C.release();
}

vekMatrix *vekInvertDiagonalMatrix(const vekMatrix *A) {
    constexpr const char *function = "vekInvertDiagonalMatrix";
    requireMatrix(A, function, "Matrix");
    requireSquare(A, function);
    const int n = A->nrows;
    // The whole matrix is tested before the result is created; the comparison is exact, so even a
    // tiny off-diagonal value is refused.
    for (int r = 0; r < n; r++) {
        for (int c = 0; c < n; c++) {
            if (r != c && at(A, r, c) != 0.0f) vekError("Matrix is not a diagonal matrix", function);
        }
    }
    vekMatrix *inv = createMatrix<vekMatrix>(n, n, function);
    for (int i = 0; i < n; i++) at(inv, i, i) = 1.0f / at(A, i, i);
    return inv;
}

vekMatrix *vekLeastSquares(const vekMatrix *A, const vekMatrix *B) {
    requireMatrix(A, "vekLeastSquares", "Matrix A");
    requireMatrix(B, "vekLeastSquares", "Matrix B");
    if (B->nrows != A->nrows) vekError("A and B must have the same number of rows.", "vekLeatSquares");
    // Solves the normal equations, X = (A^T A)^-1 A^T B. For A = (1; 1) and B = (2; 4), G is 2, H
    // is 6 and X is 3, the mean. The columns of A must be linearly independent, otherwise G has no
    // inverse.
    const MatrixOwner T(vekTransposeMatrix(A));
    const MatrixOwner G(vekMultMatrices(T.get(), A));
    const MatrixOwner H(vekMultMatrices(T.get(), B));
    const MatrixOwner Ginv(vekPseudoInvertMatrix(G.get()));
    return vekMultMatrices(Ginv.get(), H.get());
}

bool vekIsMatricesEqual(const vekMatrix *A, const vekMatrix *B) {
    requireMatrix(A, "vekIsMatricesEqual", "Matrix A");
    requireMatrix(B, "vekIsMatricesEqual", "Matrix B");
    if (!sameShape(A, B)) return false;
    for (int r = 0; r < A->nrows; r++) {
        for (int c = 0; c < A->ncols; c++) {
            // Equality is exact, without tolerance. Written as a negated ==, it also makes a
            // matrix that contains NaN unequal to itself.
            if (!(at(A, r, c) == at(B, r, c))) return false;
        }
    }
    return true;
}

bool vekIsMatrixSymmetric(const vekMatrix *A) {
    requireMatrix(A, "vekIsMatrixSymmetric", "Matrix");
    if (A->nrows != A->ncols) return false;
    for (int r = 0; r < A->nrows; r++) {
        for (int c = 0; c < A->ncols; c++) {
            // The comparison is exact, so a rounding difference between mirrored elements is
            // enough for vekGeneralizedEigenvalues to return null. A NaN on the diagonal also
            // fails, as it differs from itself.
            if (!(at(A, r, c) == at(A, c, r))) return false;
        }
    }
    return true;
}

/* ---- Identity and diagonal matrices ---- */

vekMatrix *vekIdentityMatrix(int n) {
    vekMatrix *I = createMatrix<vekMatrix>(n, n, "vekIdentityMatrix");
    // Only the diagonal is written; the zeros elsewhere are those of the newly created matrix.
    for (int i = 0; i < n; i++) at(I, i, i) = 1.0f;
    return I;
}

double *vekIdentityDouble(int n) {
    const std::size_t size = countOf(n);
    // The result is a flat row-major array rather than a matrix record, with no row table. For n =
    // 3 the ones go to indexes 0, 4 and 8.
    double *I = allocArray<double>(size * size, "vekIdentityDouble");
    for (std::size_t i = 0; i < size; i++) I[i * size + i] = 1.0;
    return I;
}

vekMatrix *vekCreateDiagonalMatrix(const double *values, int n) {
    vekMatrix *D = createMatrix<vekMatrix>(n, n, "vekCreateDiagonalMatrix");
    for (int i = 0; i < n; i++) at(D, i, i) = static_cast<float>(values[i]);
    return D;
}

void vekCreateDiagonalMatrixInPlace(const double *values, int n, vekMatrix **M) {
    requireArg(M, "Matrix Reference", "vekCreateDiagonalMatrixInPlace");
    // A matrix of another shape is destroyed and replaced, so other copies of the old pointer must
    // not be used afterwards.
    if (*M == nullptr || (*M)->nrows != n || (*M)->ncols != n) {
        vekDestroyMatrix(M);
        *M = createMatrix<vekMatrix>(n, n, "vekCreateDiagonalMatrixInPlace");
    }
    for (int i = 0; i < n; i++) at(*M, i, i) = static_cast<float>(values[i]);
}

vekMatrix *vekDiagonalFromMatrix(const vekMatrix *M, char orientation) {
    constexpr const char *function = "vekDiagonalFromMatrix";
    requireMatrix(M, function, "Matrix");
    if (M->nrows != M->ncols) vekError("The diagonal can only be extracted from a square matrix", function);
    const int n = M->nrows;
    vekMatrix *D;
    // 'r' gives a 1 x n row and 'c' an n x 1 column; any other letter returns null before anything
    // is allocated.
    if (orientation == 'r') {
        D = createMatrix<vekMatrix>(n, 1, function);
    } else if (orientation == 'c') {
        D = createMatrix<vekMatrix>(1, n, function);
    } else {
        return nullptr;
    }
    // A single row and a single column are both contiguous, so the plain index i serves either
    // shape.
    for (int i = 0; i < n; i++) D->val[i] = at(M, i, i);
    return D;
}

void vekSetDiagonalValue(vekMatrix *M, double value) {
    requireMatrix(M, "vekSetDiagonalValue", "Matrix");
    // The shorter side bounds the diagonal: a 2 x 3 matrix has two elements set.
    const int n = std::min(M->nrows, M->ncols);
    for (int i = 0; i < n; i++) at(M, i, i) = static_cast<float>(value);
}

/* ---- Homogeneous transforms ---- */

vekMatrix *vekRotationMatrix(vekAxis axis, float theta) {
    if (axis != VEK_AXIS_X && axis != VEK_AXIS_Y && axis != VEK_AXIS_Z) {
        vekError("Invalid option for the axis", "vekRotationMatrix");
    }
    // The angle is rounded to float before the cosine is taken, so 90 degrees leaves a tiny
    // residue where an exact 0 might be expected.
    const float rad = static_cast<float>(theta * kPi / 180.0);
    const float c = std::cos(rad), s = std::sin(rad);
    vekMatrix *R = vekIdentityMatrix(4);
    int i = 1, j = 2; // the plane the rotation turns, as (i, j) -> (c, -s; s, c)
    float sign = 1.0f;
    if (axis == VEK_AXIS_Y) {
        i = 0; // rows (c, 0, s), (0, 1, 0), (-s, 0, c): the (z, x) plane
        j = 2;
        sign = -1.0f;
    } else if (axis == VEK_AXIS_Z) {
        i = 0;
        j = 1;
    }
    // About Z by 90 degrees, column 0 becomes (0, 1, 0) up to rounding, so +X turns to +Y. About Y
    // the negative sign puts s at (0, 2) and -s at (2, 0), so +Z turns to +X.
    at(R, i, i) = c;
    at(R, j, j) = c;
    at(R, i, j) = -sign * s;
    at(R, j, i) = sign * s;
    return R;
}

vekMatrix *vekTranslationMatrix(vekVector t) {
    vekMatrix *T = vekIdentityMatrix(4);
    // The offsets sit in the last column, which vekTransformPoint adds and vekTransformVector does
    // not read, so directions are unaffected by a translation.
    at(T, 0, 3) = t.x;
    at(T, 1, 3) = t.y;
    at(T, 2, 3) = t.z;
    return T;
}

vekMatrix *vekScaleMatrix(float sx, float sy, float sz) {
    vekMatrix *S = vekIdentityMatrix(4);
    at(S, 0, 0) = sx;
    at(S, 1, 1) = sy;
    at(S, 2, 2) = sz;
    return S;
}

vekMatrix *vekRotationMatrixToAlignVectorWithZ(vekVector v) {
    const float norm = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // A zero vector has no direction, and the division below would yield NaN.
    if (norm == 0.0f) vekError("There is no vector", "vekRotationMatrixToAlignVectorWithZ");
    const float xn = v.x / norm, yn = v.y / norm, zn = v.z / norm;

    // A vector in the XY plane is handled apart because the general case divides by zn.
    if (vekAlmostZero(zn)) {
        if (vekAlmostZero(xn)) {
            // For (0, 1, 0), the turn by +90 about X moves Y onto +Z; for (0, -1, 0) the opposite
            // turn does.
            const float tx = yn > 0 ? 90.0f : -90.0f;
            printC(stdout, "theta_x %f \n", tx);
            return vekRotationMatrix(VEK_AXIS_X, tx);
        }
        if (vekAlmostZero(yn)) {
            // For (1, 0, 0), the turn by -90 about Y moves X onto +Z.
            const float ty = xn > 0 ? -90.0f : 90.0f;
            printC(stdout, "theta_y %f \n", ty);
            return vekRotationMatrix(VEK_AXIS_Y, ty);
        }
        // acos gives only the size of the angle to +X, so the sign comes from yn. For (0.6, 0.8,
        // 0) tz is about -53.13 degrees, which lays the vector on +X, and the turn by -90 about Y
        // then lifts it to +Z.
        const double tz = (yn > 0 ? -1.0 : 1.0) * std::acos(static_cast<double>(xn)) * kDegPerRad;
        printC(stdout, "theta_z %f theta_y %f \n", tz, -90.0);
        return product(rotation(VEK_AXIS_Y, -90.0), rotation(VEK_AXIS_Z, tz)).release();
    }

    const double ratio = yn / zn; // divided in float, the angles in double
    double tx = std::atan(ratio) * kDegPerRad;
    // After the turn about X the y part is 0 and the z part is zn / cos(atan(ratio)), the length
    // of (yn, zn); the turn about Y then removes x. The direction (1, 1, 1) gives tx = 45 and ty
    // of about -35.26 degrees.
    double ty = -std::atan(xn / (zn / std::cos(std::atan(ratio)))) * kDegPerRad;
    if (zn < 0) {
        if (!vekAlmostZero(tx)) tx -= 180.0;
        if (!vekAlmostZero(ty)) ty -= 180.0;
    }
    printC(stdout, "theta_x %f theta_y %f \n", tx, ty);
    if (zn < 0) {
        // The two angles above, shifted by 180 degrees, do not bring a vector below the XY plane to
        // +Z (they leave (0, 0, -1) where it is). Turning about X by atan2(y, z) lays the vector in
        // the XZ plane at (x, 0, r) with r > 0, from where the turn about Y is the same as for z > 0.
        const double r = std::sqrt(static_cast<double>(yn) * yn + static_cast<double>(zn) * zn);
        // atan2 keeps the quadrant that a plain quotient loses: (0, 0, -1) gives tx = 180 and ty =
        // 0, which turns it to +Z.
        tx = std::atan2(static_cast<double>(yn), static_cast<double>(zn)) * kDegPerRad;
        ty = -std::atan(xn / r) * kDegPerRad;
    }
    // The turn about X must act first, so it stands on the right; ty was computed for the vector
    // already laid in the XZ plane.
    return product(rotation(VEK_AXIS_Y, ty), rotation(VEK_AXIS_X, tx)).release();
}

vekMatrix *vekRotationMatrixToAlignZWithVector(vekVector v) {
    const MatrixOwner R(vekRotationMatrixToAlignVectorWithZ(v));
    // The transpose of a rotation is its inverse, and with no translation in R this holds for the
    // whole 4 x 4 matrix.
    return vekTransposeMatrix(R.get());
}

/* ---- Applying transforms ---- */

vekVector vekTransformVector(const vekMatrix *M, vekVector v) {
    requireMatrix(M, "vekTransformVector", "Matrix");
    vekVector out;
    // Only the upper left 3 x 3 block is used, so M needs at least three rows and three columns.
    out.x = at(M, 0, 0) * v.x + at(M, 0, 1) * v.y + at(M, 0, 2) * v.z;
    out.y = at(M, 1, 0) * v.x + at(M, 1, 1) * v.y + at(M, 1, 2) * v.z;
    out.z = at(M, 2, 0) * v.x + at(M, 2, 1) * v.y + at(M, 2, 2) * v.z;
    return out;
}

vekPoint vekTransformPoint(const vekMatrix *M, vekPoint p) {
    requireMatrix(M, "vekTransformPoint", "Matrix");
    vekPoint out;
    // The point's fourth coordinate is taken as 1, which adds the last column in full. Row 3 is
    // not read and there is no perspective division, so M must be affine and have at least three
    // rows and four columns.
    out.x = at(M, 0, 0) * p.x + at(M, 0, 1) * p.y + at(M, 0, 2) * p.z + at(M, 0, 3);
    out.y = at(M, 1, 0) * p.x + at(M, 1, 1) * p.y + at(M, 1, 2) * p.z + at(M, 1, 3);
    out.z = at(M, 2, 0) * p.x + at(M, 2, 1) * p.y + at(M, 2, 2) * p.z + at(M, 2, 3);
    return out;
}

vekVoxel vekTransformVoxel(const vekMatrix *M, vekVoxel v) {
    requireMatrix(M, "vekTransformVoxel", "Matrix");
    const vekPoint p = vekTransformPoint(M, vekPoint{static_cast<float>(v.x), static_cast<float>(v.y),
                                                     static_cast<float>(v.z)});
    // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3, because the cast truncates. The
    // sum is formed in double, since in float the largest value below 0.5 plus 0.5 rounds up to 1.
    const auto round = [](float x) {
        const double d = x;
        return static_cast<int>(d < 0 ? d - 0.5 : d + 0.5);
    };
    // The fourth member is set to 0 and not carried over from v.
    return vekVoxel{round(p.x), round(p.y), round(p.z), 0};
}

vekVoxel *vekTransformVoxels(const vekMatrix *M, const vekVoxel *voxels, int n) {
    requireMatrix(M, "vekTransformVoxels", "Matrix");
    // The result is a new array in the order of the input, which stays unchanged; the caller has
    // to release it.
    vekVoxel *out = allocArray<vekVoxel>(countOf(n), "vekTransformVoxels");
    for (int i = 0; i < n; i++) out[i] = vekTransformVoxel(M, voxels[i]);
    return out;
}

} // extern "C"
