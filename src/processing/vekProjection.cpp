/*
 * Renders a volume onto a 2D image in two ways. The projections step a plane along its normal,
 * slice the volume at each step and fold the slices pixel by pixel into a mean, minimum or
 * maximum, optionally counting only pixels where an object mask is nonzero; all of them run
 * through one template. The curvilinear splatting instead picks the voxels within a band of a
 * distance map, rotates them into the plane's frame and keeps the one with the smallest depth at
 * each pixel.
 */
#include "vekProjection.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "image/detail/checks.hpp"
#include "processing/detail/slice.hpp"
#include "vekMatrixOps.h"

namespace vek::detail {
namespace {

// Serves as a template argument, so the choice is settled at compile time and the pixel loop
// carries no test for it.
enum class Combine { Mean, Min, Max };

// The slice stack of every projection. Pixels accumulate in 64 bits: a sum of 2n + 1 slices, or
// the minimum's sentinel max(img) + 1, may not fit an int, while every final value does.
// The object forms pass masked (their mask is required), the others a null obj.
template <Combine C>
vekImage *project(const vekImage *img, const vekImage *obj, bool masked, vekPlane *pl, int xsize, int ysize, int n,
                  const char *function) {
    requireImage(img, function);
    // Tells a forgotten mask from one not wanted: without the flag, a null obj given to an object
    // form would quietly project the whole image.
    if (masked) {
        requireImage(obj, function, "Object Image");
        requireSameDomain(img, obj, function);
    }
    requireArg(pl, "Plane", function);
    ImagePtr out(vekCreateImage(xsize, ysize, 1));
    const std::size_t count = static_cast<std::size_t>(out->n);

    std::int64_t start = 0;
    // The minimum starts one above the image's maximum, so a pixel still at start has received no
    // value. An empty image has no maximum to ask for. The maximum starts at 0, so its result
    // never drops below 0.
    if constexpr (C == Combine::Min) start = img->n > 0 ? std::int64_t{vekMaximumValue(img)} + 1 : 1;
    Buffer<std::int64_t> acc(allocUninitializedArray<std::int64_t>(count, function));
    std::fill_n(acc.get(), count, start);
    Buffer<int> S(allocUninitializedArray<int>(count, function));
    Buffer<int> M(allocUninitializedArray<int>(obj != nullptr ? count : 0, function));

    const vekPoint p0 = pl->pos;
    const vekVector N = pl->normal;
    // Covers n slices on each side of the plane plus the plane itself. The 64-bit counter can pass
    // n even when n is the largest int; a negative n takes no slice.
    for (std::int64_t k = -std::int64_t{n}; k <= n; k++) {
        const float kf = static_cast<float>(k);
        // Each position is computed from the saved p0, not from the previous slice, so rounding
        // does not add up.
        const vekPoint P{p0.x + kf * N.x, p0.y + kf * N.y, p0.z + kf * N.z};
        // Only the slice's centre is tested; when it falls outside the image the whole slice is
        // left out.
        if (!roundsInside(img, P)) continue;
        // The caller's plane serves as the cursor: on return its position is that of the last
        // slice taken, not p0.
        vekSetPlanePos(pl, P.x, P.y, P.z);
        sliceValues(img, pl, xsize, ysize, S.get());
        if (obj != nullptr) sliceValues(obj, pl, xsize, ysize, M.get());
        for (std::size_t j = 0; j < count; j++) {
            if (obj != nullptr && M[j] == 0) continue;
            const std::int64_t s = S[j];
            if constexpr (C == Combine::Mean) acc[j] += s;
            else if constexpr (C == Combine::Min) acc[j] = std::min(acc[j], s);
            else acc[j] = std::max(acc[j], s);
        }
    }

    // The divisor is the nominal slice count, including slices skipped and pixels masked out. With
    // n = 1, values 30 and 60 and one slice outside, the mean is 90 / 3 = 30. Being odd, it is
    // never zero.
    const std::int64_t slices = 2 * std::int64_t{n} + 1;
    for (std::size_t j = 0; j < count; j++) {
        std::int64_t v = acc[j];
        if constexpr (C == Combine::Mean) v /= slices;
        else if constexpr (C == Combine::Min) v = v == start ? 0 : v;
        out->val[j] = static_cast<int>(v);
    }
    return out.release();
}

// A coordinate of the splatting's footprint, truncated toward zero, when that pixel lies in
// [0, size); -1 otherwise (also for NaN and values far outside, which are never converted).
int footprintIndex(float c, int size) {
    // Written as a negated range test because comparisons with NaN are false, which sends NaN to
    // -1. For size 10, -0.4 gives 0, 9.9 gives 9 and 10.0 gives -1.
    if (!(c > -1.0f && c < static_cast<float>(size))) return -1;
    return static_cast<int>(c);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Here and in the other projections n counts the slices on each side, so 2n + 1 are asked for.
vekImage *vekProjectMeanValue(const vekImage *img, vekPlane *pl, int xsize, int ysize, int n) {
    return project<Combine::Mean>(img, nullptr, false, pl, xsize, ysize, n, "vekProjectMeanValue");
}

vekImage *vekProjectMinValue(const vekImage *img, vekPlane *pl, int xsize, int ysize, int n) {
    return project<Combine::Min>(img, nullptr, false, pl, xsize, ysize, n, "vekProjectMinValue");
}

vekImage *vekProjectMaxValue(const vekImage *img, vekPlane *pl, int xsize, int ysize, int n) {
    return project<Combine::Max>(img, nullptr, false, pl, xsize, ysize, n, "vekProjectMaxValue");
}

// Pixels outside the object add nothing to the sum but still count in the divisor, so thin objects
// come out darker.
vekImage *vekProjectMeanObjectValue(const vekImage *img, const vekImage *obj, vekPlane *pl, int xsize, int ysize,
                                    int n) {
    return project<Combine::Mean>(img, obj, true, pl, xsize, ysize, n, "vekProjectMeanObjectValue");
}

vekImage *vekProjectMinObjectValue(const vekImage *img, const vekImage *obj, vekPlane *pl, int xsize, int ysize,
                                   int n) {
    return project<Combine::Min>(img, obj, true, pl, xsize, ysize, n, "vekProjectMinObjectValue");
}

vekImage *vekProjectMaxObjectValue(const vekImage *img, const vekImage *obj, vekPlane *pl, int xsize, int ysize,
                                   int n) {
    return project<Combine::Max>(img, obj, true, pl, xsize, ysize, n, "vekProjectMaxObjectValue");
}

// Draws the voxels whose distance lies near depth on a size x size image centred on the plane's
// position. The plane is only read here, unlike in the projections.
vekImage *vekCurvilinearSplatting(const vekImage *img, const vekFImage *dist, const vekPlane *pl, int size,
                                  float depth) {
    constexpr const char *fn = "vekCurvilinearSplatting";
    requireImage(img, fn);
    requireFImage(dist, fn, "Distance Map");
    requireSameDomain(img, dist, fn);
    requireArg(pl, "Plane", fn);
    ImagePtr out(vekCreateImage(size, size, 1));
    const MatrixOwner Rm(vekRotationMatrixToAlignVectorWithZ(pl->normal));
    float r[3][4];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) r[i][j] = Rm->val[Rm->tbrow[i] + j];

    // The lower bound never falls below 0.5, which keeps voxels at distance 0 out. Depth 3 selects
    // 2.5 to 4, depth 0 selects 0.5 to 1.
    const float lo = static_cast<float>(std::max(static_cast<double>(depth) - 0.5, 0.5));
    const float hi = depth + 1.0f;
    Buffer<float> zbuf(allocUninitializedArray<float>(static_cast<std::size_t>(out->n), fn));
    std::fill_n(zbuf.get(), out->n, FLT_MAX);
    const float half = 0.5f * static_cast<float>(size);
    const vekPoint pos = pl->pos;

    // One pass in index order (z, then y, then x): the z-buffer keeps the first of equal depths.
    int p = 0;
    for (int z = 0; z < img->zsize; z++) {
        for (int y = 0; y < img->ysize; y++) {
            // p advances in the loop header, so it stays in step with x, y and z when a voxel is
            // skipped.
            for (int x = 0; x < img->xsize; x++, p++) {
                const float d = dist->val[p];
                if (!(lo <= d && d <= hi)) continue;
                const float qx = static_cast<float>(x) - pos.x, qy = static_cast<float>(y) - pos.y;
                const float qz = static_cast<float>(z) - pos.z;
                const float X = r[0][0] * qx + r[0][1] * qy + r[0][2] * qz + r[0][3] + half;
                const float Y = r[1][0] * qx + r[1][1] * qy + r[1][2] * qz + r[1][3] + half;
                // Adding half to the depth shifts all voxels alike and does not change which one
                // wins.
                const float Z = r[2][0] * qx + r[2][1] * qy + r[2][2] * qz + r[2][3] + half;
                // Each voxel covers up to 2 x 2 pixels, which closes gaps left by the rotation: X
                // = 4.3 covers columns 4 and 5. At X = -0.4 both entries are column 0, and the
                // second visit changes nothing because its depth is equal.
                const int xs[2] = {footprintIndex(X, size), footprintIndex(X + 1.0f, size)};
                const int ys[2] = {footprintIndex(Y, size), footprintIndex(Y + 1.0f, size)};
                for (int b = 0; b < 2; b++) {
                    for (int a = 0; a < 2; a++) {
                        if (xs[a] < 0 || ys[b] < 0) continue;
                        const int q = xs[a] + ys[b] * size;
                        if (zbuf[q] > Z) {
                            out->val[q] = img->val[p];
                            zbuf[q] = Z;
                        }
                    }
                }
            }
        }
    }
    return out.release();
}

} // extern "C"
