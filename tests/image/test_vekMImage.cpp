/*
 * Exercises multiband images held as one matrix, with a row per voxel and a column per band, and
 * with row pointers that let `val[p][b]` reach the same floats. Most tests build a small image
 * whose values follow from voxel position, run an operation, and compare sizes, bands and voxel
 * sizes with results worked out by hand. File tests go through a scratch folder, writing either
 * with the library or as raw bytes, so that reader and writer are also checked apart. Refusals are
 * compared by message text through `fatalOf`, and one death test checks how the process really
 * ends. Holders release most images; arrays, regions, tiles and file sets are destroyed by hand at
 * the end of their test.
 */
#include <omp.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekFileSet.h"
#include "vekMImage.h"
#include "vekNumPy.h"
#include "vekRoi.h"
#include "vek_test.hpp"

namespace mimages {

using vek::test::exists;
using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::MImageHolder;
using vek::test::mimageOf;
using vek::test::rampMImage;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::sizesOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;
using vek::test::writeFile;

using vek::test::npyBytes;
using vek::test::npyShape;

namespace {

// The MIG text header of an image of the given sizes, then `bytes` raw bytes.
std::string migBytes(const std::string &header, const std::vector<float> &values) {
    std::string out = header;
    // The floats go in as raw memory right after the header, with no padding or separator, so four
    // values add exactly 16 bytes.
    out.append(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(float));
    return out;
}

} // namespace

TEST(MImageRecord, CreateLaysOutOneRowPerVoxel) {
    MImageHolder img(vekCreateMImage(4, 3, 2, 5));
    EXPECT_EQ(sizesOf(img.get()), (std::vector<int>{4, 3, 2}));
    EXPECT_EQ(img->n, 24u);
    EXPECT_EQ(img->m, 5u);
    EXPECT_EQ(img->data->nrows, 24);
    EXPECT_EQ(img->data->ncols, 5);
    EXPECT_EQ(voxelSizesOf(img.get()), (std::vector<float>{1.0f, 1.0f, 1.0f}));
    // The row pointers must alias the matrix storage, not a second buffer: voxel p starts 5 floats
    // after voxel p - 1, and code may use `val` and `data->val` interchangeably.
    for (unsigned long p = 0; p < img->n; p++) ASSERT_EQ(img->val[p], img->data->val + p * 5);
    for (float v : valuesOf(img.get())) ASSERT_EQ(v, 0.0f);
    // The offset tables turn y and z into index steps: row 2 starts at 2 * 4 = 8 and slice 1 at 4
    // * 3 = 12.
    EXPECT_EQ(img->tby[2], 8);
    EXPECT_EQ(img->tbz[1], 12);
    EXPECT_TRUE(vekIs3DMImage(img.get()));
    EXPECT_EQ(vekMXSize(img.get()), 4);
    EXPECT_EQ(vekMYSize(img.get()), 3);
    EXPECT_EQ(vekMZSize(img.get()), 2);
}

TEST(MImageRecord, LargeRowTablesAreWholeAtAnyThreadCount) {
    // Tables of megabytes are filled a piece at a time after one request for the piece's pages, by
    // each thread of a team over its share: every row pointer and matrix row, the last included.
    const int saved = omp_get_max_threads();
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        // The first image has 3,000,000 voxels, so its pointer table spans many pieces. The second
        // has 333 * 257 = 85,581 voxels, which four threads cannot share equally, so uneven shares
        // and a partial last piece are covered too.
        for (const auto &[w, h, d, bands] :
             {std::array<int, 4>{1500, 1000, 2, 3}, std::array<int, 4>{333, 257, 1, 2}}) {
            MImageHolder img(vekCreateMImage(w, h, d, bands));
            const unsigned long n = static_cast<unsigned long>(w) * h * d;
            ASSERT_EQ(img->n, n);
            for (unsigned long p = 0; p < n; p++) {
                ASSERT_EQ(img->data->tbrow[p], static_cast<long>(p * bands))
                    << p << " of " << n << ", " << threads;
                ASSERT_EQ(img->val[p], img->data->val + p * bands) << p << " of " << n << ", " << threads;
            }
        }
    }
    // The thread count is global to the process, so it is put back for the tests that run
    // afterwards.
    omp_set_num_threads(saved);
}

