// Basins, gradients and border probabilities of multiband images, and the seed samplers that place
// about a requested number of seeds inside a mask.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/basins.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/imagefile.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekCommon.h"
#include "vekImageRegions.h"
#include "vekMImage.h"

namespace vek::detail {
namespace {

// Starting value for the running minimum and, negated, the maximum in vekMImageGradient and
// vekNormalizedShannonEntropy.
constexpr float kFloatMax = 3.4028235e38f;

// Decides between circular and spherical adjacency, between the two grid layouts, and between four
// and eight regions.
bool is2D(const vekMImage *img) { return img->zsize == 1; }

// Rounding half away from zero of a non-negative or negative sum.
inline int roundHalfAway(double v) { return static_cast<int>(v < 0.0 ? v - 0.5 : v + 0.5); }

// The basins sums of every voxel (double), the kernel of vekMImageBasins.
vekImage *basinsOf(const vekMImage *img, const vekAdjRel *A, const char *function) {
    // One weight per displacement, indexed by the same i that the neighbour loop passes along with
    // q.
    const Buffer<float> w = basinsWeights(A, function);
    const Neighborhood nb = neighborhoodOf(A, img, function);
    ImagePtr out(vekCreateImage(img->xsize, img->ysize, img->zsize));
    const int m = bandsOf(img);
    float *const *val = img->val;
    int *res = out->val;
    // Each visit reads the input and writes only res[p], so the result does not depend on the
    // order of the voxels.
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        const float *vp = val[p];
        double s = 0.0;
        around.forEach([&](int q, int i) {
            const float *vq = val[q];
            double d = 0.0;
            // Distance between two voxels is the sum of absolute band differences. For (10, 20)
            // and (13, 18) it is 5, which at weight 0.5 adds 2.5 to the sum.
            for (int b = 0; b < m; b++) d += std::fabs(vq[b] - vp[b]);
            s += w[i] * d;
        });
        res[p] = roundHalfAway(s);
    });
    return out.release();
}

// Border (region) probability: the basins over A scaled to 0..100 (100 minus that). Without any
// basins (a constant image) nothing is a border: 0 everywhere, and every voxel is region (100).
vekImage *probabilityImage(const vekMImage *mimg, bool region, const char *function) {
    AdjRelPtr A(is2D(mimg) ? vekCircular(region ? 1.4142135f : 1.5f) : vekSpheric(1.7320508f));
    ImagePtr B(basinsOf(mimg, A.get(), function));
    // The maximum is taken before the loop below overwrites the same image, and only when there is
    // a voxel to take it from.
    const int M = B->n > 0 ? vekMaximumValue(B.get()) : 0;
    int *v = B->val;
    const long n = B->n;
    if (M == 0) {
        std::fill(v, v + n, region ? 100 : 0);
        return B.release();
    }
    const float fm = static_cast<float>(M);
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++) {
        // With M = 50, a basins value of 20 gives border probability 40 and region probability 60.
        // The later cast drops the fraction, so 2 out of 3 gives 66.
        const float f = region ? static_cast<float>(M - v[p]) / fm : static_cast<float>(v[p]) / fm;
        v[p] = static_cast<int>(static_cast<double>(f) * 100.0);
    }
    return B.release();
}

// Uses the same test as the draws in randomSeeds, where a negative mask value counts as outside.
long countPositive(const vekImage *mask) {
    long c = 0;
    for (int p = 0; p < mask->n; p++) c += mask->val[p] > 0;
    return c;
}

// Uses the same test as gridSeeds, where any nonzero mask value, even a negative one, counts as
// inside.
long countNonzero(const vekImage *mask) {
    long c = 0;
    for (int p = 0; p < mask->n; p++) c += mask->val[p] != 0;
    return c;
}

// First voxel and side lengths of the mask's bounding box; the samplers derive their spacing from
// the lengths.
struct Box {
    vekVoxel begin;
    int xs, ys, zs;
};

