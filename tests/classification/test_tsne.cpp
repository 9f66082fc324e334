// White-box tests of the t-SNE engine's trees and of the engine's own rules (stall, failures).
// Comparisons with numpy and scikit-learn are in tests/python/classification/test_tsne.py.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include <omp.h>

#include "classification/detail/sptree.hpp"
#include "classification/detail/tsne.hpp"
#include "classification/detail/vptree.hpp"
#include "tsne.h"
#include "vekCommon.h"
#include "vek_test.hpp"

namespace tsne_engine {

namespace {

using vek::detail::DataPoint;
using vek::detail::euclidean_distance_tsne;
using vek::detail::SPTree;
using Tree = vek::detail::VpTree<DataPoint, euclidean_distance_tsne>;

std::vector<double> uniformPoints(int n, int d, unsigned seed) {
    vekRandomSeed(seed);
    std::vector<double> x(static_cast<std::size_t>(n) * d);
    for (double &v : x) v = vekRandomUniform(-1.0f, 1.0f);
    return x;
}

std::vector<DataPoint> pointsOf(const std::vector<double> &x, int n, int d) {
    std::vector<DataPoint> p;
    for (int i = 0; i < n; i++) p.emplace_back(d, i, x.data() + static_cast<std::size_t>(i) * d);
    return p;
}

/* ------------------------------------------------------------------------ vantage-point tree */

TEST(VpTree, FindsTheBruteForceNeighbours) {
    const int n = 300, d = 4, k = 7;
    const std::vector<double> x = uniformPoints(n, d, 3);
    std::vector<DataPoint> points = pointsOf(x, n, d);
    Tree tree;
    tree.build(points);
    std::vector<DataPoint> found;
    std::vector<double> dist;
    for (int q = 0; q < n; q += 13) {
        tree.search(points[q], k, &found, &dist);
        std::vector<std::pair<double, int>> all;
        for (int i = 0; i < n; i++) all.emplace_back(euclidean_distance_tsne(points[q], points[i]), i);
        std::sort(all.begin(), all.end());
        ASSERT_EQ(found.size(), static_cast<std::size_t>(k));
        EXPECT_EQ(found[0].index(), q);
        EXPECT_EQ(dist[0], 0.0);
        for (int j = 0; j < k; j++) {
            EXPECT_EQ(found[j].index(), all[j].second) << "query " << q << " rank " << j;
            EXPECT_EQ(dist[j], all[j].first);
            EXPECT_EQ(found[j].x(0), x[static_cast<std::size_t>(all[j].second) * d]); // a copy of the item
        }
    }
}

TEST(VpTree, KAtLeastTheItemCountReturnsEverythingNearestFirst) {
    const int n = 40, d = 3;
    const std::vector<double> x = uniformPoints(n, d, 5);
    std::vector<DataPoint> points = pointsOf(x, n, d);
    Tree tree;
    tree.build(points);
    std::vector<DataPoint> found;
    std::vector<double> dist;
    tree.search(points[11], n + 5, &found, &dist);
    ASSERT_EQ(found.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(std::is_sorted(dist.begin(), dist.end()));
    std::set<int> seen;
    for (const DataPoint &p : found) seen.insert(p.index());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
}

TEST(VpTree, ACandidateExactlyAtTheRadiusIsNotTaken) {
    // Two items at distance 1 from the target: the root (a two-item tree keeps its first item as
    // the vantage point) fills the one-candidate queue and sets the radius to 1; the second item,
    // at exactly that radius, does not replace it.
    const double a[1] = {1.0}, b[1] = {-1.0}, t[1] = {0.0};
    Tree tree;
    tree.build({DataPoint(1, 0, a), DataPoint(1, 1, b)});
    std::vector<DataPoint> found;
    std::vector<double> dist;
    tree.search(DataPoint(1, -1, t), 1, &found, &dist);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].index(), 0);
    EXPECT_EQ(dist[0], 1.0);
}

TEST(VpTree, OneItemAndNoItems) {
    const double a[2] = {1.0, 2.0};
    Tree tree;
    tree.build({DataPoint(2, 4, a)});
    ASSERT_EQ(tree.size(), 1);
    EXPECT_EQ(tree.splitDistance(0), 0.0);
    std::vector<DataPoint> found;
    std::vector<double> dist;
    tree.search(DataPoint(2, -1, a), 3, &found, &dist);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].index(), 4);
    Tree empty;
    empty.build({});
    EXPECT_EQ(empty.size(), 0);
    empty.search(DataPoint(2, -1, a), 3, &found, &dist);
    EXPECT_TRUE(found.empty());
}

