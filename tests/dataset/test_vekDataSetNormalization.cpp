/*
 * Learned and per-sample feature normalisations are run on tiny sets whose results can be worked
 * out by hand. Most tests mark leading samples as training samples, run a transform, then compare
 * the features and the stored fsp record with literal numbers, many of them exactly. The test-set
 * forms need a reference that a learned transform has already produced, so that transform comes
 * first in each such test. Refusals are caught as message text, so both the wording and the check
 * that fires are pinned. Owning handles release the sets and matrices, while the overall
 * statistics return plain arrays that the test frees itself.
 */
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dataset_helpers.hpp"
#include "vekDataSet.h"
#include "vekMatrix.h"
#include "vek_test.hpp"

namespace dataset_normalization {

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::fatalOf;

// vekDestroyMatrix takes the address of a pointer, so the deleter hands over the address of its
// own parameter. unique_ptr does not invoke it for a null pointer.
struct MatrixDeleter {
    void operator()(vekMatrix *M) const noexcept { vekDestroyMatrix(&M); }
};
using Matrix = std::unique_ptr<vekMatrix, MatrixDeleter>;

// Copies the nfeats values of sample i, so a whole row can be compared in one expectation and a
// failure prints the row. The index is not checked.
std::vector<float> featuresOf(const vekDataSet *Z, int i) {
    return std::vector<float>(Z->sample[i].feat, Z->sample[i].feat + Z->nfeats);
}

// Status and ntrainsamples are separate fields and have to be set together. With count 0 the loop
// does nothing and earlier VEK_TRAIN marks stay, so a refusal expected after markTrain(Z, 0) hangs
// on the counter alone.
void markTrain(vekDataSet *Z, int count) {
    for (int i = 0; i < count; i++) Z->sample[i].status = VEK_TRAIN;
    Z->ntrainsamples = count;
}

TEST(Centralisation, TrainingMeanIsSubtractedFromEverySample) {
    DataSet Z = dataSetOf({{1, 2}, {3, 4}, {5, 5}}, 2);
    // The mean comes from the first two rows: (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3. Row (5, 5) is
    // shifted by the same mean to (3, 2) without having contributed to it.
    markTrain(Z.get(), 2);
    DataSet C(vekCentralizeDataSet(Z.get()));
    EXPECT_EQ(featuresOf(Z.get(), 0), (std::vector<float>{1, 2})) << "the copying form leaves Z alone";
    EXPECT_EQ(featuresOf(C.get(), 0), (std::vector<float>{-1, -1}));
    EXPECT_EQ(featuresOf(C.get(), 1), (std::vector<float>{1, 1}));
    EXPECT_EQ(featuresOf(C.get(), 2), (std::vector<float>{3, 2}));
    // An assertion rather than an expectation, because the next check reads two values through
    // fsp.mean.
    ASSERT_TRUE(vekIsCentralizedDataSet(C.get()));
    EXPECT_EQ(std::vector<float>(C->fsp.mean, C->fsp.mean + 2), (std::vector<float>{2, 3}));
    EXPECT_EQ(C->fsp.nfeats, 2);
    EXPECT_EQ(fatalOf([&] { vekCentralizeDataSetInPlace(C.get()); }),
              "vekCentralizeDataSetInPlace: It requires a non-centralized data set");
    // Z is still uncentred here, so the missing training samples are the one thing left to refuse.
    markTrain(Z.get(), 0);
    EXPECT_EQ(fatalOf([&] { vekCentralizeDataSetInPlace(Z.get()); }),
              "vekCentralizeDataSetInPlace: It requires at least one training sample.");
}

TEST(ZScore, ExampleAndConstantFeature) {
    // Feature 0 is the textbook case (1 and 3 give mean 2, deviation 1); feature 1 is constant on
    // the training samples: centred, never divided, as the test-set transform treats it.
    DataSet Z = dataSetOf({{1, 7}, {3, 7}, {5, 9}}, 2);
    // Row (5, 9) stays outside the statistics and still gets transformed: (5 - 2) / 1 = 3, and 9 -
    // 7 = 2 without a division.
    markTrain(Z.get(), 2);
    DataSet N(vekNormalizeDataSetByZScore(Z.get(), 0.0f));
    EXPECT_EQ(featuresOf(N.get(), 0), (std::vector<float>{-1, 0}));
    EXPECT_EQ(featuresOf(N.get(), 1), (std::vector<float>{1, 0}));
    EXPECT_EQ(featuresOf(N.get(), 2), (std::vector<float>{3, 2}));
    EXPECT_FLOAT_EQ(N->fsp.stdev[0], 1.0f);
    EXPECT_FLOAT_EQ(N->fsp.stdev[1], 0.0f);

    // The test row goes through the stored parameters: (2 - 2) / 1 = 0 for feature 0, and 8 - 7 =
    // 1 for the constant one.
    DataSet T = dataSetOf({{2, 8}}, 2);
    DataSet Tn(vekNormalizeTestDataSet(N.get(), T.get()));
    EXPECT_EQ(featuresOf(Tn.get(), 0), (std::vector<float>{0, 1})) << "a zero deviation leaves the feature centred";

    // A factor is added to the deviation.
    DataSet F(vekNormalizeDataSetByZScore(Z.get(), 1.0f));
    // With factor 1 the divisor is 1 + 1, which gives (1 - 2) / 2 = -0.5. The constant feature is
    // 7 - 7 = 0 whatever the divisor.
    EXPECT_EQ(featuresOf(F.get(), 0), (std::vector<float>{-0.5f, 0}));

    // Z-score of a centralised set replaces its mean; of a normalised one is refused.
    DataSet Zc(vekCentralizeDataSet(Z.get()));
    // Centring left training values -1 and 1 in feature 0, so the mean learned here is 0 and takes
    // the place of the stored 2.
    vekNormalizeDataSetByZScoreInPlace(Zc.get(), 0.0f);
    EXPECT_FLOAT_EQ(Zc->fsp.mean[0], 0.0f);
    EXPECT_EQ(fatalOf([&] { vekNormalizeDataSetByZScoreInPlace(Zc.get(), 0.0f); }),
              "vekNormalizeDataSetByZScoreInPlace: It requires a non-normalized training set");
    // The copying form left Z unnormalised, so this reaches the training-sample check and not the
    // one for normalised sets.
    markTrain(Z.get(), 0);
    EXPECT_EQ(fatalOf([&] { DataSet bad(vekNormalizeDataSetByZScore(Z.get(), 0.0f)); }),
              "vekNormalizeDataSetByZScore: It requires at least one training sample.");
}

// 100000 and the next float, 100000.0078125, twice each: the mean 100000.00390625 lies halfway
// between them and is stored as 100000 (the even one), the deviation 0.00390625 exactly. Both
// learned transforms apply what they store, as the test-set forms do: the training samples and the
// same samples as a test set become 0, 2, 0, 2 (subtracting the unrounded mean gave -1, 1, -1, 1
// in place, one deviation from the test set's values).
TEST(TestSetTransforms, TrainingSamplesBecomeWhatTheTestFormsMakeOfThem) {
    // Floats between 65536 and 131072 lie 2^-7 = 0.0078125 apart, which is the step taken here.
    // The target 2e5f only sets the direction.
    const float next = std::nextafter(100000.0f, 2e5f);
    ASSERT_EQ(next, 100000.0078125f);
    DataSet Z = dataSetOf({{100000.0f}, {next}, {100000.0f}, {next}}, 1);
    markTrain(Z.get(), 4);
    DataSet T = dataSetOf({{100000.0f}, {next}, {100000.0f}, {next}}, 1);
    // Collects feature 0 of each sample, which is the whole data set here because the sets have
    // one feature.
    const auto column = [](const vekDataSet *D) {
        std::vector<float> v;
        for (int i = 0; i < D->nsamples; i++) v.push_back(D->sample[i].feat[0]);
        return v;
    };
    DataSet N(vekNormalizeDataSetByZScore(Z.get(), 0.0f));
    EXPECT_EQ(N->fsp.mean[0], 100000.0f);
    // Both values lie 0.00390625 from the exact mean, so the deviation is that distance. The upper
    // value then becomes 0.0078125 / 0.00390625 = 2.
    EXPECT_EQ(N->fsp.stdev[0], 0.00390625f);
    EXPECT_EQ(column(N.get()), (std::vector<float>{0, 2, 0, 2}));
    DataSet Tn(vekNormalizeTestDataSet(N.get(), T.get()));
    EXPECT_EQ(column(Tn.get()), column(N.get()));
    // The in-place form gets its own copy because Z must still hold the raw values for the
    // centring further down.
    DataSet Zi(vekCopyDataSet(Z.get(), true));
    vekNormalizeDataSetByZScoreInPlace(Zi.get(), 0.0f);
    EXPECT_EQ(column(Zi.get()), column(N.get()));

    DataSet C(vekCentralizeDataSet(Z.get()));
    // Centring has no division, so the upper value keeps its full distance of 0.0078125 from the
    // stored mean.
    EXPECT_EQ(column(C.get()), (std::vector<float>{0, 0.0078125f, 0, 0.0078125f}));
    DataSet Tc(vekCentralizeTestDataSet(C.get(), T.get()));
    EXPECT_EQ(column(Tc.get()), column(C.get()));
}

TEST(TestSetTransforms, PreconditionsAndOwnership) {
    DataSet Z = dataSetOf({{1, 2}, {3, 6}}, 2);
    markTrain(Z.get(), 2);
    DataSet N(vekNormalizeDataSetByZScore(Z.get(), 0.0f));
    DataSet C(vekCentralizeDataSet(Z.get()));
    // T has three features and serves the width mismatches. T2 has the two features of the
    // references, so cases using it can fail only for some other reason.
    DataSet T = dataSetOf({{2, 4, 0}}, 3);
    DataSet T2 = dataSetOf({{3, 2}}, 2);
    // Each pair holds the message caught and the message wanted. Where C or N is passed as its own
    // test set the width matches, which leaves its processed state as the cause. In the (2 - 3)
    // message the record's feature count comes first, then the set's.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fatalOf([&] { DataSet r(vekCentralizeTestDataSet(Z.get(), T2.get())); }),
         "vekCentralizeTestDataSet: It requires a centralized data set reference"},
        {fatalOf([&] { DataSet r(vekCentralizeTestDataSet(C.get(), C.get())); }),
         "vekCentralizeTestDataSet: It requires an unprocessed testing set"},
        {fatalOf([&] { DataSet r(vekCentralizeTestDataSet(C.get(), T.get())); }),
         "vekCentralizeTestDataSet: Number of Feats is incompatible between Z1.fsp and Z2"},
        {fatalOf([&] { DataSet r(vekNormalizeTestDataSet(C.get(), T2.get())); }),
         "vekNormalizeTestDataSet: It requires a normalized data set as reference"},
        {fatalOf([&] { DataSet r(vekNormalizeTestDataSet(N.get(), N.get())); }),
         "vekNormalizeTestDataSet: It requires an unprocessed data set"},
        {fatalOf([&] { DataSet r(vekNormalizeTestDataSet(N.get(), T.get())); }),
         "vekNormalizeTestDataSet: Number of Feats is incompatible between Z1.fsp and Z2"},
        // A refused record stays the caller's: these borrow N's and C's without copying.
        {fatalOf([&] { DataSet r(vekNormalizeTestDataSet2(Z.get(), N->fsp)); }),
         "vekNormalizeTestDataSet2: It requires an unprocessed testing set"},
        {fatalOf([&] { DataSet r(vekNormalizeTestDataSet2(T2.get(), C->fsp)); }),
         "vekNormalizeTestDataSet2: FeatSpaceParam stdev is NULL"},
        {fatalOf([&] { DataSet r(vekNormalizeTestDataSet2(T.get(), N->fsp)); }),
         "vekNormalizeTestDataSet2: Number is different between Dataset and FeatSpaceParam - (2 - 3)"},
        {fatalOf([&] { DataSet r(vekCentralizeTestDataSet(nullptr, T.get())); }),
         "vekCentralizeTestDataSet: Dataset is NULL"},
    };
    for (const auto &[got, want] : cases) EXPECT_EQ(got, want);

    DataSet Tc(vekCentralizeTestDataSet(C.get(), T2.get()));
    // The means of Z are (2, 4), so (3, 2) becomes (3 - 2, 2 - 4) = (1, -2).
    EXPECT_EQ(featuresOf(Tc.get(), 0), (std::vector<float>{1, -2}));
    ASSERT_NE(Tc->fsp.mean, C->fsp.mean) << "the reference's parameters are deep-copied";
    // The second form adopts the record it is given: its arrays become the result's (the sanitizer
    // would report a leak or a double free otherwise).
    vekFeatSpaceParam fsp = vekCopyFeatSpaceParam(N.get());
    // The address is kept before the call so that adoption can be told from copying. After the
    // call the arrays belong to Tn, and freeing fsp here as well would release them twice.
    const float *mean = fsp.mean;
    DataSet Tn(vekNormalizeTestDataSet2(T2.get(), fsp));
    EXPECT_EQ(Tn->fsp.mean, mean);
    // The training deviations are 1 and 2, which gives (3 - 2) / 1 = 1 and (2 - 4) / 2 = -1.
    EXPECT_EQ(featuresOf(Tn.get(), 0), (std::vector<float>{1, -1}));
}

