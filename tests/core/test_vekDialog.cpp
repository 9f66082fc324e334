#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/detail/process.hpp"
#include "core/detail/recover.hpp"
#include "vek_test.hpp"
#include "vekDialog.h"
#include "vekOS.h"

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
