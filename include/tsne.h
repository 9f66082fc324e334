/* The t-SNE engine: embeds N points of D dimensions (row-major doubles) in no_dims dimensions. It
 * calibrates Gaussian input affinities to a target perplexity, symmetrises and normalises them,
 * and moves an embedding supplied by the caller by gradient descent with momentum and
 * per-coordinate gains, under early exaggeration (factor 12) of the affinities. The exact mode
 * (theta = 0) keeps all N x N affinities and exact gradients; the Barnes-Hut mode (theta != 0) keeps
 * the affinities to the K = 3 * perplexity nearest neighbours of each point in compressed rows,
 * found with a vantage-point tree, and approximates the repulsion with a space-partitioning tree
 * (memory and time near-linear in N).
 *
 * The engine behaves as a stand-alone program: single-threaded, it prints its failures ("Perplexity
 * too large for the number of data points!", "Memory allocation failed!", ...) on standard output
 * and ends the process with status 1. Building the vantage-point tree draws from the process-wide
 * generator (rand), so vekRandomSeed fixes a run. Arrays handed to the caller come from malloc and
 * are released with free().
 *
 * Sparse affinities in compressed rows: rowStart (N + 1 offsets, rowStart[0] = 0), neighbourIndex
 * (column indices) and affinity (values); row n holds the entries rowStart[n] .. rowStart[n + 1] - 1.
 * In the step functions D is the dimension of the points they are given (no_dims on the embedding). */
#ifndef VEK_TSNE_H
#define VEK_TSNE_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* Embeds X in Y. X (N x D) is centred and divided by its largest absolute value (left as it is when
 * that value is 0, a constant input); Y (N x no_dims) holds the start and receives the embedding,
 * centred. Early exaggeration lasts iterations 0 .. stop_lying_iter, momentum iterations 0 ..
 * mom_switch_iter (then final_momentum); eta is the learning rate. After the exaggeration the error
 * is evaluated every iteration, and the loop stops once it changed by less than 1e-5 for 30
 * iterations in a row. Prints "Iteration %d: error is %f (time: %4.2f seconds)" at the end (processor
 * time). Needs 3 * perplexity <= N - 1, and no_dims below 32 in the Barnes-Hut mode. */
VEK_API void run_tsne(double *X, int N, int D, double *Y, int no_dims, int max_iter, double perplexity,
                      double theta, double momentum, double final_momentum, double eta, int stop_lying_iter,
                      int mom_switch_iter);

/* Subtracts from every column of X (N x D) its mean. */
VEK_API void zeroMean(double *X, int N, int D);

/* Squared Euclidean distances of all pairs of rows of X into the caller's DD (N x N, 0 on the
 * diagonal). */
VEK_API void computeSquaredEuclideanDistance(const double *X, int N, int D, double *DD);

/* Conditional Gaussian affinities of every row of X to all others, each row calibrated by bisection
 * on its precision to the given perplexity, into the caller's P (N x N, rows summing to 1). */
VEK_API void computeGaussianPerplexity(const double *X, int N, int D, double *P, double perplexity);

/* The same restricted to the K nearest neighbours of each row (0 <= K <= N - 1): new compressed
 * rows of K entries each in *rowStart, *neighbourIndex and *affinity (malloc). Warns "Perplexity
 * should be lower than K!" when perplexity > K, and goes on. */
VEK_API void computeGaussianPerplexity2(const double *X, int N, int D, unsigned int **rowStart,
                                        unsigned int **neighbourIndex, double **affinity, double perplexity, int K);

/* Replaces the compressed rows (freeing them) by the symmetric matrix (P + P^T) / 2: each pair with
 * an entry in either direction stands once in each of its two rows, with equal values. */
VEK_API void symmetrizeMatrix(unsigned int **rowStart, unsigned int **neighbourIndex, double **affinity, int N);

/* Barnes-Hut gradient of the error at Y (N x D) into dC (N x D): attraction along the compressed
 * rows, repulsion from a space-partitioning tree with accuracy theta. P is not read. */
VEK_API void computeGradient(const double *P, const unsigned int *rowStart, const unsigned int *neighbourIndex,
                             const double *affinity, const double *Y, int N, int D, double *dC, double theta);

/* Exact gradient of the error at Y for the affinities P (N x N) into dC (N x D). */
VEK_API void computeExactGradient(const double *P, const double *Y, int N, int D, double *dC);

/* Kullback-Leibler error of the embedding Y for the affinities P (N x N). */
VEK_API double evaluateError(const double *P, const double *Y, int N, int D);

/* The same for compressed-row affinities, the normalisation estimated with accuracy theta. */
VEK_API double evaluateError2(const unsigned int *rowStart, const unsigned int *neighbourIndex,
                              const double *affinity, const double *Y, int N, int D, double theta);

/* One standard normal draw from the process-wide generator (polar method). */
VEK_API double randn_tsne(void);

VEK_END_DECLS

#endif
