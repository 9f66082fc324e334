// Raw slices and raw scenes. The first input line is the text that a raw scene's name carries
// after "sfx_" (its geometry); the next bytes choose the geometry of the slice readers (first slice,
// slice count, sizes, bits) and the rest is the data, cut into slice files in turn, so that slices
// may be missing, short or long. Nothing may be allocated beyond what the caller or the name asks
// for and the files hold.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "vekFImage.h"
#include "vekRawImage.h"

namespace {

void writeFile(const std::string &path, const uint8_t *data, size_t size) {
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, fp) != size) std::abort();
    std::fclose(fp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char dir[] = "/tmp/vek-fuzz-raw-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string box(dir);

    // The scene's name: the first line, at most 120 characters, kept within one path component.
    size_t line = 0;
    while (line < size && line < 120 && data[line] != '\n') line++;
    std::string info(reinterpret_cast<const char *>(data), line);
    for (char &c : info) {
        if (c == '/' || c == '\0') c = '_';
    }
    const size_t rest = line < size ? line + 1 : size;
    const std::string scene = box + "/scene_sfx_" + info + ".raw";
    writeFile(scene, data + rest, size - rest);
    vek::fuzz::guarded([&] {
        vekImage *img = vekReadRawSceneWithInfoOnFilename("%s", scene.c_str());
        vekDestroyImage(&img);
    });

    if (size - rest >= 5) {
        const uint8_t *g = data + rest;
        const int first = static_cast<int>(g[0] % 16) - 2;
        const int count = g[1] % 5;
        const int xsize = g[2] % 24, ysize = g[3] % 24;
        const int bits = 8 << (g[4] % 3);
        const uint8_t *payload = g + 5;
        const size_t left = size - rest - 5;
        const size_t chunk = count > 0 ? left / static_cast<size_t>(count) + (g[4] & 8 ? 1 : 0) : 0;
        const std::string base = box + "/slice";
        size_t off = 0;
        for (int s = 0; s < count; s++) {
            // A slice numbered below zero has no file of its own name to match; leave it missing.
            if (first + s < 0) continue;
            char name[32];
            std::snprintf(name, sizeof name, "%03d.raw", first + s);
            const size_t len = std::min(chunk, left - std::min(off, left));
            writeFile(base + name, payload + off, len);
            off += len;
        }
        const int last = first + count - 1;
        vek::fuzz::guarded([&] {
            vekImage *img = vekReadRawSlices(base.c_str(), first, last, xsize, ysize, bits);
            vekDestroyImage(&img);
        });
        vek::fuzz::guarded([&] {
            vekFImage *img = vekFReadRawSlices(base.c_str(), first, last, xsize, ysize);
            vekDestroyFImage(&img);
        });
        vek::fuzz::guarded([&] {
            vekImage *img = vekReadRawScene(xsize, ysize, std::max(count, 1), bits, "%s", scene.c_str());
            vekDestroyImage(&img);
        });
        for (int s = 0; s < count; s++) {
            if (first + s < 0) continue;
            char name[32];
            std::snprintf(name, sizeof name, "%03d.raw", first + s);
            std::remove((base + name).c_str());
        }
    }
    std::remove(scene.c_str());
    rmdir(dir);
    return 0;
}
