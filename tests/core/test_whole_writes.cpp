// Files written by name replace their target whole or not at all: the helper every writer goes
// through (white box), and a table of the library's writers of every kind, each run on a full file
// system (a file-size limit, as an unprivileged process can impose it) and normally.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "comma_locale.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "core/child_process.hpp"
#include "core/file_helpers.hpp"
#include "vek.h"
#include "vek_test.hpp"

extern "C" int __lsan_is_turned_off();

// The system's positioned write, interposed (the library is linked into this program): a child
// whose copy over a file in place must fail as on a failing disk sets how many writes may pass
// before every further one fails with EIO. Negative, as everywhere else: none fails.
namespace {
int g_pwritesBeforeEio = -1;
} // namespace

extern "C" ssize_t pwrite64(int fd, const void *buf, std::size_t n, off64_t at) noexcept {
    if (g_pwritesBeforeEio == 0) {
        errno = EIO;
        return -1;
    }
    if (g_pwritesBeforeEio > 0) g_pwritesBeforeEio--;
    return syscall(SYS_pwrite64, fd, buf, n, at);
}

extern "C" ssize_t pwrite(int fd, const void *buf, std::size_t n, off_t at) noexcept {
    return pwrite64(fd, buf, n, at);
}

namespace whole_writes {

namespace {

using vek::detail::OutputFile;
using vek::detail::Owned;
using vek::test::fatalOf;
using vek::test::listDir;
using vek::test::readFile;
using vek::test::writeFile;

mode_t permissionsOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A scratch directory that the child process of a death test shares with its parent: the parent
// names it in the environment before the child starts, and the child (which runs the test again
// from its beginning) takes that one instead of making its own.
constexpr const char *kSharedDir = "VEK_WHOLE_WRITES_DIR";

class SharedScratch {
  public:
    SharedScratch() {
        if (const char *inherited = std::getenv(kSharedDir)) {
            path_ = inherited;
            return;
        }
        char tmpl[] = "/tmp/vek-whole-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
        owner_ = true;
    }
    ~SharedScratch() {
        if (owner_) vek::test::removeTree(path_);
    }
    SharedScratch(const SharedScratch &) = delete;
    SharedScratch &operator=(const SharedScratch &) = delete;
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }
    // Runs a death test whose child works in this directory.
    template <typename Run>
    void share(Run run) const {
        setenv(kSharedDir, path_.c_str(), 1);
        run();
        unsetenv(kSharedDir);
    }

  private:
    std::string path_;
    bool owner_ = false;
};

// The process that carries a limited child's standard error to its file.
pid_t g_relay = -1;

// A file system that takes no file past `bytes`: writes beyond it fail with EFBIG (the signal
// that would end the process instead is ignored). The limit binds every file the process writes,
// the file that holds a death test's standard error too: that goes through a pipe to a process
// made before the limit, which the process waits for at its exit, so the message arrives whole.
void fillFileSystemAt(rlim_t bytes) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) std::_Exit(3);
    g_relay = fork();
    if (g_relay < 0) std::_Exit(3);
    if (g_relay == 0) {
        close(pipeFds[1]);
        char block[4096];
        for (ssize_t n; (n = read(pipeFds[0], block, sizeof block)) > 0;) {
            if (write(STDERR_FILENO, block, static_cast<std::size_t>(n)) != n) break;
        }
        _exit(0);
    }
    close(pipeFds[0]);
    if (dup2(pipeFds[1], STDERR_FILENO) < 0) std::_Exit(3);
    close(pipeFds[1]);
    std::atexit([] {
        close(STDERR_FILENO);
        waitpid(g_relay, nullptr, 0);
    });
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
    signal(SIGXFSZ, SIG_IGN);
}

bool onPath(const char *program) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// ---- The helper ----

TEST(OutputFile, WritesBesideTheTargetUnderAHiddenNameAndRenamesItOnCommit) {
    vek::test::ScratchDir dir;
    const std::string target = dir / "out.txt";
    writeFile(target, "old");
    chmod(target.c_str(), 0640);
    {
        OutputFile out(target.c_str());
        ASSERT_TRUE(out);
        EXPECT_TRUE(out.replacing());
        std::fputs("new content", out.get());
        const std::vector<std::string> names = listDir(dir.path());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0].rfind(".out.txt.", 0), 0u) << names[0];
        EXPECT_EQ(names[0].size(), std::string(".out.txt.").size() + 6);
        EXPECT_EQ(dir / names[0], out.path());
        EXPECT_EQ(readFile(target), "old") << "the target is untouched until the commit";
        ASSERT_TRUE(out.commit());
        EXPECT_FALSE(out.commit()) << "a second commit";
    }
    EXPECT_EQ(readFile(target), "new content");
    EXPECT_EQ(permissionsOf(target), 0640u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out.txt"});
}

TEST(OutputFile, AReplacementKeepsTheOldOwnerWhereItMay) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    vek::test::ScratchDir dir;
    const std::string target = dir / "theirs";
    writeFile(target, "old");
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(target.c_str(), 04750), 0);
    OutputFile out(target.c_str());
    std::fputs("new", out.get());
    ASSERT_TRUE(out.commit());
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 04750u) << "the bits a change of owner clears come back";
}

TEST(OutputFile, ANewFileGetsTheModeOfFopenAndAnUncommittedOneLeavesNothing) {
    vek::test::ScratchDir dir;
    const mode_t mask = umask(027);
    {
        OutputFile out((dir / "new.bin").c_str());
        ASSERT_TRUE(out);
        std::fputs("x", out.get());
        ASSERT_TRUE(out.commit());
    }
    EXPECT_EQ(permissionsOf(dir / "new.bin"), 0640u);
    writeFile(dir / "kept", "old");
    {
        OutputFile out((dir / "kept").c_str());
        std::fputs("dropped", out.get());
    }
    {
        OutputFile out((dir / "never").c_str());
        out.discard();
    }
    umask(mask);
    EXPECT_EQ(readFile(dir / "kept"), "old");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"kept", "new.bin"}));
}

TEST(OutputFile, AFailedWriteKeepsTheOldFile) {
    vek::test::ScratchDir dir;
    const std::string target = dir / "f";
    writeFile(target, "old");
    OutputFile out(target.c_str());
    std::fputs("new", out.get());
    // A write error on the stream (as a full disk leaves it) makes the commit fail.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_EQ(dup2(full, out.fd()), out.fd());
    close(full);
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"f"});
}

TEST(OutputFile, ALongNameGetsAShortenedTemporary) {
    vek::test::ScratchDir dir;
    const std::string target = dir / std::string(255, 'n');
    writeFile(target, "old");
    OutputFile out(target.c_str());
    ASSERT_TRUE(out);
    EXPECT_TRUE(out.replacing());
    std::fputs("new", out.get());
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(listDir(dir.path()).size(), 1u);
}

TEST(OutputFile, KeepsTheExtensionForProgramsThatReadIt) {
    vek::test::ScratchDir dir;
    OutputFile out((dir / "picture.gif").c_str(), OutputFile::Naming::kKeepExtension);
    const std::string name = out.path();
    EXPECT_EQ(name.rfind(dir / ".picture.gif.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".gif");
}

TEST(OutputFile, TargetsThatAreNotPlainFilesAreWrittenInPlace) {
    vek::test::ScratchDir dir;
    // A symbolic link is written through: it stays a link, its target gets the content.
    writeFile(dir / "real", "old");
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    {
        OutputFile out((dir / "link").c_str());
        ASSERT_TRUE(out);
        EXPECT_FALSE(out.replacing());
        std::fputs("through", out.get());
        ASSERT_TRUE(out.commit());
    }
    struct stat st;
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(dir / "real"), "through");
    // Other hard links keep sharing the content.
    ASSERT_EQ(link((dir / "real").c_str(), (dir / "hard").c_str()), 0);
    {
        OutputFile out((dir / "real").c_str());
        EXPECT_FALSE(out.replacing());
        std::fputs("shared", out.get());
        ASSERT_TRUE(out.commit());
    }
    EXPECT_EQ(readFile(dir / "hard"), "shared");
    // A device.
    {
        OutputFile out("/dev/null");
        ASSERT_TRUE(out);
        EXPECT_FALSE(out.replacing());
        std::fputs("gone", out.get());
        EXPECT_TRUE(out.commit());
    }
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"hard", "link", "real"}));
}

TEST(OutputFile, AMissingFolderFailsWithoutWritingAnything) {
    vek::test::ScratchDir dir;
    OutputFile out((dir / "missing/f").c_str());
    EXPECT_FALSE(out);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(out.commit());
}

TEST(OutputFileDeathTest, AnErrorThatEndsTheProcessRemovesTheTemporary) {
    SharedScratch dir;
    const std::string target = dir / "kept";
    writeFile(target, "old");
    dir.share([&] {
        EXPECT_EXIT(
            {
                OutputFile out(target.c_str());
                std::fputs("half", out.get());
                std::fflush(out.get());
                vekError("Stopped halfway", "test");
            },
            testing::ExitedWithCode(255), "Stopped halfway");
    });
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"kept"});
    // Under the test seam the error unwinds through the writer, whose temporary goes with it.
    EXPECT_EQ(fatalOf([&] {
                  OutputFile out(target.c_str());
                  std::fputs("half", out.get());
                  vekError("Stopped halfway", "test");
              }),
              "test: Stopped halfway");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"kept"});
}

// A forked child ends, whichever way, while the parent has a temporary and an extended log open,
// with bytes in their streams' buffers: the parent's files are left alone (neither removed nor cut
// back, nor given the buffered bytes a second time by the child's exit), and the parent finishes
// both whole. A child's own file is the child's to remove.
TEST(OutputFile, AForkedChildLeavesItsParentsFilesAlone) {
    vek::test::ScratchDir dir;
    const std::string target = dir / "out.txt", log = dir / "t.log";
    writeFile(target, "old");
    writeFile(log, "first\n");
    OutputFile out(target.c_str());
    OutputFile extended = OutputFile::appending(log.c_str());
    ASSERT_TRUE(out);
    ASSERT_TRUE(extended);
    std::fputs("new ", out.get());
    std::fputs("second\n", extended.get());
    std::fflush(out.get());
    std::fflush(extended.get());
    std::fputs("con", out.get());
    std::fputs("third", extended.get());
    const std::string temporary = out.path();
    const std::vector<std::pair<const char *, std::function<void()>>> ends = {
        {"exit", [] { std::exit(0); }},
        {"a library error", [] { vekError("Stopped in the child", "test"); }},
        {"dropping the parent's writers", [&] {
             out.discard();
             extended.discard();
             _exit(0);
         }},
        {"exit with a file of its own", [&] {
             OutputFile own((dir / "child.txt").c_str());
             std::fputs("child", own.get());
             std::fflush(own.get());
             std::exit(0);
         }},
    };
    for (const auto &[how, end] : ends) {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = fork();
        if (child == 0) end();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child) << how;
        EXPECT_TRUE(vek::test::exists(temporary)) << "a child ending by " << how << " removed the temporary";
        EXPECT_EQ(readFile(log), "first\nsecond\n") << "a child ending by " << how << " cut the log back";
    }
    std::fputs("tent", out.get());
    std::fputs("\n", extended.get());
    ASSERT_TRUE(out.commit());
    ASSERT_TRUE(extended.commit());
    EXPECT_EQ(readFile(target), "new content");
    EXPECT_EQ(readFile(log), "first\nsecond\nthird\n");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out.txt", "t.log"}))
        << "the child's own temporary went with it";
}

// A thread that holds the lock of the list of files being written (as a fork handler that the
// program registered before the library was loaded does, inside the library's own) cannot open a
// file: the open fails with EDEADLK at once instead of waiting for its own thread (an alarm ends a
// wait). A file it opened before commits there all the same; it stays listed, marked done, and
// the list goes on serving. Ends the process with 0 when all of that held.
std::string g_refusedPath;
OutputFile *g_openedBefore = nullptr;
int g_refusal = 0;
bool g_committedInside = false;

