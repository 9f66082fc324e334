// The five matrix records share one shape: val, ncols, nrows, a row table tbrow and a count n, in
// record-specific field orders and integer widths. These templates are their common constructor,
// destructor and element copy, used by the matrix topic and its file forms.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekDialog.h"
#include "vekMatrix.h"

namespace vek::detail {

template <typename Mat>
using MatElem = std::remove_pointer_t<decltype(Mat::val)>;
template <typename Mat>
using MatRow = std::remove_pointer_t<decltype(Mat::tbrow)>;

// Records that may lie over a caller's buffer carry `allocated`.
template <typename Mat>
constexpr bool kHasAllocated = std::is_same_v<Mat, vekMatrix> || std::is_same_v<Mat, vekDoubleMatrix>;

inline std::size_t countOf(long n) noexcept { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Whether the record owns val.
template <typename Mat>
bool ownsValues(const Mat *M) noexcept {
    if constexpr (kHasAllocated<Mat>) {
        return M->allocated;
    } else {
        return true;
    }
}

// A new table of n entries, entry i = entry(i), every one written once. The pages of a large fresh
// table cost more than its writes: each thread of the team faults in a piece of its share in one
// request into the kernel, not one trap per page, and fills it while the cleared piece is still in
// its cache (a fifth less time on one thread than page by page; a whole table faulted in at once
// leaves the cache before it is written, and its writes cost what the traps saved).
template <typename T, typename Entry>
T *filledTable(std::size_t n, Entry &&entry, const char *function) {
    T *table = allocUninitializedArray<T>(n, function);
    const long long count = static_cast<long long>(n);
    const int nt = threadsFor(4 * count);
    // A small table is usually recycled heap memory, whose pages are there already.
    const bool populate = sizeof(T) * n >= 4 * kPopulatePiece;
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        const int t = omp_get_thread_num(), team = omp_get_num_threads();
        const long long from = count * t / team, to = count * (t + 1) / team;
        constexpr long long kPiece = kPopulatePiece / sizeof(T);
        for (long long i0 = from; i0 < to; i0 += kPiece) {
            const long long i1 = std::min(to, i0 + kPiece);
            if (populate) populateForWriting(table + i0, sizeof(T) * static_cast<std::size_t>(i1 - i0));
            for (long long i = i0; i < i1; i++) table[i] = entry(i);
        }
    }
    return table;
}

// A shape given by a caller: no count of columns or rows below 0.
inline void requireShape(int ncols, int nrows, const char *function) {
    if (ncols < 0) vekError("Invalid number of columns: %d < 0", function, ncols);
    if (nrows < 0) vekError("Invalid number of rows: %d < 0", function, nrows);
}

// A record of ncols x nrows with its row table; with `values`, a zeroed value buffer it owns (empty
// fixed-size cells for strings). A count the record's n cannot represent is reported as memory
// that cannot be allocated.
template <typename Mat>
Mat *createMatrix(int ncols, int nrows, const char *function, bool values = true) {
    requireShape(ncols, nrows, function);
    using N = decltype(Mat::n);
    const long n = static_cast<long>(ncols) * static_cast<long>(nrows);
    if (n > static_cast<long>(std::numeric_limits<N>::max())) fatal(function, "Cannot allocate memory space");
    Mat *M = allocArray<Mat>(1, function);
    M->ncols = ncols;
    M->nrows = nrows;
    M->n = static_cast<N>(n);
    // Ordinary pages, as for multiband images' values (a multiband image's matrix is such a table).
    M->tbrow = filledTable<MatRow<Mat>>(
        countOf(nrows), [ncols](long long r) { return static_cast<MatRow<Mat>>(r * ncols); }, function);
    if (values) {
        M->val = allocArray<MatElem<Mat>>(countOf(n), function);
        if constexpr (std::is_same_v<Mat, vekStrMatrix>) {
            for (long i = 0; i < n; i++) M->val[i] = allocArray<char>(VEK_STR_MATRIX_CELL_SIZE, function);
        }
    }
    if constexpr (kHasAllocated<Mat>) M->allocated = values;
    return M;
}

template <typename Mat>
void destroyMatrix(Mat **M) {
    if (M == nullptr || *M == nullptr) return;
    Mat *m = *M;
    if constexpr (std::is_same_v<Mat, vekStrMatrix>) {
        if (m->val != nullptr) {
            for (long i = 0; i < static_cast<long>(m->n); i++) std::free(m->val[i]);
        }
    }
    if (ownsValues(m)) std::free(m->val);
    std::free(m->tbrow);
    std::free(m);
    *M = nullptr;
}

// Writes M in the raw matrix form at the stream's position (the form that vekWriteRawMatrixFILE
// writes); false when a write fell short. A writer by name lets its commit report the failure
// under the file's name.
bool writeRawMatrix(const vekMatrix *M, std::FILE *fp);

} // namespace vek::detail
