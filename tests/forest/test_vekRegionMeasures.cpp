// Region measures: component areas under a voxel and counts over predecessor forests.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "forest_helpers.hpp"
#include "vekLabelImage.h"
#include "vekMImage.h"
#include "vekRegionMeasures.h"
#include "vek_test.hpp"

namespace region_measures {

using namespace vek::test;

namespace {

// The walks written out: follow pred until it is negative, out of range, a self-loop, or repeats a
// voxel already on the walk.
struct WalkCounts {
    // Each vector holds one entry per voxel. A voxel on a cycle counts itself in descendants, and
    // in inTarget when its own target value is positive, because its walk comes back to it.
    std::vector<int> ascendants, descendants, inTarget;
};

// Serves as the slow reference for the library's counts. Every voxel is walked twice, once for its
// own length and once to credit the voxels it passes, so the cost grows with voxels times depth
// and suits only small maps such as the 500 voxels used here.
WalkCounts walkCounts(const vekImage *pred, const vekImage *target) {
    const int n = pred->n;
    WalkCounts w{std::vector<int>(n, 0), std::vector<int>(n, 0), std::vector<int>(n, 0)};
    // Folds the three ways a walk can end (negative, too large, self-loop) into -1, so the loops
    // below need a single test and do not index pred outside 0..n-1.
    auto step = [&](int x) {
        const int v = pred->val[x];
        return v < 0 || v >= n || v == x ? -1 : v;
    };
    for (int p = 0; p < n; p++) {
        // The start is already in the set, so a walk that returns to p itself is found to be
        // endless, not just one that falls into a cycle further on.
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
        // A walk that runs into a cycle has no length of its own, so it counts as n - 1, the
        // longest walk a forest of n voxels can hold. With three voxels and 0 -> 1 -> 2 -> 1, all
        // three get 2.
        w.ascendants[p] = endless ? n - 1 : steps;
        // Unlike seen above, this set starts empty. On a cycle the walk therefore reaches p once
        // more and credits it as its own descendant before the repeated insert stops the loop.
        std::set<int> chain;
        for (int x = step(p); x >= 0 && chain.insert(x).second; x = step(x)) {
            w.descendants[x]++;
            // The label tested is that of the walk's start p, while the credit goes to the voxel x
            // it passes. Target values of 0 and below do not count.
            if (target->val[p] > 0) w.inTarget[x]++;
        }
    }
    return w;
}

} // namespace

TEST(ForestCounts, ChainOfThree) {
    // c -> b -> a, a the root.
    Image pred = ownedImageOf(3, 1, 1, {-1, 0, 1});
    // An unusual voxel size, so that the check on asc->dz shows it was copied from the input and
    // is not a default.
    pred->dz = 4.0f;
    const Image asc(vekNumberOfAscendants(pred.get()));
    EXPECT_EQ(valuesOf(asc.get()), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(asc->dz, 4.0f);
    EXPECT_EQ(valuesOf(Image(vekNumberOfDescendants(pred.get())).get()), (std::vector<int>{2, 1, 0}));
    // Only voxel 2, the end of the chain, is in the target. It lies below voxels 1 and 0, which
    // get 1 each, and it does not count for itself.
    const Image target = ownedImageOf(3, 1, 1, {0, 0, 1});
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
            // The predecessor of perm[i] is drawn from perm[0..i-1], so no cycle can arise before
            // the damage is done. The test i == 0 must come first: it makes the first voxel a root
            // and keeps the modulus by i away from zero. About one in six of the others becomes a
            // root too.
            for (int i = 0; i < n; i++) {
                pred->val[perm[i]] = i == 0 || rng() % 6 == 0 ? -1 : perm[rng() % static_cast<unsigned>(i)];
                // Gives -1, 0 or 1, so both a negative and a zero target have to be left out of
                // the counts.
                target->val[perm[i]] = static_cast<int>(rng() % 3) - 1;
            }
            if (damaged) {
                // At least one entry is overwritten, even for n = 1. The same voxel may be drawn
                // more than once, in which case the last change stands.
                for (int k = 0; k < n / 5 + 1; k++) {
                    const int p = static_cast<int>(rng() % static_cast<unsigned>(n));
                    switch (rng() % 4) {
                    case 0: pred->val[p] = p; break;
                    case 1: pred->val[p] = n + 3; break;
                    case 2: pred->val[p] = -2; break;
                    // Any voxel may be drawn, including one that hangs below p, and that closes a
                    // cycle with the rest of the forest attached to it.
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
    const Image cyc = ownedImageOf(3, 1, 1, {1, 2, 1});
    // Every walk ends in the cycle, so all three voxels get n - 1 = 2, including voxel 0, which is
    // only the tail.
    EXPECT_EQ(valuesOf(Image(vekNumberOfAscendants(cyc.get())).get()), (std::vector<int>{2, 2, 2}));
    // Voxels 1 and 2 are each reached from 0, from the other one and from themselves, which makes
    // 3. Nothing leads to voxel 0.
    EXPECT_EQ(valuesOf(Image(vekNumberOfDescendants(cyc.get())).get()), (std::vector<int>{0, 3, 3}));
}

TEST(ForestCounts, TargetMustShareTheDomain) {
    const Image pred = ownedImageOf(3, 1, 1, {-1, 0, 1});
    // Has the same three voxels as pred but stands as a column instead of a row, so comparing only
    // the number of voxels would let it through.
    const Image target = ownedImageOf(1, 3, 1, {1, 1, 1});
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
        // The last index falls in the top slice when there are three, so a start outside slice 0
        // is covered as well.
        for (int p : {0, 17, 60, label->n - 1}) {
            Image out(vekCreateImage(xs, ys, zs));
            // -7 can be neither a label (0..2) nor an area, so any write outside the component
            // shows up in the comparison.
            vekSetImage(out.get(), -7);
            vekObjectAreaFromPixel(label.get(), p, out.get());
            std::vector<int> expected(static_cast<std::size_t>(label->n), -7), comp;
            std::vector<char> seen(static_cast<std::size_t>(label->n), 0);
            std::deque<int> fifo{p};
            // Voxels are marked when they are queued, not when they are taken out. Each one enters
            // comp once, and comp.size() is the area.
            seen[p] = 1;
            while (!fifo.empty()) {
                const int u = fifo.front();
                fifo.pop_front();
                comp.push_back(u);
                const vekVoxel v = vekGetVoxelCoord(label.get(), u);
                // Only x and y change, and w keeps the slice of v, which is what holds the
                // component to one slice of a volume.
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
            // The area is known only once the search has ended, so the component is filled in a
            // second pass over the collected voxels.
            for (int u : comp) expected[u] = static_cast<int>(comp.size());
            EXPECT_EQ(valuesOf(out.get()), expected) << "zs " << zs << " p " << p;
        }
    }
    // Label 0 is measured like any other value: the three zeros hang together through voxel 0 and
    // get 3. Voxel 3 expects the 0 that the new image held before the call.
    const Image label = ownedImageOf(2, 2, 1, {0, 0, 0, 1});
    Image out(vekCreateImage(2, 2, 1));
    vekObjectAreaFromPixel(label.get(), 0, out.get());
    EXPECT_EQ(valuesOf(out.get()), (std::vector<int>{3, 3, 3, 0}));
    // The image has four voxels, so 4 is the first index past the end.
    EXPECT_EQ(fatalOf([&] { vekObjectAreaFromPixel(label.get(), 4, out.get()); }),
              "vekObjectAreaFromPixel: Invalid element 4: outside [0, 4)");
    // Four voxels again, but in one row instead of 2x2: the shapes must agree, not just the sizes.
    Image wrong(vekCreateImage(4, 1, 1));
    EXPECT_NE(fatalOf([&] { vekObjectAreaFromPixel(label.get(), 0, wrong.get()); }), "");
}

namespace {

// The destroy function takes the address of a pointer, so it is given the address of the deleter's
// own copy p.
struct FImageDel {
    void operator()(vekFImage *p) const { vekDestroyFImage(&p); }
};
using FImage = std::unique_ptr<vekFImage, FImageDel>;

// Sum of img over (x0, x1] x (y0, y1] x (z0, z1], in 64 bits.
long long boxSum(const vekImage *img, int x0, int x1, int y0, int y1, int z0, int z1) {
    long long s = 0;
    // Lower bounds are excluded, hence the + 1. Passing -1 starts the sum at coordinate 0, and
    // equal bounds give an empty box with sum 0.
    for (int z = z0 + 1; z <= z1; z++)
        for (int y = y0 + 1; y <= y1; y++)
            for (int x = x0 + 1; x <= x1; x++) s += vekImgVal(img, x, y, z);
    return s;
}

// Values run from 0 to maximum inclusive, and the same seed gives the same image again.
Image randomValues(int xs, int ys, int zs, int maximum, unsigned seed) {
    std::mt19937 rng(seed);
    Image img(vekCreateImage(xs, ys, zs));
    for (int p = 0; p < img->n; p++) img->val[p] = static_cast<int>(rng() % static_cast<unsigned>(maximum + 1));
    return img;
}

} // namespace

TEST(IntegralImage, AllOnesAndSmallBox) {
    Image ones = ownedImageOf(4, 3, 1, std::vector<int>(12, 1));
    ones->dy = 2.0f;
    const FImage I(vekIntegralImage(ones.get()));
    EXPECT_EQ(I->dy, 2.0f);
    // With all ones, the value at (x, y) is the number of voxels in the rectangle from the origin
    // to (x, y), both ends included: 1 at the origin and 12 at (3, 2).
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(vekFImgVal(I.get(), x, y, 0), static_cast<float>((x + 1) * (y + 1)));
    // Corners come with x changing fastest: (x0,y0), (x1,y0), (x0,y1), (x1,y1). The lower ones lie
    // outside the box, so 0..2 covers 2x2 voxels: 9 - 3 - 3 + 1 = 4.
    const vekVoxel box[4] = {{0, 0, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}, {2, 2, 0, 0}};
    EXPECT_EQ(vekGetIntegralValueInRegion(I.get(), box, 4), 4.0f);
    // x = 4 is one past the last column. The expected result is 0 for the whole box, not the sum
    // of the part that lies inside.
    const vekVoxel outside[4] = {{0, 0, 0, 0}, {4, 0, 0, 0}, {0, 2, 0, 0}, {4, 2, 0, 0}};
    EXPECT_EQ(vekGetIntegralValueInRegion(I.get(), outside, 4), 0.0f);
    // Half widths of 1 around (2, 1) give corners at x = 1 and 3, y = 0 and 2. The box sum is 12 -
    // 6 - 4 + 2 = 4, and the weight halves it to 2.
    EXPECT_EQ(vekWeightedIntegralValue(I.get(), vekVoxel{2, 1, 0, 0}, 2, 2, 0.5f), 2.0f);
}

TEST(IntegralImage, SumsAndBoxesMatchTheVoxelSums) {
    // Sums below 2^24 are exact in single precision, so the comparisons are exact.
    unsigned seed = 40;
    // The largest possible sum is 37 * 29 * 255 = 273,615, well under the limit.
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
            // For each axis, c holds the lower and then the upper bound. The upper one is drawn
            // from the lower one onwards and stays inside the image. Both may be equal, which
            // gives an empty box with sum 0. The modulus is at least 1, since the lower bound is
            // below the size.
            for (int a = 0; a < 3; a++) {
                c[2 * a] = static_cast<int>(rng() % static_cast<unsigned>(size[a]));
                c[2 * a + 1] = c[2 * a] + static_cast<int>(rng() % static_cast<unsigned>(size[a] - c[2 * a]));
            }
            const bool planar = zs == 1;
            if (planar) c[4] = c[5] = 0;
            vekVoxel pts[8];
            // The corners of the lower slice come first, then those of the upper one, each group
            // of four in the same order as in the plane. A planar image uses only the first group.
            for (int j = 0; j < 2; j++) {
                const int z = planar ? 0 : c[4 + j];
                pts[4 * j + 0] = {c[0], c[2], z, 0};
                pts[4 * j + 1] = {c[1], c[2], z, 0};
                pts[4 * j + 2] = {c[0], c[3], z, 0};
                pts[4 * j + 3] = {c[1], c[3], z, 0};
            }
            // In a volume the lower slice is excluded like the lower row and column. A plane has
            // only slice 0, so its range is written as (-1, 0], since (0, 0] would be empty.
            ASSERT_EQ(vekGetIntegralValueInRegion(I.get(), pts, planar ? 4 : 8),
                      static_cast<float>(boxSum(img.get(), c[0], c[1], c[2], c[3], planar ? -1 : c[4], planar ? 0 : c[5])));
        }
    }
}

TEST(IntegralImage, WideValuesAreTheExactSumsRoundedOnce) {
    // Values over the whole int range: every voxel holds its exact sum, rounded once to float, in
    // planes and volumes (each slice adds the sums of the slices before it), at any thread count.
    std::mt19937 rng(112);
    std::uniform_int_distribution<int> u(INT_MIN, INT_MAX);
    // The single column and the single row leave no voxel with both a left and an upper neighbour.
    for (const auto &[xs, ys, zs] : {std::tuple{131, 67, 1}, std::tuple{1, 40, 1}, std::tuple{40, 1, 1},
                                     std::tuple{23, 17, 9}}) {
        SCOPED_TRACE(testing::Message() << xs << "x" << ys << "x" << zs);
        Image img(vekCreateImage(xs, ys, zs));
        for (int p = 0; p < img->n; p++) img->val[p] = u(rng);
        std::vector<long long> exact(static_cast<std::size_t>(img->n));
        // Coordinates before the image count as 0, so the recurrence below needs no special cases
        // for the first row, column or slice.
        const auto at = [&](int x, int y, int z) -> long long {
            if (x < 0 || y < 0 || z < 0) return 0;
            return exact[static_cast<std::size_t>(x + xs * (y + ys * z))];
        };
        // Inclusion and exclusion over the seven earlier corners of each voxel. The loops must
        // ascend, because each sum reads entries already filled in. With at most 8,777 voxels, the
        // totals stay below about 2e13 and fit easily in long long.
        for (int z = 0; z < zs; z++)
            for (int y = 0; y < ys; y++)
                for (int x = 0; x < xs; x++)
                    exact[static_cast<std::size_t>(x + xs * (y + ys * z))] =
                        vekImgVal(img.get(), x, y, z) + at(x - 1, y, z) + at(x, y - 1, z) + at(x, y, z - 1) -
                        at(x - 1, y - 1, z) - at(x - 1, y, z - 1) - at(x, y - 1, z - 1) + at(x - 1, y - 1, z - 1);
        // The thread count set below would carry over to later tests, so the old value is kept and
        // put back after the loop.
        const int before = omp_get_max_threads();
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            const FImage I(vekIntegralImage(img.get()));
            // The exact sum is converted to float in a single step. A result built up from sums
            // already rounded to float could differ in its last bit, and this equality would
            // expose it.
            for (int p = 0; p < img->n; p++) ASSERT_EQ(I->val[p], static_cast<float>(exact[static_cast<std::size_t>(p)])) << p;
        }
        omp_set_num_threads(before);
    }
}

TEST(IntegralImage, RowsOfEveryWidthAroundTheGroupsOfEight) {
    // The running sum of a row is formed eight voxels at a time: widths just below, at and past
    // multiples of eight, rows of the largest and smallest values (every carry between groups at
    // its extreme) and random ones, planes and volumes, against sums in long long taken axis by
    // axis, at 1 and 4 threads. The last image is large enough to be cut into bands of rows.
    struct Case {
        int xs, ys, zs, fill; // fill 0: random values
    };
    std::vector<Case> cases;
    for (int xs : {7, 8, 9, 15, 16, 17, 63, 64, 65})
        for (int zs : {1, 3})
            for (int fill : {INT_MAX, INT_MIN, 0}) cases.push_back({xs, 5, zs, fill});
    // 2053 is 256 groups of eight plus 5, so the rows of the big image also end in an incomplete
    // group. Its 8.4 million voxels keep the sums below 2e16, within long long.
    cases.push_back({2053, 4099, 1, 0});
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> u(INT_MIN, INT_MAX);
    const int before = omp_get_max_threads();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << ", fill " << c.fill);
        Image img(vekCreateImage(c.xs, c.ys, c.zs));
        // Neither INT_MAX nor INT_MIN is 0, which leaves 0 free to mean random values.
        for (int p = 0; p < img->n; p++) img->val[p] = c.fill != 0 ? c.fill : u(rng);
        std::vector<long long> exact(img->val, img->val + img->n);
        const std::size_t row = static_cast<std::size_t>(c.xs), plane = row * static_cast<std::size_t>(c.ys);
        // First of three passes, along x. The first voxel of each row is skipped so that no sum
        // runs over from the row before. Going upwards, exact[p - 1] is already a running sum.
        for (std::size_t p = 0; p < exact.size(); p++) {
            if (p % row != 0) exact[p] += exact[p - 1];
        }
        // Second pass, along y, over the row sums. The first row of each plane has p % plane < row
        // and is skipped, since the row before it belongs to another slice. With ones in a 3x2
        // plane, 1 2 3 / 1 2 3 becomes 1 2 3 / 2 4 6.
        for (std::size_t p = 0; p < exact.size(); p++) {
            if (p % plane >= row) exact[p] += exact[p - row];
        }
        // Third pass, along z. The slice before already holds the total of all earlier slices, so
        // a single addition is enough. A plane has no second slice, and the loop does not run.
        for (std::size_t p = plane; p < exact.size(); p++) exact[p] += exact[p - plane];
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            const FImage I(vekIntegralImage(img.get()));
            for (int p = 0; p < img->n; p++)
                ASSERT_EQ(I->val[p], static_cast<float>(exact[static_cast<std::size_t>(p)]))
                    << p << ", " << threads << " threads";
        }
    }
    omp_set_num_threads(before);
}

