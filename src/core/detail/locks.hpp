// The library's own locks: each knows the thread that holds it, so that a fork, or a call made from
// a signal handler, never waits for the thread that is waiting.
#pragma once

#include <atomic>
#include <cstdint>

namespace vek::detail {

// A lock whose word names its holder at every instant: the one atomic change that takes it writes
// the holder's number (each thread's own, given at its first lock: locks.cpp), and the one that
// frees it clears it. A thread can thus always tell whether it holds the lock itself, also from a
// signal handler that interrupted it at any instruction: such a handler, or a fork it makes, must
// not wait for the lock, since the holder is the very thread that would wait. A thread that finds
// the lock taken sleeps in the kernel until it is freed.
//
// Across a fork (forks.hpp): a lock whose state a child needs is taken before the fork and freed
// after it in both processes (holdForFork, releaseAfterFork), unless the forking thread holds it
// itself: a fork from a signal handler on the holder goes through, and the child holds the lock
// on its one thread, as the interrupted section left it, which goes on when the handler returns.
// What a fork took is that fork's own, and its forking thread's: forks from several threads at once
// take the lock in turn, each from the one before it, and a fork nested in another (from a signal
// handler that interrupted the fork handlers, or from a fork handler of the program's that runs
// inside the library's) finds the lock held by its thread, takes nothing and gives nothing back,
// and the outer fork then gives back what it took, in the parent and in the child.
// A lock held across I/O is left alone by a fork, which would otherwise wait for the host's I/O;
// a child frees it where a thread the child does not have held it (freeInChild).
class HolderLock {
  public:
    void lock() noexcept;
    void unlock() noexcept;
    // Whether the calling thread holds the lock (async-signal-safe).
    bool heldHere() const noexcept;

    // The fork handler's hold: before the fork on the forking thread, and after it in both
    // processes; a lock the forking thread holds itself is neither taken nor released. Each call
    // of releaseAfterFork ends the innermost hold not yet ended.
    void holdForFork() noexcept;
    void releaseAfterFork() noexcept;
    // In a child: frees the lock held by a thread of the parent's other than the forking one.
    void freeInChild() noexcept;

  private:
    std::atomic<std::uint32_t> word_{0};
    // The holds of the forks under way on the thread that holds the lock, written and read by that
    // thread alone (its fork handlers, and a fork from a signal handler that interrupted them):
    // their number, and for the hold at depth d (0 the outermost) bit d, set when that hold took
    // the lock. A fork on another thread waits for the lock before it records its own.
    std::atomic<std::uint32_t> forkDepth_{0};
    std::atomic<std::uint32_t> tookForFork_{0};
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Makes the key under which threads keep the numbers the locks name them by (locks.cpp), at the
// library's load: made later, its first making could be inside a signal handler that interrupted
// that same making on its own thread, which would wait for itself. Later calls return at once.
void makeThreadNumbers() noexcept;

// Holds a HolderLock for its scope.
class HolderLockHold {
  public:
    explicit HolderLockHold(HolderLock &lock) noexcept : lock_(lock) { lock_.lock(); }
    ~HolderLockHold() { lock_.unlock(); }
    HolderLockHold(const HolderLockHold &) = delete;
    HolderLockHold &operator=(const HolderLockHold &) = delete;

  private:
    HolderLock &lock_;
};

} // namespace vek::detail
