// Edge-preserving smoothing: weighted means whose weights fall with the value difference, directly
// over an adjacency relation, and the bilateral filter on a grid down-sampled in space and value.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "image/detail/ycbcr.hpp"
#include "vekColor.h"
#include "vekDialog.h"
#include "vekFiltering.h"

namespace vek::detail {
namespace {

// ---- Direct smoothing ----

// One spatial weight per displacement of A: (D - d2) / D over the whole image (D the sum of the
// squared lengths d2), 1 / (d2 + 1) in a region. A relation of the origin alone has D = 0 and
// weighs it 1.
Buffer<float> spatialWeights(const vekAdjRel *A, bool region, const char *fn) {
    Buffer<float> w(allocArray<float>(static_cast<std::size_t>(A->n), fn));
    double D = 0.0;
    for (int i = 0; i < A->n; i++) {
        const double d2 = double{1.0} * A->dx[i] * A->dx[i] + double{1.0} * A->dy[i] * A->dy[i] +
                          double{1.0} * A->dz[i] * A->dz[i];
        w[i] = static_cast<float>(d2);
        D += d2;
    }
    for (int i = 0; i < A->n; i++) {
        const float d2 = w[i];
        if (region) {
            w[i] = 1.0f / (d2 + 1.0f);
        } else {
            w[i] = D > 0.0 ? static_cast<float>((D - d2) / D) : 1.0f;
        }
    }
    return w;
}

vekImage *smooth(const vekImage *img, const vekImage *mask, const vekAdjRel *A, float sigma, const char *fn) {
    requireImage(img, fn);
    requireAdjRel(A, fn);
    if (mask != nullptr) requireSameDomain(img, mask, fn);
    requireFiniteArg(sigma, "Sigma", fn);
    ImagePtr out(vekCopyImage(img));
    const Buffer<float> spatial = spatialWeights(A, mask != nullptr, fn);
    const float scale = static_cast<float>(2.0 * static_cast<double>(sigma) * static_cast<double>(sigma));
    const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
    const bool colour = vekIsColorImage(img);
    const int *Y = img->val;
    const unsigned short *Cb = img->Cb, *Cr = img->Cr;
    const int *mk = mask != nullptr ? mask->val : nullptr;
    // exp(-0 / 0) would be NaN for a zero sigma: equal values weigh 1 whatever the scale.
    const auto range = [scale](float diff2) { return diff2 == 0.0f ? 1.0f : std::exp(-diff2 / scale); };
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        if (mk != nullptr && mk[p] == 0) return;
        float sw = 0.0f, sy = 0.0f, scb = 0.0f, scr = 0.0f;
        if (colour) {
            const float y0 = static_cast<float>(Y[p]), cb0 = Cb[p], cr0 = Cr[p];
            around.forEach([&](int q, int i) {
                const float dy = static_cast<float>(Y[q]) - y0, dcb = Cb[q] - cb0, dcr = Cr[q] - cr0;
                const float w = spatial[i] * range(dy * dy + dcb * dcb + dcr * dcr);
                sw += w;
                sy += w * static_cast<float>(Y[q]);
                scb += w * static_cast<float>(Cb[q]);
                scr += w * static_cast<float>(Cr[q]);
            });
        } else {
            const float y0 = static_cast<float>(Y[p]);
            around.forEach([&](int q, int i) {
                const float dy = static_cast<float>(Y[q]) - y0;
                const float w = spatial[i] * range(dy * dy);
                sw += w;
                sy += w * static_cast<float>(Y[q]);
            });
        }
        // No neighbour with any weight (a relation without the origin): the voxel keeps its value.
        if (!(sw > 0.0f)) return;
        out->val[p] = roundHalfAwayToInt(sy / sw);
        if (colour) {
            out->Cb[p] = static_cast<unsigned short>(roundHalfAwayToInt(scb / sw));
            out->Cr[p] = static_cast<unsigned short>(roundHalfAwayToInt(scr / sw));
        }
    });
    return out.release();
}

// ---- The bilateral grid ----

constexpr const char *kGridReporter = "vekFastBilateralFilter2D";

