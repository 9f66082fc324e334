// The dynamic forest: trees that keep the sums of their voxels' features, markers added and removed
// between differential runs, and the one-shot delineations.
#include <cfloat>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "forest/forest_helpers.hpp"
#include "graph/graph_helpers.hpp"
#include "vekDynamicForest.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace dynamic_forest {

using namespace vek::test;

namespace {

struct DynForestDel {
    void operator()(vekDynamicForest *F) const { vekDestroyDynamicForest(&F); }
};
using DynForest = std::unique_ptr<vekDynamicForest, DynForestDel>;

MImage mimageOf(int xs, int ys, int m, const std::vector<float> &values) {
    MImage img(vekCreateMImage(xs, ys, 1, m));
    for (int p = 0; p < xs * ys; p++) {
        for (int b = 0; b < m; b++) img->val[p][b] = values[static_cast<std::size_t>(p * m + b)];
    }
    return img;
}

// The line image of the mends: six voxels, features 0, 1, 2, 10, 11, 12.
MImage lineImage() { return mimageOf(6, 1, 1, {0, 1, 2, 10, 11, 12}); }

std::vector<int> ints(const vekImage *img) { return std::vector<int>(img->val, img->val + img->n); }
std::vector<float> floats(const vekFImage *img) { return std::vector<float>(img->val, img->val + img->n); }

void add(vekDynamicForest *F, const std::vector<Seed> &seeds) {
    LSet S = seedsOf(seeds);
    vekAddMarkersToDynamicForest(F, S.get());
}

void remove(vekDynamicForest *F, const std::vector<int> &voxels) {
    Set S = setOf(voxels);
    vekRemMarkersFromDynamicForest(F, S.get());
}

// Every tree on the list counts exactly the voxels that point to it (nnodes and sums, which stay
// exact on integer features), and no voxel points to a tree off the list.
void expectTreesCountTheirVoxels(const vekDynamicForest *F, const std::string &when) {
    std::set<const vekDynamicTree *> listed;
    for (const vekDynamicTree *T = F->tree_list; T != nullptr; T = T->next) {
        EXPECT_TRUE(listed.insert(T).second);
        if (T->next != nullptr) {
            EXPECT_EQ(T->next->prev, T);
        }
    }
    const int n = F->cost->n, m = static_cast<int>(F->mimg->m);
    std::map<const vekDynamicTree *, std::pair<int, std::vector<double>>> counted;
    for (int p = 0; p < n; p++) {
        const vekDynamicTree *T = F->tree_map[p];
        if (T == nullptr) continue;
        ASSERT_TRUE(listed.count(T)) << when << ": voxel " << p << " points to a released tree";
        auto &c = counted[T];
        c.first++;
        c.second.resize(static_cast<std::size_t>(m));
        for (int b = 0; b < m; b++) c.second[static_cast<std::size_t>(b)] += F->mimg->val[p][b];
    }
    for (const vekDynamicTree *T : listed) {
        const auto &c = counted[T];
        EXPECT_EQ(T->nnodes, c.first) << when;
        for (int b = 0; b < m; b++)
            EXPECT_EQ(T->sum[b], c.first == 0 ? 0.0 : c.second[static_cast<std::size_t>(b)]) << when << ", band " << b;
    }
}

// After a run: the heap empty and white, every marker a root of its own counted tree.
void expectRunLeftAForest(const vekDynamicForest *F, const std::map<int, int> &markers, const std::string &when) {
    EXPECT_EQ(F->heap->last, -1) << when;
    for (int p = 0; p < F->cost->n; p++) ASSERT_EQ(F->heap->color[p], VEK_WHITE) << when << ", voxel " << p;
    for (const auto &[r, l] : markers) {
        EXPECT_EQ(F->root->val[r], r) << when;
        EXPECT_EQ(F->pred->val[r], -1) << when;
        EXPECT_EQ(F->cost->val[r], 0.0f) << when;
        EXPECT_EQ(F->label->val[r], l) << when;
        ASSERT_NE(F->tree_map[r], nullptr) << when;
    }
    // A conquered voxel hangs from a voxel of its label and root.
    for (int p = 0; p < F->cost->n; p++) {
        const int u = F->pred->val[p];
        if (u < 0 || F->cost->val[p] == FLT_MAX) continue;
        EXPECT_EQ(F->label->val[p], F->label->val[u]) << when << ", voxel " << p;
        EXPECT_GE(F->cost->val[p], F->cost->val[u]) << when << ", voxel " << p;
    }
    expectTreesCountTheirVoxels(F, when);
}

// The created state.
void expectCreated(const vekDynamicForest *F) {
    const int n = F->cost->n;
    EXPECT_EQ(F->tree_list, nullptr);
    EXPECT_EQ(F->heap->last, -1);
    for (int p = 0; p < n; p++) {
        EXPECT_EQ(F->cost->val[p], FLT_MAX);
        EXPECT_EQ(F->label->val[p], 0);
        EXPECT_EQ(F->marker->val[p], 0);
        EXPECT_EQ(F->root->val[p], p);
        EXPECT_EQ(F->pred->val[p], -1);
        EXPECT_EQ(F->tree_map[p], nullptr);
        EXPECT_EQ(F->heap->color[p], VEK_WHITE);
    }
}

} // namespace