Box maskBox(const vekImage *mask) {
    const vekBoundingBox bb = vekMinBoundingBox(mask, nullptr);
    // The end voxel belongs to the box, hence the + 1: x from 3 to 7 is a length of 5.
    return Box{bb.begin, bb.end.x - bb.begin.x + 1, bb.end.y - bb.begin.y + 1, bb.end.z - bb.begin.z + 1};
}

// True when some displacement i >= 1 of A leads from u to a seed inside the domain.
bool nearSeed(const vekImage *seeds, const vekAdjRel *A, vekVoxel u) {
    // Displacement 0 is skipped, so the voxel itself is not examined here; randomSeeds tests it
    // separately.
    for (int i = 1; i < A->n; i++) {
        const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
        // Validity must be tested first, since the index of a voxel outside the domain must not be
        // used for reading.
        if (vekValidVoxel(seeds, v) && seeds->val[vekGetVoxelIndex(seeds, v)] != 0) return true;
    }
    return false;
}

// The random samplers: draws of voxel indices until nsamples seeds at the spacing of the mask's box
// are placed or 100 * nsamples counted draws are spent. `border`, when given, is consumed in place:
// a draw on a voxel of positive border probability lowers it by one and is not counted.
vekImage *randomSeeds(const vekMImage *img, const vekImage *mask, int nsamples, vekImage *border) {
    ImagePtr seeds(vekCreateImage(img->xsize, img->ysize, img->zsize));
    // Draws outside the mask are not counted, so a mask without positive voxels would never let the
    // drawing end: it gives no seeds.
    if (nsamples <= 0 || countPositive(mask) == 0) return seeds.release();
    const Box box = maskBox(mask);
    int N = nsamples;
    AdjRelPtr A;
    if (is2D(img)) {
        const float sq = std::sqrt(static_cast<float>(N));
        // The radius is half the mean grid spacing. A box of 100 x 60 with 25 samples has spacings
        // of 20 and 12, hence a radius of 8.
        A.reset(vekCircular((static_cast<float>(box.xs) / sq + static_cast<float>(box.ys) / sq) * 0.5f * 0.5f));
    } else {
        const auto c = static_cast<float>(std::pow(static_cast<double>(N), 1.0 / 3.0));
        // The same rule in three dimensions: a box of side 30 with 27 samples has spacing 10 and
        // radius 5.
        A.reset(vekSpheric(((box.xs / c + box.ys / c + box.zs / c) / 3.0f) * 0.5f));
    }
    const int n = seeds->n;
    // Bounds the search when the mask is too crowded for all the seeds at this spacing; fewer than
    // nsamples may then be returned.
    long budget = 100L * N;
    while (N > 0 && budget > 0) {
        const int r = vekRandomInteger(0, n - 1);
        if (mask->val[r] <= 0) continue;
        // A voxel of border probability 40 has to be drawn 40 times before a later draw can make
        // it a seed, which favours voxels away from borders. These draws need no budget, as each
        // one uses up part of a finite total.
        if (border != nullptr && border->val[r] > 0) {
            border->val[r]--;
            continue;
        }
        budget--;
        // A draw that hits a seed or falls too close to one still costs budget, because the
        // decrement comes first.
        if (seeds->val[r] != 0 || nearSeed(seeds.get(), A.get(), vekGetVoxelCoord(seeds.get(), r))) continue;
        seeds->val[r] = 1;
        N--;
    }
    return seeds.release();
}

// Shares of nsamples among the regions of entropies e (sum E), rounded, at least 1 each.
int shareOf(float e, float E, int nsamples, int R) {
    // With entropy 0.5 out of a total of 2 and 50 samples, the share is 12.5, rounded to 13. When
    // all entropies are 0 the samples are split evenly. Shares are rounded separately, so their
    // sum can differ from nsamples.
    const float f = E != 0.0f ? e / E * static_cast<float>(nsamples) : static_cast<float>(nsamples) / static_cast<float>(R);
    const int s = roundHalfAway(f);
    return s == 0 ? 1 : s;
}

// The quadrants (octants) of the domain: region r = 4 * zi + 2 * yi + xi covers, along each axis of
// size S, 0..S/2-1 for index 0 and S/2..S-1 for index 1.
struct Region {
    // Origin of the region in the parent domain and its side lengths. Adding the origin to a local
    // coordinate gives the parent coordinate.
    int x0, y0, z0, xs, ys, zs;
};

