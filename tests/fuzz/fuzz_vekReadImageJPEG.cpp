// JPEG files through libjpeg: libjpeg's own errors come back as the library's fatal error. A
// greyscale file read on two threads (two bands, or rows widened on a second thread) and on three
// (three bands: the middle one both skips rows and stops early) must give what one thread gives:
// the same image, or the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "image/detail/jpegread.hpp"
#include "vekPngJpeg.h"

namespace {

std::string lastError;

void recordAndReject(const char *function, const char *message) {
    lastError = std::string(function) + ": " + message;
    throw vek::fuzz::Rejected{};
}

// The image as plain data, or the error that refused the file.
struct Outcome {
    bool read = false;
    int xsize = 0, ysize = 0;
    std::vector<int> values;
    bool colour = false;
    std::string error;
    bool operator==(const Outcome &) const = default;
};

Outcome readOn(const char *path, int threads) {
    Outcome out;
    vek::detail::setFatalHook(&recordAndReject);
    lastError.clear();
    try {
        vekImage *img = vek::detail::readJpeg(path, threads);
        if (img != nullptr) {
            out.read = true;
            out.xsize = img->xsize;
            out.ysize = img->ysize;
            out.values.assign(img->val, img->val + img->n);
            out.colour = img->Cb != nullptr;
        }
        vekDestroyImage(&img);
    } catch (const vek::fuzz::Rejected &) {
        out.error = lastError;
    }
    vek::detail::setFatalHook(nullptr);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vek::fuzz::TempInput input(data, size, ".jpg");
    vek::fuzz::guarded([&] {
        vekImage *img = vekReadImageJPEG("%s", input.path());
        vekDestroyImage(&img);
    });
    const Outcome one = readOn(input.path(), 1);
    if (one.colour) return 0;
    for (const int threads : {2, 3}) {
        if (!(readOn(input.path(), threads) == one)) std::abort();
    }
    return 0;
}
