/*
 * Checks voxel-wise integer and float arithmetic on small images, comparing values, voxel sizes,
 * chroma and printed diagnostics with results worked out by hand. A table pairs each operation
 * with its expected values and a colour rule, and one loop runs it first on a grey pair and then
 * with a coloured first operand. The remaining tests cover what does not fit that table: in-place
 * sums, masks, float results, rounding, blending and statistics per mask or label. Refused input
 * is read back as message text through a helper, while the last test lets the process really exit.
 */
#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekImageMath.h"
#include "vek_test.hpp"

namespace image_math {

using vek::test::fatalOf;
using vek::test::FImageHolder;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::stdoutOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

namespace {

// The two ends of the int range sit in the fixtures so that sums, differences and products that
// leave 32 bits have a fixed expected result.
constexpr int IMAX = INT_MAX, IMIN = INT_MIN;

// What becomes of chroma when the first operand is coloured: Copied expects its Cb and Cr
// unchanged, Neutral expects a coloured result holding 128 in both planes, and Grey expects a
// result that is not a colour image.
enum class Rule { Copied, Neutral, Grey };

// One voxel-wise operation: how to call it on a pair of images, its expected values on the grey
// fixture pair (A, B below) and its colour rule.
struct OpCase {
    const char *name;
    // Operations on one image are wrapped in lambdas that ignore the second argument, so the loop
    // can call them all alike. The returned image belongs to the caller.
    std::function<vekImage *(const vekImage *, const vekImage *)> op;
    // One value per voxel of the 3 x 2 fixture, in the order of kA.
    std::vector<int> expected;
    Rule rule;
};

// A = {0, 3, -7, 10, INT_MAX, INT_MIN}, B = {5, 3, 2, -4, 1, 1}: the first voxel is the 0 - 5 case,
// the last two wrap around in 32 bits.
const std::vector<int> kA = {0, 3, -7, 10, IMAX, IMIN};
const std::vector<int> kB = {5, 3, 2, -4, 1, 1};

// Expected values can be recomputed by hand from kA and kB. SquareSub on INT_MAX and 1 squares
// 2^31 - 2, which leaves 4 modulo 2^32. And and Or come out as the voxel-wise minimum and maximum,
// Xor as 1 where the values differ, and Intersec as the common value or 0.
// ComplementToAnUpperBound clamps at 0: 5 - 10 gives 0, while 5 - (-7) gives 12.
std::vector<OpCase> opCases() {
    return {
        {"Add", vekAdd, {5, 6, -5, 6, IMIN, IMIN + 1}, Rule::Copied},
        {"Sub", vekSub, {-5, 0, -9, 14, IMAX - 1, IMAX}, Rule::Copied},
        {"SubReLU", vekSubReLU, {0, 0, 0, 14, IMAX - 1, IMAX}, Rule::Copied},
        {"AbsSub", vekAbsSub, {5, 0, 9, 14, IMAX - 1, IMAX}, Rule::Copied},
        {"SquareSub", vekSquareSub, {25, 0, 81, 196, 4, 1}, Rule::Copied},
        {"And", vekAnd, {0, 3, -7, -4, 1, IMIN}, Rule::Copied},
        {"Or", vekOr, {5, 3, 2, 10, IMAX, 1}, Rule::Copied},
        {"Xor", vekXor, {1, 0, 1, 1, 1, 1}, Rule::Neutral},
        {"Mult", vekMult, {0, 9, -14, -40, IMAX, IMIN}, Rule::Copied},
        {"Intersec", vekIntersec, {0, 3, 0, 0, 0, 0}, Rule::Neutral},
        {"Abs", [](const vekImage *a, const vekImage *) { return vekAbs(a); }, {0, 3, 7, 10, IMAX, IMIN}, Rule::Copied},
        {"Complement", [](const vekImage *a, const vekImage *) { return vekComplement(a); },
         {IMAX, IMAX - 3, IMIN + 6, IMAX - 10, 0, -1}, Rule::Copied},
        {"ComplementToAnUpperBound", [](const vekImage *a, const vekImage *) { return vekComplementToAnUpperBound(a, 5); },
         {5, 2, 12, 0, 0, 0}, Rule::Copied},
        {"ReLUImage", [](const vekImage *a, const vekImage *) { return vekReLUImage(a); }, {0, 3, 0, 10, IMAX, 0}, Rule::Copied},
        {"Binarize", [](const vekImage *a, const vekImage *) { return vekBinarize(a); }, {0, 1, 1, 1, 1, 1}, Rule::Neutral},
        {"MultByIntScalar", [](const vekImage *a, const vekImage *) { return vekMultByIntScalar(a, 3); },
         {0, 9, -21, 30, IMAX - 2, IMIN}, Rule::Neutral},
        {"AddValue", [](const vekImage *a, const vekImage *) { return vekAddValue(a, 2); },
         {2, 5, -5, 12, IMIN + 1, IMIN + 2}, Rule::Copied},
        {"AddScalar", [](const vekImage *a, const vekImage *) { return vekAddScalar(a, -2); },
         {-2, 1, -9, 8, IMAX - 2, IMAX - 1}, Rule::Copied},
        {"BinaryFrom1To255", [](const vekImage *a, const vekImage *) { return vekBinaryFrom1To255(a); },
         {0, 255, 255, 255, 255, 255}, Rule::Grey},
        {"BinaryFrom255To1", [](const vekImage *a, const vekImage *) { return vekBinaryFrom255To1(a); },
         {0, 1, 1, 1, 1, 1}, Rule::Grey},
    };
}

// A coloured copy of the values with distinct chroma and voxel sizes other than 1.
vekImage *colourOf(int xs, int ys, const std::vector<int> &values) {
    vekImage *img = imageOf(xs, ys, 1, values);
    // The planes have to exist before the loop below can write to them.
    vekSetCbCr(img, 0);
    for (int p = 0; p < img->n; p++) {
        // Cb rises from 10 while Cr falls from 90, so a swapped plane or a shifted voxel shows up
        // in a comparison.
        img->Cb[p] = static_cast<unsigned short>(10 + p);
        img->Cr[p] = static_cast<unsigned short>(90 - p);
    }
    img->dx = 0.5f;
    img->dy = 2.0f;
    img->dz = 3.0f;
    return img;
}

// An absent plane becomes an empty vector, so comparing it with expected chroma fails the check
// instead of reading through a null pointer.
std::vector<int> planeOf(const unsigned short *plane, int n) {
    return plane == nullptr ? std::vector<int>{} : std::vector<int>(plane, plane + n);
}

} // namespace

// Runs the whole table twice per row. The grey pass compares with the literals; the coloured pass
// compares with the same operation on a grey twin, so the table needs no second set of expected
// values.
TEST(ImageMath, EveryOperationOnGreyAndColourFixtures) {
    ImageHolder a(imageOf(3, 2, 1, kA)), b(imageOf(3, 2, 1, kB));
    // Changed on the first operand alone, so the voxel size check below shows that the result
    // follows a and not b.
    a->dx = 0.25f;
    // Small values give the colour fixture a bit depth of 8, so its neutral chroma is 128.
    const std::vector<int> small = {0, 3, 7, 10, 200, 255};
    // ca and ga hold the same values and differ in chroma, alpha and voxel sizes, which makes ga
    // the reference for the values of ca.
    ImageHolder ca(colourOf(3, 2, small)), ga(imageOf(3, 2, 1, small));
    vekSetAlpha(ca.get(), 9); // never carried over
    for (const OpCase &c : opCases()) {
        SCOPED_TRACE(c.name);
        ImageHolder grey(c.op(a.get(), b.get()));
        EXPECT_EQ(valuesOf(grey.get()), c.expected);
        EXPECT_EQ(voxelSizesOf(grey.get()), voxelSizesOf(a.get()));
        EXPECT_EQ(grey->Cb, nullptr);
        EXPECT_EQ(grey->Cr, nullptr);
        EXPECT_EQ(valuesOf(a.get()), kA); // inputs unchanged

        // The colour rule depends on the first image only; val is computed as for grey images.
        ImageHolder expectVal(c.op(ga.get(), b.get()));
        // The second operand stays grey here, so any chroma in the result has to stem from the
        // first one or from the neutral value.
        ImageHolder colour(c.op(ca.get(), b.get()));
        EXPECT_EQ(valuesOf(colour.get()), valuesOf(expectVal.get()));
        EXPECT_EQ(voxelSizesOf(colour.get()), std::vector<float>({0.5f, 2.0f, 3.0f}));
        EXPECT_EQ(colour->alpha, nullptr);
        // A grey result has no planes to compare, so the row ends here.
        if (c.rule == Rule::Grey) {
            EXPECT_FALSE(vekIsColorImage(colour.get()));
            continue;
        }
        // A failed ASSERT leaves the whole test, so later rows of the table are then not run.
        ASSERT_TRUE(vekIsColorImage(colour.get()));
        if (c.rule == Rule::Copied) {
            EXPECT_EQ(planeOf(colour->Cb, 6), planeOf(ca->Cb, 6));
            EXPECT_EQ(planeOf(colour->Cr, 6), planeOf(ca->Cr, 6));
        } else {
            // 128 is expected even where the result's range differs from the input's:
            // MultByIntScalar turns 255 into 765 and Binarize leaves at most 1.
            EXPECT_EQ(planeOf(colour->Cb, 6), std::vector<int>(6, 128));
            EXPECT_EQ(planeOf(colour->Cr, 6), std::vector<int>(6, 128));
        }
    }
}

TEST(ImageMath, DocumentedSmallCases) {
    ImageHolder zero(imageOf(2, 1, 1, {0, 0})), five(imageOf(2, 1, 1, {5, 5}));
    // Four ways to treat 0 - 5: keep the sign, clamp at 0, take the magnitude, or square it.
    const std::vector<std::pair<std::function<vekImage *(const vekImage *, const vekImage *)>, int>> diffs = {
        {vekSub, -5}, {vekSubReLU, 0}, {vekAbsSub, 5}, {vekSquareSub, 25}};
    for (const auto &[op, value] : diffs) {
        ImageHolder r(op(zero.get(), five.get()));
        EXPECT_EQ(valuesOf(r.get()), std::vector<int>(2, value));
    }
    ImageHolder v(imageOf(3, 1, 1, {0, 3, 10}));
    // The complement is taken from the image's own maximum, 10, so 3 becomes 7. With the bound 5
    // the voxel 10 would give -5 and is clamped to 0.
    ImageHolder comp(vekComplement(v.get())), upper(vekComplementToAnUpperBound(v.get(), 5));
    EXPECT_EQ(valuesOf(comp.get()), std::vector<int>({10, 7, 0}));
    EXPECT_EQ(valuesOf(upper.get()), std::vector<int>({5, 2, 0}));
    // Binary images: intersection, union, difference.
    ImageHolder p(imageOf(4, 1, 1, {0, 0, 1, 1})), q(imageOf(4, 1, 1, {0, 1, 0, 1}));
    ImageHolder andi(vekAnd(p.get(), q.get())), ori(vekOr(p.get(), q.get())), xori(vekXor(p.get(), q.get()));
    EXPECT_EQ(valuesOf(andi.get()), std::vector<int>({0, 0, 0, 1}));
    EXPECT_EQ(valuesOf(ori.get()), std::vector<int>({0, 1, 1, 1}));
    EXPECT_EQ(valuesOf(xori.get()), std::vector<int>({0, 1, 1, 0}));
    // The second holder reads the first, which works because declarators in one statement are
    // initialised from left to right. The pair forms a round trip back to q.
    ImageHolder to255(vekBinaryFrom1To255(q.get())), to1(vekBinaryFrom255To1(to255.get()));
    EXPECT_EQ(valuesOf(to255.get()), std::vector<int>({0, 255, 0, 255}));
    EXPECT_EQ(valuesOf(to1.get()), valuesOf(q.get()));
}

TEST(ImageMath, TwoImageOperationsRefuseOtherDomains) {
    // Both domains hold six voxels, so comparing voxel counts would not tell them apart; the sizes
    // have to be compared axis by axis.
    ImageHolder a(vekCreateImage(3, 2, 1)), b(vekCreateImage(2, 3, 1));
    FImageHolder f(vekCreateFImage(2, 3, 1));
    // The string is also the prefix expected in the message, so it has to match the function
    // called in the lambda exactly. The lambdas capture the holders by reference and therefore
    // must not outlive them.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"vekAdd", [&] { vekAdd(a.get(), b.get()); }},
        {"vekSub", [&] { vekSub(a.get(), b.get()); }},
        {"vekSubReLU", [&] { vekSubReLU(a.get(), b.get()); }},
        {"vekAbsSub", [&] { vekAbsSub(a.get(), b.get()); }},
        {"vekSquareSub", [&] { vekSquareSub(a.get(), b.get()); }},
        {"vekAnd", [&] { vekAnd(a.get(), b.get()); }},
        {"vekOr", [&] { vekOr(a.get(), b.get()); }},
        {"vekXor", [&] { vekXor(a.get(), b.get()); }},
        {"vekMult", [&] { vekMult(a.get(), b.get()); }},
        {"vekIntersec", [&] { vekIntersec(a.get(), b.get()); }},
        {"vekMask", [&] { vekMask(a.get(), b.get()); }},
        {"vekObjectMask", [&] { vekObjectMask(a.get(), b.get(), 1); }},
        {"vekAddValueInRegion", [&] { vekAddValueInRegion(a.get(), 1, b.get()); }},
        {"vekAddInPlace", [&] { vekAddInPlace(a.get(), b.get()); }},
        {"vekImageLinearCombination", [&] { vekImageLinearCombination(a.get(), b.get(), 0.5); }},
        {"vekMultByFImage", [&] { vekMultByFImage(a.get(), f.get()); }},
        {"vekMeanValue", [&] { vekMeanValue(a.get(), b.get()); }},
        {"vekModeValue", [&] { vekModeValue(a.get(), b.get()); }},
        {"vekMeanValueInRegions", [&] { vekMeanValueInRegions(a.get(), b.get()); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fatalOf(call), name + ": Images with different domains:\nimg1 (xsize, ysize, zsize): (3, 2, 1)\n"
                                       "img2 (xsize, ysize, zsize): (2, 3, 1)\n");
    }
}

TEST(ImageMath, InPlaceAdditions) {
    ImageHolder a(colourOf(2, 1, {1, IMAX})), b(imageOf(2, 1, 1, {2, 1}));
    // The source comes first and the destination second: a receives 1 + 2 = 3 and INT_MAX + 1,
    // which wraps to INT_MIN. The chroma of the destination stays as it was.
    vekAddInPlace(b.get(), a.get());
    EXPECT_EQ(valuesOf(a.get()), std::vector<int>({3, IMIN}));
    EXPECT_EQ(planeOf(a->Cb, 2), std::vector<int>({10, 11}));
    // The destination may be the source: its values double.
    vekAddInPlace(b.get(), b.get());
    EXPECT_EQ(valuesOf(b.get()), std::vector<int>({4, 2}));
    // No clamping at 0 takes place: 4 - 5 stays -1 and 2 - 5 stays -3.
    vekAddScalarInPlace(b.get(), -5);
    EXPECT_EQ(valuesOf(b.get()), std::vector<int>({-1, -3}));
}

// The warning depends on the sign of the constant, not on the result: {1, 2} plus -1 gives {0, 1},
// with nothing negative, and still warns. A constant of 0 prints nothing.
TEST(ImageMath, NegativeConstantsWarn) {
    ImageHolder a(imageOf(2, 1, 1, {1, 2})), mask(imageOf(2, 1, 1, {0, 1}));
    ImageHolder r1, r2;
    EXPECT_EQ(stdoutOf([&] { r1.reset(vekAddValue(a.get(), -1)); }),
              "\nWarning in vekAddValue: \nResulting image may have negative values\n");
    EXPECT_EQ(stdoutOf([&] { r2.reset(vekAddValueInRegion(a.get(), -1, mask.get())); }),
              "\nWarning in vekAddValueInRegion: \nResulting image may have negative values\n");
    EXPECT_EQ(stdoutOf([&] { ImageHolder r(vekAddValue(a.get(), 0)); }), "");
    EXPECT_EQ(valuesOf(r2.get()), std::vector<int>({0, 1}));
}

TEST(ImageMath, MasksKeepChromaInsideAndNeutralOutside) {
    ImageHolder img(colourOf(4, 1, {10, 20, 30, 40})), mask(imageOf(4, 1, 1, {0, 1, 2, 0}));
    // Any nonzero mask value selects, so voxels 1 and 2 keep their value and chroma. The other two
    // become 0 with the neutral 128.
    ImageHolder m(vekMask(img.get(), mask.get()));
    EXPECT_EQ(valuesOf(m.get()), std::vector<int>({0, 20, 30, 0}));
    EXPECT_EQ(planeOf(m->Cb, 4), std::vector<int>({128, 11, 12, 128}));
    EXPECT_EQ(planeOf(m->Cr, 4), std::vector<int>({128, 89, 88, 128}));
    EXPECT_EQ(voxelSizesOf(m.get()), voxelSizesOf(img.get()));
    // Here the mask must equal the given label, so voxel 1 with mask value 1 drops out and voxel 2
    // remains.
    ImageHolder o(vekObjectMask(img.get(), mask.get(), 2));
    EXPECT_EQ(valuesOf(o.get()), std::vector<int>({0, 0, 30, 0}));
    EXPECT_EQ(planeOf(o->Cb, 4), std::vector<int>({128, 128, 12, 128}));
    // Outside the region the value is 0, not the input value.
    ImageHolder r(vekAddValueInRegion(img.get(), 5, mask.get()));
    EXPECT_EQ(valuesOf(r.get()), std::vector<int>({0, 25, 35, 0}));
    EXPECT_EQ(planeOf(r->Cr, 4), std::vector<int>({128, 89, 88, 128}));
}

TEST(ImageMath, FloatResults) {
    ImageHolder img(imageOf(2, 2, 1, {-4, 0, 9, 2}));
    img->dx = 0.5f;
    FImageHolder s(vekSQRT(img.get()));
    // The root of -4 is NaN, which compares unequal even to itself, so it is tested apart and the
    // vector comparison starts at index 1.
    EXPECT_TRUE(std::isnan(s->val[0]));
    EXPECT_EQ(std::vector<float>(s->val + 1, s->val + 4), std::vector<float>({0.0f, 3.0f, std::sqrt(2.0f)}));
    EXPECT_EQ(voxelSizesOf(s.get()), voxelSizesOf(img.get()));
    FImageHolder fs(vekFSQRT(s.get()));
    EXPECT_FLOAT_EQ(fs->val[2], std::sqrt(3.0f));
    EXPECT_EQ(voxelSizesOf(fs.get()), voxelSizesOf(img.get()));

    FImageHolder k(vekMultByScalar(img.get(), 0.5f));
    EXPECT_EQ(valuesOf(k.get()), std::vector<float>({-2.0f, 0.0f, 4.5f, 1.0f}));
    // Unlike the square roots, this result does not take over the 0.5 of the input; its voxel
    // sizes are all 1.
    EXPECT_EQ(voxelSizesOf(k.get()), std::vector<float>({1.0f, 1.0f, 1.0f}));
    FImageHolder m(vekMultByFImage(img.get(), k.get()));
    EXPECT_EQ(valuesOf(m.get()), std::vector<float>({8.0f, 0.0f, 40.5f, 2.0f}));

    ImageHolder colour(colourOf(2, 1, {4, 16}));
    FImageHolder cs;
    // Chroma has no place in the float result, so a coloured input is announced on stdout and its
    // values are still converted.
    EXPECT_EQ(stdoutOf([&] { cs.reset(vekSQRT(colour.get())); }),
              "\nWarning in vekSQRT: \nThe color components are being lost\n");
    EXPECT_EQ(valuesOf(cs.get()), std::vector<float>({2.0f, 4.0f}));
}

TEST(ImageMath, RoundingHalvesAwayFromZero) {
    // Covers both signs of a half, values just short of one, a value beyond the int range, which
    // saturates at INT_MAX, and NaN, which becomes 0.
    FImageHolder f(vek::test::fimageOf(3, 2, 1, {2.5f, -2.5f, 2.49f, -0.4f, 3e10f, NAN}));
    f->dz = 4.0f;
    ImageHolder r(vekRoundFImage(f.get()));
    EXPECT_EQ(valuesOf(r.get()), std::vector<int>({3, -3, 2, 0, IMAX, 0}));
    EXPECT_EQ(voxelSizesOf(r.get()), std::vector<float>({1.0f, 1.0f, 4.0f}));
}

TEST(ImageMath, LinearCombination) {
    ImageHolder a(imageOf(3, 1, 1, {1, -1, 7})), b(imageOf(3, 1, 1, {2, -2, 7}));
    ImageHolder half;
    // The weight belongs to the first image and its remainder to the second: 0.5 * 1 + 0.5 * 2 =
    // 1.5 rounds to 2, and -1.5 to -2. Both maxima are 7, so the warning names the minima alone.
    const std::string warn = stdoutOf([&] { half.reset(vekImageLinearCombination(a.get(), b.get(), 0.5)); });
    EXPECT_EQ(valuesOf(half.get()), std::vector<int>({2, -2, 7}));
    EXPECT_EQ(warn, "\nWarning in vekImageLinearCombination: \nMinimum values of input images differ (-1 vs -2)!\n"
                    "Normalize the images first\n");
    ImageHolder one(vekImageLinearCombination(a.get(), b.get(), 1.0));
    EXPECT_EQ(valuesOf(one.get()), valuesOf(a.get()));

    // Colour: both coloured mix their chroma; one coloured passes its own on.
    ImageHolder ca(colourOf(2, 1, {10, 20})), cb(colourOf(2, 1, {10, 20})), g(imageOf(2, 1, 1, {30, 40}));
    // The Cb planes are now {10, 11} and {20, 11}, so an even mix gives {15, 11}. The changed dx
    // shows that voxel sizes come from the first image.
    cb->Cb[0] = 20;
    cb->dx = 7.0f;
    ImageHolder both(vekImageLinearCombination(ca.get(), cb.get(), 0.5));
    EXPECT_EQ(planeOf(both->Cb, 2), std::vector<int>({15, 11}));
    EXPECT_EQ(voxelSizesOf(both.get()), voxelSizesOf(ca.get()));
    ImageHolder second;
    // The minima differ too (30 vs 10), so the maximum line is searched for within the output
    // rather than compared with all of it.
    EXPECT_NE(stdoutOf([&] { second.reset(vekImageLinearCombination(g.get(), cb.get(), 0.5)); })
                  .find("Maximum values of input images differ (40 vs 20)!\nNormalize the images first"),
              std::string::npos);
    EXPECT_EQ(planeOf(second->Cb, 2), planeOf(cb->Cb, 2));
    EXPECT_EQ(valuesOf(second.get()), std::vector<int>({20, 30}));
    ImageHolder grey;
    grey.reset(vekImageLinearCombination(g.get(), g.get(), 0.25));
    EXPECT_FALSE(vekIsColorImage(grey.get()));
}

TEST(ImageMath, MeanAndMode) {
    ImageHolder img(imageOf(4, 1, 1, {1, 1, 2, 2})), none(vekCreateImage(4, 1, 1)), some(imageOf(4, 1, 1, {0, 0, 1, 1}));
    // A null mask selects the whole image: 6 / 4 = 1.5. The mask some leaves the two voxels of
    // value 2, and a mask of zeros gives 0 rather than a division by zero.
    EXPECT_FLOAT_EQ(vekMeanValue(img.get(), nullptr), 1.5f);
    EXPECT_FLOAT_EQ(vekMeanValue(img.get(), some.get()), 2.0f);
    EXPECT_FLOAT_EQ(vekMeanValue(img.get(), none.get()), 0.0f);
    EXPECT_EQ(vekModeValue(img.get(), nullptr), 1); // ties go to the smallest value
    EXPECT_EQ(vekModeValue(img.get(), some.get()), 2);
    EXPECT_EQ(vekModeValue(none.get(), nullptr), 0);
    ImageHolder zeros(imageOf(4, 1, 1, {0, 5, 0, 5}));
    EXPECT_EQ(vekModeValue(zeros.get(), none.get()), 0); // nothing selected
    // Negative values have no counter and are not counted.
    ImageHolder neg(imageOf(5, 1, 1, {-3, -3, -3, 4, 2}));
    // The three voxels of -3 would win if counted. Among the rest, 4 and 2 occur once each and the
    // tie goes to 2.
    EXPECT_EQ(vekModeValue(neg.get(), nullptr), 2);
}

TEST(ImageMath, PerLabelMeansAndDeviations) {
    ImageHolder img(imageOf(6, 1, 1, {4, 6, 5, 5, 5, 9})), label(imageOf(6, 1, 1, {1, 1, 3, 3, 3, 0}));
    vekFloatArray *mean = vekMeanValueInRegions(img.get(), label.get());
    // The array is indexed by label and reaches up to the largest one, 3. Label 0 counts as a
    // region of its own (9), and label 2, which has no voxel, gets 0.
    EXPECT_EQ(std::vector<float>(mean->val, mean->val + mean->n), std::vector<float>({9.0f, 5.0f, 0.0f, 5.0f}));
    vekDestroyFloatArray(&mean);

    // Rows are labels, with the mean and then the deviation as columns, both divided by the last
    // argument. Label 1 holds 4 and 6: mean 5 gives 2.5, and deviation 1, taken over n and not n -
    // 1, gives 0.5.
    vekMatrix *M = vekMeanStdevValuesInRegions(img.get(), label.get(), 2.0f);
    ASSERT_EQ(M->nrows, 4);
    ASSERT_EQ(M->ncols, 2);
    EXPECT_FLOAT_EQ(M->val[M->tbrow[1]], 2.5f);
    EXPECT_FLOAT_EQ(M->val[M->tbrow[1] + 1], 0.5f);
    EXPECT_EQ(std::vector<float>(M->val + M->tbrow[2], M->val + M->tbrow[2] + 2), std::vector<float>({0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(M->val[M->tbrow[3]], 2.5f);
    EXPECT_FLOAT_EQ(M->val[M->tbrow[3] + 1], 0.0f);
    vekDestroyMatrix(&M);

    ImageHolder negative(imageOf(6, 1, 1, {1, 1, -2, 3, 3, 0}));
    EXPECT_EQ(fatalOf([&] { vekMeanValueInRegions(img.get(), negative.get()); }),
              "vekMeanValueInRegions: Invalid negative label: -2");
    EXPECT_EQ(fatalOf([&] { vekMeanStdevValuesInRegions(img.get(), negative.get(), 1.0f); }),
              "vekMeanStdevValuesInRegions: Invalid negative label: -2");
    // Changed last because the calls above need both images to agree in voxel size.
    label->dx = 2.0f;
    EXPECT_NE(fatalOf([&] { vekMeanValueInRegions(img.get(), label.get()); }).find("different Voxel Sizes"),
              std::string::npos);
}

TEST(ImageMathDeathTest, DomainMismatchEndsTheProcess) {
    ImageHolder a(vekCreateImage(2, 2, 1)), b(vekCreateImage(3, 2, 1));
    // EXPECT_EXIT runs the call in a child process, so the exit status 255 can be observed without
    // ending the test run; the text is matched against its stderr.
    EXPECT_EXIT(vekAdd(a.get(), b.get()), ::testing::ExitedWithCode(255), "vekAdd");
}

} // namespace image_math
