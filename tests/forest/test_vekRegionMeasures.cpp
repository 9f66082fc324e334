// Region measures: component areas under a voxel and counts over predecessor forests.
#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <tuple>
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

namespace {

struct FImageDel {
    void operator()(vekFImage *p) const { vekDestroyFImage(&p); }
};
using FImage = std::unique_ptr<vekFImage, FImageDel>;

// Sum of img over (x0, x1] x (y0, y1] x (z0, z1], in 64 bits.
long long boxSum(const vekImage *img, int x0, int x1, int y0, int y1, int z0, int z1) {
    long long s = 0;
    for (int z = z0 + 1; z <= z1; z++)
        for (int y = y0 + 1; y <= y1; y++)
            for (int x = x0 + 1; x <= x1; x++) s += vekImgVal(img, x, y, z);
    return s;
}

Image randomValues(int xs, int ys, int zs, int maximum, unsigned seed) {
    std::mt19937 rng(seed);
    Image img(vekCreateImage(xs, ys, zs));
    for (int p = 0; p < img->n; p++) img->val[p] = static_cast<int>(rng() % static_cast<unsigned>(maximum + 1));
    return img;
}

} // namespace

TEST(IntegralImage, AllOnesAndSmallBox) {
    Image ones = imageOf(4, 3, 1, std::vector<int>(12, 1));
    ones->dy = 2.0f;
    const FImage I(vekIntegralImage(ones.get()));
    EXPECT_EQ(I->dy, 2.0f);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(vekFImgVal(I.get(), x, y, 0), static_cast<float>((x + 1) * (y + 1)));
    const vekVoxel box[4] = {{0, 0, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}, {2, 2, 0, 0}};
    EXPECT_EQ(vekGetIntegralValueInRegion(I.get(), box, 4), 4.0f);
    const vekVoxel outside[4] = {{0, 0, 0, 0}, {4, 0, 0, 0}, {0, 2, 0, 0}, {4, 2, 0, 0}};
    EXPECT_EQ(vekGetIntegralValueInRegion(I.get(), outside, 4), 0.0f);
    EXPECT_EQ(vekWeightedIntegralValue(I.get(), vekVoxel{2, 1, 0, 0}, 2, 2, 0.5f), 2.0f);
}

TEST(IntegralImage, SumsAndBoxesMatchTheVoxelSums) {
    // Sums below 2^24 are exact in single precision, so the comparisons are exact.
    unsigned seed = 40;
    for (const auto &[xs, ys, zs] : {std::tuple{37, 29, 1}, std::tuple{11, 9, 7}}) {
        SCOPED_TRACE(zs);
        const Image img = randomValues(xs, ys, zs, 255, seed++);
        const FImage I(vekIntegralImage(img.get()));
        for (int z = 0; z < zs; z++)
            for (int y = 0; y < ys; y++)
                for (int x = 0; x < xs; x++)
                    ASSERT_EQ(vekFImgVal(I.get(), x, y, z), static_cast<float>(boxSum(img.get(), -1, x, -1, y, -1, z)));
        std::mt19937 rng(seed++);
        for (int k = 0; k < 200; k++) {
            int c[6];
            const int size[3] = {xs, ys, zs};
            for (int a = 0; a < 3; a++) {
                c[2 * a] = static_cast<int>(rng() % static_cast<unsigned>(size[a]));
                c[2 * a + 1] = c[2 * a] + static_cast<int>(rng() % static_cast<unsigned>(size[a] - c[2 * a]));
            }
            const bool planar = zs == 1;
            if (planar) c[4] = c[5] = 0;
            vekVoxel pts[8];
            for (int j = 0; j < 2; j++) {
                const int z = planar ? 0 : c[4 + j];
                pts[4 * j + 0] = {c[0], c[2], z, 0};
                pts[4 * j + 1] = {c[1], c[2], z, 0};
                pts[4 * j + 2] = {c[0], c[3], z, 0};
                pts[4 * j + 3] = {c[1], c[3], z, 0};
            }
            ASSERT_EQ(vekGetIntegralValueInRegion(I.get(), pts, planar ? 4 : 8),
                      static_cast<float>(boxSum(img.get(), c[0], c[1], c[2], c[3], planar ? -1 : c[4], planar ? 0 : c[5])));
        }
    }
}

