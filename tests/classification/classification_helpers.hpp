// Owners and builders shared by the tests of the graph classifiers and the spanning trees.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "dataset/dataset_helpers.hpp"
#include "vekClassification.h"
#include "vekClustering.h"
#include "vekMST.h"

namespace vek::test {

struct GraphDeleter {
    void operator()(vekCplGraph *g) const noexcept { vekDestroyCplGraph(&g); }
};
using Graph = std::unique_ptr<vekCplGraph, GraphDeleter>;

struct KnnDeleter {
    void operator()(vekKnnGraph *g) const noexcept { vekDestroyKnnGraph(&g); }
};
using Knn = std::unique_ptr<vekKnnGraph, KnnDeleter>;

struct TreeDeleter {
    void operator()(vekMST *T) const noexcept { vekDestroyMST(&T); }
};
using Tree = std::unique_ptr<vekMST, TreeDeleter>;

struct SetDeleter {
    void operator()(vekSet *s) const noexcept { vekDestroySet(&s); }
};
using Set = std::unique_ptr<vekSet, SetDeleter>;

inline std::vector<int> elems(const vekSet *S) {
    std::vector<int> out;
    for (; S != nullptr; S = S->next) out.push_back(S->elem);
    return out;
}

// A set listing elems from the head.
inline Set setOf(const std::vector<int> &elems) {
    vekSet *S = nullptr;
    for (auto it = elems.rbegin(); it != elems.rend(); ++it) vekInsertSet(&S, *it);
    return Set(S);
}

// Samples of one feature with the given values and true labels, every one marked `status`;
// nclasses the largest label, ntrainsamples counted.
inline DataSet line(const std::vector<float> &x, const std::vector<int> &labels, unsigned status = VEK_TRAIN) {
    DataSet Z(vekCreateDataSet(static_cast<int>(x.size()), 1));
    for (std::size_t i = 0; i < x.size(); i++) {
        Z->sample[i].feat[0] = x[i];
        Z->sample[i].truelabel = labels[i];
        Z->sample[i].status = status;
    }
    Z->nclasses = std::max(0, *std::max_element(labels.begin(), labels.end()));
    Z->ntrainsamples = (status & VEK_TRAIN) ? Z->nsamples : 0;
    return Z;
}

inline std::vector<int> labelsOf(const vekDataSet *Z) {
    std::vector<int> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].label);
    return out;
}

inline std::vector<float> weightsOf(const vekDataSet *Z) {
    std::vector<float> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].weight);
    return out;
}

// The weighted Euclidean distance, counting its calls.
inline std::atomic<long> distanceCalls{0};
inline float countingDistance(float *f1, float *f2, float *alpha, int n) {
    distanceCalls++;
    return vekDistance1(f1, f2, alpha, n);
}

} // namespace vek::test
