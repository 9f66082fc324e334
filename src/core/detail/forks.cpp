#include "core/detail/forks.hpp"

#include <pthread.h>

namespace vek::detail {

namespace {

void beforeFork() {
    holdRandomRunsForFork();
    holdBlasBuffersForFork();
    holdUnfinishedFilesForFork();
}

void inParent() {
    releaseUnfinishedFilesAfterFork(false);
    releaseBlasBuffersAfterFork(false);
    releaseRandomRunsAfterFork();
}

void inChild() {
    releaseUnfinishedFilesAfterFork(true);
    releaseBlasBuffersAfterFork(true);
    releaseRandomRunsAfterFork();
    markChildOfTeam();
}

// Written once, by the registration that pthread_once runs.
constinit pthread_once_t g_once = PTHREAD_ONCE_INIT;
constinit bool g_registered = false;

void registerHandlers() { g_registered = pthread_atfork(beforeFork, inParent, inChild) == 0; }

} // namespace

bool watchForks() noexcept {
    pthread_once(&g_once, registerHandlers);
    return g_registered;
}

} // namespace vek::detail
