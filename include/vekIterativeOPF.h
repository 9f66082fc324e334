/* Iterative optimum-path forest clustering over data sets, iterated watersheds, IDT superpixels,
 * and the helpers that prepare and evaluate such clusterings.
 *
 * A vekGraph has one node per training sample of a data set: node i stands for the i-th sample
 * whose status has VEK_TRAIN when the graph is made, in data-set order, and node[i].sample is that
 * sample's index. Node indices, sample indices and voxel indices (a sample's `id` when the data set
 * comes from an image) are three different things; every function below says which it takes.
 *
 * Clustering alternates an optimum-path forest grown from ncenters centre nodes (each centre's tree
 * is one cluster, numbered 1..ncenters in the `group` of its nodes' samples) with a centre update
 * that moves every centre to the member of its tree nearest to the tree's mean, until the centres
 * repeat an earlier set or the iterations run out. The plain forest (iterated watersheds) weighs an
 * arc by a fixed distance between the two samples; the dynamic forest (iterative OPF) by the
 * distance between the target's features and the running mean of the tree that offers.
 * Connectivity 0 makes a path's value its largest arc weight, 1 the sum of its arc weights.
 * Centre update 0 moves a centre by features, 1 by image coordinates (the data set's reference data
 * must then be the multiband image its samples' ids index).
 *
 * Graphs point to their data set and never own it; the data set must outlive the graph. Results
 * are new records owned by the caller. Everything runs on the calling thread except the node
 * initialisation of vekCreateGraph. Failures are fatal (vekError) and name the reporting function;
 * a null graph stops with "Graph is NULL". */
#ifndef VEK_ITERATIVE_OPF_H
#define VEK_ITERATIVE_OPF_H

#include "vekAdjSet.h"
#include "vekAdjacency.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekDynamicTrees.h"
#include "vekHeap.h"
#include "vekIGraph.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Records ---- */

typedef struct vekGraphNode {
    float maxarcw;     /* 0 at creation; not used by the clusterings */
    int root;          /* the root node of the node's tree (its own index at creation; component
                        * numbers after vekLabelConnectedComponents) */
    int sample;        /* index of the node's sample in the data set */
    vekAdjSet *adj;    /* neighbour node indices with arc weights (null on complete graphs); owned */
    vekSet *adjplat;   /* owned, released with the node; not used here */
    int pred;          /* predecessor node, -1 for none */
} vekGraphNode;

/* Centre sets of past iterations, oldest first, each an owned array of the clustering's ncenters
 * node indices. */
typedef struct vekCenterHist {
    int n;        /* number of stored sets */
    int **centers;
} vekCenterHist;

typedef struct vekGraph {
    char is_complete;       /* nonzero: every node is adjacent to every other (adjacency sets unread) */
    vekGraphNode *node;     /* nnodes nodes */
    float *pathval;         /* path value of each node in the last forest */
    int *ordered_nodes;     /* nnodes entries, zero; not used here */
    int nnodes;             /* number of nodes */
    vekFHeap *Q;            /* heap over pathval, minimum first */
    vekDataSet *Z;          /* the data set, not owned */
    int *centers;           /* node index of each cluster's centre, or null; owned, allocated with
                             * malloc (a caller's array handed to the graph must be too) */
    vekCenterHist *center_hist; /* the centre sets of the last clustering, or null; owned */
} vekGraph;

/* One spanning-tree edge between two node indices; `spare` is always 0. */
typedef struct vekMSTEdge {
    int u;
    int v;
    int spare;
} vekMSTEdge;

typedef struct vekMSTEdges {
    vekMSTEdge *edge; /* n edges */
    int n;            /* number of edges */
    float *weight;    /* n weights, sorted */
    int *index;       /* index[k]: the position in `edge` of the edge of weight[k] */
} vekMSTEdges;

/* ---- The graph ---- */

/* A new graph over the samples of Z whose status has VEK_TRAIN (counted here, whatever Z's
 * ntrainsamples says): not complete, no adjacency, maxarcw 0, root the node's own index, pred -1,
 * zeroed pathval and ordered_nodes, a heap over pathval, no centres and no history. Stops with "No
 * samples for training" when no sample is marked. The node initialisation runs in parallel.
 * Released with vekDestroyGraph. */
VEK_API vekGraph *vekCreateGraph(vekDataSet *Z);
/* Frees every node's adj and adjplat, the nodes, pathval, ordered_nodes, the heap, the centres and
 * the centre history, then the record (never Z), and sets *graph to null. A null address, a null
 * pointer and a zero-filled record are accepted. */
