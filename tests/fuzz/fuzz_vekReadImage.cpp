// Scene files, plain and gzip-compressed: headers of any shape and data of any length. The same
// bytes go to both readers (a gzip stream reads plain bytes as they are).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekImageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".scn");
    vek::fuzz::guarded([&] {
        vekImage *img = vekReadImage("%s", input.path());
        vekDestroyImage(&img);
    });
    vek::fuzz::guarded([&] {
        vekImage *img = vekReadImageGZip("%s", input.path());
        vekDestroyImage(&img);
    });
    return 0;
}
