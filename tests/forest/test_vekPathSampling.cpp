// The farthest-path sampler and its differential forest, the hybrid samplers and the samplers of
// object saliency maps.
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "forest_helpers.hpp"
#include "vekCommon.h"
#include "vekGQueue.h"
#include "vekImageMath.h"
#include "vekLabelImage.h"
#include "vekSeeds.h"
#include "vek_test.hpp"

namespace path_sampling {

using namespace vek::test;

namespace {

struct QueueDel {
    void operator()(vekGQueue *q) const { vekDestroyGQueue(&q); }
};
using Queue = std::unique_ptr<vekGQueue, QueueDel>;

Image randomImage(int xs, int ys, int zs, int range, unsigned seed) {
    std::mt19937 gen(seed);
    Image img(vekCreateImage(xs, ys, zs));
    for (int p = 0; p < img->n; p++) img->val[p] = int(gen() % unsigned(range));
    return img;
}

// Least sums of |I(q) - I(p)| over the steps of a path from any source (INT_MAX where none leads),
// within the voxels `allowed` accepts.
std::vector<long long> dijkstra(const vekImage *img, const std::vector<int> &sources,
                                const std::function<bool(int)> &allowed = [](int) { return true; }) {
    const Adj A(adjacency(img->zsize == 1));
    std::vector<long long> d(img->n, INT_MAX);
    using Item = std::pair<long long, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
    for (int s : sources) {
        d[s] = 0;
        q.push({0, s});
    }
    while (!q.empty()) {
        const auto [c, p] = q.top();
        q.pop();
        if (c != d[p]) continue;
        for (int r : neighboursOf(img, A.get(), p)) {
            const long long t = c + std::llabs(static_cast<long long>(img->val[r]) - img->val[p]);
            if (allowed(r) && t < d[r]) {
                d[r] = t;
                q.push({t, r});
            }
        }
    }
    return d;
}

} // namespace

TEST(DifferentialSamplingForest, BadArgumentsAreReported) {
    const Image img = randomImage(6, 5, 1, 10, 1);
    Image cost(vekCreateImage(6, 5, 1)), label(vekCreateImage(6, 5, 1)), other(vekCreateImage(6, 5, 1));
    const Adj A(vekCircular(1.0f));
    Queue Q(vekCreateGQueue(16, 30, cost->val)), Q2(vekCreateGQueue(16, 30, cost->val));
    Queue wrong(vekCreateGQueue(16, 30, other->val)), small(vekCreateGQueue(16, 29, cost->val));
    const LSet seeds = seedsOf({{7, 1}});
    const auto dvek = [&](vekGQueue *q, vekImage *pv, vekImage *lb, vekGQueue *q2) {
        return fatalOf([&] { _vekPerformDVEKForGridSampling(img.get(), seeds.get(), A.get(), q, pv, lb, q2); });
    };
    const std::string fn = "_vekPerformDVEKForGridSampling: ";
    EXPECT_EQ(dvek(nullptr, cost.get(), label.get(), nullptr), fn + "Priority Queue (Q) must be != NULL");
    EXPECT_EQ(dvek(Q.get(), nullptr, label.get(), nullptr), fn + "Cost Map (pathvals) must be != NULL");
    EXPECT_EQ(dvek(wrong.get(), cost.get(), label.get(), nullptr), fn + "Priority Queue (Q) does not point to Cost Map (pathvals)");
    EXPECT_EQ(dvek(Q.get(), cost.get(), nullptr, nullptr), fn + "Label Image must be != NULL");
    EXPECT_EQ(dvek(Q.get(), cost.get(), label.get(), wrong.get()), fn + "Priority Queue (Q2) does not point to Cost Map (pathvals)");
    EXPECT_EQ(dvek(small.get(), cost.get(), label.get(), nullptr), fn + "Priority Queue (Q) holds 29 elements for 30 voxels");
    EXPECT_EQ(dvek(Q.get(), cost.get(), label.get(), Q.get()), fn + "Priority Queue (Q2) must differ from Q");
    const LSet outside = seedsOf({{30, 1}});
    EXPECT_EQ(fatalOf([&] { _vekPerformDVEKForGridSampling(img.get(), outside.get(), A.get(), Q.get(), cost.get(), label.get(), nullptr); }),
              fn + "Invalid element 30: outside [0, 30)");
}

// The farthest-path choice written with the public queue and one differential update per seed:
// after every update the costs are those of the least paths from the seeds so far, the choice
// queue stays sound (every voxel queued once, at its current cost), and the seeds are those of the
// sampler. The queues start with two buckets, so they grow inside the updates, in place.
TEST(DifferentialSamplingForest, UpdatesMatchLeastPathsAndTheSampler) {
    for (const bool planar : {true, false}) {
        const Image img = planar ? randomImage(23, 19, 1, 200, 3) : randomImage(9, 8, 7, 200, 4);
        const int n = img->n;
        Image cost(vekCreateImage(img->xsize, img->ysize, img->zsize)), label(vekCreateImage(img->xsize, img->ysize, img->zsize));
        std::fill_n(cost->val, n, INT_MAX);
        const Adj A(adjacency(planar));
        Queue Q(vekCreateGQueue(2, n, cost->val)), Q2(vekCreateGQueue(2, n, cost->val));
        Q2->removal_policy = VEK_REMOVE_MAX;
        const int centre = vekGetVoxelIndex(img.get(), {(img->xsize + 1) / 2, (img->ysize + 1) / 2,
                                                        std::min((img->zsize + 1) / 2, img->zsize - 1), 0});
        cost->val[centre] = 0;
        vekGQueue *q2 = Q2.get();
        vekInsertGQueue(&q2, centre);
        ASSERT_EQ(q2, Q2.get());
        std::vector<int> chosen;
        const int k = 12;
        const std::string out = stdoutOf([&] {
            for (int i = 0; i < k; i++) {
                const int p = vekRemoveGQueue(Q2.get());
                chosen.push_back(p);
                label->val[p] = i + 1;
                const LSet seed = seedsOf({{p, i + 1}});
                _vekPerformDVEKForGridSampling(img.get(), seed.get(), A.get(), Q.get(), cost.get(), label.get(), Q2.get());
                const std::vector<long long> d = dijkstra(img.get(), chosen);
                for (int v = 0; v < n; v++) ASSERT_EQ(cost->val[v], d[v]) << i << " " << v;
                // Each new seed attained the greatest cost left by the seeds before it.
                if (i > 0) {
                    const std::vector<long long> before(dijkstra(img.get(), std::vector<int>(chosen.begin(), chosen.end() - 1)));
                    EXPECT_EQ(before[p], *std::max_element(before.begin(), before.end())) << i;
                }
            }
        });
        EXPECT_GT(Q->nbuckets, 2);
        EXPECT_GT(Q2->nbuckets, 2);
        EXPECT_NE(out.find("Warning: Doubling queue size"), std::string::npos);
        std::vector<int> sampled;
        const std::string printed = stdoutOf([&] { sampled = take(vekGridSamplingByMaxPathValues(img.get(), nullptr, k)); });
        EXPECT_EQ(printed, "vekGridSamplingByMaxPathValues\n");
        EXPECT_EQ(sampled, chosen);
        // The choice queue holds every voxel once.
        std::vector<int> left;
        while (!vekEmptyGQueue(Q2.get())) left.push_back(vekRemoveGQueue(Q2.get()));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left.size(), std::size_t(n));
        EXPECT_EQ(std::unique(left.begin(), left.end()), left.end());
    }
}

