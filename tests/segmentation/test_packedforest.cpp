// White-box tests of the packed voxel records and their heap: the heap must move its elements
// exactly as the library's double heap does, ties included, since superpixel labels depend on the
// order in which equal costs leave.
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "segmentation/detail/packedforest.hpp"
#include "vekHeap.h"
#include "vek_test.hpp"

using namespace vek::detail::seg;

namespace {

struct DHeapDel {
    void operator()(vekDHeap *H) const { vekDestroyDHeap(&H); }
};

// Random insertions, strict improvements of queued elements and removals, through the packed heap
// and through the public heap functions on a copy of the costs: the same element leaves at every
// removal and every queued element sits in the same slot after every operation.
template <int M>
void followTheLibraryHeap(int n, int distinct, unsigned seed) {
    SCOPED_TRACE(testing::Message() << "n " << n << ", distinct costs " << distinct << ", bands " << M);
    std::mt19937 rng(seed);
    VoxelArray<M> voxels(n, "test");
    Voxel<M> *vox = voxels.get();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(vox) % alignof(Voxel<M>), 0u);
    std::vector<double> cost(static_cast<std::size_t>(n));
    for (int p = 0; p < n; p++) {
        vox[p].cost = kUnreached;
        cost[static_cast<std::size_t>(p)] = static_cast<double>(kUnreached);
        vox[p].slot = kNeverQueued;
    }
    VoxelHeap<M> heap(vox, n, "test");
    std::unique_ptr<vekDHeap, DHeapDel> H(vekCreateDHeap(n, cost.data()));
    // Costs from a few values make ties the rule; with `distinct` 0 they are any float.
    auto draw = [&] {
        return distinct > 0 ? static_cast<float>(rng() % static_cast<unsigned>(distinct))
                            : std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    };
    for (int round = 0; round < 40 * n; round++) {
        const int p = static_cast<int>(rng() % static_cast<unsigned>(n));
        const auto up = static_cast<std::size_t>(p);
        if (rng() % 3 != 0 && H->color[p] != VEK_BLACK) {
            const float v = draw();
            if (H->color[p] == VEK_GRAY && !(v < cost[up])) continue;
            const bool queued = H->color[p] == VEK_GRAY;
            vox[p].cost = v;
            cost[up] = v;
            heap.insert(p, v);
            if (queued) {
                vekGoUpDHeap(H.get(), H->pos[p]);
            } else {
                vekInsertDHeap(H.get(), p);
            }
        } else {
            const int want = vekEmptyDHeap(H.get()) ? VEK_NIL : vekRemoveDHeap(H.get());
            ASSERT_EQ(heap.pop(), want) << "round " << round;
            if (want != VEK_NIL) {
                EXPECT_TRUE(heap.left(want));
                EXPECT_EQ(static_cast<double>(heap.valueOf(want)), cost[static_cast<std::size_t>(want)]);
            }
        }
        if (round % 16 == 0 || n < 64) {
            for (int q = 0; q < n; q++) {
                if (H->color[q] == VEK_GRAY) {
                    ASSERT_EQ(vox[q].slot, H->pos[q]) << "round " << round << ", voxel " << q;
                }
            }
        }
    }
    // Emptied, both give the rest in the same order.
    while (!vekEmptyDHeap(H.get())) ASSERT_EQ(heap.pop(), vekRemoveDHeap(H.get()));
    EXPECT_EQ(heap.pop(), VEK_NIL);
}

TEST(VoxelHeap, MovesItsElementsLikeTheLibraryHeap) {
    struct Case {
        int n, distinct;
    };
    const Case cases[] = {{1, 1}, {2, 2}, {7, 1}, {7, 3}, {64, 2}, {500, 1}, {500, 4}, {500, 50}, {3000, 8}, {3000, 0}};
    unsigned seed = 1;
    for (const Case &c : cases) {
        followTheLibraryHeap<0>(c.n, c.distinct, seed++);
        followTheLibraryHeap<3>(c.n, c.distinct, seed++);
    }
}

} // namespace
