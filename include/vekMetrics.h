/* Vector statistics over plain buffers, similarity between vectors and distributions, and the
 * measures that score a classification.
 *
 * Buffers are passed with their length; inputs are never modified. Results are single-precision
 * floats accumulated in single precision in index order unless a comment says otherwise. The data-set
 * measures change nothing in the data set; classes are numbered 1..nclasses and class 1 is the
 * positive class of the two-class measures. Errors are fatal (vekError) and name the reporting
 * function. */
#ifndef VEK_METRICS_H
#define VEK_METRICS_H

#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Sums, extrema and medians ---- */

/* The sum of the n values, added in index order (doubles in double precision); 0 for n <= 0 (the
 * array is not read then). */
VEK_API double vekSumDoubleArray(const double *array, int n);
VEK_API float vekSumFloatArray(const float *array, int n);
/* The same for ints, wrapping around on overflow. */
VEK_API int vekSumIntArray(const int *array, int n);
/* Position of the first largest (smallest) value: a value replaces the best only when strictly
 * greater (smaller). 0 for n < 2. */
VEK_API int vekMaxIndexFloatArray(const float *array, int n);
VEK_API int vekMinIndexFloatArray(const float *array, int n);
/* The largest (smallest) value, from the first one on. n <= 0 is fatal. */
VEK_API float vekMaxFloatArray(const float *array, int n);
VEK_API float vekMinFloatArray(const float *array, int n);
/* The median of a sorted copy: the middle value for odd n; for even n the two middle values
 * averaged in single precision, rounded to the nearest int with halves away from zero (2 and 3
 * give 3, -3 and -2 give -3). n <= 0 is fatal. */
VEK_API int vekMedianIntArray(const int *array, int n);
/* The middle value, or for even n the mean (a + b) x 0.5 of the two middle ones. n <= 0 is fatal. */
VEK_API float vekMedianFloatArray(const float *array, int n);
/* Walking the values in increasing order (equal values in input order), adds each one's weight
 * divided by the sum of the weights to a running float share and returns the first value at which
 * the share reaches 0.5 (the largest value when rounding keeps it below). n <= 0 and weights whose
 * sum is not positive and finite are fatal. */
VEK_API float vekWeightedMedianFloatArray(const float *array, int n, const float *weights);

/* ---- Means and variances ---- */

/* The float sum divided by n in double precision; n = 0 gives NaN. */
VEK_API float vekMeanFloatArray(const float *array, int n);
/* Sum of value x weight / W over the values in order, W the float sum of the weights, each term
 * divided before it is added; 0 for n <= 0. */
VEK_API float vekWeightedMeanFloatArray(const float *array, int n, const float *weights);
/* The mean of the values that are not 0 (NaN counts as nonzero); 0 when there is none. */
VEK_API float vekMeanFloatArrayDiffZero(const float *array, int n);
/* Population variance: each (value - mean) formed in float, squared in double and added to a float
 * running sum, which is divided by n in double. */
VEK_API float vekVarianceFloatArray(const float *array, int n);
/* The square root of vekVarianceFloatArray. */
VEK_API float vekStddevFloatArray(const float *array, int n);
/* Multiplies every value by factor in place. */
VEK_API void vekMultScalarFloatArray(float *array, int n, float factor);

/* ---- Comparisons ---- */

/* True when the n pairs are exactly equal (a NaN never is); true for n < 1. */
VEK_API bool vekCompareFloatArrays(const float *a, const float *b, int n);
VEK_API bool vekCompareIntArrays(const int *a, const int *b, int n);

/* ---- Similarity ---- */

/* 0.5 - 0.5 (a . b), the final step in double: in [0, 1] for unit vectors; 0.5 for n <= 0. */
VEK_API float vekCosineDistance(const float *a, const float *b, int n);
/* 0.5 - 0.5 (a . b) / ((|a| + 0.01)(|b| + 0.01)), for vectors of any length; 0.5 for n <= 0. */
VEK_API float vekCosineDistance2(const float *a, const float *b, int n);
/* Pearson correlation vekCov(a, b) / sqrt(vekVar(a) vekVar(b)); a constant vector gives NaN or an
 * infinity. */
