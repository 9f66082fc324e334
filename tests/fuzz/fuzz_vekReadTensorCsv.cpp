// Tensor CSV pairs: the input up to its first '|' is the dimensions file, the rest the values file
// (without a '|', both files hold the whole input). Any pair either reads as a tensor whose values
// match its shape or is refused, without allocating what the files do not hold. A tensor that
// reads is written and read back: after that one round the files no longer change.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekTensor.h"

namespace {

std::string contents(const std::string &path) {
    std::string text;
    if (std::FILE *fp = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
        std::fclose(fp);
    }
    return text;
}

bool sameShape(const vekTensor *a, const vekTensor *b) {
    return a->ndimension == b->ndimension && a->n == b->n &&
           std::memcmp(a->dimension, b->dimension, sizeof(int) * static_cast<std::size_t>(a->ndimension)) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto *bar = static_cast<const uint8_t *>(std::memchr(data, '|', size));
    const size_t dimsSize = bar != nullptr ? static_cast<size_t>(bar - data) : size;
    const uint8_t *values = bar != nullptr ? bar + 1 : data;
    const size_t valuesSize = bar != nullptr ? size - dimsSize - 1 : size;
    vek::fuzz::TempInput dims(data, dimsSize, "_dims.csv");
    vek::fuzz::TempInput vals(values, valuesSize, ".csv");

    vekTensor *T = nullptr;
    vek::fuzz::guarded([&] { T = vekReadTensorCsv(vals.path(), dims.path(), ','); });
    if (T == nullptr) return 0;
    // The element count is the product of the extents (0 as soon as one is 0, whatever the others).
    long long product = 1;
    bool empty = false;
    for (int d = 0; d < T->ndimension; d++) {
        const long long e = T->dimension[d];
        if (e < 0) std::abort();
        if (e == 0) empty = true;
        else if (product <= LLONG_MAX / e) product *= e;
        else product = LLONG_MAX;
    }
    if (T->ndimension < 1 || (empty ? 0 : product) != T->n) std::abort();

    const std::string v1 = std::string(vals.path()) + ".1", d1 = std::string(dims.path()) + ".1";
    const std::string v2 = std::string(vals.path()) + ".2", d2 = std::string(dims.path()) + ".2";
    vek::fuzz::guarded([&] {
        vekWriteTensorCsv(T, v1.c_str(), d1.c_str(), ',');
        vekTensor *R = vekReadTensorCsv(v1.c_str(), d1.c_str(), ',');
        if (!sameShape(T, R)) std::abort();
        vekWriteTensorCsv(R, v2.c_str(), d2.c_str(), ',');
        if (contents(v1) != contents(v2) || contents(d1) != contents(d2)) std::abort();
        vekDestroyTensor(&R);
    });
    for (const std::string &p : {v1, d1, v2, d2}) std::remove(p.c_str());
    vekDestroyTensor(&T);
    return 0;
}
