// A host program that loads the library with dlopen, as plug-in hosts and language runtimes do,
// for the cases test_host_process cannot play itself (it links the library, which is then loaded
// before its main runs). Run as: vek_host_loads <case> <path of libvek.so> <scratch folder>
//
//   rounds        loads the library, draws, multiplies, writes a file by name and closes it, 40
//                 times; prints "<n> rounds" and ends with 0, or with 1 and dlopen's reason.
//   nested_fork   registers a parent fork handler before it loads the library (so that it runs
//                 while the library still holds its locks) that raises a signal whose handler forks
//                 again, forks, then writes a file by name and draws: ends with 0 when both return.
//   timer_forks   forks 300 times under a timer signal, every three forks' time, whose handler
//                 forks too (some land as fork returns, inside the fork handlers), then writes and
//                 draws.
//   prepare_write registers a prepare handler before it loads the library that writes a file by
//                 name (it runs inside the library's hold of its locks), and forks: the write fails
//                 with the library's error (status 255) instead of waiting for ever.
//   unload_team   loads the library, computes the basins of a 1024 x 1024 image (a loop that runs on
//                 the library's team), unloads it and goes on for 100 ms under a timer signal that
//                 any thread may take, 5 times; prints "<n> rounds" and ends with 0, with 4 when
//                 the first round ran no team, with 5 when a later round left more threads than the
//                 first (a team of a new copy of the library), or dies of the signal that ends it.
//   exit_saves    registers an exit handler and arms a global's destructor before it loads the
//                 library (so that both run after the library's clean-up at exit), writes a file by
//                 name and returns; the handler and the destructor each save a file by name, read it
//                 back and print "saved by the handler" and "saved by the destructor".
// Every case that could hang is ended by an alarm after 30 seconds, with status 9.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/child_process.hpp"

// The library this program unloads leaves what it held for the life of the process (its runtime's
// pools, its buffers) unreachable once its globals are unmapped: not leaks of the cases run here.
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

using vek::test::threadsOfProcess;

using WriteText = void (*)(const char *, const char *, ...);
using ReadText = char *(*)(const char *, ...);
using Draw = int *(*)(int, int, int);

struct Library {
    void *handle = nullptr;
    WriteText write = nullptr;
    ReadText read = nullptr;
    Draw draw = nullptr;
};

Library load(const char *path) {
    Library lib;
    lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) return lib;
    lib.write = reinterpret_cast<WriteText>(dlsym(lib.handle, "vekWriteStringToFile"));
    lib.read = reinterpret_cast<ReadText>(dlsym(lib.handle, "vekReadFileAsString"));
    lib.draw = reinterpret_cast<Draw>(dlsym(lib.handle, "vekRandomIntegers"));
    if (lib.write == nullptr || lib.read == nullptr || lib.draw == nullptr) {
        std::fprintf(stderr, "missing symbols: %s\n", dlerror());
        std::exit(2);
    }
    return lib;
}

std::string g_dir;

// A write by name that reads back, and a draw of 10 distinct numbers of 0..99.
bool writesAndDraws(const Library &lib, const char *name) {
    const std::string text = std::string("text of ") + name;
    lib.write(text.c_str(), "%s/%s", g_dir.c_str(), name);
    char *back = lib.read("%s/%s", g_dir.c_str(), name);
    const bool written = back != nullptr && text == back;
    std::free(back);
    int *r = lib.draw(0, 99, 10);
    bool drawn = r != nullptr;
    for (int i = 0; drawn && i < 10; i++) {
        for (int j = 0; j < i; j++) drawn = drawn && r[i] != r[j];
    }
    std::free(r);
    return written && drawn;
}

void onTimeout(int) {
    constexpr char kSaid[] = "no end within 30 s\n";
    const ssize_t n = write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    (void)n;
    _exit(9);
}

// A fork whose child ends at once, waited for.
void forkAndWait() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
}

