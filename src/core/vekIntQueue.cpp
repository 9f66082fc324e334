/*
 * A fixed-capacity first-in, first-out queue of ints kept in a ring: insertion writes at last,
 * removal reads at first, and both indices wrap at max_size. The count n tells full from empty,
 * since first equals last in both cases.
 */
#include "vekIntQueue.h"

#include <cstdio>
#include <cstdlib>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "vekDialog.h"
#include "vekMemory.h"

using vek::detail::requireArg;

extern "C" {

vekIntQueue *vekCreateIntQueue(int max_size) {
    vekIntQueue *Q = vek::detail::allocArray<vekIntQueue>(1, "vekCreateIntQueue");
    Q->val = vekAllocIntArray(max_size < 0 ? SIZE_MAX : static_cast<std::size_t>(max_size));
    Q->first = Q->last = Q->n = 0;
    Q->max_size = max_size;
    return Q;
}

void vekDestroyIntQueue(vekIntQueue **Q) {
    if (Q == nullptr || *Q == nullptr) return;
    std::free((*Q)->val);
    std::free(*Q);
    *Q = nullptr;
}

bool vekIsIntQueueEmpty(vekIntQueue *Q) {
    requireArg(Q, "Queue", "vekIsIntQueueEmpty");
    return Q->n == 0;
}

bool vekIsIntQueueFull(vekIntQueue *Q) {
    requireArg(Q, "Queue", "vekIsIntQueueFull");
    return Q->n == Q->max_size;
}

bool vekInsertIntQueue(vekIntQueue *Q, int value) {
    requireArg(Q, "Queue", "vekInsertIntQueue");
    // Returning here also keeps a queue of capacity zero from reaching the modulo below.
    if (Q->n >= Q->max_size) {
        vekWarning("Queue is Full: size: %d\n", "vekInsertIntQueue", Q->n);
        return false;
    }
    Q->val[Q->last] = value;
    Q->n++;
    // With max_size = 3, three insertions take last through 1 and 2 back to 0.
    Q->last = (Q->last + 1) % Q->max_size;
    return true;
}

bool vekRemoveIntQueue(vekIntQueue *Q, int *value) {
    requireArg(Q, "Queue", "vekRemoveIntQueue");
    // On an empty queue *value is left unwritten, so callers must check the result.
    if (Q->n == 0) {
        vekWarning("Queue is Empty", "vekRemoveIntQueue");
        return false;
    }
    *value = Q->val[Q->first];
    Q->n--;
    Q->first = (Q->first + 1) % Q->max_size;
    return true;
}

void vekPrintIntQueue(vekIntQueue *Q) {
    requireArg(Q, "Queue", "vekPrintIntQueue");
    if (Q->n == 0) return;
    // Prints oldest first, labelled by array slot: first = 2 and n = 2 in a ring of 3 show slots
    // 2, then 0.
    for (int i = 0, slot = Q->first; i < Q->n; i++, slot = (slot + 1) % Q->max_size) {
        std::printf("[%d] = %d\n", slot, Q->val[slot]);
    }
    std::printf("\n");
}

} // extern "C"
