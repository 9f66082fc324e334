// K-medoids of the samples of a data set (no peer computes the same algorithm): the whole run, the
// n x n table of Euclidean distances (vector lanes, in parallel) included, on 5000 samples of 64
// features in 20 clusters.
#include <benchmark/benchmark.h>

#include <random>

#include "vekDataSet.h"
#include "vekKmeans_v2.h"

namespace {

vekDataSet *clusteredSet(int n, int d, int k, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, k - 1);
    vekDataSet *Z = vekCreateDataSet(n, d);
    for (int i = 0; i < n; i++) {
        const float centre = 4.0f * static_cast<float>(pick(rng));
        for (int j = 0; j < d; j++) Z->sample[i].feat[j] = centre + g(rng);
    }
    return Z;
}

void BM_vekKMedoids(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    vekDataSet *Z = clusteredSet(n, 64, 20, 5);
    for (auto _ : state) {
        vekKMedoids(Z, 20, 20, nullptr);
        benchmark::DoNotOptimize(Z->sample[0].group);
    }
    vekDestroyDataSet(&Z);
}
BENCHMARK(BM_vekKMedoids)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
