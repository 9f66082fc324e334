#include <omp.h>

#include <algorithm>
#include <climits>
#include <array>
#include <deque>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "forest/detail/components.hpp"
#include "forest_helpers.hpp"
#include "vekSeeds.h"
#include "vek_test.hpp"

namespace components {

using namespace vek::test;

namespace {

struct Disp {
    int dx, dy, dz;
};

std::vector<Disp> displacementsOf(const vekAdjRel *A) {
    std::vector<Disp> out;
    for (int i = 1; i < A->n; i++) out.push_back({A->dx[i], A->dy[i], A->dz[i]});
    return out;
}

// Components written from their definition: a breadth-first flood from each first voxel in raster
// order along the given displacements, through unlabelled voxels that `join` the current one.
template <typename Join>
std::vector<int> referenceFlood(const vekImage *img, const std::vector<Disp> &disp, Join join) {
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize, n = img->n;
    std::vector<int> label(n, 0);
    int next = 0;
    for (int s = 0; s < n; s++) {
        if (img->val[s] == 0 || label[s] != 0) continue;
        label[s] = ++next;
        std::deque<int> fifo{s};
        while (!fifo.empty()) {
            const int p = fifo.front();
            fifo.pop_front();
            const int x = p % xs, y = (p / xs) % ys, z = p / (xs * ys);
            for (const Disp &d : disp) {
                const int u = x + d.dx, v = y + d.dy, w = z + d.dz;
                if (u < 0 || u >= xs || v < 0 || v >= ys || w < 0 || w >= zs) continue;
                const int q = u + xs * (v + ys * w);
                if (label[q] == 0 && join(img->val[p], img->val[q])) {
                    label[q] = label[p];
                    fifo.push_back(q);
                }
            }
        }
    }
    return label;
}

bool nonZero(int a, int b) { return a != 0 && b != 0; }
bool sameValue(int a, int b) { return a != 0 && a == b; }

std::vector<Disp> withOpposites(std::vector<Disp> disp) {
    const std::size_t n = disp.size();
    for (std::size_t i = 0; i < n; i++) disp.push_back({-disp[i].dx, -disp[i].dy, -disp[i].dz});
    return disp;
}

std::vector<int> take(vekImage *img) {
    Image owned(img);
    return valuesOf(img);
}

Image randomBinary(int xs, int ys, int zs, double density, std::mt19937 &rng) {
    Image img(vekCreateImage(xs, ys, zs));
    std::bernoulli_distribution on(density);
    for (int p = 0; p < img->n; p++) img->val[p] = on(rng) ? 1 : 0;
    return img;
}

// A path through every row: full rows joined alternately at their right and left ends, so one
// component crosses every block of rows the labeller may split the image into.
Image snake(int xs, int ys) {
    Image img(vekCreateImage(xs, ys, 1));
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) {
            const bool row = y % 2 == 0;
            const bool link = (y % 4 == 1 && x == xs - 1) || (y % 4 == 3 && x == 0);
            img->val[x + xs * y] = row || link ? 7 : 0;
        }
    }
    return img;
}

Adj relation(bool planar, float radius) { return Adj(planar ? vekCircular(radius) : vekSpheric(radius)); }

int componentCount(const std::vector<int> &label) { return *std::max_element(label.begin(), label.end()); }

} // namespace

// ---- Labelling ----

