// Bucket-queue internals, inline so that the forest engines can run the queue without a call per
// operation. The public vekInsertGQueue / vekRemoveGQueue / vekRemoveGQueueElem are thin wrappers
// over these, so both paths keep exactly the same order, colours and bounds.
//
// A value accessor is any callable `int (const vekGQueue *Q, int p)`. QueueValue reads through the
// queue's value function (with a direct read for the default one); an engine that owns the value
// array may pass its own accessor, as long as it yields what the value function would.
#pragma once

#include <climits>
#include <cstdint>

#include "vekGQueue.h"

namespace vek::detail {

// The value function installed by vekCreateGQueue: element p of value_data as an int array.
int gqueueDefaultValue(vekGQueue *Q, int p);

// Non-negative remainder of a / n (n > 0). Forest operators size the queue to their value range,
// so the common case needs no division.
inline int bucketMod(int a, int n) {
    if (static_cast<unsigned>(a) < static_cast<unsigned>(n)) return a;
    const int r = a % n;
    return r < 0 ? r + n : r;
}

inline bool isExtremeValue(int v) { return v == INT_MAX || v == INT_MIN; }

// Circular bucket of a finite value. Under maximum-first removal the circle runs the other way,
// so that scanning upward meets decreasing values.
inline int circularBucket(const vekGQueue *Q, int v) {
    const int m = bucketMod(v, Q->nbuckets);
    return Q->removal_policy == VEK_REMOVE_MIN ? m : Q->nbuckets - 1 - m;
}

inline int bucketOf(const vekGQueue *Q, int v) {
    return isExtremeValue(v) ? Q->nbuckets : circularBucket(Q, v);
}

// The bucket where removal starts looking: that of the bound on the removal side.
inline int startBucket(const vekGQueue *Q) {
    return Q->removal_policy == VEK_REMOVE_MIN ? circularBucket(Q, Q->minvalue) : circularBucket(Q, Q->maxvalue);
}

struct QueueValue {
    int operator()(const vekGQueue *Q, int p) const {
        if (Q->value_function == &gqueueDefaultValue) return static_cast<const int *>(Q->value_data)[p];
        return Q->value_function(const_cast<vekGQueue *>(Q), p);
    }
};

// First non-empty bucket in [from, to), or -1. Empty buckets hold VEK_NIL (all bits set) and
// element indices are non-negative, so a block of buckets is empty exactly when the AND of its heads
// is VEK_NIL; this lets the scan over a sparse queue test eight buckets at a time.
inline int findNonEmptyBucket(const int *first, int from, int to) {
    int i = from;
    for (; i + 8 <= to; i += 8) {
        const int all = first[i] & first[i + 1] & first[i + 2] & first[i + 3] & first[i + 4] & first[i + 5] &
                        first[i + 6] & first[i + 7];
        if (all != VEK_NIL) break;
    }
    for (; i < to; i++) {
        if (first[i] != VEK_NIL) return i;
    }
    return -1;
}

// The bucket that removal takes from, starting at bucket s: s itself, the next non-empty circular
// bucket in removal order, or the extra bucket; -1 when every bucket is empty.
inline int bestBucketFrom(const vekGQueue *Q, int s) {
    if (Q->first[s] != VEK_NIL) return s;
    int b = findNonEmptyBucket(Q->first, s + 1, Q->nbuckets);
    if (b < 0) b = findNonEmptyBucket(Q->first, 0, s);
    if (b < 0 && Q->first[Q->nbuckets] != VEK_NIL) b = Q->nbuckets;
    return b;
}

// Cold path of insertion: replaces *Qp by a queue large enough for the bounds lo..hi (64-bit, so
// that no span overflows), announces it and returns the new queue.
vekGQueue *growForSpan(vekGQueue **Qp, std::int64_t lo, std::int64_t hi);

// Inserts p; with maxBuckets, an insertion that would grow the queue beyond that many buckets is
// not made and false is returned (the caller keeps its elements in order some other way).
template <typename Value>
inline bool gqueueInsert(vekGQueue **Qp, int p, Value value, std::int64_t maxBuckets = INT64_MAX) {
    vekGQueue *Q = *Qp;
    const int v = value(Q, p);
    int b;
    if (isExtremeValue(v)) {
        b = Q->nbuckets;
    } else {
        // A bound holding an extreme (left by an INT_MIN or INT_MAX element that went out last) is
        // no bound at all: reading it as one would make the span overflow.
        int lo = Q->minvalue == INT_MIN ? INT_MAX : Q->minvalue;
        int hi = Q->maxvalue == INT_MAX ? INT_MIN : Q->maxvalue;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        if (static_cast<std::int64_t>(hi) - lo >= Q->nbuckets) {
            if (2 * (static_cast<std::int64_t>(hi) - lo) + 1 > maxBuckets) return false;
            Q = growForSpan(Qp, lo, hi);
        }
        b = circularBucket(Q, v);
        Q->minvalue = lo;
        Q->maxvalue = hi;
    }
    vekGQNode *elem = Q->elem;
    const int tail = Q->last[b];
    if (tail == VEK_NIL) {
        Q->first[b] = p;
        elem[p].prev = VEK_NIL;
    } else {
        elem[tail].next = p;
        elem[p].prev = tail;
    }
    Q->last[b] = p;
    elem[p].next = VEK_NIL;
    elem[p].color = VEK_GRAY;
    return true;
}

// Reports the empty queue (fatal).
[[noreturn]] void gqueueEmptyFatal();

template <typename Value>
inline int gqueueRemove(vekGQueue *Q, Value value) {
    const int s = startBucket(Q);
    int b = s;
    if (Q->first[s] == VEK_NIL) {
        b = bestBucketFrom(Q, s);
        if (b < 0) gqueueEmptyFatal();
        const int head = value(Q, Q->first[b]);
        if (Q->removal_policy == VEK_REMOVE_MIN) {
            Q->minvalue = head;
        } else {
            Q->maxvalue = head;
        }
    }
    vekGQNode *elem = Q->elem;
    int p;
    if (Q->tiebreak == VEK_TIEBREAK_LIFO) {
        p = Q->last[b];
        const int prev = elem[p].prev;
        if (prev == VEK_NIL) {
            Q->first[b] = Q->last[b] = VEK_NIL;
        } else {
            Q->last[b] = prev;
            elem[prev].next = VEK_NIL;
        }
    } else {
        p = Q->first[b];
        const int next = elem[p].next;
        if (next == VEK_NIL) {
            Q->first[b] = Q->last[b] = VEK_NIL;
        } else {
            Q->first[b] = next;
            elem[next].prev = VEK_NIL;
        }
    }
    elem[p].color = VEK_BLACK;
    return p;
}

template <typename Value>
inline void gqueueRemoveElem(vekGQueue *Q, int p, Value value) {
    const int b = bucketOf(Q, value(Q, p));
    vekGQNode *elem = Q->elem;
    const int next = elem[p].next;
    if (Q->first[b] == p) {
        Q->first[b] = next;
        if (next == VEK_NIL) {
            Q->last[b] = VEK_NIL;
        } else {
            elem[next].prev = VEK_NIL;
        }
    } else {
        const int prev = elem[p].prev;
        elem[prev].next = next;
        if (next == VEK_NIL) {
            Q->last[b] = prev;
        } else {
            elem[next].prev = prev;
        }
    }
    elem[p].color = VEK_WHITE;
}

inline bool gqueueIsEmpty(const vekGQueue *Q) { return bestBucketFrom(Q, startBucket(Q)) < 0; }

} // namespace vek::detail
