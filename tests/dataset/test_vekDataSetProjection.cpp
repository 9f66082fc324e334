/*
 * Linear projections of data sets are tested against known geometry, against reference sums in
 * double and against slower literal versions of the same computation. Most PCA tests follow one
 * path: mark training samples, centre, learn a rotation, then carry a test set centred with the
 * same mean through it and back. Eigenvector signs are arbitrary, so comparisons fix a sign first
 * or use magnitudes. Other tests require identical bits at different thread counts, or match the
 * exact text of refusals. Whitening, discriminant analysis, the class overlap score and distances
 * from local PCA are covered in the same manner.
 */
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dataset/detail/overlap.hpp"
#include "dataset_helpers.hpp"
#include "vekClustering.h"
#include "vekDataSet.h"
#include "vekImage.h"
#include "vekMatrix.h"
#include "vekMatrixOps.h"
#include "vek_test.hpp"

namespace dataset_projection {

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::fatalOf;
using vek::test::randomDataSet;

// Releases a matrix on each way out of a test, including the early return of a failed assertion.
struct MatrixDeleter {
    void operator()(vekMatrix *M) const noexcept { vekDestroyMatrix(&M); }
};
using Matrix = std::unique_ptr<vekMatrix, MatrixDeleter>;
struct ImageDeleter {
    void operator()(vekImage *img) const noexcept { vekDestroyImage(&img); }
};
using Image = std::unique_ptr<vekImage, ImageDeleter>;

// Row starts come from the tbrow table, so callers need not know the row length. Neither index is
// checked.
float at(const vekMatrix *M, int r, int c) { return M->val[M->tbrow[r] + c]; }

// A centralised training set of the given rows.
DataSet centredTraining(const std::vector<std::vector<float>> &rows, int nfeats) {
    DataSet Z = dataSetOf(rows, nfeats);
    // Marking comes before centring, because centring refuses a set that has no training samples.
    vekSetStatus(Z.get(), VEK_TRAIN);
    vekCentralizeDataSetInPlace(Z.get());
    return Z;
}

TEST(PCA, LineGivesItsDirectionAndOneComponent) {
    // The rows lie on y = 2x with mean (1, 2), so the first direction is (1, 2) / sqrt(5) and the
    // second carries no variance.
    DataSet Z = centredTraining({{0, 0}, {1, 2}, {2, 4}, {3, 6}, {-1, -2}}, 2);
    Matrix R(vekRotationMatrixByPCA(Z.get()));
    ASSERT_EQ(R->nrows, 2);
    ASSERT_EQ(R->ncols, 2);
    // An eigenvector is defined only up to its sign. One factor taken from the first entry is
    // applied to both, so their relative sign is still checked.
    const float s = at(R.get(), 0, 0) < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(s * at(R.get(), 0, 0), 1 / std::sqrt(5.0f), 1e-6);
    EXPECT_NEAR(s * at(R.get(), 1, 0), 2 / std::sqrt(5.0f), 1e-6);
    DataSet P(vekTransFeatSpaceByPCA(Z.get(), 1));
    EXPECT_EQ(P->nfeats, 1);
    EXPECT_EQ(P->fsp.ncomps, 1);
    // The centred row is (2, 4), of length sqrt(20) = 2 sqrt(5). It lies along the direction
    // itself, so the projection keeps the full length.
    EXPECT_NEAR(std::fabs(P->sample[3].feat[0]), 2 * std::sqrt(5.0f), 1e-5) << "(3, 6) minus the mean (1, 2)";
    // Three components are asked of two features. Asking for exactly as many as there are features
    // is accepted, as the refusal test does with 2.
    EXPECT_EQ(fatalOf([&] { DataSet r(vekTransFeatSpaceByPCA(Z.get(), 3)); }),
              "vekTransFeatSpaceByPCA: There is no need to reduce feature space");
}

TEST(PCA, FewerTrainingSamplesThanComponentsKeepTheRotationsColumns) {
    // Three samples, two of them training samples, in five features: the rotation comes from the
    // 2 x 5 block of training samples and has two columns, whatever was asked.
    DataSet Z = randomDataSet(3, 5, 7);
    Z->sample[0].status = Z->sample[1].status = VEK_TRAIN;
    Z->sample[2].status = VEK_TEST;
    // The statuses above were written directly into the samples, so the counter has to be brought
    // in line by hand.
    Z->ntrainsamples = 2;
    vekCentralizeDataSetInPlace(Z.get());
    DataSet P(vekTransFeatSpaceByPCA(Z.get(), 3));
    EXPECT_EQ(P->nfeats, 2);
    EXPECT_EQ(P->fsp.ncomps, 2);
    EXPECT_EQ(P->fsp.R->ncols, 2);
}

TEST(PCA, Refusals) {
    // The four sets stand for successive stages: raw is marked but not centred, Z is centred
    // without a projection, P carries a rotation, and T is an uncentred test set with three
    // features instead of two.
    DataSet raw = dataSetOf({{1, 2}, {2, 1}, {0, 0}}, 2);
    vekSetStatus(raw.get(), VEK_TRAIN);
    DataSet Z = centredTraining({{1, 2}, {2, 1}, {0, 0}}, 2);
    DataSet P(vekTransFeatSpaceByPCA(Z.get(), 2));
    DataSet T = dataSetOf({{1, 1, 1}}, 3);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fatalOf([&] { Matrix R(vekRotationMatrixByPCA(raw.get())); }), "vekRotationMatrixByPCA: Dataset must be centralized"},
        {fatalOf([&] { DataSet r(vekTransFeatSpaceByPCA(raw.get(), 1)); }),
         "vekTransFeatSpaceByPCA: It requires a centralized training set"},
        {fatalOf([&] { DataSet r(vekTransformTestDataSetByPCA(Z.get(), T.get())); }),
         "vekTransformTestDataSetByPCA: It requires a transformed training set by PCA"},
        {fatalOf([&] { DataSet r(vekTransformTestDataSetByPCA(P.get(), T.get())); }),
         "vekTransformTestDataSetByPCA: It requires a centralized testing set"},
        {fatalOf([&] { DataSet r(vekInverseTransformTestDataSetByPCA(P.get(), T.get())); }),
         "vekInverseTransformTestDataSetByPCA: Incompatible projection"},
        {fatalOf([&] {
             // The column count comes first, so this is a matrix of 3 rows and 2 columns. A set of
             // width 2 cannot be multiplied by 3 rows, although both shapes print as (3,2).
             Matrix M(vekCreateMatrix(2, 3));
             DataSet r(vekDataSetTransformBasis(Z.get(), M.get()));
         }),
         "vekDataSetTransformBasis: Transformation matrix and dataset have incompatible dimensions. Z = (3,2), T = (3, 2)"},
        {fatalOf([&] { vekAlignDataSetByPCA(T.get()); }),
         "vekAlignDataSetByPCA: It requires at least as many samples as features: 1 samples, 3 features"},
    };
    for (const auto &[got, want] : cases) EXPECT_EQ(got, want);
    // The test set centred with another set's mean but of the wrong width.
    DataSet T3 = dataSetOf({{1, 1, 1}}, 3);
    // Centring T3 with a reference of its own width gets it past the centring check. Its three
    // features against the two of P are then the only mismatch.
    DataSet Z3 = centredTraining({{1, 2, 3}, {2, 1, 0}, {0, 0, 1}}, 3);
    DataSet Tc(vekCentralizeTestDataSet(Z3.get(), T3.get()));
    EXPECT_EQ(fatalOf([&] { DataSet r(vekTransformTestDataSetByPCA(P.get(), Tc.get())); }),
              "vekTransformTestDataSetByPCA: Incompatible projection");
}