TEST(IntegralImage, BoxesAroundEveryVoxel) {
    // Widths 1 round their half to 1: the 2x2 box of the voxel and its +x, +y neighbours, 0 where
    // a corner leaves the image. Then displaced boxes of odd and even widths, 2-D and 3-D.
    const Image img = randomValues(9, 7, 1, 100, 3);
    const FImage I(vekIntegralImage(img.get()));
    // round(0.5) is 1, so the box spans (x-1, x+1] by (y-1, y+1]. The lower corner has to exist
    // although it is not summed, which leaves values only in columns 1..7 and rows 1..5.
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
    // The last case gives a plane a z displacement of 9 and a z width of 7, both of which must be
    // ignored. Its largest possible sum, 300 * 200 * 255 = 15,300,000, is still under 2^24, so
    // floats compare exactly.
    for (const Case &c : {Case{40, 36, 1, 2, -1, 0, 5, 4, 0}, Case{12, 10, 8, -1, 0, 1, 3, 2, 3}, Case{300, 200, 1, 0, 3, 9, 7, 7, 7}}) {
        const Image v = randomValues(c.xs, c.ys, c.zs, 255, 7);
        const FImage J(vekIntegralImage(v.get()));
        const FImage out(vekCumValueInRegion(J.get(), c.Dx, c.Dy, c.Dz, c.Wx, c.Wy, c.Wz));
        // std::round takes halves away from zero: width 5 gives a half width of 3 and a box six
        // voxels wide, while width 4 gives 2 and a box four wide.
        const int hx = static_cast<int>(std::round(c.Wx / 2.0)), hy = static_cast<int>(std::round(c.Wy / 2.0)),
                  hz = static_cast<int>(std::round(c.Wz / 2.0));
        for (int p = 0; p < v->n; p++) {
            const vekVoxel u = vekGetVoxelCoord(v.get(), p);
            const int cx = u.x + c.Dx, cy = u.y + c.Dy;
            const int z0 = c.zs == 1 ? 0 : u.z + c.Dz - hz, z1 = c.zs == 1 ? 0 : u.z + c.Dz + hz;
            // All corners must lie in the image, including the excluded lower ones, so a box whose
            // summed voxels start at coordinate 0 still gives 0. For a plane z0 and z1 are both 0
            // and pass.
            const bool inside = cx - hx >= 0 && cx + hx < c.xs && cy - hy >= 0 && cy + hy < c.ys && z0 >= 0 && z1 < c.zs;
            const float want = inside ? static_cast<float>(boxSum(v.get(), cx - hx, cx + hx, cy - hy, cy + hy, c.zs == 1 ? -1 : z0, c.zs == 1 ? 0 : z1)) : 0.0f;
            ASSERT_EQ(out->val[p], want) << p;
        }
        EXPECT_EQ(out->dx, 1.0f);
    }
}

