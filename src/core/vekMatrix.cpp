/*
 * Provides row-major matrices of float, double, int, bool and string cells, with creation,
 * copying, reshaping, merging, cutting and text output. A record holds the cells in one flat array
 * and a table tbrow with the start of each row, so cell (r, c) sits at tbrow[r] + c; functions
 * that change the shape must renew that table. Shared templates do the work for several cell
 * types, and the exported functions check their arguments and pass their own name on for error
 * messages. Functions that take a pointer to a matrix pointer may replace the matrix, which makes
 * older copies of that pointer invalid.
 */
#include "vekMatrix.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/detail/checks.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/strings.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// Copies element (r, c) of src into (dr, dc) of dst; string cells become exact-length copies.
template <typename Mat>
void copyCell(const Mat *src, long r, long c, Mat *dst, long dr, long dc, const char *function) {
    const long from = src->tbrow[r] + c;
    const long to = dst->tbrow[dr] + dc;
    if constexpr (std::is_same_v<Mat, vekStrMatrix>) {
        // The destination cell owns its string, so the old one is released before it is replaced.
        // Copying the text instead of the pointer lets both matrices be destroyed independently.
        std::free(dst->val[to]);
        dst->val[to] = copyString(src->val[from], function);
    } else {
        dst->val[to] = src->val[from];
    }
}

// Keeps the overlapping top-left part by row and column. A 2 by 2 matrix with rows 1 2 and 3 4
// resized to 3 columns still has 3 at the start of its second row, unlike vekReallocDoubleMatrix,
// which lets values flow on.
template <typename Mat>
void resizeMatrix(Mat **M, int ncols, int nrows, const char *function) {
    if (ncols <= 0 || nrows <= 0) {
        vekError("The new quantity of columns and rows must be greater than 0", function);
    }
    // A null matrix is accepted and simply created at the requested size.
    if (*M == nullptr) {
        *M = createMatrix<Mat>(ncols, nrows, function);
        return;
    }
    // With an unchanged shape the same matrix stays in place, and pointers to it remain valid.
    if ((*M)->ncols == ncols && (*M)->nrows == nrows) return;
    Mat *R = createMatrix<Mat>(ncols, nrows, function);
    const int rows = std::min((*M)->nrows, nrows);
    const int cols = std::min((*M)->ncols, ncols);
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) copyCell(*M, r, c, R, r, c, function);
    }
    // Destroyed after the copy, since the cells are read from it until then.
    destroyMatrix(M);
    *M = R;
}

// Side by side in array order, skipping null entries; all must have the first one's row count.
template <typename Mat>
Mat *mergeHorizontal(Mat *const *matrices, int n, const char *function) {
    // Stands for no matrix seen yet; the first non-null entry sets the row count that the others
    // must match.
    int nrows = -1;
    long ncols = 0;
    for (int i = 0; i < n; i++) {
        const Mat *m = matrices[i];
        if (m == nullptr) continue;
        if (nrows < 0) nrows = m->nrows;
        if (m->nrows != nrows) vekError("Number of rows in all the matrices must be the same.", function);
        ncols += m->ncols;
    }
    // Reached when n is 0 or less, or when all entries are null.
    if (nrows < 0) return createMatrix<Mat>(0, 0, function);
    Mat *R = createMatrix<Mat>(static_cast<int>(ncols), nrows, function);
    long offset = 0;
    for (int i = 0; i < n; i++) {
        const Mat *m = matrices[i];
        if (m == nullptr) continue;
        for (int r = 0; r < nrows; r++) {
            // Each source row goes to its own place in the wider row, so a single block copy is
            // not possible. With widths 2 and 3, the second matrix starts at column 2 of every
            // row.
            std::memcpy(R->val + R->tbrow[r] + offset, m->val + m->tbrow[r], sizeof(MatElem<Mat>) * countOf(m->ncols));
        }
        offset += m->ncols;
    }
    return R;
}

