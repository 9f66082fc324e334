#include "core/detail/forks.hpp"

#include <pthread.h>

#include "core/detail/output.hpp"

namespace vek::detail {

constinit HolderLock g_sharedDebugImages;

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
    g_sharedDebugImages.freeInChild();
    markChildOfTeam();
}

// Written once, by the registration that pthread_once runs.
constinit pthread_once_t g_once = PTHREAD_ONCE_INIT;
constinit bool g_registered = false;

void registerHandlers() { g_registered = pthread_atfork(beforeFork, inParent, inChild) == 0; }

// The library's one static initialiser, on purpose: the handlers must be registered before the
// program registers its own, which it may do before its first call of the library, so that they run
// nearest the fork (watchForks). Registered at the first use instead, they could come after the
// program's: the program's prepare handlers would run after the library took its locks and its
// child handlers before the library freed them, so that a draw or a write there would find the
// locks taken; and a first use inside a handler would register from inside fork(), which holds the
// lock of the list of handlers that a registration waits for. It makes the key of the locks' thread
// numbers first, for the same reason (locks.hpp). It registers the removal of unfinished files at
// exit too, before any exit handler of the program's, so that it runs after them (output.hpp).
[[gnu::constructor]] void registerAtLoad() {
    makeThreadNumbers();
    watchForks();
    watchExit();
}

} // namespace

bool watchForks() noexcept {
    pthread_once(&g_once, registerHandlers);
    return g_registered;
}

} // namespace vek::detail
