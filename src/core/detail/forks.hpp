// The library across fork(): a child gets the library's locks free and its state its own, also when
// other threads of the parent were inside the library at the fork.
#pragma once

#include "core/detail/locks.hpp"

namespace vek::detail {

// Registers the library's fork handlers (pthread_atfork), once per process. The load of the
// library registers them (forks.cpp), before any handler that the program registers once it runs:
// glibc runs prepare handlers in the reverse order of registration and the others in order, so
// the program's prepare handlers run before the library takes its locks and its parent and child
// handlers after the library has released them, and all of them may call the library. The first
// use of what a fork must carry over (a team of the library's, a work buffer of the BLAS, a run of
// random draws, a file written by name) calls this too: it registers the handlers where no load
// did yet (a constructor of the program's that runs first), and it links them into a program that
// takes the static library. True when the handlers are registered (false only when the system
// could not register them).
//
// Before a fork the handlers take the library's locks, in this order: random runs, BLAS buffers,
// unfinished files, so that the child gets none held by a thread it does not have, and release them
// after it in both processes; a lock the forking thread holds itself (a fork from a signal handler
// that interrupted it, or a fork nested in another, from a signal handler that runs during the fork
// handlers) is left as it is, and each fork gives back only what it took (HolderLock); forks from
// several threads at once (glibc runs their handlers side by side) take each lock in turn. None of
// these locks is held across I/O to a host's stream or file, nor across a wait the caller controls:
// a fork would wait for it. The lock of the shared debug images, which is held across their writes,
// the handlers leave alone, and a child frees it. In the child they also mark a process forked
// after the library's team ran (omp.hpp), take the BLAS calls of the parent's other threads off the
// count of calls in flight (blas.hpp), and empty the list of unfinished files (output.hpp).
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

// Held while a debug image that several workers write under one name is written
// (image/detail/debugimage.hpp), so that the file holds one whole image: across the write, hence
// never taken by the fork handler; a child frees it. Taken and freed by writeSharedDebugImage, and
// by the fork handler in a child.
extern constinit HolderLock g_sharedDebugImages;

// Whether the calling thread holds the turn of the random runs (inside a run of draws of
// vekRandomIntegers), or the lock of the BLAS buffers (handing out a work buffer): for a signal
// handler that must know what it interrupted (tests).
bool randomRunHeldHere() noexcept;
bool blasBuffersHeldHere() noexcept;

} // namespace vek::detail