[[noreturn]] void openWhileHoldingTheList(const std::string &dir) {
    alarm(20);
    g_refusedPath = dir + "/refused.txt";
    const std::string earlier = dir + "/earlier.txt";
    writeFile(earlier, "old");
    g_openedBefore = new OutputFile(earlier.c_str());
    std::fputs("new", g_openedBefore->get());
    vek::detail::whileFilesListLocked([] {
        OutputFile out(g_refusedPath.c_str());
        g_refusal = out ? 0 : out.error();
        g_committedInside = g_openedBefore->commit();
    });
    delete g_openedBefore;
    if (g_refusal != EDEADLK || !g_committedInside || readFile(earlier) != "new" ||
        vek::test::exists(g_refusedPath)) {
        std::fprintf(stderr, "refusal %d, committed %d\n", g_refusal, g_committedInside ? 1 : 0);
        std::exit(1);
    }
    vekWriteStringToFile("after", "%s", g_refusedPath.c_str());
    std::exit(readFile(g_refusedPath) == "after" ? 0 : 2);
}

TEST(OutputFileDeathTest, AThreadThatHoldsTheListOfFilesIsRefusedAFileNotKeptWaiting) {
    SharedScratch dir;
    dir.share([&] { EXPECT_EXIT(openWhileHoldingTheList(dir.path()), testing::ExitedWithCode(0), ""); });
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"earlier.txt", "refused.txt"}));
}

// A forked child that goes on with a write its parent began (a fork from a signal handler, whose
// child returns into the write) cannot commit it: the commit fails with EALREADY and leaves the
// temporary, the parent's, where it is; the parent then commits its whole text.
TEST(OutputFile, AForkedChildCannotCommitItsParentsFile) {
    vek::test::ScratchDir dir;
    const std::string target = dir / "out.txt";
    writeFile(target, "old");
    OutputFile out(target.c_str());
    ASSERT_TRUE(out);
    std::fputs("new ", out.get());
    std::fflush(out.get());
    const std::string temporary = out.path();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::fputs("from the child", out.get());
        const bool committed = out.commit();
        _exit(committed ? 1 : errno == EALREADY && out.error() == EALREADY ? 0 : 2);
    }
    EXPECT_EQ(vek::test::endOf(child, 60), 0) << "the child's commit did not fail with EALREADY";
    EXPECT_TRUE(vek::test::exists(temporary)) << "the child took the temporary";
    EXPECT_EQ(readFile(target), "old");
    std::fputs("content", out.get());
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(readFile(target), "new content");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out.txt"});
}

// The same through a writer: a timer's signal handler forks while vekWriteStringToFile writes 64
// MiB over a file, and the child returns into the call. The parent's call succeeds and the file
// holds its whole text; the child's call, forked inside the write, fails with the library's error
// (it used to rename the parent's unfinished temporary over the file, and the parent's own commit
// then failed, or, where the parent came first, its own rename failed).
// A fork that lands before the file is opened, or after it is committed, is tried again later or
// sooner, a few times at most.
pid_t g_forkedInsideAWrite = -1;

// Ends the process with 0 when every write held and at least one fork landed inside a write.
[[noreturn]] void forkInsideWrites(const std::string &dir) {
    signal(SIGALRM, [](int) {
        const int saved = errno;
        std::fflush(nullptr);
        g_forkedInsideAWrite = fork();
        errno = saved;
    });
    const std::string target = dir + "/out.txt";
    std::string text(64u << 20, '\0');
    for (std::size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
    int inside = 0;
    for (const long delay : {20000L, 5000L, 2000L, 40000L, 10000L, 1000L}) {
        writeFile(target, "old");
        g_forkedInsideAWrite = -1;
        const itimerval once{{0, 0}, {0, delay}};
        setitimer(ITIMER_REAL, &once, nullptr);
        vekWriteStringToFile(text.c_str(), "%s", target.c_str());
        if (g_forkedInsideAWrite == 0) _exit(0); // a child whose call succeeded: forked outside the write
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (g_forkedInsideAWrite < 0) continue; // the write ended before the signal came
        const int status = vek::test::endOf(g_forkedInsideAWrite, 60);
        if (readFile(target) != text) {
            std::fprintf(stderr, "the file is not the parent's whole text\n");
            std::exit(1);
        }
        if (listDir(dir) != std::vector<std::string>{"out.txt"}) {
            std::fprintf(stderr, "a temporary is left\n");
            std::exit(1);
        }
        if (status != 0 && status != 255) {
            std::fprintf(stderr, "the child ended with %d\n", status);
            std::exit(1);
        }
        inside += status == 255;
    }
    std::exit(inside > 0 ? 0 : 2);
}

TEST(OutputFileDeathTest, AChildForkedInsideAWriteLeavesItToItsParent) {
    SharedScratch dir;
    dir.share([&] {
        EXPECT_EXIT(forkInsideWrites(dir.path()), testing::ExitedWithCode(0),
                    "Cannot write file " + dir / "out.txt" + ": Operation already in progress\n");
    });
}

// A host thread cancelled (pthread_cancel) while it writes a file by name, 20 times at moments
// spread over the write: the process goes on, the file is the old one or the new one, whole, and
// no temporary is left. (The cancellation used to unwind out of a function that may not throw,
// which ends the process: "terminate called without an active exception".) Ends the process with
// 0 when every round held.
std::string g_cancelledText, g_cancelledPath;

void *writeUntilCancelled(void *) {
    for (;;) vekWriteStringToFile(g_cancelledText.c_str(), "%s", g_cancelledPath.c_str());
}

[[noreturn]] void cancelWritersInRounds(const std::string &dir) {
    g_cancelledText.assign(8u << 20, 'n');
    g_cancelledPath = dir + "/out.txt";
    writeFile(g_cancelledPath, "old");
    int cancelled = 0;
    bool replaced = false; // the file was the new text once: it stays so
    for (int round = 0; round < 20; round++) {
        pthread_t writer;
        if (pthread_create(&writer, nullptr, writeUntilCancelled, nullptr) != 0) std::exit(3);
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + 700 * round));
        pthread_cancel(writer);
        void *result = nullptr;
        pthread_join(writer, &result);
        cancelled += result == PTHREAD_CANCELED;
        const std::string now = readFile(g_cancelledPath);
        replaced = replaced || now == g_cancelledText;
        if (now != g_cancelledText && (replaced || now != "old")) {
            std::fprintf(stderr, "round %d: the file holds %zu bytes of neither text\n", round, now.size());
            std::exit(1);
        }
        if (listDir(dir) != std::vector<std::string>{"out.txt"}) {
            std::fprintf(stderr, "round %d: a temporary is left\n", round);
            std::exit(1);
        }
    }
    std::exit(cancelled == 20 ? 0 : 2);
}

TEST(OutputFileDeathTest, AThreadCancelledInsideAWriteLeavesTheFileWhole) {
    SharedScratch dir;
    dir.share([&] { EXPECT_EXIT(cancelWritersInRounds(dir.path()), testing::ExitedWithCode(0), ""); });
}

// A signal handler of the host's that calls exit() while its thread holds the lock of the list of
// unfinished files (as it does while it lists a file) ends the process, removing the temporary,
// instead of waiting for the lock its own thread holds. A hang is cut short by an alarm.
TEST(OutputFileDeathTest, AnExitFromASignalHandlerOnTheListingThreadRemovesTheTemporary) {
    SharedScratch dir;
    const std::string target = dir / "kept";
    writeFile(target, "old");
    dir.share([&] {
        EXPECT_EXIT(
            {
                alarm(20);
                signal(SIGUSR1, [](int) { std::exit(0); });
                static OutputFile *out = nullptr;
                out = new OutputFile(target.c_str());
                std::fputs("half", out->get());
                std::fflush(out->get());
                vek::detail::whileFilesListLocked([] { raise(SIGUSR1); });
                std::exit(2);
            },
            testing::ExitedWithCode(0), "");
    });
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"kept"});
}

