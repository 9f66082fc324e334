/* Dynamic sets and delineation by dynamic trees.
 *
 * A dynamic set collects members (voxel or sample indices) and keeps the running mean of their
 * feature vectors. The delineation operators grow an optimum-path forest from labelled seeds over a
 * multiband image in which the cost of reaching a voxel is measured from the current mean of the
 * tree (or of the label) that offers it: the arc weights change while the forest grows.
 *
 * Every operator is sequential and returns new records owned by the caller. Failures are fatal
 * (vekError). */
#ifndef VEK_DYNAMIC_TREES_H
#define VEK_DYNAMIC_TREES_H

#include "vekDefs.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* Members in insertion order from begin to end (vekSet nodes owned by the set; readers may walk
 * them from begin), size the length of that list, mean the running mean of the members' dim
 * features (all zero while the set is empty). The set does not look for duplicates. */
typedef struct vekDynamicSet {
    double *mean;
    vekSet *begin;
    vekSet *end;
    int dim;
    int size;
} vekDynamicSet;

/* ---- Dynamic sets ---- */

/* A new empty set of dim zero means, released with vekDestroyDynamicSet. A negative dim or a failed
 * allocation stops with "Cannot allocate memory space". */
VEK_API vekDynamicSet *vekCreateDynamicSet(int dim);
/* Releases the member list, the means and the record and sets *S to null; a null pointer and a
 * zero-filled record are accepted. */
VEK_API void vekDestroyDynamicSet(vekDynamicSet **S);
/* Appends elem at the end of the member list and moves the mean towards feat (S->dim floats):
 * mean[j] += (feat[j] - mean[j]) / size, in double precision with the new size. */
VEK_API void vekInsertDynamicSet(vekDynamicSet *S, int elem, const float *feat);

VEK_END_DECLS

#endif
