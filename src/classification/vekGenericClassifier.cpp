// The generic classifier: one front end over a linear SVM, supervised OPF over a distance table,
// k nearest neighbours and a random classifier, each behind the same three function pointers.
#include <libsvm/svm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "classification/detail/tableforest.hpp"
#include "core/detail/blas.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/sort.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/featureblock.hpp"
#include "dataset/detail/finite.hpp"
#include "dataset/detail/screen.hpp"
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

// ---- k nearest neighbours ----

// The screen of kNN prediction works on blocks of test samples against tiles of the training set,
// whose products fit in the second-level cache.
constexpr int kKnnRows = 128;
constexpr int kKnnColumns = 2048;
// The screen keeps up to 16 k + 48 survivors per test sample of a block: beyond this many
// neighbours (a vote of a thousand samples) sorting the distances costs as much, and the plain
// path needs no such room.
constexpr int kKnnMostScreened = 1024;

// A training sample and its distance, for the selection of the k nearest among the survivors.
struct Near {
    double d;
    int j;
};

// The vote of the k nearest training samples of the classifier's copy.
struct KnnVote {
    const vekDataSet *T;
    vekKnnDistanceFun dist;
    vekArgumentList *args;
    int n, nf, k;
    int largest = 0;
    std::size_t nvotes;

    explicit KnnVote(const vekKnnClassifier *c)
        : T(c->Z), dist(c->distanceFunction), args(c->distanceArgs), n(T->nsamples), nf(T->nfeats),
          k(static_cast<int>(std::clamp<long>(c->k, 1, T->nsamples))) {
        // Votes go to the labels 0..largest; a stale nclasses or a label beyond it cannot index
        // past the table, and unlabelled samples (below 0) do not vote.
        largest = std::max(T->nclasses, 0);
        for (int j = 0; j < n; j++) largest = std::max(largest, T->sample[j].truelabel);
        nvotes = static_cast<std::size_t>(largest) + 1;
    }

    // The class from 0 to the largest label with the most votes of the training samples
    // nearest[0..k), the smaller one on ties; 0 without votes.
    int labelOf(const int *nearest, int *vote) const {
        std::fill_n(vote, nvotes, 0);
        for (int i = 0; i < k; i++) {
            const int c = T->sample[nearest[i]].truelabel;
            if (c >= 0) vote[c]++;
        }
        int label = 0, most = 0;
        for (int c = 0; c <= largest; c++) {
            if (vote[c] > most) {
                most = vote[c];
                label = c;
            }
        }
        return label;
    }

    // Every training distance, and the first k places of vekDQuickSort's order: the sort stops
    // there, leaving them (equal distances included) exactly as the whole sort would.
    int plainLabel(const float *x, double *dists, int *order, int *vote) const {
        for (int j = 0; j < n; j++) dists[j] = dist(T->sample[j].feat, x, nf, args);
        std::iota(order, order + n, 0);
        partialDQuickSort(dists, order, 0, n - 1, VEK_INCREASING, k);
        return labelOf(order, vote);
    }
};

// The k nearest training samples by the screen of screen.hpp, for a block of test samples at a
// time against tiles of the training set: each test row keeps the k smallest upper bounds seen so
// far and the training samples whose lower bound does not exceed the k-th of them (a superset of
// those the final k-th rules in). The distance function measures the survivors of the final k-th.
// When exactly k of them lie within the k-th smallest distance, they are the k places of the plain
// path's order, whichever order the sort gives them; a tie at the k-th place (which the sort
// would settle) or a crowd of near ties is left to the plain path.
class KnnScreen {
  public:
    KnnScreen(const KnnVote &v, const char *fn)
        : v_(v), block_(v.T, fn), cap_(16 * v.k + 48), width_(std::min(v.n, std::max(kKnnColumns, 2 * v.k))) {
        const Buffer<float> sqy = screen::squaredNorms(block_.data(), v.n, v.nf, fn);
        usable_ = std::all_of(sqy.get(), sqy.get() + v.n, screen::screenable);
        if (usable_) columns_ = screen::Columns(sqy.get(), v.n, v.nf, fn);
    }

