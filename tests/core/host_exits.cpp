// A host program linked with the library, as programs are, for the cases of test_host_process that
// need a process of their own: its exit handlers, its globals' destructors, a standard stream
// closed from its start, a timer signal whose handler does not restart calls. Run as:
// vek_host_exits <case> <scratch folder> [<number>]
//
//   exit_handler       registers an exit handler first, then writes first.txt by name; the handler
//                      saves state.txt by name.
//   global_destructor  a global object whose destructor saves global.txt by name; main writes
//                      first.txt by name.
//   joined_writer      a thread writes files by name over and over; an exit handler registered
//                      before it started stops it and waits for it, and the thread saves a last
//                      file, last.txt, once told to stop.
//   exit_while_writing a thread writes big.dat by name over and over, 4 MiB of 'a' and of 'b' in
//                      turn; main calls exit(0) <number> microseconds after the first write.
//   closed_stdout      run with descriptor 1 closed: writes files by name, extends a timer log and
//                      writes a stream of vekGZipOpen, while another thread warns, prints and
//                      writes to descriptor 1; ends with 0 when every file holds exactly what was
//                      written.
//   fifo_timer         under a timer whose signal handler does not restart calls, the library
//                      opens the FIFOs pipe.csv to read (vekReadCSV) and pipe.txt to write
//                      (vekWriteStringToFile) while no other end is open for 40 ms; another thread
//                      stops the timer and opens the other end. Ends with 0 when both calls
//                      return what went through and the timer interrupted each open.
//   cancelled_writes   a thread writes out<number> by name over and over (<number> an extension:
//                      .scn, .nii.gz, .png, .txt) and is cancelled (pthread_cancel), 20 times at
//                      moments spread over a write; ends with 0 when every thread was cancelled
//                      and, after each, the file is the old one or the new one, whole, and no
//                      temporary is left.
// Every case ends with 0 when what it checks itself holds (the test reads the files); an alarm ends
// a hang after 30 seconds, with status 9.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vekCSV.h"
#include "vekCommon.h"
#include "vekCompression.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekImage.h"
#include "vekImageFile.h"

// A case ends while a thread of its own is inside the library: what that thread holds is no leak.
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

std::string g_dir;

std::string in(const char *name) { return g_dir + "/" + name; }