// The projections x_i T as double sums rounded once: within two float spacings of the product
// formed in double from the same floats. Values 10^4 from the origin projected on directions whose
// weights (up to 500) nearly cancel over each pair of features: the terms reach 5 10^6 and the
// results about 2 10^4, which single-precision sums missed by up to 4,500 spacings.
TEST(Projection, SumsEachProductInDouble) {
    const int n = 7000, d = 12, k = 5; // samples in three blocks of rows, the last a short one
    std::mt19937 gen(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_real_distribution<float> w(-500.0f, 500.0f);
    DataSet Z(vekCreateDataSet(n, d));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < d; j++) Z->sample[i].feat[j] = 1e4f + g(gen);
    // This has d = 12 rows and k = 5 columns, so entry (j, c) sits at val[j * k + c] in the loops
    // below.
    Matrix T(vekCreateMatrix(k, d));
    for (int j = 0; j < d; j += 2) {
        for (int c = 0; c < k; c++) {
            T->val[j * k + c] = w(gen);
            // The second weight of a pair nearly negates the first. With features near 10^4, a
            // weight of 500 contributes about 5 10^6 and its partner about -5 10^6, and what
            // remains is of the order of 10^4 times the small random difference.
            T->val[(j + 1) * k + c] = -T->val[j * k + c] + g(gen);
        }
    }
    // Row i of Y against the product of row i of X and M (d x cols, row length ldm) in double, plus
    // the shift when given; returns the largest error in spacings of the float result.
    const auto spacings = [](const vekDataSet *X, const vekDataSet *Y, const float *M, int ldm, bool transposed,
                             const float *shift) {
        double worst = 0.0;
        for (int i = 0; i < X->nsamples; i++) {
            for (int c = 0; c < Y->nfeats; c++) {
                double ref = shift != nullptr ? shift[c] : 0.0;
                for (int j = 0; j < X->nfeats; j++)
                    ref += static_cast<double>(X->sample[i].feat[j]) * (transposed ? M[c * ldm + j] : M[j * ldm + c]);
                const float r = static_cast<float>(std::fabs(ref));
                // The unit is the gap between the rounded reference and the next larger float, so
                // the bound of 2.0 means the same for small and large results.
                const double ulp = std::nextafter(r, FLT_MAX) - r;
                worst = std::max(worst, std::fabs(Y->sample[i].feat[c] - ref) / ulp);
            }
        }
        return worst;
    };
    DataSet P(vekDataSetTransformBasis(Z.get(), T.get()));
    ASSERT_EQ(P->nfeats, k);
    EXPECT_LE(spacings(Z.get(), P.get(), T->val, k, false, nullptr), 2.0);

    // The PCA transforms of a test set and back, and the whitening, from the same values.
    vekSetStatus(Z.get(), VEK_TRAIN);
    // Both bounds are inclusive: samples 0 to 4999 for training, and the remaining 2000 for
    // testing.
    DataSet train(vekExtractDataSet(Z.get(), 0, 4999));
    DataSet test(vekExtractDataSet(Z.get(), 5000, n - 1));
    // Each part gets its status explicitly, so the test does not depend on what extraction carries
    // over from Z.
    vekSetStatus(train.get(), VEK_TRAIN);
    vekSetStatus(test.get(), VEK_TEST);
    vekCentralizeDataSetInPlace(train.get());
    DataSet pca(vekTransFeatSpaceByPCA(train.get(), 4));
    // The test part is shifted by the mean learned from the training part, since the PCA transform
    // demands a centred test set.
    DataSet centred(vekCentralizeTestDataSet(train.get(), test.get()));
    DataSet Y(vekTransformTestDataSetByPCA(pca.get(), centred.get()));
    const vekMatrix *R = pca->fsp.R;
    EXPECT_LE(spacings(centred.get(), Y.get(), R->val, R->ncols, false, nullptr), 2.0);
    DataSet back(vekInverseTransformTestDataSetByPCA(pca.get(), Y.get()));
    // The way back multiplies by the transposed rotation and adds the mean. With 4 of 12
    // components kept it cannot restore the test samples, so the reference is that product and not
    // the original data.
    EXPECT_LE(spacings(Y.get(), back.get(), R->val, R->ncols, true, pca->fsp.mean), 2.0);
    DataSet white(vekWhiteningTransform(train.get()));
    EXPECT_LE(spacings(train.get(), white.get(), white->fsp.W->val, d, false, nullptr), 2.0);
}

