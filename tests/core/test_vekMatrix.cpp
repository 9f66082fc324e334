/*
 * Exercises the vekMatrix family, the float, double, int, bool and string matrices, from
 * construction through reshaping, merging and conversion to text and file input and output. Most
 * tests build a small matrix with known values, run one operation, and compare the rows read back
 * through rowsOf, which also checks that n and the row table agree with the shape. Rejected input
 * is checked by its exact message, caught with fatalOf, stdoutOf or stderrOf. Matrices are
 * released by hand through destroy calls that take the address of the pointer and null it, so one
 * variable can be reused for several matrices within a test.
 */
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "alloc_watch.hpp"
#include "vekMatrix.h"
#include "vekNumPy.h"
#include "core/file_helpers.hpp"
#include "vek_test.hpp"

namespace matrices {

using vek::test::AllocWatch;
using vek::test::fatalOf;
using vek::test::stderrOf;
using vek::test::stdoutOf;
using vek::test::take;

namespace {

using Rows = std::vector<std::vector<float>>;

// A float matrix filled from rows (all of one length).
vekMatrix *matrixOf(const Rows &rows) {
    // The width comes from the first row, so an empty list gives a 0 by 0 matrix without reading
    // rows[0]. The matrix is created with columns first and rows second, the reverse of how the
    // nested list reads. The caller owns the result.
    const int nrows = static_cast<int>(rows.size());
    const int ncols = nrows > 0 ? static_cast<int>(rows[0].size()) : 0;
    vekMatrix *M = vekCreateMatrix(ncols, nrows);
    for (int r = 0; r < nrows; r++) {
        for (int c = 0; c < ncols; c++) M->val[M->tbrow[r] + c] = rows[r][c];
    }
    return M;
}

// The rows of a matrix, read through tbrow; also checks the invariants every matrix keeps.
template <typename Mat>
auto rowsOf(const Mat *M) {
    using T = std::remove_pointer_t<decltype(M->val)>;
    // Both factors are widened before the product is taken, so that a wrong n is not hidden by an
    // int multiplication that overflows in the same way. The checks are EXPECTs, so a mismatch is
    // reported and the rows are still collected.
    EXPECT_EQ(static_cast<long>(M->n), static_cast<long>(M->nrows) * M->ncols);
    std::vector<std::vector<T>> rows;
    for (int r = 0; r < M->nrows; r++) {
        // Row r must start at r * ncols: with 3 columns the table reads 0, 3, 6, which means the
        // values are packed without gaps between rows.
        EXPECT_EQ(static_cast<long>(M->tbrow[r]), static_cast<long>(r) * M->ncols);
        // The values are copied into the vector, so the result stays usable after the matrix is
        // changed or destroyed.
        rows.emplace_back(M->val + M->tbrow[r], M->val + M->tbrow[r] + M->ncols);
    }
    return rows;
}

// Covers creation, wrapping, copying and destruction for each element type. The point to keep is
// ownership: a matrix made from a caller's buffer has allocated set to false and shares the
// buffer, while a copy has its own values and sets the flag.
TEST(Matrix, RecordsAreZeroedWithRowTables) {
    vekMatrix *M = vekCreateMatrix(3, 2);
    EXPECT_EQ(M->nrows, 2);
    EXPECT_EQ(M->ncols, 3);
    EXPECT_EQ(M->n, 6);
    EXPECT_TRUE(M->allocated);
    EXPECT_EQ(rowsOf(M), (Rows{{0, 0, 0}, {0, 0, 0}}));
    vekDestroyMatrix(&M);
    EXPECT_EQ(M, nullptr);
    // M is already null here, so this second call shows that destroying a null matrix does nothing
    // harmful.
    vekDestroyMatrix(&M);

    float buffer[6] = {1, 2, 3, 4, 5, 6};
    // The arguments are columns then rows, so the six values fall into three rows of two. The
    // header points straight at the buffer, which is on the stack and must never be freed.
    M = vekCreateMatrixPointer(buffer, 2, 3);
    EXPECT_FALSE(M->allocated);
    EXPECT_EQ(M->val, buffer);
    EXPECT_EQ(rowsOf(M), (Rows{{1, 2}, {3, 4}, {5, 6}}));
    vekMatrix *copy = vekCopyMatrix(M);
    EXPECT_TRUE(copy->allocated);
    EXPECT_NE(copy->val, buffer);
    EXPECT_EQ(rowsOf(copy), rowsOf(M));
    vekDestroyMatrix(&M); // leaves the caller's buffer alone (ASan would see a bad free)
    // Writing to the buffer after its matrix is gone shows that it still belongs to the test; it
    // is then wrapped a second time to try the destroy function meant for such headers.
    buffer[0] = 9;
    M = vekCreateMatrixPointer(buffer, 2, 3);
    vekDestroyMatrixPointer(&M);
    EXPECT_EQ(M, nullptr);
    // The copy is released after both headers that shared the buffer are gone, since it depends on
    // neither.
    vekDestroyMatrix(&copy);

    const int ints[] = {1, 2, 3, 4, 5, 6};
    vekIntMatrix *I = vekCopyIntMatrix(ints, 2, 3); // buffer, rows, columns
    EXPECT_EQ(rowsOf(I), (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}}));
    vekDestroyIntMatrix(&I);
    EXPECT_EQ(I, nullptr);
    const bool bools[] = {true, false, false, true};
    vekBoolMatrix *B = vekCopyBoolMatrix(bools, 1, 4);
    EXPECT_EQ(rowsOf(B), (std::vector<std::vector<bool>>{{true, false, false, true}}));
    vekDestroyBoolMatrix(&B);
    B = vekCreateBoolMatrix(2, 2);
    EXPECT_EQ(rowsOf(B), (std::vector<std::vector<bool>>{{false, false}, {false, false}}));
    vekDestroyBoolMatrix(&B);