// Once the clean-up of the process's end has run, the thread that ran it writes files as any other
// (an exit handler that runs after it saves its file), while another thread gets no temporary that
// could outlive the process: it writes to a file without a name, whose commit fails with ENOENT
// (or, where the file system makes none, its open fails with ECANCELED).
TEST(OutputFileDeathTest, AfterTheEndsCleanUpOnlyItsOwnThreadWrites) {
    SharedScratch dir;
    const std::string mine = dir / "mine.txt", theirs = dir / "theirs.txt";
    dir.share([&] {
        EXPECT_EXIT(
            {
                vek::detail::discardUnfinishedFiles();
                OutputFile own(mine.c_str());
                std::fputs("mine", own.get());
                const bool ownCommitted = own.commit();
                int otherFailure = 0;
                std::thread([&] {
                    OutputFile other(theirs.c_str());
                    if (!other) {
                        otherFailure = other.error();
                        return;
                    }
                    std::fputs("theirs", other.get());
                    otherFailure = other.commit() ? 0 : errno;
                }).join();
                std::exit(ownCommitted && (otherFailure == ENOENT || otherFailure == ECANCELED) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    });
    EXPECT_EQ(readFile(mine), "mine");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"mine.txt"});
}

// With the standard descriptors closed, a file opened to be written gets a descriptor above them,
// and they stay closed; an open that lands on one all the same (another thread let its placeholder
// go meanwhile) is moved above, and the file, emptied by its open, drops what was written through
// the standard descriptor before the move. A file opened to be read takes the lowest free one.
TEST(OpenedFileDeathTest, AFileWrittenNeverTakesAStandardDescriptor) {
    SharedScratch dir;
    const std::string path = dir / "out.txt";
    dir.share([&] {
        EXPECT_EXIT(
            {
                for (int fd = 0; fd <= 2; fd++) close(fd);
                const auto closed = [] {
                    return fcntl(0, F_GETFD) < 0 && fcntl(1, F_GETFD) < 0 && fcntl(2, F_GETFD) < 0;
                };
                const int written = vek::detail::openFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (written < 3 || !closed()) std::_Exit(1);
                close(written);
                const int read = vek::detail::openFile(path.c_str(), O_RDONLY);
                if (read != 0) std::_Exit(2);
                close(read);
                const int landed = open(path.c_str(), O_WRONLY | O_TRUNC);
                if (landed != 0 || write(landed, "noise", 5) != 5) std::_Exit(3);
                const int moved = vek::detail::movedAbove(landed, true);
                if (moved < 3 || !closed() || write(moved, "text", 4) != 4) std::_Exit(4);
                close(moved);
                std::_Exit(readFile(path) == "text" ? 0 : 5);
            },
            testing::ExitedWithCode(0), "");
    });
}

// The reason a message gives is the C library's English text whatever the host's locale: under a
// German one, whose strerror speaks German, a full device is still "No space left on device".
TEST(OutputFile, TheReasonGivenIsTheSameInEveryLocale) {
    vek::test::HostLocale german;
    ASSERT_TRUE(german);
    ASSERT_STRNE(std::strerror(ENOSPC), "No space left on device")
        << "the C library's German messages (package libc-l10n, which locales brings) make the case";
    EXPECT_EQ(fatalOf([] { vekWriteStringToFile("lost", "/dev/full"); }),
              "vekWriteStringToFile: Cannot write file /dev/full: No space left on device");
}

// ---- The library's writers ----

// Small records of every kind the writers take, their values scattered so that the files they
// make do not compress below the size limit of the full file system.
struct Records {
    Owned<vekImage, vekDestroyImage> grey, colour, volume;
    Owned<vekFImage, vekDestroyFImage> fimg;
    Owned<vekMImage, vekDestroyMImage> mimg;
    Owned<vekDataSet, vekDestroyDataSet> Z;
    Owned<vekMatrix, vekDestroyMatrix> M;
    Owned<vekBoolMatrix, vekDestroyBoolMatrix> B;
    Owned<vekAdjRel, vekDestroyAdjRel> A;
    Owned<vekKernel, vekDestroyKernel> K;
    Owned<vekMMKernel, vekDestroyMMKernel> bank;
    Owned<vekLabeledSet, vekDestroyLabeledSet> seeds;
    Owned<vekCSV, vekDestroyCSV> csv;
    Owned<vekDict, vekDestroyDict> dict;
    Owned<vekHist, vekDestroyHist> hist;
    Owned<vekBMap, vekDestroyBMap> bmap;
    Owned<vekDistanceTable, vekDestroyDistanceTable> table;
    Owned<vekKnnGraph, vekDestroyKnnGraph> knn;
    Owned<vekCplGraph, vekDestroyCplGraph> cpl;
    Owned<vekSVM, vekDestroySVMClassifier> svm;
    Owned<vekLogReg, vekDestroyLogReg> logreg;
    Owned<vekIntMatrix, vekDestroyIntMatrix> IM;
    Owned<vekIntArray, vekDestroyIntArray> ints;
    Owned<vekFloatArray, vekDestroyFloatArray> floats;
    Owned<vekDblArray, vekDestroyDblArray> doubles;
    Owned<vekLongArray, vekDestroyLongArray> longs;
    Owned<vekCharArray, vekDestroyCharArray> chars;
    Owned<vekBoundingBoxArray, vekDestroyBoundingBoxArray> boxes;
    Owned<vekConvNetwork, vekDestroyConvNetwork> net;
    Owned<vekMSConvNetwork, vekDestroyMSConvNetwork> msnet;
    Owned<vekFLIMArch, vekDestroyFLIMArch> arch;
    Owned<vekFeatures, vekDestroyFeatures> feats;
    Owned<vekFileSet, vekDestroyFileSet> fset;
    Owned<vekITSELFParameters, vekDestroyITSELFParameters> itself;
    Owned<vekImageTiles, vekDestroyImageTiles> tiles;
    Owned<vekPlane, vekDestroyPlane> plane;
    Owned<vekRoiArray, vekDestroyRoiArray> rois;
    Owned<vekImage, vekDestroyImage> labels, volumeLabels;
    Owned<vekSaliencyArray, vekDestroySaliencyArray> saliency;
    Owned<vekTensor, vekDestroyTensor> tensor;
    Owned<vekMImage, vekDestroyMImage> lab;
    Owned<vekMImageArray, vekDestroyMImageArray> batch;
    std::vector<float> values;

    Records() {
        std::uint32_t state = 12345;
        auto next = [&state](int range) {
            state = state * 1664525u + 1013904223u;
            return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(range));
        };
        grey.reset(vekCreateImage(32, 24, 1));
        for (int p = 0; p < grey->n; p++) grey->val[p] = next(256);
        colour.reset(vekCreateColorImage(32, 24, 1, 8));
        for (int p = 0; p < colour->n; p++) {
            colour->val[p] = 16 + next(220);
            colour->Cb[p] = static_cast<unsigned short>(16 + next(224));
            colour->Cr[p] = static_cast<unsigned short>(16 + next(224));
        }
        volume.reset(vekCreateImage(12, 10, 6));
        for (int p = 0; p < volume->n; p++) volume->val[p] = next(4000);
        fimg.reset(vekCreateFImage(16, 12, 1));
        for (int p = 0; p < fimg->n; p++) fimg->val[p] = static_cast<float>(next(1000)) / 7.0f;
        mimg.reset(vekCreateMImage(32, 24, 1, 3));
        for (unsigned long p = 0; p < mimg->n; p++) {
            for (unsigned long b = 0; b < mimg->m; b++) mimg->val[p][b] = static_cast<float>(next(1000)) / 3.0f;
        }
        Z.reset(vekCreateDataSet(40, 4));
        for (int i = 0; i < Z->nsamples; i++) {
            Z->sample[i].truelabel = 1 + i % 2;
            for (int j = 0; j < Z->nfeats; j++) {
                Z->sample[i].feat[j] = static_cast<float>(next(100)) / 10.0f + 5.0f * static_cast<float>(i % 2);
            }
        }
        vekCountNumberOfClassesDataSet(Z.get());
        vekSetStatus(Z.get(), VEK_TRAIN);
        M.reset(vekCreateMatrix(6, 5));
        for (long k = 0; k < M->n; k++) M->val[k] = static_cast<float>(next(100000)) / 13.0f;
        B.reset(vekCreateBoolMatrix(20, 10));
        for (long k = 0; k < B->n; k++) B->val[k] = next(2) == 1;
        A.reset(vekCircular(3.0f));
        K.reset(vekCreateKernel(A.get()));
        for (int i = 0; i < A->n; i++) K->weight[i] = static_cast<float>(next(100)) / 9.0f;
        bank.reset(vekCreateMMKernel(A.get(), 2, 2));
        vekLabeledSet *S = nullptr;
        for (int i = 0; i < 20; i++) vekInsertLabeledSet(&S, next(grey->n), 1 + next(3));
        seeds.reset(S);
        csv.reset(vekCreateCSV(6, 4));
        for (long r = 0; r < csv->nrows; r++) {
            for (long c = 0; c < csv->ncols; c++) std::snprintf(csv->data[r][c], 16, "%d", next(100000));
        }
        dict.reset(vekCreateDict());
        dict->owns_elements = true;
        vekInsertKeyValIntoDict(vekInitStrGVal("name"), vekInitStrGVal(std::string(80, 'v').c_str()), dict.get());
        vekInsertKeyValIntoDict(vekInitStrGVal("count"), vekInitLongGVal(42), dict.get());
        hist.reset(vekCreateHist(40));
        for (long b = 0; b < hist->nbins; b++) hist->val[b] = static_cast<float>(next(1000));
        bmap.reset(vekCreateBMap(1200));
        table.reset(vekCreateDistanceTable(8, 8));
        for (int r = 0; r < 8; r++) {
            for (int c = 0; c < 8; c++) table->distance_table[r][c] = static_cast<float>(next(1000));
        }
        knn.reset(vekCreateKnnGraph(Z.get(), 3));
        cpl.reset(vekCreateCplGraph(Z.get()));
        vekSupTrain(cpl.get());
        svm.reset(vekCreateLinearSVC(1.0));
        vekSVMTrain(svm.get(), Z.get());
        logreg.reset(vekLogRegTrain(Z.get()));
        IM.reset(vekCreateIntMatrix(6, 5));
        for (int k = 0; k < IM->n; k++) IM->val[k] = next(1 << 30);
        ints.reset(vekCreateIntArray(30));
        floats.reset(vekCreateFloatArray(30));
        doubles.reset(vekCreateDblArray(30));
        longs.reset(vekCreateLongArray(30));
        chars.reset(vekCreateCharArray(100));
        for (long i = 0; i < 30; i++) {
            ints->val[i] = next(1 << 30);
            floats->val[i] = static_cast<float>(next(100000)) / 7.0f;
            doubles->val[i] = next(100000) / 7.0;
            longs->val[i] = next(1 << 30);
        }
        for (long i = 0; i < chars->n; i++) chars->val[i] = static_cast<char>('a' + next(26));
        boxes.reset(vekCreateBoundingBoxArray(6));
        for (long i = 0; i < boxes->n; i++) {
            boxes->val[i] = {{next(100), next(100), next(100), 0},
                             {100 + next(900), 100 + next(900), 100 + next(900), 0}};
        }
        net.reset(networkOf(bank.get()));
        msnet.reset(vekCreateMSConvNetwork(1));
        msnet->convnet[0] = networkOf(bank.get());
        msnet->reduction_factor[0] = 1.0f;
        arch.reset(static_cast<vekFLIMArch *>(std::calloc(1, sizeof(vekFLIMArch))));
        arch->nlayers = 2;
        arch->layer = static_cast<vekFLIMLayer *>(std::calloc(2, sizeof(vekFLIMLayer)));
        for (int l = 0; l < 2; l++) {
            vekFLIMLayer &L = arch->layer[l];
            L.kernel_size[0] = L.kernel_size[1] = 3, L.kernel_size[2] = 0;
            L.dilation_rate[0] = L.dilation_rate[1] = L.dilation_rate[2] = 1;
            L.nkernels_per_image = L.nkernels_per_marker = L.noutput_channels = 8;
            L.relu = true;
            L.pool_type = strdup("max_pool");
            L.pool_size[0] = L.pool_size[1] = 3, L.pool_size[2] = 0;
            L.pool_stride = 2;
        }
        arch->stdev_factor = 0.01f;
        feats.reset(vekCreateFeatures(20));
        for (int i = 0; i < feats->n; i++) feats->val[i] = static_cast<float>(next(100000)) / 7.0f;
        fset.reset(vekCreateFileSet(4));
        for (long i = 0; i < fset->n; i++) {
            fset->files[i] = vekCreateFile("/some/folder/%06ld_%06ld.mimg", i % 2 + 1, i + 1);
        }
        itself.reset(vekInitializeITSELFParametersByDefault());
        tiles.reset(vekImageTilesByEquallyDividingAxes(grey.get(), 2, 2, 1));
        plane.reset(vekCreatePlane());
        plane->pos = {123456.5f, 234567.25f, 345678.75f};
        plane->normal = {0.267261f, 0.534522f, 0.801784f};
        rois.reset(vekCreateRoiArray(2));
        rois->val[0] = vekRoiFromBoundingBox({{0, 0, 0, 0}, {3, 3, 0, 0}});
        rois->val[1] = vekRoiFromBoundingBox({{5, 5, 0, 0}, {9, 8, 0, 0}});
        labels.reset(vekCreateImage(32, 24, 1));
        for (int p = 0; p < labels->n; p++) labels->val[p] = 1 + (p % 32) / 8 + 4 * ((p / 32) / 8);
        volumeLabels.reset(vekCreateImage(12, 10, 6));
        for (int p = 0; p < volumeLabels->n; p++) volumeLabels->val[p] = 1 + (p % 12) / 6 + 2 * (p / 360);
        saliency.reset(vekCreateSaliencyArray(12));
        for (long i = 0; i < saliency->n; i++) saliency->val[i] = static_cast<float>(next(1000)) / 1000.0f;
        saliency->superpixel_labels = labels.get();
        tensor.reset(vekCreateTensor(2, 6, 5));
        for (long i = 0; i < tensor->n; i++) tensor->val[i] = static_cast<float>(next(100000)) / 7.0f;
        lab.reset(vekImageToMImage(colour.get(), LABNorm_CSPACE));
        batch.reset(vekCreateMImageArray(1));
        batch->val[0] = vekCopyMImage(mimg.get());
        for (int i = 0; i < 20; i++) values.push_back(static_cast<float>(next(100000)) / 7.0f);
    }

  private:
    // A one-layer network with the bank as its weights.
    static vekConvNetwork *networkOf(const vekMMKernel *bank) {
        vekConvNetwork *n = vekCreateConvNetwork(1);
        n->input_xsize = 32, n->input_ysize = 24, n->input_zsize = 1, n->input_nbands = 2;
        n->k_bank_adj_param[0] = 7, n->nkernels[0] = 2, n->stride[0] = 1, n->alpha[0] = 1.0f;
        n->with_weights = 1;
        n->k_bank[0] = vekCopyMMKernel(bank);
        return n;
    }
};

struct Writer {
    const char *name;
    // The files it writes in the folder, the first one its target: the file a failed write names.
    std::vector<std::string> files;
    std::function<void(const Records &, const std::string &dir)> write;
    bool needsConvert = false;
};

