// Unsupervised OPF towards c groups and the learning loops: clumps on a line worked by hand, the
// bisection of k driven by tables of cluster counts, and the errors. The merge is compared with a
// NumPy model on a larger table in tests/python/classification/test_unsupervised_learning.py.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "classification/classification_helpers.hpp"
#include "classification/detail/cgroups.hpp"
#include "vekClustering.h"
#include "vekCommon.h"
#include "vek_test.hpp"

namespace unsup_learning {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::line;

using vek::test::Knn;

// Four clumps of three samples, tighter from left to right in density: A (spacing 0.1) is the
// densest, then B, C and D. With kmax 2 every clump is one cluster of its own.
DataSet clumps() {
    return line({0.0f, 0.1f, 0.2f, 5.0f, 5.2f, 5.4f, 10.0f, 10.3f, 10.6f, 30.0f, 30.4f, 30.8f},
                std::vector<int>(12, 1));
}

std::vector<int> groupsOf(const vekDataSet *Z) {
    std::vector<int> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].group);
    return out;
}

std::set<int> prototypes(const vekDataSet *Z) {
    std::set<int> out;
    for (int i = 0; i < Z->nsamples; i++) {
        if (Z->sample[i].status & VEK_PROTOTYPE) out.insert(i);
    }
    return out;
}

std::vector<int> clumpGroups(int a, int b, int c, int d) {
    std::vector<int> out;
    for (int g : {a, b, c, d}) out.insert(out.end(), 3, g);
    return out;
}

TEST(CGroups, MergesSurplusRootsIntoTheNearestOfTheDensest) {
    struct Case {
        int c;
        int ngroups;
        std::vector<int> groups;
    };
    // Survivors are numbered from the least dense (1) to the densest; C and D join the nearest
    // survivor by the distance between root samples.
    const Case cases[] = {
        {2, 2, clumpGroups(2, 1, 1, 1)},
        {3, 3, clumpGroups(3, 2, 1, 1)},
        {4, 4, clumpGroups(1, 2, 3, 4)},  // exactly c roots: the clustering's own numbering
        {12, 1, clumpGroups(1, 1, 1, 1)}, // c >= nnodes counts as 1
        {40, 1, clumpGroups(1, 1, 1, 1)},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.c);
        DataSet Z = clumps();
        Knn g(vekCreateKnnGraph(Z.get(), 2));
        EXPECT_EQ(vekUnsupTrainWithCClusters(g.get(), t.c), t.ngroups);
        EXPECT_EQ(Z->ngroups, t.ngroups);
        EXPECT_EQ(g->k, 2);
        EXPECT_EQ(groupsOf(Z.get()), t.groups);
        // One prototype per group, each its own root, and every node's root chain ends there.
        const std::set<int> proto = prototypes(Z.get());
        EXPECT_EQ(static_cast<int>(proto.size()), t.ngroups);
        std::set<int> protoGroups;
        for (int s : proto) protoGroups.insert(Z->sample[s].group);
        EXPECT_EQ(static_cast<int>(protoGroups.size()), t.ngroups);
        for (int i = 0; i < g->nnodes; i++) {
            const int r = vekRootNode(g.get(), i);
            EXPECT_TRUE(proto.count(g->node[r].sample)) << i;
            EXPECT_EQ(g->node[i].root, r);
            EXPECT_TRUE(Z->sample[g->node[r].sample].status & VEK_CENTROID);
        }
    }
}

TEST(CGroups, LeavesAloneWhatNeedsNoMerging) {
    // c = 0: no clustering at all.
    DataSet Z = clumps();
    Knn g(vekCreateKnnGraph(Z.get(), 2));
    Z->ngroups = 7;
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].group = 100 + i;
    EXPECT_EQ(vekUnsupTrainWithCClusters(g.get(), 0), 7);
    EXPECT_EQ(Z->sample[5].group, 105);
    EXPECT_EQ(vekFastUnsupTrainWithCClustersBinarySearch(g.get(), 0), 0);
    EXPECT_EQ(Z->sample[5].group, 105);

    // Fewer roots than c even at k = 1: k stays at 1 and the forest for it is kept as it is.
    const int n = vekUnsupTrainWithCClusters(g.get(), 11);
    EXPECT_EQ(g->k, 1);
    EXPECT_LT(n, 11);
    const std::vector<int> merged = groupsOf(Z.get());
    vekPDFByRange(g.get());
    EXPECT_EQ(vekUnsupOPF(g.get()), n);
    EXPECT_EQ(groupsOf(Z.get()), merged);
}

