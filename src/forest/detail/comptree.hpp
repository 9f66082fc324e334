// Owned component trees, the union-find walks and the builder shared by the tree builders (over the
// voxels of an image or the nodes of an image graph) and the attribute filters.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/ordered.hpp"
#include "vekCompTree.h"
#include "vekDialog.h"

namespace vek::detail::forest {

using CompTreePtr = Owned<vekCompTree, vekDestroyCompTree>;

// The root of p in a union-find forest where a root is its own parent; every element on the way is
// made to point at the root (full path compression, as a recursive find would leave it, without
// the recursion: a flat zone can be a chain as long as the image).
inline int zoneRoot(int *parent, int p) {
    int r = p;
    while (parent[r] != r) r = parent[r];
    while (parent[p] != r) {
        const int next = parent[p];
        parent[p] = r;
        p = next;
    }
    return r;
}

// The root of p in a union-find forest where a root has a negative parent, with full path
// compression.
inline int negativeRoot(int *parent, int p) {
    int r = p;
    while (parent[r] >= 0) r = parent[r];
    while (parent[p] >= 0) {
        const int next = parent[p];
        parent[p] = r;
        p = next;
    }
    return r;
}

// The queue of the tree builders. Every voxel is queued once at its own value, in index order; the
// best value leaves first and, among equal values, the latest inserted: the order of the library's
// bucket queue with LIFO tie-break and one bucket per value from 0 to the maximum (from the
// minimum when it is negative). The builders queue a voxel again only while its value is the one
// being handed out (a flat zone being flooded), so the re-queued voxels form one stack above the
// voxels of that value still waiting in index order. A voxel taken out and queued again leaves its
// older entry behind, to be skipped when reached: only an element's latest entry can leave while
// it is unprocessed.
class LevelQueue {
  public:
    LevelQueue(const int *value, int n, bool maxFirst, const char *function)
        : maxFirst_(maxFirst), stack_(function), order_(allocArray<int>(static_cast<std::size_t>(n), function)),
          done_(allocArray<unsigned char>(static_cast<std::size_t>(n), function)) {
        int lo = 0, hi = 0;
        if (n > 0) {
            const auto [mn, mx] = std::minmax_element(value, value + n);
            lo = std::min(*mn, 0);
            hi = *mx;
        }
        lo_ = lo;
        // One bucket per value: the maximum + 1 when no value is negative. Values spread over more
        // levels than a bucket queue holds (the forests' limit) get one bucket per distinct value
        // instead, in the same order, so the elements leave exactly as they would.
        const std::int64_t count = std::int64_t{hi} - lo + 1;
        Buffer<int> rank;
        if (count > kMaxBuckets) {
            rank.reset(allocArray<int>(static_cast<std::size_t>(n), function));
            levels_.reset(allocArray<int>(static_cast<std::size_t>(n), function));
            std::copy(value, value + n, levels_.get());
            std::sort(levels_.get(), levels_.get() + n);
            nbuckets_ = static_cast<int>(std::unique(levels_.get(), levels_.get() + n) - levels_.get());
            for (int p = 0; p < n; p++) {
                rank[p] = static_cast<int>(std::lower_bound(levels_.get(), levels_.get() + nbuckets_, value[p]) -
                                           levels_.get());
            }
        } else {
            nbuckets_ = static_cast<int>(count);
        }
        auto bucketOf = [&](int p) { return rank ? rank[p] : value[p] - lo; };
        // A stable counting sort: start_[b] .. start_[b + 1] holds the voxels of bucket b in index
        // order.
        start_.reset(allocArray<int>(static_cast<std::size_t>(nbuckets_) + 2, function));
        int *start = start_.get();
        for (int p = 0; p < n; p++) start[bucketOf(p) + 2]++;
        for (int b = 2; b <= nbuckets_ + 1; b++) start[b] += start[b - 1];
        for (int p = 0; p < n; p++) order_[start[bucketOf(p) + 1]++] = p;
        bucket_ = maxFirst ? nbuckets_ : -1;
    }

    int pop() {
        for (;;) {
            while (!stack_.empty()) {
                const int p = stack_.pop();
                if (!done_[p]) return take(p);
            }
            while (pos_ > begin_) {
                // Within a level the waiting voxels lie anywhere in the image: fetch the marks of
                // those a few places on before they are needed.
                if (pos_ - kAhead > begin_) __builtin_prefetch(done_.get() + order_[pos_ - kAhead]);
                const int p = order_[--pos_];
                if (!done_[p]) return take(p);
            }
            if (!advance()) return VEK_NIL;
        }
    }
    // Queues p again; its value is the one being handed out.
    void insert(int p, int) { stack_.push(p); }
    // The entry p had stays behind and is skipped when reached.
    void takeOut(int) {}
    int valueOf(int) const { return level_; }
    char color(int p) const { return done_[p] ? VEK_BLACK : VEK_GRAY; }
    // A voxel of the current value still waiting in index order, `distance` places on.
    int upcoming(int distance) const {
        const int i = pos_ - 1 - distance;
        return i >= begin_ ? order_[i] : VEK_NIL;
    }

