// The differential forest of ISF superpixels on image graphs, as policies of the forest loop.
//
// Costs are per node (the values of a vekDHeap, lowest first, whose order breaks ties); the forest
// lives in the graph's per-voxel maps (label, root, pred, pvalue). The pieces:
//   - IsfPolicy: the operator policy of the loop (engine.hpp) over HeapQueue. A node offers a path
//     to every neighbour not yet out of the heap; the path cost adds to the node's cost an arc
//     weight (Arc: the ISF weights below, or any functor arc(s, t, p, q) -> double) and the arc's
//     spatial length. A neighbour takes a lower offer. A refused offer from the neighbour's own
//     predecessor, when it is higher or comes with another label, removes the neighbour's subtree so
//     that its frontier regrows it (the refused-offer hook of the loop).
//   - removeSubtree (inside a running forest) and removeTrees (between forests): the removals of
//     the differential forest.
//   - superpixelCenters, recomputeSeeds: the seed moves between forests.
//   - runIsf: the iterations, each propagating only from new seeds and the frontier of removed
//     trees over the forest kept from the last one.
// The walks come from igraph.hpp; the removals and the seed rules serve every kind.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/detail/finite.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/support.hpp"
#include "graph/detail/igraph.hpp"
#include "graph/detail/removal.hpp"
#include "vekGQueue.h"
#include "vekHeap.h"
#include "vekIGraph.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekSet.h"

