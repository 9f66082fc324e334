/*
 * Exercises a bucket queue that returns element indices ordered by an integer value per element,
 * under a minimum-first or maximum-first policy and a FIFO or LIFO tie-break. Most tests go
 * through a small fixture that owns both the values and the queue, fills it, then compares the
 * drained order, the bucket lists, the colours and the value bounds with hand-worked expectations.
 * Insertion takes the address of the queue pointer because it may replace the queue by a larger
 * one, so the fixture's pointer must be read afresh after inserting. The last test runs long
 * random sequences against a sorted reference model and requires both to agree step by step.
 */
#include <climits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "vekGQueue.h"
#include "vek_test.hpp"

namespace gqueues {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

// Compared with the whole captured output in the growth tests, so a second growth or any extra
// text makes them fail.
const std::string kGrowthLine = "Warning: Doubling queue size\n";

// A queue over its own value array, destroyed with the fixture.
struct Queue {
    // The queue points into this storage and does not copy it, so the vector must keep its size
    // and outlive Q. Declared before Q because Q's initializer already reads its size and data.
    std::vector<int> value;
    vekGQueue *Q;
    // Creation yields minimum-first and FIFO, so the requested settings are written afterwards.
    // This has to happen before the first insertion, since the policy decides which bucket a value
    // is filed in.
    Queue(int nbuckets, std::vector<int> values, char policy = VEK_REMOVE_MIN, char tiebreak = VEK_TIEBREAK_FIFO)
        : value(std::move(values)), Q(vekCreateGQueue(nbuckets, static_cast<int>(value.size()), value.data())) {
        Q->removal_policy = policy;
        Q->tiebreak = tiebreak;
    }
    // Q is whatever queue is current at that moment, which after growth is not the one the
    // constructor made.
    ~Queue() { vekDestroyGQueue(&Q); }
    // Inserts in index order, so among equal values a lower index counts as the earlier arrival.
    // No element may be queued already.
    void insertAll() {
        for (int p = 0; p < static_cast<int>(value.size()); p++) vekInsertGQueue(&Q, p);
    }
    // Tests for emptiness before each removal because removing from an empty queue is a fatal
    // error. The returned indices are in delivery order, and the queue is left empty.
    std::vector<int> drain() {
        std::vector<int> out;
        while (!vekEmptyGQueue(Q)) out.push_back(vekRemoveGQueue(Q));
        return out;
    }
};

// Cost function for the second constructor: it finds the value through the opaque value_data
// pointer, which here is the same int array the plain constructor would take.
int valueFromData(vekGQueue *Q, int p) { return static_cast<const int *>(Q->value_data)[p]; }

} // namespace

TEST(GQueue, CreateStartsEmptyWithWhiteElements) {
    std::vector<int> v(3, 0);
    vekGQueue *Q = vekCreateGQueue(4, 3, v.data());
    EXPECT_EQ(Q->nbuckets, 4);
    EXPECT_EQ(Q->nelems, 3);
    // Crossed bounds stand for no finite value yet; the resets are expected to restore the same
    // pair.
    EXPECT_EQ(Q->minvalue, INT_MAX);
    EXPECT_EQ(Q->maxvalue, INT_MIN);
    EXPECT_EQ(Q->tiebreak, VEK_TIEBREAK_FIFO);
    EXPECT_EQ(Q->removal_policy, VEK_REMOVE_MIN);
    EXPECT_EQ(Q->value, v.data());
    EXPECT_EQ(Q->value_data, static_cast<void *>(v.data()));
    // Runs to 4 inclusive because there are nbuckets + 1 lists: the one past the regular buckets
    // takes INT_MAX and INT_MIN.
    for (int b = 0; b <= 4; b++) {
        EXPECT_EQ(Q->first[b], VEK_NIL);
        EXPECT_EQ(Q->last[b], VEK_NIL);
    }
    for (int p = 0; p < 3; p++) {
        EXPECT_EQ(Q->elem[p].color, VEK_WHITE);
        EXPECT_EQ(Q->elem[p].next, VEK_NIL);
        EXPECT_EQ(Q->elem[p].prev, VEK_NIL);
    }
    EXPECT_TRUE(vekEmptyGQueue(Q));
    // Destroying clears the caller's pointer, and destroying again through that null pointer, or
    // passing a null address, must do nothing.
    vekDestroyGQueue(&Q);
    EXPECT_EQ(Q, nullptr);
    vekDestroyGQueue(&Q);
    vekDestroyGQueue(nullptr);
}

