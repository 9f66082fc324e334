/*
 * Checks that images survive being written to and read back from PNG and JPEG files, and that
 * damaged, truncated or implausible files end in the expected message. Small helpers build files
 * directly with libpng, libjpeg and zlib, so that the readers also meet input that the project's
 * own writers did not make. JPEG output is decoded again by libjpeg itself, while PNG output is
 * examined through vekReadPngImageAux. Where two code paths must agree (two PNG decoders, several
 * thread counts, inlined and plain colour conversions), a test runs both on the same input and
 * compares the results. Tests that touch files work in a ScratchDir of their own.
 */
#include <png.h>
#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>
#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/detail/jpegread.hpp"
#include "image/detail/pngread.hpp"
#include "image/detail/ycbcr.hpp"
#include "image/image_io_helpers.hpp"
#include "vekColor.h"
#include "vekImageFile.h"
#include "vekPngJpeg.h"
#include "vek_test.hpp"

namespace png_jpeg {

using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::planeOf;
using vek::test::readFile;
using vek::test::stderrOf;
using vek::test::ScratchDir;
using vek::test::stdoutOf;
using vek::test::valuesOf;
using vek::test::writeFile;

namespace {

// ---- PNG files made directly with libpng ----------------------------------------------------------

struct RawPng {
    // The defaults describe an 8-bit grey file. Width and height have to be set by the caller and
    // must match `rows`, since nothing derives one from the other.
    int width = 0, height = 0, bitDepth = 8, colorType = PNG_COLOR_TYPE_GRAY;
    bool interlaced = false;
    std::vector<png_color> palette;
    // Alpha per palette entry. It may be shorter than the palette: the entries it does not reach
    // are opaque, so {0, 128} on three colours means 0, 128 and 255.
    std::vector<png_byte> trns;
    // There must be at least `height` rows, each with the bytes libpng expects for the width and
    // depth: four 2-bit pixels fill one byte, and a 16-bit sample takes two bytes, high byte
    // first.
    std::vector<std::vector<png_byte>> rows; // packed as the file stores them
};

// Writes the header, then the optional chunks, then the rows exactly as given. The struct is taken
// by non-const reference because libpng's row pointers are not const. The ASSERT inside leaves
// only this helper, so a calling test goes on after a failed open, with the failure recorded.
void writeRawPng(const std::string &path, RawPng &p) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, fp);
    png_set_IHDR(png, info, p.width, p.height, p.bitDepth, p.colorType,
                 p.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette and its transparency are part of what png_write_info writes ahead of the image
    // data, so both have to be set before that call. An empty vector leaves the chunk out of the
    // file.
    if (!p.palette.empty()) png_set_PLTE(png, info, p.palette.data(), static_cast<int>(p.palette.size()));
    if (!p.trns.empty()) png_set_tRNS(png, info, p.trns.data(), static_cast<int>(p.trns.size()), nullptr);
    png_write_info(png, info);
    if (p.interlaced) png_set_interlace_handling(png);
    // These pointers lead into the vectors of `p.rows`, which must not be changed until the image
    // is written. png_write_image reads `height` of them without knowing how many there are.
    std::vector<png_bytep> rows;
    for (auto &r : p.rows) rows.push_back(r.data());
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
}

// 8-bit RGB or RGBA rows from a list of pixels.
RawPng rgbPng(int width, int height, const std::vector<std::vector<int>> &pixels, bool alpha) {
    RawPng p;
    p.width = width;
    p.height = height;
    p.colorType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    for (int y = 0; y < height; y++) {
        std::vector<png_byte> row;
        for (int x = 0; x < width; x++) {
            // The pixel list is flat, row after row: in a 2 x 2 image the pixel at x = 1, y = 1 is
            // number 1 * 2 + 1 = 3.
            const auto &px = pixels[static_cast<std::size_t>(y * width + x)];
            // A fourth channel is the constant 200, whatever the pixel holds. The tests look for
            // this number when they check that alpha came through, so the two must change
            // together.
            for (int c = 0; c < (alpha ? 4 : 3); c++) row.push_back(static_cast<png_byte>(c < 3 ? px[c] : 200));
        }
        p.rows.push_back(row);
    }
    return p;
}

struct PngInfo {
    int bitDepth, colorType, width, height;
    // The channels of a pixel lie side by side, so channel c of the pixel at x is at x * channels
    // + c in its row.
    std::vector<std::vector<int>> samples; // per row, every sample (16-bit ones combined)
};

// The file as vekReadPngImageAux decodes it.
PngInfo pngInfoOf(const std::string &path) {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // The call hands over three things to release: the array of rows, each row, and the libpng
    // structures. The rows are freed one by one as they are copied, and the structures go last
    // because the size and depth are asked of them.
    unsigned char **rows = vekReadPngImageAux(path.c_str(), &png, &info);
    PngInfo out{png_get_bit_depth(png, info), png_get_color_type(png, info), static_cast<int>(png_get_image_width(png, info)),
                static_cast<int>(png_get_image_height(png, info)), {}};
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    for (int y = 0; y < out.height; y++) {
        std::vector<int> row;
        // Advances one sample at a time, by one byte at depth 8 and two at depth 16. A depth below
        // 8 would make the step zero and the loop endless, so this helper is only for files
        // decoded to whole bytes.
        for (std::size_t i = 0; i < rowBytes; i += out.bitDepth / 8) {
            // PNG stores 16-bit samples high byte first: the bytes 1 and 0 give (1 << 8) | 0 =
            // 256.
            row.push_back(out.bitDepth == 16 ? (rows[y][i] << 8) | rows[y][i + 1] : rows[y][i]);
        }
        out.samples.push_back(row);
        std::free(rows[y]);
    }
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

// Needs an image with both chroma planes; a grey one has none to read. The order is the same as in
// `channels`, so that a pixel can be compared directly with the result of a colour conversion.
std::vector<int> colourOf(const vekImage *img, int p) { return {img->val[p], img->Cb[p], img->Cr[p]}; }
std::vector<int> channels(vekColor c) { return {c.val[0], c.val[1], c.val[2]}; }
std::vector<float> voxelSizeOf(const vekImage *img) { return {img->dx, img->dy, img->dz}; }

// Rewrites the IHDR size of a PNG file in place, with its CRC.
void patchPngSize(const std::string &path, unsigned width, unsigned height) {
    std::string data = readFile(path);
    // Writes the number high byte first, as PNG wants it: 40000 is 0x9c40 and becomes the bytes 00
    // 00 9c 40.
    auto put32 = [&](std::size_t at, unsigned v) {
        for (int i = 0; i < 4; i++) data[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    // The 8-byte signature, the chunk's 4-byte length and its 4-byte type come first, so the width
    // starts at 8 + 4 + 4 = 16 and the height at 20.
    put32(16, width);
    put32(20, height);
    // The CRC covers the chunk's type and its 13 data bytes, 17 in all from offset 12, and is
    // stored right behind them at 12 + 17 = 29. With the old CRC left in place the file would be
    // rejected for its checksum and the test would not reach the check on the size.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(data.data() + 12), 17);
    put32(29, static_cast<unsigned>(crc));
    writeFile(path, data);
}

// ---- JPEG files made and decoded directly with libjpeg ---------------------------------------------

// `tweak` changes the settings after the defaults (progressive scans, restart intervals).
void writeRawJpeg(const std::string &path, int width, int height, int comps, J_COLOR_SPACE space,
                  const std::vector<unsigned char> &samples,
                  const std::function<void(jpeg_compress_struct &)> &tweak = nullptr) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, which already reports its
    // own failures through it. The standard one ends the process on an error, so a bad setting in
    // a test stops the whole run.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    jpeg_stdio_dest(&c, fp);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = comps;
    c.in_color_space = space;
    // jpeg_set_defaults picks the file's colour space from in_color_space, so the input
    // description must be complete before it. It also resets the other settings, which is why the
    // quality and `tweak` follow it, and both must come before jpeg_start_compress.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    if (tweak) tweak(c);
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < height; y++) {
        // libjpeg's row type is not const although the compressor only reads the row; the cast
        // lets the samples stay const for the caller. Rows are packed without padding, so row y
        // starts at y * width * comps.
        JSAMPROW row = const_cast<JSAMPLE *>(samples.data() + static_cast<std::size_t>(y) * width * comps);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(fp);
}

struct DecodedJpeg {
    // These values stay zero and the samples empty when the file cannot be opened, so a test
    // comparing sizes or samples notices it.
    int width = 0, height = 0, comps = 0;
    J_COLOR_SPACE fileSpace = JCS_UNKNOWN;
    std::vector<unsigned char> samples;
};

DecodedJpeg decodeJpeg(const std::string &path) {
    DecodedJpeg out;
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return out;
    jpeg_stdio_src(&c, fp);
    jpeg_read_header(&c, TRUE);
    // This is the space the file itself is stored in, known once the header is read. The samples
    // below may be in another one: a YCbCr file is decoded to RGB by default.
    out.fileSpace = c.jpeg_color_space;
    jpeg_start_decompress(&c);
    out.width = static_cast<int>(c.output_width);
    out.height = static_cast<int>(c.output_height);
    out.comps = c.output_components;
    // The output size and component count are settled by jpeg_start_decompress, so the buffer can
    // only be sized after it.
    out.samples.resize(static_cast<std::size_t>(out.width) * out.height * out.comps);
    // jpeg_read_scanlines advances output_scanline itself, so the same counter ends the loop and
    // places the next row.
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = out.samples.data() + static_cast<std::size_t>(c.output_scanline) * out.width * out.comps;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(fp);
    return out;
}

} // namespace

// ---- PNG ---------------------------------------------------------------------------------------------

TEST(PngFile, GreyImagesAreWrittenAtEightOrSixteenBitsAndReadBackUnchanged) {
    ScratchDir dir;
    const std::string path = dir / "g.png";
    // The largest value is 255, the last one that fits 8-bit samples, and the writer is expected
    // to choose that depth. The second image below holds 256 and 65535 and has to come out at 16
    // bits.
    ImageHolder eight(imageOf(3, 2, 1, {0, 1, 2, 128, 254, 255}));
    vekWriteImagePNG(eight.get(), "%s", path.c_str());
    PngInfo info = pngInfoOf(path);
    EXPECT_EQ(info.bitDepth, 8);
    EXPECT_EQ(info.colorType, PNG_COLOR_TYPE_GRAY);
    ImageHolder back(vekReadImagePNG("%s", path.c_str()));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(eight.get()));
    EXPECT_EQ(back->alpha, nullptr);
    EXPECT_FALSE(vekIsColorImage(back.get()));
    // The PNG reader is expected to leave the third voxel size at 0, while the JPEG reader sets it
    // to 1. Code that multiplies the voxel sizes sees a difference between the two formats.
    EXPECT_EQ(voxelSizeOf(back.get()), std::vector<float>({1.0f, 1.0f, 0.0f}));

    ImageHolder wide(imageOf(3, 1, 1, {0, 256, 65535}));
    vekWriteImagePNG(wide.get(), "%s", path.c_str());
    info = pngInfoOf(path);
    EXPECT_EQ(info.bitDepth, 16);
    EXPECT_EQ(info.samples[0], std::vector<int>({0, 256, 65535}));
    back.reset(vekReadImagePNG("%s", path.c_str()));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(wide.get()));
}

