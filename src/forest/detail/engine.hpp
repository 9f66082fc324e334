// The image-forest transform, written once.
//
// Every forest operator is the same loop: take the voxel of best path value out of a bucket queue
// and offer each neighbour the path extended by one arc; a neighbour that accepts the offer takes
// the new value and whatever maps the operator keeps (label, predecessor, root, marker) and goes
// back into the queue. What differs between operators is gathered in two policies.
//
// The queue policy: `pop` (the best element, VEK_NIL when empty), `insert(q, value)`, `valueOf(p)`
// (the value p left the queue with, an int or, for real-valued transforms, a float), `upcoming(d)` (an element that leaves soon, for prefetching,
// or VEK_NIL), and for operators that need them `color(p)` and `takeOut(p)`. The tie-break (FIFO or LIFO among equal values) and the
// removal order (minimum or maximum first) belong to the queue. The int bucket queues are below;
// queues.hpp adds a FIFO queue of 64-bit values of any range and the library's binary heap for
// real values.
//
// The operator policy:
//   - optionally, whether a voxel that leaves the queue is expanded (`admit`);
//   - which neighbours are offered a path at all (`offers`), with a hook for those that are not
//     (`declined`, which sees the queue, e.g. to tell settled neighbours);
//   - the path-cost function (`cost(p, q, vp)`, or `cost(p, q, vp, i)` when it needs the index i in
//     the relation of the displacement from p to q): the value of the extended path;
//   - when an offer is taken (`accepts`), and optionally what follows an offer that is not
//     (`refused(p, q, offered, queue)`: the differential forests remove there the subtree of a
//     neighbour whose path through p got worse);
//   - whether a neighbour still queued is taken out before it goes back in (`kRequeue`); the
//     seeded watersheds skip this, since with the max-arc cost and a queue that hands values out
//     in non-decreasing order a voxel's first offer is already its best;
//   - how a conquest is stored, value and maps (`conquer`), what is recorded when a voxel leaves
//     the queue (`popped`), and which of its data to fetch ahead (`prefetch`).
// The policy owns the per-voxel storage, so an operator can keep its maps in separate images or
// packed together, whichever touches less memory. Ties are resolved by the queue's tie-break, then
// by seed insertion order and by the relation's neighbour order, which every operator built on
// this loop shares.
//
// The neighbour walk is the image's Neighborhood for the image operators; a graph whose elements
// are not voxels (an image graph's nodes) passes its own walk instead: anything with
// `forEach(p, visit)` that calls visit(q, i) for the neighbours q of p in a fixed order (i the
// displacement index where there is one). The policies' `prefetch` then takes that walk.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <tuple>
#include <utility>

#include "core/detail/fatal.hpp"
#include "core/detail/gqueue.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/ordered.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekBMap.h"
#include "vekGQueue.h"

