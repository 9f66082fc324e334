#include <cstdint>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekMatrix.h"
#include "vekReslice.h"
#include "vek_test.hpp"

using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::sizesOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

namespace {

struct MatrixHolder {
    vekMatrix *M;
    explicit MatrixHolder(vekMatrix *m) : M(m) {}
    ~MatrixHolder() { vekDestroyMatrix(&M); }
    MatrixHolder(const MatrixHolder &) = delete;
    MatrixHolder &operator=(const MatrixHolder &) = delete;
};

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
        img->val[p] = 1000 + (p * 7919) % 997;
        if (colour) {
            img->Cb[p] = static_cast<unsigned short>(p % 251);
            img->Cr[p] = static_cast<unsigned short>(200 - p % 199);
        }
    }
    img->dx = 1.0f;
    img->dy = 2.0f;
    img->dz = 3.0f;
    return img;
}

} // namespace

TEST(Reslice, SwapAndFlipExamples) {
    ImageHolder vol(testVolume(4, 3, 2, false));
    MatrixHolder swap(matrixOf({0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    ImageHolder out(vekResliceImageByTransMatrix(vol.get(), swap.M));
    EXPECT_EQ(sizesOf(out.get()), std::vector<int>({3, 4, 2}));
    EXPECT_EQ(voxelSizesOf(out.get()), std::vector<float>({2, 1, 3}));
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) EXPECT_EQ(vekImgVal(out.get(), y, x, z), vekImgVal(vol.get(), x, y, z));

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
            for (int signs = 0; signs < 8; signs++) {
                std::vector<float> rows(16, 0.0f);
                int s[3];
                for (int r = 0; r < 3; r++) {
                    s[r] = (signs >> r) & 1 ? -1 : 1;
                    rows[static_cast<std::size_t>(r * 4 + perm[r])] = static_cast<float>(s[r]);
                }
                rows[15] = 1.0f;
                MatrixHolder M(matrixOf(rows));
                ImageHolder out(vekResliceImageByTransMatrix(vol.get(), M.M));
                ASSERT_EQ(sizesOf(out.get()), std::vector<int>({inSize[perm[0]], inSize[perm[1]], inSize[perm[2]]}));
                ASSERT_EQ(vekIsColorImage(out.get()), colour);
                bool same = true;
                for (int p = 0; p < vol->n && same; p++) {
                    const vekVoxel u = vekGetVoxelCoord(vol.get(), p);
                    const int c[3] = {u.x, u.y, u.z};
                    int v[3];
                    for (int r = 0; r < 3; r++) v[r] = s[r] * c[perm[r]] + (s[r] < 0 ? inSize[perm[r]] - 1 : 0);
                    const int q = vekGetVoxelIndex(out.get(), vekVoxel{v[0], v[1], v[2], 0});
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
            EXPECT_EQ(vekImgVal(moved.get(), 0, y, z), 0);
            for (int x = 1; x < 4; x++) EXPECT_EQ(vekImgVal(moved.get(), x, y, z), vekImgVal(vol.get(), x - 1, y, z));
        }
}
