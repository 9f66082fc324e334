// Connected-component labelling.
//
// The labellers number the components 1, 2, ... in the raster order of each component's first
// voxel, the background 0. Under a symmetric relation that numbering is a property of the
// components alone, so it is computed by whichever means is fastest: for relations that join runs
// of a row to their neighbours in the row and to intervals of other rows (the 4-, 8-, 6-, 18- and
// 26-neighbourhoods among them), a union-find over row runs, split among threads by row blocks;
// for other symmetric relations, a union-find over voxels. Under a relation that is not symmetric a
// component depends on how it is grown: the flood labellers grow each component from its first
// voxel along the relation's displacements (`floodLabels`), the union-find labeller joins every
// pair the relation links in either direction (`voxelUnionFind`).
#pragma once

#include <omp.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/detail/fatal.hpp"
#include "core/detail/hugepages.hpp"
#include "core/detail/memory.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekAdjacency.h"
#include "vekImage.h"

namespace vek::detail::forest {

// Which neighbouring voxels belong to one component: both non-zero, or both of one same non-zero
// value (which keeps touching objects of a label image apart).
enum class Join { kNonZero, kSameValue };

template <Join kJoin>
inline bool joins(int a, int b) {
    if constexpr (kJoin == Join::kNonZero) {
        return a != 0 && b != 0;
    } else {
        return a != 0 && a == b;
    }
}

// True when every displacement after the origin has its opposite among them.
inline bool isSymmetric(const vekAdjRel *A) {
    for (int i = 1; i < A->n; i++) {
        bool found = false;
        for (int j = 1; j < A->n && !found; j++) {
            found = A->dx[j] == -A->dx[i] && A->dy[j] == -A->dy[i] && A->dz[j] == -A->dz[i];
        }
        if (!found) return false;
    }
    return true;
}

// ---- Union-find over row runs ----

// The neighbours of a voxel in an earlier row (dy, dz) lie at x + lo .. x + hi.
struct EarlierRow {
    int dy, dz;
    int lo, hi;
};

// A symmetric relation seen row by row: usable for run labelling when, within the row, it reaches
// exactly the two next voxels (so a run is connected) and, in every other row it reaches, an
// interval of x. Only the rows before the current one are kept: every link between two rows is
// seen once, from the later row.
class RowShape {
  public:
    RowShape(const vekAdjRel *A, const char *function)
        : rows_(allocArray<EarlierRow>(static_cast<std::size_t>(std::max(A->n, 1)), function)) {
        bool left = false, right = false;
        for (int i = 1; i < A->n; i++) {
            const int dx = A->dx[i], dy = A->dy[i], dz = A->dz[i];
            if (dy == 0 && dz == 0) {
                if (dx == -1) left = true;
                else if (dx == 1) right = true;
                else if (dx != 0) return; // reaches past the next voxel of the row
                continue;
            }
            if (dz > 0 || (dz == 0 && dy > 0)) continue;
            int r = 0;
            while (r < count_ && (rows_[r].dy != dy || rows_[r].dz != dz)) r++;
            if (r == count_) rows_[count_++] = EarlierRow{dy, dz, dx, dx};
            rows_[r].lo = std::min(rows_[r].lo, dx);
            rows_[r].hi = std::max(rows_[r].hi, dx);
        }
        // Each row's displacements must cover their interval without a gap.
        for (int r = 0; r < count_; r++) {
            for (int x = rows_[r].lo; x <= rows_[r].hi; x++) {
                bool present = false;
                for (int i = 1; i < A->n && !present; i++) {
                    present = A->dx[i] == x && A->dy[i] == rows_[r].dy && A->dz[i] == rows_[r].dz;
                }
                if (!present) return;
            }
        }
        usable_ = left && right;
    }
    bool usable() const { return usable_; }
    int count() const { return count_; }
    const EarlierRow &row(int r) const { return rows_[r]; }

