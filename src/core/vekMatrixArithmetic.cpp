/*
 * Performs arithmetic on dense float matrices: scalar, vector and element-by-element operations,
 * fills, normalisations, reductions, covariance and a degree-2 feature expansion. The extern "C"
 * entry points check their arguments and then hand the work to templates in the anonymous
 * namespace, which take the operation as a callable. Flat loops treat val as elemCount contiguous
 * row-major floats, while row-wise loops find their start through the tbrow offsets, so both views
 * of a matrix must agree. A wrong shape goes to vekError in some functions and to a printed
 * message with an early return in others. Matrices and arrays returned by pointer belong to the
 * caller.
 */
#include "vekMatrixArithmetic.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/detail/checks.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekDialog.h"
#include "vekMatrixOps.h"

namespace vek::detail {
namespace {

// The bounds reductions start from: the largest finite float and its opposite.
constexpr float kLowest = -FLT_MAX;
// The values are also what a reduction yields when there is nothing to reduce: a maximum over zero
// elements is -FLT_MAX and a minimum is FLT_MAX.
constexpr float kHighest = FLT_MAX;

// Calls f with the binary operation of the symbol; false for an unknown symbol. Each symbol gets its
// own instantiation of the caller's loop.
template <typename F>
bool withOperation(char op, F &&f) {
    // f runs at most once, and not at all for an unknown symbol, so callers can report the symbol
    // afterwards knowing that their loop has touched nothing. The lambdas take auto parameters so
    // that the same switch serves the float loops and the double ones.
    switch (op) {
    case '+':
        f([](auto x, auto y) { return x + y; });
        return true;
    case '-':
        f([](auto x, auto y) { return x - y; });
        return true;
    case '*':
        f([](auto x, auto y) { return x * y; });
        return true;
    case '/':
        f([](auto x, auto y) { return x / y; });
        return true;
    default:
        return false;
    }
}

// Only prints; the caller carries on or returns by itself.
void unknownSymbol(char op) { std::printf("Unrecognizable operation symbol %c", op); }
void unknownVectorType(char type) { std::printf("Unrecognizable vector type %c", type); }

// Goes through the offset table rather than computing r * ncols, so tbrow has to be filled in for
// rows 0 to nrows - 1.
float *row(const vekMatrix *M, int r) { return M->val + M->tbrow[r]; }

// Scalar operations, in double.
void scalarOperation(vekMatrix *M, char order, char op, double s) {
    // Checked before the loop because the loop treats anything other than 'f' as 'b'. With '-', s
    // = 10 and an element of 3, 'f' stores 3 - 10 = -7 and 'b' stores 10 - 3 = 7.
    if (order != 'f' && order != 'b') {
        std::printf("Unrecognizable order %c", order);
        return;
    }
    const long n = elemCount(M);
    float *val = M->val;
    const bool known = withOperation(op, [&](auto apply) {
        // The order is tested once outside the loops, so neither loop branches per element. The
        // arithmetic runs in double and is narrowed to float only when stored.
        if (order == 'f') {
            for (long i = 0; i < n; i++) val[i] = static_cast<float>(apply(static_cast<double>(val[i]), s));
        } else {
            for (long i = 0; i < n; i++) val[i] = static_cast<float>(apply(s, static_cast<double>(val[i])));
        }
    });
    if (!known) unknownSymbol(op);
}

// M op V with V one column (byColumn) or one row, in float.
template <typename Op>
void vectorOperation(vekMatrix *M, const vekMatrix *V, bool byColumn, Op apply, const char *function) {
    // The loop below indexes V by r or by c with no check of its own, so V must have exactly one
    // value per row of M (byColumn) or one per column.
    const bool fits = byColumn ? (V->ncols == 1 && V->nrows == M->nrows) : (V->nrows == 1 && V->ncols == M->ncols);
    if (!fits) vekError("Could not perform the operation between the vector and matrix. Dimensions must agree", function);
    for (int r = 0; r < M->nrows; r++) {
        float *x = row(M, r);
        // A column vector gives one value to a whole row of M, a row vector gives one value to a
        // whole column. For M = {1,2},{3,4} and V = (10,20) with addition, byColumn gives
        // {11,12},{23,24} and the other case gives {11,22},{13,24}.
        for (int c = 0; c < M->ncols; c++) x[c] = apply(x[c], byColumn ? V->val[r] : V->val[c]);
    }
}

// These serve the functions whose operation is fixed by their name, which can then pass the
// callable directly and skip the symbol switch.
constexpr auto kAdd = [](float x, float y) { return x + y; };
constexpr auto kSub = [](float x, float y) { return x - y; };
constexpr auto kMul = [](float x, float y) { return x * y; };
// Floating-point division by zero does not stop the loop: it stores an infinity, or NaN for zero
// divided by zero.
constexpr auto kDiv = [](float x, float y) { return x / y; };

// C = A op B over n elements, in float; false for an unknown symbol.
bool pointWise(const vekMatrix *A, const vekMatrix *B, vekMatrix *C, long n, char op) {
    // Compares no shapes: B and C must hold at least n elements, which callers have to ensure. C
    // may be the same matrix as A or B, since element i is read before it is written and is not
    // needed again.
    return withOperation(op, [&](auto apply) {
        for (long i = 0; i < n; i++) C->val[i] = apply(A->val[i], B->val[i]);
    });
}

// Allocating variant: the shape check comes before createMatrix, so the result always takes its
// size from operands that have been compared. The message is passed as an argument of "%s" and is
// not itself read as a format.
template <typename Op>
vekMatrix *pointWiseNew(const vekMatrix *A, const vekMatrix *B, Op apply, const char *message, const char *function) {
    if (!sameShape(A, B)) vekError("%s", function, message);
    vekMatrix *C = createMatrix<vekMatrix>(A->ncols, A->nrows, function);
    const long n = elemCount(A);
    for (long i = 0; i < n; i++) C->val[i] = apply(A->val[i], B->val[i]);
    return C;
}

// Reusing variant: writes into *C when it already has the shape of A, otherwise replaces it. The
// caller's pointer may therefore change, and other copies of the old pointer must not be used
// afterwards.
template <typename Op>
void pointWiseInto(const vekMatrix *A, const vekMatrix *B, vekMatrix **C, Op apply, const char *message,
                   const char *function) {
    if (!sameShape(A, B)) vekError("%s", function, message);
    // The next line allocates only if *C is null, so this step depends on vekDestroyMatrix
    // clearing the pointer it is given. When *C is A itself the shapes match and the operand is
    // not destroyed.
    if (*C != nullptr && !sameShape(*C, A)) vekDestroyMatrix(C);
    if (*C == nullptr) *C = createMatrix<vekMatrix>(A->ncols, A->nrows, function);
    const long n = elemCount(A);
    for (long i = 0; i < n; i++) (*C)->val[i] = apply(A->val[i], B->val[i]);
}

// The mismatch texts are shared by the allocating and the reusing variant of an operation.
constexpr const char *kAdditionMismatch =
    "Could not perform the matrix pointwise addition. Matrices have different dimensions";
constexpr const char *kSubtractionMismatch =
    "Could not perform the matrix pointwise subtraction. Matrices have different dimensions";
constexpr const char *kMultiplicationMismatch =
    "Could not perform the matrix pointwise multiplication. Matrices have different dimensions";
constexpr const char *kDivisionMismatch =
    "Could not perform the matrix pointwise division. Matrices have different dimensions";

// sum[c] += f(x[c]) over the rows [begin, end) of a row-major block of `cols` columns. Kept out of
// the OpenMP regions so that the compiler sees plain local bounds and pointers and vectorises it.
template <typename F>
void accumulateRows(const float *val, long cols, long begin, long end, double *__restrict sum, F f) {
    // Row r is taken to start at r * cols, without tbrow, so the block must be contiguous. The
    // __restrict pointers promise that sum and val do not overlap.
    for (long r = begin; r < end; r++) {
        const float *__restrict x = val + r * cols;
        for (long c = 0; c < cols; c++) sum[c] += f(x[c]);
    }
}

// Column sums of f(x) over M, in double. Rows are cut into fixed blocks whose partial sums are
// added in block order, so the result is the same whatever the number of threads, and every pass
// reads M row by row.
template <typename F>
Buffer<double> columnSums(const vekMatrix *M, F f, const char *function) {
    // The block size must not depend on the thread count: it fixes which rows are added together
    // first, and with that the rounding of the result.
    constexpr long kBlockRows = 1024;
    const long rows = M->nrows, cols = M->ncols;
    // Rounds up so that a short last block is counted. For 2500 rows, (2500 + 1023) / 1024 gives 3
    // blocks, the last covering rows 2048 to 2499.
    const long blocks = (rows + kBlockRows - 1) / kBlockRows;
    // One accumulator of cols doubles per block. With zero rows there are no blocks, yet callers
    // still read cols sums, hence the minimum of one. Nothing here clears the memory before adding
    // to it, so allocArray has to deliver zeros.
    Buffer<double> partial(allocArray<double>(static_cast<std::size_t>(std::max(blocks, 1L) * cols), function));
    double *acc = partial.get();
    const float *val = M->val;
    const int nt = threadsFor(elemCount(M));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // Block b writes only to its own slice starting at acc + b * cols, so the threads need no
    // locking.
    for (long b = 0; b < blocks; b++) {
        accumulateRows(val, cols, b * kBlockRows, std::min(rows, (b + 1) * kBlockRows), acc + b * cols, f);
    }
    // Merging is serial and starts at block 1, because block 0 already sits where the totals are
    // gathered. The returned buffer is longer than cols when there are several blocks; only its
    // first cols entries are the totals.
    for (long b = 1; b < blocks; b++) {
        for (long c = 0; c < cols; c++) acc[c] += acc[b * cols + c];
    }
    return partial;
}

// y[c] = g(x[c], c) over the rows [begin, end).
template <typename G>
void mapRows(const float *src, float *dst, long cols, long begin, long end, G g) {
    // The __restrict pointers require src and dst to be different storage, which mapColumns meets
    // by writing into a newly created matrix.
    for (long r = begin; r < end; r++) {
        const float *__restrict x = src + r * cols;
        float *__restrict y = dst + r * cols;
        for (long c = 0; c < cols; c++) y[c] = g(x[c], c);
    }
}

// result[r][c] = g(M[r][c], c) for every element, blocks of rows split among threads.
template <typename G>
vekMatrix *mapColumns(const vekMatrix *M, G g, const char *function) {
    constexpr long kBlockRows = 1024;
    vekMatrix *out = createMatrix<vekMatrix>(M->ncols, M->nrows, function);
    const long rows = M->nrows, cols = M->ncols;
    const long blocks = (rows + kBlockRows - 1) / kBlockRows;
    const float *src = M->val;
    float *dst = out->val;
    const int nt = threadsFor(elemCount(M));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // Threads write disjoint rows and g is passed by value, so g should be cheap to copy and must
    // not change shared state. Here block size affects only how work is divided, not the values.
    for (long b = 0; b < blocks; b++) mapRows(src, dst, cols, b * kBlockRows, std::min(rows, (b + 1) * kBlockRows), g);
    return out;
}

// Per-column and per-row reductions into a new matrix of the given shape.
template <typename Acc, typename F>
vekMatrix *reduceColumns(const vekMatrix *M, Acc init, F combine, const char *function) {
    // The result is a single row with one value per column of M.
    vekMatrix *out = createMatrix<vekMatrix>(M->ncols, 1, function);
    Buffer<Acc> acc(allocArray<Acc>(countOf(M->ncols), function));
    // The type of init selects the precision: 0.0 accumulates in double, 0.0f in float. With no
    // rows, init itself becomes the result of the column.
    std::fill_n(acc.get(), M->ncols, init);
    // Walks M row by row and updates all column accumulators in step, which reads memory in order
    // instead of jumping a full row between elements.
    for (int r = 0; r < M->nrows; r++) {
        const float *x = row(M, r);
        for (int c = 0; c < M->ncols; c++) acc[c] = combine(acc[c], x[c]);
    }
    for (int c = 0; c < M->ncols; c++) out->val[c] = static_cast<float>(acc[c]);
    return out;
}

// Folds one row from left to right, starting from init. As in reduceColumns the accumulator type
// follows init, so sums pass 0.0 and run in double while extremes pass a float bound.
template <typename Acc, typename F>
Acc reduceRow(const vekMatrix *M, int r, Acc init, F combine) {
    const float *x = row(M, r);
    for (int c = 0; c < M->ncols; c++) init = combine(init, x[c]);
    return init;
}

// Reads one element per row through the offset table; c is not checked against ncols.
template <typename F>
float reduceColumn(const vekMatrix *M, int c, float init, F combine) {
    for (int r = 0; r < M->nrows; r++) init = combine(init, row(M, r)[c]);
    return init;
}

constexpr auto kSumD = [](double a, float x) { return a + x; };
// The accumulator is the first argument on purpose: std::max and std::min return their first
// argument when the comparison is false, so a NaN element is passed over instead of replacing the
// running value.
constexpr auto kMax = [](float a, float x) { return std::max(a, x); };
constexpr auto kMin = [](float a, float x) { return std::min(a, x); };

// Sums ('r': per column, 'c': per row) in double into out, whose length has been checked.
void sumVector(const vekMatrix *M, char type, double *out) {
    // Anything other than 'r' takes the per-row branch, so callers must have validated type. For
    // {1,2,3},{5,6,7}, 'r' gives {6,8,10} and 'c' gives {6,18}.
    if (type == 'r') {
        std::fill_n(out, M->ncols, 0.0);
        for (int r = 0; r < M->nrows; r++) {
            const float *x = row(M, r);
            for (int c = 0; c < M->ncols; c++) out[c] += x[c];
        }
    } else {
        for (int r = 0; r < M->nrows; r++) out[r] = reduceRow(M, r, 0.0, kSumD);
    }
}

// The letter names the shape of the result, not the direction of the sum: 'r' is a row vector with
// one entry per column. Any other letter counts as 'c'.
long vectorLength(const vekMatrix *M, char type) { return type == 'r' ? M->ncols : M->nrows; }

// Sums written into an existing array after the length check of the in-place variants.
void sumVectorInto(const vekMatrix *M, vekDblArray *v, char type) {
    // Both checks come before any write, so v keeps its contents when the type or the length is
    // rejected.
    if (type != 'r' && type != 'c') {
        unknownVectorType(type);
        return;
    }
    if (v->n != vectorLength(M, type)) {
        std::printf(type == 'r' ? "could not perform operation. The number of columns mismatch the array size"
                                : "could not perform operation. The number of rows mismatch the array size");
        return;
    }
    sumVector(M, type, v->val);
}

// Divides each sum by the number of elements that went into it, which is the dimension opposite to
// the result length. For {1,2,3},{5,6,7}, 'r' divides {6,8,10} by 2 rows to get {3,4,5}, and 'c'
// divides {6,18} by 3 columns to get {2,6}. The type must be valid, as for sumVector.
void meanVector(const vekMatrix *M, char type, double *out) {
    sumVector(M, type, out);
    const long len = vectorLength(M, type);
    const double count = type == 'r' ? M->nrows : M->ncols;
    for (long i = 0; i < len; i++) out[i] /= count;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

/* ---- Arithmetic with a scalar ---- */

void vekComputeOperationBetweenMatrixScalar(vekMatrix *M, char order, char op, double s) {
    // The generic entry: unlike the four functions that follow, it can meet an unknown symbol, in
    // which case M is left unchanged and a message is printed.
    requireMatrix(M, "vekComputeOperationBetweenMatrixScalar", "Matrix");
    scalarOperation(M, order, op, s);
}
void vekComputeAdditionBetweenMatrixScalar(vekMatrix *M, char order, double s) {
    requireMatrix(M, "vekComputeAdditionBetweenMatrixScalar", "Matrix");
    scalarOperation(M, order, '+', s);
}
void vekComputeSubtractionBetweenMatrixScalar(vekMatrix *M, char order, double s) {
    requireMatrix(M, "vekComputeSubtractionBetweenMatrixScalar", "Matrix");
    scalarOperation(M, order, '-', s);
}
void vekComputeMultiplicationBetweenMatrixScalar(vekMatrix *M, char order, double s) {
    requireMatrix(M, "vekComputeMultiplicationBetweenMatrixScalar", "Matrix");
    scalarOperation(M, order, '*', s);
}
// The order matters most here: with s = 1 and an element of 4, 'f' stores 4 and 'b' stores the
// reciprocal, 0.25.
void vekComputeDivisionBetweenMatrixScalar(vekMatrix *M, char order, double s) {
    requireMatrix(M, "vekComputeDivisionBetweenMatrixScalar", "Matrix");
    scalarOperation(M, order, '/', s);
}

void vekMultMatrixByScalar(vekMatrix *M, double s) {
    requireMatrix(M, "vekMultMatrixByScalar", "Matrix");
    // Multiplication gives the same result in either order, so 'f' is fixed and the caller need
    // not choose.
    scalarOperation(M, 'f', '*', s);
}

// Works on raw arrays and entirely in float. out may be a or b itself, since element i depends
// only on a[i] and b[i]; a count of zero or less does nothing.
void vekLinearCombination(const float *a, const float *b, float *out, long n, float alpha, float beta) {
    for (long i = 0; i < n; i++) out[i] = a[i] * alpha + b[i] * beta;
}

/* ---- Arithmetic with a vector ---- */

void vekComputeOperationBetweenMatrixVector(vekMatrix *M, const vekDblArray *v, char type, char op) {
    requireMatrix(M, "vekComputeOperationBetweenMatrixVector", "Matrix");
    requireValues(v, "vekComputeOperationBetweenMatrixVector", "Array");
    if (type != 'r' && type != 'c') {
        unknownVectorType(type);
        return;
    }
    // Type and length are settled before M is modified, because the loop below indexes v without
    // bounds checks. A rejected call prints a message and leaves M as it was.
    if (v->n != vectorLength(M, type)) {
        std::printf("Could not perform the operation between the vector and matrix");
        return;
    }
    const bool known = withOperation(op, [&](auto apply) {
        for (int r = 0; r < M->nrows; r++) {
            float *x = row(M, r);
            for (int c = 0; c < M->ncols; c++) {
                // Type 'r' pairs v with the columns and 'c' with the rows, matching vectorLength.
                // The operation runs in double, unlike vectorOperation, which stays in float.
                x[c] = static_cast<float>(apply(static_cast<double>(x[c]), v->val[type == 'r' ? c : r]));
            }
        }
    });
    if (!known) unknownSymbol(op);
}

// The ByColumn functions modify M in place and need V as an nrows x 1 matrix, whose value r is
// applied across row r.
void vekAdditionMatrixVectorByColumn(vekMatrix *M, const vekMatrix *V) {
    requireMatrix(M, "vekAdditionMatrixVectorByColumn", "Matrix M");
    requireMatrix(V, "vekAdditionMatrixVectorByColumn", "Matrix V");
    vectorOperation(M, V, true, kAdd, "vekAdditionMatrixVectorByColumn");
}
void vekSubtractionMatrixVectorByColumn(vekMatrix *M, const vekMatrix *V) {
    requireMatrix(M, "vekSubtractionMatrixVectorByColumn", "Matrix M");
    requireMatrix(V, "vekSubtractionMatrixVectorByColumn", "Matrix V");
    vectorOperation(M, V, true, kSub, "vekSubtractionMatrixVectorByColumn");
}
void vekMultiplicationMatrixVectorByColumn(vekMatrix *M, const vekMatrix *V) {
    requireMatrix(M, "vekMultiplicationMatrixVectorByColumn", "Matrix M");
    requireMatrix(V, "vekMultiplicationMatrixVectorByColumn", "Matrix V");
    vectorOperation(M, V, true, kMul, "vekMultiplicationMatrixVectorByColumn");
}
void vekDivisionMatrixVectorByColumn(vekMatrix *M, const vekMatrix *V) {
    requireMatrix(M, "vekDivisionMatrixVectorByColumn", "Matrix M");
    requireMatrix(V, "vekDivisionMatrixVectorByColumn", "Matrix V");
    vectorOperation(M, V, true, kDiv, "vekDivisionMatrixVectorByColumn");
}
// The ByRow functions need V as a 1 x ncols matrix, whose value c is applied down column c; M is
// again overwritten.
void vekAdditionMatrixVectorByRow(vekMatrix *M, const vekMatrix *V) {
    requireMatrix(M, "vekAdditionMatrixVectorByRow", "Matrix M");
    requireMatrix(V, "vekAdditionMatrixVectorByRow", "Matrix V");
    vectorOperation(M, V, false, kAdd, "vekAdditionMatrixVectorByRow");
}
void vekSubtractionMatrixVectorByRow(vekMatrix *M, const vekMatrix *V) {
    requireMatrix(M, "vekSubtractionMatrixVectorByRow", "Matrix M");
    requireMatrix(V, "vekSubtractionMatrixVectorByRow", "Matrix V");
    vectorOperation(M, V, false, kSub, "vekSubtractionMatrixVectorByRow");
}
void vekMultiplicationMatrixVectorByRow(vekMatrix *M, const vekMatrix *V) {
    requireMatrix(M, "vekMultiplicationMatrixVectorByRow", "Matrix M");
    requireMatrix(V, "vekMultiplicationMatrixVectorByRow", "Matrix V");
    vectorOperation(M, V, false, kMul, "vekMultiplicationMatrixVectorByRow");
}
void vekDivisionMatrixVectorByRow(vekMatrix *M, const vekMatrix *V) {
    requireMatrix(M, "vekDivisionMatrixVectorByRow", "Matrix M");
    requireMatrix(V, "vekDivisionMatrixVectorByRow", "Matrix V");
    vectorOperation(M, V, false, kDiv, "vekDivisionMatrixVectorByRow");
}

/* ---- Arithmetic between matrices ---- */

vekMatrix *vekComputeOperationBetweenMatricesInPointWise(const vekMatrix *A, const vekMatrix *B, char op) {
    constexpr const char *function = "vekComputeOperationBetweenMatricesInPointWise";
    requireMatrix(A, function, "Matrix A");
    requireMatrix(B, function, "Matrix B");
    if (!sameShape(A, B)) vekError("Could not perform the matrix operation. Matrices have different dimensions", function);
    vekMatrix *C = createMatrix<vekMatrix>(A->ncols, A->nrows, function);
    // An unknown symbol is reported but C is still returned, holding whatever createMatrix put
    // there.
    if (!pointWise(A, B, C, elemCount(A), op)) unknownSymbol(op);
    return C;
}

vekMatrix *vekMatricesAdditionPointWise(const vekMatrix *A, const vekMatrix *B) {
    requireMatrix(A, "vekMatricesAdditionPointWise", "Matrix A");
    requireMatrix(B, "vekMatricesAdditionPointWise", "Matrix B");
    return pointWiseNew(A, B, kAdd, kAdditionMismatch, "vekMatricesAdditionPointWise");
}
vekMatrix *vekMatricesSubtractionPointWise(const vekMatrix *A, const vekMatrix *B) {
    requireMatrix(A, "vekMatricesSubtractionPointWise", "Matrix A");
    requireMatrix(B, "vekMatricesSubtractionPointWise", "Matrix B");
    return pointWiseNew(A, B, kSub, kSubtractionMismatch, "vekMatricesSubtractionPointWise");
}
vekMatrix *vekMatricesMultiplicationPointWise(const vekMatrix *A, const vekMatrix *B) {
    requireMatrix(A, "vekMatricesMultiplicationPointWise", "Matrix A");
    requireMatrix(B, "vekMatricesMultiplicationPointWise", "Matrix B");
    return pointWiseNew(A, B, kMul, kMultiplicationMismatch, "vekMatricesMultiplicationPointWise");
}
vekMatrix *vekMatricesDivisionPointWise(const vekMatrix *A, const vekMatrix *B) {
    requireMatrix(A, "vekMatricesDivisionPointWise", "Matrix A");
    requireMatrix(B, "vekMatricesDivisionPointWise", "Matrix B");
    return pointWiseNew(A, B, kDiv, kDivisionMismatch, "vekMatricesDivisionPointWise");
}

// Here and in the three functions after it, C must point to a pointer variable, which may itself
// hold null. That variable can refer to a different matrix on return, as pointWiseInto replaces an
// output of the wrong shape.
void vekMatricesAdditionPointWiseInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix **C) {
    requireMatrix(A, "vekMatricesAdditionPointWiseInPlace", "Matrix A");
    requireMatrix(B, "vekMatricesAdditionPointWiseInPlace", "Matrix B");
    requireArg(C, "Matrix C Reference", "vekMatricesAdditionPointWiseInPlace");
    pointWiseInto(A, B, C, kAdd, kAdditionMismatch, "vekMatricesAdditionPointWiseInPlace");
}
void vekMatricesSubtractionPointWiseInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix **C) {
    requireMatrix(A, "vekMatricesSubtractionPointWiseInPlace", "Matrix A");
    requireMatrix(B, "vekMatricesSubtractionPointWiseInPlace", "Matrix B");
    requireArg(C, "Matrix C Reference", "vekMatricesSubtractionPointWiseInPlace");
    pointWiseInto(A, B, C, kSub, kSubtractionMismatch, "vekMatricesSubtractionPointWiseInPlace");
}
void vekMatricesMultiplicationPointWiseInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix **C) {
    requireMatrix(A, "vekMatricesMultiplicationPointWiseInPlace", "Matrix A");
    requireMatrix(B, "vekMatricesMultiplicationPointWiseInPlace", "Matrix B");
    requireArg(C, "Matrix C Reference", "vekMatricesMultiplicationPointWiseInPlace");
    pointWiseInto(A, B, C, kMul, kMultiplicationMismatch, "vekMatricesMultiplicationPointWiseInPlace");
}
void vekMatricesDivisionPointWiseInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix **C) {
    requireMatrix(A, "vekMatricesDivisionPointWiseInPlace", "Matrix A");
    requireMatrix(B, "vekMatricesDivisionPointWiseInPlace", "Matrix B");
    requireArg(C, "Matrix C Reference", "vekMatricesDivisionPointWiseInPlace");
    pointWiseInto(A, B, C, kDiv, kDivisionMismatch, "vekMatricesDivisionPointWiseInPlace");
}