TEST(MImageRecord, ImpossibleSizesAreRefused) {
    // 65536 * 65536 is 2^32, which becomes 0 in 32 bits. A size product taken in that width would
    // look like an empty image instead of being refused.
    EXPECT_EQ(fatalOf([] { vekCreateMImage(65536, 65536, 1, 1); }), "vekCreateMImage: Cannot allocate memory space");
}

TEST(MImageRecord, CopiesAreDeepAndKeepVoxelSizes) {
    MImageHolder img(rampMImage(3, 2, 1, 2));
    img->dx = 0.5f;
    img->dz = 2.0f;
    MImageHolder copy(vekCopyMImage(img.get()));
    EXPECT_EQ(valuesOf(copy.get()), valuesOf(img.get()));
    EXPECT_EQ(voxelSizesOf(copy.get()), (std::vector<float>{0.5f, 1.0f, 2.0f}));
    copy->val[0][0] = 99.0f;
    EXPECT_EQ(img->val[0][0], 0.0f);
    // The copy needs row pointers into its own matrix. Pointers carried over from the source would
    // still read the right values, but would dangle once the source is destroyed.
    EXPECT_EQ(copy->val[1], copy->data->val + 2);
}

TEST(MImageRecord, ArraysOwnTheirImages) {
    EXPECT_EQ(fatalOf([] { vekCreateMImageArray(0); }),
              "vekCreateMImageArray: The number of mimages in the array must be >= 0 (n=0)");
    vekMImageArray *arr = vekCreateMImageArray(2);
    EXPECT_EQ(arr->val[0], nullptr);
    // Slots start out null and take over the images stored in them: the test never destroys these
    // two images itself, only the array.
    arr->val[0] = rampMImage(2, 2, 1, 1);
    arr->val[1] = rampMImage(1, 1, 1, 3, 7.0f);
    vekMImageArray *copy = vekCopyMImageArray(arr);
    EXPECT_NE(copy->val[1], arr->val[1]);
    EXPECT_EQ(valuesOf(copy->val[1]), (std::vector<float>{7.0f, 8.0f, 9.0f}));
    // Destroying through the address also clears the caller's pointer. That is what makes the
    // second call on `arr` below harmless, and a null image is accepted in the same way.
    vekDestroyMImageArray(&arr);
    vekDestroyMImageArray(&copy);
    EXPECT_EQ(arr, nullptr);
    vekDestroyMImageArray(&arr);
    vekMImage *none = nullptr;
    vekDestroyMImage(&none);
}

TEST(MImageGeometry, CoordinatesIndicesAndValidity) {
    MImageHolder img(vekCreateMImage(4, 3, 2, 1));
    // Index and coordinates must be inverses over the whole domain, with p = x + 4 * (y + 3 * z).
    // For p = 23 that gives z = 1 with 11 left over, then y = 2 and x = 3.
    for (int p = 0; p < 24; p++) {
        const vekVoxel v = vekMGetVoxelCoord(img.get(), p);
        ASSERT_EQ(vekMGetVoxelIndex(img.get(), v), p);
        ASSERT_EQ(vekMGetVoxelIndex_pyvek(img.get(), v), p);
        ASSERT_EQ(v.t, 0);
    }
    const vekVoxel v = vekMGetVoxelCoord(img.get(), 23);
    EXPECT_EQ((std::vector<int>{v.x, v.y, v.z}), (std::vector<int>{3, 2, 1}));
    // The fourth coordinate plays no part in validity: t = 9 is accepted. The three refusals below
    // each leave the domain along a different axis, one of them on the negative side.
    EXPECT_TRUE(vekMValidVoxel(img.get(), vekVoxel{3, 2, 1, 9}));
    EXPECT_FALSE(vekMValidVoxel(img.get(), vekVoxel{4, 0, 0, 0}));
    EXPECT_FALSE(vekMValidVoxel(img.get(), vekVoxel{0, -1, 0, 0}));
    EXPECT_FALSE(vekMValidVoxel(img.get(), vekVoxel{0, 0, 2, 0}));
}

