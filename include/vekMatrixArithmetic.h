/* Element-wise arithmetic and statistics of float matrices: operations with a scalar, a vector or
 * another matrix of the same shape, element functions and fills, normalisations, reductions over
 * the whole matrix, its rows or its columns, the covariance matrix and the degree-2 polynomial
 * expansion of feature rows.
 *
 * Matrices are row-major vekMatrix records. Single letters select variants:
 *   operation symbols  '+', '-', '*', '/';
 *   order letters      'f' (x op s, the element on the left) and 'b' (s op x);
 *   vector types       for operations with a vekDblArray, 'r' a vector of one entry per column
 *                      (applied along each row) and 'c' one of one entry per row; for reductions,
 *                      'r' gives one entry per column and 'c' one entry per row;
 *   saturation modes   'u' (upper bound) and 'l' (lower bound).
 * Arithmetic with a double scalar or vector is done in double and narrowed to float; arithmetic
 * between two float matrices is done in float.
 *
 * Functions ending in InPlace change their first matrix argument or a result passed by address; the
 * others return a new matrix (or array) owned by the caller, released with vekDestroyMatrix
 * (vekDestroyDblArray). Fatal errors go through vekError; a few bad selectors are reported by a
 * message on standard output instead, after which the call returns without changing its output. */
#ifndef VEK_MATRIX_ARITHMETIC_H
#define VEK_MATRIX_ARITHMETIC_H

#include "vekDefs.h"
#include "vekMatrix.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Arithmetic with a scalar (in place) ---- */

/* Every element x of M becomes x op s ('f') or s op x ('b'). An unknown order prints
 * "Unrecognizable order %c", an unknown symbol "Unrecognizable operation symbol %c". */
VEK_API void vekComputeOperationBetweenMatrixScalar(vekMatrix *M, char order, char op, double s);
VEK_API void vekComputeAdditionBetweenMatrixScalar(vekMatrix *M, char order, double s);
VEK_API void vekComputeSubtractionBetweenMatrixScalar(vekMatrix *M, char order, double s);
VEK_API void vekComputeMultiplicationBetweenMatrixScalar(vekMatrix *M, char order, double s);
VEK_API void vekComputeDivisionBetweenMatrixScalar(vekMatrix *M, char order, double s);

/* Every element x of M becomes x * s. */
VEK_API void vekMultMatrixByScalar(vekMatrix *M, double s);

/* out[i] = a[i] * alpha + b[i] * beta for i below n; out may be a or b. */
VEK_API void vekLinearCombination(const float *a, const float *b, float *out, long n, float alpha, float beta);

/* ---- Arithmetic with a vector (in place) ---- */

/* Type 'r': element (i, j) of M becomes x op v[j] (v of ncols entries); 'c': x op v[i] (v of nrows
 * entries). A wrong length, type or symbol prints its message and leaves M unchanged. */
VEK_API void vekComputeOperationBetweenMatrixVector(vekMatrix *M, const vekDblArray *v, char type, char op);

/* Element (i, j) of M becomes x op V's i-th value; V is one column of M's nrows rows, else a fatal
 * error. */
VEK_API void vekAdditionMatrixVectorByColumn(vekMatrix *M, const vekMatrix *V);
VEK_API void vekSubtractionMatrixVectorByColumn(vekMatrix *M, const vekMatrix *V);
VEK_API void vekMultiplicationMatrixVectorByColumn(vekMatrix *M, const vekMatrix *V);
VEK_API void vekDivisionMatrixVectorByColumn(vekMatrix *M, const vekMatrix *V);

/* Element (i, j) of M becomes x op V's j-th value; V is one row of M's ncols columns, else a fatal
 * error. */
VEK_API void vekAdditionMatrixVectorByRow(vekMatrix *M, const vekMatrix *V);
VEK_API void vekSubtractionMatrixVectorByRow(vekMatrix *M, const vekMatrix *V);
VEK_API void vekMultiplicationMatrixVectorByRow(vekMatrix *M, const vekMatrix *V);
VEK_API void vekDivisionMatrixVectorByRow(vekMatrix *M, const vekMatrix *V);

/* ---- Arithmetic between matrices of the same shape (element by element) ---- */

/* New A op B. Different shapes are a fatal error; an unknown symbol prints its message and gives
 * the zero matrix. */
VEK_API vekMatrix *vekComputeOperationBetweenMatricesInPointWise(const vekMatrix *A, const vekMatrix *B, char op);