    vekStrMatrix *S = vekCreateStrMatrix(2, 1);
    // One character less than the cell size leaves room for the terminator, which the copy below
    // includes through size() + 1. Cell 0 must still be empty afterwards, so filling one cell to
    // the brim does not spill into its neighbour.
    std::string room(VEK_STR_MATRIX_CELL_SIZE - 1, 'x');
    std::memcpy(S->val[1], room.c_str(), room.size() + 1); // every new cell holds 1023 characters
    EXPECT_STREQ(S->val[0], "");
    vekDestroyStrMatrix(&S);
    EXPECT_EQ(S, nullptr);
    const char *texts[] = {"a", "bc", "def", "g"};
    // The function takes char *const *, so the array of literals needs a cast. With 2 rows of 2
    // columns, row 1 starts at index 2, which is "def".
    S = vekCopyStrMatrix(const_cast<char *const *>(texts), 2, 2);
    EXPECT_EQ(S->nrows, 2);
    EXPECT_STREQ(S->val[S->tbrow[1] + 0], "def");
    // A different address shows that the text was duplicated and that the matrix does not point at
    // the caller's strings.
    EXPECT_NE(S->val[2], texts[2]);
    vekDestroyStrMatrix(&S);
}

// A negative count of columns or rows describes no matrix: every constructor refuses it, naming the
// count, before anything is allocated (it used to make a record whose n was negative).
TEST(Matrix, NegativeSizesAreRefusedByEveryConstructor) {
    // This 1 by 1 matrix is the target for the vekReallocDoubleMatrix entry, whose lambda captures
    // the pointer. It has to outlive the loop, and its shape is checked afterwards.
    vekDoubleMatrix *D = vekCreateDoubleMatrix(1, 1);
    // Each entry hides a constructor behind one (columns, rows) call. The two copy functions take
    // rows before columns, so their lambdas swap the arguments. Null source buffers are enough
    // because the size check has to come before any read of the data.
    struct Case {
        const char *fn;
        std::function<void(int, int)> make;
    } const cases[] = {
        {"vekCreateMatrix", [](int c, int r) { vekCreateMatrix(c, r); }},
        {"vekCreateMatrixPointer", [](int c, int r) { vekCreateMatrixPointer(nullptr, c, r); }},
        {"vekCreateDoubleMatrix", [](int c, int r) { vekCreateDoubleMatrix(c, r); }},
        {"vekCreateDoubleMatrixNoAlloc", [](int c, int r) { vekCreateDoubleMatrixNoAlloc(c, r); }},
        {"vekReallocDoubleMatrix", [D](int c, int r) { vekReallocDoubleMatrix(D, c, r); }},
        {"vekCreateIntMatrix", [](int c, int r) { vekCreateIntMatrix(c, r); }},
        {"vekCreateStrMatrix", [](int c, int r) { vekCreateStrMatrix(c, r); }},
        {"vekCreateBoolMatrix", [](int c, int r) { vekCreateBoolMatrix(c, r); }},
        {"vekCopyIntMatrix", [](int c, int r) { vekCopyIntMatrix(nullptr, r, c); }},
        {"vekCopyBoolMatrix", [](int c, int r) { vekCopyBoolMatrix(nullptr, r, c); }},
    };
    for (const Case &c : cases) {
        const std::string fn = c.fn;
        // One count is negative at a time, so the message shows which one was checked: make(-1, 3)
        // must complain about columns and make(3, -2) about rows.
        EXPECT_EQ(fatalOf([&] { c.make(-1, 3); }), fn + ": Invalid number of columns: -1 < 0");
        EXPECT_EQ(fatalOf([&] { c.make(3, -2); }), fn + ": Invalid number of rows: -2 < 0");
    }
    // Refused without touching the matrix it was to reshape.
    EXPECT_EQ(D->ncols, 1);
    EXPECT_EQ(D->n, 1);
    vekDestroyDoubleMatrix(&D);
    // Empty shapes remain matrices.
    vekMatrix *E = vekCreateMatrix(0, 3);
    // With 0 columns and 3 rows the value count is 0, yet the row count is kept.
    EXPECT_EQ(E->nrows, 3);
    EXPECT_EQ(E->n, 0);
    vekDestroyMatrix(&E);
}

TEST(Matrix, DoubleMatrixAllocationVariants) {
    // This variant fills in the shape, the count and the row table but leaves val null, so a
    // caller can attach storage of its own.
    vekDoubleMatrix *D = vekCreateDoubleMatrixNoAlloc(3, 2);
    EXPECT_EQ(D->val, nullptr);
    EXPECT_FALSE(D->allocated);
    EXPECT_EQ(D->n, 6);
    EXPECT_EQ(D->tbrow[1], 3);
    // A header laid over a caller's buffer: reallocation copies rather than reallocating it.
    double caller[6] = {1, 2, 3, 4, 5, 6};
    // allocated stays false after this assignment, which is how the reallocation below can tell
    // that the values are borrowed and must not be passed to realloc or freed.
    D->val = caller;
    vekReallocDoubleMatrix(D, 4, 2);
    EXPECT_TRUE(D->allocated);
    EXPECT_NE(D->val, caller);
    // Values keep their storage order and not their position: the six old values fill the first
    // six of eight slots, so 4 moves up into row 0 and the last two slots are zero.
    // vekResizeMatrix behaves differently and keeps each value at its row and column.
    EXPECT_EQ(rowsOf(D), (std::vector<std::vector<double>>{{1, 2, 3, 4}, {5, 6, 0, 0}}));
    vekReallocDoubleMatrix(D, 1, 3); // shrinking keeps the first values in storage order
    EXPECT_EQ(rowsOf(D), (std::vector<std::vector<double>>{{1}, {2}, {3}}));
    vekDoubleMatrix *C = vekCopyDoubleMatrix(D);
    EXPECT_EQ(rowsOf(C), rowsOf(D));
    vekDestroyDoubleMatrix(&C);
    vekDestroyDoubleMatrix(&D);
    EXPECT_EQ(D, nullptr);
    D = vekCreateDoubleMatrixNoAlloc(2, 2);
    vekReallocDoubleMatrix(D, 2, 2); // from no values at all
    EXPECT_EQ(rowsOf(D), (std::vector<std::vector<double>>{{0, 0}, {0, 0}}));
    vekDestroyDoubleMatrix(&D);
}

