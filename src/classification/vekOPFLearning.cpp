// Supervised OPF in use: learning from the errors on a test set, and k-fold cross-validation.
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "classification/detail/distance.hpp"
#include "classification/detail/folds.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "vekClassification.h"
#include "vekCommon.h"
#include "vekMetrics.h"

namespace {

using namespace vek::detail;

using GraphPtr = Owned<vekCplGraph, vekDestroyCplGraph>;

GraphPtr trained(vekDataSet *Z) {
    GraphPtr g(vekCreateCplGraph(Z));
    vekSupTrain(g.get());
    return g;
}

// Swaps every sample marked VEK_ERROR, in index order, with the costliest node that is no
// prototype and whose sample is still marked VEK_TRAIN with the error's true label.
void swapErrors(const vekCplGraph *g, vekDataSet *Z) {
    vekSample *sample = Z->sample;
    for (int t = 0; t < Z->nsamples; t++) {
        if (!(sample[t].status & VEK_ERROR)) continue;
        for (int i = g->nnodes - 1; i >= 0; i--) {
            const vekCplNode &v = g->node[g->ordered_nodes[i]];
            if (v.pred == VEK_NIL) continue;
            vekSample &s = sample[v.sample];
            if (!(s.status & VEK_TRAIN) || s.truelabel != sample[t].truelabel) continue;
            sample[t].status = VEK_TRAIN;
            s.status = VEK_TEST;
            break;
        }
    }
}

// A new set of `size` samples with Z's classes, distance, weights, reference data and feature-space
// parameters, its samples to be filled by the caller.
vekDataSet *emptyLike(const vekDataSet *Z, int size) {
    vekDataSet *F = vekCreateDataSet(size, Z->nfeats);
    F->nclasses = Z->nclasses;
    F->vekArcWeight = Z->vekArcWeight;
    F->function_number = Z->function_number;
    if (Z->alpha != nullptr) std::memcpy(F->alpha, Z->alpha, sizeof(float) * static_cast<std::size_t>(std::max(Z->nfeats, 0)));
    vekCopyRefData(F, Z->ref_data, Z->ref_data_type);
    F->fsp = vekCopyFeatSpaceParam(Z);
    return F;
}

// Copies sample s with its features into the next slot of F (counted by F's ntrainsamples).
void append(vekDataSet *F, const vekSample &s, int nfeats) {
    vekCopySample(&s, &F->sample[F->ntrainsamples], nfeats, true);
    F->ntrainsamples++;
}

// Owns the folds (released also when a fatal error unwinds through a test seam).
class Folds {
  public:
    explicit Folds(int k) : f_(static_cast<std::size_t>(k), nullptr) {}
    ~Folds() {
        for (vekDataSet *&Z : f_) vekDestroyDataSet(&Z);
    }
    Folds(const Folds &) = delete;
    Folds &operator=(const Folds &) = delete;
    vekDataSet *&operator[](int i) { return f_[static_cast<std::size_t>(i)]; }

  private:
    std::vector<vekDataSet *> f_;
};

// The accuracy of fold f classified by a graph trained on all the other folds.
float foldAccuracy(Folds &folds, int k, int f, const vekDataSet *Z) {
    vekDataSet *test = vekCopyDataSet(folds[f], true);
    for (int i = 0; i < test->nsamples; i++) test->sample[i].status = VEK_TEST;
    test->ntrainsamples = 0;
    int size = 0;
    for (int o = 0; o < k; o++) size += o == f ? 0 : folds[o]->nsamples;
    vekDataSet *train = emptyLike(Z, size);
    for (int o = 0; o < k; o++) {
        if (o == f) continue;
        for (int i = 0; i < folds[o]->nsamples; i++) append(train, folds[o]->sample[i], Z->nfeats);
    }
    for (int i = 0; i < train->nsamples; i++) train->sample[i].status = VEK_TRAIN;
    vekCplGraph *g = vekCreateCplGraph(train);
    vekSupTrain(g);
    vekClassify(g, test);
    const float accuracy = vekOPFAccuracy(test, false);
    vekDestroyCplGraph(&g);
    vekDestroyDataSet(&train);
    vekDestroyDataSet(&test);
    return accuracy;
}

} // namespace