TEST(IntegralImage, PointCountsFollowTheDimension) {
    const FImage plane(vekIntegralImage(ownedImageOf(3, 3, 1, std::vector<int>(9, 1)).get()));
    const FImage volume(vekIntegralImage(Image(vekCreateImage(3, 3, 3)).get()));
    // All corners are the origin, which is valid in both images, so it is the number of points
    // that gets rejected.
    const vekVoxel pts[8] = {};
    EXPECT_EQ(fatalOf([&] { vekGetIntegralValueInRegion(plane.get(), pts, 8); }),
              "vekGetIntegralValueInRegion: 2D Image requires 4 points");
    EXPECT_EQ(fatalOf([&] { vekGetIntegralValueInRegion(volume.get(), pts, 4); }),
              "vekGetIntegralValueInRegion: 3D Image requires 8 points");
    // The message names vekGetIntegralValueInRegion: the weighted function passes four corners on
    // to it, and a volume needs eight.
    EXPECT_EQ(fatalOf([&] { vekWeightedIntegralValue(volume.get(), vekVoxel{1, 1, 1, 0}, 2, 2, 1.0f); }),
              "vekGetIntegralValueInRegion: 3D Image requires 8 points");
}

TEST(IntegralImageDeathTest, WrongPointCountEndsTheProcess) {
    // This style runs the test binary anew for the child process instead of going on from a plain
    // fork, which matters in a program whose earlier tests have started OpenMP threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FImage plane(vekIntegralImage(ownedImageOf(3, 3, 1, std::vector<int>(9, 1)).get()));
    const vekVoxel pts[3] = {};
    // Here the error is left to take its normal course: the process must end with status 255 and
    // the text must appear on its standard error.
    EXPECT_EXIT(vekGetIntegralValueInRegion(plane.get(), pts, 3), testing::ExitedWithCode(255),
                "2D Image requires 4 points");
}

