/*
 * Exercises a binary heap of element numbers, for float and for double values, together with a
 * heap sort on parallel arrays. The caller owns the value array that gives the priorities, while
 * the heap keeps element numbers in node, their slots in pos and their state in color. The typed
 * fixture reaches both heaps through one wrapper, sets the removal policy before anything is
 * inserted and can verify the heap's shape after a step. Tests insert elements, take them out by
 * priority or by number, and compare the result with fixed orders or with a reference queue.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vekHeap.h"
#include "vek_test.hpp"

namespace heaps {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

// The float and the double heap behind one interface, so that every test runs on both.
template <typename T>
struct HeapApi;

// Both specializations must offer the same names and signatures, because the typed tests are
// compiled once against each of them.
template <>
struct HeapApi<float> {
    using Heap = vekFHeap;
    // Goes into the expected messages, where the library spells the heap as FHeap or DHeap.
    static constexpr const char *prefix = "F";
    static Heap *create(int n, float *v) { return vekCreateFHeap(n, v); }
    static void destroy(Heap **H) { vekDestroyFHeap(H); }
    static bool full(Heap *H) { return vekFullFHeap(H); }
    static bool empty(Heap *H) { return vekEmptyFHeap(H); }
    static bool insert(Heap *H, int p) { return vekInsertFHeap(H, p); }
    static int remove(Heap *H) { return vekRemoveFHeap(H); }
    static void removeElem(Heap *H, int p) { vekRemoveFHeapElem(H, p); }
    static void goUp(Heap *H, int i) { vekGoUpFHeap(H, i); }
    static void reset(Heap *H) { vekResetFHeap(H); }
};

template <>
struct HeapApi<double> {
    using Heap = vekDHeap;
    static constexpr const char *prefix = "D";
    static Heap *create(int n, double *v) { return vekCreateDHeap(n, v); }
    static void destroy(Heap **H) { vekDestroyDHeap(H); }
    static bool full(Heap *H) { return vekFullDHeap(H); }
    static bool empty(Heap *H) { return vekEmptyDHeap(H); }
    static bool insert(Heap *H, int p) { return vekInsertDHeap(H, p); }
    static int remove(Heap *H) { return vekRemoveDHeap(H); }
    static void removeElem(Heap *H, int p) { vekRemoveDHeapElem(H, p); }
    static void goUp(Heap *H, int i) { vekGoUpDHeap(H, i); }
    static void reset(Heap *H) { vekResetDHeap(H); }
};

template <typename T>
class Heap : public testing::Test {
  protected:
    using Api = HeapApi<T>;
    using H = typename Api::Heap;

    // Keeps the values and the heap over them together. The heap holds a pointer into the vector,
    // so a test may change single values but must not resize the vector while the heap lives.
    struct Owned {
        std::vector<T> value;
        H *heap;
        // The members are initialized in declaration order, so value already has its final storage
        // when heap takes its data pointer. Swapping the two declarations would hand the heap a
        // vector not yet built.
        explicit Owned(std::vector<T> v, char policy = VEK_REMOVE_MIN)
            : value(std::move(v)), heap(Api::create(static_cast<int>(value.size()), value.data())) {
            // Set while the heap is still empty, since elements inserted under another policy
            // would already stand in the wrong order.
            heap->removal_policy = policy;
        }
        ~Owned() { Api::destroy(&heap); }
        void insertAll() {
            for (int p = 0; p < static_cast<int>(value.size()); p++) EXPECT_TRUE(Api::insert(heap, p));
        }
        // Empties the heap and returns the element numbers in removal order. It leaves the
        // elements black, which the tie test relies on afterwards.
        std::vector<int> drain() {
            std::vector<int> out;
            while (!Api::empty(heap)) out.push_back(Api::remove(heap));
            return out;
        }
    };

    // Builds the library's function name for messages: "Create" gives vekCreateFHeap for float and
    // vekCreateDHeap for double.
    static std::string name(const char *what) { return std::string("vek") + what + Api::prefix + "Heap"; }

    // Heap order, consistent slots and positions, VEK_NIL beyond the last slot.
    static void expectHeapShape(const H *h) {
        // last is the highest used slot, so an empty heap with last = -1 skips this loop and only
        // the unused slots are checked.
        for (int i = 0; i <= h->last; i++) {
            const int p = h->node[i];
            // pos is the inverse of node. Removal by number and goUp start from pos, so one stale
            // entry would make them work on another element's slot.
            ASSERT_EQ(h->pos[p], i);
            ASSERT_EQ(h->color[p], VEK_GRAY);
            if (i > 0) {
                // The parent of slot i is slot (i - 1) / 2, so slots 5 and 6 are both compared
                // with slot 2. Only a strict inversion fails, which lets equal values stand in
                // either order.
                const T child = h->value[p], parent = h->value[h->node[(i - 1) / 2]];
                if (h->removal_policy == VEK_REMOVE_MIN) {
                    ASSERT_FALSE(child < parent) << "slot " << i;
                } else {
                    ASSERT_FALSE(child > parent) << "slot " << i;
                }
            }
        }
        for (int i = h->last + 1; i < h->n; i++) ASSERT_EQ(h->node[i], VEK_NIL);
    }
};

using ValueTypes = testing::Types<float, double>;
// Instantiates each typed test twice, with TypeParam as float and as double.
TYPED_TEST_SUITE(Heap, ValueTypes);

// Creation leaves each element white with no slot. Reset must restore that state from a full heap,
// but keeps the removal policy, which is changed first to make this visible.
TYPED_TEST(Heap, CreateResetAndDestroy) {
    using Api = typename TestFixture::Api;
    std::vector<TypeParam> v = {2, 1};
    auto *h = Api::create(2, v.data());
    // The heap works on the caller's array itself and not on a copy, which lets a test change a
    // priority in place.
    EXPECT_EQ(h->value, v.data());
    EXPECT_EQ(h->last, -1);
    EXPECT_EQ(h->n, 2);
    EXPECT_EQ(h->removal_policy, VEK_REMOVE_MIN);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(h->color[i], VEK_WHITE);
        EXPECT_EQ(h->pos[i], VEK_NIL);
        EXPECT_EQ(h->node[i], VEK_NIL);
    }
    EXPECT_TRUE(Api::empty(h));
    EXPECT_FALSE(Api::full(h));
    Api::insert(h, 0);
    Api::insert(h, 1);
    EXPECT_TRUE(Api::full(h));
    h->removal_policy = VEK_REMOVE_MAX;
    Api::reset(h);
    EXPECT_TRUE(Api::empty(h));
    EXPECT_EQ(h->removal_policy, VEK_REMOVE_MAX);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(h->color[i], VEK_WHITE);
        EXPECT_EQ(h->pos[i], VEK_NIL);
        EXPECT_EQ(h->node[i], VEK_NIL);
    }
    Api::destroy(&h);
    EXPECT_EQ(h, nullptr);
    // The first destroy cleared the pointer, so a second call on it has nothing to free, and a
    // null address is accepted too.
    Api::destroy(&h);
    Api::destroy(nullptr);
    EXPECT_EQ(fatalOf([] { Api::create(3, nullptr); }),
              TestFixture::name("Create") + ": Cannot create heap without priority value map");
}

// The full order is pinned, ties included. Elements 1 and 3 both have the value 1: with the
// minimum first, 1 leaves before 3, but with the maximum first, 3 leaves before 1. The order of
// equal values therefore follows from the moves in the heap and not from the element numbers.
// Policy 7 behaves like the maximum policy.
TYPED_TEST(Heap, OrdersWithTies) {
    struct Case {
        char policy;
        std::vector<int> order;
    } cases[] = {{VEK_REMOVE_MIN, {1, 3, 2, 0}}, {VEK_REMOVE_MAX, {0, 2, 3, 1}}, {7, {0, 2, 3, 1}}};
    for (const Case &c : cases) {
        typename TestFixture::Owned h({5, 1, 3, 1}, c.policy);
        h.insertAll();
        EXPECT_EQ(h.drain(), c.order) << "policy " << int(c.policy);
        // Removal by priority marks an element black, unlike reset or removal by number, which
        // turn it white.
        for (int p = 0; p < 4; p++) {
            EXPECT_EQ(h.heap->color[p], VEK_BLACK);
            EXPECT_EQ(h.heap->pos[p], VEK_NIL);
        }
    }
}

TYPED_TEST(Heap, FullAndEmptyAreWarnings) {
    using Api = typename TestFixture::Api;
    typename TestFixture::Owned h({1, 2});
    Api::insert(h.heap, 0);
    Api::insert(h.heap, 1);
    // Starts as true, so that the false seen later must come from the refused call.
    bool inserted = true;
    EXPECT_EQ(stdoutOf([&] { inserted = Api::insert(h.heap, 0); }),
              "\nWarning in " + TestFixture::name("Insert") + ": \n" + TestFixture::Api::prefix + "Heap is full\n");
    EXPECT_FALSE(inserted);
    h.drain();
    int removed = 0;
    EXPECT_EQ(stdoutOf([&] { removed = Api::remove(h.heap); }),
              "\nWarning in " + TestFixture::name("Remove") + ": \n" + TestFixture::Api::prefix + "Heap is empty\n");
    EXPECT_EQ(removed, VEK_NIL);
}

TYPED_TEST(Heap, RemovingTheOnlyElementThenRemovingItAgainIsFatal) {
    using Api = typename TestFixture::Api;
    // Only element 1 goes in, which gives three ways of being absent: 1 was inserted and removed,
    // 0 never went in, and 2 lies just past the last valid number. All of them must end in the
    // same message.
    typename TestFixture::Owned h({4, 2});
    Api::insert(h.heap, 1);
    EXPECT_EQ(Api::remove(h.heap), 1);
    EXPECT_TRUE(Api::empty(h.heap));
    EXPECT_EQ(h.heap->color[1], VEK_BLACK);
    EXPECT_EQ(h.heap->pos[1], VEK_NIL);
    EXPECT_EQ(h.heap->node[0], VEK_NIL);
    // The type letter stands in the middle of this name, so "Elem" is appended to the built one:
    // vekRemoveFHeapElem for float.
    const std::string expected = TestFixture::name("Remove") + "Elem: Element is not in the Heap";
    EXPECT_EQ(fatalOf([&] { Api::removeElem(h.heap, 1); }), expected);
    EXPECT_EQ(fatalOf([&] { Api::removeElem(h.heap, 0); }), expected) << "never inserted";
    EXPECT_EQ(fatalOf([&] { Api::removeElem(h.heap, 2); }), expected) << "not an element of this heap";
    // Runs in a child process, because the call ends the process; the exit status is checked along
    // with the text.
    EXPECT_EXIT(Api::removeElem(h.heap, 1), testing::ExitedWithCode(255), "Element is not in the Heap");
}

// Taking an element out leaves the caller's values bit for bit, whitens the element and keeps heap
// order, also when another element holds the most extreme value of the removal direction.
TYPED_TEST(Heap, RemoveElemKeepsValuesAndOrder) {
    using Api = typename TestFixture::Api;
    using T = TypeParam;
    // With these extremes no value can rank strictly before the other elements, so an element
    // cannot be brought to the root by giving it a more extreme value. In {lowest, lowest, 4},
    // removing 1 must leave 0 and 2, although 0 ties with it.
    const T lowest = std::numeric_limits<T>::lowest(), highest = std::numeric_limits<T>::max();
    struct Case {
        char policy;
        std::vector<T> values;
        int removed;
        std::vector<int> rest;
    } cases[] = {
        {VEK_REMOVE_MIN, {5, 1, 3, 1, T(-0.0), 8, 2}, 3, {4, 1, 6, 2, 0, 5}},
        {VEK_REMOVE_MIN, {5, 1, 3, 1, T(-0.0), 8, 2}, 4, {1, 3, 6, 2, 0, 5}},
        {VEK_REMOVE_MAX, {5, 1, 3, 1, T(-0.0), 8, 2}, 5, {0, 2, 6, 3, 1, 4}},
        {VEK_REMOVE_MIN, {lowest, lowest, 4}, 1, {0, 2}},
        {VEK_REMOVE_MIN, {lowest, 4, lowest}, 2, {0, 1}},
        {VEK_REMOVE_MAX, {highest, highest, 4}, 1, {0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << int(c.policy) << " removed " << c.removed);
        typename TestFixture::Owned h(c.values, c.policy);
        h.insertAll();
        // Copied after the inserts, so the comparison below covers the removal alone.
        const std::vector<T> before = h.value;
        Api::removeElem(h.heap, c.removed);
        // Compares bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign.
        EXPECT_EQ(std::memcmp(before.data(), h.value.data(), sizeof(T) * before.size()), 0);
        EXPECT_EQ(h.heap->color[c.removed], VEK_WHITE);
        EXPECT_EQ(h.heap->pos[c.removed], VEK_NIL);
        // last is the element count minus one, so it goes from 6 to 5 when one of seven elements
        // is taken out.
        EXPECT_EQ(h.heap->last, static_cast<int>(c.values.size()) - 2);
        TestFixture::expectHeapShape(h.heap);
        EXPECT_EQ(h.drain(), c.rest);
    }
}

// Random insertions, removals, element removals and improved values against std::priority_queue
// with lazy deletion: every removal yields the reference's best value, and the heap stays a heap.
TYPED_TEST(Heap, RandomOperationsKeepHeapAndPriorityOrder) {
    using Api = typename TestFixture::Api;
    using T = TypeParam;
    const int n = 200;
    // The fixed seed repeats the same sequence of draws, so a failing step number can be
    // reproduced.
    std::mt19937 rng(77);
    for (char policy : {VEK_REMOVE_MIN, VEK_REMOVE_MAX}) {
        const bool min_first = policy == VEK_REMOVE_MIN;
        typename TestFixture::Owned h(std::vector<T>(n, 0), policy);
        // Entries (value, element, stamp); the best on top.
        using Entry = std::tuple<T, int, int>;
        // std::priority_queue puts the entry that ranks highest on top, so the comparison says
        // which entry is worse: for the minimum policy that is the larger value. Element numbers
        // take no part, so ties come out in no agreed order.
        auto worse = [min_first](const Entry &a, const Entry &b) {
            return min_first ? std::get<0>(a) > std::get<0>(b) : std::get<0>(a) < std::get<0>(b);
        };
        std::priority_queue<Entry, std::vector<Entry>, decltype(worse)> ref(worse);
        std::vector<int> stamp(n, 0);
        std::vector<bool> queued(n, false);
        std::uniform_int_distribution<int> elem(0, n - 1), op(0, 99), small(0, 50);
        // Drops outdated entries until the top is current or nothing is left. An entry counts only
        // while its element is queued and carries the same stamp. An element inserted at 3.0 with
        // stamp 1 and improved to 1.5 with stamp 2 leaves its 3.0 entry behind, which is discarded
        // here.
        auto topValid = [&] {
            while (!ref.empty()) {
                auto [v, p, s] = ref.top();
                if (queued[p] && stamp[p] == s) return;
                ref.pop();
            }
        };
        int removals = 0;
        for (int step = 0; step < 20000; step++) {
            const int o = op(rng);
            const int p = elem(rng);
            if (o < 45) {
                if (queued[p]) continue;
                // Draws 0 to 12.5 in steps of 0.25, 51 values for 200 elements. Such steps are
                // exact in float as well, so values can be compared for equality. The value may be
                // written freely here because the element is not in the heap.
                h.value[p] = static_cast<T>(small(rng)) / T(4); // many ties
                ASSERT_TRUE(Api::insert(h.heap, p));
                queued[p] = true;
                ref.emplace(h.value[p], p, ++stamp[p]);
            } else if (o < 80) {
                topValid();
                if (ref.empty()) {
                    ASSERT_TRUE(Api::empty(h.heap));
                    continue;
                }
                const int q = Api::remove(h.heap);
                ASSERT_TRUE(queued[q]);
                // Compares values and not element numbers, since among ties the heap may pick
                // another element than the reference.
                ASSERT_EQ(h.value[q], std::get<0>(ref.top())) << "step " << step;
                ASSERT_EQ(h.heap->color[q], VEK_BLACK);
                // This retires the entry of q in the reference. Popping the top instead could drop
                // a tied element that is still in the heap.
                queued[q] = false;
                removals++;
            } else if (o < 90) {
                if (!queued[p]) continue;
                Api::removeElem(h.heap, p);
                ASSERT_EQ(h.heap->color[p], VEK_WHITE);
                queued[p] = false;
            } else {
                if (!queued[p]) continue;
                // Improve the value, then restore the order from the element's slot.
                h.value[p] += min_first ? T(-1.5) : T(1.5);
                // An improved value can only move towards the root, so going up from the current
                // slot is enough. Until this call the heap is out of order.
                Api::goUp(h.heap, h.heap->pos[p]);
                ref.emplace(h.value[p], p, ++stamp[p]);
            }
            TestFixture::expectHeapShape(h.heap);
            // A fatal assertion in a helper returns from the helper alone, so the test has to stop
            // itself here.
            if (this->HasFatalFailure()) return;
        }
        // Guards against a run that proves little: about 35 percent of the 20000 draws, some 7000,
        // ask for a removal.
        EXPECT_GT(removals, 3000);
    }
}

// Any nonzero order flag sorts upwards, as the cases 1 and 5 show, and zero sorts downwards.
TEST(FHeapSort, SortsPairsByOrderFlag) {
    struct Case {
        char order;
        bool increasing;
    } cases[] = {{1, true}, {5, true}, {0, false}};
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> v(-20, 20);
    for (const Case &c : cases) {
        for (int n : {0, 1, 7, 500}) {
            // One spare entry gives the vectors storage even for n = 0, where data() could
            // otherwise be null.
            std::vector<float> value(static_cast<size_t>(n) + 1);
            std::vector<int> index(static_cast<size_t>(n) + 1);
            for (int i = 0; i < n; i++) {
                // Only 41 different values are possible, so 500 entries are sure to contain ties.
                value[i] = static_cast<float>(v(rng)) * 0.5f;
                // Starts at 1000 so that a carried index cannot be confused with an array
                // position.
                index[i] = 1000 + i;
            }
            std::vector<std::pair<float, int>> pairs;
            for (int i = 0; i < n; i++) pairs.emplace_back(value[i], index[i]);
            vekFHeapSort(value.data(), index.data(), n, c.order);
            std::vector<std::pair<float, int>> got;
            for (int i = 0; i < n; i++) got.emplace_back(value[i], index[i]);
            auto by_value = [&](float a, float b) { return c.increasing ? a < b : a > b; };
            EXPECT_TRUE(std::is_sorted(value.begin(), value.begin() + n, by_value)) << "order " << int(c.order);
            // The order among equal values is left open, so both lists are sorted completely and
            // compared as sets of pairs with their repeats.
            std::sort(pairs.begin(), pairs.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, pairs) << "pairs travel together";
        }
    }
    // A known case with distinct values.
    float value[] = {3, 1, 2, 0};
    int index[] = {10, 11, 12, 13};
    vekFHeapSort(value, index, 4, 0);
    EXPECT_EQ(std::vector<float>(value, value + 4), (std::vector<float>{3, 2, 1, 0}));
    EXPECT_EQ(std::vector<int>(index, index + 4), (std::vector<int>{10, 12, 11, 13}));
}

} // namespace

} // namespace heaps
