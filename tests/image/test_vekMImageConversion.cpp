/*
 * Checks how images become multiband images and back, and how extra feature bands are appended to
 * each voxel. Expected colours come from the library's per-pixel functions, so the tests hold the
 * whole-image conversions to the same results; the other expectations are computed by hand from
 * tiny images. Several operations are also repeated on a 300 x 200 image with one, two and four
 * threads, and must give identical floats each time. The tests also fix which operations carry
 * voxel sizes over and which reset them to 1, along with the exact messages for unsuitable band
 * counts, domains and colour spaces.
 */
#include <omp.h>

#include <cmath>
#include <cstdarg>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekAdjacency.h"
#include "vekColor.h"
#include "vekImageFile.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace mimage_conversion {

using vek::test::bandOf;
using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::MImageHolder;
using vek::test::mimageOf;
using vek::test::rampMImage;
using vek::test::ScratchDir;
using vek::test::sizesOf;
using vek::test::stdoutOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

using vek::test::AdjRelHolder;

namespace {

// A colour image of 4 x 1 voxels at 8 bits with assorted YCbCr colours (maximum luminance 235).
vekImage *colourImage() {
    vekImage *img = vekCreateColorImage(4, 1, 1, 8);
    // Read the arrays by column: voxel 1 is (81, 90, 240). Voxels 0 and 3 have both chroma values
    // at the neutral 128 and so carry only luminance.
    const int Y[4] = {16, 81, 145, 235}, Cb[4] = {128, 90, 54, 128}, Cr[4] = {128, 240, 34, 128};
    for (int p = 0; p < 4; p++) {
        img->val[p] = Y[p];
        img->Cb[p] = static_cast<unsigned short>(Cb[p]);
        img->Cr[p] = static_cast<unsigned short>(Cr[p]);
    }
    // A voxel size other than 1 lets a caller see whether a conversion carries it over. The image
    // is returned as a bare pointer, so the caller has to take ownership.
    img->dx = 0.5f;
    return img;
}

std::vector<float> asFloats(const vekColor &c) {
    // The casts are needed because brace initialisation does not allow an implicit narrowing from
    // int to float.
    return {static_cast<float>(c.val[0]), static_cast<float>(c.val[1]), static_cast<float>(c.val[2])};
}
std::vector<float> asFloats(const vekFColor &c) { return {c.val[0], c.val[1], c.val[2]}; }

// Every result computed once per thread count; they must all agree exactly.
template <typename F>
void expectSameForThreadCounts(F &&compute) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    // `compute` must hand over a newly allocated image, since the holder destroys it. The
    // single-thread result is the reference, and the others are compared without tolerance, so
    // even a different order of rounding would show.
    MImageHolder one(compute());
    for (int t : {2, 4}) {
        omp_set_num_threads(t);
        MImageHolder many(compute());
        EXPECT_EQ(valuesOf(many.get()), valuesOf(one.get())) << t << " threads";
    }
    omp_set_num_threads(saved);
}

// A 300 x 200 image (above the parallel threshold) of pseudo-random values in 0..255.
vekMImage *largeImage(int m) {
    vekMImage *img = vekCreateMImage(300, 200, 1, m);
    // The fixed seed matters: callers build the image again for every thread count, and the inputs
    // must be identical. Unsigned arithmetic wraps by definition, and bits 16 to 23 are used
    // because the low bits of such a generator repeat quickly.
    unsigned s = 12345;
    for (long i = 0; i < img->data->n; i++) {
        s = s * 1103515245u + 12345u;
        img->data->val[i] = static_cast<float>((s >> 16) & 255u);
    }
    return img;
}

} // namespace

