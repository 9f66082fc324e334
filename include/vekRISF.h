/* Recursive ISF (RISF): superpixels on a graph whose nodes are the regions of a reference label
 * image.
 *
 * A reference label image (a fine over-segmentation, or the voxels themselves numbered 1..n) makes
 * one node per label: node i stands for label i + 1, label 0 for no node. The ISF forest grows over
 * these nodes from seed nodes, one label per seed, and improves its seeds iteratively; between
 * iterations the differential forest (DVEK) removes only the trees of the seeds that moved and
 * re-conquers them from the frontier of the surviving trees.
 *
 * The neighbours of node s depend on the graph's type (the codes of vekIGraph.h):
 *   - VEK_EXPLICIT: the elements of nodeAdj[s], in set order;
 *   - VEK_IMPLICIT: row s of `pos` truncated to voxel coordinates (z 0 with two columns), every
 *     displacement of A but the first added, displaced voxels outside the image skipped, and the
 *     label minus one of each remaining voxel unless its label is 0 (a node can meet itself); a
 *     region without voxels (a not-a-number centre) has no neighbours;
 *   - VEK_COMPLETE: every other node in index order.
 * Any other code stops with "Invalid graph type.".
 *
 * The forest state lives in the graph's annotation (vekForestAnnotationInfo). A queue Q below is a
 * vekDHeap over the annotation's `pvalue` removing the minimum, with the colours VEK_WHITE (not
 * queued), VEK_GRAY (queued) and VEK_BLACK (out of the queue during the current pass); infValue
 * marks an unconquered or removed node (DBL_MAX in the drivers). A node whose root is -1 belongs
 * to no superpixel.
 *
 * Seed lists are vekSet lists built by head insertion; several operations depend on the orders that
 * result (a set copy reverses its list; seeding hands out labels from the last element first).
 *
 * Preconditions quoted below ("n > 0") are checked in every build: a violation stops through the
 * library's error, naming the function, with the message "src/vekRISF: Assertion `<condition>'
 * failed.". Null records given to the entries of the Python module, and records whose members
 * cannot describe their arrays, stop with "<what> is NULL" or "<what> is inconsistent: ...".
 * Everything runs on the calling thread. Results are new and owned by the caller. */
#ifndef VEK_RISF_H
#define VEK_RISF_H

#include "vekAdjacency.h"
#include "vekColor.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekHeap.h"
#include "vekIGraph.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* ---- Options ---- */

typedef enum vekISFSampling VEK_ENUM_INT {
    VEK_ISF_UNDEFINED_SAMPLING = 0, /* refused: "Sampling strategy not selected." */
    VEK_ISF_GRID_SAMPLING = 1,      /* regular grid */
    VEK_ISF_MIXED_SAMPLING = 2,     /* grid and entropy mixed sampling on the pixels */
    VEK_ISF_RANDOM_SAMPLING = 3,    /* distinct random nodes */
    VEK_ISF_GEODESIC_SAMPLING = 4,  /* farthest-node sampling by a geodesic forest */
    VEK_ISF_LATTICE_SAMPLING = 5,   /* grid on the reference image taken as a mask */
    VEK_ISF_HEXGRID_SAMPLING = 6    /* hexagonal grid, 2-D only */
} vekISFSampling;

typedef enum vekISFPathCost VEK_ENUM_INT {
    VEK_ISF_UNDEFINED_PATHCOST = 0, /* refused: "Invalid pathCostNodes." */
    VEK_ISF_ADD_ROOT_PATHCOST = 1,  /* feature term against the root's features */
    VEK_ISF_ADD_MEAN_PATHCOST = 2,  /* against the label's reference features (seedFeats) */
    VEK_ISF_ADD_ARC_PATHCOST = 3,   /* against the predecessor's features */
    VEK_ISF_MAX_MEAN_PATHCOST = 4   /* declared, refused: "Invalid pathCostNodes." */
} vekISFPathCost;

typedef enum vekISFSeedRecomp VEK_ENUM_INT {
    VEK_ISF_UNDEFINED_SEEDRECOMP = 0, /* refused: "Invalid seed recomputation method." */
    VEK_ISF_MEDOID_SEEDRECOMP = 1,    /* node nearest to the size-weighted mean features */
    VEK_ISF_CENTROID_SEEDRECOMP = 2   /* node nearest to the size-weighted mean position */
} vekISFSeedRecomp;

