// PNG files through libpng with the library's expansions and colour mapping.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekPngJpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".png");
    vek::fuzz::guarded([&] {
        vekImage *img = vekReadImagePNG("%s", input.path());
        vekDestroyImage(&img);
    });
    return 0;
}
