/* Dynamic sets and delineation by dynamic trees.
 *
 * A dynamic set collects members (voxel or sample indices) and keeps the running mean of their
 * feature vectors. The delineation operators grow an optimum-path forest from labelled seeds over a
 * multiband image in which the cost of reaching a voxel is measured from the current mean of the
 * tree (or of the label) that offers it: the arc weights change while the forest grows.
 *
 * Every operator is sequential and returns new records owned by the caller. Failures are fatal
 * (vekError). */
#ifndef VEK_DYNAMIC_TREES_H
#define VEK_DYNAMIC_TREES_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* Members in insertion order from begin to end (vekSet nodes owned by the set; readers may walk
 * them from begin), size the length of that list, mean the running mean of the members' dim
 * features (all zero while the set is empty). The set does not look for duplicates. */
typedef struct vekDynamicSet {
    double *mean;
    vekSet *begin;
    vekSet *end;
    int dim;
    int size;
} vekDynamicSet;

/* A delineation forest with its dynamic trees; every image has the domain of the multiband image
 * it was grown on and belongs to the forest. */
typedef struct vekDTForest {
    vekImage *label;  /* label of each voxel, 0 where no tree arrived */
    vekFImage *cost;  /* path cost of each voxel, 2147483648 (2^31) where no tree arrived */
    vekImage *root;   /* seed voxel of each voxel's tree, -1 where no tree arrived */
    vekImage *pred;   /* predecessor, -1 for seeds left as roots and where no tree arrived */
    vekImage *order;  /* position (from 0) at which each voxel left the queue, 0 where it never entered */
    vekImage *delay;  /* order[p] - order[pred[p]] for conquered voxels, 0 elsewhere */
    vekDynamicSet **dyn_trees; /* one per voxel, non-null exactly at the seeds: the root, then the
                                * voxels of its tree in the order they left the queue */
} vekDTForest;

/* The three-component running mean of the three-band operators, without members. */
typedef struct vekDynamicSet_CIARP {
    double *mean; /* 3 values */
    int size;
} vekDynamicSet_CIARP;

/* ---- Dynamic sets ---- */

/* A new empty set of dim zero means, released with vekDestroyDynamicSet. A negative dim or a failed
 * allocation stops with "Cannot allocate memory space". */
VEK_API vekDynamicSet *vekCreateDynamicSet(int dim);
/* Releases the member list, the means and the record and sets *S to null; a null pointer and a
 * zero-filled record are accepted. */
VEK_API void vekDestroyDynamicSet(vekDynamicSet **S);
/* Appends elem at the end of the member list and moves the mean towards feat (S->dim floats):
 * mean[j] += (feat[j] - mean[j]) / size, in double precision with the new size. */
VEK_API void vekInsertDynamicSet(vekDynamicSet *S, int elem, const float *feat);

/* ---- Delineation with integer costs ----
 *
 * Common to the operators below: mimg gives each voxel's features (its row of bands), A (required)
 * the adjacency, seeds the voxel (elem) and label of each seed (marker and handicap are not read;
 * null is no seed). Each tree keeps the running mean of the voxels it has conquered; a voxel p that
 * leaves the queue offers each neighbour q still to leave the cost
 *   max(cost[p], trunc(d)),   d = the squared distance between the tree's mean and q's features
 *                                 (double precision), plus the operator's terms,
 * and q takes a strictly lower offer with p's label and tree. Costs leave the queue lowest first,
 * first in first out among equal costs; unreached voxels count as infinitely costly and keep label
 * 0. A seed voxel listed twice is taken out and queued again with its later entry: it stands once,
 * where its last entry stands, with that entry's label. With use_dist the squared feature distance
 * between p and q (single precision) joins d. A seed element outside the image stops with "Invalid
 * element %d: outside [0, %d)". The result is a new label image over mimg's domain. */

/* One set per label: seeds enter at cost 0 into their label's set, and a voxel that leaves the
 * queue at a cost other than 0 joins its label's set. A negative seed label stops with "Seed labels
 * must not be negative". */
VEK_API vekImage *vekDynamicSetObjectPolicy(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                            bool use_dist);
/* One set per seed: seeds enter at cost h (a seed can thus be conquered by a tree offering less,
 * and its own set then keeps only itself); a seed that leaves the queue as its own root gets cost
 * 0, any other voxel joins its tree's set. With h = 0 every seed keeps its label. */
VEK_API vekImage *vekDynamicSetRootPolicy(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                          int h, bool use_dist);
/* The root policy with seeds at cost 0 and no arc term, over the voxels where mask (mimg's domain)
 * is nonzero: the others are never conquered and keep label 0. */
VEK_API vekImage *vekDynamicSetRootPolicyInMask(const vekMImage *mimg, const vekAdjRel *A,
                                                const vekLabeledSet *seeds, const vekImage *mask);
/* The root policy, offers measured against the closest among the roots of p's label removed so
 * far (the one removed last wins a tie); the conquered voxel joins that root's tree. */
