/*
 * Checks image rescaling (linear, nearest neighbour and shape-based) and the samplers that read a
 * value at a real-valued point. Most expectations are either small hand-computed fixtures or
 * equalities between two routes to the same result, such as one call against a chain of
 * single-axis calls, or a colour plane against a grey image holding it. Helpers build reproducible
 * inputs and return raw pointers, which the tests hand to holders that release them. Failing calls
 * are run through fatalOf and compared by their whole message, so changing a message's wording or
 * the order of the checks breaks these tests.
 */
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekGeometric.h"
#include "vekInterpolation.h"
#include "vek_test.hpp"

namespace interpolation {

using vek::test::fatalOf;
using vek::test::FImageHolder;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::MImageHolder;
using vek::test::sizesOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

namespace {

// A reproducible pseudo-random 8-bit image, with voxel sizes (1, 2, 3).
vekImage *noiseImage(int xs, int ys, int zs, unsigned seed = 7) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    unsigned s = seed;
    for (int p = 0; p < img->n; p++) {
        // Unsigned arithmetic wraps without undefined behaviour, so a given seed yields the same
        // sequence on each run. Bits 16 to 23 are taken as the value, which keeps it in 0..255;
        // colourOf depends on that range.
        s = s * 1103515245u + 12345u;
        img->val[p] = static_cast<int>((s >> 16) & 255u);
    }
    // Three different voxel sizes let a test notice when one axis is scaled or copied in place of
    // another.
    img->dx = 1.0f;
    img->dy = 2.0f;
    img->dz = 3.0f;
    return img;
}

// Adds chroma to the image it is given and returns the same pointer, so a call can be nested
// inside a holder's constructor without creating a second owner. The values must lie in 0..255: a
// value of 100 gives Cb = 300 % 256 = 44 and Cr = 155, while a value above 255 would wrap Cr round
// in the unsigned short.
vekImage *colourOf(vekImage *img) {
    vekSetCbCr(img, 0);
    for (int p = 0; p < img->n; p++) {
        img->Cb[p] = static_cast<unsigned short>((img->val[p] * 3) % 256);
        img->Cr[p] = static_cast<unsigned short>(255 - img->val[p]);
    }
    return img;
}

// Widens the plane to int so that it can be compared directly with the vector valuesOf returns for
// a grey image. The plane must hold at least n entries.
std::vector<int> planeOf(const unsigned short *v, int n) { return std::vector<int>(v, v + n); }

// A grey image holding the given chroma plane as values, with img's geometry.
vekImage *planeImage(const vekImage *img, const unsigned short *plane) {
    vekImage *out = vekCreateImage(img->xsize, img->ysize, img->zsize);
    for (int p = 0; p < img->n; p++) out->val[p] = plane[p];
    // Without the voxel sizes the copy would match the source only in its pixels, not in its
    // geometry.
    out->dx = img->dx;
    out->dy = img->dy;
    out->dz = img->dz;
    return out;
}

// Copies the values only. The voxel sizes stay as vekCreateFImage sets them, so a float result
// should not be compared with the (1, 2, 3) geometry of a noise image. The caller owns the new
// image.
vekFImage *floatCopy(const vekImage *img) {
    vekFImage *f = vekCreateFImage(img->xsize, img->ysize, img->zsize);
    for (int p = 0; p < img->n; p++) f->val[p] = static_cast<float>(img->val[p]);
    return f;
}

} // namespace

// ---- Linear rescaling ----

TEST(Interpolation, LinearPassFixtures) {
    struct Case {
        const char *what;
        std::vector<int> in;
        int xs;
        float sx;
        std::vector<int> out;
        float dx;
    };
    // Output sample i is read at position i / sx. For {0, 3} by 2 the positions are 0, 0.5, 1 and
    // 1.5: the second gives 1.5, truncated to 1, and the last has no right neighbour, so it
    // repeats 3. For three columns by 1.5 the positions 0, 0.67, 1.33, 2 and 2.67 give 0, 20, 40,
    // 60 and 60.
    const std::vector<Case> cases = {
        {"upsampling truncates and repeats the last sample", {0, 3}, 2, 2.0f, {0, 1, 3, 3}, 0.5f},
        {"halving keeps every second sample", {10, 20, 30, 40}, 4, 0.5f, {10, 30}, 2.0f},
        {"3 columns by 1.5 give (int)(4.5 + 0.5)", {0, 30, 60}, 3, 1.5f, {0, 20, 40, 60, 60}, 1.0f / 1.5f},
        {"a factor giving (int)(0.5 + 0.5) keeps one sample", {5, 7}, 2, 0.25f, {5}, 4.0f},
    };
    for (const Case &c : cases) {
        ImageHolder img(imageOf(c.xs, 1, 1, c.in));
        ImageHolder out(vekInterp2D(img.get(), c.sx, 1.0f));
        EXPECT_EQ(valuesOf(out.get()), c.out) << c.what;
        EXPECT_EQ(out->ysize, 1) << c.what;
        // The voxel size is divided by the factor, so the physical extent stays about the same:
        // doubling the samples halves dx.
        EXPECT_FLOAT_EQ(out->dx, c.dx) << c.what;
        EXPECT_FLOAT_EQ(out->dy, 1.0f) << c.what;
    }
    // Along y the same samples, with dy divided and dx kept.
    ImageHolder col(imageOf(1, 2, 1, {0, 3}));
    ImageHolder up(vekInterp2D(col.get(), 1.0f, 2.0f));
    EXPECT_EQ(valuesOf(up.get()), std::vector<int>({0, 1, 3, 3}));
    EXPECT_EQ(voxelSizesOf(up.get()), std::vector<float>({1.0f, 0.5f, 1.0f}));

    // Sizes are requested as factors: a 10 x 10 image resized to (20, 5, 7) is 20 x 5 (planar).
    ImageHolder ten(noiseImage(10, 10, 1));
    ImageHolder resized(vekResizeImage(ten.get(), 20, 5, 7));
    EXPECT_EQ(sizesOf(resized.get()), std::vector<int>({20, 5, 1}));
    // The requested sizes become the factors 9 / 6 = 1.5, 1 and 2 / 4 = 0.5; unlike the planar
    // case above, the third size counts here.
    ImageHolder vol(noiseImage(6, 5, 4));
    ImageHolder resizedVol(vekResizeImage(vol.get(), 9, 5, 2));
    EXPECT_EQ(sizesOf(resizedVol.get()), std::vector<int>({9, 5, 2}));
}

