/* String lists: a doubly linked list of strings owned by the list.
 *
 * Directory listings, split strings, CSV headers and JSON paths travel as vekSList. Each node
 * owns its string, stored as an exact-length copy of what was inserted. A string removed from the
 * list passes to the caller, who releases it with free(). The list is not thread-safe. */
#ifndef VEK_SLIST_H
#define VEK_SLIST_H

#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

typedef struct vekSListNode {
    char *elem; /* owned by the node */
    struct vekSListNode *prev;
    struct vekSListNode *next;
} vekSListNode;

typedef struct vekSList {
    long n;             /* number of nodes */
    vekSListNode *head; /* null when empty */
    vekSListNode *tail; /* null when empty */
} vekSList;

/* A new empty list, owned by the caller; released with vekDestroySList. */
VEK_API vekSList *vekCreateSList(void);

/* Frees every node, its string and the list, and sets *SL to null. A null SL or *SL does nothing. */
VEK_API void vekDestroySList(vekSList **SL);

/* Appends an exact-length copy of elem at the head / at the tail of SL. A null SL or a null elem is
 * a fatal error. */
VEK_API void vekInsertSListIntoHead(vekSList *SL, const char *elem);
VEK_API void vekInsertSListIntoTail(vekSList *SL, const char *elem);

/* Unlinks the node at the head / at the tail and returns its string, now owned by the caller
 * (release it with free()); null when the list is empty. A null SL is a fatal error. */
VEK_API char *vekRemoveSListHead(vekSList *SL);
VEK_API char *vekRemoveSListTail(vekSList *SL);

/* Prints the node count, a "---" line, the strings from head to tail one per line and a "---"
 * line on standard output. A null list prints nothing. */
VEK_API void vekPrintSList(const vekSList *SL);

/* Prints the node count and the strings from tail to head one per line, then an empty line.
 * A null list prints nothing. */
VEK_API void vekPrintReversedSList(const vekSList *SL);

/* A new list holding copies of the strings of SL in the same order, owned by the caller; null
 * when SL is null. */
VEK_API vekSList *vekCopySList(const vekSList *SL);

/* A new vekStrArray of SL->n strings in head-to-tail order, owned by the caller (release it with
 * vekDestroyStrArray). Each string is copied into the array's own 2048-byte element buffer; a
 * string too long for it gets an exact-length buffer instead, so no text is cut. */
VEK_API vekStrArray *vekSListToStrArray(const vekSList *SL);

VEK_END_DECLS

#endif
