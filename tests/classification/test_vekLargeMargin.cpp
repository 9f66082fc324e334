/*
 * Runs the large-margin analysis on small made-up data and checks what it returns, prints or
 * refuses. One test fits the same samples under two OpenMP thread counts and compares the
 * transforms. The second feeds unusable matrices and labels and compares the fatal messages, and
 * the last covers a start that has too few input dimensions, plus the release of empty sets. The
 * thread count is process-wide state, so the first test has to put it back.
 */
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vekLargeMargin.h"
#include "vek_test.hpp"

namespace large_margin {

namespace {

// The transform comes back as a plain C array, so it must be released with std::free; the default
// delete[] would not match.
struct Free {
    void operator()(void *p) const noexcept { std::free(p); }
};
using Transform = std::unique_ptr<double[], Free>;

// Three overlapping classes on a spiral-ish layout, deterministic.
void problem(int n, int d, std::vector<double> &X, std::vector<int> &labels) {
    X.assign(static_cast<std::size_t>(n) * d, 0.0);
    labels.assign(n, 0);
    for (int i = 0; i < n; i++) {
        labels[i] = i % 3;
        // Only feature 0 carries the class: sample 4 has label 1, so its feature 0 is sin(1.48) +
        // 0.6, about 1.6.
        for (int k = 0; k < d; k++) X[i * d + k] = std::sin(i * (0.37 + 0.11 * k) + k) + 0.6 * labels[i] * (k == 0);
    }
}

TEST(LargeMargin, ResultsDoNotDependOnTheThreadCount) {
    // Large enough that the impostor search and target selection run on several threads.
    const int n = 1500, d = 3, d_out = 2;
    std::vector<double> X;
    std::vector<int> labels;
    problem(n, d, X, labels);
    const int saved = omp_get_max_threads();
    std::vector<std::vector<double>> runs;
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        Transform L(vekLMCompAnalysis(X.data(), labels.data(), nullptr, n, d, d_out, 2, 1e-4, 3, false));
        // Copies the 2 x 3 = 6 values, since L frees its array at the end of each pass.
        runs.emplace_back(L.get(), L.get() + d_out * d);
    }
    omp_set_num_threads(saved);
    // Exact equality, not a tolerance: even a changed summation order would fail here.
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(LargeMargin, BadInputStopsWithTheLibraryMessages) {
    using vek::test::fatalOf;
    const std::vector<int> labels{0, 1, -1};
    int K = 1;
    EXPECT_EQ(fatalOf([&] { vekCheckNumberOfTargets(labels.data(), 3, &K); }),
              "vekCheckNumberOfTargets: Labels must be 0 or more, found -1");
    vekDoubleMatrix *gram = vekCreateDoubleMatrix(10, 10);
    vekIntArray *nine = vekCreateIntArray(9);
    EXPECT_EQ(fatalOf([&] { vekKLMCA(gram, nine, 2, 1, 0.5, 1e-3, 1, false); }),
              "vekKLMCA: Gram matrix and labels must have the same length\n");
    // Ten columns by nine rows: the row count agrees with the nine labels, so squareness is what
    // fails.
    vekDoubleMatrix *wide = vekCreateDoubleMatrix(10, 9);
    EXPECT_EQ(fatalOf([&] { vekKLMCA(wide, nine, 2, 1, 0.5, 1e-3, 1, false); }), "vekKLMCA: Gram matrix must be square\n");
    EXPECT_EQ(fatalOf([&] { vekKLMCA(nullptr, nine, 2, 1, 0.5, 1e-3, 1, false); }),
              "vekKLMCA: Gram matrix is NULL");
    EXPECT_EQ(fatalOf([&] { vekLMCompAnalysis(nullptr, labels.data(), nullptr, 3, 1, 1, 1, 0.1, 1, false); }),
              "vekLMCompAnalysis: Data is NULL");
    vekDestroyDoubleMatrix(&gram);
    vekDestroyDoubleMatrix(&wide);
    vekDestroyIntArray(&nine);
}

TEST(LargeMargin, StartTransformWarnings) {
    // Fewer input than output dimensions: the principal-axes start warns and gives zeros, which
    // no step can move.
    const std::vector<double> X{0, 1, 2, 3, 4, 5};
    const std::vector<int> labels{0, 1, 0, 1, 0, 1};
    std::string out = vek::test::stdoutOf([&] {
        Transform L(vekLMCompAnalysis(X.data(), labels.data(), nullptr, 6, 1, 2, 1, 0.1, 5, false));
        EXPECT_EQ(L[0], 0.0);
        EXPECT_EQ(L[1], 0.0);
    });
    EXPECT_NE(out.find("Invalid Out Dimension Input"), std::string::npos);
    // Destroying null and empty sets is harmless.
    vekDestroyImpostorSet(nullptr);
    vekImpostorSet *none = nullptr;
    vekDestroyImpostorSet(&none);
    vekDestroyImpList(nullptr, 3);
}

} // namespace

} // namespace large_margin