TEST(Interpolation, EqualNeighboursGiveTheirOwnValue) {
    // 206 (1 - w) in double plus 206 w in float falls just below 206 for some w; clamped to the
    // pair, every sample of a constant image keeps the constant, in every pass and variant.
    ImageHolder flat(imageOf(37, 23, 1, std::vector<int>(37 * 23, 206)));
    // Fractional factors spread the sample positions over many different weights, which is what
    // could push a result just under 206 and truncate it to 205.
    ImageHolder up(vekInterp2D(flat.get(), 1.7f, 2.3f));
    for (int v : valuesOf(up.get())) ASSERT_EQ(v, 206);
    ImageHolder vol(imageOf(9, 8, 7, std::vector<int>(9 * 8 * 7, 206)));
    ImageHolder upVol(vekInterp(vol.get(), 1.7f, 1.3f, 2.9f));
    for (int v : valuesOf(upVol.get())) ASSERT_EQ(v, 206);
    // The float variant does not truncate, so it is held to exact equality rather than to a
    // tolerance.
    FImageHolder fflat(floatCopy(flat.get()));
    FImageHolder fup(vekFInterp2D(fflat.get(), 1.7f, 2.3f));
    for (float v : valuesOf(fup.get())) ASSERT_EQ(v, 206.0f);
}

TEST(Interpolation, SamplesStayBetweenTheirNeighbours) {
    // Values past float's 24 bits and at the ends of the int range: every sample lies between its
    // two input samples, equal neighbours keep their exact value, along x (row gathers, four at a
    // time and one by one) and along y (whole rows).
    const std::vector<int> row = {INT_MAX, INT_MAX, INT_MIN, INT_MIN, 16777217, 16777217, -7, 5, INT_MAX - 1, 3, 0};
    const int n = static_cast<int>(row.size());
    ImageHolder img(imageOf(n, 1, 1, row));
    ImageHolder col(imageOf(1, n, 1, row));
    for (float s : {1.7f, 2.0f, 0.9f, 3.3f}) {
        // The same samples are laid out once as a row and once as a column. The other axis has
        // length 1, so out->n is the length of the rescaled axis and one loop can check both.
        ImageHolder outs[2] = {ImageHolder(vekInterp2D(img.get(), s, 1.0f)), ImageHolder(vekInterp2D(col.get(), 1.0f, s))};
        for (const ImageHolder &out : outs) {
            ASSERT_EQ(out->n, static_cast<int>(static_cast<float>(n) * s + 0.5f));
            for (int i = 0; i < out->n; i++) {
                // Recomputes which two input samples output i lies between, dividing in float.
                // With s = 2 and i = 21, t is 10.5, so i0 is 10 and i1 is clamped from 11 to 10.
                // Both neighbours are then the last sample, and the output must equal it exactly.
                const float t = static_cast<float>(i) / s;
                const int i0 = std::min(static_cast<int>(t), n - 1), i1 = std::min(i0 + 1, n - 1);
                const int a = row[static_cast<std::size_t>(i0)], b = row[static_cast<std::size_t>(i1)];
                ASSERT_GE(out->val[i], std::min(a, b)) << s << " " << i;
                ASSERT_LE(out->val[i], std::max(a, b)) << s << " " << i;
                if (a == b) {
                    ASSERT_EQ(out->val[i], a) << s << " " << i;
                }
            }
        }
    }
}

