// Parallel array routines against their sequential standard-library counterparts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <numeric>
#include <vector>

#include "vekMemory.h"

// Times a float sum and a double-to-float copy on arrays of 65536 and 16777216 elements, with
// std::accumulate as the sequential baseline for the sum. The buffers are filled before the timed
// loop, so the figures cover the calls alone.
static void BM_vekSumFloatArrayElems(benchmark::State &state) {
    std::vector<float> v(static_cast<size_t>(state.range(0)), 1.0f);
    for (auto _ : state) benchmark::DoNotOptimize(vekSumFloatArrayElems(v.data(), static_cast<int>(v.size())));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_vekSumFloatArrayElems)->Arg(1 << 16)->Arg(1 << 24);

static void BM_std_accumulate(benchmark::State &state) {
    std::vector<float> v(static_cast<size_t>(state.range(0)), 1.0f);
    // The 0.0f start keeps the running sum in float. At 1 << 24 ones it ends exactly on 16777216,
    // the last point up to which float still counts in steps of one.
    for (auto _ : state) benchmark::DoNotOptimize(std::accumulate(v.begin(), v.end(), 0.0f));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_std_accumulate)->Arg(1 << 16)->Arg(1 << 24);

static void BM_vekCopyDblArrayToFloatArray(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<double> src(static_cast<size_t>(n), 0.25);
    std::vector<float> dst(static_cast<size_t>(n));
    for (auto _ : state) {
        vekCopyDblArrayToFloatArray(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    // 12 bytes per element: 8 read as double plus 4 written as float.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 12);
}
BENCHMARK(BM_vekCopyDblArrayToFloatArray)->Arg(1 << 16)->Arg(1 << 24);
