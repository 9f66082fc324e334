#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekDescriptors.h"
#include "vekMImage.h"
#include "vek_test.hpp"

using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::imageOf;

namespace {

using MatrixHolder = vek::test::Holder<vekMatrix, vekDestroyMatrix>;
using FeaturesHolder = vek::test::Holder<vekFeatures, vekDestroyFeatures>;

std::vector<float> valuesOf(const vekFeatures *f) { return std::vector<float>(f->val, f->val + f->n); }

std::vector<float> rowOf(const vekMatrix *M, int r) {
    return std::vector<float>(M->val + M->tbrow[r], M->val + M->tbrow[r] + M->ncols);
}

} // namespace

TEST(BIC, LogarithmicCodes) {
    const std::vector<std::pair<float, int>> table = {{0.0f, 0},   {1e-8f, 0},   {0.5f, 1},  {1.0f, 2},  {2.0f, 3},
                                                      {3.9f, 3},   {4.0f, 4},    {100, 8},   {127.9f, 8}, {128, 9},
                                                      {255.0f, 9}, {255.99f, 9}};
    for (const auto &[x, code] : table) EXPECT_EQ(vekComputeLog2ForBIC(x), code) << x;
    EXPECT_EQ(fatalOf([] { vekComputeLog2ForBIC(256.0f); }),
              "vekComputeLog2ForBIC: Input value 256.000000 must be in [0, 255]");
    EXPECT_EQ(fatalOf([] { vekComputeLog2ForBIC(-0.5f); }),
              "vekComputeLog2ForBIC: Input value -0.500000 must be in [0, 255]");
}

TEST(BIC, ConstantImagesCodeTheirOneBinOnBothSides) {
    // 100 at 4 bins over [0, 255] is bin 1: every voxel is in bin 1, the frame on the border side.
    for (int zs : {1, 3}) {
        ImageHolder img(imageOf(5, 4, zs, std::vector<int>(static_cast<std::size_t>(20 * zs), 100)));
        FeaturesHolder f(vekExtractBIC(img.get(), nullptr, 4));
        std::vector<float> want(8, 0.0f);
        want[1] = want[5] = 9.0f;
        EXPECT_EQ(valuesOf(f.get()), want) << zs;
    }
    // An empty mask has no region: all codes 0.
    ImageHolder img(imageOf(3, 3, 1, std::vector<int>(9, 100)));
    ImageHolder empty(vekCreateImage(3, 3, 1));
    FeaturesHolder f(vekExtractBIC(img.get(), empty.get(), 4));
    EXPECT_EQ(valuesOf(f.get()), std::vector<float>(8, 0.0f));
}

TEST(BIC, PerLabelHistogramsByHand) {
    // Grey values 0..255 at 2 bins: < 128 is bin 0. Label 1 is the left 3 x 3 block, label 2 the
    // right column; label 0 has no voxel but keeps its row.
    ImageHolder img(imageOf(4, 3, 1, {10, 10, 10, 200,  //
                                      10, 10, 10, 200,  //
                                      10, 10, 200, 255}));
    ImageHolder label(imageOf(4, 3, 1, {1, 1, 1, 2,  //
                                        1, 1, 1, 2,  //
                                        1, 1, 1, 2}));
    MatrixHolder M(vekExtractBICForLabels(img.get(), label.get(), 2));
    ASSERT_EQ(M->nrows, 3);
    ASSERT_EQ(M->ncols, 4);
    EXPECT_EQ(rowOf(M.get(), 0), std::vector<float>(4, 0.0f));
    // Label 1: interior only (1, 1) (bin 0), whose neighbours are all inside, of label 1 and bin 0;
    // border 7 voxels of bin 0 and 1 of bin 1 -> 7/8 * 255 (9) and 1/8 * 255 = 31.9 (6).
    EXPECT_EQ(rowOf(M.get(), 1), (std::vector<float>{9, 6, 9, 0}));
    // Label 2: every voxel touches the image frame.
    EXPECT_EQ(rowOf(M.get(), 2), (std::vector<float>{0, 9, 0, 0}));

    label->val[0] = -1;
    EXPECT_EQ(fatalOf([&] { vekExtractBICForLabels(img.get(), label.get(), 2); }),
              "vekExtractBICForLabels: Invalid negative label -1 at voxel 0");
    label->val[0] = 1;
    img->val[3] = -5;
    EXPECT_EQ(fatalOf([&] { vekExtractBICForLabels(img.get(), label.get(), 2); }),
              "vekExtractBICForLabels: Invalid negative value -5 at voxel 3");
}

TEST(BIC, BandsAreCodedOneAfterAnother) {
    vekMImage *m = vekCreateMImage(6, 5, 1, 2);
    for (unsigned long p = 0; p < m->n; p++) {
        m->val[p][0] = static_cast<float>(p % 7);
        m->val[p][1] = static_cast<float>((p * 13) % 11) * 0.5f;
    }
    FeaturesHolder all(vekMExtractBIC(m, 3));
    ASSERT_EQ(all->n, 12);
    for (int b = 0; b < 2; b++) {
        ImageHolder band(vekMImageToImage(m, 255, b));
        FeaturesHolder one(vekExtractBIC(band.get(), nullptr, 3));
        EXPECT_EQ(std::vector<float>(all->val + 6 * b, all->val + 6 * b + 6), valuesOf(one.get())) << b;
    }
    vekDestroyMImage(&m);
}

// A 20 x 30 image of three grey levels, ten rows each: 20, 100 and 200 + lift.
static vekImage *threeLevels(int lift = 0) {
    vekImage *img = vekCreateImage(20, 30, 1);
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 20; x++) vekImgVal(img, x, y, 0) = y < 10 ? 20 : y < 20 ? 100 : 200 + lift;
    return img;
}

TEST(BIC, ClusteringIntoThreeGivesTheLevelMeans) {
    ImageHolder img(threeLevels());
    ImageHolder Q(vekQuantizeByClustering1D(img.get(), 3));
    for (int p = 0; p < img->n; p++) EXPECT_EQ(Q->val[p], img->val[p]) << p;
    EXPECT_EQ(Q->xsize, 20);
    EXPECT_EQ(Q->Cb, nullptr);
}

TEST(BIC, ClusteredCodesAreCharactersAndMeansMustHaveEntries) {
    ImageHolder img(threeLevels());
    FeaturesHolder f(vekExtractBICClustering1D(img.get(), 7));
    ASSERT_EQ(f->n, 2 * 343);
    // Of 600 voxels: mean 20 has 20 border voxels (row 9) and 180 interior ones, mean 100 40 and
    // 160, mean 200 20 and 180; c / 600 * 255 gives the codes 5, 8, 6, 8, 5, 8 ('5' is 53).
    std::vector<float> want(2 * 343, 48.0f);
    for (const auto &[j, code] : std::vector<std::pair<int, int>>{{20, 5}, {363, 8}, {100, 6}, {443, 8}, {200, 5},
                                                                  {543, 8}})
        want[static_cast<std::size_t>(j)] = static_cast<float>(48 + code);
    EXPECT_EQ(valuesOf(f.get()), want);
    // At 6 bins per channel there are 216 entries per side: the mean 230 has none.
    ImageHolder bright(threeLevels(30));
    EXPECT_EQ(fatalOf([&] { vekExtractBICClustering1D(bright.get(), 6); }),
              "vekExtractBICClustering1D: Cluster mean 230 is not below 216 = nbins^3: it has no entry");
}