TEST(PngFile, GreyWithAlphaRoundTripsExactlyFromEitherAlphaSource) {
    ScratchDir dir;
    const std::string path = dir / "ga.png";
    // One pass for each sample depth. With 255 the values are 0, 1, 127, 255 and the alphas 255,
    // 252, 249, 246; with 4000 they are 0, 1, 2000, 4000 and 4000, 3997, 3994, 3991, which need 16
    // bits. Grey values take no colour conversion, so equality is exact.
    for (int top : {255, 4000}) {
        ImageHolder img(imageOf(2, 2, 1, {0, 1, top / 2, top}));
        vekSetAlpha(img.get(), 0);
        for (int p = 0; p < 4; p++) img->alpha[p] = static_cast<unsigned short>(top - 3 * p);
        vekWriteImagePNG(img.get(), "%s", path.c_str());
        EXPECT_EQ(pngInfoOf(path).colorType, PNG_COLOR_TYPE_GRAY_ALPHA);
        ImageHolder back(vekReadImagePNG("%s", path.c_str()));
        EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
        EXPECT_EQ(planeOf(back->alpha, 4), planeOf(img->alpha, 4));
    }
    // A binary image with a separate alpha image is 8-bit grey with alpha.
    ImageHolder binary(imageOf(2, 1, 1, {0, 1}));
    ImageHolder alpha(imageOf(2, 1, 1, {255, 17}));
    vekWriteImagePNGWithAlpha(binary.get(), alpha.get(), "%s", path.c_str());
    const PngInfo info = pngInfoOf(path);
    EXPECT_EQ(info.bitDepth, 8);
    EXPECT_EQ(info.colorType, PNG_COLOR_TYPE_GRAY_ALPHA);
    // Value and alpha alternate: pixel 0 is (0, 255) and pixel 1 is (1, 17). The 1 of the binary
    // image is written as it is, not stretched to 255.
    EXPECT_EQ(info.samples[0], std::vector<int>({0, 255, 1, 17}));
    ImageHolder wrong(imageOf(3, 1, 1, {1, 2, 3}));
    EXPECT_NE(fatalOf([&] { vekWriteImagePNGWithAlpha(binary.get(), wrong.get(), "%s", path.c_str()); })
                  .find("vekWriteImagePNGWithAlpha: Images with different domains"),
              std::string::npos);
}

TEST(PngFile, RgbAndRgbaPixelsTakeTheSameBt2020Conversion) {
    ScratchDir dir;
    // A pure green, a grey, a pure red and a mixed colour. The grey is pixel 1, which the chroma
    // check further down relies on.
    const std::vector<std::vector<int>> pixels = {{0, 255, 0}, {128, 128, 128}, {255, 0, 0}, {12, 200, 99}};
    RawPng rgb = rgbPng(2, 2, pixels, false), rgba = rgbPng(2, 2, pixels, true);
    writeRawPng(dir / "rgb.png", rgb);
    writeRawPng(dir / "rgba.png", rgba);
    ImageHolder a(vekReadImagePNG("%s", (dir / "rgb.png").c_str()));
    ImageHolder b(vekReadImagePNG("%s", (dir / "rgba.png").c_str()));
    ASSERT_TRUE(vekIsColorImage(a.get()));
    EXPECT_EQ(a->alpha, nullptr);
    ASSERT_NE(b->alpha, nullptr);
    for (int p = 0; p < 4; p++) {
        const auto &px = pixels[static_cast<std::size_t>(p)];
        EXPECT_EQ(colourOf(a.get(), p), channels(vekRGBtoYCbCrBT2020(vekRGBColor(px[0], px[1], px[2]), 8, 8)));
        EXPECT_EQ(colourOf(b.get(), p), colourOf(a.get(), p));
        EXPECT_EQ(b->alpha[p], 200);
    }
    // A grey pixel gets neutral chroma.
    EXPECT_EQ(a->Cb[1], 128);
    EXPECT_EQ(a->Cr[1], 128);
    // Written back, both keep their colours: pure green does not come back darkened.
    for (const vekImage *img : {a.get(), b.get()}) {
        vekWriteImagePNG(img, "%s", (dir / "back.png").c_str());
        const PngInfo info = pngInfoOf(dir / "back.png");
        // The reader gave only `b` an alpha plane, so the file written from it has four samples
        // per pixel and the other three. The green of pixel 3 (x = 1, y = 1) is then at 1 * 4 + 1
        // = 5 in row 1, or at 1 * 3 + 1 = 4 without alpha.
        const int step = img->alpha != nullptr ? 4 : 3;
        EXPECT_EQ(info.colorType, img->alpha != nullptr ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
        for (int p = 0; p < 4; p++) {
            const int x = p % 2, y = p / 2;
            for (int c = 0; c < 3; c++) {
                // The colours went to YCbCr and back, rounded to whole numbers each time, so they
                // may be off by a few units. Alpha takes no part in the conversion and has to be
                // exact.
                EXPECT_NEAR(info.samples[y][x * step + c], pixels[p][c], 4) << "pixel " << p << " channel " << c;
            }
            if (step == 4) {
                EXPECT_EQ(info.samples[y][x * step + 3], 200);
            }
        }
    }
    // The separate-alpha writer converts the same way as the plain one.
    ImageHolder alpha(imageOf(2, 2, 1, {9, 9, 9, 9}));
    // Image `a` has no alpha of its own and gets the 9s, while `b` is written with its plane of
    // 200s. The alphas therefore differ on purpose, and the loop below compares only the three
    // colour channels.
    vekWriteImagePNGWithAlpha(a.get(), alpha.get(), "%s", (dir / "sep.png").c_str());
    vekWriteImagePNG(b.get(), "%s", (dir / "plane.png").c_str());
    PngInfo sep = pngInfoOf(dir / "sep.png"), plane = pngInfoOf(dir / "plane.png");
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 2; x++) {
            for (int c = 0; c < 3; c++) EXPECT_EQ(sep.samples[y][4 * x + c], plane.samples[y][4 * x + c]);
        }
    }
}

