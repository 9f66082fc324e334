/* Manifold embeddings: t-SNE of data sets and exact t-SNE over a distance table.
 *
 * t-SNE of data sets (the engine of tsne.h) reduces the samples of a data set
 * to a few dimensions, min-max normalised by default, and leaves the embedding in the data set's
 * projection matrix.
 *
 * Single-threaded. The random start of the embedding (vekRandomNormalFloat) and the engine's
 * vantage points draw from the process-wide generator, which is never reseeded here: after
 * vekRandomSeed(s) a run repeats. Errors are fatal (vekError); failures inside the engine (a
 * perplexity too large for the number of samples, exhausted memory) print on standard output and
 * end the process with status 1. */
#ifndef VEK_MANIFOLD_H
#define VEK_MANIFOLD_H

#include "vekDataSet.h"
#include "vekDefs.h"
#include "vekMatrix.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* ---- t-SNE of a data set ---- */

/* Settings and buffers of a t-SNE projection. */
typedef struct vekTsne {
    vekDataSet *Z;            /* samples to embed; not owned unless ownsDataSet */
    uint64_t no_dims;         /* output dimension (2) */
    uint64_t D;               /* input dimension: Z's nfeats, set by every projection */
    double perplexity;        /* target perplexity of the input affinities (30, see vekCreateTsne) */
    double theta;             /* Barnes-Hut accuracy (0.5); 0 selects the exact gradient */
    uint64_t max_iter;        /* gradient iterations (1000) */
    uint64_t stop_lying_iter; /* iteration that ends early exaggeration (100) */
    uint64_t mom_switch_iter; /* iteration after which final_momentum replaces momentum (250) */
    double momentum;          /* momentum of the early iterations (0.5) */
    double final_momentum;    /* momentum of the late iterations (0.8) */
    double eta;               /* learning rate (200) */
    double reserved;          /* kept in the record (20); no operation reads it */
    double *X;                /* input, nsamples x D row-major; owned */
    double *Y;                /* embedding, nsamples x no_dims row-major; owned */
    bool normalize;           /* min-max normalise each output dimension to [0, 1] (true) */
    bool ownsDataSet;         /* destroy Z with the record (false) */
} vekTsne;

/* A new record (vekDestroyTsne) for Z (which may be null) with the defaults above; the perplexity
 * is (nsamples - 2) / 3 in integer arithmetic, never below 0, when Z has at most 90 samples. */
VEK_API vekTsne *vekCreateTsne(vekDataSet *Z);

/* Releases the record with X and Y, and Z when ownsDataSet; nulls *tsne. Null is accepted. */
VEK_API void vekDestroyTsne(vekTsne **tsne);

/* Embeds Z's samples in no_dims dimensions into Y and a new projection matrix of Z (nsamples rows,
 * no_dims columns), replacing X, Y, D and Z's former projection; samples whose projection pointed
 * into the former matrix point to their row of the new one. With no_dims equal to Z's nfeats the
 * features themselves become the embedding (warning "Input dataset dimension is equal to desired
 * dimension"). Otherwise Y starts from normal draws of deviation 1e-4 and run_tsne moves it with
 * the record's settings (iteration counts above INT_MAX count as INT_MAX). With normalize, each
 * output dimension is mapped to [0, 1] by its minimum and maximum (a dimension of equal values
 * becomes 0). Errors: "Can not compute projection. High-dimensional dataset is empty" (no Z),
 * "Can not comput projection. Low-dimensional space is greater than high-dimensional space",
 * "Can not compute projection. Low-dimensional space must have at least one dimension", "Sample %d
 * has a non-finite value in feature %d" (a NaN or an infinity among the values embedded), and,
 * when t-SNE runs, "Can not compute projection. High-dimensional dataset has no samples", "Perplexity
 * %f must not be negative" and "Perplexity %f too large for the number of data points: 3 x
 * perplexity must not exceed %d - 1", all before any work. */
VEK_API void vekComputeTsneProjection(vekTsne *tsne);

/* A new data set (vekDestroyDataSet) whose sample i has as features the normalised ndim-dimensional
 * t-SNE embedding of Z's sample i (perplexity as given; 3 * perplexity must not exceed nsamples - 1;
 * max_iter iterations; the other settings at their defaults), with Z's truelabel, label, id, group,
 * weight and status, ntrainsamples, ngroups, nclasses and a copy of its reference data. Z keeps the
 * new projection matrix. Errors name vekDataSetFromTSNEProjection: "Dataset is NULL", and ndim
 * below 1 as above; a NaN or an infinity among the features stops under vekDimReductionByTSNE
 * ("Sample %d has a non-finite value in feature %d"); the others are vekComputeTsneProjection's. */
VEK_API vekDataSet *vekDimReductionByTSNE(vekDataSet *Z, int ndim, double perplexity, uint64_t max_iter);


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
