/*
 * Checks local-difference maps and seed samplers that work on multi-band images. Basins and
 * probability maps are compared with referenceBasins, a slow version that visits the neighbours
 * one at a time. Samplers are judged by where the nonzero voxels of their result lie, as listed by
 * seedsOf, and the random ones also by their spacing. The random samplers are seeded before both
 * draws so that the two results can be compared. One helper changes the global thread count and
 * restores it.
 */
#include <omp.h>

#include <cmath>
#include <set>
#include <vector>

#include "image/mimage_helpers.hpp"
#include "vekAdjacency.h"
#include "vekCommon.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace mimage_sampling {

using vek::test::bandOf;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::MImageHolder;
using vek::test::mimageOf;
using vek::test::valuesOf;

using vek::test::AdjRelHolder;

namespace {

// Pseudo-random values in 0..255, reproducible.
vekMImage *noiseImage(int xs, int ys, int zs, int m, unsigned seed = 12345) {
    return vek::test::noiseMImage(xs, ys, zs, m, seed);
}

// Basins computed the plain way, voxel by voxel with checked neighbours.
std::vector<int> referenceBasins(const vekMImage *img, const vekAdjRel *A) {
    // A neighbour's weight is D over its distance, and the weights are then scaled to sum to 1.
    // The result is the weighted sum of absolute band differences. D is a common factor, so apart
    // from rounding it cancels out.
    int mx, my, mz;
    vekMaxAdjShifts(A, &mx, &my, &mz);
    const float D = std::sqrt(static_cast<float>(mx * mx + my * my + mz * mz));
    std::vector<float> w(A->n, 0.0f);
    float sum = 0.0f;
    // Entry 0 is the voxel itself. Its distance of 0 would give an infinite weight, so the loops
    // start at 1.
    for (int i = 1; i < A->n; i++) {
        w[i] = D / std::sqrt(static_cast<float>(A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]));
        sum += w[i];
    }
    for (int i = 1; i < A->n; i++) w[i] /= sum;
    std::vector<int> out(img->n);
    for (unsigned long p = 0; p < img->n; p++) {
        const vekVoxel u = vekMGetVoxelCoord(img, static_cast<int>(p));
        double s = 0.0;
        for (int i = 1; i < A->n; i++) {
            const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
            // A neighbour outside the image is skipped, but its weight stays in the sum, which
            // pulls down the values at the image border.
            if (!vekMValidVoxel(img, v)) continue;
            const int q = vekMGetVoxelIndex(img, v);
            double d = 0.0;
            for (unsigned long b = 0; b < img->m; b++) d += std::fabs(img->val[q][b] - img->val[p][b]);
            s += w[i] * d;
        }
        // s is not negative, so adding 0.5 and truncating rounds to the nearest integer.
        out[p] = static_cast<int>(s + 0.5);
    }
    return out;
}

// Indices come out in ascending order, which lets callers compare them with lists built in raster
// order.
std::vector<int> seedsOf(const vekImage *seeds) {
    std::vector<int> out;
    for (int p = 0; p < seeds->n; p++)
        if (seeds->val[p] != 0) out.push_back(p);
    return out;
}

// No seed has another seed among its neighbours under A.
bool spaced(const vekImage *seeds, const vekAdjRel *A) {
    for (int p : seedsOf(seeds)) {
        const vekVoxel u = vekGetVoxelCoord(seeds, p);
        // Starting at 1 leaves out the seed itself, which would otherwise count as its own
        // neighbour.
        for (int i = 1; i < A->n; i++) {
            const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
            if (vekValidVoxel(seeds, v) && seeds->val[vekGetVoxelIndex(seeds, v)] != 0) return false;
        }
    }
    return true;
}

