/* Reslicing a volume: permuting and reversing its axes with an orientation matrix. */
#ifndef VEK_RESLICE_H
#define VEK_RESLICE_H

#include "vekDefs.h"
#include "vekImage.h"
#include "vekMatrix.h"

VEK_BEGIN_DECLS

/* A new image holding img with its axes permuted and reversed by the 4 x 4 matrix M, whose
 * upper-left 3 x 3 block is a signed permutation (one +1 or -1 in each row and column). Output axis
 * r takes the size and voxel size of the input axis c with M[r][c] = +-1; input voxel v goes to
 * round(M (v.x, v.y, v.z, 1)), shifted along every axis whose transformed far corner is negative
 * (so a reversed axis maps x to size - 1 - x). Colour images keep Cb and Cr; alpha is not carried.
 * img is not changed. A matrix that is not 4 x 4 is fatal. Other matrices are followed voxel by
 * voxel, and voxels they send outside the output are left out. Parallel. The caller owns the
 * result (vekDestroyImage). */
VEK_API vekImage *vekResliceImageByTransMatrix(const vekImage *img, const vekMatrix *M);

VEK_END_DECLS

#endif
