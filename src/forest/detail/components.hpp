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

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/neighborhood.hpp"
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

template <Join kJoin>
class RunLabeller {
  public:
    RunLabeller(const vekImage *img, const RowShape &shape, const char *function)
        : img_(img), shape_(shape), function_(function), xs_(img->xsize), ys_(img->ysize),
          nrows_(img->ysize * img->zsize) {}

    // Writes the component labels into out (zero-filled, of img's domain); returns their number.
    int run(int *out) {
        if (img_->n == 0) return 0;
        nthreads_ = img_->n > kParallelThreshold ? std::max(1, omp_get_max_threads()) : 1;
        nchunks_ = std::min(nthreads_, nrows_);
        findRuns();
        uniteRuns();
        const int nlabels = numberComponents();
        writeLabels(out);
        return nlabels;
    }

  private:
    const int *rowOf(int r) const { return img_->val + static_cast<std::ptrdiff_t>(r) * xs_; }
    int chunkBegin(int c) const { return static_cast<int>(std::int64_t{nrows_} * c / nchunks_); }

    // Runs are maximal stretches of a row whose voxels join their next one; numbered in raster
    // order, so a smaller number means an earlier first voxel.
    void findRuns() {
        rowRun_.reset(allocArray<int>(static_cast<std::size_t>(nrows_) + 1, function_));
        int *rowRun = rowRun_.get();
#pragma omp parallel for schedule(static) num_threads(nthreads_)
        for (int r = 0; r < nrows_; r++) rowRun[r + 1] = scanRow(r, nullptr, nullptr, 0);
        std::int64_t total = 0;
        for (int r = 0; r < nrows_; r++) {
            total += rowRun[r + 1];
            if (total > INT_MAX) fatal(function_, "Cannot allocate memory space");
            rowRun[r + 1] = static_cast<int>(total);
        }
        nruns_ = static_cast<int>(total);
        const auto size = static_cast<std::size_t>(nruns_);
        start_.reset(allocArray<int>(size, function_));
        end_.reset(allocArray<int>(size, function_));
        parent_.reset(allocArray<int>(size, function_));
        int *start = start_.get(), *end = end_.get(), *parent = parent_.get();
#pragma omp parallel for schedule(static) num_threads(nthreads_)
        for (int r = 0; r < nrows_; r++) {
            scanRow(r, start, end, rowRun[r]);
            for (int i = rowRun[r]; i < rowRun[r + 1]; i++) parent[i] = i;
        }
    }

    // Counts the runs of row r, storing them from index `first` when start is not null.
    int scanRow(int r, int *start, int *end, int first) const {
        const int *v = rowOf(r);
        int count = 0, x = 0;
        while (x < xs_) {
            while (x < xs_ && v[x] == 0) x++;
            if (x == xs_) break;
            const int s = x++;
            if constexpr (kJoin == Join::kNonZero) {
                while (x < xs_ && v[x] != 0) x++;
            } else {
                while (x < xs_ && v[x] == v[s]) x++;
            }
            if (start != nullptr) {
                start[first + count] = s;
                end[first + count] = x - 1;
            }
            count++;
        }
        return count;
    }

    int find(int a) {
        int *parent = parent_.get();
        while (parent[a] != a) {
            parent[a] = parent[parent[a]];
            a = parent[a];
        }
        return a;
    }
    // The later root goes under the earlier one, so every root is its component's first run.
    void unite(int a, int b) {
        a = find(a);
        b = find(b);
        if (a < b) parent_[b] = a;
        else if (b < a) parent_[a] = b;
    }

    // Joins the runs of row r with those of row r2 that the relation links, where a voxel at x of
    // row r reaches x + lo .. x + hi of row r2. The runs of r2 met by each run of r form a window
    // that only moves right.
    void uniteRows(int r, int r2, int lo, int hi) {
        const int *start = start_.get(), *end = end_.get();
        const int b1 = rowRun_[r2 + 1];
        int j0 = rowRun_[r2];
        const int *v = rowOf(r), *v2 = rowOf(r2);
        for (int i = rowRun_[r]; i < rowRun_[r + 1]; i++) {
            const int from = start[i] + lo, to = end[i] + hi;
            while (j0 < b1 && end[j0] < from) j0++;
            for (int j = j0; j < b1 && start[j] <= to; j++) {
                if constexpr (kJoin == Join::kSameValue) {
                    if (v[start[i]] != v2[start[j]]) continue;
                }
                unite(i, j);
            }
        }
    }

    // Row index of (y + dy, z + dz) for row r, or -1 outside the domain.
    int rowAt(int r, const EarlierRow &e) const {
        const int y = r % ys_ + e.dy, z = r / ys_ + e.dz;
        if (y < 0 || y >= ys_ || z < 0) return -1;
        return y + z * ys_;
    }

