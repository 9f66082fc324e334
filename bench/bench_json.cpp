// Parsing and printing large arrays of numbers: time per byte must stay flat from 5 MB to 50 MB
// (linear parse, geometric print-buffer growth, typed reads that walk the child chain once).
// Converting an object of many members to a dictionary: time per member grows about as log n (and
// the cache misses of a larger index) from 10,000 to 100,000 members, also when every key shares a
// long prefix, where each key comparison reads it; a walk of the members for every lookup would make
// it ten times larger.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "vekDict.h"
#include "vekJson.h"
#include "vekTypedArrays.h"

namespace {

// An array of about `bytes` bytes of numbers; with reals_only every number has a fraction.
std::string numberArray(std::size_t bytes, bool reals_only) {
    std::string text = reals_only ? "{\"v\": [" : "[";
    uint64_t state = 0x9E3779B97F4A7C15ull;
    char buf[64];
    bool first = true;
    while (text.size() < bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const long v = static_cast<long>(state >> 40) - (1l << 23);
        int len;
        if (reals_only || (state & 1)) {
            len = std::snprintf(buf, sizeof buf, "%s%ld.%03ld", first ? "" : ", ", v / 1000,
                                std::labs(v % 1000));
        } else {
            len = std::snprintf(buf, sizeof buf, "%s%ld", first ? "" : ", ", v);
        }
        text.append(buf, static_cast<std::size_t>(len));
        first = false;
    }
    text += reals_only ? "]}" : "]";
    return text;
}

// Inputs are made once per size and kind and shared by the benchmarks.
const std::string &textOf(std::size_t bytes, bool reals_only = false) {
    static std::map<std::pair<std::size_t, bool>, std::string> cache;
    std::string &slot = cache[{bytes, reals_only}];
    if (slot.empty()) slot = numberArray(bytes, reals_only);
    return slot;
}

constexpr std::size_t kMB = 1u << 20;

void BM_JsonParse(benchmark::State &state) {
    const std::string &text = textOf(static_cast<std::size_t>(state.range(0)) * kMB);
    for (auto _ : state) {
        vekJson *tree = vekJsonParse(text.c_str());
        if (tree == nullptr) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(tree);
        vekJsonDelete(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <int Mode>
void BM_JsonPrint(benchmark::State &state) {
    const std::string &text = textOf(static_cast<std::size_t>(state.range(0)) * kMB);
    vekJson *tree = vekJsonParse(text.c_str());
    for (auto _ : state) {
        char *out = Mode == 0   ? vekJsonPrintUnformatted(tree)
                    : Mode == 1 ? vekJsonPrint(tree)
                                : vekJsonPrintBuffered(tree, 1, 0);
        if (out == nullptr) state.SkipWithError("print failed");
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    vekJsonDelete(tree);
}

void BM_JsonGetDblArray(benchmark::State &state) {
    const std::string &text = textOf(static_cast<std::size_t>(state.range(0)) * kMB, true);
    vekJson *tree = vekJsonParse(text.c_str());
    for (auto _ : state) {
        vekDblArray *values = vekGetJDblArray(tree, "v");
        benchmark::DoNotOptimize(values->val);
        vekDestroyDblArray(&values);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    vekJsonDelete(tree);
}

// An object of n members under random 20-letter keys, each after `prefix` bytes that all share.
std::string objectText(std::size_t n, std::size_t prefix) {
    std::string text = "{";
    uint64_t state = 12345;
    for (std::size_t i = 0; i < n; i++) {
        text += i > 0 ? ", \"" : "\"";
        text.append(prefix, 'p');
        for (int j = 0; j < 20; j++) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            text += static_cast<char>('a' + (state >> 33) % 26);
        }
        text += "\": " + std::to_string(i);
    }
    return text + "}";
}

template <std::size_t Prefix>
void BM_JsonObjectToDict(benchmark::State &state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    vekJson *tree = vekJsonParse(objectText(n, Prefix).c_str());
    for (auto _ : state) {
        vekDict *d = vekJsonToDict(tree);
        if (d == nullptr || d->nused != n) state.SkipWithError("members lost");
        d->owns_elements = true;
        vekDestroyDict(&d);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    vekJsonDelete(tree);
}

} // namespace

BENCHMARK(BM_JsonParse)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPrint<0>)->Name("BM_JsonPrintUnformatted")->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPrint<1>)->Name("BM_JsonPrint")->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPrint<2>)->Name("BM_JsonPrintBuffered")->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonGetDblArray)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonObjectToDict<0>)->Name("BM_JsonObjectToDict")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonObjectToDict<256>)
    ->Name("BM_JsonObjectToDictSharedPrefix")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
