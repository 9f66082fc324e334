/*
 * Checks the HOG descriptor parameters, the lookup of orientation bins and cell centres around one
 * position, and the feature vector extracted from small synthetic images. Each test creates its
 * own descriptor inside a holder tied to the matching destroy function, so the tests share no
 * state. Refused parameters are compared by their exact fatal message.
 */
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekDescriptors.h"
#include "vek_test.hpp"

namespace hog {

using vek::test::fatalOf;
using vek::test::ImageHolder;

namespace {
using HogHolder = vek::test::Holder<vekHog, vekDestroyHog>;
using FeaturesHolder = vek::test::Holder<vekFeatures, vekDestroyFeatures>;
} // namespace

TEST(HOG, ParametersAndTheirChecks) {
    HogHolder hog(vekCreateHog2D(8, 2, 5, 9));
    EXPECT_EQ(std::vector<int>({hog->cellSize.x, hog->cellSize.y, hog->cellSize.z}), std::vector<int>({8, 8, 0}));
    EXPECT_EQ(std::vector<int>({hog->blockSize.x, hog->blockSize.y}), std::vector<int>({2, 2}));
    EXPECT_EQ(std::vector<int>({hog->blockStride.x, hog->blockStride.y}), std::vector<int>({1, 1}));
    EXPECT_EQ(hog->nbins, 9);
    EXPECT_EQ(fatalOf([] { vekCreateHog2D(0, 2, 1, 9); }), "vekCreateHog2D: Invalid cell size: 0");
    EXPECT_EQ(fatalOf([] { vekCreateHog2D(8, 0, 1, 9); }), "vekCreateHog2D: Invalid block size: 0");
    // 19 and 32 lie inside the range but leave a remainder (360 / 32 = 11.25), so a range check
    // alone would not pass.
    for (int nbins : {0, 19, 32, 361})
        EXPECT_EQ(fatalOf([&] { vekCreateHog2D(8, 2, 1, nbins); }),
                  "vekCreateHog2D: Invalid number of bins: " + std::to_string(nbins) +
                      " (a divisor of 360 is required)");
    vekDestroyHog(nullptr);
}

TEST(HOG, ClosestBinsAndCellCentres) {
    HogHolder hog(vekCreateHog2D(8, 2, 1, 9));
    struct Case {
        float angle, lower, upper;
        int r;
    };
    // Nine bins are 40 degrees wide with centres at 20, 60, ..., 340. The result matches angle /
    // 40 rounded half up: 50 gives 1.25 and so 1, 180 gives 4.5 and so 5. Angles 10 and 355 wrap
    // round between 340 and 20.
    for (const Case &c : {Case{50, 20, 60, 1}, Case{10, 340, 20, 0}, Case{355, 340, 20, 9}, Case{180, 180, 220, 5}}) {
        float out[2];
        EXPECT_EQ(vekHogClosestOrientationBins(hog.get(), c.angle, out), c.r) << c.angle;
        EXPECT_FLOAT_EQ(out[0], c.lower) << c.angle;
        EXPECT_FLOAT_EQ(out[1], c.upper) << c.angle;
    }
    vekVoxel centre[4];
    vekHogComputeClosestCellCenters(hog.get(), vekVoxel{10, 3, 0, 0}, centre);
    // x varies fastest. Centres above the image, here y = -4, are returned unclamped.
    const std::vector<std::vector<int>> want = {{4, -4}, {12, -4}, {4, 4}, {12, 4}};
    for (int i = 0; i < 4; i++) EXPECT_EQ(std::vector<int>({centre[i].x, centre[i].y}), want[static_cast<std::size_t>(i)]);
}

TEST(HOG, OneHistogramPerWholeCell) {
    HogHolder hog(vekCreateHog2D(8, 2, 1, 9));
    ImageHolder img(vekCreateImage(64, 128, 1));
    for (int p = 0; p < img->n; p++) img->val[p] = (p % 64) * 3 + (p / 64) % 17;
    FeaturesHolder f(vekExtractHOG2D(hog.get(), img.get()));
    EXPECT_EQ(f->n, 8 * 16 * 9);
    // A block's normalised values have norm at most 1, and so has each cell's mean of them.
    for (int c = 0; c < 8 * 16; c++) {
        double s = 0;
        for (int k = 0; k < 9; k++) s += double(f->val[c * 9 + k]) * f->val[c * 9 + k];
        EXPECT_LE(s, 1.0 + 1e-5);
    }
    // Partial cells are left out: 70 x 130 has the same whole cells.
    ImageHolder small(vekCreateImage(7, 7, 1));
    FeaturesHolder none(vekExtractHOG2D(hog.get(), small.get()));
    EXPECT_EQ(none->n, 0);
    // A constant image has no gradient: every value 0.
    ImageHolder flat(vekCreateImage(16, 16, 1));
    FeaturesHolder zeros(vekExtractHOG2D(hog.get(), flat.get()));
    // 36 is 2 x 2 cells of 9 bins.
    EXPECT_EQ(std::vector<float>(zeros->val, zeros->val + zeros->n), std::vector<float>(36, 0.0f));
}

} // namespace hog