// An 8-bit PPM is read through BT.601 studio swing and a PNG written through BT.2020, so a colour
// that crosses from one to the other moves: pure green read from a PPM is written to a PNG as
// (0, 224, 0), and a grey of 128 as 126.
TEST(PngFile, ColoursCrossingFromAnEightBitPpmMove) {
    ScratchDir dir;
    // The length 6 is needed because the pixel data begins with a zero byte: taken as a plain C
    // string it would be empty. The six bytes are the pixels (0, 255, 0) and (128, 128, 128).
    writeFile(dir / "g.ppm", std::string("P6\n2 1\n255\n") + std::string("\x00\xff\x00\x80\x80\x80", 6));
    ImageHolder img(vekReadImageByExt("%s", (dir / "g.ppm").c_str()));
    EXPECT_EQ(colourOf(img.get(), 0), channels(vekRGBtoYCbCr(vekRGBColor(0, 255, 0), 255)));
    vekWriteImageByExt(img.get(), "%s", (dir / "g.png").c_str());
    const PngInfo info = pngInfoOf(dir / "g.png");
    ASSERT_EQ(info.colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(info.samples[0], std::vector<int>({0, 224, 0, 126, 126, 126}));
}

TEST(PngFile, SixteenBitRgbHasChromaCentredOnItsDepth) {
    ScratchDir dir;
    RawPng p;
    p.width = 2;
    p.height = 1;
    p.bitDepth = 16;
    p.colorType = PNG_COLOR_TYPE_RGB;
    // Two pixels of three samples, high byte first: (0x8000, 0x8000, 0x8000) and (0xffff, 0,
    // 0x1234). The first is a grey, so both its chroma values must be the middle of the 16-bit
    // range, 32768, and not the 128 of an 8-bit image.
    p.rows = {{0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0xff, 0xff, 0x00, 0x00, 0x12, 0x34}};
    writeRawPng(dir / "c16.png", p);
    ImageHolder img(vekReadImagePNG("%s", (dir / "c16.png").c_str()));
    EXPECT_EQ(img->Cb[0], 32768);
    EXPECT_EQ(img->Cr[0], 32768);
    EXPECT_EQ(colourOf(img.get(), 1), channels(vekRGBtoYCbCrBT2020(vekRGBColor(65535, 0, 0x1234), 16, 16)));
    // Written back as 16-bit RGB within the conversion's rounding.
    vekWriteImagePNG(img.get(), "%s", (dir / "back.png").c_str());
    const PngInfo info = pngInfoOf(dir / "back.png");
    EXPECT_EQ(info.bitDepth, 16);
    const std::vector<int> want = {0x8000, 0x8000, 0x8000, 0xffff, 0, 0x1234};
    // 257 is 65535 / 255, so this is the tolerance of 4 from the 8-bit test carried over to 16
    // bits.
    for (std::size_t i = 0; i < want.size(); i++) EXPECT_NEAR(info.samples[0][i], want[i], 4 * 257) << i;
}

TEST(PngFile, PaletteLowBitGreyAndInterlacedFilesAreExpanded) {
    ScratchDir dir;
    RawPng pal;
    pal.width = 3;
    pal.height = 1;
    pal.colorType = PNG_COLOR_TYPE_PALETTE;
    pal.palette = {{255, 0, 0}, {0, 0, 255}, {128, 128, 128}};
    pal.trns = {0, 128};
    // The row holds palette indices, one per byte at the default depth of 8. The file gives alpha
    // for the first two entries only, so the third pixel has to come back opaque with 255.
    pal.rows = {{0, 1, 2}};
    writeRawPng(dir / "pal.png", pal);
    ImageHolder img(vekReadImagePNG("%s", (dir / "pal.png").c_str()));
    ASSERT_TRUE(vekIsColorImage(img.get()));
    ASSERT_NE(img->alpha, nullptr);
    EXPECT_EQ(planeOf(img->alpha, 3), std::vector<int>({0, 128, 255}));
    EXPECT_EQ(colourOf(img.get(), 0), channels(vekRGBtoYCbCrBT2020(vekRGBColor(255, 0, 0), 8, 8)));
    EXPECT_EQ(colourOf(img.get(), 2), channels(vekRGBtoYCbCrBT2020(vekRGBColor(128, 128, 128), 8, 8)));

    // Four grey pixels at each low depth, packed from the high bits down and stretched to 0..255.
    // One bit scales by 255, two bits by 85 (0, 1, 2, 3 become 0, 85, 170, 255) and four bits by
    // 17 (0, 15, 3, 8 become 0, 255, 51, 136). In the 1-bit case the low four bits of the byte are
    // padding.
    struct Case {
        int bits;
        std::vector<png_byte> packed;
        std::vector<int> want;
    } cases[] = {
        {1, {0b10100000}, {255, 0, 255, 0}},
        {2, {0b00011011}, {0, 85, 170, 255}},
        {4, {0x0f, 0x38}, {0, 255, 51, 136}},
    };
    for (const Case &c : cases) {
        RawPng low;
        low.width = 4;
        low.height = 1;
        low.bitDepth = c.bits;
        low.rows = {c.packed};
        writeRawPng(dir / "low.png", low);
        ImageHolder g(vekReadImagePNG("%s", (dir / "low.png").c_str()));
        EXPECT_EQ(valuesOf(g.get()), c.want) << c.bits << "-bit";
    }

    // At 9 x 7 each of the seven Adam7 passes has pixels, and neither side is a multiple of the
    // 8-pixel pattern. The values x * 20 + y are all different and reach at most 8 * 20 + 6 = 166,
    // so a pixel put in the wrong place shows and none overflows a byte.
    RawPng inter;
    inter.width = 9;
    inter.height = 7;
    inter.interlaced = true;
    std::vector<int> want;
    for (int y = 0; y < 7; y++) {
        std::vector<png_byte> row;
        for (int x = 0; x < 9; x++) {
            row.push_back(static_cast<png_byte>(x * 20 + y));
            want.push_back(x * 20 + y);
        }
        inter.rows.push_back(row);
    }
    writeRawPng(dir / "inter.png", inter);
    ImageHolder i(vekReadImagePNG("%s", (dir / "inter.png").c_str()));
    EXPECT_EQ(valuesOf(i.get()), want);
}

TEST(PngFile, ValuesTheFormatCannotHoldAreWrittenWithAWarning) {
    ScratchDir dir;
    const std::string path = dir / "labels.png";
    ImageHolder labels(imageOf(3, 1, 1, {0, 1, 70000}));
    const std::string out = stdoutOf([&] { vekWriteImagePNG(labels.get(), "%s", path.c_str()); });
    EXPECT_EQ(out, "\nWarning in vekWriteImagePNG: \nValues from 0 to 70000 do not fit 16-bit samples: their low 16 "
                   "bits are written\n");
    // 70000 is 65536 + 4464, so the last sample comes out as 4464. The file is still written; the
    // warning is the only sign of the loss.
    EXPECT_EQ(pngInfoOf(path).samples[0], std::vector<int>({0, 1, 70000 & 0xffff}));
    ImageHolder fine(imageOf(2, 1, 1, {0, 65535}));
    EXPECT_EQ(stdoutOf([&] { vekWriteImagePNG(fine.get(), "%s", path.c_str()); }), "");
    // The maximum of 200 would fit even 8 bits, so here it is the negative minimum that must
    // trigger the warning.
    ImageHolder negative(imageOf(2, 1, 1, {-10, 200}));
    EXPECT_NE(stdoutOf([&] { vekWriteImagePNG(negative.get(), "%s", path.c_str()); }).find("Values from -10 to 200"),
              std::string::npos);
}

TEST(PngFile, BrokenFilesAreRefused) {
    ScratchDir dir;
    ImageHolder img(imageOf(40, 30, 1, std::vector<int>(1200, 7)));
    const std::string good = dir / "good.png";
    vekWriteImagePNG(img.get(), "%s", good.c_str());
    // The broken files below are made from the bytes of this sound one, each cut or altered at a
    // chosen place so that the reader fails at a different stage with a different message.
    const std::string data = readFile(good);

    const std::string none = dir / "none.png";
    EXPECT_EQ(fatalOf([&] { vekReadImagePNG("%s", none.c_str()); }),
              "vekReadPngImageAux: File " + none + " could not be opened for reading");
    // Five bytes are fewer than the 8-byte signature, so the read itself falls short. The text
    // file below is long enough to be compared and fails as not being a PNG.
    writeFile(dir / "short.png", data.substr(0, 5));
    EXPECT_EQ(fatalOf([&] { vekReadImagePNG("%s", (dir / "short.png").c_str()); }), "vekReadPngImageAux: Reading error");
    writeFile(dir / "text.png", "this is not a picture");
    EXPECT_EQ(fatalOf([&] { vekReadImagePNG("%s", (dir / "text.png").c_str()); }),
              "vekReadPngImageAux: File " + (dir / "text.png") + " is not recognized as a PNG file");
    // The last 30 bytes include the whole 12-byte IEND chunk and the 4-byte CRC before it, and
    // reach into what precedes them. The header stays whole, so the error comes only when the rows
    // are read.
    writeFile(dir / "cut.png", data.substr(0, data.size() - 30));
    EXPECT_EQ(fatalOf([&] { vekReadImagePNG("%s", (dir / "cut.png").c_str()); }),
              "vekReadImagePNG: Internal error: Error during read_image");
    // Twenty bytes are the signature, the length and type of IHDR and the width: the header ends
    // just before the height.
    writeFile(dir / "header.png", data.substr(0, 20));
    EXPECT_EQ(fatalOf([&] { vekReadImagePNG("%s", (dir / "header.png").c_str()); }),
              "vekReadImagePNG: Internal error: Error during init_io");
    // A header promising far more pixels than the data can inflate to is refused before the rows
    // are allocated.
    writeFile(dir / "huge.png", data);
    patchPngSize(dir / "huge.png", 40000, 40000);
    EXPECT_EQ(fatalOf([&] { vekReadImagePNG("%s", (dir / "huge.png").c_str()); }), "vekReadPngImageAux: Reading error");

    EXPECT_EQ(fatalOf([&] { vekWriteImagePNG(img.get(), "%s/no/such/dir.png", dir.path().c_str()); }),
              "vekWritePngImageAux: Internal Error: File " + dir.path() +
                  "/no/such/dir.png could not be opened for writing: No such file or directory");
    // /dev/full can be opened but refuses the data with "no space left". Output is buffered, so
    // the failure may surface while rows are written, at the end of the image or when the file is
    // finished, and each of the three messages is accepted.
    const std::string err = fatalOf([&] { vekWriteImagePNG(img.get(), "/dev/full"); });
    EXPECT_TRUE(err == "vekWritePngImageAux: Cannot write file /dev/full: No space left on device" ||
                err == "vekWriteImagePNG: Internal Error: Error during writing bytes" ||
                err == "vekWriteImagePNG: Internal Error: Error during end of write")
        << err;
}

// ---- PNG files assembled chunk by chunk, for the two decoders behind the reader ----------------

std::string bigEndian(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string &type, const std::string &data) {
    // The length field counts the data alone while the CRC covers type and data, so they are
    // computed from different strings. An IEND chunk with no data is thus 12 bytes: a zero length,
    // the type and the CRC.
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()));
    return bigEndian(static_cast<std::uint32_t>(data.size())) + body + bigEndian(static_cast<std::uint32_t>(crc));
}

