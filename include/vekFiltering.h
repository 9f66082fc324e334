/* Neighbourhood filters: correlation of an image with a weighted kernel.
 *
 * The filters are correlations, not convolutions: the value at p combines weight i with the value
 * at p plus displacement i of the kernel's relation. Neighbours outside the domain are skipped and
 * the remaining weights are not renormalised. Every filter returns a new image owned by the
 * caller, released with vekDestroyImage; no input is modified. */
#ifndef VEK_FILTERING_H
#define VEK_FILTERING_H

#include "vekDefs.h"
#include "vekImage.h"
#include "vekKernel.h"

VEK_BEGIN_DECLS

/* A copy of img (sizes, voxel sizes, chroma) whose every value is the sum of K's weights times the
 * values of its in-domain neighbours, accumulated in single precision and rounded half away from
 * zero (2.5 -> 3, -2.5 -> -3). A colour image is filtered in Y, Cb and Cr (chroma kept as unsigned
 * 16-bit). Parallel. */
VEK_API vekImage *vekLinearFilter(const vekImage *img, const vekKernel *K);

VEK_END_DECLS

#endif
