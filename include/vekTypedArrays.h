/* Typed arrays: a heap buffer `val` of `n` elements owned by the record.
 *
 * Create functions return zeroed arrays owned by the caller; Destroy functions take the address of
 * the caller's pointer, free the buffer and the record, and set the pointer to null (a null address
 * or pointer is accepted). Resize functions replace the caller's record through its address: the
 * first min(old, new) elements are kept and growth appends zeros; a new size of 0 is an error. */
#ifndef VEK_TYPED_ARRAYS_H
#define VEK_TYPED_ARRAYS_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"

VEK_BEGIN_DECLS

/* Room of every string of a new vekStrArray, terminator included. */
#define VEK_STR_ARRAY_ELEM_SIZE 2048

typedef struct vekIntArray {
    long n;
    int *val;
} vekIntArray;

typedef struct vekFloatArray {
    long n;
    float *val;
} vekFloatArray;

typedef struct vekDblArray {
    long n;
    double *val;
} vekDblArray;

typedef struct vekLongArray {
    long n;
    long *val;
} vekLongArray;

typedef struct vekULongArray {
    long n;
    unsigned long *val;
} vekULongArray;

typedef struct vekCharArray {
    long n;
    char *val;
} vekCharArray;

/* Every string is owned by the array; a new array's strings are empty 2048-byte buffers. */
typedef struct vekStrArray {
    long n;
    char **val;
} vekStrArray;

VEK_API vekIntArray *vekCreateIntArray(long n);
VEK_API void vekDestroyIntArray(vekIntArray **arr);
VEK_API void vekResizeIntArray(vekIntArray **arr, long n);

VEK_API vekFloatArray *vekCreateFloatArray(long n);
VEK_API void vekDestroyFloatArray(vekFloatArray **arr);
VEK_API void vekResizeFloatArray(vekFloatArray **arr, long n);

VEK_API vekDblArray *vekCreateDblArray(long n);
VEK_API void vekDestroyDblArray(vekDblArray **arr);
VEK_API void vekResizeDblArray(vekDblArray **arr, long n);

VEK_API vekLongArray *vekCreateLongArray(long n);
VEK_API void vekDestroyLongArray(vekLongArray **arr);
VEK_API void vekResizeLongArray(vekLongArray **arr, long n);

VEK_API vekULongArray *vekCreateULongArray(long n);
VEK_API void vekDestroyULongArray(vekULongArray **arr);
VEK_API void vekResizeULongArray(vekULongArray **arr, long n);

VEK_API vekCharArray *vekCreateCharArray(long n);
VEK_API void vekDestroyCharArray(vekCharArray **arr);

/* Destroy frees every non-null string, then the pointer array, then the record. Resize keeps
 * exact-length copies of the first min(old, new) strings; new positions are empty 2048-byte buffers. */
VEK_API vekStrArray *vekCreateStrArray(long n);
VEK_API void vekDestroyStrArray(vekStrArray **arr);
VEK_API void vekResizeStrArray(vekStrArray **arr, long n);

VEK_END_DECLS

#endif
