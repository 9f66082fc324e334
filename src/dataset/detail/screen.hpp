// Squared Euclidean distances screened by one matrix product, for the searches that look for the
// nearest vectors of a set under a Euclidean distance function (nearest centroids, k nearest
// training samples, the nearest node of a graph).
//
// The product gives every squared distance as a = |x|^2 + |y|^2 - 2 x.y. Its rounding differs
// from that of any distance function's sum, so it never decides: it only bounds. With n features
// and S = |x|^2 + |y|^2, a lies within (n + 2) 2^-23 S of the real squared distance whatever the
// order in which the product adds its terms, and the float sum of squared differences of a
// distance function within (n + 3) 2^-23 S (a sum in double, within far less). The screen takes
// b = gamma S + floor with gamma = 4 (n + 8) 2^-23, at least twice the two bounds together, plus
// an absolute floor far above what products that underflow can lose, and gives
//   up = a + b, at least the function's value for the pair (before any root), and
//   lo = a - 2b, below it by at least 1.5 b.
// A vector whose lo exceeds the up of another is therefore farther by at least 1.5 b, a margin
// that no root taken in float or double can close: it is neither nearer nor tied. The vectors
// that survive are measured by the distance function itself, which decides.
//
// Squared norms that are not finite or exceed kLargestNorm leave a vector to the plain scan: its
// sums could overflow (and a feature that is not a number makes every comparison false). A bound
// that is not a number never rules a vector out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/detail/memory.hpp"

namespace vek::detail::screen {

// With this many features or fewer, the exact sums cost about what the screen does.
inline constexpr int kPlainScanFeatures = 8;

inline constexpr float kLargestNorm = 0x1p124f;

// Whether a vector of squared norm sq can take part in the screen (false for NaN and infinity).
inline bool screenable(float sq) { return sq <= kLargestNorm; }

// The factor of S in the bound, for n features.
inline float gammaFor(int nf) { return 4.0f * static_cast<float>(std::max(nf, 0) + 8) * 0x1p-23f; }

// The parts of the bounds that belong to the m vectors y_j, computed once per set of them:
// up[j] = (1 + gamma) |y_j|^2 + floor and lo[j] = (1 - 2 gamma) |y_j|^2 - 2 floor, so that with the
// products p_j = -2 x.y_j a row needs one addition per bound: up = (1 + gamma) |x|^2 + up[j] + p_j,
// lo = (1 - 2 gamma) |x|^2 + lo[j] + p_j (the order of these additions rounds within the bound's
// slack).
struct Columns {
    Buffer<float> up, lo;
    float gamma = 0.0f;
    Columns() = default;
    Columns(const float *sqy, int m, int nf, const char *function);
};

// One row of the screen: a vector x (squared norm sqx) against vectors [first, first + m) of a set
// (its Columns) with products p[j] = -2 x.y_(first + j) (products() with alpha -2).
struct Row {
    float up0, lo0; // the row's parts: (1 + gamma) |x|^2 and (1 - 2 gamma) |x|^2
    const float *up, *lo, *p;
    int m;
    Row(const Columns &c, float sqx, int first, const float *p_, int m_)
        : up0((1.0f + c.gamma) * sqx), lo0((1.0f - 2.0f * c.gamma) * sqx), up(c.up.get() + first),
          lo(c.lo.get() + first), p(p_), m(m_) {}
    float upOf(int j) const { return up0 + (up[j] + p[j]); }
    float loOf(int j) const { return lo0 + (lo[j] + p[j]); }
};

// The k smallest values offered so far, ascending in best[0..k); kth is the largest of them, +inf
// until k values (below infinity; NaN never counts) were offered.
struct Smallest {
    float *best;
    int k;
    int filled = 0;
    float kth = std::numeric_limits<float>::infinity();
    void offer(float x) {
        if (!(x < kth)) return;
        int pos = filled < k ? filled++ : k - 1;
        while (pos > 0 && best[pos - 1] > x) {
            best[pos] = best[pos - 1];
            pos--;
        }
        best[pos] = x;
        if (filled == k) kth = best[k - 1];
    }
};

// Offers the up bound of every vector of the row.
void offerUp(const Row &row, Smallest &s);

// The least up bound of the row (+inf for an empty row; NaN never counts), as offerUp to a list of
// one gives it, without a branch per group.
float leastUp(const Row &row);

// The indices j that the screen cannot rule out against t (lo > t is false), in increasing order,
// written as base + j into idx (and their lo into lo when not null) up to cap of them; returns
// their count, or -1 when there are more than cap.
int survivors(const Row &row, float t, int base, int *idx, float *lo, int cap);

// The indices j that the screen cannot rule out against t nor against reach[j] (lo > t and
// lo > reach[j] are not both true), in increasing order, written as j into idx; returns their count.
int reachable(const Row &row, float t, const float *reach, int *idx);

// Squared norms of the rows of a row-major rows x nf block, each summed in feature order in
// single precision (at least one element, so that an empty block still gives a buffer).
Buffer<float> squaredNorms(const float *X, int rows, int nf, const char *function);

// P (rows x m, leading dimension ldp) = -2 X Y^T for row-major blocks X (rows x nf) and Y (m x nf,
// leading dimension ldy), on the calling thread (a member of a parallel region).
void products(const float *X, int rows, int nf, const float *Y, std::size_t ldy, int m, float *P, std::size_t ldp);

} // namespace vek::detail::screen
