// Raw feature files: the values as 32-bit floats, no header. Any byte string either reads as a
// vector of size / 4 values or is refused; a vector that reads is written and read back unchanged,
// byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "vekDescriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".bin");
    vekFeatures *f = nullptr;
    vek::fuzz::guarded([&] { f = vekReadFeatures(input.path()); });
    if (f == nullptr) return 0;
    if (size % 4 != 0 || static_cast<size_t>(f->n) != size / 4 ||
        (size > 0 && std::memcmp(f->val, data, size) != 0)) {
        std::abort();
    }
    const std::string copy = std::string(input.path()) + ".out.bin";
    vekWriteFeatures(f, copy.c_str());
    vekFeatures *back = vekReadFeatures(copy.c_str());
    if (back->n != f->n || (f->n > 0 && std::memcmp(back->val, f->val, static_cast<size_t>(f->n) * 4) != 0)) std::abort();
    std::remove(copy.c_str());
    vekDestroyFeatures(&back);
    vekDestroyFeatures(&f);
    return 0;
}