// Takes C by plain pointer and so cannot create or resize it. The caller must pass B and C with
// the shape of A; the loop length comes from A alone.
void vekComputeOperationBetweenMatricesInPointWiseInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix *C,
                                                          char op) {
    requireMatrix(A, "vekComputeOperationBetweenMatricesInPointWiseInPlace", "Matrix A");
    requireMatrix(B, "vekComputeOperationBetweenMatricesInPointWiseInPlace", "Matrix B");
    requireMatrix(C, "vekComputeOperationBetweenMatricesInPointWiseInPlace", "Matrix C");
    if (!pointWise(A, B, C, elemCount(A), op)) unknownSymbol(op);
}

void vekComputeOperationBetweenMatricesInPointWiseInPlaceSafe(const vekMatrix *A, const vekMatrix *B, vekMatrix **C,
                                                              char op) {
    requireMatrix(A, "vekComputeOperationBetweenMatricesInPointWiseInPlaceSafe", "Matrix A");
    requireMatrix(B, "vekComputeOperationBetweenMatricesInPointWiseInPlaceSafe", "Matrix B");
    requireArg(C, "Matrix C Reference", "vekComputeOperationBetweenMatricesInPointWiseInPlaceSafe");
    // Has to come before the shape test, which reads *C. A matrix created here stays with the
    // caller even when A and B then turn out to differ.
    if (*C == nullptr) *C = createMatrix<vekMatrix>(A->ncols, A->nrows, "vekComputeOperationBetweenMatricesInPointWiseInPlaceSafe");
    // Unlike pointWiseInto, an output of the wrong shape is kept and the call gives up with a
    // message.
    if (!sameShape(A, B) || !sameShape(*C, A)) {
        std::printf("Could not perform the matrix addition. Matrices have different dimensions");
        return;
    }
    if (!pointWise(A, B, *C, elemCount(A), op)) unknownSymbol(op);
}

