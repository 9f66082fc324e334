// Prim's loop over the implicit complete graph of a set of samples, written once for the spanning
// trees, the prototype search and the supervised forest.
//
// Node i stands for sample sampleOf[i] of a data set; the arcs are all pairs, weighted by the
// distance between their samples, and never stored. The loop takes the node of least value out of
// the library's float heap (vekFHeap, through the forest loop's HeapQueue: equal values leave in
// exactly the heap's order) and offers a path to candidates of its group: all nodes, or those of
// its class when conquest stays inside a class. The operator policy says
//   - which candidates are offered a path at all (`offers(p, q)`: the tests that come before any
//     distance is computed),
//   - the value of the path through p (`cost(p, q, d)`, d the distance from p's sample to q's),
//   - whether q takes it (`accepts(q, value)`), and what a conquest stores (`conquer(p, q, value)`,
//     which must leave the new value in the heap's value array),
//   - and what is recorded when p leaves the queue (`popped(p)`).
// Within one pop the offers depend only on p and on each candidate's own state, so the distances
// of all candidates are computed first, kLanes at a time by the lane kernel and in parallel when
// there are enough of them, and applied afterwards in index order: the result is that of a loop
// computing one distance after another.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "classification/detail/distance.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/linked.hpp"
#include "forest/detail/queues.hpp"
#include "vekDataSet.h"
#include "vekHeap.h"
#include "vekSet.h"

namespace vek::detail::cpl {

using Queue = forest::HeapQueue<vekFHeap>;

// The nodes of each group in index order, less those that left the queue, with their features in
// panels when distances go through the lane kernel. A group drops its finished nodes (keeping the
// order) once they are half of it, so the work of a pop follows the nodes still in play.
class Groups {
  public:
    // groupOf null: one group of every node.
    Groups(const vekDataSet *Z, const int *sampleOf, int n, const int *groupOf, int ngroups, bool panels,
           const char *function)
        : Z_(Z), sampleOf_(sampleOf), n_(n), ngroups_(groupOf == nullptr ? 1 : ngroups), panels_(panels),
          groupOf_(allocArray<int>(static_cast<std::size_t>(n), function)),
          start_(allocArray<int>(static_cast<std::size_t>(ngroups_) + 1, function)),
          size_(allocArray<int>(static_cast<std::size_t>(ngroups_), function)),
          gone_(allocArray<int>(static_cast<std::size_t>(ngroups_), function)),
          panelStart_(allocArray<std::size_t>(static_cast<std::size_t>(ngroups_), function)),
          member_(allocArray<int>(static_cast<std::size_t>(n), function)),
          done_(allocArray<char>(static_cast<std::size_t>(n), function)) {
        for (int i = 0; i < n; i++) groupOf_[i] = groupOf == nullptr ? 0 : groupOf[i];
        for (int i = 0; i < n; i++) size_[groupOf_[i]]++;
        std::size_t floats = 0;
        for (int g = 0; g < ngroups_; g++) {
            start_[g + 1] = start_[g] + size_[g];
            panelStart_[g] = floats;
            floats += panelFloats(size_[g], Z->nfeats);
        }
        Buffer<int> fill(allocArray<int>(static_cast<std::size_t>(ngroups_), function));
        for (int i = 0; i < n; i++) member_[start_[groupOf_[i]] + fill[groupOf_[i]]++] = i;
        if (panels_) {
            panel_.reset(allocUninitializedArray<float>(floats, function));
            for (int g = 0; g < ngroups_; g++) refill(g);
        }
    }

    int nodes() const { return n_; }
    int groupOf(int p) const { return groupOf_[p]; }
    int size(int g) const { return size_[g]; }
    const int *members(int g) const { return member_.get() + start_[g]; }
    const float *panels(int g) const { return panel_.get() + panelStart_[g]; }

    // p left the queue.
    void retire(int p) {
        const int g = groupOf_[p];
        done_[p] = 1;
        if (++gone_[g] * 2 <= size_[g] || size_[g] < kLanes) return;
        int *m = member_.get() + start_[g];
        int kept = 0;
        for (int i = 0; i < size_[g]; i++) {
            if (!done_[m[i]]) m[kept++] = m[i];
        }
        size_[g] = kept;
        gone_[g] = 0;
        if (panels_) refill(g);
    }

  private:
    void refill(int g) {
        // Samples of the members in order, written over the members' panels a panel at a time.
        int samples[kLanes];
        const int *m = members(g);
        const std::size_t block = kLanes * static_cast<std::size_t>(Z_->nfeats);
        for (int first = 0; first < size_[g]; first += kLanes) {
            const int count = std::min(kLanes, size_[g] - first);
            for (int j = 0; j < count; j++) samples[j] = sampleOf_[m[first + j]];
            fillPanels(Z_, samples, count, panel_.get() + panelStart_[g] + static_cast<std::size_t>(first / kLanes) * block);
        }
    }