TEST(Interpolation, ColourPlanesFollowTheValues2D) {
    ImageHolder img(colourOf(noiseImage(7, 5, 1)));
    // The alpha plane is set only to show that the planar rescaling drops it.
    vekSetAlpha(img.get(), 9);
    ImageHolder out(vekInterp2D(img.get(), 1.6f, 0.7f));
    // Cb and Cr of the result are read below, so the test has to stop here if the result is grey.
    ASSERT_TRUE(vekIsColorImage(out.get()));
    EXPECT_EQ(out->alpha, nullptr);
    // 7 x 1.6 = 11.2 gives 11 columns and 5 x 0.7 = 3.5 gives 4 rows, each size being rounded by
    // adding 0.5 and truncating.
    EXPECT_EQ(sizesOf(out.get()), std::vector<int>({11, 4, 1}));
    // Each chroma plane is rescaled exactly as a grey image holding it.
    ImageHolder cb(planeImage(img.get(), img->Cb)), cr(planeImage(img.get(), img->Cr));
    ImageHolder cbOut(vekInterp2D(cb.get(), 1.6f, 0.7f)), crOut(vekInterp2D(cr.get(), 1.6f, 0.7f));
    EXPECT_EQ(planeOf(out->Cb, out->n), valuesOf(cbOut.get()));
    EXPECT_EQ(planeOf(out->Cr, out->n), valuesOf(crOut.get()));
    // Factors (1, 1) are a copy (colour, no alpha).
    ImageHolder same(vekInterp2D(img.get(), 1.0f, 1.0f));
    EXPECT_EQ(valuesOf(same.get()), valuesOf(img.get()));
    EXPECT_EQ(planeOf(same->Cb, same->n), planeOf(img->Cb, img->n));
}

TEST(Interpolation, ColourVolumesBecomeGreyUnlessUnscaled) {
    ImageHolder img(colourOf(noiseImage(5, 4, 3)));
    vekSetAlpha(img.get(), 17);
    // Scaling one axis is enough to lose both colour and alpha. The three slices become six and dz
    // goes from 3 to 1.5, while the x and y geometry is kept.
    ImageHolder grey(vekInterp(img.get(), 1.0f, 1.0f, 2.0f));
    EXPECT_FALSE(vekIsColorImage(grey.get()));
    EXPECT_EQ(grey->alpha, nullptr);
    EXPECT_EQ(sizesOf(grey.get()), std::vector<int>({5, 4, 6}));
    EXPECT_EQ(voxelSizesOf(grey.get()), std::vector<float>({1.0f, 2.0f, 1.5f}));
    // With unit factors the volume version copies the alpha plane as well as the chroma. The null
    // check has to come before the plane is read.
    ImageHolder copy(vekInterp(img.get(), 1.0f, 1.0f, 1.0f));
    ASSERT_TRUE(vekIsColorImage(copy.get()));
    ASSERT_NE(copy->alpha, nullptr);
    EXPECT_EQ(valuesOf(copy.get()), valuesOf(img.get()));
    EXPECT_EQ(planeOf(copy->Cb, copy->n), planeOf(img->Cb, img->n));
    EXPECT_EQ(planeOf(copy->Cr, copy->n), planeOf(img->Cr, img->n));
    EXPECT_EQ(planeOf(copy->alpha, copy->n), planeOf(img->alpha, img->n));
}

TEST(Interpolation, VolumesAreChainsOfTruncatedPasses) {
    // Rescaling along several axes at once equals single-axis rescalings in the order x, y, z, for
    // every choice of rescaled axes (lines streamed from rescaled rows or slices, or read as they
    // are), integer and multiband.
    ImageHolder img(noiseImage(6, 5, 4));
    MImageHolder m(vek::test::rampMImage(6, 5, 4, 2));
    // Replaces the second band with noise in quarter steps, so the multiband comparison also
    // covers fractional values that do not follow a ramp.
    for (int p = 0; p < static_cast<int>(m->n); p++) m->val[p][1] = static_cast<float>(img->val[p]) * 0.25f;
    const float f[3] = {1.5f, 0.6f, 2.2f};
    // Bit a of the mask selects axis a, so 1 to 7 covers each non-empty choice of axes. Mask 5,
    // for example, scales x by 1.5 and z by 2.2 and leaves y alone.
    for (int mask = 1; mask < 8; mask++) {
        float s[3];
        for (int a = 0; a < 3; a++) s[a] = mask & (1 << a) ? f[a] : 1.0f;
        ImageHolder all(vekInterp(img.get(), s[0], s[1], s[2]));
        MImageHolder mall(vekMInterp(m.get(), s[0], s[1], s[2]));
        ImageHolder chain(vekCopyImage(img.get()));
        MImageHolder mchain(vekCopyMImage(m.get()));
        // The order x, y, z matters for integer images: each pass truncates its result before the
        // next one reads it, so another order can give different values.
        for (int a = 0; a < 3; a++) {
            if (s[a] == 1.0f) continue;
            float one[3] = {1.0f, 1.0f, 1.0f};
            one[a] = s[a];
            // The argument is evaluated before reset runs, so the new image is finished before the
            // holder releases the one it was computed from.
            chain.reset(vekInterp(chain.get(), one[0], one[1], one[2]));
            mchain.reset(vekMInterp(mchain.get(), one[0], one[1], one[2]));
        }
        EXPECT_EQ(sizesOf(all.get()), sizesOf(chain.get())) << mask;
        EXPECT_EQ(valuesOf(all.get()), valuesOf(chain.get())) << mask;
        EXPECT_EQ(voxelSizesOf(all.get()), voxelSizesOf(chain.get())) << mask;
        EXPECT_EQ(vek::test::valuesOf(mall.get()), vek::test::valuesOf(mchain.get())) << mask;
    }
    ImageHolder all(vekInterp(img.get(), 1.5f, 0.6f, 2.2f));
    // 6 x 1.5 = 9, 5 x 0.6 = 3, and 4 x 2.2 = 8.8 rounds to 9. The checks below divide the noise
    // image's voxel sizes 1, 2 and 3 by the same factors.
    EXPECT_EQ(sizesOf(all.get()), std::vector<int>({9, 3, 9}));
    EXPECT_FLOAT_EQ(all->dx, 1.0f / 1.5f);
    EXPECT_FLOAT_EQ(all->dy, 2.0f / 0.6f);
    EXPECT_FLOAT_EQ(all->dz, 3.0f / 2.2f);
}

