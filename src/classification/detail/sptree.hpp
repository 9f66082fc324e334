// Space-partitioning tree over points in `dims` dimensions: every inner node splits its axis-aligned
// box into 2^dims equal boxes (a quadtree in two dimensions, an octree in three) and keeps the
// number of points below it and their centre of mass, so that a far-away group of points can act
// as one point in the Barnes-Hut repulsion of t-SNE. It also sums the attractive forces along
// sparse neighbour affinities in compressed rows.
//
// Child i of a node covers, in dimension d, the lower half of the node's box when bit d of i is 1
// and the upper half when it is 0. Children are created only when a point arrives in them, kept in
// child order: a node never allocates 2^dims slots (10 dimensions would need about a thousand per
// node), and the empty children it skips add nothing to forces, sums or index lists. Trees take
// 0 to 31 dimensions.
//
// A tree is made over a fixed point array (not owned), filled, used and released; it is not
// updated when the points move. The force computations write per-node scratch, so one tree serves
// one computation at a time.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace vek::detail {

// The attraction along sparse affinities in compressed rows (rows rowStart[n] .. rowStart[n + 1] - 1)
// between points Y (N x dims), added to posForce (N x dims): for entry e of row n, with
// q = 1 + |Y[n] - Y[m]|^2, the force affinity[e] / q x (Y[n] - Y[m]). onEntry(n, e, q) is called
// after each entry's force, in order. Dims > 0 fixes the dimension count at compile time (dims
// must equal it); the sums are the same either way. Rows first .. last - 1 only: each row's force
// is its own.
template <unsigned Dims, typename OnEntry>
void addEdgeForcesOfRows(const double *Y, unsigned dims, const unsigned *rowStart, const unsigned *neighbourIndex,
                         const double *affinity, unsigned first, unsigned last, double *posForce, OnEntry &&onEntry) {
    if constexpr (Dims > 0) dims = Dims;
    double diff[32], f[32]; // at most 31 dimensions
    for (unsigned n = first; n < last; n++) {
        const double *x = Y + static_cast<std::size_t>(n) * dims;
        double *row = posForce + static_cast<std::size_t>(n) * dims;
        for (unsigned d = 0; d < dims; d++) f[d] = row[d];
        for (unsigned e = rowStart[n]; e < rowStart[n + 1]; e++) {
            const double *y = Y + static_cast<std::size_t>(neighbourIndex[e]) * dims;
            double q = 1.0;
            for (unsigned d = 0; d < dims; d++) {
                diff[d] = x[d] - y[d];
                q += diff[d] * diff[d];
            }
            const double a = affinity[e] / q;
            for (unsigned d = 0; d < dims; d++) f[d] += a * diff[d];
            onEntry(n, e, q);
        }
        for (unsigned d = 0; d < dims; d++) row[d] = f[d];
    }
}

template <unsigned Dims, typename OnEntry>
void addEdgeForces(const double *Y, unsigned dims, const unsigned *rowStart, const unsigned *neighbourIndex,
                   const double *affinity, unsigned N, double *posForce, OnEntry &&onEntry) {
    addEdgeForcesOfRows<Dims>(Y, dims, rowStart, neighbourIndex, affinity, 0, N, posForce, onEntry);
}

// Calls f with std::integral_constant<unsigned, 2> or <3> for two or three dimensions, the usual
// embeddings (kernels templated on it unroll their loops), and with <0> (the count read at run
// time) otherwise.
template <typename F>
void withDims(unsigned dims, F &&f) {
    switch (dims) {
    case 2:
        return f(std::integral_constant<unsigned, 2>{});
    case 3:
        return f(std::integral_constant<unsigned, 3>{});
    default:
        return f(std::integral_constant<unsigned, 0>{});
    }
}

// addEdgeForces with the dimension count fixed at compile time where it is two or three.
template <typename OnEntry>
void addEdgeForces(const double *Y, unsigned dims, const unsigned *rowStart, const unsigned *neighbourIndex,
                   const double *affinity, unsigned N, double *posForce, OnEntry &&onEntry) {
    withDims(dims, [&](auto fixed) {
        addEdgeForces<decltype(fixed)::value>(Y, dims, rowStart, neighbourIndex, affinity, N, posForce, onEntry);
    });
}

// The stored point of a node that holds none (an inner node).
inline constexpr unsigned kNoPoint = 0xFFFFFFFFu;

// What the repulsion reads of a tree, in two arrays: the nodes that hold points in visiting order
// (a node, then its children in order), each with its centre of mass, largest half-width and size
// (values, dims + 2 per node) and with the position of the node after its subtree and the stored
// point of a leaf (links, 2 per node; kNoPoint for an inner node). A force computation walks it
// without recursion, and any number of threads may walk it at once.
struct FlatTree {
    unsigned dims = 0;
    std::vector<double> values;
    std::vector<unsigned> links;
    unsigned nodes() const { return static_cast<unsigned>(links.size() / 2); }
};

