// The generic classifier: the front end's checks, and each kind on small hand-checkable sets (the
// kNN kind against a brute-force vote, OPF-SUP against the complete-graph forest, the random kind
// against the C library's generator, the SVM kind against the front end's own linear machine).
// Agreement with scikit-learn is checked in tests/python/classification/test_generic_classifier.py.
#include <libsvm/svm.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "classification/classification_helpers.hpp"
#include "vekClassification.h"
#include "vekCommon.h"
#include "vekDistanceFunctions.h"
#include "vek_test.hpp"

namespace generic_classifier {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::labelsOf;
using vek::test::line;
using vek::test::stdoutOf;

// vekDestroyGenericClassifier takes the address of the pointer, so the deleter passes the address
// of its own by-value parameter; unique_ptr calls it only for a non-null pointer.
struct FrontDeleter {
    void operator()(vekGenericClassifier *c) const noexcept { vekDestroyGenericClassifier(&c); }
};
using Front = std::unique_ptr<vekGenericClassifier, FrontDeleter>;

// Samples 0..n-1 of two features around well-apart centres, one class per centre (1, 2, 3 in turn),
// the even ones VEK_TRAIN and the odd ones VEK_TEST.
DataSet blobs(int n, unsigned seed, float spread = 0.3f) {
    // The generator is local and seeded by the caller, so two calls with equal arguments give
    // identical sets. The tests that train a second, reference classifier on a twin set depend on
    // this.
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, spread);
    DataSet Z(vekCreateDataSet(n, 2));
    for (int i = 0; i < n; i++) {
        const int c = i % 3;
        // The centres are (0, 0), (4, 3) and (8, 0), so neighbouring centres lie 5 apart, against
        // a default spread of 0.3.
        Z->sample[i].feat[0] = 4.0f * static_cast<float>(c) + noise(gen);
        Z->sample[i].feat[1] = (c == 1 ? 3.0f : 0.0f) + noise(gen);
        Z->sample[i].truelabel = c + 1;
        // The status changes after each run of three samples: 0..2 train, 3..5 test, 6..8 train.
        // Each run holds one sample of each class, so both subsets see all three classes once n is
        // at least 6.
        Z->sample[i].status = (i / 3) % 2 == 0 ? VEK_TRAIN : VEK_TEST;
    }
    Z->nclasses = 3;
    // The count is taken from the status bits just written, so it stays right for an n that is not
    // a multiple of six.
    Z->ntrainsamples = vekCountSamples(Z.get(), VEK_TRAIN);
    return Z;
}

