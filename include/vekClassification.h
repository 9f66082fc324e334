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

#include "vekArgumentList.h"
#include "vekClustering.h"
#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekHeap.h"
#include "vekMST.h"
#include "vekSVM.h"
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

/* ---- Graph files ----
 * A zip archive (the name must end in ".zip", case-sensitive) holding dataset.zip, the graph's data
 * set as vekWriteOPFDataSet writes it, and info.data: n x {int32 pred, sample, pathLength}, then n
 * float32 pathval, then n int32 ordered_nodes, little-endian, n not stored. */

/* Writes the trained graph. The nodes must still stand for the samples of its data set marked
 * VEK_TRAIN, in order (a reader rebuilds them from those marks); the data set's distance function
 * must be a numbered one. */
VEK_API void vekWriteCplGraph(const vekCplGraph *graph, const char *pathname);
/* A graph ready for classification (not retrained, its heap empty) over a new data set read from
 * the archive, which the caller releases after the graph (the graph does not own it). Every field
 * is checked against the data set's training samples: a file that does not fit stops with a message
 * naming it and the field. */
VEK_API vekCplGraph *vekReadCplGraph(const char *pathname);

/* ---- Learning loops ---- */

/* Learning from errors: at most 10 rounds of training on the VEK_TRAIN samples of Z and classifying
 * Z; each sample then marked VEK_ERROR (in index order) swaps with the costliest non-prototype node
 * still marked VEK_TRAIN of its true label: it becomes exactly VEK_TRAIN and that node's sample
 * exactly VEK_TEST. Stops early when a round classifies without error. Returns a new graph trained on
 * the final training set (same size as at the start). Stops with "No samples for training". */
VEK_API vekCplGraph *vekSupLearn(vekDataSet *Z);
/* Mean OPF accuracy (vekOPFAccuracy) of k-fold cross-validation: stratified folds drawn with
 * vekRandomInteger (the process's generator, not reseeded), each fold classified by a graph trained
 * on the others, the folds in parallel. Z is not changed. True labels outside 1..nclasses stop with
 * "Sample with invalid class!", k below 1 and a fold without samples (classes too small for k) with
 * a message; k = 1 with "No samples for training". */
VEK_API float vekGetKFoldCrossValidationMeanOPFAccuracy(vekDataSet *Z, int k);
/* Semi-supervised training: the nodes whose samples are marked VEK_SUPERVISED or
 * VEK_LABELPROPAGATED start at cost 0 with their true labels, every other node at FLT_MAX with its
 * label, and the f-max forest grows across classes. Writes pathval, pred (-1 at seeds),
 * ordered_nodes and the samples' labels and weights (the final costs); pathLength is not kept and no
 * VEK_PROTOTYPE is set. Returns a new graph over Ztrain's VEK_TRAIN samples. */
VEK_API vekCplGraph *vekSemiSupTrain(vekDataSet *Ztrain);

/* ---- Active learning ---- */

/* Up to n sample indices (a new set, head insertion) at tree arcs whose ends the graph classifies
 * apart (vekClassifySample, which overwrites their labels and weights), then, when fewer were found,
 * the remaining uncoloured nodes and their heaviestAdj in order. A chosen node gets color 2 in the
 * tree, so a second call continues; nodes without tree arcs are skipped by the first pass. The graph
 * and the tree must be built over the same data set. */
VEK_API vekSet *vekGetMSTBoundarySamples(vekCplGraph *graph, vekMST *mst, int n);
/* Up to n sample indices chosen group by group (groups 1..Z->ngroups, in parallel): samples[g] lists
 * the samples of group g by distance to its root (element 0), nsamples[g] its length. A candidate
 * (mode 0: its status has a bit of status_mask; mode 1: none; other modes: none is) is taken forward
 * from the root when the graph labels it against the root's true label, else backward from the
 * farthest. Rounds repeat while something was chosen and fewer than n are; the result interleaves
 * the groups, j-th choices together. A sample can come twice once a group's two scans cross. */
