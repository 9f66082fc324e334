// The SVM front end: machines and their parameters, one-versus-all class order and orientation,
// hyperplanes against libsvm's own decision values (also when training samples are interleaved
// with others), probability weights, kernelized data sets, the model file (round trips, exact
// reals, malformed files) and the errors. Agreement with libsvm run by itself, and with scikit-learn,
// is checked in tests/python/classification/test_svm.py.
#include <libsvm/svm.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dataset/dataset_helpers.hpp"
#include "vekDict.h"
#include "vekFile.h"
#include "vekSVM.h"
#include "core/file_helpers.hpp"
#include "vek_test.hpp"

namespace svm_classifiers {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::stdoutOf;

// Frees the machine itself. The tests still release data sets and other results on their own,
// because a machine merely points at the set it was given.
struct SVMDeleter {
    void operator()(vekSVM *s) const noexcept { vekDestroySVM(s); }
};
using SVM = std::unique_ptr<vekSVM, SVMDeleter>;

// The library call takes the address of the pointer. Here that is the address of the deleter's own
// parameter, so whatever the call writes there touches a copy and not the unique_ptr.
struct HyperplaneDeleter {
    void operator()(vekSVMHyperplane *h) const noexcept { vekDestroySVMHyperplane(&h); }
};
using Hyperplane = std::unique_ptr<vekSVMHyperplane, HyperplaneDeleter>;

struct MatrixDeleter {
    void operator()(vekMatrix *M) const noexcept { vekDestroyMatrix(&M); }
};
using Matrix = std::unique_ptr<vekMatrix, MatrixDeleter>;

// Gaussian blobs in d dimensions, one centre per entry of `labels` (its class), `per` samples each,
// listed centre after centre or interleaved; every sample VEK_TRAIN.
DataSet blobs(const std::vector<int> &labels, int per, int d, unsigned seed, float spread = 0.6f) {
    // The fixed seed makes a data set repeatable from run to run, so two calls with the same
    // arguments give the same samples bit for bit. Draws are taken sample by sample and feature by
    // feature, so changing `d` or the loop order changes the values after the first draws.
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, spread);
    const int k = static_cast<int>(labels.size());
    DataSet Z(vekCreateDataSet(k * per, d));
    for (int i = 0; i < k * per; i++) {
        // Sample i belongs to centre i % k, so neighbouring samples come from different centres.
        // Labels {3, 1, 2} give true labels 3, 1, 2, 3, 1, 2 and so on, which fixes the order in
        // which training first meets the classes.
        const int c = i % k;
        // The cosine spreads the centres without a table. For feature 0, centres 0, 1 and 2 lie at
        // 2.5, about -1.04 and about -1.63, and the noise is added on top.
        for (int f = 0; f < d; f++) Z->sample[i].feat[f] = 2.5f * std::cos(2.0f * c + f) + noise(gen);
        Z->sample[i].truelabel = labels[c];
        Z->sample[i].status = VEK_TRAIN;
    }
    Z->ntrainsamples = Z->nsamples;
    // The class count is raised to the largest label, not to the number of distinct ones, so the
    // labels passed in should run from 1 to k without gaps. Their order is free.
    for (int l : labels) Z->nclasses = std::max(Z->nclasses, l);
    return Z;
}

// One node more than there are features leaves room for the entry with index -1 that libsvm needs
// to find the end of a sample. Without it, prediction would run past the vector.
std::vector<svm_node> nodesOf(const vekSample &s, int nfeats) {
    std::vector<svm_node> x(static_cast<std::size_t>(nfeats) + 1);
    vekSampleToSvmSample(x.data(), 0, nfeats, false, &s);
    return x;
}

// Model j's first decision value, oriented for its class.
double oriented(const svm_model *m, const vekSample &s, int nfeats) {
    // libsvm writes nr_class * (nr_class - 1) / 2 values, which is 1 for two classes and 0 for
    // one. The extra element keeps dec[0] readable, with value 0, when nothing is written.
    std::vector<double> dec(static_cast<std::size_t>(m->nr_class * (m->nr_class - 1) / 2) + 1);
    const auto x = nodesOf(s, nfeats);
    svm_predict_values(m, x.data(), dec.data());
    // libsvm's value is positive for the class in label[0]. As the labels of a one-versus-all
    // model are +1 and -1, multiplying by label[0] makes a positive result mean the model's own
    // class, whichever label libsvm lists first.
    return m->label[0] * dec[0];
}

// Products are summed in double, so the reference value adds less rounding error than the float
// results it is compared with.
double dot(const float *w, const float *x, int n) {
    double s = 0;
    for (int i = 0; i < n; i++) s += static_cast<double>(w[i]) * x[i];
    return s;
}

// A private temporary directory, removed with what it holds.
using Scratch = vek::test::ScratchDir;
using vek::test::readFile;
using vek::test::writeFile;

// ---- Machines ---------------------------------------------------------------------------------------

TEST(SVM, DefaultParametersAndConstructors) {
    svm_parameter *p = vekDefaultLibSVMParams();
    EXPECT_EQ(p->svm_type, C_SVC);
    EXPECT_EQ(p->kernel_type, RBF);
    EXPECT_EQ(p->degree, 3);
    EXPECT_EQ(p->cache_size, 100.0);
    EXPECT_EQ(p->eps, 1e-5);
    EXPECT_EQ(p->C, 1.0);
    EXPECT_EQ(p->nu, 0.5);
    EXPECT_EQ(p->p, 0.1);
    EXPECT_EQ(p->shrinking, 1);
    EXPECT_EQ(p->probability, 0);
    EXPECT_EQ(p->weight, nullptr);
    // svm_destroy_param frees the weight arrays inside the structure but not the structure, so the
    // block needs its own free afterwards.
    svm_destroy_param(p);
    std::free(p);

    struct Case {
        vekSVM *svm;
        int kernel;
        double C, gamma;
    };
    // The machines are built as raw pointers in the table, and the loop below takes ownership of
    // each one. In vekCreateSVM the first argument selects the kernel: 1 gives RBF and 2 gives
    // precomputed. The gamma of 0.5 passed with a precomputed kernel is dropped and reads back as
    // 0.
    const Case cases[] = {{vekCreateSVC(2.0), RBF, 2.0, 0.0},
                          {vekCreateLinearSVC(3.0), LINEAR, 3.0, 0.0},
                          {vekCreateRBFSVC(4.0, 0.25), RBF, 4.0, 0.25},
                          {vekCreatePreCompSVC(5.0), PRECOMPUTED, 5.0, 0.0},
                          {vekCreateSVM(1, 0, 6.0, 0.5), RBF, 6.0, 0.5},
                          {vekCreateSVM(2, 1, 7.0, 0.5), PRECOMPUTED, 7.0, 0.0}};
    for (const Case &c : cases) {
        SVM svm(c.svm);
        EXPECT_EQ(svm->params->kernel_type, c.kernel);
        EXPECT_EQ(svm->params->C, c.C);
        EXPECT_EQ(svm->params->gamma, c.gamma);
        EXPECT_EQ(svm->nmodels, 0);
        EXPECT_EQ(svm->problem, nullptr);
        EXPECT_EQ(svm->Z, nullptr);
    }
    // The second argument of vekCreateSVM lands in multiClass, where 0 means one-versus-one and 1
    // means one-versus-all. vekCreateLinearSVC takes no such argument and gives one-versus-all.
    EXPECT_EQ(SVM(vekCreateSVM(2, 0, 1.0, 0.5))->multiClass, 0);
    EXPECT_EQ(SVM(vekCreateLinearSVC(1.0))->multiClass, 1);

    // stdoutOf returns the printed text, so the machine has to leave the lambda through this
    // captured pointer. An unknown kernel number such as 7 is not fatal: it prints a warning and
    // falls back to a linear machine that still honours the multiClass argument.
    vekSVM *warned = nullptr;
    const std::string out = stdoutOf([&] { warned = vekCreateSVM(7, 0, 1.0, 0.5); });
    SVM w(warned);
    EXPECT_NE(out.find("Invalid kernel type. Creating linear SVM."), std::string::npos);
    EXPECT_EQ(w->params->kernel_type, LINEAR);
    EXPECT_EQ(w->multiClass, 0);

    // Destruction has to accept a null machine and one whose bytes are all zero. The model file
    // tests below start from such zeroed machines and may destroy them after a refused read.
    vekDestroySVM(nullptr);
    vekSVM *zero = static_cast<vekSVM *>(std::calloc(1, sizeof(vekSVM)));
    vekDestroySVM(zero);
    vekSVM *null = nullptr;
    vekDestroySVMClassifier(&null);
    vekDestroySVMClassifier(nullptr);
    // The Classifier variant takes the address of the caller's pointer and must leave it null,
    // which the plain vekDestroySVM cannot do.
    vekSVM *one = vekCreateLinearSVC(1.0);
    vekDestroySVMClassifier(&one);
    EXPECT_EQ(one, nullptr);
}

