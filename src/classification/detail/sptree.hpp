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

#include <cstdint>
#include <utility>
#include <vector>

namespace vek::detail {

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
    unsigned dims_;
    double *corner_; // dims_ centre coordinates, then dims_ half-widths, in one block
    double *width_;
};

class SPTree {
  public:
    static constexpr unsigned kEmptySlot = 0xFFFFFFFFu;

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
    unsigned getCreatedChildren() const { return static_cast<unsigned>(children_.size()); }

  private:
    SPTree(SPTree *parent, unsigned dims, const double *data, const double *centre, const double *width, int);
    SPTree(const std::vector<double> &box, unsigned dims, const double *data, unsigned N);
    static std::vector<double> rootBox(unsigned dims, const double *data, unsigned N);
    const double *point(unsigned i) const { return data_ + static_cast<std::size_t>(i) * dims_; }
    // Offers point i to the children that contain it, in child order, creating them as needed.
    bool insertIntoChildren(unsigned i);
    SPTree *childFor(unsigned which);

    double *scratch_;      // dims values of work space
    SPTree *parent_;
    unsigned dims_;
    bool isLeaf_ = true;
    unsigned pointCount_ = 0;     // points stored here: 0 or 1
    unsigned cumulativeSize_ = 0; // points inserted into the subtree, duplicates included
    Cell cell_;
    const double *data_;          // the caller's points, point i at data_ + i * dims_
    double *centerOfMass_;        // dims values, in one block with scratch_
    unsigned pointIndex_ = kEmptySlot;
    unsigned childCount_;
    double maxWidth_ = 0.0;       // the largest half-width of the box
    std::vector<std::pair<unsigned, SPTree *>> children_; // created children, by child number
};

} // namespace vek::detail