namespace {

// Components of voxels of one same value (the background too) under the 8- or 26-neighbourhood,
// by breadth-first search: a component number per voxel and the sizes.
std::vector<int> sameValueComponents(const vekImage *img, std::vector<int> &sizes) {
    const int n = img->n;
    std::vector<int> comp(static_cast<std::size_t>(n), -1);
    sizes.clear();
    // A plane gets no z offsets, which leaves the 8 neighbours. A volume gets all 26.
    const int zr = img->zsize > 1 ? 1 : 0;
    for (int s = 0; s < n; s++) {
        if (comp[s] >= 0) continue;
        // The number of a component is its position in sizes. This holds because its size is
        // pushed once the search is over and before the next component starts.
        const int id = static_cast<int>(sizes.size());
        std::deque<int> fifo{s};
        comp[s] = id;
        int size = 0;
        while (!fifo.empty()) {
            const int p = fifo.front();
            fifo.pop_front();
            size++;
            const vekVoxel u = vekGetVoxelCoord(img, p);
            for (int dz = -zr; dz <= zr; dz++)
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        const vekVoxel v{u.x + dx, u.y + dy, u.z + dz, 0};
                        if (!vekValidVoxel(img, v)) continue;
                        const int q = vekGetVoxelIndex(img, v);
                        // The offsets include (0, 0, 0), but p already has its number and so is
                        // not queued again. Comparing with p is as good as comparing with the
                        // start s, since the whole component shares one value.
                        if (comp[q] < 0 && img->val[q] == img->val[p]) {
                            comp[q] = id;
                            fifo.push_back(q);
                        }
                    }
        }
        sizes.push_back(size);
    }
    return comp;
}

