/*
 * Checks the image record from creation to release: sizes and index tables, chroma and alpha
 * planes, copying, value statistics, frames and colour-table mapping. Most tests build a tiny
 * image in a holder, call one function and compare the values as int vectors, so that a failure
 * prints the contents. Records that a test destroys itself, such as arrays, adjacencies and colour
 * tables, are held by raw pointers. Fatal errors are caught as text through fatalOf, where an
 * empty string means that the call succeeded. Chroma depends on the depth derived from an image's
 * values, which links the colour, copy and frame tests.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekColor.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekImageGradient.h"
#include "vekImageRegions.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace images {

using vek::test::fatalOf;
using vek::test::FImageHolder;
using vek::test::ImageHolder;
using vek::test::MImageHolder;
using vek::test::imageOf;
using vek::test::stdoutOf;
using vek::test::valuesOf;

namespace {

// Widens a plane to int so that planes of different element types compare with the same vectors. A
// missing plane gives an empty vector, so the comparison fails instead of reading through null.
template <typename T>
std::vector<int> planeOf(const T *plane, int n) {
    return plane == nullptr ? std::vector<int>{} : std::vector<int>(plane, plane + n);
}

} // namespace

TEST(Image, CreateGivesZerosTablesAndUnitVoxels) {
    ImageHolder img(vekCreateImage(3, 2, 1));
    EXPECT_EQ(img->n, 6);
    // tby holds the index at which each row starts and tbz the same for each slice, so a voxel's
    // index is x + tby[y] + tbz[z]. Rows of 3 voxels start at 0 and 3.
    EXPECT_EQ(std::vector<int>(img->tby, img->tby + 2), std::vector<int>({0, 3}));
    EXPECT_EQ(std::vector<int>(img->tbz, img->tbz + 1), std::vector<int>({0}));
    EXPECT_EQ(std::vector<float>({img->dx, img->dy, img->dz}), std::vector<float>({1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(valuesOf(img.get()), std::vector<int>(6, 0));
    EXPECT_EQ(img->Cb, nullptr);
    EXPECT_EQ(img->Cr, nullptr);
    EXPECT_EQ(img->alpha, nullptr);
    EXPECT_FALSE(vekIs3DImage(img.get()));
    EXPECT_FALSE(vekIsColorImage(img.get()));
    const vekImageDomain d = vekGetImageDomain(img.get());
    EXPECT_EQ(std::vector<int>({d.xsize, d.ysize, d.zsize, d.tsize}), std::vector<int>({3, 2, 1, 0}));
    ImageHolder ones(vekSelectImageDomain(2, 2, 2));
    EXPECT_EQ(valuesOf(ones.get()), std::vector<int>(8, 1));
    // A size of 0 is allowed. With no voxel to look at, the maximum is the smallest int and the
    // minimum the largest.
    ImageHolder empty(vekCreateImage(0, 5, 1));
    EXPECT_EQ(empty->n, 0);
    EXPECT_EQ(vekMaximumValue(empty.get()), INT_MIN);
    EXPECT_EQ(vekMinimumValue(empty.get()), INT_MAX);
}

TEST(Image, SizesThatCannotBeHeldAreRefused) {
    const char *msg = "vekCreateImage: Cannot allocate memory space";
    // 65536 * 65536 * 1 wraps to 0 in 32 bits; 2^31 voxels exceed the int count.
    EXPECT_EQ(fatalOf([] { vekCreateImage(65536, 65536, 1); }), msg);
    // 1024 * 1024 * 2048 is 2^31, one more than the largest int.
    EXPECT_EQ(fatalOf([] { vekCreateImage(1024, 1024, 2048); }), msg);
    // A null buffer ends with the same message as a size that cannot be held.
    EXPECT_EQ(fatalOf([] { vekCreateImageFromBuffer(2, 2, 1, nullptr); }), msg);
}

// A negative size describes no image: every constructor that takes sizes names it, the band count
// of a multiband image too (a count past what a record holds stays an allocation failure).
TEST(Image, ConstructorsNameANegativeSize) {
    // Each row pairs the name expected in the message with a call that makes the image. The call
    // puts its result in a holder at once, so the accepted sizes tried below do not leak.
    struct Row {
        const char *fn;
        std::function<void(int, int, int)> make;
    } const rows[] = {
        {"vekCreateImage", [](int x, int y, int z) { ImageHolder r(vekCreateImage(x, y, z)); }},
        {"vekCreateImageFromBuffer",
         [](int x, int y, int z) {
             // The image takes the buffer over only when it is made.
             std::unique_ptr<int, decltype(&std::free)> val(static_cast<int *>(std::calloc(6, sizeof(int))), &std::free);
             // The buffer has six ints to match the 3 x 2 x 1 image that must succeed.
             ImageHolder r(vekCreateImageFromBuffer(x, y, z, val.get()));
             // Ownership moves only after the constructor has returned. Releasing earlier would
             // leak the buffer on a refused size, and not releasing would free it twice.
             val.release();
         }},
        {"vekCreateColorImage", [](int x, int y, int z) { ImageHolder r(vekCreateColorImage(x, y, z, 8)); }},
        {"vekSelectImageDomain", [](int x, int y, int z) { ImageHolder r(vekSelectImageDomain(x, y, z)); }},
        {"vekSelectRegionOfInterest",
         [](int x, int y, int z) { ImageHolder r(vekSelectRegionOfInterest(x, y, z, vekVoxel{}, vekVoxel{})); }},
        {"vekCreateGaussian",
         [](int x, int y, int z) { ImageHolder r(vekCreateGaussian(x, y, z, vekVoxel{}, 1.0f, 255)); }},
        {"vekCreateImageWithGaussianHistogram",
         [](int x, int y, int z) { ImageHolder r(vekCreateImageWithGaussianHistogram(x, y, z, 255, 100.0f, 10.0f)); }},
        {"vekCreateImageWithTwoGaussiansHistogram",
         [](int x, int y, int z) {
             ImageHolder r(vekCreateImageWithTwoGaussiansHistogram(x, y, z, 255, 50.0f, 10.0f, 150.0f, 10.0f));
         }},
        {"vekCreateFImage", [](int x, int y, int z) { FImageHolder r(vekCreateFImage(x, y, z)); }},
        {"vekCreateMImage", [](int x, int y, int z) { MImageHolder r(vekCreateMImage(x, y, z, 2)); }},
    };
    // In the last row every size is negative, and the message must name xsize, the first one.
    // INT_MIN also checks that the extreme value is printed correctly.
    struct Sizes {
        int x, y, z;
        const char *message;
    } const sizes[] = {{-3, 4, 1, "Invalid xsize: -3 < 0"},
                       {5, -2, 1, "Invalid ysize: -2 < 0"},
                       {4, 4, -1, "Invalid zsize: -1 < 0"},
                       {INT_MIN, -1, -1, "Invalid xsize: -2147483648 < 0"}};
    for (const Row &r : rows) {
        for (const Sizes &s : sizes)
            EXPECT_EQ(fatalOf([&] { r.make(s.x, s.y, s.z); }), std::string(r.fn) + ": " + s.message);
        // The empty string shows that the same constructor accepts ordinary sizes, so the failures
        // above come from the sizes and not from the other arguments.
        EXPECT_EQ(fatalOf([&] { r.make(3, 2, 1); }), "") << r.fn;
    }
    EXPECT_EQ(fatalOf([] { MImageHolder r(vekCreateMImage(4, 4, 1, -1)); }), "vekCreateMImage: Invalid nbands: -1 < 0");
    // Zero bands is a valid count, unlike a negative one.
    MImageHolder none(vekCreateMImage(4, 4, 1, 0));
    EXPECT_EQ(none->m, 0u);
}

TEST(Image, IndexAndCoordinatesAreInverse) {
    ImageHolder img(vekCreateImage(3, 2, 2));
    // A slice has 3 * 2 = 6 voxels: 10 leaves z = 1 and remainder 4, which is y = 1 and x = 1. The
    // coordinate's t is set to 0, and going back to an index ignores t, here 7.
    const vekVoxel v = vekGetVoxelCoord(img.get(), 10);
    EXPECT_EQ(std::vector<int>({v.x, v.y, v.z, v.t}), std::vector<int>({1, 1, 1, 0}));
    EXPECT_EQ(vekGetVoxelIndex(img.get(), vekVoxel{1, 1, 1, 7}), 10);
    for (int p = 0; p < img->n; p++) EXPECT_EQ(vekGetVoxelIndex(img.get(), vekGetVoxelCoord(img.get(), p)), p);
    // The accessor can be assigned to. (2, 1, 1) is 2 + 3 + 6 = 11.
    vekImgVal(img.get(), 2, 1, 1) = 42;
    EXPECT_EQ(img->val[11], 42);
    EXPECT_EQ(vekImgVoxelVal(img.get(), (vekVoxel{2, 1, 1, 0})), 42);
    EXPECT_TRUE(vekIs3DImage(img.get()));
    // A coordinate is valid from 0 up to, but not including, the size on x, y and z. t plays no
    // part, so 5 and -3 pass.
    struct Case {
        vekVoxel v;
        bool valid;
    } cases[] = {{{0, 0, 0, 5}, true}, {{2, 1, 1, -3}, true}, {{3, 0, 0, 0}, false}, {{0, -1, 0, 0}, false},
                 {{0, 0, 2, 0}, false}};
    for (const Case &c : cases) EXPECT_EQ(vekValidVoxel(img.get(), c.v), c.valid) << c.v.x << c.v.y << c.v.z;
}

TEST(Image, FromBufferAdoptsTheCallersValues) {
    // The buffer is never freed here, because the image takes it over. Equal pointers prove that
    // the values were adopted and not copied.
    int *buf = static_cast<int *>(std::malloc(4 * sizeof(int)));
    for (int i = 0; i < 4; i++) buf[i] = i + 1;
    ImageHolder img(vekCreateImageFromBuffer(2, 2, 1, buf));
    EXPECT_EQ(img->val, buf);
    EXPECT_EQ(valuesOf(img.get()), std::vector<int>({1, 2, 3, 4}));
}

TEST(Image, DepthFollowsTheValueRange) {
    // The second values sit on the edges of the depths: 255 still fits 8 bits, 256 needs 9 and
    // moves to 12, 4096 needs 13 and moves to 16, and 65536 needs 17 and moves to 32. An image
    // filled with 7 has no spread but still gets depth 8.
    struct Case {
        std::vector<int> values;
        int depth;
    } cases[] = {{{0, 1}, 1},      {{0, 255}, 8},    {{-10, 200}, 8},          {{0, 256}, 12},
                 {{0, 4096}, 16},  {{0, 65536}, 32}, {{INT_MIN, INT_MAX}, 32}, {{7, 7}, 8}};
    for (const Case &c : cases) {
        ImageHolder img(imageOf(2, 1, 1, c.values));
        EXPECT_EQ(vekImageDepth(img.get()), c.depth) << c.values[0] << ".." << c.values[1];
    }
}

TEST(Image, ColourImagesGetTheNeutralChromaOfTheirDepth) {
    // The neutral value is half the number of levels, 2^(depth - 1): 128 for 8 bits, 2048 for 12,
    // and 1 for a single bit.
    struct Case {
        int depth;
        int neutral;
    } cases[] = {{8, 128}, {12, 2048}, {16, 32768}, {1, 1}};
    for (const Case &c : cases) {
        ImageHolder img(vekCreateColorImage(2, 2, 1, c.depth));
        EXPECT_TRUE(vekIsColorImage(img.get()));
        EXPECT_EQ(planeOf(img->Cb, img->n), std::vector<int>(4, c.neutral)) << c.depth;
        EXPECT_EQ(planeOf(img->Cr, img->n), std::vector<int>(4, c.neutral)) << c.depth;
        EXPECT_EQ(img->alpha, nullptr);
    }
    // An image made from a coloured one takes the neutral chroma of the source's depth.
    ImageHolder src(vekCreateColorImage(2, 1, 1, 8));
    // 4000 raises the source's depth to 12 although its planes still hold 128. The new image
    // therefore gets 2048, so its chroma is set afresh and not copied, while its values start at
    // 0.
    src->val[1] = 4000;
    src->dx = 0.5f;
    ImageHolder like(vekCreateImageFromImage(src.get()));
    EXPECT_EQ(valuesOf(like.get()), std::vector<int>({0, 0}));
    EXPECT_EQ(planeOf(like->Cb, 2), std::vector<int>({2048, 2048}));
    EXPECT_FLOAT_EQ(like->dx, 0.5f);
    EXPECT_EQ(vekCreateImageFromImage(nullptr), nullptr);
}

TEST(Image, PlaneSetters) {
    ImageHolder img(vekCreateImage(2, 1, 1));
    // One chroma plane is not enough to count as a colour image; Cr has to exist too.
    vekSetCb(img.get(), 7);
    EXPECT_EQ(planeOf(img->Cb, 2), std::vector<int>({7, 7}));
    EXPECT_FALSE(vekIsColorImage(img.get()));
    vekSetCb(img.get(), 9); // an existing plane is left alone
    EXPECT_EQ(planeOf(img->Cb, 2), std::vector<int>({7, 7}));
    vekSetCr(img.get(), 3);
    EXPECT_TRUE(vekIsColorImage(img.get()));
    // Unlike vekSetCb, this call overwrites planes that already exist. 0x10005 keeps only 5 in 16
    // bits.
    vekSetCbCr(img.get(), 0x10005); // a wider value keeps its low 16 bits
    EXPECT_EQ(planeOf(img->Cb, 2), std::vector<int>({5, 5}));
    EXPECT_EQ(planeOf(img->Cr, 2), std::vector<int>({5, 5}));
    vekSetAlpha(img.get(), 200);
    // The second call replaces the first value, so alpha does not follow the rule of vekSetCb
    // either.
    vekSetAlpha(img.get(), 100);
    EXPECT_EQ(planeOf(img->alpha, 2), std::vector<int>({100, 100}));
    ImageHolder grey(vekCreateImage(1, 1, 1));
    vekSetCbCrAlpha(grey.get(), 11);
    EXPECT_EQ(planeOf(grey->Cb, 1), std::vector<int>({11}));
    EXPECT_EQ(planeOf(grey->Cr, 1), std::vector<int>({11}));
    EXPECT_EQ(planeOf(grey->alpha, 1), std::vector<int>({11}));
    // Filling the values leaves the planes alone, as the Cb check below shows.
    vekSetImage(grey.get(), -4);
    EXPECT_EQ(valuesOf(grey.get()), std::vector<int>({-4}));
    EXPECT_EQ(planeOf(grey->Cb, 1), std::vector<int>({11}));
}

TEST(Image, CopiesCarryVoxelSizeAndChromaButNotAlpha) {
    ImageHolder src(imageOf(2, 2, 1, {1, 2, 3, 4}));
    vekSetCbCr(src.get(), 90);
    // One differing value shows that the plane is copied voxel by voxel and not refilled with a
    // constant.
    src->Cr[3] = 91;
    vekSetAlpha(src.get(), 255);
    src->dx = 2.0f, src->dz = 3.0f;
    ImageHolder copy(vekCopyImage(src.get()));
    EXPECT_EQ(valuesOf(copy.get()), valuesOf(src.get()));
    EXPECT_EQ(planeOf(copy->Cr, 4), std::vector<int>({90, 90, 90, 91}));
    EXPECT_EQ(copy->alpha, nullptr);
    EXPECT_FLOAT_EQ(copy->dx, 2.0f);
    EXPECT_FLOAT_EQ(copy->dz, 3.0f);
    EXPECT_EQ(vekCopyImage(nullptr), nullptr);

    // A grey source leaves the destination's chroma as it was.
    ImageHolder grey(imageOf(2, 2, 1, {5, 6, 7, 8}));
    // Values and voxel size are taken from the grey source, so dx returns from 2 to 1, while the
    // old Cr values stay.
    vekCopyImageInplace(grey.get(), copy.get());
    EXPECT_EQ(valuesOf(copy.get()), std::vector<int>({5, 6, 7, 8}));
    EXPECT_EQ(planeOf(copy->Cr, 4), std::vector<int>({90, 90, 90, 91}));
    EXPECT_FLOAT_EQ(copy->dx, 1.0f);

    // Copying in place needs equal domains, and the message lists both of them.
    ImageHolder other(vekCreateImage(2, 3, 1));
    EXPECT_EQ(fatalOf([&] { vekCopyImageInplace(src.get(), other.get()); }),
              "vekCopyImageInplace: Images with different domains:\nimg1 (xsize, ysize, zsize): (2, 2, 1)\nimg2 "
              "(xsize, ysize, zsize): (2, 3, 1)\n");
}

TEST(Image, CopyCbCrGivesTheDestinationEveryMissingPlane) {
    ImageHolder src(vekCreateColorImage(3, 1, 1, 8));
    // The odd values sit at different voxels in the two planes, so swapping Cb and Cr would show.
    src->Cb[2] = 1, src->Cr[0] = 2;
    ImageHolder dst(vekCreateImage(3, 1, 1));
    vekSetCb(dst.get(), 50); // Cb alone: Cr must still be created before it is written
    vekCopyCbCr(src.get(), dst.get());
    EXPECT_EQ(planeOf(dst->Cb, 3), std::vector<int>({128, 128, 1}));
    EXPECT_EQ(planeOf(dst->Cr, 3), std::vector<int>({2, 128, 128}));
    ImageHolder grey(vekCreateImage(9, 9, 1));
    vekCopyCbCr(grey.get(), dst.get()); // a grey source does nothing, whatever its domain
    // With a coloured source the domains must match; only a grey source skips that check.
    ImageHolder big(vekCreateImage(4, 1, 1));
    EXPECT_EQ(fatalOf([&] { vekCopyCbCr(src.get(), big.get()); }), "vekCopyCbCr: Images must have the same domain");
}

TEST(Image, DestroyAcceptsNullAndZeroFilledRecords) {
    vekImage *img = vekCreateColorImage(4, 4, 2, 8);
    vekSetAlpha(img, 1);
    vekDestroyImage(&img);
    EXPECT_EQ(img, nullptr);
    vekDestroyImage(&img);
    vekDestroyImage(nullptr);
    // In a zero-filled record every pointer is null and the sizes are 0, so destroying it must
    // cope with planes that were never created.
    vekImage *zeroed = static_cast<vekImage *>(std::calloc(1, sizeof(vekImage)));
    vekDestroyImage(&zeroed);
    EXPECT_EQ(zeroed, nullptr);
    vekDestroyPyImage(nullptr);
    // This variant takes the image itself and not the address of a pointer, so the caller's
    // pointer cannot be nulled.
    vekDestroyPyImage(vekCreateImage(2, 2, 2));

    // The slots start as null. Slot 1 is left that way on purpose, so destroying the array must
    // skip it while releasing the images in slots 0 and 2.
    vekImageArray *arr = vekCreateImageArray(3);
    ASSERT_EQ(arr->n, 3);
    EXPECT_EQ(arr->val[1], nullptr);
    arr->val[0] = vekCreateImage(1, 1, 1);
    arr->val[2] = vekCreateColorImage(2, 1, 1, 8);
    vekDestroyImageArray(&arr);
    EXPECT_EQ(arr, nullptr);
    vekDestroyImageArray(&arr);
    vekImageArray *zeroArr = static_cast<vekImageArray *>(std::calloc(1, sizeof(vekImageArray)));
    vekDestroyImageArray(&zeroArr);
}

TEST(Image, DomainAndVoxelSizeChecks) {
    ImageHolder a(vekCreateImage(2, 2, 1)), b(vekCreateImage(2, 2, 1));
    vekVerifyImages(a.get(), b.get(), "caller");
    b->dy = 1.0f + 5e-8f; // within 1e-7
    vekVerifyImages(a.get(), b.get(), "caller");
    b->dy = 1.5f;
    EXPECT_EQ(fatalOf([&] { vekVerifyImages(a.get(), b.get(), "myCaller"); }),
              "myCaller: Input Images have different Voxel Sizes\nImage 1 (1.000000, 1.000000, 1.000000)\nImage 2 "
              "(1.000000, 1.500000, 1.000000)");
    // Shows the error without fatalOf: the statement runs in a child process, which must end with
    // status 255 and print the text to stderr. The test process itself carries on.
    EXPECT_EXIT(vekVerifyImageDomains(a.get(), ImageHolder(vekCreateImage(1, 2, 1)).get(), "deathCaller"),
                ::testing::ExitedWithCode(255), "Error in deathCaller: \nImages with different domains");
}

TEST(Image, IsImageEqualPrintsEachDifference) {
    // Only voxel 2 differs, so exactly one line is printed. The result is stored from inside the
    // lambda because stdoutOf returns the printed text.
    ImageHolder a(imageOf(2, 2, 1, {1, 2, 3, 4})), b(imageOf(2, 2, 1, {1, 2, 9, 4}));
    bool eq = true;
    EXPECT_EQ(stdoutOf([&] { eq = vekIsImageEqual(a.get(), b.get()); }), "img1->val[2] != img2->val[2] (3 != 9)\n");
    EXPECT_FALSE(eq);
    b->val[2] = 3;
    EXPECT_EQ(stdoutOf([&] { eq = vekIsImageEqual(a.get(), b.get()); }), "");
    EXPECT_TRUE(eq);
    // Both images have four voxels but different shapes, so comparing only the voxel counts would
    // not tell them apart.
    ImageHolder c(vekCreateImage(4, 1, 1));
    EXPECT_EQ(stdoutOf([&] { eq = vekIsImageEqual(a.get(), c.get()); }),
              "Different domains (xsize, ysize, zsize)\nimg1: 2, 2, 1\nimg2: 4, 1, 1\n");
    EXPECT_FALSE(eq);
    b->dz = 2.0f;
    EXPECT_EQ(stdoutOf([&] { eq = vekIsImageEqual(a.get(), b.get()); }),
              "Different voxel size (dx, dy, dz)\nimg1: 1.00, 1.00, 1.00\nimg2: 1.00, 1.00, 2.00\n");
    EXPECT_FALSE(eq);
}

TEST(Image, ValueStatistics) {
    ImageHolder img(imageOf(3, 2, 1, {-1, 0, 2, 7, 5, 2}));
    // Counts values above 0: 2, 7, 5 and 2. Neither 0 nor -1 is included.
    EXPECT_EQ(vekNumberOfElements(img.get()), 4);
    EXPECT_EQ(vekMaximumValue(img.get()), 7);
    EXPECT_EQ(vekMinimumValue(img.get()), -1);
    int mn = 0, mx = 0;
    vekMinMaxValues(img.get(), &mn, &mx);
    EXPECT_EQ(std::vector<int>({mn, mx}), std::vector<int>({-1, 7}));

    // The mask selects only voxel 4, whose value is 5, so minimum and maximum coincide. A null
    // mask stands for the whole image.
    ImageHolder mask(imageOf(3, 2, 1, {0, 0, 0, 0, 1, 0}));
    vekMinMaxValueInRegion(img.get(), mask.get(), &mn, &mx);
    EXPECT_EQ(std::vector<int>({mn, mx}), std::vector<int>({5, 5}));
    EXPECT_EQ(vekMaximumValueInMask(img.get(), mask.get()), 5);
    EXPECT_EQ(vekMinimumValueInMask(img.get(), mask.get()), 5);
    EXPECT_EQ(vekMaximumValueInMask(img.get(), nullptr), 7);
    EXPECT_EQ(vekMinimumValueInMask(img.get(), nullptr), -1);
    // With an empty mask the results are the starting values of the search, so the minimum is
    // larger than the maximum. Callers have to expect that.
    vekSetImage(mask.get(), 0);
    vekMinMaxValueInRegion(img.get(), mask.get(), &mn, &mx);
    EXPECT_EQ(std::vector<int>({mn, mx}), std::vector<int>({INT_MAX, INT_MIN}));
    EXPECT_EQ(vekMaximumValueInMask(img.get(), mask.get()), INT_MIN);
    ImageHolder wrong(vekCreateImage(2, 2, 1));
    EXPECT_NE(fatalOf([&] { vekMaximumValueInMask(img.get(), wrong.get()); }).find("vekMaximumValueInMask: Images with"),
              std::string::npos);
    EXPECT_NE(fatalOf([&] { vekMinimumValueInMask(img.get(), wrong.get()); }).find("vekMinimumValueInMask: Images with"),
              std::string::npos);
    EXPECT_EQ(fatalOf([] { vekMaximumValue(nullptr); }), "vekMaximumValue: Image is NULL");
}

TEST(Image, MaximumInsideABox) {
    ImageHolder img(imageOf(3, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Both corners of the box belong to it: this one covers the values 1, 2, 4 and 5. The next is
    // the column x = 1 of slice 1, with 8 and 11.
    EXPECT_EQ(vekMaximumValueInRegion(img.get(), vekBoundingBox{{0, 0, 0, 0}, {1, 1, 0, 0}}), 5);
    EXPECT_EQ(vekMaximumValueInRegion(img.get(), vekBoundingBox{{1, 0, 1, 0}, {1, 1, 1, 0}}), 11);
    // The box begins at x = 2 and ends at x = 1. Both corners lie in the image, so it is accepted,
    // but it holds no voxel.
    EXPECT_EQ(vekMaximumValueInRegion(img.get(), vekBoundingBox{{2, 0, 0, 0}, {1, 1, 1, 0}}), INT_MIN);
    // x = 3 equals xsize and is already outside, since the end corner is itself part of the box.
    EXPECT_EQ(fatalOf([&] { vekMaximumValueInRegion(img.get(), vekBoundingBox{{0, 0, 0, 0}, {3, 1, 1, 0}}); }),
              "vekMaximumValueInRegion: Invalid ending voxel (3, 1, 1)");
    EXPECT_EQ(fatalOf([&] { vekMaximumValueInRegion(img.get(), vekBoundingBox{{0, -1, 0, 0}, {1, 1, 1, 0}}); }),
              "vekMaximumValueInRegion: Invalid beginning voxel (0, -1, 0)");
    EXPECT_EQ(fatalOf([&] { vekMaximumValueInRegion(nullptr, vekBoundingBox{}); }),
              "vekMaximumValueInRegion: Image is NULL");
}

TEST(Image, ChromaExtremes) {
    ImageHolder img(vekCreateColorImage(3, 1, 1, 8));
    // 900 does not fit the 8 bits the image was created with; the extremes report what the plane
    // holds, without limiting it to the depth.
    img->Cb[1] = 3, img->Cr[2] = 900;
    EXPECT_EQ(vekMaximumCb(img.get()), 128);
    EXPECT_EQ(vekMinimumCb(img.get()), 3);
    EXPECT_EQ(vekMaximumCr(img.get()), 900);
    EXPECT_EQ(vekMinimumCr(img.get()), 128);
    ImageHolder grey(vekCreateImage(1, 1, 1));
    EXPECT_EQ(fatalOf([&] { vekMaximumCb(grey.get()); }), "vekMaximumCb: Image is grayscale");
    EXPECT_EQ(fatalOf([&] { vekMaximumCr(grey.get()); }), "vekMaximumCr: Image is grayscale");
    EXPECT_EQ(fatalOf([&] { vekMinimumCb(grey.get()); }), "vekMinimumCb: Image is grayscale");
    EXPECT_EQ(fatalOf([&] { vekMinimumCr(grey.get()); }), "vekMinimumCr: Image is grayscale");
}

TEST(Image, PerLabelExtremes) {
    ImageHolder img(imageOf(3, 1, 1, {7, 9, 9})), labels(imageOf(3, 1, 1, {1, 1, 1}));
    vekIntArray *where = nullptr;
    // The arrays run from label 0 to the largest label. Label 0 has no voxel, so it keeps INT_MIN
    // and position -1. The value 9 occurs twice, and the first voxel, 1, is reported.
    vekIntArray *maxima = vekMaximumObjectValues(img.get(), labels.get(), &where);
    EXPECT_EQ(std::vector<int>(maxima->val, maxima->val + maxima->n), std::vector<int>({INT_MIN, 9}));
    EXPECT_EQ(std::vector<int>(where->val, where->val + where->n), std::vector<int>({-1, 1}));
    vekDestroyIntArray(&maxima);
    vekDestroyIntArray(&where);
    maxima = vekMaximumObjectValues(img.get(), labels.get(), nullptr);
    EXPECT_EQ(maxima->n, 2);
    vekDestroyIntArray(&maxima);

    ImageHolder vals(imageOf(5, 1, 1, {4, -2, 8, 3, 6})), lab(imageOf(5, 1, 1, {0, 0, 2, 2, 2}));
    vekIntArray *mins = nullptr, *maxs = nullptr;
    // Label 1 does not occur, so its minimum stays INT_MAX and its maximum INT_MIN. Label 2 covers
    // 8, 3 and 6.
    vekMinimumValuesForLabels(vals.get(), lab.get(), &mins, &maxs);
    EXPECT_EQ(std::vector<int>(mins->val, mins->val + mins->n), std::vector<int>({-2, INT_MAX, 3}));
    EXPECT_EQ(std::vector<int>(maxs->val, maxs->val + maxs->n), std::vector<int>({4, INT_MIN, 8}));
    vekDestroyIntArray(&mins);
    vekDestroyIntArray(&maxs);
    // The minima may be left out by passing null. maxs is overwritten with a new array, which is
    // why the earlier one was destroyed first.
    vekMinimumValuesForLabels(vals.get(), lab.get(), nullptr, &maxs);
    EXPECT_EQ(maxs->n, 3);
    vekDestroyIntArray(&maxs);
    // Labels index the arrays and are read at the value image's indices: a negative label and a
    // label image of another domain are refused rather than read or written out of bounds.
    ImageHolder negative(imageOf(5, 1, 1, {0, -1, 2, 2, 2})), shorter(imageOf(4, 1, 1, {0, 0, 2, 2}));
    EXPECT_EQ(fatalOf([&] { vekMinimumValuesForLabels(vals.get(), negative.get(), &mins, &maxs); }),
              "vekMinimumValuesForLabels: Label image holds the negative label -1: labels must be >= 0");
    EXPECT_EQ(fatalOf([&] { vekMinimumValuesForLabels(vals.get(), shorter.get(), &mins, &maxs); }),
              "vekMinimumValuesForLabels: Images with different domains:\nimg1 (xsize, ysize, zsize): (5, 1, 1)\n"
              "img2 (xsize, ysize, zsize): (4, 1, 1)\n");
}

TEST(Image, ExtremesAndMedianInAnAdjacency) {
    vekAdjRel *A = vekCircular(1.0f);
    // Centre 5 of a 3 x 3 image: neighbours in order (0,0) (-1,0) (1,0) (0,-1) (0,1).
    ImageHolder img(imageOf(3, 3, 1, {0, 1, 0, 4, 5, 3, 0, 2, 0}));
    EXPECT_EQ(vekMedianValueInAdjacency(img.get(), 4, A), 3); // {5,4,3,1,2} sorted: 1 2 3 4 5
    EXPECT_EQ(vekMaximumValueInAdjacency(img.get(), 4, A), 5);
    EXPECT_EQ(vekMinimumValueInAdjacency(img.get(), 4, A), 1);
    // Corner voxel 0: only (0,0), (1,0) and (0,1) lie in the domain: {0, 1, 4}.
    EXPECT_EQ(vekMedianValueInAdjacency(img.get(), 0, A), 1);
    EXPECT_EQ(vekMaximumValueInAdjacency(img.get(), 0, A), 4);
    // An even count gives the upper middle value: {4, 1, 3, 2} -> 3.
    vekAdjRel *B = vekCreateAdjRel(4);
    // Only the non-zero displacements are written; the other entries must already be 0 for these
    // to be the left, right, upper and lower neighbours. The centre itself is not in this
    // relation.
    B->dx[0] = -1, B->dx[1] = 1, B->dy[2] = -1, B->dy[3] = 1;
    EXPECT_EQ(vekMedianValueInAdjacency(img.get(), 4, B), 3);
    // {5, 1, 3} -> 3
    ImageHolder row(imageOf(3, 1, 1, {5, 1, 3}));
    vekAdjRel *C = vekRectangular(3, 1);
    EXPECT_EQ(vekMedianValueInAdjacency(row.get(), 1, C), 3);
    // No neighbour in the domain.
    vekAdjRel *far = vekCreateAdjRel(1);
    far->dx[0] = 10;
    EXPECT_EQ(vekMedianValueInAdjacency(row.get(), 1, far), 0);
    EXPECT_EQ(vekMaximumValueInAdjacency(row.get(), 1, far), INT_MIN);
    EXPECT_EQ(vekMinimumValueInAdjacency(row.get(), 1, far), INT_MAX);
    vekDestroyAdjRel(&A);
    vekDestroyAdjRel(&B);
    vekDestroyAdjRel(&C);
    vekDestroyAdjRel(&far);
}

TEST(Image, CopyInsideRegion) {
    // Any non-zero mask value selects a voxel, negative ones included, so voxels 1 and 3 are
    // copied and the rest of dst keeps its 9.
    ImageHolder src(imageOf(2, 2, 1, {1, 2, 3, 4})), mask(imageOf(2, 2, 1, {0, -1, 0, 5}));
    ImageHolder dst(imageOf(2, 2, 1, {9, 9, 9, 9}));
    vekCopyImageInsideRegion(src.get(), mask.get(), dst.get());
    EXPECT_EQ(valuesOf(dst.get()), std::vector<int>({9, 2, 9, 4}));
    // Only the source becomes coloured, and copying between a coloured and a grey image is
    // refused.
    vekSetCbCr(src.get(), 1);
    EXPECT_EQ(fatalOf([&] { vekCopyImageInsideRegion(src.get(), mask.get(), dst.get()); }),
              "vekCopyImageInsideRegion: Both images (src and dst) must be colored or gray");
    // The source is still coloured and dst still grey, yet the voxel size is what gets reported,
    // so that check comes first.
    mask->dx = 3.0f;
    EXPECT_NE(fatalOf([&] { vekCopyImageInsideRegion(src.get(), mask.get(), dst.get()); })
                  .find("vekCopyImageInsideRegion: Input Images have different Voxel Sizes"),
              std::string::npos);
}

TEST(Image, FramesAddAndRemoveRoundTrip) {
    // A frame adds twice its width to each size: 4 becomes 8 and 3 becomes 7. An image with a
    // single slice stays at one slice, while 5 slices become 9. Width 0 must change nothing.
    struct Case {
        int xs, ys, zs, width;
        int fx, fy, fz; // framed sizes
    } cases[] = {{4, 3, 1, 2, 8, 7, 1}, {4, 3, 5, 2, 8, 7, 9}, {2, 2, 2, 0, 2, 2, 2}};
    for (const Case &c : cases) {
        ImageHolder img(vekCreateImage(c.xs, c.ys, c.zs));
        // Every voxel has its own value, some of them negative, so an interior shifted by one
        // voxel would be noticed.
        for (int p = 0; p < img->n; p++) img->val[p] = p * 3 - 5;
        img->dx = 0.25f;
        ImageHolder framed(vekAddFrame(img.get(), c.width, -9));
        EXPECT_EQ(std::vector<int>({framed->xsize, framed->ysize, framed->zsize}),
                  std::vector<int>({c.fx, c.fy, c.fz}));
        EXPECT_FLOAT_EQ(framed->dx, 0.25f);
        // Without a frame, voxel 0 belongs to the interior and does not hold the frame value.
        if (c.width > 0) {
            EXPECT_EQ(framed->val[0], -9);
        }
        // The first voxel of the interior is moved by the width on each framed axis, and on z only
        // when the image has several slices.
        const vekVoxel inner{c.width, c.width, c.zs > 1 ? c.width : 0, 0};
        EXPECT_EQ(vekImgVoxelVal(framed.get(), inner), img->val[0]);
        ImageHolder back(vekRemFrame(framed.get(), c.width));
        EXPECT_EQ(std::vector<int>({back->xsize, back->ysize, back->zsize}), std::vector<int>({c.xs, c.ys, c.zs}));
        EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
        EXPECT_FLOAT_EQ(back->dx, 0.25f);
    }
    // Frames of a coloured image have neutral chroma and carry the interior's chroma; no alpha.
    ImageHolder colour(vekCreateColorImage(2, 1, 1, 8));
    colour->val[0] = 1000; // depth 12
    colour->Cb[1] = 7;
    vekSetAlpha(colour.get(), 3);
    ImageHolder framed(vekAddRectangularBoxFrame(colour.get(), 1, 0, 4, 0));
    EXPECT_EQ(std::vector<int>({framed->xsize, framed->ysize, framed->zsize}), std::vector<int>({4, 1, 1}));
    // The two outer voxels have the neutral value for depth 12, 2048, because of the value 1000.
    // The inner ones keep their own 128 and 7.
    EXPECT_EQ(planeOf(framed->Cb, 4), std::vector<int>({2048, 128, 7, 2048}));
    EXPECT_EQ(framed->alpha, nullptr);
    ImageHolder trimmed(vekRemRectangularBoxFrame(framed.get(), 1, 0, 0));
    EXPECT_EQ(planeOf(trimmed->Cb, 2), std::vector<int>({128, 7}));
    EXPECT_EQ(valuesOf(trimmed.get()), std::vector<int>({1000, 0}));
    EXPECT_EQ(fatalOf([&] { vekAddFrame(colour.get(), -1, 0); }),
              "vekAddRectangularBoxFrame: Frame sizes must be non-negative");
    EXPECT_EQ(fatalOf([&] { vekRemFrame(colour.get(), -1); }),
              "vekRemRectangularBoxFrame: Frame sizes must be non-negative");
    EXPECT_EQ(fatalOf([&] { vekRemFrame(colour.get(), 2); }), "vekCreateImage: Cannot allocate memory space");
}

TEST(Image, VoxelCopyCallbacks) {
    ImageHolder src(vekCreateColorImage(2, 2, 1, 8)), dst(vekCreateColorImage(3, 3, 1, 8));
    src->val[3] = 17, src->Cb[3] = 4, src->Cr[3] = 5;
    vekSetAlpha(src.get(), 9);
    // Assigning both functions to the callback type also checks, at compile time, that they share
    // its signature.
    vekCopyImageVoxelFun grey = vekCopyGrayImageVoxel, colour = vekCopyColorImageVoxel;
    // Voxel (1, 1) is index 3 in the source and (0, 2) is index 6 in the destination. The grey
    // copy moves the value alone, so Cb stays at 128.
    grey(src.get(), vekVoxel{1, 1, 0, 0}, dst.get(), vekVoxel{0, 2, 0, 0});
    EXPECT_EQ(dst->val[6], 17);
    EXPECT_EQ(dst->Cb[6], 128);
    // The colour copy takes value, Cb and Cr to index 8. The source's alpha is not carried over,
    // and no alpha plane is created.
    colour(src.get(), vekVoxel{1, 1, 0, 0}, dst.get(), vekVoxel{2, 2, 0, 0});
    EXPECT_EQ(std::vector<int>({dst->val[8], dst->Cb[8], dst->Cr[8]}), std::vector<int>({17, 4, 5}));
    EXPECT_EQ(dst->alpha, nullptr);
}

TEST(ImageRecord, GrayImageToColorImageIndexesTheTableByValue) {
    // Maximum 200: N = 255; with K = 4 colours, v goes to trunc(v / 255 * 3).
    vekImage *img = vekCreateImage(4, 1, 1);
    // 84 / 255 * 3 is 0.99 and falls to colour 0, 85 reaches exactly 1, and 200 gives 2.35 and
    // takes colour 2. The pair 84 and 85 pins down that the result is cut off and not rounded.
    img->val[0] = 0, img->val[1] = 84, img->val[2] = 85, img->val[3] = 200;
    img->dx = 0.5f;
    vekColorTable *ctb = vekCreateColorTable(4);
    // The three channels use separate number ranges, so a channel written to the wrong plane would
    // be seen.
    for (int c = 0; c < 4; c++) ctb->color[c] = vekColor{{10 * c, 20 + c, 30 + c}, 1.0f};
    vekImage *out = vekGrayImageToColorImage(img, ctb);
    // Asserted, not just expected, because the loop below reads both chroma planes.
    ASSERT_TRUE(vekIsColorImage(out));
    EXPECT_EQ(out->dx, 0.5f);
    const int expected[] = {0, 0, 1, 2};
    for (int p = 0; p < 4; p++) {
        EXPECT_EQ(out->val[p], 10 * expected[p]) << p;
        EXPECT_EQ(out->Cb[p], 20 + expected[p]) << p;
        EXPECT_EQ(out->Cr[p], 30 + expected[p]) << p;
    }
    // A value below 0 takes the first colour instead of indexing before the table.
    img->val[0] = -200;
    // The old result has to be released before out is assigned again. By the formula -200 would
    // give index -2, so reading value 0 back shows that colour 0 was used.
    vekDestroyImage(&out);
    out = vekGrayImageToColorImage(img, ctb);
    EXPECT_EQ(out->val[0], 0);
    vekDestroyImage(&out);
    vekDestroyColorTable(&ctb);
    vekDestroyImage(&img);
}

} // namespace images
