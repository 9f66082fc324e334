/* Adjacency sets: a headerless singly linked list of (node, arc weight) entries, the adjacency lists
 * of graphs.
 *
 * As with vekSet, the empty set is a null pointer, insertion is at the head and every operation that
 * may change the first node takes the address of the caller's pointer. Nodes are owned by the set
 * and released by vekDestroyAdjSet. */
#ifndef VEK_ADJ_SET_H
#define VEK_ADJ_SET_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

typedef struct vekAdjSet {
    int node;
    float arcw;
    struct vekAdjSet *next;
} vekAdjSet;

/* Inserts the entry (node, arcw) at the head of *S. */
VEK_API void vekInsertAdjSet(vekAdjSet **S, int node, float arcw);

/* Removes the head of *S, stores its weight in *arcw and returns its node; VEK_NIL, with *arcw
 * untouched, when the set is empty. */
VEK_API int vekRemoveAdjSet(vekAdjSet **S, float *arcw);

/* Removes the first entry of node; nothing happens when the set is empty or node is absent. */
VEK_API void vekRemoveAdjSetNode(vekAdjSet **S, int node);

/* Frees every entry and sets *S to null; a null S is ignored. */
VEK_API void vekDestroyAdjSet(vekAdjSet **S);

/* A new set holding S's entries in the same order; the caller destroys it. */
VEK_API vekAdjSet *vekAdjSetCopyOrdered(const vekAdjSet *S);

/* Number of entries of S. */
VEK_API int vekAdjSetSize(const vekAdjSet *S);

/* Whether S has an entry for node. */
VEK_API bool vekAdjSetHasElement(const vekAdjSet *S, int node);

/* Reverses the order of *S by relinking its entries in place; *S ends on the former last entry. */
VEK_API void vekReverseAdjSet(vekAdjSet **S);

/* A new matrix of 2 columns and one row per entry in list order: the node as a float, then the
 * weight. An empty set gives a matrix of no rows. Released with vekDestroyMatrix. */
VEK_API vekMatrix *vekAdjSetToMatrix(const vekAdjSet *S);

/* A new set with one entry per row of M, in row order: the node is column 0 truncated toward zero,
 * the weight column 1. M must have at least 2 columns. Released with vekDestroyAdjSet. */
VEK_API vekAdjSet *vekMatrixToAdjSet(const vekMatrix *M);

VEK_END_DECLS

#endif
