// Forest operators on values that span most of the int range (basins around 1e9, squared distances
// across a wide image) and at its ends: the same results as on small values, where an increasing
// map of the values changes nothing, and no arithmetic that wraps.
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "forest/detail/morphology.hpp"
#include "forest_helpers.hpp"
#include "vekMathMorph.h"
#include "vekSeeds.h"
#include "vekWatershed.h"
#include "vek_test.hpp"

namespace wide_values {

using namespace vek::test;

namespace {

// Values 0..175 become 0..1.75e9: an increasing map that keeps 0, the value seeds start from.
constexpr int kScale = 10000000;

int widened(int v) { return v * kScale; }

// A smooth random relief of values 0..175 (plateaus, several minima and maxima).
Image relief(int xs, int ys, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> v(static_cast<std::size_t>(xs * ys));
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) v[static_cast<std::size_t>(y * xs + x)] = static_cast<int>(rng() % 8);
    }
    // Sums over windows: smooth hills and basins with ties.
    std::vector<int> out(v.size());
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) {
            int s = 0;
            for (int dy = -2; dy <= 2; dy++) {
                for (int dx = -2; dx <= 2; dx++) {
                    const int u = std::clamp(x + dx, 0, xs - 1), w = std::clamp(y + dy, 0, ys - 1);
                    s += v[static_cast<std::size_t>(w * xs + u)];
                }
            }
            out[static_cast<std::size_t>(y * xs + x)] = s;
        }
    }
    return ownedImageOf(xs, ys, 1, out);
}

Image mapped(const vekImage *img, int (*f)(int)) {
    Image out(vekCopyImage(img));
    for (int p = 0; p < out->n; p++) out->val[p] = f(img->val[p]);
    return out;
}

} // namespace

TEST(WideValues, WatershedsSegmentBasinsNear1e9LikeSmallOnes) {
    Adj A(vekCircular(1.0f));
    Image small = relief(48, 40, 3);
    Image wide = mapped(small.get(), widened);
    LSet seeds = seedsOf({{5, 1}, {40 * 48 - 7, 2}, {20 * 48 + 24, 3}});
    Image a(vekWatershed(small.get(), A.get(), seeds.get(), nullptr));
    Image b(vekWatershed(wide.get(), A.get(), seeds.get(), nullptr));
    EXPECT_EQ(valuesOf(b.get()), valuesOf(a.get()));
    float cutA = 0, cutB = 0;
    Image c(vekWatershedMeanCut(small.get(), A.get(), seeds.get(), nullptr, &cutA));
    Image d(vekWatershedMeanCut(wide.get(), A.get(), seeds.get(), nullptr, &cutB));
    EXPECT_EQ(valuesOf(d.get()), valuesOf(c.get()));

    // The forest made for the wide basins keeps a bucket table of ordinary size and orders its
    // values without one.
    Forest fs(vekCreateImageForest(small.get(), A.get())), fw(vekCreateImageForest(wide.get(), A.get()));
    EXPECT_LE(fw->Q->nbuckets, 65536);
    vekDiffWatershed(fs.get(), seeds.get(), nullptr);
    vekDiffWatershed(fw.get(), seeds.get(), nullptr);
    EXPECT_EQ(valuesOf(fw->label), valuesOf(fs->label));
    EXPECT_EQ(valuesOf(fw->pred), valuesOf(fs->pred));
    Set removal = setOf({20 * 48 + 24});
    vekDiffWatershed(fs.get(), nullptr, removal.get());
    vekDiffWatershed(fw.get(), nullptr, removal.get());
    EXPECT_EQ(valuesOf(fw->label), valuesOf(fs->label));
}