TEST(FarthestPathSampling, ConstantImagesRepeatTheCentreThenQueueOrder) {
    Image img(vekCreateImage(5, 4, 1));
    std::fill_n(img->val, img->n, 9);
    std::vector<int> seeds;
    stdoutOf([&] { seeds = take(vekGridSamplingByMaxPathValues(img.get(), nullptr, 24)); });
    // Centre (3, 2); then every cost is 0 and the choice follows the order in which the voxels left
    // the propagation queue: the centre, then breadth first in the relation's order, the centre
    // (queued again after its second choice) last.
    const Adj A(vekCircular(1.0f));
    std::vector<int> bfs{13}, seen(20, 0);
    seen[13] = 1;
    for (std::size_t i = 0; i < bfs.size(); i++) {
        for (int q : neighboursOf(img.get(), A.get(), bfs[i])) {
            if (!seen[q]) {
                seen[q] = 1;
                bfs.push_back(q);
            }
        }
    }
    std::vector<int> expected{13, 13};
    expected.insert(expected.end(), bfs.begin() + 1, bfs.end());
    expected.push_back(13);
    expected.push_back(bfs[1]);
    expected.push_back(bfs[2]);
    EXPECT_EQ(seeds, expected);
}

TEST(FarthestPathSampling, MasksKeepTheSeedsInsideFromTheirCentre) {
    const Image img = randomImage(30, 24, 1, 100, 8);
    Image mask(vekCreateImage(30, 24, 1));
    for (int p = 0; p < mask->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(mask.get(), p);
        mask->val[p] = (u.x - 12) * (u.x - 12) + (u.y - 10) * (u.y - 10) < 64 || (u.x > 20 && u.y > 15);
    }
    std::vector<int> seeds;
    stdoutOf([&] { seeds = take(vekGridSamplingByMaxPathValues(img.get(), mask.get(), 15)); });
    ASSERT_EQ(seeds.size(), 15u);
    EXPECT_EQ(seeds[0], vekGetVoxelIndex(mask.get(), vekGeometricCenterVoxel(mask.get())));
    const auto inside = [&](int p) { return mask->val[p] != 0; };
    for (std::size_t i = 1; i < seeds.size(); i++) {
        ASSERT_TRUE(inside(seeds[i]));
        const std::vector<long long> d = dijkstra(img.get(), std::vector<int>(seeds.begin(), seeds.begin() + long(i)), inside);
        long long best = 0;
        for (int p = 0; p < img->n; p++) {
            if (inside(p) && d[p] < INT_MAX) best = std::max(best, d[p]);
        }
        EXPECT_EQ(d[seeds[i]], best) << i;
    }
    // Nothing asked, nothing given.
    stdoutOf([&] { EXPECT_TRUE(take(vekGridSamplingByMaxPathValues(img.get(), mask.get(), 0)).empty()); });
}

