#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "forest_helpers.hpp"
#include "vekSegmentation.h"
#include "vek_test.hpp"

using namespace vek::test;

namespace {

// Manhattan-distance split between two seeds, ties to `first`.
std::vector<int> breadthFirstSplit(int xs, int ys, vekVoxel first, int firstLabel, vekVoxel second, int secondLabel) {
    std::vector<int> out;
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) {
            const int d1 = std::abs(x - first.x) + std::abs(y - first.y);
            const int d2 = std::abs(x - second.x) + std::abs(y - second.y);
            out.push_back(d1 <= d2 ? firstLabel : secondLabel);
        }
    }
    return out;
}

// Every element of the forest's queue is VEK_WHITE and no bucket holds anything.
void expectQueueReset(const vekImageForest *fst) {
    const vekGQueue *Q = fst->Q;
    int nonWhite = 0;
    for (int p = 0; p < Q->nelems; p++) nonWhite += Q->elem[p].color != VEK_WHITE;
    EXPECT_EQ(nonWhite, 0);
    EXPECT_TRUE(vekEmptyGQueue(const_cast<vekGQueue *>(Q)));
}

std::vector<int> processedOf(const vekImageForest *fst) {
    std::vector<int> out;
    for (int p = 0; p < fst->processed->n; p++) {
        if (vekBMapValue(fst->processed, p)) out.push_back(p);
    }
    return out;
}

struct Case {
    const char *name;
    int xs, ys, zs;
    int lo, hi;      // basins range: a narrow one makes many ties
    int nseeds, nlabels;
    int nforbidden;
    float radius;    // 0: the default relation
};

const Case kCases[] = {
    {"tie-rich 2-D", 23, 17, 1, 0, 3, 9, 3, 6, 0.0f},
    {"tie-free-ish 2-D", 31, 19, 1, 0, 100000, 7, 4, 0, 0.0f},
    {"8-adjacency", 20, 20, 1, 0, 5, 12, 5, 10, 1.5f},
    {"tie-rich 3-D", 9, 8, 7, 0, 2, 10, 3, 5, 0.0f},
    {"26-adjacency", 8, 7, 6, 0, 9, 6, 2, 0, 1.8f},
    {"negative weights", 15, 11, 1, -7, 2, 5, 3, 0, 0.0f},
    {"one row", 40, 1, 1, 0, 4, 4, 2, 2, 0.0f},
};

Adj relationFor(const Case &c) {
    if (c.radius == 0.0f) return adjacency(c.zs == 1);
    return Adj(c.zs == 1 ? vekCircular(c.radius) : vekSpheric(c.radius));
}

} // namespace

TEST(Watershed, MatchesReferenceOnRandomImages) {
    std::mt19937 rng(20240531);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 4; trial++) {
            Image basins = randomImage(c.xs, c.ys, c.zs, c.lo, c.hi, rng);
            basins->dx = 0.5f;
            const std::vector<int> before = valuesOf(basins.get());
            const std::vector<Seed> seeds = randomSeeds(basins->n, c.nseeds, c.nlabels, rng);
            std::vector<int> forbidden;
            std::uniform_int_distribution<int> pos(0, basins->n - 1);
            for (int i = 0; i < c.nforbidden; i++) forbidden.push_back(pos(rng));
            LSet S = seedsOf(seeds);
            Set F = setOf(forbidden);
            Adj A = relationFor(c);
            const Reference ref = referenceWatershed(basins.get(), A.get(), seeds, forbidden);

            Image label(vekWatershed(basins.get(), c.radius == 0.0f ? nullptr : A.get(), S.get(), F.get()));
            EXPECT_EQ(valuesOf(label.get()), ref.label);
            EXPECT_EQ(label->dx, 0.5f);

            vekImage *pred = nullptr;
            Image label2(vekWatershedWithPredMap(basins.get(), A.get(), S.get(), F.get(), &pred));
            Image P(pred);
            EXPECT_EQ(valuesOf(label2.get()), ref.label);
            EXPECT_EQ(valuesOf(P.get()), ref.pred);
            EXPECT_EQ(P->dx, 1.0f);

            float mean = 0.25f;
            Image label3(vekWatershedMeanCut(basins.get(), A.get(), S.get(), F.get(), &mean));
            EXPECT_EQ(valuesOf(label3.get()), ref.label);
            float expected = 0.25f;
            for (int q : ref.cut) expected += static_cast<float>(basins->val[q]);
            if (ref.cut.size() >= 2) expected /= static_cast<float>(ref.cut.size());
            EXPECT_EQ(mean, expected);

            EXPECT_EQ(valuesOf(basins.get()), before);
            EXPECT_EQ(entriesOf(S.get()).size(), seeds.size());
        }
    }
}