// The tree as a plain node structure with one search radius, recursing node by node and measuring
// one distance at a time: the reference the flat tree must match item for item and distance for
// distance, the order among equal distances included.
class ReferenceTree {
  public:
    explicit ReferenceTree(const std::vector<DataPoint> &items) : items_(items) { root_ = build(0, static_cast<int>(items_.size())); }

    // The indices of the k nearest items and their distances, nearest first.
    void search(const DataPoint &target, int k, std::vector<int> *index, std::vector<double> *dist) {
        index->clear();
        dist->clear();
        std::priority_queue<Item> heap;
        radius_ = 1.7976931348623157e308;
        search(root_.get(), target, k, heap);
        while (!heap.empty()) {
            index->push_back(items_[static_cast<std::size_t>(heap.top().at)].index());
            dist->push_back(heap.top().dist);
            heap.pop();
        }
        std::reverse(index->begin(), index->end());
        std::reverse(dist->begin(), dist->end());
    }

  private:
    struct Node {
        int at = 0;
        double split = 0.0;
        std::unique_ptr<Node> left, right;
    };
    struct Item {
        int at;
        double dist;
        bool operator<(const Item &o) const { return dist < o.dist; }
    };

    std::unique_ptr<Node> build(int lower, int upper) {
        if (upper == lower) return nullptr;
        auto node = std::make_unique<Node>();
        node->at = lower;
        if (upper - lower > 1) {
            const int i = lower + static_cast<int>(static_cast<double>(std::rand()) / 2147483647.0 * (upper - lower - 1));
            std::swap(items_[lower], items_[i]);
            const int median = (lower + upper) / 2;
            std::vector<std::pair<double, int>> keyed;
            for (int p = lower + 1; p < upper; p++) keyed.emplace_back(euclidean_distance_tsne(items_[lower], items_[p]), p);
            std::nth_element(keyed.begin(), keyed.begin() + (median - lower - 1), keyed.end());
            std::vector<DataPoint> moved;
            for (const auto &kp : keyed) moved.push_back(std::move(items_[kp.second]));
            for (std::size_t j = 0; j < moved.size(); j++) items_[lower + 1 + j] = std::move(moved[j]);
            node->split = euclidean_distance_tsne(items_[lower], items_[median]);
            node->left = build(lower + 1, median);
            node->right = build(median, upper);
        }
        return node;
    }

    void search(const Node *node, const DataPoint &target, int k, std::priority_queue<Item> &heap) {
        if (node == nullptr) return;
        const double dist = euclidean_distance_tsne(items_[node->at], target);
        if (dist < radius_) {
            if (static_cast<int>(heap.size()) == k) heap.pop();
            heap.push(Item{node->at, dist});
            if (static_cast<int>(heap.size()) == k) radius_ = heap.top().dist;
        }
        if (!node->left && !node->right) return;
        if (dist < node->split) {
            if (dist - radius_ <= node->split) search(node->left.get(), target, k, heap);
            if (dist + radius_ >= node->split) search(node->right.get(), target, k, heap);
        } else {
            if (dist + radius_ >= node->split) search(node->right.get(), target, k, heap);
            if (dist - radius_ <= node->split) search(node->left.get(), target, k, heap);
        }
    }

    std::vector<DataPoint> items_;
    std::unique_ptr<Node> root_;
    double radius_ = 0.0;
};

// Points on a coarse grid (many equal distances), a third of them repeated.
std::vector<double> gridPoints(int n, int d, unsigned seed) {
    std::vector<double> x = uniformPoints(n, d, seed);
    for (double &v : x) v = std::round(v * 3.0) / 3.0;
    for (int i = 0; i < n / 3; i++) std::copy_n(x.begin() + static_cast<long>(n - 1 - i) * d, d, x.begin() + static_cast<long>(i) * d);
    return x;
}