std::vector<Region> regionsOf(const vekMImage *img) {
    const int nz = is2D(img) ? 1 : 2;
    std::vector<Region> out;
    // An odd size gives the extra voxel to the second half: S = 5 yields 0..1 and 2..4, so the
    // halves cover the axis without overlapping.
    const auto half = [](int S, int i, int &o, int &len) {
        o = i == 0 ? 0 : S / 2;
        len = i == 0 ? S / 2 : S - S / 2;
    };
    for (int zi = 0; zi < nz; zi++)
        for (int yi = 0; yi < 2; yi++)
            for (int xi = 0; xi < 2; xi++) {
                Region r{};
                half(img->xsize, xi, r.x0, r.xs);
                half(img->ysize, yi, r.y0, r.ys);
                // A flat image is not split along z; its regions keep the full depth of 1.
                if (nz == 1) {
                    r.z0 = 0;
                    r.zs = img->zsize;
                } else {
                    half(img->zsize, zi, r.z0, r.zs);
                }
                out.push_back(r);
            }
    return out;
}

// Entropy of the first band alone; the other bands have no influence on how samples are shared
// out. The values are copied because the region is not contiguous in the image, while the entropy
// function takes a plain array.
float regionEntropy(const vekMImage *img, const Region &r) {
    std::vector<float> v;
    v.reserve(static_cast<std::size_t>(r.xs) * r.ys * r.zs);
    for (int z = 0; z < r.zs; z++)
        for (int y = 0; y < r.ys; y++)
            for (int x = 0; x < r.xs; x++) v.push_back(img->val[(r.x0 + x) + img->tby[r.y0 + y] + img->tbz[r.z0 + z]][0]);
    return vekNormalizedShannonEntropy(v.data(), static_cast<int>(v.size()));
}

// Grid sampling of a checked image and mask: grid points of the mask's box, each moved to its
// neighbour of lowest border probability.
vekImage *gridSeeds(const vekMImage *img, const vekImage *mask, int nsamples, const char *function) {
    ImagePtr seeds(vekCreateImage(img->xsize, img->ysize, img->zsize));
    // Without mask voxels there is no box to lay a grid over, and without samples no step.
    if (nsamples <= 0 || countNonzero(mask) == 0) return seeds.release();
    // Computed over the whole image that was passed in, so in mixedSampling the probabilities are
    // scaled to the maximum of each region, not of the full domain.
    ImagePtr P(probabilityImage(img, false, function));
    const Box box = maskBox(mask);
    const int N = nsamples;
    const int *mk = mask->val;
    const int *pv = P->val;
    int *sv = seeds->val;
    AdjRelPtr A(is2D(img) ? vekCircular(1.4142135f) : vekSpheric(1.7320508f));
    // Puts one seed at the grid point or at a better neighbour; a grid point outside the mask
    // gives none. A neighbour must be in the mask, unseeded and strictly below the best so far, so
    // on a tie the earlier candidate stays. If the grid point already is a seed and no neighbour
    // beats it, it is set again and the total falls short by one.
    const auto place = [&](vekVoxel u) {
        const int p = vekGetVoxelIndex(seeds.get(), u);
        if (mk[p] == 0) return;
        int best = p;
        for (int i = 1; i < A->n; i++) {
            const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
            if (!vekValidVoxel(seeds.get(), v)) continue;
            const int q = vekGetVoxelIndex(seeds.get(), v);
            if (pv[q] < pv[best] && sv[q] == 0 && mk[q] != 0) best = q;
        }
        sv[best] = 1;
    };
    if (is2D(img)) {
        // The step is the side of the square each sample would own, plus a half. A 100 x 100 box
        // with 25 samples gives s = 20.51.
        const auto s = static_cast<float>(
            std::sqrt(static_cast<double>(static_cast<float>(box.xs * box.ys) / static_cast<float>(N) + 0.5f)) + 0.5);
        const float h = 0.5f * s;
        // Starts half a step in, so the grid is not pressed against the near edge of the box.
        const int o = h < 1.0f ? 1 : static_cast<int>(h);
        // Each position is truncated after the step is added: with s = 20.51 and o = 10 the
        // sequence is 10, 30, 50, 70, 90, five per axis. The step stays above 1.2 because of the
        // two halves added to it, so the loop always advances.
        for (int y = o; y < box.ys; y = static_cast<int>(static_cast<float>(y) + s))
            for (int x = o; x < box.xs; x = static_cast<int>(static_cast<float>(x) + s))
                place(vekVoxel{box.begin.x + x, box.begin.y + y, 0, 0});
    } else {
        // Same idea with the side of a cube. A box of side 40 with 64 samples gives s = 10.50 and
        // h = 5.25.
        const float s = static_cast<float>(std::cbrt(static_cast<double>(
                            static_cast<float>(box.xs * box.ys * box.zs) / static_cast<float>(N) + 0.5f))) +
                        0.5f;
        float h = 0.5f * s;
        int o;
        if (h < 1.0f) {
            // The margin is raised along with the starting offset, because the loops also use h to
            // stop short of the far faces.
            h = 1.0f;
            o = 1;
        } else {
            o = static_cast<int>(h);
        }
        // Unlike the flat case, points closer than h to the far face are left out. With s = 10.50
        // in a box of side 40 the limit is 34.75, so each axis gets 5, 15 and 25.
        for (int z = o; static_cast<float>(z) < static_cast<float>(box.zs) - h; z = static_cast<int>(static_cast<float>(z) + s))
            for (int y = o; static_cast<float>(y) < static_cast<float>(box.ys) - h;
                 y = static_cast<int>(static_cast<float>(y) + s))
                for (int x = o; static_cast<float>(x) < static_cast<float>(box.xs) - h;
                     x = static_cast<int>(static_cast<float>(x) + s))
                    place(vekVoxel{box.begin.x + x, box.begin.y + y, box.begin.z + z, 0});
    }
    return seeds.release();
}

