// White-box tests of the forest engine's internal queues and neighbourhood walks.
#include <climits>
#include <deque>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "forest/detail/engine.hpp"
#include "forest_helpers.hpp"
#include "vek_test.hpp"

namespace forest_engine {

using namespace vek::detail::forest;
using namespace vek::test;

TEST(ChunkedFifoQueue, HandsOutElementsLikeAFifoPerValueInIncreasingValue) {
    // Dense runs of one value (long chunk chains) and sparse ones over many buckets (chunk reuse).
    for (int spread : {1, 8, 5000}) {
        SCOPED_TRACE(spread);
        std::mt19937 rng(static_cast<unsigned>(spread));
        const int nbuckets = 6000;
        ChunkedFifoQueue queue(nbuckets, "test");
        std::map<int, std::deque<int>> model;
        int current = 0, next = 0, popped = 0;
        for (int round = 0; round < 200000; round++) {
            if ((rng() % 3 != 0 && next < 1000000) || model.empty()) {
                const int v = std::min(nbuckets - 1, current + static_cast<int>(rng() % spread));
                queue.insert(next, v);
                model[v].push_back(next++);
                continue;
            }
            const int p = queue.pop();
            auto first = model.begin();
            ASSERT_EQ(p, first->second.front());
            ASSERT_EQ(queue.valueOf(p), first->first);
            current = first->first;
            first->second.pop_front();
            if (first->second.empty()) model.erase(first);
            popped++;
            // What the queue announces as upcoming is what leaves later from the same bucket.
            const int ahead = queue.upcoming(3);
            if (ahead != VEK_NIL) {
                ASSERT_FALSE(model.empty());
                const std::deque<int> &bucket = model.begin()->second;
                ASSERT_GT(bucket.size(), 3u);
                EXPECT_EQ(ahead, bucket[3]);
            }
        }
        while (!model.empty()) {
            auto first = model.begin();
            ASSERT_EQ(queue.pop(), first->second.front());
            first->second.pop_front();
            if (first->second.empty()) model.erase(first);
        }
        EXPECT_EQ(queue.pop(), VEK_NIL);
        EXPECT_GT(popped, 1000);
    }
}

TEST(RingFifoQueue, HandsOutLikeTakingOutAndRequeuingImprovedElements) {
    // Elements queued again with lower values (their earlier entries must be skipped), values below
    // the least one queued, values far beyond the ring (it must grow), and long runs of one value.
    // The widest spread outgrows any ring worth having: the queue goes on in the same order
    // without buckets.
    for (int spread : {3, 40, 300000, 60000000}) {
        SCOPED_TRACE(spread);
        std::mt19937 rng(static_cast<unsigned>(spread) + 1);
        const int nelems = 5000;
        std::vector<int> value(nelems, -1);
        const int start = 3000000;
        RingFifoQueue queue(64, [&](int p) { return value[p]; }, "test");
        std::map<std::pair<int, long>, int> model; // (value, insertion count) -> element
        std::vector<long> ticket(nelems, -1);
        long counter = 0;
        int floor = start;
        int popped = 0;
        auto insert = [&](int p, int v) {
            if (ticket[p] >= 0) model.erase({value[p], ticket[p]});
            value[p] = v;
            ticket[p] = counter++;
            model[{v, ticket[p]}] = p;
            queue.insert(p, v);
        };
        for (int round = 0; round < 100000; round++) {
            const unsigned r = rng() % 10;
            if (r < 6 || model.empty()) {
                const int p = static_cast<int>(rng() % nelems);
                const long long wide = static_cast<long long>(floor) + static_cast<long long>(rng() % spread);
                if (wide >= INT_MAX) continue;
                int v = static_cast<int>(wide);
                if (r == 0) v = floor - static_cast<int>(rng() % 50); // below the least queued
                // An element's successive values decrease, as costs do in the transforms.
                if (value[p] >= 0 && v >= value[p]) continue;
                insert(p, v);
                continue;
            }
            const int p = queue.pop();
            ASSERT_FALSE(model.empty());
            auto first = model.begin();
            ASSERT_EQ(p, first->second);
            ASSERT_EQ(queue.valueOf(p), first->first.first);
            floor = first->first.first;
            ticket[p] = -1;
            model.erase(first);
            popped++;
        }
        while (!model.empty()) {
            const int p = queue.pop();
            ASSERT_EQ(p, model.begin()->second);
            ticket[p] = -1;
            model.erase(model.begin());
        }
        EXPECT_EQ(queue.pop(), VEK_NIL);
        EXPECT_GT(popped, 1000);
    }
}

// The library's queue through GQueueOps against a model of its order: by value (the least first,
// or the greatest under maximum-first removal; INT_MIN and INT_MAX after every other value), then
// the first (or, LIFO, the last) inserted. Value ranges too wide for buckets are ordered without
// them, from the start or from the insertion that widens the range, in the same order.
TEST(GQueueOps, WideRangesKeepTheOrderOfTheBucketQueue) {
    for (char removal : {char(VEK_REMOVE_MIN), char(VEK_REMOVE_MAX)}) {
        for (char tiebreak : {char(VEK_TIEBREAK_FIFO), char(VEK_TIEBREAK_LIFO)}) {
            for (bool orderedFromStart : {false, true}) {
                SCOPED_TRACE(testing::Message() << int(removal) << int(tiebreak) << orderedFromStart);
                std::mt19937 rng(static_cast<unsigned>(removal * 4 + tiebreak * 2 + orderedFromStart));
                const int nelems = 3000;
                std::vector<int> value(nelems, 0);
                OwnedQueue Q(vekCreateGQueue(orderedFromStart ? 1 : 1000, nelems, value.data()));
                Q.Q->removal_policy = removal;
                Q.Q->tiebreak = tiebreak;
                GQueueOps queue(&Q.Q, value.data(), orderedFromStart);
                using Key = std::tuple<int, long long, long long>; // class, value rank, insertion rank
                std::map<Key, int> model;
                std::vector<Key> keyOf(nelems);
                long long counter = 0;
                const auto keyFor = [&](int v) {
                    const bool extreme = v == INT_MIN || v == INT_MAX;
                    const long long rank = extreme ? 0 : (removal == VEK_REMOVE_MIN ? v : -static_cast<long long>(v));
                    const long long order = tiebreak == VEK_TIEBREAK_FIFO ? counter : -counter;
                    counter++;
                    return Key{extreme ? 1 : 0, rank, order};
                };
                for (int round = 0; round < 60000; round++) {
                    const unsigned r = rng() % 10;
                    const int p = static_cast<int>(rng() % nelems);
                    if (r < 5) {
                        if (queue.color(p) == VEK_GRAY) continue;
                        // Narrow values first; after a while values across the whole int range.
                        int v = round < 20000 ? static_cast<int>(rng() % 500) : static_cast<int>(rng());
                        if (rng() % 50 == 0) v = rng() % 2 ? INT_MAX : INT_MIN;
                        value[p] = v;
                        queue.insert(p, v);
                        keyOf[p] = keyFor(v);
                        model[keyOf[p]] = p;
                        ASSERT_EQ(queue.color(p), VEK_GRAY);
                    } else if (r < 7) {
                        if (queue.color(p) != VEK_GRAY) continue;
                        queue.takeOut(p);
                        model.erase(keyOf[p]);
                        ASSERT_EQ(queue.color(p), VEK_WHITE);
                    } else {
                        const int got = queue.pop();
                        if (model.empty()) {
                            ASSERT_EQ(got, VEK_NIL);
                            continue;
                        }
                        ASSERT_EQ(got, model.begin()->second) << "round " << round;
                        model.erase(model.begin());
                        ASSERT_EQ(queue.color(got), VEK_BLACK);
                    }
                }
                while (!model.empty()) {
                    ASSERT_EQ(queue.pop(), model.begin()->second);
                    model.erase(model.begin());
                }
                EXPECT_EQ(queue.pop(), VEK_NIL);
                EXPECT_LE(Q.Q->nbuckets, kMaxBuckets) << "no table beyond the bucket limit";
            }
        }
    }
}

TEST(Neighborhood, InteriorAndBorderWalksVisitTheRelationInOrder) {
    // Every voxel of small 2-D and 3-D domains, under relations with long and one-sided
    // displacements, against the coordinate test written out.
    struct Row {
        int xs, ys, zs;
        vekAdjRel *A;
    };
    vekAdjRel *skew = vekCreateAdjRel(5);
    const int d[5][3] = {{0, 0, 0}, {2, 0, 0}, {-1, 1, 0}, {0, -3, 0}, {40, 0, 0}};
    for (int i = 0; i < 5; i++) {
        skew->dx[i] = d[i][0];
        skew->dy[i] = d[i][1];
        skew->dz[i] = d[i][2];
    }
    Adj sphere(vekSpheric(1.8f)), circle(vekCircular(1.5f)), skewed(skew);
    const Row rows[] = {{7, 6, 1, circle.get()}, {9, 5, 1, skewed.get()}, {5, 4, 6, sphere.get()}, {1, 3, 2, sphere.get()}};
    for (const Row &row : rows) {
        Image img(vekCreateImage(row.xs, row.ys, row.zs));
        const Neighborhood nb = neighborhoodOf(row.A, img.get(), "test");
        for (int p = 0; p < img->n; p++) {
            const vekVoxel u = vekGetVoxelCoord(img.get(), p);
            std::vector<int> expected, got;
            for (int i = 1; i < row.A->n; i++) {
                const vekVoxel v{u.x + row.A->dx[i], u.y + row.A->dy[i], u.z + row.A->dz[i], 0};
                if (vekValidVoxel(img.get(), v)) expected.push_back(vekGetVoxelIndex(img.get(), v));
            }
            nb.forEach(p, [&](int q) { got.push_back(q); });
            ASSERT_EQ(got, expected) << "voxel " << p;
            // A visitor that takes the displacement's index gets the step from p to q.
            std::vector<int> stepped;
            nb.forEach(p, [&](int q, int i) {
                const vekVoxel d = nb.displacement(i);
                const vekVoxel v = vekGetVoxelCoord(img.get(), q);
                EXPECT_EQ(v.x - u.x, d.x);
                EXPECT_EQ(v.y - u.y, d.y);
                EXPECT_EQ(v.z - u.z, d.z);
                stepped.push_back(q);
            });
            ASSERT_EQ(stepped, expected) << "voxel " << p;
        }
    }
}

} // namespace forest_engine
