#include "core/detail/omp.hpp"

#include <atomic>

#include "core/detail/forks.hpp"

namespace vek::detail {

namespace {
// Whether a team of the library's has run in this process (set just before the first one starts,
// once the fork handlers are registered), or in a parent that this process was forked from after
// one had; and whether this process is such a child. Written by the first teamsAllowed that lets a
// team start, and by the fork handler in a child (markChildOfTeam).
constinit std::atomic<bool> g_teamRan{false};
constinit std::atomic<bool> g_childOfTeam{false};
} // namespace

bool teamsAllowed() noexcept {
    if (g_childOfTeam.load(std::memory_order_relaxed)) return false;
    if (!g_teamRan.load(std::memory_order_relaxed)) {
        // Without the handlers a child could not be told from its parent: no team then.
        if (!watchForks()) return false;
        g_teamRan.store(true);
    }
    return true;
}

void markChildOfTeam() noexcept {
    if (g_teamRan.load(std::memory_order_relaxed)) g_childOfTeam.store(true, std::memory_order_relaxed);
}

} // namespace vek::detail
