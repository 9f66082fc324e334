/* Sorting and selection.
 *
 * Every sort works in place on the caller's arrays and moves a companion int array along with the
 * values (usually the indices of the things the values belong to): after the sort, companion[i]
 * says which thing value[i] came from. The sorts do not check their arrays or ranges. */
#ifndef VEK_SORT_H
#define VEK_SORT_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* Sort order flags. */
#define VEK_INCREASING 1
#define VEK_DECREASING 0

/* Sorts the n pairs (value[i], index[i]) by value: decreasingly when order is exactly
 * VEK_DECREASING, increasingly for any other flag. Stable in both directions: equal values keep
 * their input order. Elements valued INT_MIN and INT_MAX go to their ends of the order, in input
 * order among themselves. n <= 0 does nothing. Linear in n plus the span of the other values while
 * that span is within a small multiple of n (a wider span is sorted by a stable merge instead). */
VEK_API void vekBucketSort(int *value, int *index, int n, char order);

/* Sort the pairs at positions i0 to i1 (inclusive) by value: increasingly only when order is
 * exactly VEK_INCREASING, decreasingly for any other flag. Not stable: equal values end in the
 * order the partition gives them. An empty range (i0 >= i1) leaves the arrays untouched. */
VEK_API void vekQuickSort(int *value, int *index, int i0, int i1, char order);
VEK_API void vekFQuickSort(float *value, int *index, int i0, int i1, char order);
VEK_API void vekDQuickSort(double *value, int *index, int i0, int i1, char order);

/* The same for strings compared byte-wise (strcmp). The pointers stay where they are: the strings'
 * contents are exchanged between the buffers, so every buffer in the range must have room for the
 * longest string in it. `size` is passed along unchanged and otherwise unused. */
VEK_API void vekSQuickSort(char **value, int *index, int i0, int i1, char order, int size);

/* The k-th smallest of the n values (k counted from 0), found without a full sort; reorders the
 * array. A k outside 0 to n - 1 is a fatal error. */
VEK_API int vekSelectTheKthElem(int *value, int n, int k);

/* As vekSelectTheKthElem, moving the companion entries along; returns the companion entry that
 * ends at position k. */
VEK_API int vekSelectIndexOfTheKthElem(int *value, int *index, int n, int k);

VEK_END_DECLS

#endif
