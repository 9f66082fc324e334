/* The dynamic forest: delineation from markers that persists between calls.
 *
 * A forest over the voxels of a multiband image in which every tree keeps the sum of the feature
 * vectors of the voxels it holds and their count: the weight of an arc from p to q is the squared
 * distance from q's features to the current mean of p's tree (single precision), and the path cost
 * is the largest arc weight along the path. Markers are added or removed and the transform is run
 * again only where the change propagates: a run starts from the voxels queued in the heap and leaves
 * every other voxel as it was.
 *
 * Calling order: vekCreateDynamicForest; vekAddMarkersToDynamicForest; vekDiffDynamicVEK; read
 * label (and root, pred, cost); then, as often as needed, add and/or remove markers
 * (vekRemMarkersFromDynamicForest) and run again; vekDestroyDynamicForest. vekResetDynamicForest
 * returns to the state after creation.
 *
 * Between runs: a root r (a marker voxel) has root[r] = r, pred[r] = -1, cost 0 and tree_map[r] its
 * own tree, in which it is counted; tree_map[p] is the tree in whose sum and count voxel p is
 * counted (null: none), and every tree of tree_list counts exactly the voxels whose tree_map points
 * to it; the heap is empty and white.
 *
 * Everything runs on the calling thread except the per-voxel loop of the reset; a forest must not be
 * used from two threads at once. Failures are fatal (vekError). */
#ifndef VEK_DYNAMIC_FOREST_H
#define VEK_DYNAMIC_FOREST_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekHeap.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* A tree of the forest's doubly linked list (new trees at the head). Its mean is sum[j] / nnodes,
 * in single precision. */
typedef struct vekDynamicTree {
    struct vekDynamicTree *prev, *next;
    int nnodes; /* voxels counted in the tree */
    int nfeats; /* length of sum */
    float *sum; /* sum of the feature vectors of the counted voxels; owned */
} vekDynamicTree;

typedef struct vekDynamicForest {
    vekFImage *cost;           /* path cost of each voxel; FLT_MAX where unconquered or removed */
    vekFHeap *heap;            /* over cost, least first as created */
    vekImage *label;           /* label of each voxel */
    vekImage *marker;          /* marker number given with each marker voxel, 0 elsewhere; not read */
    vekImage *root;            /* root voxel of each voxel's tree */
    vekImage *pred;            /* predecessor, -1 for roots and unconquered voxels */
    vekMImage *mimg;           /* the voxels' features (rows of bands); not owned */
    vekAdjRel *A;              /* adjacency; not owned */
    vekDynamicTree *tree_list; /* head of the tree list; owned */
    vekDynamicTree **tree_map; /* per voxel, the tree it is counted in (null: none); the array is
                                * owned, the trees belong to tree_list */
} vekDynamicForest;

/* A new forest for mimg's domain over relation A (both required; the forest keeps them without
 * owning them, so they must outlive it): cost FLT_MAX everywhere, label and marker 0, root[p] = p,
 * pred -1, no trees, an empty heap. Released with vekDestroyDynamicForest. */
VEK_API vekDynamicForest *vekCreateDynamicForest(vekMImage *mimg, vekAdjRel *A);
/* Releases the trees, tree_map, the maps, the cost image, the heap and the record (never mimg or A)
 * and sets *F to null; null and a zero-filled record are accepted. */
VEK_API void vekDestroyDynamicForest(vekDynamicForest **F);
/* Back to the state after creation: the heap reset, every tree released, then, in parallel over the
 * voxels, cost FLT_MAX, marker 0, root[p] = p, label 0, pred -1, tree_map[p] null. */
VEK_API void vekResetDynamicForest(vekDynamicForest *F);

/* A new zeroed tree of nfeats sums (nfeats >= 0) at the head of the list *list; returns it. */
VEK_API vekDynamicTree *vekInsertDynamicTree(vekDynamicTree **list, int nfeats);
/* Unlinks *tree from the list *list (moving the head when it was the head), releases it and nulls
 * *tree; a null tree is ignored. Entries of a forest's tree_map that point to it are not cleared. */
