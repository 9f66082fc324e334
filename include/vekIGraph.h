/* Image graphs and ISF superpixels.
 *
 * An image graph makes the voxels of a multiband image, restricted to a mask, the nodes of a graph.
 * Every voxel of the domain keeps its feature vector (its bands) and a slot in the five forest maps
 * (label, marker, root, predecessor, path value), so that the forest operators on the graph leave
 * their results as images of the whole domain whatever the node set.
 *
 * Two index spaces, never to be mixed: a node index s (0 to nnodes - 1) addresses `node` and every
 * per-node array an operator keeps (path costs, heap colours, seed lists); a voxel index p addresses
 * `index`, `feat` and the maps. node[s].voxel is p and index->val[p] is s. Nodes are the voxels whose
 * mask value is greater than 0, numbered in increasing voxel order; without a mask every voxel is a
 * node and node s is voxel s. Neighbour sets hold node indices.
 *
 * The neighbours of a node depend on the kind: EXPLICIT, the nodes of its set; IMPLICIT, the voxels
 * that the displacements of A after the first (the origin) reach from its voxel inside the domain
 * and that are nodes, in the relation's order; COMPLETE, every other node in node order.
 *
 * Feature distances are vekFeatDistance (Euclidean, single precision). The spatial length of an arc
 * is the Euclidean distance of the voxel coordinates: integer squares, single-precision root.
 *
 * Every graph returned is new and owned by the caller, released with vekDestroyIGraph; so are the
 * images and sets returned. Everything runs on the calling thread except where a function says it
 * is parallel. Failures are fatal (vekError): a null or inconsistent graph, image or relation stops
 * with the library's message naming the function. A graph whose nodes and index disagree (an index
 * refilled or edited after construction: a voxel mapped to a number past the nodes, or to another
 * voxel's node; nodes out of voxel order) is inconsistent: every function that walks the graph or
 * reads its nodes' voxels checks that first, in one pass over the nodes and one over the voxels;
 * the maps as images, the weight extremes and markers, vekIGraphRootVoxel and the copies do not. */
#ifndef VEK_IGRAPH_H
#define VEK_IGRAPH_H

#include "vekAdjacency.h"
#include "vekCompTree.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekHeap.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekRoi.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* Graph kinds (vekIGraph.type). */
#define VEK_COMPLETE 0 /* every node adjacent to every other node */
#define VEK_EXPLICIT 1 /* each node lists its neighbours in `adj` */
#define VEK_IMPLICIT 2 /* neighbours reached by the graph's relation A */

typedef struct vekINode {
    int voxel;    /* the node's voxel */
    float weight; /* read by the weighted operators (watersheds, trees, smoothing); 0 when built */
    vekSet *adj;  /* neighbour node indices, EXPLICIT graphs only (null otherwise); owned */
} vekINode;

/* The graph owns everything it points to except, in the EXPLICIT graphs of the spatial
 * constructors, the relation A. */
typedef struct vekIGraph {
    vekINode *node;   /* nnodes nodes */
    int nnodes;       /* number of nodes */
    int nfeats;       /* features per voxel (the bands of the source image) */
    vekImage *index;  /* every voxel's node index, -1 off the graph; the source image's sizes and
                       * voxel sizes (the graph's domain) */
    float **feat;     /* one row of nfeats features per voxel of the domain (not only nodes): row
                       * pointers into one contiguous block, feat[p] = feat[0] + p * nfeats */
    int *label;       /* the forest maps, one entry per voxel: label, */
    int *marker;      /* marker, */
    int *root;        /* root voxel, */
    int *pred;        /* predecessor voxel (-1: none), */
    double *pvalue;   /* and the path value of each voxel's optimum path */
    vekAdjRel *A;     /* IMPLICIT: the relation, owned; the spatial constructors' EXPLICIT graphs:
                       * the caller's relation, not owned; otherwise null */
    char type;        /* VEK_COMPLETE, VEK_EXPLICIT or VEK_IMPLICIT */
} vekIGraph;

