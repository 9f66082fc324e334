// The library across fork(), white box: a fork while another thread holds one of the library's
// locks gives a child in which that lock is free. Each case runs in a fresh process (a death test),
// where a thread takes the lock and keeps it for a while, and the main thread forks meanwhile; the
// child uses what the lock guards and must finish. A child that waits for the lock for ever is
// killed after 60 s and fails the case.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "core/detail/blas.hpp"
#include "core/detail/output.hpp"
#include "core/file_helpers.hpp"
#include "vekCommon.h"

namespace {

// Set by the thread that holds a lock once it holds it; read by the main thread.
std::atomic<bool> g_holding{false};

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

// A product of 64 x 64 matrices on the calling thread: the sum of its entries.
double smallProduct() {
    std::vector<double> A(64 * 64, 0.5), B(64 * 64, 0.25), C(64 * 64, 0.0);
    vek::detail::dgemm(false, false, 64, 64, 64, 1.0, A.data(), 64, B.data(), 64, 0.0, C.data(), 64);
    double sum = 0;
    for (double c : C) sum += c;
    return sum;
}

struct Held {
    const char *lock;
    // Takes the lock on the calling thread and keeps it for a while (holdAWhile, or long work).
    std::function<void()> take;
    // What a child does with what the lock guards: 0 when it went as it should.
    std::function<int()> use;
};

void PrintTo(const Held &h, std::ostream *os) { *os << h.lock; }

const std::vector<Held> &heldLocks() {
    static const auto *table = new std::vector<Held>{
        {"blas_buffers",
         [] {
             vek::detail::setWorkBufferRefusal(mapSlowlyOnce);
             smallProduct();
         },
         [] { return smallProduct() == 64.0 * 64 * 64 * 0.125 ? 0 : 4; }},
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
             int *r = vekRandomIntegers(0, 9, 10);
             const bool whole = r != nullptr;
             std::free(r);
             return whole ? 0 : 4;
         }},
    };
    return *table;
}

class ForkDeathTest : public testing::TestWithParam<Held> {};

TEST_P(ForkDeathTest, WhileAnotherThreadHoldsALockTheChildFinds) {
    const Held &h = GetParam();
    EXPECT_EXIT(
        {
            std::thread holder(h.take);
            while (!g_holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The run of draws is under way once its arrays are made.
            if (std::string(h.lock) == "random_runs") std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int status = vek::test::inChild(h.use, 60);
            holder.join();
            if (status != 0) std::fprintf(stderr, "the child ended with %d\n", status);
            std::exit(status == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Library, ForkDeathTest, testing::ValuesIn(heldLocks()),
                         [](const testing::TestParamInfo<Held> &info) { return std::string(info.param.lock); });

} // namespace