    bool usable() const { return usable_; }

    // Scratch of one thread.
    struct Scratch {
        Buffer<float> rows, sqx, g, best, lo;
        Buffer<int> idx, count;
        Buffer<screen::Smallest> smallest;
        Buffer<Near> near;
    };
    Scratch scratch(const char *fn) const {
        const std::size_t R = kKnnRows, nf = static_cast<std::size_t>(std::max(v_.nf, 1));
        const std::size_t k = static_cast<std::size_t>(v_.k), cap = static_cast<std::size_t>(cap_);
        return Scratch{Buffer<float>(allocUninitializedArray<float>(R * nf, fn)),
                       Buffer<float>(allocUninitializedArray<float>(R, fn)),
                       Buffer<float>(allocUninitializedArray<float>(R * static_cast<std::size_t>(width_), fn)),
                       Buffer<float>(allocUninitializedArray<float>(R * k, fn)),
                       Buffer<float>(allocUninitializedArray<float>(R * cap, fn)),
                       Buffer<int>(allocUninitializedArray<int>(R * cap, fn)),
                       Buffer<int>(allocUninitializedArray<int>(R, fn)),
                       Buffer<screen::Smallest>(allocUninitializedArray<screen::Smallest>(R, fn)),
                       Buffer<Near>(allocUninitializedArray<Near>(cap, fn))};
    }

    // Screens the test samples tests[0..rows) (rows at most kKnnRows) of Z against every tile.
    void screenBlock(const vekDataSet *Z, const int *tests, int rows, Scratch &w) const {
        const std::size_t nf = static_cast<std::size_t>(v_.nf), cap = static_cast<std::size_t>(cap_);
        for (int r = 0; r < rows; r++) {
            const float *x = Z->sample[tests[r]].feat;
            if (nf > 0) std::memcpy(w.rows.get() + r * nf, x, sizeof(float) * nf);
            float s = 0.0f;
            for (std::size_t j = 0; j < nf; j++) s += x[j] * x[j];
            w.sqx[r] = s;
            w.smallest[r] = screen::Smallest{w.best.get() + static_cast<std::size_t>(r) * v_.k, v_.k};
            w.count[r] = screen::screenable(s) ? 0 : -1;
        }
        const std::size_t W = static_cast<std::size_t>(width_);
        for (int first = 0; first < v_.n; first += width_) {
            const int m = std::min(width_, v_.n - first);
            screen::products(w.rows.get(), rows, v_.nf, block_.data() + first * nf, nf, m, w.g.get(), W);
            for (int r = 0; r < rows; r++) {
                int &count = w.count[r];
                if (count < 0) continue;
                const screen::Row row(columns_, w.sqx[r], first, w.g.get() + r * W, m);
                screen::Smallest &least = w.smallest[r];
                screen::offerUp(row, least);
                const int kept = screen::survivors(row, least.kth, first, w.idx.get() + r * cap + count,
                                                   w.lo.get() + r * cap + count, cap_ - count);
                count = kept < 0 ? -1 : count + kept;
            }
        }
    }

    // The k nearest training samples of row r of the block (features x), written over the row's
    // survivors, or null when the plain path decides.
    const int *nearest(const float *x, int r, Scratch &w) const {
        const int count = w.count[r];
        const float kth = w.smallest[r].kth;
        if (count < 0 || !std::isfinite(kth)) return nullptr;
        int *idx = w.idx.get() + static_cast<std::size_t>(r) * cap_;
        const float *lo = w.lo.get() + static_cast<std::size_t>(r) * cap_;
        Near *near = w.near.get();
        int m = 0;
        for (int i = 0; i < count; i++) {
            if (!(lo[i] > kth)) near[m++] = Near{v_.dist(v_.T->sample[idx[i]].feat, x, v_.nf, v_.args), idx[i]};
        }
        if (m < v_.k) return nullptr;
        std::nth_element(near, near + (v_.k - 1), near + m, [](const Near &a, const Near &b) { return a.d < b.d; });
        const double dk = near[v_.k - 1].d;
        int within = 0;
        for (int i = 0; i < m; i++) within += near[i].d <= dk;
        if (within != v_.k) return nullptr;
        for (int i = 0; i < v_.k; i++) idx[i] = near[i].j;
        return idx;
    }