// Kernel names are matched with their exact case: "RBF" and "linear" are accepted while "rbf" and
// "Linear" give a null machine rather than a fatal error.
TEST(SVM, MachinesFromDictionaries) {
    struct Case {
        const char *kernel;
        int expected; // kernel type, or -1 for no machine
    };
    for (const Case c : {Case{"RBF", RBF}, Case{"linear", LINEAR}, Case{"precomputed", PRECOMPUTED}, Case{"rbf", -1},
                         Case{"Linear", -1}}) {
        vekDict *d = vekCreateDict();
        d->owns_elements = true;
        vekInsertKeyValIntoDict(vekInitStrGVal("kernel"), vekInitStrGVal(c.kernel), d);
        vekInsertKeyValIntoDict(vekInitStrGVal("C"), vekInitDblGVal(10.0), d);
        // The same sigma is offered to each kernel. An RBF machine takes it unchanged as gamma, so
        // 0.125 stays 0.125 and is not squared or inverted, while the linear and precomputed
        // machines keep gamma 0.
        vekInsertKeyValIntoDict(vekInitStrGVal("sigma"), vekInitDblGVal(0.125), d);
        SVM svm(vekCreateSVMFromDict(d));
        if (c.expected < 0) {
            EXPECT_EQ(svm, nullptr) << c.kernel;
        } else {
            ASSERT_NE(svm, nullptr) << c.kernel;
            EXPECT_EQ(svm->params->kernel_type, c.expected);
            EXPECT_EQ(svm->params->C, 10.0);
            EXPECT_EQ(svm->params->gamma, c.expected == RBF ? 0.125 : 0.0);
        }
        vekDestroyDict(&d);
    }
}

// ---- One-versus-all ---------------------------------------------------------------------------------

TEST(SVM, OneVersusAllNumbersClassesByFirstAppearanceAndOrientsEveryModel) {
    // The 36 samples start with classes 3, 1, 2, 3. Exchanging samples 2 and 3 makes class 3
    // appear twice before class 2, so numbering by first appearance must skip a repeated class.
    DataSet Z = blobs({3, 1, 2}, 12, 2, 1);
    // Training order begins 3, 1, 3, 2: class values [3, 1, 2].
    std::swap(Z->sample[2].truelabel, Z->sample[3].truelabel);
    // The features move together with the labels. Exchanging labels alone would leave two samples
    // inside the wrong blob and change the problem instead of just its order.
    std::swap(Z->sample[2].feat[0], Z->sample[3].feat[0]);
    std::swap(Z->sample[2].feat[1], Z->sample[3].feat[1]);
    SVM svm(vekCreateLinearSVC(1.0));
    vekSVMTrain(svm.get(), Z.get());
    ASSERT_EQ(svm->nmodels, 3);
    EXPECT_EQ(std::vector<double>(svm->truelabel, svm->truelabel + 3), (std::vector<double>{3, 1, 2}));
    EXPECT_EQ(svm->Z, Z.get());
    EXPECT_EQ(svm->multiClass, 1);
    // For models 1 and 2 the first training sample, of class 3, is on the negative side. A
    // label[0] of +1 therefore does not follow from the sample order, and the scores rely on it.
    for (int j = 0; j < 3; j++) EXPECT_EQ(svm->model[j]->label[0], 1) << "libsvm puts the +1 class first";

    // The marks are replaced, so no sample is marked VEK_TRAIN any more. Scoring still has to find
    // the support vectors in the data set that the machine points at.
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status = VEK_TEST;
    vekMatrix *raw = nullptr;
    vekSVMLinearClassifyOVA(svm.get(), Z.get(), VEK_TEST, &raw);
    Matrix scores(raw);
    ASSERT_EQ(scores->nrows, Z->nsamples);
    ASSERT_EQ(scores->ncols, 3);
    // Labels are copied out now because the second classification below writes into the same
    // samples.
    const std::vector<int> linear = [&] {
        std::vector<int> out;
        for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].label);
        return out;
    }();
    int correct = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        // The tolerance scales with the largest of the three scores of a sample, not with the
        // score being compared. A score near zero comes from large terms cancelling, so its own
        // size says little about its rounding error. With scores 2, -1 and 0.001 each may be off
        // by 2e-5.
        double o[3], largest = 0;
        for (int j = 0; j < 3; j++) {
            o[j] = oriented(svm->model[j], Z->sample[i], 2);
            largest = std::max(largest, std::fabs(o[j]));
        }
        for (int j = 0; j < 3; j++) EXPECT_NEAR(scores->val[i * 3 + j], o[j], 1e-5 * largest);
        // max_element returns the first of equal maxima, so a tie goes to the lowest model index
        // and thus to the class met first in training.
        const int best = static_cast<int>(std::max_element(o, o + 3) - o);
        EXPECT_EQ(linear[i], static_cast<int>(svm->truelabel[best]));
        EXPECT_FLOAT_EQ(Z->sample[i].weight, scores->val[i * 3 + best]);
        correct += linear[i] == Z->sample[i].truelabel;
    }
    // With 36 samples the bound is 36 * 8 / 10 = 28 in integer arithmetic. It checks that the
    // scores separate the blobs at all, since the comparisons above would also hold for badly
    // trained models.
    EXPECT_GE(correct, Z->nsamples * 8 / 10);

    // Through libsvm: the same labels, weight 1 - exp(-|best|).
    vekSVMClassifyOVA(svm.get(), Z.get(), VEK_TEST);
    for (int i = 0; i < Z->nsamples; i++) {
        EXPECT_EQ(Z->sample[i].label, linear[i]);
        // Starting from minus infinity keeps a negative best score when every model rejects the
        // sample. The absolute value is taken afterwards, so a best score of -0.5 gives weight 1 -
        // exp(-0.5), about 0.39, and a best score of 2 gives about 0.86.
        double best = -HUGE_VAL;
        for (int j = 0; j < 3; j++) best = std::max(best, oriented(svm->model[j], Z->sample[i], 2));
        EXPECT_NEAR(Z->sample[i].weight, 1.0 - std::exp(-std::fabs(best)), 1e-6);
    }
}

// With two classes a single model is trained, as the second would be its mirror image. Slot 1
// stays null although nmodels is 2, so code that walks the slots must test for null and read an
// empty slot 1 as the negation of slot 0.
TEST(SVM, TwoClassOneVersusAllServesTheSecondClassByNegation) {
    DataSet Z = blobs({2, 1}, 10, 3, 2);
    SVM svm(vekCreateLinearSVC(1.0));
    vekSVMTrainOVA(svm.get(), Z.get(), Z.get());
    ASSERT_EQ(svm->nmodels, 2);
    EXPECT_NE(svm->model[0], nullptr);
    EXPECT_EQ(svm->model[1], nullptr);
    EXPECT_EQ(svm->truelabel[0], 2.0);
    EXPECT_EQ(svm->truelabel[1], 1.0);

    vekMatrix *raw = nullptr;
    // The test mark is added to the training mark instead of replacing it, so the set still
    // describes its training samples when the hyperplanes are taken from it below.
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status |= VEK_TEST;
    vekSVMLinearClassifyOVA(svm.get(), Z.get(), VEK_TEST, &raw);
    Matrix scores(raw);
    for (int i = 0; i < Z->nsamples; i++) {
        // Equality is exact because the second column is the first with its sign changed, not a
        // separately computed score.
        EXPECT_EQ(scores->val[2 * i + 1], -scores->val[2 * i]);
        // A score of exactly 0 goes to class 2, the one in slot 0, which agrees with taking the
        // first of equal maxima.
        EXPECT_EQ(Z->sample[i].label, scores->val[2 * i] >= 0 ? 2 : 1);
    }

    // Slot 1: model 0's hyperplane negated, and its support vectors.
    Hyperplane h0(vekSVMGetNormalHyperplane(svm.get(), 0, Z.get()));
    Hyperplane h1(vekSVMGetNormalHyperplane(svm.get(), 1, Z.get()));
    for (int f = 0; f < 3; f++) EXPECT_EQ(h1->feat[f], -h0->feat[f]);
    EXPECT_EQ(h1->bias, -h0->bias);
    // Unlike vekSVMGetNormalHyperplane for slot 1, the array form gives model 0's hyperplane in
    // its own orientation in both entries. A caller that wants the second class's direction must
    // change the sign. The entries are destroyed one by one, and the array is freed separately.
    vekSVMHyperplane **all = vekSVMGetAllNormalHyperplanes(svm.get(), Z.get());
    for (int j = 0; j < 2; j++) {
        EXPECT_EQ(std::vector<float>(all[j]->feat, all[j]->feat + 3), std::vector<float>(h0->feat, h0->feat + 3));
        vekDestroySVMHyperplane(&all[j]);
    }
    std::free(all);
    int n0 = 0, n1 = 0;
    int *i0 = vekExtractSupportVectorIndices(svm.get(), 0, &n0);
    int *i1 = vekExtractSupportVectorIndices(svm.get(), 1, &n1);
    EXPECT_EQ(std::vector<int>(i0, i0 + n0), std::vector<int>(i1, i1 + n1));
    EXPECT_EQ(n0, svm->model[0]->l);
    // libsvm counts training samples from 1 and the library counts from 0, so a stored index of 4
    // comes back as 3.
    for (int s = 0; s < n0; s++) EXPECT_EQ(i0[s], svm->model[0]->sv_indices[s] - 1);
    std::free(i0);
    std::free(i1);
    int *counts = nullptr;
    // Both slots get their own index list even though they share one model, so the caller frees
    // two lists, the array of lists and the counts.
    int **every = vekExtractAllSupportVectorIndices(svm.get(), &counts);
    EXPECT_EQ(counts[0], n0);
    EXPECT_EQ(counts[1], n0);
    std::free(every[0]);
    std::free(every[1]);
    std::free(every);
    std::free(counts);

    // Another empty slot is not a model.
    vekDestroyModel(svm.get(), 0);
    // Destroying a model also clears its class value. With slot 0 empty there is nothing left for
    // slot 1 to negate, so asking for either class has to end in an error.
    EXPECT_EQ(svm->truelabel[0], 0.0);
    EXPECT_EQ(fatalOf([&] { vekSVMGetNormalHyperplane(svm.get(), 1, Z.get()); }),
              "vekSVMGetNormalHyperplane: SVM not trained yet");
    EXPECT_EQ(fatalOf([&] { vekSVMLinearClassifyOVA(svm.get(), Z.get(), VEK_TEST, nullptr); }),
              "vekSVMLinearClassifyOVA: SVM not trained yet");
}

