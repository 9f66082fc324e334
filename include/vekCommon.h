/* Common numerics and small text helpers: the process-wide random generator, wall-clock timers,
 * integer functions, descriptive and running statistics, probability densities, extrema and
 * search in plain arrays, 3-D vectors and planar voxel geometry, a host summary line, array
 * printers and the token/value text lines of the library's network files.
 *
 * Everything works on plain arrays passed with their lengths. Results are returned by value or as
 * new buffers that the caller owns and releases with free() (or the named destroy function).
 * Fatal conditions end the process through vekError (include/vekDialog.h). */
#ifndef VEK_COMMON_H
#define VEK_COMMON_H

#include <stdio.h>

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---------------------------------------------------------------------------------------------
 * Host, integers and powers
 * ------------------------------------------------------------------------------------------- */

/* Prints "CPU: <model>. <k> cores available. <g>GB memory available" and a blank line; when the
 * processor model cannot be found, "CPU: Could not retrive info." and a blank line. */
VEK_API void vekPlatformInfo(void);

/* True when n is prime. A negative n is fatal. */
VEK_API bool vekIsPrime(long n);

/* a mod n made non-negative for a positive n: the truncated remainder, plus n when it is negative.
 * The bucket queue files its values with it. n == 0 is fatal. */
VEK_API int vekSafeMod(int a, int n);

/* base^exponent: repeated squaring for exponents 1 to 10, pow() otherwise; exponent 0 gives 1. */
VEK_API double vekFastPow(double base, unsigned int exponent);

/* Logarithm of x in the given base: ln x / ln base. */
VEK_API double vekLog(double x, double base);

/* n! as a long double; 1 for n <= 0; -1 when the product would exceed the largest long double. */
VEK_API long double vekFactorial(int n);

/* The largest n whose factorial fits in a long double (1754 with the x87 80-bit format). */
VEK_API int vekFactorialLimit(void);

/* ---------------------------------------------------------------------------------------------
 * Random numbers: one rand()-based generator for the whole process, unlocked. Several operators
 * reseed it, so a caller that wants a reproducible draw seeds immediately before it.
 * ------------------------------------------------------------------------------------------- */

/* Reseeds the process-wide generator (srand). */
VEK_API void vekRandomSeed(unsigned int seed);

/* Uniform float in [low, high]; both ends can occur. */
VEK_API float vekRandomUniform(float low, float high);

/* Uniform integer in [low, high]. */
VEK_API int vekRandomInteger(int low, int high);

/* New buffer of nelems distinct integers of [low, high] in the order they were taken; each
 * candidate must be drawn 101 times before it is taken. When nelems is the size of the range the
 * result is low, low + 1, ..., high in order. high < low, and nelems above the size of the range,
 * are fatal. The caller frees the buffer. */
VEK_API int *vekRandomIntegers(int low, int high, int nelems);

/* mean + deviation * z, z a standard normal draw (Marsaglia's polar method). */
VEK_API float vekRandomNormalFloat(float mean, float deviation);

/* rand() * 2^-31: despite its name, a uniform double in [0, 1). */
VEK_API double vekRandomNormalDouble(void);

/* The constants of the classic rand() linear congruential step x' = (a x + c) mod m. No operation
 * of the library advances it. */
typedef struct vekRandomLinearCongruentialGenerator {
    uint64_t x;        /* current value: 1 */
    uint64_t a;        /* multiplier: 1103515245 */
    uint64_t b;        /* 1 */
    uint64_t c;        /* increment: 12345 */
    uint64_t m;        /* modulus: 2^31 */
    uint64_t rand_max; /* largest value yielded: 2^31 - 1 */
} vekRandomLinearCongruentialGenerator;

/* Returns the generator record above by value. */
VEK_API vekRandomLinearCongruentialGenerator vekCreateRandomLinearCongruentialGenerator(void);

/* ---------------------------------------------------------------------------------------------
 * Timers: heap-allocated wall-clock stamps (gettimeofday). The functions that consume a timer
 * free it.
 * ------------------------------------------------------------------------------------------- */

typedef struct vekTimer {
    int64_t tv_sec;  /* seconds */
    int64_t tv_usec; /* microseconds */
} vekTimer;

/* New timer holding the current wall-clock time; released by vekCompTime, vekPrintCompTime,
 * vekWriteTimerToFile or free(). */
VEK_API vekTimer *vekTic(void);
VEK_API vekTimer *vekToc(void);

/* Milliseconds from tic to toc; frees both. 0 when either is null (nothing is freed then). */
VEK_API float vekCompTime(vekTimer *tic, vekTimer *toc);

/* Prints "\n <message>: <ms> ms\n", the message formatted into VEK_STR_DEFAULT_SIZE bytes; frees
 * both timers. */