vekMatrix *vekSumMatrices(const vekMatrix *A, const vekMatrix *B) {
    requireMatrix(A, "vekSumMatrices", "Matrix A");
    requireMatrix(B, "vekSumMatrices", "Matrix B");
    return pointWiseNew(A, B, kAdd, "Matrices must have the same dimensions.", "vekSumMatrices");
}
vekMatrix *vekSubtractMatrices(const vekMatrix *A, const vekMatrix *B) {
    requireMatrix(A, "vekSubtractMatrices", "Matrix A");
    requireMatrix(B, "vekSubtractMatrices", "Matrix B");
    return pointWiseNew(A, B, kSub, "Matrices must have the same dimensions.", "vekSubtractMatrices");
}

void vekSumMatricesInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix *C) {
    requireMatrix(A, "vekSumMatricesInPlace", "Matrix A");
    requireMatrix(B, "vekSumMatricesInPlace", "Matrix B");
    requireMatrix(C, "vekSumMatricesInPlace", "Matrix C");
    // All three shapes are compared up front because pointWise does not check them. Its return
    // value can be ignored here, since '+' is a known symbol.
    if (!sameShape(A, B) || !sameShape(A, C)) vekError("Matrices must have the same dimensions.", "vekSumMatrices");
    pointWise(A, B, C, elemCount(A), '+');
}
void vekSubtractMatricesInPlace(const vekMatrix *A, const vekMatrix *B, vekMatrix *C) {
    requireMatrix(A, "vekSubtractMatricesInPlace", "Matrix A");
    requireMatrix(B, "vekSubtractMatricesInPlace", "Matrix B");
    requireMatrix(C, "vekSubtractMatricesInPlace", "Matrix C");
    if (!sameShape(A, B) || !sameShape(A, C)) {
        vekError("Matrices must have the same dimensions.", "vekSubtractMatrices");
    }
    pointWise(A, B, C, elemCount(A), '-');
}

