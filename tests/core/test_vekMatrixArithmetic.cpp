/*
 * Checks the element-wise arithmetic, normalising, reducing and statistics functions of the matrix
 * library against small tables worked out by hand, and a few larger random matrices against plain
 * loops in double. Most tests build operands with matrixOf, call one library function, and compare
 * the result as rows with rowsOf. Refused calls are checked in two ways: printedBy captures a
 * message after which the call returns, while fatalOf captures the message of an error that stops
 * the operation. Results arrive as new matrices that the test must own, as in-place changes, or
 * through a pointer's address, and many tests check which of these happened as well as the values.
 */
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "matrix_util.hpp"
#include "vekMatrixArithmetic.h"
#include "vekMatrixOps.h"
#include "vek_test.hpp"

namespace matrix_arithmetic {

using namespace vek::test;

namespace {

// Lets a unique_ptr own a vekDblArray, so an array made in the middle of an expression is still
// freed.
struct DblArrayFree {
    // The library takes the address of a pointer. Here that is the address of the by-value
    // parameter, so whatever is written through it does not reach the unique_ptr.
    void operator()(vekDblArray *a) const noexcept { vekDestroyDblArray(&a); }
};
using Dbl = std::unique_ptr<vekDblArray, DblArrayFree>;

// Returns an owner, so dblArray({1, 2}).get() can be written straight into a call: the temporary
// lives until the end of that full expression. Do not keep the raw pointer for longer.
Dbl dblArray(const std::vector<double> &v) {
    Dbl a(vekCreateDblArray(static_cast<long>(v.size())));
    for (size_t i = 0; i < v.size(); i++) a->val[i] = v[i];
    return a;
}

// Copies the n values, so the result stays valid after the array is destroyed. The pointer must
// not be null.
std::vector<double> valuesOf(const vekDblArray *a) { return std::vector<double>(a->val, a->val + a->n); }

// Runs f on M and returns what it printed; M's values before and after can then be compared.
template <typename F>
std::string printedBy(F &&f) {
    return stdoutOf(std::forward<F>(f));
}

} // namespace

// The order letter says where the matrix stands: 'f' puts the element first and 'b' puts it
// second. For the element 1 and the scalar 10, 'f' with '-' gives 1 - 10 = -9 and 'b' gives 10 - 1
// = 9. Addition and multiplication give the same result either way.
TEST(MatrixScalar, OrdersSymbolsAndBadSelectors) {
    struct Case {
        char order, op;
        double s;
        Rows expected;
    } cases[] = {
        {'f', '+', 10, {{11, 12}}}, {'b', '+', 10, {{11, 12}}}, {'f', '-', 10, {{-9, -8}}},
        {'b', '-', 10, {{9, 8}}},   {'f', '*', 3, {{3, 6}}},    {'b', '*', 3, {{3, 6}}},
        {'f', '/', 4, {{0.25f, 0.5f}}}, {'b', '/', 4, {{4, 2}}},
    };
    // The operation writes into its argument, so each case starts from a fresh matrix.
    for (const Case &c : cases) {
        Mat M = matrixOf({{1, 2}});
        vekComputeOperationBetweenMatrixScalar(M.get(), c.order, c.op, c.s);
        EXPECT_EQ(rowsOf(M.get()), c.expected) << c.order << c.op;
    }
    // The named forms agree with the generic one.
    Mat M = matrixOf({{1, 2}});
    // From here the calls build on one another in the same matrix, so their order matters.
    vekComputeSubtractionBetweenMatrixScalar(M.get(), 'b', 10);
    EXPECT_EQ(rowsOf(M.get()), (Rows{{9, 8}}));
    // Starting from {9, 8}: adding 1 gives {10, 9}, doubling gives {20, 18}, and with the matrix
    // second 180/20 = 9 and 180/18 = 10.
    vekComputeAdditionBetweenMatrixScalar(M.get(), 'f', 1);
    vekComputeMultiplicationBetweenMatrixScalar(M.get(), 'b', 2);
    vekComputeDivisionBetweenMatrixScalar(M.get(), 'b', 180);
    EXPECT_EQ(rowsOf(M.get()), (Rows{{9, 10}}));
    vekMultMatrixByScalar(M.get(), -0.5);
    EXPECT_EQ(rowsOf(M.get()), (Rows{{-4.5f, -5}}));

    // An unknown order or symbol prints a message and returns. The comparison after both calls
    // shows that neither one touched the elements.
    EXPECT_EQ(printedBy([&] { vekComputeSubtractionBetweenMatrixScalar(M.get(), 'x', 10); }), "Unrecognizable order x");
    EXPECT_EQ(printedBy([&] { vekComputeOperationBetweenMatrixScalar(M.get(), 'f', '%', 10); }),
              "Unrecognizable operation symbol %");
    EXPECT_EQ(rowsOf(M.get()), (Rows{{-4.5f, -5}}));

    // The scalar is applied in double: 1e8 + 1 is not representable in float.
    Mat big = matrixOf({{1e8f}});
    // Floats near 1e8 are 8 apart, so the scalar 1e8 - 3 turned into a float would become 1e8 and
    // the difference 0 instead of 3.
    vekComputeOperationBetweenMatrixScalar(big.get(), 'f', '-', 1e8 - 3);
    EXPECT_EQ(el(big.get(), 0, 0), 3.0f);

    const float a[3] = {1, 2, 3}, b[3] = {10, 20, 30};
    float out[3];
    // Computes 2 a + 0.5 b element by element: 2*1 + 0.5*10 = 7, then 4 + 10 = 14 and 6 + 15 = 21.
    vekLinearCombination(a, b, out, 3, 2, 0.5f);
    EXPECT_EQ((std::vector<float>(out, out + 3)), (std::vector<float>{7, 14, 21}));
}

// With 'r' the vector is shaped like a row and needs one value per column; with 'c' it is shaped
// like a column and needs one value per row.
TEST(MatrixVector, DblArrayOperations) {
    Mat M = matrixOf({{1, 2}, {3, 4}});
    // Each row loses (1, 2): {1, 2} becomes {0, 0} and {3, 4} becomes {2, 2}. The next two calls
    // continue from this result.
    vekComputeOperationBetweenMatrixVector(M.get(), dblArray({1, 2}).get(), 'r', '-');
    EXPECT_EQ(rowsOf(M.get()), (Rows{{0, 0}, {2, 2}}));
    // Here 10 goes to the whole first row and 100 to the whole second row.
    vekComputeOperationBetweenMatrixVector(M.get(), dblArray({10, 100}).get(), 'c', '+');
    EXPECT_EQ(rowsOf(M.get()), (Rows{{10, 10}, {102, 102}}));
    vekComputeOperationBetweenMatrixVector(M.get(), dblArray({2, 4}).get(), 'c', '/');
    EXPECT_EQ(rowsOf(M.get()), (Rows{{5, 5}, {25.5f, 25.5f}}));

    Mat R = matrixOf({{1, 2, 3}});
    vekComputeOperationBetweenMatrixVector(R.get(), dblArray({1, 2, 3}).get(), 'r', '*');
    EXPECT_EQ(rowsOf(R.get()), (Rows{{1, 4, 9}}));

    // Kept so that the four refused calls below can be shown to leave M as it was.
    const Rows before = rowsOf(M.get());
    // Three values do not fit the two columns of M; in the next call one value does not fit its
    // two rows.
    EXPECT_EQ(printedBy([&] { vekComputeOperationBetweenMatrixVector(M.get(), dblArray({1, 2, 3}).get(), 'r', '-'); }),
              "Could not perform the operation between the vector and matrix");
    EXPECT_EQ(printedBy([&] { vekComputeOperationBetweenMatrixVector(M.get(), dblArray({1}).get(), 'c', '-'); }),
              "Could not perform the operation between the vector and matrix");
    // The length fits here, so it is the type letter that gets refused, and in the next call the
    // symbol.
    EXPECT_EQ(printedBy([&] { vekComputeOperationBetweenMatrixVector(M.get(), dblArray({1, 2}).get(), 'q', '-'); }),
              "Unrecognizable vector type q");
    EXPECT_EQ(printedBy([&] { vekComputeOperationBetweenMatrixVector(M.get(), dblArray({1, 2}).get(), 'r', '^'); }),
              "Unrecognizable operation symbol ^");
    EXPECT_EQ(rowsOf(M.get()), before);
}

// The vector is itself a matrix here: one column with a value per row of M, or one row with a
// value per column. A wrong shape is a fatal error whose text starts with the function's name.
TEST(MatrixVector, OneRowAndOneColumnMatrices) {
    using Fn = void (*)(vekMatrix *, const vekMatrix *);
    struct Case {
        Fn fn;
        // Used both to label a failure and to build the expected error text, so it must match the
        // function's name exactly.
        const char *name;
        bool byColumn;
        Rows expected; // of [1 2 3; 4 5 6] with V = (2, 4) by column or (1, 2, 4) by row
    } cases[] = {
        {vekAdditionMatrixVectorByColumn, "vekAdditionMatrixVectorByColumn", true, {{3, 4, 5}, {8, 9, 10}}},
        {vekSubtractionMatrixVectorByColumn, "vekSubtractionMatrixVectorByColumn", true, {{-1, 0, 1}, {0, 1, 2}}},
        {vekMultiplicationMatrixVectorByColumn, "vekMultiplicationMatrixVectorByColumn", true, {{2, 4, 6}, {16, 20, 24}}},
        {vekDivisionMatrixVectorByColumn, "vekDivisionMatrixVectorByColumn", true, {{0.5f, 1, 1.5f}, {1, 1.25f, 1.5f}}},
        {vekAdditionMatrixVectorByRow, "vekAdditionMatrixVectorByRow", false, {{2, 4, 7}, {5, 7, 10}}},
        {vekSubtractionMatrixVectorByRow, "vekSubtractionMatrixVectorByRow", false, {{0, 0, -1}, {3, 3, 2}}},
        {vekMultiplicationMatrixVectorByRow, "vekMultiplicationMatrixVectorByRow", false, {{1, 4, 12}, {4, 10, 24}}},
        {vekDivisionMatrixVectorByRow, "vekDivisionMatrixVectorByRow", false, {{1, 1, 0.75f}, {4, 2.5f, 1.5f}}},
    };
    for (const Case &c : cases) {
        Mat M = matrixOf({{1, 2, 3}, {4, 5, 6}});
        // By column, 2 goes with the row {1, 2, 3} and 4 with {4, 5, 6}, so addition gives {3, 4,
        // 5} and {8, 9, 10}. By row, 1, 2 and 4 go with the columns, so division turns {4, 5, 6}
        // into {4, 2.5, 1.5}.
        Mat V = c.byColumn ? matrixOf({{2}, {4}}) : matrixOf({{1, 2, 4}});
        c.fn(M.get(), V.get());
        EXPECT_EQ(rowsOf(M.get()), c.expected) << c.name;
        const std::string error =
            std::string(c.name) + ": Could not perform the operation between the vector and matrix. Dimensions must agree";
        // Too wide (a 2x2 V), the other orientation, and the wrong length.
        for (const Rows &bad : {Rows{{1, 2}, {3, 4}}, c.byColumn ? Rows{{1, 2}} : Rows{{1}, {2}, {3}},
                                c.byColumn ? Rows{{1}, {2}, {3}} : Rows{{1, 2}}}) {
            // M already holds the result of the good call, which does not matter because only its
            // 2 x 3 shape decides whether the vector is refused.
            EXPECT_EQ(fatalOf([&] { c.fn(M.get(), matrixOf(bad).get()); }), error);
        }
    }
    Mat M = matrixOf({{1, 2}, {3, 4}});
    // EXPECT_EXIT runs the call in a child process, so this also covers the real ending: exit
    // status 255, with the message on standard error.
    EXPECT_EXIT(vekDivisionMatrixVectorByColumn(M.get(), matrixOf({{1, 2}, {3, 4}}).get()),
                testing::ExitedWithCode(255), "Dimensions must agree");
}

// Runs the same four operations through the form that takes a symbol, the named form and the form
// that writes into a given matrix, which must agree on every element.
TEST(MatrixPointWise, NewResultsAndSymbols) {
    Mat A = matrixOf({{1, 2}, {3, 4}}), B = matrixOf({{4, 3}, {2, 8}});
    struct Case {
        char op;
        vekMatrix *(*named)(const vekMatrix *, const vekMatrix *);
        Rows expected;
    } cases[] = {
        {'+', vekMatricesAdditionPointWise, {{5, 5}, {5, 12}}},
        {'-', vekMatricesSubtractionPointWise, {{-3, -1}, {1, -4}}},
        {'*', vekMatricesMultiplicationPointWise, {{4, 6}, {6, 32}}},
        {'/', vekMatricesDivisionPointWise, {{0.25f, 2.0f / 3}, {1.5f, 0.5f}}},
    };
    // The first two results are new matrices, so they go straight into an owner.
    for (const Case &c : cases) {
        Mat C = Mat(vekComputeOperationBetweenMatricesInPointWise(A.get(), B.get(), c.op));
        EXPECT_EQ(rowsOf(C.get()), c.expected) << c.op;
        Mat N = Mat(c.named(A.get(), B.get()));
        EXPECT_EQ(rowsOf(N.get()), c.expected) << c.op;
        // Filled with 9, a value found in none of the expected results, so an element left
        // unwritten would show up.
        Mat P = matrixOf({{9, 9}, {9, 9}});
        vekComputeOperationBetweenMatricesInPointWiseInPlace(A.get(), B.get(), P.get(), c.op);
        EXPECT_EQ(rowsOf(P.get()), c.expected) << c.op;
    }
    // The expectations are taken from the table by position: cases[0] must stay the addition and
    // cases[1] the subtraction.
    Mat S = Mat(vekSumMatrices(A.get(), B.get()));
    EXPECT_EQ(rowsOf(S.get()), cases[0].expected);
    Mat D = Mat(vekSubtractMatrices(A.get(), B.get()));
    EXPECT_EQ(rowsOf(D.get()), cases[1].expected);
    // D still holds the differences, so this also shows that the old contents are replaced and not
    // added to.
    vekSumMatricesInPlace(A.get(), B.get(), D.get());
    EXPECT_EQ(rowsOf(D.get()), cases[0].expected);
    vekSubtractMatricesInPlace(A.get(), B.get(), D.get());
    EXPECT_EQ(rowsOf(D.get()), cases[1].expected);

    vekMatrix *Z = nullptr;
    // An unknown symbol still gives back a matrix of the operands' shape, filled with zeros, and
    // the caller must destroy it.
    EXPECT_EQ(printedBy([&] { Z = vekComputeOperationBetweenMatricesInPointWise(A.get(), B.get(), 'x'); }),
              "Unrecognizable operation symbol x");
    EXPECT_EQ(rowsOf(Z), (Rows{{0, 0}, {0, 0}}));
    vekDestroyMatrix(&Z);

    // Has four elements like A, but in one row. A check that compared only the number of elements
    // would let it through.
    Mat wide = matrixOf({{1, 2, 3, 4}});
    // Pairs a call with the exact text it must fail with. The two in-place forms at the end report
    // under the names of the forms that return a new matrix; one is given a bad result matrix, the
    // other a bad second operand.
    struct Error {
        std::function<void()> call;
        const char *text;
    } errors[] = {
        {[&] { vekComputeOperationBetweenMatricesInPointWise(A.get(), wide.get(), '+'); },
         "vekComputeOperationBetweenMatricesInPointWise: Could not perform the matrix operation. Matrices have different "
         "dimensions"},
        {[&] { vekMatricesAdditionPointWise(A.get(), wide.get()); },
         "vekMatricesAdditionPointWise: Could not perform the matrix pointwise addition. Matrices have different dimensions"},
        {[&] { vekMatricesSubtractionPointWise(A.get(), wide.get()); },
         "vekMatricesSubtractionPointWise: Could not perform the matrix pointwise subtraction. Matrices have different "
         "dimensions"},
        {[&] { vekMatricesMultiplicationPointWise(A.get(), wide.get()); },
         "vekMatricesMultiplicationPointWise: Could not perform the matrix pointwise multiplication. Matrices have "
         "different dimensions"},
        {[&] { vekMatricesDivisionPointWise(A.get(), wide.get()); },
         "vekMatricesDivisionPointWise: Could not perform the matrix pointwise division. Matrices have different "
         "dimensions"},
        {[&] { vekSumMatrices(A.get(), wide.get()); }, "vekSumMatrices: Matrices must have the same dimensions."},
        {[&] { vekSubtractMatrices(A.get(), wide.get()); }, "vekSubtractMatrices: Matrices must have the same dimensions."},
        {[&] { vekSumMatricesInPlace(A.get(), B.get(), wide.get()); },
         "vekSumMatrices: Matrices must have the same dimensions."},
        {[&] { vekSubtractMatricesInPlace(A.get(), wide.get(), B.get()); },
         "vekSubtractMatrices: Matrices must have the same dimensions."},
    };
    for (const Error &e : errors) EXPECT_EQ(fatalOf(e.call), e.text);
}

// These forms take the address of the result pointer and handle three states: null makes a matrix,
// the right shape is reused, and another shape is replaced.
TEST(MatrixPointWise, ResultsPassedByAddress) {
    Mat A = matrixOf({{1, 2}, {3, 4}}), B = matrixOf({{4, 3}, {2, 8}});
    using Fn = void (*)(const vekMatrix *, const vekMatrix *, vekMatrix **);
    struct Case {
        Fn fn;
        // The word is the operation as spelled inside the error message.
        const char *name, *word;
        Rows expected;
    } cases[] = {
        {vekMatricesAdditionPointWiseInPlace, "vekMatricesAdditionPointWiseInPlace", "addition", {{5, 5}, {5, 12}}},
        {vekMatricesSubtractionPointWiseInPlace, "vekMatricesSubtractionPointWiseInPlace", "subtraction", {{-3, -1}, {1, -4}}},
        {vekMatricesMultiplicationPointWiseInPlace, "vekMatricesMultiplicationPointWiseInPlace", "multiplication", {{4, 6}, {6, 32}}},
        {vekMatricesDivisionPointWiseInPlace, "vekMatricesDivisionPointWiseInPlace", "division", {{0.25f, 2.0f / 3}, {1.5f, 0.5f}}},
    };
    for (const Case &c : cases) {
        vekMatrix *C = nullptr;
        c.fn(A.get(), B.get(), &C); // created
        EXPECT_EQ(rowsOf(C), c.expected) << c.name;
        vekMatrix *same = C;
        // Other operands of the same shape: only the pointer is compared, to show that no new
        // matrix was made.
        c.fn(B.get(), B.get(), &C); // reused
        EXPECT_EQ(C, same);
        vekDestroyMatrix(&C);
        // One row of five columns, since vekCreateMatrix takes the number of columns first. After
        // the call the result must have two rows of two.
        C = vekCreateMatrix(5, 1); // replaced by one of A's shape
        c.fn(A.get(), B.get(), &C);
        EXPECT_EQ(rowsOf(C), c.expected) << c.name;
        // Here it is the operands that disagree, which is fatal even though C has a usable shape.
        // C is still the test's to destroy.
        EXPECT_EQ(fatalOf([&] { c.fn(A.get(), matrixOf({{1, 2}}).get(), &C); }),
                  std::string(c.name) + ": Could not perform the matrix pointwise " + c.word +
                      ". Matrices have different dimensions");
        vekDestroyMatrix(&C);
    }

    const char *mismatch = "Could not perform the matrix addition. Matrices have different dimensions";
    vekMatrix *C = nullptr;
    // Starts from a null pointer, so this call makes the 2 x 2 result that the refused calls below
    // must leave alone.
    vekComputeOperationBetweenMatricesInPointWiseInPlaceSafe(A.get(), B.get(), &C, '*');
    EXPECT_EQ(rowsOf(C), (Rows{{4, 6}, {6, 32}}));
    Mat wide = matrixOf({{1, 2, 3, 4}});
    // In this form a mismatch prints a message and returns, where the forms in the table above
    // treat it as fatal.
    EXPECT_EQ(printedBy([&] { vekComputeOperationBetweenMatricesInPointWiseInPlaceSafe(A.get(), wide.get(), &C, '*'); }),
              mismatch);
    EXPECT_EQ(rowsOf(C), (Rows{{4, 6}, {6, 32}}));
    // The operands agree with each other but not with the 2 x 2 result. Unlike the forms in the
    // table, this one refuses such a result and does not replace it.
    EXPECT_EQ(printedBy([&] { vekComputeOperationBetweenMatricesInPointWiseInPlaceSafe(wide.get(), wide.get(), &C, '-'); }),
              mismatch);
    EXPECT_EQ(rowsOf(C), (Rows{{4, 6}, {6, 32}}));
    vekDestroyMatrix(&C);
}

// Covers functions that work on one element at a time, with the values where they change
// behaviour.
TEST(MatrixElements, LogarithmPowerFillsAndSaturation) {
    // Negative elements are reported by their position and keep their value. Zero and the tiny
    // 1e-8 both give minus infinity, and 1 gives exactly 0.
    Mat L = matrixOf({{-1, 0, 1, 1e-8f, 2.718281828f, -3}});
    EXPECT_EQ(printedBy([&] { vekLogarithmMatrix(L.get()); }),
              "Could not compute the logarithm of the element [0] because is a negative number\n"
              "Could not compute the logarithm of the element [5] because is a negative number\n");
    const Rows l = rowsOf(L.get());
    EXPECT_EQ(l[0][0], -1);
    EXPECT_EQ(l[0][1], -INFINITY);
    EXPECT_EQ(l[0][2], 0);
    EXPECT_EQ(l[0][3], -INFINITY);
    EXPECT_NEAR(l[0][4], 1, 1e-7);
    EXPECT_EQ(l[0][5], -3);

    Mat P = matrixOf({{2, 3}, {4, 0.25f}});
    // This form returns a new matrix and must leave P as it was; the in-place form further down
    // then squares P itself: 3 becomes 9 and 0.25 becomes 0.0625.
    Mat Q = Mat(vekPointWiseMatrixPow(P.get(), 0.5));
    EXPECT_EQ(rowsOf(P.get()), (Rows{{2, 3}, {4, 0.25f}}));
    EXPECT_EQ(rowsOf(Q.get()), (Rows{{std::sqrt(2.0f), std::sqrt(3.0f)}, {2, 0.5f}}));
    vekPointWiseMatrixPowInPlace(P.get(), 2);
    EXPECT_EQ(rowsOf(P.get()), (Rows{{4, 9}, {16, 0.0625f}}));

    // Columns come first in the arguments, so 3, 2 means two rows of three.
    Mat S = Mat(vekCreateSetMatrix(3, 2, 1.5f));
    EXPECT_EQ(rowsOf(S.get()), (Rows{{1.5f, 1.5f, 1.5f}, {1.5f, 1.5f, 1.5f}}));
    vekSetMatrix(S.get(), -2);
    EXPECT_EQ(rowsOf(S.get()), (Rows{{-2, -2, -2}, {-2, -2, -2}}));

    // The expected values are evenly spaced: element k of n is the third argument plus k/n times
    // the fourth, here 0, 1/4, 2/4 and 3/4. The second round shows that a repeated call gives the
    // same values.
    for (int i = 0; i < 2; i++) {
        Mat R = Mat(vekRandomMatrix(2, 2, 0, 1));
        EXPECT_EQ(rowsOf(R.get()), (Rows{{0, 0.25f}, {0.5f, 0.75f}}));
    }
    // The step is -3/3 = -1, so the values go 10, 9, 8. The last argument is the total span and
    // not an end value.
    Mat R = Mat(vekRandomMatrix(3, 1, 10, -3));
    EXPECT_EQ(rowsOf(R.get()), (Rows{{10, 9, 8}}));

    Mat U = matrixOf({{0, 2}});
    // With 'u' the value is an upper limit, so 2 drops to 1. With 'l' it is a lower limit, so 0
    // rises to 1. Another letter changes nothing.
    vekMatrixElementsSaturation(U.get(), 'u', 1);
    EXPECT_EQ(rowsOf(U.get()), (Rows{{0, 1}}));
    Mat Lo = matrixOf({{0, 2}});
    vekMatrixElementsSaturation(Lo.get(), 'l', 1);
    EXPECT_EQ(rowsOf(Lo.get()), (Rows{{1, 2}}));
    vekMatrixElementsSaturation(Lo.get(), 'x', 5);
    EXPECT_EQ(rowsOf(Lo.get()), (Rows{{1, 2}}));

    // Large enough for the parallel loop; compared with a sequential clamp.
    std::mt19937 rng(1);
    Mat big = randomMatrix(700, 90, rng);
    // Copied before the call, because the saturation overwrites the matrix. Clamping does no
    // rounding, so the two results can be compared exactly.
    std::vector<float> expected(big->val, big->val + big->n);
    for (float &x : expected) x = std::max(x, 0.25f);
    vekMatrixMinSaturation(big.get(), 0.25f);
    EXPECT_EQ(std::vector<float>(big->val, big->val + big->n), expected);
}

// Covers scaling by the whole matrix's norm, mapping to a range and scaling by column, with the
// inputs that would lead to a division by zero.
TEST(MatrixNormalise, NormsRangesAndColumns) {
    Mat F = matrixOf({{3, 0}, {0, 4}});
    // sqrt(9 + 16) = 5, so normalising turns 3 into 0.6 and 4 into 0.8.
    EXPECT_EQ(vekFrobeniusNorm(F.get()), 5.0);
    vekNormalizeMatrix(F.get());
    EXPECT_EQ(rowsOf(F.get()), (Rows{{0.6f, 0}, {0, 0.8f}}));
    // The norm is 0 here, and the elements must stay 0 and not become NaN.
    Mat Z = matrixOf({{0, 0}});
    vekNormalizeMatrix(Z.get());
    EXPECT_EQ(rowsOf(Z.get()), (Rows{{0, 0}}));
    Mat E = Mat(vekCreateMatrix(0, 3));
    EXPECT_EQ(vekFrobeniusNorm(E.get()), 0.0);

    Mat R = matrixOf({{0, 5, 10}});
    // The smallest value goes to -1 and the largest to 1, so 5, halfway between 0 and 10, goes to
    // 0.
    vekNormalizeMatrixInRange(R.get(), -1, 1);
    EXPECT_EQ(rowsOf(R.get()), (Rows{{-1, 0, 1}}));
    // Largest and smallest are equal, which leaves no span to divide by; every element takes the
    // lower bound, 2.
    Mat flat = matrixOf({{4, 4}, {4, 4}});
    vekNormalizeMatrixInRange(flat.get(), 2, 3);
    EXPECT_EQ(rowsOf(flat.get()), (Rows{{2, 2}, {2, 2}}));

    // Works column by column: (3, 4) has norm 5 and becomes (0.6, 0.8), while the zero column
    // stays zero.
    Mat N = Mat(vekUnitNormMatrix(matrixOf({{3, 0}, {4, 0}}).get()));
    EXPECT_EQ(rowsOf(N.get()), (Rows{{0.6f, 0}, {0.8f, 0}}));
    // A column whose norm is as small as 1e-8 counts as zero: it becomes 0 and is not scaled up to
    // 1.
    Mat tiny = Mat(vekUnitNormMatrix(matrixOf({{1e-8f, 1}, {0, 0}}).get()));
    EXPECT_EQ(rowsOf(tiny.get()), (Rows{{0, 1}, {0, 0}}));
}

// Two demands on the same results: the same values at each thread count, and closeness to sums
// made in double by plain loops.
TEST(MatrixNormalise, CentringAndUnitNormAgainstReferenceAnyThreadCount) {
    std::mt19937 rng(8);
    // The shapes run from a single element through many rows to one row of 40000 columns, so that
    // splitting the work by rows or by columns meets both extremes.
    for (auto [rows, cols] : std::vector<std::pair<int, int>>{{1, 1}, {5, 3}, {3000, 17}, {1, 40000}, {2500, 1}}) {
        Mat M = randomMatrix(rows, cols, rng);
        for (long i = 0; i < M->n; i++) M->val[i] += 3; // a mean far from zero
        // Holds plain sums and sums of squares. The division by the row count and the square root
        // come later, in the comparison.
        std::vector<double> mean(cols, 0), norm(cols, 0);
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++) {
                mean[c] += el(M.get(), r, c);
                norm[c] += double(el(M.get(), r, c)) * el(M.get(), r, c);
            }
        }
        std::vector<Mat> centred, unit;
        for (int threads : {1, 3, 4}) {
            // Set before both calls, so the entries of centred and unit at one index come from the
            // same thread count.
            omp_set_num_threads(threads);
            centred.emplace_back(vekCentralizeMatrix(M.get()));
            unit.emplace_back(vekUnitNormMatrix(M.get()));
        }
        omp_set_num_threads(2);
        // Compared without a tolerance: a sum whose order depended on the number of threads could
        // differ in the last bits and fail here.
        for (size_t t = 1; t < centred.size(); t++) {
            EXPECT_EQ(rowsOf(centred[t].get()), rowsOf(centred[0].get()));
            EXPECT_EQ(rowsOf(unit[t].get()), rowsOf(unit[0].get()));
        }
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++) {
                const double x = el(M.get(), r, c);
                // With a single row the column's mean is the value itself, so the expected centred
                // value is 0.
                ASSERT_NEAR(el(centred[0].get(), r, c), x - mean[c] / rows, 2e-6) << rows << "x" << cols;
                ASSERT_NEAR(el(unit[0].get(), r, c), x / std::sqrt(norm[c]), 1e-6) << rows << "x" << cols;
            }
        }
    }
}

