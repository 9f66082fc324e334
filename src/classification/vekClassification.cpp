// Supervised OPF on the complete graph of the training samples: the graph, prototypes by spanning
// tree and by mutual nearest pairs across classes, training, classification with and without
// certainty, and the k-nearest-neighbour vote.
#include "vekClassification.h"

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "classification/detail/checks.hpp"
#include "classification/detail/cover.hpp"
#include "classification/detail/distance.hpp"
#include "classification/detail/prim.hpp"
#include "classification/detail/tableforest.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/records.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "vekCommon.h"
#include "vekDialog.h"

static_assert(sizeof(vekCplNode) == 12, "the graph file stores nodes as they are in memory");

namespace {

using namespace vek::detail;
using cpl::Groups;
using cpl::kLanes;
using cpl::PanelDistances;
using cpl::SampleDistance;
using cpl::SetPtr;

constexpr const char *kClassify = "vekClassify";

using GraphPtr = Owned<vekCplGraph, vekDestroyCplGraph>;

// The samples of the nodes, and the largest of them.
Buffer<int> nodeSamples(const vekCplGraph *g, int *largest, const char *fn) {
    Buffer<int> out(allocUninitializedArray<int>(static_cast<std::size_t>(g->nnodes), fn));
    *largest = -1;
    for (int i = 0; i < g->nnodes; i++) {
        out[i] = g->node[i].sample;
        *largest = std::max(*largest, out[i]);
    }
    return out;
}

// What the training forests read of a graph: the samples of its nodes, and the distance between
// them (the installed table allowed, or a table of the caller's), checked to cover every node's
// sample.
struct NodeSamples {
    int largest = 0;
    const Buffer<int> sampleOf;
    const SampleDistance dist;
    NodeSamples(const vekCplGraph *g, const char *fn)
        : sampleOf(nodeSamples(g, &largest, fn)), dist(g->Z, g->Z, true, false, fn) {
        dist.requireCovers(largest, largest, fn);
    }
    NodeSamples(const vekCplGraph *g, const vekDistanceTable *own, const char *fn)
        : sampleOf(nodeSamples(g, &largest, fn)), dist(g->Z, g->Z, own) {
        dist.requireCovers(largest, largest, fn);
    }
};

// The largest sample index of the nodes.
int largestSample(const vekCplGraph *g) {
    int largest = 0;
    for (int i = 0; i < g->nnodes; i++) largest = std::max(largest, g->node[i].sample);
    return largest;
}

// The largest index of a sample of Z whose status has `status`, -1 when there is none.
int lastWith(const vekDataSet *Z, unsigned status) {
    for (int t = Z->nsamples - 1; t >= 0; t--) {
        if (Z->sample[t].status & status) return t;
    }
    return -1;
}

// ---- Training ----

// The prototypes of the spanning tree, as vekPrototypesByMST describes them; `mark` adds
// VEK_PROTOTYPE to their status.
SetPtr prototypesBySpanningTree(vekCplGraph *g, const NodeSamples &nodes, bool mark, const char *fn) {
    vekDataSet *Z = g->Z;
    vekSample *sample = Z->sample;
    const int n = g->nnodes;
    const Buffer<int> &sampleOf = nodes.sampleOf;
    const SampleDistance &dist = nodes.dist;
    Groups groups(Z, sampleOf.get(), n, nullptr, 1, dist.kernel() != nullptr, fn);
    Buffer<int> pred(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));

    for (int i = 0; i < n; i++) {
        g->pathval[i] = FLT_MAX;
        pred[i] = VEK_NIL;
        sample[sampleOf[i]].label = 0;
    }
    SetPtr S;
    // The label marks a sample already taken as a prototype.
    auto take = [&](int p) {
        vekSample &s = sample[sampleOf[p]];
        if (s.label != 0) return;
        s.label = 1;
        cpl::pushSet(S, p);
        if (mark) s.status |= VEK_PROTOTYPE;
    };
    auto policy = cpl::spanningPolicy(g->pathval, pred.get(), g->Q, [&](int p, int u) {
        if (sample[sampleOf[p]].truelabel != sample[sampleOf[u]].truelabel) {
            take(p);
            take(u);
        }
    });
    vekResetFHeap(g->Q);
    cpl::Queue queue(g->Q, fn);
    g->pathval[0] = 0.0f;
    queue.insert(0, 0.0f);
    cpl::prim(queue, groups, dist, sampleOf.get(), policy, fn);
    vekResetFHeap(g->Q);
    for (int i = 0; i < n; i++) g->node[i].pred = pred[i];
    return S;
}

