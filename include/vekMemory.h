/* Memory helpers and memory reports.
 *
 * Every buffer of the library comes from the typed allocators below: they return zero-filled memory
 * and never return null (when memory cannot be obtained the process ends with "Cannot allocate
 * memory space"). A count of 0 is not an error: it yields a valid, freeable buffer. Buffers are
 * owned by the caller and released with free(). */
#ifndef VEK_MEMORY_H
#define VEK_MEMORY_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

/* A complex number: real and imaginary part in double precision. */
typedef struct vekComplex {
    double r;
    double i;
} vekComplex;

/* Process-wide allocation counter; zero when the library is loaded and never changed by it. */
extern VEK_API uint64_t objectCount;

/* Typed allocators: n zero-filled elements. */
VEK_API bool *vekAllocBoolArray(size_t n);
VEK_API char *vekAllocCharArray(size_t n);
VEK_API unsigned char *vekAllocUCharArray(size_t n);
VEK_API short *vekAllocShortArray(size_t n);
VEK_API unsigned short *vekAllocUShortArray(size_t n);
VEK_API int *vekAllocIntArray(size_t n);
VEK_API unsigned int *vekAllocUIntArray(size_t n);
VEK_API long *vekAllocLongIntArray(size_t n);
VEK_API long long *vekAllocLongLongIntArray(size_t n);
VEK_API unsigned long *vekAllocULongArray(size_t n);
VEK_API unsigned long long *vekAllocULLongArray(size_t n);
VEK_API float *vekAllocFloatArray(size_t n);
VEK_API double *vekAllocDoubleArray(size_t n);
VEK_API long double *vekAllocLongDoubleArray(size_t n);
VEK_API vekComplex *vekAllocComplexArray(size_t n);

/* An empty string with room for n characters and the terminator (n + 1 zero bytes). */
VEK_API char *vekAllocString(size_t n);

/* Pointer matrices: nrows row pointers, each to its own zero-filled row of ncols elements. The
 * caller frees every row, then the pointer array. With nrows <= 0 only the pointer array exists. */
VEK_API bool **vekAllocBoolMatrix(int ncols, int nrows);
VEK_API char **vekAllocCharMatrix(int ncols, int nrows);
VEK_API unsigned char **vekAllocUCharMatrix(int ncols, int nrows);
VEK_API short **vekAllocShortMatrix(int ncols, int nrows);
VEK_API unsigned short **vekAllocUShortMatrix(int ncols, int nrows);
VEK_API int **vekAllocIntMatrix(int ncols, int nrows);
VEK_API unsigned int **vekAllocUIntMatrix(int ncols, int nrows);
VEK_API long **vekAllocLongMatrix(int ncols, int nrows);
VEK_API long long **vekAllocLongLongMatrix(int ncols, int nrows);
VEK_API unsigned long **vekAllocULongMatrix(int ncols, int nrows);
VEK_API unsigned long long **vekAllocULLongMatrix(int ncols, int nrows);
VEK_API float **vekAllocFloatMatrix(int ncols, int nrows);
VEK_API double **vekAllocDoubleMatrix(int ncols, int nrows);
VEK_API long double **vekAllocLongDoubleMatrix(int ncols, int nrows);
VEK_API vekComplex **vekAllocComplexMatrix(int ncols, int nrows);

/* Zero-filled arrays aligned to `alignment` bytes (1: no alignment; 2 and 4 are raised to 8; other
 * values must be powers of two multiple of the pointer size). Released with free(). */
VEK_API unsigned char *vekAllocAlignedUCharArray(size_t n, size_t alignment);
VEK_API int *vekAllocAlignedIntArray(size_t n, size_t alignment);
VEK_API float *vekAllocAlignedFloatArray(size_t n, size_t alignment);
VEK_API double *vekAllocAlignedDoubleArray(size_t n, size_t alignment);

/* Fills, copies and arithmetic on plain arrays; a count of 0 or less does nothing. The Copy
 * routines marked parallel split the range over OpenMP threads. */
VEK_API void vekSetIntArray(int *array, int n, int value);
VEK_API void vekSetFloatArray(float *array, int n, float value);
VEK_API void vekInitFloatArray(float *array, int n, float value);
/* Fills n elements with 0, then stores value at position. */
VEK_API void vekInitFloatArrayPos(float *array, int position, int n, float value);
/* Source and destination may overlap. */
VEK_API void vekCopyFloatArray(float *dst, const float *src, int n);
VEK_API void vekCopyIntArray(int *dst, const int *src, int n);                /* parallel */
VEK_API void vekCopyDoubleArray(double *dst, const double *src, int n);       /* parallel */
VEK_API void vekCopyLongLongIntArray(long long *dst, const long long *src, int n); /* parallel */
VEK_API void vekCopyFloatArrayToDblArray(double *dst, const float *src, int n); /* parallel */
VEK_API void vekCopyDblArrayToFloatArray(float *dst, const double *src, int n); /* parallel */
VEK_API void vekCopySizeTArray(size_t *dst, const size_t *src, size_t n);
/* New array holding array1 followed by array2; *n_out receives n1 + n2. */
VEK_API int *vekConcatIntArray(const int *array1, int n1, const int *array2, int n2, int *n_out);
/* Replaces *array (freed) by a new array holding its n1 elements followed by the n2 of array2;
 * a null *array must have n1 == 0. */
VEK_API void vekMergeIntArraysInPlace(int **array, const int *array2, int n1, int n2);
VEK_API void vekSumFloatArrays(const float *a, const float *b, float *out, int n);
VEK_API void vekSumFloatArraysInPlace(float *a, const float *b, int n);
VEK_API void vekSubstractFloatArrays(const float *a, const float *b, float *out, int n);
VEK_API void vekScaleFloatArray(const float *src, float *dst, int n, float factor);
/* Sum of the elements, in parallel. The partial sums are merged in a fixed order, so the result
 * does not depend on the number of threads. */
VEK_API float vekSumFloatArrayElems(const float *array, int n);
/* Exchanges the contents of two strings; each buffer must hold the other's text. */
VEK_API void vekSwapString(char *a, char *b);

/* Memory queries and reports. */
VEK_API void vekGC(void);
/* Bytes currently allocated from the heap (the allocator's statistics). */
VEK_API long vekMemoryUsed(void);
VEK_API long vekGetPhysicalSystemMemory(void);
/* Available memory in bytes, from the third line of /proc/meminfo. */
VEK_API float vekGetAvailableMemory(void);
VEK_API long vekGetFreePhysicalSystemMemory(void);
VEK_API uint64_t vekAllocObjectsCount(void);
VEK_API void vekPrintAllocObjectsCount(void);
/* Size of n elements of elem_size bytes in the unit 'k', 'm' or 'g' (bytes for any other). */
VEK_API double vekMemoryUsedByArray(long n, int elem_size, char unit);
/* Prints a byte count as KB, MB or GB with two decimals, no newline. */
VEK_API void vekPrintMemoryFormatted(long long nbytes);
/* True when both measurements are equal; otherwise reports the difference as unreleased memory. */
VEK_API bool vekVerifyMemory(long initial, long final);

VEK_END_DECLS

#endif