  private:
    Buffer<EarlierRow> rows_;
    int count_ = 0;
    bool usable_ = false;
};

// The runs of one row in order, as emit(first x, last x): maximal stretches of voxels each joined
// to the next one. The row is read 64 voxels at a time into bit masks (non-zero voxels, and voxels
// that differ from the one before), from which run starts and ends follow without a branch per
// voxel.
template <Join kJoin, typename Emit>
void forEachRun(const int *v, int xs, Emit &&emit) {
    std::uint64_t carry = 0; // whether the voxel before the current word is non-zero
    int open = -1;           // first voxel of the run in progress
    for (int x0 = 0; x0 < xs; x0 += 64) {
        const int len = std::min(64, xs - x0);
        const int *w = v + x0;
        std::uint64_t nz = 0, ch = 0;
        int i = 0;
#ifdef __SSE2__
        if (len == 64) {
            // 16 voxels at a time, packed to bytes: saturating packs keep non-zero values
            // non-zero, and the all-ones masks of equal pairs all ones.
            const __m128i zero = _mm_setzero_si128();
            const auto load = [](const int *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); };
            const auto pack = [](__m128i a, __m128i b, __m128i c, __m128i d) {
                return _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
            };
            const auto bits = [](__m128i bytes) {
                return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(bytes)));
            };
            for (int k = 0; k < 4; k++) {
                const int *q = w + 16 * k;
                const __m128i a0 = load(q), a1 = load(q + 4), a2 = load(q + 8), a3 = load(q + 12);
                const std::uint64_t zeros = bits(_mm_cmpeq_epi8(pack(a0, a1, a2, a3), zero));
                nz |= (~zeros & 0xFFFF) << (16 * k);
                if constexpr (kJoin == Join::kSameValue) {
                    // Each voxel against the one before it; the row's first voxel has none (and
                    // starts a run whatever the comparison says).
                    const __m128i b0 = x0 == 0 && k == 0 ? _mm_slli_si128(a0, 4) : load(q - 1);
                    const std::uint64_t same = bits(pack(_mm_cmpeq_epi32(a0, b0), _mm_cmpeq_epi32(a1, load(q + 3)),
                                                         _mm_cmpeq_epi32(a2, load(q + 7)), _mm_cmpeq_epi32(a3, load(q + 11))));
                    ch |= (~same & 0xFFFF) << (16 * k);
                }
            }
            if (x0 == 0) ch |= 1;
            i = 64;
        }
#endif
        for (; i < len; i++) {
            nz |= static_cast<std::uint64_t>(w[i] != 0) << i;
            if constexpr (kJoin == Join::kSameValue) {
                ch |= static_cast<std::uint64_t>(x0 + i == 0 || w[i] != w[i - 1]) << i;
            }
        }
        // Whether the voxel after the word continues a run.
        const bool more = x0 + len < xs;
        const std::uint64_t top = std::uint64_t{1} << (len - 1);
        std::uint64_t starts, ends;
        if constexpr (kJoin == Join::kNonZero) {
            starts = nz & ~((nz << 1) | carry);
            const std::uint64_t next = (nz >> 1) | (more && w[len] != 0 ? top : 0);
            ends = nz & ~next;
        } else {
            starts = nz & ch;
            const std::uint64_t nextChanges = (ch >> 1) | (!more || w[len] != w[len - 1] ? top : 0);
            ends = nz & nextChanges;
        }
        carry = nz >> 63;
        for (;;) {
            if (open < 0) {
                if (starts == 0) break;
                open = x0 + __builtin_ctzll(starts);
                starts &= starts - 1;
            }
            if (ends == 0) break;
            emit(open, x0 + __builtin_ctzll(ends));
            ends &= ends - 1;
            open = -1;
        }
    }
}

// Run labelling over blocks of rows, one team of threads through all phases. Each block numbers
// its runs from a base that no earlier block can reach (the most runs its rows could hold), so
// numbers follow the raster order of the runs' first voxels without a pass to count them first;
// within a block they are packed, so the scratch touched grows with the runs found.
template <Join kJoin>
class RunLabeller {
  public:
    // `blocks` fixes the number of blocks of rows (at most one per row); 0 gives one per thread.
    RunLabeller(const vekImage *img, const RowShape &shape, const char *function, int blocks = 0)
        : img_(img), shape_(shape), function_(function), xs_(img->xsize), ys_(img->ysize),
          nrows_(img->ysize * img->zsize), blocks_(blocks) {}