  private:
    const KnnVote &v_;
    FeatureBlock block_;
    screen::Columns columns_;
    int cap_;   // survivors a test row keeps at most; more are left to the plain path
    int width_; // training samples per tile
    bool usable_ = false;
};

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
    requireFiniteFeatures(Z, "vekPredictGenericClassifier");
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
    requireFiniteFeatures(Z, fn);
    const KnnVote vote(classifier);
    const int n = vote.n, nf = vote.nf;

    Buffer<int> tests(allocUninitializedArray<int>(static_cast<std::size_t>(std::max(Z->nsamples, 1)), fn));
    int ntests = 0;
    for (int t = 0; t < Z->nsamples; t++) {
        if (Z->sample[t].status & VEK_TEST) tests[ntests++] = t;
    }
    if (ntests == 0) return;

    // The library's own Euclidean norm is screened; a caller's function is called for every pair.
    std::optional<KnnScreen> screened;
    if (classifier->distanceFunction == vekComputeL2Norm && nf > screen::kPlainScanFeatures && 4 * vote.k <= n &&
        vote.k <= kKnnMostScreened) {
        screened.emplace(vote, fn);
        if (!screened->usable()) screened.reset();
    }
    const int rowsPer = screened ? kKnnRows : 1;
    const int nblocks = (ntests + rowsPer - 1) / rowsPer;
    const int nt = std::max(1, std::min(nblocks, threadsFor(static_cast<long long>(ntests) * n * std::max(nf, 1))));
    const auto unt = static_cast<std::size_t>(nt);
    const auto un = static_cast<std::size_t>(n);
    Buffer<double> dists(allocUninitializedArray<double>(un * unt, fn));
    Buffer<int> order(allocUninitializedArray<int>(un * unt, fn));
    Buffer<int> votes(allocUninitializedArray<int>(vote.nvotes * unt, fn));
    std::vector<KnnScreen::Scratch> work;
    if (screened) {
        work.reserve(unt);
        for (int t = 0; t < nt; t++) work.push_back(screened->scratch(fn));
    }
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int b = 0; b < nblocks; b++) {
        const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
        const int first = b * rowsPer, rows = std::min(rowsPer, ntests - first);
        if (screened) screened->screenBlock(Z, tests.get() + first, rows, work[me]);
        for (int r = 0; r < rows; r++) {
            vekSample &s = Z->sample[tests[first + r]];
            const int *nearest = screened ? screened->nearest(s.feat, r, work[me]) : nullptr;
            s.label = nearest != nullptr ? vote.labelOf(nearest, votes.get() + vote.nvotes * me)
                                         : vote.plainLabel(s.feat, dists.get() + un * me, order.get() + un * me,
                                                           votes.get() + vote.nvotes * me);
        }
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
    requireFiniteFeatures(Z, fn);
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
    requireFiniteFeatures(Z, "vekPredictSvmVoidPointer");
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
    requireFiniteFeatures(Z, "vekPredictOpfsupVoidPointer");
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
    requireFiniteFeatures(Z, "vekPredictKnnClassifierVoidPointer");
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
    requireFiniteFeatures(Z, "vekPredictRandomClassifierGeneric");
    vekPredictRandomClassifier(static_cast<vekRandomClassifier *>(classifier), Z);
}
void vekDestroyClassifierVoidPointerRandom(void *classifier) {
    auto *c = static_cast<vekRandomClassifier *>(classifier);
    vekDestroyRandomClassifier(&c);
}

} // extern "C"
