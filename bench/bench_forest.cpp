// The forest operators on the sizes they are meant for:
// - the seeded watershed on a 2048 x 2048 image with 1024 grid seeds (4-adjacency) and on a
//   256 x 256 x 256 volume with 512 grid seeds (6-adjacency);
// - the water cut on a three-band 2048 x 2048 image (the relief and two shifted copies) with the
//   same seeds, whose arcs weigh band-vector distances;
// - the differential watershed editing one seed (plant it, then remove its tree) on a kept forest
//   of 512 x 512 and 256 x 256 x 256 voxels, against recomputing the whole forest. An edit should
//   cost in proportion to the region it changes, a small fraction of a full run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "vekImage.h"
#include "vekImageForest.h"
#include "vekMImage.h"
#include "vekLabeledSet.h"
#include "vekSegmentation.h"
#include "vekSet.h"

namespace {

// Rolling 8-bit relief with noise: basins of a few hundred regions with plateaus and ties.
vekImage *relief(int xs, int ys, int zs) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(0, 15);
    for (int z = 0; z < zs; z++) {
        for (int y = 0; y < ys; y++) {
            for (int x = 0; x < xs; x++) {
                const double s = std::sin(0.05 * x) * std::cos(0.07 * y) * std::cos(0.03 * z + 0.5);
                img->val[x + img->tby[y] + img->tbz[z]] = static_cast<int>(120.0 * (1.0 + s)) + noise(rng);
            }
        }
    }
    return img;
}

// Seeds on a regular grid of px x py x pz points, labels 1, 2, ... in raster order.
vekLabeledSet *gridSeeds(const vekImage *img, int px, int py, int pz) {
    vekLabeledSet *S = nullptr;
    int label = px * py * pz;
    for (int k = pz - 1; k >= 0; k--) {
        for (int j = py - 1; j >= 0; j--) {
            for (int i = px - 1; i >= 0; i--) {
                const int x = (2 * i + 1) * img->xsize / (2 * px);
                const int y = (2 * j + 1) * img->ysize / (2 * py);
                const int z = (2 * k + 1) * img->zsize / (2 * pz);
                vekInsertLabeledSet(&S, x + img->tby[y] + img->tbz[z], label--);
            }
        }
    }
    return S;
}

struct Scene {
    vekImage *basins;
    vekAdjRel *A;
    vekLabeledSet *seeds;
    Scene(int xs, int ys, int zs, int px, int py, int pz)
        : basins(relief(xs, ys, zs)), A(zs == 1 ? vekCircular(1.0f) : vekSpheric(1.0f)),
          seeds(gridSeeds(basins, px, py, pz)) {}
    ~Scene() {
        vekDestroyImage(&basins);
        vekDestroyAdjRel(&A);
        vekDestroyLabeledSet(&seeds);
    }
};

void BM_Watershed2D(benchmark::State &state) {
    Scene s(2048, 2048, 1, 32, 32, 1);
    for (auto _ : state) {
        vekImage *label = vekWatershed(s.basins, s.A, s.seeds, nullptr);
        benchmark::DoNotOptimize(label->val[0]);
        vekDestroyImage(&label);
    }
    state.SetItemsProcessed(state.iterations() * s.basins->n);
}
BENCHMARK(BM_Watershed2D)->Unit(benchmark::kMillisecond);

void BM_Watershed3D(benchmark::State &state) {
    Scene s(256, 256, 256, 8, 8, 8);
    for (auto _ : state) {
        vekImage *label = vekWatershed(s.basins, s.A, s.seeds, nullptr);
        benchmark::DoNotOptimize(label->val[0]);
        vekDestroyImage(&label);
    }
    state.SetItemsProcessed(state.iterations() * s.basins->n);
}
BENCHMARK(BM_Watershed3D)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WaterCut2D(benchmark::State &state) {
    Scene s(2048, 2048, 1, 32, 32, 1);
    vekMImage *mimg = vekCreateMImage(2048, 2048, 1, 3);
    for (int p = 0; p < s.basins->n; p++) {
        for (int b = 0; b < 3; b++) mimg->val[p][b] = static_cast<float>(s.basins->val[(p + 97 * b) % s.basins->n]);
    }
    for (auto _ : state) {
        vekImage *label = vekWaterCut(mimg, s.A, s.seeds, nullptr);
        benchmark::DoNotOptimize(label->val[0]);
        vekDestroyImage(&label);
    }
    state.SetItemsProcessed(state.iterations() * s.basins->n);
    vekDestroyMImage(&mimg);
}
BENCHMARK(BM_WaterCut2D)->Unit(benchmark::kMillisecond);

// A kept forest: the full run once, then each iteration plants one seed of a new label at a
// random voxel and removes its tree again (two differential runs).
void diffEdit(benchmark::State &state, Scene &s) {
    vekImageForest *fst = vekCreateImageForest(s.basins, s.A);
    vekDiffWatershed(fst, s.seeds, nullptr);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> pos(0, s.basins->n - 1);
    double touched = 0;
    for (auto _ : state) {
        const int p = pos(rng);
        vekLabeledSet *seed = nullptr;
        vekInsertLabeledSet(&seed, p, 100000);
        vekDiffWatershed(fst, seed, nullptr);
        state.PauseTiming();
        for (int i = 0; i < fst->processed->nbytes; i++) touched += __builtin_popcount(fst->processed->val[i]);
        state.ResumeTiming();
        vekSet *removal = nullptr;
        vekInsertSet(&removal, p);
        vekDiffWatershed(fst, nullptr, removal);
        vekDestroyLabeledSet(&seed);
        vekDestroySet(&removal);
    }
    // Voxels through the queue when the seed is planted (its removal touches about as many).
    state.counters["voxels_per_edit"] = benchmark::Counter(touched / static_cast<double>(state.iterations()));
    vekDestroyImageForest(&fst);
}

void diffFull(benchmark::State &state, Scene &s) {
    vekImageForest *fst = vekCreateImageForest(s.basins, s.A);
    for (auto _ : state) {
        vekResetImageForest(fst);
        vekDiffWatershed(fst, s.seeds, nullptr);
    }
    benchmark::DoNotOptimize(fst->label->val[0]);
    vekDestroyImageForest(&fst);
}

void BM_DiffWatershedEdit2D(benchmark::State &state) {
    Scene s(512, 512, 1, 16, 16, 1);
    diffEdit(state, s);
}
BENCHMARK(BM_DiffWatershedEdit2D)->Unit(benchmark::kMicrosecond);

void BM_DiffWatershedFull2D(benchmark::State &state) {
    Scene s(512, 512, 1, 16, 16, 1);
    diffFull(state, s);
}
BENCHMARK(BM_DiffWatershedFull2D)->Unit(benchmark::kMicrosecond);

void BM_DiffWatershedEdit3D(benchmark::State &state) {
    Scene s(256, 256, 256, 8, 8, 8);
    diffEdit(state, s);
}
BENCHMARK(BM_DiffWatershedEdit3D)->Unit(benchmark::kMicrosecond);

void BM_DiffWatershedFull3D(benchmark::State &state) {
    Scene s(256, 256, 256, 8, 8, 8);
    diffFull(state, s);
}
BENCHMARK(BM_DiffWatershedFull3D)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