std::string zlibOf(const std::string &raw) {
    // The buffer starts at zlib's upper bound for the input, so compress2 cannot run out of room.
    // The call then replaces `size` with the real length and the string is cut down to it;
    // leftover bytes would count as data after the stream.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(z.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
                        static_cast<uLong>(raw.size()), 6),
              Z_OK);
    z.resize(size);
    return z;
}

// The encoder's side of a row filter: `prior` is the row above as the image has it (zeros above the
// first row), bpp the bytes per pixel.
std::string filterRow(int type, const std::string &row, const std::string &prior, int bpp) {
    std::string out(row.size(), '\0');
    for (std::size_t i = 0; i < row.size(); i++) {
        // The neighbours left, above and above left; the left ones count as zero within the first
        // pixel of a row. The casts to unsigned char matter because char may be signed, and a byte
        // of 200 would otherwise enter the prediction as -56.
        const int a = i >= static_cast<std::size_t>(bpp) ? static_cast<unsigned char>(row[i - bpp]) : 0;
        const int b = static_cast<unsigned char>(prior[i]);
        const int c = i >= static_cast<std::size_t>(bpp) ? static_cast<unsigned char>(prior[i - bpp]) : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Indexed by the filter type, which must be 0 to 4: none, left, above, average, Paeth.
        // Paeth takes the neighbour nearest to a + b - c, with ties going to a, then b. For a =
        // 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and the prediction
        // is 20; the average would be 15.
        const int predicted[] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : (pb <= pc ? b : c)};
        // The difference is kept modulo 256: a byte of 5 with a prediction of 20 is stored as 241,
        // and the decoder's 241 + 20 = 261 wraps back to 5.
        out[i] = static_cast<char>(static_cast<unsigned char>(row[i]) - predicted[type]);
    }
    return out;
}

struct PngParts {
    std::string header; // signature and IHDR
    std::string raw;    // the filtered rows, each after its filter byte
};

// Random pixels of the given layout, each row under the filter of `filters` at its index (cycled).
PngParts randomPng(int width, int height, int bitDepth, int colorType, const std::vector<int> &filters, unsigned seed) {
    // Channels for the colour types 0, 4, 2 and 6. Palette type 3 would fall into the last case
    // and get four, so it must not be passed here. The depth has to be 8 or 16, as the byte count
    // below assumes whole bytes per sample.
    const int channels = colorType == 0 ? 1 : colorType == 4 ? 2 : colorType == 2 ? 3 : 4;
    const int bpp = channels * bitDepth / 8;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * bpp;
    // The generator is seeded by the caller, and the sequence of mt19937 is fixed by the C++
    // standard, so a failing case can be repeated with the same pixels.
    std::mt19937 rng(seed);
    PngParts png;
    png.header = "\x89PNG\r\n\x1a\n" +
                 pngChunk("IHDR", bigEndian(static_cast<std::uint32_t>(width)) + bigEndian(static_cast<std::uint32_t>(height)) +
                                      std::string{static_cast<char>(bitDepth), static_cast<char>(colorType), 0, 0, 0});
    std::string prior(rowBytes, '\0');
    for (int y = 0; y < height; y++) {
        std::string row(rowBytes, '\0');
        // smooth runs with noise, so that every filter meets small and large differences
        for (std::size_t i = 0; i < rowBytes; i++) {
            row[i] = static_cast<char>(rng() % 4 == 0 ? rng() : (i + static_cast<std::size_t>(y) * 3) * 7);
        }
        const int type = filters[static_cast<std::size_t>(y) % filters.size()];
        png.raw += static_cast<char>(type) + filterRow(type, row, prior, bpp);
        // Keeps the unfiltered row, since a decoder predicts from rows it has already restored.
        prior = row;
    }
    return png;
}

// IDAT chunks of the given data sizes (the rest in a last chunk), then IEND.
std::string pngFile(const PngParts &parts, const std::string &z, const std::vector<std::size_t> &sizes = {}) {
    // The image data is one zlib stream that may be cut anywhere between chunks. Sizes {1, 0, n}
    // give a chunk of one byte, an empty one, one of n bytes and a last one with the rest. With no
    // sizes the whole stream goes into a single chunk.
    std::string file = parts.header;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        file += pngChunk("IDAT", z.substr(at, n));
        // The last piece can be shorter than asked for. Capping the advance keeps `at` within the
        // stream, since substr throws when it starts beyond the end.
        at += std::min(n, z.size() - at);
    }
    return file + pngChunk("IDAT", z.substr(at)) + pngChunk("IEND", "");
}

// What reading a file comes to: the fatal error, what was written on standard error, and the image.
struct PngOutcome {
    // A plane the image does not have leaves its vector empty, so the comparison also notices when
    // one decoder makes an alpha or chroma plane and the other does not.
    std::string error, warnings;
    std::vector<int> values, cb, cr, alpha, sizes;
    bool operator==(const PngOutcome &) const = default;
};

template <typename Read>
PngOutcome outcomeOf(Read &&read) {
    PngOutcome o;
    vekImage *img = nullptr;
    // The fatal error is caught inside and standard error is captured around it, so the warnings
    // printed before a failure are kept too. A read that ends in a fatal error never assigns
    // `img`, which then stays null and leaves all image fields empty.
    o.warnings = stderrOf([&] { o.error = fatalOf([&] { img = read(); }); });
    if (img != nullptr) {
        ImageHolder held(img);
        o.values = valuesOf(img);
        if (img->Cb != nullptr) o.cb = planeOf(img->Cb, img->n);
        if (img->Cr != nullptr) o.cr = planeOf(img->Cr, img->n);
        if (img->alpha != nullptr) o.alpha = planeOf(img->alpha, img->n);
        o.sizes = {img->xsize, img->ysize, img->zsize, static_cast<int>(img->dx), static_cast<int>(img->dy),
                   static_cast<int>(img->dz)};
    }
    return o;
}