/* ---- Constructors ----
 *
 * img gives the features; mask (null: every voxel) the nodes, its voxels with value > 0. A mask must
 * have img's domain ("Mask and image have different domains ..."). Every graph copies img's bands
 * for every voxel, gets img's sizes and voxel sizes in `index` (-1 off the mask) and zeroed maps;
 * node weights are 0. */

/* The base graph: kind 0 (VEK_COMPLETE), no relation, no neighbour sets. */
VEK_API vekIGraph *vekMImageToIGraph(const vekMImage *img, const vekImage *mask);
/* The base graph of kind VEK_COMPLETE. */
VEK_API vekIGraph *vekCompleteIGraph(const vekMImage *img, const vekImage *mask);
/* An IMPLICIT graph that owns a copy of A (required). */
VEK_API vekIGraph *vekImplicitIGraph(const vekMImage *img, const vekImage *mask, const vekAdjRel *A);
/* An EXPLICIT graph whose sets come from A (required; the origin is skipped; neighbours are added
 * at the head of each set, so a set lists them in reverse relation order):
 *   - a mask that leaves voxels out and a label image (img's domain): region adjacency. The node of
 *     a label is the last node (in node order) whose voxel carries it; for every voxel p and
 *     neighbour q of another label, the node of q's label joins the set of the node of p's label
 *     once. A label without a node, or negative, contributes no arcs.
 *   - a mask that leaves voxels out, no label image: node voxels p and q adjacent under A.
 *   - no mask, or a mask that selects every voxel (label is then ignored): every voxel adjacency. */
VEK_API vekIGraph *vekExplicitIGraph(const vekMImage *img, const vekImage *mask, const vekImage *label,
                                     const vekAdjRel *A);
/* An EXPLICIT graph linking each node to its K nearest nodes in feature space, nearest first, the
 * earlier node first among equal distances; K >= nnodes - 1 keeps nnodes - 2. Arcs are directed.
 * With fewer than two nodes, or K < 1, no node has neighbours. Brute force: nnodes^2 distances,
 * computed in parallel. */
VEK_API vekIGraph *vekKnnIGraph(const vekMImage *img, const vekImage *mask, int K);
/* As vekKnnIGraph, the candidates of a node being the nodes that A reaches from its voxel (origin
 * skipped): K kept when K < A->n - 1, else A->n - 2 (fewer near the border). The mask is required;
 * the graph keeps A without owning it (A must outlive the graph). */
VEK_API vekIGraph *vekSpatialKnnIGraph(const vekMImage *img, const vekImage *mask, vekAdjRel *A, int K);
/* An EXPLICIT graph linking each node to the nodes that A reaches from its voxel (origin skipped) at
 * feature distance at most df, added at the head of its set in relation order. The mask is required;
 * the graph keeps A without owning it. */
VEK_API vekIGraph *vekSpatialIGraph(const vekMImage *img, const vekImage *mask, vekAdjRel *A, float df);

/* ---- Copy and release ---- */

/* An independent copy: nodes, weights, neighbour sets (each listed in reverse order, as vekSetCopy
 * makes them), index image, features and maps. An IMPLICIT copy owns a copy of the relation; an
 * EXPLICIT copy shares its source's relation, which neither owns. */
VEK_API vekIGraph *vekCopyIGraph(const vekIGraph *igraph);
/* As vekCopyIGraph, with nfeats (>= 0) zeroed features for every voxel instead of the features. */
VEK_API vekIGraph *vekIGraphResetFeatureSpace(const vekIGraph *igraph, int nfeats);
/* Frees the neighbour sets, features, maps, the relation when the graph owns it (IMPLICIT), the
 * nodes, the index image and the record, and sets *igraph to null. Null, a null pointer and a
 * zero-filled record are accepted. */
VEK_API void vekDestroyIGraph(vekIGraph **igraph);

/* ---- Maps as images (new, the graph's sizes and voxel sizes) ---- */