// The handler of the signal that the fork handler raises, and of the timer: a fork inside a fork.
void forkFromHandler(int) {
    const int saved = errno;
    forkAndWait();
    errno = saved;
}

volatile sig_atomic_t g_inParentHandler = 0;
void parentRaises() {
    if (g_inParentHandler != 0) return; // the nested fork's own parent handler
    g_inParentHandler = 1;
    raise(SIGUSR1);
    g_inParentHandler = 0;
}

Library g_lib;
volatile sig_atomic_t g_prepared = 0;
void prepareWrites() {
    if (g_prepared != 0) return;
    g_prepared = 1;
    g_lib.write("from the prepare handler", "%s/prepare.txt", g_dir.c_str());
}

int rounds(const char *path) {
    constexpr int kRounds = 40;
    for (int i = 1; i <= kRounds; i++) {
        Library lib = load(path);
        if (lib.handle == nullptr) {
            std::printf("round %d: %s\n", i, dlerror());
            return 1;
        }
        if (!writesAndDraws(lib, "round.txt")) return 3;
        dlclose(lib.handle);
    }
    std::printf("%d rounds\n", kRounds);
    return 0;
}

// Starts a timer that sends SIGUSR2, handled by `handler`, to the process every `microseconds`.
bool startTimer(void (*handler)(int), long microseconds, timer_t *timer) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigaction(SIGUSR2, &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR2;
    if (timer_create(CLOCK_MONOTONIC, &ev, timer) != 0) return false;
    const timespec step{microseconds / 1000000, microseconds % 1000000 * 1000};
    const itimerspec period{step, step};
    return timer_settime(*timer, 0, &period, nullptr) == 0;
}

void onTick(int) {}