TEST(Watershed, ConstantBasinsSplitBreadthFirstWithTiesToTheEarlierSeed) {
    const int xs = 7, ys = 5;
    const vekVoxel a{1, 1, 0, 0}, b{5, 3, 0, 0};
    const int pa = 1 + 1 * xs, pb = 5 + 3 * xs;
    // A constant image, and one whose every value is negative: seeds start at 0, so both flood
    // purely by the number of steps.
    for (int value : {3, -5}) {
        SCOPED_TRACE(value);
        Image basins = imageOf(xs, ys, 1, std::vector<int>(xs * ys, value));
        LSet ab = seedsOf({{pa, 1}, {pb, 2}});
        Image l1(vekWatershed(basins.get(), nullptr, ab.get(), nullptr));
        EXPECT_EQ(valuesOf(l1.get()), breadthFirstSplit(xs, ys, a, 1, b, 2));
        LSet ba = seedsOf({{pb, 2}, {pa, 1}});
        Image l2(vekWatershed(basins.get(), nullptr, ba.get(), nullptr));
        EXPECT_EQ(valuesOf(l2.get()), breadthFirstSplit(xs, ys, b, 2, a, 1));
    }
}

TEST(Watershed, ForbiddenVoxelsAreNeverConqueredUnlessSeeded) {
    // A forbidden column splits a 5x3 image; the side without seeds stays 0, and so does the wall.
    Image basins = imageOf(5, 3, 1, std::vector<int>(15, 1));
    Set wall = setOf({2, 7, 12});
    LSet left = seedsOf({{5, 4}});
    Image l(vekWatershed(basins.get(), nullptr, left.get(), wall.get()));
    EXPECT_EQ(valuesOf(l.get()), std::vector<int>({4, 4, 0, 0, 0, 4, 4, 0, 0, 0, 4, 4, 0, 0, 0}));
    // A seed on a forbidden voxel is a seed: it conquers both sides, the rest of the wall stays 0.
    LSet onWall = seedsOf({{7, 3}});
    Image l2(vekWatershed(basins.get(), nullptr, onWall.get(), wall.get()));
    EXPECT_EQ(valuesOf(l2.get()), std::vector<int>({3, 3, 0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 3, 3}));
    vekImage *pred = nullptr;
    Image l3(vekWatershedWithPredMap(basins.get(), nullptr, left.get(), wall.get(), &pred));
    Image P(pred);
    // -1 at the seed, the conquering neighbour elsewhere, 0 where nothing arrived.
    EXPECT_EQ(valuesOf(P.get()), std::vector<int>({5, 6, 0, 0, 0, -1, 5, 0, 0, 0, 5, 6, 0, 0, 0}));
}

TEST(Watershed, RepeatedSeedIsQueuedOnceWithTheLaterLabel) {
    Image basins = imageOf(5, 1, 1, std::vector<int>(5, 2));
    // Voxel 0 comes back last: it is queued behind voxel 4, so the middle tie goes to voxel 4.
    const std::vector<Seed> seeds = {{0, 1, 11}, {4, 2, 22}, {0, 3, 33}};
    LSet S = seedsOf(seeds);
    Image l(vekWatershed(basins.get(), nullptr, S.get(), nullptr));
    EXPECT_EQ(valuesOf(l.get()), std::vector<int>({3, 3, 2, 2, 2}));
    // The differential watershed on a fresh forest plants the seeds the same way.
    Adj A = adjacency(true);
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    vekDiffWatershed(fst.get(), S.get(), nullptr);
    EXPECT_EQ(valuesOf(fst->label), valuesOf(l.get()));
    EXPECT_EQ(valuesOf(fst->marker), std::vector<int>({33, 33, 22, 22, 22}));
    expectQueueReset(fst.get());
}