VEK_API void vekDestroyGraph(vekGraph **graph);
/* For a graph whose node i is voxel i of mimg (its node count must be mimg's voxel count, else
 * fatal): inserts at the head of each node's adjacency, for every displacement of A after the
 * first, the displaced voxel's index when it lies inside the image, with arc weight 0. */
VEK_API void vekSetMGraphAdjacencySets(vekGraph *graph, const vekMImage *mimg, const vekAdjRel *A);

/* ---- Histories, sets and distances ---- */

/* Appends a copy of the ncenters entries of centers to hist and increments n. */
VEK_API void vekInsertCenterHist(vekCenterHist *hist, const int *centers, int ncenters);
/* Prints every stored set (vekPrintIntArray), oldest first. */
VEK_API void vekPrintCenterHist(const vekCenterHist *hist, int ncenters);
/* Appends node s to the dynamic set and moves its mean toward the features of s's sample. */
VEK_API void vekInsertSetDynamicSet(vekGraph *graph, vekDynamicSet *set, int s);
/* 1 when element is in the set's member list, else 0. */
VEK_API int vekDynamicSetHasElement(const vekDynamicSet *set, int element);
/* The Euclidean distance between n doubles and n floats: each squared difference in double,
 * added to a single-precision sum; the float square root. 0 when n < 1. */
VEK_API float vekEuclideanDistanceDblFlt(const double *a, const float *b, int n);

/* ---- Forests and centre updates ----
 *
 * The forests grow from graph->centers (Z's ngroups entries, node indices) and fill sets[0 ..
 * ngroups - 1] with new dynamic sets (the caller destroys them): set i lists the nodes of cluster
 * i + 1 in the order they left the heap, with the running mean of their features. Every node
 * starts at FLT_MAX with no predecessor and itself as root; a centre c of cluster i + 1 starts at 0
 * with its sample's group i + 1. A node that leaves the heap joins the set of its sample's group
 * and offers every neighbour still in the heap whose sample carries VEK_TRAIN (all other nodes in
 * index order on a complete graph, the adjacency set in list order otherwise) max(own value, w)
 * (connectivity 0) or own value + w (1); a strictly lower offer conquers the neighbour (pred, root,
 * value and its sample's group). A node no centre reaches keeps FLT_MAX and its sample's earlier
 * group, and joins that group's set only when the group is a cluster number. Any other
 * connectivity stops with "Unknown option for connectivity function type". */

/* The plain forest: w is the Euclidean distance between the two samples' features on a complete
 * graph; on an adjacency graph the stored arc weight when useArcWeights, else the squared
 * Euclidean distance. Centres have pred -1. */
VEK_API void vekOptimumPathForest(vekGraph *graph, vekDynamicSet **sets, int connectivity, bool useArcWeights);
/* The dynamic forest: w is vekEuclideanDistanceDblFlt between the current mean of the set the
 * offering node has just joined and the neighbour's features. A centre's pred is the centre
 * itself. */
VEK_API void vekDynamicOptimumPathForest(vekGraph *graph, vekDynamicSet **sets, int connectivity);
/* For each non-empty set i, centers[i] becomes its member nearest (vekEuclideanDistanceDblFlt) to
 * the set's mean; the earliest member wins ties; an empty set leaves centers[i] unchanged. */
VEK_API void vekUpdateCentersByFeatures(vekGraph *graph, vekDynamicSet **sets, int *centers, int ncenters);
/* The same in the image plane: a member's voxel is the id of its node's sample in the data set's
 * multiband reference image; the member nearest to the members' mean (x, y) wins; z is ignored. */
VEK_API void vekUpdateCentersByXYCoord(vekGraph *graph, vekDynamicSet **sets, int *centers, int ncenters);
/* 1 when centers equals, entry by entry, one of the nStored arrays of storedSets; else 0. */
VEK_API int vekCheckConvergence(const int *centers, int **storedSets, int ncenters, int nStored);

/* ---- Drivers ----
 *
 * Z's ngroups becomes ncenters (1 <= ncenters <= nnodes, else fatal). Without centres the graph
 * gets ncenters distinct random nodes (vekRandomIntegers); a caller's centres (node indices) are
 * kept. The previous history is released and a new empty one made. Then, while fewer than maxIter
 * iterations ran and the centres repeat no stored set: the centres are stored, the forest runs and
 * the centres move (0 by features, 1 by image coordinates). The graph keeps the last forest, its
 * groups, the centres computed after it, and the history. Stops with "Dataset is empty" for a graph
 * without data set and with "Unknown option for center update type". */

