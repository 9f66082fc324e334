#include "dataset/detail/featureblock.hpp"

#include <algorithm>

#include <omp.h>

namespace vek::detail {

namespace {

// Values of one block of rows converted to double for one dsyrk call (256 KiB, the second-level
// cache), and multiply-adds a part of the sum is given at least (about 4 ms on one core).
constexpr long long kCovarianceBlockValues = 1LL << 15;
constexpr long long kCovariancePartWork = 1LL << 24;
constexpr long long kCovarianceMostParts = 8;

} // namespace

void covarianceInDouble(const float *X, int rows, int nf, double *C, const char *function) {
    const std::size_t d = static_cast<std::size_t>(nf);
    if (nf <= 0) return;
    std::fill_n(C, d * d, 0.0);
    if (rows <= 0) return;
    // One triangle, in half the multiply-adds of the product, at about half the speed of a
    // single-precision one: threads as for the float product X^T X.
    const long long work = static_cast<long long>(rows) * nf * nf;
    const int parts = static_cast<int>(std::clamp<long long>(work / 2 / kCovariancePartWork, 1, kCovarianceMostParts));
    const int nt = std::min(parts, threadsFor(work / kProductOpsPerOperation));
    const int block = static_cast<int>(std::max<long long>(1, kCovarianceBlockValues / nf));
    Buffer<double> scratch(allocUninitializedArray<double>(static_cast<std::size_t>(nt) * block * d, function));
    Buffer<double> partial(allocArray<double>(static_cast<std::size_t>(parts) * d * d, function));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < parts; p++) {
        double *A = scratch.get() + static_cast<std::size_t>(omp_get_thread_num()) * block * d;
        double *S = partial.get() + static_cast<std::size_t>(p) * d * d;
        const int first = static_cast<int>(static_cast<long long>(rows) * p / parts);
        const int last = static_cast<int>(static_cast<long long>(rows) * (p + 1) / parts);
        for (int r = first; r < last; r += block) {
            const int count = std::min(block, last - r);
            const float *x = X + static_cast<std::size_t>(r) * d;
            for (std::size_t k = 0; k < static_cast<std::size_t>(count) * d; k++) A[k] = x[k];
            dsyrk(true, true, nf, count, 1.0, A, nf, r == first ? 0.0 : 1.0, S, nf);
        }
    }
    const double divisor = static_cast<double>(rows) - 1.0;
    for (std::size_t i = 0; i < d; i++) {
        for (std::size_t j = 0; j <= i; j++) {
            double sum = 0.0;
            for (int p = 0; p < parts; p++) sum += partial[static_cast<std::size_t>(p) * d * d + i * d + j];
            C[i * d + j] = C[j * d + i] = sum / divisor;
        }
    }
}

} // namespace vek::detail
