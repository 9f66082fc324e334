/*
 * Compares the vector distance and normalisation functions with hand-worked results and with
 * references recomputed in double precision. The random inputs come from the library's own
 * generator under fixed seeds, so a failure can be repeated. The tests share no vectors: each
 * builds its input, calls the functions and compares, with tolerances chosen for the size and
 * precision of the result.
 */
#include <cmath>
#include <numeric>
#include <vector>

#include "vekCommon.h"
#include "vekDistanceFunctions.h"
#include "vek_test.hpp"

namespace distance_functions {

namespace {

// Seeding on each call makes the result depend on the seed and n alone, whatever drew from the
// generator before.
std::vector<float> randomVector(unsigned seed, int n) {
    vekRandomSeed(seed);
    std::vector<float> v(n);
    for (float &x : v) x = vekRandomUniform(-4.0f, 4.0f);
    return v;
}

} // namespace

TEST(DistanceFunctions, DistancesMatchDoubleReferences) {
    const int n = 257;
    const std::vector<float> a = randomVector(1, n), b = randomVector(2, n);
    double sq = 0, l1 = 0, signed_sum = 0;
    for (int i = 0; i < n; i++) {
        const double d = a[i] - b[i]; // each difference in float, as the functions take it
        sq += d * d;
        l1 += std::fabs(d);
        signed_sum += -d;
    }
    // The tolerance scales with the reference here; 1e-5 leaves room for float rounding, where the
    // norms further down must agree to about 1e-9.
    EXPECT_NEAR(vekSquaredFeatDistance(a.data(), b.data(), n), sq, 1e-5 * sq);
    EXPECT_NEAR(vekFeatDistance(a.data(), b.data(), n), std::sqrt(sq), 1e-5 * std::sqrt(sq));
    // Terms of both signs cancel, so the sum can lie near 0, where a relative tolerance would
    // shrink to nothing; hence an absolute one.
    EXPECT_NEAR(vekSignedManhattanDistance(a.data(), b.data(), n), signed_sum, 1e-3);
    EXPECT_NEAR(vekComputeL1Norm(a.data(), b.data(), n, nullptr), l1, 1e-9 * l1);
    // The 1e-6 added to n keeps the division defined for n = 0: 0 / 1e-6 is 0, as the empty-vector
    // check below expects.
    EXPECT_NEAR(vekComputeNormalizedL1Norm(a.data(), b.data(), n, nullptr), l1 / (n + 1e-6), 1e-9);
    EXPECT_NEAR(vekComputeL2Norm(a.data(), b.data(), n, nullptr), std::sqrt(sq), 1e-9);
    EXPECT_NEAR(vekComputeNormalizedL2Norm(a.data(), b.data(), n, nullptr), std::sqrt(sq / (n + 1e-6)), 1e-9);

    // Symmetry, identity, and the sign of the signed sum.
    EXPECT_EQ(vekComputeL2Norm(a.data(), b.data(), n, nullptr), vekComputeL2Norm(b.data(), a.data(), n, nullptr));
    EXPECT_EQ(vekFeatDistance(a.data(), a.data(), n), 0.0f);
    const float one[] = {1.0f}, three[] = {3.0f};
    // The sum takes the second vector minus the first: 3 - 1 = 2, and -2 with the arguments
    // swapped.
    EXPECT_EQ(vekSignedManhattanDistance(one, three, 1), 2.0f);
    EXPECT_EQ(vekSignedManhattanDistance(three, one, 1), -2.0f);

    // Empty vectors are at distance 0.
    EXPECT_EQ(vekFeatDistance(a.data(), b.data(), 0), 0.0f);
    EXPECT_EQ(vekComputeL2Norm(a.data(), b.data(), 0, nullptr), 0.0);
    EXPECT_EQ(vekComputeNormalizedL1Norm(a.data(), b.data(), 0, nullptr), 0.0);
}

TEST(DistanceFunctions, EarthMoversDistanceIsSymmetricAndNonNegative) {
    struct Case {
        std::vector<float> h1, h2;
        // Sum of the absolute differences between the running totals: {1, 0, 0} against {0, 0, 1}
        // gives 1 + 1 + 0 = 2.
        float expected;
    } cases[] = {
        {{1, 0, 0}, {0, 0, 1}, 2.0f},
        {{0, 0, 1}, {1, 0, 0}, 2.0f},
        {{0.5f, 0.5f, 0}, {0, 0.5f, 0.5f}, 1.0f},
        {{1, 0, 0, 0}, {0, 1, 0, 0}, 1.0f},
        {{2, 3, 5}, {2, 3, 5}, 0.0f},
        {{0, 1, 0, 1}, {1, 0, 1, 0}, 2.0f},
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(vekEarthMoversDistance(c.h1.data(), c.h2.data(), static_cast<long>(c.h1.size())), c.expected);
    }
}

TEST(DistanceFunctions, NormalisationsInPlace) {
    // The norm is sqrt(9 + 0 + 16) = 5, so 3 becomes 0.6 and -4 becomes -0.8.
    std::vector<float> v = {3.0f, 0.0f, -4.0f};
    vekUnitNorm(v.data(), 3);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[2], -0.8f);
    std::vector<float> tiny = {0.0005f, 0.0f};
    vekUnitNorm(tiny.data(), 2);
    EXPECT_EQ(tiny[0], 0.0005f) << "a norm of at most 0.001 leaves the vector alone";

    // Division is by 4, the largest magnitude, and signs are kept: -2 / 4 = -0.5.
    std::vector<float> w = {1.0f, -2.0f, 4.0f};
    vekNormalizeFeatures(w.data(), 3);
    EXPECT_EQ(w, (std::vector<float>{0.25f, -0.5f, 1.0f}));

    std::vector<float> s = randomVector(3, 500);
    const std::vector<float> original = s;
    vekStandardizeFeatures(s.data(), 500);
    double mean = 0;
    for (float x : s) mean += x;
    mean /= 500;
    double var = 0;
    for (float x : s) var += (x - mean) * (x - mean);
    EXPECT_NEAR(mean, 0.0, 1e-5);
    // The variance divides by n; a deviation taken with n - 1 would put this off by about 0.002,
    // beyond the 1e-4 allowed.
    EXPECT_NEAR(var / 500, 1.0, 1e-4);
    // An affine map of the input: order is preserved.
    EXPECT_EQ(s[0] < s[1], original[0] < original[1]);
    // A constant vector has no deviation to divide by.
    std::vector<float> flat = {2.0f, 2.0f};
    // The mean is 2 and each deviation 0, so the result is 0 / 0, which is NaN.
    vekStandardizeFeatures(flat.data(), 2);
    EXPECT_TRUE(std::isnan(flat[0]));
}

} // namespace distance_functions