// compute runs three times and must return a new image, which the holder then owns. It has to use
// the same input on each run, since the results are compared exactly with the one-thread result.
template <typename F>
void expectSameImageForThreadCounts(F &&compute) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    ImageHolder one(compute());
    for (int t : {2, 4}) {
        omp_set_num_threads(t);
        ImageHolder many(compute());
        EXPECT_EQ(valuesOf(many.get()), valuesOf(one.get())) << t << " threads";
    }
    omp_set_num_threads(saved);
}

} // namespace

TEST(MImageBasins, WeightedBandDifferences) {
    MImageHolder flat(mimageOf(3, 2, 1, 2, std::vector<float>(12, 4.0f)));
    AdjRelHolder A4(vekCircular(1.0f));
    ImageHolder zero(vekMImageBasins(flat.get(), A4.get()));
    EXPECT_EQ(valuesOf(zero.get()), std::vector<int>(6, 0));
    // Four weights of 0.25; the only neighbour differs by 4 in one band.
    MImageHolder pair(mimageOf(2, 1, 1, 2, {0.0f, 3.0f, 4.0f, 3.0f}));
    // The three neighbours outside the image keep their share of the weight, so the result is 0.25
    // * 4 = 1 and not 4.
    ImageHolder one(vekMImageBasins(pair.get(), A4.get()));
    EXPECT_EQ(valuesOf(one.get()), (std::vector<int>{1, 1}));

    // 1.7320508 is about the square root of 3, the distance from the centre to the corners of a 3
    // x 3 x 3 block.
    AdjRelHolder A8(vekCircular(1.5f)), S(vekSpheric(1.7320508f));
    MImageHolder img(noiseImage(23, 17, 1, 3));
    ImageHolder b8(vekMImageBasins(img.get(), A8.get()));
    EXPECT_EQ(valuesOf(b8.get()), referenceBasins(img.get(), A8.get()));
    MImageHolder vol(noiseImage(9, 7, 6, 2));
    ImageHolder bs(vekMImageBasins(vol.get(), S.get()));
    EXPECT_EQ(valuesOf(bs.get()), referenceBasins(vol.get(), S.get()));
    expectSameImageForThreadCounts([&] {
        // The noise is rebuilt from the same seed on each run and freed on return; just the result
        // leaves the lambda.
        MImageHolder big(noiseImage(300, 200, 1, 3));
        return vekMImageBasins(big.get(), A8.get());
    });
}

TEST(MImageBasins, GradientStretchesToTheRequestedRange) {
    MImageHolder img(noiseImage(12, 9, 1, 2));
    AdjRelHolder A(vekCircular(1.5f));
    ImageHolder g(vekMImageGradient(img.get(), A.get(), 255));
    int mn = 0, mx = 0;
    vekMinMaxValues(g.get(), &mn, &mx);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, 255);
    MImageHolder flat(mimageOf(3, 3, 1, 1, std::vector<float>(9, 2.0f)));
    // A constant image has no range to stretch and is expected to stay at 0.
    ImageHolder g0(vekMImageGradient(flat.get(), A.get(), 255));
    EXPECT_EQ(valuesOf(g0.get()), std::vector<int>(9, 0));
}

TEST(MImageBasins, GradientVectorsOfARamp) {
    // Values grow by 1 per column.
    ImageHolder ramp(vekCreateImage(5, 4, 1));
    for (int p = 0; p < ramp->n; p++) ramp->val[p] = p % 5;
    AdjRelHolder A(vekCircular(1.0f));
    MImageHolder g(vekGradientVector(ramp.get(), nullptr, A.get()));
    ASSERT_EQ(g->m, 2u);
    for (int p = 0; p < ramp->n; p++) {
        const int x = p % 5;
        // A neighbour contributes its direction times the value difference. An inner voxel gets
        // (+1)(+1) + (-1)(-1) = 2, while columns 0 and 4 have one horizontal neighbour and get 1.
        // Vertical differences are 0.
        EXPECT_EQ(g->val[p][0], x == 0 || x == 4 ? 1.0f : 2.0f) << p;
        EXPECT_EQ(g->val[p][1], 0.0f) << p;
    }
    ImageHolder mask(vekCreateImage(5, 4, 1));
    // Voxel 7 (column 2, row 1) is the only one in the mask. Its neighbours 6 and 8 lie outside
    // yet still contribute, which gives 2; voxel 8 itself stays 0.
    mask->val[7] = 1;
    MImageHolder masked(vekGradientVector(ramp.get(), mask.get(), A.get()));
    EXPECT_EQ(masked->val[7][0], 2.0f);
    EXPECT_EQ(masked->val[8][0], 0.0f);
    ImageHolder vol(vekCreateImage(2, 2, 2));
    AdjRelHolder S(vekSpheric(1.0f));
    MImageHolder g3(vekGradientVector(vol.get(), nullptr, S.get()));
    EXPECT_EQ(g3->m, 3u);
}

