/* K-means and k-medoids on the samples of a data set under the squared Euclidean distance, with
 * the two measures of the k-means family.
 *
 * None of these uses the data set's own distance function or its feature weights. Sums are taken
 * in single precision in index order (features) and sample order (totals and means), so results
 * are the same on every run and thread count. Random seeds are drawn from the process's generator
 * (vekRandomInteger, vekRandomNormalFloat) on the calling thread, which is never reseeded here: after
 * vekRandomSeed(s) a run repeats. Errors are fatal (vekError) and name the reporting function. */
#ifndef VEK_KMEANS_H
#define VEK_KMEANS_H

#include "vekDataSet.h"
#include "vekDefs.h"

VEK_BEGIN_DECLS

/* ---- Measures ---- */

/* The sum of (a_i - b_i)^2 over i = 0..n-1 in index order, in single precision (no root); 0 when
 * n <= 0. */
VEK_API float vekDistanceKmeans(const float *a, const float *b, int n);
/* The sum of a_i b_i over i = 0..n-1 in index order (a similarity: larger is closer); 0 when
 * n <= 0. */
VEK_API float vekDistanceSphericalKmeans(const float *a, const float *b, int n);

/* ---- K-means on a data set ---- */

/* Partitions all samples of Z into at most k groups by k-means (or, with kmedoids, k-medoids)
 * under vekDistanceKmeans. Writes every sample's group (1..ngroups), Z's ngroups, and adds
 * VEK_PROTOTYPE | VEK_CENTROID to one representative per group (bits of earlier runs stay); label,
 * truelabel and the features are not changed.
 *
 * Seeds: with grid_sampling and a multiband image as reference data, vekGridSampling over the
 * image's whole domain picks voxels and every sample (in data-set order) whose id is such a voxel
 * becomes a seed, k becoming their number; otherwise k distinct samples are drawn from the process's
 * generator (each taken on the sixth draw that hits it). Each pass assigns every sample to the
 * nearest centroid (the lower cluster on equal distances) and stops when the total distance changes
 * by less than tolerance; otherwise the clusters' means (or the members nearest them, for
 * k-medoids) become the centroids, empty clusters being removed (the highest cluster takes the
 * empty one's number). At most max_iterations updates run; below 1 none does and every sample gets
 * group 1. Groups and representatives describe the last update: in k-means mode the representative
 * is the member nearest the final mean (the first in sample order on ties), in k-medoids mode the
 * final medoid. With k equal to nsamples, sample i gets group i + 1, ngroups = nsamples and nothing
 * else happens. verbose prints "iter nb: %d" before every assignment. The assignment runs in
 * parallel over samples without a distance matrix.
 * "The desired number of clusters can't be greather than the number of samples of the dataset" when
 * k > nsamples; k < 1 and a sample id outside the reference image are refused. */
VEK_API void vekClusterDataSetByKMeans(vekDataSet *Z, int k, int max_iterations, bool kmedoids, bool grid_sampling,
                                       bool verbose, float tolerance);

/* ---- K-means with a centroid data set ----
 *
 * The centroids are a data set C of their own (sample c's feat is centroid c) with the data's
 * nfeats (different lengths are refused). A distance table holds n x k floats, row-major, entry
 * (i, c) the distance from sample i of Z to centroid c; an assignment holds one centroid index
 * 0..k-1 per sample (-1 for unassigned where allowed); other values are refused. */

/* A new data set (vekDestroyDataSet) of k copies (vekCopySample, features copied) of distinct
 * random samples of Z, each taken on the 101st draw that hits it. k < 1 is refused; k > nsamples
 * stops with "Number of samples (%d) smaller than the number of required centroids (%d)". */
VEK_API vekDataSet *vekKmeansInitCentroidsFromSamples(const vekDataSet *Z, int k);
/* A new data set (vekDestroyDataSet) of k vectors of Z's nfeats drawn from vekRandomNormalFloat(0,
 * 1) feature by feature (for each feature, over the centroids in order); a vector longer than 1 is
 * scaled to unit length. */
VEK_API vekDataSet *vekKmeansInitCentroidsRandomNormal(const vekDataSet *Z, int k);
/* Fills the table with vekDistanceKmeans between every sample and every centroid. Parallel. */
VEK_API void vekCalcAllDistances(const vekDataSet *Z, const vekDataSet *C, float *dist);
/* Each sample's assignment becomes the column of its row's smallest distance, the highest column
 * on equal distances. Parallel. */
VEK_API void vekChooseAllClustersFromDistances(const vekDataSet *Z, const vekDataSet *C, const float *dist,
                                               int *assignment);
/* The single-precision sum, in sample order, of vekDistanceKmeans from every assigned sample to its
 * centroid (samples assigned -1 are skipped). */
VEK_API float vekCalcTotalDistance(const vekDataSet *Z, const vekDataSet *C, const int *assignment);
/* Centroid c becomes the mean of its members (sums in sample order), or with medoid the member
 * nearest that mean (the first on ties). False, with every centroid zero, when a centroid has no
 * member. */
VEK_API bool vekCalcClusterCentroids(int medoid, const vekDataSet *Z, vekDataSet *C, const int *assignment);
/* The same with the old centroid counted as one more member (the members added onto it, divided by
 * their number + 1); prints "------- vekCalcClusterCentroids2" first; false leaves C unchanged. */
