/*
 * Checks the three ways of resampling a volume, and the searches for a cut plane built on them.
 * Signed axis permutations, given as a matrix or as an axis order with increments, are compared
 * voxel by voxel with a mapping computed here. Oblique slices are compared with values of a linear
 * volume whose interpolation can be worked out by hand. The searches run on a bright slab of known
 * tilt, and the plane they return is scored again by cutting a slice. Reslicing moves the plane it
 * is given, so those cases each build their own, and calls that print are wrapped to silence or
 * capture the output.
 */
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "processing/plane_helpers.hpp"
#include "vekInterpolation.h"
#include "vekMSPS.h"
#include "vekMatrix.h"
#include "vekReslice.h"
#include "vek_test.hpp"

namespace reslice {

using vek::test::fatalOf;
using vek::test::FImageHolder;
using vek::test::held;
using vek::test::ImageHolder;
using vek::test::PlaneHolder;
using vek::test::planeAt;
using vek::test::quietly;
using vek::test::stdoutOf;
using vek::test::sizesOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

namespace {

// Owns one matrix and destroys it at the end of the scope. Copying is deleted because two holders
// would destroy the same matrix.
struct MatrixHolder {
    vekMatrix *M;
    explicit MatrixHolder(vekMatrix *m) : M(m) {}
    ~MatrixHolder() { vekDestroyMatrix(&M); }
    MatrixHolder(const MatrixHolder &) = delete;
    MatrixHolder &operator=(const MatrixHolder &) = delete;
};

// Takes the values row by row with four columns, so 16 values make a 4 x 4 matrix and 12 make one
// of three rows. The caller owns the result.
vekMatrix *matrixOf(const std::vector<float> &rows) {
    const int n = static_cast<int>(rows.size()) / 4;
    vekMatrix *M = vekCreateMatrix(4, n);
    for (int i = 0; i < 4 * n; i++) M->val[i] = rows[static_cast<std::size_t>(i)];
    return M;
}

// A volume with distinct values in val, Cb and Cr.
vekImage *testVolume(int xs, int ys, int zs, bool colour) {
    vekImage *img = colour ? vekCreateColorImage(xs, ys, zs, 8) : vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) {
        // The values run from 1000 to 1996 and do not repeat within 997 consecutive voxels, as 997
        // is prime and does not divide 7919. None is 0, so an unfilled background voxel cannot
        // pass for a copied one.
        img->val[p] = 1000 + (p * 7919) % 997;
        if (colour) {
            // Cb repeats after 251 voxels and Cr after 199. Both are prime, so the pair first
            // repeats after 49949 voxels, more than the largest colour volume here has.
            img->Cb[p] = static_cast<unsigned short>(p % 251);
            img->Cr[p] = static_cast<unsigned short>(200 - p % 199);
        }
    }
    // Three different voxel sizes show whether they were permuted along with the axes.
    img->dx = 1.0f;
    img->dy = 2.0f;
    img->dz = 3.0f;
    return img;
}

} // namespace

