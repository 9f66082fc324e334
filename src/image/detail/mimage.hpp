// Building blocks shared by the multiband image topics: owning handles, the checked constructor,
// voxel coordinates and the fixed-size message and path buffers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/detail/format.hpp"
#include "core/detail/owned.hpp"
#include "vekImage.h"
#include "vekMImage.h"

namespace vek::detail {

using MImagePtr = Owned<vekMImage, vekDestroyMImage>;
using MImageArrayPtr = Owned<vekMImageArray, vekDestroyMImageArray>;

// A multiband image of the given sizes and band count, values 0, voxel size 1.0. Sizes are taken in
// 64 bits: negative sizes and counts the record cannot hold are reported under `function` as memory
// that cannot be allocated.
// With `values` (n * nbands floats from the library's allocators), the image takes them over as its
// values instead of allocating zeros; they are released if the sizes are refused.
vekMImage *createMImage(std::int64_t xsize, std::int64_t ysize, std::int64_t zsize, std::int64_t nbands,
                        const char *function, float *values = nullptr);

// vekStackGrayImages over an array of n images: the form that callers holding the images in an
// array use (the Python module's entry). Its checks and errors are those of vekStackGrayImages.
vekMImage *stackGrayImages(const vekImage *const *imgs, int n);

// A new multiband image of img's domain with nbands bands (voxel size 1.0).
inline vekMImage *createMImageLike(const vekMImage *img, std::int64_t nbands, const char *function) {
    return createMImage(img->xsize, img->ysize, img->zsize, nbands, function);
}

inline vekVoxel mVoxelCoord(const vekMImage *img, std::int64_t p) {
    const std::int64_t plane = std::int64_t{img->xsize} * img->ysize;
    const std::int64_t r = p % plane;
    return vekVoxel{static_cast<int>(r % img->xsize), static_cast<int>(r / img->xsize), static_cast<int>(p / plane), 0};
}

inline bool mValidVoxel(const vekMImage *img, vekVoxel v) {
    return v.x >= 0 && v.x < img->xsize && v.y >= 0 && v.y < img->ysize && v.z >= 0 && v.z < img->zsize;
}

inline long voxelsOf(const vekMImage *img) { return static_cast<long>(img->n); }
inline int bandsOf(const vekMImage *img) { return static_cast<int>(img->m); }

// Text formatted into a fixed buffer of N bytes; a longer text is fatal under `function` rather
// than cut (a cut path would name another file).
template <std::size_t N>
struct FixedText {
    char text[N];
    const char *c_str() const noexcept { return text; }
};

template <std::size_t N>
void formatFixed(FixedText<N> &out, const char *function, const char *format, ...) VEK_PRINTF(3, 4);

template <std::size_t N>
void formatFixed(FixedText<N> &out, const char *function, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vformatChecked(out.text, N, function, format, ap);
    va_end(ap);
}

} // namespace vek::detail
