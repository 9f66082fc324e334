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
// Square boxes of radius 1 and 2 over a plane share work between neighbouring voxels instead (rows
// sorted once across x, two rows ranked together; see rank::BoxNetwork).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/boxshape.hpp"
#include "image/detail/neighborhood.hpp"

namespace vek::detail {
namespace rank {

#define VEK_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) static inline void
VEK_ROW_KERNEL sortPairs(std::uint8_t *__restrict a, std::uint8_t *__restrict b, int n) {
    for (int x = 0; x < n; x++) {
        const std::uint8_t lo = a[x] < b[x] ? a[x] : b[x], hi = a[x] < b[x] ? b[x] : a[x];
        a[x] = lo;
        b[x] = hi;
    }
}
VEK_ROW_KERNEL sortPairs(std::uint16_t *__restrict a, std::uint16_t *__restrict b, int n) {
    for (int x = 0; x < n; x++) {
        const std::uint16_t lo = a[x] < b[x] ? a[x] : b[x], hi = a[x] < b[x] ? b[x] : a[x];
        a[x] = lo;
        b[x] = hi;
    }
}
#undef VEK_ROW_KERNEL
#define VEK_ROW_KERNEL __attribute__((target_clones("avx2", "default"))) static inline void
VEK_ROW_KERNEL sortPairs(int *__restrict a, int *__restrict b, int n) {
    for (int x = 0; x < n; x++) {
        const int lo = a[x] < b[x] ? a[x] : b[x], hi = a[x] < b[x] ? b[x] : a[x];
        a[x] = lo;
        b[x] = hi;
    }
}
VEK_ROW_KERNEL sortPairs(std::uint32_t *__restrict a, std::uint32_t *__restrict b, int n) {
    for (int x = 0; x < n; x++) {
        const std::uint32_t lo = a[x] < b[x] ? a[x] : b[x], hi = a[x] < b[x] ? b[x] : a[x];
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

// Fills a and b with the comparators of Batcher's odd-even merge sort of n values (n padded to a
// power of two, comparators that touch the padding left out), then keeps, moved to the end in
// order, those whose outputs reach position k; `live` has room for n flags. Returns the index of
// the first kept comparator and sets `count` to one past the last. Shared by the networks built at
// run time and those built at compile time for the common relation sizes.
template <typename Slots, typename Flags>
constexpr int buildNetwork(int n, int k, Slots &a, Slots &b, Flags &live, int &count) {
    int N = 1;
    while (N < n) N <<= 1;
    count = 0;
    for (int p = 1; p < N; p <<= 1) {
        for (int d = p; d >= 1; d >>= 1) {
            for (int j = d % p; j + d < N; j += 2 * d) {
                for (int i = 0; i < d && i + j + d < N; i++) {
                    const int lo = i + j, hi = i + j + d;
                    // Values beyond n are +infinity: a comparator that touches one moves nothing.
                    if (lo / (2 * p) == hi / (2 * p) && hi < n) {
                        a[count] = lo;
                        b[count] = hi;
                        count++;
                    }
                }
            }
        }
    }
    // Backwards from position k, keep the comparators whose outputs reach it.
    for (int i = 0; i < n; i++) live[i] = false;
    if (n > 0) live[k] = true;
    int kept = count;
    for (int c = count - 1; c >= 0; c--) {
        if (live[a[c]] || live[b[c]]) {
            live[a[c]] = live[b[c]] = true;
            kept--;
            a[kept] = a[c];
            b[kept] = b[c];
        }
    }
    return kept;
}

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
        Buffer<bool> live(allocArray<bool>(static_cast<std::size_t>(n > 0 ? n : 1), function));
        first_ = buildNetwork(n, k, a_, b_, live, end_);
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

// ---- Narrow lanes: integer planes whose values span at most 255 (or 65535) above their minimum
// are ranked as 8-bit (16-bit) offsets from it, four (two) times as many voxels per instruction;
// only the order of the values matters, so the rank is the same.

typedef std::uint8_t Lanes8 __attribute__((vector_size(64)));
typedef std::uint16_t Lanes16 __attribute__((vector_size(64)));
typedef std::uint32_t Lanes32 __attribute__((vector_size(64)));
template <typename L>
using LanesOf = std::conditional_t<sizeof(L) == 1, Lanes8, std::conditional_t<sizeof(L) == 2, Lanes16, Lanes32>>;

// The value lo + v of a lane v, added without overflow: 32-bit lanes span the whole int range.
template <typename L>
[[gnu::always_inline]] inline int widenLane(L v, int lo) {
    return static_cast<int>(static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(lo));
}

// The least and largest src[p], p < n, folded into lo and hi.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) static inline void
extremes(const int *__restrict src, std::int64_t n, int &lo, int &hi) {
    int a = lo, b = hi;
    for (std::int64_t p = 0; p < n; p++) {
        a = src[p] < a ? src[p] : a;
        b = src[p] > b ? src[p] : b;
    }
    lo = a;
    hi = b;
}

// dst[x] = src[x] - lo cut to the lane width, for x < n; returns the bits of all the differences,
// which fit the lanes when none is set above their width.
#define VEK_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) static inline unsigned
VEK_ROW_KERNEL narrowRow(const int *__restrict src, std::uint8_t *__restrict dst, int n, int lo) {
    unsigned spill = 0;
    for (int x = 0; x < n; x++) {
        const unsigned v = static_cast<unsigned>(src[x]) - static_cast<unsigned>(lo);
        spill |= v;
        dst[x] = static_cast<std::uint8_t>(v);
    }
    return spill;
}
VEK_ROW_KERNEL narrowRow(const int *__restrict src, std::uint16_t *__restrict dst, int n, int lo) {
    unsigned spill = 0;
    for (int x = 0; x < n; x++) {
        const unsigned v = static_cast<unsigned>(src[x]) - static_cast<unsigned>(lo);
        spill |= v;
        dst[x] = static_cast<std::uint16_t>(v);
    }
    return spill;
}
VEK_ROW_KERNEL narrowRow(const int *__restrict src, std::uint32_t *__restrict dst, int n, int lo) {
    for (int x = 0; x < n; x++) dst[x] = static_cast<std::uint32_t>(src[x]) - static_cast<std::uint32_t>(lo);
    return 0;
}
#undef VEK_ROW_KERNEL

// Voxels per chunk of the networks built at run time on narrow lanes, and voxels near the ends of
// rows ranked together.
inline constexpr int kNarrowChunk = 256;
inline constexpr int kBatch = 64;

// The network of n values for rank n / 2, built at compile time for the relation sizes that
// filters use most (the 4- and 6-neighbourhoods, 3 x 3, the disc of radius 2, 3 x 3 x 3, 5 x 5
// and the like): applied to whole vectors of lanes, its values stay in registers.
template <int N>
struct FixedNetwork {
    static_assert(N >= 1 && N <= 32);
    struct Table {
        std::array<int, 256> a{}, b{};
        int first = 0, end = 0;
    };
    static constexpr Table make() {
        Table t;
        std::array<bool, N> live{};
        t.first = buildNetwork(N, N / 2, t.a, t.b, live, t.end);
        return t;
    }
    static constexpr Table table = make();
    static constexpr int size = table.end - table.first;
};

template <int A, int B, typename V>
[[gnu::always_inline]] inline void exchange(V *v) {
    const V lo = v[A] < v[B] ? v[A] : v[B];
    v[B] = v[A] < v[B] ? v[B] : v[A];
    v[A] = lo;
}

template <int N, typename V, std::size_t... I>
[[gnu::always_inline]] inline void applyFixed(V *v, std::index_sequence<I...>) {
    constexpr const auto &t = FixedNetwork<N>::table;
    (exchange<t.a[t.first + I], t.b[t.first + I]>(v), ...);
}

template <typename L, std::size_t... K>
[[gnu::always_inline]] inline void loadLanes(LanesOf<L> *v, const L *const *rows, int s, std::index_sequence<K...>) {
    (std::memcpy(&v[K], rows[K] + s, sizeof(LanesOf<L>)), ...);
}

// out[x] = lo + the value of rank N / 2 among rows[k][x], k < N, for x < len.
template <typename L, int N>
[[gnu::always_inline]] inline void fixedRankBody(const L *const *rows, int len, int *out, int lo) {
    using V = LanesOf<L>;
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(L));
    int s = 0;
    for (; s + W <= len; s += W) {
        V v[N];
        loadLanes(v, rows, s, std::make_index_sequence<N>{});
        applyFixed<N>(v, std::make_index_sequence<FixedNetwork<N>::size>{});
        for (int x = 0; x < W; x++) out[s + x] = widenLane(v[N / 2][x], lo);
    }
    if (s < len) {
        const int rest = len - s;
        L tail[N][W];
        const L *from[N];
        for (int k = 0; k < N; k++) {
            std::fill_n(tail[k], W, L{0});
            std::memcpy(tail[k], rows[k] + s, static_cast<std::size_t>(rest) * sizeof(L));
            from[k] = tail[k];
        }
        V v[N];
        loadLanes(v, from, 0, std::make_index_sequence<N>{});
        applyFixed<N>(v, std::make_index_sequence<FixedNetwork<N>::size>{});
        for (int x = 0; x < rest; x++) out[s + x] = widenLane(v[N / 2][x], lo);
    }
}

template <typename L, int N>
__attribute__((target("arch=x86-64-v4"))) void fixedRankAvx512(const L *const *rows, int len, int *out, int lo) {
    fixedRankBody<L, N>(rows, len, out, lo);
}
template <typename L, int N>
__attribute__((target("avx2"))) void fixedRankAvx2(const L *const *rows, int len, int *out, int lo) {
    fixedRankBody<L, N>(rows, len, out, lo);
}
template <typename L, int N>
void fixedRankPlain(const L *const *rows, int len, int *out, int lo) {
    fixedRankBody<L, N>(rows, len, out, lo);
}

template <typename L>
using FixedRank = void (*)(const L *const *, int, int *, int);

template <typename L, int N>
FixedRank<L> fixedRankOf() {
    if (__builtin_cpu_supports("avx512bw")) return fixedRankAvx512<L, N>;
    if (__builtin_cpu_supports("avx2")) return fixedRankAvx2<L, N>;
    return fixedRankPlain<L, N>;
}

// The compile-time network's kernel for n values, or null when n has none.
template <typename L>
FixedRank<L> fixedRankFor(int n) {
    switch (n) {
    case 5: return fixedRankOf<L, 5>();
    case 7: return fixedRankOf<L, 7>();
    case 9: return fixedRankOf<L, 9>();
    case 13: return fixedRankOf<L, 13>();
    case 21: return fixedRankOf<L, 21>();
    case 25: return fixedRankOf<L, 25>();
    case 27: return fixedRankOf<L, 27>();
    default: return nullptr;
    }
}

// ---- Square boxes: the (2R + 1) x (2R + 1) box of a plane, R = 1 or 2, shares its work between
// neighbouring voxels. Each row is sorted once across x (the K = 2R + 1 values around every
// voxel, rank i of them in the row's i-th sorted array), so that a voxel's K x K values are K
// sorted lists, one per row of its box. Two voxels above one another share K - 1 of those lists:
// their merge is computed once, and each voxel merges it with its own last list, the rank K * K / 2
// being the only output kept (the compiler leaves out every comparator it does not reach). Two
// rows at a time this takes about half the comparators of the network over K * K values.

// Comparators (a[c], b[c]) that leave the least of two values on wire a[c] and the larger on b[c].
struct Comparators {
    std::array<int, 512> a{}, b{};
    int count = 0;
    constexpr void add(int lo, int hi) {
        a[count] = lo;
        b[count] = hi;
        count++;
    }
};

// Batcher's odd-even merge of the sorted wires x[0..m) and y[0..n): appends its comparators to c
// and writes the wires of the merged order to out.
constexpr void mergeWires(const int *x, int m, const int *y, int n, int *out, Comparators &c) {
    if (m == 0 || n == 0) {
        for (int i = 0; i < m; i++) out[i] = x[i];
        for (int i = 0; i < n; i++) out[m + i] = y[i];
        return;
    }
    if (m == 1 && n == 1) {
        c.add(x[0], y[0]);
        out[0] = x[0];
        out[1] = y[0];
        return;
    }
    int xe[32]{}, xo[32]{}, ye[32]{}, yo[32]{}, even[64]{}, odd[64]{};
    for (int i = 0; i < m; i++) (i % 2 == 0 ? xe : xo)[i / 2] = x[i];
    for (int i = 0; i < n; i++) (i % 2 == 0 ? ye : yo)[i / 2] = y[i];
    const int ne = (m + 1) / 2 + (n + 1) / 2, no = m / 2 + n / 2;
    mergeWires(xe, (m + 1) / 2, ye, (n + 1) / 2, even, c);
    mergeWires(xo, m / 2, yo, n / 2, odd, c);
    // The merged order is even[0], then odd[i] against even[i + 1] for each i.
    out[0] = even[0];
    int at = 1, e = 1, o = 0;
    while (at < m + n) {
        if (o < no && e < ne) {
            c.add(odd[o], even[e]);
            out[at++] = odd[o++];
            out[at++] = even[e++];
        } else if (o < no) {
            out[at++] = odd[o++];
        } else {
            out[at++] = even[e++];
        }
    }
}

// Merges the `lists` sorted lists of `len` wires each at w[0..lists * len), pairwise in rounds,
// into w's merged order.
constexpr void mergeLists(int *w, int lists, int len, Comparators &c) {
    for (int size = len; size < lists * len; size *= 2) {
        for (int at = 0; at + size < lists * len; at += 2 * size) {
            const int rest = std::min(size, lists * len - at - size);
            int merged[64]{};
            mergeWires(w + at, size, w + at + size, rest, merged, c);
            for (int i = 0; i < size + rest; i++) w[at + i] = merged[i];
        }
    }
}

template <int R>
struct BoxNetwork {
    static_assert(R == 1 || R == 2);
    static constexpr int K = 2 * R + 1, rank = K * K / 2;
    // Wires: row j of the two voxels' K + 1 rows of sorted lists on j * K + i (rank i).
    static constexpr int wires = (K + 1) * K, shared = (K - 1) * K;
    // The 3 x 3 box sorts its rows where it ranks them, from the narrowed rows: three comparators a
    // row cost less than storing the sorted lists and loading them again.
    static constexpr bool fused = R == 1;
    struct Table {
        Comparators sort, merge, rows; // rows: `sort` on each of the K + 1 rows' wires
        std::array<int, K> sorted{};    // the sorted order of the K wires of one row
        std::array<int, shared> core{}; // the merged order of rows 1 to K - 1
    };
    static constexpr Table make() {
        Table t;
        for (int i = 0; i < K; i++) t.sorted[i] = i;
        mergeLists(t.sorted.data(), K, 1, t.sort);
        for (int j = 0; j <= K; j++)
            for (int c = 0; c < t.sort.count; c++) t.rows.add(j * K + t.sort.a[c], j * K + t.sort.b[c]);
        for (int i = 0; i < shared; i++) t.core[i] = K + i;
        mergeLists(t.core.data(), K - 1, K, t.merge);
        return t;
    }
    static constexpr Table table = make();
};

// The value of rank `rank` among the shared merge and the sorted row of wires [Own, Own + K): of
// two sorted lists a and b, rank k is the least, over the ways to take k + 1 values as a prefix of
// each, of the larger of the two prefixes' last values (a[k] alone, then max(a[k - 1 - j], b[j])).
template <typename V>
[[gnu::always_inline]] inline void lowerToLarger(V &best, const V &a, const V &b) {
    const V larger = a < b ? b : a;
    best = best < larger ? best : larger;
}
template <int R, int Own, typename V, std::size_t... J>
[[gnu::always_inline]] inline void boxRank(const V *v, V &best, std::index_sequence<J...>) {
    using B = BoxNetwork<R>;
    constexpr const auto &t = B::table;
    static_assert(B::rank >= B::K && B::rank < B::shared);
    best = v[t.core[B::rank]];
    (lowerToLarger(best, v[t.core[B::rank - 1 - J]], v[Own + J]), ...);
}

template <const Comparators &C, typename V, std::size_t... I>
[[gnu::always_inline]] inline void applyComparators(V *v, std::index_sequence<I...>) {
    (exchange<C.a[I], C.b[I]>(v), ...);
}

// ranks[i][x] = rank i of row[x - R .. x + R], for x in [x0, x1); whole vectors are read and
// written, up to a vector past x1 (the rows carry that much padding).
template <typename L, int R>
[[gnu::always_inline]] inline void boxSortBody(const L *row, L *const *ranks, int x0, int x1) {
    using V = LanesOf<L>;
    using B = BoxNetwork<R>;
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(L)), K = B::K;
    constexpr const auto &t = B::table;
    for (int s = x0; s < x1; s += W) {
        V v[K];
        for (int i = 0; i < K; i++) std::memcpy(&v[i], row + s - R + i, sizeof(V));
        applyComparators<t.sort>(v, std::make_index_sequence<t.sort.count>{});
        for (int i = 0; i < K; i++) std::memcpy(ranks[i] + s, &v[t.sorted[i]], sizeof(V));
    }
}

// w[j * K + i] = v[j * K + sorted[i]]: row j's values in ascending order.
template <int R, typename V, std::size_t... I>
[[gnu::always_inline]] inline void sortedWires(V *w, const V *v, std::index_sequence<I...>) {
    constexpr int K = BoxNetwork<R>::K;
    constexpr const auto &t = BoxNetwork<R>::table;
    ((w[I] = v[static_cast<int>(I) / K * K + t.sorted[I % K]]), ...);
}

// up[x] and down[x] = lo + the value of rank K * K / 2 of the boxes around x in two rows, for x
// in [x0, x1): rows[j * K + i][x] is rank i of row j's sorted list around x (or, for a fused
// network, row j's narrowed value at x - R + i), rows 0 to K - 1 the upper voxel's and rows 1 to
// K the lower's (read up to a vector past x1).
template <typename L, int R>
[[gnu::always_inline]] inline void boxPairBody(const L *const *rows, int x0, int x1, int *up, int *down, int lo) {
    using V = LanesOf<L>;
    using B = BoxNetwork<R>;
    constexpr int W = static_cast<int>(sizeof(V) / sizeof(L)), K = B::K;
    constexpr const auto &t = B::table;
    for (int s = x0; s < x1; s += W) {
        V v[B::wires];
        if constexpr (B::fused) {
            V raw[B::wires];
            loadLanes<L>(raw, rows, s, std::make_index_sequence<B::wires>{});
            applyComparators<t.rows>(raw, std::make_index_sequence<t.rows.count>{});
            sortedWires<R>(v, raw, std::make_index_sequence<B::wires>{});
        } else {
            loadLanes<L>(v, rows, s, std::make_index_sequence<B::wires>{});
        }
        applyComparators<t.merge>(v, std::make_index_sequence<t.merge.count>{});
        V upper, lower;
        boxRank<R, 0>(v, upper, std::make_index_sequence<K>{});
        boxRank<R, K * K>(v, lower, std::make_index_sequence<K>{});
        const int lanes = std::min(W, x1 - s);
        for (int x = 0; x < lanes; x++) {
            up[s + x] = widenLane(upper[x], lo);
            down[s + x] = widenLane(lower[x], lo);
        }
    }
}

template <typename L, int R>
__attribute__((target("arch=x86-64-v4"))) void boxSortAvx512(const L *row, L *const *ranks, int x0, int x1) {
    boxSortBody<L, R>(row, ranks, x0, x1);
}
template <typename L, int R>
__attribute__((target("avx2"))) void boxSortAvx2(const L *row, L *const *ranks, int x0, int x1) {
    boxSortBody<L, R>(row, ranks, x0, x1);
}
template <typename L, int R>
void boxSortPlain(const L *row, L *const *ranks, int x0, int x1) {
    boxSortBody<L, R>(row, ranks, x0, x1);
}
template <typename L, int R>
__attribute__((target("arch=x86-64-v4"))) void boxPairAvx512(const L *const *rows, int x0, int x1, int *up, int *down,
                                                             int lo) {
    boxPairBody<L, R>(rows, x0, x1, up, down, lo);
}
template <typename L, int R>
__attribute__((target("avx2"))) void boxPairAvx2(const L *const *rows, int x0, int x1, int *up, int *down, int lo) {
    boxPairBody<L, R>(rows, x0, x1, up, down, lo);
}
template <typename L, int R>
void boxPairPlain(const L *const *rows, int x0, int x1, int *up, int *down, int lo) {
    boxPairBody<L, R>(rows, x0, x1, up, down, lo);
}

// The kernels of the box of radius R on lanes L, for the widest instructions the processor has.
template <typename L>
struct BoxKernels {
    void (*sort)(const L *, L *const *, int, int) = nullptr;
    void (*pair)(const L *const *, int, int, int *, int *, int) = nullptr;
};
template <typename L, int R>
BoxKernels<L> boxKernelsOf() {
    if (__builtin_cpu_supports("avx512bw")) return {boxSortAvx512<L, R>, boxPairAvx512<L, R>};
    if (__builtin_cpu_supports("avx2")) return {boxSortAvx2<L, R>, boxPairAvx2<L, R>};
    return {boxSortPlain<L, R>, boxPairPlain<L, R>};
}

// R when the walked displacements are exactly those of the (2R + 1) x (2R + 1) box in x and y,
// R = 1 or 2, in any order; 0 otherwise.
inline int boxRadius(const Neighborhood &nb, const char *function) {
    BoxExtent e;
    if (!boxExtentOf(nb.size(), [&nb](int k) { return nb.displacement(nb.index(k)); }, e, function)) return 0;
    const int R = e.x1;
    return (R == 1 || R == 2) && e.x0 == -R && e.y0 == -R && e.y1 == R && e.z0 == 0 && e.z1 == 0 ? R : 0;
}

// The value of rank c / 2 among the c values at v (which it reorders). Floating-point values are
// ranked among those that are numbers: a NaN is passed over, as the poolings pass over it, so that
// every window that holds one gives the median of its other values, whichever path ranks it; a
// window of NaNs alone gives NaN.
template <typename T>
T rankOfNumbers(T *v, int c) {
    if constexpr (std::is_floating_point_v<T>) {
        int k = 0;
        for (int i = 0; i < c; i++) {
            if (v[i] == v[i]) v[k++] = v[i];
        }
        if (k == 0) return std::numeric_limits<T>::quiet_NaN();
        c = k;
    }
    std::nth_element(v, v + c / 2, v + c);
    return v[c / 2];
}

// Whether band b of the `count` voxels of m interleaved bands at src holds a NaN.
template <typename T>
bool holdsNaN(const T *src, std::int64_t count, int m, int b) {
    if constexpr (!std::is_floating_point_v<T>) {
        return false;
    } else {
        // Without a branch, and over contiguous values for a single band, so that the scan
        // vectorises: it runs before every float median.
        int found = 0;
        const int nt = threadsFor(count);
        if (m == 1) {
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1) reduction(| : found)
            for (std::int64_t p = 0; p < count; p++) found |= src[p] != src[p];
        } else {
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1) reduction(| : found)
            for (std::int64_t p = 0; p < count; p++) found |= src[p * m + b] != src[p * m + b];
        }
        return found != 0;
    }
}

} // namespace rank

