// The library's one way to BLAS and LAPACK: every product, factorisation and decomposition of
// library code is a call of a function of this header (tests/check_blas_calls.sh fails on a call
// of CBLAS, LAPACK or OpenBLAS made anywhere else), over OpenBLAS's CBLAS interface and the Fortran
// LAPACK routines with 32-bit integers (lapack.h supplies the hidden string-length arguments).
//
// The OpenBLAS is the library's own: Debian's serial build, linked from its static archive into
// the shared object with its symbols kept inside (CMakeLists.txt). It starts no thread and runs
// every call on its caller's thread, so a result computed on it does not depend on any thread
// count, a call made by a member of an OpenMP team does not fan out again over all cores, and
// nothing the library does changes, or depends on, the thread count or the calls of a BLAS that
// its host uses. Calls on several threads at once are safe: its table of work buffers is taken
// under a lock of the library's (blas.cpp). Its kernels are those OPENBLAS_CORETYPE names, or
// those of the processor. Large products are cut into blocks whose sizes depend on the shapes
// alone and run on the library's own team (gemmOnTeam): no result depends on the team's size.
#pragma once

#include <algorithm>
#include <complex>

#define LAPACK_COMPLEX_CPP
#include <cblas.h>
#include <lapack.h>
#include <omp.h>

namespace vek::detail {

// A call of the BLAS or LAPACK in flight on this thread. Every function of this header that calls
// them holds one for the call: the fatal path ends the process without its exit handlers while a
// call runs on another thread, since OpenBLAS's destructor unmaps its work buffers and drops its
// table of kernels under every call still running. A call that would start after the process began
// to end joins that end instead (haltIfEnding, fatal.hpp).
class BlasCall {
  public:
    BlasCall() noexcept;
    ~BlasCall();
    BlasCall(const BlasCall &) = delete;
    BlasCall &operator=(const BlasCall &) = delete;
};

// Whether a thread other than the caller is inside a call of the BLAS or LAPACK.
bool blasCallsElsewhere() noexcept;

// Test seam, not exported: when set, every mapping of a work buffer of the BLAS asks it first and
// fails as the system's would when it answers true. Library code never sets it.
using WorkBufferRefusal = bool (*)();
void setWorkBufferRefusal(WorkBufferRefusal refuse) noexcept;

// The BLAS's product, C = alpha op(A) op(B) + beta C over row-major buffers, as one call on the
// calling thread, for shapes that are not empty (K >= 1).
inline void gemmOneCall(bool transA, bool transB, int M, int N, int K, float alpha, const float *A, int lda,
                        const float *B, int ldb, float beta, float *C, int ldc) {
    const BlasCall call;
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, alpha,
                A, std::max(1, lda), B, std::max(1, ldb), beta, C, std::max(1, ldc));
}

inline void gemmOneCall(bool transA, bool transB, int M, int N, int K, double alpha, const double *A, int lda,
                        const double *B, int ldb, double beta, double *C, int ldc) {
    const BlasCall call;
    cblas_dgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, alpha,
                A, std::max(1, lda), B, std::max(1, ldb), beta, C, std::max(1, ldc));
}

// Multiply-adds of a BLAS product counted as one elementary operation of threadsFor: the packed
// single-precision kernel makes about 20 of them in the time of one voxel visit on one core.
inline constexpr long long kProductOpsPerOperation = 16;

// The products gemm runs on the library's own OpenMP team: those threadsFor would give two
// threads or more (about 134 million multiply-adds, 2.5 ms on one core in single precision).
inline constexpr long long kTeamProduct = 2 * (1LL << 22) * kProductOpsPerOperation;