/* ---- Element functions and fills ---- */

void vekLogarithmMatrix(vekMatrix *M) {
    requireMatrix(M, "vekLogarithmMatrix", "Matrix");
    const long n = elemCount(M);
    for (long i = 0; i < n; i++) {
        const float x = M->val[i];
        // Three cases: a negative element is reported by its flat index and left unchanged; one
        // from 0 up to 1e-7 becomes minus infinity without calling log; the rest get the natural
        // logarithm. NaN fails both comparisons, reaches std::log and stays NaN.
        if (x < 0) {
            std::printf("Could not compute the logarithm of the element [%ld] because is a negative number\n", i);
        } else if (x < 1e-7) {
            M->val[i] = -std::numeric_limits<float>::infinity();
        } else {
            M->val[i] = static_cast<float>(std::log(static_cast<double>(x)));
        }
    }
}

// Follows std::pow, so a negative element with a non-integer power becomes NaN.
void vekPointWiseMatrixPowInPlace(vekMatrix *M, double power) {
    requireMatrix(M, "vekPointWiseMatrixPowInPlace", "Matrix");
    const long n = elemCount(M);
    for (long i = 0; i < n; i++) M->val[i] = static_cast<float>(std::pow(static_cast<double>(M->val[i]), power));
}

vekMatrix *vekPointWiseMatrixPow(const vekMatrix *M, double power) {
    requireMatrix(M, "vekPointWiseMatrixPow", "Matrix");
    // The power is applied to a copy, so M stays unchanged and the caller owns the result.
    vekMatrix *P = vekCopyMatrix(M);
    vekPointWiseMatrixPowInPlace(P, power);
    return P;
}