TEST(VpTree, FindsWhatTheNodeByNodeTreeFinds) {
    // Few dimensions (subtrees pruned, measured at once only when reached) and many (nearly all
    // visited), on distinct points and on a grid with repeated points, from the same generator
    // state; every query's items, distances and order must agree.
    for (int d : {2, 7, 30}) {
        for (bool grid : {false, true}) {
            const int n = 700;
            const std::vector<double> x = grid ? gridPoints(n, d, 40 + d) : uniformPoints(n, d, 40 + d);
            const std::vector<DataPoint> points = pointsOf(x, n, d);
            vekRandomSeed(9);
            Tree tree;
            tree.build(points);
            vekRandomSeed(9);
            ReferenceTree reference(points);
            std::vector<int> positions, want;
            std::vector<double> dist, wantDist;
            for (int q = 0; q < n; q += 7) {
                for (int k : {1, 12, 90}) {
                    tree.searchPositions(points[q], k, &positions, &dist);
                    reference.search(points[q], k, &want, &wantDist);
                    std::vector<int> got;
                    for (int p : positions) got.push_back(tree.items()[static_cast<std::size_t>(p)].index());
                    ASSERT_EQ(got, want) << "d " << d << " grid " << grid << " query " << q << " k " << k;
                    ASSERT_EQ(dist, wantDist);
                }
            }
        }
    }
}

TEST(TsneEngine, NeighbourAffinitiesDoNotDependOnTheThreadCount) {
    const int N = 1500, D = 30, K = 40;
    const std::vector<double> X = gridPoints(N, D, 12);
    std::vector<unsigned> cols[2];
    std::vector<double> vals[2];
    const int saved = omp_get_max_threads();
    for (int run = 0; run < 2; run++) {
        omp_set_num_threads(run == 0 ? 1 : 4);
        unsigned *rows = nullptr, *c = nullptr;
        double *v = nullptr;
        vekRandomSeed(3);
        computeGaussianPerplexity2(X.data(), N, D, &rows, &c, &v, 10.0, K);
        cols[run].assign(c, c + static_cast<std::size_t>(N) * K);
        vals[run].assign(v, v + static_cast<std::size_t>(N) * K);
        std::free(rows);
        std::free(c);
        std::free(v);
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(cols[0], cols[1]);
    EXPECT_EQ(vals[0], vals[1]);
}

TEST(DataPoint, CopiesOwnTheirCoordinates) {
    double x[2] = {1.0, 2.0};
    DataPoint p(2, 7, x);
    x[0] = 9.0;
    DataPoint q(p);
    DataPoint r;
    r = q;
    r = r; // self-assignment keeps the point
    EXPECT_NE(q.coords(), p.coords());
    EXPECT_EQ(r.index(), 7);
    EXPECT_EQ(r.x(0), 1.0);
    EXPECT_EQ(r.x(1), 2.0);
    EXPECT_EQ(DataPoint().index(), -1);
}

/* ----------------------------------------------------------------- space-partitioning tree */

// The repulsion on each point from all others, q = 1 / (1 + |y_n - y_m|^2): force sum q^2 (y_n - y_m)
// and normalisation sum q, by a plain double loop.
void bruteRepulsion(const std::vector<double> &y, int n, int d, std::vector<double> *force, double *sumQ) {
    force->assign(static_cast<std::size_t>(n) * d, 0.0);
    *sumQ = 0.0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            if (i == j) continue;
            double dd = 0.0;
            for (int k = 0; k < d; k++) dd += (y[i * d + k] - y[j * d + k]) * (y[i * d + k] - y[j * d + k]);
            const double q = 1.0 / (1.0 + dd);
            *sumQ += q;
            for (int k = 0; k < d; k++) (*force)[i * d + k] += q * q * (y[i * d + k] - y[j * d + k]);
        }
}

// Nodes of the subtree that exist.
unsigned countNodes(const SPTree &t) {
    unsigned n = 1;
    for (unsigned c = 0; c < t.getChildCount(); c++)
        if (const SPTree *child = t.getChild(c)) n += countNodes(*child);
    return n;
}

TEST(SPTree, ThetaZeroGivesTheExactRepulsion) {
    for (int d : {2, 3, 8}) {
        const int n = 200;
        const std::vector<double> y = uniformPoints(n, d, 11 + d);
        SPTree tree(static_cast<unsigned>(d), y.data(), n);
        EXPECT_TRUE(tree.isCorrect());
        std::vector<double> force(static_cast<std::size_t>(n) * d, 0.0), want;
        double sumQ = 0.0, wantQ = 0.0;
        for (int i = 0; i < n; i++) tree.computeNonEdgeForces(static_cast<unsigned>(i), 0.0, force.data() + i * d, &sumQ);
        bruteRepulsion(y, n, d, &want, &wantQ);
        EXPECT_NEAR(sumQ, wantQ, 1e-10 * wantQ) << d << "-D";
        double scale = 0.0;
        for (double v : want) scale = std::max(scale, std::fabs(v));
        for (std::size_t i = 0; i < want.size(); i++) ASSERT_NEAR(force[i], want[i], 1e-10 * scale) << d << "-D " << i;
        // Children exist only where points arrived: at most one node per point and level, where
        // every inner node would otherwise hold 2^d children.
        EXPECT_LE(countNodes(tree), static_cast<unsigned>(n) * tree.getDepth()) << d << "-D";
    }
}