TEST(HybridSampling, GridThenTheFarVoxelOfEachTree) {
    // Large distinct intensities make every least path unique.
    const Image img = randomImage(40, 32, 1, 1000000, 11);
    Image mask(vekCreateImage(40, 32, 1));
    for (int p = 0; p < mask->n; p++) mask->val[p] = vekGetVoxelCoord(mask.get(), p).x > 3;
    vekRandomSeed(5);
    std::vector<int> got;
    const std::string out = stdoutOf([&] { got = take(vekHybridGridSamplingOnMask(img.get(), mask.get(), 16)); });
    EXPECT_EQ(out.rfind("vekHybridGridSamplingOnMask\n", 0), 0u);
    vekRandomSeed(5);
    std::vector<int> grid;
    stdoutOf([&] { grid = take(vekGridSamplingOnMask(mask.get(), vekEstimateGridOnMaskSamplingRadius(mask.get(), -1, 8), -1, 8)); });
    const std::size_t m = grid.size();
    ASSERT_EQ(got.size(), 2 * m);
    EXPECT_TRUE(std::equal(grid.begin(), grid.end(), got.begin()));
    // Each voxel belongs to the tree of its nearest grid seed; the far voxel of a tree is its first
    // voxel in raster order of greatest cost.
    const auto inside = [&](int p) { return mask->val[p] != 0; };
    std::vector<std::vector<long long>> d;
    for (int g : grid) d.push_back(dijkstra(img.get(), {g}, inside));
    std::vector<int> far(m, -1);
    std::vector<long long> best(m, -1);
    for (int p = 0; p < img->n; p++) {
        if (!inside(p)) continue;
        std::size_t owner = 0;
        for (std::size_t i = 1; i < m; i++) {
            if (d[i][p] < d[owner][p]) owner = i;
        }
        if (d[owner][p] > best[owner]) {
            best[owner] = d[owner][p];
            far[owner] = p;
        }
    }
    EXPECT_EQ(std::vector<int>(got.begin() + long(m), got.end()), far);
}