VEK_API float vekCorrCoef(const float *a, const float *b, int n);
/* 1 - |vekCorrCoef(a, b)|, formed in double. */
VEK_API float vekCorrCoefDist(const float *a, const float *b, int n);
/* Maximal information compression index: with s = vekVar(a) + vekVar(b) and r the correlation,
 * s - sqrt(s^2 - 4 vekVar(a) vekVar(b) (1 - r^2)), twice the smallest eigenvalue of the two
 * variables' covariance matrix. */
VEK_API float vekMICI(const float *a, const float *b, int n);

/* Score kinds of vekBestSampleScoreSum. */
#define VEK_SIMILARITY_FUNCTION 0
#define VEK_DISTANCE_FUNCTION 1

/* The row of M whose sum (in double) is the largest (VEK_SIMILARITY_FUNCTION, starting from 0) or
 * the smallest (VEK_DISTANCE_FUNCTION, starting from the largest double); only a strictly better
 * sum wins, so -1 when no row beats the start. Prints "aux = %f\n" and "best_score = %f\n" per row
 * and "* best_score = %f\n" at the end; stores the best score through best_score unless it is
 * null. Rows are summed in parallel in fixed blocks added in block order. */
VEK_API int vekBestSampleScoreSum(const vekMatrix *M, int type, double *best_score);
/* Kullback-Leibler divergence sum P_i (ln P_i - ln Q_i) over P_i > 0 of the two distributions
 * scaled to sum 1 (terms in double, added in float in fixed blocks in block order, in parallel).
 * Sizes that differ are fatal. A Q_i of 0 where P_i > 0 gives infinity. */
VEK_API float vekKullbackLeiblerDivergence(const vekFloatArray *P, const vekFloatArray *Q);
/* d^T M d in double, d the band values of voxel p minus those of voxel q (differences in float), M
 * an m x m matrix (element (k, i) at position k m + i), m the number of bands: the squared
 * Mahalanobis distance when M is an inverse covariance. */
VEK_API double vekMImageMahalanobis(const vekMImage *mimg, const vekMatrix *M, int p, int q);
/* The same with M as m x m row-major doubles. */
VEK_API double vekMImageMahalanobisDouble(const vekMImage *mimg, const double *M, int p, int q);

/* ---- Two-class counts ---- */

/* The counts of a two-class decision. */
typedef struct vekErrorClassification {
    int tp;
    int fp;
    int fn;
    int tn;
} vekErrorClassification;

/* Rates from the counts: integer sums converted to float and divided; 1 when a denominator is
 * <= 0. */
VEK_API float vekTruePositiveRateGivenErrors(const vekErrorClassification *cm); /* tp / (tp + fn) */
VEK_API float vekFalsePositiveRateGivenErrors(const vekErrorClassification *cm); /* fp / (fp + tn) */
VEK_API float vekPrecisionGivenErrors(const vekErrorClassification *cm);         /* tp / (tp + fp) */
VEK_API float vekRecallGivenErrors(const vekErrorClassification *cm);            /* tp / (tp + fn) */
VEK_API float vekAccuracyGivenErrors(const vekErrorClassification *cm);          /* (tp + tn) / all */
/* True positive rate / false positive rate; 1 when the latter is below 1e-7. */
VEK_API float vekProbabilityRatioGivenErrors(const vekErrorClassification *cm);
/* (tp tn) / (fp fn) with float products; 1 when fp <= 0 and fn <= 0, 0 when only one of them is. */
VEK_API float vekOddsRatioGivenErrors(const vekErrorClassification *cm);
/* 2 P R / (P + R) of the precision and recall above; 0 when P + R is below 1e-7. */
VEK_API float vekFScoreGivenErrors(const vekErrorClassification *cm);

/* The counts of a data set of two classes (nclasses 2, else "It is not a Binary Dataset" reported
 * by vekComputeConfusionMatrix) over all samples: class 1 gives tp or fn, class 2 tn or fp, by
 * whether the label equals the true label. Prints "TP: %d/%d, FN: %d/%d" and
 * "TN: %d/%d, FP: %d/%d" without line breaks. */
VEK_API vekErrorClassification vekMeasureErrorClassification(const vekDataSet *Z);
/* 1 - (e1 + e2) / 2 with e1 = fp / (fp + tn) and e2 = fn / (tp + fn); prints the counts, e1, e2
 * and the result between lines of asterisks. */