namespace vek::detail::graph {

using forest::IntStack;

// The cost of nodes no seed reaches, and the mark of removed nodes.
inline constexpr double kInfiniteCost = DBL_MAX;

// The sets of a run, released when it ends.
struct RunSets {
    RunSets() = default;
    RunSets(const RunSets &) = delete;
    RunSets &operator=(const RunSets &) = delete;
    ~RunSets() {
        vekDestroySet(&newSeeds);
        vekDestroySet(&trees);
        vekDestroySet(&frontier);
    }
    vekSet *newSeeds = nullptr; // seeds to (re)root
    vekSet *trees = nullptr;    // nodes whose trees go before the next forest
    vekSet *frontier = nullptr; // the nodes around the trees removed
};

// ---- Removals ----

// Scratch of the subtree removal, kept across the many removals of one forest.
struct RemovalScratch {
    explicit RemovalScratch(const char *function) : work(function), frontier(function) {}
    IntStack work, frontier;
};

// Removes the subtree of node t from a running forest: its nodes leave the queue and get cost and
// pvalue `removed` and no predecessor; then each neighbour of the subtree outside it (met once per
// arc, so perhaps several times, and perhaps removed since) whose voxel's label is not 0 is moved up
// or queued again with its cost, so that it offers its paths to the removed nodes.
template <typename Walk, typename Queue>
void removeSubtree(vekIGraph *g, const Walk &walk, int t, double *cost, Queue &queue, double removed,
                   RemovalScratch &scratch) {
    int *pred = g->pred;
    scratch.work.push(t);
    while (!scratch.work.empty()) {
        const int s = scratch.work.pop();
        const int p = walk.voxel(s);
        if (queue.color(s) == VEK_GRAY) queue.takeOut(s);
        cost[s] = removed;
        g->pvalue[p] = removed;
        pred[p] = VEK_NIL;
        walk.forEach(s, [&](int u, int) {
            if (pred[walk.voxel(u)] == p) {
                scratch.work.push(u);
            } else {
                scratch.frontier.push(u);
            }
        });
    }
    while (!scratch.frontier.empty()) {
        const int u = scratch.frontier.pop();
        if (g->label[walk.voxel(u)] != 0) queue.insert(u, cost[u]);
    }
}

// Removes, between two forests, the whole tree of each node taken out of *trees (emptied): every
// node of the tree of its root gets cost and pvalue `removed` and no predecessor (label and root
// stay). Returns the frontier: the neighbours of removed nodes that were not removed, each once,
// inserted at the head in the order met (removed voxels in removal order, neighbours in walk
// order). A root that is not a node of the graph (a root map from elsewhere) removes nothing.
template <typename Walk>
vekSet *removeTrees(vekIGraph *g, const Walk &walk, vekSet **trees, double *cost, double removed,
                    const char *function) {
    int *pred = g->pred;
    IntStack work(function), gone(function);
    const auto isRemoved = [&](int t) { return cost[t] == removed; };
    const auto take = [&](int t) {
        const int q = walk.voxel(t);
        cost[t] = removed;
        g->pvalue[q] = removed;
        pred[q] = VEK_NIL;
    };
    while (*trees != nullptr) {
        const int s = vekRemoveSet(trees);
        const int r = g->root[walk.voxel(s)];
        const int rs = r >= 0 && r < g->index->n ? walk.nodeOf(r) : VEK_NIL;
        if (rs < 0 || isRemoved(rs)) continue;
        removeTree(walk, pred, rs, isRemoved, take, work, gone);
    }
    return frontierOf(walk, gone, FrontierOrder::kFirstRemovedFirst, isRemoved, g->nnodes, function);
}

// Passes label and root down the subtrees of the voxels taken out of *voxels (emptied) whose
// children (neighbour voxels hanging from them) do not all share their label: the last such voxel
// first, each only while its label is still the one it had when listed.
template <typename Walk>
void fixLabelRootMap(vekIGraph *g, const Walk &walk, vekSet **voxels, const char *function) {
    int *label = g->label, *root = g->root;
    const int *pred = g->pred;
    vekLabeledSet *listed = nullptr;
    while (*voxels != nullptr) {
        const int p = vekRemoveSet(voxels);
        if (p < 0 || p >= g->index->n) continue;
        const int s = walk.nodeOf(p);
        if (s < 0) continue;
        bool differs = false;
        walk.forEach(s, [&](int t, int) {
            const int q = walk.voxel(t);
            differs = differs || (pred[q] == p && label[q] != label[p]);
        });
        if (differs) vekInsertLabeledSet(&listed, p, label[p]);
    }
    IntStack work(function);
    while (listed != nullptr) {
        int lab = 0;
        const int p = vekRemoveLabeledSet(&listed, &lab);
        if (label[p] != lab) continue;
        work.push(p);
        while (!work.empty()) {
            const int u = work.pop();
            walk.forEach(walk.nodeOf(u), [&](int t, int) {
                const int q = walk.voxel(t);
                if (pred[q] != u) return;
                label[q] = label[u];
                root[q] = root[u];
                work.push(q);
            });
        }
    }
}

// ---- Seeds ----

// The superpixel (0 to k - 1) of the node at voxel p: the label of its root voxel, less one; -1
// when no seed reached the node or its root carries no label of 1..k.
inline int superpixelOf(const vekIGraph *g, int p, int k) {
    if (g->pvalue[p] == kInfiniteCost) return -1;
    const int r = g->root[p];
    if (r < 0 || r >= g->index->n) return -1;
    const int l = g->label[r];
    return l >= 1 && l <= k ? l - 1 : -1;
}

// The centre of each of the k superpixels, starting from its seed: the node nearest to the
// superpixel's mean features (kSpatial false) or to its mean voxel coordinates (kSpatial true), the
// first in node order among equally near ones unless the seed is among them. With kSpatial the
// superpixels' mean features go to means (k rows of nfeats; a row of a superpixel without nodes
// stays as it was). Sums in double precision, means stored as float.
template <bool kSpatial>
void superpixelCenters(const vekIGraph *g, const int *seed, int k, int *centre, float *const *means,
                       const char *function) {
    const int nf = g->nfeats;
    const Features F = featuresOf(g);
    const Coordinates coords(g, function);
    const auto ks = static_cast<std::size_t>(k);
    Buffer<std::int64_t> count(allocArray<std::int64_t>(ks, function));
    Buffer<double> sum(allocArray<double>(ks * static_cast<std::size_t>(nf), function));
    Buffer<double> at(allocArray<double>(ks * 3, function));
    for (int s = 0; s < g->nnodes; s++) {
        const int p = g->node[s].voxel;
        const int i = superpixelOf(g, p, k);
        if (i < 0) continue;
        count[i]++;
        const float *f = F.row(p);
        double *acc = sum.get() + static_cast<std::size_t>(i) * nf;
        for (int j = 0; j < nf; j++) acc[j] += f[j];
        if constexpr (kSpatial) {
            const vekVoxel u = coords.of(p);
            at[3 * i] += u.x;
            at[3 * i + 1] += u.y;
            at[3 * i + 2] += u.z;
        }
    }
    // The means: features for the feature centres (scratch rows) or for the caller (spatial
    // centres), coordinates for the spatial centres.
    Buffer<float> ownMeans(allocArray<float>(kSpatial ? 0 : ks * static_cast<std::size_t>(nf), function));
    Buffer<float> meanAt(allocArray<float>(ks * 3, function));
    const auto meanRow = [&](int i) -> float * {
        if constexpr (kSpatial) {
            return means[i];
        } else {
            return ownMeans.get() + static_cast<std::size_t>(i) * nf;
        }
    };
    for (int i = 0; i < k; i++) {
        if (count[i] == 0) continue;
        const auto c = static_cast<double>(count[i]);
        float *m = meanRow(i);
        for (int j = 0; j < nf; j++) m[j] = static_cast<float>(sum[static_cast<std::size_t>(i) * nf + j] / c);
        for (int j = 0; j < 3; j++) meanAt[3 * i + j] = static_cast<float>(at[3 * i + j] / c);
    }
    // Each centre's distance to its mean, kept while the nodes are visited.
    const auto distanceToMean = [&](int i, int p) {
        if constexpr (kSpatial) {
            const vekVoxel u = coords.of(p);
            const float dx = static_cast<float>(u.x) - meanAt[3 * i], dy = static_cast<float>(u.y) - meanAt[3 * i + 1],
                        dz = static_cast<float>(u.z) - meanAt[3 * i + 2];
            return std::sqrt(dx * dx + dy * dy + dz * dz);
        } else {
            return featDistance(meanRow(i), F.row(p), nf);
        }
    };
    Buffer<float> best(allocArray<float>(ks, function));
    for (int i = 0; i < k; i++) {
        centre[i] = seed[i];
        if (count[i] > 0) best[i] = distanceToMean(i, g->node[seed[i]].voxel);
    }
    for (int s = 0; s < g->nnodes; s++) {
        const int p = g->node[s].voxel;
        const int i = superpixelOf(g, p, k);
        if (i < 0) continue;
        const float d = distanceToMean(i, p);
        if (d < best[i]) {
            best[i] = d;
            centre[i] = s;
        }
    }
}

// Moves each seed to its superpixel's centre when the centre is farther from it, in features or in
// space, than the square roots of the mean distances of the superpixels' nodes to their seeds (sums
// over the nodes of superpixels, means over every node, in single precision); each moved seed's
// centre goes to the head of *new_seeds and of *trees. Returns the fraction of seeds moved.
template <bool kSpatial>
float recomputeSeeds(const vekIGraph *g, int *seed, int k, vekSet **trees, vekSet **new_seeds, float *const *means,
                     const char *function) {
    if (k <= 0) return 0.0f;
    Buffer<int> centre(allocArray<int>(static_cast<std::size_t>(k), function));
    superpixelCenters<kSpatial>(g, seed, k, centre.get(), means, function);
    const Features F = featuresOf(g);
    const Coordinates coords(g, function);
    const int nf = g->nfeats;
    double featSum = 0.0, spaceSum = 0.0;
    for (int s = 0; s < g->nnodes; s++) {
        const int p = g->node[s].voxel;
        const int i = superpixelOf(g, p, k);
        if (i < 0) continue;
        const int q = g->node[seed[i]].voxel;
        featSum += featDistance(F.row(p), F.row(q), nf);
        spaceSum += coords.distance(p, q);
    }
    const auto nn = static_cast<float>(g->nnodes);
    const float featLimit = std::sqrt(static_cast<float>(featSum) / nn);
    const float spaceLimit = std::sqrt(static_cast<float>(spaceSum) / nn);
    int moved = 0;
    for (int i = 0; i < k; i++) {
        const int o = g->node[seed[i]].voxel, c = g->node[centre[i]].voxel;
        if (featDistance(F.row(o), F.row(c), nf) > featLimit || coords.distance(o, c) > spaceLimit) {
            seed[i] = centre[i];
            vekInsertSet(new_seeds, centre[i]);
            vekInsertSet(trees, centre[i]);
            moved++;
        }
    }
    return static_cast<float>(moved) / static_cast<float>(k);
}

// ---- The forest ----

// x^n for a whole n >= 0 by repeated squaring (x^12 = x^4 * x^8), in double precision: a few
// products where pow() would take several times as long.
inline double wholePower(double x, int n) {
    double result = 1.0;
    while (n > 0) {
        if (n & 1) result *= x;
        n >>= 1;
        if (n > 0) x *= x;
    }
    return result;
}

// x^beta in double precision: a whole beta up to 64 by repeated squaring, any other by pow().
struct Power {
    double beta;
    int whole; // beta when it is a whole number in [0, 64], else -1
    explicit Power(double b) : beta(b), whole(b >= 0.0 && b <= 64.0 && b == std::floor(b) ? static_cast<int>(b) : -1) {}
    double operator()(double x) const { return whole >= 0 ? wholePower(x, whole) : std::pow(x, beta); }
};

// The weights of the ISF arc weight (alpha d)^beta, which must be numbers: a NaN or an infinity
// gives arc weights that order no paths (NaN, or infinite for every feature difference), and the
// forest would be the seeds' order of insertion rather than the image's.
inline void requireIsfWeights(double alpha, double beta, const char *function) {
    requireFiniteArg(alpha, "Alpha", function);
    requireFiniteArg(beta, "Beta", function);
}

// Arc weights of ISF: (alpha * d)^beta, d the feature distance from the root's features (root
// variant) or from the mean features of the label (mean variant) to the conquered voxel's.
struct IsfWeight {
    double alpha;
    Power power;
    IsfWeight(double a, double b) : alpha(a), power(b) {}
    double operator()(float d) const { return power(alpha * static_cast<double>(d)); }
};

// The arcs below add their weight to the path cost before the arc's spatial length, unless they say
// otherwise (kLengthFirst).
template <typename Arc>
inline constexpr bool kLengthFirst = requires { requires Arc::kLengthFirst; };

struct RootFeatureArc {
    Features F;
    const int *root;
    IsfWeight w;
    double operator()(int, int, int p, int q) const { return w(featDistance(F.row(root[p]), F.row(q), F.nfeats)); }
};

// means[l - 1] are the mean features of label l (1..k); a label outside that range has none and
// offers nothing.
struct MeanFeatureArc {
    Features F;
    const int *label;
    const float *const *means;
    int k;
    IsfWeight w;
    double operator()(int, int, int p, int q) const {
        const int l = label[p];
        if (l < 1 || l > k) return std::numeric_limits<double>::infinity();
        return w(featDistance(means[l - 1], F.row(q), F.nfeats));
    }
};

// Arc weights of object-based ISF. The last feature is an object saliency S, the others the
// appearance: with d the appearance distance from the root's features to the conquered voxel's and
// dS = |S(root) - S(q)| (single precision), w = (alpha d gamma^dS + dS gamma)^beta, so that a path
// pays heavily for leaving the saliency level of its root. It comes after the spatial length.
struct ObjectArc {
    static constexpr bool kLengthFirst = true;
    Features F; // nfeats >= 1: the appearance, then the saliency
    const int *root;
    double alpha, gamma;
    Power power;
    double operator()(int, int, int p, int q) const {
        const int m = F.nfeats - 1;
        const float *fr = F.row(root[p]), *fq = F.row(q);
        const auto d = static_cast<double>(featDistance(fr, fq, m));
        const auto dS = static_cast<double>(std::fabs(fr[m] - fq[m]));
        // gamma^0 is 1 for every gamma: most arcs stay within one saliency level.
        const double lift = dS == 0.0 ? 1.0 : std::pow(gamma, dS);
        return power(alpha * d * lift + dS * gamma);
    }
};

// When a refused offer from a node's own predecessor comes with another label, the node's subtree
// is removed (IsfPolicy::refused). On IMPLICIT graphs only a labelled node's is; kLabelledOnly
// extends that to every kind.
template <typename Walk, bool kLabelledOnly>
inline bool cutsOnRelabel(int lp, int lq) {
    return lp != lq && (!(Walk::kImplicit || kLabelledOnly) || lq != 0);
}

// The ISF operator policy. kRequeueOwn: after a subtree removal the current node goes back into the
// heap unless it is there already (the mean variant, whose arc weights move with the means).
template <typename Walk, typename Arc, bool kRequeueOwn, bool kLabelledOnly = false>
struct IsfPolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false; // the heap moves an improved node up in place
    vekIGraph *g;
    const Walk &walk;
    double *costs; // per node
    Arc arc;
    RemovalScratch *scratch;
    std::int64_t *pops = nullptr; // white-box count of nodes out of the heap, when given

