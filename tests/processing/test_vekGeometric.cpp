#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "image/image_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekGeometric.h"
#include "vekInterpolation.h"
#include "vekMatrixOps.h"
#include "vek_test.hpp"

namespace geometric {

using vek::test::fatalOf;
using vek::test::FImageHolder;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::MImageHolder;
using vek::test::sizesOf;
using vek::test::stdoutOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

namespace {

using MatrixHolder = vek::test::Holder<vekMatrix, vekDestroyMatrix>;

vekMatrix *matrixOf(int nrows, int ncols, const std::vector<float> &rows) {
    vekMatrix *M = vekCreateMatrix(ncols, nrows);
    for (int i = 0; i < nrows * ncols; i++) M->val[i] = rows[static_cast<std::size_t>(i)];
    return M;
}

// Distinct values, colour planes derived from them, voxel sizes (1, 2, 3).
vekImage *testImage(int xs, int ys, int zs, bool colour) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) img->val[p] = (p * 37) % 251;
    if (colour) {
        vekSetCbCr(img, 0);
        for (int p = 0; p < img->n; p++) {
            img->Cb[p] = static_cast<unsigned short>((p * 11) % 256);
            img->Cr[p] = static_cast<unsigned short>(255 - (p * 5) % 256);
        }
    }
    img->dx = 1.0f;
    img->dy = 2.0f;
    img->dz = 3.0f;
    return img;
}

int at(const vekImage *img, int x, int y, int z = 0) { return vekImgVal(img, x, y, z); }

} // namespace

// ---- Flips ----

TEST(Geometric, FlipsMirrorOneAxis) {
    ImageHolder img(testImage(5, 4, 3, true));
    struct Case {
        vekAxis axis;
        vekFlipVoxelFun mirror;
    };
    for (const Case c : {Case{VEK_AXIS_X, vekFlipVoxelOnXAxis}, Case{VEK_AXIS_Y, vekFlipVoxelOnYAxis},
                         Case{VEK_AXIS_Z, vekFlipVoxelOnZAxis}, Case{7, vekFlipVoxelOnXAxis}}) {
        ImageHolder out(vekFlipImage(img.get(), c.axis));
        ASSERT_EQ(sizesOf(out.get()), sizesOf(img.get()));
        EXPECT_EQ(voxelSizesOf(out.get()), voxelSizesOf(img.get()));
        ASSERT_TRUE(vekIsColorImage(out.get()));
        for (int p = 0; p < img->n; p++) {
            const vekVoxel u = vekGetVoxelCoord(img.get(), p);
            const int q = vekGetVoxelIndex(out.get(), c.mirror(u, 5, 4, 3));
            ASSERT_EQ(out->val[q], img->val[p]) << int(c.axis);
            ASSERT_EQ(out->Cb[q], img->Cb[p]);
            ASSERT_EQ(out->Cr[q], img->Cr[p]);
        }
        ImageHolder back(vekFlipImage(out.get(), c.axis));
        EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
    }
    EXPECT_EQ(vekFlipVoxelOnYAxis({1, 0, 2, 9}, 5, 4, 3).y, 3);
    EXPECT_EQ(vekFlipVoxelOnYAxis({1, 0, 2, 9}, 5, 4, 3).t, 9);

    // Multiband images flip every band; band vectors stay together.
    MImageHolder m(vek::test::rampMImage(4, 3, 2, 3));
    m->dz = 5.0f;
    for (vekAxis axis : {VEK_AXIS_X, VEK_AXIS_Y, VEK_AXIS_Z}) {
        MImageHolder f(vekFlipMImage(m.get(), axis));
        ASSERT_EQ(f->m, 3u);
        EXPECT_FLOAT_EQ(f->dz, 5.0f);
        for (int p = 0; p < static_cast<int>(m->n); p++) {
            vekVoxel u = vekMGetVoxelCoord(m.get(), p);
            if (axis == VEK_AXIS_X) u.x = 3 - u.x;
            if (axis == VEK_AXIS_Y) u.y = 2 - u.y;
            if (axis == VEK_AXIS_Z) u.z = 1 - u.z;
            const int q = vekMGetVoxelIndex(f.get(), u);
            for (int b = 0; b < 3; b++) ASSERT_EQ(f->val[q][b], m->val[p][b]);
        }
    }
}

