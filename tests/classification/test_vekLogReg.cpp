// Logistic regression: the fit against the least-squares solution by hand, a constant feature, the
// classification rule, the model file (round trip, malformed members) and the errors. Agreement
// with NumPy and scikit-learn is checked in tests/python/classification/test_generic_classifier.py.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "dataset/dataset_helpers.hpp"
#include "vekClassification.h"
#include "vekDeepLearning.h"
#include "vekFile.h"
#include "vek_test.hpp"

namespace logistic_regression {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::ScratchDir;
using vek::test::writeFile;

// vekDestroyLogReg takes the address of a pointer, so the deleter passes the address of its own
// parameter. The handle inside the unique_ptr is not cleared by it.
struct LogRegDeleter {
    void operator()(vekLogReg *m) const noexcept { vekDestroyLogReg(&m); }
};
using LogReg = std::unique_ptr<vekLogReg, LogRegDeleter>;

// Three classes in d features around different centres; the first `ntrain` samples VEK_TRAIN, the
// rest VEK_TEST. With `constant` a last feature equal to that value everywhere.
DataSet classes(int n, int ntrain, int d, unsigned seed, bool withConstant = false, float constant = 0.0f) {
    // The generator is local and seeded, so equal arguments give equal samples. The constant
    // feature draws nothing from it, which keeps the other features identical with and without the
    // constant; AConstantFeatureChangesNoDecision relies on that.
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 0.7f);
    const int nf = d + (withConstant ? 1 : 0);
    DataSet Z(vekCreateDataSet(n, nf));
    for (int i = 0; i < n; i++) {
        // Classes go round robin, so any run of three samples holds one of each, and both the
        // training and the test part stay balanced. True labels start at 1.
        const int c = i % 3;
        for (int f = 0; f < d; f++) Z->sample[i].feat[f] = 2.0f * std::cos(1.7f * c + 0.9f * f) + noise(gen);
        if (withConstant) Z->sample[i].feat[d] = constant;
        Z->sample[i].truelabel = c + 1;
        Z->sample[i].status = i < ntrain ? VEK_TRAIN : VEK_TEST;
    }
    Z->nclasses = 3;
    return Z;
}

// coef of the normal equations solved by Gaussian elimination in long double (the training samples,
// homogeneous features, one-hot labels), column j for class j + 1.
std::vector<std::vector<double>> referenceCoef(const vekDataSet *Z) {
    // d counts the bias as one more feature, placed last. A is the augmented system: d columns of
    // X'X followed by k right-hand sides.
    const int d = Z->nfeats + 1, k = Z->nclasses;
    std::vector<std::vector<long double>> A(d, std::vector<long double>(d + k, 0.0L));
    for (int s = 0; s < Z->nsamples; s++) {
        if (!(Z->sample[s].status & VEK_TRAIN)) continue;
        std::vector<long double> x(d, 1.0L);
        for (int j = 0; j < Z->nfeats; j++) x[j] = Z->sample[s].feat[j];
        for (int r = 0; r < d; r++) {
            for (int c = 0; c < d; c++) A[r][c] += x[r] * x[c];
            // With one-hot labels, X'Y only gains x in the column of the sample's own class. For 4
            // features and true label 2 that is column 5 + 2 - 1 = 6.
            A[r][d + Z->sample[s].truelabel - 1] += x[r];
        }
    }
    for (int p = 0; p < d; p++) {
        for (int r = p + 1; r < d; r++) {
            // There is no row exchange, so each pivot must be nonzero. That holds when the
            // features and the bias are linearly independent over the training samples; a constant
            // feature would repeat the bias column and break it, so this reference fits only data
            // without one.
            const long double m = A[r][p] / A[p][p];
            for (int c = p; c < d + k; c++) A[r][c] -= m * A[p][c];
        }
    }
    std::vector<std::vector<double>> X(d, std::vector<double>(k));
    for (int j = 0; j < k; j++) {
        // Back substitution runs upwards because row r needs the unknowns below it, which are
        // already in X.
        for (int r = d - 1; r >= 0; r--) {
            long double v = A[r][d + j];
            for (int c = r + 1; c < d; c++) v -= A[r][c] * X[c][j];
            X[r][j] = static_cast<double>(v / A[r][r]);
        }
    }
    return X;
}