// A support vector index counts training samples, not positions in the data set. Here training
// sample i sits at position 2 * i + 1, so training sample 3 is sample 7, and using 3 directly
// would pick another point.
TEST(SVM, HyperplanesFindTrainingSamplesAmongOthers) {
    // The same training samples alone, and interleaved with test samples far from them.
    DataSet alone = blobs({1, 2, 3}, 8, 4, 3);
    DataSet mixed(vekCreateDataSet(2 * alone->nsamples, 4));
    for (int i = 0; i < alone->nsamples; i++) {
        vekSample &t = mixed->sample[2 * i + 1], &o = mixed->sample[2 * i];
        for (int f = 0; f < 4; f++) {
            t.feat[f] = alone->sample[i].feat[f];
            // These points lie near 40 while the training values stay within a few units of 0, so
            // a single wrong lookup shifts the hyperplane far beyond rounding.
            o.feat[f] = 40.0f + i + f;
        }
        t.truelabel = alone->sample[i].truelabel;
        t.status = VEK_TRAIN;
        o.truelabel = 1;
        o.status = VEK_TEST;
    }
    // ntrainsamples has to equal the number of VEK_TRAIN marks, here 24 of 48 samples. Training
    // refuses a set in which the two disagree.
    mixed->ntrainsamples = alone->nsamples;
    mixed->nclasses = 3;
    SVM a(vekCreateLinearSVC(1.0)), b(vekCreateLinearSVC(1.0));
    vekSVMTrain(a.get(), alone.get());
    vekSVMTrain(b.get(), mixed.get());
    // Both machines see the same training samples in the same order, so the hyperplanes are
    // compared exactly and not within a tolerance.
    for (int j = 0; j < 3; j++) {
        Hyperplane ha(vekSVMGetNormalHyperplane(a.get(), j, alone.get()));
        Hyperplane hb(vekSVMGetNormalHyperplane(b.get(), j, mixed.get()));
        EXPECT_EQ(std::vector<float>(ha->feat, ha->feat + 4), std::vector<float>(hb->feat, hb->feat + 4));
        EXPECT_EQ(ha->bias, hb->bias);
        // w . x - b is libsvm's oriented decision value.
        float bias = 0;
        // The sample comes back by value with the bias in a separate output. It has no projection,
        // class or status, and its feature array belongs to the caller, who frees it below.
        vekSample s = vekSVMGetNormalHyperplaneAsSample(b.get(), j, mixed.get(), &bias);
        EXPECT_EQ(bias, hb->bias);
        EXPECT_EQ(s.truelabel, 0);
        EXPECT_EQ(s.status, 0u);
        EXPECT_EQ(s.projection, nullptr);
        for (int i = 0; i < alone->nsamples; i++) {
            const double o = oriented(a->model[j], alone->sample[i], 4);
            // The direction comes from the machine trained on the mixed set and the decision value
            // from the one trained on the plain set, so the check also ties the two together. The
            // 1 in the tolerance keeps it usable for values near 0.
            EXPECT_NEAR(dot(s.feat, alone->sample[i].feat, 4) - bias, o, 1e-4 * (1 + std::fabs(o)));
        }
        std::free(s.feat);
    }
    // A kept data set that cannot hold the training samples is refused, not read past.
    DataSet small = blobs({1, 2, 3}, 2, 4, 3);
    // The small set has 6 samples while the machine was trained on 24, so a support vector
    // numbered beyond 6 has no counterpart. The start of the message is enough here, because which
    // vector is reported depends on the training result.
    const std::string err = fatalOf([&] { vekSVMGetNormalHyperplane(b.get(), 0, small.get()); });
    EXPECT_NE(err.find("vekSVMGetNormalHyperplane: Support vector"), std::string::npos) << err;
}

// A single class leaves libsvm without a pair to separate, so the model yields no decision value.
// Classification must still give the one known label, with weight 0 and no errors.
TEST(SVM, OneClassHasNoDecisionFunction) {
    DataSet Z = blobs({1}, 6, 2, 4);
    SVM svm(vekCreateLinearSVC(1.0));
    vekSVMTrain(svm.get(), Z.get());
    ASSERT_EQ(svm->nmodels, 1);
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status = VEK_TEST;
    // A nonzero weight is planted first, so that the 0 found afterwards proves the classifier
    // wrote it.
    Z->sample[0].weight = 5.0f;
    EXPECT_EQ(vekSVMClassify(svm.get(), Z.get(), VEK_TEST), 0);
    EXPECT_EQ(Z->sample[0].label, 1);
    EXPECT_EQ(Z->sample[0].weight, 0.0f);
    // This changes the machine's parameter and leaves the trained model as it is, so the same
    // one-class model is scored again under a nonlinear setting.
    svm->params->kernel_type = RBF;
    Z->sample[0].weight = 5.0f;
    EXPECT_EQ(vekSVMClassifyOVA(svm.get(), Z.get(), VEK_TEST), 0);
    EXPECT_EQ(Z->sample[0].weight, 0.0f);
    // The kernel is set back because the hyperplane call refuses nonlinear machines with another
    // message, which would hide the one expected here.
    svm->params->kernel_type = LINEAR;
    EXPECT_NE(fatalOf([&] { vekSVMGetNormalHyperplane(svm.get(), 0, Z.get()); }).find("no decision function"),
              std::string::npos);
}

// ---- One-versus-one ---------------------------------------------------------------------------------

TEST(SVM, OneVersusOneLeavesWeightsAndProbabilitiesFollowThePredictedClass) {
    // Classes first met as 2, 1, 3: libsvm lists its estimates in that order.
    DataSet Z = blobs({2, 1, 3}, 15, 2, 5);
    SVM svm(vekCreateRBFSVC(1.0, 0.5));
    // One-versus-one hands the whole problem to libsvm as one model. The class values then live in
    // that model's label array, and the machine's truelabel stays null.
    svm->multiClass = 0;
    svm->params->probability = 1;
    // libsvm shuffles with rand() in the cross-validation behind its probability estimates, so
    // seeding it makes the training repeatable.
    std::srand(7);
    vekSVMTrain(svm.get(), Z.get());
    ASSERT_EQ(svm->nmodels, 1);
    EXPECT_EQ(svm->truelabel, nullptr);
    EXPECT_EQ(svm->model[0]->label[0], 2);
    for (int i = 0; i < Z->nsamples; i++) {
        // Only the odd samples are marked for testing. The planted label -7 and weight -1 show
        // which samples and which fields a call has written.
        Z->sample[i].status = i % 2 ? VEK_TEST : VEK_TRAIN;
        Z->sample[i].weight = -1.0f;
        Z->sample[i].label = -7;
    }
    vekSVMClassify(svm.get(), Z.get(), VEK_TEST);
    for (int i = 0; i < Z->nsamples; i++) {
        if (i % 2 == 0) {
            EXPECT_EQ(Z->sample[i].label, -7);
            continue;
        }
        double est[3];
        const auto x = nodesOf(Z->sample[i], 2);
        const int label = static_cast<int>(svm_predict_probability(svm->model[0], x.data(), est));
        EXPECT_EQ(Z->sample[i].label, label);
        // Estimates are ordered like the model's label array, not by class value. With labels [2,
        // 1, 3] a predicted class 1 has its estimate at position 1, so indexing by label - 1 would
        // read the estimate of class 2.
        const int at = static_cast<int>(std::find(svm->model[0]->label, svm->model[0]->label + 3, label) -
                                        svm->model[0]->label);
        EXPECT_FLOAT_EQ(Z->sample[i].weight, static_cast<float>(est[at]));
    }
    // Clearing the flag on the machine sends the same model through plain prediction, with no
    // retraining. That path writes labels but must leave the weights at -1.
    svm->params->probability = 0;
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].weight = -1.0f;
    const int errors = vekSVMClassify(svm.get(), Z.get(), VEK_TEST);
    // The call returns the number of wrongly labelled test samples. The loop recounts them over
    // the odd samples, which are the ones marked VEK_TEST.
    int expected = 0;
    for (int i = 1; i < Z->nsamples; i += 2) {
        EXPECT_EQ(Z->sample[i].weight, -1.0f);
        EXPECT_EQ(Z->sample[i].label, static_cast<int>(svm_predict(svm->model[0], nodesOf(Z->sample[i], 2).data())));
        expected += Z->sample[i].label != Z->sample[i].truelabel;
    }
    EXPECT_EQ(errors, expected);
}

