/*
 * Checks the matrix library's linear algebra: products, transposes, decompositions, inverses,
 * determinants, diagonals, eigenvalues, least squares and 3D transforms. Small cases have answers
 * worked out by hand, while random ones are held to a reference loop in double or to an identity
 * the result must satisfy, such as a matrix times its inverse giving the identity. New matrices go
 * through take into an owner, and calls that fill a pointer are followed by an owner for it. The
 * product tests also set the OpenMP thread count or call from inside a team, and demand results
 * that do not depend on it.
 */
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/detail/blas.hpp"
#include "matrix_util.hpp"
#include "product_bound.hpp"
#include "vekMatrixOps.h"
#include "vek_test.hpp"

namespace matrix_ops {

using namespace vek::test;

namespace {

using Dbl = std::vector<std::vector<double>>;

// Hands a newly made matrix to an owner. Do not pass one that already has an owner, or it would be
// destroyed twice.
Mat take(vekMatrix *M) { return Mat(M); }

// Determinant by Gaussian elimination with partial pivoting, in double.
double referenceDeterminant(Dbl a) {
    // The matrix is taken as square. It was passed by value, so the elimination may overwrite it.
    const int n = static_cast<int>(a.size());
    double det = 1;
    for (int k = 0; k < n; k++) {
        int piv = k;
        // Picks the largest remaining entry of column k, which keeps the factors f at most 1 in
        // size and so limits the growth of rounding errors.
        for (int r = k + 1; r < n; r++) {
            if (std::fabs(a[r][k]) > std::fabs(a[piv][k])) piv = r;
        }
        // The largest candidate is zero, so the whole rest of the column is: the matrix is
        // singular, and going on would divide by zero.
        if (a[piv][k] == 0) return 0;
        if (piv != k) {
            std::swap(a[piv], a[k]);
            // Swapping two rows changes the sign of the determinant. For {1, 2}, {3, 4} the swap
            // gives -1, the first pivot makes it -3, and the second pivot, 2 - 4/3 = 2/3, makes it
            // -2.
            det = -det;
        }
        det *= a[k][k];
        for (int r = k + 1; r < n; r++) {
            // Must be read before the inner loop, which starts at column k and clears a[r][k]
            // itself.
            const double f = a[r][k] / a[k][k];
            for (int c = k; c < n; c++) a[r][c] -= f * a[k][c];
        }
    }
    return det;
}

// Largest |(A B)[i][j] - I[i][j]|.
double distanceFromIdentity(const vekMatrix *A, const vekMatrix *B) {
    // The identity takes its size from the product's rows, so this is meant for square results.
    Mat P = take(vekMultMatrices(A, B));
    Mat I = take(vekIdentityMatrix(P->nrows));
    return maxAbsDiff(P.get(), I.get());
}

vekVector applyTo(const vekMatrix *R, vekVector v) { return vekTransformVector(R, v); }

} // namespace

// Compares the product with a triple loop for the four ways of flagging the operands as
// transposed.
TEST(MatrixProduct, AllTransposeCombinationsMatchNaiveLoops) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> dim(1, 70);
    struct Shape {
        int M, N, K;
    };
    // The fixed shapes cover single rows, single columns and an inner size of 1, which random
    // sizes between 1 and 70 would seldom hit.
    std::vector<Shape> shapes = {{1, 1, 1}, {1, 40, 7}, {40, 1, 7}, {5, 6, 1}, {1, 1, 64}, {64, 64, 64}};
    for (int i = 0; i < 14; i++) shapes.push_back({dim(rng), dim(rng), dim(rng)});
    for (const Shape &s : shapes) {
        for (int combo = 0; combo < 4; combo++) {
            // The two bits of combo are the two flags, so 0 to 3 covers none, A alone, B alone and
            // both.
            const bool ta = combo & 1, tb = combo & 2;
            // op(A) is M x K and op(B) is K x N; the records hold the transposes when flagged.
            Mat A = ta ? randomMatrix(s.K, s.M, rng) : randomMatrix(s.M, s.K, rng);
            Mat B = tb ? randomMatrix(s.N, s.K, rng) : randomMatrix(s.K, s.N, rng);
            // Already transposed where flagged, so the reference loop below can index a[r][k] and
            // b[k][c] the same way in the four cases.
            const Dbl a = toDouble(A.get(), ta), b = toDouble(B.get(), tb);
            // A null result makes the call create the matrix. The owner then takes it over, and C
            // stays usable as a plain pointer.
            vekMatrix *C = nullptr;
            vekMultMatricesInPlace(A.get(), B.get(), ta, tb, &C);
            Mat owned(C);
            ASSERT_EQ(C->nrows, s.M);
            ASSERT_EQ(C->ncols, s.N);
            // An existing result of the right shape is overwritten, whatever it held.
            for (long k = 0; k < C->n; k++) C->val[k] = 1e30f;
            // A second pointer is passed, so that a replaced matrix would show as a difference
            // from C.
            vekMatrix *same = C;
            vekMultMatricesInPlace(A.get(), B.get(), ta, tb, &same);
            EXPECT_EQ(same, C);
            for (int r = 0; r < s.M; r++) {
                for (int c = 0; c < s.N; c++) {
                    double ref = 0, scale = 0;
                    for (int k = 0; k < s.K; k++) {
                        ref += a[r][k] * b[k][c];
                        scale += std::fabs(a[r][k] * b[k][c]);
                    }
                    // The tolerance follows the sum of the absolute terms, because terms that
                    // cancel can leave a small result with a larger rounding error. The floor of
                    // 1e-3 keeps it at 1e-7 or more.
                    ASSERT_LE(std::fabs(el(C, r, c) - ref), 1e-4 * std::max(scale, 1e-3))
                        << s.M << "x" << s.K << " * " << s.K << "x" << s.N << " combo " << combo;
                }
            }
        }
    }
}