/* With the dynamic forest. Stops with "No samples for clustering" for a data set without samples
 * and with "Center update type VEK_IMG_COORD can't be used with given data type" for centre update
 * 1 without multiband reference data. */
VEK_API void vekIterativeOPF(vekGraph *graph, int ncenters, int maxIter, int connectivity, int centerUpdate);
/* With the plain forest. A data set without samples prints the warning "No samples for clustering"
 * and changes nothing; centre update 1 without multiband reference data stops with "Center update
 * type VEK_XY_COORD can't be used with given data type". */
VEK_API void vekIteratedWatersheds(vekGraph *graph, int ncenters, int maxIter, int connectivity, int centerUpdate,
                                   bool useArcWeights);

/* ---- IDT superpixels ----
 *
 * Iterated dynamic trees: from seed nodes of an image graph, one tree per seed grows with the
 * maximum-arc path cost, an arc to voxel u weighing vekEuclideanDistanceDblFlt between the mean of
 * the offering voxel's label set and u's features; every seed then moves to the member of its tree
 * nearest to the tree's mean position, until a seed set repeats or the iterations run out. */

/* A new implicit image graph over every voxel of mimg (relation A, required) whose label map holds
 * the superpixels 1..number of seeds. Seeds: the voxels where `seeds` (null, or mimg's domain) is
 * nonzero, in voxel order, whatever nseeds says; without a seed image nseeds distinct random
 * voxels. Each iteration stores the seeds, grows the forest (vekIDynamicVEK), keeps the seeds whose
 * forest has the least total path value (the sum of every node's value, in double) and moves the
 * seeds (vekIRecomputeSeeds); when the moved seeds repeat a stored set, or after niters iterations,
 * the forest of the cheapest seeds is grown once more and the graph returned. niters < 1 grows it
 * from node 0 for every seed: a single label. No seed at all (an empty seed image, nseeds < 1)
 * stops with "No seeds". Released with vekDestroyIGraph. */
VEK_API vekIGraph *vekSuperpixelSegmentationByIDT(const vekMImage *mimg, const vekImage *seeds, const vekAdjRel *A,
                                                  int nseeds, int niters);
/* One IDT forest on igraph from the nseeds seed nodes (node indices): every node's value and
 * voxel's pvalue become DBL_MAX and pred -1; seed k gets value 0, label k + 1, itself as root and a
 * new set sets[k] of the graph's nfeats dimensions (the caller destroys the sets). A voxel that
 * leaves the heap joins the set of its label (members are voxels; mimg, of the graph's domain and
 * at least nfeats bands, gives the features) and offers each neighbour still in the heap
 * max(own value, distance from that set's mean); a strictly lower offer conquers it (label, root,
 * pred, value). Voxels no seed reaches keep DBL_MAX and their label, and join a set only when the
 * label is a seed's. values holds one double per node. */
VEK_API void vekIDynamicVEK(vekIGraph *igraph, const vekMImage *mimg, vekDynamicSet **sets, int *seeds, int nseeds,
                            double *values);
/* Seed k becomes the node of the member voxel of sets[k] nearest (in the plane, vekFeatDistance over
 * x and y) to the running mean of its members' coordinates, the earliest member winning ties; z is
 * ignored and an empty set leaves the seed unchanged. */
VEK_API void vekIRecomputeSeeds(vekIGraph *igraph, vekDynamicSet **sets, int *seeds, int nseeds);

/* ---- Connected kNN graphs, initial centres and the kernel trick ----
 *
 * The operations that take sample indices as node indices (the added edges of the connected kNN
 * graph, the kernel trick) are meant for data sets whose samples are all training samples. */

/* Sets every node's root to its component number (1, 2, ... in the order of each component's
 * first node) under the adjacency sets (a complete graph's flag is ignored) and returns the number
 * of components. */
VEK_API int vekLabelConnectedComponents(vekGraph *graph);
/* 1 when every arc of the adjacency sets has its reverse, else 0. */
VEK_API int vekCheckGraphSymmetry(const vekGraph *graph);
/* The edges of the minimum spanning tree of Z's training samples (vekCreateMST, which also sets the
 * samples' weights), each listed from both ends: for every tree node in order, an edge to each tree
 * neighbour, weighing the Euclidean distance between the two samples; 2(n - 1) edges for n nodes.
 * The weights are sorted (order 1 increasing, 0 decreasing) with index[k] the position in `edge`
 * of the edge of weight[k]. Released with vekDestroyMSTEdges. */
