// Region measures: component areas under a voxel and counts over predecessor forests.
#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "forest_helpers.hpp"
#include "vekRegionMeasures.h"
#include "vek_test.hpp"

using namespace vek::test;

namespace {

// The walks written out: follow pred until it is negative, out of range, a self-loop, or repeats a
// voxel already on the walk.
struct WalkCounts {
    std::vector<int> ascendants, descendants, inTarget;
};

WalkCounts walkCounts(const vekImage *pred, const vekImage *target) {
    const int n = pred->n;
    WalkCounts w{std::vector<int>(n, 0), std::vector<int>(n, 0), std::vector<int>(n, 0)};
    auto step = [&](int x) {
        const int v = pred->val[x];
        return v < 0 || v >= n || v == x ? -1 : v;
    };
    for (int p = 0; p < n; p++) {
        std::set<int> seen{p};
        int steps = 0;
        bool endless = false;
        for (int x = step(p); x >= 0; x = step(x)) {
            if (!seen.insert(x).second) {
                endless = true;
                break;
            }
            steps++;
        }
        w.ascendants[p] = endless ? n - 1 : steps;
        std::set<int> chain;
        for (int x = step(p); x >= 0 && chain.insert(x).second; x = step(x)) {
            w.descendants[x]++;
            if (target->val[p] > 0) w.inTarget[x]++;
        }
    }
    return w;
}

} // namespace

TEST(ForestCounts, ChainOfThree) {
    // c -> b -> a, a the root.
    Image pred = imageOf(3, 1, 1, {-1, 0, 1});
    pred->dz = 4.0f;
    const Image asc(vekNumberOfAscendants(pred.get()));
    EXPECT_EQ(valuesOf(asc.get()), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(asc->dz, 4.0f);
    EXPECT_EQ(valuesOf(Image(vekNumberOfDescendants(pred.get())).get()), (std::vector<int>{2, 1, 0}));
    const Image target = imageOf(3, 1, 1, {0, 0, 1});
    EXPECT_EQ(valuesOf(Image(vekNumberOfDescendantsInTarget(pred.get(), target.get())).get()),
              (std::vector<int>{1, 1, 0}));
}

TEST(ForestCounts, RandomForestsAndDamagedMaps) {
    // Forests grown at random, then maps with self-loops, out-of-range values, -2, and cycles with
    // trees hanging from them: every count against the walks written out.
    unsigned seed = 1;
    for (int n : {1, 2, 10, 60, 500}) {
        for (bool damaged : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << (damaged ? " damaged" : ""));
            std::mt19937 rng(seed++);
            Image pred(vekCreateImage(n, 1, 1));
            Image target(vekCreateImage(n, 1, 1));
            // a random forest: each voxel hangs from an earlier one of a random permutation
            std::vector<int> perm(static_cast<std::size_t>(n));
            for (int i = 0; i < n; i++) perm[i] = i;
            std::shuffle(perm.begin(), perm.end(), rng);
            for (int i = 0; i < n; i++) {
                pred->val[perm[i]] = i == 0 || rng() % 6 == 0 ? -1 : perm[rng() % static_cast<unsigned>(i)];
                target->val[perm[i]] = static_cast<int>(rng() % 3) - 1;
            }
            if (damaged) {
                for (int k = 0; k < n / 5 + 1; k++) {
                    const int p = static_cast<int>(rng() % static_cast<unsigned>(n));
                    switch (rng() % 4) {
                    case 0: pred->val[p] = p; break;
                    case 1: pred->val[p] = n + 3; break;
                    case 2: pred->val[p] = -2; break;
                    default: pred->val[p] = static_cast<int>(rng() % static_cast<unsigned>(n)); break;
                    }
                }
            }
            const WalkCounts w = walkCounts(pred.get(), target.get());
            EXPECT_EQ(valuesOf(Image(vekNumberOfAscendants(pred.get())).get()), w.ascendants);
            EXPECT_EQ(valuesOf(Image(vekNumberOfDescendants(pred.get())).get()), w.descendants);
            EXPECT_EQ(valuesOf(Image(vekNumberOfDescendantsInTarget(pred.get(), target.get())).get()), w.inTarget);
        }
    }
    // A two-voxel cycle with a tail: 0 -> 1 -> 2 -> 1.
    const Image cyc = imageOf(3, 1, 1, {1, 2, 1});
    EXPECT_EQ(valuesOf(Image(vekNumberOfAscendants(cyc.get())).get()), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(valuesOf(Image(vekNumberOfDescendants(cyc.get())).get()), (std::vector<int>{0, 3, 3}));
}

TEST(ForestCounts, TargetMustShareTheDomain) {
    const Image pred = imageOf(3, 1, 1, {-1, 0, 1});
    const Image target = imageOf(1, 3, 1, {1, 1, 1});
    EXPECT_NE(fatalOf([&] { Image(vekNumberOfDescendantsInTarget(pred.get(), target.get())); }).find(
                  "vekNumberOfDescendantsInTarget"),
              std::string::npos);
}

TEST(ObjectAreaFromPixel, MeasuresTheFourConnectedComponentUnderTheVoxel) {
    // Random labels in 2-D and a volume (whose components stay in the voxel's slice), against a
    // breadth-first search written out; voxels outside the component keep their value in out.
    unsigned seed = 5;
    for (int zs : {1, 3}) {
        std::mt19937 rng(seed++);
        const int xs = 13, ys = 11;
        Image label(vekCreateImage(xs, ys, zs));
        for (int p = 0; p < label->n; p++) label->val[p] = static_cast<int>(rng() % 3);
        for (int p : {0, 17, 60, label->n - 1}) {
            Image out(vekCreateImage(xs, ys, zs));
            vekSetImage(out.get(), -7);
            vekObjectAreaFromPixel(label.get(), p, out.get());
            std::vector<int> expected(static_cast<std::size_t>(label->n), -7), comp;
            std::vector<char> seen(static_cast<std::size_t>(label->n), 0);
            std::deque<int> fifo{p};
            seen[p] = 1;
            while (!fifo.empty()) {
                const int u = fifo.front();
                fifo.pop_front();
                comp.push_back(u);
                const vekVoxel v = vekGetVoxelCoord(label.get(), u);
                for (const auto &[dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const vekVoxel w{v.x + dx, v.y + dy, v.z, 0};
                    if (!vekValidVoxel(label.get(), w)) continue;
                    const int q = vekGetVoxelIndex(label.get(), w);
                    if (!seen[q] && label->val[q] == label->val[p]) {
                        seen[q] = 1;
                        fifo.push_back(q);
                    }
                }
            }
            for (int u : comp) expected[u] = static_cast<int>(comp.size());
            EXPECT_EQ(valuesOf(out.get()), expected) << "zs " << zs << " p " << p;
        }
    }
    const Image label = imageOf(2, 2, 1, {0, 0, 0, 1});
    Image out(vekCreateImage(2, 2, 1));
    vekObjectAreaFromPixel(label.get(), 0, out.get());
    EXPECT_EQ(valuesOf(out.get()), (std::vector<int>{3, 3, 3, 0}));
    EXPECT_EQ(fatalOf([&] { vekObjectAreaFromPixel(label.get(), 4, out.get()); }),
              "vekObjectAreaFromPixel: Invalid element 4: outside [0, 4)");
    Image wrong(vekCreateImage(4, 1, 1));
    EXPECT_NE(fatalOf([&] { vekObjectAreaFromPixel(label.get(), 0, wrong.get()); }), "");
}