// Covers what happens when shapes do not fit, then how several matrices are combined, where the
// order of the factors is what matters.
TEST(MatrixProduct, ShapeErrorsAndProductsOfSeveral) {
    // vekCreateMatrix takes columns first, while the error texts give rows first: A is (2,3) and B
    // is (2,4).
    Mat A = take(vekCreateMatrix(3, 2)), B = take(vekCreateMatrix(4, 2));
    vekMatrix *C = nullptr;
    vekMultMatricesInPlace(A.get(), B.get(), true, false, &C); // (2,3)^T * (2,4)
    EXPECT_EQ(C->nrows, 3);
    EXPECT_EQ(C->ncols, 4);
    vekDestroyMatrix(&C);

    // Has four rows of three where the product needs three rows of four. A result of the wrong
    // shape is a fatal error here and is not replaced.
    Mat wrong = take(vekCreateMatrix(3, 4));
    vekMatrix *w = wrong.get();
    EXPECT_EQ(fatalOf([&] { vekMultMatricesInPlace(A.get(), B.get(), true, false, &w); }),
              "vekMultMatrices: Could not perform the matrices multiplication. Dimensions mismatch. "
              "(4,3) = (2,3)^T * (2,4)");
    EXPECT_EQ(fatalOf([&] { vekMultMatricesInPlace(A.get(), B.get(), false, true, &C); }),
              "vekMultMatrices: Cannot multiply matrices (2,3) * (2,4)^T");
    EXPECT_EQ(fatalOf([&] { vekMultMatricesInPlace(A.get(), B.get(), false, false, &C); }),
              "vekMultMatrices: Cannot multiply matrices (2,3) * (2,4)");
    // The failed calls must not leave a result behind in C.
    EXPECT_EQ(C, nullptr);
    EXPECT_EQ(fatalOf([&] { vekMultMatrices(A.get(), A.get()); }), "vekMultMatrices: Cannot multiply matrices (2,3) * (2,3)");
    EXPECT_EXIT(vekMultMatrices(A.get(), A.get()), testing::ExitedWithCode(255), "Cannot multiply matrices");

    // An empty inner dimension gives zeros.
    Mat E1 = take(vekCreateMatrix(0, 2)), E2 = take(vekCreateMatrix(3, 0));
    // A 2 x 0 matrix times a 0 x 3 one is 2 x 3, and each entry is a sum of no terms, hence 0.
    Mat Z = take(vekMultMatrices(E1.get(), E2.get()));
    EXPECT_EQ(rowsOf(Z.get()), (Rows{{0, 0, 0}, {0, 0, 0}}));

    // Transforms compose right to left; the chain multiplies left to right.
    Mat T = take(vekTranslationMatrix({1, 2, 3}));
    Mat R = take(vekRotationMatrix(VEK_AXIS_Z, 90));
    // The first argument is the number of matrices that follow. T comes first in the list and is
    // applied first, so the product is R T.
    Mat RT = take(vekComputeTransformation(2, T.get(), R.get()));
    Mat RTref = take(vekMultMatrices(R.get(), T.get()));
    EXPECT_TRUE(vekIsMatricesEqual(RT.get(), RTref.get()));
    Mat TR = take(vekMultMatricesChain(2, T.get(), R.get()));
    Mat TRref = take(vekMultMatrices(T.get(), R.get()));
    EXPECT_TRUE(vekIsMatricesEqual(TR.get(), TRref.get()));
    const vekPoint p = vekTransformPoint(RT.get(), {1, 0, 0}); // translate to (2, 2, 3), then rotate
    EXPECT_NEAR(p.x, -2, 1e-5);
    EXPECT_NEAR(p.y, 2, 1e-5);
    EXPECT_NEAR(p.z, 3, 1e-5);

    Mat S = take(vekScaleMatrix(2, 3, 4));
    // By the same rule three matrices give S R T, which the chain builds when given them in that
    // order.
    Mat three = take(vekComputeTransformation(3, T.get(), R.get(), S.get()));
    Mat threeRef = take(vekMultMatricesChain(3, S.get(), R.get(), T.get()));
    EXPECT_TRUE(vekIsMatricesEqual(three.get(), threeRef.get()));
    // Even a chain of one returns a new matrix. If it returned S itself, both owners would destroy
    // it.
    Mat one = take(vekMultMatricesChain(1, S.get()));
    EXPECT_NE(one.get(), S.get());
    EXPECT_TRUE(vekIsMatricesEqual(one.get(), S.get()));
    // A chain of none gives null, whereas vekComputeTransformation needs two matrices and treats
    // fewer as fatal.
    EXPECT_EQ(vekMultMatricesChain(0), nullptr);
    EXPECT_EQ(fatalOf([&] { vekComputeTransformation(1, T.get()); }), "vekComputeTransformation: Need at least 2 matrices");
    Mat bad = take(vekCreateMatrix(2, 2));
    // The first product, T R, already exists when the second one fails on its shapes.
    EXPECT_EQ(fatalOf([&] { vekMultMatricesChain(3, T.get(), R.get(), bad.get()); }),
              "vekMultMatrices: Cannot multiply matrices (4,4) * (2,2)"); // no intermediate leaks
}

TEST(MatrixProduct, ProductsInsideAnOpenMPRegionEqualTheOneOutside) {
    // Every member of a team computes the same product at the same moment, region after region, as
    // the library's teams do: each result has the bits of the one computed alone. The members ask
    // the BLAS for their work buffers at once, which must give each its own. A product of one row
    // (as a network's layer of one sample) and a small block of rows.
    const struct {
        // The first case is one row of 4100 times 4100 x 260, the second 64 rows. The rounds
        // repeat the calls because a clash over a shared buffer depends on timing.
        int m, k, n, rounds;
    } cases[] = {{1, 4100, 260, 1000}, {64, 256, 256, 400}};
    constexpr int kTeam = 8;
    std::mt19937 rng(5);
    for (const auto &c : cases) {
        Mat A = randomMatrix(c.m, c.k, rng), B = randomMatrix(c.k, c.n, rng);
        // Computed outside the parallel region, before the team starts, as the value the members
        // must reproduce.
        Mat ref = take(vekMultMatrices(A.get(), B.get()));
        std::vector<Mat> C;
        // One result per team member, made in advance in the right shape, so the calls reuse them
        // and no two threads write to the same matrix.
        for (int t = 0; t < kTeam; t++) C.push_back(take(vekCreateMatrix(c.n, c.m)));
        int differ = 0;
        for (int r = 0; r < c.rounds; r++) {
#pragma omp parallel num_threads(kTeam) reduction(+ : differ)
            {
                // A pointer local to the thread, since the product call takes its address. The
                // matrix stays owned by the vector.
                vekMatrix *Ct = C[static_cast<std::size_t>(omp_get_thread_num())].get();
                vekMultMatricesInPlace(A.get(), B.get(), false, false, &Ct);
                // Counts instead of asserting, so that no test assertion runs inside the parallel
                // region; the reduction adds up the counts of the threads.
                differ += maxAbsDiff(Ct, ref.get()) == 0.0 ? 0 : 1;
            }
        }
        EXPECT_EQ(differ, 0) << c.m << " x " << c.k << " x " << c.n << ", of " << c.rounds * kTeam << " products";
    }
}

