// Correlation of voxel values (m interleaved values per voxel, m = 1 for a scalar plane) with
// weights over an adjacency relation, row by row through the neighbour walk: on a row's interior
// span each displacement adds its weight times the shifted source row (contiguous, so the inner
// loop vectorises); border voxels take their in-domain neighbours one by one. Either way every
// voxel receives its terms in walk order, in single precision, as a loop over the voxel's
// neighbours would give them, so the result does not depend on which path a voxel takes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <omp.h>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/neighborhood.hpp"

namespace vek::detail {
namespace correlation {

// acc[j] += w * src[j] for j < n, compiled also for AVX2 and chosen once by the loader. No FMA:
// both versions round the product and the sum apart, as the border path does.
#define VEK_ROW_KERNEL __attribute__((target_clones("avx2", "default"))) static inline void
VEK_ROW_KERNEL addScaled(float *__restrict acc, const float *__restrict src, float w, std::int64_t n) {
    for (std::int64_t j = 0; j < n; j++) acc[j] += w * src[j];
}
VEK_ROW_KERNEL addScaled(float *__restrict acc, const int *__restrict src, float w, std::int64_t n) {
    for (std::int64_t j = 0; j < n; j++) acc[j] += w * static_cast<float>(src[j]);
}
VEK_ROW_KERNEL addScaled(float *__restrict acc, const unsigned short *__restrict src, float w, std::int64_t n) {
    for (std::int64_t j = 0; j < n; j++) acc[j] += w * static_cast<float>(src[j]);
}
// out[j] = acc[j] rounded half away from zero in double precision, saturated to the int range,
// NaN to 0 (roundHalfAwayToInt, written without branches so that it vectorises).
VEK_ROW_KERNEL roundHalfAway(const float *__restrict acc, int *__restrict out, std::int64_t n) {
    for (std::int64_t j = 0; j < n; j++) {
        const double v = acc[j];
        double d = v + std::copysign(0.5, v);
        d = d < -2147483648.0 ? -2147483648.0 : d;
        d = d > 2147483647.0 ? 2147483647.0 : d;
        d = v == v ? d : 0.0;
        out[j] = static_cast<int>(d);
    }
}
#undef VEK_ROW_KERNEL

// acc[j] = the sum over k < n, in k order from +0, of w[k] * (float)src[k][j], for j < len: the
// terms of addScaled over the n displacements, each product and sum rounded apart as there, but
// with blocks of acc held in registers while the displacements pass, instead of each
// displacement reading and writing the whole row of sums.
template <typename T>
[[gnu::always_inline]] inline void correlateSpanBody(float *__restrict acc, const T *const *src, const float *w, int n,
                                                     std::int64_t len) {
    typedef float V __attribute__((vector_size(64)));
    typedef int VI __attribute__((vector_size(64)));
    typedef unsigned short VS __attribute__((vector_size(32)));
    constexpr int kLanes = 16, kBlock = 8 * kLanes;
    const auto load = [](const T *p, V &v) {
        if constexpr (std::is_same_v<T, float>) {
            std::memcpy(&v, p, sizeof(v));
        } else if constexpr (std::is_same_v<T, int>) {
            VI u;
            std::memcpy(&u, p, sizeof(u));
            v = __builtin_convertvector(u, V);
        } else {
            VS u;
            std::memcpy(&u, p, sizeof(u));
            v = __builtin_convertvector(u, V);
        }
    };
    std::int64_t j = 0;
    // Eight independent sums per step, so that the additions of one displacement do not wait on
    // those of the previous one.
    for (; j + kBlock <= len; j += kBlock) {
        V a[8] = {};
        for (int k = 0; k < n; k++) {
            const T *s = src[k] + j;
            const float wk = w[k];
            for (int b = 0; b < 8; b++) {
                V v;
                load(s + b * kLanes, v);
                a[b] = a[b] + v * wk;
            }
        }
        std::memcpy(acc + j, a, sizeof(a));
    }
    for (; j + kLanes <= len; j += kLanes) {
        V a{};
        for (int k = 0; k < n; k++) {
            V v;
            load(src[k] + j, v);
            a = a + v * w[k];
        }
        std::memcpy(acc + j, &a, sizeof(V));
    }
    for (; j < len; j++) {
        float a = 0.0f;
        for (int k = 0; k < n; k++) a += w[k] * static_cast<float>(src[k][j]);
        acc[j] = a;
    }
}

// No contraction into fused multiply-adds: the product is rounded before the sum, as everywhere
// else the library correlates.
#define VEK_SPAN_KERNEL(T)                                                                                        \
    __attribute__((target("arch=x86-64-v4"), optimize("fp-contract=off"))) inline void correlateSpanAvx512(     \
        float *acc, const T *const *src, const float *w, int n, std::int64_t len) {                               \
        correlateSpanBody(acc, src, w, n, len);                                                                   \
    }                                                                                                             \
    __attribute__((target("avx2"), optimize("fp-contract=off"))) inline void correlateSpanAvx2(                  \
        float *acc, const T *const *src, const float *w, int n, std::int64_t len) {                               \
        correlateSpanBody(acc, src, w, n, len);                                                                   \
    }                                                                                                             \
    __attribute__((optimize("fp-contract=off"))) inline void correlateSpanPlain(                                  \
        float *acc, const T *const *src, const float *w, int n, std::int64_t len) {                               \
        correlateSpanBody(acc, src, w, n, len);                                                                   \
    }
VEK_SPAN_KERNEL(float)
VEK_SPAN_KERNEL(int)
VEK_SPAN_KERNEL(unsigned short)
#undef VEK_SPAN_KERNEL

template <typename T>
using CorrelateSpan = void (*)(float *, const T *const *, const float *, int, std::int64_t);

template <typename T>
CorrelateSpan<T> correlateSpanFor() {
    if (__builtin_cpu_supports("avx512f")) return correlateSpanAvx512;
    if (__builtin_cpu_supports("avx2")) return correlateSpanAvx2;
    return correlateSpanPlain;
}

} // namespace correlation

// For every row of nb's domain: acc, a scratch row of xsize * m floats, receives the weighted
// sums of the row's voxels (acc[x * m + b] for band b of voxel x), w indexed by the relation's
// displacement; then finish(base, y, z, acc) turns it into results, base being the index of the
// row's first voxel. Rows run in parallel; finish must write only the row's own voxels. nb walks
// the origin when the relation holds it (Origin::kVisit).
// Relations from this many displacements on, with finite weights, are correlated over a copy of
// the source padded with zeros: every voxel, the border ones included, then takes the interior
// path. The sums do not change: a missing neighbour's term w * 0 is a zero, and adding a zero
// leaves a sum as it is (a sum that starts from +0 never becomes -0 in round-to-nearest). The copy
// also converts the values to float once instead of once per displacement.
inline constexpr int kPaddedFrom = 64;

// The padded copy: m values per voxel of a (xs + px0 + px1) x (ys + py0 + py1) x (zs + pz0 + pz1)
// domain, the source at offset (px0, py0, pz0), zeros around it.
struct Padded {
    Buffer<float> values;
    int px0 = 0, py0 = 0, pz0 = 0, xp = 0, yp = 0, zp = 0;
};

template <typename T>
Padded paddedCopy(const Neighborhood &nb, const T *src, int m, const char *function) {
    const int xs = nb.xsize(), ys = nb.ysize(), zs = nb.zsize();
    int lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (int k = 0; k < nb.size(); k++) {
        const vekVoxel d = nb.displacement(nb.index(k));
        const int c[3] = {d.x, d.y, d.z};
        for (int a = 0; a < 3; a++) {
            lo[a] = std::max(lo[a], -c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    Padded P;
    P.px0 = lo[0];
    P.py0 = lo[1];
    P.pz0 = lo[2];
    P.xp = xs + lo[0] + hi[0];
    P.yp = ys + lo[1] + hi[1];
    P.zp = zs + lo[2] + hi[2];
    const std::int64_t rowLen = std::int64_t{P.xp} * m, rows = std::int64_t{P.yp} * P.zp;
    P.values.reset(allocUninitializedArray<float>(static_cast<std::size_t>(rowLen * rows), function));
    float *v = P.values.get();
    const int nt = threadsFor(rows * rowLen);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t r = 0; r < rows; r++) {
        float *row = v + r * rowLen;
        const int y = static_cast<int>(r % P.yp) - P.py0, z = static_cast<int>(r / P.yp) - P.pz0;
        if (y < 0 || y >= ys || z < 0 || z >= zs) {
            std::fill_n(row, rowLen, 0.0f);
            continue;
        }
        const T *from = src + (std::int64_t{z} * ys + y) * xs * m;
        std::fill_n(row, std::int64_t{P.px0} * m, 0.0f);
        for (std::int64_t j = 0; j < std::int64_t{xs} * m; j++) row[std::int64_t{P.px0} * m + j] = static_cast<float>(from[j]);
        std::fill_n(row + (std::int64_t{P.px0} + xs) * m, rowLen - (std::int64_t{P.px0} + xs) * m, 0.0f);
    }
    return P;
}

template <typename T, typename Finish>
void correlateRows(const Neighborhood &nb, const float *w, const T *src, int m, const char *function, Finish &&finish) {
    const int xs = nb.xsize();
    const std::int64_t rowLen = std::int64_t{xs} * m;
    bool finite = true;
    for (int k = 0; k < nb.size(); k++) finite = finite && std::isfinite(w[nb.index(k)]);
    if (finite && nb.size() >= kPaddedFrom) {
        const Padded P = paddedCopy(nb, src, m, function);
        const int n = nb.size();
        Buffer<float> wk(allocUninitializedArray<float>(static_cast<std::size_t>(n), function));
        Buffer<std::int64_t> shift(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(n), function));
        for (int k = 0; k < n; k++) {
            const vekVoxel d = nb.displacement(nb.index(k));
            wk[k] = w[nb.index(k)];
            shift[k] = ((std::int64_t{d.z} * P.yp + d.y) * P.xp + d.x) * m;
        }
        Buffer<float> rowsOf(allocUninitializedArray<float>(static_cast<std::size_t>(rowLen) * omp_get_max_threads(), function));
        Buffer<const float *> fromOf(
            allocUninitializedArray<const float *>(static_cast<std::size_t>(n) * omp_get_max_threads(), function));
        const correlation::CorrelateSpan<float> span = correlation::correlateSpanFor<float>();
        nb.forEachRow(true, [&](int base, int y, int z, int, int) {
            float *const acc = rowsOf.get() + rowLen * omp_get_thread_num();
            const float **from = fromOf.get() + std::int64_t{n} * omp_get_thread_num();
            const float *origin =
                P.values.get() + ((std::int64_t{z + P.pz0} * P.yp + y + P.py0) * P.xp + P.px0) * m;
            for (int k = 0; k < n; k++) from[k] = origin + shift[k];
            span(acc, from, wk.get(), n, rowLen);
            finish(base, y, z, static_cast<const float *>(acc));
        });
        return;
    }
    // One scratch row per thread, made once (a wide row of many bands would come from fresh pages
    // on every allocation).
    Buffer<float> scratch(allocUninitializedArray<float>(static_cast<std::size_t>(rowLen) * omp_get_max_threads(), function));
    // The weights in walk order, for the interior spans.
    const int n = nb.size();
    Buffer<float> wk(allocUninitializedArray<float>(static_cast<std::size_t>(n) + 1, function));
    for (int k = 0; k < n; k++) wk[k] = w[nb.index(k)];
    const correlation::CorrelateSpan<T> span = correlation::correlateSpanFor<T>();
    nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
        float *const acc = scratch.get() + rowLen * omp_get_thread_num();
        std::fill_n(acc, rowLen, 0.0f);
        if (x0 < x1) {
            // Rows of source values for each displacement; small relations from the stack.
            constexpr int kStack = 64;
            const T *onStack[kStack];
            Buffer<const T *> onHeap(n > kStack ? allocUninitializedArray<const T *>(static_cast<std::size_t>(n), function)
                                                : nullptr);
            const T **from = n > kStack ? onHeap.get() : onStack;
            for (int k = 0; k < n; k++) from[k] = src + (std::int64_t{base} + x0 + nb.offset(k)) * m;
            span(acc + std::int64_t{x0} * m, from, wk.get(), n, std::int64_t{x1 - x0} * m);
        }
        const auto border = [&](int x) {
            float *a = acc + std::int64_t{x} * m;
            nb.atBorder(base + x, x, y, z).forEach([&](int q, int i) {
                const T *v = src + std::int64_t{q} * m;
                for (int b = 0; b < m; b++) a[b] += w[i] * static_cast<float>(v[b]);
            });
        };
        for (int x = 0; x < x0; x++) border(x);
        for (int x = x1; x < xs; x++) border(x);
        finish(base, y, z, static_cast<const float *>(acc));
    });
}

} // namespace vek::detail
