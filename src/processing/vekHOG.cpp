// Histograms of oriented gradients of 2-D images: per-cell orientation histograms, normalised over
// overlapping blocks of cells.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/detail/memory.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/mimage.hpp"
#include "vekDescriptors.h"
#include "vekDialog.h"
#include "vekMImage.h"

namespace vek::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Guards the divisions in the functions below: a zero cell size or bin count would divide by zero,
// and a count that does not divide 360 would break the match between a bin's centre and its index.
void requireHog(const vekHog *hog, const char *function) {
    requireArg(hog, "HOG", function);
    if (hog->cellSize.x < 1 || hog->cellSize.y < 1 || hog->blockSize.x < 1 || hog->blockSize.y < 1 ||
        hog->nbins < 1 || 360 % hog->nbins != 0)
        vekError("HOG is inconsistent: cells %d x %d, blocks %d x %d, %d bins", function, hog->cellSize.x,
                 hog->cellSize.y, hog->blockSize.x, hog->blockSize.y, hog->nbins);
}

// Rounding half away from zero of a float quotient.
int roundHalfAway(float v) { return static_cast<int>(v < 0.0f ? v - 0.5f : v + 0.5f); }

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// The arguments are checked before the allocation, so a rejected call has nothing to release. The
// caller owns the result and hands it to vekDestroyHog.
vekHog *vekCreateHog2D(int cellSize, int blockSize, int blockStride, int nbins) {
    (void)blockStride;
    const char *fn = "vekCreateHog2D";
    if (cellSize < 1) vekError("Invalid cell size: %d", fn, cellSize);
    if (blockSize < 1) vekError("Invalid block size: %d", fn, blockSize);
    // Bins of 360 / nbins degrees must tile the circle: other counts give bin indices past nbins.
    if (nbins < 1 || 360 % nbins != 0) vekError("Invalid number of bins: %d (a divisor of 360 is required)", fn, nbins);
    vekHog *hog = allocArray<vekHog>(1, fn);
    hog->cellSize = vekVoxel{cellSize, cellSize, 0, 0};
    hog->blockSize = vekVoxel{blockSize, blockSize, 0, 0};
    hog->blockStride = vekVoxel{1, 1, 0, 0};
    hog->nbins = nbins;
    return hog;
}

// Takes the address of the caller's pointer so that it can be cleared: a second call then frees a
// null pointer, which does nothing.
void vekDestroyHog(vekHog **hog) {
    if (hog == nullptr) return;
    std::free(*hog);
    *hog = nullptr;
}

// Rounding pixel / cell size finds the nearest cell corner, and the four centres lie half a cell
// to either side of it. With cells of 8, x = 10 gives 1.25, corner 1, centres 4 and 12; x = 2
// gives corner 0, centres -4 and 4, so a centre can fall outside the image. The output must have
// room for four voxels.
void vekHogComputeClosestCellCenters(const vekHog *hog, vekVoxel pixel, vekVoxel *out) {
    const char *fn = "vekHogComputeClosestCellCenters";
    requireHog(hog, fn);
    requireArg(out, "Output", fn);
    const float csx = static_cast<float>(hog->cellSize.x), csy = static_cast<float>(hog->cellSize.y);
    const int cx = roundHalfAway(static_cast<float>(pixel.x) / csx);
    const int cy = roundHalfAway(static_cast<float>(pixel.y) / csy);
    // The cast truncates toward zero, so odd cell sizes lose the half: with cells of 5, corner 0
    // gives -2 and 2.
    const auto at = [&](float kx, float ky) {
        return vekVoxel{static_cast<int>(csx * (static_cast<float>(cx) + kx)),
                        static_cast<int>(csy * (static_cast<float>(cy) + ky)), 0, 0};
    };
    out[0] = at(-0.5f, -0.5f);
    out[1] = at(0.5f, -0.5f);
    out[2] = at(-0.5f, 0.5f);
    out[3] = at(0.5f, 0.5f);
}

// Bin centres lie at odd multiples of half a bin width, and rounding angle / w finds the bin edge
// between the two nearest. With 9 bins w is 40: an angle of 50 gives edge 1, centres 20 and 60.
// Angles are expected in degrees from 0 to 360.
int vekHogClosestOrientationBins(const vekHog *hog, float angle, float *out) {
    const char *fn = "vekHogClosestOrientationBins";
    requireHog(hog, fn);
    requireArg(out, "Output", fn);
    const float w = 360.0f / static_cast<float>(hog->nbins);
    const int r = roundHalfAway(angle / w);
    float lower = static_cast<float>(r) * w - w / 2, upper = static_cast<float>(r) * w + w / 2;
    // Centres wrap around the circle: with 9 bins, an angle of 10 gives -20, stored as 340, and an
    // angle of 350 gives 380, stored as 20.
    if (lower < 0) lower = 360.0f - w / 2;
    if (upper > 360) upper = w / 2;
    out[0] = lower;
    out[1] = upper;
    // This is the edge number, which reaches nbins near 360 degrees, so it must not be used as a
    // bin index; vekExtractHOG2D derives indices from the centres instead.
    return r;
}

