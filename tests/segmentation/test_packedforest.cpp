// White-box tests of the packed voxel records and their queue: superpixel labels depend on the
// order in which equal costs leave, so the queue must hand voxels out exactly as a plain model
// does: least cost first, the earliest queuing first among equal costs, a voxel whose cost fell
// leaving once, at that cost.
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "segmentation/detail/packedforest.hpp"
#include "vek_test.hpp"

namespace packed_forest {

using namespace vek::detail::seg;

namespace {

// Random queuings, strict improvements of queued voxels and removals, with costs never below the
// one that left last (as max-arc path costs are), over two forests on the same records and queue.
template <int M>
void followTheModel(int n, int distinct, unsigned seed) {
    SCOPED_TRACE(testing::Message() << "n " << n << ", distinct costs " << distinct << ", bands " << M);
    std::mt19937 rng(seed);
    VoxelArray<M> voxels(n, "test");
    Voxel<M> *vox = voxels.get();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(vox) % alignof(Voxel<M>), 0u);
    VoxelQueue<M> queue(vox, "test");
    for (int forest = 0; forest < 2; forest++) {
        for (int p = 0; p < n; p++) {
            vox[p].cost = kUnreached;
            vox[p].left = 0;
        }
        std::set<std::tuple<float, long, int>> model; // cost, order of queuing, voxel
        std::vector<long> order(static_cast<std::size_t>(n), -1);
        long queued = 0;
        float last = 0.0f;
        // Costs a few steps above the last one make ties the rule; with `distinct` 0 they are any
        // float above it. -0 equals 0 and must queue behind it as any equal cost does.
        auto draw = [&] {
            if (last == 0.0f && rng() % 5 == 0) return -0.0f;
            return last + (distinct > 0 ? static_cast<float>(rng() % static_cast<unsigned>(distinct))
                                        : std::uniform_real_distribution<float>(0.0f, 1.0f)(rng));
        };
        for (int round = 0; round < 40 * n; round++) {
            const int p = static_cast<int>(rng() % static_cast<unsigned>(n));
            const auto up = static_cast<std::size_t>(p);
            if (rng() % 3 != 0 && !queue.left(p)) {
                const float v = draw();
                if (order[up] >= 0) {
                    if (!(v < vox[p].cost)) continue;
                    model.erase({vox[p].cost, order[up], p});
                }
                vox[p].cost = v;
                queue.insert(p, v);
                order[up] = queued++;
                model.insert({v, order[up], p});
            } else {
                int want = VEK_NIL;
                if (!model.empty()) {
                    want = std::get<2>(*model.begin());
                    last = std::get<0>(*model.begin());
                    model.erase(model.begin());
                }
                ASSERT_EQ(queue.pop(), want) << "forest " << forest << ", round " << round;
                if (want != VEK_NIL) {
                    EXPECT_TRUE(queue.left(want));
                    EXPECT_EQ(queue.valueOf(want), last);
                }
            }
        }
        // Emptied, both give the rest in the same order.
        for (const auto &e : model) ASSERT_EQ(queue.pop(), std::get<2>(e));
        EXPECT_EQ(queue.pop(), VEK_NIL);
    }
}

TEST(VoxelQueue, HandsOutLeastCostFirstAndEqualCostsInTheirOrder) {
    struct Case {
        int n, distinct;
    };
    const Case cases[] = {{1, 1}, {2, 2}, {7, 1}, {7, 3}, {64, 2}, {500, 1}, {500, 4}, {500, 50}, {3000, 8}, {3000, 0}};
    unsigned seed = 1;
    for (const Case &c : cases) {
        followTheModel<0>(c.n, c.distinct, seed++);
        followTheModel<3>(c.n, c.distinct, seed++);
    }
}

} // namespace

} // namespace packed_forest
