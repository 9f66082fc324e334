// Matrix products checked against a reference within what rounding allows, whatever kernels the
// BLAS picks on the processor: its blocking, fused multiply-adds and order of the sums all stay
// within the bound.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/detail/blas.hpp"

namespace vek::test {

// gamma_n = n u / (1 - n u), u the unit roundoff of T: any sum of n terms of products, in any order,
// fused or not, lies within gamma_n times the sum of their magnitudes of the exact value.
template <typename T>
double roundingGamma(long long n) {
    const double u = std::numeric_limits<T>::epsilon() / 2;
    return static_cast<double>(n) * u / (1 - static_cast<double>(n) * u);
}

// op(A) op(B) (M x N, op(A) M x K, op(B) K x N, row-major buffers with row lengths lda and ldb) in
// double precision, and for each entry the sum of the magnitudes of its K terms.
struct ProductReference {
    std::vector<double> value, magnitude;
    int K;
};

template <typename T>
ProductReference referenceProduct(bool transA, bool transB, int M, int N, int K, const T *A, int lda,
                                  const T *B, int ldb) {
    const int rowsA = transA ? K : M, rowsB = transB ? N : K;
    std::vector<double> a(static_cast<std::size_t>(rowsA) * lda), b(static_cast<std::size_t>(rowsB) * ldb);
    std::vector<double> absA(a.size()), absB(b.size());
    for (std::size_t i = 0; i < a.size(); i++) absA[i] = std::fabs(a[i] = A[i]);
    for (std::size_t i = 0; i < b.size(); i++) absB[i] = std::fabs(b[i] = B[i]);
    ProductReference ref{std::vector<double>(static_cast<std::size_t>(M) * N),
                         std::vector<double>(static_cast<std::size_t>(M) * N), K};
    vek::detail::gemmOneCall(transA, transB, M, N, K, 1.0, a.data(), lda, b.data(), ldb, 0.0,
                             ref.value.data(), N);
    vek::detail::gemmOneCall(transA, transB, M, N, K, 1.0, absA.data(), lda, absB.data(), ldb, 0.0,
                             ref.magnitude.data(), N);
    return ref;
}

// The largest ratio, over the entries, of |C - (alpha op(A) op(B) + beta C0)| to its bound: the
// rounding of a product in T over K + extra terms (extra: partial sums added afterwards, alpha and
// beta) and that of the reference in double, applied to |alpha| times the magnitude of the terms
// plus |beta C0|. At most 1 for a correct product; C and C0 are M x N with rows of ldc values (C0
// is read only when beta is not 0).
template <typename T>
double worstRoundingRatio(const ProductReference &ref, int M, int N, T alpha, T beta,
                          std::type_identity_t<const T *> C0, const T *C, int ldc, int extra = 2) {
    const double gamma = roundingGamma<T>(ref.K + extra) + roundingGamma<double>(ref.K + extra);
    double worst = 0;
    for (int r = 0; r < M; r++) {
        for (int c = 0; c < N; c++) {
            const std::size_t i = static_cast<std::size_t>(r) * N + c;
            const double c0 = beta == T(0) ? 0.0 : double{C0[static_cast<std::size_t>(r) * ldc + c]};
            const double want = double{alpha} * ref.value[i] + double{beta} * c0;
            const double bound =
                gamma * (std::fabs(double{alpha}) * ref.magnitude[i] + std::fabs(double{beta} * c0));
            const double err = std::fabs(double{C[static_cast<std::size_t>(r) * ldc + c]} - want);
            // A zero bound (all terms 0) admits only the exact value.
            worst = std::max(worst, err == 0 ? 0.0 : bound > 0 ? err / bound : INFINITY);
        }
    }
    return worst;
}

} // namespace vek::test
