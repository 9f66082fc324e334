// The neighbour walk: the one way an operator visits the neighbours of a voxel under an adjacency
// relation. Forest operators, filters, gradients, samplers and graphs over images all walk
// through it, so that they agree on which neighbours exist and in which order.
//
//   const Neighborhood nb = neighborhoodOf(A, img, function);           // origin left out
//   const Neighborhood nb = neighborhoodOf(A, img, function, Origin::kVisit);
//
// The relation becomes, once per image geometry, voxel-index offsets and the frame inside which
// every offset lands in the domain. Each voxel then takes the interior path (plain offsets, no
// test) or the border path (coordinates checked per displacement), chosen once per voxel and not
// per neighbour. The body that handles a neighbour is written once and serves both paths:
//
//   visit(q)       or   visit(q, i)
//
// with q the neighbour's voxel index and i the index in the relation of the displacement that
// leads to it (A->dx[i], A->dy[i], A->dz[i]; the index into per-displacement tables such as kernel
// weights). Neighbours come in the relation's stored order, displacements that leave the domain
// skipped; operators resolve ties in this order, so both paths visit the same neighbours in the
// same order and give the same sums.
//
// Two ways to reach a voxel's neighbours:
//   - from any voxel, in any order (a voxel taken out of a queue, the forest engine's operator
//     policies): nb.forEach(p, visit), nb.anyOf(p, decide, outside), or nb.around(p, body) for
//     several walks around p. Coordinates come from the voxel index by a division through a
//     precomputed reciprocal.
//   - over every voxel of the image, row by row: nb.forEachVoxel(parallel, body), body(p, around),
//     which knows each voxel's path without any division; `around` (an AroundVoxel) walks that
//     voxel's neighbours, as often as the body needs: around.forEach(visit), around.anyOf(decide).
//     nb.forEachRow serves kernels that sweep the interior of a row displacement by displacement;
//     nb.forEachSample the voxels that a strided subsampling keeps, and nb.forEachSampleRow their
//     rows, for kernels that sweep them.
//
// A displacement at least as long as the domain along some axis can never land in it and is not
// part of the walk (a volume's relation over a planar image walks its planar section); this also
// keeps every offset within the int range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekAdjacency.h"
#include "vekImage.h"

// A voxel's walk is always merged into the body that calls it: left out of line, it would take
// the visitor's closure by address, and whatever the closure refers to (the voxel, its running
// sums) would then live in memory for the whole loop around it.
#define VEK_WALK_INLINE [[gnu::always_inline]] inline

namespace vek::detail {

// Exact quotient of a 32-bit non-negative numerator by a fixed positive divisor with one multiply
// (the numerator and the divisor both fit in 32 bits, which makes the 64-bit reciprocal exact).
class FastDivider {
  public:
    FastDivider() = default;
    explicit FastDivider(std::uint32_t d) : d_(d), m_(d > 1 ? UINT64_MAX / d + 1 : 0) {}
    std::uint32_t operator()(std::uint32_t a) const {
        if (d_ <= 1) return a;
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(m_) * a) >> 64);
    }

  private:
    std::uint32_t d_ = 1;
    std::uint64_t m_ = 0;
};

// Whether a walk includes the relation's first displacement, the origin in every relation the
// library builds: left out by operators that look at the other voxels around p (forests,
// differences, borders), kept by those that weigh p itself (filters, medians, neighbour bands).
enum class Origin { kSkip, kVisit };

class Neighborhood;

// The walk around one voxel p, on the interior path (kChecked false: every displacement lands in
// the domain) or the border path (kChecked true: coordinates checked per displacement).
template <bool kCheckedPath>
class AroundVoxel {
  public:
    static constexpr bool kChecked = kCheckedPath;

    // Calls visit(q), or visit(q, i) when it takes two, for every neighbour q in relation order.
    template <typename Visit>
    VEK_WALK_INLINE void forEach(Visit &&visit) const;

