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

/* The box scaled by alpha about its centre voxel: each corner's offset from the centre is scaled in
 * float and added back, truncated toward zero. A negative begin coordinate becomes 0 with a line
 * "* Scaled Bounding Box: sbb.begin.x: %d < 0... it is gonna be 0" (y, z alike) on standard output;
 * the end is not clipped. Both corners get t = 0. */
VEK_API vekBoundingBox vekScaleBoundingBox(vekBoundingBox bb, float alpha);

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

/* ---- Box CSV files ----
 * One box per line, six integer cells separated by ',': begin.x, begin.y, begin.z, end.x, end.y,
 * end.z; no header is written and t is not stored (it reads back as 0). Paths are printf-style,
 * formatted into VEK_STR_DEFAULT_SIZE bytes, and must end with ".csv". Reading goes through
 * vekReadCSV (a header line of names is recognised and skipped) and converts cells with base-10
 * strtol, so a cell that is not a number gives 0. */

/* A new array with one box per row of the file; the table must have exactly 6 columns. Released
 * with vekDestroyBoundingBoxArray. Runs in parallel over rows. */
VEK_API vekBoundingBoxArray *vekReadBoundingBoxArray(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes one row per box of bbs (created or replaced). Runs in parallel over boxes. */
VEK_API void vekWriteBoundingBoxArray(const vekBoundingBoxArray *bbs, const char *format, ...)
    VEK_PRINTF(2, 3);

/* The box of the first row of the file; columns after the sixth are ignored, while fewer than six
 * columns or a file without rows is a fatal error. */
VEK_API vekBoundingBox vekReadBoundingBox(const char *format, ...) VEK_PRINTF(1, 2);

/* Writes bb as a one-row box file (created or replaced). */
VEK_API void vekWriteBoundingBox(vekBoundingBox bb, const char *format, ...) VEK_PRINTF(2, 3);

VEK_END_DECLS

#endif