// Band b of the m interleaved values per voxel of src, the value of rank c / 2 among each voxel's
// c in-domain neighbours into out[p] (stride m as well: band b of voxel p at out[p * m + b]), c
// counting only numbers for floating-point values (rank::rankOfNumbers). A voxel with no in-domain
// neighbour is handed to empty(p) instead. Rows run in parallel.
//
// The comparator network orders numbers only, so in a band that holds a NaN the interior voxels
// whose window holds one are ranked again, one by one, by rank::rankOfNumbers.
template <typename T, typename Empty>
void rankFilterBand(const Neighborhood &nb, const T *src, T *out, int m, int b, const char *function, Empty &&empty) {
    const int n = nb.size(), xs = nb.xsize();
    const bool network = n > 0 && n <= rank::kMaxNetworkSize;
    const rank::Network net(network ? n : 0, n / 2, function);
    const bool nan = rank::holdsNaN(src, std::int64_t{xs} * nb.ysize() * nb.zsize(), m, b);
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
            out[std::int64_t{p} * m + b] = rank::rankOfNumbers(v, c);
        };
        // Interior voxel p, from the values at its n offsets.
        const auto interior = [&](std::int64_t p) {
            T *v = scratch.get();
            for (int k = 0; k < n; k++) v[k] = src[(p + nb.offset(k)) * m + b];
            out[p * m + b] = rank::rankOfNumbers(v, n);
        };
        for (int x = 0; x < x0; x++) select(base + x, nb.atBorder(base + x, x, y, z));
        if (network) {
            T *rows[rank::kMaxNetworkSize];
            for (int k = 0; k < n; k++) rows[k] = scratch.get() + k * rank::kChunk;
            bool windowNaN[rank::kChunk];
            for (int s = x0; s < x1; s += rank::kChunk) {
                const int lanes = std::min(rank::kChunk, x1 - s);
                for (int k = 0; k < n; k++) {
                    const T *from = src + (std::int64_t{base} + s + nb.offset(k)) * m + b;
                    T *to = rows[k];
                    for (int x = 0; x < lanes; x++) to[x] = from[std::int64_t{x} * m];
                }
                if (nan) {
                    for (int x = 0; x < lanes; x++) windowNaN[x] = false;
                    for (int k = 0; k < n; k++) {
                        for (int x = 0; x < lanes; x++) windowNaN[x] = windowNaN[x] || rows[k][x] != rows[k][x];
                    }
                }
                net.apply(rows, lanes);
                const T *mid = rows[n / 2];
                for (int x = 0; x < lanes; x++) out[(std::int64_t{base} + s + x) * m + b] = mid[x];
                if (nan) {
                    // The rows are spent: the scratch may take a window's values.
                    for (int x = 0; x < lanes; x++) {
                        if (windowNaN[x]) interior(std::int64_t{base} + s + x);
                    }
                }
            }
        } else if (n == 0) {
            // No displacement lands in the domain: the interior is as empty as the border.
            for (int x = x0; x < x1; x++) empty(base + x);
        } else {
            for (int x = x0; x < x1; x++) interior(std::int64_t{base} + x);
        }
        for (int x = std::max(x0, x1); x < xs; x++) select(base + x, nb.atBorder(base + x, x, y, z));
    });
}

