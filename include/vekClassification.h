/* Supervised classification by optimum-path forest (OPF) on the complete graph of the training
 * samples, and the k-nearest-neighbour vote.
 *
 * Training takes the samples of a data set whose status has VEK_TRAIN as the nodes of a complete
 * graph (node j is the j-th such sample in data-set order), chooses prototypes on the borders
 * between classes and grows from them, inside each true class, the forest of minimum paths under
 * the f-max cost (a path costs its heaviest arc). Classification offers a test sample a path from
 * every node: max(node cost, distance) for the cheapest offer, scanning the nodes in order of cost.
 *
 * Distances: d(s, t) between sample s of the training set and sample t of the set at hand is the
 * entry [s][t] of the installed table vekDist (vekDataSet.h) when there is one, read by sample
 * index (the table must cover both indices), else the training set's distance function with its
 * alpha and nfeats. A null distance function without a table stops with "Arc weight function must
 * be defined" under the operation's name.
 *
 * Results are written into the samples: label, weight (a cost, a path length or a certainty, as
 * each function says) and status bits, which are added and never cleared. A graph points to its
 * data set and never owns it: the data set must outlive the graph. A graph must not be trained or
 * read by two callers at once. Errors are fatal (vekError) and name the reporting function; a
 * null or inconsistent graph stops with "Complete graph is NULL" or "Complete graph is
 * inconsistent: ...". */
#ifndef VEK_CLASSIFICATION_H
#define VEK_CLASSIFICATION_H

#include "vekClustering.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekHeap.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* ---- Records ---- */

/* One node of the complete graph (12 bytes, dumped raw by the graph file). */
typedef struct vekCplNode {
    int pred;       /* node index of the predecessor on the optimum path; -1 at prototypes and before training */
    int sample;     /* index of the node's sample in the data set */
    int pathLength; /* arcs between the node and its prototype; 0 at prototypes and before training */
} vekCplNode;

typedef struct vekCplGraph {
    vekCplNode *node;   /* nnodes nodes */
    float *pathval;     /* cost of each node's optimum path */
    int *ordered_nodes; /* node indices in the order training finished them (non-decreasing cost) */
    int nnodes;
    vekFHeap *Q;        /* minimum-first heap over pathval, used inside training only */
    vekDataSet *Z;      /* the training set, not owned */
} vekCplGraph;

/* ---- The graph ---- */

/* A new graph with one node per sample of Z marked VEK_TRAIN, in data-set order: pred -1,
 * pathLength 0, pathval and ordered_nodes zero, Q made over pathval. Z's ntrainsamples becomes the
 * number of marked samples (a count left stale by the caller is corrected). Stops with "No samples
 * for training" when no sample is marked. Released with vekDestroyCplGraph, which leaves Z. */
VEK_API vekCplGraph *vekCreateCplGraph(vekDataSet *Z);
/* Frees the nodes, pathval, ordered_nodes, Q and the record (never Z); *graph becomes null. A null
 * address, a null pointer and a zero-filled record are accepted. */
VEK_API void vekDestroyCplGraph(vekCplGraph **graph);

/* ---- Training ---- */

/* Prototypes as the ends of the arcs of a minimum spanning tree of the nodes (Prim's algorithm on
 * the complete graph, from node 0) that join two true classes. Writes pathval and pred (the tree)
 * and the samples' labels (1 at prototypes, 0 elsewhere), and adds VEK_PROTOTYPE to the
 * prototypes' status. Returns a new set (vekDestroySet) of their node indices, the one marked last
 * at the head; empty (null) when the tree joins no two classes. */
VEK_API vekSet *vekPrototypesByMST(vekCplGraph *graph);
/* Supervised training: the prototypes of vekPrototypesByMST get cost 0 and their true labels, and
 * the forest of f-max paths grows from them, a node being conquered only by a node of its own true
 * class. Writes pathval, pred, pathLength and ordered_nodes, and in the samples of Z label (the
 * true label of the node's tree, 0 where no tree reaches) and weight (the final cost of the nodes
 * reached). With one true class or one node there is no prototype: every node stays at pathval
 * FLT_MAX and pred -1, every training label 0, and ordered_nodes keeps its content. Training again
 * starts from scratch. Runs on the caller's thread; the distances of one node to the others may be
 * computed in parallel. */
VEK_API void vekSupTrain(vekCplGraph *graph);
/* Prototypes as the mutual k-nearest pairs across classes: i and j (of different true classes)
 * when each is among the k nearest nodes of the other's other classes (ties to the lower node
 * index). Returns a new set of their node indices (pairs visited i < j in order, i pushed before
 * j, each node once, head insertion). Always calls the distance function (never vekDist); touches
 * no label or status. The distances are computed in parallel. */
