/* Feature-vector normalisation and distances between two float vectors of the same length.
 *
 * The normalisations change the caller's vector in place; the distances read both vectors and
 * change neither. The L1/L2 norm functions have the shape of the classifiers' pluggable distance
 * (two vectors, their length and an argument list), so they can be installed as one; they ignore
 * the argument list, which may be null. */
#ifndef VEK_DISTANCE_FUNCTIONS_H
#define VEK_DISTANCE_FUNCTIONS_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

struct vekArgumentList;

/* Divides every element by the Euclidean norm when the norm exceeds 0.001; otherwise leaves the
 * vector unchanged. */
VEK_API void vekUnitNorm(float *feats, int n);

/* Divides every element by the largest one (a largest element of 0 gives infinities or NaN). */
VEK_API void vekNormalizeFeatures(float *feats, int n);

/* Subtracts the mean and divides by the population deviation (a constant vector gives NaN). */
VEK_API void vekStandardizeFeatures(float *feats, int n);

/* Sum of (a - b)^2, and its square root; 0 for n <= 0. */
VEK_API float vekSquaredFeatDistance(const float *a, const float *b, int n);
VEK_API float vekFeatDistance(const float *a, const float *b, int n);

/* Sum of (b - a), signed. */
VEK_API float vekSignedManhattanDistance(const float *a, const float *b, int n);

/* Sum of |a - b| (each difference in float, the sum in double), and that sum / (n + 1e-6). */
VEK_API double vekComputeL1Norm(const float *a, const float *b, long n, struct vekArgumentList *args);
VEK_API double vekComputeNormalizedL1Norm(const float *a, const float *b, long n, struct vekArgumentList *args);

/* Square root of the sum of (a - b)^2 (the sum in double), and of that sum / (n + 1e-6). */
VEK_API double vekComputeL2Norm(const float *a, const float *b, long n, struct vekArgumentList *args);
VEK_API double vekComputeNormalizedL2Norm(const float *a, const float *b, long n, struct vekArgumentList *args);

/* Earth mover's distance between two 1-D histograms of n bins: the sum of the absolute
 * cumulative differences, so it is symmetric and never negative. */
VEK_API float vekEarthMoversDistance(const float *h1, const float *h2, long n);

VEK_END_DECLS

#endif