TEST(PngFile, ImageDataDecodedWithoutLibpngEqualsLibpngsRows) {
    ScratchDir dir;
    const std::string path = dir / "direct.png";
    struct Layout {
        int bitDepth, colorType;
    } layouts[] = {{8, 0}, {16, 0}, {8, 4}, {16, 4}, {8, 2}, {16, 2}, {8, 6}, {16, 6}};
    // The first five orders use one filter for the whole image, so each also meets the first row,
    // where everything above counts as zero. The last two change the filter from row to row, so
    // that a row is predicted from one stored under another filter.
    const std::vector<std::vector<int>> filterOrders = {{0}, {1}, {2}, {3}, {4}, {4, 3, 2, 1, 0}, {2, 4, 1, 3}};
    unsigned seed = 1;
    for (const Layout &l : layouts) {
        for (const auto &[width, height] : {std::pair{1, 1}, std::pair{1, 9}, std::pair{13, 1}, std::pair{37, 11}}) {
            for (const auto &filters : filterOrders) {
                const PngParts parts = randomPng(width, height, l.bitDepth, l.colorType, filters, seed++);
                const std::string z = zlibOf(parts.raw);
                // one chunk, and the stream cut into pieces with an empty chunk among them
                for (const auto &sizes : {std::vector<std::size_t>{}, std::vector<std::size_t>{1, 0, z.size() / 2}}) {
                    writeFile(path, pngFile(parts, z, sizes));
                    SCOPED_TRACE(std::to_string(l.bitDepth) + "-bit type " + std::to_string(l.colorType) + ", " +
                                 std::to_string(width) + " x " + std::to_string(height) + ", filter " +
                                 std::to_string(filters[0]) + ", " + std::to_string(sizes.size() + 1) + " IDAT");
                    const PngOutcome direct = outcomeOf([&] { return vek::detail::readPngDirect(path.c_str()); });
                    const PngOutcome libpng = outcomeOf([&] { return vek::detail::readPngThroughLibpng(path.c_str()); });
                    // Two failed reads with the same message would compare equal, so this makes
                    // sure that the direct decoder really accepted the file and produced pixels.
                    ASSERT_FALSE(direct.values.empty());
                    EXPECT_EQ(direct, libpng);
                    // The public reader has to give the same result, whichever decoder it ends up
                    // using.
                    EXPECT_EQ(outcomeOf([&] { return vekReadImagePNG("%s", path.c_str()); }), libpng);
                }
            }
        }
    }
}

TEST(PngFile, DamagedImageDataMeetsLibpngsOwnWarningsAndErrors) {
    ScratchDir dir;
    const std::string path = dir / "damaged.png";
    // One 16-bit grey channel at width 9 makes rows of 18 bytes, 19 with the filter byte, and 6
    // rows make 114. The number 19 in the cases below is one such row.
    const PngParts parts = randomPng(9, 6, 16, 0, {0, 1, 2, 3, 4}, 7);
    const std::string z = zlibOf(parts.raw);
    const std::size_t half = z.size() / 2;
    const auto flipped = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x10);
        return s;
    };
    std::string badFilter = parts.raw;
    // The filter byte of the fourth row, at 3 * 19 = 57. PNG defines the filters 0 to 4 only, so 5
    // is the first unknown one.
    badFilter[3 * (9 * 2 + 1)] = 5;
    std::string badCrc = pngFile(parts, z, {half});
    // Past the header come 4 bytes of length and 4 of type, so the offset 8 + 2 is the third data
    // byte of the chunk.
    badCrc[parts.header.size() + 8 + 2] ^= 1; // inside the first IDAT's data, its CRC left as it was
    // Offset 9 in a chunk is its second data byte, here the "y" of "xyz". The stream before it is
    // complete, so the damage lies only in a chunk the pixels do not need.
    const std::string trailer = parts.header + pngChunk("IDAT", z) + flipped(pngChunk("IDAT", "xyz"), 9);
    // a text chunk whose CRC does not match: libpng warns while reading the header
    const std::string badText = flipped(pngChunk("tEXt", std::string("a\0b", 3)), 9);
    // A 3 x 2 file with red, green and blue as its palette. The image data is two rows of a filter
    // byte 0 and three indices: 0, 1, 2 and then 2, 1, 0. The strings carry explicit lengths
    // because they contain zero bytes.
    const std::string palette = "\x89PNG\r\n\x1a\n" +
                                pngChunk("IHDR", bigEndian(3) + bigEndian(2) + std::string{8, 3, 0, 0, 0}) +
                                pngChunk("PLTE", std::string("\xff\0\0\0\xff\0\0\0\xff", 9)) + badText +
                                pngChunk("IDAT", zlibOf(std::string("\0\0\1\2\0\2\1\0", 8))) + pngChunk("IEND", "");
    // A zlib stream ends with a 4-byte Adler-32. Cutting 4 bytes therefore removes just the
    // checksum, cutting 6 also takes the last two bytes of compressed data, and flipping a bit in
    // the last byte spoils only the checksum. In most cases pngChunk computes fresh CRCs over the
    // altered data, so that the damage is met by the inflater or the row filters and not by the
    // CRC check.
    struct Case {
        const char *what;
        std::string file;
    } cases[] = {
        {"a CRC that does not match", badCrc},
        {"a damaged stream", pngFile(parts, flipped(z, half))},
        {"a wrong Adler-32", pngFile(parts, flipped(z, z.size() - 1))},
        {"a stream cut short", pngFile(parts, z.substr(0, z.size() - 6))},
        {"a stream without its Adler-32", pngFile(parts, z.substr(0, z.size() - 4))},
        {"bytes after the stream", pngFile(parts, z + "tail")},
        {"a row too many", pngFile(parts, zlibOf(parts.raw + parts.raw.substr(0, 19)))},
        {"a row too few", pngFile(parts, zlibOf(parts.raw.substr(0, parts.raw.size() - 19)))},
        {"an unknown filter", pngFile(parts, zlibOf(badFilter))},
        {"another chunk amid the data", parts.header + pngChunk("IDAT", z.substr(0, half)) + pngChunk("tEXt", std::string("a\0b", 3)) +
                                            pngChunk("IDAT", z.substr(half)) + pngChunk("IEND", "")},
        {"a damaged chunk after the stream's", trailer + pngChunk("IEND", "")},
        {"no end chunk", parts.header + pngChunk("IDAT", z)},
        {"a file ending inside the data", pngFile(parts, z).substr(0, parts.header.size() + 8 + half)},
        {"a damaged text chunk before sound data", parts.header + badText + pngChunk("IDAT", z) + pngChunk("IEND", "")},
        {"a damaged text chunk before a wrong Adler-32",
         parts.header + badText + pngChunk("IDAT", flipped(z, z.size() - 1)) + pngChunk("IEND", "")},
        {"a damaged text chunk in a palette file", palette},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.file);
        const PngOutcome libpng = outcomeOf([&] { return vek::detail::readPngThroughLibpng(path.c_str()); });
        EXPECT_EQ(outcomeOf([&] { return vekReadImagePNG("%s", path.c_str()); }), libpng);
        // what the direct decoder accepts, libpng decodes to the same image with the same words
        const PngOutcome direct = outcomeOf([&] { return vek::detail::readPngDirect(path.c_str()); });
        // Empty values mean that the direct decoder gave no image, which is allowed for damaged
        // input. The check on the public reader above holds in either case.
        if (!direct.values.empty()) {
            EXPECT_EQ(direct, libpng);
        }
    }
}

TEST(PngFile, AuxiliaryEncoderAndDecoderOwnTheirRows) {
    ScratchDir dir;
    const std::string path = dir / "aux.png";
    // Rows and row array come from malloc, and the test does not free them after the call, because
    // ownership passes to the encoder. They must not be touched afterwards, so the expected
    // samples below are written out as numbers. Six bytes are three pixels of grey and alpha.
    auto **rows = static_cast<unsigned char **>(std::malloc(2 * sizeof(unsigned char *)));
    for (int y = 0; y < 2; y++) {
        rows[y] = static_cast<unsigned char *>(std::malloc(6));
        for (int i = 0; i < 6; i++) rows[y][i] = static_cast<unsigned char>(10 * y + i);
    }
    vekWritePngImageAux(path.c_str(), rows, 3, 2, 8, PNG_COLOR_TYPE_GRAY_ALPHA);
    const PngInfo info = pngInfoOf(path);
    EXPECT_EQ(info.colorType, PNG_COLOR_TYPE_GRAY_ALPHA);
    EXPECT_EQ(info.samples, (std::vector<std::vector<int>>{{0, 1, 2, 3, 4, 5}, {10, 11, 12, 13, 14, 15}}));
}