    // Each block of rows joins its own runs; links that reach into an earlier block are joined
    // afterwards on one thread. A block only ever writes the parents of its own runs (parents
    // always point to earlier runs of the same tree), so blocks do not interfere.
    void uniteRuns() {
        int maxBack = 0;
        for (int k = 0; k < shape_.count(); k++) {
            const EarlierRow &e = shape_.row(k);
            maxBack = std::max(maxBack, -(e.dy + e.dz * ys_));
        }
#pragma omp parallel for schedule(static, 1) num_threads(nthreads_)
        for (int c = 0; c < nchunks_; c++) {
            const int r0 = chunkBegin(c), r1 = chunkBegin(c + 1);
            for (int r = r0; r < r1; r++) {
                for (int k = 0; k < shape_.count(); k++) {
                    const EarlierRow &e = shape_.row(k);
                    const int r2 = rowAt(r, e);
                    if (r2 >= r0) uniteRows(r, r2, e.lo, e.hi);
                }
            }
        }
        for (int c = 1; c < nchunks_; c++) {
            const int r0 = chunkBegin(c), r1 = std::min(chunkBegin(c + 1), r0 + maxBack);
            for (int r = r0; r < r1; r++) {
                for (int k = 0; k < shape_.count(); k++) {
                    const EarlierRow &e = shape_.row(k);
                    const int r2 = rowAt(r, e);
                    if (r2 >= 0 && r2 < r0) uniteRows(r, r2, e.lo, e.hi);
                }
            }
        }
    }

    // Labels in the order of the roots, which is the raster order of the components' first
    // voxels. `root_` receives each run's root, then each run's label.
    int numberComponents() {
        const int n = nruns_;
        root_.reset(allocArray<int>(static_cast<std::size_t>(n), function_));
        int *root = root_.get();
        int *parent = parent_.get();
        Buffer<int> perChunk(allocArray<int>(static_cast<std::size_t>(nchunks_) + 1, function_));
        int *first = perChunk.get();
        auto runBegin = [&](int c) { return static_cast<int>(std::int64_t{n} * c / nchunks_); };
#pragma omp parallel for schedule(static, 1) num_threads(nthreads_)
        for (int c = 0; c < nchunks_; c++) {
            int roots = 0;
            for (int i = runBegin(c); i < runBegin(c + 1); i++) {
                int a = i;
                while (parent[a] != a) a = parent[a];
                root[i] = a;
                roots += a == i;
            }
            first[c + 1] = roots;
        }
        for (int c = 0; c < nchunks_; c++) first[c + 1] += first[c];
        // The parents are no longer needed: they become the roots' labels.
        int *label = parent;
#pragma omp parallel for schedule(static, 1) num_threads(nthreads_)
        for (int c = 0; c < nchunks_; c++) {
            int next = first[c];
            for (int i = runBegin(c); i < runBegin(c + 1); i++) {
                if (root[i] == i) label[i] = ++next;
            }
        }
#pragma omp parallel for schedule(static) num_threads(nthreads_)
        for (int i = 0; i < n; i++) root[i] = label[root[i]];
        return first[nchunks_];
    }

    void writeLabels(int *out) const {
        const int *start = start_.get(), *end = end_.get(), *label = root_.get(), *rowRun = rowRun_.get();
#pragma omp parallel for schedule(static) num_threads(nthreads_)
        for (int r = 0; r < nrows_; r++) {
            int *row = out + static_cast<std::ptrdiff_t>(r) * xs_;
            for (int i = rowRun[r]; i < rowRun[r + 1]; i++) std::fill(row + start[i], row + end[i] + 1, label[i]);
        }
    }

    const vekImage *img_;
    const RowShape &shape_;
    const char *function_;
    int xs_, ys_, nrows_;
    int nthreads_ = 1;
    int nchunks_ = 1; // blocks of rows, joined on their own and then across their first rows
    int nruns_ = 0;
    Buffer<int> rowRun_, start_, end_, parent_, root_;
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

// The components of img under A written into out (zero-filled, img's domain), as a flood grows
// them: runs or voxels joined by union-find when the relation is symmetric, the flood otherwise.
template <Join kJoin>
int labelComponents(const vekImage *img, const vekAdjRel *A, int *out, const char *function) {
    if (!isSymmetric(A)) return floodLabels<kJoin>(img, A, out, function);
    const RowShape shape(A, function);
    if (shape.usable()) return RunLabeller<kJoin>(img, shape, function).run(out);
    return voxelUnionFind<kJoin>(img, A, out, function);
}

} // namespace vek::detail::forest