// The forest of the f-max cost grown from the prototypes in S (taken from the head), conquering
// inside each true class and keeping path lengths, or (`open`) across classes without them; the
// semi-supervised forest grows the same way across classes, without path lengths.
struct ForestPolicy {
    vekCplGraph *g;
    vekSample *sample;
    const int *sampleOf;
    int done;     // nodes out of the queue so far
    bool lengths; // keep pathLength
    void popped(int p) {
        g->ordered_nodes[done++] = p;
        sample[sampleOf[p]].weight = g->pathval[p];
    }
    // The class is the group's; these tests come before any distance.
    bool offers(int p, int q) const { return g->Q->color[q] != VEK_BLACK && g->pathval[p] < g->pathval[q]; }
    float cost(int p, int, float d) const { return std::max(g->pathval[p], d); }
    bool accepts(int q, float value) const { return value < g->pathval[q]; }
    void conquer(int p, int q, float value) {
        g->node[q].pred = p;
        if (lengths) g->node[q].pathLength = g->node[p].pathLength + 1;
        sample[sampleOf[q]].label = sample[sampleOf[p]].label;
        g->pathval[q] = value;
    }
};

void growForest(vekCplGraph *g, const vekSet *S, const NodeSamples &nodes, bool open, const char *fn) {
    vekDataSet *Z = g->Z;
    vekSample *sample = Z->sample;
    const int n = g->nnodes;
    const Buffer<int> &sampleOf = nodes.sampleOf;
    const SampleDistance &dist = nodes.dist;

    // One group per true class: conquest never leaves it (one group of all nodes when open).
    Buffer<int> classes(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) classes[i] = open ? 0 : sample[sampleOf[i]].truelabel;
    std::sort(classes.get(), classes.get() + n);
    const int nclasses = static_cast<int>(std::unique(classes.get(), classes.get() + n) - classes.get());
    Buffer<int> groupOf(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) {
        groupOf[i] = static_cast<int>(std::lower_bound(classes.get(), classes.get() + nclasses,
                                                       open ? 0 : sample[sampleOf[i]].truelabel) - classes.get());
    }
    Groups groups(Z, sampleOf.get(), n, groupOf.get(), nclasses, dist.kernel() != nullptr, fn);

    for (int i = 0; i < n; i++) {
        g->pathval[i] = FLT_MAX;
        g->node[i].pred = VEK_NIL;
        g->node[i].pathLength = 0;
        sample[sampleOf[i]].label = 0;
    }
    vekResetFHeap(g->Q);
    cpl::Queue queue(g->Q, fn);
    for (const vekSet *s = S; s != nullptr; s = s->next) {
        const int p = s->elem;
        g->pathval[p] = 0.0f;
        g->node[p].pathLength = 0;
        sample[sampleOf[p]].label = sample[sampleOf[p]].truelabel;
        queue.insert(p, 0.0f);
    }
    ForestPolicy policy{g, sample, sampleOf.get(), 0, !open};
    cpl::prim(queue, groups, dist, sampleOf.get(), policy, fn);
    vekResetFHeap(g->Q);
}

// The semi-supervised forest: every node enters the queue, the supervised or label-propagated ones
// at cost 0 with their true labels, the others at FLT_MAX with their labels, and conquest is open
// to every node.
void growSemiSupervised(vekCplGraph *g, const char *fn) {
    vekDataSet *Z = g->Z;
    vekSample *sample = Z->sample;
    const int n = g->nnodes;
    const NodeSamples nodes(g, fn);
    const Buffer<int> &sampleOf = nodes.sampleOf;
    const SampleDistance &dist = nodes.dist;
    Groups groups(Z, sampleOf.get(), n, nullptr, 1, dist.kernel() != nullptr, fn);
    vekResetFHeap(g->Q);
    cpl::Queue queue(g->Q, fn);
    for (int i = 0; i < n; i++) {
        vekSample &s = sample[sampleOf[i]];
        g->node[i].pred = VEK_NIL;
        if (s.status & (VEK_SUPERVISED | VEK_LABELPROPAGATED)) {
            g->pathval[i] = 0.0f;
            s.label = s.truelabel;
        } else {
            g->pathval[i] = FLT_MAX;
        }
        queue.insert(i, g->pathval[i]);
    }
    ForestPolicy policy{g, sample, sampleOf.get(), 0, false};
    cpl::prim(queue, groups, dist, sampleOf.get(), policy, fn);
    vekResetFHeap(g->Q);
}

// A candidate of the nearest-pair search: a distance and the node at that distance, ordered by
// distance and then by node.
struct Near {
    float d;
    int node;
};
inline bool nearer(float d, int node, const Near &o) { return d < o.d || (d == o.d && node < o.node); }

// Keeps in list[0..*count) the k nearest candidates seen, nearest first.
inline void keepNear(Near *list, int *count, int k, float d, int node) {
    int pos;
    if (*count == k) {
        if (!nearer(d, node, list[k - 1])) return;
        pos = k - 1;
    } else {
        pos = (*count)++;
    }
    while (pos > 0 && nearer(d, node, list[pos - 1])) {
        list[pos] = list[pos - 1];
        pos--;
    }
    list[pos] = Near{d, node};
}

