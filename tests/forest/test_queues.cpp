// White-box tests of the forest loop's queues for 64-bit integer and real path values.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "forest/detail/queues.hpp"
#include "vekHeap.h"
#include "vek_test.hpp"

namespace forest_queues {

using namespace vek::detail::forest;

namespace {

struct VectorValue {
    const std::vector<std::int64_t> *value;
    std::int64_t operator()(int p) const { return (*value)[static_cast<std::size_t>(p)]; }
};

// Random insertions, improvements (an element queued again with a lower value, after taking it
// out or not) and removals against an ordered map keyed by (value, insertion count), which is the
// order of first-in first-out buckets.
// `ordered`: whether the queue must end on the ordered entries (1), in its ring (0), or either (-1).
void compareWithOrderedMap(int nelems, std::int64_t wanted, std::int64_t base, std::int64_t spread,
                           unsigned seed, int ordered) {
    std::mt19937_64 rng(seed);
    std::vector<std::int64_t> value(static_cast<std::size_t>(nelems), 0);
    std::vector<long> ticket(static_cast<std::size_t>(nelems), -1);
    std::vector<char> done(static_cast<std::size_t>(nelems), 0);
    FifoQueue<VectorValue> queue(nelems, wanted, VectorValue{&value}, "test");
    std::map<std::pair<std::int64_t, long>, int> model;
    long counter = 0;
    std::int64_t floor = base;
    int popped = 0;
    auto insert = [&](int p, std::int64_t v) {
        const auto up = static_cast<std::size_t>(p);
        if (ticket[up] >= 0) {
            model.erase({value[up], ticket[up]});
            if (rng() % 2 == 0) queue.takeOut(p);
        }
        value[up] = v;
        ticket[up] = counter++;
        model[{v, ticket[up]}] = p;
        queue.insert(p, v);
    };
    for (int round = 0; round < 60000; round++) {
        const int p = static_cast<int>(rng() % static_cast<unsigned>(nelems));
        const auto up = static_cast<std::size_t>(p);
        if (rng() % 3 != 0 && !done[up]) {
            // A new element at or above the floor (sometimes below: a root's neighbours), or an
            // improvement of a queued one.
            const std::int64_t offset = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(spread));
            const std::int64_t v = rng() % 8 == 0 ? floor - offset / 4 : (floor > INT64_MAX - offset ? INT64_MAX : floor + offset);
            if (ticket[up] < 0 || v < value[up]) insert(p, v);
            continue;
        }
        const int got = queue.pop();
        if (model.empty()) {
            ASSERT_EQ(got, VEK_NIL);
            continue;
        }
        const auto first = model.begin();
        ASSERT_EQ(got, first->second);
        ASSERT_EQ(queue.valueOf(got), first->first.first);
        ASSERT_EQ(queue.color(got), VEK_BLACK);
        floor = first->first.first;
        done[static_cast<std::size_t>(got)] = 1;
        model.erase(first);
        popped++;
    }
    while (!model.empty()) {
        ASSERT_EQ(queue.pop(), model.begin()->second);
        model.erase(model.begin());
    }
    EXPECT_EQ(queue.pop(), VEK_NIL);
    EXPECT_GT(popped, 1000);
    if (ordered >= 0) {
        EXPECT_EQ(queue.ordered(), ordered == 1);
    }
}

} // namespace

TEST(FifoQueue, HandsOutByValueThenFirstInFirstOut) {
    struct Case {
        std::int64_t wanted, base, spread;
        int ordered;
    };
    const Case cases[] = {
        {64, 0, 5, 0},                                 // dense ties in a ring that fits
        {4, -1000, 3000, -1},                          // negative values, a ring that must grow
        {1, 0, 1, 0},                                  // a ring of one bucket
        {std::int64_t{1} << 40, 0, 50, 1},             // asked beyond the bound: ordered from the start
        {256, std::int64_t{1} << 40, 4000000000LL, 1}, // spans past the bound: moves over midway
        {16, INT64_MAX / 2, INT64_MAX / 4, 1},         // values up to the end of the range
    };
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        compareWithOrderedMap(3000, c.wanted, c.base, c.spread, seed++, c.ordered);
    }
}

TEST(FifoQueue, LeavesTheRingWhenEmptyBucketsOutnumberTheWork) {
    // Two elements leapfrogging 16000 values at a time: every removal scans 16000 empty buckets for
    // one element, so the queue goes over to the ordered entries, and still hands out in order.
    std::vector<std::int64_t> value = {0, 16000};
    FifoQueue<VectorValue> queue(2, 1, VectorValue{&value}, "test");
    queue.insert(0, 0);
    queue.insert(1, 16000);
    for (int round = 0; round < 40; round++) {
        const int p = round % 2;
        ASSERT_EQ(queue.pop(), p);
        EXPECT_EQ(queue.valueOf(p), value[static_cast<std::size_t>(p)]);
        if (round == 1) {
            EXPECT_FALSE(queue.ordered());
        }
        value[static_cast<std::size_t>(p)] += 32000;
        queue.insert(p, value[static_cast<std::size_t>(p)]);
    }
    EXPECT_TRUE(queue.ordered());
}

