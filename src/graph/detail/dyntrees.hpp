// Delineation by dynamic trees: optimum-path forests over a multiband image whose arc weights are
// measured from the running mean of the tree (or of the label) that makes the offer, so the cost of
// an arc depends on when it is evaluated.
//
// Both families are policies of the forest loop (forest/detail/engine.hpp):
//   - integer costs in a first-in first-out bucket order (FifoQueue, 64-bit costs of any range),
//     the path cost being the larger of the predecessor's cost and the truncated distance;
//   - real costs in the library's float heap (HeapQueue), with a weighted arc term, an optional
//     object map, the cosine distance, and a variant that keeps the whole forest.
// Trees are numbered by seed; labels are numbered densely (groups) so that per-label sets and lists
// cost memory in proportion to the seeds, whatever the label values.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/detail/memory.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/support.hpp"
#include "graph/detail/dynamicset.hpp"
#include "vekDialog.h"
#include "vekDynamicTrees.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"

namespace vek::detail::dyntrees {

using forest::Neighborhood;

// ---- Features ----

// The band vectors of a multiband image, one contiguous row per voxel.
struct Features {
    const float *val;
    int m;
    const float *row(int p) const { return val + static_cast<std::size_t>(p) * static_cast<std::size_t>(m); }
};

inline Features featuresOf(const vekMImage *mimg) {
    return Features{mimg->n > 0 && mimg->m > 0 ? mimg->data->val : nullptr, static_cast<int>(mimg->m)};
}

// The squared distance between the band vectors of p and q in single precision, summed band by
// band from the first (the arithmetic of vekMImageSqDist).
inline float sqDist(const Features &F, int p, int q) {
    const float *a = F.row(p), *b = F.row(q);
    float d = 0.0f;
    for (int k = 0; k < F.m; k++) {
        const float t = b[k] - a[k];
        d += t * t;
    }
    return d;
}

// ---- Sets ----

// The running means of a fixed number of sets, without member lists: what the operators that
// return only labels need of a dynamic set. `dim` may be below the band count (the three-band
// forms measure the first three bands).
class MeanSets {
  public:
    MeanSets(int count, int dim, const char *function)
        : dim_(dim),
          mean_(allocArray<double>(static_cast<std::size_t>(count) * static_cast<std::size_t>(dim), function)),
          size_(allocArray<int>(static_cast<std::size_t>(count), function)) {}
    void insert(int t, int, const float *f) { moveMean(meanAt(t), f, dim_, ++size_[t]); }
    const double *mean(int t) const { return mean_.get() + static_cast<std::size_t>(t) * static_cast<std::size_t>(dim_); }
    // Back to an empty set (a seed listed again replaces its set).
    void clear(int t) {
        std::fill_n(meanAt(t), dim_, 0.0);
        size_[t] = 0;
    }
    int dim() const { return dim_; }

  private:
    double *meanAt(int t) { return mean_.get() + static_cast<std::size_t>(t) * static_cast<std::size_t>(dim_); }
    int dim_;
    Buffer<double> mean_;
    Buffer<int> size_;
};

// Public dynamic sets, members listed, one per tree; the caller takes them over with release().
class ListSets {
  public:
    ListSets(int count, int dim, const char *function)
        : count_(count), dim_(dim), set_(allocArray<vekDynamicSet *>(static_cast<std::size_t>(count), function)) {
        for (int t = 0; t < count; t++) set_[t] = vekCreateDynamicSet(dim);
    }
    ListSets(const ListSets &) = delete;
    ListSets &operator=(const ListSets &) = delete;
    ~ListSets() {
        for (int t = 0; t < count_; t++) vekDestroyDynamicSet(&set_[t]);
    }
    void insert(int t, int p, const float *f) { vekInsertDynamicSet(set_[t], p, f); }
    const double *mean(int t) const { return set_[t]->mean; }
    void clear(int t) {
        vekDestroyDynamicSet(&set_[t]);
        set_[t] = vekCreateDynamicSet(dim_);
    }
    int dim() const { return dim_; }
    vekDynamicSet *release(int t) { return std::exchange(set_[t], nullptr); }