// As the second-stage test it sends every region to the grid sampler. Passing it to the nested
// mixedSampling call limits the recursion to one further level.
bool gridOnly(float, float) { return false; }

// Samples every region with its share (by the second stage when `second` says so, by grid
// otherwise) and sets the seeds in a seed image of the whole domain.
vekImage *mixedSampling(const vekMImage *img, const vekImage *mask, int nsamples, bool (*secondStage)(float, float),
                        const char *function) {
    const std::vector<Region> regions = regionsOf(img);
    const int R = static_cast<int>(regions.size());
    std::vector<float> e(regions.size());
    float E = 0.0f;
    for (int r = 0; r < R; r++) {
        e[r] = regionEntropy(img, regions[r]);
        E += e[r];
    }
    const float mean = E / static_cast<float>(R);
    float ss = 0.0f;
    for (int r = 0; r < R; r++) ss += (e[r] - mean) * (e[r] - mean);
    // The threshold is the mean plus the sample standard deviation of the entropies. For 0.2, 0.2,
    // 0.2 and 0.6 the mean is 0.3 and the deviation 0.2, so T = 0.5 and only the last region
    // exceeds it. There are four or eight regions, so R - 1 is never 0.
    const float T = mean + std::sqrt(ss / static_cast<float>(R - 1));

    ImagePtr seeds(vekCreateImage(img->xsize, img->ysize, img->zsize));
    const int m = bandsOf(img);
    for (int r = 0; r < R; r++) {
        const Region &g = regions[r];
        const int share = shareOf(e[r], E, nsamples, R);
        // The region is copied into an image of its own, so the samplers can work on it as a
        // complete domain. Neighbours across the region's edge therefore play no part in its
        // border probabilities.
        MImagePtr sub(createMImage(g.xs, g.ys, g.zs, m, function));
        ImagePtr subMask(vekCreateImage(g.xs, g.ys, g.zs));
        for (int z = 0; z < g.zs; z++)
            for (int y = 0; y < g.ys; y++)
                for (int x = 0; x < g.xs; x++) {
                    // p indexes the parent through the region's origin, q the copy through its own
                    // row tables; the two layouts differ because the sizes do.
                    const int p = (g.x0 + x) + img->tby[g.y0 + y] + img->tbz[g.z0 + z];
                    const int q = x + sub->tby[y] + sub->tbz[z];
                    std::memcpy(sub->val[q], img->val[p], static_cast<std::size_t>(m) * sizeof(float));
                    // Reduced to 0 or 1, so any nonzero mask value, negative ones included, stays
                    // inside the mask.
                    subMask->val[q] = mask->val[p] != 0 ? 1 : 0;
                }
        // A region that passes the test is split again, with its share divided among its own parts
        // by their entropies; any other region gets one grid.
        ImagePtr found(secondStage(e[r], T)
                           ? mixedSampling(sub.get(), subMask.get(), share, gridOnly, function)
                           : gridSeeds(sub.get(), subMask.get(), share, function));
        for (int z = 0; z < g.zs; z++)
            for (int y = 0; y < g.ys; y++)
                for (int x = 0; x < g.xs; x++) {
                    if (found->val[x + found->tby[y] + found->tbz[z]] != 0) {
                        // Translates the seed back to parent coordinates. Regions do not overlap,
                        // so two of them never mark the same voxel.
                        seeds->val[(g.x0 + x) + seeds->tby[g.y0 + y] + seeds->tbz[g.z0 + z]] = 1;
                    }
                }
    }
    return seeds.release();
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekMImageBasins(const vekMImage *img, const vekAdjRel *A) {
    requireMImage(img, "vekMImageBasins");
    requireAdjRel(A, "vekMImageBasins");
    requireFiniteBands(img, "vekMImageBasins");
    return basinsOf(img, A, "vekMImageBasins");
}

// Per voxel, takes the root of the squared differences over all neighbours and bands, divided by
// the size of A, then stretches the results to 0..Imax. With gradients from 2 to 6 and Imax = 255,
// a gradient of 4 becomes 127.5 and is rounded to 128.
vekImage *vekMImageGradient(const vekMImage *img, const vekAdjRel *A, int Imax) {
    constexpr const char *fn = "vekMImageGradient";
    requireMImage(img, fn);
    requireAdjRel(A, fn);
    requireVoxelsAndBands(img, fn);
    requireFiniteBands(img, fn);
    const long n = voxelsOf(img);
    Buffer<float> g(allocArray<float>(static_cast<std::size_t>(n), fn));
    const int k = A->n, m = bandsOf(img);
    if (k >= 2) {
        const Neighborhood nb = neighborhoodOf(A, img, fn);
        float *const *val = img->val;
        float *gv = g.get();
        nb.forEachVoxel(true, [&](int p, const auto &around) {
            const float *vp = val[p];
            float s = 0.0f;
            around.forEach([&](int q) {
                for (int b = 0; b < m; b++) {
                    const float d = val[q][b] - vp[b];
                    s += d * d;
                }
            });
            // k is the full size of A, origin included. With five displacements and neighbour
            // differences of 3, 4, 0 and 0, the value is 5 / 5 = 1.
            gv[p] = std::sqrt(s) / static_cast<float>(k);
        });
    }
    float mn = kFloatMax, mx = -kFloatMax;
    for (long p = 0; p < n; p++) {
        mn = std::min(mn, g[p]);
        mx = std::max(mx, g[p]);
    }
    ImagePtr out(vekCreateImage(img->xsize, img->ysize, img->zsize));
    // Equal gradients everywhere have no range to stretch: the result is 0.
    if (mx > mn) {
        int *res = out->val;
        const float range = mx - mn;
        const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (long p = 0; p < n; p++) res[p] = roundHalfAway((g[p] - mn) * static_cast<float>(Imax) / range);
    }
    return out.release();
}

// Sums over the neighbours the unit vector towards each one times the difference in value, so the
// result points towards rising values. On a ramp growing by 3 per step in x, the left and right
// neighbours each add 3 to the first band, giving 6. Flat images get two bands, volumes three.
vekMImage *vekGradientVector(const vekImage *img, const vekImage *mask, const vekAdjRel *A) {
    constexpr const char *fn = "vekGradientVector";
    requireImage(img, fn);
    requireImageOrNull(mask, fn, "Mask");
    requireAdjRel(A, fn);
    if (mask != nullptr) vekVerifyImageDomains(img, mask, fn);
    const bool is3D = img->zsize > 1;
    MImagePtr out(createMImage(img->xsize, img->ysize, img->zsize, is3D ? 3 : 2, fn));
    const int k = A->n;
    Buffer<float> ux(allocArray<float>(static_cast<std::size_t>(k), fn));
    Buffer<float> uy(allocArray<float>(static_cast<std::size_t>(k), fn));
    Buffer<float> uz(allocArray<float>(static_cast<std::size_t>(k), fn));
    // Starts at 1 because the origin has length 0 and cannot be normalised.
    for (int i = 1; i < k; i++) {
        const float len = std::sqrt(static_cast<float>(A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]));
        ux[i] = static_cast<float>(A->dx[i]) / len;
        uy[i] = static_cast<float>(A->dy[i]) / len;
        uz[i] = static_cast<float>(A->dz[i]) / len;
    }
    const Neighborhood nb = neighborhoodOf(A, img, fn);
    const int *val = img->val;
    const int *mk = mask != nullptr ? mask->val : nullptr;
    float *const *res = out->val;
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        // Voxels outside the mask keep the values the image was created with. The sums below start
        // from those values too, so they rely on the new image being zeroed.
        if (mk != nullptr && mk[p] == 0) return;
        float *row = res[p];
        around.forEach([&](int q, int i) {
            // Subtracting in 64 bits avoids the int overflow that two large values of opposite
            // sign would cause.
            const auto d = static_cast<float>(std::int64_t{val[q]} - val[p]);
            row[0] += ux[i] * d;
            row[1] += uy[i] * d;
            if (is3D) row[2] += uz[i] * d;
        });
    });
    return out.release();
}