namespace {

// Products large enough for the team, cut by rows (M >= N) or by columns, with odd sides, K small
// and far above the BLAS's own blocking of the sums, every transpose, beta 0 and not, and buffers
// whose rows are longer than the matrices: at 1, 3 and 4 OpenMP threads every entry has the same
// bits, within rounding of the exact product; C's padding is left alone.
template <typename T>
void expectTeamProductsIndependentOfTheThreads() {
    struct Case {
        int M, N, K;
        bool transA, transB;
        T alpha, beta;
    } cases[] = {{4099, 67, 501, false, false, 1, 0},   {67, 4099, 503, true, true, 1, 0.5},
                 {181, 187, 4099, false, true, 1, 0},   {2311, 1733, 35, true, false, 0.75, -1},
                 {520, 517, 509, true, true, 1, 0},     {1000, 1000, 140, false, true, 1, 0.25},
                 {4096, 64, 513, false, false, -2, 0},  {64, 4096, 513, false, true, 1, 1}};
    std::mt19937 rng(31);
    std::uniform_real_distribution<T> value(-1, 1);
    // Fills the padding with random values too, so that reading past a row's end would disturb the
    // result.
    const auto randomBuffer = [&](long n) {
        std::vector<T> v(static_cast<std::size_t>(n));
        for (T &x : v) x = value(rng);
        return v;
    };
    // Restored at the end, so that the tests after this one run with the setting they would have
    // had.
    const int savedOmp = omp_get_max_threads();
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.M) + " x " + std::to_string(c.N) + " x " + std::to_string(c.K) +
                                 (c.transA ? " A'" : " A") + (c.transB ? " B'" : " B") + ", " +
                                 std::to_string(sizeof(T)) + "-byte values";
        // Makes sure the case reaches the size kTeamProduct. If that limit were raised, the test
        // would fail here instead of quietly checking a smaller path.
        ASSERT_GE(static_cast<long long>(c.M) * c.N * c.K, vek::detail::kTeamProduct) << what;
        // The stored shape of each operand, swapped when it is flagged as transposed. In the
        // second case A is stored as 503 x 67 although the product uses it as 67 x 503.
        const int rowsA = c.transA ? c.K : c.M, colsA = c.transA ? c.M : c.K;
        const int rowsB = c.transB ? c.N : c.K, colsB = c.transB ? c.K : c.N;
        // Each stride is longer than its row by a different amount, so mixing up two of them would
        // give wrong values.
        const int lda = colsA + 3, ldb = colsB + 5, ldc = c.N + 7;
        const std::vector<T> A = randomBuffer(static_cast<long>(rowsA) * lda);
        const std::vector<T> B = randomBuffer(static_cast<long>(rowsB) * ldb);
        // With a beta other than 0 this is an input of the product. With beta 0 it is the old
        // content that must have no effect.
        const std::vector<T> C0 = randomBuffer(static_cast<long>(c.M) * ldc);
        std::vector<T> first;
        for (int threads : {1, 3, 4}) {
            omp_set_num_threads(threads);
            // Each thread count starts from the same contents, since gemm overwrites C and may
            // also read it.
            std::vector<T> C = C0;
            vek::detail::gemm(c.transA, c.transB, c.M, c.N, c.K, c.alpha, A.data(), lda, B.data(), ldb, c.beta,
                              C.data(), ldc);
            // The first run, at one thread, is measured against the reference. The others need
            // only equal it, which carries the accuracy over to them.
            if (first.empty()) {
                first = C;
                // The sums may be split into up to 8 ranges whose partial results are added
                // afterwards: 8 more roundings at most.
                const ProductReference ref =
                    referenceProduct(c.transA, c.transB, c.M, c.N, c.K, A.data(), lda, B.data(), ldb);
                const double worst = worstRoundingRatio(ref, c.M, c.N, c.alpha, c.beta, C0.data(), C.data(), ldc, 10);
                EXPECT_LE(worst, 1.0) << what;
                for (int r = 0; r < c.M; r++) {
                    // Row r starts at r * ldc and has N values, so its seven padding values start
                    // right after those and must still equal the ones in C0.
                    const long pad = static_cast<long>(r) * ldc + c.N;
                    EXPECT_TRUE(std::equal(C.begin() + pad, C.begin() + pad + 7, C0.begin() + pad)) << what;
                }
            } else {
                // Compares the whole buffer, padding included.
                EXPECT_TRUE(C == first) << what << " at " << threads << " threads";
            }
        }
    }
    omp_set_num_threads(savedOmp);
}

} // namespace

TEST(MatrixProduct, LargeProductsOnTheTeamDoNotDependOnTheThreads) {
    expectTeamProductsIndependentOfTheThreads<float>();
    expectTeamProductsIndependentOfTheThreads<double>();
}

// For a 7 x 5 matrix, A A^T is 7 x 7 and A^T A is 5 x 5. Both are held to the general product with
// a tolerance, as the order of the sums may differ.
TEST(MatrixProduct, ProductsWithTheTranspose) {
    std::mt19937 rng(9);
    Mat A = randomMatrix(7, 5, rng);
    Mat T = take(vekTransposeMatrix(A.get()));
    Mat AAt = take(vekMatrixMultTranspose(A.get())), AtA = take(vekTransposeMultMatrix(A.get()));
    Mat refAAt = take(vekMultMatrices(A.get(), T.get())), refAtA = take(vekMultMatrices(T.get(), A.get()));
    ASSERT_EQ(AAt->nrows, 7);
    ASSERT_EQ(AtA->nrows, 5);
    EXPECT_LT(maxAbsDiff(AAt.get(), refAAt.get()), 1e-5);
    EXPECT_LT(maxAbsDiff(AtA.get(), refAtA.get()), 1e-5);
}

