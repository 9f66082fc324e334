#include <cstring>
#include <string>
#include <vector>

#include "vek_test.hpp"
#include "vekTypedArrays.h"

using vek::test::fatalOf;

TEST(TypedArrays, CreateZeroedAndDestroyNullsPointer) {
    vekIntArray *a = vekCreateIntArray(4);
    ASSERT_EQ(a->n, 4);
    for (long i = 0; i < 4; i++) EXPECT_EQ(a->val[i], 0);
    vekDestroyIntArray(&a);
    EXPECT_EQ(a, nullptr);
    vekDestroyIntArray(&a); // null pointer
    vekDestroyIntArray(nullptr);
    vekCharArray *empty = vekCreateCharArray(0);
    EXPECT_EQ(empty->n, 0);
    vekDestroyCharArray(&empty);
    EXPECT_EQ(empty, nullptr);
}

TEST(TypedArrays, ResizeKeepsPrefixAndAppendsZeros) {
    struct Case {
        long to;
        std::vector<int> expected;
    } cases[] = {{5, {1, 2, 3, 0, 0}}, {2, {1, 2}}, {3, {1, 2, 3}}};
    for (const Case &c : cases) {
        vekIntArray *a = vekCreateIntArray(3);
        a->val[0] = 1, a->val[1] = 2, a->val[2] = 3;
        vekIntArray *before = a;
        vekResizeIntArray(&a, c.to);
        EXPECT_EQ(std::vector<int>(a->val, a->val + a->n), c.expected);
        if (c.to == 3) {
            EXPECT_EQ(a, before) << "same size keeps the record";
        }
        vekDestroyIntArray(&a);
    }
    vekDblArray *d = nullptr;
    vekResizeDblArray(&d, 2); // a null array is created
    EXPECT_EQ(d->n, 2);
    EXPECT_EQ(fatalOf([&] { vekResizeDblArray(&d, 0); }), "vekResizeDblArray: The new size must be greater than 0");
    vekDestroyDblArray(&d);
}

TEST(TypedArrays, StrArrayResizeCopiesStringsAndAddsRoomyEmptyOnes) {
    vekStrArray *s = vekCreateStrArray(2);
    std::strcpy(s->val[0], "x");
    std::strcpy(s->val[1], "y");
    vekResizeStrArray(&s, 3);
    ASSERT_EQ(s->n, 3);
    EXPECT_STREQ(s->val[0], "x");
    EXPECT_STREQ(s->val[1], "y");
    EXPECT_STREQ(s->val[2], "");
    std::string full(VEK_STR_ARRAY_ELEM_SIZE - 1, 'z');
    std::memcpy(s->val[2], full.c_str(), full.size() + 1); // the new string holds 2047 characters
    EXPECT_EQ(std::strlen(s->val[2]), full.size());
    EXPECT_EQ(fatalOf([&] { vekResizeStrArray(&s, 0); }), "vekResizeStrArray: The new size must be greater than 0");
    vekDestroyStrArray(&s);
    EXPECT_EQ(s, nullptr);
}