VEK_API vekSet *vekGetRootDistanceBasedSamples(vekCplGraph *graph, vekDataSet *Z, int **samples, int *nsamples,
                                               unsigned char status_mask, int mode, int n);
/* Membership of two classes: for every sample of Z (but the VEK_TRAIN ones when Z is the graph's
 * set), c1 and c2 are the cheapest offers max(pathval, distance) from the nodes labelled 1 and from
 * the others; weight c2 / (c1 + c2 + 0.1) when class_of_interest is 1, else c1 / (c1 + c2 + 0.1); label
 * 1 when c1 < c2, else 2. Z's ngroups becomes 2. Different nfeats stop with "Incompatible
 * datasets", a training set without exactly 2 classes with "Number of classes is not 2" (both under
 * vekBinMembership). */
VEK_API void vekBorderClassify(vekCplGraph *graph, vekDataSet *Z, int class_of_interest);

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

/* ---- Generic classifier ----
 * One front end over four classifiers: train on the samples of a data set marked VEK_TRAIN, then
 * label the samples marked VEK_TEST (every kind labels only those). The inner record is reached
 * through three function pointers; the adapters below are those pointers. Errors of the front end
 * are reported under the name vekFit_genericClassifier: "Generic classifier is null\n", "Inner
 * classifier is empty \n", "Fit function not defined \n", "Predict function not defined \n". */

typedef enum vekGenericClassifierType VEK_ENUM_INT {
    VEK_CLASSIFIER_SVM = 1,    /* linear one-versus-one SVM (vekSVM) */
    VEK_CLASSIFIER_OPFSUP = 2, /* supervised OPF over a distance table (vekOPFSUPClassifier) */
    VEK_CLASSIFIER_KNN = 3,    /* k nearest neighbours (vekKnnClassifier) */
    VEK_CLASSIFIER_RANDOM = 4  /* labels drawn from the training class frequencies (vekRandomClassifier) */
} vekGenericClassifierType;

typedef struct vekGenericClassifier {
    void *classifier;                          /* the inner record, owned */
    void (*destroy)(void *classifier);         /* releases the inner record */
    void (*fit)(void *classifier, vekDataSet *Z);     /* trains on the VEK_TRAIN samples */
    void (*predict)(void *classifier, vekDataSet *Z); /* labels the VEK_TEST samples */
    const char *name;                          /* "SVM", "OPF-SUP", "KNN" or "Random"; static text */
} vekGenericClassifier;

/* Supervised OPF whose training reads its own table of distances between the samples of the
 * training set (indexed by sample) and lets a node be conquered by any class. */
typedef struct vekOPFSUPClassifier {
    vekCplGraph *graph;               /* owned; null until trained. Points to the training set, which
                                         must outlive the classifier's predictions */
    vekDistanceTable *distanceTable;  /* nsamples x nsamples over the training set, owned; null until trained */
    vekSet *prototypes;               /* reserved: training leaves it null (released when set) */
    bool recomputeTable;              /* true at creation: recompute the table at every training */
} vekOPFSUPClassifier;

/* Distance of the kNN kind: two vectors of n floats and the classifier's argument list. */
typedef double (*vekKnnDistanceFun)(const float *a, const float *b, long n, vekArgumentList *args);

typedef struct vekKnnClassifier {
    vekDataSet *Z;                     /* copy of the training samples, owned; null until trained */
    vekKnnDistanceFun distanceFunction; /* vekComputeL2Norm at creation */
    bool copyFeats;                    /* false at creation: the copy shares the training set's feature
                                          vectors, so that set must outlive the classifier's use */
    vekArgumentList *distanceArgs;     /* owned, null at creation; passed to distanceFunction */
    long k;                            /* neighbours that vote, 1 at creation */
} vekKnnClassifier;

typedef struct vekRandomClassifier {
    double *probabilities; /* nclasses class frequencies (class c at c - 1), owned; null until trained */
    long nclasses;         /* 0 until trained */
} vekRandomClassifier;

