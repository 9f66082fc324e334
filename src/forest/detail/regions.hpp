// Shared pieces of the operators on regions of label images: the label checks, the region graph's
// construction and its walk for the forest loop, the data set's arc weights, and owned records.
#pragma once

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "forest/detail/checks.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/neighborhood.hpp"
#include "image/detail/touching.hpp"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekLabeledSet.h"
#include "vekRegion.h"

namespace vek::detail::forest {

// ---- Owned records ----

using RegionGraphPtr = Owned<vekRegionGraph, vekDestroyRegionGraph>;

using vek::detail::LabeledSetPtr;

// Inserts (elem, label) at the head of an owned labelled set.
inline void insertSeed(LabeledSetPtr &S, int elem, int label) {
    vekLabeledSet *head = S.release();
    vekInsertLabeledSet(&head, elem, label);
    S.reset(head);
}

// The integer part of v, saturated to the int range; `nan` for NaN.
inline int saturatedInt(double v, int nan) {
    if (v != v) return nan;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}

// ---- Labels as region indices ----

[[noreturn]] inline void labelOutside(int label, int voxel, int nregions, const char *function) {
    vekError("Label %d at voxel %d is outside 1..%d", function, label, voxel, nregions);
}

// Every voxel of label holds a region label 1..nregions: one parallel pass for the bounds, and
// only when they fail, a second pass on the calling thread for the first voxel at fault.
inline void requireRegionLabels(const vekImage *label, int nregions, const char *function) {
    const int *v = label->val;
    const int n = label->n;
    int lo = INT_MAX, hi = INT_MIN;
    const int nt = threadsFor(n);
#pragma omp parallel for reduction(min : lo) reduction(max : hi) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        lo = std::min(lo, v[p]);
        hi = std::max(hi, v[p]);
    }
    if (n == 0 || (lo >= 1 && hi <= nregions)) return;
    for (int p = 0; p < n; p++) {
        if (v[p] < 1 || v[p] > nregions) labelOutside(v[p], p, nregions, function);
    }
}

// The seeds lie in label's domain, and their voxels hold region labels 1..nregions.
inline void requireSeedRegions(const vekLabeledSet *seeds, const vekImage *label, int nregions, const char *function) {
    checkElements(seeds, label->n, function);
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int l = label->val[s->elem];
        if (l < 1 || l > nregions) labelOutside(l, s->elem, nregions, function);
    }
}

// ---- Region graphs ----

// A usable graph whose arcs name its own nodes.
inline void requireRegionGraph(const vekRegionGraph *graph, const char *function) {
    requireRecord(graph, function, "Region Graph");
    for (int i = 0; i < graph->nnodes; i++) {
        for (const vekSet *s = graph->node[i].adjacent; s != nullptr; s = s->next) {
            if (s->elem < 0 || s->elem >= graph->nnodes)
                vekError("Node %d lists the node %d outside 0..%d", function, i, s->elem, graph->nnodes - 1);
        }
    }
}

// A data set that holds a sample with features for each of nregions regions and a distance
// function to compare them.
inline void requireRegionSamples(const vekDataSet *Z, int nregions, const char *function) {
    requireRecord(Z, function, "Dataset");
    if (Z->nsamples < nregions) vekError("The data set has %d samples for %d regions", function, Z->nsamples, nregions);
    if (Z->vekArcWeight == nullptr) vekError("Distance function is NULL", function);
    if (Z->nfeats > 0) {
        for (int i = 0; i < nregions; i++) {
            if (Z->sample[i].feat == nullptr) vekError("Sample %d has no features", function, i);
        }
    }
}

// The distance between the features of two regions' samples.
struct ArcWeight {
    vekSample *sample;
    vekArcWeightFun distance;
    float *alpha;
    int nfeats;
    explicit ArcWeight(const vekDataSet *Z)
        : sample(Z->sample), distance(Z->vekArcWeight), alpha(Z->alpha), nfeats(Z->nfeats) {}
    float operator()(int a, int b) const { return distance(sample[a].feat, sample[b].feat, alpha, nfeats); }
};

// The neighbours of a region for the forest loop (engine.hpp): its adjacency set in list order.
struct RegionWalk {
    const vekRegionGraphNode *node;
    template <typename Visit>
    void forEach(int a, Visit &&visit) const {
        for (const vekSet *s = node[a].adjacent; s != nullptr; s = s->next) visit(s->elem, 0);
    }
};

// A graph of nnodes regions without arcs over Z (not checked here).
vekRegionGraph *newRegionGraph(vekDataSet *Z, int nnodes, const char *function);

// The region graph of label (labels 1..Z->nsamples, not checked here) under A, the touching
// regions found on nthreads threads.
vekRegionGraph *regionGraphOf(const vekImage *label, vekDataSet *Z, const vekAdjRel *A, int nthreads,
                              const char *function);

} // namespace vek::detail::forest
