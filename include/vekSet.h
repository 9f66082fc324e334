/* Sets of ints: a headerless singly linked list used as a stack or a set of voxel or sample
 * indices.
 *
 * The empty set is a null pointer. Insertion is at the head, so a set built by insertions lists its
 * elements in reverse order of insertion. Every operation that may change the first node takes the
 * address of the caller's pointer. Nodes are owned by the set and released by vekDestroySet. A set
 * belongs to one thread at a time. */
#ifndef VEK_SET_H
#define VEK_SET_H

#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

#ifndef VEK_NIL
/* No element. */
#define VEK_NIL -1
#endif

typedef struct vekSet {
    int elem;
    struct vekSet *next;
} vekSet;

/* Inserts elem at the head of *S. */
VEK_API void vekInsertSet(vekSet **S, int elem);

/* Removes the head of *S and returns its element; VEK_NIL when the set is empty. */
VEK_API int vekRemoveSet(vekSet **S);

/* Removes the first node holding elem; nothing happens when S is null or elem is absent. */
VEK_API void vekRemoveSetElem(vekSet **S, int elem);

/* Frees every node and sets *S to null; a null S is ignored. */
VEK_API void vekDestroySet(vekSet **S);

/* A new set holding S's elements in the same order; the caller destroys it. */
VEK_API vekSet *vekSetCopyOrdered(const vekSet *S);

/* A new set holding S's elements in reverse order (the union of S with the empty set). */
VEK_API vekSet *vekSetCopy(const vekSet *S);

/* A new set: every element of S1, then every element of S2, each inserted at the head, so it lists
 * S2 reversed, then S1 reversed. Duplicates stay. */
VEK_API vekSet *vekSetConcat(const vekSet *S1, const vekSet *S2);

/* Inserts elem at the head of *S only when it is absent; true when it was inserted. */
VEK_API bool vekUnionSetElem(vekSet **S, int elem);

/* A new set: every element of S1 inserted at the head (duplicates within S1 kept), then every
 * element of S2 that is not yet in the result. */
VEK_API vekSet *vekSetUnion(const vekSet *S1, const vekSet *S2);

/* Reverses the order of *S by moving every element into a new set. */
VEK_API void vekInvertSet(vekSet **S);

/* Reverses the order of *S by relinking its nodes in place; *S ends on the former last node. */
VEK_API void vekReverseSet(vekSet **S);

/* Whether elem is in S (linear search). */
VEK_API bool vekSetHasElement(const vekSet *S, int elem);

/* Number of nodes of S. */
VEK_API int vekSetSize(const vekSet *S);

/* A new vekIntArray with the elements in list order; released with vekDestroyIntArray. */
VEK_API vekIntArray *vekSetToArray(const vekSet *S);

/* A new set whose list order is the order of the array's elements. */
VEK_API vekSet *vekIntArrayToSet(const vekIntArray *array);

/* Prints "elem %d \n" for each element, in list order. */
VEK_API void vekPrintSet(const vekSet *S);

VEK_END_DECLS

#endif
