/* The segmentation robot ("TOLM Bot"): a simulated annotator that corrects an interactive
 * segmentation by drawing markers.
 *
 * The robot holds an image, its binary ground truth (0 background, 1 object), the current
 * segmentation and the error between them. It does not segment: the caller delineates from
 * bot->seeds with any method, stores the result in bot->segm and calls vekRobotUpdateError; while
 * vekRobotContinue answers true, one seed search places new markers (small disks of seeds carrying
 * the ground-truth label of their centre) inside the error regions, away from the ground-truth
 * borders, and the caller segments again.
 *
 * A seed search first lists candidate centres, one per component class, by decreasing component
 * size, then places at most max_seed_per_iter markers. A centre whose limit_mrk_rad neighbourhood
 * (clearance) meets another ground-truth value is skipped. A marker inserts, at the head of
 * bot->seeds, each voxel of mrk_radius around its centre that is inside the domain and not a seed
 * yet; a search that inserts nothing sets `converged`. Searches cost time in proportion to the image.
 *
 * The robot owns its images, its seed set and both relations; the caller may replace any of them
 * between steps (they must keep the ground truth's domain). Prints go to standard output. Failures
 * (a null robot or member, images of different domains) are fatal through vekError. */
#ifndef VEK_ROBOT_H
#define VEK_ROBOT_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekFIFO.h"
#include "vekImage.h"
#include "vekLabeledSet.h"

VEK_BEGIN_DECLS

typedef struct vekRobot {
    int stop_iter;          /* the robot stops once cur_iter exceeds it */
    int cur_iter;           /* error updates so far */
    float stop_acur;        /* the robot stops once cur_acur exceeds it */
    float cur_acur;         /* Dice of segm and gt_img at the last update */
    int max_seed_per_iter;  /* the most markers one search places; 1 after creation */
    bool converged;         /* set by a search that inserted no seed */
    vekImage *orig;         /* the image to segment */
    vekImage *gt_img;       /* the ground truth, 0 background, 1 object */
    vekImage *segm;         /* the current segmentation, written by the caller */
    vekImage *error;        /* 0 where segm equals gt_img, gt_img + 1 elsewhere */
    vekLabeledSet *seeds;   /* every seed placed so far, newest first, labelled by gt_img */
    vekAdjRel *mrk_radius;  /* the shape of a marker; a circle of radius 2 after creation */
    vekAdjRel *limit_mrk_rad; /* the clearance around a centre; a circle of radius 3 after creation */
} vekRobot;

/* A new robot (vekDestroyRobot) for the image and ground truth read from the two plain paths
 * (vekReadImageByExt). The ground truth must have the image's domain; it is binarised: 1 where its
 * value exceeds M / 2 (M its maximum, integer division), 0 elsewhere. segm and error start at 0,
 * the counters at 0, no seeds. */
VEK_API vekRobot *vekCreateRobot(const char *orig_path, const char *gt_path, int stop_iter, float stop_acur);
/* Starts a new run with the same images, limits and relations: segm and error 0, cur_iter 0,
 * cur_acur 0, converged false, no seeds. */
VEK_API void vekResetRobotSegmentation(vekRobot *bot);
/* Frees the robot with its images, seeds and relations and sets *bot to null; a null bot or *bot,
 * and a zero-filled record, are accepted. */
VEK_API void vekDestroyRobot(vekRobot **bot);
/* Recomputes error from segm (which must have the ground truth's domain) and gt_img, adds 1 to
 * cur_iter and sets cur_acur to vekDiceSimilarity(segm, gt_img). */
VEK_API void vekRobotUpdateError(vekRobot *bot);
/* The seed searches. Planar images: centres on the multiscale skeleton of the error (MSSkel) or at
 * the centroid of the first error component of each error value (CenterOfMass). Volumes: centres at
 * the deepest voxel of the largest error region (EDT3D) or at the centroid, in three dimensions, of
 * the first error component of each value (CenterOfMass3D). A centroid may lie outside its
 * component; it is then marked with the ground truth found there. */
VEK_API void vekRobotFindSeedsMSSkel(vekRobot *bot);
VEK_API void vekRobotFindSeedsCenterOfMass(vekRobot *bot);
VEK_API void vekRobotFindSeedsCenterOfMass3D(vekRobot *bot);
VEK_API void vekRobotFindSeedsEDT3D(vekRobot *bot);

/* Prints "Iteration: %d\n" and "Accuracy: %f\n" on standard output. */
VEK_API void vekRobotPrintInfo(vekRobot *bot);
/* Whether the robot should go on: false, after printing why, once cur_acur > stop_acur, once
 * cur_iter > stop_iter (both messages can print in one call), or when converged is set. */
VEK_API bool vekRobotContinue(vekRobot *bot);

/* The interior Euclidean distance transform of label_img over a sphere of radius sqrt(2): the new
 * squared distance map into *dist_out and the label of each voxel's nearest border component into
 * *label_out (both required, both owned by the caller). */
VEK_API void vekEDT3D(vekImage *label_img, vekImage **dist_out, vekImage **label_out);
/* Writes, at every voxel of the component of p (voxels of p's value joined by the 6-neighbourhood),
 * the component's voxel count into vol (label_img's domain). visit and mark are FIFOs of at least
 * label_img->n elements shared by all calls of one search: a voxel once queued is never queued
 * again, so each component is counted once however many of its voxels are asked for. */
VEK_API void vekObjectVolumeFromVoxel(vekImage *label_img, int p, vekImage *vol, vekFIFO *visit, vekFIFO *mark);

VEK_END_DECLS

#endif