TEST(CGroups, NonMetricTableCannotEmptyAGroup) {
    // Through a table whose diagonal is the largest entry, a survivor is farther from itself than
    // from another survivor: it must still keep itself as root.
    DataSet Z = clumps();
    const int n = Z->nsamples;
    vek::test::Table T(vekCreateDistanceTable(n, n));
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++)
            T->distance_table[i][j] = i == j ? 1000.0f : std::fabs(Z->sample[i].feat[0] - Z->sample[j].feat[0]);
    }
    vekDist = T.get();
    Knn g(vekCreateKnnGraph(Z.get(), 2));
    const int got = vekUnsupTrainWithCClusters(g.get(), 3);
    Knn h(vekCreateKnnGraph(Z.get(), 2));
    const int fast = vekFastUnsupTrainWithCClustersBinarySearch(h.get(), 3);
    vekDist = nullptr;
    EXPECT_EQ(got, 3);
    EXPECT_EQ(fast, 4);
    EXPECT_EQ(groupsOf(Z.get()), clumpGroups(3, 2, 1, 1));
    for (const vekKnnGraph *k : {g.get(), h.get()}) {
        for (int i = 0; i < n; i++) EXPECT_EQ(k->node[k->node[i].root].root, k->node[i].root) << i;
    }
}

TEST(CGroups, BisectionOnTheGraph) {
    DataSet Z = clumps();
    Knn g(vekCreateKnnGraph(Z.get(), 2));
    // lo 1 and hi 2 give 4 clusters or more at both ends: lo moves past the midpoint to meet hi.
    const int n = vekFastUnsupTrainWithCClustersBinarySearch(g.get(), 2);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(g->k, 2);
    EXPECT_EQ(Z->ngroups, 2);
    EXPECT_EQ(groupsOf(Z.get()), clumpGroups(2, 1, 1, 1));
    // No mark is removed: the merged roots stay prototypes.
    EXPECT_EQ(prototypes(Z.get()).size(), 4u);

    EXPECT_EQ(fatalOf([&] { vekFastUnsupTrainWithCClustersBinarySearch(g.get(), 13); }),
              "vekUnsupTrainWithCClusters: Number of clusters is higher than the number of nodes");
    EXPECT_EQ(fatalOf([&] { vekUnsupTrainWithCClusters(g.get(), -1); }),
              "vekUnsupTrainWithCClusters: Invalid number of clusters -1: it must not be negative");
    EXPECT_EQ(fatalOf([&] { vekUnsupTrainWithCClusters(nullptr, 2); }),
              "vekUnsupTrainWithCClusters: kNN graph is NULL");
}

// The bisection as written without the stop at hi < lo: nullopt-like (-1) when it does not end
// within `limit` steps or asks for a k outside [1, kmax].
struct Literal {
    int n = -1;
    int lastHi = -1;
};
Literal literalBisection(const std::vector<int> &count, int kmax, int c, int limit = 200) {
    int lo = 1, hi = kmax;
    int mid = static_cast<int>(static_cast<float>(kmax + 1) * 0.5f);
    for (int step = 0; step < limit; step++) {
        if (lo < 1 || lo > kmax || hi < 1 || hi > kmax) return {};
        const int nlo = count[lo], nhi = count[hi];
        const int atHi = hi;
        if (nlo < nhi) {
            hi = mid - 1;
            mid = static_cast<int>(static_cast<float>(hi + lo) * 0.5f);
            if (c <= nlo || hi == lo) return {nlo, atHi};
        } else {
            lo = mid + 1;
            mid = static_cast<int>(static_cast<float>(lo + hi) * 0.5f);
            if (lo == hi || c <= nhi) return {nhi, atHi};
        }
    }
    return {};
}

TEST(CGroups, BisectionEndsInRangeAndEqualsTheLiteralLoopWhereThatEnds) {
    // Every table of counts 1..4 for kmax 2..6 (rising counts included) and c = 1..5.
    int ended = 0, runaway = 0;
    for (int kmax = 2; kmax <= 6; kmax++) {
        std::vector<int> count(kmax + 1, 1);
        for (;;) {
            for (int c = 1; c <= 5; c++) {
                int calls = 0, last = -1;
                const int n = vek::detail::knn::bisectK(kmax, c, [&](int k) {
                    if (k < 1 || k > kmax) throw std::logic_error("k outside [1, kmax]: " + std::to_string(k));
                    if (++calls > 1000) throw std::logic_error("the bisection does not end");
                    last = k;
                    return count[k];
                });
                const Literal lit = literalBisection(count, kmax, c);
                if (lit.n >= 0) {
                    ended++;
                    ASSERT_EQ(n, lit.n) << "kmax " << kmax << " c " << c;
                    ASSERT_EQ(last, lit.lastHi) << "kmax " << kmax << " c " << c;
                } else {
                    runaway++;
                }
            }
            int i = 1;
            while (i <= kmax && count[i] == 4) count[i++] = 1;
            if (i > kmax) break;
            count[i]++;
        }
    }
    EXPECT_GT(ended, 0);
    EXPECT_GT(runaway, 0); // the tables include the rises that make the literal loop run away
}

} // namespace

