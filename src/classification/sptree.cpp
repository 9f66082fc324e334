// Space-partitioning tree of the Barnes-Hut t-SNE engine (classification/detail/sptree.hpp).
#include "classification/detail/sptree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "classification/detail/tsne_alloc.hpp"

namespace vek::detail {

namespace {

constexpr double kHuge = 1.7976931348623157e308;

// 2^dims children per subdivision; two for zero or one dimension. Past 31 dimensions the count no
// longer fits, so such trees are refused.
unsigned childCountFor(unsigned dims) {
    if (dims >= 32) tsne::fail("Space-partitioning trees take at most 31 dimensions!");
    return dims <= 1 ? 2u : 1u << dims;
}

} // namespace

/* ------------------------------------------------------------------------------------- Cell */

Cell::Cell(unsigned dims) : dims_(dims) {
    corner_ = tsne::mallocArray<double>(2 * static_cast<std::size_t>(dims));
    width_ = corner_ + dims;
}

Cell::Cell(unsigned dims, const double *corner, const double *width) : Cell(dims) {
    std::copy(corner, corner + dims, corner_);
    std::copy(width, width + dims, width_);
}

Cell::~Cell() { std::free(corner_); }

bool Cell::containsPoint(const double *point) const {
    for (unsigned d = 0; d < dims_; d++) {
        if (corner_[d] - width_[d] > point[d]) return false;
        if (corner_[d] + width_[d] < point[d]) return false;
    }
    return true;
}

/* ----------------------------------------------------------------------------------- SPTree */

SPTree::SPTree(SPTree *parent, unsigned dims, const double *data, const double *centre, const double *width, int)
    : parent_(parent), dims_(dims), cell_(dims, centre, width), data_(data), childCount_(childCountFor(dims)) {
    centerOfMass_ = tsne::callocArray<double>(2 * static_cast<std::size_t>(dims));
    scratch_ = centerOfMass_ + dims;
    for (unsigned d = 0; d < dims; d++) maxWidth_ = std::max(maxWidth_, width[d]);
}

SPTree::SPTree(unsigned dims, const double *data, const double *centre, const double *width)
    : SPTree(nullptr, dims, data, centre, width, 0) {}

SPTree::SPTree(unsigned dims, const double *data, unsigned N, const double *centre, const double *width)
    : SPTree(nullptr, dims, data, centre, width, 0) {
    fill(N);
}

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
    childCountFor(dims);
    std::vector<double> box(2 * static_cast<std::size_t>(dims), 0.0);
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
        box[dims + d] = std::max(hi[d] - box[d], box[d] - lo[d]) + 1e-5;
    }
    return box;
}

SPTree::SPTree(const std::vector<double> &box, unsigned dims, const double *data, unsigned N)
    : SPTree(nullptr, dims, data, box.data(), box.data() + dims, 0) {
    fill(N);
}

SPTree::SPTree(unsigned dims, const double *data, unsigned N) : SPTree(rootBox(dims, data, N), dims, data, N) {}

SPTree::~SPTree() {
    for (auto &c : children_) delete c.second;
    std::free(centerOfMass_);
}

const SPTree *SPTree::getChild(unsigned which) const {
    auto it = std::lower_bound(children_.begin(), children_.end(), which,
                               [](const std::pair<unsigned, SPTree *> &c, unsigned w) { return c.first < w; });
    return it != children_.end() && it->first == which ? it->second : nullptr;
}

SPTree *SPTree::childFor(unsigned which) {
    auto it = std::lower_bound(children_.begin(), children_.end(), which,
                               [](const std::pair<unsigned, SPTree *> &c, unsigned w) { return c.first < w; });
    if (it != children_.end() && it->first == which) return it->second;
    double centre[32], width[32]; // at most 31 dimensions
    for (unsigned d = 0; d < dims_; d++) {
        const double w = cell_.getWidth(d);
        width[d] = w / 2;
        centre[d] = (which >> d) & 1u ? cell_.getCorner(d) - w / 2 : cell_.getCorner(d) + w / 2;
    }
    auto *child = new SPTree(this, dims_, data_, centre, width);
    // Most nodes of a low-dimensional tree get several children: room for them at once.
    if (children_.empty()) children_.reserve(std::min(childCount_, 4u));
    it = std::lower_bound(children_.begin(), children_.end(), which,
                          [](const std::pair<unsigned, SPTree *> &c, unsigned w) { return c.first < w; });
    children_.insert(it, {which, child});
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
            return false;
        }
    }
    unsigned subset = 0;
    do {
        if (childFor(forced | subset)->insert(i)) return true;
        subset = (subset - either) & either;
    } while (subset != 0);
    return false;
}

