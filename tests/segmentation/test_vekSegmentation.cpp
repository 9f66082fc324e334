// Segmentation measures, the label border image and the relaxation weights: hand-checked cases,
// errors, and results that must not depend on label values or thread counts. Comparisons with
// scikit-learn, scikit-image and numpy models are in tests/python/segmentation/test_segmentation_measures.py.
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "forest/forest_helpers.hpp"
#include "vekFImage.h"
#include "vekSegmentation.h"
#include "vek_test.hpp"

namespace segmentations {

using namespace vek::test;

namespace {

struct FImageDel {
    void operator()(vekFImage *p) const { vekDestroyFImage(&p); }
};
using FImage = std::unique_ptr<vekFImage, FImageDel>;

Image taken(vekImage *img) { return Image(img); }

// A planar image from rows written top to bottom.
Image rows(const std::vector<std::vector<int>> &r) {
    const int ys = static_cast<int>(r.size()), xs = static_cast<int>(r[0].size());
    Image img(vekCreateImage(xs, ys, 1));
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) img->val[x + y * xs] = r[y][x];
    }
    return img;
}

Image randomLabels(int xs, int ys, int zs, int lo, int hi, unsigned seed) {
    Image img(vekCreateImage(xs, ys, zs));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (int p = 0; p < img->n; p++) img->val[p] = d(rng);
    return img;
}

// Labels made of blocks, so that regions have interiors and borders.
Image blockLabels(int xs, int ys, int block, unsigned seed, int offset = 0, int stride = 1) {
    Image img(vekCreateImage(xs, ys, 1));
    std::mt19937 rng(seed);
    const int bx = (xs + block - 1) / block;
    std::vector<int> label(static_cast<std::size_t>(bx * ((ys + block - 1) / block)));
    for (auto &l : label) l = offset + stride * static_cast<int>(rng() % 12 + 1);
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) img->val[x + y * xs] = label[static_cast<std::size_t>(x / block + (y / block) * bx)];
    }
    return img;
}

vekBoundingBox box(int x0, int y0, int z0, int x1, int y1, int z1) {
    return vekBoundingBox{vekVoxel{x0, y0, z0, 0}, vekVoxel{x1, y1, z1, 0}};
}

// ---- Border image ----

TEST(BorderImage, SquareKeepsItsOuterRingWithItsLabel) {
    Image label(vekCreateImage(5, 5, 1));
    for (int y = 1; y <= 3; y++) {
        for (int x = 1; x <= 3; x++) label->val[x + 5 * y] = 1;
    }
    label->dx = 2.0f;
    const std::vector<int> before = valuesOf(label.get());
    for (bool margins : {false, true}) {
        Image border = taken(vekBorderImage(label.get(), margins));
        std::vector<int> expected(25, 0);
        for (int y = 1; y <= 3; y++) {
            for (int x = 1; x <= 3; x++) expected[x + 5 * y] = (x == 2 && y == 2) ? 0 : 1;
        }
        EXPECT_EQ(valuesOf(border.get()), expected);
        EXPECT_EQ(border->dx, 1.0f);
    }
    EXPECT_EQ(valuesOf(label.get()), before);
}

TEST(BorderImage, MarginsMakeTheFrameABorderAndZeroStaysZero) {
    Image label = rows({{4, 4, 4, 4}, {4, 4, 0, 4}, {4, 4, 4, 4}, {4, 4, 4, 7}});
    EXPECT_EQ(valuesOf(taken(vekBorderImage(label.get(), false)).get()),
              (std::vector<int>{0, 0, 4, 0, 0, 4, 0, 4, 0, 0, 4, 4, 0, 0, 4, 7}));
    EXPECT_EQ(valuesOf(taken(vekBorderImage(label.get(), true)).get()),
              (std::vector<int>{4, 4, 4, 4, 4, 4, 0, 4, 4, 0, 4, 4, 4, 4, 4, 7}));
}

TEST(BorderImage, VolumesUseTheSixNeighbourhood) {
    Image label(vekCreateImage(5, 5, 5));
    for (int z = 1; z <= 3; z++) {
        for (int y = 1; y <= 3; y++) {
            for (int x = 1; x <= 3; x++) label->val[x + 5 * y + 25 * z] = 3;
        }
    }
    Image border = taken(vekBorderImage(label.get(), false));
    int count = 0;
    for (int p = 0; p < border->n; p++) count += border->val[p] == 3;
    EXPECT_EQ(count, 26);
    EXPECT_EQ(border->val[2 + 10 + 50], 0);
}

// ---- Relaxation weights ----

