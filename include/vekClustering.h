/* Unsupervised classification by optimum-path forest on the k-nearest-neighbour graph of the
 * training samples: the graph, density estimation, clustering with the best k by a graph-cut
 * score, and the classification of new samples by the clusters.
 *
 * The nodes of a graph are the samples of a data set whose status has VEK_TRAIN (node j is the
 * j-th such sample in data-set order); each keeps the arcs to its kmax nearest other nodes, nearest
 * first, so that clustering can use any k <= kmax of them. A density is estimated at every node
 * from its k nearest neighbours, every density maximum becomes a root that conquers the nodes it
 * reaches through paths whose lowest density is highest, and k is chosen in 1..kmax as the value
 * whose clustering minimises a cut score.
 *
 * Distances: d(s, t) between samples s and t is the entry [s][t] of the installed table vekDist
 * (vekDataSet.h) when there is one, read by sample index, else the data set's distance function
 * with its alpha and nfeats (the spanning-tree constructor always calls the function).
 *
 * Results are written into the samples of the graph's data set: weight (the density, 1..4095),
 * group (the cluster, 1..ngroups) and status bits (VEK_PROTOTYPE on the roots, VEK_CENTROID, which
 * accumulates). A graph points to its data set and never owns it: the data set must outlive the
 * graph. Errors are fatal (vekError) and name the reporting function; a null or inconsistent graph
 * stops with "kNN graph is NULL" or "kNN graph is inconsistent: ...". */
#ifndef VEK_CLUSTERING_H
#define VEK_CLUSTERING_H

#include "vekAdjSet.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekHeap.h"
#include "vekMSPS.h"
#include "vekMST.h"
#include "vekSet.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Records ---- */

typedef struct vekKnnNode {
    float maxarcw;    /* the node's radius: set by the constructors, replaced by density estimation */
    int root;         /* node index of the root of the node's tree */
    int sample;       /* index of the node's sample in the data set */
    int pred;         /* node index of the predecessor; -1 at roots after clustering, 0 after construction */
    float predWeight; /* the path value the predecessor offered */
    vekAdjSet *adj;   /* kmax arcs (node index, distance), as each constructor says */
    vekSet *adjplat;  /* plateau neighbours of density estimation; null after construction */
} vekKnnNode;

typedef struct vekKnnGraph {
    vekKnnNode *node;   /* nnodes nodes */
    float *pathval;     /* path values of the last clustering */
    int *ordered_nodes; /* node indices in the order the last clustering removed them */
    int nnodes;
    float *maxarcw;     /* kmax + 1 entries: entry i the largest weight of an i-th arc (entry 0 is 0) */
    int kmax;           /* arcs stored per node */
    int k;              /* arcs in use: kmax after construction, the best k after training */
    vekFHeap *Q;        /* the clustering queue over pathval */
    vekDataSet *Z;      /* the training set, not owned */
} vekKnnGraph;

/* A score of the graph's current clustering, lower being better. */
typedef float (*vekKnnGraphCutFun)(vekKnnGraph *graph);

/* What the multiscale best-k search hands its fitness. */
typedef struct vekBestkProblem {
    vekKnnGraph *graph;
    vekKnnGraphCutFun cut;
} vekBestkProblem;

/* ---- Constructors ---- */

/* The graph of the samples of Z marked VEK_TRAIN (Z's ntrainsamples becomes their number), each
 * node with arcs to its kmax nearest other nodes, nearest first (of equal distances the smaller
 * node index first); kmax runs from 1 to the number of nodes less one. A node's radius is the
 * weight of its floor(kmax/2)-th arc when kmax > 3, else of its first; the graph's maxarcw[i] is
 * the largest i-th arc weight. k = kmax. Stops with "No samples for training", "Invalid number
 * kmax of arcs %d", or the message naming a sample that holds a NaN or an infinity. Never holds a
 * distance matrix; runs in parallel over the nodes. Released with vekDestroyKnnGraph. */