TEST(DynamicForest, RemovingATreeCountsEachSurvivingVoxelOnce) {
    MImage img = lineImage();
    Adj A(vekCircular(1.0f));
    DynForest F(vekCreateDynamicForest(img.get(), A.get()));
    add(F.get(), {{0, 1}, {5, 2}});
    vekDiffDynamicVEK(F.get());
    EXPECT_EQ(ints(F->label), (std::vector<int>{1, 1, 1, 2, 2, 2}));
    expectRunLeftAForest(F.get(), {{0, 1}, {5, 2}}, "first run");
    remove(F.get(), {5});
    vekDiffDynamicVEK(F.get());
    EXPECT_EQ(ints(F->label), std::vector<int>(6, 1));
    expectRunLeftAForest(F.get(), {{0, 1}}, "after removing 5");
    ASSERT_NE(F->tree_list, nullptr);
    EXPECT_EQ(F->tree_list->next, nullptr);
    EXPECT_EQ(F->tree_list->nnodes, 6);
    EXPECT_EQ(F->tree_list->sum[0], 36.0f);
    // The arc weights read the mean of the six voxels.
    EXPECT_EQ(vekDynamicArcWeight(F.get(), 2, 3), 16.0f);
}

TEST(DynamicForest, RemovalsBeforeARunTakeQueuedVoxelsOutOfTheHeap) {
    MImage img = lineImage();
    Adj A(vekCircular(1.0f));
    // remove, remove, run: the first removal queues voxels of the second tree.
    DynForest F(vekCreateDynamicForest(img.get(), A.get()));
    add(F.get(), {{0, 1}, {5, 2}});
    vekDiffDynamicVEK(F.get());
    remove(F.get(), {0});
    remove(F.get(), {5});
    vekDiffDynamicVEK(F.get());
    EXPECT_EQ(floats(F->cost), std::vector<float>(6, FLT_MAX));
    EXPECT_EQ(F->tree_list, nullptr);
    // Unreached voxels keep their old labels and roots.
    EXPECT_EQ(ints(F->label), (std::vector<int>{1, 1, 1, 2, 2, 2}));
    expectRunLeftAForest(F.get(), {}, "remove, remove, run");
    // add, remove, run: a marker removed while queued; removing it again (its root's cost is the
    // removed value), an empty set and a null one change nothing.
    DynForest G(vekCreateDynamicForest(img.get(), A.get()));
    add(G.get(), {{0, 1}, {5, 2}});
    remove(G.get(), {0});
    remove(G.get(), {0});
    vekRemMarkersFromDynamicForest(G.get(), nullptr);
    Set empty = setOf({});
    vekSet *none = vekDynamicTreeRemoval(G.get(), empty.get());
    EXPECT_EQ(none, nullptr);
    vekDiffDynamicVEK(G.get());
    EXPECT_EQ(ints(G->label), (std::vector<int>{2, 2, 2, 2, 2, 2}));
    expectRunLeftAForest(G.get(), {{5, 2}}, "add, remove, run");
    // Removing the only marker leaves everything unreached after the next run.
    remove(G.get(), {3});
    vekDiffDynamicVEK(G.get());
    EXPECT_EQ(floats(G->cost), std::vector<float>(6, FLT_MAX));
    EXPECT_EQ(ints(G->label), std::vector<int>(6, 2));
    expectRunLeftAForest(G.get(), {}, "only marker removed");
}