// ---- Rotations ----

TEST(Geometric, PlanarRotations) {
    ImageHolder img(testImage(4, 2, 1, true));
    ImageHolder same(vekRotateImage2D(img.get(), 0.0f));
    EXPECT_EQ(sizesOf(same.get()), sizesOf(img.get()));
    EXPECT_EQ(valuesOf(same.get()), valuesOf(img.get()));
    EXPECT_EQ(std::vector<int>(same->Cb, same->Cb + same->n), std::vector<int>(img->Cb, img->Cb + img->n));

    // 90 degrees: a 4 x 2 image becomes 2 x 4; output (x', y') reads input (y', 2 - x'), so the
    // first column maps to row 2, outside.
    ImageHolder quarter(vekRotateImage2D(img.get(), 90.0f));
    ASSERT_EQ(sizesOf(quarter.get()), std::vector<int>({2, 4, 1}));
    for (int y = 0; y < 4; y++) {
        EXPECT_EQ(at(quarter.get(), 0, y), 0);
        EXPECT_EQ(at(quarter.get(), 1, y), at(img.get(), y, 1));
        EXPECT_EQ(quarter->Cb[vekGetVoxelIndex(quarter.get(), {0, y, 0, 0})], 128);
    }
    EXPECT_NEAR(quarter->dx, -2.0f, 1e-6);
    EXPECT_NEAR(quarter->dy, 1.0f, 1e-6);
    EXPECT_NEAR(quarter->dz, 3.0f, 1e-6);

    // 45 degrees of 10 x 10: a 14 x 14 frame, empty corners, values within the input's range
    // (a sampled point just left of column 0 is read at column 0).
    std::vector<int> board(100);
    for (int p = 0; p < 100; p++) board[static_cast<std::size_t>(p)] = ((p % 10) + (p / 10)) % 2 ? 255 : 0;
    ImageHolder check(imageOf(10, 10, 1, board));
    ImageHolder tilted(vekRotateImage2D(check.get(), 45.0f));
    ASSERT_EQ(sizesOf(tilted.get()), std::vector<int>({14, 14, 1}));
    for (const auto &[x, y] : {std::pair{0, 0}, {13, 0}, {0, 13}, {13, 13}}) EXPECT_EQ(at(tilted.get(), x, y), 0);
    for (int angle : {10, 30, 45, 71, 200}) {
        ImageHolder r(vekRotateImage2D(check.get(), static_cast<float>(angle)));
        for (int v : valuesOf(r.get())) ASSERT_TRUE(v >= 0 && v <= 255) << angle;
    }
}

TEST(Geometric, GreyPlanarRotationsSampleAsColourLuminance) {
    // Grey images take the row-wise bilinear sampler; the luminance of a colour image, the general
    // one. Both must give the same values at every angle and size, one-pixel images and lines,
    // frames wider than the input and values far from 8 bits included.
    std::mt19937 rng(4109);
    for (const auto &[xs, ys, hi] : {std::tuple{1, 1, 255}, std::tuple{1, 40, 255}, std::tuple{40, 1, 4095},
                                     std::tuple{2, 2, 255}, std::tuple{37, 23, 65535}, std::tuple{300, 200, 1 << 30}}) {
        std::uniform_int_distribution<int> u(-hi, hi);
        ImageHolder grey(vekCreateImage(xs, ys, 1)), colour(vekCreateImage(xs, ys, 1));
        vekSetCbCr(colour.get(), 128);
        for (int p = 0; p < grey->n; p++) grey->val[p] = colour->val[p] = u(rng);
        for (float theta : {0.0f, 1e-3f, 30.0f, 45.0f, 90.0f, 137.5f, 180.0f, -60.0f, 270.0f}) {
            ImageHolder g(vekRotateImage2D(grey.get(), theta)), c(vekRotateImage2D(colour.get(), theta));
            ASSERT_EQ(sizesOf(g.get()), sizesOf(c.get()));
            ASSERT_EQ(valuesOf(g.get()), valuesOf(c.get())) << xs << "x" << ys << " by " << theta;
        }
    }
}