TEST(MImageColourSpaces, EveryCodeMatchesTheColourFunctions) {
    ImageHolder img(colourImage());
    const int NV = 255;
    // The loop relies on the enumerators being consecutive from the first to the last. A colour
    // space added between them needs its own case below, otherwise `expected` stays empty and its
    // values go unchecked.
    for (int code = YCbCr_CSPACE; code <= HSV_CSPACE; code++) {
        MImageHolder out(vekImageToMImage(img.get(), static_cast<vekColorSpace>(code)));
        const bool gray = code == GRAY_CSPACE || code == GRAYNorm_CSPACE;
        ASSERT_EQ(out->m, gray ? 1u : 3u) << code;
        EXPECT_EQ(voxelSizesOf(out.get()), (std::vector<float>{0.5f, 1.0f, 1.0f})) << code;
        for (int p = 0; p < 4; p++) {
            const vekColor c{{img->val[p], img->Cb[p], img->Cr[p]}, 0.0f};
            const float fy = static_cast<float>(c.val[0]) / 255.0f, fb = static_cast<float>(c.val[1]) / 255.0f,
                        fr = static_cast<float>(c.val[2]) / 255.0f;
            std::vector<float> expected;
            switch (code) {
            case YCbCr_CSPACE: expected = asFloats(c); break;
            case YCbCrNorm_CSPACE: expected = {fy, fb, fr}; break;
            case RGB_CSPACE: expected = asFloats(vekYCbCrtoRGB(c, NV)); break;
            case RGBNorm_CSPACE: {
                expected = asFloats(vekYCbCrtoRGB(c, NV));
                for (float &v : expected) v /= 255.0f;
                break;
            }
            case GRAY_CSPACE: expected = {static_cast<float>(c.val[0])}; break;
            case GRAYNorm_CSPACE: expected = {fy}; break;
            case WEIGHTED_YCbCr_CSPACE:
                // The weights 1/11, 5/11 and 5/11 add up to 1 and favour chroma over luminance.
                // The division is done in double and rounded once at the end; for Y = 235 it gives
                // about 0.0838.
                expected = {static_cast<float>(fy / 11.0), static_cast<float>(fb * 5.0 / 11.0),
                            static_cast<float>(fr * 5.0 / 11.0)};
                break;
            case LAB_CSPACE: expected = asFloats(vekYCbCrtoLab(c, NV)); break;
            // This space and HSV are reached through RGB, while the other two Lab forms start
            // directly from YCbCr.
            case LABNorm_CSPACE: expected = asFloats(vekRGBtoLabNorm(vekYCbCrtoRGB(c, NV), NV)); break;
            case LABNorm2_CSPACE: expected = asFloats(vekYCbCrtoLabNorm2(c, NV)); break;
            case HSV_CSPACE: expected = asFloats(vekRGBtoHSV(vekYCbCrtoRGB(c, NV), NV)); break;
            }
            for (std::size_t b = 0; b < expected.size(); b++) {
                // The comparison allows a few units in the last place, because the expected value
                // may be rounded at other steps than the converted one.
                EXPECT_FLOAT_EQ(out->val[p][b], expected[b]) << "code " << code << " voxel " << p << " band " << b;
            }
        }
    }
}

