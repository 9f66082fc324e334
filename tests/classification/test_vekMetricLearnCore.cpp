/*
 * Compares kernels, Gram and feature matrices, linear maps, principal axes, range scaling and
 * shuffling with values worked out by hand or by plain loops. Samples lie in the rows of n by d
 * arrays and a map in d_out rows of d values, so mapping is a product with the transposed map.
 * Returned arrays are released with std::free, matrices with their own destroy functions. Failing
 * calls go through fatalOf, which hands back the message to compare.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <vector>

#include "vekCommon.h"
#include "vekMetricLearnCore.h"
#include "vek_test.hpp"

namespace metric_learn_core {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

// The default deleter of a unique_ptr to an array is delete[], which must not meet memory that is
// released with std::free.
struct Free {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T[], Free>;

// Entry (i, r) is the dot product of sample i with row r of L. For a sample {1, 2, 3}, the rows
// {1, 0, -1} and {0.5, 2, 0} give -2 and 4.5.
std::vector<double> naiveTransform(const std::vector<double> &X, const std::vector<double> &L, int n, int d, int d_out) {
    std::vector<double> out(static_cast<std::size_t>(n) * d_out, 0.0);
    for (int i = 0; i < n; i++)
        for (int r = 0; r < d_out; r++)
            for (int k = 0; k < d; k++) out[i * d_out + r] += X[i * d + k] * L[r * d + k];
    return out;
}

// Not symmetric: tells which argument came first.
double firstMinusTenSecond(const double *x, const double *y, int, double, double) { return x[0] - 10.0 * y[0]; }

} // namespace

// With no features, what remains is each formula at a sum of 0: exp(0) = 1, (0 + 2)^3 = 8 for the
// polynomial, and 0 / 0, hence NaN, for the cosine.
TEST(MetricKernels, EmptyVectors) {
    const double *none = nullptr;
    EXPECT_EQ(vekKernelLinear(none, none, 0, 2, 3), 0.0);
    EXPECT_EQ(vekKernelChiSqr(none, none, 0, 2, 3), 0.0);
    EXPECT_EQ(vekKernelGaussian(none, none, 0, 2, 3), 1.0);
    EXPECT_EQ(vekKernelLaplacian(none, none, 0, 2, 3), 1.0);
    EXPECT_EQ(vekKernelSigmoidal(none, none, 0, 2, 0.5), std::tanh(0.5));
    EXPECT_EQ(vekKernelPolynomial(none, none, 0, 2, 3), 8.0);
    EXPECT_TRUE(std::isnan(vekKernelCosine(none, none, 0, 2, 3)));
}

TEST(MetricKernels, FormulasOnSmallVectors) {
    // The products x[i] * y[i] are 2, 1 and -3: they add up to 0, and S is the sum of their
    // squares.
    const double x[3] = {1, 2, -1}, y[3] = {2, 0.5, 3};
    // <x, y> = 0, S = 4 + 1 + 9 = 14.
    EXPECT_DOUBLE_EQ(vekKernelLinear(x, y, 3, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(vekKernelPolynomial(x, y, 3, 2, 3), 8.0);
    EXPECT_DOUBLE_EQ(vekKernelGaussian(x, y, 3, 2, 0), std::exp(-14.0 / 8.0));
    EXPECT_DOUBLE_EQ(vekKernelLaplacian(x, y, 3, 0.5, 0), std::exp(-0.5 * std::sqrt(14.0)));
    EXPECT_DOUBLE_EQ(vekKernelSigmoidal(x, y, 3, 2, 0.25), std::tanh(0.25));
    EXPECT_DOUBLE_EQ(vekKernelWave(x, y, 3, 2, 0), std::sin(std::sqrt(14.0) / 2) * 2 / std::sqrt(14.0));
    EXPECT_DOUBLE_EQ(vekKernelLog(x, y, 3, 2, 0), 1 - std::log(14.0));
    EXPECT_DOUBLE_EQ(vekKerneltStudent(x, y, 3, 2, 0), 1 / 15.0);
    const double a[2] = {1, 3}, b[2] = {3, 1};
    // <a, b> = 3 + 3 = 6, and both squared norms are 1 + 9 = 10.
    EXPECT_DOUBLE_EQ(vekKernelCosine(a, b, 2, 0, 0), 6.0 / 10.0);
    // Each term is (a[i] - b[i])^2 / (a[i] + b[i]), here 4 / 4 twice.
    EXPECT_DOUBLE_EQ(vekKernelChiSqr(a, b, 2, 0, 0), 4.0 / 4 + 4.0 / 4);
    // The Gaussian of a vector with itself uses the fourth powers, so it stays below 1.
    EXPECT_DOUBLE_EQ(vekKernelGaussian(a, a, 2, 1, 0), std::exp(-(1.0 + 81.0) / 2.0));
    // Both products are 0, so S = 0: the wave kernel becomes 0 / 0, minus the logarithm of 0 is
    // plus infinity, and the last kernel is 1 / (1 + 0).
    const double z[2] = {0, 1}, o[2] = {1, 0};
    EXPECT_TRUE(std::isnan(vekKernelWave(z, o, 2, 1, 0)));
    EXPECT_EQ(vekKernelLog(z, o, 2, 1, 0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(vekKerneltStudent(z, o, 2, 1, 0), 1.0);
    // A feature that is 0 in both vectors makes the chi-squared sum 0 / 0.
    const double u[2] = {0, 1}, w[2] = {0, 2};
    EXPECT_TRUE(std::isnan(vekKernelChiSqr(u, w, 2, 0, 0)));
}

TEST(MetricKernels, KernelsByNumber) {
    vekKernelFunction *const expected[10] = {vekKernelLinear,  vekKernelPolynomial, vekKernelGaussian, vekKernelLaplacian,
                                            vekKernelSigmoidal, vekKernelCosine,   vekKernelWave,     vekKernelLog,
                                            vekKerneltStudent, vekKernelChiSqr};
    // The enumerator's number indexes the table, so the table must keep the order of the
    // enumeration. A new kernel needs an entry there and a larger number in the failing call
    // below.
    for (int k = KERNEL_LINEAR; k <= KERNEL_CHISQUARED; k++) {
        EXPECT_EQ(vekMetricLearnKernel(static_cast<vekMetricKernel>(k)), expected[k]) << k;
    }
    EXPECT_EQ(fatalOf([] { vekMetricLearnKernel(static_cast<vekMetricKernel>(10)); }),
              "vekMetricLearnKernel: Kernel type not found");
}

TEST(MetricGram, GramianAndKernelFeatures) {
    const int n = 40, d = 3;
    std::vector<double> X(n * d);
    for (int i = 0; i < n * d; i++) X[i] = std::sin(i * 0.7) * 3;
    Owned<double> G(vekGramianMatrix(X.data(), n, d, vekKernelPolynomial, 1.0, 2.0));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            // ASSERT leaves the test at the first wrong entry; EXPECT could report all 1600 pairs.
            ASSERT_EQ(G[i * n + j], vekKernelPolynomial(&X[i * d], &X[j * d], d, 1.0, 2.0));
            ASSERT_EQ(G[i * n + j], G[j * n + i]);
        }
    // The number of columns comes first: features are columns, samples are rows.
    vekDoubleMatrix *data = vekCreateDoubleMatrix(d, n);
    std::copy(X.begin(), X.end(), data->val);
    vekDoubleMatrix *gram = vekGramMatrix(data, vekKernelPolynomial, 1.0, 2.0);
    EXPECT_EQ(gram->nrows, n);
    EXPECT_EQ(gram->ncols, n);
    EXPECT_TRUE(gram->allocated);
    EXPECT_EQ(std::vector<double>(gram->val, gram->val + n * n), std::vector<double>(G.get(), G.get() + n * n));
    vekDestroyDoubleMatrix(&gram);
    vekDestroyDoubleMatrix(&data);

    // B's samples in rows, A's in columns, B's sample handed to the kernel first.
    const double A[2] = {1, 2}, B[3] = {10, 20, 30};
    // F[0] = 10 - 10 * 1 = 0 and F[1] = 10 - 10 * 2 = -10. With the arguments swapped, F[0] would
    // be 1 - 10 * 10 = -99.
    Owned<double> F(vekKernelFeatures(A, B, 2, 3, 1, firstMinusTenSecond, 0, 0));
    EXPECT_EQ(std::vector<double>(F.get(), F.get() + 6), (std::vector<double>{0, -10, 10, 0, 20, 10}));
}

TEST(MetricTransforms, ProductsWithTheTransposedMap) {
    const int n = 5, d = 3, d_out = 2;
    const std::vector<double> X{1, 2, 3, 4, 5, 6, -1, 0, 2, 0.5, 0.25, -3, 7, 1, 1};
    const std::vector<double> L{1, 0, -1, 0.5, 2, 0};
    const std::vector<double> expected = naiveTransform(X, L, n, d, d_out);
    Owned<double> Y(vekSpaceTransform(X.data(), L.data(), n, d, d_out));
    for (int i = 0; i < n * d_out; i++) EXPECT_DOUBLE_EQ(Y[i], expected[i]);
    std::vector<float> Xf(X.begin(), X.end());
    // The samples are floats but the map stays double, so the results are compared at float
    // precision.
    Owned<float> Yf(vekSpaceTransformFloat(Xf.data(), L.data(), n, d, d_out));
    for (int i = 0; i < n * d_out; i++) EXPECT_FLOAT_EQ(Yf[i], static_cast<float>(expected[i]));
    vekMatrix *M = vekCreateMatrix(d, n);
    std::copy(Xf.begin(), Xf.end(), M->val);
    vekMatrix *T = vekSpaceTransformMatrix(M, L.data(), d, d_out);
    EXPECT_EQ(T->ncols, d_out);
    EXPECT_EQ(T->nrows, n);
    // tbrow[4] is the offset of the last row. Its second entry is expected[4 * 2 + 1]: sample {7,
    // 1, 1} times {0.5, 2, 0} = 5.5.
    EXPECT_FLOAT_EQ(T->val[T->tbrow[4] + 1], static_cast<float>(expected[9]));
    vekDestroyMatrix(&T);
    // M has 3 columns, so a map declared for 2 features must be refused.
    EXPECT_EQ(fatalOf([&] { vekSpaceTransformMatrix(M, L.data(), 2, d_out); }),
              "vekSpaceTransformMatrix: Number of Matrix Columns does not match with transformation");
    vekDestroyMatrix(&M);

    vekDoubleMatrix *gram = vekCreateDoubleMatrix(d, n);
    std::copy(X.begin(), X.end(), gram->val);
    // The map is a matrix too, one row per output dimension, and must have as many columns as the
    // samples.
    vekDoubleMatrix *omega = vekCreateDoubleMatrix(d, d_out);
    std::copy(L.begin(), L.end(), omega->val);
    vekDoubleMatrix *E = vekGramTransform(gram, omega);
    EXPECT_EQ(E->nrows, n);
    EXPECT_EQ(E->ncols, d_out);
    for (int i = 0; i < n * d_out; i++) EXPECT_DOUBLE_EQ(E->val[i], expected[i]);
    vekDestroyDoubleMatrix(&E);
    vekDoubleMatrix *wide = vekCreateDoubleMatrix(4, 1);
    EXPECT_EQ(fatalOf([&] { vekGramTransform(gram, wide); }),
              "vekGramTransform: Number of Matrix Columns does not match with transformation");
    vekDestroyDoubleMatrix(&wide);
    vekDestroyDoubleMatrix(&omega);
    vekDestroyDoubleMatrix(&gram);

    Owned<double> copy(vekCopyTransform(L.data(), d_out, d));
    EXPECT_EQ(std::vector<double>(copy.get(), copy.get() + 6), L);
}

TEST(MetricTransforms, PrincipalAxesAndRangeScaling) {
    // Points spread along (1, 1) with a little spread along (1, -1), symmetric about both axes.
    std::vector<double> X;
    // Each i gives the points (i - 0.5, i + 0.5) and (i + 0.5, i - 0.5), 42 in all with mean 0.
    for (int i = -10; i <= 10; i++) {
        for (double s : {-0.5, 0.5}) {
            X.push_back(i + s);
            X.push_back(i - s);
        }
    }
    const int n = static_cast<int>(X.size() / 2);
    Owned<double> P(vekPCATransform(X.data(), n, 2, 2));
    // An axis is defined up to its sign, so the checks use the absolute value or compare entries
    // with each other: equal entries mean (1, 1), opposite ones (1, -1).
    EXPECT_NEAR(std::fabs(P[0]), std::sqrt(0.5), 1e-9);
    EXPECT_NEAR(P[0], P[1], 1e-9);
    EXPECT_NEAR(P[2], -P[3], 1e-9);
    EXPECT_NEAR(P[0] * P[2] + P[1] * P[3], 0.0, 1e-12);
    Owned<double> P1(vekPCATransform(X.data(), n, 2, 1));
    // Asking for fewer dimensions keeps the leading axis unchanged, sign included.
    EXPECT_EQ(P1[0], P[0]);
    EXPECT_EQ(P1[1], P[1]);
    // Three axes of two features are impossible: the call warns and returns 3 * 2 zeros. The
    // pointer is raw because the lambda assigns it, so it is freed by hand.
    double *Z = nullptr;
    EXPECT_EQ(stdoutOf([&] { Z = vekPCATransform(X.data(), n, 2, 3); }),
              "\nWarning in vekPCATransform: \nInvalid Out Dimension Input\n");
    EXPECT_EQ(std::vector<double>(Z, Z + 6), std::vector<double>(6, 0.0));
    std::free(Z);
    // A single sample has no spread: its covariance is the zero matrix, whose axes are still returned.
    Owned<double> single(vekPCATransform(X.data(), 1, 2, 2));
    for (int i = 0; i < 4; i++) EXPECT_FALSE(std::isnan(single[i]));

    const double Y[6] = {1, 5, 3, 5, 2, 5};
    // The result is a d by d diagonal map with 1 / (range + 1e-7) on the diagonal. Feature 0 spans
    // 1 to 3, range 2; feature 1 is constantly 5, so the small term alone avoids a division by
    // zero and gives 1e7.
    Owned<double> S(vekScaleDoubleMatrix(Y, 3, 2));
    EXPECT_DOUBLE_EQ(S[0], 1.0 / (2.0 + 1e-7));
    EXPECT_EQ(S[1], 0.0);
    EXPECT_EQ(S[2], 0.0);
    EXPECT_DOUBLE_EQ(S[3], 1e7);
}

TEST(MetricTransforms, ShuffleIsAReproduciblePermutation) {
    std::vector<int> a(50);
    std::iota(a.begin(), a.end(), 0);
    std::vector<int> b = a;
    vekRandomSeed(11);
    vekShuffleArray(a.data(), 50);
    // The same seed must be set again before the second shuffle, because the first one advanced
    // the generator.
    vekRandomSeed(11);
    vekShuffleArray(b.data(), 50);
    EXPECT_EQ(a, b);
    // 50 distinct values show that no element was overwritten by another.
    EXPECT_EQ(std::set<int>(a.begin(), a.end()).size(), 50u);
    std::vector<int> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    // Without this check a shuffle that moves nothing would pass.
    EXPECT_NE(a, sorted);
    int one = 42;
    vekShuffleArray(&one, 1);
    EXPECT_EQ(one, 42);
}

} // namespace metric_learn_core
