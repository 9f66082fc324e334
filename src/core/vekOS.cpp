#include "vekOS.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/process.hpp"
#include "vekDialog.h"

extern char **environ;

namespace vek::detail {

int runProgram(const char *const argv[], const char *cwd) noexcept {
    // Buffered output of ours must not appear after the child's.
    std::fflush(stdout);
    std::fflush(stderr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return 127;
    }
    if (cwd != nullptr && posix_spawn_file_actions_addchdir_np(&actions, cwd) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return 127;
    }
    pid_t pid = 0;
    // posix_spawnp searches PATH only for names without a slash, as execvp does. A failing chdir
    // in the child is reported here as the spawn's own error.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return 127;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 127;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 127;
}

} // namespace vek::detail

extern "C" {

int vekGetOS(void) {
#if defined(__APPLE__)
    return 1;
#else
    return 0;
#endif
}

void vekRunProgram(const char *program, const char *format, ...) {
    vek::detail::PathBuffer args;
    VEK_FORMAT_PATH(args, "vekRunProgram", format);
    const std::size_t len = std::strlen(program) + 1 + std::strlen(args.text);
    vek::detail::Buffer<char> cmdline(vek::detail::allocArray<char>(len + 1, "vekRunProgram"));
    std::snprintf(cmdline.get(), len + 1, "%s %s", program, args.text);
    const char *argv[] = {"/bin/sh", "-c", cmdline.get(), nullptr};
    if (vek::detail::runProgram(argv) != 0) {
        vekError("System command error executing program %s. Try to compile it", "vekRunProgram", program);
    }
}

void vekGetTerminalWindowSize(int *nrows, int *ncols) {
    struct winsize w {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0) {
        w.ws_row = 0;
        w.ws_col = 0;
    }
    *nrows = w.ws_row;
    *ncols = w.ws_col;
}

void vekPrintSeparatorLineInTerminal(char c) {
    int nrows = 0, ncols = 0;
    vekGetTerminalWindowSize(&nrows, &ncols);
    for (int i = 0; i < ncols; i++) {
        std::putchar(c);
    }
    std::putchar('\n');
}

} // extern "C"
