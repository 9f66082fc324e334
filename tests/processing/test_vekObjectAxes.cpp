/*
 * Checks the functions that find an object's principal axes and turn or reslice images by them.
 * Small synthetic shapes of known elongation go in, and the result is judged mainly by the
 * variance of its voxel coordinates along each axis, which shows where the long side points
 * without fixing exact pixels. fatalOf gives the message of a call that must stop on an empty or
 * single-voxel object.
 */
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekGeometric.h"
#include "vekGraphics.h"
#include "vekLabelImage.h"
#include "vekReslice.h"
#include "vek_test.hpp"

namespace object_axes {

using vek::test::fatalOf;
using vek::test::ImageHolder;

namespace {

// An ellipse of semi-axes a (x) and b (y), centred, valued v.
vekImage *ellipse(int xs, int ys, float a, float b, int v) {
    vekImage *img = vekCreateImage(xs, ys, 1);
    for (int y = 0; y < ys; y++)
        for (int x = 0; x < xs; x++) {
            const float u = (x - xs / 2) / a, w = (y - ys / 2) / b;
            if (u * u + w * w <= 1.0f) vekImgVal(img, x, y, 0) = v;
        }
    return img;
}

// Variances of the x and y coordinates of the nonzero voxels.
std::vector<double> spread(const vekImage *img) {
    // Needs at least one nonzero voxel: with none, n stays 0 and the divisions below give NaN.
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0;
    for (int p = 0; p < img->n; p++) {
        if (img->val[p] == 0) continue;
        const vekVoxel u = vekGetVoxelCoord(img, p);
        n++;
        sx += u.x, sy += u.y, sxx += double(u.x) * u.x, syy += double(u.y) * u.y;
    }
    return {sxx / n - (sx / n) * (sx / n), syy / n - (sy / n) * (sy / n)};
}

// A bar of voxels along one axis of a 3-D volume.
vekImage *bar(int axis) {
    vekImage *img = vekCreateImage(15, 15, 15);
    for (int k = 2; k < 13; k++) {
        int c[3] = {7, 7, 7};
        c[axis] = k;
        vekImgVal(img, c[0], c[1], c[2]) = 1;
    }
    return img;
}

} // namespace

TEST(ObjectAxes, AlignObjectTurnsTheMainAxisOntoX) {
    for (int v : {1, 255}) {
        ImageHolder bin(ellipse(41, 41, 5.0f, 15.0f, v));
        ImageHolder out(vekAlignObject(bin.get()));
        // The square root of 41 * 41 + 41 * 41 is 57.98, hence 58.
        EXPECT_EQ(out->xsize, 58); // the input's diagonal, rounded
        std::set<int> values(out->val, out->val + out->n);
        EXPECT_EQ(values, (std::set<int>{0, v}));
        const std::vector<double> before = spread(bin.get()), after = spread(out.get());
        // A filled ellipse has variance a * a / 4 along semi-axis a, here about 6.25 in x and
        // 56.25 in y. That ratio of 9 leaves room above the factor 5.
        EXPECT_GT(before[1], 5 * before[0]);
        EXPECT_GT(after[0], 5 * after[1]);
        EXPECT_NEAR(after[0], before[1], 0.1 * before[1]);
    }
    ImageHolder empty(vekCreateImage(5, 5, 1));
    EXPECT_EQ(fatalOf([&] { vekAlignObject(empty.get()); }), "vekAlignObject: No object inside the image");
    // Index 7 is voxel (2, 1): the image now holds one voxel, so it passes the empty check and
    // stops at the single-voxel one.
    empty->val[7] = 1;
    EXPECT_EQ(fatalOf([&] { vekAlignObject(empty.get()); }),
              "vekAlignObject: The object has a single voxel: its principal axes are undefined");
}

TEST(ObjectAxes, TiltAndSpinLookAlongTheObject) {
    struct Case {
        int axis;
        float tilt, spin;
    };
    for (const Case c : {Case{0, 0, 90}, Case{2, 0, 0}, Case{1, 90, 0}}) {
        ImageHolder bin(bar(c.axis));
        // -1 matches neither 0 nor 90 after fabs, so an output left unwritten fails.
        float tilt = -1, spin = -1;
        vekTiltSpinFromPrincipalAxis(bin.get(), &tilt, &spin);
        // Magnitudes are compared because a vector and its opposite describe the same bar.
        EXPECT_NEAR(std::fabs(tilt), c.tilt, 1e-3) << c.axis;
        EXPECT_NEAR(std::fabs(spin), c.spin, 1e-3) << c.axis;
    }
    ImageHolder empty(vekCreateImage(4, 4, 4));
    float t, s;
    EXPECT_EQ(fatalOf([&] { vekTiltSpinFromPrincipalAxis(empty.get(), &t, &s); }),
              "vekTiltSpinFromPrincipalAxis: No object inside the image");
}

TEST(ObjectAxes, ResliceOnPrincipalAxisIsACubeOfTheObjectDiagonal) {
    // A 3 x 3 beam along x, valued 100: resliced along its axis it runs along the output's z.
    ImageHolder bin(vekCreateImage(17, 15, 15));
    for (int z = 6; z <= 8; z++)
        for (int y = 6; y <= 8; y++)
            for (int x = 3; x <= 13; x++) vekImgVal(bin.get(), x, y, z) = 100;
    ImageHolder out(vekResliceOnPrincipalAxis(bin.get(), bin.get()));
    // The beam spans 11 x 3 x 3 voxels, and the square root of 121 + 9 + 9 is 11.79, hence 12.
    const int d = vekObjectDiagonal(bin.get());
    EXPECT_EQ(d, 12);
    EXPECT_EQ(vek::test::sizesOf(out.get()), (std::vector<int>{d, d, d}));
    double n = 0, s[3] = {0, 0, 0}, ss[3] = {0, 0, 0};
    for (int p = 0; p < out->n; p++) {
        if (out->val[p] < 50) continue;
        const vekVoxel u = vekGetVoxelCoord(out.get(), p);
        const double c[3] = {double(u.x), double(u.y), double(u.z)};
        n++;
        for (int k = 0; k < 3; k++) s[k] += c[k], ss[k] += c[k] * c[k];
    }
    ASSERT_GT(n, 0);
    double var[3];
    for (int k = 0; k < 3; k++) var[k] = ss[k] / n - (s[k] / n) * (s[k] / n);
    // A run of 11 voxels has variance 10 and a run of 3 has 0.67, a ratio of about 15.
    EXPECT_GT(var[2], 5 * var[0]);
    EXPECT_GT(var[2], 5 * var[1]);
    ImageHolder empty(vekCreateImage(17, 15, 15));
    EXPECT_EQ(fatalOf([&] { vekResliceOnPrincipalAxis(bin.get(), empty.get()); }),
              "vekResliceOnPrincipalAxis: No object inside the image");
}

} // namespace object_axes