// ---- JPEG ------------------------------------------------------------------------------------------

TEST(JpegFile, GreyImagesAreOneComponentGreyscaleFiles) {
    ScratchDir dir;
    const std::string path = dir / "g.jpg";
    std::vector<int> values;
    // A ramp from 0 to 63 * 4 = 252 in each row, the same in all 16 rows. It is smooth, so the
    // loss of JPEG stays within the tolerance of 2 below. Against libjpeg's own decoding of the
    // same file the reader must be exact.
    for (int p = 0; p < 64 * 16; p++) values.push_back((p % 64) * 4);
    ImageHolder img(imageOf(64, 16, 1, values));
    vekWriteImageJPEG(img.get(), "%s", path.c_str());
    const DecodedJpeg d = decodeJpeg(path);
    EXPECT_EQ(d.fileSpace, JCS_GRAYSCALE);
    EXPECT_EQ(d.comps, 1);
    ImageHolder back(vekReadImageJPEG("%s", path.c_str()));
    EXPECT_FALSE(vekIsColorImage(back.get()));
    EXPECT_EQ(voxelSizeOf(back.get()), std::vector<float>({1.0f, 1.0f, 1.0f}));
    for (int p = 0; p < img->n; p++) {
        EXPECT_EQ(back->val[p], d.samples[static_cast<std::size_t>(p)]);
        EXPECT_NEAR(back->val[p], img->val[p], 2) << p;
    }
}

// Grey rows go straight into values that grow with the rows decoded: rows past the first megabyte
// of values, a last batch of rows short of a full one, and a file ending in the grown part.
TEST(JpegFile, WideGreyFilesAreDecodedWholeOrRefused) {
    ScratchDir dir;
    // 2100 * 300 is 630000 values, about 2.5 million bytes as 4-byte ints and so well past the
    // first megabyte.
    const int width = 2100, height = 300;
    std::vector<unsigned char> samples(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<unsigned char>((i % width) / 9 + (i / width) / 3);
    writeRawJpeg(dir / "wide.jpg", width, height, 1, JCS_GRAYSCALE, samples);
    ImageHolder img(vekReadImageJPEG("%s", (dir / "wide.jpg").c_str()));
    ASSERT_EQ(img->n, width * height);
    const DecodedJpeg d = decodeJpeg(dir / "wide.jpg");
    EXPECT_EQ(valuesOf(img.get()), std::vector<int>(d.samples.begin(), d.samples.end()));
    const std::string data = readFile(dir / "wide.jpg");
    writeFile(dir / "cut.jpg", data.substr(0, data.size() * 9 / 10));
    EXPECT_EQ(fatalOf([&] { vekReadImageJPEG("%s", (dir / "cut.jpg").c_str()); }),
              "vekReadImageJPEG: Premature end of JPEG file");
}

// What reading a file gave: the values, or the error, and what libjpeg printed on the way.
struct JpegReadOutcome {
    std::vector<int> values;
    std::string error, messages;
    bool operator==(const JpegReadOutcome &) const = default;
};

// GoogleTest prints an outcome through this operator when a comparison fails. Only the first eight
// values are shown, since the tall case alone has 16 * 17000 = 272000 of them.
std::ostream &operator<<(std::ostream &os, const JpegReadOutcome &o) {
    os << "error [" << o.error << "] messages [" << o.messages << "] " << o.values.size() << " values";
    for (std::size_t i = 0; i < std::min<std::size_t>(o.values.size(), 8); i++) os << (i ? ", " : ": ") << o.values[i];
    return os;
}

// The values are copied inside the guarded call, so a read that fails leaves them empty and only
// the error and messages take part in the comparison.
JpegReadOutcome readJpegOn(const std::string &path, int threads) {
    JpegReadOutcome out;
    out.messages = stderrOf([&] {
        out.error = fatalOf([&] {
            ImageHolder img(vek::detail::readJpeg(path.c_str(), threads));
            out.values = valuesOf(img.get());
        });
    });
    return out;
}

// Greyscale files read on several threads (sequential files in bands, one decoder per band;
// progressive ones decoded on one thread and widened on another) give what one thread gives: whole
// files of any shape (one batch of rows, a short last batch, a ring of batches filled many times
// over, values grown past their first megabyte), sequential, progressive and with restart
// markers, and damaged or truncated files, with the same messages and errors; also when a nested
// call gets no second thread.
TEST(JpegFile, GreyFilesReadTheSameOnOneAndTwoThreads) {
    struct Case {
        const char *name;
        int width, height;
        std::function<void(jpeg_compress_struct &)> tweak;
        std::function<void(std::string &)> damage; // applied to the file's bytes
    };
    const auto progressive = [](jpeg_compress_struct &c) { jpeg_simple_progression(&c); };
    // Restart markers every three rows of blocks. A grey block row is 8 lines high, so there is
    // one every 24 lines, and the 150 lines of the cases below contain several.
    const auto restarts = [](jpeg_compress_struct &c) { c.restart_in_rows = 3; };
    const auto cutAt = [](double part) { return [part](std::string &d) { d.resize(static_cast<std::size_t>(d.size() * part)); }; };
    // Bytes of the scan's data overwritten (past the headers, before the end marker).
    const auto spoil = [](double part, const char *bytes) {
        return [part, bytes](std::string &d) {
            // The position is measured from the first start-of-scan marker, FF DA: a part of 0.5
            // lands halfway between it and the end of the file. As many bytes are replaced as are
            // put in, so the file keeps its length.
            const std::size_t at = d.find("\xff\xda") + static_cast<std::size_t>((d.size() - d.find("\xff\xda")) * part);
            d.replace(at, std::strlen(bytes), bytes);
        };
    };
    const std::vector<Case> cases = {
        {"one pixel", 1, 1, nullptr, nullptr},
        {"short last batch", 33, 47, nullptr, nullptr},
        {"tall and narrow", 16, 17000, nullptr, nullptr},
        {"progressive", 300, 200, progressive, nullptr},
        {"restart markers", 200, 150, restarts, nullptr},
        {"cut in the grown part", 16, 17000, nullptr, cutAt(0.97)},
        {"cut early", 300, 200, nullptr, cutAt(0.3)},
        {"cut progressive", 300, 200, progressive, cutAt(0.8)},
        {"bad Huffman codes", 300, 200, nullptr, spoil(0.5, "\x7f\xff\x00\xff\x00\xff\x00\xff\x00")},
        {"stray marker", 16, 17000, nullptr, spoil(0.6, "\xff\xd0\x12\x34")},
        {"missing restart marker", 200, 150, restarts, spoil(0.4, "\x55\x55\x55\x55\x55\x55\x55\x55\x55\x55")},
    };
    ScratchDir dir;
    // One generator serves all the cases, so adding or reordering cases changes the noise, and
    // with it the file bytes, of those that follow.
    std::mt19937 rng(7);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const auto w = static_cast<std::size_t>(k.width);
        std::vector<unsigned char> samples(w * static_cast<std::size_t>(k.height));
        for (std::size_t i = 0; i < samples.size(); i++) {
            samples[i] = static_cast<unsigned char>((i % w) * 3 + (i / w) / 5 + rng() % 24);
        }
        const std::string path = dir / "g.jpg";
        writeRawJpeg(path, k.width, k.height, 1, JCS_GRAYSCALE, samples, k.tweak);
        if (k.damage) {
            std::string data = readFile(path);
            k.damage(data);
            writeFile(path, data);
        }
        // The single-threaded result is the reference, and errors and messages count as much as
        // the values. It is compared with itself under 2, 3 and 4 threads and, for sound files,
        // with libjpeg's own decoding below.
        const JpegReadOutcome one = readJpegOn(path, 1);
        for (const int threads : {2, 3, 4}) EXPECT_EQ(readJpegOn(path, threads), one) << threads << " threads";
        JpegReadOutcome nested;
        // With one active level allowed, a parallel region opened inside the one below runs on a
        // single thread. The outer region needs its two threads for this: with only one it would
        // not count as active, and the inner one could still get more. The reader is asked for 4
        // threads and has to finish without them.
        omp_set_max_active_levels(1);
#pragma omp parallel num_threads(2)
        {
#pragma omp single
            nested = readJpegOn(path, 4);
        }
        EXPECT_EQ(nested, one);
        if (k.damage) {
            // Makes sure that the damage hit something that matters. If it fell on bytes the
            // decoder ignores, all the thread counts would agree and the case would prove nothing.
            EXPECT_TRUE(!one.error.empty() || !one.messages.empty()) << "the damage went unnoticed";
        } else {
            EXPECT_EQ(one.error, "");
            const DecodedJpeg d = decodeJpeg(path);
            EXPECT_EQ(one.values, std::vector<int>(d.samples.begin(), d.samples.end()));
        }
    }
}

