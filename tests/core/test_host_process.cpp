// The library as a host program sees it: this program links the shared object, as programs do, and
// the system's OpenBLAS of its own. What the library does inside a call leaves the program's own
// state as it was: a failed allocation of the program's code is still std::bad_alloc after any
// number of library calls (and a handler the program installed first is kept and called), and
// the program's OpenBLAS keeps the thread count the program gives it while library calls run.
//
// A program may fork after library calls, as Python's multiprocessing does: the child's calls
// finish, with the parent's results, also while another thread of the parent writes records to a
// file of its own. Its fork handlers, registered before its first library call, may call the
// library.
//
// A host that loads the library with dlopen (host_loads.cpp, run from here) may load and close it
// again and again, also after the library's team ran (it stays loaded), and may fork from a signal
// handler during a fork, with the library's locks free afterwards.
//
// A host may ignore SIGCHLD or reap its children in a handler of its own: the programs the library
// runs are judged as they ended, not failed for a status the host took.
//
// Each allocation case runs in a fresh child (a death test), so that "before the first library
// call" holds. Under AddressSanitizer, whose operator new reports a failure and aborts instead of
// calling the new-handler, the program's failed allocation is played as operator new plays it:
// the handler installed, called from the program's own code, must throw std::bad_alloc (or there
// must be none, and operator new throws).
#include <cblas.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "core/matrix_util.hpp"
#include "sanitizer.hpp"
#include "vekAdjacency.h"
#include "vekCSV.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekFile.h"
#include "vekImage.h"
#include "vekImageFile.h"
#include "vekMImage.h"
#include "vekMathMorph.h"
#include "vekMatrix.h"
#include "vekMatrixOps.h"
#include "vekOS.h"

// Set where the leak check of the process's exit cannot be made: in a child forked while another
// thread of its parent was at work (the memory that thread held, reached from its stack alone,
// which the child does not have, would count as lost), and in a process whose later children go to
// a pid namespace that has ended (the check's own helper is such a child, and cannot start).
bool g_skipLeakCheck = false;
extern "C" int __lsan_is_turned_off();
extern "C" int __lsan_is_turned_off() { return g_skipLeakCheck ? 1 : 0; }

namespace {

using vek::test::endOf;
using vek::test::inChild;
using vek::test::threadsOfProcess;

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

// Whether the folder holds a temporary of a file being written (".<name>.XXXXXX").
bool temporaryIn(const std::string &dir) {
    bool found = false;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) found = found || (e->d_name[0] == '.' && std::strlen(e->d_name) > 2);
        closedir(d);
    }
    return found;
}

// A thread writes a NIfTI-gz image, a CSV table and a timer log by name, three times, while the
// main thread forks a child whenever a temporary of those files exists. The children end by exit
// (whose handlers run), by a library error (reading a file that does not exist, as a child that
// reads untrusted files apart meets one) and by _exit. The parent's writes all succeed (a failed
// one ends the process with 255 and its message), and its files read back whole.
[[noreturn]] void writeWhileChildrenFork() {
    char tmpl[] = "/tmp/vek-host-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::exit(3);
    const std::string dir = tmpl, image = dir + "/fw.nii.gz", table = dir + "/t.csv", log = dir + "/t.log";
    vekImage *img = vekCreateImage(160, 160, 48);
    for (int p = 0; p < img->n; p++) img->val[p] = static_cast<int>((static_cast<unsigned>(p) * 2654435761u) >> 20);
    vekCSV *csv = vekCreateCSV(4000, 8);
    for (long r = 0; r < csv->nrows; r++) {
        for (long c = 0; c < csv->ncols; c++) std::snprintf(csv->data[r][c], 32, "%ld", r * 31 + c);
    }
    constexpr int kRounds = 3;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < kRounds; round++) {
            vekWriteImageByExt(img, "%s", image.c_str());
            vekWriteCSV(csv, table.c_str(), ',');
            vekWriteTimerToFile(log.c_str(), "round", vekTic());
        }
        done = true;
    });
    int forks = 0;
    while (!done) {
        if (!temporaryIn(dir)) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        const int how = forks++ % 3;
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = fork();
        if (child == 0) {
            g_skipLeakCheck = true;
            if (how == 0) std::exit(0);
            if (how == 1) vekReadImageByExt("/nonexistent.png");
            _exit(0);
        }
        // The child's status is its own (255 after its error); that it ends is what counts.
        if (endOf(child, 60) == -1) {
            std::fprintf(stderr, "a child forked while a temporary existed did not end\n");
            _exit(4);
        }
    }
    writer.join();
    vekImage *back = vekReadImageByExt("%s", image.c_str());
    vekCSV *rows = vekReadCSV(table.c_str(), ',');
    bool whole = back->n == img->n && std::equal(img->val, img->val + img->n, back->val) &&
                 rows->nrows == csv->nrows && rows->ncols == csv->ncols;
    for (long r = 0; whole && r < csv->nrows; r++) {
        for (long c = 0; c < csv->ncols; c++) whole = whole && std::strcmp(rows->data[r][c], csv->data[r][c]) == 0;
    }
    int lines = 0;
    if (std::FILE *f = std::fopen(log.c_str(), "r")) {
        for (int ch; (ch = std::fgetc(f)) != EOF;) lines += ch == '\n';
        std::fclose(f);
    }
    for (const std::string &path : {image, table, log}) std::remove(path.c_str());
    rmdir(dir.c_str());
    vekDestroyImage(&back);
    vekDestroyCSV(&rows);
    vekDestroyImage(&img);
    vekDestroyCSV(&csv);
    if (!whole || lines != kRounds) {
        std::fprintf(stderr, "the files are not whole (%d log lines)\n", lines);
        std::exit(1);
    }
    if (forks < 3) {
        std::fprintf(stderr, "only %d forks while a temporary existed\n", forks);
        std::exit(2);
    }
    std::exit(0);
}

