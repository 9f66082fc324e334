#include <vector>

#include "vekBoundingBox.h"
#include "vek_test.hpp"

using vek::test::fatalOf;

namespace {

vekBoundingBox box(int bx, int by, int bz, int ex, int ey, int ez) { return {{bx, by, bz, 0}, {ex, ey, ez, 0}}; }

std::vector<int> corners(const vekBoundingBox &b) {
    return {b.begin.x, b.begin.y, b.begin.z, b.begin.t, b.end.x, b.end.y, b.end.z, b.end.t};
}

std::vector<int> coords(const vekVoxel &v) { return {v.x, v.y, v.z, v.t}; }

} // namespace

TEST(BoundingBox, CentreSizeVolume) {
    struct Case {
        vekBoundingBox bb;
        std::vector<int> centre;
        int xsize, ysize, zsize;
        long volume;
    } cases[] = {
        {box(2, 4, 0, 5, 7, 0), {4, 6, 0, 0}, 4, 4, 1, 16},
        {box(0, 0, 0, 9, 9, 0), {5, 5, 0, 0}, 10, 10, 1, 100},
        {box(0, 0, 0, 8, 8, 8), {4, 4, 4, 0}, 9, 9, 9, 729},
        {box(-5, -3, -1, -2, -3, -1), {-3, -2, 0, 0}, 4, 1, 1, 4}, // truncation toward zero
        {box(3, 3, 3, 3, 3, 3), {3, 3, 3, 0}, 1, 1, 1, 1},
        {box(0, 0, 0, 1999, 1999, 1999), {1000, 1000, 1000, 0}, 2000, 2000, 2000, 8000000000L},
    };
    for (const Case &c : cases) {
        vekBoundingBox bb = c.bb;
        bb.begin.t = 7; // t is carried, never used
        EXPECT_EQ(coords(vekBoundingBoxCenterVoxel(bb)), c.centre);
        const vekImageDomain size = vekBoundingBoxSize(bb);
        EXPECT_EQ(size.xsize, c.xsize);
        EXPECT_EQ(size.ysize, c.ysize);
        EXPECT_EQ(size.zsize, c.zsize);
        EXPECT_EQ(size.tsize, 0);
        EXPECT_EQ(vekBoundingBoxBoxVolume(bb), c.volume);
    }
    const char *invalid = "vekBoundingBoxSize: Invalid Bounding Box: Some Begin coordinate > Ending coordinate";
    for (const vekBoundingBox &bad : {box(5, 0, 0, 4, 9, 9), box(0, 5, 0, 9, 4, 9), box(0, 0, 5, 9, 9, 4)}) {
        EXPECT_EQ(fatalOf([&] { vekBoundingBoxSize(bad); }), invalid);
    }
    EXPECT_EXIT(vekBoundingBoxSize(box(1, 0, 0, 0, 0, 0)), testing::ExitedWithCode(255), "Invalid Bounding Box");
    EXPECT_EQ(vekBoundingBoxBoxVolume(box(5, 0, 0, 4, 0, 0)), 0) << "no validity test";
}

TEST(BoundingBox, FitOnImageDomain) {
    const vekImageDomain dom{100, 40, 1, 0};
    struct Case {
        const char *name;
        vekBoundingBox bb, expected;
    } cases[] = {
        {"clipped on both sides", box(-3, 2, 0, 120, 50, 0), box(0, 2, 0, 99, 39, 0)},
        {"inside stays", box(1, 2, 0, 10, 20, 0), box(1, 2, 0, 10, 20, 0)},
        {"wholly outside stays outside", box(150, 2, 0, 160, 5, 0), box(150, 2, 0, 99, 5, 0)},
        {"wholly before the origin", box(-9, -9, 0, -4, -2, 0), box(0, 0, 0, -4, -2, 0)},
        {"z clipped", box(0, 0, -1, 5, 5, 3), box(0, 0, 0, 5, 5, 0)},
    };
    for (const Case &c : cases) {
        vekBoundingBox bb = c.bb, expected = c.expected;
        bb.begin.t = expected.begin.t = 4; // t stays as it was
        EXPECT_EQ(corners(vekFitBoundingBoxOnImageDomain(bb, dom)), corners(expected)) << c.name;
    }
}

TEST(BoundingBox, UnionRecentringAndVoxels) {
    vekBoundingBox a = box(2, 8, 1, 5, 9, 1), b = box(4, -1, 0, 12, 3, 0);
    a.begin.t = 3;
    EXPECT_EQ(corners(vekMinBoundingBoxOfBoundingBoxes(a, b)), corners(box(2, -1, 0, 12, 9, 1)));
    EXPECT_EQ(corners(vekMinBoundingBoxOfBoundingBoxes(a, a)), corners(box(2, 8, 1, 5, 9, 1)));

    // Centre of (0..9, 0..8, 2..2) is (5, 4, 2): a shift of (+5, -4, +1).
    vekBoundingBox moved = vekCentralizeBoundingBox(box(0, 0, 2, 9, 8, 2), vekVoxel{10, 0, 3, 5});
    EXPECT_EQ(corners(moved), corners(box(5, -4, 3, 14, 4, 3)));
    EXPECT_EQ(coords(vekBoundingBoxCenterVoxel(moved)), (std::vector<int>{10, 0, 3, 0}));

    const std::vector<vekVoxel> voxels{{3, 7, 2, 9}, {-1, 8, 5, 1}, {6, 0, 4, 2}};
    EXPECT_EQ(corners(vekMinBoundingBoxOfVoxels(voxels.data(), 3)), (std::vector<int>{-1, 0, 2, 9, 6, 8, 5, 9}));
    EXPECT_EQ(corners(vekMinBoundingBoxOfVoxels(voxels.data(), 1)), (std::vector<int>{3, 7, 2, 9, 3, 7, 2, 9}));

    EXPECT_EQ(vek::test::stdoutOf([] { vekPrintBoundingBox(box(1, 2, 3, 4, 5, 6)); }),
              "begin: (1, 2, 3)\nend: (4, 5, 6)\n");
}

TEST(BoundingBox, Arrays) {
    vekBoundingBoxArray *arr = vekCreateBoundingBoxArray(2);
    ASSERT_EQ(arr->n, 2);
    for (long i = 0; i < 2; i++) EXPECT_EQ(corners(arr->val[i]), std::vector<int>(8, 0));
    vekDestroyBoundingBoxArray(&arr);
    EXPECT_EQ(arr, nullptr);
    vekDestroyBoundingBoxArray(&arr);
    vekDestroyBoundingBoxArray(nullptr);
}