VEK_API vekKnnGraph *vekCreateKnnGraph(vekDataSet *Z, int kmax);
/* The same for a data set of one integer-valued feature whose reference data is an image (grey
 * levels): the values are sorted once and every node takes as arcs the window of kmax sorted
 * positions around its value (largest position first, weights |value difference|; the node itself
 * is normally one of them; near the top the window is the last kmax positions). Stops with
 * "Reference Data Type must be an Integer Image", "Number of features must be 1" and the messages
 * of vekCreateKnnGraph. Runs in parallel over the nodes. */
VEK_API vekKnnGraph *vekCreateKnnGraphInt1D(vekDataSet *Z, int kmax);
/* The graph over the nodes of a spanning tree (node i stands for the tree's node i) whose arcs are
 * the first number_neigh nodes a best-first walk along the tree from each node reaches, nearest
 * first; the radius is the largest of them. kmax = k = number_neigh. Always calls the distance
 * function. Stops with "Number of neighbors cannot be greater than or equal to the number of
 * nodes", with a message for number_neigh < 1, and with a message naming the node when its part
 * of the tree (a spanning forest) holds fewer than number_neigh other nodes. */
VEK_API vekKnnGraph *vekMSTtoKnnGraph(vekMST *mst, int number_neigh);
/* Frees every node's adj and adjplat, the arrays, Q and the record (never Z); *graph becomes
 * null. A null address, a null pointer and a zero-filled record are accepted. */
VEK_API void vekDestroyKnnGraph(vekKnnGraph **graph);

/* A new kmax x nfeats matrix: row r holds the features of the sample whose index is the node index
 * of the r-th arc of node i (node and sample indices coincide when every sample is a training
 * sample). Released with vekDestroyMatrix. */
VEK_API vekMatrix *vekKnnNodeToMatrix(const vekKnnGraph *graph, int i);
/* A new array of kmax node indices of node i's arcs in list order, -1 where the list is shorter.
 * Released with vekDestroyIntArray. */
VEK_API vekIntArray *vekGetKnnNeighborSamplesIndex(const vekKnnGraph *graph, int i);

/* ---- Clustering ---- */

/* Densities, radii and plateau lists for the graph's current k: every node's sample gets weight
 * sum over its first k arcs of 1 - exp(-d^2 / s2), s2 = 2 maxarcw[k]^2 / 9, rescaled to 4095 at the
 * densest and 1 at the sparsest node when they differ (a width s2 of 0 counts 0 for d = 0 and 1
 * otherwise); the radius becomes the weight of the floor(k/2)-th arc when k > 3, else of the first;
 * a node whose arc reaches a node of equal density that does not list it joins that node's adjplat.
 * Stops with "This is not a Knn-Graph\n" when kmax is 0. Parallel; the result does not depend on
 * the thread count. */
VEK_API void vekPDFByRange(vekKnnGraph *graph);
/* The clustering forest of the densities (vekPDFByRange first, for the same k): roots at the maxima
 * numbered 1, 2, ... as they leave the queue; writes pathval, ordered_nodes, root, pred,
 * predWeight, the samples' group, VEK_PROTOTYPE (cleared on every sample of Z, set on the roots)
 * and VEK_CENTROID (added to every prototype, never removed), and Z's ngroups. Returns the number
 * of clusters. */
VEK_API int vekUnsupOPF(vekKnnGraph *graph);
/* The same conquest writing as each sample's group the sample index of its root, and only
 * pathval, root and group (pred, predWeight and the status bits stay). Z's ngroups becomes the
 * number of roots, which is returned. */
VEK_API int vekUnsupOPFRootMap(vekKnnGraph *graph);
/* The node index of node i's final root, following root links and storing the result in every
 * node on the way. */
VEK_API int vekRootNode(vekKnnGraph *graph, int i);
/* The normalised cut of the current clustering: over the groups g, inter[g] / (intra[g] +
 * inter[g]), where each of the first k arcs of a node of group g adds maxarcw[k] - d to intra[g]
 * when it ends in g and to inter[g] otherwise. Independent of the thread count. */