TEST(HybridSampling, ConstantRegionsAndTheIntegerMaximumOfTheIsfCost) {
    // One grid seed (n_samples 2 or 3 asks for one) on a constant image: every cost is 0, so the far
    // voxel is the first voxel of the mask; under the ISF cost every other voxel costs 1, and the
    // integer maximum takes the first voxel after the seed.
    Image img(vekCreateImage(7, 6, 1));
    std::fill_n(img->val, img->n, 4);
    Image mask(vekCreateImage(7, 6, 1));
    for (int p = 0; p < mask->n; p++) mask->val[p] = p >= 9;
    std::vector<int> a, b;
    stdoutOf([&] {
        a = take(vekHybridGridSamplingOnMask(img.get(), mask.get(), 3));
        b = take(vekHybridGridSamplingOnMaskISFCostFunction(img.get(), mask.get(), 2));
    });
    EXPECT_EQ(a, (std::vector<int>{9, 9}));
    EXPECT_EQ(b, (std::vector<int>{9, 10}));
}

TEST(HybridSampling, BadArgumentsAreReported) {
    const Image img = randomImage(8, 8, 1, 10, 2);
    Image mask(vekCreateImage(8, 8, 1));
    for (const auto f : {vekHybridGridSamplingOnMask, vekHybridGridSamplingOnMaskISFCostFunction}) {
        const std::string name = f == vekHybridGridSamplingOnMask ? "vekHybridGridSamplingOnMask" : "vekHybridGridSamplingOnMaskISFCostFunction";
        stdoutOf([&] {
            EXPECT_EQ(fatalOf([&] { f(img.get(), nullptr, 4); }), name + ": Binary mask is NULL");
            EXPECT_EQ(fatalOf([&] { f(img.get(), mask.get(), 4); }), name + ": Binary mask has no object voxel");
            mask->val[3] = 1;
            EXPECT_EQ(fatalOf([&] { f(img.get(), mask.get(), 1); }), name + ": Invalid number of samples 1: at least 2 are needed");
            mask->val[3] = 0;
        });
    }
}