/* Every voxel's pvalue truncated toward zero, saturated to the int range (NaN gives INT_MAX). */
VEK_API vekImage *vekIGraphPathValue(const vekIGraph *igraph);
/* The node weights at the nodes' voxels, 0 elsewhere. */
VEK_API vekFImage *vekIGraphWeight(const vekIGraph *igraph);
/* Copies of the label and root maps. */
VEK_API vekImage *vekIGraphLabel(const vekIGraph *igraph);
VEK_API vekImage *vekIGraphRoot(const vekIGraph *igraph);

/* ---- Weights and features ---- */

/* Node weight = the image's value at the node's voxel; the image must have the graph's domain. */
VEK_API void vekIGraphSetWeight(vekIGraph *igraph, const vekImage *weight);
VEK_API void vekIGraphSetFWeight(vekIGraph *igraph, const vekFImage *weight);
/* Node weight = feature `feature` of the node's voxel; a feature outside [0, nfeats) stops with
 * "Invalid feature". */
VEK_API void vekIGraphCopyFeatureToWeight(vekIGraph *igraph, int feature);
/* The largest and smallest node weight; -FLT_MAX and FLT_MAX without nodes. */
VEK_API float vekIGraphMaximumWeight(const vekIGraph *igraph);
VEK_API float vekIGraphMinimumWeight(const vekIGraph *igraph);
/* The largest value of a feature over the nodes' voxels (-FLT_MAX without nodes); "Invalid feature"
 * outside [0, nfeats). */
VEK_API float vekIGraphMaximumFeatureValue(const vekIGraph *igraph, int feature);
/* The largest feature distance over the graph's arcs, -FLT_MAX without arcs; "Invadid graph type"
 * for an unknown kind. */
VEK_API float vekIGraphMaximumFeatureDist(const vekIGraph *igraph);
/* Scales each node voxel's features to unit Euclidean length (squares summed in double precision);
 * a vector of norm 1e-7 or less stays as it is. */
VEK_API void vekNormIGraphFeatures(vekIGraph *igraph);

/* ---- Roots ---- */

/* The root voxel of voxel p (in [0, voxels)): follows `root` to a voxel that is its own root and
 * writes that root into every voxel on the way. A root map that leaves the domain or never reaches
 * a root stops with an error. */
VEK_API int vekIGraphRootVoxel(vekIGraph *igraph, int p);
/* Labels 1, 2, ... to the nodes that are their own roots, in node order; every other node takes
 * the label of its root (found as vekIGraphRootVoxel finds it). Returns the number of roots. */
VEK_API int vekIGraphEnumerateRootsAndPropagateLabels(vekIGraph *igraph);
/* A new set of the voxels (not nodes) of the nodes that are their own roots, inserted at the head
 * in node order (so listed in decreasing order); null when there is none. */
VEK_API vekSet *vekSuperpixelCenterSetFromIGraph(const vekIGraph *igraph);

/* ---- ISF superpixels ----
 *
 * Seeds (the nodes whose voxels are nonzero in `seeds`, an image of the graph's domain) compete for
 * the nodes through an optimum-path forest. The i-th seed met walking the nodes from the highest
 * index down gets label i. A node s (voxel p) offers its neighbour t (voxel q) the cost
 *   C(t) = C(s) + (alpha * d(F, F(q)))^beta0 + |p - q|
 * with F the features of p's root voxel (ISF_Root) or the mean features of p's superpixel
 * (ISF_Mean), d widened to double, the power in double precision. Costs leave a binary heap
 * (vekDHeap order) lowest first. t takes a lower offer with p's root and label; an offer that is not
 * lower from t's own predecessor, when it is higher or the labels differ (on IMPLICIT graphs: and
 * t's label is not 0), removes t's subtree (vekIGraphSubTreeRemoval) for its frontier to regrow it.
 *
 * After each forest every seed moves to the centre of its superpixel when the move is long against
 * the mean distances inside the superpixels (vekIGraphISFRecomputeSeeds), and the next forest is
 * differential: only the trees of moved seeds are removed and regrown from their frontier. The
 * maps hold the last forest: label 1..k and root at every node a seed reaches, pred -1 at roots,
 * pvalue the path cost (DBL_MAX where no seed arrives, whose label and root are left as they were).
 * Returns niters, or 0 when niters < 1 (the seeds are then only numbered). COMPLETE graphs stop with
 * "Not implemented for complete graphs"; graphs of an unknown kind are not propagated. An alpha or
 * beta0 that is not a finite number is refused before any work ("Alpha %f is not a finite number",
 * "Beta %f ..."), as are the alpha, beta and gamma of vekIGraphOISF. */