TEST(MImageProbabilities, BorderRegionAndUniform) {
    MImageHolder img(noiseImage(15, 11, 1, 2));
    ImageHolder border(vekBorderProbImage(img.get()));
    AdjRelHolder A15(vekCircular(1.5f)), A14(vekCircular(1.4142135f));
    const std::vector<int> B = referenceBasins(img.get(), A15.get());
    int M = 0;
    for (int b : B) M = std::max(M, b);
    for (int p = 0; p < border->n; p++) {
        // The value is the percentage of the maximum. The float division and the double product
        // are repeated here in the same order, since truncation can turn a tiny rounding
        // difference into a difference of 1.
        ASSERT_EQ(border->val[p], static_cast<int>(static_cast<double>(static_cast<float>(B[p]) / static_cast<float>(M)) * 100.0));
    }
    EXPECT_EQ(vekMaximumValue(border.get()), 100);
    ImageHolder region(vekRegionProbImage(img.get()));
    const std::vector<int> R = referenceBasins(img.get(), A14.get());
    int MR = 0;
    for (int b : R) MR = std::max(MR, b);
    for (int p = 0; p < region->n; p++) {
        // The complement of the border formula: 0 at the largest difference, 100 where nothing
        // changes.
        ASSERT_EQ(region->val[p],
                  static_cast<int>(static_cast<double>(static_cast<float>(MR - R[p]) / static_cast<float>(MR)) * 100.0));
    }
    // Without any basins there is no border anywhere.
    MImageHolder flat(mimageOf(4, 4, 1, 1, std::vector<float>(16, 9.0f)));
    // The maximum is 0 here, so no ratio can be formed, and the expected results are fixed: border
    // 0, region 100.
    ImageHolder b0(vekBorderProbImage(flat.get()));
    ImageHolder r0(vekRegionProbImage(flat.get()));
    EXPECT_EQ(valuesOf(b0.get()), std::vector<int>(16, 0));
    EXPECT_EQ(valuesOf(r0.get()), std::vector<int>(16, 100));
    ImageHolder u(vekUniformProbImage(flat.get()));
    EXPECT_EQ(valuesOf(u.get()), std::vector<int>(16, 100));
}

TEST(MImageSampling, GridPointsOfAFullMask) {
    MImageHolder flat(mimageOf(100, 100, 1, 1, std::vector<float>(10000, 1.0f)));
    ImageHolder mask(vekCreateImage(100, 100, 1));
    vekSetImage(mask.get(), 1);
    ImageHolder seeds(vekGridSampling(flat.get(), mask.get(), 100));
    std::vector<int> expected;
    // 100 seeds on 100 x 100 voxels leave 100 voxels for each, a step of 10 that starts at half a
    // step: 5, 15 and so on up to 95 on both axes.
    for (int y = 5; y < 100; y += 10)
        for (int x = 5; x < 100; x += 10) expected.push_back(x + 100 * y);
    EXPECT_EQ(seedsOf(seeds.get()), expected);
}

