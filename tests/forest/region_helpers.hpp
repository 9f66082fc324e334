// Owners, builders and independent models shared by the region-graph and region-hierarchy tests.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "dataset/dataset_helpers.hpp"
#include "forest_helpers.hpp"
#include "vekRegion.h"

namespace vek::test {

struct RegionGraphDel {
    void operator()(vekRegionGraph *g) const { vekDestroyRegionGraph(&g); }
};
struct HierarchyDel {
    void operator()(vekRegionHierarchy *h) const { vekDestroyRegionHierarchy(&h); }
};
using RegionGraph = std::unique_ptr<vekRegionGraph, RegionGraphDel>;
using Hierarchy = std::unique_ptr<vekRegionHierarchy, HierarchyDel>;

// Blocks of `block` x `block` voxels, each labelled at random from 1..nlabels and then renumbered
// 1..n in raster order of first appearance, so that every label in 1..n has voxels.
inline Image blockLabels(int xs, int ys, int block, int nlabels, unsigned seed, int *n_out) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(1, nlabels);
    const int bx = (xs + block - 1) / block, by = (ys + block - 1) / block;
    std::vector<int> small(static_cast<std::size_t>(bx * by));
    for (int &v : small) v = pick(gen);
    Image img(vekCreateImage(xs, ys, 1));
    std::vector<int> renumber(static_cast<std::size_t>(nlabels + 1), 0);
    int n = 0;
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) {
            int &r = renumber[static_cast<std::size_t>(small[static_cast<std::size_t>((y / block) * bx + x / block)])];
            if (r == 0) r = ++n;
            img->val[x + y * xs] = r;
        }
    }
    *n_out = n;
    return img;
}

// The arcs of a label image written from the definition: (a, b) for every voxel of region a with a
// neighbour of region b under A.
inline std::set<std::pair<int, int>> modelArcs(const vekImage *label, const vekAdjRel *A) {
    std::set<std::pair<int, int>> arcs;
    for (int p = 0; p < label->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(label, p);
        for (int i = 1; i < A->n; i++) {
            const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
            if (!vekValidVoxel(label, v)) continue;
            const int q = vekGetVoxelIndex(label, v);
            if (label->val[q] != label->val[p]) arcs.insert({label->val[p] - 1, label->val[q] - 1});
        }
    }
    return arcs;
}

inline std::vector<int> adjacentOf(const vekRegionGraph *g, int a) {
    std::vector<int> out;
    for (const vekSet *s = g->node[a].adjacent; s != nullptr; s = s->next) out.push_back(s->elem);
    return out;
}

inline std::set<std::pair<int, int>> graphArcs(const vekRegionGraph *g) {
    std::set<std::pair<int, int>> arcs;
    for (int a = 0; a < g->nnodes; a++) {
        for (int b : adjacentOf(g, a)) arcs.insert({a, b});
    }
    return arcs;
}

inline std::vector<int> sampleLabels(const vekDataSet *Z) {
    std::vector<int> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].label);
    return out;
}

inline std::vector<float> sampleWeights(const vekDataSet *Z) {
    std::vector<float> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].weight);
    return out;
}

// Path values from the seed regions over the graph's arcs, by a quadratic Dijkstra written from
// the definition: `extend(value, a, b)` is the value of the path to a extended by the arc (a, b).
// Seed regions start at 0; unreached regions keep FLT_MAX.
template <typename Extend>
std::vector<float> modelPathValues(const vekRegionGraph *g, const std::vector<int> &seedRegions, Extend &&extend) {
    const int n = g->nnodes;
    std::vector<float> value(static_cast<std::size_t>(n), FLT_MAX);
    std::vector<char> done(static_cast<std::size_t>(n), 0);
    for (int r : seedRegions) value[static_cast<std::size_t>(r)] = 0.0f;
    for (;;) {
        int a = -1;
        for (int i = 0; i < n; i++) {
            if (!done[i] && value[i] < FLT_MAX && (a < 0 || value[i] < value[a])) a = i;
        }
        if (a < 0) break;
        done[a] = 1;
        for (int b : adjacentOf(g, a)) {
            if (done[b]) continue;
            value[b] = std::min(value[b], extend(value[a], a, b));
        }
    }
    return value;
}

} // namespace vek::test