// The prototypes of the nearest-pair search (vekBipartitePrototypes).
//
// Every node keeps the k nearest nodes of the other classes, ordered by (distance, node): the
// candidates a scan in node order keeps when it takes only strictly nearer ones. Each distance of a
// pair i < j is computed once, as d(sample i, sample j), and offered to both lists. The pairs are
// dealt to the workers, each keeping lists of its own, and the lists of a node are merged at the
// end: the k first under a total order do not depend on who saw which pair.
SetPtr nearestPairPrototypes(vekCplGraph *g, int k, const char *fn) {
    const vekDataSet *Z = g->Z;
    const int n = g->nnodes;
    int largest = 0;
    const Buffer<int> sampleOf = nodeSamples(g, &largest, fn);
    SetPtr S;
    k = std::min(k, n - 1);
    if (k < 1) return S;
    const SampleDistance dist(Z, Z, false, false, fn);
    const int nf = dist.nfeats();
    const cpl::PanelKernel kernel = dist.kernel();
    Buffer<int> cls(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) cls[i] = Z->sample[sampleOf[i]].truelabel;
    Buffer<float> panels;
    if (kernel != nullptr) {
        panels.reset(allocUninitializedArray<float>(cpl::panelFloats(n, nf), fn));
        cpl::fillPanels(Z, sampleOf.get(), n, panels.get());
    }

    const long long pairs = static_cast<long long>(n) * (n - 1) / 2;
    const int nt = threadsFor(pairs * std::max(nf, 1));
    const std::size_t room = static_cast<std::size_t>((n + kLanes - 1) / kLanes) * kLanes;
    const std::size_t spread = 8 * static_cast<std::size_t>(std::max(nf, 0));
    const std::size_t perThread = static_cast<std::size_t>(n) * static_cast<std::size_t>(k);
    Buffer<Near> lists(allocUninitializedArray<Near>(perThread * static_cast<std::size_t>(nt), fn));
    Buffer<int> counts(allocArray<int>(static_cast<std::size_t>(n) * static_cast<std::size_t>(nt), fn));
    Buffer<float> rows(allocUninitializedArray<float>(room * static_cast<std::size_t>(nt), fn));
    Buffer<float> a8s(allocUninitializedArray<float>(spread * static_cast<std::size_t>(nt), fn));
    const std::size_t block = kLanes * static_cast<std::size_t>(nf);
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        const int me = omp_get_thread_num();
        Near *list = lists.get() + perThread * static_cast<std::size_t>(me);
        int *count = counts.get() + static_cast<std::size_t>(n) * static_cast<std::size_t>(me);
        float *row = rows.get() + room * static_cast<std::size_t>(me);
        float *a8 = a8s.get() + spread * static_cast<std::size_t>(me);
        // Row i holds n - 1 - i pairs: rows are dealt out as workers free up.
#pragma omp for schedule(dynamic, 8)
        for (int i = 0; i < n - 1; i++) {
            if (kernel != nullptr) {
                dist.spreadRow(sampleOf[i], a8);
                for (int p = (i + 1) / kLanes; p * kLanes < n; p++) {
                    kernel(a8, panels.get() + static_cast<std::size_t>(p) * block, dist.alpha8(), nf,
                           row + static_cast<std::size_t>(p) * kLanes);
                }
            } else {
                for (int j = i + 1; j < n; j++) row[j] = dist(sampleOf[i], sampleOf[j]);
            }
            for (int j = i + 1; j < n; j++) {
                // Pairs of one class, and distances no finite list entry beats, are never kept.
                if (cls[j] == cls[i] || !(row[j] < FLT_MAX)) continue;
                keepNear(list + static_cast<std::size_t>(i) * k, count + i, k, row[j], j);
                keepNear(list + static_cast<std::size_t>(j) * k, count + j, k, row[j], i);
            }
        }
    }

    // Each node's k nearest over all workers, then sorted by node for the membership tests.
    Buffer<Near> kept(allocUninitializedArray<Near>(perThread, fn));
    Buffer<int> nkept(allocArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) {
        Near *mine = kept.get() + static_cast<std::size_t>(i) * k;
        for (int w = 0; w < nt; w++) {
            const Near *theirs = lists.get() + perThread * static_cast<std::size_t>(w) + static_cast<std::size_t>(i) * k;
            const int c = counts[static_cast<std::size_t>(w) * n + i];
            for (int e = 0; e < c; e++) keepNear(mine, &nkept[i], k, theirs[e].d, theirs[e].node);
        }
        std::sort(mine, mine + nkept[i], [](const Near &a, const Near &b) { return a.node < b.node; });
    }
    auto keeps = [&](int i, int j) {
        const Near *l = kept.get() + static_cast<std::size_t>(i) * k;
        return std::binary_search(l, l + nkept[i], Near{0.0f, j}, [](const Near &a, const Near &b) { return a.node < b.node; });
    };
    Buffer<char> taken(allocArray<char>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) {
        const Near *l = kept.get() + static_cast<std::size_t>(i) * k;
        for (int e = 0; e < nkept[i]; e++) {
            const int j = l[e].node;
            if (j <= i || !keeps(j, i)) continue;
            for (const int p : {i, j}) {
                if (taken[p]) continue;
                taken[p] = 1;
                cpl::pushSet(S, p);
            }
        }
    }
    return S;
}

