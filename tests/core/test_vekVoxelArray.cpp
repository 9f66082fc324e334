/*
 * Tests arrays of voxels: creation and destruction, insertion at a position, and the search for
 * the index whose two voxels lie furthest apart. Inputs are written as vectors and turned into
 * library arrays by arrayOf, whose results the tests destroy.
 */
#include <climits>
#include <vector>

#include "vekVoxelArray.h"
#include "vek_test.hpp"

namespace voxel_array {

using vek::test::fatalOf;

namespace {

vekVoxelArray *arrayOf(const std::vector<vekVoxel> &v) {
    vekVoxelArray *a = vekCreateVoxelArray(static_cast<long>(v.size()));
    for (size_t i = 0; i < v.size(); i++) a->val[i] = v[i];
    return a;
}

// Compares t as well, which the furthest-pair search ignores.
bool same(const vekVoxel &a, const vekVoxel &b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.t == b.t; }

} // namespace

TEST(VoxelArray, CreateInsertDestroy) {
    vekVoxelArray *a = vekCreateVoxelArray(3);
    ASSERT_EQ(a->n, 3);
    for (long i = 0; i < 3; i++) EXPECT_TRUE(same(a->val[i], {0, 0, 0, 0}));
    a->val[0] = {1, 1, 1, 1}, a->val[1] = {2, 2, 2, 2}, a->val[2] = {3, 3, 3, 3};
    // Positions run from 0 to n inclusive: 0 puts the voxel first, 2 shifts only the last one, and
    // 3, equal to n, appends.
    struct Case {
        int position;
        std::vector<int> xs; // x of every voxel after the insertion of x = 9
    } cases[] = {{0, {9, 1, 2, 3}}, {2, {1, 2, 9, 3}}, {3, {1, 2, 3, 9}}};
    for (const Case &c : cases) {
        // Insertion changes the array in place, so each case works on its own copy and a keeps its
        // three voxels.
        vekVoxelArray *b = arrayOf(std::vector<vekVoxel>(a->val, a->val + a->n));
        const vekVoxel v{9, 8, 7, 6};
        vekInsertVoxel(b, c.position, &v);
        ASSERT_EQ(b->n, 4);
        std::vector<int> xs;
        for (long i = 0; i < b->n; i++) xs.push_back(b->val[i].x);
        EXPECT_EQ(xs, c.xs) << c.position;
        EXPECT_TRUE(same(b->val[c.position], v));
        vekDestroyVoxelArray(&b);
    }
    vekVoxelArray *empty = vekCreateVoxelArray(0);
    const vekVoxel v{5, 5, 5, 0};
    vekInsertVoxel(empty, 0, &v);
    EXPECT_EQ(empty->n, 1);
    EXPECT_TRUE(same(empty->val[0], v));
    vekDestroyVoxelArray(&empty);
    vekDestroyVoxelArray(&a);
    EXPECT_EQ(a, nullptr);
    vekDestroyVoxelArray(&a);
    vekDestroyVoxelArray(nullptr);
}

TEST(VoxelArray, FurthestPair) {
    // Voxels are paired by index, and -1 means that no pair is apart. In the tie case the squared
    // distances are 1, 4 and 4, so index 1 wins. The wide case has a difference of 4000000000,
    // which overflows a 32-bit int.
    struct Case {
        const char *name;
        std::vector<vekVoxel> a, b;
        int expected;
    } cases[] = {
        {"empty", {}, {}, -1},
        {"equal arrays", {{1, 2, 3, 0}, {4, 5, 6, 0}}, {{1, 2, 3, 9}, {4, 5, 6, 1}}, -1},
        {"first of a tie wins", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, {{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}}, 1},
        {"t is ignored", {{0, 0, 0, 0}, {0, 0, 0, 0}}, {{0, 0, 0, 100}, {0, 0, 1, 0}}, 1},
        {"wide coordinates", {{-2000000000, 0, 0, 0}, {0, 0, 0, 0}}, {{2000000000, 0, 0, 0}, {3, 0, 0, 0}}, 0},
    };
    for (const Case &c : cases) {
        vekVoxelArray *a = arrayOf(c.a), *b = arrayOf(c.b);
        EXPECT_EQ(vekVoxelArrayFurthestPair(a, b), c.expected) << c.name;
        vekDestroyVoxelArray(&a);
        vekDestroyVoxelArray(&b);
    }
    // Lengths 2 and 3 leave one voxel without a partner, so the call is refused.
    vekVoxelArray *a = vekCreateVoxelArray(2), *b = vekCreateVoxelArray(3);
    EXPECT_EQ(fatalOf([&] { vekVoxelArrayFurthestPair(a, b); }),
              "vekVoxelArrayFurthestPair: arrays must have the same length");
    EXPECT_EXIT(vekVoxelArrayFurthestPair(a, b), testing::ExitedWithCode(255), "arrays must have the same length");
    vekDestroyVoxelArray(&a);
    vekDestroyVoxelArray(&b);
}

} // namespace voxel_array