VEK_API int vekIGraphISF_Root(vekIGraph *igraph, const vekImage *seeds, double alpha, double beta0, int niters);
VEK_API int vekIGraphISF_Mean(vekIGraph *igraph, const vekImage *seeds, double alpha, double beta0, int niters);

/* Removes the trees of the nodes listed in *trees (node indices; the set is emptied): every node of
 * the tree of each one's root gets cost and pvalue `removed` and pred -1 (label and root stay).
 * Returns the new set of frontier nodes, the neighbours of removed nodes whose cost is not
 * `removed`, each once, inserted at the head as found. cost holds one value per node. "Invalid type
 * of image graph" for an unknown kind. */
VEK_API vekSet *vekIGraphTreeRemoval(vekIGraph *igraph, vekSet **trees, double *cost, double removed);
/* Removes the subtree of node t inside a running forest: its nodes leave heap H (built over cost,
 * capacity at least nnodes) and get cost and pvalue `removed` and pred -1; then each neighbour of
 * the subtree outside it whose voxel's label is not 0 is moved up in H, or inserted, so that it
 * offers its paths again. "Invalid type of image graph" (under vekIGraphSubtreeRemoval) for an
 * unknown kind. */
VEK_API void vekIGraphSubTreeRemoval(vekIGraph *igraph, int t, double *cost, vekDHeap *H, double removed);

/* The superpixel of a node is the label (1..nseeds) of its root voxel; a node the forest did not
 * reach (pvalue DBL_MAX) or whose root label is outside 1..nseeds belongs to none. seed[i] is the
 * seed node of label i + 1. */

/* A new int array of nseeds centre nodes: the node nearest to its superpixel's mean features, the
 * seed when it is among the nearest, else the first in node order. Release it with free(). */
VEK_API int *vekIGraphSuperpixelCenters(const vekIGraph *igraph, const int *seed, int nseeds);
/* The same with the node nearest to the superpixel's mean voxel coordinates; mean_feats (nseeds
 * caller vectors of nfeats floats) receive the superpixels' mean features (unchanged where a
 * superpixel has no node). */
VEK_API int *vekIGraphSuperpixelCentersUsingSpatialInformation(const vekIGraph *igraph, const int *seed, int nseeds,
                                                               float **mean_feats);
/* Moves the seeds: with the centres, and the mean feature and spatial distances of the nodes of
 * superpixels to their seeds (sums over those nodes, divided by nnodes), a seed moves to its centre
 * when their feature distance exceeds the square root of the first mean or their spatial distance
 * that of the second. A moved seed's entry becomes the centre, which is inserted at the head of
 * *new_seeds and of *trees. *moved receives the fraction of seeds moved (0 without seeds). */
VEK_API void vekIGraphISFRecomputeSeeds(vekIGraph *igraph, int *seed, int nseeds, vekSet **trees, vekSet **new_seeds,
                                        float *moved);
/* The same with the spatial centres; mean_feats receive the superpixels' mean features. */
VEK_API void vekIGraphISFRecomputeSeedsUsingSpatialInformation(vekIGraph *igraph, int *seed, int nseeds,
                                                               vekSet **trees, vekSet **new_seeds, float *moved,
                                                               float **mean_feats);
/* Repairs label and root below the voxels listed in *voxels (the set is emptied): a listed voxel one
 * of whose children (neighbour voxels whose pred is it) has another label passes its label and root
 * down its whole subtree, the last listed first. "Invalid igraph type" for an unknown kind. */
