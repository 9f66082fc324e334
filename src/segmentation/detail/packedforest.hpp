// The state of a real-valued forest over an image kept in one record per voxel, and the queue that
// orders it, for superpixel forests that grow many times over the same image.
//
// A voxel's path cost, tree, whether it left the queue and (for a few bands) features sit in one
// record of 16 or 32 bytes, so that taking a voxel out and offering paths to its neighbours reads
// one cache line per neighbour instead of one per array. Path costs are single-precision values (maxima of
// single-precision distances, and the sentinels below), which a float holds exactly, so the records
// and the queue keep them as floats: the same comparisons in half the memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/detail/memory.hpp"
#include "forest/detail/ordered.hpp"
#include "vekCommon.h"

namespace vek::detail::seg {

// The cost of a voxel no path has reached, and of one no path may enter.
inline constexpr float kUnreached = __builtin_inff();
inline constexpr float kBarred = -__builtin_inff();

struct VoxelState {
    float cost;
    int label; // the voxel's tree, from 1 (0: none yet)
    int left;  // 1 once the voxel left the queue of the forest being grown (its path is final), else 0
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

// The queue of a forest whose path costs never fall below the cost that left last (max-arc costs,
// from seeds of cost 0): least cost first, first in first out among equal costs, on a radix heap,
// whose entries move a few times each instead of sifting through a heap at every removal (and
// writing their new places into the records). A voxel whose cost fell is queued again and its
// earlier entry skipped when it comes up: the voxel has left by then, its lower cost came out
// first. A voxel's record says whether it has left, so nothing else is kept per voxel.
template <int M>
class VoxelQueue {
  public:
    VoxelQueue(Voxel<M> *vox, const char *function) : queue_(function), vox_(vox) {}
    VoxelQueue(const VoxelQueue &) = delete;
    VoxelQueue &operator=(const VoxelQueue &) = delete;

    // The forest loop's queue interface (engine.hpp).
    int pop() {
        while (!queue_.empty()) {
            const int p = queue_.front().elem;
            queue_.pop();
            if (vox_[p].left != 0) continue;
            vox_[p].left = 1;
            return p;
        }
        return VEK_NIL;
    }
    // Queues q with the cost its record already holds (lower than any it was queued with before).
    void insert(int q, float v) { queue_.push(v, q); }
    float valueOf(int p) const { return vox_[p].cost; }
    bool left(int p) const { return vox_[p].left != 0; }
    // A voxel up to `distance` places behind the next one to leave, among those in line already.
    int upcoming(int distance) const { return queue_.peekUpTo(distance); }

  private:
    forest::RadixQueue<float> queue_;
    Voxel<M> *vox_;
};

} // namespace vek::detail::seg
