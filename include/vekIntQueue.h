/* A circular first-in first-out queue of arbitrary integers (no colours).
 *
 * Slots wrap modulo max_size. A full or empty queue is reported with a warning. Not shared between
 * threads. */
#ifndef VEK_INT_QUEUE_H
#define VEK_INT_QUEUE_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

typedef struct vekIntQueue {
    int first;    /* slot of the front value */
    int last;     /* next free slot */
    int *val;     /* max_size slots */
    int n;        /* number of queued values */
    int max_size; /* capacity */
} vekIntQueue;

/* An empty queue of capacity max_size; the caller releases it with vekDestroyIntQueue. */
VEK_API vekIntQueue *vekCreateIntQueue(int max_size);
/* Frees the queue and sets *Q to null; a null address or pointer is ignored. */
VEK_API void vekDestroyIntQueue(vekIntQueue **Q);
VEK_API bool vekIsIntQueueEmpty(vekIntQueue *Q);
VEK_API bool vekIsIntQueueFull(vekIntQueue *Q);
/* Appends value; false with the warning "Queue is Full: size: <n>" when full. */
VEK_API bool vekInsertIntQueue(vekIntQueue *Q, int value);
/* Removes the front value into *value; false with the warning "Queue is Empty" when empty, *value
 * untouched. */
VEK_API bool vekRemoveIntQueue(vekIntQueue *Q, int *value);
/* Prints "[slot] = value" for each queued value from the front, then an empty line; nothing for an
 * empty queue. */
VEK_API void vekPrintIntQueue(vekIntQueue *Q);

VEK_END_DECLS

#endif
