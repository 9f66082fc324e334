/*
 * Checks the int, float, double and string quicksorts, the bucket sort and the k-th element
 * selection, which, apart from the values-only selection, move a companion index array along with
 * the values. Companions usually start as 0..n-1, so afterwards they tell which input position an
 * element came from, and tie order shows even where values are equal. Seeded generators supply the
 * tables, and results are held against the standard library or against the plain partition loops
 * kept here, which fix the exact order of equal keys. The library calls work in place, so
 * comparisons start from fresh copies.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/detail/sort.hpp"
#include "vekSort.h"
#include "vek_test.hpp"

namespace sorting {

using vek::test::fatalOf;

namespace {

using Pairs = std::vector<std::pair<int, int>>; // (value, companion)

// Random tables of the kinds that break sorts: duplicates, negatives, all negative, the int extremes.
std::vector<std::vector<int>> randomTables() {
    // The fixed seed repeats the same tables on each run. All tables draw from this one generator
    // in turn, so inserting or resizing one changes the contents of those after it.
    std::mt19937 rng(1234);
    std::vector<std::vector<int>> tables;
    // Both bounds are inclusive, so make(100, -5, -5) can yield nothing but -5.
    auto make = [&](int n, int lo, int hi) {
        std::uniform_int_distribution<int> d(lo, hi);
        std::vector<int> v(static_cast<size_t>(n));
        for (int &x : v) x = d(rng);
        return v;
    };
    tables.push_back(make(1, 0, 5));
    tables.push_back(make(200, 0, 9));         // many duplicates
    tables.push_back(make(500, -50, 50));      // negatives
    tables.push_back(make(300, -1000, -1));    // all negative
    tables.push_back(make(100, -5, -5));       // all equal
    // The span of 4000000000 does not fit in a 32-bit int, so code that subtracts the smallest
    // value from the largest in int would overflow on this table.
    tables.push_back(make(100, -2000000000, 2000000000)); // span far wider than n
    std::vector<int> extremes = make(400, -20, 20);
    // Successive multiples of 7 alternate between even and odd, so the extremes alternate too:
    // index 0 gets INT_MIN, 7 gets INT_MAX, 14 gets INT_MIN. Both ends of the range thus occur
    // many times among small values.
    for (size_t i = 0; i < extremes.size(); i += 7) extremes[i] = (i % 2) ? INT_MAX : INT_MIN;
    tables.push_back(extremes);
    tables.push_back({INT_MAX, INT_MIN, INT_MAX, INT_MIN}); // extremes only
    return tables;
}

// Gives the companions from, from + 1, and so on. Started at 0, companion i names input position
// i, which is what lets the checks look a sorted element up in the original table.
std::vector<int> iota(size_t n, int from = 0) {
    std::vector<int> idx(n);
    std::iota(idx.begin(), idx.end(), from);
    return idx;
}

// Expected result of a stable sort: equal values keep their input order in both directions.
Pairs stableReference(const std::vector<int> &value, const std::vector<int> &index, bool increasing) {
    Pairs p;
    for (size_t i = 0; i < value.size(); i++) p.emplace_back(value[i], index[i]);
    // Only the value is compared, never the companion, so ties stay in input order. The decreasing
    // case needs its own comparison: reversing an increasing result would also reverse the ties.
    std::stable_sort(p.begin(), p.end(), [&](const auto &a, const auto &b) {
        return increasing ? a.first < b.first : a.first > b.first;
    });
    return p;
}

// The cast to int lets the result be compared with stableReference. It drops fractions, so 0.5 and
// -0.5 would both become 0; use it only for values that are whole and fit in an int.
template <typename T>
Pairs zip(const std::vector<T> &value, const std::vector<int> &index) {
    Pairs p;
    for (size_t i = 0; i < value.size(); i++) p.emplace_back(static_cast<int>(value[i]), index[i]);
    return p;
}

// The output is sorted, and each (value, companion) pair of the output was a pair of the input.
template <typename T>
void expectSortedPermutation(const std::vector<T> &before, const std::vector<T> &value, const std::vector<int> &index,
                             bool increasing) {
    // A failed ASSERT leaves only this helper, not the calling test. The size and bounds checks
    // come before the lookup in the input table because a bad companion would otherwise read
    // outside it.
    ASSERT_EQ(value.size(), before.size());
    for (size_t i = 0; i < value.size(); i++) {
        ASSERT_GE(index[i], 0);
        ASSERT_LT(static_cast<size_t>(index[i]), before.size());
        EXPECT_EQ(value[i], before[static_cast<size_t>(index[i])]) << "pair split at " << i;
    }
    // The pair check alone misses a companion used twice: for the input {5, 5}, companions {0, 0}
    // match both values. Sorted, they must equal 0..n-1, which also means that callers have to
    // pass in identity companions.
    std::vector<int> seen(index);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, iota(before.size())) << "companions are not a permutation";
    if (increasing) {
        EXPECT_TRUE(std::is_sorted(value.begin(), value.end()));
    } else {
        // A decreasing sequence read backwards is increasing, and is_sorted accepts equal
        // neighbours, so ties pass in this direction as well.
        EXPECT_TRUE(std::is_sorted(value.rbegin(), value.rend()));
    }
}

// The sort and the selection as their plain loops take them, without any shortcut: the library's
// output, tie order included, must be the same on every input.
template <typename T, typename Less>
void referenceQuickSort(std::vector<T> &value, std::vector<int> &index, int i0, int i1, Less less) {
    // Both bounds are inclusive, and a range of one or no element ends at once. For {3, 1, 2} the
    // middle 1 moves to the front, giving {1, 3, 2}, and nothing is smaller. The loop goes on with
    // {3, 2}, whose pivot 3 lets the 2 pass, ending in {1, 2, 3} with companions {1, 2, 0}.
    while (i0 < i1) {
        const int m = (i0 + i1) / 2;
        std::swap(value[m], value[i0]), std::swap(index[m], index[i0]);
        int last = i0;
        // During the scan, positions i0+1..last hold keys that sort before the pivot, and
        // last+1..i-1 hold those that do not. Equal keys stay in the second group, so a range of n
        // equal keys loses one element per pass and costs n(n-1)/2 comparisons. That is acceptable
        // for the tables used here, of at most 513 elements.
        for (int i = i0 + 1; i <= i1; i++) {
            if (less(value[i], value[i0])) ++last, std::swap(value[i], value[last]), std::swap(index[i], index[last]);
        }
        // The pivot lands on its final position, last. Leaving it out of both parts makes each
        // pass shrink the work, even when nothing is smaller and the left part is the empty range
        // i0..i0-1.
        std::swap(value[i0], value[last]), std::swap(index[i0], index[last]);
        referenceQuickSort(value, index, i0, last - 1, less);
        i0 = last + 1;
    }
}

int referenceSelect(std::vector<int> &value, std::vector<int> &index, int k) {
    // k must lie in 0..size-1. The range l..r always contains position k and narrows until only
    // that position is left.
    int l = 0, r = static_cast<int>(value.size()) - 1;
    while (l < r) {
        // The pivot is copied by value because the exchanges below may move the element it came
        // from.
        const int pivot = value[(l + r) / 2];
        int i = l, j = r;
        // Keys before i are smaller than the pivot and keys after j are not. A key that is not
        // smaller is exchanged with the one at j, and i stays, since the key that arrived has not
        // been examined yet.
        while (i < j) {
            if (value[i] >= pivot) {
                std::swap(value[i], value[j]), std::swap(index[i], index[j]);
                j--;
            } else {
                i++;
            }
        }
        // Where i and j meet, a key above the pivot belongs to the right part, so the border steps
        // back by one. This can take i below l: {3, 5} with k = 0 becomes {5, 3}, i becomes -1 and
        // l stays 0. The next pass has pivot 5, produces {3, 5} and narrows to position 0. Such a
        // pass reorders without narrowing, and the library has to repeat it to match.
        if (value[i] > pivot) i--;
        if (i < k) l = i + 1;
        else r = i;
    }
    return value[k];
}

// Tables of few distinct keys in runs and at random, the inputs the shortcut for equal keys meets.
std::vector<std::vector<int>> tieTables() {
    std::mt19937 rng(99);
    std::vector<std::vector<int>> tables = randomTables();
    for (int n : {2, 3, 17, 64, 513}) {
        // One distinct key makes the whole table a single run, the extreme case for ties. Each
        // pair of n and distinct adds three tables holding the same keys: shuffled, increasing and
        // decreasing.
        for (int distinct : {1, 2, 3, 7}) {
            std::uniform_int_distribution<int> d(0, distinct - 1);
            std::vector<int> v(static_cast<size_t>(n));
            for (int &x : v) x = d(rng);
            tables.push_back(v);
            std::sort(v.begin(), v.end());
            tables.push_back(v);                                      // runs, increasing
            tables.push_back(std::vector<int>(v.rbegin(), v.rend())); // runs, decreasing
        }
    }
    return tables;
}

} // namespace

TEST(QuickSort, SameStepsAsTheTextbookLoopOnTies) {
    for (const std::vector<int> &table : tieTables()) {
        const int last = static_cast<int>(table.size()) - 1;
        for (char order : {char(VEK_INCREASING), char(VEK_DECREASING)}) {
            // The comparison is strict in both directions, so equal keys never count as smaller.
            // The generic parameters let one lambda serve the int, float and string references.
            const auto less = [order](auto a, auto b) { return order == VEK_INCREASING ? a < b : a > b; };
            // Equal values hide which of them moved where, so the value arrays alone cannot prove
            // that the same steps were taken. The companions record it.
            std::vector<int> v(table), idx(iota(table.size())), rv(table), ridx(iota(table.size()));
            vekQuickSort(v.data(), idx.data(), 0, last, order);
            referenceQuickSort(rv, ridx, 0, last, less);
            ASSERT_EQ(v, rv);
            ASSERT_EQ(idx, ridx) << "tie order differs, n=" << table.size();
            // Floats with NaN among them: a NaN compares with nothing, and bounds nothing.
            std::vector<float> f;
            // Each fifth element, from index 3 on, is NaN. The remainder by 11 keeps the other
            // keys within -10..10, which produces ties even from the wide tables. A NaN is unequal
            // to itself, so only the companions are compared below, not the float arrays.
            for (size_t i = 0; i < table.size(); i++) f.push_back(i % 5 == 3 ? NAN : static_cast<float>(table[i] % 11));
            std::vector<float> rf(f);
            std::vector<int> fidx(iota(f.size())), rfidx(iota(f.size()));
            vekFQuickSort(f.data(), fidx.data(), 0, last, order);
            referenceQuickSort(rf, rfidx, 0, last, less);
            ASSERT_EQ(fidx, rfidx) << "float tie order differs, n=" << table.size();
            // Strings compare as strcmp does.
            std::vector<std::vector<char>> bufs;
            // The remainder keeps its sign, so the keys run from "k-4" to "k4", nine at most, and
            // fit the 16 bytes easily.
            for (int x : table) bufs.emplace_back(16, '\0'), std::snprintf(bufs.back().data(), 16, "k%d", x % 5);
            std::vector<char *> ptrs;
            std::vector<std::string> rs;
            // The reference gets its own std::string copies here, before the sort starts to
            // rewrite the buffers behind ptrs.
            for (auto &b : bufs) ptrs.push_back(b.data()), rs.emplace_back(b.data());
            std::vector<int> sidx(iota(rs.size())), rsidx(iota(rs.size()));
            vekSQuickSort(ptrs.data(), sidx.data(), 0, last, order, 16);
            referenceQuickSort(rs, rsidx, 0, last, less);
            ASSERT_EQ(sidx, rsidx) << "string tie order differs, n=" << table.size();
        }
        // The first, middle and last rank. For a table of one element all three are 0.
        for (int k : {0, static_cast<int>(table.size()) / 2, last}) {
            std::vector<int> v(table), idx(iota(table.size())), rv(table), ridx(iota(table.size()));
            const int got = vekSelectIndexOfTheKthElem(v.data(), idx.data(), static_cast<int>(v.size()), k);
            const int want = referenceSelect(rv, ridx, k);
            ASSERT_EQ(v, rv);
            ASSERT_EQ(idx, ridx) << "selection order differs, n=" << table.size() << " k=" << k;
            // The function returns the companion of the selected element, not its value, so the
            // result is compared with the reference's companion at position k.
            EXPECT_EQ(got, ridx[static_cast<size_t>(k)]);
            std::vector<int> w(table);
            EXPECT_EQ(vekSelectTheKthElem(w.data(), static_cast<int>(w.size()), k), want);
            // The variant without companions must leave the whole array in the same order, not
            // merely return the right value.
            EXPECT_EQ(w, rv);
        }
    }
}

// A plain partition loop would need n(n-1)/2 = 499999500000 comparisons here, so finishing in
// reasonable time is itself the main check. Both sort directions and both selection functions are
// run.
TEST(QuickSort, MillionEqualKeys) {
    // Quadratic before runs of equal keys were finished without rescanning them.
    const int n = 1000000;
    std::vector<int> v(static_cast<size_t>(n), 5), idx(iota(static_cast<size_t>(n)));
    vekQuickSort(v.data(), idx.data(), 0, n - 1, VEK_INCREASING);
    // With all values equal, the companions are the only evidence of a lost or doubled element.
    // They are sorted in a copy because their order among ties is not what is tested here.
    std::vector<int> sorted(idx);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, iota(static_cast<size_t>(n)));
    std::vector<double> d(static_cast<size_t>(n), -1.5);
    vekDQuickSort(d.data(), idx.data(), 0, n - 1, VEK_DECREASING);
    std::vector<int> w(static_cast<size_t>(n), 5), widx(iota(static_cast<size_t>(n)));
    vekSelectIndexOfTheKthElem(w.data(), widx.data(), n, n / 2);
    EXPECT_EQ(vekSelectTheKthElem(w.data(), n, n - 1), 5);
}

TEST(BucketSort, SmallTableAndOrderFlags) {
    struct Case {
        char order;
        std::vector<int> values, companions;
    } cases[] = {
        {VEK_INCREASING, {0, 1, 3, 3}, {13, 11, 10, 12}},
        {VEK_DECREASING, {3, 3, 1, 0}, {10, 12, 11, 13}},
        {7, {0, 1, 3, 3}, {13, 11, 10, 12}}, // any flag but 0 sorts increasingly
    };
    for (const Case &c : cases) {
        // The two 3s carry companions 10 and 12. Stability demands 10 before 12 in the increasing
        // and the decreasing result alike, so one is not the mirror image of the other.
        std::vector<int> v{3, 1, 3, 0}, idx{10, 11, 12, 13};
        vekBucketSort(v.data(), idx.data(), 4, c.order);
        // The cast prints the flag as a number; streamed as a char, 7 would be a control
        // character.
        EXPECT_EQ(v, c.values) << int(c.order);
        EXPECT_EQ(idx, c.companions) << int(c.order);
    }
}

TEST(BucketSort, StableInBothDirectionsOnRandomTables) {
    for (const std::vector<int> &table : randomTables()) {
        for (bool increasing : {true, false}) {
            std::vector<int> v(table), idx(iota(table.size()));
            const std::string out = vek::test::stdoutOf([&] {
                vekBucketSort(v.data(), idx.data(), static_cast<int>(v.size()),
                              increasing ? VEK_INCREASING : VEK_DECREASING);
            });
            // Comparing whole pairs checks order, pairing and stability at once: swapped
            // companions of two equal values would already fail.
            EXPECT_EQ(zip(v, idx), stableReference(table, iota(table.size()), increasing))
                << "n=" << table.size() << " increasing=" << increasing;
            EXPECT_EQ(out, "") << "the sort prints nothing";
        }
    }
}

TEST(BucketSort, ExtremesGoToTheirEndsInInputOrder) {
    // INT_MAX sits at positions 1 and 5, INT_MIN at 3 and 6, and 5 at 0 and 4. Both expected
    // companion lists keep each of these pairs in ascending order, whichever end the values go to.
    std::vector<int> v{5, INT_MAX, -2, INT_MIN, 5, INT_MAX, INT_MIN}, idx{0, 1, 2, 3, 4, 5, 6};
    std::vector<int> v2(v), idx2(idx);
    vekBucketSort(v.data(), idx.data(), 7, VEK_INCREASING);
    EXPECT_EQ(v, (std::vector<int>{INT_MIN, INT_MIN, -2, 5, 5, INT_MAX, INT_MAX}));
    EXPECT_EQ(idx, (std::vector<int>{3, 6, 2, 0, 4, 1, 5}));
    vekBucketSort(v2.data(), idx2.data(), 7, VEK_DECREASING);
    EXPECT_EQ(v2, (std::vector<int>{INT_MAX, INT_MAX, 5, 5, -2, INT_MIN, INT_MIN}));
    EXPECT_EQ(idx2, (std::vector<int>{1, 5, 0, 4, 2, 3, 6}));
}

TEST(BucketSort, EmptyOrNegativeCountLeavesArraysAlone) {
    int v[2] = {2, 1}, idx[2] = {0, 1};
    vekBucketSort(v, idx, 0, VEK_INCREASING);
    vekBucketSort(v, idx, -3, VEK_INCREASING);
    // Null arrays are allowed with a count of 0, so the count has to be tested before either array
    // is read.
    vekBucketSort(nullptr, nullptr, 0, VEK_DECREASING);
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(idx[0], 0);
}

TEST(QuickSort, OrderFlagsAndEmptyRanges) {
    {
        std::vector<int> v{3, 1, 2, 0}, idx{0, 1, 2, 3};
        // The quicksort reads unknown flags the other way round from vekBucketSort, where 7 sorts
        // increasingly. Values other than the two constants therefore cannot be passed to both
        // with the same meaning.
        vekQuickSort(v.data(), idx.data(), 0, 3, 2); // anything but 1 sorts decreasingly
        EXPECT_EQ(v, (std::vector<int>{3, 2, 1, 0}));
        EXPECT_EQ(idx, (std::vector<int>{0, 2, 1, 3}));
    }
    // The bounds are inclusive: {2, 2} is one element, {3, 1} is reversed, and {0, -1} is what a
    // caller gets from 0..n-1 when n is 0.
    struct Range {
        int i0, i1;
    } empty[] = {{2, 2}, {3, 1}, {0, -1}};
    for (const Range &r : empty) {
        std::vector<int> v{3, 1, 2, 0}, idx{0, 1, 2, 3};
        vekQuickSort(v.data(), idx.data(), r.i0, r.i1, VEK_INCREASING);
        EXPECT_EQ(v, (std::vector<int>{3, 1, 2, 0}));
        EXPECT_EQ(idx, (std::vector<int>{0, 1, 2, 3}));
    }
    // Only the range moves.
    std::vector<int> v{9, 4, 3, 8, 1, 0}, idx{0, 1, 2, 3, 4, 5};
    // Positions 0 and 5 hold 9 and 0, both out of order for the whole array, so a sort that
    // strayed past 1..4 would move them.
    vekQuickSort(v.data(), idx.data(), 1, 4, VEK_INCREASING);
    EXPECT_EQ(v, (std::vector<int>{9, 1, 3, 4, 8, 0}));
    EXPECT_EQ(idx, (std::vector<int>{0, 4, 2, 1, 3, 5}));
}

TEST(QuickSort, TieOrderFollowsThePartition) {
    // Pivot 2 (the middle) goes to the front; the scan moves the strictly smaller 1 ahead of it and
    // leaves the equal keys behind, which fixes the order of the three 2s.
    std::vector<int> v{2, 2, 2, 1, 2}, idx{0, 1, 2, 3, 4};
    // The companions go {2, 1, 0, 3, 4} when the pivot moves to the front, {2, 3, 0, 1, 4} when
    // the 1 is moved ahead, and {3, 2, 0, 1, 4} when the pivot takes position 1. In the rest,
    // 2..4, the middle is position 3, and its move to the front gives {3, 2, 1, 0, 4}.
    vekQuickSort(v.data(), idx.data(), 0, 4, VEK_INCREASING);
    EXPECT_EQ(v, (std::vector<int>{1, 2, 2, 2, 2}));
    EXPECT_EQ(idx, (std::vector<int>{3, 2, 1, 0, 4}));
}

TEST(QuickSort, IntFloatDoubleSortRandomTablesLikeStdSort) {
    for (const std::vector<int> &table : randomTables()) {
        const int last = static_cast<int>(table.size()) - 1;
        for (char order : {char(VEK_INCREASING), char(VEK_DECREASING)}) {
            const bool inc = order == VEK_INCREASING;
            std::vector<int> vi(table), ii(iota(table.size()));
            vekQuickSort(vi.data(), ii.data(), 0, last, order);
            expectSortedPermutation(table, vi, ii, inc);

            // Halving keeps every comparison of the int table in double, so the double sort must
            // take the very same steps; float may merge close large values and is checked alone.
            std::vector<float> fbefore;
            std::vector<double> dbefore;
            for (int x : table) {
                // A float has 24 significant bits, so 2000000000 and 2000000001 become the same
                // float, a tie the int table lacks. The sorted floats are therefore checked
                // against fbefore, not against the ints.
                fbefore.push_back(static_cast<float>(x));
                dbefore.push_back(static_cast<double>(x) / 2);
            }
            std::vector<float> vf(fbefore);
            std::vector<double> vd(dbefore);
            std::vector<int> fi(iota(table.size())), di(iota(table.size()));
            vekFQuickSort(vf.data(), fi.data(), 0, last, order);
            vekDQuickSort(vd.data(), di.data(), 0, last, order);
            expectSortedPermutation(fbefore, vf, fi, inc);
            expectSortedPermutation(dbefore, vd, di, inc);
            EXPECT_EQ(di, ii) << "int and double sorts take the same steps";
        }
    }
}

TEST(QuickSort, LargeSortedAndEqualInputs) {
    // Sorted and reversed runs take the middle pivot's best case; the smaller part is recursed into,
    // so deep inputs stay within the stack.
    const int n = 200000;
    // The ascending sequence serves both as the source of the reversed input and as the expected
    // result.
    std::vector<int> up(iota(n)), down(up.rbegin(), up.rend()), idx(iota(n));
    vekQuickSort(down.data(), idx.data(), 0, n - 1, VEK_INCREASING);
    EXPECT_EQ(down, up);
    std::vector<int> same(3000, 7), sidx(iota(3000));
    vekQuickSort(same.data(), sidx.data(), 0, 2999, VEK_DECREASING);
    // All keys are 7, so the part of this check that can fail is the one on the companions.
    expectSortedPermutation(std::vector<int>(3000, 7), same, sidx, false);
}

TEST(QuickSort, StringsExchangeContentsNotPointers) {
    char a[8] = "b", b[8] = "a", c[8] = "c";
    char *s[3] = {a, b, c};
    int idx[3] = {0, 1, 2};
    // The last argument is the size of each buffer. Every string must fit in it, as contents are
    // exchanged between the caller's own buffers.
    vekSQuickSort(s, idx, 0, 2, VEK_INCREASING, 8);
    // The pointer array is unchanged while the text behind it is sorted. Anyone who kept a pointer
    // to a now finds another string there, and idx tells where that string came from.
    EXPECT_EQ(s[0], a);
    EXPECT_EQ(s[1], b);
    EXPECT_EQ(s[2], c);
    EXPECT_STREQ(s[0], "a");
    EXPECT_STREQ(s[1], "b");
    EXPECT_STREQ(s[2], "c");
    EXPECT_EQ(std::vector<int>(idx, idx + 3), (std::vector<int>{1, 0, 2}));

    std::mt19937 rng(7);
    std::vector<std::string> words;
    // The numbers stay below 500 and two words in three get an "x", so the longest, such as
    // "499x", needs five bytes with its terminator.
    for (int i = 0; i < 300; i++) words.push_back(std::to_string(rng() % 500) + (i % 3 ? "x" : ""));
    std::vector<std::vector<char>> bufs;
    for (const std::string &w : words) bufs.emplace_back(32, '\0'), std::strcpy(bufs.back().data(), w.c_str());
    std::vector<char *> ptrs;
    for (auto &b : bufs) ptrs.push_back(b.data());
    std::vector<int> widx(iota(words.size()));
    vekSQuickSort(ptrs.data(), widx.data(), 0, static_cast<int>(words.size()) - 1, VEK_DECREASING, 32);
    std::vector<std::string> got(ptrs.begin(), ptrs.end()), expected(words);
    std::sort(expected.begin(), expected.end(), std::greater<>());
    EXPECT_EQ(got, expected);
    // Duplicate words may come in any order. Looking each one up through its companion checks the
    // pairing without assuming a tie order.
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], words[static_cast<size_t>(widx[i])]);
}

TEST(QuickSort, PartialSortGivesTheFullSortsPrefix) {
    // Keys with many ties (the order among them is the sort's own), NaNs, and both orders.
    std::mt19937 gen(17);
    for (const int n : {1, 2, 7, 100, 2000}) {
        // For n of 1 or 2 some limits exceed the array, so the partial sort must accept a limit
        // larger than the range.
        for (const int limit : {1, 3, 5, n}) {
            for (const char order : {VEK_INCREASING, VEK_DECREASING}) {
                std::vector<double> v(n);
                for (int i = 0; i < n; i++) v[i] = static_cast<double>(gen() % 13);
                if (n > 10) v[n / 2] = NAN;
                std::vector<int> ix(n);
                std::iota(ix.begin(), ix.end(), 0);
                std::vector<double> fullV = v, partV = v;
                std::vector<int> fullI = ix, partI = ix;
                vekDQuickSort(fullV.data(), fullI.data(), 0, n - 1, order);
                vek::detail::partialDQuickSort(partV.data(), partI.data(), 0, n - 1, order, limit);
                const int k = std::min(limit, n);
                // Only companions are compared. With 13 possible keys most prefixes contain ties,
                // so a match means the same order among equals as in the full sort, and a NaN in
                // the prefix cannot spoil the comparison.
                EXPECT_TRUE(std::equal(fullI.begin(), fullI.begin() + k, partI.begin())) << n << " " << limit;
                // The rest is a permutation of the remaining elements.
                std::vector<int> restF(fullI.begin() + k, fullI.end()), restP(partI.begin() + k, partI.end());
                std::sort(restF.begin(), restF.end());
                std::sort(restP.begin(), restP.end());
                EXPECT_EQ(restF, restP);
            }
        }
    }
}

TEST(Selection, AgreesWithNthElement) {
    std::vector<int> small{7, 3, 9, 1};
    // Pivot 3 turns {7, 3, 9, 1} into {1, 9, 3, 7} and narrows the range to 1..3. The next pass
    // gives {1, 3, 7, 9}, so rank 1, counted from 0, is 3.
    EXPECT_EQ(vekSelectTheKthElem(small.data(), 4, 1), 3);
    for (const std::vector<int> &table : randomTables()) {
        const int n = static_cast<int>(table.size());
        for (int k : {0, n / 3, n / 2, n - 1}) {
            const size_t kk = static_cast<size_t>(k);
            std::vector<int> ref(table);
            std::nth_element(ref.begin(), ref.begin() + k, ref.end());
            // Selection rearranges its array, so each function starts from a new copy of the
            // table.
            std::vector<int> a(table);
            EXPECT_EQ(vekSelectTheKthElem(a.data(), n, k), ref[kk]) << "n=" << n << " k=" << k;

            std::vector<int> b(table), idx(iota(table.size()));
            const int which = vekSelectIndexOfTheKthElem(b.data(), idx.data(), n, k);
            EXPECT_EQ(b[kk], ref[kk]);
            EXPECT_EQ(which, idx[kk]);
            // The companions travelled with the values, and position k separates smaller from larger.
            for (size_t i = 0; i < b.size(); i++) {
                ASSERT_EQ(b[i], table[static_cast<size_t>(idx[i])]);
                if (i < kk) {
                    EXPECT_LE(b[i], b[kk]);
                } else if (i > kk) {
                    EXPECT_GE(b[i], b[kk]);
                }
            }
        }
    }
}

TEST(Selection, BadRanksAreFatal) {
    std::vector<int> v{7, 3, 9, 1}, idx{0, 1, 2, 3};
    // With four elements the valid ranks are 0..3, so 4 is the first one refused.
    struct Case {
        int k;
        const char *message;
    } cases[] = {{4, "k cannot be larger than the size of the array"},
                 {9, "k cannot be larger than the size of the array"},
                 {-1, "k cannot be negative"}};
    for (const Case &c : cases) {
        EXPECT_EQ(fatalOf([&] { vekSelectTheKthElem(v.data(), 4, c.k); }),
                  std::string("vekSelectTheKthElem: ") + c.message);
        EXPECT_EQ(fatalOf([&] { vekSelectIndexOfTheKthElem(v.data(), idx.data(), 4, c.k); }),
                  std::string("vekSelectIndexOfTheKthElem: ") + c.message);
    }
    // The other checks see only the message. This one lets the process really end and checks its
    // exit status and the text on stderr.
    EXPECT_EXIT(vekSelectTheKthElem(v.data(), 4, 4), testing::ExitedWithCode(255),
                "Error in vekSelectTheKthElem: \nk cannot be larger than the size of the array");
}

} // namespace sorting
