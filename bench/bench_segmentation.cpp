// Delineation helpers without a peer that computes the same thing:
// - the forest-rebuilding robot on a 2048 x 2048 ground truth of three objects with distinct grey
//   levels (time to its last round, and the number of seeds it placed);
// - the object enhancement of a 1024 x 1024 picture from 5000 labelled seeds (a supervised OPF
//   trained on a stratified draw of 500 of them, then every voxel classified with its certainty);
// - the relaxation of a ragged 2048 x 2048 label image (the three objects with 5% of the voxels
//   relabelled at random), 10 passes with the edge weights of the picture's gradient.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "vekCommon.h"
#include "vekImageGradient.h"
#include "vekLabeledSet.h"
#include "vekSegmentation.h"

namespace {

// Three objects (two boxes and a disk) on a background, grey levels 40, 100, 160 and 220 with a
// little noise; *gt gets the labels.
vekImage *threeObjects(int xs, int ys, vekImage **gt) {
    vekImage *grey = vekCreateImage(xs, ys, 1);
    *gt = vekCreateImage(xs, ys, 1);
    const int level[4] = {40, 100, 160, 220};
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) {
            int l = 0;
            if (x >= xs / 8 && x < xs / 2 - 2 && y >= ys / 8 && y < ys / 2 - 2) l = 1;
            if (x >= xs / 2 + 2 && x < 7 * xs / 8 && y >= ys / 8 && y < 7 * ys / 8) l = 2;
            const int dx = x - xs / 4, dy = y - 3 * ys / 4;
            if (dx * dx + dy * dy <= (xs / 5) * (xs / 5)) l = 3;
            const int p = x + xs * y;
            (*gt)->val[p] = l;
            grey->val[p] = level[l] + noise(rng);
        }
    }
    return grey;
}

void BM_ForestRobot2048(benchmark::State &state) {
    vekImage *gt = nullptr;
    vekImage *grey = threeObjects(2048, 2048, &gt);
    vekAdjRel *A = vekCircular(1.5f);
    vekImage *basins = vekImageBasins(grey, A);
    // The robot writes a debug image under tmp/ of the working directory: run it in a scratch one.
    char dir[] = "/tmp/vek-bench-robot-XXXXXX";
    char *made = mkdtemp(dir);
    char here[4096];
    if (made == nullptr || getcwd(here, sizeof here) == nullptr || chdir(made) != 0) {
        state.SkipWithError("no scratch directory");
        return;
    }
    long seeds = 0;
    for (auto _ : state) {
        vekLabeledSet *S = vekLabelToForestGeodesicRobot(basins, gt, 100, 3, 5, 5, 1);
        seeds = vekLabeledSetSize(S);
        vekDestroyLabeledSet(&S);
    }
    state.counters["seeds"] = static_cast<double>(seeds);
    if (chdir(here) != 0) std::abort();
    const std::string cleanup = std::string(made) + "/tmp/relabelled.pgm";
    std::remove(cleanup.c_str());
    std::remove((std::string(made) + "/tmp").c_str());
    std::remove(made);
    vekDestroyImage(&basins);
    vekDestroyAdjRel(&A);
    vekDestroyImage(&grey);
    vekDestroyImage(&gt);
}
BENCHMARK(BM_ForestRobot2048)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EnhanceObject1024(benchmark::State &state) {
    vekImage *gt = nullptr;
    vekImage *grey = threeObjects(1024, 1024, &gt);
    // 5000 seeds at random voxels: the disk is the object (label 1), every other voxel background.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> voxel(0, grey->n - 1);
    vekLabeledSet *S = nullptr;
    for (int i = 0; i < 5000; i++) {
        const int p = voxel(rng);
        vekInsertLabeledSet(&S, p, gt->val[p] == 3 ? 1 : 0);
    }
    for (auto _ : state) {
        vekRandomSeed(7);
        vekImage *obj = vekEnhanceObject(grey, S, 1);
        benchmark::DoNotOptimize(obj->val[0]);
        vekDestroyImage(&obj);
    }
    state.SetItemsProcessed(state.iterations() * grey->n);
    vekDestroyLabeledSet(&S);
    vekDestroyImage(&grey);
    vekDestroyImage(&gt);
}
BENCHMARK(BM_EnhanceObject1024)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FastSmoothObjects2048(benchmark::State &state) {
    vekImage *gt = nullptr;
    vekImage *grey = threeObjects(2048, 2048, &gt);
    vekAdjRel *A = vekCircular(1.5f);
    vekImage *grad = vekImageGradientMagnitude(grey, A);
    vekFImage *weight = vekSmoothWeightImage(grad, 0.5f);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coin(0, 19), label(0, 3);
    vekImage *ragged = vekCopyImage(gt);
    for (int p = 0; p < ragged->n; p++) {
        if (coin(rng) == 0) ragged->val[p] = label(rng);
    }
    for (auto _ : state) {
        state.PauseTiming();
        vekImage *work = vekCopyImage(ragged);
        state.ResumeTiming();
        vekImage *out = vekFastSmoothObjects(work, weight, 10);
        benchmark::DoNotOptimize(out->val[0]);
        state.PauseTiming();
        vekDestroyImage(&out);
        vekDestroyImage(&work);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * grey->n);
    vekDestroyImage(&ragged);
    vekDestroyFImage(&weight);
    vekDestroyImage(&grad);
    vekDestroyAdjRel(&A);
    vekDestroyImage(&grey);
    vekDestroyImage(&gt);
}
BENCHMARK(BM_FastSmoothObjects2048)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