VEK_API bool vekCalcClusterCentroids2(int medoid, const vekDataSet *Z, vekDataSet *C, const int *assignment);
/* counts[c] (C's nsamples entries) = the number of samples assigned to c. */
VEK_API void vekGetClusterMemberCount(const vekDataSet *Z, const vekDataSet *C, const int *assignment, int *counts);
/* Prints "  Final clusters " and per centroid its member count, its first two features (those that
 * exist) and its Euclidean length. */
VEK_API void vekClusterDiag(const vekDataSet *Z, const vekDataSet *C, const int *assignment);
/* Copies n entries of src to dst. */
VEK_API void copy_assignment_array(int n, const int *src, int *dst);
/* The number of positions among n where a and b differ. */
VEK_API int assignment_change_count(int n, const int *a, const int *b);
/* Refines *C by k-means (or k-medoids with medoid) over an n x k distance table: assignment to the
 * nearest centroid (the highest on ties), centroid update, and a stop when the total distance
 * improves by less than min_improvement (the previous assignment and its centroids are then kept),
 * when no assignment changes or after max_iterations passes. When a centroid loses every member,
 * *C is replaced by vekKmeansInitCentroidsFromSamples; after max_iterations + 1 such failures in a
 * row k shrinks to floor(0.9 k + 0.5) (k - 1 where that leaves k; never below 1), printing
 * "reducing k: %d". Prints "Iteration: %d with error: %f" per pass. Writes label (assignment + 1) and
 * Z's ngroups (the final k). With as many centroids as samples the centroids become copies of the
 * samples and nothing else changes. "Number of samples (%d) smaller than the number of required
 * centroids (%d)", "Error allocating dist arrays"; reported as vekKmeansRun. */
VEK_API void vekKmeansRun(int medoid, vekDataSet *Z, vekDataSet **C, int max_iterations, float min_improvement);
/* Plain k-means on *C in place: stops when the mean distance per sample changes by less than
 * min_improvement or after max_iterations updates; each member adds its features divided by its
 * centroid's count, a centroid without members becomes zero. Writes label and group as the
 * 0-based assignment and ngroups = k. */
VEK_API void vekSimpleKmeansRun(vekDataSet *Z, vekDataSet **C, int max_iterations, float min_improvement);
/* Spherical k-means: *C is replaced by its unit-norm copy (vekUnitNormDataSet), then for `iterations`
 * passes every sample joins the centroid of largest absolute dot product (the lower on ties) and adds
 * its features times that (signed) product to the centroid's accumulator; a centroid without members
 * is redrawn from vekRandomNormalFloat(0, 1); the accumulators, normalised, replace *C. Writes label
 * (assignment + 1; 1 with no pass) and ngroups. n = k and n < k as vekKmeansRun. Parallel over
 * samples. */
VEK_API void vekSphericalKmeansRun(vekDataSet *Z, vekDataSet **C, int iterations);

/* ---- Nearest samples from centroids ----
 *
 * Zorig holds the source samples, Zclust the same samples (same count and order) as clustered,
 * possibly in another feature space, with each sample's cluster + 1 as label (as the runs above
 * write it), and Zcent the centroids in Zclust's space. The new data set holds copies of Zorig's
 * samples (truelabel, label, id, weight, status and Zorig's nfeats features; the other fields those
 * of a new sample, group 0). With include_centroids ("--> Including Centroids" is printed) the
 * centroids enter too: mapped back through Zclust's PCA when it has one (Zclust's samples are then
 * marked VEK_TRAIN; "--> Applying the PCA Inverse Transformation in Centroids"), else copied; they
 * must then have Zorig's nfeats. Labels outside 1..(Zcent's nsamples) are refused.
 * "Incompatible Original and Clustered Dataset: num of samples is different (%d - %d)",
 * "Incompatible Clustered and Centroid Dataset: num of feats is different (%d - %d)". */

/* A new data set (vekDestroyDataSet) of k blocks of m samples (k = Zcent's nsamples), nclasses 1:
 * block c holds the m members of cluster c nearest its centroid (vekDistanceKmeans), nearest first
 * (data-set order on equal distances); with include_centroids the centroid replaces the last
 * sample of its block. "Invalid Number of Classes from the Original Dataset... Zorig->nclasses must
 * be 1", "Cluster %d doesn't have m = %d samples --- %d/%d"; m < 1 is refused. */
VEK_API vekDataSet *vekNearestSamplesFromCentroids(const vekDataSet *Zorig, vekDataSet *Zclust, const vekDataSet *Zcent,
                                                   int m, bool include_centroids);
/* A new data set (vekDestroyDataSet) of every sample of Zorig (after the k centroids, with
 * include_centroids), the clusters interleaved: the nearest member of every cluster, then the
 * second nearest of every cluster, and so on. kmeans_type "kmeans" ranks by vekDistanceKmeans
 * (increasing), "spherical" by vekDistanceSphericalKmeans (decreasing), both with vekFQuickSort;
 * another text is refused. Prints "Cluster: %d - %d samples" per cluster. */
VEK_API vekDataSet *vekBuildDataSetAsNearestSamplesFromCentroids(const vekDataSet *Zorig, vekDataSet *Zclust,
                                                                 const vekDataSet *Zcent, bool include_centroids,
                                                                 const char *kmeans_type);

VEK_END_DECLS

#endif
