// Queue policies of the forest loop (engine.hpp) for path values that do not fit its int bucket
// queues: 64-bit integer costs of any range, and real costs in a binary heap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/detail/fatal.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/engine.hpp"
#include "vekGQueue.h"

namespace vek::detail::forest {

// ---- Ordered entries ----

// The exact stand-in for a bucket queue whose values span more buckets than it is sensible to
// keep: entries leave by value, and first-in first-out among equal values, for values of any
// 64-bit range. A radix heap of first-in first-out lists: relative to the value `last` that left
// last, list b holds the entries whose value first differs from it in bit b - 1 (list 0: those
// equal to it). A value below `last` (rare in a forest, whose values leave in increasing order)
// files every entry again relative to it. Entries of equal value always share a list, in the order
// they came, which is the first-in first-out order; a last-in first-out queue would take list 0
// from its back. Entries that went stale are the caller's to skip.
class OrderedEntries {
  public:
    struct Entry {
        std::int64_t value;
        int elem;
    };

    explicit OrderedEntries(const char *function) : function_(function) {}
    OrderedEntries(const OrderedEntries &) = delete;
    OrderedEntries &operator=(const OrderedEntries &) = delete;
    ~OrderedEntries() {
        for (List &l : list_) std::free(l.data);
    }

    bool empty() const { return count_ == 0; }
    std::int64_t size() const { return count_; }

    void push(std::int64_t value, int elem) {
        const std::uint64_t key = keyOf(value);
        if (count_ == 0) {
            last_ = key;
        } else if (key < last_) {
            refile(key);
        }
        append(listOf(key), Entry{value, elem});
        count_++;
    }
    // The entry of least value, the first of those of that value; the queue must not be empty.
    const Entry &front() {
        if (list_[0].head == list_[0].size) pull();
        return list_[0].data[list_[0].head];
    }
    void pop() {
        List &l = list_[0];
        if (++l.head == l.size) l.head = l.size = 0;
        count_--;
    }
    // The element `distance` places after the front when it is already in line for it, else VEK_NIL.
    int peek(int distance) const {
        const List &l = list_[0];
        const std::size_t i = l.head + static_cast<std::size_t>(distance);
        return i < l.size ? l.data[i].elem : VEK_NIL;
    }

  private:
    static constexpr int kLists = 65;
    struct List {
        Entry *data = nullptr;
        std::size_t head = 0, size = 0, capacity = 0;
    };

    // Values as unsigned keys in the same order.
    static std::uint64_t keyOf(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63); }
    int listOf(std::uint64_t key) const {
        const std::uint64_t x = key ^ last_;
        return x == 0 ? 0 : 64 - __builtin_clzll(x);
    }
    void append(int b, const Entry &e) {
        List &l = list_[b];
        if (l.size == l.capacity) {
            const std::size_t capacity = l.capacity == 0 ? 256 : 2 * l.capacity;
            auto *data = static_cast<Entry *>(std::realloc(l.data, capacity * sizeof(Entry)));
            if (data == nullptr) fatal(function_, "Cannot allocate memory space");
            l.data = data;
            l.capacity = capacity;
        }
        l.data[l.size++] = e;
    }
    // List 0 is empty: the least value of the first non-empty list becomes `last`, and that list's
    // entries go, in order, to the lists below it (all empty).
    void pull() {
        int b = 1;
        while (list_[b].head == list_[b].size) b++;
        List &from = list_[b];
        std::uint64_t least = keyOf(from.data[from.head].value);
        for (std::size_t i = from.head + 1; i < from.size; i++) least = std::min(least, keyOf(from.data[i].value));
        last_ = least;
        for (std::size_t i = from.head; i < from.size; i++) append(listOf(keyOf(from.data[i].value)), from.data[i]);
        from.head = from.size = 0;
    }
    // Files every entry again relative to a new, lower `last`, list by list in order, so that equal
    // values keep their order.
    void refile(std::uint64_t key) {
        Buffer<Entry> all(allocUninitializedArray<Entry>(static_cast<std::size_t>(count_), function_));
        std::size_t n = 0;
        for (List &l : list_) {
            for (std::size_t i = l.head; i < l.size; i++) all[n++] = l.data[i];
            l.head = l.size = 0;
        }
        last_ = key;
        for (std::size_t i = 0; i < n; i++) append(listOf(keyOf(all[i].value)), all[i]);
    }

    const char *function_;
    List list_[kLists];
    std::uint64_t last_ = 0;
    std::int64_t count_ = 0;
};

// ---- A first-in first-out queue of 64-bit values ----