VEK_API void vekRemoveDynamicTree(vekDynamicTree **list, vekDynamicTree **tree);
/* Releases every tree of the list and nulls *list. */
VEK_API void vekDestroyDynamicTrees(vekDynamicTree **list);

/* The weight of arc (p, q): the sum over the bands of (mean of the tree of root[p] - f_q)^2, in
 * single precision; 0 for a tree without features. A voxel outside the image, or a root without a
 * tree, stops with an error. */
VEK_API float vekDynamicArcWeight(vekDynamicForest *F, int p, int q);
/* mode 0 counts voxel p in the tree of root[p] (nothing when it is counted there already; first
 * withdrawn from any other tree it is counted in; nothing when that root has no tree); mode 1
 * withdraws p from the tree it is counted in, if any; other modes do nothing. */
VEK_API void vekUpdateDynamicTree(vekDynamicForest *F, int p, int mode);
/* Removes the trees of the roots of the voxels of S (read only; a voxel whose root is not a live
 * root removes nothing): every voxel of such a tree, from the root along predecessor links, leaves
 * the heap if queued, is withdrawn from its tree and gets cost FLT_MAX (or -FLT_MAX when the heap
 * takes the largest first) and pred -1 (label and root stay); the tree is released. Returns the new
 * set of the voxels around the removed ones that were not removed, each once (caller owns it). */
VEK_API vekSet *vekDynamicTreeRemoval(vekDynamicForest *F, vekSet *S);
/* Removes, inside a run, the subtree hanging from voxel q: its voxels leave the heap, are withdrawn
 * from their trees and become unconquered (cost FLT_MAX, pred -1, label -1, root themselves, white
 * in the heap); the voxels around it that are conquered and not roots are queued again. */
VEK_API void vekDynamicSubtreeRemoval(vekDynamicForest *F, int q);
/* vekDynamicTreeRemoval, then the voxels around the removed trees enter the heap with their costs
 * (unless queued already). A null S does nothing. */
VEK_API void vekRemMarkersFromDynamicForest(vekDynamicForest *F, vekSet *S);
/* Each seed p, in list order, leaves the heap if queued, is withdrawn from the tree it was counted
 * in, and becomes a root: cost 0, label and marker the seed's, root p, pred -1, queued, with a new
 * tree at the head of tree_list that counts it. */
VEK_API void vekAddMarkersToDynamicForest(vekDynamicForest *F, vekLabeledSet *seeds);
/* Runs the transform from the voxels in the heap: a voxel p that leaves it is counted in its root's
 * tree (unless its cost is 0, or its root has no tree, in which case it offers nothing), then offers
 * each neighbour q still to leave the larger of its cost and the arc weight; q takes a strictly lower
 * offer (withdrawn from its tree, with p's root and label), and a refused offer from q's own
 * predecessor when the labels differ removes q's subtree. The heap is left empty and white. */
VEK_API void vekDiffDynamicVEK(vekDynamicForest *F);
/* The arc weight against the tree at tree_map[label[p]] (the label-indexed use of tree_map); a label
 * outside [0, voxels) or without a tree stops with an error. */
VEK_API float vek_dynamic_dist_object(vekDynamicForest *F, int p, int q);
/* Counts voxel p in the tree at tree_map[label[p]], leaving the per-voxel entries alone; the same
 * errors. */
VEK_API void vek_update_dynamic_trees_object(vekDynamicForest *F, int p);

/* One-shot delineations over features (A required; seeds: voxel and label, null for none): a new
 * label image of features' domain, owned by the caller. A seed outside the image stops with "Invalid
 * element %d: outside [0, %d)".
 * Root: one tree per marker voxel (create, add the markers, run, copy the labels). */
VEK_API vekImage *vekDynamicTreesRoot(vekMImage *features, vekLabeledSet *seeds, vekAdjRel *A);
/* Object: one tree per label, shared by the seeds of the label; a voxel that leaves the heap at a
 * cost other than 0 is counted in its label's tree and offers weights against it; no withdrawal and
 * no subtree removal. A negative label stops with "Seed labels must not be negative". */
VEK_API vekImage *vekDynamicTreesObject(vekMImage *features, vekLabeledSet *seeds, vekAdjRel *A);

VEK_END_DECLS

#endif