TEST(MImageColourSpaces, GreyImages) {
    ImageHolder img(imageOf(3, 1, 1, {0, 100, 200}));
    img->dz = 3.0f;
    MImageHolder gray(vekImageToMImage(img.get(), GRAY_CSPACE));
    EXPECT_EQ(valuesOf(gray.get()), (std::vector<float>{0.0f, 100.0f, 200.0f}));
    EXPECT_EQ(voxelSizesOf(gray.get()), (std::vector<float>{1.0f, 1.0f, 3.0f}));
    MImageHolder norm(vekImageToMImage(img.get(), GRAYNorm_CSPACE));
    // The divisor is 255, the top of the 8-bit range that holds the maximum of 200, and not the
    // maximum itself.
    EXPECT_EQ(valuesOf(norm.get()), (std::vector<float>{0.0f, 100.0f / 255.0f, 200.0f / 255.0f}));

    // A colour space shows the grey levels in the blue-to-red colours of a 255-colour table.
    MImageHolder rgb(vekImageToMImage(img.get(), RGB_CSPACE));
    vekColorTable *table = vekBlueToRedColorTable(255);
    for (int p = 0; p < 3; p++) {
        // Level 255 maps to the last table entry, 254, and the cast truncates: 100 gives 99.6 and
        // so entry 99, 200 gives 199.2 and so entry 199.
        const int idx = static_cast<int>(static_cast<float>(img->val[p]) / 255.0f * 254.0f);
        const std::vector<float> expected = asFloats(vekYCbCrtoRGB(table->color[idx], 255));
        EXPECT_EQ((std::vector<float>{rgb->val[p][0], rgb->val[p][1], rgb->val[p][2]}), expected) << p;
    }
    vekDestroyColorTable(&table);
    // The colour path resets voxel sizes to 1 even though dz was 3; the two grey conversions above
    // keep it.
    EXPECT_EQ(voxelSizesOf(rgb.get()), (std::vector<float>{1.0f, 1.0f, 1.0f}));

    // The table size follows the image's value range, so a maximum of 1 asks for fewer than the
    // seven colours a table needs.
    ImageHolder binary(imageOf(2, 1, 1, {0, 1}));
    EXPECT_EQ(fatalOf([&] { vekImageToMImage(binary.get(), RGB_CSPACE); }),
              "vekBlueToRedColorTable: It requires at least seven colors");
    EXPECT_EQ(fatalOf([&] { vekImageToMImage(img.get(), UNDEFINED_CSPACE); }),
              "vekImageToMImage: Invalid color space (see options in vekColor)");
}

TEST(MImageToImage, BandsRescaleToTheRequestedRange) {
    MImageHolder img(mimageOf(3, 1, 1, 2, {10.0f, 5.0f, 15.0f, 5.0f, 20.0f, 5.0f}));
    img->dy = 2.0f;
    ImageHolder out(vekMImageToImage(img.get(), 255, 0));
    // Band 0 spans 10 to 20, so 15 becomes (15 - 10) / 10 * 255 = 127.5, which is truncated to
    // 127.
    EXPECT_EQ(valuesOf(out.get()), (std::vector<int>{0, 127, 255}));
    EXPECT_EQ(voxelSizesOf(out.get()), (std::vector<float>{1.0f, 2.0f, 1.0f}));
    vekImage *flat = nullptr;
    // A constant band has no range to divide by: the function prints a notice and returns an image
    // of zeros. `flat` is declared outside the lambda so that the result outlives the output
    // capture.
    EXPECT_EQ(stdoutOf([&] { flat = vekMImageToImage(img.get(), 255, 1); }),
              "Image is empty: max = 5.000000 and min = 5.000000\n\n");
    EXPECT_EQ(valuesOf(flat), std::vector<int>(3, 0));
    vekDestroyImage(&flat);
    EXPECT_EQ(fatalOf([&] { vekMImageToImage(img.get(), 255, 2); }), "vekMImageToImage: Invalid band");
    EXPECT_EQ(fatalOf([&] { vekMImageToImage(img.get(), 255, -1); }), "vekMImageToImage: Invalid band");
}

TEST(MImageToImage, OnePgmFilePerBand) {
    ScratchDir dir;
    MImageHolder img(mimageOf(2, 1, 1, 2, {0.0f, 1.0f, 2.0f, 3.0f}));
    vekWriteMImageBands(img.get(), (dir / "band").c_str());
    ImageHolder b0(vekReadImageP5("%s", (dir / "band-0.pgm").c_str()));
    ImageHolder b1(vekReadImageP5("%s", (dir / "band-1.pgm").c_str()));
    // Each band is stretched over its own range: {0, 2} and {1, 3} both become {0, 255}. With a
    // range shared by both bands, 2 would have become 170.
    EXPECT_EQ(valuesOf(b0.get()), (std::vector<int>{0, 255}));
    EXPECT_EQ(valuesOf(b1.get()), (std::vector<int>{0, 255}));
}

