/* A stack of element indices with a colour per element, for depth-first traversals.
 *
 * The elements are 0 to n - 1. A full or empty stack is reported with a warning. Colour constants:
 * vekGQueue.h. Not shared between threads. */
#ifndef VEK_LIFO_H
#define VEK_LIFO_H

#include "vekDefs.h"
#include "vekGQueue.h"

VEK_BEGIN_DECLS

typedef struct vekLIFO {
    int *node;   /* stacked elements, bottom first */
    char *color; /* colour of each element */
    int last;    /* slot of the top element, -1 when empty */
    int n;       /* capacity */
} vekLIFO;

/* An empty stack of capacity n, every element VEK_WHITE; the caller releases it with vekDestroyLIFO. */
VEK_API vekLIFO *vekCreateLIFO(int n);
/* Frees the stack and sets *L to null; a null address or pointer is ignored. */
VEK_API void vekDestroyLIFO(vekLIFO **L);
VEK_API bool vekEmptyLIFO(vekLIFO *L);
VEK_API bool vekFullLIFO(vekLIFO *L);
/* Pushes element p and colours it VEK_GRAY; false with the warning "LIFO is full" when full. */
VEK_API bool vekInsertLIFO(vekLIFO *L, int p);
/* Pops the top element, colours it VEK_BLACK and returns it; VEK_NIL with the warning
 * "LIFO is empty" when empty. */
VEK_API int vekRemoveLIFO(vekLIFO *L);
/* Empties the stack and whitens every element. */
VEK_API void vekResetLIFO(vekLIFO *L);

VEK_END_DECLS

#endif