void vekSetMatrix(vekMatrix *M, float value) {
    requireMatrix(M, "vekSetMatrix", "Matrix");
    std::fill_n(M->val, elemCount(M), value);
}

vekMatrix *vekCreateSetMatrix(int ncols, int nrows, float value) {
    vekMatrix *M = createMatrix<vekMatrix>(ncols, nrows, "vekCreateSetMatrix");
    vekSetMatrix(M, value);
    return M;
}

vekMatrix *vekRandomMatrix(int ncols, int nrows, double offset, double range) {
    vekMatrix *M = createMatrix<vekMatrix>(ncols, nrows, "vekRandomMatrix");
    const long n = elemCount(M);
    // Despite the name, the values form an even ramp in row-major order and are the same on each
    // call. With n = 4, offset 1 and range 2 they are 1, 1.5, 2 and 2.5; k stops at n - 1, so the
    // formula does not reach offset + range.
    for (long k = 0; k < n; k++) M->val[k] = static_cast<float>(offset + range * static_cast<double>(k) / n);
    return M;
}

void vekMatrixMinSaturation(vekMatrix *M, float minimum) {
    requireMatrix(M, "vekMatrixMinSaturation", "Matrix");
    const long n = elemCount(M);
    float *val = M->val;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // Elements are independent of each other, so the split among threads cannot affect the result.
    // NaN compares false and is left in place.
    for (long i = 0; i < n; i++) {
        if (val[i] < minimum) val[i] = minimum;
    }
}