// Reductions over the whole matrix, over columns and over rows, including empty input, where the
// result is the starting value of the search.
TEST(MatrixReduce, WholeRowsAndColumns) {
    Mat M = matrixOf({{1, -2}, {3, 4}, {-5, 6}});
    EXPECT_EQ(vekGetMinimumValueInMatrix(M.get()), -5);
    EXPECT_EQ(vekGetMaximumValueInMatrix(M.get()), 6);
    EXPECT_EQ(vekMatrixSum(M.get()), 7);
    Mat E = Mat(vekCreateMatrix(0, 0));
    // With no elements the minimum is the largest float and the maximum its negative, so that a
    // later comparison with a real value gives way to that value.
    EXPECT_EQ(vekGetMinimumValueInMatrix(E.get()), FLT_MAX);
    EXPECT_EQ(vekGetMaximumValueInMatrix(E.get()), -FLT_MAX);

    // Results by column are one row with a value per column: the largest of 1, 3, -5 is 3. Sums by
    // row come as a single column, but vekMatrixMaxRow gives its three values in one row.
    struct Case {
        vekMatrix *(*fn)(const vekMatrix *);
        const char *name;
        Rows expected;
    } cases[] = {
        {vekMatrixMeanColumn, "vekMatrixMeanColumn", {{-1.0f / 3, 8.0f / 3}}},
        {vekComputeMeanVectorBycolumn, "vekComputeMeanVectorBycolumn", {{-1.0f / 3, 8.0f / 3}}},
        {vekMatrixSumColumn, "vekMatrixSumColumn", {{-1, 8}}},
        {vekComputeSumVectorBycolumn, "vekComputeSumVectorBycolumn", {{-1, 8}}},
        {vekMatrixSumRow, "vekMatrixSumRow", {{-1}, {7}, {1}}},
        {vekComputeSumVectorByRow, "vekComputeSumVectorByRow", {{-1}, {7}, {1}}},
        {vekMatrixMaxColumn, "vekMatrixMaxColumn", {{3, 6}}},
        {vekMatrixMaxRow, "vekMatrixMaxRow", {{1, 4, 6}}},
    };
    for (const Case &c : cases) {
        Mat R = Mat(c.fn(M.get()));
        EXPECT_EQ(rowsOf(R.get()), c.expected) << c.name;
    }
    // The second argument picks the column, or the row in the two calls by row, counted from 0.
    EXPECT_EQ(vekMatrixMaxOneColumn(M.get(), 0), 3);
    EXPECT_EQ(vekMatrixMinOneColumn(M.get(), 1), -2);
    EXPECT_EQ(vekMatrixMaxOneRow(M.get(), 2), 6);
    EXPECT_EQ(vekMatrixMinOneRow(M.get(), 2), -5);
    // The first has two rows without columns and the second two columns without rows, so the
    // chosen row or column exists but holds nothing.
    Mat noCols = Mat(vekCreateMatrix(0, 2)), noRows = Mat(vekCreateMatrix(2, 0));
    EXPECT_EQ(vekMatrixMaxOneRow(noCols.get(), 1), -FLT_MAX);
    EXPECT_EQ(vekMatrixMinOneColumn(noRows.get(), 1), FLT_MAX);
    Mat maxima = Mat(vekMatrixMaxColumn(noRows.get()));
    EXPECT_EQ(rowsOf(maxima.get()), (Rows{{-FLT_MAX, -FLT_MAX}}));
}

