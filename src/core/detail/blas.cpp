// The hold on OpenBLAS's thread count, and the library's large products cut into blocks over its
// own OpenMP team.
//
// OpenBLAS's worker pool and the library's team are two pools of spinning threads: a product made
// by the pool right after another process's BLAS call, or between two of the library's parallel
// loops, waits for cores the other pool still holds. Each block here is one call of the BLAS on
// the thread of a team member, with the pool held to that thread.
#include "core/detail/blas.hpp"

#include <atomic>
#include <mutex>

#include "core/detail/omp.hpp"

namespace vek::detail {

namespace {

// The library's one piece of process-wide mutable state, because OpenBLAS's thread count is one:
// the number of SerialBlas alive and the count OpenBLAS had before the first of them. Written only
// by holdSerialBlas and releaseSerialBlas. A hold that finds others alive only adds to the number;
// the first hold (saving the count and setting 1) and the last release (giving it back) run under
// the lock, so that no hold returns before the count is 1 and none is given back while one lives.
constinit std::mutex holdLock;
constinit std::atomic<int> holders{0};
constinit int savedThreads = 1;

// Rows (or columns) of C per unit of a block: block edges fall on multiples of it, whole cache
// lines of C and of the cut operand, and whole register tiles of the BLAS's kernels.
constexpr int kBlockUnit = 16;

// Multiply-adds a block is given at least: 16 times the largest product the BLAS hands to its
// small-matrix kernels (a million multiply-adds), which sum an entry in another order than the
// packed kernels of its regular path; about 0.2 ms on one core in single precision, four blocks
// for every thread threadsFor gives.
constexpr long long kBlockProduct = 1LL << 24;

// Blocks of one product at most: each block packs the whole of the uncut operand again, which
// costs 1 / (its rows) of the product's time; 64 blocks keep a few for each thread of a large
// machine.
constexpr long long kMostBlocks = 64;

} // namespace

void holdSerialBlas() noexcept {
    int h = holders.load(std::memory_order_acquire);
    while (h > 0) {
        if (holders.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel)) return;
    }
    const std::lock_guard<std::mutex> lock(holdLock);
    if (holders.load(std::memory_order_acquire) == 0) {
        savedThreads = openblas_get_num_threads();
        if (savedThreads != 1) openblas_set_num_threads(1);
    }
    holders.fetch_add(1, std::memory_order_acq_rel);
}

void releaseSerialBlas() noexcept {
    int h = holders.load(std::memory_order_acquire);
    while (h > 1) {
        if (holders.compare_exchange_weak(h, h - 1, std::memory_order_acq_rel)) return;
    }
    const std::lock_guard<std::mutex> lock(holdLock);
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1 && savedThreads != 1) {
        openblas_set_num_threads(savedThreads);
    }
}

template <typename T>
void gemmOnTeam(bool transA, bool transB, int M, int N, int K, T alpha, const T *A, int lda, const T *B, int ldb,
                T beta, T *C, int ldc) {
    const long long work = static_cast<long long>(M) * N * K;
    // The longer side of C is cut: every block packs the whole of the other operand again, the
    // smaller one then.
    const bool byRows = M >= N;
    const int side = byRows ? M : N;
    const long long units = side / kBlockUnit;
    const long long perUnit = static_cast<long long>(kBlockUnit) * (byRows ? N : M) * K;
    const long long unitsPerBlock = (kBlockProduct + perUnit - 1) / perUnit;
    const int blocks = static_cast<int>(std::clamp<long long>(units / unitsPerBlock, 1, kMostBlocks));
    const int nt = std::min(threadsFor(work / kProductOpsPerOperation), blocks);
    const SerialBlas serial;
    // Block b holds the units units * b / blocks up to units * (b + 1) / blocks (each at least
    // unitsPerBlock of them); the last also the rows (columns) short of a whole unit.
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int b = 0; b < blocks; b++) {
        const int first = kBlockUnit * static_cast<int>(units * b / blocks);
        const int last = b + 1 == blocks ? side : kBlockUnit * static_cast<int>(units * (b + 1) / blocks);
        if (byRows) {
            const T *Ab = transA ? A + first : A + static_cast<long>(first) * lda;
            gemmOneCall(transA, transB, last - first, N, K, alpha, Ab, lda, B, ldb, beta,
                        C + static_cast<long>(first) * ldc, ldc);
        } else {
            const T *Bb = transB ? B + static_cast<long>(first) * ldb : B + first;
            gemmOneCall(transA, transB, M, last - first, K, alpha, A, lda, Bb, ldb, beta, C + first, ldc);
        }
    }
}

template void gemmOnTeam<float>(bool, bool, int, int, int, float, const float *, int, const float *, int, float,
                                float *, int);
template void gemmOnTeam<double>(bool, bool, int, int, int, double, const double *, int, const double *, int, double,
                                 double *, int);

} // namespace vek::detail
