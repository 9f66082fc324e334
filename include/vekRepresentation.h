/* Euclidean and geodesic distance transforms.
 *
 * Distance maps are optimum-path forests: every voxel is conquered by the seed (its root) that
 * offers it the best path, and a path brings a voxel the squared Euclidean distance, in voxel units
 * and over integer coordinates, between the voxel and the path's root (voxel sizes are not used).
 * Seeds are the border voxels of the objects of a label image, or the elements of a given set. A
 * voxel leaving the queue offers each neighbour under the relation (displacements in stored order
 * after the origin, inside the domain) whose cost exceeds its own the squared distance to its own
 * root, and the neighbour takes a strictly smaller one. The queue hands out the least cost first,
 * first in first out among equal costs, so maps and roots are fully determined; a voxel improved
 * after it left the queue is expanded again.
 *
 * The side chooses where distances are measured. VEK_INTERIOR: inside objects; voxels whose label
 * is 0 or negative start (and stay) at 0. VEK_EXTERIOR: in the background; voxels whose label is
 * not 0 (negative labels included) start at 0. VEK_BOTH (and any other value): everywhere. Voxels no
 * path reaches keep their initial cost (0 or INT_MAX) and root 0 (predecessor and border label 0).
 *
 * A seed listed twice is queued once. Set elements must be voxels of the image ("Invalid element
 * %d: outside [0, %d)"), except in vekSetDistTrans. Every returned image is new and owned by the
 * caller (vekDestroyImage, vekDestroyFImage); an out-parameter receives a new image, and where it
 * is optional a null address means the map is not wanted. Relations given are used unchanged and
 * never freed. Everything runs on the caller's thread. */
#ifndef VEK_REPRESENTATION_H
#define VEK_REPRESENTATION_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

typedef enum vekSide {
    VEK_INTERIOR = 0, /* inside objects */
    VEK_EXTERIOR = 1, /* in the background */
    VEK_BOTH = 2      /* everywhere */
} vekSide;

/* The initial cost of a voxel from its label. */
typedef int (*vekIntializeDistTransCostFun)(int value);

/* 0 for value <= 0, INT_MAX otherwise. */
VEK_API int vekIntializeDistTransCostInterior(int value);
/* INT_MAX for value 0, 0 otherwise. */
VEK_API int vekIntializeDistTransCostExterior(int value);
/* INT_MAX. */
VEK_API int vekIntializeDistTransCostBoth(int value);
/* The initial-cost function of a side: interior for 0, exterior for 1, both for any other value. */
VEK_API vekIntializeDistTransCostFun vekGetIntializeDistTransCost(vekSide side);

/* The squared distance map of the object borders of label_img on `side`. Seeds are the border
 * voxels (vekFindAndLabelObjectBorders under Ain), queued in increasing index order. Ain null: a
 * circle of radius sqrt(2) in 2-D, a sphere of radius sqrt(3) in 3-D. Distances are compared and
 * stored through single precision (exact below 2^24). Optional outputs: the root of every voxel,
 * the label of its root's border component, and its predecessor (-1 at seeds). All maps have
 * label_img's domain and voxel sizes. */
VEK_API vekImage *vekEuclDistTrans(const vekImage *label_img, const vekAdjRel *Ain, vekSide side, vekImage **root_out,
                                   vekImage **edt_label_out, vekImage **pred_out);
/* The square root of vekEuclDistTrans(label, A, VEK_BOTH), positive where label is non-zero and
 * negative where it is 0 (borders 0). A null A as in vekEuclDistTrans. Voxel sizes 1. */
VEK_API vekFImage *vekSignedDistTrans(const vekImage *label, const vekAdjRel *A);

/* The transforms below seed from vekObjectBorderSet(label, radius-1 relation), queued from the set's
 * head (decreasing index), propagate under A (required) and give their maps label's voxel sizes. */

