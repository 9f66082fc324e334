// Bounding-box CSV files, through the array reader and the single-box reader: a table of any shape
// reads as boxes or is refused; boxes that read survive writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "vekBoundingBox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".csv");
    vekBoundingBoxArray *boxes = nullptr;
    vek::fuzz::guarded([&] { boxes = vekReadBoundingBoxArray("%s", input.path()); });
    vek::fuzz::guarded([&] { vekReadBoundingBox("%s", input.path()); });
    if (boxes == nullptr) return 0;
    const std::string copy = std::string(input.path()) + ".back.csv";
    vek::fuzz::guarded([&] {
        vekWriteBoundingBoxArray(boxes, "%s", copy.c_str());
        vekBoundingBoxArray *back = vekReadBoundingBoxArray("%s", copy.c_str());
        if (back->n != boxes->n ||
            std::memcmp(back->val, boxes->val, sizeof(vekBoundingBox) * static_cast<std::size_t>(boxes->n)) != 0) {
            std::abort();
        }
        vekDestroyBoundingBoxArray(&back);
    });
    std::remove(copy.c_str());
    vekDestroyBoundingBoxArray(&boxes);
    return 0;
}
