/* Doubly linked lists of ints with a header that keeps the node count and both ends.
 *
 * vekCreateList returns an empty list owned by the caller and released by vekDestroyList. Giving a
 * null list to an insertion or removal is a fatal error. A list belongs to one thread at a time. */
#ifndef VEK_LIST_H
#define VEK_LIST_H

#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

#ifndef VEK_NIL
/* No element. */
#define VEK_NIL -1
#endif

typedef struct vekListNode {
    int elem;
    struct vekListNode *prev;
    struct vekListNode *next;
} vekListNode;

typedef struct vekList {
    int n;             /* number of nodes */
    vekListNode *head; /* null when empty */
    vekListNode *tail; /* null when empty */
} vekList;

/* A new empty list. */
VEK_API vekList *vekCreateList(void);

/* Frees the nodes and the header and sets *L to null; a null L or *L is ignored. */
VEK_API void vekDestroyList(vekList **L);

/* Whether L has no node. */
VEK_API bool vekIsEmptyList(const vekList *L);

/* Add a node holding elem at the head or at the tail. */
VEK_API void vekInsertListIntoHead(vekList *L, int elem);
VEK_API void vekInsertListIntoTail(vekList *L, int elem);

/* Remove the node at the head or at the tail and return its element; VEK_NIL when L is empty. */
VEK_API int vekRemoveListHead(vekList *L);
VEK_API int vekRemoveListTail(vekList *L);

/* Prints "Number of nodes: %d\n", then "%d " per element from head to tail, then a newline.
 * Nothing for a null list. */
VEK_API void vekPrintList(const vekList *L);

/* Prints "Number of nodes: %d\n", then "%d\n" per element from tail to head, then an empty line.
 * Nothing for a null list. */
VEK_API void vekPrintReversedList(const vekList *L);

/* A new vekIntArray of the elements from head to tail; released with vekDestroyIntArray. */
VEK_API vekIntArray *vekListToIntArray(const vekList *L);

/* A new list holding the array's elements in order. */
VEK_API vekList *vekIntArrayToList(const vekIntArray *array);

VEK_END_DECLS

#endif