TEST(Interpolation, FloatAndMultibandVariantsAgree) {
    // Two float images as the two bands of a multiband image: each band rescales exactly as its
    // float image, and an integer image of the same values stays within one below the float
    // result of a single pass (it truncates).
    const int xs = 7, ys = 6, zs = 3;
    ImageHolder a(noiseImage(xs, ys, zs, 1)), b(noiseImage(xs, ys, zs, 2));
    FImageHolder fa(floatCopy(a.get())), fb(floatCopy(b.get()));
    // Maps 0..255 to about -20..74, so the second band contains negative and fractional values and
    // differs in scale from the first.
    for (int p = 0; p < fb->n; p++) fb->val[p] = fb->val[p] * 0.37f - 20.0f;
    vekMImage *m = vekCreateMImage(xs, ys, zs, 2);
    for (int p = 0; p < fa->n; p++) {
        m->val[p][0] = fa->val[p];
        m->val[p][1] = fb->val[p];
    }
    // From here the holder owns m, which was filled through the raw pointer; it must not be
    // destroyed separately.
    MImageHolder mimg(m);
    struct Case {
        float sx, sy, sz;
    };
    // The factors cover all three axes scaled, x alone, and y with z while x stays as it is.
    for (const Case c : {Case{1.7f, 0.8f, 2.0f}, Case{0.5f, 1.0f, 1.0f}, Case{1.0f, 3.1f, 0.7f}}) {
        FImageHolder ra(vekFInterp(fa.get(), c.sx, c.sy, c.sz)), rb(vekFInterp(fb.get(), c.sx, c.sy, c.sz));
        MImageHolder rm(vekMInterp(mimg.get(), c.sx, c.sy, c.sz));
        ASSERT_EQ(sizesOf(rm.get()), sizesOf(ra.get()));
        ASSERT_EQ(rm->m, 2u);
        EXPECT_EQ(vek::test::bandOf(rm.get(), 0), valuesOf(ra.get()));
        EXPECT_EQ(vek::test::bandOf(rm.get(), 1), valuesOf(rb.get()));
        EXPECT_EQ(voxelSizesOf(rm.get()), voxelSizesOf(ra.get()));
    }
    // Only x is scaled, because with several passes the truncation losses could add up to more
    // than one. The noise values are not negative, so truncation can only lower them: a float
    // result of 41.8 becomes 41, and 41 <= 41.8 <= 42 holds.
    ImageHolder one(vekInterp(a.get(), 1.7f, 1.0f, 1.0f));
    FImageHolder fone(vekFInterp(fa.get(), 1.7f, 1.0f, 1.0f));
    for (int p = 0; p < one->n; p++) {
        ASSERT_LE(static_cast<float>(one->val[p]), fone->val[p]);
        ASSERT_GE(static_cast<float>(one->val[p]) + 1.0f, fone->val[p]);
    }
    // Planar variants: the multiband 2-D rescaling of one band equals the float one.
    FImageHolder f2(floatCopy(ImageHolder(noiseImage(9, 4, 1)).get()));
    vekMImage *m2 = vekCreateMImage(9, 4, 1, 1);
    for (int p = 0; p < f2->n; p++) m2->val[p][0] = f2->val[p];
    MImageHolder mimg2(m2);
    FImageHolder rf(vekFInterp2D(f2.get(), 0.6f, 1.9f));
    MImageHolder rm2(vekMInterp2D(mimg2.get(), 0.6f, 1.9f));
    EXPECT_EQ(vek::test::bandOf(rm2.get(), 0), valuesOf(rf.get()));
    // The factors are 5 / 9 and 8 / 4 = 2; the depth of 3 is ignored because the image is planar.
    MImageHolder resized(vekResizeMImage(mimg2.get(), 5, 8, 3));
    EXPECT_EQ(sizesOf(resized.get()), std::vector<int>({5, 8, 1}));
}

TEST(Interpolation, InputsStayAndThreadCountsAgree) {
    ImageHolder img(noiseImage(64, 48, 40));
    const std::vector<int> before = valuesOf(img.get());
    // The OpenMP thread count outlives this test, so it is saved here and put back once the images
    // are computed. Nothing in between is an ASSERT, which would return early and leave the
    // following tests running with a changed count.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    ImageHolder one(vekInterp(img.get(), 1.3f, 0.7f, 1.9f));
    ImageHolder nearOne(vekInterpByNearestNeighbor(img.get(), 1.3f, 0.7f, 1.9f));
    omp_set_num_threads(4);
    ImageHolder four(vekInterp(img.get(), 1.3f, 0.7f, 1.9f));
    ImageHolder nearFour(vekInterpByNearestNeighbor(img.get(), 1.3f, 0.7f, 1.9f));
    omp_set_num_threads(threads);
    // Equality is exact: how lines are divided among threads must not influence a single value.
    // The last check shows that the input was only read.
    EXPECT_EQ(valuesOf(one.get()), valuesOf(four.get()));
    EXPECT_EQ(valuesOf(nearOne.get()), valuesOf(nearFour.get()));
    EXPECT_EQ(valuesOf(img.get()), before);
}

