#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "forest_helpers.hpp"
#include "vekMImage.h"
#include "vekSegmentation.h"
#include "vekSet.h"
#include "vek_test.hpp"

namespace watersheds {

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
        Image basins = ownedImageOf(xs, ys, 1, std::vector<int>(xs * ys, value));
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
    Image basins = ownedImageOf(5, 3, 1, std::vector<int>(15, 1));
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
    Image basins = ownedImageOf(5, 1, 1, std::vector<int>(5, 2));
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
    Image basins = ownedImageOf(4, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    Image l(vekWatershed(basins.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(valuesOf(l.get()), std::vector<int>(8, 0));
}

TEST(Watershed, ExtremeWeightsFloodAsTheModelAndThePredecessorRunSay) {
    // vekWatershed marks reached voxels in place of their weight and keeps negative weights as 0;
    // weights at the int range's ends, walls of INT_MAX (arcs that lead nowhere), a range too wide
    // for a bucket per value, and seeds on forbidden voxels must not tell it apart from the model
    // or from the flood that keeps predecessors.
    struct Mix {
        const char *name;
        std::vector<int> values; // drawn uniformly per voxel
    };
    const Mix mixes[] = {
        {"negative and int range ends", {INT_MIN, -5, -1, 0, 1, 2, 3, INT_MAX}},
        {"walls of INT_MAX", {0, 1, 2, INT_MAX, INT_MAX}},
        {"wider than the buckets", {0, 1, 70000000, INT_MAX - 1, INT_MAX}},
    };
    const struct {
        int xs, ys, zs;
    } shapes[] = {{13, 11, 1}, {1, 17, 1}, {6, 5, 4}};
    std::mt19937 rng(73);
    for (const Mix &mix : mixes) {
        for (const auto &shape : shapes) {
            SCOPED_TRACE(testing::Message() << mix.name << ", " << shape.xs << "x" << shape.ys << "x" << shape.zs);
            for (int trial = 0; trial < 3; trial++) {
                const int n = shape.xs * shape.ys * shape.zs;
                std::uniform_int_distribution<int> pick(0, static_cast<int>(mix.values.size()) - 1), pos(0, n - 1);
                std::vector<int> values(n);
                for (int &v : values) v = mix.values[pick(rng)];
                Image basins = ownedImageOf(shape.xs, shape.ys, shape.zs, values);
                const std::vector<Seed> seeds = randomSeeds(n, 5, 3, rng);
                // Some forbidden voxels, the first seed's among them.
                std::vector<int> forbidden = {seeds.front().elem};
                for (int i = 0; i < 4; i++) forbidden.push_back(pos(rng));
                LSet S = seedsOf(seeds);
                Set F = setOf(forbidden);
                Adj A = adjacency(shape.zs == 1);
                const Reference ref = referenceWatershed(basins.get(), A.get(), seeds, forbidden);
                Image label(vekWatershed(basins.get(), nullptr, S.get(), F.get()));
                EXPECT_EQ(valuesOf(label.get()), ref.label);
                vekImage *pred = nullptr;
                Image label2(vekWatershedWithPredMap(basins.get(), nullptr, S.get(), F.get(), &pred));
                Image P(pred);
                EXPECT_EQ(valuesOf(label2.get()), ref.label);
                EXPECT_EQ(valuesOf(P.get()), ref.pred);
                EXPECT_EQ(valuesOf(basins.get()), values);
            }
        }
    }
}

TEST(WatershedMeanCut, CutOfOneVoxelStaysASumAndOneSeedHasNoCut) {
    Image basins = ownedImageOf(5, 1, 1, {0, 1, 9, 1, 0});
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
    Image basins = ownedImageOf(3, 3, 1, std::vector<int>(9, 1));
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
    Image basins = ownedImageOf(6, 1, 1, std::vector<int>(6, 2));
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
    Image basins = ownedImageOf(6, 1, 1, std::vector<int>(6, 2));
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
    Image basins = ownedImageOf(7, 1, 1, {1, 1, 1, 1, 1, 9, 1});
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

// ---- Water gray ----

namespace {

// A queue of the library's order written with an ordered map: the best value first (minimum or
// maximum), FIFO among equal values, an element queued again goes behind the others.
class ModelQueue {
  public:
    ModelQueue(int n, bool maxFirst) : key_(n, -1), value_(n, 0), color_(n, 0), maxFirst_(maxFirst) {}
    void push(int p, int v) {
        if (color_[p] == 1) erase(p);
        key_[p] = counter_++;
        value_[p] = v;
        color_[p] = 1;
        q_[{maxFirst_ ? -std::int64_t{v} : std::int64_t{v}, key_[p]}] = p;
    }
    void erase(int p) {
        q_.erase({maxFirst_ ? -std::int64_t{value_[p]} : std::int64_t{value_[p]}, key_[p]});
        color_[p] = 0;
    }
    bool empty() const { return q_.empty(); }
    int pop() {
        const int p = q_.begin()->second;
        q_.erase(q_.begin());
        color_[p] = 2;
        return p;
    }
    int color(int p) const { return color_[p]; }

  private:
    std::map<std::pair<std::int64_t, std::int64_t>, int> q_;
    std::vector<std::int64_t> key_;
    std::vector<int> value_, color_;
    std::int64_t counter_ = 0;
    bool maxFirst_;
};

struct WaterModel {
    std::vector<int> label, marker, basins;
};

// vekWaterGray as described: every voxel queued at marker + 1; an unconquered voxel leaving the
// queue is a root (marker back down by one, next label); it writes its value into basins and
// offers max(value, basins) to the neighbours still in the queue.
WaterModel waterGrayModel(const vekImage *basins, const vekImage *marker, const vekAdjRel *A) {
    const int n = basins->n;
    WaterModel m{std::vector<int>(n, -1), valuesOf(marker), valuesOf(basins)};
    ModelQueue Q(n, false);
    for (int p = 0; p < n; p++) Q.push(p, ++m.marker[p]);
    int next = 1;
    while (!Q.empty()) {
        const int p = Q.pop();
        if (m.label[p] == -1) {
            m.marker[p]--;
            m.label[p] = next++;
        }
        m.basins[p] = m.marker[p];
        for (int q : neighboursOf(basins, A, p)) {
            if (Q.color(q) == 2) continue;
            const int tmp = std::max(m.marker[p], m.basins[q]);
            if (tmp < m.marker[q]) {
                m.label[q] = m.label[p];
                m.marker[q] = tmp;
                Q.push(q, tmp);
            }
        }
    }
    return m;
}

// vekDualWaterGray and vekDualWaterGrayOnMask as described (mask null: every voxel).
WaterModel dualModel(const vekImage *domes, const vekImage *marker, const vekImage *mask, const vekAdjRel *A,
                     std::vector<int> *roots) {
    const int n = domes->n;
    auto in = [&](int p) { return mask == nullptr || mask->val[p] != 0; };
    WaterModel m{std::vector<int>(n, 0), valuesOf(marker), valuesOf(domes)};
    ModelQueue Q(n, true);
    for (int p = 0; p < n; p++) {
        if (!in(p)) continue;
        m.label[p] = -1;
        Q.push(p, m.marker[p]);
        m.basins[p]++;
    }
    const int shift = mask == nullptr ? 1 : 0;
    int next = 1;
    while (!Q.empty()) {
        const int p = Q.pop();
        if (m.label[p] == -1) {
            if (roots != nullptr) roots->insert(roots->begin(), p);
            m.marker[p]++;
            m.label[p] = next++;
        }
        m.basins[p] = m.marker[p] - shift;
        for (int q : neighboursOf(domes, A, p)) {
            if (!in(q) || !(m.marker[q] < m.marker[p])) continue;
            const int tmp = std::min(m.marker[p], m.basins[q]);
            if (m.marker[q] < tmp) {
                if (Q.color(q) == 1) Q.erase(q);
                m.label[q] = m.label[p];
                m.marker[q] = tmp;
                Q.push(q, tmp);
            }
        }
    }
    return m;
}

// Regional minima by brute force: plateaus (4- or 6-connected) lower than all their neighbours.
int countRegionalMinima(const vekImage *img, const vekAdjRel *A) {
    std::vector<int> seen(img->n, 0);
    int count = 0;
    for (int s = 0; s < img->n; s++) {
        if (seen[s]) continue;
        std::vector<int> stack{s};
        seen[s] = 1;
        bool minimum = true;
        while (!stack.empty()) {
            const int p = stack.back();
            stack.pop_back();
            for (int q : neighboursOf(img, A, p)) {
                if (img->val[q] < img->val[s]) minimum = false;
                if (img->val[q] == img->val[s] && !seen[q]) {
                    seen[q] = 1;
                    stack.push_back(q);
                }
            }
        }
        count += minimum;
    }
    return count;
}

// Runs f with standard output captured: queues over negative values grow, and say so there.
template <typename F>
void quietly(F &&f) {
    const std::string out = stdoutOf(f);
    (void)out;
}

} // namespace

TEST(WaterGray, MatchesTheModelAndOverwritesBothInputs) {
    std::mt19937 rng(77);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Adj A = relationFor(c);
        Image basins = randomImage(c.xs, c.ys, c.zs, c.lo, std::min(c.hi, 60), rng);
        basins->dy = 1.5f;
        // A marker above the basins (a smoothed version in practice) and the basins themselves.
        Image raised(vekCopyImage(basins.get()));
        std::uniform_int_distribution<int> lift(0, 3);
        for (int p = 0; p < raised->n; p++) raised->val[p] += lift(rng);
        for (const vekImage *marker : {static_cast<const vekImage *>(raised.get()), static_cast<const vekImage *>(basins.get())}) {
            const WaterModel m = waterGrayModel(basins.get(), marker, A.get());
            Image b(vekCopyImage(basins.get())), mk(vekCopyImage(marker));
            Image label;
            quietly([&] { label.reset(vekWaterGray(b.get(), mk.get(), A.get())); });
            EXPECT_EQ(valuesOf(label.get()), m.label);
            EXPECT_EQ(valuesOf(mk.get()), m.marker);
            EXPECT_EQ(valuesOf(b.get()), m.basins);
            EXPECT_EQ(label->dy, 1.5f);
        }
        // From the basins themselves: one region per regional minimum, and both images end with
        // the basins' values.
        Image b(vekCopyImage(basins.get())), mk(vekCopyImage(basins.get()));
        Image label;
        quietly([&] { label.reset(vekWaterGray(b.get(), mk.get(), A.get())); });
        EXPECT_EQ(vekMaximumValue(label.get()), countRegionalMinima(basins.get(), A.get()));
        EXPECT_EQ(valuesOf(b.get()), valuesOf(basins.get()));
        EXPECT_EQ(valuesOf(mk.get()), valuesOf(basins.get()));
    }
}

TEST(WaterGray, MinimaMergeWhenTheRidgeIsWithinH) {
    // Minima 2 and 4 apart by a ridge of 9 on one row: 5 above the higher minimum.
    Image basins = ownedImageOf(7, 1, 1, {2, 3, 6, 9, 7, 4, 5});
    Adj A(vekCircular(1.0f));
    for (const auto &[H, regions] : {std::pair{4, 2}, std::pair{5, 1}, std::pair{9, 1}}) {
        SCOPED_TRACE(H);
        Image b(vekCopyImage(basins.get()));
        Image marker(vekCopyImage(basins.get()));
        for (int p = 0; p < marker->n; p++) marker->val[p] += H;
        Image label(vekWaterGray(b.get(), marker.get(), A.get()));
        EXPECT_EQ(vekMaximumValue(label.get()), regions);
    }
}

TEST(WaterGray, ForestHasItsRootsWherePredIsNilAndEndsWithBlackElements) {
    std::mt19937 rng(12);
    Image basins = randomImage(19, 17, 1, 0, 9, rng);
    Image marker(vekCopyImage(basins.get()));
    for (int p = 0; p < marker->n; p++) marker->val[p] += 2;
    Adj A(vekCircular(1.0f));
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    vekWaterGrayForest(fst.get(), marker.get());
    const int n = basins->n;
    int roots = 0, lastRootValue = INT_MIN;
    std::vector<int> rootLabels;
    for (int p = 0; p < n; p++) {
        EXPECT_EQ(fst->Q->elem[p].color, VEK_BLACK);
        EXPECT_EQ(fst->marker->val[p], 0);
        if (fst->pred->val[p] == VEK_NIL) {
            roots++;
            EXPECT_EQ(fst->root->val[p], p);
            EXPECT_EQ(fst->pathval->val[p], marker->val[p]);
        } else {
            const int r = fst->root->val[p];
            EXPECT_EQ(fst->pred->val[r], VEK_NIL);
            EXPECT_EQ(fst->label->val[p], fst->label->val[r]);
            EXPECT_EQ(fst->label->val[p], fst->label->val[fst->pred->val[p]]);
        }
    }
    EXPECT_EQ(roots, vekMaximumValue(fst->label));
    // Labels 1, 2, ... by increasing marker value at the roots (then by index).
    std::vector<std::pair<int, int>> byLabel(roots + 1, {INT_MIN, -1});
    for (int p = 0; p < n; p++) {
        if (fst->pred->val[p] == VEK_NIL) byLabel[fst->label->val[p]] = {fst->pathval->val[p], p};
    }
    for (int l = 1; l <= roots; l++) {
        EXPECT_GE(byLabel[l].first, lastRootValue);
        lastRootValue = byLabel[l].first;
    }
    EXPECT_EQ(valuesOf(marker.get())[0], basins->val[0] + 2); // marker is only read
    // The forest is whole: resetting its queue alone lets the differential watershed run on it.
    vekResetGQueue(fst->Q);
    Set removal = setOf({fst->root->val[0]});
    const int removedLabel = fst->label->val[0];
    vekDiffWatershed(fst.get(), nullptr, removal.get());
    for (int p = 0; p < n; p++) {
        EXPECT_EQ(fst->Q->elem[p].color, VEK_WHITE);
        if (roots > 1) {
            EXPECT_NE(fst->label->val[p], removedLabel) << p;
        }
    }
}

TEST(WaterGray, DualsMatchTheirModel) {
    std::mt19937 rng(91);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Adj A = relationFor(c);
        Image domes = randomImage(c.xs, c.ys, c.zs, c.lo, std::min(c.hi, 60), rng);
        Image marker(vekCopyImage(domes.get()));
        std::uniform_int_distribution<int> drop(0, 3);
        for (int p = 0; p < marker->n; p++) marker->val[p] -= drop(rng);
        {
            const WaterModel m = dualModel(domes.get(), marker.get(), nullptr, A.get(), nullptr);
            Image d(vekCopyImage(domes.get())), mk(vekCopyImage(marker.get()));
            Image label;
            quietly([&] { label.reset(vekDualWaterGray(d.get(), mk.get(), A.get())); });
            EXPECT_EQ(valuesOf(label.get()), m.label);
            EXPECT_EQ(valuesOf(mk.get()), m.marker);
            EXPECT_EQ(valuesOf(d.get()), m.basins);
        }
        Image mask(vekCreateImage(c.xs, c.ys, c.zs));
        std::bernoulli_distribution in(0.7);
        for (int p = 0; p < mask->n; p++) mask->val[p] = in(rng) ? 1 : 0;
        std::vector<int> roots;
        const WaterModel m = dualModel(domes.get(), marker.get(), mask.get(), A.get(), &roots);
        Image d(vekCopyImage(domes.get())), mk(vekCopyImage(marker.get()));
        Set given = setOf({0});
        vekSet *R = given.release();
        Image label;
        quietly([&] { label.reset(vekDualWaterGrayOnMask(d.get(), mk.get(), mask.get(), A.get(), &R)); });
        Set gotRoots(R);
        EXPECT_EQ(valuesOf(label.get()), m.label);
        EXPECT_EQ(valuesOf(mk.get()), m.marker);
        EXPECT_EQ(valuesOf(d.get()), m.basins);
        roots.push_back(0); // the set held a voxel before the call
        EXPECT_EQ(elemsOf(gotRoots.get()), roots);
        for (int p = 0; p < mask->n; p++) {
            if (mask->val[p] == 0) {
                EXPECT_EQ(d->val[p], domes->val[p]);
                EXPECT_EQ(mk->val[p], marker->val[p]);
            }
        }
    }
}

TEST(WaterGray, WaterDistSplitsObjectsAtLowSaddles) {
    // Two domes of the distance map inside one object, peaks 5 and 4, saddle 2; a second object
    // apart; background 0.
    Image dist = ownedImageOf(10, 1, 1, {1, 3, 5, 3, 2, 3, 4, 0, 2, 1});
    Image label = ownedImageOf(10, 1, 1, {1, 1, 1, 1, 1, 1, 1, 0, 7, 7});
    Adj A(vekCircular(1.0f));
    const std::vector<int> before = valuesOf(dist.get());
    // The lower dome rises 2 above the saddle: split for H <= 2, absorbed above.
    EXPECT_EQ(valuesOf(Image(vekWaterDist(dist.get(), label.get(), 2, A.get())).get()),
              (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 0, 3, 3}));
    EXPECT_EQ(valuesOf(Image(vekWaterDist(dist.get(), label.get(), 3, A.get())).get()),
              (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 0, 2, 2}));
    EXPECT_EQ(valuesOf(Image(vekWaterDist(dist.get(), label.get(), 100, A.get())).get()),
              (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 0, 2, 2}));
    EXPECT_EQ(valuesOf(dist.get()), before);
}

