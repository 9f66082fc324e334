// Similarity measures: hand-checked cases, empty borders and other zero divisors, errors, score
// matrices over files, results that must not depend on the thread count, and the key counts they
// stand on. Comparisons with scipy, scikit-learn and Python models of the loops are in
// tests/python/segmentation/test_similarity.py.
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "forest/forest_helpers.hpp"
#include "segmentation/detail/counts.hpp"
#include "vekFileSet.h"
#include "vekImageFile.h"
#include "vekSimilarity.h"
#include "vek_test.hpp"

namespace similarity {

using namespace vek::test;

namespace {

// The library's destroy functions want the address of a pointer, so each deleter passes that of
// its own parameter. The owners release results at scope exit, also after a failed ASSERT.
struct DblArrayDel {
    void operator()(vekDblArray *p) const { vekDestroyDblArray(&p); }
};
using DblArray = std::unique_ptr<vekDblArray, DblArrayDel>;
struct MatrixDel {
    void operator()(vekMatrix *p) const { vekDestroyMatrix(&p); }
};
using Matrix = std::unique_ptr<vekMatrix, MatrixDel>;
struct FileSetDel {
    void operator()(vekFileSet *p) const { vekDestroyFileSet(&p); }
};
using FileSet = std::unique_ptr<vekFileSet, FileSetDel>;

// Infinity equals itself, so the exact comparisons below can expect it directly, even inside a
// vector of entries.
constexpr double kInf = std::numeric_limits<double>::infinity();

// With one row and one slice the voxel index is the position in the list, so expected values can
// be counted off the literals.
Image line(const std::vector<int> &v) { return ownedImageOf(static_cast<int>(v.size()), 1, 1, v); }

// A planar image of zeros with the listed voxels set to `value`.
Image dots(int xs, int ys, const std::vector<std::pair<int, int>> &at, int value = 1) {
    Image img(vekCreateImage(xs, ys, 1));
    // The coordinates are not checked and must lie inside the image. In a width of 10, (5, 5) is
    // voxel 55.
    for (auto [x, y] : at) img->val[x + xs * y] = value;
    return img;
}

// A planar image with the disk of the given centre and radius set to 1.
Image disk(int xs, int ys, double cx, double cy, double r) {
    Image img(vekCreateImage(xs, ys, 1));
    for (int y = 0; y < ys; y++) {
        // The comparison itself is the stored 0 or 1. The rim counts as inside: with centre (7, 7)
        // and radius 4, voxel (11, 7) gives 16 <= 16.
        for (int x = 0; x < xs; x++) img->val[x + xs * y] = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    }
    return img;
}

// Takes over the array and frees it on return, after the values are copied, so a result can be
// passed straight in but must not be used again. In the per-label results entry 0 is the mean over
// the labels and entry i belongs to label i.
std::vector<double> entries(vekDblArray *a) {
    DblArray owned(a);
    return std::vector<double>(a->val, a->val + a->n);
}

// ---- Overlap ----

TEST(Dice, IdenticalDisjointAndEmpty) {
    Image a = line({0, 1, 2, 0, 0}), b = line({0, 0, 0, 7, 7}), empty = line({0, 0, 0, 0, 0});
    EXPECT_EQ(vekDiceSimilarity(a.get(), a.get()), 1.0);
    EXPECT_EQ(vekDiceSimilarity(a.get(), b.get()), 0.0);
    // Two empty images have nothing to divide by; they count as a perfect match.
    EXPECT_EQ(vekDiceSimilarity(empty.get(), empty.get()), 1.0);
    // Any nonzero value is object, whatever its label: the images share only voxel 2, as 2 against
    // 5, and have two object voxels each, so 2 * 1 / 4.
    EXPECT_DOUBLE_EQ(vekDiceSimilarity(a.get(), line({0, 0, 5, 5, 0}).get()), 2.0 / 4.0);
}

TEST(Dice, PerLabelCountsOnlyLabelsInRange) {
    Image s = line({0, 1, 1, 2, 5}), t = line({0, 1, 2, 2, -1});
    // I[1] = 1, S[1] = 3; I[2] = 1, S[2] = 3; labels 5 and -1 count for no entry of two labels.
    EXPECT_EQ(entries(vekDiceSimilarityMultiLabel(s.get(), t.get(), 2)),
              (std::vector<double>{2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0}));
    // Label 3 is in neither image; label 5 only in the source.
    const std::vector<double> five = entries(vekDiceSimilarityMultiLabel(s.get(), t.get(), 5));
    // Label 4, like 3, is in neither image and scores 1, which gives a mean of about 0.667. The
    // comparison is exact, so the expected mean is written as the sum in label order rather than
    // as a rounded literal.
    EXPECT_EQ(five, (std::vector<double>{(2.0 / 3.0 + 2.0 / 3.0 + 1.0 + 1.0 + 0.0) / 5.0, 2.0 / 3.0, 2.0 / 3.0, 1.0,
                                         1.0, 0.0}));
    // One label: the binary Dice of the images, whatever their labels.
    EXPECT_EQ(entries(vekDiceSimilarityMultiLabel(s.get(), t.get(), 1)),
              std::vector<double>(2, vekDiceSimilarity(s.get(), t.get())));
}

TEST(GeneralBalancedCoeff, OverlapOfEightyOutOfAHundred) {
    // The target covers voxels 0 to 99, the source 20 to 119 and far 100 to 199. Source and target
    // share 80 voxels, 0.8 of each, and 0.8 * 0.8 is the expected 0.64, where Dice would give 0.8.
    // Far touches the target's end without sharing a voxel.
    Image target(vekCreateImage(20, 20, 1)), source(vekCreateImage(20, 20, 1)), far(vekCreateImage(20, 20, 1));
    for (int p = 0; p < 100; p++) target->val[p] = 1;
    for (int p = 20; p < 120; p++) source->val[p] = 1;
    for (int p = 100; p < 200; p++) far->val[p] = 1;
    EXPECT_DOUBLE_EQ(vekGeneralBalancedCoeff(source.get(), target.get()), 0.64);
    EXPECT_EQ(vekGeneralBalancedCoeff(target.get(), target.get()), 1.0);
    EXPECT_EQ(vekGeneralBalancedCoeff(far.get(), target.get()), 0.0);
    Image empty(vekCreateImage(20, 20, 1));
    // An empty target gives 0 here, unlike the Dice of two empty images, which is 1.
    EXPECT_EQ(vekGeneralBalancedCoeff(source.get(), empty.get()), 0.0);
}

TEST(ASA, BestGroundTruthLabelPerSuperpixel) {
    // Each superpixel counts the voxels of its most frequent true label: superpixel 1 covers {0,
    // 1} and adds 1, superpixel 2 covers {1, 1} and adds 2, superpixel 3 covers {0} and adds 1, so
    // 4 of 5.
    EXPECT_DOUBLE_EQ(vekASA(line({1, 1, 2, 2, 3}).get(), line({0, 1, 1, 1, 0}).get()), 4.0 / 5.0);
    Image gt = line({0, 3, 3, 1, 0, 2});
    // The ground truth plus one: this meets the minimum of 1 for superpixels and keeps one true
    // label in each, so all 6 voxels count.
    Image raised = line({1, 4, 4, 2, 1, 3});
    EXPECT_EQ(vekASA(raised.get(), gt.get()), 1.0);
    EXPECT_EQ(fatalOf([&] { vekASA(gt.get(), gt.get()); }),
              "vekASA: Superpixel Map must only have values >= 1.\nFound: 0");
    // The superpixel map is valid here, so the check of the ground truth is the one that speaks,
    // and it quotes the offending value.
    EXPECT_EQ(fatalOf([&] { vekASA(raised.get(), line({0, 1, -2, 0, 0, 0}).get()); }),
              "vekASA: Ground-Truth Label Image must only have values >= 0, where 0 is the background.\nFound: -2");
}

// ---- Surface distances ----

TEST(SurfaceDistance, TwoVoxelsThreeApart) {
    // A single voxel is its own border, so the distance between the two is that from x = 1 to x =
    // 4.
    Image a = dots(8, 3, {{1, 1}}), b = dots(8, 3, {{4, 1}});
    EXPECT_DOUBLE_EQ(vekASD(a.get(), b.get()), 3.0);
    // Set only after the plain distance has been checked. With a as source 3 voxels become 3 * 2 =
    // 6; with b as source, whose dx is still 1, they stay 3. The mean boundary distance at the end
    // ignores the voxel size.
    a->dx = 2.0f;
    a->dy = 5.0f;
    // Only the source's dx scales the symmetric distance.
    EXPECT_DOUBLE_EQ(vekASSD(a.get(), b.get()), 6.0);
    EXPECT_DOUBLE_EQ(vekASSD(b.get(), a.get()), 3.0);
    EXPECT_FLOAT_EQ(vekMeanDistBetweenBoundaries(a.get(), b.get()), 3.0f);
}

TEST(SurfaceDistance, IdenticalObjectsAreAtZero) {
    Image a = disk(30, 20, 12.3, 9.1, 6.5);
    EXPECT_EQ(vekASD(a.get(), a.get()), 0.0);
    EXPECT_EQ(vekASSD(a.get(), a.get()), 0.0);
    EXPECT_EQ(vekMeanDistBetweenBoundaries(a.get(), a.get()), 0.0f);
}

TEST(SurfaceDistance, EmptyBordersGiveZeroOrInfinity) {
    Image a = disk(16, 16, 7, 7, 4), empty(vekCreateImage(16, 16, 1));
    // The one-way distance averages over the source's border. With no source border there is
    // nothing to average and the result is 0, while a source border without a target is infinitely
    // far.
    EXPECT_EQ(vekASD(empty.get(), a.get()), 0.0);
    EXPECT_EQ(vekASD(a.get(), empty.get()), kInf);
    EXPECT_EQ(vekASD(empty.get(), empty.get()), 0.0);
    EXPECT_EQ(vekASSD(a.get(), empty.get()), kInf);
    EXPECT_EQ(vekASSD(empty.get(), empty.get()), 0.0);
    // This measure is infinite whichever of the two borders is missing, and 0 only when both are.
    EXPECT_EQ(vekMeanDistBetweenBoundaries(a.get(), empty.get()), std::numeric_limits<float>::infinity());
    EXPECT_EQ(vekMeanDistBetweenBoundaries(empty.get(), a.get()), std::numeric_limits<float>::infinity());
    EXPECT_EQ(vekMeanDistBetweenBoundaries(empty.get(), empty.get()), 0.0f);
}

TEST(SurfaceDistance, PerLabelEntriesAndMissingLabels) {
    // Label 1 shifted by 3 voxels, label 2 identical, label 3 absent from both, label 4 in the
    // source only.
    Image s = dots(12, 6, {{1, 1}}, 1), t = dots(12, 6, {{4, 1}}, 1);
    // The loop goes over addresses because a braced list copies its elements and an owning image
    // cannot be copied. Voxel (8, 4) gets label 2 in both images.
    for (Image *img : {&s, &t}) (*img)->val[8 + 12 * 4] = 2;
    s->val[10 + 12 * 1] = 4;
    const std::vector<double> asd = entries(vekASDMultiLabel(s.get(), t.get(), 4));
    // Label 4 has no target border, so its entry is infinite and pulls the mean in entry 0 to
    // infinity too.
    EXPECT_EQ(asd, (std::vector<double>{kInf, 3.0, 0.0, 0.0, kInf}));
    const std::vector<double> three = entries(vekASSDMultiLabel(s.get(), t.get(), 3));
    // With three labels the stray voxel of label 4 is left out, and the mean becomes (3 + 0 + 0) /
    // 3 = 1.
    EXPECT_EQ(three, (std::vector<double>{1.0, 3.0, 0.0, 0.0}));
    // One label: the images themselves, labels 2 and 4 as object too.
    EXPECT_EQ(entries(vekASDMultiLabel(s.get(), t.get(), 1)), std::vector<double>(2, vekASD(s.get(), t.get())));
}

TEST(SurfaceDistance, VolumesAndThreadCounts) {
    Image a(vekCreateImage(12, 10, 9)), b(vekCreateImage(12, 10, 9));
    for (int z = 0; z < 9; z++) {
        for (int y = 0; y < 10; y++) {
            for (int x = 0; x < 12; x++) {
                const int p = x + 12 * y + 120 * z;
                // The bool adds 0 or 1 to 1, so the box is label 2 and everything around it label
                // 1, with no voxel at 0. The second box starts one voxel further in x and z and is
                // one voxel longer in y.
                a->val[p] = 1 + (x >= 3 && x < 8 && y >= 2 && y < 7 && z >= 2 && z < 6);
                b->val[p] = 1 + (x >= 4 && x < 9 && y >= 2 && y < 8 && z >= 3 && z < 7);
            }
        }
    }
    std::vector<std::vector<double>> runs;
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        runs.push_back(entries(vekASSDMultiLabel(a.get(), b.get(), 2)));
    }
    // The thread count is a setting that outlives the test, so it is put at 2 for whatever runs
    // next in the process.
    omp_set_num_threads(2);
    // Compared bit for bit: sums of doubles depend on the order of addition, so that order must
    // not change with the number of threads.
    EXPECT_EQ(runs[0], runs[1]);
    // Entry 2 is the shifted box. The limits only bracket a shift of about one voxel and do not
    // pin a value.
    EXPECT_GT(runs[0][2], 0.5);
    EXPECT_LT(runs[0][2], 1.5);
}

// ---- Border and gradient ----

TEST(BorderGradient, SumsAndRegionsOfInfluence) {
    Image grad = line({5, 1, 9, 20, 3, 8, 4});
    Set border = setOf({1, 5});
    Adj A(vekCircular(1.0f));
    // The gradient at voxels 1 and 5 is 1 and 8.
    EXPECT_EQ(vekBorderGradMatchingScore(border.get(), grad.get()), 9.0);
    // Within distance 1, voxel 1 sees {5, 1, 9} and voxel 5 {3, 8, 4}; within 2, voxel 3 (20) joins
    // voxel 1, which reached it first.
    EXPECT_EQ(vekBorderRegionOfInfluenceGradMatchingScore(border.get(), grad.get(), A.get(), 1.0), 17.0);
    // The 20 is counted once, for voxel 1 alone: 20 + 8 = 28. Counted for both border voxels it
    // would give 40.
    EXPECT_EQ(vekBorderRegionOfInfluenceGradMatchingScore(border.get(), grad.get(), A.get(), 2.0), 28.0);
    EXPECT_EQ(fatalOf([&] { vekBorderGradMatchingScore(nullptr, grad.get()); }),
              "vekBorderGradMatchingScore: Border Set is NULL");
    EXPECT_EQ(fatalOf([&] { vekBorderGradMatchingScore(border.get(), nullptr); }),
              "vekBorderGradMatchingScore: Gradient Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekBorderRegionOfInfluenceGradMatchingScore(nullptr, grad.get(), A.get(), 1.0); }),
              "vekBorderRegionOfInfluenceGradMatchingScore: Border Set is NULL");
    EXPECT_EQ(fatalOf([&] { vekBorderRegionOfInfluenceGradMatchingScore(border.get(), nullptr, A.get(), 1.0); }),
              "vekBorderRegionOfInfluenceGradMatchingScore: Gradient Image is NULL");
    // Voxel 3 is valid and 7 is the first index past the line, so the message must name 7.
    Set outside = setOf({3, 7});
    EXPECT_EQ(fatalOf([&] { vekBorderGradMatchingScore(outside.get(), grad.get()); }),
              "vekBorderGradMatchingScore: Invalid element 7: outside [0, 7)");
}

// ---- Information ----

TEST(Entropy, HandValuesAndDegenerateImages) {
    Image a = line({0, 0, 1, 1}), b = line({0, 1, 0, 1}), flat = line({5, 5, 5, 5});
    EXPECT_DOUBLE_EQ(vekShannonEntropy(a.get()), std::log(2.0));
    EXPECT_EQ(vekShannonEntropy(flat.get()), 0.0);
    // The expected joint values are twice the sum of -p ln p over the pairs of values: a with
    // itself has two pairs at 1/2, while a with b has four at 1/4. Whoever changes that factor
    // changes the normalised measure below as well, where (ln 2 + ln 2) / (2 ln 4) = 0.5.
    EXPECT_DOUBLE_EQ(vekJointEntropy(a.get(), a.get()), 2 * std::log(2.0));
    EXPECT_DOUBLE_EQ(vekJointEntropy(a.get(), b.get()), 2 * std::log(4.0));
    EXPECT_DOUBLE_EQ(vekNormalizedMutualInformation(a.get(), a.get()), 1.0);
    EXPECT_DOUBLE_EQ(vekNormalizedMutualInformation(a.get(), b.get()), 0.5);
    // Flat images have zero entropy on both sides of the division; the result is set to 1.
    EXPECT_EQ(vekNormalizedMutualInformation(flat.get(), flat.get()), 1.0);
}

TEST(Entropy, WideValueRangesCountLikeNarrowOnes) {
    // The same values spread over the int range take the sorted counts instead of a table.
    std::mt19937 rng(11);
    Image narrow(vekCreateImage(60, 50, 1)), wide(vekCreateImage(60, 50, 1)), other(vekCreateImage(60, 50, 1));
    for (int p = 0; p < narrow->n; p++) {
        narrow->val[p] = static_cast<int>(rng() % 40);
        // Values 0 to 39 map to -1000000000 up to 950000000. The product peaks at 1950000000,
        // which still fits an int. The mapping keeps values distinct and in order, so the counts
        // come in the same sequence and the results must be exactly equal.
        wide->val[p] = narrow->val[p] * 50000000 - 1000000000;
        // Built partly from the narrow image, so the two are related and the joint counts are not
        // those of independent noise.
        other->val[p] = static_cast<int>(rng() % 7) + narrow->val[p] / 5;
    }
    EXPECT_EQ(vekShannonEntropy(narrow.get()), vekShannonEntropy(wide.get()));
    EXPECT_EQ(vekJointEntropy(narrow.get(), other.get()), vekJointEntropy(wide.get(), other.get()));
    EXPECT_EQ(vekNormalizedMutualInformation(other.get(), narrow.get()),
              vekNormalizedMutualInformation(other.get(), wide.get()));
}

TEST(Entropy, SizesAndVoxelCounts) {
    // The shapes differ but both hold 6 voxels, which brings a warning and no error. Voxels pair
    // up by index into (0, 0), (1, 1) and (2, 2), each at 1/3, hence 2 ln 3.
    Image a = ownedImageOf(2, 3, 1, {0, 1, 2, 0, 1, 2}), b = ownedImageOf(3, 2, 1, {0, 1, 2, 0, 1, 2});
    double j = 0;
    const std::string out = stdoutOf([&] { j = vekJointEntropy(a.get(), b.get()); });
    EXPECT_EQ(out, "\nWarning in vekJointEntropy: \nImages do not have the same size. The behavior of this "
                   "function is not determined.\n");
    EXPECT_DOUBLE_EQ(j, 2 * std::log(3.0));
    // Three voxels against six cannot be paired, so this is fatal; the message gives the counts in
    // argument order.
    Image shorter = line({0, 1, 2});
    EXPECT_EQ(fatalOf([&] { vekJointEntropy(a.get(), shorter.get()); }),
              "vekJointEntropy: Images with different numbers of voxels: 6 and 3");
    EXPECT_EQ(fatalOf([&] { vekNormalizedMutualInformation(shorter.get(), a.get()); }),
              "vekNormalizedMutualInformation: Images with different numbers of voxels: 3 and 6");
}

// The double sum over every pair of voxels.
double naiveImed(const vekImage *a, const vekImage *b) {
    double total = 0;
    for (int i = 0; i < a->n; i++) {
        const vekVoxel u = vekGetVoxelCoord(a, i);
        for (int j = 0; j < a->n; j++) {
            const vekVoxel v = vekGetVoxelCoord(a, j);
            const double d2 = (u.x - v.x) * (u.x - v.x) + (u.y - v.y) * (u.y - v.y) + (u.z - v.z) * (u.z - v.z);
            // Each pair enters in both orders and each voxel also with itself at weight 1; direct
            // neighbours weigh exp(-0.5), about 0.61. The cost grows with the square of the voxel
            // count, so this suits only tiny images such as the 60 voxels below.
            total += double(a->val[i] - b->val[i]) * std::exp(-d2 / 2) * double(a->val[j] - b->val[j]);
        }
    }
    // The total is narrowed to float before the root, so the result has float precision only and
    // the test compares floats.
    return std::sqrt(static_cast<float>(total / 6.283185307179586));
}

TEST(ImageEuclideanDistance, EqualsTheDoubleSumInVolumes) {
    std::mt19937 rng(3);
    Image a(vekCreateImage(5, 4, 3)), b(vekCreateImage(5, 4, 3));
    for (int p = 0; p < a->n; p++) {
        a->val[p] = static_cast<int>(rng() % 200);
        b->val[p] = static_cast<int>(rng() % 200);
    }
    EXPECT_FLOAT_EQ(static_cast<float>(vekImageEuclideanDistance(a.get(), b.get())),
                    static_cast<float>(naiveImed(a.get(), b.get())));
    EXPECT_EQ(vekImageEuclideanDistance(a.get(), a.get()), 0.0);
    // Changed only after the value checks, since images with unequal voxel sizes are refused.
    b->dz = 2.0f;
    EXPECT_EQ(fatalOf([&] { vekImageEuclideanDistance(a.get(), b.get()); }),
              "vekImageEuclideanDistance: Input Images have different Voxel Sizes\nImage 1 (1.000000, 1.000000, "
              "1.000000)\nImage 2 (1.000000, 1.000000, 2.000000)");
}

TEST(ImageEuclideanDistance, ResultDoesNotDependOnTheThreadCount) {
    std::mt19937 rng(8);
    // 131072 voxels, far more than in the volume test, give several threads real work to split.
    Image a(vekCreateImage(512, 256, 1)), b(vekCreateImage(512, 256, 1));
    for (int p = 0; p < a->n; p++) {
        a->val[p] = static_cast<int>(rng() % 256);
        b->val[p] = static_cast<int>(rng() % 256);
    }
    std::vector<double> runs;
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        runs.push_back(vekImageEuclideanDistance(a.get(), b.get()));
    }
    omp_set_num_threads(2);
    // Exact equality on purpose: a tolerance would hide a sum whose order follows the thread
    // split.
    EXPECT_EQ(runs[0], runs[1]);
}

