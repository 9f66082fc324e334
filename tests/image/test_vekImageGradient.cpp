/*
 * Checks image operators against values worked out by hand or against small reference models:
 * basins and domes, gradient magnitude, display range, channel extraction, region borders, path
 * sides, synthetic Gaussian images and Hessians. The tests share no data: each builds its input,
 * runs the operator, flattens the result into a vector and compares it exactly, or within a stated
 * tolerance where rounding matters. Expected failures run through fatalOf, whose returned text is
 * compared with the full message. Images and relations sit in holder objects, while sets, kernels
 * and Hessian structures are destroyed by hand, so a new early exit in a test must take care of
 * those.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekFiltering.h"
#include "vekImageGradient.h"
#include "vekKernel.h"
#include "vek_test.hpp"

namespace image_gradient {

using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

namespace {

using AdjHolder = vek::test::AdjRelHolder;

// A null plane gives an empty vector, so comparing it with a filled one ends in a size mismatch
// instead of a read through null. The caller must pass an n no larger than the plane.
std::vector<int> planeOf(const unsigned short *plane, int n) {
    return plane == nullptr ? std::vector<int>{} : std::vector<int>(plane, plane + n);
}

// Fills a new image with values from 0 to top, both ends included. The fixed seed repeats the same
// image on each run, but the standard leaves the distribution's algorithm open, so expected values
// should come from a model and not from literals. The caller owns the result.
vekImage *randomImage(int xs, int ys, int zs, int top, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(0, top);
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = u(rng);
    return img;
}

// The basins image straight from its definition: every neighbour's coordinates checked.
std::vector<int> basinsModel(const vekImage *img, const vekAdjRel *A) {
    // The largest extent is taken per axis, so K below is the length of the bounding box corner,
    // not of the longest displacement. For the six face neighbours it is sqrt(3), although each of
    // them lies at distance 1.
    int mx = 0, my = 0, mz = 0;
    for (int i = 0; i < A->n; i++) {
        mx = std::max(mx, std::abs(A->dx[i]));
        my = std::max(my, std::abs(A->dy[i]));
        mz = std::max(mz, std::abs(A->dz[i]));
    }
    // K cancels mathematically once the weights are divided by their sum. It still takes part in
    // the single precision rounding, and the results are compared exactly, so dropping it could
    // shift a value that lies close to a rounding boundary.
    const float K = std::sqrt(static_cast<float>(mx * mx + my * my + mz * mz));
    std::vector<float> w(static_cast<std::size_t>(A->n), 0.0f);
    float sum = 0.0f;
    // Entry 0 is taken to be the origin and is skipped, since its zero length would make the
    // division below divide by zero.
    for (int i = 1; i < A->n; i++) {
        w[i] = K / std::sqrt(static_cast<float>(A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]));
        sum += w[i];
    }
    // With the origin alone the sum stays 0, but this loop then has no turns, so no 0 / 0 arises
    // and every voxel ends up as 0.
    for (int i = 1; i < A->n; i++) w[i] /= sum;
    const bool colour = vekIsColorImage(img);
    std::vector<int> out(static_cast<std::size_t>(img->n));
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img, p);
        // Grey differences are summed in single precision and colour differences in double.
        // Swapping the types could change the last bit of a sum, and with it a rounded result.
        float gs = 0.0f;
        double cs = 0.0;
        for (int i = 1; i < A->n; i++) {
            const vekVoxel v = vekGetAdjacentVoxel(A, u, i);
            // Neighbours outside the image are dropped without rescaling the remaining weights, so
            // a border voxel has a total weight below 1 and tends to lower values.
            if (!vekValidVoxel(img, v)) continue;
            const int q = vekGetVoxelIndex(img, v);
            if (!colour) {
                gs += w[i] * static_cast<float>(std::abs(img->val[q] - img->val[p]));
            } else {
                cs += w[i] * static_cast<float>(std::abs(img->val[q] - img->val[p]) + std::abs(img->Cb[q] - img->Cb[p]) +
                                                std::abs(img->Cr[q] - img->Cr[p]));
            }
        }
        // The sum is never negative, so adding 0.5 and truncating rounds to the nearest integer:
        // 14.64 becomes 15 and 10.36 becomes 10.
        out[static_cast<std::size_t>(p)] = static_cast<int>((colour ? cs : gs) + 0.5);
    }
    return out;
}

// Kernel correlation straight from its definition, rounded half away from zero.
std::vector<int> correlationModel(const vekImage *img, const vekKernel *K) {
    return vek::test::correlationModel(img, img->val, K);
}

} // namespace

TEST(Basins, HandComputedCase) {
    // Default 8-neighbourhood: K = sqrt(2), axis weights sqrt(2) and diagonal weights 1 before
    // normalisation by 4 sqrt(2) + 4, so 0.1464466 and 0.1035534.
    ImageHolder img(imageOf(3, 3, 1, {0, 0, 0, 0, 100, 0, 0, 0, 0}));
    img->dx = 0.5f;
    ImageHolder b(vekImageBasins(img.get(), nullptr));
    // A side voxel sees the centre with the axis weight, 100 * 0.1464 = 14.64, giving 15. A corner
    // sees it with the diagonal weight, 10.36, giving 10. The centre differs by 100 from all eight
    // neighbours, whose weights add up to 1, giving 100.
    EXPECT_EQ(valuesOf(b.get()), std::vector<int>({10, 15, 10, 15, 100, 15, 10, 15, 10}));
    // The input had dx = 0.5, so this pins down that the basins image does not take over the voxel
    // sizes of its source.
    EXPECT_EQ(voxelSizesOf(b.get()), std::vector<float>({1.0f, 1.0f, 1.0f}));
    ImageHolder d(vekImageDomes(img.get(), nullptr));
    // Each value is the basins maximum of 100 minus the basins value at the same voxel: 100 - 10 =
    // 90, 100 - 15 = 85 and 100 - 100 = 0.
    EXPECT_EQ(valuesOf(d.get()), std::vector<int>({90, 85, 90, 85, 0, 85, 90, 85, 90}));
}

TEST(Basins, ConstantImagesAndTheOriginAlone) {
    ImageHolder flat(vekCreateImage(5, 4, 3));
    vekSetImage(flat.get(), 42);
    ImageHolder b(vekImageBasins(flat.get(), nullptr)), d(vekImageDomes(flat.get(), nullptr));
    ImageHolder g(vekImageGradientMagnitude(flat.get(), nullptr));
    EXPECT_EQ(valuesOf(b.get()), std::vector<int>(60, 0));
    EXPECT_EQ(valuesOf(d.get()), std::vector<int>(60, 0));
    EXPECT_EQ(valuesOf(g.get()), std::vector<int>(60, 0));
    ImageHolder rnd(randomImage(6, 5, 1, 255, 1));
    // Radius 0 leaves only the origin in the relation. No neighbour contributes, so even a random
    // image must give 0 everywhere instead of a division by an empty weight sum.
    AdjHolder origin(vekCircular(0.0f));
    ASSERT_EQ(origin.get()->n, 1);
    ImageHolder b0(vekImageBasins(rnd.get(), origin.get())), g0(vekImageGradientMagnitude(rnd.get(), origin.get()));
    EXPECT_EQ(valuesOf(b0.get()), std::vector<int>(30, 0));
    EXPECT_EQ(valuesOf(g0.get()), std::vector<int>(30, 0));
}

TEST(Basins, CornerVoxelsSeeFewerNeighbours) {
    // Every voxel differs by 10 from each neighbour in a checkerboard; the corner has three of its
    // eight neighbours inside, an interior voxel all eight.
    ImageHolder img(vekCreateImage(5, 5, 1));
    // The value depends on the parity of x + y, so side neighbours differ by 10 while diagonal
    // neighbours are equal and add nothing.
    for (int p = 0; p < img->n; p++) img->val[p] = ((p % 5) + (p / 5)) % 2 == 0 ? 0 : 10;
    ImageHolder b(vekImageBasins(img.get(), nullptr));
    // Voxel 0 has two side neighbours inside: 2 * 10 * 0.1464 = 2.93, rounded to 3. Voxel 12, the
    // centre, has four: 5.86, rounded to 6.
    EXPECT_LT(b->val[0], b->val[12]);
}

TEST(Basins, AgreesWithTheDefinitionInsideAndAtTheBorder) {
    // Large enough for the parallel loop; 2-D, 3-D and a relation given by the caller, grey and
    // colour.
    ImageHolder img2(randomImage(260, 140, 1, 4095, 2)), img3(randomImage(40, 30, 30, 255, 3));
    // c15 and s1 are the relations expected when the caller passes null, for 2-D and 3-D images
    // respectively. s2 and c3 are passed explicitly.
    AdjHolder c15(vekCircular(1.5f)), s1(vekSpheric(1.0f)), s2(vekSpheric(2.0f)), c3(vekCircular(3.0f));
    // The temporary holder lives until the end of the full expression, so the pointer from get()
    // stays valid while valuesOf reads it.
    EXPECT_EQ(valuesOf(ImageHolder(vekImageBasins(img2.get(), nullptr)).get()), basinsModel(img2.get(), c15.get()));
    EXPECT_EQ(valuesOf(ImageHolder(vekImageBasins(img3.get(), nullptr)).get()), basinsModel(img3.get(), s1.get()));
    EXPECT_EQ(valuesOf(ImageHolder(vekImageBasins(img3.get(), s2.get())).get()), basinsModel(img3.get(), s2.get()));
    EXPECT_EQ(valuesOf(ImageHolder(vekImageBasins(img2.get(), c3.get())).get()), basinsModel(img2.get(), c3.get()));
    EXPECT_EQ(s2.get()->n, 33); // the caller's relation is left as it was

    // Colour: the three absolute differences add up.
    vekSetCbCr(img2.get(), 0);
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> u(0, 4095);
    for (int p = 0; p < img2->n; p++) {
        img2->Cb[p] = static_cast<unsigned short>(u(rng));
        img2->Cr[p] = static_cast<unsigned short>(u(rng));
    }
    EXPECT_EQ(valuesOf(ImageHolder(vekImageBasins(img2.get(), nullptr)).get()), basinsModel(img2.get(), c15.get()));
    ImageHolder small(imageOf(2, 1, 1, {0, 0}));
    // An image from imageOf is grey, so the chroma planes have to be set up before Cb and Cr are
    // written.
    vekSetCbCr(small.get(), 0);
    small->Cb[1] = 7;
    small->Cr[1] = 3;
    small->val[1] = 10;
    ImageHolder sb(vekImageBasins(small.get(), nullptr));
    EXPECT_EQ(valuesOf(sb.get()), std::vector<int>({3, 3})); // (10 + 7 + 3) * 0.1464466, rounded
}

TEST(Gradient, Magnitude) {
    // 4-neighbourhood: K = 4/9, weight exp(-9/4) for the unit displacements.
    ImageHolder img(imageOf(3, 1, 1, {0, 100, 0}));
    img->dz = 2.5f;
    ImageHolder g(vekImageGradientMagnitude(img.get(), nullptr));
    // At the ends 100 * exp(-9/4) = 10.54, truncated to 10. At the middle voxel the differences
    // towards left and right are opposite vectors of equal length and cancel to 0.
    EXPECT_EQ(valuesOf(g.get()), std::vector<int>({10, 0, 10}));
    // Unlike the basins image, the gradient image keeps the voxel sizes of its source, here with
    // dz = 2.5.
    EXPECT_EQ(voxelSizesOf(g.get()), voxelSizesOf(img.get()));
    // Colour: the largest of the three channel magnitudes, not their sum.
    ImageHolder colour(imageOf(3, 1, 1, {0, 100, 0}));
    vekSetCbCr(colour.get(), 0);
    colour->Cb[0] = 300;
    colour->Cr[2] = 50;
    ImageHolder gc(vekImageGradientMagnitude(colour.get(), nullptr));
    // Voxel 0 has magnitudes 10.54 in val and 31.62 in Cb, so the largest gives 31, where a sum
    // would give 42. In voxel 1 val cancels and Cb again gives 31. Voxel 2 has 10.54 in val and
    // 5.27 in Cr, giving 10.
    EXPECT_EQ(valuesOf(gc.get()), std::vector<int>({31, 31, 10}));
    EXPECT_FALSE(vekIsColorImage(gc.get()));
    // A relation given by the caller is used and left alone.
    AdjHolder A(vekCircular(1.5f));
    ImageHolder g8(vekImageGradientMagnitude(img.get(), A.get()));
    EXPECT_EQ(A.get()->n, 9);
    // The image has a single row, so only the left and right entries of the wider relation fall
    // inside it, and they still cancel.
    EXPECT_EQ(g8->val[1], 0);
}

TEST(Gradient, DisplayRange) {
    // 1024 values: the cumulative fractions are exact, (i + 1) / 1024.
    ImageHolder ramp(vek::test::rampImage(1024, 1, 1, -500));
    int lower = 7, upper = 7;
    vekGetDisplayRange(ramp.get(), &lower, &upper);
    // The lower bound is the first value whose cumulative fraction exceeds 0.02. Index 19 reaches
    // 20 / 1024 = 0.0195, which is not enough, and index 20 reaches 0.0205.
    EXPECT_EQ(lower, -500 + 20);   // 21 / 1024 > 0.02
    // The upper bound is the last value whose fraction is still below 0.998. Index 1020 reaches
    // 0.9971, while index 1021 already reaches 0.9980469.
    EXPECT_EQ(upper, -500 + 1020); // 1021 / 1024 < 0.998
    ImageHolder flat(imageOf(3, 1, 1, {9, 9, 9}));
    // The -1 serves as a marker. In a constant image the one value present has a cumulative
    // fraction of 1, which passes the lower test but is never below 0.998, so upper must come back
    // unchanged.
    lower = upper = -1;
    vekGetDisplayRange(flat.get(), &lower, &upper);
    EXPECT_EQ(lower, 9);
    EXPECT_EQ(upper, -1);
}

TEST(Channels, PlanesAndColourChannels) {
    ImageHolder grey(imageOf(2, 1, 1, {1, 2}));
    grey->dx = 3.0f;
    ImageHolder lum(vekLuminance(grey.get())), gray(vekImageGray(grey.get()));
    EXPECT_EQ(valuesOf(lum.get()), valuesOf(grey.get()));
    EXPECT_EQ(valuesOf(gray.get()), valuesOf(grey.get()));
    EXPECT_EQ(voxelSizesOf(lum.get()), voxelSizesOf(grey.get()));
    EXPECT_EQ(fatalOf([&] { vekImageCb(grey.get()); }), "vekImageCb: There is no color component");
    EXPECT_EQ(fatalOf([&] { vekImageCr(grey.get()); }), "vekImageCr: There is no color component");
    for (const auto &[name, f] : std::vector<std::pair<std::string, vekImage *(*)(const vekImage *)>>{
             {"vekImageRed", vekImageRed},
             {"vekImageGreen", vekImageGreen},
             {"vekImageBlue", vekImageBlue},
             {"vekImageHue", vekImageHue},
             {"vekImageSaturation", vekImageSaturation}}) {
        // The init capture f = f makes an ordinary variable from the structured binding, because
        // C++17 does not allow a lambda to capture a structured binding directly.
        EXPECT_EQ(fatalOf([&, f = f] { f(grey.get()); }), name + ": There are no color components");
    }

    const vekColor rgb[] = {{{200, 30, 40}, 0}, {{10, 220, 90}, 0}, {{0, 0, 255}, 0}};
    ImageHolder img(vekCreateColorImage(3, 1, 1, 8));
    img->dy = 2.0f;
    for (int p = 0; p < 3; p++) {
        // The planes hold integers, so this conversion already rounds. The original colours
        // therefore cannot be expected back exactly.
        const vekColor c = vekRGBtoYCbCr(rgb[p], 255);
        img->val[p] = c.val[0];
        img->Cb[p] = static_cast<unsigned short>(c.val[1]);
        img->Cr[p] = static_cast<unsigned short>(c.val[2]);
    }
    ImageHolder cb(vekImageCb(img.get())), cr(vekImageCr(img.get()));
    EXPECT_EQ(valuesOf(cb.get()), planeOf(img->Cb, 3));
    EXPECT_EQ(valuesOf(cr.get()), planeOf(img->Cr, 3));
    ImageHolder r(vekImageRed(img.get())), g(vekImageGreen(img.get())), b(vekImageBlue(img.get()));
    ImageHolder h(vekImageHue(img.get())), s(vekImageSaturation(img.get()));
    for (int p = 0; p < 3; p++) {
        // The expected channels are derived from the stored val, Cb and Cr and not from rgb, so
        // the rounding is the same on both sides and the next two comparisons can be exact.
        const vekColor back = vekYCbCrtoRGB(vekColor{{img->val[p], img->Cb[p], img->Cr[p]}, 0}, 255);
        const vekColor hsv = vekRGBtoHSV(back, 255);
        EXPECT_EQ(std::vector<int>({r->val[p], g->val[p], b->val[p]}), std::vector<int>(back.val, back.val + 3));
        // Only the first two HSV components are compared, as there is an operator for hue and one
        // for saturation but none for the third here.
        EXPECT_EQ(std::vector<int>({h->val[p], s->val[p]}), std::vector<int>(hsv.val, hsv.val + 2));
        EXPECT_NEAR(r->val[p], rgb[p].val[0], 4); // the conversion's own rounding
    }
    EXPECT_EQ(voxelSizesOf(r.get()), voxelSizesOf(img.get()));
    EXPECT_EQ(voxelSizesOf(cb.get()), voxelSizesOf(img.get()));
}

TEST(Channels, ColourCoding) {
    // Computes the colour expected for a position t between 0 and 1. The scaled red, green and
    // blue are truncated, not rounded, before the conversion to YCbCr, and this has to match the
    // operator for an exact comparison.
    const auto expected = [](float t, int scale) {
        float r, g, b;
        vekHeatColorMapping(t, &r, &g, &b);
        return vekRGBtoYCbCr(vekColor{{static_cast<int>(r * scale), static_cast<int>(g * scale), static_cast<int>(b * scale)}, 0},
                             scale);
    };
    ImageHolder img(imageOf(3, 1, 1, {10, 15, 20}));
    img->dx = 9.0f;
    ImageHolder c(vekColorCoding(img.get()));
    // An assertion that ends the test here, because the loop below reads Cb and Cr, which a grey
    // image does not provide.
    ASSERT_TRUE(vekIsColorImage(c.get()));
    EXPECT_EQ(voxelSizesOf(c.get()), std::vector<float>({1.0f, 1.0f, 1.0f}));
    for (int p = 0; p < 3; p++) {
        // The values are stretched between minimum and maximum: 10, 15 and 20 give t = 0, 0.5 and
        // 1, for example (15 - 10) / (20 - 10) = 0.5.
        const vekColor want = expected(0.5f * static_cast<float>(p), 255);
        EXPECT_EQ(std::vector<int>({c->val[p], c->Cb[p], c->Cr[p]}), std::vector<int>(want.val, want.val + 3));
    }
    // Above 255 the scale is 65535; a constant image takes the colour of 0 everywhere.
    ImageHolder flat(imageOf(2, 1, 1, {1000, 1000}));
    ImageHolder cf(vekColorCoding(flat.get()));
    const vekColor zero = expected(0.0f, 65535);
    for (int p = 0; p < 2; p++) {
        EXPECT_EQ(std::vector<int>({cf->val[p], cf->Cb[p], cf->Cr[p]}), std::vector<int>(zero.val, zero.val + 3));
    }
}

TEST(Labels, RegionBordersAndSizes) {
    // Two regions and background; 4-neighbourhood.
    ImageHolder label(imageOf(4, 4, 1, {1, 1, 2, 2,   //
                                        1, 1, 2, 2,   //
                                        1, 1, 2, 0,   //
                                        1, 1, 1, 0}));
    label->dx = 2.0f;
    ImageHolder b(vekRegionBorders(label.get()));
    // A voxel keeps its label if a side neighbour inside the image has another label, background
    // included, and becomes 0 otherwise. The 2 at the end of row 1 stays because a 0 lies below
    // it, while the 2 above it is dropped: the image edge itself does not count as a border.
    EXPECT_EQ(valuesOf(b.get()), std::vector<int>({0, 1, 2, 0,   //
                                                   0, 1, 2, 2,   //
                                                   0, 1, 2, 0,   //
                                                   0, 0, 1, 0}));
    EXPECT_EQ(voxelSizesOf(b.get()), voxelSizesOf(label.get()));
    EXPECT_EQ(vekGetSuperpixelSize(label.get(), 1), 9);
    EXPECT_EQ(vekGetSuperpixelSize(label.get(), 2), 5);
    // A label that does not occur has size 0 and is not an error.
    EXPECT_EQ(vekGetSuperpixelSize(label.get(), 7), 0);
    // 3-D: the six face neighbours.
    ImageHolder cube(vekCreateImage(3, 3, 3));
    vekSetImage(cube.get(), 4);
    ImageHolder cb(vekRegionBorders(cube.get()));
    EXPECT_EQ(valuesOf(cb.get()), std::vector<int>(27, 0));
    // Index 13 = 1 + 3 * 1 + 9 * 1 is the centre of the cube. Its six face neighbours become
    // borders with label 4, while the voxels touching it only by an edge or corner remain 0.
    cube->val[13] = 5;
    ImageHolder cb2(vekRegionBorders(cube.get()));
    EXPECT_EQ(std::count(cb2->val, cb2->val + 27, 4), 6);
    EXPECT_EQ(cb2->val[13], 5);
}

TEST(Labels, PathSides) {
    ImageHolder label(vekCreateImage(20, 20, 1));
    for (int p = 0; p < label->n; p++) label->val[p] = (p % 20) < 10 ? 1 : 0;
    // A vertical path along x = 10, the object on its left.
    vekSet *path = nullptr;
    for (int y = 2; y < 18; y++) vekInsertSet(&path, 10 + 20 * y);
    // Seeds the generator before each call, since the choice of side voxels draws random numbers.
    // Without it the second call would continue the sequence and could return other voxels.
    const auto sides = [&](vekSet **obj, vekSet **bkg) {
        vekRandomSeed(12);
        vekGetLabeledPathSides(label.get(), path, obj, bkg);
    };
    vekSet *obj = nullptr, *bkg = nullptr, *obj2 = nullptr, *bkg2 = nullptr;
    sides(&obj, &bkg);
    sides(&obj2, &bkg2);
    std::vector<int> o, b, o2, b2;
    for (vekSet *s = obj; s; s = s->next) o.push_back(s->elem);
    for (vekSet *s = bkg; s; s = s->next) b.push_back(s->elem);
    for (vekSet *s = obj2; s; s = s->next) o2.push_back(s->elem);
    for (vekSet *s = bkg2; s; s = s->next) b2.push_back(s->elem);
    EXPECT_EQ(o, o2); // reproducible after the same seed
    EXPECT_EQ(b, b2);
    EXPECT_FALSE(o.empty());
    EXPECT_FALSE(b.empty());
    // The path has 16 voxels, y from 2 to 17, and so 15 steps. Each step adds at most one voxel to
    // each side.
    EXPECT_LE(o.size() + b.size(), 2u * 15u);
    for (int q : o) EXPECT_NE(label->val[q], 0);
    for (int q : b) EXPECT_EQ(label->val[q], 0);
    for (vekSet **s : {&obj, &bkg, &obj2, &bkg2}) vekDestroySet(s);

    // One element: no step, two empty sets; no path: the outputs are left as they were.
    vekSet *single = nullptr;
    vekInsertSet(&single, 5);
    vekSet *keepObj = nullptr, *keepBkg = nullptr;
    // The element 99 is a marker that shows whether the call with a null path touches the output
    // set.
    vekInsertSet(&keepObj, 99);
    vekGetLabeledPathSides(label.get(), single, &obj, &bkg);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(bkg, nullptr);
    vekGetLabeledPathSides(label.get(), nullptr, &keepObj, &keepBkg);
    // Must end the test on failure, because the next line reads through the pointer.
    ASSERT_NE(keepObj, nullptr);
    EXPECT_EQ(keepObj->elem, 99);
    EXPECT_EQ(keepBkg, nullptr);
    for (vekSet **s : {&path, &single, &keepObj}) vekDestroySet(s);
}

TEST(Synthetic, GaussianBlob) {
    ImageHolder g(vekCreateGaussian(5, 5, 1, vekVoxel{2, 2, 0, 0}, 1.0f, 100));
    // Index 12 = 2 + 5 * 2 is the mean, where the exponential is 1 and the full maximum of 100
    // appears.
    EXPECT_EQ(g->val[12], 100);
    EXPECT_EQ(g->val[13], static_cast<int>(100.0f * std::exp(-0.5f)));
    // The corner is at squared distance 4 + 4 = 8, so the exponent is -8 / 2 = -4 and 1.83 is
    // truncated to 1. One step from the mean, 60.65 becomes 60.
    EXPECT_EQ(g->val[0], static_cast<int>(100.0f * std::exp(-4.0f)));
    for (int p = 0; p < 25; p++) EXPECT_EQ(g->val[p], g->val[24 - p]); // symmetric about the mean
    EXPECT_EQ(fatalOf([] { vekCreateGaussian(3, 3, 1, vekVoxel{1, 1, 0, 0}, 0.0f, 10); }),
              "vekCreateGaussian: Invalid variance");
}

TEST(Synthetic, GaussianHistograms) {
    // Levels are handed out in increasing order along the voxel index, each level with a positive
    // share taking at least one voxel; the bulk follows the Gaussian.
    ImageHolder img(vekCreateImageWithGaussianHistogram(256, 256, 1, 255, 128.0f, 20.0f));
    EXPECT_TRUE(std::is_sorted(img->val, img->val + img->n));
    // Level 0 lies 6.4 deviations below the mean. Its share is tiny but positive, so it still gets
    // the one voxel that every such level is granted.
    EXPECT_EQ(img->val[0], 0);
    // Height of the Gaussian density times the number of voxels: 65536 / (20 * 2.5066) is about
    // 1307 voxels at level 128. The tolerance covers rounding to whole voxels.
    const double peak = img->n / (20.0 * std::sqrt(2.0 * M_PI));
    EXPECT_NEAR(std::count(img->val, img->val + img->n, 128), peak, 2.0);
    double sum = 0.0;
    for (int p = 0; p < img->n; p++) sum += img->val[p];
    EXPECT_NEAR(sum / img->n, 128.0, 1.0);
    // Means at the ends of the range are accepted; the first voxels hold the lowest levels.
    ImageHolder low(vekCreateImageWithGaussianHistogram(10, 10, 1, 100, 0.0f, 5.0f));
    EXPECT_EQ(low->val[0], 0);
    EXPECT_TRUE(std::is_sorted(low->val, low->val + low->n));
    ImageHolder high(vekCreateImageWithGaussianHistogram(10, 10, 1, 100, 100.0f, 5.0f));
    EXPECT_TRUE(std::is_sorted(high->val, high->val + high->n));
    ImageHolder two(vekCreateImageWithTwoGaussiansHistogram(256, 256, 1, 255, 50.0f, 5.0f, 200.0f, 5.0f));
    EXPECT_TRUE(std::is_sorted(two->val, two->val + two->n));
    // Each Gaussian receives half of the voxels, so a mode holds about 32768 / (5 * 2.5066) = 2614
    // of them.
    const double mode = two->n / 2.0 / (5.0 * std::sqrt(2.0 * M_PI));
    EXPECT_NEAR(std::count(two->val, two->val + two->n, 50), mode, 2.0);
    EXPECT_NEAR(std::count(two->val, two->val + two->n, 200), mode, 2.0);
    // Level 125 is 15 deviations from both means, and exp(-112.5) is about 1e-49, smaller than the
    // smallest positive float. The share becomes exactly 0 and the one voxel minimum does not
    // apply.
    EXPECT_EQ(std::count(two->val, two->val + two->n, 125), 0); // between the two, below single precision
    EXPECT_EQ(fatalOf([] { vekCreateImageWithGaussianHistogram(4, 4, 1, 10, 11.0f, 1.0f); }),
              "vekCreateImageWithGaussianHistogram: The mean value must be positive and lower than the maximum value");
    EXPECT_EQ(fatalOf([] { vekCreateImageWithTwoGaussiansHistogram(4, 4, 1, 10, 5.0f, 1.0f, -1.0f, 1.0f); }),
              "vekCreateImageWithTwoGaussiansHistogram: The mean values must be positive and lower than the maximum value");
    EXPECT_EQ(fatalOf([] { vekCreateImageWithGaussianHistogram(4, 4, 1, 10, 5.0f, 0.0f); }),
              "vekCreateImageWithGaussianHistogram: Invalid standard deviation");
    EXPECT_EQ(fatalOf([] { vekCreateImageWithTwoGaussiansHistogram(4, 4, 1, 10, 5.0f, 1.0f, 5.0f, 0.0f); }),
              "vekCreateImageWithTwoGaussiansHistogram: Invalid standard deviation");
}

TEST(Hessian, BySobel) {
    vekHessianImage *H = vekCreateHessianImage();
    for (vekImage *slot : {H->Ixx, H->Iyy, H->Izz, H->Ixy, H->Ixz, H->Iyz}) EXPECT_EQ(slot, nullptr);
    vekDestroyHessianImage(&H);
    EXPECT_EQ(H, nullptr);
    // H is already null here. Destroying it again, or passing a null address as in the next line,
    // must be harmless.
    vekDestroyHessianImage(&H);
    vekDestroyHessianImage(nullptr);

    vekKernel *X = vekSobelXKernel(), *Y = vekSobelYKernel(), *Z = vekSobelZKernel();
    ImageHolder img(randomImage(9, 7, 1, 100, 5));
    H = vekHessianImageBySobel(img.get());
    // An image with a single slice has no z derivatives, so the three slots involving z stay null
    // and callers have to check them before use.
    EXPECT_EQ(H->Izz, nullptr);
    EXPECT_EQ(H->Ixz, nullptr);
    EXPECT_EQ(H->Iyz, nullptr);
    // Each step is a rounded integer correlation.
    ImageHolder ix(imageOf(9, 7, 1, correlationModel(img.get(), X))), iy(imageOf(9, 7, 1, correlationModel(img.get(), Y)));
    EXPECT_EQ(valuesOf(H->Ixx), correlationModel(ix.get(), X));
    EXPECT_EQ(valuesOf(H->Iyy), correlationModel(iy.get(), Y));
    EXPECT_EQ(valuesOf(H->Ixy), correlationModel(ix.get(), Y));
    vekDestroyHessianImage(&H);

    ImageHolder vol(randomImage(6, 5, 4, 100, 6));
    H = vekHessianImageBySobel(vol.get());
    ImageHolder vx(imageOf(6, 5, 4, correlationModel(vol.get(), X))), vy(imageOf(6, 5, 4, correlationModel(vol.get(), Y)));
    ImageHolder vz(imageOf(6, 5, 4, correlationModel(vol.get(), Z)));
    EXPECT_EQ(valuesOf(H->Izz), correlationModel(vz.get(), Z));
    // The mixed terms apply the kernel of the first letter and then that of the second. With
    // rounding in between, the reverse order need not agree exactly.
    EXPECT_EQ(valuesOf(H->Ixz), correlationModel(vx.get(), Z));
    EXPECT_EQ(valuesOf(H->Iyz), correlationModel(vy.get(), Z));
    EXPECT_EQ(valuesOf(H->Ixx), correlationModel(vx.get(), X));
    vekDestroyHessianImage(&H);
    for (vekKernel **k : {&X, &Y, &Z}) vekDestroyKernel(k);
}

TEST(Hessian, ByGaussian) {
    // The kernels must be created with the same two parameters as the calls below, since the
    // expected images are computed from them.
    vekHessianKernel *K = vekGaussianHessianKernels(2.0f, 1.0f);
    ImageHolder img(randomImage(9, 8, 1, 255, 8));
    vekHessianImage *H = vekHessianImageByGaussian(img.get(), 2.0f, 1.0f);
    // Here each component is one correlation of the source image with its own second derivative
    // kernel, so there is no rounded intermediate image as in the Sobel variant.
    EXPECT_EQ(valuesOf(H->Ixx), correlationModel(img.get(), K->Kxx));
    EXPECT_EQ(valuesOf(H->Iyy), correlationModel(img.get(), K->Kyy));
    EXPECT_EQ(valuesOf(H->Ixy), correlationModel(img.get(), K->Kxy));
    EXPECT_EQ(H->Izz, nullptr);
    EXPECT_EQ(H->Ixz, nullptr);
    EXPECT_EQ(H->Iyz, nullptr);
    vekDestroyHessianImage(&H);
    ImageHolder vol(randomImage(7, 6, 5, 255, 9));
    H = vekHessianImageByGaussian(vol.get(), 2.0f, 1.0f);
    EXPECT_EQ(valuesOf(H->Izz), correlationModel(vol.get(), K->Kzz));
    EXPECT_EQ(valuesOf(H->Iyz), correlationModel(vol.get(), K->Kyz));
    vekDestroyHessianImage(&H);
    vekDestroyHessianKernel(&K);
}

} // namespace image_gradient