// A zeroed block of n floats aligned to 32 bytes, released with free().
struct AlignedFloats {
    float *p = nullptr;
    AlignedFloats(std::size_t n) {
        const std::size_t bytes = (n * sizeof(float) + 31) / 32 * 32;
        p = static_cast<float *>(std::aligned_alloc(32, bytes > 0 ? bytes : 32));
        if (p == nullptr) vekError("Memory alignment failed", kGridReporter);
        std::memset(p, 0, bytes);
    }
    ~AlignedFloats() { std::free(p); }
    AlignedFloats(const AlignedFloats &) = delete;
    AlignedFloats &operator=(const AlignedFloats &) = delete;
};

inline float unitClamp(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

void requireGridParameters(int s_sigma, float r_sigma, const char *fn) {
    if (s_sigma < 1) vekError("The spatial sigma must be at least 1 pixel, not %d", fn, s_sigma);
    requireFiniteArg(r_sigma, "Range sigma", fn);
    if (!(r_sigma > 0.0f)) vekError("The range sigma must be positive, not %g", fn, static_cast<double>(r_sigma));
}

// One pass of (1, 2, 1) / 4 along the axis whose neighbouring cells lie `stride` floats apart,
// into the cells 1 .. size - 2 of every axis (the others stay 0). Slices go to the threads.
void blurPass(const float *src, float *dst, std::int64_t rowCells, int sw, int sh, int sd, std::int64_t stride) {
    const std::int64_t cell = rowCells / sw, rowLen = rowCells, slice = rowLen * sh;
    const int nt = threadsFor(slice * sd);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int gz = 1; gz <= sd - 2; gz++) {
        for (int gy = 1; gy <= sh - 2; gy++) {
            const std::int64_t from = gz * slice + gy * rowLen + cell, to = gz * slice + gy * rowLen + (sw - 1) * cell;
            const float *s = src;
            float *d = dst;
            for (std::int64_t j = from; j < to; j++) d[j] = (s[j - stride] + 2.0f * s[j] + s[j + stride]) * 0.25f;
        }
    }
}