// ---- Score matrices ----

TEST(ScoreMatrix, PairsOfFilesFromATemporaryDirectory) {
    std::string dir = ::testing::TempDir() + "vek_scores_XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs the string's own writable buffer, and dir
    // then holds the real name.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::vector<Image> images;
    images.push_back(dots(10, 8, {{1, 1}, {2, 1}, {5, 5}}, 1));
    images.push_back(dots(10, 8, {{1, 2}, {2, 2}, {6, 5}}, 1));
    // This image has no label 1, so its pairs with the other two cover a label present on one side
    // only, and its own diagonal entry a label missing on both.
    images.push_back(dots(10, 8, {{7, 1}, {8, 1}}, 2));
    // Voxel (9, 7), the last one, gets label 2 in every image, so that label is never missing.
    for (Image &img : images) img->val[9 + 70] = 2;
    FileSet files(vekCreateFileSet(3));
    for (int i = 0; i < 3; i++) {
        const std::string path = dir + "/label_" + std::to_string(i) + ".scn";
        // The path goes in as an argument of the format, so a percent sign in the directory name
        // is not read as a conversion.
        vekWriteImageByExt(images[static_cast<std::size_t>(i)].get(), "%s", path.c_str());
        files->files[i] = vekCreateFile("%s", path.c_str());
    }
    Matrix dice(vekComputeScoreMatrixByDice(files.get(), 2));
    Matrix assd(vekComputeScoreMatrixByASSD(files.get(), 2));
    ASSERT_EQ(dice->nrows, 3);
    ASSERT_EQ(dice->ncols, 3);
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            // tbrow[i] is the offset of row i in the flat value array, and the column is added to
            // it.
            const float d = dice->val[dice->tbrow[i] + j], s = assd->val[assd->tbrow[i] + j];
            EXPECT_EQ(d, dice->val[dice->tbrow[j] + i]);
            EXPECT_EQ(s, assd->val[assd->tbrow[j] + i]);
            // The row image is the source: the symmetric distance scales by its dx (1 here).
            const int lo = std::min(i, j), hi = std::max(i, j);
            const vekImage *src = images[static_cast<std::size_t>(lo)].get(), *tgt = images[static_cast<std::size_t>(hi)].get();
            // Entry 0, the mean over both labels, is what the matrix stores; it holds floats, so
            // the double is narrowed before the exact comparison.
            EXPECT_EQ(d, static_cast<float>(entries(vekDiceSimilarityMultiLabel(src, tgt, 2))[0])) << i << j;
            EXPECT_EQ(s, static_cast<float>(entries(vekASSDMultiLabel(src, tgt, 2))[0])) << i << j;
            if (i == j) {
                EXPECT_EQ(d, 1.0f);
                EXPECT_EQ(s, 0.0f);
            }
        }
    }
    // rmdir removes only an empty directory, so the files have to go first.
    for (int i = 0; i < 3; i++) unlink(files->files[i]->path);
    rmdir(dir.c_str());
}

