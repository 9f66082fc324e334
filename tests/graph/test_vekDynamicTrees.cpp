// Dynamic sets and the delineation operators built on them.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "forest/forest_helpers.hpp"
#include "graph/graph_helpers.hpp"
#include "vekDynamicTrees.h"
#include "vek_test.hpp"

namespace dynamic_trees {

using namespace vek::test;

namespace {

// unique_ptr skips the deleter for a null pointer, so the null cases need the direct calls in
// DestroyAcceptsNullAndZeroFilledRecords.
struct DynSetDel {
    void operator()(vekDynamicSet *S) const { vekDestroyDynamicSet(&S); }
};
using DynSet = std::unique_ptr<vekDynamicSet, DynSetDel>;

// Follows the next links from the first member and copies the elements, so the result shows both
// the order of the list and its repeated members. An empty set gives an empty vector.
std::vector<int> membersOf(const vekDynamicSet *S) {
    std::vector<int> out;
    for (const vekSet *s = S->begin; s != nullptr; s = s->next) out.push_back(s->elem);
    return out;
}

} // namespace

TEST(DynamicSet, StartsEmptyWithZeroMeans) {
    DynSet S(vekCreateDynamicSet(3));
    ASSERT_NE(S->mean, nullptr);
    EXPECT_EQ(S->dim, 3);
    EXPECT_EQ(S->size, 0);
    EXPECT_EQ(S->begin, nullptr);
    EXPECT_EQ(S->end, nullptr);
    for (int j = 0; j < 3; j++) EXPECT_EQ(S->mean[j], 0.0);
    // A dimension of 0 is a valid set without features; the refusal test below shows that -1 is
    // not.
    DynSet empty(vekCreateDynamicSet(0));
    EXPECT_EQ(empty->dim, 0);
}

TEST(DynamicSet, KeepsMembersInInsertionOrderAndTheRunningMean) {
    DynSet S(vekCreateDynamicSet(2));
    // The mean moves by (feature - mean) / size at each insertion. Band 0 goes 1, then 1 + (4 - 1)
    // / 2 = 2.5, then 2.5 + (7 - 2.5) / 3 = 4; band 1 goes 2, 4, 4 + (1 - 4) / 3 = 3. These values
    // are exact in binary, so the loop can compare with EXPECT_EQ.
    const float f[][2] = {{1.0f, 2.0f}, {4.0f, 6.0f}, {7.0f, 1.0f}, {0.1f, 0.2f}};
    const double expected[][2] = {{1.0, 2.0}, {2.5, 4.0}, {4.0, 3.0}};
    const int members[] = {9, 3, 9};
    for (int i = 0; i < 3; i++) {
        vekInsertDynamicSet(S.get(), members[i], f[i]);
        EXPECT_EQ(S->size, i + 1);
        EXPECT_EQ(S->mean[0], expected[i][0]);
        EXPECT_EQ(S->mean[1], expected[i][1]);
    }
    // Duplicates are kept: the set does not look for them.
    EXPECT_EQ(membersOf(S.get()), (std::vector<int>{9, 3, 9}));
    // The tail pointer must follow the last insertion and its link must be null, or the next
    // insertion and the walk in membersOf would go wrong.
    EXPECT_EQ(S->end->elem, 9);
    EXPECT_EQ(S->end->next, nullptr);
    // The fourth member's features are widened to double before the update (0.1f is not 0.1).
    vekInsertDynamicSet(S.get(), 5, f[3]);
    // The expected value repeats the update step by step in double. Another form, such as sum /
    // size, may round differently and fail this exact comparison.
    EXPECT_EQ(S->mean[0], 4.0 + (static_cast<double>(0.1f) - 4.0) / 4.0);
    EXPECT_EQ(S->mean[1], 3.0 + (static_cast<double>(0.2f) - 3.0) / 4.0);
}

TEST(DynamicSet, DestroyAcceptsNullAndZeroFilledRecords) {
    vekDestroyDynamicSet(nullptr);
    vekDynamicSet *S = nullptr;
    vekDestroyDynamicSet(&S);
    // calloc leaves the pointers null and the size 0, a record that no constructor made. Destroy
    // has to cope with the absent mean and member list and still null the caller's pointer.
    S = static_cast<vekDynamicSet *>(std::calloc(1, sizeof(vekDynamicSet)));
    vekDestroyDynamicSet(&S);
    EXPECT_EQ(S, nullptr);
    // From here S is a raw pointer that the test releases itself. Two members make the release
    // walk a list longer than one node.
    S = vekCreateDynamicSet(1);
    const float f = 2.0f;
    vekInsertDynamicSet(S, 1, &f);
    vekInsertDynamicSet(S, 2, &f);
    vekDestroyDynamicSet(&S);
    EXPECT_EQ(S, nullptr);
}

TEST(DynamicSet, RefusesWhatItCannotHold) {
    // fatalOf runs the call and returns the text of the fatal error, or an empty string when the
    // call succeeds, so the test goes on after a refusal.
    EXPECT_EQ(fatalOf([] { vekCreateDynamicSet(-1); }), "vekCreateDynamicSet: Cannot allocate memory space");
    const float f = 1.0f;
    EXPECT_EQ(fatalOf([&] { vekInsertDynamicSet(nullptr, 0, &f); }), "vekInsertDynamicSet: Dynamic set is NULL");
    DynSet S(vekCreateDynamicSet(1));
    EXPECT_EQ(fatalOf([&] { vekInsertDynamicSet(S.get(), 0, nullptr); }),
              "vekInsertDynamicSet: Feature vector is NULL");
    // The refused insertion must leave the set as it was: the feature vector is checked before a
    // member is linked or counted.
    EXPECT_EQ(S->size, 0);
}

namespace {

struct ForestDel {
    void operator()(vekDTForest *p) const { vekDestroyDTForest(&p); }
};
using DTForest = std::unique_ptr<vekDTForest, ForestDel>;

// A planar multiband image whose voxel p has the bands f(p, b).
template <typename F>
MImage mimageOf(int xs, int ys, int bands, F &&f) {
    // Depth is 1, so voxel p runs row by row over xs * ys. The function f is called in that order,
    // band by band, which fixes the sequence when f draws random numbers.
    MImage img(vekCreateMImage(xs, ys, 1, bands));
    for (int p = 0; p < xs * ys; p++) {
        for (int b = 0; b < bands; b++) img->val[p][b] = f(p, b);
    }
    return img;
}

} // namespace

TEST(DynamicTrees, NoSeedsLeaveEverythingUnreached) {
    const MImage mimg = mimageOf(5, 4, 3, [](int p, int b) { return static_cast<float>(p * b); });
    const Adj A(vekCircular(1.0f));
    const std::vector<int> zeros(20, 0);
    // The temporary Image lives until the end of the full expression, so valuesOf copies the
    // labels before the image is released.
    EXPECT_EQ(valuesOf(Image(vekDynamicSetObjectPolicy(mimg.get(), A.get(), nullptr, true)).get()), zeros);
    EXPECT_EQ(valuesOf(Image(vekDynamicSetRootPolicy(mimg.get(), A.get(), nullptr, 3, true)).get()), zeros);
    EXPECT_EQ(valuesOf(Image(vekDynamicSetMinRootPolicy_CIARP(mimg.get(), A.get(), nullptr, true)).get()), zeros);
    EXPECT_EQ(valuesOf(Image(vekDynTreeClosestRoot(mimg.get(), A.get(), nullptr, 0, 1.0f, nullptr, 0.0f)).get()), zeros);
    const DTForest F(vekCreateDTForest(mimg.get(), A.get(), nullptr, 2.0f, 1.0f));
    for (int p = 0; p < 20; p++) {
        EXPECT_EQ(F->label->val[p], 0);
        // An unreached voxel has root -1, because 0 would name a real voxel. Its label is 0, which
        // is why seeds need positive labels to be told apart from it.
        EXPECT_EQ(F->root->val[p], -1);
        EXPECT_EQ(F->pred->val[p], -1);
        EXPECT_EQ(F->order->val[p], 0);
        EXPECT_EQ(F->delay->val[p], 0);
        // The unreached cost is 2^31, a power of two that float holds exactly; INT_MAX itself has
        // no float representation and rounds to this value.
        EXPECT_EQ(F->cost->val[p], 2147483648.0f);
        EXPECT_EQ(F->dyn_trees[p], nullptr);
    }
    const FImage C(vekDynTreeRootCostMap(mimg.get(), A.get(), nullptr));
    EXPECT_EQ(C->val[7], 2147483648.0f);
}

TEST(DynamicTrees, SixteenBitFeaturesAreLabelledEverywhere) {
    // Squared distances up to 4.3e9 overflow int costs and 3 M^2 buckets: every voxel must still be
    // reached, each seed keep its label, and the memory stay in proportion to the image.
    std::mt19937 rng(3);
    // Columns 0 to 63 hold 0 to 5535 and the others 60000 to 65535. Squared differences within a
    // half stay below 5536^2, about 3.1e7, while crossing costs at least 54465^2, about 3.0e9, so
    // the halves must not mix.
    const MImage mimg = mimageOf(128, 128, 1, [&](int p, int) {
        return static_cast<float>((p % 128 < 64 ? 0 : 60000) + static_cast<int>(rng() % 5536));
    });
    const Adj A(vekCircular(1.0f));
    // Voxel p is row p / 128, column p % 128: the seeds sit in columns 2, 72, 30 and 120, two on
    // either half. A half without a seed would have to be conquered across the step.
    const LSet seeds = seedsOf({{130, 1}, {200, 2}, {128 * 100 + 30, 3}, {128 * 90 + 120, 4}});
    for (bool use_dist : {false, true}) {
        const Image label(vekDynamicSetRootPolicy(mimg.get(), A.get(), seeds.get(), 0, use_dist));
        EXPECT_EQ(label->val[130], 1);
        EXPECT_EQ(label->val[200], 2);
        EXPECT_EQ(label->val[128 * 90 + 120], 4);
        EXPECT_EQ(std::count(label->val, label->val + label->n, 0), 0);
        // Seeds with labels 1 and 3 sit on the dark half, 2 and 4 on the bright one.
        for (int p = 0; p < label->n; p++) {
            EXPECT_EQ(label->val[p] % 2 == 1, p % 128 < 64) << p;
            // One wrong voxel is enough to report; without the break a bad labelling could print
            // up to 16384 failures.
            if (::testing::Test::HasFailure()) break;
        }
    }
    const Image label(vekDynTreeRoot(mimg.get(), A.get(), seeds.get(), 0, 1.0f, nullptr, 0.0f));
    EXPECT_EQ(std::count(label->val, label->val + label->n, 0), 0);
}

TEST(DynamicTrees, RefusesWhatThePartsRefuse) {
    const MImage mimg = mimageOf(4, 4, 2, [](int p, int b) { return static_cast<float>(p + b); });
    // The CIARP root policy below refuses the two-band image for its band count. The CIARP case
    // about negative labels therefore uses three bands, so that the label message is the one it
    // meets.
    const MImage three = mimageOf(4, 4, 3, [](int p, int b) { return static_cast<float>(p + b); });
    const Adj A(vekCircular(1.0f));
    const LSet seeds = seedsOf({{1, 1}, {9, 2}});
    const LSet negative = seedsOf({{1, 1}, {9, -2}});
    const LSet outside = seedsOf({{1, 1}, {16, 2}});
    const Image objmap(vekCreateImage(4, 4, 1));
    const Image other(vekCreateImage(4, 5, 1));
    const vekMImage *m = mimg.get();
    const vekAdjRel *a = A.get();
    struct Case {
        std::function<void()> call;
        const char *error;
    };
    const Case cases[] = {
        {[&] { vekDynamicSetRootEnhanced(m, objmap.get(), a, seeds.get(), 0, -0.1f, false); },
         "vekDynamicSetRootEnhanced: Alpha must be between (0, 1)"},
        {[&] { vekDynamicSetMinRootEnhanced(m, objmap.get(), a, seeds.get(), 0, 1.1f, false); },
         "vekDynamicSetMinRootEnhanced: Alpha must be between (0, 1)"},
        {[&] { vekDynTreeRoot(m, a, seeds.get(), 0, 0.0f, objmap.get(), 1.1f); },
         "vekDynTreeRoot: Alpha must be between (0, 1)"},
        {[&] { vekCreateDTForest(m, a, seeds.get(), 0.0f, -1.0f); }, "vekCreateDTForest: Gamma must be greater than 0.0"},
        {[&] { vekCreateDTForest(m, a, seeds.get(), -1.0f, 0.0f); }, "vekCreateDTForest: Delta must be greater than 0"},
        {[&] { vekDynTreeClosestRoot(m, a, seeds.get(), -1, 0.0f, nullptr, 5.0f); },
         "vekDynTreeClosestRoot: Delta must be greater than 0"},
        {[&] { vekDynTreeRootWithCosineDistance(m, a, seeds.get(), 0, -2.0f, nullptr, 0.0f); },
         "vekDynTreeRootWithCosineDistance: Gamma must be greater than 0.0"},
        {[&] { vekDynamicSetObjectPolicy(m, a, negative.get(), false); },
         "vekDynamicSetObjectPolicy: Seed labels must not be negative"},
        {[&] { vekDynamicSetObjectPolicy_CIARP(three.get(), a, negative.get(), false); },
         "vekDynamicSetObjectPolicy_CIARP: Seed labels must not be negative"},
        {[&] { vekDynamicSetRootPolicy_CIARP(m, a, seeds.get(), false); },
         "vekDynamicSetRootPolicy_CIARP: Image must have at least 3 bands"},
        {[&] { vekDynamicSetRootPolicy(m, a, outside.get(), 0, false); },
         "vekDynamicSetRootPolicy: Invalid element 16: outside [0, 16)"},
        {[&] { vekCreateDTForest(m, a, outside.get(), 0.0f, 0.0f); },
         "vekCreateDTForest: Invalid element 16: outside [0, 16)"},
        {[&] { vekDynamicSetRootPolicyInMask(m, a, seeds.get(), other.get()); },
         "vekDynamicSetRootPolicyInMask: Mask and image have different domains: (4, 5, 1) != (4, 4, 1)"},
        {[&] { vekDynamicSetWithCluster(m, nullptr, a, seeds.get(), 0, false); },
         "vekDynamicSetWithCluster: Cluster image is NULL"},
        {[&] { vekDynTreeRoot(m, a, seeds.get(), 0, 0.0f, other.get(), 0.5f); },
         "vekDynTreeRoot: Object map and image have different domains: (4, 5, 1) != (4, 4, 1)"},
        {[&] { vekDynamicSetRootPolicy(nullptr, a, seeds.get(), 0, false); }, "vekDynamicSetRootPolicy: Image is NULL"},
        {[&] { vekDTRootWeightsMap(m, nullptr, seeds.get(), 0, false); },
         "vekDTRootWeightsMap: Adjacency relation is NULL"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
    // Alpha is checked only with an object map; 0 and 1 are accepted, and so are gamma and delta 0.
    EXPECT_EQ(fatalOf([&] { Image(vekDynTreeRoot(m, a, seeds.get(), 0, 0.0f, nullptr, 7.0f)); }), "");
    // Both ends of the range are tried, on one operator of the dynamic sets and one of the dynamic
    // trees; an empty string means that no error was raised. Wrapping the results in Image
    // releases them.
    for (float alpha : {0.0f, 1.0f}) {
        EXPECT_EQ(fatalOf([&] { Image(vekDynamicSetRootEnhanced(m, objmap.get(), a, seeds.get(), 0, alpha, true)); }), "");
        EXPECT_EQ(fatalOf([&] { Image(vekDynTreeClosestRoot(m, a, seeds.get(), 0, 0.0f, objmap.get(), alpha)); }), "");
    }
}

TEST(DynamicTrees, DestroyAcceptsNullAndZeroFilledRecords) {
    vekDestroyDTForest(nullptr);
    vekDTForest *F = nullptr;
    vekDestroyDTForest(&F);
    // As for the dynamic set, a zero-filled forest has null maps, which the destroy call must pass
    // over before it nulls the pointer.
    F = static_cast<vekDTForest *>(std::calloc(1, sizeof(vekDTForest)));
    vekDestroyDTForest(&F);
    EXPECT_EQ(F, nullptr);
    vekDestroyDynamicSet_CIARP(nullptr);
    vekDynamicSet_CIARP *S = static_cast<vekDynamicSet_CIARP *>(std::calloc(1, sizeof(vekDynamicSet_CIARP)));
    vekDestroyDynamicSet_CIARP(&S);
    EXPECT_EQ(S, nullptr);
    S = vekCreateDynamicSet_CIARP();
    EXPECT_EQ(S->size, 0);
    for (int k = 0; k < 3; k++) EXPECT_EQ(S->mean[k], 0.0);
    vekDestroyDynamicSet_CIARP(&S);
}

} // namespace dynamic_trees
