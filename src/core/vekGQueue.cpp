/*
 * Keeps elements in buckets chosen by integer value, each bucket being a doubly linked list
 * threaded through one node array by element index. The first and last arrays hold the ends of the
 * lists, with one extra slot after the nbuckets regular ones. Insertion and removal are handed to
 * shared helpers once the pointer is checked, while growth builds a new queue, moves the lists
 * across and frees the old one. The value data stays the caller's and is not freed here.
 */
#include "vekGQueue.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detail/checks.hpp"
#include "core/detail/gqueue.hpp"
#include "core/detail/memory.hpp"
#include "vekDialog.h"

namespace vek::detail {

namespace {

constexpr const char *kCreateName = "vekCreateGQueue";

// The range starts inverted, minimum above maximum, to mark that no value is held. The fill covers
// nbuckets + 1 slots because the extra one also holds a list; tiebreak and removal policy are left
// as they are.
void resetBuckets(vekGQueue *Q) {
    Q->minvalue = INT_MAX;
    Q->maxvalue = INT_MIN;
    std::fill_n(Q->first, static_cast<std::size_t>(Q->nbuckets) + 1, VEK_NIL);
    std::fill_n(Q->last, static_cast<std::size_t>(Q->nbuckets) + 1, VEK_NIL);
}

inline void resetNode(vekGQNode &node) {
    node.next = VEK_NIL;
    node.prev = VEK_NIL;
    node.color = VEK_WHITE;
}

// Array lengths from int counts; a negative count becomes an impossible size, so the allocation
// fails with the library's message instead of wrapping to a small buffer.
std::size_t countOf(long long n) { return n < 0 ? SIZE_MAX : static_cast<std::size_t>(n); }

// A queue with empty buckets; the nodes are reset only when asked (growth overwrites them).
vekGQueue *makeQueue(int nbuckets, int nelems, void *value_data, vekGQueueValueFun value_function,
                     bool reset_nodes) {
    vekGQueue *Q = allocArray<vekGQueue>(1, kCreateName);
    // Widening before the addition matters: growForSpan may pass nbuckets = INT_MAX, and adding
    // one in int would overflow.
    Q->first = allocArray<int>(countOf(static_cast<long long>(nbuckets) + 1), kCreateName);
    Q->last = allocArray<int>(countOf(static_cast<long long>(nbuckets) + 1), kCreateName);
    Q->nbuckets = nbuckets;
    Q->elem = allocArray<vekGQNode>(countOf(nelems), kCreateName);
    Q->nelems = nelems;
    Q->value = nullptr;
    Q->value_data = value_data;
    Q->value_function = value_function;
    resetBuckets(Q);
    if (reset_nodes) {
        for (int p = 0; p < nelems; p++) resetNode(Q->elem[p]);
    }
    Q->tiebreak = VEK_TIEBREAK_FIFO;
    Q->removal_policy = VEK_REMOVE_MIN;
    return Q;
}

} // namespace

int gqueueDefaultValue(vekGQueue *Q, int p) { return static_cast<const int *>(Q->value_data)[p]; }

void gqueueEmptyFatal() { vekError("vekGQueue is empty\n", "vekRemoveGQueue"); }

// Sizes the new queue at twice the span plus one: lo = 10 and hi = 265 give 2 * 255 + 1 = 511
// buckets. The 64-bit arithmetic lets the check see a result too large for int; a span of
// 1073741823 gives exactly INT_MAX and still passes.
vekGQueue *growForSpan(vekGQueue **Qp, std::int64_t lo, std::int64_t hi) {
    const std::int64_t nbuckets = 2 * (hi - lo) + 1;
    if (nbuckets > INT_MAX) {
        vekError("Cannot allocate memory space", kCreateName);
    }
    vekGQueue *Q = vekGrowGQueue(Qp, static_cast<int>(nbuckets));
    *Qp = Q;
    std::fputs("Warning: Doubling queue size\n", stdout);
    return Q;
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekGQueue *vekCreateGQueue(int nbuckets, int nelems, int *value) {
    vekGQueue *Q = makeQueue(nbuckets, nelems, value, &gqueueDefaultValue, true);
    Q->value = value;
    return Q;
}

vekGQueue *vekCreateGQueueWithCostFunction(int nbuckets, int nelems, void *value_data,
                                           vekGQueueValueFun value_function) {
    return makeQueue(nbuckets, nelems, value_data, value_function, true);
}

void vekResetGQueue(vekGQueue *Q) {
    requireArg(Q, "Queue", "vekResetGQueue");
    resetBuckets(Q);
    for (int p = 0; p < Q->nelems; p++) resetNode(Q->elem[p]);
}

// Clears all buckets but only the listed nodes, so the list must name each element used since the
// last reset; one left out keeps its old links and color. Duplicates do no harm.
void vekResetGQueueForVoxelList(vekGQueue *Q, const int *voxels, int n) {
    requireArg(Q, "Queue", "vekResetGQueueForVoxelList");
    resetBuckets(Q);
    for (int i = 0; i < n; i++) resetNode(Q->elem[voxels[i]]);
}

void vekInsertGQueue(vekGQueue **Q, int p) {
    requireArg(Q, "Queue Reference", "vekInsertGQueue");
    gqueueInsert(Q, p, QueueValue{});
}

int vekRemoveGQueue(vekGQueue *Q) {
    requireArg(Q, "Queue", "vekRemoveGQueue");
    return gqueueRemove(Q, QueueValue{});
}

void vekRemoveGQueueElem(vekGQueue *Q, int p) {
    requireArg(Q, "Queue", "vekRemoveGQueueElem");
    gqueueRemoveElem(Q, p, QueueValue{});
}

bool vekEmptyGQueue(vekGQueue *Q) {
    requireArg(Q, "Queue", "vekEmptyGQueue");
    return gqueueIsEmpty(Q);
}

// The old queue is freed and *Qp becomes null, so the caller must store the returned pointer, as
// growForSpan does, and drop other copies of the old one.
vekGQueue *vekGrowGQueue(vekGQueue **Qp, int nbuckets) {
    requireArg(Qp, "Queue Reference", "vekGrowGQueue");
    vekGQueue *old = *Qp;
    vekGQueue *Q = makeQueue(nbuckets, old->nelems, old->value_data, old->value_function, false);
    // The value array stays with the queue: a grown queue is still the one made over it.
    Q->value = old->value;
    Q->minvalue = old->minvalue;
    Q->maxvalue = old->maxvalue;
    Q->tiebreak = old->tiebreak;
    Q->removal_policy = old->removal_policy;
    // Each old bucket holds one value, and distinct values of the span land in distinct new
    // buckets, so whole lists move unchanged.
    const QueueValue value;
    for (int i = 0; i < old->nbuckets; i++) {
        // An empty bucket has no head element whose value could pick a new bucket.
        if (old->first[i] == VEK_NIL) continue;
        const int b = bucketOf(Q, value(Q, old->first[i]));
        Q->first[b] = old->first[i];
        Q->last[b] = old->last[i];
    }
    Q->first[nbuckets] = old->first[old->nbuckets];
    Q->last[nbuckets] = old->last[old->nbuckets];
    if (old->nelems > 0) {
        // Links are element indices, not addresses, so a byte copy keeps them valid. It also fills
        // the nodes that makeQueue was told not to reset.
        std::memcpy(Q->elem, old->elem, sizeof(vekGQNode) * static_cast<std::size_t>(old->nelems));
    }
    vekDestroyGQueue(Qp);
    return Q;
}

void vekDestroyGQueue(vekGQueue **Q) {
    if (Q == nullptr || *Q == nullptr) return;
    std::free((*Q)->first);
    std::free((*Q)->last);
    std::free((*Q)->elem);
    std::free(*Q);
    *Q = nullptr;
}

} // extern "C"
