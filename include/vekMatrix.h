/* Dense matrices: records, shape changes, conversions to arrays, files and text forms.
 *
 * Five records store their elements contiguously in row-major order with a row offset table:
 * element (r, c) is val[tbrow[r] + c] and tbrow[r] = r * ncols, so val may also be walked linearly
 * from 0 to n - 1. Every Create function takes the number of columns first and the number of rows
 * second; the Copy functions that start from a raw buffer (vekCopyIntMatrix, vekCopyStrMatrix,
 * vekCopyBoolMatrix) take the buffer, then rows, then columns. New elements are zero.
 *
 * A record owns tbrow and, unless `allocated` is false (vekMatrix and vekDoubleMatrix), val; a
 * string matrix owns every cell. Destroy functions take the address of the caller's pointer, free
 * what the record owns and set the pointer to null; a null pointer is accepted. Every result below
 * is owned by the caller. Errors are fatal (vekError); vekSubMatrix prints its complaint on
 * standard output and returns null instead. */
#ifndef VEK_MATRIX_H
#define VEK_MATRIX_H

#include <stdio.h>

#include "vekDefs.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* Room of every cell of a new string matrix, terminator included. */
#define VEK_STR_MATRIX_CELL_SIZE 1024

/* Float matrix. n = nrows * ncols in 64 bits; `allocated` is false for a header laid over a
 * caller's buffer (vekCreateMatrixPointer), whose values the record never frees. */
typedef struct vekMatrix {
    int nrows;
    int ncols;
    long n;
    float *val;
    long *tbrow;
    bool allocated;
} vekMatrix;

typedef struct vekDoubleMatrix {
    double *val;
    int ncols;
    int nrows;
    long *tbrow;
    long n;
    bool allocated;
} vekDoubleMatrix;

/* n = ncols * nrows in 32 bits. */
typedef struct vekIntMatrix {
    int *val;
    int ncols;
    int nrows;
    int *tbrow;
    int n;
} vekIntMatrix;

/* n owned strings; cells of a new matrix are empty VEK_STR_MATRIX_CELL_SIZE-byte buffers. */
typedef struct vekStrMatrix {
    char **val;
    int ncols;
    int nrows;
    int *tbrow;
    int n;
} vekStrMatrix;

typedef struct vekBoolMatrix {
    bool *val;
    int ncols;
    int nrows;
    int *tbrow;
    int n;
} vekBoolMatrix;

/* ---- Constructors, copies and destructors ---- */

/* Every constructor below, and vekReallocDoubleMatrix, stops with "Invalid number of columns: %d <
 * 0" or "Invalid number of rows: %d < 0" when given a negative count. */

/* A zeroed float matrix of nrows x ncols that owns its values. */
VEK_API vekMatrix *vekCreateMatrix(int ncols, int nrows);
/* A matrix header over the caller's buffer of ncols * nrows floats (not copied, never freed by the
 * record: `allocated` is false). */
VEK_API vekMatrix *vekCreateMatrixPointer(float *val, int ncols, int nrows);
/* Frees val when the matrix owns it, then tbrow and the record; *M becomes null. */
VEK_API void vekDestroyMatrix(vekMatrix **M);
/* Frees tbrow and the record, never val; *M becomes null. */
VEK_API void vekDestroyMatrixPointer(vekMatrix **M);
/* A new matrix of the same shape owning a copy of the values (also of a matrix over a caller's
 * buffer). */
VEK_API vekMatrix *vekCopyMatrix(const vekMatrix *M);

VEK_API vekDoubleMatrix *vekCreateDoubleMatrix(int ncols, int nrows);
/* A header with tbrow and n set, val null and `allocated` false: no value buffer is made. */
VEK_API vekDoubleMatrix *vekCreateDoubleMatrixNoAlloc(int ncols, int nrows);
/* Gives M the new shape in place: tbrow is rebuilt and val reallocated to n values, keeping the
 * first min(old n, new n) values in storage order (further values are zero). A val that M did
 * not own is copied, not reallocated. M owns its values afterwards. */
VEK_API void vekReallocDoubleMatrix(vekDoubleMatrix *M, int ncols, int nrows);
VEK_API vekDoubleMatrix *vekCopyDoubleMatrix(const vekDoubleMatrix *M);
VEK_API void vekDestroyDoubleMatrix(vekDoubleMatrix **M);

