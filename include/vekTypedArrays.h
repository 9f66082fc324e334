/* Typed arrays: a heap buffer `val` of `n` elements owned by the record.
 *
 * Create functions return zeroed arrays owned by the caller; a negative n stops with "Invalid
 * number of elements: %ld < 0". Destroy functions take the address of the caller's pointer, free
 * the buffer and the record, and set the pointer to null (a null address or pointer is accepted).
 * Resize functions replace the caller's record through its address: the first min(old, new)
 * elements are kept and growth appends zeros; a new size of 0 or less is an error.
 *
 * ConvertTo functions build a new array of n elements from a raw buffer whose element type is given
 * by a vekCDataType code: the same type is copied; any other numeric code (char, unsigned char,
 * short, unsigned short, int, unsigned int, long, unsigned long, float, double) is converted with a
 * warning that values may be lost, element by element in parallel for large n. Conversion is plain
 * value conversion without scaling or clamping: integers widen with sign or zero extension, narrower
 * integer targets keep the low-order bytes (300 becomes 44 as a char), real values go to integers
 * by truncation toward zero (real values beyond the range of long saturate to it first, NaN gives
 * 0), and everything goes to float and double as the nearest representable value. A null buffer or
 * a non-numeric type code is a fatal error. The caller owns the result. */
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
VEK_API vekIntArray *vekConvertToIntArray(const void *buffer, long n, vekCDataType type);
/* The array as text: "[" then the elements as "%d" separated by ", ", then "]"; "[]" when empty.
 * A new string owned by the caller, released with free(). */
VEK_API char *vekIntArrayAsString(const vekIntArray *arr);
/* Shuffles the n values in place (Fisher-Yates) with the process-wide rand() generator, so a
 * shuffle repeats for a given seed; fewer than 2 values are left alone. Not thread-safe. */
VEK_API void vekShuffleIntArray(int *values, int n);
/* A new 3-element array holding the voxel's x, y and z (t is dropped). */
VEK_API vekIntArray *vekVoxelToIntArray(vekVoxel v);
/* The voxel (val[0], val[1], val[2]) with t = 0; an array without exactly 3 elements is a fatal
 * error. */
VEK_API vekVoxel vekIntArrayToVoxel(const vekIntArray *arr);

/* NumPy files (one dimension). The Read functions read a .npy file at a printf-style path (a format
 * and its arguments, formatted into VEK_STR_DEFAULT_SIZE bytes): a file of the array's own dtype
 * (i4, f4, f8, i8, i1) is adopted without a copy; any other numeric dtype is converted as by the
 * ConvertTo function, with its warning. A file without exactly one dimension is a fatal error. The
 * Write functions write the array as a one-dimensional file of the array's own dtype and shape
 * (n,). */
VEK_API vekIntArray *vekReadIntArray(const char *format, ...) VEK_PRINTF(1, 2);
VEK_API void vekWriteIntArray(const vekIntArray *arr, const char *format, ...) VEK_PRINTF(2, 3);
VEK_API vekFloatArray *vekReadFloatArray(const char *format, ...) VEK_PRINTF(1, 2);
VEK_API void vekWriteFloatArray(const vekFloatArray *arr, const char *format, ...) VEK_PRINTF(2, 3);
VEK_API vekDblArray *vekReadDblArray(const char *format, ...) VEK_PRINTF(1, 2);
VEK_API void vekWriteDblArray(const vekDblArray *arr, const char *format, ...) VEK_PRINTF(2, 3);
VEK_API vekLongArray *vekReadLongArray(const char *format, ...) VEK_PRINTF(1, 2);
VEK_API void vekWriteLongArray(const vekLongArray *arr, const char *format, ...) VEK_PRINTF(2, 3);
VEK_API vekCharArray *vekReadCharArray(const char *format, ...) VEK_PRINTF(1, 2);
VEK_API void vekWriteCharArray(const vekCharArray *arr, const char *format, ...) VEK_PRINTF(2, 3);

VEK_API vekFloatArray *vekCreateFloatArray(long n);
VEK_API void vekDestroyFloatArray(vekFloatArray **arr);
VEK_API void vekResizeFloatArray(vekFloatArray **arr, long n);
VEK_API vekFloatArray *vekConvertToFloatArray(const void *buffer, long n, vekCDataType type);
/* Text form as vekIntArrayAsString, elements as "%f". */
VEK_API char *vekFloatArrayAsString(const vekFloatArray *farr);
/* A new double array of the same n, each element widened; runs in parallel for large n. */
VEK_API vekDblArray *vekFloatArrayToDblArray(const vekFloatArray *farr);

VEK_API vekDblArray *vekCreateDblArray(long n);
VEK_API void vekDestroyDblArray(vekDblArray **arr);
VEK_API void vekResizeDblArray(vekDblArray **arr, long n);
VEK_API vekDblArray *vekConvertToDblArray(const void *buffer, long n, vekCDataType type);
/* Text form as vekIntArrayAsString, elements as "%.10lf". */
VEK_API char *vekDblArrayAsString(const vekDblArray *arr);
/* A new float array of the same n, each element narrowed to the nearest float; runs in parallel
 * for large n. */
VEK_API vekFloatArray *vekDblArrayToFloatArray(const vekDblArray *darr);
/* A new array holding a copy of the n doubles at values. */
VEK_API vekDblArray *vekCopyDblArray(const double *values, long n);

VEK_API vekLongArray *vekCreateLongArray(long n);
VEK_API void vekDestroyLongArray(vekLongArray **arr);
VEK_API void vekResizeLongArray(vekLongArray **arr, long n);
VEK_API vekLongArray *vekConvertToLongArray(const void *buffer, long n, vekCDataType type);

VEK_API vekULongArray *vekCreateULongArray(long n);
VEK_API void vekDestroyULongArray(vekULongArray **arr);
VEK_API void vekResizeULongArray(vekULongArray **arr, long n);

VEK_API vekCharArray *vekCreateCharArray(long n);
VEK_API void vekDestroyCharArray(vekCharArray **arr);
VEK_API vekCharArray *vekConvertToCharArray(const void *buffer, long n, vekCDataType type);

/* Destroy frees every non-null string, then the pointer array, then the record. Resize keeps
 * exact-length copies of the first min(old, new) strings; new positions are empty 2048-byte buffers. */
VEK_API vekStrArray *vekCreateStrArray(long n);
VEK_API void vekDestroyStrArray(vekStrArray **arr);
VEK_API void vekResizeStrArray(vekStrArray **arr, long n);
/* Text form as vekIntArrayAsString, each string between double quotes. */
VEK_API char *vekStrArrayAsString(const vekStrArray *arr);
/* A new array whose n strings are exact-length copies of the n (non-null) strings at values. */
VEK_API vekStrArray *vekCopyStrArray(char *const *values, long n);
/* A new array of the n strings that follow, in order, each copied into its 2048-byte buffer; a
 * string too long for it gets an exact-length buffer instead, so no text is cut. */
VEK_API vekStrArray *vekStrValues(long n, ...);

VEK_END_DECLS

#endif
