// Work whose failure must not end the run (a debug image left behind for inspection): a fatal
// error that it raises on the calling thread, outside any parallel region it opens, unwinds back
// to recoverFatal instead of ending the process. The work must hold what it allocates in owning
// handles (as the file writers do), since it is left midway. A fatal error inside a parallel
// region the work opens still ends the process: an exception must not leave an OpenMP region.
#pragma once

#include <string>
#include <utility>

namespace vek::detail {

// The fatal error that ended a recoverable piece of work: the reporting function and the message.
struct RecoveredFatal {
    std::string function;
    std::string message;
};

// Marks the calling thread's fatal errors recoverable at its current OpenMP nesting level;
// returns what leaveRecoverable restores.
int enterRecoverable() noexcept;
void leaveRecoverable(int previous) noexcept;

// Runs f; returns true when it finished, false (with the error in `error`) when it raised a fatal
// error.
template <typename F>
bool recoverFatal(F &&f, RecoveredFatal &error) {
    struct Scope {
        int previous = enterRecoverable();
        ~Scope() { leaveRecoverable(previous); }
    } scope;
    try {
        std::forward<F>(f)();
    } catch (RecoveredFatal &e) {
        error = std::move(e);
        return false;
    }
    return true;
}

// The same, with the error as "<function>: <message>" in *why.
template <typename F>
bool recoverFatal(F &&f, std::string *why) {
    RecoveredFatal error;
    if (recoverFatal(std::forward<F>(f), error)) return true;
    if (why != nullptr) *why = error.function + ": " + error.message;
    return false;
}

} // namespace vek::detail