    // True as soon as decide(q) is true for a neighbour q (relation order); outside() is asked
    // instead for a displacement that leaves the domain here, and its true also ends the walk.
    template <typename Decide, typename Outside>
    VEK_WALK_INLINE bool anyOf(Decide &&decide, Outside &&outside) const;
    template <typename Decide>
    VEK_WALK_INLINE bool anyOf(Decide &&decide) const {
        return anyOf(decide, [] { return false; });
    }

    int voxel() const { return p_; }

  private:
    friend class Neighborhood;
    AroundVoxel(const Neighborhood &nb, int p, int x, int y, int z) : nb_(nb), p_(p), x_(x), y_(y), z_(z) {}
    template <typename Visit>
    VEK_WALK_INLINE static void call(Visit &visit, int q, int i) {
        if constexpr (std::is_invocable_v<Visit &, int, int>) {
            visit(q, i);
        } else {
            visit(q);
        }
    }

    const Neighborhood &nb_;
    int p_, x_, y_, z_;
};

class Neighborhood {
  public:
    // The relation's displacements (from the second one on, or from the first with Origin::kVisit)
    // over a domain of the given sizes. A null relation walks no neighbours.
    Neighborhood(const vekAdjRel *A, int xsize, int ysize, int zsize, const char *function,
                 Origin origin = Origin::kSkip)
        : xsize_(xsize), ysize_(ysize), zsize_(zsize), plane_(xsize * ysize),
          divX_(static_cast<std::uint32_t>(xsize > 0 ? xsize : 1)),
          divPlane_(static_cast<std::uint32_t>(plane_ > 0 ? plane_ : 1)) {
        const int first = origin == Origin::kVisit ? 0 : 1;
        const int n = A != nullptr ? A->n : 0;
        const auto room = static_cast<std::size_t>(n > first ? n - first : 0);
        steps_.reset(allocArray<Step>(room, function));
        rel_.reset(allocArray<vekVoxel>(static_cast<std::size_t>(n > 0 ? n : 0), function));
        int maxNegX = 0, maxPosX = 0, maxNegY = 0, maxPosY = 0, maxNegZ = 0, maxPosZ = 0;
        for (int i = 0; i < n; i++) rel_[i] = vekVoxel{A->dx[i], A->dy[i], A->dz[i], 0};
        for (int i = first; i < n; i++) {
            const std::int64_t ax = A->dx[i], ay = A->dy[i], az = A->dz[i];
            const bool lands = ax > -xsize && ax < xsize && ay > -ysize && ay < ysize && az > -zsize && az < zsize;
            if (!lands) continue;
            const auto offset = static_cast<int>(ax + ay * xsize + az * std::int64_t{plane_});
            steps_[count_++] = Step{offset, i, A->dx[i], A->dy[i], A->dz[i]};
            maxNegX = std::max(maxNegX, -A->dx[i]);
            maxPosX = std::max(maxPosX, A->dx[i]);
            maxNegY = std::max(maxNegY, -A->dy[i]);
            maxPosY = std::max(maxPosY, A->dy[i]);
            maxNegZ = std::max(maxNegZ, -A->dz[i]);
            maxPosZ = std::max(maxPosZ, A->dz[i]);
        }
        loX_ = maxNegX;
        hiX_ = xsize - maxPosX;
        loY_ = maxNegY;
        hiY_ = ysize - maxPosY;
        loZ_ = maxNegZ;
        hiZ_ = zsize - maxPosZ;
    }

    // ---- From any voxel ----

    // Calls visit(q), or visit(q, i) when it takes two, for every neighbour q of voxel p. The two
    // loops are written out here rather than through AroundVoxel: merged into a forest loop, this
    // smaller walk leaves the compiler room to inline the queue as well.
    template <typename Visit>
    void forEach(int p, Visit &&visit) const {
        int x, y, z;
        coords(p, x, y, z);
        const Step *step = steps_.get(), *end = step + count_;
        if (interior(x, y, z)) {
            for (; step != end; step++) AroundVoxel<false>::call(visit, p + step->offset, step->index);
            return;
        }
        for (; step != end; step++) {
            if (inside(x + step->dx, y + step->dy, z + step->dz)) {
                AroundVoxel<true>::call(visit, p + step->offset, step->index);
            }
        }
    }