// ---- Nearest neighbour ----

TEST(Interpolation, NearestNeighbourFixtures) {
    ImageHolder row(imageOf(3, 1, 1, {10, 20, 30}));
    ImageHolder up(vekInterpByNearestNeighbor(row.get(), 2.0f, 1.0f, 1.0f));
    // The positions i / 2 are 0, 0.5, 1, 1.5, 2 and 2.5, rounded half up to 0, 1, 1, 2, 2 and 3;
    // the final 3 is clamped to the last sample, index 2.
    EXPECT_EQ(valuesOf(up.get()), std::vector<int>({10, 20, 20, 30, 30, 30}));
    EXPECT_FLOAT_EQ(up->dx, 0.5f);

    // Every axis picks min(N - 1, round(i / s)); colour planes follow, alpha does not.
    ImageHolder img(colourOf(noiseImage(5, 4, 3)));
    vekSetAlpha(img.get(), 3);
    const float sx = 1.5f, sy = 0.6f, sz = 2.0f;
    ImageHolder out(vekInterpByNearestNeighbor(img.get(), sx, sy, sz));
    ASSERT_EQ(sizesOf(out.get()), std::vector<int>({8, 2, 6}));
    ASSERT_TRUE(vekIsColorImage(out.get()));
    EXPECT_EQ(out->alpha, nullptr);
    EXPECT_EQ(voxelSizesOf(out.get()), std::vector<float>({1.0f / sx, 2.0f / sy, 3.0f / sz}));
    // Works out the expected source index independently. The division is done in float and the 0.5
    // added in double, because a float sum could round a position just below a half up to the next
    // index. With i = 7, s = 1.5 and n = 5, 4.67 + 0.5 truncates to 5 and is clamped to 4.
    auto pick = [](int i, float s, int n) {
        return std::min(n - 1, static_cast<int>(static_cast<double>(static_cast<float>(i) / s) + 0.5));
    };
    for (int z = 0; z < out->zsize; z++)
        for (int y = 0; y < out->ysize; y++)
            for (int x = 0; x < out->xsize; x++) {
                const int q = vekGetVoxelIndex(out.get(), {x, y, z, 0});
                const int p = vekGetVoxelIndex(img.get(), {pick(x, sx, 5), pick(y, sy, 4), pick(z, sz, 3), 0});
                ASSERT_EQ(out->val[q], img->val[p]);
                ASSERT_EQ(out->Cb[q], img->Cb[p]);
                ASSERT_EQ(out->Cr[q], img->Cr[p]);
            }

    // The planar version reads slice 0 and leaves dz at 1.
    ImageHolder planar(vekInterp2DByNearestNeighbor(img.get(), 2.0f, 1.0f));
    EXPECT_EQ(sizesOf(planar.get()), std::vector<int>({10, 4, 1}));
    EXPECT_EQ(voxelSizesOf(planar.get()), std::vector<float>({0.5f, 2.0f, 1.0f}));
    // Column 9 maps to 9 / 2 = 4.5, which rounds to 5 and is clamped to the last column, 4.
    EXPECT_EQ(planar->val[vekGetVoxelIndex(planar.get(), {9, 3, 0, 0})], img->val[vekGetVoxelIndex(img.get(), {4, 3, 0, 0})]);
    // Unit factors copy.
    ImageHolder copy(vekInterpByNearestNeighbor(img.get(), 1.0f, 1.0f, 1.0f));
    EXPECT_EQ(valuesOf(copy.get()), valuesOf(img.get()));
}

// ---- Shape-based ----

namespace {

int countOf(const vekImage *img, int label) {
    int n = 0;
    for (int p = 0; p < img->n; p++) n += img->val[p] == label;
    return n;
}

// Sets the pixels within r of the centre, boundary included, and leaves the others untouched. With
// no image passed it creates one that the caller owns. Otherwise it draws into the given image,
// which must be at least side x side, and returns that pointer with its ownership unchanged. Where
// disks overlap, the one drawn later replaces the earlier label.
vekImage *diskImage(int side, float cx, float cy, float r, int label, vekImage *into = nullptr) {
    vekImage *img = into != nullptr ? into : vekCreateImage(side, side, 1);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) vekImgVal(img, x, y, 0) = label;
    return img;
}

} // namespace

TEST(Interpolation, ShapeBasedRescalingGrowsShapes) {
    ImageHolder disk(diskImage(32, 15.0f, 16.0f, 6.0f, 1));
    disk->dx = 1.0f;
    disk->dy = 2.0f;
    ImageHolder up(vekShapeBasedInterp2D(disk.get(), 2.0f, 2.0f));
    EXPECT_EQ(sizesOf(up.get()), std::vector<int>({64, 64, 1}));
    EXPECT_EQ(voxelSizesOf(up.get()), std::vector<float>({0.5f, 1.0f, 1.0f}));
    // About four times the area: the radius about doubles.
    const double ratio = static_cast<double>(countOf(up.get(), 1)) / countOf(disk.get(), 1);
    // The tolerance is needed because a disk made of whole pixels only approximates its area, so
    // the count does not grow by exactly 4.
    EXPECT_NEAR(ratio, 4.0, 0.4);
    for (int v : valuesOf(up.get())) ASSERT_TRUE(v == 0 || v == 1);

    // Overlapping objects: the larger label is inserted last and wins.
    ImageHolder two(diskImage(32, 10.0f, 16.0f, 6.0f, 2));
    // The disks have centres 9 apart and radii of 6, so they overlap. Label 1 is drawn second and
    // owns the shared pixels in the input.
    diskImage(32, 19.0f, 16.0f, 6.0f, 1, two.get());
    ImageHolder twoUp(vekShapeBasedInterp2D(two.get(), 2.0f, 2.0f));
    // Output (29, 32) corresponds to about (14.5, 16) in the input, where the pixels carry label
    // 1. Getting 2 here shows that the overlap is decided by label order after rescaling, not by
    // copying the input's label.
    EXPECT_EQ(vekImgVal(twoUp.get(), 29, 32, 0), 2);
    EXPECT_EQ(vekImgVal(twoUp.get(), 48, 32, 0), 1);
}