// Gradient votes first fill one raw histogram per cell, then blocks of cells are normalised and
// averaged into the result. Values are stored cell by cell in raster order, nbins together: with 8
// cells per row and 9 bins, cell (2, 1) is cell 10 and owns values 90 to 98. The caller owns the
// result.
vekFeatures *vekExtractHOG2D(const vekHog *hog, const vekImage *img) {
    const char *fn = "vekExtractHOG2D";
    requireHog(hog, fn);
    requireImage(img, fn);
    const int csx = hog->cellSize.x, csy = hog->cellSize.y, nbins = hog->nbins;
    // Only whole cells count: a width of 70 with cells of 8 gives 8 cells, and the last 6 columns
    // cast no votes.
    const int ncx = img->xsize / csx, ncy = img->ysize / csy, ncells = ncx * ncy;
    const std::size_t nvalues = static_cast<std::size_t>(ncells) * static_cast<std::size_t>(nbins);
    if (nvalues > INT_MAX) vekError("Cannot allocate memory space", fn);
    vekFeatures *out = vekCreateFeatures(static_cast<int>(nvalues));
    // An image smaller than one cell on either axis ends here with no values.
    if (ncells == 0) return out;
    Buffer<float> hist(allocArray<float>(nvalues, fn));
    {
        AdjRelPtr A(vekCircular(5.0f));
        MImagePtr grad(vekGradientVector(img, nullptr, A.get()));
        // Exact, since nbins divides 360, so dividing a bin centre by W and truncating gives its
        // index: 340 / 40 is bin 8.
        const int W = 360 / nbins;
        // Votes in cell order, then the cell's pixels in raster order: the float sums depend on it.
        for (int cy = 0; cy < ncy; cy++) {
            for (int cx = 0; cx < ncx; cx++) {
                for (int y = cy * csy; y < (cy + 1) * csy; y++) {
                    for (int x = cx * csx; x < (cx + 1) * csx; x++) {
                        const float *g = grad->val[x + img->tby[y]];
                        const float m = std::sqrt(g[0] * g[0] + g[1] * g[1]);
                        // Written as a negation so that a NaN magnitude is skipped along with
                        // zero.
                        if (!(m > 0)) continue;
                        // Adding pi moves atan2's range to 0 to 360 degrees, as the bin lookup
                        // expects: a gradient along +x gives 180, one along +y gives 270.
                        const auto angle = static_cast<float>(
                            (std::atan2(static_cast<double>(g[1]), static_cast<double>(g[0])) + kPi) *
                            57.29577951308232);
                        vekVoxel centre[4];
                        float bins[2];
                        vekHogComputeClosestCellCenters(hog, vekVoxel{x, y, 0, 0}, centre);
                        vekHogClosestOrientationBins(hog, angle, bins);
                        for (const vekVoxel &c : centre) {
                            const int index = (c.y / csy) * ncx + c.x / csx;
                            if (index < 0 || index >= ncells) continue;
                            const float s = static_cast<float>(std::abs(c.x - x)) * m / static_cast<float>(csx) *
                                            static_cast<float>(std::abs(c.y - y)) / static_cast<float>(csy);
                            float *h = hist.get() + static_cast<std::size_t>(index) * nbins;
                            h[static_cast<int>(bins[0] / static_cast<float>(W))] +=
                                s * std::fabs(bins[0] - angle) / static_cast<float>(W);
                            h[static_cast<int>(bins[1] / static_cast<float>(W))] +=
                                s * std::fabs(bins[1] - angle) / static_cast<float>(W);
                        }
                    }
                }
            }
        }
    }
    // Blocks at every cell (stride 1), cut at the right and bottom; each cell keeps the mean of its
    // normalised histograms.
    Buffer<int> blocks(allocArray<int>(static_cast<std::size_t>(ncells), fn));
    for (int bx = 0; bx < ncx; bx++) {
        for (int by = 0; by < ncy; by++) {
            // With 8 cells per row and blocks of 2, the block at bx = 7 is one cell wide.
            const int xe = std::min(ncx, bx + hog->blockSize.x), ye = std::min(ncy, by + hog->blockSize.y);
            double sum = 0;
            for (int cy = by; cy < ye; cy++)
                for (int cx = bx; cx < xe; cx++)
                    for (int k = 0; k < nbins; k++) {
                        const double v = hist[static_cast<std::size_t>(cx + cy * ncx) * nbins + k];
                        sum += v * v;
                    }
            // The small term keeps the division finite when every histogram in the block is zero.
            const double norm = std::sqrt(sum) + 1e-7;
            for (int cy = by; cy < ye; cy++) {
                for (int cx = bx; cx < xe; cx++) {
                    const std::size_t base = static_cast<std::size_t>(cx + cy * ncx) * nbins;
                    // Counts the blocks covering the cell; with 2 x 2 blocks an interior cell
                    // reaches 4, the cell at (0, 0) only 1. The block starting at a cell covers
                    // it, so the count is at least 1 and the final division is never by zero.
                    blocks[cx + cy * ncx]++;
                    for (int k = 0; k < nbins; k++)
                        out->val[base + k] = static_cast<float>(out->val[base + k] + hist[base + k] / norm);
                }
            }
        }
    }
    for (int c = 0; c < ncells; c++) {
        for (int k = 0; k < nbins; k++) out->val[static_cast<std::size_t>(c) * nbins + k] /= static_cast<float>(blocks[c]);
    }
    return out;
}

} // extern "C"