// Returns one array per row or per column. The outer block and the arrays in it are separate
// allocations, which the caller has to release.
template <typename Arr, typename Mat>
Arr **matrixToArrays(const Mat *M, bool byRow, Arr *(*create)(long), const char *function) {
    const int count = byRow ? M->nrows : M->ncols;
    const int len = byRow ? M->ncols : M->nrows;
    Arr **arrays = allocArray<Arr *>(countOf(count), function);
    for (int i = 0; i < count; i++) {
        arrays[i] = create(len);
        for (int k = 0; k < len; k++) {
            // A row is read from consecutive cells. A column takes cell i of each row k in turn.
            const long at = byRow ? M->tbrow[i] + k : M->tbrow[k] + i;
            // Converts to the array's own element type, so float cells can fill a double array.
            arrays[i]->val[k] = static_cast<std::remove_pointer_t<decltype(Arr::val)>>(M->val[at]);
        }
    }
    return arrays;
}

// "[[e, e], [e, e]]" with each element written by `element`; the caller frees the result.
template <typename Mat, typename Element>
char *matrixAsString(const Mat *M, Element element, const char *function) {
    std::string text = "[";
    for (int r = 0; r < M->nrows; r++) {
        if (r > 0) text += ", ";
        text += '[';
        for (int c = 0; c < M->ncols; c++) {
            if (c > 0) text += ", ";
            element(text, M->val[M->tbrow[r] + c]);
        }
        text += ']';
    }
    text += ']';
    return copyString(text.c_str(), function);
}

void appendFormatted(std::string &text, const char *format, double v) {
    char buf[512]; // enough for "%f" of any double
    formatC(buf, sizeof buf, format, v);
    text += buf;
}