TEST(Interpolation, ShapeBasedRescalingAtTheEdges) {
    // An object on the last column of a halved axis lands on the last output column instead of
    // one past it.
    std::vector<int> values(10 * 4, 0);
    // Column 9 times 0.5 is 4.5, and rounding that up would give column 5 of an output whose last
    // column is 4.
    for (int y = 0; y < 4; y++) values[static_cast<std::size_t>(y * 10 + 9)] = 3;
    for (int y = 0; y < 4; y++) values[static_cast<std::size_t>(y * 10 + 2)] = 1;
    ImageHolder img(imageOf(10, 4, 1, values));
    ImageHolder half(vekShapeBasedInterp2D(img.get(), 0.5f, 1.0f));
    EXPECT_EQ(sizesOf(half.get()), std::vector<int>({5, 4, 1}));
    EXPECT_EQ(vekImgVal(half.get(), 4, 1, 0), 3);
    EXPECT_EQ(vekImgVal(half.get(), 1, 1, 0), 1);
    // A one-pixel object whose box shrinks to nothing is left out.
    ImageHolder dot(imageOf(10, 10, 1, std::vector<int>(100, 0)));
    vekImgVal(dot.get(), 4, 4, 0) = 5;
    // The 10 x 10 image becomes 3 x 3, but a box one pixel wide scales to 0.3, which leaves no
    // pixel for the object.
    ImageHolder tiny(vekShapeBasedInterp2D(dot.get(), 0.3f, 0.3f));
    EXPECT_EQ(countOf(tiny.get(), 5), 0);

    // A volume label lying in one slice (a box one voxel thick along z) is rescaled too.
    vekImage *vol = vekCreateImage(12, 12, 4);
    // The square covers 3..8 in x and y, so after doubling it lies at about 6..17 and (11, 11) is
    // near its middle. With z unscaled, slice 2 must hold the label and slice 1 must stay empty.
    for (int y = 3; y < 9; y++)
        for (int x = 3; x < 9; x++) vekImgVal(vol, x, y, 2) = 1;
    ImageHolder volume(vol);
    ImageHolder up(vekShapeBasedInterp(volume.get(), 2.0f, 2.0f, 1.0f));
    EXPECT_EQ(sizesOf(up.get()), std::vector<int>({24, 24, 4}));
    EXPECT_EQ(vekImgVal(up.get(), 11, 11, 2), 1);
    EXPECT_EQ(vekImgVal(up.get(), 11, 11, 1), 0);
}

// ---- Point samplers ----

TEST(Interpolation, PointSamplers) {
    ImageHolder cube(imageOf(2, 2, 2, {0, 0, 0, 0, 0, 0, 0, 8}));
    ImageHolder neg(imageOf(2, 2, 2, {-5, 0, -5, 0, -5, 0, -5, 0}));
    ImageHolder grid(imageOf(3, 3, 1, {10, 20, 30, 40, 50, 60, 70, 80, 90}));
    // Changes the voxel at (1, 0, 0), so the cube holds 4 there, 8 at (1, 1, 1) and 0 elsewhere.
    // The expected values in the table count on this write being done before the samplers run.
    vekImgVal(cube.get(), 1, 0, 0) = 4;
    struct Case {
        const char *what;
        // One function pointer type fits the trilinear, bilinear and nearest samplers, so a single
        // table can drive them all.
        vekValueAtPointFun f;
        const vekImage *img;
        vekPoint P;
        int expected;
    };
    // The trilinear centre averages eight voxels: (4 + 8) / 8 = 1.5, rounded to 2. The bilinear
    // centre is (10 + 20 + 40 + 50) / 4 = 30 with its z of 7 ignored, and x = 0.25 gives 12.5,
    // rounded to 13. On the last row y = 2 there is no row below to blend with, so the truncated
    // pixel 70 is returned unblended.
    const std::vector<Case> cases = {
        {"trilinear centre", vekImageValueAtPoint, cube.get(), {0.5f, 0.5f, 0.5f}, 2},
        {"trilinear last column takes the truncated voxel", vekImageValueAtPoint, cube.get(), {1.0f, 0.5f, 0.5f}, 4},
        {"trilinear outside", vekImageValueAtPoint, cube.get(), {-0.1f, 0.0f, 0.0f}, 0},
        {"trilinear rounds -2.5 to -3", vekImageValueAtPoint, neg.get(), {0.5f, 0.0f, 0.0f}, -3},
        {"nearest rounds half away", vekImageValueAtPointNearestNeighbor, cube.get(), {0.5f, 0.0f, 0.0f}, 4},
        {"nearest outside", vekImageValueAtPointNearestNeighbor, cube.get(), {0.0f, 1.2f, 0.0f}, 0},
        {"bilinear", vekImageValueAtPoint2D, grid.get(), {0.5f, 0.5f, 7.0f}, 30},
        {"bilinear rounds half away", vekImageValueAtPoint2D, grid.get(), {0.25f, 0.0f, 0.0f}, 13},
        {"bilinear last row", vekImageValueAtPoint2D, grid.get(), {0.5f, 2.0f, 0.0f}, 70},
        {"bilinear point moved into the image", vekImageValueAtPoint2D, grid.get(), {-0.4f, 1.0f, 0.0f}, 40},
        {"nearest 2-D clamps a point outside", vekImageValueAtPoint2DNearestNeighbor, grid.get(), {-5.0f, 2.0f, 0.0f}, 70},
        {"nearest 2-D", vekImageValueAtPoint2DNearestNeighbor, grid.get(), {1.5f, 0.49f, 3.0f}, 30},
    };
    for (const Case &c : cases) EXPECT_EQ(c.f(c.img, c.P), c.expected) << c.what;
    // The trilinear sampler of a 2-D image takes the truncated pixel.
    EXPECT_EQ(vekImageValueAtPoint(grid.get(), {1.7f, 0.2f, 0.0f}), 20);
    EXPECT_EQ(vekImageValueAtPoint(cube.get(), {0.5f, 0.5f, 0.5f}), 2);
}