// The letter names the shape of the result: 'r' adds down the columns and gives 1+3 = 4 and 2+4 =
// 6, 'c' adds along the rows and gives 3 and 7.
TEST(MatrixReduce, DblArrayVectors) {
    Mat M = matrixOf({{1, 2}, {3, 4}});
    Dbl r(vekComputeSumVector(M.get(), 'r')), c(vekComputeSumVector(M.get(), 'c'));
    EXPECT_EQ(valuesOf(r.get()), (std::vector<double>{4, 6}));
    EXPECT_EQ(valuesOf(c.get()), (std::vector<double>{3, 7}));
    Dbl mr(vekComputeMeanVector(M.get(), 'r')), mc(vekComputeMeanVector(M.get(), 'c'));
    EXPECT_EQ(valuesOf(mr.get()), (std::vector<double>{2, 3}));
    EXPECT_EQ(valuesOf(mc.get()), (std::vector<double>{1.5, 3.5}));
    // A wrong letter prints a message and returns null, so a caller has to test the result before
    // using it.
    vekDblArray *none = nullptr;
    EXPECT_EQ(printedBy([&] { none = vekComputeSumVector(M.get(), 'x'); }), "Unrecognizable vector type x");
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(printedBy([&] { none = vekComputeMeanVector(M.get(), 'y'); }), "Unrecognizable vector type y");
    EXPECT_EQ(none, nullptr);

    Mat W = matrixOf({{1, 2, 3}, {4, 5, 6}});
    // Three entries fit the columns of W but not its two rows, which decides which letters are
    // accepted below.
    vekDblArray *v = vekCreateDblArray(3);
    vekComputeMeanVectorInPlace(W.get(), &v, 'r');
    EXPECT_EQ(valuesOf(v), (std::vector<double>{2.5, 3.5, 4.5}));
    // With an unknown letter the means already in the array must survive.
    vekComputeMeanVectorInPlace(W.get(), &v, 'q');
    EXPECT_EQ(valuesOf(v), (std::vector<double>{2.5, 3.5, 4.5}));
    // Replaces the means with sums: 1+4 = 5, 2+5 = 7 and 3+6 = 9.
    vekComputeSumVectorInplace(W.get(), v, 'r');
    EXPECT_EQ(valuesOf(v), (std::vector<double>{5, 7, 9}));
    EXPECT_EQ(printedBy([&] { vekComputeSumVectorInplace(W.get(), v, 'c'); }),
              "could not perform operation. The number of rows mismatch the array size");
    EXPECT_EQ(printedBy([&] { vekComputeSumVectorInplace(W.get(), v, 'z'); }), "Unrecognizable vector type z");
    EXPECT_EQ(valuesOf(v), (std::vector<double>{5, 7, 9}));
    vekDestroyDblArray(&v);

    v = vekCreateDblArray(2);
    vekComputeMeanVectorInPlace(W.get(), &v, 'c');
    EXPECT_EQ(valuesOf(v), (std::vector<double>{2, 5}));
    // The array has two entries and 'r' needs three. The call refuses and does not put a new array
    // in its place.
    EXPECT_EQ(printedBy([&] { vekComputeSumVectorInplaceSafe(W.get(), &v, 'r'); }),
              "could not perform operation. The number of columns mismatch the array size");
    EXPECT_EQ(valuesOf(v), (std::vector<double>{2, 5}));
    vekComputeSumVectorInplaceSafe(W.get(), &v, 'c');
    EXPECT_EQ(valuesOf(v), (std::vector<double>{6, 15}));
    vekDestroyDblArray(&v);
    // No array is held at this point, so the call has to supply one with three entries.
    vekComputeSumVectorInplaceSafe(W.get(), &v, 'r');
    EXPECT_EQ(valuesOf(v), (std::vector<double>{5, 7, 9}));
    vekDestroyDblArray(&v);
}

