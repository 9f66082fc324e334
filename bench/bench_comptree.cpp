// Component trees and area filters on the sizes they are meant for: max-tree construction, the
// area opening over a tree and without one, on 2048 x 2048 smooth 8-bit and 16-bit images,
// 1024 x 1024 uniform 8-bit noise and a 256 x 256 x 256 smooth 8-bit volume. Time should grow
// about linearly with the voxels, whatever the number of levels. Also the integral image of a
// 4096 x 4096 8-bit image.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "vekCompTree.h"
#include "vekImage.h"
#include "vekRegionMeasures.h"

namespace {

// A smooth random field (sums of a few random waves) scaled to [0, maximum].
vekImage *smooth(int xs, int ys, int zs, int maximum) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double fx[6], fy[6], fz[6], ph[6];
    for (int k = 0; k < 6; k++) {
        fx[k] = 0.005 + 0.05 * u(rng);
        fy[k] = 0.005 + 0.05 * u(rng);
        fz[k] = 0.005 + 0.05 * u(rng);
        ph[k] = 6.28 * u(rng);
    }
    for (int z = 0; z < zs; z++) {
        for (int y = 0; y < ys; y++) {
            for (int x = 0; x < xs; x++) {
                double s = 0.0;
                for (int k = 0; k < 6; k++) s += std::sin(fx[k] * x + fy[k] * y + fz[k] * z + ph[k]);
                img->val[x + img->tby[y] + img->tbz[z]] = static_cast<int>(maximum * (s + 6.0) / 12.0);
            }
        }
    }
    return img;
}

vekImage *noise(int xs, int ys, int maximum) {
    vekImage *img = vekCreateImage(xs, ys, 1);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> v(0, maximum);
    for (int p = 0; p < img->n; p++) img->val[p] = v(rng);
    return img;
}

enum Input { kSmooth8, kSmooth16, kNoise8, kVolume8 };

vekImage *input(int which) {
    switch (which) {
    case kSmooth8: return smooth(2048, 2048, 1, 255);
    case kSmooth16: return smooth(2048, 2048, 1, 65535);
    case kNoise8: return noise(1024, 1024, 255);
    default: return smooth(256, 256, 256, 255);
    }
}

const char *const kNames[] = {"smooth8_2048^2", "smooth16_2048^2", "noise8_1024^2", "smooth8_256^3"};

void BM_MaxTree(benchmark::State &state) {
    vekImage *img = input(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        vekCompTree *t = vekCreateMaxTree(img);
        benchmark::DoNotOptimize(t->nnodes);
        vekDestroyCompTree(&t);
    }
    state.SetItemsProcessed(state.iterations() * img->n);
    vekDestroyImage(&img);
}
BENCHMARK(BM_MaxTree)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_AreaOpen(benchmark::State &state) {
    vekImage *img = input(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        vekImage *out = vekAreaOpen(img, 100, nullptr);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * img->n);
    vekDestroyImage(&img);
}
BENCHMARK(BM_AreaOpen)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_FastAreaOpen(benchmark::State &state) {
    vekImage *img = input(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        vekImage *out = vekFastAreaOpen(img, 100);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * img->n);
    vekDestroyImage(&img);
}
BENCHMARK(BM_FastAreaOpen)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_IntegralImage(benchmark::State &state) {
    vekImage *img = noise(4096, 4096, 255);
    for (auto _ : state) {
        vekFImage *out = vekIntegralImage(img);
        benchmark::DoNotOptimize(out->val[0]);
        vekDestroyFImage(&out);
    }
    state.SetItemsProcessed(state.iterations() * img->n);
    vekDestroyImage(&img);
}
BENCHMARK(BM_IntegralImage)->Unit(benchmark::kMillisecond);

} // namespace
