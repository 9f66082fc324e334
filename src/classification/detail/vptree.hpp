// Vantage-point tree: exact k-nearest-neighbour search in a metric space. Each node holds one item
// (the vantage point) and the median distance from it to the other items of its subtree, which
// splits them into a nearer half (left) and a farther half (right); a search skips every subtree
// that cannot hold a point nearer than its current k-th candidate.
//
// The vantage points are drawn from the process-wide generator (rand), so the shape of a tree
// depends on the generator's state; the neighbours found do not, except for the choice among items
// at equal distance.
//
// Layout: the build leaves the items of every subtree on a contiguous range of positions, its
// vantage point first, so the tree needs no node records: the node of range [lower, upper) holds
// the item at lower, its left subtree is [lower + 1, median) and its right one [median, upper),
// median = (lower + upper) / 2, and the split distance of each node is kept by position. A search
// keeps its radius and candidates to itself, so that one tree serves many searches at once.
//
// Under the Euclidean distance of DataPoints the coordinates are also kept feature-major in panels
// of kLanes positions. A search that reaches a subtree of at most kBatch items measures all of
// them at once, lane by lane, each lane adding its own pair's terms in coordinate order (the
// value of euclidean_distance_tsne bit for bit), and then walks the subtree as it would have, on
// those values; in many dimensions a search visits nearly every item of such a subtree anyway.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "classification/detail/tsne_alloc.hpp"

namespace vek::detail {

// A point of the caller's sample list with its own copy of the coordinates.
class DataPoint {
  public:
    DataPoint() = default;
    DataPoint(int dims, int index, const double *x) : index_(index), dims_(dims) {
        coords_ = tsne::mallocArray<double>(static_cast<std::size_t>(dims));
        std::copy(x, x + dims, coords_);
    }
    DataPoint(const DataPoint &other) : DataPoint(other.dims_, other.index_, other.coords_) {}
    DataPoint(DataPoint &&other) noexcept
        : index_(std::exchange(other.index_, -1)), coords_(std::exchange(other.coords_, nullptr)),
          dims_(std::exchange(other.dims_, 0)) {}
    DataPoint &operator=(const DataPoint &other) {
        if (this != &other) {
            double *copy = tsne::mallocArray<double>(static_cast<std::size_t>(other.dims_));
            std::copy(other.coords_, other.coords_ + other.dims_, copy);
            std::free(coords_);
            coords_ = copy;
            dims_ = other.dims_;
            index_ = other.index_;
        }
        return *this;
    }
    DataPoint &operator=(DataPoint &&other) noexcept {
        if (this != &other) {
            std::free(coords_);
            index_ = std::exchange(other.index_, -1);
            coords_ = std::exchange(other.coords_, nullptr);
            dims_ = std::exchange(other.dims_, 0);
        }
        return *this;
    }
    ~DataPoint() { std::free(coords_); }

    int index() const { return index_; }
    int dimensionality() const { return dims_; }
    double x(int d) const { return coords_[d]; }
    const double *coords() const { return coords_; }

  private:
    int index_ = -1;            // position in the caller's sample list; -1 for a placeholder
    double *coords_ = nullptr;  // dims_ coordinates, owned
    int dims_ = 0;
};

// Euclidean distance over the first point's dimensions.
inline double euclidean_distance_tsne(const DataPoint &a, const DataPoint &b) {
    const double *x = a.coords();
    const double *y = b.coords();
    double dd = 0.0;
    for (int d = 0, n = a.dimensionality(); d < n; d++) {
        const double t = x[d] - y[d];
        dd += t * t;
    }
    return std::sqrt(dd);
}

namespace vp {

inline constexpr int kLanes = 8;  // positions per panel
inline constexpr int kBatch = 64; // largest subtree measured at once

// out[i] = euclidean_distance_tsne(item at position first + i, y) for the npanels panels from
// panel first / kLanes on (out holds npanels * kLanes values), the items' dims coordinates in
// panels (coordinate d of position p at panels[(p / kLanes) * kLanes * dims + d * kLanes + p % kLanes]).
void panelDistances(const double *panels, int dims, int firstPanel, int npanels, const double *y, double *out);

} // namespace vp

template <typename T, double (*distance)(const T &, const T &)>
class VpTree {
  public:
    // Builds the tree over a copy of the items.
    void build(const std::vector<T> &items) {
        items_ = items;
        split_.assign(items_.size(), 0.0);
        buildFromPoints(0, static_cast<int>(items_.size()));
        makePanels();
    }