// ---- Water cut ----

namespace {


// A multiband image whose voxel p holds bands[p * m .. p * m + m).
MImage mimageOf(int xs, int ys, int zs, int m, const std::vector<float> &bands) {
    MImage img(vekCreateMImage(xs, ys, zs, m));
    for (unsigned long p = 0; p < img->n; p++) {
        for (int b = 0; b < m; b++) img->val[p][b] = bands.at(p * static_cast<unsigned long>(m) + static_cast<unsigned long>(b));
    }
    return img;
}

// The water cut written from its definition (referenceForest): every neighbour that has not left
// the queue is offered the integer part of the larger of the path value and the library's own band
// distance.
std::vector<int> referenceWaterCut(const vekMImage *img, const vekAdjRel *A, const std::vector<Seed> &seeds,
                                   const std::vector<int> &forbidden) {
    const auto offer = [img](int p, int q, const Reference &f,
                             const std::vector<char> &done) -> std::optional<int> {
        if (done[q]) return std::nullopt;
        const float larger = std::max(static_cast<float>(f.pathval[p]), vekMImageDist(img, p, q));
        return static_cast<int>(larger);
    };
    return referenceForest(img->xsize, img->ysize, img->zsize, A, seeds, forbidden, offer).label;
}

struct CutCase {
    const char *name;
    int xs, ys, zs, m;
    float lo, hi; // band values: a narrow range makes ties; one below 1 leaves the queue one bucket
    int nseeds, nlabels, nforbidden;
    float radius; // 0: the default relation
};

const CutCase kCutCases[] = {
    {"one band", 21, 15, 1, 1, 0.0f, 40.0f, 7, 3, 4, 0.0f},
    {"colour-like", 19, 17, 1, 3, 0.0f, 255.0f, 9, 4, 0, 0.0f},
    {"ties", 17, 13, 1, 2, 0.0f, 2.0f, 8, 3, 5, 1.5f},
    {"features below one", 16, 9, 1, 4, 0.0f, 0.9f, 5, 2, 0, 0.0f},
    {"no bands", 12, 7, 1, 0, 0.0f, 0.0f, 4, 3, 3, 0.0f},
    {"volume", 7, 6, 5, 2, 0.0f, 30.0f, 6, 3, 4, 0.0f},
    {"volume, 26-adjacency", 6, 5, 4, 3, -5.0f, 12.0f, 5, 2, 0, 1.8f},
};

} // namespace

