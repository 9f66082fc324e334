#include <omp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/detail/blas.hpp"
#include "core/detail/output.hpp"
#include "core/detail/process.hpp"
#include "core/detail/recover.hpp"
#include "core/file_helpers.hpp"
#include "vek_test.hpp"
#include "vekDialog.h"
#include "vekMatrix.h"
#include "vekMatrixOps.h"
#include "vekOS.h"

namespace dialogs {

using vek::test::fatalOf;
using vek::test::stderrOf;
using vek::test::stdoutOf;

TEST(Dialog, ErrorExitsWith255AndPrintsToStderr) {
    EXPECT_EXIT(vekError("Value %d is odd", "vekFoo", 3), ::testing::ExitedWithCode(255),
                "^\nError in vekFoo: \nValue 3 is odd\n$");
}

TEST(Dialog, RecoverableWorkReturnsItsFatalErrorInsteadOfExiting) {
    using vek::detail::recoverFatal;
    std::string why = "unchanged";
    EXPECT_TRUE(recoverFatal([] {}, &why));
    EXPECT_EQ(why, "unchanged");
    EXPECT_FALSE(recoverFatal([] { vekError("Value %d is odd", "vekFoo", 3); }, &why));
    EXPECT_EQ(why, "vekFoo: Value 3 is odd");
    // An inner piece of work fails alone; once the outer one ends, errors are fatal again.
    bool went_on = false;
    EXPECT_TRUE(recoverFatal(
        [&] {
            EXPECT_FALSE(recoverFatal([] { vekError("inner", "vekFoo"); }, nullptr));
            went_on = true;
        },
        &why));
    EXPECT_TRUE(went_on);
    EXPECT_EQ(fatalOf([] { vekError("later", "vekFoo"); }), "vekFoo: later");
    // Each thread of a team recovers its own work.
    int recovered = 0;
#pragma omp parallel num_threads(2) reduction(+ : recovered)
    recovered += recoverFatal([] { vekError("worker", "vekFoo"); }, nullptr) ? 0 : 1;
    EXPECT_EQ(recovered, 2);
    // An error inside a parallel region that the work opens cannot unwind out of it: it ends the
    // process as usual.
    const auto inRegion = [] {
#pragma omp parallel num_threads(1)
        vekError("in a region", "vekFoo");
    };
    EXPECT_EXIT(recoverFatal(inRegion, nullptr), ::testing::ExitedWithCode(255), "in a region");
}

namespace {

// The first work buffer the BLAS maps is made; the second, asked for by the other member of the
// team while the first multiplies its block (some 100 ms of work), is refused 20 ms later.
bool refuseTheSecondBuffer() {
    static std::atomic<int> mappings{0};
    if (mappings.fetch_add(1) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
}

// A file half written, then a product on a team of two on two cores whose second member cannot
// map its work buffer. A process that has not ended after 60 s ends on SIGALRM.
[[noreturn]] void failOnATeamMemberWhileAnotherMultiplies(const std::string &target) {
    alarm(60);
    cpu_set_t allowed, two;
    CPU_ZERO(&two);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) std::abort();
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            taken++;
        }
    }
    if (sched_setaffinity(0, sizeof two, &two) != 0) std::abort();
    omp_set_num_threads(2);
    vek::detail::OutputFile out(target.c_str());
    if (!out || std::fputs("the first part", out.get()) < 0 || std::fflush(out.get()) != 0) std::abort();
    // Blocks of 256 x 2048 x 4096 multiply-adds, one at a time on each member.
    vekMatrix *A = vekCreateMatrix(4096, 2048), *B = vekCreateMatrix(2048, 4096);
    vek::detail::setWorkBufferRefusal(refuseTheSecondBuffer);
    vekMatrix *C = vekMultMatrices(A, B);
    std::fprintf(stderr, "the product was made (%p)\n", static_cast<void *>(C));
    std::exit(0);
}

} // namespace

// An error raised on one member of the library's team while another runs a product of the BLAS
// ends the process as every fatal error does: status 255, the message once, and no temporary of
// the file being written. Ending it through exit() would run OpenBLAS's destructor, which unmaps
// the work buffer and drops the kernel table of the member still multiplying. 20 runs, each a
// fresh process.
TEST(Dialog, AnErrorOnATeamMemberEndsTheProcessWhileAnotherMultiplies) {
    for (int run = 0; run < 20; run++) {
        const vek::test::ScratchDir dir;
        EXPECT_EXIT(failOnATeamMemberWhileAnotherMultiplies(dir / "result.txt"), ::testing::ExitedWithCode(255),
                    "^\nError in blas_memory_alloc: \nCannot allocate memory space\n$")
            << "run " << run;
        EXPECT_EQ(vek::test::listDir(dir.path()), std::vector<std::string>{}) << "run " << run;
    }
}