TEST(SPTree, SizesCentreOfMassAndIndices) {
    const int n = 100, d = 3;
    const std::vector<double> y = uniformPoints(n, d, 21);
    SPTree tree(d, y.data(), n);
    EXPECT_EQ(tree.getCumulativeSize(), static_cast<unsigned>(n));
    for (int k = 0; k < d; k++) {
        double mean = 0.0;
        for (int i = 0; i < n; i++) mean += y[i * d + k];
        EXPECT_NEAR(tree.getCenterOfMass(k), mean / n, 1e-12);
    }
    std::vector<unsigned> idx(n + 1, 12345u);
    EXPECT_EQ(tree.getAllIndices(idx.data()), static_cast<unsigned>(n));
    EXPECT_EQ(idx[n], 12345u);
    std::sort(idx.begin(), idx.begin() + n);
    for (int i = 0; i < n; i++) EXPECT_EQ(idx[i], static_cast<unsigned>(i));
    EXPECT_TRUE(tree.isCorrect());
    EXPECT_GT(tree.getDepth(), 2u);
}

TEST(SPTree, BoxRulesOfInsertion) {
    const double centre[2] = {0.0, 0.0}, width[2] = {1.0, 1.0};
    // 0: upper-right, 1: lower-left, 2: outside, 3: a duplicate of 0, 4: on every inner face.
    const double pts[] = {0.5, 0.5, -0.5, -0.5, 3.0, 0.0, 0.5, 0.5, 0.0, 0.0};
    SPTree tree(2, pts, centre, width);
    EXPECT_EQ(tree.getChildCount(), 4u);
    EXPECT_FALSE(tree.insert(2));
    EXPECT_EQ(tree.getCumulativeSize(), 0u);
    EXPECT_TRUE(tree.insert(0));
    EXPECT_TRUE(tree.insert(3));
    EXPECT_TRUE(tree.isLeaf());
    EXPECT_EQ(tree.getPointCount(), 1u);
    EXPECT_EQ(tree.getCumulativeSize(), 2u);
    EXPECT_TRUE(tree.insert(1));
    EXPECT_FALSE(tree.isLeaf());
    EXPECT_EQ(tree.getPointIndex(), SPTree::kEmptySlot);
    const SPTree *upper = tree.getChild(0), *lower = tree.getChild(3);
    ASSERT_NE(upper, nullptr);
    ASSERT_NE(lower, nullptr);
    EXPECT_EQ(upper->getCell().getCorner(0), 0.5);
    EXPECT_EQ(upper->getCell().getCorner(1), 0.5);
    EXPECT_EQ(upper->getCell().getWidth(0), 0.5);
    EXPECT_EQ(lower->getCell().getCorner(0), -0.5);
    // The duplicate stays counted where it arrived; only the stored point moves down.
    EXPECT_EQ(upper->getCumulativeSize(), 1u);
    EXPECT_EQ(tree.getChild(1), nullptr);
    EXPECT_TRUE(tree.insert(4));
    // The point on the faces of all four children goes to the first of them.
    EXPECT_EQ(upper->getCumulativeSize(), 2u);
    EXPECT_EQ(tree.getCumulativeSize(), 4u);
    EXPECT_NEAR(tree.getCenterOfMass(0), (0.5 + 0.5 - 0.5 + 0.0) / 4, 1e-15);
}

TEST(SPTree, OneDimensionHasTwoChildren) {
    const double pts[] = {0.5, -0.5};
    SPTree tree(1, pts, 2);
    EXPECT_EQ(tree.getChildCount(), 2u);
    ASSERT_NE(tree.getChild(0), nullptr);
    ASSERT_NE(tree.getChild(1), nullptr);
    EXPECT_EQ(tree.getChild(0)->getPointIndex(), 0u);
    EXPECT_EQ(tree.getChild(1)->getPointIndex(), 1u);
}

TEST(SPTree, ASelfOnlyLeafAddsNothing) {
    const double pts[] = {0.25, -0.75};
    SPTree tree(2, pts, 1);
    double force[2] = {0.0, 0.0}, sumQ = 0.0;
    tree.computeNonEdgeForces(0, 0.5, force, &sumQ);
    EXPECT_EQ(sumQ, 0.0);
    EXPECT_EQ(force[0], 0.0);
    EXPECT_EQ(force[1], 0.0);
}