VEK_API vekIntMatrix *vekCreateIntMatrix(int ncols, int nrows);
/* A new nrows x ncols matrix holding a copy of the first nrows * ncols values of val. */
VEK_API vekIntMatrix *vekCopyIntMatrix(const int *val, int nrows, int ncols);
VEK_API void vekDestroyIntMatrix(vekIntMatrix **M);

/* A string matrix whose cells are empty VEK_STR_MATRIX_CELL_SIZE-byte buffers. */
VEK_API vekStrMatrix *vekCreateStrMatrix(int ncols, int nrows);
/* A new nrows x ncols matrix whose cells are exact-length copies of the first nrows * ncols
 * (non-null) strings of val, row-major. */
VEK_API vekStrMatrix *vekCopyStrMatrix(char *const *val, int nrows, int ncols);
/* Frees the row table, every cell, the cell array and the record; *M becomes null. */
VEK_API void vekDestroyStrMatrix(vekStrMatrix **M);

VEK_API vekBoolMatrix *vekCreateBoolMatrix(int ncols, int nrows);
/* A new nrows x ncols matrix holding a copy of nrows * ncols booleans of val. */
VEK_API vekBoolMatrix *vekCopyBoolMatrix(const bool *val, int nrows, int ncols);
VEK_API void vekDestroyBoolMatrix(vekBoolMatrix **M);

/* ---- Shape changes and cut-outs ---- */

/* Replace *M by a matrix of ncols x nrows that keeps the overlapping top-left block; elements
 * outside it are zero (empty cells for strings; kept cells become exact-length copies). A null *M
 * is created; a matrix that already has the shape is left alone (same record). Counts below 1 are
 * a fatal error. */
VEK_API void vekResizeMatrix(vekMatrix **M, int ncols, int nrows);
VEK_API void vekResizeDoubleMatrix(vekDoubleMatrix **M, int ncols, int nrows);
VEK_API void vekResizeIntMatrix(vekIntMatrix **M, int ncols, int nrows);
VEK_API void vekResizeStrMatrix(vekStrMatrix **M, int ncols, int nrows);

/* Gives the same n values the shape ncols x nrows in place (values are not moved); a product other
 * than n is a fatal error. */
VEK_API void vekReshapeMatrix(vekMatrix *M, int ncols, int nrows);

/* A new ncols x nrows matrix with M in its top-left corner (cut where a count is smaller) and 1 on
 * the diagonal positions outside M's columns or below its rows. Smaller counts in both dimensions
 * are a fatal error. */
VEK_API vekMatrix *vekExtendMatrix(const vekMatrix *M, int ncols, int nrows);

/* Replaces *M by a matrix with count more rows (axis 0) or columns (axis 1), the added elements
 * set to value. Any other axis is a fatal error. */
VEK_API void vekExpandMatrixInPlace(vekMatrix **M, char axis, int count, float value);

/* Replaces *A by A joined with B: axis 1 appends B's rows below A's (the column counts must be
 * equal), axis 0 appends B's columns to the right of A's (the row counts must be equal). A null B
 * changes nothing; a null *A receives a copy of B. B is not modified. */
VEK_API void vekConcatMatricesInPlace(vekMatrix **A, const vekMatrix *B, char axis);

/* A new matrix stacking the rows of the n matrices in array order; every matrix must be non-null
 * and have the first one's column count. n < 1 gives an empty 0 x 0 matrix. */
VEK_API vekMatrix *vekMergeMatrixArrayVertical(vekMatrix *const *matrices, int n);
/* A new matrix placing the non-null matrices side by side in array order (null entries are
 * skipped); all must have the row count of the first. No matrix gives an empty 0 x 0 matrix. */
VEK_API vekMatrix *vekMergeMatrixArrayHorizontal(vekMatrix *const *matrices, int n);
VEK_API vekIntMatrix *vekMergeIntMatrixArrayHorizontal(vekIntMatrix *const *matrices, int n);

/* A new matrix of rows [r0, r1) and columns [c0, c1) of M; equal bounds give an empty matrix.
 * Inconsistent bounds print a message on standard output and return null. */
VEK_API vekMatrix *vekSubMatrix(const vekMatrix *M, int r0, int r1, int c0, int c1);

/* Copies src's nrows * ncols values into the front of dst's buffer; dst must hold at least that many
 * values (fatal "Dimensions mismatch" otherwise) and keeps any further ones. */