    // Writes the component labels into every voxel of out (of img's domain, the background 0);
    // returns their number.
    int run(int *out) {
        if (img_->n == 0) return 0;
        // Scanning a voxel into runs and joining them costs several voxel operations.
        const int nthreads = threadsFor(8LL * img_->n);
        nchunks_ = std::min(blocks_ > 0 ? blocks_ : nthreads, nrows_);
        // A row of x voxels holds at most (x + 1) / 2 runs of non-zero voxels, and x runs of values.
        perRow_ = kJoin == Join::kNonZero ? (xs_ + 1) / 2 : xs_;
        const auto capacity = static_cast<std::size_t>(nrows_) * static_cast<std::size_t>(perRow_);
        // Only the numbers of runs found are ever written or read.
        start_.reset(allocUninitializedArray<int>(capacity, function_));
        end_.reset(allocUninitializedArray<int>(capacity, function_));
        parent_.reset(allocUninitializedArray<int>(capacity, function_));
        roots_.reset(allocUninitializedArray<int>(capacity, function_));
        rootCount_.reset(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(nchunks_), function_));
        rowStart_.reset(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(nrows_), function_));
        rowEnd_.reset(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(nrows_), function_));
        // The labels are the first writes to a new image, each block's by its worker: large pages
        // make that first touch cheap when each worker's share is large.
        preferHugePagesShared(out, sizeof(int) * static_cast<std::size_t>(img_->n), nthreads);
        int nlabels = 0;
        // Two waits for the whole team: after the blocks are joined on their own, and before the
        // labels are written. Joining across blocks costs in proportion to the runs of the blocks'
        // first rows, numbering the trees to the components: both run on one thread.