VEK_API float vekNormalizedCut(vekKnnGraph *graph);

/* ---- The best k ---- */

/* Clusters for every k from kmax down to 1 and keeps the k of the lowest cut (ties keep the larger
 * k; a cut of exactly 0 stops the search). Sets and returns the graph's k; the graph is left
 * clustered for the last k tried. A null cut stops with "Cut function is NULL". */
VEK_API int vekBestkByKnnGraphCut(vekKnnGraph *graph, vekKnnGraphCutFun cut);
/* The same from kmax downwards while the cut strictly decreases. */
VEK_API int vekFastBestKByKnnGraphCut(vekKnnGraph *graph, vekKnnGraphCutFun cut);
/* The same by a multiscale search of one parameter over 5 scales (steps 1, 3, 9, 27, 81). */
VEK_API int vekBestkByKnnGraphCutMSPS(vekKnnGraph *graph, vekKnnGraphCutFun cut);
/* The fitness of the multiscale search (problem a vekBestkProblem): theta[0] is clamped into
 * [1, kmax] in place, the graph is clustered for its truncation and the cut returned. */
VEK_API float vekBestkFitness(void *problem, float *theta);
/* Displacements of the search: scale 0 steps 1, each further scale the previous times factor. */
VEK_API void vekBestkMSDeltas(vekMSPS *msps, float factor);

/* ---- Training ---- */

/* The best k by vekBestkByKnnGraphCut, then the clustering for it; returns the number of
 * clusters. A null cut stops with "Cut function is NULL". */
VEK_API int vekUnsupTrain(vekKnnGraph *graph, vekKnnGraphCutFun cut);
/* The same with vekFastBestKByKnnGraphCut. */
VEK_API int vekFastUnsupTrain(vekKnnGraph *graph, vekKnnGraphCutFun cut);
/* The fast or exhaustive search as `fast` says, then vekUnsupOPFRootMap; returns the number of
 * roots. */
VEK_API int vekUnsupTrainRootMap(vekKnnGraph *graph, vekKnnGraphCutFun cut, bool fast);

/* ---- Classification by the clusters ----
 *
 * A sample is covered by a node when its distance to the node's sample is at most the node's
 * radius; the nodes are tried in ordered_nodes (densest root first) and the first cover decides,
 * with weight pathval * exp(-d / s2) (s2 as in vekPDFByRange; with s2 0 the factor is 1 for d = 0
 * and 0 otherwise). A sample no node covers is an outlier (VEK_OUTLIER, counted); the nearest node
 * is the first met at the smallest distance. When Ztest is the graph's own data set, its VEK_TRAIN
 * samples are skipped. Different nfeats stop with "Incompatible datasets". Each returns the number
 * of outliers. */

/* group of the covering node's sample (starting at -1); an outlier takes the nearest node's group
 * and weight. Skips VEK_PROTOTYPE too on the own data set. Ztest's ngroups never decreases.
 * Parallel. */
VEK_API int vekUnsupClassify(vekKnnGraph *graph, vekDataSet *Ztest);
/* label = the covering node sample's truelabel (starting at 0); an outlier takes the nearest
 * node's. Stops with "There are no classes" when Z has none. Ztest's nclasses becomes at least
 * Z's. Parallel. */
VEK_API int vekSupOPFKnnClassify(vekKnnGraph *graph, vekDataSet *Ztest);
/* As vekUnsupClassify, but an outlier keeps group -1 and weight 0. */
VEK_API int vekUnsupClassifyDataSetLessOutliers(vekKnnGraph *graph, vekDataSet *Ztest);
/* Every node's sample first takes as label its root sample's truelabel; then every sample takes
 * the covering node sample's label; an outlier takes the nearest node's, weight 0 and status
 * exactly VEK_OUTLIER. Stops with "It requires a supervised training set" unless Z has more than
 * one class. */
VEK_API int vekSemiSupClassify(vekKnnGraph *graph, vekDataSet *Ztest);

/* ---- Files ---- */