TEST(Labelling, ThreeLabellersAgreeWithTheFloodUnderSymmetricRelations) {
    std::mt19937 rng(11);
    struct Case {
        int xs, ys, zs;
        float radius; // runs for radius < 2, voxel union-find beyond
    };
    const Case cases[] = {{17, 13, 1, 1.0f},  {17, 13, 1, 1.5f},  {23, 19, 1, 2.0f},  {257, 301, 1, 1.0f},
                          {257, 301, 1, 1.5f}, {9, 8, 7, 1.0f},   {9, 8, 7, 1.5f},   {9, 8, 7, 1.74f},
                          {37, 41, 33, 1.0f}, {37, 41, 33, 1.74f}, {11, 10, 9, 2.0f}};
    for (const Case &c : cases) {
        const bool planar = c.zs == 1;
        const Adj A = relation(planar, c.radius);
        const std::vector<Disp> disp = displacementsOf(A.get());
        for (double density : {0.3, 0.55, 0.7}) {
            SCOPED_TRACE(std::to_string(c.xs) + "x" + std::to_string(c.ys) + "x" + std::to_string(c.zs) + " r " +
                         std::to_string(c.radius) + " density " + std::to_string(density));
            const Image bin = randomBinary(c.xs, c.ys, c.zs, density, rng);
            const std::vector<int> want = referenceFlood(bin.get(), disp, nonZero);
            EXPECT_EQ(take(vekEasyLabelComp(bin.get(), A.get())), want);
            EXPECT_EQ(take(vekLabelComp(bin.get(), A.get())), want);
            EXPECT_EQ(take(vekFastLabelComp(bin.get(), A.get())), want);
            // Values of a label image: touching objects of other values stay apart.
            const Image labels = randomImage(c.xs, c.ys, c.zs, 0, 3, rng);
            EXPECT_EQ(take(vekFastLabelComp(labels.get(), A.get())), referenceFlood(labels.get(), disp, sameValue));
            EXPECT_EQ(take(vekRelabelRegions(labels.get(), A.get())), referenceFlood(labels.get(), disp, sameValue));
            EXPECT_EQ(take(vekLabelComp(labels.get(), A.get())), referenceFlood(labels.get(), disp, nonZero));
        }
    }
}

TEST(Labelling, DefaultRelationsAndResultsIndependentOfTheThreadCount) {
    // Large enough (a quarter of a million voxels) to be split into blocks of rows for up to four
    // threads, whose runs are joined across block boundaries.
    std::mt19937 rng(5);
    const int threads = omp_get_max_threads();
    for (int zs : {1, 64}) {
        const Image bin = zs == 1 ? randomBinary(512, 512, 1, 0.5, rng) : randomBinary(64, 64, zs, 0.3, rng);
        const Adj box = relation(zs == 1, zs == 1 ? 1.5f : 1.74f); // 8- or 26-neighbourhood
        const std::vector<int> want = referenceFlood(bin.get(), displacementsOf(box.get()), nonZero);
        for (int t : {1, 3, 4}) {
            omp_set_num_threads(t);
            EXPECT_EQ(take(vekFastLabelComp(bin.get(), nullptr)), want) << zs << " " << t;
            EXPECT_EQ(take(vekLabelComp(bin.get(), nullptr)), want) << zs << " " << t;
        }
        omp_set_num_threads(threads);
    }
    // One component through every row.
    omp_set_num_threads(4);
    const Image path = snake(512, 509);
    const std::vector<int> one = take(vekFastLabelComp(path.get(), nullptr));
    omp_set_num_threads(threads);
    EXPECT_EQ(componentCount(one), 1);
    EXPECT_EQ(one, referenceFlood(path.get(), displacementsOf(relation(true, 1.0f).get()), sameValue));
}

// Runs of one value along x, often continued from the row before, in a palette that holds values
// differing only above 16 bits and the ends of the int range (values a narrowing scan could merge).
Image runsOfValues(int xs, int ys, int zs, double background, std::mt19937 &rng) {
    const int palette[] = {1, 2, 65537, 0x10000, -65535, INT_MIN, INT_MAX, 0x7fff0001};
    Image img(vekCreateImage(xs, ys, zs));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int p = 0; p < img->n; p++) {
        const double t = u(rng);
        if (p % xs != 0 && t < 0.75) {
            img->val[p] = img->val[p - 1];
        } else if (p >= xs && t < 0.85) {
            img->val[p] = img->val[p - xs];
        } else {
            img->val[p] = u(rng) < background ? 0 : palette[rng() % std::size(palette)];
        }
    }
    return img;
}