// The bytes of the file at path, read without the library.
std::string bytesOf(const std::string &path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<cannot open>";
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

void onTimeout(int) {
    constexpr char kSaid[] = "no end within 30 s\n";
    const ssize_t n = write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    (void)n;
    _exit(9);
}

void saveState() { vekWriteStringToFile("saved from an exit handler", "%s", in("state.txt").c_str()); }

int exitHandler() {
    if (std::atexit(saveState) != 0) return 2;
    vekWriteStringToFile("first", "%s", in("first.txt").c_str());
    return 0;
}

// Saves global.txt when it is destroyed, once main has armed it.
struct SavesAtTheEnd {
    bool armed = false;
    ~SavesAtTheEnd() {
        if (armed) vekWriteStringToFile("saved from a destructor", "%s", in("global.txt").c_str());
    }
};
SavesAtTheEnd g_savesAtTheEnd;

int globalDestructor() {
    g_savesAtTheEnd.armed = true;
    vekWriteStringToFile("first", "%s", in("first.txt").c_str());
    return 0;
}

std::atomic<bool> g_stop{false};
std::thread *g_writer = nullptr;

void stopTheWriter() {
    g_stop = true;
    g_writer->join();
}

int joinedWriter() {
    if (std::atexit(stopTheWriter) != 0) return 2;
    // Never destroyed: the exit destroys statics made after the handler was registered before it
    // runs the handler.
    static const std::string &text = *new std::string(1 << 20, 'w');
    static std::atomic<int> rounds{0};
    g_writer = new std::thread([] {
        while (!g_stop) {
            vekWriteStringToFile(text.c_str(), "%s", in("loop.txt").c_str());
            rounds++;
        }
        vekWriteStringToFile("the last one", "%s", in("last.txt").c_str());
    });
    while (rounds == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0; // the exit handler stops the thread while it writes loop.txt
}

int exitWhileWriting(long micros) {
    // Never destroyed: the thread goes on writing them while the process ends.
    static const std::string &a = *new std::string(4 << 20, 'a'), &b = *new std::string(4 << 20, 'b');
    const std::string big = in("big.dat");
    vekWriteStringToFile(a.c_str(), "%s", big.c_str());
    std::atomic<bool> started{false};
    std::thread([&] {
        for (int i = 1;; i++) {
            started = true;
            vekWriteStringToFile((i % 2 != 0 ? b : a).c_str(), "%s", big.c_str());
        }
    }).detach();
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
    std::exit(0);
}

int closedStdout() {
    if (fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) {
        std::fprintf(stderr, "descriptor 1 is open\n");
        return 2;
    }
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        for (int i = 0; !stop; i++) {
            vekWarning("noise %d", "host", i);
            std::printf("printed noise %d\n", i);
            std::fflush(stdout);
            const ssize_t n = write(STDOUT_FILENO, "written noise\n", 14);
            (void)n;
        }
    });
    const std::string log = in("t.log");
    int wrong = 0;
    for (int i = 0; i < 200 && wrong == 0; i++) {
        const std::string text = "file " + std::to_string(i) + " " + std::string(4096 + 37 * i, 'x') + "\n";
        const std::string path = in(("f" + std::to_string(i % 8) + ".txt").c_str());
        vekWriteStringToFile(text.c_str(), "%s", path.c_str());
        if (bytesOf(path) != text) {
            std::fprintf(stderr, "%s does not hold what was written\n", path.c_str());
            wrong++;
        }
        vekWriteTimerToFile(log.c_str(), "round", vekTic());
        vekGZipFile *gz = vekGZipOpen(in("s.txt").c_str(), "wb", false);
        if (gz == nullptr || vekGZipWrite(text.data(), 1, text.size(), gz) != static_cast<int64_t>(text.size()) ||
            vekGZipClose(&gz) != 0 || bytesOf(in("s.txt")) != text) {
            std::fprintf(stderr, "the stream of vekGZipOpen does not hold what was written\n");
            wrong++;
        }
    }
    stop = true;
    noise.join();
    // Each line of the log is "round: <milliseconds>\n".
    const std::string lines = bytesOf(log);
    int count = 0;
    for (std::size_t at = 0; at < lines.size() && wrong == 0; count++) {
        const std::size_t end = lines.find('\n', at);
        if (end == std::string::npos || lines.compare(at, 7, "round: ") != 0 ||
            lines.find_first_not_of("0123456789.", at + 7) != end) {
            std::fprintf(stderr, "the timer log holds more than its lines\n");
            wrong++;
        }
        at = end + 1;
    }
    if (wrong == 0 && count != 200) {
        std::fprintf(stderr, "the timer log holds %d lines\n", count);
        wrong++;
    }
    return wrong == 0 ? 0 : 1;
}

std::atomic<int> g_ticks{0};
void onTick(int) { g_ticks++; }

// Runs `library` on this thread, which alone takes the timer's signal, while another thread waits
// 40 ms, stops the timer and runs `otherEnd`: the number of signals that arrived.
template <typename Library, typename OtherEnd>
int underTimer(timer_t timer, Library library, OtherEnd otherEnd) {
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &old);
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const itimerspec stopped{};
        timer_settime(timer, 0, &stopped, nullptr);
        otherEnd();
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_ticks = 0;
    const itimerspec every{{0, 500000}, {0, 500000}};
    timer_settime(timer, 0, &every, nullptr);
    library();
    other.join();
    return g_ticks;
}