TEST(SVM, ClassificationDoesNotDependOnTheThreadCount) {
    // The noise of 2.5 is as large as the amplitude of the centres, so the classes overlap. The
    // 1200 samples then leave enough support vectors and close decisions for a dependence on
    // threads to show.
    DataSet Z = blobs({1, 2, 3, 4}, 300, 16, 6, 2.5f);
    // Every third sample is for training. As 3 and 4 share no factor, samples 0, 3, 6 and 9 fall
    // in classes 1, 4, 3 and 2, so the four classes are all represented.
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status = i % 3 == 0 ? VEK_TRAIN : VEK_TEST;
    // This rounds 1200 / 3 up, giving 400, which matches the marks at i = 0, 3, 6 and so on.
    Z->ntrainsamples = (Z->nsamples + 2) / 3;
    SVM ova(vekCreateRBFSVC(1.0, 0.1)), ovo(vekCreateRBFSVC(1.0, 0.1)), serial(vekCreateRBFSVC(1.0, 0.1));
    ovo->multiClass = 0;
    // The thread count is a setting of the whole process, so it is put back after use to keep
    // later tests from inheriting 1 or 4.
    const int saved = omp_get_max_threads();
    // One-versus-all models train in parallel: the same models as one after the other.
    omp_set_num_threads(4);
    vekSVMTrain(ova.get(), Z.get());
    omp_set_num_threads(1);
    vekSVMTrain(serial.get(), Z.get());
    omp_set_num_threads(saved);
    for (int j = 0; j < 4; j++) {
        const svm_model *a = ova->model[j], *b = serial->model[j];
        // The counts must agree before the coefficient arrays are compared, since both are read up
        // to their own length. The offsets and coefficients are then compared exactly.
        ASSERT_EQ(a->l, b->l);
        EXPECT_EQ(a->rho[0], b->rho[0]);
        EXPECT_EQ(std::vector<double>(a->sv_coef[0], a->sv_coef[0] + a->l),
                  std::vector<double>(b->sv_coef[0], b->sv_coef[0] + b->l));
    }
    vekSVMTrain(ovo.get(), Z.get());
    std::vector<int> labels[2];
    std::vector<float> weights[2];
    for (int run = 0; run < 2; run++) {
        omp_set_num_threads(run == 0 ? 1 : 4);
        vekSVMClassifyOVA(ova.get(), Z.get(), VEK_TEST);
        // Weights are taken from the one-versus-all pass and labels from the one-versus-one pass.
        // Both work on the same samples, so each result is copied out before the next call can
        // overwrite it.
        for (int i = 0; i < Z->nsamples; i++) weights[run].push_back(Z->sample[i].weight);
        vekSVMClassifyOVO(ovo.get(), Z.get(), VEK_TEST);
        for (int i = 0; i < Z->nsamples; i++) labels[run].push_back(Z->sample[i].label);
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_EQ(weights[0], weights[1]);
}

// ---- Precomputed kernels and kernelized data sets -----------------------------------------------------

TEST(SVM, KernelizedDataSets) {
    DataSet R = blobs({1, 2}, 3, 3, 7);
    DataSet X = blobs({1, 2}, 4, 3, 8);
    // The fields get values that differ from one another, so the checks below can tell which ones
    // the kernelized set takes over from the input.
    for (int i = 0; i < X->nsamples; i++) {
        X->sample[i].id = 100 + i;
        X->sample[i].group = 9;
        X->sample[i].label = 2;
        X->sample[i].weight = 0.5f * i;
        X->sample[i].status = VEK_TEST;
    }
    X->ngroups = 9;
    // The planted -1 must survive, because the trace is reported only when normalisation is
    // requested.
    float trace = -1.0f;
    DataSet K(vekKernelizeDataSet(R.get(), X.get(), 0, false, &trace));
    EXPECT_EQ(trace, -1.0f);
    // The result has one row per input sample and one column per reference sample, here 8 by 6.
    // Swapping the two arguments would transpose it.
    ASSERT_EQ(K->nsamples, 8);
    ASSERT_EQ(K->nfeats, 6);
    EXPECT_EQ(K->ngroups, 9);
    EXPECT_EQ(K->nclasses, 2);
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 6; j++)
            EXPECT_NEAR(K->sample[i].feat[j], dot(X->sample[i].feat, R->sample[j].feat, 3), 1e-5);
        EXPECT_EQ(K->sample[i].id, 100 + i);
        // The group of a sample is not carried over, although the number of groups of the set is.
        // Id, weight and status come from the input.
        EXPECT_EQ(K->sample[i].group, 0);
        EXPECT_EQ(K->sample[i].weight, 0.5f * i);
        EXPECT_EQ(K->sample[i].status, static_cast<unsigned>(VEK_TEST));
    }
    // Against itself: symmetric, and with trace 1 once normalised.
    DataSet S(vekKernelizeDataSet(R.get(), R.get(), 0, true, &trace));
    float diagonal = 0;
    for (int i = 0; i < 6; i++) {
        diagonal += S->sample[i].feat[i];
        // Mirrored entries must be identical and not just close, since (i, j) and (j, i) stand for
        // the same product.
        for (int j = 0; j < 6; j++) EXPECT_EQ(S->sample[i].feat[j], S->sample[j].feat[i]);
    }
    EXPECT_GT(trace, 0.0f);
    EXPECT_NEAR(diagonal, 1.0f, 1e-5);
    // A larger set against itself (the symmetric product, mirrored by blocks): every dot product.
    DataSet big = blobs({1, 2, 3}, 50, 5, 17);
    // A null trace pointer is accepted when the caller does not want the value. The 150 samples
    // give a product large enough to be worth checking entry by entry, including the places where
    // blocks meet.
    DataSet G(vekKernelizeDataSet(big.get(), big.get(), 0, false, nullptr));
    ASSERT_EQ(G->nfeats, 150);
    for (int i = 0; i < 150; i++) {
        for (int j = 0; j < 150; j++) {
            const double expected = dot(big->sample[i].feat, big->sample[j].feat, 5);
            ASSERT_NEAR(G->sample[i].feat[j], expected, 1e-5 * (1 + std::fabs(expected))) << i << " " << j;
        }
    }
    // More input samples than reference ones: the diagonal stops at the reference's count.
    DataSet T(vekKernelizeDataSet(R.get(), X.get(), 0, true, &trace));
    // Multiplying by the reported trace undoes the scaling, so the entry has to return to the
    // value in the plain kernel K. The trace here sums 6 diagonal entries, although there are 8
    // input samples.
    EXPECT_NEAR(trace * T->sample[0].feat[0], K->sample[0].feat[0], 1e-4 * std::fabs(K->sample[0].feat[0]));
    // All zero: trace 0, nothing scaled.
    DataSet Zero(vekCreateDataSet(3, 2));
    DataSet Z0(vekKernelizeDataSet(Zero.get(), Zero.get(), 0, true, &trace));
    // Dividing by a trace of 0 would fill the matrix with NaN, so a zero kernel has to come back
    // unchanged.
    EXPECT_EQ(trace, 0.0f);
    EXPECT_EQ(Z0->sample[1].feat[2], 0.0f);

    DataSet empty(vekCreateDataSet(0, 3));
    DataSet other(vekCreateDataSet(2, 4));
    struct Case {
        const vekDataSet *ref, *in;
        int kind;
        const char *message;
    };
    // Each case spoils one argument of an otherwise valid call, so the message shows that this
    // particular check fired.
    for (const Case &c : {Case{empty.get(), X.get(), 0, "Reference dataset has no sample to kernelize from"},
                          Case{R.get(), empty.get(), 0, "input dataset has no sample to be kernelized"},
                          Case{R.get(), other.get(), 0, "Number of features on both datasets do not match"},
                          Case{R.get(), X.get(), 1, "Kernel function not supporte yet"}}) {
        EXPECT_EQ(fatalOf([&] { vekKernelizeDataSet(c.ref, c.in, c.kind, false, nullptr); }),
                  std::string("vekKernelizeDataSet: ") + c.message);
    }
}

