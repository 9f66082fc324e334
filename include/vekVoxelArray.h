/* Arrays of voxels. */
#ifndef VEK_VOXEL_ARRAY_H
#define VEK_VOXEL_ARRAY_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"

VEK_BEGIN_DECLS

/* n voxels in val, owned by the record (the count comes first, unlike vekBoundingBoxArray). */
typedef struct vekVoxelArray {
    long n;
    vekVoxel *val;
} vekVoxelArray;

/* A new array of n zero voxels; released with vekDestroyVoxelArray. */
VEK_API vekVoxelArray *vekCreateVoxelArray(long n);

/* Frees the voxels and the record and sets *arr to null; a null arr or *arr is ignored. */
VEK_API void vekDestroyVoxelArray(vekVoxelArray **arr);

/* Grows arr by one voxel: the voxels from position on move one place up and *voxel is copied into
 * position (0 <= position <= n; not checked). */
VEK_API void vekInsertVoxel(vekVoxelArray *arr, int position, const vekVoxel *voxel);

/* The first index i that maximises the squared distance between a->val[i] and b->val[i] (x, y, z;
 * t ignored); -1 when the arrays are empty or every pair coincides. Arrays of different lengths are
 * a fatal error. */
VEK_API int vekVoxelArrayFurthestPair(const vekVoxelArray *a, const vekVoxelArray *b);

VEK_END_DECLS

#endif