#pragma omp parallel num_threads(nthreads)
        {
#pragma omp for schedule(static, 1)
            for (int c = 0; c < nchunks_; c++) scanAndUniteBlock(c);
#pragma omp single
            {
                uniteAcrossBlocks();
                nlabels = numberTrees();
            }
#pragma omp for schedule(static, 1)
            for (int c = 0; c < nchunks_; c++) writeLabels(c, out);
        }
        return nlabels;
    }

  private:
    const int *rowOf(int r) const { return img_->val + static_cast<std::ptrdiff_t>(r) * xs_; }
    int rowBegin(int c) const { return static_cast<int>(std::int64_t{nrows_} * c / nchunks_); }
    std::int64_t rowFirst(int r) const { return rowStart_[r]; }

    std::int64_t find(std::int64_t a) {
        int *parent = parent_.get();
        while (parent[a] != a) {
            parent[a] = parent[parent[a]];
            a = parent[a];
        }
        return a;
    }
    // Joins the tree of root a with that of run b; returns the root of the joined tree. The later
    // root goes under the earlier one, so every root is its component's first run.
    std::int64_t unite(std::int64_t a, std::int64_t b) {
        b = find(b);
        if (b < a) std::swap(a, b);
        if (a < b) parent_[b] = static_cast<int>(a);
        return a;
    }

    // Joins the runs of row r with those of row r2 that the relation links, where a voxel at x of
    // row r reaches x + lo .. x + hi of row r2. The runs of r2 met by each run of r form a window
    // that only moves right.
    void uniteRows(int r, int r2, int lo, int hi) {
        const int *start = start_.get(), *end = end_.get();
        const std::int64_t b1 = rowEnd_[r2];
        std::int64_t j0 = rowFirst(r2);
        const int *v = rowOf(r), *v2 = rowOf(r2);
        for (std::int64_t i = rowFirst(r); i < rowEnd_[r]; i++) {
            const int from = start[i] + lo, to = end[i] + hi;
            while (j0 < b1 && end[j0] < from) j0++;
            std::int64_t root = -1; // of run i, found at its first join and kept up to date
            const int value = v[start[i]];
            for (std::int64_t j = j0; j < b1 && start[j] <= to; j++) {
                if constexpr (kJoin == Join::kSameValue) {
                    if (v2[start[j]] != value) continue;
                }
                root = unite(root < 0 ? find(i) : root, j);
            }
        }
    }

    // Row index of (y + dy, z + dz) for row r, or -1 outside the domain.
    int rowAt(int r, const EarlierRow &e) const {
        const int y = r % ys_ + e.dy, z = r / ys_ + e.dz;
        if (y < 0 || y >= ys_ || z < 0) return -1;
        return y + z * ys_;
    }

    // Finds the runs of a block's rows and joins them with the runs of earlier rows of the block.
    // A block only ever writes the parents of its own runs (parents point to earlier runs of the
    // same tree), so blocks do not interfere.
    void scanAndUniteBlock(int c) {
        int *start = start_.get(), *end = end_.get(), *parent = parent_.get();
        const int r0 = rowBegin(c), r1 = rowBegin(c + 1);
        // The block's runs are numbered from the most that the rows before it could hold, and
        // packed one row after another.
        std::int64_t next = std::int64_t{r0} * perRow_;
        for (int r = r0; r < r1; r++) {
            rowStart_[r] = next;
            forEachRun<kJoin>(rowOf(r), xs_, [&](int s, int e) {
                start[next] = s;
                end[next] = e;
                parent[next] = static_cast<int>(next);
                next++;
            });
            rowEnd_[r] = next;
            for (int k = 0; k < shape_.count(); k++) {
                const EarlierRow &e = shape_.row(k);
                const int r2 = rowAt(r, e);
                if (r2 >= r0) uniteRows(r, r2, e.lo, e.hi);
            }
        }
        // Every run is pointed straight at its root (its parent, an earlier run, already is), and
        // the roots are listed in order from the block's base.
        const std::int64_t base = std::int64_t{r0} * perRow_;
        std::int64_t nroots = 0;
        for (std::int64_t i = base; i < next; i++) {
            if (parent[i] == i) roots_[base + nroots++] = static_cast<int>(i);
            else parent[i] = parent[parent[i]];
        }
        rootCount_[c] = nroots;
    }

    // The links from the first rows of each block into earlier blocks, on one thread.
    void uniteAcrossBlocks() {
        int maxBack = 0;
        for (int k = 0; k < shape_.count(); k++) {
            const EarlierRow &e = shape_.row(k);
            maxBack = std::max(maxBack, -(e.dy + e.dz * ys_));
        }
        for (int c = 1; c < nchunks_; c++) {
            const int r0 = rowBegin(c), r1 = std::min(rowBegin(c + 1), r0 + maxBack);
            for (int r = r0; r < r1; r++) {
                for (int k = 0; k < shape_.count(); k++) {
                    const EarlierRow &e = shape_.row(k);
                    const int r2 = rowAt(r, e);
                    if (r2 >= 0 && r2 < r0) uniteRows(r, r2, e.lo, e.hi);
                }
            }
        }
    }

    // Labels the trees in the order of their roots, the raster order of the components' first
    // voxels: the blocks' roots in order, skipping those joined to an earlier block's tree. A
    // root's label l replaces its parent as -l.
    int numberTrees() {
        int *parent = parent_.get();
        int nlabels = 0;
        for (int c = 0; c < nchunks_; c++) {
            const int *roots = roots_.get() + std::int64_t{rowBegin(c)} * perRow_;
            for (std::int64_t k = 0; k < rootCount_[c]; k++) {
                if (parent[roots[k]] == roots[k]) parent[roots[k]] = -++nlabels;
            }
        }
        return nlabels;
    }

    // The label of a run once the trees are numbered: a run points at its block's root, which
    // holds the label unless the tree goes on into an earlier block.
    int labelOf(std::int64_t i) const {
        const int *parent = parent_.get();
        int v = parent[i];
        while (v >= 0) v = parent[v];
        return -v;
    }

    // Writes every voxel of the block's rows: each row left to right as stretches of background
    // (0) and runs (their labels). A stretch is written in whole blocks of 16 voxels where they
    // stay on the row: the voxels written past its end belong to later stretches of the row, which
    // rewrite them. Runs are a few voxels long, and a fill of their exact lengths costs mostly
    // mispredicted branches.
    void writeLabels(int c, int *out) const {
        constexpr int kBlock = 16;
        const int *start = start_.get(), *end = end_.get();
        const int xs = xs_;
        auto stretch = [xs](int *row, int from, int to, int value) {
            if (from + std::max(to - from, 1) + kBlock - 1 > xs) {
                std::fill(row + from, row + to, value);
                return;
            }
            int *p = row + from;
            do {
                for (int k = 0; k < kBlock; k++) p[k] = value;
                p += kBlock;
            } while (p < row + to);
        };
        for (int r = rowBegin(c); r < rowBegin(c + 1); r++) {
            int *row = out + static_cast<std::ptrdiff_t>(r) * xs;
            int x = 0;
            for (std::int64_t i = rowFirst(r); i < rowEnd_[r]; i++) {
                stretch(row, x, start[i], 0);
                stretch(row, start[i], end[i] + 1, labelOf(i));
                x = end[i] + 1;
            }
            stretch(row, x, xs, 0);
        }
    }

    const vekImage *img_;
    const RowShape &shape_;
    const char *function_;
    int xs_, ys_, nrows_;
    int blocks_;      // the number of blocks asked for, 0 for one per thread
    int nchunks_ = 1; // blocks of rows, joined on their own and then across their first rows
    int perRow_ = 1;  // the most runs one row can hold
    Buffer<int> start_, end_, parent_;
    Buffer<int> roots_;                      // each block's roots, in order from the block's base
    Buffer<std::int64_t> rootCount_;         // and their number
    Buffer<std::int64_t> rowStart_, rowEnd_; // the number of each row's first run, and one past its last
};