TEST(MImageColourSpaces, ConvertingMultibandImages) {
    MImageHolder gray(mimageOf(2, 1, 1, 1, {100.0f, 200.0f}));
    // A single band can change only between grey forms. Here the input space fits the band count
    // and the target is at fault; in the next check the declared input space already contradicts
    // it.
    EXPECT_EQ(fatalOf([&] { vekMConvertColorSpace(gray.get(), GRAY_CSPACE, RGB_CSPACE); }),
              "vekMConvertColorSpace: Color image representation can only be used with color images. The given image "
              "is grayscale.");
    EXPECT_EQ(fatalOf([&] { vekMConvertColorSpace(gray.get(), RGB_CSPACE, GRAY_CSPACE); }),
              "vekMConvertColorSpace: The number of image channels (1) and the specified input color space does not "
              "match");
    MImageHolder norm(vekMConvertColorSpace(gray.get(), GRAY_CSPACE, GRAYNorm_CSPACE));
    EXPECT_EQ(norm->m, 1u);
    EXPECT_FLOAT_EQ(norm->val[1][0], 200.0f / 255.0f);
    // Converting to the same space still returns a separate image, so the caller can change or
    // destroy either one on its own.
    MImageHolder same(vekMConvertColorSpace(gray.get(), GRAY_CSPACE, GRAY_CSPACE));
    EXPECT_NE(same.get(), gray.get());
    EXPECT_EQ(valuesOf(same.get()), valuesOf(gray.get()));

    MImageHolder two(vekCreateMImage(1, 1, 1, 2));
    EXPECT_EQ(fatalOf([&] { vekMConvertColorSpace(two.get(), RGB_CSPACE, LAB_CSPACE); }),
              "vekMConvertColorSpace: Conversion between color spaces  can only be performed with mimages with 1 or 3 "
              "bands. The given mimage has 2 bands");

    MImageHolder ycbcr(mimageOf(2, 1, 1, 3, {81.0f, 90.0f, 240.0f, 145.0f, 54.0f, 34.0f}));
    EXPECT_EQ(fatalOf([&] { vekMConvertColorSpace(ycbcr.get(), GRAY_CSPACE, RGB_CSPACE); }),
              "vekMConvertColorSpace: The number of image channels (3) and the specified input color space does not "
              "match");
    MImageHolder rgb(vekMConvertColorSpace(ycbcr.get(), YCbCr_CSPACE, RGB_CSPACE));
    MImageHolder y(vekMConvertColorSpace(ycbcr.get(), YCbCr_CSPACE, GRAY_CSPACE));
    ASSERT_EQ(y->m, 1u);
    for (int p = 0; p < 2; p++) {
        // The largest value, 240, fits in 8 bits, so the image conversion has to agree exactly
        // with the pixel function called with 255. For grey output only the first component of
        // that result is kept.
        const vekFColor in{{ycbcr->val[p][0], ycbcr->val[p][1], ycbcr->val[p][2]}};
        EXPECT_EQ((std::vector<float>{rgb->val[p][0], rgb->val[p][1], rgb->val[p][2]}),
                  asFloats(vekConvertPixelColorSpace(in, YCbCr_CSPACE, RGB_CSPACE, 255)));
        EXPECT_EQ(y->val[p][0], vekConvertPixelColorSpace(in, YCbCr_CSPACE, GRAY_CSPACE, 255).val[0]);
    }
}