// Resizing keeps the value at each row and column that exists in both shapes and fills new cells
// with zero. Taking {1, 2}, {3, 4} to one column and three rows gives 1, 3, 0, where a
// storage-order copy would give 1, 2, 3.
TEST(Matrix, Resize) {
    struct Case {
        int ncols, nrows;
        Rows expected;
    } cases[] = {{3, 1, {{1, 2, 0}}}, {1, 3, {{1}, {3}, {0}}}, {3, 3, {{1, 2, 0}, {3, 4, 0}, {0, 0, 0}}}};
    for (const Case &c : cases) {
        // Each case starts from a fresh matrix, since resizing changes the one it is given.
        vekMatrix *M = matrixOf({{1, 2}, {3, 4}});
        vekResizeMatrix(&M, c.ncols, c.nrows);
        EXPECT_EQ(rowsOf(M), c.expected);
        vekDestroyMatrix(&M);
    }
    vekMatrix *M = matrixOf({{1, 2}, {3, 4}});
    vekMatrix *same = M;
    vekResizeMatrix(&M, 2, 2);
    // Asking for the current shape leaves the same record in place. In general the address of the
    // pointer is passed because a resize may put another record there, so other pointers to the
    // old one should not be relied on.
    EXPECT_EQ(M, same);
    // Zero is refused here, although vekCreateMatrix accepts an empty shape.
    EXPECT_EQ(fatalOf([&] { vekResizeMatrix(&M, 0, 2); }),
              "vekResizeMatrix: The new quantity of columns and rows must be greater than 0");
    vekDestroyMatrix(&M);
    vekResizeMatrix(&M, 2, 1); // a null matrix is created
    EXPECT_EQ(rowsOf(M), (Rows{{0, 0}}));
    vekDestroyMatrix(&M);

    // The siblings differ in the element type only.
    const int ints[] = {1, 2, 3, 4};
    vekIntMatrix *I = vekCopyIntMatrix(ints, 2, 2);
    vekResizeIntMatrix(&I, 3, 1);
    EXPECT_EQ(rowsOf(I), (std::vector<std::vector<int>>{{1, 2, 0}}));
    EXPECT_EQ(fatalOf([&] { vekResizeIntMatrix(&I, 1, 0); }),
              "vekResizeIntMatrix: The new quantity of columns and rows must be greater than 0");
    vekDestroyIntMatrix(&I);
    vekDoubleMatrix *D = vekCreateDoubleMatrix(2, 2);
    // Index 3 is row 1, column 1 of a 2 by 2 matrix (1 * 2 + 1). After growing to three rows the 4
    // has to be in that same cell.
    D->val[3] = 4;
    vekResizeDoubleMatrix(&D, 2, 3);
    EXPECT_EQ(rowsOf(D), (std::vector<std::vector<double>>{{0, 0}, {0, 4}, {0, 0}}));
    vekDestroyDoubleMatrix(&D);
    const char *texts[] = {"a", "b", "c", "d"};
    vekStrMatrix *S = vekCopyStrMatrix(const_cast<char *const *>(texts), 2, 2);
    vekResizeStrMatrix(&S, 3, 1);
    // This stops the test if the size is wrong, because the lines below read and write cell 2.
    ASSERT_EQ(S->n, 3);
    EXPECT_STREQ(S->val[0], "a");
    EXPECT_STREQ(S->val[1], "b");
    EXPECT_STREQ(S->val[2], "");
    std::string room(VEK_STR_MATRIX_CELL_SIZE - 1, 'z');
    std::memcpy(S->val[2], room.c_str(), room.size() + 1); // the new cell is a full empty buffer
    vekDestroyStrMatrix(&S);
}

// Reshaping works in place on the record and changes only how the values are divided into rows, so
// the product of the new counts must equal n. Six values fit 2 by 3, 6 by 1 and 1 by 6, but 4 by 2
// needs eight and is refused.
TEST(Matrix, ReshapeKeepsStorageOrder) {
    vekMatrix *M = matrixOf({{1, 2, 3}, {4, 5, 6}});
    vekReshapeMatrix(M, 2, 3);
    EXPECT_EQ(rowsOf(M), (Rows{{1, 2}, {3, 4}, {5, 6}}));
    vekReshapeMatrix(M, 6, 1);
    EXPECT_EQ(rowsOf(M), (Rows{{1, 2, 3, 4, 5, 6}}));
    vekReshapeMatrix(M, 1, 6); // the row table grows
    EXPECT_EQ(rowsOf(M), (Rows{{1}, {2}, {3}, {4}, {5}, {6}}));
    EXPECT_EQ(fatalOf([&] { vekReshapeMatrix(M, 4, 2); }), "vekReshapeMatrix: Dimensions mismatch");
    vekDestroyMatrix(&M);
}

