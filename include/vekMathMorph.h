/* Mathematical morphology: grey-scale and binary dilations, erosions and their compositions, and
 * the morphological reconstructions with the filters built on them.
 *
 * Grey-scale operators take a flat structuring element as an adjacency relation (the origin and
 * displacements 1 to n-1; displacement 0 is taken to be the origin) or a weighted one as a
 * kernel. Neighbours outside the image domain take no part. With a mask (an image of the same
 * domain whose non-zero voxels are inside; null for none) voxels outside the mask are 0 in the
 * result and neighbours outside it take no part. The grey-scale results have img's domain, voxel
 * sizes and, for a colour image, its Cb and Cr planes (only `val` is filtered).
 *
 * Binary operators take an image whose zero voxels are background and whose non-zero voxels are
 * objects (any labels) and a Euclidean radius in voxels (voxel sizes ignored). They propagate
 * squared distances from a border set over the 8-neighbourhood (planar images) or the
 * 26-neighbourhood (volumes) and stop beyond the radius, so distances are exact up to the rare
 * deviations of such a propagation.
 *
 * Reconstructions run a queue over every voxel with the marker as initial value and propagate
 * under the max-arc (superior) or min-arc (inferior) path cost against the image, over the
 * 4-neighbourhood (planar images, zsize 1) or the 6-neighbourhood (volumes). Their values do not
 * depend on the order of the queue.
 *
 * Every result is a new image owned by the caller, released with vekDestroyImage; no input is
 * modified unless stated. Images given together must share one domain: anything else is the fatal
 * error of vekVerifyImageDomains, reported under the operator's name. Grey-scale filters and
 * gradients run OpenMP loops; the binary operators and the reconstructions run on the caller's
 * thread. */
#ifndef VEK_MATH_MORPH_H
#define VEK_MATH_MORPH_H

#include "vekAdjacency.h"
#include "vekDefs.h"
#include "vekImage.h"
#include "vekKernel.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* ---- Grey-scale morphology ---- */

/* The maximum of img over A around each voxel (the voxel itself included). A is required; mask
 * may be null. */
VEK_API vekImage *vekDilate(const vekImage *img, const vekAdjRel *A, const vekImage *mask);
/* The minimum of img over A around each voxel, as vekDilate. */
VEK_API vekImage *vekErode(const vekImage *img, const vekAdjRel *A, const vekImage *mask);
/* The erosion of the dilation, both with A and mask. */
VEK_API vekImage *vekClose(const vekImage *img, const vekAdjRel *A, const vekImage *mask);
/* The dilation of the erosion, both with A and mask. */
VEK_API vekImage *vekOpen(const vekImage *img, const vekAdjRel *A, const vekImage *mask);
/* Alternating sequential filters: the closing of the opening (OC) and the opening of the closing
 * (CO), with A and mask. */
VEK_API vekImage *vekAsfOC(const vekImage *img, const vekAdjRel *A, const vekImage *mask);
VEK_API vekImage *vekAsfCO(const vekImage *img, const vekAdjRel *A, const vekImage *mask);

/* Weighted dilation over K's relation (K required, mask may be null): starting from img[p] + w[0],
 * each neighbour in relation order whose value exceeds the current result replaces it by that
 * value + its weight (truncated toward zero). The neighbour's plain value is compared and the
 * stored value includes the weight, so the result depends on the order of the displacements when
 * the weights differ. */
VEK_API vekImage *vekDilateWithKernel(const vekImage *img, const vekKernel *K, const vekImage *mask);
/* Weighted erosion: the mirror of vekDilateWithKernel with img[p] - w[0], neighbours below the
 * current result and value - weight (single precision, truncated toward zero). */
VEK_API vekImage *vekErodeWithKernel(const vekImage *img, const vekKernel *K, const vekImage *mask);
/* The weighted erosion of the weighted dilation, and the reverse, with K and mask. */
VEK_API vekImage *vekCloseWithKernel(const vekImage *img, const vekKernel *K, const vekImage *mask);
VEK_API vekImage *vekOpenWithKernel(const vekImage *img, const vekKernel *K, const vekImage *mask);

/* The morphological gradient: at each voxel the largest minus the smallest value over A around it
 * (the voxel included; a difference beyond the int range wraps). For a colour image, the largest
 * of the ranges of Y, Cb and Cr. A plain image with img's voxel sizes; 0 everywhere when A has
 * fewer than two displacements. */
VEK_API vekImage *vekMorphGrad(const vekImage *img, const vekAdjRel *A);

/* ---- Binary morphology by a radius ----
 *
 * Every operator of this group, and the binary reconstructions below, refuse a radius that is not a
 * finite number ("Radius %f is not a finite number") or is negative ("Radius %f must not be
 * negative"), before anything is made. */

/* Every background voxel of bin within `radius` of the object border takes the value of the
 * border voxel that reached it (its nearest one up to the propagation's deviations), so labels
 * grow without mixing; objects keep their values. *seed (seed must not be null) is the border
 * to grow from, or null for the object border of bin under the 4- (6-) neighbourhood; it is
 * consumed, and replaced on return by a new set, owned by the caller (vekDestroySet), of the
 * voxels reached just beyond the radius: the border of the dilated objects, ready for a following
 * vekErodeBin. Each voxel is listed once in the returned set; a voxel listed twice in the given
 * one is grown from once. Fatal "Invalid element %d: outside [0, %d)" for an element of *seed
 * outside the image. Radius 0 keeps bin and returns the background voxels adjacent (diagonals
 * included) to the object border. */