// Values 3, 1, 3, 2 for elements 0 to 3 in a queue of 10 buckets, through both constructors.
TEST(GQueue, OrderByPolicyAndTiebreak) {
    struct Case {
        char policy, tiebreak;
        std::vector<int> order;
        // With 10 buckets, minimum-first files v at v mod 10, so 3 and 2 go to buckets 3 and 2.
        // Maximum-first mirrors this as 9 - (v mod 10), giving 6 and 7.
        int bucket_of_elem0, bucket_of_elem3;
    } cases[] = {
        {VEK_REMOVE_MIN, VEK_TIEBREAK_FIFO, {1, 3, 0, 2}, 3, 2},
        {VEK_REMOVE_MIN, VEK_TIEBREAK_LIFO, {1, 3, 2, 0}, 3, 2},
        {VEK_REMOVE_MAX, VEK_TIEBREAK_FIFO, {0, 2, 3, 1}, 6, 7},
        {VEK_REMOVE_MAX, VEK_TIEBREAK_LIFO, {2, 0, 3, 1}, 6, 7},
    };
    for (const Case &c : cases) {
        // Both ways of supplying values must give identical buckets, bounds and order.
        for (bool with_function : {false, true}) {
            SCOPED_TRACE(testing::Message() << "policy " << int(c.policy) << " tiebreak " << int(c.tiebreak)
                                            << " function " << with_function);
            std::vector<int> v = {3, 1, 3, 2};
            vekGQueue *Q = with_function ? vekCreateGQueueWithCostFunction(10, 4, v.data(), valueFromData)
                                         : vekCreateGQueue(10, 4, v.data());
            // A queue built with a cost function has no value array, so code that handles either
            // kind cannot read Q->value unconditionally.
            EXPECT_EQ(Q->value, with_function ? nullptr : v.data());
            Q->removal_policy = c.policy;
            Q->tiebreak = c.tiebreak;
            for (int p = 0; p < 4; p++) vekInsertGQueue(&Q, p);
            // The list runs from element 0 to element 2 under both tie-breaks: insertion appends
            // either way, and LIFO only changes which end removal takes from.
            EXPECT_EQ(Q->first[c.bucket_of_elem0], 0);
            EXPECT_EQ(Q->last[c.bucket_of_elem0], 2);
            EXPECT_EQ(Q->first[c.bucket_of_elem3], 3);
            EXPECT_EQ(Q->minvalue, 1);
            EXPECT_EQ(Q->maxvalue, 3);
            for (int p = 0; p < 4; p++) EXPECT_EQ(Q->elem[p].color, VEK_GRAY);
            std::vector<int> out;
            while (!vekEmptyGQueue(Q)) out.push_back(vekRemoveGQueue(Q));
            EXPECT_EQ(out, c.order);
            // Removal by policy leaves an element black, whereas taking out a chosen element or
            // resetting turns it white.
            for (int p = 0; p < 4; p++) EXPECT_EQ(Q->elem[p].color, VEK_BLACK);
            vekDestroyGQueue(&Q);
        }
    }
}