TEST(JpegFile, ColourImagesKeepTheirColours) {
    ScratchDir dir;
    const std::string path = dir / "c.jpg";
    // Flat 16 x 16 blocks, so that chroma subsampling and the transform lose next to nothing.
    const std::vector<vekColor> palette = {vekRGBColor(0, 255, 0),   vekRGBColor(255, 0, 0),   vekRGBColor(0, 0, 255),
                                           vekRGBColor(255, 255, 0), vekRGBColor(30, 60, 90),  vekRGBColor(250, 250, 250),
                                           vekRGBColor(10, 10, 10),  vekRGBColor(200, 120, 40)};
    std::vector<vekColor> rgb;
    for (int y = 0; y < 32; y++) {
        // Four blocks across and two down: the pixel at x = 40, y = 20 is in block 1 * 4 + 2 = 6,
        // the near-black (10, 10, 10).
        for (int x = 0; x < 64; x++) rgb.push_back(palette[static_cast<std::size_t>((y / 16) * 4 + x / 16)]);
    }
    ImageHolder img(vek::test::colourImageOf(64, 32, rgb));
    vekWriteImageJPEG(img.get(), "%s", path.c_str());
    const DecodedJpeg d = decodeJpeg(path);
    ASSERT_EQ(d.comps, 3);
    EXPECT_EQ(d.fileSpace, JCS_YCbCr);
    for (int by = 0; by < 2; by++) {
        for (int bx = 0; bx < 4; bx++) {
            // The middle of a block, away from the edges where chroma subsampling mixes
            // neighbours. For by = 1, bx = 2 it is 24 * 64 + 40 = 1576.
            const int p = (by * 16 + 8) * 64 + bx * 16 + 8;
            // vekRGBColor only bundles the three stored values here. The expected colour is
            // computed from the image as it stands and not from the palette, so rounding in making
            // the image is not counted against the writer.
            const vekColor want = vekYCbCrtoRGB(vekRGBColor(img->val[p], img->Cb[p], img->Cr[p]), 255);
            for (int c = 0; c < 3; c++) {
                EXPECT_NEAR(d.samples[static_cast<std::size_t>(3 * p + c)], want.val[c], 3) << "block " << bx << "," << by;
            }
        }
    }
}

TEST(JpegFile, ColourFilesAreReadAsStudioSwingOfTheDecodedRgb) {
    ScratchDir dir;
    const std::string path = dir / "rgb.jpg";
    std::vector<unsigned char> samples;
    for (int y = 0; y < 24; y++) {
        for (int x = 0; x < 40; x++) {
            // The largest samples are 39 * 6 = 234, 23 * 10 = 230 and 62 * 3 = 186, so the three
            // ramps never wrap around and stay smooth.
            samples.push_back(static_cast<unsigned char>(x * 6));
            samples.push_back(static_cast<unsigned char>(y * 10));
            samples.push_back(static_cast<unsigned char>((x + y) * 3));
        }
    }
    writeRawJpeg(path, 40, 24, 3, JCS_RGB, samples);
    const DecodedJpeg d = decodeJpeg(path);
    ImageHolder img(vekReadImageJPEG("%s", path.c_str()));
    ASSERT_TRUE(vekIsColorImage(img.get()));
    for (int p = 0; p < img->n; p++) {
        const unsigned char *s = d.samples.data() + 3 * p;
        // Compared with the RGB that libjpeg decodes from the same file, not with the samples that
        // went in. The loss of JPEG is the same on both sides, so the match can be exact.
        ASSERT_EQ(colourOf(img.get(), p), channels(vekRGBtoYCbCr(vekRGBColor(s[0], s[1], s[2]), 255))) << p;
    }
    // Mid-grey has neutral chroma.
    writeRawJpeg(path, 8, 8, 3, JCS_RGB, std::vector<unsigned char>(8 * 8 * 3, 128));
    img.reset(vekReadImageJPEG("%s", path.c_str()));
    EXPECT_EQ(colourOf(img.get(), 27), channels(vekRGBtoYCbCr(vekRGBColor(128, 128, 128), 255)));
    EXPECT_EQ(img->Cb[27], 128);
    EXPECT_EQ(img->Cr[27], 128);
}

TEST(JpegFile, CmykFilesAreTakenToRgbFirst) {
    ScratchDir dir;
    const std::string path = dir / "cmyk.jpg";
    // libjpeg marks CMYK files as Adobe's, whose inks are stored inverted: 255 is no ink.
    std::vector<unsigned char> samples;
    for (int p = 0; p < 64; p++) {
        const unsigned char px[4] = {255, 0, 255, 255}; // no cyan, full magenta, no yellow, no black
        samples.insert(samples.end(), px, px + 4);
    }
    writeRawJpeg(path, 8, 8, 4, JCS_CMYK, samples);
    ImageHolder img(vekReadImageJPEG("%s", path.c_str()));
    ASSERT_TRUE(vekIsColorImage(img.get()));
    const std::vector<int> magenta = channels(vekRGBtoYCbCr(vekRGBColor(255, 0, 255), 255));
    // If the inks were taken as not inverted, full black would turn the pixel black, far outside
    // this tolerance. The tolerance itself allows for the lossy coding of the inks.
    for (int c = 0; c < 3; c++) EXPECT_NEAR(colourOf(img.get(), 27)[c], magenta[c], 3);
}

TEST(JpegFile, MissingBrokenAndImplausibleFiles) {
    ScratchDir dir;
    const std::string none = dir / "none.jpg";
    // Starts as a non-null pointer that is never followed, so the null check below proves that the
    // reader returned null. A missing JPEG gives a message on standard output and a null image,
    // whereas a missing PNG is a fatal error.
    vekImage *img = reinterpret_cast<vekImage *>(1);
    EXPECT_EQ(stdoutOf([&] { img = vekReadImageJPEG("%s", none.c_str()); }), "[readImageJPEG] can't open " + none + "\n");
    EXPECT_EQ(img, nullptr);
    writeFile(dir / "text.jpg", "not a jpeg at all");
    const std::string err = fatalOf([&] { vekReadImageJPEG("%s", (dir / "text.jpg").c_str()); });
    EXPECT_EQ(err.rfind("vekReadImageJPEG: Not a JPEG file", 0), 0u) << err;

    // A size that the data cannot hold is refused before the image is allocated.
    writeRawJpeg(dir / "small.jpg", 16, 16, 1, JCS_GRAYSCALE, std::vector<unsigned char>(256, 50));
    std::string data = readFile(dir / "small.jpg");
    // FF C0 starts the frame header of a baseline file. After the marker come two bytes of length
    // and one of precision, so the height is at offset 5 and the width at 7, high byte first:
    // 0x7530 is 30000 and 0xea60 is 60000. JPEG headers have no checksum, so nothing else needs to
    // be changed.
    const std::size_t sof = data.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    data[sof + 5] = static_cast<char>(0x75); // height 30000
    data[sof + 6] = static_cast<char>(0x30);
    data[sof + 7] = static_cast<char>(0xea); // width 60000
    data[sof + 8] = static_cast<char>(0x60);
    writeFile(dir / "huge.jpg", data);
    EXPECT_EQ(fatalOf([&] { vekReadImageJPEG("%s", (dir / "huge.jpg").c_str()); }), "vekReadImageJPEG: Reading error");
}

