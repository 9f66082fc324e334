// Point lists ("x,y,z" lines) turned into a volume that spans them, written beside the list as a
// scene. The volume is what the coordinates say, so lists with coordinates of more than two digits
// (a volume of gigabytes from a line of text) are left out; the parsing and the refusals are what
// is fuzzed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.hpp"
#include "vekRawImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int run = 0;
    for (size_t i = 0; i < size; i++) {
        run = data[i] >= '0' && data[i] <= '9' ? run + 1 : 0;
        if (run > 2) return 0;
    }
    vek::fuzz::TempInput input(data, size, ".csv");
    vek::fuzz::guarded([&] {
        vekImage *img = vekCSVtoImage("%s", input.path());
        vekDestroyImage(&img);
    });
    std::string scene(input.path());
    scene.replace(scene.size() - 4, 4, ".scn");
    std::remove(scene.c_str());
    return 0;
}
