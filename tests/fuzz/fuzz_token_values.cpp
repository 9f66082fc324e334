// Token/value text lines, as model files hold them: a fixed sequence of tokens, each with one value
// or a few, is read from any text; every line either reads into its caller's variables (and no
// further) or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "vekCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    std::FILE *fp = std::fopen(input.path(), "r");
    if (fp == nullptr) std::abort();
    vek::fuzz::guarded([&] {
        int n = 0;
        float f = 0;
        double d = 0;
        int ints[3];
        float floats[2];
        double doubles[4];
        int *pi = ints;
        float *pf = floats;
        double *pd = doubles;
        vekVerifyToken(fp, "MODEL", "fuzz");
        vekReadIntValue(fp, &n, "nfeats", "fuzz");
        vekReadFloatValue(fp, &f, "gamma", "fuzz");
        vekReadDoubleValue(fp, &d, "bias", "fuzz");
        vekReadIntValues(fp, &pi, 3, "sizes", "fuzz");
        vekReadFloatValues(fp, &pf, 2, "range", "fuzz");
        vekReadDoubleValues(fp, &pd, 4, "weights", "fuzz");
        vekVerifyToken(fp, "END", "fuzz");
    });
    std::fclose(fp);
    return 0;
}