// The same pattern for reductions into a matrix: the result is made when there is none, and an
// existing one is written over.
TEST(MatrixReduce, ResultsPassedByAddress) {
    Mat W = matrixOf({{1, 2, 3}, {4, 5, 6}});
    vekMatrix *R = nullptr;
    vekComputeSumVectorBycolumnInPlace(W.get(), &R);
    EXPECT_EQ(rowsOf(R), (Rows{{5, 7, 9}}));
    // The second sum must stand alone: if it were added to the values already there, the first
    // element would be 6 and not 1.
    vekComputeSumVectorBycolumnInPlace(matrixOf({{1, 1, 1}}).get(), &R);
    EXPECT_EQ(rowsOf(R), (Rows{{1, 1, 1}}));
    vekDestroyMatrix(&R);

    vekComputeSumVectorByRowInPlace(W.get(), &R);
    EXPECT_EQ(rowsOf(R), (Rows{{6}, {15}}));
    vekDestroyMatrix(&R);
    R = vekCreateMatrix(3, 1); // an existing 1 x 3 result is given 3 rows of one column
    Mat T = matrixOf({{1, 2}, {3, 4}, {5, 6}});
    vekComputeSumVectorByRowInPlace(T.get(), &R);
    EXPECT_EQ(rowsOf(R), (Rows{{3}, {7}, {11}}));
    vekDestroyMatrix(&R);
}

