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

// Voxel coordinates from indices, for the squared distances of the binary propagation.
class Coordinates {
  public:
    explicit Coordinates(const vekImage *img) : xsize_(img->xsize), plane_(img->xsize * img->ysize) {}
    int squaredDistance(int p, int q) const {
        const int zp = p / plane_, zq = q / plane_;
        const int rp = p - zp * plane_, rq = q - zq * plane_;
        const int yp = rp / xsize_, yq = rq / xsize_;
        const int dx = (rp - yp * xsize_) - (rq - yq * xsize_), dy = yp - yq, dz = zp - zq;
        return dx * dx + dy * dy + dz * dz;
    }

  private:
    int xsize_, plane_;
};

// Binary dilation or erosion by a radius: squared distances to the root (a border voxel) spread
// from the border; a voxel within the radius takes the value of its root in `bin`, one beyond it is
// recorded (once) in the border set handed back and spreads nothing.
struct RadiusPolicy {
    static constexpr bool kRequeue = true;
    int *dist;
    int *root;
    const int *bin;
    int *result;
    float r2;
    Coordinates coords;
    vekSet **border;
    Marks *listed;
    bool within(int d) const { return static_cast<float>(d) <= r2; }
    bool offers(int, int q, int vp, const GQueueOps &) const { return within(vp) && vp < dist[q]; }
    void declined(int, int, const GQueueOps &) const {}
    int cost(int p, int q, int) const { return coords.squaredDistance(q, root[p]); }
    bool accepts(int, int q, int d) const { return d < dist[q]; }
    void conquer(int p, int q, int d) const {
        dist[q] = d;
        root[q] = root[p];
    }
    void popped(int p) const {
        if (within(dist[p])) {
            result[p] = bin[root[p]];
        } else if (!listed->test(p)) {
            listed->set(p);
            vekInsertSet(border, p);
        }
    }
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, dist); }
};

// The erosion of every object of a label image by a radius at once: the fronts of an object stay
// inside it, and a voxel within the radius of its object's background border becomes 0.
struct LabelRadiusPolicy {
    static constexpr bool kRequeue = true;
    int *dist;
    int *root;
    const int *label;
    int *result;
    float r2;
    Coordinates coords;
    bool within(int d) const { return static_cast<float>(d) <= r2; }
    bool offers(int p, int q, int vp, const GQueueOps &) const {
        return within(vp) && label[q] == label[p] && vp < dist[q];
    }
    void declined(int, int, const GQueueOps &) const {}
    int cost(int p, int q, int) const { return coords.squaredDistance(q, root[p]); }
    bool accepts(int, int q, int d) const { return d < dist[q]; }
    void conquer(int p, int q, int d) const {
        dist[q] = d;
        root[q] = root[p];
    }
    void popped(int p) const {
        if (within(dist[p])) result[p] = 0;
    }
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, dist); }
};

} // namespace vek::detail::forest
