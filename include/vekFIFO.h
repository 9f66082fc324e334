/* A non-circular first-in first-out queue of element indices with a colour per element, for
 * breadth-first traversals.
 *
 * The elements are 0 to n - 1. `first` and `last` only grow until a reset: the queue is empty when
 * first equals last and full when last equals n, so at most n insertions fit between two resets
 * whatever was removed. A full or empty queue is reported with a warning. Colour constants:
 * vekGQueue.h. Not shared between threads. */
#ifndef VEK_FIFO_H
#define VEK_FIFO_H

#include "vekDefs.h"
#include "vekGQueue.h"

VEK_BEGIN_DECLS

typedef struct vekFIFO {
    int *node;   /* queued elements in arrival order */
    int n;       /* capacity */
    int first;   /* slot of the front element */
    int last;    /* next free slot */
    char *color; /* colour of each element */
} vekFIFO;

/* An empty FIFO of capacity n, every element VEK_WHITE; the caller releases it with vekDestroyFIFO. */
VEK_API vekFIFO *vekCreateFIFO(int n);
/* Frees the FIFO and sets *F to null; a null address or pointer is ignored. */
VEK_API void vekDestroyFIFO(vekFIFO **F);
VEK_API bool vekEmptyFIFO(vekFIFO *F);
VEK_API bool vekFullFIFO(vekFIFO *F);
/* Appends element p and colours it VEK_GRAY; false with the warning "FIFO is full" when full. */
VEK_API bool vekInsertFIFO(vekFIFO *F, int p);
/* Removes the front element, colours it VEK_BLACK and returns it; VEK_NIL with the warning
 * "FIFO is empty" when empty. */
VEK_API int vekRemoveFIFO(vekFIFO *F);
/* Empties the FIFO, making all its slots usable again, and whitens every element. */
VEK_API void vekResetFIFO(vekFIFO *F);
/* The colour of element p. */
VEK_API char vekColorFIFO(vekFIFO *F, int p);

VEK_END_DECLS

#endif