// The rank filter of a plane of integers (one value per voxel) ranked as the values src[p] - lo
// cut to L, which must fit: false (out then of no use) when one does not. Each thread narrows the
// rows it reads once, into a ring of the rows around the one it filters.
//
// Along a row, the voxels that every displacement's x step keeps in the domain have the same
// in-domain neighbours: on the interior all n of them, on a row at the border in y or z the c whose
// rows exist. Those run through the network, the missing n - c values replaced by n / 2 - c / 2 of
// the least value 0 and the rest of L's largest, so that rank n / 2 of the n values is rank c / 2
// of the c real ones. The voxels near the row's ends select among their int values as
// rankFilterBand does.
template <typename L, typename Empty>
bool rankFilterNarrow(const Neighborhood &nb, const int *src, int lo, int *out, const char *function, Empty &&empty) {
    const int n = nb.size(), xs = nb.xsize(), ys = nb.ysize(), zs = nb.zsize();
    const std::int64_t rows = std::int64_t{ys} * zs;
    const rank::FixedRank<L> fixed = rank::fixedRankFor<L>(n);
    const rank::Network net(fixed == nullptr ? n : 0, n / 2, function);
    // The x span every displacement keeps inside, the rows whose voxels all have their y and z
    // steps inside, and the reach of the steps in rows.
    int xlo = 0, xhi = xs, ylo = 0, yhi = ys, zlo = 0, zhi = zs;
    std::int64_t reach = 0;
    for (int k = 0; k < n; k++) {
        const vekVoxel d = nb.displacement(nb.index(k));
        xlo = std::max(xlo, -d.x);
        xhi = std::min(xhi, xs - d.x);
        ylo = std::max(ylo, -d.y);
        yhi = std::min(yhi, ys - d.y);
        zlo = std::max(zlo, -d.z);
        zhi = std::min(zhi, zs - d.z);
        const std::int64_t step = d.y + std::int64_t{d.z} * ys;
        reach = std::max(reach, step < 0 ? -step : step);
    }
    // Rows go by twos: the ring holds the rows around both.
    const std::int64_t ringRows = std::min(2 * reach + 2, rows);
    // A square box sorts each row once across x on its interior [box, xs - box) and ranks two rows
    // at a time there (rank::BoxNetwork); the rows carry a vector of padding for its whole-vector
    // reads and writes.
    const int box = rank::boxRadius(nb, function), K = 2 * box + 1;
    const bool boxed = box > 0 && xs >= K;
    const bool fused = box == 1; // rank::BoxNetwork<1>::fused: no sorted lists kept
    const rank::BoxKernels<L> kernels = box == 1 ? rank::boxKernelsOf<L, 1>()
                                        : box == 2 ? rank::boxKernelsOf<L, 2>()
                                                   : rank::BoxKernels<L>{};
    const int stride = xs + (boxed ? static_cast<int>(sizeof(rank::LanesOf<L>) / sizeof(L)) : 0);
    Buffer<L> least(allocArray<L>(static_cast<std::size_t>(xs), function));
    Buffer<L> largest(allocUninitializedArray<L>(static_cast<std::size_t>(xs), function));
    std::fill_n(largest.get(), xs, static_cast<L>(~L{0}));
    std::atomic<bool> fits{true};
    // The displacements in walk order, and the step of each in rows.
    Buffer<vekVoxel> step(allocUninitializedArray<vekVoxel>(static_cast<std::size_t>(n), function));
    Buffer<std::int64_t> rowStep(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(n), function));
    for (int k = 0; k < n; k++) {
        step[k] = nb.displacement(nb.index(k));
        rowStep[k] = step[k].y + std::int64_t{step[k].z} * ys;
    }
    const L top = static_cast<L>(~L{0});
    const int nt = threadsFor(rows * xs * static_cast<long long>(n + 1));
    // Huge pages at any thread count, as the box filter does (processing/vekFiltering.cpp): the
    // output's 4 KiB faults cost more than the ranks and do not spread over the workers.
    preferHugePages(out, sizeof(int) * static_cast<std::size_t>(rows * xs));
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        // Zeroed: the padding past each row is read, never written.
        Buffer<L> ring(allocArray<L>(static_cast<std::size_t>(ringRows * stride), function));
        Buffer<L> sorted(allocUninitializedArray<L>(
            static_cast<std::size_t>(boxed && !fused ? ringRows * K * stride : 0) + 1, function));
        Buffer<L> scratch(allocUninitializedArray<L>(
            static_cast<std::size_t>(fixed == nullptr ? n * rank::kNarrowChunk : 0) + 1, function));
        // Voxels near the ends of rows, queued lane by lane with their own padding.
        Buffer<L> batch(allocUninitializedArray<L>(static_cast<std::size_t>(n) * rank::kBatch, function));
        Buffer<int> batchOut(allocUninitializedArray<int>(rank::kBatch, function));
        Buffer<int> batchAt(allocUninitializedArray<int>(rank::kBatch, function));
        const L *batchRows[rank::kMaxNetworkSize];
        for (int k = 0; k < n; k++) batchRows[k] = batch.get() + k * rank::kBatch;
        int queued = 0;
        std::int64_t next = 0; // the next source row to narrow into the ring
        unsigned spill = 0;
        const auto rowOf = [&](std::int64_t r) { return ring.get() + (r % ringRows) * stride; };
        // The ring slot of the row `step` rows from the one in `slot`: steps reach less than the
        // ring around, so one turn at most brings the slot back, without a division.
        const auto slotFrom = [&](std::int64_t slot, std::int64_t step) {
            slot += step;
            return slot < 0 ? slot + ringRows : slot >= ringRows ? slot - ringRows : slot;
        };
        // out[x] = lo + rank n / 2 of from[k][x], for x < len.
        const auto run = [&](const L *const *from, int len, int *o) {
            if (fixed != nullptr) {
                fixed(from, len, o, lo);
                return;
            }
            L *lanes[rank::kMaxNetworkSize];
            for (int k = 0; k < n; k++) lanes[k] = scratch.get() + k * rank::kNarrowChunk;
            for (int s = 0; s < len; s += rank::kNarrowChunk) {
                const int m = std::min(rank::kNarrowChunk, len - s);
                for (int k = 0; k < n; k++) std::memcpy(lanes[k], from[k] + s, static_cast<std::size_t>(m) * sizeof(L));
                net.apply(lanes, m);
                for (int x = 0; x < m; x++) o[s + x] = rank::widenLane(lanes[n / 2][x], lo);
            }
        };
        const auto flush = [&] {
            if (queued == 0) return;
            run(batchRows, queued, batchOut.get());
            for (int j = 0; j < queued; j++) out[batchAt[j]] = batchOut[j];
            queued = 0;
        };
        // The rows of row r's neighbours in walk order, null where a step leaves the domain in y or z.
        const auto neighbourRows = [&](std::int64_t r, const L **at) {
            const int y = static_cast<int>(r % ys), z = static_cast<int>(r / ys);
            const std::int64_t slot = r % ringRows;
            for (int k = 0; k < n; k++) {
                const int v = y + step[k].y, w = z + step[k].z;
                const bool inside = v >= 0 && v < ys && w >= 0 && w < zs;
                at[k] = inside ? ring.get() + slotFrom(slot, rowStep[k]) * stride : nullptr;
            }
        };
        // Voxel x of row r, whose neighbours' rows are at[].
        const auto border = [&](std::int64_t r, int x, const L *const *at) {
            // The in-domain values first, then the padding: their order does not matter. Local
            // copies of the sizes and steps, which the byte stores could otherwise alias.
            L *lane = batch.get() + queued;
            const vekVoxel *steps = step.get();
            const int count = n, width = xs;
            int c = 0;
            for (int k = 0; k < count; k++) {
                const int u = x + steps[k].x;
                if (at[k] != nullptr && u >= 0 && u < width) lane[static_cast<std::size_t>(c++) * rank::kBatch] = at[k][u];
            }
            const int p = static_cast<int>(r * xs) + x;
            if (c == 0) {
                empty(p);
                return;
            }
            const int below = n / 2 - c / 2;
            for (int k = c; k < n; k++) lane[static_cast<std::size_t>(k) * rank::kBatch] = k - c < below ? L{0} : top;
            batchAt[queued++] = p;
            if (queued == rank::kBatch) flush();
        };
        // The interior of row r, and its voxels near the ends.
        const auto single = [&](std::int64_t r) {
            const int base = static_cast<int>(r * xs);
            const L *at[rank::kMaxNetworkSize];
            neighbourRows(r, at);
            // The span [xa, xb) of voxels that share their in-domain displacements, and the
            // rows of their values.
            const L *from[rank::kMaxNetworkSize];
            int xa = std::min(xlo, xs), xb = std::max(xa, xhi), c = 0;
            for (int k = 0; k < n; k++)
                if (at[k] != nullptr) from[c++] = at[k] + xa + step[k].x;
            if (c == 0) xb = xa;
            const int below = n / 2 - c / 2;
            for (int k = c; k < n; k++) from[k] = (k - c < below ? least.get() : largest.get());
            for (int x = 0; x < xa; x++) border(r, x, at);
            if (xa < xb) run(from, xb - xa, out + base + xa);
            for (int x = xb; x < xs; x++) border(r, x, at);
        };
        // Rows r and r + 1 of a box, both with all their rows of neighbours.
        const auto pair = [&](std::int64_t r) {
            const L *at[rank::kMaxNetworkSize], *below[rank::kMaxNetworkSize], *lists[(5 + 1) * 5];
            neighbourRows(r, at);
            neighbourRows(r + 1, below);
            const std::int64_t slot = r % ringRows;
            // Lists from the row's first interior voxel on: the kernel's x counts from it.
            for (int j = 0; j <= K; j++) {
                const std::int64_t at = slotFrom(slot, j - box);
                for (int i = 0; i < K; i++)
                    lists[j * K + i] = fused ? ring.get() + at * stride + i : sorted.get() + (at * K + i) * stride + box;
            }
            int *up = out + r * xs, *down = up + xs;
            for (int x = 0; x < box; x++) {
                border(r, x, at);
                border(r + 1, x, below);
            }
            kernels.pair(lists, 0, xs - 2 * box, up + box, down + box, lo);
            for (int x = xs - box; x < xs; x++) {
                border(r, x, at);
                border(r + 1, x, below);
            }
        };
