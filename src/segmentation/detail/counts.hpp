// Counting voxels by value, by pairs of values and by region, in memory proportional to the voxels
// whatever the values: the measures that compare two label images (overlaps, joint histograms,
// region contacts) need the counts of the pairs that occur, not tables over every pair of labels.
//
// A count is keyed by a 64-bit number (a value, or a pair of values packed as a * range(b) + b);
// KeyCounts lists the distinct keys in increasing order with their counts, from a dense table when
// the keys span little more than their number, from a radix sort otherwise. Both give the same
// list, so a sum over it is the same either way. Parallel sums over voxels go through blockSum,
// whose fixed blocks are added in order.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/checks.hpp"
#include "vekImage.h"

namespace vek::detail::seg {

// Both images given and sound, of one domain (the check of every measure of two images).
inline void checkPair(const vekImage *a, const vekImage *b, const char *function) {
    requireImage(a, function);
    requireImage(b, function);
    vekVerifyImageDomains(a, b, function);
}

// The voxels non-zero in both images, in the first (source) only and in the second (target) only.
struct Overlap {
    std::int64_t both = 0, sourceOnly = 0, targetOnly = 0;
};

inline Overlap overlapOf(const vekImage *source, const vekImage *target) {
    const int *s = source->val, *t = target->val;
    const int n = source->n;
    std::int64_t both = 0, inS = 0, inT = 0;
    const int nt = threadsFor(3LL * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1) reduction(+ : both, inS, inT)
    for (int p = 0; p < n; p++) {
        const int a = s[p] != 0, b = t[p] != 0;
        both += a & b;
        inS += a;
        inT += b;
    }
    return Overlap{both, inS - both, inT - both};
}

// The least and largest value of v[0, n) (0 and 0 when n is 0) and the number of values between.
struct ValueRange {
    int lo = 0, hi = 0;
    std::uint64_t span() const { return static_cast<std::uint64_t>(std::int64_t{hi} - lo) + 1; }
    std::uint64_t offset(int v) const { return static_cast<std::uint64_t>(std::int64_t{v} - lo); }
};

inline ValueRange rangeOf(const int *v, int n) {
    ValueRange r;
    if (n <= 0) return r;
    int lo = v[0], hi = v[0];
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1) reduction(min : lo) reduction(max : hi)
    for (int p = 0; p < n; p++) {
        lo = std::min(lo, v[p]);
        hi = std::max(hi, v[p]);
    }
    r.lo = lo;
    r.hi = hi;
    return r;
}

// The sum of f(i) for i in [0, count), in double: fixed blocks of indices, each summed in order,
// their sums added in block order, so the result does not depend on the number of threads.
template <typename F>
double blockSum(std::int64_t count, long long workPerItem, F &&f, const char *function) {
    constexpr std::int64_t kBlock = 4096;
    if (count <= 0) return 0.0;
    const std::int64_t blocks = (count + kBlock - 1) / kBlock;
    Buffer<double> partial(allocArray<double>(static_cast<std::size_t>(blocks), function));
    double *part = partial.get();
    const int nt = threadsFor(count * workPerItem);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t b = 0; b < blocks; b++) {
        const std::int64_t end = std::min(count, (b + 1) * kBlock);
        double s = 0.0;
        for (std::int64_t i = b * kBlock; i < end; i++) s += f(i);
        part[b] = s;
    }
    double total = 0.0;
    for (std::int64_t b = 0; b < blocks; b++) total += part[b];
    return total;
}

// The distinct keys of a list with their counts, in increasing key order.
class KeyCounts {
  public:
    // The keys keys[0, m), none above maxKey; the buffer is reordered.
    KeyCounts(std::uint64_t *keys, std::int64_t m, std::uint64_t maxKey, const char *function) {
        if (m <= 0) {
            key_.reset(allocArray<std::uint64_t>(0, function));
            count_.reset(allocArray<std::int64_t>(0, function));
            return;
        }
        // A table over every key costs no more than the list itself when the keys are that dense.
        if (maxKey < static_cast<std::uint64_t>(m) + kDenseSlack) {
            countDense(keys, m, maxKey, function);
        } else {
            countSorted(keys, m, maxKey, function);
        }
    }

