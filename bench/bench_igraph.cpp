// Image graphs: building the IMPLICIT graph of a 2048^2 three-band image (the first step of the
// superpixel drivers), with the resident memory it adds at its peak per voxel, one ISF forest on
// it, and what the entries' check of its nodes against its index costs beside them. bench/rows.py
// (row "superpixels") times the drivers against scikit-image and OpenCV.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "graph/detail/checks.hpp"
#include "vekAdjacency.h"
#include "vekIGraph.h"
#include "vekImage.h"
#include "vekMImage.h"

namespace {

void fillMImage(vekMImage *img) {
    unsigned v = 12345u;
    for (long i = 0; i < img->data->n; i++) {
        v = v * 1664525u + 1013904223u;
        img->data->val[i] = static_cast<float>(v >> 26);
    }
}

// A field of /proc/self/status in KiB.
long statusKiB(const char *key) {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            std::sscanf(line + n + 1, "%ld", &value);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// A grid of about 1000 seeds over a side x side image.
vekImage *seedGrid(int side) {
    vekImage *seeds = vekCreateImage(side, side, 1);
    const int step = side / 32;
    for (int y = step / 2; y < side; y += step) {
        for (int x = step / 2; x < side; x += step) seeds->val[x + y * side] = 1;
    }
    return seeds;
}

// Brings the high-water mark down to the current resident size; the current size in KiB.
long resetPeak() {
    if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return statusKiB("VmRSS");
}

} // namespace

static void BM_vekImplicitIGraph(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    vekMImage *img = vekCreateMImage(side, side, 1, 3);
    fillMImage(img);
    vekAdjRel *A = vekCircular(1.0f);
    double peak = 0.0;
    for (auto _ : state) {
        const long before = resetPeak();
        vekIGraph *g = vekImplicitIGraph(img, nullptr, A);
        benchmark::DoNotOptimize(g->feat[0]);
        peak = static_cast<double>(statusKiB("VmHWM") - before) * 1024.0;
        state.PauseTiming();
        vekDestroyIGraph(&g);
        state.ResumeTiming();
    }
    state.counters["peak_bytes_per_voxel"] = peak / static_cast<double>(img->n);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(img->n));
    vekDestroyAdjRel(&A);
    vekDestroyMImage(&img);
}
BENCHMARK(BM_vekImplicitIGraph)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// One root-feature forest from a grid of about 1000 seeds (alpha 0.12, beta 12).
static void BM_vekIGraphISF_Root_OneForest(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    vekMImage *img = vekCreateMImage(side, side, 1, 3);
    fillMImage(img);
    vekAdjRel *A = vekCircular(1.0f);
    vekImage *seeds = seedGrid(side);
    double peak = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        vekIGraph *g = vekImplicitIGraph(img, nullptr, A);
        const long before = resetPeak();
        state.ResumeTiming();
        vekIGraphISF_Root(g, seeds, 0.12, 12.0, 1);
        state.PauseTiming();
        peak = static_cast<double>(statusKiB("VmHWM") - before) * 1024.0;
        vekDestroyIGraph(&g);
        state.ResumeTiming();
    }
    state.counters["peak_bytes_per_voxel"] = peak / static_cast<double>(img->n);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(img->n));
    vekDestroyImage(&seeds);
    vekDestroyAdjRel(&A);
    vekDestroyMImage(&img);
}
BENCHMARK(BM_vekIGraphISF_Root_OneForest)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// What an entry that walks a graph pays before it starts: the agreement of the nodes and the index
// image (a pass over the nodes and one over the voxels), on the graph of the forest above (every
// voxel a node: range(1) 0) and on one over every other voxel (range(1) 1).
static void BM_IGraphNodeIndexCheck(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    vekMImage *img = vekCreateMImage(side, side, 1, 3);
    vekImage *mask = nullptr;
    if (state.range(1) != 0) {
        mask = vekCreateImage(side, side, 1);
        for (int p = 0; p < mask->n; p += 2) mask->val[p] = 1;
    }
    vekAdjRel *A = vekCircular(1.0f);
    vekIGraph *g = vekImplicitIGraph(img, mask, A);
    for (auto _ : state) {
        vek::detail::Why why;
        const bool bad = vek::detail::problemOf(g, why);
        benchmark::DoNotOptimize(bad);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(img->n));
    vekDestroyIGraph(&g);
    vekDestroyAdjRel(&A);
    vekDestroyImage(&mask);
    vekDestroyMImage(&img);
}
BENCHMARK(BM_IGraphNodeIndexCheck)->Args({2048, 0})->Args({2048, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// A differential entry, whose own work is one tree of the forest above (counter nodes_removed of its
// 4M nodes) and which checks the whole graph first: the removal of the tree of node 0.
static void BM_vekIGraphTreeRemoval_OneTree(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    vekMImage *img = vekCreateMImage(side, side, 1, 3);
    fillMImage(img);
    vekAdjRel *A = vekCircular(1.0f);
    vekImage *seeds = seedGrid(side);
    vekIGraph *g = vekImplicitIGraph(img, nullptr, A);
    vekIGraphISF_Root(g, seeds, 0.12, 12.0, 1);
    const std::size_t n = static_cast<std::size_t>(g->index->n);
    const std::vector<int> pred(g->pred, g->pred + n);
    const std::vector<double> pvalue(g->pvalue, g->pvalue + n);
    std::vector<double> cost(n);
    long removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(pred.begin(), pred.end(), g->pred);
        std::copy(pvalue.begin(), pvalue.end(), cost.begin());
        vekSet *trees = nullptr;
        vekInsertSet(&trees, 0);
        state.ResumeTiming();
        vekSet *frontier = vekIGraphTreeRemoval(g, &trees, cost.data(), 1e300);
        state.PauseTiming();
        removed = 0;
        for (std::size_t s = 0; s < n; s++) removed += cost[s] == 1e300 ? 1 : 0;
        vekDestroySet(&frontier);
        state.ResumeTiming();
    }
    state.counters["nodes_removed"] = static_cast<double>(removed);
    vekDestroyIGraph(&g);
    vekDestroyImage(&seeds);
    vekDestroyAdjRel(&A);
    vekDestroyMImage(&img);
}
BENCHMARK(BM_vekIGraphTreeRemoval_OneTree)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
