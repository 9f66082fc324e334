// Image file readers and writers on large inputs made at run time in a private directory: PNG
// encode and decode of a 4096^2 RGB 8-bit and a grey 16-bit image, JPEG decode of a 4096^2 colour
// image, and the plain scene of a 512^3 unsigned 16-bit volume. bench/imageio_peer.py times the
// same operations against Pillow, OpenCV and numpy and prints the ratios.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "vekColor.h"
#include "vekImage.h"
#include "vekImageFile.h"
#include "vekPngJpeg.h"

namespace {

// A private scratch directory, removed at exit.
const std::string &scratch() {
    // The initialiser of the static runs once, on the first call, so all the benchmarks in one
    // process share a single directory.
    static const std::string dir = [] {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array,
        // and the string is built from it only afterwards.
        char tmpl[] = "/tmp/vek-bench-imageio-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        std::atexit([] {
            nftw(scratch().c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return std::remove(p); },
                 16, FTW_DEPTH | FTW_PHYS);
        });
        return std::string(tmpl);
    }();
    return dir;
}

std::string pathOf(const char *name) { return scratch() + "/" + name; }

// Advances the caller's state and returns its top 8 bits, 0 to 255. Each image starts from its own
// fixed state, so its content is the same on each run.
unsigned noise(unsigned &state) {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
}

// Smooth gradients with texture and a little noise, so that the files compress like photographs.
vekImage *naturalColour(int side) {
    vekImage *img = vekCreateColorImage(side, side, 1, 8);
    unsigned state = 7;
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            // Both coordinates are scaled to 0 up to just below 1, so the pattern spans the whole
            // image whatever its side.
            const double u = static_cast<double>(x) / side, v = static_cast<double>(y) / side;
            // Noise adds 0 to 8 before the clamp to 0..255. The first two channels have a base of
            // 27 to 227 and so reach at most 235; the clamp matters only if the amplitudes are
            // raised.
            auto chan = [&](double c) { return static_cast<int>(std::fmin(255.0, std::fmax(0.0, c + noise(state) % 9))); };
            const vekColor rgb = vekRGBColor(chan(127 + 100 * std::sin(6 * u + 3 * v)), chan(127 + 100 * std::cos(5 * v - 2 * u)),
                                             chan(127 + 90 * std::sin(4 * (u - v))));
            const vekColor c = vekRGBtoYCbCr(rgb, 255);
            const int p = x + img->tby[y];
            img->val[p] = c.val[0];
            img->Cb[p] = static_cast<unsigned short>(c.val[1]);
            img->Cr[p] = static_cast<unsigned short>(c.val[2]);
        }
    }
    return img;
}

vekImage *naturalGrey16(int side) {
    vekImage *img = vekCreateImage(side, side, 1);
    unsigned state = 11;
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            const double u = static_cast<double>(x) / side, v = static_cast<double>(y) / side;
            // The sine part lies in 2000..62000 and the noise adds up to 255, so values stay
            // within 2000..62255: too large for 8 bits, yet below the 16-bit limit of 65535.
            img->val[x + img->tby[y]] = static_cast<int>(32000 + 30000 * std::sin(5 * u - 3 * v)) + static_cast<int>(noise(state));
        }
    }
    return img;
}

vekImage *volume16(int side) {
    vekImage *img = vekCreateImage(side, side, side);
    unsigned state = 3;
    // Noise fills bits 4 to 11 and the voxel index bits 0 to 3. Noise 255 at p = 31 gives 4080 +
    // 15 = 4095, the largest value, which needs more than one byte per voxel.
    for (int p = 0; p < img->n; p++) img->val[p] = static_cast<int>((noise(state) << 4) | (p & 15));
    return img;
}

// The pointer is passed by value, so the caller's own variable is left as it was and must not be
// used afterwards.
void destroy(vekImage *img) { vekDestroyImage(&img); }

// The readers take a printf-style format, so the path goes in as an argument and a percent sign in
// it is not interpreted. Freeing each decoded image is part of the measured time.
void decode(benchmark::State &state, vekImage *(*reader)(const char *, ...), const std::string &path) {
    for (auto _ : state) {
        vekImage *img = reader("%s", path.c_str());
        benchmark::DoNotOptimize(img->val);
        destroy(img);
    }
}

} // namespace

static void BM_PngEncodeRgb8(benchmark::State &state) {
    vekImage *img = naturalColour(4096);
    for (auto _ : state) vekWriteImagePNG(img, "%s", pathOf("rgb8.png").c_str());
    destroy(img);
}
// A fixed count of two iterations replaces the library's search for a long enough run, which
// bounds the time spent on this encoder.
BENCHMARK(BM_PngEncodeRgb8)->Unit(benchmark::kMillisecond)->Iterations(2);

static void BM_PngDecodeRgb8(benchmark::State &state) {
    vekImage *img = naturalColour(4096);
    // The decoder writes its own input before timing starts, so it also works when a filter leaves
    // the encode benchmark out.
    vekWriteImagePNG(img, "%s", pathOf("rgb8.png").c_str());
    destroy(img);
    decode(state, vekReadImagePNG, pathOf("rgb8.png"));
}
BENCHMARK(BM_PngDecodeRgb8)->Unit(benchmark::kMillisecond);

static void BM_PngEncodeGrey16(benchmark::State &state) {
    vekImage *img = naturalGrey16(4096);
    for (auto _ : state) vekWriteImagePNG(img, "%s", pathOf("g16.png").c_str());
    destroy(img);
}
BENCHMARK(BM_PngEncodeGrey16)->Unit(benchmark::kMillisecond)->Iterations(2);

static void BM_PngDecodeGrey16(benchmark::State &state) {
    vekImage *img = naturalGrey16(4096);
    vekWriteImagePNG(img, "%s", pathOf("g16.png").c_str());
    destroy(img);
    decode(state, vekReadImagePNG, pathOf("g16.png"));
}
BENCHMARK(BM_PngDecodeGrey16)->Unit(benchmark::kMillisecond);

static void BM_JpegDecodeRgb8(benchmark::State &state) {
    vekImage *img = naturalColour(4096);
    vekWriteImageJPEG(img, "%s", pathOf("rgb8.jpg").c_str());
    destroy(img);
    decode(state, vekReadImageJPEG, pathOf("rgb8.jpg"));
}
BENCHMARK(BM_JpegDecodeRgb8)->Unit(benchmark::kMillisecond);

static void BM_SceneWriteU16(benchmark::State &state) {
    vekImage *img = volume16(512);
    for (auto _ : state) vekWriteImage(img, "%s", pathOf("v.scn").c_str());
    // The rate counts 2 bytes per voxel, not the 4 of the int in memory: 268435456 bytes per
    // iteration for 512^3 voxels.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img->n) * 2);
    destroy(img);
}
BENCHMARK(BM_SceneWriteU16)->Unit(benchmark::kMillisecond);

static void BM_SceneReadU16(benchmark::State &state) {
    vekImage *img = volume16(512);
    vekWriteImage(img, "%s", pathOf("v.scn").c_str());
    // The voxel count is saved because the image is destroyed before decoding, while the rate can
    // be set only once the loop has fixed the iteration count.
    const int64_t n = img->n;
    destroy(img);
    decode(state, vekReadImage, pathOf("v.scn"));
    state.SetBytesProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_SceneReadU16)->Unit(benchmark::kMillisecond);
