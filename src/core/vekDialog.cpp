#include "vekDialog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <omp.h>
#include <time.h>
#include <unistd.h>

#include "core/detail/blas.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/format.hpp"
#include "core/detail/output.hpp"
#include "core/detail/recover.hpp"

namespace vek::detail {

namespace {
// Written only by tests and fuzz targets through setFatalHook.
constinit std::atomic<FatalHook> g_fatal_hook{nullptr};

// The OpenMP nesting level at which this thread's fatal errors are recoverable, -1 for none:
// written only by recoverFatal's scope on its own thread.
constinit thread_local int t_recoverable_level = -1;

// The end of the process, written by the thread that ends it (beginEnd, endProcess): whether it
// has begun, the status, and whether the message is out; whether this thread is the one.
constinit std::atomic<bool> g_ending{false};
constinit std::atomic<int> g_status{0};
constinit std::atomic<bool> g_told{false};
constinit thread_local bool t_ending = false;

// Ends the process with the status of the thread that ends it, at once, once its message is out.
[[noreturn]] void joinEnd() noexcept {
    if (!t_ending) {
        const timespec pause = {0, 1000000};
        while (!g_told.load()) nanosleep(&pause, nullptr);
    }
    std::fflush(nullptr);
    _exit(g_status.load());
}

// Makes the calling thread the one that ends the process with `status`, or joins the end that
// another has begun.
void beginEnd(int status) noexcept {
    if (g_ending.exchange(true)) joinEnd();
    t_ending = true;
    g_status.store(status);
}

// Ends the process with `status` once the message is out: through exit() when no other thread is
// seen at work in the library, otherwise without the exit handlers (fatal.hpp).
[[noreturn]] void endProcess(int status) {
    g_told.store(true);
    if (!omp_in_parallel() && !blasCallsElsewhere()) std::exit(status);
    std::fflush(nullptr);
    _exit(status);
}
} // namespace

void haltIfEnding() noexcept {
    if (g_ending.load()) joinEnd();
}

void setFatalHook(FatalHook hook) noexcept { g_fatal_hook.store(hook); }

int enterRecoverable() noexcept {
    const int previous = t_recoverable_level;
    t_recoverable_level = omp_get_level();
    return previous;
}

void leaveRecoverable(int previous) noexcept { t_recoverable_level = previous; }

void fatal(const char *function, const char *message) {
    if (t_recoverable_level >= 0 && t_recoverable_level == omp_get_level()) {
        throw RecoveredFatal{function, message};
    }
    if (FatalHook hook = g_fatal_hook.load()) {
        hook(function, message);
    }
    beginEnd(-1);
    discardUnfinishedFiles();
    std::fprintf(stderr, "\nError in %s: \n%s\n", function, message);
    std::fflush(stdout);
    endProcess(-1);
}

void failOnStdout(const char *function, const char *message, int status) {
    if (FatalHook hook = g_fatal_hook.load()) {
        hook(function, message);
    }
    beginEnd(status);
    discardUnfinishedFiles();
    std::fprintf(stdout, "%s\n", message);
    std::fflush(stdout);
    endProcess(status);
}

void exitProcess(const char *function, int status) {
    std::fflush(stdout);
    if (FatalHook hook = g_fatal_hook.load()) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "Exit with status %d", status);
        hook(function, msg);
    }
    beginEnd(status);
    discardUnfinishedFiles();
    endProcess(status);
}

void vformatChecked(char *buf, std::size_t size, const char *function, const char *format, va_list ap) {
    // A null format is a path the caller did not give (formatting it would crash).
    if (format == nullptr) fatal(function, "Pathname is NULL");
    int len = vformatC(buf, size, format, ap);
    if (len < 0) {
        fatal(function, "Could not format the path or argument list");
    }
    if (static_cast<std::size_t>(len) >= size) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "Path or argument list longer than %zu characters", size - 1);
        fatal(function, msg);
    }
}

} // namespace vek::detail

extern "C" {

void vekError(const char *format, const char *function, ...) {
    char msg[VEK_STR_DEFAULT_SIZE];
    va_list ap;
    va_start(ap, function);
    vek::detail::vformatC(msg, sizeof msg, format, ap); // over-long messages are cut
    va_end(ap);
    vek::detail::fatal(function, msg);
}

void vekWarning(const char *format, const char *function, ...) {
    char msg[VEK_STR_DEFAULT_SIZE];
    va_list ap;
    va_start(ap, function);
    vek::detail::vformatC(msg, sizeof msg, format, ap);
    va_end(ap);
    std::fprintf(stdout, "\nWarning in %s: \n%s\n", function, msg);
}

void vekAssertAux(bool condition, const char *format, const char *function, ...) {
    if (condition) {
        return;
    }
    char msg[VEK_STR_DEFAULT_SIZE];
    va_list ap;
    va_start(ap, function);
    vek::detail::vformatC(msg, sizeof msg, format, ap);
    va_end(ap);
    vek::detail::fatal(function, msg);
}

void vekDeprecated(const char *old_function, const char *new_function, const char *message) {
    if (message != nullptr) {
        std::fprintf(stderr,
                     "\33[33m\n-----\nThe function \"%s\" is deprecated.\nUse the function \"%s\".\n%s\n\n-----\n\n\33[0m",
                     old_function, new_function, message);
    } else {
        std::fprintf(stderr, "\33[33m\n-----\nThe function \"%s\" is deprecated.\nUse the function \"%s\".\n-----\n\n\33[0m",
                     old_function, new_function);
    }
}

} // extern "C"