vekImage *vekBorderProbImage(const vekMImage *mimg) {
    requireMImage(mimg, "vekBorderProbImage");
    requireFiniteBands(mimg, "vekBorderProbImage");
    return probabilityImage(mimg, false, "vekBorderProbImage");
}

vekImage *vekRegionProbImage(const vekMImage *mimg) {
    requireMImage(mimg, "vekRegionProbImage");
    requireFiniteBands(mimg, "vekRegionProbImage");
    return probabilityImage(mimg, true, "vekRegionProbImage");
}

// Gives every voxel 100, the value vekRegionProbImage yields for a constant image. The bands are
// never read, so they are not checked for finite values.
vekImage *vekUniformProbImage(const vekMImage *mimg) {
    requireMImage(mimg, "vekUniformProbImage");
    ImagePtr out(vekCreateImage(mimg->xsize, mimg->ysize, mimg->zsize));
    vekSetImage(out.get(), 100);
    return out.release();
}

// Passing no border image makes every draw inside the mask count against the budget. Only the
// domain of img matters here, not its values.
vekImage *vekSelectNSamplesFromMask(const vekMImage *img, const vekImage *mask1, int nsamples) {
    requireMImage(img, "vekSelectNSamplesFromMask");
    requireImage(mask1, "vekSelectNSamplesFromMask", "Mask");
    requireSameDomain(img, mask1, "vekSelectNSamplesFromMask");
    return randomSeeds(img, mask1, nsamples, nullptr);
}

