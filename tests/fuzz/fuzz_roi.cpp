// ROI array files: what is read is copied, written back and read again, and each ROI is turned
// into a mask of a small domain (which refuses the voxels outside it) and cut out of an image.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vekRoi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".txt");
    vek::fuzz::guarded([&] {
        vekRoiArray *arr = vekReadRoiArray("%s", input.path());
        vekRoiArray *copy = vekCopyRoiArray(arr);
        vekBiggestRoiInArray(copy);
        vekWriteRoiArray(copy, "%s", input.path());
        vekDestroyRoiArray(&copy);
        vekDestroyRoiArray(&arr);
        arr = vekReadRoiArray("%s", input.path());
        vekImage *img = vekCreateImage(8, 8, 2);
        for (int p = 0; p < img->n; p++) img->val[p] = p;
        for (long i = 0; i < arr->n; i++) {
            vekImage *mask = vekMaskFromRoi(arr->val[i], vekGetImageDomain(img));
            vekImage *cut = vekExtractRoiNoBkgd(img, arr->val[i]);
            vekDestroyImage(&cut);
            vekDestroyImage(&mask);
        }
        vekDestroyImage(&img);
        vekDestroyRoiArray(&arr);
    });
    return 0;
}