// A precomputed machine learns from kernel rows and a linear one from the features themselves. As
// the kernel holds the dot products of the same samples, both solve the same problem and should
// label alike.
TEST(SVM, PrecomputedMachinesMatchLinearOnesAndCheckTheKernelWidth) {
    DataSet Z = blobs({1, 2, 3}, 8, 3, 9);
    DataSet K(vekKernelizeDataSet(Z.get(), Z.get(), 0, false, nullptr));
    SVM pre(vekCreatePreCompSVC(1.0)), lin(vekCreateLinearSVC(1.0));
    // Both machines are set to one-versus-one so that they match the training calls that follow.
    pre->multiClass = lin->multiClass = 0;
    vekSVMTrainOVO(pre.get(), K.get(), Z.get());
    vekSVMTrainOVO(lin.get(), Z.get(), Z.get());
    // Samples stay marked for training while also being classified, because the one-versus-all
    // part below trains again on the same sets.
    for (int i = 0; i < Z->nsamples; i++) K->sample[i].status = Z->sample[i].status = VEK_TRAIN | VEK_TEST;
    // The same problem in float kernel values: the same labels but maybe at a near tie.
    auto differing = [&](const vekDataSet *A, const vekDataSet *B) {
        int n = 0;
        for (int i = 0; i < A->nsamples; i++) n += A->sample[i].label != B->sample[i].label;
        return n;
    };
    // The results land in different data sets, the precomputed ones in K and the linear ones in Z,
    // so the lambda can compare the two label columns position by position.
    vekSVMClassifyOVO(pre.get(), K.get(), VEK_TEST);
    vekSVMClassifyOVO(lin.get(), Z.get(), VEK_TEST);
    EXPECT_LE(differing(K.get(), Z.get()), 1);

    // One-versus-all: hyperplanes over the plain features of the kept set, or libsvm on the kernel.
    SVM ova(vekCreatePreCompSVC(1.0));
    // Training reads the kernel rows in K, while Z is the set kept for building hyperplanes. The
    // same machine can then score plain features or kernel rows, and the two routes should agree
    // except perhaps at one near tie.
    vekSVMTrainOVA(ova.get(), K.get(), Z.get());
    vekSVMClassify(ova.get(), Z.get(), VEK_TEST);
    vekSVMClassifyOVA(ova.get(), K.get(), VEK_TEST);
    EXPECT_LE(differing(K.get(), Z.get()), 1);

    // Fewer kernel values than training serials.
    DataSet narrow = blobs({1, 2}, 5, 10, 10);
    // The machine was trained on 24 samples and needs a kernel value for each training serial it
    // may use, but these rows hold 10 values. They must be refused before libsvm reads beyond
    // them.
    for (int i = 0; i < narrow->nsamples; i++) narrow->sample[i].status = VEK_TEST;
    EXPECT_EQ(fatalOf([&] { vekSVMClassifyOVO(pre.get(), narrow.get(), VEK_TEST); }),
              "vekSVMClassifyOVO: Invalid kernel matrices");
}

// ---- Errors -------------------------------------------------------------------------------------------

TEST(SVM, Errors) {
    // With 10 training samples a square kernel would need 10 columns. The 12 features make this
    // set unusable for the precomputed machine but valid for the linear one.
    DataSet Z = blobs({1, 2}, 5, 12, 11);
    SVM pre(vekCreatePreCompSVC(1.0)), lin(vekCreateLinearSVC(1.0)), rbf(vekCreateRBFSVC(1.0, 0.1));
    SVM ovo(vekCreateLinearSVC(1.0));
    ovo->multiClass = 0;
    DataSet trained = blobs({1, 2}, 5, 2, 12);
    SVM ovoTrained(vekCreateLinearSVC(1.0)), ovaTrained(vekCreateLinearSVC(1.0)), rbfTrained(vekCreateRBFSVC(1.0, 1));
    ovoTrained->multiClass = 0;
    vekSVMTrain(ovoTrained.get(), trained.get());
    vekSVMTrain(ovaTrained.get(), trained.get());
    vekSVMTrain(rbfTrained.get(), trained.get());
    DataSet fewer = blobs({1, 2}, 5, 2, 13);
    // The set announces three classes while its samples hold two, so the search for the next class
    // to train comes up empty.
    fewer->nclasses = 3;
    DataSet stale = blobs({1, 2}, 5, 2, 14);
    // Ten samples are marked for training but the count says 3. Filling arrays sized for 3 with 10
    // entries would overrun them, so the marks have to be counted first.
    stale->ntrainsamples = 3;
    SVM noKept(vekCreateLinearSVC(1.0));
    // Without a kept data set the machine has models but no features from which to build
    // hyperplanes, and the linear one-versus-all classifier needs those.
    vekSVMTrainOVA(noKept.get(), trained.get(), nullptr);
    const std::string nonlinear = "This function is not able to compute the decision hyperplane in the nonlinear case.";

    struct Case {
        // The call is stored and runs later inside fatalOf, which catches its message. The lambdas
        // refer to the machines and sets above, and those must outlive the table.
        std::function<void()> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // 10 training samples, 12 features: refused before any node array is built.
        {[&] { vekSVMTrain(pre.get(), Z.get()); }, "vekDataSetToSVMProblem: Invalid kernel matrices"},
        // More marks than ntrainsamples: counted first.
        {[&] { vekSVMTrain(lin.get(), stale.get()); }, "vekDataSetToSVMProblem: Wrong number of train samples in dataset"},
        {[&] { vekSVMTrain(lin.get(), fewer.get()); }, "vekSVMTrainOVA: Problem on finding next class to train"},
        {[&] { vekSVMClassifyOVO(ovo.get(), Z.get(), VEK_TEST); }, "vekSVMClassifyOVO: SVM not trained yet"},
        {[&] { vekSVMClassifyOVO_Probability(ovo.get(), Z.get(), VEK_TEST); },
         "vekSVMClassifyOVO_Probability: SVM not trained yet"},
        {[&] { vekSVMClassifyOVA(lin.get(), Z.get(), VEK_TEST); }, "vekSVMClassifyOVA: SVM not trained yet"},
        {[&] { vekSVMLinearClassifyOVA(lin.get(), Z.get(), VEK_TEST, nullptr); },
         "vekSVMLinearClassifyOVA: SVM not trained yet"},
        {[&] { vekSVMClassifyOVO(ovaTrained.get(), trained.get(), VEK_TEST); },
         "vekSVMClassifyOVO: This is not a one-versus-one SVM"},
        {[&] { vekSVMClassifyOVO_Probability(ovaTrained.get(), trained.get(), VEK_TEST); },
         "vekSVMClassifyOVO_Probability: This is not a p-SVM"},
        {[&] { vekSVMClassifyOVA(ovoTrained.get(), trained.get(), VEK_TEST); },
         "vekSVMClassifyOVA: This is not a one-versus-all SVM"},
        {[&] { vekSVMLinearClassifyOVA(ovoTrained.get(), trained.get(), VEK_TEST, nullptr); },
         "vekSVMLinearClassifyOVA: This is not a one-versus-all SVM"},
        {[&] { vekSVMLinearClassifyOVA(rbfTrained.get(), trained.get(), VEK_TEST, nullptr); },
         "vekSVMLinearClassifyOVA: " + nonlinear},
        {[&] { vekSVMGetNormalHyperplane(rbfTrained.get(), 0, trained.get()); },
         "vekSVMGetNormalHyperplane: " + nonlinear},
        {[&] {
             float b;
             vekSVMGetNormalHyperplaneAsSample(rbfTrained.get(), 0, trained.get(), &b);
         },
         "vekSVMGetNormalHyperplaneAsSample: " + nonlinear},
        {[&] { vekSVMGetAllNormalHyperplanes(rbfTrained.get(), trained.get()); },
         "vekSVMGetAllNormalHyperplanes: " + nonlinear},
        {[&] { vekSVMLinearClassifyOVA(noKept.get(), trained.get(), VEK_TEST, nullptr); },
         "vekSVMLinearClassifyOVA: The SVM model trained for OVA classification does not contain the expected "
         "training data set"},
        {[&] { vekSVMGetNormalHyperplane(ovaTrained.get(), 2, trained.get()); },
         "vekSVMGetNormalHyperplane: Invalid model index: 2"},
        {[&] { vekSVMTrain(nullptr, Z.get()); }, "vekSVMTrain: SVM is NULL"},
        {[&] { vekSVMTrain(lin.get(), nullptr); }, "vekSVMTrainOVA: Dataset is NULL"},
        {[&] { vekSVMClassify(ovaTrained.get(), nullptr, VEK_TEST); }, "vekSVMLinearClassifyOVA: Dataset is NULL"},
    };
    // The cases run in table order and share machines. `lin` goes through two refused trainings
    // before later cases expect it to count as untrained, so keep that in mind when reordering or
    // adding entries.
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.expected);
}

// ---- Model file ---------------------------------------------------------------------------------------