// The order of the library's bucket queue with FIFO tie-break and minimum-first removal, in which
// an element whose value improved is taken out and queued again at the tail, for path costs of any
// 64-bit range (the caller keeps the values; `Value` reads them, `std::int64_t(int p)`).
//
// Values are filed in a ring of buckets (one chunked list per value, as RingFifoQueue does) that
// doubles whenever the values queued at once would span it. A ring far wider than the elements it
// orders costs memory and empty-bucket scans for nothing, so once the span needs more buckets than
// a bound set from the element count (at most 2^24), or once the scans outnumber the insertions,
// the queue moves what it holds, in order, to OrderedEntries and goes on there; it starts there
// when the bucket count asked for is already beyond the bound. Either way the elements leave in
// exactly the same order.
//
// Taking an element out only whitens it: its entry stays and is skipped when it comes out, as is
// any entry whose element has since taken another value. An element queued again must therefore
// come with a value other than that of its earlier entries (path costs that strictly improve do).
template <typename Value>
class FifoQueue {
  public:
    static constexpr std::int64_t kMaxRingBuckets = std::int64_t{1} << 24;

    FifoQueue(int nelems, std::int64_t wanted_buckets, Value value, const char *function)
        : buckets_(1, function), ordered_(function), value_(value), function_(function),
          color_(allocArray<char>(static_cast<std::size_t>(nelems), function)),
          limit_(ringSize(std::clamp<std::int64_t>(4 * std::int64_t{nelems}, std::int64_t{1} << 16, kMaxRingBuckets))),
          bucketValue_(allocArray<std::int64_t>(1, function)) {
        if (wanted_buckets > limit_) {
            ring_ = false;
        } else {
            resizeRing(ringSize(std::max<std::int64_t>(wanted_buckets, 1)));
        }
    }

    int pop() {
        if (!ring_) return popOrdered();
        while (entries_ > 0) {
            const std::int64_t b = current_ & mask_;
            if (buckets_.empty(static_cast<int>(b))) {
                current_++;
                if (++scanned_ > 2 * (inserted_ + mask_)) {
                    toOrdered();
                    return popOrdered();
                }
                continue;
            }
            const int p = buckets_.pop(static_cast<int>(b));
            entries_--;
            if (live(p, current_)) return take(p, current_);
        }
        return VEK_NIL;
    }

    // Queues p at the tail of the elements of value v, which value(p) must already return.
    void insert(int p, std::int64_t v) {
        color_[p] = VEK_GRAY;
        inserted_++;
        if (!ring_) {
            ordered_.push(v, p);
            return;
        }
        if (entries_ == 0) {
            current_ = highest_ = v;
        } else {
            current_ = std::min(current_, v);
            highest_ = std::max(highest_, v);
        }
        // The span in unsigned arithmetic: values of opposite signs may be further apart than an
        // int64 holds.
        const std::uint64_t span = static_cast<std::uint64_t>(highest_) - static_cast<std::uint64_t>(current_);
        if (span > static_cast<std::uint64_t>(mask_)) {
            if (span >= static_cast<std::uint64_t>(limit_) || ringSize(2 * static_cast<std::int64_t>(span + 1)) > limit_) {
                color_[p] = VEK_WHITE; // queued below, after what the ring holds
                toOrdered();
                color_[p] = VEK_GRAY;
                ordered_.push(v, p);
                return;
            }
            growRing(static_cast<std::int64_t>(span));
        }
        const int b = static_cast<int>(v & mask_);
        if (buckets_.empty(b)) bucketValue_[b] = v;
        buckets_.push(b, p);
        entries_++;
    }

    // The value the last element left the queue with.
    std::int64_t valueOf(int) const { return last_; }
    int upcoming(int distance) const {
        if (!ring_) return ordered_.peek(distance);
        return entries_ > 0 ? buckets_.peek(static_cast<int>(current_ & mask_), distance) : VEK_NIL;
    }
    char color(int p) const { return color_[p]; }
    // Takes a queued element out (its entry is skipped when it comes out).
    void takeOut(int p) { color_[p] = VEK_WHITE; }
    // Whether the queue went over to the ordered stand-in.
    bool ordered() const { return !ring_; }