  private:
    int count_, dim_;
    Buffer<vekDynamicSet *> set_;
};

// ---- Seeds ----

// Seeds as trees: tree t grows from voxel `voxel[t]` with label `label[t]`, whose dense number
// among the distinct labels is `group[t]`. `members` lists the trees of each group in tree order
// (group g from `start[g]`, `count[g]` of them).
struct Trees {
    int count = 0, ngroups = 0;
    Buffer<int> voxel, label, group, start, count_of, members;
};

// The seeds (elements checked to lie in [0, n)) in the order the queue receives them. A voxel
// listed more than once is taken out and queued again with its later entry: it stands once, where
// its last entry stands, with that entry's label, and its earlier set is replaced by a new one.
inline Trees lastEntries(const vekLabeledSet *seeds, int n, const char *function) {
    forest::IntStack elems(function), labels(function);
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        elems.push(s->elem);
        labels.push(s->label);
    }
    const int listed = elems.size();
    Trees T;
    T.voxel.reset(allocArray<int>(static_cast<std::size_t>(listed), function));
    T.label.reset(allocArray<int>(static_cast<std::size_t>(listed), function));
    forest::Marks seen(n, function);
    int kept = listed;
    for (int i = listed - 1; i >= 0; i--) {
        const int p = elems.data()[i];
        if (seen.test(p)) continue;
        seen.set(p);
        kept--;
        T.voxel[kept] = p;
        T.label[kept] = labels.data()[i];
    }
    T.count = listed - kept;
    std::copy(T.voxel.get() + kept, T.voxel.get() + listed, T.voxel.get());
    std::copy(T.label.get() + kept, T.label.get() + listed, T.label.get());
    return T;
}

// Every seed entry in list order (the heap forms take a listed voxel out and queue it again).
inline Trees listEntries(const vekLabeledSet *seeds, const char *function) {
    int listed = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) listed++;
    Trees T;
    T.voxel.reset(allocArray<int>(static_cast<std::size_t>(listed), function));
    T.label.reset(allocArray<int>(static_cast<std::size_t>(listed), function));
    int i = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next, i++) {
        T.voxel[i] = s->elem;
        T.label[i] = s->label;
    }
    T.count = listed;
    return T;
}

// Numbers the distinct labels of the trees densely, in increasing label order, and lists the trees
// of each.
inline void groupByLabel(Trees &T, const char *function) {
    const auto n = static_cast<std::size_t>(T.count);
    Buffer<int> sorted(allocArray<int>(n, function));
    std::copy(T.label.get(), T.label.get() + T.count, sorted.get());
    std::sort(sorted.get(), sorted.get() + T.count);
    const int ngroups = static_cast<int>(std::unique(sorted.get(), sorted.get() + T.count) - sorted.get());
    T.ngroups = ngroups;
    T.group.reset(allocArray<int>(n, function));
    T.start.reset(allocArray<int>(static_cast<std::size_t>(ngroups), function));
    T.count_of.reset(allocArray<int>(static_cast<std::size_t>(ngroups), function));
    T.members.reset(allocArray<int>(n, function));
    for (int t = 0; t < T.count; t++) {
        T.group[t] = static_cast<int>(std::lower_bound(sorted.get(), sorted.get() + ngroups, T.label[t]) - sorted.get());
        T.count_of[T.group[t]]++;
    }
    for (int g = 1; g < ngroups; g++) T.start[g] = T.start[g - 1] + T.count_of[g - 1];
    Buffer<int> fill(allocArray<int>(static_cast<std::size_t>(ngroups), function));
    for (int t = 0; t < T.count; t++) T.members[T.start[T.group[t]] + fill[T.group[t]]++] = t;
}

// ---- Integer costs in first-in first-out order ----

