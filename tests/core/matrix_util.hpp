// Matrices for the arithmetic and linear-algebra tests: construction from rows, reading back, random
// fills with a fixed seed and naive double-precision references.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "vekMatrix.h"

namespace vek::test {

struct MatrixFree {
    void operator()(vekMatrix *M) const noexcept { vekDestroyMatrix(&M); }
};
using Mat = std::unique_ptr<vekMatrix, MatrixFree>;
using Rows = std::vector<std::vector<float>>;

inline Mat matrixOf(const Rows &rows) {
    const int nrows = static_cast<int>(rows.size());
    const int ncols = nrows > 0 ? static_cast<int>(rows[0].size()) : 0;
    Mat M(vekCreateMatrix(ncols, nrows));
    for (int r = 0; r < nrows; r++) {
        for (int c = 0; c < ncols; c++) M->val[M->tbrow[r] + c] = rows[r][c];
    }
    return M;
}

// The rows read through tbrow; checks the shape invariants on the way.
inline Rows rowsOf(const vekMatrix *M) {
    EXPECT_EQ(M->n, static_cast<long>(M->nrows) * M->ncols);
    Rows rows;
    for (int r = 0; r < M->nrows; r++) {
        EXPECT_EQ(M->tbrow[r], static_cast<long>(r) * M->ncols);
        rows.emplace_back(M->val + M->tbrow[r], M->val + M->tbrow[r] + M->ncols);
    }
    return rows;
}

inline float &el(const vekMatrix *M, int r, int c) { return M->val[M->tbrow[r] + c]; }

// Uniform values in [-1, 1).
inline Mat randomMatrix(int nrows, int ncols, std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Mat M(vekCreateMatrix(ncols, nrows));
    for (long i = 0; i < M->n; i++) M->val[i] = u(rng);
    return M;
}

// Row-major double copy of M, optionally transposed.
inline std::vector<std::vector<double>> toDouble(const vekMatrix *M, bool transpose = false) {
    const int rows = transpose ? M->ncols : M->nrows, cols = transpose ? M->nrows : M->ncols;
    std::vector<std::vector<double>> D(rows, std::vector<double>(cols));
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) D[r][c] = transpose ? el(M, c, r) : el(M, r, c);
    }
    return D;
}

// Largest |a - b| over two matrices of the same shape.
inline double maxAbsDiff(const vekMatrix *A, const vekMatrix *B) {
    EXPECT_EQ(A->nrows, B->nrows);
    EXPECT_EQ(A->ncols, B->ncols);
    double d = 0;
    for (int r = 0; r < A->nrows; r++) {
        for (int c = 0; c < A->ncols; c++) d = std::max(d, std::fabs(double(el(A, r, c)) - el(B, r, c)));
    }
    return d;
}

} // namespace vek::test