int fifoTimer() {
    const std::string csvPipe = in("pipe.csv"), textPipe = in("pipe.txt");
    if (mkfifo(csvPipe.c_str(), 0600) != 0 || mkfifo(textPipe.c_str(), 0600) != 0) return 2;
    struct sigaction sa {};
    sa.sa_handler = onTick; // no SA_RESTART: a waiting open fails with EINTR
    sigaction(SIGUSR2, &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR2;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return 2;
    vekCSV *csv = nullptr;
    const int readTicks = underTimer(
        timer, [&] { csv = vekReadCSV(csvPipe.c_str(), ','); },
        [&] {
            const int fd = open(csvPipe.c_str(), O_WRONLY | O_CLOEXEC);
            const ssize_t n = fd >= 0 ? write(fd, "1,2\n3,4\n", 8) : -1;
            (void)n;
            if (fd >= 0) close(fd);
        });
    const bool read = csv != nullptr && csv->nrows == 2 && csv->ncols == 2 && std::strcmp(csv->data[1][0], "3") == 0;
    vekDestroyCSV(&csv);

    std::string through;
    const int writeTicks = underTimer(
        timer, [&] { vekWriteStringToFile("through the pipe", "%s", textPipe.c_str()); },
        [&] { through = bytesOf(textPipe); });
    timer_delete(timer);
    if (!read || through != "through the pipe" || readTicks < 5 || writeTicks < 5) {
        std::fprintf(stderr, "read %d (%d signals), wrote \"%s\" (%d signals)\n", read ? 1 : 0, readTicks,
                     through.c_str(), writeTicks);
        return 1;
    }
    return 0;
}

// The write of cancelled_writes: a volume whose scene is written inside an OpenMP region and
// whose .nii.gz through a gzip stream, a picture small enough for the stream to hold its PNG whole
// until the commit, or a text.
std::string g_cancelledPath;
vekImage *g_cancelledImage = nullptr;
std::string g_cancelledText;

void writeCancelled() {
    if (g_cancelledImage != nullptr) {
        vekWriteImageByExt(g_cancelledImage, "%s", g_cancelledPath.c_str());
    } else {
        vekWriteStringToFile(g_cancelledText.c_str(), "%s", g_cancelledPath.c_str());
    }
}

void *writeUntilCancelled(void *) {
    for (;;) writeCancelled();
}

int cancelledWrites(const std::string &ext) {
    if (ext == ".txt") {
        g_cancelledText.assign(8u << 20, 'n');
    } else {
        const bool volume = ext != ".png";
        g_cancelledImage = vekCreateImage(volume ? 256 : 64, volume ? 256 : 48, volume ? 64 : 1);
        for (int p = 0; p < g_cancelledImage->n; p++) {
            g_cancelledImage->val[p] = static_cast<int>((static_cast<unsigned>(p) * 2654435761u) >> 24);
        }
    }
    // What the writer writes, and how long one write takes.
    g_cancelledPath = in("reference") + ext;
    const auto started = std::chrono::steady_clock::now();
    writeCancelled();
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string written = bytesOf(g_cancelledPath);
    std::remove(g_cancelledPath.c_str());
    const std::string name = "out" + ext;
    g_cancelledPath = in(name.c_str());
    vekWriteStringToFile("old", "%s", g_cancelledPath.c_str());
    bool replaced = false; // the file was the new one once: it stays so
    for (int round = 0; round < 20; round++) {
        pthread_t writer;
        if (pthread_create(&writer, nullptr, writeUntilCancelled, nullptr) != 0) return 3;
        // Over the first write and into the second.
        std::this_thread::sleep_for(std::chrono::microseconds(300) + took * (round + 1) / 16);
        pthread_cancel(writer);
        void *result = nullptr;
        pthread_join(writer, &result);
        if (result != PTHREAD_CANCELED) return 4;
        const std::string now = bytesOf(g_cancelledPath);
        replaced = replaced || now == written;
        if (now != written && (replaced || now != "old")) {
            std::fprintf(stderr, "round %d: the file holds %zu bytes of neither content\n", round, now.size());
            return 1;
        }
        DIR *dir = opendir(g_dir.c_str());
        if (dir == nullptr) return 5;
        for (const dirent *e; (e = readdir(dir)) != nullptr;) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && e->d_name != name) {
                std::fprintf(stderr, "round %d: %s is left\n", round, e->d_name);
                closedir(dir);
                return 1;
            }
        }
        closedir(dir);
    }
    vekDestroyImage(&g_cancelledImage);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <case> <folder> [<number>]\n", argv[0]);
        return 2;
    }
    g_dir = argv[2];
    signal(SIGALRM, onTimeout);
    alarm(30);
    const std::string what = argv[1];
    if (what == "exit_handler") return exitHandler();
    if (what == "global_destructor") return globalDestructor();
    if (what == "joined_writer") return joinedWriter();
    if (what == "exit_while_writing") return exitWhileWriting(argc > 3 ? std::atol(argv[3]) : 0);
    if (what == "closed_stdout") return closedStdout();
    if (what == "fifo_timer") return fifoTimer();
    if (what == "cancelled_writes") return cancelledWrites(argc > 3 ? argv[3] : "");
    return 2;
}