TEST(SmoothWeights, WeightsAndNeighbourSums) {
    Image basins = rows({{0, 1, 2}, {3, 4, 5}});
    basins->dx = 3.0f;
    FImage w(vekSmoothWeightImage(basins.get(), 0.5f));
    for (int p = 0; p < 6; p++) EXPECT_EQ(w->val[p], static_cast<float>(1.0 / (1.0 + 0.5 * p)));
    EXPECT_EQ(w->dx, 1.0f);
    Adj A(vekCircular(1.0f));
    FImage norm(vekWeightNormFactor(w.get(), A.get()));
    const float *v = w->val;
    // Relation order: origin, then (-1, 0)... as the circle stores them; sums of the in-image ones.
    const std::vector<float> expected = {v[1] + v[3], v[0] + v[2] + v[4], v[1] + v[5],
                                         v[0] + v[4], v[1] + v[3] + v[5], v[2] + v[4]};
    for (int p = 0; p < 6; p++) EXPECT_FLOAT_EQ(norm->val[p], expected[static_cast<std::size_t>(p)]) << p;
}

TEST(SmoothWeights, ResultsDoNotDependOnTheThreadCount) {
    // A relation of 37 displacements makes the neighbour sums of 512 x 512 voxels worth a team.
    Image basins = randomLabels(512, 512, 1, 0, 1000, 5);
    Adj A(vekCircular(3.5f));
    std::vector<std::vector<char>> bytes;
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        FImage w(vekSmoothWeightImage(basins.get(), 0.37f));
        FImage norm(vekWeightNormFactor(w.get(), A.get()));
        std::vector<char> b(static_cast<std::size_t>(2 * w->n) * sizeof(float));
        std::memcpy(b.data(), w->val, static_cast<std::size_t>(w->n) * sizeof(float));
        std::memcpy(b.data() + w->n * sizeof(float), norm->val, static_cast<std::size_t>(w->n) * sizeof(float));
        bytes.push_back(b);
    }
    omp_set_num_threads(2);
    EXPECT_EQ(bytes[0], bytes[1]);
}

// ---- Overlap scores ----