VEK_API void vekIGraphFixLabelRootMap(vekIGraph *igraph, vekSet **voxels);

/* ---- Object-based ISF ----
 *
 * ISF superpixels that follow the border of an object. The last feature of every voxel is an object
 * saliency S, the others its appearance. With the root-feature ISF above, run on a new copy of
 * igraph (vekCopyIGraph: an EXPLICIT copy lists each neighbour set in reverse), a node s (voxel p,
 * root voxel r) offers its neighbour t (voxel q)
 *   C(t) = C(s) + |p - q| + (alpha d gamma^dS + dS gamma)^beta
 * with d the distance of the appearance features of r and q (widened to double) and dS = |S(r) -
 * S(q)| (single precision, widened), the powers in double precision: with gamma > 1 superpixels stop
 * at saliency edges; a constant saliency gives the root-feature ISF over the appearance. A refused
 * offer from t's predecessor removes t's subtree when it is higher, or when the labels differ and
 * t's label is not 0 (on every kind). After every forest but a single one's, the seeds are moved as
 * vekIGraphISFRecomputeSeeds moves them (over every feature). EXPLICIT graphs print the warning
 * "CAUTION! Needs testing for explicit graphs!" before each forest.
 *
 * Returns the copy, whose maps hold the last forest (released with vekDestroyIGraph); igraph is not
 * changed. niters < 1 only numbers the seeds. With niters >= 1, COMPLETE graphs stop with "Not
 * implemented for complete graphs" and other unknown kinds with "Unknown type of graph". A graph
 * without features stops with an error. */
VEK_API vekIGraph *vekIGraphOISF(const vekIGraph *igraph, const vekImage *seeds, double alpha, double beta,
                                 double gamma, int niters);

/* ---- Differential watersheds ----
 *
 * Seeded watershed on the nodes, computed differentially: between calls the forest stays in the
 * graph's maps (label, root, pred, pvalue) and in the caller's cost array (one double per node) with
 * the heap H over it; each call removes the trees of the nodes given, makes the markers roots and
 * regrows only what changed. The path value is the largest node weight along the path (weights set
 * with vekIGraphSetWeight), markers at 0; DBL_MAX marks removed and unreached nodes. An interactive
 * session: vekIGraphInitDiffWatershed once (or vekIGraphResetWatershed to start over), then any
 * number of calls; the caller releases H with vekDestroyDHeap and the cost array itself. H must
 * hold at least nnodes elements and come empty and white, as these functions leave it. */

/* Every node: cost and pvalue DBL_MAX, pred -1, root its own voxel, label 0; then H is reset. */
VEK_API void vekIGraphResetWatershed(vekIGraph *igraph, vekDHeap *H);
/* A new heap (lowest first) over cost (nnodes doubles, the caller's), after vekIGraphResetWatershed. */
VEK_API vekDHeap *vekIGraphInitDiffWatershed(vekIGraph *igraph, double *cost);
/* Removes the trees of the nodes of trees_for_removal (null: none; the set is consumed: its
 * elements are released and the caller must not use it again), then makes each marker of seeds
 * (null: none; node indices, read only) a root of its label at cost 0 (a node listed twice stands
 * with its last entry), queues the nodes around the removed trees and propagates: a node taken from
 * H (voxel p) offers each neighbour t the larger of its cost and t's weight, which t takes when it
 * is lower than t's cost or comes from t's own predecessor, whether t left the heap or not, so that
 * changes run down kept subtrees. Leaves pvalue equal to a fresh run's from the surviving markers
 * (labels may differ on ties). A node outside [0, nnodes) stops with "Invalid element %d: outside
 * [0, %d)"; COMPLETE graphs with "Not implemented for complete graphs"; graphs of an unknown kind
 * are not propagated. */
