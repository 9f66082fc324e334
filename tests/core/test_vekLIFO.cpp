/*
 * Runs one three-slot LIFO through filling, overflow, refill, draining, underflow, reset and
 * destruction, checking removal order together with the color each step leaves on an element.
 */
#include <string>
#include <vector>

#include "vekLIFO.h"
#include "vek_test.hpp"

namespace lifos {

using vek::test::stdoutOf;

TEST(LIFO, LastInFirstOutWithColours) {
    vekLIFO *L = vekCreateLIFO(3);
    EXPECT_EQ(L->last, -1);
    EXPECT_TRUE(vekEmptyLIFO(L));
    for (int p : {1, 2, 0}) EXPECT_TRUE(vekInsertLIFO(L, p));
    EXPECT_TRUE(vekFullLIFO(L));
    EXPECT_EQ(L->color[2], VEK_GRAY);
    bool inserted = true;
    EXPECT_EQ(stdoutOf([&] { inserted = vekInsertLIFO(L, 1); }), "\nWarning in vekInsertLIFO: \nLIFO is full\n");
    EXPECT_FALSE(inserted);
    // 0 went in last, so it comes out first and turns VEK_BLACK; being black does not stop it from
    // being inserted again.
    EXPECT_EQ(vekRemoveLIFO(L), 0);
    EXPECT_EQ(L->color[0], VEK_BLACK);
    EXPECT_TRUE(vekInsertLIFO(L, 0)) << "a removal frees a slot";
    std::vector<int> out;
    while (!vekEmptyLIFO(L)) out.push_back(vekRemoveLIFO(L));
    // After the refill the slots hold 1, 2, 0 from the bottom.
    EXPECT_EQ(out, (std::vector<int>{0, 2, 1}));
    int removed = 0;
    EXPECT_EQ(stdoutOf([&] { removed = vekRemoveLIFO(L); }), "\nWarning in vekRemoveLIFO: \nLIFO is empty\n");
    EXPECT_EQ(removed, VEK_NIL);
    vekResetLIFO(L);
    EXPECT_EQ(L->last, -1);
    for (int p = 0; p < 3; p++) EXPECT_EQ(L->color[p], VEK_WHITE);
    vekDestroyLIFO(&L);
    EXPECT_EQ(L, nullptr);
    vekDestroyLIFO(&L);
    vekDestroyLIFO(nullptr);
}

} // namespace lifos
