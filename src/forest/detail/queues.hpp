// Queue policies of the forest loop (engine.hpp) for path values that do not fit its int bucket
// queues: 64-bit integer costs of any range, and real costs in a binary heap.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/detail/fatal.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/ordered.hpp"
#include "vekGQueue.h"

namespace vek::detail::forest {

// ---- A first-in first-out queue of 64-bit values ----

// The order of the library's bucket queue with FIFO tie-break and minimum-first removal, in which
// an element whose value improved is taken out and queued again at the tail, for path costs of any
// 64-bit range (the caller keeps the values; `Value` reads them, `std::int64_t(int p)`).
//
// Values are filed in a ring of buckets (one chunked list per value, as RingFifoQueue does) that
// doubles whenever the values queued at once would span it. A ring far wider than the elements it
// orders costs memory and empty-bucket scans for nothing, so once the span needs more buckets than
// a bound set from the element count (at most kMaxBuckets), or once the scans outnumber the
// insertions, the queue moves what it holds, in order, to RadixQueue and goes on there; it starts
// there when the bucket count asked for is already beyond the bound. Either way the elements leave in
// exactly the same order.
//
// Taking an element out only whitens it: its entry stays and is skipped when it comes out, as is
// any entry whose element has since taken another value. An element queued again must therefore
// come with a value other than that of its earlier entries (path costs that strictly improve do).
template <typename Value>
class FifoQueue {
  public:
    FifoQueue(int nelems, std::int64_t wanted_buckets, Value value, const char *function)
        : buckets_(1, function), ordered_(function), value_(value), function_(function),
          color_(allocArray<char>(static_cast<std::size_t>(nelems), function)),
          limit_(ringSize(std::clamp<std::int64_t>(4 * std::int64_t{nelems}, std::int64_t{1} << 16, kMaxBuckets))),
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
            const RadixQueue<std::int64_t>::Entry e = ordered_.front();
            ordered_.pop();
            if (live(e.elem, e.value())) return take(e.elem, e.value());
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
    RadixQueue<std::int64_t> ordered_;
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

// What a HeapQueue keeps of each value beside its slot (see below): the value itself,
template <typename Value>
struct CopiedKeys {
    using Key = Value;
    static Key narrow(Value v) { return v; }
};
// or, for double values that are floats or DBL_MAX, a float (DBL_MAX becomes infinity).
struct FloatOrMaxKeys {
    using Key = float;
    static float narrow(double v) { return v > FLT_MAX ? HUGE_VALF : static_cast<float>(v); }
};

// The library's binary heap (vekFHeap or vekDHeap, over the caller's value array) as the queue of
// the forest loop, for real-valued path costs: minimum or maximum first, as the heap's removal
// policy says. A queued element whose value improved is moved up in place rather than taken out
// and queued again, as the heap's own users do, so an operator with this queue declares
// kRequeue false, and its elements leave in exactly the order of a loop over the public heap
// functions (heap.hpp): the same slots, the same moves, the same ties.
//
// While it runs the queue keeps each slot's element beside a copy of its value, so that a sift
// reads one place per level instead of the slot, the element's value somewhere in the image and
// its position; the record's colours, positions and `last` stay current throughout (callers read
// colours, and a removal reads positions), its slot array is written back when the queue goes.
//
// `Keys` says what those copies are (CopiedKeys: the values themselves). A forest whose values all
// convert to a narrower type without changing their order or their ties may keep narrower copies
// (FloatOrMaxKeys): the slots shrink, more levels of the heap stay in each cache level, and the
// elements still move exactly as over the values themselves.
template <typename Heap, typename Keys = CopiedKeys<HeapValue<Heap>>>
class HeapQueue {
  public:
    using Value = HeapValue<Heap>;
    using Key = typename Keys::Key;