// Coefficients are stored row by row: one row per feature, then the bias row, with one column per
// class.
float coefAt(const vekLogReg *m, int r, int c) { return m->coef->val[r * m->coef->ncols + c]; }

TEST(LogReg, FitsTheLeastSquaresSolution) {
    DataSet Z = classes(120, 90, 4, 1);
    LogReg m(vekLogRegTrain(Z.get()));
    ASSERT_NE(m->coef, nullptr);
    EXPECT_EQ(m->nclasses, 3);
    EXPECT_EQ(m->nfeats, 4);
    EXPECT_EQ(m->reserved, 0.0f);
    ASSERT_EQ(m->coef->nrows, 5);
    ASSERT_EQ(m->coef->ncols, 3);
    const auto X = referenceCoef(Z.get());
    for (int r = 0; r < 5; r++) {
        // The tolerance is absolute near zero and relative for large coefficients: 1e-5 around 0,
        // about 1.1e-4 around 10.
        for (int c = 0; c < 3; c++) EXPECT_NEAR(coefAt(m.get(), r, c), X[r][c], 1e-5 * (1.0 + std::fabs(X[r][c])));
    }
}

TEST(LogReg, ClassifiesByTheLargestScore) {
    DataSet Z = classes(150, 90, 3, 2);
    // A label no class can have, so a training sample that gets classified by mistake shows up
    // below.
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].label = -3;
    LogReg m(vekLogRegTrain(Z.get()));
    vekLogRegClassify(m.get(), Z.get());
    int right = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        if (!(s.status & VEK_TEST)) {
            EXPECT_EQ(s.label, -3);
            continue;
        }
        float score[3];
        for (int c = 0; c < 3; c++) {
            // With three features, row 3 is the bias. The score is computed here independently of
            // the classifier, which must then agree on the winner.
            score[c] = coefAt(m.get(), 3, c);
            for (int f = 0; f < 3; f++) score[c] += s.feat[f] * coefAt(m.get(), f, c);
        }
        const int best = static_cast<int>(std::max_element(score, score + 3) - score);
        EXPECT_EQ(s.label, best + 1);
        // The weight is the sigmoid of the winning score, hence strictly between 0 and 1.
        EXPECT_NEAR(s.weight, vekSigm(score[best]), 1e-6);
        EXPECT_GT(s.weight, 0.0f);
        EXPECT_LT(s.weight, 1.0f);
        right += s.label == s.truelabel;
    }
    // Samples 90 to 149 are tested, 60 in all, so at most five may be wrong.
    EXPECT_GE(right, 55);
    // No test sample: nothing changes.
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status = VEK_TRAIN;
    const DataSet before(vekCopyDataSet(Z.get(), true));
    vekLogRegClassify(m.get(), Z.get());
    for (int i = 0; i < Z->nsamples; i++) {
        EXPECT_EQ(Z->sample[i].label, before->sample[i].label);
        EXPECT_EQ(Z->sample[i].weight, before->sample[i].weight);
    }
}