// A file that ends early is refused rather than padded with grey, before the image is made; so is
// one that lacks only its end marker, as Pillow refuses it.
TEST(JpegFile, TruncatedFilesAreRefused) {
    ScratchDir dir;
    std::vector<unsigned char> samples(64 * 48);
    for (std::size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<unsigned char>((i * 37) % 251);
    writeRawJpeg(dir / "full.jpg", 64, 48, 1, JCS_GRAYSCALE, samples);
    const std::string data = readFile(dir / "full.jpg");
    // The file must end in the end marker FF D9, or the last cut below, which drops two bytes,
    // would not be the case of a file lacking only that marker.
    ASSERT_EQ(data.substr(data.size() - 2), "\xff\xd9");
    ImageHolder full(vekReadImageJPEG("%s", (dir / "full.jpg").c_str()));
    EXPECT_EQ(full.get()->n, 64 * 48);
    for (const std::size_t keep : {std::size_t{200}, data.size() / 2, data.size() - 40, data.size() - 2}) {
        writeFile(dir / "cut.jpg", data.substr(0, keep));
        EXPECT_EQ(fatalOf([&] { vekReadImageJPEG("%s", (dir / "cut.jpg").c_str()); }),
                  "vekReadImageJPEG: Premature end of JPEG file")
            << keep;
    }
}

TEST(JpegFile, ValuesBeyondEightBitsAreWrittenWithAWarning) {
    ScratchDir dir;
    // Of these values only 300 exceeds 8 bits; its low 8 bits are 300 - 256 = 44.
    ImageHolder grey(imageOf(8, 1, 1, {0, 1, 2, 3, 4, 5, 6, 300}));
    EXPECT_EQ(stdoutOf([&] { vekWriteImageJPEG(grey.get(), "%s", (dir / "a.jpg").c_str()); }),
              "\nWarning in vekWriteImageJPEG: \nValues from 0 to 300 do not fit 8-bit samples: their low 8 bits are "
              "written\n");
    ImageHolder colour(vekCreateColorImage(8, 8, 1, 16));
    EXPECT_NE(stdoutOf([&] { vekWriteImageJPEG(colour.get(), "%s", (dir / "b.jpg").c_str()); }).find("Warning"),
              std::string::npos);
    EXPECT_EQ(fatalOf([&] { vekWriteImageJPEG(grey.get(), "/dev/full"); }).rfind("vekWriteImageJPEG: ", 0), 0u);
}

TEST(JpegFileDeathTest, WriterEndsWithStatusOneWhenTheFileCannotBeCreated) {
    ScratchDir dir;
    ImageHolder grey(imageOf(2, 1, 1, {1, 2}));
    const std::string path = dir / "no/such.jpg";
    // The writer ends the process here instead of raising the fatal error that `fatalOf` catches,
    // so the call has to run in the child process of a death test. The pattern is matched against
    // what the child writes on standard error.
    EXPECT_EXIT(vekWriteImageJPEG(grey.get(), "%s", path.c_str()), ::testing::ExitedWithCode(1), "can't open .*no/such.jpg");
}

TEST(RgbImageConversion, InlinedStudioSwingEqualsTheColourTopicsConversion) {
    // Every 8-bit triple at 255, through both the pixel and the row form, and a lattice of 12- and
    // 16-bit triples.
    const vek::detail::StudioSwingFromRgb at255(255);
    // Differences are counted and checked once at the end: with 256 * 256 * 256 triples and six
    // comparisons each, one expectation per value would be slow and could print millions of
    // failures.
    long mismatches = 0;
    std::vector<unsigned char> rgb(3 * 256);
    std::vector<int> y(256);
    std::vector<unsigned short> cb(256), cr(256);
    for (int r = 0; r < 256; r++) {
        for (int g = 0; g < 256; g++) {
            for (int b = 0; b < 256; b++) {
                rgb[3 * b] = static_cast<unsigned char>(r);
                rgb[3 * b + 1] = static_cast<unsigned char>(g);
                rgb[3 * b + 2] = static_cast<unsigned char>(b);
            }
            // Blue varies along the row while red and green stay fixed, so each call converts 256
            // triples. The loop below repeats them one by one, which holds both forms to the same
            // reference.
            at255.rows(rgb.data(), 256, y.data(), cb.data(), cr.data());
            for (int b = 0; b < 256; b++) {
                int py, pcb, pcr;
                at255(r, g, b, py, pcb, pcr);
                const vekColor want = vekRGBtoYCbCr(vekRGBColor(r, g, b), 255);
                mismatches += (y[b] != want.val[0]) + (cb[b] != want.val[1]) + (cr[b] != want.val[2]);
                mismatches += (py != want.val[0]) + (pcb != want.val[1]) + (pcr != want.val[2]);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    for (int n : {4095, 65535}) {
        const vek::detail::StudioSwingFromRgb conv(n);
        // The three steps differ so that the lattice is not confined to greys and simple ratios.
        // For 4095 they are 240, 132 and 178. Integer division means that a channel need not land
        // on the maximum, though red does at 16 bits, since 17 * 3855 = 65535.
        for (int r = 0; r <= n; r += n / 17) {
            for (int g = 0; g <= n; g += n / 31) {
                for (int b = 0; b <= n; b += n / 23) {
                    int y, cb, cr;
                    conv(r, g, b, y, cb, cr);
                    ASSERT_EQ(std::vector<int>({y, cb, cr}), channels(vekRGBtoYCbCr(vekRGBColor(r, g, b), n)));
                }
            }
        }
    }
}

TEST(RgbImageConversion, InlinedBt2020EqualsTheColourTopicsConversions) {
    long mismatches = 0;
    const vek::detail::Bt2020FromRgb forward8(8, 8);
    for (int r = 0; r < 256; r++) {
        for (int g = 0; g < 256; g++) {
            for (int b = 0; b < 256; b++) {
                int y, cb, cr;
                forward8(r, g, b, y, cb, cr);
                const vekColor want = vekRGBtoYCbCrBT2020(vekRGBColor(r, g, b), 8, 8);
                mismatches += (y != want.val[0]) + (cb != want.val[1]) + (cr != want.val[2]);
            }
        }
    }
    // The inverse over a lattice of every depth pair the files use, with values beyond the range
    // (negative, above the maximum) that written images may hold.
    const int depths[][2] = {{8, 8}, {16, 16}, {12, 16}, {10, 10}, {12, 12}, {9, 10}, {13, 16}};
    for (const auto &d : depths) {
        // The first number of a pair is the RGB depth and the second the YCbCr depth, so the
        // inverse takes them in the opposite order. The pair {12, 16} converts 12-bit RGB to
        // 16-bit YCbCr and back.
        const vek::detail::Bt2020FromRgb forward(d[0], d[1]);
        const vek::detail::RgbFromBt2020 inverse(d[1], d[0]);
        // About forty steps over the YCbCr range, plus one beyond each end. At 8 bits the step is
        // 255 / 40 = 6 and the values run from -6 to 258.
        const int top = (1 << d[1]) - 1, step = std::max(1, top / 40);
        for (int a = -step; a <= top + step; a += step) {
            for (int b = -step; b <= top + step; b += step) {
                for (int c = -step; c <= top + step; c += step) {
                    int x, y, z;
                    inverse(a, b, c, x, y, z);
                    const vekColor want = vekYCbCrBT2020toRGB(vekRGBColor(a, b, c), d[1], d[0]);
                    mismatches += (x != want.val[0]) + (y != want.val[1]) + (z != want.val[2]);
                    // The same triple serves as RGB for the forward conversion, but only if it
                    // fits the RGB depth. For {12, 16} this leaves out everything above 4095, and
                    // negative values are left out at every depth.
                    if (a < 0 || b < 0 || c < 0 || a > (1 << d[0]) - 1 || b > (1 << d[0]) - 1 || c > (1 << d[0]) - 1) {
                        continue;
                    }
                    forward(a, b, c, x, y, z);
                    const vekColor fw = vekRGBtoYCbCrBT2020(vekRGBColor(a, b, c), d[0], d[1]);
                    mismatches += (x != fw.val[0]) + (y != fw.val[1]) + (z != fw.val[2]);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(RgbImageConversion, ConvertsInPlaceAndNeedsChroma) {
    ImageHolder img(vekCreateColorImage(2, 1, 1, 8));
    // Before the call the three planes hold red, green and blue, and afterwards Y, Cb and Cr.
    // Pixel 0 is pure red and pixel 1 is black, which becomes (16, 128, 128): studio swing puts
    // black at 16, and a colourless pixel has its chroma in the middle.
    img->val[0] = 255;
    img->Cb[0] = 0;
    img->Cr[0] = 0;
    img->val[1] = 0;
    img->Cb[1] = 0;
    img->Cr[1] = 0;
    vekConvertRGBImagetoYCbCrImage(img.get(), 255);
    EXPECT_EQ(colourOf(img.get(), 0), std::vector<int>({81, 90, 239}));
    EXPECT_EQ(colourOf(img.get(), 1), std::vector<int>({16, 128, 128}));
    // A grey image has no chroma planes to take green and blue from, so the conversion has to
    // refuse it with a fatal error.
    ImageHolder grey(vekCreateImage(1, 1, 1));
    EXPECT_EQ(fatalOf([&] { vekConvertRGBImagetoYCbCrImage(grey.get(), 255); }),
              "vekConvertRGBImagetoYCbCrImage: Image is grayscale");
}

} // namespace png_jpeg
