/* Region adjacency graphs, superpixel classification and region hierarchies.
 *
 * A label image divides an image into regions numbered 1..n (superpixels, watershed basins,
 * components). Its region graph has one node per region, node i for label i + 1, an arc from a
 * region to every region whose voxels touch it, and a data set with one sample per region (sample i
 * for node i) whose distance function gives the arc weights. Seeded classifications on the graph
 * label every region reached from a seed by its cheapest path; a region hierarchy records the
 * merges of the closest adjacent regions, two at a time, down to one region.
 *
 * Regions are indexed by label: wherever an operation indexes regions by the labels of a label
 * image (every voxel, or only the seeds' voxels where only those are read), a label outside 1..n (n
 * the graph's node count or the data set's sample count) is the fatal error "Label %d at voxel %d
 * is outside 1..%d", reported after one pass over the labels and before anything is changed. Seeds
 * outside their image are the fatal error "Invalid element %d: outside [0, %d)". Images that must
 * share a domain and do not stop with the domain check's error.
 *
 * The samples' fields that these operations write are `label` (the class a classification gives,
 * -1 while unclassified), `truelabel` (classes from ground truth), `weight` (path values, see each
 * classification) and, in the hierarchy builders, `feat` (merged features).
 *
 * Every record, image and set returned is new and owned by the caller: vekDestroyRegionGraph,
 * vekDestroyRegionHierarchy, vekDestroyImage, vekDestroyLabeledSet, vekDestroyBMap, or free() where
 * a function says so. Graphs keep a pointer to their data set and never free it. Errors are fatal
 * (vekError) and name the reporting function. */
#ifndef VEK_REGION_H
#define VEK_REGION_H

#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekBasicDataTypes.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekHeap.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* ---- Region graphs ---- */

typedef struct vekRegionGraphNode {
    int node_type;    /* 0 for an ordinary region, 1 for a region on the border between tiles */
    vekSet *adjacent; /* indices (label - 1) of the regions this one touches, each once; owned */
} vekRegionGraphNode;

typedef struct vekRegionGraph {
    vekRegionGraphNode *node; /* nnodes nodes; node i is the region labelled i + 1 */
    vekDataSet *Z;            /* one sample per region, sample i for node i; not owned */
    int nnodes;               /* number of regions */
    int *root;                /* root region of each region's optimum path */
    int *pred;                /* predecessor region on that path, -1 for none */
    float *pathval;           /* path value of each region */
    vekFHeap *Q;              /* float heap over pathval, capacity nnodes, least value first */
} vekRegionGraph;

/* A graph of nnodes regions without arcs: node types 0, empty sets, root[i] = i, pred[i] = -1,
 * pathval[i] = FLT_MAX and a new heap over pathval. Z (required) is stored, not copied, and must
 * have at least nnodes samples; a negative nnodes is the fatal error "Invalid number of nodes: %d". */
VEK_API vekRegionGraph *vekCreateRegionGraph(vekDataSet *Z, int nnodes);
/* The graph of Z->nsamples regions of label_image (labels 1..Z->nsamples on every voxel) with an
 * arc from region a to region b whenever a voxel of a has a voxel of b among its neighbours under A
 * (required; displacements after the first, inside the domain): the arcs are symmetric when A is.
 * Each node lists its neighbours by increasing index. Parallel; the result does not depend on the
 * number of threads. */
VEK_API vekRegionGraph *vekRegionGraphFromLabelImage(const vekImage *label_image, vekDataSet *Z,
                                                     const vekAdjRel *A);
/* Frees every node's set, the nodes, root, pred, pathval, the heap and the record (never Z), and
 * sets *graph to null; a null address, a null pointer and a zero-filled record are accepted. */
VEK_API void vekDestroyRegionGraph(vekRegionGraph **graph);
/* Sets node_type to 1 for every region with a voxel p that has a neighbour q under A (required;
 * displacements after the first, inside the domain) in another tile (tile_image, one tile number
 * per voxel) and in another region. Never sets a type back to 0. label_image (labels 1..nnodes)
 * and tile_image share one domain. Parallel. */
VEK_API void vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles(vekRegionGraph *graph, const vekImage *label_image,
                                                                  const vekImage *tile_image, const vekAdjRel *A);
/* A new bit map of nnodes bits: bits i and j set for every arc (i, j) whose two samples carry
 * different labels. */
VEK_API vekBMap *vekAdjacentToDifferentLabels(const vekRegionGraph *graph);

