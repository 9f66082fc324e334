#include "vekRegionMeasures.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/detail/hugepages.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDialog.h"
#include "vekLabelImage.h"
#include "vekSeeds.h"

namespace vek::detail::forest {
namespace {

// Counts over the walks of a predecessor map, in time proportional to the voxels.
//
// next[p] is where p's walk goes (-1 where it ends). Leaves first (Kahn's order: a voxel comes after
// everything whose walk passes through it first) gives the descendant counts by adding each voxel's
// count to its successor; the reverse order gives the ascendant counts from the ends outwards.
// What Kahn's order never reaches lies on cycles: each cycle's voxels are counted by every walk
// that enters it, since such a walk goes round the whole cycle.
//
// `weight(p)` is 1 for a voxel whose walk counts, 0 otherwise. Either output may be null.
template <typename Weight>
void forestCounts(const vekImage *pred, Weight &&weight, int *ascendants, int *descendants, const char *function) {
    const int n = pred->n;
    const int *pv = pred->val;
    Buffer<int> next(allocArray<int>(static_cast<std::size_t>(n), function));
    Buffer<int> waiting(allocArray<int>(static_cast<std::size_t>(n), function)); // in-degree left
    Buffer<int> order(allocArray<int>(static_cast<std::size_t>(n), function));
    Buffer<int> desc(allocArray<int>(static_cast<std::size_t>(n), function));
    for (int p = 0; p < n; p++) {
        const int v = pv[p];
        next[p] = v >= 0 && v < n && v != p ? v : VEK_NIL;
        if (next[p] != VEK_NIL) waiting[v]++;
    }
    int len = 0;
    for (int p = 0; p < n; p++) {
        if (waiting[p] == 0) order[len++] = p;
    }
    for (int head = 0; head < len; head++) {
        const int p = order[head];
        const int u = next[p];
        if (u == VEK_NIL) continue;
        desc[u] += desc[p] + weight(p);
        if (--waiting[u] == 0) order[len++] = u;
    }
    // Cycles: the voxels still waiting. Each is counted by every walk of its basin.
    Buffer<unsigned char> endless(allocArray<unsigned char>(static_cast<std::size_t>(n), function));
    for (int p = 0; p < n; p++) {
        if (waiting[p] == 0) continue;
        int basin = 0;
        int c = p;
        do {
            basin += desc[c] + weight(c);
            c = next[c];
        } while (c != p);
        do {
            desc[c] = basin;
            endless[c] = 1;
            waiting[c] = 0;
            c = next[c];
        } while (c != p);
    }
    if (descendants != nullptr) {
        for (int p = 0; p < n; p++) descendants[p] = desc[p];
    }
    if (ascendants != nullptr) {
        for (int p = 0; p < n; p++) {
            if (endless[p]) ascendants[p] = n - 1;
        }
        for (int k = len - 1; k >= 0; k--) {
            const int p = order[k];
            const int u = next[p];
            if (u == VEK_NIL) {
                ascendants[p] = 0;
            } else if (endless[u]) {
                endless[p] = 1;
                ascendants[p] = n - 1;
            } else {
                ascendants[p] = ascendants[u] + 1;
            }
        }
    }
}

// ---- Integral images ----

// The box sums of the integral image at the corners' indices, in the order of the formula.
inline float planarBoxSum(const float *I, const int *c) { return I[c[3]] - I[c[1]] - I[c[2]] + I[c[0]]; }
inline float volumeBoxSum(const float *I, const int *c) {
    return I[c[1]] - I[c[0]] + I[c[2]] - I[c[3]] + I[c[4]] - I[c[5]] - I[c[6]] + I[c[7]];
}

// The corner indices of a box, false when a corner lies outside the image.
bool cornerIndices(const vekFImage *I, const vekVoxel *points, int npoints, int *c) {
    for (int k = 0; k < npoints; k++) {
        if (!vekFValidVoxel(I, points[k])) return false;
        c[k] = vekFGetVoxelIndex(I, points[k]);
    }
    return true;
}

// The corners of (x0, x1] x (y0, y1] x (z0, z1] in the order of the box sums.
void boxCorners(int x0, int x1, int y0, int y1, int z0, int z1, vekVoxel *points) {
    const int zs[2] = {z0, z1};
    for (int k = 0; k < 2; k++) {
        points[4 * k + 0] = vekVoxel{x0, y0, zs[k], 0};
        points[4 * k + 1] = vekVoxel{x1, y0, zs[k], 0};
        points[4 * k + 2] = vekVoxel{x0, y1, zs[k], 0};
        points[4 * k + 3] = vekVoxel{x1, y1, zs[k], 0};
    }
}

bool isPlanar(const vekFImage *I) { return I->zsize <= 1; }

// ---- Components ----

// The relation of the component measures: a circle of radius sqrt 2 or a sphere of radius sqrt 3.
AdjRelPtr componentRelation(bool planar) {
    return AdjRelPtr(planar ? vekCircular(1.4142135f) : vekSpheric(1.7320508f));
}

// Voxels per label of a label image with labels 0..maximum (none negative).
Buffer<int> labelCounts(const vekImage *label, int &maximum, const char *function) {
    maximum = 0;
    for (int p = 0; p < label->n; p++) maximum = std::max(maximum, label->val[p]);
    Buffer<int> count(allocArray<int>(static_cast<std::size_t>(maximum) + 1, function));
    for (int p = 0; p < label->n; p++) count[label->val[p]]++;
    return count;
}

ImagePtr countImage(const vekImage *pred) { return ImagePtr(newImageLike(pred)); }

} // namespace
} // namespace vek::detail::forest

