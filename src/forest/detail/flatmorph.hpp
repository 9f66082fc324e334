// Flat grey-scale dilation and erosion: the maximum (minimum) of an image over a structuring
// element given as a set of displacements, neighbours outside the domain left out.
//
// Max and min are associative, commutative and idempotent, so the element can be regrouped
// freely. It is split into runs: maximal sets of displacements that share dy and dz and whose dx
// are consecutive. The extremum over a run of length L on one input row is the extremum of two
// overlapping windows of length 2^k <= L, read from a table in which each voxel holds the
// extremum of the 2^k voxels that start at it (built by doubling: level k from level k - 1). A
// disc of radius 5 is 11 runs: two table reads per run replace the 81 reads per voxel of the
// direct loop, and both the table and the runs are plain loops over rows that vectorise.
//
// Rows (y + z * ysize) of the output are split into one stretch of consecutive rows per worker,
// which builds the tables of the input rows it reads in scratch of its own; each output row is a
// function of the input alone, so results never depend on the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <omp.h>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekAdjacency.h"

namespace vek::detail::morph {


// The row loops, compiled also for AVX2 (32 lanes of bytes, 16 of halves or 8 of ints, with native
// max and min) and AVX-512 (twice the lanes), and chosen once by the loader for the processor at
// hand. Each writes n values.
#define VEK_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) static void
#define VEK_ROW_KERNELS(T)                                                                          \
    /* out[x] = max(out[x], a[x], b[x]) and the min form. */                                        \
    VEK_ROW_KERNEL maxOfPairs(T *__restrict out, const T *a, const T *b, std::int64_t n) {          \
        for (std::int64_t x = 0; x < n; x++) {                                                      \
            const T v = a[x] > b[x] ? a[x] : b[x];                                                  \
            out[x] = out[x] > v ? out[x] : v;                                                       \
        }                                                                                           \
    }                                                                                               \
    VEK_ROW_KERNEL minOfPairs(T *__restrict out, const T *a, const T *b, std::int64_t n) {          \
        for (std::int64_t x = 0; x < n; x++) {                                                      \
            const T v = a[x] < b[x] ? a[x] : b[x];                                                  \
            out[x] = out[x] < v ? out[x] : v;                                                       \
        }                                                                                           \
    }                                                                                               \
    /* out[x] = max(out[x], a[x], b[x], c[x], d[x]) and the min form: two runs in one pass. */      \
    VEK_ROW_KERNEL maxOfTwoPairs(T *__restrict out, const T *a, const T *b, const T *c, const T *d,  \
                                 std::int64_t n) {                                                  \
        for (std::int64_t x = 0; x < n; x++) {                                                      \
            const T v = a[x] > b[x] ? a[x] : b[x], w = c[x] > d[x] ? c[x] : d[x];                   \
            const T m = v > w ? v : w;                                                              \
            out[x] = out[x] > m ? out[x] : m;                                                       \
        }                                                                                           \
    }                                                                                               \
    VEK_ROW_KERNEL minOfTwoPairs(T *__restrict out, const T *a, const T *b, const T *c, const T *d,  \
                                 std::int64_t n) {                                                  \
        for (std::int64_t x = 0; x < n; x++) {                                                      \
            const T v = a[x] < b[x] ? a[x] : b[x], w = c[x] < d[x] ? c[x] : d[x];                   \
            const T m = v < w ? v : w;                                                              \
            out[x] = out[x] < m ? out[x] : m;                                                       \
        }                                                                                           \
    }                                                                                               \
    /* out[x] = max(a[x], b[x]) and the min form. */                                                \
    VEK_ROW_KERNEL maxOf(T *__restrict out, const T *a, const T *b, std::int64_t n) {               \
        for (std::int64_t x = 0; x < n; x++) out[x] = a[x] > b[x] ? a[x] : b[x];                    \
    }                                                                                               \
    VEK_ROW_KERNEL minOf(T *__restrict out, const T *a, const T *b, std::int64_t n) {               \
        for (std::int64_t x = 0; x < n; x++) out[x] = a[x] < b[x] ? a[x] : b[x];                    \
    }
// The values narrowed to T, with the OR of their images under `bias + v` masked by `outside`:
// nonzero when some value does not fit in T (whose values v are those with bias + v in 0..~outside,
// in unsigned arithmetic), and widened back.
#define VEK_NARROW_KERNELS(T, bias, outside)                                                        \
    VEK_ROW_KERNEL narrow(T *__restrict out, const int *in, std::int64_t n, unsigned *misfit) {     \
        unsigned any = 0;                                                                           \
        for (std::int64_t x = 0; x < n; x++) {                                                      \
            any |= static_cast<unsigned>(in[x]) + (bias);                                           \
            out[x] = static_cast<T>(in[x]);                                                         \
        }                                                                                           \
        *misfit = any & (outside);                                                                  \
    }                                                                                               \
    VEK_ROW_KERNEL widen(int *__restrict out, const T *in, std::int64_t n) {                        \
        for (std::int64_t x = 0; x < n; x++) out[x] = in[x];                                        \
    }
VEK_ROW_KERNELS(int)
VEK_ROW_KERNELS(std::int16_t)
VEK_ROW_KERNELS(std::uint8_t)
VEK_NARROW_KERNELS(std::int16_t, 0x8000u, 0xFFFF0000u)
VEK_NARROW_KERNELS(std::uint8_t, 0u, 0xFFFFFF00u)
#undef VEK_ROW_KERNELS
#undef VEK_NARROW_KERNELS
// The smallest and largest of n values.
VEK_ROW_KERNEL rangeOf(const int *in, std::int64_t n, int *lo, int *hi) {
    int a = INT_MAX, b = INT_MIN;
    for (std::int64_t x = 0; x < n; x++) {
        a = in[x] < a ? in[x] : a;
        b = in[x] > b ? in[x] : b;
    }
    *lo = a;
    *hi = b;
}
#undef VEK_ROW_KERNEL

inline int floorLog2(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

struct MaxOp {
    static constexpr int kIdentity = INT_MIN;
    template <typename T>
    static constexpr T identity() { return std::numeric_limits<T>::lowest(); }
    template <typename T>
    static T apply(T a, T b) { return a > b ? a : b; }
    template <typename T>
    static void pairs(T *out, const T *a, const T *b, std::int64_t n) { maxOfPairs(out, a, b, n); }
    template <typename T>
    static void twoPairs(T *out, const T *a, const T *b, const T *c, const T *d, std::int64_t n) {
        maxOfTwoPairs(out, a, b, c, d, n);
    }
    template <typename T>
    static void of(T *out, const T *a, const T *b, std::int64_t n) { maxOf(out, a, b, n); }
};
struct MinOp {
    static constexpr int kIdentity = INT_MAX;
    template <typename T>
    static constexpr T identity() { return std::numeric_limits<T>::max(); }
    template <typename T>
    static T apply(T a, T b) { return a < b ? a : b; }
    template <typename T>
    static void pairs(T *out, const T *a, const T *b, std::int64_t n) { minOfPairs(out, a, b, n); }
    template <typename T>
    static void twoPairs(T *out, const T *a, const T *b, const T *c, const T *d, std::int64_t n) {
        minOfTwoPairs(out, a, b, c, d, n);
    }
    template <typename T>
    static void of(T *out, const T *a, const T *b, std::int64_t n) { minOf(out, a, b, n); }
};

// A window [x + dx0, x + dx1] on the input row (y + dy, z + dz) of each output voxel (x, y, z).
struct Run {
    int dx0, dx1, dy, dz;
};

// The structuring element as runs, for one image geometry: the origin and displacements 1 to n-1
// of a relation, without those that cannot land inside a domain of that size.
class RunElement {
  public:
    RunElement(const vekAdjRel *A, int xsize, int ysize, int zsize, const char *function) {
        struct D {
            int dz, dy, dx;
        };
        const int n = A->n > 1 ? A->n : 1;
        Buffer<D> d(allocArray<D>(static_cast<std::size_t>(n), function));
        int m = 0;
        d[m++] = D{0, 0, 0};
        for (int i = 1; i < A->n; i++) {
            const std::int64_t ax = A->dx[i], ay = A->dy[i], az = A->dz[i];
            if (ax <= -xsize || ax >= xsize || ay <= -ysize || ay >= ysize || az <= -zsize || az >= zsize) continue;
            d[m++] = D{A->dz[i], A->dy[i], A->dx[i]};
        }
        std::sort(d.get(), d.get() + m, [](const D &a, const D &b) {
            return a.dz != b.dz ? a.dz < b.dz : a.dy != b.dy ? a.dy < b.dy : a.dx < b.dx;
        });
        run_.reset(allocArray<Run>(static_cast<std::size_t>(m), function));
        for (int i = 0; i < m; i++) {
            if (count_ > 0) {
                Run &last = run_[count_ - 1];
                if (last.dz == d[i].dz && last.dy == d[i].dy && d[i].dx <= last.dx1 + 1) {
                    last.dx1 = std::max(last.dx1, d[i].dx);
                    continue;
                }
            }
            run_[count_++] = Run{d[i].dx, d[i].dx, d[i].dy, d[i].dz};
        }
        const std::int64_t plane = ysize;
        for (int i = 0; i < count_; i++) {
            const Run &r = run_[i];
            levels_ = std::max(levels_, floorLog2(r.dx1 - r.dx0 + 1));
            const std::int64_t off = r.dy + r.dz * plane;
            minOffset_ = std::min<std::int64_t>(minOffset_, off);
            maxOffset_ = std::max<std::int64_t>(maxOffset_, off);
        }
    }
    int size() const { return count_; }
    const Run &operator[](int i) const { return run_[i]; }
    // Table levels beyond the input itself (level 0).
    int levels() const { return levels_; }
    // Extreme row offsets, in rows of the flattened (y, z) order.
    std::int64_t minOffset() const { return minOffset_; }
    std::int64_t maxOffset() const { return maxOffset_; }

  private:
    Buffer<Run> run_;
    int count_ = 0;
    int levels_ = 0;
    std::int64_t minOffset_ = 0, maxOffset_ = 0;
};

// The workers that filter n voxels by the element: every voxel takes one operation per table
// level and one per run of the element (the copy and the second read of a run come at a fraction
// of that on narrowed lanes).
inline int filterThreads(const RunElement &se, std::int64_t n) { return threadsFor(n * (se.levels() + se.size())); }

// out = the extremum of `in` over the element at every voxel, computed on values of type T; false,
// with `out` left unfinished, when some value of `in` does not fit in T. `in` and `out` are
// distinct arrays of xsize * ysize * zsize values.
//
// Each worker takes one stretch of consecutive rows and streams through it: it copies each input
// row it reads into its scratch once (level 0 of its table; narrowed and checked as it goes when T
// is narrower than int), with the identity on both sides as far as any run reaches, so that every
// window lies on its row, and builds the table levels above it while the row is in the
// first-level cache. The table keeps just the rows that the current output row reads, in a ring.
// Each output row is computed in a row buffer that stays in that cache and widened into `out` (in
// place when T is int).
template <typename Op, typename T>
bool flatFilterOf(const int *in, int *out, int xsize, int ysize, int zsize, const RunElement &se,
                  const char *function) {
    constexpr bool kNarrow = !std::is_same_v<T, int>;
    const std::int64_t rows = std::int64_t{ysize} * zsize;
    const std::int64_t n = rows * xsize;
    if (n == 0) return true;
    const int levels = se.levels();
    // The rows that one output row reads: the ring's size.
    const std::int64_t ring = se.maxOffset() - se.minOffset() + 1;
    int pad = 0;
    for (int i = 0; i < se.size(); i++) pad = std::max({pad, -se[i].dx0, se[i].dx1});
    const std::int64_t width = xsize + 2 * std::int64_t{pad};
    const int nthreads = filterThreads(se, n);
    // Each worker's scratch: its table levels and a row buffer, rounded up to whole cache lines so
    // that no two workers write to one line.
    constexpr std::int64_t kLine = 64 / static_cast<std::int64_t>(sizeof(T));
    const std::int64_t used = (levels + 1) * ring * width + (kNarrow ? xsize : 0);
    const std::int64_t perThread = (used + kLine - 1) / kLine * kLine;
    // Scratch is allocated before the team starts, so that no allocation failure happens inside it,
    // with a line more to start it on a line.
    Buffer<T> scratch(allocUninitializedArray<T>(static_cast<std::size_t>(perThread * nthreads + kLine), function));
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(scratch.get());
    T *const base = scratch.get() + (64 - at % 64) % 64 / sizeof(T);
    std::atomic<bool> misfit{false};

#pragma omp parallel for schedule(static, 1) num_threads(nthreads) if (nthreads > 1)
    for (int w = 0; w < nthreads; w++) {
        T *table = base + perThread * w;
        T *rowBuffer = table + (levels + 1) * ring * width;
        const std::int64_t r0 = rows * w / nthreads, r1 = rows * (w + 1) / nthreads;
        // Input row `row` at table level k, from its first padding value.
        auto level = [&](int k, std::int64_t row) { return table + (k * ring + row % ring) * width; };
        // The next input row to enter the ring.
        std::int64_t next = std::max<std::int64_t>(0, r0 + se.minOffset());
        for (std::int64_t r = r0; r < r1; r++) {
            if (kNarrow && misfit.load(std::memory_order_relaxed)) break;
            // Level k holds at each place the extremum of the 2^k values from there (those past the
            // row's end left out).
            unsigned bad = 0;
            for (const std::int64_t end = std::min(rows, r + se.maxOffset() + 1); next < end && bad == 0; next++) {
                T *t = level(0, next);
                std::fill(t, t + pad, Op::template identity<T>());
                std::fill(t + pad + xsize, t + width, Op::template identity<T>());
                if constexpr (kNarrow) {
                    narrow(t + pad, in + next * xsize, xsize, &bad);
                } else {
                    std::copy(in + next * xsize, in + (next + 1) * xsize, t + pad);
                }
                for (int k = 1; k <= levels; k++) {
                    const std::int64_t h = std::int64_t{1} << (k - 1);
                    const T *prev = level(k - 1, next);
                    T *cur = level(k, next);
                    const std::int64_t full = std::max<std::int64_t>(0, width - h);
                    if (full > 0) Op::of(cur, prev, prev + h, full);
                    std::copy(prev + full, prev + width, cur + full);
                }
            }
            if (bad != 0) {
                misfit.store(true, std::memory_order_relaxed);
                break;
            }
            const int y = static_cast<int>(r % ysize), z = static_cast<int>(r / ysize);
            T *o;
            if constexpr (kNarrow) {
                o = rowBuffer;
            } else {
                o = out + r * xsize;
            }
            // The input row that enters the ring next is fetched from memory while this one is
            // computed: a share of its cache lines is requested before each pass over rows in the
            // first-level cache, so that reading it later finds it in cache instead of waiting.
            const char *fetch = nullptr, *fetchEnd = nullptr;
            if (next < rows && next < r1 + se.maxOffset()) {
                fetch = reinterpret_cast<const char *>(in + next * xsize);
                fetchEnd = fetch + xsize * sizeof(int);
            }
            const std::int64_t fetchStep = (xsize * std::int64_t{sizeof(int)} / 64 + 1) / se.size() + 1;
            auto fetchSome = [&] {
                for (std::int64_t i = 0; i < fetchStep && fetch < fetchEnd; i++, fetch += 64) __builtin_prefetch(fetch);
            };
            // The runs' windows are folded into the row two runs at a time (one pass over the row
            // buffer for both): a run waits in (pa, pb) for the next one.
            bool first = true;
            const T *pa = nullptr, *pb = nullptr;
            for (int i = 0; i < se.size(); i++) {
                const Run &run = se[i];
                const int yy = y + run.dy, zz = z + run.dz;
                if (yy < 0 || yy >= ysize || zz < 0 || zz >= zsize) continue;
                // The window [x + dx0, x + dx1] as two overlapping ones of 2^k values.
                const int k = floorLog2(run.dx1 - run.dx0 + 1);
                const T *t = level(k, yy + std::int64_t{zz} * ysize) + pad;
                const T *a = t + run.dx0, *b = t + (run.dx1 - (1 << k) + 1);
                fetchSome();
                if (pa == nullptr) {
                    pa = a;
                    pb = b;
                    continue;
                }
                if (first) {
                    Op::of(o, pa, pb, xsize);
                    Op::pairs(o, a, b, xsize);
                } else {
                    Op::twoPairs(o, pa, pb, a, b, xsize);
                }
                first = false;
                pa = nullptr;
            }
            if (pa != nullptr) {
                if (first) {
                    Op::of(o, pa, pb, xsize);
                } else {
                    Op::pairs(o, pa, pb, xsize);
                }
                first = false;
            }
            // The origin's run is always on its own row, so this is only a safeguard.
            if (first) std::fill(o, o + xsize, Op::template identity<T>());
            while (fetch < fetchEnd) fetchSome();
            if constexpr (kNarrow) widen(out + r * xsize, o, xsize);
        }
    }
    return !misfit.load();
}

// out = the extremum of `in` over the element at every voxel. `in` and `out` are distinct arrays of
// xsize * ysize * zsize values. Max and min commute with any increasing map, so when every value
// fits in 8 or 16 bits the filter runs on narrowed values, with four or two times the lanes per
// instruction: the same results at a fraction of the memory traffic. Bytes are tried first, as
// most images hold them, the narrowing checking each value; only when one does not fit is the
// value range taken, to choose between 16 and 32 bits. `mayFitBytes` false skips the first try
// (values known to reach past a byte).
template <typename Op>
void flatFilter(const int *in, int *out, int xsize, int ysize, int zsize, const RunElement &se,
                const char *function, bool mayFitBytes = true) {
    const std::int64_t n = std::int64_t{xsize} * ysize * zsize;
    if (n == 0) return;
    if (mayFitBytes && flatFilterOf<Op, std::uint8_t>(in, out, xsize, ysize, zsize, se, function)) return;
    // Blocks of 64K values for the range, in a fixed split.
    constexpr std::int64_t kBlock = 65536;
    const std::int64_t nblocks = (n + kBlock - 1) / kBlock;
    Buffer<int> ends(allocArray<int>(static_cast<std::size_t>(2 * nblocks), function));
    int *bounds = ends.get();
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t b = 0; b < nblocks; b++) {
        const std::int64_t b0 = b * kBlock;
        rangeOf(in + b0, std::min(kBlock, n - b0), bounds + 2 * b, bounds + 2 * b + 1);
    }
    int lo = INT_MAX, hi = INT_MIN;
    for (std::int64_t b = 0; b < nblocks; b++) {
        lo = std::min(lo, bounds[2 * b]);
        hi = std::max(hi, bounds[2 * b + 1]);
    }
    const bool bytes = lo >= 0 && hi <= UINT8_MAX, halves = lo >= INT16_MIN && hi <= INT16_MAX;
    if (bytes && flatFilterOf<Op, std::uint8_t>(in, out, xsize, ysize, zsize, se, function)) return;
    if (halves && flatFilterOf<Op, std::int16_t>(in, out, xsize, ysize, zsize, se, function)) return;
    flatFilterOf<Op, int>(in, out, xsize, ysize, zsize, se, function);
}

} // namespace vek::detail::morph
