/*
 * Checks the functions that build int and double arrays from a start, an end and a step or base,
 * and the one that repeats a single value. Tables of cases call a builder, copy its result into a
 * std::vector through values(), compare that with the expected list and then destroy the array.
 * Input that gives no usable element count has to end in a fatal error, whose text fatalOf hands
 * back for comparison.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "vek_test.hpp"
#include "vekNumerical.h"

namespace numerical {

using vek::test::fatalOf;

namespace {

// Serves int and double arrays alike, since the element type is taken from the val pointer. The
// result is a copy that outlives the array, which the caller still has to destroy.
template <typename Rec>
auto values(Rec *arr) {
    std::vector<std::remove_pointer_t<decltype(arr->val)>> out;
    for (long i = 0; i < arr->n; i++) out.push_back(arr->val[i]);
    return out;
}

} // namespace

TEST(Numerical, IntRange) {
    struct Case {
        int begin, end, inc;
        std::vector<int> expected;
    } cases[] = {
        {0, 10, 3, {0, 3, 6, 9}},
        {10, 0, -3, {10, 7, 4, 1}},
        {5, 5, 1, {5}},
        {0, 1, 3, {0}},
        {-2000000000, 2000000000, 1000000000, {-2000000000, -1000000000, 0, 1000000000, 2000000000}},
        {2147483647, -2147483647 - 1, -2147483647 - 1, {2147483647, -1}},
    };
    // The last two cases need more than 32-bit arithmetic: 2000000000 - -2000000000 is 4000000000,
    // and after 2147483647 - 2147483648 = -1 one more step would leave the int range.
    for (const Case &c : cases) {
        vekIntArray *r = vekIntRange(c.begin, c.end, c.inc);
        EXPECT_EQ(values(r), c.expected) << c.begin << ".." << c.end << " by " << c.inc;
        vekDestroyIntArray(&r);
    }
    // A range that runs the other way is empty (the formula's count, -2 here, is no length).
    vekIntArray *none = vekIntRange(0, -1, 1);
    EXPECT_EQ(none->n, 0);
    vekDestroyIntArray(&none);
    // -10 / 3 truncates to -3, and adding 1 gives the count -2, which must become an empty array.
    none = vekIntRange(10, 0, 3);
    EXPECT_EQ(none->n, 0);
    vekDestroyIntArray(&none);
}

TEST(Numerical, ZeroIncrementIsAnErrorNotAHangOrSigfpe) {
    EXPECT_EQ(fatalOf([] { vekIntRange(0, 10, 0); }), "vekIntRange: The increment must not be 0");
    EXPECT_EQ(fatalOf([] { vekRange(0.0, 1.0, 0.0); }), "vekRange: The increment must not be 0");
    // -0.0 compares equal to 0.0, so it has to be refused as well, even though begin equals end
    // here.
    EXPECT_EQ(fatalOf([] { vekRange(0.0, 0.0, -0.0); }), "vekRange: The increment must not be 0");
    // EXPECT_EXIT runs the call in a child process and checks both its exit status and what it
    // wrote to stderr.
    EXPECT_EXIT(vekIntRange(0, 10, 0), ::testing::ExitedWithCode(255),
                "^\nError in vekIntRange: \nThe increment must not be 0\n$");
}

TEST(Numerical, IntRepeat) {
    vekIntArray *r = vekIntRepeat(7, 3);
    EXPECT_EQ(values(r), (std::vector<int>{7, 7, 7}));
    vekDestroyIntArray(&r);
    const int big = 1 << 17; // filled by several threads
    r = vekIntRepeat(-4, big);
    EXPECT_EQ(values(r), std::vector<int>(big, -4));
    vekDestroyIntArray(&r);
    EXPECT_EQ(fatalOf([] { vekIntRepeat(1, 0); }), "vekIntRepeat: Number of repetitions 0 is <= 0");
    EXPECT_EQ(fatalOf([] { vekIntRepeat(1, -3); }), "vekIntRepeat: Number of repetitions -3 is <= 0");
}

TEST(Numerical, RangeTruncatesItsCount) {
    struct Case {
        double begin, end, inc;
        std::vector<double> expected;
    } cases[] = {
        {0.0, 1.0, 0.25, {0.0, 0.25, 0.5, 0.75, 1.0}},
        {1.0, 0.0, -0.5, {1.0, 0.5, 0.0}},
        {0.0, 0.9, 0.25, {0.0, 0.25, 0.5, 0.75}},
        // 0.3 / 0.1 is 2.9999999999999996 in double: the count is truncated, so the end point is
        // left out. Parameter grids are built with this rule, so it is kept.
        {0.0, 0.3, 0.1, {0.0, 0.1, 0.2}},
    };
    // The count is the truncated quotient plus 1: 0.9 / 0.25 is 3.6, so 3 + 1 gives four elements,
    // ending at 0.75.
    for (const Case &c : cases) {
        vekDblArray *r = vekRange(c.begin, c.end, c.inc);
        const std::vector<double> got = values(r);
        // A size mismatch must stop the test here, because the next loop uses one index for both
        // vectors.
        ASSERT_EQ(got.size(), c.expected.size()) << c.begin << ".." << c.end << " by " << c.inc;
        for (std::size_t i = 0; i < got.size(); i++) EXPECT_DOUBLE_EQ(got[i], c.expected[i]);
        vekDestroyDblArray(&r);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(fatalOf([&] { vekRange(nan, 1.0, 0.5); }),
              "vekRange: The range from nan to 1 with increment 0.5 has no finite number of elements");
    // The quotient 1e600 overflows double to infinity, so there is no count to truncate.
    EXPECT_EQ(fatalOf([] { vekRange(0.0, 1e300, 1e-300); }),
              "vekRange: The range from 0 to 1e+300 with increment 1e-300 has no finite number of elements");
}

TEST(Numerical, GeomRange) {
    struct Case {
        double begin, end, base;
        std::vector<double> expected;
    } cases[] = {
        {1.0, 1000.0, 10.0, {1.0, 10.0, 100.0, 1000.0}},
        {1.0, 100.0, 2.0, {1, 2, 4, 8, 16, 32, 64, 128}},
        {1000.0, 1.0, 0.1, {1000.0, 100.0, 10.0, 1.0}},
        {-1.0, -8.0, 2.0, {-1.0, -2.0, -4.0, -8.0}},
        {3.0, 3.0, 2.0, {3.0}},
    };
    // Unlike vekRange, the last element may pass the end: log2(100) is about 6.64, yet eight
    // elements up to 128 are expected.
    for (const Case &c : cases) {
        vekDblArray *r = vekGeomRange(c.begin, c.end, c.base);
        const std::vector<double> got = values(r);
        ASSERT_EQ(got.size(), c.expected.size()) << c.begin << ".." << c.end << " base " << c.base;
        for (std::size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], c.expected[i], 1e-9 * std::fabs(c.expected[i]));
        vekDestroyDblArray(&r);
    }
    struct Bad {
        double begin, end, base;
    } bad[] = {{1.0, 10.0, 1.0}, {0.0, 10.0, 2.0}, {1.0, -10.0, 2.0}, {1.0, 10.0, -2.0}};
    // Base 1 never moves, 0 stays 0 under multiplication, and a sign change or a negative base has
    // no real logarithm.
    for (const Bad &b : bad) {
        EXPECT_NE(fatalOf([&] { vekGeomRange(b.begin, b.end, b.base); }).find("has no finite number of elements"),
                  std::string::npos)
            << b.begin << " " << b.end << " " << b.base;
    }
}

} // namespace numerical
