#include <vector>

#include "vekMetrics.h"
#include "vek_test.hpp"

TEST(SumFloatArray, AddsInIndexOrderInSinglePrecision) {
    // 1 + 2^-24 is lost in single precision, while 2^-24 + 2^-24 is not: the order shows.
    const float tiny = 1.0f / 16777216.0f;
    const std::vector<float> first = {1.0f, tiny, tiny};
    const std::vector<float> last = {tiny, tiny, 1.0f};
    EXPECT_EQ(vekSumFloatArray(first.data(), 3), 1.0f);
    EXPECT_EQ(vekSumFloatArray(last.data(), 3), 1.0f + 2 * tiny);
    EXPECT_EQ(vekSumFloatArray(first.data(), 1), 1.0f);
}

TEST(SumFloatArray, EmptyOrNegativeCountsGiveZeroWithoutReading) {
    EXPECT_EQ(vekSumFloatArray(nullptr, 0), 0.0f);
    EXPECT_EQ(vekSumFloatArray(nullptr, -3), 0.0f);
}
