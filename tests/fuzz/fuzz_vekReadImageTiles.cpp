// Image-tiling JSON files: any document is read as a tiling or refused with the reader's error; a
// tiling that reads survives writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "vekRoi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".json");
    vekImageTiles *tiles = nullptr;
    vek::fuzz::guarded([&] { tiles = vekReadImageTiles("%s", input.path()); });
    if (tiles == nullptr) return 0;
    const std::string copy = std::string(input.path()) + ".back.json";
    vek::fuzz::guarded([&] {
        vekWriteImageTiles(tiles, "%s", copy.c_str());
        vekImageTiles *back = vekReadImageTiles("%s", copy.c_str());
        if (back->ntiles != tiles->ntiles ||
            std::memcmp(back->tile_coords, tiles->tile_coords, sizeof(vekBoundingBox) * static_cast<std::size_t>(tiles->ntiles)) != 0) {
            std::abort();
        }
        vekDestroyImageTiles(&back);
    });
    std::remove(copy.c_str());
    vekDestroyImageTiles(&tiles);
    return 0;
}