/* Writes the graph to the printf-style path (its parent directory is made when missing) as a zip
 * archive of the graph's data set ("dataset.zip", vekWriteDataSet) and a JSON document
 * ("info.json") holding "nnodes", "k", "kmax", "pathval", "maxarcw" (kmax + 1 values, NaN as 0),
 * "ordered_nodes" and, under "nodes", one object per node named by its index: "maxarcw" (the
 * radius), "root", "sample", "pred", "predWeight", "adjplat" (in list order) and "adj" (rows
 * [node, weight] in list order). Every number reads back as written. The heap is not stored.
 * Stops for a graph of more than 2^24 nodes (arc nodes are stored as floats). */
VEK_API void vekWriteKnnGraph(const vekKnnGraph *graph, const char *format, ...) VEK_PRINTF(2, 3);
/* A new graph read from the printf-style path, as its writer left it (clustered for its k, the
 * densities and groups in its data set), without a heap: training makes one when it runs. The
 * graph's data set is read with it and belongs to the caller, who releases it after the graph
 * (vekDestroyDataSet(&graph->Z) before vekDestroyKnnGraph). Counts, lengths and indices are checked
 * against the data set and each other ("nnodes" in [1, nsamples], "k" in [1, "kmax"], nodes,
 * roots, predecessors (-1 allowed), arcs and plateau neighbours in range, exactly kmax arcs per
 * node): a file that fails stops naming the file and the field; a missing key stops with the
 * dictionary's "KeyError: %s (%s) does not exist". */
VEK_API vekKnnGraph *vekReadKnnGraph(const char *format, ...) VEK_PRINTF(1, 2);

/* ---- Clustering into c groups ---- */

/* Clusters with k = kmax, kmax - 1, ..., 1 (densities and forest for each) until the forest has at
 * least c roots; the graph's k stays at the last value tried. With more than c roots, every root
 * joins the nearest of the c densest roots (the first c to leave the queue, which keep themselves
 * as roots): merged roots lose VEK_PROTOTYPE, their root field points to the surviving root, the
 * survivors' groups become 1 (the least dense of them) to c (the densest) and every node's sample
 * takes its final root's group. c >= nnodes counts as 1; c = 0 or kmax < 1 return Z's ngroups
 * without clustering; a negative c stops. Returns Z's ngroups. */
VEK_API int vekUnsupTrainWithCClusters(vekKnnGraph *graph, int c);
/* The same by bisection of k in [1, kmax]: lo = 1, hi = kmax, clustering for lo and hi at every
 * step and moving hi down when the count at lo is below the one at hi, else lo up, until the count
 * reaches c, lo meets hi, or hi falls below lo; k never leaves [1, kmax]. The graph is left
 * clustered for the last hi; with more than c clusters it is merged to c groups as above, except
 * that no VEK_PROTOTYPE mark is removed, and Z's ngroups becomes c. Returns the number of clusters
 * before merging; kmax 1 or c 0 return 0 without clustering. Stops with "Number of clusters is
 * higher than the number of nodes" when c > nnodes. */
VEK_API int vekFastUnsupTrainWithCClustersBinarySearch(vekKnnGraph *graph, int c);

/* ---- Learning loops ----
 *
 * Both grow the training set of Z (samples marked VEK_TRAIN, the others VEK_TEST) until the
 * outliers of the clustering are at most 5% of it or `iterations` iterations have run: each
 * iteration builds a graph over the training samples with kmax = floor(ntrain * kmax_perc) (at
 * least 1), trains it with `cut` and classifies Z by it. Samples moved into the training set get
 * the status VEK_TRAIN alone. The last graph over Z is returned (released with
 * vekDestroyKnnGraph; Z must outlive it). Draws come from the process's generator (vekRandomSeed),
 * so a seed repeats a run. With verbose each iteration prints its progress on standard output.
 * Both stop with "No samples for training" when Z has none. */

