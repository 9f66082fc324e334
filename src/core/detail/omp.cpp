#include "core/detail/omp.hpp"

#include <unistd.h>

#include <atomic>

namespace vek::detail {

namespace {
// The process in which the library's threads first ran a team, 0 before that: written once, by
// the first teamsAllowed that lets a team start. A forked child inherits its parent's value.
constinit std::atomic<pid_t> g_teamProcess{0};
} // namespace

bool teamsAllowed() noexcept {
    // getpid is a system call (0.5 us on a virtual machine), made only for loops of two threads'
    // work or more: 3 ms on one core at least.
    const pid_t self = getpid();
    pid_t first = g_teamProcess.load(std::memory_order_relaxed);
    if (first == 0 && g_teamProcess.compare_exchange_strong(first, self, std::memory_order_relaxed)) return true;
    return first == self;
}

} // namespace vek::detail