TEST(MImageStack, GreyImagesBecomeBandsInArgumentOrder) {
    ImageHolder a(imageOf(2, 2, 1, {1, 2, 3, 4})), b(imageOf(2, 2, 1, {10, 20, 30, 40})),
        c(imageOf(2, 2, 1, {-1, -2, -3, -4}));
    a->dx = b->dx = c->dx = 0.5f;
    // The count comes first and must match the number of pointers, since a variadic call cannot
    // check it. Bare pointers are passed because a holder object does not belong in such an
    // argument list.
    MImageHolder out(vekStackGrayImages(3, a.get(), b.get(), c.get()));
    EXPECT_EQ(valuesOf(out.get()),
              (std::vector<float>{1, 10, -1, 2, 20, -2, 3, 30, -3, 4, 40, -4}));
    // The stack starts with voxel sizes of 1 although all three inputs agree on 0.5.
    EXPECT_EQ(voxelSizesOf(out.get()), (std::vector<float>{1.0f, 1.0f, 1.0f}));
    // Sizes are compared more finely than the message prints them: 0.5 and 0.5001 differ, yet both
    // appear as 0.50.
    b->dx = 0.5001f;
    EXPECT_EQ(fatalOf([&] { vekStackGrayImages(3, a.get(), b.get(), c.get()); }),
              "vekStackGrayImages: Different voxel size (dx, dy, dz)\nimg0: 0.50, 1.00, 1.00\nimg1: 0.50, 1.00, "
              "1.00\n");
    b->dx = 0.5f;
    // A 4 x 1 image has as many voxels as a 2 x 2 one, so a check on the voxel count alone would
    // miss the mismatch.
    ImageHolder d(imageOf(4, 1, 1, {1, 2, 3, 4}));
    d->dx = 0.5f;
    EXPECT_EQ(fatalOf([&] { vekStackGrayImages(2, a.get(), d.get()); }),
              "vekStackGrayImages: Different domains (xsize, ysize, zsize)\nimg0: 2, 2, 1\nimg1: 4, 1, 1\n");
    EXPECT_EQ(fatalOf([] { vekStackGrayImages(0); }), "vekStackGrayImages: Invalid number of Gray Images 0 <= 0");
}

TEST(MImageFeatures, AdjacencyBandsRepeatTheVoxelOutsideTheDomain) {
    MImageHolder img(rampMImage(3, 3, 1, 2));
    AdjRelHolder A(vekCircular(1.0f));
    ASSERT_EQ(A->n, 5);
    MImageHolder out(vekExtendMImageByAdjacency(img.get(), A.get()));
    ASSERT_EQ(out->m, 10u);
    // Band j + i * 5 holds band i of the neighbour at displacement j.
    for (int p = 0; p < 9; p++) {
        const vekVoxel u = vekMGetVoxelCoord(img.get(), p);
        for (int j = 0; j < 5; j++) {
            vekVoxel v{u.x + A->dx[j], u.y + A->dy[j], 0, 0};
            if (!vekMValidVoxel(img.get(), v)) v = u;
            const int q = vekMGetVoxelIndex(img.get(), v);
            for (int i = 0; i < 2; i++) ASSERT_EQ(out->val[p][j + i * 5], img->val[q][i]) << p << " " << j << " " << i;
        }
    }
    // The corner (0, 0) has two missing neighbours, each repeating its own values 0 and 1.
    int own = 0;
    // The three matches are the origin and the two neighbours outside. The real neighbours hold
    // (2, 3) and (6, 7), so none is counted by accident.
    for (int j = 0; j < 5; j++) own += out->val[0][j] == 0.0f && out->val[0][j + 5] == 1.0f;
    EXPECT_EQ(own, 3);
    expectSameForThreadCounts([&] {
        MImageHolder big(largeImage(2));
        return vekExtendMImageByAdjacency(big.get(), A.get());
    });
}