/* vekUnsupTrain, then vekUnsupClassifyDataSetLessOutliers; while the outliers exceed 5% of the
 * training set, m = floor(0.05 * outliers) (none: stop) samples drawn among the VEK_TEST ones (at
 * most the samples left outside the training set and the outliers) and m among the VEK_OUTLIER ones
 * join it, never more than are marked; then VEK_PROTOTYPE is cleared, or else VEK_OUTLIER. */
VEK_API vekKnnGraph *vekUnsupLearn(vekDataSet *Z, vekKnnGraphCutFun cut, int iterations, bool verbose,
                                   float kmax_perc);
/* vekFastUnsupTrain, then vekUnsupClassify; while the outliers exceed 5% of the training set, the
 * samples marked VEK_OUTLIER are clustered on their own (kmax = floor(0.1 * their number), at least
 * 1; a single one is a group) and the members of each group of fewer than half the mean group size
 * become VEK_TEST (true outliers), all others VEK_TRAIN. */
VEK_API vekKnnGraph *vekUnsupLearn2(vekDataSet *Z, vekKnnGraphCutFun cut, int iterations, bool verbose,
                                    float kmax_perc);

/* ---- Divide and conquer ----
 *
 * For data sets too large for one graph: Z is cut into parts (random partitions of its samples,
 * or the tiles of its multiband reference image) that share Z's feature vectors; each part is
 * clustered on its own, in parallel (a worker per block of parts, whose training may open nested
 * parallel regions), with its roots as groups; the first-level roots of all parts form a
 * second-level data set that is clustered again; and every sample of Z takes the second-level group
 * of its first-level root, its first-level weight and its status (a second-level prototype keeps
 * the status of the second level: VEK_TRAIN, VEK_PROTOTYPE, VEK_CENTROID). Results are written
 * through the parts' sample ids, so every sample's id must be its index in Z (else a stop naming
 * the sample). kmax of every graph from a parameter f and its t training samples: floor(f) when
 * f >= 1, else floor(t f) when that exceeds 1, else 1. Draws come from the process's generator, on
 * the caller's thread in part order, so a seed gives the same groups at any thread count. Z's
 * ngroups becomes the number of groups. */

/* npartitions random partitions; with ntrain >= 1 each trains ntrain random samples (the others
 * take the group of the node that covers them), else all of them. The second level is trained by
 * vekFastUnsupTrain. Stops with "The number of train samples is greather than a partition in the
 * dataset" and "No samples for training in dataset %d". With verbose the counts per level are
 * printed on standard output. */
VEK_API void vekDivideAndConquerUnsupOPF2Levels(vekDataSet *Z, int npartitions, int ntrain, vekKnnGraphCutFun cut,
                                                bool verbose, float kmax1, float kmax2);
/* Z holds one sample per voxel of its multiband reference image, in voxel order; ntiles tiles (as
 * vekMImageTilesToDataSetArray makes them), each training the seeds of a grid of about
 * samples_per_tile points in its box (vekGridSampling); the second level is trained by
 * vekUnsupTrain. Returns the trained second-level graph: its data set (the roots, sharing Z's
 * feature vectors, with a copy of Z's reference data) belongs to the caller, who releases it after
 * the graph with vekDestroyDataSet (which leaves the vectors to Z). Stops with "The referenced data type of the
 * dataset is not an image " and "No samples for training in dataset %d of level %d". */
VEK_API vekKnnGraph *vekClusterImageByDivideAndConquerUnsupOPF2Levels(vekDataSet *Z, int ntiles, vekKnnGraphCutFun cut,
                                                                     bool verbose, float samples_per_tile,
                                                                     float kmax1, float kmax2);
/* One level: the tiles' own clusterings (vekFastUnsupTrain), each tile's groups numbered after
 * those of the tiles before it. Returns the total number of groups, also Z's ngroups. */
VEK_API int vekClusterImageByDivideAndConquerUnsupOPF1Level(vekDataSet *Z, int ntiles, vekKnnGraphCutFun cut,
                                                            bool verbose, float samples_per_tile, float kmax);

/* ---- Feature weighting ----
 *
 * The weights alpha of Z's distance that minimise the normalised cut of the clustering of Z, each
 * in [0, 1], found by a multiscale search (vekMSPS.h) of nfeats parameters over 3 scales (steps
 * 0.005, 0.015, 0.045) from Z's alpha. */