    std::int64_t size() const { return size_; }
    std::uint64_t key(std::int64_t i) const { return key_[i]; }
    std::int64_t count(std::int64_t i) const { return count_[i]; }

  private:
    static constexpr std::uint64_t kDenseSlack = 1u << 16;
    static constexpr int kDigitBits = 16;

    void countDense(const std::uint64_t *keys, std::int64_t m, std::uint64_t maxKey, const char *function) {
        const auto width = static_cast<std::size_t>(maxKey + 1);
        Buffer<std::int64_t> table(allocArray<std::int64_t>(width, function));
        for (std::int64_t i = 0; i < m; i++) table[keys[i]]++;
        std::int64_t distinct = 0;
        for (std::size_t k = 0; k < width; k++) distinct += table[k] != 0;
        key_.reset(allocUninitializedArray<std::uint64_t>(static_cast<std::size_t>(distinct), function));
        count_.reset(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(distinct), function));
        for (std::size_t k = 0; k < width; k++) {
            if (table[k] == 0) continue;
            key_[size_] = k;
            count_[size_++] = table[k];
        }
    }

    // Least significant digit first, each pass stable, over the digits that maxKey uses.
    void countSorted(std::uint64_t *keys, std::int64_t m, std::uint64_t maxKey, const char *function) {
        const auto n = static_cast<std::size_t>(m);
        Buffer<std::uint64_t> other(allocUninitializedArray<std::uint64_t>(n, function));
        Buffer<std::int64_t> bucket(allocUninitializedArray<std::int64_t>(std::size_t{1} << kDigitBits, function));
        std::uint64_t *from = keys, *to = other.get();
        const int bits = 64 - __builtin_clzll(maxKey | 1);
        for (int shift = 0; shift < bits; shift += kDigitBits) {
            const std::uint64_t mask = (std::uint64_t{1} << kDigitBits) - 1;
            std::fill_n(bucket.get(), std::size_t{1} << kDigitBits, 0);
            for (std::size_t i = 0; i < n; i++) bucket[(from[i] >> shift) & mask]++;
            std::int64_t start = 0;
            for (std::size_t d = 0; d < (std::size_t{1} << kDigitBits); d++) {
                const std::int64_t c = bucket[d];
                bucket[d] = start;
                start += c;
            }
            for (std::size_t i = 0; i < n; i++) to[bucket[(from[i] >> shift) & mask]++] = from[i];
            std::swap(from, to);
        }
        std::int64_t distinct = 1;
        for (std::size_t i = 1; i < n; i++) distinct += from[i] != from[i - 1];
        key_.reset(allocUninitializedArray<std::uint64_t>(static_cast<std::size_t>(distinct), function));
        count_.reset(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(distinct), function));
        for (std::size_t i = 0; i < n; i++) {
            if (i == 0 || from[i] != from[i - 1]) {
                key_[size_] = from[i];
                count_[size_++] = 0;
            }
            count_[size_ - 1]++;
        }
    }

    Buffer<std::uint64_t> key_;
    Buffer<std::int64_t> count_;
    std::int64_t size_ = 0;
};

// A list of keys that grows as needed, for counts whose number is not known ahead.
class KeyList {
  public:
    explicit KeyList(const char *function) : function_(function) {}
    void push(std::uint64_t key) {
        if (size_ == capacity_) grow();
        keys_[size_++] = key;
    }
    std::uint64_t *data() { return keys_.get(); }
    std::int64_t size() const { return size_; }

  private:
    void grow() {
        const std::int64_t capacity = capacity_ == 0 ? 1024 : 2 * capacity_;
        Buffer<std::uint64_t> keys(allocUninitializedArray<std::uint64_t>(static_cast<std::size_t>(capacity), function_));
        if (size_ > 0) std::memcpy(keys.get(), keys_.get(), static_cast<std::size_t>(size_) * sizeof(std::uint64_t));
        keys_ = std::move(keys);
        capacity_ = capacity;
    }
    const char *function_;
    Buffer<std::uint64_t> keys_;
    std::int64_t size_ = 0, capacity_ = 0;
};