#pragma omp for schedule(static)
        for (std::int64_t q = 0; q < (rows + 1) / 2; q++) {
            // Once a value is found not to fit, no thread's remaining rows are of use.
            if (!fits.load(std::memory_order_relaxed)) continue;
            const std::int64_t r = 2 * q;
            next = std::max(next, std::max<std::int64_t>(0, r - reach));
            for (; next <= std::min(r + 1 + reach, rows - 1); next++) {
                L *row = rowOf(next);
                spill |= rank::narrowRow(src + next * xs, row, xs, lo);
                if (boxed && !fused) {
                    L *ranks[5];
                    for (int i = 0; i < K; i++) ranks[i] = sorted.get() + ((next % ringRows) * K + i) * stride;
                    kernels.sort(row, ranks, box, xs - box);
                }
            }
            if constexpr (sizeof(L) < sizeof(unsigned)) {
                if ((spill >> (8 * sizeof(L))) != 0) {
                    fits.store(false, std::memory_order_relaxed);
                    continue;
                }
            }
            const int y = static_cast<int>(r % ys);
            if (boxed && y >= box && y + 1 < ys - box) {
                pair(r);
            } else {
                single(r);
                if (r + 1 < rows) single(r + 1);
            }
        }
        flush();
    }
    return fits.load();
}