void bilateralGrid(const float *input, float *output, int width, int height, int c, int s, float r, const char *fn) {
    requireGridParameters(s, r, fn);
    if (width < 0 || height < 0 || c < 1) vekError("Invalid grid: %d x %d pixels of %d channels", fn, width, height, c);
    if (width == 0 || height == 0) return;
    const int sw = (width - 1) / s + 5, sh = (height - 1) / s + 5;
    const float inv = 1.0f / r;
    // A range sigma so small that the grid cannot be held fails as an allocation would.
    if (!(inv < 1e9f)) vekError("Memory alignment failed", kGridReporter);
    const int sd = static_cast<int>(inv) + 5;
    const std::int64_t rowCells = std::int64_t{sw} * c * 2;
    const double total = static_cast<double>(rowCells) * sh * sd;
    // The four buffers are written whole by the blur: a grid beyond the machine's memory would
    // be allocated lazily and then exhaust it, so it fails as an allocation would.
    if (4.0 * total * sizeof(float) > physicalMemoryBytes()) vekError("Memory alignment failed", kGridReporter);
    const auto cells = static_cast<std::size_t>(total);
    AlignedFloats splat(cells), bx(cells), by(cells), bz(cells);
    const std::int64_t rowLen = rowCells, slice = rowLen * sh;
    // Where each column and row lands: the nearest cell for the splat, the cell below and the
    // fraction above it for the slice (x / s is a real division in both).
    Buffer<int> colCell(allocArray<int>(static_cast<std::size_t>(width), fn)), rowCell(allocArray<int>(static_cast<std::size_t>(height), fn));
    Buffer<int> colBelow(allocArray<int>(static_cast<std::size_t>(width), fn)), rowBelow(allocArray<int>(static_cast<std::size_t>(height), fn));
    Buffer<float> colFrac(allocArray<float>(static_cast<std::size_t>(width), fn)), rowFrac(allocArray<float>(static_cast<std::size_t>(height), fn));
    const auto place = [s](int i, int &cell, int &below, float &frac) {
        const float q = static_cast<float>(i) / static_cast<float>(s);
        cell = static_cast<int>(q + 0.5f) + 2;
        const float f = q + 2.0f;
        below = static_cast<int>(f);
        frac = f - static_cast<float>(below);
    };
    for (int x = 0; x < width; x++) place(x, colCell[x], colBelow[x], colFrac[x]);
    for (int y = 0; y < height; y++) place(y, rowCell[y], rowBelow[y], rowFrac[y]);
    // Splat: the nearest cell of every pixel's position and of each channel's value. A grid row
    // gathers the image rows that land on it, so grid rows go to the threads while every cell
    // still receives its pixels in raster order, whatever the thread count.
    float *g = splat.p;
    const int ntSplat = threadsFor(std::int64_t{width} * height * c);
#pragma omp parallel for schedule(static) num_threads(ntSplat) if (ntSplat > 1)
    for (int gy = 0; gy < sh; gy++) {
        for (int y = 0; y < height; y++) {
            if (rowCell[y] != gy) continue;
            float *row = g + gy * rowLen;
            for (int x = 0; x < width; x++) {
                const float *px = input + (std::int64_t{y} * width + x) * c;
                float *base = row + std::int64_t{colCell[x]} * c * 2;
                for (int k = 0; k < c; k++) {
                    const float v = unitClamp(px[k]);
                    const int gz = static_cast<int>(v / r + 0.5f) + 2;
                    float *pair = base + gz * slice + 2 * k;
                    pair[0] += v;
                    pair[1] += 1.0f;
                }
            }
        }
    }
    blurPass(splat.p, bx.p, rowCells, sw, sh, sd, std::int64_t{c} * 2);
    blurPass(bx.p, by.p, rowCells, sw, sh, sd, rowLen);
    blurPass(by.p, bz.p, rowCells, sw, sh, sd, slice);
    // Slice: trilinear interpolation of value and weight at each pixel's real grid position.
    const float *b = bz.p;
    const int nt = threadsFor(std::int64_t{width} * height * c * 8);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int y = 0; y < height; y++) {
        const int iy = rowBelow[y];
        const float fy = rowFrac[y];
        for (int x = 0; x < width; x++) {
            const int ix = colBelow[x];
            const float fx = colFrac[x];
            const float *px = input + (std::int64_t{y} * width + x) * c;
            float *o = output + (std::int64_t{y} * width + x) * c;
            for (int k = 0; k < c; k++) {
                const float zf = unitClamp(px[k]) / r + 2.0f;
                const int iz = static_cast<int>(zf);
                const float fz = zf - static_cast<float>(iz);
                float value = 0.0f, weight = 0.0f;
                for (int dz = 0; dz < 2; dz++) {
                    const float wz = dz != 0 ? fz : 1.0f - fz;
                    for (int dy = 0; dy < 2; dy++) {
                        const float wy = dy != 0 ? fy : 1.0f - fy;
                        const float *row = b + (iz + dz) * slice + (iy + dy) * rowLen + std::int64_t{ix} * c * 2 + 2 * k;
                        const float w0 = (1.0f - fx) * wy * wz, w1 = fx * wy * wz;
                        value += w0 * row[0] + w1 * row[2 * c];
                        weight += w0 * row[1] + w1 * row[2 * c + 1];
                    }
                }
                o[k] = value / weight;
            }
        }
    }
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekSmoothImage(const vekImage *img, const vekAdjRel *A, float sigma) {
    return smooth(img, nullptr, A, sigma, "vekSmoothImage");
}

vekImage *vekSmoothImageInRegion(const vekImage *img, const vekImage *mask, const vekAdjRel *A, float sigma) {
    constexpr const char *fn = "vekSmoothImageInRegion";
    requireImage(mask, fn, "Mask");
    return smooth(img, mask, A, sigma, fn);
}

void vekFastBilateralFilter2DAux(const float *input, float *output, int width, int height, int c, int s_sigma,
                                 float r_sigma) {
    constexpr const char *fn = "vekFastBilateralFilter2DAux";
    requireArg(input, "Input", fn);
    requireArg(output, "Output", fn);
    bilateralGrid(input, output, width, height, c, s_sigma, r_sigma, fn);
}

