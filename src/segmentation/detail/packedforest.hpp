// The state of a real-valued forest over an image kept in one record per voxel, and the binary heap
// that orders it, for superpixel forests that grow many times over the same image.
//
// A voxel's path cost, tree, place in the heap and (for a few bands) features sit in one record of
// 16 or 32 bytes, so that taking a voxel out and offering paths to its neighbours reads one cache
// line per neighbour instead of one per array. Path costs are single-precision values (maxima of
// single-precision distances, and the sentinels below), which a float holds exactly, so the records
// and the heap slots keep them as floats: the same comparisons in half the memory. The heap moves its elements exactly as the library's double
// heap does under the same insertions, improvements and removals, so that equal costs leave in the
// same order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/detail/memory.hpp"
#include "vekCommon.h"

namespace vek::detail::seg {

// Where a voxel stands in the heap when it is not queued.
inline constexpr int kNeverQueued = -1; // not queued in this forest yet
inline constexpr int kOutOfHeap = -2;   // left the heap: its path is final

// The cost of a voxel no path has reached, and of one no path may enter.
inline constexpr float kUnreached = __builtin_inff();
inline constexpr float kBarred = -__builtin_inff();

struct VoxelState {
    float cost;
    int label; // the voxel's tree, from 1 (0: none yet)
    int slot;  // its heap slot while queued, else kNeverQueued or kOutOfHeap
};

// M > 0: the voxel's M features are kept in the record; M == 0: they are read from the image.
template <int M>
struct alignas(sizeof(VoxelState) + 4 * M <= 16 ? 16 : 32) Voxel : VoxelState {
    static_assert(M <= 4, "a record holds at most four features");
    float f[M];
};
template <>
struct alignas(16) Voxel<0> : VoxelState {};
static_assert(sizeof(Voxel<0>) == 16 && sizeof(Voxel<1>) == 16 && sizeof(Voxel<4>) == 32,
              "records share cache lines evenly");

// n records aligned to their size (so that no record straddles two cache lines), owned by the
// array.
template <int M>
class VoxelArray {
  public:
    VoxelArray(int n, const char *function)
        : store_(allocUninitializedArray<Voxel<M>>(static_cast<std::size_t>(n > 0 ? n : 1) + 1, function)) {
        auto *v = reinterpret_cast<unsigned char *>(store_.get());
        while (reinterpret_cast<std::uintptr_t>(v) % alignof(Voxel<M>) != 0) v++;
        vox_ = reinterpret_cast<Voxel<M> *>(v);
        preferHugePages(vox_, sizeof(Voxel<M>) * static_cast<std::size_t>(n > 0 ? n : 1));
    }
    Voxel<M> *get() const { return vox_; }
    Voxel<M> &operator[](int p) const { return vox_[p]; }

  private:
    Buffer<Voxel<M>> store_;
    Voxel<M> *vox_;
};

// A min-heap of voxels by their record's cost. A voxel whose cost strictly fell rises past every
// parent of strictly higher cost. Removing the root sinks the last element from the root along the
// child of lower cost (the left one on a tie) while that child's cost is strictly below its own:
// the library heap's moves. The sink runs bottom-up: the hole left at the root descends along the
// lower child to the bottom, and the last element then climbs back past the elements it does not
// exceed. The path is the same, since the lower child is the one the top-down sink would take, and
// along it the costs never fall (a parent never exceeds its children, which the rise and the sink
// keep), so the elements that climb above the sinking one are exactly those strictly below it, as
// in the top-down sink; costs are never NaN here. It saves the comparison with the sinking element
// at every level of a sink that mostly goes to the bottom.
template <int M>
class VoxelHeap {
  public:
    VoxelHeap(Voxel<M> *vox, int n, const char *function)
        : store_(allocArray<Slot>(static_cast<std::size_t>(n > 0 ? n : 1) + kGroupSlots, function)),
          slot_(alignedSlots(store_.get())), vox_(vox) {
        preferHugePages(slot_, sizeof(Slot) * static_cast<std::size_t>(n > 0 ? n : 1));
    }
    VoxelHeap(const VoxelHeap &) = delete;
    VoxelHeap &operator=(const VoxelHeap &) = delete;

    // The forest loop's queue interface (engine.hpp).
    int pop() {
        if (last_ < 0) return VEK_NIL;
        const int p = slot_[0].elem;
        const int last = last_--;
        if (last > 0) sinkFromRoot(slot_[last]);
        vox_[p].slot = kOutOfHeap;
        return p;
    }
    // Queues q with the cost its record already holds, or lets it rise when it is queued already
    // (its cost fell).
    void insert(int q, float) {
        int i = vox_[q].slot;
        if (i < 0) {
            i = ++last_;
            slot_[i].elem = q;
        }
        slot_[i].key = vox_[q].cost;
        rise(i);
    }
    float valueOf(int p) const { return vox_[p].cost; }
    bool left(int p) const { return vox_[p].slot == kOutOfHeap; }
    // The child of the root of lower cost, which is most often the next to leave.
    int upcoming(int) const {
        if (last_ < 2) return last_ == 1 ? slot_[1].elem : VEK_NIL;
        return slot_[2].key < slot_[1].key ? slot_[2].elem : slot_[1].elem;
    }

  private:
    struct Slot {
        float key;
        int elem;
    };
    void place(int i, Slot s) {
        slot_[i] = s;
        vox_[s.elem].slot = i;
    }
    void rise(int i) {
        const Slot x = slot_[i];
        while (i > 0) {
            const int parent = (i - 1) / 2;
            if (!(x.key < slot_[parent].key)) break;
            place(i, slot_[parent]);
            i = parent;
        }
        place(i, x);
    }
    void sinkFromRoot(Slot x) {
        const int last = last_;
        int i = 0;
        for (;;) {
            const int l = 2 * i + 1;
            if (l > last) break;
            // The slots two levels further down are read after the next step, far from these in a
            // large heap; the eight great-grandchildren share one cache line.
            __builtin_prefetch(slot_ + 4 * l + 3);
            // A select, not a branch: which child is lower is a coin toss, and a mispredicted
            // branch costs more than waiting for the comparison. The slot past the last one is
            // read when l is the last: it is allocated and zero-filled or left by an element, and
            // the bound drops it.
            const int c = l + (static_cast<int>(l + 1 <= last) & static_cast<int>(slot_[l + 1].key < slot_[l].key));
            place(i, slot_[c]);
            i = c;
        }
        while (i > 0) {
            const int parent = (i - 1) / 2;
            if (slot_[parent].key < x.key) break;
            place(i, slot_[parent]);
            i = parent;
        }
        place(i, x);
    }

    // Slot 0 starts at the second slot of a cache line, so that the two children of a slot
    // (2i + 1, 2i + 2) always share a line and its eight great-grandchildren (8i + 7 .. 8i + 14)
    // fill one.
    static constexpr int kGroupSlots = 8;
    static Slot *alignedSlots(Slot *store) {
        static_assert(kGroupSlots * sizeof(Slot) == 64, "eight slots fill a cache line");
        Slot *s = store;
        while (reinterpret_cast<std::uintptr_t>(s) % (kGroupSlots * sizeof(Slot)) != sizeof(Slot)) s++;
        return s;
    }

    Buffer<Slot> store_;
    Slot *slot_; // inside store_, aligned as above
    Voxel<M> *vox_;
    int last_ = -1;
};

} // namespace vek::detail::seg
