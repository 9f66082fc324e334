/*
 * Checks the float image functions of the library against results worked out by hand on very small
 * images. A typical test builds an image from listed values or a ramp, calls one function, and
 * compares sizes, values and voxel sizes with literal vectors. Images go into holders, while sets
 * and adjacency relations are destroyed by hand. Calls expected to fail run inside fatalOf and
 * printed warnings inside stdoutOf, so message texts are part of what is pinned. Tests share no
 * state, and those that touch files each work in their own ScratchDir.
 */
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/image_helpers.hpp"
#include "vekFImage.h"
#include "vekNumPy.h"
#include "vekSet.h"
#include "vek_test.hpp"

namespace fimages {

using vek::test::fatalOf;
using vek::test::FImageHolder;
using vek::test::fimageOf;
using vek::test::ImageHolder;
using vek::test::rampFImage;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::sizesOf;
using vek::test::stdoutOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

using vek::test::npyBytes;
using vek::test::npyShape;

namespace {

// Changes the image in place and hands back the same pointer, so ownership stays with the caller's
// holder and the result may be ignored, as the tests here do.
vekFImage *withVoxelSize(vekFImage *img, float dx, float dy, float dz) {
    img->dx = dx;
    img->dy = dy;
    img->dz = dz;
    return img;
}

} // namespace

TEST(FImage, CreationCopyAndRelease) {
    FImageHolder img(vekCreateFImage(3, 2, 2));
    EXPECT_EQ(img->n, 12);
    // tbz holds the index at which each z slice starts. A slice has 3 * 2 = 6 voxels, so slice 1
    // starts at 6.
    EXPECT_EQ(std::vector<int>(img->tbz, img->tbz + 2), std::vector<int>({0, 6}));
    EXPECT_EQ(valuesOf(img.get()), std::vector<float>(12, 0.0f));
    EXPECT_EQ(voxelSizesOf(img.get()), std::vector<float>({1, 1, 1}));
    EXPECT_TRUE(vekIs3DFImage(img.get()));
    // The size accessors must agree with the sizes read by the test helper, in the order x, y, z.
    EXPECT_EQ(std::vector<int>({vekFXSize(img.get()), vekFYSize(img.get()), vekFZSize(img.get())}), sizesOf(img.get()));

    FImageHolder c(vekCreateConstantFImage(2, 2, 1, 2.5f));
    EXPECT_EQ(valuesOf(c.get()), std::vector<float>(4, 2.5f));
    EXPECT_FALSE(vekIs3DFImage(c.get()));

    // Unequal voxel sizes and one non-zero value make a lost or swapped field visible in the
    // copies that follow.
    withVoxelSize(img.get(), 0.5f, 2.0f, 3.0f);
    img->val[7] = -4.0f;
    FImageHolder copy(vekFCopyImage(img.get()));
    EXPECT_EQ(valuesOf(copy.get()), valuesOf(img.get()));
    EXPECT_EQ(voxelSizesOf(copy.get()), std::vector<float>({0.5f, 2.0f, 3.0f}));
    // Takes the sizes and voxel sizes of the source but not its values: the -4 written at index 7
    // must not appear here.
    FImageHolder zeros(vekCreateFImageFromFImage(img.get()));
    EXPECT_EQ(valuesOf(zeros.get()), std::vector<float>(12, 0.0f));
    EXPECT_EQ(voxelSizesOf(zeros.get()), std::vector<float>({0.5f, 2.0f, 3.0f}));
    EXPECT_EQ(vekFCopyImage(nullptr), nullptr);

    // Destroying must accept both a pointer to a null image and a null pointer itself; the test
    // passes if neither call crashes.
    vekFImage *gone = nullptr;
    vekDestroyFImage(&gone);
    vekDestroyFImage(nullptr);
}

// Pins which size is reported when creation is refused. In the second case both y and z are 0 and
// the message names y, so y is checked before z.
TEST(FImage, InvalidSizesAreRefused) {
    struct Case {
        int x, y, z;
        const char *msg;
    };
    for (const Case &c : {Case{0, 1, 1, "vekCreateConstantFImage: Invalid xsize: 0 <= 0"},
                          Case{1, 0, 0, "vekCreateConstantFImage: Invalid ysize: 0 <= 0"},
                          Case{1, 1, -2, "vekCreateConstantFImage: Invalid zsize: -2 <= 0"}}) {
        EXPECT_EQ(fatalOf([&] { vekCreateConstantFImage(c.x, c.y, c.z, 1.0f); }), c.msg);
    }
    // 65536 * 65536 is 2^32, which a 32-bit int cannot hold and would wrap to 0. The request has
    // to end in the allocation message instead of yielding a tiny image with huge sizes.
    EXPECT_EQ(fatalOf([] { vekCreateFImage(65536, 65536, 1); }), "vekCreateFImage: Cannot allocate memory space");
}

TEST(FImage, GeometryHelpers) {
    FImageHolder img(vekCreateFImage(4, 3, 2));
    // Index to coordinate and back must be the identity for every voxel of the image.
    for (int p = 0; p < img->n; p++) EXPECT_EQ(vekFGetVoxelIndex(img.get(), vekFGetVoxelCoord(img.get(), p)), p);
    // With sizes (4, 3, 2) the index is x + 4 * (y + 3 * z), so 3 + 4 * (2 + 3 * 1) = 23, the last
    // voxel.
    const vekVoxel v = vekFGetVoxelCoord(img.get(), 23);
    EXPECT_EQ(std::vector<int>({v.x, v.y, v.z, v.t}), std::vector<int>({3, 2, 1, 0}));
    // The t coordinate plays no part in validity: 9 is accepted although x, y and z sit on their
    // last valid values.
    EXPECT_TRUE(vekFValidVoxel(img.get(), vekVoxel{3, 2, 1, 9}));
    EXPECT_FALSE(vekFValidVoxel(img.get(), vekVoxel{4, 0, 0, 0}));
    EXPECT_FALSE(vekFValidVoxel(img.get(), vekVoxel{0, -1, 0, 0}));
    // Points are valid from 0 up to but not including the size, so 3.5 is inside an image of width
    // 4 and 4.0 is not. Points between the last voxel centre and the border therefore count as
    // inside.
    EXPECT_TRUE(vekFValidPoint(img.get(), vekPoint{3.5f, 0.0f, 1.9f}));
    EXPECT_FALSE(vekFValidPoint(img.get(), vekPoint{4.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(vekFValidPoint(img.get(), vekPoint{0.0f, -0.1f, 0.0f}));

    FImageHolder other(vekCreateFImage(4, 3, 1));
    // An image always matches its own domain, so this call must return without a fatal error.
    vekVerifyFImageDomains(img.get(), img.get(), "caller");
    EXPECT_EQ(fatalOf([&] { vekVerifyFImageDomains(img.get(), other.get(), "myCaller"); }),
              "myCaller: FImages must have the same domain");

    ImageHolder iimg(vekCreateImage(1, 1, 1));
    iimg->dx = 2.0f;
    iimg->dz = 4.0f;
    // The voxel size copiers take the source first and the destination second. dy was left at its
    // default of 1, hence (2, 1, 4).
    vekFCopyVoxelSizeFromImage(iimg.get(), other.get());
    EXPECT_EQ(voxelSizesOf(other.get()), std::vector<float>({2, 1, 4}));
    vekFCopyVoxelSize(other.get(), img.get());
    EXPECT_EQ(voxelSizesOf(img.get()), std::vector<float>({2, 1, 4}));
    // Changing dy makes the copy back distinguishable from the values the integer image already
    // partly holds.
    other->dy = 7.0f;
    vekFCopyVoxelSizeToImage(other.get(), iimg.get());
    EXPECT_EQ(voxelSizesOf(iimg.get()), std::vector<float>({2, 7, 4}));
}

TEST(FImage, ValuesExtremesAndSets) {
    FImageHolder img(fimageOf(3, 1, 1, {1.5f, -2.0f, 7.25f}));
    EXPECT_EQ(vekFMaximumValue(img.get()), 7.25f);
    EXPECT_EQ(vekFMinimumValue(img.get()), -2.0f);
    // An x size of 0 is accepted here, while vekCreateConstantFImage refuses it. With no voxel to
    // look at, the extremes stay at the opposite ends of the float range, so callers must not take
    // them for image values.
    FImageHolder empty(vekCreateFImage(0, 1, 1));
    EXPECT_EQ(vekFMaximumValue(empty.get()), -FLT_MAX);
    EXPECT_EQ(vekFMinimumValue(empty.get()), FLT_MAX);

    // The set holds voxel indices, so 0 and 2 select the first and last voxel and leave -2
    // untouched.
    vekSet *S = nullptr;
    vekInsertSet(&S, 0);
    vekInsertSet(&S, 2);
    vekFImageSetValue(img.get(), S, 9.0f);
    // A null set is the empty set and changes nothing; the value 100 must not show up in the
    // comparison below.
    vekFImageSetValue(img.get(), nullptr, 100.0f);
    EXPECT_EQ(valuesOf(img.get()), std::vector<float>({9.0f, -2.0f, 9.0f}));
    vekDestroySet(&S);
    vekFSetImage(img.get(), 0.25f);
    EXPECT_EQ(valuesOf(img.get()), std::vector<float>(3, 0.25f));
}

TEST(FImage, DepthFollowsTheMaximum) {
    // The depth is chosen from the maximum alone, as the -50 beside it has no effect. The steps
    // lie just past 255, at 256 (12 bits) and 4096 (16 bits), and 70000 needs 32. The value 255.9
    // still counts as 8 bits.
    const std::pair<float, int> cases[] = {{0.5f, 1}, {1.0f, 1}, {255.9f, 8}, {256.0f, 12}, {4096.0f, 16}, {70000.0f, 32}};
    for (const auto &[mx, depth] : cases) {
        FImageHolder img(fimageOf(2, 1, 1, {-50.0f, mx}));
        EXPECT_EQ(vekFImageDepth(img.get()), depth) << mx;
    }
    // A maximum below zero and one far beyond any integer depth are both fatal. Here just the
    // presence of a message is required, not its wording.
    FImageHolder negative(fimageOf(1, 1, 1, {-3.0f}));
    EXPECT_NE(fatalOf([&] { vekFImageDepth(negative.get()); }), "");
    FImageHolder huge(fimageOf(1, 1, 1, {1e30f}));
    EXPECT_NE(fatalOf([&] { vekFImageDepth(huge.get()); }), "");
}

TEST(FImage, MaskKeepsSelectedVoxels) {
    FImageHolder img(fimageOf(2, 2, 1, {1, 2, 3, 4}));
    withVoxelSize(img.get(), 2, 2, 2);
    // A mask voxel selects when it differs from zero, so both 5 and -1 keep their image value.
    ImageHolder mask(vek::test::imageOf(2, 2, 1, {0, 5, 0, -1}));
    FImageHolder out(vekFMask(img.get(), mask.get()));
    EXPECT_EQ(valuesOf(out.get()), std::vector<float>({0, 2, 0, 4}));
    // The result carries the default voxel size and not the input's 2, so a caller who needs the
    // spacing has to copy it.
    EXPECT_EQ(voxelSizesOf(out.get()), std::vector<float>({1, 1, 1}));
    ImageHolder wrong(vekCreateImage(2, 1, 1));
    EXPECT_EQ(fatalOf([&] { vekFMask(img.get(), wrong.get()); }),
              "vekFMask: FImage and Mask have different domains\nFImage: (2, 2, 1)\nMask: (2, 1, 1)");
}

TEST(FImage, ConversionsToAndFromIntegerImages) {
    // Unlike the plain conversion, the MaxVal form stretches the image's own range onto 0 to the
    // given maximum: 15 lies halfway between 10 and 20 and becomes 0.5.
    ImageHolder iimg(vek::test::imageOf(3, 1, 1, {10, 15, 20}));
    iimg->dx = 0.5f;
    FImageHolder f(vekImageToFImage(iimg.get()));
    EXPECT_EQ(valuesOf(f.get()), std::vector<float>({10, 15, 20}));
    EXPECT_EQ(voxelSizesOf(f.get()), std::vector<float>({0.5f, 1, 1}));

    FImageHolder scaled(vekImageToFImageMaxVal(iimg.get(), 1.0f));
    EXPECT_EQ(valuesOf(scaled.get()), std::vector<float>({0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(voxelSizesOf(scaled.get()), std::vector<float>({0.5f, 1, 1}));

    // The range -1 to 1 is stretched onto 0 to 255, so 0 maps to 127.5, and the fraction is
    // dropped to give 127.
    FImageHolder g(fimageOf(3, 1, 1, {-1.0f, 0.0f, 1.0f}));
    g->dz = 3.0f;
    ImageHolder back(vekFImageToImage(g.get(), 255));
    EXPECT_EQ(valuesOf(back.get()), std::vector<int>({0, 127, 255}));
    EXPECT_EQ(voxelSizesOf(back.get()), std::vector<float>({1, 1, 3}));

    // A constant image has a range of zero, which cannot be divided by. Both scaling directions
    // must then print a warning and return zeros.
    FImageHolder flat(vekCreateConstantFImage(2, 1, 1, 4.0f));
    // Declared outside the lambda so that the converted image outlives the output capture and can
    // be examined afterwards.
    ImageHolder zeros;
    EXPECT_EQ(stdoutOf([&] { zeros.reset(vekFImageToImage(flat.get(), 255)); }),
              "\nWarning in vekFImageToImage: \nImage is empty\n");
    EXPECT_EQ(valuesOf(zeros.get()), std::vector<int>({0, 0}));
    ImageHolder iflat(vek::test::imageOf(2, 1, 1, {3, 3}));
    FImageHolder fzeros;
    EXPECT_EQ(stdoutOf([&] { fzeros.reset(vekImageToFImageMaxVal(iflat.get(), 1.0f)); }),
              "\nWarning in vekImageToFImageMaxVal: \nImage is empty\n");
    EXPECT_EQ(valuesOf(fzeros.get()), std::vector<float>({0, 0}));

    // Extreme integers: the range is formed in 64 bits.
    ImageHolder wide(vek::test::imageOf(2, 1, 1, {INT_MIN, INT_MAX}));
    FImageHolder unit(vekImageToFImageMaxVal(wide.get(), 1.0f));
    EXPECT_EQ(valuesOf(unit.get()), std::vector<float>({0.0f, 1.0f}));
}

TEST(FImage, AttenuationToHounsfield) {
    // The scale is 1000 * (mu - water) / water, so with water at 0.2 the input 0.2 gives 0, 0.4
    // gives 1000 and 0 gives -1000.
    FImageHolder mu(fimageOf(3, 1, 1, {0.2f, 0.4f, 0.0f}));
    ImageHolder hu(vekAttCoefToHU(mu.get(), 0.2));
    // 0.4f lies a hair above 0.4, so the truncated 1000.00003 stays 1000.
    EXPECT_EQ(valuesOf(hu.get()), std::vector<int>({0, 1000, -1000}));
    // The mean value of water is a divisor, so zero is refused before any voxel is converted.
    EXPECT_EQ(fatalOf([&] { vekAttCoefToHU(mu.get(), 0.0); }), "vekAttCoefToHU: Invalid mean value of water");
}

// Recomputes the expected result directly: a voxel is divided by the square root of the sum of
// squares over its neighbourhood. Neighbours outside the image are left out of the sum, which
// matters at the borders of this 5 x 4 x 3 volume.
TEST(FImage, LocalNormalisationMatchesDirectSums) {
    FImageHolder img(vekCreateFImage(5, 4, 3));
    // Gives a repeatable mix of values from -3 to 7, so the sums contain negative, zero and
    // positive terms.
    for (int p = 0; p < img->n; p++) img->val[p] = static_cast<float>((p * 37) % 11) - 3.0f;
    img->val[0] = 0.0f;
    vekAdjRel *A = vekSpheric(1.0f);
    FImageHolder out(vekFNormalizeImageLocally(img.get(), A));
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekFGetVoxelCoord(img.get(), p);
        float s = 0.0f;
        // The relation stores displacements, which are added to the centre voxel and tested for
        // validity before the image is read; without that test the border voxels would index
        // outside the data.
        for (int i = 0; i < A->n; i++) {
            const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
            if (vekFValidVoxel(img.get(), v)) s += vekFImgVal(img.get(), v.x, v.y, v.z) * vekFImgVal(img.get(), v.x, v.y, v.z);
        }
        // A zero sum would divide by zero, so the expectation is 0 there. The comparison tolerates
        // a few units in the last place, since the order of summation can change the rounding.
        EXPECT_FLOAT_EQ(out->val[p], s > 0 ? img->val[p] / std::sqrt(s) : 0.0f) << p;
    }
    vekDestroyAdjRel(&A);
    // A voxel whose neighbourhood is all zero gives 0, not NaN.
    FImageHolder zero(vekCreateFImage(2, 2, 1));
    vekAdjRel *B = vekCircular(1.0f);
    FImageHolder z(vekFNormalizeImageLocally(zero.get(), B));
    EXPECT_EQ(valuesOf(z.get()), std::vector<float>(4, 0.0f));
    vekDestroyAdjRel(&B);
}

TEST(FImageFiles, NumPyShapesAndDirectories) {
    ScratchDir dir;
    FImageHolder vol(rampFImage(4, 3, 2));
    withVoxelSize(vol.get(), 2, 2, 2);
    const std::string path = dir / "new/sub/vol.npy";
    // The path is built printf-style from a format and arguments, and the writer has to create the
    // missing directories new and sub.
    vekWriteFImage(vol.get(), "%s/new/sub/%s", dir.path().c_str(), "vol.npy");
    // NumPy shapes list the slowest axis first, so a 4 x 3 x 2 image is stored with shape (2, 3,
    // 4).
    EXPECT_EQ(npyShape(path), std::vector<long>({2, 3, 4}));
    FImageHolder back(vekReadFImage("%s", path.c_str()));
    EXPECT_EQ(sizesOf(back.get()), std::vector<int>({4, 3, 2}));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(vol.get()));
    // The voxel size does not survive this format: 2 was set before writing, and reading gives the
    // default of 1.
    EXPECT_EQ(voxelSizesOf(back.get()), std::vector<float>({1, 1, 1}));

    FImageHolder flat(rampFImage(4, 3, 1));
    vekWriteFImage(flat.get(), "%s", (dir / "flat.npy").c_str());
    // An image with one slice is written as a 2-D array of (rows, columns), and reading it back
    // restores a z size of 1.
    EXPECT_EQ(npyShape(dir / "flat.npy"), std::vector<long>({3, 4}));
    FImageHolder flatBack(vekReadFImage("%s", (dir / "flat.npy").c_str()));
    EXPECT_EQ(sizesOf(flatBack.get()), std::vector<int>({4, 3, 1}));
    EXPECT_EQ(valuesOf(flatBack.get()), valuesOf(flat.get()));
}

TEST(FImageFiles, NumPyOrdersDtypesAndRanks) {
    ScratchDir dir;
    // Shape (3, 5): C order holds row y at 5y; Fortran order holds element [y][x] at y + 3x.
    std::vector<float> c(15), f(15);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++) c[y * 5 + x] = f[y + 3 * x] = static_cast<float>(10 * y + x);
    // The 15 floats take 60 bytes. Both files describe the same array in different memory orders,
    // so both must read back as c, the row by row layout the image uses.
    vek::test::writeFile(dir / "c.npy", npyBytes("f4", false, {3, 5}, c.data(), 60));
    vek::test::writeFile(dir / "f.npy", npyBytes("f4", true, {3, 5}, f.data(), 60));
    FImageHolder ci(vekReadFImage("%s", (dir / "c.npy").c_str()));
    FImageHolder fi(vekReadFImage("%s", (dir / "f.npy").c_str()));
    EXPECT_EQ(sizesOf(fi.get()), std::vector<int>({5, 3, 1}));
    EXPECT_EQ(valuesOf(fi.get()), c);
    EXPECT_EQ(valuesOf(ci.get()), c);

    // A Fortran-order volume of shape (2, 3, 4): element [z][y][x] at z + 2(y + 3x).
    std::vector<float> fv(24), cv(24);
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) fv[z + 2 * (y + 3 * x)] = cv[x + 4 * (y + 3 * z)] = static_cast<float>(100 * z + 10 * y + x);
    vek::test::writeFile(dir / "fv.npy", npyBytes("f4", true, {2, 3, 4}, fv.data(), 96));
    FImageHolder fvi(vekReadFImage("%s", (dir / "fv.npy").c_str()));
    EXPECT_EQ(sizesOf(fvi.get()), std::vector<int>({4, 3, 2}));
    EXPECT_EQ(valuesOf(fvi.get()), cv);

    // Integer arrays are converted to float on reading. 100000 is exactly representable as a
    // float, so an exact comparison is valid.
    const std::int32_t ints[7] = {-3, 0, 1, 2, 100000, 7, 8};
    vek::test::writeFile(dir / "i.npy", npyBytes("i4", false, {7}, ints, sizeof ints));
    FImageHolder ii;
    // The capture keeps anything the reader prints for this dtype out of the test output; the text
    // itself is not checked.
    stdoutOf([&] { ii.reset(vekReadFImage("%s", (dir / "i.npy").c_str())); });
    // A 1-D array becomes a single row: its length is the x size, and y and z are 1.
    EXPECT_EQ(sizesOf(ii.get()), std::vector<int>({7, 1, 1}));
    EXPECT_EQ(valuesOf(ii.get()), std::vector<float>({-3, 0, 1, 2, 100000, 7, 8}));

    const float four[2] = {1, 2};
    vek::test::writeFile(dir / "4d.npy", npyBytes("f4", false, {1, 1, 1, 2}, four, sizeof four));
    EXPECT_EQ(fatalOf([&] { vekReadFImage("%s", (dir / "4d.npy").c_str()); }),
              "vekReadFImage: Numpy array shape is not (1-D or 2-D or 3-D)... it is actually 4-D");

    // An empty array reads as an empty image, unless its extents ask for offset tables that no
    // data backs (the tables of (2147483647, 0) would take 8 GB).
    vek::test::writeFile(dir / "empty.npy", npyBytes("f4", false, {3, 0}, nullptr, 0));
    // Shape (3, 0) means three rows of no columns, hence x = 0 and y = 3.
    FImageHolder empty(vekReadFImage("%s", (dir / "empty.npy").c_str()));
    EXPECT_EQ(sizesOf(empty.get()), std::vector<int>({0, 3, 1}));
    // The first two shapes hold an extent equal to the largest 32-bit int, on different axes. The
    // third, 2^32, does not fit at all and would turn into 0 if narrowed to 32 bits, so it has to
    // be refused on its full value.
    const struct {
        std::vector<long> shape;
        const char *message;
    } refused[] = {
        {{2147483647, 0}, "vekReadFImage: Array shape (2147483647, 0) exceeds the record's limits"},
        {{0, 2147483647, 1}, "vekReadFImage: Array shape (0, 2147483647, 1) exceeds the record's limits"},
        {{4294967296, 0}, "vekReadFImage: Array shape (4294967296, 0) exceeds the record's limits"},
    };
    for (const auto &c : refused) {
        vek::test::writeFile(dir / "tall.npy", npyBytes("f4", false, c.shape, nullptr, 0));
        EXPECT_EQ(fatalOf([&] { vekReadFImage("%s", (dir / "tall.npy").c_str()); }), c.message);
    }
}

TEST(FImageFiles, RawSlicesRoundTrip) {
    ScratchDir dir;
    FImageHolder vol(rampFImage(3, 2, 4));
    const std::string base = dir / "s";
    // One file is written per z slice, named from the base path, a three-digit slice number and
    // .raw. A slice of 3 * 2 floats takes 24 bytes, with no header.
    vekFWriteRawSlices(vol.get(), base.c_str());
    for (const char *name : {"s000.raw", "s001.raw", "s002.raw", "s003.raw"}) EXPECT_EQ(readFile(dir / name).size(), 24u);
    std::vector<float> slice2(6);
    std::memcpy(slice2.data(), readFile(dir / "s002.raw").data(), 24);
    // Slice 2 starts at index 2 * 6 = 12 of the volume.
    EXPECT_EQ(slice2, std::vector<float>(vol->val + 12, vol->val + 18));

    // The slice range includes both ends, so 1 to 3 gives three slices, which hold the volume's
    // values from index 6 up to its end at 24.
    FImageHolder part(vekFReadRawSlices(base.c_str(), 1, 3, 3, 2));
    EXPECT_EQ(sizesOf(part.get()), std::vector<int>({3, 2, 3}));
    EXPECT_EQ(valuesOf(part.get()), std::vector<float>(vol->val + 6, vol->val + 24));

    // Slice 4 is given 20 of its 24 bytes. Slice 3 reads normally, so the error has to come from
    // the short read that follows it.
    vek::test::writeFile(dir / "s004.raw", std::string(20, '\0'));
    EXPECT_EQ(fatalOf([&] { vekFReadRawSlices(base.c_str(), 3, 4, 3, 2); }), "vekFReadRawSlices: Reading error");
    EXPECT_EQ(fatalOf([&] { vekFReadRawSlices(base.c_str(), 5, 5, 3, 2); }),
              "vekFReadRawSlices: Cannot open file " + dir.path() + "/s005.raw");
}

TEST(FImageFiles, VTKScalarsAndVectors) {
    ScratchDir dir;
    FImageHolder img(fimageOf(2, 2, 1, {1.0f, -2.0f, 0.5f, 3.0f}));
    const std::string path = dir / "s.vtk";
    EXPECT_EQ(stdoutOf([&] { vekFWriteVTKImage(img.get(), path.c_str()); }),
              "Written skeleton: range -2.000000 3.000000\n");
    // Values are stored per cell while DIMENSIONS counts grid points, one more than the cells
    // along each axis: 2 x 2 x 1 voxels give 3 3 2, with CELL_DATA 4.
    const std::string header =
        "# vtk DataFile Version 3.0\n#generated by vekSkel\nBINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS 3 3 2\n"
        "ORIGIN 0 0 0\nSPACING 1 1 1\nCELL_DATA 4\nSCALARS voxel_data float\nLOOKUP_TABLE default\n";
    const std::string bytes = readFile(path);
    // Stops the test on a wrong length, since the substr calls below rely on the header and the 16
    // bytes of four floats being there.
    ASSERT_EQ(bytes.size(), header.size() + 16);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    // 1.0f is 3f 80 00 00 and -2.0f is c0 00 00 00, high byte first.
    EXPECT_EQ(bytes.substr(header.size(), 8), std::string("\x3f\x80\x00\x00\xc0\x00\x00\x00", 8));

    FImageHolder a(fimageOf(2, 1, 1, {1, 2})), b(fimageOf(2, 1, 1, {3, 4})), c(fimageOf(2, 1, 1, {5, 6}));
    vekFImage *three[3] = {a.get(), b.get(), c.get()};
    // Three scalar images supply the x, y and z components, which are interleaved per voxel: 1 3 5
    // for the first and 2 4 6 for the second.
    vekFWriteVTKImageVector(three, (dir / "v.vtk").c_str());
    const std::string vec = readFile(dir / "v.vtk");
    const std::string vheader = "DIMENSIONS 3 2 2\nORIGIN 0 0 0\nSPACING 1 1 1\nCELL_DATA 2\nVECTORS voxel_data float\nLOOKUP_TABLE default\n";
    const std::size_t at = vec.find(vheader);
    // Must hold before at is used in arithmetic, because npos plus a length would wrap to a
    // meaningless offset.
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(vec.size(), at + vheader.size() + 24);
    std::vector<float> values;
    for (std::size_t k = at + vheader.size(); k < vec.size(); k += 4) {
        std::uint32_t bits;
        std::memcpy(&bits, vec.data() + k, 4);
        // The file holds the high byte first, so on a little-endian host the bits are swapped as
        // an integer before being copied into a float.
        bits = __builtin_bswap32(bits);
        float v;
        std::memcpy(&v, &bits, 4);
        values.push_back(v);
    }
    EXPECT_EQ(values, std::vector<float>({1, 3, 5, 2, 4, 6}));

    FImageHolder small(vekCreateFImage(1, 1, 1));
    vekFImage *mixed[3] = {a.get(), b.get(), small.get()};
    EXPECT_EQ(fatalOf([&] { vekFWriteVTKImageVector(mixed, (dir / "m.vtk").c_str()); }),
              "vekFWriteVTKImageVector: FImages must have the same domain");
    // Unlike vekWriteFImage, this writer does not create the missing directory, and the system's
    // error text is appended to the message.
    EXPECT_EQ(fatalOf([&] { vekFWriteVTKImage(img.get(), (dir / "no/such.vtk").c_str()); }),
              "vekFWriteVTKImage: Cannot open file " + dir.path() + "/no/such.vtk: No such file or directory");
}

TEST(FImageSlices, GetAndPutAlongEachAxis) {
    FImageHolder vol(rampFImage(4, 5, 6));
    withVoxelSize(vol.get(), 1, 2, 3);
    // In a ZX slice the columns run along z and the rows along x, so fixing y = 2 gives size (6,
    // 4) and voxel size (dz, dx, dy) = (3, 1, 2). Pixel (5, 3) comes from voxel (3, 2, 5).
    FImageHolder zx(vekFGetZXSlice(vol.get(), 2));
    EXPECT_EQ(sizesOf(zx.get()), std::vector<int>({6, 4, 1}));
    EXPECT_EQ(voxelSizesOf(zx.get()), std::vector<float>({3, 1, 2}));
    EXPECT_EQ(vekFImgVal(zx.get(), 5, 3, 0), vekFImgVal(vol.get(), 3, 2, 5));
    // In a YZ slice the columns run along y and the rows along z, so pixel (4, 2) of slice x = 1
    // comes from voxel (1, 4, 2).
    FImageHolder yz(vekFGetYZSlice(vol.get(), 1));
    EXPECT_EQ(sizesOf(yz.get()), std::vector<int>({5, 6, 1}));
    EXPECT_EQ(voxelSizesOf(yz.get()), std::vector<float>({2, 3, 1}));
    EXPECT_EQ(vekFImgVal(yz.get(), 4, 2, 0), vekFImgVal(vol.get(), 1, 4, 2));
    FImageHolder xy(vekFGetXYSlice(vol.get(), 5));
    EXPECT_EQ(sizesOf(xy.get()), std::vector<int>({4, 5, 1}));
    EXPECT_EQ(voxelSizesOf(xy.get()), std::vector<float>({1, 2, 3}));
    // A slice of this volume has 4 * 5 = 20 voxels, so slice 5 occupies indices 100 to 119.
    EXPECT_EQ(valuesOf(xy.get()), std::vector<float>(vol->val + 100, vol->val + 120));

    // Writing each slice into a zero volume at its place restores those planes.
    FImageHolder rebuilt(vekCreateFImageFromFImage(vol.get()));
    for (int y = 0; y < 5; y++) {
        FImageHolder s(vekFGetZXSlice(vol.get(), y));
        vekFPutZXSlice(rebuilt.get(), s.get(), y);
    }
    EXPECT_EQ(valuesOf(rebuilt.get()), valuesOf(vol.get()));
    // Clearing the volume before trying the next axis is essential; otherwise the planes restored
    // by the previous loop would hide a Put function that writes nothing.
    vekFSetImage(rebuilt.get(), 0);
    for (int x = 0; x < 4; x++) {
        FImageHolder s(vekFGetYZSlice(vol.get(), x));
        vekFPutYZSlice(rebuilt.get(), s.get(), x);
    }
    EXPECT_EQ(valuesOf(rebuilt.get()), valuesOf(vol.get()));
    vekFSetImage(rebuilt.get(), 0);
    for (int z = 0; z < 6; z++) {
        FImageHolder s(vekFGetXYSlice(vol.get(), z));
        vekFPutXYSlice(rebuilt.get(), s.get(), z);
    }
    EXPECT_EQ(valuesOf(rebuilt.get()), valuesOf(vol.get()));

    // Size 4 x 6 fits neither the ZX slices of this volume (6 x 4) nor its XY slices (4 x 5).
    FImageHolder wrong(vekCreateFImage(4, 6, 1));
    EXPECT_EQ(fatalOf([&] { vekFPutZXSlice(vol.get(), wrong.get(), 0); }), "vekFPutZXSlice: Image and slice are incompatibles");
    EXPECT_EQ(fatalOf([&] { vekFPutXYSlice(vol.get(), wrong.get(), 0); }), "vekFPutXYSlice: Image and slice are incompatibles");
    // This slice also has the wrong size for YZ, yet the coordinate is the error reported, so the
    // coordinate is checked first.
    EXPECT_EQ(fatalOf([&] { vekFPutYZSlice(vol.get(), wrong.get(), 4); }), "vekFPutYZSlice: Invalid x coordinate");
    EXPECT_EQ(fatalOf([&] { vekFGetYZSlice(vol.get(), 4); }), "vekFGetYZSlice: Invalid x coordinate");
    EXPECT_EQ(fatalOf([&] { vekFGetZXSlice(vol.get(), -1); }), "vekFGetZXSlice: Invalid y coordinate");
    EXPECT_EQ(fatalOf([&] { vekFGetXYSlice(vol.get(), 6); }), "vekFGetXYSlice: Invalid z coordinate");
}

TEST(FImageSlices, ExtractByPlane) {
    FImageHolder vol(rampFImage(4, 3, 2));
    withVoxelSize(vol.get(), 1, 2, 3);
    // Plane 1 is coronal and keeps x along the columns with z along the rows, the transpose of
    // what vekFGetZXSlice returns. Pixel (3, 1) of slice y = 2 is voxel (3, 2, 1).
    FImageHolder cor(vekFExtractSlice(vol.get(), 1, 2));
    EXPECT_EQ(sizesOf(cor.get()), std::vector<int>({4, 2, 1}));
    EXPECT_EQ(vekFImgVal(cor.get(), 3, 1, 0), vekFImgVal(vol.get(), 3, 2, 1));
    EXPECT_EQ(voxelSizesOf(cor.get()), std::vector<float>({1, 2, 3}));
    // Plane 2 is sagittal: x is fixed, with y along the columns and z along the rows.
    FImageHolder sag(vekFExtractSlice(vol.get(), 2, 3));
    EXPECT_EQ(sizesOf(sag.get()), std::vector<int>({3, 2, 1}));
    EXPECT_EQ(vekFImgVal(sag.get(), 2, 1, 0), vekFImgVal(vol.get(), 3, 2, 1));
    FImageHolder ax(vekFExtractSlice(vol.get(), 0, 1));
    EXPECT_EQ(valuesOf(ax.get()), std::vector<float>(vol->val + 12, vol->val + 24));

    FImageHolder flat(vekCreateFImage(3, 3, 1));
    struct Case {
        const vekFImage *img;
        int plane;
        long slice;
        const char *msg;
    };
    // The cases also fix the order of checks: the flat image is passed with slice -1 and is still
    // reported as not volumetric. An index equal to the size is already too large, so 2 is refused
    // for two axial slices.
    for (const Case &c : {Case{nullptr, 0, 0, "Volumetric FImage is NULL"}, Case{flat.get(), 0, -1, "FImage is not Volumetric (3D)"},
                          Case{vol.get(), 0, -1, "Invalid Slice -1 (< 0)"},
                          Case{vol.get(), 0, 2, "Invalid Slice 2 (> the last Axial Slice)"},
                          Case{vol.get(), 1, 3, "Invalid Slice 3 (> the last Coronal Slice)"},
                          Case{vol.get(), 2, 4, "Invalid Slice 4 (> the last Sagittal Slice)"},
                          Case{vol.get(), 3, 0, "Invalid Image Plane"}}) {
        EXPECT_EQ(fatalOf([&] { vekFExtractSlice(c.img, c.plane, c.slice); }), std::string("vekFExtractSlice: ") + c.msg);
    }
}

TEST(FImageRegions, ExtractAndInsert) {
    FImageHolder img(rampFImage(5, 4, 3));
    withVoxelSize(img.get(), 2, 2, 2);
    // Both corners of a bounding box are included, so (1, 1, 1) to (2, 3, 1) gives 2 x 3 x 1
    // voxels, and roi voxel (1, 2, 0) is image voxel (2, 3, 1).
    FImageHolder roi(vekFExtractROI(img.get(), vekBoundingBox{{1, 1, 1, 0}, {2, 3, 1, 0}}));
    EXPECT_EQ(sizesOf(roi.get()), std::vector<int>({2, 3, 1}));
    EXPECT_EQ(voxelSizesOf(roi.get()), std::vector<float>({2, 2, 2}));
    EXPECT_EQ(vekFImgVal(roi.get(), 1, 2, 0), vekFImgVal(img.get(), 2, 3, 1));

    FImageHolder clipped;
    // An end beyond the image is clipped with a warning. From (3, 2, 1) to the last voxel (4, 3,
    // 2) leaves two voxels on each axis.
    EXPECT_EQ(stdoutOf([&] { clipped.reset(vekFExtractROI(img.get(), vekBoundingBox{{3, 2, 1, 0}, {9, 9, 9, 0}})); }),
              "\nWarning in vekFExtractROI: \nThe ROI Image DOES NOT fit entirely inside the FImage.\nIt will "
              "copied/inserted what it is possible\n");
    EXPECT_EQ(sizesOf(clipped.get()), std::vector<int>({2, 2, 2}));
    EXPECT_EQ(vekFImgVal(clipped.get(), 1, 1, 1), vekFImgVal(img.get(), 4, 3, 2));
    // Only the end of the box is clipped; a beginning outside the image is fatal because no voxel
    // could be taken from there.
    EXPECT_EQ(fatalOf([&] { vekFExtractROI(img.get(), vekBoundingBox{{5, 0, 0, 0}, {5, 0, 0, 0}}); }),
              "vekFExtractROI: Initial Point (5, 0, 0) of the Bound. Box is not a valid pixel/voxel for fimage with size "
              "(5, 4, 3)");
    EXPECT_EQ(fatalOf([&] { vekFExtractROI(img.get(), vekBoundingBox{{2, 2, 0, 0}, {1, 3, 0, 0}}); }),
              "vekFExtractROI: The Bound. Box ends before it begins");

    FImageHolder target(vekCreateFImage(4, 4, 1));
    FImageHolder patch(vekCreateConstantFImage(3, 3, 1, 1.0f));
    // The 3 x 3 patch placed at (2, 1) has room for columns 2 and 3 and rows 1 to 3. Its third
    // column is dropped, with a warning.
    EXPECT_NE(stdoutOf([&] { vekFInsertROI(patch.get(), target.get(), vekVoxel{2, 1, 0, 0}); }), "");
    EXPECT_EQ(valuesOf(target.get()), std::vector<float>({0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}));
    EXPECT_EQ(fatalOf([&] { vekFInsertROI(patch.get(), target.get(), vekVoxel{0, 4, 0, 0}); }),
              "vekFInsertROI: Initial Point (0, 4, 0) of the Bound. Box is not a valid pixel/voxel for image with size "
              "(4, 4, 1)");

    // The roi from its voxel (2, 2, 0) on lands in the target's corner, and nothing past the roi's
    // last row or column is read.
    FImageHolder src(rampFImage(4, 4, 1));
    FImageHolder dst(vekCreateConstantFImage(3, 3, 1, -1.0f));
    // From (2, 2) the 4 x 4 source has 2 x 2 pixels left, at indices 10, 11, 14 and 15. The ramp
    // rises by 0.5 per index, giving 5, 5.5, 7 and 7.5, and the rest of the target keeps -1.
    vekFInsertROIByPosition(src.get(), vekVoxel{2, 2, 0, 0}, dst.get(), vekVoxel{0, 0, 0, 0});
    EXPECT_EQ(valuesOf(dst.get()), std::vector<float>({5, 5.5f, -1, 7, 7.5f, -1, -1, -1, -1}));
    FImageHolder far(vekCreateConstantFImage(3, 3, 1, -1.0f));
    // A target position outside the image leaves the target unchanged and raises no error, whereas
    // vekFInsertROI treats it as fatal.
    vekFInsertROIByPosition(src.get(), vekVoxel{0, 0, 0, 0}, far.get(), vekVoxel{9, 0, 0, 0});
    EXPECT_EQ(valuesOf(far.get()), std::vector<float>(9, -1.0f));
    EXPECT_EQ(fatalOf([&] { vekFInsertROIByPosition(nullptr, vekVoxel{}, far.get(), vekVoxel{}); }),
              "vekFInsertROIByPosition: ROI Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekFInsertROIByPosition(src.get(), vekVoxel{}, nullptr, vekVoxel{}); }),
              "vekFInsertROIByPosition: Source Image is NULL");
}

TEST(FImageRegions, FramesRoundTrip) {
    FImageHolder img(rampFImage(10, 10, 1));
    withVoxelSize(img.get(), 3, 3, 3);
    FImageHolder framed(vekFAddFrame(img.get(), 2, -7.0f));
    // The frame adds 2 pixels on both sides, so 10 becomes 14. An image with a single slice gets
    // no frame along z.
    EXPECT_EQ(sizesOf(framed.get()), std::vector<int>({14, 14, 1}));
    EXPECT_EQ(voxelSizesOf(framed.get()), std::vector<float>({3, 3, 3}));
    EXPECT_EQ(vekFImgVal(framed.get(), 1, 5, 0), -7.0f);
    EXPECT_EQ(vekFImgVal(framed.get(), 2, 2, 0), img->val[0]);
    FImageHolder back(vekFRemFrame(framed.get(), 2));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
    EXPECT_EQ(voxelSizesOf(back.get()), std::vector<float>({3, 3, 3}));

    FImageHolder vol(rampFImage(3, 2, 2));
    // The frame sizes are given per axis and count twice: 3 + 2 = 5, 2 + 0 = 2 and 2 + 4 = 6.
    // Original voxels move by (1, 0, 2), so (2, 1, 1) is found at (3, 1, 3).
    FImageHolder box(vekFAddRectangularBoxFrame(vol.get(), 1, 0, 2, 9.0f));
    EXPECT_EQ(sizesOf(box.get()), std::vector<int>({5, 2, 6}));
    EXPECT_EQ(vekFImgVal(box.get(), 3, 1, 3), vekFImgVal(vol.get(), 2, 1, 1));
    FImageHolder unbox(vekFRemRectangularBoxFrame(box.get(), 1, 0, 2));
    EXPECT_EQ(valuesOf(unbox.get()), valuesOf(vol.get()));
    // The message names the rectangular function although vekFAddFrame was called, so the size
    // check is made there on its behalf.
    EXPECT_EQ(fatalOf([&] { vekFAddFrame(vol.get(), -1, 0.0f); }), "vekFAddRectangularBoxFrame: Frame sizes must be non-negative");
}

TEST(FImageRegions, MinimumBoundingBox) {
    FImageHolder img(vekCreateFImage(5, 4, 3));
    vekPoint gc{0, 0, 0};
    vekBoundingBox bb = vekFMinBoundingBox(img.get(), &gc);
    // With no object voxel, the box corners and the centre are set to -1, which callers can test
    // for.
    EXPECT_EQ(std::vector<int>({bb.begin.x, bb.begin.y, bb.begin.z, bb.end.x, bb.end.y, bb.end.z}), std::vector<int>(6, -1));
    EXPECT_EQ(std::vector<float>({gc.x, gc.y, gc.z}), std::vector<float>(3, -1.0f));
    vekFImgVal(img.get(), 1, 1, 1) = 1e-9f;
    vekFImgVal(img.get(), 4, 0, 2) = -5.0f;
    bb = vekFMinBoundingBox(img.get(), nullptr);
    // Neither the tiny 1e-9 nor the negative -5 counts as object, so the box is still the empty
    // one. A null centre pointer is allowed.
    EXPECT_EQ(bb.end.x, -1);
    vekFImgVal(img.get(), 1, 3, 0) = 2.0f;
    vekFImgVal(img.get(), 3, 1, 2) = 0.5f;
    bb = vekFMinBoundingBox(img.get(), &gc);
    EXPECT_EQ(std::vector<int>({bb.begin.x, bb.begin.y, bb.begin.z, bb.begin.t, bb.end.x, bb.end.y, bb.end.z, bb.end.t}),
              std::vector<int>({1, 1, 0, 0, 3, 3, 2, 0}));
    // The centre follows positions and not values: (1 + 3) / 2 = 2 along x, while weighting by the
    // values 2 and 0.5 would give 1.4.
    EXPECT_EQ(std::vector<float>({gc.x, gc.y, gc.z}), std::vector<float>({2, 2, 1}));
    EXPECT_EQ(fatalOf([] { vekFMinBoundingBox(nullptr, nullptr); }), "vekFMinBoundingBox: fImage is NULL");
}

TEST(FImageRegions, Shifts) {
    FImageHolder img(rampFImage(3, 2, 2));
    withVoxelSize(img.get(), 4, 4, 4);
    // A shift of zero keeps the voxel size of 4, whereas a real shift, tested next, returns the
    // default voxel size.
    FImageHolder same(vekFShiftImage(img.get(), 0, 0, 0));
    EXPECT_EQ(valuesOf(same.get()), valuesOf(img.get()));
    EXPECT_EQ(voxelSizesOf(same.get()), std::vector<float>({4, 4, 4}));
    FImageHolder right(vekFShiftImage(img.get(), 1, 0, 0));
    EXPECT_EQ(voxelSizesOf(right.get()), std::vector<float>({1, 1, 1}));
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 2; y++) {
            // The column vacated by the shift is filled with 0, and nothing wraps around from the
            // opposite side.
            EXPECT_EQ(vekFImgVal(right.get(), 0, y, z), 0.0f);
            for (int x = 1; x < 3; x++) EXPECT_EQ(vekFImgVal(right.get(), x, y, z), vekFImgVal(img.get(), x - 1, y, z));
        }
    // With shifts of -1 in y and z, voxel (x, y, z) takes the value of (x, y + 1, z + 1). For (2,
    // 1, 0) that would be row 2, which does not exist, so it is 0.
    FImageHolder back(vekFShiftImage(img.get(), 0, -1, -1));
    EXPECT_EQ(vekFImgVal(back.get(), 2, 0, 0), vekFImgVal(img.get(), 2, 1, 1));
    EXPECT_EQ(vekFImgVal(back.get(), 2, 1, 0), 0.0f);
    // Adding INT_MAX to an x of 1 or more does not fit in an int. The result must be an image of
    // zeros and not voxels wrapped back into range.
    FImageHolder away(vekFShiftImage(img.get(), INT_MAX, 0, 0));
    EXPECT_EQ(valuesOf(away.get()), std::vector<float>(12, 0.0f));
    EXPECT_EQ(fatalOf([] { vekFShiftImage(nullptr, 1, 0, 0); }), "vekFShiftImage: fImage is NULL");
}

TEST(FImageRegions, Flips) {
    FImageHolder img(rampFImage(4, 3, 2));
    withVoxelSize(img.get(), 1, 2, 3);
    for (vekAxis axis : {VEK_AXIS_X, VEK_AXIS_Y, VEK_AXIS_Z}) {
        FImageHolder flipped(vekFlipFImage(img.get(), axis));
        EXPECT_EQ(voxelSizesOf(flipped.get()), std::vector<float>({1, 2, 3}));
        for (int z = 0; z < 2; z++)
            for (int y = 0; y < 3; y++)
                for (int x = 0; x < 4; x++) {
                    // Flipping maps a coordinate c to size - 1 - c on the chosen axis and leaves
                    // the others as they are. Applying it twice must restore the image.
                    const int fx = axis == VEK_AXIS_X ? 3 - x : x, fy = axis == VEK_AXIS_Y ? 2 - y : y;
                    const int fz = axis == VEK_AXIS_Z ? 1 - z : z;
                    EXPECT_EQ(vekFImgVal(flipped.get(), fx, fy, fz), vekFImgVal(img.get(), x, y, z));
                }
        FImageHolder twice(vekFlipFImage(flipped.get(), axis));
        EXPECT_EQ(valuesOf(twice.get()), valuesOf(img.get()));
    }
    EXPECT_EQ(fatalOf([&] { vekFlipFImage(img.get(), 3); }),
              "vekFlipFImage: You must inform VEK_AXIS_X, VEK_AXIS_Y, or VEK_AXIS_Z");
}

TEST(FImageSampling, TrilinearAndBilinear) {
    FImageHolder img(vekCreateFImage(3, 3, 3));
    // The values jump between 0 and 4 instead of forming a ramp, so taking a wrong neighbour shows
    // up in the blend.
    for (int p = 0; p < img->n; p++) img->val[p] = static_cast<float>((p * 7) % 5);
    EXPECT_EQ(vekFImageValueAtPoint(img.get(), vekPoint{1, 2, 0}), vekFImgVal(img.get(), 1, 2, 0));
    EXPECT_EQ(vekFImageValueAtPoint(img.get(), vekPoint{1, 1, 1}), vekFImgVal(img.get(), 1, 1, 1));
    float mean = 0;
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++) mean += vekFImgVal(img.get(), x, y, z) / 8.0f;
    // At the centre of a cell the eight corners weigh the same, so the sample is their mean.
    EXPECT_FLOAT_EQ(vekFImageValueAtPoint(img.get(), vekPoint{0.5f, 0.5f, 0.5f}), mean);
    // Linear along x inside a cell.
    const float a = vekFImgVal(img.get(), 0, 1, 1), b = vekFImgVal(img.get(), 1, 1, 1);
    EXPECT_FLOAT_EQ(vekFImageValueAtPoint(img.get(), vekPoint{0.25f, 1, 1}), 0.75f * a + 0.25f * b);
    // The last column has no x + 1 neighbour: the truncated voxel's value.
    EXPECT_EQ(vekFImageValueAtPoint(img.get(), vekPoint{2.6f, 0.5f, 0.5f}), vekFImgVal(img.get(), 2, 0, 0));
    // -0.5 truncates to voxel 0, and the blend weights follow the real offset -0.5.
    EXPECT_FLOAT_EQ(vekFImageValueAtPoint(img.get(), vekPoint{-0.5f, 0.0f, 0.0f}),
                    1.5f * vekFImgVal(img.get(), 0, 0, 0) - 0.5f * vekFImgVal(img.get(), 1, 0, 0));
    // Outside the domain: 0, also for points whose truncation would wrap.
    for (const vekPoint &P : {vekPoint{3.0f, 0, 0}, vekPoint{-1.5f, 0, 0}, vekPoint{0, 0, 1e20f}, vekPoint{NAN, 0, 0}}) {
        EXPECT_EQ(vekFImageValueAtPoint(img.get(), P), 0.0f);
        // The planar form ignores z, so the point with z = 1e20 still lies at pixel (0, 0) and
        // yields its value. The other three points are outside along x, or NaN there, and give 0.
        EXPECT_EQ(vekFImageValueAtPoint2D(img.get(), P), P.z > 3 ? vekFImgVal(img.get(), 0, 0, 0) : 0.0f);
    }

    // The planar form samples slice z = 0 whatever P.z is.
    const float c00 = vekFImgVal(img.get(), 1, 1, 0), c10 = vekFImgVal(img.get(), 2, 1, 0);
    const float c01 = vekFImgVal(img.get(), 1, 2, 0), c11 = vekFImgVal(img.get(), 2, 2, 0);
    // x = 1.5 weighs columns 1 and 2 equally, and y = 1.25 gives row 1 a weight of 0.75 and row 2
    // a weight of 0.25.
    EXPECT_FLOAT_EQ(vekFImageValueAtPoint2D(img.get(), vekPoint{1.5f, 1.25f, 2.0f}),
                    (0.5f * c00 + 0.5f * c10) * 0.75f + (0.5f * c01 + 0.5f * c11) * 0.25f);
    // Row 2 is the last, so there is no row to blend with, and the truncated pixel (1, 2) is
    // returned as it is.
    EXPECT_EQ(vekFImageValueAtPoint2D(img.get(), vekPoint{1.0f, 2.5f, 0}), vekFImgVal(img.get(), 1, 2, 0));
    EXPECT_EQ(vekFImageValueAtPoint2D(img.get(), vekPoint{3.0f, 0, 0}), 0.0f);
}

} // namespace fimages