// The bits of a matrix's values, or of a data set's features, for comparisons that tell -0 from 0.
std::vector<std::uint32_t> bitsOf(const float *v, std::size_t n) {
    std::vector<std::uint32_t> out(n);
    std::memcpy(out.data(), v, n * sizeof(float));
    return out;
}
// Reads n values in one run from val, which takes in the whole matrix.
std::vector<std::uint32_t> bitsOf(const vekMatrix *M) { return bitsOf(M->val, static_cast<std::size_t>(M->n)); }
// Goes sample by sample through the feat pointers, so it does not rely on the rows being adjacent
// in memory.
std::vector<std::uint32_t> bitsOf(const vekDataSet *Z) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < Z->nsamples; i++) {
        const std::vector<std::uint32_t> row = bitsOf(Z->sample[i].feat, static_cast<std::size_t>(Z->nfeats));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The statistics, the covariance (summed in parts on two threads at this size), the PCA rotation
// and singular values, the whitening and the LDA of a set 10^3 from the origin in four classes: the
// same bits at one thread and at three.
TEST(Projection, StatisticsAndDecompositionsDoNotDependOnTheThreadCount) {
    const int n = 1 << 17, d = 32, C = 4;
    std::mt19937 gen(9);
    std::normal_distribution<float> g(0.0f, 1.0f);
    // One offset per class and feature, 4 * 32 = 128 in all. They move the class centres apart so
    // that the discriminant analysis has directions to find.
    std::vector<float> shift(static_cast<std::size_t>(C) * d);
    for (float &v : shift) v = g(gen);
    DataSet Z(vekCreateDataSet(n, d));
    for (int i = 0; i < n; i++) {
        // Labels cycle through 1 to 4, so each class gets 131072 / 4 = 32768 samples.
        Z->sample[i].truelabel = i % C + 1;
        // The spread grows from 0.1 in the first feature to 3.2 in the last, which gives the
        // features clearly different variances.
        for (int j = 0; j < d; j++)
            Z->sample[i].feat[j] = 1e3f + (j + 1) * 0.1f * g(gen) + shift[static_cast<std::size_t>(i % C) * d + j];
    }
    Z->nclasses = C;
    vekSetStatus(Z.get(), VEK_TRAIN);
    // Recomputes everything from the same Z and returns ten bit vectors: seven matrices followed
    // by three data sets. Z is only read, so both runs start from equal input.
    const auto run = [&Z]() {
        std::vector<std::vector<std::uint32_t>> out;
        Matrix mean(vekDataSetMeanFeatures(Z.get())), sd(vekDataSetStdDevFeatures(Z.get()));
        DataSet scored(vekNormalizeDataSetByZScore(Z.get(), 0.0f));
        DataSet centred(vekCentralizeDataSet(Z.get()));
        Matrix cov(vekDatasetCovarianceMatrix(centred.get()));
        vekMatrix *s = nullptr;
        Matrix R(vekRotationMatrixAndSingularValuesByPCA(centred.get(), &s));
        // The call above allocates the singular values through the pointer s. Ownership can be
        // taken only now, after s has been filled.
        Matrix S(s);
        DataSet white(vekWhiteningTransform(centred.get()));
        Matrix L(vekLinearDiscriminantAnalysis(Z.get()));
        for (const vekMatrix *M : {mean.get(), sd.get(), cov.get(), R.get(), S.get(), white->fsp.W, L.get()})
            out.push_back(bitsOf(M));
        for (const vekDataSet *D : {scored.get(), centred.get(), white.get()}) out.push_back(bitsOf(D));
        return out;
    };
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto one = run();
    omp_set_num_threads(3);
    const auto three = run();
    // The thread count is restored before the first assertion, so a failure cannot leave the
    // changed setting to later tests.
    omp_set_num_threads(saved);
    ASSERT_EQ(one.size(), three.size());
    // The index follows the order in run: 0 to 6 are mean, deviation, covariance, rotation,
    // singular values, whitening matrix and discriminant directions; 7 to 9 are the scored,
    // centred and whitened sets.
    for (std::size_t k = 0; k < one.size(); k++) EXPECT_TRUE(one[k] == three[k]) << "result " << k;
}

TEST(Whitening, CovarianceOfTheResultAndRefusals) {
    DataSet Z = randomDataSet(200, 4, 11);
    // Mixing feature 0 into feature 1 correlates the two, so whitening has more to do than rescale
    // single features.
    for (int i = 0; i < 200; i++) Z->sample[i].feat[1] += 3 * Z->sample[i].feat[0];
    vekSetStatus(Z.get(), VEK_TRAIN);
    vekCentralizeDataSetInPlace(Z.get());
    DataSet W(vekWhiteningTransform(Z.get()));
    ASSERT_TRUE(vekIsWhitenedDataSet(W.get()));
    // With e = 1 for four features, the whitened covariance is U diag(s / (s + 1)) U^T, whose
    // eigenvalues s / (s + 1) are all below 1; W^T C W reproduces it exactly.
    Matrix C(vekDatasetCovarianceMatrix(Z.get()));
    Matrix CW(vekDatasetCovarianceMatrix(W.get()));
    Matrix A(vekMultMatrices(C.get(), W->fsp.W));
    // W stands on the left without being transposed. That equals W^T C W because a whitening
    // matrix of the form U diag U^T is symmetric.
    Matrix B(vekMultMatrices(W->fsp.W, A.get()));
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) EXPECT_NEAR(at(CW.get(), r, c), at(B.get(), r, c), 1e-5);
        // A diagonal entry of a symmetric matrix cannot exceed its largest eigenvalue, so each
        // must stay below 1 as well.
        EXPECT_LT(at(CW.get(), r, r), 1.0f);
    }
    EXPECT_EQ(fatalOf([&] { DataSet r(vekWhiteningTransform(W.get())); }),
              "vekWhiteningTransform: It requires a non-whitened training set");
    // A single sample has no spread to estimate: n - 1 would be 0.
    DataSet single = dataSetOf({{1, 2, 3}}, 3);
    vekSetStatus(single.get(), VEK_TRAIN);
    EXPECT_EQ(fatalOf([&] { DataSet r(vekWhiteningTransform(single.get())); }),
              "vekWhiteningTransform: It requires at least two samples: 1 samples");
    // Z is still centred and unwhitened, so turning one of its 200 samples into a test sample is
    // what triggers the refusal. The counter is lowered to match.
    Z->sample[3].status = VEK_TEST;
    Z->ntrainsamples = 199;
    EXPECT_EQ(fatalOf([&] { DataSet r(vekWhiteningTransform(Z.get())); }),
              "vekWhiteningTransform: It requires a non-whitened training set");
}