VEK_API void vekPrintCompTime(vekTimer *tic, vekTimer *toc, const char *format, ...) VEK_PRINTF(3, 4);

/* Appends "<label>: <ms>\n" (the timer as milliseconds) to the file at path and frees the timer.
 * A file that cannot be opened for appending is fatal ("Cannot open file %s: %s", the system's
 * reason after the path), and so is a line that does not reach it ("Cannot write file %s: %s"),
 * which is then taken back: the file keeps its old length. */
VEK_API void vekWriteTimerToFile(const char *path, const char *label, vekTimer *timer);

/* New text (128 bytes, caller frees) of a runtime in milliseconds: "<t> ms" below 1 ms, otherwise
 * the non-zero parts of "<d> day(s) <h> hour(s) <m> min(s) <s> sec(s) <ms> ms". */
VEK_API char *vekFormattedTime(float runtime);

/* Prints "-> Time elapsed: <vekFormattedTime>\n". */
VEK_API void vekPrintFormattedTime(float runtime);

/* ---------------------------------------------------------------------------------------------
 * Statistics and densities: population formulas in single precision unless stated; an empty
 * array gives NaN.
 * ------------------------------------------------------------------------------------------- */

VEK_API float vekIntMean(const int *array, int n);
VEK_API float vekMean(const float *array, int n);
VEK_API float vekVar(const float *array, int n);
VEK_API float vekStd(const float *array, int n);
VEK_API float vekCov(const float *x, const float *y, int n);

/* Running statistics: the mean (and variance) of n values updated by adding or removing x. */
VEK_API float vekIncrementalMean(float mean, int n, float x);
VEK_API float vekDecrementalMean(float mean, int n, float x);
VEK_API float vekIncrementalVariance(int n, float mean, float variance, float x);
VEK_API float vekDecrementalVariance(int n, float mean, float variance, float x);

/* 1 / (1 + exp(-alpha * value)). */
VEK_API float vekSigmoidalValue(float value, float alpha);

/* New array (caller frees) of the Gaussian density at each of the n values; runs in parallel. */
VEK_API double *vekGaussPDF(const double *values, int n, double mean, double deviation);
VEK_API double vekGaussCDF(double x, double mean, double deviation);

/* Gamma(a) Gamma(b) / Gamma(a + b). */
VEK_API double vekBetaFunction(double a, double b);

/* Density of the F distribution with d1 and d2 degrees of freedom at x. */
VEK_API double vekFPDF(double x, double d1, double d2);

/* Pearson type IV density k (1 + t^2)^-m exp(-nu atan t), t = (x - lambda) / a. */
VEK_API double vekPearson4PDF(double x, double m, double nu, double a, double lambda, double k);

/* |Gamma(x + iy) / Gamma(x)|^2. Arguments for which the series cannot advance (infinite, or so
 * large that adding 1 no longer changes a double) are fatal. */
VEK_API double vekComplexGamma(double x, double y);

/* The normalising constant k of the Pearson type IV density. */
VEK_API double vekPearson4Constant(double m, double nu, double a);

/* 1.0 when vekAlmostZero(x), else 0.0. */
VEK_API double vekDiracDeltaFunction(double x);

/* ---------------------------------------------------------------------------------------------
 * Extrema, search and counting
 * ------------------------------------------------------------------------------------------- */

/* Index of the first smallest / largest value; -1 when n <= 0 or when every value equals INT_MAX
 * (for the minimum) or INT_MIN (for the maximum). */
VEK_API long vekArgMin(const int *array, long n);
VEK_API long vekArgMax(const int *array, long n);
/* The same over doubles and floats (a value equal to the type's extreme never wins). */
VEK_API int vekDArgmin(const double *array, int n);
VEK_API int vekDArgmax(const double *array, int n);
VEK_API int vekFArgmin(const float *array, int n);
VEK_API int vekFArgmax(const float *array, int n);

/* First index holding value, -1 when absent. */
VEK_API int vekFindIntArrayElementIndex(const int *array, int n, int value);
VEK_API bool vekIntArrayContainValue(const int *array, int n, int value);

/* Largest / smallest value over the elements whose mask entry is non-zero (all elements when mask
 * is null); INT_MIN / INT_MAX when n <= 0 or no element qualifies. */
VEK_API int vekMaxValIntArray(const int *array, int n, const int *mask);
VEK_API int vekMinValIntArray(const int *array, int n, const int *mask);
/* Largest / smallest value, starting from -FLT_MAX / FLT_MAX. */
VEK_API float vekMaxValFloatArray(const float *array, int n);
VEK_API float vekMinValFloatArray(const float *array, int n);

/* New vekIntArray (vekDestroyIntArray) of the distinct values in increasing order. A null array
 * or n <= 0 is fatal. */