namespace vek::detail {
namespace {

// One row of the integral image: with run[x] = f[0] + ... + f[x], acc[x] += run[x] and, for
// volumes (kVolume), slices[x] += acc[x]; out[x] is the last of these rounded to float. The
// running sum is formed eight voxels at a time in one pass: each group's own prefix sums in three
// shifted adds, plus the sum of every group before it, which is the only serial step (one add per
// group). Integer sums make the grouping invisible in the result.
using I32x8 = std::int32_t __attribute__((vector_size(32)));
using I64x8 = std::int64_t __attribute__((vector_size(64)));
using F32x8 = float __attribute__((vector_size(32)));

template <bool kVolume>
__attribute__((always_inline)) inline void integralRow(const int *__restrict f, std::int64_t *__restrict acc,
                                                       std::int64_t *__restrict slices, float *__restrict out, int xs) {
    const I64x8 zero = {};
    I64x8 before = {}; // the sum of the row's voxels before the group, in every lane
    int x = 0;
    for (; x <= xs - 8; x += 8) {
        I32x8 f32;
        std::memcpy(&f32, f + x, sizeof f32);
        I64x8 run = __builtin_convertvector(f32, I64x8);
        run += __builtin_shufflevector(zero, run, 0, 8, 9, 10, 11, 12, 13, 14);
        run += __builtin_shufflevector(zero, run, 0, 1, 8, 9, 10, 11, 12, 13);
        run += __builtin_shufflevector(zero, run, 0, 1, 2, 3, 8, 9, 10, 11);
        const I64x8 group = __builtin_shufflevector(run, run, 7, 7, 7, 7, 7, 7, 7, 7);
        run += before;
        before += group;
        I64x8 sum;
        std::memcpy(&sum, acc + x, sizeof sum);
        sum += run;
        std::memcpy(acc + x, &sum, sizeof sum);
        if constexpr (kVolume) {
            I64x8 vol;
            std::memcpy(&vol, slices + x, sizeof vol);
            vol += sum;
            std::memcpy(slices + x, &vol, sizeof vol);
            sum = vol;
        }
        const F32x8 rounded = __builtin_convertvector(sum, F32x8);
        std::memcpy(out + x, &rounded, sizeof rounded);
    }
    std::int64_t s = before[0];
    for (; x < xs; x++) {
        s += f[x];
        acc[x] += s;
        std::int64_t v = acc[x];
        if constexpr (kVolume) v = slices[x] += v;
        out[x] = static_cast<float>(v);
    }
}

// The row kernels, compiled also for AVX2 and AVX-512 and chosen once by the loader.
#define VEK_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) static void
VEK_ROW_KERNEL planeRow(const int *__restrict f, std::int64_t *__restrict acc, float *__restrict out, int xs) {
    integralRow<false>(f, acc, nullptr, out, xs);
}
VEK_ROW_KERNEL volumeRow(const int *__restrict f, std::int64_t *__restrict acc, std::int64_t *__restrict slices,
                         float *__restrict out, int xs) {
    integralRow<true>(f, acc, slices, out, xs);
}

// col[x] += f[x] for x < xs.
VEK_ROW_KERNEL addRow(std::int64_t *__restrict col, const int *__restrict f, int xs) {
    for (int x = 0; x < xs; x++) col[x] += f[x];
}
#undef VEK_ROW_KERNEL

} // namespace
} // namespace vek::detail

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

