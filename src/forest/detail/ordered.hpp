// The order of the library's bucket queue without the buckets, for value ranges that would need
// more of them than memory should hold (basins reaching 1e9, squared distances across a wide
// image). A binary heap of entries ranked exactly as the bucket queue hands elements out: finite
// values first, the least (or, under maximum-first removal, the greatest) first; INT_MIN and
// INT_MAX after all of them, as in the queue's extra bucket; among equal ranks the earliest
// insertion first, or the latest under the last-in-first-out tie-break. Entries are never moved
// or removed early: their owner recognises a superseded one by its ticket when it comes up.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/detail/fatal.hpp"
#include "vekGQueue.h"

namespace vek::detail::forest {

// Value ranges needing more buckets than this run on the ordered queue.
inline constexpr std::int64_t kMaxBuckets = std::int64_t{1} << 24;

class OrderedQueue {
  public:
    struct Entry {
        std::uint64_t rank;  // the value's place in the removal order
        std::uint64_t order; // the insertion's place among equal ranks
        int elem;
        int value;
        std::uint64_t ticket; // the insertion's number, for the owner's staleness check
    };

    OrderedQueue(char removal, char tiebreak, const char *function)
        : maxFirst_(removal == VEK_REMOVE_MAX), lifo_(tiebreak == VEK_TIEBREAK_LIFO), function_(function) {}
    OrderedQueue(const OrderedQueue &) = delete;
    OrderedQueue &operator=(const OrderedQueue &) = delete;
    ~OrderedQueue() { std::free(heap_); }

    // The removal order of an empty queue.
    void setOrder(char removal, char tiebreak) {
        maxFirst_ = removal == VEK_REMOVE_MAX;
        lifo_ = tiebreak == VEK_TIEBREAK_LIFO;
    }
    bool empty() const { return size_ == 0; }
    const Entry &top() const { return heap_[0]; }
    // Queues p with value v behind (or, LIFO, ahead of) everything of its rank; returns its ticket.
    std::uint64_t push(int p, int v) {
        const std::uint64_t ticket = next_++;
        pushEntry(Entry{rankOf(v), lifo_ ? ~ticket : ticket, p, v, ticket});
        return ticket;
    }
    void pop() {
        const Entry last = heap_[--size_];
        std::size_t i = 0;
        for (;;) {
            std::size_t c = 2 * i + 1;
            if (c >= size_) break;
            if (c + 1 < size_ && before(heap_[c + 1], heap_[c])) c++;
            if (!before(heap_[c], last)) break;
            heap_[i] = heap_[c];
            i = c;
        }
        if (size_ > 0) heap_[i] = last;
    }
    void clear() { size_ = 0; }

  private:
    std::uint64_t rankOf(int v) const {
        if (v == INT_MAX || v == INT_MIN) return std::uint64_t{1} << 32;
        const std::uint32_t up = static_cast<std::uint32_t>(v) ^ 0x80000000u; // order-preserving
        return maxFirst_ ? ~up & 0xFFFFFFFFu : up;
    }
    static bool before(const Entry &a, const Entry &b) {
        return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
    }
    void pushEntry(const Entry &e) {
        if (size_ == capacity_) grow();
        std::size_t i = size_++;
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!before(e, heap_[parent])) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = e;
    }
    void grow() {
        const std::size_t capacity = capacity_ == 0 ? 1024 : 2 * capacity_;
        auto *heap = static_cast<Entry *>(std::realloc(heap_, capacity * sizeof(Entry)));
        if (heap == nullptr) fatal(function_, "Cannot allocate memory space");
        heap_ = heap;
        capacity_ = capacity;
    }

    bool maxFirst_, lifo_;
    const char *function_;
    Entry *heap_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    std::uint64_t next_ = 0;
};

} // namespace vek::detail::forest