VEK_API vekIntArray *vekIntArrayUnique(const int *array, int n);

/* Number of distinct values; 0 when n <= 0. */
VEK_API int vekCountUniqueIntElems(const int *array, int n);

/* Number of distinct values of an array of non-negative values; *values and *counts receive new
 * arrays (caller frees) of each distinct value in increasing order and how often it occurs.
 * Occurrences are counted in a table indexed by value, so a negative value is fatal. */
VEK_API int vekCountElemsPerUniqueIntElem(const int *array, int n, int **values, int **counts);

/* Element n/2 of a sorted copy (the upper middle value for even n); the array is not changed.
 * A null or empty array is fatal. */
VEK_API int vekMedianIntVal(const vekIntArray *array);

/* Normalisation value of a bit depth: 1, 255, 4095, 65535 or 4294967295, the smallest that is
 * >= maxval. A negative maxval, or one above 4294967295, is fatal. */
VEK_API long vekNormalizationValue(long maxval);

/* ---------------------------------------------------------------------------------------------
 * Vectors and voxels
 * ------------------------------------------------------------------------------------------- */

/* True when -1e-7 <= x <= 1e-7. */
VEK_API bool vekAlmostZero(double x);

/* The vector divided by s; unchanged when s is almost zero. */
VEK_API vekVector vekVectorScalarDiv(vekVector vec, double s);

/* The vector divided by its norm; unchanged when the norm is almost zero. */
VEK_API vekVector vekNormalizeVector(vekVector vec);

/* Projection of u onto v. A v of almost zero length is fatal. */
VEK_API vekVector vekProjectVector(vekVector u, vekVector v);

/* u minus its projection onto v; warns when either is a zero vector or when they are parallel,
 * and is fatal when the result is not orthogonal to v. */
VEK_API vekVector vekOrthogonalizeVector(vekVector u, vekVector v);

/* True when x, y and z are equal (t is ignored). */
VEK_API bool vekVoxelsAreEqual(vekVoxel u, vekVoxel v);

/* Component-wise integer mean of x, y and z; t is 0. */
VEK_API vekVoxel vekMeanVoxel(vekVoxel u, vekVoxel v);

/* Exchanges *u and *v. */
VEK_API void vekSwitchVoxels(vekVoxel *u, vekVoxel *v);

/* Distance of P0 from the line P1P2 in the plane, when length is |P1P2|. */
VEK_API double vekVoxelLineDist2D(vekVoxel P0, vekVoxel P1, vekVoxel P2, double length);

/* Its sign tells on which side of the directed line P1->P2 the voxel P0 lies; 0 on the line. */
VEK_API int vekVoxelLinePosition2D(vekVoxel P0, vekVoxel P1, vekVoxel P2);

/* The voxel nearest to the projection of P0 onto the line through P1 and P2 (P1 != P2). */
VEK_API vekVoxel vekClosestVoxelOnLine2D(vekVoxel P0, vekVoxel P1, vekVoxel P2);

/* ---------------------------------------------------------------------------------------------
 * Array printing, to standard output. The plain printers write each element followed by a blank,
 * then a newline (only the newline when n <= 0). The formatted printers write prefix, the elements
 * joined by separator, then suffix, with no newline of their own (prefix and suffix alone when
 * n <= 0).
 * ------------------------------------------------------------------------------------------- */

VEK_API void vekPrintBoolArray(const bool *array, long n);
VEK_API void vekPrintCharArray(const char *array, long n);
VEK_API void vekPrintUCharArray(const unsigned char *array, long n); /* hexadecimal */
VEK_API void vekPrintShortArray(const short *array, long n);
VEK_API void vekPrintUShortArray(const unsigned short *array, long n);
VEK_API void vekPrintIntArray(const int *array, long n);
VEK_API void vekPrintUIntArray(const unsigned int *array, long n); /* printed as signed */
VEK_API void vekPrintLongArray(const long *array, long n);
VEK_API void vekPrintLongLongIntArray(const long long *array, long n);
VEK_API void vekPrintULongArray(const unsigned long *array, long n);
VEK_API void vekPrintULLongArray(const unsigned long long *array, long n);
VEK_API void vekPrintFloatArray(const float *array, long n);
VEK_API void vekPrintDoubleArray(const double *array, long n);
VEK_API void vekPrintLongDoubleArray(const long double *array, long n);
VEK_API void vekPrintStrArray(char *const *array, long n);

VEK_API void vekPrintFormattedBoolArray(const bool *array, long n, const char *prefix, const char *suffix,
                                        const char *separator);
VEK_API void vekPrintFormattedCharArray(const char *array, long n, const char *prefix, const char *suffix,
                                        const char *separator);