TEST(IntegralImage, BoxesAroundEveryVoxel) {
    // Widths 1 round their half to 1: the 2x2 box of the voxel and its +x, +y neighbours, 0 where
    // a corner leaves the image. Then displaced boxes of odd and even widths, 2-D and 3-D.
    const Image img = randomValues(9, 7, 1, 100, 3);
    const FImage I(vekIntegralImage(img.get()));
    const FImage unit(vekCumValueInRegion(I.get(), 0, 0, 0, 1, 1, 1));
    for (int y = 0; y < 7; y++) {
        for (int x = 0; x < 9; x++) {
            const float want = x == 0 || y == 0 || x == 8 || y == 6 ? 0.0f : static_cast<float>(boxSum(img.get(), x - 1, x + 1, y - 1, y + 1, -1, 0));
            EXPECT_EQ(vekFImgVal(unit.get(), x, y, 0), want);
        }
    }
    struct Case {
        int xs, ys, zs, Dx, Dy, Dz, Wx, Wy, Wz;
    };
    for (const Case &c : {Case{40, 36, 1, 2, -1, 0, 5, 4, 0}, Case{12, 10, 8, -1, 0, 1, 3, 2, 3}, Case{300, 200, 1, 0, 3, 9, 7, 7, 7}}) {
        const Image v = randomValues(c.xs, c.ys, c.zs, 255, 7);
        const FImage J(vekIntegralImage(v.get()));
        const FImage out(vekCumValueInRegion(J.get(), c.Dx, c.Dy, c.Dz, c.Wx, c.Wy, c.Wz));
        const int hx = static_cast<int>(std::round(c.Wx / 2.0)), hy = static_cast<int>(std::round(c.Wy / 2.0)),
                  hz = static_cast<int>(std::round(c.Wz / 2.0));
        for (int p = 0; p < v->n; p++) {
            const vekVoxel u = vekGetVoxelCoord(v.get(), p);
            const int cx = u.x + c.Dx, cy = u.y + c.Dy;
            const int z0 = c.zs == 1 ? 0 : u.z + c.Dz - hz, z1 = c.zs == 1 ? 0 : u.z + c.Dz + hz;
            const bool inside = cx - hx >= 0 && cx + hx < c.xs && cy - hy >= 0 && cy + hy < c.ys && z0 >= 0 && z1 < c.zs;
            const float want = inside ? static_cast<float>(boxSum(v.get(), cx - hx, cx + hx, cy - hy, cy + hy, c.zs == 1 ? -1 : z0, c.zs == 1 ? 0 : z1)) : 0.0f;
            ASSERT_EQ(out->val[p], want) << p;
        }
        EXPECT_EQ(out->dx, 1.0f);
    }
}

TEST(IntegralImage, PointCountsFollowTheDimension) {
    const FImage plane(vekIntegralImage(imageOf(3, 3, 1, std::vector<int>(9, 1)).get()));
    const FImage volume(vekIntegralImage(Image(vekCreateImage(3, 3, 3)).get()));
    const vekVoxel pts[8] = {};
    EXPECT_EQ(fatalOf([&] { vekGetIntegralValueInRegion(plane.get(), pts, 8); }),
              "vekGetIntegralValueInRegion: 2D Image requires 4 points");
    EXPECT_EQ(fatalOf([&] { vekGetIntegralValueInRegion(volume.get(), pts, 4); }),
              "vekGetIntegralValueInRegion: 3D Image requires 8 points");
    EXPECT_EQ(fatalOf([&] { vekWeightedIntegralValue(volume.get(), vekVoxel{1, 1, 1, 0}, 2, 2, 1.0f); }),
              "vekGetIntegralValueInRegion: 3D Image requires 8 points");
}

TEST(IntegralImageDeathTest, WrongPointCountEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FImage plane(vekIntegralImage(imageOf(3, 3, 1, std::vector<int>(9, 1)).get()));
    const vekVoxel pts[3] = {};
    EXPECT_EXIT(vekGetIntegralValueInRegion(plane.get(), pts, 3), testing::ExitedWithCode(255),
                "2D Image requires 4 points");
}
