// Neighbourhood walks of the forest operators: an adjacency relation turned once into voxel-index
// offsets for one image geometry, with the interior (unchecked) or border (checked) path chosen
// once per voxel rather than once per neighbour.
//
// Every walk visits the relation's displacements in stored order from the second one on (the
// first is the origin) and skips those that leave the domain; the forest operators resolve ties in
// this order, so both paths must visit the same neighbours in the same order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/detail/memory.hpp"
#include "vekAdjacency.h"
#include "vekImage.h"

namespace vek::detail::forest {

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

class Neighborhood {
  public:
    // The relation's displacements after the first, over a domain of the given sizes. A
    // displacement at least as long as the domain along some axis can never land inside it and is
    // dropped here, which also keeps every offset within the int range.
    Neighborhood(const vekAdjRel *A, int xsize, int ysize, int zsize, const char *function)
        : xsize_(xsize), ysize_(ysize), zsize_(zsize), plane_(xsize * ysize),
          divX_(static_cast<std::uint32_t>(xsize > 0 ? xsize : 1)),
          divPlane_(static_cast<std::uint32_t>(plane_ > 0 ? plane_ : 1)) {
        const int n = A != nullptr && A->n > 1 ? A->n - 1 : 0;
        dq_.reset(allocArray<int>(static_cast<std::size_t>(n), function));
        dx_.reset(allocArray<int>(static_cast<std::size_t>(n), function));
        dy_.reset(allocArray<int>(static_cast<std::size_t>(n), function));
        dz_.reset(allocArray<int>(static_cast<std::size_t>(n), function));
        int maxNegX = 0, maxPosX = 0, maxNegY = 0, maxPosY = 0, maxNegZ = 0, maxPosZ = 0;
        for (int i = 1; i <= n; i++) {
            const std::int64_t ax = A->dx[i], ay = A->dy[i], az = A->dz[i];
            if (ax <= -xsize || ax >= xsize || ay <= -ysize || ay >= ysize || az <= -zsize || az >= zsize) continue;
            dx_[count_] = A->dx[i];
            dy_[count_] = A->dy[i];
            dz_[count_] = A->dz[i];
            dq_[count_] = static_cast<int>(ax + ay * xsize + az * std::int64_t{plane_});
            count_++;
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

    // Calls visit(q) for every neighbour q of voxel p inside the domain, in relation order, or
    // visit(q, i) with the index i of the displacement (see displacement) when visit takes two.
    template <typename Visit>
    void forEach(int p, Visit &&visit) const {
        int x, y, z;
        coords(p, x, y, z);
        const int *dq = dq_.get();
        if (interior(x, y, z)) {
            for (int i = 0; i < count_; i++) call(visit, p + dq[i], i);
            return;
        }
        for (int i = 0; i < count_; i++) {
            if (inside(x + dx_[i], y + dy_[i], z + dz_[i])) call(visit, p + dq[i], i);
        }
    }

    // The i-th displacement that forEach walks (t 0).
    vekVoxel displacement(int i) const { return vekVoxel{dx_[i], dy_[i], dz_[i], 0}; }

    // The coordinates of voxel p (t 0).
    vekVoxel voxel(int p) const {
        vekVoxel u{0, 0, 0, 0};
        coords(p, u.x, u.y, u.z);
        return u;
    }

    // True as soon as decide(q) is true for a neighbour q inside the domain (relation order);
    // outside(i) is asked instead for a displacement that leaves the domain, and its true also
    // ends the walk.
    template <typename Decide, typename Outside>
    bool anyOf(int p, Decide &&decide, Outside &&outside) const {
        int x, y, z;
        coords(p, x, y, z);
        const int *dq = dq_.get();
        const bool all_inside = interior(x, y, z);
        for (int i = 0; i < count_; i++) {
            if (all_inside || inside(x + dx_[i], y + dy_[i], z + dz_[i])) {
                if (decide(p + dq[i])) return true;
            } else if (outside()) {
                return true;
            }
        }
        return false;
    }

    // Hints the cache lines of data[p] and of data[q] for the neighbours q of p (all
    // displacements, inside the domain or not: a prefetch never faults, and the addresses are
    // formed without pointer arithmetic beyond the array).
    template <typename T>
    void prefetchAround(int p, const T *data) const {
        const auto base = reinterpret_cast<std::uintptr_t>(data);
        __builtin_prefetch(data + p);
        for (int i = 0; i < count_; i++) {
            const std::intptr_t offset = static_cast<std::intptr_t>(p + dq_[i]) * static_cast<std::intptr_t>(sizeof(T));
            __builtin_prefetch(reinterpret_cast<const void *>(base + static_cast<std::uintptr_t>(offset)));
        }
    }

    int size() const { return count_; }

  private:
    template <typename Visit>
    static void call(Visit &visit, int q, int i) {
        if constexpr (std::is_invocable_v<Visit &, int, int>) {
            visit(q, i);
        } else {
            visit(q);
        }
    }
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
    int count_ = 0;
    Buffer<int> dq_, dx_, dy_, dz_;
    int loX_ = 0, hiX_ = 0, loY_ = 0, hiY_ = 0, loZ_ = 0, hiZ_ = 0;
};

inline Neighborhood neighborhoodOf(const vekAdjRel *A, const vekImage *img, const char *function) {
    return Neighborhood(A, img->xsize, img->ysize, img->zsize, function);
}

} // namespace vek::detail::forest
