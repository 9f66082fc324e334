// Helpers shared by the matrix arithmetic and linear-algebra topics.
#pragma once

#include <memory>

#include "core/detail/matrix.hpp"
#include "core/detail/owned.hpp"
#include "vekMatrix.h"

namespace vek::detail {

// An intermediate matrix released when it goes out of scope (also when an error unwinds through a
// test seam); release() hands it to the caller.
using MatrixOwner = Owned<vekMatrix, vekDestroyMatrix>;

inline MatrixOwner newMatrix(int ncols, int nrows, const char *function) {
    return MatrixOwner(createMatrix<vekMatrix>(ncols, nrows, function));
}

inline bool sameShape(const vekMatrix *A, const vekMatrix *B) noexcept {
    return A->nrows == B->nrows && A->ncols == B->ncols;
}

// Element count from the shape, in 64 bits (n of a matrix over a caller's buffer is the same).
inline long elemCount(const vekMatrix *M) noexcept { return static_cast<long>(M->nrows) * M->ncols; }

} // namespace vek::detail