bool sameBits(const double *a, const double *b, int n) {
    // Comparing bytes tells 0 from -0 and works for infinities. A count of 0 succeeds without
    // looking at the pointers, which covers arrays that libsvm leaves null, as for a model without
    // support vectors.
    return n <= 0 || (a != nullptr && b != nullptr && std::memcmp(a, b, sizeof(double) * n) == 0);
}

// A model read by the library against the one libsvm's own reader made of the same text: every
// field libsvm's reader sets, bit for bit; degree, gamma and coef0 where the kernel takes them, as
// libsvm's writer writes them (its reader leaves the others unset).
void expectSameModel(const svm_model *ours, const svm_model *theirs) {
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(ours->param.svm_type, theirs->param.svm_type);
    EXPECT_EQ(ours->param.kernel_type, theirs->param.kernel_type);
    const int k = theirs->param.kernel_type;
    // Fields the kernel does not use are skipped, since libsvm's reader leaves them unset and
    // comparing them would give random results.
    const bool degree = k == POLY, gamma = k == POLY || k == RBF || k == SIGMOID, coef0 = k == POLY || k == SIGMOID;
    EXPECT_TRUE(!degree || ours->param.degree == theirs->param.degree);
    EXPECT_TRUE(!gamma || sameBits(&ours->param.gamma, &theirs->param.gamma, 1));
    EXPECT_TRUE(!coef0 || sameBits(&ours->param.coef0, &theirs->param.coef0, 1));
    // These counts bound the loops and arrays below, so a mismatch stops the comparison. ASSERT
    // returns from this helper alone, and the calling test carries on.
    ASSERT_EQ(ours->nr_class, theirs->nr_class);
    ASSERT_EQ(ours->l, theirs->l);
    // There is one rho and one probA and probB pair for each pair of classes: 1 for two classes, 3
    // for three. Coefficients come in nr_class - 1 rows instead.
    const int nc = ours->nr_class, nd = nc * (nc - 1) / 2;
    EXPECT_TRUE(sameBits(ours->rho, theirs->rho, nd));
    EXPECT_EQ(std::vector<int>(ours->label, ours->label + nc), std::vector<int>(theirs->label, theirs->label + nc));
    EXPECT_EQ(std::vector<int>(ours->nSV, ours->nSV + nc), std::vector<int>(theirs->nSV, theirs->nSV + nc));
    ASSERT_EQ(ours->probA == nullptr, theirs->probA == nullptr);
    ASSERT_EQ(ours->probB == nullptr, theirs->probB == nullptr);
    EXPECT_TRUE(ours->probA == nullptr || sameBits(ours->probA, theirs->probA, nd));
    EXPECT_TRUE(ours->probB == nullptr || sameBits(ours->probB, theirs->probB, nd));
    for (int c = 0; c + 1 < nc; c++) EXPECT_TRUE(sameBits(ours->sv_coef[c], theirs->sv_coef[c], ours->l)) << c;
    for (int i = 0; i < ours->l; i++) {
        const svm_node *a = ours->SV[i], *b = theirs->SV[i];
        // The walk stops when either vector reaches its end marker. The check after it then
        // requires both to be there, which catches a vector that is too short or too long.
        for (; a->index != -1 && b->index != -1; a++, b++) {
            EXPECT_EQ(a->index, b->index) << "support vector " << i;
            EXPECT_TRUE(sameBits(&a->value, &b->value, 1)) << "support vector " << i;
        }
        EXPECT_EQ(a->index, b->index) << "support vector " << i << " ends";
    }
    // libsvm frees the support vector nodes of a model only if free_sv is set. A model read from
    // text owns its nodes, unlike a freshly trained one, whose vectors point into the training
    // problem.
    EXPECT_EQ(ours->free_sv, 1);
}

// A linear one-versus-all machine whose single model has rho 0, read from its text: a sample at the
// origin scores exactly 0 for both classes. Its support vectors are training samples 1, 4 and 7.
const char *kTieInfo =
    "2\n0\n[ 5.0 7.0 ]\n===\n"
    "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 3\nrho 0\nlabel 1 -1\nnr_sv 2 1\nSV\n"
    "0.5 1:1 2:0 \n0.5 1:0 2:1 \n-1 1:-1 2:-1 \n"
    "SV_INDICES\n3\n1 4 7\n"
    "TRAINING_PARAMS\nCACHE_SIZE 100.000000\nEPS 0.000010\nC 1.000000\nNR_WEIGHT 0\nWEIGHT_LABEL_NULL\n"
    "WEIGHT_NULL\nNU 0.500000\nP 0.100000\nSHRINKING 1\nPROBABILITY 0\n===\n";

TEST(SVMFile, ReadMachinesBreakTiesForTheFirstClassAndGiveZeroBasedIndices) {
    Scratch dir;
    writeFile(dir / "info.data", kTieInfo);
    // Reading fills a machine the caller provides, and it starts zeroed so that the reader finds
    // null pointers instead of leftovers.
    SVM svm(static_cast<vekSVM *>(std::calloc(1, sizeof(vekSVM))));
    vekReadSVMInfo(svm.get(), (dir / "info.data").c_str());
    // The header announces two models but the text has one block. Slot 1 stays null and is served
    // by negating slot 0, as after training.
    ASSERT_EQ(svm->nmodels, 2);
    EXPECT_EQ(svm->multiClass, 1);
    EXPECT_EQ(svm->model[1], nullptr);
    EXPECT_EQ(svm->params->kernel_type, LINEAR);
    EXPECT_EQ(svm->params->eps, 1e-5);
    int n = 0;
    int *idx = vekExtractSupportVectorIndices(svm.get(), 0, &n);
    EXPECT_EQ(std::vector<int>(idx, idx + n), (std::vector<int>{0, 3, 6}));
    std::free(idx);

    DataSet Z(vekCreateDataSet(8, 2));
    for (int i = 0; i < 8; i++) Z->sample[i].status = VEK_TEST;
    // Samples 0, 3 and 6 are given the features of the three support vectors, (1, 0), (0, 1) and
    // (-1, -1), at the positions the file's indices 1, 4 and 7 refer to. The remaining samples
    // stay at the origin unless set below.
    Z->sample[0].feat[0] = Z->sample[3].feat[1] = 1.0f;
    Z->sample[6].feat[0] = Z->sample[6].feat[1] = -1.0f;
    // The info text carries no data set, so the test attaches one by hand. The machine borrows it,
    // and `Z` keeps ownership.
    svm->Z = Z.get();
    Z->sample[1].feat[0] = 3.0f;  // a positive score
    Z->sample[2].feat[0] = -3.0f; // a negative one
    vekMatrix *raw = nullptr;
    vekSVMLinearClassifyOVA(svm.get(), Z.get(), VEK_TEST, &raw);
    Matrix scores(raw);
    EXPECT_EQ(scores->val[2 * 4], 0.0f); // sample 4 sits at the origin
    // The tie at 0 goes to class 5, the first one. With w = (1.5, 1.5), sample 1 scores 3 * 1.5 =
    // 4.5 and also gets class 5, while sample 2 scores -4.5 and gets class 7.
    EXPECT_EQ(Z->sample[4].label, 5);
    EXPECT_EQ(Z->sample[1].label, 5);
    EXPECT_EQ(Z->sample[2].label, 7);
    // w = 0.5 x0 + 0.5 x3 - x6 = (1.5, 1.5).
    Hyperplane h(vekSVMGetNormalHyperplane(svm.get(), 0, Z.get()));
    EXPECT_EQ(h->feat[0], 1.5f);
    EXPECT_EQ(h->feat[1], 1.5f);
    EXPECT_EQ(h->bias, 0.0f);
}