TEST(Geometric, VolumeRotations) {
    ImageHolder img(testImage(10, 20, 30, false));
    ImageHolder out(vekRotateImage(img.get(), 0.0f, 0.0f));
    ASSERT_EQ(sizesOf(out.get()), std::vector<int>({37, 37, 37}));
    EXPECT_EQ(voxelSizesOf(out.get()), voxelSizesOf(img.get()));
    // At 0 degrees, output u' reads u' - 18.5 + (5, 10, 15): shifts of 13.5, 8.5 and 3.5 voxels,
    // sampled between two voxels along each axis.
    EXPECT_EQ(at(out.get(), 0, 0, 0), 0);
    const vekPoint P{20.0f - 13.5f, 20.0f - 8.5f, 20.0f - 3.5f};
    EXPECT_EQ(at(out.get(), 20, 20, 20), vekImageValueAtPoint(img.get(), P));

    // About X by 90 degrees then nothing about Y: (x, y, z) - c goes to (x, -z, y) - c; the voxel
    // sizes turn the same way.
    ImageHolder cube(testImage(6, 6, 6, true));
    ImageHolder turned(vekRotateImage(cube.get(), 90.0f, 0.0f));
    ASSERT_EQ(sizesOf(turned.get()), std::vector<int>({10, 10, 10}));
    EXPECT_FALSE(vekIsColorImage(turned.get()));
    EXPECT_NEAR(turned->dx, 1.0f, 1e-6);
    EXPECT_NEAR(turned->dy, -3.0f, 1e-6);
    EXPECT_NEAR(turned->dz, 2.0f, 1e-6);
    // Output (x', y', z') reads (x' - 2, z' - 2, 8 - y') (centres 5 and 3).
    for (const auto &[x, y, z] : {std::tuple{2, 7, 3}, {4, 5, 2}, {6, 4, 5}, {7, 3, 6}}) {
        EXPECT_EQ(at(turned.get(), x, y, z), at(cube.get(), x - 2, z - 2, 8 - y));
    }
}

// ---- Scaling ----

TEST(Geometric, Scaling) {
    ImageHolder img(imageOf(2, 2, 1, {10, 20, 30, 40}));
    img->dz = 4.0f;
    ImageHolder out(vekScaleImage2D(img.get(), 2.0f, 1.0f));
    ASSERT_EQ(sizesOf(out.get()), std::vector<int>({4, 2, 1}));
    // x' = 3 maps to 1.5, which rounds to 2: outside. The last row takes the truncated pixel.
    EXPECT_EQ(valuesOf(out.get()), std::vector<int>({10, 15, 20, 0, 30, 30, 40, 0}));
    EXPECT_EQ(voxelSizesOf(out.get()), std::vector<float>({0.5f, 1.0f, 4.0f}));

    // A colour image: sampled chroma of 0 and pixels outside take the neutral value.
    ImageHolder colour(imageOf(2, 2, 1, {10, 200, 30, 40}));
    vekSetCbCr(colour.get(), 0);
    colour->Cb[1] = 90;
    ImageHolder cout(vekScaleImage2D(colour.get(), 2.0f, 1.0f));
    ASSERT_TRUE(vekIsColorImage(cout.get()));
    EXPECT_EQ(std::vector<int>(cout->Cb, cout->Cb + 4), std::vector<int>({128, 45, 90, 128}));
    EXPECT_EQ(std::vector<int>(cout->Cr, cout->Cr + 4), std::vector<int>({128, 128, 128, 128}));

    // A 2-D image given to the volume scaler: a warning, then the planar result.
    std::string out2;
    ImageHolder viaVolume(nullptr);
    out2 = stdoutOf([&] { viaVolume.reset(vekScaleImage(img.get(), 2.0f, 1.0f, 5.0f)); });
    EXPECT_NE(out2.find("Warning in vekScaleImage"), std::string::npos);
    EXPECT_NE(out2.find("Input Image is 2D. Then, using function vekScaleImage2D instead"), std::string::npos);
    EXPECT_EQ(valuesOf(viaVolume.get()), valuesOf(out.get()));

    // Volumes: trilinear samples at u' / s, rounded.
    ImageHolder vol(imageOf(2, 2, 2, {0, 0, 0, 0, 0, 0, 0, 8}));
    ImageHolder big(vekScaleImage(vol.get(), 2.0f, 2.0f, 2.0f));
    ASSERT_EQ(sizesOf(big.get()), std::vector<int>({4, 4, 4}));
    EXPECT_EQ(at(big.get(), 1, 1, 1), 1);
    EXPECT_EQ(at(big.get(), 2, 2, 2), 8);
    EXPECT_EQ(at(big.get(), 3, 2, 2), 0);
    EXPECT_EQ(voxelSizesOf(big.get()), std::vector<float>({0.5f, 0.5f, 0.5f}));
}

