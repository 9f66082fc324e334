// Vantage-point tree: exact k-nearest-neighbour search in a metric space. Each node holds one item
// (the vantage point) and the median distance from it to the other items of its subtree, which
// splits them into a nearer half (left) and a farther half (right); a search skips every subtree
// that cannot hold a point nearer than its current k-th candidate.
//
// The vantage points are drawn from the process-wide generator (rand), so the shape of a tree
// depends on the generator's state; the neighbours found do not, except for the choice among items
// at equal distance. A search writes the tree's radius, so one tree serves one search at a time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <queue>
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

template <typename T, double (*distance)(const T &, const T &)>
class VpTree {
  public:
    struct Node {
        int itemIndex = 0;          // position of the vantage point in items
        double splitDistance = 0.0; // distance to the median item of the subtree; 0 without children
        std::unique_ptr<Node> left; // items nearer than the median
        std::unique_ptr<Node> right; // items not nearer than the median
    };

    // Builds the tree over a copy of the items.
    void build(const std::vector<T> &items) {
        root_.reset();
        items_ = items;
        root_ = buildFromPoints(0, static_cast<int>(items_.size()));
    }

    // The k items nearest to target (copies) and their distances, nearest first. k at least the
    // number of items returns them all.
    void search(const T &target, int k, std::vector<T> *results, std::vector<double> *distances) {
        results->clear();
        distances->clear();
        if (k <= 0) return;
        std::priority_queue<HeapItem> heap;
        searchRadius_ = 1.7976931348623157e308;
        search(root_.get(), target, k, heap);
        while (!heap.empty()) {
            results->push_back(items_[static_cast<std::size_t>(heap.top().itemIndex)]);
            distances->push_back(heap.top().dist);
            heap.pop();
        }
        std::reverse(results->begin(), results->end());
        std::reverse(distances->begin(), distances->end());
    }

    const Node *root() const { return root_.get(); }
    const std::vector<T> &items() const { return items_; }

  private:
    // A candidate: the greatest (farthest) is on top of the queue.
    struct HeapItem {
        int itemIndex;
        double dist;
        bool operator<(const HeapItem &o) const { return dist < o.dist; }
    };

    // The subtree of the items at positions lower .. upper - 1, which it reorders.
    std::unique_ptr<Node> buildFromPoints(int lower, int upper) {
        if (upper == lower) return nullptr;
        auto node = std::make_unique<Node>();
        node->itemIndex = lower;
        if (upper - lower > 1) {
            const int r = std::rand();
            const int i = lower + static_cast<int>(static_cast<double>(r) / 2147483647.0 * (upper - lower - 1));
            std::swap(items_[static_cast<std::size_t>(lower)], items_[static_cast<std::size_t>(i)]);
            const int median = (lower + upper) / 2;
            selectByDistance(lower, upper, median);
            node->splitDistance =
                distance(items_[static_cast<std::size_t>(lower)], items_[static_cast<std::size_t>(median)]);
            node->left = buildFromPoints(lower + 1, median);
            node->right = buildFromPoints(median, upper);
        }
        return node;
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

    void search(const Node *node, const T &target, int k, std::priority_queue<HeapItem> &heap) {
        if (node == nullptr) return;
        const double dist = distance(items_[static_cast<std::size_t>(node->itemIndex)], target);
        if (dist < searchRadius_) {
            if (static_cast<int>(heap.size()) == k) heap.pop();
            heap.push(HeapItem{node->itemIndex, dist});
            if (static_cast<int>(heap.size()) == k) searchRadius_ = heap.top().dist;
        }
        if (node->left == nullptr && node->right == nullptr) return;
        if (dist < node->splitDistance) {
            if (dist - searchRadius_ <= node->splitDistance) search(node->left.get(), target, k, heap);
            if (dist + searchRadius_ >= node->splitDistance) search(node->right.get(), target, k, heap);
        } else {
            if (dist + searchRadius_ >= node->splitDistance) search(node->right.get(), target, k, heap);
            if (dist - searchRadius_ <= node->splitDistance) search(node->left.get(), target, k, heap);
        }
    }

    std::vector<T> items_;
    double searchRadius_ = 0.0; // distance of the farthest candidate kept so far
    std::unique_ptr<Node> root_;
};

} // namespace vek::detail