/* A new front end of `kind` (vekGenericClassifierType) with an untrained inner record; any other
 * value gives a record whose fields are all null (its training and prediction stop with "Inner
 * classifier is empty \n"). Released with vekDestroyGenericClassifier. */
VEK_API vekGenericClassifier *vekCreateGenericClassifier(int kind);
/* Calls fit (train) or predict on the inner record; the results are written into Z's samples. */
VEK_API void vekTrainGenericClassifier(vekGenericClassifier *classifier, vekDataSet *Z);
VEK_API void vekPredictGenericClassifier(vekGenericClassifier *classifier, vekDataSet *Z);
/* Calls destroy on the inner record when both are present, frees the record; *classifier becomes
 * null. A null address or pointer does nothing. */
VEK_API void vekDestroyGenericClassifier(vekGenericClassifier **classifier);

/* The inner records, untrained. The SVM kind is one-versus-one (multiClass 0) with a linear C-SVC of
 * C 1, gamma 1, degree 3, coef0 0, cache 100, eps 1e-5, nu 0.5, p 0.1, shrinking on, no
 * probabilities and no class weights; released with vekDestroySVMClassifier. */
VEK_API vekSVM *vekCreateSVMClassifier(void);
VEK_API vekOPFSUPClassifier *vekCreateOPFSUPClassifier(void);
VEK_API vekKnnClassifier *vekCreateKnnClassifier(void);
VEK_API vekRandomClassifier *vekCreateRandomClassifier(void);

/* OPF-SUP training: Z's ntrainsamples becomes its number of VEK_TRAIN samples; with none, the
 * warning "No samples for training" (under vekCreateCplGraph) and nothing else changes. Otherwise a
 * new complete graph over them, a new table of Z against itself (Z's distance function, or the
 * plain Euclidean distance when Z has none) unless one is kept and recomputeTable is false,
 * prototypes at the spanning-tree arcs that join two true classes (node 0 alone when none does; no
 * VEK_PROTOTYPE bit), and the f-max forest grown from them across classes: pathval, pred,
 * ordered_nodes, the samples' labels and weights (their costs); pathLength stays 0. Then Z's
 * ngroups becomes its nclasses. A null Z stops with "Dataset is empty". */
VEK_API void vekTrainOpfsup(vekOPFSUPClassifier *classifier, vekDataSet *Z);
/* Labels every VEK_TEST sample of Z as vekFindMinimumCostAndClassifySample does (label, and weight
 * 0 or 1), in parallel; no error is counted. Distances: the installed vekDist, else the training
 * set's distance function, else the plain Euclidean distance of its table. Stops with "Classifier is
 * not trained" before a training, and with the feature-count message of vekClassify. */
VEK_API void vekPredictOpfsup(vekOPFSUPClassifier *classifier, vekDataSet *Z);
/* Keeps a copy of Z's VEK_TRAIN samples (vekCopySample in order; features copied only with
 * copyFeats) with Z's nclasses, or the copy's own count when that is below 1, replacing any former
 * copy. With no VEK_TRAIN sample, the warning "There are not train samples" and nothing changes. */
VEK_API void vekTrainKnnClassifier(vekKnnClassifier *classifier, vekDataSet *Z);
/* Every VEK_TEST sample of Z gets the true label most frequent among its k nearest training
 * samples (distanceFunction(training features, test features, nfeats, distanceArgs), all distances
 * sorted by vekDQuickSort, whose order decides equal distances); the smaller label on equal votes,
 * 0 without any vote. k is taken within 1..training samples; true labels below 0 do not vote.
 * Stops with "Classifier is not trained" and "Feature vector mismatch". Parallel over the test
 * samples. */
VEK_API void vekPredictKnnClassifier(vekKnnClassifier *classifier, vekDataSet *Z);
/* nclasses from Z (counted with vekCountNumberOfClassesDataSet when below 1), and the frequency of
 * every true label 1..nclasses among the VEK_TRAIN samples, divided by (their total + 1e-8); other
 * labels are not counted. Replaces any former training. */