VEK_API vekImage *vekDilateBin(const vekImage *bin, vekSet **seed, float radius);
/* The mirror of vekDilateBin: object voxels within `radius` of the background border become 0.
 * *seed is the background border to erode from, or null for that of bin under the 4- (6-)
 * neighbourhood (objects touching the image's edge are not eroded from outside it); on return it
 * holds the object voxels reached just beyond the radius. */
VEK_API vekImage *vekErodeBin(const vekImage *bin, vekSet **seed, float radius);
/* Binary closing (dilation, then erosion) and opening (erosion, then dilation) by `radius`,
 * computed on a copy of bin framed by round(radius) + 5 background voxels, so the image's edge
 * does not act as background or object. */
VEK_API vekImage *vekCloseBin(const vekImage *bin, float radius);
VEK_API vekImage *vekOpenBin(const vekImage *bin, float radius);
/* Binary sequential filters on a framed copy: OC erodes by radius, dilates by 2 radius and erodes
 * by radius; CO dilates by radius, erodes by 2 radius and dilates by radius. */
VEK_API vekImage *vekAsfOCBin(const vekImage *bin, float radius);
VEK_API vekImage *vekAsfCOBin(const vekImage *bin, float radius);
/* Every object (positive label) of label_img eroded on its own by `radius`, as vekErodeBin of
 * that object alone from its default border (every voxel of another value 4- or 6-adjacent to
 * it), labels kept: a voxel where two objects touch is eroded in its own object and erodes its
 * neighbour. Voxels of other values are 0. All objects are eroded in one pass over the image. */
VEK_API vekImage *vekErodeLabelImage(const vekImage *label_img, float radius);

/* ---- Reconstructions ---- */

/* Reconstruction by erosion of marker over img: at each voxel, the lowest value over the paths
 * that end there of the larger of the marker at the path's first voxel and the highest img value
 * along the rest of it. With marker >= img it fills every basin of img up to the level at which
 * it spills towards a lower marker. With a mask (may be null) paths stay inside it and voxels
 * outside keep their marker value. */
VEK_API vekImage *vekSuperiorRec(const vekImage *img, const vekImage *marker, const vekImage *mask);
/* Reconstruction by dilation, the dual: the highest value over the paths of the smaller of the
 * marker at the first voxel and the lowest img value along the rest. With marker <= img it cuts
 * every dome of img down to the level at which a higher marker reaches it. */
VEK_API vekImage *vekInferiorRec(const vekImage *img, const vekImage *marker, const vekImage *mask);
/* Closing by reconstruction: vekSuperiorRec of img with its closing (A, mask) as marker. Opening by
 * reconstruction: vekInferiorRec of img with its opening as marker. A is required. */
VEK_API vekImage *vekCloseRec(const vekImage *img, const vekAdjRel *A, const vekImage *mask);
VEK_API vekImage *vekOpenRec(const vekImage *img, const vekAdjRel *A, const vekImage *mask);
/* vekCloseRec of vekOpenRec (OC), and vekOpenRec of vekCloseRec (CO), with A and mask. */
VEK_API vekImage *vekAsfOCRec(const vekImage *img, const vekAdjRel *A, const vekImage *mask);
VEK_API vekImage *vekAsfCORec(const vekImage *img, const vekAdjRel *A, const vekImage *mask);
/* Binary closing by reconstruction: on bin framed by round(radius) + 5 background voxels,
 * vekSuperiorRec of the framed image with its vekCloseBin by radius as marker; frame removed. */
VEK_API vekImage *vekCloseRecBin(const vekImage *bin, float radius);
/* Binary opening by reconstruction: the complement of vekCloseRecBin of the complement of bin
 * (each complement is its own maximum minus each value). */
VEK_API vekImage *vekOpenRecBin(const vekImage *bin, float radius);
/* h-closing: vekSuperiorRec(img, img + H, mask). Every basin of depth up to H is filled, deeper
 * ones are raised by H at their bottom; H = 0 gives a copy. Fatal "Invalid depth for closing
 * basins" for H < 0. */
VEK_API vekImage *vekHClose(const vekImage *img, int H, const vekImage *mask);
/* h-opening: the complement of vekHClose of the complement of img (each complement taking its own
 * input's maximum), with H and mask. Fatal "Invalid height for opening domes" for H < 0. */
VEK_API vekImage *vekHOpen(const vekImage *img, int H, const vekImage *mask);

/* Closing of basins: floods img from the seeds under the max-arc cost, so every voxel ends at the
 * lowest level at which a seed reaches it: basins holding no seed are filled to their spill level.
 * seed may be null (every voxel of the image's faces); mask may be null (the whole image). Voxels
 * outside the mask are 0; voxels of the mask that no seed reaches are INT_MAX. The result has img's
 * voxel sizes and colour planes. Fatal "Seed set is outside mask" for a seed where the mask is 0,
 * "Invalid element %d: outside [0, %d)" for a seed outside the image. A voxel listed twice is
 * queued once. */
VEK_API vekImage *vekCloseBasins(const vekImage *img, const vekSet *seed, const vekImage *mask);
/* Opening of domes, the dual: every voxel ends at the highest level at which a seed reaches it
 * under the min-arc cost; unreached voxels of the mask are INT_MIN. */
VEK_API vekImage *vekOpenDomes(const vekImage *img, const vekSet *seed, const vekImage *mask);

/* Leveling of orig towards impaired over the 4- (6-, by impaired's zsize) neighbourhood: with D the
 * dilation of impaired, I = vekInferiorRec(orig, min(D, orig)), E the erosion of orig and
 * O = max(E, I), the result is vekSuperiorRec(I, O). */
VEK_API vekImage *vekLeveling(const vekImage *orig, const vekImage *impaired);

VEK_END_DECLS

#endif