TEST(WaterCut, MatchesReferenceOnRandomImages) {
    std::mt19937 rng(913);
    for (const CutCase &c : kCutCases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 3; trial++) {
            const int n = c.xs * c.ys * c.zs;
            std::uniform_real_distribution<float> value(c.lo, c.hi);
            std::vector<float> bands(static_cast<std::size_t>(n * c.m));
            for (float &b : bands) b = value(rng);
            MImage img = mimageOf(c.xs, c.ys, c.zs, c.m, bands);
            img->dz = 2.5f;
            const std::vector<Seed> seeds = randomSeeds(n, c.nseeds, c.nlabels, rng);
            std::vector<int> forbidden;
            std::uniform_int_distribution<int> pos(0, n - 1);
            for (int i = 0; i < c.nforbidden; i++) forbidden.push_back(pos(rng));
            LSet S = seedsOf(seeds);
            Set F = setOf(forbidden);
            Adj A(c.radius == 0.0f ? (c.zs == 1 ? vekCircular(1.0f) : vekSpheric(1.0f))
                                   : (c.zs == 1 ? vekCircular(c.radius) : vekSpheric(c.radius)));
            const std::vector<int> expected = referenceWaterCut(img.get(), A.get(), seeds, forbidden);
            // Values spanning more than the initial buckets make the queue grow, with its warning.
            vekImage *out = nullptr;
            stdoutOf([&] { out = vekWaterCut(img.get(), c.radius == 0.0f ? nullptr : A.get(), S.get(), F.get()); });
            Image label(out);
            EXPECT_EQ(valuesOf(label.get()), expected);
            EXPECT_EQ((std::vector<int>{label->xsize, label->ysize, label->zsize}),
                      (std::vector<int>{c.xs, c.ys, c.zs}));
            EXPECT_EQ(label->dz, 2.5f);
            std::vector<float> after(static_cast<std::size_t>(n * c.m));
            for (int p = 0; p < n; p++) {
                for (int b = 0; b < c.m; b++) after[static_cast<std::size_t>(p * c.m + b)] = img->val[p][b];
            }
            EXPECT_EQ(after, bands);
        }
    }
}