TEST(MatrixTranspose, CopyInPlaceAndVectors) {
    Mat M = matrixOf({{1, 2, 3}, {4, 5, 6}});
    Mat T = take(vekTransposeMatrix(M.get()));
    EXPECT_EQ(rowsOf(T.get()), (Rows{{1, 4}, {2, 5}, {3, 6}}));

    std::mt19937 rng(3);
    Mat R = randomMatrix(37, 50, rng);
    Mat Rt = take(vekTransposeMatrix(R.get()));
    vekTransposeMatrixInPlace(R.get()); // the row table grows from 37 to 50 rows
    EXPECT_EQ(rowsOf(R.get()), rowsOf(Rt.get()));
    // R is already transposed at this point. Two more transposes cancel out, so it must still
    // equal the copy in Rt, after going through both shapes.
    vekTransposeMatrixInPlace(R.get());
    vekTransposeMatrixInPlace(R.get());
    EXPECT_EQ(rowsOf(R.get()), rowsOf(Rt.get()));

    Mat v = matrixOf({{7, 8, 9}});
    // For a matrix of one row or one column the elements keep their order and only the shape
    // changes, here from one row to one column and back.
    vekTransposeVectorMatrix(v.get());
    EXPECT_EQ(rowsOf(v.get()), (Rows{{7}, {8}, {9}}));
    vekTransposeVectorMatrix(v.get());
    EXPECT_EQ(rowsOf(v.get()), (Rows{{7, 8, 9}}));
}

// Checks the decomposition by its properties, because singular vectors may differ in sign and have
// no single right answer.
TEST(MatrixSVD, RandomShapesDecomposeAndReconstruct) {
    std::mt19937 rng(42);
    const std::vector<std::pair<int, int>> shapes = {{1, 1}, {1, 6}, {6, 1}, {3, 7}, {7, 3}, {8, 8}, {20, 33}, {33, 20}, {40, 40}};
    for (auto [m, n] : shapes) {
        SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n));
        // The smaller side gives the number of singular values, and with it the sizes of S and the
        // shared side of U and Vt.
        const int p = std::min(m, n);
        Mat A = randomMatrix(m, n, rng);
        // Null pointers, filled by the call; the three results then get owners.
        vekMatrix *u = nullptr, *s = nullptr, *vt = nullptr;
        vekSingleValueDecomp(A.get(), &u, &s, &vt);
        Mat U(u), S(s), Vt(vt);
        ASSERT_EQ(U->nrows, m);
        ASSERT_EQ(U->ncols, p);
        ASSERT_EQ(S->nrows, 1);
        ASSERT_EQ(S->ncols, p);
        ASSERT_EQ(Vt->nrows, p);
        ASSERT_EQ(Vt->ncols, n);
        for (int j = 0; j < p; j++) {
            // Singular values must not be negative, and they must come in descending order, equal
            // neighbours allowed.
            EXPECT_GE(S->val[j], 0.0f);
            if (j > 0) {
                EXPECT_LE(S->val[j], S->val[j - 1]);
            }
        }
        // Rows of Vt are orthonormal.
        Mat VVt = take(vekCreateMatrix(p, p));
        vekMatrix *g = VVt.get();
        // Multiplies Vt by its own transpose. The p x p result is the identity when its rows have
        // length 1 and are at right angles to each other.
        vekMultMatricesInPlace(Vt.get(), Vt.get(), false, true, &g);
        Mat Ip = take(vekIdentityMatrix(p));
        EXPECT_LT(maxAbsDiff(g, Ip.get()), 1e-5);
        // The left singular vectors are the rows of U for m <= n and its columns for m > n; they
        // are orthonormal either way, and with S and Vt they give A back.
        vekMatrix *left = nullptr;
        vekMultMatricesInPlace(U.get(), U.get(), true, false, &left);
        Mat L(left);
        EXPECT_LT(maxAbsDiff(left, Ip.get()), 1e-5);
        // Brings both layouts of U to one form, with the singular vectors as columns. Multiplying
        // column j by S[j] then leaves one product with Vt to get A back.
        Mat factor = take(m <= n ? vekTransposeMatrix(U.get()) : vekCopyMatrix(U.get())); // m x p
        for (int i = 0; i < m; i++) {
            for (int j = 0; j < p; j++) el(factor.get(), i, j) *= S->val[j];
        }
        Mat back = take(vekMultMatrices(factor.get(), Vt.get()));
        EXPECT_LT(maxAbsDiff(back.get(), A.get()), 1e-5);
    }
}

TEST(MatrixSVD, DiagonalAndEmpty) {
    Mat D = matrixOf({{3, 0}, {0, 5}});
    vekMatrix *u = nullptr, *s = nullptr, *vt = nullptr;
    vekSingleValueDecomp(D.get(), &u, &s, &vt);
    Mat U(u), S(s), Vt(vt);
    // The values are sorted, so 5 comes before 3 although it is second on the diagonal.
    EXPECT_EQ(rowsOf(S.get()), (Rows{{5, 3}}));
    for (const vekMatrix *F : {U.get(), Vt.get()}) {
        // Rows along the axes, the first for the value 5 (the y axis), up to sign.
        EXPECT_NEAR(std::fabs(el(F, 0, 1)), 1, 1e-6);
        EXPECT_NEAR(std::fabs(el(F, 1, 0)), 1, 1e-6);
        EXPECT_NEAR(el(F, 0, 0), 0, 1e-6);
        EXPECT_NEAR(el(F, 1, 1), 0, 1e-6);
    }
    // Four columns and no rows, so p is 0. Vt still reports four columns, while U and S are empty.
    Mat E = take(vekCreateMatrix(4, 0));
    // u, s and vt still point at the matrices owned by U, S and Vt. The call has to write new
    // pointers over them, because freeing or reusing the old ones would leave two owners.
    vekSingleValueDecomp(E.get(), &u, &s, &vt);
    Mat U0(u), S0(s), Vt0(vt);
    EXPECT_EQ(U0->nrows, 0);
    EXPECT_EQ(S0->ncols, 0);
    EXPECT_EQ(Vt0->nrows, 0);
    EXPECT_EQ(Vt0->ncols, 4);
}