// ---- Errors ----

TEST(Interpolation, ErrorsNameTheirFunction) {
    ImageHolder plane(noiseImage(4, 4, 1)), vol(noiseImage(4, 4, 3));
    FImageHolder fplane(floatCopy(plane.get())), fvol(floatCopy(vol.get()));
    MImageHolder mplane(vekCreateMImage(4, 4, 1, 2)), mvol(vekCreateMImage(4, 4, 3, 2));
    const float nan = std::nanf("");
    // Several rows break two rules at once to fix the order of the checks: a volume given to
    // vekInterp2D with a zero factor must be reported as not 2-D, not as badly scaled. The
    // empty-image rows follow from the size rule, since 4 x 0.1 + 0.5 truncates to 0.
    // vekResizeImage reports under the name of vekInterp2D, to which it passes its factors.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { vekInterp2D(vol.get(), 1.0f, 1.0f); }, "vekInterp2D: Image must be 2D"},
        {[&] { vekInterp2D(vol.get(), 0.0f, 1.0f); }, "vekInterp2D: Image must be 2D"},
        {[&] { vekInterp2D(plane.get(), 0.0f, 1.0f); }, "vekInterp2D: Invalid scale factors"},
        {[&] { vekInterp2D(plane.get(), 1.0f, nan); }, "vekInterp2D: Scale factor sy = nan is not a finite number"},
        // A factor that leaves no sample along an axis gives no image: refused, not an empty one.
        {[&] { vekInterp2D(plane.get(), 0.1f, 1.0f); },
         "vekInterp2D: Scale factors (0.100000, 1.000000) give an empty image of 0 x 4 pixels"},
        {[&] { vekInterp2D(plane.get(), 1e-3f, 1e-3f); },
         "vekInterp2D: Scale factors (0.001000, 0.001000) give an empty image of 0 x 0 pixels"},
        {[&] { vekMInterp2D(mvol.get(), 1.0f, 1.0f); }, "vekMInterp2D: Image must be 2D"},
        {[&] { vekMInterp2D(mplane.get(), -1.0f, 1.0f); }, "vekMInterp2D: Invalid scale factors"},
        {[&] { vekFInterp2D(fvol.get(), 1.0f, 1.0f); }, "vekFInterp2D: Image must be 2D"},
        {[&] { vekFInterp2D(fplane.get(), 1.0f, 0.0f); }, "vekFInterp2D: Invalid scale factors"},
        {[&] { vekInterp(plane.get(), 1.0f, 1.0f, 1.0f); }, "vekInterp: Use vekInterp2D for 2D images"},
        {[&] { vekInterp(vol.get(), 1.0f, 1.0f, -2.0f); }, "vekInterp: Invalid scale factors"},
        {[&] { vekFInterp(fplane.get(), 2.0f, 1.0f, 1.0f); }, "vekFInterp: Use vekFInterp2D for 2D images"},
        {[&] { vekFInterp(fvol.get(), 2.0f, 0.0f, 1.0f); }, "vekFInterp: Invalid scale factors"},
        {[&] { vekMInterp(mplane.get(), 2.0f, 1.0f, 1.0f); }, "vekMInterp: Use vekMInterp2D for 2D images"},
        {[&] { vekMInterp(mvol.get(), 2.0f, 1.0f, 0.0f); }, "vekMInterp: Invalid scale factors"},
        {[&] { vekResizeImage(plane.get(), 0, 4, 1); }, "vekInterp2D: Invalid scale factors"},
        {[&] { vekInterpByNearestNeighbor(vol.get(), 1.0f, 0.0f, 2.0f); },
         "vekInterpByNearestNeighbor: Invalid scale factors: sx = 1.000000, sy = 0.000000, sz = 2.000000\nTry > 0.0"},
        {[&] { vekInterp2DByNearestNeighbor(plane.get(), -1.0f, 2.0f); },
         "vekInterp2DByNearestNeighbor: Invalid scale factors: sx = -1.000000, sy = 2.000000\nTry > 0.0"},
        {[&] { vekShapeBasedInterp(plane.get(), 0.0f, 1.0f, 1.0f); },
         "vekShapeBasedInterp: Use vekShapeBasedInterp2D for 2D images"},
        {[&] { vekShapeBasedInterp(vol.get(), 1.0f, 1.0f, 0.0f); }, "vekShapeBasedInterp: Invalid scale factors"},
        {[&] { vekShapeBasedInterp2D(vol.get(), 0.0f, 1.0f); },
         "vekShapeBasedInterp2D: Use vekShapeBasedInterp for 3D images"},
        {[&] { vekShapeBasedInterp2D(plane.get(), 1.0f, -3.0f); }, "vekShapeBasedInterp2D: Invalid scale factors"},
        {[&] { vekInterp2D(nullptr, 1.0f, 1.0f); }, "vekInterp2D: Image is NULL"},
        {[&] { vekShapeBasedInterp2D(nullptr, 1.0f, 1.0f); }, "vekShapeBasedInterp2D: Label Image is NULL"},
        {[&] { vekImageValueAtPoint(nullptr, {0, 0, 0}); }, "vekImageValueAtPoint: Image is NULL"},
    };
    // EXPECT lets the loop continue after a mismatch, so one run shows each message that differs.
    for (const auto &[call, message] : cases) EXPECT_EQ(fatalOf(call), message);
}

