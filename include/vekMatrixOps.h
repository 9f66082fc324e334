/* Linear algebra of float matrices: products through BLAS, the singular value decomposition,
 * inverses and the symmetric eigenvalue problem through LAPACK, determinants and cofactors,
 * identity and diagonal matrices, least squares, and 4x4 homogeneous transforms of points,
 * vectors and voxels.
 *
 * Matrices are row-major vekMatrix records (element (r, c) at val[tbrow[r] + c]). Every matrix
 * returned is new, owned by the caller and released with vekDestroyMatrix, unless the name ends in
 * InPlace. Errors are fatal (vekError); arguments are never null unless a comment says so.
 *
 * A homogeneous transform acts on column vectors: a point p becomes M * (p, 1), a vector v the
 * upper-left 3x3 block times v. In A * B the transform B applies first. Angles are in degrees.
 *
 * Threads: the library's BLAS and LAPACK (a serial OpenBLAS inside the library, apart from any
 * BLAS of the calling program, whose thread count it neither reads nor changes) run every product
 * and decomposition on the calling thread. A product of about 134 million multiply-adds or more is
 * cut into blocks of rows (or columns), or, when its result is much smaller than its operands, into
 * ranges of its sums added in a fixed order; the parts follow from the shapes alone, each a product
 * on an OpenMP worker. No result depends on OMP_NUM_THREADS or OPENBLAS_NUM_THREADS. */
#ifndef VEK_MATRIX_OPS_H
#define VEK_MATRIX_OPS_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

/* ---- Products and transposes ---- */

/* *C = op(A) * op(B), op being the transpose when the flag is set. A null *C is created with the
 * right shape; an existing *C must have exactly that shape and its values are overwritten (so a
 * result buffer can be reused across calls). C must not share values with A or B. Inner
 * dimensions that differ, or an existing *C of another shape, are fatal errors. */
VEK_API void vekMultMatricesInPlace(const vekMatrix *A, const vekMatrix *B, bool transA, bool transB,
                                    vekMatrix **C);

/* New A * B; A's column count must equal B's row count. */
VEK_API vekMatrix *vekMultMatrices(const vekMatrix *A, const vekMatrix *B);

/* New M1 * M2 * ... * Mn of the n matrix pointers that follow (a copy of M1 when n is 1; null when
 * n is below 1). The intermediate products are released. */
VEK_API vekMatrix *vekMultMatricesChain(int n, ...);

/* New Mn * ... * M2 * M1 of the n (at least 2) matrix pointers that follow: the composition that
 * applies M1 first. */
VEK_API vekMatrix *vekComputeTransformation(int n, ...);

/* New A * A^T (nrows x nrows) and A^T * A (ncols x ncols), each by one product. */
VEK_API vekMatrix *vekMatrixMultTranspose(const vekMatrix *A);
VEK_API vekMatrix *vekTransposeMultMatrix(const vekMatrix *A);

/* New ncols x nrows matrix T with T[i][j] = M[j][i]. */
VEK_API vekMatrix *vekTransposeMatrix(const vekMatrix *M);

/* Transposes M within its own value buffer: nrows and ncols swap and tbrow is rebuilt. */
VEK_API void vekTransposeMatrixInPlace(vekMatrix *M);

/* Turns a one-row matrix into a one-column matrix and back by swapping nrows and ncols and
 * rebuilding tbrow; the values do not move. Meant for vectors only: for any other matrix the
 * values are reshaped, not transposed. */
VEK_API void vekTransposeVectorMatrix(vekMatrix *M);

/* ---- Decompositions, inverses and determinants ---- */

/* Singular value decomposition of A (m rows, n columns, p = min(m, n)) through LAPACK. Fills *U
 * (m x p), *S (1 x p, singular values in decreasing order) and *Vt (p x n, row j the j-th right
 * singular vector) with new matrices; whatever the pointers held before is not released.
 * For m <= n, row i of U is the i-th left singular vector, so U is the TRANSPOSE of the usual left
 * factor and A = U^T * diag(S) * Vt. For m > n, U is the usual left factor (column j the j-th left
 * singular vector) and A = U * diag(S) * Vt. Failure to converge is fatal. */
VEK_API void vekSingleValueDecomp(const vekMatrix *A, vekMatrix **U, vekMatrix **S, vekMatrix **Vt);

/* New inverse of the square matrix A by LU factorisation, without a determinant test: a singular
 * matrix only gives the warning "Matrix is not invertable" and the result is then meaningless. */
VEK_API vekMatrix *vekPseudoInvertMatrix(const vekMatrix *A);

/* The same in double precision; released with vekDestroyDoubleMatrix. */
VEK_API vekDoubleMatrix *vekPseudoInvertDMatrix(const vekDoubleMatrix *A);

/* New inverse of the square matrix A. A matrix whose absolute determinant (vekMatrixDeterminant)
 * is below 1e-7 has that value printed on standard output ("%f\n") and is a fatal error. */
VEK_API vekMatrix *vekInvertMatrix(const vekMatrix *A);