TEST(MImageFeatures, LocalBinaryPatterns) {
    // A dark centre below all eight neighbours of vekCircular(1.5) (origin first).
    MImageHolder img(mimageOf(3, 3, 1, 1, {5, 6, 7, 8, 1, 9, 10, 11, 12}));
    AdjRelHolder A(vekCircular(1.5f));
    ASSERT_EQ(A->n, 9);
    MImageHolder out(vekExtendMImageByLBP(img.get(), A.get(), false));
    ASSERT_EQ(out->m, 2u);
    EXPECT_EQ(bandOf(out.get(), 0), bandOf(img.get(), 0));
    // Each of the eight neighbours brighter than the centre sets one bit, so the code is 2^8 - 1 =
    // 255. The origin sets none.
    EXPECT_EQ(out->val[4][1], 255.0f);
    // The brightest voxel (corner, 12) has no brighter neighbour.
    EXPECT_EQ(out->val[8][1], 0.0f);
    // Here 255 is both the largest code present and the largest that eight bits can give, so the
    // centre becomes exactly 1.
    MImageHolder normed(vekExtendMImageByLBP(img.get(), A.get(), true));
    EXPECT_EQ(normed->val[4][1], 1.0f);
    for (int p = 0; p < 9; p++) EXPECT_FLOAT_EQ(normed->val[p][1], out->val[p][1] / 255.0f);
    // A flat image has only zero codes: normalising leaves them 0.
    MImageHolder flat(mimageOf(2, 2, 1, 1, {3, 3, 3, 3}));
    MImageHolder zeros(vekExtendMImageByLBP(flat.get(), A.get(), true));
    EXPECT_EQ(bandOf(zeros.get(), 1), std::vector<float>(4, 0.0f));

    MImageHolder two(vekCreateMImage(2, 2, 1, 2));
    EXPECT_EQ(fatalOf([&] { vekExtendMImageByLBP(two.get(), A.get(), false); }),
              "vekExtendMImageByLBP: The MImage must have only one band (MImage created from a grayscale image)");
    AdjRelHolder wide(vekCircular(3.5f));
    // One origin and 32 neighbours are the limit, so the relation must have more than 33 entries
    // to be refused. Its exact size is read from the relation for the message.
    ASSERT_GT(wide->n, 33);
    EXPECT_EQ(fatalOf([&] { vekExtendMImageByLBP(img.get(), wide.get(), false); }),
              "vekExtendMImageByLBP: The adjacency relation has " + std::to_string(wide->n) +
                  " displacements: a texture code holds at most 32 neighbours");
    // 33 displacements use all 32 bits: a dark centre gets every bit.
    vekAdjRel *full = vekCreateAdjRel(33);
    // Entry 0 stays the origin; entries 1 to 16 reach right and 17 to 32 reach left by 1 to 16
    // voxels. From x = 17 they cover 1 to 33, all inside the line of 40, so no bit is lost at a
    // border.
    for (int i = 1; i < 33; i++) full->dx[i] = i <= 16 ? i : -(i - 16);
    MImageHolder line(vekCreateMImage(40, 1, 1, 1));
    for (int x = 0; x < 40; x++) line->val[x][0] = 1.0f;
    line->val[17][0] = 0.0f;
    MImageHolder codes(vekExtendMImageByLBP(line.get(), full, false));
    // A float cannot hold 2^32 - 1 exactly: the code and this literal both round to 2^32.
    EXPECT_EQ(codes->val[17][1], 4294967295.0f);
    vekDestroyAdjRel(&full);
    expectSameForThreadCounts([&] {
        MImageHolder big(largeImage(1));
        return vekExtendMImageByLBP(big.get(), A.get(), true);
    });
}