    HeapQueue(Heap *H, const char *function)
        : H_(H), store_(allocUninitializedArray<Slot>(static_cast<std::size_t>(H->n > 0 ? H->n : 1) + kGroupSlots, function)),
          slot_(alignedSlots(store_.get())), high_(H->last) {
        preferHugePages(slot_, sizeof(Slot) * static_cast<std::size_t>(H->n > 0 ? H->n : 1));
        for (int i = 0; i <= H->last; i++) slot_[i] = Slot{keyOf(H->value[H->node[i]]), H->node[i]};
    }
    HeapQueue(const HeapQueue &) = delete;
    HeapQueue &operator=(const HeapQueue &) = delete;
    ~HeapQueue() {
        for (int i = 0; i <= H_->last; i++) H_->node[i] = slot_[i].elem;
        for (int i = std::max(H_->last + 1, 0); i <= high_ && i < H_->n; i++) H_->node[i] = VEK_NIL;
    }

    int pop() {
        if (H_->last < 0) return VEK_NIL;
        return minFirst() ? popRoot(BeatsMin{}) : popRoot(BeatsMax{});
    }
    // Queues p, whose value the array must already hold: inserted, or, when already queued, moved
    // up if its value improved and down if it worsened (a forest that re-offers a subtree through
    // its predecessors may raise a value), as the public GoUp and GoDown would move it.
    template <typename V>
    void insert(int p, V) {
        if (H_->color[p] == VEK_GRAY) {
            const int i = H_->pos[p];
            const Key old = slot_[i].key;
            slot_[i].key = keyOf(H_->value[p]);
            if (minFirst()) {
                BeatsMin{}(old, slot_[i].key) ? goDown(i, BeatsMin{}) : goUp(i, BeatsMin{});
            } else {
                BeatsMax{}(old, slot_[i].key) ? goDown(i, BeatsMax{}) : goUp(i, BeatsMax{});
            }
            return;
        }
        if (H_->last + 1 >= H_->n) {
            vekWarning("%s", HeapNames<Heap>::insert, HeapNames<Heap>::full);
            return;
        }
        const int i = ++H_->last;
        high_ = std::max(high_, i);
        slot_[i] = Slot{keyOf(H_->value[p]), p};
        H_->color[p] = VEK_GRAY;
        H_->pos[p] = i;
        minFirst() ? goUp(i, BeatsMin{}) : goUp(i, BeatsMax{});
    }
    // Queues the elements 0 .. count - 1 (at most the heap's size) of an empty heap in index order,
    // as that many insertions would: each placed in the next slot and moved up past the parents it
    // beats, which are all in earlier slots, so nothing else differs.
    void insertAll(int count) {
        for (int i = 0; i < count; i++) {
            slot_[i] = Slot{keyOf(H_->value[i]), i};
            H_->color[i] = VEK_GRAY;
            H_->pos[i] = i;
            if (i > 0) minFirst() ? goUp(i, BeatsMin{}) : goUp(i, BeatsMax{});
        }
        H_->last = count - 1;
        high_ = std::max(high_, count - 1);
    }
    auto valueOf(int p) const { return H_->value[p]; }
    // The child of the root of lower value, which is most often the next to leave.
    int upcoming(int) const {
        if (H_->last < 2) return H_->last == 1 ? slot_[1].elem : VEK_NIL;
        return slot_[2].key < slot_[1].key ? slot_[2].elem : slot_[1].elem;
    }
    char color(int p) const { return H_->color[p]; }
    const char *colors() const { return H_->color; }
    // An element out of the heap (taken out, or already out of it in this run) becomes new to it.
    void whiten(int p) {
        if (H_->color[p] == VEK_GRAY) {
            takeOut(p);
        } else {
            H_->color[p] = VEK_WHITE;
        }
    }
    // Takes a queued element out, as the heap's removal of a given element does: carried to the
    // root whatever its value, then removed.
    void takeOut(int p) {
        if (p < 0 || p >= H_->n || H_->pos[p] == VEK_NIL) vekError("Element is not in the Heap", HeapNames<Heap>::removeElem);
        int i = H_->pos[p];
        while (i > 0) {
            const int parent = (i - 1) / 2;
            place(i, slot_[parent]);
            i = parent;
        }
        place(0, Slot{slot_[0].key, p});
        minFirst() ? popRoot(BeatsMin{}) : popRoot(BeatsMax{});
        H_->color[p] = VEK_WHITE;
    }