namespace {

// Three blobs of 40 samples in 2-D and 12 far samples; the first `ntrain` of every blob train,
// the rest are test samples.
DataSet blobs2d(int ntrain) {
    DataSet Z(vekCreateDataSet(132, 2));
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    for (int s = 0; s < 132; s++) {
        const int b = s < 120 ? s / 40 : 3;
        const float cx = b == 3 ? 40.0f : 12.0f * static_cast<float>(b), spread = b == 3 ? 25.0f : 1.0f;
        Z->sample[s].feat[0] = cx + spread * next();
        Z->sample[s].feat[1] = spread * next();
        Z->sample[s].status = (s < 120 && s % 40 < ntrain) ? VEK_TRAIN : VEK_TEST;
        Z->sample[s].truelabel = b + 1;
    }
    Z->nclasses = 4;
    vekSetDataSetIDsincrementally(Z.get());
    return Z;
}

std::vector<unsigned> statusesOf(const vekDataSet *Z) {
    std::vector<unsigned> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].status);
    return out;
}

using Learner = vekKnnGraph *(*)(vekDataSet *, vekKnnGraphCutFun, int, bool, float);

TEST(LearningLoops, SameSeedSameGraphAndAtMostTheIterationLimit) {
    for (Learner learn : {vekUnsupLearn, vekUnsupLearn2}) {
        std::vector<unsigned> first;
        for (int run = 0; run < 2; run++) {
            DataSet Z = blobs2d(8);
            vekRandomSeed(7);
            Knn g(learn(Z.get(), vekNormalizedCut, 6, false, 0.2f));
            EXPECT_EQ(g->nnodes, Z->ntrainsamples);
            EXPECT_EQ(g->nnodes, vekCountSamples(Z.get(), VEK_TRAIN));
            EXPECT_GT(g->nnodes, 24); // the loop grew the training set
            if (run == 0) first = statusesOf(Z.get());
            else EXPECT_EQ(statusesOf(Z.get()), first);
        }
    }
    // An iteration limit of 1: build, train, classify once.
    DataSet Z = blobs2d(8);
    const std::string out = vek::test::stdoutOf([&] { Knn g(vekUnsupLearn(Z.get(), vekNormalizedCut, 1, true, 0.2f)); });
    const int nout = vekCountSamples(Z.get(), VEK_OUTLIER);
    EXPECT_EQ(Z->ntrainsamples, 24);
    char want[256];
    std::snprintf(want, sizeof want,
                  "Iter. 1: kmax 4, Train. samples 24, Outliers %d\n"
                  "The final number of outliers detected in the learning proccess was %d\n",
                  nout, nout);
    EXPECT_EQ(out, want);
}

TEST(LearningLoops, EndWithUnknownSamplesAndEarlierMarks) {
    for (Learner learn : {vekUnsupLearn, vekUnsupLearn2}) {
        DataSet Z = blobs2d(8);
        // Samples neither training nor test, and outlier marks of an earlier run.
        for (int s = 120; s < 132; s += 2) Z->sample[s].status = VEK_UNKNOWN;
        for (int s = 30; s < 40; s++) Z->sample[s].status |= VEK_OUTLIER;
        vekRandomSeed(3);
        Knn g(learn(Z.get(), vekNormalizedCut, 20, false, 0.2f));
        EXPECT_GE(g->nnodes, 24);
        const int nout = vekCountSamples(Z.get(), VEK_OUTLIER);
        EXPECT_TRUE(nout <= 0.05 * Z->ntrainsamples || nout < 20) << nout;
    }
    DataSet Z = blobs2d(0);
    EXPECT_EQ(fatalOf([&] { vekUnsupLearn(Z.get(), vekNormalizedCut, 3, false, 0.1f); }),
              "vekUnsupLearn: No samples for training");
    EXPECT_EQ(fatalOf([&] { vekUnsupLearn2(Z.get(), vekNormalizedCut, 3, false, 0.1f); }),
              "vekUnsupLearn2: No samples for training");
}

TEST(LearningLoops, OutlierClusteringVerboseLines) {
    DataSet Z = blobs2d(8);
    vekRandomSeed(5);
    const std::string out = vek::test::stdoutOf([&] { Knn g(vekUnsupLearn2(Z.get(), vekNormalizedCut, 2, true, 0.2f)); });
    // The first iteration's lines, then the second's and the final count.
    ASSERT_EQ(out.rfind("Iter. 1: kmax 4, Train. samples 24, Outliers ", 0), 0u) << out;
    EXPECT_NE(out.find("\nCreated a new outlier dataset with "), std::string::npos) << out;
    EXPECT_NE(out.find(" samples\nThe k-max of the outlier dataset is "), std::string::npos) << out;
    EXPECT_NE(out.find("\nThe outlier dataset was clustered in "), std::string::npos) << out;
    EXPECT_TRUE(out.find("true positive outliers and aren't added to the training set\n") != std::string::npos ||
                out.find("samples are false positive outliers and will be added to the training set\n") !=
                    std::string::npos)
        << out;
    EXPECT_NE(out.find("\nIter. 2: kmax "), std::string::npos) << out;
    EXPECT_NE(out.find("The final number of outliers detected in the learning proccess was "), std::string::npos);
}

} // namespace

} // namespace unsup_learning