/* Squared distances from the object borders on both sides. */
VEK_API vekImage *vekBorderDistTrans(const vekImage *label, const vekAdjRel *A);
/* Squared distances on `side` within a shell: a voxel whose squared distance exceeds max_dist^2
 * (single precision) is not expanded, so voxels beyond keep their initial cost. */
VEK_API vekImage *vekShellDistTrans(const vekImage *label, const vekAdjRel *A, char side, float max_dist);
/* From vekShellDistTrans(label, A, 2, max_dist): 0 where the distance is INT_MAX, elsewhere its
 * square root, positive where label is non-zero, negative where it is 0. */
VEK_API vekFImage *vekShellSignedDistTrans(const vekImage *label, const vekAdjRel *A, float max_dist);
/* The squared distance map into *dist_out and the root map into *root_out (both required). */
VEK_API void vekDistTransRootMap(const vekImage *label, const vekAdjRel *A, char side, vekImage **dist_out,
                                 vekImage **root_out);
/* The root map, the propagation stopping at the first voxel leaving the queue whose squared
 * distance exceeds max_dist itself (not squared); voxels still queued keep their current root. */
VEK_API vekImage *vekRootPropagation(const vekImage *label, const vekAdjRel *A, char side, float max_dist);
/* Squared distances (*dist_out) and roots (*root_out), both required, from the elements of S
 * (queued from the set's head, whatever their labels); label gives the domain and the side's
 * initial costs. A voxel whose squared distance exceeds max_dist^2 (double precision) is not
 * expanded. */
VEK_API void vekMultiLabelShellDistTransFromSet(const vekSet *S, const vekImage *label, const vekAdjRel *A, char side,
                                                vekImage **dist_out, vekImage **root_out, double max_dist);
/* The same without a shell. */
VEK_API void vekMultiLabelDistTransFromSet(const vekSet *S, const vekImage *label, const vekAdjRel *A, char side,
                                           vekImage **dist_out, vekImage **root_out);
/* The same from the object border set of label; both outputs optional. */
VEK_API void vekMultiLabelDistTransFromBorders(const vekImage *label, const vekAdjRel *A, char side,
                                               vekImage **dist_out, vekImage **root_out);
/* The square root of vekMultiLabelDistTransFromBorders' map, positive where label is non-zero and
 * negative where it is 0 (INT_MAX gives its root); root_out optional. Voxel sizes 1. */
VEK_API vekFImage *vekMultiLabelSignedDistTransFromBorders(const vekImage *label, const vekAdjRel *A, char side,
                                                           vekImage **root_out);

/* The squared distance map, over a new domain of the given sizes, from the voxel indices in S
 * (queued from the set's head) under the 8-neighbourhood (zsize 1) or the 26-neighbourhood. A zsize
 * of 0 is taken as 1 after the warning "zsize >= 1 is mandatory"; an element outside the domain
 * stops with "Image domain must be bigger". */
VEK_API vekImage *vekSetDistTrans(const vekSet *S, int xsize, int ysize, int zsize);

/* The number of steps of a shortest path inside mask (non-zero voxels) from the elements of set,
 * under the 8- or 26-neighbourhood; elements where mask is 0 are skipped. Unreached mask voxels stay
 * INT_MAX, voxels outside the mask 0. root_out (optional) gets each voxel's root, unreached voxels
 * being their own. Maps of mask's domain and voxel sizes. */
VEK_API vekImage *vekGeodesicDistTransFromSet(const vekImage *mask, const vekSet *set, vekImage **root_out);
/* Geodesic chamfer distances inside mask from the elements of S under A (required): a step of
 * squared length 1 weighs 0.9016, of squared length 2 1.289, any other 1.615, summed in single
 * precision. Unreached mask voxels hold FLT_MAX, voxels outside the mask 0; mask's voxel sizes. An
 * element where mask is 0 stops with "Seed set must be inside mask". */
VEK_API vekFImage *vekGeodesicDistTrans(const vekSet *S, const vekImage *mask, const vekAdjRel *A);

VEK_END_DECLS

#endif