// Floats of both signs, infinities and both zeros, queued at any time (below the last value that
// left too): out by value, first in first out among equal values (-0 equals 0), as a stable sort
// of what is queued would give them.
TEST(RadixQueue, HandsOutFloatsByValueThenFirstInFirstOut) {
    const float pool[] = {-INFINITY, -3.5f, -1e-30f, -0.0f, 0.0f, 1e-30f, 0.25f, 0.5f, 2.0f, 1e30f, INFINITY};
    std::mt19937 rng(7);
    RadixQueue<float> queue("test");
    std::multimap<float, int> model; // equal keys keep their insertion order
    int next = 0;
    for (int round = 0; round < 20000; round++) {
        if (rng() % 5 < 3) {
            const float v = pool[rng() % std::size(pool)];
            queue.push(v, next);
            model.emplace(v, next++);
        } else if (!model.empty()) {
            ASSERT_EQ(queue.front().elem, model.begin()->second) << "round " << round;
            EXPECT_EQ(queue.front().value(), model.begin()->first);
            queue.pop();
            model.erase(model.begin());
        }
        ASSERT_EQ(queue.size(), static_cast<std::int64_t>(model.size()));
    }
    for (const auto &e : model) {
        ASSERT_EQ(queue.front().elem, e.second);
        queue.pop();
    }
    EXPECT_TRUE(queue.empty());
}

// The public functions of each heap type.
template <typename Heap>
struct PublicHeap;
template <>
struct PublicHeap<vekFHeap> {
    static vekFHeap *create(int n, float *v) { return vekCreateFHeap(n, v); }
    static void destroy(vekFHeap *H) { vekDestroyFHeap(&H); }
    static void insert(vekFHeap *H, int p) { vekInsertFHeap(H, p); }
    static int remove(vekFHeap *H) { return vekEmptyFHeap(H) ? VEK_NIL : vekRemoveFHeap(H); }
    static void removeElem(vekFHeap *H, int p) { vekRemoveFHeapElem(H, p); }
    static void goUp(vekFHeap *H, int i) { vekGoUpFHeap(H, i); }
};
template <>
struct PublicHeap<vekDHeap> {
    static vekDHeap *create(int n, double *v) { return vekCreateDHeap(n, v); }
    static void destroy(vekDHeap *H) { vekDestroyDHeap(&H); }
    static void insert(vekDHeap *H, int p) { vekInsertDHeap(H, p); }
    static int remove(vekDHeap *H) { return vekEmptyDHeap(H) ? VEK_NIL : vekRemoveDHeap(H); }
    static void removeElem(vekDHeap *H, int p) { vekRemoveDHeapElem(H, p); }
    static void goUp(vekDHeap *H, int i) { vekGoUpDHeap(H, i); }
};

// The same random insertions, improvements, removals of given elements and pops through the queue
// policy (with keys `Keys`) and through the public heap functions give the same removals, ties
// included; draw(rng) gives the values, from a small set so that ties abound.
template <typename Heap, typename Keys, typename Draw>
void compareWithPublicHeap(Draw draw, unsigned seed) {
    using Value = vek::detail::HeapValue<Heap>;
    using Public = PublicHeap<Heap>;
    const int n = 500;
    std::mt19937 rng(seed);
    std::vector<Value> a(n), b(n);
    std::unique_ptr<Heap, void (*)(Heap *)> Ha(Public::create(n, a.data()), Public::destroy);
    std::unique_ptr<Heap, void (*)(Heap *)> Hb(Public::create(n, b.data()), Public::destroy);
    HeapQueue<Heap, Keys> queue(Ha.get(), "test");
    for (int round = 0; round < 20000; round++) {
        const int p = static_cast<int>(rng() % n);
        const auto up = static_cast<std::size_t>(p);
        if (rng() % 3 != 0 && Ha->color[p] != VEK_BLACK) {
            const Value v = draw(rng);
            if (Ha->color[p] == VEK_GRAY && v >= a[up]) continue;
            if (Ha->color[p] == VEK_GRAY && rng() % 4 == 0) {
                queue.takeOut(p);
                Public::removeElem(Hb.get(), p);
            }
            const bool queued = Hb->color[p] == VEK_GRAY;
            a[up] = b[up] = v;
            queue.insert(p, v);
            if (queued) {
                Public::goUp(Hb.get(), Hb->pos[p]);
            } else {
                Public::insert(Hb.get(), p);
            }
            continue;
        }
        const int want = Public::remove(Hb.get());
        const int got = queue.pop();
        ASSERT_EQ(got, want);
        if (got != VEK_NIL) {
            EXPECT_EQ(queue.valueOf(got), b[static_cast<std::size_t>(got)]);
        }
    }
}

TEST(HeapQueue, HandsOutLikeTheLibraryHeap) {
    // Float values kept as they are.
    compareWithPublicHeap<vekFHeap, CopiedKeys<float>>([](std::mt19937 &rng) { return static_cast<float>(rng() % 20); }, 7);
    // Double values that are floats or DBL_MAX, kept as float keys: fractions that a float holds
    // exactly, and DBL_MAX (infinity as a key) tying with itself.
    compareWithPublicHeap<vekDHeap, FloatOrMaxKeys>(
        [](std::mt19937 &rng) {
            const unsigned r = rng() % 24;
            return r >= 20 ? DBL_MAX : static_cast<double>(static_cast<float>(r) / 3.0f);
        },
        11);
}

} // namespace forest_queues