TEST(MImageGeometry, VoxelSizesMoveBetweenRecords) {
    MImageHolder a(vekCreateMImage(1, 1, 1, 1)), b(vekCreateMImage(1, 1, 1, 1));
    ImageHolder img(vekCreateImage(1, 1, 1));
    img->dx = 2.0f, img->dy = 3.0f, img->dz = 4.0f;
    vekMCopyVoxelSizeFromImage(img.get(), a.get());
    vekMCopyVoxelSize(a.get(), b.get());
    EXPECT_EQ(voxelSizesOf(b.get()), (std::vector<float>{2.0f, 3.0f, 4.0f}));
    // Changing dz first makes the last copy visible: without it `img` would already hold the sizes
    // that are being copied back.
    b->dz = 5.0f;
    vekMCopyVoxelSizeToImage(b.get(), img.get());
    EXPECT_EQ(voxelSizesOf(img.get()), (std::vector<float>{2.0f, 3.0f, 5.0f}));
}

TEST(MImageValues, SetAndExtremesPerBandOrOverAll) {
    // The voxels are (1, -4, 10) and (2, 8, -1). Band -1 asks for the extreme over all bands,
    // while band 1 looks only at -4 and 8.
    MImageHolder img(mimageOf(2, 1, 1, 3, {1.0f, -4.0f, 10.0f, 2.0f, 8.0f, -1.0f}));
    EXPECT_EQ(vekMMaximumValue(img.get(), -1), 10.0f);
    EXPECT_EQ(vekMMinimumValue(img.get(), -1), -4.0f);
    EXPECT_EQ(vekMMaximumValue(img.get(), 1), 8.0f);
    EXPECT_EQ(vekMMinimumValue(img.get(), 1), -4.0f);
    EXPECT_EQ(vekMMinimumValue(img.get(), 2), -1.0f);
    EXPECT_EQ(fatalOf([&] { vekMMaximumValue(img.get(), 3); }), "vekMMaximumValue: Invalid band");
    EXPECT_EQ(fatalOf([&] { vekMMinimumValue(img.get(), 3); }), "vekMMinimumValue: Invalid band");
    vekSetMImage(img.get(), 2.5f);
    EXPECT_EQ(valuesOf(img.get()), std::vector<float>(6, 2.5f));
    // A width of 0 leaves no voxel to visit, so the results are the lowest and highest finite
    // floats. A caller must not take them for real image values.
    MImageHolder empty(vekCreateMImage(0, 3, 1, 2));
    EXPECT_EQ(vekMMaximumValue(empty.get(), -1), -3.4028235e38f);
    EXPECT_EQ(vekMMinimumValue(empty.get(), 0), 3.4028235e38f);
}

TEST(MImageValues, DepthFollowsTheLargestBandMaximum) {
    // The depth comes from the largest value of any band, rounded up to a supported number of
    // bits: 200.2 fits in 8 bits, 70000 exceeds 65535 and so needs 32, and a maximum of 1 needs a
    // single bit.
    MImageHolder img(mimageOf(1, 1, 1, 2, {3.7f, 200.2f}));
    EXPECT_EQ(vekMImageDepth(img.get()), 8);
    img->val[0][0] = 70000.0f;
    EXPECT_EQ(vekMImageDepth(img.get()), 32);
    img->val[0][0] = 1.0f, img->val[0][1] = 0.9f;
    EXPECT_EQ(vekMImageDepth(img.get()), 1);
    // Both bands must be negative here, since the check sees only the largest maximum, which is
    // -2. A single negative band beside a positive one would not reach it.
    img->val[0][0] = -2.0f, img->val[0][1] = -3.0f;
    EXPECT_EQ(fatalOf([&] { vekMImageDepth(img.get()); }), "vekNormalizationValue: Input value -2 < 0");
}