TEST(SampleNormalisations, PartExamplesAndZeroVectors) {
    // The first row has length sqrt(9 + 16) = 5 and scales to (0.6, 0.8, 0). The second has length
    // 0, which the three forms treat differently: one refuses the set, two leave the row at zero.
    DataSet Z = dataSetOf({{3, 4, 0}, {0, 0, 0}}, 3);
    EXPECT_EQ(fatalOf([&] { DataSet r(vekNormOneDataSet(Z.get())); }),
              "vekNormOneDataSet: DataSet contains 0-feature vectors");
    DataSet U(vekUnitNormDataSet(Z.get()));
    EXPECT_EQ(featuresOf(U.get(), 1), (std::vector<float>{0, 0, 0}));
    EXPECT_NEAR(U->sample[0].feat[0], 0.6f, 1e-7);
    vekNormalizeDataSetByL2NormInPlace(Z.get());
    EXPECT_EQ(featuresOf(Z.get(), 0), (std::vector<float>{0.6f, 0.8f, 0}));
    EXPECT_EQ(featuresOf(Z.get(), 1), (std::vector<float>{0, 0, 0})) << "no NaN for a zero vector";

    DataSet P = dataSetOf({{4, -9, 0}}, 3);
    vekPowerNormalizeDataSetInPlace(P.get(), 0.5f);
    EXPECT_EQ(featuresOf(P.get(), 0), (std::vector<float>{2, -3, 0}));
    // The comparison above cannot see this, since -0 equals 0. The sign bit shows that the zero
    // was negated.
    EXPECT_TRUE(std::signbit(P->sample[0].feat[2])) << "zero takes the negative branch";

    // Feature 0 spans 0 to 2 and feature 1 has span 0. The small term 1e-5 is added above and
    // below the division, so a constant feature gives 1e-5 / 1e-5 = 1 and not 0 / 0.
    DataSet M = dataSetOf({{0, 5}, {2, 5}, {1, 5}}, 2);
    vekMinMaxFeatureScale(M.get());
    EXPECT_FLOAT_EQ(M->sample[0].feat[0], static_cast<float>(1e-5 / (2 + 1e-5)));
    EXPECT_FLOAT_EQ(M->sample[1].feat[0], 1.0f);
    EXPECT_FLOAT_EQ(M->sample[2].feat[1], 1.0f) << "a constant feature becomes 1";
    // A set without samples has no minimum or maximum. Nothing is checked afterwards; the call
    // just has to return.
    DataSet E(vekCreateDataSet(0, 2));
    vekMinMaxFeatureScale(E.get());

    DataSet C = dataSetOf({{1, 2}, {3, 4}}, 2);
    // One training sample out of two is not enough here: the contrast form refuses a partly marked
    // set.
    markTrain(C.get(), 1);
    EXPECT_EQ(fatalOf([&] { DataSet r(vekNormalizeContrastDataSet(C.get())); }),
              "vekNormalizeContrastDataSet: It requires a training set");
}