namespace vek::detail::forest {

// The engine walks neighbours with the library's neighbour walk; code written against the forest's
// namespace alone sees it too.
using detail::Neighborhood;
using detail::neighborhoodOf;

// ---- Queues ----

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

// The queue an operator asks for with `wanted` buckets: those buckets, or, for a value range that
// needs more than kMaxBuckets, one bucket and the ordered queue of GQueueOps (`ordered`).
struct QueueSizing {
    int buckets;
    bool ordered;
};
inline QueueSizing sizedFor(int wanted) { return wanted > kMaxBuckets ? QueueSizing{1, true} : QueueSizing{wanted, false}; }

// The library's bucket queue over a path-value array, as a forest keeps it: any tie-break and
// removal policy, element colours, removal of queued elements, growth. The value an element is
// inserted with must already be in the array.
//
// A queue whose value range would need more than kMaxBuckets buckets (made for it, or grown to
// while it runs) keeps its elements in an ordered queue instead, which hands them out in the same
// order; the bucket queue then keeps only the elements' colours. The operator that asks for it
// creates the bucket queue small and passes `ordered`.
class GQueueOps {
  public:
    GQueueOps(vekGQueue **Qp, const int *pathval, bool ordered = false)
        : Qp_(Qp), value_{pathval}, order_(VEK_REMOVE_MIN, VEK_TIEBREAK_FIFO, "vekGQueue") {
        if (ordered) engage();
    }
    int pop() {
        if (!ordered_) return popOrNil(*Qp_, value_);
        while (!order_.empty()) {
            const OrderedQueue::Entry e = order_.top();
            order_.pop();
            if (ticket_[e.elem] != e.ticket) continue; // taken out, or queued again since
            ticket_[e.elem] = kNoTicket;
            (*Qp_)->elem[e.elem].color = VEK_BLACK;
            return e.elem;
        }
        return VEK_NIL;
    }
    void insert(int p, int) {
        if (!ordered_ && gqueueInsert(Qp_, p, value_, kMaxBuckets)) return;
        if (!ordered_) engage();
        ticket_[p] = order_.push(p, value_.value[p]);
        (*Qp_)->elem[p].color = VEK_GRAY;
    }
    int valueOf(int p) const { return value_.value[p]; }
    // The element that leaves next when it shares the bucket just taken from, else VEK_NIL (a
    // linked bucket does not show further ahead without a walk).
    int upcoming(int) const {
        if (ordered_) return VEK_NIL;
        const vekGQueue *Q = *Qp_;
        return Q->first[startBucket(Q)];
    }
    char color(int p) const { return (*Qp_)->elem[p].color; }
    // Takes a queued element out; its value must still be the one it was queued with.
    void takeOut(int p) {
        if (!ordered_) {
            gqueueRemoveElem(*Qp_, p, value_);
            return;
        }
        ticket_[p] = kNoTicket;
        (*Qp_)->elem[p].color = VEK_WHITE;
    }
    // Resets a queue that the loop has drained: its buckets are empty already, so whitening the
    // elements that went through it and forgetting the value bounds is all a reset has left to do,
    // at a cost in proportion to those elements rather than to the buckets and the image.
    void resetDrained(const int *elems, int n) {
        vekGQueue *Q = *Qp_;
        Q->minvalue = INT_MAX;
        Q->maxvalue = INT_MIN;
        for (int i = 0; i < n; i++) Q->elem[elems[i]] = vekGQNode{VEK_NIL, VEK_NIL, VEK_WHITE};
        order_.clear();
    }

  private:
    static constexpr std::uint64_t kNoTicket = ~std::uint64_t{0};
    // Moves the bucket queue's elements to the ordered queue in the order they would have left it,
    // so that later insertions fall behind (FIFO) or ahead of (LIFO) them as they would have.
    void engage() {
        vekGQueue *Q = *Qp_;
        ordered_ = true;
        order_.setOrder(Q->removal_policy, Q->tiebreak);
        ticket_.reset(allocUninitializedArray<std::uint64_t>(static_cast<std::size_t>(Q->nelems), "vekGQueue"));
        std::fill_n(ticket_.get(), Q->nelems, kNoTicket);
        IntStack waiting("vekGQueue");
        for (int p; (p = popOrNil(Q, value_)) != VEK_NIL;) waiting.push(p);
        const bool lifo = Q->tiebreak == VEK_TIEBREAK_LIFO;
        for (int i = 0; i < waiting.size(); i++) {
            const int p = waiting.data()[lifo ? waiting.size() - 1 - i : i];
            ticket_[p] = order_.push(p, value_.value[p]);
            Q->elem[p].color = VEK_GRAY;
        }
    }

    vekGQueue **Qp_;
    ArrayValue value_;
    bool ordered_ = false;
    OrderedQueue order_;
    Buffer<std::uint64_t> ticket_; // per element: the ticket of its live entry, or kNoTicket
};

// First-in first-out lists of element indices, one per bucket, kept in chunks of one pool of ints.
// Unlike linked buckets, the elements that leave next sit side by side in memory, so a loop can
// look several of them ahead and fetch their neighbourhoods before it needs them.
//
// A chunk at offset c holds the offset of the next chunk of its bucket (or of the next free chunk
// of its size) at c, its size at c + 1 and elements after that. A bucket's first chunk is small and
// each further one twice as large, up to kMaxChunk, so that many sparsely filled buckets cost
// little while a full bucket is read in long runs; emptied chunks are reused.
class ChunkBuckets {
  public:
    ChunkBuckets(int nbuckets, const char *function)
        : nbuckets_(nbuckets), function_(function),
          bucket_(allocArray<Bucket>(static_cast<std::size_t>(nbuckets), function)) {
        for (int b = 0; b < nbuckets; b++) bucket_[b].head = VEK_NIL;
        std::fill_n(free_, kClasses, VEK_NIL);
    }
    ChunkBuckets(const ChunkBuckets &) = delete;
    ChunkBuckets &operator=(const ChunkBuckets &) = delete;
    ~ChunkBuckets() { std::free(pool_); }