vekFImage *vekIntegralImage(const vekImage *img) {
    constexpr const char *fn = "vekIntegralImage";
    requireImage(img, fn);
    FImagePtr out(vekCreateFImage(img->xsize, img->ysize, img->zsize));
    copyVoxelSizes(img, out.get());
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize;
    const std::size_t row = static_cast<std::size_t>(xs), plane = row * static_cast<std::size_t>(ys);
    // The sums are exact in 64-bit integers (no int image can overflow them) and rounded once into
    // the float image. Run in single precision, the recurrence
    // I = f + I(x-1) + I(y-1) - I(x-1, y-1) + ... carries every voxel's rounding error into all the
    // voxels after it: at 512 x 512 it is off by 2e-5 of the sum, at 4096 x 4096 by far more than a
    // box sum read from it is worth.
    //
    // Each slice is cut into bands of rows, one per thread: a first pass sums the columns of every
    // band but the last, which gives every band the running sums it starts from, and a second pass
    // accumulates the bands side by side. Integer sums make the result independent of the cut; on
    // one thread there is a single band and no first pass.
    const int *f = img->val;
    float *I = out->val;
    const int bands = std::max(1, std::min(threadsFor(2LL * img->n), ys));
    preferHugePagesShared(I, sizeof(float) * static_cast<std::size_t>(img->n), bands);
    Buffer<std::int64_t> columns(allocArray<std::int64_t>(static_cast<std::size_t>(bands - 1) * row, fn));
    Buffer<std::int64_t> rows(allocArray<std::int64_t>(static_cast<std::size_t>(bands) * row, fn));
    Buffer<std::int64_t> slices(allocArray<std::int64_t>(zs > 1 ? plane : 0, fn)); // the slices before
    auto bandRows = [&](int b, int &y0, int &y1) {
        y0 = static_cast<int>(static_cast<std::int64_t>(ys) * b / bands);
        y1 = static_cast<int>(static_cast<std::int64_t>(ys) * (b + 1) / bands);
    };
    for (int z = 0; z < zs; z++) {
        const int *fz = f + z * plane;
        float *Iz = I + z * plane;
#pragma omp parallel for schedule(static, 1) num_threads(bands - 1) if (bands > 2)
        for (int b = 0; b < bands - 1; b++) {
            int y0, y1;
            bandRows(b, y0, y1);
            std::int64_t *col = columns.get() + static_cast<std::size_t>(b) * row;
            std::fill_n(col, xs, std::int64_t{0});
            for (int y = y0; y < y1; y++) addRow(col, fz + static_cast<std::size_t>(y) * row, xs);
        }
        // Band b starts from the running row sums of every row above it.
        std::fill_n(rows.get(), xs, std::int64_t{0});
        for (int b = 1; b < bands; b++) {
            const std::int64_t *above = columns.get() + static_cast<std::size_t>(b - 1) * row;
            const std::int64_t *prev = rows.get() + static_cast<std::size_t>(b - 1) * row;
            std::int64_t *start = rows.get() + static_cast<std::size_t>(b) * row;
            std::int64_t s = 0;
            for (int x = 0; x < xs; x++) {
                s += above[x];
                start[x] = prev[x] + s;
            }
        }
#pragma omp parallel for schedule(static, 1) num_threads(bands) if (bands > 1)
        for (int b = 0; b < bands; b++) {
            int y0, y1;
            bandRows(b, y0, y1);
            std::int64_t *acc = rows.get() + static_cast<std::size_t>(b) * row;
            for (int y = y0; y < y1; y++) {
                const std::size_t base = static_cast<std::size_t>(y) * row;
                if (zs > 1) {
                    volumeRow(fz + base, acc, slices.get() + base, Iz + base, xs);
                } else {
                    planeRow(fz + base, acc, Iz + base, xs);
                }
            }
        }
    }
    return out.release();
}

float vekGetIntegralValueInRegion(const vekFImage *integral_image, const vekVoxel *points, int npoints) {
    constexpr const char *fn = "vekGetIntegralValueInRegion";
    requireFImage(integral_image, fn, "Integral Image");
    requireArg(points, "Points", fn);
    const bool planar = isPlanar(integral_image);
    if (planar && npoints != 4) vekError("2D Image requires 4 points", fn);
    if (!planar && npoints != 8) vekError("3D Image requires 8 points", fn);
    int c[8];
    if (!cornerIndices(integral_image, points, npoints, c)) return 0.0f;
    return planar ? planarBoxSum(integral_image->val, c) : volumeBoxSum(integral_image->val, c);
}

