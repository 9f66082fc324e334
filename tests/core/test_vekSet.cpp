/*
 * Tests two singly linked lists used as sets, one of ints and one of graph nodes with arc weights.
 * A set is just a pointer to its first node and null is the empty set, so functions that may
 * change the first node take the pointer's address. Insertion happens at the head, which is why
 * many expected lists look reversed. elems() and entries() turn a list into a vector in list
 * order, so the checks cover order and duplicates as well as membership.
 */
#include <vector>

#include "vekAdjSet.h"
#include "vekSet.h"
#include "vek_test.hpp"

namespace int_sets {

namespace {

// Advances only its own copy of the pointer, so the caller's set still points to its first node.
std::vector<int> elems(const vekSet *S) {
    std::vector<int> out;
    for (; S != nullptr; S = S->next) out.push_back(S->elem);
    return out;
}

// A set whose list order is `order` (built by head insertion of the reversed list).
vekSet *setOf(const std::vector<int> &order) {
    vekSet *S = nullptr;
    // Each insertion goes to the front, so inserting 3, 2, 1 leaves the list 1, 2, 3.
    for (auto it = order.rbegin(); it != order.rend(); ++it) vekInsertSet(&S, *it);
    return S;
}

// Equality lets whole vectors be compared. Weights are compared exactly, which works here because
// values such as 0.5 and 1.5 have exact float forms.
struct AdjEntry {
    int node;
    float arcw;
    bool operator==(const AdjEntry &o) const { return node == o.node && arcw == o.arcw; }
};

std::vector<AdjEntry> entries(const vekAdjSet *S) {
    std::vector<AdjEntry> out;
    for (; S != nullptr; S = S->next) out.push_back({S->node, S->arcw});
    return out;
}

} // namespace

TEST(Set, HeadInsertionAndCopies) {
    vekSet *S = nullptr;
    for (int e : {1, 2, 3}) vekInsertSet(&S, e);
    EXPECT_EQ(elems(S), (std::vector<int>{3, 2, 1}));
    // vekSetCopy gives the reverse of its source's order; code that depends on the order needs
    // vekSetCopyOrdered.
    vekSet *copy = vekSetCopy(S), *ordered = vekSetCopyOrdered(S);
    EXPECT_EQ(elems(copy), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(elems(ordered), (std::vector<int>{3, 2, 1}));
    EXPECT_NE(ordered, S) << "a copy has its own nodes";
    EXPECT_EQ(vekSetSize(S), 3);
    EXPECT_EQ(vekSetSize(nullptr), 0);
    EXPECT_TRUE(vekSetHasElement(S, 2));
    EXPECT_FALSE(vekSetHasElement(S, 4));
    EXPECT_EQ(vekSetCopyOrdered(nullptr), nullptr);
    vekDestroySet(&S);
    vekDestroySet(&copy);
    vekDestroySet(&ordered);
    EXPECT_EQ(S, nullptr);
    vekDestroySet(&S);
    vekDestroySet(nullptr);
}

TEST(Set, UnionConcatAndReversals) {
    struct Case {
        const char *name;
        vekSet *(*op)(const vekSet *, const vekSet *);
        std::vector<int> s1, s2, expected;
    } cases[] = {
        {"union", vekSetUnion, {1, 1, 2}, {2, 3}, {3, 2, 1, 1}},
        {"union, empty second", vekSetUnion, {4, 5}, {}, {5, 4}},
        {"union, empty first", vekSetUnion, {}, {2, 2, 3}, {3, 2}},
        {"concat keeps duplicates", vekSetConcat, {1, 2}, {2, 3}, {3, 2, 2, 1}},
        {"concat of empties", vekSetConcat, {}, {}, {}},
    };
    // Both operations put elements at the head of a reversed copy of the first set. Union of {1,
    // 1, 2} and {2, 3} starts from 2, 1, 1, skips the 2 and adds 3, giving 3, 2, 1, 1. Duplicates
    // within the first set therefore survive, while those in the second are dropped: {} and {2, 2,
    // 3} give 3, 2.
    for (const Case &c : cases) {
        vekSet *a = setOf(c.s1), *b = setOf(c.s2);
        vekSet *r = c.op(a, b);
        EXPECT_EQ(elems(r), c.expected) << c.name;
        EXPECT_EQ(elems(a), c.s1) << c.name << ": inputs unchanged";
        vekDestroySet(&a);
        vekDestroySet(&b);
        vekDestroySet(&r);
    }
    vekSet *S = setOf({1, 2, 3, 4});
    vekReverseSet(&S);
    EXPECT_EQ(elems(S), (std::vector<int>{4, 3, 2, 1}));
    // Reversing a second time restores the original order, so both functions are expected to have
    // the same effect.
    vekInvertSet(&S);
    EXPECT_EQ(elems(S), (std::vector<int>{1, 2, 3, 4}));
    vekSet *empty = nullptr;
    vekReverseSet(&empty);
    vekInvertSet(&empty);
    EXPECT_EQ(empty, nullptr);
    // The result tells whether the element was added: 3 is present and leaves the set alone, 9
    // goes to the head.
    EXPECT_FALSE(vekUnionSetElem(&S, 3));
    EXPECT_TRUE(vekUnionSetElem(&S, 9));
    EXPECT_EQ(elems(S), (std::vector<int>{9, 1, 2, 3, 4}));
    vekDestroySet(&S);
}

TEST(Set, RemovalsAndArrays) {
    vekSet *S = setOf({5, 6, 5, 7});
    vekRemoveSetElem(&S, 5); // the first 5 only
    EXPECT_EQ(elems(S), (std::vector<int>{6, 5, 7}));
    // Removing an absent value, or passing a null address, must leave the set as it was.
    vekRemoveSetElem(&S, 42);
    vekRemoveSetElem(nullptr, 6);
    EXPECT_EQ(elems(S), (std::vector<int>{6, 5, 7}));
    vekRemoveSetElem(&S, 7); // the last node
    EXPECT_EQ(elems(S), (std::vector<int>{6, 5}));
    EXPECT_EQ(vekRemoveSet(&S), 6);
    EXPECT_EQ(vekRemoveSet(&S), 5);
    EXPECT_EQ(S, nullptr);
    // An empty set yields VEK_NIL, so a stored element with that value could not be told apart
    // from it by the result alone.
    EXPECT_EQ(vekRemoveSet(&S), VEK_NIL);
    vekRemoveSetElem(&S, 1);

    S = setOf({8, -1, 3});
    vekIntArray *a = vekSetToArray(S);
    EXPECT_EQ(std::vector<int>(a->val, a->val + a->n), (std::vector<int>{8, -1, 3}));
    // Both directions keep the order, so the round trip gives 8, -1, 3 again and not its reverse.
    vekSet *back = vekIntArrayToSet(a);
    EXPECT_EQ(elems(back), (std::vector<int>{8, -1, 3}));
    EXPECT_EQ(vek::test::stdoutOf([&] { vekPrintSet(back); }), "elem 8 \nelem -1 \nelem 3 \n");
    // The empty set becomes an array of length 0, not a null pointer, and converts back to null.
    vekIntArray *none = vekSetToArray(nullptr);
    EXPECT_EQ(none->n, 0);
    EXPECT_EQ(vekIntArrayToSet(none), nullptr);
    vekDestroyIntArray(&a);
    vekDestroyIntArray(&none);
    vekDestroySet(&S);
    vekDestroySet(&back);
}

// A node may appear more than once, each time with its own weight, because insertion does not look
// for an existing entry.
TEST(AdjSet, InsertRemoveCopyReverse) {
    vekAdjSet *S = nullptr;
    vekInsertAdjSet(&S, 7, 1.5f);
    vekInsertAdjSet(&S, 4, 0.5f);
    vekInsertAdjSet(&S, 7, 2.5f);
    EXPECT_EQ(entries(S), (std::vector<AdjEntry>{{7, 2.5f}, {4, 0.5f}, {7, 1.5f}}));
    EXPECT_EQ(vekAdjSetSize(S), 3);
    EXPECT_TRUE(vekAdjSetHasElement(S, 4));
    EXPECT_FALSE(vekAdjSetHasElement(S, 5));

    vekAdjSet *copy = vekAdjSetCopyOrdered(S);
    EXPECT_EQ(entries(copy), entries(S));
    vekReverseAdjSet(&copy);
    EXPECT_EQ(entries(copy), (std::vector<AdjEntry>{{7, 1.5f}, {4, 0.5f}, {7, 2.5f}}));

    // Only the entry nearest the head goes, here the one with weight 2.5; the older 7 with 1.5
    // stays.
    vekRemoveAdjSetNode(&S, 7); // the first entry of node 7
    EXPECT_EQ(entries(S), (std::vector<AdjEntry>{{4, 0.5f}, {7, 1.5f}}));
    vekRemoveAdjSetNode(&S, 99);
    EXPECT_EQ(vekAdjSetSize(S), 2);

    // The weight comes back through the pointer and the node as the result; -1 is a marker that no
    // entry uses.
    float w = -1.0f;
    EXPECT_EQ(vekRemoveAdjSet(&S, &w), 4);
    EXPECT_EQ(w, 0.5f);
    EXPECT_EQ(vekRemoveAdjSet(&S, &w), 7);
    EXPECT_EQ(w, 1.5f);
    w = -1.0f;
    EXPECT_EQ(vekRemoveAdjSet(&S, &w), VEK_NIL);
    EXPECT_EQ(w, -1.0f) << "weight untouched on an empty set";
    vekRemoveAdjSetNode(&S, 1);
    EXPECT_EQ(S, nullptr);

    vekDestroyAdjSet(&copy);
    EXPECT_EQ(copy, nullptr);
    vekDestroyAdjSet(&copy);
    vekDestroyAdjSet(nullptr);
}

namespace {

TEST(AdjSet, MatrixConversions) {
    vekAdjSet *S = nullptr;
    vekInsertAdjSet(&S, 7, 1.5f);
    vekInsertAdjSet(&S, 4, 0.5f); // list order (4, 0.5), (7, 1.5)
    // Each entry becomes one row of node and weight, stored row after row in list order.
    vekMatrix *M = vekAdjSetToMatrix(S);
    ASSERT_EQ(M->ncols, 2);
    ASSERT_EQ(M->nrows, 2);
    EXPECT_EQ(std::vector<float>(M->val, M->val + M->n), (std::vector<float>{4.0f, 0.5f, 7.0f, 1.5f}));
    vekAdjSet *back = vekMatrixToAdjSet(M);
    EXPECT_EQ(entries(back), entries(S));
    vekDestroyAdjSet(&back);
    vekDestroyMatrix(&M);
    vekDestroyAdjSet(&S);

    // An empty set still gives a matrix that must be destroyed, and its zero rows convert back to
    // null.
    M = vekAdjSetToMatrix(nullptr);
    EXPECT_EQ(M->nrows, 0);
    EXPECT_EQ(vekMatrixToAdjSet(M), nullptr);
    vekDestroyMatrix(&M);

    M = vekCreateMatrix(3, 2); // extra columns are ignored; nodes truncate toward zero
    // With three columns the second row starts at index 3. Indexes 2 and 5 are the extra column
    // and are left unset; -2.7 becomes node -2 and 3.9 becomes node 3.
    M->val[0] = -2.7f, M->val[1] = 0.25f, M->val[3] = 3.9f, M->val[4] = 2.0f;
    back = vekMatrixToAdjSet(M);
    EXPECT_EQ(entries(back), (std::vector<AdjEntry>{{-2, 0.25f}, {3, 2.0f}}));
    vekDestroyAdjSet(&back);
    vekDestroyMatrix(&M);
    // The first argument is the number of columns, so this matrix has no place for a weight and
    // must be refused.
    M = vekCreateMatrix(1, 2);
    EXPECT_EQ(vek::test::fatalOf([&] { vekMatrixToAdjSet(M); }),
              "vekMatrixToAdjSet: Matrix of 1 columns has no (node, weight) rows");
    vekDestroyMatrix(&M);
}

} // namespace

} // namespace int_sets