TEST(Labelling, RunLabellingInAnyNumberOfBlocksMatchesTheFlood) {
    // The image is cut into blocks of rows labelled on their own and joined across their first
    // rows; the blocks, up to one per row, must not show in the labels. Widths around the 64
    // voxels scanned at a time, values that differ only in their high bits.
    using vek::detail::forest::Join;
    using vek::detail::forest::RowShape;
    using vek::detail::forest::RunLabeller;
    std::mt19937 rng(17);
    struct Case {
        int xs, ys, zs;
        float radius;
    };
    const Case cases[] = {{130, 37, 1, 1.5f}, {64, 21, 1, 1.0f}, {63, 9, 1, 1.5f}, {1, 12, 1, 1.5f},
                          {200, 3, 1, 1.5f},  {70, 9, 8, 1.74f}, {66, 5, 6, 1.0f}};
    for (const Case &c : cases) {
        const Adj A = relation(c.zs == 1, c.radius);
        const RowShape shape(A.get(), "test");
        ASSERT_TRUE(shape.usable());
        const std::vector<Disp> disp = displacementsOf(A.get());
        for (double background : {0.2, 0.6}) {
            const Image img = runsOfValues(c.xs, c.ys, c.zs, background, rng);
            const std::vector<int> same = referenceFlood(img.get(), disp, sameValue);
            const std::vector<int> any = referenceFlood(img.get(), disp, nonZero);
            for (int blocks : {1, 2, 3, 7, c.ys * c.zs}) {
                SCOPED_TRACE(std::to_string(c.xs) + "x" + std::to_string(c.ys) + "x" + std::to_string(c.zs) +
                             " blocks " + std::to_string(blocks));
                std::vector<int> out(static_cast<std::size_t>(img->n), 0);
                EXPECT_EQ(RunLabeller<Join::kSameValue>(img.get(), shape, "test", blocks).run(out.data()),
                          componentCount(same));
                EXPECT_EQ(out, same);
                std::fill(out.begin(), out.end(), 0);
                EXPECT_EQ(RunLabeller<Join::kNonZero>(img.get(), shape, "test", blocks).run(out.data()),
                          componentCount(any));
                EXPECT_EQ(out, any);
            }
        }
    }
    // One component through every row, whatever the blocks.
    const Image path = snake(67, 40);
    const Adj four = relation(true, 1.0f);
    const RowShape shape(four.get(), "test");
    for (int blocks : {2, 5, 40}) {
        std::vector<int> out(static_cast<std::size_t>(path->n), 0);
        EXPECT_EQ(RunLabeller<Join::kSameValue>(path.get(), shape, "test", blocks).run(out.data()), 1);
        EXPECT_EQ(out, referenceFlood(path.get(), displacementsOf(four.get()), sameValue)) << blocks;
    }
    // Large enough for a team of threads (a million voxels), whose blocks are scanned, joined and
    // written at once: the same labels as one block on one thread.
    const Adj eight = relation(true, 1.5f);
    const RowShape box(eight.get(), "test");
    const Image big = runsOfValues(1024, 1030, 1, 0.5, rng);
    std::vector<int> serial(static_cast<std::size_t>(big->n), 0), team(serial.size(), 0);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const int count = RunLabeller<Join::kSameValue>(big.get(), box, "test", 1).run(serial.data());
    omp_set_num_threads(4);
    EXPECT_EQ(RunLabeller<Join::kSameValue>(big.get(), box, "test").run(team.data()), count);
    omp_set_num_threads(threads);
    EXPECT_EQ(team, serial);
}

TEST(Labelling, RunLabellingWritesEveryVoxelOfAnOutputHoldingAnything) {
    // The labels are written over an output that holds anything, background included, as stretches
    // of 16 voxels that may reach past a run or gap into the next one: a stretch left unwritten, or
    // one that writes past its row, shows here. Widths around 16; rows empty, full and between.
    using vek::detail::forest::Join;
    using vek::detail::forest::RowShape;
    using vek::detail::forest::RunLabeller;
    std::mt19937 rng(29);
    struct Case {
        int xs, ys, zs;
    };
    const Case cases[] = {{1, 7, 1}, {15, 6, 1}, {16, 5, 1}, {17, 9, 1}, {33, 8, 1}, {47, 4, 3}, {100, 11, 1}};
    for (const Case &c : cases) {
        const Adj A = relation(c.zs == 1, 1.74f);
        const RowShape shape(A.get(), "test");
        const std::vector<Disp> disp = displacementsOf(A.get());
        for (double background : {0.0, 0.2, 0.6, 0.97}) {
            const Image img = runsOfValues(c.xs, c.ys, c.zs, background, rng);
            const std::vector<int> same = referenceFlood(img.get(), disp, sameValue);
            const std::vector<int> any = referenceFlood(img.get(), disp, nonZero);
            for (int blocks : {1, 3, c.ys * c.zs}) {
                SCOPED_TRACE(std::to_string(c.xs) + "x" + std::to_string(c.ys) + "x" + std::to_string(c.zs) +
                             " background " + std::to_string(background) + " blocks " + std::to_string(blocks));
                // One row more on each side, to catch writes past the image.
                std::vector<int> out(static_cast<std::size_t>(img->n + 2 * c.xs), -7);
                RunLabeller<Join::kSameValue>(img.get(), shape, "test", blocks).run(out.data() + c.xs);
                EXPECT_EQ(std::vector<int>(out.begin() + c.xs, out.end() - c.xs), same);
                EXPECT_EQ(std::count(out.begin(), out.end(), -7), 2 * c.xs);
                std::fill(out.begin(), out.end(), -7);
                RunLabeller<Join::kNonZero>(img.get(), shape, "test", blocks).run(out.data() + c.xs);
                EXPECT_EQ(std::vector<int>(out.begin() + c.xs, out.end() - c.xs), any);
                EXPECT_EQ(std::count(out.begin(), out.end(), -7), 2 * c.xs);
            }
        }
    }
}