VEK_API void vekPrintFormattedUCharArray(const unsigned char *array, long n, const char *prefix, const char *suffix,
                                         const char *separator);
VEK_API void vekPrintFormattedShortArray(const short *array, long n, const char *prefix, const char *suffix,
                                         const char *separator);
VEK_API void vekPrintFormattedUShortArray(const unsigned short *array, long n, const char *prefix, const char *suffix,
                                          const char *separator);
VEK_API void vekPrintFormattedIntArray(const int *array, long n, const char *prefix, const char *suffix,
                                       const char *separator);
VEK_API void vekPrintFormattedUIntArray(const unsigned int *array, long n, const char *prefix, const char *suffix,
                                        const char *separator);
VEK_API void vekPrintFormattedLongArray(const long *array, long n, const char *prefix, const char *suffix,
                                        const char *separator);
VEK_API void vekPrintFormattedLongLongIntArray(const long long *array, long n, const char *prefix, const char *suffix,
                                               const char *separator);
VEK_API void vekPrintFormattedULongArray(const unsigned long *array, long n, const char *prefix, const char *suffix,
                                         const char *separator);
VEK_API void vekPrintFormattedULLongArray(const unsigned long long *array, long n, const char *prefix,
                                          const char *suffix, const char *separator);
VEK_API void vekPrintFormattedFloatArray(const float *array, long n, const char *prefix, const char *suffix,
                                         const char *separator); /* four decimals */
VEK_API void vekPrintFormattedDoubleArray(const double *array, long n, const char *prefix, const char *suffix,
                                          const char *separator); /* four decimals */
VEK_API void vekPrintFormattedLongDoubleArray(const long double *array, long n, const char *prefix,
                                              const char *suffix, const char *separator);
VEK_API void vekPrintFormattedStrArray(char *const *array, long n, const char *prefix, const char *suffix,
                                       const char *separator);

/* ---------------------------------------------------------------------------------------------
 * Token/value text lines: a token (a word without blanks) followed by one or more numbers. The
 * readers check that the expected token comes next, then read its values; every failure is fatal
 * and reported under the caller's function name.
 * ------------------------------------------------------------------------------------------- */

/* Reads the next blank-delimited word; when none can be read, when it differs from token, or when
 * it is longer than VEK_STR_DEFAULT_SIZE - 1 characters: "Could not find token <token>". */
VEK_API void vekVerifyToken(FILE *fp, const char *token, const char *function);

/* Verify the token, then read one value and the white space after it into *value
 * ("Could not read <token> value" when it does not convert). */
VEK_API void vekReadIntValue(FILE *fp, int *value, const char *token, const char *function);
VEK_API void vekReadFloatValue(FILE *fp, float *value, const char *token, const char *function);
VEK_API void vekReadDoubleValue(FILE *fp, double *value, const char *token, const char *function);

/* Verify the token, read n values into the caller's array *values, then skip the line end; the
 * end of the file right after the values is fatal ("Could not read \n in file", reported under
 * the reader's own name), so such a line must be followed by more content. */
VEK_API void vekReadIntValues(FILE *fp, int **values, int n, const char *token, const char *function);
VEK_API void vekReadFloatValues(FILE *fp, float **values, int n, const char *token, const char *function);
VEK_API void vekReadDoubleValues(FILE *fp, double **values, int n, const char *token, const char *function);

/* "<token> <value>\n" (values as "%d", "%f" or "%lf"). */
VEK_API void vekWriteIntValue(FILE *fp, int value, const char *token);
VEK_API void vekWriteFloatValue(FILE *fp, float value, const char *token);
VEK_API void vekWriteDoubleValue(FILE *fp, double value, const char *token);

/* "<token> <v0> <v1> ...\n". */
VEK_API void vekWriteIntValues(FILE *fp, const int *values, int n, const char *token);
VEK_API void vekWriteFloatValues(FILE *fp, const float *values, int n, const char *token);
VEK_API void vekWriteDoubleValues(FILE *fp, const double *values, int n, const char *token);

/* Skips the lines that begin with '#'; the stream is left at the first character that is not. */
VEK_API void vekSkipComments(FILE *fp);

/* Cuts s at its first line feed or carriage return and returns the resulting length. */
VEK_API size_t vekRemoveCarriageReturn(char *s);

/* Writes the n ints raw, in the host's byte order, to a new file at path. A file that cannot be
 * opened or written is fatal. */
VEK_API void vekWriteRawIntArray(const char *path, const int *array, int n);

/* New buffer (caller frees) of n raw ints read from path. A file that cannot be opened, or that
 * holds fewer than n ints ("Reading error"), is fatal. */
VEK_API int *vekReadRawIntArray(const char *path, int n);

VEK_END_DECLS

#endif