TEST(Statistics, MeansDeviationsAndCovariance) {
    DataSet Z = dataSetOf({{1, 2}, {3, 6}, {5, 1}}, 2);
    // No sample is marked yet, so these two functions work on the whole set. Feature 0 has mean 9
    // / 3 = 3 and squared deviations 4 + 0 + 4, divided by the sample count 3.
    Matrix mean(vekDataSetMeanFeatures(Z.get()));
    Matrix sd(vekDataSetStdDevFeatures(Z.get()));
    EXPECT_NEAR(mean->val[0], 3.0f, 1e-6);
    EXPECT_NEAR(sd->val[0], std::sqrt(8.0f / 3.0f), 1e-6);
    EXPECT_EQ(fatalOf([&] { Matrix C(vekDatasetCovarianceMatrix(Z.get())); }),
              "vekDatasetCovarianceMatrix: Dataset must be centralized");
    markTrain(Z.get(), 3);
    vekCentralizeDataSetInPlace(Z.get());
    Matrix C(vekDatasetCovarianceMatrix(Z.get()));
    ASSERT_EQ(C->nrows, 2);
    // The covariance divides by n - 1 = 2, unlike the deviation above. The centred columns are
    // (-2, 0, 2) and (-1, 3, -2), giving 8 / 2 = 4, (2 + 0 - 4) / 2 = -1 and (1 + 9 + 4) / 2 = 7.
    EXPECT_NEAR(C->val[0], 4.0f, 1e-6);
    EXPECT_NEAR(C->val[1], -1.0f, 1e-6);
    EXPECT_NEAR(C->val[3], 7.0f, 1e-6);
}

