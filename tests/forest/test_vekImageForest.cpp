/*
 * Exercises the image forest and the operations that edit it: creation and reset, removal by tree,
 * marker or label region, label switching, border relabelling, subtree propagation and path
 * length. The removal tests build a small forest by hand, call one operation and read the result
 * back from the forest's maps. Removal shows as a path value of INT_MAX, and the border voxels
 * that some removals return are checked as a set. Calls with bad input go through a helper that
 * yields the fatal message, so a test can carry on and check that the forest is unchanged.
 */
#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "forest_helpers.hpp"
#include "vekImageForest.h"
#include "vek_test.hpp"

namespace image_forest {

using namespace vek::test;

namespace {

// Takes a copy, so the caller's vector keeps its order. Frontiers pass through here because the
// tests fix which voxels come back, not their order.
std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A forest whose maps are written by hand. The 6x2 image (indices 0-5 on the first row, 6-11 on
// the second) holds three trees:
//   A, root 0: 1 and 6 hang from 0, 7 from 6          label 1, marker 10
//   B, root 2: 3 and 8 hang from 2, 9 from 3          label 2, marker 10 (touches A)
//   C, root 5: 4 and 11 hang from 5, 10 from 11       label 0, marker 30 (touches B)
struct HandForest {
    // The forest keeps pointers to the image and the adjacency. Members are destroyed in reverse
    // order, so fst must stay declared after img and A to be released before them.
    Image img = ownedImageOf(6, 2, 1, std::vector<int>(12, 1));
    Adj A = adjacency(true);
    Forest fst{vekCreateImageForest(img.get(), A.get())};

    HandForest() {
        // The index is the voxel and the value its predecessor, with -1 for a root. The root map
        // below must agree with these links: 7 leads to 6 and 6 to 0, so root[7] is 0.
        const std::vector<int> pred = {-1, 0, -1, 2, 5, -1, 0, 6, 2, 3, 11, 5};
        const std::vector<int> root = {0, 0, 2, 2, 5, 5, 0, 0, 2, 2, 5, 5};
        const std::vector<int> label = {1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0};
        const std::vector<int> marker = {10, 10, 10, 10, 30, 30, 10, 10, 10, 10, 30, 30};
        for (int p = 0; p < 12; p++) {
            fst->pred->val[p] = pred[p];
            fst->root->val[p] = root[p];
            fst->label->val[p] = label[p];
            fst->marker->val[p] = marker[p];
            // Creation leaves every path value at INT_MAX, which removed() reads as removed. Each
            // voxel therefore needs some other value here; 0 and 1 are enough and are not real
            // path costs.
            fst->pathval->val[p] = pred[p] == -1 ? 0 : 1;
        }
    }
    // Holds only while the queue removes the minimum first, since a maximum-first forest resets to
    // INT_MIN. The indices come out in increasing order, so results compare without sorting.
    std::vector<int> removed() const {
        std::vector<int> out;
        for (int p = 0; p < 12; p++) {
            if (fst->pathval->val[p] == INT_MAX) out.push_back(p);
        }
        return out;
    }
};

} // namespace

TEST(ImageForest, CreationGivesAResetForestOverTheImage) {
    Image img = ownedImageOf(3, 3, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    // Distinct voxel sizes, so that the loop over the five maps can tell a copied size from a
    // default one.
    img->dx = 2.0f;
    img->dz = 0.5f;
    Adj A = adjacency(true);
    Forest fst(vekCreateImageForest(img.get(), A.get()));
    EXPECT_EQ(fst->img, img.get());
    EXPECT_EQ(fst->A, A.get());
    EXPECT_EQ(valuesOf(fst->pathval), std::vector<int>(9, INT_MAX));
    EXPECT_EQ(valuesOf(fst->label), std::vector<int>(9, 0));
    EXPECT_EQ(valuesOf(fst->marker), std::vector<int>(9, 0));
    EXPECT_EQ(valuesOf(fst->pred), std::vector<int>(9, -1));
    // Before any path is grown each voxel is its own root, although its predecessor is already -1.
    EXPECT_EQ(valuesOf(fst->root), std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8}));
    for (vekImage *m : {fst->pathval, fst->label, fst->root, fst->pred, fst->marker}) {
        EXPECT_EQ(m->dx, 2.0f);
        EXPECT_EQ(m->dz, 0.5f);
    }
    EXPECT_EQ(fst->processed->n, 9);
    EXPECT_EQ(fst->Q->nelems, 9);
    // The queue shares the path value buffer instead of holding a copy, so a cost written to
    // pathval is the cost the queue sees.
    EXPECT_EQ(fst->Q->value, fst->pathval->val);
    EXPECT_EQ(fst->Q->tiebreak, VEK_TIEBREAK_FIFO);
    EXPECT_EQ(fst->Q->removal_policy, VEK_REMOVE_MIN);

