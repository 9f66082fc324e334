// NumPy files read as float images and as multiband images: any header shape and data length reads
// as an image or is refused, without allocating what the file does not hold.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekFImage.h"
#include "vekMImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".npy");
    vek::fuzz::guarded([&] {
        vekFImage *img = vekReadFImage("%s", input.path());
        vekDestroyFImage(&img);
    });
    vek::fuzz::guarded([&] {
        vekMImage *img = vekReadMImageFromNumPy("%s", input.path());
        vekDestroyMImage(&img);
    });
    return 0;
}
