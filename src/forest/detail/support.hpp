// Sizes and owned scratch records shared by the forest operators.
#pragma once

#include <climits>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/detail/checks.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "image/detail/arith.hpp"
#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekDialog.h"
#include "vekGQueue.h"
#include "vekImage.h"
#include "vekImageForest.h"
#include "vekLabeledSet.h"
#include "vekSet.h"

namespace vek::detail::forest {

// The element checks of every operator (core/detail/checks.hpp), under the names the forest code
// has always used.
using vek::detail::checkElement;
using vek::detail::checkElements;
using vek::detail::invalidElement;

// ---- Queue sizing ----

// A bucket count from a wanted count computed in floating point: at least 1 (a wanted count of
// zero or less, or NaN, still gets a working queue) and at most INT_MAX.
inline int bucketCount(double wanted) {
    if (!(wanted >= 1.0)) return 1;
    if (wanted >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(wanted);
}

// maximum + extra buckets, formed in 64 bits.
inline int bucketsAbove(int maximum, int extra) {
    return bucketCount(static_cast<double>(std::int64_t{maximum} + extra));
}

// a + b formed in 64 bits and stored clamped to the int range: path values raised or lowered by
// a step or a height must not wrap around at the ends of the range.
inline int addClamped(int a, int b) {
    const std::int64_t s = std::int64_t{a} + b;
    return s > INT_MAX ? INT_MAX : s < INT_MIN ? INT_MIN : static_cast<int>(s);
}

// ---- Owned scratch records ----

using vek::detail::AdjRelPtr;
using vek::detail::ImagePtr;
using BMapPtr = Owned<vekBMap, vekDestroyBMap>;
using ImageForestPtr = Owned<vekImageForest, vekDestroyImageForest>;

// A copy of img (chroma, voxel sizes) with every value raised by h, clamped to the int range: the
// marker of the closing of basins by a height, which must not wrap to the other end of the range
// at the top.
inline ImagePtr raisedBy(const vekImage *img, int h) {
    ImagePtr out(vekCopyImage(img));
    int *v = out->val;
    const int n = out->n;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) v[p] = addClamped(v[p], h);
    return out;
}

// A queue that insertions may replace (when it grows), so it is held by a plain pointer whose
// address the queue operations take.
struct OwnedQueue {
    vekGQueue *Q = nullptr;
    OwnedQueue() = default;
    explicit OwnedQueue(vekGQueue *q) : Q(q) {}
    OwnedQueue(const OwnedQueue &) = delete;
    OwnedQueue &operator=(const OwnedQueue &) = delete;
    ~OwnedQueue() { vekDestroyGQueue(&Q); }
};

// The relation an operator walks: the caller's, or a default made here and freed on return.
class Relation {
  public:
    Relation(const vekAdjRel *given, vekAdjRel *(*make)(float), float radius)
        : owned_(given == nullptr ? make(radius) : nullptr), A_(given != nullptr ? given : owned_.get()) {}
    // A circle for planar domains (zsize < 2), a sphere otherwise.
    static Relation orDefault(const vekAdjRel *given, int zsize, float radius2D, float radius3D) {
        return zsize < 2 ? Relation(given, &vekCircular, radius2D) : Relation(given, &vekSpheric, radius3D);
    }
    const vekAdjRel *get() const { return A_; }

  private:
    AdjRelPtr owned_;
    const vekAdjRel *A_;
};

// A stack that grows as needed, so that a walk over a few voxels of a large image costs in
// proportion to those voxels, not to the image. T is a trivially copyable element (an index, a
// pointer).
template <typename T>
class GrowingStack {
  public:
    explicit GrowingStack(const char *function) : function_(function) {}
    GrowingStack(const GrowingStack &) = delete;
    GrowingStack &operator=(const GrowingStack &) = delete;
    GrowingStack(GrowingStack &&o) noexcept
        : function_(o.function_), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    ~GrowingStack() { std::free(data_); }
    void push(T v) {
        if (size_ == capacity_) grow();
        data_[size_++] = v;
    }
    T pop() { return data_[--size_]; }
    bool empty() const { return size_ == 0; }
    int size() const { return static_cast<int>(size_); }
    const T *data() const { return data_; }
    T *data() { return data_; }
    void clear() { size_ = 0; }

  private:
    void grow() {
        const std::size_t capacity = capacity_ == 0 ? 256 : 2 * capacity_;
        auto *data = static_cast<T *>(std::realloc(data_, capacity * sizeof(T)));
        if (data == nullptr) fatal(function_, "Cannot allocate memory space");
        data_ = data;
        capacity_ = capacity;
    }
    const char *function_;
    T *data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};
using IntStack = GrowingStack<int>;

// A bit per voxel without the int-sized bound of vekBMap, for scratch marks;
// zero-filled lazily, so a walk pays only for the pages it touches.
class Marks {
  public:
    Marks(std::int64_t nbits, const char *function)
        : bits_(allocArray<unsigned char>(static_cast<std::size_t>(nbits / 8 + 1), function)) {}
    bool test(std::int64_t b) const { return (bits_[b >> 3] >> (b & 7)) & 1u; }
    void set(std::int64_t b) { bits_[b >> 3] = static_cast<unsigned char>(bits_[b >> 3] | (1u << (b & 7))); }
    void clear(std::int64_t b) { bits_[b >> 3] = static_cast<unsigned char>(bits_[b >> 3] & ~(1u << (b & 7))); }

  private:
    Buffer<unsigned char> bits_;
};

} // namespace vek::detail::forest