void vekMatrixElementsSaturation(vekMatrix *M, char mode, double bound) {
    requireMatrix(M, "vekMatrixElementsSaturation", "Matrix");
    const long n = elemCount(M);
    const float b = static_cast<float>(bound);
    // Mode 'u' caps values above the bound and 'l' raises values below it; any other mode leaves M
    // unchanged without a message.
    if (mode == 'u') {
        for (long i = 0; i < n; i++) {
            // The comparison is made against the double bound but the float b is stored, and the
            // two can differ slightly. For a bound of 0.1 the stored float is a little above 0.1,
            // so a second call would select the element again and store the same value.
            if (M->val[i] > bound) M->val[i] = b;
        }
    } else if (mode == 'l') {
        for (long i = 0; i < n; i++) {
            if (M->val[i] < bound) M->val[i] = b;
        }
    }
}

/* ---- Normalisations ---- */

double vekFrobeniusNorm(const vekMatrix *M) {
    requireMatrix(M, "vekFrobeniusNorm", "Matrix");
    const long n = elemCount(M);
    double sum = 0.0;
    // The product is a float and only the sum is a double, so an element beyond about 1.8e19 in
    // magnitude squares to infinity.
    for (long i = 0; i < n; i++) sum += M->val[i] * M->val[i];
    return std::sqrt(sum);
}

void vekNormalizeMatrix(vekMatrix *M) {
    requireMatrix(M, "vekNormalizeMatrix", "Matrix");
    const double norm = vekFrobeniusNorm(M);
    // An all-zero matrix has norm 0 and is left alone, which avoids dividing by zero. Otherwise
    // one factor scales the whole matrix: elements 3 and 4 have norm 5 and become 0.6 and 0.8.
    if (norm > 0) vekMultMatrixByScalar(M, 1.0 / norm);
}

void vekNormalizeMatrixInRange(vekMatrix *M, float lower, float upper) {
    requireMatrix(M, "vekNormalizeMatrixInRange", "Matrix");
    const long n = elemCount(M);
    if (n == 0) return;
    // Both extremes must be taken before the loop, since it overwrites the values they come from.
    const float min = static_cast<float>(vekGetMinimumValueInMatrix(M));
    const float max = static_cast<float>(vekGetMaximumValueInMatrix(M));
    if (max == min) { // the formula would divide zero by zero
        std::fill_n(M->val, n, lower);
        return;
    }
    // Maps min to lower and max to upper linearly. Values 2, 4 and 6 brought into the range 0 to 1
    // become 0, 0.5 and 1.
    for (long i = 0; i < n; i++) M->val[i] = (M->val[i] - min) * (upper - lower) / (max - min) + lower;
}

vekMatrix *vekCentralizeMatrix(const vekMatrix *M) {
    constexpr const char *function = "vekCentralizeMatrix";
    requireMatrix(M, function, "Matrix");
    // The first pass gathers the column sums, the second subtracts the means into a new matrix; M
    // is not modified. The sums are formed in double and narrowed to float just before the
    // division by the row count.
    const Buffer<double> sums = columnSums(M, [](float x) { return static_cast<double>(x); }, function);
    Buffer<float> mean(allocArray<float>(countOf(M->ncols), function));
    for (int c = 0; c < M->ncols; c++) mean[c] = static_cast<float>(sums[c]) / static_cast<float>(M->nrows);
    // The lambda captures only this raw pointer, so the copies handed to the threads are cheap.
    // The mean buffer must stay alive until mapColumns has returned.
    const float *mu = mean.get();
    return mapColumns(M, [mu](float x, long c) { return x - mu[c]; }, function);
}

vekMatrix *vekUnitNormMatrix(const vekMatrix *M) {
    constexpr const char *function = "vekUnitNormMatrix";
    requireMatrix(M, function, "Matrix");
    // Scales column by column, whereas vekNormalizeMatrix uses one norm for the whole matrix. A
    // column {3,4} has squares summing to 25, so its norm is 5 and it becomes {0.6,0.8}.
    const Buffer<double> sums = columnSums(M, [](float x) { return static_cast<double>(x * x); }, function);
    Buffer<float> norm(allocArray<float>(countOf(M->ncols), function));
    for (int c = 0; c < M->ncols; c++) norm[c] = std::sqrt(static_cast<float>(sums[c]));
    const float *nm = norm.get();
    // A column whose norm is not above 1e-7 stays zero.
    return mapColumns(M, [nm](float x, long c) { return nm[c] > 1e-7f ? x / nm[c] : 0.0f; }, function);
}