TEST(Dialog, WarningGoesToStdoutAndReturns) {
    std::string err;
    std::string out = stdoutOf([&] { err = stderrOf([] { vekWarning("Value %d is odd", "vekFoo", 3); }); });
    EXPECT_EQ(out, "\nWarning in vekFoo: \nValue 3 is odd\n");
    EXPECT_EQ(err, "");
}

TEST(Dialog, AssertAuxTrueIsSilentFalseReportsUnchangedPercent) {
    EXPECT_EQ(stdoutOf([] { vekAssertAux(true, "%s", "vekFoo", "never formatted"); }), "");
    EXPECT_EQ(fatalOf([] { vekAssertAux(false, "%s", "vekFoo", "100%d done"); }), "vekFoo: 100%d done");
    EXPECT_EXIT(vekAssertAux(false, "at %d%%", "vekBar", 50), ::testing::ExitedWithCode(255),
                "^\nError in vekBar: \nat 50%\n$");
}

TEST(Dialog, OverlongMessagesAreCutNotFatal) {
    std::string big(10000, 'x');
    std::string out = stdoutOf([&] { vekWarning("%s", "vekFoo", big.c_str()); });
    EXPECT_EQ(out, "\nWarning in vekFoo: \n" + std::string(VEK_STR_DEFAULT_SIZE - 1, 'x') + "\n");
}

TEST(Dialog, DeprecatedWithAndWithoutMessage) {
    struct Case {
        const char *message;
        std::string expected;
    } cases[] = {
        {nullptr, "\33[33m\n-----\nThe function \"vekOld\" is deprecated.\nUse the function \"vekNew\".\n-----\n\n\33[0m"},
        {"", "\33[33m\n-----\nThe function \"vekOld\" is deprecated.\nUse the function \"vekNew\".\n\n\n-----\n\n\33[0m"},
        {"why", "\33[33m\n-----\nThe function \"vekOld\" is deprecated.\nUse the function \"vekNew\".\nwhy\n\n-----\n\n\33[0m"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stderrOf([&] { vekDeprecated("vekOld", "vekNew", c.message); }), c.expected);
    }
}

TEST(OS, GetOSIsLinux) { EXPECT_EQ(vekGetOS(), 0); }

TEST(OS, RunProgramSucceedsAndFailsNamingTheProgram) {
    vekRunProgram("true", "%s", "");
    EXPECT_EQ(fatalOf([] { vekRunProgram("false", "%s", ""); }),
              "vekRunProgram: System command error executing program false. Try to compile it");
    EXPECT_EXIT(vekRunProgram("vek-no-such-program", "--x"), ::testing::ExitedWithCode(255),
                "System command error executing program vek-no-such-program. Try to compile it");
}