// Checks the order of refusals in the front end: a null front, then a null inner classifier, then
// a null function for the requested step. It also checks which names and inner classifiers the
// four known kinds receive.
TEST(GenericClassifier, FrontEndRefusesWhatItCannotCall) {
    DataSet Z = blobs(12, 1);
    // Kinds 0 and 5 are none of the four known ones. Creation still returns a front end, but with
    // null members, and the refusal comes later, at train or predict.
    Front empty0(vekCreateGenericClassifier(0)), empty5(vekCreateGenericClassifier(5));
    EXPECT_EQ(empty0->classifier, nullptr);
    EXPECT_EQ(empty5->fit, nullptr);
    EXPECT_EQ(empty5->name, nullptr);
    Front noFit(vekCreateGenericClassifier(VEK_CLASSIFIER_KNN)), noPredict(vekCreateGenericClassifier(VEK_CLASSIFIER_KNN));
    // The functions are removed from otherwise complete kNN front ends, so the inner-classifier
    // check passes and the function check is the one that answers.
    noFit->fit = nullptr;
    noPredict->predict = nullptr;
    // Training and prediction report under the same prefix, so it is shared by all the expected
    // messages.
    const std::string f = "vekFit_genericClassifier: ";
    const struct {
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {[&] { vekTrainGenericClassifier(nullptr, Z.get()); }, f + "Generic classifier is null\n"},
        {[&] { vekPredictGenericClassifier(nullptr, Z.get()); }, f + "Generic classifier is null\n"},
        {[&] { vekTrainGenericClassifier(empty0.get(), Z.get()); }, f + "Inner classifier is empty \n"},
        {[&] { vekPredictGenericClassifier(empty5.get(), Z.get()); }, f + "Inner classifier is empty \n"},
        {[&] { vekTrainGenericClassifier(noFit.get(), Z.get()); }, f + "Fit function not defined \n"},
        {[&] { vekPredictGenericClassifier(noPredict.get(), Z.get()); }, f + "Predict function not defined \n"},
        // A front end with a fit but no predict still trains.
        {[&] { vekTrainGenericClassifier(noPredict.get(), Z.get()); }, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
    vekGenericClassifier *none = nullptr;
    // Destroying must accept both a pointer to a null classifier and a null address.
    vekDestroyGenericClassifier(&none);
    vekDestroyGenericClassifier(nullptr);
    const struct {
        int kind;
        const char *name;
    } kinds[] = {{VEK_CLASSIFIER_SVM, "SVM"}, {VEK_CLASSIFIER_OPFSUP, "OPF-SUP"}, {VEK_CLASSIFIER_KNN, "KNN"},
                 {VEK_CLASSIFIER_RANDOM, "Random"}};
    for (const auto &k : kinds) {
        Front c(vekCreateGenericClassifier(k.kind));
        EXPECT_STREQ(c->name, k.name);
        EXPECT_NE(c->classifier, nullptr);
    }
}

// Trains each deterministic kind on well-separated classes, where the right label is the true one,
// and checks that prediction writes to the samples carrying the VEK_TEST bit and leaves the others
// as they were.
TEST(GenericClassifier, EveryKindLabelsOnlyTheTestSamples) {
    // The random kind is left out because its labels are draws and need not match the true ones;
    // it has its own replay test below.
    for (const int kind : {VEK_CLASSIFIER_SVM, VEK_CLASSIFIER_OPFSUP, VEK_CLASSIFIER_KNN}) {
        DataSet Z = blobs(60, 2);
        Front c(vekCreateGenericClassifier(kind));
        vekTrainGenericClassifier(c.get(), Z.get());
        // The OPF-SUP kind reads the training samples' labels: the test set is a copy.
        DataSet test(vekCopyDataSet(Z.get(), true));
        // No class has the label -7, so a sample that prediction skipped can be told from one it
        // labelled. The reset is made on the copy after training, which leaves the labels in Z
        // intact.
        for (int i = 0; i < test->nsamples; i++) test->sample[i].label = -7;
        vekPredictGenericClassifier(c.get(), test.get());
        for (int i = 0; i < test->nsamples; i++) {
            const int expected = (test->sample[i].status & VEK_TEST) ? test->sample[i].truelabel : -7;
            EXPECT_EQ(test->sample[i].label, expected) << c->name << i;
        }
    }
}

// ---- kNN ----

// The vote of the k nearest training samples by a full scan (no ties in the sets used).
std::vector<int> bruteVote(const vekDataSet *Z, int k) {
    std::vector<int> out;
    for (int t = 0; t < Z->nsamples; t++) {
        std::vector<std::pair<double, int>> d;
        for (int s = 0; s < Z->nsamples; s++) {
            if (!(Z->sample[s].status & VEK_TRAIN)) continue;
            d.emplace_back(vekComputeL2Norm(Z->sample[s].feat, Z->sample[t].feat, Z->nfeats, nullptr),
                           Z->sample[s].truelabel);
        }
        // Pairs sort by distance first and by label second, so equal distances would put the lower
        // label ahead.
        std::sort(d.begin(), d.end());
        // Labels index this array directly, so they must lie in 0..7; the sets used here carry
        // 1..3.
        std::vector<int> votes(8, 0);
        // The second bound lets k exceed the number of training samples, in which case all of them
        // vote.
        for (int i = 0; i < k && i < static_cast<int>(d.size()); i++) votes[d[i].second]++;
        // max_element returns the first maximum, so a drawn vote goes to the lowest label.
        out.push_back(static_cast<int>(std::max_element(votes.begin(), votes.end()) - votes.begin()));
    }
    return out;
}

// Compares the classifier with bruteVote for one and five neighbours, and checks that with
// copyFeats set it keeps working after its training set is gone. The spread of 1.6 mixes the
// classes, so the votes are not unanimous everywhere.
TEST(KnnClassifier, VotesOfTheKNearestWithTheirOwnCopy) {
    for (const int k : {1, 5}) {
        DataSet Z = blobs(90, 3, 1.6f);
        vekKnnClassifier *c = vekCreateKnnClassifier();
        EXPECT_EQ(c->k, 1);
        EXPECT_EQ(c->distanceFunction, vekComputeL2Norm);
        c->k = k;
        c->copyFeats = true;
        vekTrainKnnClassifier(c, Z.get());
        ASSERT_NE(c->Z, nullptr);
        EXPECT_EQ(c->Z->nsamples, vekCountSamples(Z.get(), VEK_TRAIN));
        EXPECT_EQ(c->Z->nclasses, 3);
        // With every sample marked VEK_TEST, prediction labels the former training samples too,
        // matching bruteVote, which votes for all of them. The classifier took its own training
        // set before this change.
        for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status = VEK_TEST;
        const std::vector<int> expected = [&] {
            // The statuses in Z have just been overwritten, and bruteVote needs the training
            // marks, so it works on a freshly generated identical set.
            DataSet again = blobs(90, 3, 1.6f);
            return bruteVote(again.get(), k);
        }();
        // A copy that owns its features outlives the training set.
        DataSet test(vekCopyDataSet(Z.get(), true));
        // Z is freed before the prediction, so a classifier that still pointed at its feature
        // vectors would read released memory.
        Z.reset();
        vekPredictKnnClassifier(c, test.get());
        EXPECT_EQ(labelsOf(test.get()), expected) << k;
        vekDestroyKnnClassifier(&c);
        EXPECT_EQ(c, nullptr);
    }
}

// The library's Euclidean norm behind another function pointer: prediction then measures every
// training sample, the path the screened search must agree with.
double everyPairL2(const float *a, const float *b, long n, vekArgumentList *args) { return vekComputeL2Norm(a, b, n, args); }

// n samples of nf features with labels 1..4, the first ntrain VEK_TRAIN and the rest VEK_TEST; on a
// grid of a few integer values (equal distances by the hundred, and equal k-th distances) or
// spread, with a fifth of the test samples copies of training samples.
DataSet knnSet(int n, int ntrain, int nf, bool grid, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> level(0, 3), label(1, 4);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    DataSet Z(vekCreateDataSet(n, nf));
    for (int i = 0; i < n; i++) {
        // One value is drawn per feature, so the set is fixed by the seed. The spread values
        // centre on 10, while the grid ones are 0, 1, 2 or 3.
        for (int j = 0; j < nf; j++) Z->sample[i].feat[j] = grid ? static_cast<float>(level(gen)) : 10.0f + noise(gen);
        Z->sample[i].truelabel = label(gen);
        Z->sample[i].status = i < ntrain ? VEK_TRAIN : VEK_TEST;
    }
    // Index i % ntrain is below ntrain, so the source is a training sample: with 1000 of them,
    // test sample 1005 repeats sample 5 and 2005 does so again. Only features are copied, so the
    // label drawn for the test sample stays.
    for (int i = ntrain; i < n; i += 5) std::copy_n(Z->sample[i % ntrain].feat, nf, Z->sample[i].feat);
    Z->nclasses = 4;
    return Z;
}

// Runs the same prediction twice, first with the default distance function and then with
// everyPairL2, which computes the same norm behind another address. The labels must be equal for
// every case and thread count.
TEST(KnnClassifier, ScreenedSearchVotesAsEveryDistanceDoes) {
    const struct {
        int nf, k;
        bool grid;
        bool extreme; // a training vector too large to screen
    } cases[] = {{16, 1, false, false}, {16, 5, true, false}, {24, 40, true, false},
                 {12, 7, false, true},  {64, 3, true, false}, {9, 250, false, false}};
    // The OpenMP thread count is shared by the whole process, so the old value is kept and put
    // back at the end for the tests that follow.
    const int saved = omp_get_max_threads();
    for (const auto &c : cases) {
        for (const int threads : {1, 4}) {
            omp_set_num_threads(threads);
            // The set is rebuilt for each thread count, so edits made to it in one round do not
            // reach the next.
            DataSet Z = knnSet(2200, 1000, c.nf, c.grid, static_cast<unsigned>(c.nf * 10 + c.k));
            // The value 3e38 is still a finite float, so it passes the finiteness check, but its
            // square overflows single precision.
            if (c.extreme) Z->sample[17].feat[3] = 3e38f;
            std::vector<int> labels[2];
            for (int run = 0; run < 2; run++) {
                vekKnnClassifier *knn = vekCreateKnnClassifier();
                knn->k = c.k;
                if (run == 1) knn->distanceFunction = everyPairL2;
                vekTrainKnnClassifier(knn, Z.get());
                // The labels are reset before each run; otherwise a second run that wrote nothing
                // would keep the first run's labels and seem to agree.
                for (int i = 1000; i < Z->nsamples; i++) Z->sample[i].label = -1;
                // A test vector that is not a number is refused before any vote, screened or not.
                if (c.extreme) {
                    // Sample 1500 lies in the middle of the test range, so the check on sample
                    // 1000 below shows that no earlier test sample was labelled before the
                    // refusal.
                    Z->sample[1500].feat[0] = std::numeric_limits<float>::quiet_NaN();
                    EXPECT_EQ(fatalOf([&] { vekPredictKnnClassifier(knn, Z.get()); }),
                              "vekPredictKnnClassifier: Sample 1500 has a non-finite value in feature 0");
                    EXPECT_EQ(Z->sample[1000].label, -1);
                    // This need not be the value the sample had before, but both runs predict with
                    // the same 10, so their labels stay comparable.
                    Z->sample[1500].feat[0] = 10.0f;
                }
                vekPredictKnnClassifier(knn, Z.get());
                labels[run] = labelsOf(Z.get());
                vekDestroyKnnClassifier(&knn);
            }
            EXPECT_EQ(labels[0], labels[1]) << "nf " << c.nf << " k " << c.k << " threads " << threads;
        }
    }
    omp_set_num_threads(saved);
}

// Labels may lie outside what nclasses announces and k may exceed the training set. The vote must
// follow the labels actually present and skip negative ones.
TEST(KnnClassifier, StaleCountsAndUnlabelledSamplesStayInBounds) {
    // True labels 4 and -1 with nclasses 1; k above the training size.
    DataSet Z = line({0.0f, 0.1f, 0.2f, 5.0f, 0.05f}, {4, 4, -1, 1, 0}, VEK_TRAIN);
    // The labels reach 4 while nclasses says 1, so a vote array sized by nclasses alone would be
    // overrun.
    Z->nclasses = 1;
    Z->sample[4].status = VEK_TEST;
    vekKnnClassifier *c = vekCreateKnnClassifier();
    c->k = 100;
    vekTrainKnnClassifier(c, Z.get());
    EXPECT_EQ(c->Z->nsamples, 4);
    vekPredictKnnClassifier(c, Z.get());
    EXPECT_EQ(Z->sample[4].label, 4); // two votes for 4, one for 1, none for -1
    // k is read at prediction, so it can change without training again. The samples at 0 and 0.1
    // are the nearest to 0.05 and both carry label 4, so either one gives the same answer.
    c->k = 1;
    vekPredictKnnClassifier(c, Z.get());
    EXPECT_EQ(Z->sample[4].label, 4);
    // Nearest alone is the unlabelled one: no vote, label 0.
    DataSet lone = line({0.0f, 9.0f}, {-1, 1});
    lone->sample[1].status = VEK_TEST;
    lone->sample[1].feat[0] = 0.1f;
    // Training the same classifier again replaces its set. Only the sample labelled -1 is left to
    // train on, and k is still 1.
    vekTrainKnnClassifier(c, lone.get());
    vekPredictKnnClassifier(c, lone.get());
    EXPECT_EQ(lone->sample[1].label, 0);
    vekDestroyKnnClassifier(&c);
}

// Covers the refusals of kNN training and prediction, and the one case that only warns: a set
// without training samples, which leaves the classifier as it was, trained or not.
TEST(KnnClassifier, Errors) {
    DataSet Z = blobs(12, 4);
    DataSet wide(vekCreateDataSet(3, 5));
    vekKnnClassifier *c = vekCreateKnnClassifier();
    EXPECT_EQ(fatalOf([&] { vekPredictKnnClassifier(c, Z.get()); }), "vekPredictKnnClassifier: Classifier is not trained");
    DataSet none = line({1.0f, 2.0f}, {1, 2}, VEK_TEST);
    EXPECT_EQ(stdoutOf([&] { vekTrainKnnClassifier(c, none.get()); }),
              "\nWarning in vekTrainKnnClassifier: \nThere are not train samples\n");
    // The warning does not end the call in an error, so the null set is what shows that the
    // classifier is still untrained.
    EXPECT_EQ(c->Z, nullptr);
    vekTrainKnnClassifier(c, Z.get());
    EXPECT_EQ(fatalOf([&] { vekPredictKnnClassifier(c, wide.get()); }), "vekPredictKnnClassifier: Feature vector mismatch");
    EXPECT_EQ(fatalOf([&] { vekPredictKnnClassifier(c, nullptr); }), "vekPredictKnnClassifier: Dataset is NULL");
    EXPECT_EQ(fatalOf([&] { vekTrainKnnClassifier(nullptr, Z.get()); }), "vekTrainKnnClassifier: KNN classifier is NULL");
    // Training again keeps the former copy when there is nothing to train on.
    const vekDataSet *kept = c->Z;
    stdoutOf([&] { vekTrainKnnClassifier(c, none.get()); });
    // Comparing the pointers shows that the former set itself was kept, not rebuilt with equal
    // content.
    EXPECT_EQ(c->Z, kept);
    vekDestroyKnnClassifier(&c);
}

// ---- OPF-SUP ----

TEST(OpfsupClassifier, OneClassGrowsFromNodeZero) {
    DataSet Z = line({3.0f, 0.0f, 1.0f, 7.0f}, {2, 2, 2, 2});
    vekOPFSUPClassifier *c = vekCreateOPFSUPClassifier();
    EXPECT_TRUE(c->recomputeTable);
    vekTrainOpfsup(c, Z.get());
    const vekCplGraph *g = c->graph;
    ASSERT_NE(g, nullptr);
    ASSERT_NE(c->distanceTable, nullptr);
    EXPECT_EQ(c->distanceTable->nrows, 4);
    EXPECT_EQ(c->prototypes, nullptr);
    EXPECT_EQ(g->node[0].pred, -1);
    EXPECT_EQ(g->pathval[0], 0.0f);
    // f-max costs from 3: 1 (via 2 at 2), 2 (at 2), 7 (at 4).
    EXPECT_EQ(std::vector<float>(g->pathval, g->pathval + 4), (std::vector<float>{0.0f, 2.0f, 2.0f, 4.0f}));
    EXPECT_EQ(labelsOf(Z.get()), (std::vector<int>{2, 2, 2, 2}));
    for (int i = 0; i < 4; i++) {
        // Training leaves the path lengths at 0 and sets no VEK_PROTOTYPE bit, even on the root.
        EXPECT_EQ(g->node[i].pathLength, 0);
        EXPECT_FALSE(Z->sample[i].status & VEK_PROTOTYPE);
    }
    EXPECT_EQ(Z->ngroups, 2);
    vekDestroyClassifierOpfsup(&c);
    EXPECT_EQ(c, nullptr);
}

// Trains OPF-SUP and the complete-graph classifier on identical sets and compares labels, roots
// and path costs, then the predictions for the test samples.
TEST(OpfsupClassifier, AgreesWithTheCompleteGraphOnSeparatedClasses) {
    DataSet Z = blobs(90, 5);
    // Both trainers write labels into the set they are given, so each needs its own copy of the
    // same samples.
    DataSet twin = blobs(90, 5);
    vekOPFSUPClassifier *c = vekCreateOPFSUPClassifier();
    vekTrainOpfsup(c, Z.get());
    vek::test::Graph g(vekCreateCplGraph(twin.get()));
    vekSupTrain(g.get());
    EXPECT_EQ(labelsOf(Z.get()), labelsOf(twin.get()));
    // Prototypes as the spanning tree finds them, without the mark.
    for (int i = 0; i < c->graph->nnodes; i++) {
        // Only being a root, a pred of -1, is compared, not the predecessor itself; the costs on
        // the next line must match exactly.
        EXPECT_EQ(c->graph->node[i].pred == -1, g->node[i].pred == -1) << i;
        EXPECT_EQ(c->graph->pathval[i], g->pathval[i]) << i;
        EXPECT_EQ(c->graph->node[i].pathLength, 0);
    }
    vekPredictOpfsup(c, Z.get());
    vekClassify(g.get(), twin.get());
    for (int i = 0; i < Z->nsamples; i++) {
        if (!(Z->sample[i].status & VEK_TEST)) continue;
        EXPECT_EQ(Z->sample[i].label, twin->sample[i].label);
        // Prediction only assigns labels here and does not mark errors in the status.
        EXPECT_FALSE(Z->sample[i].status & VEK_ERROR);
    }
    vekDestroyClassifierOpfsup(&c);
}

// With alternating classes on a line, each spanning-tree arc (0-1, 1-2, 2-3) joins two classes, so
// every sample is a prototype with cost 0 and prediction comes down to the nearest training
// sample.
TEST(OpfsupClassifier, ConquestCrossesClasses) {
    // Class 2 at 0.5 sits between two class-1 samples; the table decides, not the classes.
    DataSet Z = line({0.0f, 0.5f, 1.0f, 10.0f}, {1, 2, 1, 2});
    vekOPFSUPClassifier *c = vekCreateOPFSUPClassifier();
    vekTrainOpfsup(c, Z.get());
    // Prototypes 0, 1 (arc 0-1) and 2 (arc 1-2) and 3 (arc 2-3); every node is a root.
    for (int i = 0; i < 4; i++) EXPECT_EQ(c->graph->pathval[i], 0.0f);
    DataSet test = line({0.6f, 9.0f, 0.9f}, {0, 0, 0}, VEK_TEST);
    vekPredictOpfsup(c, test.get());
    // 0.6 is nearest to 0.5 (class 2), 9 to 10 (class 2) and 0.9 to 1 (class 1).
    EXPECT_EQ(labelsOf(test.get()), (std::vector<int>{2, 2, 1}));
    vekDestroyClassifierOpfsup(&c);
}

// A data set may come without an arc-weight function; training and prediction must then both still
// work and recover the true labels, on the training samples as well as the test ones.
TEST(OpfsupClassifier, WithoutDistanceFunctionPredictsByTheEuclideanTable) {
    DataSet Z = blobs(30, 6);
    Z->vekArcWeight = nullptr;
    vekOPFSUPClassifier *c = vekCreateOPFSUPClassifier();
    vekTrainOpfsup(c, Z.get());
    vekPredictOpfsup(c, Z.get());
    for (int i = 0; i < Z->nsamples; i++) EXPECT_EQ(Z->sample[i].label, Z->sample[i].truelabel) << i;
    vekDestroyClassifierOpfsup(&c);
}

// Covers the refusals of OPF-SUP training and prediction, the warning for a set without training
// samples, and the destruction of empty classifiers.
TEST(OpfsupClassifier, Errors) {
    DataSet Z = blobs(12, 7);
    DataSet wide(vekCreateDataSet(3, 5));
    vekOPFSUPClassifier *c = vekCreateOPFSUPClassifier();
    EXPECT_EQ(fatalOf([&] { vekPredictOpfsup(c, Z.get()); }), "vekPredictOpfsup: Classifier is not trained");
    EXPECT_EQ(fatalOf([&] { vekTrainOpfsup(c, nullptr); }), "vekTrainOpfsup: Dataset is empty");
    DataSet none = line({1.0f, 2.0f}, {1, 2}, VEK_TEST);
    // The stored count claims five training samples while no status agrees. Training recounts from
    // the statuses, which is why the field reads 0 afterwards.
    none->ntrainsamples = 5;
    EXPECT_EQ(stdoutOf([&] { vekTrainOpfsup(c, none.get()); }),
              "\nWarning in vekCreateCplGraph: \nNo samples for training\n");
    EXPECT_EQ(none->ntrainsamples, 0);
    EXPECT_EQ(c->graph, nullptr);
    vekTrainOpfsup(c, Z.get());
    EXPECT_EQ(fatalOf([&] { vekPredictOpfsup(c, wide.get()); }),
              "vekClassify: Train. and Test. Datasets with different Number of Feats: 2 != 5");
    vekDestroyClassifierOpfsup(&c);
    // A zero-filled block stands for a classifier whose members were never set; destroying it must
    // cope with every pointer being null.
    vekOPFSUPClassifier *zero = static_cast<vekOPFSUPClassifier *>(std::calloc(1, sizeof(vekOPFSUPClassifier)));
    vekDestroyClassifierOpfsup(&zero);
    vekDestroyClassifierOpfsup(nullptr);
}

// ---- Random ----

TEST(RandomClassifier, ReplaysTheCLibraryGenerator) {
    DataSet Z = line({0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 2, 3, 3, 3, 0, 2});
    // Samples 4 to 6 carry both bits, so they count in training and are also predicted; sample 7
    // is test only.
    for (int i = 4; i < 8; i++) Z->sample[i].status = VEK_TEST | VEK_TRAIN;
    Z->sample[7].status = VEK_TEST;
    vekRandomClassifier *c = vekCreateRandomClassifier();
    vekTrainRandomClassifier(c, Z.get());
    ASSERT_EQ(c->nclasses, 3);
    // Training samples 0..6: classes 1, 1, 2, 3, 3, 3 (label 0 not counted).
    const double total = 6.0 + 1e-8;
    // The small term in the total keeps the division defined when no label counts, and makes the
    // probabilities add up to slightly less than 1.
    EXPECT_EQ(c->probabilities[0], 2.0 / total);
    EXPECT_EQ(c->probabilities[2], 3.0 / total);
    vekRandomSeed(42);
    vekPredictRandomClassifier(c, Z.get());
    std::srand(42);
    for (int i = 4; i < 8; i++) {
        // Where RAND_MAX is 2147483647, dividing by 2147483648 gives a value from 0 up to but not
        // including 1.
        const double r = std::rand() / 2147483648.0;
        double cum = 0.0;
        // The last class is the fallback for a draw that the accumulated probabilities never
        // exceed, which is possible because their sum stays just below 1.
        int expected = 3;
        for (int k = 0; k < 3; k++) {
            cum += c->probabilities[k];
            // The comparison is strict. With probabilities of about 1/3, 1/6 and 1/2, a draw of
            // 0.4 passes the first sum, 0.333, and stops at the second, 0.5, giving class 2.
            if (cum > r) {
                expected = k + 1;
                break;
            }
        }
        EXPECT_EQ(Z->sample[i].label, expected) << i;
    }
    EXPECT_EQ(Z->sample[0].label, 0);
    vekDestroyRandomClassifier(&c);
}

// With all probabilities 0 no sum exceeds a draw, so the fallback to the last class decides, which
// is 2 for the first set. The result is therefore the same whatever the generator's state, and no
// seed is needed.
TEST(RandomClassifier, DegenerateTrainingSets) {
    // All true labels 0: probabilities 0, the last class; one class: always 1; untrained: 1.
    DataSet zeros = line({0, 0, 0}, {0, 0, 0}, VEK_TRAIN | VEK_TEST);
    zeros->nclasses = 2;
    DataSet one = line({0, 0, 0}, {1, 1, 1}, VEK_TRAIN | VEK_TEST);
    const struct {
        vekDataSet *Z;
        bool train;
        int label;
    } cases[] = {{zeros.get(), true, 2}, {one.get(), true, 1}, {one.get(), false, 1}};
    for (const auto &k : cases) {
        vekRandomClassifier *c = vekCreateRandomClassifier();
        if (k.train) vekTrainRandomClassifier(c, k.Z);
        vekPredictRandomClassifier(c, k.Z);
        for (int i = 0; i < k.Z->nsamples; i++) EXPECT_EQ(k.Z->sample[i].label, k.label);
        vekDestroyRandomClassifier(&c);
    }
    // nclasses 0 is counted from the data set.
    DataSet counted = line({0, 0}, {4, 1});
    counted->nclasses = 0;
    vekRandomClassifier *c = vekCreateRandomClassifier();
    vekTrainRandomClassifier(c, counted.get());
    // The labels 4 and 1 give 4 classes: the highest label counts, not the two distinct values.
    EXPECT_EQ(c->nclasses, 4);
    vekDestroyRandomClassifier(&c);
}

// ---- SVM ----

TEST(SvmClassifier, IsTheLinearOneVersusOneMachine) {
    vekSVM *svm = vekCreateSVMClassifier();
    EXPECT_EQ(svm->multiClass, 0);
    EXPECT_EQ(svm->params->gamma, 1.0);
    EXPECT_EQ(svm->params->C, 1.0);
    EXPECT_EQ(svm->params->eps, 1e-5);
    // A spread of 1.2 against centres 5 apart puts samples near the class borders, so equal labels
    // say more than they would on the tight default clusters.
    DataSet Z = blobs(60, 8, 1.2f);
    DataSet twin = blobs(60, 8, 1.2f);
    vekSVMTrain(svm, Z.get());
    vekSVMClassify(svm, Z.get(), VEK_TEST);
    vekSVM *ref = vekCreateSVM(0, 0, 1.0, 0.0);
    vekSVMTrain(ref, twin.get());
    vekSVMClassify(ref, twin.get(), VEK_TEST);
    EXPECT_EQ(labelsOf(Z.get()), labelsOf(twin.get()));
    vekDestroySVMClassifier(&svm);
    // The two destroy functions differ: vekDestroySVMClassifier takes the address of the pointer,
    // vekDestroySVM the pointer itself.
    vekDestroySVM(ref);
}

} // namespace

} // namespace generic_classifier