TEST(PrincipalAxis, BarsInTwoAndThreeDimensions) {
    Image bar(vekCreateImage(9, 5, 4));
    // The voxel index is x + y * 9 + z * 45, where 45 = 9 * 5 is the size of a slice. This sets
    // seven voxels along x at y = 2, z = 1.
    for (int x = 1; x < 8; x++) bar->val[x + 2 * 9 + 1 * 45] = 1;
    const vekVector v = vekPrincipalAxis(bar.get());
    EXPECT_NEAR(std::fabs(v.x), 1.0f, 1e-6);
    EXPECT_NEAR(v.y, 0.0f, 1e-6);
    EXPECT_NEAR(v.z, 0.0f, 1e-6);
    Image flat(vekCreateImage(6, 9, 1));
    // Two columns wide and seven rows long, so the longest extent is along y.
    for (int y = 1; y < 8; y++) flat->val[2 + 6 * y] = flat->val[3 + 6 * y] = 1;
    const vekVector u = vekPrincipalAxis(flat.get());
    EXPECT_NEAR(u.x, 0.0f, 1e-6);
    EXPECT_NEAR(std::fabs(u.y), 1.0f, 1e-6);
    // With a single slice the z part is required to be exactly 0, not just close to it.
    EXPECT_EQ(u.z, 0.0f);
    Image empty(vekCreateImage(3, 3, 1));
    EXPECT_EQ(fatalOf([&] { vekPrincipalAxis(empty.get()); }), "vekPrincipalAxis: The object has no voxels");
}