void PrintTo(const Writer &w, std::ostream *os) { *os << w.name; }

// The scene and VTK writers may shift the image they are given: they get a copy.
vekImage *copyOf(const vekImage *img) { return vekCopyImage(img); }

const std::vector<Writer> &writers() {
    static const auto *table = new std::vector<Writer>{
        {"scene", {"v.scn"},
         [](const Records &r, const std::string &d) {
             Owned<vekImage, vekDestroyImage> img(copyOf(r.volume.get()));
             vekWriteImage(img.get(), "%s/v.scn", d.c_str());
         }},
        {"gzip_scene", {"v.scn.gz"},
         [](const Records &r, const std::string &d) {
             Owned<vekImage, vekDestroyImage> img(copyOf(r.volume.get()));
             vekWriteImageGZip(img.get(), "%s/v.scn.gz", d.c_str());
         }},
        {"p5", {"g.pgm"},
         [](const Records &r, const std::string &d) { vekWriteImageP5(r.grey.get(), "%s/g.pgm", d.c_str()); }},
        {"p2", {"g.pgm"},
         [](const Records &r, const std::string &d) { vekWriteImageP2(r.grey.get(), "%s/g.pgm", d.c_str()); }},
        {"p6", {"c.ppm"},
         [](const Records &r, const std::string &d) { vekWriteImageP6(r.colour.get(), "%s/c.ppm", d.c_str()); }},
        {"png", {"c.png"},
         [](const Records &r, const std::string &d) { vekWriteImagePNG(r.colour.get(), "%s/c.png", d.c_str()); }},
        {"jpeg", {"c.jpg"},
         [](const Records &r, const std::string &d) { vekWriteImageJPEG(r.colour.get(), "%s/c.jpg", d.c_str()); }},
        {"by_extension", {"g.png"},
         [](const Records &r, const std::string &d) {
             Owned<vekImage, vekDestroyImage> img(copyOf(r.grey.get()));
             vekWriteImageByExt(img.get(), "%s/g.png", d.c_str());
         }},
        {"external_converter", {"g.gif"},
         [](const Records &r, const std::string &d) { vekWriteImageExtFormat(r.grey.get(), "%s/g.gif", d.c_str()); },
         true},
        {"nifti", {"v.nii"},
         [](const Records &r, const std::string &d) { vekWriteImageNIfTI(r.volume.get(), "%s/v.nii", d.c_str()); }},
        {"nifti_gzip", {"v.nii.gz"},
         [](const Records &r, const std::string &d) {
             vekWriteImageNIfTIGZip(r.volume.get(), "%s/v.nii.gz", d.c_str());
         }},
        {"analyze_pair", {"v.img", "v.hdr"},
         [](const Records &r, const std::string &d) { vekWriteImageAnalyze(r.volume.get(), "%s/v.hdr", d.c_str()); }},
        {"raw_scene", {"v.raw"},
         [](const Records &r, const std::string &d) { vekWriteRawScene(r.volume.get(), "%s/v.raw", d.c_str()); }},
        {"vtk", {"v.vtk"},
         [](const Records &r, const std::string &d) {
             Owned<vekImage, vekDestroyImage> img(copyOf(r.volume.get()));
             vekWriteVTKImage(img.get(), (d + "/v.vtk").c_str());
         }},
        {"float_image", {"f.npy"},
         [](const Records &r, const std::string &d) { vekWriteFImage(r.fimg.get(), "%s/f.npy", d.c_str()); }},
        {"multiband", {"m.mimg"},
         [](const Records &r, const std::string &d) { vekWriteMImage(r.mimg.get(), (d + "/m.mimg").c_str()); }},
        {"multiband_numpy", {"m.npy"},
         [](const Records &r, const std::string &d) { vekWriteMImageAsNumPy(r.mimg.get(), "%s/m.npy", d.c_str()); }},
        {"data_set", {"z.zip"},
         [](const Records &r, const std::string &d) { vekWriteDataSet(r.Z.get(), "%s/z.zip", d.c_str()); }},
        {"opf_data_set", {"z.zip"},
         [](const Records &r, const std::string &d) { vekWriteOPFDataSet(r.Z.get(), (d + "/z.zip").c_str()); }},
        {"csv_data_set", {"z.csv"},
         [](const Records &r, const std::string &d) {
             vekWriteCSVDataSet(r.Z.get(), (d + "/z.csv").c_str(), nullptr);
         }},
        {"knn_graph", {"knn.zip"},
         [](const Records &r, const std::string &d) { vekWriteKnnGraph(r.knn.get(), "%s/knn.zip", d.c_str()); }},
        {"complete_graph", {"cpl.zip"},
         [](const Records &r, const std::string &d) { vekWriteCplGraph(r.cpl.get(), (d + "/cpl.zip").c_str()); }},
        {"svm", {"svm.zip"},
         [](const Records &r, const std::string &d) { vekWriteSVM(r.svm.get(), (d + "/svm.zip").c_str()); }},
        {"logistic_regression", {"lr.zip"},
         [](const Records &r, const std::string &d) { vekWriteLogReg(r.logreg.get(), (d + "/lr.zip").c_str()); }},
        {"directory_archive", {"d.zip", "src"},
         [](const Records &, const std::string &d) { vekZipDirContent((d + "/src").c_str(), (d + "/d.zip").c_str()); }},
        {"csv", {"t.csv"},
         [](const Records &r, const std::string &d) { vekWriteCSV(r.csv.get(), (d + "/t.csv").c_str(), ','); }},
        {"json", {"j.json"},
         [](const Records &r, const std::string &d) { vekWriteJson(r.dict.get(), "%s/j.json", d.c_str()); }},
        {"matrix", {"m.npy"},
         [](const Records &r, const std::string &d) { vekWriteMatrix(r.M.get(), "%s/m.npy", d.c_str()); }},
        {"matrix_csv", {"m.csv"},
         [](const Records &r, const std::string &d) { vekWriteMatrixCSV(r.M.get(), (d + "/m.csv").c_str()); }},
        {"bool_matrix", {"b.bin"},
         [](const Records &r, const std::string &d) { vekWriteBoolMatrix(r.B.get(), (d + "/b.bin").c_str()); }},
        {"kernel", {"k.txt"},
         [](const Records &r, const std::string &d) { vekWriteKernel(r.K.get(), (d + "/k.txt").c_str()); }},
        {"kernel_bank", {"k.mmk"},
         [](const Records &r, const std::string &d) { vekWriteMMKernel(r.bank.get(), (d + "/k.mmk").c_str()); }},
        {"relation", {"a.txt"},
         [](const Records &r, const std::string &d) { vekWriteAdjRel(r.A.get(), (d + "/a.txt").c_str()); }},
        {"binary_relation", {"a.bin"},
         [](const Records &r, const std::string &d) { vekWriteAdjRelBinFile(r.A.get(), (d + "/a.bin").c_str()); }},
        {"seeds", {"s.txt"},
         [](const Records &r, const std::string &d) {
             vekWriteSeeds(r.seeds.get(), r.grey.get(), "%s/s.txt", d.c_str());
         }},
        {"labelled_set", {"s.txt"},
         [](const Records &r, const std::string &d) {
             vekWriteLabeledSet(r.seeds.get(), 32, 24, 1, (d + "/s.txt").c_str());
         }},
        {"seed_graph", {"s.txt"},
         [](const Records &r, const std::string &d) { vekWriteSeedsGraph(r.seeds.get(), "%s/s.txt", d.c_str()); }},
        {"histogram", {"h.txt"},
         [](const Records &r, const std::string &d) { vekWriteHistogram(r.hist.get(), (d + "/h.txt").c_str()); }},
        {"bit_map", {"b.bmap"},
         [](const Records &r, const std::string &d) { vekWriteBMap(r.bmap.get(), "%s/b.bmap", d.c_str()); }},
        {"distance_table", {"t.dat"},
         [](const Records &r, const std::string &d) { vekWriteDistanceTable(r.table.get(), (d + "/t.dat").c_str()); }},
        {"text", {"t.txt"},
         [](const Records &, const std::string &d) {
             vekWriteStringToFile(std::string(300, 't').c_str(), "%s/t.txt", d.c_str());
         }},
        {"copy", {"t.txt", "src"},
         [](const Records &, const std::string &d) {
             _vekCopyFileFromDisk((d + "/src/a.txt").c_str(), (d + "/t.txt").c_str());
         }},
        {"replacement_in_text", {"t.txt"},
         [](const Records &, const std::string &d) { vekSed((d + "/t.txt").c_str(), "o", "replaced"); }},
        {"png_with_alpha", {"c.png"},
         [](const Records &r, const std::string &d) {
             vekWriteImagePNGWithAlpha(r.colour.get(), r.grey.get(), "%s/c.png", d.c_str());
         }},
        {"png_rows", {"r.png"},
         [](const Records &r, const std::string &d) {
             const int w = r.grey->xsize, h = r.grey->ysize;
             auto **rows = static_cast<unsigned char **>(std::malloc(sizeof(unsigned char *) * h));
             for (int y = 0; y < h; y++) {
                 rows[y] = static_cast<unsigned char *>(std::malloc(w));
                 for (int x = 0; x < w; x++) rows[y][x] = static_cast<unsigned char>(r.grey->val[y * w + x]);
             }
             vekWritePngImageAux((d + "/r.png").c_str(), rows, w, h, 8, 0);
         }},
        {"raw_scene_named_by_its_geometry", {"v_sfx_12_10_6_16_1.000000_1.000000_1.000000.raw"},
         [](const Records &r, const std::string &d) {
             vekWriteRawSceneWithInfoOnFilename(r.volume.get(), "%s/v.raw", d.c_str());
         }},
        {"raw_slices", {"s000.raw", "s001.raw", "s002.raw", "s003.raw", "s004.raw", "s005.raw"},
         [](const Records &r, const std::string &d) { vekWriteRawSlices(r.volume.get(), (d + "/s").c_str()); }},
        {"float_raw_slices", {"s000.raw"},
         [](const Records &r, const std::string &d) { vekFWriteRawSlices(r.fimg.get(), (d + "/s").c_str()); }},
        {"float_vtk", {"f.vtk"},
         [](const Records &r, const std::string &d) { vekFWriteVTKImage(r.fimg.get(), (d + "/f.vtk").c_str()); }},
        {"float_vtk_vectors", {"f.vtk"},
         [](const Records &r, const std::string &d) {
             vekFImage *const components[3] = {r.fimg.get(), r.fimg.get(), r.fimg.get()};
             vekFWriteVTKImageVector(components, (d + "/f.vtk").c_str());
         }},
        {"multiband_bands", {"b-0.pgm", "b-1.pgm", "b-2.pgm"},
         [](const Records &r, const std::string &d) { vekWriteMImageBands(r.mimg.get(), (d + "/b").c_str()); }},
        {"multiband_batch", {"000001_000001.mimg"},
         [](const Records &r, const std::string &d) {
             vekWriteMImageBatch(r.batch.get(), r.fset.get(), 0, 0, d.c_str());
         }},
        {"lab_as_rgb", {"l.png"},
         [](const Records &r, const std::string &d) { vekWriteLabAsRGB(r.lab.get(), (d + "/l.png").c_str()); }},
        {"overlay", {"o.png"},
         [](const Records &r, const std::string &d) {
             vekWriteOverlay(r.colour.get(), r.labels.get(), (d + "/o.png").c_str());
         }},
        {"saliency_image", {"s.png"},
         [](const Records &r, const std::string &d) {
             vekWriteSaliencyImage(r.labels.get(), r.saliency.get(), (d + "/s.png").c_str(), true);
         }},
        {"superpixel_borders", {"b.png"},
         [](const Records &r, const std::string &d) {
             vekWriteSuperpixelBorders(r.colour.get(), r.labels.get(), (d + "/b.png").c_str());
         }},
        // A volume's borders: an archive whose members are written by name into memory files.
        {"superpixel_borders_of_a_volume", {"b.zip"},
         [](const Records &r, const std::string &d) {
             vekWriteSuperpixelBorders(r.volume.get(), r.volumeLabels.get(), (d + "/b.zip").c_str());
         }},
        {"colour_bar_ticks", {"t.txt"},
         [](const Records &r, const std::string &d) {
             Owned<vekImage, vekDestroyImage> img(copyOf(r.grey.get()));
             vekTickColorTableImage(img.get(), 10, (d + "/t.txt").c_str(), 0.125f, 1000.5f);
         }},
        {"image_tiles", {"t.json"},
         [](const Records &r, const std::string &d) { vekWriteImageTiles(r.tiles.get(), "%s/t.json", d.c_str()); }},
        {"roi_array", {"r.txt"},
         [](const Records &r, const std::string &d) { vekWriteRoiArray(r.rois.get(), "%s/r.txt", d.c_str()); }},
        {"planar_seeds", {"s.txt"},
         [](const Records &r, const std::string &d) {
             vekWriteSeeds2D((d + "/s.txt").c_str(), const_cast<vekLabeledSet *>(r.seeds.get()), r.grey.get());
         }},
        {"multiband_seeds", {"s.txt"},
         [](const Records &r, const std::string &d) {
             vekMWriteSeeds(const_cast<vekLabeledSet *>(r.seeds.get()), r.mimg.get(), (d + "/s.txt").c_str());
         }},
        {"int_matrix", {"m.npy"},
         [](const Records &r, const std::string &d) { vekWriteIntMatrix(r.IM.get(), "%s/m.npy", d.c_str()); }},
        {"raw_matrix", {"m.bin"},
         [](const Records &r, const std::string &d) { vekWriteRawMatrix(r.M.get(), (d + "/m.bin").c_str()); }},
        {"numpy", {"n.npy"},
         [](const Records &r, const std::string &d) {
             const long shape[2] = {r.M->nrows, r.M->ncols};
             Owned<vekNumPyHeader, vekDestroyNumPyHeader> header(vekCreateNumPyHeader(VEK_TYPE_FLOAT, shape, 2));
             vekWriteNumPy(header.get(), r.M->val, "%s/n.npy", d.c_str());
         }},
        {"int_array", {"a.npy"},
         [](const Records &r, const std::string &d) { vekWriteIntArray(r.ints.get(), "%s/a.npy", d.c_str()); }},
        {"float_array", {"a.npy"},
         [](const Records &r, const std::string &d) { vekWriteFloatArray(r.floats.get(), "%s/a.npy", d.c_str()); }},
        {"double_array", {"a.npy"},
         [](const Records &r, const std::string &d) { vekWriteDblArray(r.doubles.get(), "%s/a.npy", d.c_str()); }},
        {"long_array", {"a.npy"},
         [](const Records &r, const std::string &d) { vekWriteLongArray(r.longs.get(), "%s/a.npy", d.c_str()); }},
        {"char_array", {"a.npy"},
         [](const Records &r, const std::string &d) { vekWriteCharArray(r.chars.get(), "%s/a.npy", d.c_str()); }},
        {"raw_int_array", {"a.bin"},
         [](const Records &r, const std::string &d) { vekWriteRawIntArray((d + "/a.bin").c_str(), r.ints->val, 30); }},
        {"bounding_boxes", {"b.csv"},
         [](const Records &r, const std::string &d) {
             vekWriteBoundingBoxArray(r.boxes.get(), "%s/b.csv", d.c_str());
         }},
        {"bounding_box", {"b.csv"},
         [](const Records &, const std::string &d) {
             const vekBoundingBox box{{-1234567890, -2034567890, -1934567890, 0},
                                      {-1834567890, -1734567890, -1634567890, 0}};
             vekWriteBoundingBox(box, "%s/b.csv", d.c_str());
         }},
        {"file_set", {"f.csv"},
         [](const Records &r, const std::string &d) { vekWriteFileSetAsCSV(r.fset.get(), "%s/f.csv", d.c_str()); }},
        {"json_minified", {"j.json"},
         [](const Records &r, const std::string &d) { vekWriteJsonMinified(r.dict.get(), "%s/j.json", d.c_str()); }},
        {"tensor", {"v.csv", "d.csv"},
         [](const Records &r, const std::string &d) {
             vekWriteTensorCsv(r.tensor.get(), (d + "/v.csv").c_str(), (d + "/d.csv").c_str(), ',');
         }},
        {"timer_log", {"t.log"},
         [](const Records &, const std::string &d) { vekWriteTimerToFile((d + "/t.log").c_str(), "step", vekTic()); }},
        {"plane", {"p.json"},
         [](const Records &r, const std::string &d) { vekWritePlane(r.plane.get(), "%s/p.json", d.c_str()); }},
        {"features", {"f.txt"},
         [](const Records &r, const std::string &d) { vekWriteFeatures(r.feats.get(), (d + "/f.txt").c_str()); }},
        {"saliency_parameters", {"p.txt"},
         [](const Records &r, const std::string &d) {
             vekWriteITSELFParamsToFile(r.itself.get(), (d + "/p.txt").c_str());
         }},
        {"data_set_of_a_version", {"z.zip"},
         [](const Records &r, const std::string &d) {
             vekWriteDatasetGivenVersion(r.Z.get(), (d + "/z.zip").c_str(), 2);
         }},
        {"data_set_members", {"z.zip"},
         [](const Records &r, const std::string &d) {
             vekWriteDataSetZundStandard(r.Z.get(), (d + "/z.zip").c_str(), 1);
         }},
        {"supervoxel_data_sets", {"supervoxel_0001.zip"},
         [](const Records &r, const std::string &d) {
             vekDataSet *sets[2] = {nullptr, r.Z.get()};
             vekWriteSupervoxelDataSets(sets, 1, d.c_str());
         }},
        {"feature_space", {"f.fsp"},
         [](const Records &r, const std::string &d) {
             vekFeatSpaceParam fsp = vekCreateFeatSpaceParam();
             fsp.nfeats = 20;
             fsp.mean = const_cast<float *>(r.values.data());
             vekWriteFeatSpaceParam(&fsp, (d + "/f.fsp").c_str());
         }},
        {"pca_matrix", {"p.bin"},
         [](const Records &r, const std::string &d) {
             vekFeatSpaceParam fsp = vekCreateFeatSpaceParam();
             fsp.nfeats = 5, fsp.ncomps = 6;
             fsp.R = r.M.get();
             vekWritePCAMatrix(&fsp, (d + "/p.bin").c_str());
         }},
        {"svm_info", {"info.data"},
         [](const Records &r, const std::string &d) { vekWriteSVMInfo(r.svm.get(), (d + "/info.data").c_str()); }},
        {"network", {"n.convnet"},
         [](const Records &r, const std::string &d) { vekWriteConvNetwork(r.net.get(), (d + "/n.convnet").c_str()); }},
        {"multiscale_network", {"n.msconvnet"},
         [](const Records &r, const std::string &d) {
             vekWriteMSConvNetwork(r.msnet.get(), (d + "/n.msconvnet").c_str());
         }},
        {"flim_architecture", {"a.json"},
         [](const Records &r, const std::string &d) { vekWriteFLIMArch(r.arch.get(), (d + "/a.json").c_str()); }},
        {"flim_statistics", {"l-mean.txt", "l-stdev.txt"},
         [](const Records &r, const std::string &d) {
             vekWriteMeanStdev((d + "/l").c_str(), r.values.data(), r.values.data(), 20);
         }},
        {"flim_bias", {"l-bias.txt"},
         [](const Records &r, const std::string &d) { vekWriteBias((d + "/l").c_str(), r.values.data(), 20); }},
    };
    return *table;
}

