// Multiband image (MIG) files: a text header, then the values at the end of the file. Any byte
// string either reads as an image or is refused, without allocating what the file does not hold;
// an image that reads is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "vekMImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".mimg");
    vekMImage *img = nullptr;
    vek::fuzz::guarded([&] { img = vekReadMImage(input.path()); });
    if (img == nullptr) return 0;
    const std::string copy = std::string(input.path()) + ".out.mimg";
    vekWriteMImage(img, copy.c_str());
    vekMImage *back = vekReadMImage(copy.c_str());
    if (back->n != img->n || back->m != img->m || back->xsize != img->xsize || back->ysize != img->ysize ||
        back->zsize != img->zsize ||
        std::memcmp(back->data->val, img->data->val, static_cast<std::size_t>(img->data->n) * sizeof(float)) != 0) {
        std::abort();
    }
    std::remove(copy.c_str());
    vekDestroyMImage(&back);
    vekDestroyMImage(&img);
    return 0;
}
