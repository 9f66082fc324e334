// The order of the library's bucket queue without the buckets, for value ranges that would need
// more of them than memory should hold (basins reaching 1e9, squared distances across a wide
// image). A binary heap of entries ranked exactly as the bucket queue hands elements out: finite
// values first, the least (or, under maximum-first removal, the greatest) first; INT_MIN and
// INT_MAX after all of them, as in the queue's extra bucket; among equal ranks the earliest
// insertion first, or the latest under the last-in-first-out tie-break. Entries are never moved
// or removed early: their owner recognises a superseded one by its ticket when it comes up.
#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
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

// Unsigned keys in the order of the values a RadixQueue takes, and back: 64-bit integers, and
// floats other than NaN (-0 is filed as +0, which it equals).
template <typename V>
struct RadixKey;
template <>
struct RadixKey<std::int64_t> {
    using Key = std::uint64_t;
    static Key of(std::int64_t v) { return static_cast<Key>(v) ^ (Key{1} << 63); }
    static std::int64_t value(Key k) { return static_cast<std::int64_t>(k ^ (Key{1} << 63)); }
};
template <>
struct RadixKey<float> {
    using Key = std::uint32_t;
    static Key of(float v) {
        const auto u = std::bit_cast<Key>(v + 0.0f);
        return (u >> 31) != 0 ? ~u : u | 0x80000000u;
    }
    static float value(Key k) { return std::bit_cast<float>((k >> 31) != 0 ? k ^ 0x80000000u : ~k); }
};

// The same order, first in first out among equal values, for 64-bit values of any range and for
// floats, in a forest whose values leave in increasing order (as path costs do, but for a root that
// resets its own): a radix heap of first-in first-out lists, where OrderedQueue is a binary heap
// for int values under any removal policy and tie-break, indifferent to the order of insertions.
// Each entry moves a few times instead of sifting through the heap at every removal, about twice as
// fast on the delineation of a 16-bit image. Keys are read in hexadecimal digits: relative to the
// key `last` that left last, list 1 + 16 i + v holds the entries whose key first differs from it
// in digit i and has v there (list 0: those equal to it), so the lists run in key order and an
// entry moves down at most once per digit. A value below `last` files every entry again relative
// to it. Entries of equal value always share a list, in the order they came, which is the
// first-in first-out order (a last-in first-out queue would take list 0 from its back). Entries
// that went stale are the caller's to skip.
template <typename V>
class RadixQueue {
    using Key = typename RadixKey<V>::Key;

  public:
    // Entries keep the key, which every move reads, and give the value back on demand.
    struct Entry {
        Key key;
        int elem;
        V value() const { return RadixKey<V>::value(key); }
    };

    explicit RadixQueue(const char *function) : function_(function) {}
    RadixQueue(const RadixQueue &) = delete;
    RadixQueue &operator=(const RadixQueue &) = delete;
    ~RadixQueue() {
        for (List &l : list_) std::free(l.data);
    }

    bool empty() const { return count_ == 0; }
    std::int64_t size() const { return count_; }

    void push(V value, int elem) {
        const Key key = keyOf(value);
        if (count_ == 0) {
            last_ = key;
        } else if (key < last_) {
            refile(key);
        }
        append(listOf(key), Entry{key, elem});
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
    // The element `distance` places after the front, or the last one in line for it when fewer
    // are; VEK_NIL when none but the front is.
    int peekUpTo(int distance) const {
        const List &l = list_[0];
        if (l.size - l.head < 2) return VEK_NIL;
        const std::size_t i = std::min(l.head + static_cast<std::size_t>(distance), l.size - 1);
        return l.data[i].elem;
    }

  private:
    static constexpr int kBits = 8 * static_cast<int>(sizeof(Key));
    static constexpr int kLists = 1 + 4 * kBits; // 16 per hexadecimal digit
    static constexpr int kWords = (kLists + 63) / 64;
    static constexpr std::size_t kKeptCapacity = std::size_t{1} << 16; // entries
    struct List {
        Entry *data = nullptr;
        std::size_t head = 0, size = 0, capacity = 0;
    };

    static Key keyOf(V v) { return RadixKey<V>::of(v); }
    int listOf(Key key) const {
        const Key x = key ^ last_;
        if (x == 0) return 0;
        const int digit = (kBits - 1 - std::countl_zero(x)) / 4;
        return 1 + 16 * digit + static_cast<int>((key >> (4 * digit)) & 15);
    }
    void append(int b, const Entry &e) {
        List &l = list_[b];
        filled_[b / 64] |= std::uint64_t{1} << (b % 64);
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
        int w = 0;
        std::uint64_t bits = filled_[0] & ~std::uint64_t{1}; // list 0's bit is never cleared
        while (bits == 0) bits = filled_[++w];
        const int b = 64 * w + std::countr_zero(bits);
        filled_[w] &= ~(std::uint64_t{1} << (b % 64));
        List &from = list_[b];
        Key least = from.data[from.head].key;
        for (std::size_t i = from.head + 1; i < from.size; i++) least = std::min(least, from.data[i].key);
        last_ = least;
        for (std::size_t i = from.head; i < from.size; i++) append(listOf(from.data[i].key), from.data[i]);
        from.head = from.size = 0;
        // Each list is largest at its own time: keeping every list's largest buffer would hold
        // several times the entries ever queued at once. A large emptied one goes back.
        if (from.capacity > kKeptCapacity) {
            std::free(from.data);
            from.data = nullptr;
            from.capacity = 0;
        }
    }
    // Files every entry again relative to a new, lower `last`, list by list in order, so that equal
    // values keep their order.
    void refile(Key key) {
        Buffer<Entry> all(allocUninitializedArray<Entry>(static_cast<std::size_t>(count_), function_));
        std::size_t n = 0;
        for (List &l : list_) {
            for (std::size_t i = l.head; i < l.size; i++) all[n++] = l.data[i];
            l.head = l.size = 0;
        }
        std::fill_n(filled_, kWords, std::uint64_t{0});
        last_ = key;
        for (std::size_t i = 0; i < n; i++) append(listOf(all[i].key), all[i]);
    }

    const char *function_;
    List list_[kLists];
    std::uint64_t filled_[kWords] = {}; // the lists that may hold entries (list 0's bit aside: exactly those)
    Key last_ = 0;
    std::int64_t count_ = 0;
};

} // namespace vek::detail::forest
