// Max-flow graph and graph cut: the engine against a plain augmenting-path reference on random
// graphs, the builders' capacities, the drivers' edge cases and the errors. The comparison with
// PyMaxflow on grid and sparse graphs is in tests/python/segmentation/test_maxflow.py.
#include <cfloat>
#include <climits>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vekAdjacency.h"
#include "segmentation/detail/maxflow.hpp"
#include "vekMaxflow.h"
#include "forest/forest_owners.hpp"
#include "vek_test.hpp"

namespace maxflow {

using namespace vek::test;

namespace {

// The destroy call wants the address of a pointer, so the deleter hands it the address of its own
// by-value parameter; the pointer held by the unique_ptr is not touched.
struct GraphDel {
    void operator()(vekMaxflowGraph *g) const { vekDestroyMaxflowGraph(&g); }
};
using Graph = std::unique_ptr<vekMaxflowGraph, GraphDel>;
struct SeedsDel {
    void operator()(vekLabeledSet *p) const { vekDestroyLabeledSet(&p); }
};
using Seeds = std::unique_ptr<vekLabeledSet, SeedsDel>;

// cap is the capacity from i to j and rev the one from j to i. One Edge becomes one arc pair in
// the engine, hence two arcs.
struct Edge {
    int i, j;
    double cap, rev;
};

// A random graph: n nodes, m arcs pairs between random distinct nodes, random terminal weights.
struct RandomGraph {
    int n;
    std::vector<Edge> edges;
    std::vector<double> src, snk;
};

// Needs n >= 2: with a single node i and j are always equal and the loop below never ends. The
// same seed gives the same graph.
RandomGraph randomGraph(int n, int m, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> node(0, n - 1);
    RandomGraph r{n, {}, std::vector<double>(n), std::vector<double>(n)};
    while (static_cast<int>(r.edges.size()) < m) {
        const int i = node(rng), j = node(rng);
        if (i == j) continue;
        // Each capacity is rounded to float before it is stored as a double, so the double
        // reference and the float engine work on the same numbers. The same pair of nodes may be
        // drawn more than once.
        r.edges.push_back({i, j, static_cast<float>(u(rng)), static_cast<float>(u(rng))});
    }
    for (int k = 0; k < n; k++) {
        // The two draws are independent: a node has a source weight below 2 with probability 0.3
        // and, separately, a sink weight, so some nodes get both and many get neither.
        r.src[k] = u(rng) < 0.3 ? static_cast<float>(2 * u(rng)) : 0.0;
        r.snk[k] = u(rng) < 0.3 ? static_cast<float>(2 * u(rng)) : 0.0;
    }
    return r;
}

Graph build(const RandomGraph &r) {
    // An edge takes two arcs, so the arc budget is twice the edge count; a smaller budget would
    // stop vekAddEdgeMaxflow with a fatal error.
    Graph g(vekCreateMaxflowGraph(r.n, 2 * static_cast<int>(r.edges.size())));
    // Nodes come first, because edges and terminal weights are refused for a node index that has
    // not been added yet.
    for (int k = 0; k < r.n; k++) vekAddNodeMaxflow(g.get());
    for (const Edge &e : r.edges)
        vekAddEdgeMaxflow(g.get(), e.i, e.j, static_cast<float>(e.cap), static_cast<float>(e.rev));
    for (int k = 0; k < r.n; k++)
        vekAddTWeightsMaxflow(g.get(), k, static_cast<float>(r.src[k]), static_cast<float>(r.snk[k]));
    return g;
}

// Edmonds-Karp on a dense capacity matrix with source n and sink n + 1; returns the flow and, per
// node, whether it can still reach the sink in the residual graph (the sink side of the cut).
double referenceMaxflow(const RandomGraph &r, std::vector<bool> &sinkSide) {
    // Graph nodes keep their indices 0 to n - 1, and the two terminals take the last two rows and
    // columns. With n = 11 the source is 11, the sink 12 and the matrix 13 x 13.
    const int N = r.n + 2, s = r.n, t = r.n + 1;
    std::vector<double> c(static_cast<size_t>(N) * N, 0.0);
    auto C = [&](int a, int b) -> double & { return c[static_cast<size_t>(a) * N + b]; };
    for (const Edge &e : r.edges) {
        // Added rather than assigned, since random graphs can hold parallel edges: two edges 3 to
        // 5 of 0.2 and 0.4 act as one of 0.6.
        C(e.i, e.j) += e.cap;
        C(e.j, e.i) += e.rev;
    }
    for (int k = 0; k < r.n; k++) {
        C(s, k) += r.src[k];
        C(k, t) += r.snk[k];
    }
    double flow = 0;
    for (;;) {
        // prev serves as both the path and the visited mark: -1 means not reached. The source is
        // its own predecessor, so the search never enters it again and the walks back from t stop
        // there.
        std::vector<int> prev(N, -1);
        prev[s] = s;
        std::deque<int> q{s};
        while (!q.empty() && prev[t] < 0) {
            const int a = q.front();
            q.pop_front();
            // A residual of 1e-12 or less counts as saturated, so a rounding remainder of the
            // subtractions below cannot open another path. The breadth-first order makes each path
            // one with the fewest arcs.
            for (int b = 0; b < N; b++)
                if (prev[b] < 0 && C(a, b) > 1e-12) {
                    prev[b] = a;
                    q.push_back(b);
                }
        }
        if (prev[t] < 0) break;
        // The path carries as much as its tightest arc: residuals 0.7, 0.4 and 0.9 give b = 0.4.
        // The starting value only has to exceed every capacity.
        double b = 1e300;
        for (int v = t; v != s; v = prev[v]) b = std::min(b, C(prev[v], v));
        for (int v = t; v != s; v = prev[v]) {
            // What is pushed forward becomes available backward, which lets a later path undo part
            // of this one. Without the second line the search could stop below the maximum.
            C(prev[v], v) -= b;
            C(v, prev[v]) += b;
        }
        flow += b;
    }
    sinkSide.assign(r.n, false);
    std::vector<bool> seen(N, false);
    // This search runs backward from the sink: a joins when the arc a to b still has residual
    // capacity, with b already known to reach t. It has to follow the flow loop, as it reads the
    // final residuals.
    std::deque<int> q{t};
    seen[t] = true;
    while (!q.empty()) {
        const int b = q.front();
        q.pop_front();
        for (int a = 0; a < N; a++)
            if (!seen[a] && C(a, b) > 1e-12) {
                seen[a] = true;
                q.push_back(a);
            }
    }
    // Only the graph nodes are copied; the marks of the two terminals stay behind.
    for (int k = 0; k < r.n; k++) sinkSide[k] = seen[k];
    return flow;
}

// v must hold at least x * y * z values, listed with x running fastest; its length is not checked.
Image imageOf(int x, int y, int z, const std::vector<int> &v) {
    Image img(vekCreateImage(x, y, z));
    for (int p = 0; p < img->n; p++) img->val[p] = v[p];
    return img;
}

// Capacity of the arc pair k (in list order) in each direction.
std::pair<float, float> pairCaps(const vekMaxflowGraph *g, int k) {
    // Arc 2k leads from the first node of the pair to the second, and arc 2k + 1 leads back. r_cap
    // is a residual value, so it equals the built capacity only before the first run.
    return {g->arcs[2 * k].r_cap, g->arcs[2 * k + 1].r_cap};
}

} // namespace

// Sizes grow with the seed, from 11 nodes and 28 edges at seed 1 to 44 nodes and 116 edges at seed
// 12. A failure names its seed, which is enough to rebuild the graph.
TEST(Maxflow, RandomGraphsMatchReference) {
    for (unsigned seed = 1; seed <= 12; seed++) {
        const RandomGraph r = randomGraph(8 + static_cast<int>(seed) * 3, 20 + static_cast<int>(seed) * 8, seed);
        Graph g = build(r);
        std::vector<bool> sinkSide;
        const double ref = referenceMaxflow(r, sinkSide);
        const float flow = vekMaxflow(g.get());
        // The tolerance is relative for flows above 1 and a flat 1e-4 below, because the engine
        // sums in float and the reference in double.
        EXPECT_NEAR(flow, ref, 1e-4 * std::max(1.0, ref)) << "seed " << seed;
        EXPECT_EQ(g->nruns, 1);
        // A finished run must leave no node waiting for a new parent.
        EXPECT_EQ(g->orphan_first, nullptr);
        // Label 0 means the node can still reach the sink; any other node, also one cut off from
        // both terminals, has label 1. Several minimum cuts may exist, but the set that still
        // reaches the sink is the same for every maximum flow, so the labels can be compared
        // exactly.
        for (int k = 0; k < r.n; k++)
            EXPECT_EQ(vekMaxflowNodeLabel(g.get(), k), sinkSide[k] ? 0 : 1) << "seed " << seed << " node " << k;
    }
}

TEST(Maxflow, SecondRunContinuesFromResidualGraph) {
    RandomGraph r = randomGraph(30, 90, 77);
    Graph g = build(r);
    vekMaxflow(g.get());
    // More terminal capacity: the second run adds only what it makes possible.
    for (int k = 0; k < r.n; k += 3) {
        // Each addition is made in both the engine and r, so r stays the description of the whole
        // problem. Node 9 is in both loops and receives capacity from both sides.
        vekAddTWeightsMaxflow(g.get(), k, 0.5f, 0.0f);
        r.src[k] += 0.5;
    }
    for (int k = 1; k < r.n; k += 4) {
        vekAddTWeightsMaxflow(g.get(), k, 0.0f, 0.25f);
        r.snk[k] += 0.25;
    }
    std::vector<bool> sinkSide;
    // The reference solves the enlarged problem from scratch. The second vekMaxflow is compared
    // with that total, so its return value includes the flow of the first run.
    const double ref = referenceMaxflow(r, sinkSide);
    EXPECT_NEAR(vekMaxflow(g.get()), ref, 1e-4 * ref);
    EXPECT_EQ(g->nruns, 2);
    for (int k = 0; k < r.n; k++) EXPECT_EQ(vekMaxflowNodeLabel(g.get(), k), sinkSide[k] ? 0 : 1);
}

// tr_cap keeps only the difference of a node's two terminal capacities: positive on the source
// side, negative on the sink side. The part both sides share goes straight into g->flow.
TEST(Maxflow, TerminalWeightsCancelIntoFlow) {
    Graph g(vekCreateMaxflowGraph(2, 2));
    vekAddNodeMaxflow(g.get());
    vekAddNodeMaxflow(g.get());
    // Source 3 against sink 1 passes 1 into the flow and leaves tr_cap = 2.
    vekAddTWeightsMaxflow(g.get(), 0, 3.0f, 1.0f);
    // The remaining 2 now meets sink 5: another 2 flows and tr_cap becomes 2 - 5 = -3, for a total
    // flow of 3.
    vekAddTWeightsMaxflow(g.get(), 0, 0.0f, 5.0f);  // d = 2 > 0 joins the source side
    EXPECT_FLOAT_EQ(g->nodes[0].tr_cap, -3.0f);
    EXPECT_FLOAT_EQ(g->flow, 1.0f + 2.0f);
    // Two equal huge weights cancel to exactly 0, leaving the node free. In float, 3 + FLT_MAX
    // rounds to FLT_MAX, so the sum stays finite.
    vekAddTWeightsMaxflow(g.get(), 1, FLT_MAX, 0.0f);
    vekAddTWeightsMaxflow(g.get(), 1, 0.0f, FLT_MAX);
    EXPECT_EQ(g->nodes[1].tr_cap, 0.0f);
    EXPECT_EQ(g->flow, 3.0f + FLT_MAX);
    EXPECT_FLOAT_EQ(vekMaxflow(g.get()), g->flow);  // no arcs: nothing more flows
    // Node 0 still has sink capacity and gets 0; node 1 has no terminal capacity left, and a free
    // node gets 1.
    EXPECT_EQ(vekMaxflowNodeLabel(g.get(), 0), 0);
    EXPECT_EQ(vekMaxflowNodeLabel(g.get(), 1), 1);
}

TEST(Maxflow, InfiniteAndNaNTerminalsTerminate) {
    // -ln(0) on both sides gives inf - inf = NaN: such a node starts free; an inf on one side is an
    // unbounded terminal arc that the finite arcs limit.
    Graph g(vekCreateMaxflowGraph(4, 6));
    for (int k = 0; k < 4; k++) vekAddNodeMaxflow(g.get());
    // The nodes form a chain 0 - 1 - 2 - 3 with capacities 1, 2 and 0.5, so whatever runs from
    // node 0 to node 3 has to pass the 0.5 link.
    vekAddEdgeMaxflow(g.get(), 0, 1, 1.0f, 1.0f);
    vekAddEdgeMaxflow(g.get(), 1, 2, 2.0f, 2.0f);
    vekAddEdgeMaxflow(g.get(), 2, 3, 0.5f, 0.5f);
    const float inf = INFINITY;
    vekAddTWeightsMaxflow(g.get(), 0, inf, 0.0f);
    vekAddTWeightsMaxflow(g.get(), 1, inf, inf);
    vekAddTWeightsMaxflow(g.get(), 3, 0.0f, inf);
    vekAddTWeightsMaxflow(g.get(), 2, NAN, 1.0f);
    EXPECT_TRUE(std::isnan(g->nodes[1].tr_cap));
    // The returned flow is not compared with a number; what matters is that the call ends, with no
    // orphan left and the two one-sided nodes on their own sides.
    vekMaxflow(g.get());
    EXPECT_EQ(g->orphan_first, nullptr);
    EXPECT_EQ(vekMaxflowNodeLabel(g.get(), 0), 1);
    EXPECT_EQ(vekMaxflowNodeLabel(g.get(), 3), 0);
}

// Nodes 0 and 1 are both roots of the source tree, and node 2 can attach to either at the same
// distance. The arc added last wins, so the edge order below decides the result.
TEST(Maxflow, OrphanTakesMostRecentArcAmongEqualDistances) {
    Graph g(vekCreateMaxflowGraph(3, 4));
    for (int k = 0; k < 3; k++) vekAddNodeMaxflow(g.get());
    vekAddEdgeMaxflow(g.get(), 0, 2, 1.0f, 1.0f);
    vekAddEdgeMaxflow(g.get(), 1, 2, 1.0f, 1.0f);
    vekAddTWeightsMaxflow(g.get(), 0, 1.0f, 0.0f);
    vekAddTWeightsMaxflow(g.get(), 1, 1.0f, 0.0f);
    // Init follows the terminal weights, because it is from them that nodes 0 and 1 become source
    // roots. Node 2 has no weight and is then made a source orphan by hand.
    vekMaxflowInit(g.get());
    vekMaxflowNode *orphan = &g->nodes[2];
    orphan->is_sink = 0;
    orphan->parent = VEK_MAXFLOW_ORPHAN;
    vekProcessSourceOrphanMaxflow(g.get(), orphan);
    ASSERT_NE(orphan->parent, nullptr);
    // The parent field holds the arc that leaves the orphan, so its head is the parent node. Node
    // 1 is one step from the terminal, which puts the orphan at distance 2.
    EXPECT_EQ(orphan->parent->head, &g->nodes[1]);
    EXPECT_EQ(orphan->dist, 2);
    // No parent left in its tree: it becomes free.
    g->nodes[0].is_sink = g->nodes[1].is_sink = 1;
    // The first call gave the node a parent, so it has to be marked as an orphan again. Both
    // neighbours now belong to the sink tree and cannot adopt a source orphan.
    orphan->parent = VEK_MAXFLOW_ORPHAN;
    vekProcessSourceOrphanMaxflow(g.get(), orphan);
    EXPECT_EQ(orphan->parent, nullptr);
}

TEST(Maxflow, ActiveListsAreFifoAndSkipFreeNodes) {
    Graph g(vekCreateMaxflowGraph(3, 0));
    for (int k = 0; k < 3; k++) vekAddNodeMaxflow(g.get());
    vekMaxflowInit(g.get());
    // Node 2 is activated twice but queued once: the second call must find it already listed, or
    // the third fetch below would return it again instead of null.
    for (int k : {2, 0, 1, 2}) vekActivateMaxflowNode(g.get(), &g->nodes[k]);
    // Only nodes 1 and 2 get a parent; node 0 keeps none, and that is what makes it free when its
    // turn comes.
    g->nodes[2].parent = g->nodes[1].parent = VEK_MAXFLOW_TERMINAL;
    EXPECT_EQ(vekNextActivateMaxflowNode(g.get()), &g->nodes[2]);
    EXPECT_EQ(vekNextActivateMaxflowNode(g.get()), &g->nodes[1]);  // node 0 is free: skipped
    EXPECT_EQ(vekNextActivateMaxflowNode(g.get()), nullptr);
    // Skipping a free node also takes it off the list, which its null next pointer shows.
    EXPECT_EQ(g->nodes[0].next, nullptr);
}

TEST(Maxflow, Errors) {
    Graph g(vekCreateMaxflowGraph(2, 2));
    // There is room for two nodes but only node 0 exists, so index 1 is within the capacity and
    // still invalid in the cases below.
    vekAddNodeMaxflow(g.get());
    struct Case {
        std::string expected;
        std::function<void()> call;
    } cases[] = {
        {"vekAddEdgeMaxflow: Invalid Edge", [&] { vekAddEdgeMaxflow(g.get(), 0, 0, 1, 1); }},
        {"vekAddEdgeMaxflow: Invalid Edge", [&] { vekAddEdgeMaxflow(g.get(), 0, 1, 1, 1); }},
        {"vekAddEdgeMaxflow: Invalid Edge", [&] { vekAddEdgeMaxflow(g.get(), -1, 0, 1, 1); }},
        {"vekAddTWeightsMaxflow: Invalid Edge", [&] { vekAddTWeightsMaxflow(g.get(), 1, 1, 1); }},
        {"vekAddTWeightsMaxflow: Invalid Edge", [&] { vekAddTWeightsMaxflow(g.get(), -1, 1, 1); }},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.expected);
    // The second node fills the graph, so a third is refused. It also makes the edge 0 - 1 valid,
    // which leaves the capacity as the only reason for the next four refusals.
    vekAddNodeMaxflow(g.get());
    EXPECT_EQ(fatalOf([&] { vekAddNodeMaxflow(g.get()); }), "vekAddNodeMaxflow: Maxflow graph is full!");
    EXPECT_EQ(fatalOf([&] { vekAddEdgeMaxflow(g.get(), 0, 1, -1.0f, 1); }), "vekAddEdgeMaxflow: Invalid Edge");
    EXPECT_EQ(fatalOf([&] { vekAddEdgeMaxflow(g.get(), 0, 1, 1, -0.5f); }), "vekAddEdgeMaxflow: Invalid Edge");
    // A NaN arc capacity is none (a search over one never ended).
    EXPECT_EQ(fatalOf([&] { vekAddEdgeMaxflow(g.get(), 0, 1, NAN, 1); }), "vekAddEdgeMaxflow: Invalid Edge");
    EXPECT_EQ(fatalOf([&] { vekAddEdgeMaxflow(g.get(), 0, 1, 1, NAN); }), "vekAddEdgeMaxflow: Invalid Edge");
    // This edge uses up the whole budget of two arcs. It fits only if the refused calls above took
    // no arcs; the next valid edge then finds no room.
    vekAddEdgeMaxflow(g.get(), 0, 1, 1, 1);
    EXPECT_EQ(fatalOf([&] { vekAddEdgeMaxflow(g.get(), 1, 0, 1, 1); }),
              "vekAddEdgeMaxflow: Cannot add more arcs, need to alloc more memory");
    EXPECT_EQ(fatalOf([] { vekMaxflow(nullptr); }), "vekMaxflow: Maxflow graph is NULL");
    vekMaxflowGraph *none = nullptr;
    // Destroying accepts both the address of a null pointer and a null argument.
    vekDestroyMaxflowGraph(&none);
    vekDestroyMaxflowGraph(nullptr);
}

TEST(Maxflow, ArcBudgetBeyondIntStops) {
    // 440^3 voxels need more than INT_MAX arcs of the 26-neighbour grid; the budget is refused
    // before any voxel is read.
    std::vector<int> tby(440), tbz(440), val(1);
    // A header built by hand whose arrays belong to the vectors above, so it must not go to the
    // library's destroy call. val holds one voxel although n claims 85184000, so a builder that
    // read the voxels first would run past the array.
    vekImage img{};
    img.val = val.data();
    img.xsize = img.ysize = img.zsize = 440;
    img.n = 440 * 440 * 440;
    img.tby = tby.data();
    img.tbz = tbz.data();
    img.dx = img.dy = img.dz = 1;
    // The 26-neighbour count is 26 * 440^3 less the border terms, 2204345432 arcs, while INT_MAX
    // is 2147483647.
    EXPECT_EQ(fatalOf([&] { vekMaxflowGraphFromGradient(&img, nullptr, 1); }),
              "vekMaxflowGraphFromGradient: Cannot allocate memory space");
}

TEST(Maxflow, GradientBuilderCapacities) {
    const std::vector<int> grad = {0, 4, 8, 1, 8, 2};  // 3 x 2; voxels 2 and 4 are diagonal neighbours
    Image g = imageOf(3, 2, 1, grad);
    Graph gr(vekMaxflowGraphFromGradient(g.get(), nullptr, 2));
    // The number of directed 8-neighbour arcs in a 3 x 2 image: 48 - 18 - 12 + 4 = 22, which makes
    // 11 pairs. The budget is exact, with no spare arcs.
    ASSERT_EQ(gr->narcs, 8 * 3 * 2 - 6 * 3 - 6 * 2 + 4);
    ASSERT_EQ(gr->maxarcs, gr->narcs);
    // Pairs in list order: p ascending, neighbours in the relation's order, q > p only.
    std::vector<std::pair<int, int>> pairs;
    int blocked = 0;
    for (int k = 0; k < gr->narcs / 2; k++) {
        // Subtracting the node array from an arc's head gives the voxel index. The first arc of a
        // pair points to q and its mate points back to p.
        const int q = static_cast<int>(gr->arcs[2 * k].head - gr->nodes);
        const int p = static_cast<int>(gr->arcs[2 * k + 1].head - gr->nodes);
        ASSERT_LT(p, q);
        if (!pairs.empty()) {
            EXPECT_LE(pairs.back().first, p);
        }
        pairs.push_back({p, q});
        // Gradients are scaled by the image maximum, 8. For voxels 0 and 1 the scaled values are 0
        // and 0.5, their mean is 0.25 and the capacity is 0.75^2 = 0.5625.
        const float gp = grad[p] / 8.0f, gq = grad[q] / 8.0f;
        const float w = std::pow(1.0f - (gp + gq) * 0.5f, 2.0f);
        EXPECT_FLOAT_EQ(pairCaps(gr.get(), k).first, w);
        EXPECT_FLOAT_EQ(pairCaps(gr.get(), k).second, w);
        // Where both voxels hold the maximum the mean is 1 and the capacity is exactly 0. Only the
        // diagonal pair 2 - 4 qualifies.
        if (grad[p] == 8 && grad[q] == 8) {
            EXPECT_EQ(pairCaps(gr.get(), k).first, 0.0f);
            blocked++;
        }
    }
    EXPECT_EQ(blocked, 1);
    // beta 0: capacity 1 everywhere; a constant gradient too.
    Graph flat(vekMaxflowGraphFromGradient(g.get(), nullptr, 0));
    // An all-zero gradient has maximum 0, and dividing by it would give NaN; the builder has to
    // deliver 1 instead.
    Image c = imageOf(3, 2, 1, std::vector<int>(6, 0));
    Graph constant(vekMaxflowGraphFromGradient(c.get(), nullptr, 3));
    for (int k = 0; k < flat->narcs; k++) {
        EXPECT_EQ(flat->arcs[k].r_cap, 1.0f);
        EXPECT_EQ(constant->arcs[k].r_cap, 1.0f);
    }
}

TEST(Maxflow, GraphCutSeedsAndEdgeCases) {
    // A bright vertical edge between columns 2 and 3 of a 6 x 4 image.
    std::vector<int> grad(24, 0);
    // Every arc between columns 2 and 3, diagonals included, joins two voxels at the maximum and
    // has capacity 0. The image therefore falls into two halves that can be separated at no cost.
    for (int y = 0; y < 4; y++) grad[y * 6 + 2] = grad[y * 6 + 3] = 10;
    Image g = imageOf(6, 4, 1, grad);
    vekLabeledSet *raw = nullptr;
    // Voxel 0, at the top left, is an object seed with label 1; voxel 23, at the bottom right, is
    // a background seed with label 0.
    vekInsertLabeledSet(&raw, 0, 1);
    vekInsertLabeledSet(&raw, 23, 0);
    // The inserts work on the address of the head pointer, so ownership passes to the smart
    // pointer only once the list is complete.
    Seeds seeds(raw);
    for (auto cut : {vekGraphCut, vekOptimumPathGraphCut}) {
        std::string out;
        Image label;
        // Standard output is captured for both cuts because the optimum-path one prints a line
        // starting with "count ", checked below.
        out = stdoutOf([&] { label.reset(cut(g.get(), seeds.get(), 2)); });
        for (int p = 0; p < 24; p++) EXPECT_EQ(label->val[p], p % 6 < 3 ? 1 : 0) << p;
        if (cut == vekOptimumPathGraphCut) {
            EXPECT_EQ(out.rfind("count ", 0), 0u) << out;
        }
    }
    // Both engines reach the same flow.
    Graph a(vekMaxflowGraphFromGradient(g.get(), seeds.get(), 2));
    Graph b(vekMaxflowGraphFromGradient(g.get(), seeds.get(), 2));
    const float fa = vekMaxflow(a.get());
    float fb = 0;
    stdoutOf([&] { fb = vekOptimumPathMaxflow(b.get(), g.get()); });
    EXPECT_FLOAT_EQ(fa, fb);
    // Empty seeds: all free, all object.
    Image empty(vekGraphCut(g.get(), nullptr, 2));
    for (int p = 0; p < 24; p++) EXPECT_EQ(empty->val[p], 1);
    // A single voxel gets no arcs.
    Image one = imageOf(1, 1, 1, {5});
    Graph single(vekMaxflowGraphFromGradient(one.get(), nullptr, 1));
    EXPECT_EQ(single->maxarcs, 0);
    EXPECT_EQ(single->narcs, 0);
    // A voxel seeded on both sides ends free with FLT_MAX in the flow.
    vekLabeledSet *both = nullptr;
    vekInsertLabeledSet(&both, 5, 1);
    vekInsertLabeledSet(&both, 5, 0);
    Seeds bothSeeds(both);
    Graph bg(vekMaxflowGraphFromGradient(g.get(), bothSeeds.get(), 1));
    EXPECT_EQ(bg->nodes[5].tr_cap, 0.0f);
    EXPECT_EQ(bg->flow, FLT_MAX);
}

// The multiband cuts of a 6 x 4 image whose two colours (and object map) change between columns
// 2 and 3: the only cut that costs nothing runs along that edge, and each call frees its graph.
TEST(Maxflow, MultibandGraphCutsSplitAtTheColourEdge) {
    MImage m(vekCreateMImage(6, 4, 1, 2));
    std::vector<int> obj(24);
    for (int p = 0; p < 24; p++) {
        // Inside a half the colours are equal, so arcs have full capacity; across the edge the
        // difference is the largest in the image and the capacity drops to 0. The object map
        // changes at the same place, so blending it in does not move the cut.
        const bool left = p % 6 < 3;
        m->val[p][0] = left ? 1.0f : 9.0f;
        m->val[p][1] = left ? 2.0f : 7.0f;
        obj[p] = left ? 0 : 100;
    }
    Image objmap = imageOf(6, 4, 1, obj);
    vekLabeledSet *raw = nullptr;
    vekInsertLabeledSet(&raw, 0, 1);
    vekInsertLabeledSet(&raw, 23, 0);
    Seeds seeds(raw);
    Image bands(vekGraphCutFromMImage(m.get(), seeds.get(), 2));
    Image blended(vekGraphCutWithObjmap(m.get(), objmap.get(), seeds.get(), 0.5f, 2));
    for (int p = 0; p < 24; p++) {
        EXPECT_EQ(bands->val[p], p % 6 < 3 ? 1 : 0) << p;
        EXPECT_EQ(blended->val[p], p % 6 < 3 ? 1 : 0) << p;
    }
}

TEST(Maxflow, MultibandBuilders) {
    MImage m(vekCreateMImage(3, 3, 2, 2));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 10);
    for (unsigned long p = 0; p < m->n; p++)
        for (unsigned long b = 0; b < m->m; b++) m->val[p][b] = u(rng);
    Graph g(vekMaxflowGraphFromMImage(m.get(), nullptr, 1));
    // The budget is computed for 26 neighbours, 468 + 96 - 378 - 8 = 178 arcs, while the builder
    // links only 6 neighbours and uses 66. maxarcs is thus an upper bound here, unlike in the
    // gradient builder.
    EXPECT_EQ(g->maxarcs, 26 * 18 + 12 * 8 - 18 * (9 + 6 + 6) - 8);
    EXPECT_EQ(g->narcs, 2 * (2 * 3 * 2 + 3 * 2 * 2 + 9));  // 6-neighbour pairs of 3 x 3 x 2
    // The first pass finds the largest distance over the linked pairs, which the second needs as
    // its divisor. Starting at -1 lets even a distance of 0 replace it.
    float D = -1;
    for (int k = 0; k < g->narcs / 2; k++) {
        const int q = static_cast<int>(g->arcs[2 * k].head - g->nodes);
        const int p = static_cast<int>(g->arcs[2 * k + 1].head - g->nodes);
        D = std::max(D, vekMImageDist(m.get(), p, q));
    }
    for (int k = 0; k < g->narcs / 2; k++) {
        const int q = static_cast<int>(g->arcs[2 * k].head - g->nodes);
        const int p = static_cast<int>(g->arcs[2 * k + 1].head - g->nodes);
        // The most different pair gets 0 and identical voxels get 1; with D = 10, a distance of 4
        // gives 0.6.
        EXPECT_FLOAT_EQ(g->arcs[2 * k].r_cap, std::fabs(D - vekMImageDist(m.get(), p, q)) / D);
    }
    // Constant bands and a constant object map: finite capacity 1.
    MImage flat(vekCreateMImage(3, 3, 1, 3));
    Image obj = imageOf(3, 3, 1, std::vector<int>(9, 7));
    // All distances are 0 here, so the divisor D is 0 too; the builders must return 1 rather than
    // the NaN of 0 / 0.
    Graph fg(vekMaxflowGraphWithObjmap(flat.get(), obj.get(), nullptr, 0.3f, 2));
    Graph fm(vekMaxflowGraphFromMImage(flat.get(), nullptr, 2));
    for (int k = 0; k < fg->narcs; k++) {
        EXPECT_EQ(fg->arcs[k].r_cap, 1.0f);
        EXPECT_EQ(fm->arcs[k].r_cap, 1.0f);
    }
    EXPECT_EQ(vekGraphCutBeta(flat.get()), 0.0);
}