    // AroundVoxel::anyOf around voxel p.
    template <typename Decide, typename Outside>
    bool anyOf(int p, Decide &&decide, Outside &&outside) const {
        int x, y, z;
        coords(p, x, y, z);
        if (interior(x, y, z)) return AroundVoxel<false>(*this, p, x, y, z).anyOf(decide, outside);
        return AroundVoxel<true>(*this, p, x, y, z).anyOf(decide, outside);
    }

    // Calls body(around) once with the walk around voxel p on its path (AroundVoxel<false> or
    // <true>), for a body that walks p's neighbours more than once or hands the walk on.
    template <typename Body>
    void around(int p, Body &&body) const {
        int x, y, z;
        coords(p, x, y, z);
        if (interior(x, y, z)) {
            body(AroundVoxel<false>(*this, p, x, y, z));
        } else {
            body(AroundVoxel<true>(*this, p, x, y, z));
        }
    }

    // ---- Over every voxel ----

    // Calls row(base, y, z, x0, x1) for every row of the domain: base is the index of the row's
    // first voxel and [x0, x1) the span of the row on the interior path (empty when the whole row
    // is on the border path). Rows are shared statically among threads when `parallel` is set and
    // the work pays for them; a row must write only its own voxels, so that the result does not
    // depend on the thread count.
    template <typename Row>
    void forEachRow(bool parallel, Row &&row) const {
        const int xs = xsize_, ys = ysize_, zs = zsize_;
        const std::int64_t rows = ys > 0 && zs > 0 ? std::int64_t{ys} * zs : 0;
        const int x0 = std::clamp(loX_, 0, xs), x1 = std::max(x0, std::min(hiX_, xs));
        const int nt = parallel ? threadsFor(rows * xs * static_cast<long long>(count_ + 1)) : 1;
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (std::int64_t r = 0; r < rows; r++) {
            const int y = static_cast<int>(r % ys), z = static_cast<int>(r / ys);
            const bool innerRow = y >= loY_ && y < hiY_ && z >= loZ_ && z < hiZ_;
            row(static_cast<int>(r * xs), y, z, innerRow ? x0 : 0, innerRow ? x1 : 0);
        }
    }

    // Calls body(p, around) for every voxel p, around being its walk (see forEachRow for
    // `parallel`).
    template <typename Body>
    void forEachVoxel(bool parallel, Body &&body) const {
        forEachRow(parallel, [&](int base, int y, int z, int x0, int x1) {
            for (int x = 0; x < x0; x++) body(base + x, AroundVoxel<true>(*this, base + x, x, y, z));
            for (int x = x0; x < x1; x++) body(base + x, AroundVoxel<false>(*this, base + x, x, y, z));
            for (int x = std::max(x0, x1); x < xsize_; x++) {
                body(base + x, AroundVoxel<true>(*this, base + x, x, y, z));
            }
        });
    }

    // Calls row(r, base, y, z, i0, i1) for the rows of the voxels whose coordinates are the
    // multiples 0, s, 2s, ... of the stride s along every axis: w such voxels per row, h rows per
    // slice, d slices (at most the number of such multiples in the domain), in raster order. r
    // numbers the rows (their voxels are samples r * w to r * w + w - 1), base is the index of the
    // row's first voxel (x = 0), (y, z) its coordinates, and samples i0 <= i < i1 (voxel
    // base + i * s) are on the interior path, the others on the border path (atBorder). This is the
    // walk of an operator that computes its result only where a strided subsampling keeps it.
    // Rows are shared as in forEachRow (`visitCost` elementary operations per neighbour visit, such
    // as the bands a visit reads, weigh the work); a row must write only its own samples.
    template <typename Row>
    void forEachSampleRow(int stride, int w, int h, int d, bool parallel, Row &&row, long long visitCost = 1) const {
        const int s = std::max(stride, 1);
        const std::int64_t rows = h > 0 && d > 0 ? std::int64_t{h} * d : 0;
        const long long work = rows * std::max(w, 0) * static_cast<long long>(count_ + 1) * std::max(visitCost, 1LL);
        // The samples whose x lies in [loX, hiX): from ceil(loX / s) up to ceil(hiX / s).
        const int i0 = std::clamp((std::max(loX_, 0) + s - 1) / s, 0, std::max(w, 0));
        const int i1 = std::clamp((std::max(hiX_, 0) + s - 1) / s, i0, std::max(w, 0));
        const int nt = parallel ? threadsFor(work) : 1;
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (std::int64_t r = 0; r < rows; r++) {
            const int y = static_cast<int>(r % h) * s, z = static_cast<int>(r / h) * s;
            const bool innerRow = y >= loY_ && y < hiY_ && z >= loZ_ && z < hiZ_;
            const int base = static_cast<int>(std::int64_t{y} * xsize_ + std::int64_t{z} * plane_);
            row(r, base, y, z, innerRow ? i0 : 0, innerRow ? i1 : 0);
        }
    }