// The repulsion on point `target` of data (the tree's points, dims each), added to row (dims
// values): the steps of SPTree::computeNonEdgeForces in its order, each share of the normalisation
// handed to share(m) in turn. Dims > 0 fixes the dimension count at compile time.
template <unsigned Dims, typename Share>
[[gnu::always_inline]] inline void addRepulsion(const FlatTree &tree, const double *data, unsigned target,
                                                double theta, double *row, Share &&share) {
    unsigned dims = tree.dims;
    if constexpr (Dims > 0) dims = Dims;
    const std::size_t stride = dims + 2;
    const unsigned nodes = tree.nodes();
    const double *v = tree.values.data();
    const unsigned *l = tree.links.data();
    double diff[32], f[32]; // at most 31 dimensions
    const double *x = data + static_cast<std::size_t>(target) * dims;
    for (unsigned d = 0; d < dims; d++) f[d] = row[d];
    unsigned k = 0;
    while (k < nodes) {
        const unsigned point = l[2 * k + 1];
        if (point == target) { // a leaf holding only the target itself
            k = l[2 * k];
            continue;
        }
        const double *node = v + k * stride;
        double D = 0.0;
        for (unsigned d = 0; d < dims; d++) {
            diff[d] = x[d] - node[d];
            D += diff[d] * diff[d];
        }
        if (point != kNoPoint || node[dims] / std::sqrt(D) < theta) {
            const double q = 1.0 / (1.0 + D);
            const double m = node[dims + 1] * q;
            share(m);
            const double mq = m * q;
            for (unsigned d = 0; d < dims; d++) f[d] += mq * diff[d];
            k = l[2 * k];
        } else {
            k++;
        }
    }
    for (unsigned d = 0; d < dims; d++) row[d] = f[d];
}

// Memory for the nodes of one tree: blocks handed out in order and released together with the
// tree. Building a tree of n nodes then costs a few allocations instead of several per node, and
// nodes made one after the other lie next to each other. Objects placed here own nothing.
class NodeArena {
  public:
    NodeArena() = default;
    ~NodeArena();
    NodeArena(const NodeArena &) = delete;
    NodeArena &operator=(const NodeArena &) = delete;

    // Room for n objects of T, uninitialised.
    template <typename T>
    T *take(std::size_t n) {
        return static_cast<T *>(take(n * sizeof(T), alignof(T)));
    }
    // Nodes placed so far (a bound for walks that keep one record per node).
    std::size_t nodes() const { return nodes_; }
    void countNode() { nodes_++; }

  private:
    void *take(std::size_t bytes, std::size_t align) {
        const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
        if (next_ == nullptr || pad + bytes > left_) return takeFromNewBlock(bytes, align);
        void *p = next_ + pad;
        next_ += pad + bytes;
        left_ -= pad + bytes;
        return p;
    }
    void *takeFromNewBlock(std::size_t bytes, std::size_t align);

    std::vector<char *> blocks_;
    char *next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t blockSize_ = 4096;
    std::size_t nodes_ = 0;
};

// An axis-aligned box: its centre (`corner`) and half-extent (`width`) in each dimension.
class Cell {
  public:
    explicit Cell(unsigned dims);
    Cell(unsigned dims, const double *corner, const double *width);
    ~Cell();
    Cell(const Cell &) = delete;
    Cell &operator=(const Cell &) = delete;

    double getCorner(unsigned d) const { return corner_[d]; }
    double getWidth(unsigned d) const { return width_[d]; }
    void setCorner(unsigned d, double value) { corner_[d] = value; }
    void setWidth(unsigned d, double value) { width_[d] = value; }
    // Both faces belong to the box: a point on a face shared by two boxes lies in both.
    bool containsPoint(const double *point) const;
    unsigned dimensions() const { return dims_; }

  private:
    friend class SPTree;
    // A box kept in the caller's 2 * dims values (a tree node's, from its arena).
    Cell(unsigned dims, double *storage, const double *corner, const double *width);

    unsigned dims_;
    double *corner_; // dims_ centre coordinates, then dims_ half-widths, in one block
    double *width_;
    bool owned_ = true;
};

class SPTree {
  public:
    static constexpr unsigned kEmptySlot = kNoPoint;

    // Over points 0 .. N - 1 of data, in a box that holds all of them strictly inside.
    SPTree(unsigned dims, const double *data, unsigned N);
    // An empty tree over the given box.
    SPTree(unsigned dims, const double *data, const double *centre, const double *width);
    // Over points 0 .. N - 1 of data, in the given box.
    SPTree(unsigned dims, const double *data, unsigned N, const double *centre, const double *width);
    // A child of parent (as subdivide makes them), empty or filled with points 0 .. N - 1.
    SPTree(SPTree *parent, unsigned dims, const double *data, const double *centre, const double *width);
    SPTree(SPTree *parent, unsigned dims, const double *data, unsigned N, const double *centre, const double *width);
    ~SPTree();
    SPTree(const SPTree &) = delete;
    SPTree &operator=(const SPTree &) = delete;