TEST(Maxflow, ProbabilityBuilder) {
    MImage m(vekCreateMImage(2, 2, 1, 1));
    for (int p = 0; p < 4; p++) m->val[p][0] = static_cast<float>(p);
    Image regions = imageOf(2, 2, 1, {0, 1, 2, 3});
    vekFImage *fg = vekCreateFImage(2, 2, 1), *bg = vekCreateFImage(2, 2, 1);
    for (int p = 0; p < 4; p++) {
        fg->val[p] = 0.5f;
        bg->val[p] = 0.25f;
    }
    Graph g(vekMaxflowGraphFromMImageProb(m.get(), regions.get(), fg, bg, 0.5));
    // Region 0 ties a voxel to the sink with 450 and region 1 to the source with 450, whatever the
    // probabilities say. Region 2 uses them: -ln(0.25) on the source side less -ln(0.5) on the
    // sink side leaves about 0.693.
    EXPECT_EQ(g->nodes[0].tr_cap, -450.0f);
    EXPECT_EQ(g->nodes[1].tr_cap, 450.0f);
    EXPECT_FLOAT_EQ(g->nodes[2].tr_cap, -std::log(0.25f) + std::log(0.5f));
    for (int k = 0; k < g->narcs / 2; k++) {
        const int q = static_cast<int>(g->arcs[2 * k].head - g->nodes);
        const int p = static_cast<int>(g->arcs[2 * k + 1].head - g->nodes);
        const float d = static_cast<float>(q - p);  // one band holding the voxel index
        // Neighbours 0 and 1 differ by 1 and get 50 * exp(-0.5), about 30.3; voxels 0 and 2 differ
        // by 2 and get 50 * exp(-2), about 6.8.
        EXPECT_FLOAT_EQ(g->arcs[2 * k].r_cap, 50.0f * std::exp(-0.5f * d * d));
    }
    Image small = imageOf(1, 2, 1, {0, 1});
    EXPECT_EQ(fatalOf([&] { vekMaxflowGraphFromMImageProb(m.get(), small.get(), fg, bg, 0.5); }),
              "vekMaxflowGraphFromMImageProb: Multi-band image and probability images have different size");
    vekDestroyFImage(&fg);
    vekDestroyFImage(&bg);
}