/* The search's problem: the data set (not owned) and the kmax of every graph. */
typedef struct vekUnsupFeatSelProb {
    vekDataSet *Z;
    int kmax;
} vekUnsupFeatSelProb;

/* A new problem over Z; marks every sample of Z VEK_TRAIN. Released with
 * vekDestroyUnsupFeatSelProb. */
VEK_API vekUnsupFeatSelProb *vekCreateUnsupFeatSelProb(vekDataSet *Z, int kmax);
/* Frees the record (not Z); *prob becomes null. A null address or pointer is accepted. */
VEK_API void vekDestroyUnsupFeatSelProb(vekUnsupFeatSelProb **prob);
/* Displacements of the search: scale 0 steps 0.005, each further scale the previous times factor. */
VEK_API void vekUnsupFeatSelecMSDeltas(vekMSPS *msps, float factor);
/* The fitness (problem a vekUnsupFeatSelProb): theta (nfeats weights) is clamped into [0, 1] in
 * place and copied into Z's alpha; the normalised cut of Z's clustering (vekUnsupTrain) with
 * problem kmax is returned, FLT_MAX when every arc of the graph weighs 0 (the weights then see no
 * difference between samples: a cut of 0 would be no clustering at all). Z's alpha, groups and
 * weights are left as this candidate gives them. */
VEK_API float vekUnsupFeatSelecMSPSFitness(void *prob, float *theta);
/* Runs the search and leaves its best weights, clamped into [0, 1], in Z's alpha; every sample of
 * Z ends marked VEK_TRAIN, grouped by the last candidate evaluated. */
VEK_API void vekUnsupFeatSelecByMSPS(vekDataSet *Z, int kmax);

/* ---- Cluster inspection, label propagation and centroids ----
 *
 * What each operation reads as a sample's cluster is named: group (clustering), label
 * (classification and the propagations) or truelabel. Out-of-range cluster and class numbers are
 * never used as indices: the counts skip them, the propagations give them -1, the orderings and
 * centroids stop with a message. */

/* The node records of the per-cluster orderings compared by maxarcw (the sort key): -1, 1 or 0,
 * for increasing order. */
VEK_API int vekCompareKnnNodeByMaxArcWInc(const void *a, const void *b);
/* A new data set (vekDestroyDataSet) of the boundary samples of Z, in increasing index order: each a
 * copy of the source sample (features, truelabel, label, id, group, weight, status and the other
 * fields) with its own vector; nclasses and ngroups are Z's. A sample is on the boundary when its
 * label differs from that of a neighbour: when Z is the graph's data set and every sample is a node,
 * the graph's stored arcs are the neighbours; otherwise every other sample of Z within the mean
 * node radius (vekDist or Z's distance function), searched in parallel over pairs. */
VEK_API vekDataSet *vekGraphBoundaryReduction(const vekKnnGraph *graph, const vekDataSet *Z);
/* The boundary samples of the graph's own data set as a new set (vekDestroySet) of sample indices,
 * the largest index first. */
VEK_API vekSet *vekGetKnnBoundarySamples(const vekKnnGraph *graph);
/* A new set (vekDestroySet) of the sample indices of the nodes that are their own root, the last
 * such node first. */
VEK_API vekSet *vekGetKnnRootSamples(const vekKnnGraph *graph);
/* Per cluster c = 1..ngroups (a node's cluster is its sample's label), a new int array (free()) of
 * the sample indices of its nodes: its one root first, then the others by increasing distance to
 * the root (vekDist or the data set's function; equal distances keep node order). Returns a new
 * array (free()) of ngroups + 1 such arrays, entry 0 null; *nNodes receives a new int array (free())
 * of ngroups + 1 counts. "nNodes is null.", "Cluster label %d is empty.", "Cluster label %d - no
 * root node.", "Cluster label %d - %d root nodes - must have only one root node."; a label outside
 * 1..ngroups is refused. */