TEST(HostFork, ChildrenLeaveTheFilesAnotherThreadWrites) {
    EXPECT_EXIT(writeWhileChildrenFork(), ::testing::ExitedWithCode(0), "");
}

// Gives the calling process a pid namespace for its next children (a user namespace too when it is
// not root): 0, or the errno of the step that was refused.
int ownPidNamespace() {
    if (geteuid() == 0) return unshare(CLONE_NEWPID) == 0 ? 0 : errno;
    const std::string uid = "0 " + std::to_string(geteuid()) + " 1", gid = "0 " + std::to_string(getegid()) + " 1";
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return errno;
    const auto put = [](const char *file, const std::string &text) {
        const int fd = open(file, O_WRONLY);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uid) || !put("/proc/self/gid_map", gid))
        return errno != 0 ? errno : EPERM;
    return 0;
}

// Makes the next process this one forks get `pid` in its pid namespace: 0, or why not.
int nextPidWillBe(pid_t pid) {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0) return errno;
    const std::string text = std::to_string(pid - 1);
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    close(fd);
    return ok ? 0 : err;
}

// Whether this process may stage a process id that comes back in a pid namespace of its own, tried
// in a child; why not, otherwise.
bool canReusePids(std::string *why) {
    return vek::test::canInChild(
        [] {
            if (const int err = ownPidNamespace()) return err;
            const pid_t init = fork();
            if (init == 0) _exit(nextPidWillBe(5));
            int status = 0;
            return init > 0 && waitpid(init, &status, 0) == init && WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
        },
        "no pid namespace of its own whose next pid may be set", why);
}