/* New A + B, A - B, A * B, A / B; different shapes are a fatal error. */
VEK_API vekMatrix *vekMatricesAdditionPointWise(const vekMatrix *A, const vekMatrix *B);
VEK_API vekMatrix *vekMatricesSubtractionPointWise(const vekMatrix *A, const vekMatrix *B);
VEK_API vekMatrix *vekMatricesMultiplicationPointWise(const vekMatrix *A, const vekMatrix *B);
VEK_API vekMatrix *vekMatricesDivisionPointWise(const vekMatrix *A, const vekMatrix *B);

/* *C = A op B; a null *C is created, one of another shape than A is replaced by a new matrix. A and
 * B of different shapes are a fatal error. */
VEK_API void vekMatricesAdditionPointWiseInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix **C);
VEK_API void vekMatricesSubtractionPointWiseInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix **C);
VEK_API void vekMatricesMultiplicationPointWiseInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix **C);
VEK_API void vekMatricesDivisionPointWiseInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix **C);

/* C = A op B over A's nrows * ncols elements, without any check: B and C must hold at least that
 * many. An unknown symbol prints its message. */
VEK_API void vekComputeOperationBetweenMatricesInPointWiseInPlace(const vekMatrix *A, const vekMatrix *B,
                                                                  vekMatrix *C, char op);

/* *C = A op B; a null *C is created with A's shape. When A and B differ in shape, or *C differs from
 * A, prints "Could not perform the matrix addition. Matrices have different dimensions" (whatever
 * the symbol) and returns without computing. */
VEK_API void vekComputeOperationBetweenMatricesInPointWiseInPlaceSafe(const vekMatrix *A, const vekMatrix *B,
                                                                      vekMatrix **C, char op);

/* New A + B and A - B; different shapes are a fatal error. */
VEK_API vekMatrix *vekSumMatrices(const vekMatrix *A, const vekMatrix *B);
VEK_API vekMatrix *vekSubtractMatrices(const vekMatrix *A, const vekMatrix *B);

/* C = A + B and C = A - B; all three must have the same shape, else a fatal error. */
VEK_API void vekSumMatricesInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix *C);
VEK_API void vekSubtractMatricesInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix *C);

/* ---- Element functions and fills ---- */

/* In place: x becomes its natural logarithm; an element below 1e-7 (zero included) becomes negative
 * infinity; a negative element is left as it is and reported on standard output with its index in
 * storage order. */
VEK_API void vekLogarithmMatrix(vekMatrix *M);

/* In place: x becomes pow(x, power). */
VEK_API void vekPointWiseMatrixPowInPlace(vekMatrix *M, double power);

/* New copy of M with pow(x, power) applied. */
VEK_API vekMatrix *vekPointWiseMatrixPow(const vekMatrix *M, double power);

/* Every element of M becomes value. */
VEK_API void vekSetMatrix(vekMatrix *M, float value);

/* New ncols x nrows matrix with every element set to value. */
VEK_API vekMatrix *vekCreateSetMatrix(int ncols, int nrows, float value);

/* New ncols x nrows matrix whose element k in storage order is offset + range * k / n. Despite the
 * name nothing is random: the result is the same at every call. */
VEK_API vekMatrix *vekRandomMatrix(int ncols, int nrows, double offset, double range);

/* In place: every element below minimum becomes minimum. Runs in parallel. */
VEK_API void vekMatrixMinSaturation(vekMatrix *M, float minimum);

/* In place, mode 'u': every element above bound becomes bound; 'l': every element below it does;
 * any other mode does nothing. */
VEK_API void vekMatrixElementsSaturation(vekMatrix *M, char mode, double bound);

/* ---- Normalisations ---- */

/* Square root of the sum of squares (each square in float, summed in double); 0 when empty. */
VEK_API double vekFrobeniusNorm(const vekMatrix *M);

/* In place: M divided by its Frobenius norm when the norm is positive. */
VEK_API void vekNormalizeMatrix(vekMatrix *M);

/* In place: x becomes (x - min) * (upper - lower) / (max - min) + lower. When every element is equal
 * (max = min) every element becomes lower. */
VEK_API void vekNormalizeMatrixInRange(vekMatrix *M, float lower, float upper);

/* New matrix: each column of M minus its mean. Runs in parallel; the result does not depend on the
 * number of threads. */
VEK_API vekMatrix *vekCentralizeMatrix(const vekMatrix *M);

/* New matrix: each column of M divided by its Euclidean norm when the norm exceeds 1e-7, zeros
 * otherwise. Runs in parallel like vekCentralizeMatrix. */
VEK_API vekMatrix *vekUnitNormMatrix(const vekMatrix *M);

