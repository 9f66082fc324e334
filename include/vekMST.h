/* Minimum spanning trees over the samples of a data set, on the complete graph whose arcs weigh the
 * distance between two samples, and the sample selections made with them.
 *
 * Building a tree sets the weight of every sample in it to the weight of the heaviest tree arc
 * that touches it (0 without arcs), so samples between classes or far from the others stand out.
 * A node's joining weight is the weight of the arc by which it entered the tree (0 for the node the
 * tree starts from). A tree points to its data set and never owns it: the data set must outlive
 * the tree. Sorting renumbers the nodes; sample indices stay valid.
 *
 * Distances are those of vekClassification.h: vekCreateMST reads the installed table vekDist by
 * sample index when there is one; the other constructors always call the data set's distance
 * function. Errors are fatal (vekError); a null or inconsistent tree stops with "Spanning tree is
 * NULL" or "Spanning tree is inconsistent: ...". */
#ifndef VEK_MST_H
#define VEK_MST_H

#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekRegion.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

typedef struct vekMSTNode {
    int sample;      /* index of the node's sample in the data set */
    vekSet *adj;     /* node indices adjacent in the tree, last inserted first */
    int heaviestAdj; /* the adjacent node of largest joining weight; -1 without tree arcs */
    char color;      /* a mark for callers, 0 at creation */
} vekMSTNode;

typedef struct vekMST {
    vekMSTNode *node; /* nnodes nodes */
    int nnodes;
    float maxarcw;    /* the heaviest tree arc, 0 when there is none */
    float minarcw;    /* the lightest tree arc, FLT_MAX when there is none */
    vekDataSet *Z;    /* not owned */
} vekMST;

/* What vekSortNodesByWeightMST orders and the comparisons below compare: a node's index and its
 * sample's weight. */
typedef struct vekMSTNodeWeight {
    int node;
    float weight;
} vekMSTNodeWeight;

/* The tree over the samples of Z marked VEK_TRAIN (node j is the j-th, in data-set order), by
 * Prim's algorithm from node 0: each arc (u, p) added as p is taken joins u to p's adj and then p
 * to u's. Z's ntrainsamples becomes the number of marked samples. Stops with "No samples for MST
 * generation" when none is marked. Released with vekDestroyMST. */
VEK_API vekMST *vekCreateMST(vekDataSet *Z);
/* The same over the samples listed in `samples` (node j is the j-th element from the head), always
 * with the distance function. An element outside Z is fatal; an empty set stops with "No samples
 * for MST generation". */
VEK_API vekMST *vekCreateMSTFromSet(vekDataSet *Z, const vekSet *samples);
/* A spanning forest over the regions of a region graph that links only regions of different
 * labels, to find the regions on class borders. Node i stands for region i and its sample i of
 * graph->Z (the tree's data set), whose weight starts at 0. Regions start a new tree, in index
 * order, when no earlier tree took them; Prim's algorithm then grows the tree across the graph's
 * arcs (each region's adjacency list in list order) to regions whose sample carries another
 * `label`, an arc weighing the data set's distance function (never the installed table) between
 * the two samples. A region without such neighbours is a tree of one node (heaviestAdj -1).
 * maxarcw and minarcw cover every tree. Only the graph's nnodes, Z and adjacency lists are read.
 * A graph without regions stops with "No samples for MST generation"; a data set with fewer
 * samples than regions, or without a distance function ("Arc weight function must be defined"),
 * is fatal. Released with vekDestroyMST. */
VEK_API vekMST *vekCreateSuperpixelActiveLearningMST(vekRegionGraph *graph);
/* Frees every node's adj, the nodes and the record (never Z); *mst becomes null. A null address, a
 * null pointer and a zero-filled record are accepted. */
VEK_API void vekDestroyMST(vekMST **mst);

/* When maxarcw - minarcw is positive, every sample of the data set (in the tree or not) gets weight
 * (weight - minarcw) / (maxarcw - minarcw) * 4094 + 1, so that tree weights fall in [1, 4095];
 * otherwise nothing changes. */
VEK_API void vekNormalizeSampleWeightMST(vekMST *mst);
/* Reorders the nodes by their samples' weights, increasing when `order` is nonzero and decreasing
 * when it is 0 (equal weights keep their order), and renumbers every heaviestAdj and adj element. */
VEK_API void vekSortNodesByWeightMST(vekMST *mst, int order);
/* Up to n sample indices for a user to label (a new set, head insertion): visiting the nodes in
 * order, a node and its heaviestAdj whose samples carry different labels offer first the node's
 * sample, then the other's, each taken when its true label is -1 and it was not taken before.
 * Nodes without tree arcs are skipped. */
VEK_API vekSet *vekSelectSamplesForUserLabelingMST(vekMST *mst, int n);
/* Every node whose sample is listed in `samples` gets `color`. */
VEK_API void vekSetNodeColors(vekMST *mst, const vekSet *samples, char color);
/* A stratified choice of training samples: Z is reset (vekResetDataSet); with perc exactly 1 every
 * sample is marked VEK_TRAIN. Otherwise every class c of 1..nclasses gets the quota
 * trunc(count * perc) (at most its count); a quota of 0 prints "For class %d\n" on standard error
 * and stops with "No available samples". Every sample is then marked VEK_TEST and a tree is built
 * over all samples (as vekCreateMST does, which also sets their weights); walking its nodes in
 * order, a sample with another true label across one of its tree arcs is chosen while its class
 * has quota; what the quotas still allow is then chosen in order of increasing weight. Chosen
 * samples are marked exactly VEK_TRAIN. Sets and returns ntrainsamples, the number chosen. Stops
 * with "There are no classes" when nclasses is 0. */
VEK_API int vekSelectSupTrainSamplesByMST(vekDataSet *Z, float perc);

/* Comparisons of two vekMSTNodeWeight records by weight for qsort: -1, 0 or 1 (ascending), and the
 * reverse. */
VEK_API int cmpSortMSTNodeAscending(const void *a, const void *b);
VEK_API int cmpSortMSTNodeDescending(const void *a, const void *b);

VEK_END_DECLS

#endif