TEST(Labelling, DiagonalTouchingAndTouchingLabels) {
    // Two diagonally touching voxels: one component under the default relations, two under radius 1.
    const Image diag = ownedImageOf(3, 3, 1, {1, 0, 0, 0, 1, 0, 0, 0, 0});
    EXPECT_EQ(take(vekFastLabelComp(diag.get(), nullptr)), std::vector<int>({1, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(take(vekLabelComp(diag.get(), nullptr)), std::vector<int>({1, 0, 0, 0, 1, 0, 0, 0, 0}));
    const Adj four = relation(true, 1.0f);
    for (vekImage *out : {vekFastLabelComp(diag.get(), four.get()), vekLabelComp(diag.get(), four.get()),
                          vekEasyLabelComp(diag.get(), four.get())}) {
        EXPECT_EQ(take(out), std::vector<int>({1, 0, 0, 0, 2, 0, 0, 0, 0}));
    }
    // Labels 3 and 5 touching: apart for the same-value labeller, one object for the others.
    const Image touching = ownedImageOf(4, 2, 1, {3, 3, 5, 5, 0, 3, 5, 0});
    EXPECT_EQ(take(vekFastLabelComp(touching.get(), four.get())), std::vector<int>({1, 1, 2, 2, 0, 1, 2, 0}));
    EXPECT_EQ(take(vekEasyLabelComp(touching.get(), four.get())), std::vector<int>({1, 1, 1, 1, 0, 1, 1, 0}));
    EXPECT_EQ(take(vekLabelComp(touching.get(), four.get())), std::vector<int>({1, 1, 1, 1, 0, 1, 1, 0}));
    // The 3-D defaults join corner neighbours.
    Image corner(vekCreateImage(2, 2, 2));
    corner->val[0] = corner->val[7] = 1;
    EXPECT_EQ(componentCount(take(vekFastLabelComp(corner.get(), nullptr))), 1);
    EXPECT_EQ(componentCount(take(vekLabelComp(corner.get(), nullptr))), 1);
}

TEST(Labelling, OutputsKeepDomainVoxelSizesAndInput) {
    Image bin = ownedImageOf(3, 2, 1, {0, 4, 4, 9, 0, 4});
    bin->dx = 2.0f;
    bin->dy = 3.0f;
    const std::vector<int> before = valuesOf(bin.get());
    const Adj A = relation(true, 1.0f);
    for (vekImage *raw : {vekFastLabelComp(bin.get(), A.get()), vekLabelComp(bin.get(), A.get()),
                          vekEasyLabelComp(bin.get(), A.get()), vekRelabelRegions(bin.get(), A.get())}) {
        const Image out(raw);
        EXPECT_EQ(out->xsize, 3);
        EXPECT_EQ(out->ysize, 2);
        EXPECT_FLOAT_EQ(out->dx, 2.0f);
        EXPECT_FLOAT_EQ(out->dy, 3.0f);
    }
    EXPECT_EQ(valuesOf(bin.get()), before);
    const Image none(vekCreateImage(4, 4, 1));
    EXPECT_EQ(take(vekFastLabelComp(none.get(), nullptr)), std::vector<int>(16, 0));
}

TEST(Labelling, RelationsWithoutOppositeDisplacements) {
    // Only "one to the left": a flood from the first voxel of a run reaches nothing, so every voxel
    // is its own component; the union-find joins what the displacement links in either direction.
    Adj left(vekCreateAdjRel(2));
    left->dx[1] = -1;
    const Image bin = ownedImageOf(5, 2, 1, {1, 1, 1, 0, 1, 0, 1, 1, 0, 1});
    EXPECT_EQ(take(vekEasyLabelComp(bin.get(), left.get())), std::vector<int>({1, 2, 3, 0, 4, 0, 5, 6, 0, 7}));
    EXPECT_EQ(take(vekFastLabelComp(bin.get(), left.get())), std::vector<int>({1, 2, 3, 0, 4, 0, 5, 6, 0, 7}));
    EXPECT_EQ(take(vekLabelComp(bin.get(), left.get())), std::vector<int>({1, 1, 1, 0, 2, 0, 3, 3, 0, 4}));
    // "Right and down" only, on random images, against the flood and the flood over both directions.
    Adj rd(vekCreateAdjRel(3));
    rd->dx[1] = 1;
    rd->dy[2] = 1;
    std::mt19937 rng(3);
    const Image r = randomBinary(31, 29, 1, 0.6, rng);
    const std::vector<Disp> disp = displacementsOf(rd.get());
    EXPECT_EQ(take(vekEasyLabelComp(r.get(), rd.get())), referenceFlood(r.get(), disp, nonZero));
    EXPECT_EQ(take(vekFastLabelComp(r.get(), rd.get())), referenceFlood(r.get(), disp, sameValue));
    EXPECT_EQ(take(vekLabelComp(r.get(), rd.get())), referenceFlood(r.get(), withOpposites(disp), nonZero));
}

TEST(Labelling, RootVoxelCompressesTheWalkedPath) {
    // Parents 4 -> 3 -> 1 -> 0; voxel 2 is its own root.
    Image parent = ownedImageOf(5, 1, 1, {0, 0, 2, 1, 3});
    EXPECT_EQ(vekRootVoxel(parent.get(), 4), 0);
    EXPECT_EQ(valuesOf(parent.get()), std::vector<int>({0, 0, 2, 0, 0}));
    EXPECT_EQ(vekRootVoxel(parent.get(), 2), 2);
    Image bad = ownedImageOf(3, 1, 1, {0, 7, 2});
    EXPECT_EQ(fatalOf([&] { vekRootVoxel(bad.get(), 1); }), "vekRootVoxel: Invalid element 7: outside [0, 3)");
    Image loop = ownedImageOf(3, 1, 1, {1, 2, 0});
    EXPECT_EQ(fatalOf([&] { vekRootVoxel(loop.get(), 0); }), "vekRootVoxel: The parent links of voxel 0 form a cycle");
}

TEST(Labelling, LabelledSetsListTheLastVoxelFirst) {
    const Image bin = ownedImageOf(4, 1, 1, {2, 0, 2, 2});
    LSet S(vekLabelCompSet(bin.get(), nullptr));
    EXPECT_EQ(entriesOf(S.get()), (std::vector<std::pair<int, int>>{{3, 2}, {2, 2}, {0, 1}}));
}

TEST(Labelling, BorderComponents) {
    // A 5x5 square (its ring of border voxels is one component) and, touching it, a column of label 2.
    Image img(vekCreateImage(8, 7, 1));
    for (int y = 1; y <= 5; y++) {
        for (int x = 1; x <= 5; x++) img->val[x + 8 * y] = 1;
        img->val[6 + 8 * y] = 2;
    }
    const std::vector<int> borders = take(vekFindAndLabelObjectBorders(img.get(), nullptr));
    for (int y = 0; y < 7; y++) {
        for (int x = 0; x < 8; x++) {
            const int p = x + 8 * y, v = img->val[p];
            const bool ring = v == 1 && (x == 1 || x == 5 || y == 1 || y == 5);
            EXPECT_EQ(borders[p], ring ? 1 : v == 2 ? 2 : 0) << x << "," << y;
        }
    }
    LSet S(vekLabelObjBorderSet(img.get(), nullptr));
    const auto entries = entriesOf(S.get());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), std::make_pair(6 + 8 * 5, 2));
    EXPECT_EQ(entries.back(), std::make_pair(1 + 8 * 1, 1));
    EXPECT_EQ(entries.size(), 16u + 5u);
    // An object touching the image frame: its voxels on the frame are border voxels.
    const Image full = ownedImageOf(3, 3, 1, std::vector<int>(9, 4));
    EXPECT_EQ(take(vekFindAndLabelObjectBorders(full.get(), nullptr)), std::vector<int>({1, 1, 1, 1, 0, 1, 1, 1, 1}));
}

TEST(Labelling, RelabelRegionsNumbersSeparateBlobsOfOneValue) {
    const Adj A = relation(true, 1.0f);
    const Image img = ownedImageOf(5, 2, 1, {6, 6, 0, 6, 0, 0, 0, 0, 6, 3});
    EXPECT_EQ(take(vekRelabelRegions(img.get(), A.get())), std::vector<int>({1, 1, 0, 2, 0, 0, 0, 0, 2, 3}));
}

// ---- Component selections ----

namespace {

// Components of 5, 2 and 9 voxels (values 1, 2 and 3 so that kept values show), under 8-adjacency.
Image threeComponents() {
    return ownedImageOf(8, 4, 1, {1, 1, 1, 0, 0, 3, 3, 3,  //
                             1, 1, 0, 0, 0, 3, 3, 3,  //
                             0, 0, 0, 2, 0, 3, 3, 3,  //
                             0, 0, 0, 2, 0, 0, 0, 0});
}

std::vector<int> keepValues(const vekImage *img, std::initializer_list<int> values) {
    std::vector<int> out(valuesOf(img));
    for (int &v : out) {
        if (std::find(values.begin(), values.end(), v) == values.end()) v = 0;
    }
    return out;
}

} // namespace

TEST(ComponentSelections, ByRankAndByArea) {
    const Image bin = threeComponents();
    const vekImage *b = bin.get();
    struct Case {
        const char *name;
        vekImage *out;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"largest", vekSelectLargestComp(b, nullptr), keepValues(b, {3})},
        {"smallest", vekSelectSmallestComp(b, nullptr), keepValues(b, {2})},
        {"1 smallest", vekSelectKSmallestComp(b, nullptr, 1), keepValues(b, {2})},
        {"2 smallest", vekSelectKSmallestComp(b, nullptr, 2), keepValues(b, {1, 2})},
        {"2 largest", vekSelectKLargestComp(b, nullptr, 2), keepValues(b, {1, 3})},
        {"10 largest", vekSelectKLargestComp(b, nullptr, 10), keepValues(b, {1, 2, 3})},
        {"above 5", vekSelectCompAboveArea(b, nullptr, 5), keepValues(b, {1, 3})},
        {"below 5", vekSelectCompBelowArea(b, nullptr, 5), keepValues(b, {1, 2})},
        {"in [2, 5]", vekSelectCompInAreaInterval(b, nullptr, 2, 5), keepValues(b, {1, 2})},
        {"in [3, 4]", vekSelectCompInAreaInterval(b, nullptr, 3, 4), keepValues(b, {})},
    };
    for (const Case &c : cases) EXPECT_EQ(take(c.out), c.want) << c.name;
    std::vector<int> area = valuesOf(b);
    for (int &v : area) v = v == 1 ? 5 : v == 2 ? 2 : v == 3 ? 9 : 0;
    EXPECT_EQ(take(vekComponentArea(b, nullptr)), area);
}

