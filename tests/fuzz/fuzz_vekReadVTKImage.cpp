// VTK structured-points files: header lines of any shape and data of any length are read, or
// refused, without allocating voxels that the file does not hold.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekRawImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".vtk");
    vek::fuzz::guarded([&] {
        vekImage *img = vekReadVTKImage(input.path());
        vekDestroyImage(&img);
    });
    return 0;
}