typedef struct vekISFOptions {
    int nSuperpixels;        /* number of seeds requested */
    int nIters;              /* number of forest iterations */
    int nSmoothIters;        /* iterations of region smoothing, 0 = none */
    float smallSpThreshold;  /* fraction of the mean superpixel size under which a superpixel is
                              * removed; <= 0: no removal */
    vekISFSampling sampling;
    vekISFPathCost pathCost;
    vekISFSeedRecomp seedRecomp;
} vekISFOptions;

/* ---- Forest annotation ---- */

typedef struct vekForestAnnotationInfo {
    int n;          /* number of nodes */
    int nLabels;    /* labels handed out so far; a new label is nLabels + 1 */
    int *label;     /* label per node, 0 = none */
    int *marker;    /* zeroed by every initialisation, not otherwise used here */
    int *root;      /* root node of each node's tree, -1 when unconquered */
    int *pred;      /* predecessor node, -1 for roots and unconquered nodes */
    double *pvalue; /* path value per node */
} vekForestAnnotationInfo;

/* ---- Superpixel graph ---- */

typedef struct vekSuperpixelIGraph {
    int nNodes;                    /* maximum label of refImg; node i stands for label i + 1 */
    vekSet **nodeAdj;              /* one neighbour set per node (filled by the explicit RAG) */
    vekMatrix *feats;              /* node features, one row per node; null until set */
    vekMatrix *seedFeats;          /* reference features per label (mean path cost), row label - 1 */
    vekArcWeightFun distFun;       /* feature distance, vekDistance1 at creation */
    float *distAlpha;              /* one weight per feature column; all 1.0 when features are set */
    vekMatrix *pos;                /* geometric centre of each region: x, y (2-D) or x, y, z */
    vekMatrix *seedPos;            /* mean position per label, companion of seedFeats */
    float alpha;                   /* factor of the feature term of the path cost, 0 at creation */
    float beta;                    /* exponent of the feature term, 1 at creation */
    vekImage *refImg;              /* owned copy of the reference label image */
    long long *spSize;             /* voxels of each node in refImg */
    vekForestAnnotationInfo *ann;  /* forest state over the nodes, owned */
    vekAdjRel *A;                  /* owned copy of the implicit adjacency's relation, else null */
    char type;                     /* VEK_COMPLETE at creation, VEK_EXPLICIT, VEK_IMPLICIT */
} vekSuperpixelIGraph;

/* A new option record holding the seven values as passed (nothing validated); released with
 * vekDestroyISFOptions. */
VEK_API vekISFOptions *vekInitISFOptions(int nSuperpixels, int nIters, int nSmoothIters, float smallSpThreshold,
                                         vekISFSampling sampling, vekISFPathCost pathCost,
                                         vekISFSeedRecomp seedRecomp);
/* Frees the record and nulls *opt; a null address or record does nothing. */
VEK_API void vekDestroyISFOptions(vekISFOptions **opt);

/* A new annotation of n nodes ("n > 0"): nLabels 0 and five zero-filled arrays (root and pred start
 * at 0: initialise before use). Released with vekDestroyForestAnnotationInfo. */
VEK_API vekForestAnnotationInfo *vekCreateForestAnnotationInfo(int n);
/* Frees the arrays and the record, nulls *ann; a null address or a zero-filled record is accepted. */
VEK_API void vekDestroyForestAnnotationInfo(vekForestAnnotationInfo **ann);
/* A deep copy ("ann != NULL"). */
VEK_API vekForestAnnotationInfo *vekCopyForestAnnotationInfo(const vekForestAnnotationInfo *ann);
/* Every node: marker 0, root -1, pred -1, pvalue infValue; with resetLabels also label 0 and
 * nLabels 0 ("ann != NULL"). */
VEK_API void vekInitForestAnnotationInfo(vekForestAnnotationInfo *ann, bool resetLabels, double infValue);
/* Makes seed a root of value `value` ("ann != NULL", "seed >= 0 && seed < ann->n"); with newLabel
 * nLabels grows by one and the seed takes it, else it keeps its label. */
