/* K-means over dynamic sets and k-medoids over a table of pairwise distances, on the samples of a
 * data set.
 *
 * Both clusterers write each sample's group (1..k), set the data set's ngroups and mark one
 * VEK_PROTOTYPE sample per cluster (the mark is first cleared from every sample); nothing else of
 * the data set changes. Distances are computed by a caller-chosen function of the shape of
 * vekEuclideanDistance; null means vekEuclideanDistance. The function must be pure: k-medoids calls
 * it from several threads. Results do not depend on the thread count. Errors are fatal (vekError). */
#ifndef VEK_KMEANS_V2_H
#define VEK_KMEANS_V2_H

#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekDynamicTrees.h"

VEK_BEGIN_DECLS

/* A distance between two feature vectors of length n. */
typedef float (*vekVectorDistanceFun)(const float *f1, const float *f2, int n);

/* The positions one centroid took during a k-means run. */
typedef struct vekCentroidHistory {
    int group;        /* the cluster number, 1..k */
    int n;            /* number of stored positions */
    float *centroid;  /* the final centroid (nfeats values), set when the run ends */
    float **history;  /* n positions (nfeats values each), in order, the initial seed first */
} vekCentroidHistory;

/* What vekKMeans records when given a history. The caller provides the record; vekKMeans allocates
 * cluster (k pointers, each a malloc'ed vekCentroidHistory), every history array and vector and
 * every centroid with malloc, and the caller owns them afterwards: free each history[i], history,
 * centroid and the record of every cluster, then cluster. A record that already holds arrays is
 * overwritten, not released. */
typedef struct vekKMeansHistory {
    int k;                         /* number of clusters */
    int niters;                    /* assignment passes completed */
    int nfeats;                    /* length of every stored vector */
    vekCentroidHistory **cluster;  /* k records */
} vekKMeansHistory;

/* K-means from k seeds (sample indices in [0, nsamples), or null for k distinct random samples
 * drawn with vekRandomIntegers): up to max_iterations passes, stopping before a pass when no
 * centroid moved by more than tol (the first test compares the seeds with the zero vector). A pass
 * assigns every sample, in order, to its nearest centroid (the first on equal distances; in the
 * first pass each seed also enters its own cluster's set before the assignment) and moves each
 * centroid to the mean of its set. Groups come from the last pass; the member of each last set
 * nearest its mean is marked VEK_PROTOTYPE. When no pass runs every sample is put in group 1 and
 * the seeds are marked. history may be null. "Dataset is NULL", "Dataset is empty", "Number of
 * clusters is greater than number of samples", "Tolerance must be greater than zero"; k below 1
 * and seeds outside [0, nsamples) are refused. The assignment runs in parallel. */
VEK_API void vekKMeans(vekDataSet *Z, int k, int max_iterations, const int *seeds, vekKMeansHistory *history,
                       vekVectorDistanceFun distance, float tol);
/* K-medoids from the k most central samples (by the sum of their normalised distances): up to
 * max_iterations passes of assignment to the nearest medoid (the first on ties) and medoid update
 * (the member with the least sum of distances to its cluster; the highest sample index on ties; an
 * empty cluster keeps its medoid), stopping when a pass's total cost equals the previous one. With
 * max_iterations <= 0 no group is written and the initial medoids are marked. The n x n distance
 * table (4 n^2 bytes) is computed in parallel; "Cannot allocate memory space" when it cannot be
 * had. Messages as vekKMeans (but no tolerance). */
VEK_API void vekKMedoids(vekDataSet *Z, int k, int max_iterations, vekVectorDistanceFun distance);

/* Appends sample s (in [0, nsamples)) to S and moves S's mean towards its features
 * (vekInsertDynamicSet). */
VEK_API void vekInsertSampleDynamicSet(const vekDataSet *Z, vekDynamicSet *S, int s);
/* False at the first c in 0..ngroups-1 with distance(current[c], previous[c], nfeats) > tol, true
 * otherwise (also when ngroups < 1). */
VEK_API bool vekCentroidsConverged(const vekDataSet *Z, float *const *current, float *const *previous,
                                   vekVectorDistanceFun distance, float tol);
/* Clears VEK_PROTOTYPE from every sample, then marks, for each of the ngroups sets, the member
 * nearest (strictly, so the first in insertion order on ties) to the set's mean narrowed to float. An
 * empty (or null) set marks nothing. */
VEK_API void vekSetDataSetPrototypeStatus(vekDataSet *Z, vekDynamicSet *const *sets, vekVectorDistanceFun distance);
/* Appends a copy of the n values of vec to h's positions and adds one to h->n. */
VEK_API void vekInsertCentroidHistory(vekCentroidHistory *h, const float *vec, int n);
/* A new int buffer (free()) of ngroups entries: for each group, the index of the last sample of the
 * group marked VEK_PROTOTYPE, 0 when there is none. "Dataset is NULL", "Number of groups equal to
 * 0"; a prototype whose group lies outside 1..ngroups is refused. Reported as vekKMeans. */
VEK_API int *vekGetDataSetPrototypes(const vekDataSet *Z);

VEK_END_DECLS

#endif
