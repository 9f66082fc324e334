// The library across fork(): a child gets the library's locks free and its state its own, also when
// other threads of the parent were inside the library at the fork.
#pragma once

namespace vek::detail {

// Registers the library's fork handlers (pthread_atfork), once per process, at the first use of
// what a fork must carry over: a team of the library's, a work buffer of the BLAS, a run of random
// draws, a file written by name. Before a fork they take the library's locks, in this order: random
// runs, BLAS buffers, unfinished files, so that the child gets none held by a thread it does not
// have, and release them after it in both processes. In the child they also mark a process forked
// after the library's team ran (omp.hpp), take the BLAS calls of the parent's other threads off the
// count of calls in flight (blas.hpp), and empty the list of unfinished files (output.hpp). True
// when the handlers are registered (false only when the system could not register them).
//
// A mark that the fork handler sets holds whatever process id the child gets: an id can come back
// to another process (the counter wraps), and a child told from its parent by its id alone could
// take the id of a parent that has since ended.
bool watchForks() noexcept;

// The handlers' parts, each defined beside the state it guards.
void holdRandomRunsForFork() noexcept;
void releaseRandomRunsAfterFork() noexcept;
void holdBlasBuffersForFork() noexcept;
void releaseBlasBuffersAfterFork(bool child) noexcept;
void holdUnfinishedFilesForFork() noexcept;
void releaseUnfinishedFilesAfterFork(bool child) noexcept;
void markChildOfTeam() noexcept;

} // namespace vek::detail
