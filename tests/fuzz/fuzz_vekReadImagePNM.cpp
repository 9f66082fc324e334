// PGM (P5, P2) and PPM (P6) files: the bytes go to each reader, which refuses a foreign magic.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekImageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".pnm");
    for (auto reader : {vekReadImageP5, vekReadImageP2, vekReadImageP6}) {
        vek::fuzz::guarded([&] {
            vekImage *img = reader("%s", input.path());
            vekDestroyImage(&img);
        });
    }
    return 0;
}