// C = alpha op(A) op(B) + beta C as gemm below, for a product of kTeamProduct multiply-adds or
// more, called outside any parallel region. The product is cut into parts whose number and edges
// follow from M, N and K alone, each one product on a member of the team: every entry is the same
// whatever the team. The parts are blocks of rows of C
// (or of its columns, when it has fewer rows than columns), or, for a C much smaller than the
// operands (K more than twice its longer side), ranges of K whose partial results are then added
// in order. Every part is large enough for the BLAS's packed kernels, the last one too (a short
// one would go to its small-matrix kernels, which order the sums otherwise). An entry can differ
// in its last bits from one call over the whole product: in the order of a split sum, and, for
// some shapes, where the kernels of one call cut the sums at other places (double precision).
template <typename T>
void gemmOnTeam(bool transA, bool transB, int M, int N, int K, T alpha, const T *A, int lda, const T *B, int ldb,
                T beta, T *C, int ldc);

extern template void gemmOnTeam<float>(bool, bool, int, int, int, float, const float *, int, const float *, int, float,
                                       float *, int);
extern template void gemmOnTeam<double>(bool, bool, int, int, int, double, const double *, int, const double *, int,
                                        double, double *, int);

// C = alpha op(A) op(B) + beta C over row-major buffers: op(A) is M x K, op(B) K x N, C M x N, with
// leading dimensions lda, ldb, ldc (the row lengths of the buffers as stored). The library's one
// product, in single (sgemm) or double (dgemm) precision: empty shapes are handled here, where
// the BLAS would reject a leading dimension of 0 or, for K = 0, leave C unscaled. A large product
// called outside every parallel region runs on the library's team (gemmOnTeam), any other on the
// caller's thread. A region that runs on one thread (num_threads(nt) if (nt > 1) with nt = 1)
// counts as a region: its nt follows the thread count, and the path of a product, with it the
// order of a split sum, must not.
template <typename T>
void gemm(bool transA, bool transB, int M, int N, int K, T alpha, const T *A, int lda, const T *B, int ldb, T beta,
          T *C, int ldc) {
    if (M <= 0 || N <= 0) return;
    if (K <= 0) {
        for (int r = 0; r < M; r++) {
            T *row = C + static_cast<long>(r) * ldc;
            if (beta == T(0)) {
                std::fill_n(row, N, T(0));
            } else {
                for (int c = 0; c < N; c++) row[c] *= beta;
            }
        }
        return;
    }
    if (static_cast<long long>(M) * N * K >= kTeamProduct && omp_get_level() == 0) {
        gemmOnTeam(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    gemmOneCall(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

inline void sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float *A, int lda, const float *B,
                  int ldb, float beta, float *C, int ldc) {
    gemm<float>(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

inline void dgemm(bool transA, bool transB, int M, int N, int K, double alpha, const double *A, int lda,
                  const double *B, int ldb, double beta, double *C, int ldc) {
    gemm<double>(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

// y = alpha op(A) x + beta y over a row-major buffer A of M x N (leading dimension lda) and
// contiguous x and y: op(A) is A, or its transpose when transA. The product of one vector, which
// reads A once where sgemm would first copy it into its packed layout, on the caller's thread.
// Empty shapes are handled here as in sgemm.
inline void sgemv(bool transA, int M, int N, float alpha, const float *A, int lda, const float *x, float beta,
                  float *y) {
    const int rows = transA ? N : M, cols = transA ? M : N;
    if (rows <= 0) return;
    if (cols <= 0) {
        if (beta == 0.0f) {
            std::fill_n(y, rows, 0.0f);
        } else {
            for (int r = 0; r < rows; r++) y[r] *= beta;
        }
        return;
    }
    const BlasCall call;
    cblas_sgemv(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, M, N, alpha, A, std::max(1, lda), x, 1, beta, y,
                1);
}

// One triangle of the symmetric C = alpha op(A) op(A)^T + beta C over row-major buffers, in half
// the multiply-adds of the product: op(A) is N x K, A itself or, when transA, the transpose of the
// K x N buffer A (then C = alpha A^T A + beta C); C is N x N, of which only the lower triangle
// (lower) or the upper one is written. On the caller's thread; N >= 1 and K >= 1.
inline void dsyrk(bool lower, bool transA, int N, int K, double alpha, const double *A, int lda, double beta,
                  double *C, int ldc) {
    const BlasCall call;
    cblas_dsyrk(CblasRowMajor, lower ? CblasLower : CblasUpper, transA ? CblasTrans : CblasNoTrans, N, K, alpha, A,
                std::max(1, lda), beta, C, std::max(1, ldc));
}

// LAPACK's routines with their own argument order and column-major layout (a row-major buffer
// passed as it stands is read as its transpose). Each returns LAPACK's INFO: 0 on success, -i for
// a bad argument i, a positive value for a failure of the routine's own (a singular factor, no
// convergence). A work size of -1 asks for the best work size, returned in work[0].

// LU factorisation with partial pivoting, in place; ipiv receives min(m, n) 1-based row exchanges.
inline int getrf(int m, int n, float *a, int lda, int *ipiv) {
    int info = 0;
    const BlasCall call;
    LAPACK_sgetrf(&m, &n, a, &lda, ipiv, &info);
    return info;
}

inline int getrf(int m, int n, double *a, int lda, int *ipiv) {
    int info = 0;
    const BlasCall call;
    LAPACK_dgetrf(&m, &n, a, &lda, ipiv, &info);
    return info;
}

// The inverse from getrf's factors, in place.
inline int getri(int n, float *a, int lda, const int *ipiv, float *work, int lwork) {
    int info = 0;
    const BlasCall call;
    LAPACK_sgetri(&n, a, &lda, ipiv, work, &lwork, &info);
    return info;
}

inline int getri(int n, double *a, int lda, const int *ipiv, double *work, int lwork) {
    int info = 0;
    const BlasCall call;
    LAPACK_dgetri(&n, a, &lda, ipiv, work, &lwork, &info);
    return info;
}

// Solves op(A) X = B from getrf's factors of A ('N', 'T'), B (n x nrhs) overwritten by X.
inline int getrs(char trans, int n, int nrhs, const double *a, int lda, const int *ipiv, double *b, int ldb) {
    int info = 0;
    const BlasCall call;
    LAPACK_dgetrs(&trans, &n, &nrhs, a, &lda, ipiv, b, &ldb, &info);
    return info;
}

// The reciprocal condition number, in the 1-norm ('1') or infinity norm ('I'), of the matrix whose
// getrf factors are given and whose norm was anorm. work holds 4n values, iwork n.
inline int gecon(char norm, int n, const double *a, int lda, double anorm, double *rcond, double *work, int *iwork) {
    int info = 0;
    const BlasCall call;
    LAPACK_dgecon(&norm, &n, a, &lda, &anorm, rcond, work, iwork, &info);
    return info;
}

// The QR factorisation, in place: R in the upper triangle of a's first min(m, n) rows, the
// Householder vectors of Q below it with their factors in tau (min(m, n) values).
inline int geqrf(int m, int n, double *a, int lda, double *tau, double *work, int lwork) {
    int info = 0;
    const BlasCall call;
    LAPACK_dgeqrf(&m, &n, a, &lda, tau, work, &lwork, &info);
    return info;
}

// The singular value decomposition by divide and conquer; a is overwritten. iwork holds 8 min(m, n).
inline int gesdd(char jobz, int m, int n, float *a, int lda, float *s, float *u, int ldu, float *vt, int ldvt,
                 float *work, int lwork, int *iwork) {
    int info = 0;
    const BlasCall call;
    LAPACK_sgesdd(&jobz, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info);
    return info;
}

inline int gesdd(char jobz, int m, int n, double *a, int lda, double *s, double *u, int ldu, double *vt, int ldvt,
                 double *work, int lwork, int *iwork) {
    int info = 0;
    const BlasCall call;
    LAPACK_dgesdd(&jobz, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info);
    return info;
}

// Eigenvalues (ascending, in w) and, with jobz 'V', eigenvectors (the columns of a) of the
// symmetric matrix whose triangle uplo ('U' or 'L') a holds.
inline int syev(char jobz, char uplo, int n, double *a, int lda, double *w, double *work, int lwork) {
    int info = 0;
    const BlasCall call;
    LAPACK_dsyev(&jobz, &uplo, &n, a, &lda, w, work, &lwork, &info);
    return info;
}

} // namespace vek::detail
