/*
 * Drives a ring buffer of three ints through filling, wrapping and draining, then through the
 * warnings when it is full or empty.
 */
#include <string>

#include "vekIntQueue.h"
#include "vek_test.hpp"

namespace int_queues {

using vek::test::stdoutOf;

TEST(IntQueue, WrapsAroundAndPrintsFromTheFront) {
    vekIntQueue *Q = vekCreateIntQueue(3);
    EXPECT_TRUE(vekIsIntQueueEmpty(Q));
    EXPECT_EQ(stdoutOf([&] { vekPrintIntQueue(Q); }), "");
    for (int v : {7, 8, 9}) EXPECT_TRUE(vekInsertIntQueue(Q, v));
    EXPECT_TRUE(vekIsIntQueueFull(Q));
    // The third insert moved last past slot 2 and back to 0.
    EXPECT_EQ(Q->last, 0);
    bool ok = true;
    EXPECT_EQ(stdoutOf([&] { ok = vekInsertIntQueue(Q, 11); }),
              "\nWarning in vekInsertIntQueue: \nQueue is Full: size: 3\n\n");
    EXPECT_FALSE(ok);
    int v = 0;
    EXPECT_TRUE(vekRemoveIntQueue(Q, &v));
    EXPECT_EQ(v, 7);
    // Removing 7 freed slot 0, so 10 lands there while the front is slot 1. Printing follows queue
    // order and shows the slots as 1, 2, 0.
    EXPECT_TRUE(vekInsertIntQueue(Q, 10));
    EXPECT_EQ(Q->val[0], 10);
    EXPECT_EQ(stdoutOf([&] { vekPrintIntQueue(Q); }), "[1] = 8\n[2] = 9\n[0] = 10\n\n");
    for (int expected : {8, 9, 10}) {
        EXPECT_TRUE(vekRemoveIntQueue(Q, &v));
        EXPECT_EQ(v, expected);
    }
    v = 42;
    EXPECT_EQ(stdoutOf([&] { ok = vekRemoveIntQueue(Q, &v); }), "\nWarning in vekRemoveIntQueue: \nQueue is Empty\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, 42) << "the out value is untouched";
    vekDestroyIntQueue(&Q);
    EXPECT_EQ(Q, nullptr);
    vekDestroyIntQueue(&Q);
    vekDestroyIntQueue(nullptr);
}

} // namespace int_queues
