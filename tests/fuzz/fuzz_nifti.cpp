// NIfTI-1 and Analyze reader: any byte string, taken as a ".nii" file, as a ".hdr" header followed
// by its ".img" data, and gzip-compressed as a ".nii.gz" file, either reads as an image or is
// refused with an error, without allocating what the file does not hold. An image that reads must
// survive writing and reading back unchanged.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekImage.h"
#include "vekNIfTI.h"

namespace {

void readAndRoundTrip(const char *path) {
    vekImage *img = nullptr;
    vek::fuzz::guarded([&] { img = vekReadImageNIfTI("%s", path); });
    if (img == nullptr) return;
    const std::string copy = std::string(path) + ".back.nii";
    vek::fuzz::guarded([&] {
        vekWriteImageNIfTI(img, "%s", copy.c_str());
        vekImage *back = vekReadImageNIfTI("%s", copy.c_str());
        if (back->n != img->n || std::memcmp(back->val, img->val, sizeof(int) * static_cast<std::size_t>(img->n)) != 0) {
            std::abort();
        }
        vekDestroyImage(&back);
    });
    std::remove(copy.c_str());
    vekDestroyImage(&img);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        vek::fuzz::TempInput nii(data, size, ".nii");
        readAndRoundTrip(nii.path());
    }
    if (size >= 348) {
        vek::fuzz::TempInput hdr(data, 348, ".hdr");
        std::string img(hdr.path());
        img.replace(img.size() - 4, 4, ".img");
        if (std::FILE *fp = std::fopen(img.c_str(), "wb")) {
            std::fwrite(data + 348, 1, size - 348, fp);
            std::fclose(fp);
        }
        readAndRoundTrip(hdr.path());
        std::remove(img.c_str());
    }
    {
        uLongf packedSize = compressBound(static_cast<uLong>(size)) + 32;
        std::string packed(packedSize, '\0');
        // A gzip stream: deflate with the gzip wrapper (window bits 15 + 16).
        z_stream zs{};
        if (deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
        zs.next_in = const_cast<Bytef *>(data);
        zs.avail_in = static_cast<uInt>(size);
        zs.next_out = reinterpret_cast<Bytef *>(packed.data());
        zs.avail_out = static_cast<uInt>(packed.size());
        const int rc = deflate(&zs, Z_FINISH);
        packed.resize(zs.total_out);
        deflateEnd(&zs);
        if (rc != Z_STREAM_END) return 0;
        vek::fuzz::TempInput gz(reinterpret_cast<const uint8_t *>(packed.data()), packed.size(), ".nii.gz");
        readAndRoundTrip(gz.path());
    }
    return 0;
}