namespace vek::detail::cpl {

std::vector<int> foldQuotas(const std::vector<int> &count, int k) {
    const auto K = static_cast<std::size_t>(k), C = count.size();
    std::vector<int> quota(K * C, 0), assigned(C, 0);
    for (std::size_t f = 1; f < K; f++) {
        for (std::size_t c = 1; c < C; c++) {
            if (assigned[c] == count[c]) continue;
            const float share = static_cast<float>(count[c]) / static_cast<float>(k) + 0.5f;
            const int q = share > 1.0f ? static_cast<int>(share) : 1;
            quota[f * C + c] = std::min(q, count[c] - assigned[c]);
            assigned[c] += quota[f * C + c];
        }
    }
    for (std::size_t c = 1; c < C; c++) quota[c] = count[c] - assigned[c];
    return quota;
}

} // namespace vek::detail::cpl

extern "C" {

vekCplGraph *vekSupLearn(vekDataSet *Z) {
    const char *fn = "vekSupLearn";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (vekCountSamples(Z, VEK_TRAIN) == 0) vekError("No samples for training", fn);
    for (int iteration = 0; iteration < 10; iteration++) {
        const GraphPtr g = trained(Z);
        if (vekClassify(g.get(), Z) == 0) break;
        swapErrors(g.get(), Z);
    }
    return trained(Z).release();
}

float vekGetKFoldCrossValidationMeanOPFAccuracy(vekDataSet *Z, int k) {
    const char *fn = "vekGetKFoldCrossValidationMeanOPFAccuracy";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (k < 1) vekError("The number of folds must be at least 1, not %d", fn, k);
    const int nclasses = Z->nclasses;
    std::vector<int> count(static_cast<std::size_t>(std::max(nclasses, 0)) + 1, 0);
    for (int i = 0; i < Z->nsamples; i++) {
        const int c = Z->sample[i].truelabel;
        if (c < 1 || c > nclasses) vekError("Sample with invalid class!", fn);
        count[static_cast<std::size_t>(c)]++;
    }
    // Each fold needs a sample (and the quotas a table of k rows).
    if (k > 1 && k > Z->nsamples)
        vekError("%d folds of %d samples: some fold has no samples", fn, k, Z->nsamples);
    const auto K = static_cast<std::size_t>(k), C = count.size();
    std::vector<int> quota = cpl::foldQuotas(count, k), size(K, 0);
    for (int f = 0; f < k; f++) {
        for (std::size_t c = 1; c < C; c++) size[static_cast<std::size_t>(f)] += quota[static_cast<std::size_t>(f) * C + c];
    }
    // Every other fold trains the one left out: with one fold nothing does.
    if (k == 1) vekError("No samples for training", "vekCreateCplGraph");
    for (int f = 0; f < k; f++) {
        if (size[static_cast<std::size_t>(f)] == 0)
            vekError("Fold %d of %d has no samples: the classes are too small for %d folds", fn, f, k, k);
    }
    // Distances are checked here: a fatal error must not stop a worker of the loop below.
    if (Z->nsamples > 0) {
        const cpl::SampleDistance check(Z, Z, true, false, fn);
        check.requireCovers(Z->nsamples - 1, Z->nsamples - 1, fn);
    }

    Folds folds(k);
    for (int f = 0; f < k; f++) folds[f] = emptyLike(Z, size[static_cast<std::size_t>(f)]);
    for (int i = 0; i < Z->nsamples; i++) {
        const auto c = static_cast<std::size_t>(Z->sample[i].truelabel);
        int f;
        do {
            f = vekRandomInteger(0, k - 1);
        } while (quota[static_cast<std::size_t>(f) * C + c] == 0);
        quota[static_cast<std::size_t>(f) * C + c]--;
        append(folds[f], Z->sample[i], Z->nfeats);
    }
    for (int f = 0; f < k; f++) folds[f]->ntrainsamples = 0;

    // Folds on workers, one at a time each; the accuracies are summed in fold order afterwards so
    // that the mean does not depend on the schedule.
    std::vector<float> accuracy(K, 0.0f);
    const long long n = Z->nsamples;
    const int nt = std::min(threadsFor(n * n * std::max(Z->nfeats, 1)), k);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int f = 0; f < k; f++) accuracy[static_cast<std::size_t>(f)] = foldAccuracy(folds, k, f, Z);
    float total = 0.0f;
    for (int f = 0; f < k; f++) total += accuracy[static_cast<std::size_t>(f)];
    return total / static_cast<float>(k);
}

} // extern "C"
