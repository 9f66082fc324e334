// Running external programs without a shell.
#pragma once

namespace vek::detail {

// What runProgram returns for a program that has ended but whose exit status the process could not
// collect: the host took it. A host that ignores SIGCHLD lets the system discard its children's
// statuses (the wait for one then fails once it has ended), and a host's SIGCHLD handler that waits
// for any child may take the status first. A caller that has an output to judge the run by judges
// it by that output.
inline constexpr int kStatusTaken = -1;

// Runs argv[0] (an absolute path, or a name looked up in PATH) with the null-terminated argument
// vector, waits for it and returns its exit status: 0 to 255 for a normal exit, 128 + the signal
// number when it was killed, 127 when it could not be started, kStatusTaken when the host took the
// status. No argument ever reaches a shell, so file names with blanks, quotes or `$(...)` are
// passed through intact. The program starts with SIGCHLD at its default, whatever the host set, so
// that its own waits for its children work; the host's disposition is left as it is.
//
// When cwd is not null the child changes into that directory before the program starts; the
// caller's working directory is never touched (it is shared by every thread of the process). A
// directory that cannot be entered counts as a program that could not be started (127). A
// relative argv[0] containing a slash is then taken relative to cwd, as the program would see it.
int runProgram(const char *const argv[], const char *cwd = nullptr) noexcept;

// Runs `command` as system() does, through /bin/sh -c with the command's text as it is, and returns
// its exit status (as runProgram's; 127 also when the shell could not be started), whatever the
// host does with SIGCHLD: the status comes back through a pipe, not through the wait for the shell.
int runShellCommand(const char *command) noexcept;

} // namespace vek::detail