TEST(SPTree, EdgeForcesFollowTheRows) {
    const double y[] = {0.0, 0.0, 1.0, 0.0, 0.0, 2.0};
    const unsigned rows[] = {0, 2, 3, 3};
    const unsigned cols[] = {1, 2, 0};
    const double vals[] = {0.5, 0.25, 1.0};
    SPTree tree(2, y, 3);
    double f[6] = {0, 0, 0, 0, 0, 0};
    tree.computeEdgeForces(rows, cols, vals, 3, f);
    // Row 0: 0.5 / 2 * (-1, 0) + 0.25 / 5 * (0, -2); row 1: 1.0 / 2 * (1, 0); row 2: nothing.
    EXPECT_DOUBLE_EQ(f[0], -0.25);
    EXPECT_DOUBLE_EQ(f[1], -0.1);
    EXPECT_DOUBLE_EQ(f[2], 0.5);
    EXPECT_EQ(f[3], 0.0);
    EXPECT_EQ(f[4], 0.0);
    EXPECT_EQ(f[5], 0.0);
}

TEST(SPTree, PrintsTheSubtree) {
    const double centre[2] = {0.0, 0.0}, width[2] = {1.0, 1.0};
    const double pts[] = {0.5, 0.5, -0.5, -0.5};
    SPTree tree(2, pts, 2, centre, width);
    const std::string out = vek::test::stdoutOf([&] { tree.print(); });
    EXPECT_EQ(out, "Intersection node with center-of-mass = [0.000000, 0.000000, ]; children are:\n"
                   "Leaf node; data = [0.500000, 0.500000,  (index = 0)]\n"
                   "Empty node\n"
                   "Empty node\n"
                   "Leaf node; data = [-0.500000, -0.500000,  (index = 1)]\n");
    SPTree empty(2, pts, centre, width);
    EXPECT_EQ(vek::test::stdoutOf([&] { empty.print(); }), "Empty node\n");
}

TEST(SPTree, RefusesThirtyTwoDimensions) {
    std::vector<double> pts(64, 0.0);
    EXPECT_EQ(vek::test::fatalOf([&] { SPTree tree(32, pts.data(), 1); }),
              "run_tsne: Space-partitioning trees take at most 31 dimensions!");
    SPTree wide(31, pts.data(), 2); // identical points: one leaf
    EXPECT_EQ(wide.getCumulativeSize(), 2u);
    EXPECT_EQ(wide.getChildCount(), 1u << 31);
}

TEST(SPTree, AllPointsRepulsionIsThePerPointOneBitForBit) {
    // The compact walk must give the very sums of the recursive one, for every dimension count,
    // with duplicates (a leaf holding the target and its copies is skipped whole) and with sums
    // that do not start at zero.
    for (int d : {1, 2, 3, 5}) {
        const int n = 300;
        std::vector<double> y = uniformPoints(n, d, 40 + d);
        for (int i = 250; i < n; i++)
            std::copy_n(y.begin() + (i - 250) * 3 * d, d, y.begin() + i * d); // copies of earlier points
        for (double theta : {0.0, 0.3, 0.5, 1.2}) {
            SPTree tree(static_cast<unsigned>(d), y.data(), n);
            std::vector<double> one(static_cast<std::size_t>(n) * d, 0.25), all = one;
            double sumOne = 3.0, sumAll = 3.0;
            for (int i = 0; i < n; i++)
                tree.computeNonEdgeForces(static_cast<unsigned>(i), theta, one.data() + i * d, &sumOne);
            tree.computeAllNonEdgeForces(n, theta, all.data(), &sumAll);
            EXPECT_EQ(sumAll, sumOne) << d << "-D, theta " << theta;
            EXPECT_EQ(all, one) << d << "-D, theta " << theta;
        }
    }
    // An empty tree adds nothing.
    const double centre[2] = {0.0, 0.0}, width[2] = {1.0, 1.0}, pts[2] = {0.5, 0.5};
    SPTree empty(2, pts, centre, width);
    double f[2] = {1.0, 2.0}, sumQ = 4.0;
    empty.computeAllNonEdgeForces(1, 0.5, f, &sumQ);
    EXPECT_EQ(sumQ, 4.0);
    EXPECT_EQ(f[0], 1.0);
    EXPECT_EQ(f[1], 2.0);
}

