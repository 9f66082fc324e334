// Seed samplers: grid sampling at radius 8 on a 2048^2 mask and the radius estimate that finds the
// same count, proportional grid sampling of 1024 components of a 2048^2 label image, and saliency
// sampling of 500 seeds on a 512^2 map. bench/rows.py times the farthest-path sampler against SciPy.
#include <benchmark/benchmark.h>

#include <cmath>

#include "vekCommon.h"
#include "vekImage.h"
#include "vekSeeds.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

namespace {

// A disc-shaped mask of radius 0.45 side in a side^2 image, its rim made ragged by a fixed
// sequence, so that the sampler meets borders in every direction.
vekImage *discMask(int side) {
    vekImage *img = vekCreateImage(side, side, 1);
    unsigned v = 777u;
    const double c = side / 2.0, r = 0.45 * side;
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            v = v * 1664525u + 1013904223u;
            const double wobble = ((v >> 16) % 9) - 4.0;
            img->val[x + y * side] = std::hypot(x - c, y - c) < r + wobble ? 1 : 0;
        }
    }
    return img;
}

// 32 x 32 discs of 24 values, the disc of cell (i, j) of radius 12 + (i + j) % 20.
vekImage *labelGrid(int side) {
    vekImage *img = vekCreateImage(side, side, 1);
    const int cell = side / 32;
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            const int i = y / cell, j = x / cell;
            const double r = 12 + (i + j) % 20;
            const double dx = x % cell - cell / 2.0, dy = y % cell - cell / 2.0;
            img->val[x + y * side] = dx * dx + dy * dy < r * r ? 1 + (i * 32 + j) % 24 : 0;
        }
    }
    return img;
}

} // namespace

static void BM_vekGridSamplingOnMask_r8(benchmark::State &state) {
    vekImage *mask = discMask(2048);
    long n = 0;
    for (auto _ : state) {
        vekIntArray *S = vekGridSamplingOnMask(mask, 8.0f, -1, 0);
        n = S->n;
        vekDestroyIntArray(&S);
    }
    state.counters["samples"] = static_cast<double>(n);
    vekDestroyImage(&mask);
}
BENCHMARK(BM_vekGridSamplingOnMask_r8)->Unit(benchmark::kMillisecond);

static void BM_vekEstimateGridOnMaskSamplingRadius(benchmark::State &state) {
    vekImage *mask = discMask(2048);
    vekIntArray *S = vekGridSamplingOnMask(mask, 8.0f, -1, 0);
    const int n = static_cast<int>(S->n);
    vekDestroyIntArray(&S);
    float r = 0.0f;
    for (auto _ : state) {
        r = vekEstimateGridOnMaskSamplingRadius(mask, -1, n);
        benchmark::DoNotOptimize(r);
    }
    state.counters["radius"] = r;
    vekDestroyImage(&mask);
}
BENCHMARK(BM_vekEstimateGridOnMaskSamplingRadius)->Unit(benchmark::kMillisecond);

static void BM_vekMultiLabelGridSamplingOnMaskByArea(benchmark::State &state) {
    vekImage *labels = labelGrid(2048);
    vekImage *mask = vekCreateImage(2048, 2048, 1);
    for (int p = 0; p < mask->n; p++) mask->val[p] = 1;
    for (auto _ : state) {
        vekSet *S = vekMultiLabelGridSamplingOnMaskByArea(labels, mask, 20000);
        benchmark::DoNotOptimize(S);
        vekDestroySet(&S);
    }
    vekDestroyImage(&mask);
    vekDestroyImage(&labels);
}
BENCHMARK(BM_vekMultiLabelGridSamplingOnMaskByArea)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_vekObjSalMapSamplByHighestValue_500(benchmark::State &state) {
    vekImage *map = vekCreateImage(512, 512, 1);
    unsigned v = 99u;
    for (int y = 0; y < 512; y++) {
        for (int x = 0; x < 512; x++) {
            v = v * 1664525u + 1013904223u;
            const double bump = 200.0 * std::exp(-((x - 300.0) * (x - 300.0) + (y - 200.0) * (y - 200.0)) / 8000.0);
            map->val[x + 512 * y] = static_cast<int>(bump) + static_cast<int>((v >> 16) % 56);
        }
    }
    for (auto _ : state) {
        vekSet *S = vekObjSalMapSamplByHighestValue(map, nullptr, 500, 2.0f);
        benchmark::DoNotOptimize(S);
        vekDestroySet(&S);
    }
    vekDestroyImage(&map);
}
BENCHMARK(BM_vekObjSalMapSamplByHighestValue_500)->Unit(benchmark::kMillisecond)->UseRealTime();