// The integer rank filter of a plane through narrow lanes when its values allow: 8-bit lanes
// straight away when they lie in [0, 255]; otherwise, from their least value lo, 8-bit lanes when
// they span at most 255 above it and 16-bit lanes when at most 65535; square boxes of radius 1 or 2
// take 32-bit lanes beyond that. Relations with no network (none in the domain, or more than
// kMaxNetworkSize displacements) and other relations over wider values return false, leaving out
// to the general path.
template <typename Empty>
bool rankFilterNarrowPlane(const Neighborhood &nb, const int *src, std::int64_t count, int *out, const char *function,
                           Empty &&empty) {
    const int n = nb.size();
    if (n <= 0 || n > rank::kMaxNetworkSize || count <= 0) return false;
    if (rankFilterNarrow<std::uint8_t>(nb, src, 0, out, function, empty)) return true;
    const int nt = threadsFor(count);
    // Blocks of voxels, each thread's own; min and max do not depend on how they are cut.
    const std::int64_t block = 1 << 16, blocks = (count + block - 1) / block;
    int lo = src[0], hi = src[0];
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1) reduction(min : lo) reduction(max : hi)
    for (std::int64_t k = 0; k < blocks; k++) rank::extremes(src + k * block, std::min(block, count - k * block), lo, hi);
    const std::int64_t range = std::int64_t{hi} - lo;
    if (range <= 0xff) return rankFilterNarrow<std::uint8_t>(nb, src, lo, out, function, empty);
    if (range <= 0xffff) return rankFilterNarrow<std::uint16_t>(nb, src, lo, out, function, empty);
    // Any two ints lie at most 2^32 - 1 apart: a square box takes 32-bit lanes whatever the values.
    if (rank::boxRadius(nb, function) > 0) return rankFilterNarrow<std::uint32_t>(nb, src, lo, out, function, empty);
    return false;
}

} // namespace vek::detail