TEST(Watershed, NoSeedsGiveZeros) {
    Image basins = imageOf(4, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    Image l(vekWatershed(basins.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(valuesOf(l.get()), std::vector<int>(8, 0));
}

TEST(WatershedMeanCut, CutOfOneVoxelStaysASumAndOneSeedHasNoCut) {
    Image basins = imageOf(5, 1, 1, {0, 1, 9, 1, 0});
    LSet two = seedsOf({{0, 1}, {4, 2}});
    // Voxel 2 goes to the left seed; when it leaves the queue it meets voxel 3, settled with the
    // other label: the cut is voxel 3 alone, so its value is added to the entry value, undivided.
    float mean = 0.5f;
    Image l(vekWatershedMeanCut(basins.get(), nullptr, two.get(), nullptr, &mean));
    EXPECT_EQ(valuesOf(l.get()), std::vector<int>({1, 1, 1, 2, 2}));
    EXPECT_EQ(mean, 1.5f);
    LSet one = seedsOf({{2, 1}});
    float untouched = 7.25f;
    Image l1(vekWatershedMeanCut(basins.get(), nullptr, one.get(), nullptr, &untouched));
    EXPECT_EQ(untouched, 7.25f);
    EXPECT_EQ(fatalOf([&] { vekWatershedMeanCut(nullptr, nullptr, one.get(), nullptr, &mean); }),
              "vekWatershedMeanCut: Gradient Image is NULL");
}

TEST(Watershed, SeedsAndForbiddenVoxelsOutsideTheImageAreRefused) {
    Image basins = imageOf(3, 3, 1, std::vector<int>(9, 1));
    Adj A = adjacency(true);
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    LSet good = seedsOf({{4, 1}});
    LSet low = seedsOf({{4, 1}, {-1, 2}});
    LSet high = seedsOf({{9, 2}});
    Set badForbidden = setOf({0, 12});
    Set badRemoval = setOf({-3});
    float mean = 0;
    vekImage *pred = nullptr;
    struct Row {
        std::function<void()> call;
        const char *message;
    };
    const Row rows[] = {
        {[&] { vekWatershed(basins.get(), nullptr, low.get(), nullptr); },
         "vekWatershed: Invalid element -1: outside [0, 9)"},
        {[&] { vekWatershed(basins.get(), nullptr, good.get(), badForbidden.get()); },
         "vekWatershed: Invalid element 12: outside [0, 9)"},
        {[&] { vekWatershedWithPredMap(basins.get(), nullptr, high.get(), nullptr, &pred); },
         "vekWatershedWithPredMap: Invalid element 9: outside [0, 9)"},
        {[&] { vekWatershedMeanCut(basins.get(), nullptr, high.get(), nullptr, &mean); },
         "vekWatershedMeanCut: Invalid element 9: outside [0, 9)"},
        {[&] { vekDiffWatershed(fst.get(), high.get(), nullptr); }, "vekDiffWatershed: Invalid element 9: outside [0, 9)"},
        {[&] { vekDiffWatershed(fst.get(), good.get(), badRemoval.get()); },
         "vekDiffWatershed: Invalid element -3: outside [0, 9)"},
    };
    for (const Row &row : rows) EXPECT_EQ(fatalOf(row.call), row.message);
    // Nothing was planted before the check stopped the differential run.
    EXPECT_EQ(valuesOf(fst->pathval), std::vector<int>(9, INT_MAX));
    EXPECT_EXIT(vekWatershed(basins.get(), nullptr, high.get(), nullptr), ::testing::ExitedWithCode(255),
                "Invalid element 9: outside \\[0, 9\\)");
}

TEST(DiffWatershed, FreshForestGivesTheWatershed) {
    std::mt19937 rng(77);
    for (const Case &c : kCases) {
        if (c.nforbidden != 0 || c.lo < 0) continue; // the forest has neither
        SCOPED_TRACE(c.name);
        Image basins = randomImage(c.xs, c.ys, c.zs, c.lo, c.hi, rng);
        const std::vector<Seed> seeds = randomSeeds(basins->n, c.nseeds, c.nlabels, rng);
        LSet S = seedsOf(seeds);
        Adj A = relationFor(c);
        const Reference ref = referenceWatershed(basins.get(), A.get(), seeds);
        Image label(vekWatershed(basins.get(), A.get(), S.get(), nullptr));
        Forest fst(vekCreateImageForest(basins.get(), A.get()));
        vekDiffWatershed(fst.get(), S.get(), nullptr);
        EXPECT_EQ(valuesOf(fst->label), valuesOf(label.get()));
        EXPECT_EQ(valuesOf(fst->pathval), ref.pathval);
        std::vector<int> reached, pred = ref.pred;
        for (int p = 0; p < basins->n; p++) {
            if (ref.pathval[p] != INT_MAX) reached.push_back(p);
            else pred[p] = -1; // the forest keeps -1 where nothing arrived
        }
        EXPECT_EQ(valuesOf(fst->pred), pred);
        EXPECT_EQ(processedOf(fst.get()), reached);
        expectQueueReset(fst.get());
    }
}

TEST(DiffWatershed, NewSeedInsideATreeTakesOverItsSubtree) {
    Image basins = imageOf(6, 1, 1, std::vector<int>(6, 2));
    Adj A = adjacency(true);
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    LSet first = seedsOf({{0, 1, 10}});
    vekDiffWatershed(fst.get(), first.get(), nullptr);
    EXPECT_EQ(valuesOf(fst->pathval), std::vector<int>({0, 2, 2, 2, 2, 2}));
    LSet second = seedsOf({{3, 2, 20}});
    vekDiffWatershed(fst.get(), second.get(), nullptr);
    // Voxels 4 and 5 keep their path value but hang below the new seed now.
    EXPECT_EQ(valuesOf(fst->pathval), std::vector<int>({0, 2, 2, 0, 2, 2}));
    EXPECT_EQ(valuesOf(fst->label), std::vector<int>({1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(valuesOf(fst->marker), std::vector<int>({10, 10, 10, 20, 20, 20}));
    EXPECT_EQ(valuesOf(fst->root), std::vector<int>({0, 0, 0, 3, 3, 3}));
    EXPECT_EQ(valuesOf(fst->pred), std::vector<int>({-1, 0, 1, -1, 3, 4}));
    EXPECT_EQ(processedOf(fst.get()), std::vector<int>({3, 4, 5}));
    expectQueueReset(fst.get());
}

TEST(DiffWatershed, RemovedTreeIsReconqueredFromItsFrontier) {
    Image basins = imageOf(6, 1, 1, std::vector<int>(6, 2));
    Adj A = adjacency(true);
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    LSet seeds = seedsOf({{0, 1, 10}, {5, 2, 20}});
    vekDiffWatershed(fst.get(), seeds.get(), nullptr);
    EXPECT_EQ(valuesOf(fst->label), std::vector<int>({1, 1, 1, 2, 2, 2}));
    // A removal voxel at the far end of the left tree takes the whole tree, root included.
    Set removal = setOf({2});
    vekDiffWatershed(fst.get(), nullptr, removal.get());
    EXPECT_EQ(valuesOf(fst->label), std::vector<int>({2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(valuesOf(fst->marker), std::vector<int>(6, 20));
    EXPECT_EQ(valuesOf(fst->root), std::vector<int>(6, 5));
    EXPECT_EQ(valuesOf(fst->pathval), std::vector<int>({2, 2, 2, 2, 2, 0}));
    EXPECT_EQ(valuesOf(fst->pred), std::vector<int>({1, 2, 3, 4, 5, -1}));
    // The frontier voxel and the re-conquered ones left the queue; voxels 4 and 5 were not touched.
    EXPECT_EQ(processedOf(fst.get()), std::vector<int>({0, 1, 2, 3}));
    expectQueueReset(fst.get());

    // No seeds and no removal: processed is cleared and nothing else changes.
    const std::vector<int> pathval = valuesOf(fst->pathval), label = valuesOf(fst->label);
    vekDiffWatershed(fst.get(), nullptr, nullptr);
    EXPECT_TRUE(processedOf(fst.get()).empty());
    EXPECT_EQ(valuesOf(fst->pathval), pathval);
    EXPECT_EQ(valuesOf(fst->label), label);
    expectQueueReset(fst.get());
}

TEST(DiffWatershed, FrontierVoxelSettledBeforeItsPredecessorStillFollowsIt) {
    // Seeds at both ends; the wall value 9 at voxel 5 goes to the right seed, voxels 0-4 form one
    // chain from the left seed.
    Image basins = imageOf(7, 1, 1, {1, 1, 1, 1, 1, 9, 1});
    Adj A = adjacency(true);
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    LSet ends = seedsOf({{0, 1, 10}, {6, 3, 30}});
    vekDiffWatershed(fst.get(), ends.get(), nullptr);
    EXPECT_EQ(valuesOf(fst->label), std::vector<int>({1, 1, 1, 1, 1, 3, 3}));

    // Removing the right tree makes voxel 4 a frontier voxel, queued at value 1; the new seed at 2
    // hands voxel 3 its label at the same value, but only after voxel 4 has left the queue. Voxel
    // 4 hangs from 3, so it and what it conquers must follow 3 into the new tree.
    LSet mid = seedsOf({{2, 2, 20}});
    Set right = setOf({5});
    vekDiffWatershed(fst.get(), mid.get(), right.get());
    EXPECT_EQ(valuesOf(fst->label), std::vector<int>({1, 1, 2, 2, 2, 2, 2}));
    EXPECT_EQ(valuesOf(fst->root), std::vector<int>({0, 0, 2, 2, 2, 2, 2}));
    EXPECT_EQ(valuesOf(fst->marker), std::vector<int>({10, 10, 20, 20, 20, 20, 20}));
    EXPECT_EQ(valuesOf(fst->pathval), std::vector<int>({0, 1, 0, 1, 1, 9, 9}));
    expectQueueReset(fst.get());

    // Removing the left tree then leaves no trace of its label.
    Set left = setOf({1});
    vekDiffWatershed(fst.get(), nullptr, left.get());
    EXPECT_EQ(valuesOf(fst->label), std::vector<int>(7, 2));
    EXPECT_EQ(valuesOf(fst->root), std::vector<int>(7, 2));
    expectQueueReset(fst.get());
}

namespace {

// Checks that the forest is a forest: every reached voxel's predecessor chain ends at a seed root
// (pred -1, value 0) carrying the voxel's root, label and marker, and every path value is the
// max-arc value of the chain.
void expectValidForest(const vekImageForest *fst) {
    const int n = fst->img->n;
    for (int p = 0; p < n; p++) {
        if (fst->pathval->val[p] == INT_MAX) {
            EXPECT_EQ(fst->pred->val[p], -1) << p;
            continue;
        }
        const int q = fst->pred->val[p];
        if (q == -1) {
            EXPECT_EQ(fst->pathval->val[p], 0) << p;
            EXPECT_EQ(fst->root->val[p], p) << p;
            continue;
        }
        EXPECT_EQ(fst->pathval->val[p], std::max(fst->pathval->val[q], fst->img->val[p])) << p;
        EXPECT_EQ(fst->root->val[p], fst->root->val[q]) << p;
        EXPECT_EQ(fst->label->val[p], fst->label->val[q]) << p;
        EXPECT_EQ(fst->marker->val[p], fst->marker->val[q]) << p;
    }
}

} // namespace

TEST(DiffWatershed, RoundsOfSeedsAndRemovalsMatchAFromScratchRun) {
    std::mt19937 rng(4242);
    for (const Case &c : kCases) {
        if (c.nforbidden != 0 || c.lo < 0) continue;
        SCOPED_TRACE(c.name);
        Image basins = randomImage(c.xs, c.ys, c.zs, c.lo, std::min(c.hi, 40), rng);
        Adj A = relationFor(c);
        Forest fst(vekCreateImageForest(basins.get(), A.get()));
        const int n = basins->n;
        std::uniform_int_distribution<int> pos(0, n - 1);
        for (int round = 0; round < 6; round++) {
            SCOPED_TRACE(round);
            const std::vector<int> before = valuesOf(fst->pathval), beforeLabel = valuesOf(fst->label);
            const std::vector<Seed> added = randomSeeds(n, 1 + round % 3, c.nlabels, rng);
            std::vector<int> removed;
            if (round > 0) {
                for (int i = 0; i < 1 + round % 2; i++) removed.push_back(pos(rng));
            }
            LSet S = seedsOf(added);
            Set R = setOf(removed);
            vekDiffWatershed(fst.get(), S.get(), removed.empty() ? nullptr : R.get());
            expectQueueReset(fst.get());
            expectValidForest(fst.get());

            // Anything that changed has been through the queue.
            for (int p = 0; p < n; p++) {
                if (fst->pathval->val[p] != before[p] || fst->label->val[p] != beforeLabel[p]) {
                    EXPECT_TRUE(vekBMapValue(fst->processed, p)) << p;
                }
            }

            // The seeds still standing are the roots; a fresh run from them gives the same values.
            std::vector<Seed> roots;
            for (int p = 0; p < n; p++) {
                if (fst->pred->val[p] == -1 && fst->pathval->val[p] == 0) roots.push_back({p, fst->label->val[p]});
            }
            const Reference all = referenceWatershed(basins.get(), A.get(), roots);
            EXPECT_EQ(valuesOf(fst->pathval), all.pathval);
            // Labels may differ only where another label reaches the voxel with the same value.
            for (int p = 0; p < n; p++) {
                const int mine = fst->label->val[p];
                if (mine == all.label[p]) continue;
                std::vector<Seed> same;
                for (const Seed &s : roots) {
                    if (s.label == mine) same.push_back(s);
                }
                EXPECT_EQ(referenceWatershed(basins.get(), A.get(), same).pathval[p], all.pathval[p]) << p;
            }
        }
    }
}
