// The image-forest transform, written once.
//
// Every forest operator is the same loop: take the voxel of best path value out of a bucket queue
// and offer each neighbour the path extended by one arc; a neighbour that accepts the offer takes
// the new value and whatever maps the operator keeps (label, predecessor, root, marker) and goes
// back into the queue. What differs between operators is gathered in a policy:
//   - which neighbours are offered a path at all (`offers`), with a hook for those that are not
//     (`declined`, which sees the queue, e.g. to tell settled neighbours);
//   - the path-cost function (`cost`): the value of the extended path;
//   - when an offer is taken (`accepts`);
//   - whether a neighbour still queued is taken out before it goes back in (`kRequeue`); the
//     seeded watersheds skip this, since with the max-arc cost and a queue that hands values out
//     in non-decreasing order a voxel's first offer is already its best;
//   - the maps it keeps (`conquer`) and what it records when a voxel leaves the queue (`popped`).
// The queue's own policies (FIFO or LIFO among equal values, minimum or maximum first) are set on
// the queue. Ties are thus resolved by the queue's tie-break, then by seed insertion order and by
// the relation's neighbour order, which every operator built on this loop shares.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>

#include "core/detail/gqueue.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/neighborhood.hpp"
#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekDialog.h"
#include "vekGQueue.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekSet.h"

namespace vek::detail::forest {

// ---- Queue sizing ----

// A bucket count from a wanted count computed in floating point: at least 1 (a wanted count of
// zero or less, or NaN, still gets a working queue) and at most INT_MAX.
inline int bucketCount(double wanted) {
    if (!(wanted >= 1.0)) return 1;
    if (wanted >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(wanted);
}

// maximum + extra buckets, formed in 64 bits.
inline int bucketsAbove(int maximum, int extra) {
    return bucketCount(static_cast<double>(std::int64_t{maximum} + extra));
}

// ---- Argument checks ----

[[noreturn]] inline void invalidElement(int elem, int n, const char *function) {
    vekError("Invalid element %d: outside [0, %d)", function, elem, n);
}

inline void checkElement(int elem, int n, const char *function) {
    if (elem < 0 || elem >= n) invalidElement(elem, n, function);
}

inline void checkElements(const vekSet *S, int n, const char *function) {
    for (const vekSet *s = S; s != nullptr; s = s->next) checkElement(s->elem, n, function);
}

inline void checkElements(const vekLabeledSet *S, int n, const char *function) {
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next) checkElement(s->elem, n, function);
}

// ---- Owned scratch records ----

struct ImageDeleter {
    void operator()(vekImage *img) const noexcept { vekDestroyImage(&img); }
};
using ImagePtr = std::unique_ptr<vekImage, ImageDeleter>;

struct AdjRelDeleter {
    void operator()(vekAdjRel *A) const noexcept { vekDestroyAdjRel(&A); }
};
using AdjRelPtr = std::unique_ptr<vekAdjRel, AdjRelDeleter>;

struct BMapDeleter {
    void operator()(vekBMap *b) const noexcept { vekDestroyBMap(&b); }
};
using BMapPtr = std::unique_ptr<vekBMap, BMapDeleter>;

// A queue that insertions may replace (when it grows), so it is held by a plain pointer whose
// address the queue operations take.
struct OwnedQueue {
    vekGQueue *Q = nullptr;
    OwnedQueue() = default;
    explicit OwnedQueue(vekGQueue *q) : Q(q) {}
    OwnedQueue(const OwnedQueue &) = delete;
    OwnedQueue &operator=(const OwnedQueue &) = delete;
    ~OwnedQueue() { vekDestroyGQueue(&Q); }
};

// The relation an operator walks: the caller's, or a default made here and freed on return.
class Relation {
  public:
    Relation(const vekAdjRel *given, vekAdjRel *(*make)(float), float radius)
        : owned_(given == nullptr ? make(radius) : nullptr), A_(given != nullptr ? given : owned_.get()) {}
    // A circle for planar domains (zsize < 2), a sphere otherwise.
    static Relation orDefault(const vekAdjRel *given, int zsize, float radius2D, float radius3D) {
        return zsize < 2 ? Relation(given, &vekCircular, radius2D) : Relation(given, &vekSpheric, radius3D);
    }
    const vekAdjRel *get() const { return A_; }

  private:
    AdjRelPtr owned_;
    const vekAdjRel *A_;
};

// A bit per voxel without the int-sized bound of vekBMap, for scratch marks;
// zero-filled lazily, so a walk pays only for the pages it touches.
class Marks {
  public:
    Marks(std::int64_t nbits, const char *function)
        : bits_(allocArray<unsigned char>(static_cast<std::size_t>(nbits / 8 + 1), function)) {}
    bool test(std::int64_t b) const { return (bits_[b >> 3] >> (b & 7)) & 1u; }
    void set(std::int64_t b) { bits_[b >> 3] = static_cast<unsigned char>(bits_[b >> 3] | (1u << (b & 7))); }