TEST(LogReg, AConstantFeatureChangesNoDecision) {
    DataSet plain = classes(150, 90, 4, 3);
    LogReg ref(vekLogRegTrain(plain.get()));
    vekLogRegClassify(ref.get(), plain.get());
    for (const float constant : {0.0f, 1.0f, 7.25f}) {
        DataSet Z = classes(150, 90, 4, 3, true, constant);
        LogReg m(vekLogRegTrain(Z.get()));
        vekLogRegClassify(m.get(), Z.get());
        // Only the test samples are compared, since classification leaves the training labels
        // alone.
        for (int i = 90; i < 150; i++) EXPECT_EQ(Z->sample[i].label, plain->sample[i].label) << constant << " " << i;
        // The least-norm solution gives the constant what the bias would take, and the other
        // features their own weights.
        for (int c = 0; c < 3; c++) {
            for (int f = 0; f < 4; f++) EXPECT_NEAR(coefAt(m.get(), f, c), coefAt(ref.get(), f, c), 1e-4) << constant;
            // A constant feature is a multiple of the bias column, so the data fix only the sum
            // bias + constant x weight, not its split. With constant 1 the least-norm solution
            // gives each half of the reference bias, and the sum restores it.
            const float bias = coefAt(m.get(), 5, c) + constant * coefAt(m.get(), 4, c);
            EXPECT_NEAR(bias, coefAt(ref.get(), 4, c), 1e-4) << constant;
        }
        // The loop condition lets this run for the constant 0 only. An all-zero column has no
        // effect on the fit, so any weight would do and the least norm picks 0.
        for (int c = 0; c < 3 && constant == 0.0f; c++) EXPECT_NEAR(coefAt(m.get(), 4, c), 0.0f, 1e-6);
    }
}

TEST(LogReg, ModelFileRoundTrip) {
    ScratchDir dir;
    DataSet Z = classes(90, 60, 3, 4);
    LogReg m(vekLogRegTrain(Z.get()));
    // Training leaves this field at 0, so a nonzero value is needed to show that the file carries
    // it. 0.25 is exact both in decimal text and in binary, which allows the exact comparison
    // below.
    m->reserved = 0.25f;
    const std::string path = dir / "model.zip";
    vekWriteLogReg(m.get(), path.c_str());
    LogReg back(vekReadLogReg(path.c_str()));
    EXPECT_EQ(back->nclasses, 3);
    EXPECT_EQ(back->nfeats, 3);
    EXPECT_EQ(back->reserved, 0.25f);
    ASSERT_EQ(back->coef->nrows, 4);
    ASSERT_EQ(back->coef->ncols, 3);
    // Compares the 4 x 3 = 12 coefficients bit by bit, so rounding on the way through the file
    // would fail.
    EXPECT_EQ(std::memcmp(back->coef->val, m->coef->val, 12 * sizeof(float)), 0);
    // Copied before either model classifies, so both start from the same labels and weights.
    DataSet twin(vekCopyDataSet(Z.get(), true));
    vekLogRegClassify(m.get(), Z.get());
    vekLogRegClassify(back.get(), twin.get());
    for (int i = 0; i < Z->nsamples; i++) {
        EXPECT_EQ(Z->sample[i].label, twin->sample[i].label);
        EXPECT_EQ(Z->sample[i].weight, twin->sample[i].weight);
    }
}

// An archive of the given members (name, content).
std::string archiveOf(const ScratchDir &dir, const std::string &name,
                      const std::vector<std::pair<std::string, std::string>> &members) {
    // The members are collected in a directory named after the archive. It is not emptied first,
    // so two archives in one scratch directory need different names.
    const std::string sub = dir / (name + ".d");
    mkdir(sub.c_str(), 0700);
    for (const auto &m : members) writeFile(sub + "/" + m.first, m.second);
    const std::string path = dir / (name + ".zip");
    vekZipDirContent(sub.c_str(), path.c_str());
    return path;
}

std::string rawMatrix(int ncols, int nrows, int values) {
    // Eight header bytes, columns before rows, then zeroed 4-byte values. The number of values is
    // given apart from the header so that the two can disagree: rawMatrix(2, 4, 7) announces 8
    // values but holds 7, in 36 bytes.
    std::string s(8 + 4 * static_cast<std::size_t>(values), '\0');
    std::memcpy(&s[0], &ncols, 4);
    std::memcpy(&s[4], &nrows, 4);
    return s;
}

