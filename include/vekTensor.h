/* Tensors: n-dimensional float arrays in row-major order (the last index varies fastest), on which
 * the neural-network layers keep their weights, inputs, activations and errors.
 *
 * A tensor has at least one dimension and at most INT_MAX elements: flat indices and strides are
 * 32-bit ints (element (i0, ..., ik) is val[i0 * accDimension[0] + ... + ik * accDimension[k]]).
 * Extents may be 0 (an empty tensor) but never negative. Every tensor returned is new, owned by the
 * caller and released with vekDestroyTensor, except those made over a caller's buffer, which are
 * released with vekDestroyTensorPointer. Errors are fatal (vekError) and name the reporting
 * function; a null tensor where one is required stops with "Tensor is NULL". The functions here
 * run on the caller's thread and share no state. */
#ifndef VEK_TENSOR_H
#define VEK_TENSOR_H

#include "vekDefs.h"

VEK_BEGIN_DECLS

typedef struct vekTensor {
    float *val;        /* the n elements in row-major order */
    int *dimension;    /* extent of each dimension (ndimension entries); owned */
    int *accDimension; /* stride of each dimension (ndimension entries); owned */
    bool allocated;    /* true for every tensor made here; vekDestroyTensor frees val only when set */
    int ndimension;    /* number of dimensions, at least 1 */
    long n;            /* element count */
} vekTensor;

/* The element of T at the given indices (one per dimension), without bounds checks:
 * vekTensorElem(T, i, j, k) is T->val[vekGetTensorIndex(T, T->ndimension, i, j, k)]. */
#define vekTensorElem(T, ...) ((T)->val[vekGetTensorIndex((T), (T)->ndimension, __VA_ARGS__)])

/* ---- Construction and release ---- */

/* A new zero-filled tensor of ndimension extents (given as ndimension int arguments, or copied from
 * the array dims), owning its values. Fatal when ndimension < 1, an extent is negative, or the
 * element count or a stride exceeds INT_MAX. */
VEK_API vekTensor *vekCreateTensor(int ndimension, ...);
VEK_API vekTensor *vekCreateTensorWithDimArray(int ndimension, const int *dims);

/* The same shape over the caller's buffer val, which is neither copied nor cleared (val may be null
 * for a record whose storage is pointed in later). allocated is still true: release the record with
 * vekDestroyTensorPointer so that the buffer survives (vekDestroyTensor would free it). */
VEK_API vekTensor *vekCreateTensorPointer(float *val, int ndimension, ...);
VEK_API vekTensor *vekCreateTensorPointerWithDimArray(float *val, int ndimension, const int *dims);

/* Frees val (when allocated), both int arrays and the record, and sets *T to null. Accepts a null T,
 * a null *T and a zero-filled record. */
VEK_API void vekDestroyTensor(vekTensor **T);

/* Releases a tensor made over a caller's buffer without freeing the buffer: detaches val, then
 * destroys the record as vekDestroyTensor. Accepts a null T and a null *T. */
VEK_API void vekDestroyTensorPointer(vekTensor **T);

/* A deep copy of T (new values and extent arrays). */
VEK_API vekTensor *vekCreateTensorCopy(const vekTensor *T);

/* ---- Shape ---- */

/* Reshapes T in place to ndimension extents with the same element count; the values keep their
 * memory order. A different count prints "From shape = (...) to shape = (...)" on standard output
 * and stops with "Invalid dimension for tensor with %d elements." (reported by vekReshapeTensor,
 * for both forms); the extent checks are those of vekCreateTensor. */
VEK_API void vekReshapeTensor(vekTensor *T, int ndimension, ...);
VEK_API void vekReshapeTensorWithDimArray(vekTensor *T, int ndimension, const int *dims);

/* A new string (caller frees) holding the shape: "(2, 3, 4)"; "()" for a null tensor. */
VEK_API char *vekTensorDimStr(const vekTensor *T);

/* Prints the shape text and a newline on standard output; a null tensor prints "()" without a
 * newline. */
VEK_API void vekPrintTensorDim(const vekTensor *T);

/* ---- Flat indices ---- */

/* The flat index of the nindices int arguments that follow, summed over the first
 * min(nindices, ndimension) dimensions; exactly nindices arguments are read. No bounds checks:
 * callers pass T->ndimension and one index per dimension. */
VEK_API int vekGetTensorIndex(const vekTensor *T, int nindices, ...);

/* The flat index of indices[0 .. ndimension-1], unchecked. */
VEK_API int vekGetTensorIndexWithDimArray(const vekTensor *T, const int *indices);

/* The flat index of the nindices int arguments, checked: a count other than ndimension stops with
 * "Invalid Index. Dimension mismatch", an index outside [0, extent) with "Invalid Index. %dth
 * dimension = %d"; both are reported by vekTensorElem after "Position = " and "Shape = " lines on
 * standard output. */
VEK_API int vekGetTensorIndexDebug(const vekTensor *T, int nindices, ...);

/* ---- Slices, files and products ---- */

/* A new tensor holding a copy of the box ranges[d][0] <= i_d < ranges[d][1] of T, one {start, end}
 * pair per dimension, in row-major order. Leading extents of 1 are dropped ((1, 1, 3, 4) comes back
 * as (3, 4)); a box of extents all 1 keeps one dimension of extent 1. Every range must satisfy
 * 0 <= start < end <= extent, else the slicing stops naming the dimension and its bounds. */
VEK_API vekTensor *vekSliceTensor(const vekTensor *T, int *const *ranges);

/* Writes T as two single-column files without a header: dims_path holds one extent per line ("%d",
 * written with ';'), values_path one element per line ("%f", six decimals) in memory order, written
 * with separator, which must be ',' or ';'. File errors are those of vekWriteCSV. */
VEK_API void vekWriteTensorCsv(const vekTensor *T, const char *values_path, const char *dims_path, char separator);

/* A new tensor from such a pair, both files read with separator: the first field of each dims row
 * is an extent, of each values row an element. A missing file stops in vekReadCSV; no dims row, an
 * extent or value that is not a number, extents refused by vekCreateTensor, or a count of values
 * other than the product of the extents stop the reading (reported by vekReadTensorCsv). */
VEK_API vekTensor *vekReadTensorCsv(const char *values_path, const char *dims_path, char separator);

/* A new tensor, the product of A and B:
 * - (K) by (K): a (1) tensor holding the dot product;
 * - (M, K) by (K, N): the (M, N) matrix product;
 * - A of 3 or more dimensions (..., M, K) by B (..., K, N) of at most as many: one matrix product
 *   per combination of A's leading indices, B's leading extents being equal to A's or 1 (B is
 *   broadcast there). When B has fewer dimensions, B itself is reshaped in place by prefixing
 *   extents of 1 (its values do not move; the caller's B keeps the new shape).
 * The result has A's extents with the last one replaced by B's last. Shapes that do not fit stop
 * with messages that give both shapes, reported by vekMultTensors; so does a B of one dimension
 * with an A of more. Products run as vekMatrixOps.h says. */
VEK_API vekTensor *vekMultTensors(vekTensor *A, vekTensor *B);

VEK_END_DECLS

#endif