// The command runs as system() runs it, text for text: each writes what it does to a file of its own,
// and both files and both statuses agree. Among what the commands show: quoting and a comment, a
// here-document, and the descriptors the command has open (one that the library used on the way
// would show among them).
TEST(OS, RunProgramRunsTheCommandAsSystemDoes) {
    vek::test::ScratchDir dir;
    struct Case {
        const char *program;
        const char *args; // FILE stands for the file the command writes
        int status;
    } cases[] = {
        {"printf", "'%s|' a\\ b \"c d\" 'e;f' $((6 * 7)) > FILE # ) an unbalanced comment (", 0},
        {"cat", "> FILE <<END\nline $((1 + 2))\n'kept' \"as is\"\nEND", 0},
        {"ls", "/proc/self/fd > FILE", 0},
        {"test", "-e FILE || echo missing > FILE; exit 3", 3},
    };
    const auto naming = [](std::string text, const std::string &file) {
        for (std::size_t at; (at = text.find("FILE")) != std::string::npos;) text.replace(at, 4, file);
        return text;
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        const std::string mine = dir / ("mine" + std::to_string(i)), theirs = dir / ("theirs" + std::to_string(i));
        i++;
        const std::string ours = fatalOf([&] { vekRunProgram(c.program, "%s", naming(c.args, mine).c_str()); });
        EXPECT_EQ(ours, c.status == 0 ? ""
                                      : std::string("vekRunProgram: System command error executing program ") +
                                            c.program + ". Try to compile it");
        const int status = std::system((std::string(c.program) + " " + naming(c.args, theirs)).c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_NE(vek::test::readFile(mine), "<missing>");
        EXPECT_EQ(vek::test::readFile(mine), vek::test::readFile(theirs));
    }
}

TEST(OS, RunProgramRefusesOverlongArguments) {
    std::string big(VEK_STR_DEFAULT_SIZE, 'a');
    EXPECT_EQ(fatalOf([&] { vekRunProgram("true", "%s", big.c_str()); }),
              "vekRunProgram: Path or argument list longer than 4095 characters");
}

TEST(OS, InternalRunnerPassesArgumentsIntactWithoutAShell) {
    char dir[] = "/tmp/vek-runner-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string canary = std::string(dir) + "/canary";
    const std::string out = std::string(dir) + "/out";
    const std::string evil = "a b 'q\" ; touch " + canary + " $(touch " + canary + ") `touch " + canary + "`";
    // printf writes its argument back verbatim: the file must hold exactly what was passed.
    const std::string script = "printf '%s' \"$1\" > \"$2\"";
    const char *argv[] = {"sh", "-c", script.c_str(), "sh", evil.c_str(), out.c_str(), nullptr};
    EXPECT_EQ(vek::detail::runProgram(argv), 0);
    FILE *fp = std::fopen(out.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[512] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
    std::fclose(fp);
    EXPECT_EQ(std::string(buf, n), evil);
    struct stat st;
    EXPECT_NE(stat(canary.c_str(), &st), 0) << "an argument was interpreted by a shell";
    const char *fail[] = {"false", nullptr};
    EXPECT_EQ(vek::detail::runProgram(fail), 1);
    const char *missing[] = {"/nonexistent/vek-program", nullptr};
    EXPECT_EQ(vek::detail::runProgram(missing), 127);
    std::remove(out.c_str());
    rmdir(dir);
}

// With SIGCHLD ignored by the host, the wait for a program finds its status taken once it has ended
// (the system discarded it), and the program started with SIGCHLD at its default: an ignored SIGCHLD
// is inherited, and the program's own waits for its children would fail. The host's disposition
// stays as it set it. Ends the process with 0 when all holds.
[[noreturn]] void runWithSigchldIgnored() {
    char dir[] = "/tmp/vek-runner-signal-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::exit(3);
    const std::string out = std::string(dir) + "/status";
    signal(SIGCHLD, SIG_IGN);
    // cp reads its own status from /proc.
    const char *argv[] = {"cp", "/proc/self/status", out.c_str(), nullptr};
    const int status = vek::detail::runProgram(argv);
    const std::string text = vek::test::readFile(out);
    std::remove(out.c_str());
    rmdir(dir);
    const std::size_t at = text.find("SigIgn:\t");
    if (status != vek::detail::kStatusTaken || at == std::string::npos) std::exit(2);
    const unsigned long long ignored = std::stoull(text.substr(at + 8, 16), nullptr, 16);
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    std::exit((ignored & (1ULL << (SIGCHLD - 1))) == 0 && now.sa_handler == SIG_IGN ? 0 : 1);
}

TEST(OS, InternalRunnerStartsProgramsWithSigchldAtItsDefault) {
    EXPECT_EXIT(runWithSigchldIgnored(), ::testing::ExitedWithCode(0), "");
}

TEST(OS, InternalRunnerChangesDirectoryInTheChildOnly) {
    char dir[] = "/tmp/vek-runner-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // A relative name is created in the child's directory.
    const char *touch[] = {"sh", "-c", "pwd > here", nullptr};
    EXPECT_EQ(vek::detail::runProgram(touch, dir), 0);
    const std::string here = std::string(dir) + "/here";
    FILE *fp = std::fopen(here.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[4096] = {0};
    ASSERT_NE(std::fgets(buf, sizeof buf, fp), nullptr);
    std::fclose(fp);
    EXPECT_EQ(std::string(buf), std::string(dir) + "\n");
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
    const std::string missing = std::string(dir) + "/missing";
    EXPECT_EQ(vek::detail::runProgram(touch, missing.c_str()), 127);
    std::remove(here.c_str());
    rmdir(dir);
}

TEST(OS, SeparatorLineWithoutTerminalIsOnlyNewline) {
    // Under the test runner standard output is a pipe or a file, never a terminal.
    int rows = -1, cols = -1;
    std::string out = stdoutOf([&] {
        vekGetTerminalWindowSize(&rows, &cols);
        vekPrintSeparatorLineInTerminal('-');
    });
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(cols, 0);
    EXPECT_EQ(out, "\n");
}

} // namespace dialogs