// ---- Errors ----

TEST(SimilarityErrors, DomainsLabelCountsAndNullArguments) {
    Image a = line({1, 0, 1}), b = line({1, 0});
    const std::string domain = "Images with different domains:\nimg1 (xsize, ysize, zsize): (3, 1, 1)\n"
                               "img2 (xsize, ysize, zsize): (2, 1, 1)\n";
    EXPECT_EQ(fatalOf([&] { vekDiceSimilarity(a.get(), b.get()); }), "vekDiceSimilarity: " + domain);
    EXPECT_EQ(fatalOf([&] { vekGeneralBalancedCoeff(a.get(), b.get()); }), "vekGeneralBalancedCoeff(: " + domain);
    EXPECT_EQ(fatalOf([&] { vekASSD(a.get(), b.get()); }), "vekASSD: " + domain);
    EXPECT_EQ(fatalOf([&] { vekASDMultiLabel(a.get(), b.get(), 2); }), "vekASDMultiLabel: " + domain);
    EXPECT_EQ(fatalOf([&] { vekMeanDistBetweenBoundaries(a.get(), b.get()); }),
              "vekMeanDistBetweenBoundaries: " + domain);
    // The same image is passed twice, so the domains agree and the label count is the only fault.
    EXPECT_EQ(fatalOf([&] { vekDiceSimilarityMultiLabel(a.get(), a.get(), 0); }),
              "vekDiceSimilarityMultiLabel: Invalid number of labels 0: at least 1 is needed");
    EXPECT_EQ(fatalOf([&] { vekASSDMultiLabel(a.get(), a.get(), -3); }),
              "vekASSDMultiLabel: Invalid number of labels -3: at least 1 is needed");
    EXPECT_EQ(fatalOf([&] { vekASD(nullptr, a.get()); }), "vekASD: Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekShannonEntropy(nullptr); }), "vekShannonEntropy: Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekComputeScoreMatrixByDice(nullptr, 2); }),
              "vekComputeScoreMatrixByDice: File set is NULL");
}

