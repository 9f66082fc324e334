// Forked children for the tests of what the library does across fork(): a child that must end
// within a time, and a probe of what the machine lets a process do, tried in a child so that
// the test's own process keeps its namespaces.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace vek::test {

// The threads of this process.
inline int threadsOfProcess() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Waits for the child up to `seconds`: its exit status (128 + the signal's number when a signal
// ended it), -1 when it had not ended by then (it is killed), -2 when there was no child.
inline int endOf(pid_t child, int seconds) {
    if (child < 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs work() in a forked child and waits for it up to `seconds` (endOf).
inline int inChild(const std::function<int()> &work, int seconds) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(work());
    return endOf(child, seconds);
}

// Whether `probe`, run in a child, succeeds (returns 0); otherwise false, and *why says what could
// not be done (`what`) and the errno the probe returned.
inline bool canInChild(const std::function<int()> &probe, const char *what, std::string *why) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(probe());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        *why = "cannot try it in a child process";
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        *why = std::string(what) + ": " + std::strerror(WEXITSTATUS(status));
        return false;
    }
    return true;
}

} // namespace vek::test