VEK_API void vekInitForestAnnotationSingleSeed(vekForestAnnotationInfo *ann, int seed, bool newLabel, double value);
/* The single-seed initialisation of every element of seeds, the last element first (so with
 * newLabel the list (a, b, c) gives c label 1, b 2, a 3). "ann != NULL && seeds != NULL": an empty
 * list is refused. */
VEK_API void vekInitForestAnnotationSeeds(vekForestAnnotationInfo *ann, const vekSet *seeds, bool newLabel,
                                          double value);

/* A new graph over a copy of refImg ("refImg != NULL", "nNodes > 0" with nNodes its maximum):
 * nNodes empty neighbour sets, no features, distFun vekDistance1, pos the regions' geometric
 * centres, alpha 0, beta 1, spSize the voxel count of each label (labels below 1 not counted), a
 * fresh annotation, type VEK_COMPLETE. Released with vekDestroySuperpixelIGraph. */
VEK_API vekSuperpixelIGraph *vekInitSuperpixelIGraph(const vekImage *refImg);
/* Frees everything the graph owns and the record, nulls *igraph; a null address or a zero-filled
 * record is accepted. */
VEK_API void vekDestroySuperpixelIGraph(vekSuperpixelIGraph **igraph);
/* A deep copy ("igraph != NULL", "igraph->nodeAdj != NULL", "igraph->refImg != NULL",
 * "igraph->ann != NULL"); each neighbour set is copied in reverse order. */
VEK_API vekSuperpixelIGraph *vekCopySuperpixelIGraph(const vekSuperpixelIGraph *igraph);
/* Stores a copy of A and makes the graph VEK_IMPLICIT (the neighbour sets stay, unread). */
VEK_API void vekSetSuperpixelIGraphImplicitAdjacency(vekSuperpixelIGraph *igraph, const vekAdjRel *A);
/* Makes the graph VEK_EXPLICIT and adds the region adjacency of refImg under A to the neighbour
 * sets: for every voxel p in raster order of label lp != 0, each displacement of A but the first
 * that lands on a voxel of label lq != 0, lp adds node lq - 1 at the head of the set of node lp - 1
 * unless it is there. Sets are extended, never cleared; A is not stored. */
VEK_API void vekSetSuperpixelIGraphExplicitRAG(vekSuperpixelIGraph *igraph, const vekAdjRel *A);
/* Replaces the features by a copy of superpixelFeatures (one row per node: another row count stops
 * with an error), with distFun (required), a distAlpha of 1.0 per column, alpha and beta. */
VEK_API void vekSetSuperpixelIGraphFeatures(vekSuperpixelIGraph *igraph, const vekMatrix *superpixelFeatures,
                                            vekArcWeightFun distFun, float alpha, float beta);

/* ---- The differential forest ---- */

/* The cost of extending s's path to t: (p + (alpha d)^beta) + pvalue[s] in double precision, p the
 * Euclidean distance of the rows s and t of pos (single precision), d = distFun(r, feats row t,
 * distAlpha, ncols) with r the features of s's root (ADD_ROOT), the reference features of s's label
 * (ADD_MEAN: seedFeats row label - 1) or of s itself (ADD_ARC); any other path cost stops with
 * "Invalid pathCostNodes.". ("igraph != NULL && optISF != NULL", "s >= 0 && t >= 0", "cost >= 0.0") */
VEK_API double vekRISFGetPathCost(const vekSuperpixelIGraph *igraph, int s, int t, const vekISFOptions *optISF);
/* Offers s's path to t: -1 when the cost exceeds pvalue[t], 0 on a tie (nothing changes), else t
 * takes the cost, root, label and s as predecessor and the result is 1. */
VEK_API int vekRISFOfferNewPath(vekSuperpixelIGraph *igraph, int s, int t, const vekISFOptions *optISF);
/* One arc of the differential forest: a VEK_BLACK t is skipped; a conquered t moves up in Q or is
 * inserted; a t whose predecessor is s and that refuses the offer with a higher cost, or carries
 * another label, loses its subtree (vekRISFRemoveInconsistentSubTree). */
