// The library's large single-precision products, cut into blocks over its own OpenMP team.
//
// OpenBLAS's worker pool and the library's team are two pools of spinning threads: a product made
// by the pool right after another process's BLAS call, or between two of the library's parallel
// loops, waits for cores the other pool still holds. Each block here is one call of the BLAS on
// the thread of a team member, with the pool held to that thread.
#include "core/detail/blas.hpp"

#include "core/detail/omp.hpp"

namespace vek::detail {

namespace {

// Rows (or columns) of C per unit of a block: block edges fall on multiples of it, whole cache
// lines of C and of the cut operand.
constexpr int kBlockUnit = 16;

// Multiply-adds a block holds at least: four times the largest product the BLAS hands to its
// small-matrix kernels (a million multiply-adds), which sum an entry in another order than the
// packed kernels of its regular path.
constexpr long long kLeastBlock = 1LL << 22;

} // namespace

void sgemmOnTeam(bool transA, bool transB, int M, int N, int K, float alpha, const float *A, int lda, const float *B,
                 int ldb, float beta, float *C, int ldc) {
    const long long work = static_cast<long long>(M) * N * K;
    const int nt = threadsFor(work / kProductOpsPerOperation);
    // The longer side of C is cut: every block packs the whole of the other operand again, the
    // smaller one then.
    const bool byRows = M >= N;
    const int side = byRows ? M : N;
    const long long perUnit = static_cast<long long>(kBlockUnit) * (byRows ? N : M) * K;
    const long long unitsPerBlock = (kLeastBlock + perUnit - 1) / perUnit;
    const long long units = side / kBlockUnit;
    const int blocks = static_cast<int>(std::min<long long>(nt, units / unitsPerBlock));
    const SerialBlas serial;
    if (blocks < 2) {
        sgemmOneCall(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    // One block per thread; the last takes the rows (columns) short of a whole unit.
#pragma omp parallel for num_threads(blocks) schedule(static, 1)
    for (int b = 0; b < blocks; b++) {
        const int first = kBlockUnit * static_cast<int>(units * b / blocks);
        const int last = b + 1 == blocks ? side : kBlockUnit * static_cast<int>(units * (b + 1) / blocks);
        if (byRows) {
            const float *Ab = transA ? A + first : A + static_cast<long>(first) * lda;
            sgemmOneCall(transA, transB, last - first, N, K, alpha, Ab, lda, B, ldb, beta,
                         C + static_cast<long>(first) * ldc, ldc);
        } else {
            const float *Bb = transB ? B + static_cast<long>(first) * ldb : B + first;
            sgemmOneCall(transA, transB, M, last - first, K, alpha, A, lda, Bb, ldb, beta, C + first, ldc);
        }
    }
}

} // namespace vek::detail