  private:
    Buffer<unsigned char> bits_;
};

// ---- Queue access ----

// Queue values read straight from the path-value array the queue was made over.
struct ArrayValue {
    const int *value;
    int operator()(const vekGQueue *, int p) const { return value[p]; }
};

// The best queued element (taken out and coloured VEK_BLACK), or VEK_NIL when the queue is empty.
template <typename Value>
inline int popOrNil(vekGQueue *Q, Value value) {
    const int s = startBucket(Q);
    if (Q->first[s] == VEK_NIL && bestBucketFrom(Q, s) < 0) return VEK_NIL;
    return gqueueRemove(Q, value);
}

// Gives voxel p the value v and queues it at the tail of its bucket. A voxel already queued (a seed
// listed twice, a seed on a frontier voxel) is taken out first, so it is queued once, behind the
// voxels queued before this insertion.
inline void plant(vekGQueue **Qp, int *pathval, int p, int v) {
    const ArrayValue value{pathval};
    if ((*Qp)->elem[p].color == VEK_GRAY) gqueueRemoveElem(*Qp, p, value);
    pathval[p] = v;
    gqueueInsert(Qp, p, value);
}

// ---- Path-cost functions ----

// The highest arc weight along the path, the weight of an arc being the value of the voxel it
// enters.
struct MaxArc {
    const int *weight;
    int operator()(int, int q, int vp) const { return std::max(vp, weight[q]); }
};

// ---- Maps an operator keeps ----

struct KeepLabel {
    int *label;
    void operator()(int p, int q) const { label[q] = label[p]; }
};
struct KeepPred {
    int *pred;
    void operator()(int p, int q) const { pred[q] = p; }
};
struct KeepRoot {
    int *root;
    void operator()(int p, int q) const { root[q] = root[p]; }
};
struct KeepMarker {
    int *marker;
    void operator()(int p, int q) const { marker[q] = marker[p]; }
};

template <typename... Maps>
struct Keep {
    std::tuple<Maps...> maps;
    void operator()(int p, int q) const {
        std::apply([&](const auto &...m) { (m(p, q), ...); }, maps);
    }
};
template <typename... Maps>
Keep<Maps...> keep(Maps... maps) {
    return Keep<Maps...>{std::tuple<Maps...>(maps...)};
}

// ---- Policies ----

// Seeded transforms whose first offer is final (the seeded watersheds): a neighbour is offered a
// path only while its value is worse than the current voxel's, takes strictly better offers, and
// is never taken out of the queue.
template <typename Cost, typename Maps>
struct FirstOfferPolicy {
    static constexpr bool kRequeue = false;
    const int *pathval;
    Cost cost;
    Maps conquer;
    bool offers(int, int q, int vp, const vekGQueue *) const { return vp < pathval[q]; }
    void declined(int, int, const vekGQueue *) const {}
    bool accepts(int, int q, int offered) const { return offered < pathval[q]; }
    void popped(int) const {}
};

// The voxels that left the queue, each once, in the order they first left it: with the loop run to
// an empty queue these are exactly the voxels it touched, so they are also what a reset has to
// whiten.
class PoppedList {
  public:
    explicit PoppedList(int capacity, const char *function)
        : data_(allocArray<int>(static_cast<std::size_t>(std::max(capacity, 0)), function)) {}
    void push(int p) { data_[size_++] = p; }
    const int *data() const { return data_.get(); }
    int size() const { return size_; }

  private:
    Buffer<int> data_;
    int size_ = 0;
};

// Re-propagation on a kept forest: every neighbour not yet out of the queue is offered a path;
// it takes a strictly better one, and also any path through its own predecessor, so that a change
// of value, label, root or marker runs down the subtree below it. A queued neighbour is taken out
// before it goes back in. Popped voxels are marked in `processed` and listed once each.
//
// A neighbour that already left the queue but hangs from the current voxel with another root,
// label or marker is queued again as well. It can only be a voxel that was queued with its old
// state (a frontier voxel) and left the queue before its predecessor, at the same path value (the
// queue hands values out in non-decreasing order and a path through the predecessor is never
// worse than the voxel's own); without this, it and its subtree would keep the old root while
// hanging from the new one, and a later removal of the old tree would leave them behind carrying
// a deleted seed's label.
template <typename Cost, typename Maps>
struct DifferentialPolicy {
    static constexpr bool kRequeue = true;
    const int *pathval;
    const int *pred;
    const int *root;
    const int *label;
    const int *marker;
    Cost cost;
    Maps conquer;
    vekBMap *processed;
    PoppedList *popped_list;
    bool offers(int p, int q, int, const vekGQueue *Q) const {
        if (Q->elem[q].color != VEK_BLACK) return true;
        return pred[q] == p && (root[q] != root[p] || label[q] != label[p] || marker[q] != marker[p]);
    }
    void declined(int, int, const vekGQueue *) const {}
    bool accepts(int p, int q, int offered) const { return offered < pathval[q] || pred[q] == p; }
    void popped(int p) const {
        if (vekBMapValue(processed, p)) return;
        vekBMapSet1(processed, p);
        popped_list->push(p);
    }
};

// ---- The loop ----

template <typename Policy>
void propagate(vekGQueue **Qp, int *pathval, const Neighborhood &nb, Policy &policy) {
    const ArrayValue value{pathval};
    for (;;) {
        const int p = popOrNil(*Qp, value);
        if (p == VEK_NIL) return;
        policy.popped(p);
        const int vp = pathval[p];
        nb.forEach(p, [&](int q) {
            if (!policy.offers(p, q, vp, *Qp)) {
                policy.declined(p, q, *Qp);
                return;
            }
            const int offered = policy.cost(p, q, vp);
            if (!policy.accepts(p, q, offered)) return;
            if constexpr (Policy::kRequeue) {
                if ((*Qp)->elem[q].color == VEK_GRAY) gqueueRemoveElem(*Qp, q, value);
            }
            pathval[q] = offered;
            policy.conquer(p, q);
            gqueueInsert(Qp, q, value);
        });
    }
}

} // namespace vek::detail::forest