// ---- Classification ----

// The nodes in cost order, read through the graph (one sample at a time) or copied into arrays in
// that order (for a scan per test sample).
struct GraphOrder {
    const vekCplGraph *g;
    int size() const { return g->nnodes; }
    int node(int i) const { return g->ordered_nodes[i]; }
    float pathval(int i) const { return g->pathval[node(i)]; }
    int sample(int i) const { return g->node[node(i)].sample; }
    int label(int i) const { return g->Z->sample[sample(i)].label; }
    int length(int i) const { return g->node[node(i)].pathLength; }
};

struct CopiedOrder {
    int n;
    Buffer<float> cost;
    Buffer<int> samples, labels, lengths;
    CopiedOrder(const vekCplGraph *g, const char *fn)
        : n(g->nnodes), cost(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn)),
          samples(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn)),
          labels(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn)),
          lengths(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn)) {
        const GraphOrder o{g};
        for (int i = 0; i < n; i++) {
            cost[i] = o.pathval(i);
            samples[i] = o.sample(i);
            labels[i] = o.label(i);
            lengths[i] = o.length(i);
        }
    }
    int size() const { return n; }
    float pathval(int i) const { return cost[i]; }
    int sample(int i) const { return samples[i]; }
    int label(int i) const { return labels[i]; }
    int length(int i) const { return lengths[i]; }
};

// The distance from the node at position i of the order to test sample t, read or computed one at
// a time.
template <typename Order>
struct PairDistances {
    const SampleDistance &dist;
    const Order &order;
    int t;
    float operator()(int i) const { return dist(order.sample(i), t); }
};

struct Offer {
    float cost;
    int label;
    int length; // path length of the winner's path through the sample, 0 for the first node
};

// The cheapest offer: nodes in order, stopping at the first whose own cost is not below the best.
template <typename Order, typename Dist>
Offer cheapest(const Order &o, Dist &&d) {
    Offer best{std::max(o.pathval(0), d(0)), o.label(0), 0};
    for (int i = 1; i < o.size(); i++) {
        const float pv = o.pathval(i);
        if (!(pv < best.cost)) break;
        const float e = std::max(pv, d(i));
        if (e < best.cost) best = Offer{e, o.label(i), o.length(i) + 1};
    }
    return best;
}

// The cheapest offer from the nodes whose label is not L.
template <typename Order, typename Dist>
float cheapestFromAnotherClass(const Order &o, int L, Dist &&d) {
    const int n = o.size();
    int u = 0;
    while (u < n - 1 && o.label(u) == L) u++;
    float c = std::max(o.pathval(u), d(u));
    for (int i = u + 1; i < n; i++) {
        if (o.label(i) == L) continue;
        const float pv = o.pathval(i);
        if (!(pv < c)) break;
        c = std::min(c, std::max(pv, d(i)));
    }
    return c;
}

// What one call of the parallel classifiers needs: the checks, the distances and the nodes in
// order with their features in panels.
//
// When the costs of the nodes in order never decrease (as training leaves them) and none is NaN,
// cheapest gives the first smallest offer max(cost, distance) of all nodes, and
// cheapestFromAnotherClass the smallest offer of all nodes of other labels: each scan stops at a
// node whose cost is not below its best, and no later node can offer less, since an offer is never
// below the node's cost. Both then come from one offer scan over the panels (cpl::OfferScan), with
// the distances of the same lane arithmetic: the same labels and costs, bit for bit.
struct Classifier {
    const vekCplGraph *g;
    vekDataSet *Ztest;
    SampleDistance dist;
    CopiedOrder order;
    Buffer<float> panels;
    std::size_t spread;
    bool sorted = false;       // the panel scan applies
    int npanels = 0;
    Buffer<float> costs;       // node costs in order, +inf in the lanes past the last node
    Buffer<int> labels;        // node labels in order, padded with the last one
    bool oneLabel = true;      // every node has the same label
    Classifier(const vekCplGraph *graph, vekDataSet *Z, const char *fn, vekArcWeightFun fallback = nullptr)
        : g(graph), Ztest(Z), dist(checked(graph, Z, fn)->Z, Z, true, true, fn, fallback), order(graph, fn),
          spread(8 * static_cast<std::size_t>(std::max(graph->Z->nfeats, 0))) {
        dist.requireCovers(largestSample(g), std::max(lastWith(Ztest, VEK_TEST), 0), fn);
        if (dist.kernel() == nullptr) return;
        const int n = order.n;
        panels.reset(allocUninitializedArray<float>(cpl::panelFloats(n, dist.nfeats()), fn));
        cpl::fillPanels(g->Z, order.samples.get(), n, panels.get());
        sorted = dist.offerScan() != nullptr;
        for (int i = 0; i < n && sorted; i++) {
            const float pv = order.cost[i];
            sorted = pv == pv && (i == 0 || order.cost[i - 1] <= pv);
        }
        if (!sorted) return;
        npanels = (n + kLanes - 1) / kLanes;
        const std::size_t room = static_cast<std::size_t>(npanels) * kLanes;
        costs.reset(allocUninitializedArray<float>(room, fn));
        labels.reset(allocUninitializedArray<int>(room, fn));
        for (std::size_t i = 0; i < room; i++) {
            const bool node = i < static_cast<std::size_t>(n);
            costs[i] = node ? order.cost[i] : std::numeric_limits<float>::infinity();
            labels[i] = order.labels[node ? i : static_cast<std::size_t>(n - 1)];
            oneLabel = oneLabel && labels[i] == labels[0];
        }
    }
    static const vekCplGraph *checked(const vekCplGraph *graph, const vekDataSet *Z, const char *fn) {
        requireCplGraph(graph, fn);
        requireDataSet(Z, fn);
        if (graph->Z->nfeats != Z->nfeats)
            vekError("Train. and Test. Datasets with different Number of Feats: %d != %d", kClassify, graph->Z->nfeats,
                     Z->nfeats);
        requireFiniteFeatures(Z, fn);
        return graph;
    }