VEK_API void vekIGraphDiffWatershed(vekIGraph *igraph, vekLabeledSet *seeds, vekSet *trees_for_removal, vekDHeap *H);
/* As vekIGraphDiffWatershed, with the weight of t scaled by the brightness img (the graph's domain)
 * from voxel p to voxel q: x1.5 when, from a voxel of label 0, I(p) < I(q) under orientation 1 and
 * I(p) > I(q) under any other orientation, or, from a labelled voxel, the reverse; x0.5 otherwise
 * (equal brightness halves it). Only nodes still to leave the heap take offers, lower ones only.
 * Prints "Is first oriented DVEK iteration: %d\n" on standard error, 1 when after the removal no
 * node had a predecessor; on later runs the label and root of the subtrees kept below relabelled
 * voxels are repaired (vekIGraphFixLabelRootMap), which stops with "Invalid igraph type" on graphs of
 * an unknown kind. */
VEK_API void vekIGraphDiffOrientedWatershed(vekIGraph *igraph, const vekImage *img, vekLabeledSet *seeds,
                                            vekSet *trees_for_removal, vekDHeap *H, char orientation);

/* ---- Component trees, connected filters and reconstructions ----
 *
 * Grey-level morphology on the node weights of EXPLICIT and IMPLICIT graphs. The trees and the
 * filters read each weight truncated toward zero; a weight that is not finite or lies outside the
 * int range stops with an error naming the function. Marker arrays hold one float per node, are
 * new and released by the caller with free(). */

/* The max-tree (min-tree) of the node values over the graph's neighbours: a vekCompTree whose index
 * image (nnodes x 1 x 1) gives each node its tree node, each tree node's `voxel` being the node
 * index of its representative and `size` the nodes of its own flat zone. Tree nodes follow their
 * representatives in node order. A graph in several connected pieces gives one tree per piece, each
 * parentless; `root` is the last of them. Released with vekDestroyCompTree. Other kinds stop with
 * "Invalid graph type for tree creation". */
VEK_API vekCompTree *vekIGraphCreateMaxTree(const vekIGraph *igraph);
VEK_API vekCompTree *vekIGraphCreateMinTree(const vekIGraph *igraph);
/* Area (volume) opening of the node values: components of the max-tree whose area (volume) does
 * not exceed the threshold take the level of their nearest larger ancestor. Returns the opened
 * values; every node weight becomes its opened value + 1. */
VEK_API float *vekIGraphAreaOpen(vekIGraph *igraph, int area_thres);
VEK_API float *vekIGraphVolumeOpen(vekIGraph *igraph, int volume_thres);
/* Area (volume) closing on the min-tree; returns the closed values + 1; the weights stay. */
VEK_API float *vekIGraphAreaClose(vekIGraph *igraph, int area_thres);
VEK_API float *vekIGraphVolumeClose(vekIGraph *igraph, int volume_thres);
/* A marker equal to the weights; every weight is raised by H + 1. */
VEK_API float *vekIGraphWeightMarkerByHeight(vekIGraph *igraph, int H);
/* A marker equal to the weights + H + 1; the weights stay. */
VEK_API float *vekIGraphWeightMarkerByDepth(vekIGraph *igraph, int H);
/* Inferior reconstruction of marker (one value per node, each below its node's weight, else
 * "Weight marker must be less than weight") under the weights, by an optimum-path forest from the
 * regional maxima of the marker (a binary heap, highest first): a node that leaves the heap without
 * a predecessor is a regional maximum, takes its own weight and the next label (1, 2, ...); a node
 * then offers each neighbour still to leave the smaller of its value and the neighbour's weight.
 * Into the maps: pvalue the reconstructed value, label the maximum's number, root and pred its
 * zone of influence. Nodes only; other kinds stop with "Invalid graph type". */
VEK_API void vekIGraphInfRec(vekIGraph *igraph, const float *marker);
/* The dual: marker above the weights ("Weight marker must be greater than weight"), lowest first,
 * the larger of a node's value and the neighbour's weight. */