    // The k items nearest to target (copies) and their distances, nearest first. k at least the
    // number of items returns them all.
    void search(const T &target, int k, std::vector<T> *results, std::vector<double> *distances) const {
        std::vector<int> positions;
        searchPositions(target, k, &positions, distances);
        results->clear();
        for (int p : positions) results->push_back(items_[static_cast<std::size_t>(p)]);
    }

    // The same search giving the positions of the items found (items()[p] is the item).
    void searchPositions(const T &target, int k, std::vector<int> *positions, std::vector<double> *distances) const {
        positions->clear();
        distances->clear();
        if (k <= 0 || items_.empty()) return;
        Search s{target, k, 1.7976931348623157e308, {}, nullptr, 0, {}};
        s.heap.reserve(static_cast<std::size_t>(k) + 1);
        search(0, static_cast<int>(items_.size()), s);
        // The farthest candidate first, as the queue hands them out, then reversed.
        while (!s.heap.empty()) {
            std::pop_heap(s.heap.begin(), s.heap.end());
            positions->push_back(s.heap.back().itemIndex);
            distances->push_back(s.heap.back().dist);
            s.heap.pop_back();
        }
        std::reverse(positions->begin(), positions->end());
        std::reverse(distances->begin(), distances->end());
    }

    int size() const { return static_cast<int>(items_.size()); }
    const std::vector<T> &items() const { return items_; }
    // The split distance of the node at a position: 0 for a node without children.
    double splitDistance(int position) const { return split_[static_cast<std::size_t>(position)]; }

  private:
    // A candidate: the greatest (farthest) is on top of the queue.
    struct HeapItem {
        int itemIndex;
        double dist;
        bool operator<(const HeapItem &o) const { return dist < o.dist; }
    };

    // One search: its radius (the distance of the farthest candidate kept so far), its candidate
    // queue (a binary heap handled as std::priority_queue handles its own), and, inside a
    // subtree measured at once, the distances of its positions from `first` on.
    struct Search {
        const T &target;
        int k;
        double radius;
        std::vector<HeapItem> heap;
        const double *measured;
        int first;
        double batch[vp::kBatch + 2 * vp::kLanes];
    };

    // The subtree of the items at positions lower .. upper - 1, which it reorders.
    void buildFromPoints(int lower, int upper) {
        if (upper - lower <= 1) return;
        const int r = std::rand();
        const int i = lower + static_cast<int>(static_cast<double>(r) / 2147483647.0 * (upper - lower - 1));
        std::swap(items_[static_cast<std::size_t>(lower)], items_[static_cast<std::size_t>(i)]);
        const int median = (lower + upper) / 2;
        selectByDistance(lower, upper, median);
        split_[static_cast<std::size_t>(lower)] =
            distance(items_[static_cast<std::size_t>(lower)], items_[static_cast<std::size_t>(median)]);
        buildFromPoints(lower + 1, median);
        buildFromPoints(median, upper);
    }

