/* Manifold embeddings: exact t-SNE over a square distance table. */
#ifndef VEK_MANIFOLD_H
#define VEK_MANIFOLD_H

#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekMatrix.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- Exact t-SNE over a distance table ----
 *
 * A second t-SNE that works from a square table of distances (vekDataSet.h) with dense
 * single-precision n x n matrices, so its time and memory grow with n^2: meant for small tables.
 * The random start draws from the process-wide generator (vekRandomNormalFloat). */

/* The n x no_dims embedding (vekDestroyMatrix) of the n x n table D: vekDistToProb with tolerance
 * 1e-5, then vekRunTSNE for max_iter iterations. A table that is not square is fatal. */
VEK_API vekMatrix *vekTSNE(const vekDistanceTable *D, int no_dims, int max_iter, double perplexity);

/* The conditional probabilities of every row of D (a new n x n matrix in *P) at the given
 * perplexity, found by bisection on each row's precision (a new array of n values in *beta), at most
 * 50 tries per row. Distances are divided by the largest one when it is positive; a point gets no
 * probability of its own. */
VEK_API void vekDistToProb(const vekDistanceTable *D, vekMatrix **P, vekFloatArray **beta, double perplexity,
                           double tol);

/* Fills P with exp(-D[j] beta), normalised to sum 1 (a sum below 1e-7 counts as 1e-7), and returns
 * the entropy ln(sum) + beta * sum(P D) / sum. D and P have the same length. */
VEK_API double vekHbeta(const vekFloatArray *D, vekFloatArray *P, float beta);

/* Symmetrises and normalises P in place (n x n), then runs max_iter exact gradient iterations from a
 * random start and returns the new n x no_dims embedding (vekDestroyMatrix), printing "C = %f" with
 * the error after every iteration. max_iter <= 0 returns the start and prints nothing. */
VEK_API vekMatrix *vekRunTSNE(vekMatrix *P, int max_iter, int no_dims);

/* A new nrows x ncols matrix of normal draws (vekRandomNormalFloat) in storage order. */
VEK_API vekMatrix *vekTSNEInit(int nrows, int ncols, double mean, double stdev);

VEK_END_DECLS

#endif