Image randomLabels(int xs, int ys, int zs, int values, int percentZero, unsigned seed) {
    std::mt19937 rng(seed);
    Image img(vekCreateImage(xs, ys, zs));
    for (int p = 0; p < img->n; p++) {
        // About percentZero voxels in a hundred are 0, and the rest take a value from 1 to values.
        img->val[p] = static_cast<int>(rng() % 100) < percentZero ? 0 : 1 + static_cast<int>(rng() % static_cast<unsigned>(values));
    }
    return img;
}

} // namespace

TEST(ComponentMeasures, ComponentSizesCountEveryComponentAndTheBackground) {
    std::vector<int> v(100, 0);
    // The five voxels form one component: (1,1), (2,1), (1,2), (2,2) and (3,2). The other 95 are
    // background.
    for (int p : {11, 12, 21, 22, 23}) v[p] = 1;
    EXPECT_EQ(valuesOf(Image(vekComponentSizes(ownedImageOf(10, 10, 1, v).get())).get()),
              [&] {
                  std::vector<int> e(100, 95);
                  for (int p : {11, 12, 21, 22, 23}) e[p] = 5;
                  return e;
              }());
    unsigned seed = 60;
    for (const auto &[xs, ys, zs, values] : {std::tuple{31, 23, 1, 1}, std::tuple{31, 23, 1, 3}, std::tuple{9, 8, 7, 2}}) {
        Image img = randomLabels(xs, ys, zs, values, 55, seed++);
        img->dz = 2.5f;
        std::vector<int> sizes;
        const std::vector<int> comp = sameValueComponents(img.get(), sizes);
        // The background is one count whatever its connectivity.
        int background = 0;
        for (int p = 0; p < img->n; p++) background += img->val[p] == 0;
        std::vector<int> expected(static_cast<std::size_t>(img->n));
        // sameValueComponents splits the background where labels cut it apart, so zero voxels take
        // the overall count instead of the size of their own piece.
        for (int p = 0; p < img->n; p++) expected[p] = img->val[p] == 0 ? background : sizes[comp[p]];
        const Image out(vekComponentSizes(img.get()));
        EXPECT_EQ(valuesOf(out.get()), expected) << xs << "x" << ys << "x" << zs;
        EXPECT_EQ(out->dz, 2.5f);
    }
}