TEST(ComponentSelections, TiesGoToTheFirstComponent) {
    const Image bin = ownedImageOf(5, 1, 1, {4, 4, 0, 8, 8});
    EXPECT_EQ(take(vekSelectLargestComp(bin.get(), nullptr)), std::vector<int>({4, 4, 0, 0, 0}));
    EXPECT_EQ(take(vekSelectSmallestComp(bin.get(), nullptr)), std::vector<int>({4, 4, 0, 0, 0}));
    EXPECT_EQ(take(vekSelectKLargestComp(bin.get(), nullptr, 1)), std::vector<int>({4, 4, 0, 0, 0}));
    const Image empty(vekCreateImage(3, 3, 1));
    EXPECT_EQ(take(vekSelectLargestComp(empty.get(), nullptr)), std::vector<int>(9, 0));
    // A 4-voxel component is kept by both area bounds of 4.
    const Image four = ownedImageOf(3, 2, 1, {1, 1, 0, 1, 1, 0});
    EXPECT_EQ(take(vekSelectCompAboveArea(four.get(), nullptr, 4)), valuesOf(four.get()));
    EXPECT_EQ(take(vekSelectCompBelowArea(four.get(), nullptr, 4)), valuesOf(four.get()));
}

TEST(ComponentSelections, KSelectionsMatchAStableSortOfTheCounts) {
    std::mt19937 rng(21);
    const Image bin = randomBinary(61, 53, 1, 0.45, rng);
    const std::vector<int> label = referenceFlood(bin.get(), displacementsOf(relation(true, 1.5f).get()), nonZero);
    const int n = componentCount(label);
    std::vector<int> count(n + 1, 0);
    for (int l : label) count[l]++;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 1);
    for (bool largest : {true, false}) {
        std::vector<int> sorted = order;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](int a, int b) { return largest ? count[a] > count[b] : count[a] < count[b]; });
        for (int K : {1, 3, 17, n + 5}) {
            std::vector<char> keep(n + 1, 0);
            for (int i = 0; i < std::min(K, n); i++) keep[sorted[i]] = 1;
            std::vector<int> want(label.size());
            for (std::size_t p = 0; p < label.size(); p++) want[p] = keep[label[p]] ? bin->val[p] : 0;
            vekImage *got = largest ? vekSelectKLargestComp(bin.get(), nullptr, K)
                                    : vekSelectKSmallestComp(bin.get(), nullptr, K);
            EXPECT_EQ(take(got), want) << (largest ? "largest " : "smallest ") << K;
        }
    }
}