// The content each target holds before a writer runs: text the replacement writer can work on.
const std::string kOld = "old content, not to be lost: " + std::string(100, 'o');

// Binds `source` over `target` in a mount namespace of the calling process's own (the process's
// mounts stop being shared first); 0, or the errno of the step that was refused.
int bindPrivately(const std::string &source, const std::string &target) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return errno;
    }
    return 0;
}

// Whether this process may bind a file over another in a mount namespace of its own, tried in a
// child, whose namespace ends with it; why not, otherwise.
bool canBindPrivately(std::string *why) {
    vek::test::ScratchDir dir;
    writeFile(dir / "a", "a");
    writeFile(dir / "b", "b");
    return vek::test::canInChild([&] { return bindPrivately(dir / "a", dir / "b"); },
                                 "no mount namespace of its own where a file may be bound", why);
}

// Makes `dir` read-only in a mount namespace of the calling process's own (a bind of it over itself,
// remounted read-only); 0, or the errno of the step that was refused.
int makeReadOnlyPrivately(const std::string &dir) {
    if (const int err = bindPrivately(dir, dir)) return err;
    if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return errno;
    return 0;
}

// Mounts a file system of 1 MiB over `dir` in a mount namespace of the calling process's own; 0, or
// the errno of the step that was refused.
int mountSmallPrivately(const std::string &dir) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
        return errno;
    }
    return 0;
}

// Fills the file system of `dir` until it refuses another byte (false when it never does).
bool fillUp(const std::string &dir) {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = fd >= 0 && errno == ENOSPC;
    // The last page may take a few bytes still.
    while (full && write(fd, "f", 1) > 0) {
    }
    if (fd >= 0) close(fd);
    return full;
}

// ---- Extended attributes ----

constexpr uid_t kNobody = 65534;

