#include "dataset/detail/centroids.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/detail/blas.hpp"
#include "core/detail/omp.hpp"
#include "vekDistanceFunctions.h"

namespace vek::detail {

namespace {

constexpr int kLanes = dist::kLanes;
constexpr int kPlainScanFeatures = 8;

// The sums with a weight of 1: multiplying by 1 is exact, so each lane's value is the unweighted
// sum's.
struct SquaredSum {
    using Sum = dist::WeightedSquares;
    static float finish(float s) { return s; }
};
struct DotSum {
    using Sum = dist::WeightedProducts;
    static float finish(float s) { return s; }
};

template <typename D>
[[gnu::always_inline]] inline void panelsRow(const float *a8, int nf, const float *panels, int count,
                                             const float *ones8, float *out) {
    float lanes[kLanes];
    for (int p = 0; p * kLanes < count; p++) {
        dist::lanes<D>(a8, panels + static_cast<std::size_t>(p) * kLanes * nf, ones8, nf, lanes);
        const int m = std::min(kLanes, count - p * kLanes);
        std::memcpy(out + p * kLanes, lanes, sizeof(float) * static_cast<std::size_t>(m));
    }
}

// The screen of one sample against k centroids: with a = |x|^2 + |c|^2 - 2 x.c (g = x.c) and
// b = gamma (|x|^2 + |c|^2), lo[c] = a - 2 b; returns the smallest a + b. The minimum is taken over
// eight partial minima, which vectorises and gives the same value (a minimum does not round).
__attribute__((target_clones("avx2", "default"))) float screenRow(float sqx, const float *sqc, const float *g, int k,
                                                                  float gamma, float *lo) {
    float part[8];
    std::fill_n(part, 8, FLT_MAX);
    int c = 0;
    for (; c + 8 <= k; c += 8) {
        for (int l = 0; l < 8; l++) {
            const float n2 = sqx + sqc[c + l], a = n2 - 2.0f * g[c + l], b = gamma * n2;
            lo[c + l] = a - 2.0f * b;
            part[l] = std::min(part[l], a + b);
        }
    }
    for (; c < k; c++) {
        const float n2 = sqx + sqc[c], a = n2 - 2.0f * g[c], b = gamma * n2;
        lo[c] = a - 2.0f * b;
        part[0] = std::min(part[0], a + b);
    }
    float m = part[0];
    for (int l = 1; l < 8; l++) m = std::min(m, part[l]);
    return m;
}

} // namespace

LaneScratch::LaneScratch(int nthreads, int nf_, int width_, const char *function) : nf(nf_), width(width_) {
    const std::size_t nfz = static_cast<std::size_t>(std::max(nf_, 1));
    ones8.reset(allocArray<float>(8 * nfz, function));
    std::fill_n(ones8.get(), 8 * nfz, 1.0f);
    a8.reset(allocArray<float>(8 * nfz * static_cast<std::size_t>(nthreads), function));
    row.reset(allocArray<float>(static_cast<std::size_t>(std::max(width_, 1) + kLanes) * nthreads, function));
}

__attribute__((target_clones("avx2", "default"))) void toPanels(Measure m, const float *a, int nf, const float *panels,
                                                                int count, const float *ones8, float *a8, float *out) {
    dist::spread(a, nf, a8);
    switch (m) {
    case Measure::Euclidean:
        panelsRow<dist::D1>(a8, nf, panels, count, ones8, out);
        break;
    case Measure::Squared:
        panelsRow<SquaredSum>(a8, nf, panels, count, ones8, out);
        break;
    case Measure::Dot:
        panelsRow<DotSum>(a8, nf, panels, count, ones8, out);
        break;
    }
}

float *squaredNorms(const float *X, int rows, int nf, const char *function) {
    float *out = allocArray<float>(static_cast<std::size_t>(std::max(rows, 1)), function);
    const int nt = threadsFor(static_cast<long long>(rows) * nf);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int r = 0; r < rows; r++) {
        const float *x = X + static_cast<std::size_t>(r) * static_cast<std::size_t>(nf);
        float s = 0.0f;
        for (int j = 0; j < nf; j++) s += x[j] * x[j];
        out[r] = s;
    }
    return out;
}