// ---- Region selections ----

namespace {

// Label 1 on 20 voxels, label 3 on 5 voxels; value 2 absent.
Image twoRegions() {
    std::vector<int> v(30, 0);
    for (int p = 0; p < 20; p++) v[p] = 1;
    for (int p = 22; p < 27; p++) v[p] = 3;
    return ownedImageOf(6, 5, 1, v);
}

std::vector<int> mapped(const vekImage *img, const std::vector<int> &map) {
    std::vector<int> out(valuesOf(img));
    for (int &v : out) v = map.at(static_cast<std::size_t>(v));
    return out;
}

} // namespace

TEST(RegionSelections, CountsOverEveryValueUpToTheMaximum) {
    Image label = twoRegions();
    label->dx = 0.5f;
    const vekImage *l = label.get();
    struct Case {
        const char *name;
        vekImage *out;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"area", vekRegionArea(l), mapped(l, {0, 20, 0, 5})},
        {"largest", vekSelectLargestRegion(l), mapped(l, {0, 1, 0, 0})},
        // The absent value 2 is the smallest region: nothing to mark.
        {"smallest", vekSelectSmallestRegion(l), mapped(l, {0, 0, 0, 0})},
        // Value 2 (count 0) passes and takes number 1.
        {"below 10", vekSelectRegionsBelowArea(l, 10), mapped(l, {0, 0, 1, 2})},
        {"above 5", vekSelectRegionsAboveArea(l, 5), mapped(l, {0, 1, 0, 2})},
        {"in [1, 20]", vekSelectRegionsInAreaInterval(l, 1, 20), mapped(l, {0, 1, 0, 2})},
        {"in [-1, 100]", vekSelectRegionsInAreaInterval(l, -1, 100), mapped(l, {0, 0, 0, 0})},
        {"2 largest", vekSelectKLargestRegions(l, 2), mapped(l, {0, 1, 0, 2})},
        {"1 smallest", vekSelectKSmallestRegions(l, 1), mapped(l, {0, 0, 0, 0})},
        {"2 smallest", vekSelectKSmallestRegions(l, 2), mapped(l, {0, 0, 0, 2})},
    };
    for (const Case &c : cases) {
        const Image out(c.out);
        EXPECT_EQ(valuesOf(out.get()), c.want) << c.name;
        EXPECT_FLOAT_EQ(out->dx, 0.5f) << c.name;
    }
    const Image present = ownedImageOf(3, 1, 1, {1, 2, 3});
    EXPECT_EQ(take(vekSelectSmallestRegion(present.get())), std::vector<int>({1, 0, 0}));
    EXPECT_EQ(take(vekSelectLargestRegion(twoRegions().get())), mapped(l, {0, 1, 0, 0}));
    vekSelectRegionsInAreaIntervalInplace(label.get(), 1, 10);
    EXPECT_EQ(valuesOf(label.get()), mapped(twoRegions().get(), {0, 0, 0, 1}));
}

