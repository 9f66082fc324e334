// Rank filters over an adjacency relation: the value of rank c / 2 (ranks from 0, ascending) among
// the c in-domain neighbours of each voxel, the median of an odd count and the upper middle value
// of an even one.
//
// The value of a given rank does not depend on how it is found, so the interior of each row, where
// every voxel has all of its neighbours, goes through a comparator network applied to a chunk of
// voxels at once: value k of every voxel of the chunk sits in lane x of array k, and a comparator
// (a, b) puts the lane-wise minimum in array a and the maximum in array b, a loop that vectorises.
// The network is Batcher's odd-even merge sort, cut down to the comparators that the chosen rank
// depends on. Border voxels, and relations too large for a network, gather their values and select.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/detail/memory.hpp"
#include "image/detail/neighborhood.hpp"

namespace vek::detail {
namespace rank {

#define VEK_ROW_KERNEL __attribute__((target_clones("avx2", "default"))) static inline void
VEK_ROW_KERNEL sortPairs(int *__restrict a, int *__restrict b, int n) {
    for (int x = 0; x < n; x++) {
        const int lo = a[x] < b[x] ? a[x] : b[x], hi = a[x] < b[x] ? b[x] : a[x];
        a[x] = lo;
        b[x] = hi;
    }
}
VEK_ROW_KERNEL sortPairs(float *__restrict a, float *__restrict b, int n) {
    for (int x = 0; x < n; x++) {
        const float lo = a[x] < b[x] ? a[x] : b[x], hi = a[x] < b[x] ? b[x] : a[x];
        a[x] = lo;
        b[x] = hi;
    }
}
#undef VEK_ROW_KERNEL

// Relations up to this many displacements use a network on the interior.
inline constexpr int kMaxNetworkSize = 64;

// The comparators that leave the value of rank k of n values in position k.
class Network {
  public:
    Network(int n, int k, const char *function) {
        int N = 1;
        while (N < n) N <<= 1;
        // Batcher's merge sort of N values has fewer than N log2(N)^2 / 2 comparators.
        int lg = 0;
        while ((1 << lg) < N) lg++;
        const std::size_t room = static_cast<std::size_t>(N) * static_cast<std::size_t>(lg * lg + 1) / 2 + 1;
        a_.reset(allocArray<int>(room, function));
        b_.reset(allocArray<int>(room, function));
        int count = 0;
        for (int p = 1; p < N; p <<= 1) {
            for (int d = p; d >= 1; d >>= 1) {
                for (int j = d % p; j + d < N; j += 2 * d) {
                    for (int i = 0; i < d && i + j + d < N; i++) {
                        const int lo = i + j, hi = i + j + d;
                        // Values beyond n are +infinity: a comparator that touches one moves nothing.
                        if (lo / (2 * p) == hi / (2 * p) && hi < n) {
                            a_[count] = lo;
                            b_[count] = hi;
                            count++;
                        }
                    }
                }
            }
        }
        // Backwards from position k, keep the comparators whose outputs reach it.
        Buffer<bool> live(allocArray<bool>(static_cast<std::size_t>(n > 0 ? n : 1), function));
        if (n > 0) live[k] = true;
        int kept = count;
        for (int c = count - 1; c >= 0; c--) {
            if (live[a_[c]] || live[b_[c]]) {
                live[a_[c]] = live[b_[c]] = true;
                kept--;
                a_[kept] = a_[c];
                b_[kept] = b_[c];
            }
        }
        first_ = kept;
        end_ = count;
    }

    // Puts the value of rank k in row k, over n lanes of the rows.
    template <typename T>
    void apply(T *const *rows, int lanes) const {
        for (int c = first_; c < end_; c++) sortPairs(rows[a_[c]], rows[b_[c]], lanes);
    }

    int size() const { return end_ - first_; }

  private:
    Buffer<int> a_, b_;
    int first_ = 0, end_ = 0;
};

// Voxels handled together on a row's interior: the network's rows stay in the first-level cache.
inline constexpr int kChunk = 64;

} // namespace rank

// Band b of the m interleaved values per voxel of src, the value of rank c / 2 among each voxel's
// c in-domain neighbours into out[p] (stride m as well: band b of voxel p at out[p * m + b]). A
// voxel with no in-domain neighbour is handed to empty(p) instead. Rows run in parallel.
template <typename T, typename Empty>
void rankFilterBand(const Neighborhood &nb, const T *src, T *out, int m, int b, const char *function, Empty &&empty) {
    const int n = nb.size(), xs = nb.xsize();
    const bool network = n > 0 && n <= rank::kMaxNetworkSize;
    const rank::Network net(network ? n : 0, n / 2, function);
    nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
        Buffer<T> scratch(allocUninitializedArray<T>(static_cast<std::size_t>(network ? n * rank::kChunk : n) + 1, function));
        const auto select = [&](int p, const auto &around) {
            int c = 0;
            T *v = scratch.get();
            around.forEach([&](int q) { v[c++] = src[std::int64_t{q} * m + b]; });
            if (c == 0) {
                empty(p);
                return;
            }
            std::nth_element(v, v + c / 2, v + c);
            out[std::int64_t{p} * m + b] = v[c / 2];
        };
        for (int x = 0; x < x0; x++) select(base + x, nb.atBorder(base + x, x, y, z));
        if (network) {
            T *rows[rank::kMaxNetworkSize];
            for (int k = 0; k < n; k++) rows[k] = scratch.get() + k * rank::kChunk;
            for (int s = x0; s < x1; s += rank::kChunk) {
                const int lanes = std::min(rank::kChunk, x1 - s);
                for (int k = 0; k < n; k++) {
                    const T *from = src + (std::int64_t{base} + s + nb.offset(k)) * m + b;
                    T *to = rows[k];
                    for (int x = 0; x < lanes; x++) to[x] = from[std::int64_t{x} * m];
                }
                net.apply(rows, lanes);
                const T *mid = rows[n / 2];
                for (int x = 0; x < lanes; x++) out[(std::int64_t{base} + s + x) * m + b] = mid[x];
            }
        } else if (n == 0) {
            // No displacement lands in the domain: the interior is as empty as the border.
            for (int x = x0; x < x1; x++) empty(base + x);
        } else {
            for (int x = x0; x < x1; x++) {
                T *v = scratch.get();
                for (int k = 0; k < n; k++) v[k] = src[(std::int64_t{base} + x + nb.offset(k)) * m + b];
                std::nth_element(v, v + n / 2, v + n);
                out[(std::int64_t{base} + x) * m + b] = v[n / 2];
            }
        }
        for (int x = std::max(x0, x1); x < xs; x++) select(base + x, nb.atBorder(base + x, x, y, z));
    });
}

} // namespace vek::detail
