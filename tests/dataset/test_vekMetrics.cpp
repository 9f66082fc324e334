/*
 * Checks array statistics, similarity measures, two-class rates and data-set accuracies against
 * values worked out by hand. The data-set tests build classified samples from (true label, label,
 * status) rows, mostly one shared example of 10 and 30 samples, and pass them to several measures
 * so that the results can be compared. Printed reports and fatal messages are captured and
 * compared as text. The kappa score also writes a file to the working directory, so tests that
 * call it with valid labels first move to a scratch directory and must empty it before they end.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dataset_helpers.hpp"
#include "vekDataSet.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekMetrics.h"
#include "vek_test.hpp"

namespace metrics {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::stdoutOf;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct MatrixDeleter {
    // The library call takes the address of a pointer. It gets the address of this by-value
    // parameter, so the call cannot touch the pointer held by the unique_ptr.
    void operator()(vekMatrix *M) const noexcept { vekDestroyMatrix(&M); }
};
using Matrix = std::unique_ptr<vekMatrix, MatrixDeleter>;

// tbrow[r] is the offset in val at which row r starts, so cells are addressed by row first and
// column second.
float cell(const vekMatrix *M, int r, int c) { return M->val[M->tbrow[r] + c]; }

// A data set of classified samples: (truelabel, label, status) per sample.
struct Result {
    int truelabel, label;
    unsigned int status;
};
DataSet classified(const std::vector<Result> &rows, int nclasses) {
    // Sample i is row i, an index that the expected messages quote. The single feature is not
    // filled in, since these measures work on labels and status.
    DataSet Z(vekCreateDataSet(static_cast<int>(rows.size()), 1));
    for (std::size_t i = 0; i < rows.size(); i++) {
        Z->sample[i].truelabel = rows[i].truelabel;
        Z->sample[i].label = rows[i].label;
        Z->sample[i].status = rows[i].status;
    }
    Z->nclasses = nclasses;
    return Z;
}

// Two classes of 10 and 30 samples without VEK_TRAIN, 5 of the first labelled as the second.
DataSet tenAndThirty(unsigned int status = VEK_TEST) {
    std::vector<Result> rows;
    // Samples 0 to 4 are the wrong ones. With class 1 as positive this gives TP 5, FN 5, FP 0 and
    // TN 30, the numbers from which the expected values below are derived.
    for (int i = 0; i < 10; i++) rows.push_back({1, i < 5 ? 2 : 1, status});
    for (int i = 0; i < 30; i++) rows.push_back({2, 2, status});
    return classified(rows, 2);
}

// The names in the working directory.
std::set<std::string> names() {
    std::set<std::string> out;
    DIR *d = opendir(".");
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    }
    closedir(d);
    return out;
}

// A scratch directory that is the working directory while the test runs.
class InTempDir {
  public:
    InTempDir() {
        // A writable array, because mkdtemp replaces the X characters in place and returns the
        // same buffer.
        char tmpl[] = "/tmp/vek-metrics-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // Taken before chdir, or the way back would be lost. getcwd allocates the buffer here, and
        // the destructor frees it after its last use.
        old_ = getcwd(nullptr, 0);
        EXPECT_EQ(chdir(dir_.c_str()), 0);
    }
    ~InTempDir() {
        EXPECT_EQ(chdir(old_), 0);
        std::free(old_);
        rmdir(dir_.c_str()); // emptied by the test

    }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    char *old_;
};

// ---- Sums, extrema and medians ----

TEST(SumFloatArray, AddsInIndexOrderInSinglePrecision) {
    // 1 + 2^-24 is lost in single precision, while 2^-24 + 2^-24 is not: the order shows.
    const float tiny = 1.0f / 16777216.0f;
    // A sum that worked in pairs or lanes could add the two small terms first and give 1 + 2^-23
    // here. Expecting exactly 1 therefore fixes the order of the additions, not just their
    // precision.
    const std::vector<float> first = {1.0f, tiny, tiny};
    const std::vector<float> last = {tiny, tiny, 1.0f};
    EXPECT_EQ(vekSumFloatArray(first.data(), 3), 1.0f);
    EXPECT_EQ(vekSumFloatArray(last.data(), 3), 1.0f + 2 * tiny);
    EXPECT_EQ(vekSumFloatArray(first.data(), 1), 1.0f);
}

TEST(SumFloatArray, EmptyOrNegativeCountsGiveZeroWithoutReading) {
    // The null pointer is the check: a single read before the count is tested would crash.
    EXPECT_EQ(vekSumFloatArray(nullptr, 0), 0.0f);
    EXPECT_EQ(vekSumFloatArray(nullptr, -3), 0.0f);
    EXPECT_EQ(vekSumDoubleArray(nullptr, 0), 0.0);
    EXPECT_EQ(vekSumIntArray(nullptr, -1), 0);
}

TEST(Sums, DoublesInDoubleAndIntsWrapping) {
    const double d[] = {1.0, 1e-17, 1e-17};
    EXPECT_EQ(vekSumDoubleArray(d, 3), 1.0);
    const double e[] = {1e-17, 1e-17, 1.0};
    EXPECT_EQ(vekSumDoubleArray(e, 3), 1e-17 + 1e-17 + 1.0);
    // INT_MAX + 1 wraps to INT_MIN and the 5 is added to that. The expected value is written so
    // that it does not overflow itself.
    const int i[] = {INT_MAX, 1, 5};
    EXPECT_EQ(vekSumIntArray(i, 3), INT_MIN + 5);
}

TEST(Extrema, FirstOfEqualValuesWins) {
    const struct {
        std::vector<float> v;
        int max_index, min_index;
    } cases[] = {
        {{3, 7, 7, 1}, 1, 3},
        {{2, 1, 1}, 0, 1},
        {{5}, 0, 0},
        {{-1, -1, -1}, 0, 0},
        {{0, -2, 9, -2, 9}, 2, 1},
    };
    for (const auto &c : cases) {
        const int n = static_cast<int>(c.v.size());
        EXPECT_EQ(vekMaxIndexFloatArray(c.v.data(), n), c.max_index);
        EXPECT_EQ(vekMinIndexFloatArray(c.v.data(), n), c.min_index);
        // The value must be the one at the index just checked, which ties the two pairs of
        // functions together.
        EXPECT_EQ(vekMaxFloatArray(c.v.data(), n), c.v[c.max_index]);
        EXPECT_EQ(vekMinFloatArray(c.v.data(), n), c.v[c.min_index]);
    }
    // Without elements the index functions answer 0, which is no valid index into an empty array,
    // while the value functions end in a fatal error. Callers of the index forms must check the
    // count themselves.
    EXPECT_EQ(vekMaxIndexFloatArray(nullptr, 0), 0);
    EXPECT_EQ(vekMinIndexFloatArray(nullptr, -4), 0);
}

TEST(Medians, TheRulesOfEachVariant) {
    const int a[] = {4, 1, 3, 2};
    EXPECT_EQ(vekMedianIntArray(a, 4), 3); // 2.5 rounded away from zero
    const int b[] = {-2, -3};
    // The middle values average to -2.5, and rounding away from zero gives -3, where truncation
    // would give -2.
    EXPECT_EQ(vekMedianIntArray(b, 2), -3);
    const int c[] = {9, -4, 7};
    EXPECT_EQ(vekMedianIntArray(c, 3), 7);
    EXPECT_EQ(vekMedianIntArray(a, 1), 4);
    const float f[] = {4, 1, 3, 2};
    EXPECT_EQ(vekMedianFloatArray(f, 4), 2.5f);
    // A count of 3 looks at 4, 1, 3 and ignores the final 2, hence the middle value 3.
    EXPECT_EQ(vekMedianFloatArray(f, 3), 3.0f);
    // the input is left as it was
    EXPECT_EQ(a[0], 4);
    EXPECT_EQ(f[0], 4.0f);

    // In value order the weights are 1 for 10, 1 for 20 and 2 for 30, with a sum of 4. The result
    // is the first value whose running share reaches 0.5, and reaching it exactly is enough.
    const float v[] = {30, 10, 20};
    const float w[] = {2, 1, 1};
    EXPECT_EQ(vekWeightedMedianFloatArray(v, 3, w), 20.0f); // share 0.25, then 0.5
    const float heavy[] = {0, 5, 0};
    EXPECT_EQ(vekWeightedMedianFloatArray(v, 3, heavy), 10.0f);
}

TEST(Medians, RoundingThatKeepsTheShareBelowHalfGivesTheLargestValue) {
    // W = 1e30 - 1e30 + 1 = 1 in index order, but in value order the share goes -1e30, -1e30 (the 1
    // is lost), 0: it never reaches 0.5.
    const float v[] = {3, 1, 2};
    const float w[] = {1e30f, -1e30f, 1};
    EXPECT_EQ(vekWeightedMedianFloatArray(v, 3, w), 3.0f);
}

TEST(Medians, ErrorsNameTheFunction) {
    const float v[] = {1, 2};
    const float zero[] = {0, 0};
    // One negative weight is not refused as such: the test above uses one with a sum of 1. Here
    // the sum is -2, and that is what the function rejects.
    const float neg[] = {1, -3};
    const float inf[] = {INFINITY, 1};
    const struct {
        std::string got, want;
    } cases[] = {
        {fatalOf([] { vekMaxFloatArray(nullptr, 0); }), "vekMaxFloatArray: Number of Elements 0 is <= 0"},
        {fatalOf([] { vekMinFloatArray(nullptr, -1); }), "vekMinFloatArray: Number of Elements -1 is <= 0"},
        {fatalOf([] { vekMedianIntArray(nullptr, 0); }), "vekMedianIntArray: Number of Elements 0 is <= 0"},
        {fatalOf([] { vekMedianFloatArray(nullptr, 0); }), "vekMedianFloatArray: Number of Elements 0 is <= 0"},
        {fatalOf([&] { vekWeightedMedianFloatArray(v, 0, zero); }),
         "vekWeightedMedianFloatArray: Number of Elements 0 is <= 0"},
        {fatalOf([&] { vekWeightedMedianFloatArray(v, 2, zero); }),
         "vekWeightedMedianFloatArray: The weights must have a positive finite sum, not 0.000000"},
        {fatalOf([&] { vekWeightedMedianFloatArray(v, 2, neg); }),
         "vekWeightedMedianFloatArray: The weights must have a positive finite sum, not -2.000000"},
        {fatalOf([&] { vekWeightedMedianFloatArray(v, 2, inf); }),
         "vekWeightedMedianFloatArray: The weights must have a positive finite sum, not inf"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- Means, variances, comparisons ----

TEST(Means, PartsTablesAndPrecision) {
    const float a[] = {1, 2, 3, 4};
    EXPECT_EQ(vekMeanFloatArray(a, 4), 2.5f);
    // The mean of nothing is NaN, whereas the weighted mean and the mean of nonzero values below
    // give 0 when there is nothing to average.
    EXPECT_TRUE(std::isnan(vekMeanFloatArray(a, 0)));
    // The divisor is n, not n - 1: the squared differences 2.25, 0.25, 0.25 and 2.25 add up to 5,
    // and 5 / 4 = 1.25.
    EXPECT_EQ(vekVarianceFloatArray(a, 4), 1.25f);
    EXPECT_EQ(vekStddevFloatArray(a, 4), std::sqrt(1.25f));
    const float z[] = {0, 2, 0, 4};
    // The zeros leave the divisor as well as the sum: (2 + 4) / 2 = 3.
    EXPECT_EQ(vekMeanFloatArrayDiffZero(z, 4), 3.0f);
    EXPECT_EQ(vekMeanFloatArrayDiffZero(z, 1), 0.0f);
    const float n[] = {kNaN, 0};
    EXPECT_TRUE(std::isnan(vekMeanFloatArrayDiffZero(n, 2))); // a NaN counts as nonzero
    const float w[] = {1, 1, 1, 5};
    EXPECT_FLOAT_EQ(vekWeightedMeanFloatArray(a, 4, w), (1 + 2 + 3 + 20) / 8.0f);
    EXPECT_EQ(vekWeightedMeanFloatArray(a, 0, w), 0.0f);
    // the squares are taken in double: float squares of these differences would round to other
    // values before they are added
    const float big[] = {16777216.0f, 16777218.0f, 16777220.0f};
    // The mean is 16777218 and the differences are -2, 0 and 2, so the variance is 8 / 3.
    EXPECT_EQ(vekVarianceFloatArray(big, 3), static_cast<float>(8.0 / 3.0));

    float m[] = {1, -2, 3};
    vekMultScalarFloatArray(m, 3, -0.5f);
    EXPECT_EQ(m[0], -0.5f);
    EXPECT_EQ(m[1], 1.0f);
    EXPECT_EQ(m[2], -1.5f);
}

TEST(Compare, ExactEqualityOfNumbers) {
    // 3.0000002f is the next float after 3, so a comparison with any tolerance would miss it. The
    // NaN in c makes the array unequal even to itself, which rules out shortcuts such as comparing
    // the pointers or the bytes.
    const float a[] = {1, 2, 3}, b[] = {1, 2, 3.0000002f}, c[] = {1, kNaN, 3};
    EXPECT_TRUE(vekCompareFloatArrays(a, a, 3));
    EXPECT_FALSE(vekCompareFloatArrays(a, b, 3));
    EXPECT_TRUE(vekCompareFloatArrays(a, b, 2));
    EXPECT_FALSE(vekCompareFloatArrays(c, c, 3));
    EXPECT_TRUE(vekCompareFloatArrays(nullptr, nullptr, 0));
    const int i[] = {1, 2}, j[] = {1, 3};
    EXPECT_TRUE(vekCompareIntArrays(i, j, 1));
    EXPECT_FALSE(vekCompareIntArrays(i, j, 2));
    EXPECT_TRUE(vekCompareIntArrays(nullptr, nullptr, -1));
}

// ---- Similarity ----

TEST(Similarity, CosineForms) {
    // The plain form is 0.5 - 0.5 * dot and expects vectors of length 1. Equal vectors give 0,
    // opposite ones 1 and perpendicular ones 0.5; zero features leave a dot product of 0 and so
    // 0.5 too.
    const float u[] = {0.6f, 0.8f}, v[] = {-0.6f, -0.8f}, w[] = {0.8f, -0.6f};
    EXPECT_NEAR(vekCosineDistance(u, u, 2), 0.0f, 1e-7);
    EXPECT_NEAR(vekCosineDistance(u, v, 2), 1.0f, 1e-7);
    EXPECT_EQ(vekCosineDistance(u, w, 2), 0.5f);
    EXPECT_EQ(vekCosineDistance(u, v, 0), 0.5f);
    // The second form divides by the lengths, 5 and 10, each raised by 0.01. Parallel vectors thus
    // come out near 0.0015 instead of 0, and empty ones give 0.5 rather than a division by zero.
    const float a[] = {3, 4}, b[] = {6, 8};
    // 0.5 - 0.5 * 50 / (5.01 * 10.01)
    EXPECT_NEAR(vekCosineDistance2(a, b, 2), 0.5 - 0.5 * 50.0 / (5.01 * 10.01), 1e-6);
    EXPECT_EQ(vekCosineDistance2(a, b, 0), 0.5f);
}

TEST(Similarity, DistancesEightAndNineAreTheStatistics) {
    const float a[] = {1, 2, 4, 8, 3}, b[] = {2, 1, 5, 7, 7};
    // The casts are needed because the numbered distances take non-const pointers. They must
    // return the same bits as the named statistics, which is why the comparison is exact.
    EXPECT_EQ(vekDistance8(const_cast<float *>(a), const_cast<float *>(b), nullptr, 5), vekCorrCoefDist(a, b, 5));
    EXPECT_EQ(vekDistance9(const_cast<float *>(a), const_cast<float *>(b), nullptr, 5), vekMICI(a, b, 5));
    // The difference is taken in double and narrowed once at the end. The absolute value makes a
    // correlation of -1 as close as one of 1.
    EXPECT_EQ(vekCorrCoefDist(a, b, 5), static_cast<float>(1.0 - std::fabs(vekCorrCoef(a, b, 5))));
    const float c[] = {2, 4, 8, 16, 6};
    EXPECT_NEAR(vekCorrCoef(a, c, 5), 1.0f, 1e-6);
    EXPECT_NEAR(vekMICI(a, c, 5), 0.0f, 1e-4); // perfectly correlated: no information lost
    const float k[] = {3, 3, 3, 3, 3};
    // A constant array has no variance, so the coefficient is 0 / 0 and comes out as NaN.
    EXPECT_TRUE(std::isnan(vekCorrCoef(a, k, 5)));
}

TEST(BestSampleScoreSum, StrictWinnersAndStartValues) {
    Matrix M(vekCreateMatrix(3, 3));
    const float rows[3][3] = {{1, 2, 3}, {3, 3, 0}, {-5, 1, 1}};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) M->val[M->tbrow[r] + c] = rows[r][c];
    // Start values that differ from the first expected results, so a call that failed to write
    // them would show.
    double best = -1;
    int row = -2;
    const std::string out = stdoutOf([&] { row = vekBestSampleScoreSum(M.get(), VEK_SIMILARITY_FUNCTION, &best); });
    EXPECT_EQ(row, 0); // row 1 ties at 6 and does not replace it
    EXPECT_EQ(best, 6.0);
    // The two printed lines per row appear before the update: the first row is shown with the
    // starting best of 0, the second with 6.
    EXPECT_EQ(out, "aux = 6.000000\nbest_score = 0.000000\naux = 6.000000\nbest_score = 6.000000\n"
                   "aux = -3.000000\nbest_score = 6.000000\n* best_score = 6.000000\n");
    stdoutOf([&] { row = vekBestSampleScoreSum(M.get(), VEK_DISTANCE_FUNCTION, &best); });
    EXPECT_EQ(row, 2);
    EXPECT_EQ(best, -3.0);
    // Each cell becomes -1 or less, so each row sums to -3 or less. No row beats the starting
    // score of 0, and the function reports row -1 with that 0.
    for (long k = 0; k < M->n; k++) M->val[k] = -std::fabs(M->val[k]) - 1;
    stdoutOf([&] { row = vekBestSampleScoreSum(M.get(), VEK_SIMILARITY_FUNCTION, &best); });
    EXPECT_EQ(row, -1);
    EXPECT_EQ(best, 0.0);
    stdoutOf([&] { row = vekBestSampleScoreSum(M.get(), VEK_SIMILARITY_FUNCTION, nullptr); });
    EXPECT_EQ(row, -1);
    EXPECT_EQ(fatalOf([&] { vekBestSampleScoreSum(M.get(), 2, nullptr); }),
              "vekBestSampleScoreSum: Invalid Image Similarity Function Type... Try: VEK_SIMILARITY_FUNCTION or "
              "VEK_DISTANCE_FUNCTION");
}

struct FloatArrayDeleter {
    void operator()(vekFloatArray *a) const noexcept { vekDestroyFloatArray(&a); }
};
using FloatArray = std::unique_ptr<vekFloatArray, FloatArrayDeleter>;

FloatArray floats(const std::vector<float> &v) {
    FloatArray a(vekCreateFloatArray(static_cast<long>(v.size())));
    for (std::size_t i = 0; i < v.size(); i++) a->val[i] = v[i];
    return a;
}

TEST(KullbackLeibler, ScaleFreeAndInfiniteWhereQVanishes) {
    FloatArray P = floats({1, 2, 3, 0}), P10 = floats({10, 20, 30, 0}), Q = floats({2, 2, 1, 5});
    // Both arrays are divided by their own sums, 6 and 60, and become the same distribution.
    EXPECT_EQ(vekKullbackLeiblerDivergence(P.get(), P10.get()), 0.0f);
    const double p[] = {1 / 6.0, 2 / 6.0, 3 / 6.0}, q[] = {0.2, 0.2, 0.1};
    double want = 0;
    // Just three terms, because the fourth value of P is 0 and adds nothing, although Q is 5
    // there. The reverse case below, Q = 0 where P = 2, makes the divergence infinite.
    for (int i = 0; i < 3; i++) want += p[i] * std::log(p[i] / q[i]);
    EXPECT_NEAR(vekKullbackLeiblerDivergence(P.get(), Q.get()), want, 1e-5);
    FloatArray Q0 = floats({1, 0, 1, 1});
    EXPECT_TRUE(std::isinf(vekKullbackLeiblerDivergence(P.get(), Q0.get())));
    FloatArray short_ = floats({1, 2});
    EXPECT_EQ(fatalOf([&] { vekKullbackLeiblerDivergence(P.get(), short_.get()); }),
              "vekKullbackLeiblerDivergence: Distributions with different sizes: 4 != 2");
}

struct MImageDeleter {
    void operator()(vekMImage *m) const noexcept { vekDestroyMImage(&m); }
};

TEST(Mahalanobis, QuadraticFormOfTheBandDifference) {
    // A 2 x 1 x 1 image with 2 bands: the first index of val is the voxel and the second the band.
    // The difference is voxel 0 minus voxel 1, band by band.
    std::unique_ptr<vekMImage, MImageDeleter> img(vekCreateMImage(2, 1, 1, 2));
    img->val[0][0] = 1;
    img->val[0][1] = 5;
    img->val[1][0] = 4;
    img->val[1][1] = 3; // d = (-3, 2)
    Matrix M(vekCreateMatrix(2, 2));
    const float m[] = {2, 1, 0.5f, 3}; // M(k, i) at k * 2 + i
    for (int k = 0; k < 4; k++) M->val[k] = m[k];
    // sum_i d_i sum_k d_k M(k, i) = -3 (-3*2 + 2*0.5) + 2 (-3*1 + 2*3) = 15 + 6
    EXPECT_EQ(vekMImageMahalanobis(img.get(), M.get(), 0, 1), 21.0);
    const double md[] = {2, 1, 0.5, 3};
    EXPECT_EQ(vekMImageMahalanobisDouble(img.get(), md, 0, 1), 21.0);
    // A voxel compared with itself has a zero difference, so the matrix has no influence.
    EXPECT_EQ(vekMImageMahalanobis(img.get(), M.get(), 1, 1), 0.0);
    Matrix wrong(vekCreateMatrix(3, 3));
    EXPECT_EQ(fatalOf([&] { vekMImageMahalanobis(img.get(), wrong.get(), 0, 1); }),
              "vekMImageMahalanobis: The matrix is 3 x 3 for 2 bands");
    // Voxel 2 is the first index past the end of a two-voxel image.
    EXPECT_EQ(fatalOf([&] { vekMImageMahalanobisDouble(img.get(), md, 0, 2); }),
              "vekMImageMahalanobisDouble: Voxels 0 and 2: outside [0, 2)");
}

// ---- Two-class counts ----

TEST(Rates, TableOfCountsAndEmptyDenominators) {
    const struct {
        // The initialisers are in the order TP, FP, FN, TN. The first row gives a recall of 6 / (6
        // + 3), a false positive rate of 2 / (2 + 9) and an odds ratio of 6 * 9 / (2 * 3). A rate
        // with an empty denominator is 1, but the odds ratio for FP = 0 is 1 when FN is also 0 and
        // 0 when FN is 5. The F-score is 0 when precision and recall are both 0.
        vekErrorClassification cm;
        float tpr, fpr, precision, accuracy, probability, odds, f;
    } cases[] = {
        {{6, 2, 3, 9}, 6 / 9.0f, 2 / 11.0f, 6 / 8.0f, 15 / 20.0f, (6 / 9.0f) / (2 / 11.0f), 54 / 6.0f,
         2 * 0.75f * (6 / 9.0f) / (0.75f + 6 / 9.0f)},
        {{0, 0, 0, 0}, 1, 1, 1, 1, 1, 1, 1},
        {{0, 3, 2, 4}, 0, 3 / 7.0f, 0, 4 / 9.0f, 0, 0, 0},
        {{4, 0, 0, 2}, 1, 0, 1, 1, 1, 1, 1},
        {{4, 0, 5, 2}, 4 / 9.0f, 0, 1, 6 / 11.0f, 1, 0, 2 * (4 / 9.0f) / (1 + 4 / 9.0f)},
    };
    for (const auto &c : cases) {
        EXPECT_FLOAT_EQ(vekTruePositiveRateGivenErrors(&c.cm), c.tpr);
        EXPECT_FLOAT_EQ(vekRecallGivenErrors(&c.cm), c.tpr);
        EXPECT_FLOAT_EQ(vekFalsePositiveRateGivenErrors(&c.cm), c.fpr);
        EXPECT_FLOAT_EQ(vekPrecisionGivenErrors(&c.cm), c.precision);
        EXPECT_FLOAT_EQ(vekAccuracyGivenErrors(&c.cm), c.accuracy);
        EXPECT_FLOAT_EQ(vekProbabilityRatioGivenErrors(&c.cm), c.probability);
        EXPECT_FLOAT_EQ(vekOddsRatioGivenErrors(&c.cm), c.odds);
        EXPECT_FLOAT_EQ(vekFScoreGivenErrors(&c.cm), c.f);
    }
}

TEST(MCC, ExactProductsAndUnguardedZeros) {
    // The numerator is TP * TN - FP * FN = 54 - 6. The factors under the root are TP + FP, TP +
    // FN, TN + FP and TN + FN.
    EXPECT_FLOAT_EQ(vekMeasureMCC({6, 2, 3, 9}), (54.0 - 6.0) / std::sqrt(8.0 * 9 * 11 * 12));
    // tn tp = 4e10 does not fit an int: the products are exact
    EXPECT_NEAR(vekMeasureMCC({200000, 0, 0, 200000}), 1.0f, 1e-6);
    EXPECT_TRUE(std::isnan(vekMeasureMCC({0, 0, 0, 0})));
    EXPECT_TRUE(std::isinf(vekMeasureMCC({3, 0, 0, 0})) || std::isnan(vekMeasureMCC({3, 0, 0, 0})));
}

TEST(TwoClassCounts, ErrorClassificationWeightedAccuracyFarFrrAndErr) {
    DataSet Z = tenAndThirty();
    // Sample 12 belongs to class 2, so calling it class 1, the positive class, turns one TN into
    // an FP and leaves 29 of 30.
    Z->sample[12].label = 1; // one false positive
    vekErrorClassification cm{};
    const std::string out = stdoutOf([&] { cm = vekMeasureErrorClassification(Z.get()); });
    EXPECT_EQ(cm.tp, 5);
    EXPECT_EQ(cm.fn, 5);
    EXPECT_EQ(cm.tn, 29);
    EXPECT_EQ(cm.fp, 1);
    EXPECT_EQ(out, "TP: 5/10, FN: 5/10TN: 29/30, FP: 1/30");
    float acc = 0;
    const std::string w = stdoutOf([&] { acc = vekWeightedAccuracyBinaryClasses(cm); });
    // The two error rates are 1/30 over the negatives and 5/10 over the positives. Their mean is
    // taken from 1, so the larger class gets no extra weight.
    EXPECT_FLOAT_EQ(acc, 1.0f - (1 / 30.0f + 0.5f) * 0.5f);
    const std::string stars(34, '*');
    EXPECT_EQ(w, stars + "\n- TP: 5, FN: 5, FP: 1, TN: 29\n- e1: 0.033333\n- e2: 0.500000\n- acc: 0.733333\n" + stars +
                     "\n\n");
    float far = 0, frr = 0;
    const std::string f = stdoutOf([&] { vekMeasureFarFrr(Z.get(), &far, &frr); });
    EXPECT_FLOAT_EQ(far, 1 / 30.0f);
    EXPECT_FLOAT_EQ(frr, 0.5f);
    EXPECT_EQ(f, "\n***** FRcount = 5, total_pos: 10, FRR: 0.500000\n"
                 "***** FAcount = 1, total_neg: 30, FAR: 0.033333\n\n");
    // A score equal to the threshold is accepted: 0.5, 0.9 and 0.7 are 3 of 4 false acceptances,
    // and 0.4 is 1 of 2 false rejections. The result is the mean of 0.75 and 0.5. Empty lists
    // count as a rate of 0.
    const float impostor[] = {0.1f, 0.5f, 0.9f, 0.7f}, genuine[] = {0.8f, 0.4f};
    float err = 0;
    EXPECT_EQ(stdoutOf([&] { err = vekMeasureERR(impostor, 4, genuine, 2, 0.5f); }), "- FAR: 0.750000, FRR: 0.500000\n");
    EXPECT_EQ(err, 0.625f);
    EXPECT_EQ(stdoutOf([&] { err = vekMeasureERR(nullptr, 0, nullptr, 0, 0.5f); }), "- FAR: 0.000000, FRR: 0.000000\n");
    EXPECT_EQ(err, 0.0f);
    Z->nclasses = 3;
    // The message carries the name vekComputeConfusionMatrix, not that of the function called.
    EXPECT_EQ(fatalOf([&] { vekMeasureErrorClassification(Z.get()); }),
              "vekComputeConfusionMatrix: It is not a Binary Dataset");
}

// ---- The confusion matrix and the data-set accuracies ----

TEST(ConfusionMatrix, CountsTestSamplesAndNormalisesRowsWithCounts) {
    DataSet Z = classified({{1, 1, VEK_TEST},
                            {1, 1, VEK_TEST},
                            {1, 1, VEK_TEST},
                            {1, 2, VEK_TEST},
                            {2, 1, VEK_TRAIN},
                            {2, 2, VEK_TEST | VEK_TRAIN},
                            {3, 9, VEK_TRAIN}}, // a label out of range off the test set is never read
                           3);
    Matrix M(vekComputeConfusionMatrix(Z.get(), false));
    ASSERT_EQ(M->nrows, 3);
    ASSERT_EQ(M->ncols, 3);
    // Rows are true classes and columns are labels. The sample with both status bits is counted,
    // because VEK_TEST is tested as a bit; the one with only VEK_TRAIN does not show up at (1, 0).
    const float want[3][3] = {{3, 1, 0}, {0, 1, 0}, {0, 0, 0}};
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(cell(M.get(), r, c), want[r][c]) << r << c;
    Matrix N(vekComputeConfusionMatrix(Z.get(), true));
    // Each row is divided by its count plus 1e-7. That keeps an empty row at 0 instead of NaN, but
    // a full row adds up to slightly less than 1.
    EXPECT_EQ(cell(N.get(), 0, 0), static_cast<float>(3 / (4 + 1e-7)));
    EXPECT_EQ(cell(N.get(), 0, 1), static_cast<float>(1 / (4 + 1e-7)));
    EXPECT_EQ(cell(N.get(), 1, 1), static_cast<float>(1 / (1 + 1e-7)));
    EXPECT_EQ(cell(N.get(), 2, 2), 0.0f);
}

TEST(ConfusionMatrix, IndicesOutsideTheClassesAreRefused) {
    const struct {
        Result bad;
        std::string want;
    } cases[] = {
        {{0, 1, VEK_TEST}, "True label 0 of sample 1 is outside 1..2 (nclasses)"},
        {{3, 1, VEK_TEST}, "True label 3 of sample 1 is outside 1..2 (nclasses)"},
        {{1, 0, VEK_TEST}, "Label 0 of sample 1 is outside 1..2 (nclasses)"},
        {{2, 5, VEK_TEST}, "Label 5 of sample 1 is outside 1..2 (nclasses)"},
    };
    for (const auto &c : cases) {
        // The bad sample follows a valid one, so the index 1 in the messages proves that the loop
        // reports the sample it stopped at.
        DataSet Z = classified({{1, 1, VEK_TEST}, c.bad}, 2);
        EXPECT_EQ(fatalOf([&] { vekComputeConfusionMatrix(Z.get(), false); }), "vekComputeConfusionMatrix: " + c.want);
        // every measure that indexes a table by the class refuses it the same way
        EXPECT_EQ(fatalOf([&] { vekFscoreMulticlass(Z.get()); }), "vekFscoreMulticlass: " + c.want);
        EXPECT_EQ(fatalOf([&] { vekCohenKappaScore(Z.get()); }), "vekCohenKappaScore: " + c.want);
        EXPECT_EQ(fatalOf([&] { vekOPFAccuracy(Z.get(), false); }), "vekOPFAccuracy: " + c.want);
        EXPECT_EQ(fatalOf([&] { vekClassifAccuracy(Z.get()); }), "vekClassifAccuracy: " + c.want);
        EXPECT_EQ(fatalOf([&] { vekTruePositivesByClass(Z.get()); }), "vekTruePositivesByClass: " + c.want);
        // Tests whether the message starts with "True". The three measures inside are held to a
        // check of the true label alone.
        if (c.want.rfind("True", 0) == 0) {
            EXPECT_EQ(fatalOf([&] { vekNormAccuracy(Z.get()); }), "vekNormAccuracy: " + c.want);
            EXPECT_EQ(fatalOf([&] { vekSkewedTruePositives(Z.get()); }), "vekSkewedTruePositives: " + c.want);
            EXPECT_EQ(fatalOf([&] { vekFscore(Z.get(), 1); }), "vekFscore: " + c.want);
        }
    }
}

TEST(Accuracies, TheTenAndThirtyExample) {
    DataSet Z = tenAndThirty();
    // For class 1 the missed share is 5/10 and the wrongly added share 0/30; for class 2 they are
    // 0/30 and 5/10. Either way the class scores 1 - 0.5 / 2 = 0.75, and so does the average.
    EXPECT_FLOAT_EQ(vekOPFAccuracy(Z.get(), false), 0.75f);
    EXPECT_FLOAT_EQ(vekClassifAccuracy(Z.get()), 0.75f);
    EXPECT_FLOAT_EQ(vekTruePositives(Z.get()), 35 / 40.0f);
    // The mean of the per-class hit rates, 5/10 and 30/30. The plain rate of 35/40 above is higher
    // because it favours the large class.
    EXPECT_FLOAT_EQ(vekNormAccuracy(Z.get()), 0.75f);
    // w = (1 - 10/40, 1 - 30/40): (0.5 * 0.75 + 1 * 0.25) / 1
    EXPECT_FLOAT_EQ(vekSkewedTruePositives(Z.get()), 0.625f);
    EXPECT_EQ(stdoutOf([&] { vekOPFAccuracy(Z.get(), true); }), "Class 1 acc: 0.750000\nClass 2 acc: 0.750000\n");
    // a class without counted samples is printed but not averaged
    Z->nclasses = 3;
    float acc = 0;
    EXPECT_EQ(stdoutOf([&] { acc = vekOPFAccuracy(Z.get(), true); }),
              "Class 1 acc: 0.750000\nClass 2 acc: 0.750000\nClass 3 acc: 1.000000\n");
    EXPECT_FLOAT_EQ(acc, 0.75f);
    // all classes of the weighted accuracy count: rates over three
    EXPECT_FLOAT_EQ(vekClassifAccuracy(Z.get()), 1.0f - 0.5f / 3);
    EXPECT_FLOAT_EQ(vekNormAccuracy(Z.get()), 1.5f / 3);
    // training samples are not counted: every sample trained leaves nothing
    DataSet T = tenAndThirty(VEK_TRAIN);
    // With no sample left to count, these measures divide 0 by 0, so callers can receive NaN
    // instead of an error.
    EXPECT_TRUE(std::isnan(vekOPFAccuracy(T.get(), false)));
    EXPECT_TRUE(std::isnan(vekTruePositives(T.get())));
    DataSet all = tenAndThirty(VEK_TEST);
    for (int i = 0; i < all->nsamples; i++) all->sample[i].label = all->sample[i].truelabel;
    EXPECT_EQ(vekOPFAccuracy(all.get(), false), 1.0f);
}

TEST(Accuracies, TruePositivesByClassAndFscores) {
    DataSet Z = tenAndThirty();
    Z->sample[0].status = VEK_TRAIN; // sample 0, labelled 2, now trains: it leaves both counts
    vekFloatArray *tp = vekTruePositivesByClass(Z.get());
    // One entry more than there are classes: labels start at 1 and index the array directly, while
    // entry 0 stays 0.
    ASSERT_EQ(tp->n, 3);
    EXPECT_EQ(tp->val[0], 0.0f);
    EXPECT_FLOAT_EQ(tp->val[1], 5 / 9.0f);
    EXPECT_FLOAT_EQ(tp->val[2], 1.0f);
    vekDestroyFloatArray(&tp);

    DataSet F = tenAndThirty();
    float f = 0;
    const std::string out = stdoutOf([&] { f = vekFscore(F.get(), 1); });
    EXPECT_FLOAT_EQ(f, 2 * 0.5f * 1.0f / 1.5f);
    EXPECT_EQ(out, "- TP: 5.000000\n- FN: 5.000000\n- FP: 0.000000\ncl 1 = 0.500000 (5/10)\n"
                   "cl 2 = 1.000000 (30/30)\nrec: 0.50, prec: 1.00\n");
    stdoutOf([&] { f = vekFscore(F.get(), 2); });
    // With class 2 as positive the five mislabelled samples are false positives: precision 30/35,
    // recall 1. The F-score depends on which class is called positive, and the multiclass form
    // averages the two.
    EXPECT_FLOAT_EQ(f, 2 * 1.0f * (30 / 35.0f) / (1 + 30 / 35.0f));
    // class 1: P = 1, R = 0.5; class 2: P = 30/35, R = 1
    EXPECT_FLOAT_EQ(vekFscoreMulticlass(F.get()), (2 / 3.0f + 2 * (30 / 35.0f) / (1 + 30 / 35.0f)) / 2);
    EXPECT_EQ(fatalOf([&] { vekFscore(F.get(), 3); }), "vekFscore: Invalid positive class 3: the classes are 1 and 2");
    F->nclasses = 3;
    // Positive class 1 is valid in itself, so this refusal comes from the number of classes.
    EXPECT_EQ(fatalOf([&] { vekFscore(F.get(), 1); }), "vekFscore: This dataset does not have 2 classes");
}

TEST(CohenKappa, ScoreAndTheMatrixLeftBesideIt) {
    InTempDir tmp;
    DataSet Z = tenAndThirty();
    // p_o = 35/40, p_e = (5 * 10 + 35 * 30) / 1600
    const double po = 35 / 40.0, pe = (5.0 * 10 + 35.0 * 30) / 1600;
    EXPECT_NEAR(vekCohenKappaScore(Z.get()), (po - pe) / (1 - pe), 1e-6);
    // a NumPy file despite its name
    ASSERT_EQ(symlink("confusion.csv", "read.npy"), 0);
    Matrix M(vekReadMatrix("read.npy"));
    ASSERT_EQ(unlink("read.npy"), 0);
    ASSERT_EQ(M->nrows, 2);
    EXPECT_EQ(cell(M.get(), 0, 0), 5.0f);
    EXPECT_EQ(cell(M.get(), 0, 1), 5.0f);
    EXPECT_EQ(cell(M.get(), 1, 1), 30.0f);
    struct stat st;
    ASSERT_EQ(stat("confusion.csv", &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. The file
    // must have the mode of an ordinarily created one, not the owner-only mode of a file from
    // mkstemp.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // A link at the name is replaced, never followed.
    ASSERT_EQ(std::system("echo keep > target.txt"), 0);
    ASSERT_EQ(unlink("confusion.csv"), 0);
    ASSERT_EQ(symlink("target.txt", "confusion.csv"), 0);
    vekCohenKappaScore(Z.get());
    struct stat lst;
    // lstat looks at the name itself. stat would follow a surviving link to target.txt and report
    // a regular file in either case.
    ASSERT_EQ(lstat("confusion.csv", &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode));
    std::FILE *fp = std::fopen("target.txt", "r");
    // Zero-filled and read one byte short of its size, so the text stays terminated for the string
    // comparison.
    char text[8] = {};
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, fp), 5u);
    std::fclose(fp);
    EXPECT_STREQ(text, "keep\n");

    // A directory in the way: a warning, and the score all the same.
    ASSERT_EQ(unlink("confusion.csv"), 0);
    ASSERT_EQ(mkdir("confusion.csv", 0755), 0);
    // The entry inside matters: an empty directory could be removed to make room, a filled one can
    // be neither removed in one call nor replaced by a file.
    ASSERT_EQ(mkdir("confusion.csv/inside", 0755), 0);
    float k = 0;
    const std::string warned = stdoutOf([&] { k = vekCohenKappaScore(Z.get()); });
    EXPECT_NEAR(k, (po - pe) / (1 - pe), 1e-6);
    EXPECT_NE(warned.find("Warning in vekCohenKappaScore: \nCannot write the confusion matrix to confusion.csv"),
              std::string::npos)
        << warned;
    // no temporary file is left behind
    EXPECT_EQ(names(), (std::set<std::string>{"confusion.csv", "target.txt"}));
    // Inner directory first, because rmdir refuses one that still has entries. The scratch
    // directory itself is removed the same way afterwards.
    rmdir("confusion.csv/inside");
    rmdir("confusion.csv");
    unlink("target.txt");
}

TEST(MetricByName, NamesAndUnknownNames) {
    InTempDir tmp;
    DataSet Z = tenAndThirty();
    const struct {
        const char *name;
        float want;
    } cases[] = {
        {"true_positives", vekTruePositives(Z.get())},
        {"skewed_true_positives", vekSkewedTruePositives(Z.get())},
        {"normalized_accuracy", vekNormAccuracy(Z.get())},
        {"weighted_accuracy", vekClassifAccuracy(Z.get())},
        {"opf_accuracy", vekOPFAccuracy(Z.get(), false)},
        {"kappa", vekCohenKappaScore(Z.get())},
        {"accuracy", 0.0f},
        {"", 0.0f},
    };
    for (const auto &c : cases) EXPECT_EQ(vekComputeMetricInDataSetByName(Z.get(), c.name), c.want) << c.name;
    float f = 0;
    stdoutOf([&] { f = vekComputeMetricInDataSetByName(Z.get(), "fscore"); });
    // 2/3 is the score with class 1 as positive; the multiclass average for the same data would be
    // about 0.795.
    EXPECT_FLOAT_EQ(f, 2 / 3.0f);
    EXPECT_EQ(fatalOf([&] { vekComputeMetricInDataSetByName(Z.get(), nullptr); }),
              "vekComputeMetricInDataSetByName: Metric name is NULL");
    // The kappa calls left this file, and the scratch directory can be removed only when empty.
    unlink("confusion.csv");
}

} // namespace

} // namespace metrics
