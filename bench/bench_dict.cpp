// The dictionary with 1e6 distinct long keys against std::unordered_map<long, long>:
// - insertion into a table that starts at its default size and grows when full, and into one sized
//   for the keys up front;
// - lookups of present keys (hits) and of absent keys (misses), 1e6 each, in a random order.
// Both containers answer the same queries; a count that differs is reported as an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vekDict.h"

namespace {

// Sets both the number of keys per container and the number of operations per iteration, so items
// processed is iterations times this value. Every benchmark draws on one shared key set; the
// insert runs build and destroy a container in each iteration, while the lookup runs fill one
// before the loop and time only the queries.
constexpr long kKeys = 1000000;

// Two lists of kKeys distinct values with no value in common. The generator's seed is fixed, so
// each run sees the same keys.
struct Keys {
    std::vector<long> present, absent;
    Keys() {
        std::mt19937_64 rng(42);
        std::unordered_set<long> seen;
        while (static_cast<long>(present.size()) < kKeys) {
            // Dropping the lowest bit of the 64-bit draw leaves at most 2^63 - 1, so with a 64-bit
            // long the key is never negative.
            const long k = static_cast<long>(rng() >> 1);
            if (seen.insert(k).second) present.push_back(k);
        }
        while (static_cast<long>(absent.size()) < kKeys) {
            const long k = static_cast<long>(rng() >> 1);
            // The set already holds the present keys, so a draw that matches one of them is
            // rejected here. The miss benchmarks rely on this when they expect exactly zero hits.
            if (seen.insert(k).second) absent.push_back(k);
        }
    }
};

// Built on the first call and kept for the process. Callers reach it before their timing loop, so
// generating the keys is not measured.
const Keys &keys() {
    static const Keys k;
    return k;
}

vekDict *filledDict() {
    vekDict *d = vekCreateDictWithApproxSize(kKeys);
    for (long i = 0; i < kKeys; i++) vekInsertKeyValIntoDict(vekInitLongGVal(keys().present[i]), vekInitLongGVal(i), d);
    return d;
}

// Takes its argument by value, so the shared list keeps its insertion order. The fixed seed gives
// the dictionary and the map the same query sequence.
std::vector<long> shuffled(std::vector<long> v) {
    std::shuffle(v.begin(), v.end(), std::mt19937(7));
    return v;
}

void BM_DictInsertGrowing(benchmark::State &state) {
    const auto &k = keys().present;
    for (auto _ : state) {
        vekDict *d = vekCreateDict();
        for (long i = 0; i < kKeys; i++) vekInsertKeyValIntoDict(vekInitLongGVal(k[i]), vekInitLongGVal(i), d);
        // The keys are distinct, so any count other than kKeys means an insertion was dropped or
        // merged.
        if (d->nused != static_cast<size_t>(kKeys)) state.SkipWithError("lost keys");
        vekDestroyDict(&d);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_DictInsertGrowing)->Unit(benchmark::kMillisecond);

void BM_DictInsertPresized(benchmark::State &state) {
    const auto &k = keys().present;
    for (auto _ : state) {
        vekDict *d = vekCreateDictWithApproxSize(kKeys);
        for (long i = 0; i < kKeys; i++) vekInsertKeyValIntoDict(vekInitLongGVal(k[i]), vekInitLongGVal(i), d);
        if (d->nused != static_cast<size_t>(kKeys)) state.SkipWithError("lost keys");
        vekDestroyDict(&d);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_DictInsertPresized)->Unit(benchmark::kMillisecond);

void BM_StdUnorderedMapInsert(benchmark::State &state) {
    const auto &k = keys().present;
    for (auto _ : state) {
        // Declared inside the loop, so freeing the map is timed too, just as vekDestroyDict is in
        // the dictionary runs.
        std::unordered_map<long, long> m;
        for (long i = 0; i < kKeys; i++) m.emplace(k[i], i);
        if (m.size() != static_cast<size_t>(kKeys)) state.SkipWithError("lost keys");
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_StdUnorderedMapInsert)->Unit(benchmark::kMillisecond);

void BM_StdUnorderedMapInsertReserved(benchmark::State &state) {
    const auto &k = keys().present;
    for (auto _ : state) {
        std::unordered_map<long, long> m;
        // Counterpart of vekCreateDictWithApproxSize: the buckets are allocated up front and no
        // rehash happens during the insertions.
        m.reserve(kKeys);
        for (long i = 0; i < kKeys; i++) m.emplace(k[i], i);
        if (m.size() != static_cast<size_t>(kKeys)) state.SkipWithError("lost keys");
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_StdUnorderedMapInsertReserved)->Unit(benchmark::kMillisecond);

// Lookups: arg 0 asks for present keys, arg 1 for absent ones.
void BM_DictLookup(benchmark::State &state) {
    const bool miss = state.range(0) == 1;
    vekDict *d = filledDict();
    const std::vector<long> queries = shuffled(miss ? keys().absent : keys().present);
    for (auto _ : state) {
        long found = 0;
        for (long q : queries) found += vekDictContainGKey(vekInitLongGVal(q), d, nullptr);
        // With arg 0 all 1000000 queries must be found, with arg 1 none.
        if (found != (miss ? 0 : kKeys)) state.SkipWithError("wrong answers");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    vekDestroyDict(&d);
}
BENCHMARK(BM_DictLookup)->ArgName("miss")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StdUnorderedMapLookup(benchmark::State &state) {
    const bool miss = state.range(0) == 1;
    std::unordered_map<long, long> m;
    // Filled before the loop, so only the finds are timed.
    for (long i = 0; i < kKeys; i++) m.emplace(keys().present[i], i);
    const std::vector<long> queries = shuffled(miss ? keys().absent : keys().present);
    for (auto _ : state) {
        long found = 0;
        for (long q : queries) found += m.find(q) != m.end();
        if (found != (miss ? 0 : kKeys)) state.SkipWithError("wrong answers");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_StdUnorderedMapLookup)->ArgName("miss")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
