// The generic classifier: one front end over a linear SVM, supervised OPF over a distance table,
// k nearest neighbours and a random classifier, each behind the same three function pointers.
#include <libsvm/svm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>

#include "classification/detail/tableforest.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/sort.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "vekClassification.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekDistanceFunctions.h"
#include "vekSort.h"

namespace {

using namespace vek::detail;

// The front end reports every failure under its fit's name, also for prediction.
constexpr const char *kFront = "vekFit_genericClassifier";


vekGenericClassifier *usableFront(vekGenericClassifier *c, bool predicting) {
    if (c == nullptr) vekError("Generic classifier is null\n", kFront);
    if (c->classifier == nullptr) vekError("Inner classifier is empty \n", kFront);
    if (!predicting && c->fit == nullptr) vekError("Fit function not defined \n", kFront);
    if (predicting && c->predict == nullptr) vekError("Predict function not defined \n", kFront);
    return c;
}

// The distance of vekCompEuclDistanceTable, which a training set without a distance function is
// trained with: its prediction must measure the same way.
float plainEuclidean(float *f1, float *f2, float *, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) {
        const float d = f1[i] - f2[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

} // namespace

extern "C" {

/* ---- The front end ---- */

vekGenericClassifier *vekCreateGenericClassifier(int kind) {
    auto *c = allocArray<vekGenericClassifier>(1, "vekCreateGenericClassifier");
    switch (kind) {
    case VEK_CLASSIFIER_SVM:
        *c = {vekCreateSVMClassifier(), vekDestroyClassifierVoidPointerSvm, vekTrainSvmVoidPointer,
              vekPredictSvmVoidPointer, "SVM"};
        break;
    case VEK_CLASSIFIER_OPFSUP:
        *c = {vekCreateOPFSUPClassifier(), vekDestroyClassifierVoidPointerOpfsup, vekTrainOpfsupVoidPointer,
              vekPredictOpfsupVoidPointer, "OPF-SUP"};
        break;
    case VEK_CLASSIFIER_KNN:
        *c = {vekCreateKnnClassifier(), vekDestroyClassifierVoidPointerKnn, vekTrainKnnClassifierVoidPointer,
              vekPredictKnnClassifierVoidPointer, "KNN"};
        break;
    case VEK_CLASSIFIER_RANDOM:
        *c = {vekCreateRandomClassifier(), vekDestroyClassifierVoidPointerRandom, vekTrainRandomClassifierGeneric,
              vekPredictRandomClassifierGeneric, "Random"};
        break;
    default: break;
    }
    return c;
}

void vekTrainGenericClassifier(vekGenericClassifier *classifier, vekDataSet *Z) {
    vekGenericClassifier *c = usableFront(classifier, false);
    requireFiniteFeatures(Z, "vekTrainGenericClassifier");
    c->fit(c->classifier, Z);
}

void vekPredictGenericClassifier(vekGenericClassifier *classifier, vekDataSet *Z) {
    vekGenericClassifier *c = usableFront(classifier, true);
    c->predict(c->classifier, Z);
}

void vekDestroyGenericClassifier(vekGenericClassifier **classifier) {
    if (classifier == nullptr || *classifier == nullptr) return;
    vekGenericClassifier *c = *classifier;
    if (c->classifier != nullptr && c->destroy != nullptr) c->destroy(c->classifier);
    std::free(c);
    *classifier = nullptr;
}

/* ---- The inner records ---- */

vekSVM *vekCreateSVMClassifier(void) {
    vekSVM *svm = vekCreateLinearSVC(1.0);
    svm->multiClass = 0;
    svm->params->gamma = 1.0;
    return svm;
}

vekOPFSUPClassifier *vekCreateOPFSUPClassifier(void) {
    auto *c = allocArray<vekOPFSUPClassifier>(1, "vekCreateOPFSUPClassifier");
    c->recomputeTable = true;
    return c;
}

vekKnnClassifier *vekCreateKnnClassifier(void) {
    auto *c = allocArray<vekKnnClassifier>(1, "vekCreateKnnClassifier");
    c->distanceFunction = vekComputeL2Norm;
    c->k = 1;
    return c;
}

vekRandomClassifier *vekCreateRandomClassifier(void) {
    return allocArray<vekRandomClassifier>(1, "vekCreateRandomClassifier");
}

void vekDestroyClassifierOpfsup(vekOPFSUPClassifier **classifier) {
    if (classifier == nullptr || *classifier == nullptr) return;
    vekOPFSUPClassifier *c = *classifier;
    vekDestroyCplGraph(&c->graph);
    vekDestroyDistanceTable(&c->distanceTable);
    vekDestroySet(&c->prototypes);
    std::free(c);
    *classifier = nullptr;
}

void vekDestroyKnnClassifier(vekKnnClassifier **classifier) {
    if (classifier == nullptr || *classifier == nullptr) return;
    vekKnnClassifier *c = *classifier;
    // A copy without features of its own has no matrix; vekDestroyDataSet then leaves the vectors.
    vekDestroyDataSet(&c->Z);
    vekDestroyArgumentList(&c->distanceArgs);
    std::free(c);
    *classifier = nullptr;
}

void vekDestroyRandomClassifier(vekRandomClassifier **classifier) {
    if (classifier == nullptr || *classifier == nullptr) return;
    std::free((*classifier)->probabilities);
    std::free(*classifier);
    *classifier = nullptr;
}

/* ---- OPF-SUP ---- */

void vekTrainOpfsup(vekOPFSUPClassifier *classifier, vekDataSet *Z) {
    const char *fn = "vekTrainOpfsup";
    requireArg(classifier, "OPF-SUP classifier", fn);
    if (Z == nullptr) vekError("Dataset is empty", fn);
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    const int n = vekCountSamples(Z, VEK_TRAIN);
    Z->ntrainsamples = n;
    if (n == 0) {
        vekWarning("No samples for training", "vekCreateCplGraph");
        return;
    }
    Owned<vekCplGraph, vekDestroyCplGraph> g(vekCreateCplGraph(Z));
    vekDestroyCplGraph(&classifier->graph);
    if (classifier->distanceTable == nullptr || classifier->recomputeTable) {
        vekDestroyDistanceTable(&classifier->distanceTable);
        classifier->distanceTable = Z->vekArcWeight != nullptr ? vekCompDistanceTable(Z, Z) : vekCompEuclDistanceTable(Z, Z);
    }
    cpl::trainOnTable(g.get(), classifier->distanceTable, fn);
    classifier->graph = g.release();
    Z->ngroups = Z->nclasses;
}

void vekPredictOpfsup(vekOPFSUPClassifier *classifier, vekDataSet *Z) {
    const char *fn = "vekPredictOpfsup";
    requireArg(classifier, "OPF-SUP classifier", fn);
    if (classifier->graph == nullptr) vekError("Classifier is not trained", fn);
    cpl::classifyTestSamples(classifier->graph, Z, plainEuclidean, fn);
}

/* ---- k nearest neighbours ---- */

void vekTrainKnnClassifier(vekKnnClassifier *classifier, vekDataSet *Z) {
    const char *fn = "vekTrainKnnClassifier";
    requireArg(classifier, "KNN classifier", fn);
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    const int n = vekCountSamples(Z, VEK_TRAIN);
    if (n == 0) {
        vekWarning("There are not train samples", fn);
        return;
    }
    const bool copy = classifier->copyFeats;
    DataSetPtr T(copy ? vekCreateDataSet(n, Z->nfeats) : vekCreateDataSetWithoutFeatsVector(n, Z->nfeats));
    for (int s = 0, j = 0; s < Z->nsamples; s++) {
        if (Z->sample[s].status & VEK_TRAIN) vekCopySample(&Z->sample[s], &T->sample[j++], Z->nfeats, copy);
    }
    T->ntrainsamples = n;
    T->nclasses = Z->nclasses >= 1 ? Z->nclasses : vekCountNumberOfClassesDataSet(T.get());
    vekDestroyDataSet(&classifier->Z);
    classifier->Z = T.release();
}

void vekPredictKnnClassifier(vekKnnClassifier *classifier, vekDataSet *Z) {
    const char *fn = "vekPredictKnnClassifier";
    requireArg(classifier, "KNN classifier", fn);
    requireDataSet(Z, fn);
    const vekDataSet *T = classifier->Z;
    if (T == nullptr || T->nsamples < 1) vekError("Classifier is not trained", fn);
    if (T->nfeats != Z->nfeats) vekError("Feature vector mismatch", fn);
    requireArg(classifier->distanceFunction, "Distance function", fn);
    const vekKnnDistanceFun dist = classifier->distanceFunction;
    vekArgumentList *args = classifier->distanceArgs;
    const int n = T->nsamples;
    const long nf = Z->nfeats;
    // Votes go to the labels 0..largest; a stale nclasses or a label beyond it cannot index past
    // the table, and unlabelled samples (below 0) do not vote.
    int largest = std::max(T->nclasses, 0);
    for (int j = 0; j < n; j++) largest = std::max(largest, T->sample[j].truelabel);
    const std::size_t nvotes = static_cast<std::size_t>(largest) + 1;
    const int k = static_cast<int>(std::clamp<long>(classifier->k, 1, n));

    const int nsamples = Z->nsamples;
    const int nt = threadsFor(static_cast<long long>(nsamples) * n * std::max<long>(nf, 1));
    const auto unt = static_cast<std::size_t>(nt);
    const auto un = static_cast<std::size_t>(n);
    Buffer<double> dists(allocUninitializedArray<double>(un * unt, fn));
    Buffer<int> order(allocUninitializedArray<int>(un * unt, fn));
    Buffer<int> votes(allocUninitializedArray<int>(nvotes * unt, fn));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 16)
    for (int t = 0; t < nsamples; t++) {
        vekSample &s = Z->sample[t];
        if (!(s.status & VEK_TEST)) continue;
        const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
        double *d = dists.get() + un * me;
        int *idx = order.get() + un * me;
        int *vote = votes.get() + nvotes * me;
        for (int j = 0; j < n; j++) d[j] = dist(T->sample[j].feat, s.feat, nf, args);
        std::iota(idx, idx + n, 0);
        // Only the first k places of vekDQuickSort's order vote: the sort stops there, leaving
        // them (equal distances included) exactly as the whole sort would.
        partialDQuickSort(d, idx, 0, n - 1, VEK_INCREASING, k);
        std::fill_n(vote, nvotes, 0);
        for (int i = 0; i < k; i++) {
            const int c = T->sample[idx[i]].truelabel;
            if (c >= 0) vote[c]++;
        }
        int label = 0, most = 0;
        for (int c = 0; c <= largest; c++) {
            if (vote[c] > most) {
                most = vote[c];
                label = c;
            }
        }
        s.label = label;
    }
}

/* ---- Random ---- */

void vekTrainRandomClassifier(vekRandomClassifier *classifier, vekDataSet *Z) {
    const char *fn = "vekTrainRandomClassifier";
    requireArg(classifier, "Random classifier", fn);
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    int nclasses = Z->nclasses;
    if (nclasses < 1 && Z->nsamples > 0) nclasses = vekCountNumberOfClassesDataSet(Z);
    nclasses = std::max(nclasses, 0);
    double *p = nclasses > 0 ? allocArray<double>(static_cast<std::size_t>(nclasses), fn) : nullptr;
    for (int s = 0; s < Z->nsamples; s++) {
        const vekSample &smp = Z->sample[s];
        if ((smp.status & VEK_TRAIN) && smp.truelabel >= 1 && smp.truelabel <= nclasses) p[smp.truelabel - 1] += 1.0;
    }
    double sum = 0.0;
    for (int c = 0; c < nclasses; c++) sum += p[c];
    for (int c = 0; c < nclasses; c++) p[c] /= sum + 1e-8;
    std::free(classifier->probabilities);
    classifier->probabilities = p;
    classifier->nclasses = nclasses;
}

void vekPredictRandomClassifier(vekRandomClassifier *classifier, vekDataSet *Z) {
    const char *fn = "vekPredictRandomClassifier";
    requireArg(classifier, "Random classifier", fn);
    requireDataSet(Z, fn);
    const long nclasses = classifier->probabilities != nullptr ? std::max(classifier->nclasses, 0L) : 0;
    for (int t = 0; t < Z->nsamples; t++) {
        vekSample &s = Z->sample[t];
        if (!(s.status & VEK_TEST)) continue;
        const double r = vekRandomNormalDouble();
        long label = nclasses > 0 ? nclasses : 1;
        double cumulative = 0.0;
        for (long c = 1; c <= nclasses; c++) {
            cumulative += classifier->probabilities[c - 1];
            if (cumulative > r) {
                label = c;
                break;
            }
        }
        s.label = static_cast<int>(label);
    }
}

/* ---- The front end's adapters ---- */

void vekTrainSvmVoidPointer(void *classifier, vekDataSet *Z) {
    requireFiniteFeatures(Z, "vekTrainSvmVoidPointer");
    vekSVMTrain(static_cast<vekSVM *>(classifier), Z);
}
void vekPredictSvmVoidPointer(void *classifier, vekDataSet *Z) {
    vekSVMClassify(static_cast<vekSVM *>(classifier), Z, VEK_TEST);
}
void vekDestroyClassifierVoidPointerSvm(void *classifier) {
    auto *svm = static_cast<vekSVM *>(classifier);
    vekDestroySVMClassifier(&svm);
}

void vekTrainOpfsupVoidPointer(void *classifier, vekDataSet *Z) {
    requireFiniteFeatures(Z, "vekTrainOpfsupVoidPointer");
    vekTrainOpfsup(static_cast<vekOPFSUPClassifier *>(classifier), Z);
}
void vekPredictOpfsupVoidPointer(void *classifier, vekDataSet *Z) {
    vekPredictOpfsup(static_cast<vekOPFSUPClassifier *>(classifier), Z);
}
void vekDestroyClassifierVoidPointerOpfsup(void *classifier) {
    auto *c = static_cast<vekOPFSUPClassifier *>(classifier);
    vekDestroyClassifierOpfsup(&c);
}

void vekTrainKnnClassifierVoidPointer(void *classifier, vekDataSet *Z) {
    requireFiniteFeatures(Z, "vekTrainKnnClassifierVoidPointer");
    vekTrainKnnClassifier(static_cast<vekKnnClassifier *>(classifier), Z);
}
void vekPredictKnnClassifierVoidPointer(void *classifier, vekDataSet *Z) {
    vekPredictKnnClassifier(static_cast<vekKnnClassifier *>(classifier), Z);
}
void vekDestroyClassifierVoidPointerKnn(void *classifier) {
    auto *c = static_cast<vekKnnClassifier *>(classifier);
    vekDestroyKnnClassifier(&c);
}

void vekTrainRandomClassifierGeneric(void *classifier, vekDataSet *Z) {
    requireFiniteFeatures(Z, "vekTrainRandomClassifierGeneric");
    vekTrainRandomClassifier(static_cast<vekRandomClassifier *>(classifier), Z);
}
void vekPredictRandomClassifierGeneric(void *classifier, vekDataSet *Z) {
    vekPredictRandomClassifier(static_cast<vekRandomClassifier *>(classifier), Z);
}
void vekDestroyClassifierVoidPointerRandom(void *classifier) {
    auto *c = static_cast<vekRandomClassifier *>(classifier);
    vekDestroyRandomClassifier(&c);
}

} // extern "C"
