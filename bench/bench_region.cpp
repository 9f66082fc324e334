// Superpixel classifications on the region graph of 10^4 regions (a 1000^2 image of 10 x 10 blocks,
// three random features per region, 50 seeds of 3 classes): the max-arc forest on the float heap, its
// integer form on the 4096-bucket queue, the additive forest of transformed distances, and the
// graph's construction. No peer computes these; bench/rows.py times the graph against higra and
// scikit-image.
#include <benchmark/benchmark.h>

#include <random>

#include "vekAdjacency.h"
#include "vekDataSet.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekRegion.h"

namespace {

struct Regions {
    vekImage *label = nullptr;
    vekDataSet *Z = nullptr;
    vekAdjRel *A = nullptr;
    vekRegionGraph *graph = nullptr;
    vekLabeledSet *seeds = nullptr;

    Regions() {
        const int side = 1000, block = 10, per = side / block;
        label = vekCreateImage(side, side, 1);
        for (int p = 0; p < label->n; p++) label->val[p] = 1 + (p % side) / block + per * ((p / side) / block);
        std::mt19937 gen(7);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        Z = vekCreateDataSet(per * per, 3);
        for (int i = 0; i < Z->nsamples; i++) {
            for (int j = 0; j < 3; j++) Z->sample[i].feat[j] = u(gen);
        }
        A = vekCircular(1.0f);
        graph = vekRegionGraphFromLabelImage(label, Z, A);
        std::uniform_int_distribution<int> voxel(0, label->n - 1);
        for (int k = 0; k < 50; k++) vekInsertLabeledSet(&seeds, voxel(gen), k % 3);
    }
    ~Regions() {
        vekDestroyLabeledSet(&seeds);
        vekDestroyRegionGraph(&graph);
        vekDestroyAdjRel(&A);
        vekDestroyDataSet(&Z);
        vekDestroyImage(&label);
    }
};

Regions &regions() {
    static Regions r; // built once for every benchmark of the program
    return r;
}

void BM_RegionGraph(benchmark::State &state) {
    Regions &r = regions();
    for (auto _ : state) {
        vekRegionGraph *g = vekRegionGraphFromLabelImage(r.label, r.Z, r.A);
        benchmark::DoNotOptimize(g);
        vekDestroyRegionGraph(&g);
    }
}

void BM_SuperpixelClassification(benchmark::State &state) {
    Regions &r = regions();
    for (auto _ : state) vekSuperpixelClassification(r.graph, r.label, r.seeds);
}

void BM_FastSuperpixelClassification(benchmark::State &state) {
    Regions &r = regions();
    for (auto _ : state) vekFastSuperpixelClassification(r.graph, r.label, r.seeds);
}

void BM_SuperpixelClassificationGeodesic(benchmark::State &state) {
    Regions &r = regions();
    for (auto _ : state) vekSuperpixelClassificationGeodesic(r.graph, r.label, r.seeds, 1.0f);
}

} // namespace

BENCHMARK(BM_RegionGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuperpixelClassification)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastSuperpixelClassification)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuperpixelClassificationGeodesic)->Unit(benchmark::kMillisecond);
