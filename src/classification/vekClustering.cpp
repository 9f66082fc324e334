// Unsupervised OPF: the kNN graph and its three constructors, density estimation, the clustering
// forest, the normalised cut, the searches for the best k, and classification by the clusters.
#include "vekClustering.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "classification/detail/checks.hpp"
#include "classification/detail/cover.hpp"
#include "classification/detail/distance.hpp"
#include "classification/detail/knn.hpp"
#include "classification/detail/knngraph.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekSort.h"

namespace {

using namespace vek::detail;
using cpl::kLanes;
using cpl::SampleDistance;

// ---- Construction ----

// The number of samples of Z marked VEK_TRAIN (stored as its ntrainsamples) after the checks of
// the constructors, and the kmax to use: from 1 (a graph needs an arc per node) to that number
// less one.
int checkedKmax(vekDataSet *Z, int kmax, int *nnodes, const char *fn) {
    // The count is stored in Z before the checks, so it is up to date even when one of them
    // reports an error.
    const int n = vekCountSamples(Z, VEK_TRAIN);
    Z->ntrainsamples = n;
    if (n == 0) vekError("No samples for training", fn);
    // A node can have at most n - 1 others as neighbours. Since kmax must also be at least 1, a
    // single training sample is refused here.
    if (kmax >= n || kmax < 1) vekError("Invalid number kmax of arcs %d", fn, kmax);
    *nnodes = n;
    return kmax;
}

// A graph of n nodes without arcs: roots of themselves, no sample yet.
KnnGraphPtr newGraph(vekDataSet *Z, int n, int kmax, const char *fn) {
    // The smart pointer owns the graph while it is being filled. Z is only referenced:
    // vekDestroyKnnGraph does not free it, so it must live as long as the graph is used.
    KnnGraphPtr g(allocArray<vekKnnGraph>(1, fn));
    g->node = allocArray<vekKnnNode>(static_cast<std::size_t>(n), fn);
    g->nnodes = n;
    for (int i = 0; i < n; i++) {
        g->node[i].root = i;
        g->node[i].sample = VEK_NIL;
    }
    g->pathval = allocArray<float>(static_cast<std::size_t>(n), fn);
    g->ordered_nodes = allocArray<int>(static_cast<std::size_t>(n), fn);
    // Arc positions count from 1, so kmax + 1 entries are needed; entry 0 is set to 0 and stands
    // for no arc.
    g->maxarcw = allocArray<float>(static_cast<std::size_t>(kmax) + 1, fn);
    g->kmax = kmax;
    g->k = kmax;
    // The queue is ordered by pathval itself: the forest changes a value there and then moves the
    // node, so the array must stay in place while the queue exists.
    g->Q = vekCreateFHeap(n, g->pathval);
    g->Z = Z;
    return g;
}

// Node j takes the j-th sample marked VEK_TRAIN.
void assignTrainingSamples(vekKnnGraph *g) {
    const vekDataSet *Z = g->Z;
    for (int s = 0, j = 0; s < Z->nsamples && j < g->nnodes; s++) {
        // Nodes follow ascending sample order. nearestArcs relies on this when it takes the last
        // node's sample as the greatest index in use.
        if (Z->sample[s].status & VEK_TRAIN) g->node[j++].sample = s;
    }
}

// The arc of list position j (from 1) of a list, or the last one when the list is shorter.
const vekAdjSet *arcAt(const vekAdjSet *a, int j) {
    // The list must not be empty, since its first arc is read at once.
    for (int i = 1; i < j && a->next != nullptr; i++) a = a->next;
    return a;
}

// The radius rule of the constructors and of density estimation for k arcs.
inline int radiusPosition(int k) { return k > 3 ? k / 2 : 1; }

// Entry i of the graph's maxarcw: the largest weight of an i-th arc.
void graphMaxArcWeights(vekKnnGraph *g) {
    // Two nodes with arc weights 1, 4 and 2, 3 give maxarcw[1] = 2 and maxarcw[2] = 4. The kernel
    // width and the cut look up entry k here, so trying a smaller k needs no new graph.
    g->maxarcw[0] = 0.0f;
    for (int i = 1; i <= g->kmax; i++) g->maxarcw[i] = -FLT_MAX;
    for (int p = 0; p < g->nnodes; p++) {
        int i = 1;
        for (const vekAdjSet *a = g->node[p].adj; a != nullptr && i <= g->kmax; a = a->next, i++)
            g->maxarcw[i] = std::max(g->maxarcw[i], a->arcw);
    }
}

// Pushes arcs onto the head of a list from cells made here, so that a worker never stops the
// process from inside a parallel loop: false when a cell cannot be had.
inline bool pushArc(vekAdjSet **S, int node, float arcw) {
    // Arcs go to the head, so a caller that wants the nearest first pushes the farthest first.
    auto *a = static_cast<vekAdjSet *>(std::malloc(sizeof(vekAdjSet)));
    if (a == nullptr) return false;
    a->node = node;
    a->arcw = arcw;
    a->next = *S;
    *S = a;
    return true;
}

// A candidate neighbour: its distance from the node at hand and its node index.
struct Near {
    float d;
    int node;
};

// The kmax nearest other nodes of every node, from the distances of one node to all nodes at a
// time: through the lane kernel over the nodes' features in panels (one lane per pair, features
// summed in order, so every distance is the function's value), from the table, or pair by pair.
void nearestArcs(vekKnnGraph *g, const char *fn) {
    const vekDataSet *Z = g->Z;
    const int n = g->nnodes;
    const int kmax = g->kmax;
    Buffer<int> sampleOf(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) sampleOf[i] = g->node[i].sample;
    const SampleDistance dist(Z, Z, true, false, fn);
    // The last node has the greatest sample index, so checking that one pair checks the range for
    // all nodes.
    dist.requireCovers(sampleOf[n - 1], sampleOf[n - 1], fn);
    const int nf = dist.nfeats();
    // Distances read from a table need neither features nor kernel, so the panels are not built
    // for them.
    const cpl::PanelKernel kernel = dist.fromTable() ? nullptr : dist.kernel();
    Buffer<float> panels;
    if (kernel != nullptr) {
        panels.reset(allocUninitializedArray<float>(cpl::panelFloats(n, nf), fn));
        cpl::fillPanels(Z, sampleOf.get(), n, panels.get());
    }
    const int nt = threadsFor(static_cast<long long>(n) * n * std::max(nf, 1));
    // The kernel writes a full panel of distances at a time, so each row is rounded up to whole
    // panels: n = kLanes + 1 takes 2 * kLanes floats.
    const std::size_t room = static_cast<std::size_t>((n + kLanes - 1) / kLanes) * kLanes;
    const std::size_t spread = 8 * static_cast<std::size_t>(std::max(nf, 0)) + 1;
    const std::size_t slots = static_cast<std::size_t>(kmax) + 1;
    const auto unt = static_cast<std::size_t>(nt);
    Buffer<float> rows(allocUninitializedArray<float>(room * unt, fn));
    Buffer<float> a8s(allocUninitializedArray<float>(spread * unt, fn));
    Buffer<Near> lists(allocUninitializedArray<Near>(slots * unt, fn));
    const std::size_t block = kLanes * static_cast<std::size_t>(nf);
    // The radius position for the full list: kmax = 10 gives 5, while kmax of 3 or less gives 1.
    const int half = radiusPosition(kmax);
    int failed = 0;
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static) reduction(| : failed)
    for (int i = 0; i < n; i++) {
        const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
        // Row, spread sample and candidate list are per thread. Beyond them an iteration writes
        // only to its own node, so the result does not depend on the thread count.
        float *row = rows.get() + room * me;
        if (kernel != nullptr) {
            float *a8 = a8s.get() + spread * me;
            dist.spreadRow(sampleOf[i], a8);
            for (std::size_t p = 0; p * kLanes < static_cast<std::size_t>(n); p++)
                kernel(a8, panels.get() + p * block, dist.alpha8(), nf, row + p * kLanes);
        } else {
            // The zero for the node itself is a filler, as the scan below passes over j == i.
            for (int j = 0; j < n; j++) row[j] = j == i ? 0.0f : dist(sampleOf[i], sampleOf[j]);
        }
        // kmax + 1 slots: a candidate enters the last one and moves ahead of the strictly larger
        // distances, so equal distances stay in scan order (the smaller index nearer). An empty
        // slot takes any candidate, also one whose distance compares with nothing.
        Near *list = lists.get() + slots * me;
        for (std::size_t s = 0; s < slots; s++) list[s] = Near{FLT_MAX, VEK_NIL};
        for (int j = 0; j < n; j++) {
            if (j == i) continue;
            const float d = row[j];
            // Once kmax candidates are held, one that is not nearer than the last is dropped. For
            // kmax = 2 and distances 5, 3, 3, 4 from nodes 1 to 4, the list goes 5, then 3, 5,
            // then 3, 3 (nodes 2 and 3), and 4 is rejected.
            if (list[kmax - 1].node != VEK_NIL && !(d < list[kmax - 1].d)) continue;
            int pos = kmax;
            // The extra slot holds either nothing or a candidate already pushed out, so it can be
            // overwritten.
            list[pos] = Near{d, j};
            while (pos > 0 && (list[pos - 1].node == VEK_NIL || list[pos - 1].d > d)) {
                std::swap(list[pos], list[pos - 1]);
                pos--;
            }
        }
        vekKnnNode &v = g->node[i];
        v.maxarcw = list[half - 1].d;
        // Pushing from the farthest to the nearest leaves the adjacency list in ascending
        // distance. Reading just its first k arcs therefore gives the k nearest neighbours for any
        // k up to kmax.
        for (int s = kmax - 1; s >= 0; s--) {
            if (!pushArc(&v.adj, list[s].node, list[s].d)) failed = 1;
        }
    }
    // An allocation failure inside the loop is only recorded there and reported here, after the
    // threads have joined.
    if (failed) vekError("Cannot allocate memory space", fn);
    graphMaxArcWeights(g);
}