VEK_API vekSet *vekBipartitePrototypes(vekCplGraph *graph, int k);
/* As vekSupTrain from the prototypes of vekBipartitePrototypes with k = 10, whose number is printed
 * as "# prototypes: %d\n" on standard output; VEK_PROTOTYPE is not set. Then Z's ngroups becomes
 * its nclasses. */
VEK_API void vekSupTrain2(vekCplGraph *graph);

/* ---- Classification ---- */

/* Classifies sample t of Ztest: label and cost of the cheapest offer max(pathval[v], d(sample of v,
 * t)) over the nodes, the earlier node in ordered_nodes on ties. Writes the label (the winning
 * node's sample's label) and, as weight, the winner's pathLength + 1, or 0 when ordered_nodes[0]
 * wins. Returns the cost. Stops on a t outside Ztest and on different nfeats. */
VEK_API float vekFindMinimumCostAndClassifySample(const vekCplGraph *graph, vekDataSet *Ztest, int t);
/* Classifies every sample of Ztest marked VEK_TEST (as above, in parallel), then adds VEK_ERROR to
 * every sample of Ztest whose label differs from its true label, counting them, and copies the
 * training set's nclasses into Ztest. Returns the count. Different nfeats stop with "Train. and
 * Test. Datasets with different Number of Feats: %d != %d". Ztest may be the training set. */
VEK_API int vekClassify(const vekCplGraph *graph, vekDataSet *Ztest);
/* As vekClassify, and every sample's weight becomes 1, then each VEK_TEST sample's the certainty
 * c2 / (c1 + c2) of its decision (0.5 when c1 + c2 is almost zero), with c1 its winning cost and
 * c2 vekFindMinimumCostFromAnotherClass. The feature-count message names vekClassify. */
VEK_API int vekClassifyWithCertaintyValues(const vekCplGraph *graph, vekDataSet *Ztest);
/* The cheapest offer to sample t from the nodes whose sample's label differs from t's label, in a
 * scan of ordered_nodes from the first such node (the last node when there is none), stopping at
 * the first node whose cost reaches the best offer. */
VEK_API float vekFindMinimumCostFromAnotherClass(const vekCplGraph *graph, vekDataSet *Ztest, int t);
/* Classifies one free-standing sample of the training set's nfeats features, always with the
 * training set's distance function: writes its label and, as weight, the winning cost; returns
 * the label. */
VEK_API int vekClassifySample(const vekCplGraph *graph, vekSample *sample);

/* k-nearest-neighbour vote: every sample of Ztest marked VEK_TEST takes the true label most
 * frequent among its k nearest samples of Ztrain marked VEK_TRAIN (ties of distance to the earlier
 * sample, ties of votes to the smaller label; labels below 1 are not counted, and with no votes
 * the label is 1, or 0 when there are no classes). The vote table covers classes 1 to the largest
 * of both sets' nclasses and of the training labels. Distances: vekDist [training sample][test
 * sample] when installed and both arguments are one data set, else the training set's function.
 * Returns the number of classified samples whose label differs from their true label (no status
 * bit is set) and sets Ztest's ngroups to Ztrain's nclasses. k below 1 or above the number of
 * samples marked VEK_TRAIN stops with "The value of k-nearest neighbors is invalid" (reported as
 * vekClassifyKNN); different nfeats with "Incompatible datasets". Runs in parallel over the test
 * samples. */
VEK_API int vekClassifyByKNN(vekDataSet *Ztrain, vekDataSet *Ztest, int k);

/* ---- One-class classification on a clustered kNN graph (vekClustering.h) ---- */

/* A new array of one radius per node: the weight of node i's k-th arc (k counted from 1; k below 2
 * gives the first, a list shorter than k its last). Released with vekDestroyDblArray. Parallel. */
VEK_API vekDblArray *vekAdjacencyRadiusKnnGraphByRank(const vekKnnGraph *graph, int k);
/* Every sample of Ztest marked VEK_TEST is an inlier when some node's radius (its k'-th arc weight,
 * k' = ceil(k quantile_of_k) within [1, k], k the graph's) covers it: scanning ordered_nodes, the
 * first such node gives its sample's group, label 1 and weight pathval * exp(-d / (2 s^2)), s =
 * maxarcw[k] / 3 (with s 0: 1 at d = 0, else 0). Otherwise it is an outlier: VEK_OUTLIER is added,
 * label 2, the group and offered weight of the nearest node (the first on ties). Ztest's ngroups
 * never decreases. Stops with "Quantile value %g not in [0, 1]" and, for different nfeats, with
 * "Incompatible datasets". Parallel over the test samples. */
VEK_API void vekClassifyByOneClassOPF(vekDataSet *Ztest, vekKnnGraph *graph, float quantile_of_k);

VEK_END_DECLS

#endif
