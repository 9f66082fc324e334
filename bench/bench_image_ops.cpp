// Voxel-wise arithmetic, histograms and basins. Arithmetic is compared with a plain loop over the
// same buffers (its bandwidth floor); the peers in numpy, scipy and OpenCV are timed by
// image_ops_peer.py. Sizes: a 4096^2 slice (grey and colour) and a 256^3 volume.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "vekHistogram.h"
#include "vekImageGradient.h"
#include "vekImageMath.h"

namespace {

// Values run from 0 to top, so top must be at least 0 and below INT_MAX for top + 1 to be a valid
// modulus. Equal arguments give equal images.
vekImage *filledImage(int xs, int ys, int zs, int top, unsigned seed, bool colour = false) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    // This has to come before the loop, which writes through Cb and Cr; a grey image skips both.
    if (colour) vekSetCbCr(img, 128);
    unsigned v = seed;
    for (int p = 0; p < img->n; p++) {
        v = v * 1664525u + 1013904223u;
        img->val[p] = static_cast<int>((v >> 8) % static_cast<unsigned>(top + 1));
        if (colour) {
            // All three channels come from one draw. With top 255 the grey value is bits 8 to 15,
            // Cb bits 4 to 11 and Cr bits 12 to 19, so neighbouring channels share four bits.
            img->Cb[p] = static_cast<unsigned short>((v >> 4) & 255);
            img->Cr[p] = static_cast<unsigned short>((v >> 12) & 255);
        }
    }
    return img;
}

// Arguments 0 to 2 are the sizes and argument 3 is the colour flag, so each size list applied to a
// benchmark that calls this must give four numbers.
vekImage *fromState(const benchmark::State &state, unsigned seed) {
    return filledImage(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                       255, seed, state.range(3) != 0);
}

void slices(benchmark::internal::Benchmark *b) { b->Args({4096, 4096, 1, 0})->Unit(benchmark::kMillisecond); }

void basinsSizes(benchmark::internal::Benchmark *b) {
    // The slice runs once grey and once in colour, which shows the cost of the extra channels at
    // an equal pixel count; the volume is grey.
    b->Args({4096, 4096, 1, 0})->Args({4096, 4096, 1, 1})->Args({256, 256, 256, 0})->Unit(benchmark::kMillisecond);
}

} // namespace

static void BM_vekAdd(benchmark::State &state) {
    // Different seeds give the operands different values at the same size.
    vekImage *a = fromState(state, 1), *b = fromState(state, 2);
    for (auto _ : state) {
        vekImage *c = vekAdd(a, b);
        benchmark::DoNotOptimize(c->val);
        vekDestroyImage(&c);
    }
    // Twelve bytes per pixel: two ints read and one written, 4 bytes each. A 4096 x 4096 slice
    // counts as 201326592 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * int64_t{a->n} * 12);
    vekDestroyImage(&a);
    vekDestroyImage(&b);
}
BENCHMARK(BM_vekAdd)->Apply(slices);

static void BM_vekAbsSub(benchmark::State &state) {
    vekImage *a = fromState(state, 1), *b = fromState(state, 2);
    for (auto _ : state) {
        vekImage *c = vekAbsSub(a, b);
        benchmark::DoNotOptimize(c->val);
        vekDestroyImage(&c);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{a->n} * 12);
    vekDestroyImage(&a);
    vekDestroyImage(&b);
}
BENCHMARK(BM_vekAbsSub)->Apply(slices);

// The floor: a new zeroed image and one plain loop over the three buffers.
static void BM_PlainLoopAdd(benchmark::State &state) {
    vekImage *a = fromState(state, 1), *b = fromState(state, 2);
    for (auto _ : state) {
        // The result is allocated inside the loop because vekAdd also hands back a new image on
        // each call.
        vekImage *c = vekCreateImage(a->xsize, a->ysize, a->zsize);
        for (int p = 0; p < a->n; p++) c->val[p] = a->val[p] + b->val[p];
        benchmark::DoNotOptimize(c->val);
        vekDestroyImage(&c);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{a->n} * 12);
    vekDestroyImage(&a);
    vekDestroyImage(&b);
}
BENCHMARK(BM_PlainLoopAdd)->Apply(slices);

static void BM_vekCalcGrayImageHist(benchmark::State &state) {
    vekImage *img = fromState(state, 3);
    for (auto _ : state) {
        // fromState draws values from 0 to 255, which agrees with the 256 and 255 passed here.
        vekHist *h = vekCalcGrayImageHist(img, nullptr, 256, 255, false);
        benchmark::DoNotOptimize(h->val);
        vekDestroyHist(&h);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{img->n});
    vekDestroyImage(&img);
}
BENCHMARK(BM_vekCalcGrayImageHist)->Apply(slices);

static void BM_vekImageBasins(benchmark::State &state) {
    vekImage *img = fromState(state, 4);
    for (auto _ : state) {
        vekImage *b = vekImageBasins(img, nullptr);
        benchmark::DoNotOptimize(b->val);
        vekDestroyImage(&b);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{img->n});
    vekDestroyImage(&img);
}
// Wall-clock time drives the iteration count and the rate, so work done on threads other than the
// calling one is still accounted for.
BENCHMARK(BM_vekImageBasins)->Apply(basinsSizes)->UseRealTime();