VEK_API float vekWeightedAccuracyBinaryClasses(vekErrorClassification cm);
/* Matthews correlation (tn tp - fp fn) / sqrt((tp + fp)(tp + fn)(fp + tn)(tn + fn)): the products
 * of the numerator exact (64-bit) and subtracted as floats, the factors multiplied as floats, the
 * root and division in double. A zero factor gives an infinity or NaN. */
VEK_API float vekMeasureMCC(vekErrorClassification cm);
/* Over all samples: false accepts (true label 2, another label) per true label 2 and false
 * rejects (true label 1, another label) per true label 1, stored through far and frr and printed. */
VEK_API void vekMeasureFarFrr(const vekDataSet *Z, float *far, float *frr);
/* (FAR + FRR) / 2 with FAR the share of impostor scores >= threshold and FRR the share of genuine
 * scores < threshold (0 for an empty array); prints both. */
VEK_API float vekMeasureERR(const float *impostor, int n_impostor, const float *genuine, int n_genuine,
                            float threshold);

/* ---- Data-set accuracies ----
 * Samples counted: VEK_TEST ones for vekTruePositives, vekNormAccuracy, vekFscore,
 * vekFscoreMulticlass and vekCohenKappaScore; those without VEK_TRAIN for vekSkewedTruePositives,
 * vekClassifAccuracy and vekOPFAccuracy. A counted sample whose true label (or, where the measure
 * indexes a table by it, label) lies outside 1..nclasses is fatal. Empty denominators are not
 * guarded: the result is then an infinity or NaN unless a line says otherwise. */

/* The share of counted samples whose label equals their true label. */
VEK_API float vekTruePositives(const vekDataSet *Z);
/* Sum over classes of (h_c / n_c) w_c / sum of w_c, w_c = 1 - n_c / N: rarer classes weigh more. */
VEK_API float vekSkewedTruePositives(const vekDataSet *Z);
/* The mean over all nclasses of the per-class hit rates (0 for a class without counted samples). */
VEK_API float vekNormAccuracy(const vekDataSet *Z);
/* 1 - the larger of the mean false-negative rate and the mean false-positive rate over all classes:
 * fn_c / N_c and fp_c / (N - N_c), each left as its count when its denominator is 0. */
VEK_API float vekClassifAccuracy(const vekDataSet *Z);
/* 1 - sum (fp rate + fn rate) / (2 x classes present), over the classes with counted samples; with
 * print, "Class %d acc: %f\n" per class. NaN when no class is present. */
VEK_API float vekOPFAccuracy(const vekDataSet *Z, bool print);
/* A new array of nclasses + 1 values: entry c the confusion matrix's diagonal entry of class c over
 * the number of samples of true class c without VEK_TRAIN; entry 0 is 0. */
VEK_API vekFloatArray *vekTruePositivesByClass(const vekDataSet *Z);
/* F-score of class p (1 or 2) of a data set of two classes ("This dataset does not have 2 classes"),
 * printing its counts, per-class hit rates, recall and precision. */
VEK_API float vekFscore(const vekDataSet *Z, int p);
/* The mean over all nclasses of the per-class F-scores from the confusion matrix. */
VEK_API float vekFscoreMulticlass(const vekDataSet *Z);
/* Cohen's kappa (p_o - p_e) / (1 - p_e + 1e-7) of the confusion matrix normalised by (its sum +
 * 1e-7). The unnormalised matrix is also left as the NumPy file "confusion.csv" in the working
 * directory, written to a temporary file beside it and renamed over it; a failure to write it is a
 * warning and the score is still returned. */
VEK_API float vekCohenKappaScore(const vekDataSet *Z);
/* The measure named "fscore" (vekFscore(Z, 1) for two classes, else vekFscoreMulticlass),
 * "true_positives", "kappa", "skewed_true_positives", "normalized_accuracy", "weighted_accuracy"
 * (vekClassifAccuracy) or "opf_accuracy" (without printing); 0 for any other name. */
VEK_API float vekComputeMetricInDataSetByName(const vekDataSet *Z, const char *name);

VEK_END_DECLS

#endif