    int count() const { return nbuckets_; }
    bool empty(int b) const { return bucket_[b].head == VEK_NIL; }
    // The front element of bucket b, which must not be empty.
    int pop(int b) {
        Bucket &k = bucket_[b];
        const int p = pool_[k.read++];
        if (k.head == k.tail && k.read == k.write) {
            release(k.head);
            k.head = VEK_NIL;
        } else if (k.read == end(k.head)) {
            const int done = k.head;
            k.head = pool_[done];
            k.read = k.head + kHeader;
            release(done);
        }
        return p;
    }
    void push(int b, int p) {
        Bucket &k = bucket_[b];
        if (k.head == VEK_NIL || k.write == end(k.tail)) [[unlikely]] newChunk(k);
        pool_[k.write++] = p;
    }
    // The element `distance` places after the front of bucket b when it is in the front chunk,
    // else VEK_NIL.
    int peek(int b, int distance) const {
        const Bucket &k = bucket_[b];
        if (k.head == VEK_NIL) return VEK_NIL;
        const std::int64_t pos = std::int64_t{k.read} + distance;
        return pos < (k.head == k.tail ? k.write : end(k.head)) ? pool_[pos] : VEK_NIL;
    }
    // Moves the list of every non-empty bucket b to bucket to(b) of a new array of nbuckets
    // buckets (to must not send two lists to one bucket).
    template <typename To>
    void rebucket(int nbuckets, To &&to) {
        Buffer<Bucket> moved(allocArray<Bucket>(static_cast<std::size_t>(nbuckets), function_));
        for (int b = 0; b < nbuckets; b++) moved[b].head = VEK_NIL;
        for (int b = 0; b < nbuckets_; b++) {
            if (bucket_[b].head != VEK_NIL) moved[to(b)] = bucket_[b];
        }
        bucket_ = std::move(moved);
        nbuckets_ = nbuckets;
    }

  private:
    static constexpr int kHeader = 2;
    static constexpr int kMinChunk = 16;
    static constexpr int kMaxChunk = 2048;
    static constexpr int kClasses = 8; // sizes 16, 32, ..., 2048
    struct Bucket {
        int head, tail;  // chunk offsets, head VEK_NIL when the bucket is empty
        int read, write; // pool index of the next element to read and of the next free slot
    };

    int end(int c) const { return c + pool_[c + 1]; }
    // The first chunk of an empty bucket, or the next one of a full tail chunk. Kept out of line,
    // as the rare step of push, so that the forest loops inline the common one.
    [[gnu::noinline]] void newChunk(Bucket &k) {
        if (k.head == VEK_NIL) {
            k.head = k.tail = take(kMinChunk);
            k.read = k.write = k.head + kHeader;
        } else {
            const int c = take(std::min(2 * pool_[k.tail + 1], kMaxChunk));
            pool_[k.tail] = c;
            k.tail = c;
            k.write = c + kHeader;
        }
    }
    static int sizeClass(int size) { return __builtin_ctz(static_cast<unsigned>(size / kMinChunk)); }
    int take(int size) {
        int &head = free_[sizeClass(size)];
        int c = head;
        if (c != VEK_NIL) {
            head = pool_[c];
        } else {
            if (static_cast<std::int64_t>(used_) + size > capacity_) grow(std::int64_t{used_} + size);
            c = used_;
            used_ += size;
        }
        pool_[c] = VEK_NIL;
        pool_[c + 1] = size;
        return c;
    }
    void release(int c) {
        int &head = free_[sizeClass(pool_[c + 1])];
        pool_[c] = head;
        head = c;
    }
    void grow(std::int64_t needed) {
        std::int64_t capacity = capacity_ == 0 ? 4 * kMaxChunk : 2 * std::int64_t{capacity_};
        if (capacity < needed) capacity = needed;
        if (capacity > INT_MAX) fatal(function_, "Cannot allocate memory space");
        auto *pool = static_cast<int *>(std::realloc(pool_, static_cast<std::size_t>(capacity) * sizeof(int)));
        if (pool == nullptr) fatal(function_, "Cannot allocate memory space");
        pool_ = pool;
        capacity_ = static_cast<int>(capacity);
    }