VEK_API void vekRISFNeighborProcessingDVEK(vekSuperpixelIGraph *igraph, vekDHeap *Q, int s, int t,
                                           const vekISFOptions *optISF, double infValue);
/* Removes the subtree of t: its nodes leave Q (before their value changes) and are whitened, and
 * the frontier nodes that are still conquered and not queued are inserted. VEK_COMPLETE graphs stop
 * with "Invalid graph type.". */
VEK_API void vekRISFRemoveInconsistentSubTree(vekSuperpixelIGraph *igraph, vekDHeap *Q, int t, double infValue);
/* Removes the whole tree of every node of markedNodes (in list order) that is still conquered, as
 * above. */
VEK_API void vekRISFTreeRemoval(vekSuperpixelIGraph *igraph, vekDHeap *Q, const vekSet *markedNodes,
                                double infValue);
/* Empties *removed (each node taken out of Q when queued, else whitened), then *frontier (each node
 * whose pvalue is not infValue and that is not queued is inserted). */
VEK_API void vekRISFConsumeRemovedAndFrontierNodes(vekSuperpixelIGraph *igraph, vekDHeap *Q, vekSet **removed,
                                                   vekSet **frontier, double infValue);
/* Subtree removal without a queue, depth first from markedNode: each popped node is added to
 * *removed (when removed is given, also when it was removed already); a node not yet removed gets
 * root -1, pred -1 and pvalue infValue (labels stay), then each neighbour u is pushed when its pred
 * is the node, else added to *frontier (when given) if its pvalue is not infValue. The implicit
 * form needs a VEK_IMPLICIT graph. Callers that keep a queue over pvalue must take the removed nodes
 * out of it first (the functions above do). */
VEK_API void vekRemoveSubTreeImplicitAdj(vekSuperpixelIGraph *igraph, int markedNode, vekSet **removed,
                                         vekSet **frontier, double infValue);
VEK_API void vekRemoveSubTreeExplicitAdj(vekForestAnnotationInfo *ann, int markedNode, vekSet **nodeAdj,
                                         vekSet **removed, vekSet **frontier, double infValue);
/* The subtree removal started at the root of every marked node whose pvalue is not infValue. */
VEK_API void vekForestTreeRemovalImplicitAdj(vekSuperpixelIGraph *igraph, const vekSet *markedNodes, vekSet **removed,
                                             vekSet **frontier, double infValue);
VEK_API void vekForestTreeRemovalExplicitAdj(vekForestAnnotationInfo *ann, const vekSet *markedNodes,
                                             vekSet **nodeAdj, vekSet **removed, vekSet **frontier,
                                             double infValue);
/* New seeds, one per label that has nodes: the node nearest (distFun) to the size-weighted mean of
 * its label's rows of feats (useFeats) or pos, the lowest index on ties, the highest label's seed
 * first in the set. Nodes without a root are left out. ("igraph->ann->nLabels > 0") */
VEK_API vekSet *vekRISFMedoidSeedRecomp(const vekSuperpixelIGraph *igraph, bool useFeats);
/* Reverts in place every seed whose feature and spatial distances to its current root are both
 * below the square roots of the mean such distances of the nodes to their roots (sums over the
 * conquered nodes, divided by nNodes). */
VEK_API void vekSeedUpdateThreshold(const vekSuperpixelIGraph *igraph, vekSet *seeds);
/* New seedFeats and seedPos (nLabels rows), row label[s] - 1 from each seed s. */
VEK_API void vekInitSuperpixelIGraphMeanAuxFeat(vekSuperpixelIGraph *igraph, const vekSet *seeds);
/* seedFeats and seedPos become the unweighted mean rows of each label's nodes. */
VEK_API void vekUpdateSuperpixelIGraphMeanAuxFeat(vekSuperpixelIGraph *igraph);
/* One DVEK iteration's preparation: seeds recomputed (medoid or centroid, else "Invalid seed
 * recomputation method.") and filtered by the threshold; the trees of the seeds that moved are
 * removed, and the moved seeds become roots of value 0 keeping their labels, queued in Q. */
VEK_API void vekRISFInitializeDVEK(vekSuperpixelIGraph *igraph, const vekISFOptions *opt, vekDHeap *Q,
                                   double infValue);