VEK_API void vekCopyMatrixInPlace(const vekMatrix *src, vekMatrix *dst);
/* Copies src into *dst, first creating *dst when it is null or replacing it by a new matrix when
 * its shape differs from src's. */
VEK_API void vekCopyMatrixInPlaceSafe(const vekMatrix *src, vekMatrix **dst);

/* ---- Conversions to arrays ----
 * A new array of record pointers (released with free() after destroying each record). */

/* nrows double arrays, array r holding row r. */
VEK_API vekDblArray **vekMatrixToDblArraySetByRow(const vekMatrix *M);
VEK_API vekFloatArray **vekMatrixToFloatArraySetByRow(const vekMatrix *M);
/* ncols double arrays, array c holding column c top to bottom. */
VEK_API vekDblArray **vekMatrixToDblArraySetByColumn(const vekMatrix *M);
VEK_API vekFloatArray **vekMatrixToFloatArraySetByColumn(const vekMatrix *M);

/* ---- Files ----
 * Printf-style paths are a format and its arguments, formatted into VEK_STR_DEFAULT_SIZE bytes. */

/* A two-dimensional .npy file of any numeric dtype, converted to float (with the conversion
 * warning) unless it is f4; a Fortran-ordered file is transposed into row order. Other numbers of
 * dimensions, and extents that do not fit the record's int fields, are fatal errors; so is a shape
 * of more than 2^20 rows without columns, whose row table the file could not back. */
VEK_API vekMatrix *vekReadMatrix(const char *format, ...) VEK_PRINTF(1, 2);
/* Writes M as a two-dimensional .npy file of dtype f4, shape (nrows, ncols). */
VEK_API void vekWriteMatrix(const vekMatrix *M, const char *format, ...) VEK_PRINTF(2, 3);
/* As vekReadMatrix, converted to int (dtype i4 is taken as it is). */
VEK_API vekIntMatrix *vekReadIntMatrix(const char *format, ...) VEK_PRINTF(1, 2);
/* Writes M as a two-dimensional .npy file of dtype i4. */
VEK_API void vekWriteIntMatrix(const vekIntMatrix *M, const char *format, ...) VEK_PRINTF(2, 3);

/* Raw matrix form: the column count and the row count as signed 32-bit numbers, then the n values
 * as float32, row after row, all little-endian. The stream functions read or write one matrix at
 * the stream's current position and leave it just after it, so several matrices or other data can
 * follow each other in one file. A stream that is short, or that claims negative counts or more
 * than 2^20 rows without columns, is the fatal "Reading error". */
VEK_API vekMatrix *vekReadRawMatrixFILE(FILE *fp);
VEK_API void vekWriteRawMatrixFILE(const vekMatrix *M, FILE *fp);
/* Deprecated plain-path forms of the above (in favour of vekReadMatrix / vekWriteMatrix). */
VEK_API vekMatrix *vekReadRawMatrix(const char *filename);
VEK_API void vekWriteRawMatrix(const vekMatrix *M, const char *filename);

/* Raw boolean form: the two 32-bit counts (columns first), then one byte per element, row after
 * row; nonzero bytes read as true. */
VEK_API vekBoolMatrix *vekReadBoolMatrix(const char *filename);
VEK_API void vekWriteBoolMatrix(const vekBoolMatrix *M, const char *filename);

/* CSV text with separator ',' and no header line, each element written as "%f". */
VEK_API void vekWriteMatrixCSV(const vekMatrix *M, const char *filename);
/* A matrix of the table's rows and columns (a header line, when the CSV reader detects one, is not
 * part of it); each cell's leading number, 0 when it has none. */
VEK_API vekMatrix *vekReadMatrixCSV(const char *filename);

/* ---- Text forms ---- */

/* Standard output: a newline, then each row as "%lf " per element and a newline. */
VEK_API void vekPrintMatrix(const vekMatrix *M);
VEK_API void vekPrintDoubleMatrix(const vekDoubleMatrix *M);
/* Standard output, one line per row r: "[r] = [ e0,  e1, ... ek ]". */
VEK_API void vekPrintIntMatrix(const vekIntMatrix *M);
/* "[[a, b], [c, d]]" with elements as "%f" / "%d" / between double quotes; "[]" without rows. A new
 * string released with free(). */
VEK_API char *vekMatrixAsString(const vekMatrix *M);
VEK_API char *vekIntMatrixAsString(const vekIntMatrix *M);
VEK_API char *vekStrMatrixAsString(const vekStrMatrix *M);

VEK_END_DECLS

#endif
