// Which regions of a label image touch: the one scan behind region adjacency graphs (the region
// graph of the forest operators, the region adjacency of image graphs).
//
// Each voxel p of a region a looks at its neighbours q under a relation (Neighborhood: the origin
// left out, displacements that leave the domain skipped); a neighbour of another region b gives the
// arc (a, b). Arcs are directed as the relation is: with a symmetric relation (b, a) comes with
// (a, b).
//
// The voxels are split into one contiguous block per thread; each thread lists the arcs of its
// block, dropping most repeats on the way with a small cache of the arcs it saw last (a border
// between two regions gives the same arc voxel after voxel). The lists are then gathered by source
// region and every region's targets sorted and made unique. The result is the same set of arcs in
// the same order whatever the number of threads: no worker ever writes into another's list, and
// nothing depends on which worker finishes first.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "image/detail/neighborhood.hpp"

namespace vek::detail {

// The arcs between regions in compressed rows: region a touches target[first[a]] up to
// target[first[a + 1] - 1], by increasing index, each once.
struct RegionArcs {
    Buffer<std::int64_t> first; // nregions + 1 offsets
    Buffer<int> target;
};

namespace touching {

// A list of 64-bit arcs (source in the high half, target in the low half) that one thread fills.
// The thread keeps it in locals while it scans and stores it in the team's table when it is done,
// so that no two threads write to one cache line while they scan.
struct ArcList {
    std::uint64_t *data;
    std::size_t size, capacity;
};

inline void push(ArcList &list, std::uint64_t arc, const char *function) {
    if (list.size == list.capacity) {
        const std::size_t capacity = list.capacity == 0 ? 1024 : 2 * list.capacity;
        auto *data = static_cast<std::uint64_t *>(std::realloc(list.data, capacity * sizeof(std::uint64_t)));
        if (data == nullptr) fatal(function, "Cannot allocate memory space");
        list.data = data;
        list.capacity = capacity;
    }
    list.data[list.size++] = arc;
}

// The lists of a team, freed with it.
class ArcLists {
  public:
    ArcLists(int n, const char *function)
        : n_(n), list_(allocArray<ArcList>(static_cast<std::size_t>(n), function)) {}
    ArcLists(const ArcLists &) = delete;
    ArcLists &operator=(const ArcLists &) = delete;
    ~ArcLists() {
        for (int t = 0; t < n_; t++) std::free(list_[t].data);
    }
    ArcList &operator[](int t) { return list_[t]; }

  private:
    int n_;
    Buffer<ArcList> list_;
};

// The arcs a thread saw last, in a direct-mapped table: an arc found there is a repeat and is not
// listed again. A miss only costs a repeat in the list, which the gathering step removes.
struct RecentArcs {
    static constexpr int kBits = 12;
    std::uint64_t slot[std::size_t{1} << kBits]; // zero-filled: the arc (0, 0) is never listed
    bool seen(std::uint64_t arc) {
        std::uint64_t &s = slot[(arc * 0x9E3779B97F4A7C15ULL) >> (64 - kBits)];
        if (s == arc) return true;
        s = arc;
        return false;
    }
};

inline std::uint64_t arcOf(int a, int b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

} // namespace touching

// The arcs between the regions of the n voxels of nb's domain, regionOf(p) giving the region of
// voxel p (0..nregions-1) or a negative value for a voxel of no region, on nthreads threads (the
// caller's count, from threadsFor of the scan's work). See above.
template <typename RegionOf>
RegionArcs touchingRegions(const Neighborhood &nb, int n, int nregions, const RegionOf &regionOf, int nthreads,
                           const char *function) {
    using touching::ArcList;
    const int nt = std::max(1, nthreads);
    // Scratch made before the team starts, so that only a list outgrowing its room can fail
    // inside the parallel region.
    touching::ArcLists lists(nt, function);
    Buffer<touching::RecentArcs> recent(allocArray<touching::RecentArcs>(static_cast<std::size_t>(nt), function));
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        const int t = omp_get_thread_num();
        const int team = omp_get_num_threads();
        const auto lo = static_cast<int>(static_cast<std::int64_t>(n) * t / team);
        const auto hi = static_cast<int>(static_cast<std::int64_t>(n) * (t + 1) / team);
        ArcList list{nullptr, 0, 0};
        touching::RecentArcs &cache = recent[t];
        for (int p = lo; p < hi; p++) {
            const int a = regionOf(p);
            if (a < 0) continue;
            nb.forEach(p, [&](int q) {
                const int b = regionOf(q);
                if (b < 0 || b == a) return;
                const std::uint64_t arc = touching::arcOf(a, b);
                if (!cache.seen(arc)) touching::push(list, arc, function);
            });
        }
        lists[t] = list;
    }

    // Gathered by source region: counts, offsets, then every list scattered in thread order.
    const auto rows = static_cast<std::size_t>(std::max(nregions, 0));
    RegionArcs arcs;
    arcs.first.reset(allocArray<std::int64_t>(rows + 1, function));
    std::int64_t *first = arcs.first.get();
    std::size_t total = 0;
    for (int t = 0; t < nt; t++) {
        for (std::size_t k = 0; k < lists[t].size; k++) first[(lists[t].data[k] >> 32) + 1]++;
        total += lists[t].size;
    }
    for (std::size_t a = 0; a < rows; a++) first[a + 1] += first[a];
    Buffer<int> target(allocUninitializedArray<int>(std::max<std::size_t>(total, 1), function));
    {
        Buffer<std::int64_t> next(allocUninitializedArray<std::int64_t>(std::max<std::size_t>(rows, 1), function));
        std::copy_n(first, rows, next.get());
        for (int t = 0; t < nt; t++) {
            for (std::size_t k = 0; k < lists[t].size; k++) {
                const std::uint64_t arc = lists[t].data[k];
                target[next[arc >> 32]++] = static_cast<int>(static_cast<std::uint32_t>(arc));
            }
        }
    }
    // Each row sorted and made unique, and moved down over the repeats dropped before it.
    std::int64_t kept = 0;
    for (std::size_t a = 0; a < rows; a++) {
        int *row = target.get() + first[a];
        int *rowEnd = target.get() + first[a + 1];
        std::sort(row, rowEnd);
        rowEnd = std::unique(row, rowEnd);
        first[a] = kept;
        for (int *b = row; b != rowEnd; b++) target[kept++] = *b;
    }
    first[rows] = kept;
    arcs.target = std::move(target);
    return arcs;
}

} // namespace vek::detail