// Covariance treats columns as variables and rows as samples, and the expansion builds products of
// the columns of each row.
TEST(MatrixStatistics, CovarianceAndPolynomialExpansion) {
    // The column means are 2 and 4, so the deviations are -1, 1 and -2, 2. Divided by n - 1 = 1
    // this gives 2, 4 and 8.
    Mat C = Mat(vekCovarianceMatrix(matrixOf({{1, 2}, {3, 6}}).get()));
    EXPECT_EQ(rowsOf(C.get()), (Rows{{2, 4}, {4, 8}}));

    std::mt19937 rng(31);
    Mat X = randomMatrix(50, 4, rng);
    Mat Cx = Mat(vekCovarianceMatrix(X.get()));
    for (int a = 0; a < 4; a++) {
        for (int b = 0; b < 4; b++) {
            // Means first, then the products of deviations in a second pass, all in double.
            // Dividing by 49 matches the n - 1 of 50 samples.
            double ma = 0, mb = 0, s = 0;
            for (int r = 0; r < 50; r++) ma += el(X.get(), r, a) / 50.0, mb += el(X.get(), r, b) / 50.0;
            for (int r = 0; r < 50; r++) s += (el(X.get(), r, a) - ma) * (el(X.get(), r, b) - mb);
            EXPECT_NEAR(el(Cx.get(), a, b), s / 49, 1e-6);
        }
    }

    // The order is the constant 1, the variables, then the products of pairs with the first index
    // moving slowest. For (2, 3) that is 1, 2, 3, then 2*2, 2*3 and 3*3.
    Mat P = Mat(vekPolynomialExpasion(matrixOf({{2, 3}, {-1, 0.5f}}).get(), 2));
    EXPECT_EQ(rowsOf(P.get()), (Rows{{1, 2, 3, 4, 6, 9}, {1, -1, 0.5f, 1, -0.5f, 0.25f}}));
    // Three variables give 1 + 3 + 6 = 10 columns.
    Mat P3 = Mat(vekPolynomialExpasion(matrixOf({{1, 2, 3}}).get(), 2));
    EXPECT_EQ(rowsOf(P3.get()), (Rows{{1, 1, 2, 3, 1, 2, 3, 4, 6, 9}}));
    // Degree 3 is refused. The text is compared exactly, so its spelling and its double space are
    // part of the expectation.
    EXPECT_EQ(fatalOf([] { vekPolynomialExpasion(matrixOf({{2, 3}}).get(), 3); }),
              "vekPolynomialExpasion: This function does not  supprot this degree");
}

} // namespace matrix_arithmetic