    // Orders positions lower + 1 .. upper - 1 by distance to the item at lower only so far that the
    // item at median is the one a full sort would put there: a selection over distances computed
    // once each (a comparator would compute two per comparison).
    void selectByDistance(int lower, int upper, int median) {
        const T &vantage = items_[static_cast<std::size_t>(lower)];
        std::vector<std::pair<double, int>> keyed;
        keyed.reserve(static_cast<std::size_t>(upper - lower - 1));
        for (int p = lower + 1; p < upper; p++) keyed.emplace_back(distance(vantage, items_[static_cast<std::size_t>(p)]), p);
        std::nth_element(keyed.begin(), keyed.begin() + (median - lower - 1), keyed.end());
        std::vector<T> moved;
        moved.reserve(keyed.size());
        for (const auto &kp : keyed) moved.push_back(std::move(items_[static_cast<std::size_t>(kp.second)]));
        for (std::size_t j = 0; j < moved.size(); j++) items_[static_cast<std::size_t>(lower + 1) + j] = std::move(moved[j]);
    }

    static constexpr bool kEuclidean = std::is_same_v<T, DataPoint> && distance == euclidean_distance_tsne;

    // The coordinates in panels, when every item has as many as the first.
    void makePanels() {
        panels_.clear();
        if constexpr (kEuclidean) {
            if (items_.empty()) return;
            dims_ = items_[0].dimensionality();
            for (const T &p : items_) {
                if (p.dimensionality() != dims_) return;
            }
            const std::size_t npanels = (items_.size() + vp::kLanes - 1) / vp::kLanes;
            const std::size_t dims = static_cast<std::size_t>(dims_);
            panels_.assign(npanels * vp::kLanes * dims, 0.0);
            for (std::size_t p = 0; p < items_.size(); p++) {
                double *to = panels_.data() + (p / vp::kLanes) * vp::kLanes * dims + p % vp::kLanes;
                for (std::size_t d = 0; d < dims; d++) to[d * vp::kLanes] = items_[p].x(static_cast<int>(d));
            }
        }
    }

    // The distances of the positions [lower, upper) measured at once into s.batch.
    void measure(int lower, int upper, Search &s) const {
        if constexpr (kEuclidean) {
            const int p0 = lower / vp::kLanes, p1 = (upper - 1) / vp::kLanes;
            vp::panelDistances(panels_.data(), dims_, p0, p1 - p0 + 1, s.target.coords(), s.batch);
            s.measured = s.batch;
            s.first = p0 * vp::kLanes;
        }
    }

    void search(int lower, int upper, Search &s) const {
        if (lower == upper) return;
        if (s.measured == nullptr && upper - lower <= vp::kBatch && !panels_.empty()) {
            measure(lower, upper, s);
            visit(lower, upper, s);
            s.measured = nullptr;
            return;
        }
        visit(lower, upper, s);
    }

    // The node of range [lower, upper), then its subtrees.
    void visit(int lower, int upper, Search &s) const {
        const double dist = s.measured != nullptr ? s.measured[lower - s.first]
                                                  : distance(items_[static_cast<std::size_t>(lower)], s.target);
        if (dist < s.radius) {
            if (static_cast<int>(s.heap.size()) == s.k) {
                std::pop_heap(s.heap.begin(), s.heap.end());
                s.heap.pop_back();
            }
            s.heap.push_back(HeapItem{lower, dist});
            std::push_heap(s.heap.begin(), s.heap.end());
            if (static_cast<int>(s.heap.size()) == s.k) s.radius = s.heap.front().dist;
        }
        if (upper - lower == 1) return;
        const int median = (lower + upper) / 2;
        const double split = split_[static_cast<std::size_t>(lower)];
        if (dist < split) {
            if (dist - s.radius <= split) search(lower + 1, median, s);
            if (dist + s.radius >= split) search(median, upper, s);
        } else {
            if (dist + s.radius >= split) search(median, upper, s);
            if (dist - s.radius <= split) search(lower + 1, median, s);
        }
    }

    std::vector<T> items_;
    std::vector<double> split_; // by position of the node's vantage point
    std::vector<double> panels_;
    int dims_ = 0;
};

} // namespace vek::detail
