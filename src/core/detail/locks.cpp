#include "core/detail/locks.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vek::detail {

namespace {

// The word's top bit: a thread may be asleep on the lock, and its release must wake one.
constexpr std::uint32_t kWaiters = 0x80000000u;

// A thread's number. A handler that interrupted the thread anywhere must read it without a lock or
// an allocation, also where the library was loaded by dlopen and the thread has not yet touched
// it; and the forking thread must keep it in a child, where it may hold a lock it took before the
// fork. Where it is kept:
// - Not in the library's thread-local storage. Initial-exec storage takes the process's static
//   block, which a module loaded by dlopen takes from a small reserve that glibc does not get back
//   when the module is unloaded: a host that loads and unloads the library ran out of it on the
//   twelfth load ("libgomp.so.1: cannot allocate memory in static TLS block"). The dynamic models
//   (global- and local-dynamic, or descriptors) allocate a thread's block at its first access,
//   which may be inside a signal handler that interrupted malloc.
// - In a pthread key of the library's (made at its load, deleted at its unload), whose value glibc
//   keeps in the thread's own descriptor: pthread_getspecific reads it there, with neither lock nor
//   allocation, from a handler too, and a child's thread has its parent's copy. A thread sets it at
//   its first lock; that allocates only for a key past the first 32 of the process, once per thread.
// - The kernel's thread id (gettid) where no key can be had (all the process's keys are taken, the
//   setting failed, or the library is being unloaded): a system call at each lock of such a thread,
//   and an id that a forked child does not keep, so that a child does not know such a lock its
//   forking thread held as its own. Those numbers carry kFromTid; the counted ones never do.
constexpr std::uint32_t kFromTid = 0x40000000u;

// The last thread number counted (changed by thisThread alone). A forked child goes on counting
// where its parent was, so that its new threads never take the forking thread's number. The count
// wraps after 2^30 threads have taken a lock, which no process comes near.
constinit std::atomic<std::uint32_t> g_lastThread{0};

constinit pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_key = 0;
constinit std::atomic<bool> g_keyMade{false};

void makeKey() noexcept { g_keyMade.store(pthread_key_create(&g_key, nullptr) == 0); }

// The library's one finaliser, on purpose: a process has 1024 keys, which a host that loads and
// unloads the library would otherwise use up, its own keys with them. It runs at the unload, or
// at the end of the process once its exit handlers have run; a thread still at work in the library
// then numbers itself by its thread id.
[[gnu::destructor]] void deleteKeyAtUnload() {
    if (g_keyMade.exchange(false)) pthread_key_delete(g_key);
}

// The number the calling thread keeps under the key; 0 when it has none (or there is no key).
std::uint32_t keptNumber() noexcept {
    pthread_once(&g_keyOnce, makeKey); // at once once made
    if (!g_keyMade.load(std::memory_order_relaxed)) return 0;
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pthread_getspecific(g_key)));
}

std::uint32_t tidNumber() noexcept { return kFromTid | static_cast<std::uint32_t>(syscall(SYS_gettid)); }

std::uint32_t thisThread() noexcept {
    if (const std::uint32_t kept = keptNumber(); kept != 0) return kept;
    if (g_keyMade.load(std::memory_order_relaxed)) {
        const std::uint32_t counted = g_lastThread.fetch_add(1, std::memory_order_relaxed) % (kFromTid - 1) + 1;
        if (pthread_setspecific(g_key, reinterpret_cast<void *>(static_cast<std::uintptr_t>(counted))) == 0) {
            return counted;
        }
    }
    return tidNumber();
}

void futex(std::atomic<std::uint32_t> *word, int op, std::uint32_t value) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

// The holds of nested forks that a lock records. A fork nests in another only on the thread that
// holds the lock for the outer one (from a signal handler that interrupted the fork handlers, or from
// a fork handler of the program's that runs inside the library's), one level per signal that lands
// there: a hold deeper than this takes nothing.
constexpr std::uint32_t kForkDepths = 32;

} // namespace

void makeThreadNumbers() noexcept { pthread_once(&g_keyOnce, makeKey); }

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
    const std::uint32_t holder = word_.load(std::memory_order_relaxed) & ~kWaiters;
    if (holder == 0) return false;
    if ((holder & kFromTid) != 0) return holder == tidNumber();
    return holder == keptNumber();
}

// The record of the forks' holds is the holder's own: a thread writes it only once it holds the
// lock, and only the holder reads it. Forks from several threads at once (glibc runs their prepare
// handlers side by side) thus never see each other's holds: a second thread's fork waits in lock()
// until the first has given the lock back, and then records its own. On the holder's thread, a fork
// from a signal handler may interrupt these at any point: it takes the depth after this hold's and
// gives it back before this one goes on. So a hold claims its depth once it holds the lock, and a
// release frees the depth only once it has read that depth's bit.
void HolderLock::holdForFork() noexcept {
    const bool heldBefore = heldHere();
    if (!heldBefore) lock();
    const std::uint32_t depth = forkDepth_.fetch_add(1, std::memory_order_relaxed);
    if (depth >= kForkDepths) return; // too deep to record: only a nested hold, which takes nothing
    const std::uint32_t bit = 1u << depth;
    if (heldBefore) {
        tookForFork_.fetch_and(~bit, std::memory_order_relaxed);
    } else {
        tookForFork_.fetch_or(bit, std::memory_order_relaxed);
    }
}

void HolderLock::releaseAfterFork() noexcept {
    // Called on the thread that made the hold, which holds the lock: not asked of heldHere(), which
    // does not know a lock numbered by a thread id as its own in a child.
    const std::uint32_t depths = forkDepth_.load(std::memory_order_relaxed);
    if (depths == 0) return; // no hold to end
    const std::uint32_t depth = depths - 1;
    const bool took = depth < kForkDepths && (tookForFork_.load(std::memory_order_relaxed) & (1u << depth)) != 0;
    forkDepth_.store(depth, std::memory_order_relaxed);
    if (took) unlock();
}

void HolderLock::freeInChild() noexcept {
    if (!heldHere()) word_.store(0, std::memory_order_relaxed);
}

} // namespace vek::detail