// INT_MAX and INT_MIN share the extra bucket and leave after every finite value, in tie-break
// order among themselves, under either policy.
TEST(GQueue, ExtremeValuesLeaveLast) {
    struct Case {
        char policy, tiebreak;
        std::vector<int> order;
    } cases[] = {
        {VEK_REMOVE_MIN, VEK_TIEBREAK_FIFO, {3, 1, 0, 2, 4}},
        {VEK_REMOVE_MIN, VEK_TIEBREAK_LIFO, {3, 1, 4, 2, 0}},
        {VEK_REMOVE_MAX, VEK_TIEBREAK_FIFO, {1, 3, 0, 2, 4}},
        {VEK_REMOVE_MAX, VEK_TIEBREAK_LIFO, {1, 3, 4, 2, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << int(c.policy) << " tiebreak " << int(c.tiebreak));
        Queue q(10, {INT_MAX, 5, INT_MIN, 2, INT_MAX}, c.policy, c.tiebreak);
        q.insertAll();
        // Index 10 is the extra list of a queue with 10 buckets; elements 0, 2 and 4 sit there in
        // arrival order although their values differ.
        EXPECT_EQ(q.Q->first[10], 0);
        EXPECT_EQ(q.Q->last[10], 4);
        EXPECT_EQ(q.Q->minvalue, 2) << "extremes leave the bounds alone";
        EXPECT_EQ(q.Q->maxvalue, 5);
        EXPECT_EQ(q.drain(), c.order);
    }
}

// Once an extreme has left, the bound on the removal side holds it; the next finite insertion must
// treat that bound as absent rather than as a span of some 2^31 values.
TEST(GQueue, ExtremeBoundLeftByRemovalIsNoSpan) {
    struct Case {
        char policy;
        int extreme;
        std::vector<int> order;
    } cases[] = {
        {VEK_REMOVE_MIN, INT_MIN, {2, 1}},
        {VEK_REMOVE_MIN, INT_MAX, {2, 1}},
        {VEK_REMOVE_MAX, INT_MAX, {1, 2}},
        {VEK_REMOVE_MAX, INT_MIN, {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << int(c.policy) << " extreme " << c.extreme);
        // The finite values 7 and 3 span only 4, which fits 10 buckets, so any growth here could
        // come only from the leftover extreme.
        Queue q(10, {c.extreme, 7, 3}, c.policy);
        vekInsertGQueue(&q.Q, 0);
        EXPECT_EQ(vekRemoveGQueue(q.Q), 0);
        // Shows that the starting condition is really met: the bound on the removal side equals
        // the extreme just delivered.
        EXPECT_EQ(c.policy == VEK_REMOVE_MIN ? q.Q->minvalue : q.Q->maxvalue, c.extreme);
        // Growth would replace the queue, so an unchanged pointer, silent output and an unchanged
        // bucket count together show that none took place.
        vekGQueue *before = q.Q;
        std::string out = stdoutOf([&] {
            vekInsertGQueue(&q.Q, 1);
            vekInsertGQueue(&q.Q, 2);
        });
        EXPECT_EQ(out, "");
        EXPECT_EQ(q.Q, before);
        EXPECT_EQ(q.Q->nbuckets, 10);
        EXPECT_EQ(q.drain(), c.order);
    }
}

TEST(GQueue, GrowthAnnouncedOnceKeepsOrderAndLists) {
    struct Case {
        char policy, tiebreak;
        std::vector<int> values; // the last value widens the span
        // Twice the new span plus one. Values 0 and 10 give 2 * 10 + 1 = 21; 4 and -30 span 34 and
        // give 69. In the last row INT_MAX is left out of the span, so 1 and -6 span 7 and give
        // 15.
        int grown_to;
        std::vector<int> order;
    } cases[] = {
        {VEK_REMOVE_MIN, VEK_TIEBREAK_FIFO, {0, 10}, 21, {0, 1}},
        {VEK_REMOVE_MAX, VEK_TIEBREAK_FIFO, {0, 10}, 21, {1, 0}},
        {VEK_REMOVE_MIN, VEK_TIEBREAK_FIFO, {4, 4, 4, 0, 30}, 61, {3, 0, 1, 2, 4}},
        {VEK_REMOVE_MIN, VEK_TIEBREAK_LIFO, {4, 4, 4, 0, 30}, 61, {3, 2, 1, 0, 4}},
        {VEK_REMOVE_MAX, VEK_TIEBREAK_FIFO, {4, 4, 4, 0, -30}, 69, {0, 1, 2, 3, 4}},
        {VEK_REMOVE_MIN, VEK_TIEBREAK_FIFO, {INT_MAX, 1, -6}, 15, {2, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << int(c.policy) << " values " << c.values.size());
        Queue q(5, c.values, c.policy, c.tiebreak);
        vekGQueue *before = q.Q;
        EXPECT_EQ(stdoutOf([&] { q.insertAll(); }), kGrowthLine);
        // The old queue is gone after growth, so a pointer saved before an insertion must not be
        // followed, only compared.
        EXPECT_NE(q.Q, before);
        EXPECT_EQ(q.Q->nbuckets, c.grown_to);
        EXPECT_EQ(q.Q->value, q.value.data()) << "a grown queue keeps its value array";
        EXPECT_EQ(q.Q->removal_policy, c.policy);
        EXPECT_EQ(q.Q->tiebreak, c.tiebreak);
        // Growth has to carry equal elements over in their list order. In the LIFO row the three
        // 4s still leave as 2, 1, 0; reversing them while moving would give 0, 1, 2.
        EXPECT_EQ(q.drain(), c.order);
    }
    // After growth, later insertions keep value order.
    Queue q(5, {0, 10, 5, 7, 3, 10}, VEK_REMOVE_MAX);
    // The step from 0 to 10 grows the queue to 21 buckets, and the remaining values lie between
    // those two, so one announcement is expected.
    EXPECT_EQ(stdoutOf([&] { q.insertAll(); }), kGrowthLine);
    EXPECT_EQ(q.drain(), (std::vector<int>{1, 5, 3, 2, 4, 0}));
}

TEST(GQueue, GrowDirectlyReplacesTheQueue) {
    Queue q(4, {2, 1, 2, 3}, VEK_REMOVE_MIN, VEK_TIEBREAK_LIFO);
    q.insertAll();
    // Takes out the element with the largest value before growing, to see that growth does not
    // bring it back.
    vekRemoveGQueueElem(q.Q, 3);
    vekGQueue *old = q.Q;
    // Growth consumes the queue it is given and nulls that pointer; the returned queue is the only
    // one left to use.
    vekGQueue *grown = vekGrowGQueue(&old, 9);
    EXPECT_EQ(old, nullptr);
    // Hands the new queue to the fixture, whose pointer still refers to the replaced one, so that
    // drain and the destructor work on the right object.
    q.Q = grown;
    EXPECT_EQ(grown->nbuckets, 9);
    EXPECT_EQ(grown->minvalue, 1);
    // Element 3 held this value and has left, yet the bound stays: it is carried over, not
    // recomputed from the elements still queued.
    EXPECT_EQ(grown->maxvalue, 3);
    EXPECT_EQ(grown->tiebreak, VEK_TIEBREAK_LIFO);
    EXPECT_EQ(grown->elem[3].color, VEK_WHITE);
    EXPECT_EQ(q.drain(), (std::vector<int>{1, 2, 0}));
}

// In C++ -1 % 10 is -1, which is no valid index, so a negative remainder must be shifted up by the
// bucket count: -1 belongs in bucket 9.
TEST(GQueue, NegativeValuesFiledByNonNegativeRemainder) {
    {
        Queue q(10, {-1});
        vekInsertGQueue(&q.Q, 0);
        EXPECT_EQ(q.Q->first[9], 0);
    }
    {
        Queue q(10, {-1}, VEK_REMOVE_MAX);
        vekInsertGQueue(&q.Q, 0);
        // The maximum-first mirror of the same value: 9 - 9 = 0.
        EXPECT_EQ(q.Q->first[0], 0);
    }
    Queue q(20, {-1, -12, 5, -12});
    q.insertAll();
    // -12 + 20 = 8 for both elements holding -12, and -1 + 20 = 19. The span from -12 to 5 is 17,
    // so 20 buckets suffice without growth.
    EXPECT_EQ(q.Q->first[8], 1);
    EXPECT_EQ(q.Q->last[8], 3);
    EXPECT_EQ(q.Q->first[19], 0);
    EXPECT_EQ(q.drain(), (std::vector<int>{1, 3, 0, 2}));
}

TEST(GQueue, RemoveElemUnlinksFromAnyPlaceAndWhitens) {
    struct Case {
        int removed;
        std::vector<int> rest;
    } cases[] = {{0, {1, 2, 3}}, {1, {0, 2, 3}}, {2, {0, 1, 3}}};
    // Elements 0, 1 and 2 share bucket 4, so the three cases unlink the head, the middle and the
    // tail of one list.
    for (const Case &c : cases) {
        Queue q(10, {4, 4, 4, 7});
        q.insertAll();
        vekRemoveGQueueElem(q.Q, c.removed);
        EXPECT_EQ(q.Q->elem[c.removed].color, VEK_WHITE);
        EXPECT_EQ(q.drain(), c.rest);
    }
    // The only element of its bucket.
    Queue q(10, {4, 4, 7});
    vekInsertGQueue(&q.Q, 0);
    vekInsertGQueue(&q.Q, 2);
    vekRemoveGQueueElem(q.Q, 0);
    // When the only element goes, both ends of the list must be reset, or a later insertion would
    // link to an element that is no longer queued.
    EXPECT_EQ(q.Q->first[4], VEK_NIL);
    EXPECT_EQ(q.Q->last[4], VEK_NIL);
    EXPECT_EQ(q.Q->elem[0].color, VEK_WHITE);
    EXPECT_FALSE(vekEmptyGQueue(q.Q));
    vekRemoveGQueueElem(q.Q, 2);
    EXPECT_TRUE(vekEmptyGQueue(q.Q));
    EXPECT_EQ(q.Q->minvalue, 4) << "element removal leaves the bounds";
    EXPECT_EQ(q.Q->maxvalue, 7);
    // A white or black element can be inserted again.
    vekInsertGQueue(&q.Q, 0);
    EXPECT_EQ(vekRemoveGQueue(q.Q), 0);
    // The element is black at this point, having left by policy; the insertion before it started
    // from white.
    vekInsertGQueue(&q.Q, 0);
    EXPECT_EQ(q.Q->elem[0].color, VEK_GRAY);
}

TEST(GQueue, EmptinessTestLeavesBounds) {
    Queue q(10, {5, 8});
    q.insertAll();
    EXPECT_EQ(vekRemoveGQueue(q.Q), 0);
    EXPECT_FALSE(vekEmptyGQueue(q.Q));
    // Element 1 is found by looking past the now empty bucket of value 5, but only the next
    // removal may move the bound to 8.
    EXPECT_EQ(q.Q->minvalue, 5) << "the scan of the emptiness test moves nothing";
    EXPECT_EQ(vekRemoveGQueue(q.Q), 1);
    EXPECT_EQ(q.Q->minvalue, 8);
}

TEST(GQueue, ResetsWhitenAllOrOnlyTheListed) {
    Queue q(10, {1, 2, 3, 4}, VEK_REMOVE_MAX, VEK_TIEBREAK_LIFO);
    q.insertAll();
    EXPECT_EQ(vekRemoveGQueue(q.Q), 3);
    const int listed[] = {0, 3};
    // Empties every bucket but recolours just the listed elements, so the caller must list each
    // element it touched. Elements 1 and 2 remain gray although they are in no list.
    vekResetGQueueForVoxelList(q.Q, listed, 2);
    EXPECT_EQ(q.Q->elem[0].color, VEK_WHITE);
    EXPECT_EQ(q.Q->elem[3].color, VEK_WHITE);
    EXPECT_EQ(q.Q->elem[1].color, VEK_GRAY) << "unlisted elements keep their colours";
    EXPECT_EQ(q.Q->elem[2].color, VEK_GRAY);
    EXPECT_EQ(q.Q->minvalue, INT_MAX);
    EXPECT_EQ(q.Q->maxvalue, INT_MIN);
    // Emptiness is judged by the buckets and not by colours, since two elements are still gray
    // here.
    EXPECT_TRUE(vekEmptyGQueue(q.Q));
    vekInsertGQueue(&q.Q, 3);
    vekInsertGQueue(&q.Q, 0);
    vekResetGQueue(q.Q);
    for (int p = 0; p < 4; p++) EXPECT_EQ(q.Q->elem[p].color, VEK_WHITE);
    EXPECT_TRUE(vekEmptyGQueue(q.Q));
    EXPECT_EQ(q.Q->removal_policy, VEK_REMOVE_MAX) << "policies survive a reset";
    EXPECT_EQ(q.Q->tiebreak, VEK_TIEBREAK_LIFO);
    // Possible only because the full reset whitened elements 1 and 2 as well; inserting needs
    // elements that are not gray.
    q.insertAll();
    EXPECT_EQ(q.drain(), (std::vector<int>{3, 2, 1, 0}));
}

TEST(GQueue, RemovalFromEmptyQueueIsFatal) {
    Queue q(3, {1});
    EXPECT_EQ(fatalOf([&] { vekRemoveGQueue(q.Q); }), "vekRemoveGQueue: vekGQueue is empty\n");
    vekInsertGQueue(&q.Q, 0);
    vekRemoveGQueue(q.Q);
    // Repeated on a queue that has been used, where the bounds are no longer the initial ones.
    EXPECT_EQ(fatalOf([&] { vekRemoveGQueue(q.Q); }), "vekRemoveGQueue: vekGQueue is empty\n");
    // Runs in a child process, because the real error path ends the program; the expected text is
    // matched against its standard error.
    EXPECT_EXIT(vekRemoveGQueue(q.Q), testing::ExitedWithCode(255), "Error in vekRemoveGQueue: \nvekGQueue is empty");
}

// Spans whose doubled size exceeds INT_MAX are refused instead of overflowing.
TEST(GQueue, HugeSpanIsAnAllocationError) {
    struct Case {
        // The first pair spans 4000000000, beyond int. The second spans 1100000000, which fits,
        // but doubled it does not. The third uses the finite values next to the extremes, with a
        // span of 4294967293.
        int a, b;
    } cases[] = {{-2000000000, 2000000000}, {0, 1100000000}, {INT_MAX - 1, INT_MIN + 1}};
    for (const Case &c : cases) {
        Queue q(10, {c.a, c.b});
        vekInsertGQueue(&q.Q, 0);
        std::string msg;
        // Output must be empty as well: the refusal has to come before growth is announced.
        EXPECT_EQ(stdoutOf([&] { msg = fatalOf([&] { vekInsertGQueue(&q.Q, 1); }); }), "");
        EXPECT_EQ(msg, "vekCreateGQueue: Cannot allocate memory space");
    }
}

namespace {

// Reference model: a multimap ordered as the queue must deliver. Extremes come after every finite
// value and among themselves only by insertion order; the insertion counter is negated for LIFO.
class ModelQueue {
  public:
    ModelQueue(bool max_first, bool lifo) : max_first_(max_first), lifo_(lifo) {}
    // p must not be in the model already, otherwise its stored iterator is overwritten and the
    // older entry can no longer be removed by index.
    void insert(int p, int v) {
        const bool extreme = v == INT_MAX || v == INT_MIN;
        // Keys compare from left to right and false sorts before true, so finite values come
        // first. Negating the value turns maximum-first into smallest key first, and extremes
        // share key 0 so that only arrival order separates them.
        const long long key = extreme ? 0 : (max_first_ ? -static_cast<long long>(v) : v);
        // Two equal values inserted first and second get 0 and 1 under FIFO, but 0 and -1 under
        // LIFO, which puts the second in front.
        const long long order = lifo_ ? -counter_ : counter_;
        counter_++;
        where_[p] = q_.emplace(Key{extreme, key, order}, p);
    }
    // The smallest key is the next to deliver. The model must not be empty, as begin() is
    // dereferenced unchecked.
    int removeBest() {
        const int p = q_.begin()->second;
        q_.erase(q_.begin());
        where_.erase(p);
        return p;
    }
    void removeElem(int p) {
        q_.erase(where_.at(p));
        where_.erase(p);
    }
    // The counter keeps running, which is harmless because only the relative order of insertions
    // matters.
    void clear() {
        q_.clear();
        where_.clear();
    }
    bool empty() const { return q_.empty(); }

  private:
    using Key = std::tuple<bool, long long, long long>;
    bool max_first_, lifo_;
    long long counter_ = 0;
    std::multimap<Key, int> q_;
    // Finds the entry of an element for removal by index. Erasing from a multimap invalidates only
    // the iterator of the erased entry, so the others stored here stay usable.
    std::map<int, std::multimap<Key, int>::iterator> where_;
};

} // namespace

TEST(GQueue, RandomOperationsMatchReferenceModel) {
    struct Config {
        // The first range spans 3 and fits its 4 buckets, so it must work without growth; the
        // others are wider than their bucket counts.
        int nbuckets, lo, hi;
    } configs[] = {{4, 0, 3}, {3, -50, 50}, {16, 0, 1000}, {64, -100000, 100000}};
    // The fixed seed makes a failure repeatable with the same standard library. One generator
    // serves all configurations, so changing one shifts the sequences of those after it.
    std::mt19937 rng(20240611);
    const int nelems = 48;
    for (const Config &cfg : configs) {
        for (char policy : {VEK_REMOVE_MIN, VEK_REMOVE_MAX}) {
            for (char tiebreak : {VEK_TIEBREAK_FIFO, VEK_TIEBREAK_LIFO}) {
                SCOPED_TRACE(testing::Message() << "range " << cfg.lo << ".." << cfg.hi << " policy " << int(policy)
                                                << " tiebreak " << int(tiebreak));
                Queue q(cfg.nbuckets, std::vector<int>(nelems, 0), policy, tiebreak);
                ModelQueue model(policy == VEK_REMOVE_MAX, tiebreak == VEK_TIEBREAK_LIFO);
                // Expected colours: white for untouched, reset or individually removed elements,
                // gray for queued ones, black for those delivered by policy.
                std::vector<char> color(nelems, VEK_WHITE);
                std::vector<int> removed, expected;
                std::uniform_int_distribution<int> value(cfg.lo, cfg.hi), elem(0, nelems - 1), op(0, 99);
                const std::string out = stdoutOf([&] {
                    // A failed ASSERT leaves only the lambda, not the test, so HasFailure keeps
                    // later combinations from running their steps after an earlier one has failed.
                    for (int step = 0; step < 3000 && !HasFailure(); step++) {
                        const int o = op(rng);
                        // Out of 100 draws about 50 insert, 35 remove by policy, 12 remove a
                        // chosen element and 3 reset.
                        if (o < 50) {
                            const int p = elem(rng);
                            // A queued element is skipped because its value must stay the one it
                            // was filed under, and neither the queue nor the model accepts it
                            // twice.
                            if (color[p] == VEK_GRAY) continue;
                            const int r = op(rng);
                            // About 3 draws in 100 give INT_MAX and 3 give INT_MIN, so extremes
                            // mix with finite values throughout.
                            q.value[p] = r < 3 ? INT_MAX : r < 6 ? INT_MIN : value(rng);
                            vekInsertGQueue(&q.Q, p);
                            model.insert(p, q.value[p]);
                            color[p] = VEK_GRAY;
                        } else if (o < 85) {
                            // Both sides must agree on emptiness before removing, since removal is
                            // fatal for an empty queue and undefined for an empty model.
                            ASSERT_EQ(vekEmptyGQueue(q.Q), model.empty());
                            if (model.empty()) continue;
                            const int p = vekRemoveGQueue(q.Q);
                            const int m = model.removeBest();
                            removed.push_back(p);
                            expected.push_back(m);
                            ASSERT_EQ(p, m) << "step " << step;
                            color[p] = VEK_BLACK;
                        } else if (o < 97) {
                            const int p = elem(rng);
                            if (color[p] != VEK_GRAY) continue;
                            vekRemoveGQueueElem(q.Q, p);
                            model.removeElem(p);
                            color[p] = VEK_WHITE;
                        } else {
                            const int how = op(rng) % 3;
                            if (how == 0) {
                                vekResetGQueue(q.Q);
                            } else if (how == 1) {
                                // A fresh small queue, so that growth happens again and again.
                                vekDestroyGQueue(&q.Q);
                                q.Q = vekCreateGQueue(cfg.nbuckets, nelems, q.value.data());
                                // A new queue starts with the default settings, so both are set
                                // again before anything is inserted.
                                q.Q->removal_policy = policy;
                                q.Q->tiebreak = tiebreak;
                            } else {
                                // Listing each element that is not white makes this reset equal to
                                // a full one, which is why the expected colours can all return to
                                // white below.
                                std::vector<int> touched;
                                for (int p = 0; p < nelems; p++) {
                                    if (color[p] != VEK_WHITE) touched.push_back(p);
                                }
                                vekResetGQueueForVoxelList(q.Q, touched.data(), static_cast<int>(touched.size()));
                            }
                            model.clear();
                            color.assign(nelems, VEK_WHITE);
                        }
                        // Checks every element and not just the one handled, so an operation that
                        // disturbs an unrelated colour is caught at that step.
                        for (int p = 0; p < nelems; p++) {
                            ASSERT_EQ(q.Q->elem[p].color, color[p]) << "element " << p << " step " << step;
                        }
                    }
                    // Empties what the random steps left behind, so the order of the remaining
                    // elements is compared too.
                    while (!model.empty()) {
                        ASSERT_FALSE(vekEmptyGQueue(q.Q));
                        removed.push_back(vekRemoveGQueue(q.Q));
                        expected.push_back(model.removeBest());
                    }
                    EXPECT_TRUE(vekEmptyGQueue(q.Q));
                });
                EXPECT_EQ(removed, expected);
                // Guards against two nearly empty sequences matching trivially, for example if
                // most steps were skipped.
                EXPECT_GT(removed.size(), 500u);
                if (cfg.hi - cfg.lo >= cfg.nbuckets) {
                    // Searched for instead of compared whole, because the small replacement queues
                    // let the line appear many times.
                    EXPECT_NE(out.find(kGrowthLine), std::string::npos) << "the sequence should grow the queue";
                }
            }
        }
    }
}

} // namespace gqueues