TEST(ComponentMeasures, BorderSizesCountBorderComponents) {
    // Border voxels: non-zero voxels with a 4- (6-) neighbour of another value or outside; their
    // components: border voxels of one value, 8- (26-) connected.
    unsigned seed = 70;
    for (const auto &[xs, ys, zs] : {std::tuple{25, 19, 1}, std::tuple{9, 8, 6}}) {
        Image img = randomLabels(xs, ys, zs, 2, 40, seed++);
        img->dx = 3.0f;
        const Adj A1 = adjacency(zs == 1);
        Image border(vekCreateImage(xs, ys, zs));
        for (int p = 0; p < img->n; p++) {
            if (img->val[p] == 0) continue;
            const vekVoxel u = vekGetVoxelCoord(img.get(), p);
            bool isBorder = false;
            for (int i = 1; i < A1->n; i++) {
                const vekVoxel v{u.x + A1->dx[i], u.y + A1->dy[i], u.z + A1->dz[i], 0};
                // The validity test has to come before the read, because v may lie outside the
                // image. Being outside is enough to make the voxel a border voxel.
                isBorder = isBorder || !vekValidVoxel(img.get(), v) || vekImgVoxelVal(img.get(), v) != img->val[p];
            }
            // Border voxels keep their label, so the borders of two touching regions with
            // different labels remain separate components.
            border->val[p] = isBorder ? img->val[p] : 0;
        }
        std::vector<int> sizes;
        const std::vector<int> comp = sameValueComponents(border.get(), sizes);
        std::vector<int> expected(static_cast<std::size_t>(img->n), 0);
        // The zero voxels of border, background and interior alike, were given components as well.
        // They are left out here and keep 0.
        for (int p = 0; p < img->n; p++) {
            if (border->val[p] != 0) expected[p] = sizes[comp[p]];
        }
        const Image out(vekBorderSize(img.get()));
        EXPECT_EQ(valuesOf(out.get()), expected);
        // The input had dx = 3, so the result is expected to have unit voxel size and not the
        // input's, unlike vekComponentSizes above.
        EXPECT_EQ(out->dx, 1.0f);
    }
}

