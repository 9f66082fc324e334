// PNG files through libpng with the library's expansions and colour mapping, and the row reader
// beneath them.
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "vekPngJpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".png");
    vek::fuzz::guarded([&] {
        vekImage *img = vekReadImagePNG("%s", input.path());
        vekDestroyImage(&img);
    });
    vek::fuzz::guarded([&] {
        png_structp png = nullptr;
        png_infop info = nullptr;
        unsigned char **rows = vekReadPngImageAux(input.path(), &png, &info);
        const png_uint_32 height = png_get_image_height(png, info);
        for (png_uint_32 y = 0; y < height; y++) std::free(rows[y]);
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
    });
    return 0;
}
