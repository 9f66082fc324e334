/* Bucket priority queue: the queue of every image-forest transform.
 *
 * The queue orders a fixed set of elements, identified by the indices 0 to nelems - 1, by integer
 * values that it does not store: it reads them on demand from the caller's value array or through
 * a value function. Elements of equal value share a bucket (a doubly linked list through one node
 * per element); a value v is filed at v modulo nbuckets, so the values present must span fewer
 * values than there are buckets. An insertion that widens the span beyond that grows the queue
 * and writes "Warning: Doubling queue size" on standard output. The values INT_MAX and INT_MIN go
 * to an extra bucket and leave after every other value, whatever the removal policy.
 *
 * Callers write `tiebreak` and `removal_policy` after creation and read `elem[p].color` to learn
 * whether p is queued (VEK_GRAY) or finished (VEK_BLACK). A queued element's value must not change:
 * take it out with vekRemoveGQueueElem, change the value, insert it again.
 *
 * The colour, nil and policy constants below are shared by the heaps, the FIFO and the LIFO.
 * A queue is used by one thread at a time. */
#ifndef VEK_GQUEUE_H
#define VEK_GQUEUE_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"

VEK_BEGIN_DECLS

/* Element colours. */
#define VEK_WHITE 0 /* never inserted since the last reset, or taken out by an element removal */
#define VEK_GRAY 1  /* in the container */
#define VEK_BLACK 2 /* removed as the best (or next) element */

/* Among elements of equal value, the earliest (FIFO) or the latest (LIFO) inserted leaves first. */
#define VEK_TIEBREAK_FIFO 0
#define VEK_TIEBREAK_LIFO 1

/* The element of minimum or of maximum value leaves first. */
#define VEK_REMOVE_MIN 0
#define VEK_REMOVE_MAX 1

typedef struct vekGQueue vekGQueue;

/* The current value of element p. Called several times per operation: it must be cheap and free of
 * side effects. */
typedef int (*vekGQueueValueFun)(vekGQueue *Q, int p);

/* One node per element: its neighbours in its bucket and its colour. */
typedef struct vekGQNode {
    int next;   /* following element of the same bucket, VEK_NIL at the tail */
    int prev;   /* preceding element, VEK_NIL at the head */
    char color; /* VEK_WHITE, VEK_GRAY or VEK_BLACK */
} vekGQNode;

struct vekGQueue {
    int *first;        /* nbuckets + 1 heads, VEK_NIL when a bucket is empty */
    int *last;         /* nbuckets + 1 tails, VEK_NIL when a bucket is empty */
    int nbuckets;      /* circular buckets; index nbuckets is the extra bucket for INT_MAX and INT_MIN */
    int minvalue;      /* smallest value considered present (INT_MAX when none) */
    int maxvalue;      /* largest value considered present (INT_MIN when none) */
    char tiebreak;     /* VEK_TIEBREAK_FIFO or VEK_TIEBREAK_LIFO */
    char removal_policy; /* VEK_REMOVE_MIN or VEK_REMOVE_MAX */
    vekGQNode *elem;   /* one node per element */
    int nelems;        /* number of elements */
    int *value;        /* the value array of vekCreateGQueue (not owned); null with a value function */
    void *value_data;  /* data handed to the value function (not owned) */
    vekGQueueValueFun value_function;
};

/* A queue of nbuckets (at least 1) buckets over nelems elements whose values are read from the
 * caller's array `value` (not copied, not owned; it must outlive the queue). Every element starts
 * VEK_WHITE; tiebreak and removal_policy start at 0 (FIFO, minimum first). The caller owns the
 * queue and releases it with vekDestroyGQueue. Fatal "Cannot allocate memory space" when memory
 * cannot be obtained. */
VEK_API vekGQueue *vekCreateGQueue(int nbuckets, int nelems, int *value);

/* As vekCreateGQueue, but values come from value_function applied to the queue and an element;
 * the function finds its data in `value_data` (not owned). `value` is null. */
VEK_API vekGQueue *vekCreateGQueueWithCostFunction(int nbuckets, int nelems, void *value_data,
                                                   vekGQueueValueFun value_function);

/* Empties the queue and whitens every element; tiebreak and removal_policy stay. */
VEK_API void vekResetGQueue(vekGQueue *Q);

/* Empties the queue but whitens only the n elements listed in `voxels` (those an operator touched
 * since the last reset); the other elements keep their nodes and colours. */
VEK_API void vekResetGQueueForVoxelList(vekGQueue *Q, const int *voxels, int n);

/* Inserts element p at the tail of the bucket of its current value and colours it VEK_GRAY. When
 * the span of the queued values reaches the bucket count, *Q is replaced by a queue of
 * 2 * span + 1 buckets (copies of *Q become stale) and the growth is announced on standard output.
 * Fatal "Cannot allocate memory space" (under vekCreateGQueue) when more than INT_MAX buckets would
 * be needed. Inserting an element that is already queued is the caller's fault. */
VEK_API void vekInsertGQueue(vekGQueue **Q, int p);

/* Removes the element of best value (minimum or maximum by removal_policy; by tiebreak among equal
 * values), colours it VEK_BLACK and returns it. Fatal "vekGQueue is empty" on an empty queue. */
VEK_API int vekRemoveGQueue(vekGQueue *Q);

/* Takes the queued (VEK_GRAY) element p out of the queue and whitens it. Its value must be the one
 * it had when it was inserted. */
VEK_API void vekRemoveGQueueElem(vekGQueue *Q, int p);

/* True when no bucket holds an element. Does not change the queue. */
VEK_API bool vekEmptyGQueue(vekGQueue *Q);

/* Returns a new queue of nbuckets buckets holding the same elements in the same order, with the
 * same values, bounds and policies; destroys *Q and sets it to null (the caller stores the result).
 * nbuckets must exceed the span of the queued values. */
VEK_API vekGQueue *vekGrowGQueue(vekGQueue **Q, int nbuckets);

/* Frees the queue and sets *Q to null; a null address or pointer is ignored. Never frees the value
 * array or the value data. */
VEK_API void vekDestroyGQueue(vekGQueue **Q);

VEK_END_DECLS

#endif
