// The numbered distance functions as sums of per-feature terms plus a final step, written once and
// used both by the exported functions (one pair at a time) and by the table kernels, which run
// many pairs side by side in vector lanes. Each lane performs exactly the operations of the scalar
// function in the same order, so a table entry equals the function's value bit for bit: tables
// vectorise across pairs, never inside one sum (which would reassociate it). Sums whose terms need
// library calls per lane (powers, roots in double, quotients in double) go pair by pair.
#pragma once

#include <cmath>
#include <cstring>

namespace vek::detail::dist {

// A sum: `add` adds the term of one feature (a from the first vector, b from the second, w its
// weight when kWeighted), kReverse runs from the last feature to the first.

// Sums that are plain arithmetic also take vectors of lanes (kVector).
struct WeightedSquares { // sum alpha_i (a_i - b_i)^2
    static constexpr bool kWeighted = true, kReverse = false, kVector = true;
    template <typename T>
    static void add(T &acc, const T &a, const T &b, const T &w) {
        const T d = a - b;
        acc = acc + w * (d * d);
    }
};

struct WeightedPowers { // sum |a_i - b_i|^alpha_i
    static constexpr bool kWeighted = true, kReverse = false, kVector = false;
    static void add(float &acc, float a, float b, float w) { acc = acc + std::pow(std::fabs(a - b), w); }
};

struct WeightedProducts { // sum alpha_i a_i b_i
    static constexpr bool kWeighted = true, kReverse = false, kVector = true;
    template <typename T>
    static void add(T &acc, const T &a, const T &b, const T &w) {
        acc = acc + w * a * b;
    }
};

struct ChiSquares { // sum (a_i - b_i)^2 / (a_i + b_i + 1e-7), the denominator and quotient in double
    static constexpr bool kWeighted = false, kReverse = false, kVector = false;
    static void add(float &acc, float a, float b, float) {
        const float d = a - b;
        const float square = d * d;
        const double denominator = static_cast<double>(a) + static_cast<double>(b) + 1e-7;
        acc = static_cast<float>(static_cast<double>(acc) + static_cast<double>(square) / denominator);
    }
};

struct HellingerSquares { // sum (sqrt a_i - sqrt b_i)^2, roots in double, last feature first
    static constexpr bool kWeighted = false, kReverse = true, kVector = false;
    static void add(float &acc, float a, float b, float) {
        const float d = static_cast<float>(std::sqrt(static_cast<double>(a)) - std::sqrt(static_cast<double>(b)));
        acc = acc + d * d;
    }
};

struct RootProducts { // sum sqrt(a_i b_i), last feature first
    static constexpr bool kWeighted = false, kReverse = true, kVector = false;
    static void add(float &acc, float a, float b, float) { acc = acc + std::sqrt(a * b); }
};

// A distance: its sum and the step from the sum to the value.
struct D1 {
    using Sum = WeightedSquares;
    static float finish(float s) { return std::sqrt(s); }
};
struct D2 {
    using Sum = WeightedSquares;
    static float finish(float s) { return static_cast<float>(std::log(static_cast<double>(std::sqrt(s)) + 1.0) * 4095.0); }
};
struct D3 {
    using Sum = WeightedPowers;
    static float finish(float s) { return s; }
};
struct D4 {
    using Sum = WeightedPowers;
    static float finish(float s) { return static_cast<float>(std::log(static_cast<double>(s) + 1.0) * 4095.0); }
};
struct D5 {
    using Sum = WeightedSquares;
    static float finish(float s) { return static_cast<float>(1.0 - std::exp(-static_cast<double>(std::sqrt(s)) / 20.0)); }
};
struct D6 {
    using Sum = WeightedProducts;
    static float finish(float s) { return static_cast<float>(0.5 - 0.5 * static_cast<double>(s)); }
};
struct D10 {
    using Sum = ChiSquares;
    static float finish(float s) { return s; }
};
struct D11 {
    using Sum = HellingerSquares;
    static float finish(float s) { return static_cast<float>(0.707106781 * std::sqrt(static_cast<double>(s))); }
};
struct D12 {
    using Sum = RootProducts;
    static float finish(float s) { return s; }
};

// One pair.
template <typename D>
inline float pair(const float *f1, const float *f2, const float *alpha, int n) {
    using S = typename D::Sum;
    float acc = 0.0f;
    if constexpr (S::kReverse) {
        for (int i = n - 1; i >= 0; i--) S::add(acc, f1[i], f2[i], S::kWeighted ? alpha[i] : 0.0f);
    } else {
        for (int i = 0; i < n; i++) S::add(acc, f1[i], f2[i], S::kWeighted ? alpha[i] : 0.0f);
    }
    return D::finish(acc);
}

// Columns handled side by side: a panel holds kLanes vectors of the second set feature-major
// (feature k of lane l at panel[k * kLanes + l]), in vectors of eight lanes: four per feature, so
// that four independent sums are in flight.
inline constexpr int kLanes = 32;
using Lanes8 = float __attribute__((vector_size(32)));

// Eight copies of each of n values, so that the kernel reads a whole vector per feature.
inline void spread(const float *v, int n, float *out) {
    for (int k = 0; k < n; k++) {
        for (int l = 0; l < 8; l++) out[8 * k + l] = v[k];
    }
}

// out[l] = distance(a, lane l of the panel) for the kLanes lanes; n features, a and alpha each
// given spread. Each lane adds the terms of its own pair in feature order, as the scalar function
// does. With kPanelFirst the lanes are the first argument, distance(lane l, a): the terms of some
// sums (products) round differently with their arguments swapped.
template <typename D, bool kPanelFirst = false>
[[gnu::always_inline]] inline void lanes(const float *a8, const float *panel, const float *alpha8, int n, float *out) {
    using S = typename D::Sum;
    static_assert(S::kVector && !S::kReverse);
    constexpr int kVectors = kLanes / 8;
    Lanes8 acc[kVectors] = {};
    for (int k = 0; k < n; k++) {
        Lanes8 x, w, b;
        std::memcpy(&x, a8 + 8 * k, sizeof x);
        std::memcpy(&w, alpha8 + 8 * k, sizeof w);
        const float *p = panel + static_cast<long>(k) * kLanes;
        for (int v = 0; v < kVectors; v++) {
            std::memcpy(&b, p + 8 * v, sizeof b);
            if constexpr (kPanelFirst) {
                S::add(acc[v], b, x, w);
            } else {
                S::add(acc[v], x, b, w);
            }
        }
    }
    float sums[kLanes];
    std::memcpy(sums, acc, sizeof sums);
    for (int l = 0; l < kLanes; l++) out[l] = D::finish(sums[l]);
}

// lanes() over two panels at once: out0 from panel0, out1 from panel1. Each lane keeps its own
// chain of additions, so the values are those of two calls of lanes(), bit for bit; the two
// panels' eight independent chains keep the vector units busy where one panel's four wait on
// the latency of the additions.
template <typename D, bool kPanelFirst = false>
[[gnu::always_inline]] inline void lanes2(const float *a8, const float *panel0, const float *panel1,
                                          const float *alpha8, int n, float *out0, float *out1) {
    using S = typename D::Sum;
    static_assert(S::kVector && !S::kReverse);
    constexpr int kVectors = kLanes / 8;
    Lanes8 acc0[kVectors] = {}, acc1[kVectors] = {};
    for (int k = 0; k < n; k++) {
        Lanes8 x, w, b0, b1;
        std::memcpy(&x, a8 + 8 * k, sizeof x);
        std::memcpy(&w, alpha8 + 8 * k, sizeof w);
        const float *p0 = panel0 + static_cast<long>(k) * kLanes, *p1 = panel1 + static_cast<long>(k) * kLanes;
        for (int v = 0; v < kVectors; v++) {
            std::memcpy(&b0, p0 + 8 * v, sizeof b0);
            std::memcpy(&b1, p1 + 8 * v, sizeof b1);
            if constexpr (kPanelFirst) {
                S::add(acc0[v], b0, x, w);
                S::add(acc1[v], b1, x, w);
            } else {
                S::add(acc0[v], x, b0, w);
                S::add(acc1[v], x, b1, w);
            }
        }
    }
    float sums[2][kLanes];
    std::memcpy(sums[0], acc0, sizeof sums[0]);
    std::memcpy(sums[1], acc1, sizeof sums[1]);
    for (int l = 0; l < kLanes; l++) out0[l] = D::finish(sums[0][l]);
    for (int l = 0; l < kLanes; l++) out1[l] = D::finish(sums[1][l]);
}

} // namespace vek::detail::dist