// A matrix product gives every squared distance as |x|^2 + |c|^2 - 2 x.c, whose rounding differs
// from the distance function's sum; it only screens. Both it and the function's sum lie within
// 2 (nf + 3) 2^-23 (|x|^2 + |c|^2) of the real squared distance, whatever the order of the product's
// sums, so a centroid whose screened value minus twice that bound exceeds the smallest screened
// value plus the bound cannot be nearest (nor tie the nearest, before or after a root). The others
// are measured by the distance function itself, in centroid order, so that the result is the
// plain scan's bit for bit. A screen that is not finite (huge or non-finite values) is skipped.
void nearestCentroids(Measure m, const float *X, const float *sqx, int n, int nf, const float *C, std::size_t ldc,
                      int k, int *nearest, float *best, const char *function) {
    const std::size_t kz = static_cast<std::size_t>(std::max(k, 1));
    Buffer<float> sqc(allocArray<float>(kz, function));
    for (int c = 0; c < k; c++) {
        const float *v = C + static_cast<std::size_t>(c) * ldc;
        float s = 0.0f;
        for (int j = 0; j < nf; j++) s += v[j] * v[j];
        sqc[c] = s;
    }
    const auto exact = m == Measure::Euclidean ? vekFeatDistance : vekSquaredFeatDistance;
    // The exact scan of sample s over the centroids the screen keeps (all without a screen).
    const auto scan = [&](int s, const float *lo, float threshold, bool screen) {
        const float *x = X + static_cast<std::size_t>(s) * static_cast<std::size_t>(nf);
        int bestc = -1;
        float bestd = FLT_MAX;
        for (int c = 0; c < k; c++) {
            if (screen && !(lo[c] <= threshold)) continue;
            const float d = exact(C + static_cast<std::size_t>(c) * ldc, x, nf);
            if (d < bestd) {
                bestc = c;
                bestd = d;
            }
        }
        nearest[s] = bestc < 0 ? 0 : bestc;
        if (best != nullptr) best[s] = bestd;
    };
    // With few features the exact scan costs about what the screen does: scan directly.
    if (nf <= kPlainScanFeatures) {
        const int nt = threadsFor(static_cast<long long>(n) * k * std::max(nf, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int s = 0; s < n; s++) scan(s, nullptr, 0.0f, false);
        return;
    }
    const float gamma = 4.0f * static_cast<float>(nf + 8) * 0x1p-23f;
    // Blocks of samples on the OpenMP threads, each thread's products on its own thread.
    constexpr int kBlock = 256;
    const int nblocks = (n + kBlock - 1) / kBlock;
    const int nt = std::max(1, std::min(nblocks, threadsFor(static_cast<long long>(n) * k * std::max(nf, 1))));
    Buffer<float> G(allocArray<float>(static_cast<std::size_t>(nt) * kBlock * kz, function));
    Buffer<float> L(allocArray<float>(static_cast<std::size_t>(nt) * kz, function));
    const SerialBlas serial;
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int blk = 0; blk < nblocks; blk++) {
        const int b0 = blk * kBlock, rows = std::min(kBlock, n - b0);
        const float *Xb = X + static_cast<std::size_t>(b0) * static_cast<std::size_t>(nf);
        float *Gt = G.get() + static_cast<std::size_t>(omp_get_thread_num()) * kBlock * kz;
        float *lo = L.get() + static_cast<std::size_t>(omp_get_thread_num()) * kz;
        sgemm(false, true, rows, k, nf, 1.0f, Xb, nf, C, static_cast<int>(ldc), 0.0f, Gt, k);
        for (int r = 0; r < rows; r++) {
            const int s = b0 + r;
            const float *g = Gt + static_cast<std::size_t>(r) * kz;
            const float threshold = screenRow(sqx[s], sqc.get(), g, k, gamma, lo);
            scan(s, lo, threshold, std::isfinite(threshold));
        }
    }
}

} // namespace vek::detail
