/*
 * Checks bounding boxes, region extraction and insertion, frames, crops and object placement on
 * small images. Boxes and centres are compared with slow reference searches written here, for
 * single images and for sets of image files, while the other operations are compared with
 * literals. Images filled with consecutive numbers make a result's values reveal which source
 * voxels it took. A recurring theme is the border of the domain: a box may be clipped, with or
 * without a warning, or refused with a message, and the tests fix which of these applies to which
 * function. Arrays returned by the box functions belong to the caller and are released with free.
 */
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "label_helpers.hpp"
#include "vekAdjacency.h"
#include "vekFileSet.h"
#include "vekImageFile.h"
#include "vekImageRegions.h"
#include "vek_test.hpp"

namespace image_regions {

using vek::test::boxOf;
using vek::test::fatalOf;
using vek::test::Img;
using vek::test::imageOf;
using vek::test::IntArr;
using vek::test::intArrayOf;
using vek::test::planeOf;
using vek::test::ScratchDir;
using vek::test::sizesOf;
using vek::test::stdoutOf;
using vek::test::valuesOf;
using vek::test::voxelOf;

namespace {

// The answer for a box without voxels, as begin x, y, z followed by end x, y, z.
const std::vector<int> kEmpty{-1, -1, -1, -1, -1, -1};

// An image whose voxel p holds p + 1.
vekImage *ramp(int xs, int ys, int zs) {
    // Voxel (x, y, z) holds x + xs * y + xs * ys * z + 1. No value is 0, so a copied voxel can be
    // told from an untouched one.
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = p + 1;
    return img;
}

// The box of the voxels of img for which pred holds, by brute force.
template <typename Pred>
std::vector<int> referenceBox(const vekImage *img, Pred pred) {
    // Starts inverted, so the first matching voxel sets both ends on each axis. The ends are
    // inclusive: a single voxel gives equal begin and end.
    std::vector<int> b{INT_MAX, INT_MAX, INT_MAX, INT_MIN, INT_MIN, INT_MIN};
    for (int p = 0; p < img->n; p++) {
        if (!pred(img->val[p])) continue;
        const vekVoxel u = vekGetVoxelCoord(img, p);
        const int c[3] = {u.x, u.y, u.z};
        for (int i = 0; i < 3; i++) {
            b[i] = std::min(b[i], c[i]);
            b[i + 3] = std::max(b[i + 3], c[i]);
        }
    }
    // The first entry can still be INT_MAX only if no voxel matched, since a match lowers it to a
    // coordinate.
    return b[0] == INT_MAX ? kEmpty : b;
}

// The truncated mean of the coordinates of the voxels for which pred holds, (-1, -1, -1) without any.
template <typename Pred>
std::vector<int> referenceCentre(const vekImage *img, Pred pred) {
    long long sum[3] = {0, 0, 0}, count = 0;
    for (int p = 0; p < img->n; p++) {
        if (!pred(img->val[p])) continue;
        const vekVoxel u = vekGetVoxelCoord(img, p);
        sum[0] += u.x;
        sum[1] += u.y;
        sum[2] += u.z;
        count++;
    }
    // Returns before the division below, which would otherwise divide by zero.
    if (count == 0) return {-1, -1, -1};
    return {static_cast<int>(sum[0] / count), static_cast<int>(sum[1] / count), static_cast<int>(sum[2] / count)};
}

struct DestroyFileSet {
    // The destroy function takes the address of the pointer; here that is the address of the
    // deleter's own parameter.
    void operator()(vekFileSet *fs) const { vekDestroyFileSet(&fs); }
};
using FileSetPtr = std::unique_ptr<vekFileSet, DestroyFileSet>;

// Label images written to files whose names hold printf conversions, kept in memory as well for
// the per-image reference. Image 2 has no object voxel at all, image 3 no voxel of label 3.
struct LabelFiles {
    // Declared first and so destroyed last, after the images and the file set that refer to paths
    // inside it.
    ScratchDir dir;
    // Index f here and in set->files is the same image, which lets the tests compare a result per
    // file with a reference computed in memory.
    std::vector<Img> images;
    FileSetPtr set;

