/*
 * Checks label-image operations against small images whose expected voxels are written out by
 * hand, and against larger random ones whose answers are worked out again by a plain serial loop
 * or a standard container. A test builds an image, calls the operation, flattens the result to a
 * vector and compares it. Bad input is checked by the exact message that fatalOf returns, and
 * warnings by the text that stdoutOf returns. Wrappers such as Img, IntArr and VoxelArr hold the
 * results, while raw arrays, bit maps and adjacencies are destroyed by hand. Tests that change the
 * OpenMP thread count must restore it, because the setting outlives the test.
 */
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "label_helpers.hpp"
#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekImageFile.h"
#include "vekLabelImage.h"
#include "vek_test.hpp"

namespace label_image {

using vek::test::fatalOf;
using vek::test::Img;
using vek::test::imageOf;
using vek::test::IntArr;
using vek::test::intArrayOf;
using vek::test::ScratchDir;
using vek::test::sizesOf;
using vek::test::stdoutOf;
using vek::test::valuesOf;
using vek::test::voxelOf;

namespace {

// A random label image whose labels are drawn from a sparse set (so that ranks differ from values).
vekImage *randomLabels(int xs, int ys, int zs, int nlabels, unsigned seed) {
    // The expected results are computed from the generated image itself, so they hold whichever
    // voxels the distribution happens to pick for a seed.
    std::mt19937 rng(seed);
    std::vector<int> pool{0};
    // Label i lies in [7i, 7i + 4], for example 7..11 and then 14..18, so labels are distinct,
    // ascending and at least 3 apart. With 0 in front, the pool has exactly nlabels entries.
    for (int i = 1; i < nlabels; i++) pool.push_back(i * 7 + static_cast<int>(rng() % 5));
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = pool[pick(rng)];
    return img;
}

// Owns the array and destroys it when the scope ends, so a failed ASSERT that leaves the test
// early still frees it. Keep one wrapper per array, since a copy would destroy the same array
// again.
struct VoxelArr {
    vekVoxelArray *a;
    explicit VoxelArr(vekVoxelArray *arr) : a(arr) {}
    ~VoxelArr() { vekDestroyVoxelArray(&a); }
    // The index is not checked here; callers compare the array's n first.
    std::vector<int> at(long i) const { return voxelOf(a->val[i]); }
};

} // namespace

TEST(LabelImage, ListsLabelsAndRefusesNegativeOnes) {
    Img img(imageOf(4, 1, 1, {0, 9, 5, 9}));
    // Two views of {0, 9, 5, 9}: a sorted list without 0 or duplicates, and a flag array indexed
    // by label with maximum + 1 = 10 entries, where flags 5 and 9 are set and flag 0 stays clear.
    EXPECT_EQ(valuesOf(IntArr(vekGetObjectLabels(img.get())).get()), std::vector<int>({5, 9}));
    EXPECT_EQ(valuesOf(IntArr(vekFindObjectLabels(img.get())).get()), std::vector<int>({0, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
    // The number of objects is the largest label, 9, not the 2 distinct labels that occur.
    EXPECT_EQ(vekGetNumberOfObjectsFromImage(img.get()), 9);
    // An image with only background gives an empty list, yet relabelling the same image is a fatal
    // error.
    Img zeros(vekCreateImage(3, 3, 1));
    EXPECT_EQ(IntArr(vekGetObjectLabels(zeros.get()))->n, 0);
    EXPECT_EQ(fatalOf([&] { vekRelabelImage(zeros.get()); }), "vekRelabelImage: Label Image is Empty");
    EXPECT_EQ(fatalOf([] { vekGetObjectLabels(nullptr); }), "vekGetObjectLabels: Label Image is NULL");
    EXPECT_EQ(fatalOf([] { vekGetNumberOfObjectsFromImage(nullptr); }),
              "vekGetNumberOfObjectsFromImage: Label Image is NULL");
    // A label image read from a file may hold negative values: every per-label array refuses them.
    Img negative(imageOf(3, 1, 1, {0, -2, 4}));
    const std::string msg = "Label image holds the negative label -2: labels must be >= 0";
    EXPECT_EQ(fatalOf([&] { vekGetObjectLabels(negative.get()); }), "vekGetObjectLabels: " + msg);
    EXPECT_EQ(fatalOf([&] { vekFindObjectLabels(negative.get()); }), "vekFindObjectLabels: " + msg);
    EXPECT_EQ(fatalOf([&] { vekCountLabelSpels(negative.get()); }), "vekCountLabelSpels: " + msg);
    EXPECT_EQ(fatalOf([&] { vekAreaVolumeOfLabels(negative.get()); }), "vekAreaVolumeOfLabels: " + msg);
    EXPECT_EQ(fatalOf([&] { vekGetLabelByMajorityVoting(negative.get(), false); }),
              "vekGetLabelByMajorityVoting: " + msg);
    EXPECT_EQ(fatalOf([&] { vekGeometricCentersFromLabelImage(negative.get()); }),
              "vekGeometricCentersFromLabelImage: " + msg);
    // The message carries the name vekGetObjectLabels because relabelling fetches its label list
    // there, and the check fires in that call.
    EXPECT_EQ(fatalOf([&] { vekRelabelImage(negative.get()); }), "vekGetObjectLabels: " + msg);
}

TEST(LabelImage, NumberOfObjectsOfAnImageFileIsItsMaximum) {
    ScratchDir dir;
    // Names holding printf conversions are plain names to the reader.
    const struct {
        const char *name;
        std::vector<int> values;
        int expected;
    } cases[] = {
        {"labels%s%n.scn", {0, 4, 0, 2, 4, 1}, 4},
        {"zeros%d.pgm", {0, 0, 0, 0, 0, 0}, 0},
        {"big%%.scn", {70000, 0, 3, 0, 0, 1}, 70000},
    };
    for (const auto &c : cases) {
        Img img(imageOf(3, 2, 1, c.values));
        const std::string path = dir / c.name;
        // The path goes in as an argument of "%s" and not as the format itself; otherwise the
        // conversions inside these names would be expanded and the file would get another name.
        vekWriteImageByExt(img.get(), "%s", path.c_str());
        EXPECT_EQ(vekGetNumberOfObjectsFromImagePathname(path.c_str()), c.expected) << c.name;
    }
    const std::string missing = dir / "gone%s.scn";
    EXPECT_EQ(fatalOf([&] { vekGetNumberOfObjectsFromImagePathname(missing.c_str()); }),
              "vekReadImageByExt: Image " + missing + " does not exist");
}

TEST(LabelImage, RelabelsToRanksLikeASortedSetOfLabels) {
    // Ranks follow ascending label order and 0 stays 0, so {0, 5, 9} becomes {0, 1, 2}. The voxel
    // size is carried over to the result, unlike in the grey-value version tested below.
    Img img(imageOf(3, 1, 1, {0, 5, 9}));
    img->dx = 0.5f;
    Img out(vekRelabelImage(img.get()));
    EXPECT_EQ(valuesOf(out.get()), std::vector<int>({0, 1, 2}));
    EXPECT_EQ(out->dx, 0.5f);
    Img big(randomLabels(300, 200, 1, 200, 11));  // past the parallel threshold
    const std::set<int> labels(big->val, big->val + big->n);
    std::map<int, int> rank;
    int r = 0;
    // The set iterates in ascending order, so the smallest non-zero label gets rank 1 and the next
    // one 2, while 0 keeps rank 0 without using one up.
    for (int l : labels) rank[l] = l == 0 ? 0 : ++r;
    Img relabelled(vekRelabelImage(big.get()));
    // ASSERT stops at the first wrong voxel; with EXPECT, a broken relabelling could report up to
    // 60000 failures.
    for (int p = 0; p < big->n; p++) ASSERT_EQ(relabelled->val[p], rank[big->val[p]]) << p;
    IntArr listed(vekGetObjectLabels(big.get()));
    std::vector<int> expected(labels.begin(), labels.end());
    // Dropping the first element relies on 0 being present and smallest. No pool label is
    // negative, and 60000 draws from 200 labels practically always include 0.
    expected.erase(expected.begin());  // 0
    EXPECT_EQ(valuesOf(listed.get()), expected);
}

TEST(LabelImage, RelabelsGreyValuesInOrderOfFirstAppearance) {
    Img row(imageOf(4, 1, 1, {7, 7, 0, 3}));
    row->dx = 2.0f;
    // Numbers are handed out as values are first met and 0 gets no special treatment: 7 becomes 0,
    // 0 becomes 1 and 3 becomes 2. The flag makes numbering start at 1. The voxel size falls back
    // to 1.
    Img from0(vekRelabelGrayScaleImage(row.get(), false));
    EXPECT_EQ(valuesOf(from0.get()), std::vector<int>({0, 0, 1, 2}));
    EXPECT_EQ(from0->dx, 1.0f);
    EXPECT_EQ(valuesOf(Img(vekRelabelGrayScaleImage(row.get(), true)).get()), std::vector<int>({1, 1, 2, 3}));
    // These values span 4e9, more than an int can hold, so a table indexed by value minus minimum
    // would overflow. The order of appearance still gives -2000000000 the number 0, 2000000000 the
    // number 1 and 5 the number 2.
    Img wide(imageOf(5, 1, 1, {-2000000000, 2000000000, -2000000000, 5, 2000000000}));
    EXPECT_EQ(valuesOf(Img(vekRelabelGrayScaleImage(wide.get(), false)).get()), std::vector<int>({0, 1, 0, 2, 1}));
    // Adding chroma bands turns the image into a colour image, which is refused with the same
    // message as a null image.
    vekSetCbCr(row.get(), 128);
    EXPECT_EQ(fatalOf([&] { vekRelabelGrayScaleImage(row.get(), true); }),
              "vekRelabelGrayScaleImage: Img must be a grayscale image");
    EXPECT_EQ(fatalOf([] { vekRelabelGrayScaleImage(nullptr, true); }),
              "vekRelabelGrayScaleImage: Img must be a grayscale image");
}

TEST(LabelImage, BinaryAndLabelImageChecks) {
    EXPECT_TRUE(vekIsBinaryImage(Img(imageOf(3, 1, 1, {0, 255, 255})).get()));
    // An image of zeros does not count as binary, and neither does one with two different non-zero
    // values; the single non-zero value may be 255.
    EXPECT_FALSE(vekIsBinaryImage(Img(vekCreateImage(3, 1, 1)).get()));
    EXPECT_FALSE(vekIsBinaryImage(Img(imageOf(3, 1, 1, {1, 0, 2})).get()));

    Img missing(imageOf(4, 1, 1, {0, 1, 3, 3}));
    // Starts as true so that the false expected below must come from the call. A failed check is a
    // printed warning and a false result, not a fatal error.
    bool result = true;
    EXPECT_EQ(stdoutOf([&] { result = vekIsLabelImage(missing.get(), 3); }),
              "\n*****\n\nWarning in vekIsLabelImage: \nLabel 2 is missing!\n*****\n");
    EXPECT_FALSE(result);
    Img outside(imageOf(3, 1, 1, {0, 4, 1}));
    EXPECT_EQ(stdoutOf([&] { result = vekIsLabelImage(outside.get(), 3); }),
              "\n*****\n\nWarning in vekIsLabelImage: \nLabel 4 is out of the range [0..3]\n*****\n");
    EXPECT_FALSE(result);
    // No voxel is 0 here, so background is not required; labels 1..3 must all occur, in whatever
    // order.
    Img good(imageOf(4, 1, 1, {2, 1, 3, 3}));
    EXPECT_EQ(stdoutOf([&] { result = vekIsLabelImage(good.get(), 3); }), "");
    EXPECT_TRUE(result);
    EXPECT_EQ(fatalOf([&] { vekIsLabelImage(good.get(), 0); }), "vekIsLabelImage: Number of Objects 0 is <= 0");
    EXPECT_EQ(fatalOf([] { vekIsLabelImage(nullptr, 3); }), "vekIsLabelImage: Label Image is NULL");
}

TEST(LabelImage, RemovesExtractsAndListsObjectVoxels) {
    Img img(imageOf(4, 3, 1, {0, 1, 2, 3, 1, 2, 3, 0, 2, 2, 0, 3}));
    // The labels are given unsorted on purpose. Removing {3, 1} and extracting {3, 1} split the
    // image into two complementary parts, and kept voxels retain their own label instead of
    // becoming 1.
    IntArr drop(intArrayOf({3, 1}));
    EXPECT_EQ(valuesOf(Img(vekRemoveLabels(img.get(), drop.get())).get()),
              std::vector<int>({0, 0, 2, 0, 0, 2, 0, 0, 2, 2, 0, 0}));
    EXPECT_EQ(valuesOf(Img(vekExtractLabels(img.get(), drop.get())).get()),
              std::vector<int>({0, 1, 0, 3, 1, 0, 3, 0, 0, 0, 0, 3}));
    EXPECT_EQ(valuesOf(Img(vekExtractObject(img.get(), 2)).get()),
              std::vector<int>({0, 0, 2, 0, 0, 2, 0, 0, 2, 2, 0, 0}));
    // Both corners belong to the box, so (1, 1) to (2, 2) gives a 2 x 2 image holding {2, 3, 2,
    // 0}. Extracting label 2 leaves {2, 0, 2, 0}, and extracting labels 3 and 1 leaves {0, 3, 0,
    // 0}.
    const vekBoundingBox bb{{1, 1, 0, 0}, {2, 2, 0, 0}};
    EXPECT_EQ(valuesOf(Img(vekExtractObjectInsideROI(img.get(), bb, 2)).get()), std::vector<int>({2, 0, 2, 0}));
    EXPECT_EQ(valuesOf(Img(vekExtractLabelsInsideROI(img.get(), bb, drop.get())).get()),
              std::vector<int>({0, 3, 0, 0}));
    EXPECT_EQ(fatalOf([] { vekExtractObject(nullptr, 1); }), "vekExtractObject: Source Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekExtractObjectInsideROI(nullptr, bb, 1); }),
              "vekExtractObjectInsideROI: Source Image is NULL");

    // Voxel indices are listed from last to first, and a negative value counts as an object voxel
    // because it differs from 0.
    Img sparse(vekCreateImage(12, 1, 1));
    sparse->val[3] = 1;
    sparse->val[8] = 4;
    sparse->val[10] = -1;
    EXPECT_EQ(valuesOf(IntArr(vekGetObjectVoxels(sparse.get())).get()), std::vector<int>({10, 8, 3}));
}

TEST(LabelImage, BitMapsAndRelationImages) {
    // A bit records only whether a voxel differs from 0, so 7 and -1 both come back as 1 after the
    // round trip.
    Img bin(imageOf(3, 2, 2, {0, 1, 0, 0, 0, 7, 1, 0, 0, 0, 0, -1}));
    vekBMap *bmap = vekBinImageToBMap(bin.get());
    EXPECT_EQ(bmap->n, 12);
    Img back(vekBMapToBinImage(bmap, 3, 2, 2));
    EXPECT_EQ(valuesOf(back.get()), std::vector<int>({0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(fatalOf([&] { vekBMapToBinImage(bmap, 3, 3, 2); }),
              "vekBMapToBinImage: Image Domain is != of the Bin Map Size\nImg Domain: (3, 3, 2) = 18 spels\nBin Map: "
              "12 elems");
    vekDestroyBMap(&bmap);
    EXPECT_EQ(fatalOf([] { vekBMapToBinImage(nullptr, 1, 1, 1); }), "vekBMapToBinImage: Bin Map is NULL");
    EXPECT_EQ(fatalOf([] { vekBinImageToBMap(nullptr); }), "vekBinImageToBMap: Bin Image is NULL");

    // Radius 1 covers the centre and its 4 neighbours. With the reference voxel at the corner (0,
    // 0), the left and upper neighbours fall outside and are dropped, which leaves (0, 0), (1, 0)
    // and (0, 1).
    vekAdjRel *A = vekCircular(1.0f);
    Img corner(vekAdjRelToImage(A, 3, 3, 1, vekVoxel{0, 0, 0, 0}));
    EXPECT_EQ(valuesOf(corner.get()), std::vector<int>({1, 1, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(corner->dx, 1.0f);
    EXPECT_EQ(fatalOf([&] { vekAdjRelToImage(A, 0, 3, 1, vekVoxel{0, 0, 0, 0}); }), "vekAdjRelToImage: X Size 0 <= 0");
    EXPECT_EQ(fatalOf([&] { vekAdjRelToImage(A, 3, -1, 1, vekVoxel{0, 0, 0, 0}); }), "vekAdjRelToImage: Y Size -1 <= 0");
    // x = 3 is the first column outside a domain 3 wide.
    EXPECT_EQ(fatalOf([&] { vekAdjRelToImage(A, 3, 3, 1, vekVoxel{3, 0, 0, 0}); }),
              "vekAdjRelToImage: Reference Voxel (3, 0, 0) does not belong to the Resulting Bin Image Domain:\nxsize = "
              "3\nysize = 3\nzsize = 1\n");
    EXPECT_EQ(fatalOf([] { vekAdjRelToImage(nullptr, 3, 3, 1, vekVoxel{0, 0, 0, 0}); }),
              "vekAdjRelToImage: Adjacency is NULL");
    vekDestroyAdjRel(&A);
}

TEST(LabelImage, CountsIncludeTheLastRowAndSliceOfABox) {
    // 3 x 3 x 2: label 4 on the last row of the last slice and in a corner of the first.
    Img img(imageOf(3, 3, 2, {4, 0, 0, 0, 0, 0, 0, 0, 0,  //
                              0, 0, 0, 0, 0, 0, 4, 4, 4}));
    EXPECT_EQ(vekCountObjectSpels(img.get(), 4), 4);
    EXPECT_EQ(vekCountBackgroundSpels(img.get()), 14);
    EXPECT_EQ(vekCountTotalObjectSpels(img.get()), 4);
    // The end corner is included: the box covers columns 1..2 of rows 1..2 in slice 1, and label 4
    // fills its row 2, which gives 2. A loop stopping before the end corner would count 0.
    const vekBoundingBox box{{1, 1, 1, 0}, {2, 2, 1, 0}};
    EXPECT_EQ(vekCountObjectSpelsFromBoundingBox(img.get(), 4, box), 2);
    EXPECT_EQ(vekCountObjectSpelsFromBoundingBox(img.get(), 4, vekBoundingBox{{0, 0, 0, 0}, {2, 2, 1, 0}}), 4);
    // The ending voxel lies before the beginning one here, but the message names the beginning
    // voxel, which is the one outside the domain.
    EXPECT_EQ(fatalOf([&] { vekCountObjectSpelsFromBoundingBox(img.get(), 4, vekBoundingBox{{0, 3, 0, 0}, {1, 1, 1, 0}}); }),
              "vekCountObjectSpelsFromBoundingBox: Begin Voxel (0, 3, 0) from Bounding Box does not belong to Label "
              "Image Domain");
    EXPECT_EQ(fatalOf([&] { vekCountObjectSpelsFromBoundingBox(img.get(), 4, vekBoundingBox{{0, 0, 0, 0}, {1, 1, 2, 0}}); }),
              "vekCountObjectSpelsFromBoundingBox: Ending Voxel (1, 1, 2) from Bounding Box does not belong to Label "
              "Image Domain");
    EXPECT_EQ(fatalOf([] { vekCountObjectSpels(nullptr, 1); }), "vekCountObjectSpels: Label Image is NULL");
    // The array is indexed by label up to the maximum, so absent labels 1..3 hold 0 and entry 0
    // holds the background count.
    EXPECT_EQ(valuesOf(IntArr(vekCountLabelSpels(img.get())).get()), std::vector<int>({14, 0, 0, 0, 4}));
}

TEST(LabelImage, LabelCountsMatchASerialHistogramForAnyThreadCount) {
    Img img(randomLabels(256, 256, 2, 60, 5));
    std::vector<int> expected(static_cast<std::size_t>(vekMaximumValue(img.get())) + 1, 0);
    for (int p = 0; p < img->n; p++) expected[static_cast<std::size_t>(img->val[p])]++;
    const int saved = omp_get_max_threads();
    // The 131072 voxels do not divide evenly by 3, so the threads get unequal shares, and
    // per-thread counts must still add up to the serial histogram. EXPECT is used in the loop so
    // that a failure cannot skip the restore after it.
    for (int threads : {1, 3}) {
        omp_set_num_threads(threads);
        EXPECT_EQ(valuesOf(IntArr(vekCountLabelSpels(img.get())).get()), expected) << threads;
        // The label of the first voxel is used because it is sure to occur in the image.
        EXPECT_EQ(vekCountObjectSpels(img.get(), img->val[0]), expected[static_cast<std::size_t>(img->val[0])]);
    }
    omp_set_num_threads(saved);
}

TEST(LabelImage, AreasAndVolumesUseTheVoxelMeasure) {
    Img flat(imageOf(4, 1, 1, {1, 1, 2, 0}));
    flat->dx = 0.5f;
    flat->dy = 3.0f;
    flat->dz = 100.0f;  // ignored in 2-D
    // One pixel measures 0.5 * 3 = 1.5, so the two pixels of label 1 give 3. In the per-label
    // array, entry 0 stays 0 although one pixel is background.
    EXPECT_FLOAT_EQ(vekAreaVolumeOfObject(flat.get(), 1), 3.0f);
    vekFloatArray *areas = vekAreaVolumeOfLabels(flat.get());
    EXPECT_EQ(std::vector<float>(areas->val, areas->val + areas->n), std::vector<float>({0.0f, 3.0f, 1.5f}));
    vekDestroyFloatArray(&areas);
    Img vol(vekCreateImage(5, 2, 2));
    // Sets the even indices 0..18, which makes 10 object voxels of volume 0.5 * 0.5 * 2 = 0.5
    // each, 5 in all.
    for (int p = 0; p < 10; p++) vol->val[p * 2] = 6;
    vol->dx = vol->dy = 0.5f;
    vol->dz = 2.0f;
    EXPECT_FLOAT_EQ(vekAreaVolumeOfObject(vol.get(), 6), 5.0f);
    // The box holds slice 0 only, where 5 voxels are set. The measure is still a volume because
    // the image has two slices: 5 * 0.5 = 2.5.
    EXPECT_DOUBLE_EQ(vekAreaVolumeOfObjectFromBoundingBox(vol.get(), 6, vekBoundingBox{{0, 0, 0, 0}, {4, 1, 0, 0}}), 2.5);
    EXPECT_EQ(fatalOf([&] { vekAreaVolumeOfObject(vol.get(), 7); }), "vekAreaVolumeOfObject: Invalid Object Label: 7\nTry [0..6]");
    EXPECT_EQ(fatalOf([&] { vekAreaVolumeOfObject(vol.get(), -1); }),
              "vekAreaVolumeOfObject: Invalid Object Label: -1\nTry [0..6]");
    EXPECT_EQ(fatalOf([] { vekAreaVolumeOfLabels(nullptr); }), "vekAreaVolumeOfLabels: Label Image is NULL");
}

TEST(LabelImage, MajorityVotes) {
    // Labels 0, 2 and 3 have two votes each, and the smallest label allowed wins: 2 when zero is
    // ignored, 0 otherwise.
    Img tie(imageOf(6, 1, 1, {3, 2, 3, 2, 0, 0}));
    EXPECT_EQ(vekGetLabelByMajorityVoting(tie.get(), true), 2);
    EXPECT_EQ(vekGetLabelByMajorityVoting(tie.get(), false), 0);
    Img zeros(vekCreateImage(2, 2, 1));
    int result = -1;
    EXPECT_EQ(stdoutOf([&] { result = vekGetLabelByMajorityVoting(zeros.get(), true); }),
              "\nWarning in vekGetLabelByMajorityVoting: \nMaximum value from the Image is 0 and ignore_zero is True. "
              "The zero will be returned\n");
    EXPECT_EQ(result, 0);

    // Superpixels 1..3 over labels; superpixel 0 and negative labels are not counted.
    Img labels(imageOf(8, 1, 1, {1, 2, 2, 1, -1, 5, 7, 7}));
    Img super(imageOf(8, 1, 1, {1, 1, 1, 1, 3, 0, 0, 2}));
    // Entry i belongs to superpixel i + 1. Superpixel 1 has two votes each for 1 and 2 and takes
    // the smaller, superpixel 2 takes 7, and superpixel 3 holds only a negative label and gets -1.
    EXPECT_EQ(valuesOf(IntArr(vekGetSupervoxelTrueLabelByMajorityVoting(labels.get(), super.get())).get()),
              std::vector<int>({1, 7, -1}));
    const std::string fn = "vekGetSupervoxelTrueLabelByMajorityVoting: ";
    Img none(vekCreateImage(8, 1, 1));
    EXPECT_EQ(fatalOf([&] { vekGetSupervoxelTrueLabelByMajorityVoting(labels.get(), none.get()); }),
              fn + "Invalid Number of Superpixels: 0\n");
    EXPECT_EQ(fatalOf([&] { vekGetSupervoxelTrueLabelByMajorityVoting(labels.get(), nullptr); }),
              fn + "Superpixel Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekGetSupervoxelTrueLabelByMajorityVoting(nullptr, super.get()); }),
              fn + "Label Image is NULL");
    // A negative superpixel is a fatal error, unlike a negative label, which is merely left out of
    // the vote.
    super->val[5] = -4;
    EXPECT_EQ(fatalOf([&] { vekGetSupervoxelTrueLabelByMajorityVoting(labels.get(), super.get()); }),
              fn + "Label image holds the negative label -4: labels must be >= 0");
    // 4 x 2 has the same 8 voxels as 8 x 1, so the domains must be compared by shape and not by
    // voxel count.
    Img other(vekCreateImage(4, 2, 1));
    EXPECT_NE(fatalOf([&] { vekGetSupervoxelTrueLabelByMajorityVoting(labels.get(), other.get()); }).find(
                  "Images with different domains"),
              std::string::npos);

    // Against counting by map, with labels far apart and many superpixels: a table of superpixels
    // by labels (4096 x 2e9 counts) could never be made, the counts of the voxels can.
    std::mt19937 rng(5);
    const int side = 64;
    std::vector<int> lv, sv;
    for (int p = 0; p < side * side; p++) {
        const unsigned r = rng() % 4;
        // A remainder of 0 gives 2000000000, 1 gives the ignored -3, and 2 or 3 stand for
        // themselves.
        lv.push_back(r == 0 ? 2000000000 : r == 1 ? -3 : static_cast<int>(r));
        sv.push_back(static_cast<int>(rng() % 4097));
    }
    Img wide(imageOf(side, side, 1, lv)), many(imageOf(side, side, 1, sv));
    // The result has one entry per superpixel up to the largest one actually drawn, which may be
    // below 4096.
    const int S = *std::max_element(sv.begin(), sv.end());
    std::vector<std::map<int, int>> counts(static_cast<std::size_t>(S) + 1);
    for (std::size_t p = 0; p < lv.size(); p++) {
        if (lv[p] >= 0 && sv[p] > 0) counts[static_cast<std::size_t>(sv[p])][lv[p]]++;
    }
    std::vector<int> want;
    for (int sp = 1; sp <= S; sp++) {
        int best = -1, bestCount = 0;
        for (const auto &[label, c] : counts[static_cast<std::size_t>(sp)]) {
            // The map iterates in ascending label order and the comparison is strict, so a tie
            // keeps the smaller label: one vote each for 2 and 2000000000 gives 2. A superpixel
            // without counted voxels keeps -1.
            if (c > bestCount) best = label, bestCount = c;
        }
        want.push_back(best);
    }
    EXPECT_EQ(valuesOf(IntArr(vekGetSupervoxelTrueLabelByMajorityVoting(wide.get(), many.get())).get()), want);
}

TEST(LabelImage, CentreOfARingLiesOnTheRing) {
    // A 7 x 7 square ring: its mean (3, 3) is empty.
    Img ring(vekCreateImage(7, 7, 1));
    for (int i = 0; i < 7; i++) {
        vekImgVal(ring.get(), i, 0, 0) = vekImgVal(ring.get(), i, 6, 0) = 2;
        vekImgVal(ring.get(), 0, i, 0) = vekImgVal(ring.get(), 6, i, 0) = 2;
    }
    const vekPoint c = vekGeometricCenter(ring.get());
    EXPECT_EQ(std::vector<float>({c.x, c.y, c.z}), std::vector<float>({3.0f, 3.0f, 0.0f}));
    const vekVoxel v = vekGeometricCenterVoxel(ring.get());
    EXPECT_EQ(voxelOf(v), std::vector<int>({3, 0, 0}));  // first voxel at distance 3 in index order
    EXPECT_EQ(v.t, 0);
    // The box measures 7 x 7 x 1, so the diagonal is sqrt(99), about 9.95, and adding 0.5 before
    // the cast rounds it to 10.
    EXPECT_EQ(vekObjectDiagonal(ring.get()), static_cast<int>(std::sqrt(7.0f * 7 + 7 * 7 + 1) + 0.5f));
    const vekVector var = vekObjectAxesVariance(ring.get());
    // 24 voxels: x = 0 and 6 on 7 rows each, and x = 1..5 twice.
    const float expected = (2 * 7 * 9.0f + 2 * (4 + 1 + 0 + 1 + 4)) / 24.0f;
    EXPECT_FLOAT_EQ(var.x, expected);
    EXPECT_FLOAT_EQ(var.y, expected);
    EXPECT_FLOAT_EQ(var.z, 0.0f);

    // Label 1 is the ring, label 2 a solid 2 x 1 bar whose mean (1.5 -> rounded 2, truncated 1)
    // differs between the two centre arrays; label 3 has no voxel.
    Img labels(vekCopyImage(ring.get()));
    for (int p = 0; p < labels->n; p++) labels->val[p] = labels->val[p] != 0 ? 1 : 0;
    vekImgVal(labels.get(), 2, 3, 0) = 2;
    vekImgVal(labels.get(), 1, 3, 0) = 2;
    // This voxel sits on the mean of the ring but has another label, so the centre of label 1 must
    // be searched among voxels of label 1 and not among all non-zero ones. It also raises the
    // array length to 4 + 1 = 5.
    vekImgVal(labels.get(), 3, 3, 0) = 4;
    VoxelArr rounded(vekGeometricCenterVoxelsLabelImage(labels.get()));
    VoxelArr truncated(vekGeometricCentersFromLabelImage(labels.get()));
    ASSERT_EQ(rounded.a->n, 5);
    EXPECT_EQ(rounded.at(1), std::vector<int>({3, 0, 0}));
    EXPECT_EQ(truncated.at(1), std::vector<int>({3, 0, 0}));
    EXPECT_EQ(rounded.at(2), std::vector<int>({2, 3, 0}));
    EXPECT_EQ(truncated.at(2), std::vector<int>({1, 3, 0}));
    // A label without voxels gets (0, 0, 0), which cannot be told apart from a real centre at the
    // origin.
    EXPECT_EQ(rounded.at(3), std::vector<int>({0, 0, 0}));
    EXPECT_EQ(rounded.at(4), std::vector<int>({3, 3, 0}));

    Img zeros(vekCreateImage(3, 3, 1));
    EXPECT_EQ(fatalOf([&] { vekGeometricCenterVoxel(zeros.get()); }), "vekGeometricCenterVoxel: No object inside the image");
    EXPECT_EQ(fatalOf([&] { vekGeometricCenter(zeros.get()); }), "vekGeometricCenter: Empty image");
    // The variance needs the mean first, so an empty image fails inside vekGeometricCenter and the
    // message has that name. The diagonal below returns 0 instead of failing.
    EXPECT_EQ(fatalOf([&] { vekObjectAxesVariance(zeros.get()); }), "vekGeometricCenter: Empty image");
    EXPECT_EQ(vekObjectDiagonal(zeros.get()), 0);
}

TEST(LabelImage, TranslatesContentWithTruncationAndColour) {
    Img img(imageOf(4, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
    img->dz = 3.0f;
    Img moved(vekTranslateImageContent(img.get(), vekVector{1.0f, 1.0f, 0.0f}));
    EXPECT_EQ(valuesOf(moved.get()), std::vector<int>({0, 0, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(moved->dz, 3.0f);
    // -0.5 truncates both 0 and 1 onto 0: the larger source wins, the last column is left empty.
    Img half(vekTranslateImageContent(img.get(), vekVector{-0.5f, 0.0f, 0.0f}));
    EXPECT_EQ(valuesOf(half.get()), std::vector<int>({2, 3, 4, 0, 6, 7, 8, 0}));
    // The target coordinate is far beyond the range of int, where a plain cast would be undefined,
    // so the range must be tested on the float. Every voxel leaves the image.
    Img far(vekTranslateImageContent(img.get(), vekVector{1e30f, 0.0f, 0.0f}));
    EXPECT_EQ(valuesOf(far.get()), std::vector<int>(8, 0));
    vekSetCbCr(img.get(), 7);
    img->Cb[0] = 99;
    Img colour(vekTranslateImageContent(img.get(), vekVector{0.0f, 1.0f, 0.0f}));
    // The chroma moves with its voxel: one row down in an image 4 wide is index 4.
    EXPECT_EQ(colour->Cb[4], 99);
    EXPECT_EQ(colour->Cb[0], (1 << vekImageDepth(img.get())) / 2);  // unreached: neutral chroma
    EXPECT_EQ(fatalOf([] { vekTranslateImageContent(nullptr, vekVector{0, 0, 0}); }),
              "vekTranslateImageContent: Image is NULL");
}

TEST(LabelImage, TranslationDoesNotDependOnTheThreadCount) {
    Img img(randomLabels(200, 100, 3, 40, 9));
    // The fractions make sources collide through truncation towards zero: x = 2 and x = 3 both
    // land on 0, and so do slices 0 and 1. Unordered threads could then leave either value behind.
    const vekVector d{-2.5f, 1.7f, -0.5f};
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    Img serial(vekTranslateImageContent(img.get(), d));
    omp_set_num_threads(4);
    Img parallel(vekTranslateImageContent(img.get(), d));
    omp_set_num_threads(saved);
    EXPECT_EQ(valuesOf(serial.get()), valuesOf(parallel.get()));
    // Reference: a pass in index order, the last write winning.
    std::vector<int> expected(static_cast<std::size_t>(img->n), 0);
    for (int z = 0; z < img->zsize; z++)
        for (int y = 0; y < img->ysize; y++)
            for (int x = 0; x < img->xsize; x++) {
                const int tx = static_cast<int>(static_cast<float>(x) + d.x);
                const int ty = static_cast<int>(static_cast<float>(y) + d.y);
                const int tz = static_cast<int>(static_cast<float>(z) + d.z);
                // The test comes after truncation, so x = 2 gives -0.5, which becomes 0 and stays,
                // while x = 1 gives -1.5, which becomes -1 and is dropped.
                if (tx < 0 || ty < 0 || tz < 0 || tx >= img->xsize || ty >= img->ysize || tz >= img->zsize) continue;
                expected[static_cast<std::size_t>(vekGetVoxelIndex(img.get(), vekVoxel{tx, ty, tz, 0}))] =
                    vekImgVal(img.get(), x, y, z);
            }
    EXPECT_EQ(valuesOf(serial.get()), expected);
}

TEST(LabelImage, TranslatesAnObjectByItsBoxCentre) {
    // A one-voxel-thick vertical line at x = 1, y = 0..4, and a 2-D blob.
    Img line(vekCreateImage(8, 8, 1));
    for (int y = 0; y < 5; y++) vekImgVal(line.get(), 1, y, 0) = 3;
    // The -9 values show that x, y and z are written, and 42 shows that t is left alone.
    vekVoxel centre{-9, -9, -9, 42};
    // The box centre is (1, 2), so moving it to (5, 4) shifts the line by (4, 2), from y = 0..4 to
    // y = 2..6.
    Img moved(vekTranslateObject(line.get(), vekVoxel{5, 4, 0, 0}, &centre));
    EXPECT_EQ(voxelOf(centre), std::vector<int>({1, 2, 0}));
    EXPECT_EQ(centre.t, 42);
    EXPECT_EQ(vekCountObjectSpels(moved.get(), 3), 5);
    for (int y = 2; y < 7; y++) EXPECT_EQ(vekImgVal(moved.get(), 5, y, 0), 3) << y;
    Img blob(imageOf(4, 4, 1, {0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0}));
    // The box spans 1..2 on both axes and its centre 1.5 is taken as 1, so the shift is (-1, -1)
    // and no object voxel is lost. The output pointer for the centre may be null.
    Img blob_moved(vekTranslateObject(blob.get(), vekVoxel{0, 0, 0, 0}, nullptr));
    EXPECT_EQ(valuesOf(blob_moved.get()), std::vector<int>({1, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Img empty(vekCreateImage(5, 3, 1));
    Img none(vekTranslateObject(empty.get(), vekVoxel{0, 0, 0, 0}, &centre));
    // Without an object, the reported centre is the middle of the 5 x 3 image.
    EXPECT_EQ(voxelOf(centre), std::vector<int>({2, 1, 0}));
    EXPECT_EQ(valuesOf(none.get()), std::vector<int>(15, 0));
}

TEST(LabelImage, ClosestObjectVoxels) {
    // An object of label 2 (a 2x2 square) and one voxel of label 5.
    Img img(imageOf(7, 5, 1, {0, 0, 0, 0, 0, 0, 0,  //
                              0, 2, 2, 0, 0, 0, 0,  //
                              0, 2, 2, 0, 0, 0, 0,  //
                              0, 0, 0, 0, 0, 0, 5,  //
                              0, 0, 0, 0, 0, 0, 0}));
    vekVoxelArray *given = vekCreateVoxelArray(4);
    given->val[0] = vekVoxel{1, 1, 0, 9};  // an object voxel: itself, t 0
    given->val[1] = vekVoxel{0, 0, 0, 0};  // nearest: (1, 1)
    given->val[2] = vekVoxel{5, 4, 0, 0};  // nearest: the voxel of label 5
    given->val[3] = vekVoxel{4, 1, 0, 0};  // nearest: (2, 1), at distance 2
    // The result is an array of its own, in the order of the given voxels, so the two are
    // destroyed separately. An object voxel of whatever label can be the nearest one.
    vekVoxelArray *closest = vekFindClosestObjectVoxels(img.get(), given);
    ASSERT_EQ(closest->n, 4);
    EXPECT_EQ(voxelOf(closest->val[0]), std::vector<int>({1, 1, 0}));
    EXPECT_EQ(closest->val[0].t, 0);
    EXPECT_EQ(voxelOf(closest->val[1]), std::vector<int>({1, 1, 0}));
    EXPECT_EQ(voxelOf(closest->val[2]), std::vector<int>({6, 3, 0}));
    EXPECT_EQ(voxelOf(closest->val[3]), std::vector<int>({2, 1, 0}));
    vekDestroyVoxelArray(&closest);
    given->val[1] = vekVoxel{7, 0, 0, 0};
    EXPECT_EQ(fatalOf([&] { vekFindClosestObjectVoxels(img.get(), given); }),
              "vekFindClosestObjectVoxels: Voxel (7, 0, 0) is outside the image domain");
    vekDestroyVoxelArray(&given);
}

TEST(LabelImage, LargestObjectIsTheLargestConnectedRegionOfOneValue) {
    // Two squares of label 1 (4 and 9 voxels) and a 6-voxel bar of label 3 touching the larger one;
    // the diagonal voxel of label 1 is a region of its own under 4-adjacency.
    Img img(imageOf(8, 5, 1, {1, 1, 0, 1, 1, 1, 3, 3,  //
                              1, 1, 0, 1, 1, 1, 3, 3,  //
                              0, 0, 0, 1, 1, 1, 3, 3,  //
                              0, 0, 1, 0, 0, 0, 0, 0,  //
                              0, 0, 0, 0, 0, 0, 0, 0}));
    img->dx = 4.0f;
    Img largest(vekExtractLargestObjectInLabelImage(img.get()));
    std::vector<int> want(40, 0);
    for (int y = 0; y < 3; y++) {
        // The result is a mask of ones covering columns 3..5 of rows 0..2, the 9-voxel square.
        for (int x = 3; x < 6; x++) want[x + 8 * y] = 1;
    }
    EXPECT_EQ(valuesOf(largest.get()), want);
    EXPECT_FLOAT_EQ(largest->dx, 1.0f);
    // Equal sizes: the first region in raster order.
    Img tie(imageOf(5, 1, 1, {7, 7, 0, 2, 2}));
    EXPECT_EQ(valuesOf(Img(vekExtractLargestObjectInLabelImage(tie.get())).get()), std::vector<int>({1, 1, 0, 0, 0}));
    // Without a voxel of positive value, nothing.
    Img negative(imageOf(3, 1, 1, {-4, -4, 0}));
    EXPECT_EQ(valuesOf(Img(vekExtractLargestObjectInLabelImage(negative.get())).get()), std::vector<int>(3, 0));
}

TEST(LabelImageDeathTest, ErrorsEndTheProcess) {
    // The threadsafe style runs the test binary again for each death check instead of continuing
    // in a forked copy, which matters once OpenMP worker threads may exist. The lines before each
    // check therefore run again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Img zeros(vekCreateImage(2, 2, 1));
    // The other tests only read the message and carry on; here the process really has to end.
    // Status 255 is what an exit code of -1 looks like to the parent, and the pattern need only
    // match part of the error output.
    EXPECT_EXIT(vekRelabelImage(zeros.get()), testing::ExitedWithCode(255), "Error in vekRelabelImage: \nLabel Image is Empty");
    Img negative(imageOf(2, 1, 1, {0, -1}));
    EXPECT_EXIT(vekCountLabelSpels(negative.get()), testing::ExitedWithCode(255), "negative label -1");
}

} // namespace label_image