// Covers the ways to enlarge a matrix. vekExtendMatrix returns a new matrix and leaves its source
// alone, while the expand and concat functions change the matrix behind the pointer they are
// given.
TEST(Matrix, ExtendExpandConcat) {
    vekMatrix *R = matrixOf({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    // New cells are zero except those on the diagonal, as when a 3 by 3 transform grows to 4 by 4
    // and gets a 1 at (3, 3). The second case shows that one dimension may shrink as long as the
    // other grows; its new row has no diagonal cell within two columns, so it stays zero.
    struct Extend {
        int ncols, nrows;
        Rows expected;
    } extends[] = {
        {4, 4, {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {0, 0, 0, 1}}},
        {2, 4, {{1, 2}, {4, 5}, {7, 8}, {0, 0}}},
        {4, 2, {{1, 2, 3, 0}, {4, 5, 6, 0}}},
    };
    for (const Extend &e : extends) {
        vekMatrix *E = vekExtendMatrix(R, e.ncols, e.nrows);
        EXPECT_EQ(rowsOf(E), e.expected);
        vekDestroyMatrix(&E);
    }
    vekMatrix *tall = matrixOf({{1}, {2}});
    vekMatrix *E = vekExtendMatrix(tall, 3, 3); // 1 on the diagonal beyond the columns, also in old rows
    // Cells (1, 1) and (2, 2) did not exist in the 2 by 1 source, so they become 1, while the old
    // values 1 and 2 stay in column 0.
    EXPECT_EQ(rowsOf(E), (Rows{{1, 0, 0}, {2, 1, 0}, {0, 0, 1}}));
    vekDestroyMatrix(&E);
    vekDestroyMatrix(&tall);
    // Neither count grows from 3 by 3 to 2 by 2, which is refused. The expected text repeats the
    // function name exactly as the library prints it.
    EXPECT_EQ(fatalOf([&] { vekExtendMatrix(R, 2, 2); }), "vekExtendedMatrix: Cannot extend the dimensions of the matrix");
    vekDestroyMatrix(&R);

    // The axis is a char holding the number 0 or 1: 0 appends rows and 1 appends columns. The
    // added cells take the fill value, 7 here.
    struct Expand {
        char axis;
        int count;
        Rows expected;
    } expands[] = {
        {0, 2, {{1, 2, 3}, {4, 5, 6}, {7, 7, 7}, {7, 7, 7}}},
        {1, 1, {{1, 2, 3, 7}, {4, 5, 6, 7}}},
    };
    for (const Expand &e : expands) {
        vekMatrix *M = matrixOf({{1, 2, 3}, {4, 5, 6}});
        vekExpandMatrixInPlace(&M, e.axis, e.count, 7.0f);
        EXPECT_EQ(rowsOf(M), e.expected);
        vekDestroyMatrix(&M);
    }
    vekMatrix *M = matrixOf({{1, 2, 3}, {4, 5, 6}});
    // The character '0' has a nonzero code, so it is not axis 0 and has to be refused.
    EXPECT_EQ(fatalOf([&] { vekExpandMatrixInPlace(&M, '0', 1, 7.0f); }),
              "vekExpandMatrixInPlace: Axis must be 0 for rows or 1 for columns");

    vekMatrix *row = matrixOf({{7, 8, 9}});
    vekMatrix *col = matrixOf({{7}, {8}});
    // Axis numbers mean the opposite of those in vekExpandMatrixInPlace: here 1 appends the rows
    // of B and 0 appends its columns.
    vekConcatMatricesInPlace(&M, row, 1);
    EXPECT_EQ(rowsOf(M), (Rows{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
    // M now has three rows and row has one, so they cannot stand side by side. In the next check
    // col has one column against three, so it cannot go underneath.
    EXPECT_EQ(fatalOf([&] { vekConcatMatricesInPlace(&M, row, 0); }),
              "vekConcatMatrisesInPlace: To concatenate columns, the number of rows must be equal");
    EXPECT_EQ(fatalOf([&] { vekConcatMatricesInPlace(&M, col, 1); }),
              "vekConcatMatrisesInPlace: To concatenate rows, the number of columns must be equal");
    EXPECT_EQ(fatalOf([&] { vekConcatMatricesInPlace(&M, row, 2); }), "vekConcatMatrisesInPlace: Axis must be either 0 or 1");
    vekDestroyMatrix(&M);
    M = matrixOf({{1, 2}, {3, 4}});
    vekConcatMatricesInPlace(&M, col, 0);
    EXPECT_EQ(rowsOf(M), (Rows{{1, 2, 7}, {3, 4, 8}}));
    vekMatrix *before = M;
    vekConcatMatricesInPlace(&M, nullptr, 0); // a null B changes nothing
    EXPECT_EQ(M, before);
    vekDestroyMatrix(&M);
    vekConcatMatricesInPlace(&M, row, 1); // a null A receives a copy of B
    // If M were the same record as row, the two destroy calls below would free it twice, so the
    // test stops here in that case.
    ASSERT_NE(M, row);
    EXPECT_EQ(rowsOf(M), rowsOf(row));
    vekDestroyMatrix(&M);
    vekDestroyMatrix(&row);
    vekDestroyMatrix(&col);
}

// The two merges treat null entries differently: the horizontal one skips them, the vertical one
// refuses the whole array. Both build a new matrix and leave the inputs to the caller.
TEST(Matrix, MergesAndNullEntries) {
    vekMatrix *a = matrixOf({{1}, {2}});
    vekMatrix *b = matrixOf({{3, 4}, {5, 6}});
    vekMatrix *wide = matrixOf({{7, 8, 9}});
    vekMatrix *withNull[] = {nullptr, a, b};
    vekMatrix *H = vekMergeMatrixArrayHorizontal(withNull, 3);
    EXPECT_EQ(rowsOf(H), (Rows{{1, 3, 4}, {2, 5, 6}}));
    vekDestroyMatrix(&H);
    EXPECT_EQ(fatalOf([&] { vekMergeMatrixArrayVertical(withNull, 3); }),
              "vekMergeMatrixArrayVertical: One of the matrices in the array is NULL.");
    // The same matrix may appear twice, because its values are copied into the result on each
    // occurrence.
    vekMatrix *stack[] = {b, b};
    vekMatrix *V = vekMergeMatrixArrayVertical(stack, 2);
    EXPECT_EQ(rowsOf(V), (Rows{{3, 4}, {5, 6}, {3, 4}, {5, 6}}));
    vekDestroyMatrix(&V);
    // b is 2 by 2 and wide is 1 by 3, so this pair fails both the column check of the vertical
    // merge and the row check of the horizontal one.
    vekMatrix *mixed[] = {b, wide};
    EXPECT_EQ(fatalOf([&] { vekMergeMatrixArrayVertical(mixed, 2); }),
              "vekMergeMatrixArrayVertical: Number of columns in all the matrices must be the same.");
    EXPECT_EQ(fatalOf([&] { vekMergeMatrixArrayHorizontal(mixed, 2); }),
              "vekMergeMatrixArrayHorizontal: Number of rows in all the matrices must be the same.");
    vekMatrix *nulls[] = {nullptr, nullptr};
    // Nothing to merge, whether from null entries or a count of zero, gives a 0 by 0 matrix and
    // not a null pointer. Z is a copy of each list element, so destroying through it nulls just
    // the loop variable.
    for (vekMatrix *Z : {vekMergeMatrixArrayHorizontal(nulls, 2), vekMergeMatrixArrayHorizontal(stack, 0),
                         vekMergeMatrixArrayVertical(stack, 0)}) {
        EXPECT_EQ(Z->nrows, 0);
        EXPECT_EQ(Z->ncols, 0);
        vekDestroyMatrix(&Z);
    }

    const int ia[] = {1, 2};
    const int ib[] = {3, 4, 5, 6};
    vekIntMatrix *IA = vekCopyIntMatrix(ia, 2, 1);
    vekIntMatrix *IB = vekCopyIntMatrix(ib, 2, 2);
    vekIntMatrix *ints[] = {IA, nullptr, IB};
    vekIntMatrix *IH = vekMergeIntMatrixArrayHorizontal(ints, 3);
    EXPECT_EQ(rowsOf(IH), (std::vector<std::vector<int>>{{1, 3, 4}, {2, 5, 6}}));
    // The third matrix has one row against two in the others. It is created inside the array and
    // has no other name, so it is released through its slot below.
    vekIntMatrix *badInts[] = {IA, IH, vekCopyIntMatrix(ia, 1, 2)};
    EXPECT_EQ(fatalOf([&] { vekMergeIntMatrixArrayHorizontal(badInts, 3); }),
              "vekMergeIntMatrixArrayHorizontal: Number of rows in all the matrices must be the same.");
    vekDestroyIntMatrix(&badInts[2]);
    vekDestroyIntMatrix(&IH);
    vekDestroyIntMatrix(&IA);
    vekDestroyIntMatrix(&IB);
    vekDestroyMatrix(&a);
    vekDestroyMatrix(&b);
    vekDestroyMatrix(&wide);
}

TEST(Matrix, SubMatrixAndCopies) {
    vekMatrix *M = matrixOf({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    // The bounds are start row, end row, start column, end column, with both ends excluded. Rows 1
    // to 3 and columns 0 to 2 therefore select {4, 5} and {7, 8}.
    vekMatrix *S = vekSubMatrix(M, 1, 3, 0, 2);
    EXPECT_EQ(rowsOf(S), (Rows{{4, 5}, {7, 8}}));
    vekDestroyMatrix(&S);
    // Equal start and end columns are a valid, empty range: the result keeps three rows of no
    // columns and is not null.
    S = vekSubMatrix(M, 0, M->nrows, 1, 1);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->ncols, 0);
    EXPECT_EQ(S->nrows, 3);
    vekDestroyMatrix(&S);
    // For the 3 by 3 source an end of 3 is the largest allowed, so 4 is refused, as are reversed
    // and negative bounds. These errors are printed to standard output and reported by a null
    // result, so callers must check the pointer.
    struct Bad {
        int r0, r1, c0, c1;
        const char *printed;
    } bads[] = {
        {0, 4, 0, 1, "The input row indexes are not consistent"},
        {2, 1, 0, 1, "The input row indexes are not consistent"},
        {-1, 1, 0, 1, "The input row indexes are not consistent"},
        {0, 1, 2, 1, "The end Column index is smaller than the start one"},
        {0, 1, 0, 4, "The end Column index is smaller than the start one"},
        {0, 1, -1, 1, "The end Column index is smaller than the start one"},
    };
    for (const Bad &b : bads) {
        // Starting from a non-null pointer makes the check below meaningful: null can then only
        // have come from the call.
        vekMatrix *got = M;
        EXPECT_EQ(stdoutOf([&] { got = vekSubMatrix(M, b.r0, b.r1, b.c0, b.c1); }), b.printed);
        EXPECT_EQ(got, nullptr);
    }

    vekMatrix *dst = nullptr;
    vekCopyMatrixInPlaceSafe(M, &dst);
    EXPECT_EQ(rowsOf(dst), rowsOf(M));
    vekMatrix *kept = dst;
    // Spoiling one value makes the second copy visible, since otherwise an untouched destination
    // would pass as well.
    dst->val[0] = 0;
    vekCopyMatrixInPlaceSafe(M, &dst); // same shape: same record, values copied again
    EXPECT_EQ(dst, kept);
    EXPECT_EQ(dst->val[0], 1);
    // A destination of another shape must end up with the full 3 by 3 content again, unlike the
    // equal-shape case above, which keeps the record.
    vekResizeMatrix(&dst, 2, 2);
    vekCopyMatrixInPlaceSafe(M, &dst);
    EXPECT_EQ(rowsOf(dst), rowsOf(M));
    vekDestroyMatrix(&dst);

    // The plain copy fills the front of any destination that can take the source's values and
    // refuses one that cannot, instead of writing past its buffer.
    vekMatrix *large = matrixOf({{9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 9, 9}});
    vekCopyMatrixInPlace(M, large);
    // Nine values go into the first nine of sixteen slots in storage order, so they do not line up
    // with the rows of the wider matrix. The slot at index 9 must still hold its old 9.
    const std::vector<float> front(large->val, large->val + M->n);
    EXPECT_EQ(front, std::vector<float>(M->val, M->val + M->n));
    EXPECT_EQ(large->val[M->n], 9);
    vekMatrix *small = vekCreateMatrix(2, 2);
    EXPECT_EQ(fatalOf([&] { vekCopyMatrixInPlace(M, small); }), "vekCopyMatrixInPlace: Dimensions mismatch");
    vekDestroyMatrix(&small);
    vekDestroyMatrix(&large);
    vekDestroyMatrix(&M);
}

// Each conversion returns a malloc-style array of pointers to separately allocated arrays. For 3
// rows by 2 columns the sets by column have 2 entries of length 3, and the sets by row have 3
// entries of length 2.
TEST(Matrix, ConversionsToArrays) {
    vekMatrix *M = matrixOf({{1, 2}, {3, 4}, {5, 6}});
    vekDblArray **cols = vekMatrixToDblArraySetByColumn(M);
    EXPECT_EQ(std::vector<double>(cols[0]->val, cols[0]->val + cols[0]->n), (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(std::vector<double>(cols[1]->val, cols[1]->val + cols[1]->n), (std::vector<double>{2, 4, 6}));
    vekFloatArray **rows = vekMatrixToFloatArraySetByRow(M);
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(std::vector<float>(rows[r]->val, rows[r]->val + rows[r]->n), rowsOf(M)[r]);
        vekDestroyFloatArray(&rows[r]);
    }
    vekDblArray **drows = vekMatrixToDblArraySetByRow(M);
    EXPECT_EQ(std::vector<double>(drows[2]->val, drows[2]->val + drows[2]->n), (std::vector<double>{5, 6}));
    vekFloatArray **fcols = vekMatrixToFloatArraySetByColumn(M);
    EXPECT_EQ(std::vector<float>(fcols[1]->val, fcols[1]->val + fcols[1]->n), (std::vector<float>{2, 4, 6}));
    for (int i = 0; i < 2; i++) {
        vekDestroyDblArray(&cols[i]);
        vekDestroyFloatArray(&fcols[i]);
    }
    for (int i = 0; i < 3; i++) vekDestroyDblArray(&drows[i]);
    // The outer arrays are freed last, since the destroy calls above reach the inner arrays
    // through them.
    std::free(cols);
    std::free(rows);
    std::free(drows);
    std::free(fcols);
    vekDestroyMatrix(&M);
}

// Pins the exact text, including spaces and line ends. Float and double printing starts with a
// blank line and puts a space after each value, while int printing labels each row with its index.
TEST(Matrix, TextForms) {
    vekMatrix *M = matrixOf({{1, 2}, {3, 4}});
    EXPECT_EQ(take(vekMatrixAsString(M)), "[[1.000000, 2.000000], [3.000000, 4.000000]]");
    EXPECT_EQ(stdoutOf([&] { vekPrintMatrix(M); }), "\n1.000000 2.000000 \n3.000000 4.000000 \n");
    vekDestroyMatrix(&M);
    // Without rows the text is a plain pair of brackets, whatever the column count.
    M = vekCreateMatrix(2, 0);
    EXPECT_EQ(take(vekMatrixAsString(M)), "[]");
    vekDestroyMatrix(&M);
    vekDoubleMatrix *D = vekCreateDoubleMatrix(1, 1);
    D->val[0] = -0.5;
    EXPECT_EQ(stdoutOf([&] { vekPrintDoubleMatrix(D); }), "\n-0.500000 \n");
    vekDestroyDoubleMatrix(&D);

    const int five[] = {5};
    vekIntMatrix *I = vekCopyIntMatrix(five, 1, 1);
    EXPECT_EQ(take(vekIntMatrixAsString(I)), "[[5]]");
    EXPECT_EQ(stdoutOf([&] { vekPrintIntMatrix(I); }), "[0] = [ 5 ]\n");
    vekDestroyIntMatrix(&I);
    const int six[] = {1, -2, 3, 4, 5, 6};
    I = vekCopyIntMatrix(six, 2, 3);
    EXPECT_EQ(take(vekIntMatrixAsString(I)), "[[1, -2, 3], [4, 5, 6]]");
    EXPECT_EQ(stdoutOf([&] { vekPrintIntMatrix(I); }), "[0] = [ 1,  -2,  3 ]\n[1] = [ 4,  5,  6 ]\n");
    vekDestroyIntMatrix(&I);
    // One row without columns still prints its label, followed by empty brackets.
    I = vekCreateIntMatrix(0, 1);
    EXPECT_EQ(stdoutOf([&] { vekPrintIntMatrix(I); }), "[0] = [ ]\n");
    vekDestroyIntMatrix(&I);

    const char *ab[] = {"a", "b"};
    vekStrMatrix *S = vekCopyStrMatrix(const_cast<char *const *>(ab), 1, 2);
    EXPECT_EQ(take(vekStrMatrixAsString(S)), "[[\"a\", \"b\"]]");
    vekDestroyStrMatrix(&S);
}

// Adds a writer for .npy input to the temporary-file fixture, so the reading tests can choose
// element types, shapes and orders that the matrix writers do not produce.
class MatrixFileTest : public vek::test::FileTest {
  protected:
    // A .npy file of the given element type, shape and order holding `values` in storage order.
    template <typename T>
    std::string npy(const std::string &name, vekCDataType type, std::vector<long> shape, const std::vector<T> &values,
                    bool fortran = false) const {
        vekNumPyHeader *h = vekCreateNumPyHeader(type, shape.data(), shape.size());
        // The flag goes into the written header and does not reorder the data, so a caller passing
        // true must supply the values column by column.
        h->fortran_order = fortran;
        vekWriteNumPy(h, values.data(), "%s", path(name).c_str());
        vekDestroyNumPyHeader(&h);
        return path(name);
    }
};

TEST_F(MatrixFileTest, NumPyMatrices) {
    vekMatrix *M = matrixOf({{1.5f, 2, 3}, {4, 5, -6.25f}});
    vekWriteMatrix(M, "%s/%s", dir.c_str(), "m.npy");
    vekNumPyHeader *h = nullptr;
    // The data are read just to obtain the header, which comes back through the pointer argument;
    // the returned block is the caller's to free.
    std::free(vekReadNumPy("%s", &h, path("m.npy").c_str()));
    EXPECT_STREQ(h->descr, "f4");
    // The shape is stored as rows then columns, the reverse of the argument order of
    // vekCreateMatrix.
    EXPECT_EQ(std::vector<long>(h->shape, h->shape + h->ndim), (std::vector<long>{2, 3}));
    vekDestroyNumPyHeader(&h);
    vekMatrix *back = nullptr;
    EXPECT_EQ(stdoutOf([&] { back = vekReadMatrix("%s", path("m.npy").c_str()); }), "") << "f4 needs no conversion";
    EXPECT_TRUE(back->allocated);
    EXPECT_EQ(rowsOf(back), rowsOf(M));
    vekDestroyMatrix(&back);

    // int64 data are converted with the warning; a Fortran-ordered file gives the same matrix.
    const std::vector<long> c_order = {1, 2, 3, 4, 5, 6};
    // Reading {1, 2, 3}, {4, 5, 6} down the columns gives 1, 4, 2, 5, 3, 6. With the Fortran flag
    // the reader must turn this back into row order, so both files give equal matrices.
    const std::vector<long> f_order = {1, 4, 2, 5, 3, 6};
    for (const auto &[name, values, fortran] : {std::tuple{"c.npy", c_order, false}, std::tuple{"f.npy", f_order, true}}) {
        SCOPED_TRACE(name);
        const std::string p = npy(name, VEK_TYPE_LONG, {2, 3}, values, fortran);
        EXPECT_EQ(stdoutOf([&] { back = vekReadMatrix("%s", p.c_str()); }),
                  "\nWarning in vekConvertToFloatArray: \nArray datatype is not FLOAT. A conversion will be done and "
                  "can lost the origin array values.\n");
        EXPECT_EQ(rowsOf(back), (Rows{{1, 2, 3}, {4, 5, 6}}));
        vekDestroyMatrix(&back);
        vekIntMatrix *I = nullptr;
        // The int reader converts the long data too; its output is captured and dropped, as just
        // the values matter here.
        stdoutOf([&] { I = vekReadIntMatrix("%s", p.c_str()); });
        EXPECT_EQ(rowsOf(I), (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}}));
        vekDestroyIntMatrix(&I);
    }
    // Float data need no type conversion, but the order still has to be changed: the columns 1, 3,
    // 5 and 2, 4, 6 become three rows of two.
    const std::string f32 = npy("f32.npy", VEK_TYPE_FLOAT, {3, 2}, std::vector<float>{1, 3, 5, 2, 4, 6}, true);
    back = vekReadMatrix("%s", f32.c_str());
    EXPECT_EQ(rowsOf(back), (Rows{{1, 2}, {3, 4}, {5, 6}}));
    vekDestroyMatrix(&back);

    const int ints[] = {7, -8, 9, 10};
    vekIntMatrix *I = vekCopyIntMatrix(ints, 2, 2);
    vekWriteIntMatrix(I, "%s", path("i.npy").c_str());
    vekIntMatrix *Iback = nullptr;
    EXPECT_EQ(stdoutOf([&] { Iback = vekReadIntMatrix("%s", path("i.npy").c_str()); }), "");
    EXPECT_EQ(rowsOf(Iback), rowsOf(I));
    vekDestroyIntMatrix(&Iback);
    vekDestroyIntMatrix(&I);

    // Both files hold six values, which would fill a matrix, but one dimension or three are
    // refused even when, as in (1, 2, 3), the extra extent is 1.
    npy("one.npy", VEK_TYPE_FLOAT, {6}, std::vector<float>(6));
    npy("three.npy", VEK_TYPE_FLOAT, {1, 2, 3}, std::vector<float>(6));
    EXPECT_EQ(fatalOf([&] { vekReadMatrix("%s", path("one.npy").c_str()); }), "vekReadMatrix: Number of dimensions 1 is != 2");
    EXPECT_EQ(fatalOf([&] { vekReadIntMatrix("%s", path("three.npy").c_str()); }),
              "vekReadIntMatrix: Number of dimensions 3 is != 2");
    // An empty array may claim any extent; the record's int fields must still hold it.
    npy("huge.npy", VEK_TYPE_FLOAT, {0, 4294967296L}, std::vector<float>());
    EXPECT_EQ(fatalOf([&] { vekReadMatrix("%s", path("huge.npy").c_str()); }),
              "vekReadMatrix: Matrix shape (0, 4294967296) exceeds the record's limits");
    // Rows without columns hold nothing the file must back: their count is capped.
    npy("rows.npy", VEK_TYPE_FLOAT, {(1L << 20) + 1, 0}, std::vector<float>());
    {
        AllocWatch watch;
        EXPECT_EQ(fatalOf([&] { vekReadIntMatrix("%s", path("rows.npy").c_str()); }),
                  "vekReadIntMatrix: Matrix shape (1048577, 0) exceeds the record's limits");
        if (AllocWatch::available()) {
            EXPECT_LT(watch.largest(), std::size_t{1} << 20);
        }
    }
    // A thousand empty rows are below the cap and load as an ordinary matrix with n equal to 0.
    npy("fewer.npy", VEK_TYPE_FLOAT, {1000, 0}, std::vector<float>());
    back = vekReadMatrix("%s", path("fewer.npy").c_str());
    EXPECT_EQ(back->nrows, 1000);
    EXPECT_EQ(back->n, 0);
    vekDestroyMatrix(&back);
    vekDestroyMatrix(&M);
}

TEST_F(MatrixFileTest, RawMatrixForm) {
    vekMatrix *M = matrixOf({{1, 2, 3}, {4, 5, 6}});
    EXPECT_NE(stderrOf([&] { vekWriteRawMatrix(M, path("m.raw").c_str()); }).find("vekWriteRawMatrix"), std::string::npos)
        << "deprecation notice";
    const std::string file = slurp(path("m.raw"));
    // Two 4-byte counts and six 4-byte floats make 8 + 24 = 32 bytes. The test stops on another
    // size, because the counts are copied out of the first eight bytes next.
    ASSERT_EQ(file.size(), 32u);
    int32_t counts[2];
    std::memcpy(counts, file.data(), 8);
    EXPECT_EQ(counts[0], 3) << "columns first";
    EXPECT_EQ(counts[1], 2);
    vekMatrix *back = nullptr;
    EXPECT_NE(stderrOf([&] { back = vekReadRawMatrix(path("m.raw").c_str()); }).find("vekReadMatrix"), std::string::npos);
    EXPECT_EQ(rowsOf(back), rowsOf(M));
    vekDestroyMatrix(&back);

    // Several matrices and other data in one stream; each read leaves the stream just after its matrix.
    vekMatrix *col = matrixOf({{7}, {8}});
    std::FILE *fp = std::fopen(path("many.raw").c_str(), "wb");
    vekWriteRawMatrixFILE(M, fp);
    // fputs writes the four letters without a terminator, so they sit directly between the two
    // matrices. A reader that took a byte too many or too few from the first matrix would spoil
    // both this text and the second one.
    std::fputs("tail", fp);
    vekWriteRawMatrixFILE(col, fp);
    std::fclose(fp);
    fp = std::fopen(path("many.raw").c_str(), "rb");
    back = vekReadRawMatrixFILE(fp);
    EXPECT_EQ(rowsOf(back), rowsOf(M));
    vekDestroyMatrix(&back);
    // The zeroed fifth byte terminates the four that are read, which the string comparison needs.
    char tail[5] = {};
    ASSERT_EQ(std::fread(tail, 1, 4, fp), 4u);
    EXPECT_STREQ(tail, "tail");
    back = vekReadRawMatrixFILE(fp);
    EXPECT_EQ(rowsOf(back), rowsOf(col));
    vekDestroyMatrix(&back);
    std::fclose(fp);
    vekDestroyMatrix(&col);
    vekDestroyMatrix(&M);

    EXPECT_EQ(fatalOf([&] { vekReadRawMatrix(path("missing.raw").c_str()); }),
              "vekReadRawMatrix: File " + path("missing.raw") + " does not exist");
}

TEST_F(MatrixFileTest, MalformedRawMatricesAreReadingErrors) {
    // Builds the 8-byte head of a raw file, columns first, in the byte order of the machine
    // running the test.
    auto counts = [](int32_t ncols, int32_t nrows) {
        return std::string(reinterpret_cast<const char *>(&ncols), 4) + std::string(reinterpret_cast<const char *>(&nrows), 4);
    };
    // These 24 zero bytes are the complete values of a 3 by 2 float matrix, so the cases with bad
    // counts do not fail merely because the file is short for six values.
    const std::string six(24, '\0');
    // The claims fail in different ways: 20 bytes are one float short of six, INT_MAX times
    // INT_MAX overflows an int, and 65536 * 16384 is 2^30 floats, or 4 GiB. The last case needs no
    // value bytes at all, so comparing with the file size cannot catch it and the row count must
    // be limited separately.
    struct Case {
        const char *name;
        std::string file;
    } cases[] = {
        {"empty", ""},
        {"one count", counts(3, 2).substr(0, 4)},
        {"short values", counts(3, 2) + six.substr(0, 20)},
        {"negative columns", counts(-3, 2) + six},
        {"negative rows", counts(3, -2) + six},
        {"huge claim", counts(INT_MAX, INT_MAX) + six},
        {"claim of 4 GiB", counts(65536, 16384) + six},
        {"rows without columns", counts(0, INT_MAX)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE *fp = std::fopen(write("bad.raw", c.file).c_str(), "rb");
        // The watch starts after the bad file has been written, so it covers the read alone.
        AllocWatch watch;
        EXPECT_EQ(fatalOf([&] { vekReadRawMatrixFILE(fp); }), "vekReadRawMatrixFILE: Reading error");
        if (AllocWatch::available()) {
            // No single allocation may reach 1 MiB, which shows that the counts are checked
            // against the file before memory is requested for them.
            EXPECT_LT(watch.largest(), std::size_t{1} << 20);
        }
        std::fclose(fp);
    }
    // An empty matrix is a valid claim.
    std::FILE *fp = std::fopen(write("empty.raw", counts(0, 5)).c_str(), "rb");
    vekMatrix *E = vekReadRawMatrixFILE(fp);
    EXPECT_EQ(E->nrows, 5);
    EXPECT_EQ(E->n, 0);
    vekDestroyMatrix(&E);
    std::fclose(fp);
}

TEST_F(MatrixFileTest, BoolMatrixForm) {
    const bool vals[] = {true, false, true, true, false, false};
    vekBoolMatrix *B = vekCopyBoolMatrix(vals, 2, 3);
    vekWriteBoolMatrix(B, path("b.bin").c_str());
    // Fourteen bytes: the column count 3, the row count 2, then one byte per value. The explicit
    // length is needed because the text contains zero bytes, at which a plain string constructor
    // would stop.
    EXPECT_EQ(slurp(path("b.bin")), std::string("\x03\0\0\0\x02\0\0\0\x01\0\x01\x01\0\0", 14));
    vekBoolMatrix *back = vekReadBoolMatrix(path("b.bin").c_str());
    EXPECT_EQ(rowsOf(back), rowsOf(B));
    vekDestroyBoolMatrix(&back);
    vekDestroyBoolMatrix(&B);

    // Any nonzero byte reads as true.
    back = vekReadBoolMatrix(write("odd.bin", std::string("\x02\0\0\0\x01\0\0\0\x00\xff", 10)).c_str());
    EXPECT_EQ(rowsOf(back), (std::vector<std::vector<bool>>{{false, true}}));
    vekDestroyBoolMatrix(&back);

    // In order: one value where six are claimed, a file ending inside the first count, a column
    // count of -1, two counts of INT_MAX, and INT_MAX rows without columns. All must give the same
    // error without a large allocation.
    for (const std::string &bad : {std::string("\x03\0\0\0\x02\0\0\0\x01", 9), std::string("\x03\0\0", 3),
                                   std::string("\xff\xff\xff\xff\x02\0\0\0\x01\x01", 10),
                                   std::string("\xff\xff\xff\x7f\xff\xff\xff\x7f\x01", 9),
                                   std::string("\0\0\0\0\xff\xff\xff\x7f", 8)}) {
        AllocWatch watch;
        EXPECT_EQ(fatalOf([&] { vekReadBoolMatrix(write("bad.bin", bad).c_str()); }), "vekReadBoolMatrix: Reading error");
        if (AllocWatch::available()) {
            EXPECT_LT(watch.largest(), std::size_t{1} << 20);
        }
    }
    EXPECT_EQ(fatalOf([&] { vekReadBoolMatrix(path("missing.bin").c_str()); }),
              "vekReadBoolMatrix: File " + path("missing.bin") + " does not exist");
}

TEST_F(MatrixFileTest, CSVForm) {
    vekMatrix *M = matrixOf({{1.5f, 2}});
    vekWriteMatrixCSV(M, path("m.csv").c_str());
    // Values are written with six decimals, separated by commas, one line per row and with no
    // header line.
    EXPECT_EQ(slurp(path("m.csv")), "1.500000,2.000000\n");
    vekDestroyMatrix(&M);
    // The two lines after the header give a 2 by 2 matrix. Exponents are understood, so -2e3
    // becomes -2000.
    M = vekReadMatrixCSV(write("r.csv", "x,y\n1.5,-2e3\n7abc,none\n").c_str());
    EXPECT_EQ(rowsOf(M), (Rows{{1.5f, -2000}, {7, 0}})) << "header line skipped; leading numbers, 0 without one";
    vekDestroyMatrix(&M);
}

} // namespace

} // namespace matrices
