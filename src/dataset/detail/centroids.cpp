#include "dataset/detail/centroids.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/detail/blas.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/screen.hpp"
#include "vekDistanceFunctions.h"

namespace vek::detail {

namespace {

constexpr int kLanes = dist::kLanes;

// The sums with every weight 1. A product by 1 is exact, so leaving the weight out (neither loaded
// nor multiplied) gives each lane the weighted sum's value, which is the scalar function's, bit for
// bit.
struct UnitSquares {
    static constexpr bool kWeighted = false, kReverse = false, kVector = true;
    template <typename T>
    static void add(T &acc, const T &a, const T &b, const T &) {
        const T d = a - b;
        acc = acc + d * d;
    }
};
struct UnitProducts {
    static constexpr bool kWeighted = false, kReverse = false, kVector = true;
    template <typename T>
    static void add(T &acc, const T &a, const T &b, const T &) {
        acc = acc + a * b;
    }
};
struct EuclideanSum {
    using Sum = UnitSquares;
    static float finish(float s) { return std::sqrt(s); }
};
struct SquaredSum {
    using Sum = UnitSquares;
    static float finish(float s) { return s; }
};
struct DotSum {
    using Sum = UnitProducts;
    static float finish(float s) { return s; }
};

template <typename D>
[[gnu::always_inline]] inline void panelsRow(const float *a8, int nf, const float *panels, int count,
                                             const float *ones8, float *out) {
    // Two panels at a time (their chains overlap), the last one alone when their number is odd.
    float lanes[2 * kLanes];
    const int npanels = (count + kLanes - 1) / kLanes;
    const std::size_t stride = static_cast<std::size_t>(kLanes) * static_cast<std::size_t>(nf);
    for (int p = 0; p < npanels; p += 2) {
        const float *panel = panels + static_cast<std::size_t>(p) * stride;
        if (p + 1 < npanels) {
            dist::lanes2<D>(a8, panel, panel + stride, ones8, nf, lanes, lanes + kLanes);
        } else {
            dist::lanes<D>(a8, panel, ones8, nf, lanes);
        }
        const int m = std::min(2 * kLanes, count - p * kLanes);
        std::memcpy(out + p * kLanes, lanes, sizeof(float) * static_cast<std::size_t>(m));
    }
}

// panelsRow over the live panels only, paired in order.
template <typename D>
[[gnu::always_inline]] inline void livePanelsRow(const float *a8, int nf, const float *panels, int npanels,
                                                 const int *live, const float *ones8, float *out) {
    const std::size_t stride = static_cast<std::size_t>(kLanes) * static_cast<std::size_t>(nf);
    int pending = -1; // a live panel waiting for a partner
    for (int p = 0; p < npanels; p++) {
        if (live[p] == 0) continue;
        if (pending < 0) {
            pending = p;
            continue;
        }
        dist::lanes2<D>(a8, panels + static_cast<std::size_t>(pending) * stride,
                        panels + static_cast<std::size_t>(p) * stride, ones8, nf,
                        out + static_cast<std::size_t>(pending) * kLanes, out + static_cast<std::size_t>(p) * kLanes);
        pending = -1;
    }
    if (pending >= 0) {
        dist::lanes<D>(a8, panels + static_cast<std::size_t>(pending) * stride, ones8, nf,
                       out + static_cast<std::size_t>(pending) * kLanes);
    }
}

// out[q] = the sum of (c[q]_j - x_j)^2 over j in feature order, in single precision: the value of
// vekSquaredFeatDistance(c[q], x, nf), for four vectors at once in four independent chains.
__attribute__((target_clones("avx2", "default"))) void squaredSums4(const float *x, const float *const c[4], int nf,
                                                                    float out[4]) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int j = 0; j < nf; j++) {
        const float d0 = c[0][j] - x[j], d1 = c[1][j] - x[j], d2 = c[2][j] - x[j], d3 = c[3][j] - x[j];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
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
        panelsRow<EuclideanSum>(a8, nf, panels, count, ones8, out);
        break;
    case Measure::Squared:
        panelsRow<SquaredSum>(a8, nf, panels, count, ones8, out);
        break;
    case Measure::Dot:
        panelsRow<DotSum>(a8, nf, panels, count, ones8, out);
        break;
    }
}

__attribute__((target_clones("avx2", "default"))) void toLivePanels(Measure m, const float *a, int nf,
                                                                    const float *panels, int npanels, const int *live,
                                                                    const float *ones8, float *a8, float *out) {
    dist::spread(a, nf, a8);
    switch (m) {
    case Measure::Euclidean:
        livePanelsRow<EuclideanSum>(a8, nf, panels, npanels, live, ones8, out);
        break;
    case Measure::Squared:
        livePanelsRow<SquaredSum>(a8, nf, panels, npanels, live, ones8, out);
        break;
    case Measure::Dot:
        livePanelsRow<DotSum>(a8, nf, panels, npanels, live, ones8, out);
        break;
    }
}