TEST(ComponentMeasures, GeometricCentersAreTruncatedMeans) {
    // A 3x3 square around (3, 2), an L whose mean (5.25, 6.75) truncates to (5, 6), and a pair of
    // diagonal voxels that is one 8-connected component with mean (8.5, 0.5) -> (8, 0).
    Image img(vekCreateImage(10, 9, 1));
    for (int y = 1; y <= 3; y++)
        for (int x = 2; x <= 4; x++) vekImgVal(img.get(), x, y, 0) = 1;
    // The coordinates sum to 21 and 26 over four voxels, so the means are 5.25 and 6.5. Truncation
    // gives (5, 6), whereas rounding the half up would give row 7. The voxel (6, 8) is joined to
    // the others only by a diagonal.
    for (const auto &[x, y] : {std::pair{5, 5}, {5, 6}, {5, 7}, {6, 8}}) vekImgVal(img.get(), x, y, 0) = 2;
    // This pair has the same label as the square but does not touch it, so it must get a centre of
    // its own: centres belong to components, not to labels.
    vekImgVal(img.get(), 8, 0, 0) = 1;
    vekImgVal(img.get(), 9, 1, 0) = 1;
    img->dy = 2.0f;
    const Image out(vekMarkGeometricCenters(img.get()));
    std::vector<int> expected(static_cast<std::size_t>(img->n), 0);
    for (const auto &[x, y] : {std::pair{3, 2}, {5, 6}, {8, 0}}) expected[x + 10 * y] = 255;
    EXPECT_EQ(valuesOf(out.get()), expected);
    EXPECT_EQ(out->dy, 1.0f);
    // In a volume, a 2x2x2 cube at (1..2, 3..4, 5..6) has its truncated mean at (1, 3, 5).
    Image vol(vekCreateImage(4, 6, 8));
    // The means are 1.5, 3.5 and 5.5, so truncation shows on all three axes.
    for (int z = 5; z <= 6; z++)
        for (int y = 3; y <= 4; y++)
            for (int x = 1; x <= 2; x++) vekImgVal(vol.get(), x, y, z) = 7;
    const Image c(vekMarkGeometricCenters(vol.get()));
    EXPECT_EQ(vekImgVal(c.get(), 1, 3, 5), 255);
    EXPECT_EQ(vekNumberOfElements(c.get()), 1);
}