TEST(WideValues, WaterGraysRegionalExtremaAndReconstructionsLikeSmallValues) {
    Adj A(vekCircular(1.0f));
    Image small = relief(40, 32, 8);
    Image wide = mapped(small.get(), widened);
    {
        Image b1(vekCopyImage(small.get())), m1(vekCopyImage(small.get()));
        Image b2(vekCopyImage(wide.get())), m2(vekCopyImage(wide.get()));
        Image l1(vekWaterGray(b1.get(), m1.get(), A.get())), l2(vekWaterGray(b2.get(), m2.get(), A.get()));
        EXPECT_EQ(valuesOf(l2.get()), valuesOf(l1.get()));
        Image d1(vekCopyImage(small.get())), k1(vekCopyImage(small.get()));
        Image d2(vekCopyImage(wide.get())), k2(vekCopyImage(wide.get()));
        Image u1(vekDualWaterGray(d1.get(), k1.get(), A.get())), u2(vekDualWaterGray(d2.get(), k2.get(), A.get()));
        EXPECT_EQ(valuesOf(u2.get()), valuesOf(u1.get()));
        Forest f1(vekCreateImageForest(small.get(), A.get())), f2(vekCreateImageForest(wide.get(), A.get()));
        vekWaterGrayForest(f1.get(), small.get());
        vekWaterGrayForest(f2.get(), wide.get());
        EXPECT_EQ(valuesOf(f2->label), valuesOf(f1->label));
    }
    for (auto extrema : {vekRegionalMinima, vekRegionalMaxima}) {
        Image r1(extrema(small.get())), r2(extrema(wide.get()));
        EXPECT_EQ(valuesOf(r2.get()), valuesOf(r1.get()));
    }
    // Reconstruction and the closing of basins commute with an increasing map of the values.
    Image raised = mapped(small.get(), [](int v) { return v + 9; });
    Image wideRaised = mapped(raised.get(), widened);
    Image rec(vekSuperiorRec(small.get(), raised.get(), nullptr));
    Image wideRec(vekSuperiorRec(wide.get(), wideRaised.get(), nullptr));
    EXPECT_EQ(valuesOf(wideRec.get()), valuesOf(mapped(rec.get(), widened).get()));
    Image closed(vekCloseBasins(small.get(), nullptr, nullptr));
    Image wideClosed(vekCloseBasins(wide.get(), nullptr, nullptr));
    EXPECT_EQ(valuesOf(wideClosed.get()), valuesOf(mapped(closed.get(), widened).get()));
    Image hb(vekHBasins(small.get(), 9));
    Image wideHb(vekHBasins(wide.get(), 9 * kScale));
    EXPECT_EQ(valuesOf(wideHb.get()), valuesOf(mapped(hb.get(), [](int v) { return v * kScale; }).get()));
}

// Shifts by one and by a height at the top of the int range are formed in 64 bits and stored
// clamped: no wrap to the bottom of the range (the sanitizer ends the test at a signed overflow).
TEST(WideValues, ShiftsAtTheTopOfTheIntRangeDoNotWrap) {
    Adj A(vekCircular(1.0f));
    const int top = INT_MAX - 50;
    const std::vector<int> values{top, top, 3, top, 7};
    Image img = ownedImageOf(5, 1, 1, values);
    Image hb(vekHBasins(img.get(), 100));
    EXPECT_EQ(valuesOf(hb.get()), (std::vector<int>{0, 0, 100, 0, 100}));
    Image hc(vekHClose(img.get(), 100, nullptr));
    EXPECT_EQ(valuesOf(hc.get()), (std::vector<int>{top, top, 103, top, 107}));
    // The shifts by one of the water grays and the regional extrema meet INT_MAX itself.
    Image peaks = ownedImageOf(5, 1, 1, {INT_MAX, INT_MAX, 3, INT_MAX, 5});
    Image minima(vekRegionalMinima(peaks.get()));
    EXPECT_EQ(minima->val[2], 255);
    EXPECT_EQ(minima->val[4], 255);
    Image maxima(vekRegionalMaxima(peaks.get()));
    EXPECT_EQ(valuesOf(peaks.get()), (std::vector<int>{INT_MAX, INT_MAX, 3, INT_MAX, 5})) << "the image is only read";
    Image basins(vekCopyImage(peaks.get())), marker(vekCopyImage(peaks.get()));
    Image labels(vekWaterGray(basins.get(), marker.get(), A.get()));
    for (int p = 0; p < 5; p++) EXPECT_GT(labels->val[p], 0);
    EXPECT_NE(labels->val[2], labels->val[4]);
    Image domes(vekCopyImage(peaks.get())), dmarker(vekCopyImage(peaks.get()));
    Image dual(vekDualWaterGray(domes.get(), dmarker.get(), A.get()));
    for (int p = 0; p < 5; p++) EXPECT_GT(dual->val[p], 0);
    Forest fst(vekCreateImageForest(peaks.get(), A.get()));
    vekWaterGrayForest(fst.get(), peaks.get());
    for (int p = 0; p < 5; p++) EXPECT_GT(fst->label->val[p], 0);
}

// The squared distances of the binary operators, across an image wider than 46341 voxels: formed
// in 64 bits, and beyond the int range stored as INT_MAX - 1, still a reached value (INT_MAX marks
// the unreached) and beyond any radius a float can tell from it. (A propagation across such a row
// runs through billions of empty buckets: the offsets are what matters here.)
TEST(WideValues, SquaredDistancesAcrossAVeryWideImage) {
    Image row(vekCreateImage(60000, 1, 1));
    const vek::detail::forest::Coordinates coords(row.get());
    EXPECT_EQ(coords.squaredDistance(0, 46340), 46340 * 46340);
    EXPECT_EQ(coords.squaredDistance(46340, 0), 46340 * 46340);
    EXPECT_EQ(coords.squaredDistance(0, 46341), INT_MAX - 1);
    EXPECT_EQ(coords.squaredDistance(59999, 0), INT_MAX - 1);
    Image plane(vekCreateImage(50000, 40, 1));
    const vek::detail::forest::Coordinates flat(plane.get());
    EXPECT_EQ(flat.squaredDistance(0, 39 * 50000 + 30000), 30000 * 30000 + 39 * 39);
}

} // namespace wide_values
