// The Euclidean distance forest: the squared distance from each voxel to its root, propagated by
// the forest loop from a set of seeds. The distance transforms and the geodesic centres of regions
// run on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/detail/memory.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/support.hpp"
#include "vekImage.h"

namespace vek::detail::forest {

// The squared distances to the root spread over far more values than the queue has buckets; the
// queue files them modulo its bucket count and grows only when the costs it holds at once span
// them all, which the front of a distance transform does not.
constexpr int kDistanceBuckets = 65536;

// Where a transform stops expanding: nowhere.
struct NoLimit {
    Admit operator()(int) const { return Admit::kExpand; }
};

// Which neighbours a voxel may pass its root to: every one, or those of its own region.
struct AnyRegion {
    bool operator()(int, int) const { return true; }
};
struct SameLabel {
    const int *label;
    bool operator()(int p, int q) const { return label[q] == label[p]; }
};

// Per-voxel data of a distance transform, packed so that looking at a neighbour and conquering it
// touch the same cache lines: cost and root, and for the transform that keeps them, the border
// label and the predecessor.
struct CostRoot {
    int cost;
    int root;
};
struct CostRootLabelPred {
    int cost;
    int root;
    int label;
    int pred;
};

template <typename Node>
struct NodeCost {
    const Node *node;
    int operator()(int p) const { return node[p].cost; }
};
template <typename Node>
using DistanceQueue = RingFifoQueue<NodeCost<Node>>;

// The squared Euclidean distance to the root as path cost: a voxel offers each neighbour whose cost
// exceeds its own (and that `region` lets it reach) the squared distance between the neighbour and
// its own root; the neighbour takes a strictly smaller one, with the root and, where kept, the
// border label and predecessor. With kSingle the comparison and the stored cost go through single
// precision. An improved neighbour is queued again and its earlier entry skipped (RingFifoQueue),
// which is the order of taking it out and queuing it again.
template <bool kSingle, typename Node, typename Limit, typename Region = AnyRegion>
struct SquaredDistancePolicy {
    static constexpr bool kRequeue = false;
    static constexpr bool kFull = std::is_same_v<Node, CostRootLabelPred>;
    Node *node;
    const Neighborhood *nb;
    Limit limit;
    Region region{};
    // The voxel being expanded minus its root. Kept in 64-bit fields: the loop's int stores (costs,
    // roots, queue entries) cannot alias them, so they stay in registers across a voxel's offers.
    std::int64_t ox = 0, oy = 0, oz = 0;

    Admit admit(int, int vp) const { return limit(vp); }
    void popped(int p) {
        const vekVoxel u = nb->voxel(p), r = nb->voxel(node[p].root);
        ox = u.x - r.x;
        oy = u.y - r.y;
        oz = u.z - r.z;
    }
    bool offers(int p, int q, int vp, const DistanceQueue<Node> &) const { return vp < node[q].cost && region(p, q); }
    void declined(int, int, const DistanceQueue<Node> &) const {}
    // The neighbour minus the root, squared: the expanded voxel's offset plus the step.
    std::int64_t cost(int, int, int, int i) const {
        const vekVoxel d = nb->displacement(i);
        const std::int64_t x = ox + d.x, y = oy + d.y, z = oz + d.z;
        return x * x + y * y + z * z;
    }
    bool accepts(int, int q, std::int64_t d) const {
        if constexpr (kSingle) {
            return static_cast<float>(d) < static_cast<float>(node[q].cost);
        } else {
            return d < node[q].cost;
        }
    }
    void conquer(int p, int q, std::int64_t d) const {
        // An accepted distance lies below the neighbour's cost, an int.
        Node &n = node[q];
        n.cost = kSingle ? static_cast<int>(static_cast<float>(d)) : static_cast<int>(d);
        n.root = node[p].root;
        if constexpr (kFull) {
            n.label = node[p].label;
            n.pred = p;
        }
    }
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, node); }
};

// Calls queue(s) for the distinct seeds that forEachSeed hands out, each where its last entry
// stands (the order in which taking a queued seed out and queuing it again leaves them).
template <typename ForEachSeed, typename Queue>
void distinctSeeds(int n, ForEachSeed &&forEachSeed, Queue &&queue, const char *function) {
    IntStack seeds(function);
    forEachSeed([&](int s) { seeds.push(s); });
    Marks seen(n, function);
    IntStack kept(function);
    for (int i = seeds.size() - 1; i >= 0; i--) {
        const int s = seeds.data()[i];
        if (seen.test(s)) continue;
        seen.set(s);
        kept.push(s);
    }
    while (!kept.empty()) queue(kept.pop());
}

template <bool kSingle, typename Node, typename Limit, typename Region, typename ForEachSeed>
void runSquaredDistance(const vekImage *domain, const vekAdjRel *A, int *C, int *R, int *L, int *P, Limit limit,
                        Region region, ForEachSeed &&forEachSeed, const char *function) {
    constexpr bool kFull = std::is_same_v<Node, CostRootLabelPred>;
    const int n = domain->n;
    Buffer<Node> nodes(allocUninitializedArray<Node>(static_cast<std::size_t>(n), function));
    Node *node = nodes.get();
    for (int p = 0; p < n; p++) {
        node[p].cost = C[p];
        node[p].root = 0;
        if constexpr (kFull) {
            node[p].label = L != nullptr ? L[p] : 0;
            node[p].pred = 0;
        }
    }
    // A small image starts with fewer buckets: setting up all of them would cost more than its
    // transform, and the queue grows to whatever span its costs need, in the same order.
    DistanceQueue<Node> queue(std::min(kDistanceBuckets, std::max(n, 256)), NodeCost<Node>{node}, function);
    distinctSeeds(
        n, forEachSeed,
        [&](int s) {
            node[s].cost = 0;
            node[s].root = s;
            if constexpr (kFull) node[s].pred = VEK_NIL;
            queue.insert(s, 0);
        },
        function);
    const Neighborhood nb = neighborhoodOf(A, domain, function);
    SquaredDistancePolicy<kSingle, Node, Limit, Region> policy{node, &nb, limit, region};
    propagate(queue, nb, policy);
    for (int p = 0; p < n; p++) {
        C[p] = node[p].cost;
        if (R != nullptr) R[p] = node[p].root;
        if constexpr (kFull) {
            if (L != nullptr) L[p] = node[p].label;
            if (P != nullptr) P[p] = node[p].pred;
        }
    }
}

// Runs the squared-distance forest over the costs C (initialised by the caller; on return the
// distances) from the seeds that forEachSeed hands out, in that order: each gets cost 0, itself
// as root and predecessor -1. A seed handed out twice is queued once, where its last entry stands.
// R, when given, receives the roots (0 where no path arrived); L, when given, holds labels that
// spread with the roots, and P, when given, receives the predecessors. `region(p, q)` says whether
// p may pass its root to its neighbour q at all.
template <bool kSingle, typename Limit, typename ForEachSeed, typename Region = AnyRegion>
void squaredDistanceForest(const vekImage *domain, const vekAdjRel *A, int *C, int *R, int *L, int *P, Limit limit,
                           ForEachSeed &&forEachSeed, const char *function, Region region = {}) {
    if (L != nullptr || P != nullptr) {
        runSquaredDistance<kSingle, CostRootLabelPred>(domain, A, C, R, L, P, limit, region, forEachSeed, function);
    } else {
        runSquaredDistance<kSingle, CostRoot>(domain, A, C, R, L, P, limit, region, forEachSeed, function);
    }
}

} // namespace vek::detail::forest