TEST(MImageFeatures, CoordinateBands) {
    MImageHolder img(vekCreateMImage(100, 50, 1, 1));
    AdjRelHolder A(vekCircular(1.0f));
    MImageHolder out(vekExtendMImageByAdjacencyAndVoxelCoord(img.get(), A.get(), true));
    ASSERT_EQ(out->m, 8u);
    const float *row = out->val[vekMGetVoxelIndex(img.get(), vekVoxel{99, 49, 0, 0})];
    // Both coordinates are divided by the larger side, 100, which keeps the proportions: y = 49
    // gives 0.49, not 49 / 50. They follow the five adjacency bands, hence indices 5 to 7.
    EXPECT_FLOAT_EQ(row[5], 0.99f);
    EXPECT_FLOAT_EQ(row[6], 0.49f);
    EXPECT_FLOAT_EQ(row[7], 0.0f);
    MImageHolder raw(vekExtendMImageByAdjacencyAndVoxelCoord(img.get(), A.get(), false));
    EXPECT_EQ(raw->val[vekMGetVoxelIndex(img.get(), vekVoxel{99, 49, 0, 0})][6], 49.0f);

    MImageHolder small(rampMImage(4, 2, 1, 1, 1.0f));
    ImageHolder label(imageOf(4, 2, 1, {0, 1, 1, 1, 1, 1, 1, 0}));
    MImageHolder coords(vekExtendMImageByVoxelCoord(small.get(), label.get(), 2, true));
    // The third argument multiplies the coordinate bands: 1 + 2 * 2 = 5 here, and 1 + 1 * 3 = 4
    // for the volume below.
    ASSERT_EQ(coords->m, 5u);
    // Voxel 5 is (1, 1) with value 6, and its coordinates are 1 / 4 each. They fill the first pair
    // only; the second pair stays 0.
    EXPECT_EQ((std::vector<float>(coords->val[5], coords->val[5] + 5)), (std::vector<float>{6.0f, 0.25f, 0.25f, 0, 0}));
    // A label of 0 clears the whole row, including the image's own band, which holds 1 at this
    // voxel.
    EXPECT_EQ((std::vector<float>(coords->val[0], coords->val[0] + 5)), std::vector<float>(5, 0.0f));
    MImageHolder vol(vekCreateMImage(2, 2, 2, 1));
    // With a null label image no voxel is masked. Voxel 7 is the corner (1, 1, 1), and its
    // coordinates stay in voxels when normalising is off.
    MImageHolder vcoords(vekExtendMImageByVoxelCoord(vol.get(), nullptr, 1, false));
    ASSERT_EQ(vcoords->m, 4u);
    EXPECT_EQ((std::vector<float>(vcoords->val[7], vcoords->val[7] + 4)), (std::vector<float>{0, 1, 1, 1}));
}