VEK_API int **vekGetNodesPerClusterOrderedByDistanceToRoot(const vekKnnGraph *graph, int **nNodes);
/* The same with the members after the root by decreasing weight (density). */
VEK_API int **vekGetNodesPerClusterOrderedByWeight(const vekKnnGraph *graph, int **nNodes);
/* Every root node's sample takes its truelabel as label, then every node's sample the label of its
 * root's sample. "Dataset with undefined classes" when the graph's data set has nclasses 0. */
VEK_API void vekPropagateClusterTrueLabels(vekKnnGraph *graph);
/* Every VEK_PROTOTYPE sample becomes its group's representative (the last one of a group wins) and
 * takes its truelabel as label; every other sample takes the label of its group's representative
 * (of sample 0 when the group has none; -1 for a group outside 1..ngroups). "The dataset must have
 * the true labels associated" when nclasses <= 0. */
VEK_API void vekPropagateClusterTrueLabels2(vekDataSet *Z);
/* Every sample takes as label the majority truelabel of its group (the smallest label on ties),
 * counted over the samples with a group in 1..ngroups and a truelabel in 1..nclasses; -1 for a
 * group without such samples and for a sample whose group is outside 1..ngroups. Parallel. Message
 * as vekPropagateClusterTrueLabels2. */
VEK_API void vekPropagateClusterTrueLabels3(vekDataSet *Z);
/* Marks max_ntrain random samples VEK_TRAIN and the others VEK_TEST (vekRandomSubsampling, one
 * iteration), or every sample VEK_TRAIN when max_ntrain >= nsamples; then clusters the training
 * samples by unsupervised OPF (kmax = floor(0.05 ntrain), at least 5, at most ntrain - 1; with the
 * normalised cut) and gives every training sample whose truelabel differs from its root's the status
 * exactly VEK_OUTLIER (ntrainsamples counts down). Fewer than 2 training samples are not cleaned.
 * Returns whether every class 1..nclasses keeps a VEK_TRAIN sample (false when none is left). */
VEK_API bool vekSelectSupTrainSamplesWithNoOutliers(vekDataSet *Z, int max_ntrain);
/* A new data set (vekDestroyDataSet) of one sample per group g = 1..ngroups, at position g - 1, with
 * Z's nclasses, ngroups and a copy of its reference data.
 * With usePrototypes: every VEK_PROTOTYPE sample gains VEK_CENTROID and its copy (fields and
 * features) takes its group's place unless a prototype of equal or larger weight holds it ("The
 * dataset does not contain any prototype" when there is none).
 * Otherwise the mean of the group's samples that are not VEK_OUTLIER (float sums in sample order;
 * the zero vector for none): with returnRealCent, the non-outlier sample of Z nearest the mean
 * (Z's distance function from the mean; the first on ties) gains VEK_CENTROID and its copy takes
 * the place; without, the place gets the mean as features, group g and a new sample's other fields.
 * "The provided Dataset does not contain any groups" when ngroups < 1; a group outside 1..ngroups
 * among the samples used is refused. */
VEK_API vekDataSet *vekExtractCentroidsFromDataSetAsDataSet(vekDataSet *Z, bool returnRealCent, bool usePrototypes);
/* The same centroids as a new ngroups x nfeats matrix (vekDestroyMatrix). */
VEK_API vekMatrix *vekExtractCentroidsFromDataSetAsMatrix(vekDataSet *Z, bool returnRealCent, bool usePrototypes);
/* A new float array (vekDestroyFloatArray) of nclasses + 1 purities: entry c the fraction of the
 * samples of true label c whose node's root has the same truelabel, entry 0 their mean over the
 * classes (a class without samples counts 0). When the data set has no groups yet, or with train,
 * the graph is clustered first for its current k (vekPDFByRange, vekUnsupOPF). "It requires an
 * annotated dataset" when nclasses is 0. */
VEK_API vekFloatArray *vekClusterPurity(vekKnnGraph *graph, bool train);

VEK_END_DECLS

#endif