/* ---- Superpixel classification ----
 *
 * Seeds are voxels of label_image with class labels; a seed labels the region that holds it, and
 * a region's first seed in list order wins (the differential classification: its first seed in
 * this call). Every other region takes the label of the seed region that reaches it by the
 * cheapest path over the arcs, the arc weight being the data set's distance between the two
 * regions' features (Z->vekArcWeight with Z->alpha). The classes go to the samples' `label`
 * (-1 where no seed reaches); the maps root, pred and pathval of the graph are updated as each
 * function says. Only the seeds' labels in label_image are read (labels 1..nnodes there). The
 * graph's data set must hold nnodes samples with their features. All run on the calling thread. */

/* The max-arc forest: a path costs the largest arc weight along it. Every map is reset first
 * (pathval FLT_MAX, root the region itself, pred -1, label -1); seed regions get path value 0.
 * Each region's sample weight becomes 4095 x its path value as it leaves the heap. */
VEK_API void vekSuperpixelClassification(vekRegionGraph *graph, const vekImage *label_image,
                                         const vekLabeledSet *seeds);
/* The max-arc forest continued from the graph's last one: nothing is reset; each seed region
 * restarts from path value 0 with its seed's label, and a region takes a neighbour's path when it
 * is strictly better or when that neighbour is its predecessor, so that changes run down the old
 * trees. A seed labelled -1 is the fatal error "This function does not implement seed removal". */
VEK_API void vekDiffSuperpixelClassification(vekRegionGraph *graph, const vekImage *label_image,
                                             const vekLabeledSet *seeds);
/* The max-arc forest in integer costs: an arc weighs the integer part of 4095 x the distance
 * (saturated to the int range; a NaN distance is no arc), in a bucket queue of 4096 buckets, ties
 * first in first out. root, pred, labels and weights (the integer cost) are set; pathval and the
 * heap are not used. */
VEK_API void vekFastSuperpixelClassification(vekRegionGraph *graph, const vekImage *label_image,
                                             const vekLabeledSet *seeds);
/* The additive forest of transformed distances: with dmin and dmax the least and greatest arc
 * weights of the graph, an arc of weight w costs c = 1 - exp(2u)^power with u = -(w - dmin) /
 * (dmax - dmin) (u = 0 when every arc weighs the same), and a path the sum of its arcs. pathval
 * and labels are reset and set, root and pred are left alone; weights are 4095 x the path value. */
VEK_API void vekSuperpixelClassificationGeodesic(vekRegionGraph *graph, const vekImage *label_image,
                                                 const vekLabeledSet *seeds, float power);

/* ---- Regions, samples and label images ---- */

/* A new image of label_image's domain (default voxel sizes) holding at each voxel the `label` of its
 * region's sample (labels 1..Z->nsamples). Parallel. */
VEK_API vekImage *vekSuperpixelLabelImageFromDataset(const vekImage *label_image, const vekDataSet *Z);
/* Every sample's truelabel becomes 2 when its region (labels 1..Z->nsamples) has more voxels where
 * gt is nonzero than where gt is 0, and 1 otherwise. gt shares label_image's domain. */
VEK_API void vekSetSuperpixelClassesFromGroundTruth(const vekImage *label_image, const vekImage *gt, vekDataSet *Z);

/* The deepest voxel of every label 1..n (n the largest label; voxels labelled 0 or below take no
 * part): the squared Euclidean distance of every voxel to the border of its own region (the voxels
 * with a neighbour outside the image or of another label under the radius-1 circle, or sphere for
 * a volume) is propagated inside each region under the 8- (26-) neighbourhood, and each label's
 * centre is its first voxel in index order of greatest distance. The set holds (centre, label) for
 * every label with voxels, deepest first (equal depths by increasing label). */
VEK_API vekLabeledSet *vekGeodesicCenters(const vekImage *label_image);
/* The same centres as an array of n entries (free()), entry l - 1 the coordinates of label l's
 * centre (t 0), zero for a label without voxels; n is written to *n_out when n_out is not null.
 * The array is never null (one zeroed entry when n is 0). */
VEK_API vekVoxel *vekGeodesicCenterVoxelCoords(const vekImage *label_image, int *n_out);
/* For every label l >= 1 with voxels, the voxel at its mean coordinates (sums in 64 bits, integer
 * division), which need not carry the label; inserted at the head by increasing label, so the set
 * lists the labels from the largest. */
VEK_API vekLabeledSet *vekGeometricCenters(const vekImage *label_image);

