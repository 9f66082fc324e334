// Policies of the forest engine for morphology: reconstructions, the seeded closing of basins and
// opening of domes, and the binary propagation of squared distances by a radius.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>

#include "forest/detail/engine.hpp"
#include "forest/detail/support.hpp"
#include "vekImage.h"
#include "vekSet.h"

namespace vek::detail::forest {

// Path values that fall: the queue removes the minimum first, a path's value is the highest arc
// weight along it (reconstruction by erosion, closing of basins, water gray).
struct Falling {
    static constexpr char kRemoval = VEK_REMOVE_MIN;
    static constexpr int kWorst = INT_MAX;
    static bool better(int a, int b) { return a < b; }
    static int extend(int a, int b) { return std::max(a, b); }
};
// Path values that rise: the dual, with the maximum first and the lowest arc weight.
struct Rising {
    static constexpr char kRemoval = VEK_REMOVE_MAX;
    static constexpr int kWorst = INT_MIN;
    static bool better(int a, int b) { return a > b; }
    static int extend(int a, int b) { return std::min(a, b); }
};

// Neighbours every voxel may reach, or only those inside a region.
struct Everywhere {
    bool operator()(int) const { return true; }
};
struct InRegion {
    const int *region;
    bool operator()(int q) const { return region[q] != 0; }
};

// A path-value image propagated under the max-arc (Falling) or min-arc (Rising) cost against the
// arc weights `weight`: a neighbour inside the region whose value is still worse than the current
// voxel's is offered the extended path and takes it when it is strictly better. With kRequeue
// (reconstructions) a queued neighbour is taken out before it goes back in; without it (the seeded
// closing of basins and opening of domes) the first offer is final.
template <typename Order, typename Region, bool kRequeueArg>
struct ArcPolicy {
    static constexpr bool kRequeue = kRequeueArg;
    int *value;
    const int *weight;
    Region region;
    template <typename Queue>
    bool offers(int, int q, int vp, const Queue &) const {
        return region(q) && Order::better(vp, value[q]);
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    int cost(int, int q, int vp) const { return Order::extend(vp, weight[q]); }
    bool accepts(int, int q, int offered) const { return Order::better(offered, value[q]); }
    void conquer(int, int q, int offered) const { value[q] = offered; }
    void popped(int) const {}
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, value);
        nb.prefetchAround(p, weight);
    }
};

// A queue for transforms whose path values never drop below the value last handed out (falling
// values under the max-arc cost, rising ones under the min-arc cost) and stay in [lo, hi]: the
// buckets of the chunked FIFO queue, keyed by value - lo (by hi - value for rising values), which
// hands elements out in the library queue's order. A voxel whose value improves while it is queued
// is queued again rather than taken out: its older entry, keyed by a value it no longer has, is
// skipped when it comes up. `value(p)` reads the current path value of p.
template <typename Order, typename Value>
class MonotoneQueue {
  public:
    MonotoneQueue(int lo, int hi, Value value, const char *function)
        : queue_(static_cast<int>(std::int64_t{hi} - lo + 1), function), lo_(lo), hi_(hi), value_(value) {}
    int pop() {
        for (;;) {
            const int p = queue_.pop();
            if (p == VEK_NIL || key(value_(p)) == queue_.valueOf(p)) return p;
        }
    }
    void insert(int p, int v) { queue_.insert(p, key(v)); }
    int valueOf(int p) const { return value_(p); }
    int upcoming(int distance) const { return queue_.upcoming(distance); }

  private:
    int key(int v) const {
        return std::is_same_v<Order, Falling> ? static_cast<int>(std::int64_t{v} - lo_)
                                              : static_cast<int>(std::int64_t{hi_} - v);
    }
    ChunkedFifoQueue queue_;
    int lo_, hi_;
    Value value_;
};

// The path value and the arc weight of a voxel side by side, so that an offer reads one cache
// line instead of two.
struct ArcNode {
    int value;
    int weight;
};
struct NodeValue {
    const ArcNode *node;
    int operator()(int p) const { return node[p].value; }
};