    int nbuckets_;
    const char *function_;
    Buffer<Bucket> bucket_;
    int *pool_ = nullptr;
    int used_ = 0, capacity_ = 0;
    int free_[kClasses];
};

// The ordered queue behind the same interface as ChunkedFifoQueue, for value ranges that would
// need more than kMaxBuckets buckets: the same order (by value, first in first out) without them.
class OrderedFifoQueue {
  public:
    explicit OrderedFifoQueue(const char *function) : order_(VEK_REMOVE_MIN, VEK_TIEBREAK_FIFO, function) {}
    int pop() {
        if (order_.empty()) return VEK_NIL;
        const OrderedQueue::Entry e = order_.top();
        order_.pop();
        current_ = e.value;
        return e.elem;
    }
    void insert(int p, int v) { order_.push(p, v); }
    int valueOf(int) const { return current_; }
    int upcoming(int) const { return VEK_NIL; }

  private:
    OrderedQueue order_;
    int current_ = 0;
};

// A bucket queue for transforms whose queue hands out values in non-decreasing order and whose
// elements are queued at most once (the seeded watersheds): one bucket per value in
// [0, nbuckets). It hands elements out in exactly the order of the library's queue with FIFO
// tie-break and minimum-first removal.
class ChunkedFifoQueue {
  public:
    ChunkedFifoQueue(int nbuckets, const char *function) : buckets_(nbuckets, function) {}

    int pop() {
        const int nb = buckets_.count();
        while (current_ < nb && buckets_.empty(current_)) current_++;
        return current_ == nb ? VEK_NIL : buckets_.pop(current_);
    }
    // Queues p at the tail of bucket v, which lies in [0, nbuckets) and not below the values
    // already handed out.
    void insert(int p, int v) { buckets_.push(v, p); }
    int valueOf(int) const { return current_; }
    // The element that leaves `distance` places after the next one when it is already queued in
    // the same chunk, else VEK_NIL.
    int upcoming(int distance) const {
        return current_ >= buckets_.count() ? VEK_NIL : buckets_.peek(current_, distance);
    }

  private:
    ChunkBuckets buckets_;
    int current_ = 0;
};

// A bucket queue for transforms whose elements are queued again with a better value (the distance
// transforms), over the values the caller keeps (read through `Value`, `int(int p)`, as an array
// or a field of per-voxel records): an element goes to the tail of the bucket of its value, and an
// entry whose element has since taken another value is skipped when it comes out. That hands elements out in exactly the order of the library's queue with FIFO tie-break
// and minimum-first removal in which an improved element is taken out and queued again, without
// links or colours per element. Values of any size are filed modulo a power-of-two bucket count
// that doubles whenever the values queued at once would span it; an insertion below the values
// queued is taken out first. The successive values of one element must decrease (as path costs
// that only improve do), so that an entry never comes back to life; values must not be INT_MAX.
//
// Values spanning more than kMaxBuckets at once move the entries, in their order, to an ordered
// queue, which goes on in the same order without buckets.
template <typename Value>
class RingFifoQueue {
  public:
    RingFifoQueue(int nbuckets, Value value, const char *function)
        : buckets_(ringSize(nbuckets), function), value_(value), function_(function),
          bucketValue_(allocArray<int>(static_cast<std::size_t>(buckets_.count()), function)),
          mask_(buckets_.count() - 1), order_(VEK_REMOVE_MIN, VEK_TIEBREAK_FIFO, function) {}

