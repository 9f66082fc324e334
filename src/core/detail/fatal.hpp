// Internal view of the library's fatal-error path.
#pragma once

namespace vek::detail {

// Reports a finished message (no further formatting) the way vekError does and ends the process.
// Every way of ending the process below first removes the temporaries of the files being written
// (discardUnfinishedFiles), whose writers' destructors will not run, then ends it through exit(),
// so that the process's exit handlers run, unless other threads are at work in the library: the
// other members of the calling thread's OpenMP team, or a call of the BLAS on any other thread
// (blas.hpp). Handlers run then would pull the process from under them (OpenBLAS's own unmaps its
// work buffers), so the process ends without them, through _exit() once every stdio stream is
// flushed. The first thread to end the process does so; one that meets an end begun on another
// (its own error, or a call of the BLAS about to start) waits for that thread's message and ends
// the process with its status, at once.
[[noreturn]] void fatal(const char *function, const char *message);

// Failure in the manner of a stand-alone program, for the few engines whose contract is so: the
// message and a newline on standard output, then the process ends with `status`. The test hook,
// when installed, observes it first, as it does for fatal.
[[noreturn]] void failOnStdout(const char *function, const char *message, int status);

// Ends the process with `status` after a message the caller has printed itself (the few exits
// whose status and output are not vekError's). Under the test seam below it calls the hook with
// "Exit with status <status>" instead, so that such an exit can be observed too.
[[noreturn]] void exitProcess(const char *function, int status);

// Returns at once unless the process has begun to end through one of the functions above; then
// joins that end as above and never returns.
void haltIfEnding() noexcept;

// Test seam, not exported: when a hook is installed, a fatal error calls it instead of ending the
// process. The hook must not return (it throws or jumps away); if it does, the process ends as
// usual. Fuzz targets and white-box tests use it to observe an error; library code never sets it.
using FatalHook = void (*)(const char *function, const char *message);
void setFatalHook(FatalHook hook) noexcept;

} // namespace vek::detail
