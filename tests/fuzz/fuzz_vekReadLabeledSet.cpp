// Seed files, read in both their 2-D and 3-D forms; what is read is also written into an image of
// the file's domain when that image is small.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekLabeledSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    for (int dim : {2, 3}) {
        vek::fuzz::guarded([&] {
            vekLabeledSet *S = vekReadLabeledSet(input.path(), dim);
            vekImage *img = vekCreateImage(16, 16, 4);
            vekInsertLabeledSetIntoImage(S, img);
            vekDestroyImage(&img);
            vekDestroyLabeledSet(&S);
        });
    }
    return 0;
}
