// Thread counts for OpenMP parallel loops: one rule for the whole library. A loop starts threads
// only when its work pays for them, so small images stay on the calling thread and a loaded
// machine is not flooded with spinning workers for sub-millisecond work.
#pragma once

#include <omp.h>

namespace vek::detail {

// Below this many elements a loop runs on the calling thread: starting the team costs more than
// the work.
inline constexpr int kParallelThreshold = 1 << 15;

// Elementary operations (one voxel visit, one neighbour offer, one multiply-add) that pay for one
// more thread.
inline constexpr long long kWorkPerThread = 1LL << 15;

// Threads for a loop of `work` elementary operations: 1 below two threads' worth, otherwise one
// thread per kWorkPerThread up to the runtime's maximum. Use it as
//   const int nt = threadsFor(work);
//   #pragma omp parallel for num_threads(nt) if (nt > 1)
// Results must not depend on the count.
inline int threadsFor(long long work) {
    if (work < 2 * kWorkPerThread) return 1;
    const long long wanted = work / kWorkPerThread;
    const int most = omp_get_max_threads();
    return wanted < most ? static_cast<int>(wanted) : most;
}

} // namespace vek::detail