/* ---- Reductions ---- */

double vekGetMinimumValueInMatrix(const vekMatrix *M) {
    requireMatrix(M, "vekGetMinimumValueInMatrix", "Matrix");
    const long n = elemCount(M);
    // min_element on an empty range returns the end pointer, which must not be dereferenced, so an
    // empty matrix gets the starting bound instead.
    if (n == 0) return kHighest;
    return *std::min_element(M->val, M->val + n);
}

double vekGetMaximumValueInMatrix(const vekMatrix *M) {
    requireMatrix(M, "vekGetMaximumValueInMatrix", "Matrix");
    const long n = elemCount(M);
    if (n == 0) return kLowest;
    return *std::max_element(M->val, M->val + n);
}

double vekMatrixSum(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixSum", "Matrix");
    const long n = elemCount(M);
    double sum = 0.0;
    for (long i = 0; i < n; i++) sum += M->val[i];
    return sum;
}

vekMatrix *vekMatrixMeanColumn(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixMeanColumn", "Matrix");
    // The 0.0f makes this sum run in float, so the means can differ in the last digits from those
    // vekCentralizeMatrix derives from double sums.
    vekMatrix *mean = reduceColumns(M, 0.0f, [](float a, float x) { return a + x; }, "vekMatrixMeanColumn");
    for (int c = 0; c < M->ncols; c++) mean->val[c] /= static_cast<float>(M->nrows);
    return mean;
}

vekMatrix *vekMatrixSumColumn(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixSumColumn", "Matrix");
    return reduceColumns(M, 0.0, kSumD, "vekMatrixSumColumn");
}

vekMatrix *vekMatrixSumRow(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixSumRow", "Matrix");
    // The result is one column with a value per row of M; the sums run in double and are narrowed
    // when stored.
    vekMatrix *out = createMatrix<vekMatrix>(1, M->nrows, "vekMatrixSumRow");
    for (int r = 0; r < M->nrows; r++) out->val[r] = static_cast<float>(reduceRow(M, r, 0.0, kSumD));
    return out;
}

vekMatrix *vekMatrixMaxColumn(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixMaxColumn", "Matrix");
    return reduceColumns(M, kLowest, kMax, "vekMatrixMaxColumn");
}

vekMatrix *vekMatrixMaxRow(const vekMatrix *M) {
    requireMatrix(M, "vekMatrixMaxRow", "Matrix");
    // The result is a single row of nrows values, whereas vekMatrixSumRow returns a column.
    vekMatrix *out = createMatrix<vekMatrix>(M->nrows, 1, "vekMatrixMaxRow");
    for (int r = 0; r < M->nrows; r++) out->val[r] = reduceRow(M, r, kLowest, kMax);
    return out;
}

// The caller must pass a column between 0 and ncols - 1. With no rows the result is -FLT_MAX, or
// FLT_MAX in the minimum variant.
float vekMatrixMaxOneColumn(const vekMatrix *M, int column) {
    requireMatrix(M, "vekMatrixMaxOneColumn", "Matrix");
    return reduceColumn(M, column, kLowest, kMax);
}
float vekMatrixMinOneColumn(const vekMatrix *M, int column) {
    requireMatrix(M, "vekMatrixMinOneColumn", "Matrix");
    return reduceColumn(M, column, kHighest, kMin);
}
float vekMatrixMaxOneRow(const vekMatrix *M, int r) {
    requireMatrix(M, "vekMatrixMaxOneRow", "Matrix");
    return reduceRow(M, r, kLowest, kMax);
}
float vekMatrixMinOneRow(const vekMatrix *M, int r) {
    requireMatrix(M, "vekMatrixMinOneRow", "Matrix");
    return reduceRow(M, r, kHighest, kMin);
}

vekDblArray *vekComputeSumVector(const vekMatrix *M, char type) {
    requireMatrix(M, "vekComputeSumVector", "Matrix");
    // An invalid type prints a message and returns null, so callers must test the result before
    // using it.
    if (type != 'r' && type != 'c') {
        unknownVectorType(type);
        return nullptr;
    }
    vekDblArray *v = vekCreateDblArray(vectorLength(M, type));
    sumVector(M, type, v->val);
    return v;
}

vekDblArray *vekComputeMeanVector(const vekMatrix *M, char type) {
    requireMatrix(M, "vekComputeMeanVector", "Matrix");
    if (type != 'r' && type != 'c') {
        unknownVectorType(type);
        return nullptr;
    }
    // The array is sized by the same vectorLength that meanVector uses for its division loop,
    // which keeps the two in step.
    vekDblArray *v = vekCreateDblArray(vectorLength(M, type));
    meanVector(M, type, v->val);
    return v;
}

void vekComputeMeanVectorInPlace(const vekMatrix *M, vekDblArray **v, char type) {
    requireMatrix(M, "vekComputeMeanVectorInPlace", "Matrix");
    requireArg(v, "Array Reference", "vekComputeMeanVectorInPlace");
    // Returns without a message for an invalid type. For a valid one, *v must already be an array
    // of ncols entries ('r') or nrows entries ('c'), because meanVector writes that many.
    if (type != 'r' && type != 'c') return;
    meanVector(M, type, (*v)->val);
}

void vekComputeSumVectorInplace(const vekMatrix *M, vekDblArray *v, char type) {
    requireMatrix(M, "vekComputeSumVectorInplace", "Matrix");
    // The array must exist already; sumVectorInto then checks the type and the length, and prints
    // a message if either is wrong.
    requireValues(v, "vekComputeSumVectorInplace", "Array");
    sumVectorInto(M, v, type);
}

