// The library's large products cut into blocks over its own OpenMP team, and the work buffers of
// its OpenBLAS (at the end).
//
// Each block is one call of the BLAS on the thread of a team member: the library's BLAS has no
// pool of its own (blas.hpp), so its products and the library's parallel loops share one pool of
// threads and never wait for cores that another pool still holds.
#include "core/detail/blas.hpp"

#include <atomic>
#include <type_traits>

#include <sys/mman.h>

#include "core/detail/fatal.hpp"
#include "core/detail/forks.hpp"
#include "core/detail/locks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"

namespace vek::detail {

namespace {

// Calls of the BLAS in flight on every thread, and on this one: changed by BlasCall alone.
constinit std::atomic<int> g_blasCalls{0};
constinit thread_local int t_blasCalls = 0;

// Written only by tests, through setWorkBufferRefusal.
constinit std::atomic<WorkBufferRefusal> g_refusal{nullptr};

} // namespace

BlasCall::BlasCall() noexcept {
    // Counted before the look at the fatal path, which counts after it has begun: either it sees
    // this call, or this call sees it.
    g_blasCalls.fetch_add(1);
    t_blasCalls++;
    haltIfEnding();
}

BlasCall::~BlasCall() {
    t_blasCalls--;
    g_blasCalls.fetch_sub(1);
}

bool blasCallsElsewhere() noexcept { return g_blasCalls.load() > t_blasCalls; }

void setWorkBufferRefusal(WorkBufferRefusal refuse) noexcept { g_refusal.store(refuse); }

namespace {

// Rows (or columns) of C per unit of a block: block edges fall on multiples of it, whole cache
// lines of C and of the cut operand, and whole register tiles of the BLAS's kernels.
constexpr int kBlockUnit = 16;

// Multiply-adds a part of a product is given at least: four times the largest product the BLAS
// hands to its small-matrix kernels (a million multiply-adds), which sum an entry in another
// order than the packed kernels of its regular path.
constexpr long long kLeastPart = 1LL << 22;

// Multiply-adds per part the count of parts aims at: about 0.4 ms on one core in single
// precision, two parts for every thread threadsFor gives up to kMostParts.
constexpr long long kPartProduct = 1LL << 25;

// Parts of one product at most: a cut of C packs the uncut operand again for each part (on one
// thread, the products of a dense layer's two passes, 537 million multiply-adds each, took about
// 1.3 times one call each in 16 parts, 1.15 times in 8), a split of the sums writes and reads a
// partial C for each; 8 parts keep one for each core of an 8-core machine.
constexpr long long kMostParts = 8;

// Values of partial results a split of the sums may hold (16 MiB in single precision).
constexpr long long kMostPartials = 1LL << 22;

// C = alpha op(A) op(B) + beta C with the sums over K split into `parts` ranges of K fixed by K
// alone: each range's product into a partial result of its own, on a member of the team, then
// every entry of C from its partials added in range order. For a C much smaller than the
// operands, where a cut of C would read them again for every block.
template <typename T>
void splitSums(int parts, int nt, bool transA, bool transB, int M, int N, int K, T alpha, const T *A, int lda,
               const T *B, int ldb, T beta, T *C, int ldc) {
    const long long size = static_cast<long long>(M) * N;
    Buffer<T> partials(allocUninitializedArray<T>(static_cast<std::size_t>(parts * size),
                                                  std::is_same_v<T, float> ? "sgemm" : "dgemm"));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int p = 0; p < parts; p++) {
        const int k0 = static_cast<int>(static_cast<long long>(K) * p / parts);
        const int k1 = static_cast<int>(static_cast<long long>(K) * (p + 1) / parts);
        const T *Ap = transA ? A + static_cast<long>(k0) * lda : A + k0;
        const T *Bp = transB ? B + k0 : B + static_cast<long>(k0) * ldb;
        gemmOneCall(transA, transB, M, N, k1 - k0, T(1), Ap, lda, Bp, ldb, T(0), partials.get() + p * size, N);
    }
    const int rowThreads = std::min(threadsFor(parts * size), M);
#pragma omp parallel for num_threads(rowThreads) if (rowThreads > 1) schedule(static)
    for (int r = 0; r < M; r++) {
        T *row = C + static_cast<long>(r) * ldc;
        const T *first = partials.get() + static_cast<long long>(r) * N;
        for (int c = 0; c < N; c++) {
            T sum = first[c];
            for (int p = 1; p < parts; p++) sum += first[p * size + c];
            row[c] = beta == T(0) ? alpha * sum : alpha * sum + beta * row[c];
        }
    }
}

} // namespace