VEK_API void vekIGraphSupRec(vekIGraph *igraph, const float *marker);
/* Watershed on domes: the marker of vekIGraphWeightMarkerByHeight (criterion 0), vekIGraphAreaOpen
 * (1) or vekIGraphVolumeOpen (2) with threshold, inferior reconstruction, then the weights and the
 * pvalue of the nodes lowered by the marker's offset (H + 1, or 1): the weights end as they were
 * (criterion 0) or opened (1, 2). Other criteria stop with "Invalid criterion". */
VEK_API void vekIGraphDualWaterGray(vekIGraph *igraph, int criterion, int thres);
/* Watershed on basins: the marker of vekIGraphWeightMarkerByDepth (0), vekIGraphAreaClose (1) or
 * vekIGraphVolumeClose (2), then superior reconstruction; weights and pvalue stay as it leaves them. */
VEK_API void vekIGraphWaterGray(vekIGraph *igraph, int criterion, int thres);
/* A new image of the graph's domain: 255 at the voxels of the nodes that are roots after
 * vekIGraphWaterGray(igraph, 0, 1) (one per regional minimum), 0 elsewhere; the graph keeps that
 * forest in its maps. */
VEK_API vekImage *vekIGraphWeightMinima(vekIGraph *igraph);
/* The same for the regional maxima, after vekIGraphDualWaterGray(igraph, 0, 1). */
VEK_API vekImage *vekIGraphWeightMaxima(vekIGraph *igraph);

/* ---- Spanning tree, domes, basins and voxel clustering ---- */

/* A minimum spanning tree of the feature distances over the component of node 0 (Prim's algorithm,
 * binary heap): a new EXPLICIT copy of the graph whose sets hold the tree's edges in both
 * directions; at each node pvalue is the weight of the edge to its predecessor pred (0 at node 0,
 * DBL_MAX and no edges outside node 0's component), label and marker 0, root the node's own voxel.
 * The given graph is not changed. Released with vekDestroyIGraph. Graphs of an unknown kind stop
 * with "Invalid graph type". */
VEK_API vekIGraph *vekIGraphMST(const vekIGraph *igraph);
/* Node weights become dome values in 1..4095: with s the sum of a node's feature distances to its
 * neighbours, (max s - s) / (max s - min s) * 4094 + 1, so that the most homogeneous node gets 4095;
 * when every sum is equal the weights keep the sums. On EXPLICIT graphs a node of (nearly) equal
 * weight to a neighbour becomes that neighbour's neighbour too. Other kinds than EXPLICIT and
 * IMPLICIT stop with "Invalid graph type for pdf estimation". */
VEK_API void vekIGraphDomes(vekIGraph *igraph);
/* vekIGraphDomes, then every weight w becomes 4095 - w. */
VEK_API void vekIGraphBasins(vekIGraph *igraph);
/* Gives each voxel of the domain that is not a node the label, root and pvalue of the first node,
 * visited by increasing (increasing != 0) or decreasing path value of its voxel, whose feature
 * distance to the voxel does not exceed the node's radius (its largest feature distance to a node
 * of its set); that node's voxel becomes the voxel's pred. A voxel no node covers keeps its maps.
 * Work grows as the non-node voxels times the nodes; parallel over the voxels. Graphs other than
 * EXPLICIT stop with "Graph must be explicit". */
VEK_API void vekIGraphClusterVoxelsByMaxArcWeight(vekIGraph *igraph, char increasing);

/* ---- Superpixel drivers ----
 *
 * img (grey, or colour with both chroma planes) becomes an IMPLICIT graph over every voxel, 4- or
 * 6-adjacent (vekCircular(1) for one slice, vekSpheric(1) otherwise), of its features in
 * GRAY_CSPACE or, for colour images, LABNorm_CSPACE; vekAltMixedSampling chooses about nsuperpixels
 * seeds; ISF runs niters iterations with alpha and beta0 = beta. With smooth_niters > 0 the
 * superpixels are then relaxed along their borders (vekIGraphSetWeightForRegionSmoothing and
 * vekIGraphSmoothRegions), which renumbers them by decreasing size. A null image stops with "Image
 * is NULL", an alpha or beta that is not a finite number with "Alpha %f is not a finite number"
 * ("Beta %f ..."), under the driver's name. Without any seed every label is 0. */