TEST(MatrixInverse, KnownAndRandomMatrices) {
    Mat A = matrixOf({{4, 7}, {2, 6}});
    Mat inv = take(vekInvertMatrix(A.get()));
    // The determinant is 4*6 - 7*2 = 10, so the inverse is {6, -7}, {-2, 4} divided by 10.
    EXPECT_LT(maxAbsDiff(inv.get(), matrixOf({{0.6f, -0.7f}, {-0.2f, 0.4f}}).get()), 1e-6);

    std::mt19937 rng(11);
    for (int n : {1, 3, 4, 6}) {
        Mat R = randomMatrix(n, n, rng);
        for (int i = 0; i < n; i++) el(R.get(), i, i) += 2; // well conditioned
        Mat Ri = take(vekInvertMatrix(R.get()));
        // Checked from both sides, since a one-sided check would not show an inverse that fits
        // only when multiplied in one order.
        EXPECT_LT(distanceFromIdentity(R.get(), Ri.get()), 1e-5);
        EXPECT_LT(distanceFromIdentity(Ri.get(), R.get()), 1e-5);
        Mat Pi = take(vekPseudoInvertMatrix(R.get()));
        // For an invertible matrix the pseudo-inverse must give the same elements as the plain
        // inverse.
        EXPECT_TRUE(vekIsMatricesEqual(Pi.get(), Ri.get()));

        vekDoubleMatrix *D = vekCreateDoubleMatrix(n, n);
        // Copying floats into doubles is exact, so the double version gets the same matrix and can
        // be held to 1e-12.
        for (long k = 0; k < D->n; k++) D->val[k] = R->val[k];
        vekDoubleMatrix *Di = vekPseudoInvertDMatrix(D);
        for (int r = 0; r < n; r++) {
            for (int c = 0; c < n; c++) {
                double sum = 0;
                // The values are stored row after row, so element (r, k) is at r * n + k.
                for (int k = 0; k < n; k++) sum += D->val[r * n + k] * Di->val[k * n + c];
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12);
            }
        }
        vekDestroyDoubleMatrix(&D);
        vekDestroyDoubleMatrix(&Di);
    }
}

// A singular matrix is fatal for the plain inverse but gives only a warning for the
// pseudo-inverses, while a matrix that is not square is fatal for all three.
TEST(MatrixInverse, SingularAndNonSquare) {
    Mat S = matrixOf({{1, 2}, {2, 4}});
    std::string fatal;
    // Two captures around one call: the inner one keeps the fatal message, the outer one the
    // determinant printed before it, here 1*4 - 2*2 = 0.
    const std::string out = stdoutOf([&] { fatal = fatalOf([&] { vekInvertMatrix(S.get()); }); });
    EXPECT_EQ(out, "0.000000\n");
    EXPECT_EQ(fatal, "vekInvertMatrix: Matrix is not invertible");
    EXPECT_EXIT(vekInvertMatrix(S.get()), testing::ExitedWithCode(255), "Matrix is not invertible");

    vekMatrix *P = nullptr;
    // The warning does not stop the call, and a matrix is still returned for the caller to
    // destroy. Only its size is checked.
    EXPECT_EQ(stdoutOf([&] { P = vekPseudoInvertMatrix(S.get()); }),
              "\nWarning in vekPseudoInvertMatrix: \nMatrix is not invertable\n");
    EXPECT_EQ(P->nrows, 2);
    vekDestroyMatrix(&P);
    vekDoubleMatrix *D = vekCreateDoubleMatrix(2, 2);
    D->val[0] = 1, D->val[1] = 2, D->val[2] = 2, D->val[3] = 4;
    vekDoubleMatrix *Di = nullptr;
    // The double version prints the same text as the float one, with the name of the float
    // function in it.
    EXPECT_EQ(stdoutOf([&] { Di = vekPseudoInvertDMatrix(D); }),
              "\nWarning in vekPseudoInvertMatrix: \nMatrix is not invertable\n");
    vekDestroyDoubleMatrix(&Di);
    vekDestroyDoubleMatrix(&D);

    Mat R = take(vekCreateMatrix(3, 2));
    // The message gives columns before rows: this matrix has three columns and two rows.
    EXPECT_EQ(fatalOf([&] { vekInvertMatrix(R.get()); }), "vekInvertMatrix: Matrix 3 x 2 is not square");
    EXPECT_EQ(fatalOf([&] { vekPseudoInvertMatrix(R.get()); }), "vekPseudoInvertMatrix: Matrix is not square");
    vekDoubleMatrix *DR = vekCreateDoubleMatrix(3, 2);
    EXPECT_EQ(fatalOf([&] { vekPseudoInvertDMatrix(DR); }), "vekPseudoInvertMatrix: Matrix is not square");
    vekDestroyDoubleMatrix(&DR);
    // An empty matrix counts as square and gives an empty result without an error.
    Mat E = take(vekCreateMatrix(0, 0));
    Mat Ei = take(vekPseudoInvertMatrix(E.get()));
    EXPECT_EQ(Ei->n, 0);
}

TEST(MatrixDeterminant, ExpansionAgainstElimination) {
    Mat I3 = take(vekIdentityMatrix(3));
    EXPECT_EQ(vekMatrixDeterminant(I3.get()), 1.0);
    Mat E = take(vekCreateMatrix(0, 0));
    // The determinant of an empty matrix is defined as 0 here.
    EXPECT_EQ(vekMatrixDeterminant(E.get()), 0.0);
    EXPECT_EQ(vekMatrixDeterminant(matrixOf({{-2.5f}}).get()), -2.5);
    EXPECT_EQ(vekMatrixDeterminant(matrixOf({{1, 2}, {3, 4}}).get()), -2.0);
    // Along the first row: 2*(3*2 - 2*1) + 1*(1*1 - 3*1) = 8 - 2 = 6.
    EXPECT_EQ(vekMatrixDeterminant(matrixOf({{2, 0, 1}, {1, 3, 2}, {1, 1, 2}}).get()), 6.0);
    std::mt19937 rng(9);
    // Up to 3x3 by expansion, larger by factorisation: the same values within rounding, also at
    // sizes the expansion could never reach.
    for (int n : {3, 4, 5, 7, 16}) {
        Mat R = randomMatrix(n, n, rng);
        const double ref = referenceDeterminant(toDouble(R.get()));
        // The tolerance grows with the size of the determinant but does not fall below 1e-5, so a
        // value near zero is not judged by its relative error.
        EXPECT_NEAR(vekMatrixDeterminant(R.get()), ref, 1e-5 * std::max(1.0, std::fabs(ref))) << n;
    }
    // A singular matrix beyond 3x3 is still below the inversion threshold.
    Mat S = matrixOf({{1, 2, 3, 4}, {2, 4, 6, 8}, {0, 1, 0, 1}, {5, 0, 1, 2}});
    EXPECT_LT(std::fabs(vekMatrixDeterminant(S.get())), 1e-7);
    EXPECT_EQ(fatalOf([&] { vekInvertMatrix(S.get()); }), "vekInvertMatrix: Matrix is not invertible");
    Mat R = take(vekCreateMatrix(2, 3));
    EXPECT_EQ(fatalOf([&] { vekMatrixDeterminant(R.get()); }), "vekMatrixDeterminant: Matrix is not square");
}