TEST(TsneEngine, MirroredEntriesShareTheirErrorTerms) {
    using vek::detail::tsne::PairedTerms;
    const int N = 80, D = 4;
    std::vector<double> X = uniformPoints(N, D, 50);
    unsigned *rows = nullptr, *cols = nullptr;
    double *vals = nullptr;
    computeGaussianPerplexity2(X.data(), N, D, &rows, &cols, &vals, 5.0, 15);
    // The nearest-neighbour rows alone are not symmetric.
    EXPECT_FALSE(PairedTerms(rows, cols, vals, N).valid());
    symmetrizeMatrix(&rows, &cols, &vals, N);
    PairedTerms paired(rows, cols, vals, N);
    ASSERT_TRUE(paired.valid());
    for (int n = 0; n < N; n++)
        for (unsigned e = rows[n]; e < rows[n + 1]; e++) {
            ASSERT_GE(paired.mirror(e), rows[cols[e]]);
            ASSERT_LT(paired.mirror(e), rows[cols[e] + 1]);
            ASSERT_EQ(cols[paired.mirror(e)], static_cast<unsigned>(n));
        }

    // The gradient and the error with shared terms equal, bit for bit, the steps taken one by one
    // on the tree and the error's own formula, and the error without sharing.
    const std::vector<double> Y = uniformPoints(N, 2, 51);
    std::vector<double> dC(N * 2), posF(N * 2), negF(N * 2), dCAlone(N * 2);
    double error = 0.0, errorAlone = 0.0;
    const double sumQ = vek::detail::tsne::bhGradient(rows, cols, vals, Y.data(), N, 2, dC.data(), 0.5, posF.data(),
                                                      negF.data(), &error, &paired);
    vek::detail::tsne::bhGradient(rows, cols, vals, Y.data(), N, 2, dCAlone.data(), 0.5, posF.data(), negF.data(),
                                  &errorAlone);
    SPTree tree(2, Y.data(), N);
    std::vector<double> pos(N * 2, 0.0), neg(N * 2, 0.0);
    double wantQ = 0.0;
    for (int n = 0; n < N; n++) tree.computeNonEdgeForces(static_cast<unsigned>(n), 0.5, neg.data() + n * 2, &wantQ);
    tree.computeEdgeForces(rows, cols, vals, N, pos.data());
    double wantError = 0.0;
    for (int n = 0; n < N; n++)
        for (unsigned e = rows[n]; e < rows[n + 1]; e++) {
            const double dx = Y[n * 2] - Y[cols[e] * 2], dy = Y[n * 2 + 1] - Y[cols[e] * 2 + 1];
            const double q = 1.0 / (1.0 + dx * dx + dy * dy) / wantQ;
            wantError += vals[e] * std::log((vals[e] + 1.1754943508222875e-38) / (q + 1.1754943508222875e-38));
        }
    EXPECT_EQ(sumQ, wantQ);
    EXPECT_EQ(error, wantError);
    EXPECT_EQ(errorAlone, wantError);
    for (int i = 0; i < N * 2; i++) ASSERT_EQ(dC[i], pos[i] - neg[i] / wantQ) << i;
    EXPECT_EQ(dCAlone, dC);
    EXPECT_EQ(evaluateError2(rows, cols, vals, Y.data(), N, 2, 0.5), wantError);

    // Unequal values of a pair, or a column repeated within a row, leave the terms unshared.
    vals[0] = std::nextafter(vals[0], 1.0);
    EXPECT_FALSE(PairedTerms(rows, cols, vals, N).valid());
    const unsigned twoRows[] = {0, 2, 3}, twoCols[] = {1, 1, 0};
    const double twoVals[] = {0.5, 0.5, 0.5};
    EXPECT_FALSE(PairedTerms(twoRows, twoCols, twoVals, 2).valid());
    std::free(rows);
    std::free(cols);
    std::free(vals);
}