// Every kind of machine: the header comes back, a read machine writes the same info.data, its
// blocks are libsvm's own text, and it scores as the original.
TEST(SVMFile, RoundTrips) {
    Scratch dir;
    DataSet Z = blobs({3, 1, 2}, 10, 3, 15);
    DataSet two = blobs({2, 1}, 10, 3, 16);
    DataSet K(vekKernelizeDataSet(Z.get(), Z.get(), 0, false, nullptr));
    // `train` is what the machine learns from, `keep` the set stored with it or null, and `test`
    // the set scored at the end. They differ for the precomputed case, which learns from kernel
    // rows but keeps and scores plain features.
    struct Case {
        const char *name;
        vekSVM *svm;
        vekDataSet *train, *keep, *test;
        bool probability;
    };
    std::srand(3);
    std::vector<Case> cases = {
        {"ovo", vekCreateRBFSVC(1.0, 0.2), Z.get(), Z.get(), Z.get(), false},
        {"ovo_probability", vekCreateRBFSVC(1.0, 0.2), Z.get(), nullptr, Z.get(), true},
        {"ova2", vekCreateLinearSVC(1.0), two.get(), two.get(), two.get(), false},
        {"ova3", vekCreateLinearSVC(1.0), Z.get(), Z.get(), Z.get(), false},
        {"ova3_rbf", vekCreateRBFSVC(1.0, 0.2), Z.get(), nullptr, Z.get(), false},
        {"precomputed", vekCreatePreCompSVC(1.0), K.get(), Z.get(), Z.get(), false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        SVM svm(c.svm);
        svm->kernelization = 4;
        // Neither 1e-8 nor 1/3 survives being printed with six decimals: they would come back as 0
        // and 0.333333. The exact comparisons below therefore check that the file holds enough
        // digits.
        svm->params->eps = 1e-8;
        svm->params->C = 1.0 / 3.0;
        svm->params->probability = c.probability;
        // rfind with position 0 tests for a prefix. Names that start with "ovo" take the
        // one-versus-one path and the rest, "precomputed" included, take one-versus-all, so a new
        // case must be named accordingly.
        if (std::string(c.name).rfind("ovo", 0) == 0) {
            vekSVMTrainOVO(svm.get(), c.train, c.keep);
        } else {
            vekSVMTrainOVA(svm.get(), c.train, c.keep);
        }
        const std::string path = dir / "machine.zip";
        vekWriteSVM(svm.get(), path.c_str());
        vekSVM *raw = vekReadSVM(path.c_str());
        // The set read from the archive is owned separately, since destroying the machine does not
        // free it. Declared before `back`, it also outlives the machine that points to it, and it
        // is null when none was kept.
        DataSet kept(raw->Z);
        SVM back(raw);
        EXPECT_EQ(back->nmodels, svm->nmodels);
        EXPECT_EQ(back->kernelization, 4);
        EXPECT_EQ(back->multiClass, svm->multiClass);
        EXPECT_EQ(back->problem, nullptr);
        EXPECT_EQ(back->params->eps, 1e-8);
        EXPECT_EQ(back->params->C, 1.0 / 3.0);
        EXPECT_EQ(back->params->kernel_type, svm->params->kernel_type);
        EXPECT_EQ(back->Z == nullptr, c.keep == nullptr);
        if (c.keep != nullptr) {
            EXPECT_EQ(kept->nsamples, c.keep->nsamples);
        }
        for (int j = 0; j < svm->nmodels; j++) {
            EXPECT_EQ(back->model[j] == nullptr, svm->model[j] == nullptr);
            if (svm->truelabel != nullptr) {
                EXPECT_EQ(back->truelabel[j], svm->truelabel[j]);
            }
        }
        // The same info.data again, and libsvm's text for each block.
        vekWriteSVMInfo(svm.get(), (dir / "a.data").c_str());
        vekWriteSVMInfo(back.get(), (dir / "b.data").c_str());
        const std::string a = readFile(dir / "a.data");
        EXPECT_EQ(a, readFile(dir / "b.data"));
        for (int j = 0; j < svm->nmodels; j++) {
            if (svm->model[j] == nullptr) continue;
            // libsvm writes the same model by itself, and its text must appear unchanged between
            // the block separator and the index list. Its own reader then supplies the reference
            // model for the comparison field by field.
            svm_save_model((dir / "m.txt").c_str(), svm->model[j]);
            EXPECT_NE(a.find("===\n" + readFile(dir / "m.txt") + "SV_INDICES\n"), std::string::npos) << j;
            svm_model *theirs = svm_load_model((dir / "m.txt").c_str());
            expectSameModel(back->model[j], theirs);
            svm_free_and_destroy_model(&theirs);
        }
        EXPECT_NE(a.find("EPS 1e-08\nC 0.33333333333333331\n"), std::string::npos);

        // The test mark is added and removed again at the end of the pass, because several cases
        // share one data set and the next one trains from its marks.
        for (int i = 0; i < c.test->nsamples; i++) c.test->sample[i].status |= VEK_TEST;
        const bool kernelized = c.train == K.get() && svm->multiClass == 0;
        vekDataSet *T = kernelized ? K.get() : c.test;
        vekSVMClassify(svm.get(), T, VEK_TEST);
        const auto labels = vek::test::trueLabels(T);
        // Labels and weights are copied after the first machine, as the second one writes into the
        // same samples.
        std::vector<int> first, second;
        std::vector<float> w1, w2;
        for (int i = 0; i < T->nsamples; i++) {
            first.push_back(T->sample[i].label);
            w1.push_back(T->sample[i].weight);
        }
        // The machine read back points at its own copy of the kept set. Lending it the original
        // means that both machines build hyperplanes from identical features, so the comparison
        // measures the models and not the stored data.
        if (c.keep != nullptr && back->Z != nullptr) back->Z = c.keep; // score over the same features
        vekSVMClassify(back.get(), T, VEK_TEST);
        for (int i = 0; i < T->nsamples; i++) {
            second.push_back(T->sample[i].label);
            w2.push_back(T->sample[i].weight);
        }
        EXPECT_EQ(first, second);
        // The weights may differ slightly, so they get a tolerance that grows with their size,
        // while the labels must be equal.
        for (int i = 0; i < T->nsamples; i++) EXPECT_NEAR(w1[i], w2[i], 1e-4 * (1 + std::fabs(w1[i])));
        back->Z = kept.get();
        for (int i = 0; i < c.test->nsamples; i++) c.test->sample[i].status &= ~VEK_TEST;
    }
}

// Model texts read as libsvm's reader reads them: every kernel's keys, probability lines, and numbers
// in every spelling strtod takes (signs, exponents, hexadecimal, subnormal, infinite).
TEST(SVMFile, ModelTextsReadAsLibsvmReadsThem) {
    Scratch dir;
    struct Case {
        const char *name;
        std::string text;
    };
    // The number spellings are chosen to upset a simpler parser: +0x1p-3 is 0.125, -0x1.8p1 is -3,
    // and the long exponent is the smallest subnormal double. The three-class text has three rho
    // values and two coefficients per support vector, and the sigmoid one has no support vectors.
    const std::vector<Case> cases = {
        {"linear_spellings",
         "svm_type c_svc\nkernel_type linear\nnr_class 2\ntotal_sv 3\nrho +0x1p-3\nlabel 1 -1\nnr_sv 2 1\nSV\n"
         "5e-1 1:+1.0 2:4.9406564584124654e-324 \n0.5 1:0 2:1E+2 \n-1.0 1:-0x1.8p1 2:-inf \n"},
        {"polynomial_three_classes_with_probabilities",
         "svm_type nu_svc\nkernel_type polynomial\ndegree 4\ngamma 0.5\ncoef0 -1.25\nnr_class 3\ntotal_sv 3\n"
         "rho 0.1 -0.2 3e2\nlabel 1 2 3\nprobA -1 -2 -3.5\nprobB 0.5 0.25 0.125\nnr_sv 1 1 1\nSV\n"
         "1 0.5 1:1 3:2.5 \n-1 0.25 2:1 \n0 -0.75 1:-1e-3 \n"},
        {"rbf", "svm_type c_svc\nkernel_type rbf\ngamma 0.10000000000000001\nnr_class 2\ntotal_sv 1\nrho -0\n"
                "label 2 1\nnr_sv 1 0\nSV\n0.33333333333333331 1:7.25 \n"},
        {"sigmoid", "svm_type c_svc\nkernel_type sigmoid\ngamma 2\ncoef0 0.75\nnr_class 2\ntotal_sv 0\nrho 1\n"
                    "label 1 2\nnr_sv 0 0\nSV\n"},
        {"precomputed", "svm_type c_svc\nkernel_type precomputed\nnr_class 2\ntotal_sv 2\nrho 0.5\nlabel 1 -1\n"
                        "nr_sv 1 1\nSV\n1 0:3 \n-1 0:7 \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "m.txt", c.text);
        // The wrapper announces one model, kernelization 0 and an empty class list, then puts the
        // model text between separators. libsvm's reader gets the bare text, so both parse the
        // same characters.
        writeFile(dir / "info.data", "1\n0\n[]\n===\n" + c.text + "===\n");
        SVM svm(static_cast<vekSVM *>(std::calloc(1, sizeof(vekSVM))));
        vekReadSVMInfo(svm.get(), (dir / "info.data").c_str());
        svm_model *theirs = svm_load_model((dir / "m.txt").c_str());
        expectSameModel(svm->model[0], theirs);
        svm_free_and_destroy_model(&theirs);
        // And it is written back as libsvm writes what it read.
        vekWriteSVMInfo(svm.get(), (dir / "again.data").c_str());
        theirs = svm_load_model((dir / "m.txt").c_str());
        svm_save_model((dir / "theirs.txt").c_str(), theirs);
        svm_free_and_destroy_model(&theirs);
        // The text being read has no index list, so none is written back, and the training
        // parameters follow the model directly. In the round trips of trained machines SV_INDICES
        // stands in that place.
        EXPECT_NE(readFile(dir / "again.data").find("===\n" + readFile(dir / "theirs.txt") + "TRAINING_PARAMS\n"),
                  std::string::npos);
    }
}

TEST(SVMFile, TrainingParameterBlocks) {
    Scratch dir;
    svm_parameter *p = vekDefaultLibSVMParams();
    p->nr_weight = 2;
    // The arrays come from malloc because svm_destroy_param releases them with free.
    p->weight_label = static_cast<int *>(std::malloc(2 * sizeof(int)));
    p->weight = static_cast<double *>(std::malloc(2 * sizeof(double)));
    p->weight_label[0] = 3;
    p->weight_label[1] = -1;
    p->weight[0] = 0.25;
    p->weight[1] = 1e-9;
    p->nu = 0.75;
    std::FILE *fp = std::fopen((dir / "p.txt").c_str(), "w");
    vekWriteSVMModelTrainingParams(fp, p);
    // A line after the block shows that the reader stops exactly where the block ends and leaves
    // the rest of the stream for its caller.
    std::fprintf(fp, "after\n");
    std::fclose(fp);
    // Numbers that six decimals reproduce are written that way, so 0.25 becomes 0.250000. Those
    // that would lose digits get 17 significant ones, so 1e-9 becomes 1.0000000000000001e-09 and
    // reads back to the same double.
    EXPECT_EQ(readFile(dir / "p.txt"),
              "TRAINING_PARAMS\nCACHE_SIZE 100.000000\nEPS 0.000010\nC 1.000000\nNR_WEIGHT 2\nWEIGHT_LABEL 3 -1\n"
              "WEIGHT 0.250000 1.0000000000000001e-09\nNU 0.750000\nP 0.100000\nSHRINKING 1\nPROBABILITY 0\nafter\n");
    svm_parameter *q = vekDefaultLibSVMParams();
    fp = std::fopen((dir / "p.txt").c_str(), "r");
    EXPECT_TRUE(vekReadSVMModelTrainingParams(fp, q));
    char rest[16] = {0};
    EXPECT_NE(std::fgets(rest, sizeof rest, fp), nullptr);
    EXPECT_STREQ(rest, "after\n");
    // Running out of input is reported as false and is not fatal, unlike a block that starts and
    // then breaks off or holds bad values.
    EXPECT_FALSE(vekReadSVMModelTrainingParams(fp, q)); // at the end
    std::fclose(fp);
    EXPECT_EQ(q->nr_weight, 2);
    EXPECT_EQ(q->weight_label[1], -1);
    EXPECT_EQ(q->weight[0], 0.25);
    EXPECT_EQ(q->weight[1], 1e-9);
    EXPECT_EQ(q->nu, 0.75);
    EXPECT_EQ(q->eps, 1e-5);
    svm_destroy_param(p);
    std::free(p);
    svm_destroy_param(q);
    std::free(q);
}

TEST(SVMFile, MalformedFilesAreRefused) {
    Scratch dir;
    const std::string good = kTieInfo;
    // Builds a case by replacing the first occurrence of a piece of the valid text. The check
    // names a pattern that is no longer found, for instance after an edit of kTieInfo, which would
    // otherwise be hard to trace.
    auto with = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        const std::size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        // Left empty where libsvm's part of the text is at fault. The loop then checks just the
        // start of the message, since the detail after it varies with the mistake.
        std::string expected;
    };
    // The cases follow the order of the file: header, class list, block separator, support vector
    // indices, training parameters, then libsvm's own text and the number of blocks. In the nr_sv
    // case the counts 2 and 5 add up to 7 against a total of 3.
    const std::vector<Case> cases = {
        {"", "vekReadSVMInfo: Error Reading SVM Model 1"},
        {with("2\n0\n", "0\n0\n"), "vekReadSVMInfo: Error Reading SVM Model 1"},
        {with("2\n0\n", "2\nx\n"), "vekReadSVMInfo: Error Reading Kernelization parameter"},
        {"2\n0\n", "vekReadSVMInfo: Error Reading SVM Model 2"},
        {with("[ 5.0 7.0 ]", "[ 5.0 ]"), "vekReadSVMInfo: Error Reading SVM Model 2"},
        {"2\n0\n[ 5.0 7.0 ]\n", "vekReadSVMInfo: Error Reading SVM Model 3"},
        {with("SV_INDICES\n3\n", "SV_INDICES\nthree\n"),
         "vekReadSVMInfo: Error reading the number of support vectors!"},
        {with("1 4 7", "1 4"), "vekReadSVMInfo: Error reading the support vector 003/  3!"},
        {with("SV_INDICES\n3\n1 4 7", "SV_INDICES\n2\n1 4"),
         "vekReadSVMInfo: Error reading the number of support vectors!"},
        {with("EPS 0.000010", "EPS x"), "vekReadSVMModelTrainingParams: Error when reading SVM 2\n"},
        {with("NR_WEIGHT 0\nWEIGHT_LABEL_NULL", "NR_WEIGHT 1\nWEIGHT_LABEL 1 2"),
         "vekReadSVMModelTrainingParams: Error Reading SVM Model 5"},
        {with("WEIGHT_NULL", "WEIGHT 1.0"), "vekReadSVMModelTrainingParams: Error Reading SVM Model 6"},
        {with("PROBABILITY 0", "PROBABILITY"), "vekReadSVMModelTrainingParams: Error when reading SVM 10\n"},
        // libsvm's text: counts that do not match what follows.
        {with("nr_sv 2 1", "nr_sv 2 5"), "vekReadSVMInfo: Error Reading SVM Model 4: nr_sv adds up to 7, not total_sv 3"},
        {with("total_sv 3", "total_sv 4"), ""},
        {with("rho 0", "rho"), ""},
        {with("-1 1:-1 2:-1", ""), ""},
        {with("0.5 1:1 2:0", "0.5 1:1 2"), ""},
        {with("nr_class 2", "nr_class 3"), ""},
        {with("kernel_type linear", "kernel_type precomputed"), ""},
        {with("svm_type c_svc", "svm_type epsilon_svr"), ""},
        // More blocks than models, and fewer.
        {good + good.substr(good.find("svm_type")) + good.substr(good.find("svm_type")),
         "vekReadSVMInfo: Error Reading SVM Model 7"},
        {with("[ 5.0 7.0 ]", "[]"), "vekReadSVMInfo: Error Reading SVM Model 7"},
    };
    for (const Case &c : cases) {
        writeFile(dir / "info.data", c.text);
        // A new machine is used for each text, as a refused read may leave it partly filled.
        // Destroying it straight afterwards checks that such a state can still be released.
        vekSVM *svm = static_cast<vekSVM *>(std::calloc(1, sizeof(vekSVM)));
        const std::string err = fatalOf([&] { vekReadSVMInfo(svm, (dir / "info.data").c_str()); });
        vekDestroySVM(svm);
        if (c.expected.empty())
            EXPECT_EQ(err.rfind("vekReadSVMInfo: Error Reading SVM Model 4", 0), 0u) << err << "\n" << c.text;
        else
            EXPECT_EQ(err, c.expected) << c.text;
    }

    // A block without training parameters warns and keeps the defaults.
    writeFile(dir / "info.data", with(good.substr(good.find("TRAINING_PARAMS"), good.find("===\n", 20) - good.find("TRAINING_PARAMS")), ""));
    SVM svm(static_cast<vekSVM *>(std::calloc(1, sizeof(vekSVM))));
    // The missing block is reported on standard output and reading goes on, so the text is
    // captured there and not through fatalOf.
    const std::string out = stdoutOf([&] { vekReadSVMInfo(svm.get(), (dir / "info.data").c_str()); });
    EXPECT_NE(out.find("SVM model training parameters not read!"), std::string::npos);
    EXPECT_EQ(svm->params->C, 1.0);

    // Archives: paths and members.
    EXPECT_EQ(fatalOf([&] { vekReadSVM(nullptr); }), "vekReadSVM: Input Pathname must not be NULL");
    // The first path has the right extension but does not exist. The next one exists but ends in
    // ".data", so each of the two checks is reached on its own.
    EXPECT_EQ(fatalOf([&] { vekReadSVM((dir / "none.zip").c_str()); }),
              "vekReadSVM: Input Pathname does not refer to a valid file");
    EXPECT_EQ(fatalOf([&] { vekReadSVM((dir / "info.data").c_str()); }),
              "vekReadSVM: Input Pathname for the SVM must end with a \".zip\" file extension");
    EXPECT_EQ(fatalOf([&] { vekWriteSVM(nullptr, "a.zip"); }), "vekWriteSVM: SVM is NULL");
    EXPECT_EQ(fatalOf([&] { vekWriteSVM(svm.get(), nullptr); }), "vekWriteSVM: Out Pathname is NULL");
    EXPECT_EQ(fatalOf([&] { vekWriteSVM(svm.get(), "a.svm"); }),
              "vekWriteSVM: The output Pathname for the SVM model must end with extension \".zip\"");
    // Support vectors beyond the kept data set.
    DataSet small(vekCreateDataSet(5, 2));
    svm->Z = small.get();
    // Writing succeeds although the kept set is too small. Reading has to notice: the indices are
    // 1, 4 and 7 and the set has 5 samples, so the third of three support vectors is refused.
    vekWriteSVM(svm.get(), (dir / "small.zip").c_str());
    EXPECT_EQ(fatalOf([&] { vekReadSVM((dir / "small.zip").c_str()); }),
              "vekReadSVM: Error reading the support vector 003/  3!");
}

} // namespace

} // namespace svm_classifiers
