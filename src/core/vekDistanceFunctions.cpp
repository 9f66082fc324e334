/*
 * Rescales feature vectors in place and measures how far apart two float arrays of n values are.
 * The pairwise distances, apart from the earth mover's one, share a summing template that takes
 * the per-element operation and the accumulator type. The L1 and L2 norms accumulate in double,
 * while the squared, Euclidean and signed Manhattan distances accumulate in float.
 */
#include "vekDistanceFunctions.h"

#include <cfloat>
#include <cmath>

#include "vekCommon.h"

namespace {

// Sum over i of op(a[i] - b[i]), each difference in float, accumulated in Acc.
template <typename Acc, typename Index, typename Op>
Acc sumOfDifferences(const float *a, const float *b, Index n, Op op) {
    Acc sum = 0;
    for (Index i = 0; i < n; i++) sum += op(a[i] - b[i]);
    return sum;
}

double l1Sum(const float *a, const float *b, long n) {
    return sumOfDifferences<double>(a, b, n, [](float d) { return static_cast<double>(std::fabs(d)); });
}

double l2Sum(const float *a, const float *b, long n) {
    // The left operand is widened first, so the square is formed in double; the difference itself
    // was already rounded to float.
    return sumOfDifferences<double>(a, b, n, [](float d) { return static_cast<double>(d) * d; });
}

} // namespace

extern "C" {

void vekUnitNorm(float *feats, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += feats[i] * feats[i];
    const float norm = std::sqrt(sum);
    // Vectors with a norm of 0.001 or less stay unchanged, which avoids dividing by zero; {3, 4}
    // has norm 5 and becomes {0.6, 0.8}.
    if (norm > 0.001f) {
        for (int i = 0; i < n; i++) feats[i] /= norm;
    }
}

void vekNormalizeFeatures(float *feats, int n) {
    const float maxval = vekMaxValFloatArray(feats, n);
    for (int i = 0; i < n; i++) feats[i] /= maxval;
}

void vekStandardizeFeatures(float *feats, int n) {
    const float mean = vekMean(feats, n);
    const float deviation = vekStd(feats, n);
    for (int i = 0; i < n; i++) feats[i] = (feats[i] - mean) / deviation;
}

float vekSquaredFeatDistance(const float *a, const float *b, int n) {
    return sumOfDifferences<float>(a, b, n, [](float d) { return d * d; });
}

float vekFeatDistance(const float *a, const float *b, int n) { return std::sqrt(vekSquaredFeatDistance(a, b, n)); }

float vekSignedManhattanDistance(const float *a, const float *b, int n) {
    // The arrays are passed swapped, so this sums b[i] - a[i] and opposite signs cancel: a = {1,
    // 2}, b = {4, 1} gives 3 - 1 = 2.
    return sumOfDifferences<float>(b, a, n, [](float d) { return d; });
}

double vekComputeL1Norm(const float *a, const float *b, long n, struct vekArgumentList *) { return l1Sum(a, b, n); }

double vekComputeNormalizedL1Norm(const float *a, const float *b, long n, struct vekArgumentList *) {
    // The small term keeps the divisor nonzero, so n = 0 yields 0.
    return l1Sum(a, b, n) / (static_cast<double>(n) + 1e-6);
}

double vekComputeL2Norm(const float *a, const float *b, long n, struct vekArgumentList *) {
    return std::sqrt(l2Sum(a, b, n));
}

double vekComputeNormalizedL2Norm(const float *a, const float *b, long n, struct vekArgumentList *) {
    return std::sqrt(l2Sum(a, b, n) / (static_cast<double>(n) + 1e-6));
}

float vekEarthMoversDistance(const float *h1, const float *h2, long n) {
    // The mass still to move past bin i is the cumulative difference; moving it one bin costs its
    // size whichever way it flows, hence the absolute value.
    float carried = 0.0f;
    float cost = 0.0f;
    for (long i = 0; i < n; i++) {
        // For h1 = {1, 0, 0} and h2 = {0, 0, 1}, carried runs 1, 1, 0 and the cost is 2.
        carried += h1[i] - h2[i];
        cost += std::fabs(carried);
    }
    return cost;
}

} // extern "C"
