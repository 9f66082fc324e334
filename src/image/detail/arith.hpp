// Value arithmetic shared by the voxel-wise operators: 32-bit integer arithmetic that wraps around
// (done in unsigned arithmetic, where the wrap is defined), conversions of real values to int that
// cannot overflow, and the small record helpers that every result needs.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "vekAdjacency.h"
#include "vekFImage.h"
#include "vekImage.h"

namespace vek::detail {

// ---- Wrap-around int arithmetic: the two's-complement result of the 32-bit operation. ----

constexpr int wrapAdd(int a, int b) { return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)); }
constexpr int wrapSub(int a, int b) { return static_cast<int>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)); }
constexpr int wrapMul(int a, int b) { return static_cast<int>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b)); }
// |a|, with |INT_MIN| wrapping to INT_MIN.
constexpr int wrapAbs(int a) { return a < 0 ? static_cast<int>(0u - static_cast<std::uint32_t>(a)) : a; }

// ---- Real to int. ----

// Truncation toward zero that saturates at the int range; NaN gives 0. In-range values convert
// exactly as a plain cast; the out-of-range ones would be undefined behaviour.
inline int truncToInt(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}

// Rounding half away from zero (0.5 added to a non-negative value, subtracted from a negative one,
// then truncated), saturating as truncToInt.
inline int roundHalfAwayToInt(double v) { return truncToInt(v < 0.0 ? v - 0.5 : v + 0.5); }

// The integer part of v + 0.5 (a truncation toward zero after adding one half: 2.5 -> 3, -0.6 -> 0,
// -2.7 -> -2), saturating as truncToInt: how a matrix row becomes integer voxel values.
inline int truncHalfUpToInt(double v) { return truncToInt(v + 0.5); }

// ---- Records. ----

template <typename Src, typename Dst>
inline void copyVoxelSizes(const Src *src, Dst *dst) {
    dst->dx = src->dx;
    dst->dy = src->dy;
    dst->dz = src->dz;
}

// A new zero image of like's domain and voxel sizes (no colour planes), owned by the caller; like
// is a record of any image kind.
template <typename Like>
inline vekImage *newImageLike(const Like *like) {
    vekImage *out = vekCreateImage(like->xsize, like->ysize, like->zsize);
    copyVoxelSizes(like, out);
    return out;
}

// The public copies of voxel sizes between records of any two image kinds: both records must be
// given.
template <typename Src, typename Dst>
inline void copyVoxelSizesChecked(const Src *src, Dst *dst, const char *function) {
    requireArg(src, "Source Image", function);
    requireArg(dst, "Target Image", function);
    copyVoxelSizes(src, dst);
}

template <typename A, typename B>
inline bool sameDomain(const A *a, const B *b) {
    return a->xsize == b->xsize && a->ysize == b->ysize && a->zsize == b->zsize;
}

// The records every operator makes as scratch or as a result under construction.
using ImagePtr = Owned<vekImage, vekDestroyImage>;
using FImagePtr = Owned<vekFImage, vekDestroyFImage>;

// As newImageLike, with the values left for the caller to write, every
// one of them, in memory that huge-page advice covers whole (allocUninitializedLarge): nothing is
// cleared first.
inline ImagePtr unwrittenImageLike(const vekImage *img, const char *function) {
    Buffer<int> val(allocUninitializedLargeArray<int>(static_cast<std::size_t>(img->n), function));
    ImagePtr out(vekCreateImageFromBuffer(img->xsize, img->ysize, img->zsize, val.get()));
    val.release();
    copyVoxelSizes(img, out.get());
    return out;
}

using AdjRelPtr = Owned<vekAdjRel, vekDestroyAdjRel>;

// ---- Chroma planes. ----

// The neutral chroma of a bit depth, 2^depth / 2, and the full one, 2^depth - 1, in the 16 bits
// the planes keep; 0 for depths without a power of two in range.
inline unsigned short neutralChroma(int depth) {
    if (depth < 1 || depth > 62) return 0;
    return static_cast<unsigned short>((std::uint64_t{1} << depth) / 2);
}
inline unsigned short fullChroma(int depth) {
    if (depth < 1 || depth > 62) return 0;
    return static_cast<unsigned short>((std::uint64_t{1} << depth) - 1);
}

} // namespace vek::detail