    int pop() {
        if (ordered_) {
            while (!order_.empty()) {
                const OrderedQueue::Entry e = order_.top();
                order_.pop();
                if (value_(e.elem) != e.value) continue; // superseded by a better value
                current_ = e.value;
                return e.elem;
            }
            return VEK_NIL;
        }
        while (entries_ > 0) {
            const int b = current_ & mask_;
            if (buckets_.empty(b)) {
                current_++;
                continue;
            }
            const int p = buckets_.pop(b);
            entries_--;
            if (value_(p) == current_) return p;
        }
        return VEK_NIL;
    }
    // Queues p with its value v, which value[p] must already hold.
    void insert(int p, int v) {
        if (ordered_) {
            order_.push(p, v);
            return;
        }
        const int lo = entries_ == 0 ? v : std::min(current_, v);
        const int hi = entries_ == 0 ? v : std::max(highest_, v);
        // Too wide a span for buckets: the entries already due move over first, as they are.
        if (std::int64_t{hi} - lo > mask_ && 2 * (std::int64_t{hi} - lo + 1) > kMaxBuckets) {
            engage();
            order_.push(p, v);
            return;
        }
        current_ = lo;
        highest_ = hi;
        if (std::int64_t{highest_} - current_ > mask_) grow();
        const int b = v & mask_;
        if (buckets_.empty(b)) bucketValue_[b] = v;
        buckets_.push(b, p);
        entries_++;
    }
    int valueOf(int) const { return current_; }
    int upcoming(int distance) const {
        return !ordered_ && entries_ > 0 ? buckets_.peek(current_ & mask_, distance) : VEK_NIL;
    }

  private:
    // The entries still due leave the buckets in their order and keep it in the ordered queue.
    [[gnu::noinline]] void engage() {
        IntStack due(function_);
        for (int p; (p = pop()) != VEK_NIL;) due.push(p);
        ordered_ = true;
        for (int i = 0; i < due.size(); i++) order_.push(due.data()[i], value_(due.data()[i]));
    }
    static int ringSize(int wanted) {
        int size = 1;
        while (size < wanted && size <= INT_MAX / 2) size *= 2;
        return size;
    }
    [[gnu::noinline]] void grow() {
        const std::int64_t span = std::int64_t{highest_} - current_ + 1;
        if (span > INT_MAX / 2) fatal(function_, "Cannot allocate memory space");
        const int nb = ringSize(static_cast<int>(2 * span));
        const int mask = nb - 1;
        Buffer<int> values(allocArray<int>(static_cast<std::size_t>(nb), function_));
        buckets_.rebucket(nb, [&](int b) {
            values[bucketValue_[b] & mask] = bucketValue_[b];
            return bucketValue_[b] & mask;
        });
        bucketValue_ = std::move(values);
        mask_ = mask;
    }

    ChunkBuckets buckets_;
    Value value_;
    const char *function_;
    Buffer<int> bucketValue_; // the value of the entries of each non-empty bucket
    int mask_;
    int current_ = 0, highest_ = 0; // the least value queued, and the largest since the queue was empty
    std::int64_t entries_ = 0;      // entries queued, those skipped later included
    bool ordered_ = false;
    OrderedQueue order_;
};

// ---- Path-cost functions ----

// The highest arc weight along the path, the weight of an arc being the value of the voxel it
// enters.
struct MaxArc {
    const int *weight;
    int operator()(int, int q, int vp) const { return std::max(vp, weight[q]); }
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, weight); }
};

// ---- Maps an operator keeps in separate images ----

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

// ---- Operator policies ----

// The offer rule of policies whose elements are final once they leave the queue: only elements
// still to leave it are offered a path, and one passed over needs nothing. Such a policy takes this
// as its base (the first member of its braced initialiser, {}).
struct OffersUnsettled {
    template <typename Value, typename Queue>
    bool offers(int, int q, Value, const Queue &queue) const {
        return queue.color(q) != VEK_BLACK;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
};

// Seeded transforms whose first offer is final, over a path-value image: a neighbour is offered a
// path only while its value is worse than the current voxel's, takes strictly better offers, and
// is never taken out of the queue.
template <typename Cost, typename Maps>
struct FirstOfferPolicy {
    static constexpr bool kRequeue = false;
    int *pathval;
    Cost cost;
    Maps maps;
    template <typename Queue>
    bool offers(int, int q, int vp, const Queue &) const {
        return vp < pathval[q];
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    bool accepts(int, int q, int offered) const { return offered < pathval[q]; }
    void conquer(int p, int q, int offered) const {
        pathval[q] = offered;
        maps(p, q);
    }
    void popped(int) const {}
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, pathval);
        cost.prefetch(p, nb);
    }
};

