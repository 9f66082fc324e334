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
#include "vekHeap.h"
#include "vekSet.h"
#include "vekVoxelArray.h"

VEK_BEGIN_DECLS

typedef enum vekSide VEK_ENUM_INT {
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

/* ---- Contour lengths and multiscale skeletons ----
 *
 * A multiscale skeleton gives every object voxel a salience: the length of the stretch of contour
 * between the contour point nearest to it (its root in the Euclidean distance transform) and the
 * contour points nearest to its neighbours. Steps along a contour weigh 0.9016 (squared length 1),
 * 1.289 (2) and 1.615 (3). Where the zones of two border components meet (the SKIZ, the voxels whose
 * neighbour belongs to a higher-numbered component), voxels are marked apart. */

/* The geodesic length along the walk of vekLabelContPixel from each contour's starting pixel (0
 * there); every pixel the walk visits keeps its length, dead-end branches included, and a closed
 * walk of three pixels is set back to 0. A new float image of bin's domain and voxel sizes. Fatal
 * "Input image must be a 2D image" when zsize is above 1. */
VEK_API vekFImage *vekLabelContourPixelByGeoLen(const vekImage *bin);

/* The lazy shortest-path search over the border voxels of a distance transform (root and label
 * maps of vekEuclDistTrans), fields in this order. Node i is the i-th voxel (in index order) that is
 * labelled and its own root; its adjacent nodes are the nodes of the same label among its
 * 26-neighbours, its members the other labelled voxels rooted at it. */
typedef struct vekGLenNode {
    int voxel;       /* the node's voxel */
    vekSet *adjacent; /* adjacent nodes (indices) */
    vekSet *members;  /* voxels whose root is this node's voxel */
} vekGLenNode;

typedef struct vekGLenDataStruct {
    vekGLenNode *node;  /* nnodes contour nodes */
    int nnodes;
    int *node_of_voxel; /* per voxel: its node, -1 for other voxels */
    vekAdjRel *A;       /* sphere of radius sqrt(3) */
    float *pathval;     /* per node: the heap key (path length, plus the estimate in the estimated
                           search); FLT_MAX when untouched */
    float *gval;        /* per node: path length in the estimated search; 0 when untouched */
    vekFHeap *Q;        /* least first, over pathval */
    vekSet *touched;    /* nodes changed since the last reset */
    vekImage *label;    /* border-component labels (not owned) */
    vekImage *root;     /* root map (not owned) */
} vekGLenDataStruct;

/* A new search structure over root and label (same domain; neither is copied, both must outlive
 * it). Released with vekDestroyGLenDataStruct, which frees neither image and accepts null. */
VEK_API vekGLenDataStruct *vekCreateGLenDataStruct(vekImage *root, vekImage *label);
VEK_API void vekDestroyGLenDataStruct(vekGLenDataStruct **gs);
/* Undoes what the searches changed (only over the touched nodes) and empties the heap. */
VEK_API void vekResetGLenDataStruct(vekGLenDataStruct *gs);
/* Continues the search from what the heap holds until the node of voxel target leaves it, and
 * returns its path length (at once for a target that left it in an earlier query); FLT_MAX when
 * the heap empties first. Fatal "Voxel %d is not a contour
 * node" for a target that is not a node. */
VEK_API float vekGeodesicLength(vekGLenDataStruct *gs, int target);
/* The same guided by the Euclidean distance to the target (an estimate above the step weights, so
 * the length found may exceed the shortest one); the heap is left holding plain path lengths. */
VEK_API float vekGeodesicLength_Astar(vekGLenDataStruct *gs, int target);
/* The largest geodesic length from roots[0] to roots[1..n-1] (0 for n below 2): a length already
 * found stands; a root at squared distance 1, 2 or 3 from roots[0] takes the step weight, a farther
 * one the estimated search. */
VEK_API float vekMaxGeodesicMeasure(vekGLenDataStruct *gs, const int *roots, int n);
/* Fills roots_out (room for A->n roots) with the distinct roots around voxel p under A, its own
 * first, and returns their count; *skiz_out becomes 1 when p lies on the SKIZ (the scan then
 * stops), else 0. */
VEK_API int vekIdentifyRootsForSkelAndSkizComp(const vekImage *root, const vekImage *label, const vekAdjRel *A,
                                               int p, int *roots_out, char *skiz_out);
/* The largest angle in degrees, seen from voxel p of img, between the direction to roots[0] and
 * the directions to roots[1..n-1]; 0 for n below 2. */
VEK_API float vekMaxAngleMeasure(const int *roots, int n, const vekImage *img, int p);
/* The 3-D multiscale skeleton of the objects of bin (interior distance transform under the
 * 26-neighbourhood): each voxel holds the largest geodesic contour length between its root and the
 * roots around it (6-neighbourhood), contour voxels 0, raised on the curve skeletons
 * (vekAddMSCurveSkeletons); SKIZ voxels get M + 1, M the largest other value, and M + 1 is printed
 * ("%f\n"). Voxel sizes of bin. */
VEK_API vekFImage *vekMSSkel(const vekImage *bin);
/* Raises, in msskel, the voxels that many contour leaves of its maximum-salience forest under A
 * (required) run through to count / K + M (M the maximum of msskel, K the largest count), when the
 * count exceeds 0.005 K; prints "nleafs %d\n". */
VEK_API void vekAddMSCurveSkeletons(vekFImage *msskel, const vekImage *root, const vekImage *label,
                                    const vekAdjRel *A);
/* The 2-D skeleton in contour positions (vekLabelContPixel): at each pixel the largest of
 * min(d, P - d) over its 4-neighbours of the same border component, d the difference of the
 * contour positions of their roots and P the component's perimeter; -1 on the SKIZ, 0 at the
 * contour and in the background. A null A as in vekEuclDistTrans. */
VEK_API vekImage *vekIntMSSkel2D(const vekImage *bin, const vekAdjRel *A, vekSide side);
/* The 2-D skeleton in geodesic contour lengths (vekLabelContourPixelByGeoLen), scaled so that its
 * maximum is 100, the SKIZ at 100 (an image without a positive value keeps 0 there). The squared
 * distance map goes to *dist_out and the border-component labels to *relabel_img_out, each when
 * the address is not null. A null A as in vekEuclDistTrans. Voxel sizes of label_img. */
VEK_API vekFImage *vekMSSkel2DDistMap(const vekImage *label_img, const vekAdjRel *A, vekSide side,
                                      vekImage **dist_out, vekImage **relabel_img_out);
VEK_API vekFImage *vekMSSkel2D(const vekImage *label_img, const vekAdjRel *A, vekSide side, vekImage **dist_out,
                               vekImage **relabel_img_out);
/* A colour picture of vekMSSkel2D(bin, circle 1.5, VEK_INTERIOR): background white, low-salience
 * object pixels black on the border and white inside, the others from blue to red by salience. */
VEK_API vekImage *vekColorMSSkel2D(const vekImage *bin);
/* A volume of 256 slices in which voxel (x, y, z) is 1 for z = 0..img(x, y) (none for a negative
 * value). Fatal "It requires a 2D image" for a volume, "Values above 255 do not fit in 256 slices"
 * for such a value. */
VEK_API vekImage *vekLiftImage(const vekImage *img);
/* The planar image of the highest z holding 1 in each column of bin, -1 for an empty column. Fatal
 * "It requires a 3D binary image" unless bin is a volume whose maximum is 1. */
VEK_API vekImage *vekDropImage(const vekImage *bin);

/* ---- Medial axis, shape reconstruction and skeleton points ---- */

/* The squared distance to the contour at the pixels whose salience in vekMSSkel2DDistMap (circle of
 * radius sqrt(2), side) lies in [scale_thres, 100] (the SKIZ always), 0 elsewhere. Fatal "Scale
 * threshold must be within (0,100]". */
VEK_API vekImage *vekMedialAxisTrans2D(const vekImage *bin, float scale_thres, vekSide side);
/* value at every voxel covered by a ball of the medial axis (a voxel holding v > 0 is the centre of
 * a ball of radius sqrt(v), a circle in 2-D, a sphere in 3-D), 0 elsewhere. Parallel. */
VEK_API vekImage *vekShapeReconstruction(const vekImage *medial_axis, int value);
/* 1 at the voxels of the ncomps largest components (26-neighbourhood) of the voxels where skel >=
 * thres, 0 elsewhere; skel's voxel sizes. */
VEK_API vekImage *vekSurfaceSkeleton(const vekFImage *skel, float thres, int ncomps);
/* 1 at the terminal points of a planar skeleton: non-zero pixels with exactly one non-zero pixel
 * among their 8 neighbours, all of which lie inside the image (never a pixel of the image border).
 * Fatal "It works for 2D images only" for a volume. */
VEK_API vekImage *vekTerminalPoints2D(const vekImage *skel);
/* The terminal points as a set (decreasing index order). */
VEK_API vekSet *vekTerminalPointSet2D(const vekImage *skel);
/* 255 at the branch points: non-zero pixels with more than 2 non-zero pixels among their 8
 * neighbours inside the image. skel's domain and voxel sizes. */
VEK_API vekImage *vekBranchPoints2D(const vekImage *skel);
/* The branch points as a set (decreasing index order). */
VEK_API vekSet *vekBranchPointSet2D(const vekImage *skel);

/* ---- Contour approximation ----
 *
 * Tolerances are squared distances. Returned arrays are new and owned by the caller
 * (vekDestroyVoxelArray, or free() for vekRDP). */

/* The pixels of a closed one-pixel-thick curve (the non-zero pixels of contour) in walking order
 * from the first non-zero pixel, each step to the first unvisited non-zero 8-neighbour clockwise
 * from the pixel it came from. Without a non-zero pixel: the pixel of index 1 alone, or nothing in
 * an image of fewer than two pixels. */
VEK_API vekVoxelArray *vekContourToArray(const vekImage *contour);
/* vekApproxVoxelArray of vekContourToArray(contour). */
VEK_API vekVoxelArray *vekApproxContour(const vekImage *contour, double epsilon);
/* The simplified closed polygon: the points are cut at their farthest pair into two chains
 * (vekSplitByMaxDist), each simplified by vekRDP, the first simplification followed by the second
 * without its ends. Fewer than 2 points give a copy. */
VEK_API vekVoxelArray *vekApproxVoxelArray(const vekVoxelArray *array, double epsilon);
/* The two chains between the farthest pair (i, j), i < j (first found on ties): points i..j, and
 * points j..n-1 followed by 0..i. Fewer than 2 points give a copy in *first_out and an empty
 * *second_out. */
VEK_API void vekSplitByMaxDist(const vekVoxelArray *array, vekVoxelArray **first_out, vekVoxelArray **second_out);
/* Ramer-Douglas-Peucker: the first and last points, and recursively the inner point farthest from
 * the segment between them (the first of equal maxima) while its squared distance exceeds epsilon.
 * *n_out receives the number of points kept; the result is released with free(). Fewer than 2
 * points give a copy. */
VEK_API vekVoxel *vekRDP(const vekVoxel *points, long n, long *n_out, double epsilon);
/* The squared distance from p to the segment ab (x and y; z only at the segment's ends). */
VEK_API double vekPointToLineSqrDist(const vekVoxel *p, const vekVoxel *a, const vekVoxel *b);
/* The distance from p to the line through a and b in the plane, |p.x - a.x| when a.x is b.x. */
VEK_API double vekPerpendicularDist(const vekVoxel *p, const vekVoxel *a, const vekVoxel *b);
/* The voxel indices of the points in image's geometry, head the first point. Fatal "Voxel (%d, %d,
 * %d) is outside the image" for a point outside it. */
VEK_API vekSet *vekVoxelArrayToSet(const vekImage *image, const vekVoxelArray *array);
/* For each element of set, in set order: the non-zero pixel of contour in its geodesic zone inside
 * mask (vekGeodesicDistTransFromSet) with the fewest steps (the first in index order among equals;
 * itself when it lies on the contour), or the element itself when its zone holds none. */
VEK_API vekSet *vekNearestInContour(const vekImage *contour, const vekSet *set, const vekImage *mask);

VEK_END_DECLS

#endif
