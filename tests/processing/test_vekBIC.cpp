#include <omp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekCommon.h"
#include "vekDescriptors.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace bic {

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

namespace {

// The per-label BIC matrix straight from its definition: the indices of vekQuantize, a voxel on
// the border when one of its 4 (6) neighbours lies outside or differs in label or index, and each
// histogram coded over its own voxel count. Like the neighbour walk, a displacement at least as
// long as its axis is not a neighbour at all (a 1-pixel-wide image has no x neighbours).
std::vector<float> bicModel(const vekImage *img, const vekImage *label, int bins) {
    const int nb = vekIsColorImage(img) ? bins * bins * bins : bins;
    ImageHolder Q(vekQuantize(img, bins, static_cast<int>(vekNormalizationValue(vekMaximumValue(img)))));
    const int nlabels = vekMaximumValue(label) + 1;
    std::vector<long long> count(static_cast<std::size_t>(nlabels) * 2 * nb), total(static_cast<std::size_t>(nlabels) * 2);
    const int d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    const int sizes[3] = {img->xsize, img->ysize, img->zsize};
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img, p);
        bool border = false;
        for (int k = 0; k < (img->zsize > 1 ? 6 : 4); k++) {
            if (sizes[k / 2] < 2) continue;
            const vekVoxel v{u.x + d[k][0], u.y + d[k][1], u.z + d[k][2], 0};
            if (!vekValidVoxel(img, v)) {
                border = true;
                continue;
            }
            const int q = vekGetVoxelIndex(img, v);
            border = border || label->val[q] != label->val[p] || Q->val[q] != Q->val[p];
        }
        const std::size_t side = border ? 0 : 1, l = static_cast<std::size_t>(label->val[p]);
        count[l * 2 * nb + side * nb + static_cast<std::size_t>(Q->val[p])]++;
        total[l * 2 + side]++;
    }
    std::vector<float> out(count.size());
    for (std::size_t j = 0; j < count.size(); j++) {
        const long long t = std::max(1LL, total[j / (2 * nb) * 2 + (j % (2 * nb)) / nb]);
        out[j] = static_cast<float>(vekComputeLog2ForBIC(static_cast<float>(count[j]) / static_cast<float>(t) * 255.0f));
    }
    return out;
}

} // namespace

TEST(BIC, PerLabelMatrixAgreesWithTheDefinition) {
    // Grey and colour images (8- and 12-bit), planes, volumes and one-voxel-wide images, blocky
    // labels; the largest case counts on two threads when four are allowed.
    struct Case {
        int xs, ys, zs;
        bool colour;
        int hi, labels, block, bins;
    };
    const std::vector<Case> cases = {
        {97, 61, 1, true, 255, 12, 7, 4},  {61, 97, 1, false, 255, 12, 5, 5}, {1, 80, 1, true, 255, 4, 3, 4},
        {80, 1, 1, false, 4095, 4, 3, 3},  {23, 17, 11, true, 255, 9, 4, 4},  {19, 23, 7, false, 4095, 6, 3, 8},
        {640, 600, 1, true, 255, 40, 30, 4},
    };
    std::mt19937 rng(115);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << (c.colour ? " colour" : " grey"));
        ImageHolder img(vekCreateImage(c.xs, c.ys, c.zs)), label(vekCreateImage(c.xs, c.ys, c.zs));
        if (c.colour) vekSetCbCr(img.get(), 0);
        // Smooth-ish values, so that equal quantised neighbours (interior voxels) are common.
        std::uniform_int_distribution<int> u(0, c.hi), l(0, c.labels - 1), jitter(-8, 8);
        std::vector<int> blockLabel(1 << 16);
        for (int &b : blockLabel) b = l(rng);
        int level = c.hi / 2;
        for (int p = 0; p < img->n; p++) {
            const vekVoxel v = vekGetVoxelCoord(img.get(), p);
            level = std::clamp(level + jitter(rng), 0, c.hi);
            img->val[p] = rng() % 5 == 0 ? u(rng) : level;
            if (c.colour) {
                img->Cb[p] = static_cast<unsigned short>(std::clamp(level + jitter(rng), 0, c.hi));
                img->Cr[p] = static_cast<unsigned short>(c.hi - level);
            }
            label->val[p] = blockLabel[static_cast<std::size_t>((v.x / c.block + 31 * (v.y / c.block) + 97 * (v.z / c.block)) & 0xffff)];
        }
        const std::vector<float> want = bicModel(img.get(), label.get(), c.bins);
        const int before = omp_get_max_threads();
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            MatrixHolder M(vekExtractBICForLabels(img.get(), label.get(), c.bins));
            omp_set_num_threads(before);
            ASSERT_EQ(std::vector<float>(M->val, M->val + M->n), want) << threads << " threads";
        }
    }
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

} // namespace bic
