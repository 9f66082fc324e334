// Reading a CSV table of 1e6 rows by 10 numeric columns, against two floors on the same file: one
// getline pass that only counts lines, and one getline pass that also makes the exact-length heap
// copy of every cell that the table's ownership requires (each cell is freed on its own). The second
// floor is dominated by the eleven million small allocations; the reader should stay close to it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vekCSV.h"

namespace {

constexpr long kRows = 1000000;
constexpr int kCols = 10;

// The input file, written once per process and removed at exit.
class Input {
  public:
    Input() {
        char tmpl[] = "/tmp/vek-bench-csv-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        close(fd);
        path_ = tmpl;
        std::FILE *fp = std::fopen(tmpl, "w");
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> d(0, 99999);
        for (int c = 0; c < kCols; c++) std::fprintf(fp, c ? ",col%d" : "col%d", c);
        std::fputc('\n', fp);
        for (long r = 0; r < kRows; r++) {
            for (int c = 0; c < kCols; c++) std::fprintf(fp, c ? ",%d" : "%d", d(rng));
            std::fputc('\n', fp);
        }
        if (std::fclose(fp) != 0) std::abort();
        bytes_ = 0;
        if (std::FILE *in = std::fopen(tmpl, "r")) {
            std::fseek(in, 0, SEEK_END);
            bytes_ = std::ftell(in);
            std::fclose(in);
        }
    }
    ~Input() { std::remove(path_.c_str()); }
    const char *path() const { return path_.c_str(); }
    long bytes() const { return bytes_; }

  private:
    std::string path_;
    long bytes_ = 0;
};

const Input &input() {
    static Input in;
    return in;
}

void BM_GetlinePass(benchmark::State &state) {
    const Input &in = input();
    for (auto _ : state) {
        std::FILE *fp = std::fopen(in.path(), "r");
        char *line = nullptr;
        size_t cap = 0;
        long lines = 0;
        while (getline(&line, &cap, fp) >= 0) lines++;
        std::free(line);
        std::fclose(fp);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * in.bytes());
}
BENCHMARK(BM_GetlinePass)->Unit(benchmark::kMillisecond);

void BM_GetlineAndCellCopies(benchmark::State &state) {
    const Input &in = input();
    std::vector<char *> cells;
    cells.reserve(static_cast<size_t>((kRows + 1) * kCols));
    for (auto _ : state) {
        std::FILE *fp = std::fopen(in.path(), "r");
        char *line = nullptr;
        size_t cap = 0;
        ssize_t len;
        while ((len = getline(&line, &cap, fp)) >= 0) {
            const char *p = line, *end = line + len - 1;
            while (true) {
                const char *q = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
                const size_t n = static_cast<size_t>((q ? q : end) - p);
                char *cell = static_cast<char *>(std::malloc(n + 1));
                std::memcpy(cell, p, n);
                cell[n] = '\0';
                cells.push_back(cell);
                if (q == nullptr) break;
                p = q + 1;
            }
        }
        std::free(line);
        std::fclose(fp);
        state.PauseTiming();
        for (char *c : cells) std::free(c);
        cells.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * in.bytes());
}
BENCHMARK(BM_GetlineAndCellCopies)->Unit(benchmark::kMillisecond);

void BM_ReadCSV(benchmark::State &state) {
    const Input &in = input();
    for (auto _ : state) {
        vekCSV *csv = vekReadCSV(in.path(), ',');
        state.PauseTiming();
        if (csv->nrows != kRows || csv->ncols != kCols || csv->header == nullptr) std::abort();
        vekDestroyCSV(&csv);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * in.bytes());
}
BENCHMARK(BM_ReadCSV)->Unit(benchmark::kMillisecond);

} // namespace