vekImage *vekSelectNonBorderVoxels(const vekMImage *mimg, const vekImage *mask, int nsamples) {
    requireMImage(mimg, "vekSelectNonBorderVoxels");
    requireImage(mask, "vekSelectNonBorderVoxels", "Mask");
    requireSameDomain(mimg, mask, "vekSelectNonBorderVoxels");
    requireFiniteBands(mimg, "vekSelectNonBorderVoxels");
    // A private copy for this call, since randomSeeds lowers its values while drawing.
    ImagePtr P(probabilityImage(mimg, false, "vekSelectNonBorderVoxels"));
    return randomSeeds(mimg, mask, nsamples, P.get());
}

vekImage *vekGridSampling(const vekMImage *img, const vekImage *mask, int nsamples) {
    requireMImage(img, "vekGridSampling");
    requireImage(mask, "vekGridSampling", "Mask");
    requireSameDomain(img, mask, "vekGridSampling");
    requireFiniteBands(img, "vekGridSampling");
    return gridSeeds(img, mask, nsamples, "vekGridSampling");
}

vekImage *vekAltMixedSampling(const vekMImage *img, const vekImage *mask, int nsamples) {
    requireMImage(img, "vekAltMixedSampling");
    requireImage(mask, "vekAltMixedSampling", "Mask");
    requireSameDomain(img, mask, "vekAltMixedSampling");
    requireFiniteBands(img, "vekAltMixedSampling");
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // mixedSampling takes. Regions with entropy above the threshold are split once more.
    return mixedSampling(img, mask, nsamples, [](float e, float T) { return e > T; }, "vekAltMixedSampling");
}