    // Under maximum-first removal the worst value is INT_MIN; processed keeps its bits.
    vekBMapSet1(fst->processed, 4);
    fst->label->val[2] = 7;
    // The reset takes its worst value from the policy in force at the time of the call, so the
    // policy has to change first.
    fst->Q->removal_policy = VEK_REMOVE_MAX;
    vekResetImageForest(fst.get());
    EXPECT_EQ(valuesOf(fst->pathval), std::vector<int>(9, INT_MIN));
    EXPECT_EQ(valuesOf(fst->label), std::vector<int>(9, 0));
    EXPECT_TRUE(vekBMapValue(fst->processed, 4));

    // Ownership leaves the smart pointer here because the destroy call frees the forest and clears
    // only the pointer it is given; otherwise the forest would be freed a second time at scope
    // end.
    vekImageForest *gone = fst.release();
    vekDestroyImageForest(&gone);
    EXPECT_EQ(gone, nullptr);
    vekDestroyImageForest(&gone);
    vekDestroyImageForest(nullptr);
}

TEST(ImageForest, QueueHasAtLeast65536BucketsAndMoreForLargeWeights) {
    const struct {
        int maximum;
        // The expected count is the larger of maximum + 1 and 65536: 70000 needs 70001 buckets,
        // 65535 needs exactly 65536, and 65534 would need 65535 but gets the floor.
        int buckets;
    } rows[] = {{70000, 70001}, {65535, 65536}, {65534, 65536}, {0, 65536}, {-9, 65536}};
    Adj A = adjacency(true);
    for (const auto &row : rows) {
        // The second voxel is 0 for the rows with a maximum of 0 or more. For -9 it is -9 as well,
        // as a 0 there would become the image's maximum.
        Image img = ownedImageOf(2, 1, 1, {row.maximum, std::min(row.maximum, 0)});
        Forest fst(vekCreateImageForest(img.get(), A.get()));
        EXPECT_EQ(fst->Q->nbuckets, row.buckets) << row.maximum;
    }
}

TEST(TreeRemoval, RemovesWholeTreesFromTheirRootAndReturnsTheFrontierOnce) {
    HandForest h;
    // 7 lies two links below the root of A: the whole of A goes; the second entry in A is a no-op.
    Set entries = setOf({7, 1});
    const std::vector<int> frontier = takeSet(vekTreeRemoval(h.fst.get(), entries.get()));
    EXPECT_EQ(h.removed(), std::vector<int>({0, 1, 6, 7}));
    EXPECT_EQ(frontier.size(), 2u);
    EXPECT_EQ(sorted(frontier), std::vector<int>({2, 8}));
    // Removed voxels become roots in pred, while the root map still names the old root 0 for them.
    for (int p : h.removed()) EXPECT_EQ(h.fst->pred->val[p], -1);
    // Only pathval and pred change on removed voxels.
    EXPECT_EQ(valuesOf(h.fst->label), std::vector<int>({1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0}));
    EXPECT_EQ(valuesOf(h.fst->root), std::vector<int>({0, 0, 2, 2, 5, 5, 0, 0, 2, 2, 5, 5}));
    EXPECT_EQ(h.fst->marker->val[7], 10);
    // Voxel 9 belongs to B, which borders the removed tree but must keep its links.
    EXPECT_EQ(h.fst->pred->val[9], 3);

    // Entries whose tree is already gone remove nothing; a null set neither.
    Set again = setOf({6});
    EXPECT_EQ(vekTreeRemoval(h.fst.get(), again.get()), nullptr);
    EXPECT_EQ(vekTreeRemoval(h.fst.get(), nullptr), nullptr);
    EXPECT_EQ(h.removed(), std::vector<int>({0, 1, 6, 7}));
}

TEST(TreeRemoval, FrontierLeavesOutRemovedVoxelsAndIsNullWhenNothingBorders) {
    // One tree covering the whole image: everything goes and nothing is left to border it.
    Image img = ownedImageOf(3, 1, 1, {1, 1, 1});
    Adj A = adjacency(true);
    Forest fst(vekCreateImageForest(img.get(), A.get()));
    // A chain in which 2 hangs from 1 and 1 from the root 0. The entry below is the leaf, so the
    // removal has to climb to the root before it can take the whole tree.
    const int pred[] = {-1, 0, 1};
    for (int p = 0; p < 3; p++) {
        fst->pred->val[p] = pred[p];
        fst->root->val[p] = 0;
        fst->pathval->val[p] = p;
    }
    Set entries = setOf({2});
    EXPECT_EQ(vekTreeRemoval(fst.get(), entries.get()), nullptr);
    EXPECT_EQ(valuesOf(fst->pathval), std::vector<int>(3, INT_MAX));
}

// Entry 7 lies in A, and B touches A with the same marker 10, so both go. C touches B but has
// marker 30, so its voxels 4 and 10 remain as the frontier.
TEST(MarkerRemoval, TakesTouchingTreesOfTheSameMarker) {
    HandForest h;
    Set entries = setOf({7});
    const std::vector<int> frontier = takeSet(vekMarkerRemoval(h.fst.get(), entries.get()));
    EXPECT_EQ(h.removed(), std::vector<int>({0, 1, 2, 3, 6, 7, 8, 9}));
    EXPECT_EQ(sorted(frontier), std::vector<int>({4, 10}));
}

TEST(CompRemoval, RemovesTheSameLabelRegionOfRemovalSeedsOnly) {
    HandForest h;
    // Entries of other labels do nothing.
    LSet ignored = seedsOf({{7, 5}, {1, 0}, {9, -2}});
    EXPECT_EQ(vekCompRemoval(h.fst.get(), ignored.get()), nullptr);
    EXPECT_TRUE(h.removed().empty());

    // The entry at 7 is ignored, and the one at 1 takes the region of label 1. The region stops at
    // B, whose label is 2 even though its marker equals that of A.
    LSet seeds = seedsOf({{7, 5}, {1, -1}});
    const std::vector<int> frontier = takeSet(vekCompRemoval(h.fst.get(), seeds.get()));
    EXPECT_EQ(h.removed(), std::vector<int>({0, 1, 6, 7}));
    EXPECT_EQ(frontier.size(), 2u);
    EXPECT_EQ(sorted(frontier), std::vector<int>({2, 8}));

    // A later removal seed in the background region.
    LSet c = seedsOf({{10, -1}});
    const std::vector<int> frontier2 = takeSet(vekCompRemoval(h.fst.get(), c.get()));
    EXPECT_EQ(h.removed(), std::vector<int>({0, 1, 4, 5, 6, 7, 10, 11}));
    // Only the borders of the region removed by this call are returned: 3 and 9 touch C, while 2
    // and 8 touch the gap left by the earlier call and are not listed again.
    EXPECT_EQ(sorted(frontier2), std::vector<int>({3, 9}));
}

TEST(CompRemovalWithoutFrontier, RemovesOnlyForCorrectiveSeeds) {
    const struct {
        const char *name;
        // The seed is an element and its label, to be compared with the label the forest gives
        // that element: 1 at voxel 7 and 0 at voxel 10.
        Seed seed;
        std::vector<int> removed;
    } rows[] = {
        {"another class inside an object takes the object's region", {7, 2}, {0, 1, 6, 7}},
        {"the object's own label changes nothing", {7, 1}, {}},
        {"a negative label inside an object changes nothing", {7, -1}, {}},
        {"an object seed in the background takes the background tree", {10, 3}, {4, 5, 10, 11}},
        {"a background seed in the background changes nothing", {10, 0}, {}},
    };
    for (const auto &row : rows) {
        // Removal alters the maps, so each row starts from a new forest.
        HandForest h;
        LSet seeds = seedsOf({row.seed});
        vekCompRemovalWithoutFrontier(h.fst.get(), seeds.get());
        EXPECT_EQ(h.removed(), row.removed) << row.name;
    }
}

TEST(SwitchTreeLabels, TogglesEachRegionOnceAndTwiceRestores) {
    HandForest h;
    EXPECT_EQ(fatalOf([&] { vekSwitchTreeLabels(h.fst.get(), nullptr, nullptr); }),
              "vekSwitchTreeLabels: Seeds must be specified");
    // Two entries in region A (root 0) toggle it once, with the first entry's label.
    LSet seeds = seedsOf({{7, 4}, {1, 9}, {9, 6}});
    // With no label image given, the call makes one that the caller owns. Region C has no seed and
    // stays 0.
    Image labels(vekSwitchTreeLabels(h.fst.get(), seeds.get(), nullptr));
    EXPECT_EQ(valuesOf(labels.get()), std::vector<int>({4, 4, 6, 6, 0, 0, 4, 4, 6, 6, 0, 0}));
    // Given an image, the call edits it in place and returns the same pointer, so labels remains
    // its sole owner. The regions holding 4 and 6 go back to 0.
    vekImage *same = vekSwitchTreeLabels(h.fst.get(), seeds.get(), labels.get());
    EXPECT_EQ(same, labels.get());
    EXPECT_EQ(valuesOf(labels.get()), std::vector<int>(12, 0));
    Image wrong = ownedImageOf(3, 1, 1, {0, 0, 0});
    EXPECT_NE(fatalOf([&] { vekSwitchTreeLabels(h.fst.get(), seeds.get(), wrong.get()); }), "");
}

TEST(RelabelBorderTreesAsBkg, LabelsOnTheFrameBecomeBackground) {
    // 5x5: a block of 2 with a 3 in its middle, a 5 on the frame and another 5 inside.
    std::vector<int> label(25, 0);
    for (int y = 1; y <= 3; y++) {
        for (int x = 1; x <= 3; x++) label[x + 5 * y] = 2;
    }
    label[12] = 3;
    label[0] = 5;
    // Voxel 6 is at (1, 1), off the frame, and meets voxel 0 only diagonally. It still becomes
    // background because the choice goes by label value: 5 occurs on the frame, 2 and 3 do not.
    label[6] = 5;
    Image img = ownedImageOf(5, 5, 1, std::vector<int>(25, 1));
    Adj A = adjacency(true);
    Forest fst(vekCreateImageForest(img.get(), A.get()));
    for (int p = 0; p < 25; p++) fst->label->val[p] = label[p];
    vekRelabelBorderTreesAsBkg(fst.get());
    label[0] = label[6] = 0;
    EXPECT_EQ(valuesOf(fst->label), label);
    // Only labels change; the path values show that the trees are not reset.
    EXPECT_EQ(valuesOf(fst->pathval), std::vector<int>(25, INT_MAX));

    // Voxel 18 is at (3, 3), so a negative label is refused even away from the frame.
    fst->label->val[18] = -2;
    EXPECT_EQ(fatalOf([&] { vekRelabelBorderTreesAsBkg(fst.get()); }),
              "vekRelabelBorderTreesAsBkg: Invalid label -2: labels must not be negative");
}

TEST(PropagateLabelMarkerAndRootToSubtree, WritesTheRootsLabelAndMarkerDownTheSubtree) {
    HandForest h;
    Image label = ownedImageOf(6, 2, 1, std::vector<int>(12, 0));
    Image marker = ownedImageOf(6, 2, 1, std::vector<int>(12, 0));
    // The new values are read from these two images at the start voxel, then written to both the
    // images and the forest's own maps.
    label->val[3] = 9;
    marker->val[3] = 99;
    vekPropagateLabelMarkerAndRootToSubtree(h.fst.get(), h.A.get(), label.get(), marker.get(), 3);
    std::vector<int> expectLabel(12, 0), expectMarker(12, 0);
    expectLabel[3] = expectLabel[9] = 9;
    expectMarker[3] = expectMarker[9] = 99;
    EXPECT_EQ(valuesOf(label.get()), expectLabel);
    EXPECT_EQ(valuesOf(marker.get()), expectMarker);
    EXPECT_EQ(valuesOf(h.fst->label), std::vector<int>({1, 1, 2, 9, 0, 0, 1, 1, 2, 9, 0, 0}));
    EXPECT_EQ(valuesOf(h.fst->marker), std::vector<int>({10, 10, 10, 99, 30, 30, 10, 10, 10, 99, 30, 30}));
    // Voxel 3 becomes the root of its subtree, so 9, which hangs from it, follows. Voxels 2 and 8
    // lie outside the subtree and keep root 2.
    EXPECT_EQ(valuesOf(h.fst->root), std::vector<int>({0, 0, 2, 3, 5, 5, 0, 0, 2, 3, 5, 5}));
    EXPECT_EQ(fatalOf([&] {
                  vekPropagateLabelMarkerAndRootToSubtree(h.fst.get(), h.A.get(), label.get(), marker.get(), 12);
              }),
              "vekPropagateLabelMarkerAndRootToSubtree: Invalid element 12: outside [0, 12)");
}

TEST(PathLength, CountsVoxelsToTheRootAndStopsOnDamagedLinks) {
    // 0 is a root, 2 lies two links below it, 3 points at itself, 4 out of the image, 5 at 4,
    // 6 at 0 as the maps of unreached voxels do.
    Image pred = ownedImageOf(7, 1, 1, {-1, 0, 1, 3, 42, 4, 0});
    // The start voxel counts as one, so a root gives 1 and voxel 2 gives 3. A link to itself or
    // out of the image ends the path: 3 and 4 give 1, and 5 gives 2 through 4.
    const int expected[] = {1, 2, 3, 1, 1, 2, 2};
    for (int p = 0; p < 7; p++) EXPECT_EQ(vekPathLength(pred.get(), p), expected[p]) << p;
    // A cycle is followed no further than the image has voxels.
    Image cycle = ownedImageOf(3, 1, 1, {1, 2, 0});
    EXPECT_EQ(vekPathLength(cycle.get(), 0), 3);
    EXPECT_EQ(fatalOf([&] { vekPathLength(pred.get(), 7); }), "vekPathLength: Invalid element 7: outside [0, 7)");
}

TEST(ImageForest, RemovalSetsOutsideTheImageAreRefused) {
    HandForest h;
    Set bad = setOf({3, 12});
    // The element is the invalid part. Label -1 makes vekCompRemoval act, and the other two calls
    // must refuse the element as well.
    LSet badSeeds = seedsOf({{-1, -1}});
    EXPECT_EQ(fatalOf([&] { vekTreeRemoval(h.fst.get(), bad.get()); }),
              "vekTreeRemoval: Invalid element 12: outside [0, 12)");
    EXPECT_EQ(fatalOf([&] { vekMarkerRemoval(h.fst.get(), bad.get()); }),
              "vekMarkerRemoval: Invalid element 12: outside [0, 12)");
    EXPECT_EQ(fatalOf([&] { vekCompRemoval(h.fst.get(), badSeeds.get()); }),
              "vekCompRemoval: Invalid element -1: outside [0, 12)");
    EXPECT_EQ(fatalOf([&] { vekCompRemovalWithoutFrontier(h.fst.get(), badSeeds.get()); }),
              "vekCompRemovalWithoutFrontier: Invalid element -1: outside [0, 12)");
    EXPECT_EQ(fatalOf([&] { vekSwitchTreeLabels(h.fst.get(), badSeeds.get(), nullptr); }),
              "vekSwitchTreeLabels: Invalid element -1: outside [0, 12)");
    // The first element was valid, but nothing was removed before the check.
    EXPECT_TRUE(h.removed().empty());
}

} // namespace image_forest
