// The entries that learn from, cluster, embed, project, normalise or classify samples stop on a NaN or an
// infinity before any work, under their own name, naming the first such sample and its feature.
#include <libsvm/svm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "classification/classification_helpers.hpp"
#include "core/file_helpers.hpp"
#include "dataset/dataset_helpers.hpp"
#include "image/image_helpers.hpp"
#include "vekClassification.h"
#include "vekClustering.h"
#include "vekDataSet.h"
#include "vekIterativeOPF.h"
#include "vekKmeans.h"
#include "vekKmeans_v2.h"
#include "vekLargeMargin.h"
#include "vekMST.h"
#include "vekManifold.h"
#include "vekMatrix.h"
#include "vekMetricLearnCore.h"
#include "vekSVM.h"
#include "vekTypedArrays.h"
#include "vek_test.hpp"

namespace finite_samples {

namespace {

using namespace vek::test;

// Feeds library calls a set of 30 samples with one non-finite value and compares the fatal message
// of each with an exact expected text. entries() builds a table of names and closures, which the
// first test runs one by one against refusal(). The closures make their own sets when run, so no
// call sees data that an earlier one changed. The last test instead trains its models once on
// finite data and shares them between its cases. An empty string from fatalOf stands for a call
// that returned normally.
constexpr int kN = 30, kD = 4;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Three classes of ten training samples around different centres.
DataSet classes() {
    // The fixed seed makes each call return the same values, so a model trained on one result fits
    // a set made by another call.
    DataSet Z = randomDataSet(kN, kD, 11);
    for (int i = 0; i < kN; i++) {
        // Labels cycle 1, 2, 3, 1 and so on, which gives ten samples to each class; sample 3 is in
        // class 1.
        Z->sample[i].truelabel = 1 + i % 3;
        // The random part lies between 0 and 1, so feature 0 falls near 0 to 1, 3 to 4 or 6 to 7
        // by class and the classes do not overlap.
        Z->sample[i].feat[0] += 3.0f * static_cast<float>(i % 3);
    }
    // Writing truelabel directly leaves the class count alone, so it is set by hand.
    Z->nclasses = 3;
    vekSetStatus(Z.get(), VEK_TRAIN);
    return Z;
}

// The same with a NaN at feature 1 of sample 3.
DataSet poisoned() {
    DataSet Z = classes();
    // Written last, on top of a complete set, so the shift of feature 0 and the labels are the
    // same as in the finite set and only this value differs.
    Z->sample[3].feat[1] = kNaN;
    return Z;
}

// The defaults match the place that poisoned() uses, so refusal("vekKMeans") is "vekKMeans: Sample
// 3 has a non-finite value in feature 1". The comparison is exact, so a newline at the end would
// fail it.
std::string refusal(const std::string &fn, int sample = 3, int feature = 1) {
    return fn + ": Sample " + std::to_string(sample) + " has a non-finite value in feature " + std::to_string(feature);
}

using Generic = Holder<vekGenericClassifier, vekDestroyGenericClassifier>;
using Svm = Holder<vekSVM, vekDestroySVMClassifier>;
using Opf = Holder<vekOPFSUPClassifier, vekDestroyClassifierOpfsup>;
using KnnC = Holder<vekKnnClassifier, vekDestroyKnnClassifier>;
using Rnd = Holder<vekRandomClassifier, vekDestroyRandomClassifier>;
using IGraph = Holder<vekGraph, vekDestroyGraph>;
using Tsne = Holder<vekTsne, vekDestroyTsne>;
using FeatSel = Holder<vekUnsupFeatSelProb, vekDestroyUnsupFeatSelProb>;
using Ints = Holder<vekIntArray, vekDestroyIntArray>;
using Doubles = Holder<vekDoubleMatrix, vekDestroyDoubleMatrix>;
using MatrixP = Holder<vekMatrix, vekDestroyMatrix>;
using Array = std::unique_ptr<double, CFree>;

// Rows of the finite set as doubles (n x d), and its true labels counted from 0.
std::vector<double> rowsOf(const vekDataSet *Z) {
    // Rows follow one another without gaps: feature j of sample i is at i * nfeats + j, so sample
    // 3, feature 1 is at 3 * 4 + 1 = 13.
    std::vector<double> X;
    for (int i = 0; i < Z->nsamples; i++) X.insert(X.end(), Z->sample[i].feat, Z->sample[i].feat + Z->nfeats);
    return X;
}
// Labels 1 to 3 become 0 to 2. A sample with true label 0 would give -1, so the set must be fully
// labelled.
std::vector<int> trueLabelsFromZero(const vekDataSet *Z) {
    std::vector<int> y;
    for (int i = 0; i < Z->nsamples; i++) y.push_back(Z->sample[i].truelabel - 1);
    return y;
}

// The name serves twice: as the start of the expected message and as the hint printed on failure.
// The call takes no arguments, so it must capture or build all it uses.
struct Case {
    std::string fn;
    std::function<void()> call;
};

// One call of every entry on a set (or a graph, tree or array made from one) holding a NaN.
std::vector<Case> entries() {
    std::vector<Case> c;
    // The list is captured by reference because onSet is used only while entries() runs. The
    // stored closure holds call by value, since it runs after entries() has returned.
    const auto onSet = [&c](const char *fn, std::function<void(vekDataSet *)> call) {
        c.push_back({fn, [call] {
                         DataSet Z = poisoned();
                         call(Z.get());
                     }});
    };
    // Classification: the trainers, and the graphs they train (poisoned after the graph was made).
    onSet("vekCreateCplGraph", [](vekDataSet *Z) { Graph g(vekCreateCplGraph(Z)); });
    // vekCreateCplGraph refuses a NaN itself, so the graph is made from finite samples and the
    // value is changed afterwards. That reaches the trainer only because the graph works on Z and
    // not on a copy. Z is declared first so that it outlives the graph.
    for (const bool second : {false, true}) {
        c.push_back({second ? "vekSupTrain2" : "vekSupTrain", [second] {
                         DataSet Z = classes();
                         Graph g(vekCreateCplGraph(Z.get()));
                         Z->sample[3].feat[1] = kNaN;
                         second ? vekSupTrain2(g.get()) : vekSupTrain(g.get());
                     }});
    }
    // The result goes into an owner so that it is released if the call returns instead of
    // stopping.
    onSet("vekSemiSupTrain", [](vekDataSet *Z) { Graph g(vekSemiSupTrain(Z)); });
    // The NaN is in the first set here, with T finite. The classifier test further down puts it in
    // the second set, so both arguments are covered.
    onSet("vekClassifyByKNN", [](vekDataSet *Z) {
        DataSet T = classes();
        vekClassifyByKNN(Z, T.get(), 3);
    });
    onSet("vekSupLearn", [](vekDataSet *Z) { Graph g(vekSupLearn(Z)); });
    onSet("vekGetKFoldCrossValidationMeanOPFAccuracy", [](vekDataSet *Z) { vekGetKFoldCrossValidationMeanOPFAccuracy(Z, 3); });
    // The message must carry the name of the generic entry, not that of the trainer for the chosen
    // kind.
    onSet("vekTrainGenericClassifier", [](vekDataSet *Z) {
        Generic g(vekCreateGenericClassifier(VEK_CLASSIFIER_KNN));
        vekTrainGenericClassifier(g.get(), Z);
    });
    // The temporary owner lives until the end of the full expression, so the pointer from get()
    // stays valid throughout the training call.
    onSet("vekTrainOpfsup", [](vekDataSet *Z) { vekTrainOpfsup(Opf(vekCreateOPFSUPClassifier()).get(), Z); });
    onSet("vekTrainKnnClassifier", [](vekDataSet *Z) { vekTrainKnnClassifier(KnnC(vekCreateKnnClassifier()).get(), Z); });
    onSet("vekTrainRandomClassifier", [](vekDataSet *Z) { vekTrainRandomClassifier(Rnd(vekCreateRandomClassifier()).get(), Z); });
    // The void-pointer and generic variants must report their own names too, even if they lead to
    // the same training as the typed entries.
    onSet("vekTrainSvmVoidPointer", [](vekDataSet *Z) { vekTrainSvmVoidPointer(Svm(vekCreateSVMClassifier()).get(), Z); });
    onSet("vekTrainOpfsupVoidPointer", [](vekDataSet *Z) { vekTrainOpfsupVoidPointer(Opf(vekCreateOPFSUPClassifier()).get(), Z); });
    onSet("vekTrainKnnClassifierVoidPointer",
          [](vekDataSet *Z) { vekTrainKnnClassifierVoidPointer(KnnC(vekCreateKnnClassifier()).get(), Z); });
    onSet("vekTrainRandomClassifierGeneric",
          [](vekDataSet *Z) { vekTrainRandomClassifierGeneric(Rnd(vekCreateRandomClassifier()).get(), Z); });
    // No owner type is defined for this model here, so it is destroyed by hand; that line is
    // reached only if training returns.
    onSet("vekLogRegTrain", [](vekDataSet *Z) {
        vekLogReg *m = vekLogRegTrain(Z);
        vekDestroyLogReg(&m);
    });
    // Clustering and kNN graphs.
    onSet("vekCreateKnnGraph", [](vekDataSet *Z) { Knn g(vekCreateKnnGraph(Z, 5)); });
    onSet("vekCreateKnnGraphInt1D", [](vekDataSet *Z) { Knn g(vekCreateKnnGraphInt1D(Z, 5)); });
    // The tree is built from finite samples and the NaN written after it, so the stop has to come
    // from the conversion and not from vekCreateMST.
    c.push_back({"vekMSTtoKnnGraph", [] {
                     DataSet Z = classes();
                     Tree T(vekCreateMST(Z.get()));
                     Z->sample[3].feat[1] = kNaN;
                     Knn g(vekMSTtoKnnGraph(T.get(), 3));
                 }});
    onSet("vekUnsupLearn", [](vekDataSet *Z) { Knn g(vekUnsupLearn(Z, vekNormalizedCut, 1, false, 0.2f)); });
    onSet("vekUnsupLearn2", [](vekDataSet *Z) { Knn g(vekUnsupLearn2(Z, vekNormalizedCut, 1, false, 0.2f)); });
    onSet("vekDivideAndConquerUnsupOPF2Levels",
          [](vekDataSet *Z) { vekDivideAndConquerUnsupOPF2Levels(Z, 2, 0, vekNormalizedCut, false, 0.2f, 0.2f); });
    onSet("vekClusterImageByDivideAndConquerUnsupOPF2Levels", [](vekDataSet *Z) {
        Knn g(vekClusterImageByDivideAndConquerUnsupOPF2Levels(Z, 2, vekNormalizedCut, false, 0.5f, 0.2f, 0.2f));
    });
    onSet("vekClusterImageByDivideAndConquerUnsupOPF1Level",
          [](vekDataSet *Z) { vekClusterImageByDivideAndConquerUnsupOPF1Level(Z, 2, vekNormalizedCut, false, 0.5f, 0.2f); });
    onSet("vekCreateUnsupFeatSelProb", [](vekDataSet *Z) { FeatSel p(vekCreateUnsupFeatSelProb(Z, 5)); });
    onSet("vekUnsupFeatSelecByMSPS", [](vekDataSet *Z) { vekUnsupFeatSelecByMSPS(Z, 5); });
    // SVM.
    onSet("vekSVMTrain", [](vekDataSet *Z) { vekSVMTrain(Svm(vekCreateSVC(1.0)).get(), Z); });
    // The pairwise and one-against-all trainers take two sets; the same poisoned set is passed for
    // both.
    onSet("vekSVMTrainOVO", [](vekDataSet *Z) { vekSVMTrainOVO(Svm(vekCreateSVC(1.0)).get(), Z, Z); });
    onSet("vekSVMTrainOVA", [](vekDataSet *Z) { vekSVMTrainOVA(Svm(vekCreateSVC(1.0)).get(), Z, Z); });
    // K-means.
    onSet("vekClusterDataSetByKMeans", [](vekDataSet *Z) { vekClusterDataSetByKMeans(Z, 3, 5, false, false, false, 1e-3f); });
    // These k-means entries take the centroids through a pointer to a pointer. C keeps ownership
    // and cp is a plain copy whose address can be handed over. The centroids are finite and have
    // kD features, so the NaN in Z is the only thing to refuse.
    const auto withCentroids = [](std::function<void(vekDataSet *, vekDataSet **)> run) {
        return [run] {
            DataSet Z = poisoned();
            DataSet C = randomDataSet(3, kD, 2);
            vekDataSet *cp = C.get();
            run(Z.get(), &cp);
        };
    };
    c.push_back({"vekKmeansRun", withCentroids([](vekDataSet *Z, vekDataSet **C) { vekKmeansRun(0, Z, C, 5, 1e-3f); })});
    c.push_back({"vekSimpleKmeansRun", withCentroids([](vekDataSet *Z, vekDataSet **C) { vekSimpleKmeansRun(Z, C, 5, 1e-3f); })});
    c.push_back({"vekSphericalKmeansRun", withCentroids([](vekDataSet *Z, vekDataSet **C) { vekSphericalKmeansRun(Z, C, 5); })});
    onSet("vekKMeans", [](vekDataSet *Z) { vekKMeans(Z, 3, 5, nullptr, nullptr, nullptr, 1e-3f); });
    onSet("vekKMedoids", [](vekDataSet *Z) { vekKMedoids(Z, 3, 5, nullptr); });
    // Iterative OPF.
    onSet("vekCreateGraph", [](vekDataSet *Z) { IGraph g(vekCreateGraph(Z)); });
    onSet("vekCreateConnectedKnnGraph", [](vekDataSet *Z) { IGraph g(vekCreateConnectedKnnGraph(Z, 5, false, 0)); });
    // As with the complete graph, vekCreateGraph would refuse the NaN first, so it is written
    // between building the graph and running on it.
    for (const bool watersheds : {false, true}) {
        c.push_back({watersheds ? "vekIteratedWatersheds" : "vekIterativeOPF", [watersheds] {
                         DataSet Z = classes();
                         IGraph g(vekCreateGraph(Z.get()));
                         Z->sample[3].feat[1] = kNaN;
                         if (watersheds) {
                             vekIteratedWatersheds(g.get(), 3, 5, 0, 0, false);
                         } else {
                             vekIterativeOPF(g.get(), 3, 5, 0, 0);
                         }
                     }});
    }
    // The chosen centres come back as a plain C array, which is released with std::free.
    onSet("vekSelectInitialCenters", [](vekDataSet *Z) { std::free(vekSelectInitialCenters(Z, 3, 0)); });
    onSet("vekKernelTrick", [](vekDataSet *Z) { DataSet k(vekKernelTrick(Z, 3, 0, nullptr)); });
    // t-SNE.
    onSet("vekComputeTsneProjection", [](vekDataSet *Z) { vekComputeTsneProjection(Tsne(vekCreateTsne(Z)).get()); });
    onSet("vekDimReductionByTSNE", [](vekDataSet *Z) { DataSet E(vekDimReductionByTSNE(Z, 2, 3.0, 10)); });
    // Metric learning on row-major arrays: a NaN at row 3, column 1.
    const auto onRows = [&c](const char *fn, std::function<void(const double *, const int *)> call) {
        c.push_back({fn, [call] {
                         DataSet Z = classes();
                         std::vector<double> X = rowsOf(Z.get());
                         const std::vector<int> y = trueLabelsFromZero(Z.get());
                         X[3 * kD + 1] = std::numeric_limits<double>::quiet_NaN();
                         call(X.data(), y.data());
                     }});
    };
    onRows("vekLMCompAnalysis", [](const double *X, const int *y) {
        Array L(vekLMCompAnalysis(X, y, nullptr, kN, kD, 2, 3, 1e-3, 5, false));
    });
    // This entry needs no labels; the unnamed parameter only lets it share the signature that
    // onRows calls.
    onRows("vekPCATransform", [](const double *X, const int *) { Array L(vekPCATransform(X, kN, kD, 2)); });
    onRows("vekScaleDoubleMatrix", [](const double *X, const int *) { Array L(vekScaleDoubleMatrix(X, kN, kD)); });
    // A Gram matrix of the finite rows with an infinity at row 3, column 1 (the caller owns it).
    const auto poisonedGram = [] {
        DataSet Z = classes();
        const std::vector<double> X = rowsOf(Z.get());
        vekDoubleMatrix *G = vekCreateDoubleMatrix(kN, kN);
        // The matrix is computed from finite rows because vekGramianMatrix refuses non-finite
        // ones; the infinity is put into the finished copy.
        Array g(vekGramianMatrix(X.data(), kN, kD, vekKernelLinear, 0.0, 0.0));
        std::copy_n(g.get(), kN * kN, G->val);
        // The row stride is kN here, not kD, so row 3, column 1 is at 3 * 30 + 1 = 91. A column
        // stands for another sample, yet the message still calls it feature 1.
        G->val[3 * kN + 1] = std::numeric_limits<double>::infinity();
        return G;
    };
    // The builder is captured by value, as the closure outlives the local variable in entries().
    c.push_back({"vekKernelLMCA", [poisonedGram] {
                     const Doubles G(poisonedGram());
                     // The temporary set lives until the end of this statement, and the labels are
                     // copied out of it before then.
                     const std::vector<int> y = trueLabelsFromZero(classes().get());
                     Array O(vekKernelLMCA(G->val, y.data(), kN, 2, 3, 1.0, 1e-3, 5, false));
                 }});
    c.push_back({"vekKLMCA", [poisonedGram] {
                     const Doubles G(poisonedGram());
                     Ints y(vekCreateIntArray(kN));
                     // i % 3 equals the true label of sample i in classes() less one, so these are
                     // the same labels that trueLabelsFromZero gives.
                     for (int i = 0; i < kN; i++) y->val[i] = i % 3;
                     Doubles O(vekKLMCA(G.get(), y.get(), 2, 3, 1.0, 1e-3, 5, false));
                 }});
    // Normalisation, PCA, whitening and LDA of data sets.
    for (const char *fn : {"vekCentralizeDataSet", "vekNormalizeDataSetByZScore", "vekNormOneDataSet", "vekUnitNormDataSet",
                           "vekNormalizeContrastDataSet", "vekTransFeatSpaceByPCA", "vekTransFeatSpaceBySupPCA",
                           "vekWhiteningTransform", "vekAlignDataSetByPCA"}) {
        // One closure body serves the whole list and picks its call by name, so a name added to
        // the list needs a branch below. Without one nothing is called, the message is empty and
        // the test fails.
        c.push_back({fn, [name = std::string(fn)] {
                         DataSet Z = classes();
                         // The PCA transforms first want a centralised set.
                         if (name.rfind("vekTransFeatSpace", 0) == 0) vekCentralizeDataSetInPlace(Z.get());
                         // This must follow the centralising step, which refuses a NaN as well and
                         // would report it under its own name.
                         Z->sample[3].feat[1] = kNaN;
                         // Stays null when a call stops or no branch matches; vekDestroyDataSet
                         // accepts a pointer to null.
                         vekDataSet *out = nullptr;
                         if (name == "vekCentralizeDataSet") out = vekCentralizeDataSet(Z.get());
                         if (name == "vekNormalizeDataSetByZScore") out = vekNormalizeDataSetByZScore(Z.get(), 0.0f);
                         if (name == "vekNormOneDataSet") out = vekNormOneDataSet(Z.get());
                         if (name == "vekUnitNormDataSet") out = vekUnitNormDataSet(Z.get());
                         if (name == "vekNormalizeContrastDataSet") out = vekNormalizeContrastDataSet(Z.get());
                         if (name == "vekTransFeatSpaceByPCA") out = vekTransFeatSpaceByPCA(Z.get(), 2);
                         if (name == "vekTransFeatSpaceBySupPCA") out = vekTransFeatSpaceBySupPCA(Z.get(), 2);
                         if (name == "vekWhiteningTransform") out = vekWhiteningTransform(Z.get());
                         if (name == "vekAlignDataSetByPCA") out = vekAlignDataSetByPCA(Z.get());
                         vekDestroyDataSet(&out);
                     }});
    }
    // A function that takes just the set is passed as it is; those with further arguments need a
    // lambda to supply them.
    onSet("vekCentralizeDataSetInPlace", vekCentralizeDataSetInPlace);
    onSet("vekNormalizeDataSetByZScoreInPlace", [](vekDataSet *Z) { vekNormalizeDataSetByZScoreInPlace(Z, 0.0f); });
    onSet("vekNormalizeDataSetByL2NormInPlace", vekNormalizeDataSetByL2NormInPlace);
    onSet("vekNormalizeSamples", vekNormalizeSamples);
    onSet("vekPowerNormalizeDataSetInPlace", [](vekDataSet *Z) { vekPowerNormalizeDataSetInPlace(Z, 0.5f); });
    onSet("vekMinMaxFeatureScale", vekMinMaxFeatureScale);
    // The finite set comes first and the poisoned one second. The message must give the sample's
    // index within its own set, 3, and not its position over both sets, 33.
    onSet("vekComputeOverallMeanAndStdevFromDatasets", [](vekDataSet *Z) {
        DataSet first = classes();
        vekDataSet *sets[] = {first.get(), Z};
        vekFeatSpaceParam f = vekComputeOverallMeanAndStdevFromDatasets(sets, 2);
        std::free(f.mean);
        std::free(f.stdev);
    });
    // classes() marked every sample for training, so the status is changed to test and the
    // training count cleared to agree with it.
    const auto testSet = [] {
        DataSet T = poisoned();
        vekSetStatus(T.get(), VEK_TEST);
        T->ntrainsamples = 0;
        return T;
    };
    // The reference set is finite and already centralised, which leaves the NaN in the test set as
    // the one reason to stop. The temporary from testSet() lives until the call is over.
    c.push_back({"vekCentralizeTestDataSet", [testSet] {
                     DataSet R = classes();
                     vekCentralizeDataSetInPlace(R.get());
                     DataSet out(vekCentralizeTestDataSet(R.get(), testSet().get()));
                 }});
    c.push_back({"vekNormalizeTestDataSet", [testSet] {
                     DataSet R = classes();
                     vekNormalizeDataSetByZScoreInPlace(R.get(), 0.0f);
                     DataSet out(vekNormalizeTestDataSet(R.get(), testSet().get()));
                 }});
    c.push_back({"vekNormalizeTestDataSet2", [testSet] {
                     // Zero means and deviations will do, as the call stops before it uses them.
                     // The length kD agrees with the number of features in the test set.
                     vekFeatSpaceParam f{};
                     f.mean = static_cast<float *>(std::calloc(kD, sizeof(float)));
                     f.stdev = static_cast<float *>(std::calloc(kD, sizeof(float)));
                     f.nfeats = kD;
                     // Refused before the result takes the parameters over: they are still the caller's.
                     const std::unique_ptr<float, CFree> mean(f.mean), stdev(f.stdev);
                     DataSet out(vekNormalizeTestDataSet2(testSet().get(), f));
                 }});
    onSet("vekRotationMatrixByPCA", [](vekDataSet *Z) { MatrixP R(vekRotationMatrixByPCA(Z)); });
    onSet("vekRotationMatrixAndSingularValuesByPCA",
          [](vekDataSet *Z) { MatrixP R(vekRotationMatrixAndSingularValuesByPCA(Z, nullptr)); });
    // vekCreateMatrix takes the columns first, so T has kD rows and 2 columns: a sample of 4
    // features times T gives 2 values.
    onSet("vekDataSetTransformBasis", [](vekDataSet *Z) {
        MatrixP T(vekCreateMatrix(2, kD));
        DataSet out(vekDataSetTransformBasis(Z, T.get()));
    });
    onSet("vekLinearDiscriminantAnalysis", [](vekDataSet *Z) { MatrixP W(vekLinearDiscriminantAnalysis(Z)); });
    onSet("vekHighDimensionalDistanceEstimationBasedOnPCA",
          [](vekDataSet *Z) { MatrixP D(vekHighDimensionalDistanceEstimationBasedOnPCA(Z, 3, 2)); });
    // The test-set transforms of PCA: a training set transformed from a finite set, a test set
    // centred with its mean (forward) or transformed (inverse), then poisoned.
    for (const bool inverse : {false, true}) {
        c.push_back({inverse ? "vekInverseTransformTestDataSetByPCA" : "vekTransformTestDataSetByPCA", [inverse] {
                         DataSet Z = classes();
                         vekCentralizeDataSetInPlace(Z.get());
                         // Only 2 components are kept. The poisoned feature 1 is therefore still a
                         // valid index in the inverse case, where the test set has been reduced to
                         // 2 features.
                         DataSet P(vekTransFeatSpaceByPCA(Z.get(), 2));
                         DataSet raw = classes();
                         vekSetStatus(raw.get(), VEK_TEST);
                         raw->ntrainsamples = 0;
                         DataSet T(vekCentralizeTestDataSet(Z.get(), raw.get()));
                         // The transform runs to its end before reset() destroys the old set, so T
                         // can be both the input and the variable replaced.
                         if (inverse) T.reset(vekTransformTestDataSetByPCA(P.get(), T.get()));
                         // Written after all the preparation, since the centring and forward steps
                         // would otherwise be the ones to stop.
                         T->sample[3].feat[1] = kNaN;
                         DataSet out(inverse ? vekInverseTransformTestDataSetByPCA(P.get(), T.get())
                                             : vekTransformTestDataSetByPCA(P.get(), T.get()));
                     }});
    }
    return c;
}

} // namespace

// The whole message is compared, so an entry that passes the NaN on to an inner function fails by
// the wrong name, and one that accepts it fails by an empty message.
TEST(NonFiniteFeatures, EveryLearnerClustererAndProjectionRefusesThemUnderItsOwnName) {
    for (const Case &c : entries()) EXPECT_EQ(fatalOf(c.call), refusal(c.fn)) << c.fn;
}

// The first non-finite value in sample order is named, an infinity of either sign as a NaN, at the
// first and the last position too; finite sets pass.
TEST(NonFiniteFeatures, TheFirstNonFiniteValueIsNamed) {
    // The cases cover the first position (0, 0), the last (29, 3) and two in between, with both
    // infinities and a NaN of either sign; negating a NaN leaves it a NaN.
    struct Where {
        int sample, feature;
        float value;
    } const cases[] = {{0, 0, kInf}, {kN - 1, kD - 1, -kInf}, {3, 1, kNaN}, {7, 2, -kNaN}};
    for (const Where &w : cases) {
        DataSet Z = classes();
        Z->sample[w.sample].feat[w.feature] = w.value;
        // Sample 29 comes after the samples of the other three cases, so naming it there would
        // mean the scan does not stop at the first hit.
        Z->sample[kN - 1].feat[0] = kNaN;  // a later one is not reported first
        // In the last-sample case the extra NaN at feature 0 would come before the infinity at
        // feature 3 and be named instead, so it is made finite again.
        if (w.sample == kN - 1) Z->sample[kN - 1].feat[0] = 0.5f;
        EXPECT_EQ(fatalOf([&] { Knn g(vekCreateKnnGraph(Z.get(), 5)); }), refusal("vekCreateKnnGraph", w.sample, w.feature));
    }
    // The extremes of the finite floats are numbers.
    DataSet Z = classes();
    // Samples 5 and 6 put the largest and the smallest finite float in one feature. Their
    // difference is too large for a float, so a range computed in float would be infinite.
    Z->sample[5].feat[2] = std::numeric_limits<float>::max();
    Z->sample[6].feat[2] = -std::numeric_limits<float>::max();
    Z->sample[7].feat[2] = std::numeric_limits<float>::denorm_min();
    EXPECT_EQ(fatalOf([&] { vekMinMaxFeatureScale(Z.get()); }), "");
    // The maximum of a feature scales to exactly 1, which also shows that the huge range did not
    // spoil the division.
    EXPECT_EQ(Z->sample[5].feat[2], 1.0f);
}

// The classifiers refuse a test set (or a free-standing sample) holding a NaN or an infinity under
// their own name, before labelling anything: a sample at NaN distance from every node used to take
// a class all the same. The Gram matrices and kernel features refuse their rows the same way.
TEST(NonFiniteFeatures, EveryClassifierRefusesANonFiniteTestSample) {
    // Models trained on the finite set: a complete graph, a clustered kNN graph, the four kinds of
    // the generic front end, SVMs of the three kinds and logistic regression.
    DataSet Z = classes();
    // The models below are made from Z and Z2 and may go on using them, so both sets are declared
    // before their models and are destroyed after them.
    Graph cpl(vekCreateCplGraph(Z.get()));
    vekSupTrain(cpl.get());
    Knn knn(vekCreateKnnGraph(Z.get(), 5));
    vekUnsupTrain(knn.get(), vekNormalizedCut);
    DataSet Z2 = classes();
    // Labels alternate between 1 and 2. This second graph has just two classes and is the one used
    // for vekBorderClassify.
    for (int i = 0; i < kN; i++) Z2->sample[i].truelabel = 1 + i % 2;
    Z2->nclasses = 2;
    Graph cpl2(vekCreateCplGraph(Z2.get()));
    vekSupTrain(cpl2.get());
    // The order matters: the cases below use generic[0] as the SVM, [1] as the supervised OPF, [2]
    // as the kNN and [3] as the random classifier, and cast the untyped classifier pointers
    // accordingly.
    const int kinds[] = {VEK_CLASSIFIER_SVM, VEK_CLASSIFIER_OPFSUP, VEK_CLASSIFIER_KNN, VEK_CLASSIFIER_RANDOM};
    // Each holder sits behind its own pointer, so growing the vector moves pointers and never the
    // holders.
    std::vector<std::unique_ptr<Generic>> generic;
    for (const int kind : kinds) {
        generic.push_back(std::make_unique<Generic>(vekCreateGenericClassifier(kind)));
        vekTrainGenericClassifier(generic.back()->get(), Z.get());
    }
    Svm ova(vekCreateLinearSVC(1.0)), ovo(vekCreateRBFSVC(1.0, 0.5)), prob(vekCreateRBFSVC(1.0, 0.5));
    // Both settings are made before training. ova keeps its default multiClass, while the other
    // two are switched to 0 for the one-against-one calls.
    ovo->multiClass = prob->multiClass = 0;
    // libsvm fits its probability model during training, so asking for it afterwards would be too
    // late for vekSVMClassifyOVO_Probability.
    prob->params->probability = 1;
    for (vekSVM *s : {ova.get(), ovo.get(), prob.get()}) vekSVMTrain(s, Z.get());
    vekLogReg *lr = vekLogRegTrain(Z.get());
    // The owner holds the address of the local variable lr, not a heap block: vekDestroyLogReg
    // wants a pointer to a pointer and gets exactly that at scope end. lr must therefore be
    // declared before it.
    const std::unique_ptr<vekLogReg *, void (*)(vekLogReg **)> lrOwner(&lr, vekDestroyLogReg);

    struct TestCase {
        std::string fn;
        std::function<void(vekDataSet *)> call;
        // The index expected in the message. vekClassifySample sees one free-standing sample and
        // cannot know its place in the set, so its case overrides this with 0.
        int sample = 3;
    };
    // The closures capture the models by reference and must run while these are in scope. The two
    // vekFindMinimumCost entries get index 3, the poisoned sample, so that they look at it.
    const std::vector<TestCase> cases = {
        {"vekClassify", [&](vekDataSet *T) { vekClassify(cpl.get(), T); }},
        {"vekClassifyWithCertaintyValues", [&](vekDataSet *T) { vekClassifyWithCertaintyValues(cpl.get(), T); }},
        {"vekFindMinimumCostAndClassifySample", [&](vekDataSet *T) { vekFindMinimumCostAndClassifySample(cpl.get(), T, 3); }},
        {"vekFindMinimumCostFromAnotherClass", [&](vekDataSet *T) { vekFindMinimumCostFromAnotherClass(cpl.get(), T, 3); }},
        {"vekClassifySample", [&](vekDataSet *T) { vekClassifySample(cpl.get(), &T->sample[3]); }, 0},
        {"vekClassifyByKNN", [&](vekDataSet *T) { vekClassifyByKNN(Z.get(), T, 3); }},
        {"vekBorderClassify", [&](vekDataSet *T) { vekBorderClassify(cpl2.get(), T, 1); }},
        {"vekClassifyByOneClassOPF", [&](vekDataSet *T) { vekClassifyByOneClassOPF(T, knn.get(), 0.5f); }},
        {"vekUnsupClassify", [&](vekDataSet *T) { vekUnsupClassify(knn.get(), T); }},
        {"vekSupOPFKnnClassify", [&](vekDataSet *T) { vekSupOPFKnnClassify(knn.get(), T); }},
        {"vekUnsupClassifyDataSetLessOutliers", [&](vekDataSet *T) { vekUnsupClassifyDataSetLessOutliers(knn.get(), T); }},
        {"vekSemiSupClassify", [&](vekDataSet *T) { vekSemiSupClassify(knn.get(), T); }},
        {"vekPredictGenericClassifier", [&](vekDataSet *T) { vekPredictGenericClassifier(generic[2]->get(), T); }},
        {"vekPredictSvmVoidPointer", [&](vekDataSet *T) { vekPredictSvmVoidPointer(generic[0]->get()->classifier, T); }},
        {"vekPredictOpfsupVoidPointer", [&](vekDataSet *T) { vekPredictOpfsupVoidPointer(generic[1]->get()->classifier, T); }},
        {"vekPredictKnnClassifierVoidPointer",
         [&](vekDataSet *T) { vekPredictKnnClassifierVoidPointer(generic[2]->get()->classifier, T); }},
        {"vekPredictRandomClassifierGeneric",
         [&](vekDataSet *T) { vekPredictRandomClassifierGeneric(generic[3]->get()->classifier, T); }},
        {"vekPredictOpfsup",
         [&](vekDataSet *T) { vekPredictOpfsup(static_cast<vekOPFSUPClassifier *>(generic[1]->get()->classifier), T); }},
        {"vekPredictKnnClassifier",
         [&](vekDataSet *T) { vekPredictKnnClassifier(static_cast<vekKnnClassifier *>(generic[2]->get()->classifier), T); }},
        {"vekPredictRandomClassifier",
         [&](vekDataSet *T) { vekPredictRandomClassifier(static_cast<vekRandomClassifier *>(generic[3]->get()->classifier), T); }},
        {"vekSVMClassify", [&](vekDataSet *T) { vekSVMClassify(ovo.get(), T, VEK_TEST); }},
        {"vekSVMClassifyOVO", [&](vekDataSet *T) { vekSVMClassifyOVO(ovo.get(), T, VEK_TEST); }},
        {"vekSVMClassifyOVO_Probability", [&](vekDataSet *T) { vekSVMClassifyOVO_Probability(prob.get(), T, VEK_TEST); }},
        {"vekSVMClassifyOVA", [&](vekDataSet *T) { vekSVMClassifyOVA(ova.get(), T, VEK_TEST); }},
        {"vekSVMLinearClassifyOVA", [&](vekDataSet *T) { vekSVMLinearClassifyOVA(ova.get(), T, VEK_TEST, nullptr); }},
        {"vekLogRegClassify", [&](vekDataSet *T) { vekLogRegClassify(lr, T); }},
    };
    for (const float value : {kNaN, kInf, -kInf}) {
        for (const TestCase &c : cases) {
            // A new test set for each call, so labels or other results of one classifier cannot
            // affect the next.
            DataSet T = classes();
            vekSetStatus(T.get(), VEK_TEST);
            T->sample[3].feat[1] = value;
            // The true classes run from 1 to 3, so -7 cannot be mistaken for a result: a label
            // written before the stop would differ from it.
            for (int i = 0; i < kN; i++) T->sample[i].label = -7;
            EXPECT_EQ(fatalOf([&] { c.call(T.get()); }), refusal(c.fn, c.sample)) << c.fn;
            // Nothing was labelled.
            for (int i = 0; i < kN; i++) EXPECT_EQ(T->sample[i].label, -7) << c.fn;
        }
    }
    // The same calls on a finite test set pass.
    for (const TestCase &c : cases) {
        // Shows that the refusals above come from the bad value. A model that was badly set up and
        // stopped on any input would fail here.
        DataSet T = classes();
        vekSetStatus(T.get(), VEK_TEST);
        EXPECT_EQ(fatalOf([&] { c.call(T.get()); }), "") << c.fn;
    }

    // Rows of Gram matrices and kernel features.
    std::vector<double> X = rowsOf(Z.get());
    // Index 13 is row 3, feature 1 again, so refusal() needs no arguments for the matrices below.
    X[3 * kD + 1] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(fatalOf([&] { Array G(vekGramianMatrix(X.data(), kN, kD, vekKernelPolynomial, 1.0, 0.0)); }),
              refusal("vekGramianMatrix"));
    // Columns come first, so this is kN rows of kD values, the same layout as X, and the copy
    // takes the infinity along.
    Doubles data(vekCreateDoubleMatrix(kD, kN));
    std::copy(X.begin(), X.end(), data->val);
    EXPECT_EQ(fatalOf([&] { Doubles G(vekGramMatrix(data.get(), vekKernelPolynomial, 1.0, 0.0)); }), refusal("vekGramMatrix"));
    const std::vector<double> finite = rowsOf(Z.get());
    // The first set of rows is finite and the second holds the infinity. The index reported is
    // still the row within its own set.
    EXPECT_EQ(fatalOf([&] { Array F(vekKernelFeatures(finite.data(), X.data(), kN, kN, kD, vekKernelLinear, 0.0, 0.0)); }),
              refusal("vekKernelFeatures"));
    // A polynomial kernel of degree 0 would have made an infinity 1 everywhere: the finite rows give
    // the Gram matrix of their kernel.
    data->val[3 * kD + 1] = 0.5;
    // With 0.5 in place of the infinity the data are finite, so the same call that was refused
    // above now has to go through.
    const Doubles G(vekGramMatrix(data.get(), vekKernelPolynomial, 1.0, 0.0));
    // A power of degree 0 is exactly 1 whatever the dot product, so no tolerance is needed.
    EXPECT_EQ(G->val[0], 1.0);
}

} // namespace finite_samples
