/* Axis-aligned bounding boxes and their arithmetic.
 *
 * A box is given by its inclusive corners begin and end and is valid when begin <= end on x, y and
 * z. Boxes are passed and returned by value; the t coordinate of the corners is carried but not
 * used by the arithmetic below. An empty box has all six coordinates -1. */
#ifndef VEK_BOUNDING_BOX_H
#define VEK_BOUNDING_BOX_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekVoxelArray.h"

VEK_BEGIN_DECLS

typedef struct vekBoundingBox {
    vekVoxel begin;
    vekVoxel end;
} vekBoundingBox;

/* n boxes in val, owned by the record (the buffer comes first, unlike vekVoxelArray). */
typedef struct vekBoundingBoxArray {
    vekBoundingBox *val;
    long n;
} vekBoundingBoxArray;

/* A new array of n boxes with all coordinates 0; released with vekDestroyBoundingBoxArray. */
VEK_API vekBoundingBoxArray *vekCreateBoundingBoxArray(long n);

/* Frees the boxes and the record and sets *arr to null; a null arr or *arr is ignored. */
VEK_API void vekDestroyBoundingBoxArray(vekBoundingBoxArray **arr);

/* Centre voxel: (begin + end + 1) / 2 per axis, truncated toward zero; t = 0. */
VEK_API vekVoxel vekBoundingBoxCenterVoxel(vekBoundingBox bb);

/* Extent per axis (end - begin + 1), tsize = 0. An invalid box is a fatal error. */
VEK_API vekImageDomain vekBoundingBoxSize(vekBoundingBox bb);

/* Number of voxels in the box; the box's validity is not tested. */
VEK_API long vekBoundingBoxBoxVolume(vekBoundingBox bb);

/* Prints "begin: (%d, %d, %d)\n" and "end: (%d, %d, %d)\n" with the corners' x, y, z. */
VEK_API void vekPrintBoundingBox(vekBoundingBox bb);

/* The box moved on x, y and z so that its centre becomes center; both corners get t = 0. */
VEK_API vekBoundingBox vekCentralizeBoundingBox(vekBoundingBox bb, vekVoxel center);

/* The smallest box holding both boxes (per-axis minimum of the begins, maximum of the ends); t = 0. */
VEK_API vekBoundingBox vekMinBoundingBoxOfBoundingBoxes(vekBoundingBox bb1, vekBoundingBox bb2);

/* The smallest box holding the n voxels (n >= 1, not checked); both corners take v[0].t. */
VEK_API vekBoundingBox vekMinBoundingBoxOfVoxels(const vekVoxel *v, long n);

/* The box clipped to the domain: begin coordinates below 0 become 0 and end coordinates at or beyond
 * the domain's size become size - 1. Begin coordinates beyond the domain and end coordinates below 0
 * are kept, so a box wholly outside stays outside (and may become invalid); t is kept. */
VEK_API vekBoundingBox vekFitBoundingBoxOnImageDomain(vekBoundingBox bb, vekImageDomain domain);

VEK_END_DECLS

#endif