// The gradient as the tree computes it point after point on one thread, the error summed in entry
// order: what the parallel force computation must reproduce bit for bit.
double serialGradient(const unsigned *rows, const unsigned *cols, const double *vals, const std::vector<double> &Y,
                      int N, int D, double theta, std::vector<double> &dC, double *error) {
    SPTree tree(static_cast<unsigned>(D), Y.data(), static_cast<unsigned>(N));
    std::vector<double> pos(static_cast<std::size_t>(N) * D, 0.0), neg(pos.size(), 0.0);
    double sumQ = 0.0;
    for (int n = 0; n < N; n++) tree.computeNonEdgeForces(static_cast<unsigned>(n), theta, neg.data() + n * D, &sumQ);
    tree.computeEdgeForces(rows, cols, vals, static_cast<unsigned>(N), pos.data());
    dC.resize(pos.size());
    for (std::size_t i = 0; i < pos.size(); i++) dC[i] = pos[i] - neg[i] / sumQ;
    double C = 0.0;
    for (int n = 0; n < N; n++)
        for (unsigned e = rows[n]; e < rows[n + 1]; e++) {
            double dd = 0.0;
            for (int d = 0; d < D; d++) {
                const double t = Y[n * D + d] - Y[cols[e] * D + d];
                dd += t * t;
            }
            const double q = 1.0 / (1.0 + dd) / sumQ;
            C += vals[e] * std::log((vals[e] + 1.1754943508222875e-38) / (q + 1.1754943508222875e-38));
        }
    *error = C;
    return sumQ;
}

TEST(TsneEngine, ParallelForcesAreTheSerialOnesBitForBit) {
    // Several steps of points per thread, in the dimension counts with their own kernels and one
    // read at run time; a short descent so that the trees change shape from one gradient to the next.
    using vek::detail::tsne::bhGradient;
    using vek::detail::tsne::PairedTerms;
    const int N = 300, Din = 6;
    const std::vector<double> X = uniformPoints(N, Din, 60);
    unsigned *rows = nullptr, *cols = nullptr;
    double *vals = nullptr;
    computeGaussianPerplexity2(X.data(), N, Din, &rows, &cols, &vals, 10.0, 30);
    symmetrizeMatrix(&rows, &cols, &vals, N);
    PairedTerms paired(rows, cols, vals, N);
    ASSERT_TRUE(paired.valid());
    for (int D : {2, 3, 5}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << D << " dimensions, " << threads << " threads");
            std::vector<double> Y = uniformPoints(N, D, 61), want = Y;
            std::vector<double> dC(Y.size()), posF(Y.size()), negF(Y.size()), wantDC;
            for (int step = 0; step < 20; step++) {
                double error = 0.0, errorAlone = 0.0, wantError = 0.0;
                // The error with shared terms, without them, and no error, in turn.
                double *errorOut = step % 3 == 2 ? nullptr : step % 3 == 0 ? &error : &errorAlone;
                const double sumQ = bhGradient(rows, cols, vals, Y.data(), N, D, dC.data(), 0.5, posF.data(),
                                               negF.data(), errorOut, step % 3 == 0 ? &paired : nullptr, threads);
                const double wantQ = serialGradient(rows, cols, vals, want, N, D, 0.5, wantDC, &wantError);
                ASSERT_EQ(sumQ, wantQ) << step;
                if (errorOut != nullptr) {
                    ASSERT_EQ(*errorOut, wantError) << step;
                }
                ASSERT_EQ(vek::detail::tsne::bhNormalisation(Y.data(), N, D, 0.5, threads), wantQ) << step;
                ASSERT_EQ(dC, wantDC) << step;
                for (std::size_t i = 0; i < Y.size(); i++) {
                    Y[i] -= 50.0 * dC[i];
                    want[i] -= 50.0 * wantDC[i];
                }
            }
            EXPECT_EQ(Y, want);
        }
    }
    std::free(rows);
    std::free(cols);
    std::free(vals);
}

/* ------------------------------------------------------------------------------- the engine */