// ---- Density estimation ----

// s2 = 2 m^2 / 9 for the largest k-th arc weight m: computed in double, kept as a float.
inline float kernelWidth(const vekKnnGraph *g) {
    // With m = 3 the width is 2. An arc as long as m always gives exp(-4.5), about 0.011, in the
    // density sum.
    const double m = g->maxarcw[g->k];
    return static_cast<float>(2.0 * m * m / 9.0);
}

inline bool amongFirstArcs(const vekKnnNode &v, int node, int k) {
    int j = 0;
    for (const vekAdjSet *a = v.adj; a != nullptr && j < k; a = a->next, j++) {
        if (a->node == node) return true;
    }
    return false;
}

// Gives every node's sample a density in its weight field, refreshes the radii for the current k
// and builds the extra arcs across plateaus. The forest needs all of this, so it must run again
// after k changes. The adjacency lists themselves are not altered.
void densities(vekKnnGraph *g, const char *fn) {
    if (g->kmax == 0) vekError("This is not a Knn-Graph\n", fn);
    vekSample *sample = g->Z->sample;
    const int n = g->nnodes;
    const int k = g->k;
    const float s2 = kernelWidth(g);
    const int half = radiusPosition(k);
    const int nt = threadsFor(static_cast<long long>(n) * std::max(k, 1) * 8);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int i = 0; i < n; i++) {
        vekKnnNode &v = g->node[i];
        // Plateau arcs belong to the densities of an earlier run, perhaps with another k, and must
        // go before new ones are added.
        vekDestroySet(&v.adjplat);
        float w = 0.0f;
        int j = 1;
        for (const vekAdjSet *a = v.adj; a != nullptr && j <= k; a = a->next, j++) {
            const float d = a->arcw;
            // A width of 0 (every k-th neighbour coincides): the limits of the term.
            const float term = s2 > 0.0f ? 1.0f - std::exp(-(d * d) / s2) : (d == 0.0f ? 0.0f : 1.0f);
            w = static_cast<float>(static_cast<double>(w) + static_cast<double>(term));
            // The radius follows the current k: for k = 10 it is the weight of the fifth arc.
            // Classification later uses it as the reach of the node.
            if (j == half) v.maxarcw = d;
        }
        sample[v.sample].weight = w;
    }
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (int i = 0; i < n; i++) {
        const float w = sample[g->node[i].sample].weight;
        lo = std::min(lo, w);
        hi = std::max(hi, w);
    }
    // When all sums are equal there is no range to divide by, and the raw sums stay as the
    // weights.
    if (hi > lo) {
        const float range = hi - lo;
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
        for (int i = 0; i < n; i++) {
            float &w = sample[g->node[i].sample].weight;
            // The smallest sum becomes 4095 and the largest 1: with lo = 2 and hi = 6, a sum of 4
            // gives 2 * 4094 / 4 + 1 = 2048.
            w = static_cast<float>(static_cast<double>(hi - w) * 4094.0 / static_cast<double>(range) + 1.0);
        }
    }
    // Plateaus: which arcs join nodes of equal density that do not list each other is found in
    // parallel; the lists are then built in node order, as one thread inserting each node at the
    // head of its neighbours' lists would build them.
    Buffer<unsigned char> flag(allocArray<unsigned char>(static_cast<std::size_t>(n) * std::max(k, 1), fn));
    Buffer<unsigned char> any(allocArray<unsigned char>(static_cast<std::size_t>(n), fn));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int i = 0; i < n; i++) {
        const vekKnnNode &v = g->node[i];
        const float rho = sample[v.sample].weight;
        int j = 0;
        for (const vekAdjSet *a = v.adj; a != nullptr && j < k; a = a->next, j++) {
            const vekKnnNode &t = g->node[a->node];
            // Without a way back, a node reached first on a plateau could not conquer a node that
            // lists it but that it does not list, and one maximum would split into several
            // clusters.
            if (vekAlmostZero(sample[t.sample].weight - rho) && !amongFirstArcs(t, i, k)) {
                flag[static_cast<std::size_t>(i) * k + j] = 1;
                any[i] = 1;
            }
        }
    }
    for (int i = 0; i < n; i++) {
        if (!any[i]) continue;
        int j = 0;
        for (const vekAdjSet *a = g->node[i].adj; a != nullptr && j < k; a = a->next, j++) {
            // Node i lists the neighbour, so i goes into the neighbour's plateau list, which gives
            // the missing arc in the other direction.
            if (flag[static_cast<std::size_t>(i) * k + j]) vekInsertSet(&g->node[a->node].adjplat, i);
        }
    }
}

