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

VEK_END_DECLS

#endif