/* Removes the trees of the labels covering fewer than (voxels of refImg / nLabels) * threshold
 * voxels (a label's representative is the root of its last voxel in raster order). */
VEK_API void vekRISFRemoveSmallSuperpixels(vekSuperpixelIGraph *igraph, vekDHeap *Q, float threshold,
                                           double infValue);

/* ---- Seed sampling (sets of node indices, nodes may repeat) ---- */

/* Every node when opt->nSuperpixels >= nNodes, else the strategy's sampler with nSuperpixels;
 * "Sampling strategy not selected." for 0 or a value outside 0..6. img has refImg's domain. */
VEK_API vekSet *vekRISFSampling(const vekSuperpixelIGraph *igraph, const vekISFOptions *opt, const vekImage *img);
/* The samplers share "nSamples > 0 && nSamples < igraph->nNodes" and, where img is an argument, its
 * domain equality with refImg; an empty result stops with "samples != NULL". */
/* A regular grid over the box of the labelled voxels (EXPLICIT graphs; "Number of samples is too
 * high." when its step is below 1), or vekGridSampling on img's colours inside refImg > 0. */
VEK_API vekSet *vekRISFGridSampling(const vekSuperpixelIGraph *igraph, const vekImage *img, int nSamples);
/* vekAltMixedSampling on img's colours inside refImg > 0; each seed voxel gives node refImg - 1. */
VEK_API vekSet *vekRISFMixedSampling(const vekSuperpixelIGraph *igraph, const vekImage *img, int nSamples);
/* nSamples distinct nodes drawn with vekRandomInteger (vekRandomSeed repeats a draw). */
VEK_API vekSet *vekRISFRandomSampling(const vekSuperpixelIGraph *igraph, int nSamples);
/* Every node, in decreasing order. */
VEK_API vekSet *vekRISFAllNodesSampling(const vekSuperpixelIGraph *igraph);
/* vekGridSamplingOnMask over refImg with the radius vekEstimateGridOnMaskSamplingRadius finds. */
VEK_API vekSet *vekRISFGridOnMaskSampling(const vekSuperpixelIGraph *igraph, int nSamples);
/* Two interleaved lattices over the box of the labelled voxels, 2-D only ("Only implemented for
 * 2D"; "Number of samples is too high." when the row step is below 1). */
VEK_API vekSet *vekRISFHexGridSampling(const vekSuperpixelIGraph *igraph, int nSamples);
/* Farthest-node sampling: each sample is the node of highest cost in a forest grown from the
 * samples picked so far over a copy of the graph with img's mean colours, the first pick first.
 * When fewer nodes are reachable than samples asked for, the lowest-index node never reached is
 * taken; with none left, "Not enough reachable nodes for the samples asked for". */
VEK_API vekSet *vekRISFGeodesicSampling(const vekSuperpixelIGraph *igraph, const vekImage *img, int nSamples);
/* A copy of the graph whose features are img's mean colour per region (LABNorm_CSPACE for colour
 * images, GRAY_CSPACE otherwise), vekDistance1, alpha 0 and beta 0. */
VEK_API vekSuperpixelIGraph *vekBuildGeodesicSamplingIGraph(const vekSuperpixelIGraph *igraph, const vekImage *img);
/* The seed of geodesic pick i (see the algorithm): samples is the head of the list of picks. */
VEK_API void vekGeodesicSamplingSeedInit(vekSuperpixelIGraph *igraph, vekDHeap *Q, vekDHeap *Qmax,
                                         const vekSet *samples, int i, double infValue, double seedValue);
/* One arc of the geodesic forest: offer spSize[s] d + d (single precision). */
VEK_API void vekGeodesicSamplingNeighborProcessing(vekSuperpixelIGraph *igraph, vekDHeap *Q, vekDHeap *Qmax, int s,
                                                   int t);
/* Removes t's subtree with the value DBL_MAX / 2, taking its nodes out of Q and Qmax first. */
VEK_API void vekGeodesicSamplingRemoveInconsistentSubTree(vekSuperpixelIGraph *igraph, vekDHeap *Q, vekDHeap *Qmax,
                                                          int t);
/* Replaces *seeds by its distinct elements in reverse order of first appearance (elements in
 * 0..nNodes - 1). */
