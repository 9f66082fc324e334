// Thread counts for OpenMP parallel loops: one rule for the whole library. A loop starts threads
// only when its work pays for them, so small images stay on the calling thread and a loaded
// machine is not flooded with workers for work a single core finishes in a few milliseconds.
#pragma once

#include <omp.h>

namespace vek::detail {

// Whether this process may start a team of the library's. False in a process forked after the
// library's threads ran a team in its parent (or in a child of such a process): GNU OpenMP keeps a
// pool of threads that the child does not have, and waits for them for ever at the child's first
// team, which no call of its can restart. The library's loops run on the calling thread there,
// with the same results. The child is marked by the library's fork handler (forks.hpp), which the
// library's load registers (and the first team, where no load did).
bool teamsAllowed() noexcept;

// `wanted` threads, or one where the process may not start a team: every thread count of a
// parallel region of the library passes through here (threadsFor does), also one given by a
// caller, such as a test's.
inline int teamOf(int wanted) { return wanted > 1 && !teamsAllowed() ? 1 : wanted; }

// Elementary operations (one voxel visit, one neighbour offer, one multiply-add: about 0.4 ns
// each on one core) that one thread of a team is given at least: about 1.5 ms of work.
//
// Measured on an 8-core machine: starting and joining a team costs a few microseconds while every
// worker finds a free core, but once the cores are busy (other processes, or more threads than
// cores) a worker can wait for the scheduler's next slice, and the whole team with it: 4 to 16 ms
// per parallel loop, whatever its size. A dilation of 512 x 512 voxels (about 0.3 ms on one
// thread) took 8 to 16 ms on eight threads; with 1.5 ms of work per thread a lost slice costs a
// loop at most a few times its share, and loops below two shares run on the calling thread.
inline constexpr long long kWorkPerThread = 1LL << 22;

// Threads for a loop of `work` elementary operations: 1 below two threads' worth, otherwise one
// thread per kWorkPerThread up to the runtime's maximum. Use it as
//   const int nt = threadsFor(work);
//   #pragma omp parallel for num_threads(nt) if (nt > 1)
// Results must not depend on the count. One thread in a child forked after a team ran (teamOf).
inline int threadsFor(long long work) {
    if (work < 2 * kWorkPerThread) return 1;
    const long long wanted = work / kWorkPerThread;
    const int most = omp_get_max_threads();
    return teamOf(wanted < most ? static_cast<int>(wanted) : most);
}

} // namespace vek::detail