// A daemon's process id comes back: in a pid namespace of its own, the process P (pid 2) runs the
// library's team, forks C and ends; C makes the namespace's next pid 2 and forks W, which gets P's
// id. W's calls finish, with P's results: it was forked after the team ran, whatever its id. A W
// whose call hangs is killed after 60 s and fails the case.
TEST(HostFork, AChildThatGetsTheTeamsProcessIdBackFinishes) {
    std::string why;
    if (!canReusePids(&why)) GTEST_SKIP() << why;
    EXPECT_EXIT(
        {
            omp_set_num_threads(4);
            g_skipLeakCheck = true;
            if (const int err = ownPidNamespace()) {
                std::fprintf(stderr, "pid namespace: %s\n", std::strerror(err));
                std::exit(3);
            }
            // The namespace's init (pid 1) waits for P and then for C, whose status it ends with.
            expectEnded(inChild(
                            [] {
                                std::fflush(nullptr);
                                const pid_t p = fork();
                                if (p == 0) {
                                    const std::string expected = teamResults();
                                    if (getpid() != 2 || threadsOfProcess() < 2) _exit(6);
                                    std::fflush(nullptr);
                                    const pid_t c = fork();
                                    if (c == 0) {
                                        while (kill(2, 0) == 0 || errno != ESRCH) {
                                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                        }
                                        if (nextPidWillBe(2) != 0) _exit(7);
                                        _exit(inChild(
                                            [&] {
                                                if (getpid() != 2) return 8;
                                                return teamResults() == expected ? 0 : 5;
                                            },
                                            60));
                                    }
                                    _exit(c > 0 ? 0 : 9);
                                }
                                int status = 0;
                                if (p < 0 || waitpid(p, &status, 0) != p || !WIFEXITED(status) ||
                                    WEXITSTATUS(status) != 0) {
                                    return 10;
                                }
                                // C, now the init's child.
                                if (waitpid(-1, &status, 0) <= 0) return 11;
                                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                            },
                            120),
                        "a child given the id of the process whose team ran");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A fork while another thread is inside a product of the library: the children's products finish
// with the parent's results, whether the fork found the work buffers of the BLAS being handed out
// or not. The parent's thread multiplies into a matrix it reuses: under AddressSanitizer a fork while
// another thread allocates can leave the sanitizer's own allocator locked in the child.
TEST(HostFork, AForkWhileAnotherThreadMultipliesFinishes) {
    EXPECT_EXIT(
        {
            using vek::test::Mat;
            std::mt19937 rng(3);
            const Mat S = vek::test::randomMatrix(96, 96, rng);
            const Mat P(vekMultMatrices(S.get(), S.get()));
            const std::string expected(reinterpret_cast<const char *>(P->val), sizeof(float) * P->n);
            vekMatrix *R = vekMultMatrices(S.get(), S.get());
            std::atomic<bool> stop{false};
            std::thread multiplier([&] {
                while (!stop) vekMultMatricesInPlace(S.get(), S.get(), false, false, &R);
            });
            int status = 0;
            for (int i = 0; i < 40 && status == 0; i++) {
                status = inChild(
                    [&] {
                        const Mat Q(vekMultMatrices(S.get(), S.get()));
                        const std::string got(reinterpret_cast<const char *>(Q->val), sizeof(float) * Q->n);
                        return got == expected ? 0 : 4;
                    },
                    60);
            }
            stop = true;
            multiplier.join();
            vekDestroyMatrix(&R);
            expectEnded(status, "a child forked while another thread multiplies");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The patch records of every position of a 48 x 48 image of two bands (2116 of them), each to its
// file in `files`, all one stream.
constexpr int kRecordSide = 48, kPositions = (kRecordSide - 2) * (kRecordSide - 2);
void extractRecords(const vekMImage *mimg, const vekAdjRel *A, std::vector<std::FILE *> &files, std::FILE *fp) {
    std::fill(files.begin(), files.end(), fp);
    vekExtractSamplesOfMImages(mimg, 3, A, 1, files.data());
}

std::string contentOf(const std::string &path) {
    std::string text;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// A thread writes the patch records of an image to a regular file over and over, while the main
// thread forks 12 children, each of which writes the same records to a file of its own: every
// child finishes within 60 s with the parent's bytes (one forked while the thread was inside a
// record would wait for ever on a lock the thread held), and the thread's file holds whole runs.
// A child allocates nothing but what the library's call does, which the main thread's allocator
// cache holds since its own call: under AddressSanitizer, a child that refills that cache can find
// the sanitizer's allocator locked by the other thread.
[[noreturn]] void writeRecordsWhileChildrenFork() {
    char tmpl[] = "/tmp/vek-records-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::exit(3);
    const std::string dir = tmpl, path = dir + "/records.bin";
    vekMImage *mimg = vekCreateMImage(kRecordSide, kRecordSide, 1, 2);
    for (long i = 0; i < mimg->data->n; i++) mimg->data->val[i] = static_cast<float>(i % 251) * 0.5f;
    vekAdjRel *A = vekCircular(1.5f);
    std::vector<std::FILE *> files(kPositions);
    std::FILE *first = std::fopen((dir + "/first.bin").c_str(), "wb");
    if (first == nullptr) std::exit(3);
    extractRecords(mimg, A, files, first);
    std::fclose(first);
    const std::string expected = contentOf(dir + "/first.bin");
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
    std::thread writer([&] {
        std::vector<std::FILE *> own(kPositions);
        std::FILE *fp = std::fopen(path.c_str(), "wb");
        if (fp == nullptr) std::exit(3);
        while (!stop) {
            std::rewind(fp);
            extractRecords(mimg, A, own, fp);
            std::fflush(fp);
            runs++;
        }
        std::fclose(fp);
    });
    while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    static char buffer[1 << 16];
    std::vector<pid_t> children;
    for (int i = 0; i < 12; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 4)));
        std::FILE *fp = std::fopen((dir + "/child" + std::to_string(i) + ".bin").c_str(), "wb");
        if (fp == nullptr) std::exit(3);
        std::setvbuf(fp, buffer, _IOFBF, sizeof buffer);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            extractRecords(mimg, A, files, fp);
            _exit(std::fflush(fp) == 0 ? 0 : 4);
        }
        std::fclose(fp);
        children.push_back(child);
    }
    // Each child has 60 s from the last fork.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int hung = 0, wrong = 0;
    for (std::size_t i = 0; i < children.size(); i++) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        const int status = endOf(children[i], std::max(1, static_cast<int>(left.count())));
        const std::string mine = dir + "/child" + std::to_string(i) + ".bin";
        hung += status == -1;
        wrong += status != -1 && (status != 0 || contentOf(mine) != expected);
        std::remove(mine.c_str());
    }
    stop = true;
    writer.join();
    const bool whole = contentOf(path) == expected;
    for (const char *name : {"/records.bin", "/first.bin"}) std::remove((dir + name).c_str());
    rmdir(tmpl);
    vekDestroyAdjRel(&A);
    vekDestroyMImage(&mimg);
    if (hung != 0 || wrong != 0 || !whole) {
        std::fprintf(stderr, "%d children hung, %d wrote other bytes; the thread's file %s (%d runs)\n", hung,
                     wrong, whole ? "is whole" : "is not whole", runs.load());
        std::exit(1);
    }
    std::exit(0);
}

TEST(HostFork, ChildrenWritePatchRecordsWhileAnotherThreadWritesThem) {
    EXPECT_EXIT(writeRecordsWhileChildrenFork(), ::testing::ExitedWithCode(0), "");
}

// ---- A program's fork handlers that call the library

// Whether a draw of 10 numbers of 0..99 gives distinct numbers of the range.
bool drawsRight() {
    int *r = vekRandomIntegers(0, 99, 10);
    bool right = r != nullptr;
    for (int i = 0; right && i < 10; i++) {
        right = r[i] >= 0 && r[i] < 100 && std::count(r, r + 10, r[i]) == 1;
    }
    std::free(r);
    return right;
}

// Whether a product of two 600 x 600 matrices, large enough for the library's team, is right.
bool productRight() {
    constexpr int kSide = 600;
    vekMatrix *A = vekCreateMatrix(kSide, kSide), *B = vekCreateMatrix(kSide, kSide);
    std::fill(A->val, A->val + A->n, 0.5f);
    std::fill(B->val, B->val + B->n, 0.25f);
    vekMatrix *C = vekMultMatrices(A, B);
    const bool right = std::all_of(C->val, C->val + C->n, [](float v) { return v == kSide * 0.125f; });
    vekDestroyMatrix(&C);
    vekDestroyMatrix(&B);
    vekDestroyMatrix(&A);
    return right;
}

// What the program's handlers found, each in its own process.
bool g_prepareRight = false, g_parentRight = false, g_childRight = false;
char g_noteDir[] = "/tmp/vek-note-XXXXXX";

// A note written by name, and whether it reads back.
bool writesANote() {
    const std::string text = "note of " + std::to_string(getpid());
    vekWriteStringToFile(text.c_str(), "%s/note-%d.txt", g_noteDir, static_cast<int>(getpid()));
    char *back = vekReadFileAsString("%s/note-%d.txt", g_noteDir, static_cast<int>(getpid()));
    const bool right = back != nullptr && text == back;
    std::free(back);
    return right;
}

struct ProgramHandlers {
    const char *name;
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

void PrintTo(const ProgramHandlers &h, std::ostream *os) { *os << h.name; }

const std::vector<ProgramHandlers> &programHandlers() {
    static const auto *table = new std::vector<ProgramHandlers>{
        {"prepare_draws", [] { g_prepareRight = drawsRight(); }, nullptr, nullptr},
        {"parent_draws", nullptr, [] { g_parentRight = drawsRight(); }, nullptr},
        {"child_draws", nullptr, nullptr, [] { g_childRight = drawsRight(); }},
        {"child_multiplies", nullptr, nullptr, [] { g_childRight = productRight(); }},
        {"child_writes_a_file", nullptr, nullptr, [] { g_childRight = writesANote(); }},
    };
    return *table;
}

class ProgramForkHandlers : public testing::TestWithParam<ProgramHandlers> {};

// The program registers its handlers before its first call of the library, makes its first calls,
// then forks: the fork returns, each handler's call gives its result, and the child ends within
// 60 s (its product on the calling thread).
// The library's own handler, registered at its load, runs nearest the fork, inside the program's:
// registered at its first call it would come after them, and take its locks before the program's
// prepare handler (and free them after the program's parent and child handlers) ran. The case runs
// in a child of its own, so that a fork that waits for ever is ended.
TEST_P(ProgramForkHandlers, MayCallTheLibrary) {
    const ProgramHandlers &h = GetParam();
    EXPECT_EXIT(
        {
            const int status = inChild(
                [&] {
                    if (mkdtemp(g_noteDir) == nullptr) return 3;
                    if (pthread_atfork(h.prepare, h.parent, h.child) != 0) return 3;
                    // The program's first calls of the library, after its handlers: a draw, and a
                    // product on the library's team, whose pool a child does not have.
                    if (!drawsRight() || !productRight()) return 3;
                    const int child = inChild([&] { return h.child == nullptr || g_childRight ? 0 : 4; }, 60);
                    if (DIR *d = opendir(g_noteDir)) {
                        while (const dirent *e = readdir(d)) {
                            if (e->d_name[0] != '.') std::remove((std::string(g_noteDir) + "/" + e->d_name).c_str());
                        }
                        closedir(d);
                    }
                    rmdir(g_noteDir);
                    if (child != 0) {
                        std::fprintf(stderr, "the child ended with %d\n", child);
                        return 4;
                    }
                    if (h.prepare != nullptr && !g_prepareRight) return 5;
                    if (h.parent != nullptr && !g_parentRight) return 6;
                    return 0;
                },
                120);
            if (status != 0) std::fprintf(stderr, "the case ended with %d\n", status);
            std::exit(status == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramForkHandlers, testing::ValuesIn(programHandlers()),
                         [](const testing::TestParamInfo<ProgramHandlers> &info) {
                             return std::string(info.param.name);
                         });

// ---- A host that ignores or reaps SIGCHLD

// What a host does with SIGCHLD before its calls: ignore it, as daemons do (the system then discards
// the statuses of its children), or wait for every child that has ended in a handler
// (waitpid(-1, WNOHANG)), as servers that reap their workers do, without SA_RESTART.
struct ChildSignal {
    const char *name;
    void (*handler)(int);
};

void PrintTo(const ChildSignal &c, std::ostream *os) { *os << c.name; }

void reapEveryChild(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

const ChildSignal kChildSignals[] = {{"ignored", SIG_IGN}, {"reaped", reapEveryChild}};

void setChildSignal(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
}

// Ends the death-test child with `code` and `what` on standard error.
[[noreturn]] void failWith(int code, const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(code);
}

class HostChildSignal : public testing::TestWithParam<ChildSignal> {};

// A program that ends well returns, whoever takes its status: a command through the shell, and
// ImageMagick's convert writing a colour JPEG (the converter is judged by the file it makes). The
// host's disposition is as it set it afterwards.
TEST_P(HostChildSignal, AProgramThatEndsWellReturns) {
    const ChildSignal &c = GetParam();
    ASSERT_EQ(access("/usr/bin/convert", X_OK), 0) << "no /usr/bin/convert (package imagemagick)";
    EXPECT_EXIT(
        {
            setenv("PATH", "/usr/bin:/bin", 1);
            setChildSignal(c.handler);
            vekRunProgram("true", "%s", "");
            char dir[] = "/tmp/vek-sigchld-XXXXXX";
            if (mkdtemp(dir) == nullptr) failWith(3, "no scratch folder");
            const std::string jpeg = std::string(dir) + "/c.jpg";
            vekImage *img = vekCreateColorImage(16, 8, 1, 8);
            for (int p = 0; p < img->n; p++) img->val[p] = (p * 13) % 256;
            vekWriteImageByExt(img, "%s", jpeg.c_str());
            vekDestroyImage(&img);
            std::string head(3, '\0');
            if (std::FILE *f = std::fopen(jpeg.c_str(), "rb")) {
                head.resize(std::fread(head.data(), 1, 3, f));
                std::fclose(f);
            }
            std::remove(jpeg.c_str());
            rmdir(dir);
            if (head != "\xFF\xD8\xFF") failWith(4, "no JPEG written");
            struct sigaction now {};
            sigaction(SIGCHLD, nullptr, &now);
            if (now.sa_handler != c.handler) failWith(5, "the disposition of SIGCHLD changed");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A program that fails still ends the process with the library's error.
TEST_P(HostChildSignal, AProgramThatFailsIsAnError) {
    const ChildSignal &c = GetParam();
    EXPECT_EXIT(
        {
            setChildSignal(c.handler);
            vekRunProgram("false", "%s", "");
            std::exit(0);
        },
        ::testing::ExitedWithCode(255),
        "Error in vekRunProgram: \nSystem command error executing program false. Try to compile it");
}

INSTANTIATE_TEST_SUITE_P(Host, HostChildSignal, testing::ValuesIn(kChildSignals),
                         [](const testing::TestParamInfo<ChildSignal> &info) {
                             return std::string(info.param.name);
                         });

// A server whose main thread reaps its children in a SIGCHLD handler while another thread runs 200
// programs through the library (a command through the shell, and now and then a converter reading
// an image): every call returns.
TEST(HostChildSignalThreads, AThreadRunsProgramsWhileAnotherReaps) {
    ASSERT_EQ(access("/usr/bin/convert", X_OK), 0) << "no /usr/bin/convert (package imagemagick)";
    EXPECT_EXIT(
        {
            setenv("PATH", "/usr/bin:/bin", 1);
            char dir[] = "/tmp/vek-reaped-XXXXXX";
            if (mkdtemp(dir) == nullptr) failWith(3, "no scratch folder");
            const std::string pgm = std::string(dir) + "/g.pgm";
            vekImage *img = vekCreateImage(8, 8, 1);
            for (int p = 0; p < img->n; p++) img->val[p] = p;
            vekWriteImageByExt(img, "%s", pgm.c_str());
            setChildSignal(reapEveryChild);
            std::atomic<bool> done{false};
            std::atomic<int> wrong{0};
            std::thread programs([&] {
                sigset_t child;
                sigemptyset(&child);
                sigaddset(&child, SIGCHLD);
                pthread_sigmask(SIG_BLOCK, &child, nullptr);
                for (int i = 0; i < 200; i++) {
                    if (i % 20 != 0) {
                        vekRunProgram("true", "%s", "");
                        continue;
                    }
                    vekImage *back = vekReadImageAsP5("%s", pgm.c_str());
                    wrong += back->n != img->n || !std::equal(img->val, img->val + img->n, back->val);
                    vekDestroyImage(&back);
                }
                done = true;
            });
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            programs.join();
            vekDestroyImage(&img);
            std::remove(pgm.c_str());
            rmdir(dir);
            std::exit(wrong == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- A host that loads the library with dlopen

// A scratch folder for a host program's run: files/, the folder it works in, and beside it the
// file that takes what it prints. Removed, with what is in it, at the end.
class HostRun {
  public:
    HostRun() {
        char tmpl[] = "/tmp/vek-host-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        root_ = tmpl;
        if (mkdir(files().c_str(), 0700) != 0) std::abort();
    }
    ~HostRun() {
        for (const std::string &dir : {files(), root_}) {
            for (const std::string &name : namesIn(dir)) std::remove((dir + "/" + name).c_str());
        }
        rmdir(files().c_str());
        rmdir(root_.c_str());
    }
    HostRun(const HostRun &) = delete;
    HostRun &operator=(const HostRun &) = delete;

    std::string files() const { return root_ + "/files"; }
    std::string file(const std::string &name) const { return files() + "/" + name; }

    // Runs `program` with `args`, descriptor 1 closed when `closedStdout`: its exit status (as
    // endOf gives it, within 60 s); what it printed on standard error (and standard output) in
    // *printed.
    int run(const char *program, const std::vector<std::string> &args, std::string *printed,
            bool closedStdout = false) const {
        const std::string out = root_ + "/printed";
        std::vector<char *> argv{const_cast<char *>(program)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
            if (closedStdout) close(STDOUT_FILENO);
            execv(program, argv.data());
            _exit(127);
        }
        const int status = endOf(child, 60);
        *printed = contentOf(out);
        return status;
    }

    // The names in `dir`, sorted, but . and ..
    static std::vector<std::string> namesIn(const std::string &dir) {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::string root_;
};

// Runs the host of tests/core/host_loads.cpp on `what` against the shared object, in a scratch
// folder: its exit status (as endOf gives it, within 60 s) and what it printed.
int runHostThatLoads(const char *what, std::string *printed) {
    const HostRun run;
    return run.run(VEK_TEST_HOST_LOADS, {what, VEK_TEST_LIBRARY, run.files()}, printed);
}

// What a host that loads the library with dlopen does (the cases of host_loads.cpp), the status it
// must end with, and what it must print (nothing when empty).
struct HostLoadCase {
    const char *name;
    int status;
    const char *said;
};

void PrintTo(const HostLoadCase &c, std::ostream *os) { *os << c.name; }

const std::vector<HostLoadCase> &hostLoadCases() {
    static const auto *table = new std::vector<HostLoadCase>{
        // Loaded and closed 40 times, drawing and writing a file by name each time: each load
        // after the first finds the library still loaded, and works.
        {"rounds", 0, "40 rounds\n"},
        // A fork inside a fork: the host's parent fork handler, registered before the load, runs
        // while the library still holds its locks, and raises a signal whose handler forks again.
        // The inner fork takes and gives back nothing of what the outer one holds, and the outer one
        // gives back what it took: the next write by name and draw return (the write used to wait
        // for ever, and the draw ended the process as a draw inside a draw).
        {"nested_fork", 0, ""},
        // The same with forks from a timer signal that lands anywhere in the host's forks, inside
        // the library's fork handlers among other places.
        {"timer_forks", 0, ""},
        // A prepare handler registered before the load runs inside the library's hold of its
        // locks: its write by name fails with the library's error at once, instead of waiting for
        // ever for the lock of the list of files being written, which its own thread holds.
        {"prepare_write", 255, "/prepare.txt: Resource deadlock avoided\n"},
        // A host that runs a team, unloads the library and goes on under a timer, 5 times: the
        // library stays loaded once loaded, so the idle members of its team never run code that
        // was unmapped (they crashed at the next signal they took), and a load after an unload
        // finds the same library and its team, not a new one with threads of its own.
        {"unload_team", 0, "5 rounds\n"},
        // An exit handler registered, and a global constructed, before the load run after the
        // library's clean-up at exit, on the exiting thread: the files they save by name are saved
        // (the clean-up used to remove every temporary made after it, so that both writes failed
        // with the library's error).
        {"exit_saves", 0, "saved by the handler\nsaved by the destructor\n"},
    };
    return *table;
}

class HostLoads : public testing::TestWithParam<HostLoadCase> {};

TEST_P(HostLoads, EndAsTheyShould) {
    const HostLoadCase &c = GetParam();
    std::string printed;
    EXPECT_EQ(runHostThatLoads(c.name, &printed), c.status) << printed;
    if (*c.said == '\0') {
        EXPECT_EQ(printed, "");
    } else {
        EXPECT_NE(printed.find(c.said), std::string::npos) << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(Host, HostLoads, testing::ValuesIn(hostLoadCases()),
                         [](const testing::TestParamInfo<HostLoadCase> &info) { return std::string(info.param.name); });

// ---- A host linked with the library: its end, a closed standard stream, a timer

// What a host of tests/core/host_exits.cpp saves as it ends: the case, and the files its folder
// must then hold, each with its text (and nothing else: no temporary beside them).
struct HostSavesCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;
};

void PrintTo(const HostSavesCase &c, std::ostream *os) { *os << c.name; }

const std::vector<HostSavesCase> &hostSavesCases() {
    static const auto *table = new std::vector<HostSavesCase>{
        // An exit handler registered before the first write saves its file (the library's
        // clean-up, registered at that write, used to run first and remove the temporary).
        {"exit_handler", {{"first.txt", "first"}, {"state.txt", "saved from an exit handler"}}},
        // A global's destructor saves its file.
        {"global_destructor", {{"first.txt", "first"}, {"global.txt", "saved from a destructor"}}},
        // An exit handler that stops a thread writing files by name, and waits for it: the write
        // under way ends whole, and so does the last the thread makes once told to stop.
        {"joined_writer", {{"last.txt", "the last one"}, {"loop.txt", std::string(1 << 20, 'w')}}},
    };
    return *table;
}

class HostSaves : public testing::TestWithParam<HostSavesCase> {};

// Each case ends with status 0, printing nothing, and its files hold their texts; a state.txt of
// old text that was there before is replaced.
TEST_P(HostSaves, AsItEnds) {
    const HostSavesCase &c = GetParam();
    const HostRun run;
    {
        std::FILE *old = std::fopen(run.file("state.txt").c_str(), "w");
        ASSERT_NE(old, nullptr);
        std::fputs("old state", old);
        std::fclose(old);
    }
    std::string printed;
    EXPECT_EQ(run.run(VEK_TEST_HOST_EXITS, {c.name, run.files()}, &printed), 0) << printed;
    EXPECT_EQ(printed, "");
    std::vector<std::string> expected;
    for (const auto &[name, text] : c.files) {
        expected.push_back(name);
        EXPECT_EQ(contentOf(run.file(name)), text) << name;
    }
    if (std::none_of(c.files.begin(), c.files.end(), [](const auto &f) { return f.first == "state.txt"; })) {
        expected.push_back("state.txt");
        EXPECT_EQ(contentOf(run.file("state.txt")), "old state");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(HostRun::namesIn(run.files()), expected);
}

INSTANTIATE_TEST_SUITE_P(Host, HostSaves, testing::ValuesIn(hostSavesCases()),
                         [](const testing::TestParamInfo<HostSavesCase> &info) { return std::string(info.param.name); });

// A host calls exit while a thread of its own writes a 4 MiB file by name, over and over, at a
// different moment in each of 16 runs. The write under way is cut off: the file is the old one or
// the new one, whole, and no temporary is left beside it. The process ends with the host's status
// 0, or with the library's error on that write or on the next one that the thread begins (255,
// "Cannot write file"), when the thread reports it before the exit is over.
TEST(HostEnds, WhileAnotherThreadWritesTheFileStaysWholeAndNoTemporaryIsLeft) {
    const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
    int cut = 0;
    for (int round = 0; round < 16; round++) {
        const HostRun run;
        std::string printed;
        const std::string micros = std::to_string(round * 797 % 12000);
        const int status = run.run(VEK_TEST_HOST_EXITS, {"exit_while_writing", run.files(), micros}, &printed);
        if (status == 255) {
            cut++;
            EXPECT_NE(printed.find("Cannot write file " + run.file("big.dat")), std::string::npos) << printed;
        } else {
            EXPECT_EQ(status, 0) << "after " << micros << " us: " << printed;
        }
        const std::string big = contentOf(run.file("big.dat"));
        EXPECT_TRUE(big == a || big == b) << "after " << micros << " us: " << big.size() << " bytes";
        EXPECT_EQ(HostRun::namesIn(run.files()), std::vector<std::string>{"big.dat"}) << "after " << micros << " us";
    }
    RecordProperty("ended_by_the_cut_write", cut);
}

// A host thread writes a file by name over and over and is cancelled (pthread_cancel), 20 times at
// moments spread over a write (host_exits.cpp, cancelled_writes): as a scene, whose values are
// written inside an OpenMP region, as a .nii.gz through a gzip stream, as a PNG small enough that no
// write reaches the file before its commit, and as a text. Every thread is cancelled, the file is
// the old one or the new one, whole, after each, and no temporary is left. (The process used to
// end for the scene, "terminate called without an active exception", and to crash for the
// .nii.gz, closing a gzip stream that the unwind had left half way; a loop of PNG writes was never
// cancelled, which the case's alarm ends with 9.)
class HostCancels : public testing::TestWithParam<const char *> {};

TEST_P(HostCancels, AWriterThreadLeavesTheFileWhole) {
    const HostRun run;
    std::string printed;
    EXPECT_EQ(run.run(VEK_TEST_HOST_EXITS, {"cancelled_writes", run.files(), GetParam()}, &printed), 0) << printed;
    const std::string name = std::string("out") + GetParam();
    EXPECT_EQ(HostRun::namesIn(run.files()), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(Host, HostCancels, testing::Values(".scn", ".nii.gz", ".png", ".txt"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param + 1;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// A host started with descriptor 1 closed writes files by name, extends a timer log and writes a
// stream of vekGZipOpen, while another thread warns, prints and writes to descriptor 1: every file
// holds exactly what was written (a file given descriptor 1 used to take in the noise).
TEST(HostStreams, WithStandardOutputClosedFilesHoldWhatWasWritten) {
    const HostRun run;
    std::string printed;
    EXPECT_EQ(run.run(VEK_TEST_HOST_EXITS, {"closed_stdout", run.files()}, &printed, true), 0) << printed;
    EXPECT_EQ(printed, "");
}

// Under a timer whose signal handler does not restart calls, the library's open of a FIFO, to read
// (vekReadCSV) and to write (vekWriteStringToFile), waits for the other end through the signals
// (an interrupted open used to end in the library's error, "Interrupted system call").
TEST(HostStreams, AFifoOpenedUnderATimerWaitsForItsOtherEnd) {
    const HostRun run;
    std::string printed;
    EXPECT_EQ(run.run(VEK_TEST_HOST_EXITS, {"fifo_timer", run.files()}, &printed), 0) << printed;
}

} // namespace
