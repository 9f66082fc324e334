// Unsupervised OPF towards c groups and the learning loops: clumps on a line worked by hand, the
// bisection of k driven by tables of cluster counts, and the errors. The merge is compared with a
// NumPy model on a larger table in tests/python/test_unsupervised_learning.py.
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "classification/classification_helpers.hpp"
#include "classification/detail/cgroups.hpp"
#include "vekClustering.h"
#include "vek_test.hpp"

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::line;

struct KnnDeleter {
    void operator()(vekKnnGraph *g) const noexcept { vekDestroyKnnGraph(&g); }
};
using Knn = std::unique_ptr<vekKnnGraph, KnnDeleter>;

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