VEK_API void vekTrainRandomClassifier(vekRandomClassifier *classifier, vekDataSet *Z);
/* For every VEK_TEST sample in data-set order, r = vekRandomNormalDouble() and the label is the
 * first class c whose cumulative frequency (classes 1..c) exceeds r, the last class when none does,
 * 1 for a classifier without classes. Draws from the process's generator (vekRandomSeed). */
VEK_API void vekPredictRandomClassifier(vekRandomClassifier *classifier, vekDataSet *Z);
/* Release what the record owns and the record; *classifier becomes null; null does nothing. */
VEK_API void vekDestroyClassifierOpfsup(vekOPFSUPClassifier **classifier);
VEK_API void vekDestroyKnnClassifier(vekKnnClassifier **classifier);
VEK_API void vekDestroyRandomClassifier(vekRandomClassifier **classifier);

/* The front end's function pointers: each casts the untyped record and calls the kind's operation
 * (the SVM ones vekSVMTrain, vekSVMClassify with VEK_TEST and vekDestroySVMClassifier). */
VEK_API void vekTrainSvmVoidPointer(void *classifier, vekDataSet *Z);
VEK_API void vekPredictSvmVoidPointer(void *classifier, vekDataSet *Z);
VEK_API void vekDestroyClassifierVoidPointerSvm(void *classifier);
VEK_API void vekTrainOpfsupVoidPointer(void *classifier, vekDataSet *Z);
VEK_API void vekPredictOpfsupVoidPointer(void *classifier, vekDataSet *Z);
VEK_API void vekDestroyClassifierVoidPointerOpfsup(void *classifier);
VEK_API void vekTrainKnnClassifierVoidPointer(void *classifier, vekDataSet *Z);
VEK_API void vekPredictKnnClassifierVoidPointer(void *classifier, vekDataSet *Z);
VEK_API void vekDestroyClassifierVoidPointerKnn(void *classifier);
VEK_API void vekTrainRandomClassifierGeneric(void *classifier, vekDataSet *Z);
VEK_API void vekPredictRandomClassifierGeneric(void *classifier, vekDataSet *Z);
VEK_API void vekDestroyClassifierVoidPointerRandom(void *classifier);


/* ---- Logistic regression ----
 * A linear score per class fitted by least squares to one-hot class indicators (no iterative
 * optimisation); a sample takes the class of the largest score. */

typedef struct vekLogReg {
    int nclasses;    /* classes 1..nclasses */
    int nfeats;      /* features the model was trained with */
    float reserved;  /* kept in the model file; 0 from training */
    vekMatrix *coef; /* (nfeats + 1) rows x nclasses columns, owned; column j scores class j + 1, the
                        last row is the bias */
} vekLogReg;

/* A new zeroed model (no coefficients); released with vekDestroyLogReg. */
VEK_API vekLogReg *vekCreateLogReg(void);
/* A new model fitted on the VEK_TRAIN samples of Z: coef minimises |X coef - Y|, X their features
 * with a last column of 1.0 and Y their one-hot true labels (a row of zeros for a label outside
 * 1..nclasses), solved in double precision through the normal equations; when they are singular
 * (a constant feature, fewer samples than features) the solution of least norm through the
 * pseudo-inverse. nclasses and nfeats are Z's. */
VEK_API vekLogReg *vekLogRegTrain(vekDataSet *Z);
/* Every VEK_TEST sample of Z gets the class j + 1 of its largest score (features . column j + bias;
 * the smaller class on ties) as label and vekSigm of that score as weight; other samples are left
 * alone. Stops with "The Classifier was trained with a different number of features." when
 * nfeats differ. Parallel. */