    void setData(const double *data) { data_ = data; }
    SPTree *getParent() const { return parent_; }

    // Offers point i; true when this subtree took it (a duplicate of the stored point counts
    // without being stored).
    bool insert(unsigned i);
    // Turns a leaf into an inner node and moves its stored point down.
    void subdivide();
    // Inserts points 0 .. N - 1 in order.
    void fill(unsigned N);
    // Every stored point lies inside its node's box.
    bool isCorrect() const;
    // Writes the indices of the subtree's stored points from position start (this node's first,
    // then the children in order); returns the next free position.
    unsigned getAllIndices(unsigned *indices) const { return getAllIndices(indices, 0); }
    unsigned getAllIndices(unsigned *indices, unsigned start) const;
    unsigned getDepth() const;
    // Adds the repulsion on point target to negForce (dims values) and its share of the
    // normalisation to *sumQ; a subtree whose box is small seen from target (largest half-width /
    // distance < theta) acts as one point at its centre of mass.
    void computeNonEdgeForces(unsigned target, double theta, double *negForce, double *sumQ);
    // The repulsion on each of points 0 .. N - 1 in turn, added to its row of negForce (N x dims),
    // and their shares added to *sumQ: the very sums of computeNonEdgeForces(n, ...) for n = 0 ..
    // N - 1, computed over a compact copy of the tree (one array in visiting order, walked without
    // recursion).
    void computeAllNonEdgeForces(unsigned N, double theta, double *negForce, double *sumQ) const;
    // The tree as the repulsion reads it, into out (its arrays reused).
    void flatten(FlatTree &out) const;
    // Adds the attraction along the sparse affinities (rows rowStart[n] .. rowStart[n + 1] - 1) to
    // posForce (N x dims).
    void computeEdgeForces(const unsigned *rowStart, const unsigned *neighbourIndex, const double *affinity,
                           unsigned N, double *posForce);
    // Writes the subtree to standard output; a child that never received a point prints as an
    // empty node.
    void print() const;

    // Observers.
    unsigned dimensions() const { return dims_; }
    bool isLeaf() const { return isLeaf_; }
    unsigned getPointCount() const { return pointCount_; }
    unsigned getCumulativeSize() const { return cumulativeSize_; }
    unsigned getPointIndex() const { return pointIndex_; }
    const Cell &getCell() const { return cell_; }
    double getCenterOfMass(unsigned d) const { return centerOfMass_[d]; }
    // 2^dims (2 for dims 0 and 1): the children a subdivision stands for.
    unsigned getChildCount() const { return childCount_; }
    // Child number `which`, or null when no point arrived in it.
    const SPTree *getChild(unsigned which) const;
    // The children that exist, in child order.
    unsigned getCreatedChildren() const { return childrenMade_; }

  private:
    struct ChildSlot {
        unsigned which;
        SPTree *node;
    };

    SPTree(SPTree *parent, unsigned dims, const double *data, const double *centre, const double *width, int);
    // A child made by subdivision, placed in the parent's arena.
    SPTree(SPTree *parent, const double *centre, const double *width);
    SPTree(const std::vector<double> &box, unsigned dims, const double *data, unsigned N);
    static std::vector<double> rootBox(unsigned dims, const double *data, unsigned N);
    const double *point(unsigned i) const { return data_ + static_cast<std::size_t>(i) * dims_; }
    // insert for a point known to lie in the box.
    bool insertInside(unsigned i);
    // Offers point i to the children that contain it, in child order, creating them as needed.
    bool insertIntoChildren(unsigned i);
    SPTree *childFor(unsigned which);
    // Appends the subtree to out in visiting order (FlatTree).
    void appendTo(FlatTree &out) const;

    // The tree made by a public constructor owns the arena of every node below it; nodes made by
    // subdivision live there and own nothing.
    std::unique_ptr<NodeArena> ownedArena_;
    NodeArena *arena_;
    double *scratch_;      // dims values of work space
    SPTree *parent_;
    unsigned dims_;
    bool isLeaf_ = true;
    unsigned pointCount_ = 0;     // points stored here: 0 or 1
    unsigned cumulativeSize_ = 0; // points inserted into the subtree, duplicates included
    Cell cell_;
    const double *data_;          // the caller's points, point i at data_ + i * dims_
    double *centerOfMass_;        // dims values, in one block with the cell's and scratch_
    unsigned pointIndex_ = kEmptySlot;
    unsigned childCount_;
    double maxWidth_ = 0.0;       // the largest half-width of the box
    ChildSlot *children_ = nullptr; // created children, by child number, in the arena
    unsigned childrenMade_ = 0;
    unsigned childSlots_ = 0;
};

} // namespace vek::detail