// The counts of the values of v[0, n), keyed by value minus the least value.
inline KeyCounts valueCounts(const int *v, int n, const ValueRange &r, const char *function) {
    Buffer<std::uint64_t> keys(allocUninitializedArray<std::uint64_t>(static_cast<std::size_t>(n), function));
    std::uint64_t *k = keys.get();
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) k[p] = r.offset(v[p]);
    return KeyCounts(k, n, r.span() - 1, function);
}

// The counts of the pairs (a[p], b[p]) over the voxels p that keep(p) admits, keyed by
// ra.offset(a) * rb.span() + rb.offset(b); ra and rb must hold every admitted value.
template <typename Keep>
KeyCounts pairCounts(const int *a, const ValueRange &ra, const int *b, const ValueRange &rb, int n, Keep &&keep,
                     const char *function) {
    Buffer<std::uint64_t> keys(allocUninitializedArray<std::uint64_t>(static_cast<std::size_t>(n), function));
    std::int64_t m = 0;
    const std::uint64_t width = rb.span();
    for (int p = 0; p < n; p++) {
        if (keep(p)) keys[m++] = ra.offset(a[p]) * width + rb.offset(b[p]);
    }
    return KeyCounts(keys.get(), m, (ra.span() - 1) * width + (width - 1), function);
}

// Dense indices 0, 1, ... of the distinct labels >= 1 of a label image, in increasing label order,
// with each label's voxel count: per-region tables cost one entry per region that occurs.
class LabelIndex {
  public:
    LabelIndex(const vekImage *label, const char *function) : val_(label->val) {
        const int n = label->n;
        const ValueRange r = rangeOf(label->val, n);
        if (n == 0 || r.hi < 1) {
            area_.reset(allocArray<std::int64_t>(0, function));
            return;
        }
        if (static_cast<std::uint64_t>(r.hi) < static_cast<std::uint64_t>(n) + (1u << 16)) {
            // Labels as dense as the voxels: a table from label to index.
            table_.reset(allocArray<int>(static_cast<std::size_t>(r.hi) + 1, function));
            Buffer<std::int64_t> area(allocArray<std::int64_t>(static_cast<std::size_t>(r.hi) + 1, function));
            for (int p = 0; p < n; p++) {
                if (val_[p] > 0) area[val_[p]]++;
            }
            for (int l = 1; l <= r.hi; l++) count_ += area[l] != 0;
            area_.reset(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(count_), function));
            int i = 0;
            for (int l = 1; l <= r.hi; l++) {
                table_[l] = area[l] != 0 ? i : -1;
                if (area[l] != 0) area_[i++] = area[l];
            }
            maxLabel_ = r.hi;
            return;
        }
        // Sparse labels: the sorted distinct labels, searched.
        const ValueRange positive{1, r.hi};
        Buffer<std::uint64_t> keys(allocUninitializedArray<std::uint64_t>(static_cast<std::size_t>(n), function));
        std::int64_t m = 0;
        for (int p = 0; p < n; p++) {
            if (val_[p] > 0) keys[m++] = positive.offset(val_[p]);
        }
        const KeyCounts counts(keys.get(), m, positive.span() - 1, function);
        count_ = static_cast<int>(counts.size());
        labels_.reset(allocUninitializedArray<int>(static_cast<std::size_t>(count_), function));
        area_.reset(allocUninitializedArray<std::int64_t>(static_cast<std::size_t>(count_), function));
        for (int i = 0; i < count_; i++) {
            labels_[i] = static_cast<int>(counts.key(i) + 1);
            area_[i] = counts.count(i);
        }
    }

    int count() const { return count_; }
    std::int64_t area(int i) const { return area_[i]; }
    // The index of label v, or -1 when v is below 1 or does not occur.
    int indexOf(int v) const {
        if (v < 1) return -1;
        if (table_) return v <= maxLabel_ ? table_[v] : -1;
        const int *first = labels_.get(), *end = first + count_;
        const int *it = std::lower_bound(first, end, v);
        return it != end && *it == v ? static_cast<int>(it - first) : -1;
    }
    // The index of the label of voxel p.
    int at(int p) const { return indexOf(val_[p]); }

  private:
    const int *val_;
    int count_ = 0, maxLabel_ = 0;
    Buffer<int> table_, labels_;
    Buffer<std::int64_t> area_;
};

} // namespace vek::detail::seg