/* ---- Reductions ----
 * Maxima start from -3.4028235e38 and minima from 3.4028235e38, which is what a row or column
 * without elements yields. */

/* Smallest and largest element of M; 3.4028235e38 and -3.4028235e38 for an empty matrix. */
VEK_API double vekGetMinimumValueInMatrix(const vekMatrix *M);
VEK_API double vekGetMaximumValueInMatrix(const vekMatrix *M);

/* Sum of all elements, accumulated in double. */
VEK_API double vekMatrixSum(const vekMatrix *M);

/* New 1 x ncols matrix of column means (float sums divided by nrows). */
VEK_API vekMatrix *vekMatrixMeanColumn(const vekMatrix *M);
/* New 1 x ncols matrix of column sums. */
VEK_API vekMatrix *vekMatrixSumColumn(const vekMatrix *M);
/* New nrows x 1 matrix of row sums. */
VEK_API vekMatrix *vekMatrixSumRow(const vekMatrix *M);
/* New 1 x ncols matrix of column maxima. */
VEK_API vekMatrix *vekMatrixMaxColumn(const vekMatrix *M);
/* New 1 x nrows matrix (one row) of row maxima. */
VEK_API vekMatrix *vekMatrixMaxRow(const vekMatrix *M);

/* Maximum or minimum of one column (0 <= column < ncols) or one row (0 <= row < nrows). */
VEK_API float vekMatrixMaxOneColumn(const vekMatrix *M, int column);
VEK_API float vekMatrixMinOneColumn(const vekMatrix *M, int column);
VEK_API float vekMatrixMaxOneRow(const vekMatrix *M, int row);
VEK_API float vekMatrixMinOneRow(const vekMatrix *M, int row);

/* New array of the column sums (type 'r', ncols entries) or row sums ('c', nrows entries),
 * accumulated in double. Another type prints "Unrecognizable vector type %c" and returns null. */
VEK_API vekDblArray *vekComputeSumVector(const vekMatrix *M, char type);

/* New array of the column means ('r') or row means ('c'), in double; another type as above. */
VEK_API vekDblArray *vekComputeMeanVector(const vekMatrix *M, char type);

/* The means of vekComputeMeanVector written into *v, which must exist and have the right length;
 * another type does nothing. */
VEK_API void vekComputeMeanVectorInPlace(const vekMatrix *M, vekDblArray **v, char type);

/* The sums of vekComputeSumVector written into v. A length that does not match prints "could not
 * perform operation. The number of columns mismatch the array size" ('r') or "... rows ..." ('c')
 * and leaves v unchanged; another type prints "Unrecognizable vector type %c". */
VEK_API void vekComputeSumVectorInplace(const vekMatrix *M, vekDblArray *v, char type);

/* As vekComputeSumVectorInplace, first creating *v with the right length when it is null. */
VEK_API void vekComputeSumVectorInplaceSafe(const vekMatrix *M, vekDblArray **v, char type);

/* New 1 x ncols matrix of column means (float). */
VEK_API vekMatrix *vekComputeMeanVectorBycolumn(const vekMatrix *M);
/* New 1 x ncols matrix of column sums. */
VEK_API vekMatrix *vekComputeSumVectorBycolumn(const vekMatrix *M);
/* The column sums written into the first ncols values of *R (created as 1 x ncols when null; an
 * existing *R must hold that many values). */
VEK_API void vekComputeSumVectorBycolumnInPlace(const vekMatrix *M, vekMatrix **R);
/* New nrows x 1 matrix of row sums. */
VEK_API vekMatrix *vekComputeSumVectorByRow(const vekMatrix *M);
/* The row sums written into *R: created as nrows x 1 when null; an existing *R (which must hold
 * nrows values) is given nrows rows and one column first. */
VEK_API void vekComputeSumVectorByRowInPlace(const vekMatrix *M, vekMatrix **R);

/* New ncols x ncols covariance matrix of M, one sample per row: (X^T X) / (nrows - 1) with X the
 * column-centred M. */
VEK_API vekMatrix *vekCovarianceMatrix(const vekMatrix *M);

/* ---- Feature expansion ---- */

/* New matrix with one row per row x of M: 1, then x0 ... x(n-1), then xj * xk for j from 0 to n - 1
 * and k from j to n - 1 (1 + n + n(n + 1)/2 columns). Only degree 2 is supported; any other is a
 * fatal error. */
VEK_API vekMatrix *vekPolynomialExpasion(const vekMatrix *M, int degree);

VEK_END_DECLS

#endif