// Lets `ms` milliseconds pass, however often a signal interrupts the wait.
void pass(long ms) {
    timespec left{ms / 1000, ms % 1000 * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int unloadTeam(const char *path) {
    using MakeImage = void *(*)(int, int, int);
    using Basins = void *(*)(const void *, const void *);
    using DestroyImage = void (*)(void **);
    // A timer signal every millisecond, directed at the process: any thread may take it, the idle
    // members of the library's team among them, which then run their code again.
    timer_t timer;
    if (!startTimer(onTick, 1000, &timer)) return 2;
    constexpr int kRounds = 5;
    int afterFirst = 0;
    for (int i = 1; i <= kRounds; i++) {
        void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::printf("round %d: %s\n", i, dlerror());
            return 1;
        }
        const auto make = reinterpret_cast<MakeImage>(dlsym(handle, "vekCreateImage"));
        const auto basins = reinterpret_cast<Basins>(dlsym(handle, "vekImageBasins"));
        const auto destroy = reinterpret_cast<DestroyImage>(dlsym(handle, "vekDestroyImage"));
        if (make == nullptr || basins == nullptr || destroy == nullptr) return 2;
        void *img = make(1024, 1024, 1);
        void *out = basins(img, nullptr);
        destroy(&out);
        destroy(&img);
        if (i == 1 && threadsOfProcess() < 2) return 4;
        dlclose(handle);
        pass(100);
        if (i == 1) afterFirst = threadsOfProcess();
        if (threadsOfProcess() > afterFirst) {
            std::printf("round %d: %d threads, %d after the first\n", i, threadsOfProcess(), afterFirst);
            return 5;
        }
    }
    timer_delete(timer);
    std::printf("%d rounds\n", kRounds);
    return 0;
}

int nestedFork(const char *path) {
    signal(SIGUSR1, forkFromHandler);
    if (pthread_atfork(nullptr, parentRaises, nullptr) != 0) return 2;
    const Library lib = load(path);
    if (lib.handle == nullptr) return 2;
    forkAndWait();
    return writesAndDraws(lib, "nested.txt") ? 0 : 3;
}

// The time one fork and its child's end take, the fastest of 20.
long forkMicroseconds() {
    long best = 1000000;
    for (int i = 0; i < 20; i++) {
        timespec a{}, b{};
        clock_gettime(CLOCK_MONOTONIC, &a);
        forkAndWait();
        clock_gettime(CLOCK_MONOTONIC, &b);
        best = std::min(best, (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_nsec - a.tv_nsec) / 1000);
    }
    return std::max(best, 10L);
}

// The timer of timer_forks and its period, in microseconds: set by timerForks, lengthened by the
// handler (below).
timer_t g_timer;
volatile long g_every = 0;

void setPeriod(long every) {
    g_every = every;
    const timespec step{every / 1000000, every % 1000000 * 1000};
    const itimerspec period{step, step};
    timer_settime(g_timer, 0, &period, nullptr);
}

long microsecondsSince(const timespec &a) {
    timespec b{};
    clock_gettime(CLOCK_MONOTONIC, &b);
    return (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_nsec - a.tv_nsec) / 1000;
}

// The timer's handler forks, and keeps the period at three times what that fork took: a machine
// that slows down (other work on its cores) must not make the timer interrupt every fork, which
// starts again after the handler and would be interrupted for ever.
void forkOnTimer(int) {
    const int saved = errno;
    timespec a{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    forkAndWait();
    const long took = microsecondsSince(a);
    if (3 * took > g_every) setPeriod(3 * took);
    errno = saved;
}

int timerForks(const char *path) {
    const Library lib = load(path);
    if (lib.handle == nullptr) return 2;
    // The timer fires every three forks' time, so that the handler's fork and the next one end
    // between two signals, and its phase drifts over the forks.
    const long every = 3 * forkMicroseconds();
    g_every = every;
    if (!startTimer(forkOnTimer, every, &g_timer)) return 2;
    for (int i = 0; i < 300; i++) forkAndWait();
    timer_delete(g_timer);
    return writesAndDraws(lib, "timer.txt") ? 0 : 3;
}

// Saves `name` by name and prints `said` when it reads back.
void saveAndSay(const char *name, const char *said) {
    g_lib.write(said, "%s/%s", g_dir.c_str(), name);
    char *back = g_lib.read("%s/%s", g_dir.c_str(), name);
    if (back != nullptr && std::strcmp(back, said) == 0) std::fprintf(stderr, "%s\n", said);
    std::free(back);
}

struct SavesAtTheEnd {
    bool armed = false;
    ~SavesAtTheEnd() {
        if (armed) saveAndSay("destructor.txt", "saved by the destructor");
    }
};
SavesAtTheEnd g_savesAtTheEnd;

int exitSaves(const char *path) {
    if (std::atexit([] { saveAndSay("handler.txt", "saved by the handler"); }) != 0) return 2;
    g_savesAtTheEnd.armed = true;
    g_lib = load(path);
    if (g_lib.handle == nullptr) return 2;
    return writesAndDraws(g_lib, "first.txt") ? 0 : 3;
}

int prepareWrite(const char *path) {
    if (pthread_atfork(prepareWrites, nullptr, nullptr) != 0) return 2;
    g_lib = load(path);
    if (g_lib.handle == nullptr) return 2;
    forkAndWait();
    return 4; // the write in the prepare handler ends the process
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: %s rounds|nested_fork|timer_forks|prepare_write|unload_team|exit_saves "
                     "<libvek.so> <folder>\n",
                     argv[0]);
        return 2;
    }
    g_dir = argv[3];
    signal(SIGALRM, onTimeout);
    alarm(30);
    const std::string what = argv[1];
    if (what == "rounds") return rounds(argv[2]);
    if (what == "nested_fork") return nestedFork(argv[2]);
    if (what == "timer_forks") return timerForks(argv[2]);
    if (what == "prepare_write") return prepareWrite(argv[2]);
    if (what == "unload_team") return unloadTeam(argv[2]);
    if (what == "exit_saves") return exitSaves(argv[2]);
    return 2;
}