template <typename T>
void gemmOnTeam(bool transA, bool transB, int M, int N, int K, T alpha, const T *A, int lda, const T *B, int ldb,
                T beta, T *C, int ldc) {
    const long long work = static_cast<long long>(M) * N * K;
    const long long wanted = std::clamp<long long>(work / kPartProduct, 1, kMostParts);
    const int nt = std::min<int>(threadsFor(work / kProductOpsPerOperation), static_cast<int>(wanted));
    // Cutting C into b blocks packs the uncut operand b - 1 more times (about K times the uncut
    // side of C each); splitting the sums into b ranges writes and reads b partial results of
    // M x N. The sums are split when K is more than twice the longer side of C.
    const long long size = static_cast<long long>(M) * N;
    const int ranges = static_cast<int>(std::min(wanted, kMostPartials / size));
    if (K > 2 * static_cast<long long>(std::max(M, N)) && ranges >= 2) {
        splitSums(ranges, std::min(nt, ranges), transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    // The longer side of C is cut: every block packs the whole of the other operand again, the
    // smaller one then.
    const bool byRows = M >= N;
    const int side = byRows ? M : N;
    const long long units = side / kBlockUnit;
    const long long perUnit = static_cast<long long>(kBlockUnit) * (byRows ? N : M) * K;
    const long long leastUnits = (kLeastPart + perUnit - 1) / perUnit;
    const int blocks = static_cast<int>(std::clamp<long long>(std::min(wanted, units / leastUnits), 1, kMostParts));
    // Block b holds the units units * b / blocks up to units * (b + 1) / blocks (each at least
    // leastUnits of them); the last also the rows (columns) short of a whole unit.
    const int team = std::min(nt, blocks);
#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic, 1)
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

// OpenBLAS's work buffers. CMakeLists.txt renames, in the member of OpenBLAS's archive that keeps
// them, its blas_memory_alloc and blas_memory_free (which every routine calls) to the names below,
// and its mmap to blasWorkBufferMapping.
//
// The serial build claims a buffer from its table without a lock: two calls on two threads at
// once (the members of a team, each on its block of a product) could be given the same buffer and
// write over each other's packed operands. The library's own blas_memory_alloc and
// blas_memory_free take the table under a lock of their own, a few tens of nanoseconds per call.
//
// A buffer (128 MiB of address space) is mapped the first time more calls run at once than ever
// before; OpenBLAS tries a mapping that fails again for ever, so under an address-space limit a
// product would never end. blasWorkBufferMapping ends the process with the library's error
// instead, as every allocation of library code does.
extern "C" {
void *blasMemoryAllocUnlocked(int position);
void blasMemoryFreeUnlocked(void *buffer);
}

namespace {
// The one lock on OpenBLAS's table of work buffers, taken by the two functions below and, across a
// fork, by the fork handler (forks.hpp), which the first buffer registers where the library's load
// did not.
constinit vek::detail::HolderLock blasBuffers;

// A thread that holds the lock already left the table half changed, for a signal handler (in this
// process, or in a child that the handler forked) or a fork handler that the program registered
// before the library was loaded: only the interrupted call can finish the change, and the lock
// will not come back while this call waits. Such a call of the BLAS is refused with an error when
// it asks for its buffer, the process ending as on any other (its release of the buffer cannot
// meet the lock held on its thread: it follows its own request). Once the handler has returned,
// the interrupted call goes on, and the next call takes its buffer as usual.
void refuseInsideTheTable() {
    if (blasBuffers.heldHere()) {
        vek::detail::fatal("blas_memory_alloc",
                           "A call of the BLAS cannot take a work buffer while its thread is handing one out, from "
                           "a signal handler that interrupted it or a fork handler registered before the library "
                           "was loaded");
    }
}
} // namespace

extern "C" void *blas_memory_alloc(int position) {
    vek::detail::watchForks();
    refuseInsideTheTable();
    const vek::detail::HolderLockHold hold(blasBuffers);
    return blasMemoryAllocUnlocked(position);
}

extern "C" void blas_memory_free(void *buffer) {
    const vek::detail::HolderLockHold hold(blasBuffers);
    blasMemoryFreeUnlocked(buffer);
}

extern "C" void *blasWorkBufferMapping(void *address, std::size_t length, int protection, int flags, int fd,
                                       off_t offset) {
    const vek::detail::WorkBufferRefusal refuse = vek::detail::g_refusal.load();
    void *p = refuse != nullptr && refuse() ? MAP_FAILED : mmap(address, length, protection, flags, fd, offset);
    if (p == MAP_FAILED) vek::detail::fatal("blas_memory_alloc", "Cannot allocate memory space");
    return p;
}

namespace vek::detail {

void holdBlasBuffersForFork() noexcept { blasBuffers.holdForFork(); }

bool blasBuffersHeldHere() noexcept { return blasBuffers.heldHere(); }

void releaseBlasBuffersAfterFork(bool child) noexcept {
    // The calls in flight on the parent's other threads are not the child's: only this thread's
    // own go on in it.
    if (child) g_blasCalls.store(t_blasCalls);
    blasBuffers.releaseAfterFork();
}

} // namespace vek::detail