TEST(Alignment, MarksTrainingAndKeepsEveryAxis) {
    // Thirty samples for three features meet the rule that alignment needs at least as many
    // samples as features. Neither marking nor centring is done beforehand.
    DataSet Z = randomDataSet(30, 3, 5);
    DataSet A(vekAlignDataSetByPCA(Z.get()));
    EXPECT_EQ(Z->ntrainsamples, 30) << "the samples of Z itself become training samples";
    EXPECT_EQ(A->nfeats, 3);
    EXPECT_EQ(A->fsp.ncomps, 3);
    // The aligned set's covariance is diagonal with decreasing variances.
    Matrix C(vekDatasetCovarianceMatrix(A.get()));
    // Vanishing off-diagonal entries mean that the new axes are uncorrelated. The tolerance leaves
    // room for float rounding.
    EXPECT_NEAR(at(C.get(), 0, 1), 0.0f, 1e-5);
    EXPECT_NEAR(at(C.get(), 1, 2), 0.0f, 1e-5);
    EXPECT_GE(at(C.get(), 0, 0), at(C.get(), 1, 1));
    EXPECT_GE(at(C.get(), 1, 1), at(C.get(), 2, 2));
}

// Three classes around different centres in `d` features, all training samples.
DataSet threeClasses(int d, int per_class, unsigned seed) {
    DataSet Z = randomDataSet(3 * per_class, d, seed);
    for (int i = 0; i < 3 * per_class; i++) {
        // Classes occupy consecutive blocks: with 10 per class, samples 0 to 9 get label 1, 10 to
        // 19 label 2 and 20 to 29 label 3.
        Z->sample[i].truelabel = i / per_class + 1;
        // Feature 0 moves the three classes by 0, 4 and 8. Feature 1 then lowers the middle class
        // by 3, so the shifts do not lie on one line and two discriminant directions exist.
        Z->sample[i].feat[0] += 4.0f * static_cast<float>(i / per_class);
        if (d > 1) Z->sample[i].feat[1] -= 3.0f * static_cast<float>(i / per_class == 1);
    }
    Z->nclasses = 3;
    vekSetStatus(Z.get(), VEK_TRAIN);
    return Z;
}