    LabelFiles() {
        // Used as a format string, such a name would read arguments that were never passed, and %%
        // would shrink to a single %. The names therefore have to reach the library as plain data.
        const char *names[] = {"lab%s%n_1.scn", "lab%d_2.scn", "zero%%_3.scn", "no3%x_4.scn", "flat%s_5.scn"};
        // The sizes differ from file to file, so a box computed with another image's dimensions is
        // unlikely to match. The last image is planar.
        const int sizes[][3] = {{9, 7, 4}, {12, 5, 3}, {6, 6, 2}, {8, 8, 3}, {16, 11, 1}};
        // A fixed seed gives the same sequence on each run, so a failure can be repeated.
        std::mt19937 rng(11);
        set.reset(vekCreateFileSet(5));
        for (int f = 0; f < 5; f++) {
            Img img(vekCreateImage(sizes[f][0], sizes[f][1], sizes[f][2]));
            for (int p = 0; p < img->n && f != 2; p++) {
                // About one voxel in four draws a value from 0 to 5, so roughly 5 in 24 become
                // object voxels.
                const int v = rng() % 4 == 0 ? static_cast<int>(rng() % 6) : 0;
                // Turning 3 into 4 keeps image 3 populated but without label 3, which tells an
                // absent label from an empty image.
                img->val[p] = f == 3 && v == 3 ? 4 : v;
            }
            const std::string path = dir / names[f];
            // The path is passed as an argument to "%s", never as the format itself, because of
            // the conversions in its name.
            vekWriteImageByExt(img.get(), "%s", path.c_str());
            set->files[f] = vekCreateFile("%s", path.c_str());
            images.push_back(std::move(img));
        }
    }
};

const char *kExtractWarning =
    "\nWarning in vekExtractROI: \nThe ROI Image DOES NOT fit entirely inside the Image.\nIt will copied/inserted what "
    "it is possible\n";

} // namespace

TEST(ImageRegions, SmallestBoxesAndTheirCentres) {
    Img zeros(vekCreateImage(4, 3, 2));
    // Filled with 5s so that a call leaving the centre unwritten would be noticed; even t has to
    // be reset to 0.
    vekVoxel gc{5, 5, 5, 5};
    EXPECT_EQ(boxOf(vekMinBoundingBox(zeros.get(), &gc)), kEmpty);
    EXPECT_EQ(voxelOf(gc), std::vector<int>({-1, -1, -1}));
    EXPECT_EQ(gc.t, 0);
    // An image without voxels gives the same empty box, and a null centre pointer means that no
    // centre is wanted.
    Img nothing(vekCreateImage(0, 0, 0));
    EXPECT_EQ(boxOf(vekMinBoundingBox(nothing.get(), nullptr)), kEmpty);
    // A negative value counts as object, since the plain box takes whatever is not 0.
    vekImgVal(zeros.get(), 2, 1, 1) = -3;
    EXPECT_EQ(boxOf(vekMinBoundingBox(zeros.get(), &gc)), std::vector<int>({2, 1, 1, 2, 1, 1}));
    EXPECT_EQ(voxelOf(gc), std::vector<int>({2, 1, 1}));
    vekImgVal(zeros.get(), 0, 0, 1) = 4;
    vekImgVal(zeros.get(), 3, 2, 1) = 4;
    EXPECT_EQ(boxOf(vekMinObjectBoundingBox(zeros.get(), 4, &gc)), std::vector<int>({0, 0, 1, 3, 2, 1}));
    EXPECT_EQ(voxelOf(gc), std::vector<int>({1, 1, 1}));  // (1.5, 1, 1) truncated
    EXPECT_EQ(fatalOf([] { vekMinBoundingBox(nullptr, nullptr); }), "vekMinBoundingBox: Image is NULL");
    EXPECT_EQ(fatalOf([] { vekMinObjectBoundingBox(nullptr, 1, nullptr); }), "vekMinObjectBoundingBox: Image is NULL");
}

TEST(ImageRegions, LabelBoxesMatchABruteForceSearch) {
    std::mt19937 rng(3);
    Img img(vekCreateImage(40, 30, 5));
    // Labels run from 0 to 24 and are scattered over the volume, so most boxes overlap and cannot
    // be told apart by position.
    for (int p = 0; p < img->n; p++) img->val[p] = rng() % 3 == 0 ? static_cast<int>(rng() % 25) : 0;
    // Besides ordinary labels the list holds the background 0 and two values that cannot occur, 99
    // and -5. It is unsorted, so the results must follow the list's order and not the label's.
    IntArr labels(intArrayOf({24, 3, 0, 99, 7, -5, 12}));
    vekBoundingBox *boxes = vekMinLabelsBoundingBox(img.get(), labels.get(), nullptr);
    for (long i = 0; i < labels->n; i++) {
        const int l = labels->val[i];
        // The background yields the empty box even though the image has many voxels of 0.
        const std::vector<int> expected = l == 0 ? kEmpty : referenceBox(img.get(), [l](int v) { return v == l; });
        EXPECT_EQ(boxOf(boxes[i]), expected) << l;
    }
    std::free(boxes);
    IntArr twice(intArrayOf({3, 3}));
    boxes = vekMinLabelsBoundingBox(img.get(), twice.get(), nullptr);
    // When a label is listed twice, its last entry receives the box and the earlier one stays
    // empty.
    EXPECT_EQ(boxOf(boxes[0]), kEmpty);
    EXPECT_EQ(boxOf(boxes[1]), referenceBox(img.get(), [](int v) { return v == 3; }));
    std::free(boxes);
    // Centres: the truncated mean of each label's voxels, or, when that voxel holds no label, an
    // object voxel as close to it as any (the one the exterior distance transform names).
    vekVoxelArray *centres = nullptr;
    boxes = vekMinLabelsBoundingBox(img.get(), labels.get(), &centres);
    std::free(boxes);
    ASSERT_EQ(centres->n, labels->n);
    for (long i = 0; i < labels->n; i++) {
        const int l = labels->val[i];
        long long sx = 0, sy = 0, sz = 0, count = 0;
        long long nearest = LLONG_MAX;
        for (int p = 0; p < img->n; p++) {
            const vekVoxel u = vekGetVoxelCoord(img.get(), p);
            // Excluding l == 0 leaves its count at zero, so the background falls into the same
            // branch as labels without voxels.
            if (img->val[p] == l && l != 0) {
                sx += u.x;
                sy += u.y;
                sz += u.z;
                count++;
            }
        }
        const vekVoxel c = centres->val[i];
        if (count == 0) {
            EXPECT_EQ(voxelOf(c), std::vector<int>({-1, -1, -1})) << l;
            continue;
        }
        const vekVoxel mean{static_cast<int>(sx / count), static_cast<int>(sy / count), static_cast<int>(sz / count), 0};
        for (int p = 0; p < img->n; p++) {
            // The search runs over the voxels of any label, not just l, because the centre may be
            // moved onto another label's voxel.
            if (img->val[p] == 0) continue;
            const vekVoxel u = vekGetVoxelCoord(img.get(), p);
            const long long dx = u.x - mean.x, dy = u.y - mean.y, dz = u.z - mean.z;
            nearest = std::min(nearest, dx * dx + dy * dy + dz * dz);
        }
        // An ASSERT, because the next line reads the image at c and needs a valid voxel.
        ASSERT_TRUE(vekValidVoxel(img.get(), c)) << l;
        EXPECT_NE(vekImgVoxelVal(img.get(), c), 0) << l;
        const long long dx = c.x - mean.x, dy = c.y - mean.y, dz = c.z - mean.z;
        // Distances are compared instead of coordinates, as several object voxels can be equally
        // near. If the mean voxel is itself an object voxel, nearest is 0 and c has to be that
        // voxel.
        EXPECT_EQ(dx * dx + dy * dy + dz * dz, nearest) << l;
        EXPECT_EQ(c.t, 0);
    }
    vekDestroyVoxelArray(&centres);
}

TEST(ImageRegions, FileSetBoxesEqualTheBoxesOfEachImage) {
    LabelFiles files;
    const long n = files.set->n;
    auto nonzero = [](int v) { return v != 0; };
    auto three = [](int v) { return v == 3; };
    // With and without centres: vekAllMinBoundingBox reads the files on several threads.
    for (bool withCentres : {true, false}) {
        // Set to null on each pass, so the check below can tell whether the call allocated a
        // centre array.
        vekVoxel *gc = nullptr;
        vekBoundingBox *boxes = vekAllMinBoundingBox(files.set.get(), withCentres ? &gc : nullptr);
        vekVoxel *objGc = nullptr;
        vekBoundingBox *objBoxes = vekAllMinObjectBoundingBox(files.set.get(), 3, withCentres ? &objGc : nullptr);
        EXPECT_EQ(gc == nullptr, !withCentres);
        for (long f = 0; f < n; f++) {
            const vekImage *img = files.images[f].get();
            EXPECT_EQ(boxOf(boxes[f]), referenceBox(img, nonzero)) << f;
            EXPECT_EQ(boxOf(objBoxes[f]), referenceBox(img, three)) << f;
            if (!withCentres) continue;
            // The centre here is the plain truncated mean, which may fall on background; the label
            // functions move it onto an object voxel instead.
            EXPECT_EQ(voxelOf(gc[f]), referenceCentre(img, nonzero)) << f;
            EXPECT_EQ(voxelOf(objGc[f]), referenceCentre(img, three)) << f;
            EXPECT_EQ(gc[f].t, 0);
        }
        EXPECT_EQ(boxOf(boxes[2]), kEmpty);
        EXPECT_EQ(boxOf(objBoxes[3]), kEmpty);
        std::free(boxes);
        // Null in the second pass, where free does nothing.
        std::free(gc);
        std::free(objBoxes);
        std::free(objGc);
    }
}

TEST(ImageRegions, FileSetLabelBoxesAreArrangedByLabelThenFile) {
    LabelFiles files;
    const long n = files.set->n;
    IntArr labels(intArrayOf({3, 0, 9, 1, 5}));
    vekVoxel **gc = nullptr;
    // The first index is the position in the label list and the second the file. Label 9 lies
    // above the largest value written, 5, and so stays empty in each file.
    vekBoundingBox **boxes = vekAllMinLabelsBoundingBox(files.set.get(), labels.get(), &gc);
    vekBoundingBox **plain = vekAllMinLabelsBoundingBox(files.set.get(), labels.get(), nullptr);
    for (long f = 0; f < n; f++) {
        const vekImage *img = files.images[f].get();
        vekVoxelArray *centres = nullptr;
        // The single-image call supplies the reference for the centres, because their move onto
        // the object is more than the brute-force mean covers.
        vekBoundingBox *own = vekMinLabelsBoundingBox(img, labels.get(), &centres);
        for (long l = 0; l < labels->n; l++) {
            const int label = labels->val[l];
            const std::vector<int> expected =
                label == 0 ? kEmpty : referenceBox(img, [label](int v) { return v == label; });
            EXPECT_EQ(boxOf(boxes[l][f]), expected) << label << " in file " << f;
            EXPECT_EQ(boxOf(plain[l][f]), expected) << label << " in file " << f;
            // The centre of each file's labels, as the single-image call moves it onto the object.
            EXPECT_EQ(voxelOf(gc[l][f]), voxelOf(centres->val[l])) << label << " in file " << f;
            EXPECT_EQ(boxOf(own[l]), expected);
        }
        std::free(own);
        vekDestroyVoxelArray(&centres);
    }
    EXPECT_EQ(voxelOf(gc[0][3]), std::vector<int>({-1, -1, -1}));  // no 3 in file 3
    EXPECT_EQ(voxelOf(gc[3][2]), std::vector<int>({-1, -1, -1}));  // nothing in file 2
    // Each label has its own allocation, so the rows are freed before the outer arrays that hold
    // their addresses.
    for (long l = 0; l < labels->n; l++) {
        std::free(boxes[l]);
        std::free(plain[l]);
        std::free(gc[l]);
    }
    std::free(boxes);
    std::free(plain);
    std::free(gc);

    // An empty set still gives one (empty) array per label, for the caller to free like any other.
    FileSetPtr none(vekCreateFileSet(0));
    // Both pointers are reused; what they pointed to has been freed above and the call gives them
    // new arrays.
    boxes = vekAllMinLabelsBoundingBox(none.get(), labels.get(), &gc);
    for (long l = 0; l < labels->n; l++) {
        EXPECT_NE(boxes[l], nullptr);
        EXPECT_NE(gc[l], nullptr);
        std::free(boxes[l]);
        std::free(gc[l]);
    }
    std::free(boxes);
    std::free(gc);
}

TEST(ImageRegions, FileSetBoxesReportAMissingFileByItsOwnName) {
    ScratchDir dir;
    const std::string missing = dir / "gone%s%n.scn";
    // The set is built from a path where no file was written. The name must come back unaltered in
    // the message, with %s and %n still in it.
    FileSetPtr set(vekInitFileSet(1, missing.c_str()));
    EXPECT_EQ(fatalOf([&] { vekAllMinObjectBoundingBox(set.get(), 1, nullptr); }),
              "vekReadImageByExt: Image " + missing + " does not exist");
    IntArr labels(intArrayOf({1}));
    EXPECT_EQ(fatalOf([&] { vekAllMinLabelsBoundingBox(set.get(), labels.get(), nullptr); }),
              "vekReadImageByExt: Image " + missing + " does not exist");
}

TEST(ImageRegionsDeathTest, AMissingFileAmongThreadsEndsTheProcess) {
    LabelFiles files;
    const std::string missing = files.dir / "gone%s.scn";
    // The old path is freed and replaced by a strdup copy, so the set still owns memory that free
    // can release. The first four files stay readable, and the failure arises while the set is
    // being read by several threads.
    std::free(files.set->files[4]->path);
    files.set->files[4]->path = strdup(missing.c_str());
    // The last argument is a regular expression: .* stands for the scratch directory, and the dot
    // before scn is escaped.
    EXPECT_EXIT(vekAllMinBoundingBox(files.set.get(), nullptr), ::testing::ExitedWithCode(255),
                "Error in vekReadImageByExt: \nImage .*/gone%s\\.scn does not exist");
}

TEST(ImageRegions, ExtractsABoxWithClippingAndColour) {
    Img img(ramp(5, 4, 1));
    img->dx = 0.25f;
    // Both ends belong to the box, so (1, 2)-(2, 3) is 2 x 2. Its first voxel holds 1 + 5 * 2 + 1
    // = 12.
    Img part(vekExtractROI(img.get(), vekBoundingBox{{1, 2, 0, 0}, {2, 3, 0, 0}}));
    EXPECT_EQ(sizesOf(part.get()), std::vector<int>({2, 2, 1}));
    EXPECT_EQ(valuesOf(part.get()), std::vector<int>({12, 13, 17, 18}));
    EXPECT_EQ(part->dx, 0.25f);
    Img clipped;
    // The end is pulled back to (4, 3, 0), which leaves columns 3 and 4 of rows 2 and 3. A begin
    // outside the image, as in the next check, is refused instead.
    EXPECT_EQ(stdoutOf([&] { clipped.reset(vekExtractROI(img.get(), vekBoundingBox{{3, 2, 0, 0}, {9, 9, 3, 0}})); }),
              kExtractWarning);
    EXPECT_EQ(valuesOf(clipped.get()), std::vector<int>({14, 15, 19, 20}));
    EXPECT_EQ(fatalOf([&] { vekExtractROI(img.get(), vekBoundingBox{{5, 0, 0, 0}, {5, 0, 0, 0}}); }),
              "vekExtractROI: Initial Point (5, 0, 0) of the Bound. Box is not a valid pixel/voxel for image with size "
              "(5, 4, 1)");
    EXPECT_EQ(fatalOf([&] { vekExtractROI(img.get(), vekBoundingBox{{3, 2, 0, 0}, {1, 2, 0, 0}}); }),
              "vekExtractROI: The box (3, 2, 0)-(1, 2, 0) has a negative size");
    // An end one before the begin means size 0 and gives an empty image; one step further, as
    // above, the size is -1 and the box is refused.
    Img none(vekExtractROI(img.get(), vekBoundingBox{{3, 2, 0, 0}, {2, 2, 0, 0}}));
    EXPECT_EQ(sizesOf(none.get()), std::vector<int>({0, 1, 1}));
    EXPECT_EQ(fatalOf([] { vekExtractROI(nullptr, vekBoundingBox{}); }), "vekExtractROI: Image is NULL");

    vekSetCbCr(img.get(), 300);
    // Index 6 is voxel (1, 1), the first one of the box cut out below, so its 7 must appear at the
    // front of the result.
    img->Cb[6] = 7;
    vekSetAlpha(img.get(), 9);
    Img colour(vekExtractROI(img.get(), vekBoundingBox{{1, 1, 0, 0}, {2, 1, 0, 0}}));
    EXPECT_EQ(planeOf(colour->Cb, 2), std::vector<int>({7, 300}));
    EXPECT_EQ(planeOf(colour->Cr, 2), std::vector<int>({300, 300}));
    EXPECT_EQ(colour->alpha, nullptr);
}

TEST(ImageRegions, InsertsWhatFitsAndNeutralChromaFromAGreyRoi) {
    Img target(vekCreateImage(10, 10, 1));
    Img roi(ramp(5, 5, 1));
    // From (8, 8) a 10 x 10 target has room for 2 x 2 voxels. They take the top left corner of the
    // ROI: 1 and 2 from its first row, 6 and 7 from its second.
    EXPECT_EQ(stdoutOf([&] { vekInsertROI(roi.get(), target.get(), vekVoxel{8, 8, 0, 0}); }),
              "\nWarning in vekInsertROI: \nThe ROI Image DOES NOT fit entirely inside the Target Image.\nIt will "
              "copied/inserted what it is possible\n");
    EXPECT_EQ(vekNumberOfElements(target.get()), 4);
    EXPECT_EQ(std::vector<int>({vekImgVal(target.get(), 8, 8, 0), vekImgVal(target.get(), 9, 8, 0),
                                vekImgVal(target.get(), 8, 9, 0), vekImgVal(target.get(), 9, 9, 0)}),
              std::vector<int>({1, 2, 6, 7}));
    EXPECT_EQ(fatalOf([&] { vekInsertROI(roi.get(), target.get(), vekVoxel{10, 0, 0, 0}); }),
              "vekInsertROI: Initial Point (10, 0, 0) of the Bound. Box is not a valid pixel/voxel for image with size "
              "(10, 10, 1)");
    EXPECT_EQ(fatalOf([&] { vekInsertROI(nullptr, target.get(), vekVoxel{}); }), "vekInsertROI: ROI Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekInsertROI(roi.get(), nullptr, vekVoxel{}); }), "vekInsertROI: Source Image is NULL");

    // A grey ROI in a colour target of depth 8: the value and the target's neutral chroma.
    Img colour(vekCreateColorImage(3, 3, 1, 8));
    colour->val[0] = 200;
    // 10 differs from the neutral 128, so the check shows which voxels the insertion wrote.
    std::fill(colour->Cb, colour->Cb + 9, 10);
    Img grey(imageOf(2, 1, 1, {5, 6}));
    vekInsertROI(grey.get(), colour.get(), vekVoxel{1, 1, 0, 0});
    EXPECT_EQ(valuesOf(colour.get()), std::vector<int>({200, 0, 0, 0, 5, 6, 0, 0, 0}));
    EXPECT_EQ(planeOf(colour->Cb, 9), std::vector<int>({10, 10, 10, 10, 128, 128, 10, 10, 10}));
    // A colour ROI brings its chroma; a grey target takes the values only.
    Img croi(vekCreateColorImage(1, 1, 1, 8));
    croi->val[0] = 1;
    croi->Cr[0] = 77;
    // Voxel (0, 2) has index 6 in the 3 x 3 target.
    vekInsertROI(croi.get(), colour.get(), vekVoxel{0, 2, 0, 0});
    EXPECT_EQ(colour->Cr[6], 77);
    Img gtarget(vekCreateImage(2, 2, 1));
    vekInsertROI(croi.get(), gtarget.get(), vekVoxel{1, 1, 0, 0});
    EXPECT_EQ(valuesOf(gtarget.get()), std::vector<int>({0, 0, 0, 1}));
    EXPECT_EQ(gtarget->Cb, nullptr);
}

TEST(ImageRegions, InsertsByPositionAndByCentre) {
    Img roi(ramp(3, 3, 1));
    Img target(vekCreateImage(4, 4, 1));
    // ROI voxel (2, 1) on target voxel (0, 0): only ROI column 2, rows 1..2 land inside.
    vekInsertROIByPosition(roi.get(), vekVoxel{2, 1, 0, 0}, target.get(), vekVoxel{0, 0, 0, 0});
    EXPECT_EQ(valuesOf(target.get()), std::vector<int>({6, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Img centred(vekCreateImage(5, 5, 1));
    // The middle voxel of the ROI, value 5, lands on the middle of the target, (2, 2), which
    // leaves a border of one voxel.
    vekInsertROIByCenter(roi.get(), centred.get());
    EXPECT_EQ(vekImgVal(centred.get(), 2, 2, 0), 5);
    EXPECT_EQ(vekImgVal(centred.get(), 1, 1, 0), 1);
    EXPECT_EQ(vekImgVal(centred.get(), 3, 3, 0), 9);
    EXPECT_EQ(vekNumberOfElements(centred.get()), 9);
    EXPECT_EQ(fatalOf([&] { vekInsertROIByCenter(nullptr, centred.get()); }), "vekInsertROIByCenter: ROI Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekInsertROIByPosition(roi.get(), vekVoxel{}, nullptr, vekVoxel{}); }),
              "vekInsertROIByPosition: Source Image is NULL");
}

TEST(ImageRegions, FillsAndSelectsBoxesInsideTheDomain) {
    Img img(vekCreateImage(10, 10, 1));
    // The box is clipped to columns 0 to 9 and rows 0 to 2, hence 30 voxels. The end is reported,
    // while the negative begin is raised to 0 without a message.
    EXPECT_EQ(stdoutOf([&] { vekFillBoundingBoxInImage(img.get(), vekBoundingBox{{-3, -3, 0, 0}, {100, 2, 0, 0}}, 4); }),
              "\nWarning in vekFillBoundingBoxInImage: \nBounding Box: end.x = 100 out of Image Domain. Changing to 9\n\n");
    EXPECT_EQ(vekNumberOfElements(img.get()), 30);
    EXPECT_EQ(vekImgVal(img.get(), 9, 2, 0), 4);
    EXPECT_EQ(vekImgVal(img.get(), 0, 3, 0), 0);
    vekFillBoundingBoxInImage(img.get(), vekBoundingBox{{5, 5, 0, 0}, {4, 9, 0, 0}}, 9);  // empty
    EXPECT_EQ(vekNumberOfElements(img.get()), 30);

    // The three components go to val, Cb and Cr in this order, so 50 shows up in the values and 70
    // in Cr.
    vekColor c{{50, 60, 70}, 0.0f};
    EXPECT_EQ(fatalOf([&] { vekFillBoundingBoxInColorImage(img.get(), vekBoundingBox{}, c); }),
              "vekFillBoundingBoxInColorImage: Input image is not a Color Image");
    Img colour(vekCreateColorImage(3, 2, 1, 8));
    vekFillBoundingBoxInColorImage(colour.get(), vekBoundingBox{{1, 0, 0, 0}, {2, 0, 0, 0}}, c);
    EXPECT_EQ(valuesOf(colour.get()), std::vector<int>({0, 50, 50, 0, 0, 0}));
    EXPECT_EQ(planeOf(colour->Cr, 6), std::vector<int>({128, 70, 70, 128, 128, 128}));

    Img set(vekCreateImage(4, 3, 1));
    // Unlike the fill above, this function refuses a begin outside the image and clips just the
    // end: columns 2 and 3 of row 1 are indices 6 and 7.
    EXPECT_EQ(stdoutOf([&] { vekSetImageBoundingBoxValue(set.get(), vekBoundingBox{{2, 1, 0, 0}, {8, 1, 0, 0}}, 5); }),
              "\nWarning in vekSetImageBoundingBoxValue: \nFinal Point (8, 1, 0) of the Bound. Box is not a valid "
              "pixel/voxel for image with size (4, 3, 1).\n It will copied/inserted what it is possible\n");
    EXPECT_EQ(valuesOf(set.get()), std::vector<int>({0, 0, 0, 0, 0, 0, 5, 5, 0, 0, 0, 0}));
    EXPECT_EQ(fatalOf([&] { vekSetImageBoundingBoxValue(set.get(), vekBoundingBox{{-1, 0, 0, 0}, {1, 1, 0, 0}}, 5); }),
              "vekSetImageBoundingBoxValue: Initial Point (-1, 0, 0) of the Bound. Box is not a valid pixel/voxel for "
              "image with size (4, 3, 1)");

    // A box leaving the domain selects only its part inside.
    Img sel(vekSelectRegionOfInterest(4, 3, 2, vekVoxel{-2, 1, 1, 0}, vekVoxel{1, 5, 7, 0}));
    EXPECT_EQ(valuesOf(sel.get()), std::vector<int>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                     0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}));
    Img src(ramp(4, 3, 1));
    src->dy = 2.0f;
    vekSetCbCr(src.get(), 5);
    // The copy keeps the size of the source, with 0 outside the box, instead of shrinking to the
    // box as vekExtractROI does. Voxel sizes are kept and chroma is dropped.
    Img copy(vekCopyImageROI(src.get(), vekBoundingBox{{2, 1, 0, 0}, {9, 9, 9, 0}}));
    EXPECT_EQ(valuesOf(copy.get()), std::vector<int>({0, 0, 0, 0, 0, 0, 7, 8, 0, 0, 11, 12}));
    EXPECT_EQ(copy->dy, 2.0f);
    EXPECT_EQ(copy->Cb, nullptr);
    EXPECT_EQ(fatalOf([] { vekCopyImageROI(nullptr, vekBoundingBox{}); }), "vekCopyImageROI: Source Image is NULL");
}

TEST(ImageRegions, FramesSetTheBorderAndKeepTheInside) {
    Img img(ramp(5, 4, 1));
    vekSetFrame(img.get(), 1, 7);
    EXPECT_EQ(valuesOf(img.get()), std::vector<int>({7, 7, 7, 7, 7, 7, 7, 8, 9, 7, 7, 12, 13, 14, 7, 7, 7, 7, 7, 7}));
    Img vol(ramp(4, 4, 4));
    vekSetCbCr(vol.get(), 3);
    vol->Cb[0] = 90;
    // The three widths are for x, y and z, followed by the value. With 0 in x the frame closes in
    // y and z alone, leaving 4 * 2 * 2 = 16 voxels inside.
    vekSetRectangularBoxFrame(vol.get(), 0, 1, 1, 0);
    EXPECT_EQ(vol->Cb[0], 90);  // chroma untouched
    int inside = 0;
    for (int z = 0; z < 4; z++)
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const bool in = y >= 1 && y <= 2 && z >= 1 && z <= 2;
                const int v = vekImgVal(vol.get(), x, y, z);
                EXPECT_EQ(v, in ? x + 4 * y + 16 * z + 1 : 0);
                inside += in;
            }
    EXPECT_EQ(inside, 16);
    // A width that leaves a negative inner size is refused.
    Img small(ramp(3, 3, 1));
    // A width of 2 on a side of 3 would put the inner box at 2 to 0. The message carries the name
    // of vekExtractROI because the inside is cut out through that function.
    EXPECT_EQ(fatalOf([&] { vekSetFrame(small.get(), 2, 0); }), "vekExtractROI: The box (2, 2, 0)-(0, 0, 0) has a negative size");
}

TEST(ImageRegions, CropsKeepTheCentreAndRefuseNegativeSizes) {
    Img img(ramp(10, 8, 1));
    img->dx = 0.5f;
    // The margin comes off both ends: 10 - 2 * 2 = 6 and 8 - 2 * 1 = 6. The 5 for z has no effect
    // on a planar image.
    Img crop(vekCropImage(img.get(), 2, 1, 5));
    EXPECT_EQ(sizesOf(crop.get()), std::vector<int>({6, 6, 1}));
    EXPECT_EQ(crop->val[0], vekImgVal(img.get(), 2, 1, 0));
    EXPECT_EQ(crop->val[35], vekImgVal(img.get(), 7, 6, 0));
    EXPECT_EQ(crop->dx, 0.5f);
    // Cropping exactly the whole width and height is allowed and leaves an empty image; 6 from
    // both ends of 10 would be negative and is refused.
    EXPECT_EQ(sizesOf(Img(vekCropImage(img.get(), 5, 4, 0)).get()), std::vector<int>({0, 0, 1}));
    EXPECT_EQ(fatalOf([&] { vekCropImage(img.get(), 6, 0, 0); }),
              "vekCropImage: Cannot crop (6, 0, 0) voxels from both ends of an image of size (10, 8, 1)");
    EXPECT_EQ(fatalOf([&] { vekCropImage(img.get(), -1, 0, 0); }),
              "vekCropImage: Cannot crop (-1, 0, 0) voxels from both ends of an image of size (10, 8, 1)");
    vekSetCbCr(img.get(), 4);
    img->Cr[vekGetVoxelIndex(img.get(), vekVoxel{2, 1, 0, 0})] = 66;
    Img ccrop(vekCropImage(img.get(), 2, 1, 0));
    ASSERT_TRUE(vekIsColorImage(ccrop.get()));
    EXPECT_EQ(ccrop->Cr[0], 66);
    Img vol(ramp(4, 4, 4));
    Img vcrop(vekCropImage(vol.get(), 1, 1, 1));
    EXPECT_EQ(sizesOf(vcrop.get()), std::vector<int>({2, 2, 2}));
    // The first voxel kept is (1, 1, 1), which holds 1 + 4 + 16 + 1 = 22; the next slice adds 16,
    // giving 38.
    EXPECT_EQ(valuesOf(vcrop.get()), std::vector<int>({22, 23, 26, 27, 38, 39, 42, 43}));

    Img border(vekCrop2DImageByBorder(img.get(), 3));
    EXPECT_EQ(sizesOf(border.get()), std::vector<int>({4, 2, 1}));
    EXPECT_EQ(border->val[0], vekImgVal(img.get(), 3, 3, 0));
    ASSERT_NE(border->Cb, nullptr);
    EXPECT_EQ(border->Cb[0], 4);
    // 8 - 2 * 4 leaves no rows, and the chroma planes are still allocated for the empty result.
    Img nothing(vekCrop2DImageByBorder(img.get(), 4));
    EXPECT_EQ(sizesOf(nothing.get()), std::vector<int>({2, 0, 1}));
    EXPECT_NE(nothing->Cb, nullptr);
    EXPECT_EQ(fatalOf([&] { vekCrop2DImageByBorder(img.get(), 5); }),
              "vekCrop2DImageByBorder: Cannot crop 5 voxels from both ends of an image of size (10, 8, 1)");
    // Every slice of a volume is cropped the same way, as vekCropImage crops it without z.
    Img slices(vekCrop2DImageByBorder(vol.get(), 1));
    EXPECT_EQ(valuesOf(slices.get()), valuesOf(Img(vekCropImage(vol.get(), 1, 1, 0)).get()));
    EXPECT_EQ(sizesOf(slices.get()), std::vector<int>({2, 2, 4}));
}

TEST(ImageRegions, CuboidsObjectsAndCanvases) {
    // Half of a side of 10 gives five voxels, 2 to 6, on each axis.
    Img cuboid(vekCreateCuboid(10, 10, 1, 0.5f, 9));
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++)
            EXPECT_EQ(vekImgVal(cuboid.get(), x, y, 0), x >= 2 && x <= 6 && y >= 2 && y <= 6 ? 9 : 0) << x << y;
    EXPECT_EQ(vekNumberOfElements(Img(vekCreateCuboid(3, 4, 5, 1.0f, 1)).get()), 60);
    EXPECT_EQ(vekNumberOfElements(Img(vekCreateCuboid(3, 4, 5, 0.0f, 1)).get()), 0);
    EXPECT_EQ(fatalOf([] { vekCreateCuboid(3, 3, 3, 1.5f, 1); }), "vekCreateCuboid: Invalid percentage 1.500000... Try [0,1]");

    Img zeros(vekCreateImage(6, 6, 1));
    // Without an object voxel the call does not fail but returns an image of 2 x 2 x 2.
    EXPECT_EQ(sizesOf(Img(vekExtractGreyObject(zeros.get())).get()), std::vector<int>({2, 2, 2}));
    vekImgVal(zeros.get(), 1, 2, 0) = 3;
    vekImgVal(zeros.get(), 3, 4, 0) = 5;
    vekImgVal(zeros.get(), 5, 5, 0) = -1;  // not positive: outside the object
    zeros->dz = 4.0f;
    vekVoxel pos{};
    // The box spans (1, 2) to (3, 4), so the result is 3 x 3 and pos gives its begin in the
    // source. The -1 at (5, 5) would have stretched it to 5 x 4.
    Img obj(vekExtractGreyObjectPos(zeros.get(), &pos));
    EXPECT_EQ(voxelOf(pos), std::vector<int>({1, 2, 0}));
    EXPECT_EQ(sizesOf(obj.get()), std::vector<int>({3, 3, 1}));
    EXPECT_EQ(valuesOf(obj.get()), std::vector<int>({3, 0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(obj->dz, 4.0f);

    // The object's centre voxel lands on the canvas centre ((size - 1) / 2).
    Img dot(imageOf(3, 1, 1, {0, 8, 0}));
    Img canvas(vekLooseImage(dot.get(), 7, 5, 1));
    EXPECT_EQ(vekImgVal(canvas.get(), 3, 2, 0), 8);
    EXPECT_EQ(vekNumberOfElements(canvas.get()), 1);
    vekImage *out1 = nullptr, *out2 = nullptr;
    Img other(imageOf(2, 2, 1, {1, 1, 1, 1}));
    // The call creates both images and hands them to the caller, so they are put into owners right
    // away.
    vekCenterImages(obj.get(), other.get(), &out1, &out2);
    Img hold1(out1), hold2(out2);
    // Planar objects give planar canvases; a volume among them gives both a margin in z.
    EXPECT_EQ(sizesOf(out1), std::vector<int>({8, 8, 1}));
    EXPECT_EQ(sizesOf(out2), std::vector<int>({8, 8, 1}));
    EXPECT_EQ(vekNumberOfElements(out1), 2);
    EXPECT_EQ(vekNumberOfElements(out2), 4);
    Img cube(vekCreateCuboid(3, 3, 3, 1.0f, 1));
    // The raw pointers are overwritten here, while the images of the first call remain owned by
    // hold1 and hold2.
    vekCenterImages(cube.get(), other.get(), &out1, &out2);
    Img hold3(out1), hold4(out2);
    EXPECT_EQ(sizesOf(out1), std::vector<int>({8, 8, 8}));
    EXPECT_EQ(sizesOf(out2), std::vector<int>({8, 8, 8}));
    EXPECT_EQ(vekNumberOfElements(out1), 27);
    EXPECT_EQ(vekNumberOfElements(out2), 4);

    Img label(vekCreateImage(4, 4, 1));
    Img bin(imageOf(2, 2, 1, {1, 0, 1, 1}));
    // Only nonzero object voxels are written, with the label 6 in place of their value. The
    // object's right column falls outside at x = 4 and is dropped, leaving indices 11 and 15.
    vekInsertObject(bin.get(), label.get(), 6, vekVoxel{3, 2, 0, 0});
    EXPECT_EQ(valuesOf(label.get()), std::vector<int>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 6}));
    EXPECT_EQ(fatalOf([&] { vekInsertObject(bin.get(), label.get(), 1, vekVoxel{4, 0, 0, 0}); }),
              "vekInsertObject: Invalid position for insertion");
    // Five columns exceed the label image's four, so the object is refused for its size even at a
    // valid position.
    Img huge(vekCreateImage(5, 1, 1));
    EXPECT_EQ(fatalOf([&] { vekInsertObject(huge.get(), label.get(), 1, vekVoxel{0, 0, 0, 0}); }),
              "vekInsertObject: Object cannot be inserted");

    // Radius 1 covers the voxel itself and its direct neighbours; the diagonal lies at a distance
    // of about 1.41 and is not adjacent. The image argument may be null in these calls.
    vekAdjRel *A = vekCircular(1.0f);
    EXPECT_TRUE(vekAdjacentVoxels(nullptr, A, vekVoxel{2, 2, 0, 0}, vekVoxel{2, 2, 0, 0}));
    EXPECT_TRUE(vekAdjacentVoxels(nullptr, A, vekVoxel{2, 2, 0, 0}, vekVoxel{2, 1, 0, 0}));
    EXPECT_FALSE(vekAdjacentVoxels(nullptr, A, vekVoxel{2, 2, 0, 0}, vekVoxel{3, 3, 0, 0}));
    vekDestroyAdjRel(&A);
}

} // namespace image_regions