vekFImage *vekCumValueInRegion(const vekFImage *integral_image, int Dx, int Dy, int Dz, int Wx, int Wy, int Wz) {
    requireFImage(integral_image, "vekCumValueInRegion", "Integral Image");
    const vekFImage *I = integral_image;
    FImagePtr out(vekCreateFImage(I->xsize, I->ysize, I->zsize));
    const bool planar = isPlanar(I);
    const int npoints = planar ? 4 : 8;
    const auto half = [](int w) { return static_cast<int>(std::round(static_cast<double>(w) / 2.0)); };
    const int hx = half(Wx), hy = half(Wy), hz = half(Wz);
    const int xs = I->xsize, plane = I->xsize * I->ysize, n = I->n;
    float *ov = out->val;
    // Every voxel reads and sums the corners of its box.
    const int nt = threadsFor(static_cast<long long>(n) * 2 * npoints);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const int z = p / plane, y = (p % plane) / xs, x = p % xs;
        const int cx = x + Dx, cy = y + Dy, cz = planar ? 0 : z + Dz;
        vekVoxel points[8];
        boxCorners(cx - hx, cx + hx, cy - hy, cy + hy, planar ? 0 : cz - hz, planar ? 0 : cz + hz, points);
        int c[8];
        if (!cornerIndices(I, points, npoints, c)) continue;
        ov[p] = planar ? planarBoxSum(I->val, c) : volumeBoxSum(I->val, c);
    }
    return out.release();
}

float vekWeightedIntegralValue(const vekFImage *integral_image, vekVoxel center, int width, int height,
                               float weight) {
    requireFImage(integral_image, "vekWeightedIntegralValue", "Integral Image");
    vekVoxel points[8];
    boxCorners(center.x - width / 2, center.x + width / 2, center.y - height / 2, center.y + height / 2, 0, 0, points);
    return vekGetIntegralValueInRegion(integral_image, points, 4) * weight;
}

void vekObjectAreaFromPixel(const vekImage *label, int p, vekImage *out) {
    constexpr const char *fn = "vekObjectAreaFromPixel";
    requireImage(label, fn, "Label Image");
    requireImage(out, fn, "Output Image");
    checkElement(p, label->n, fn);
    vekVerifyImageDomains(label, out, fn);
    const AdjRelPtr A(vekCircular(1.0f));
    const Neighborhood nb = neighborhoodOf(A.get(), label, fn);
    // Breadth-first: the FIFO's storage, read from its head, ends up listing the component.
    const int *lv = label->val;
    IntStack fifo(fn);
    Marks queued(label->n, fn);
    fifo.push(p);
    queued.set(p);
    for (int head = 0; head < fifo.size(); head++) {
        const int u = fifo.data()[head];
        nb.forEach(u, [&](int q) {
            if (lv[q] == lv[u] && !queued.test(q)) {
                queued.set(q);
                fifo.push(q);
            }
        });
    }
    const int area = fifo.size();
    for (int k = 0; k < area; k++) out->val[fifo.data()[k]] = area;
}

vekImage *vekNumberOfAscendants(const vekImage *pred) {
    requireImage(pred, "vekNumberOfAscendants", "Predecessor Map");
    ImagePtr out = countImage(pred);
    forestCounts(pred, [](int) { return 1; }, out->val, nullptr, "vekNumberOfAscendants");
    return out.release();
}

vekImage *vekNumberOfDescendants(const vekImage *pred) {
    requireImage(pred, "vekNumberOfDescendants", "Predecessor Map");
    ImagePtr out = countImage(pred);
    forestCounts(pred, [](int) { return 1; }, nullptr, out->val, "vekNumberOfDescendants");
    return out.release();
}

vekImage *vekNumberOfDescendantsInTarget(const vekImage *pred, const vekImage *target) {
    constexpr const char *fn = "vekNumberOfDescendantsInTarget";
    requireImage(pred, fn, "Predecessor Map");
    requireImage(target, fn, "Target Image");
    vekVerifyImageDomains(pred, target, fn);
    ImagePtr out = countImage(pred);
    const int *tv = target->val;
    forestCounts(pred, [tv](int p) { return tv[p] > 0 ? 1 : 0; }, nullptr, out->val, fn);
    return out.release();
}

vekImage *vekComponentSizes(const vekImage *bin) {
    constexpr const char *fn = "vekComponentSizes";
    requireImage(bin, fn);
    const AdjRelPtr A = componentRelation(bin->zsize < 2);
    ImagePtr label(vekFastLabelComp(bin, A.get()));
    int maximum = 0;
    const Buffer<int> count = labelCounts(label.get(), maximum, fn);
    int *lv = label->val;
    const int *cv = count.get();
    const int n = label->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) lv[p] = cv[lv[p]];
    return label.release();
}

