// Running external programs without a shell.
#pragma once

namespace vek::detail {

// Runs argv[0] (an absolute path, or a name looked up in PATH) with the null-terminated argument
// vector, waits for it and returns its exit status: 0 to 255 for a normal exit, 128 + the signal
// number when it was killed, 127 when it could not be started. No argument ever reaches a shell,
// so file names with blanks, quotes or `$(...)` are passed through intact.
int runProgram(const char *const argv[]) noexcept;

} // namespace vek::detail