  private:
    struct Slot {
        Key key;
        int elem;
    };
    static Key keyOf(Value v) { return Keys::narrow(v); }
    bool minFirst() const { return H_->removal_policy == VEK_REMOVE_MIN; }
    void place(int i, Slot s) {
        slot_[i] = s;
        H_->pos[s.elem] = i;
    }
    template <typename Beats>
    void goUp(int i, Beats beats) {
        const Slot x = slot_[i];
        while (i > 0) {
            const int parent = (i - 1) / 2;
            if (!beats(x.key, slot_[parent].key)) break;
            place(i, slot_[parent]);
            i = parent;
        }
        place(i, x);
    }
    // The best of the element and its children moves up; on a tie the left child, and a child
    // equal to the element stays below it.
    template <typename Beats>
    void goDown(int i, Beats beats) {
        const int last = H_->last;
        const Slot x = slot_[i];
        for (;;) {
            const int l = 2 * i + 1;
            if (l > last) break;
            // The slots a level further down are read next, far from these in a large heap; the
            // four grandchildren share one cache line.
            prefetchElement(slot_, 2 * static_cast<std::ptrdiff_t>(l) + 1);
            int c = i;
            Key vc = x.key;
            if (beats(slot_[l].key, vc)) {
                c = l;
                vc = slot_[l].key;
            }
            if (l + 1 <= last && beats(slot_[l + 1].key, vc)) c = l + 1;
            if (c == i) break;
            place(i, slot_[c]);
            i = c;
        }
        place(i, x);
    }
    template <typename Beats>
    int popRoot(Beats beats) {
        const int p = slot_[0].elem;
        const int last = H_->last--;
        if (last > 0) {
            place(0, slot_[last]);
            goDown(0, beats);
        }
        H_->pos[p] = VEK_NIL;
        H_->color[p] = VEK_BLACK;
        return p;
    }

    // Slot 1 starts at the second of the four slots of an aligned group, so that the two children
    // of a slot (2i + 1, 2i + 2) always share a group and its four grandchildren (4i + 3 .. 4i + 6)
    // fill one: with a group no larger than a cache line, a sift waits for one line per level and
    // fetches the next level with one prefetch.
    static constexpr std::size_t kGroup = 4 * sizeof(Slot);
    static constexpr int kGroupSlots = 4;
    static Slot *alignedSlots(Slot *store) {
        static_assert(kGroup <= 64, "four slots fit in a cache line");
        Slot *s = store;
        while (reinterpret_cast<std::uintptr_t>(s) % kGroup != sizeof(Slot)) s++;
        return s;
    }

    Heap *H_;
    Buffer<Slot> store_;
    Slot *slot_; // inside store_, aligned as above
    int high_;   // the highest slot used, for the write-back
};

// The library's heap used directly through its public order (values read from its array), for the
// operations on a kept forest between its runs (removals, new seeds) with the queue interface of
// HeapQueue: the same moves as HeapQueue's.
template <typename Heap>
struct PlainHeap {
    Heap *H;
    char color(int p) const { return H->color[p]; }
    void takeOut(int p) { heapRemoveElem(H, p); }
    void whiten(int p) {
        if (H->color[p] == VEK_GRAY) {
            takeOut(p);
        } else {
            H->color[p] = VEK_WHITE;
        }
    }
    // Inserted, or moved up when queued already (a value that improved or stayed).
    template <typename V>
    void insert(int p, V) {
        if (H->color[p] == VEK_GRAY) {
            heapGoUp(H, H->pos[p]);
        } else {
            heapInsert(H, p);
        }
    }
};
template <typename Heap>
PlainHeap(Heap *) -> PlainHeap<Heap>;

} // namespace vek::detail::forest