    // Calls body(k, p, around) for every voxel of the rows of forEachSampleRow, k numbering them in
    // raster order (the voxels of the image subsampled by the stride).
    template <typename Body>
    void forEachSample(int stride, int w, int h, int d, bool parallel, Body &&body, long long visitCost = 1) const {
        const int s = std::max(stride, 1);
        forEachSampleRow(
            s, w, h, d, parallel,
            [&](std::int64_t r, int base, int y, int z, int i0, int i1) {
                std::int64_t k = r * w;
                for (int i = 0, x = 0; i < w; i++, x += s, k++) {
                    if (i >= i0 && i < i1) {
                        body(k, base + x, AroundVoxel<false>(*this, base + x, x, y, z));
                    } else {
                        body(k, base + x, AroundVoxel<true>(*this, base + x, x, y, z));
                    }
                }
            },
            visitCost);
    }

    // The walk around the voxel at (x, y, z) of index p on the border path, for a row kernel's
    // border voxels.
    AroundVoxel<true> atBorder(int p, int x, int y, int z) const {
        return AroundVoxel<true>(*this, p, x, y, z);
    }

    // ---- The domain and the walk's displacements ----

    int xsize() const { return xsize_; }
    int ysize() const { return ysize_; }
    int zsize() const { return zsize_; }

    // The number of displacements walked, and the k-th of them in walk order: its offset of voxel
    // index (valid from voxels on the interior path) and its index in the relation.
    int size() const { return count_; }
    int offset(int k) const { return steps_[k].offset; }
    int index(int k) const { return steps_[k].index; }

    // The relation's i-th displacement (t 0), i as handed to visit(q, i).
    vekVoxel displacement(int i) const { return rel_[i]; }

    // The coordinates of voxel p (t 0).
    vekVoxel voxel(int p) const {
        vekVoxel u{0, 0, 0, 0};
        coords(p, u.x, u.y, u.z);
        return u;
    }

    // Hints the cache lines of data[p] and of data[q] for the neighbours q of p (all
    // displacements, inside the domain or not: a prefetch never faults, and the addresses are
    // formed without pointer arithmetic beyond the array).
    template <typename T>
    void prefetchAround(int p, const T *data) const {
        const auto base = reinterpret_cast<std::uintptr_t>(data);
        __builtin_prefetch(data + p);
        for (int k = 0; k < count_; k++) {
            const std::intptr_t offset =
                static_cast<std::intptr_t>(p + steps_[k].offset) * static_cast<std::intptr_t>(sizeof(T));
            __builtin_prefetch(reinterpret_cast<const void *>(base + static_cast<std::uintptr_t>(offset)));
        }
    }
    // The same for rows of `width` values per voxel: both ends of each row, which may straddle
    // two lines.
    template <typename T>
    void prefetchRowsAround(int p, const T *data, int width) const {
        const auto base = reinterpret_cast<std::uintptr_t>(data);
        const auto row = static_cast<std::intptr_t>(width) * static_cast<std::intptr_t>(sizeof(T));
        const auto fetch = [&](std::intptr_t q) {
            const auto at = base + static_cast<std::uintptr_t>(q * row);
            __builtin_prefetch(reinterpret_cast<const void *>(at));
            __builtin_prefetch(reinterpret_cast<const void *>(at + static_cast<std::uintptr_t>(row - 1)));
        };
        fetch(p);
        for (int k = 0; k < count_; k++) fetch(static_cast<std::intptr_t>(p) + steps_[k].offset);
    }