TEST(MImageSampling, GridStaysInsideTheMask) {
    MImageHolder img(noiseImage(40, 30, 1, 3));
    ImageHolder mask(vekCreateImage(40, 30, 1));
    for (int y = 10; y < 20; y++)
        for (int x = 20; x < 30; x++) vekImgVal(mask.get(), x, y, 0) = 1;
    ImageHolder seeds(vekGridSampling(img.get(), mask.get(), 9));
    const std::vector<int> s = seedsOf(seeds.get());
    // The masked square has 100 voxels and 9 seeds are asked for. The grid need not hit that
    // number, so just a lower bound is checked.
    EXPECT_GE(s.size(), 4u);
    for (int p : s) EXPECT_EQ(mask->val[p], 1) << p;
    ImageHolder empty(vekCreateImage(40, 30, 1));
    ImageHolder none(vekGridSampling(img.get(), empty.get(), 9));
    EXPECT_TRUE(seedsOf(none.get()).empty());
    ImageHolder zero(vekGridSampling(img.get(), mask.get(), 0));
    EXPECT_TRUE(seedsOf(zero.get()).empty());
    // 3-D: step 5.5067 from offset 2 while below 20 - 2.75: 2, 7, 12 and 17 on each axis.
    MImageHolder vol(noiseImage(20, 20, 20, 1));
    ImageHolder vmask(vekCreateImage(20, 20, 20));
    vekSetImage(vmask.get(), 1);
    ImageHolder vseeds(vekGridSampling(vol.get(), vmask.get(), 64));
    EXPECT_EQ(seedsOf(vseeds.get()).size(), 64u);
}

TEST(MImageSampling, RandomSeedsAreReproducibleSpacedAndInTheMask) {
    MImageHolder img(noiseImage(60, 40, 1, 2));
    ImageHolder mask(vekCreateImage(60, 40, 1));
    // Columns 45..59 are -1: nonzero, so they count for the box below, but not positive, so no
    // seed may lie there.
    for (int p = 0; p < mask->n; p++) mask->val[p] = (p % 60) < 45 ? 1 : -1;
    const int N = 30;
    // The spacing relation of the box of the mask's nonzero voxels (60 x 40).
    const float sq = std::sqrt(static_cast<float>(N));
    // The box sides over the square root of 30 are about 10.95 and 7.30; their mean is 9.13, and
    // half of that gives a radius of about 4.56.
    AdjRelHolder A(vekCircular((60.0f / sq + 40.0f / sq) * 0.5f * 0.5f));
    for (auto sampler : {vekSelectNSamplesFromMask, vekSelectNonBorderVoxels}) {
        vekRandomSeed(7);
        ImageHolder a(sampler(img.get(), mask.get(), N));
        vekRandomSeed(7);
        ImageHolder b(sampler(img.get(), mask.get(), N));
        EXPECT_EQ(valuesOf(a.get()), valuesOf(b.get()));
        const std::vector<int> s = seedsOf(a.get());
        // Spacing can use up the free voxels before N seeds are placed, so the count is bounded on
        // both sides instead of fixed.
        EXPECT_GT(s.size(), 5u);
        EXPECT_LE(s.size(), static_cast<std::size_t>(N));
        for (int p : s) EXPECT_EQ(mask->val[p], 1) << p;
        EXPECT_TRUE(spaced(a.get(), A.get()));
        ImageHolder zero(sampler(img.get(), mask.get(), 0));
        EXPECT_TRUE(seedsOf(zero.get()).empty());
    }
    // A mask without positive voxels gives no seeds instead of drawing for ever.
    ImageHolder negative(vekCreateImage(60, 40, 1));
    vekSetImage(negative.get(), -1);
    ImageHolder none(vekSelectNSamplesFromMask(img.get(), negative.get(), 10));
    EXPECT_TRUE(seedsOf(none.get()).empty());
    ImageHolder none2(vekSelectNonBorderVoxels(img.get(), negative.get(), 10));
    EXPECT_TRUE(seedsOf(none2.get()).empty());
}

