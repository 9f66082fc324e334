// Raw matrix and raw boolean readers: any byte string is a sequence of matrices that read, ending in
// a refusal or the end of the file, and never makes the readers allocate what the file does not
// hold. Every matrix that reads must survive writing and reading back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/detail/memory.hpp"
#include "fuzz/fuzz_support.hpp"
#include "vekMatrix.h"

namespace {

bool sameMatrix(const vekMatrix *a, const vekMatrix *b) {
    return a->nrows == b->nrows && a->ncols == b->ncols && a->n == b->n &&
           std::memcmp(a->val, b->val, sizeof(float) * static_cast<std::size_t>(a->n)) == 0;
}

void roundTrip(const vekMatrix *M, const std::string &path) {
    vek::detail::FilePtr out(std::fopen(path.c_str(), "wb"));
    if (!out) std::abort();
    vekWriteRawMatrixFILE(M, out.get());
    out.reset();
    vek::detail::FilePtr in(std::fopen(path.c_str(), "rb"));
    vekMatrix *back = vekReadRawMatrixFILE(in.get());
    if (!sameMatrix(M, back)) std::abort();
    vekDestroyMatrix(&back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".raw");
    const std::string copy = std::string(input.path()) + ".out.raw";
    vek::detail::FilePtr fp(std::fopen(input.path(), "rb"));
    if (!fp) std::abort();
    // Each matrix that reads takes at least its 8 bytes of counts, so the loop ends.
    vek::fuzz::guarded([&] {
        while (std::ftell(fp.get()) < static_cast<long>(size)) {
            vekMatrix *M = vekReadRawMatrixFILE(fp.get());
            if (M->n != static_cast<long>(M->nrows) * M->ncols || M->nrows < 0 || M->ncols < 0) std::abort();
            roundTrip(M, copy);
            vekDestroyMatrix(&M);
        }
    });
    std::remove(copy.c_str());
    vek::fuzz::guarded([&] {
        vekBoolMatrix *B = vekReadBoolMatrix(input.path());
        for (int i = 0; i < B->n; i++) {
            unsigned char byte;
            std::memcpy(&byte, &B->val[i], 1);
            if (byte > 1) std::abort();
        }
        vekDestroyBoolMatrix(&B);
    });
    return 0;
}
