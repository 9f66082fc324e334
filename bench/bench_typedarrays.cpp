// Typed-array conversion (parallel above the threshold) against a sequential std::transform.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "vekTypedArrays.h"

// Times the library's double-to-float conversion and a plain sequential loop over the same input
// sizes, each allocating its result inside the timed region, so the two item rates can be
// compared.
static void BM_vekConvertToFloatArray(benchmark::State &state) {
    std::vector<double> src(static_cast<size_t>(state.range(0)), 0.25);
    // The conversion warning goes to standard output on every call; keep it out of the report.
    std::fflush(stdout);
    // Keeps the real standard output so that it can be restored once the loop is done.
    const int saved = dup(STDOUT_FILENO);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    for (auto _ : state) {
        vekFloatArray *arr = vekConvertToFloatArray(src.data(), state.range(0), VEK_TYPE_DOUBLE);
        benchmark::DoNotOptimize(arr->val);
        vekDestroyFloatArray(&arr);
    }
    // Warnings still buffered must drain into /dev/null before the descriptor is switched back, or
    // they would land in the report.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(devnull);
    close(saved);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_vekConvertToFloatArray)->Arg(1 << 16)->Arg(1 << 24);

static void BM_std_transform(benchmark::State &state) {
    std::vector<double> src(static_cast<size_t>(state.range(0)), 0.25);
    for (auto _ : state) {
        // Allocated on every iteration because the library call also returns a new array.
        std::vector<float> dst(src.size());
        std::transform(src.begin(), src.end(), dst.begin(), [](double v) { return static_cast<float>(v); });
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_std_transform)->Arg(1 << 16)->Arg(1 << 24);
