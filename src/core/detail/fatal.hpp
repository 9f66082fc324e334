// Internal view of the library's fatal-error path.
#pragma once

namespace vek::detail {

// Reports a finished message (no further formatting) the way vekError does and ends the process.
[[noreturn]] void fatal(const char *function, const char *message);

// Test seam, not exported: when a hook is installed, a fatal error calls it instead of ending the
// process. The hook must not return (it throws or jumps away); if it does, the process ends as
// usual. Fuzz targets and white-box tests use it to observe an error; library code never sets it.
using FatalHook = void (*)(const char *function, const char *message);
void setFatalHook(FatalHook hook) noexcept;

} // namespace vek::detail