// ---- Matrix transforms ----

TEST(Geometric, TransformsByMatrix) {
    ImageHolder img(testImage(4, 3, 1, true));
    MatrixHolder I4(vekIdentityMatrix(4)), I3(vekIdentityMatrix(3));
    MatrixHolder T(matrixOf(4, 4, {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    ImageHolder id(vekTransformImageByMatrix(img.get(), I4.get()));
    ImageHolder id3(vekTransformImageByMatrix(img.get(), I3.get()));
    ImageHolder moved(vekTransformImageByMatrix(img.get(), T.get()));
    ASSERT_EQ(sizesOf(id.get()), std::vector<int>({5, 5, 1}));
    EXPECT_EQ(valuesOf(id3.get()), valuesOf(id.get()));
    // Output (x', y') reads (x' - 0.5, y' - 1): pixel (2, 1) is the input's pixel (1.5, 0) and (3, 2)
    // is (2.5, 1), bilinear; the chroma is read the same way and neutral where nothing maps.
    EXPECT_EQ(at(id.get(), 3, 2), vekImageValueAtPoint2D(img.get(), {2.5f, 1.0f, 0.0f}));
    EXPECT_EQ(at(id.get(), 0, 2), 0);
    EXPECT_EQ(id->Cb[vekGetVoxelIndex(id.get(), {0, 2, 0, 0})], 128);
    // The translation moves the content by one column; voxel sizes take it as a point.
    for (int y = 0; y < 5; y++)
        for (int x = 0; x + 1 < 5; x++) EXPECT_EQ(at(moved.get(), x + 1, y), at(id.get(), x, y));
    EXPECT_EQ(voxelSizesOf(moved.get()), std::vector<float>({2.0f, 2.0f, 3.0f}));

    // Volumes: a cube of the diagonal, chroma 2^depth - 1 where nothing maps.
    ImageHolder vol(testImage(4, 4, 4, true));
    ImageHolder tv(vekTransformImageByMatrix(vol.get(), I4.get()));
    ASSERT_EQ(sizesOf(tv.get()), std::vector<int>({7, 7, 7}));
    EXPECT_EQ(tv->Cb[0], 255);
    // (x', y', z') reads (x' - 1.5, ...): (3, 3, 3) is (1.5, 1.5, 1.5).
    EXPECT_EQ(at(tv.get(), 3, 3, 3), vekImageValueAtPoint(vol.get(), {1.5f, 1.5f, 1.5f}));

    // Clipping: M maps output voxels into the input without centring.
    ImageHolder same(vekTransformImageClipping(vol.get(), I4.get(), 4, 4, 4));
    EXPECT_EQ(valuesOf(same.get()), valuesOf(vol.get()));
    EXPECT_EQ(voxelSizesOf(same.get()), voxelSizesOf(vol.get()));
    ImageHolder shifted(vekTransformImageClipping(vol.get(), T.get(), 3, 4, 4));
    for (int z = 0; z < 4; z++)
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 3; x++) EXPECT_EQ(at(shifted.get(), x, y, z), at(vol.get(), x + 1, y, z));
    EXPECT_EQ(vekTransformImageClipping(img.get(), I4.get(), 4, 3, 1), nullptr);
    FImageHolder fvol(vekImageToFImage(vol.get()));
    FImageHolder fsame(vekTransformFImageClipping(fvol.get(), I4.get(), 4, 4, 4));
    EXPECT_EQ(valuesOf(fsame.get()), valuesOf(fvol.get()));
    FImageHolder fplane(vekImageToFImage(img.get()));
    EXPECT_EQ(vekTransformFImageClipping(fplane.get(), I4.get(), 4, 3, 1), nullptr);

    // Clip: the inverse of M, the input's sizes.
    ImageHolder clip(vekTransformImageClip(vol.get(), T.get()));
    ASSERT_EQ(sizesOf(clip.get()), sizesOf(vol.get()));
    for (int x = 1; x < 4; x++) EXPECT_EQ(at(clip.get(), x, 2, 1), at(vol.get(), x - 1, 2, 1));
    EXPECT_EQ(at(clip.get(), 0, 2, 1), 0);
    EXPECT_EQ(voxelSizesOf(clip.get()), std::vector<float>({2.0f, 2.0f, 3.0f}));
    ImageHolder clip3(vekTransformImageClip(vol.get(), I3.get()));
    EXPECT_EQ(valuesOf(clip3.get()), valuesOf(vol.get()));
}

namespace {

// Half away from zero, and the mark of a value within 1e-3 of a tie (where float evaluation order
// may round either way).
int roundAway(float v) { return static_cast<int>(v < 0 ? std::ceil(v - 0.5f) : std::floor(v + 0.5f)); }
bool nearTie(float v) { return std::fabs(std::fabs(v - std::trunc(v)) - 0.5f) < 1e-3f; }

// The point samplers of the transform, unrounded: trilinear inside [0, size - 1] with the truncated
// voxel on the last column, row or slice; bilinear with the truncated pixel where x0 + 1 or y0 + 1
// leaves the image.
float trilinearModel(const std::vector<float> &v, int xs, int ys, int zs, vekPoint P) {
    if (P.x < 0 || P.y < 0 || P.z < 0 || P.x > xs - 1 || P.y > ys - 1 || P.z > zs - 1) return 0.0f;
    const int x0 = static_cast<int>(P.x), y0 = static_cast<int>(P.y), z0 = static_cast<int>(P.z);
    const auto at = [&](int x, int y, int z) { return v[static_cast<std::size_t>(x + xs * (y + ys * z))]; };
    if (x0 + 1 >= xs || y0 + 1 >= ys || z0 + 1 >= zs) return at(x0, y0, z0);
    const float fx = P.x - x0, fy = P.y - y0, fz = P.z - z0;
    float c[2][2];
    for (int j = 0; j < 2; j++)
        for (int k = 0; k < 2; k++) c[j][k] = at(x0, y0 + j, z0 + k) * (1 - fx) + at(x0 + 1, y0 + j, z0 + k) * fx;
    const float lo = c[0][0] * (1 - fy) + c[1][0] * fy, hi = c[0][1] * (1 - fy) + c[1][1] * fy;
    return lo * (1 - fz) + hi * fz;
}

float bilinearModel(const std::vector<float> &v, int xs, int ys, vekPoint P) {
    // A point that rounds inside but lies just before the first column or row is moved onto it, so
    // that it reads the border instead of extrapolating past it.
    P.x = std::clamp(P.x, 0.0f, static_cast<float>(xs - 1));
    P.y = std::clamp(P.y, 0.0f, static_cast<float>(ys - 1));
    const int x0 = static_cast<int>(P.x), y0 = static_cast<int>(P.y);
    const auto at = [&](int x, int y) { return v[static_cast<std::size_t>(x + xs * y)]; };
    if (x0 < 0 || y0 < 0 || x0 + 1 >= xs || y0 + 1 >= ys) return at(x0, y0);
    const float fx = P.x - x0, fy = P.y - y0;
    const float lo = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx, hi = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
    return lo * (1 - fy) + hi * fy;
}

} // namespace

// Every output voxel u' of a transform by a rotation with a translation samples the input at
// M^-1 (u' - d/2) + the input's centre (d the input's diagonal): trilinear in a volume, bilinear
// with both chroma planes in a colour plane, 0 and the initial chroma where that point rounds
// outside the input.
TEST(Geometric, TransformByMatrixSamplesTheBackMappedPoint) {
    struct Case {
        int xs, ys, zs;
        bool colour;
    };
    for (const Case c : {Case{6, 5, 4, false}, Case{7, 5, 1, true}}) {
        SCOPED_TRACE(c.zs);
        ImageHolder img(testImage(c.xs, c.ys, c.zs, c.colour));
        const bool planar = c.zs == 1;
        MatrixHolder Rz(vekRotationMatrix(VEK_AXIS_Z, 25.0f)), Rx(vekRotationMatrix(VEK_AXIS_X, planar ? 0.0f : 40.0f));
        MatrixHolder T(vekTranslationMatrix({0.7f, -0.4f, planar ? 0.0f : 0.3f}));
        MatrixHolder R(vekMultMatrices(Rz.get(), Rx.get()));
        MatrixHolder M(vekMultMatrices(T.get(), R.get()));
        MatrixHolder Minv(vekInvertMatrix(M.get()));
        ImageHolder out(vekTransformImageByMatrix(img.get(), M.get()));
        const int d = static_cast<int>(std::round(std::sqrt(static_cast<float>(c.xs * c.xs + c.ys * c.ys + c.zs * c.zs))));
        ASSERT_EQ(sizesOf(out.get()), std::vector<int>({d, d, planar ? 1 : d}));
        std::vector<std::vector<float>> planes{std::vector<float>(img->val, img->val + img->n)};
        if (c.colour) {
            planes.emplace_back(img->Cb, img->Cb + img->n);
            planes.emplace_back(img->Cr, img->Cr + img->n);
            ASSERT_NE(out->Cb, nullptr);
        }
        int inside = 0, exact = 0;
        for (int p = 0; p < out->n; p++) {
            const int x = p % d, y = (p / d) % d, z = p / (d * d);
            const vekPoint q = vekTransformPoint(Minv.get(), {x - d / 2.0f, y - d / 2.0f, planar ? 0.0f : z - d / 2.0f});
            const vekPoint P{q.x + c.xs / 2.0f, q.y + c.ys / 2.0f, q.z + (planar ? 0.0f : c.zs / 2.0f)};
            const int rx = roundAway(P.x), ry = roundAway(P.y), rz = roundAway(P.z);
            const bool in = rx >= 0 && ry >= 0 && rz >= 0 && rx < c.xs && ry < c.ys && rz < c.zs;
            inside += in;
            const int got[3] = {out->val[p], c.colour ? out->Cb[p] : 0, c.colour ? out->Cr[p] : 0};
            for (std::size_t k = 0; k < planes.size(); k++) {
                if (!in) {
                    EXPECT_EQ(got[k], k == 0 ? 0 : 128) << p;
                    continue;
                }
                const float v = planar ? bilinearModel(planes[k], c.xs, c.ys, P)
                                       : trilinearModel(planes[k], c.xs, c.ys, c.zs, P);
                if (nearTie(v)) {
                    EXPECT_LE(std::abs(got[k] - roundAway(v)), 1) << p << " " << k;
                } else {
                    EXPECT_EQ(got[k], roundAway(v)) << p << " " << k << " at " << P.x << ", " << P.y << ", " << P.z;
                    exact++;
                }
            }
        }
        EXPECT_GT(inside, out->n / 8);
        EXPECT_GT(exact, inside / 2);
    }
}

TEST(Geometric, ThreadCountsAgree) {
    ImageHolder img(testImage(40, 36, 30, false));
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    ImageHolder one(vekRotateImage(img.get(), 20.0f, -35.0f));
    omp_set_num_threads(4);
    ImageHolder four(vekRotateImage(img.get(), 20.0f, -35.0f));
    omp_set_num_threads(threads);
    EXPECT_EQ(valuesOf(one.get()), valuesOf(four.get()));
}

// ---- Errors ----

TEST(Geometric, ErrorsNameTheirFunction) {
    ImageHolder plane(testImage(4, 4, 1, false)), vol(testImage(4, 4, 3, false));
    MatrixHolder M23(vekCreateMatrix(3, 2)), M34(vekCreateMatrix(4, 3)), I4(vekIdentityMatrix(4));
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { vekRotateImage2D(vol.get(), 10.0f); }, "vekRotateImage2D: Image must be 2D"},
        {[&] { vekRotateImage(plane.get(), 10.0f, 0.0f); }, "vekRotateImage: Use vekRotateImage2D"},
        // A non-finite angle would turn every voxel out of the cube, leaving an all-zero volume.
        {[&] { vekRotateImage(vol.get(), std::nanf(""), 0.0f); },
         "vekRotateImage: Rotation angle theta_x = nan is not a finite number"},
        {[&] { vekRotateImage(vol.get(), 10.0f, INFINITY); },
         "vekRotateImage: Rotation angle theta_y = inf is not a finite number"},
        {[&] { vekRotateImage(vol.get(), -INFINITY, std::nanf("")); },
         "vekRotateImage: Rotation angle theta_x = -inf is not a finite number"},
        {[&] { vekScaleImage2D(vol.get(), 0.0f, 1.0f); },
         "vekScaleImage2D: Input Image is 3. You must use the function vekScaleImage instead"},
        {[&] { vekScaleImage2D(plane.get(), -1.0f, 1.0f); },
         "vekScaleImage2D: Invalid scale factor(s): (sx, sy) = (-1.000000, 1.000000)... Try > 0.0 for all scale factors"},
        {[&] { vekScaleImage(vol.get(), 1.0f, 1.0f, 0.0f); },
         "vekScaleImage: Invalid scale factor(s): (sx, sy, sz) = (1.000000, 1.000000, 0.000000)... Try > 0.0 for all "
         "scale factors"},
        {[&] { vekTransformImageByMatrix(nullptr, I4.get()); }, "vekTransformImageByMatrix: Input Image is NULL"},
        {[&] { vekTransformImageByMatrix(vol.get(), nullptr); },
         "vekTransformImageByMatrix: Transformation Matrix is NULL"},
        {[&] { vekTransformImageByMatrix(vol.get(), M23.get()); },
         "vekTransformImageByMatrix: Transformation Matrix must be 4x4 or 3x3; it is 2x3"},
        {[&] { vekTransformImageClipping(vol.get(), M23.get(), 2, 2, 2); },
         "vekTransformImageClipping: Transformation Matrix must have 4 columns and at least 3 rows; it is 2x3"},
        {[&] { vekTransformImageClipping(vol.get(), nullptr, 2, 2, 2); },
         "vekTransformImageClipping: Transformation Matrix is NULL"},
        {[&] { vekTransformImageClip(vol.get(), nullptr); }, "vekTransformImageClip: Transformation Matrix is NULL"},
        {[&] { vekFlipImage(nullptr, VEK_AXIS_X); }, "vekFlipImage: Image is NULL"},
        {[&] { vekFlipMImage(nullptr, VEK_AXIS_X); }, "vekFlipMImage: Image is NULL"},
    };
    for (const auto &[call, message] : cases) EXPECT_EQ(fatalOf(call), message);
    // A 3 x 4 matrix is enough for clipping.
    ImageHolder clipped(vekTransformImageClipping(vol.get(), M34.get(), 2, 2, 2));
    EXPECT_EQ(sizesOf(clipped.get()), std::vector<int>({2, 2, 2}));
}

} // namespace geometric
