// Seed files read for a planar and for a volumetric image: every seed that comes back must be a
// voxel of the image it was read for, each voxel at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.hpp"
#include "vekSeeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    vekImage *images[] = {vekCreateImage(37, 23, 1), vekCreateImage(9, 7, 5)};
    for (vekImage *img : images) {
        vek::fuzz::guarded([&] {
            vekLabeledSet *S = vekReadSeeds(img, "%s", input.path());
            std::vector<char> seen(static_cast<std::size_t>(img->n), 0);
            for (const vekLabeledSet *s = S; s != nullptr; s = s->next) {
                if (s->elem < 0 || s->elem >= img->n || seen[static_cast<std::size_t>(s->elem)]) std::abort();
                seen[static_cast<std::size_t>(s->elem)] = 1;
            }
            vekDestroyLabeledSet(&S);
        });
        vekDestroyImage(&img);
    }
    return 0;
}
