// The library across fork(), white box: a fork while another thread holds one of the library's
// locks gives a child in which that lock is free, and a fork from a signal handler that interrupted
// the holder itself goes through. Each case runs in a fresh process (a death test). In the first
// kind, a thread takes the lock and keeps it for a while, and the main thread forks meanwhile; the
// child uses what the lock guards and must finish (the fork waits for the lock, but for the one
// held across the writes of debug images, which the child frees). In the second, the handler forks on the holder's
// own thread, twice: one child returns from the handler and finishes the interrupted call, the other
// calls the library again inside the handler, which refuses. A child (or a fork) that waits for the
// lock for ever is killed after 60 s and fails the case. In the third, two threads fork at once,
// again and again.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "core/detail/blas.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/forks.hpp"
#include "core/detail/output.hpp"
#include "core/file_helpers.hpp"
#include "image/detail/debugimage.hpp"
#include "vekCommon.h"
#include "vekImage.h"
#include "vekImageFile.h"

namespace forks {

namespace {

// Set by the thread that holds a lock once it holds it, and once its call has returned; read by the
// main thread and by the program's prepare handler.
std::atomic<bool> g_holding{false};
std::atomic<bool> g_released{false};

// Whether the fork began while the thread was inside its call: the program's prepare handler,
// registered after the library's load, runs before the library's, which then waits for the lock.
// A fork that began after the call would prove nothing.
std::atomic<bool> g_forkedWhileHeld{false};
void noteFork() { g_forkedWhileHeld = g_holding && !g_released; }

// Keeps the calling thread inside the lock for 300 ms, saying so first.
void holdAWhile() {
    g_holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// The BLAS maps a work buffer under its lock: the first mapping of the process is made slowly.
bool mapSlowlyOnce() {
    static std::atomic<bool> first{true};
    if (first.exchange(false)) holdAWhile();
    return false;
}

// A product of 128 x 128 matrices on the calling thread (above the size the BLAS hands to its
// small-matrix kernels, which take no work buffer): whether every entry is right.
constexpr int kSide = 128;
bool smallProduct() {
    std::vector<double> A(kSide * kSide, 0.5), B(kSide * kSide, 0.25), C(kSide * kSide, 0.0);
    vek::detail::dgemm(false, false, kSide, kSide, kSide, 1.0, A.data(), kSide, B.data(), kSide, 0.0, C.data(),
                       kSide);
    for (double c : C) {
        if (c != kSide * 0.125) return false;
    }
    return true;
}

// Set by the main thread once its fork has returned: a thread that holds a lock the fork handler
// leaves alone keeps it until then (or 10 s, should the fork wait for it).
std::atomic<bool> g_forkReturned{false};

// Whether the lock was still held when the fork returned in the parent: the fork did not wait for it.
std::atomic<bool> g_heldAfterFork{false};
void noteForkReturned() { g_heldAfterFork = g_holding && !g_released; }

struct Held {
    const char *lock;
    // Takes the lock on the calling thread and keeps it for a while (holdAWhile, or long work).
    std::function<void()> take;
    // What a child does with what the lock guards: 0 when it went as it should.
    std::function<int()> use;
    // Whether the fork handler takes the lock (and a fork waits for its holder), or leaves it to a
    // child to free, since it is held across I/O.
    bool forkTakes = true;
};

void PrintTo(const Held &h, std::ostream *os) { *os << h.lock; }

const std::vector<Held> &heldLocks() {
    static const auto *table = new std::vector<Held>{
        {"blas_buffers",
         [] {
             vek::detail::setWorkBufferRefusal(mapSlowlyOnce);
             smallProduct();
         },
         [] { return smallProduct() ? 0 : 4; }},
        {"unfinished_files", [] { vek::detail::whileFilesListLocked(holdAWhile); },
         [] {
             vek::test::ScratchDir dir;
             vek::detail::OutputFile out((dir / "child.txt").c_str());
             if (!out || std::fputs("child", out.get()) < 0 || !out.commit()) return 4;
             return vek::test::readFile(dir / "child.txt") == "child" ? 0 : 5;
         }},
        // A run of draws takes the turn for its whole length: about 100 draws per number for
        // 50,000 numbers is well over 300 ms.
        {"random_runs",
         [] {
             g_holding = true;
             std::free(vekRandomIntegers(0, 99999, 50000));
         },
         [] {
             int *r = vekRandomIntegers(0, 99, 10); // not the whole range, which takes no turn
             const bool whole = r != nullptr;
             std::free(r);
             return whole ? 0 : 4;
         }},
        // Held across a debug image's write: the fork does not wait for it, and the child frees it.
        {"shared_debug_images",
         [] {
             const vek::detail::HolderLockHold turn(vek::detail::g_sharedDebugImages);
             g_holding = true;
             const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             while (!g_forkReturned && std::chrono::steady_clock::now() < until) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
         },
         [] {
             vek::test::ScratchDir dir;
             vekImage *img = vekCreateImage(4, 3, 1);
             for (int p = 0; p < img->n; p++) img->val[p] = p;
             const std::string path = dir / "debug.pgm";
             const bool written = vek::detail::writeSharedDebugImage(img, path.c_str(), "test");
             vekImage *back = written ? vekReadImageByExt("%s", path.c_str()) : nullptr;
             const bool same = back != nullptr && back->n == img->n && std::equal(img->val, img->val + img->n, back->val);
             vekDestroyImage(&back);
             vekDestroyImage(&img);
             return same ? 0 : 4;
         },
         false},
    };
    return *table;
}

class ForkDeathTest : public testing::TestWithParam<Held> {};

TEST_P(ForkDeathTest, WhileAnotherThreadHoldsALockTheChildFinds) {
    const Held &h = GetParam();
    EXPECT_EXIT(
        {
            pthread_atfork(noteFork, noteForkReturned, nullptr);
            std::thread holder([&] {
                h.take();
                g_released = true;
            });
            while (!g_holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The run of draws is under way once its arrays are made.
            if (std::string(h.lock) == "random_runs") std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int status = vek::test::inChild(h.use, 60);
            g_forkReturned = true;
            holder.join();
            if (status != 0) std::fprintf(stderr, "the child ended with %d\n", status);
            if (!g_forkedWhileHeld) std::fprintf(stderr, "the fork began after the lock was released\n");
            const bool waited = !h.forkTakes && !g_heldAfterFork;
            if (waited) std::fprintf(stderr, "the fork waited for a lock held across I/O\n");
            std::exit(status == 0 && g_forkedWhileHeld && !waited ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Library, ForkDeathTest, testing::ValuesIn(heldLocks()),
                         [](const testing::TestParamInfo<Held> &info) { return std::string(info.param.lock); });

// Writes `text` by name to `path` and reads it back: whether the file holds it.
bool writeAndRead(const std::string &path, const char *text) {
    vek::detail::OutputFile out(path.c_str());
    if (!out || std::fputs(text, out.get()) < 0 || !out.commit()) return false;
    return vek::test::readFile(path) == text;
}

// A run of draws over the whole range takes the turn of the runs.
bool drawsWhole() {
    int *r = vekRandomIntegers(0, 999, 1000);
    const bool whole = r != nullptr;
    std::free(r);
    return whole;
}

// Two threads fork at once, in a loop, as a threaded server's workers do: glibc runs the fork
// handlers of both forks side by side, so each lock is taken for one fork while the other fork
// waits for it. Every child takes each lock (a write by name, a draw, a product) and every fork
// returns; afterwards the parent takes them all. A fork that ended another's hold, or kept one for
// ever, hangs a fork or the first call after them, and the case is killed after 60 s.
TEST(ForkDeathTest, FromTwoThreadsAtOnceEachGivesBackWhatItTook) {
    EXPECT_EXIT(
        {
            const int status = vek::test::inChild(
                [] {
                    vek::test::ScratchDir dir;
                    constexpr int kForks = 200;
                    std::atomic<int> failed{0};
                    auto forkLoop = [&](int id) {
                        const std::string path = dir / ("child" + std::to_string(id) + ".txt");
                        for (int i = 0; i < kForks; i++) {
                            std::fflush(nullptr);
                            const pid_t child = fork();
                            if (child == 0) _exit(writeAndRead(path, "child") && drawsWhole() && smallProduct() ? 0 : 4);
                            if (vek::test::endOf(child, 30) != 0) failed++;
                        }
                    };
                    std::thread a(forkLoop, 0), b(forkLoop, 1);
                    a.join();
                    b.join();
                    if (failed != 0) {
                        std::fprintf(stderr, "%d children failed\n", failed.load());
                        return 2;
                    }
                    return writeAndRead(dir / "parent.txt", "parent") && drawsWhole() && smallProduct() ? 0 : 3;
                },
                60);
            if (status != 0) std::fprintf(stderr, "the case ended with %d\n", status);
            std::exit(status == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A call that a signal handler interrupts inside one of the library's locks, on the same thread.
struct Interrupted {
    const char *lock;
    // Whether the calling thread holds the lock: the handler forks only there.
    bool (*heldHere)();
    // Makes SIGALRM come while the thread is inside the lock.
    void (*arrange)();
    // The call, in the process and in the child that returns from the handler: whether it went right.
    bool (*call)();
    // The error with which the library refuses the call made inside the handler, and its name.
    const char *function, *refusal;
};

void PrintTo(const Interrupted &c, std::ostream *os) { *os << c.lock; }

// A signal every millisecond, while a run of draws holds its turn for several hundred.
void alarmEveryMillisecond() {
    const itimerval every = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
}

// The BLAS maps its first work buffer under its lock: the signal comes there, twice.
void alarmWhileMapping() {
    vek::detail::setWorkBufferRefusal([] {
        raise(SIGALRM);
        raise(SIGALRM);
        return false;
    });
}

// Draws 50,000 of 100,000 numbers: whether they are distinct and in the range.
bool drawMany() {
    int *r = vekRandomIntegers(0, 99999, 50000);
    std::vector<char> seen(100000, 0);
    bool right = r != nullptr;
    for (int i = 0; right && i < 50000; i++) {
        right = r[i] >= 0 && r[i] < 100000 && seen[static_cast<std::size_t>(r[i])]++ == 0;
    }
    std::free(r);
    return right;
}

const std::vector<Interrupted> &interruptedCalls() {
    static const auto *table = new std::vector<Interrupted>{
        {"random_runs", vek::detail::randomRunHeldHere, alarmEveryMillisecond, drawMany, "vekRandomIntegers",
         "A draw cannot start inside a draw of the same thread"},
        {"blas_buffers", vek::detail::blasBuffersHeldHere, alarmWhileMapping, smallProduct, "blas_memory_alloc",
         "A call of the BLAS cannot take a work buffer while its thread is handing one out"},
    };
    return *table;
}

// The case at hand, and what the handler did: written by the handler, read by the code it
// interrupted once it has returned.
const Interrupted *g_case = nullptr;
volatile sig_atomic_t g_forks = 0;
volatile sig_atomic_t g_inChild = 0;
pid_t g_children[2] = {-1, -1};

// The library's refusal in the child that calls it inside the handler ends that child: 0 when it
// is the one expected.
void refusedAsExpected(const char *function, const char *message) {
    const bool expected = std::strcmp(function, g_case->function) == 0 &&
                          std::strncmp(message, g_case->refusal, std::strlen(g_case->refusal)) == 0;
    _exit(expected ? 0 : 7);
}

void forkHere(int) {
    if (g_inChild != 0 || g_forks >= 2 || !g_case->heldHere()) return;
    const int k = g_forks;
    const pid_t child = fork();
    if (child > 0) {
        g_children[k] = child;
        g_forks = k + 1;
        return;
    }
    if (child < 0) return;
    if (k == 0) {
        g_inChild = 1; // goes on with the interrupted call
        return;
    }
    vek::detail::setFatalHook(refusedAsExpected);
    g_case->call();
    _exit(8); // the call went through
}

class SignalForkDeathTest : public testing::TestWithParam<Interrupted> {};

TEST_P(SignalForkDeathTest, FromAHandlerThatInterruptedTheHolderGoesThrough) {
    g_case = &GetParam();
    EXPECT_EXIT(
        {
            // The whole case in a child, so that a fork that waits for ever is ended.
            const int status = vek::test::inChild(
                [] {
                    struct sigaction action = {};
                    action.sa_handler = forkHere;
                    action.sa_flags = SA_RESTART;
                    sigaction(SIGALRM, &action, nullptr);
                    g_case->arrange();
                    const bool right = g_case->call();
                    const itimerval none = {};
                    setitimer(ITIMER_REAL, &none, nullptr);
                    // The child that returned from the handler: the interrupted call ended, and the
                    // next one goes through.
                    if (g_inChild != 0) _exit(right && g_case->call() ? 0 : 5);
                    if (g_forks < 2) {
                        std::fprintf(stderr, "the handler forked %d times inside the lock\n", g_forks);
                        return 2;
                    }
                    const int finished = vek::test::endOf(g_children[0], 60);
                    const int refused = vek::test::endOf(g_children[1], 60);
                    if (!right || finished != 0 || refused != 0) {
                        std::fprintf(stderr, "call %s, the child that went on %d, the one that called again %d\n",
                                     right ? "right" : "wrong", finished, refused);
                        return 3;
                    }
                    return 0;
                },
                120);
            if (status != 0) std::fprintf(stderr, "the case ended with %d\n", status);
            std::exit(status == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Library, SignalForkDeathTest, testing::ValuesIn(interruptedCalls()),
                         [](const testing::TestParamInfo<Interrupted> &info) { return std::string(info.param.lock); });

} // namespace

} // namespace forks
