/* Component trees (max-tree and min-tree) and the connected attribute filters: area and volume
 * openings and closings.
 *
 * A max-tree node is a connected component of an upper level set {img >= h} that holds voxels of
 * value h: its own flat zone at level h with everything brighter connected to it. Its parent is the
 * component it belongs to one level further down; the root is the whole domain at the minimum. A
 * min-tree is the same over lower level sets {img <= h}. Voxels are connected by a circle of
 * radius 1.0 when zsize is 1 and by a sphere of radius 1.0 otherwise (4- and 6-neighbourhood).
 *
 * Node numbers follow the representative voxels (the union-find roots of the flat zones) in
 * increasing index. A tree is built by one pass of a bucket queue over every voxel, the best value
 * first (the highest for a max-tree, the lowest for a min-tree), the latest inserted first among
 * equal values, with one bucket per value from 0 to the maximum (more when values are negative);
 * a flat zone is flooded depth-first before anything else at its level.
 *
 * The attribute filters flatten every component whose area (volume) does not exceed the threshold
 * to the level of its nearest ancestor that does: the openings work on the max-tree (bright
 * components), the closings on the min-tree (dark ones).
 *
 * Every returned tree or image is new and owned by the caller (vekDestroyCompTree,
 * vekDestroyImage). Node indices and voxels given to the functions below must lie in range: any
 * other value is the fatal error "Invalid element %d: outside [0, %d)". */
#ifndef VEK_COMP_TREE_H
#define VEK_COMP_TREE_H

#include "vekDefs.h"
#include "vekImage.h"

VEK_BEGIN_DECLS

typedef struct vekCompTreeNode {
    int level;     /* grey level of the node's flat zone */
    int voxel;     /* representative voxel of the zone (its union-find root) */
    int parent;    /* parent node, -1 at the root */
    int *children; /* child nodes in increasing index, null when there are none */
    int nchildren; /* number of children */
    int size;      /* voxels of the node's own flat zone; after vekCumSize, of its whole subtree */
} vekCompTreeNode;

typedef struct vekCompTree {
    vekCompTreeNode *node; /* nnodes nodes */
    vekImage *index;       /* node of every voxel, with the input's domain, voxel sizes and chroma */
    int root;              /* the node without parent */
    int nnodes;
} vekCompTree;

/* The max-tree (min-tree) of img. Released with vekDestroyCompTree. */
VEK_API vekCompTree *vekCreateMaxTree(const vekImage *img);
VEK_API vekCompTree *vekCreateMinTree(const vekImage *img);

/* Frees index, every children array, the nodes and the record, and sets *ctree to null; a null
 * address or tree is ignored. */
VEK_API void vekDestroyCompTree(vekCompTree **ctree);

/* Adds to the size of every node of the subtree of node i the sizes of its descendants, so that
 * each holds the area of its component. Changes ctree; a tree cumulated once must not be cumulated
 * again. */
VEK_API void vekCumSize(vekCompTree *ctree, int i);

/* The level of the first node on the way from node i to the root (i included) whose size exceeds
 * thres, or of the root; every node passed on the way (not that one) gets this level in `level`
 * (one int per node). Sizes are expected cumulated (vekCumSize). */
VEK_API int vekAreaLevel(vekCompTree *ctree, int *level, int i, int thres);

/* As vekAreaLevel with the volume as attribute: each step from a node to its parent adds |level
 * difference| x the node's size to `volume` (accumulated in 64 bits), and the walk stops at the
 * first node where the volume so far exceeds thres, or at the root. */
VEK_API int vekVolumeLevel(vekCompTree *ctree, int *level, int i, int thres, int volume);

/* The union-find root of voxel p in a parent image (a voxel is a root when it is its own parent);
 * every voxel on the way is made to point at the root. Changes parent. */
VEK_API int vekRepresentative(vekImage *parent, int p);

/* The representative of the topmost component above the root voxel r in a component map (at a
 * root: the root of the parent component, -1 for none yet), or -1 when r has no parent component.
 * Compresses paths of parent as vekRepresentative does. */
VEK_API int vekAncestor(vekImage *cmap, vekImage *parent, int r);

/* Area (volume) opening on the max-tree and closing on the min-tree of img: a component is kept
 * when its area (volume) exceeds the threshold strictly; the others take the level of their
 * nearest kept ancestor. A null ctree is built here from img; a given tree (of the right kind,
 * built from img) is taken over: its sizes are cumulated and it is freed before return, so the
 * caller must neither use nor free it afterwards. The result has img's domain, voxel sizes and
 * chroma. */
VEK_API vekImage *vekAreaOpen(const vekImage *img, int area_thres, vekCompTree *ctree);
VEK_API vekImage *vekAreaClose(const vekImage *img, int area_thres, vekCompTree *ctree);
VEK_API vekImage *vekVolumeOpen(const vekImage *img, int volume_thres, vekCompTree *ctree);
VEK_API vekImage *vekVolumeClose(const vekImage *img, int volume_thres, vekCompTree *ctree);

/* Area opening (closing) of img without a tree: a union-find pass over the voxels sorted by value,
 * with the connectivity of the trees; the same result as vekAreaOpen (vekAreaClose). Values must
 * lie in 0..65535: anything else is the fatal error "Values must lie in [0, 65535]: found %d". The
 * result has img's domain, voxel sizes and chroma. */
VEK_API vekImage *vekFastAreaOpen(const vekImage *img, int thres);
VEK_API vekImage *vekFastAreaClose(const vekImage *img, int thres);

VEK_END_DECLS

#endif