VEK_API vekImage *vekDynamicSetMinRootPolicy(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                             int h, bool use_dist);
/* The min-root policy in which a voxel joins its tree's set only when cluster (mimg's domain) has
 * the same value there as at the tree's root. */
VEK_API vekImage *vekDynamicSetWithCluster(const vekMImage *mimg, const vekImage *cluster, const vekAdjRel *A,
                                           const vekLabeledSet *seeds, int h, bool use_dist);
/* The root policy with d = (1 - alpha) dist + alpha D^2 (+ (1 - alpha) times the arc term with
 * use_dist), D the difference of objmap (mimg's domain) between q and p; alpha outside [0, 1]
 * stops with "Alpha must be between (0, 1)". */
VEK_API vekImage *vekDynamicSetRootEnhanced(const vekMImage *mimg, const vekImage *objmap, const vekAdjRel *A,
                                            const vekLabeledSet *seeds, int h, float alpha, bool use_dist);
/* The min-root policy with the mixture of vekDynamicSetRootEnhanced. */
VEK_API vekImage *vekDynamicSetMinRootEnhanced(const vekMImage *mimg, const vekImage *objmap, const vekAdjRel *A,
                                               const vekLabeledSet *seeds, int h, float alpha, bool use_dist);
/* The root policy returning, instead of labels, a new one-band multiband image holding at each
 * voxel the last offer it accepted (0 where none was accepted, seeds included). */
VEK_API vekMImage *vekDTRootWeightsMap(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, int h,
                                       bool use_dist);

/* ---- Delineation with float costs ----
 *
 * The same growth with costs held as floats in a binary heap (equal costs leave in the heap's
 * order): seeds enter at cost delta, the offer to q is
 *   c = dist + gamma * sqd(p, q)    (product in single precision, sum in double),
 * or cost[p] when c is not greater; sqd is the squared feature distance between p and q. gamma < 0
 * stops with "Gamma must be greater than 0.0", delta < 0 with "Delta must be greater than 0". An
 * optional objmap (mimg's domain, null: unused) mixes in its difference D between p and q:
 * c = (1 - alpha) c + alpha D^2, alpha outside [0, 1] stopping with "Alpha must be between (0, 1)"
 * (without objmap alpha is ignored). */

/* The whole forest, c rounded to a float before it is compared. Released with vekDestroyDTForest. */
VEK_API vekDTForest *vekCreateDTForest(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                       float delta, float gamma);
/* Releases the sets, images and record and sets *forest to null; null and a zero-filled record are
 * accepted. */
VEK_API void vekDestroyDTForest(vekDTForest **forest);
/* The labels of the forest grown with the offers compared in double. */
VEK_API vekImage *vekDynTreeRoot(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds, int delta,
                                 float gamma, const vekImage *objmap, float alpha);
/* vekDynTreeRoot with dist the cosine distance 1 - m.f / (|m| |f|) between the tree's mean m and
 * q's features f; where either is the zero vector the offer is cost[p]. */
VEK_API vekImage *vekDynTreeRootWithCosineDistance(const vekMImage *mimg, const vekAdjRel *A,
                                                   const vekLabeledSet *seeds, int delta, float gamma,
                                                   const vekImage *objmap, float alpha);
/* vekDynTreeRoot with dist measured against the closest among the roots of p's label removed so
 * far (the one removed last wins a tie); the conquered voxel joins that root's tree. */
VEK_API vekImage *vekDynTreeClosestRoot(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds,
                                        int delta, float gamma, const vekImage *objmap, float alpha);
/* The path costs of vekDynTreeRoot with seeds at cost 0, no arc term and no object map, as a new
 * float image (2147483648 where no tree arrived). */
VEK_API vekFImage *vekDynTreeRootCostMap(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seeds);

/* ---- Three-band delineation ----
 *
 * The object, root and min-root policies measured on the first three bands only (mimg must have at
 * least three, else "Image must have at least 3 bands"), seeds at cost 0 (no seed is ever
 * relabelled in the root forms). With use_dist the object form adds the squared feature distance
 * between p and q, the root forms its square root. In the min-root form the candidate trees are
 * those of every seed of p's label, the first listed winning a tie. */

/* A new set with a zero three-component mean, released with vekDestroyDynamicSet_CIARP. */
VEK_API vekDynamicSet_CIARP *vekCreateDynamicSet_CIARP(void);
/* Releases the mean and the record and sets *S to null; null and a zero-filled record are accepted. */
VEK_API void vekDestroyDynamicSet_CIARP(vekDynamicSet_CIARP **S);
VEK_API vekImage *vekDynamicSetObjectPolicy_CIARP(const vekMImage *mimg, const vekAdjRel *A,
                                                  const vekLabeledSet *seeds, bool use_dist);
VEK_API vekImage *vekDynamicSetRootPolicy_CIARP(const vekMImage *mimg, const vekAdjRel *A,
                                                const vekLabeledSet *seeds, bool use_dist);
VEK_API vekImage *vekDynamicSetMinRootPolicy_CIARP(const vekMImage *mimg, const vekAdjRel *A,
                                                   const vekLabeledSet *seeds, bool use_dist);

VEK_END_DECLS

#endif