// The cost of unreached voxels: above every offer, so that any finite offer conquers them.
inline constexpr std::int64_t kUnreached = INT64_MAX;

// A distance truncated toward zero to an integer cost; beyond the range (and NaN) the largest
// finite cost.
inline std::int64_t truncatedCost(double d) {
    constexpr double kLimit = 9223372036854774784.0; // the largest double below 2^63
    return d >= -kLimit && d <= kLimit ? static_cast<std::int64_t>(d) : kUnreached - 1;
}

struct DynNode {
    std::int64_t cost;
    int label;
    int tree; // the tree's number (the label's group in the object form), -1 before conquest
};

struct NodeCost {
    const DynNode *node;
    std::int64_t operator()(int p) const { return node[p].cost; }
};
using DynQueue = forest::FifoQueue<NodeCost>;

// Which tree's mean an offer from p is measured against.
enum class Choice {
    kOwn,        // the tree of p (its label's set in the object form)
    kLatestRoot, // the closest among the roots of p's label removed so far; the latest wins a tie
    kFirstSeed,  // the closest among all seeds of p's label; the first listed wins a tie
};

// The arc term added to the distance to the mean.
enum class Arc { kNone, kSquared, kEuclidean };

// How the distance to the mean and the arc term make the offer.
template <Arc kArc>
struct PlainTerms {
    Features F;
    double operator()(double dist, int p, int q) const {
        if constexpr (kArc == Arc::kSquared) {
            return dist + static_cast<double>(sqDist(F, p, q));
        } else if constexpr (kArc == Arc::kEuclidean) {
            return dist + static_cast<double>(std::sqrt(sqDist(F, p, q)));
        } else {
            return dist;
        }
    }
};

// The mixture with an object map: (1 - alpha) times the distance (and the squared arc term), plus
// alpha times the squared object-map difference, each product of floats in single precision.
template <bool kArcTerm>
struct EnhancedTerms {
    Features F;
    const int *objmap;
    float alpha;
    double operator()(double dist, int p, int q) const {
        const float beta = 1.0f - alpha;
        const auto D = static_cast<float>(std::int64_t{objmap[q]} - objmap[p]);
        double d = static_cast<double>(beta) * dist + static_cast<double>(alpha * D * D);
        if constexpr (kArcTerm) d += static_cast<double>(beta * sqDist(F, p, q));
        return d;
    }
};

// What the loop does besides the forest: nothing, or record every accepted offer as a float.
struct NoRecord {
    void operator()(int, std::int64_t) const {}
};
struct RecordOffers {
    float *weight;
    void operator()(int q, std::int64_t offered) const { weight[q] = static_cast<float>(offered); }
};

// The dynamic-set policies over integer costs. A voxel that leaves the queue joins a set, then
// offers each neighbour still to leave the larger of its own cost and the truncated distance from
// the chosen mean (plus the terms); a strictly lower offer conquers the neighbour, which is queued
// again (its earlier entry skipped, which is the order of taking it out and queuing it again).
//   - kObject: sets by label; a voxel leaving at a cost other than 0 joins its label's set.
//   - otherwise sets by tree: a root (a seed left as its own tree) leaves with cost 0; any other
//     voxel joins its tree's set, or with a cluster image only when it lies in its root's cluster.
template <bool kObject, Choice kChoice, typename Terms, typename Record = NoRecord>
struct DynamicSetPolicy {
    static constexpr bool kRequeue = false;
    DynNode *node;
    Features F;
    MeanSets *sets;
    const Trees *T;
    Terms terms;
    Record record{};
    const int *cluster = nullptr; // joins only within the root's cluster, when given
    int *removed = nullptr;       // kLatestRoot: per group, the roots removed so far, in order
    int *nremoved = nullptr;
    int chosen = -1; // the tree the last offer was measured against

    bool isRoot(int p) const { return node[p].tree >= 0 && T->voxel[node[p].tree] == p; }