vekImage *vekFastBilateralFilter2D(const vekImage *img, int s_sigma, float r_sigma) {
    constexpr const char *fn = "vekFastBilateralFilter2D";
    requireImage(img, fn);
    if (img->zsize > 1) vekError("Fast bilateral filtering is only defined for 2D images", fn);
    requireGridParameters(s_sigma, r_sigma, fn);
    const bool colour = vekIsColorImage(img);
    const int n = img->n, c = colour ? 3 : 1;
    // The grid's value axis spans 0..255 after the division by 255: wider values would need
    // another scale, so they are refused rather than saturated.
    for (int p = 0; p < n; p++) {
        const bool inside = img->val[p] >= 0 && img->val[p] <= 255 && (!colour || (img->Cb[p] <= 255 && img->Cr[p] <= 255));
        if (!inside) vekError("Fast bilateral filtering takes values from 0 to 255 (8-bit images)", fn);
    }
    Buffer<float> in(allocUninitializedArray<float>(static_cast<std::size_t>(n) * c + 1, fn));
    Buffer<float> res(allocUninitializedArray<float>(static_cast<std::size_t>(n) * c + 1, fn));
    const int nt = threadsFor(std::int64_t{n} * c);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        if (colour) {
            const vekColor rgb = vekYCbCrtoRGB(vekColor{{img->val[p], img->Cb[p], img->Cr[p]}, 0.0f}, 255);
            for (int k = 0; k < 3; k++) in[std::int64_t{p} * 3 + k] = static_cast<float>(rgb.val[k]) / 255.0f;
        } else {
            in[p] = static_cast<float>(img->val[p]) / 255.0f;
        }
    }
    bilateralGrid(in.get(), res.get(), img->xsize, img->ysize, c, s_sigma, r_sigma, fn);
    const auto level = [](float u) { return truncToInt(u * 255.0f); };
    if (!colour) {
        vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) out->val[p] = level(res[p]);
        return out;
    }
    vekImage *out = vekCreateColorImage(img->xsize, img->ysize, img->zsize, vekImageDepth(img));
    const StudioSwingFromRgb toYCbCr(255);
    for (int p = 0; p < n; p++) {
        const float *u = res.get() + std::int64_t{p} * 3;
        int y, cb, cr;
        toYCbCr(level(u[0]), level(u[1]), level(u[2]), y, cb, cr);
        out->val[p] = y;
        out->Cb[p] = static_cast<unsigned short>(cb);
        out->Cr[p] = static_cast<unsigned short>(cr);
    }
    return out;
}

vekMImage *vekFastMBilateralFilter2D(const vekMImage *img, int s_sigma, float r_sigma) {
    constexpr const char *fn = "vekFastMBilateralFilter2D";
    requireMImage(img, fn);
    if (img->zsize > 1) vekError("Fast bilateral filtering is only defined for 2D images", fn);
    requireGridParameters(s_sigma, r_sigma, fn);
    // Each band is scaled by its range over the whole image.
    requireFiniteBands(img, fn);
    const std::int64_t n = voxelsOf(img);
    const int m = bandsOf(img);
    MImagePtr out(createMImageLike(img, m, fn));
    if (n == 0 || m == 0) return out.release();
    const float *val = img->data->val;
    Buffer<float> lo(allocArray<float>(static_cast<std::size_t>(m), fn)), hi(allocArray<float>(static_cast<std::size_t>(m), fn));
    for (int b = 0; b < m; b++) lo[b] = hi[b] = val[b];
    for (std::int64_t p = 0; p < n; p++) {
        for (int b = 0; b < m; b++) {
            lo[b] = std::min(lo[b], val[p * m + b]);
            hi[b] = std::max(hi[b], val[p * m + b]);
        }
    }
    // Each band spans [0, 1] on the grid; a constant band has no span and sits at 0.
    Buffer<float> in(allocUninitializedArray<float>(static_cast<std::size_t>(n * m), fn));
    for (std::int64_t p = 0; p < n; p++) {
        for (int b = 0; b < m; b++) {
            const float span = hi[b] - lo[b];
            in[p * m + b] = span > 0.0f ? (val[p * m + b] - lo[b]) / span : 0.0f;
        }
    }
    float *res = out->data->val;
    bilateralGrid(in.get(), res, img->xsize, img->ysize, m, s_sigma, r_sigma, fn);
    for (std::int64_t p = 0; p < n; p++) {
        for (int b = 0; b < m; b++) res[p * m + b] = (hi[b] - lo[b]) * res[p * m + b] + lo[b];
    }
    return out.release();
}

} // extern "C"
