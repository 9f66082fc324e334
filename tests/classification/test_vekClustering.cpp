// The kNN graph and unsupervised OPF: small graphs worked by hand, the edge cases of construction
// and clustering, and the errors. The graph, the clustering, the searches and the classifiers are
// compared with scikit-learn and a NumPy model in tests/python/classification/test_unsupervised_opf.py.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>

#include "classification/classification_helpers.hpp"
#include "vekClassification.h"
#include "vekClustering.h"
#include "vekDataSet.h"
#include "vek_test.hpp"

namespace clustering {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::line;
using vek::test::Tree;

// Pins the byte layout of the node with 8-byte pointers: adj starts at 24, adjplat at 32 and the
// whole node takes 40 bytes. Moving or widening a field stops the build here rather than failing
// later in code that relies on these offsets.
static_assert(offsetof(vekKnnNode, root) == 4 && offsetof(vekKnnNode, sample) == 8 && offsetof(vekKnnNode, pred) == 12 &&
              offsetof(vekKnnNode, predWeight) == 16 && offsetof(vekKnnNode, adj) == 24 &&
              offsetof(vekKnnNode, adjplat) == 32 && sizeof(vekKnnNode) == 40);
// The same guard for the graph header. k sits directly after kmax, so the two 4-byte counts fill
// the space between the pointers at 32 and 48.
static_assert(offsetof(vekKnnGraph, nnodes) == 24 && offsetof(vekKnnGraph, maxarcw) == 32 &&
              offsetof(vekKnnGraph, kmax) == 40 && offsetof(vekKnnGraph, k) == 44 && offsetof(vekKnnGraph, Q) == 48 &&
              offsetof(vekKnnGraph, Z) == 56);

using vek::test::Knn;

// Copies the arc list from its head without sorting, so a comparison checks the order of the
// neighbours as well as their indices and weights. A node without arcs gives an empty vector.
std::vector<std::pair<int, float>> arcsOf(const vekKnnNode &v) {
    std::vector<std::pair<int, float>> out;
    for (const vekAdjSet *a = v.adj; a != nullptr; a = a->next) out.emplace_back(a->node, a->arcw);
    return out;
}

// Flattens the plateau list in stored order; an empty list gives an empty vector. The graph keeps
// ownership of the list.
std::vector<int> plateauOf(const vekKnnNode &v) {
    std::vector<int> out;
    for (const vekSet *a = v.adjplat; a != nullptr; a = a->next) out.push_back(a->elem);
    return out;
}

TEST(KnnGraph, TiesTwoNodesAndTheAccessors) {
    // Node 1 (at 1) has nodes 0 and 2 at distance 1: the smaller index comes first.
    DataSet Z = line({0, 1, 2, 4}, {1, 1, 1, 1});
    Knn g(vekCreateKnnGraph(Z.get(), 2));
    using A = std::vector<std::pair<int, float>>;
    // Node 0 is at distances 1, 2 and 4 from the others; with kmax 2 the arc of weight 4 is left
    // out.
    EXPECT_EQ(arcsOf(g->node[0]), (A{{1, 1.0f}, {2, 2.0f}}));
    EXPECT_EQ(arcsOf(g->node[1]), (A{{0, 1.0f}, {2, 1.0f}}));
    // Node 3 sits at 4: node 2 is 2 away, node 1 is 3 away, and node 0 at distance 4 does not fit.
    EXPECT_EQ(arcsOf(g->node[3]), (A{{2, 2.0f}, {1, 3.0f}}));
    // Entry i of the graph's maxarcw is the largest i-th arc over the nodes, and entry 0 stays
    // zero. The first arcs weigh 1, 1, 1 and 2, giving 2; the second weigh 2, 1, 2 and 3, giving
    // 3.
    EXPECT_EQ(g->maxarcw[0], 0.0f);
    EXPECT_EQ(g->maxarcw[1], 2.0f);
    EXPECT_EQ(g->maxarcw[2], 3.0f);
    EXPECT_EQ(g->node[3].maxarcw, 2.0f); // kmax <= 3: the first arc
    EXPECT_EQ(g->k, 2);

    // The indices come nearest first, in the order of the arc list. The caller owns the array and
    // has to destroy it.
    vekIntArray *idx = vekGetKnnNeighborSamplesIndex(g.get(), 3);
    ASSERT_EQ(idx->n, 2);
    EXPECT_EQ(idx->val[0], 2);
    EXPECT_EQ(idx->val[1], 1);
    vekDestroyIntArray(&idx);
    // One row per neighbour, holding its features in the same order. The values 2 and 1 equal the
    // indices above only because samples 0, 1 and 2 are placed at their own index.
    vekMatrix *M = vekKnnNodeToMatrix(g.get(), 3);
    ASSERT_EQ(M->nrows, 2);
    EXPECT_EQ(M->val[0], 2.0f);
    EXPECT_EQ(M->val[1], 1.0f);
    vekDestroyMatrix(&M);

    // Two nodes: one arc each, k 1, one cluster with a zero cut.
    DataSet Y = line({0, 3}, {1, 1});
    Knn h(vekCreateKnnGraph(Y.get(), 1));
    EXPECT_EQ(vekUnsupTrain(h.get(), vekNormalizedCut), 1);
    EXPECT_EQ(h->k, 1);
    EXPECT_EQ(vekNormalizedCut(h.get()), 0.0f);

    vekKnnGraph *none = nullptr;
    vekDestroyKnnGraph(&none);
    vekDestroyKnnGraph(nullptr);
    // A graph of zero bytes has null arrays and no nodes, as after an allocation that was never
    // filled. Destroying it must cope with that and still reset the caller's pointer.
    auto *zeroed = static_cast<vekKnnGraph *>(calloc(1, sizeof(vekKnnGraph)));
    vekDestroyKnnGraph(&zeroed);
    EXPECT_EQ(zeroed, nullptr);
}

TEST(KnnGraph, PlateauNodeReachedOnlyThroughItsPlateauList) {
    // Nodes 0 and 1 form a tight pair, node 2 is the far end of a chain whose nearest node is 1:
    // with k 1, node 2 lists 1 but 1 lists 0, so 2 can only be conquered from 1 through 1's
    // plateau list when their densities coincide. Symmetric positions give them equal densities.
    DataSet Z = line({0, 1, 2, 3}, {1, 1, 1, 1});
    // Nodes 1 and 2 each have two neighbours at distance 1, and the single arc goes to the smaller
    // index. That tie rule makes the lists one-sided: 2 points to 1, but 1 points to 0.
    Knn g(vekCreateKnnGraph(Z.get(), 1));
    g->k = 1;
    // The densities are written into the samples' weights, and vekUnsupOPF below works from them,
    // so this call has to come first.
    vekPDFByRange(g.get());
    // Every node's nearest is at 1: all densities are equal and no rescaling happens.
    for (int i = 0; i < 4; i++) EXPECT_EQ(Z->sample[i].weight, Z->sample[0].weight);
    // 0 -> 1, 1 -> 0, 2 -> 1, 3 -> 2: node 2 is not among 1's arcs, so 1 holds 2 in its plateau list.
    EXPECT_EQ(plateauOf(g->node[1]), std::vector<int>{2});
    EXPECT_EQ(plateauOf(g->node[2]), std::vector<int>{3});
    EXPECT_EQ(vekUnsupOPF(g.get()), 1);
    for (int i = 0; i < 4; i++) EXPECT_EQ(Z->sample[i].group, 1);
    // No node has an arc to node 3, so its predecessor can only be 2, which holds it in its
    // plateau list. The path runs from 1 to 2 to 3.
    EXPECT_EQ(g->node[3].pred, 2);
}

TEST(KnnGraph, CentroidsAccumulateAcrossK) {
    DataSet Z = line({0, 0.1f, 0.2f, 5, 5.1f, 5.2f, 9}, {1, 1, 1, 1, 1, 1, 1});
    Knn g(vekCreateKnnGraph(Z.get(), 3));
    int centroids = 0;
    // The graph is built once with three arcs per node, and smaller k reuse it. Densities are
    // recomputed after each change of k, before the clustering that depends on them.
    for (int k = 3; k >= 1; k--) {
        g->k = k;
        vekPDFByRange(g.get());
        vekUnsupOPF(g.get());
        int now = 0, marked = 0;
        for (int s = 0; s < Z->nsamples; s++) {
            // The prototype marks belong to the current k alone, so their number must equal
            // ngroups. The centroid marks are kept from earlier rounds, so their number may grow
            // but never shrink.
            now += (Z->sample[s].status & VEK_PROTOTYPE) != 0;
            marked += (Z->sample[s].status & VEK_CENTROID) != 0;
            if (Z->sample[s].status & VEK_PROTOTYPE) {
                EXPECT_TRUE(Z->sample[s].status & VEK_CENTROID);
            }
        }
        EXPECT_EQ(now, Z->ngroups);
        EXPECT_GE(marked, centroids);
        centroids = marked;
    }
    // vekRootNode follows merged root links and compresses them.
    g->node[0].root = 1;
    g->node[1].root = 2;
    g->node[2].root = 2;
    // The links set by hand lead from 0 to 1 to 2, and 2 is its own root, which ends the walk.
    // Afterwards node 0 points straight at 2.
    EXPECT_EQ(vekRootNode(g.get(), 0), 2);
    EXPECT_EQ(g->node[0].root, 2);
}

TEST(KnnGraph, SpanningForestAndTreeErrors) {
    DataSet Z = line({0, 1, 2, 10, 11}, {1, 1, 1, 1, 1});
    Tree T(vekCreateMST(Z.get()));
    // The tree is the path 0, 1, 2, 10, 11. An end node has one tree neighbour, so its second arc
    // must come from walking further along the tree.
    Knn g(vekMSTtoKnnGraph(T.get(), 2));
    EXPECT_EQ(g->kmax, 2);
    // Split the tree between nodes 2 and 3 (whichever arc joins the two parts).
    std::vector<std::pair<int, int>> cut;
    // The arcs are collected first and removed afterwards, because removing an element while
    // following its next pointer would break the walk. Only the arc from 2 to 10 is longer than 5,
    // and it is stored at both ends, hence two entries.
    for (int i = 0; i < T->nnodes; i++) {
        for (vekSet *a = T->node[i].adj; a != nullptr; a = a->next) {
            // Tree nodes may be numbered differently from the samples, so positions are looked up
            // through the node's sample index.
            const float d = std::abs(Z->sample[T->node[i].sample].feat[0] - Z->sample[T->node[a->elem].sample].feat[0]);
            if (d > 5) cut.emplace_back(i, a->elem);
        }
    }
    ASSERT_EQ(cut.size(), 2u);
    for (auto [i, j] : cut) vekRemoveSetElem(&T->node[i].adj, j);
    // In the part with 10 and 11 each node reaches just one other, too few for two neighbours. The
    // node's number is not checked, since it depends on the tree's numbering.
    const std::string msg = fatalOf([&] { vekMSTtoKnnGraph(T.get(), 2); });
    EXPECT_NE(msg.find("vekMSTtoKnnGraph: Node "), std::string::npos) << msg;
    EXPECT_NE(msg.find("reaches only 1 other nodes"), std::string::npos) << msg;
    EXPECT_EQ(fatalOf([&] { vekMSTtoKnnGraph(T.get(), 0); }),
              "vekMSTtoKnnGraph: Number of neighbors must be at least 1: 0");
    EXPECT_EQ(fatalOf([&] { vekMSTtoKnnGraph(T.get(), 5); }),
              "vekMSTtoKnnGraph: Number of neighbors cannot be greater than or equal to the number of nodes");
}

TEST(KnnGraph, Errors) {
    DataSet Z = line({0, 1, 2}, {1, 2, 2});
    // With three training samples a node has two possible neighbours, so kmax must be 1 or 2.
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraph(Z.get(), 3); }), "vekCreateKnnGraph: Invalid number kmax of arcs 3");
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraph(Z.get(), -1); }), "vekCreateKnnGraph: Invalid number kmax of arcs -1");
    // A node needs an arc: kmax 0 is refused, not taken as 1.
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraph(Z.get(), 0); }), "vekCreateKnnGraph: Invalid number kmax of arcs 0");
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraph(nullptr, 1); }), "vekCreateKnnGraph: Dataset is NULL");
    DataSet One = line({0}, {1});
    // A single sample has no neighbour at all, so neither 0 nor 1 is accepted.
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraph(One.get(), 0); }), "vekCreateKnnGraph: Invalid number kmax of arcs 0");
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraph(One.get(), 1); }), "vekCreateKnnGraph: Invalid number kmax of arcs 1");
    DataSet None = line({0, 1}, {1, 1}, VEK_TEST);
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraph(None.get(), 1); }), "vekCreateKnnGraph: No samples for training");
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraphInt1D(Z.get(), 1); }),
              "vekCreateKnnGraphInt1D: Reference Data Type must be an Integer Image");
    // Two features and an image type: the set passes the type check and is refused by the feature
    // count.
    DataSet Pairs(vekCreateDataSet(3, 2));
    vekSetStatus(Pairs.get(), VEK_TRAIN);
    Pairs->ref_data_type = VEK_REF_DATA_IMAGE;
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraphInt1D(Pairs.get(), 1); }),
              "vekCreateKnnGraphInt1D: Number of features must be 1");
    Pairs->ref_data_type = VEK_REF_DATA_NULL;
    Z->vekArcWeight = nullptr;
    EXPECT_EQ(fatalOf([&] { vekCreateKnnGraph(Z.get(), 1); }), "vekCreateKnnGraph: Arc weight function must be defined");
    Z->vekArcWeight = vekDistance1;

    Knn g(vekCreateKnnGraph(Z.get(), 1));
    EXPECT_EQ(fatalOf([&] { vekUnsupTrain(g.get(), nullptr); }), "vekUnsupTrain: Cut function is NULL");
    EXPECT_EQ(fatalOf([&] { vekFastUnsupTrain(g.get(), nullptr); }), "vekFastUnsupTrain: Cut function is NULL");
    EXPECT_EQ(fatalOf([&] { vekBestkByKnnGraphCut(g.get(), nullptr); }), "vekBestkByKnnGraphCut: Cut function is NULL");
    EXPECT_EQ(fatalOf([&] { vekUnsupTrain(nullptr, vekNormalizedCut); }), "vekUnsupTrain: kNN graph is NULL");
    // The classifiers below receive a trained graph, so the expected messages come from the checks
    // on their other arguments.
    vekUnsupTrain(g.get(), vekNormalizedCut);
    EXPECT_EQ(fatalOf([&] { vekClassifyByOneClassOPF(Z.get(), g.get(), -0.25f); }),
              "vekClassifyByOneClassOPF: Quantile value -0.25 not in [0, 1]");
    // Two features against the single feature of the training set.
    DataSet Two(vekCreateDataSet(2, 2));
    EXPECT_EQ(fatalOf([&] { vekUnsupClassify(g.get(), Two.get()); }), "vekUnsupClassify: Incompatible datasets");
    EXPECT_EQ(fatalOf([&] { vekUnsupClassifyDataSetLessOutliers(g.get(), Two.get()); }),
              "vekUnsupClassify: Incompatible datasets");
    EXPECT_EQ(fatalOf([&] { vekSupOPFKnnClassify(g.get(), Two.get()); }), "vekSupKnnClassify: Incompatible datasets");
    EXPECT_EQ(fatalOf([&] { vekSemiSupClassify(g.get(), Two.get()); }), "vekSemiSupClassify: Incompatible datasets");
    // Z is passed as both training and test set, so the datasets match and the check on classes is
    // the one that fails.
    Z->nclasses = 0;
    EXPECT_EQ(fatalOf([&] { vekSupOPFKnnClassify(g.get(), Z.get()); }), "vekSupKnnClassify: There are no classes");
    EXPECT_EQ(fatalOf([&] { vekSemiSupClassify(g.get(), Z.get()); }),
              "vekSemiSupClassify: It requires a supervised training set");
    g->kmax = 0;
    g->k = 0;
    EXPECT_EQ(fatalOf([&] { vekPDFByRange(g.get()); }), "vekPDFByRange: This is not a Knn-Graph\n");
    g->kmax = 1;
    g->k = 1;
    // The graph still has three nodes while the dataset now claims two samples, so node 2 refers
    // to an index beyond the last valid one, 1.
    Z->nsamples = 2;
    EXPECT_EQ(fatalOf([&] { vekNormalizedCut(g.get()); }),
              "vekNormalizedCut: kNN graph is inconsistent: node 2 stands for sample 2 of 2");
    // The graph refers to this same dataset, so the true count is put back before both are
    // released.
    Z->nsamples = 3;
}