    void popped(int p) {
        DynNode &n = node[p];
        if constexpr (kObject) {
            if (n.cost != 0) sets->insert(n.tree, p, F.row(p));
        } else if (isRoot(p)) {
            n.cost = 0;
            if constexpr (kChoice == Choice::kLatestRoot) {
                const int g = T->group[n.tree];
                removed[T->start[g] + nremoved[g]++] = n.tree;
            }
        } else if (cluster == nullptr || cluster[p] == cluster[T->voxel[n.tree]]) {
            sets->insert(n.tree, p, F.row(p));
        }
    }
    // Every offer is at least the voxel's own cost, so a neighbour at that cost or below keeps its own.
    template <typename Queue>
    bool offers(int p, int q, std::int64_t, const Queue &queue) const {
        return node[q].cost > node[p].cost && queue.color(q) != VEK_BLACK;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}

    std::int64_t cost(int p, int q, std::int64_t) {
        const float *fq = F.row(q);
        double dist;
        if constexpr (kChoice == Choice::kOwn) {
            chosen = node[p].tree;
            dist = squaredDistanceToMean(sets->mean(chosen), fq, sets->dim());
        } else {
            // The search starts above every distance, so that some tree is always found.
            const int g = T->group[node[p].tree];
            const int *trees = (kChoice == Choice::kLatestRoot ? removed : T->members.get()) + T->start[g];
            const int count = kChoice == Choice::kLatestRoot ? nremoved[g] : T->count_of[g];
            dist = std::numeric_limits<double>::infinity();
            chosen = node[p].tree;
            for (int k = 0; k < count; k++) {
                const int t = trees[kChoice == Choice::kLatestRoot ? count - 1 - k : k];
                const double d = squaredDistanceToMean(sets->mean(t), fq, sets->dim());
                if (d < dist) {
                    dist = d;
                    chosen = t;
                }
            }
        }
        const double d = terms(dist, p, q);
        const std::int64_t own = node[p].cost;
        return static_cast<double>(own) > d ? own : truncatedCost(d);
    }
    bool accepts(int, int q, std::int64_t offered) const { return offered < node[q].cost; }
    void conquer(int p, int q, std::int64_t offered) {
        DynNode &n = node[q];
        n.cost = offered;
        n.label = node[p].label;
        n.tree = chosen;
        record(q, offered);
    }
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, node); }
};

// ---- Real costs in the float heap ----

// The heap forms measure the distance from a tree's mean in one of three ways.
enum class Measure {
    kMean,        // the squared distance to the tree's mean
    kCosine,      // one minus the cosine between the tree's mean and the features
    kClosestRoot, // the squared distance to the closest root of the label removed so far
};

// 1 - m.f / (|m| |f|) into d, the products and squared norms accumulated in double (each f[j]^2
// in single precision); false, with d untouched, when either vector is zero and the quotient is
// undefined.
inline bool cosineDistance(const double *mean, const float *f, int dim, double &d) {
    double dot = 0.0, mm = 0.0, ff = 0.0;
    for (int j = 0; j < dim; j++) {
        dot += mean[j] * static_cast<double>(f[j]);
        mm += mean[j] * mean[j];
        ff += static_cast<double>(f[j] * f[j]);
    }
    if (mm == 0.0 || ff == 0.0) return false;
    d = 1.0 - dot / (std::sqrt(mm) * std::sqrt(ff));
    return true;
}

// What the heap loop keeps of the forest beyond labels, trees and costs.
struct ForestMaps {
    int *pred;
    int *order;
    int *delay;
    int next = 0; // the position of the next voxel to leave the heap
};