/* Eigenvalues of the symmetric matrix A as a new N x 1 matrix in ascending order; null when A is
 * not symmetric (vekIsMatrixSymmetric). */
VEK_API vekMatrix *vekGeneralizedEigenvalues(const vekMatrix *A);

/* Determinant of the square matrix A by cofactor expansion along the first row (cost n!, meant for
 * small matrices such as 4x4 transforms); 0 for a 0 x 0 matrix. */
VEK_API double vekMatrixDeterminant(const vekMatrix *A);

/* New cofactor matrix C of the square matrix A: C[j][i] = (-1)^(i+j) det(A without row j and
 * column i) (not its transpose). */
VEK_API vekMatrix *vekCoFactorMatrix(const vekMatrix *A);

/* New matrix with 1 / A[i][i] on the diagonal (infinity for a zero) and zeros elsewhere. A must be
 * square and every off-diagonal element exactly zero, else a fatal error. */
VEK_API vekMatrix *vekInvertDiagonalMatrix(const vekMatrix *A);

/* New X = (A^T A)^-1 (A^T B), the least-squares solution of A X = B; A and B must have the same
 * number of rows. */
VEK_API vekMatrix *vekLeastSquares(const vekMatrix *A, const vekMatrix *B);

/* True when A and B have the same shape and every element compares equal (NaN never does). */
VEK_API bool vekIsMatricesEqual(const vekMatrix *A, const vekMatrix *B);

/* True when A equals its transpose in the sense of vekIsMatricesEqual (never for a non-square A). */
VEK_API bool vekIsMatrixSymmetric(const vekMatrix *A);

/* ---- Identity and diagonal matrices ---- */

/* New n x n identity. */
VEK_API vekMatrix *vekIdentityMatrix(int n);

/* New plain buffer of n * n doubles holding the identity, row-major; the caller frees it with
 * free(). */
VEK_API double *vekIdentityDouble(int n);

/* New n x n matrix with the n values (narrowed to float) on the diagonal, zeros elsewhere. */
VEK_API vekMatrix *vekCreateDiagonalMatrix(const double *values, int n);

/* Writes the n values on the diagonal of *M. An n x n *M is reused and only its diagonal written
 * (the other elements keep their values); otherwise *M (possibly null) is destroyed and replaced by
 * a zeroed n x n matrix first. */
VEK_API void vekCreateDiagonalMatrixInPlace(const double *values, int n, vekMatrix **M);

/* New matrix of the diagonal of the square matrix M: one row for orientation 'r', one column for
 * 'c'; null for any other letter. A non-square M is a fatal error. */
VEK_API vekMatrix *vekDiagonalFromMatrix(const vekMatrix *M, char orientation);

/* Sets M[i][i] to value (narrowed to float) for every i below both nrows and ncols. */
VEK_API void vekSetDiagonalValue(vekMatrix *M, double value);

/* ---- Homogeneous transforms (new 4x4 matrices) ---- */

/* Rotation by theta degrees about VEK_AXIS_X, VEK_AXIS_Y or VEK_AXIS_Z (right-handed: about Z,
 * (1, 0, 0) goes to (0, 1, 0) for 90 degrees). Any other axis is a fatal error. */
VEK_API vekMatrix *vekRotationMatrix(vekAxis axis, float theta);

/* Translation by the vector. */
VEK_API vekMatrix *vekTranslationMatrix(vekVector t);

/* Scaling by sx, sy, sz: the diagonal (sx, sy, sz, 1). */
VEK_API vekMatrix *vekScaleMatrix(float sx, float sy, float sz);

/* Rotation that brings the direction of v onto +Z, composed of rotations about the axes; the angles
 * used are printed on standard output ("theta_x %f theta_y %f \n" or the variant of the branch
 * taken). A zero vector is a fatal error. */
VEK_API vekMatrix *vekRotationMatrixToAlignVectorWithZ(vekVector v);

/* The inverse (transpose) of the former: brings +Z onto the direction of v; prints the same line. */
VEK_API vekMatrix *vekRotationMatrixToAlignZWithVector(vekVector v);

/* ---- Applying transforms (M at least 3 x 4; 3 x 3 for vectors) ---- */

/* The upper-left 3x3 block of M times v (no translation). */
VEK_API vekVector vekTransformVector(const vekMatrix *M, vekVector v);

/* Rows 0 to 2 of M times (p, 1). */
VEK_API vekPoint vekTransformPoint(const vekMatrix *M, vekPoint p);

/* Rows 0 to 2 of M times (v.x, v.y, v.z, 1) in float, each coordinate rounded half away from zero;
 * t of the result is 0. */
VEK_API vekVoxel vekTransformVoxel(const vekMatrix *M, vekVoxel v);

/* New plain buffer of the n voxels transformed by vekTransformVoxel; the caller frees it with
 * free(). */
VEK_API vekVoxel *vekTransformVoxels(const vekMatrix *M, const vekVoxel *voxels, int n);

VEK_END_DECLS

#endif
