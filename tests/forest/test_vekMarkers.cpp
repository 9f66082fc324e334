// Markers for segmentation robots, seed selection, and roots and leaves of predecessor maps.
#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/file_helpers.hpp"
#include "dataset/dataset_helpers.hpp"
#include "forest_helpers.hpp"
#include "vekImageFile.h"
#include "vekMImage.h"
#include "vekMarkers.h"
#include "vekSeeds.h"
#include "vek_test.hpp"

namespace markers {

using namespace vek::test;

namespace {

struct Entry {
    int elem, label, marker, handicap;
    bool operator==(const Entry &) const = default;
};

std::vector<Entry> fullEntries(const vekLabeledSet *S) {
    std::vector<Entry> out;
    for (; S != nullptr; S = S->next) out.push_back({S->elem, S->label, S->marker, S->handicap});
    return out;
}

// The band markers with an ordered map keyed by (value, insertion count) as each queue: the
// distance propagation (FIFO among equal costs, minimum first) and the gradient order (FIFO among
// equal keys, maximum first).
std::vector<std::pair<int, int>> referenceBandMarkers(const vekImage *grad, const vekImage *gt, float dist) {
    const int n = gt->n;
    const bool planar = gt->zsize == 1;
    const Adj A1(planar ? vekCircular(1.0f) : vekSpheric(1.0f));
    const Adj A2(planar ? vekCircular(1.5f) : vekSpheric(1.7320508f));
    std::vector<int> cost(static_cast<std::size_t>(n), INT_MAX), root(static_cast<std::size_t>(n), 0);
    std::vector<long long> ticket(static_cast<std::size_t>(n), -1);
    std::map<std::pair<long long, long long>, int> queue;
    long long counter = 0;
    auto push = [&](int p) {
        ticket[p] = counter++;
        queue[{cost[p], ticket[p]}] = p;
    };
    const Set border(vekObjectBorderSet(const_cast<vekImage *>(gt), A1.get()));
    for (int p : elemsOf(border.get())) {
        cost[p] = 0;
        root[p] = p;
        push(p);
    }
    Image band(vekCreateImage(gt->xsize, gt->ysize, gt->zsize));
    while (!queue.empty()) {
        const int p = queue.begin()->second;
        queue.erase(queue.begin());
        ticket[p] = -1;
        if (static_cast<float>(cost[p]) > dist * dist) break;
        band->val[p] = 1;
        const vekVoxel r = vekGetVoxelCoord(gt, root[p]);
        for (int q : neighboursOf(gt, A2.get(), p)) {
            if (cost[q] <= cost[p]) continue;
            const vekVoxel u = vekGetVoxelCoord(gt, q);
            const int d2 = (u.x - r.x) * (u.x - r.x) + (u.y - r.y) * (u.y - r.y) + (u.z - r.z) * (u.z - r.z);
            if (d2 >= cost[q]) continue;
            if (ticket[q] >= 0) queue.erase({cost[q], ticket[q]});
            cost[q] = d2;
            root[q] = root[p];
            push(q);
        }
    }
    const Set seeds(vekObjectBorderSet(band.get(), A1.get()));
    std::map<std::pair<long long, long long>, int> byKey; // (-key, insertion)
    long long k = 0;
    for (int s : elemsOf(seeds.get())) byKey[{-vekMedianValueInAdjacency(grad, root[s], A1.get()), k++}] = s;
    std::vector<std::pair<int, int>> out;
    for (const auto &[key, s] : byKey) out.insert(out.begin(), {s, gt->val[s]});
    return out;
}

} // namespace

TEST(Markers, CheckNewSeeds) {
    const int none[] = {0, -3, 0}, some[] = {0, 0, 2};
    EXPECT_EQ(vekCheckNewSeeds(none, 3), 0);
    EXPECT_EQ(vekCheckNewSeeds(some, 3), 1);
    EXPECT_EQ(vekCheckNewSeeds(some, 2), 0);
    EXPECT_EQ(vekCheckNewSeeds(nullptr, 0), 0);
}

TEST(Markers, GetSeedsTakesTheFirstOfALabelInListOrder) {
    const LSet S = seedsOf({{5, 1, 7}, {6, 2, 7}, {7, 1, 7}, {8, 1, 7}});
    EXPECT_EQ(fullEntries(LSet(vekGetSeeds(S.get(), 2, 1)).get()),
              (std::vector<Entry>{{7, 1, -1, 0}, {5, 1, -1, 0}}));
    EXPECT_EQ(entriesOf(LSet(vekGetSeeds(S.get(), 1, 1)).get()), (std::vector<std::pair<int, int>>{{5, 1}}));
    EXPECT_EQ(entriesOf(LSet(vekGetSeeds(S.get(), 10, 2)).get()), (std::vector<std::pair<int, int>>{{6, 2}}));
    EXPECT_EQ(vekGetSeeds(S.get(), 0, 1), nullptr);
    EXPECT_EQ(vekGetSeeds(S.get(), 3, 9), nullptr);
    EXPECT_EQ(vekGetSeeds(nullptr, 3, 1), nullptr);
}

TEST(Markers, GetMisclassifiedSeeds) {
    const Image gt = ownedImageOf(5, 2, 1, {0, 0, 1, 1, 1, 0, 0, 1, 1, 1});
    const Image cl = ownedImageOf(5, 2, 1, {0, 1, 1, 0, 1, 0, 1, 1, 0, 0});
    const LSet S = seedsOf({{0, 1}, {1, 1}, {3, 1}, {4, 1}, {6, 1}, {8, 1}, {9, 2}});
    EXPECT_EQ(entriesOf(LSet(vekGetMisclassifiedSeeds(S.get(), 3, 1, gt.get(), cl.get())).get()),
              (std::vector<std::pair<int, int>>{{6, 1}, {3, 1}, {1, 1}}));
    EXPECT_EQ(entriesOf(LSet(vekGetMisclassifiedSeeds(S.get(), 9, 2, gt.get(), cl.get())).get()),
              (std::vector<std::pair<int, int>>{{9, 2}}));
    EXPECT_EQ(entriesOf(LSet(vekGetMisclassifiedSeeds(S.get(), 2, 1, gt.get(), nullptr)).get()),
              (std::vector<std::pair<int, int>>{{1, 1}, {0, 1}}));
    EXPECT_EQ(vekGetMisclassifiedSeeds(S.get(), 0, 1, gt.get(), cl.get()), nullptr);
    const LSet outside = seedsOf({{10, 1}});
    EXPECT_EQ(fatalOf([&] { LSet(vekGetMisclassifiedSeeds(outside.get(), 1, 1, gt.get(), cl.get())); }),
              "vekGetMisclassifiedSeeds: Invalid element 10: outside [0, 10)");
    const Image small = ownedImageOf(2, 2, 1, {0, 0, 0, 0});
    EXPECT_NE(fatalOf([&] { LSet(vekGetMisclassifiedSeeds(S.get(), 1, 1, gt.get(), small.get())); }), "");
}

TEST(Markers, MasksAndRoots) {
    const Image mask = ownedImageOf(3, 2, 1, {0, 4, 0, -1, 0, 9});
    EXPECT_EQ(elemsOf(Set(vekBinaryMaskToSet(mask.get())).get()), (std::vector<int>{5, 3, 1}));
    EXPECT_EQ(vekBinaryMaskToSet(Image(vekCreateImage(3, 3, 1)).get()), nullptr);
    Image pred = ownedImageOf(3, 2, 1, {-1, 0, 1, -1, 3, -2});
    pred->dx = 2.0f;
    const Image roots(vekRootVoxels(pred.get()));
    EXPECT_EQ(valuesOf(roots.get()), (std::vector<int>{255, 0, 0, 255, 0, 0}));
    EXPECT_EQ(roots->dx, 1.0f);
}

TEST(Markers, LeavesAreVoxelsWithoutNeighbouringSuccessors) {
    // Random predecessor maps (neighbours, far voxels, -1, 0 and out-of-range values) against the
    // definition, 2-D and 3-D, 4- and 8-adjacency; large enough for the parallel loop.
    struct Case {
        int xs, ys, zs;
        float radius;
    };
    unsigned seed = 1;
    for (const Case &c : {Case{7, 5, 1, 1.0f}, Case{230, 200, 1, 1.5f}, Case{6, 5, 4, 1.0f}}) {
        std::mt19937 rng(seed++);
        Image pred(vekCreateImage(c.xs, c.ys, c.zs));
        pred->dy = 0.25f;
        const int n = pred->n;
        const Adj A(c.zs == 1 ? vekCircular(c.radius) : vekSpheric(c.radius));
        for (int p = 0; p < n; p++) {
            const int kind = static_cast<int>(rng() % 10);
            const std::vector<int> nbs = neighboursOf(pred.get(), A.get(), p);
            if (kind < 6 && !nbs.empty()) {
                pred->val[p] = nbs[rng() % nbs.size()];
            } else if (kind == 6) {
                pred->val[p] = -1;
            } else if (kind == 7) {
                pred->val[p] = 0;
            } else if (kind == 8) {
                pred->val[p] = static_cast<int>(rng() % static_cast<unsigned>(n));
            } else {
                pred->val[p] = n + 5;
            }
        }
        Image mask(vekCreateImage(c.xs, c.ys, c.zs));
        for (int p = 0; p < n; p++) mask->val[p] = static_cast<int>(rng() % 3) - 1;
        std::vector<int> leaf(static_cast<std::size_t>(n), 0), onMask(static_cast<std::size_t>(n), 0);
        for (int p = 0; p < n; p++) {
            if (pred->val[p] <= 0) continue;
            const std::vector<int> nbs = neighboursOf(pred.get(), A.get(), p);
            const bool child = std::any_of(nbs.begin(), nbs.end(), [&](int q) { return pred->val[q] == p; });
            if (!child) {
                leaf[p] = 255;
                if (mask->val[p] > 0) onMask[p] = 255;
            }
        }
        const Image leaves(vekLeafVoxels(pred.get(), A.get()));
        EXPECT_EQ(valuesOf(leaves.get()), leaf);
        EXPECT_EQ(leaves->dy, 0.25f);
        EXPECT_EQ(valuesOf(Image(vekLeafVoxelsOnMask(pred.get(), A.get(), mask.get())).get()), onMask);
    }
    const Image pred = ownedImageOf(2, 1, 1, {-1, 0});
    const Image wrong = ownedImageOf(1, 2, 1, {1, 1});
    const Adj A(vekCircular(1.0f));
    EXPECT_NE(fatalOf([&] { Image(vekLeafVoxelsOnMask(pred.get(), A.get(), wrong.get())); }), "");
}

TEST(Markers, BandMarkersFollowTheBoundaryOrderedByGradient) {
    // Two objects of labels 1 and 2 on a 2-D background, a 3-D blob; random gradients with ties.
    struct Case {
        int xs, ys, zs;
        float dist;
    };
    unsigned seed = 10;
    for (const Case &c : {Case{30, 24, 1, 2.5f}, Case{30, 24, 1, 0.0f}, Case{30, 24, 1, 6.0f}, Case{12, 11, 10, 1.8f}}) {
        SCOPED_TRACE(testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " dist " << c.dist);
        std::mt19937 rng(seed++);
        Image gt(vekCreateImage(c.xs, c.ys, c.zs));
        Image grad(vekCreateImage(c.xs, c.ys, c.zs));
        for (int p = 0; p < gt->n; p++) {
            const vekVoxel u = vekGetVoxelCoord(gt.get(), p);
            if (u.x >= 3 && u.x < 10 && u.y >= 4 && u.y < 9 && u.z >= 2 && u.z < 7) gt->val[p] = 1;
            if (c.zs == 1 && (u.x - 20) * (u.x - 20) + (u.y - 12) * (u.y - 12) < 30) gt->val[p] = 2;
            grad->val[p] = static_cast<int>(rng() % 12);
        }
        const LSet seeds(vekBorderMarkersForPixelSegmentation(grad.get(), gt.get(), c.dist));
        const auto expected = referenceBandMarkers(grad.get(), gt.get(), c.dist);
        EXPECT_EQ(entriesOf(seeds.get()), expected);
        EXPECT_GT(expected.size(), 10u);
        for (const Entry &e : fullEntries(seeds.get())) {
            EXPECT_EQ(e.marker, -1);
            EXPECT_EQ(e.handicap, 0);
        }
    }
    // With a constant gradient, the band of distance 1 around a 2x2 square in 6x6 is the square
    // and its eight 4-neighbours (the diagonal ones are at squared distance 2); the square is inside
    // the band, so the seeds are the eight, all background, by increasing index.
    Image gt(vekCreateImage(6, 6, 1));
    for (int p : {14, 15, 20, 21}) gt->val[p] = 1;
    const Image flat(vekCreateImage(6, 6, 1));
    const LSet seeds(vekBorderMarkersForPixelSegmentation(flat.get(), gt.get(), 1.0f));
    const std::vector<std::pair<int, int>> got = entriesOf(seeds.get());
    const std::vector<std::pair<int, int>> want{{8, 0}, {9, 0}, {13, 0}, {16, 0}, {19, 0}, {22, 0}, {26, 0}, {27, 0}};
    EXPECT_EQ(got, want);
}

TEST(Markers, ErrorComponentsSeparateTrueLabels) {
    // gt: labels 0 | 1 | 2 in three column bands; the result is wrong on the middle row across all
    // three, so the errors touch but belong to three true labels: three components, numbered by
    // their first voxels.
    Image gt(vekCreateImage(6, 3, 1));
    Image label(vekCreateImage(6, 3, 1));
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 6; x++) {
            vekImgVal(gt.get(), x, y, 0) = x / 2;
            vekImgVal(label.get(), x, y, 0) = y == 1 ? (x / 2 + 1) % 3 : x / 2;
        }
    gt->dx = 0.5f;
    const Adj A = adjacency(true);
    const Image err(vekRelabelSegmentationErrorComponents(gt.get(), label.get(), A.get()));
    EXPECT_EQ(valuesOf(err.get()), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(err->dx, 0.5f);
    // Without a label image every region of the ground truth counts, the background too.
    const Image all(vekRelabelSegmentationErrorComponents(gt.get(), nullptr, A.get()));
    EXPECT_EQ(valuesOf(all.get()), (std::vector<int>{1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3}));
    const Image other(vekCreateImage(3, 6, 1));
    EXPECT_NE(fatalOf([&] { Image(vekRelabelSegmentationErrorComponents(gt.get(), other.get(), A.get())); }), "");
}

TEST(Markers, SeedsMoveBetweenCentredImages) {
    const Image small(vekCreateImage(10, 10, 1));
    const MImage larger(vekCreateMImage(14, 14, 1, 2));
    const MImage smaller(vekCreateMImage(6, 6, 1, 1));
    // (0, 0), (5, 5), (9, 2), (3, 7) in list order
    const LSet S = seedsOf({{0, 1, 4}, {55, 2, 4}, {29, 3, 4}, {73, 4, 4}});
    // 10 -> 14: every seed moves by (2, 2); produced in list order, listed in reverse
    EXPECT_EQ(fullEntries(LSet(vekAdjustSeedCoordinates(S.get(), small.get(), larger.get())).get()),
              (std::vector<Entry>{{5 + 14 * 9, 4, -1, 0}, {11 + 14 * 4, 3, -1, 0}, {7 + 14 * 7, 2, -1, 0},
                                  {2 + 14 * 2, 1, -1, 0}}));
    // 10 -> 6: by (-2, -2); (0, 0) and (9, 2) leave the image
    EXPECT_EQ(entriesOf(LSet(vekAdjustSeedCoordinates(S.get(), small.get(), smaller.get())).get()),
              (std::vector<std::pair<int, int>>{{1 + 6 * 5, 4}, {3 + 6 * 3, 2}}));
    const MImage source(vekCreateMImage(10, 10, 1, 3));
    EXPECT_EQ(entriesOf(LSet(vekMAdjustSeedCoordinates(S.get(), source.get(), smaller.get())).get()),
              (std::vector<std::pair<int, int>>{{1 + 6 * 5, 4}, {3 + 6 * 3, 2}}));
    // Volumes: 4x4x3 -> 5x6x8 shifts by (0, 1, 2).
    const MImage vol(vekCreateMImage(4, 4, 3, 1)), big(vekCreateMImage(5, 6, 8, 1));
    const LSet V = seedsOf({{1 + 4 * 2 + 16 * 1, 9}});
    EXPECT_EQ(entriesOf(LSet(vekMAdjustSeedCoordinates(V.get(), vol.get(), big.get())).get()),
              (std::vector<std::pair<int, int>>{{1 + 5 * 3 + 30 * 3, 9}}));
    EXPECT_EQ(vekAdjustSeedCoordinates(nullptr, small.get(), larger.get()), nullptr);
    const LSet outside = seedsOf({{100, 1}});
    EXPECT_EQ(fatalOf([&] { LSet(vekAdjustSeedCoordinates(outside.get(), small.get(), larger.get())); }),
              "vekAdjustSeedCoordinates: Invalid element 100: outside [0, 100)");
}

// ---- Markers from error components, misclassified seeds and superpixel pairs ----------------------

TEST(Markers, GeodesicMarkersOnePerErrorComponentWithItsTrueLabel) {
    // Ground truth: object 2 on the right. The segmentation adds a 5x5 false object on the left and
    // misses a 3x3 hole inside the object.
    std::vector<int> gtv(160, 0), segv;
    for (int p = 0; p < 160; p++) gtv[p] = p % 16 >= 8 ? 2 : 0;
    segv = gtv;
    for (int y = 2; y <= 6; y++) {
        for (int x = 1; x <= 5; x++) segv[x + 16 * y] = 1;
    }
    for (int y = 3; y <= 5; y++) {
        for (int x = 10; x <= 12; x++) segv[x + 16 * y] = 0;
    }
    const Image gt = ownedImageOf(16, 10, 1, gtv), seg = ownedImageOf(16, 10, 1, segv);
    const ScratchDir dir;
    {
        const WorkingDir here(dir.path());
        // The deepest component first: the 5x5 one (squared depth 4), then the 3x3 one (1).
        EXPECT_EQ(entriesOf(LSet(vekGeodesicMarkersForSegmentation(gt.get(), seg.get())).get()),
                  (std::vector<std::pair<int, int>>{{3 + 16 * 4, 0}, {11 + 16 * 4, 2}}));
        const Adj A(vekCircular(1.0f));
        const Image components(vekRelabelSegmentationErrorComponents(gt.get(), seg.get(), A.get()));
        const Image written(vekReadImageByExt("%s", "tmp/relabelled.pgm"));
        EXPECT_EQ(valuesOf(written.get()), valuesOf(components.get()));
    }
    // A working directory where tmp is a file: a warning, and the markers all the same.
    const ScratchDir blocked;
    writeFile(blocked / "tmp", "not a directory");
    const WorkingDir here(blocked.path());
    std::vector<std::pair<int, int>> markers;
    const std::string out = stdoutOf([&] { markers = entriesOf(LSet(vekGeodesicMarkersForSegmentation(gt.get(), seg.get())).get()); });
    EXPECT_NE(out.find("the error components are not written"), std::string::npos) << out;
    EXPECT_EQ(markers.size(), 2u);
    // Without a segmentation, every region of the ground truth is an error component.
    EXPECT_EQ(entriesOf(LSet(vekGeodesicMarkersForSegmentation(gt.get(), nullptr)).get()).size(), 2u);
}

namespace {

struct BMapDel {
    void operator()(vekBMap *b) const { vekDestroyBMap(&b); }
};
using BMap = std::unique_ptr<vekBMap, BMapDel>;

// 20x20 ground truth: 0 on the left half, 1 on the right (x >= 10).
Image halves() {
    Image gt(vekCreateImage(20, 20, 1));
    for (int p = 0; p < gt->n; p++) gt->val[p] = p % 20 >= 10 ? 1 : 0;
    return gt;
}

int at(int x, int y) { return x + 20 * y; }

// The seed image after painting discs of the given radii around centres with gt's labels.
std::vector<int> paintedDiscs(const vekImage *gt, const std::vector<std::pair<int, float>> &discs) {
    std::vector<int> out(static_cast<std::size_t>(gt->n), -1);
    for (const auto &[centre, radius] : discs) {
        const Adj disc(vekCircular(radius));
        const vekVoxel u = vekGetVoxelCoord(gt, centre);
        for (int i = 0; i < disc->n; i++) {
            const vekVoxel v{u.x + disc->dx[i], u.y + disc->dy[i], 0, 0};
            if (vekValidVoxel(gt, v)) out[vekGetVoxelIndex(gt, v)] = gt->val[vekGetVoxelIndex(gt, v)];
        }
    }
    return out;
}

std::vector<int> setBits(const vekBMap *b) {
    std::vector<int> out;
    for (int i = 0; i < b->n; i++) {
        if (vekBMapValue(b, i)) out.push_back(i);
    }
    return out;
}

} // namespace

TEST(Markers, MarkersFromMisclassifiedSeedsEdgeCases) {
    const Image gt = halves();
    const Image none = ownedImageOf(20, 20, 1, std::vector<int>(400, 0)); // right half misclassified
    Image marks = ownedImageOf(20, 20, 1, std::vector<int>(400, -1));
    BMap used(vekCreateBMap(400));
    const LSet seeds = seedsOf({
        {at(2, 2), 0},   // already correct
        {at(10, 15), 1}, // one voxel from the boundary: radius 1 - 1 = 0, below the minimum
        {at(15, 10), 1}, // six voxels away: radius min(6 - 1, 3) = 3
        {at(16, 10), 1}, // inside the marker just painted
        {at(18, 2), 1},  // nothing of another label within 1 + 3: the largest radius
    });
    EXPECT_EQ(vekMarkersFromMisclassifiedSeeds(marks.get(), seeds.get(), used.get(), 10, 2, gt.get(), none.get(), 1, 3, 1), 2);
    EXPECT_EQ(valuesOf(marks.get()), paintedDiscs(gt.get(), {{at(15, 10), 3.0f}, {at(18, 2), 3.0f}}));
    EXPECT_EQ(setBits(used.get()), std::vector<int>({at(18, 2), at(15, 10)}));

    // Budgets of 1 per label: a second seed of label 1 waits, and once every budget is spent the
    // remaining seeds are not visited.
    const Image wrong = ownedImageOf(20, 20, 1, std::vector<int>(400, 7));
    Image marks2 = ownedImageOf(20, 20, 1, std::vector<int>(400, -1));
    BMap used2(vekCreateBMap(400));
    const LSet seeds2 = seedsOf({{at(15, 10), 1}, {at(17, 17), 1}, {at(3, 10), 0}, {at(5, 3), 0}});
    EXPECT_EQ(vekMarkersFromMisclassifiedSeeds(marks2.get(), seeds2.get(), used2.get(), 2, 2, gt.get(), wrong.get(), 1, 3, 1), 2);
    EXPECT_EQ(valuesOf(marks2.get()), paintedDiscs(gt.get(), {{at(15, 10), 3.0f}, {at(3, 10), 3.0f}}));
    // Without a segmentation every seed counts as misclassified.
    Image marks3 = ownedImageOf(20, 20, 1, std::vector<int>(400, -1));
    EXPECT_EQ(vekMarkersFromMisclassifiedSeeds(marks3.get(), seeds2.get(), used2.get(), 4, 2, gt.get(), nullptr, 0, 2, 0), 4);

    const std::string fn = "vekMarkersFromMisclassifiedSeeds: ";
    EXPECT_EQ(fatalOf([&] { vekMarkersFromMisclassifiedSeeds(marks3.get(), seedsOf({{at(15, 10), 2}}).get(), used2.get(), 4, 2, gt.get(), nullptr, 0, 2, 0); }),
              fn + "Label 2 of the seed at voxel 215 is outside 0..1");
    EXPECT_EQ(fatalOf([&] { vekMarkersFromMisclassifiedSeeds(marks3.get(), seedsOf({{at(5, 10), 1}}).get(), used2.get(), 4, 1, gt.get(), nullptr, 0, 2, 0); }),
              fn + "Label 1 of the seed at voxel 205 is outside 0..0");
    EXPECT_EQ(fatalOf([&] { vekMarkersFromMisclassifiedSeeds(marks3.get(), seedsOf({{400, 1}}).get(), used2.get(), 4, 2, gt.get(), nullptr, 0, 2, 0); }),
              fn + "Invalid element 400: outside [0, 400)");
    EXPECT_EQ(fatalOf([&] { vekMarkersFromMisclassifiedSeeds(marks3.get(), nullptr, used2.get(), 4, 0, gt.get(), nullptr, 0, 2, 0); }),
              fn + "Invalid number of objects: 0");
}

TEST(Markers, SuperpixelPairsByDecreasingDistance) {
    // Superpixels 1..4 in a row of 2x2 blocks: 1 and 3 object, 2 and 4 background; features 0, 5, 1,
    // 9 give the pairs (3, 4) at 8, (1, 2) at 5 and (3, 2) at 4. Every block's centre is its first
    // voxel.
    const Image label = ownedImageOf(8, 2, 1, {1, 1, 2, 2, 3, 3, 4, 4, 1, 1, 2, 2, 3, 3, 4, 4});
    const Image gt = ownedImageOf(8, 2, 1, {1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0});
    const vek::test::DataSet Z = vek::test::dataSetOf({{0.0f}, {5.0f}, {1.0f}, {9.0f}}, 1);
    EXPECT_EQ(entriesOf(LSet(vekBorderMarkersForSuperpixelSegmentation(label.get(), gt.get(), Z.get())).get()),
              (std::vector<std::pair<int, int>>{{2, 0}, {4, 1}, {2, 0}, {0, 1}, {6, 0}, {4, 1}}));
    const Image small(vekCreateImage(4, 2, 1));
    EXPECT_NE(fatalOf([&] { LSet(vekBorderMarkersForSuperpixelSegmentation(label.get(), small.get(), Z.get())); })
                  .find("vekBorderMarkersForSuperpixelSegmentation: Images with different domains"),
              std::string::npos);
    const Image zero = ownedImageOf(8, 2, 1, {1, 1, 2, 2, 3, 3, 4, 4, 1, 1, 2, 2, 3, 3, 4, 0});
    EXPECT_EQ(fatalOf([&] { LSet(vekBorderMarkersForSuperpixelSegmentation(zero.get(), gt.get(), Z.get())); }),
              "vekBorderMarkersForSuperpixelSegmentation: Label 0 at voxel 15 is outside 1..4");
}

} // namespace markers
