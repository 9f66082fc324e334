// Sorts against their standard-library counterparts on the same data: the bucket sort against
// std::stable_sort (both stable), the quick sorts against std::sort on random, sorted and all-equal
// keys. Every iteration sorts a fresh copy of the input; the copy is outside the timed region.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "vekSort.h"

namespace {

enum Keys { kRandom = 0, kSorted = 1, kEqual = 2 };

template <typename T>
std::vector<T> makeKeys(int n, int kind, int maxValue) {
    std::vector<T> v(static_cast<size_t>(n));
    if (kind == kSorted) {
        for (int i = 0; i < n; i++) v[static_cast<size_t>(i)] = static_cast<T>(i);
    } else if (kind == kEqual) {
        std::fill(v.begin(), v.end(), static_cast<T>(7));
    } else {
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> d(0, maxValue);
        for (T &x : v) x = static_cast<T>(d(rng));
    }
    return v;
}

const char *kindName(int kind) { return kind == kSorted ? "sorted" : kind == kEqual ? "all-equal" : "random"; }

// Pairs as the library sorts them: values with an index companion, sorted by value only.
template <typename T>
void sortPairsStd(std::vector<T> &value, std::vector<int> &index, bool stable) {
    std::vector<std::pair<T, int>> p(value.size());
    for (size_t i = 0; i < value.size(); i++) p[i] = {value[i], index[i]};
    auto less = [](const auto &a, const auto &b) { return a.first < b.first; };
    if (stable) {
        std::stable_sort(p.begin(), p.end(), less);
    } else {
        std::sort(p.begin(), p.end(), less);
    }
    for (size_t i = 0; i < value.size(); i++) value[i] = p[i].first, index[i] = p[i].second;
}

// Times sort(values, indices) on fresh copies of keys and of the identity index (copies untimed).
template <typename T, typename Sort>
void timeSorts(benchmark::State &state, const std::vector<T> &keys, Sort &&sort) {
    std::vector<int> idx0(keys.size());
    std::iota(idx0.begin(), idx0.end(), 0);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<T> v(keys);
        std::vector<int> idx(idx0);
        state.ResumeTiming();
        sort(v, idx);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}

void BM_vekBucketSort(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    timeSorts(state, makeKeys<int>(n, kRandom, 65535), [n](std::vector<int> &v, std::vector<int> &idx) {
        vekBucketSort(v.data(), idx.data(), n, VEK_INCREASING);
    });
}
BENCHMARK(BM_vekBucketSort)->Arg(10000000)->Unit(benchmark::kMillisecond);

void BM_std_stable_sort_pairs(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    timeSorts(state, makeKeys<int>(n, kRandom, 65535),
              [](std::vector<int> &v, std::vector<int> &idx) { sortPairsStd(v, idx, true); });
}
BENCHMARK(BM_std_stable_sort_pairs)->Arg(10000000)->Unit(benchmark::kMillisecond);

template <typename T>
void quickSortOf(T *v, int *idx, int n);
template <>
void quickSortOf<int>(int *v, int *idx, int n) { vekQuickSort(v, idx, 0, n - 1, VEK_INCREASING); }
template <>
void quickSortOf<float>(float *v, int *idx, int n) { vekFQuickSort(v, idx, 0, n - 1, VEK_INCREASING); }
template <>
void quickSortOf<double>(double *v, int *idx, int n) { vekDQuickSort(v, idx, 0, n - 1, VEK_INCREASING); }

// Args: element count, key kind. The all-equal case is quadratic for this partition (every key
// lands on one side), so it runs at a smaller size.
template <typename T, bool Std>
void BM_quickSort(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    state.SetLabel(kindName(kind));
    timeSorts(state, makeKeys<T>(n, kind, 1 << 30), [n](std::vector<T> &v, std::vector<int> &idx) {
        if constexpr (Std) {
            sortPairsStd(v, idx, false);
        } else {
            quickSortOf<T>(v.data(), idx.data(), n);
        }
    });
}

void quickSortArgs(benchmark::internal::Benchmark *b) {
    b->Args({1000000, kRandom})->Args({1000000, kSorted})->Args({20000, kEqual})->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_quickSort<int, false>)->Name("BM_vekQuickSort")->Apply(quickSortArgs);
BENCHMARK(BM_quickSort<float, false>)->Name("BM_vekFQuickSort")->Apply(quickSortArgs);
BENCHMARK(BM_quickSort<double, false>)->Name("BM_vekDQuickSort")->Apply(quickSortArgs);
BENCHMARK(BM_quickSort<int, true>)->Name("BM_std_sort_int_pairs")->Apply(quickSortArgs);
BENCHMARK(BM_quickSort<float, true>)->Name("BM_std_sort_float_pairs")->Apply(quickSortArgs);
BENCHMARK(BM_quickSort<double, true>)->Name("BM_std_sort_double_pairs")->Apply(quickSortArgs);