TEST(OverlapScores, ErrorCountsAndFScoresByLabelEquality) {
    // A voxel of label is right only where it equals gt's label: tp 2, fp 1, fn 2, tn 1.
    Image gt = rows({{0, 1, 1, 2, 0, 2}}), label = rows({{0, 1, 2, 0, 3, 2}});
    const vekErrorClassification e = vekSegmentationErrors(gt.get(), label.get());
    EXPECT_EQ((std::vector<int>{e.tp, e.fp, e.fn, e.tn}), (std::vector<int>{2, 1, 2, 1}));
    EXPECT_FLOAT_EQ(vekFScore(label.get(), gt.get()), 4.0f / 7.0f); // P 2/3, R 1/2
    Image empty = rows({{0, 0, 0}});
    EXPECT_EQ(vekFScore(empty.get(), empty.get()), 1.0f);
    // Per label: 1 has tp 1, fn 1 (2/3); 2 has tp 1, fp 1, fn 1 (1/2); 3 has fp 1 only (0).
    vekFloatArray *f = vekFScoreMultiLabel(gt.get(), label.get(), 3);
    const std::vector<float> got(f->val, f->val + f->n);
    vekDestroyFloatArray(&f);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_FLOAT_EQ(got[1], 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(got[2], 0.5f);
    EXPECT_EQ(got[3], 0.0f);
    EXPECT_FLOAT_EQ(got[0], (got[1] + got[2] + got[3]) / 3.0f);
}

TEST(OverlapScores, IdenticalDisjointAndEmptyImages) {
    Image a = rows({{0, 1, 1}, {2, 0, 0}});
    Image b = rows({{0, 0, 1}, {0, 3, 0}});
    Image empty = rows({{0, 0, 0}, {0, 0, 0}});
    Image other = rows({{5, 0, 0}, {0, 0, 9}});
    EXPECT_EQ(vekFBetaScore(a.get(), a.get(), 2.0f), 1.0f);
    EXPECT_EQ(vekJaccard(a.get(), a.get()), 1.0f);
    EXPECT_EQ(vekFBetaScore(empty.get(), empty.get(), 0.5f), 1.0f);
    EXPECT_EQ(vekJaccard(empty.get(), empty.get()), 0.0f);
    EXPECT_EQ(vekFBetaScore(a.get(), other.get(), 1.0f), 0.0f);
    EXPECT_EQ(vekJaccard(a.get(), other.get()), 0.0f);
    // a against b: TP 1, FP 2 (a only), FN 1 (b only).
    EXPECT_FLOAT_EQ(vekJaccard(a.get(), b.get()), 1.0f / 4.0f);
    const float beta = 2.0f, b2 = beta * beta;
    EXPECT_FLOAT_EQ(vekFBetaScore(a.get(), b.get(), beta), (1 + b2) / ((1 + b2) + b2 * 1 + 2));
}

TEST(OverlapScores, BoundaryRecallCountsGroundTruthWithinTheDisk) {
    Image gt = rows({{1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1}, {0, 0, 1, 0, 0, 0}});
    Image border = rows({{0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}});
    // Within the 4-neighbourhood the border voxel at (1, 1) reaches none of the three ground-truth
    // voxels; within radius 1.5 it reaches (0, 0) and (2, 2).
    EXPECT_EQ(vekBoundaryRecall(gt.get(), border.get(), 1.0f), 0.0f);
    EXPECT_FLOAT_EQ(vekBoundaryRecall(gt.get(), border.get(), 1.5f), 2.0f / 3.0f);
    EXPECT_EQ(vekBoundaryRecall(gt.get(), gt.get(), 0.0f), 1.0f);
}

// ---- Superpixel scores ----

TEST(SuperpixelScores, UnderSegmentationByHand) {
    // Superpixel 1 covers 3 voxels of region 0 and 1 of region 1 (min(3, 1) + min(1, 3)); superpixel 2
    // lies inside region 1 (min(4, 0)).
    Image gt = rows({{0, 0, 0, 1}, {1, 1, 1, 1}});
    Image sp = rows({{1, 1, 1, 1}, {2, 2, 2, 2}});
    EXPECT_FLOAT_EQ(vekUnderSegmentation(gt.get(), sp.get()), 2.0f / 8.0f);
    // SLIC form: superpixel 1 meets region 0 by 3/4 and region 1 by 1/4, superpixel 2 region 1 fully.
    EXPECT_FLOAT_EQ(vekUnderSegmentationSLIC(gt.get(), sp.get(), 0.25f), (4 + 4 + 4 - 8) / 8.0f);
    EXPECT_FLOAT_EQ(vekUnderSegmentationSLIC(gt.get(), sp.get(), 0.5f), (4 + 4 - 8) / 8.0f);
    // A threshold of 0 admits every (region, superpixel) pair, overlapping or not.
    EXPECT_FLOAT_EQ(vekUnderSegmentationSLIC(gt.get(), sp.get(), 0.0f), (4 + 4 + 4 + 4 - 8) / 8.0f);
}

TEST(SuperpixelScores, LabelValuesDoNotMatterOnlyTheirPartition) {
    // The same partition with labels 1..12 and with labels spread over the int range takes the
    // dense and the sparse tables: every region score must agree.
    Image dense = blockLabels(40, 30, 5, 3);
    Image sparse = blockLabels(40, 30, 5, 3, 1000, 150000000);
    Image gt = blockLabels(40, 30, 7, 4);
    EXPECT_EQ(vekCompactness2D(dense.get()), vekCompactness2D(sparse.get()));
    EXPECT_EQ(vekTopologyMeasure(dense.get()), vekTopologyMeasure(sparse.get()));
    EXPECT_EQ(vekUnderSegmentation(gt.get(), dense.get()), vekUnderSegmentation(gt.get(), sparse.get()));
    EXPECT_EQ(vekUnderSegmentationSLIC(gt.get(), dense.get(), 0.1f),
              vekUnderSegmentationSLIC(gt.get(), sparse.get(), 0.1f));
}

TEST(SuperpixelScores, CompactnessOfASquare) {
    Image label(vekCreateImage(4, 4, 1));
    for (int p = 0; p < 16; p++) label->val[p] = 1;
    // The 12 frame voxels: 12 axis pairs and 4 diagonal ones around the corners.
    const double perimeter = 0.9016 * 12 + 1.289 * 4;
    EXPECT_FLOAT_EQ(vekCompactness2D(label.get()), static_cast<float>(4 * M_PI * 16 / (perimeter * perimeter)));
}

TEST(SuperpixelScores, TopologyOfTwoInnerRegions) {
    // The frame region touches the image border and is left out; regions 2 and 3 each touch region 1
    // 7 times and each other 3 times: spreads 2 + 2 per region over 4 counts.
    Image label = rows({{1, 1, 1, 1, 1, 1},
                        {1, 2, 2, 3, 3, 1},
                        {1, 2, 2, 3, 3, 1},
                        {1, 2, 2, 3, 3, 1},
                        {1, 1, 1, 1, 1, 1}});
    EXPECT_FLOAT_EQ(vekTopologyMeasure(label.get()), 2.0f);
}

TEST(SuperpixelScores, TopologyWithoutInnerRegionsWarns) {
    Image whole = rows({{1, 1, 1}, {1, 1, 1}});
    float t = 0;
    const std::string out = stdoutOf([&] { t = vekTopologyMeasure(whole.get()); });
    EXPECT_EQ(t, FLT_MAX);
    EXPECT_EQ(out, "\nWarning in vekTopologyMeasure: \nInfinity topology\n");
}

// ---- Boxes ----

TEST(IoUDetection, PlanarAndSolidBoxes) {
    struct Case {
        vekBoundingBox a, b;
        float expected;
    };
    const Case cases[] = {
        {box(0, 0, 0, 10, 10, 0), box(0, 0, 0, 10, 10, 0), 1.0f},
        {box(0, 0, 0, 10, 10, 0), box(5, 5, 0, 15, 15, 0), 25.0f / 175.0f},
        {box(0, 0, 0, 10, 10, 0), box(10, 0, 0, 20, 10, 0), 0.0f},     // touching in x
        {box(0, 0, 0, 10, 10, 0), box(0, 0, 3, 10, 10, 3), 0.0f},      // planes apart in z
        {box(0, 0, 0, 10, 10, 10), box(5, 5, 5, 15, 15, 15), 125.0f / 1875.0f},
        {box(0, 0, 0, 10, 10, 10), box(0, 0, 10, 10, 10, 20), 0.0f},   // volumes touching in z
        {box(0, 0, 5, 10, 10, 5), box(0, 0, 0, 10, 10, 10), 0.0f},     // a plane inside a volume
        {box(0, 0, 0, 2000, 2000, 2000), box(0, 0, 0, 2000, 2000, 1000), 0.5f}, // beyond 32 bits
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(vekGetIoUDetection(c.a, c.b), c.expected);
        EXPECT_FLOAT_EQ(vekGetIoUDetection(c.b, c.a), c.expected);
    }
}

// ---- Errors ----

TEST(SegmentationMeasureErrors, MessagesNameTheReportingFunction) {
    Image a = rows({{1, 0}, {0, 1}});
    Image wide = rows({{1, 0, 0}});
    Image empty = rows({{0, 0}, {0, 0}});
    Image volume(vekCreateImage(2, 2, 2));
    const std::string domain = "Images with different domains:\nimg1 (xsize, ysize, zsize): (2, 2, 1)\n"
                               "img2 (xsize, ysize, zsize): (3, 1, 1)\n";
    EXPECT_EQ(fatalOf([&] { vekSegmentationErrors(a.get(), wide.get()); }), "vekSegmentationErrors: " + domain);
    EXPECT_EQ(fatalOf([&] { vekFScore(a.get(), wide.get()); }), "vekFScore: " + domain);
    EXPECT_EQ(fatalOf([&] { vekFScoreMultiLabel(a.get(), wide.get(), 2); }), "vekFScoreMultiLabel: " + domain);
    EXPECT_EQ(fatalOf([&] { vekFScoreMultiLabel(a.get(), a.get(), 0); }),
              "vekFScoreMultiLabel: Invalid number of labels 0: at least 1 is needed");
    EXPECT_EQ(fatalOf([&] { vekFBetaScore(a.get(), wide.get(), 1.0f); }), "vekFBetaScore: " + domain);
    EXPECT_EQ(fatalOf([&] { vekJaccard(a.get(), wide.get()); }), "vekJaccard: " + domain);
    EXPECT_EQ(fatalOf([&] { vekBoundaryRecall(a.get(), wide.get(), 1.0f); }), "vekBoundaryRecall: " + domain);
    EXPECT_EQ(fatalOf([&] { vekUnderSegmentation(a.get(), wide.get()); }), "vekUnderSegmentationMin: " + domain);
    EXPECT_EQ(fatalOf([&] { vekUnderSegmentationSLIC(a.get(), wide.get(), 0.5f); }),
              "vekUnderSegmentation: " + domain);
    EXPECT_EQ(fatalOf([&] { vekBoundaryRecall(empty.get(), a.get(), 1.0f); }),
              "vekBoundaryRecall: Empty ground-truth image");
    EXPECT_EQ(fatalOf([&] { vekCompactness2D(volume.get()); }), "vekCompactness2D: Label image must be 2D");
    EXPECT_EQ(fatalOf([&] { vekBorderImage(nullptr, true); }), "vekBorderImage: Label image is NULL");
    EXPECT_EQ(fatalOf([&] { vekJaccard(a.get(), nullptr); }), "vekJaccard: Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekWeightNormFactor(nullptr, nullptr); }), "vekWeightNormFactor: Weight image is NULL");
    FImage w(vekCreateFImage(2, 2, 1));
    EXPECT_EQ(fatalOf([&] { vekWeightNormFactor(w.get(), nullptr); }),
              "vekWeightNormFactor: Adjacency relation is NULL");
}

} // namespace

} // namespace segmentations