TEST(LDA, ShapeAndRefusals) {
    DataSet Z = threeClasses(5, 10, 3);
    Matrix P(vekLinearDiscriminantAnalysis(Z.get()));
    EXPECT_EQ(P->nrows, 5);
    // Three classes give at most 3 - 1 = 2 discriminant directions, one per column; the rows match
    // the features.
    EXPECT_EQ(P->ncols, 2);

    // Each set below breaks one precondition. This one has 2 features for 3 classes, and the next
    // has one sample per class, so 3 samples for 3 classes.
    DataSet narrow = threeClasses(2, 10, 3);
    DataSet few = threeClasses(5, 1, 3);
    DataSet missing = threeClasses(5, 10, 3);
    // Samples 10 to 19 are the whole of class 2. ntrainsamples is left as it was, so the empty
    // class has to be found from the statuses.
    for (int i = 10; i < 20; i++) missing->sample[i].status = VEK_TEST;
    DataSet badLabel = threeClasses(5, 10, 3);
    badLabel->sample[4].truelabel = 4;
    DataSet flat = threeClasses(5, 10, 3);
    // All-zero features remove the spread inside the classes, which leaves rank 0 where two
    // directions are needed.
    for (int i = 0; i < 30; i++) {
        for (int j = 0; j < 5; j++) flat->sample[i].feat[j] = 0.0f;
    }
    DataSet one = threeClasses(5, 10, 3);
    one->nclasses = 1;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fatalOf([&] { Matrix r(vekLinearDiscriminantAnalysis(one.get())); }),
         "vekLinearDiscriminantAnalysis: Linear Discriminant Analysis is a supervised method."},
        {fatalOf([&] { Matrix r(vekLinearDiscriminantAnalysis(narrow.get())); }),
         "vekLinearDiscriminantAnalysis: Number of features must be greater than the number of classes."},
        {fatalOf([&] { Matrix r(vekLinearDiscriminantAnalysis(few.get())); }),
         "vekLinearDiscriminantAnalysis: It requires more samples than classes: 3 samples, 3 classes"},
        {fatalOf([&] { Matrix r(vekLinearDiscriminantAnalysis(missing.get())); }),
         "vekLinearDiscriminantAnalysis: Class 2 has no training samples"},
        {fatalOf([&] { Matrix r(vekLinearDiscriminantAnalysis(badLabel.get())); }),
         "vekLinearDiscriminantAnalysis: True label 4 of sample 4 is outside 1..3 (nclasses)"},
        {fatalOf([&] { Matrix r(vekLinearDiscriminantAnalysis(flat.get())); }),
         "vekLinearDiscriminantAnalysis: The within-class rank 0 is below the number of classes minus one (2)"},
    };
    for (const auto &[got, want] : cases) EXPECT_EQ(got, want);
}

// Features without within-class spread take no part: appended to a set, a constant feature (1.0,
// whose class means a float sum of 1/n_c would miss) and one constant within each class get rows of
// exact zeros, and the other rows are those of the set without them (up to a common sign per
// direction and rounding).
TEST(LDA, FeaturesWithoutWithinClassSpreadGetZeroRows) {
    const int per = 37, n = 3 * per;
    DataSet Z = threeClasses(5, per, 7);
    DataSet wide(vekCreateDataSet(n, 7));
    wide->nclasses = 3;
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < 5; j++) wide->sample[i].feat[j] = Z->sample[i].feat[j];
        wide->sample[i].feat[5] = 1.0f;
        // The value is 0.1, 0.2 or 0.3 depending on the class. It would separate the classes
        // perfectly, yet it has no spread within any of them and so must be left out.
        wide->sample[i].feat[6] = 0.1f * static_cast<float>(Z->sample[i].truelabel);
        wide->sample[i].truelabel = Z->sample[i].truelabel;
    }
    vekSetStatus(wide.get(), VEK_TRAIN);
    Matrix P(vekLinearDiscriminantAnalysis(Z.get()));
    Matrix W(vekLinearDiscriminantAnalysis(wide.get()));
    ASSERT_EQ(W->nrows, 7);
    ASSERT_EQ(W->ncols, 2);
    for (int c = 0; c < 2; c++) {
        EXPECT_EQ(at(W.get(), 5, c), 0.0f);
        EXPECT_EQ(at(W.get(), 6, c), 0.0f);
        // Equality accepts -0 as well, so the sign bit is tested to pin a plain zero.
        EXPECT_FALSE(std::signbit(at(W.get(), 5, c)));
        float dot = 0.0f, top = 0.0f;
        for (int j = 0; j < 5; j++) {
            dot += at(W.get(), j, c) * at(P.get(), j, c);
            top = std::max(top, std::fabs(at(P.get(), j, c)));
        }
        // The dot product of the two columns is negative when they point in opposite ways, and
        // flipping one then makes them comparable. The tolerance is scaled by top, the largest
        // entry of the reference column.
        const float s = dot < 0.0f ? -1.0f : 1.0f;
        for (int j = 0; j < 5; j++) EXPECT_NEAR(s * at(W.get(), j, c), at(P.get(), j, c), 1e-4f * top) << j << "," << c;
    }
    // Only constant features: no within-class direction is left.
    DataSet flat(vekCopyDataSet(wide.get(), true));
    // Features 5 and 6 are already constant within each class, so overwriting the first five
    // removes the last within-class spread.
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < 5; j++) flat->sample[i].feat[j] = 3.0f;
    }
    EXPECT_EQ(fatalOf([&] { Matrix r(vekLinearDiscriminantAnalysis(flat.get())); }),
              "vekLinearDiscriminantAnalysis: The within-class rank 0 is below the number of classes minus one (2)");
}