// The seeded max-arc watershed with its per-voxel data packed in one record, so that looking at a
// neighbour touches one cache line instead of one per map. A voxel's first offer is final (see
// above), so a neighbour is offered a path exactly when nothing reached it yet; its path value is
// then needed only while it is queued, where the queue keeps it as its bucket. Forbidden voxels
// are marked reached without being queued.
struct WatershedNode {
    int reached;
    int weight;
    int label;
    int pred;
};

template <bool kKeepPred>
struct PackedWatershedPolicy {
    static constexpr bool kRequeue = false;
    WatershedNode *node;
    template <typename Queue>
    bool offers(int, int q, int, const Queue &) const {
        return node[q].reached == 0;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    int cost(int, int q, int vp) const { return std::max(vp, node[q].weight); }
    // An arc of weight INT_MAX leads nowhere: INT_MAX is the value of unreached voxels.
    bool accepts(int, int, int offered) const { return offered < INT_MAX; }
    void conquer(int p, int q, int) const {
        node[q].reached = 1;
        node[q].label = node[p].label;
        if constexpr (kKeepPred) node[q].pred = p;
    }
    void popped(int) const {}
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, node); }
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
    int *pathval;
    const int *pred;
    const int *root;
    const int *label;
    const int *marker;
    Cost cost;
    Maps maps;
    vekBMap *processed;
    IntStack *popped_list; // the voxels that left the queue, each once
    bool offers(int p, int q, int, const GQueueOps &queue) const {
        if (queue.color(q) != VEK_BLACK) return true;
        return pred[q] == p && (root[q] != root[p] || label[q] != label[p] || marker[q] != marker[p]);
    }
    void declined(int, int, const GQueueOps &) const {}
    bool accepts(int p, int q, int offered) const { return offered < pathval[q] || pred[q] == p; }
    void conquer(int p, int q, int offered) const {
        pathval[q] = offered;
        maps(p, q);
    }
    void popped(int p) const {
        if (vekBMapValue(processed, p)) return;
        vekBMapSet1(processed, p);
        popped_list->push(p);
    }
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, pathval);
        cost.prefetch(p, nb);
    }
};

// ---- The loop ----

// What the loop does with a voxel that leaves the queue, for operators that stop expanding beyond
// a shell or stop altogether (an optional `admit(p, value)` of the operator policy).
enum class Admit { kExpand, kSkip, kStop };

// How far ahead in the queue to fetch: far enough to cover a memory access while the voxels in
// between are handled.
inline constexpr int kLookAhead = 8;

template <typename Queue, typename Walk, typename Policy>
void propagate(Queue &queue, const Walk &nb, Policy &policy) {
    for (;;) {
        const int p = queue.pop();
        if (p == VEK_NIL) return;
        // The queue order is spread over the whole image: while this voxel is handled, fetch the
        // neighbourhood of one that leaves a few places later.
        const int ahead = queue.upcoming(kLookAhead);
        if (ahead >= 0) policy.prefetch(ahead, nb);
        policy.popped(p);
        const auto vp = queue.valueOf(p);
        if constexpr (requires { policy.admit(p, vp); }) {
            const Admit admit = policy.admit(p, vp);
            if (admit == Admit::kStop) return;
            if (admit == Admit::kSkip) continue;
        }
        nb.forEach(p, [&](int q, int i) {
            if (!policy.offers(p, q, vp, queue)) {
                policy.declined(p, q, queue);
                return;
            }
            // A path cost that depends on the step taken gets the displacement's index.
            const auto offered = [&] {
                if constexpr (requires { policy.cost(p, q, vp, i); }) {
                    return policy.cost(p, q, vp, i);
                } else {
                    return policy.cost(p, q, vp);
                }
            }();
            if (!policy.accepts(p, q, offered)) {
                if constexpr (requires { policy.refused(p, q, offered, queue); }) policy.refused(p, q, offered, queue);
                return;
            }
            if constexpr (Policy::kRequeue) {
                if (queue.color(q) == VEK_GRAY) queue.takeOut(q);
            }
            policy.conquer(p, q, offered);
            queue.insert(q, offered);
        });
    }
}

} // namespace vek::detail::forest
