// BLAS and LAPACK as the library links them: OpenBLAS's CBLAS interface and the Fortran LAPACK
// routines with 32-bit integers (lapack.h supplies the hidden string-length arguments).
//
// The OpenBLAS linked is Debian's default pthreads build. Its worker pool knows nothing of OpenMP,
// and it cuts a call's sums at places that depend on its thread count (OPENBLAS_NUM_THREADS, or
// OMP_NUM_THREADS when that is unset), so a result computed on it would change in its last bits
// with the thread count, and a call made from inside an OpenMP team would fan out again over all
// cores from every member. Every BLAS and LAPACK call of the library therefore runs on its
// caller's thread, under a SerialBlas: the products below take one themselves; a direct call
// (LAPACK, the rarer BLAS routines) is made under one held around it. Large products are cut into
// blocks whose sizes depend on the shapes alone and run on the library's own team (gemmOnTeam):
// no result depends on either thread count.
#pragma once

#include <algorithm>
#include <complex>

#define LAPACK_COMPLEX_CPP
#include <cblas.h>
#include <lapack.h>
#include <omp.h>

namespace vek::detail {

// Take and give back a hold on OpenBLAS's thread count; see SerialBlas.
void holdSerialBlas() noexcept;
void releaseSerialBlas() noexcept;

// While at least one is alive anywhere in the process, OpenBLAS runs every call on its calling
// thread; when the last one ends, the thread count found by the first comes back. OpenBLAS's count
// is process-wide, so the holds are counted process-wide: one taken while another is alive only
// adds to the count. Code that opens a parallel region whose members call BLAS holds one around
// the region, on the opening thread, so that the members' own holds are only counts.
class SerialBlas {
  public:
    SerialBlas() noexcept { holdSerialBlas(); }
    ~SerialBlas() { releaseSerialBlas(); }
    SerialBlas(const SerialBlas &) = delete;
    SerialBlas &operator=(const SerialBlas &) = delete;
};

// The BLAS's product, C = alpha op(A) op(B) + beta C over row-major buffers, as one call, for
// shapes that are not empty (K >= 1). The caller holds a SerialBlas.
inline void gemmOneCall(bool transA, bool transB, int M, int N, int K, float alpha, const float *A, int lda,
                        const float *B, int ldb, float beta, float *C, int ldc) {
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, alpha,
                A, std::max(1, lda), B, std::max(1, ldb), beta, C, std::max(1, ldc));
}

inline void gemmOneCall(bool transA, bool transB, int M, int N, int K, double alpha, const double *A, int lda,
                        const double *B, int ldb, double beta, double *C, int ldc) {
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
// follow from M, N and K alone, each one product on a member of the team with the BLAS held to its
// caller's thread: every entry is the same whatever the team. The parts are blocks of rows of C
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
    const SerialBlas serial;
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
    const SerialBlas serial;
    cblas_sgemv(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, M, N, alpha, A, std::max(1, lda), x, 1, beta, y,
                1);
}

} // namespace vek::detail