VEK_API void vekRISFRemoveDuplicateSeeds(vekSet **seeds, int nNodes);

/* ---- Drivers ---- */

/* RISF superpixels: samples seeds (duplicates removed), grows the forest for nIters passes (one more
 * removing small superpixels when smallSpThreshold > 0), every pass after the first moving seeds
 * and repairing the forest differentially; then smoothing (pixel graphs only) and labels renumbered
 * 1..k. Returns a new label image over refImg's domain (label 0 voxels stay 0); the forest stays in
 * the annotation. ("igraph->feats != NULL", "vekIsDomainEqual(img, igraph->refImg)") */
VEK_API vekImage *vekSuperpixelSegmentationByRISF(vekSuperpixelIGraph *igraph, const vekISFOptions *opt,
                                                  const vekImage *img);
/* The same with each pass's forest grown from scratch from the recomputed seeds; sampled duplicates
 * keep their own labels and labels are not renumbered. IMPLICIT graphs must have one node per voxel
 * ("igraph->nNodes == igraph->refImg->n"). */
VEK_API vekImage *vekSuperpixelSegmentationByRISFwithoutDVEK(vekSuperpixelIGraph *igraph, const vekISFOptions *opt,
                                                             const vekImage *img);
/* Region smoothing of the node labels (vekIGraphSmoothRegions) when the graph has one node per voxel
 * of refImg and nSmoothIters > 0; otherwise nothing. */
VEK_API void vekRISFSmoothing(vekSuperpixelIGraph *igraph, const vekImage *img, int nSmoothIters);
/* Renumbers the positive labels present 1, 2, ... in increasing order of their old values; entries
 * below 1 stay ("labelArray != NULL", "size > 0", "maxLabel > 0"). */
VEK_API void vekRemoveLabelGaps(int *labelArray, int size);
/* Pixel-level entry point whose forest step does nothing: the labels of a fresh implicit graph (all
 * 0), smoothed when options->nSmoothIters > 0. */
VEK_API vekImage *vekSuperpixelSegmentationByISF(const vekImage *img, const vekMImage *mimg,
                                                 const vekISFOptions *options);
/* Seeds by vekGridSampling (1) or vekAltMixedSampling (2); another value stops with "Sampling
 * strategy not selected.". */
VEK_API vekImage *vekISFPixelSampling(int sampling, const vekMImage *mimg, const vekImage *mask, int nSamples);
/* Does nothing. */
VEK_API void vekISFRunVEK(const vekISFOptions *options, vekIGraph *igraph, const vekImage *seeds);
/* 1 at the voxel of each label nearest (Euclidean, first in raster order) to the label's mean band
 * vector, 0 elsewhere; labels below 1 get no centre. */
VEK_API vekImage *vekSelectSuperpixelCenters(const vekMImage *mimg, const vekImage *labels);
/* A copy of labels with each region label l replaced by the graph's label at the root of the last
 * node (in node order) whose voxel lies in region l; 0 for regions no node touches and for labels
 * below 1. */
VEK_API vekImage *vekHierarchyIGraphLabel(const vekIGraph *igraph, const vekImage *labels);

/* ---- Features per region ---- */

/* The mean voxel coordinates per label (as vekComputeSuperpixelFeaturesByMImageMean below): x, y
 * when zsize < 2, else x, y, z. */
VEK_API vekMatrix *vekComputeSuperpixelFeaturesByGeometricCenter(const vekImage *superpixelLabelMap);
/* The mean colour per label of img converted to colorSpace (vekImageToMImage). */
VEK_API vekMatrix *vekComputeSuperpixelFeaturesByColorSpaceMean(const vekImage *superpixelLabelMap,
                                                                const vekImage *img, vekColorSpace colorSpace);

/* The mean per label: a new matrix of one column per band and one row per label 1..max of the label
 * map, row l - 1 the band values of the voxels labelled l summed in single precision in raster
 * order, divided by their count as a float (a label without voxels gives a row of NaN). Labels
 * below 1 are ignored. The map must have mimg's domain. */
VEK_API vekMatrix *vekComputeSuperpixelFeaturesByMImageMean(const vekMImage *mimg, const vekImage *superpixelLabelMap);

VEK_END_DECLS

#endif