void vekComputeSumVectorInplaceSafe(const vekMatrix *M, vekDblArray **v, char type) {
    requireMatrix(M, "vekComputeSumVectorInplaceSafe", "Matrix");
    requireArg(v, "Array Reference", "vekComputeSumVectorInplaceSafe");
    // Tested before the allocation because vectorLength would treat an unknown letter as 'c' and
    // create an array for it. An existing array still has its length checked in sumVectorInto.
    if (type != 'r' && type != 'c') {
        unknownVectorType(type);
        return;
    }
    if (*v == nullptr) *v = vekCreateDblArray(vectorLength(M, type));
    sumVectorInto(M, *v, type);
}

vekMatrix *vekComputeMeanVectorBycolumn(const vekMatrix *M) {
    requireMatrix(M, "vekComputeMeanVectorBycolumn", "Matrix");
    // Computes the same float column means as vekMatrixMeanColumn, as a new 1 x ncols matrix.
    vekMatrix *mean = reduceColumns(M, 0.0f, [](float a, float x) { return a + x; }, "vekComputeMeanVectorBycolumn");
    for (int c = 0; c < M->ncols; c++) mean->val[c] /= static_cast<float>(M->nrows);
    return mean;
}

vekMatrix *vekComputeSumVectorBycolumn(const vekMatrix *M) {
    requireMatrix(M, "vekComputeSumVectorBycolumn", "Matrix");
    return reduceColumns(M, 0.0, kSumD, "vekComputeSumVectorBycolumn");
}

void vekComputeSumVectorBycolumnInPlace(const vekMatrix *M, vekMatrix **R) {
    requireMatrix(M, "vekComputeSumVectorBycolumnInPlace", "Matrix M");
    requireArg(R, "Matrix R Reference", "vekComputeSumVectorBycolumnInPlace");
    // Only a null *R is allocated; an existing matrix is written to as it stands and must have
    // room for ncols values.
    if (*R == nullptr) *R = createMatrix<vekMatrix>(M->ncols, 1, "vekComputeSumVectorBycolumnInPlace");
    // The sums are gathered in this temporary double buffer and narrowed once at the end, so
    // rounding to float does not build up from row to row.
    Buffer<double> sums(allocArray<double>(countOf(M->ncols), "vekComputeSumVectorBycolumnInPlace"));
    sumVector(M, 'r', sums.get());
    for (int c = 0; c < M->ncols; c++) (*R)->val[c] = static_cast<float>(sums[c]);
}

vekMatrix *vekComputeSumVectorByRow(const vekMatrix *M) {
    requireMatrix(M, "vekComputeSumVectorByRow", "Matrix");
    vekMatrix *out = createMatrix<vekMatrix>(1, M->nrows, "vekComputeSumVectorByRow");
    for (int r = 0; r < M->nrows; r++) out->val[r] = static_cast<float>(reduceRow(M, r, 0.0, kSumD));
    return out;
}

void vekComputeSumVectorByRowInPlace(const vekMatrix *M, vekMatrix **R) {
    constexpr const char *function = "vekComputeSumVectorByRowInPlace";
    requireMatrix(M, function, "Matrix M");
    requireArg(R, "Matrix R Reference", function);
    if (*R == nullptr) {
        *R = createMatrix<vekMatrix>(1, M->nrows, function);
    } else if ((*R)->nrows != M->nrows || (*R)->ncols != 1) {
        vekMatrix *r = *R;
        long *rows = allocArray<long>(countOf(M->nrows), function);
        for (int i = 0; i < M->nrows; i++) rows[i] = i;
        std::free(r->tbrow);
        r->tbrow = rows;
        r->nrows = M->nrows;
        r->ncols = 1;
        r->n = M->nrows;
    }
    for (int r = 0; r < M->nrows; r++) (*R)->val[r] = static_cast<float>(reduceRow(M, r, 0.0, kSumD));
}

vekMatrix *vekCovarianceMatrix(const vekMatrix *M) {
    requireMatrix(M, "vekCovarianceMatrix", "Matrix");
    // Divides by one less than the number of rows, the sample covariance. A column {1,2,3} has
    // mean 2 and centred values -1, 0 and 1, whose squares sum to 2; the factor 1/2 gives a
    // variance of 1.
    const float factor = 1.0f / static_cast<float>(M->nrows - 1);
    const MatrixOwner mean(vekMatrixMeanColumn(M));
    // Centring happens on a copy, so M is not changed.
    MatrixOwner X(vekCopyMatrix(M));
    for (int r = 0; r < X->nrows; r++) {
        float *x = row(X.get(), r);
        for (int c = 0; c < X->ncols; c++) x[c] -= mean->val[c];
    }
    // The transpose is taken before X is scaled, so the factor enters the product exactly once.
    // Swapping this with the next line would apply it twice.
    const MatrixOwner T(vekTransposeMatrix(X.get()));
    vekMultMatrixByScalar(X.get(), factor);
    // Multiplying the ncols x nrows transpose by the nrows x ncols matrix gives an ncols x ncols
    // result, which passes to the caller.
    return vekMultMatrices(T.get(), X.get());
}

/* ---- Feature expansion ---- */

vekMatrix *vekPolynomialExpasion(const vekMatrix *M, int degree) {
    constexpr const char *function = "vekPolynomialExpasion";
    requireMatrix(M, function, "Matrix");
    if (degree != 2) vekError("This function does not  supprot this degree", function);
    const long n = M->ncols;
    // One constant, n linear terms and n(n + 1)/2 products including the squares: n = 2 gives 1 +
    // 2 + 3 = 6 columns. The count is held in a long so that it can be compared with the int limit
    // before the cast below.
    const long cols = 1 + n + n * (n + 1) / 2;
    if (cols > std::numeric_limits<int>::max()) vekError("Cannot allocate memory space", function);
    vekMatrix *out = createMatrix<vekMatrix>(static_cast<int>(cols), M->nrows, function);
    for (int r = 0; r < M->nrows; r++) {
        const float *x = row(M, r);
        float *y = row(out, r);
        *y++ = 1.0f;
        // y moves forward by one per stored value, so the order of these loops defines the column
        // order: the constant, the original features, then the products.
        for (long j = 0; j < n; j++) *y++ = x[j];
        for (long j = 0; j < n; j++) {
            // k starts at j, so each pair is stored once and squares are included. A row {2,3}
            // expands to 1, 2, 3, 4, 6, 9, exactly filling the 6 columns.
            for (long k = j; k < n; k++) *y++ = x[j] * x[k];
        }
    }
    return out;
}

} // extern "C"
