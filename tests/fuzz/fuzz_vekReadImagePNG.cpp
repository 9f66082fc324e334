// PNG files through libpng with the library's expansions and colour mapping, and the row reader
// beneath them. What the reader decodes without libpng's row reader must be what libpng decodes,
// on the input and on a copy with every chunk's CRC made right (which lets mutations reach the
// image data instead of stopping at a CRC).
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "fuzz_support.hpp"
#include "image/detail/pngread.hpp"
#include "vekPngJpeg.h"

namespace {

bool samePlane(const void *a, const void *b, std::size_t bytes) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::memcmp(a, b, bytes) == 0;
}

bool sameImage(const vekImage *a, const vekImage *b) {
    if (a->xsize != b->xsize || a->ysize != b->ysize || a->zsize != b->zsize || a->dz != b->dz) return false;
    const auto n = static_cast<std::size_t>(a->n);
    return samePlane(a->val, b->val, n * sizeof(int)) && samePlane(a->Cb, b->Cb, n * sizeof(unsigned short)) &&
           samePlane(a->Cr, b->Cr, n * sizeof(unsigned short)) &&
           samePlane(a->alpha, b->alpha, n * sizeof(unsigned short));
}

// The input with the CRC of every whole chunk recomputed.
std::vector<uint8_t> withChunkCrcs(const uint8_t *data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    for (size_t at = 8; at + 12 <= size;) {
        const uint32_t length = (uint32_t{out[at]} << 24) | (uint32_t{out[at + 1]} << 16) | (uint32_t{out[at + 2]} << 8) | out[at + 3];
        if (length > size - at - 12) break;
        const uLong crc = crc32(0, out.data() + at + 4, static_cast<uInt>(length + 4));
        for (int i = 0; i < 4; i++) out[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
    return out;
}

// Aborts when the direct decoder gives an image that libpng does not give.
void compareDecoders(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".png");
    vekImage *direct = nullptr;
    vek::fuzz::guarded([&] { direct = vek::detail::readPngDirect(input.path()); });
    if (direct == nullptr) return;
    vekImage *libpng = nullptr;
    vek::fuzz::guarded([&] { libpng = vek::detail::readPngThroughLibpng(input.path()); });
    if (libpng == nullptr || !sameImage(direct, libpng)) std::abort();
    vekDestroyImage(&libpng);
    vekDestroyImage(&direct);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".png");
    vek::fuzz::guarded([&] {
        vekImage *img = vekReadImagePNG("%s", input.path());
        vekDestroyImage(&img);
    });
    compareDecoders(data, size);
    const std::vector<uint8_t> fixed = withChunkCrcs(data, size);
    compareDecoders(fixed.data(), fixed.size());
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