TEST(SaliencySampling, EveryMaskVoxelDampingAndTheObjectBackgroundSplit) {
    const Image map = randomImage(12, 10, 1, 50, 21);
    Image mask(vekCreateImage(12, 10, 1));
    for (int p = 0; p < mask->n; p++) mask->val[p] = (p * 7) % 3 != 0;
    int N = 0;
    for (int p = 0; p < mask->n; p++) N += mask->val[p];
    std::vector<int> all = takeSet(vekObjSalMapSamplByHighestValue(map.get(), mask.get(), N, 2.0f));
    std::sort(all.begin(), all.end());
    std::vector<int> expected;
    for (int p = 0; p < mask->n; p++) {
        if (mask->val[p]) expected.push_back(p);
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(vekObjSalMapSamplByHighestValue(map.get(), mask.get(), 0, 2.0f), nullptr);
    const Image none(vekCreateImage(12, 10, 1));
    EXPECT_EQ(vekObjSalMapSamplByHighestValue(map.get(), none.get(), 5, 2.0f), nullptr);
    // The first pick is the voxel of greatest local sum: the top of a concave hill.
    Image peak(vekCreateImage(12, 10, 1));
    for (int p = 0; p < peak->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(peak.get(), p);
        peak->val[p] = std::max(0, 1000 - 10 * ((u.x - 5) * (u.x - 5) + (u.y - 4) * (u.y - 4)));
    }
    const std::vector<int> two = takeSet(vekObjSalMapSamplByHighestValue(peak.get(), nullptr, 2, 1.0f));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], 5 + 12 * 4);

    // OSMOX: round(5 x 0.5) = 3 object seeds, then 2 background seeds on the complement, off the
    // object seeds.
    const Image osmox(vekSamplingByOSMOX(map.get(), mask.get(), 5, 0.5f, 2.0f));
    const std::vector<int> obj = takeSet(vekObjSalMapSamplByHighestValue(map.get(), mask.get(), 3, 2.0f));
    Image rest(vekCopyImage(mask.get()));
    for (int p : obj) rest->val[p] = 0;
    const Image complement(vekComplement(map.get()));
    const std::vector<int> bkg = takeSet(vekObjSalMapSamplByHighestValue(complement.get(), rest.get(), 2, 2.0f));
    std::vector<int> marked;
    for (int p = 0; p < osmox->n; p++) {
        if (osmox->val[p]) marked.push_back(p);
    }
    std::vector<int> both(obj);
    both.insert(both.end(), bkg.begin(), bkg.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(marked, both);
    EXPECT_EQ(marked.size(), 5u);
    // A constant map puts every seed on the object side.
    Image flat(vekCreateImage(12, 10, 1));
    std::fill_n(flat->val, flat->n, 3);
    const Image allObj(vekSamplingByOSMOX(flat.get(), nullptr, 6, 0.0f, 2.0f));
    std::vector<int> onFlat;
    for (int p = 0; p < allObj->n; p++) {
        if (allObj->val[p]) onFlat.push_back(p);
    }
    std::vector<int> flatObj = takeSet(vekObjSalMapSamplByHighestValue(flat.get(), nullptr, 6, 2.0f));
    std::sort(flatObj.begin(), flatObj.end());
    EXPECT_EQ(onFlat, flatObj);
}

TEST(SaliencySampling, BadArgumentsAreReported) {
    const Image map = randomImage(6, 5, 1, 9, 1);
    const Image other(vekCreateImage(5, 6, 1));
    EXPECT_EQ(fatalOf([&] { vekObjSalMapSamplByHighestValue(map.get(), nullptr, -1, 1.0f); }),
              "vekObjSalMapSamplByHighestValue: Invalid number of seeds!");
    EXPECT_EQ(fatalOf([&] { vekObjSalMapSamplByHighestValue(map.get(), nullptr, 31, 1.0f); }),
              "vekObjSalMapSamplByHighestValue: Invalid number of seeds!");
    EXPECT_EQ(fatalOf([&] { vekSamplingByOSMOX(map.get(), nullptr, 31, 0.5f, 1.0f); }), "vekSamplingByOSMOX: Invalid number of seeds!");
    EXPECT_EQ(fatalOf([&] { vekSamplingByOSMOX(map.get(), nullptr, 3, 1.5f, 1.0f); }), "vekSamplingByOSMOX: Invalid object percentage!");
    EXPECT_EQ(fatalOf([&] { vekSamplingByOSMOX(map.get(), nullptr, 3, NAN, 1.0f); }), "vekSamplingByOSMOX: Invalid object percentage!");
    const std::string domains = fatalOf([&] { vekObjSalMapSamplByHighestValue(map.get(), other.get(), 3, 1.0f); });
    EXPECT_EQ(domains.rfind("vekObjSalMapSamplByHighestValue: Images with different domains", 0), 0u) << domains;
}

} // namespace path_sampling
