// Work whose failure must not end the run (a debug image left behind for inspection): a fatal
// error that it raises on the calling thread, outside any parallel region it opens, unwinds back
// to recoverFatal instead of ending the process. The work must hold what it allocates in owning
// handles (as the file writers do), since it is left midway. A fatal error inside a parallel
// region the work opens still ends the process: an exception must not leave an OpenMP region.
#pragma once

#include <string>
#include <utility>

namespace vek::detail {

// "<function>: <message>" of the fatal error that ended a recoverable piece of work.
struct RecoveredFatal {
    std::string what;
};

// Marks the calling thread's fatal errors recoverable at its current OpenMP nesting level;
// returns what leaveRecoverable restores.
int enterRecoverable() noexcept;
void leaveRecoverable(int previous) noexcept;

// Runs f; returns true when it finished, false (with the error in *why) when it raised a fatal error.
template <typename F>
bool recoverFatal(F &&f, std::string *why) {
    struct Scope {
        int previous = enterRecoverable();
        ~Scope() { leaveRecoverable(previous); }
    } scope;
    try {
        std::forward<F>(f)();
    } catch (RecoveredFatal &e) {
        if (why != nullptr) *why = std::move(e.what);
        return false;
    }
    return true;
}

} // namespace vek::detail