  private:
    // The least power of two not below wanted.
    static std::int64_t ringSize(std::int64_t wanted) {
        std::int64_t size = 1;
        while (size < wanted) size *= 2;
        return size;
    }
    bool live(int p, std::int64_t v) const { return color_[p] == VEK_GRAY && value_(p) == v; }
    int take(int p, std::int64_t v) {
        color_[p] = VEK_BLACK;
        last_ = v;
        // The colours of the elements in line are read soon, far apart in memory.
        const int ahead = upcoming(kLookAhead);
        if (ahead >= 0) __builtin_prefetch(color_.get() + ahead);
        return p;
    }
    int popOrdered() {
        while (!ordered_.empty()) {
            const OrderedEntries::Entry e = ordered_.front();
            ordered_.pop();
            if (live(e.elem, e.value)) return take(e.elem, e.value);
        }
        return VEK_NIL;
    }
    void resizeRing(std::int64_t nb) {
        buckets_.rebucket(static_cast<int>(nb), [](int) { return 0; });
        bucketValue_.reset(allocArray<std::int64_t>(static_cast<std::size_t>(nb), function_));
        mask_ = nb - 1;
    }
    void growRing(std::int64_t span) {
        const std::int64_t nb = ringSize(2 * (span + 1));
        const std::int64_t mask = nb - 1;
        Buffer<std::int64_t> values(allocArray<std::int64_t>(static_cast<std::size_t>(nb), function_));
        buckets_.rebucket(static_cast<int>(nb), [&](int b) {
            values[bucketValue_[b] & mask] = bucketValue_[b];
            return static_cast<int>(bucketValue_[b] & mask);
        });
        bucketValue_ = std::move(values);
        mask_ = mask;
    }
    // Moves the live entries of the ring, value by value and first-in first-out within a value,
    // to the ordered entries, and drops the ring.
    void toOrdered() {
        for (std::int64_t v = current_; v <= highest_ && entries_ > 0; v++) {
            const int b = static_cast<int>(v & mask_);
            if (buckets_.empty(b) || bucketValue_[b] != v) continue;
            while (!buckets_.empty(b)) {
                const int p = buckets_.pop(b);
                entries_--;
                if (live(p, v)) ordered_.push(v, p);
            }
        }
        resizeRing(1);
        ring_ = false;
    }

    ChunkBuckets buckets_;
    OrderedEntries ordered_;
    Value value_;
    const char *function_;
    Buffer<char> color_;
    std::int64_t limit_; // the widest ring kept
    Buffer<std::int64_t> bucketValue_; // the value of the entries of each non-empty bucket
    bool ring_ = true;
    std::int64_t mask_ = 0;
    std::int64_t current_ = 0, highest_ = 0; // the least value queued, and the largest since the ring was empty
    std::int64_t entries_ = 0;               // entries in the ring, those to be skipped included
    std::int64_t inserted_ = 0, scanned_ = 0; // insertions, and empty buckets passed over
    std::int64_t last_ = 0;
};

// ---- A binary-heap queue ----

// The library's binary heap (vekFHeap or vekDHeap, over the caller's value array) as the queue of
// the forest loop, for real-valued path costs: minimum or maximum first, as the heap's removal
// policy says. A queued element whose value improved is moved up in place rather than taken out
// and queued again, as the heap's own users do, so an operator with this queue declares
// kRequeue false, and its elements leave in exactly the order of a loop over the public heap
// functions. The queue keeps a copy of each slot's value (SlotKeys), so that its sifts do not
// chase the value array around the image.
template <typename Heap>
class HeapQueue {
  public:
    HeapQueue(Heap *H, const char *function)
        : H_(H), key_(allocUninitializedArray<HeapValue<Heap>>(static_cast<std::size_t>(H->n > 0 ? H->n : 0), function)),
          keys_{key_.get()} {
        for (int i = 0; i <= H->last; i++) key_[i] = H->value[H->node[i]];
    }

    int pop() { return H_->last < 0 ? VEK_NIL : heapPopRoot(H_, keys_); }
    // Queues p, whose value the array must already hold: inserted, or moved up when already queued.
    template <typename V>
    void insert(int p, V) {
        if (H_->color[p] == VEK_GRAY) {
            const int slot = H_->pos[p];
            key_[slot] = H_->value[p];
            heapGoUp(H_, slot, keys_);
        } else {
            heapInsert(H_, p, keys_);
        }
    }
    auto valueOf(int p) const { return H_->value[p]; }
    // The child of the root of lower value, which is most often the next to leave.
    int upcoming(int) const {
        if (H_->last < 2) return H_->last == 1 ? H_->node[1] : VEK_NIL;
        return key_[2] < key_[1] ? H_->node[2] : H_->node[1];
    }
    char color(int p) const { return H_->color[p]; }
    void takeOut(int p) { heapRemoveElem(H_, p, keys_); }

  private:
    Heap *H_;
    Buffer<HeapValue<Heap>> key_;
    SlotKeys<Heap> keys_;
};

} // namespace vek::detail::forest