  private:
    int take(int p) {
        done_[p] = 1;
        return p;
    }
    bool advance() {
        const int *start = start_.get();
        do {
            bucket_ += maxFirst_ ? -1 : 1;
            if (bucket_ < 0 || bucket_ >= nbuckets_) return false;
        } while (start[bucket_] == start[bucket_ + 1]);
        begin_ = start[bucket_];
        pos_ = start[bucket_ + 1];
        level_ = levels_ ? levels_[bucket_] : bucket_ + lo_;
        return true;
    }

    static constexpr int kAhead = 16;
    bool maxFirst_;
    int lo_ = 0, nbuckets_ = 1, bucket_ = 0;
    int begin_ = 0, pos_ = 0, level_ = 0;
    IntStack stack_;
    Buffer<int> start_;
    Buffer<int> levels_; // the distinct values, when buckets hold those rather than every value
    Buffer<int> order_;
    Buffer<unsigned char> done_;
};

// For the flat zones handled so far: which of them hang together through the component map, and
// the zone at the top of each such group (the one whose map entry is still -1). This is what
// vekAncestor finds by walking the map from a zone upwards; the walk grows with the number of
// levels between a voxel and its darker (brighter) neighbour, where a union-find with a stored top
// answers in near-constant time. The groups change only where the builder links a top under the
// zone being flooded or merges two zones of one level, and both are mirrored here.
class ZoneGroups {
  public:
    ZoneGroups(int n, const char *function)
        : up_(allocArray<int>(static_cast<std::size_t>(n), function)),
          top_(allocArray<int>(static_cast<std::size_t>(n), function)),
          rank_(allocArray<unsigned char>(static_cast<std::size_t>(n), function)) {}
    void make(int z) {
        up_[z] = z;
        top_[z] = z;
    }
    int topOf(int z) { return top_[find(z)]; }
    // Puts the groups of a and b together, with `top` at the top.
    void join(int a, int b, int top) {
        a = find(a);
        b = find(b);
        if (a != b) {
            if (rank_[a] < rank_[b]) std::swap(a, b);
            up_[b] = a;
            if (rank_[a] == rank_[b]) rank_[a]++;
        }
        top_[a] = top;
    }
    int *scratch() { return up_.get(); }

  private:
    int find(int z) {
        while (up_[z] != z) {
            up_[z] = up_[up_[z]];
            z = up_[z];
        }
        return z;
    }
    Buffer<int> up_, top_;
    Buffer<unsigned char> rank_;
};

// The builder as a policy of the forest loop: a neighbour of the same value still queued joins the
// flat zone and goes back on top of the queue; a neighbour of a better value (brighter for a
// max-tree) belongs to a component already built, which is hung below the zone or merged with it.
template <bool kMax>
struct TreePolicy {
    static constexpr bool kRequeue = true;
    const int *img;
    int *parent;         // union-find of the flat zones (the index image during construction)
    int *cmap;           // at a zone root: a voxel of the parent component, -1 while there is none
    std::int64_t *size;  // zone sizes that decide merges (a voxel may be counted more than once)
    ZoneGroups *groups;
    int rp = VEK_NIL;    // root of the zone being flooded

    static bool better(int a, int b) { return kMax ? a > b : a < b; }

    void popped(int p) {
        if (parent[p] == p) { // no zone took it: it starts one
            rp = p;
            groups->make(p);
        } else {
            rp = zoneRoot(parent, p);
        }
    }
    template <typename Queue>
    bool offers(int, int q, int vp, const Queue &queue) const {
        return img[q] == vp && queue.color(q) == VEK_GRAY;
    }
    template <typename Queue>
    void declined(int p, int q, const Queue &) {
        if (better(img[q], img[p])) link(q);
    }
    int cost(int, int, int vp) const { return vp; }
    bool accepts(int, int, int) const { return true; }
    void conquer(int, int q, int) {
        parent[q] = rp;
        size[rp]++;
    }
    // The image's walk fetches a neighbourhood ahead; a graph's walk has no such layout to exploit.
    template <typename Walk>
    void prefetch(int p, const Walk &nb) const {
        if constexpr (requires { nb.prefetchAround(p, img); }) {
            nb.prefetchAround(p, img);
            nb.prefetchAround(p, parent);
        }
    }

