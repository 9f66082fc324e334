#include "vekOS.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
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

namespace {

// The spawn's settings, released when it goes out of scope.
class SpawnSettings {
  public:
    SpawnSettings() noexcept {
        actionsReady_ = posix_spawn_file_actions_init(&actions_) == 0;
        attrReady_ = posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSettings() {
        if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
        if (attrReady_) posix_spawnattr_destroy(&attr_);
    }
    SpawnSettings(const SpawnSettings &) = delete;
    SpawnSettings &operator=(const SpawnSettings &) = delete;

    // SIGCHLD at its default in the child (an ignored SIGCHLD is inherited across exec, and would
    // make every wait of the program's for its own children fail), the working directory, and the
    // descriptor `give` handed to the program as descriptor `as` (none when give is negative).
    bool set(const char *cwd, int give, int as) noexcept {
        if (!actionsReady_ || !attrReady_) return false;
        sigset_t childSignal;
        sigemptyset(&childSignal);
        sigaddset(&childSignal, SIGCHLD);
        if (posix_spawnattr_setsigdefault(&attr_, &childSignal) != 0 ||
            posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF) != 0) {
            return false;
        }
        if (cwd != nullptr && posix_spawn_file_actions_addchdir_np(&actions_, cwd) != 0) return false;
        return give < 0 || posix_spawn_file_actions_adddup2(&actions_, give, as) == 0;
    }
    const posix_spawn_file_actions_t *actions() const noexcept { return &actions_; }
    const posix_spawnattr_t *attributes() const noexcept { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool actionsReady_ = false;
    bool attrReady_ = false;
};

// Starts argv as runProgram describes; the child's process id, or -1 when it could not be started.
pid_t startProgram(const char *const argv[], const char *cwd, int give, int as) noexcept {
    // Buffered output of ours must not appear after the child's.
    std::fflush(stdout);
    std::fflush(stderr);
    SpawnSettings settings;
    if (!settings.set(cwd, give, as)) return -1;
    pid_t pid = 0;
    // posix_spawnp searches PATH only for names without a slash, as execvp does. A failing chdir
    // in the child is reported here as the spawn's own error.
    if (posix_spawnp(&pid, argv[0], settings.actions(), settings.attributes(), const_cast<char *const *>(argv),
                     environ) != 0) {
        return -1;
    }
    return pid;
}

// Waits for the child pid: its status as runProgram gives it. A wait that finds no such child
// (ECHILD) comes after the child has ended, since only its end lets it go: the system discarded it
// (SIGCHLD ignored, where the wait returns once it has ended) or a handler of the host's took it.
int waitForProgram(pid_t pid) noexcept {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == ECHILD) return kStatusTaken;
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

// The descriptor through which the shell hands back the command's status: one of 3 to 9, the ones
// a POSIX shell's redirections can name, and one that the program would not inherit from this
// process anyway (closed, or close-on-exec), so that the command sees every descriptor system()
// would give it. A process whose 3 to 9 are all open to be inherited loses 9 for the command.
int statusDescriptor() noexcept {
    for (int fd = 9; fd >= 3; fd--) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) return fd;
    }
    return 9;
}

// fd moved to a descriptor of 10 or above, close-on-exec: above the standard streams, which a host
// may have closed (a printf of another thread's to a closed stdout must not reach this pipe), and
// above the descriptor the shell is given. -1 when no descriptor was left.
int movedHigh(int fd) noexcept {
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

// The exit status the shell wrote to the pipe ("<status>\n"), or -1 when it wrote none. The shell
// has ended, so whatever it wrote is there: the read end does not block (a process that a fork of
// the host's gave a copy of the write end would keep the pipe from ever reaching its end).
int statusFromPipe(int fd) noexcept {
    char text[16];
    std::size_t got = 0;
    while (got < sizeof text && (got == 0 || text[got - 1] != '\n')) {
        const ssize_t n = read(fd, text + got, sizeof text - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (got < 2 || got > 4 || text[got - 1] != '\n') return -1;
    int status = 0;
    for (std::size_t i = 0; i + 1 < got; i++) {
        if (text[i] < '0' || text[i] > '9') return -1;
        status = status * 10 + (text[i] - '0');
    }
    return status <= 255 ? status : -1;
}

} // namespace

int runProgram(const char *const argv[], const char *cwd) noexcept {
    const pid_t pid = startProgram(argv, cwd, -1, -1);
    return pid < 0 ? 127 : waitForProgram(pid);
}

int runShellCommand(const char *command) noexcept {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return 127;
    const int readEnd = movedHigh(ends[0]), writeEnd = movedHigh(ends[1]);
    if (readEnd < 0 || writeEnd < 0 || fcntl(readEnd, F_SETFL, O_NONBLOCK) != 0) {
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
        return 127;
    }
    // The shell, with SIGCHLD at its default, runs the command as `/bin/sh -c <command>` (the text
    // reaches it as an argument, never inside another script's text), without the status
    // descriptor, and writes the command's status to that descriptor. The host may take the status
    // of the shell, its own child; the command's is the shell's to take.
    const int as = statusDescriptor();
    char script[64];
    std::snprintf(script, sizeof script, "/bin/sh -c \"$1\" %d>&-; echo $? >&%d", as, as);
    const char *argv[] = {"/bin/sh", "-c", script, "sh", command, nullptr};
    const pid_t pid = startProgram(argv, nullptr, writeEnd, as);
    close(writeEnd);
    if (pid < 0) {
        close(readEnd);
        return 127;
    }
    const int shell = waitForProgram(pid);
    const int status = statusFromPipe(readEnd);
    close(readEnd);
    if (status >= 0) return status;
    // The shell ended before it wrote the status: killed, or it could not run at all.
    return shell == 0 || shell == kStatusTaken ? 127 : shell;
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
    if (vek::detail::runShellCommand(cmdline.get()) != 0) {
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