// The value of attribute `name` of the file at `path`; none when it has no such attribute.
std::optional<std::string> attributeOf(const std::string &path, const char *name) {
    char value[1024];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

// An access ACL as the system stores it (system.posix_acl_access, little-endian; a default ACL
// has the same form): the owner rw- (or `owner`'s bits), the user `reader` r--, the owning group
// r--, the mask r--, others nothing; it goes with mode 0640.
std::string aclGrantingRead(uid_t reader, std::uint16_t owner = 6) {
    std::string blob;
    const auto put = [&blob](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) blob += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto entry = [&put](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    };
    constexpr std::uint32_t kNoId = 0xffffffffu;
    put(2, 4);                  // the format's version
    entry(0x01, owner, kNoId);  // the owner
    entry(0x02, 4, reader);     // a named user
    entry(0x04, 4, kNoId);      // the owning group
    entry(0x10, 4, kNoId);      // the mask
    entry(0x20, 0, kNoId);      // others
    return blob;
}

// Whether the file system of `dir` takes user.* attributes and access ACLs on a file; why not,
// otherwise.
bool takesAttributes(const std::string &dir, std::string *why) {
    const std::string probe = dir + "/.probe";
    writeFile(probe, "p");
    chmod(probe.c_str(), 0640);
    const std::string acl = aclGrantingRead(kNobody);
    bool ok = true;
    if (setxattr(probe.c_str(), "user.vek.probe", "1", 1, 0) != 0) {
        *why = "the file system of " + dir + " takes no user.* attribute: " + std::strerror(errno);
        ok = false;
    } else if (setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        *why = "the file system of " + dir + " takes no access ACL: " + std::strerror(errno);
        ok = false;
    }
    unlink(probe.c_str());
    return ok;
}

// Whether the user `uid` may open the file at `path` for reading (tried in a child that takes that
// user's identity; root only).
bool readableBy(uid_t uid, const std::string &path) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        const int fd = open(path.c_str(), O_RDONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A writer's folder: its files holding `old` and, for the writers that take one, a source folder.
void prepareFiles(const SharedScratch &dir, const Writer &w, const std::string &old = kOld) {
    for (const std::string &name : w.files) {
        if (name == "src") {
            mkdir((dir / "src").c_str(), 0755);
            writeFile(dir / "src/a.txt", std::string(4000, 'a') + kOld);
        } else {
            writeFile(dir / name, old);
            chmod((dir / name).c_str(), 0640);
        }
    }
}

class Writers : public testing::TestWithParam<Writer> {
  protected:
    void prepare(const SharedScratch &dir) { prepareFiles(dir, GetParam()); }
    std::vector<std::string> expectedNames() const {
        std::vector<std::string> names = GetParam().files;
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The text as a regular expression that matches it literally.
std::string literally(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

TEST_P(Writers, AFullFileSystemLeavesTheOldFileAndNothingElse) {
    const Writer &w = GetParam();
    const Records records;
    SharedScratch dir;
    prepare(dir);
    dir.share([&] {
        EXPECT_EXIT(
            {
                fillFileSystemAt(64);
                w.write(records, dir.path());
                std::exit(0);
            },
            testing::ExitedWithCode(255),
            literally(": \nCannot write file " + dir / w.files[0] + ": File too large\n"));
    });
    for (const std::string &name : w.files) {
        if (name != "src") {
            EXPECT_EQ(readFile(dir / name), kOld) << name;
        }
    }
    EXPECT_EQ(listDir(dir.path()), expectedNames());
}

TEST_P(Writers, ReplaceTheFileKeepingItsPermissions) {
    const Writer &w = GetParam();
    ASSERT_TRUE(!w.needsConvert || onPath("convert")) << "no convert program on PATH (package imagemagick)";
    const Records records;
    SharedScratch dir;
    prepare(dir);
    w.write(records, dir.path());
    for (const std::string &name : w.files) {
        if (name == "src") continue;
        EXPECT_NE(readFile(dir / name), kOld) << name;
        EXPECT_EQ(permissionsOf(dir / name), 0640u) << name;
    }
    EXPECT_EQ(listDir(dir.path()), expectedNames());
}

// A replacement is open to whom the old file was open and to no one else. It keeps the old file's
// user.* attributes and access ACL: a user that the ACL lets read the old file reads the new one.
// A file without an ACL (as one moved in from elsewhere has none), mode 0640, in a folder whose
// default ACL lets user 65534 read its new files, stays closed to that user: the ACL that the
// temporary took from the folder goes.
TEST_P(Writers, ReplaceTheFileOpenToWhomTheOldOneWasOpen) {
    const Writer &w = GetParam();
    ASSERT_TRUE(!w.needsConvert || onPath("convert")) << "no convert program on PATH (package imagemagick)";
    const Records records;
    const std::string acl = aclGrantingRead(kNobody);
    const bool root = geteuid() == 0;
    for (const bool oldHasAcl : {true, false}) {
        SCOPED_TRACE(oldHasAcl ? "a file with an ACL and a user.* attribute"
                               : "a file without an ACL, in a folder with a default ACL");
        SharedScratch dir;
        std::string why;
        if (!takesAttributes(dir.path(), &why)) GTEST_SKIP() << why;
        // Another user reaches the files through the folder.
        chmod(dir.path().c_str(), 0711);
        if (!oldHasAcl) {
            ASSERT_EQ(setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
                << std::strerror(errno);
        }
        prepare(dir);
        for (const std::string &name : w.files) {
            if (name == "src") continue;
            const std::string path = dir / name;
            if (oldHasAcl) {
                ASSERT_EQ(setxattr(path.c_str(), "user.vek.note", "kept", 4, 0), 0) << name;
                ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << name;
            } else {
                ASSERT_EQ(removexattr(path.c_str(), "system.posix_acl_access"), 0) << name << ": none inherited";
                ASSERT_EQ(chmod(path.c_str(), 0640), 0) << name;
            }
            if (root) {
                ASSERT_EQ(readableBy(kNobody, path), oldHasAcl) << name;
            }
        }
        w.write(records, dir.path());
        for (const std::string &name : w.files) {
            if (name == "src") continue;
            const std::string path = dir / name;
            EXPECT_NE(readFile(path), kOld) << name;
            EXPECT_EQ(attributeOf(path, "user.vek.note"), oldHasAcl ? std::optional<std::string>("kept") : std::nullopt)
                << name;
            EXPECT_EQ(attributeOf(path, "system.posix_acl_access"),
                      oldHasAcl ? std::optional<std::string>(acl) : std::nullopt)
                << name;
            EXPECT_EQ(permissionsOf(path), 0640u) << name;
            if (root) {
                EXPECT_EQ(readableBy(kNobody, path), oldHasAcl) << name << ": user 65534 reads it as it did before";
            }
        }
        EXPECT_EQ(listDir(dir.path()), expectedNames());
    }
}

// A file that did not exist gets what the folder's default ACL gives, as fopen would give it.
TEST(WritersAcl, ANewFileGetsTheFoldersDefaultAcl) {
    vek::test::ScratchDir dir;
    std::string why;
    if (!takesAttributes(dir.path(), &why)) GTEST_SKIP() << why;
    chmod(dir.path().c_str(), 0711);
    const std::string acl = aclGrantingRead(kNobody);
    ASSERT_EQ(setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
        << std::strerror(errno);
    const std::string fresh = dir / "fresh.txt";
    vekWriteStringToFile("new", "%s", fresh.c_str());
    writeFile(dir / "by_fopen.txt", "new");
    EXPECT_EQ(attributeOf(fresh, "system.posix_acl_access"), std::optional<std::string>(acl));
    EXPECT_EQ(attributeOf(dir / "by_fopen.txt", "system.posix_acl_access"), std::optional<std::string>(acl));
    EXPECT_EQ(permissionsOf(fresh), 0640u);
    EXPECT_EQ(permissionsOf(dir / "by_fopen.txt"), 0640u);
    if (geteuid() == 0) {
        EXPECT_TRUE(readableBy(kNobody, fresh)) << "the folder's default ACL lets user 65534 read it";
    }
}

INSTANTIATE_TEST_SUITE_P(Library, Writers, testing::ValuesIn(writers()),
                         [](const testing::TestParamInfo<Writer> &info) { return std::string(info.param.name); });

// ---- A group the writer is not in ----

// The old file's group and a set-group-id folder's, neither of which the writer (user 65534, in
// its group 65534 alone) is in.
constexpr gid_t kOldGroup = 4242, kFolderGroup = 4343;

// The users whose access the group cases compare: the writer, the other members of each group
// concerned, and a stranger.
struct Identity {
    const char *name;
    uid_t uid;
    gid_t gid;
};
constexpr Identity kIdentities[] = {{"the writer", kNobody, kNobody},
                                    {"a member of the writer's group", 4201, kNobody},
                                    {"a member of the old file's group", 4202, kOldGroup},
                                    {"a member of the folder's group", 4203, kFolderGroup},
                                    {"a stranger", 4204, 4204}};

// What `who` may do with the file at `path`: 1 to read it, 2 to write it, tried in a child that
// takes that identity and opens the file (for writing without truncating it; root only).
int accessOf(const Identity &who, const std::string &path) {
    const pid_t child = fork();
    if (child == 0) {
        const gid_t group = who.gid;
        if (setgroups(1, &group) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(8);
        int may = 0;
        for (const auto &[flags, bit] : {std::pair{O_RDONLY, 1}, std::pair{O_WRONLY, 2}}) {
            const int fd = open(path.c_str(), flags | O_CLOEXEC);
            if (fd >= 0) {
                may |= bit;
                close(fd);
            }
        }
        _exit(may);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 8;
}

// Runs writer `w` in `dir` as user 65534 with no other group (or with `extra` besides), in a
// child: its exit status and what it printed on standard output (where warnings go).
int writeAsNobody(const Writer &w, const Records &records, const std::string &dir, std::string *said,
                  std::optional<gid_t> extra = std::nullopt) {
    const int printed = memfd_create("stdout", MFD_CLOEXEC);
    if (printed < 0) return -2;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const gid_t groups[1] = {extra.value_or(kNobody)};
        if (setgroups(extra ? 1 : 0, groups) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
        if (dup2(printed, STDOUT_FILENO) < 0) _exit(3);
        w.write(records, dir);
        std::fflush(stdout);
        _exit(0);
    }
    const int status = vek::test::endOf(child, 60);
    said->clear();
    char block[4096];
    for (ssize_t n, at = 0; (n = pread(printed, block, sizeof block, at)) > 0; at += n) said->append(block, n);
    close(printed);
    return status;
}

// A writer replaces its own file whose group it is not in (mode 0640, 0604 or 0660, group 4242):
// the new file cannot take that group and gets the writer's, or in a set-group-id folder the
// folder's. It is open to its owner only, with a warning: no user may read or write it who could
// not before (the writer's group and the folder's group would read it with the old bits, and the
// old group's members, shut out by its group bits, would read it as others with mode 0604). The
// text, PGM and CSV writers, in a plain and in a set-group-id folder.
TEST(WritersGroup, AReplacementInAnotherGroupOpensTheFileToNoOneNew) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may make a file of a group the writer is not in";
    const Records records;
    const std::vector<std::string> names = {"text", "p5", "csv"};
    for (const bool setgidFolder : {false, true}) {
        for (const std::string &name : names) {
            const auto w = std::find_if(writers().begin(), writers().end(),
                                        [&](const Writer &x) { return x.name == name; });
            ASSERT_NE(w, writers().end()) << name;
            for (const mode_t mode : {0640u, 0604u, 0660u}) {
                char octal[8];
                std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
                SCOPED_TRACE(std::string(setgidFolder ? "a set-group-id folder, " : "a plain folder, ") + name +
                             ", mode " + octal);
                vek::test::ScratchDir scratch;
                // Everyone reaches the folder; the writer may make files in it.
                ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
                const std::string dir = scratch / "in";
                ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
                ASSERT_EQ(chown(dir.c_str(), 0, setgidFolder ? kFolderGroup : 0), 0);
                ASSERT_EQ(chmod(dir.c_str(), setgidFolder ? 02777 : 0777), 0);
                const std::string path = dir + "/" + w->files[0];
                writeFile(path, kOld);
                ASSERT_EQ(chown(path.c_str(), kNobody, kOldGroup), 0);
                ASSERT_EQ(chmod(path.c_str(), mode), 0);
                int before[std::size(kIdentities)];
                for (std::size_t i = 0; i < std::size(kIdentities); i++) {
                    before[i] = accessOf(kIdentities[i], path);
                }
                ASSERT_EQ(before[0], 3) << "the writer may read and write its file";

                std::string said;
                ASSERT_EQ(writeAsNobody(*w, records, dir, &said), 0) << said;
                EXPECT_NE(readFile(path), kOld);
                struct stat st;
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, kNobody);
                EXPECT_EQ(st.st_gid, setgidFolder ? kFolderGroup : kNobody);
                EXPECT_EQ(st.st_mode & 07777, mode & 0700);
                for (std::size_t i = 0; i < std::size(kIdentities); i++) {
                    const int after = accessOf(kIdentities[i], path);
                    const int gained = after & ~before[i];
                    EXPECT_EQ(gained, 0) << kIdentities[i].name << " may now "
                                         << ((gained & 1) != 0 ? "read" : "write") << " the file";
                }
                EXPECT_NE(said.find("The file " + path +
                                    " was replaced open to its owner only: its group 4242 could not be given "
                                    "(Operation not permitted)\n"),
                          std::string::npos)
                    << said;
                EXPECT_EQ(listDir(dir), std::vector<std::string>{w->files[0]});
            }
        }
    }
}

// A file of the writer's own group keeps it, its mode, and no warning is given.
TEST(WritersGroup, AReplacementInTheWritersGroupKeepsItsMode) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may run the writer as another user";
    const Records records;
    const auto w = std::find_if(writers().begin(), writers().end(),
                                [](const Writer &x) { return std::string(x.name) == "text"; });
    vek::test::ScratchDir scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0777), 0);
    const std::string path = scratch / w->files[0];
    writeFile(path, kOld);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    std::string said;
    ASSERT_EQ(writeAsNobody(*w, records, scratch.path(), &said), 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_NE(readFile(path), kOld);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// ---- An owner the writer cannot give ----

// A file of user 1234 and group 4242 that the writer (user 65534, also in group 4242) may write,
// replaced by the text and PGM writers: the new file is the writer's, of group 4242, and the old
// owner now counts as a member of that group (where its process holds it) or as one of the others.
// Their bits keep only what the old owner had, and the set-user-id bit goes, with a warning that
// gives the mode; no user gains access, the old owner in or out of the group included. A mode
// whose owner had as much as the group and the others is kept, with no warning. (The writer, the
// new owner, may change its own file's mode at will, and is not compared.)
TEST(WritersOwner, AReplacementThatCannotKeepItsOwnerOpensTheFileToNoOneNew) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may make a file of another user";
    constexpr uid_t kOldOwner = 1234;
    constexpr Identity kCompared[] = {{"the old owner", kOldOwner, kOldOwner},
                                      {"the old owner in the old group", kOldOwner, kOldGroup},
                                      {"a member of the old file's group", 4202, kOldGroup},
                                      {"a stranger", 4204, 4204}};
    struct Case {
        mode_t old, now; // the old file's mode, the new one's
    };
    constexpr Case kCases[] = {{0466, 0444}, {0066, 0000}, {04764, 0764}, {0664, 0664}, {0660, 0660}};
    const Records records;
    for (const std::string name : {"text", "p5"}) {
        const auto w = std::find_if(writers().begin(), writers().end(),
                                    [&](const Writer &x) { return x.name == name; });
        ASSERT_NE(w, writers().end()) << name;
        for (const Case &c : kCases) {
            char octal[8], narrowed[8];
            std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.old));
            std::snprintf(narrowed, sizeof narrowed, "%04o", static_cast<unsigned>(c.now));
            SCOPED_TRACE(name + ", mode " + octal);
            vek::test::ScratchDir scratch;
            ASSERT_EQ(chmod(scratch.path().c_str(), 0777), 0);
            const std::string path = scratch / w->files[0];
            writeFile(path, kOld);
            ASSERT_EQ(chown(path.c_str(), kOldOwner, kOldGroup), 0);
            ASSERT_EQ(chmod(path.c_str(), c.old), 0);
            int before[std::size(kCompared)];
            for (std::size_t i = 0; i < std::size(kCompared); i++) before[i] = accessOf(kCompared[i], path);

            std::string said;
            ASSERT_EQ(writeAsNobody(*w, records, scratch.path(), &said, kOldGroup), 0) << said;
            EXPECT_NE(readFile(path), kOld);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kNobody);
            EXPECT_EQ(st.st_gid, kOldGroup);
            EXPECT_EQ(st.st_mode & 07777, c.now) << "mode " << std::oct << (st.st_mode & 07777);
            for (std::size_t i = 0; i < std::size(kCompared); i++) {
                const int gained = accessOf(kCompared[i], path) & ~before[i];
                EXPECT_EQ(gained, 0) << kCompared[i].name << " may now "
                                     << ((gained & 1) != 0 ? "read" : "write") << " the file";
            }
            if (c.now == c.old) {
                EXPECT_EQ(said, "");
            } else {
                EXPECT_NE(said.find("The file " + path + " was replaced with mode " + narrowed + " instead of " +
                                    octal + ": its owner 1234 could not be given (Operation not permitted)\n"),
                          std::string::npos)
                    << said;
            }
            EXPECT_EQ(listDir(scratch.path()), std::vector<std::string>{w->files[0]});
        }
    }
}

// Set in the children that writersNotSaying forks: they end with a library error, and the leak check
// of their exit would count what their parent's other threads held (their stacks are not the
// child's) as lost.
bool g_skipLeakCheck = false;

// Runs every writer of the table in `dir`, each in a child forked for it, which its error ends, as a
// death test's child does after it made `dir` refuse the writes: the writers whose standard error
// has no line ending with the text `ending` gives them, with what they printed, one per line (empty
// when all of them did).
std::string writersNotSaying(const std::function<std::string(const Writer &)> &ending, const std::string &dir) {
    const Records records;
    std::string wrong;
    for (const Writer &w : writers()) {
        if (w.needsConvert && !onPath("convert")) {
            wrong += std::string(w.name) + ": no convert program on PATH (package imagemagick)\n";
            continue;
        }
        const int printed = memfd_create("stderr", MFD_CLOEXEC);
        if (printed < 0) std::abort();
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            g_skipLeakCheck = true;
            if (dup2(printed, STDERR_FILENO) < 0) _exit(3);
            w.write(records, dir);
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        std::string said;
        char block[4096];
        for (ssize_t n, at = 0; (n = pread(printed, block, sizeof block, at)) > 0; at += n) said.append(block, n);
        close(printed);
        if (said.find(ending(w) + "\n") == std::string::npos) wrong += std::string(w.name) + ": " + said + "\n";
    }
    return wrong;
}

// A full disk (a small file system filled up, in a mount namespace of the child's own) and a
// read-only one: every writer of the table stops with the system's reason at the end of its
// message. The old files fill whole pages on the full disk, so that nothing a writer adds fits in a
// page a file already has (an appended line would). On the read-only file system no open
// succeeds, and the old files are left as they were.
TEST(WritersDeathTest, AFullDiskAndAReadOnlyFileSystemAreTheReasonsGiven) {
    // Mounting takes root's privilege: another user skips.
    if (geteuid() != 0) GTEST_SKIP() << "only root may mount a small file system to fill, or one read-only";
    std::string why;
    ASSERT_TRUE(canBindPrivately(&why)) << why;
    SharedScratch dir;
    dir.share([&] {
        EXPECT_EXIT(
            {
                if (mountSmallPrivately(dir.path()) != 0) std::_Exit(3);
                const std::string page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), 'o');
                for (const Writer &w : writers()) prepareFiles(dir, w, kOld + page.substr(kOld.size()));
                if (!fillUp(dir.path())) std::_Exit(4);
                const std::string wrong = writersNotSaying(
                    [&](const Writer &w) {
                        return "Cannot write file " + dir / w.files[0] + ": No space left on device";
                    },
                    dir.path());
                std::fputs(wrong.c_str(), stderr);
                std::exit(wrong.empty() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "^$");
    });
    std::set<std::string> names;
    for (const Writer &w : writers()) {
        prepareFiles(dir, w);
        names.insert(w.files.begin(), w.files.end());
    }
    dir.share([&] {
        EXPECT_EXIT(
            {
                if (makeReadOnlyPrivately(dir.path()) != 0) std::_Exit(3);
                const std::string wrong =
                    writersNotSaying([](const Writer &) { return ": Read-only file system"; }, dir.path());
                std::fputs(wrong.c_str(), stderr);
                std::exit(wrong.empty() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "^$");
    });
    for (const std::string &name : names) {
        if (name != "src") {
            EXPECT_EQ(readFile(dir / name), kOld) << name;
        }
    }
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>(names.begin(), names.end()));
}

// Unpacking writes files by name too: on a full file system it names the file it could not
// write, and takes back what it extracted with the folders it made.
TEST(WritersDeathTest, AnUnpackingOnAFullFileSystemNamesTheFileItCouldNotWrite) {
    SharedScratch dir;
    mkdir((dir / "src").c_str(), 0755);
    writeFile(dir / "src/small.txt", "fits");
    writeFile(dir / "src/large.txt", std::string(4000, 'l'));
    vekZipDirContent((dir / "src").c_str(), (dir / "a.zip").c_str());
    dir.share([&] {
        EXPECT_EXIT(
            {
                fillFileSystemAt(64);
                vekUnzipFile((dir / "a.zip").c_str(), (dir / "out/deep").c_str());
                std::exit(0);
            },
            testing::ExitedWithCode(255),
            literally(": \nCannot write file " + dir / "out/deep/large.txt" + ": File too large\n"));
    });
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.zip", "src"}));
}

// Targets that are not regular files are written as they always were: through a link, into a
// device or a FIFO.
TEST(WritersInPlace, LinksDevicesAndFifosAreWrittenThrough) {
    const Records records;
    vek::test::ScratchDir dir;
    // A streamed archive through a link.
    writeFile(dir / "real.zip", kOld);
    ASSERT_EQ(symlink("real.zip", (dir / "link.zip").c_str()), 0);
    vekWriteDataSet(records.Z.get(), "%s", (dir / "link.zip").c_str());
    struct stat st;
    ASSERT_EQ(lstat((dir / "link.zip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    Owned<vekDataSet, vekDestroyDataSet> back(vekReadDataSet("%s", (dir / "real.zip").c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->nsamples, records.Z->nsamples);
    // Devices.
    vekWriteDataSet(records.Z.get(), "/dev/null");
    vekWriteImagePNG(records.colour.get(), "/dev/null");
    vekWriteCSV(records.csv.get(), "/dev/null", ',');
    EXPECT_NE(fatalOf([&] { vekWriteCSV(records.csv.get(), "/dev/full", ','); }), "");
    // A FIFO, read by the test once the writer is done (the text fits the pipe's buffer).
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    vekWriteStringToFile("through the pipe", "%s", fifo.c_str());
    char buf[64] = {};
    EXPECT_EQ(read(reader, buf, sizeof buf - 1), 16);
    EXPECT_STREQ(buf, "through the pipe");
    close(reader);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"fifo", "link.zip", "real.zip"}));
}

// Writes "new text" to target in a child process that permissions bind (root runs it as nobody),
// expecting the exit status and message.
void writeUnprivileged(const SharedScratch &dir, const std::string &target, int status, const char *message) {
    dir.share([&] {
        EXPECT_EXIT(
            {
                if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
                vekWriteStringToFile("new text", "%s", target.c_str());
                std::exit(0);
            },
            testing::ExitedWithCode(status), message);
    });
}

// A folder that refuses new files still has its writable files written, in place.
TEST(WritersInPlaceDeathTest, AFolderThatRefusesNewFilesIsWrittenInPlace) {
    SharedScratch dir;
    mkdir((dir / "locked").c_str(), 0755);
    const std::string target = dir / "locked/t.txt";
    writeFile(target, kOld);
    chmod(target.c_str(), 0666);
    chmod((dir / "locked").c_str(), 0555);
    chmod(dir.path().c_str(), 0755);
    writeUnprivileged(dir, target, 0, "");
    EXPECT_EQ(readFile(target), "new text");
    EXPECT_EQ(listDir(dir / "locked"), std::vector<std::string>{"t.txt"});
    chmod((dir / "locked").c_str(), 0755);
}

// A writable file of root's holding kOld, "theirs.txt" in `dir`, made a sticky folder that everyone
// may write (as the temporary folder that several users share): another user may change the file,
// but the folder refuses the rename over it. The file's path.
std::string writableFileInAStickyFolder(const SharedScratch &dir) {
    const std::string target = dir / "theirs.txt";
    writeFile(target, kOld);
    chmod(target.c_str(), 0666);
    chmod(dir.path().c_str(), 01777);
    return target;
}

// Another user's writable file in a sticky folder is written in place, and keeps its owner and mode.
TEST(WritersInPlaceDeathTest, AnotherUsersWritableFileInAStickyFolderIsWrittenInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may run the writer as another user than the file's";
    SharedScratch dir;
    const std::string target = writableFileInAStickyFolder(dir);
    writeUnprivileged(dir, target, 0, "");
    EXPECT_EQ(readFile(target), "new text") << "the shorter text keeps no tail of the old one";
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"theirs.txt"});
}

// Becomes user 65534 when the process is root, whom no permission binds; any other user stays as
// it is. False when the change was refused.
bool bindByPermissions() {
    return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0);
}

