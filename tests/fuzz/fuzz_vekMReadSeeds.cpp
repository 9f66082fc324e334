// Seed files read for a planar and for a volumetric multiband image: every seed that comes back must
// be a voxel of the image it was read for, each voxel at most once, and the reader for integer
// images of the same sizes must give the same seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.hpp"
#include "vekSeeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    const int sizes[][4] = {{37, 23, 1, 2}, {9, 7, 5, 0}, {1, 1, 1, 1}};
    for (const auto &s : sizes) {
        vekMImage *img = vekCreateMImage(s[0], s[1], s[2], s[3]);
        vekImage *same = vekCreateImage(s[0], s[1], s[2]);
        vek::fuzz::guarded([&] {
            vekLabeledSet *S = vekMReadSeeds(img, input.path());
            vekLabeledSet *T = vekReadSeeds(same, "%s", input.path());
            const int n = static_cast<int>(img->n);
            std::vector<char> seen(static_cast<std::size_t>(n), 0);
            const vekLabeledSet *t = T;
            for (const vekLabeledSet *e = S; e != nullptr; e = e->next, t = t->next) {
                if (e->elem < 0 || e->elem >= n || seen[static_cast<std::size_t>(e->elem)]) std::abort();
                seen[static_cast<std::size_t>(e->elem)] = 1;
                if (t == nullptr || t->elem != e->elem || t->label != e->label || t->marker != e->marker ||
                    t->handicap != e->handicap) {
                    std::abort();
                }
            }
            if (t != nullptr) std::abort();
            vekDestroyLabeledSet(&S);
            vekDestroyLabeledSet(&T);
        });
        vekDestroyImage(&same);
        vekDestroyMImage(&img);
    }
    return 0;
}