    // The two scans of one test sample, node by node, with distances computed as they are reached.
    template <typename Dist>
    struct NodeScan {
        const CopiedOrder &order;
        Dist d;
        Offer cheapest() { return ::cheapest(order, d); }
        float fromAnotherClass(int L) { return cheapestFromAnotherClass(order, L, d); }
    };

    // The two scans of one test sample through the offer scan (see above): the second is the
    // first's byproduct, asked for up front when `certainty`.
    struct PanelScan {
        const Classifier &c;
        const float *a8;
        bool certainty;
        cpl::Offers offers{};
        Offer cheapest() {
            offers = c.dist.offerScan()(a8, c.panels.get(), c.dist.alpha8(), c.dist.nfeats(), c.costs.get(),
                                        c.labels.get(), c.npanels, certainty && !c.oneLabel);
            const int at = offers.at;
            return Offer{offers.best, c.order.labels[at], at == 0 ? 0 : c.order.lengths[at] + 1};
        }
        // Only after cheapest(), with L its label.
        float fromAnotherClass(int) {
            if (!c.oneLabel) return offers.other;
            // No other label: the node-by-node scan ends on the last node's offer.
            const int last = c.order.n - 1;
            float d[kLanes];
            c.dist.kernel()(a8, c.panels.get() + static_cast<std::size_t>(last / kLanes) * kLanes * c.dist.nfeats(),
                            c.dist.alpha8(), c.dist.nfeats(), d);
            return std::max(c.order.cost[last], d[last % kLanes]);
        }
    };

    // Calls f(t, scan) for every sample marked VEK_TEST, in parallel, each worker on its own
    // samples; scan.cheapest() and scan.fromAnotherClass(L) are the two scans of sample t. The
    // cost of a sample depends on how far its scans go: samples are dealt in chunks as workers
    // free up.
    template <typename F>
    void forEachTest(F &&f, bool certainty, const char *fn) const {
        const int nsamples = Ztest->nsamples;
        const long long work = static_cast<long long>(nsamples) * order.n * std::max(dist.nfeats(), 1);
        const int nt = threadsFor(work);
        Buffer<float> a8s(allocUninitializedArray<float>(spread * static_cast<std::size_t>(nt), fn));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1024)
        for (int t = 0; t < nsamples; t++) {
            if (!(Ztest->sample[t].status & VEK_TEST)) continue;
            const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
            if (sorted) {
                float *a8 = a8s.get() + spread * me;
                dist.spreadCol(t, a8);
                f(t, PanelScan{*this, a8, certainty});
            } else if (panels) {
                float *a8 = a8s.get() + spread * me;
                dist.spreadCol(t, a8);
                f(t, NodeScan<PanelDistances>{order, PanelDistances{dist, panels.get(), a8, {}}});
            } else {
                f(t, NodeScan<PairDistances<CopiedOrder>>{order, PairDistances<CopiedOrder>{dist, order, t}});
            }
        }
    }
};

// VEK_ERROR on every sample whose label is not its true label, and their number.
int markErrors(vekDataSet *Z) {
    int errors = 0;
    for (int t = 0; t < Z->nsamples; t++) {
        if (Z->sample[t].label != Z->sample[t].truelabel) {
            Z->sample[t].status |= VEK_ERROR;
            errors++;
        }
    }
    return errors;
}

// The checks and the distances of the entries that classify sample t of Ztest alone.
SampleDistance oneSampleDistance(const vekCplGraph *g, const vekDataSet *Ztest, int t, const char *fn) {
    requireCplGraph(g, fn);
    requireDataSet(Ztest, fn);
    if (t < 0 || t >= Ztest->nsamples) vekError("Invalid sample index %d: outside [0, %d)", fn, t, Ztest->nsamples);
    if (g->Z->nfeats != Ztest->nfeats)
        vekError("Train. and Test. Datasets with different Number of Feats: %d != %d", fn, g->Z->nfeats, Ztest->nfeats);
    requireFiniteSample(Ztest->sample[t].feat, Ztest->nfeats, t, fn);
    SampleDistance dist(g->Z, Ztest, true, true, fn);
    dist.requireCovers(largestSample(g), t, fn);
    return dist;
}

} // namespace

