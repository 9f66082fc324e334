// Image scans and copies against their bandwidth floor: a plain loop over the same buffer for the
// extremes, malloc + memcpy for the copy. Sizes: a 4096^2 slice and a 512^3 volume of ints.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vekImage.h"

namespace {

// The three benchmark arguments are the x, y and z sizes. The seed is fixed, so each benchmark of
// a given size scans identical values and their times can be compared. The caller owns the image
// and must destroy it.
vekImage *filledImage(const benchmark::State &state) {
    vekImage *img = vekCreateImage(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                   static_cast<int>(state.range(2)));
    unsigned v = 12345u;
    for (int p = 0; p < img->n; p++) {
        // Unsigned arithmetic wraps modulo 2^32 by definition; the same step on a signed int would
        // overflow.
        v = v * 1664525u + 1013904223u;
        // The shift leaves 24 bits, 0 to 16777215, and subtracting 8388608 moves them to
        // -8388608..8388607, so the extremes have opposite signs.
        img->val[p] = static_cast<int>(v >> 8) - (1 << 23);
    }
    return img;
}

void sizes(benchmark::internal::Benchmark *b) {
    b->Args({4096, 4096, 1})->Args({512, 512, 512})->Unit(benchmark::kMillisecond);
}

} // namespace

static void BM_vekMinMaxValues(benchmark::State &state) {
    vekImage *img = filledImage(state);
    for (auto _ : state) {
        int mn, mx;
        vekMinMaxValues(img, &mn, &mx);
        benchmark::DoNotOptimize(mn);
        benchmark::DoNotOptimize(mx);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->n) * 4);
    vekDestroyImage(&img);
}
BENCHMARK(BM_vekMinMaxValues)->Apply(sizes);

static void BM_PlainLoopMinMax(benchmark::State &state) {
    vekImage *img = filledImage(state);
    for (auto _ : state) {
        // Both extremes start from the first voxel, so the loop begins at 1 and the image must
        // hold at least one voxel.
        int mn = img->val[0], mx = img->val[0];
        for (int p = 1; p < img->n; p++) {
            mn = std::min(mn, img->val[p]);
            mx = std::max(mx, img->val[p]);
        }
        benchmark::DoNotOptimize(mn);
        benchmark::DoNotOptimize(mx);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->n) * 4);
    vekDestroyImage(&img);
}
BENCHMARK(BM_PlainLoopMinMax)->Apply(sizes);

static void BM_vekCopyImage(benchmark::State &state) {
    vekImage *img = filledImage(state);
    for (auto _ : state) {
        // Creating and destroying the copy stay inside the timed loop, as malloc and free do in
        // BM_MallocMemcpy.
        vekImage *copy = vekCopyImage(img);
        benchmark::DoNotOptimize(copy->val);
        vekDestroyImage(&copy);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->n) * 4);
    vekDestroyImage(&img);
}
BENCHMARK(BM_vekCopyImage)->Apply(sizes);

static void BM_MallocMemcpy(benchmark::State &state) {
    vekImage *img = filledImage(state);
    const std::size_t bytes = static_cast<std::size_t>(img->n) * sizeof(int);
    for (auto _ : state) {
        int *copy = static_cast<int *>(std::malloc(bytes));
        std::memcpy(copy, img->val, bytes);
        // Letting the pointer escape keeps the compiler from dropping the malloc, memcpy and free
        // as dead work.
        benchmark::DoNotOptimize(copy);
        std::free(copy);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    vekDestroyImage(&img);
}
BENCHMARK(BM_MallocMemcpy)->Apply(sizes);
