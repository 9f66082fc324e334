#include "vekSort.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/detail/memory.hpp"
#include "core/detail/sort.hpp"
#include "vekDialog.h"
#include "vekMemory.h"

namespace vek::detail {
namespace {

// Stable sort of n (value, index) pairs. INT_MIN and INT_MAX are placed at their ends of the order
// directly; the other values are counted into one bucket per value of their span, or, when that span
// is much wider than the number of elements, merged by a stable comparison sort (same result, without
// a bucket table larger than the data).
void bucketSort(int *value, int *index, int n, bool decreasing) {
    if (n <= 0) return;
    const std::size_t count = static_cast<std::size_t>(n);

    int nlow = 0, nhigh = 0;
    int vmin = INT_MAX, vmax = INT_MIN;
    for (int i = 0; i < n; i++) {
        const int v = value[i];
        if (v == INT_MIN) {
            nlow++;
        } else if (v == INT_MAX) {
            nhigh++;
        } else {
            vmin = std::min(vmin, v);
            vmax = std::max(vmax, v);
        }
    }
    const int nfinite = n - nlow - nhigh;

    Buffer<int> outValue(allocArray<int>(count, "vekBucketSort"));
    Buffer<int> outIndex(allocArray<int>(count, "vekBucketSort"));

    // Start of each block in the output: the extreme that sorts first, the finite values, the other.
    int nextFirst = 0;
    int nextLast = decreasing ? nhigh + nfinite : nlow + nfinite;
    const int finiteStart = decreasing ? nhigh : nlow;
    const int firstExtreme = decreasing ? INT_MAX : INT_MIN;

    if (nfinite > 0) {
        const std::int64_t span = static_cast<std::int64_t>(vmax) - vmin + 1;
        const std::int64_t maxBuckets = std::max<std::int64_t>(2 * static_cast<std::int64_t>(n), 1 << 16);
        // Bucket of a finite value: its rank in the direction of the sort.
        auto bucketOf = [&](int v) -> std::size_t {
            return static_cast<std::size_t>(decreasing ? static_cast<std::int64_t>(vmax) - v
                                                       : static_cast<std::int64_t>(v) - vmin);
        };
        if (span <= maxBuckets) {
            const std::size_t nbuckets = static_cast<std::size_t>(span);
            Buffer<int> start(allocArray<int>(nbuckets + 1, "vekBucketSort"));
            for (int i = 0; i < n; i++) {
                const int v = value[i];
                if (v != INT_MIN && v != INT_MAX) start[bucketOf(v) + 1]++;
            }
            start[0] = finiteStart;
            for (std::size_t b = 1; b <= nbuckets; b++) start[b] += start[b - 1];
            for (int i = 0; i < n; i++) {
                const int v = value[i];
                int pos;
                if (v == firstExtreme) {
                    pos = nextFirst++;
                } else if (v == INT_MIN || v == INT_MAX) {
                    pos = nextLast++;
                } else {
                    pos = start[bucketOf(v)]++;
                }
                outValue[pos] = v;
                outIndex[pos] = index[i];
            }
        } else {
            Buffer<int> order(allocArray<int>(static_cast<std::size_t>(nfinite), "vekBucketSort"));
            int k = 0;
            for (int i = 0; i < n; i++) {
                const int v = value[i];
                if (v == firstExtreme) {
                    outValue[nextFirst] = v;
                    outIndex[nextFirst++] = index[i];
                } else if (v == INT_MIN || v == INT_MAX) {
                    outValue[nextLast] = v;
                    outIndex[nextLast++] = index[i];
                } else {
                    order[k++] = i;
                }
            }
            std::stable_sort(order.get(), order.get() + nfinite,
                             [&](int a, int b) { return bucketOf(value[a]) < bucketOf(value[b]); });
            for (int j = 0; j < nfinite; j++) {
                outValue[finiteStart + j] = value[order[j]];
                outIndex[finiteStart + j] = index[order[j]];
            }
        }
    } else {
        for (int i = 0; i < n; i++) {
            const int pos = value[i] == firstExtreme ? nextFirst++ : nextLast++;
            outValue[pos] = value[i];
            outIndex[pos] = index[i];
        }
    }

    std::memcpy(value, outValue.get(), sizeof(int) * count);
    std::memcpy(index, outIndex.get(), sizeof(int) * count);
}

// Quick sort of positions i0 to i1 over any element type. The middle element is the pivot; the
// scan moves every element that goes strictly before it to the front, so equal keys stay behind the
// pivot. The smaller part is sorted by recursion and the larger by the loop, which bounds the stack
// to O(log n) frames; the parts are disjoint, so the order of the two steps does not change the
// result.
//   before(i, p): element i goes strictly before element p in the requested order.
//   swap(a, b): exchanges elements a and b together with their companion entries.
//
// The part after a pivot holds no element that goes before the pivot, which stays just in front of
// it (at i0 - 1). When the next pivot chosen there is no later than that one, it is its equal and so
// is a least element of the range: its scan would find nothing to move, and the loop would only
// swap it to the front and go on with one element less. Such steps are made directly, without the
// scan; the swaps, and so the output with its order among ties, are those of the full loop, but a
// run of n equal keys costs n steps instead of n^2 / 2 comparisons. `boundedBelow` says that the
// element at i0 - 1 bounds the range that way. `ordered(i)` is false for an element that compares
// with nothing (a NaN): nothing follows from having no element before it, so it bounds nothing.
//   scan(i0, i1): the scan of i0 + 1 .. i1 against the pivot at i0, making exactly the swaps of
//   `if (before(i, i0)) swap(i, ++last)`; returns last.
// A part that starts at `limit` or later is left unsorted: a part is only ever rearranged within
// itself, so the positions before `limit` end as the full sort leaves them.
template <typename Before, typename Ordered, typename Swap, typename Scan>
void quickSortRange(int i0, int i1, bool boundedBelow, const Before &before, const Ordered &ordered, const Swap &swap,
                    const Scan &scan, int limit = INT_MAX) {
    while (i0 < i1 && i0 < limit) {
        if (boundedBelow && ordered(i0 - 1)) {
            int m = static_cast<int>((static_cast<std::int64_t>(i0) + i1) / 2);
            while (!before(i0 - 1, m)) {
                swap(m, i0);
                if (++i0 >= i1 || i0 >= limit) return;
                if (!ordered(i0 - 1)) break;
                m = static_cast<int>((static_cast<std::int64_t>(i0) + i1) / 2);
            }
        }
        const int m = static_cast<int>((static_cast<std::int64_t>(i0) + i1) / 2);
        swap(m, i0);
        const int last = scan(i0, i1);
        swap(i0, last);
        // The part before the pivot keeps the range's bound; the part after has the pivot as its own.
        if (last - i0 < i1 - last) {
            quickSortRange(i0, last - 1, boundedBelow, before, ordered, swap, scan, limit);
            i0 = last + 1;
            boundedBelow = true;
        } else {
            quickSortRange(last + 1, i1, true, before, ordered, swap, scan, limit);
            i1 = last - 1;
        }
    }
}

// The scan as a chain of swaps: `if (before(i, i0)) swap(i, ++last)`.
template <typename Before, typename Swap>
auto swappingScan(const Before &before, const Swap &swap) {
    return [&before, &swap](int i0, int i1) {
        int last = i0;
        for (int i = i0 + 1; i <= i1; i++) {
            if (before(i, i0)) swap(i, ++last);
        }
        return last;
    };
}

template <typename T, bool kIncreasing>
void quickSortPairs(T *value, int *index, int i0, int i1, int limit = INT_MAX) {
    const auto before = [value](int i, int p) { return kIncreasing ? value[i] < value[p] : value[i] > value[p]; };
    const auto swap = [value, index](int a, int b) {
        std::swap(value[a], value[b]);
        std::swap(index[a], index[b]);
    };
    const auto ordered = [value](int i) {
        if constexpr (std::is_floating_point_v<T>) return !std::isnan(value[i]);
        else return (static_cast<void>(i), true);
    };
    // The same swaps without a branch per element: slot `last + c` receives element i and i the
    // slot's old content when c holds, and each keeps its own content otherwise. On keys in no
    // particular order the branch would be mispredicted half the time.
    const auto scan = [value, index](int i0, int i1) {
        const T pivot = value[i0];
        int last = i0;
        for (int i = i0 + 1; i <= i1; i++) {
            const T vi = value[i];
            const int xi = index[i];
            const bool c = kIncreasing ? vi < pivot : vi > pivot;
            const int j = last + static_cast<int>(c);
            const T vj = value[j];
            const int xj = index[j];
            value[j] = c ? vi : vj;
            index[j] = c ? xi : xj;
            value[i] = c ? vj : vi;
            index[i] = c ? xj : xi;
            last = j;
        }
        return last;
    };
    quickSortRange(i0, i1, false, before, ordered, swap, scan, limit);
}

template <typename T>
void quickSortPairs(T *value, int *index, int i0, int i1, char order, int limit = INT_MAX) {
    if (order == VEK_INCREASING) {
        quickSortPairs<T, true>(value, index, i0, i1, limit);
    } else {
        quickSortPairs<T, false>(value, index, i0, i1, limit);
    }
}

// Selection of the k-th smallest value by repeated partition around the middle element, swapping
// the companion entries along when `index` is given. Returns k, the position of the result.
//
// A pass whose pivot has no element strictly below it in the range swaps every element to the end
// in turn: it rotates the range by one place. Once a pass has shown that nothing in the range lies
// below some value (`bound`), every later pass whose pivot equals that value is such a rotation, and
// a run of equal keys would take one whole pass per position. Those passes are made on a ring copy
// of the range instead, in constant time each and with the same outcome; the range is written back
// before the next pass that needs the elements compared.
int selectKth(int *value, int *index, int n, int k, const char *function) {
    if (k >= n) vekError("k cannot be larger than the size of the array", function);
    if (k < 0) vekError("k cannot be negative", function);
    const auto swap = [value, index](int a, int b) {
        std::swap(value[a], value[b]);
        if (index != nullptr) std::swap(index[a], index[b]);
    };
    struct Entry {
        int value, index;
    };
    Buffer<Entry> ring;
    bool bounded = false;
    int bound = 0;
    int l = 0, r = n - 1;
    while (l < r) {
        int mid = static_cast<int>((static_cast<std::int64_t>(l) + r) / 2);
        if (bounded && value[mid] == bound) {
            const int size = r - l + 1;
            ring.reset(allocUninitializedArray<Entry>(static_cast<std::size_t>(size), function));
            for (int t = 0; t < size; t++) ring[t] = Entry{value[l + t], index != nullptr ? index[l + t] : 0};
            int head = 0, count = size;
            const auto at = [&](int t) -> Entry & { return ring[(head + t) % size]; };
            while (l < r && at(mid - l).value == bound) {
                // The pass rotates the range; its first element then decides where the range goes.
                ring[(head + count) % size] = ring[head];
                head = (head + 1) % size;
                const int i = at(0).value > bound ? l - 1 : l;
                if (i >= k) {
                    r = i;
                } else if (i == l) {
                    value[l] = at(0).value;
                    if (index != nullptr) index[l] = at(0).index;
                    head = (head + 1) % size;
                    count--;
                    l++;
                }
                mid = static_cast<int>((static_cast<std::int64_t>(l) + r) / 2);
            }
            for (int t = 0; t < count; t++) {
                value[l + t] = at(t).value;
                if (index != nullptr) index[l + t] = at(t).index;
            }
            ring.reset();
            continue;
        }
        const int pivot = value[mid];
        bool below = false;
        int i = l, j = r;
        while (i < j) {
            if (value[i] >= pivot) {
                swap(i, j);
                j--;
            } else {
                i++;
                below = true;
            }
        }
        if (value[i] > pivot) i--;
        if (i < k) {
            l = i + 1;
        } else {
            r = i;
        }
        // Whatever range remains lies within the one just passed over: nothing in it is below the
        // pivot when the pass found nothing below it.
        if (!below) {
            bounded = true;
            bound = pivot;
        }
    }
    return k;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

namespace vek::detail {

void partialDQuickSort(double *value, int *index, int i0, int i1, char order, int limit) {
    quickSortPairs(value, index, i0, i1, order, limit);
}

} // namespace vek::detail

extern "C" {

void vekBucketSort(int *value, int *index, int n, char order) {
    bucketSort(value, index, n, order == VEK_DECREASING);
}

void vekQuickSort(int *value, int *index, int i0, int i1, char order) {
    quickSortPairs(value, index, i0, i1, order);
}

void vekFQuickSort(float *value, int *index, int i0, int i1, char order) {
    quickSortPairs(value, index, i0, i1, order);
}

void vekDQuickSort(double *value, int *index, int i0, int i1, char order) {
    quickSortPairs(value, index, i0, i1, order);
}

void vekSQuickSort(char **value, int *index, int i0, int i1, char order, int /*size*/) {
    const auto always = [](int) { return true; };
    auto swap = [value, index](int a, int b) {
        if (a == b) return;
        vekSwapString(value[a], value[b]);
        std::swap(index[a], index[b]);
    };
    const auto increasing = [value](int i, int p) { return std::strcmp(value[i], value[p]) < 0; };
    const auto decreasing = [value](int i, int p) { return std::strcmp(value[i], value[p]) > 0; };
    if (order == VEK_INCREASING) {
        quickSortRange(i0, i1, false, increasing, always, swap, swappingScan(increasing, swap));
    } else {
        quickSortRange(i0, i1, false, decreasing, always, swap, swappingScan(decreasing, swap));
    }
}

int vekSelectTheKthElem(int *value, int n, int k) {
    return value[selectKth(value, nullptr, n, k, "vekSelectTheKthElem")];
}

int vekSelectIndexOfTheKthElem(int *value, int *index, int n, int k) {
    return index[selectKth(value, index, n, k, "vekSelectIndexOfTheKthElem")];
}

} // extern "C"
