/* Large-margin component analysis and its kernel form.
 *
 * vekLMCompAnalysis learns a linear transform L (d_out x d, vekMetricLearnCore.h's convention) under
 * which every sample's K nearest same-class samples (its targets, chosen once in the input space)
 * are pulled close while samples of other classes (impostors) are pushed at least one unit of
 * squared distance farther than each target. vekKernelLMCA learns the same from an n x n Gram
 * matrix: a d_out x n transform Omega that embeds a sample given by its kernel row k as Omega * k
 * (apply it with vekGramTransform).
 *
 * An impostor triple (i, j, l) holds a sample i, one of its targets j and a sample l of another
 * class; it is active under L when |L(x_i - x_j)|^2 + 1 - |L(x_i - x_l)|^2 > 0. Targets are n x K
 * int arrays, row i nearest first; a slot that the class cannot fill holds -1 and is skipped.
 *
 * Arrays returned are new, owned by the caller and released with free(); impostor sets with
 * vekDestroyImpostorSet. Failures are fatal (vekError). */
#ifndef VEK_LARGE_MARGIN_H
#define VEK_LARGE_MARGIN_H

#include "vekDefs.h"
#include "vekMatrix.h"
#include "vekMetricLearnCore.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* A singly linked list of impostor triples; the empty set is null. */
typedef struct vekImpostorSet {
    int sample;
    int target;
    int impostor;
    struct vekImpostorSet *next;
} vekImpostorSet;

/* ---- Impostor sets ---- */

/* Puts the triple (sample, target, impostor) at the head of *set. */
VEK_API void vekInsertImpostorSet(vekImpostorSet **set, int sample, int target, int impostor);
/* A new set with the triples of set in reverse order; null for null. */
VEK_API vekImpostorSet *vekCopyImpostorSet(const vekImpostorSet *set);
/* The number of triples of set. */
VEK_API int vekImpostorSetSize(const vekImpostorSet *set);
/* Frees every node of *set and sets it to null; a null address does nothing. */
VEK_API void vekDestroyImpostorSet(vekImpostorSet **set);
/* Destroys the n sets of *list, frees the array and sets *list to null. */
VEK_API void vekDestroyImpList(vekImpostorSet ***list, int n);
/* The total number of triples of the n sets of list. */
VEK_API int vekImpSetListSize(vekImpostorSet *const *list, int n);
/* -1, 0 or 1 as (sample, impostor, target) of a is smaller than, equal to or greater than b's. */
VEK_API int vekCompareImpostors(const vekImpostorSet *a, const vekImpostorSet *b);
/* Merges the two sets in their stored order: triples only in new_set go to the head of *added,
 * triples only in old_set to the head of *removed; a triple met out of order lands in both. */
VEK_API void vekImpostorsDiff(const vekImpostorSet *old_set, const vekImpostorSet *new_set, vekImpostorSet **added,
                              vekImpostorSet **removed);

/* ---- Linear form ---- */

/* The n x K targets of the n samples X (n x d): the K nearest samples of each sample's class by
 * squared Euclidean distance, nearest first, ties to the lower index; -1 where the class is short. */
VEK_API int *vekSelectTargetNeighbors(const double *X, const int *labels, int n, int d, int K);
/* Every triple active under the transformed samples LX (n x d_out), ordered from the last sample to
 * the first, within a sample from the last impostor to the first, then from the last target slot. */
VEK_API vekImpostorSet *vekFindImpostors(const double *LX, const int *labels, const int *targets, int n, int d_out,
                                         int K);
/* As vekFindImpostors, each sample's scan stopping once kimp impostors gave a triple; kimp <= 0 gives
 * the empty set. */
VEK_API vekImpostorSet *vekFindKImpostors(const double *LX, const int *labels, const int *targets, int n, int d_out,
                                          int K, int kimp);
/* The triples of set still active under LX, as a new set in their order; the others are put at the
 * head of *inactive. */
VEK_API vekImpostorSet *vekFindPartialImpostors(const vekImpostorSet *set, const double *LX, int d_out,
                                                vekImpostorSet **inactive);
/* The d x d pull gradient: the sum over samples i and their targets j of (x_i - x_j)(x_i - x_j)^T. */
VEK_API double *vekTargetGradient(const double *X, const int *targets, int n, int d, int K);
/* The d x d push gradient: the sum over the triples (i, j, l) of set of
 * (x_i - x_j)(x_i - x_j)^T - (x_i - x_l)(x_i - x_l)^T. */
VEK_API double *vekImpostorGradient(const double *X, const vekImpostorSet *set, int d);
/* A copy of grad plus the terms of the added triples minus those of the removed ones. */
VEK_API double *vekPartialImpGradient(const double *grad, const double *X, const vekImpostorSet *added,
                                      const vekImpostorSet *removed, int d);
/* trace(L G L^T) of the d x d G and the d_out x d L. */
VEK_API double vekGradientLoss(const double *G, const double *L, int d_out, int d);
/* L - 2 rate L (imp_grad + target_grad): a new d_out x d transform. */
VEK_API double *vekUpdateTransform(const double *imp_grad, const double *target_grad, const double *L, int d,
                                   int d_out, double learn_rate);
/* The learned d_out x d transform from the n samples data (n x d) and their labels, starting from a
 * copy of L_in (d_out x d) or, when it is null, the principal axes; k_targets targets per sample,
 * gradient descent with an adaptive rate for at most `iterations` accepted steps. With verbose the
 * loss of every iteration is printed. */
VEK_API double *vekLMCompAnalysis(const double *data, const int *label, const double *L_in, int n, int d, int d_out,
                                  int k_targets, double learn_rate, int iterations, bool verbose);

/* ---- Kernel form ---- */

/* Lowers *K to (smallest class count) - 1, with a warning, when a label value 0 .. max is carried
 * by K samples or fewer; labels must be 0 or more. */
VEK_API void vekCheckNumberOfTargets(const int *labels, int n, int *K);
/* The n x K targets by the Gram entries (smallest first) of the n x n gram. */
VEK_API int *vekSelectTargetKLMCA(const double *gram, const int *labels, int n, int K);
/* n impostor sets (set i: the triples of sample i active in Y, n x dim_out, last impostor first);
 * *loss receives the pull term plus c times the hinges, *count the number of triples. */
VEK_API vekImpostorSet **vekFindImpKLMCA(const double *Y, const int *labels, const int *targets, int n, int dim_out,
                                         int K, double c, double *loss, int *count);
/* The dim_out x n gradient of the kernel loss at omega. */
VEK_API double *vekGradientKLMCA(const double *omega, const double *gram, vekImpostorSet *const *sets,
                                 const int *targets, int n, int dim_out, double c, int K);
/* omega - rate * gradient: a new dim_out x n array. */
VEK_API double *vekUpdateOmega(const double *omega, const double *gradient, int n, int dim_out, double learn_rate);
/* The learned dim_out x n transform Omega from the n x n gram and n labels (0 or more). */
VEK_API double *vekKernelLMCA(const double *gram, const int *label, int n, int dim_out, int k_targets, double c,
                              double learn_rate, int iterations, bool verbose);
/* vekKernelLMCA on records: a new dim_out x n matrix (vekDestroyDoubleMatrix). gram must be square
 * with as many rows as label has values. */
VEK_API vekDoubleMatrix *vekKLMCA(const vekDoubleMatrix *gram, const vekIntArray *label, int dim_out, int k_targets,
                                  double c, double learn_rate, int iterations, bool verbose);

VEK_END_DECLS

#endif
