// Running external programs without a shell.
#pragma once

namespace vek::detail {

// Runs argv[0] (an absolute path, or a name looked up in PATH) with the null-terminated argument
// vector, waits for it and returns its exit status: 0 to 255 for a normal exit, 128 + the signal
// number when it was killed, 127 when it could not be started. No argument ever reaches a shell,
// so file names with blanks, quotes or `$(...)` are passed through intact.
//
// When cwd is not null the child changes into that directory before the program starts; the
// caller's working directory is never touched (it is shared by every thread of the process). A
// directory that cannot be entered counts as a program that could not be started (127). A
// relative argv[0] containing a slash is then taken relative to cwd, as the program would see it.
int runProgram(const char *const argv[], const char *cwd = nullptr) noexcept;

} // namespace vek::detail
