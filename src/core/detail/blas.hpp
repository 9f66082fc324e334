// BLAS and LAPACK as the library links them: OpenBLAS's CBLAS interface and the Fortran LAPACK
// routines with 32-bit integers (lapack.h supplies the hidden string-length arguments).
//
// The OpenBLAS linked is Debian's default pthreads build. Its worker pool knows nothing of OpenMP:
// a BLAS call made from inside an OpenMP team would fan out again over all cores from every team
// member. Code that calls BLAS inside a parallel region therefore holds a SerialBlas around the
// region, created on the thread that opens it, so that each call runs on its caller's thread.
#pragma once

#include <algorithm>
#include <complex>

#define LAPACK_COMPLEX_CPP
#include <cblas.h>
#include <lapack.h>
#include <omp.h>

namespace vek::detail {

// The BLAS's product as sgemm below states it, for shapes that are not empty (K >= 1).
inline void sgemmOneCall(bool transA, bool transB, int M, int N, int K, float alpha, const float *A, int lda,
                         const float *B, int ldb, float beta, float *C, int ldc) {
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, alpha,
                A, std::max(1, lda), B, std::max(1, ldb), beta, C, std::max(1, ldc));
}

// Multiply-adds of a BLAS product counted as one elementary operation of threadsFor: the packed
// single-precision kernel makes about 20 of them in the time of one voxel visit on one core.
inline constexpr long long kProductOpsPerOperation = 16;

// The products sgemm runs on the library's own OpenMP team: those threadsFor would give two
// threads or more (about 134 million multiply-adds, 2.5 ms on one core).
inline constexpr long long kTeamProduct = 2 * (1LL << 22) * kProductOpsPerOperation;

// C = alpha op(A) op(B) + beta C as sgemm below, for a product of kTeamProduct multiply-adds or
// more, called outside any parallel region. The rows of C (or its columns, when it has fewer rows
// than columns) are cut into blocks, each one product on a member of the team with the BLAS held to
// its caller's thread. Every entry comes out as from one single-threaded call over the whole
// product, whatever the team: the BLAS sums each entry the same way in any block of its regular
// path, which every block is sized to take. Its own threads would instead cut the sums over K at
// other places than its single thread does, and round with the thread count.
void sgemmOnTeam(bool transA, bool transB, int M, int N, int K, float alpha, const float *A, int lda, const float *B,
                 int ldb, float beta, float *C, int ldc);

// C = alpha op(A) op(B) + beta C over row-major buffers: op(A) is M x K, op(B) K x N, C M x N, with
// leading dimensions lda, ldb, ldc (the row lengths of the buffers as stored). The library's one
// single-precision product: empty shapes are handled here, where the BLAS would reject a leading
// dimension of 0 or, for K = 0, leave C unscaled. A large product called outside a parallel region
// runs on the library's team (sgemmOnTeam); inside one, the caller holds a SerialBlas.
inline void sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float *A, int lda, const float *B,
                  int ldb, float beta, float *C, int ldc) {
    if (M <= 0 || N <= 0) return;
    if (K <= 0) {
        for (int r = 0; r < M; r++) {
            float *row = C + static_cast<long>(r) * ldc;
            if (beta == 0.0f) {
                std::fill_n(row, N, 0.0f);
            } else {
                for (int c = 0; c < N; c++) row[c] *= beta;
            }
        }
        return;
    }
    if (static_cast<long long>(M) * N * K >= kTeamProduct && !omp_in_parallel()) {
        sgemmOnTeam(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    sgemmOneCall(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

// y = alpha op(A) x + beta y over a row-major buffer A of M x N (leading dimension lda) and
// contiguous x and y: op(A) is A, or its transpose when transA. The product of one vector, which
// reads A once where sgemm would first copy it into its packed layout. Empty shapes are handled
// here as in sgemm.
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
    cblas_sgemv(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, M, N, alpha, A, std::max(1, lda), x, 1, beta, y,
                1);
}

// While alive, OpenBLAS runs every call on the calling thread; the previous thread count comes
// back at the end. The count is process-wide, so the guard belongs to the thread that opens the
// parallel region, around the whole region, never inside it.
class SerialBlas {
  public:
    SerialBlas() noexcept : saved_(openblas_get_num_threads()) { openblas_set_num_threads(1); }
    ~SerialBlas() { openblas_set_num_threads(saved_); }
    SerialBlas(const SerialBlas &) = delete;
    SerialBlas &operator=(const SerialBlas &) = delete;

  private:
    int saved_;
};

} // namespace vek::detail