TEST(Reslice, SwapAndFlipExamples) {
    ImageHolder vol(testVolume(4, 3, 2, false));
    // The rows read x' = y and y' = x, so sizes 4 x 3 x 2 become 3 x 4 x 2 and the voxel sizes
    // swap with them.
    MatrixHolder swap(matrixOf({0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    ImageHolder out(vekResliceImageByTransMatrix(vol.get(), swap.M));
    EXPECT_EQ(sizesOf(out.get()), std::vector<int>({3, 4, 2}));
    EXPECT_EQ(voxelSizesOf(out.get()), std::vector<float>({2, 1, 3}));
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) EXPECT_EQ(vekImgVal(out.get(), y, x, z), vekImgVal(vol.get(), x, y, z));

    // Negating x sends columns 0..3 to 0..-3, and a shift of 3 brings them back into the image:
    // column 0 lands on 3.
    MatrixHolder flip(matrixOf({-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    ImageHolder mirrored(vekResliceImageByTransMatrix(vol.get(), flip.M));
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) EXPECT_EQ(vekImgVal(mirrored.get(), 3 - x, y, z), vekImgVal(vol.get(), x, y, z));

    MatrixHolder id(matrixOf({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    ImageHolder copy(vekResliceImageByTransMatrix(vol.get(), id.M));
    EXPECT_EQ(valuesOf(copy.get()), valuesOf(vol.get()));
    EXPECT_EQ(voxelSizesOf(copy.get()), voxelSizesOf(vol.get()));
    EXPECT_EQ(copy->Cb, nullptr);

    // Twelve values give only three rows, which must be refused.
    MatrixHolder three(matrixOf({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(fatalOf([&] { vekResliceImageByTransMatrix(vol.get(), three.M); }),
              "vekResliceImageByTransMatrix: Transf. Matrix must be 4x4. Insted, it is 3x4");
}

// Every one of the 48 signed permutations, on grey and colour volumes large enough for the blocked
// and parallel paths, against the definition: v = round(M u) + shift, with the shift taken from
// the transformed far corner.
TEST(Reslice, EverySignedPermutationMatchesTheDefinition) {
    for (bool colour : {false, true}) {
        ImageHolder vol(testVolume(37, 23, 41, colour));
        const int inSize[3] = {37, 23, 41};
        const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        for (const auto &perm : perms) {
            // Bit r of signs reverses output axis r: 5, binary 101, reverses axes 0 and 2. Eight
            // sign sets times six permutations make the 48 cases.
            for (int signs = 0; signs < 8; signs++) {
                std::vector<float> rows(16, 0.0f);
                int s[3];
                for (int r = 0; r < 3; r++) {
                    s[r] = (signs >> r) & 1 ? -1 : 1;
                    // Row r has its single nonzero entry in column perm[r], so output axis r reads
                    // input axis perm[r].
                    rows[static_cast<std::size_t>(r * 4 + perm[r])] = static_cast<float>(s[r]);
                }
                rows[15] = 1.0f;
                MatrixHolder M(matrixOf(rows));
                ImageHolder out(vekResliceImageByTransMatrix(vol.get(), M.M));
                // Stops the test on a wrong size, since the index q computed below would then
                // point at the wrong voxel or past the data.
                ASSERT_EQ(sizesOf(out.get()), std::vector<int>({inSize[perm[0]], inSize[perm[1]], inSize[perm[2]]}));
                ASSERT_EQ(vekIsColorImage(out.get()), colour);
                bool same = true;
                for (int p = 0; p < vol->n && same; p++) {
                    const vekVoxel u = vekGetVoxelCoord(vol.get(), p);
                    const int c[3] = {u.x, u.y, u.z};
                    int v[3];
                    // A reversed axis maps c to size - 1 - c. With perm[r] = 2 and a negative
                    // sign, z = 0 goes to 40 and z = 40 to 0.
                    for (int r = 0; r < 3; r++) v[r] = s[r] * c[perm[r]] + (s[r] < 0 ? inSize[perm[r]] - 1 : 0);
                    const int q = vekGetVoxelIndex(out.get(), vekVoxel{v[0], v[1], v[2], 0});
                    // The colour test comes first so that Cb and Cr are not read on grey images.
                    // The loop stops at the first mismatch, which gives one failure per
                    // orientation instead of thousands.
                    same = out->val[q] == vol->val[p] && (!colour || (out->Cb[q] == vol->Cb[p] && out->Cr[q] == vol->Cr[p]));
                }
                EXPECT_TRUE(same) << "perm " << perm[0] << perm[1] << perm[2] << " signs " << signs;
            }
        }
    }
}

TEST(Reslice, OtherMatricesKeepWhatLandsInside) {
    ImageHolder vol(testVolume(4, 3, 2, false));
    // Doubles x: half of the voxels land beyond the output, which keeps the input's x size.
    MatrixHolder stretch(matrixOf({2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    ImageHolder out(vekResliceImageByTransMatrix(vol.get(), stretch.M));
    EXPECT_EQ(sizesOf(out.get()), std::vector<int>({0, 3, 2}));
    // A translation moves voxels; those that leave the volume are dropped.
    MatrixHolder shift(matrixOf({1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    ImageHolder moved(vekResliceImageByTransMatrix(vol.get(), shift.M));
    EXPECT_EQ(sizesOf(moved.get()), std::vector<int>({4, 3, 2}));
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 3; y++) {
            // Column 0 would come from x = -1, which does not exist, so it stays 0. Input column 3
            // would land on 4 and is lost.
            EXPECT_EQ(vekImgVal(moved.get(), 0, y, z), 0);
            for (int x = 1; x < 4; x++) EXPECT_EQ(vekImgVal(moved.get(), x, y, z), vekImgVal(vol.get(), x - 1, y, z));
        }
}

// ---- Slices, reslicing and the best cut plane ----------------------------------------------------

namespace {

// Values 3x + 20y + 200z: a quarter step along x adds 0.75, which rounds up to 1.
vekImage *gradedVolume(int xs, int ys, int zs) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img, p);
        // The value is linear in x, y and z, so trilinear interpolation between voxels gives the
        // same formula at fractional coordinates.
        img->val[p] = 3 * u.x + 20 * u.y + 200 * u.z;
    }
    img->dx = 0.5f;
    img->dy = 0.75f;
    img->dz = 2.0f;
    return img;
}

// A bright slab of thickness 3 through c whose normal is (0, 0, 1) turned by `degrees` about X.
vekImage *tiltedSlab(int side, float c, float degrees) {
    vekImage *img = vekCreateImage(side, side, side);
    const double a = degrees * M_PI / 180.0;
    // Turning (0, 0, 1) by a about X gives (0, -sin a, cos a). A voxel is bright when its distance
    // to the plane through c is at most 1.5: with 0 degrees and c = 6, slices 5, 6 and 7.
    const double ny = -std::sin(a), nz = std::cos(a);
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img, p);
        img->val[p] = std::fabs(ny * (u.y - c) + nz * (u.z - c)) <= 1.5 ? 100 : 0;
    }
    return img;
}

// The angle lies between 0 and 90 because fabs treats a normal and its opposite as the same plane.
// Only a is normalised, so (bx, by, bz) must have unit length and a must not be zero. The min
// keeps rounding from pushing the cosine above 1, where acos gives NaN.
double degreesBetween(vekVector a, double bx, double by, double bz) {
    const double dot = a.x * bx + a.y * by + a.z * bz;
    const double na = std::sqrt(double(a.x) * a.x + double(a.y) * a.y + double(a.z) * a.z);
    return std::acos(std::min(1.0, std::fabs(dot) / na)) * 180.0 / M_PI;
}

// Adds up the pixels of the slice cut by the plane, the score that the tilted slab test compares
// with the printed optimum. The sums used here are whole numbers far below 2^24, so float holds
// them exactly.
float sliceSum(const vekImage *img, const vekPlane *plane, int xs, int ys) {
    ImageHolder s(quietly([&] { return vekGetSlice(img, plane, xs, ys); }));
    float sum = 0.0f;
    for (int p = 0; p < s->n; p++) sum += static_cast<float>(s->val[p]);
    return sum;
}

} // namespace

// With the default normal the slice is the volume's slice z around the plane's position, zeros
// outside; between voxels the trilinear value rounded half away from zero, 0 past the last column
// and the floor voxel on the last row; the float form agrees and keeps the voxel sizes.
TEST(Slice, DefaultNormalAndTrilinearValues) {
    ImageHolder vol(gradedVolume(6, 5, 4));
    // Pixel (j, i) at (j - 5 + 3, i - 4.5 + 2.5, 1) = (j - 2, i - 2, 1).
    PlaneHolder centre = planeAt(3, 2.5f, 1);
    ImageHolder s(quietly([&] { return vekGetSlice(vol.get(), centre.get(), 10, 9); }));
    EXPECT_EQ(sizesOf(s.get()), std::vector<int>({10, 9, 1}));
    EXPECT_EQ(voxelSizesOf(s.get()), voxelSizesOf(vol.get()));
    for (int i = 0; i < 9; i++)
        for (int j = 0; j < 10; j++) {
            const int x = j - 2, y = i - 2;
            const bool in = x >= 0 && x < 6 && y >= 0 && y < 5;
            EXPECT_EQ(vekImgVal(s.get(), j, i, 0), in ? vekImgVal(vol.get(), x, y, 1) : 0) << j << "," << i;
        }

    // A quarter voxel along x: x = j - 1.75.
    PlaneHolder quarter = planeAt(3.25f, 2.5f, 1);
    ImageHolder q(quietly([&] { return vekGetSlice(vol.get(), quarter.get(), 10, 9); }));
    for (int i = 0; i < 9; i++)
        for (int j = 0; j < 10; j++) {
            const int x0 = j - 2, y = i - 2;
            int want = 0;
            // For j = 3 and i = 2, x0 = 1 and y = 0: the exact value 203.75 rounds to 204, which
            // is 3 + 200 + 1. On the last row, y = 4, the floor voxel is taken as it is and
            // nothing is added.
            if (x0 >= 0 && x0 < 5 && y >= 0 && y < 5) want = 3 * x0 + 20 * y + 200 + (y == 4 ? 0 : 1);
            EXPECT_EQ(vekImgVal(q.get(), j, i, 0), want) << j << "," << i;
        }

    // A 4-pixel-wide slice samples the offsets -2, -1, 0, 1 along its x axis.
    PlaneHolder four = planeAt(2, 2, 1);
    ImageHolder f(quietly([&] { return vekGetSlice(vol.get(), four.get(), 4, 4); }));
    for (int j = 0; j < 4; j++) EXPECT_EQ(vekImgVal(f.get(), j, 2, 0), vekImgVal(vol.get(), j, 2, 1));

    // Holds the same values as the integer volume so that both samplers can be compared. Only dx
    // is set, and dy and dz keep their initial 1, as the sizes expected below show.
    FImageHolder fvol(vekCreateFImage(6, 5, 4));
    for (int p = 0; p < fvol->n; p++) fvol->val[p] = static_cast<float>(vol->val[p]);
    fvol->dx = 0.5f;
    PlaneHolder oblique = planeAt(3, 2.5f, 1.5f, 0.2f, -0.3f, 1);
    ImageHolder si(quietly([&] { return vekGetSlice(vol.get(), oblique.get(), 7, 6); }));
    FImageHolder sf(quietly([&] { return vekFGetSlice(fvol.get(), oblique.get(), 7, 6); }));
    EXPECT_EQ(voxelSizesOf(sf.get()), std::vector<float>({0.5f, 1, 1}));
    // Within the volume's box both samplers are trilinear (the integer one rounded); they differ
    // only in the half voxel around it, which the float sampler extends and the integer one does
    // not.
    int inside = 0;
    for (int p = 0; p < si->n; p++) {
        // A zero pixel is taken as lying outside for the integer sampler and is not compared.
        if (si->val[p] == 0) continue;
        EXPECT_NEAR(sf->val[p], si->val[p], 0.5f) << p;
        inside++;
    }
    // Guards against a loop that compared almost nothing: at least 15 of the 42 pixels must have
    // been checked.
    EXPECT_GE(inside, 15);

    const std::string printed = stdoutOf([&] { ImageHolder again(vekGetSlice(vol.get(), centre.get(), 2, 2)); });
    // Slicing prints its angles, which is why the other calls are wrapped in quietly. The text is
    // matched exactly, with the negative zero and the trailing space.
    EXPECT_EQ(printed, "theta_x 0.000000 theta_y -0.000000 \n");
    EXPECT_EQ(fatalOf([&] { vekGetSlice(vol.get(), nullptr, 2, 2); }), "vekGetSlice: Plane is NULL");
    EXPECT_EQ(fatalOf([&] { vekFGetSlice(nullptr, centre.get(), 2, 2); }), "vekFGetSlice: Image is NULL");
}

// Reslicing along (0, 0, 1) through the centre gives the volume back and leaves the plane at the
// last slice inside; slices outside stay 0; one slice is taken at pos - n/2.
TEST(Slice, ResliceAlongTheNormal) {
    ImageHolder vol(gradedVolume(6, 4, 5));
    PlaneHolder centre = planeAt(3, 2, 2.5f);
    ImageHolder same(quietly([&] { return vekResliceImage(vol.get(), centre.get(), 6, 4, 5); }));
    EXPECT_EQ(valuesOf(same.get()), valuesOf(vol.get()));
    EXPECT_EQ(voxelSizesOf(same.get()), voxelSizesOf(vol.get()));
    // The slices start at 2.5 - 5 / 2 = 0 and step by one normal, so the fifth and last is at z =
    // 4, where the plane is left.
    EXPECT_EQ(centre->pos.z, 4.0f);
    EXPECT_EQ(centre->pos.x, 3.0f);

    // Slices at z = -1 .. 6: the first and the last two lie outside.
    PlaneHolder low = planeAt(3, 2, 3);
    // The start is 3 - 8 / 2 = -1, so output slice k shows input slice k - 1.
    ImageHolder shifted(quietly([&] { return vekResliceImage(vol.get(), low.get(), 6, 4, 8); }));
    for (int k = 0; k < 8; k++) {
        const int z = k - 1;
        for (int p = 0; p < 24; p++) {
            // A slice has 6 * 4 = 24 pixels, so z * 24 + p is the index in the input.
            const int want = z >= 0 && z < 5 ? vol->val[z * 24 + p] : 0;
            ASSERT_EQ(shifted->val[k * 24 + p], want) << k << " " << p;
        }
    }
    // The plane stops at z = 4, the last slice inside, although the output goes on to z = 6.
    EXPECT_EQ(low->pos.z, 4.0f);

    PlaneHolder one = planeAt(3, 2, 2);
    ImageHolder single(quietly([&] { return vekResliceImage(vol.get(), one.get(), 6, 4, 1); }));
    // A single slice is also shifted back by half the depth: 2 - 1 / 2 = 1.5.
    EXPECT_EQ(one->pos.z, 1.5f);
    EXPECT_EQ(single->val[0], 300);  // halfway between 200 and 400

    // Nothing inside: the plane stays where it was.
    PlaneHolder away = planeAt(3, 2, 40);
    ImageHolder none(quietly([&] { return vekResliceImage(vol.get(), away.get(), 2, 2, 3); }));
    EXPECT_EQ(away->pos.z, 40.0f);
    EXPECT_EQ(valuesOf(none.get()), std::vector<int>(12, 0));
}

TEST(Slice, AxisPermutationsMoveEveryVoxelToItsPlace) {
    // Every order and every choice of reversed axes, on volumes whose sides all differ: output
    // axis k runs along input axis kAxes[order][k], from its far end when that axis is reversed.
    constexpr int kAxes[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const std::vector<int> &size : {std::vector<int>{7, 5, 6}, std::vector<int>{64, 48, 40}}) {
        ImageHolder vol(vekCreateImage(size[0], size[1], size[2]));
        // The product reaches about 973 million for the larger volume, which still fits in an int.
        for (int p = 0; p < vol->n; p++) vol->val[p] = (p * 7919) % 100003;
        for (int order = 0; order < 6; order++) {
            for (int signs = 0; signs < 8; signs++) {
                // The signs belong to the input axes x, y and z, not to the output axes, so below
                // inc is indexed by a and not by k.
                const int inc[3] = {signs & 1 ? -1 : 1, signs & 2 ? -1 : 1, signs & 4 ? -1 : 1};
                SCOPED_TRACE(::testing::Message() << size[0] << " order " << order << " increments " << inc[0] << ","
                                                  << inc[1] << "," << inc[2]);
                const int *axes = kAxes[order];
                // The expected output is built by sending each input voxel to its place. For sizes
                // 7, 5, 6, axes {1, 2, 0} and no reversal, voxel (1, 2, 3) goes to (2, 3, 1) in a
                // 5 x 6 x 7 output, at index 2 + 5 * (3 + 6 * 1) = 47.
                std::vector<int> want(static_cast<std::size_t>(vol->n));
                for (int z = 0; z < size[2]; z++)
                    for (int y = 0; y < size[1]; y++)
                        for (int x = 0; x < size[0]; x++) {
                            const int c[3] = {x, y, z};
                            int o[3];
                            for (int k = 0; k < 3; k++) {
                                const int a = axes[k];
                                o[k] = inc[a] > 0 ? c[a] : size[a] - 1 - c[a];
                            }
                            want[o[0] + size[axes[0]] * (o[1] + size[axes[1]] * o[2])] = vekImgVal(vol.get(), x, y, z);
                        }
                // The result must be the same with one thread and with several.
                for (int t : {1, 4}) {
                    // The thread count is put back after the call so that this setting does not
                    // carry over into later tests.
                    const int before = omp_get_max_threads();
                    omp_set_num_threads(t);
                    // The loop index is cast to the axis order, so the rows of kAxes must stay in
                    // the order of that enumeration.
                    ImageHolder out(vekResliceImageSimple(vol.get(), inc[0], inc[1], inc[2], static_cast<vekAxisOrder>(order)));
                    omp_set_num_threads(before);
                    EXPECT_EQ(sizesOf(out.get()), std::vector<int>({size[axes[0]], size[axes[1]], size[axes[2]]}));
                    EXPECT_EQ(valuesOf(out.get()), want) << t << " threads";
                }
            }
        }
    }
}

TEST(Slice, AxisPermutations) {
    ImageHolder vol(testVolume(4, 3, 2, true));
    ImageHolder zyx(vekResliceImageSimple(vol.get(), 1, 1, 1, VEK_ZYX));
    EXPECT_EQ(sizesOf(zyx.get()), std::vector<int>({2, 3, 4}));
    EXPECT_EQ(voxelSizesOf(zyx.get()), std::vector<float>({3, 2, 1}));
    // The input is a colour volume, but this function returns only its values.
    EXPECT_EQ(zyx->Cb, nullptr);
    for (int z = 0; z < 4; z++)
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 2; x++) EXPECT_EQ(vekImgVal(zyx.get(), x, y, z), vekImgVal(vol.get(), z, y, x));

    ImageHolder copy(vekResliceImageSimple(vol.get(), 1, 1, 1, VEK_XYZ));
    EXPECT_EQ(valuesOf(copy.get()), valuesOf(vol.get()));
    ImageHolder mirror(vekResliceImageSimple(vol.get(), -1, 1, 1, VEK_XYZ));
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) EXPECT_EQ(vekImgVal(mirror.get(), 3 - x, y, z), vekImgVal(vol.get(), x, y, z));
    ImageHolder xzy(vekResliceImageSimple(vol.get(), 1, -1, -1, VEK_XZY));
    EXPECT_EQ(sizesOf(xzy.get()), std::vector<int>({4, 2, 3}));
    EXPECT_EQ(voxelSizesOf(xzy.get()), std::vector<float>({1, 3, 2}));
    // Output axes are x, z, y with z and y reversed, so output (1, 0, 0) reads x = 1, z = 2 - 1 -
    // 0 = 1 and y = 3 - 1 - 0 = 2.
    EXPECT_EQ(vekImgVal(xzy.get(), 1, 0, 0), vekImgVal(vol.get(), 1, 2, 1));

    ImageHolder flat(vekCreateImage(4, 3, 1));
    EXPECT_EQ(fatalOf([&] { vekResliceImageSimple(flat.get(), 1, 1, 1, VEK_XYZ); }),
              "vekResliceImageSimple: Input image must be 3D");
    for (const auto &inc : {std::vector<int>{1, 0, 1}, std::vector<int>{2, 1, 1}, std::vector<int>{1, 1, -2}})
        EXPECT_EQ(fatalOf([&] { vekResliceImageSimple(vol.get(), inc[0], inc[1], inc[2], VEK_XYZ); }),
                  "vekResliceImageSimple: Increments dx, dy, and dz must be in {-1,1}");
    // These are the first values on either side of the six valid orders, 0 to 5.
    for (int order : {-1, 6})
        EXPECT_EQ(fatalOf([&] { vekResliceImageSimple(vol.get(), 1, 1, 1, static_cast<vekAxisOrder>(order)); }),
                  "vekResliceImageSimple: Axis order must be in {XYZ, XZY, YXZ, YZX, ZXY, ZYX}");
}

// The cut-plane searches copy the plane of the search's last fitness evaluation: vekMSPSMax must
// end with an evaluation at the parameters it returns.
TEST(CutPlane, SearchEndsEvaluatingItsBest) {
    // Records the parameters of the latest evaluation. The fitness captures nothing, so its state
    // travels through the problem pointer.
    struct Probe {
        float last[2];
    } probe{};
    const auto fitness = [](void *problem, float *theta) {
        auto *p = static_cast<Probe *>(problem);
        p->last[0] = theta[0];
        p->last[1] = theta[1];
        // A downward paraboloid with its single maximum, 0, at (3, -1.5).
        return -(theta[0] - 3.0f) * (theta[0] - 3.0f) - (theta[1] + 1.5f) * (theta[1] + 1.5f);
    };
    vekMSPS *msps = vekCreateMSPS(2, 2, fitness, &probe);
    // With two scales and a factor of 2 the steps are 0.5 and 1. Both coordinates of the peak are
    // multiples of 0.5, which allows the exact comparisons below.
    const float deltas[2] = {1.0f, 1.0f};
    stdoutOf([&] { vekCutPlaneMSDeltas(msps, deltas, 2.0f); });
    vekMSPSMax(msps);
    EXPECT_EQ(msps->params[0], 3.0f);
    EXPECT_EQ(msps->params[1], -1.5f);
    EXPECT_EQ(probe.last[0], msps->params[0]);
    EXPECT_EQ(probe.last[1], msps->params[1]);
    vekDestroyMSPS(&msps);
}

TEST(CutPlane, DisplacementsAndClamping) {
    // The problem can be null here because only the displacements are set and the fitness is never
    // evaluated.
    vekMSPS *msps = vekCreateMSPS(2, 3, vekCutPlaneFitness, nullptr);
    const float maxdelta[2] = {20.0f, 20.0f};
    const std::string printed = stdoutOf([&] { vekCutPlaneMSDeltas(msps, maxdelta, 2.0f); });
    // One line per parameter, from the finest scale to the coarsest: the largest scale gets the
    // full 20, and each finer one is divided by 2, giving 10 and 5.
    EXPECT_EQ(printed, "5.000000 10.000000 20.000000 \n5.000000 10.000000 20.000000 \n");
    // The displacement matrix has a row for each scale and a column for each parameter, the
    // transpose of the printed layout.
    for (int s = 0; s < 3; s++)
        for (int p = 0; p < 2; p++) EXPECT_EQ(msps->displacement->val[msps->displacement->tbrow[s] + p], 5.0f * (1 << s));
    vekDestroyMSPS(&msps);

    vekMSPS *object = vekCreateMSPS(5, 3, vekObjectCutPlaneFitness, nullptr);
    const float objectDelta[5] = {90, 90, 10, 10, 10};
    // The factor is 5, so 90 becomes 18 and 3.6, and 10 becomes 2 and 0.4. The first two
    // parameters are angles and the last three are shifts.
    EXPECT_EQ(stdoutOf([&] { vekObjectCutPlaneMSDeltas(object, objectDelta, 5.0f); }),
              "3.600000 18.000000 90.000000 \n3.600000 18.000000 90.000000 \n"
              "0.400000 2.000000 10.000000 \n0.400000 2.000000 10.000000 \n0.400000 2.000000 10.000000 \n");
    vekDestroyMSPS(&object);

    ImageHolder vol(tiltedSlab(12, 6, 0));
    vekBestCutPlaneProblem *problem = vekCreateBestCutPlaneProblem(vol.get(), vekPoint{6, 6, 6}, 8, 8);
    float params[2] = {200.0f, -200.0f};
    const float flat = quietly([&] { return vekCutPlaneFitness(problem, params); });
    // The fitness clamps the angles to -180..180 in the caller's own array, so a search goes on
    // from the clamped values.
    EXPECT_EQ(params[0], 180.0f);
    EXPECT_EQ(params[1], -180.0f);
    // Half turns about two different axes flip the normal twice, so it points along +z again up to
    // rounding.
    EXPECT_NEAR(problem->plane->normal.z, 1.0f, 1e-5f);
    // 8 * 8 pixels of value 100, cut at z = 6, the middle of slab slices 5 to 7.
    EXPECT_EQ(flat, 6400.0f);  // the whole slice lies in the slab
    vekDestroyBestCutPlaneProblem(&problem);
    EXPECT_EQ(problem, nullptr);
    // Destroying again, now with the pointer reset to null, must do nothing.
    vekDestroyBestCutPlaneProblem(&problem);
    auto *zero = static_cast<vekBestCutPlaneProblem *>(calloc(1, sizeof(vekBestCutPlaneProblem)));
    vekDestroyBestCutPlaneProblem(&zero);

    ImageHolder mask(vekCreateImage(12, 12, 12));
    for (int z = 4; z < 8; z++)
        for (int y = 4; y < 8; y++)
            for (int x = 4; x < 8; x++) mask->val[vekGetVoxelIndex(mask.get(), vekVoxel{x, y, z, 0})] = 1;
    vekBestObjectCutPlaneProblem *op = vekCreateBestObjectCutPlaneProblem(mask.get(), vekVoxel{1, 2, 3, 0}, vol.get());
    // The mask is a cube of side 4, and the square root of 3 * 16 is 6.93, hence 7.
    EXPECT_EQ(op->diag, 7);
    EXPECT_EQ(op->plane->pos.x, 1.0f);
    EXPECT_EQ(op->plane->pos.z, 3.0f);
    // Two angles, then three shifts. The angles are limited to 180 either way and the shifts to
    // half the diagonal, 3.5, so -300, 4 and -9 are clamped while 10 and 3.5 stay.
    float five[5] = {-300, 10, 4, -9, 3.5f};
    quietly([&] { return vekObjectCutPlaneFitness(op, five); });
    EXPECT_EQ(five[0], -180.0f);
    EXPECT_EQ(five[1], 10.0f);
    EXPECT_EQ(five[2], 3.5f);
    EXPECT_EQ(five[3], -3.5f);
    EXPECT_EQ(five[4], 3.5f);
    // 5.5 is the middle of mask rows 4 to 7, and -3.5 is the clamped y shift.
    EXPECT_FLOAT_EQ(op->plane->pos.y, 5.5f - 3.5f);
    vekDestroyBestObjectCutPlaneProblem(&op);
    vekDestroyBestObjectCutPlaneProblem(&op);
}

// A bright slab tilted 10 degrees about X: the search finds its orientation, and the plane it
// returns scores what it printed as the optimum.
TEST(CutPlane, FindsATiltedSlab) {
    ImageHolder vol(tiltedSlab(32, 16, 10));
    vekPlane *best = nullptr;
    const std::string printed = stdoutOf([&] { best = vekFindBestCutPlane(vol.get(), vekPoint{16, 16, 16}, 24, 24); });
    // The holder takes ownership; best remains usable as long as the holder lives.
    PlaneHolder owner = held(best);
    const double a = 10.0 * M_PI / 180.0;
    EXPECT_LT(degreesBetween(best->normal, 0, -std::sin(a), std::cos(a)), 5.0) << printed;
    EXPECT_EQ(best->pos.x, 16.0f);

    const std::size_t at = printed.find("Optimum fitness value is ");
    ASSERT_NE(at, std::string::npos);
    // 25 is the length of the searched text, so parsing starts at the number itself. Changing that
    // text means changing this offset too.
    const double optimum = std::strtod(printed.c_str() + at + 25, nullptr);
    // Exact equality works only if the returned plane is the one evaluated for the optimum, which
    // relies on the search ending as SearchEndsEvaluatingItsBest requires.
    EXPECT_EQ(static_cast<float>(optimum), sliceSum(vol.get(), best, 24, 24));
    char line[200];
    std::snprintf(line, sizeof line, "Best plane %f %f %f %f %f %f\n", best->normal.x, best->normal.y, best->normal.z,
                  best->pos.x, best->pos.y, best->pos.z);
    EXPECT_NE(printed.find(line), std::string::npos) << printed;

    // The last voxel index is 31, so x = 31.6 lies outside the volume.
    EXPECT_EQ(fatalOf([&] { vekFindBestCutPlane(vol.get(), vekPoint{31.6f, 0, 0}, 4, 4); }),
              "vekFindBestCutPlane: Invalid plane position");
}

TEST(CutPlane, FindsASlabThroughAnObject) {
    ImageHolder vol(tiltedSlab(32, 16, 10));
    ImageHolder mask(vekCreateImage(32, 32, 32));
    // The mask is a cube over 10..21 centred at 15.5, half a voxel from the slab's centre at 16,
    // so the search starts near the slab.
    for (int z = 10; z < 22; z++)
        for (int y = 10; y < 22; y++)
            for (int x = 10; x < 22; x++) mask->val[vekGetVoxelIndex(mask.get(), vekVoxel{x, y, z, 0})] = 1;
    vekPlane *best = nullptr;
    const std::string printed = stdoutOf([&] { best = vekFindBestObjectCutPlane(mask.get(), vol.get()); });
    PlaneHolder owner = held(best);
    const double a = 10.0 * M_PI / 180.0;
    // The same bound of 5 degrees as for the search with a fixed point, although here the position
    // is searched as well.
    EXPECT_LT(degreesBetween(best->normal, 0, -std::sin(a), std::cos(a)), 5.0) << printed;
    // The plane lies inside the slab.
    EXPECT_LE(std::fabs(-std::sin(a) * (best->pos.y - 16) + std::cos(a) * (best->pos.z - 16)), 1.5);
    EXPECT_NE(printed.find("Optimum fitness value is "), std::string::npos);

    ImageHolder empty(vekCreateImage(32, 32, 32));
    // The message names vekGeometricCenter because the empty mask is refused there, when its
    // centre is computed.
    EXPECT_EQ(fatalOf([&] { vekFindBestObjectCutPlane(empty.get(), vol.get()); }),
              "vekGeometricCenter: Empty image");
}

} // namespace reslice