TEST(MImageValues, DistancesBetweenBandVectors) {
    // The band vectors are (0, 0, 0) and (1, 2, 2), so the squared distance is 1 + 4 + 4 = 9 and
    // the distance 3.
    MImageHolder img(mimageOf(2, 1, 1, 3, {0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 2.0f}));
    EXPECT_EQ(vekMImageSqDist(img.get(), 0, 0), 0.0f);
    EXPECT_EQ(vekMImageSqDist(img.get(), 0, 1), 9.0f);
    EXPECT_EQ(vekMImageDist(img.get(), 1, 0), 3.0f);
}

TEST(MImageFrames, TwoDimensionalFramesKeepOneSlice) {
    MImageHolder img(rampMImage(3, 2, 1, 2));
    img->dx = 0.5f;
    // The z frame of 5 is ignored for a single slice, giving (3 + 2) x (2 + 4) x 1. Voxel sizes
    // fall back to 1 on this path, unlike in the volume test below.
    MImageHolder framed(vekMAddFrame(img.get(), 1, 2, 5, -1.0f));
    EXPECT_EQ(sizesOf(framed.get()), (std::vector<int>{5, 6, 1}));
    EXPECT_EQ(voxelSizesOf(framed.get()), (std::vector<float>{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(framed->val[0][0], -1.0f);
    EXPECT_EQ(framed->val[vekMGetVoxelIndex(framed.get(), vekVoxel{1, 2, 0, 0})][1], 1.0f);
    // Framed voxel (3, 3) is source voxel (2, 1), index 5, whose first band in a two-band ramp is
    // 5 * 2 = 10. One step further right is already frame.
    EXPECT_EQ(framed->val[vekMGetVoxelIndex(framed.get(), vekVoxel{3, 3, 0, 0})][0], 10.0f);
    EXPECT_EQ(framed->val[vekMGetVoxelIndex(framed.get(), vekVoxel{4, 3, 0, 0})][0], -1.0f);
    MImageHolder back(vekMRemFrame(framed.get(), 1, 2, 5));
    EXPECT_EQ(sizesOf(back.get()), sizesOf(img.get()));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
}

TEST(MImageFrames, ThreeDimensionalFramesKeepVoxelSizes) {
    MImageHolder img(rampMImage(2, 3, 2, 3));
    img->dx = 0.5f, img->dy = 0.25f, img->dz = 2.0f;
    MImageHolder framed(vekMAddFrame(img.get(), 2, 1, 1, 7.0f));
    EXPECT_EQ(sizesOf(framed.get()), (std::vector<int>{6, 5, 4}));
    EXPECT_EQ(voxelSizesOf(framed.get()), (std::vector<float>{0.5f, 0.25f, 2.0f}));
    float inside = 0.0f, frame = 0.0f;
    // Counting by value works because band 0 of a three-band ramp holds only multiples of 3, so 7
    // can come only from the frame. The framed volume has 6 * 5 * 4 = 120 voxels, 12 of them from
    // the image.
    for (unsigned long p = 0; p < framed->n; p++) (framed->val[p][0] == 7.0f ? frame : inside) += 1.0f;
    EXPECT_EQ(inside, 12.0f);
    EXPECT_EQ(frame, 108.0f);
    MImageHolder back(vekMRemFrame(framed.get(), 2, 1, 1));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
    EXPECT_EQ(voxelSizesOf(back.get()), (std::vector<float>{0.5f, 0.25f, 2.0f}));
    EXPECT_EQ(fatalOf([&] { vekMAddFrame(img.get(), -1, 0, 0, 0.0f); }),
              "vekMAddFrame: Frame sizes must be non-negative");
    EXPECT_EQ(fatalOf([&] { vekMRemFrame(img.get(), 0, -1, 0); }), "vekMRemFrame: Frame sizes must be non-negative");
}

TEST(MImageTiles, LabelImageOfEqualTiles) {
    // The tile count is checked before the image, so a null image with 0 tiles reports the count.
    EXPECT_EQ(fatalOf([] { vekMImageTilesToLabelImage(nullptr, 0); }), "vekMImageTilesToLabelImage: Number of tiles 0 <= 0");
    EXPECT_EQ(fatalOf([] { vekMImageTilesToLabelImage(nullptr, 1); }), "vekMImageTilesToLabelImage: Image is NULL");
    MImageHolder img(vekCreateMImage(8, 8, 1, 2));
    ImageHolder one(vekMImageTilesToLabelImage(img.get(), 1));
    EXPECT_EQ(vek::test::valuesOf(one.get()), std::vector<int>(64, 1));
    ImageHolder four(vekMImageTilesToLabelImage(img.get(), 4));
    // Four 4 x 4 quadrants, x fastest.
    EXPECT_EQ(vekImgVal(four.get(), 0, 0, 0), 1);
    EXPECT_EQ(vekImgVal(four.get(), 3, 3, 0), 1);
    EXPECT_EQ(vekImgVal(four.get(), 4, 0, 0), 2);
    EXPECT_EQ(vekImgVal(four.get(), 0, 4, 0), 3);
    EXPECT_EQ(vekImgVal(four.get(), 7, 7, 0), 4);
    // Two by four tiles on an 8 x 8 image are 4 x 2 voxels each. Tile corners are inclusive, so
    // the last tile ends at y = 7, not 8.
    vekImageTiles *tiles = vekMImageTilesByEquallyDividingAxes(img.get(), 2, 4, 1);
    EXPECT_EQ(tiles->ntiles, 8);
    EXPECT_EQ(tiles->tile_coords[7].end.y, 7);
    vekDestroyImageTiles(&tiles);
}

TEST(MImageRoi, BoxRoisGiveTheBoxContent) {
    MImageHolder img(rampMImage(5, 4, 1, 2));
    // Box corners are inclusive: x from 1 to 3 and y from 1 to 2 give a 3 x 2 result.
    vekRoi *roi = vekRoiFromBoundingBox(vekBoundingBox{vekVoxel{1, 1, 0, 0}, vekVoxel{3, 2, 0, 0}});
    MImageHolder out(vekMExtractRoiNoBkgd(img.get(), roi));
    EXPECT_EQ(sizesOf(out.get()), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(out->m, 2u);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) {
            // Output rows are 3 voxels wide and source rows 5, so each side needs its own stride,
            // and the source is shifted by the box corner (1, 1).
            const float *a = out->val[x + 3 * y], *b = img->val[(x + 1) + 5 * (y + 1)];
            ASSERT_EQ(a[0], b[0]);
            ASSERT_EQ(a[1], b[1]);
        }
    vekDestroyRoi(&roi);
}

TEST(MImageRoi, DuplicateVoxelsStayInsideTheOutput) {
    MImageHolder img(rampMImage(4, 4, 1, 1));
    // Three entries, two of them the same voxel: the box holds two voxels only.
    vekRoi *roi = vekCreateRoi(3);
    roi->val[0] = vekVoxel{1, 1, 0, 0};
    roi->val[1] = vekVoxel{2, 1, 0, 0};
    roi->val[2] = vekVoxel{2, 1, 0, 0};
    MImageHolder out(vekMExtractRoiNoBkgd(img.get(), roi));
    EXPECT_EQ(sizesOf(out.get()), (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(valuesOf(out.get()), (std::vector<float>{5.0f, 6.0f}));
    // x = 4 lies just outside a width of 4, yet its plain index 4 + 4 * 1 = 8 is a real voxel, (0,
    // 2). The coordinates themselves must therefore be checked; the test asks only that some error
    // is raised, not which.
    roi->val[2] = vekVoxel{4, 1, 0, 0};
    EXPECT_NE(fatalOf([&] { vekMExtractRoiNoBkgd(img.get(), roi); }), "");
    vekDestroyRoi(&roi);
}

TEST(MImageMigFile, RoundTripKeepsSizesBandsValuesAndVoxelSizes) {
    ScratchDir dir;
    // One slice and three slices are both covered. The ramp starts at -2.25, so negative and
    // fractional values have to survive the trip.
    for (int zs : {1, 3}) {
        MImageHolder img(rampMImage(5, 4, zs, 3, -2.25f));
        img->dx = 0.5f, img->dy = 1.25f, img->dz = 3.1234567f;
        const std::string path = dir / "img.mimg";
        vekWriteMImage(img.get(), path.c_str());
        const std::string bytes = readFile(path);
        EXPECT_EQ(bytes.substr(0, 4), "MIG\n");
        // Voxel sizes are stored as text with six decimals, so 3.1234567 becomes 3.123457. That is
        // why dz is compared within a tolerance below, while the binary values must match exactly.
        EXPECT_NE(bytes.find("\n0.500000 1.250000 3.123457\n"), std::string::npos);
        MImageHolder back(vekReadMImage(path.c_str()));
        EXPECT_EQ(sizesOf(back.get()), sizesOf(img.get()));
        EXPECT_EQ(back->m, 3u);
        EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
        EXPECT_FLOAT_EQ(back->dx, 0.5f);
        EXPECT_FLOAT_EQ(back->dy, 1.25f);
        EXPECT_NEAR(back->dz, 3.123457f, 1e-6);
    }
}

TEST(MImageMigFile, ValuesAreTheLastBytesOfTheFile) {
    ScratchDir dir;
    const std::vector<float> values{1.5f, -2.0f, 3.0f, 4.0f};
    // The reader takes the last 2 * 1 * 1 * 2 * 4 = 16 bytes as values, so extra text after the
    // three header lines does not shift them.
    writeFile(dir / "a.mimg", migBytes("MIG\n2 1 1 2\n1.0 1.0 1.0\nanything in between\n", values));
    MImageHolder img(vekReadMImage((dir / "a.mimg").c_str()));
    EXPECT_EQ(valuesOf(img.get()), values);
}

TEST(MImageMigFile, MalformedFilesAreRefused) {
    ScratchDir dir;
    const std::vector<float> four{1.0f, 2.0f, 3.0f, 4.0f};
    struct Case {
        std::string content, message;
    };
    // The first line must be exactly the magic word, not merely begin with it, and no size or band
    // count may be zero or negative. The case with the long 1.000... has a header of more than 16
    // bytes and no values, so comparing the file size with the 16 bytes of data alone would let it
    // through.
    const std::vector<Case> cases{
        {migBytes("MIGX\n2 1 1 2\n1 1 1\n", four), "Input image must be a multi-band image"},
        {migBytes("MIGRATE\n2 1 1 2\n1 1 1\n", four), "Input image must be a multi-band image"},
        {"", "Reading error"},
        {"MIG\n2 1 x 2\n", "Reading error"},
        {"MIG\n2 1 1 2\n1 1\n", "Reading error"},
        {migBytes("MIG\n0 1 1 2\n1 1 1\n", four), "Reading error"},
        {migBytes("MIG\n2 1 1 0\n1 1 1\n", four), "Reading error"},
        {migBytes("MIG\n2 1 1 -1\n1 1 1\n", four), "Reading error"},
        // Short data: three values where four are announced, whatever the header's length.
        {migBytes("MIG\n2 1 1 2\n1 1 1\n", {1.0f, 2.0f, 3.0f}), "Could not read pixels of the MImage"},
        {migBytes("MIG\n2 1 1 2\n1.000000000000000000000 1 1\n", {}), "Could not read pixels of the MImage"},
        // Sizes whose value count overflows 64 bits, or more than the file holds.
        {migBytes("MIG\n2147483647 2147483647 2147483647 2147483647\n1 1 1\n", four), "Could not read pixels of the MImage"},
        {migBytes("MIG\n65536 65536 1 1\n1 1 1\n", four), "Could not read pixels of the MImage"},
    };
    for (const Case &c : cases) {
        const std::string path = dir / "bad.mimg";
        writeFile(path, c.content);
        // The start of the content is printed on failure because every case reuses the same file
        // name.
        EXPECT_EQ(fatalOf([&] { vekReadMImage(path.c_str()); }), "vekReadMImage: " + c.message) << c.content.substr(0, 40);
    }
    const std::string missing = dir / "missing.mimg";
    EXPECT_EQ(fatalOf([&] { vekReadMImage(missing.c_str()); }), "vekReadMImage: Cannot open file " + missing);
    EXPECT_EQ(fatalOf([&] {
                  MImageHolder img(vekCreateMImage(1, 1, 1, 1));
                  vekWriteMImage(img.get(), (dir / "no/such/dir.mimg").c_str());
              }),
              "vekWriteMImage: Cannot open file " + (dir / "no/such/dir.mimg") + ": No such file or directory");
}

TEST(MImageMigFileDeathTest, ShortFileEndsTheProcess) {
    ScratchDir dir;
    writeFile(dir / "short.mimg", "MIG\n4 4 1 1\n1 1 1\n");
    // Here the error is not intercepted: the process itself must exit with code 255 and print the
    // text. GoogleTest runs suites whose names end in DeathTest before the others, which keeps its
    // child processes clear of threads started by other tests.
    EXPECT_EXIT(vekReadMImage((dir / "short.mimg").c_str()), testing::ExitedWithCode(255),
                "Error in vekReadMImage: \nCould not read pixels of the MImage");
}

TEST(MImageNumPy, WriterShapesAndValues) {
    ScratchDir dir;
    MImageHolder flat(rampMImage(4, 3, 1, 5));
    EXPECT_EQ(fatalOf([&] { vekWriteMImageAsNumPy(flat.get(), "%s", (dir / "a.np").c_str()); }),
              "vekWriteMImageAsNumPy: Invalid extension for numpy: " + (dir / "a.np") + "\nTry *.npy");
    vekWriteMImageAsNumPy(flat.get(), "%s/%s", dir.path().c_str(), "flat.npy");
    // A single slice is written without a z axis, as (y, x, band); a volume gets z in front. Axes
    // run from slowest to fastest, so the values need no reordering, which the raw comparison
    // below relies on.
    EXPECT_EQ(npyShape(dir / "flat.npy"), (std::vector<long>{3, 4, 5}));
    MImageHolder vol(rampMImage(4, 3, 2, 5));
    vekWriteMImageAsNumPy(vol.get(), "%s", (dir / "vol.npy").c_str());
    EXPECT_EQ(npyShape(dir / "vol.npy"), (std::vector<long>{2, 3, 4, 5}));
    vekNumPyHeader *h = nullptr;
    float *data = static_cast<float *>(vekReadNumPy("%s", &h, (dir / "vol.npy").c_str()));
    EXPECT_STREQ(h->descr, "f4");
    EXPECT_EQ(std::vector<float>(data, data + h->size), valuesOf(vol.get()));
    // The values and the header are separate allocations, both owned by the caller: the values go
    // back with `free`, the header through its own function.
    std::free(data);
    vekDestroyNumPyHeader(&h);
    MImageHolder back(vekReadMImageFromNumPy("%s", (dir / "vol.npy").c_str()));
    EXPECT_EQ(sizesOf(back.get()), (std::vector<int>{4, 3, 2}));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(vol.get()));
}

TEST(MImageNumPy, ReaderConvertsTypesAndChecksDimensions) {
    ScratchDir dir;
    std::vector<std::int32_t> ints(60);
    for (int i = 0; i < 60; i++) ints[i] = i * 3 - 7;
    // Three axes are read as (y, x, band) with a single slice. The integers run from -7 to 170,
    // all exact as floats, so equality is a fair test.
    writeFile(dir / "i.npy", npyBytes("i4", false, {3, 4, 5}, ints.data(), ints.size() * 4));
    MImageHolder img(vekReadMImageFromNumPy("%s", (dir / "i.npy").c_str()));
    EXPECT_EQ(sizesOf(img.get()), (std::vector<int>{4, 3, 1}));
    EXPECT_EQ(img->m, 5u);
    for (int i = 0; i < 60; i++) ASSERT_EQ(img->data->val[i], static_cast<float>(ints[i]));
    writeFile(dir / "two.npy", npyBytes("f4", false, {3, 4}, ints.data(), 48));
    EXPECT_EQ(fatalOf([&] { vekReadMImageFromNumPy("%s", (dir / "two.npy").c_str()); }),
              "vekReadMImageFromNumPy: Number of dimensions 2 must be 3 or 4");
    // A zero axis makes the product 0 although another axis is huge, so no data follows the
    // header. The message shows the shape after a z axis of 1 has been put in front.
    writeFile(dir / "empty.npy", npyBytes("f4", false, {2000000000, 0, 3}, ints.data(), 0));
    EXPECT_EQ(fatalOf([&] { vekReadMImageFromNumPy("%s", (dir / "empty.npy").c_str()); }),
              "vekReadMImageFromNumPy: Array of shape (1, 2000000000, 0, 3) holds no values");
    // Leading axes of length 1 are not squeezed away: five axes are refused even though the array
    // would fit a single slice.
    writeFile(dir / "five.npy", npyBytes("f4", false, {1, 1, 3, 4, 5}, ints.data(), 240));
    EXPECT_EQ(fatalOf([&] { vekReadMImageFromNumPy("%s", (dir / "five.npy").c_str()); }),
              "vekReadMImageFromNumPy: Number of dimensions 5 must be 3 or 4");
}

TEST(MImageNumPy, FortranOrderIsTransposedIntoTheVoxelLayout) {
    ScratchDir dir;
    // Element [z][y][x][b] of a (2, 3, 4, 2) array holds 1000 z + 100 y + 10 x + b; in Fortran order
    // it is stored at z + 2 (y + 3 (x + 4 b)).
    const int Z = 2, Y = 3, X = 4, B = 2;
    std::vector<float> stored(Z * Y * X * B);
    for (int z = 0; z < Z; z++)
        for (int y = 0; y < Y; y++)
            for (int x = 0; x < X; x++)
                for (int b = 0; b < B; b++) stored[z + Z * (y + Y * (x + X * b))] = 1000.0f * z + 100.0f * y + 10.0f * x + b;
    writeFile(dir / "f.npy", npyBytes("f4", true, {Z, Y, X, B}, stored.data(), stored.size() * 4));
    MImageHolder img(vekReadMImageFromNumPy("%s", (dir / "f.npy").c_str()));
    EXPECT_EQ(sizesOf(img.get()), (std::vector<int>{4, 3, 2}));
    for (int z = 0; z < Z; z++)
        for (int y = 0; y < Y; y++)
            for (int x = 0; x < X; x++)
                for (int b = 0; b < B; b++) {
                    ASSERT_EQ(img->val[vekMGetVoxelIndex(img.get(), vekVoxel{x, y, z, 0})][b],
                              1000.0f * z + 100.0f * y + 10.0f * x + b);
                }
}

TEST(MImageBatch, ReadsAndWritesFileSets) {
    ScratchDir dir;
    MImageHolder a(rampMImage(2, 2, 1, 1)), b(rampMImage(3, 1, 1, 2, 5.0f));
    vekWriteMImage(a.get(), (dir / "a.mimg").c_str());
    vekWriteMImage(b.get(), (dir / "b.mimg").c_str());
    vekFileSet *fs = vekInitFileSet(2, (dir / "a.mimg").c_str(), (dir / "b.mimg").c_str());
    // First and last index are both included, so 0 to 1 loads two images.
    vekMImageArray *batch = vekReadMImageBatch(fs, 0, 1);
    EXPECT_EQ(batch->n, 2);
    EXPECT_EQ(valuesOf(batch->val[1]), valuesOf(b.get()));
    // A last index below the first gives a count of 0 - 1 + 1 = 0, which the array constructor
    // refuses, hence its name in the message.
    EXPECT_EQ(fatalOf([&] { vekReadMImageBatch(fs, 1, 0); }),
              "vekCreateMImageArray: The number of mimages in the array must be >= 0 (n=0)");
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
    // Each output keeps the base name of its entry in the file set and changes only the folder.
    // Writing what was read must reproduce the file byte for byte.
    vekWriteMImageBatch(batch, fs, 0, 1, (dir / "out").c_str());
    EXPECT_TRUE(exists(dir / "out/a.mimg"));
    EXPECT_EQ(readFile(dir / "out/b.mimg"), readFile(dir / "b.mimg"));
    // An empty range is no error when writing: nothing is opened, so even a folder that does not
    // exist goes unnoticed.
    vekWriteMImageBatch(batch, fs, 1, 0, "/nonexistent");
    vekDestroyMImageArray(&batch);
    vekDestroyFileSet(&fs);
}

} // namespace mimages
