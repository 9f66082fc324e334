#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vekBoundingBox.h"
#include "core/file_helpers.hpp"
#include "vek_test.hpp"

namespace bounding_box {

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

TEST(BoundingBox, ScaleAboutCentre) {
    struct Case {
        vekBoundingBox bb;
        float alpha;
        vekBoundingBox expected;
        const char *printed;
    } cases[] = {
        {box(0, 0, 0, 9, 9, 0), 2, box(0, 0, 0, 13, 13, 0),
         "* Scaled Bounding Box: sbb.begin.x: -5 < 0... it is gonna be 0\n"
         "* Scaled Bounding Box: sbb.begin.y: -5 < 0... it is gonna be 0\n"},
        {box(2, 4, 0, 5, 7, 0), 0.5f, box(3, 5, 0, 4, 6, 0), ""}, // end 4.5, 6.5 truncated
        {box(0, 0, 0, 3, 3, 3), 3, box(0, 0, 0, 5, 5, 5),
         "* Scaled Bounding Box: sbb.begin.x: -4 < 0... it is gonna be 0\n"
         "* Scaled Bounding Box: sbb.begin.y: -4 < 0... it is gonna be 0\n"
         "* Scaled Bounding Box: sbb.begin.z: -4 < 0... it is gonna be 0\n"},
        // Centre x (-4 + 0 + 1) / 2 = -1; begin -1 - 4.5 = -5.5 truncates to -5, end -1 + 1.5 to 0.
        {box(-4, 10, 10, 0, 20, 10), 1.5f, box(0, 7, 10, 0, 22, 10),
         "* Scaled Bounding Box: sbb.begin.x: -5 < 0... it is gonna be 0\n"},
        {box(10, 10, 10, 20, 20, 20), 1, box(10, 10, 10, 20, 20, 20), ""},
    };
    for (const Case &c : cases) {
        vekBoundingBox bb = c.bb;
        bb.begin.t = 7;
        bb.end.t = 9;
        vekBoundingBox out;
        EXPECT_EQ(vek::test::stdoutOf([&] { out = vekScaleBoundingBox(bb, c.alpha); }), c.printed);
        EXPECT_EQ(corners(out), corners(c.expected));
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

using BoundingBoxFiles = vek::test::FileTest;

TEST_F(BoundingBoxFiles, ArrayRoundTrip) {
    // Enough boxes for the parallel conversions, with negative and large coordinates.
    const long n = 40000;
    vekBoundingBoxArray *arr = vekCreateBoundingBoxArray(n);
    for (long i = 0; i < n; i++) {
        const int k = static_cast<int>(i);
        arr->val[i] = box(-k, k * 3, 2147483647 - k, k + 1, -2147483647 - 1 + k, k % 7);
        arr->val[i].begin.t = 9; // not stored
    }
    vekWriteBoundingBoxArray(arr, "%s/boxes_%d.csv", dir.c_str(), 1);
    vekBoundingBoxArray *back = vekReadBoundingBoxArray("%s/boxes_%d.csv", dir.c_str(), 1);
    ASSERT_EQ(back->n, n);
    for (long i = 0; i < n; i++) {
        vekBoundingBox expected = arr->val[i];
        expected.begin.t = 0;
        ASSERT_EQ(corners(back->val[i]), corners(expected)) << i;
    }
    vekDestroyBoundingBoxArray(&back);
    vekDestroyBoundingBoxArray(&arr);

    arr = vekCreateBoundingBoxArray(2);
    arr->val[0] = box(1, 2, 3, 4, 5, 6);
    arr->val[1] = box(-1, 0, 0, 10, 20, 0);
    vekWriteBoundingBoxArray(arr, "%s", path("two.csv").c_str());
    EXPECT_EQ(slurp(path("two.csv")), "1,2,3,4,5,6\n-1,0,0,10,20,0\n");
    vekDestroyBoundingBoxArray(&arr);
}

TEST_F(BoundingBoxFiles, ReadingForms) {
    struct Case {
        const char *content;
        std::vector<std::vector<int>> boxes;
    } cases[] = {
        {"bx,by,bz,ex,ey,ez\n1,2,3,4,5,6\n", {{1, 2, 3, 0, 4, 5, 6, 0}}}, // a header line of names is skipped
        {"1,2,3,4,5,6\r\n7,8,9,10,11,12\r\n", {{1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 10, 11, 12, 0}}},
        {"x,2,3,4,5,6\n 7,8z,,10,11,-12\n", {{0, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 0, 0, 10, 11, -12, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        write("in.csv", c.content);
        vekBoundingBoxArray *arr = vekReadBoundingBoxArray("%s", path("in.csv").c_str());
        std::vector<std::vector<int>> got;
        for (long i = 0; i < arr->n; i++) got.push_back(corners(arr->val[i]));
        vekDestroyBoundingBoxArray(&arr);
        EXPECT_EQ(got, c.boxes);
    }
}

TEST_F(BoundingBoxFiles, Errors) {
    const std::string five = write("five.csv", "1,2,3,4,5\n");
    EXPECT_EQ(fatalOf([&] { vekReadBoundingBoxArray("%s", five.c_str()); }),
              "vekReadBoundingBoxArray: Number of columns 5 in CSV is != 6");
    const std::string empty = write("empty.csv", "");
    EXPECT_EQ(fatalOf([&] { vekReadBoundingBoxArray("%s", empty.c_str()); }),
              "vekReadBoundingBoxArray: Number of columns 0 in CSV is != 6");
    EXPECT_EQ(fatalOf([&] { vekReadBoundingBoxArray("%s/boxes.txt", dir.c_str()); }),
              "vekReadBoundingBoxArray: Filename " + dir + "/boxes.txt is not a CSV");
    vekBoundingBoxArray *arr = vekCreateBoundingBoxArray(1);
    EXPECT_EQ(fatalOf([&] { vekWriteBoundingBoxArray(arr, "%s/boxes.CSV", dir.c_str()); }),
              "vekWriteBoundingBoxArray: Filename " + dir + "/boxes.CSV is not a CSV");
    EXPECT_EQ(fatalOf([&] { vekWriteBoundingBoxArray(arr, "%s/missing/boxes.csv", dir.c_str()); }),
              "vekWriteCSV: Unable to open file " + dir + "/missing/boxes.csv for writing!: No such file or directory");
    vekDestroyBoundingBoxArray(&arr);
    EXPECT_EQ(fatalOf([&] { vekWriteBoundingBox(box(0, 0, 0, 1, 1, 1), "%s/box.txt", dir.c_str()); }),
              "vekWriteBoundingBox: Invalid Extension for Bounding Box: " + dir + "/box.txt\nTry *.csv");
    EXPECT_EQ(fatalOf([&] { vekReadBoundingBox("%s/box.txt", dir.c_str()); }),
              "vekReadBoundingBox: Invalid Extension for Bounding Box: " + dir + "/box.txt\nTry *.csv");
    EXPECT_EQ(fatalOf([&] { vekReadBoundingBox("%s", five.c_str()); }),
              "vekReadBoundingBox: Number of columns 5 in CSV is < 6");
    EXPECT_EQ(fatalOf([&] { vekReadBoundingBox("%s", empty.c_str()); }),
              "vekReadBoundingBox: Number of columns 0 in CSV is < 6");
    EXPECT_EXIT(vekWriteBoundingBox(box(0, 0, 0, 1, 1, 1), "%s/box.txt", dir.c_str()), testing::ExitedWithCode(255),
                "Invalid Extension for Bounding Box");
}

TEST_F(BoundingBoxFiles, SingleBox) {
    vekWriteBoundingBox(box(3, -4, 5, 13, 14, 15), "%s/one.csv", dir.c_str());
    EXPECT_EQ(slurp(path("one.csv")), "3,-4,5,13,14,15\n");
    EXPECT_EQ(corners(vekReadBoundingBox("%s/one.csv", dir.c_str())), corners(box(3, -4, 5, 13, 14, 15)));
    // The first row of a longer file, and the first six cells of a wider one.
    write("many.csv", "1,2,3,4,5,6,7\n8,9,10,11,12,13,14\n");
    EXPECT_EQ(corners(vekReadBoundingBox("%s", path("many.csv").c_str())), corners(box(1, 2, 3, 4, 5, 6)));
    // A lone line of names is no header (nothing confirms it): it is a row of non-numbers, read as 0.
    write("names.csv", "bx,by,bz,ex,ey,ez\n");
    EXPECT_EQ(corners(vekReadBoundingBox("%s", path("names.csv").c_str())), std::vector<int>(8, 0));
}

} // namespace bounding_box
