/* Multiscale parameter search: a derivative-free local search for a vector of n real parameters that
 * maximises or minimises a fitness function supplied by the caller.
 *
 * Around the current base point the search tries, for every scale s (0 to m - 1) and parameter p, a
 * step up and a step down given by a perturbation function, keeps the best single move, also tries
 * the sum of the moves chosen at each scale and the vector of the best step per parameter, and
 * repeats from the best point until an iteration changes the best fitness by no more than
 * stop_threshold or max_iterations is reached. Each iteration calls the fitness 2 n m + m + 1 times;
 * the start adds one call.
 *
 * The caller creates the search, writes the starting point into params and the step sizes into
 * displacement (row s, column p: the step of parameter p at scale s), and for the random and min-max
 * perturbations spread, lower and upper; it may change max_iterations, stop_threshold, verbose,
 * perturbation and minmax_perturbation. The random perturbations draw from the process-wide
 * generator (vekRandomSeed) without reseeding it. Not thread-safe; the fitness runs on the
 * caller's thread. */
#ifndef VEK_MSPS_H
#define VEK_MSPS_H

#include "vekDefs.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

struct vekMSPS;

/* Fitness of the candidate vector theta of n floats (a buffer of the search, valid during the call
 * only) for the caller's problem. */
typedef float (*vekMSPSFitnessFun)(void *problem, float *theta);

/* Writes the perturbation vector of scale s and parameter p into out (n floats). */
typedef void (*vekMSPSPerturbationFun)(struct vekMSPS *msps, int s, int p, float *out);

/* Writes a step from params towards the lower bounds into lower_out and one towards the upper bounds
 * into upper_out (n floats each), for scale s and parameter p. */
typedef void (*vekMSPSMinMaxPerturbationFun)(struct vekMSPS *msps, float *params, int s, int p, float *lower_out,
                                             float *upper_out);

typedef struct vekMSPS {
    vekMSPSFitnessFun fitness;
    void *problem;                /* handed to every fitness call; not owned */
    int n;                        /* number of parameters */
    int m;                        /* number of scales */
    float *params;                /* start point in, best vector found out (n values) */
    vekMatrix *displacement;      /* m x n step sizes */
    vekMatrix *spread;            /* m x n spreads of the random perturbations */
    float *lower;                 /* n lower bounds of the min-max perturbations */
    float *upper;                 /* n upper bounds of the min-max perturbations */
    int max_iterations;           /* INT_MAX - 1 at creation */
    float stop_threshold;         /* 0 at creation */
    vekMSPSMinMaxPerturbationFun minmax_perturbation; /* vekMSPSRandomMinMaxPerturbation at creation */
    vekMSPSPerturbationFun perturbation;              /* vekMSPSDeterministicPerturbation at creation */
    int best_iteration;           /* iteration of the last improvement by a single or per-scale move */
    bool verbose;                 /* print the final fitness and parameters */
} vekMSPS;

/* New search of n parameters over m scales with zeroed arrays and matrices and the defaults above;
 * the search owns params, lower, upper, displacement and spread. Released with vekDestroyMSPS. */
VEK_API vekMSPS *vekCreateMSPS(int n, int m, vekMSPSFitnessFun fitness, void *problem);

/* Frees the search and what it owns; *msps becomes null. A null pointer is accepted. */
VEK_API void vekDestroyMSPS(vekMSPS **msps);

/* Maximises the fitness from params; leaves the best vector in params and returns its fitness.
 * Reaching max_iterations gives the warning "Reached maximum number of iterations". */
VEK_API float vekMSPSMax(vekMSPS *msps);

/* Minimises likewise. */
VEK_API float vekMSPSMin(vekMSPS *msps);

/* Minimises with the two candidates of minmax_perturbation (towards the lower, then the upper
 * bounds) in place of the step up and the step down. */
VEK_API float vekMSPSMinTest(vekMSPS *msps);

/* ---- Perturbations (d = displacement[s][p], w = spread[s][p]; all entries but p are 0 unless
 * stated) ---- */

/* Entry p = d. The default. */
VEK_API void vekMSPSDeterministicPerturbation(vekMSPS *msps, int s, int p, float *out);

/* Entry p uniform over [d - w, d + w] in steps of w / 500. */
VEK_API void vekMSPSLinearRandomPerturbation(vekMSPS *msps, int s, int p, float *out);

/* Entry p = d + w g, g a standard normal draw. */
VEK_API void vekMSPSGaussianRandomPerturbation(vekMSPS *msps, int s, int p, float *out);

/* Every entry a random fraction (steps of 1/1000) of d with a random sign. */
VEK_API void vekMSPSRandomDirectionPerturbation(vekMSPS *msps, int s, int p, float *out);

/* Entry p of the two outputs: (lower[p] - params[p]) r and (upper[p] - params[p]) r, with one random
 * r in (0, 1] (steps of 1/1000). The default min-max perturbation. */
VEK_API void vekMSPSRandomMinMaxPerturbation(vekMSPS *msps, float *params, int s, int p, float *lower_out,
                                             float *upper_out);

/* As the former with the fixed fraction r = (s + 1) / (m + 1). */
VEK_API void vekMSPSDeterministicMinMaxPerturbation(vekMSPS *msps, float *params, int s, int p, float *lower_out,
                                                    float *upper_out);

VEK_END_DECLS

#endif