    double cost(int s, int t, double vs, int i) const {
        const double w = arc(s, t, walk.voxel(s), walk.voxel(t));
        const auto length = static_cast<double>(walk.arcLength(s, t, i));
        if constexpr (kLengthFirst<Arc>) {
            return vs + length + w;
        } else {
            return vs + w + length;
        }
    }
    bool accepts(int, int t, double offered) const { return offered < costs[t]; }
    void conquer(int s, int t, double offered) const {
        const int p = walk.voxel(s), q = walk.voxel(t);
        costs[t] = offered;
        g->root[q] = g->root[p];
        g->label[q] = g->label[p];
        g->pred[q] = p;
    }
    template <typename Queue>
    void refused(int s, int t, double offered, Queue &queue) const {
        const int p = walk.voxel(s), q = walk.voxel(t);
        if (g->pred[q] != p) return;
        if (!(offered > costs[t] || cutsOnRelabel<Walk, kLabelledOnly>(g->label[p], g->label[q]))) return;
        removeSubtree(g, walk, t, costs, queue, kInfiniteCost, *scratch);
        if constexpr (kRequeueOwn) {
            if (queue.color(s) != VEK_GRAY) queue.insert(s, costs[s]);
        }
    }
    void popped(int s) const {
        g->pvalue[walk.voxel(s)] = costs[s];
        if (pops != nullptr) ++*pops;
    }
    // A node no seed reaches has no path to offer (and no subtree: its children were removed with
    // it).
    forest::Admit admit(int, double vs) const { return vs == kInfiniteCost ? forest::Admit::kSkip : forest::Admit::kExpand; }
    // The maps and features around the node that leaves next, fetched while this one is handled.
    void prefetch(int s, const Walk &w) const {
        const int p = w.voxel(s);
        __builtin_prefetch(costs + s);
        __builtin_prefetch(g->pvalue + p);
        __builtin_prefetch(g->root + p);
        __builtin_prefetch(g->label + p);
        walk.forEach(s, [&](int t, int) {
            const int q = w.voxel(t);
            __builtin_prefetch(costs + t);
            __builtin_prefetch(g->pred + q);
            __builtin_prefetch(g->root + q);
            __builtin_prefetch(g->label + q);
            __builtin_prefetch(arc.F.row(q));
        });
    }
};

