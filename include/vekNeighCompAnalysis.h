/* Neighbourhood components analysis: a linear transform (vekMetricLearnCore.h's convention) that
 * maximises the expected leave-one-out accuracy of a soft nearest-neighbour rule on labelled
 * samples, learned by stochastic gradient ascent. */
#ifndef VEK_NEIGH_COMP_ANALYSIS_H
#define VEK_NEIGH_COMP_ANALYSIS_H

#include "vekDefs.h"
#include "vekMetricLearnCore.h"

VEK_BEGIN_DECLS

/* The learned d_out x d transform L (new array, free()) from the n samples X (n x d) with one label
 * each. The start is a copy of L_in (d_out x d) when it is given; otherwise the range scaling
 * vekScaleDoubleMatrix when d_out = d and the principal axes vekPCATransform when not. Then n_iters
 * steps visit the samples in an order shuffled once with vekShuffleArray (the process-wide random
 * generator), each step moving L by 2 * learn_rate * L * (p_i * A_i - B_i). Without samples the start
 * transform is returned. */
VEK_API double *vekNeighCompAnalysis(const double *X, const int *labels, const double *L_in, int n, int d, int d_out,
                                     double learn_rate, int n_iters);

VEK_END_DECLS

#endif
