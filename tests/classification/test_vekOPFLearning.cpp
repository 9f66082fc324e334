// Supervised OPF in use: the graph file (round trips, names, crafted archives), learning from errors,
// k-fold cross-validation, the semi-supervised forest without seeds, and the active-learning
// selections on small fixtures. The loops are checked against Python models in
// tests/python/classification/test_opf_learning.py.
#include <omp.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "classification/classification_helpers.hpp"
#include "classification/detail/folds.hpp"
#include "core/file_helpers.hpp"
#include "vekClassification.h"
#include "vekCommon.h"
#include "vekDir.h"
#include "vekFile.h"
#include "vekMST.h"
#include "vek_test.hpp"

namespace opf_learning {

namespace {

using vek::test::DataSet;
using vek::test::elems;
using vek::test::fatalOf;
using vek::test::Graph;
using vek::test::labelsOf;
using vek::test::line;
using vek::test::randomDataSet;
using vek::test::ScratchDir;
using vek::test::Set;
using vek::test::Tree;
using vek::test::weightsOf;

// Two overlapping classes in two features, every third sample a test sample.
DataSet twoClasses(int n, unsigned seed) {
    DataSet Z = randomDataSet(n, 2, seed);
    for (int i = 0; i < n; i++) {
        Z->sample[i].truelabel = 1 + (Z->sample[i].feat[0] + 0.2f * Z->sample[i].feat[1] > 0.6f);
        Z->sample[i].status = i % 3 == 0 ? VEK_TEST : VEK_TRAIN;
    }
    Z->nclasses = 2;
    Z->ntrainsamples = vekCountSamples(Z.get(), VEK_TRAIN);
    return Z;
}

void expectSameGraph(const vekCplGraph *a, const vekCplGraph *b) {
    ASSERT_EQ(a->nnodes, b->nnodes);
    const auto n = static_cast<std::size_t>(a->nnodes);
    EXPECT_EQ(std::memcmp(a->node, b->node, n * sizeof(vekCplNode)), 0);
    EXPECT_EQ(std::memcmp(a->pathval, b->pathval, n * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a->ordered_nodes, b->ordered_nodes, n * sizeof(int)), 0);
}

// The owner of a graph read from a file and of its data set.
struct ReadBack {
    Graph g;
    DataSet Z;
    explicit ReadBack(const std::string &path) : g(vekReadCplGraph(path.c_str())), Z(g->Z) {}
};

TEST(CplGraphFile, RoundTripsTrainedAndOneClassGraphs) {
    ScratchDir dir;
    for (const bool oneClass : {false, true}) {
        DataSet Z = twoClasses(40, 3);
        if (oneClass) {
            for (int i = 0; i < Z->nsamples; i++) Z->sample[i].truelabel = 1;
        }
        Graph g(vekCreateCplGraph(Z.get()));
        vekSupTrain(g.get());
        const std::string path = dir / (oneClass ? "one.zip" : "two.zip");
        vekWriteCplGraph(g.get(), path.c_str());
        ReadBack r(path);
        expectSameGraph(g.get(), r.g.get());
        EXPECT_NE(r.Z.get(), Z.get());
        EXPECT_EQ(r.Z->ntrainsamples, Z->ntrainsamples);
        EXPECT_EQ(labelsOf(r.Z.get()), labelsOf(Z.get()));
        // Both graphs classify the test samples alike.
        vekClassify(g.get(), Z.get());
        vekClassify(r.g.get(), r.Z.get());
        EXPECT_EQ(labelsOf(r.Z.get()), labelsOf(Z.get()));
        EXPECT_EQ(weightsOf(r.Z.get()), weightsOf(Z.get()));
    }
}

TEST(CplGraphFile, RefusesBadArgumentsAndNames) {
    ScratchDir dir;
    DataSet Z = twoClasses(12, 4);
    Graph g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    vekCplGraph orphan = *g;
    orphan.Z = nullptr;
    for (const char *name : {"upper.ZIP", "a.zip.bak"}) vek::test::writeFile(dir / name, "x");
    const std::string upper = dir / "upper.ZIP", bak = dir / "a.zip.bak", missing = dir / "missing.zip";
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    const std::string ext = "vekWriteCplGraph: The output Pathname for the complete graph must end with extension \".zip\"";
    const std::string rext = "vekReadCplGraph: Input Pathname for the complete graph must end with a \".zip\" file extension";
    const std::vector<Case> cases = {
        {[&] { vekWriteCplGraph(nullptr, "g.zip"); }, "vekWriteCplGraph: Graph is NULL"},
        {[&] { vekWriteCplGraph(g.get(), nullptr); }, "vekWriteCplGraph: Out Pathname is NULL"},
        {[&] { vekWriteCplGraph(&orphan, "g.zip"); }, "vekWriteCplGraph: Complete graph's reference dataset is NULL"},
        {[&] { vekWriteCplGraph(g.get(), upper.c_str()); }, ext},
        {[&] { vekWriteCplGraph(g.get(), bak.c_str()); }, ext},
        {[&] { vekReadCplGraph(nullptr); }, "vekReadCplGraph: Input Pathname must not be NULL"},
        {[&] { vekReadCplGraph(missing.c_str()); }, "vekReadCplGraph: Input Pathname does not refer to a valid file"},
        {[&] { vekReadCplGraph(upper.c_str()); }, rext},
        {[&] { vekReadCplGraph(bak.c_str()); }, rext},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);

    // A graph whose data set's marks moved since training could not be read back.
    Z->sample[0].status ^= VEK_TRAIN | VEK_TEST;
    EXPECT_EQ(fatalOf([&] { vekWriteCplGraph(g.get(), (dir / "moved.zip").c_str()); }),
              "vekWriteCplGraph: The nodes of the complete graph no longer match the samples marked VEK_TRAIN in its "
              "data set (node 0 of 8)");
    Z->sample[0].status ^= VEK_TRAIN | VEK_TEST;
    // The data-set writer refuses a distance without a standard number.
    Z->function_number = 0;
    EXPECT_NE(fatalOf([&] { vekWriteCplGraph(g.get(), (dir / "custom.zip").c_str()); })
                  .find("vekWriteOPFDataSet: Function number is 0"),
              std::string::npos);
}

// Archives made by hand: the data set of a trained graph and a crafted info.data.
TEST(CplGraphFile, CraftedArchivesStopWithTheirField) {
    ScratchDir dir;
    DataSet Z = twoClasses(12, 5);
    Graph g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    const int n = g->nnodes;
    std::string good(static_cast<std::size_t>(20 * n), '\0');
    std::memcpy(good.data(), g->node, 12 * static_cast<std::size_t>(n));
    std::memcpy(good.data() + 12 * n, g->pathval, 4 * static_cast<std::size_t>(n));
    std::memcpy(good.data() + 16 * n, g->ordered_nodes, 4 * static_cast<std::size_t>(n));
    auto withInt = [&](std::size_t offset, int value) {
        std::string s = good;
        std::memcpy(s.data() + offset, &value, 4);
        return s;
    };
    int count = 0;
    auto archive = [&](const std::string *info, bool withDataSet) {
        const std::string members = dir / ("m" + std::to_string(count));
        const std::string path = dir / ("a" + std::to_string(count++) + ".zip");
        vekMakeDir(members.c_str());
        if (info != nullptr) vek::test::writeFile(members + "/info.data", *info);
        if (withDataSet) vekWriteOPFDataSet(Z.get(), (members + "/dataset.zip").c_str());
        vekZipDirContent(members.c_str(), path.c_str());
        return path;
    };
    const auto u = static_cast<std::size_t>(n);
    const std::string invalid = "\" does not refer to a valid complete graph: ";
    struct Case {
        std::string info;
        std::string error; // after "vekReadCplGraph: "
    };
    const std::vector<Case> cases = {
        {good.substr(0, 12 * u - 1), "Error when reading the nodes of the complete graph"},
        {good.substr(0, 16 * u - 4), "Error when reading the path values of the complete graph"},
        {good.substr(0, 20 * u - 1), "Error when reading the order of nodes of the complete graph"},
        {good + "x", "info.data holds more than the " + std::to_string(20 * n) + " bytes of " + std::to_string(n) + " nodes"},
        {withInt(4, 99), "node 0 has sample 99 where the data set's training sample 0 is " + std::to_string(g->node[0].sample)},
        {withInt(12 + 0, n), "node 1 has pred " + std::to_string(n) + " outside [-1, " + std::to_string(n) + ")"},
        {withInt(12 + 0, -2), "node 1 has pred -2 outside [-1, " + std::to_string(n) + ")"},
        {withInt(24 + 8, -1), "node 2 has pathLength -1 below 0"},
        {withInt(16 * u + 12, -1), "ordered_nodes[3] is -1, outside [0, " + std::to_string(n) + ")"},
    };
    for (const Case &c : cases) {
        const std::string path = archive(&c.info, true);
        const std::string got = fatalOf([&] { vekReadCplGraph(path.c_str()); });
        if (c.error.rfind("Error when", 0) == 0) {
            // A short read says that the member ended.
            EXPECT_EQ(got, "vekReadCplGraph: " + c.error + ": info.data of \"" + path + "\" ends before the " +
                               std::to_string(20 * n) + " bytes of " + std::to_string(n) + " nodes");
        } else {
            EXPECT_EQ(got, "vekReadCplGraph: File \"" + path + invalid + c.error);
        }
    }
    // Missing members, each named with the archive.
    const std::string noInfo = archive(nullptr, true), noSet = archive(&good, false);
    EXPECT_NE(fatalOf([&] { vekReadCplGraph(noInfo.c_str()); }).find("/info.data\". File \"" + noInfo + invalid.substr(0, 41)),
              std::string::npos);
    EXPECT_NE(fatalOf([&] { vekReadCplGraph(noSet.c_str()); }).find("/dataset.zip\". File \"" + noSet + "\" does not refer"),
              std::string::npos);
    // The good dump reads, and one class of zeros in the order (an untrained graph) is accepted.
    ReadBack r(archive(&good, true));
    expectSameGraph(g.get(), r.g.get());
}

// A dump whose deflated bytes do not inflate fails on its first read: the error names the member
// and the damage instead of passing for a short dump.
TEST(CplGraphFile, ADamagedDumpNamesTheDamage) {
    ScratchDir dir;
    DataSet Z = twoClasses(12, 5);
    Graph g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    const std::string path = dir / "g.zip";
    vekWriteCplGraph(g.get(), path.c_str());
    std::string bytes = vek::test::readFile(path);
    // The archive's own info.data, written before the data set's archive, which holds a member of
    // that name too.
    const vek::test::ZipLocalMember dump = vek::test::zipLocalMember(bytes, "info.data");
    ASSERT_NE(dump.header, std::string::npos);
    ASSERT_EQ(dump.method, 8u) << "the dump is deflated";
    bytes[dump.data] = '\xff'; // a last block of the reserved type
    vek::test::writeFile(path, bytes);
    const std::string got = fatalOf([&] { vekReadCplGraph(path.c_str()); });
    EXPECT_EQ(got.rfind("vekReadCplGraph: Cannot read the zip archive \"" + path + "\": entry \"info.data\": ", 0), 0u)
        << got;
}

TEST(SupLearn, ErrorFreeStartEqualsDirectTrainingAndSwapsKeepTheSize) {
    // Well separated classes: no error, no swap.
    DataSet Z = line({0, 1, 2, 10, 11, 12, 0.5f, 11.5f}, {1, 1, 1, 2, 2, 2, 1, 2});
    Z->sample[6].status = Z->sample[7].status = VEK_TEST;
    DataSet copy(vekCopyDataSet(Z.get(), true));
    Graph learned(vekSupLearn(Z.get()));
    Graph direct(vekCreateCplGraph(copy.get()));
    vekSupTrain(direct.get());
    expectSameGraph(learned.get(), direct.get());
    EXPECT_EQ(Z->sample[6].status, static_cast<unsigned>(VEK_TEST));

    // Overlapping classes: samples move, the training set keeps its size.
    DataSet W = twoClasses(60, 9);
    const int before = vekCountSamples(W.get(), VEK_TRAIN);
    Graph g(vekSupLearn(W.get()));
    EXPECT_EQ(vekCountSamples(W.get(), VEK_TRAIN), before);
    EXPECT_EQ(g->nnodes, before);
    for (int i = 0; i < W->nsamples; i++) {
        const unsigned s = W->sample[i].status & ~static_cast<unsigned>(VEK_ERROR | VEK_PROTOTYPE);
        EXPECT_TRUE(s == VEK_TRAIN || s == VEK_TEST) << i;
    }

    DataSet none = line({0, 1}, {1, 2}, VEK_TEST);
    EXPECT_EQ(fatalOf([&] { vekSupLearn(none.get()); }), "vekSupLearn: No samples for training");
}

TEST(KFold, QuotasFollowTheRoundingRule) {
    struct Case {
        std::vector<int> count; // by class, entry 0 unused
        int k;
        std::vector<int> sizes; // samples per fold
    };
    // 10/4 + 0.5 = 3: folds 1..3 take 3 each and fold 0 the last one; 7 gives 2 each and 1 to fold
    // 0; 3 gives one each to folds 1..3. 14/3 + 0.5 rounds to 5 and 1/3 + 0.5 to 1 (the first fold
    // takes the lone sample). 3 + 3 with k = 5: folds 1..3 take one of each, folds 4 and 0 none.
    const std::vector<Case> cases = {
        {{0, 10, 7, 3}, 4, {2, 6, 6, 6}},
        {{0, 3, 3}, 5, {0, 2, 2, 2, 0}},
        {{0, 100}, 10, {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
        {{0, 14, 1}, 3, {4, 6, 5}},
        {{0, 5}, 1, {5}},
    };
    for (const Case &c : cases) {
        const std::vector<int> q = vek::detail::cpl::foldQuotas(c.count, c.k);
        std::vector<int> sizes(static_cast<std::size_t>(c.k), 0);
        for (int f = 0; f < c.k; f++) {
            for (std::size_t cl = 0; cl < c.count.size(); cl++) sizes[static_cast<std::size_t>(f)] += q[f * c.count.size() + cl];
        }
        EXPECT_EQ(sizes, c.sizes) << c.k;
    }
}

TEST(KFold, SameSeedSameMeanAtEveryThreadCountAndErrors) {
    DataSet Z = twoClasses(90, 11);
    const int saved = omp_get_max_threads();
    std::vector<float> means;
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        vekRandomSeed(7);
        means.push_back(vekGetKFoldCrossValidationMeanOPFAccuracy(Z.get(), 5));
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(means[0], means[1]);
    EXPECT_GT(means[0], 0.7f);
    EXPECT_LE(means[0], 1.0f);

    const char *fn = "vekGetKFoldCrossValidationMeanOPFAccuracy: ";
    DataSet small = line({0, 1, 2, 10, 11, 12}, {1, 1, 1, 2, 2, 2});
    EXPECT_EQ(fatalOf([&] { vekGetKFoldCrossValidationMeanOPFAccuracy(small.get(), 0); }),
              std::string(fn) + "The number of folds must be at least 1, not 0");
    EXPECT_EQ(fatalOf([&] { vekGetKFoldCrossValidationMeanOPFAccuracy(small.get(), 5); }),
              std::string(fn) + "Fold 0 of 5 has no samples: the classes are too small for 5 folds");
    EXPECT_EQ(fatalOf([&] { vekGetKFoldCrossValidationMeanOPFAccuracy(small.get(), 7); }),
              std::string(fn) + "7 folds of 6 samples: some fold has no samples");
    EXPECT_EQ(fatalOf([&] { vekGetKFoldCrossValidationMeanOPFAccuracy(small.get(), 1); }),
              "vekCreateCplGraph: No samples for training");
    small->sample[2].truelabel = 3;
    EXPECT_EQ(fatalOf([&] { vekGetKFoldCrossValidationMeanOPFAccuracy(small.get(), 2); }),
              std::string(fn) + "Sample with invalid class!");
}

TEST(SemiSupTrain, WithoutSeedsLabelsStayAndWeightsAreTheLargestFloat) {
    DataSet Z = line({0, 1, 5, 6}, {1, 1, 2, 2});
    for (int i = 0; i < 4; i++) Z->sample[i].label = 7 + i;
    Graph g(vekSemiSupTrain(Z.get()));
    EXPECT_EQ(labelsOf(Z.get()), (std::vector<int>{7, 8, 9, 10}));
    EXPECT_EQ(weightsOf(Z.get()), std::vector<float>(4, FLT_MAX));
    for (int i = 0; i < 4; i++) EXPECT_EQ(g->node[i].pred, -1);
    // One seed conquers everything across classes, pred and no prototype bit.
    Z->sample[2].status |= VEK_SUPERVISED;
    Graph h(vekSemiSupTrain(Z.get()));
    EXPECT_EQ(labelsOf(Z.get()), (std::vector<int>{2, 2, 2, 2}));
    EXPECT_EQ(weightsOf(Z.get()), (std::vector<float>{4, 4, 0, 1}));
    EXPECT_EQ(h->node[2].pred, -1);
    EXPECT_EQ(h->ordered_nodes[0], 2);
    for (int i = 0; i < 4; i++) EXPECT_EQ(Z->sample[i].status & VEK_PROTOTYPE, 0u);
}

// Classes 1 | 2 on a line, the test samples' tree across them.
TEST(MSTBoundary, DistinctColouredAndASecondCallContinues) {
    DataSet Z = line({0, 1, 2, 3, 10, 11, 12, 13}, {1, 1, 1, 1, 2, 2, 2, 2});
    Graph g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    Tree T(vekCreateMST(Z.get()));
    Set first(vekGetMSTBoundarySamples(g.get(), T.get(), 2));
    // The only arc between classes joins samples 3 and 4.
    std::vector<int> got = elems(first.get());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{3, 4}));
    Set second(vekGetMSTBoundarySamples(g.get(), T.get(), 3));
    std::vector<int> more = elems(second.get());
    EXPECT_EQ(more.size(), 3u);
    for (const int s : more) EXPECT_TRUE(s != 3 && s != 4);
    Set rest(vekGetMSTBoundarySamples(g.get(), T.get(), 100));
    std::vector<int> all = elems(rest.get());
    all.insert(all.end(), got.begin(), got.end());
    all.insert(all.end(), more.begin(), more.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (int i = 0; i < T->nnodes; i++) EXPECT_EQ(T->node[i].color, 2);
    EXPECT_EQ(vekGetMSTBoundarySamples(g.get(), T.get(), 0), nullptr);

    // A node without tree arcs is skipped by the first pass and still offered by the second.
    Tree one(vekCreateMSTFromSet(Z.get(), vek::test::setOf({5}).get()));
    ASSERT_EQ(one->node[0].heaviestAdj, -1);
    Set lone(vekGetMSTBoundarySamples(g.get(), one.get(), 1));
    EXPECT_EQ(elems(lone.get()), (std::vector<int>{5}));
}

TEST(BorderClassify, WeightsLabelsAndErrors) {
    DataSet Z = line({0, 1, 10, 11, 0.4f, 10.6f}, {1, 1, 2, 2, 1, 2});
    Z->sample[4].status = Z->sample[5].status = VEK_TEST;
    Graph g(vekCreateCplGraph(Z.get()));
    vekSupTrain(g.get());
    // Every node labelled 1: c2 stays FLT_MAX.
    for (int i = 0; i < 4; i++) Z->sample[i].label = 1;
    vekBorderClassify(g.get(), Z.get(), 1);
    EXPECT_EQ(Z->ngroups, 2);
    EXPECT_EQ(Z->sample[4].label, 1);
    // Sample 4 (at 0.4) is reached cheapest through the prototype at 1 (cost 0).
    const double c1 = static_cast<double>(1.0f - 0.4f);
    EXPECT_FLOAT_EQ(Z->sample[4].weight, static_cast<float>(FLT_MAX / (c1 + FLT_MAX + 0.1)));
    vekBorderClassify(g.get(), Z.get(), 2);
    EXPECT_FLOAT_EQ(Z->sample[4].weight, static_cast<float>(c1 / (c1 + FLT_MAX + 0.1)));
    EXPECT_EQ(Z->sample[0].weight, 1.0f); // training samples of the graph's own set keep their costs
    // No nodes: c1 = c2 = FLT_MAX.
    vekCplGraph empty = *g;
    empty.nnodes = 0;
    vekBorderClassify(&empty, Z.get(), 1);
    EXPECT_EQ(Z->sample[5].label, 2);
    EXPECT_FLOAT_EQ(Z->sample[5].weight, 0.5f);

    DataSet other = randomDataSet(3, 2, 1);
    EXPECT_EQ(fatalOf([&] { vekBorderClassify(g.get(), other.get(), 1); }), "vekBinMembership: Incompatible datasets");
    Z->nclasses = 3;
    EXPECT_EQ(fatalOf([&] { vekBorderClassify(g.get(), Z.get(), 1); }), "vekBinMembership: Number of classes is not 2");
}

} // namespace

} // namespace opf_learning