// kRoot and kMean: ISF with the root's or the superpixel's mean features; kObject: object-based ISF
// (ObjectArc), which also cuts on a relabel only below labelled nodes and recomputes the seeds after
// every forest when there is more than one, the last included.
enum class IsfVariant { kRoot, kMean, kObject };

// The object-based variant's parameters.
struct ObjectCost {
    double gamma = 0.0;
};

// What a run leaves besides the maps, for white-box tests: the nodes out of the heap per iteration,
// and how many times the seeds were recomputed.
struct IsfTrace {
    std::int64_t *pops = nullptr; // niters entries, when given
    int *recomputations = nullptr;
};

// ISF over the nodes whose voxels are nonzero in `seeds` (niters >= 1 iterations; see vekIGraph.h).
// The seeds are numbered first (also for niters < 1).
template <IsfVariant kVariant, typename Walk>
void runIsf(vekIGraph *g, const Walk &walk, const vekImage *seeds, double alpha, double beta, int niters,
            const char *function, IsfTrace trace = {}, ObjectCost object = {}) {
    const int nnodes = g->nnodes;
    const auto nn = static_cast<std::size_t>(nnodes);
    Buffer<double> cost(allocArray<double>(nn, function));
    RunSets sets;
    for (int s = 0; s < nnodes; s++) {
        const int p = walk.voxel(s);
        g->pvalue[p] = kInfiniteCost;
        cost[s] = kInfiniteCost;
        g->pred[p] = VEK_NIL;
        if (seeds->val[p] != 0) vekInsertSet(&sets.newSeeds, s);
    }
    // Label i to the i-th seed of the list, which is the seed array's entry i - 1.
    int k = 0;
    for (const vekSet *S = sets.newSeeds; S != nullptr; S = S->next) k++;
    Buffer<int> seed(allocArray<int>(static_cast<std::size_t>(k), function));
    {
        int i = 0;
        for (const vekSet *S = sets.newSeeds; S != nullptr; S = S->next) {
            seed[i] = S->elem;
            g->label[walk.voxel(S->elem)] = ++i;
        }
    }
    if (niters < 1) return;

    const Features F = featuresOf(g);
    const int nf = g->nfeats;
    // The mean variant's features per label, starting at the seeds'.
    Buffer<float> meanBlock;
    Buffer<float *> means;
    if constexpr (kVariant == IsfVariant::kMean) {
        meanBlock.reset(allocArray<float>(static_cast<std::size_t>(k) * static_cast<std::size_t>(nf), function));
        means.reset(allocArray<float *>(static_cast<std::size_t>(k), function));
        for (int i = 0; i < k; i++) {
            means[i] = meanBlock.get() + static_cast<std::size_t>(i) * nf;
            const float *f = F.row(walk.voxel(seed[i]));
            for (int j = 0; j < nf; j++) means[i][j] = f[j];
        }
    }

    const DHeapPtr H(vekCreateDHeap(nnodes, cost.get()));
    forest::HeapQueue<vekDHeap> queue(H.get(), function);
    RemovalScratch scratch(function);
    const IsfWeight w(alpha, beta);
    auto policy = [&] {
        if constexpr (kVariant == IsfVariant::kMean) {
            return IsfPolicy<Walk, MeanFeatureArc, true>{{}, g, walk, cost.get(), MeanFeatureArc{F, g->label, means.get(), k, w},
                                                         &scratch};
        } else if constexpr (kVariant == IsfVariant::kObject) {
            return IsfPolicy<Walk, ObjectArc, false, true>{
                {}, g, walk, cost.get(), ObjectArc{F, g->root, alpha, object.gamma, Power(beta)}, &scratch};
        } else {
            return IsfPolicy<Walk, RootFeatureArc, false>{{}, g, walk, cost.get(), RootFeatureArc{F, g->root, w}, &scratch};
        }
    }();
    for (int it = 0; it < niters; it++) {
        if (sets.trees != nullptr) sets.frontier = removeTrees(g, walk, &sets.trees, cost.get(), kInfiniteCost, function);
        while (sets.newSeeds != nullptr) {
            const int s = vekRemoveSet(&sets.newSeeds);
            const int p = walk.voxel(s);
            const int l = g->label[p];
            if (kVariant == IsfVariant::kMean ? l != 0 : l > 0) {
                g->pvalue[p] = 0.0;
                cost[s] = 0.0;
                g->root[p] = p;
                g->pred[p] = VEK_NIL;
                queue.insert(s, 0.0);
            }
        }
        while (sets.frontier != nullptr) {
            const int s = vekRemoveSet(&sets.frontier);
            if (H->color[s] == VEK_WHITE) queue.insert(s, cost[s]);
        }
        if (kVariant == IsfVariant::kObject && g->type == VEK_EXPLICIT)
            vekWarning("CAUTION! Needs testing for explicit graphs!", function);
        policy.pops = trace.pops != nullptr ? trace.pops + it : nullptr;
        forest::propagate(queue, walk, policy);
        vekResetDHeap(H.get());
        // The seeds moved after the last forest would not be propagated: ISF does not recompute
        // them; the object-based variant does, after every forest of more than one.
        if (it + 1 == niters && (kVariant != IsfVariant::kObject || niters == 1)) break;
        if (trace.recomputations != nullptr) ++*trace.recomputations;
        if constexpr (kVariant == IsfVariant::kMean) {
            recomputeSeeds<true>(g, seed.get(), k, &sets.trees, &sets.newSeeds, means.get(), function);
        } else {
            recomputeSeeds<false>(g, seed.get(), k, &sets.trees, &sets.newSeeds, nullptr, function);
        }
    }
}

} // namespace vek::detail::graph
