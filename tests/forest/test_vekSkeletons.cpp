// The contour-walk arc tests, the geodesic length structure's life cycle and the errors of the
// skeleton and contour operators (their results are compared with peers and models in
// tests/python/forest/test_skeletons.py).
#include <cfloat>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "forest_helpers.hpp"
#include "vekBMap.h"
#include "vekRepresentation.h"
#include "vekSeeds.h"
#include "vek_test.hpp"

namespace skeletons {

using namespace vek::test;

namespace {

struct BMapDel {
    void operator()(vekBMap *b) const { vekDestroyBMap(&b); }
};

// A filled 3x3 square at (2..4, 2..4) of a 7x7 image.
Image square() {
    std::vector<int> v(49, 0);
    for (int y = 2; y <= 4; y++) {
        for (int x = 2; x <= 4; x++) v[x + 7 * y] = 1;
    }
    return ownedImageOf(7, 7, 1, v);
}

TEST(ContourWalk, ArcsKeepTheObjectOnTheLeft) {
    const Image bin = square();
    const Adj four(vekCircular(1.0f)), A(vekClockCircular(1.4142135f));
    const Adj L(vekLeftSide(A.get(), 1.0f)), R(vekRightSide(A.get(), 1.0f));
    int nborder = 0;
    const std::unique_ptr<vekBMap, BMapDel> border(vekObjectBorderBitMap(bin.get(), four.get(), &nborder));
    ASSERT_EQ(nborder, 8);
    Image pred(vekCreateImage(7, 7, 1));
    for (int p = 0; p < 49; p++) pred->val[p] = -1;
    // From the bottom-right pixel (4, 4): up along the right column keeps the square on the left of
    // the step (y grows downwards); left along the bottom row has it on the right.
    int left = -1, up = -1;
    for (int i = 1; i < A->n; i++) {
        if (A->dx[i] == -1 && A->dy[i] == 0) left = i;
        if (A->dx[i] == 0 && A->dy[i] == -1) up = i;
    }
    const vekVoxel u{4, 4, 0, 0};
    EXPECT_TRUE(vekValidArc(border.get(), pred.get(), bin.get(), A.get(), L.get(), R.get(), u, up, 4 + 7 * 3));
    EXPECT_FALSE(vekValidArc(border.get(), pred.get(), bin.get(), A.get(), L.get(), R.get(), u, left, 3 + 7 * 4));
    int count = 0;
    EXPECT_TRUE(vekValidStartingPixel(border.get(), pred.get(), bin.get(), A.get(), L.get(), R.get(), 4 + 7 * 4,
                                      &count));
    EXPECT_EQ(count, 2);
    pred->val[4 + 7 * 3] = 4 + 7 * 4; // visited: no arc leads there any more
    EXPECT_FALSE(vekValidArc(border.get(), pred.get(), bin.get(), A.get(), L.get(), R.get(), u, up, 4 + 7 * 3));
    count = 0;
    EXPECT_FALSE(vekValidStartingPixel(border.get(), pred.get(), bin.get(), A.get(), L.get(), R.get(), 3 + 7 * 3,
                                       &count)); // the centre is no border pixel
    EXPECT_EQ(fatalOf([&] {
                  vekValidArc(border.get(), pred.get(), bin.get(), A.get(), L.get(), R.get(), u, 9, 0);
              }),
              "vekValidArc: Invalid displacement 9: outside [0, 9)");
}

TEST(GeodesicLength, LifeCycleAndRefusals) {
    vekGLenDataStruct *none = nullptr;
    vekDestroyGLenDataStruct(&none);
    vekDestroyGLenDataStruct(nullptr);
    auto *zero = static_cast<vekGLenDataStruct *>(std::calloc(1, sizeof(vekGLenDataStruct)));
    vekDestroyGLenDataStruct(&zero);
    EXPECT_EQ(zero, nullptr);
    // A 4x4x4 cube: its 56 surface voxels are the nodes, the 8 inner ones their members.
    std::vector<int> v(6 * 6 * 6, 0);
    for (int z = 1; z <= 4; z++) {
        for (int y = 1; y <= 4; y++) {
            for (int x = 1; x <= 4; x++) v[x + 6 * y + 36 * z] = 1;
        }
    }
    const Image bin = ownedImageOf(6, 6, 6, v);
    vekImage *root = nullptr, *label = nullptr;
    const Image dist(vekEuclDistTrans(bin.get(), nullptr, VEK_INTERIOR, &root, &label, nullptr));
    const Image R(root), L(label);
    vekGLenDataStruct *gs = vekCreateGLenDataStruct(R.get(), L.get());
    ASSERT_EQ(gs->nnodes, 56);
    int members = 0;
    for (int i = 0; i < gs->nnodes; i++) {
        for (const vekSet *m = gs->node[i].members; m != nullptr; m = m->next) members++;
    }
    EXPECT_EQ(members, 8);
    EXPECT_EQ(fatalOf([&] { vekGeodesicLength(gs, 0); }), "vekGeodesicLength: Voxel 0 is not a contour node");
    // Nothing queued: the search finds nothing.
    EXPECT_EQ(vekGeodesicLength(gs, 1 + 6 + 36), FLT_MAX);
    // An inner voxel: its own root first, then the other roots of its 6-neighbours, once each.
    const Adj six(vekSpheric(1.0f));
    const int p = 2 + 6 * 2 + 36 * 2;
    std::vector<int> expected{R->val[p]};
    for (int i = 1; i < six->n; i++) {
        const int r = R->val[p + six->dx[i] + 6 * six->dy[i] + 36 * six->dz[i]];
        if (std::find(expected.begin(), expected.end(), r) == expected.end()) expected.push_back(r);
    }
    int roots[7] = {};
    char skiz = 1;
    const int k = vekIdentifyRootsForSkelAndSkizComp(R.get(), L.get(), six.get(), p, roots, &skiz);
    EXPECT_EQ(std::vector<int>(roots, roots + k), expected);
    EXPECT_EQ(skiz, 0);
    const int far[2] = {1 + 6 + 36, 4 + 6 * 4 + 36 * 4};
    // Opposite corners of the cube, seen from (2, 2, 2) on the diagonal between them.
    EXPECT_NEAR(vekMaxAngleMeasure(far, 2, bin.get(), 2 + 6 * 2 + 36 * 2), 180.0f, 1e-3f);
    vekDestroyGLenDataStruct(&gs);
    EXPECT_EQ(gs, nullptr);
}

TEST(Skeletons, Refusals) {
    const Image volume(vekCreateImage(4, 4, 3));
    EXPECT_EQ(fatalOf([&] { vekIntMSSkel2D(volume.get(), nullptr, VEK_INTERIOR); }),
              "vekLabelContPixel: Input image must be a 2D image");
    EXPECT_EQ(fatalOf([&] { vekLabelContourPixelByGeoLen(volume.get()); }),
              "vekLabelContourPixelByGeoLen: Input image must be a 2D image");
    const Image plane(vekCreateImage(4, 4, 1));
    vekVoxelArray *arr = vekCreateVoxelArray(1);
    arr->val[0] = vekVoxel{4, 0, 0, 0};
    EXPECT_EQ(fatalOf([&] { vekVoxelArrayToSet(plane.get(), arr); }),
              "vekVoxelArrayToSet: Voxel (4, 0, 0) is outside the image");
    vekDestroyVoxelArray(&arr);
    // A one-voxel image without a curve gives no points; a larger one the walk's start, voxel 1.
    const Image one(vekCreateImage(1, 1, 1));
    vekVoxelArray *pts = vekContourToArray(one.get());
    EXPECT_EQ(pts->n, 0);
    vekDestroyVoxelArray(&pts);
    pts = vekContourToArray(plane.get());
    ASSERT_EQ(pts->n, 1);
    EXPECT_EQ(pts->val[0].x, 1);
    vekDestroyVoxelArray(&pts);
}

} // namespace

} // namespace skeletons