// Whole bytes of the file at `path`, read whatever its mode: a process that is not root gives
// itself read permission for the read and takes it back.
std::string readAnyway(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    if (geteuid() == 0) return readFile(path);
    chmod(path.c_str(), (st.st_mode & 07777) | 0400);
    const std::string bytes = readFile(path);
    chmod(path.c_str(), st.st_mode & 07777);
    return bytes;
}

// A large file that its writer may write but not read (its owner's ACL entry is -w-), so that the
// writer may not read its user.* attribute either, with an access ACL, which anyone may read. Root,
// whom no permission binds, runs the writer as user 65534, whose file it then is. The replacement
// goes on by rename without the attribute: unkilled, the file is new, keeps its ACL, lacks the
// attribute, and the writer's warning names both. Killed at moments spread over the write (before
// the rename, and where a copy over the file in place would be going on), the file is all old or
// all new, never a mix.
TEST(WritersKilled, AReplacementWithAnAttributeTheWriterCannotReadIsAllOldOrAllNew) {
    vek::test::ScratchDir dir;
    std::string why;
    if (!takesAttributes(dir.path(), &why)) GTEST_SKIP() << why;
    chmod(dir.path().c_str(), 0777);
    const std::string target = dir / "big.txt";
    const std::size_t size = 12u << 20;
    const std::string oldText(size, 'o'), newText(size, 'n');
    const std::string acl = aclGrantingRead(kNobody - 1, 2);
    const auto prepare = [&] {
        unlink(target.c_str());
        writeFile(target, oldText);
        ASSERT_EQ(setxattr(target.c_str(), "user.vek.note", "lost", 4, 0), 0);
        ASSERT_EQ(setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
        }
    };
    // Starts the writer in a child, its standard output into `printed`.
    const auto start = [&](int printed) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            if (!bindByPermissions() || dup2(printed, STDOUT_FILENO) < 0) _exit(3);
            vekWriteStringToFile(newText.c_str(), "%s", target.c_str());
            std::fflush(stdout);
            _exit(0);
        }
        return child;
    };
    // The temporaries beside the target.
    const auto leftovers = [&] {
        std::vector<std::string> names = listDir(dir.path());
        names.erase(std::remove(names.begin(), names.end(), "big.txt"), names.end());
        return names;
    };

    prepare();
    const int printed = memfd_create("stdout", MFD_CLOEXEC);
    ASSERT_GE(printed, 0);
    ASSERT_EQ(vek::test::endOf(start(printed), 60), 0);
    std::string said(4096, '\0');
    said.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(printed, said.data(), said.size(), 0))));
    close(printed);
    EXPECT_EQ(said, "\nWarning in vekWriteStringToFile: \nThe file " + target +
                        " was replaced without attributes that could not be copied: user.vek.note (Permission denied)\n");
    EXPECT_EQ(attributeOf(target, "user.vek.note"), std::nullopt);
    EXPECT_EQ(attributeOf(target, "system.posix_acl_access"), std::optional<std::string>(acl));
    EXPECT_EQ(permissionsOf(target), 0240u) << "the mode the ACL gives";
    EXPECT_TRUE(readAnyway(target) == newText) << "the file is not the new one";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // Each writer is killed once its temporary holds a share of the new bytes (all of them: while
    // the commit goes on), or left to end where it never is seen to.
    // A writer can finish before the kill lands where another process takes the core: a share short
    // of the whole is tried again until a kill comes before the rename, a few times at most.
    int beforeRename = 0;
    for (const double share : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        for (int attempt = 0; attempt < (share < 1.0 ? 6 : 1); ++attempt) {
            prepare();
            const int ignored = open("/dev/null", O_WRONLY | O_CLOEXEC);
            const pid_t writer = start(ignored);
            close(ignored);
            const auto wanted = static_cast<off_t>(share * static_cast<double>(size));
            bool ended = false, reached = false;
            while (!reached && !ended) {
                for (const std::string &name : leftovers()) {
                    struct stat st;
                    reached = reached || (stat((dir / name).c_str(), &st) == 0 && st.st_size >= wanted);
                }
                ended = !reached && waitpid(writer, nullptr, WNOHANG) == writer;
            }
            if (!ended) {
                kill(writer, SIGKILL);
                EXPECT_NE(vek::test::endOf(writer, 60), -1) << "the writer hangs";
            }
            const std::string now = readAnyway(target);
            EXPECT_TRUE(now == oldText || now == newText)
                << "killed with " << share << " of the bytes written: "
                << std::count(now.begin(), now.end(), 'n') << " new bytes of " << now.size();
            // A kill before the rename leaves the temporary (a signal removes nothing).
            const std::vector<std::string> left = leftovers();
            const bool killedBeforeRename = !left.empty() && now == oldText;
            for (const std::string &name : left) unlink((dir / name).c_str());
            if (killedBeforeRename) {
                beforeRename++;
                break;
            }
        }
    }
    EXPECT_GE(beforeRename, 3) << "the kills came after the writes";
}