namespace {


// The region of interest written out: rows and columns from the truncated corner while within the
// radius, pixels inside mimg taken in turn until the result is full.
std::vector<std::vector<float>> roiModel(const vekMImage *mimg, const std::vector<vekVoxel> &centres, float radius) {
    // The side is truncated: radius 2 gives 5, 2.4 gives 5.8 and so also 5, and 3.7 gives 8.4 and
    // so 8.
    const int side = static_cast<int>(2.0f * radius + 1.0f);
    std::vector<std::vector<float>> out(mimg->m, std::vector<float>(static_cast<std::size_t>(side * side), 0.0f));
    // Centre k reads band k of mimg and fills band k of the result. Bands without a centre stay 0.
    for (std::size_t k = 0; k < centres.size(); k++) {
        const vekVoxel c = centres[k];
        // Values are packed in the order visited, not placed by position. Pixels outside the image
        // use no slot, so near a border later values move forward: with radius 2 around (1, 1), 16
        // pixels fill the first 16 of 25 slots and the rest stay 0.
        std::size_t next = 0;
        for (int y = static_cast<int>(c.y - radius); y <= c.y + radius; y++) {
            for (int x = static_cast<int>(c.x - radius); x <= c.x + radius; x++) {
                // The window can be larger than the result. With radius 2.4 around (6, 7) it
                // covers columns 3..8 and rows 4..9, 36 pixels for 25 slots, and the surplus is
                // dropped.
                if (x < 0 || y < 0 || x >= mimg->xsize || y >= mimg->ysize || next >= out[k].size()) continue;
                const float d = std::sqrt(static_cast<float>((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y)));
                // A pixel beyond the radius still takes a slot, as 0, which is what keeps the
                // disc's shape when the window lies wholly inside the image.
                out[k][next++] = d <= radius ? mimg->val[x + mimg->xsize * y][k] : 0.0f;
            }
        }
    }
    return out;
}

} // namespace

TEST(RegionOfInterest, DiscsAroundTheLikeliestPlaceOfEachClass) {
    // Three bands of values; two probability bands: the first peaks on a 3x3 blob around (6, 7) and
    // on a smaller blob elsewhere, the second on a blob around (1, 1) by the border.
    MImage mimg(vekCreateMImage(20, 18, 1, 3));
    // The 360 pixels give values below 1000 within a band, so each value is unique to its pixel
    // and band, and none is 0. A zero in the result can then only come from outside the disc or
    // from an unfilled slot.
    for (unsigned long p = 0; p < mimg->n; p++)
        for (unsigned long k = 0; k < 3; k++) mimg->val[p][k] = static_cast<float>(1000 * k + p + 1);
    MImage prob(vekCreateMImage(20, 18, 1, 2));
    for (unsigned long p = 0; p < prob->n; p++) prob->val[p][0] = prob->val[p][1] = 0.25f;
    for (int y = 6; y <= 8; y++)
        for (int x = 5; x <= 7; x++) prob->val[x + 20 * y][0] = 0.9f;
    // This voxel ties with the blob at 0.9 but stands alone. The expected centre is still (6, 7),
    // the middle of the larger component.
    prob->val[15 + 20 * 15][0] = 0.9f;
    // The peak here is 0.7, below that of the first band, so each band has to be searched for its
    // own maximum. The disc around (1, 1) runs over the left and upper edges.
    for (int y = 0; y <= 2; y++)
        for (int x = 0; x <= 2; x++) prob->val[x + 20 * y][1] = 0.7f;
    for (float radius : {2.0f, 2.4f, 3.7f}) {
        SCOPED_TRACE(radius);
        const MImage roi(vekExtractRegionOfInterest(mimg.get(), prob.get(), radius));
        const int side = static_cast<int>(2.0f * radius + 1.0f);
        ASSERT_EQ(roi->xsize, side);
        ASSERT_EQ(roi->ysize, side);
        ASSERT_EQ(roi->zsize, 1);
        // The result has the three bands of the image, not the two of the probabilities, and its
        // third band is expected to be all 0.
        ASSERT_EQ(roi->m, 3u);
        const auto expected = roiModel(mimg.get(), {vekVoxel{6, 7, 0, 0}, vekVoxel{1, 1, 0, 0}}, radius);
        for (unsigned long k = 0; k < 3; k++) {
            for (unsigned long p = 0; p < roi->n; p++) ASSERT_EQ(roi->val[p][k], expected[k][p]) << k << " " << p;
        }
    }
    // a centre pixel's own value sits in the middle of a disc that is whole
    const MImage roi(vekExtractRegionOfInterest(mimg.get(), prob.get(), 2.0f));
    // Slot 12 is column 2, row 2 of the 5x5 result, which is the centre (6, 7).
    EXPECT_EQ(roi->val[12][0], mimg->val[6 + 20 * 7][0]);
    // The corner lies at offset (2, 2), a distance of about 2.83 from the centre.
    EXPECT_EQ(roi->val[0][0], 0.0f); // the corner is farther than the radius
    // The arguments are swapped, so there are three probability bands for an image of two, and the
    // third class would have no band to read.
    EXPECT_EQ(fatalOf([&] { MImage(vekExtractRegionOfInterest(prob.get(), mimg.get(), 2.0f)); }),
              "vekExtractRegionOfInterest: The probability image has more bands (3) than the image (2)");
}

} // namespace region_measures
