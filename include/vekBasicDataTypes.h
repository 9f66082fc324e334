/* Basic value types shared by every subsystem: element-type codes, voxels, points, vectors and
 * image domains. */
#ifndef VEK_BASIC_DATA_TYPES_H
#define VEK_BASIC_DATA_TYPES_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* No element: the empty link of lists and sets, and what an empty queue yields. */
#define VEK_NIL (-1)

/* Element-type codes, shared by generic values, dictionaries, typed-array conversions and NumPy
 * dtypes. */
typedef enum vekCDataType VEK_ENUM_INT {
    VEK_TYPE_UNTYPED = 0,
    VEK_TYPE_BOOL = 1,
    VEK_TYPE_CHAR = 2,
    VEK_TYPE_UCHAR = 3,
    VEK_TYPE_STRING = 4,
    VEK_TYPE_SHORT = 5,
    VEK_TYPE_USHORT = 6,
    VEK_TYPE_INT = 7,
    VEK_TYPE_UINT = 8,
    VEK_TYPE_LONG = 9,
    VEK_TYPE_ULONG = 10,
    VEK_TYPE_FLOAT = 11,
    VEK_TYPE_DOUBLE = 12,
    VEK_TYPE_INT_ARRAY = 13,
    VEK_TYPE_DBL_ARRAY = 14,
    VEK_TYPE_STR_ARRAY = 15,
    VEK_TYPE_INT_MATRIX = 16,
    VEK_TYPE_MATRIX = 17,
    VEK_TYPE_STR_MATRIX = 18,
    VEK_TYPE_DICT = 19,
    VEK_TYPE_PTR = 20
} vekCDataType;

/* Static name of a type code ("int", "vekIntArray", ...); "unknown type" for codes without one. */
VEK_API const char *vekCDataTypeToString(vekCDataType type);

/* Integer coordinates of a voxel; 2-D images use z = 0, t is carried along. */
typedef struct vekVoxel {
    int x, y, z, t;
} vekVoxel;

/* A real-valued point. */
typedef struct vekPoint {
    float x, y, z;
} vekPoint;

/* A real-valued vector, laid out as vekPoint. */
typedef struct vekVector {
    float x, y, z;
} vekVector;

/* A coordinate axis (rotations, flips), passed as one byte. */
typedef char vekAxis;
enum { VEK_AXIS_X = 0, VEK_AXIS_Y = 1, VEK_AXIS_Z = 2 };

/* Sizes of an image domain. */
typedef struct vekImageDomain {
    int xsize, ysize, zsize, tsize;
} vekImageDomain;

/* Copies the voxel at src (x, y, z and t) into dst. */
VEK_API void vekCopyVoxel(const vekVoxel *src, vekVoxel *dst);

VEK_END_DECLS

#endif
