/* Labelled sets: lists of seeds (voxel or node indices with a label, a marker and a handicap), and
 * the seed text file.
 *
 * The empty set is a null pointer; insertion is at the head, so most copies and views list their
 * nodes in reverse order; every operation that may change the first node takes the address of the
 * caller's pointer. Nodes are owned by the set and released by vekDestroyLabeledSet. A set belongs
 * to one thread at a time.
 *
 * Seed file: a header "count xsize ysize\n" (2-D) or "count xsize ysize zsize\n" (3-D), then one
 * line per seed: "x y marker label handicap\n" (2-D) or "x y z marker label handicap\n" (3-D). */
#ifndef VEK_LABELED_SET_H
#define VEK_LABELED_SET_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

#ifndef VEK_NIL
/* No element. */
#define VEK_NIL -1
#endif

typedef struct vekLabeledSet {
    int elem;
    int label;
    int marker;
    int handicap;
    struct vekLabeledSet *next;
} vekLabeledSet;

/* Head insertion with marker VEK_NIL and handicap 0. */
VEK_API void vekInsertLabeledSet(vekLabeledSet **S, int elem, int label);
/* Head insertion of all four values. */
VEK_API void vekInsertLabeledSetMarkerAndHandicap(vekLabeledSet **S, int elem, int label, int marker, int handicap);
/* Inserts (as the two functions above) only when no node holds elem; true when inserted. */
VEK_API bool vekUnionLabeledSetElem(vekLabeledSet **S, int elem, int label);
VEK_API bool vekUnionLabeledSetElemMarkerAndHandicap(vekLabeledSet **S, int elem, int label, int marker,
                                                     int handicap);
/* Removes the head, stores its label in *label and returns its elem; VEK_NIL (label untouched) when
 * the set is empty. */
VEK_API int vekRemoveLabeledSet(vekLabeledSet **S, int *label);
/* Removes the first node holding elem; nothing when the set is empty or elem is absent. */
VEK_API void vekRemoveLabeledSetElem(vekLabeledSet **S, int elem);
/* Removes from *S1, for each node of *S2 in order, the first node holding that node's elem. */
VEK_API void vekRemoveSubsetLabeledSet(vekLabeledSet **S1, vekLabeledSet **S2);
/* Frees every node; *S becomes null. A null S is ignored. */
VEK_API void vekDestroyLabeledSet(vekLabeledSet **S);
/* Moves every element of *set, head first, into *S with the given label; the set is consumed and
 * *set becomes null. */
VEK_API void vekInsertSetIntoLabeledSet(vekSet **set, int label, vekLabeledSet **S);
/* Inserts every node of *S2, in its order, at the head of *S1; *S2 is unchanged. */
VEK_API void vekConcatLabeledSet(vekLabeledSet **S1, vekLabeledSet **S2);

/* Copies and views: new lists owned by the caller (vekDestroyLabeledSet, or vekDestroySet for the
 * vekSet views); null for an empty input. */
/* All four values, in reverse order. */
VEK_API vekLabeledSet *vekCopyLabeledSet(const vekLabeledSet *S);
VEK_API vekLabeledSet *vekReverseLabeledSet(const vekLabeledSet *S);
/* All four values, in the same order. */
VEK_API vekLabeledSet *vekCopyOrderedLabeledSet(const vekLabeledSet *S);
/* The nodes labelled `label` (their markers become VEK_NIL, handicaps 0), in reverse order. */
VEK_API vekLabeledSet *vekCopyLabels(const vekLabeledSet *S, int label);
/* The nodes whose marker is `marker`, all four values, in reverse order. */
VEK_API vekLabeledSet *vekCopyLabeledSetMarkers(const vekLabeledSet *S, int marker);
/* The elems labelled `label`, of every node, or of the nodes whose marker is `marker`, in reverse
 * order. */
VEK_API vekSet *vekLabeledSetToSet(const vekLabeledSet *S, int label);
VEK_API vekSet *vekLabeledSetElemsToSet(const vekLabeledSet *S);
VEK_API vekSet *vekLabeledSetMarkersToSet(const vekLabeledSet *S, int marker);

/* Number of nodes. */
VEK_API int vekLabeledSetSize(const vekLabeledSet *S);
/* Whether some node holds elem. */
VEK_API bool vekLabeledSetHasElement(const vekLabeledSet *S, int elem);
/* The largest label, plus one when some node has label 0; -1 for an empty set. */
VEK_API int vekNumberOfLabels(const vekLabeledSet *S);
/* The largest marker (at least -1); -1 for an empty set. */
VEK_API int vekNumberOfMarkers(const vekLabeledSet *S);
/* Writes each node's label into img's value at the node's elem, in list order (a later node
 * overwrites an earlier one). Elements outside 0..n-1 are skipped with one warning. */
VEK_API void vekInsertLabeledSetIntoImage(const vekLabeledSet *S, vekImage *img);
/* A new set: every node of S moved by disp (coordinates in img's domain, the sums truncated toward
 * zero) and kept, with its label, marker VEK_NIL and handicap 0, only when it lands inside the
 * image; in reverse order. */
VEK_API vekLabeledSet *vekTranslateLabeledSet(const vekLabeledSet *S, const vekImage *img, vekVector disp);
/* The same for a vekSet; the caller destroys the result with vekDestroySet. */
VEK_API vekSet *vekTranslateSet(const vekSet *S, const vekImage *img, vekVector disp);

/* Reads a seed file (a plain path): dimension 2 selects the 2-D form, any other value the 3-D
 * form. Coordinates are taken as written; seeds outside the header's domain are skipped. The set
 * lists the seeds in the reverse of their file order. */
VEK_API vekLabeledSet *vekReadLabeledSet(const char *path, int dimension);
/* Writes a seed file: zsize 1 selects the 2-D form, any other value the 3-D form; lines in list
 * order. */
VEK_API void vekWriteLabeledSet(const vekLabeledSet *S, int xsize, int ysize, int zsize, const char *path);

VEK_END_DECLS

#endif
