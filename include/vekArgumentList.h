/* A doubly linked list of untyped argument values. Each node owns a byte copy of the value it
 * carries; the list owns its nodes.
 *
 * The fields are public: a caller links nodes by setting head, tail, the nodes' next and prev and
 * the count n, keeping them consistent (n nodes from head to tail). cursor and current are for
 * callers; no function here reads them. */
#ifndef VEK_ARGUMENT_LIST_H
#define VEK_ARGUMENT_LIST_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* Releases the data of a node. */
typedef void (*vekArgumentFreeFun)(void *data);

typedef struct vekArgumentNode {
    void *data;                      /* owned buffer with a copy of the value */
    size_t size;                     /* bytes of data */
    struct vekArgumentNode *next;
    struct vekArgumentNode *prev;
    vekArgumentFreeFun freeFunction; /* releases data; null: data is released with free() */
} vekArgumentNode;

typedef struct vekArgumentList {
    long n;                          /* number of nodes */
    vekArgumentNode *head;
    vekArgumentNode *tail;
    vekArgumentNode *cursor;         /* null at creation */
    int current;                     /* -1 at creation */
} vekArgumentList;

/* New empty list; released with vekDestroyArgumentList. */
VEK_API vekArgumentList *vekCreateArgumentList(void);

/* New node whose data is a new buffer holding a copy of the size bytes at value; freeFunction, next
 * and prev are null. Released with vekDestroyNodeArgumentList (or with its list). */
VEK_API vekArgumentNode *vekCreateArgumentNode(const void *value, size_t size);

/* New node whose data is a new zero-filled buffer of size bytes. */
VEK_API vekArgumentNode *vekCreateRawArgumentNode(size_t size);

/* Releases the node's data (with freeFunction when set, else free()) and the node. A null pointer
 * or node is accepted. *node is NOT set to null. */
VEK_API void vekDestroyNodeArgumentList(vekArgumentNode **node);

/* Releases every node from head to tail (a list closed into a ring is cut first), then the record.
 * A null pointer or list is accepted. *list is NOT set to null. */
VEK_API void vekDestroyArgumentList(vekArgumentList **list);

/* Releases every node, leaving an empty list (n 0, head and tail null). A null list is accepted. */
VEK_API void vekClearArgumentList(vekArgumentList *list);

VEK_END_DECLS

#endif