bool SPTree::insert(unsigned i) {
    const double *x = point(i);
    if (!cell_.containsPoint(x)) return false;

    cumulativeSize_++;
    const double c = static_cast<double>(cumulativeSize_);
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
        if (duplicate) return true;
    }
    if (isLeaf_) subdivide();
    return insertIntoChildren(i);
}

void SPTree::subdivide() {
    if (!isLeaf_) return;
    isLeaf_ = false;
    if (pointCount_ > 0) {
        insertIntoChildren(pointIndex_);
        pointIndex_ = kEmptySlot;
        pointCount_ = 0;
    }
}

void SPTree::fill(unsigned N) {
    for (unsigned i = 0; i < N; i++) insert(i);
}

bool SPTree::isCorrect() const {
    if (pointCount_ > 0 && !cell_.containsPoint(point(pointIndex_))) return false;
    for (const auto &c : children_) {
        if (!c.second->isCorrect()) return false;
    }
    return true;
}

unsigned SPTree::getAllIndices(unsigned *indices, unsigned start) const {
    if (pointCount_ > 0) indices[start++] = pointIndex_;
    for (const auto &c : children_) start = c.second->getAllIndices(indices, start);
    return start;
}

unsigned SPTree::getDepth() const {
    if (isLeaf_) return 1;
    unsigned depth = 0;
    for (const auto &c : children_) depth = std::max(depth, c.second->getDepth());
    // An inner node whose point vanished still has the depth of its (empty, leaf) children.
    return 1 + std::max(depth, 1u);
}

void SPTree::computeNonEdgeForces(unsigned target, double theta, double *negForce, double *sumQ) {
    if (cumulativeSize_ == 0 || (isLeaf_ && pointCount_ == 1 && pointIndex_ == target)) return;

    const double *x = point(target);
    double D = 0.0;
    for (unsigned d = 0; d < dims_; d++) {
        scratch_[d] = x[d] - centerOfMass_[d];
        D += scratch_[d] * scratch_[d];
    }
    if (isLeaf_ || maxWidth_ / std::sqrt(D) < theta) {
        const double q = 1.0 / (1.0 + D);
        const double m = cumulativeSize_ * q;
        *sumQ += m;
        const double mq = m * q;
        for (unsigned d = 0; d < dims_; d++) negForce[d] += mq * scratch_[d];
    } else {
        for (auto &c : children_) c.second->computeNonEdgeForces(target, theta, negForce, sumQ);
    }
}

void SPTree::computeEdgeForces(const unsigned *rowStart, const unsigned *neighbourIndex, const double *affinity,
                               unsigned N, double *posForce) {
    for (unsigned n = 0; n < N; n++) {
        const double *x = point(n);
        double *f = posForce + static_cast<std::size_t>(n) * dims_;
        for (unsigned e = rowStart[n]; e < rowStart[n + 1]; e++) {
            const double *y = point(neighbourIndex[e]);
            double q = 1.0;
            for (unsigned d = 0; d < dims_; d++) {
                scratch_[d] = x[d] - y[d];
                q += scratch_[d] * scratch_[d];
            }
            const double a = affinity[e] / q;
            for (unsigned d = 0; d < dims_; d++) f[d] += a * scratch_[d];
        }
    }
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
            for (unsigned d = 0; d < dims_; d++) std::printf("%f, ", x[d]);
            std::printf(" (index = %d)", static_cast<int>(pointIndex_));
        }
        std::printf("]\n");
        return;
    }
    std::printf("Intersection node with center-of-mass = [");
    for (unsigned d = 0; d < dims_; d++) std::printf("%f, ", centerOfMass_[d]);
    std::printf("]; children are:\n");
    auto it = children_.begin();
    for (unsigned which = 0; which < childCount_; which++) {
        if (it != children_.end() && it->first == which) {
            (it++)->second->print();
        } else {
            std::printf("Empty node\n");
        }
    }
}

} // namespace vek::detail
