// Bit-map files: a count line and raw bytes. A map that reads must hold exactly the bytes that
// follow the count and survive writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "vekBMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".bmap");
    vekBMap *bmap = nullptr;
    vek::fuzz::guarded([&] { bmap = vekReadBMap("%s", input.path()); });
    if (bmap == nullptr) return 0;
    const std::string copy = std::string(input.path()) + ".back";
    vek::fuzz::guarded([&] {
        vekWriteBMap(bmap, "%s", copy.c_str());
        vekBMap *back = vekReadBMap("%s", copy.c_str());
        if (back->n != bmap->n || back->nbytes != bmap->nbytes ||
            std::memcmp(back->val, bmap->val, static_cast<std::size_t>(bmap->nbytes)) != 0) {
            std::abort();
        }
        vekDestroyBMap(&back);
    });
    std::remove(copy.c_str());
    vekDestroyBMap(&bmap);
    return 0;
}