// ---- Key counts ----

TEST(KeyCounts, TableAndSortAgreeWithAMap) {
    std::mt19937_64 rng(5);
    // Keys 0 to 999 suit a table indexed by key, while keys from 2^40 upwards would make such a
    // table far too large and call for sorting. Both ways must give the same counts.
    for (std::uint64_t shift : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
        std::vector<std::uint64_t> keys(5000);
        std::map<std::uint64_t, std::int64_t> expected;
        for (auto &k : keys) {
            k = shift + rng() % 1000;
            expected[k]++;
        }
        // The bound is the largest key that can occur, inclusive: the remainder of 1000 is at most
        // 999.
        const vek::detail::seg::KeyCounts counts(keys.data(), static_cast<std::int64_t>(keys.size()), shift + 999,
                                                 "test");
        std::map<std::uint64_t, std::int64_t> got;
        std::uint64_t last = 0;
        for (std::int64_t i = 0; i < counts.size(); i++) {
            // The first key has no predecessor, and without a shift it may be 0, which is not
            // greater than the initial 0. Strictly rising keys also rule out duplicates, whose
            // counts would overwrite each other in the map.
            if (i > 0) {
                EXPECT_GT(counts.key(i), last);
            }
            last = counts.key(i);
            got[counts.key(i)] = counts.count(i);
        }
        EXPECT_EQ(got, expected);
    }
}

} // namespace

} // namespace similarity