    void link(int q) {
        const int rq = zoneRoot(parent, q);
        const int top = groups->topOf(rq);
        if (top == rq) { // rq has no parent component yet
            cmap[rq] = rp;
            groups->join(rp, rq, rp);
            return;
        }
        const int a = zoneRoot(parent, top);
        if (img[a] != img[rp]) {
            cmap[a] = rp;
            groups->join(rp, a, rp);
        } else if (a != rp) { // two zones of this level meet through a brighter component
            const int before = rp;
            if (size[rp] > size[a]) {
                parent[a] = rp;
                size[rp] += size[a];
            } else {
                parent[rp] = a;
                size[a] += size[rp];
                rp = a;
            }
            groups->join(a, before, rp);
        }
    }
};


// The tree of n elements of values `value` whose neighbours the walk gives (forEach(p, visit(q, i))):
// fills tree's nodes, root and index (tree->index must hold n values, which become each element's
// node). A max-tree when kMax, else a min-tree. Nodes follow the zone roots in increasing element
// index; every parentless node is a root, and `root` is the last of them (a connected domain has
// exactly one).
template <bool kMax, typename Walk>
void buildTreeOver(vekCompTree *tree, const int *value, int n, const Walk &walk, const char *function) {
    tree->root = VEK_NIL;
    tree->nnodes = 0;
    int *parent = tree->index->val;
    Buffer<int> cmap(allocArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), function));
    {
        Buffer<std::int64_t> size(allocArray<std::int64_t>(static_cast<std::size_t>(n > 0 ? n : 1), function));
        for (int p = 0; p < n; p++) {
            cmap[p] = VEK_NIL;
            parent[p] = p;
            size[p] = 1;
        }
        ZoneGroups groups(n > 0 ? n : 1, function);
        LevelQueue queue(value, n, kMax, function);
        TreePolicy<kMax> policy{value, parent, cmap.get(), size.get(), &groups};
        propagate(queue, walk, policy);

        // Nodes: the zone roots in increasing index; every element gets its root's node number.
        int nnodes = 0;
        int *number = groups.scratch();
        for (int p = 0; p < n; p++) {
            if (zoneRoot(parent, p) == p) number[p] = nnodes++;
        }
        tree->nnodes = nnodes;
        tree->node = allocArray<vekCompTreeNode>(static_cast<std::size_t>(nnodes > 0 ? nnodes : 1), function);
        for (int p = 0; p < n; p++) {
            if (parent[p] == p) tree->node[number[p]] = vekCompTreeNode{value[p], p, VEK_NIL, nullptr, 0, 0};
        }
        for (int p = 0; p < n; p++) parent[p] = number[parent[p]];
    }
    const int *index = tree->index->val;
    vekCompTreeNode *node = tree->node;
    const int nnodes = tree->nnodes;
    for (int l = 0; l < nnodes; l++) {
        const int c = cmap[node[l].voxel];
        if (c == VEK_NIL) {
            tree->root = l;
        } else {
            node[l].parent = index[c];
            node[index[c]].nchildren++;
        }
    }
    for (int l = 0; l < nnodes; l++) {
        if (node[l].nchildren > 0) {
            node[l].children = allocArray<int>(static_cast<std::size_t>(node[l].nchildren), function);
            node[l].nchildren = 0;
        }
    }
    for (int l = 0; l < nnodes; l++) {
        const int up = node[l].parent;
        if (up != VEK_NIL) node[up].children[node[up].nchildren++] = l;
    }
    for (int p = 0; p < n; p++) node[index[p]].size++;
}

// ---- Attribute filters ----

enum class Attribute { Area, Volume };

// Each node's level after the filter, for cumulated sizes.
//
// Area: walking up from every leaf to the first node whose area exceeds the threshold, and giving
// every node passed that node's level, reaches each failing node from every leaf below it and
// always stops at the same node, its nearest passing ancestor (areas grow strictly towards the
// root, so every node below a failing node fails too). That is one pass from each root down, in
// time proportional to the nodes rather than to the leaves times the depth.
inline void areaLevels(const vekCompTree *tree, int *level, int thres, const char *function) {
    const vekCompTreeNode *node = tree->node;
    IntStack stack(function);
    for (int r = 0; r < tree->nnodes; r++) {
        if (node[r].parent == VEK_NIL) stack.push(r);
    }
    while (!stack.empty()) {
        const int u = stack.pop();
        for (int k = 0; k < node[u].nchildren; k++) {
            const int c = node[u].children[k];
            level[c] = thres < node[c].size ? node[c].level : level[u];
            stack.push(c);
        }
    }
}

// Volume: the volume is accumulated along each leaf's own way up, so a node's level depends on
// the leaf it was reached from; the leaves are walked in increasing node index as they are.
inline void volumeLevels(vekCompTree *tree, int *level, int thres) {
    for (int j = 0; j < tree->nnodes; j++) {
        if (tree->node[j].nchildren == 0) level[j] = vekVolumeLevel(tree, level, j, thres, 0);
    }
}

// Cumulates the sizes of every tree of the forest (a domain in several pieces has one root per
// piece) and returns each node's level after the filter. The tree must have nodes.
inline Buffer<int> filteredLevels(vekCompTree *tree, Attribute attribute, int thres, const char *function) {
    const int nnodes = tree->nnodes;
    for (int r = 0; r < nnodes; r++) {
        if (tree->node[r].parent == VEK_NIL) vekCumSize(tree, r);
    }
    Buffer<int> level(allocArray<int>(static_cast<std::size_t>(nnodes), function));
    for (int l = 0; l < nnodes; l++) level[l] = tree->node[l].level;
    if (attribute == Attribute::Area) {
        areaLevels(tree, level.get(), thres, function);
    } else {
        volumeLevels(tree, level.get(), thres);
    }
    return level;
}

} // namespace vek::detail::forest