vekImage *vekAltMixedSamplingSecondStage(const vekMImage *mimg, const vekImage *mask, int nsamples) {
    requireMImage(mimg, "vekAltMixedSamplingSecondStage");
    requireImage(mask, "vekAltMixedSamplingSecondStage", "Mask");
    requireSameDomain(mimg, mask, "vekAltMixedSamplingSecondStage");
    requireFiniteBands(mimg, "vekAltMixedSamplingSecondStage");
    // Same sharing by entropy as vekAltMixedSampling, but every region is sampled by a single
    // grid.
    return mixedSampling(mimg, mask, nsamples, gridOnly, "vekAltMixedSamplingSecondStage");
}

// Entropy of a histogram of the values, divided by ln n. For 0, 0, 10, 10 there are two bins
// holding half the values each, so H = ln 2 and the result is ln 2 / ln 4 = 0.5. It reaches 1 when
// every value has a bin of its own.
float vekNormalizedShannonEntropy(const float *values, int n) {
    // One value (or none) carries no information, and ln n would be 0: the entropy is 0.
    if (n <= 1) return 0.0f;
    requireArg(values, "Values", "vekNormalizedShannonEntropy");
    requireFiniteArray(values, n, "vekNormalizedShannonEntropy");
    float mn = kFloatMax, mx = -kFloatMax;
    for (int i = 0; i < n; i++) {
        mn = std::min(mn, values[i]);
        mx = std::max(mx, values[i]);
    }
    // One bin per 5 units of range, truncated, and at least one. A range below 10 thus leaves a
    // single bin and an entropy of 0.
    const float nb = std::max(1.0f, std::trunc((mx - mn) / 5.0f));
    // A constant array gets scale 0, which puts all values in bin 0 and avoids dividing by a zero
    // range.
    const float scale = mx > mn ? nb / (mx - mn) : 0.0f;
    // Bin indices, clamped to the last bin; counted by sorting, which needs no table of nbins
    // entries however wide the range.
    std::vector<double> bins(static_cast<std::size_t>(n));
    // The maximum maps to nb itself, one past the last bin, so it is pulled back: with range 10
    // and two bins, the value at the top goes from 2 to 1.
    for (int i = 0; i < n; i++) bins[i] = std::min(static_cast<double>(nb) - 1.0, std::trunc(static_cast<double>((values[i] - mn) * scale)));
    std::sort(bins.begin(), bins.end());
    float H = 0.0f;
    // After sorting, equal bins form runs, and i jumps from run to run. A run holds at least one
    // value, so the ratio is never 0 and its logarithm is finite.
    for (int i = 0; i < n;) {
        int j = i;
        while (j < n && bins[j] == bins[i]) j++;
        const float ratio = static_cast<float>(j - i) / static_cast<float>(n);
        H = static_cast<float>(static_cast<double>(H) - static_cast<double>(ratio) * std::log(static_cast<double>(ratio)));
        i = j;
    }
    return static_cast<float>(H / std::log(static_cast<double>(n)));
}

} // extern "C"
