#include "core/detail/locks.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vek::detail {

namespace {

// The word's top bit: a thread may be asleep on the lock, and its release must wake one.
constexpr std::uint32_t kWaiters = 0x80000000u;

// The last thread number given (changed by thisThread alone). A forked child goes on counting
// where its parent was, so that its new threads never take the forking thread's number. The count
// wraps after 2^31 threads have taken a lock, which no process comes near.
constinit std::atomic<std::uint32_t> g_lastThread{0};

// This thread's number, 0 until its first lock. Initial-exec: a handler that interrupted the thread
// reads it without the allocation that a first access of a dynamic thread-local block may make in
// a module loaded by dlopen.
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uint32_t t_thread = 0;

std::uint32_t thisThread() noexcept {
    while (t_thread == 0) t_thread = (g_lastThread.fetch_add(1, std::memory_order_relaxed) + 1) & ~kWaiters;
    return t_thread;
}

void futex(std::atomic<std::uint32_t> *word, int op, std::uint32_t value) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

} // namespace

void HolderLock::lock() noexcept {
    const std::uint32_t me = thisThread();
    std::uint32_t seen = 0;
    if (word_.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (;;) {
        if (seen == 0) {
            // Taken with the mark: other threads may still sleep on the word.
            if (word_.compare_exchange_weak(seen, me | kWaiters, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if ((seen & kWaiters) == 0 &&
            !word_.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed)) {
            continue;
        }
        // Returns at once when the word is no longer seen | kWaiters (a release came first).
        futex(&word_, FUTEX_WAIT, seen | kWaiters);
        seen = word_.load(std::memory_order_relaxed);
    }
}

void HolderLock::unlock() noexcept {
    if ((word_.exchange(0, std::memory_order_release) & kWaiters) != 0) futex(&word_, FUTEX_WAKE, 1);
}

bool HolderLock::heldHere() const noexcept {
    return t_thread != 0 && (word_.load(std::memory_order_relaxed) & ~kWaiters) == t_thread;
}

void HolderLock::holdForFork() noexcept {
    heldForFork_ = !heldHere();
    if (heldForFork_) lock();
}

void HolderLock::releaseAfterFork() noexcept {
    if (heldForFork_) unlock();
    heldForFork_ = false;
}

void HolderLock::freeInChild() noexcept {
    if (!heldHere()) word_.store(0, std::memory_order_relaxed);
}

} // namespace vek::detail