// The centroids that survive the screen (screen.hpp) are measured by the distance function
// itself, in centroid order, so that the result is the plain scan's bit for bit. A sample whose
// screen is not finite (huge or non-finite values) is scanned in full.
void nearestCentroids(Measure m, const float *X, const float *sqx, int n, int nf, const float *C, std::size_t ldc,
                      int k, int *nearest, float *best, bool hinted, const char *function) {
    // Survivors of the previous choice's bound beyond which the least bound is sought.
    constexpr int kFew = 8;
    const std::size_t kz = static_cast<std::size_t>(std::max(k, 1));
    Buffer<float> sqc(allocArray<float>(kz, function));
    for (int c = 0; c < k; c++) {
        const float *v = C + static_cast<std::size_t>(c) * ldc;
        float s = 0.0f;
        for (int j = 0; j < nf; j++) s += v[j] * v[j];
        sqc[c] = s;
    }
    const bool root = m == Measure::Euclidean;
    // The exact scan of sample s over centroids cand[0..count) (all of them when cand is null): the
    // measure's own sums (vekSquaredFeatDistance, and its float root for vekFeatDistance), four
    // centroids at a time so that their chains of additions overlap.
    const auto scan = [&](int s, const int *cand, int count) {
        const float *x = X + static_cast<std::size_t>(s) * static_cast<std::size_t>(nf);
        int bestc = -1;
        float bestd = FLT_MAX;
        for (int i = 0; i < count; i += 4) {
            const int four = std::min(4, count - i);
            const float *c4[4];
            int id[4];
            for (int q = 0; q < 4; q++) {
                id[q] = cand != nullptr ? cand[i + std::min(q, four - 1)] : i + std::min(q, four - 1);
                c4[q] = C + static_cast<std::size_t>(id[q]) * ldc;
            }
            float d4[4];
            squaredSums4(x, c4, nf, d4);
            for (int q = 0; q < four; q++) {
                const float d = root ? std::sqrt(d4[q]) : d4[q];
                if (d < bestd) {
                    bestc = id[q];
                    bestd = d;
                }
            }
        }
        nearest[s] = bestc < 0 ? 0 : bestc;
        if (best != nullptr) best[s] = bestd;
    };
    // With few features the exact scan costs about what the screen does: scan directly.
    if (nf <= screen::kPlainScanFeatures) {
        const int nt = threadsFor(static_cast<long long>(n) * k * std::max(nf, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int s = 0; s < n; s++) scan(s, nullptr, k);
        return;
    }
    const screen::Columns columns(sqc.get(), k, nf, function);
    // Blocks of samples on the OpenMP threads, each thread's products on its own thread.
    constexpr int kBlock = 256;
    const int nblocks = (n + kBlock - 1) / kBlock;
    const int nt = std::max(1, std::min(nblocks, threadsFor(static_cast<long long>(n) * k * std::max(nf, 1))));
    Buffer<float> G(allocArray<float>(static_cast<std::size_t>(nt) * kBlock * kz, function));
    Buffer<int> cands(allocArray<int>(static_cast<std::size_t>(nt) * kz, function));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int blk = 0; blk < nblocks; blk++) {
        const int b0 = blk * kBlock, rows = std::min(kBlock, n - b0);
        const float *Xb = X + static_cast<std::size_t>(b0) * static_cast<std::size_t>(nf);
        float *Gt = G.get() + static_cast<std::size_t>(omp_get_thread_num()) * kBlock * kz;
        int *cand = cands.get() + static_cast<std::size_t>(omp_get_thread_num()) * kz;
        screen::products(Xb, rows, nf, C, ldc, k, Gt, kz);
        for (int r = 0; r < rows; r++) {
            const int s = b0 + r;
            const screen::Row row(columns, sqx[s], 0, Gt + static_cast<std::size_t>(r) * kz, k);
            // The previous choice (when given) bounds the nearest from above: its survivors are
            // the few to measure as long as it is still near the nearest. A crowd of them, or no
            // previous choice, asks for the least bound of the row.
            const int previous = nearest[s];
            float least = 0.0f;
            int count = -1;
            if (hinted && previous >= 0 && previous < k) {
                least = row.upOf(previous);
                if (std::isfinite(least)) count = screen::survivors(row, least, 0, cand, nullptr, kFew);
            }
            if (count < 0) {
                least = screen::leastUp(row);
                if (!std::isfinite(least)) {
                    scan(s, nullptr, k);
                    continue;
                }
                count = screen::survivors(row, least, 0, cand, nullptr, k);
            }
            // A lone survivor is the nearest: without distances to return, it needs no sum (its
            // distance lies below least, far from the largest float the scan starts from).
            if (best == nullptr && count == 1 && least < 0x1p126f) {
                nearest[s] = cand[0];
                continue;
            }
            scan(s, cand, count);
        }
    }
}

} // namespace vek::detail
