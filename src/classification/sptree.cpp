// Space-partitioning tree of the Barnes-Hut t-SNE engine (classification/detail/sptree.hpp).
#include "classification/detail/sptree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "classification/detail/tsne_alloc.hpp"
#include "core/detail/ctext.hpp"

namespace vek::detail {

namespace {

// Builds a tree that halves space along every dimension by inserting points one at a time, then
// uses it to approximate the repulsion between points. A root owns an arena from which its
// descendants, their number arrays and child slots are taken, so the whole tree is released at
// once. Insertion updates the count and mean of each node it enters on the way down and splits an
// occupied leaf when a different point arrives. Forces come from a recursive walk that writes to
// per-node scratch, or from a flattened copy that is built once and read for every target.
constexpr double kHuge = 1.7976931348623157e308;

// 2^dims children per subdivision; two for zero or one dimension. Past 31 dimensions the count no
// longer fits, so such trees are refused.
unsigned childCountFor(unsigned dims) {
    // The limit also protects the 32-element arrays in childFor and the one-bit-per-dimension
    // masks in insertIntoChildren.
    if (dims >= 32) tsne::fail("Space-partitioning trees take at most 31 dimensions!");
    return dims <= 1 ? 2u : 1u << dims;
}

} // namespace

/* ------------------------------------------------------------------------------- NodeArena */

NodeArena::~NodeArena() {
    // Blocks are freed without running destructors, so an object placed here must not own memory.
    // Child nodes comply: they have no arena of their own and their cells borrow storage.
    for (char *b : blocks_) std::free(b);
}

// Whatever is left of the current block is abandoned. The new size includes `align` spare bytes,
// so the repeated take can pad the start and still fit the request, even one larger than the usual
// block.
void *NodeArena::takeFromNewBlock(std::size_t bytes, std::size_t align) {
    // Blocks double up to 1 MiB: a small tree stays small, a large one takes few blocks.
    const std::size_t size = std::max(bytes + align, blockSize_);
    if (blockSize_ < (std::size_t{1} << 20)) blockSize_ *= 2;
    // Reserving first means push_back cannot throw once the block exists, which would leak it.
    blocks_.reserve(blocks_.size() + 1);
    char *b = tsne::mallocArray<char>(size);
    blocks_.push_back(b);
    next_ = b;
    left_ = size;
    return take(bytes, align);
}

/* ------------------------------------------------------------------------------------- Cell */

Cell::Cell(unsigned dims) : dims_(dims) {
    // One allocation serves both arrays, centres first and half-widths after them, so freeing
    // corner_ releases both.
    corner_ = tsne::mallocArray<double>(2 * static_cast<std::size_t>(dims));
    width_ = corner_ + dims;
}

Cell::Cell(unsigned dims, const double *corner, const double *width) : Cell(dims) {
    std::copy(corner, corner + dims, corner_);
    std::copy(width, width + dims, width_);
}

// Borrows `storage`, which must hold 2 * dims values and outlive the cell; the destructor leaves
// it alone.
Cell::Cell(unsigned dims, double *storage, const double *corner, const double *width)
    : dims_(dims), corner_(storage), width_(storage + dims), owned_(false) {
    std::copy(corner, corner + dims, corner_);
    std::copy(width, width + dims, width_);
}

Cell::~Cell() {
    if (owned_) std::free(corner_);
}

// The box is closed and corner_ is its centre: centre 0.5 with half-width 0.5 accepts both 0 and
// 1. A point on a face shared by two cells is therefore inside both.
bool Cell::containsPoint(const double *point) const {
    for (unsigned d = 0; d < dims_; d++) {
        if (corner_[d] - width_[d] > point[d]) return false;
        if (corner_[d] + width_[d] < point[d]) return false;
    }
    return true;
}

/* ----------------------------------------------------------------------------------- SPTree */

namespace {

// The cell's centre and half-widths, the centre of mass and the scratch of a node: 4 * dims values
// from the arena, the last 2 * dims zero.
double *nodeValues(NodeArena &arena, unsigned dims) {
    double *v = arena.take<double>(4 * static_cast<std::size_t>(dims));
    // The first half is left unset because the Cell constructor fills it. The mean must start at
    // zero: the first insertion multiplies it by 0, which would not erase a leftover NaN or
    // infinity.
    std::fill(v + 2 * static_cast<std::size_t>(dims), v + 4 * static_cast<std::size_t>(dims), 0.0);
    return v;
}

} // namespace

// The unnamed int only separates this constructor from the public one with the same arguments. The
// initialisers depend on each other: the arena must exist before cell_ takes its storage from it.
SPTree::SPTree(SPTree *parent, unsigned dims, const double *data, const double *centre, const double *width, int)
    : ownedArena_(new NodeArena), arena_(ownedArena_.get()), parent_(parent), dims_(dims),
      cell_(dims, nodeValues(*arena_, dims), centre, width), data_(data), childCount_(childCountFor(dims)) {
    // Relies on the layout of nodeValues: with two dimensions, values 0-1 are the centre, 2-3 the
    // half-widths, 4-5 the mean and 6-7 the scratch.
    centerOfMass_ = cell_.corner_ + 2 * static_cast<std::size_t>(dims);
    scratch_ = centerOfMass_ + dims;
    for (unsigned d = 0; d < dims; d++) maxWidth_ = std::max(maxWidth_, width[d]);
}

SPTree::SPTree(SPTree *parent, const double *centre, const double *width)
    : arena_(parent->arena_), parent_(parent), dims_(parent->dims_),
      cell_(dims_, nodeValues(*arena_, dims_), centre, width), data_(parent->data_), childCount_(parent->childCount_) {
    centerOfMass_ = cell_.corner_ + 2 * static_cast<std::size_t>(dims_);
    scratch_ = centerOfMass_ + dims_;
    for (unsigned d = 0; d < dims_; d++) maxWidth_ = std::max(maxWidth_, width[d]);
    // Only nodes made by this constructor are counted, so flatten adds one for the root.
    arena_->countNode();
}

SPTree::SPTree(unsigned dims, const double *data, const double *centre, const double *width)
    : SPTree(nullptr, dims, data, centre, width, 0) {}

SPTree::SPTree(unsigned dims, const double *data, unsigned N, const double *centre, const double *width)
    : SPTree(nullptr, dims, data, centre, width, 0) {
    fill(N);
}

// The parent is merely recorded: this node gets its own arena and is not entered among the
// parent's children.
SPTree::SPTree(SPTree *parent, unsigned dims, const double *data, const double *centre, const double *width)
    : SPTree(parent, dims, data, centre, width, 0) {}

SPTree::SPTree(SPTree *parent, unsigned dims, const double *data, unsigned N, const double *centre,
               const double *width)
    : SPTree(parent, dims, data, centre, width, 0) {
    fill(N);
}

// The root box over points 0 .. N - 1 (centres, then half-widths): centred on their mean, wide
// enough to hold every point strictly inside.
std::vector<double> SPTree::rootBox(unsigned dims, const double *data, unsigned N) {
    // Called only for its check, so that too many dimensions are refused before any point is read.
    childCountFor(dims);
    std::vector<double> box(2 * static_cast<std::size_t>(dims), 0.0);
    // The bounds start inverted so that the first point replaces both.
    std::vector<double> lo(dims, kHuge), hi(dims, -kHuge);
    for (unsigned n = 0; n < N; n++) {
        const double *x = data + static_cast<std::size_t>(n) * dims;
        for (unsigned d = 0; d < dims; d++) {
            box[d] += x[d];
            lo[d] = std::min(lo[d], x[d]);
            hi[d] = std::max(hi[d], x[d]);
        }
    }
    for (unsigned d = 0; d < dims; d++) {
        box[d] /= static_cast<double>(N);
        // The mean is seldom the midpoint, so the farther side decides: for 0, 0 and 3 the mean is
        // 1 and the half-width 2 + 1e-5. The margin also keeps the width above zero when all
        // values are equal.
        box[dims + d] = std::max(hi[d] - box[d], box[d] - lo[d]) + 1e-5;
    }
    return box;
}

// The cell copies the box, so the temporary vector passed by the constructor below may die
// afterwards.
SPTree::SPTree(const std::vector<double> &box, unsigned dims, const double *data, unsigned N)
    : SPTree(nullptr, dims, data, box.data(), box.data() + dims, 0) {
    fill(N);
}

SPTree::SPTree(unsigned dims, const double *data, unsigned N) : SPTree(rootBox(dims, data, N), dims, data, N) {}

// Nodes in the arena own nothing: releasing the arena releases them all.
SPTree::~SPTree() = default;

// Slots are sorted by child number, which the binary search needs. Children are made on demand, so
// null means that no insertion has reached that part of the cell.
const SPTree *SPTree::getChild(unsigned which) const {
    const ChildSlot *begin = children_, *end = children_ + childrenMade_;
    const ChildSlot *it =
        std::lower_bound(begin, end, which, [](const ChildSlot &c, unsigned w) { return c.which < w; });
    return it != end && it->which == which ? it->node : nullptr;
}

SPTree *SPTree::childFor(unsigned which) {
    ChildSlot *end = children_ + childrenMade_;
    ChildSlot *it = std::lower_bound(children_, end, which, [](const ChildSlot &c, unsigned w) { return c.which < w; });
    if (it != end && it->which == which) return it->node;
    double centre[32], width[32]; // at most 31 dimensions
    for (unsigned d = 0; d < dims_; d++) {
        const double w = cell_.getWidth(d);
        width[d] = w / 2;
        // A set bit selects the lower half. With centre 0 and half-width 1, a clear bit gives
        // centre 0.5 and a set bit -0.5, both with half-width 0.5.
        centre[d] = (which >> d) & 1u ? cell_.getCorner(d) - w / 2 : cell_.getCorner(d) + w / 2;
    }
    if (childrenMade_ == childSlots_) {
        // Most nodes of a low-dimensional tree get several children: room for four at once, then
        // twice as many each time (the old slots stay in the arena).
        const unsigned slots = childSlots_ == 0 ? std::min(childCount_, 4u)
                               : childSlots_ > childCount_ / 2 ? childCount_
                                                               : 2 * childSlots_;
        ChildSlot *grown = arena_->take<ChildSlot>(slots);
        std::copy(children_, end, grown);
        // The insertion position is carried over as an offset, which must be taken before
        // children_ changes.
        it = grown + (it - children_);
        children_ = grown;
        childSlots_ = slots;
        end = children_ + childrenMade_;
    }
    // The child is built before the slots shift, so an exception during allocation leaves the list
    // as it was.
    auto *child = new (arena_->take<SPTree>(1)) SPTree(this, centre, width);
    // Opens a gap at the insertion position to keep the slots sorted.
    std::copy_backward(it, end, end + 1);
    *it = {which, child};
    childrenMade_++;
    return child;
}

bool SPTree::insertIntoChildren(unsigned i) {
    // The children holding the point form a product over the dimensions: the upper half, the
    // lower half or (on the shared face) both. Their child numbers are `forced` plus any subset
    // of `either`; visiting the subsets in increasing order visits them in child order. Each
    // half is tested with the very bounds its child's box would have.
    const double *x = point(i);
    unsigned forced = 0, either = 0;
    for (unsigned d = 0; d < dims_; d++) {
        const double w = cell_.getWidth(d) / 2;
        const double upper = cell_.getCorner(d) + cell_.getWidth(d) / 2;
        const double lower = cell_.getCorner(d) - cell_.getWidth(d) / 2;
        const bool inUpper = upper - w <= x[d] && x[d] <= upper + w;
        const bool inLower = lower - w <= x[d] && x[d] <= lower + w;
        if (inUpper && inLower) {
            either |= 1u << d;
        } else if (inLower) {
            forced |= 1u << d;
        } else if (!inUpper) {
            // Rounding can leave a coordinate just outside both halves. The point then enters no
            // child here, though this node's count and mean include it.
            return false;
        }
    }
    unsigned subset = 0;
    do {
        // The bounds just tested are the child's own: it holds the point.
        if (childFor(forced | subset)->insertInside(i)) return true;
        // Steps to the next subset of the mask and wraps to 0 after the last: for either = 5 the
        // values are 0, 1, 4, 5. With no shared face the loop runs once.
        subset = (subset - either) & either;
    } while (subset != 0);
    return false;
}

// Only this outer box is tested; further down, insertIntoChildren has already checked the bounds.
// A point outside changes no count.
bool SPTree::insert(unsigned i) { return cell_.containsPoint(point(i)) && insertInside(i); }

bool SPTree::insertInside(unsigned i) {
    const double *x = point(i);
    // Counted before it is placed, so inner nodes and repeated points carry their full weight in
    // the forces.
    cumulativeSize_++;
    const double c = static_cast<double>(cumulativeSize_);
    // Running mean without a stored sum: after 2 and 4 the mean is 3, and a third value 9 gives
    // 2/3 * 3 + 1/3 * 9 = 5.
    const double keep = (c - 1) / c, add = 1 / c;
    for (unsigned d = 0; d < dims_; d++) centerOfMass_[d] = keep * centerOfMass_[d] + add * x[d];

    if (isLeaf_ && pointCount_ == 0) {
        pointIndex_ = i;
        pointCount_ = 1;
        return true;
    }
    if (pointCount_ > 0) {
        const double *stored = point(pointIndex_);
        bool duplicate = true;
        for (unsigned d = 0; d < dims_ && duplicate; d++) duplicate = stored[d] == x[d];
        // An exact duplicate is counted but its index is not stored. Splitting could never
        // separate equal points, so without this test the recursion would not end.
        if (duplicate) return true;
    }
    if (isLeaf_) subdivide();
    return insertIntoChildren(i);
}

void SPTree::subdivide() {
    if (!isLeaf_) return;
    isLeaf_ = false;
    if (pointCount_ > 0) {
        // Goes straight to the children because this node counted the stored point when it
        // arrived; insertInside would count it twice.
        insertIntoChildren(pointIndex_);
        pointIndex_ = kEmptySlot;
        pointCount_ = 0;
    }
}

void SPTree::fill(unsigned N) {
    // The result is ignored, so points outside the box are simply left out.
    for (unsigned i = 0; i < N; i++) insert(i);
}

bool SPTree::isCorrect() const {
    if (pointCount_ > 0 && !cell_.containsPoint(point(pointIndex_))) return false;
    for (unsigned c = 0; c < childrenMade_; c++) {
        if (!children_[c].node->isCorrect()) return false;
    }
    return true;
}

// Writes from `start` and returns the next free position, which each child continues from.
// Duplicates are absent, so the total can be less than the number of points inserted.
unsigned SPTree::getAllIndices(unsigned *indices, unsigned start) const {
    if (pointCount_ > 0) indices[start++] = pointIndex_;
    for (unsigned c = 0; c < childrenMade_; c++) start = children_[c].node->getAllIndices(indices, start);
    return start;
}

unsigned SPTree::getDepth() const {
    if (isLeaf_) return 1;
    unsigned depth = 0;
    for (unsigned c = 0; c < childrenMade_; c++) depth = std::max(depth, children_[c].node->getDepth());
    // An inner node whose point vanished still has the depth of its (empty, leaf) children.
    return 1 + std::max(depth, 1u);
}

void SPTree::computeNonEdgeForces(unsigned target, double theta, double *negForce, double *sumQ) {
    // An empty node has no meaningful mean, and a leaf that stores the target must not repel it.
    if (cumulativeSize_ == 0 || (isLeaf_ && pointCount_ == 1 && pointIndex_ == target)) return;

    const double *x = point(target);
    double D = 0.0;
    for (unsigned d = 0; d < dims_; d++) {
        // The scratch belongs to the node and is overwritten by every call, so two threads must
        // not run this on the same tree at once.
        scratch_[d] = x[d] - centerOfMass_[d];
        D += scratch_[d] * scratch_[d];
    }
    // An inner node stands for all its points when its largest half-width is small against the
    // distance: with theta 0.5, half-width 1 at distance 4 gives 0.25 and is summarised, at
    // distance 1.5 it gives 0.67 and is opened. Theta 0 opens every inner node.
    if (isLeaf_ || maxWidth_ / std::sqrt(D) < theta) {
        const double q = 1.0 / (1.0 + D);
        const double m = cumulativeSize_ * q;
        *sumQ += m;
        // Three points at squared distance 1 give q = 0.5, add 1.5 to the sum and weigh the force
        // by 0.75. The force is not yet divided by the normalisation, which is known only after
        // all targets.
        const double mq = m * q;
        for (unsigned d = 0; d < dims_; d++) negForce[d] += mq * scratch_[d];
    } else {
        for (unsigned c = 0; c < childrenMade_; c++) children_[c].node->computeNonEdgeForces(target, theta, negForce, sumQ);
    }
}

void SPTree::appendTo(FlatTree &out) const {
    if (cumulativeSize_ == 0) return;
    out.values.insert(out.values.end(), centerOfMass_, centerOfMass_ + dims_);
    out.values.push_back(maxWidth_);
    out.values.push_back(static_cast<double>(cumulativeSize_));
    const std::size_t at = out.links.size();
    // Placeholder for the index of the node after this subtree, known only once the children are
    // written. A root with two leaves gets 3, its leaves 2 and 3, so a reader can skip a subtree
    // in one jump.
    out.links.push_back(0);
    out.links.push_back(isLeaf_ ? pointIndex_ : kEmptySlot);
    for (unsigned c = 0; c < childrenMade_; c++) children_[c].node->appendTo(out);
    out.links[at] = static_cast<unsigned>(out.links.size() / 2);
}

void SPTree::flatten(FlatTree &out) const {
    out.dims = dims_;
    out.values.clear();
    out.links.clear();
    // An upper bound, since appendTo drops empty nodes.
    const std::size_t nodes = arena_->nodes() + 1;
    out.values.reserve(nodes * (dims_ + 2));
    out.links.reserve(2 * nodes);
    appendTo(out);
}

void SPTree::computeAllNonEdgeForces(unsigned N, double theta, double *negForce, double *sumQ) const {
    FlatTree flat;
    flatten(flat);
    // Continues from the caller's value, adding the shares in target order.
    double sum = *sumQ;
    withDims(dims_, [&](auto fixed) {
        constexpr unsigned kDims = decltype(fixed)::value;
        for (unsigned target = 0; target < N; target++)
            addRepulsion<kDims>(flat, data_, target, theta, negForce + static_cast<std::size_t>(target) * dims_,
                                [&sum](double m) { sum += m; });
    });
    *sumQ = sum;
}

void SPTree::computeEdgeForces(const unsigned *rowStart, const unsigned *neighbourIndex, const double *affinity,
                               unsigned N, double *posForce) {
    // Uses the points alone, not the tree's nodes; the empty callback discards the per-entry
    // values that bhGradient keeps for its error.
    addEdgeForces(data_, dims_, rowStart, neighbourIndex, affinity, N, posForce, [](unsigned, unsigned, double) {});
}

void SPTree::print() const {
    if (cumulativeSize_ == 0) {
        std::printf("Empty node\n");
        return;
    }
    if (isLeaf_) {
        std::printf("Leaf node; data = [");
        if (pointCount_ > 0) {
            const double *x = point(pointIndex_);
            for (unsigned d = 0; d < dims_; d++) vek::detail::printC(stdout, "%f, ", x[d]);
            std::printf(" (index = %d)", static_cast<int>(pointIndex_));
        }
        std::printf("]\n");
        return;
    }
    std::printf("Intersection node with center-of-mass = [");
    for (unsigned d = 0; d < dims_; d++) vek::detail::printC(stdout, "%f, ", centerOfMass_[d]);
    std::printf("]; children are:\n");
    // The sorted slots are walked in step with all child numbers, so each child never made prints
    // as an empty node.
    const ChildSlot *it = children_, *end = children_ + childrenMade_;
    for (unsigned which = 0; which < childCount_; which++) {
        if (it != end && it->which == which) {
            (it++)->node->print();
        } else {
            std::printf("Empty node\n");
        }
    }
}

} // namespace vek::detail