    const vekDataSet *Z_;
    const int *sampleOf_;
    int n_;
    int ngroups_;
    bool panels_;
    Buffer<int> groupOf_;
    Buffer<int> start_; // first member of each group
    Buffer<int> size_;  // members still listed
    Buffer<int> gone_;  // listed members that left the queue
    Buffer<std::size_t> panelStart_;
    Buffer<int> member_;
    Buffer<char> done_;
    Buffer<float> panel_;
};

// The loop. `dist` gives distances between samples of the graph's data set, rows the popped node's
// sample; `groups` was made with panels exactly when dist has a lane kernel.
template <typename Policy>
void prim(Queue &queue, Groups &groups, const SampleDistance &dist, const int *sampleOf, Policy &policy,
          const char *function) {
    const int n = groups.nodes();
    const std::size_t room = static_cast<std::size_t>((n + kLanes - 1) / kLanes) * kLanes;
    const int nf = dist.nfeats();
    const std::size_t spread = 8 * static_cast<std::size_t>(std::max(nf, 0));
    Buffer<int> cand(allocUninitializedArray<int>(static_cast<std::size_t>(n), function));
    Buffer<int> todo(allocUninitializedArray<int>(room / kLanes + 1, function));
    Buffer<float> d(allocUninitializedArray<float>(room, function)); // by position in the group
    Buffer<float> a8(allocUninitializedArray<float>(spread, function));
    const PanelKernel kernel = dist.kernel();
    const long long perPair = std::max(nf, 1);

    for (;;) {
        const int p = queue.pop();
        if (p == VEK_NIL) return;
        groups.retire(p);
        policy.popped(p);
        const int g = groups.groupOf(p);
        const int *m = groups.members(g);
        const int count = groups.size(g);
        int nc = 0;
        for (int i = 0; i < count; i++) {
            if (policy.offers(p, m[i])) cand[nc++] = i;
        }
        if (nc == 0) continue;

        const int sp = sampleOf[p];
        if (dist.fromTable()) {
            for (int c = 0; c < nc; c++) d[cand[c]] = dist(sp, sampleOf[m[cand[c]]]);
        } else if (kernel != nullptr) {
            dist.spreadRow(sp, a8.get());
            int npanels = 0;
            for (int c = 0; c < nc; c++) {
                const int panel = cand[c] / kLanes;
                if (npanels == 0 || todo[npanels - 1] != panel) todo[npanels++] = panel;
            }
            const float *panels = groups.panels(g);
            const float *alpha8 = dist.alpha8();
            const std::size_t block = kLanes * static_cast<std::size_t>(nf);
            const int nt = threadsFor(npanels * kLanes * perPair);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
            for (int i = 0; i < npanels; i++) {
                kernel(a8.get(), panels + static_cast<std::size_t>(todo[i]) * block, alpha8, nf,
                       d.get() + static_cast<std::size_t>(todo[i]) * kLanes);
            }
        } else {
            const int nt = threadsFor(nc * perPair);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
            for (int c = 0; c < nc; c++) d[cand[c]] = dist(sp, sampleOf[m[cand[c]]]);
        }

        for (int c = 0; c < nc; c++) {
            const int q = m[cand[c]];
            const float value = policy.cost(p, q, d[cand[c]]);
            if (policy.accepts(q, value)) {
                policy.conquer(p, q, value);
                queue.insert(q, value);
            }
        }
    }
}

// Prim's spanning tree: a candidate not yet out of the queue is offered the distance itself and
// takes it when strictly below its key; `onArc(p, u)` sees each tree arc as p leaves the queue with
// its predecessor u.
template <typename OnArc>
struct SpanningPolicy {
    float *key;
    int *pred;
    const vekFHeap *Q;
    OnArc onArc;
    void popped(int p) {
        if (pred[p] != VEK_NIL) onArc(p, pred[p]);
    }
    bool offers(int, int q) const { return Q->color[q] != VEK_BLACK; }
    float cost(int, int, float d) const { return d; }
    bool accepts(int q, float value) const { return value < key[q]; }
    void conquer(int p, int q, float value) {
        pred[q] = p;
        key[q] = value;
    }
};

template <typename OnArc>
SpanningPolicy<OnArc> spanningPolicy(float *key, int *pred, const vekFHeap *Q, OnArc onArc) {
    return SpanningPolicy<OnArc>{key, pred, Q, onArc};
}

// Sets built here, released if a fatal error unwinds through a test seam.
using vek::detail::SetPtr;

// Inserts elem at the head of *S.
inline void pushSet(SetPtr &S, int elem) {
    vekSet *head = S.release();
    vekInsertSet(&head, elem);
    S.reset(head);
}

} // namespace vek::detail::cpl