  private:
    template <bool>
    friend class AroundVoxel;

    void coords(int p, int &x, int &y, int &z) const {
        const auto up = static_cast<std::uint32_t>(p);
        const std::uint32_t zq = divPlane_(up);
        const std::uint32_t r = up - zq * static_cast<std::uint32_t>(plane_);
        const std::uint32_t yq = divX_(r);
        z = static_cast<int>(zq);
        y = static_cast<int>(yq);
        x = static_cast<int>(r - yq * static_cast<std::uint32_t>(xsize_));
    }
    bool interior(int x, int y, int z) const {
        return x >= loX_ && x < hiX_ && y >= loY_ && y < hiY_ && z >= loZ_ && z < hiZ_;
    }
    bool inside(int x, int y, int z) const {
        return static_cast<unsigned>(x) < static_cast<unsigned>(xsize_) &&
               static_cast<unsigned>(y) < static_cast<unsigned>(ysize_) &&
               static_cast<unsigned>(z) < static_cast<unsigned>(zsize_);
    }

    int xsize_, ysize_, zsize_, plane_;
    FastDivider divX_, divPlane_;
    // A walked displacement: its offset of voxel index, its index in the relation and its shift.
    // One record per step keeps a walk's loop down to one pointer, which the forest loops have
    // no register to spare for beyond.
    struct Step {
        int offset, index, dx, dy, dz;
    };
    int count_ = 0;
    Buffer<Step> steps_;   // in walk order
    Buffer<vekVoxel> rel_; // every displacement of the relation, by its index
    int loX_ = 0, hiX_ = 0, loY_ = 0, hiY_ = 0, loZ_ = 0, hiZ_ = 0;
};

// The walk reads the neighbourhood's sizes into locals first: the visitor writes through pointers
// that the compiler cannot tell apart from them.
template <bool kCheckedPath>
template <typename Visit>
VEK_WALK_INLINE void AroundVoxel<kCheckedPath>::forEach(Visit &&visit) const {
    const auto *step = nb_.steps_.get(), *end = step + nb_.count_;
    const int p = p_;
    if constexpr (kCheckedPath) {
        const int x = x_, y = y_, z = z_;
        const auto xs = static_cast<unsigned>(nb_.xsize_), ys = static_cast<unsigned>(nb_.ysize_),
                   zs = static_cast<unsigned>(nb_.zsize_);
        for (; step != end; step++) {
            if (static_cast<unsigned>(x + step->dx) < xs && static_cast<unsigned>(y + step->dy) < ys &&
                static_cast<unsigned>(z + step->dz) < zs) {
                call(visit, p + step->offset, step->index);
            }
        }
    } else {
        for (; step != end; step++) call(visit, p + step->offset, step->index);
    }
}

template <bool kCheckedPath>
template <typename Decide, typename Outside>
VEK_WALK_INLINE bool AroundVoxel<kCheckedPath>::anyOf(Decide &&decide, Outside &&outside) const {
    const auto *step = nb_.steps_.get(), *end = step + nb_.count_;
    for (; step != end; step++) {
        if (!kCheckedPath || nb_.inside(x_ + step->dx, y_ + step->dy, z_ + step->dz)) {
            if (decide(p_ + step->offset)) return true;
        } else if (outside()) {
            return true;
        }
    }
    return false;
}

// The walk of relation A over img's domain (an image, float image or multiband image).
template <typename Img>
Neighborhood neighborhoodOf(const vekAdjRel *A, const Img *img, const char *function,
                            Origin origin = Origin::kSkip) {
    return Neighborhood(A, img->xsize, img->ysize, img->zsize, function, origin);
}

} // namespace vek::detail