// A factor that is not a number, or an infinite one, is refused naming it: an infinite factor asked
// for an image of infinite size, which ended as a failed allocation.
TEST(Interpolation, NonFiniteFactorsAreRefusedNamingThem) {
    ImageHolder plane(noiseImage(4, 4, 1)), vol(noiseImage(4, 4, 3));
    FImageHolder fplane(floatCopy(plane.get())), fvol(floatCopy(vol.get()));
    MImageHolder mplane(vekCreateMImage(4, 4, 1, 2)), mvol(vekCreateMImage(4, 4, 3, 2));
    const float inf = INFINITY, nan = std::nanf("");
    // The finiteness check has to come before the sign check: -inf is reported as not finite
    // rather than as an invalid factor. NaN needs a test of its own because comparisons such as
    // nan <= 0 are false. When more than one factor is bad, the first in the order x, y, z is
    // named, as the row with two infinities shows.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { vekInterp2D(plane.get(), inf, 1.0f); }, "vekInterp2D: Scale factor sx = inf is not a finite number"},
        {[&] { vekInterp2D(plane.get(), 2.0f, -inf); }, "vekInterp2D: Scale factor sy = -inf is not a finite number"},
        {[&] { vekInterp(vol.get(), 1.0f, 1.0f, inf); }, "vekInterp: Scale factor sz = inf is not a finite number"},
        {[&] { vekMInterp2D(mplane.get(), 1.0f, inf); }, "vekMInterp2D: Scale factor sy = inf is not a finite number"},
        {[&] { vekMInterp(mvol.get(), nan, 1.0f, 1.0f); }, "vekMInterp: Scale factor sx = nan is not a finite number"},
        {[&] { vekFInterp2D(fplane.get(), inf, inf); }, "vekFInterp2D: Scale factor sx = inf is not a finite number"},
        {[&] { vekFInterp(fvol.get(), 1.0f, inf, 1.0f); }, "vekFInterp: Scale factor sy = inf is not a finite number"},
        {[&] { vekInterp2DByNearestNeighbor(plane.get(), inf, 1.0f); },
         "vekInterp2DByNearestNeighbor: Scale factor sx = inf is not a finite number"},
        {[&] { vekInterpByNearestNeighbor(vol.get(), 1.0f, 1.0f, nan); },
         "vekInterpByNearestNeighbor: Scale factor sz = nan is not a finite number"},
        {[&] { vekShapeBasedInterp(vol.get(), 1.0f, inf, 1.0f); },
         "vekShapeBasedInterp: Scale factor sy = inf is not a finite number"},
        {[&] { vekShapeBasedInterp2D(plane.get(), inf, 1.0f); },
         "vekShapeBasedInterp2D: Scale factor sx = inf is not a finite number"},
        {[&] { vekScaleImage2D(plane.get(), 1.0f, inf); },
         "vekScaleImage2D: Scale factor sy = inf is not a finite number"},
        {[&] { vekScaleImage(vol.get(), inf, 1.0f, 1.0f); },
         "vekScaleImage: Scale factor sx = inf is not a finite number"},
        {[&] { vekScaleImage(vol.get(), 1.0f, 1.0f, -inf); },
         "vekScaleImage: Scale factor sz = -inf is not a finite number"},
        // A planar image ignores sz, as its scaling does.
        {[&] { vekScaleImage(plane.get(), nan, 1.0f, inf); },
         "vekScaleImage: Scale factor sx = nan is not a finite number"},
    };
    for (const auto &[call, message] : cases) EXPECT_EQ(fatalOf(call), message);
    // An infinite sz on a planar image must not stop the call: x is still scaled, from 4 to 8
    // columns.
    ImageHolder scaled(vekScaleImage(plane.get(), 2.0f, 2.0f, inf));
    EXPECT_EQ(scaled->xsize, 8);
}

} // namespace interpolation