// vekDistance1 behind another function pointer: the classifiers then measure every node they scan,
// the path the screened scan must agree with.
float everyPairDistance1(float *f1, float *f2, float *alpha, int n) { return vekDistance1(f1, f2, alpha, n); }

// What a classification by clusters writes into a sample: label, group, weight (its bits) and status.
std::vector<long long> writtenBy(const vekDataSet *Z) {
    std::vector<long long> out;
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        unsigned bits;
        // Copying the bits makes the comparison exact: 0.0 and -0.0 count as different, and a NaN
        // equals another with the same bits.
        std::memcpy(&bits, &s.weight, sizeof bits);
        out.insert(out.end(), {s.label, s.group, static_cast<long long>(bits), static_cast<long long>(s.status)});
    }
    return out;
}

TEST(ClassifyByClusters, ScreenedScansFindWhatEveryDistanceFinds) {
    // Training samples around three centres (on a grid of a few values, or spread) and test samples
    // of three kinds: copies of training samples, samples near the centres, and far outliers.
    const int n = 1200, ntest = 1200, nf = 16;
    const int saved = omp_get_max_threads();
    for (const bool grid : {false, true}) {
        std::mt19937 gen(grid ? 5 : 6);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        const auto value = [&](int centre, float scale) {
            // Centres lie 4 apart in every feature. Rounding to whole numbers yields many equal
            // distances, so the grid pass also tests how ties are resolved.
            const float v = 4.0f * static_cast<float>(centre) + scale * noise(gen);
            return grid ? std::round(v) : v;
        };
        DataSet Z(vekCreateDataSet(n, nf));
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < nf; j++) Z->sample[i].feat[j] = value(i % 3, 1.0f);
            Z->sample[i].truelabel = i % 3 + 1;
            Z->sample[i].status = VEK_TRAIN;
        }
        Z->nclasses = 3;
        Z->ntrainsamples = n;
        DataSet T(vekCreateDataSet(ntest, nf));
        for (int i = 0; i < ntest; i++) {
            for (int j = 0; j < nf; j++) {
                // Sample 3 copies training sample 3, at distance zero. Sample 7 lies around centre
                // 3, at 12, where no training sample was drawn, and sample 5 gets a noise scale of
                // 30.
                T->sample[i].feat[j] = i % 3 == 0 ? Z->sample[i % n].feat[j] : value(i % 4, i % 3 == 1 ? 1.5f : 30.0f);
            }
            T->sample[i].truelabel = i % 3 + 1;
        }
        Knn g(vekCreateKnnGraph(Z.get(), 8));
        vekUnsupTrain(g.get(), vekNormalizedCut);
        // The quantiles cover both ends of the accepted range and its middle. The lambdas hold
        // references to this round's T and g, so they must not outlive the loop body.
        const std::vector<std::pair<const char *, std::function<void()>>> classifiers = {
            {"one-class 0", [&] { vekClassifyByOneClassOPF(T.get(), g.get(), 0.0f); }},
            {"one-class 0.5", [&] { vekClassifyByOneClassOPF(T.get(), g.get(), 0.5f); }},
            {"one-class 1", [&] { vekClassifyByOneClassOPF(T.get(), g.get(), 1.0f); }},
            {"unsupervised", [&] { vekUnsupClassify(g.get(), T.get()); }},
            {"fewer outliers", [&] { vekUnsupClassifyDataSetLessOutliers(g.get(), T.get()); }},
            {"supervised", [&] { vekSupOPFKnnClassify(g.get(), T.get()); }},
            {"semi-supervised", [&] { vekSemiSupClassify(g.get(), T.get()); }}};
        for (const auto &[name, classify] : classifiers) {
            for (const int threads : {1, 4}) {
                omp_set_num_threads(threads);
                std::vector<long long> out[2];
                for (int run = 0; run < 2; run++) {
                    // The function is swapped only after training, so both runs classify with the
                    // same graph and differ only in how the nodes are scanned.
                    Z->vekArcWeight = run == 0 ? vekDistance1 : everyPairDistance1;
                    // Clearing the outputs keeps results of an earlier run from hiding a field
                    // that a classifier failed to write.
                    for (int i = 0; i < ntest; i++) {
                        T->sample[i].status = VEK_TEST;
                        T->sample[i].label = T->sample[i].group = 0;
                        T->sample[i].weight = 0.0f;
                    }
                    classify();
                    out[run] = writtenBy(T.get());
                }
                EXPECT_EQ(out[0], out[1]) << name << (grid ? " on the grid" : "") << ", threads " << threads;
            }
        }
        Z->vekArcWeight = vekDistance1;
    }
    // The thread count applies beyond this test, so the earlier value is restored for those that
    // follow.
    omp_set_num_threads(saved);
}

} // namespace

} // namespace clustering
