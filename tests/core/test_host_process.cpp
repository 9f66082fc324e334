// The library as a host program sees it: this program links the shared object, as programs do, and
// the system's OpenBLAS of its own. What the library does inside a call leaves the program's own
// state as it was: a failed allocation of the program's code is still std::bad_alloc after any
// number of library calls (and a handler the program installed first is kept and called), and
// the program's OpenBLAS keeps the thread count the program gives it while library calls run.
//
// A program may fork after library calls, as Python's multiprocessing does: the child's calls
// finish, with the parent's results.
//
// Each allocation case runs in a fresh child (a death test), so that "before the first library
// call" holds. Under AddressSanitizer, whose operator new reports a failure and aborts instead of
// calling the new-handler, the program's failed allocation is played as operator new plays it:
// the handler installed, called from the program's own code, must throw std::bad_alloc (or there
// must be none, and operator new throws).
#include <cblas.h>
#include <dirent.h>
#include <dlfcn.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/matrix_util.hpp"
#include "sanitizer.hpp"
#include "vekAdjacency.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekMathMorph.h"
#include "vekMatrix.h"
#include "vekMatrixOps.h"

namespace {

constexpr bool kSanitized = vek::test::kAddressSanitizer;

void *volatile kept; // an explicit call of operator new, unlike a new-expression, is never elided

// The program's own allocation of more than any machine has: true when it fails with
// std::bad_alloc; a failure that ends the process ends the child.
[[gnu::noinline]] bool hostAllocationThrows() {
    try {
        if (kSanitized) {
            const std::new_handler handler = std::get_new_handler();
            if (handler == nullptr) throw std::bad_alloc();
            handler();
            return false; // the handler returned: it claims to have made room
        }
        kept = ::operator new(std::size_t{1} << 60);
        ::operator delete(kept);
        return false;
    } catch (const std::bad_alloc &) {
        return true;
    }
}

// Library calls of several kinds: records, a product large enough for the library's OpenMP team and
// one on the calling thread, LAPACK factorisations.
void libraryCalls() {
    using vek::test::Mat;
    std::mt19937 rng(1);
    const Mat A = vek::test::randomMatrix(700, 500, rng), B = vek::test::randomMatrix(500, 600, rng);
    const Mat S = vek::test::randomMatrix(40, 40, rng);
    const Mat C(vekMultMatrices(A.get(), B.get())), D(vekMultMatrices(S.get(), S.get()));
    const Mat inv(vekPseudoInvertMatrix(S.get()));
    vekMatrix *U = nullptr, *sv = nullptr, *Vt = nullptr;
    vekSingleValueDecomp(S.get(), &U, &sv, &Vt);
    for (vekMatrix **M : {&U, &sv, &Vt}) vekDestroyMatrix(M);
    vekImage *img = vekCreateImage(1024, 1024, 1);
    vekImage *copy = vekCopyImage(img);
    vekDestroyImage(&img);
    vekDestroyImage(&copy);
}

// The program's failed allocations before and after library calls, on its main thread, on another
// thread and in its own OpenMP workers (the threads that also run the library's loops); ends the
// process with 0 when every one threw std::bad_alloc, or with the number of the first that did not.
[[noreturn]] void failHostAllocationsAroundLibraryCalls() {
    if (!hostAllocationThrows()) std::exit(2);
    libraryCalls();
    if (!hostAllocationThrows()) std::exit(3);
    libraryCalls();
    bool other = false;
    std::thread([&] { other = hostAllocationThrows(); }).join();
    if (!other) std::exit(4);
    int workers = 0, threw = 0;
#pragma omp parallel num_threads(2) reduction(+ : workers, threw)
    {
        workers++;
        threw += hostAllocationThrows() ? 1 : 0;
    }
    std::exit(threw == workers ? 0 : 5);
}

TEST(HostAllocation, FailsWithBadAllocBeforeAndAfterLibraryCalls) {
    EXPECT_EXIT(failHostAllocationsAroundLibraryCalls(), ::testing::ExitedWithCode(0), "");
}

TEST(HostAllocation, AHandlerInstalledFirstIsKeptAndCalled) {
    EXPECT_EXIT(
        {
            std::set_new_handler([] { std::exit(7); });
            const std::new_handler own = std::get_new_handler();
            libraryCalls();
            if (std::get_new_handler() != own) std::exit(8);
            hostAllocationThrows(); // calls the program's handler, which exits with 7
            std::exit(9);
        },
        ::testing::ExitedWithCode(7), "");
}

// The OpenBLAS this program runs is the threaded build it was linked with, from that build's own
// folder, and its thread setting takes effect: without both, the reads below could not tell a
// library that moves the count from a host BLAS that ignores it.
void expectHostBlasWhoseCountCanBeSet() {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&openblas_set_num_threads), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const std::string path = info.dli_fname, dir = VEK_TEST_HOST_OPENBLAS_DIR "/";
    EXPECT_EQ(path.compare(0, dir.size(), dir), 0) << "the host OpenBLAS was loaded from " << path;
    openblas_set_num_threads(3);
    ASSERT_EQ(openblas_get_num_threads(), 3) << "the host OpenBLAS (" << path << ") ignores its thread setting";
}