VEK_API void vekLogRegClassify(vekLogReg *logreg, vekDataSet *Z);
/* Frees the coefficients and the model; *logreg becomes null; null does nothing. */
VEK_API void vekDestroyLogReg(vekLogReg **logreg);
/* A zip archive (pathname must end in ".zip") of info.txt, "%d %d %f\n" with nclasses, nfeats and
 * reserved, and coef.bin, the coefficients in the raw matrix form (int32 ncols, int32 nrows,
 * float32 rows). A model without coefficients, or whose coefficients are not (nfeats + 1) x
 * nclasses, is refused. */
VEK_API void vekWriteLogReg(const vekLogReg *logreg, const char *pathname);
/* A new model from such an archive (any name); coef.bin must hold (nfeats + 1) x nclasses values
 * for the nclasses >= 1 and nfeats >= 0 of info.txt. Stops with "Info file not found", "Error when
 * reading info file", "Coef file not found" or a message naming the file. */
VEK_API vekLogReg *vekReadLogReg(const char *pathname);

/* ---- Image classification by OPF ----
 * A pixel classifier: seeds (voxel index and label) of an image train supervised OPF on the seeds'
 * colours (three LAB bands for a colour image, one grey band otherwise), optionally after a
 * Gaussian smoothing of standard deviation smooth_factor times the image's maximum (radius 1.5, a
 * disk for 2-D images, a sphere for 3-D; none when that is not positive); then every voxel is
 * classified. Use the same smooth_factor for training and classification. */

/* A new graph trained on the seeds: one sample per seed (labels 1 and 2 as given, label 0 made 1
 * with the others shifted up), at most 500 of them kept as training samples and the outliers among
 * them dropped (vekSelectSupTrainSamplesWithNoOutliers). The graph's data set Z is made here and the
 * graph does not own it: the caller takes graph->Z, destroys the graph, then that data set. Stops with
 * "Training Image is NULL", "Training Marker Set is NULL" and, when the kept seeds do not hold every
 * class or hold a single class, "Seeds do not represent a valid training set". */
VEK_API vekCplGraph *vekTrainImageClassifierByOPF(const vekImage *img, const vekLabeledSet *seeds, float smooth_factor);
/* A new data set of one sample per voxel (the bands above, all VEK_TEST, a copy of the band image
 * as reference data). */
VEK_API vekDataSet *vekBuildTestImageDataSet(const vekImage *img, float smooth_factor);
/* A new label image: each voxel's class minus 1 under the graph (vekClassifyWithCertaintyValues).
 * With fuzzy_map not null, *fuzzy_map receives a new image of the certainties scaled to 0..max_val.
 * Stops with "Testing Image is NULL" (reported as vekClassifyImage). Parallel. */
VEK_API vekImage *vekClassifyImageByOPF(const vekImage *img, const vekCplGraph *graph, float smooth_factor, int max_val,
                                        vekImage **fuzzy_map);

/* ---- Decision-boundary images of a trained generic classifier ----
 * Synthetic points on segments between samples of Z, labelled by the classifier (marked VEK_TEST
 * first) and painted with the colour of their label in a random colour table of nclasses + 1
 * entries (which reseeds the process's generator from the clock); labels outside 0..nclasses are
 * painted black. */

/* Row f (of nfeats rows) shows the 257 points from the first sample of least feature f to the first
 * of greatest feature f, in RGB. Prints the warning "The color table scheme was altered. Check if
 * this function keeps working. Afterwards, remove this warning." on every call, writes the image
 * to "a.ppm" and the colour table (20 x 200) to "b.ppm" in the working directory, and returns a new
 * image; null when Z is null or has no samples. */
VEK_API vekImage *vekEstimateClassifierBoundariesDecision(const vekDataSet *Z, vekGenericClassifier *classifier);
/* A new (5 nfeats + 1) x (10 nfeats) image of a grid spanned by those segments: row 10 f runs from
 * the least to the greatest sample of feature f, and the rows between two such anchor rows blend
 * them (the last band into row 0); the colour table's components are written as they are. Null
 * when Z is null or has no samples; writes no file. */
VEK_API vekImage *vekEstimateClassifierBoundariesDecision2(const vekDataSet *Z, vekGenericClassifier *classifier);

VEK_END_DECLS

#endif
