// JPEG files through libjpeg: libjpeg's own errors come back as the library's fatal error.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekPngJpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".jpg");
    vek::fuzz::guarded([&] {
        vekImage *img = vekReadImageJPEG("%s", input.path());
        vekDestroyImage(&img);
    });
    return 0;
}