VEK_API vekMSTEdges *vekGetOrderedMSTEdges(vekDataSet *Z, int order);
/* Frees the edges, weights, indices and record and sets *edges to null; null is accepted. */
VEK_API void vekDestroyMSTEdges(vekMSTEdges **edges);
/* A graph over Z's training samples whose adjacency is Z's kNN graph with k arcs per node
 * (vekCreateKnnGraph) made symmetric (a missing reverse arc is added at the head, with the arc's
 * weight), copied in reverse list order; the nodes' roots hold the kNN graph's component numbers.
 * When there are several components, they are joined by the spanning-tree edges (lightest first)
 * that link two components not yet joined, both ways, weighing the samples' Euclidean distance.
 * With findCenters, nClusters (1 to the number of components, else fatal: "Number of clusters %d
 * is greater than number of connected components %d") groups of components are kept, the first
 * joins made until nClusters groups remain, and `centers` gets one node per group, in the order of
 * the groups' least component number: the member whose sample has the least weight. An already
 * connected kNN graph is returned without centres. Released with vekDestroyGraph. */
VEK_API vekGraph *vekCreateConnectedKnnGraph(vekDataSet *Z, int k, bool findCenters, int nClusters);
/* ncenters nodes chosen farthest first: a forest on the complete graph of Z's training samples
 * (connectivity as the forests take it, Euclidean distances) from one random node gives the first
 * centre, the node of largest path value; each further centre is the node of largest path value
 * from the centres chosen so far (the first such node). Sets Z's ngroups and the samples' groups
 * as the forests do. A new array (free) of ncenters node indices. */
VEK_API int *vekSelectInitialCenters(vekDataSet *Z, int ncenters, int connectivity);
/* The same loop on the given graph (complete or not, the stored arc weights with useArcWeights),
 * each centre the node at position floor((nodes - 1) * perc) of the nodes ordered by increasing
 * path value (perc in [0, 1], else fatal). The graph keeps the centres of its last forest and that
 * forest. A new array (free) of ncenters node indices. */
VEK_API int *vekSelectInitialCentersPercGraph(vekGraph *graph, int ncenters, int connectivity, bool useArcWeights,
                                              float perc);
/* For every centre set of hist in order, the forest grows from it (Z's ngroups centres, at most
 * ncenters); the set of least total path value (single-precision sum of pathval, the earliest on a
 * tie; all zeros when none is below FLT_MAX) becomes the graph's centres and its forest is grown
 * once more. With the dynamic forest, and with the plain one and useArcWeights. */
VEK_API void vekFindOptimumCentersDynOPF(vekGraph *graph, const vekCenterHist *hist, int ncenters, int connectivity);
VEK_API void vekFindOptimumCentersOPF(vekGraph *graph, const vekCenterHist *hist, int ncenters, int connectivity,
                                      bool useArcWeights);
/* When the single-precision sum of pathval is below *bestCost: *bestCost becomes it, labels->val[i]
 * the group of node i's sample (labels holds at least nnodes entries) and bestCenters a copy of
 * the graph's centres (Z's ngroups entries). */
VEK_API void vekUpdateOptimumPathCost(vekGraph *graph, vekIntArray *labels, int *bestCenters, float *bestCost);
/* The same, copying the ngroups centroid vectors (Z's nfeats floats each) from centroids into
 * bestCentroids instead of the centres. */
VEK_API void vekUpdateOptimumPathCostKMeans(vekGraph *graph, vekIntArray *labels, float **centroids,
                                            float **bestCentroids, float *bestCost);
/* A new data set of Z's samples whose feature i is each sample's path value from reference node i
 * (a forest on the complete graph with that single centre: connectivity 0 the least largest
 * Euclidean distance, 1 the least sum), with Z's distance function, reference data (a copy),
 * ntrainsamples, true labels and status. Without references (null), nelems distinct random
 * samples. Every sample of Z must be a training sample (node i is then sample i), else fatal. Z's
 * ngroups and groups end at 1. Released with vekDestroyDataSet. */
VEK_API vekDataSet *vekKernelTrick(vekDataSet *Z, int nelems, int connectivity, const int *reference);

VEK_END_DECLS

#endif