TEST(MatrixCofactors, KnownMatrixAndAdjugateIdentity) {
    Mat A = matrixOf({{1, 2, 3}, {0, 4, 5}, {1, 0, 6}});
    Mat C = take(vekCoFactorMatrix(A.get()));
    // Each entry is the minor's determinant with alternating signs: the first is 4*6 - 5*0 = 24
    // and the second is -(0*6 - 5*1) = 5.
    EXPECT_EQ(rowsOf(C.get()), (Rows{{24, 5, -4}, {-12, 3, 2}, {-2, -5, 4}}));
    // The cofactor of a 1x1 matrix is the determinant of an empty minor, 1.
    EXPECT_EQ(rowsOf(take(vekCoFactorMatrix(matrixOf({{-7}}).get())).get()), (Rows{{1}}));
    // A * C^T = det(A) I for a random 5x5.
    std::mt19937 rng(17);
    Mat R = randomMatrix(5, 5, rng);
    Mat Cr = take(vekCoFactorMatrix(R.get()));
    const double det = vekMatrixDeterminant(R.get());
    vekMatrix *P = nullptr;
    // The last flag transposes the cofactors, so this is A times its adjugate: the determinant on
    // the diagonal and 0 elsewhere.
    vekMultMatricesInPlace(R.get(), Cr.get(), false, true, &P);
    Mat owned(P);
    for (int r = 0; r < 5; r++) {
        for (int c = 0; c < 5; c++) EXPECT_NEAR(el(P, r, c), r == c ? det : 0.0, 1e-5);
    }
    Mat N = take(vekCreateMatrix(3, 2));
    EXPECT_EQ(fatalOf([&] { vekCoFactorMatrix(N.get()); }), "vekCoFactorMatrix: Matrix is not square");
}