/* The root-feature ISF: a new label image (labels 1..k). Prints "ISF proc time im ms: %f\n". */
VEK_API vekImage *vekExtract_ISF_MIX_ROOT_Superpixels(const vekImage *img, int nsuperpixels, float alpha, float beta,
                                                      int niters, int smooth_niters);
/* The mean-feature ISF, the same way. */
VEK_API vekImage *vekExtract_ISF_MIX_MEAN_Superpixels(const vekImage *img, int nsuperpixels, float alpha, float beta,
                                                      int niters, int smooth_niters);
/* The graph of the mean-feature ISF. Prints "--> Final Number of Iterations (ISF):  %d\n". */
VEK_API vekIGraph *vekGenerateIGraphSuperpixelsByISF(const vekImage *img, int nsuperpixels, float alpha, float beta,
                                                     int niters, int smooth_niters);
/* Its label image; the graph goes to *igraph when igraph is not null (the caller releases it),
 * else it is released. */
VEK_API vekImage *vekGenerateSuperpixelsByISF(const vekImage *img, int nsuperpixels, float alpha, float beta, int niters,
                                              int smooth_niters, vekIGraph **igraph);

/* ---- Region smoothing ---- */

/* Node weights 1 / (1 + 0.5 g) from the gradient magnitude g of img (vekImageGradientMagnitude over
 * vekCircular(sqrt 2), or vekSpheric(sqrt 3) for volumes); img must have the graph's domain. */
VEK_API void vekIGraphSetWeightForRegionSmoothing(vekIGraph *igraph, const vekImage *img);
/* Relaxes the label map of an IMPLICIT graph ("For implicit graphs only" otherwise) for niters
 * iterations: from the superpixel borders inward, each frontier voxel takes the label of highest
 * vote, a neighbour's vote being its weight times its confidence, divided by the sum of its
 * neighbours' weights (the lowest label on ties), and the frontier grows into voxels with a
 * predecessor. The relaxed map is then split into connected regions, the K largest kept (K its
 * largest label) and numbered 1..K by decreasing size, every other region taking the label of an
 * adjacent kept one. A map whose largest label is 0 is left as it is. */
VEK_API void vekIGraphSmoothRegions(vekIGraph *igraph, int niters);

/* ---- Superpixels computed by tiles ---- */

/* Makes the labels of superpixels computed tile by tile unique over the image: for each tile in
 * order, with m its largest label (taken before its own change; an empty tile box counts 0), every
 * voxel of the tile's box (image coordinates, corners included; a voxel of overlapping tiles gets
 * each offset) is raised by the sum of the earlier tiles' m. The final sum goes to *total when total
 * is not null. Changes super. "Superpixel Image is NULL", "Blocks is NULL", "Number of Tiles/Blocks
 * %d <= 0"; a tile outside the image, or labels pushed past the int range, stop with an error. */
VEK_API void vekRenumerateBlockSuperpixels(vekImage *super, const vekImageTiles *tiles, int *total);

/* ---- Border pictures ---- */

/* Draws the borders of the superpixel label image super (vekBorderImage with the image frame) over
 * a copy of img and writes it. A 2-D image: borders in red, written by vekWriteImageByExt to path
 * (a warning unless it ends in .ppm or .png). A volume: a zip archive at path (a warning unless it
 * ends in .zip) holding "slice_%06d.png" for every z (the slice scaled to 0-255, neutral chroma 128,
 * the borders of its own label slice in red), "img_with_borders_3D.scn" (the volume at its own
 * scale, borders in white) and "borders_3D.scn" (1 on the border voxels, 0 elsewhere). "Image is
 * NULL", "Superpixel Image is NULL", "Output Pathname is NULL" and the domain message. */
VEK_API void vekWriteSuperpixelBorders(const vekImage *img, const vekImage *super, const char *path);

VEK_END_DECLS

#endif