TEST(MImageFeatures, ExtractedImageFeatures) {
    ImageHolder gray(imageOf(3, 2, 1, {0, 51, 102, 153, 204, 255}));
    MImageHolder plain(vekExtractImageFeatures(gray.get(), nullptr, nullptr, false));
    ASSERT_EQ(plain->m, 1u);
    for (int p = 0; p < 6; p++) EXPECT_FLOAT_EQ(plain->val[p][0], gray->val[p] / 255.0f);

    ImageHolder label(imageOf(3, 2, 1, {1, 0, 2, 0, 3, 0}));
    AdjRelHolder A(vekCircular(1.0f));
    MImageHolder neigh(vekExtractImageFeatures(gray.get(), label.get(), A.get(), true));
    // Five bands hold the grey values around the voxel and ten more are for coordinates, an x and
    // y pair for each of the five displacements.
    ASSERT_EQ(neigh->m, 5u + 10u);
    // Voxel 0 (label 1): itself, then its neighbours (-1, 0) outside, (0, -1) outside, (0, 1), (1, 0).
    std::vector<float> expected(15, 0.0f);
    for (int j = 0; j < 5; j++) {
        const vekVoxel v{A->dx[j], A->dy[j], 0, 0};
        // Testing for negative offsets is enough, because one step right or down from voxel 0
        // stays inside a 3 x 2 image: (1, 0) gives 51 / 255 = 0.2 and (0, 1) gives 153 / 255 =
        // 0.6.
        if (v.x >= 0 && v.y >= 0) expected[j] = gray->val[v.x + 3 * v.y] / 255.0f;
    }
    expected[5] = expected[6] = 0.0f;
    EXPECT_EQ((std::vector<float>(neigh->val[0], neigh->val[0] + 15)), expected);
    EXPECT_EQ((std::vector<float>(neigh->val[1], neigh->val[1] + 15)), std::vector<float>(15, 0.0f));
    // Voxel 4 is (1, 1), and both coordinates are divided by the larger side, 3. Its label is 3,
    // so any nonzero label counts as inside.
    EXPECT_FLOAT_EQ(neigh->val[4][5], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(neigh->val[4][6], 1.0f / 3.0f);

    ImageHolder colour(colourImage());
    MImageHolder lab(vekExtractImageFeatures(colour.get(), nullptr, nullptr, false));
    ASSERT_EQ(lab->m, 3u);
    for (int p = 0; p < 4; p++) {
        const vekColor c{{colour->val[p], colour->Cb[p], colour->Cr[p]}, 0.0f};
        // A colour image yields three bands in the second normalised Lab form, where a grey one
        // yields its level divided by 255.
        EXPECT_EQ((std::vector<float>(lab->val[p], lab->val[p] + 3)), asFloats(vekYCbCrtoLabNorm2(c, 255)));
    }
    ImageHolder other(vekCreateImage(2, 2, 1));
    EXPECT_EQ(fatalOf([&] { vekExtractImageFeatures(gray.get(), other.get(), nullptr, false); }),
              "vekExtractImageFeatures: Image and Label Image have different domains: (3, 2, 1) != (2, 2, 1");
}

TEST(MImageFeatures, ExtensionsByImagesKeepTheBandOrder) {
    MImageHolder a(rampMImage(2, 1, 1, 2)), b(mimageOf(2, 1, 1, 1, {-1.0f, -2.0f}));
    a->dx = 3.0f;
    ImageHolder img(imageOf(2, 1, 1, {7, 8}));
    MImageHolder ext(vekExtendMImageByImage(a.get(), img.get()));
    EXPECT_EQ(valuesOf(ext.get()), (std::vector<float>{0, 1, 7, 2, 3, 8}));
    // Extending by a plain image resets voxel sizes to 1, whereas extending by a multiband image
    // keeps those of the first argument, as the dx of 3 below shows.
    EXPECT_EQ(ext->dx, 1.0f);
    MImageHolder both(vekExtendMImageByMImage(a.get(), b.get()));
    EXPECT_EQ(valuesOf(both.get()), (std::vector<float>{0, 1, -1, 2, 3, -2}));
    EXPECT_EQ(both->dx, 3.0f);
    // Both mismatches are subtle: the first has the same two voxels in another arrangement, the
    // second differs only in the number of slices.
    ImageHolder wrong(vekCreateImage(1, 2, 1));
    MImageHolder wrongM(vekCreateMImage(2, 1, 2, 1));
    EXPECT_EQ(fatalOf([&] { vekExtendMImageByImage(a.get(), wrong.get()); }),
              "vekExtendMImageByImage: Input images must have the same domain");
    EXPECT_EQ(fatalOf([&] { vekExtendMImageByMImage(a.get(), wrongM.get()); }),
              "vekExtendMImageByMImage: Input images must have the same domain");
}

TEST(MImageFeatures, ColourFillsDoNotDependOnTheThreads) {
    vekImage *img = vekCreateColorImage(300, 200, 1, 8);
    for (int p = 0; p < img->n; p++) {
        // The factors 7, 13 and 29 are odd and so share no divisor with 256: each plane runs
        // through all 256 levels before repeating, and the three combine into varied colours.
        img->val[p] = (p * 7) % 256;
        img->Cb[p] = static_cast<unsigned short>((p * 13) % 256);
        img->Cr[p] = static_cast<unsigned short>((p * 29) % 256);
    }
    // The holder takes over the image only now, but it outlives the call below, whose lambda reads
    // the same image through the bare pointer on every run.
    ImageHolder owner(img);
    expectSameForThreadCounts([&] { return vekImageToMImage(img, LAB_CSPACE); });
}

} // namespace mimage_conversion