TEST(MImageSampling, MixedSamplingOfEqualQuadrants) {
    // Four copies of one 10 x 8 pattern: equal entropies, so every quadrant is gridded with 20 / 4.
    MImageHolder tile(noiseImage(10, 8, 1, 1, 99));
    MImageHolder img(vekCreateMImage(20, 16, 1, 1));
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 20; x++) img->val[x + 20 * y][0] = tile->val[(x % 10) + 10 * (y % 8)][0];
    ImageHolder mask(vekCreateImage(20, 16, 1));
    // The value 3 checks that a mask voxel need not be 1 to count.
    vekSetImage(mask.get(), 3);
    ImageHolder seeds(vekAltMixedSampling(img.get(), mask.get(), 20));
    ImageHolder tmask(vekCreateImage(10, 8, 1));
    vekSetImage(tmask.get(), 1);
    // One tile is sampled alone with 20 / 4 = 5 seeds, and its seeds are then repeated over the
    // four quadrants.
    ImageHolder quadrant(vekGridSampling(tile.get(), tmask.get(), 5));
    std::vector<int> expected;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 20; x++)
            if (quadrant->val[(x % 10) + 10 * (y % 8)] != 0) expected.push_back(x + 20 * y);
    EXPECT_EQ(seedsOf(seeds.get()), expected);
    ImageHolder second(vekAltMixedSamplingSecondStage(img.get(), mask.get(), 20));
    EXPECT_EQ(seedsOf(second.get()), expected);
    // Degenerate sizes leave empty quadrants behind without failing.
    MImageHolder thin(noiseImage(1, 9, 1, 1));
    ImageHolder thinMask(vekCreateImage(1, 9, 1));
    vekSetImage(thinMask.get(), 1);
    ImageHolder thinSeeds(vekAltMixedSampling(thin.get(), thinMask.get(), 4));
    for (int p : seedsOf(thinSeeds.get())) EXPECT_LT(p, 9);
    MImageHolder vol(noiseImage(8, 8, 8, 1));
    ImageHolder vmask(vekCreateImage(8, 8, 8));
    vekSetImage(vmask.get(), 1);
    ImageHolder vseeds(vekAltMixedSampling(vol.get(), vmask.get(), 16));
    EXPECT_FALSE(seedsOf(vseeds.get()).empty());
}

TEST(MImageSampling, NormalizedEntropy) {
    const float one[] = {3.0f, 4.0f, 3.5f, 7.9f};
    // The values span 4.9, less than the bin width of 5, so they share one bin and the entropy is
    // 0.
    EXPECT_EQ(vekNormalizedShannonEntropy(one, 4), 0.0f);
    const float halves[] = {0.0f, 0.0f, 10.0f, 10.0f};
    // Two equally filled bins hold 1 bit, which is divided by log2(4) = 2, where 4 is the number
    // of values and not of bins.
    EXPECT_FLOAT_EQ(vekNormalizedShannonEntropy(halves, 4), 0.5f);
    // Shares of 1/4, 1/4 and 1/2 hold 1.5 bits, and 1.5 / 2 = 0.75.
    const float spread[] = {0.0f, 5.0f, 10.0f, 15.0f};
    // Bins of width 5: 0 | 5 | 10 and 15 (the last value is kept in the last bin).
    EXPECT_FLOAT_EQ(vekNormalizedShannonEntropy(spread, 4), 0.75f);
    // log2(1) is 0 and cannot serve as the divisor, so a single value is expected to give 0.
    EXPECT_EQ(vekNormalizedShannonEntropy(one, 1), 0.0f);
    EXPECT_EQ(vekNormalizedShannonEntropy(nullptr, 0), 0.0f);
    // A range of 2e30 asks for 4e29 bins, of which three are occupied.
    const float wide[] = {-1.0e30f, 1.0e30f, 0.0f};
    // A counter for each bin could not be allocated at this size. Three values in three separate
    // bins give log2(3) / log2(3) = 1.
    EXPECT_FLOAT_EQ(vekNormalizedShannonEntropy(wide, 3), 1.0f);
}

} // namespace mimage_sampling