TEST(OverallStatistics, RefusalsAndPrintedLines) {
    DataSet A = dataSetOf({{1, 2}, {3, 4}}, 2), B = dataSetOf({{5, 6}}, 2), D = dataSetOf({{1}}, 1);
    markTrain(A.get(), 2);
    markTrain(B.get(), 1);
    markTrain(D.get(), 1);
    // The array only borrows the sets; A and B keep ownership.
    vekDataSet *both[] = {A.get(), B.get()};
    vekFeatSpaceParam f{};
    const std::string out = vek::test::stdoutOf([&] { f = vekComputeOverallMeanAndStdevFromDatasets(both, 2); });
    EXPECT_EQ(out, "# Computing Overall Feature Average #\n\n# Computing Overall Feature Standard Deviation #\n\n");
    // The samples are pooled across sets: feature 0 holds 1, 3, 5 with mean 3, and feature 1 holds
    // 2, 4, 6 with variance 8 / 3. Averaging the two set means would give (2 + 5) / 2 = 3.5 for
    // feature 0.
    EXPECT_FLOAT_EQ(f.mean[0], 3.0f);
    EXPECT_NEAR(f.stdev[1], std::sqrt(8.0f / 3.0f), 1e-6);
    // The returned record has no owning handle, so its two arrays are released by hand.
    std::free(f.mean);
    std::free(f.stdev);
    vekDataSet *mixed[] = {A.get(), D.get()};
    EXPECT_EQ(fatalOf([&] { vekComputeOverallMeanAndStdevFromDatasets(mixed, 2); }),
              "vekComputeOverallMeanAndStdevFromDatasets: Datasets with different number of feats: 2, 1");
    EXPECT_EQ(fatalOf([&] { vekComputeOverallMeanAndStdevFromDatasets(both, 0); }),
              "vekComputeOverallMeanAndStdevFromDatasets: Number of Datasets < 1");
    // One set without training samples is enough to refuse the call, even though A still has two.
    markTrain(B.get(), 0);
    EXPECT_EQ(fatalOf([&] { vekComputeOverallMeanAndStdevFromDatasets(both, 2); }),
              "vekComputeOverallMeanAndStdevFromDatasets: It requires a non-normalized Training set");
}

} // namespace

} // namespace dataset_normalization