// ArcPolicy over packed nodes, for the MonotoneQueue: an improved voxel is queued again.
template <typename Order, typename Region>
struct PackedArcPolicy {
    static constexpr bool kRequeue = false;
    ArcNode *node;
    Region region;
    template <typename Queue>
    bool offers(int, int q, int vp, const Queue &) const {
        return region(q) && Order::better(vp, node[q].value);
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    int cost(int, int q, int vp) const { return Order::extend(vp, node[q].weight); }
    bool accepts(int, int q, int offered) const { return Order::better(offered, node[q].value); }
    void conquer(int, int q, int offered) const { node[q].value = offered; }
    void popped(int) const {}
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, node); }
};

// Value ranges up to this many values run on a MonotoneQueue (one 16-byte bucket per value); wider
// ones on the library's circular queue.
inline constexpr std::int64_t kMonotoneRange = std::int64_t{1} << 20;

// Queues an element that may already be queued (a seed listed twice): a queued one is taken out
// first and goes back behind the others, so each element is queued once.
inline void insertOnce(GQueueOps &queue, int p, int value) {
    if (queue.color(p) == VEK_GRAY) queue.takeOut(p);
    queue.insert(p, value);
}

// The connected components of a set of voxels under the axis neighbourhood (4 neighbours in a
// plane, 6 in a volume), found in one pass in memory order: the set's runs along x are joined to
// the runs they overlap in the row before and in the plane before by a union-find over runs. A
// flood of the same set from a voxel would jump between rows and planes; this reads every array
// once, row after row.
class RunComponents {
  public:
    template <typename InSet>
    RunComponents(const vekImage *geometry, InSet &&inSet, const char *function)
        : xs_(geometry->xsize), ys_(geometry->ysize), rows_(geometry->ysize * geometry->zsize),
          first_(allocArray<int>(static_cast<std::size_t>(rows_) + 1, function)),
          start_(allocArray<int>(maxRuns(), function)), end_(allocArray<int>(maxRuns(), function)),
          parent_(allocArray<int>(maxRuns(), function)) {
        int count = 0;
        for (int row = 0; row < rows_; row++) {
            first_[row] = count;
            const int base = row * xs_, last = base + xs_;
            for (int q = base; q < last;) {
                while (q < last && !inSet(q)) q++;
                if (q == last) break;
                start_[count] = q;
                while (q < last && inSet(q)) q++;
                end_[count] = q;
                parent_[count] = count;
                count++;
            }
            first_[row + 1] = count;
            if (row % ys_ != 0) join(row - 1, row);
            if (row >= ys_) join(row - ys_, row);
        }
        count_ = count;
    }

    // The number of runs, which bounds the component identifiers.
    int runs() const { return count_; }
    // The component (an identifier in [0, runs())) of voxel p, or -1 when p is not in the set.
    int componentOf(int p) {
        const int row = p / xs_;
        const int *lo = start_.get() + first_[row], *hi = start_.get() + first_[row + 1];
        const int *it = std::upper_bound(lo, hi, p);
        if (it == lo) return -1;
        const int run = static_cast<int>(it - start_.get()) - 1;
        return p < end_[run] ? find(run) : -1;
    }
    // Calls visit(from, to, component) for every run [from, to) of voxel indices, in memory order.
    template <typename Visit>
    void forEachRun(Visit &&visit) {
        for (int i = 0; i < count_; i++) visit(start_[i], end_[i], find(i));
    }
    // Calls visit(component) for the runs that touch the image border: its first and last column
    // and row and, in a volume (zsize > 1), its first and last plane.
    template <typename Visit>
    void forEachBorderRun(int zsize, Visit &&visit) {
        for (int row = 0; row < rows_; row++) {
            const int y = row % ys_, z = row / ys_;
            const bool face = y == 0 || y == ys_ - 1 || (zsize > 1 && (z == 0 || z == zsize - 1));
            const int base = row * xs_;
            for (int i = first_[row]; i < first_[row + 1]; i++) {
                if (face || start_[i] == base || end_[i] == base + xs_) visit(find(i));
            }
        }
    }

