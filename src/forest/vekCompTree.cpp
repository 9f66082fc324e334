#include "vekCompTree.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/detail/checks.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/comptree.hpp"
#include "forest/detail/engine.hpp"
#include "vekDialog.h"

namespace vek::detail::forest {
namespace {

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
        // One bucket per value: the maximum + 1 when no value is negative.
        const std::int64_t count = std::int64_t{hi} - lo + 1;
        if (count > INT_MAX - 2) fatal(function, "Cannot allocate memory space");
        nbuckets_ = static_cast<int>(count);
        // A stable counting sort: start_[b] .. start_[b + 1] holds the voxels of bucket b in index
        // order.
        start_.reset(allocArray<int>(static_cast<std::size_t>(nbuckets_) + 2, function));
        int *start = start_.get();
        for (int p = 0; p < n; p++) start[value[p] - lo + 2]++;
        for (int b = 2; b <= nbuckets_ + 1; b++) start[b] += start[b - 1];
        for (int p = 0; p < n; p++) order_[start[value[p] - lo + 1]++] = p;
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
        level_ = bucket_ + lo_;
        return true;
    }

    static constexpr int kAhead = 16;
    bool maxFirst_;
    int lo_ = 0, nbuckets_ = 1, bucket_ = 0;
    int begin_ = 0, pos_ = 0, level_ = 0;
    IntStack stack_;
    Buffer<int> start_;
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
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, img);
        nb.prefetchAround(p, parent);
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

template <bool kMax>
vekCompTree *buildTree(const vekImage *img, const char *function) {
    requireImage(img, function);
    const int n = img->n;
    const Relation A = Relation::orDefault(nullptr, img->zsize, 1.0f, 1.0f);
    CompTreePtr tree(allocArray<vekCompTree>(1, function));
    tree->root = VEK_NIL;
    tree->index = newImageLike(img);
    if (vekIsColorImage(img)) vekCopyCbCr(img, tree->index);

    int *parent = tree->index->val;
    Buffer<int> cmap(allocArray<int>(static_cast<std::size_t>(n), function));
    {
        Buffer<std::int64_t> size(allocArray<std::int64_t>(static_cast<std::size_t>(n), function));
        for (int p = 0; p < n; p++) {
            cmap[p] = VEK_NIL;
            parent[p] = p;
            size[p] = 1;
        }
        ZoneGroups groups(n, function);
        LevelQueue queue(img->val, n, kMax, function);
        const Neighborhood nb = neighborhoodOf(A.get(), img, function);
        TreePolicy<kMax> policy{img->val, parent, cmap.get(), size.get(), &groups};
        propagate(queue, nb, policy);

        // Nodes: the zone roots in increasing index; every voxel gets its root's node number.
        int nnodes = 0;
        int *number = groups.scratch();
        for (int p = 0; p < n; p++) {
            if (zoneRoot(parent, p) == p) number[p] = nnodes++;
        }
        tree->nnodes = nnodes;
        tree->node = allocArray<vekCompTreeNode>(static_cast<std::size_t>(nnodes), function);
        for (int p = 0; p < n; p++) {
            if (parent[p] == p) tree->node[number[p]] = vekCompTreeNode{img->val[p], p, VEK_NIL, nullptr, 0, 0};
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
    return tree.release();
}

bool isTreeRoot(const vekCompTree *ctree, int i) {
    const int up = ctree->node[i].parent;
    return i == ctree->root || up < 0 || up >= ctree->nnodes;
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

vekCompTree *vekCreateMaxTree(const vekImage *img) { return buildTree<true>(img, "vekCreateMaxTree"); }

vekCompTree *vekCreateMinTree(const vekImage *img) { return buildTree<false>(img, "vekCreateMinTree"); }

void vekDestroyCompTree(vekCompTree **ctree) {
    if (ctree == nullptr || *ctree == nullptr) return;
    vekCompTree *t = *ctree;
    if (t->node != nullptr) {
        for (int l = 0; l < t->nnodes; l++) std::free(t->node[l].children);
        std::free(t->node);
    }
    vekDestroyImage(&t->index);
    std::free(t);
    *ctree = nullptr;
}

void vekCumSize(vekCompTree *ctree, int i) {
    constexpr const char *fn = "vekCumSize";
    requireArg(ctree, "Component Tree", fn);
    checkElement(i, ctree->nnodes, fn);
    // Depth-first with an explicit stack (a tree has up to one level per grey level): each child's
    // subtree is completed, then added to its parent, children in order.
    vekCompTreeNode *node = ctree->node;
    IntStack nodes(fn), next(fn);
    nodes.push(i);
    next.push(0);
    while (!nodes.empty()) {
        const int u = nodes.pop();
        const int k = next.pop();
        if (k < node[u].nchildren) {
            nodes.push(u);
            next.push(k + 1);
            nodes.push(node[u].children[k]);
            next.push(0);
        } else if (!nodes.empty()) {
            // u was the latest child taken of the node now on top
            node[nodes.data()[nodes.size() - 1]].size += node[u].size;
        }
    }
}

int vekAreaLevel(vekCompTree *ctree, int *level, int i, int thres) {
    requireArg(ctree, "Component Tree", "vekAreaLevel");
    requireArg(level, "Level Array", "vekAreaLevel");
    checkElement(i, ctree->nnodes, "vekAreaLevel");
    const vekCompTreeNode *node = ctree->node;
    int a = i;
    while (!(thres < node[a].size) && !isTreeRoot(ctree, a)) a = node[a].parent;
    const int L = node[a].level;
    for (int x = i; x != a; x = node[x].parent) level[x] = L;
    return L;
}

int vekVolumeLevel(vekCompTree *ctree, int *level, int i, int thres, int volume) {
    requireArg(ctree, "Component Tree", "vekVolumeLevel");
    requireArg(level, "Level Array", "vekVolumeLevel");
    checkElement(i, ctree->nnodes, "vekVolumeLevel");
    const vekCompTreeNode *node = ctree->node;
    // |level difference| x size overflows an int on large 16-bit images.
    std::int64_t vol = volume;
    int a = i;
    for (;;) {
        const bool root = isTreeRoot(ctree, a);
        if (!root) {
            const std::int64_t diff = std::int64_t{node[a].level} - node[node[a].parent].level;
            vol += (diff < 0 ? -diff : diff) * node[a].size;
        }
        if (thres < vol || root) break;
        a = node[a].parent;
    }
    const int L = node[a].level;
    for (int x = i; x != a; x = node[x].parent) level[x] = L;
    return L;
}

int vekRepresentative(vekImage *parent, int p) {
    requireImage(parent, "vekRepresentative", "Parent Image");
    checkElement(p, parent->n, "vekRepresentative");
    return zoneRoot(parent->val, p);
}

int vekAncestor(vekImage *cmap, vekImage *parent, int r) {
    requireImage(cmap, "vekAncestor", "Component Map");
    requireImage(parent, "vekAncestor", "Parent Image");
    vekVerifyImageDomains(cmap, parent, "vekAncestor");
    checkElement(r, cmap->n, "vekAncestor");
    int result = VEK_NIL;
    for (int a = cmap->val[r]; a != VEK_NIL; a = cmap->val[result]) result = vekRepresentative(parent, a);
    return result;
}

} // extern "C"
