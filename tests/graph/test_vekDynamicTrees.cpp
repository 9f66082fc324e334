// Dynamic sets and the delineation operators built on them.
#include <cstring>
#include <vector>

#include "vekDynamicTrees.h"
#include "vek_test.hpp"

using namespace vek::test;

namespace {

struct DynSetDel {
    void operator()(vekDynamicSet *S) const { vekDestroyDynamicSet(&S); }
};
using DynSet = std::unique_ptr<vekDynamicSet, DynSetDel>;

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
    DynSet empty(vekCreateDynamicSet(0));
    EXPECT_EQ(empty->dim, 0);
}

TEST(DynamicSet, KeepsMembersInInsertionOrderAndTheRunningMean) {
    DynSet S(vekCreateDynamicSet(2));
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
    EXPECT_EQ(S->end->elem, 9);
    EXPECT_EQ(S->end->next, nullptr);
    // The fourth member's features are widened to double before the update (0.1f is not 0.1).
    vekInsertDynamicSet(S.get(), 5, f[3]);
    EXPECT_EQ(S->mean[0], 4.0 + (static_cast<double>(0.1f) - 4.0) / 4.0);
    EXPECT_EQ(S->mean[1], 3.0 + (static_cast<double>(0.2f) - 3.0) / 4.0);
}

TEST(DynamicSet, DestroyAcceptsNullAndZeroFilledRecords) {
    vekDestroyDynamicSet(nullptr);
    vekDynamicSet *S = nullptr;
    vekDestroyDynamicSet(&S);
    S = static_cast<vekDynamicSet *>(std::calloc(1, sizeof(vekDynamicSet)));
    vekDestroyDynamicSet(&S);
    EXPECT_EQ(S, nullptr);
    S = vekCreateDynamicSet(1);
    const float f = 2.0f;
    vekInsertDynamicSet(S, 1, &f);
    vekInsertDynamicSet(S, 2, &f);
    vekDestroyDynamicSet(&S);
    EXPECT_EQ(S, nullptr);
}

TEST(DynamicSet, RefusesWhatItCannotHold) {
    EXPECT_EQ(fatalOf([] { vekCreateDynamicSet(-1); }), "vekCreateDynamicSet: Cannot allocate memory space");
    const float f = 1.0f;
    EXPECT_EQ(fatalOf([&] { vekInsertDynamicSet(nullptr, 0, &f); }), "vekInsertDynamicSet: Dynamic set is NULL");
    DynSet S(vekCreateDynamicSet(1));
    EXPECT_EQ(fatalOf([&] { vekInsertDynamicSet(S.get(), 0, nullptr); }),
              "vekInsertDynamicSet: Feature vector is NULL");
    EXPECT_EQ(S->size, 0);
}