// The dynamic-tree policies over float costs in the library's heap. A voxel that leaves the heap
// joins its tree's set (a root leaves with cost 0), then offers each neighbour still to leave the
// distance from its tree's mean plus gamma times the squared feature difference (mixed with the
// object map when one is given), or its own cost when that is not lower; a strictly lower offer
// conquers the neighbour, which is moved up in the heap in place.
//   - Sets: MeanSets, or ListSets for the forest that hands its sets out.
//   - kForest: the forest's own arithmetic (the offer rounded to a float before it is compared) and
//     its predecessor, order and delay maps; otherwise the offer is compared in double.
//   - kArcTerm: whether gamma times the squared difference enters at all.
template <typename Sets, Measure kMeasure, bool kForest, bool kArcTerm>
struct DynamicTreePolicy {
    static constexpr bool kRequeue = false;
    float *value; // the path costs, the heap's value array
    int *label;
    int *tree;
    Features F;
    Sets *sets;
    const Trees *T;
    float gamma;
    const int *objmap = nullptr; // mixed in with weight alpha when given
    float alpha = 0.0f;
    ForestMaps maps{};
    int *removed = nullptr; // kClosestRoot: per group, the roots removed so far, in order
    int *nremoved = nullptr;
    int chosen = -1;

    bool isRoot(int p) const { return tree[p] >= 0 && T->voxel[tree[p]] == p; }

    void popped(int p) {
        if constexpr (kForest) {
            maps.order[p] = maps.next++;
            if (maps.pred[p] != VEK_NIL) maps.delay[p] = maps.order[p] - maps.order[maps.pred[p]];
        }
        if (isRoot(p)) {
            value[p] = 0.0f;
            if constexpr (kMeasure == Measure::kClosestRoot) {
                const int g = T->group[tree[p]];
                removed[T->start[g] + nremoved[g]++] = tree[p];
            }
        } else {
            sets->insert(tree[p], p, F.row(p));
        }
    }
    // Every offer is at least the voxel's own cost, so a neighbour at that cost or below keeps its own.
    template <typename Queue>
    bool offers(int p, int q, float, const Queue &queue) const {
        return value[q] > value[p] && queue.color(q) != VEK_BLACK;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}

    // The distance from the chosen tree to q plus the arc term; false where it is undefined (the
    // cosine with a zero vector).
    bool distance(int p, int q, double &dist) {
        const float *fq = F.row(q);
        chosen = tree[p];
        if constexpr (kMeasure == Measure::kMean) {
            dist = squaredDistanceToMean(sets->mean(chosen), fq, sets->dim());
        } else if constexpr (kMeasure == Measure::kCosine) {
            if (!cosineDistance(sets->mean(chosen), fq, sets->dim(), dist)) return false;
        } else {
            // The search starts above every distance, so that some root is always found.
            const int g = T->group[tree[p]];
            const int *roots = removed + T->start[g];
            dist = std::numeric_limits<double>::infinity();
            for (int k = nremoved[g] - 1; k >= 0; k--) {
                const double d = squaredDistanceToMean(sets->mean(roots[k]), fq, sets->dim());
                if (d < dist) {
                    dist = d;
                    chosen = roots[k];
                }
            }
        }
        if constexpr (kArcTerm) dist += static_cast<double>(gamma * sqDist(F, p, q));
        return true;
    }

    // The offer, as a double (compared with the neighbour's float cost in double).
    double cost(int p, int q, float) {
        double d;
        if (!distance(p, q, d)) return value[p];
        if constexpr (kForest) {
            const auto c = static_cast<float>(d);
            return c > value[p] ? c : value[p];
        } else {
            if (objmap != nullptr) {
                const auto D = static_cast<float>(std::int64_t{objmap[p]} - objmap[q]);
                d = d * static_cast<double>(1.0f - alpha) + static_cast<double>(alpha * D * D);
            }
            return d > static_cast<double>(value[p]) ? d : static_cast<double>(value[p]);
        }
    }
    bool accepts(int, int q, double offered) const { return static_cast<double>(value[q]) > offered; }
    void conquer(int p, int q, double offered) {
        value[q] = static_cast<float>(offered);
        label[q] = label[p];
        tree[q] = chosen;
        if constexpr (kForest) maps.pred[q] = p;
    }
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, value);
        nb.prefetchAround(p, tree);
    }
};

} // namespace vek::detail::dyntrees