namespace vek::detail::cpl {

void trainOnTable(vekCplGraph *g, const vekDistanceTable *T, const char *fn) {
    const NodeSamples nodes(g, T, fn);
    SetPtr S = prototypesBySpanningTree(g, nodes, false, fn);
    if (!S) pushSet(S, 0);
    growForest(g, S.get(), nodes, true, fn);
}

void classifyTestSamples(const vekCplGraph *g, vekDataSet *Z, vekArcWeightFun fallback, const char *fn) {
    const Classifier c(g, Z, fn, fallback);
    vekSample *sample = Z->sample;
    c.forEachTest(
        [&](int t, auto &&scan) {
            const Offer best = scan.cheapest();
            sample[t].label = best.label;
            sample[t].weight = static_cast<float>(best.length);
        },
        false, fn);
}

} // namespace vek::detail::cpl

extern "C" {

vekCplGraph *vekCreateCplGraph(vekDataSet *Z) {
    const char *fn = "vekCreateCplGraph";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    const int n = vekCountSamples(Z, VEK_TRAIN);
    Z->ntrainsamples = n;
    if (n == 0) vekError("No samples for training", fn);
    GraphPtr g(allocArray<vekCplGraph>(1, fn));
    g->node = allocArray<vekCplNode>(static_cast<std::size_t>(n), fn);
    g->nnodes = n;
    g->pathval = allocArray<float>(static_cast<std::size_t>(n), fn);
    g->ordered_nodes = allocArray<int>(static_cast<std::size_t>(n), fn);
    g->Q = vekCreateFHeap(n, g->pathval);
    g->Z = Z;
    for (int s = 0, j = 0; s < Z->nsamples; s++) {
        if (!(Z->sample[s].status & VEK_TRAIN)) continue;
        g->node[j] = vekCplNode{VEK_NIL, s, 0};
        j++;
    }
    return g.release();
}

void vekDestroyCplGraph(vekCplGraph **graph) {
    if (graph == nullptr || *graph == nullptr) return;
    vekCplGraph *g = *graph;
    std::free(g->node);
    std::free(g->pathval);
    std::free(g->ordered_nodes);
    vekDestroyFHeap(&g->Q);
    std::free(g);
    *graph = nullptr;
}

vekSet *vekPrototypesByMST(vekCplGraph *graph) {
    const char *fn = "vekPrototypesByMST";
    requireCplGraph(graph, fn);
    const NodeSamples nodes(graph, fn);
    return prototypesBySpanningTree(graph, nodes, true, fn).release();
}

void vekSupTrain(vekCplGraph *graph) {
    const char *fn = "vekSupTrain";
    requireCplGraph(graph, fn);
    requireFiniteFeatures(graph->Z, fn);
    const NodeSamples nodes(graph, fn);
    const SetPtr S = prototypesBySpanningTree(graph, nodes, true, fn);
    growForest(graph, S.get(), nodes, false, fn);
}

vekSet *vekBipartitePrototypes(vekCplGraph *graph, int k) {
    const char *fn = "vekBipartitePrototypes";
    requireCplGraph(graph, fn);
    return nearestPairPrototypes(graph, k, fn).release();
}

void vekSupTrain2(vekCplGraph *graph) {
    const char *fn = "vekSupTrain2";
    requireCplGraph(graph, fn);
    requireFiniteFeatures(graph->Z, fn);
    const SetPtr S = nearestPairPrototypes(graph, 10, fn);
    std::printf("# prototypes: %d\n", vekSetSize(S.get()));
    growForest(graph, S.get(), NodeSamples(graph, fn), false, fn);
    graph->Z->ngroups = graph->Z->nclasses;
}

vekCplGraph *vekSemiSupTrain(vekDataSet *Ztrain) {
    const char *fn = "vekSemiSupTrain";
    requireDataSet(Ztrain, fn);
    requireFiniteFeatures(Ztrain, fn);
    GraphPtr g(vekCreateCplGraph(Ztrain));
    growSemiSupervised(g.get(), fn);
    return g.release();
}

float vekFindMinimumCostAndClassifySample(const vekCplGraph *graph, vekDataSet *Ztest, int t) {
    const SampleDistance dist = oneSampleDistance(graph, Ztest, t, "vekFindMinimumCostAndClassifySample");
    const GraphOrder order{graph};
    const Offer best = cheapest(order, PairDistances<GraphOrder>{dist, order, t});
    Ztest->sample[t].label = best.label;
    Ztest->sample[t].weight = static_cast<float>(best.length);
    return best.cost;
}

int vekClassify(const vekCplGraph *graph, vekDataSet *Ztest) {
    const Classifier c(graph, Ztest, kClassify);
    vekSample *sample = Ztest->sample;
    c.forEachTest(
        [&](int t, auto &&scan) {
            const Offer best = scan.cheapest();
            sample[t].label = best.label;
            sample[t].weight = static_cast<float>(best.length);
        },
        false, kClassify);
    const int errors = markErrors(Ztest);
    Ztest->nclasses = graph->Z->nclasses;
    return errors;
}

int vekClassifyWithCertaintyValues(const vekCplGraph *graph, vekDataSet *Ztest) {
    const char *fn = "vekClassifyWithCertaintyValues";
    const Classifier c(graph, Ztest, fn);
    vekSample *sample = Ztest->sample;
    for (int t = 0; t < Ztest->nsamples; t++) sample[t].weight = 1.0f;
    c.forEachTest(
        [&](int t, auto &&scan) {
            const Offer best = scan.cheapest();
            sample[t].label = best.label;
            const float c1 = best.cost;
            const float c2 = scan.fromAnotherClass(best.label);
            sample[t].weight = vekAlmostZero(c1 + c2) ? 0.5f : c2 / (c1 + c2);
        },
        true, fn);
    const int errors = markErrors(Ztest);
    Ztest->nclasses = graph->Z->nclasses;
    return errors;
}

float vekFindMinimumCostFromAnotherClass(const vekCplGraph *graph, vekDataSet *Ztest, int t) {
    const SampleDistance dist = oneSampleDistance(graph, Ztest, t, "vekFindMinimumCostFromAnotherClass");
    const GraphOrder order{graph};
    return cheapestFromAnotherClass(order, Ztest->sample[t].label, PairDistances<GraphOrder>{dist, order, t});
}

int vekClassifySample(const vekCplGraph *graph, vekSample *sample) {
    const char *fn = "vekClassifySample";
    requireCplGraph(graph, fn);
    requireArg(sample, "Sample", fn);
    if (graph->Z->nfeats > 0) requireArg(sample->feat, "Feature vector", fn);
    requireFiniteSample(sample->feat, graph->Z->nfeats, 0, fn);
    const SampleDistance dist(graph->Z, graph->Z, false, true, fn);
    const GraphOrder order{graph};
    const Offer best = cheapest(order, [&](int i) { return dist.toVector(order.sample(i), sample->feat); });
    sample->label = best.label;
    sample->weight = best.cost;
    return best.label;
}

int vekClassifyByKNN(vekDataSet *Ztrain, vekDataSet *Ztest, int k) {
    const char *fn = "vekClassifyByKNN";
    requireDataSet(Ztrain, fn);
    requireDataSet(Ztest, fn);
    requireFiniteFeatures(Ztrain, fn);
    // The samples that vote, in order. k is checked against them rather than against a count the
    // caller may have left stale.
    const int ntrain = vekCountSamples(Ztrain, VEK_TRAIN);
    if (k < 1 || k > ntrain) vekError("The value of k-nearest neighbors is invalid", "vekClassifyKNN");
    if (Ztrain->nfeats != Ztest->nfeats) vekError("Incompatible datasets", fn);
    if (Ztest != Ztrain) requireFiniteFeatures(Ztest, fn);
    Buffer<int> train(allocUninitializedArray<int>(static_cast<std::size_t>(ntrain), fn));
    int nclasses = std::max({Ztrain->nclasses, Ztest->nclasses, 0});
    for (int s = 0, j = 0; s < Ztrain->nsamples; s++) {
        if (!(Ztrain->sample[s].status & VEK_TRAIN)) continue;
        train[j++] = s;
        nclasses = std::max(nclasses, Ztrain->sample[s].truelabel);
    }
    const SampleDistance dist(Ztrain, Ztest, Ztrain == Ztest, true, fn);
    dist.requireCovers(train[ntrain - 1], std::max(lastWith(Ztest, VEK_TEST), 0), fn);
    const int nf = dist.nfeats();
    Buffer<float> panels;
    if (dist.kernel() != nullptr) {
        panels.reset(allocUninitializedArray<float>(cpl::panelFloats(ntrain, nf), fn));
        cpl::fillPanels(Ztrain, train.get(), ntrain, panels.get());
    }

    const int nsamples = Ztest->nsamples;
    const int nt = threadsFor(static_cast<long long>(nsamples) * ntrain * std::max(nf, 1));
    const std::size_t room = static_cast<std::size_t>((ntrain + kLanes - 1) / kLanes) * kLanes;
    const std::size_t spread = 8 * static_cast<std::size_t>(std::max(nf, 0));
    const std::size_t slots = static_cast<std::size_t>(k) + 1;
    const std::size_t table = static_cast<std::size_t>(nclasses) + 1;
    const auto unt = static_cast<std::size_t>(nt);
    Buffer<float> rows(allocUninitializedArray<float>(room * unt, fn));
    Buffer<float> a8s(allocUninitializedArray<float>(spread * unt, fn));
    Buffer<Near> lists(allocUninitializedArray<Near>(slots * unt, fn));
    Buffer<int> votes(allocUninitializedArray<int>(table * unt, fn));
    const vekSample *ts = Ztrain->sample;
    const std::size_t block = kLanes * static_cast<std::size_t>(nf);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int t = 0; t < nsamples; t++) {
        if (!(Ztest->sample[t].status & VEK_TEST)) continue;
        const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
        float *row = rows.get() + room * me;
        if (panels) {
            float *a8 = a8s.get() + spread * me;
            dist.spreadCol(t, a8);
            for (std::size_t p = 0; p * kLanes < static_cast<std::size_t>(ntrain); p++)
                dist.kernel()(a8, panels.get() + p * block, dist.alpha8(), nf, row + p * kLanes);
        } else {
            for (int j = 0; j < ntrain; j++) row[j] = dist(train[j], t);
        }
        // The k nearest in k + 1 slots: each distance enters the last slot and moves ahead of the
        // strictly larger ones, so that equal distances stay in scan order.
        Near *list = lists.get() + slots * me;
        for (std::size_t i = 0; i < slots; i++) list[i] = Near{FLT_MAX, VEK_NIL};
        for (int j = 0; j < ntrain; j++) {
            const float d = row[j];
            if (!(list[k - 1].d > d)) continue;
            int pos = k;
            list[pos] = Near{d, train[j]};
            while (pos > 0 && list[pos - 1].d > d) {
                std::swap(list[pos], list[pos - 1]);
                pos--;
            }
        }
        int *vote = votes.get() + table * me;
        std::fill_n(vote, table, 0);
        for (int i = 0; i < k; i++) {
            if (list[i].node == VEK_NIL) continue;
            const int c = ts[list[i].node].truelabel;
            if (c >= 1) vote[c]++;
        }
        int winner = nclasses >= 1 ? 1 : 0;
        for (int c = 2; c <= nclasses; c++) {
            if (vote[c] > vote[winner]) winner = c;
        }
        Ztest->sample[t].label = winner;
    }
    int errors = 0;
    for (int t = 0; t < nsamples; t++) {
        const vekSample &s = Ztest->sample[t];
        if ((s.status & VEK_TEST) && s.label != s.truelabel) errors++;
    }
    Ztest->ngroups = Ztrain->nclasses;
    return errors;
}