  private:
    std::size_t maxRuns() const { return static_cast<std::size_t>(rows_) * static_cast<std::size_t>((xs_ + 1) / 2); }
    int find(int i) {
        while (parent_[i] != i) {
            parent_[i] = parent_[parent_[i]];
            i = parent_[i];
        }
        return i;
    }
    void unite(int a, int b) {
        a = find(a);
        b = find(b);
        if (a < b) {
            parent_[b] = a;
        } else if (b < a) {
            parent_[a] = b;
        }
    }
    // Joins the runs of row b to those of row a that overlap them along x.
    void join(int a, int b) {
        const int shift = (b - a) * xs_;
        int i = first_[a], j = first_[b];
        const int iend = first_[a + 1], jend = first_[b + 1];
        while (i < iend && j < jend) {
            const int sa = start_[i] + shift, ea = end_[i] + shift;
            if (sa < end_[j] && start_[j] < ea) unite(i, j);
            if (ea < end_[j]) {
                i++;
            } else {
                j++;
            }
        }
    }

    int xs_, ys_, rows_;
    int count_ = 0;
    Buffer<int> first_, start_, end_, parent_;
};

// Voxel coordinates from indices, for the squared distances of the binary propagation.
class Coordinates {
  public:
    explicit Coordinates(const vekImage *img) : xsize_(img->xsize), plane_(img->xsize * img->ysize) {}
    // In 64 bits, since past 46341 voxels a squared offset leaves the int range; a distance beyond
    // it is stored as INT_MAX - 1, which is still a reached value (INT_MAX marks the unreached) and
    // lies far beyond any radius.
    int squaredDistance(int p, int q) const {
        const int zp = p / plane_, zq = q / plane_;
        const int rp = p - zp * plane_, rq = q - zq * plane_;
        const int yp = rp / xsize_, yq = rq / xsize_;
        const std::int64_t dx = (rp - yp * xsize_) - (rq - yq * xsize_), dy = yp - yq, dz = zp - zq;
        const std::int64_t d = dx * dx + dy * dy + dz * dz;
        return d < INT_MAX ? static_cast<int>(d) : INT_MAX - 1;
    }

  private:
    int xsize_, plane_;
};

// What the radius policies share: squared distances to the root (a border voxel) spread from the
// border, and a voxel takes a strictly nearer root; within(d) says whether d lies within the radius.
struct RadiusFront {
    static constexpr bool kRequeue = true;
    int *dist;
    int *root;
    float r2;
    Coordinates coords;
    bool within(int d) const { return static_cast<float>(d) <= r2; }
    void declined(int, int, const GQueueOps &) const {}
    int cost(int p, int q, int) const { return coords.squaredDistance(q, root[p]); }
    bool accepts(int, int q, int d) const { return d < dist[q]; }
    void conquer(int p, int q, int d) const {
        dist[q] = d;
        root[q] = root[p];
    }
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, dist); }
};

// Binary dilation or erosion by a radius: a voxel within the radius takes the value of its root in
// `bin`, one beyond it is recorded (once) in the border set handed back and spreads nothing.
struct RadiusPolicy : RadiusFront {
    const int *bin;
    int *result;
    vekSet **border;
    Marks *listed;
    bool offers(int, int q, int vp, const GQueueOps &) const { return within(vp) && vp < dist[q]; }
    void popped(int p) const {
        if (within(dist[p])) {
            result[p] = bin[root[p]];
        } else if (!listed->test(p)) {
            listed->set(p);
            vekInsertSet(border, p);
        }
    }
};

// The erosion of every object of a label image by a radius at once: the fronts of an object stay
// inside it, and a voxel within the radius of its object's background border becomes 0.
struct LabelRadiusPolicy : RadiusFront {
    const int *label;
    int *result;
    bool offers(int p, int q, int vp, const GQueueOps &) const {
        return within(vp) && label[q] == label[p] && vp < dist[q];
    }
    void popped(int p) const {
        if (within(dist[p])) result[p] = 0;
    }
};

} // namespace vek::detail::forest