// A graph rewound to its builder's capacities and given new terminal links cuts exactly as a
// freshly built one: same flow, labels and residual capacities, also after several runs.
TEST(Maxflow, RewoundGraphCutsAsAFreshOne) {
    const int X = 17, Y = 13, n = X * Y;
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    MImage m(vekCreateMImage(X, Y, 1, 3));
    for (int p = 0; p < n; p++)
        for (int b = 0; b < 3; b++) m->val[p][b] = 255.0f * u(rng);
    Image regions(vekCreateImage(X, Y, 1));
    // Multiples of 29 go to region 0, other multiples of 31 to region 1, and the rest alternate
    // between 2 and 3. Voxel 0 is a multiple of both and takes region 0.
    for (int p = 0; p < n; p++) regions->val[p] = p % 29 == 0 ? 0 : (p % 31 == 0 ? 1 : 2 + (p & 1));
    // Each call draws two new images, which the caller has to destroy. The offset 1e-4 keeps the
    // values above 0, so their logarithms stay finite.
    const auto probs = [&] {
        std::vector<vekFImage *> f(2);
        for (auto &img : f) {
            img = vekCreateFImage(X, Y, 1);
            for (int p = 0; p < n; p++) img->val[p] = 1e-4f + u(rng);
        }
        return f;
    };
    const double beta = 0.01;
    std::vector<vekFImage *> first = probs();
    Graph reused(vekMaxflowGraphFromMImageProb(m.get(), regions.get(), first[0], first[1], beta));
    std::vector<float> caps(static_cast<std::size_t>(reused->narcs));
    // The capacities are saved before the first run, because a run overwrites r_cap with residuals
    // and the rewind needs the built values.
    for (int a = 0; a < reused->narcs; a++) caps[static_cast<std::size_t>(a)] = reused->arcs[a].r_cap;
    vekMaxflow(reused.get());
    for (auto *img : first) vekDestroyFImage(&img);
    for (int round = 0; round < 3; round++) {
        std::vector<vekFImage *> f = probs();
        // Rewinding comes before the new terminal weights: vekAddTWeightsMaxflow adds to what a
        // node already holds, so leftovers of the previous round would otherwise mix with the new
        // links.
        vek::detail::rewindMaxflowGraph(reused.get(), caps.data());
        vek::detail::addProbTWeights(reused.get(), regions.get(), f[0], f[1]);
        Graph fresh(vekMaxflowGraphFromMImageProb(m.get(), regions.get(), f[0], f[1], beta));
        // The floats are compared exactly. Both graphs hold the same arcs in the same order, so a
        // correct rewind makes the two runs take the same steps.
        EXPECT_EQ(vekMaxflow(reused.get()), vekMaxflow(fresh.get())) << "round " << round;
        ASSERT_EQ(reused->narcs, fresh->narcs);
        int labels = 0, residuals = 0;
        // Differences are counted over all voxels and arcs, so a mismatch shows up as one failed
        // count instead of one message per element.
        for (int p = 0; p < n; p++) labels += vekMaxflowNodeLabel(reused.get(), p) != vekMaxflowNodeLabel(fresh.get(), p);
        for (int a = 0; a < fresh->narcs; a++) residuals += reused->arcs[a].r_cap != fresh->arcs[a].r_cap;
        EXPECT_EQ(labels, 0);
        EXPECT_EQ(residuals, 0);
        for (auto *img : f) vekDestroyFImage(&img);
    }
}

} // namespace maxflow
