/* Binary heaps of element indices ordered by real values kept in the caller's array.
 *
 * vekFHeap reads float values, vekDHeap double values; both hold the elements 0 to n - 1. Slot 0 is
 * the root, the children of slot i are 2i + 1 and 2i + 2. Under VEK_REMOVE_MIN (the default) an
 * element beats another when its value is strictly smaller, under VEK_REMOVE_MAX (any non-zero
 * policy) when it is strictly larger; equal values never pass each other. Callers write
 * `removal_policy` and read `color[]` directly. A caller that improves the value of a queued element
 * (lowers it under VEK_REMOVE_MIN, raises it under VEK_REMOVE_MAX) calls the GoUp function with the
 * element's `pos` to restore the order.
 *
 * A full or empty heap is reported with a warning; removing an element that is not in the heap is
 * fatal. Heaps are not shared between threads. Colour and policy constants: vekGQueue.h. */
#ifndef VEK_HEAP_H
#define VEK_HEAP_H

#include "vekDefs.h"
#include "vekGQueue.h"

VEK_BEGIN_DECLS

typedef struct vekFHeap {
    float *value;        /* value of each element (the caller's array, not owned) */
    char *color;         /* colour of each element */
    int *node;           /* elements in heap order; slots beyond `last` hold VEK_NIL */
    int *pos;            /* slot of each element, VEK_NIL when it is not in the heap */
    int last;            /* slot of the last element, -1 when empty */
    int n;               /* capacity: the elements are 0 to n - 1 */
    char removal_policy; /* VEK_REMOVE_MIN or VEK_REMOVE_MAX */
} vekFHeap;

typedef struct vekDHeap {
    double *value;
    char *color;
    int *node;
    int *pos;
    int last;
    int n;
    char removal_policy;
} vekDHeap;

/* An empty heap of capacity n over the caller's value array (not copied, not owned; it must outlive
 * the heap): colours VEK_WHITE, every pos and node slot VEK_NIL, policy VEK_REMOVE_MIN. The caller
 * releases it with vekDestroyFHeap. Fatal "Cannot create heap without priority value map" when value
 * is null. */
VEK_API vekFHeap *vekCreateFHeap(int n, float *value);
/* Frees the heap (never the value array) and sets *H to null; a null address or pointer is ignored. */
VEK_API void vekDestroyFHeap(vekFHeap **H);
VEK_API bool vekFullFHeap(vekFHeap *H);
VEK_API bool vekEmptyFHeap(vekFHeap *H);
/* Inserts element p and colours it VEK_GRAY; false with the warning "FHeap is full" when full.
 * Inserting an element already in the heap is the caller's fault. */
VEK_API bool vekInsertFHeap(vekFHeap *H, int p);
/* Removes the best element, colours it VEK_BLACK and returns it; VEK_NIL with the warning
 * "FHeap is empty" when empty. */
VEK_API int vekRemoveFHeap(vekFHeap *H);
/* Takes element p out of the heap and whitens it; the value array is not modified. Fatal "Element
 * is not in the Heap" when p is not in the heap. */
VEK_API void vekRemoveFHeapElem(vekFHeap *H, int p);
/* Moves the element at slot i toward the root while it beats its parent. */
VEK_API void vekGoUpFHeap(vekFHeap *H, int i);
/* Moves the element at slot i toward the leaves while a child beats it (the left child on a tie). */
VEK_API void vekGoDownFHeap(vekFHeap *H, int i);
/* Empties the heap and whitens every element; the policy stays. */
VEK_API void vekResetFHeap(vekFHeap *H);

/* The same operations for double values. */
VEK_API vekDHeap *vekCreateDHeap(int n, double *value);
VEK_API void vekDestroyDHeap(vekDHeap **H);
VEK_API bool vekFullDHeap(vekDHeap *H);
VEK_API bool vekEmptyDHeap(vekDHeap *H);
VEK_API bool vekInsertDHeap(vekDHeap *H, int p);
VEK_API int vekRemoveDHeap(vekDHeap *H);
VEK_API void vekRemoveDHeapElem(vekDHeap *H, int p);
VEK_API void vekGoUpDHeap(vekDHeap *H, int i);
VEK_API void vekGoDownDHeap(vekDHeap *H, int i);
VEK_API void vekResetDHeap(vekDHeap *H);

/* Sorts the n pairs (value[i], index[i]) in place by value: decreasingly when order is 0,
 * increasingly for any other order. Equal values come out in the order the heap gives (not
 * stable). */
VEK_API void vekFHeapSort(float *value, int *index, int n, char order);

VEK_END_DECLS

#endif