// ---- Union-find over voxels ----

// Joins every pair of voxels that a displacement of the relation links (in either direction, since
// each voxel tries all displacements), then numbers the trees by their roots, the first voxel of
// each. Returns the number of components.
template <Join kJoin>
int voxelUnionFind(const vekImage *img, const vekAdjRel *A, int *out, const char *function) {
    const int n = img->n;
    const int *val = img->val;
    Buffer<int> parentBuf(allocArray<int>(static_cast<std::size_t>(n), function));
    int *parent = parentBuf.get();
    for (int p = 0; p < n; p++) parent[p] = p;
    auto find = [parent](int a) {
        int r = a;
        while (parent[r] != r) r = parent[r];
        while (parent[a] != r) {
            const int next = parent[a];
            parent[a] = r;
            a = next;
        }
        return r;
    };
    const Neighborhood nb = neighborhoodOf(A, img, function);
    for (int p = 0; p < n; p++) {
        if (val[p] == 0) continue;
        nb.forEach(p, [&](int q) {
            if (!joins<kJoin>(val[p], val[q])) return;
            const int r = find(p), s = find(q);
            if (r < s) parent[s] = r;
            else if (s < r) parent[r] = s;
        });
    }
    int nlabels = 0;
    for (int p = 0; p < n; p++) {
        if (val[p] == 0) continue;
        const int r = find(p);
        out[p] = r == p ? ++nlabels : out[r];
    }
    return nlabels;
}

// ---- Flood ----

// Grows each component breadth first from its first voxel (raster order) along the relation's
// displacements, through voxels not yet labelled. Returns the number of components.
template <Join kJoin>
int floodLabels(const vekImage *img, const vekAdjRel *A, int *out, const char *function) {
    const int n = img->n;
    const int *val = img->val;
    Buffer<int> fifo(allocArray<int>(static_cast<std::size_t>(n), function));
    const Neighborhood nb = neighborhoodOf(A, img, function);
    int nlabels = 0;
    for (int s = 0; s < n; s++) {
        if (val[s] == 0 || out[s] != 0) continue;
        out[s] = ++nlabels;
        int head = 0, tail = 0;
        fifo[tail++] = s;
        while (head < tail) {
            const int p = fifo[head++];
            nb.forEach(p, [&](int q) {
                if (out[q] == 0 && joins<kJoin>(val[p], val[q])) {
                    out[q] = out[p];
                    fifo[tail++] = q;
                }
            });
        }
    }
    return nlabels;
}

// The components of img under A written into out (img's domain), as a flood grows them: runs or
// voxels joined by union-find when the relation is symmetric, the flood otherwise. `out` is
// zero-filled, or with `zeroed` false holds anything: the run labeller writes every voxel, the
// others get zeros first.
template <Join kJoin>
int labelComponents(const vekImage *img, const vekAdjRel *A, int *out, const char *function, bool zeroed = true) {
    const bool symmetric = isSymmetric(A);
    if (symmetric) {
        const RowShape shape(A, function);
        if (shape.usable()) return RunLabeller<kJoin>(img, shape, function).run(out);
    }
    if (!zeroed) std::fill(out, out + img->n, 0);
    if (!symmetric) return floodLabels<kJoin>(img, A, out, function);
    return voxelUnionFind<kJoin>(img, A, out, function);
}

} // namespace vek::detail::forest
