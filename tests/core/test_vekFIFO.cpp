/*
 * Checks the order, colours and limits of the integer queue. An element turns from white to gray
 * when inserted and to black when removed, and a reset makes them all white again, so the tests
 * read the colours to see what a call did.
 */
#include <string>
#include <vector>

#include "vekFIFO.h"
#include "vek_test.hpp"

namespace fifos {

using vek::test::stdoutOf;

TEST(FIFO, ArrivalOrderAndColours) {
    vekFIFO *F = vekCreateFIFO(4);
    EXPECT_EQ(F->n, 4);
    EXPECT_EQ(F->first, 0);
    EXPECT_EQ(F->last, 0);
    EXPECT_TRUE(vekEmptyFIFO(F));
    for (int p : {2, 0, 3}) EXPECT_TRUE(vekInsertFIFO(F, p));
    EXPECT_EQ(vekColorFIFO(F, 0), VEK_GRAY);
    EXPECT_EQ(vekColorFIFO(F, 1), VEK_WHITE);
    std::vector<int> out;
    while (!vekEmptyFIFO(F)) out.push_back(vekRemoveFIFO(F));
    EXPECT_EQ(out, (std::vector<int>{2, 0, 3}));
    EXPECT_EQ(vekColorFIFO(F, 3), VEK_BLACK);
    int removed = 0;
    // Removing from an empty queue warns on standard output and returns VEK_NIL instead of
    // stopping the process.
    EXPECT_EQ(stdoutOf([&] { removed = vekRemoveFIFO(F); }), "\nWarning in vekRemoveFIFO: \nFIFO is empty\n");
    EXPECT_EQ(removed, VEK_NIL);
    vekDestroyFIFO(&F);
    EXPECT_EQ(F, nullptr);
    // F is null by now: a repeated destroy and a null address must both do nothing.
    vekDestroyFIFO(&F);
    vekDestroyFIFO(nullptr);
}

// The queue is not circular: n insertions fill it whatever was removed, until a reset.
TEST(FIFO, FullAfterCapacityInsertionsEvenAfterRemoval) {
    vekFIFO *F = vekCreateFIFO(3);
    for (int p : {0, 1, 2}) vekInsertFIFO(F, p);
    EXPECT_EQ(vekRemoveFIFO(F), 0);
    // Three insertions used up the three places, so the queue counts as full with two elements in
    // it.
    EXPECT_TRUE(vekFullFIFO(F));
    bool inserted = true;
    EXPECT_EQ(stdoutOf([&] { inserted = vekInsertFIFO(F, 0); }), "\nWarning in vekInsertFIFO: \nFIFO is full\n");
    EXPECT_FALSE(inserted);
    EXPECT_EQ(vekColorFIFO(F, 0), VEK_BLACK) << "a refused insertion leaves the colour";
    vekResetFIFO(F);
    EXPECT_TRUE(vekEmptyFIFO(F));
    EXPECT_FALSE(vekFullFIFO(F));
    for (int p = 0; p < 3; p++) EXPECT_EQ(vekColorFIFO(F, p), VEK_WHITE);
    EXPECT_TRUE(vekInsertFIFO(F, 1));
    EXPECT_EQ(vekRemoveFIFO(F), 1);
    vekDestroyFIFO(&F);
}

} // namespace fifos