TEST(RegionSelections, KLargestBreaksTiesByLabel) {
    // Labels 1, 2, 3 on 50, 20 and 50 voxels: 1 becomes 1, 3 becomes 2, 2 is dropped.
    std::vector<int> v(120, 0);
    std::fill(v.begin(), v.begin() + 50, 1);
    std::fill(v.begin() + 50, v.begin() + 70, 2);
    std::fill(v.begin() + 70, v.end(), 3);
    const Image label = ownedImageOf(12, 10, 1, v);
    EXPECT_EQ(take(vekSelectKLargestRegions(label.get(), 2)), mapped(label.get(), {0, 1, 0, 2}));
}

TEST(RegionSelections, PropagationFillsEveryVoxelFromTheKeptRegions) {
    // Two 2x2 blobs of label 5 (one connected region each) and a single voxel of label 9.
    const Image label = ownedImageOf(6, 3, 1, {5, 5, 0, 0, 5, 5,  //
                                          5, 5, 0, 9, 5, 5,  //
                                          0, 0, 0, 0, 0, 0});
    EXPECT_EQ(take(vekSelectRegionsAboveAreaAndPropagateTheirLabels(label.get(), 5)), std::vector<int>(18, 0));
    // Kept: the blobs as 1 and 2. The growth runs depth first from the last kept voxel, so the
    // second blob's label takes the gap and the voxel of label 9 before the first blob's turn.
    const std::vector<int> grown = take(vekSelectRegionsAboveAreaAndPropagateTheirLabels(label.get(), 4));
    EXPECT_EQ(grown, std::vector<int>({1, 1, 2, 2, 2, 2,  //
                                       1, 1, 2, 2, 2, 2,  //
                                       2, 2, 2, 2, 2, 2}));
    const Adj A = relation(true, 1.0f);
    const std::vector<int> one = take(vekSelectKLargestRegionsAndPropagateTheirLabels(label.get(), A.get(), 1));
    EXPECT_EQ(one, std::vector<int>(18, 1));
    const std::vector<int> three = take(vekSelectKLargestRegionsAndPropagateTheirLabels(label.get(), A.get(), 3));
    EXPECT_EQ(std::count(three.begin(), three.end(), 0), 0);
    EXPECT_EQ(three[3 + 6], 3);
}