/* A watershed label image whose regions holding seeds of two labels are split by finer watersheds:
 * basins = vekImageBasins(image, A) with A the circle of radius adj_radius, markers its volume
 * closing at volume_threshold, labels vekWaterGray of the basins from the markers. While some
 * region holds seeds of different labels and refinements are allowed, the volume threshold is
 * multiplied by volume_ratio (integer part, at least 1), the regions in conflict take the labels
 * of the finer watershed and the labels are renumbered (vekRelabelRegions, radius-1 circle).
 * At most max_refinements refinements, and none once the threshold is 1. max_refinements below
 * 0 or volume_ratio not below 1 is the fatal error "Invalid parameters.". */
VEK_API vekImage *vekCreateRefinedLabelImage(const vekImage *image, const vekLabeledSet *seeds, int volume_threshold,
                                             int max_refinements, float adj_radius, float volume_ratio);
/* A cost per voxel from class probabilities: with c = label[p] - 1 when decrement is true and
 * c = label[p] otherwise, norm_val where c < 0, else the integer part (saturated to the int range)
 * of (1 - prob[p][c]) x norm_val in single precision. The largest label, plus 1 when decrement is
 * false, must equal the number of bands of prob ("Number of labels must equal to the probability
 * map number of bands (classes)"); prob shares label's domain. label's domain, default voxel
 * sizes. Parallel. */
VEK_API vekImage *vekJoinProbabilityRegions(const vekMImage *prob, const vekImage *label, int norm_val,
                                           bool decrement);

/* ---- Region hierarchies ---- */

typedef struct vekRegionHierarchyNode {
    struct vekRegionHierarchyNode *left;  /* first merged child; null for a leaf */
    struct vekRegionHierarchyNode *right; /* second merged child; null for a leaf */
    int merge_step; /* 0 for a leaf; k for the node of the k-th merge, k from 1 */
    int region;     /* region index (label - 1) of a leaf; -1 for a merged node */
    int id;         /* leaves 1..nleaves (region + 1); merged nodes nleaves + 1, ... in merge order */
} vekRegionHierarchyNode;

/* The hierarchy owns label_image, the voxel sets, the pixels array and every node reachable from
 * root; a node owns its two children. */
typedef struct vekRegionHierarchy {
    vekRegionHierarchyNode *root; /* the node of the last merge */
    int nleaves;                  /* number of regions of the label image */
    vekSet **pixels;              /* nleaves voxel sets, by label - 1, each by decreasing voxel index */
    vekImage *label_image;        /* a copy of the label image the hierarchy was built from */
} vekRegionHierarchy;

/* A merged region's features from those of the two merged regions, the data set's per-feature
 * weights and the feature count: a new vector of nfeats floats allocated with malloc (the builders
 * copy it into the surviving sample's own feature vector and free it). */
typedef float *(*vekRegionMergeFun)(float *feats1, float *feats2, float *alpha, int nfeats);

/* The complete hierarchy of the label image Z->ref_data (an image, VEK_REF_DATA_IMAGE, labels
 * 1..Z->nsamples on every voxel), regions adjacent under A (required): at each step the adjacent
 * pair of least distance (Z's distance function over the current features) merges, the region
 * that reached the pair first keeping its index and receiving merge_func's features in its sample's
 * `feat`; distances are then recomputed for the merged region and its neighbours. Ties between
 * regions go to the one the float heap hands out first; between a region's neighbours, to the lower
 * index. n regions give n - 1 merges and 2n - 1 nodes. A region without neighbours (a single
 * region, or a part of the image no other part touches) is the fatal error "The graph is
 * disconnected", reported as vekRegionMerging. Z's features change. */
VEK_API vekRegionHierarchy *vekCreateRegionHierarchy(vekDataSet *Z, const vekAdjRel *A, vekRegionMergeFun merge_func);
/* The merges among the regions of graph (built over Z from Z->ref_data and marked by
 * vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles) whose node_type is 1, as in the complete
 * build with three differences: only such regions take part and count as neighbours; the merging
 * stops before the first merge whose distance exceeds threshold, or when the next region has no
 * such neighbour; no region is required to have one. graph's adjacency sets are left as they are,
 * its pathval and heap serve as scratch. The hierarchy's root is the current node of the last
 * region taken from the heap (null when no region takes part).
 * *nodes_out (required) receives a new array (free()) of nleaves entries: the current node of each
 * region, an entry of a region merged into another keeping its old tree, now a part of the other's.
 * The caller releases with vekDestroyRegionHierarchyNode each entry that is not the hierarchy's root
 * and is the left or right child of no node reachable from the array: the trees of the regions
 * that did not end under the root (leaves of the regions that took no part among them). */