TEST(LogReg, Errors) {
    ScratchDir dir;
    DataSet Z = classes(30, 20, 2, 5);
    LogReg m(vekLogRegTrain(Z.get()));
    LogReg empty(vekCreateLogReg());
    // Four samples of three features, against a model trained on two.
    DataSet wide(vekCreateDataSet(4, 3));
    const std::string bad = "vekReadLogReg: File \"";
    // The calls are stored and run later in the loop, so each archive is built only when its case
    // is reached. The lambdas refer to the locals above, which must outlive the loop.
    const struct {
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {[&] { vekLogRegClassify(m.get(), wide.get()); },
         "vekLogRegClassify: The Classifier was trained with a different number of features."},
        {[&] { vekLogRegClassify(nullptr, Z.get()); }, "vekLogRegClassify: Log. Reg. Classifier is NULL"},
        {[&] { vekLogRegTrain(nullptr); }, "vekLogRegTrain: Dataset is NULL"},
        {[&] { vekWriteLogReg(nullptr, "m.zip"); }, "vekWriteLogReg: Log. Reg. Classifier is NULL"},
        {[&] { vekWriteLogReg(m.get(), nullptr); }, "vekWriteLogReg: Pathname is NULL"},
        {[&] { vekWriteLogReg(m.get(), "model.tar"); },
         "vekWriteLogReg: Invalid Extension for the Log Reg Classifier: \"model.tar\"... ... Use *.zip"},
        {[&] { vekWriteLogReg(empty.get(), "m.zip"); }, "vekWriteLogReg: Log. Reg. Classifier has no coefficients"},
        {[&] { vekReadLogReg(nullptr); }, "vekReadLogReg: Pathname is NULL"},
        {[&] { vekReadLogReg(archiveOf(dir, "noinfo", {{"coef.bin", rawMatrix(1, 1, 1)}}).c_str()); },
         "vekReadLogReg: Info file not found"},
        {[&] { vekReadLogReg(archiveOf(dir, "shortinfo", {{"info.txt", "2 3\n"}}).c_str()); },
         "vekReadLogReg: Error when reading info file"},
        {[&] { vekReadLogReg(archiveOf(dir, "nocoef", {{"info.txt", "2 3 0.000000\n"}}).c_str()); },
         "vekReadLogReg: Coef file not found"},
    };
    for (const auto &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
    // Coefficients that do not fit the info file, and info files of no classes.
    const struct {
        // An info line "2 3" means two classes and three features, so the matrix must have 2
        // columns and 3 + 1 = 4 rows. "transposed" has the right 8 values in the wrong shape, and
        // "huge" announces 2 x 2^30 values, more than an int can count.
        const char *name, *info;
        std::string coef;
    } wrong[] = {
        {"transposed", "2 3 0.0\n", rawMatrix(4, 2, 8)}, {"short", "2 3 0.0\n", rawMatrix(2, 4, 7)},
        {"long", "2 3 0.0\n", rawMatrix(2, 4, 9)},       {"noclasses", "0 3 0.0\n", rawMatrix(0, 4, 0)},
        {"negative", "2 -1 0.0\n", rawMatrix(2, 0, 0)},  {"huge", "2 3 0.0\n", rawMatrix(2, 1 << 30, 0)},
    };
    for (const auto &w : wrong) {
        const std::string path = archiveOf(dir, w.name, {{"info.txt", w.info}, {"coef.bin", w.coef}});
        // Compares the message only up to the quote that closes the path, so the wording after it
        // may differ from case to case.
        EXPECT_EQ(fatalOf([&] { vekReadLogReg(path.c_str()); }).substr(0, bad.size() + path.size() + 1),
                  bad + path + "\"")
            << w.name;
    }
    // The counterpart of the cases above: the same info with a matrix of the right shape and
    // length is accepted, so the refusals come from the mismatch.
    const std::string good = archiveOf(dir, "good", {{"info.txt", "2 3 0.5\n"}, {"coef.bin", rawMatrix(2, 4, 8)}});
    LogReg read(vekReadLogReg(good.c_str()));
    EXPECT_EQ(read->nclasses, 2);
    EXPECT_EQ(read->reserved, 0.5f);
    vekDestroyLogReg(nullptr);
    vekLogReg *none = nullptr;
    vekDestroyLogReg(&none);
}

} // namespace

} // namespace logistic_regression