// ---- The clustering forest ----

// The conquest of the densities from their maxima, written once for the labelled forest and the
// root map (which writes each root's sample index as the group and leaves pred, predWeight and the
// status bits alone).
template <bool kRootMap>
int clusteringForest(vekKnnGraph *g) {
    // Nodes leave the queue from the highest path value down. A node that nobody has conquered by
    // then becomes a root with a new cluster; the others inherit root and group from the node that
    // offered them the best path. Weights and plateau lists must be current. Returns the number of
    // clusters.
    vekDataSet *Z = g->Z;
    vekSample *sample = Z->sample;
    // A graph read from a file comes without its queue.
    if (g->Q == nullptr) g->Q = vekCreateFHeap(g->nnodes, g->pathval);
    vekFHeap *Q = g->Q;
    const int n = g->nnodes;
    const int k = g->k;
    vekResetFHeap(Q);
    Q->removal_policy = VEK_REMOVE_MAX;
    if (!kRootMap) {
        // Old prototype marks are cleared over the whole data set, not just the nodes, so roots of
        // an earlier run do not linger.
        for (int s = 0; s < Z->nsamples; s++) sample[s].status &= ~static_cast<unsigned>(VEK_PROTOTYPE);
    }
    for (int p = 0; p < n; p++) {
        vekKnnNode &v = g->node[p];
        vekSample &s = sample[v.sample];
        // Starting 1 below its density lets a node be conquered by an equal neighbour. With two
        // adjacent nodes of weight 100, the first to leave rises to 100 and offers min(100, 100) =
        // 100, which beats the other's 99.
        g->pathval[p] = s.weight - 1.0f;
        v.root = p;
        if (kRootMap) {
            s.group = VEK_NIL;
        } else {
            v.pred = VEK_NIL;
            v.predWeight = 0.0f;
            s.group = 0;
        }
        heapInsert(Q, p);
    }
    int l = 1, done = 0;
    auto offer = [&](int p, int q) {
        // Black nodes have left the queue, and their path value and root are final.
        if (Q->color[q] == VEK_BLACK) return;
        vekKnnNode &u = g->node[q];
        // A path is worth its lowest density, so an offer cannot exceed the density of the node
        // receiving it.
        const float value = std::min(g->pathval[p], sample[u.sample].weight);
        // Only a strict gain changes the owner; of equal offers the earlier one stands.
        if (!(value > g->pathval[q])) return;
        g->pathval[q] = value;
        u.root = g->node[p].root;
        if (!kRootMap) {
            u.pred = p;
            u.predWeight = value;
        }
        sample[u.sample].group = sample[g->node[p].sample].group;
        // The value has just grown and the queue serves maxima first, so the node can only move
        // towards the top.
        heapGoUp(Q, Q->pos[q]);
    };
    while (Q->last >= 0) {
        const int p = heapPopRoot(Q);
        // Nodes are recorded in the order they leave the queue, so each one comes after the
        // predecessor that conquered it.
        g->ordered_nodes[done++] = p;
        vekKnnNode &v = g->node[p];
        vekSample &s = sample[v.sample];
        if (v.root == p) {
            // The handicap of 1 is lifted before the root makes its offers; otherwise it could not
            // win over the equal nodes of its own plateau.
            g->pathval[p] = s.weight;
            if (kRootMap) {
                // The root map stores the root's sample index as the group. The count in ngroups
                // is then the number of roots, not an upper bound for the group values.
                s.group = v.sample;
            } else {
                v.pred = VEK_NIL;
                v.predWeight = s.weight;
                s.group = l;
                s.status |= VEK_PROTOTYPE;
            }
            l++;
        }
        int j = 0;
        // Only the first k arcs take part, as in the density sum; the plateau arcs were already
        // chosen for this k and are all used.
        for (const vekAdjSet *a = v.adj; a != nullptr && j < k; a = a->next, j++) offer(p, a->node);
        for (const vekSet *a = v.adjplat; a != nullptr; a = a->next) offer(p, a->elem);
    }
    vekResetFHeap(Q);
    Z->ngroups = l - 1;
    if (!kRootMap) {
        for (int s = 0; s < Z->nsamples; s++) {
            if (sample[s].status & VEK_PROTOTYPE) sample[s].status |= VEK_CENTROID;
        }
    }
    return l - 1;
}