vekDblArray *vekAdjacencyRadiusKnnGraphByRank(const vekKnnGraph *graph, int k) {
    const char *fn = "vekAdjacencyRadiusKnnGraphByRank";
    requireKnnGraph(graph, fn);
    const int n = graph->nnodes;
    vekDblArray *radius = vekCreateDblArray(n);
    const int nt = threadsFor(static_cast<long long>(n) * std::max(k, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int i = 0; i < n; i++) {
        const vekAdjSet *a = graph->node[i].adj;
        for (int j = 1; j < k && a != nullptr && a->next != nullptr; j++) a = a->next;
        radius->val[i] = a != nullptr ? static_cast<double>(a->arcw) : 0.0;
    }
    return radius;
}

void vekClassifyByOneClassOPF(vekDataSet *Ztest, vekKnnGraph *graph, float quantile_of_k) {
    const char *fn = "vekClassifyByOneClassOPF";
    requireDataSet(Ztest, fn);
    requireKnnGraph(graph, fn);
    if (!(quantile_of_k >= 0.0f && quantile_of_k <= 1.0f))
        vekError("Quantile value %g not in [0, 1]", fn, static_cast<double>(quantile_of_k));
    if (graph->Z->nfeats != Ztest->nfeats) vekError("Incompatible datasets", fn);
    requireFiniteFeatures(Ztest, fn);
    const int k = graph->k;
    int rank = static_cast<int>(std::ceil(static_cast<float>(k) * quantile_of_k));
    rank = std::min(std::max(rank, 1), std::max(k, 1));
    const DblArrayPtr byNode(vekAdjacencyRadiusKnnGraphByRank(graph, rank));
    const double m = graph->maxarcw[k];
    const double width = 2.0 * (m * m / 9.0);
    const knn::CoverScan scan(graph, Ztest, fn);
    const int n = graph->nnodes;
    Buffer<double> radius(allocUninitializedArray<double>(static_cast<std::size_t>(n), fn));
    for (int pos = 0; pos < n; pos++) radius[pos] = byNode->val[scan.node(pos)];
    const vekSample *zs = graph->Z->sample;
    vekSample *ts = Ztest->sample;
    scan.forEach(
        true, radius.get(), [&](int t) { return (ts[t].status & VEK_TEST) != 0; },
        [&](int t, const knn::Cover &c) {
            vekSample &s = ts[t];
            const bool inlier = c.pos >= 0;
            const int pos = inlier ? c.pos : c.nearest;
            const float d = inlier ? c.d : c.dmin;
            s.group = zs[scan.sample(pos)].group;
            s.weight = static_cast<float>(knn::gaussianFactor(d, width) * graph->pathval[scan.node(pos)]);
            s.label = inlier ? 1 : 2;
            if (!inlier) s.status |= VEK_OUTLIER;
        },
        fn);
    int most = Ztest->ngroups;
    for (int t = 0; t < Ztest->nsamples; t++) most = std::max(most, ts[t].group);
    Ztest->ngroups = most;
}

} // extern "C"
