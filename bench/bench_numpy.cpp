// Reading a 200 MB float32 .npy file (10000 x 5000) into a matrix on a warm page cache, against
// floors on the same file: reading it through a reused 1 MiB buffer, which is what copying it to
// /dev/null costs, and one read into a fresh buffer of the data's size, which also pays for the
// zeroing and faulting-in of new memory that a reader handing its buffer to the caller cannot
// avoid (the reader asks for huge pages, which makes that cost about a third).
// bench/numpy_peer.py times numpy.load on such a file for the peer ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vekMatrix.h"

namespace {

constexpr int kRows = 10000;
constexpr int kCols = 5000;

// The input file, written once per process in a private temporary directory removed at exit.
class Input {
  public:
    Input() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vek-bench-npy-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        path_ = dir_ + "/matrix.npy";
        vekMatrix *M = vekCreateMatrix(kCols, kRows);
        for (long i = 0; i < M->n; i++) M->val[i] = static_cast<float>(i % 1000) * 0.25f;
        vekWriteMatrix(M, "%s", path_.c_str());
        vekDestroyMatrix(&M);
        struct stat st;
        if (stat(path_.c_str(), &st) != 0) std::abort();
        bytes_ = st.st_size;
    }
    ~Input() { std::filesystem::remove_all(dir_); }
    const char *path() const { return path_.c_str(); }
    long bytes() const { return bytes_; }

  private:
    std::string dir_;
    std::string path_;
    long bytes_ = 0;
};

const Input &input() {
    static Input in;
    return in;
}

void BM_vekReadMatrix(benchmark::State &state) {
    const Input &in = input();
    for (auto _ : state) {
        vekMatrix *M = vekReadMatrix("%s", in.path());
        benchmark::DoNotOptimize(M->val);
        vekDestroyMatrix(&M);
    }
    state.SetBytesProcessed(state.iterations() * in.bytes());
}
BENCHMARK(BM_vekReadMatrix)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadToReusedBuffer(benchmark::State &state) {
    const Input &in = input();
    std::vector<char> buf(std::size_t{1} << 20);
    for (auto _ : state) {
        const int fd = open(in.path(), O_RDONLY);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * in.bytes());
}
BENCHMARK(BM_ReadToReusedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// One read into a fresh buffer, with (state.range(0) == 1) or without transparent huge pages asked
// for: the kernel zeroes every new page on its first touch, 4 KiB or 2 MiB at a time.
void BM_ReadIntoFreshBuffer(benchmark::State &state) {
    const Input &in = input();
    const std::size_t bytes = static_cast<std::size_t>(in.bytes());
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    for (auto _ : state) {
        const int fd = open(in.path(), O_RDONLY);
        char *buf = static_cast<char *>(std::malloc(bytes));
        if (state.range(0) == 1) {
            const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(buf) + kHuge - 1) & ~(kHuge - 1);
            const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buf) + bytes) & ~(kHuge - 1);
            madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
        }
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t r = read(fd, buf + got, bytes - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        close(fd);
        benchmark::DoNotOptimize(buf);
        std::free(buf);
    }
    state.SetBytesProcessed(state.iterations() * in.bytes());
}
BENCHMARK(BM_ReadIntoFreshBuffer)->ArgName("hugepages")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