// A thread of the program reads its OpenBLAS's thread count over and over while library calls run
// on another, and the program changes that count meanwhile: every read finds the count the program
// set last, and the library never takes or gives back a count of its own.
TEST(HostBlas, ThreadCountStaysTheProgramsDuringLibraryCalls) {
    const int saved = openblas_get_num_threads();
    expectHostBlasWhoseCountCanBeSet();
    if (HasFatalFailure()) return;
    std::atomic<int> wanted{3};
    openblas_set_num_threads(wanted);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, wrong{0};
    std::thread library([&] {
        for (int i = 0; i < 6; i++) libraryCalls();
        done = true;
    });
    int next = 2;
    while (!done) {
        const int w = wanted;
        for (int k = 0; k < 2000; k++) {
            if (openblas_get_num_threads() != w) wrong++;
            reads++;
        }
        next = next == 2 ? 5 : 2;
        wanted = next;
        openblas_set_num_threads(next);
    }
    library.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(wrong, 0) << "of " << reads << " reads";
    EXPECT_EQ(openblas_get_num_threads(), wanted.load());
    openblas_set_num_threads(saved);
}

// The threads of this process.
int threadsOfProcess() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The bytes of what three entries that run on the library's team give: the dilation and the
// multiband copy of a 1024 x 1024 image and the product of two 1024 x 1024 matrices.
std::string teamResults() {
    vekImage *img = vekCreateImage(1024, 1024, 1);
    for (int p = 0; p < img->n; p++) img->val[p] = static_cast<int>((static_cast<unsigned>(p) * 2654435761u) >> 24);
    vekAdjRel *A = vekCircular(3.0f);
    vekImage *dilated = vekDilate(img, A, nullptr);
    vekMImage *bands = vekImageToMImage(img, GRAY_CSPACE);
    std::mt19937 rng(5);
    const vek::test::Mat X = vek::test::randomMatrix(1024, 1024, rng), Y = vek::test::randomMatrix(1024, 1024, rng);
    const vek::test::Mat Z(vekMultMatrices(X.get(), Y.get()));
    std::string out(reinterpret_cast<const char *>(dilated->val), sizeof(int) * dilated->n);
    out.append(reinterpret_cast<const char *>(bands->data->val), sizeof(float) * bands->n * bands->m);
    out.append(reinterpret_cast<const char *>(Z->val), sizeof(float) * Z->n);
    vekDestroyMImage(&bands);
    vekDestroyImage(&dilated);
    vekDestroyAdjRel(&A);
    vekDestroyImage(&img);
    return out;
}

// Runs work() in a forked child and waits for it up to `seconds`: the child's exit status, or -1
// when it had not ended by then (it is killed).
int inChild(const std::function<int()> &work, int seconds) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(work());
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

// Ends the death-test child with 1 and `what` on standard error unless status is 0.
void expectEnded(int status, const char *what) {
    if (status == 0) return;
    std::fprintf(stderr, "%s: %s %d\n", what, status == -1 ? "no end within the time, killed" : "status", status);
    std::exit(1);
}

// A process forks before the library's team has run and after: both children finish their calls
// with the parent's results, and so does a child of the second child. A child whose call hangs
// (as it would in GNU OpenMP's pool, which a fork does not carry over) is killed after 60 s and
// fails the case. The child forked first may start a team of its own.
TEST(HostFork, ChildrenFinishTheirCallsBeforeAndAfterTheLibrarysTeamRan) {
    EXPECT_EXIT(
        {
            omp_set_num_threads(4);
            expectEnded(inChild([] { return teamResults().empty() || threadsOfProcess() < 2 ? 3 : 0; }, 60),
                        "a child forked before the team ran, running its own");
            const std::string expected = teamResults();
            if (threadsOfProcess() < 2) {
                std::fprintf(stderr, "the parent's calls ran no team\n");
                std::exit(2);
            }
            expectEnded(inChild(
                            [&] {
                                if (teamResults() != expected) return 4;
                                return inChild([&] { return teamResults() == expected ? 0 : 5; }, 60);
                            },
                            120),
                        "a child forked after the team ran, and its child");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
