#include "dataset/detail/screen.hpp"

#include <bit>
#include <cstring>

#include "core/detail/blas.hpp"
#include "core/detail/omp.hpp"

namespace vek::detail::screen {

namespace {

// Far above what the sums of products that underflow can lose (a few times nf 2^-149), far below
// any squared distance worth screening.
constexpr float kFloor = 0x1p-100f;

using Lanes8 = float __attribute__((vector_size(32)));
using Ints8 = int __attribute__((vector_size(32)));

// Vectors pass by reference only: by value they would change the calling convention with AVX.
inline void splat(Lanes8 &out, float v) { out = Lanes8{v, v, v, v, v, v, v, v}; }

inline void load(Lanes8 &out, const float *p) { std::memcpy(&out, p, sizeof out); }

// The lanes of a comparison's mask as the bits of an integer, lane l at bit l: the sign bits of
// its two halves (one instruction each).
inline unsigned bitsOf(const Ints8 &m) {
    using Half = float __attribute__((vector_size(16)));
    Half low, high;
    std::memcpy(&low, &m, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char *>(&m) + sizeof low, sizeof high);
    return static_cast<unsigned>(__builtin_ia32_movmskps(low)) |
           static_cast<unsigned>(__builtin_ia32_movmskps(high)) << 4;
}

inline bool anyLane(const Ints8 &m) { return bitsOf(m) != 0; }

// Bounds go in groups of kGroup, whose masks are folded together before one test.
constexpr int kGroup = 32;

} // namespace

Columns::Columns(const float *sqy, int m, int nf, const char *function)
    : up(allocUninitializedArray<float>(static_cast<std::size_t>(std::max(m, 1)), function)),
      lo(allocUninitializedArray<float>(static_cast<std::size_t>(std::max(m, 1)), function)), gamma(gammaFor(nf)) {
    for (int j = 0; j < m; j++) {
        up[j] = (1.0f + gamma) * sqy[j] + kFloor;
        lo[j] = (1.0f - 2.0f * gamma) * sqy[j] - 2.0f * kFloor;
    }
}

// A group of bounds is compared with the current k-th smallest at once; only a group that holds a
// smaller one is offered value by value (a few groups per row, once the list is full).
__attribute__((target_clones("avx2", "default"))) void offerUp(const Row &row, Smallest &s) {
    Lanes8 up0, kth, up, p;
    splat(up0, row.up0);
    splat(kth, s.kth);
    int j = 0;
    for (; j + kGroup <= row.m; j += kGroup) {
        Ints8 hit = {};
        for (int v = 0; v < kGroup; v += 8) {
            load(up, row.up + j + v);
            load(p, row.p + j + v);
            hit |= up0 + (up + p) < kth;
        }
        if (!anyLane(hit)) continue;
        for (int l = 0; l < kGroup; l++) s.offer(row.upOf(j + l));
        splat(kth, s.kth);
    }
    for (; j < row.m; j++) s.offer(row.upOf(j));
}

// The minimum over eight partial minima vectorises and gives the same value (a minimum does not
// round); a comparison that is false keeps the old minimum, so NaN never enters.
__attribute__((target_clones("avx2", "default"))) float leastUp(const Row &row) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    Lanes8 up0, least, up, p;
    splat(up0, row.up0);
    splat(least, kInf);
    int j = 0;
    for (; j + 8 <= row.m; j += 8) {
        load(up, row.up + j);
        load(p, row.p + j);
        const Lanes8 u = up0 + (up + p);
        least = u < least ? u : least;
    }
    float out = kInf;
    for (int l = 0; l < 8; l++) out = least[l] < out ? least[l] : out;
    for (; j < row.m; j++) {
        const float u = row.upOf(j);
        out = u < out ? u : out;
    }
    return out;
}

__attribute__((target_clones("avx2", "default"))) int survivors(const Row &row, float t, int base, int *idx,
                                                                float *lo, int cap) {
    Lanes8 lo0, tv, l8, p;
    splat(lo0, row.lo0);
    splat(tv, t);
    int count = 0;
    const auto keep = [&](int j) {
        const float l = row.loOf(j);
        if (l > t) return true;
        if (count == cap) return false;
        idx[count] = base + j;
        if (lo != nullptr) lo[count] = l;
        count++;
        return true;
    };
    int j = 0;
    for (; j + kGroup <= row.m; j += kGroup) {
        // Every lane ruled out: the common case, one test for the group; otherwise only the
        // vectors with a lane left are looked at lane by lane.
        Ints8 hits[kGroup / 8], hit = {};
        for (int v = 0; v < kGroup / 8; v++) {
            load(l8, row.lo + j + 8 * v);
            load(p, row.p + j + 8 * v);
            hits[v] = ~(lo0 + (l8 + p) > tv);
            hit |= hits[v];
        }
        if (!anyLane(hit)) continue;
        for (int v = 0; v < kGroup / 8; v++) {
            for (unsigned bits = bitsOf(hits[v]); bits != 0; bits &= bits - 1) {
                if (!keep(j + 8 * v + std::countr_zero(bits))) return -1;
            }
        }
    }
    for (; j < row.m; j++) {
        if (!keep(j)) return -1;
    }
    return count;
}

__attribute__((target_clones("avx2", "default"))) int reachable(const Row &row, float t, const float *reach,
                                                                int *idx) {
    Lanes8 lo0, tv, l8, p, r8;
    splat(lo0, row.lo0);
    splat(tv, t);
    int count = 0;
    int j = 0;
    const auto keep = [&](int i) {
        const float l = row.loOf(i);
        if (!(l > t && l > reach[i])) idx[count++] = i;
    };
    for (; j + kGroup <= row.m; j += kGroup) {
        Ints8 hits[kGroup / 8], hit = {};
        for (int v = 0; v < kGroup / 8; v++) {
            load(l8, row.lo + j + 8 * v);
            load(p, row.p + j + 8 * v);
            load(r8, reach + j + 8 * v);
            const Lanes8 l = lo0 + (l8 + p);
            hits[v] = ~((l > tv) & (l > r8));
            hit |= hits[v];
        }
        if (!anyLane(hit)) continue;
        for (int v = 0; v < kGroup / 8; v++) {
            for (unsigned bits = bitsOf(hits[v]); bits != 0; bits &= bits - 1) keep(j + 8 * v + std::countr_zero(bits));
        }
    }
    for (; j < row.m; j++) keep(j);
    return count;
}

Buffer<float> squaredNorms(const float *X, int rows, int nf, const char *function) {
    Buffer<float> out(allocArray<float>(static_cast<std::size_t>(std::max(rows, 1)), function));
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

void products(const float *X, int rows, int nf, const float *Y, std::size_t ldy, int m, float *P, std::size_t ldp) {
    sgemm(false, true, rows, m, nf, -2.0f, X, nf, Y, static_cast<int>(ldy), 0.0f, P, static_cast<int>(ldp));
}

} // namespace vek::detail::screen