TEST(WaterCut, QueuedVoxelTakesALaterBetterPath) {
    // Voxel 1 is first offered 5 by the seed on its left, then 1 by the seed on its right, which
    // leaves the queue later: it is taken out and requeued with the better path and its label.
    MImage row = mimageOf(3, 1, 1, 1, {0.0f, 5.0f, 4.0f});
    LSet S = seedsOf({{0, 1}, {2, 2}});
    Image label(vekWaterCut(row.get(), nullptr, S.get(), nullptr));
    EXPECT_EQ(valuesOf(label.get()), std::vector<int>({1, 2, 2}));

    // Without bands every arc weighs 0: the seeds split the image breadth first, ties to the
    // earlier seed; a voxel listed again is queued behind the others with its later label.
    MImage flat(vekCreateMImage(7, 5, 1, 0));
    LSet ab = seedsOf({{8, 1}, {26, 2}});
    Image split(vekWaterCut(flat.get(), nullptr, ab.get(), nullptr));
    EXPECT_EQ(valuesOf(split.get()), breadthFirstSplit(7, 5, {1, 1, 0, 0}, 1, {5, 3, 0, 0}, 2));
    MImage line(vekCreateMImage(5, 1, 1, 2));
    LSet repeated = seedsOf({{0, 1}, {4, 2}, {0, 3}});
    Image l(vekWaterCut(line.get(), nullptr, repeated.get(), nullptr));
    EXPECT_EQ(valuesOf(l.get()), std::vector<int>({3, 3, 2, 2, 2}));

    // A forbidden wall keeps 0 and so does the side that no seed reaches; no seeds give zeros.
    Set wall = setOf({2, 7, 12});
    MImage grid(vekCreateMImage(5, 3, 1, 1));
    LSet left = seedsOf({{5, 4}});
    Image walled(vekWaterCut(grid.get(), nullptr, left.get(), wall.get()));
    EXPECT_EQ(valuesOf(walled.get()), std::vector<int>({4, 4, 0, 0, 0, 4, 4, 0, 0, 0, 4, 4, 0, 0, 0}));
    Image none(vekWaterCut(grid.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(valuesOf(none.get()), std::vector<int>(15, 0));
}

TEST(WaterCut, ExtremeFeaturesStayWithinTheIntRange) {
    // Distances beyond the int range cannot make a path: the voxels behind them stay unreached.
    // An infinite or NaN feature is refused before any work, naming its voxel and band.
    MImage img = mimageOf(4, 1, 1, 1, {0.0f, 1.0f, 3e9f, 3e9f});
    LSet S = seedsOf({{0, 1}});
    vekImage *out = nullptr;
    stdoutOf([&] { out = vekWaterCut(img.get(), nullptr, S.get(), nullptr); });
    Image label(out);
    EXPECT_EQ(valuesOf(label.get()), (std::vector<int>{1, 1, 0, 0}));
    for (const float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        MImage odd = mimageOf(4, 1, 1, 1, {0.0f, bad, 2.0f, 2.0f});
        EXPECT_EQ(fatalOf([&] { Image l(vekWaterCut(odd.get(), nullptr, S.get(), nullptr)); }),
                  "vekWaterCut: Voxel 1 has a non-finite value in band 0");
    }
}

TEST(WaterCut, SeedsAndForbiddenVoxelsOutsideTheImageAreRefused) {
    MImage img(vekCreateMImage(3, 3, 1, 2));
    LSet low = seedsOf({{4, 1}, {-1, 2}});
    LSet good = seedsOf({{4, 1}});
    Set bad = setOf({0, 9});
    EXPECT_EQ(fatalOf([&] { vekWaterCut(img.get(), nullptr, low.get(), nullptr); }),
              "vekWaterCut: Invalid element -1: outside [0, 9)");
    EXPECT_EQ(fatalOf([&] { vekWaterCut(img.get(), nullptr, good.get(), bad.get()); }),
              "vekWaterCut: Invalid element 9: outside [0, 9)");
    EXPECT_EXIT(vekWaterCut(img.get(), nullptr, low.get(), nullptr), ::testing::ExitedWithCode(255),
                "Invalid element -1: outside \\[0, 9\\)");
}

} // namespace watersheds