int cluster(vekKnnGraph *g, const char *fn) {
    // The order matters: the forest reads the weights and plateau lists that the density step
    // writes.
    densities(g, fn);
    return clusteringForest<false>(g);
}

// ---- The cut ----

float normalizedCut(const vekKnnGraph *g, const char *fn) {
    // Sums over the clusters the share of arc weight that leaves each one. An arc counts as m
    // minus its length, so short arcs weigh most. Groups and maxarcw must belong to the same k, so
    // it is meant to follow a clustering with the graph's current k.
    const vekSample *sample = g->Z->sample;
    const int n = g->nnodes;
    const int k = g->k;
    const float m = g->maxarcw[k];
    int ngroups = std::max(g->Z->ngroups, 0);
    // The arrays are sized by the greatest group really present, in case it exceeds the stored
    // ngroups.
    for (int i = 0; i < n; i++) ngroups = std::max(ngroups, sample[g->node[i].sample].group);
    // Each node's two sums in arc order, then the groups' sums in node order: the same floats
    // whatever the thread count.
    Buffer<float> intraOf(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    Buffer<float> interOf(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    const int nt = threadsFor(static_cast<long long>(n) * std::max(k, 1) * 4);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int i = 0; i < n; i++) {
        const vekKnnNode &v = g->node[i];
        const int gi = sample[v.sample].group;
        float intra = 0.0f, inter = 0.0f;
        int j = 0;
        for (const vekAdjSet *a = v.adj; a != nullptr && j < k; a = a->next, j++) {
            const float w = m - a->arcw;
            if (sample[g->node[a->node].sample].group == gi) {
                intra += w;
            } else {
                inter += w;
            }
        }
        intraOf[i] = intra;
        interOf[i] = inter;
    }
    Buffer<float> intra(allocArray<float>(static_cast<std::size_t>(ngroups) + 1, fn));
    Buffer<float> inter(allocArray<float>(static_cast<std::size_t>(ngroups) + 1, fn));
    for (int i = 0; i < n; i++) {
        const int gi = sample[g->node[i].sample].group;
        // Nodes without a group have a negative one and must not be used as an index.
        if (gi < 0) continue;
        intra[gi] += intraOf[i];
        inter[gi] += interOf[i];
    }
    float cut = 0.0f;
    for (int gi = 1; gi <= ngroups; gi++) {
        // A cluster with 6 inside and 2 across adds 2 / 8 = 0.25. A cluster whose arcs weigh
        // nothing is left out, which avoids 0 / 0. The result is 0 when no arc of any weight
        // crosses clusters.
        if (intra[gi] + inter[gi] > 0.0f) cut += inter[gi] / (intra[gi] + inter[gi]);
    }
    return cut;
}

// ---- The best k ----

float scoreForK(vekKnnGraph *g, int k, vekKnnGraphCutFun cut, const char *fn) {
    // Each trial overwrites the weights, radii, groups and forest, so after a search the graph
    // shows the last k tried, not necessarily the best.
    g->k = k;
    cluster(g, fn);
    return cut(g);
}

// From kmax down: every k (`fast` false) or while the cut keeps falling.
int bestKByDescent(vekKnnGraph *g, vekKnnGraphCutFun cut, bool fast, const char *fn) {
    float best = FLT_MAX;
    // k = 1 is the answer if no cut ever compares below FLT_MAX.
    int bestk = 1;
    for (int k = g->kmax; k >= 1; k--) {
        const float c = scoreForK(g, k, cut, fn);
        // Ties keep the larger k, which is tried first. For cuts 0.9, 0.7, 0.8, 0.3, 0.5 at k = 5
        // down to 1, the full search returns 2, while the fast one stops at 0.8 and returns 4.
        if (c < best) {
            best = c;
            bestk = k;
            // A cut of 0 is taken as the best possible, so smaller values of k are not tried.
            if (c == 0.0f) break;
        } else if (fast) {
            break;
        }
    }
    // Only k is set here; a caller that needs the clusters of this k has to cluster again.
    g->k = bestk;
    return bestk;
}

inline int clampedK(float p, int kmax) {
    if (p < 1.0f) p = 1.0f;
    if (p > static_cast<float>(kmax)) p = static_cast<float>(kmax);
    // The fraction is cut off after clamping: with kmax = 10, 3.9 gives 3, 0.2 gives 1 and 12
    // gives 10.
    return static_cast<int>(p);
}

int bestKByMSPS(vekKnnGraph *g, vekKnnGraphCutFun cut, const char *) {
    // The optimiser receives a plain pointer to this local, which is declared first so that it
    // outlives the optimiser.
    vekBestkProblem problem{g, cut};
    Owned<vekMSPS, vekDestroyMSPS> msps(vekCreateMSPS(1, 5, vekBestkFitness, &problem));
    vekBestkMSDeltas(msps.get(), 3.0f);
    vekMSPSMin(msps.get());
    // The optimiser works on floats, so its answer goes through the same limits and truncation
    // that the fitness function applies to each trial.
    g->k = clampedK(msps->params[0], g->kmax);
    return g->k;
}

void requireTraining(const vekKnnGraph *g, vekKnnGraphCutFun cut, const char *fn) {
    requireKnnGraph(g, fn);
    requireArg(cut, "Cut function", fn);
}

// ---- Classification by the clusters ----

enum class Variant { Unsup, Sup, LessOutliers, SemiSup };

// Each sample takes the value of the covering node found by the scan. When there is none, or its
// label is 0, the sample counts as an outlier and the variant decides what it gets. Groups are
// handed on by Unsup and LessOutliers, true labels by Sup, propagated labels by SemiSup. Returns
// the number of outliers.
int classifyByClusters(vekKnnGraph *g, vekDataSet *Ztest, Variant variant, const char *fn, const char *name) {
    requireKnnGraph(g, fn);
    requireDataSet(Ztest, fn);
    vekDataSet *Z = g->Z;
    if (variant == Variant::Sup && Z->nclasses == 0) vekError("There are no classes", name);
    if (variant == Variant::SemiSup && !vekIsSupervisedDataSet(Z)) vekError("It requires a supervised training set", name);
    if (Z->nfeats != Ztest->nfeats) vekError("Incompatible datasets", name);
    requireFiniteFeatures(Ztest, fn);
    vekSample *zs = Z->sample;
    vekSample *ts = Ztest->sample;
    const int n = g->nnodes;
    if (variant == Variant::SemiSup) {
        // Labels are first spread through the clusters of the training set itself: roots take
        // their true label, then every other node copies its root's. The loops cannot be merged,
        // since a node may come before its root.
        for (int i = 0; i < n; i++) {
            const vekKnnNode &v = g->node[i];
            if (v.root == i) zs[v.sample].label = zs[v.sample].truelabel;
        }
        for (int i = 0; i < n; i++) {
            const vekKnnNode &v = g->node[i];
            if (v.root != i) zs[v.sample].label = zs[g->node[v.root].sample].label;
        }
    }
    const float s2 = kernelWidth(g);
    const knn::CoverScan scan(g, Ztest, fn);
    Buffer<float> radius(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    Buffer<float> pathval(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    // The scan visits nodes in an order of its own. Radii and path values are copied into that
    // order, so a scan position indexes them directly.
    for (int pos = 0; pos < n; pos++) {
        radius[pos] = g->node[scan.node(pos)].maxarcw;
        pathval[pos] = g->pathval[scan.node(pos)];
    }
    // When the graph's own data set is classified, its training samples, and for Unsup also its
    // prototypes, keep their present result. In another data set every sample is classified,
    // whatever its marks.
    const bool own = Ztest == Z;
    const unsigned skip = VEK_TRAIN | (variant == Variant::Unsup ? static_cast<unsigned>(VEK_PROTOTYPE) : 0u);
    // The value a sample takes from a node's sample.
    auto valueOf = [&](int pos) {
        const vekSample &s = zs[scan.sample(pos)];
        switch (variant) {
        case Variant::Sup: return s.truelabel;
        case Variant::SemiSup: return s.label;
        default: return s.group;
        }
    };
    const bool byLabel = variant == Variant::Sup || variant == Variant::SemiSup;
    // The factor exp(-d / s2): the quotient in single precision, with the limits of a width of 0.
    auto factor = [&](float d) -> double {
        if (s2 == 0.0f) return d == 0.0f ? 1.0 : 0.0;
        return std::exp(static_cast<double>(-d / s2));
    };
    int outliers = 0;
    // The scan calls the first lambda to ask whether sample t is wanted and the second with the
    // cover it found. The second writes only to sample t; the shared outlier count is the
    // exception and is updated atomically.
    scan.forEach(
        variant != Variant::SemiSup, radius.get(), [&](int t) { return !(own && (ts[t].status & skip)); },
        [&](int t, const knn::Cover &c) {
            vekSample &s = ts[t];
            int value = byLabel ? 0 : VEK_NIL;
            float weight = 0.0f;
            int nearest = c.nearest;
            float dmin = c.dmin;
            if (c.pos >= 0) {
                value = valueOf(c.pos);
                if (variant == Variant::SemiSup) {
                    weight = static_cast<float>(static_cast<double>(pathval[c.pos]) * factor(c.d));
                } else {
                    weight = s2 == 0.0f ? pathval[c.pos] * static_cast<float>(factor(c.d))
                                        : pathval[c.pos] * std::exp(-c.d / s2);
                }
                // A covering node without a label (label 0) sends the sample to the outlier rule;
                // when it was the first node tried, it is the nearest one too.
                if (nearest < 0) {
                    nearest = c.pos;
                    dmin = c.d;
                }
            }
            // When labels are handed on, 0 means "none", so a covered sample can still be an
            // outlier. For groups only the lack of a covering node counts.
            const bool outlier = byLabel ? value == 0 : c.pos < 0;
            if (outlier) {
#pragma omp atomic
                outliers++;
                // The weight fades with the distance to the nearest node: with s2 = 2, a path
                // value of 1000 at distance 2 gives 1000 * exp(-1), about 368.
                const float offered = static_cast<float>(static_cast<double>(pathval[nearest]) * factor(dmin));
                switch (variant) {
                case Variant::Unsup:
                case Variant::Sup:
                    // Outliers of these two variants are marked but still get the nearest node's
                    // value, so the mark is the way to tell them from covered samples.
                    value = valueOf(nearest);
                    weight = offered;
                    s.status |= VEK_OUTLIER;
                    break;
                case Variant::LessOutliers:
                    // Here an outlier stays without a group and with weight 0.
                    value = VEK_NIL;
                    weight = 0.0f;
                    s.status |= VEK_OUTLIER;
                    break;
                case Variant::SemiSup:
                    value = valueOf(nearest);
                    weight = 0.0f;
                    // The status is replaced, not or-ed, so any other mark the sample carried is
                    // dropped.
                    s.status = VEK_OUTLIER;
                    break;
                }
            }
            if (byLabel) {
                s.label = value;
            } else {
                s.group = value;
            }
            s.weight = weight;
        },
        fn);
    if (variant == Variant::Sup) {
        // The class count is only ever raised, so classes the test set already declares are kept.
        Ztest->nclasses = std::max(Ztest->nclasses, Z->nclasses);
    } else if (!byLabel) {
        int most = Ztest->ngroups;
        // The search covers all samples, also skipped ones, and starts from the old count, so
        // ngroups never falls.
        for (int t = 0; t < Ztest->nsamples; t++) most = std::max(most, ts[t].group);
        Ztest->ngroups = most;
    }
    return outliers;
}

} // namespace

namespace vek::detail::knn {

int clusterFor(vekKnnGraph *g, int k, const char *fn) {
    // k stays set in the graph afterwards. It must lie in 1..kmax, since it indexes maxarcw.
    g->k = k;
    return cluster(g, fn);
}

int finalRoot(vekKnnGraph *g, int i) {
    vekKnnNode *node = g->node;
    // Two passes instead of recursion: a long chain of merged roots cannot exhaust the stack. A
    // cycle of root links (only a caller's edits make one) ends after nnodes steps.
    int r = i, steps = 0;
    while (node[r].root != r && steps++ < g->nnodes) r = node[r].root;
    // The second pass points every node on the way straight at the root, which shortens later
    // lookups: after a call for node 4 in the chain 4, 3, 1, both 4 and 3 have root 1.
    for (int p = i; p != r && steps-- >= 0;) {
        const int next = node[p].root;
        node[p].root = r;
        p = next;
    }
    return r;
}

} // namespace vek::detail::knn

extern "C" {

// Builds the graph over the samples marked VEK_TRAIN, so these must be marked beforehand. The
// caller owns the graph, while Z is shared and receives the results of every later clustering.
vekKnnGraph *vekCreateKnnGraph(vekDataSet *Z, int kmax) {
    const char *fn = "vekCreateKnnGraph";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    int n = 0;
    kmax = checkedKmax(Z, kmax, &n, fn);
    // Distances can come from the data set's function or from the global table vekDist; one of the
    // two has to exist.
    if (Z->vekArcWeight == nullptr && vekDist == nullptr) vekError("Arc weight function must be defined", fn);
    KnnGraphPtr g = newGraph(Z, n, kmax, fn);
    assignTrainingSamples(g.get());
    nearestArcs(g.get(), fn);
    return g.release();
}

// Builds the arcs for a single feature without comparing all pairs: the values are sorted once,
// and each node takes a window of kmax positions around its own value. The order of its arcs
// follows the sorted values rather than the distance.
vekKnnGraph *vekCreateKnnGraphInt1D(vekDataSet *Z, int kmax) {
    const char *fn = "vekCreateKnnGraphInt1D";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (Z->ref_data_type != VEK_REF_DATA_IMAGE) vekError("Reference Data Type must be an Integer Image", fn);
    // No feature at all would leave nothing to read either.
    if (Z->nfeats != 1) vekError("Number of features must be 1", fn);
    int n = 0;
    kmax = checkedKmax(Z, kmax, &n, fn);
    KnnGraphPtr g = newGraph(Z, n, kmax, fn);
    assignTrainingSamples(g.get());
    const vekSample *sample = Z->sample;
    Buffer<int> value(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> index(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) {
        value[i] = static_cast<int>(sample[g->node[i].sample].feat[0]);
        index[i] = i;
    }
    // Sorting carries the node numbers along, so value[q] belongs to node index[q].
    vekBucketSort(value.get(), index.get(), n, VEK_INCREASING);
    const int half = radiusPosition(kmax);
    const int nt = threadsFor(static_cast<long long>(n) * (kmax + 20));
    int failed = 0;
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static) reduction(| : failed)
    for (int i = 0; i < n; i++) {
        vekKnnNode &node = g->node[i];
        const float f = sample[node.sample].feat[0];
        const int v = static_cast<int>(f);
        // The midpoint in 64-bit integers: exact at any node count.
        long long lo = 0, hi = n - 1, p = 0;
        while (lo <= hi) {
            const long long mid = (lo + hi) / 2;
            if (value[mid] > v) {
                hi = mid - 1;
            } else if (value[mid] < v) {
                lo = mid + 1;
            } else {
                // Any position holding the value will do, so the search may stop anywhere within a
                // run of equal values. It always finds one, as v was put into the array from this
                // very node.
                p = mid;
                break;
            }
        }
        // The window starts kmax / 2 before p and is moved inside the array: with kmax = 4 and n =
        // 12, p = 10 gives 8..11, p = 1 gives 0..3 and p = 11 also gives 8..11. Since kmax < n, s
        // cannot become negative.
        const double start = static_cast<double>(p) - kmax / 2.0;
        long long s = start > 0.0 ? static_cast<long long>(start) : 0;
        long long e = s + kmax - 1;
        if (e >= n) {
            s = n - kmax;
            e = n - 1;
        }
        for (long long q = s; q <= e; q++) {
            if (!pushArc(&node.adj, index[q], std::fabs(static_cast<float>(value[q]) - f))) failed = 1;
        }
        if (node.adj != nullptr) node.maxarcw = arcAt(node.adj, half)->arcw;
    }
    if (failed) vekError("Cannot allocate memory space", fn);
    graphMaxArcWeights(g.get());
    return g.release();
}

// Derives neighbours from a spanning tree, walking out from each node and always expanding the
// reached node nearest to it. This compares few pairs but sees only what the walk reaches, so the
// arcs may differ from those of vekCreateKnnGraph. Nodes keep the numbering of the tree.
vekKnnGraph *vekMSTtoKnnGraph(vekMST *mst, int number_neigh) {
    const char *fn = "vekMSTtoKnnGraph";
    requireMST(mst, fn);
    const int n = mst->nnodes;
    if (number_neigh >= n)
        vekError("Number of neighbors cannot be greater than or equal to the number of nodes", fn);
    if (number_neigh < 1) vekError("Number of neighbors must be at least 1: %d", fn, number_neigh);
    vekDataSet *Z = mst->Z;
    requireFiniteFeatures(Z, fn);
    if (Z->vekArcWeight == nullptr) vekError("Arc weight function must be defined", fn);
    KnnGraphPtr g = newGraph(Z, n, number_neigh, fn);
    for (int i = 0; i < n; i++) g->node[i].sample = mst->node[i].sample;
    const vekSample *sample = Z->sample;
    auto d = [&](int a, int b) {
        return Z->vekArcWeight(sample[mst->node[a].sample].feat, sample[mst->node[b].sample].feat, Z->alpha,
                               Z->nfeats);
    };
    Buffer<float> dist(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    // FLT_MAX and the colour white mean "not reached"; each walk has to find the arrays and the
    // queue in that state.
    std::fill_n(dist.get(), n, FLT_MAX);
    FHeapPtr H(vekCreateFHeap(n, dist.get()));
    Buffer<int> touched(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<Near> found(allocUninitializedArray<Near>(static_cast<std::size_t>(number_neigh), fn));
    for (int i = 0; i < n; i++) {
        int ntouched = 0;
        auto enter = [&](int v) {
            // The key is the direct distance from node i, not the length along the tree, and must
            // be stored before the insertion that sorts by it.
            dist[v] = d(i, v);
            touched[ntouched++] = v;
            heapInsert(H.get(), v);
        };
        for (const vekSet *a = mst->node[i].adj; a != nullptr; a = a->next) {
            // Node i never enters the queue and thus stays white, so it needs its own test to keep
            // it from becoming its own neighbour.
            if (a->elem != i && H->color[a->elem] == VEK_WHITE) enter(a->elem);
        }
        for (int r = 0; r < number_neigh; r++) {
            // An empty queue means the part of the tree connected to i has been used up before
            // enough neighbours were found.
            if (H->last < 0)
                vekError("Node %d reaches only %d other nodes in the spanning tree, fewer than %d", fn, i, r,
                         number_neigh);
            const int u = heapPopRoot(H.get());
            found[r] = Near{dist[u], u};
            for (const vekSet *a = mst->node[u].adj; a != nullptr; a = a->next) {
                if (a->elem != i && H->color[a->elem] == VEK_WHITE) enter(a->elem);
            }
        }
        vekKnnNode &v = g->node[i];
        float largest = found[0].d;
        for (int r = number_neigh - 1; r >= 0; r--) {
            vekInsertAdjSet(&v.adj, found[r].node, found[r].d);
            // A nearer node can lie behind a farther one, so the order of leaving the queue need
            // not be ascending. In a path 0, 1, 2 with distances 5 and 3 from node 0, the weights
            // found are 5, 3 and the radius is 5.
            largest = std::max(largest, found[r].d);
        }
        v.maxarcw = largest;
        // Only what this walk touched goes back.
        for (int s = 0; s <= H->last; s++) H->node[s] = VEK_NIL;
        // Undoing only the touched entries keeps the cost of a walk independent of the node count.
        // Nodes left black or grey would be passed over by the next walk.
        H->last = -1;
        for (int t = 0; t < ntouched; t++) {
            const int u = touched[t];
            dist[u] = FLT_MAX;
            H->color[u] = VEK_WHITE;
            H->pos[u] = VEK_NIL;
        }
    }
    graphMaxArcWeights(g.get());
    return g.release();
}

// Accepts null and graphs without nodes, and sets the caller's pointer to null. The data set is
// not freed, as the graph only refers to it.
void vekDestroyKnnGraph(vekKnnGraph **graph) {
    if (graph == nullptr || *graph == nullptr) return;
    vekKnnGraph *g = *graph;
    if (g->node != nullptr) {
        for (int i = 0; i < g->nnodes; i++) {
            vekDestroyAdjSet(&g->node[i].adj);
            vekDestroySet(&g->node[i].adjplat);
        }
    }
    std::free(g->node);
    std::free(g->pathval);
    std::free(g->ordered_nodes);
    std::free(g->maxarcw);
    vekDestroyFHeap(&g->Q);
    std::free(g);
    *graph = nullptr;
}

// Row r holds the features of the neighbour at list position r. The matrix has kmax rows whatever
// the current k, and the caller owns it.
vekMatrix *vekKnnNodeToMatrix(const vekKnnGraph *graph, int i) {
    const char *fn = "vekKnnNodeToMatrix";
    requireKnnGraph(graph, fn);
    if (i < 0 || i >= graph->nnodes) vekError("Invalid node index %d: outside [0, %d)", fn, i, graph->nnodes);
    const vekDataSet *Z = graph->Z;
    vekMatrix *M = vekCreateMatrix(Z->nfeats, graph->kmax);
    int r = 0;
    for (const vekAdjSet *a = graph->node[i].adj; a != nullptr && r < graph->kmax; a = a->next, r++) {
        // Node indices are read as sample indices, which holds when every sample trains.
        if (a->node >= Z->nsamples) continue;
        std::copy_n(Z->sample[a->node].feat, Z->nfeats, M->val + static_cast<std::size_t>(r) * Z->nfeats);
    }
    return M;
}

vekIntArray *vekGetKnnNeighborSamplesIndex(const vekKnnGraph *graph, int i) {
    const char *fn = "vekGetKnnNeighborSamplesIndex";
    requireKnnGraph(graph, fn);
    if (i < 0 || i >= graph->nnodes) vekError("Invalid node index %d: outside [0, %d)", fn, i, graph->nnodes);
    // The array always has kmax entries; a shorter list is padded with VEK_NIL. The entries are
    // node indices, which node[].sample turns into sample indices.
    vekIntArray *out = vekCreateIntArray(graph->kmax);
    int r = 0;
    for (const vekAdjSet *a = graph->node[i].adj; a != nullptr && r < graph->kmax; a = a->next, r++)
        out->val[r] = a->node;
    for (; r < graph->kmax; r++) out->val[r] = VEK_NIL;
    return out;
}

// The first half of a clustering, for the graph's current k; vekUnsupOPF is the second half and
// reads the weights left here.
void vekPDFByRange(vekKnnGraph *graph) {
    const char *fn = "vekPDFByRange";
    requireKnnGraph(graph, fn);
    densities(graph, fn);
}

// Does not estimate densities itself: the weights in the data set and the plateau lists must
// already be those of the current k.
int vekUnsupOPF(vekKnnGraph *graph) {
    requireKnnGraph(graph, "vekUnsupOPF");
    return clusteringForest<false>(graph);
}

// Stores each cluster's root sample index as the group instead of a number from 1 up. It needs the
// same preparation as vekUnsupOPF.
int vekUnsupOPFRootMap(vekKnnGraph *graph) {
    requireKnnGraph(graph, "vekUnsupOPFRootMap");
    return clusteringForest<true>(graph);
}

int vekRootNode(vekKnnGraph *graph, int i) {
    const char *fn = "vekRootNode";
    requireKnnGraph(graph, fn);
    if (i < 0 || i >= graph->nnodes) vekError("Invalid node index %d: outside [0, %d)", fn, i, graph->nnodes);
    // The lookup also shortens the chain of roots it follows, so it changes the graph and is no
    // plain read.
    return vek::detail::knn::finalRoot(graph, i);
}

float vekNormalizedCut(vekKnnGraph *graph) {
    const char *fn = "vekNormalizedCut";
    requireKnnGraph(graph, fn);
    return normalizedCut(graph, fn);
}

// Tries every k from kmax down, stopping early only at a cut of 0, and returns the best one, also
// left in graph->k. The clusters in the data set are those of the last k tried.
int vekBestkByKnnGraphCut(vekKnnGraph *graph, vekKnnGraphCutFun cut) {
    const char *fn = "vekBestkByKnnGraphCut";
    requireTraining(graph, cut, fn);
    return bestKByDescent(graph, cut, false, fn);
}

// Stops at the first k whose cut does not improve, so it may settle for a local minimum but
// usually runs far fewer clusterings.
int vekFastBestKByKnnGraphCut(vekKnnGraph *graph, vekKnnGraphCutFun cut) {
    const char *fn = "vekFastBestKByKnnGraphCut";
    requireTraining(graph, cut, fn);
    return bestKByDescent(graph, cut, true, fn);
}

int vekBestkByKnnGraphCutMSPS(vekKnnGraph *graph, vekKnnGraphCutFun cut) {
    const char *fn = "vekBestkByKnnGraphCutMSPS";
    requireTraining(graph, cut, fn);
    return bestKByMSPS(graph, cut, fn);
}

float vekBestkFitness(void *problem, float *theta) {
    const char *fn = "vekBestkFitness";
    requireArg(problem, "Problem", fn);
    requireArg(theta, "Parameter vector", fn);
    auto *P = static_cast<vekBestkProblem *>(problem);
    requireTraining(P->graph, P->cut, fn);
    // The parameter is corrected in place, so the caller's vector ends up inside 1..kmax and not
    // just the value used here.
    if (theta[0] < 1.0f) theta[0] = 1.0f;
    if (theta[0] > static_cast<float>(P->graph->kmax)) theta[0] = static_cast<float>(P->graph->kmax);
    // Each evaluation is a complete clustering and leaves its result in the graph and its data
    // set.
    return scoreForK(P->graph, static_cast<int>(theta[0]), P->cut, fn);
}

void vekBestkMSDeltas(vekMSPS *msps, float factor) {
    const char *fn = "vekBestkMSDeltas";
    requireArg(msps, "MSPS", fn);
    requireArg(msps->displacement, "Displacement matrix", fn);
    vekMatrix *D = msps->displacement;
    for (int p = 0; p < msps->n && p < D->ncols; p++) {
        // Row s gets the displacement factor to the power s, the same for every parameter: a
        // factor of 3 gives 1, 3, 9, 27 and so on, from fine to coarse.
        float step = 1.0f;
        for (int s = 0; s < msps->m && s < D->nrows; s++) {
            D->val[static_cast<std::size_t>(s) * D->ncols + p] = step;
            step *= factor;
        }
    }
}

int vekUnsupTrain(vekKnnGraph *graph, vekKnnGraphCutFun cut) {
    const char *fn = "vekUnsupTrain";
    requireTraining(graph, cut, fn);
    bestKByDescent(graph, cut, false, fn);
    // The search leaves the clusters of the last k it tried, so one more clustering is needed to
    // store those of the best k. The return value is their number.
    return cluster(graph, fn);
}

int vekFastUnsupTrain(vekKnnGraph *graph, vekKnnGraphCutFun cut) {
    const char *fn = "vekFastUnsupTrain";
    requireTraining(graph, cut, fn);
    bestKByDescent(graph, cut, true, fn);
    return cluster(graph, fn);
}

// The search itself runs the ordinary forest, since the cut needs its cluster numbers; only the
// final run writes the root map. Prototype marks and predecessors thus remain from the last k
// tried.
int vekUnsupTrainRootMap(vekKnnGraph *graph, vekKnnGraphCutFun cut, bool fast) {
    const char *fn = "vekUnsupTrainRootMap";
    requireTraining(graph, cut, fn);
    bestKByDescent(graph, cut, fast, fn);
    densities(graph, fn);
    return clusteringForest<true>(graph);
}

// The graph must have been clustered first, as its groups, radii, path values and k are all read
// here.
int vekUnsupClassify(vekKnnGraph *graph, vekDataSet *Ztest) {
    return classifyByClusters(graph, Ztest, Variant::Unsup, "vekUnsupClassify", "vekUnsupClassify");
}

// Hands on the true label of the covering node's sample rather than its cluster, so the training
// set must have classes.
int vekSupOPFKnnClassify(vekKnnGraph *graph, vekDataSet *Ztest) {
    return classifyByClusters(graph, Ztest, Variant::Sup, "vekSupOPFKnnClassify", "vekSupKnnClassify");
}

int vekUnsupClassifyDataSetLessOutliers(vekKnnGraph *graph, vekDataSet *Ztest) {
    return classifyByClusters(graph, Ztest, Variant::LessOutliers, "vekUnsupClassifyDataSetLessOutliers",
                              "vekUnsupClassify");
}

// Overwrites the labels of the training nodes with their roots' true labels before it classifies
// Ztest.
int vekSemiSupClassify(vekKnnGraph *graph, vekDataSet *Ztest) {
    return classifyByClusters(graph, Ztest, Variant::SemiSup, "vekSemiSupClassify", "vekSemiSupClassify");
}

} // extern "C"
