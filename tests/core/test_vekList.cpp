/*
 * Checks a doubly linked integer list against a std::deque, then its conversion to and from
 * arrays, its printed form and its reaction to null. The helpers forward and backward read the
 * list through next and prev separately and return the same order, so a broken link in either
 * direction shows up as a mismatch.
 */
#include <deque>
#include <random>
#include <vector>

#include "vekList.h"
#include "vek_test.hpp"

namespace lists {

using vek::test::fatalOf;

namespace {

std::vector<int> forward(const vekList *L) {
    std::vector<int> out;
    for (const vekListNode *p = L->head; p != nullptr; p = p->next) out.push_back(p->elem);
    return out;
}

std::vector<int> backward(const vekList *L) {
    std::vector<int> out;
    // Inserting at the front turns the tail-to-head walk back into head-to-tail order, so the
    // result compares directly with forward.
    for (const vekListNode *p = L->tail; p != nullptr; p = p->prev) out.insert(out.begin(), p->elem);
    return out;
}

} // namespace

TEST(List, RandomOperationsMatchADeque) {
    // The fixed seed makes each run perform the same 2000 operations, so a failure can be
    // repeated.
    std::mt19937 rng(99);
    vekList *L = vekCreateList();
    std::deque<int> model;
    for (int step = 0; step < 2000; step++) {
        // The operation is drawn before the value, and a value is drawn for removals too, so every
        // step uses two numbers.
        const int op = static_cast<int>(rng() % 4), x = static_cast<int>(rng() % 100);
        switch (op) {
        case 0: vekInsertListIntoHead(L, x), model.push_front(x); break;
        case 1: vekInsertListIntoTail(L, x), model.push_back(x); break;
        case 2:
            // The model is read before it is popped, and an empty list must answer VEK_NIL.
            EXPECT_EQ(vekRemoveListHead(L), model.empty() ? VEK_NIL : model.front());
            if (!model.empty()) model.pop_front();
            break;
        default:
            EXPECT_EQ(vekRemoveListTail(L), model.empty() ? VEK_NIL : model.back());
            if (!model.empty()) model.pop_back();
        }
        // ASSERT stops at the first step where list and model differ, since later differences
        // would only follow from it.
        ASSERT_EQ(L->n, static_cast<int>(model.size()));
        ASSERT_EQ(vekIsEmptyList(L), model.empty());
        ASSERT_EQ(L->head == nullptr, model.empty());
        ASSERT_EQ(L->tail == nullptr, model.empty());
    }
    const std::vector<int> expected(model.begin(), model.end());
    EXPECT_EQ(forward(L), expected);
    EXPECT_EQ(backward(L), expected) << "prev links agree with next links";
    // Destroying sets the pointer to null, which makes the second call below harmless.
    vekDestroyList(&L);
    EXPECT_EQ(L, nullptr);
    vekDestroyList(&L);
    vekDestroyList(nullptr);
}

TEST(List, ArraysAndPrinting) {
    vekIntArray *a = vekCreateIntArray(3);
    a->val[0] = 4, a->val[1] = -2, a->val[2] = 9;
    vekList *L = vekIntArrayToList(a);
    EXPECT_EQ(forward(L), (std::vector<int>{4, -2, 9}));
    vekIntArray *back = vekListToIntArray(L);
    EXPECT_EQ(std::vector<int>(back->val, back->val + back->n), (std::vector<int>{4, -2, 9}));
    // The forward print uses one line with a space after each number; the reversed print uses one
    // line per number and then a blank line.
    EXPECT_EQ(vek::test::stdoutOf([&] { vekPrintList(L); }), "Number of nodes: 3\n4 -2 9 \n");
    EXPECT_EQ(vek::test::stdoutOf([&] { vekPrintReversedList(L); }), "Number of nodes: 3\n9\n-2\n4\n\n");
    EXPECT_EQ(vek::test::stdoutOf([] {
                  vekPrintList(nullptr);
                  vekPrintReversedList(nullptr);
              }),
              "");
    vekList *empty = vekCreateList();
    // An empty list still prints its count and a line end, whereas a null list prints nothing.
    EXPECT_EQ(vek::test::stdoutOf([&] { vekPrintList(empty); }), "Number of nodes: 0\n\n");
    vekIntArray *none = vekListToIntArray(empty);
    EXPECT_EQ(none->n, 0);
    vekDestroyIntArray(&a);
    vekDestroyIntArray(&back);
    vekDestroyIntArray(&none);
    vekDestroyList(&L);
    vekDestroyList(&empty);
}

TEST(List, NullListIsFatal) {
    // The lambdas capture nothing, so they convert to plain function pointers. The expected texts
    // differ from function to function and are compared exactly.
    struct Case {
        void (*call)();
        const char *expected;
    } cases[] = {
        {[] { vekInsertListIntoHead(nullptr, 1); },
         "vekInsertListIntoHead: The Integer Doubly Linked List L is NULL. Allocated it firstly"},
        {[] { vekInsertListIntoTail(nullptr, 1); },
         "vekInsertListIntoTail: The Integer Linked List L is NULL. Allocated it firstly"},
        {[] { vekRemoveListHead(nullptr); },
         "vekRemoveListHead: The Doubly Linked List L is NULL. Allocated it firstly"},
        {[] { vekRemoveListTail(nullptr); },
         "vekRemoveListTail: The Integer Doubly Linked List L is NULL. Allocated it firstly"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.expected);
    EXPECT_EXIT(vekRemoveListHead(nullptr), testing::ExitedWithCode(255), "Error in vekRemoveListHead");
}

} // namespace lists