// The overlap score by the literal loop over sample pairs.
double pairLoopScore(const std::vector<float> &v, const std::vector<int> &label, int C) {
    // Labels start at 1 and slot 0 stays unused. The extreme starting values let the first sample
    // of a class set both bounds.
    std::vector<float> lo(C + 1, FLT_MAX), hi(C + 1, -FLT_MAX);
    for (std::size_t i = 0; i < v.size(); i++) {
        lo[label[i]] = std::min(lo[label[i]], v[i]);
        hi[label[i]] = std::max(hi[label[i]], v[i]);
    }
    double score = 0;
    for (std::size_t p = 0; p < v.size(); p++) {
        for (std::size_t q = p + 1; q < v.size(); q++) {
            const int P = label[p], Q = label[q];
            if (P == Q) continue;
            const float mp = (lo[P] + hi[P]) / 2.0f, mq = (lo[Q] + hi[Q]) / 2.0f;
            // The class with the larger midpoint supplies the lower bound and the other the upper
            // one. Ranges 0..4 and 3..9 have midpoints 2 and 6, giving the interval 3..4. Disjoint
            // classes give a > b, so nothing counts. On equal midpoints the class of the later
            // sample q is taken as the upper one: 0..4 for p and 1..3 for q give 1..4, but 0..3
            // the other way round.
            const float a = mq >= mp ? lo[Q] : lo[P], b = mq >= mp ? hi[P] : hi[Q];
            score += (v[p] >= a && v[p] <= b) + (v[q] >= a && v[q] <= b);
        }
    }
    return score;
}

TEST(SupervisedPCA, OverlapCountsEqualThePairLoop) {
    // Small integer values make equal midpoints (and so the sample-order rule) frequent.
    std::mt19937 gen(17);
    for (int trial = 0; trial < 200; trial++) {
        // The trials run through 2 to 5 classes and 5 to 27 samples, so in small trials a class
        // may have no samples.
        const int C = 2 + trial % 4, n = 5 + trial % 23;
        std::vector<float> v(n);
        std::vector<int> label(n);
        for (int i = 0; i < n; i++) {
            v[i] = static_cast<float>(gen() % 7);
            label[i] = 1 + static_cast<int>(gen() % C);
        }
        std::vector<int> start(C + 2, 0), slot(n);
        // Counts go one slot beyond the label, so after the running sum start[c] is where class c
        // begins and start[c + 1] where it ends. Labels 2, 1, 2 with C = 2 give start = 0, 0, 1,
        // 3.
        for (int i = 0; i < n; i++) start[label[i] + 1]++;
        for (int c = 1; c <= C; c++) start[c + 1] += start[c];
        // The write positions advance in a copy, because start is needed unchanged for the sorting
        // and for the call.
        std::vector<int> next(start.begin(), start.end());
        std::vector<float> sorted(n), lo(C + 1, FLT_MAX), hi(C + 1, -FLT_MAX), mid(C + 1);
        for (int i = 0; i < n; i++) {
            sorted[next[label[i]]++] = v[i];
            lo[label[i]] = std::min(lo[label[i]], v[i]);
            hi[label[i]] = std::max(hi[label[i]], v[i]);
        }
        for (int c = 1; c <= C; c++) {
            // For a class without samples the bounds cancel to a midpoint of 0, and the range
            // sorted next is empty.
            mid[c] = (lo[c] + hi[c]) / 2.0f;
            std::sort(sorted.begin() + start[c], sorted.begin() + start[c + 1]);
        }
        // V holds bare pointers into the local vectors, so these must not be resized or destroyed
        // before the call.
        const vek::detail::ClassValues V{C, sorted.data(), start.data(), lo.data(), hi.data(), mid.data()};
        // Scores are whole counts held in double, so exact equality is the right comparison.
        ASSERT_EQ(vek::detail::overlapScore(V, v.data(), label.data(), n), pairLoopScore(v, label, C)) << "trial " << trial;
    }
}