template <typename Mat>
void printRealMatrix(const Mat *M) {
    std::printf("\n");
    for (int r = 0; r < M->nrows; r++) {
        for (int c = 0; c < M->ncols; c++) printC(stdout, "%lf ", static_cast<double>(M->val[M->tbrow[r] + c]));
        std::printf("\n");
    }
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

/* ---- Constructors, copies and destructors ---- */

vekMatrix *vekCreateMatrix(int ncols, int nrows) { return createMatrix<vekMatrix>(ncols, nrows, "vekCreateMatrix"); }

// Lays a matrix over the caller's buffer instead of copying it; the false argument leaves out the
// allocation of cells. The buffer must hold ncols * nrows floats and outlive the matrix.
vekMatrix *vekCreateMatrixPointer(float *val, int ncols, int nrows) {
    vekMatrix *M = createMatrix<vekMatrix>(ncols, nrows, "vekCreateMatrixPointer", false);
    M->val = val;
    return M;
}

void vekDestroyMatrix(vekMatrix **M) { destroyMatrix(M); }

// Counterpart of vekCreateMatrixPointer: frees the row table and the record but leaves val to its
// owner.
void vekDestroyMatrixPointer(vekMatrix **M) {
    if (M == nullptr || *M == nullptr) return;
    std::free((*M)->tbrow);
    std::free(*M);
    *M = nullptr;
}

vekMatrix *vekCopyMatrix(const vekMatrix *M) {
    requireMatrix(M, "vekCopyMatrix");
    vekMatrix *C = createMatrix<vekMatrix>(M->ncols, M->nrows, "vekCopyMatrix");
    // Skipped for an empty matrix, which has nothing to copy.
    if (M->n > 0) std::memcpy(C->val, M->val, sizeof(float) * countOf(M->n));
    return C;
}

vekDoubleMatrix *vekCreateDoubleMatrix(int ncols, int nrows) {
    return createMatrix<vekDoubleMatrix>(ncols, nrows, "vekCreateDoubleMatrix");
}

// Creates the shape and row table without cells; val must be attached before cells are read.
// vekReallocDoubleMatrix can also supply an owned buffer later.
vekDoubleMatrix *vekCreateDoubleMatrixNoAlloc(int ncols, int nrows) {
    return createMatrix<vekDoubleMatrix>(ncols, nrows, "vekCreateDoubleMatrixNoAlloc", false);
}

// Changes the size while keeping the record's address. Values stay in flat order and are not
// realigned to rows: 1 2 / 3 4 resized to 3 columns and 2 rows becomes 1 2 3 / 4 0 0.
void vekReallocDoubleMatrix(vekDoubleMatrix *M, int ncols, int nrows) {
    requireArg(M, "Matrix", "vekReallocDoubleMatrix");
    const char *function = "vekReallocDoubleMatrix";
    requireShape(ncols, nrows, function);
    const long n = std::max(0L, static_cast<long>(ncols) * static_cast<long>(nrows));
    // Built in a separate block first, so the record keeps its old table until the new cells are
    // ready as well.
    long *tbrow = allocArray<long>(countOf(nrows), function);
    for (int r = 0; r < nrows; r++) tbrow[r] = static_cast<long>(r) * ncols;
    // The number of leading values that survive: the smaller of the old and new sizes.
    const long keep = std::min(std::max(0L, M->n), n);
    double *val;
    if (M->allocated) {
        // Asks for at least one element, because realloc with size 0 may return null, which would
        // be taken for a failed allocation.
        val = static_cast<double *>(std::realloc(M->val, sizeof(double) * std::max<std::size_t>(countOf(n), 1)));
        if (val == nullptr) {
            std::free(tbrow);
            fatal(function, "Cannot allocate memory space");
        }
        // realloc leaves added memory unset, so the part beyond the kept values is zeroed here.
        std::fill(val + keep, val + n, 0.0);
    } else {
        // Values laid over a buffer the record does not own are copied, never reallocated.
        val = allocArray<double>(countOf(n), function);
        if (M->val != nullptr && keep > 0) std::memcpy(val, M->val, sizeof(double) * countOf(keep));
    }
    std::free(M->tbrow);
    M->tbrow = tbrow;
    M->val = val;
    M->ncols = ncols;
    M->nrows = nrows;
    M->n = n;
    // From here on the record owns its cells, even if it was laid over a foreign buffer before, so
    // a further call may use realloc.
    M->allocated = true;
}

vekDoubleMatrix *vekCopyDoubleMatrix(const vekDoubleMatrix *M) {
    requireMatrix(M, "vekCopyDoubleMatrix");
    vekDoubleMatrix *C = createMatrix<vekDoubleMatrix>(M->ncols, M->nrows, "vekCopyDoubleMatrix");
    if (M->n > 0) std::memcpy(C->val, M->val, sizeof(double) * countOf(M->n));
    return C;
}

void vekDestroyDoubleMatrix(vekDoubleMatrix **M) { destroyMatrix(M); }

vekIntMatrix *vekCreateIntMatrix(int ncols, int nrows) {
    return createMatrix<vekIntMatrix>(ncols, nrows, "vekCreateIntMatrix");
}

// Takes rows before columns, the opposite of the create functions. The values must be in row-major
// order.
vekIntMatrix *vekCopyIntMatrix(const int *val, int nrows, int ncols) {
    // The product is formed in long long so that large sizes do not overflow int. A null val is
    // accepted when there is nothing to copy.
    if (static_cast<long long>(nrows) * ncols > 0) requireArg(val, "Values", "vekCopyIntMatrix");
    vekIntMatrix *M = createMatrix<vekIntMatrix>(ncols, nrows, "vekCopyIntMatrix");
    if (M->n > 0) std::memcpy(M->val, val, sizeof(int) * countOf(M->n));
    return M;
}

void vekDestroyIntMatrix(vekIntMatrix **M) { destroyMatrix(M); }

vekStrMatrix *vekCreateStrMatrix(int ncols, int nrows) {
    return createMatrix<vekStrMatrix>(ncols, nrows, "vekCreateStrMatrix");
}

vekStrMatrix *vekCopyStrMatrix(char *const *val, int nrows, int ncols) {
    if (static_cast<long long>(nrows) * ncols > 0) requireArg(val, "Values", "vekCopyStrMatrix");
    const char *function = "vekCopyStrMatrix";
    // Created without cells, because the loop below fills every one with its own copy of the
    // caller's string.
    vekStrMatrix *M = createMatrix<vekStrMatrix>(ncols, nrows, function, false);
    M->val = allocArray<char *>(countOf(M->n), function);
    for (int i = 0; i < M->n; i++) M->val[i] = copyString(val[i], function);
    return M;
}

void vekDestroyStrMatrix(vekStrMatrix **M) { destroyMatrix(M); }

vekBoolMatrix *vekCreateBoolMatrix(int ncols, int nrows) {
    return createMatrix<vekBoolMatrix>(ncols, nrows, "vekCreateBoolMatrix");
}

vekBoolMatrix *vekCopyBoolMatrix(const bool *val, int nrows, int ncols) {
    if (static_cast<long long>(nrows) * ncols > 0) requireArg(val, "Values", "vekCopyBoolMatrix");
    vekBoolMatrix *M = createMatrix<vekBoolMatrix>(ncols, nrows, "vekCopyBoolMatrix");
    // The element count serves as the byte count, which relies on bool taking one byte.
    if (M->n > 0) std::memcpy(M->val, val, countOf(M->n));
    return M;
}

void vekDestroyBoolMatrix(vekBoolMatrix **M) { destroyMatrix(M); }

/* ---- Shape changes and cut-outs ---- */

void vekResizeMatrix(vekMatrix **M, int ncols, int nrows) {
    requireArg(M, "Matrix Reference", "vekResizeMatrix");
    // *M may be null, and after a change of shape it points at a new matrix.
    resizeMatrix(M, ncols, nrows, "vekResizeMatrix");
}
void vekResizeDoubleMatrix(vekDoubleMatrix **M, int ncols, int nrows) {
    requireArg(M, "Matrix Reference", "vekResizeDoubleMatrix");
    resizeMatrix(M, ncols, nrows, "vekResizeDoubleMatrix");
}
void vekResizeIntMatrix(vekIntMatrix **M, int ncols, int nrows) {
    requireArg(M, "Matrix Reference", "vekResizeIntMatrix");
    resizeMatrix(M, ncols, nrows, "vekResizeIntMatrix");
}
void vekResizeStrMatrix(vekStrMatrix **M, int ncols, int nrows) {
    // For strings the kept cells are duplicated before the old matrix goes, so char pointers taken
    // from it earlier must not be used afterwards.
    requireArg(M, "Matrix Reference", "vekResizeStrMatrix");
    resizeMatrix(M, ncols, nrows, "vekResizeStrMatrix");
}

// Changes the shape in place without moving a value: 1 2 3 / 4 5 6 reshaped to 2 columns and 3
// rows reads 1 2 / 3 4 / 5 6. The number of cells must stay the same.
void vekReshapeMatrix(vekMatrix *M, int ncols, int nrows) {
    requireMatrix(M, "vekReshapeMatrix");
    if (static_cast<long>(ncols) * static_cast<long>(nrows) != M->n) vekError("Dimensions mismatch", "vekReshapeMatrix");
    // Both the number of rows and their stride may change, so the table is rebuilt and not
    // patched.
    long *tbrow = allocArray<long>(countOf(nrows), "vekReshapeMatrix");
    for (int r = 0; r < nrows; r++) tbrow[r] = static_cast<long>(r) * ncols;
    std::free(M->tbrow);
    M->tbrow = tbrow;
    M->ncols = ncols;
    M->nrows = nrows;
}

vekMatrix *vekExtendMatrix(const vekMatrix *M, int ncols, int nrows) {
    requireMatrix(M, "vekExtendMatrix");
    if (ncols < M->ncols && nrows < M->nrows) vekError("Cannot extend the dimensions of the matrix", "vekExtendedMatrix");
    vekMatrix *E = createMatrix<vekMatrix>(ncols, nrows, "vekExtendMatrix");
    const int cols = std::min(M->ncols, ncols);
    for (int i = 0; i < nrows; i++) {
        if (i < M->nrows) {
            std::memcpy(E->val + E->tbrow[i], M->val + M->tbrow[i], sizeof(float) * countOf(cols));
            // Puts a 1 on the diagonal where the row exists in M but the column does not. With 3
            // rows and 2 columns extended to 3 columns, row 2 gets its 1 at column 2.
            if (i >= M->ncols && i < ncols) E->val[E->tbrow[i] + i] = 1.0f;
        } else if (i < ncols) {
            // Rows beyond those of M take a 1 on the diagonal, so a 3 by 3 transform extended to 4
            // by 4 gets a 1 in its last corner.
            E->val[E->tbrow[i] + i] = 1.0f;
        }
    }
    return E;
}

// Adds count rows at the bottom for axis 0 or count columns at the right for axis 1, filled with
// value. The axis is the number 0 or 1, not the character.
void vekExpandMatrixInPlace(vekMatrix **M, char axis, int count, float value) {
    requireArg(M, "Matrix Reference", "vekExpandMatrixInPlace");
    requireMatrix(*M, "vekExpandMatrixInPlace");
    const vekMatrix *old = *M;
    int ncols = old->ncols;
    int nrows = old->nrows;
    if (axis == 0) {
        nrows += count;
    } else if (axis == 1) {
        ncols += count;
    } else {
        vekError("Axis must be 0 for rows or 1 for columns", "vekExpandMatrixInPlace");
    }
    vekMatrix *R = createMatrix<vekMatrix>(ncols, nrows, "vekExpandMatrixInPlace");
    for (int i = 0; i < nrows; i++) {
        for (int j = 0; j < ncols; j++) {
            R->val[R->tbrow[i] + j] = (i < old->nrows && j < old->ncols) ? old->val[old->tbrow[i] + j] : value;
        }
    }
    // old points at the same matrix, so it must not be read after this line.
    vekDestroyMatrix(M);
    *M = R;
}

// Axis 1 puts B below A and axis 0 puts it to the right, the reverse of the numbering in
// vekExpandMatrixInPlace. B is copied and stays with the caller; a null B leaves A unchanged, and
// a null *A becomes a copy of B.
void vekConcatMatricesInPlace(vekMatrix **A, const vekMatrix *B, char axis) {
    requireArg(A, "Matrix Reference", "vekConcatMatricesInPlace");
    if (B != nullptr) requireMatrix(B, "vekConcatMatricesInPlace");
    if (B != nullptr && *A != nullptr) requireMatrix(*A, "vekConcatMatricesInPlace");
    const char *function = "vekConcatMatrisesInPlace";
    if (B == nullptr) return;
    if (*A == nullptr) {
        *A = vekCopyMatrix(B);
        return;
    }
    const vekMatrix *a = *A;
    vekMatrix *R;
    if (axis == 1) {
        if (B->ncols != a->ncols) vekError("To concatenate rows, the number of columns must be equal", function);
        R = createMatrix<vekMatrix>(a->ncols, a->nrows + B->nrows, function);
        // Rows lie one after another, so stacking takes two block copies, with B starting right
        // after the last cell of A.
        if (a->n > 0) std::memcpy(R->val, a->val, sizeof(float) * countOf(a->n));
        if (B->n > 0) std::memcpy(R->val + a->n, B->val, sizeof(float) * countOf(B->n));
    } else if (axis == 0) {
        if (B->nrows != a->nrows) vekError("To concatenate columns, the number of rows must be equal", function);
        R = createMatrix<vekMatrix>(a->ncols + B->ncols, a->nrows, function);
        // Side by side the cells interleave: each new row is a row of A followed by the same row
        // of B.
        for (int r = 0; r < a->nrows; r++) {
            std::memcpy(R->val + R->tbrow[r], a->val + a->tbrow[r], sizeof(float) * countOf(a->ncols));
            std::memcpy(R->val + R->tbrow[r] + a->ncols, B->val + B->tbrow[r], sizeof(float) * countOf(B->ncols));
        }
    } else {
        vekError("Axis must be either 0 or 1", function);
    }
    vekDestroyMatrix(A);
    *A = R;
}

// Stacks the matrices in array order. A null entry is an error here, while the horizontal merges
// skip it. Fewer than one matrix gives a 0 by 0 result.
vekMatrix *vekMergeMatrixArrayVertical(vekMatrix *const *matrices, int n) {
    if (n >= 1) requireArg(matrices, "Array of matrices", "vekMergeMatrixArrayVertical");
    const char *function = "vekMergeMatrixArrayVertical";
    if (n < 1) return createMatrix<vekMatrix>(0, 0, function);
    long nrows = 0;
    for (int i = 0; i < n; i++) {
        if (matrices[i] == nullptr) vekError("One of the matrices in the array is NULL.", function);
        if (matrices[i]->ncols != matrices[0]->ncols) {
            vekError("Number of columns in all the matrices must be the same.", function);
        }
        nrows += matrices[i]->nrows;
    }
    vekMatrix *R = createMatrix<vekMatrix>(matrices[0]->ncols, static_cast<int>(nrows), function);
    long offset = 0;
    for (int i = 0; i < n; i++) {
        if (matrices[i]->n > 0) std::memcpy(R->val + offset, matrices[i]->val, sizeof(float) * countOf(matrices[i]->n));
        // Counted in cells, not rows: after a 2 by 3 matrix the next one starts at cell 6.
        offset += matrices[i]->n;
    }
    return R;
}

vekMatrix *vekMergeMatrixArrayHorizontal(vekMatrix *const *matrices, int n) {
    if (n >= 1) requireArg(matrices, "Array of matrices", "vekMergeMatrixArrayHorizontal");
    return mergeHorizontal(matrices, n, "vekMergeMatrixArrayHorizontal");
}

vekIntMatrix *vekMergeIntMatrixArrayHorizontal(vekIntMatrix *const *matrices, int n) {
    if (n >= 1) requireArg(matrices, "Array of matrices", "vekMergeIntMatrixArrayHorizontal");
    return mergeHorizontal(matrices, n, "vekMergeIntMatrixArrayHorizontal");
}

// The end indexes are exclusive: r0 = 1 and r1 = 3 take rows 1 and 2, and equal indexes give an
// empty range. Inconsistent indexes print a message and return null, so callers must test the
// result.
vekMatrix *vekSubMatrix(const vekMatrix *M, int r0, int r1, int c0, int c1) {
    requireMatrix(M, "vekSubMatrix");
    if (r1 < r0 || r0 < 0 || r1 > M->nrows) {
        std::printf("The input row indexes are not consistent");
        return nullptr;
    }
    if (c1 < c0 || c0 < 0 || c1 > M->ncols) {
        std::printf("The end Column index is smaller than the start one");
        return nullptr;
    }
    vekMatrix *S = createMatrix<vekMatrix>(c1 - c0, r1 - r0, "vekSubMatrix");
    for (int r = r0; r < r1; r++) {
        std::memcpy(S->val + S->tbrow[r - r0], M->val + M->tbrow[r] + c0, sizeof(float) * countOf(c1 - c0));
    }
    return S;
}

// Compares cell counts, not shapes, and copies in flat order. A 2 by 3 source fits a 3 by 2
// destination, whose rows then split the values differently.
void vekCopyMatrixInPlace(const vekMatrix *src, vekMatrix *dst) {
    requireMatrix(src, "vekCopyMatrixInPlace", "Source Matrix");
    requireMatrix(dst, "vekCopyMatrixInPlace", "Target Matrix");
    const long n = static_cast<long>(src->nrows) * src->ncols;
    // A larger destination keeps its further values; a smaller one cannot take the source.
    if (static_cast<long>(dst->nrows) * dst->ncols < n) vekError("Dimensions mismatch", "vekCopyMatrixInPlace");
    if (n > 0) std::memcpy(dst->val, src->val, sizeof(float) * countOf(n));
}

// Makes the destination match the source's shape first, so the copy keeps rows and columns. *dst
// may be null, and it is replaced when the shape differs.
void vekCopyMatrixInPlaceSafe(const vekMatrix *src, vekMatrix **dst) {
    requireMatrix(src, "vekCopyMatrixInPlaceSafe", "Source Matrix");
    requireArg(dst, "Matrix Reference", "vekCopyMatrixInPlaceSafe");
    if (*dst == nullptr) {
        *dst = createMatrix<vekMatrix>(src->ncols, src->nrows, "vekCopyMatrixInPlaceSafe");
    } else if ((*dst)->ncols != src->ncols || (*dst)->nrows != src->nrows) {
        vekDestroyMatrix(dst);
        *dst = createMatrix<vekMatrix>(src->ncols, src->nrows, "vekCopyMatrixInPlaceSafe");
    }
    vekCopyMatrixInPlace(src, *dst);
}

/* ---- Conversions to arrays ---- */

vekDblArray **vekMatrixToDblArraySetByRow(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixToDblArraySetByRow");
    return matrixToArrays<vekDblArray>(M, true, vekCreateDblArray, "vekMatrixToDblArraySetByRow");
}
vekFloatArray **vekMatrixToFloatArraySetByRow(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixToFloatArraySetByRow");
    return matrixToArrays<vekFloatArray>(M, true, vekCreateFloatArray, "vekMatrixToFloatArraySetByRow");
}
vekDblArray **vekMatrixToDblArraySetByColumn(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixToDblArraySetByColumn");
    // Passing false walks the columns, giving ncols arrays of nrows values each.
    return matrixToArrays<vekDblArray>(M, false, vekCreateDblArray, "vekMatrixToDblArraySetByColumn");
}
vekFloatArray **vekMatrixToFloatArraySetByColumn(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixToFloatArraySetByColumn");
    return matrixToArrays<vekFloatArray>(M, false, vekCreateFloatArray, "vekMatrixToFloatArraySetByColumn");
}

/* ---- Text forms ---- */

void vekPrintMatrix(const vekMatrix *M) {
    requireMatrix(M, "vekPrintMatrix");
    printRealMatrix(M);
}
void vekPrintDoubleMatrix(const vekDoubleMatrix *M) {
    requireMatrix(M, "vekPrintDoubleMatrix");
    printRealMatrix(M);
}

void vekPrintIntMatrix(const vekIntMatrix *M) {
    requireMatrix(M, "vekPrintIntMatrix");
    for (int r = 0; r < M->nrows; r++) {
        std::printf("[%d] = [", r);
        // Stops one short of the last value, which is printed below with the closing bracket and
        // no comma.
        for (int c = 0; c + 1 < M->ncols; c++) std::printf(" %d, ", M->val[M->tbrow[r] + c]);
        if (M->ncols > 0) {
            std::printf(" %d ]\n", M->val[M->tbrow[r] + M->ncols - 1]);
        } else {
            std::printf(" ]\n");
        }
    }
}

char *vekMatrixAsString(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixAsString");
    return matrixAsString(
        M, [](std::string &text, float v) { appendFormatted(text, "%f", static_cast<double>(v)); }, "vekMatrixAsString");
}

char *vekIntMatrixAsString(const vekIntMatrix *M) {
    requireMatrix(M, "vekIntMatrixAsString");
    return matrixAsString(M, [](std::string &text, int v) { text += std::to_string(v); }, "vekIntMatrixAsString");
}

// Cells are put between double quotes as they are; quotes inside a cell are not escaped.
char *vekStrMatrixAsString(const vekStrMatrix *M) {
    requireMatrix(M, "vekStrMatrixAsString");
    return matrixAsString(
        M,
        [](std::string &text, const char *v) {
            text += '"';
            text += v;
            text += '"';
        },
        "vekStrMatrixAsString");
}

} // extern "C"
