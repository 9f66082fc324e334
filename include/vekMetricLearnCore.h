/* Metric learning, shared core: ten kernel functions on real vectors chosen by number, Gram
 * matrices and kernel feature matrices, the linear space transforms that apply a learned matrix to
 * samples, and the start transforms of the learners (principal axes, per-feature range scaling).
 *
 * Matrices are plain row-major double arrays passed with their sizes unless a vekDoubleMatrix or
 * vekMatrix is named. A linear transform L from d to d_out features is a d_out x d array (row r holds
 * the weights of output feature r); n samples X (n x d) map to the n x d_out array X * L^T. Arrays
 * returned are new, owned by the caller and released with free(); matrices with their destroy
 * function. Failures are fatal (vekError). */
#ifndef VEK_METRIC_LEARN_CORE_H
#define VEK_METRIC_LEARN_CORE_H

#include "vekDefs.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

/* The kernel numbers of vekMetricLearnKernel. */
typedef enum vekMetricKernel VEK_ENUM_INT {
    KERNEL_LINEAR = 0,
    KERNEL_POLYNOMIAL = 1,
    KERNEL_GAUSSIAN = 2,
    KERNEL_LAPLACIAN = 3,
    KERNEL_SIGMOIDAL = 4,
    KERNEL_COSINE = 5,
    KERNEL_WAVE = 6,
    KERNEL_LOG = 7,
    KERNEL_TSTUDENT = 8,
    KERNEL_CHISQUARED = 9
} vekMetricKernel;

/* The type of a kernel of two vectors x and y of length n and two parameters (each kernel reads only
 * those its formula names); kernels are passed as vekKernelFunction pointers. */
typedef double vekKernelFunction(const double *x, const double *y, int n, double param1, double param2);

/* The kernels, with <x, y> the sum of x_i * y_i and S the sum of (x_i * y_i)^2 (squared products of
 * matching components, not squared differences):
 *   linear <x, y>;  polynomial (<x, y> + param1)^param2;  Gaussian exp(-S / (2 param1^2));
 *   Laplacian exp(-param1 sqrt(S));  sigmoidal tanh(param1 <x, y> + param2);
 *   cosine <x, y> / (|y| |x|);  wave sin(sqrt(S) / param1) * param1 / sqrt(S);
 *   log 1 - log(sqrt(S)^param1);  t-Student 1 / (1 + sqrt(S)^param1);
 *   chi-squared sum of (x_i - y_i)^2 / (x_i + y_i). */
VEK_API double vekKernelLinear(const double *x, const double *y, int n, double param1, double param2);
VEK_API double vekKernelPolynomial(const double *x, const double *y, int n, double param1, double param2);
VEK_API double vekKernelGaussian(const double *x, const double *y, int n, double param1, double param2);
VEK_API double vekKernelLaplacian(const double *x, const double *y, int n, double param1, double param2);
VEK_API double vekKernelSigmoidal(const double *x, const double *y, int n, double param1, double param2);
VEK_API double vekKernelCosine(const double *x, const double *y, int n, double param1, double param2);
VEK_API double vekKernelWave(const double *x, const double *y, int n, double param1, double param2);
VEK_API double vekKernelLog(const double *x, const double *y, int n, double param1, double param2);
VEK_API double vekKerneltStudent(const double *x, const double *y, int n, double param1, double param2);
VEK_API double vekKernelChiSqr(const double *x, const double *y, int n, double param1, double param2);

/* The kernel of number `type`; a number outside 0..9 is a fatal error. */
VEK_API vekKernelFunction *vekMetricLearnKernel(vekMetricKernel type);

/* The n x n Gram matrix of the n rows (of d values) of X: G[i][j] = kernel(row i, row j). Parallel
 * over the rows. */
VEK_API double *vekGramianMatrix(const double *X, int n, int d, vekKernelFunction *kernel, double param1,
                                 double param2);
/* The Gram matrix of the rows of data as a new nrows x nrows matrix (vekDestroyDoubleMatrix). */
VEK_API vekDoubleMatrix *vekGramMatrix(const vekDoubleMatrix *data, vekKernelFunction *K, double param1,
                                       double param2);
/* The nB x nA array F[r][j] = kernel(row r of B, row j of A): the kernel values of every sample of B
 * (rows) against every reference sample of A (columns). Parallel over the rows of B. */
VEK_API double *vekKernelFeatures(const double *A, const double *B, int nA, int nB, int d, vekKernelFunction *kernel,
                                  double param1, double param2);
/* X * L^T: n x d_out doubles. */
VEK_API double *vekSpaceTransform(const double *X, const double *L, int n, int d, int d_out);
/* X * L^T in single precision (L converted to float first): n x d_out floats. */
VEK_API float *vekSpaceTransformFloat(const float *X, const double *L, int n, int d, int d_out);
/* M * L^T as a new matrix of M's rows and d_out columns (vekDestroyMatrix); M must have d columns. */
VEK_API vekMatrix *vekSpaceTransformMatrix(const vekMatrix *M, const double *L, int d, int d_out);
/* gram * omega^T as a new matrix of gram's rows and omega's rows as columns (vekDestroyDoubleMatrix);
 * the two must have the same number of columns. */
VEK_API vekDoubleMatrix *vekGramTransform(const vekDoubleMatrix *gram, const vekDoubleMatrix *omega);
/* A copy of the rows x cols values of L. */
VEK_API double *vekCopyTransform(const double *L, int rows, int cols);
/* The d_out x d transform whose rows are the first d_out principal axes of the n samples (by the
 * singular value decomposition of their covariance); d_out > d warns and gives zeros. */
VEK_API double *vekPCATransform(const double *X, int n, int d, int d_out);
/* The d x d diagonal transform scaling every feature by 1 / (max - min + 1e-7) over the n samples. */
VEK_API double *vekScaleDoubleMatrix(const double *X, int n, int d);
/* Permutes the n values in place, drawing from the process-wide random() generator. */
VEK_API void vekShuffleArray(int *array, int n);

VEK_END_DECLS

#endif