vekImage *vekBorderSize(const vekImage *bin) {
    constexpr const char *fn = "vekBorderSize";
    requireImage(bin, fn);
    const AdjRelPtr A = componentRelation(bin->zsize <= 1);
    const ImagePtr border(vekFindAndLabelObjectBorders(bin, A.get()));
    int maximum = 0;
    const Buffer<int> count = labelCounts(border.get(), maximum, fn);
    ImagePtr out(vekCreateImage(bin->xsize, bin->ysize, bin->zsize));
    for (int p = 0; p < border->n; p++) {
        if (border->val[p] > 0) out->val[p] = count[border->val[p]];
    }
    return out.release();
}

vekImage *vekMarkGeometricCenters(const vekImage *bin) {
    requireImage(bin, "vekMarkGeometricCenters");
    const AdjRelPtr A = componentRelation(bin->zsize == 1);
    const ImagePtr label(vekFastLabelComp(bin, A.get()));
    int maximum = 0;
    for (int p = 0; p < label->n; p++) maximum = std::max(maximum, label->val[p]);
    const std::size_t m = static_cast<std::size_t>(maximum) + 1;
    Buffer<float> sx(allocArray<float>(m, "vekGeometricCenter")), sy(allocArray<float>(m, "vekGeometricCenter")),
        sz(allocArray<float>(m, "vekGeometricCenter")), count(allocArray<float>(m, "vekGeometricCenter"));
    for (int p = 0; p < label->n; p++) {
        const int l = label->val[p];
        if (l <= 0) continue;
        const vekVoxel u = vekGetVoxelCoord(label.get(), p);
        sx[l] += static_cast<float>(u.x);
        sy[l] += static_cast<float>(u.y);
        sz[l] += static_cast<float>(u.z);
        count[l] += 1.0f;
    }
    ImagePtr out(vekCreateImage(bin->xsize, bin->ysize, bin->zsize));
    for (int l = 1; l <= maximum; l++) {
        if (count[l] == 0.0f) continue;
        const vekVoxel c{static_cast<int>(sx[l] / count[l]), static_cast<int>(sy[l] / count[l]),
                         static_cast<int>(sz[l] / count[l]), 0};
        vekImgVoxelVal(out.get(), c) = 255;
    }
    return out.release();
}

vekMImage *vekExtractRegionOfInterest(const vekMImage *mimg, const vekMImage *prob, float radius) {
    constexpr const char *fn = "vekExtractRegionOfInterest";
    requireMImage(mimg, fn);
    requireMImage(prob, fn, "Probability Image");
    if (prob->m > mimg->m) {
        vekError("The probability image has more bands (%lu) than the image (%lu)", fn, prob->m, mimg->m);
    }
    const int side = static_cast<int>(2.0f * radius + 1.0f);
    MImagePtr out(vekCreateMImage(side, side, 1, static_cast<int>(mimg->m)));
    const AdjRelPtr A(vekCircular(1.4142135f));
    const std::size_t capacity = out->n;
    for (unsigned long k = 0; k < prob->m; k++) {
        ImagePtr band(vekMImageToImage(prob, 255, static_cast<int>(k)));
        const int top = vekMaximumValue(band.get());
        for (int p = 0; p < band->n; p++) {
            if (band->val[p] != top) band->val[p] = 0;
        }
        const ImagePtr largest(vekSelectLargestComp(band.get(), A.get()));
        const vekVoxel c = vekGeometricCenterVoxel(largest.get());
        // The running index restarts for every band and never passes the result's size: a
        // fractional radius makes the walk over more pixels per row than the result has.
        std::size_t next = 0;
        for (int y = static_cast<int>(static_cast<float>(c.y) - radius);
             static_cast<float>(y) <= static_cast<float>(c.y) + radius && next < capacity; y++) {
            for (int x = static_cast<int>(static_cast<float>(c.x) - radius);
                 static_cast<float>(x) <= static_cast<float>(c.x) + radius && next < capacity; x++) {
                if (x < 0 || y < 0 || x >= mimg->xsize || y >= mimg->ysize) continue;
                const float dx = static_cast<float>(x - c.x), dy = static_cast<float>(y - c.y);
                const bool inside = std::sqrt(dx * dx + dy * dy) <= radius;
                out->val[next][k] = inside ? mimg->val[vekMGetVoxelIndex(mimg, vekVoxel{x, y, 0, 0})][k] : 0.0f;
                next++;
            }
        }
    }
    return out.release();
}

} // extern "C"