TEST(DynamicForest, AMarkerOnAConqueredVoxelLeavesItsOldTree) {
    MImage img = lineImage();
    Adj A(vekCircular(1.0f));
    DynForest F(vekCreateDynamicForest(img.get(), A.get()));
    add(F.get(), {{0, 1}, {5, 2}});
    vekDiffDynamicVEK(F.get());
    const vekDynamicTree *left = F->tree_map[0];
    ASSERT_EQ(left->nnodes, 3);
    add(F.get(), {{2, 3}});
    EXPECT_EQ(left->nnodes, 2); // withdrawn when it became a root
    expectTreesCountTheirVoxels(F.get(), "marker added");
    vekDiffDynamicVEK(F.get());
    EXPECT_EQ(F->label->val[2], 3);
    expectRunLeftAForest(F.get(), {{0, 1}, {5, 2}, {2, 3}}, "marker on a conquered voxel");
    // A run with nothing queued changes nothing.
    const std::vector<int> labels = ints(F->label);
    vekDiffDynamicVEK(F.get());
    EXPECT_EQ(ints(F->label), labels);
    expectRunLeftAForest(F.get(), {{0, 1}, {5, 2}, {2, 3}}, "empty heap");
}

TEST(DynamicForest, AnEqualOfferIsRefused) {
    // Voxel 1 is offered 25 by both markers: the first offer stands.
    MImage img = mimageOf(3, 1, 1, {0, 5, 10});
    Adj A(vekCircular(1.0f));
    DynForest F(vekCreateDynamicForest(img.get(), A.get()));
    add(F.get(), {{0, 1}, {2, 2}});
    vekDiffDynamicVEK(F.get());
    EXPECT_EQ(ints(F->label), (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(F->cost->val[1], 25.0f);
    EXPECT_EQ(F->tree_map[0]->nnodes, 2);
    EXPECT_EQ(F->tree_map[2]->nnodes, 1);
}

TEST(DynamicForest, RandomEditSequencesKeepTheTreesExact) {
    for (unsigned seed = 1; seed <= 4; seed++) {
        std::mt19937 rng(seed);
        const int xs = 16, ys = 14, n = xs * ys, m = 3;
        std::uniform_int_distribution<int> level(0, 6), voxel(0, n - 1), label(1, 4);
        std::vector<float> values(static_cast<std::size_t>(n * m));
        for (float &v : values) v = static_cast<float>(level(rng));
        MImage img = mimageOf(xs, ys, m, values);
        Adj A(vekCircular(seed % 2 == 0 ? 1.5f : 1.0f));
        DynForest F(vekCreateDynamicForest(img.get(), A.get()));
        std::map<int, int> markers;
        for (int step = 0; step < 12; step++) {
            const std::string when = "seed " + std::to_string(seed) + ", step " + std::to_string(step);
            // Removals: voxels of live trees (the caller's limit), and now and then twice one tree.
            std::vector<int> removed;
            for (int k = 0; step > 0 && k < 2; k++) {
                const int p = voxel(rng);
                const int r = F->root->val[p];
                if (markers.count(r) == 0 || F->cost->val[p] == FLT_MAX) continue;
                removed.push_back(p);
                if (k == 1) removed.push_back(r);
                markers.erase(r);
            }
            if (!removed.empty()) remove(F.get(), removed);
            expectTreesCountTheirVoxels(F.get(), when + ", removed");
            // Distinct new markers, on conquered voxels too; some steps do not run before the next.
            std::vector<Seed> added;
            for (int k = 0; k < (step == 0 ? 5 : 2); k++) {
                const int p = voxel(rng);
                if (markers.count(p) != 0) continue;
                markers[p] = label(rng);
                added.push_back({p, markers[p]});
            }
            add(F.get(), added);
            if (step % 4 == 3) continue;
            vekDiffDynamicVEK(F.get());
            expectRunLeftAForest(F.get(), markers, when);
        }
        vekResetDynamicForest(F.get());
        expectCreated(F.get());
    }
}

TEST(DynamicForest, OneShotRootDelineationIsCreateAddRunCopy) {
    std::mt19937 rng(8);
    const int xs = 20, ys = 15, n = xs * ys;
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(n * 3));
    for (float &v : values) v = u(rng);
    MImage img = mimageOf(xs, ys, 3, values);
    Adj A(vekCircular(1.5f));
    const std::vector<Seed> seeds = {{3, 1}, {250, 2}, {120, 1}, {299, 3}};
    LSet S = seedsOf(seeds);
    Image once(vekDynamicTreesRoot(img.get(), S.get(), A.get()));
    DynForest F(vekCreateDynamicForest(img.get(), A.get()));
    vekAddMarkersToDynamicForest(F.get(), S.get());
    vekDiffDynamicVEK(F.get());
    EXPECT_EQ(valuesOf(once.get()), ints(F->label));
    // No seeds: nothing is reached, every label 0.
    Image none(vekDynamicTreesRoot(img.get(), nullptr, A.get()));
    EXPECT_EQ(valuesOf(none.get()), std::vector<int>(n, 0));
    Image noneObject(vekDynamicTreesObject(img.get(), nullptr, A.get()));
    EXPECT_EQ(valuesOf(noneObject.get()), std::vector<int>(n, 0));
}

TEST(DynamicForest, ObjectSeedsOfOneLabelShareOneTree) {
    // Label 1 at voxels 0 and 4 (features 0 and 12: mean 6), label 2 at voxel 2 (feature 3). Voxels 1
    // and 3 (feature 6) go to label 1 in the object variant and to label 2 with a tree per seed.
    MImage img = mimageOf(5, 1, 1, {0, 6, 3, 6, 12});
    Adj A(vekCircular(1.0f));
    LSet S = seedsOf({{0, 1}, {4, 1}, {2, 2}});
    Image object(vekDynamicTreesObject(img.get(), S.get(), A.get()));
    Image root(vekDynamicTreesRoot(img.get(), S.get(), A.get()));
    EXPECT_EQ(valuesOf(object.get()), (std::vector<int>{1, 1, 2, 1, 1}));
    EXPECT_EQ(valuesOf(root.get()), (std::vector<int>{1, 2, 2, 2, 1}));
    // Labels need not be voxel indices: the variant keeps its own table of trees.
    LSet big = seedsOf({{0, 100000}, {4, 7}});
    Image labels(vekDynamicTreesObject(img.get(), big.get(), A.get()));
    EXPECT_EQ(valuesOf(labels.get()), (std::vector<int>{100000, 100000, 100000, 7, 7}));
}

TEST(DynamicForest, ResetAndTheTreeList) {
    MImage img = lineImage();
    Adj A(vekCircular(1.0f));
    DynForest F(vekCreateDynamicForest(img.get(), A.get()));
    expectCreated(F.get());
    add(F.get(), {{0, 1}, {5, 2}});
    vekDiffDynamicVEK(F.get());
    add(F.get(), {{3, 4}}); // queued when reset
    vekResetDynamicForest(F.get());
    expectCreated(F.get());
    // A new tree goes to the head; removing the head moves it.
    vekDynamicTree *list = nullptr;
    vekDynamicTree *a = vekInsertDynamicTree(&list, 2), *b = vekInsertDynamicTree(&list, 2);
    vekDynamicTree *c = vekInsertDynamicTree(&list, 0);
    EXPECT_EQ(list, c);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(b->prev, c);
    EXPECT_EQ(a->sum[0] + a->sum[1], 0.0f);
    vekRemoveDynamicTree(&list, &b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c->next, a);
    EXPECT_EQ(a->prev, c);
    vekRemoveDynamicTree(&list, &c);
    EXPECT_EQ(list, a);
    vekDestroyDynamicTrees(&list);
    EXPECT_EQ(list, nullptr);
    vekDestroyDynamicForest(nullptr);
    vekDynamicForest *zero = static_cast<vekDynamicForest *>(std::calloc(1, sizeof(vekDynamicForest)));
    vekDestroyDynamicForest(&zero);
    EXPECT_EQ(zero, nullptr);
}

TEST(DynamicForest, CountingAndWeightsThroughThePublicOperations) {
    MImage img = lineImage();
    Adj A(vekCircular(1.0f));
    DynForest F(vekCreateDynamicForest(img.get(), A.get()));
    add(F.get(), {{0, 1}});
    vekDynamicTree *T = F->tree_map[0];
    // Counting twice counts once; withdrawing a voxel counted nowhere does nothing.
    F->root->val[1] = 0;
    vekUpdateDynamicTree(F.get(), 1, 0);
    vekUpdateDynamicTree(F.get(), 1, 0);
    EXPECT_EQ(T->nnodes, 2);
    EXPECT_EQ(T->sum[0], 1.0f);
    EXPECT_EQ(vekDynamicArcWeight(F.get(), 1, 3), 90.25f); // (0.5 - 10)^2
    vekUpdateDynamicTree(F.get(), 1, 1);
    vekUpdateDynamicTree(F.get(), 1, 1);
    vekUpdateDynamicTree(F.get(), 1, 7);
    EXPECT_EQ(T->nnodes, 1);
    EXPECT_EQ(F->tree_map[1], nullptr);
    // The label-indexed use of the map.
    F->label->val[2] = 0;
    EXPECT_EQ(vek_dynamic_dist_object(F.get(), 2, 3), 100.0f);
    vek_update_dynamic_trees_object(F.get(), 2);
    EXPECT_EQ(T->nnodes, 2);
    EXPECT_EQ(T->sum[0], 2.0f);
    EXPECT_EQ(F->tree_map[2], nullptr);
}

TEST(DynamicForest, BadInputStopsWithTheLibrarysMessages) {
    MImage img = lineImage();
    Adj A(vekCircular(1.0f));
    DynForest F(vekCreateDynamicForest(img.get(), A.get()));
    LSet outside = seedsOf({{6, 1}});
    LSet negative = seedsOf({{1, 2}, {2, -1}});
    struct Case {
        std::function<void()> call;
        const char *error;
    };
    const std::vector<Case> cases = {
        {[&] { vekCreateDynamicForest(img.get(), nullptr); }, "vekCreateDynamicForest: Adjacency relation is NULL"},
        {[&] { vekDiffDynamicVEK(nullptr); }, "vekDiffDynamicVEK: Dynamic forest is NULL"},
        {[&] { vekAddMarkersToDynamicForest(F.get(), outside.get()); },
         "vekAddMarkersToDynamicForest: Invalid element 6: outside [0, 6)"},
        {[&] { vekDynamicTreesRoot(img.get(), outside.get(), A.get()); }, "vekDynamicTreesRoot: Invalid element 6: outside [0, 6)"},
        {[&] { vekDynamicTreesObject(img.get(), negative.get(), A.get()); },
         "vekDynamicTreesObject: Seed labels must not be negative"},
        {[&] { vekDynamicTreesObject(nullptr, nullptr, A.get()); }, "vekDynamicTreesObject: Image is NULL"},
        {[&] { vekDynamicArcWeight(F.get(), 1, 2); }, "vekDynamicArcWeight: The root of voxel 1 has no tree"},
        {[&] { vekDynamicSubtreeRemoval(F.get(), -1); }, "vekDynamicSubtreeRemoval: Invalid voxel -1: outside [0, 6)"},
        {[&] { vek_dynamic_dist_object(F.get(), 0, 1); }, "vek_dynamic_dist_object: Label 0 has no tree"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
}

} // namespace dynamic_forest
