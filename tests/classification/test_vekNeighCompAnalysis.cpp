/*
 * Tests a learner of linear maps that visits samples in a shuffled order and moves the map after
 * each visit. Runs without steps show which start is chosen, and degenerate sets show when the map
 * must stay as it is. A full run is compared with referenceNca, which repeats the updates in plain
 * loops. That comparison needs the learner's visiting order, recovered by seeding the generator
 * alike and shuffling the same indices.
 */
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <vector>

#include "vekCommon.h"
#include "vekMetricLearnCore.h"
#include "vekNeighCompAnalysis.h"
#include "vek_test.hpp"

namespace neighbourhood_components {

namespace {

struct Free {
    void operator()(void *p) const noexcept { std::free(p); }
};
using Transform = std::unique_ptr<double[], Free>;

// Copies the values so that whole maps can be compared exactly and printed on failure.
std::vector<double> asVector(const double *v, int n) { return std::vector<double>(v, v + n); }

// The learning steps written out with plain loops, from a given start and visiting order.
std::vector<double> referenceNca(const std::vector<double> &X, const std::vector<int> &labels, std::vector<double> L,
                                 const std::vector<int> &order, int d, int d_out, double eta, int steps) {
    const int n = static_cast<int>(labels.size());
    for (int t = 0; t < steps; t++) {
        // Steps beyond n start the same order again: 30 steps over 12 samples are two full rounds
        // and six more visits.
        const int i = order[t % n];
        std::vector<double> p(n, 0.0);
        // The small start keeps the division below defined when there is no other sample or all
        // the exponentials underflow to 0.
        double Z = 1e-7;
        for (int j = 0; j < n; j++) {
            // A sample is not its own neighbour; p[i] stays 0 and adds nothing to the sums below.
            if (j == i) continue;
            double s = 0.0;
            for (int r = 0; r < d_out; r++) {
                double v = 0.0;
                for (int k = 0; k < d; k++) v += L[r * d + k] * (X[i * d + k] - X[j * d + k]);
                s += v * v;
            }
            p[j] = std::exp(-s);
            Z += p[j];
        }
        // The share of sample i's neighbour weight that falls on its own class.
        double pi = 0.0;
        for (int j = 0; j < n; j++) {
            p[j] /= Z;
            if (labels[j] == labels[i]) pi += p[j];
        }
        std::vector<double> G(d * d, 0.0);
        for (int j = 0; j < n; j++)
            for (int a = 0; a < d; a++)
                for (int b = 0; b < d; b++) {
                    const double o = p[j] * (X[i * d + a] - X[j * d + a]) * (X[i * d + b] - X[j * d + b]);
                    // G is pi times the weighted scatter of all neighbours minus that of the same
                    // class, so it vanishes if either group is the whole or no neighbour shares
                    // the class.
                    G[a * d + b] += pi * o - (labels[j] == labels[i] ? o : 0.0);
                }
        // The whole update is formed before L changes, since each entry of U reads a full row of
        // L.
        std::vector<double> U(d_out * d, 0.0);
        for (int r = 0; r < d_out; r++)
            for (int b = 0; b < d; b++)
                for (int a = 0; a < d; a++) U[r * d + b] += 2 * eta * L[r * d + a] * G[a * d + b];
        for (int k = 0; k < d_out * d; k++) L[k] += U[k];
    }
    return L;
}

} // namespace

TEST(NeighCompAnalysis, StartTransforms) {
    const std::vector<double> X{0, 1, 4, 1, 2, 3};
    const std::vector<int> labels{0, 1, 0};
    // d_out = d without a start: the range scaling, not the principal axes.
    Transform L(vekNeighCompAnalysis(X.data(), labels.data(), nullptr, 3, 2, 2, 0.1, 0));
    Transform S(vekScaleDoubleMatrix(X.data(), 3, 2));
    EXPECT_EQ(asVector(L.get(), 4), asVector(S.get(), 4));
    // One output dimension for two features selects the leading principal axis instead.
    Transform P(vekNeighCompAnalysis(X.data(), labels.data(), nullptr, 3, 2, 1, 0.1, 0));
    Transform PCA(vekPCATransform(X.data(), 3, 2, 1));
    EXPECT_EQ(asVector(P.get(), 2), asVector(PCA.get(), 2));
    const double start[4] = {1, 2, 3, 4};
    Transform same(vekNeighCompAnalysis(X.data(), labels.data(), start, 3, 2, 2, 0.1, 0));
    EXPECT_EQ(asVector(same.get(), 4), asVector(start, 4));
    // A single sample has no neighbour: every step keeps the scaling of 1e7.
    Transform one(vekNeighCompAnalysis(X.data(), labels.data(), nullptr, 1, 2, 2, 0.1, 5));
    EXPECT_EQ(asVector(one.get(), 4), (std::vector<double>{1e7, 0, 0, 1e7}));
    // No samples at all: the start transform, and no step.
    Transform none(vekNeighCompAnalysis(X.data(), labels.data(), start, 0, 2, 2, 0.1, 5));
    EXPECT_EQ(asVector(none.get(), 4), asVector(start, 4));
}

// No other sample shares a label, so pi = 0 and the same-class term holds just the zero difference
// of i with itself. Each update is exactly 0, which allows an exact comparison after three rounds.
TEST(NeighCompAnalysis, SingletonClassesNeverMove) {
    const std::vector<double> X{0, 1, 4, 1, 2, 3, 5, 5};
    const std::vector<int> labels{0, 1, 2, 3};
    const double start[4] = {0.3, 0.1, -0.2, 0.5};
    vekRandomSeed(5);
    Transform L(vekNeighCompAnalysis(X.data(), labels.data(), start, 4, 2, 2, 0.5, 12));
    EXPECT_EQ(asVector(L.get(), 4), asVector(start, 4));
}

TEST(NeighCompAnalysis, StepsFollowTheGradientAndAreReproducible) {
    const int n = 12, d = 3, d_out = 2;
    std::vector<double> X(n * d);
    std::vector<int> labels(n);
    for (int i = 0; i < n; i++) {
        labels[i] = i % 2;
        // Feature 0 separates the classes, around 0 and 1.5 with a ripple of at most 0.3; the
        // other two do not depend on the label.
        X[i * d] = labels[i] * 1.5 + std::sin(i * 1.3) * 0.3;
        X[i * d + 1] = std::cos(i * 0.7);
        X[i * d + 2] = std::sin(i * 2.1) * 0.5;
    }
    const std::vector<double> start{0.5, 0.2, -0.1, 0.0, 0.4, 0.3};
    vekRandomSeed(21);
    Transform L(vekNeighCompAnalysis(X.data(), labels.data(), start.data(), n, d, d_out, 0.05, 30));
    vekRandomSeed(21);
    Transform again(vekNeighCompAnalysis(X.data(), labels.data(), start.data(), n, d, d_out, 0.05, 30));
    EXPECT_EQ(asVector(L.get(), 6), asVector(again.get(), 6));
    // This replay works as long as the learner's first use of the generator is one shuffle of 0 to
    // n - 1.
    vekRandomSeed(21);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    vekShuffleArray(order.data(), n);
    const std::vector<double> expected = referenceNca(X, labels, start, order, d, d_out, 0.05, 30);
    // The tolerance absorbs rounding, as the sums may be formed in another order.
    for (int k = 0; k < 6; k++) EXPECT_NEAR(L[k], expected[k], 1e-10) << k;
    EXPECT_NE(asVector(L.get(), 6), start);
}

} // namespace neighbourhood_components