TEST(SupervisedPCA, DisjointComponentScoresZeroAndIsKept) {
    // Component 0 (large spread) mixes the classes; the small second feature separates them.
    std::vector<std::vector<float>> rows;
    std::vector<int> labels;
    for (int i = 0; i < 20; i++) {
        // Since 7 and 20 share no factor, feature 0 takes each value from -10 to 9 once, with even
        // and odd samples interleaved. Its variance is 33.25 against 1 for feature 1, so plain PCA
        // would rank the mixing feature first.
        rows.push_back({static_cast<float>((i * 7) % 20) - 10.0f, i % 2 == 0 ? 1.0f : -1.0f});
        labels.push_back(i % 2 + 1);
    }
    DataSet Z = dataSetOf(rows, 2);
    vek::test::setTrueLabels(Z.get(), labels);
    Z->nclasses = 2;
    vekSetStatus(Z.get(), VEK_TRAIN);
    vekCentralizeDataSetInPlace(Z.get());
    DataSet S(vekTransFeatSpaceBySupPCA(Z.get(), 1));
    ASSERT_EQ(S->nfeats, 1);
    ASSERT_NE(S->fsp.w, nullptr);
    // ncomps counts the components of the rotation, while nfeats counts those kept. The array w
    // marks the kept ones: component 0 is dropped and component 1 stays.
    EXPECT_EQ(S->fsp.ncomps, 2);
    EXPECT_EQ(S->fsp.w[0], 0);
    EXPECT_EQ(S->fsp.w[1], 1);
    // The kept component separates the classes by its sign.
    for (int i = 0; i < 20; i++) EXPECT_EQ(S->sample[i].feat[0] > 0, S->sample[i % 2].feat[0] > 0) << i;
    EXPECT_NE(S->sample[0].feat[0] > 0, S->sample[1].feat[0] > 0);
    // Labels run from 1 to nclasses, so 0 is refused just like a label that is too large.
    Z->sample[3].truelabel = 0;
    EXPECT_EQ(fatalOf([&] { DataSet r(vekTransFeatSpaceBySupPCA(Z.get(), 1)); }),
              "vekTransFeatSpaceBySupPCA: True label 0 of sample 3 is outside 1..2 (nclasses)");
}

} // namespace

namespace {

TEST(LocalPCADistances, OneDirectionKeepsOnlyTheOffsetAlongIt) {
    // Points on the x axis with a small y jitter: projected on the local first direction, each
    // neighbour keeps (nearly) its x offset, so row i holds the k nearest squared x offsets.
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 20; i++) rows.push_back({static_cast<float>(i), (i % 2) ? 0.01f : -0.01f});
    DataSet Z = dataSetOf(rows, 2);
    vekSetStatus(Z.get(), VEK_TRAIN);
    // The arguments ask for k = 2 neighbours and one local component.
    Matrix D(vekHighDimensionalDistanceEstimationBasedOnPCA(Z.get(), 2, 1));
    ASSERT_EQ(D->nrows, 20);
    ASSERT_EQ(D->ncols, 20);
    for (int i = 0; i < 20; i++) {
        int nonzero = 0;
        for (int j = 0; j < 20; j++) {
            const float v = at(D.get(), i, j);
            // Zeros stand for the sample itself and for samples that are not among its neighbours,
            // so only the filled entries are compared.
            if (v == 0.0f) continue;
            nonzero++;
            EXPECT_NEAR(v, static_cast<float>((i - j) * (i - j)), 1e-3) << i << " " << j;
            EXPECT_LE(std::abs(i - j), 2);
        }
        // Each row holds exactly k entries. Row 0 has neighbours 1 and 2 with values near 1 and 4,
        // while an inner row has its two direct neighbours with values near 1.
        EXPECT_EQ(nonzero, 2) << i;
    }
}

TEST(LocalPCADistances, Refusals) {
    DataSet Z = randomDataSet(10, 3, 7);
    vekSetStatus(Z.get(), VEK_TRAIN);
    DataSet mixed = randomDataSet(10, 3, 7);
    vekSetStatus(mixed.get(), VEK_TRAIN);
    // Only the status of one sample changes; the counter is untouched.
    mixed->sample[3].status = VEK_TEST;
    const std::string fn = "vekHighDimensionalDistanceEstimationBasedOnPCA: ";
    // With 10 samples, k = 3 would be the largest to satisfy 10 > 3k, so k = 4 fails with 12. k =
    // 0 meets the inequality but is refused with the same text. The component count must lie
    // between 1 and the three features.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fatalOf([&] { Matrix r(vekHighDimensionalDistanceEstimationBasedOnPCA(nullptr, 1, 1)); }), fn + "Dataset is NULL"},
        {fatalOf([&] { Matrix r(vekHighDimensionalDistanceEstimationBasedOnPCA(mixed.get(), 2, 1)); }),
         fn + "Every sample must be a training sample"},
        {fatalOf([&] { Matrix r(vekHighDimensionalDistanceEstimationBasedOnPCA(Z.get(), 4, 1)); }),
         fn + "It requires more than 3k samples: 10 samples, k = 4"},
        {fatalOf([&] { Matrix r(vekHighDimensionalDistanceEstimationBasedOnPCA(Z.get(), 0, 1)); }),
         fn + "It requires more than 3k samples: 10 samples, k = 0"},
        {fatalOf([&] { Matrix r(vekHighDimensionalDistanceEstimationBasedOnPCA(Z.get(), 2, 4)); }),
         fn + "Invalid number of components: 4"},
        {fatalOf([&] { Matrix r(vekHighDimensionalDistanceEstimationBasedOnPCA(Z.get(), 2, 0)); }),
         fn + "Invalid number of components: 0"},
    };
    for (const auto &[got, want] : cases) EXPECT_EQ(got, want);
}

} // namespace

} // namespace dataset_projection