VEK_API vekRegionHierarchy *vekMergeBorderRegions(vekDataSet *Z, vekRegionGraph *graph, vekRegionMergeFun merge_func,
                                                  vekRegionHierarchyNode ***nodes_out, float threshold);
/* Frees the label image copy, every voxel set, the pixels array, the nodes under root and the
 * record, and sets *rh to null; a null address, a null pointer and a zero-filled record are
 * accepted. */
VEK_API void vekDestroyRegionHierarchy(vekRegionHierarchy **rh);
/* Frees node with both subtrees and sets *node to null (null accepted). Iterative: any depth. */
VEK_API void vekDestroyRegionHierarchyNode(vekRegionHierarchyNode **node);
/* A new leaf (no children, merge_step 0) of the given region and id; label_image and pixels are not
 * kept. */
VEK_API vekRegionHierarchyNode *vekCreateRegionHierarchyLeaf(const vekImage *label_image, vekSet *pixels, int region,
                                                             int id);
/* A new merged node (region -1) over two existing nodes, which it then owns. */
VEK_API vekRegionHierarchyNode *vekCreateRegionHierarchyNode(int merge_step, vekRegionHierarchyNode *left,
                                                             vekRegionHierarchyNode *right, int id);

/* A new label image of the hierarchy's cut into nregions regions numbered 1..nregions from left to
 * right: the subtrees whose merge happened at step nleaves - nregions or earlier. nregions >= nleaves
 * gives a copy of the label image; below 2, an image of ones (the label image's voxel sizes). A tree
 * that cannot give nregions regions is the fatal error "Inconsistent number of regions". */
VEK_API vekImage *vekFlattenRegionHierarchy(const vekRegionHierarchy *rh, int nregions);
/* The cut of node's subtree at threshold: the subtrees whose merge_step is at most threshold, from
 * left to right, painted into label_image (the hierarchy's domain) with label, label + 1, ...;
 * returns the next free label. Iterative: any depth. */
VEK_API int vekRHFlatten(const vekRegionHierarchy *rh, const vekRegionHierarchyNode *node, vekImage *label_image,
                         int threshold, int label);
/* Paints every voxel of every leaf under node into label_image (the hierarchy's domain) with label. */
VEK_API void vekRHDrawSubregions(const vekRegionHierarchy *rh, const vekRegionHierarchyNode *node,
                                 vekImage *label_image, int label);
/* A new array (free()) of the nleaves + root->merge_step nodes in breadth-first order from the
 * root, each merged node's left child before its right. A tree of another size is the fatal error
 * "Inconsistent region hierarchy". */
VEK_API vekRegionHierarchyNode **vekGetRegionHierarchyNodes(const vekRegionHierarchy *rh);

/* A new label image in which every region of Z->ref_data (labels 1..Z->nsamples) smaller than
 * min_area voxels joins a region of at least min_area voxels: the large regions, numbered 1, 2, ...
 * by increasing label, seed vekSuperpixelClassification on the region graph under A (required),
 * and every voxel takes the class that reached its region (-1 for a region no large region
 * reaches). Without a large region, an image of ones. Z's sample labels and weights change. */
VEK_API vekImage *vekEliminateRegionsByArea(vekDataSet *Z, const vekAdjRel *A, int min_area);

/* A vekRegionMergeFun for 7 features: three means, three standard deviations of the same channels
 * and the size in voxels. The merged region has the size-weighted means, the deviations of the
 * union (vekGetStdevFromTwoSamples) and the summed size. alpha is not used. Another nfeats is the
 * fatal error "Assertion failed: n == (2*nbands+1)". */
VEK_API float *vekMergeLabColorMeanStdAndSizeFeatures(float *feats1, float *feats2, float *alpha, int nfeats);
/* The standard deviation of the union of two samples given their means, deviations and sizes, in
 * single precision: the square root of ((m1^2 + d1^2) s1 + (m2^2 + d2^2) s2) / (s1 + s2) - m^2, m the
 * size-weighted mean, computed as (s1 d1^2 + s2 d2^2) / (s1 + s2) + s1 s2 (m1 - m2)^2 / (s1 + s2)^2
 * so that nothing cancels: equal means and deviations 0 give exactly 0, never NaN. */
VEK_API float vekGetStdevFromTwoSamples(float mean1, float mean2, float std1, float std2, float size1, float size2);

VEK_END_DECLS

#endif