// The copy over another user's file in a sticky folder fails after its first block, as on a
// failing disk (the positioned writes interposed above): the file is left part written, and the
// message names the temporary kept beside it, which holds the whole new content. (A full file
// system, or a file-size limit, stops the write earlier, at the temporary or at the reservation of
// the new length, with the file unchanged.)
TEST(WritersInPlaceDeathTest, ACopyInPlaceThatFailsPartWrittenKeepsTheTemporary) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may run the writer as another user than the file's";
    SharedScratch dir;
    const std::string target = writableFileInAStickyFolder(dir);
    std::string text;
    for (int i = 0; text.size() < (200u << 10); i++) text += std::to_string(i) + "\n";
    dir.share([&] {
        EXPECT_EXIT(
            {
                if (!bindByPermissions()) std::_Exit(3);
                g_pwritesBeforeEio = 1;
                vekWriteStringToFile(text.c_str(), "%s", target.c_str());
                std::exit(0);
            },
            testing::ExitedWithCode(255),
            literally("vekWriteStringToFile: \nCannot write file " + target +
                      ": Input/output error; the file was left part written, its whole new content is in " +
                      dir / ".theirs.txt.") +
                "[A-Za-z0-9]{6}\n");
    });
    const std::vector<std::string> names = listDir(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".theirs.txt.", 0), 0u) << names[0];
    EXPECT_EQ(readFile(dir / names[0]), text) << "the temporary holds the whole new content";
    EXPECT_EQ(readFile(target), text.substr(0, 1u << 16)) << "the first block reached the file";
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// A file that is a mount point of its own, as a container binds a single file of its host (the
// rename over it is refused as busy): the bound file gets the image.
TEST(WritersInPlaceDeathTest, ABindMountedFileIsWrittenInPlace) {
    // Binding takes root's privilege (CAP_SYS_ADMIN): another user skips, root must be able to.
    if (geteuid() != 0) GTEST_SKIP() << "only root may bind a file over another";
    std::string why;
    ASSERT_TRUE(canBindPrivately(&why)) << why;
    const Records records;
    SharedScratch dir;
    const std::string bound = dir / "host.png", target = dir / "out.png";
    writeFile(bound, kOld);
    writeFile(target, kOld);
    dir.share([&] {
        EXPECT_EXIT(
            {
                if (bindPrivately(bound, target) != 0) std::_Exit(3);
                vekWriteImagePNG(records.colour.get(), "%s", target.c_str());
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
    });
    // Outside the child's namespace the mount point is a file of its own again, untouched.
    EXPECT_EQ(readFile(target), kOld);
    vek::test::ScratchDir elsewhere;
    vekWriteImagePNG(records.colour.get(), "%s", (elsewhere / "same.png").c_str());
    EXPECT_EQ(readFile(bound), readFile(elsewhere / "same.png"));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"host.png", "out.png"}));
}

// Writes `text` over `target` in a child whose own mount namespace binds over it a file holding
// kOld on a small file system of type `fs` (mounted at dir/small), filled up first when `full`. The
// child prints the writer's error, if any, and exits with 0 when the bound file then holds
// `expected` (and is read back whole), 4 otherwise; the namespace, and the file system, end with it.
void writeOverABoundFile(const SharedScratch &dir, const char *fs, bool full, const std::string &text,
                         const std::string &expected, const std::string &message) {
    const std::string target = dir / "out.txt", small = dir / "small";
    dir.share([&] {
        EXPECT_EXIT(
            {
                if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount(fs, small.c_str(), fs, 0, "size=256k") != 0)
                    std::_Exit(3);
                writeFile(small + "/host.txt", kOld);
                if (full) {
                    const int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
                    const std::string block(4096, 'f');
                    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
                    }
                    if (fd < 0 || errno != ENOSPC) std::_Exit(3);
                    close(fd);
                }
                if (mount((small + "/host.txt").c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) std::_Exit(3);
                std::fputs(fatalOf([&] { vekWriteStringToFile(text.c_str(), "%s", target.c_str()); }).c_str(), stderr);
                std::exit(readFile(target) == expected ? 0 : 4);
            },
            testing::ExitedWithCode(0), message);
    });
}

// A bound file on a full file system: the copy in place cannot reserve the new length, and the
// file keeps its old bytes and length, as the message says. On a file system that cannot reserve
// at all (ramfs, which takes no size either), the copy goes on unreserved.
TEST(WritersInPlaceDeathTest, ABindMountedFileOnAFullFileSystemIsKept) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may bind a file over another";
    std::string why;
    ASSERT_TRUE(canBindPrivately(&why)) << why;
    SharedScratch dir;
    const std::string target = dir / "out.txt";
    writeFile(target, kOld);
    mkdir((dir / "small").c_str(), 0755);
    // Larger than the page the old bytes take.
    const std::string text(64 << 10, 'n');
    writeOverABoundFile(dir, "tmpfs", true, text, kOld,
                        literally("vekWriteStringToFile: Cannot write file " + target +
                                  ": No space left on device; the file is unchanged"));
    writeOverABoundFile(dir, "ramfs", false, text, text, "^$");
    // Outside the children's namespaces the mount point is a file of its own again, untouched.
    EXPECT_EQ(readFile(target), kOld);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out.txt", "small"}));
}

// A file the process may not write is not replaced: the writer fails as it always did.
TEST(WritersInPlaceDeathTest, AReadOnlyFileIsNotReplaced) {
    SharedScratch dir;
    const std::string target = dir / "t.txt";
    writeFile(target, kOld);
    chmod(target.c_str(), 0444);
    chmod(dir.path().c_str(), 0777);
    writeUnprivileged(dir, target, 255, "Cannot open file");
    EXPECT_EQ(readFile(target), kOld);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"t.txt"});
}

// An archive of a folder written into that folder leaves out its own file, old and new, however deep.
TEST(WritersInPlace, AnArchiveWrittenIntoTheFolderItPacksLeavesItselfOut) {
    vek::test::ScratchDir dir, out;
    mkdir((dir / "sub").c_str(), 0755);
    writeFile(dir / "a.txt", "alpha");
    vekZipDirContent(dir.path().c_str(), (dir / "sub/self.zip").c_str());
    vekZipDirContent(dir.path().c_str(), (dir / "sub/self.zip").c_str());
    EXPECT_EQ(listDir(dir / "sub"), std::vector<std::string>{"self.zip"});
    vekUnzipFile((dir / "sub/self.zip").c_str(), out.path().c_str());
    EXPECT_EQ(vek::test::treeOf(out.path()), (std::set<std::string>{"a.txt = alpha", "sub/"}));
}

} // namespace

} // namespace whole_writes

extern "C" int __lsan_is_turned_off() { return whole_writes::g_skipLeakCheck ? 1 : 0; }