std::string lastLine(const std::string &s) {
    const std::size_t end = s.find_last_not_of('\n');
    const std::size_t start = s.rfind('\n', end);
    return s.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(TsneEngine, StallsOnAConstantInput) {
    // Identical points and an embedding at rest: every affinity equals every similarity, the
    // gradient is 0 and the error stays put. It is first evaluated in iteration stop_lying_iter + 1
    // (a change from the initial 1.0), then 30 unchanged evaluations end the loop at iteration
    // stop_lying_iter + 31. The constant input is left unscaled (its largest value is 0).
    for (double theta : {0.0, 0.5}) {
        const int N = 10;
        std::vector<double> X(N * 3, 4.0), Y(N * 2, 0.0);
        const std::string out = vek::test::stdoutOf(
            [&] { run_tsne(X.data(), N, 3, Y.data(), 2, 1000, 3.0, theta, 0.5, 0.8, 200.0, 5, 7); });
        EXPECT_EQ(lastLine(out).rfind("Iteration 36: error is 0.000000 (time: ", 0), 0u) << theta << ": " << out;
        for (double x : X) EXPECT_EQ(x, 0.0);
        for (double y : Y) EXPECT_EQ(y, 0.0);
    }
}

TEST(TsneEngine, NoIterationStillReportsTheError) {
    const int N = 12;
    std::vector<double> X = uniformPoints(N, 3, 8), Y = uniformPoints(N, 2, 9);
    for (double theta : {0.0, 0.5}) {
        const std::string out = vek::test::stdoutOf(
            [&] { run_tsne(X.data(), N, 3, Y.data(), 2, -4, 3.0, theta, 0.5, 0.8, 200.0, 100, 250); });
        EXPECT_EQ(out.rfind("Iteration 0: error is ", 0), 0u) << out;
    }
}

TEST(TsneEngine, Failures) {
    using vek::test::fatalOf;
    // Checked before anything is read or allocated: no input exists here.
    EXPECT_EQ(fatalOf([] { run_tsne(nullptr, 1 << 30, 4, nullptr, 2, 10, 1 << 29, 0.5, 0.5, 0.8, 200, 100, 250); }),
              "run_tsne: Perplexity too large for the number of data points!");
    EXPECT_EQ(fatalOf([] { run_tsne(nullptr, 10, 4, nullptr, 2, 10, 3.1, 0.5, 0.5, 0.8, 200, 100, 250); }),
              "run_tsne: Perplexity too large for the number of data points!");
    EXPECT_EQ(fatalOf([] { run_tsne(nullptr, 10, 4, nullptr, 2, 10, std::nan(""), 0.5, 0.5, 0.8, 200, 100, 250); }),
              "run_tsne: Perplexity too large for the number of data points!");
    EXPECT_EQ(fatalOf([] { run_tsne(nullptr, 10, 40, nullptr, 32, 10, 3.0, 0.5, 0.5, 0.8, 200, 100, 250); }),
              "run_tsne: Space-partitioning trees take at most 31 dimensions!");
    EXPECT_EQ(fatalOf([] { run_tsne(nullptr, 1 << 30, 4, nullptr, 1 << 30, 10, 1.0, 0.0, 0.5, 0.8, 200, 100, 250); }),
              "run_tsne: Memory allocation failed!");

    std::vector<double> X = uniformPoints(6, 2, 4);
    unsigned *rows = nullptr, *cols = nullptr;
    double *vals = nullptr;
    EXPECT_EQ(fatalOf([&] { computeGaussianPerplexity2(X.data(), 6, 2, &rows, &cols, &vals, 1.0, 6); }),
              "run_tsne: K should lie between 0 and the number of data points minus one!");
    EXPECT_EQ(rows, nullptr);
    // A perplexity above K only warns.
    const std::string out =
        vek::test::stdoutOf([&] { computeGaussianPerplexity2(X.data(), 6, 2, &rows, &cols, &vals, 4.0, 3); });
    EXPECT_EQ(out, "Perplexity should be lower than K!\n");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows[6], 18u);
    std::free(rows);
    std::free(cols);
    std::free(vals);
}

TEST(TsneEngine, SameSeedSameEmbedding) {
    const int N = 60;
    const std::vector<double> X0 = uniformPoints(N, 5, 30), Y0 = uniformPoints(N, 2, 31);
    std::vector<double> runs[2];
    for (auto &Y : runs) {
        std::vector<double> X = X0;
        Y = Y0;
        for (double &y : Y) y *= 1e-4;
        vekRandomSeed(77);
        vek::test::stdoutOf([&] { run_tsne(X.data(), N, 5, Y.data(), 2, 150, 5.0, 0.5, 0.5, 0.8, 200, 50, 100); });
    }
    EXPECT_EQ(runs[0], runs[1]);
    // The embedding is centred.
    for (int k = 0; k < 2; k++) {
        double mean = 0.0;
        for (int i = 0; i < N; i++) mean += runs[0][i * 2 + k];
        EXPECT_NEAR(mean / N, 0.0, 1e-12);
    }
}

TEST(TsneEngine, RandnIsStandardNormal) {
    vekRandomSeed(5);
    const int n = 20000;
    double s = 0.0, s2 = 0.0;
    for (int i = 0; i < n; i++) {
        const double z = randn_tsne();
        s += z;
        s2 += z * z;
    }
    EXPECT_NEAR(s / n, 0.0, 0.03);
    EXPECT_NEAR(s2 / n, 1.0, 0.04);
}

} // namespace

} // namespace tsne_engine