// Covers inverting, making and reading diagonals, and which calls replace a matrix instead of
// writing into it.
TEST(MatrixDiagonal, InverseIdentityAndExtraction) {
    Mat D = matrixOf({{2, 0, 0}, {0, -4, 0}, {0, 0, 0}});
    Mat Di = take(vekInvertDiagonalMatrix(D.get()));
    EXPECT_EQ(el(Di.get(), 0, 0), 0.5f);
    EXPECT_EQ(el(Di.get(), 1, 1), -0.25f);
    // A zero on the diagonal is not refused: its inverse is infinite, so a caller that cannot use
    // that must check beforehand.
    EXPECT_TRUE(std::isinf(el(Di.get(), 2, 2)));
    EXPECT_EQ(el(Di.get(), 0, 1), 0.0f);
    // The test for a diagonal matrix has no tolerance: even 1e-30 off the diagonal is refused.
    EXPECT_EQ(fatalOf([&] { vekInvertDiagonalMatrix(matrixOf({{1, 0}, {1e-30f, 1}}).get()); }),
              "vekInvertDiagonalMatrix: Matrix is not a diagonal matrix");
    EXPECT_EQ(fatalOf([&] { vekInvertDiagonalMatrix(matrixOf({{1, 0}}).get()); }),
              "vekInvertDiagonalMatrix: Matrix is not square");

    // A plain array of nine doubles, stored row after row, which the caller releases with free.
    double *I = vekIdentityDouble(3);
    EXPECT_EQ(std::vector<double>(I, I + 9), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    std::free(I);

    const double values[3] = {1.5, -2, 3};
    Mat Dm = take(vekCreateDiagonalMatrix(values, 3));
    EXPECT_EQ(rowsOf(Dm.get()), (Rows{{1.5f, 0, 0}, {0, -2, 0}, {0, 0, 3}}));

    // A matrix of the right shape is reused and keeps its other elements; any other is replaced.
    vekMatrix *M = matrixOf({{9, 9, 9}, {9, 9, 9}, {9, 9, 9}}).release();
    vekMatrix *same = M;
    vekCreateDiagonalMatrixInPlace(values, 3, &M);
    EXPECT_EQ(M, same);
    EXPECT_EQ(rowsOf(M), (Rows{{1.5f, 9, 9}, {9, -2, 9}, {9, 9, 3}}));
    // The size changes from 3 to 2, so the matrix is replaced. Its other elements are then 0 and
    // not the old 9.
    vekCreateDiagonalMatrixInPlace(values, 2, &M);
    EXPECT_EQ(rowsOf(M), (Rows{{1.5f, 0}, {0, -2}}));
    vekDestroyMatrix(&M);
    vekCreateDiagonalMatrixInPlace(values, 1, &M);
    EXPECT_EQ(rowsOf(M), (Rows{{1.5f}}));
    vekDestroyMatrix(&M);

    Mat S = matrixOf({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    // The letter sets the shape of the result: 'r' gives one row and 'c' one column, with the same
    // values.
    Mat row = take(vekDiagonalFromMatrix(S.get(), 'r'));
    Mat col = take(vekDiagonalFromMatrix(S.get(), 'c'));
    EXPECT_EQ(rowsOf(row.get()), (Rows{{1, 5, 9}}));
    EXPECT_EQ(rowsOf(col.get()), (Rows{{1}, {5}, {9}}));
    // An unknown letter gives null, while a matrix that is not square is fatal.
    EXPECT_EQ(vekDiagonalFromMatrix(S.get(), 'x'), nullptr);
    EXPECT_EQ(fatalOf([&] { vekDiagonalFromMatrix(matrixOf({{1, 2}}).get(), 'r'); }),
              "vekDiagonalFromMatrix: The diagonal can only be extracted from a square matrix");

    Mat W = matrixOf({{0, 0, 0}, {0, 0, 0}});
    // Works on a matrix that is not square: with two rows and three columns, two elements are set.
    vekSetDiagonalValue(W.get(), 7);
    EXPECT_EQ(rowsOf(W.get()), (Rows{{7, 0, 0}, {0, 7, 0}}));
}

// Accepts symmetric matrices only and returns the eigenvalues in one column, smallest first.
TEST(MatrixEigen, SymmetricEigenvalues) {
    Mat D = matrixOf({{2, 0}, {0, 1}});
    Mat w = take(vekGeneralizedEigenvalues(D.get()));
    EXPECT_EQ(rowsOf(w.get()), (Rows{{1}, {2}}));
    // A matrix that is not symmetric, or not square as in the next call, gives null without an
    // error, so the caller has to test for it.
    EXPECT_EQ(vekGeneralizedEigenvalues(matrixOf({{1, 2}, {3, 4}}).get()), nullptr);
    EXPECT_EQ(vekGeneralizedEigenvalues(matrixOf({{1, 2}}).get()), nullptr);
    Mat K = matrixOf({{2, 1, 0}, {1, 2, 1}, {0, 1, 2}}); // 2 - sqrt 2, 2, 2 + sqrt 2
    Mat wk = take(vekGeneralizedEigenvalues(K.get()));
    EXPECT_NEAR(wk->val[0], 2 - std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(wk->val[1], 2, 1e-6);
    EXPECT_NEAR(wk->val[2], 2 + std::sqrt(2.0), 1e-6);
    // Random symmetric: ascending, summing to the trace, multiplying to the determinant.
    std::mt19937 rng(23);
    Mat R = randomMatrix(6, 6, rng);
    for (int r = 0; r < 6; r++) {
        // Copies the upper triangle onto the lower one, so the two halves are exactly equal and
        // the matrix passes as symmetric.
        for (int c = 0; c < r; c++) el(R.get(), r, c) = el(R.get(), c, r);
    }
    Mat wr = take(vekGeneralizedEigenvalues(R.get()));
    double trace = 0, sum = 0, prod = 1;
    for (int i = 0; i < 6; i++) {
        trace += el(R.get(), i, i);
        sum += wr->val[i];
        prod *= wr->val[i];
        if (i > 0) {
            EXPECT_LE(wr->val[i - 1], wr->val[i]);
        }
    }
    // The eigenvalues of any matrix add up to its trace and multiply to its determinant, which
    // checks them without knowing them in advance.
    EXPECT_NEAR(sum, trace, 1e-5);
    EXPECT_NEAR(prod, referenceDeterminant(toDouble(R.get())), 1e-5);
    Mat E = take(vekCreateMatrix(0, 0));
    Mat we = take(vekGeneralizedEigenvalues(E.get()));
    EXPECT_EQ(we->nrows, 0);
}

TEST(MatrixLeastSquares, FitsAndRefusesRowMismatch) {
    // y = 2 x + 1 sampled exactly, then a noisy over-determined system against the normal equations.
    Mat A = matrixOf({{0, 1}, {1, 1}, {2, 1}, {3, 1}});
    Mat y = matrixOf({{1}, {3}, {5}, {7}});
    Mat X = take(vekLeastSquares(A.get(), y.get()));
    EXPECT_LT(maxAbsDiff(X.get(), matrixOf({{2}, {1}}).get()), 1e-5);

    Mat B = matrixOf({{1}, {2}, {2}, {5}});
    // The products of deviations add up to 6 and the squares of those in x to 5, so the slope is
    // 6/5 and the intercept 2.5 - 1.2 * 1.5.
    Mat Xb = take(vekLeastSquares(A.get(), B.get())); // x mean 1.5, y mean 2.5, slope 1.2, intercept 0.7
    EXPECT_LT(maxAbsDiff(Xb.get(), matrixOf({{1.2f}, {0.7f}}).get()), 1e-5);
    EXPECT_EQ(fatalOf([&] { vekLeastSquares(A.get(), matrixOf({{1}}).get()); }),
              "vekLeatSquares: A and B must have the same number of rows.");
}

TEST(MatrixCompare, EqualityAndSymmetry) {
    Mat A = matrixOf({{1, 2}, {2, 1}});
    EXPECT_TRUE(vekIsMatricesEqual(A.get(), matrixOf({{1, 2}, {2, 1}}).get()));
    EXPECT_FALSE(vekIsMatricesEqual(A.get(), matrixOf({{1, 2}, {2, 1.5f}}).get()));
    // The same four values in one row: the shape has to agree as well as the elements.
    EXPECT_FALSE(vekIsMatricesEqual(A.get(), matrixOf({{1, 2, 2, 1}}).get()));
    EXPECT_TRUE(vekIsMatrixSymmetric(A.get()));
    // NaN is not equal to itself. So a matrix holding one differs even from itself, which rules
    // out a shortcut on equal pointers, and a NaN on the diagonal breaks symmetry too.
    el(A.get(), 0, 0) = NAN;
    EXPECT_FALSE(vekIsMatricesEqual(A.get(), A.get()));
    EXPECT_FALSE(vekIsMatrixSymmetric(A.get()));
    EXPECT_FALSE(vekIsMatrixSymmetric(matrixOf({{1, 2}}).get()));
}

TEST(MatrixTransforms, RotationTranslationScaleAndApplying) {
    // Computed in float because the matrices below are compared exactly; a cosine made in double
    // could round to another float.
    const float c = std::cos(0.5235988f), s = std::sin(0.5235988f); // 30 degrees
    struct Case {
        vekAxis axis;
        Rows rows;
    } cases[] = {
        {VEK_AXIS_X, {{1, 0, 0, 0}, {0, c, -s, 0}, {0, s, c, 0}, {0, 0, 0, 1}}},
        {VEK_AXIS_Y, {{c, 0, s, 0}, {0, 1, 0, 0}, {-s, 0, c, 0}, {0, 0, 0, 1}}},
        {VEK_AXIS_Z, {{c, -s, 0, 0}, {s, c, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
    };
    for (const Case &k : cases) {
        Mat R = take(vekRotationMatrix(k.axis, 30));
        EXPECT_EQ(rowsOf(R.get()), k.rows) << int(k.axis);
    }
    // 3 is not one of the axes, so it is fatal.
    EXPECT_EQ(fatalOf([] { vekRotationMatrix(3, 10); }), "vekRotationMatrix: Invalid option for the axis");

    Mat Rz = take(vekRotationMatrix(VEK_AXIS_Z, 90));
    const vekPoint p = vekTransformPoint(Rz.get(), {1, 0, 0});
    EXPECT_NEAR(p.x, 0, 1e-6);
    EXPECT_NEAR(p.y, 1, 1e-6);
    // The coordinates are rounded to whole numbers, which hides the tiny error of a 90-degree
    // rotation. The t of the input, 5, comes back as 0.
    const vekVoxel v = vekTransformVoxel(Rz.get(), {1, 0, 0, 5});
    EXPECT_EQ((std::vector<int>{v.x, v.y, v.z, v.t}), (std::vector<int>{0, 1, 0, 0}));

    Mat T = take(vekTranslationMatrix({1.5f, -2, 0.5f}));
    EXPECT_EQ(rowsOf(T.get()), (Rows{{1, 0, 0, 1.5f}, {0, 1, 0, -2}, {0, 0, 1, 0.5f}, {0, 0, 0, 1}}));
    const vekVector tv = vekTransformVector(T.get(), {1, 2, 3}); // vectors ignore the translation
    EXPECT_EQ((std::vector<float>{tv.x, tv.y, tv.z}), (std::vector<float>{1, 2, 3}));
    const vekPoint tp = vekTransformPoint(T.get(), {1, 2, 3});
    EXPECT_EQ((std::vector<float>{tp.x, tp.y, tp.z}), (std::vector<float>{2.5f, 0, 3.5f}));
    Mat S = take(vekScaleMatrix(2, 3, 4));
    EXPECT_EQ(rowsOf(S.get()), (Rows{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 1}}));

    // Half away from zero: -1.5 -> -2, 1.5 -> 2, -0.4 -> 0.
    Mat H = take(vekScaleMatrix(0.5f, 0.5f, -0.2f));
    // The first voxel gives -1.5, 1.5 and -0.4; the second gives 0.5, -0.5 and 1.4, which round to
    // 1, -1 and 1. Here too t comes back as 0.
    const vekVoxel in[2] = {{-3, 3, 2, 9}, {1, -1, -7, 0}};
    vekVoxel *out = vekTransformVoxels(H.get(), in, 2);
    EXPECT_EQ((std::vector<int>{out[0].x, out[0].y, out[0].z, out[0].t}), (std::vector<int>{-2, 2, 0, 0}));
    EXPECT_EQ((std::vector<int>{out[1].x, out[1].y, out[1].z, out[1].t}), (std::vector<int>{1, -1, 1, 0}));
    // The output is a plain array owned by the caller.
    std::free(out);
}

TEST(MatrixTransforms, AlignVectorWithZ) {
    // Tests both directions for one vector: the first rotation must bring it onto the z axis and
    // the second must undo that. The vector must not be zero, since it is divided by its length.
    const auto check = [](vekVector v) {
        const float norm = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        Mat R, Rinv;
        // The functions print their angles; capturing the text and dropping it keeps 300 random
        // vectors from filling the log.
        stdoutOf([&] {
            R.reset(vekRotationMatrixToAlignVectorWithZ(v));
            Rinv.reset(vekRotationMatrixToAlignZWithVector(v));
        });
        const vekVector z = applyTo(R.get(), {v.x / norm, v.y / norm, v.z / norm});
        EXPECT_NEAR(z.x, 0, 1e-5) << v.x << " " << v.y << " " << v.z;
        EXPECT_NEAR(z.y, 0, 1e-5) << v.x << " " << v.y << " " << v.z;
        EXPECT_NEAR(z.z, 1, 1e-5) << v.x << " " << v.y << " " << v.z;
        EXPECT_LT(distanceFromIdentity(R.get(), Rinv.get()), 1e-5);
        // R^T R being the identity shows that lengths and angles are kept, which a matrix that
        // merely sends v to the z axis need not do.
        vekMatrix *RtR = nullptr;
        vekMultMatricesInPlace(R.get(), R.get(), true, false, &RtR);
        Mat owned(RtR);
        Mat I = take(vekIdentityMatrix(4));
        EXPECT_LT(maxAbsDiff(RtR, I.get()), 1e-5);
        const vekVector back = applyTo(Rinv.get(), {0, 0, 1});
        EXPECT_NEAR(back.x, v.x / norm, 1e-5);
        EXPECT_NEAR(back.y, v.y / norm, 1e-5);
        EXPECT_NEAR(back.z, v.z / norm, 1e-5);
    };
    std::mt19937 rng(77);
    std::normal_distribution<float> g;
    for (int i = 0; i < 300; i++) check({g(rng), g(rng), g(rng)});
    // The axes, the coordinate planes, vectors below the XY plane and ones almost on an axis:
    // directions where an angle is 0, 90 or 180 degrees or a projection has no length, which
    // random vectors hardly ever hit.
    for (vekVector v : std::vector<vekVector>{{0, 1, 0}, {0, -2, 0}, {3, 0, 0}, {-1, 0, 0}, {1, 1, 0}, {-1, 2, 0},
                                              {1, -1, 0}, {-1, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, 0, -5}, {1, 1, -1},
                                              {0, 1, -1}, {-1, 0, -1}, {1e-9f, 1, 1e-9f}, {2, 3, -1e-3f}}) {
        check(v);
    }

    // The printed text shows which rotations were chosen, while check above looks only at what
    // they do to the vector. For (1, 1, 0), -45 degrees about z reaches the x axis and -90 about y
    // then reaches z.
    struct Line {
        vekVector v;
        const char *printed;
    } lines[] = {
        {{0, 1, 0}, "theta_x 90.000000 \n"},
        {{0, -1, 0}, "theta_x -90.000000 \n"},
        {{2, 0, 0}, "theta_y -90.000000 \n"},
        {{-2, 0, 0}, "theta_y 90.000000 \n"},
        // x / norm is 1/sqrt 2 rounded to float, whose arc cosine is 45 degrees plus 1e-6.
        {{1, 1, 0}, "theta_z -45.000001 theta_y -90.000000 \n"},
        {{0, 0, 3}, "theta_x 0.000000 theta_y -0.000000 \n"},
        {{0, 1, 1}, "theta_x 45.000000 theta_y -0.000000 \n"},
        // Below the XY plane the printed angles keep their 180-degree shifts.
        {{0, 1, -1}, "theta_x -225.000000 theta_y 0.000000 \n"},
    };
    for (const Line &l : lines) {
        vekMatrix *R = nullptr;
        // Compared as exact text, so the six decimals, the sign of a zero and the space before the
        // line end all count. For (0, 1, -1) the angle -225 is the same rotation as 135.
        EXPECT_EQ(stdoutOf([&] { R = vekRotationMatrixToAlignVectorWithZ(l.v); }), l.printed);
        vekDestroyMatrix(&R);
    }
    Mat Rx = take(vekRotationMatrix(VEK_AXIS_X, 90));
    vekMatrix *R = nullptr;
    stdoutOf([&] { R = vekRotationMatrixToAlignVectorWithZ({0, 1, 0}); });
    // A vector along y needs one turn of 90 degrees about x, so the result must equal that
    // rotation matrix.
    EXPECT_TRUE(vekIsMatricesEqual(R, Rx.get()));
    vekDestroyMatrix(&R);
    // A zero vector has no direction to align, which is a fatal error.
    EXPECT_EQ(fatalOf([] { vekRotationMatrixToAlignVectorWithZ({0, 0, 0}); }),
              "vekRotationMatrixToAlignVectorWithZ: There is no vector");
}

} // namespace matrix_ops