TEST(RegionSelections, BadArguments) {
    const Image bin = threeComponents();
    for (int K : {0, -2}) {
        EXPECT_EQ(fatalOf([&] { vekSelectKLargestComp(bin.get(), nullptr, K); }),
                  "vekSelectKLargestComp: Invalid number of components");
        EXPECT_EQ(fatalOf([&] { vekSelectKSmallestComp(bin.get(), nullptr, K); }),
                  "vekSelectKSmallestComp: Invalid number of components");
        EXPECT_EQ(fatalOf([&] { vekSelectKLargestRegions(bin.get(), K); }),
                  "vekSelectKLargestRegions: Invalid number of components");
        EXPECT_EQ(fatalOf([&] { vekSelectKSmallestRegions(bin.get(), K); }),
                  "vekSelectKSmallestRegions: Invalid number of components");
        const Adj A = relation(true, 1.0f);
        EXPECT_EQ(fatalOf([&] { vekSelectKLargestRegionsAndPropagateTheirLabels(bin.get(), A.get(), K); }),
                  "vekSelectKLargestRegionsAndPropagateTheirLabels: Invalid number of components");
    }
    // Seed images hold -1 in the background: region operators index by value and refuse them.
    const Image seeds = ownedImageOf(3, 1, 1, {-1, 2, -1});
    const std::string negative = ": Label image holds the negative label -1: labels must be >= 0";
    EXPECT_EQ(fatalOf([&] { vekRegionArea(seeds.get()); }), "vekRegionArea" + negative);
    EXPECT_EQ(fatalOf([&] { vekSelectLargestRegion(seeds.get()); }), "vekSelectLargestRegion" + negative);
    EXPECT_EQ(fatalOf([&] { vekSelectRegionsBelowArea(seeds.get(), 3); }), "vekSelectRegionsBelowArea" + negative);
    EXPECT_EQ(fatalOf([&] { vekSelectKSmallestRegions(seeds.get(), 1); }), "vekSelectKSmallestRegions" + negative);
    EXPECT_EQ(fatalOf([&] { vekSelectRegionsInAreaInterval(seeds.get(), 0, 3); }),
              "vekSelectRegionsInAreaIntervalAux" + negative);
    // Component operators take any non-zero value as foreground: three components of one voxel.
    EXPECT_EQ(take(vekSelectLargestComp(seeds.get(), nullptr)), std::vector<int>({-1, 0, 0}));
    Image other(vekCreateImage(2, 2, 1));
    const std::string msg = fatalOf([&] { vekSelectRegionsInAreaIntervalAux(bin.get(), other.get(), 0, 9); });
    EXPECT_EQ(msg.rfind("vekSelectRegionsInAreaIntervalAux: Images with different domains", 0), 0u) << msg;
    EXPECT_EXIT(vekSelectKLargestComp(bin.get(), nullptr, 0), ::testing::ExitedWithCode(255),
                "Invalid number of components");
}

} // namespace components
