// Queues on the workloads they exist for, against std::priority_queue with lazy deletion:
// - the bucket queue on image-forest transforms over a 4-connected 1024 x 1024 grid (max-arc path
//   cost, with element removal and re-insertion), for value ranges 0-255 and 0-65535, and on a
//   sparse Euclidean distance transform (squared distances up to about 1e6, with growth);
// - the heaps on Dijkstra's algorithm over a random 10-nearest-neighbour graph of 1e5 points.
// Each pair computes the same map; a mismatch is reported as an error of the benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/detail/gqueue.hpp"
#include "quiet_stdout.hpp"
#include "vekGQueue.h"
#include "vekHeap.h"

namespace {

// Runs the same best-first propagation on the vek queues and on std::priority_queue. The vek
// queues hold a node once and move it when its cost drops, while the reference pushes a second
// entry and discards the stale one later. The vek queues take their priorities from the caller's
// cost array, so the order between writing a cost and updating the queue matters. The vek
// benchmarks compute a reference map first and are skipped if their own map differs. Inputs use
// fixed random seeds and are built outside the timed loops.
constexpr int kSide = 1024;
constexpr int kPixels = kSide * kSide;

// Random pixel costs in [0, range) and seeds every 64 pixels in both directions.
struct GridInput {
    std::vector<int> weight;
    std::vector<int> seeds;
    explicit GridInput(int range) : weight(kPixels) {
        std::mt19937 rng(1234);
        std::uniform_int_distribution<int> w(0, range - 1);
        for (int &v : weight) v = w(rng);
        // Coordinates 32, 96, ..., 992 give 16 positions per axis, so 256 seeds; the first is
        // pixel 32 * 1024 + 32 = 32800.
        for (int y = 32; y < kSide; y += 64) {
            for (int x = 32; x < kSide; x += 64) seeds.push_back(y * kSide + x);
        }
    }
};

// Calls f(q) for each 4-neighbour q of p inside the grid.
template <typename F>
inline void forNeighbours4(int p, F &&f) {
    // The column tests stop a step from wrapping into another row: pixel 1023 ends row 0, and its
    // p + 1 would be the first pixel of row 1.
    const int x = p % kSide, y = p / kSide;
    if (x > 0) f(p - 1);
    if (x < kSide - 1) f(p + 1);
    if (y > 0) f(p - kSide);
    if (y < kSide - 1) f(p + kSide);
}

// The forest loop on the bucket queue; Ops selects the public functions or the inline internals.
template <typename Ops>
void iftMaxArcBucket(const GridInput &in, int range, std::vector<int> &cost) {
    std::fill(cost.begin(), cost.end(), INT_MAX);
    // A path costs the largest weight on it, at most range - 1, so range buckets cover the finite
    // costs. The queue is given a pointer into cost, which must therefore not be resized while Q
    // exists.
    vekGQueue *Q = vekCreateGQueue(range, kPixels, cost.data());
    for (int s : in.seeds) {
        // The cost is written before the insertion because the queue files the element under its
        // current value.
        cost[s] = 0;
        Ops::insert(&Q, s, cost.data());
    }
    while (!Ops::empty(Q)) {
        const int p = Ops::remove(Q, cost.data());
        forNeighbours4(p, [&](int q) {
            // A black pixel has already left the queue. Costs along a path do not decrease, so a
            // later path cannot improve it.
            if (Q->elem[q].color == VEK_BLACK) return;
            const int tmp = std::max(cost[p], in.weight[q]);
            if (tmp < cost[q]) {
                // The element has to leave its bucket while cost[q] still holds the value it was
                // filed under; writing tmp first would make the queue look in the wrong bucket.
                // With cost[p] = 40, weight 25 and cost[q] = 60, q is taken out at 60 and put back
                // at 40.
                if (Q->elem[q].color == VEK_GRAY) Ops::removeElem(Q, q, cost.data());
                cost[q] = tmp;
                Ops::insert(&Q, q, cost.data());
            }
        });
    }
    vekDestroyGQueue(&Q);
}

// Ignores the cost array in its arguments, since the queue already received that pointer when it
// was created.
struct PublicOps {
    static void insert(vekGQueue **Q, int p, const int *) { vekInsertGQueue(Q, p); }
    static int remove(vekGQueue *Q, const int *) { return vekRemoveGQueue(Q); }
    static void removeElem(vekGQueue *Q, int p, const int *) { vekRemoveGQueueElem(Q, p); }
    static bool empty(vekGQueue *Q) { return vekEmptyGQueue(Q); }
};

// What a forest engine that owns its cost array runs: the same queue, no call per operation.
struct InlineOps {
    // Priority lookup passed to the inline queue in place of a stored pointer. It must read the
    // same array the forest loop updates, or elements would be sought under the wrong value.
    struct Cost {
        const int *c;
        int operator()(const vekGQueue *, int p) const { return c[p]; }
    };
    static void insert(vekGQueue **Q, int p, const int *c) { vek::detail::gqueueInsert(Q, p, Cost{c}); }
    static int remove(vekGQueue *Q, const int *c) { return vek::detail::gqueueRemove(Q, Cost{c}); }
    static void removeElem(vekGQueue *Q, int p, const int *c) { vek::detail::gqueueRemoveElem(Q, p, Cost{c}); }
    static bool empty(vekGQueue *Q) { return vek::detail::gqueueIsEmpty(Q); }
};

// The reference forest on std::priority_queue, stale entries skipped when popped: the seeds start
// at 0; a node p that leaves the queue with cost c runs expand(p, c, offer), and offer(q, value)
// conquers q when value is below q's cost, returning whether it did.
template <typename T, typename Seeds, typename Expand>
void referenceForest(const Seeds &seeds, std::vector<T> &cost, std::vector<char> &done, Expand &&expand) {
    // The largest value of T marks an unreached node. For int it equals the INT_MAX used by the
    // bucket versions, so whole maps can be compared with ==.
    std::fill(cost.begin(), cost.end(), std::numeric_limits<T>::max());
    std::fill(done.begin(), done.end(), 0);
    using Entry = std::pair<T, int>;
    // std::greater turns the default max-heap into a min-heap; equal costs are ordered by the
    // smaller node index.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> pq;
    for (int s : seeds) {
        cost[s] = 0;
        pq.emplace(T(0), s);
    }
    const auto offer = [&](int q, T value) {
        // Strict comparison: an equal offer adds no entry, which keeps the heap smaller and leaves
        // the first conqueror in place.
        if (!(value < cost[q])) return false;
        cost[q] = value;
        pq.emplace(value, q);
        return true;
    };
    while (!pq.empty()) {
        // The pair is copied, not referenced, because pop() destroys the top entry and c and p are
        // used afterwards.
        const auto [c, p] = pq.top();
        pq.pop();
        // If q was offered 9 and then 5, the heap holds both entries. (5, q) pops first and
        // settles q; (9, q) is then dropped here.
        if (done[p] || c != cost[p]) continue;
        done[p] = 1;
        expand(p, c, offer);
    }
}

void iftMaxArcStd(const GridInput &in, std::vector<int> &cost, std::vector<char> &done) {
    referenceForest(in.seeds, cost, done, [&](int p, int c, const auto &offer) {
        forNeighbours4(p, [&](int q) {
            if (!done[q]) offer(q, std::max(c, in.weight[q]));
        });
    });
}

template <typename Ops>
void BM_IFTMaxArc_vek(benchmark::State &state) {
    const int range = static_cast<int>(state.range(0));
    const GridInput in(range);
    std::vector<int> cost(kPixels), reference(kPixels);
    std::vector<char> done(kPixels);
    iftMaxArcStd(in, reference, done);
    iftMaxArcBucket<Ops>(in, range, cost);
    // The check runs before timing, and an error set here keeps the timed loop from running, so no
    // time is reported for a wrong map.
    if (cost != reference) state.SkipWithError("cost maps differ");
    for (auto _ : state) {
        iftMaxArcBucket<Ops>(in, range, cost);
        benchmark::DoNotOptimize(cost.data());
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void BM_IFTMaxArc_vekGQueue(benchmark::State &state) { BM_IFTMaxArc_vek<PublicOps>(state); }
void BM_IFTMaxArc_vekGQueueInline(benchmark::State &state) { BM_IFTMaxArc_vek<InlineOps>(state); }

void BM_IFTMaxArc_stdPriorityQueue(benchmark::State &state) {
    const GridInput in(static_cast<int>(state.range(0)));
    std::vector<int> cost(kPixels);
    std::vector<char> done(kPixels);
    for (auto _ : state) {
        iftMaxArcStd(in, cost, done);
        benchmark::DoNotOptimize(cost.data());
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

BENCHMARK(BM_IFTMaxArc_vekGQueue)->Arg(256)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IFTMaxArc_vekGQueueInline)->Arg(256)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IFTMaxArc_stdPriorityQueue)->Arg(256)->Arg(65536)->Unit(benchmark::kMillisecond);

// Sparse values: Euclidean distance transform from two corner seeds, 8-connected, squared
// distances to the root (up to 1023^2). The queue starts with 1024 buckets and grows.
constexpr int kEdtStartBuckets = 1024;
// Two opposite corners. Pixel (1023, 0) lies 1023 columns or rows from either one, a squared
// distance of 1046529, far above the 1024 starting buckets, which forces the queue to grow.
const int kEdtSeeds[] = {0, kPixels - 1};

// Splits both indices into column and row. Pixel 1026 is (2, 1), so its value against root 0 is 4
// + 1 = 5. The largest possible result, 2 * 1023^2 = 2093058, fits in an int.
inline int squaredDistance(int p, int r) {
    const int dx = p % kSide - r % kSide, dy = p / kSide - r / kSide;
    return dx * dx + dy * dy;
}

template <typename F>
inline void forNeighbours8(int p, F &&f) {
    const int x = p % kSide, y = p / kSide;
    for (int dy = -1; dy <= 1; dy++) {
        for (int dx = -1; dx <= 1; dx++) {
            if ((dx == 0 && dy == 0) || x + dx < 0 || x + dx >= kSide || y + dy < 0 || y + dy >= kSide) continue;
            f(p + dy * kSide + dx);
        }
    }
}

// Each pixel inherits the seed that conquered it, and its cost is measured straight to that seed
// instead of being summed along the path. The return value is the bucket count after growth, read
// before the queue is destroyed.
int edtBucket(std::vector<int> &cost, std::vector<int> &root) {
    std::fill(cost.begin(), cost.end(), INT_MAX);
    vekGQueue *Q = vekCreateGQueue(kEdtStartBuckets, kPixels, cost.data());
    for (int s : kEdtSeeds) {
        cost[s] = 0;
        root[s] = s;
        vekInsertGQueue(&Q, s);
    }
    while (!vekEmptyGQueue(Q)) {
        const int p = vekRemoveGQueue(Q);
        forNeighbours8(p, [&](int q) {
            if (Q->elem[q].color == VEK_BLACK) return;
            const int tmp = squaredDistance(q, root[p]);
            if (tmp < cost[q]) {
                if (Q->elem[q].color == VEK_GRAY) vekRemoveGQueueElem(Q, q);
                cost[q] = tmp;
                // Root and cost change together; p's neighbours are measured from root[p], so a
                // root left behind would give distances to the wrong seed.
                root[q] = root[p];
                vekInsertGQueue(&Q, q);
            }
        });
    }
    const int nbuckets = Q->nbuckets;
    vekDestroyGQueue(&Q);
    return nbuckets;
}

void edtStd(std::vector<int> &cost, std::vector<int> &root, std::vector<char> &done) {
    for (int s : kEdtSeeds) root[s] = s;
    referenceForest(kEdtSeeds, cost, done, [&](int p, int, const auto &offer) {
        forNeighbours8(p, [&](int q) {
            // The root is replaced only when the offer was accepted, so it stays the seed that the
            // stored cost refers to.
            if (!done[q] && offer(q, squaredDistance(q, root[p]))) root[q] = root[p];
        });
    });
}

void BM_EDTSparse_vekGQueue(benchmark::State &state) {
    std::vector<int> cost(kPixels), root(kPixels), reference(kPixels), ref_root(kPixels);
    std::vector<char> done(kPixels);
    edtStd(reference, ref_root, done);
    int nbuckets = 0;
    {
        QuietStdout quiet; // growth announces itself on standard output
        nbuckets = edtBucket(cost, root);
        if (cost != reference) state.SkipWithError("distance maps differ");
        for (auto _ : state) {
            // Each pass creates a new queue with 1024 buckets, so the time includes growing it
            // again.
            edtBucket(cost, root);
            benchmark::DoNotOptimize(cost.data());
        }
    }
    state.counters["final_buckets"] = nbuckets;
    state.counters["max_value"] = *std::max_element(cost.begin(), cost.end());
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void BM_EDTSparse_stdPriorityQueue(benchmark::State &state) {
    std::vector<int> cost(kPixels), root(kPixels);
    std::vector<char> done(kPixels);
    for (auto _ : state) {
        edtStd(cost, root, done);
        benchmark::DoNotOptimize(cost.data());
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

BENCHMARK(BM_EDTSparse_vekGQueue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EDTSparse_stdPriorityQueue)->Unit(benchmark::kMillisecond);

// A directed k-nearest-neighbour graph of uniform random points in the unit square, found through
// a grid of cells; arc weights are Euclidean distances.
struct KnnGraph {
    // Neighbours of node i occupy entries i * k to i * k + k - 1 of both arrays, nearest first. n
    // must be greater than k, because the search in the constructor ends only once k other points
    // have been found.
    int n, k;
    std::vector<int> adj;       // n * k neighbours
    std::vector<double> weight; // n * k distances

    // weight takes its size from adj, which works because adj is declared, and so initialised,
    // first.
    KnnGraph(int n_, int k_) : n(n_), k(k_), adj(static_cast<size_t>(n_) * k_), weight(adj.size()) {
        std::mt19937 rng(99);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> x(n), y(n);
        for (int i = 0; i < n; i++) x[i] = u(rng), y[i] = u(rng);
        // Aims at about two points per cell: for n = 100000, g = 223 gives 49729 cells.
        const int g = std::max(1, static_cast<int>(std::sqrt(n / 2.0)));
        // The clamp keeps a coordinate whose product rounds up to g inside the last cell.
        auto cellOf = [g](double v) { return std::min(g - 1, static_cast<int>(v * g)); };
        std::vector<std::vector<int>> cell(static_cast<size_t>(g) * g);
        for (int i = 0; i < n; i++) cell[static_cast<size_t>(cellOf(y[i])) * g + cellOf(x[i])].push_back(i);
        std::vector<std::pair<double, int>> cand;
        for (int i = 0; i < n; i++) {
            const int cx = cellOf(x[i]), cy = cellOf(y[i]);
            cand.clear();
            for (int r = 0;; r++) {
                for (int yy = cy - r; yy <= cy + r; yy++) {
                    for (int xx = cx - r; xx <= cx + r; xx++) {
                        // Visits only the border of the square, one cell for r = 0 and eight for r
                        // = 1. Inner cells were handled by earlier rings, and taking them again
                        // would duplicate candidates.
                        if (std::max(std::abs(xx - cx), std::abs(yy - cy)) != r) continue;
                        if (xx < 0 || yy < 0 || xx >= g || yy >= g) continue;
                        for (int j : cell[static_cast<size_t>(yy) * g + xx]) {
                            if (j != i) cand.emplace_back(std::hypot(x[i] - x[j], y[i] - y[j]), j);
                        }
                    }
                }
                if (static_cast<int>(cand.size()) >= k) {
                    // Places the k-th smallest distance at index k - 1 without a full sort. The
                    // order it leaves does not matter to later rings, which only append.
                    std::nth_element(cand.begin(), cand.begin() + (k - 1), cand.end());
                    // Points beyond ring r are at least r / g away: the k nearest are final.
                    if (cand[k - 1].first <= static_cast<double>(r) / g || r >= g) break;
                }
            }
            // After nth_element the first k entries are the k nearest, so sorting just those is
            // enough.
            std::sort(cand.begin(), cand.begin() + k);
            for (int j = 0; j < k; j++) {
                adj[static_cast<size_t>(i) * k + j] = cand[j].second;
                weight[static_cast<size_t>(i) * k + j] = cand[j].first;
            }
        }
    }
};

// Built on the first call and shared by the Dijkstra benchmarks, which fetch it before their timed
// loops.
const KnnGraph &knnGraph() {
    static const KnnGraph graph(100000, 10);
    return graph;
}

// The heap functions are template arguments, so one loop serves the double and the float heap with
// calls fixed at compile time.
template <typename T, typename Heap, Heap *(*create)(int, T *), bool (*insert)(Heap *, int), int (*remove)(Heap *),
          void (*goUp)(Heap *, int), bool (*empty)(Heap *), void (*destroy)(Heap **)>
void dijkstraHeap(const KnnGraph &G, std::vector<T> &dist) {
    std::fill(dist.begin(), dist.end(), std::numeric_limits<T>::max());
    Heap *H = create(G.n, dist.data());
    dist[0] = 0;
    insert(H, 0);
    while (!empty(H)) {
        const int p = remove(H);
        for (int j = 0; j < G.k; j++) {
            const size_t a = static_cast<size_t>(p) * G.k + j;
            const int q = G.adj[a];
            // Weights are distances and so not negative; a node that has left the heap cannot be
            // reached more cheaply.
            if (H->color[q] == VEK_BLACK) continue;
            const T d = dist[p] + static_cast<T>(G.weight[a]);
            if (d < dist[q]) {
                // Unlike the bucket queue, the key is lowered first: pos[q] locates the element
                // whatever its key, and a smaller key can only need to move towards the top.
                dist[q] = d;
                if (H->color[q] == VEK_GRAY) {
                    goUp(H, H->pos[q]);
                } else {
                    insert(H, q);
                }
            }
        }
    }
    destroy(&H);
}

template <typename T>
void dijkstraStd(const KnnGraph &G, std::vector<T> &dist, std::vector<char> &done) {
    // A one-element array, since referenceForest iterates over its seeds.
    const int source[] = {0};
    referenceForest(source, dist, done, [&](int p, T d, const auto &offer) {
        for (int j = 0; j < G.k; j++) {
            const size_t a = static_cast<size_t>(p) * G.k + j;
            const int q = G.adj[a];
            if (!done[q]) offer(q, d + static_cast<T>(G.weight[a]));
        }
    });
}

template <typename T, void (*run)(const KnnGraph &, std::vector<T> &)>
void BM_Dijkstra_vek(benchmark::State &state) {
    const KnnGraph &G = knnGraph();
    std::vector<T> dist(G.n), reference(G.n);
    std::vector<char> done(G.n);
    dijkstraStd(G, reference, done);
    run(G, dist);
    // Exact comparison of floating-point values holds because both versions convert each weight to
    // T and then add it to the distance of p, so they round alike.
    if (dist != reference) state.SkipWithError("distance maps differ");
    for (auto _ : state) {
        run(G, dist);
        benchmark::DoNotOptimize(dist.data());
    }
    // Arcs are directed, so some points may have no path from node 0; these keep the maximum value
    // and are not counted.
    state.counters["reached"] = static_cast<double>(
        std::count_if(dist.begin(), dist.end(), [](T d) { return d < std::numeric_limits<T>::max(); }));
    state.SetItemsProcessed(state.iterations() * G.n);
}

template <typename T>
void BM_Dijkstra_std(benchmark::State &state) {
    const KnnGraph &G = knnGraph();
    std::vector<T> dist(G.n);
    std::vector<char> done(G.n);
    for (auto _ : state) {
        dijkstraStd(G, dist, done);
        benchmark::DoNotOptimize(dist.data());
    }
    state.SetItemsProcessed(state.iterations() * G.n);
}

// Function pointers as constants, which lets BM_Dijkstra_vek take them as template arguments.
constexpr auto dijkstraD = dijkstraHeap<double, vekDHeap, vekCreateDHeap, vekInsertDHeap, vekRemoveDHeap,
                                        vekGoUpDHeap, vekEmptyDHeap, vekDestroyDHeap>;
constexpr auto dijkstraF = dijkstraHeap<float, vekFHeap, vekCreateFHeap, vekInsertFHeap, vekRemoveFHeap,
                                        vekGoUpFHeap, vekEmptyFHeap, vekDestroyFHeap>;

void BM_DijkstraKnn_vekDHeap(benchmark::State &state) { BM_Dijkstra_vek<double, dijkstraD>(state); }
void BM_DijkstraKnn_stdPriorityQueueDouble(benchmark::State &state) { BM_Dijkstra_std<double>(state); }
void BM_DijkstraKnn_vekFHeap(benchmark::State &state) { BM_Dijkstra_vek<float, dijkstraF>(state); }
void BM_DijkstraKnn_stdPriorityQueueFloat(benchmark::State &state) { BM_Dijkstra_std<float>(state); }

BENCHMARK(BM_DijkstraKnn_vekDHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DijkstraKnn_stdPriorityQueueDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DijkstraKnn_vekFHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DijkstraKnn_stdPriorityQueueFloat)->Unit(benchmark::kMillisecond);

} // namespace
