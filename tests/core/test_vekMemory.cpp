/*
 * Exercises the array allocators, copies, arithmetic and memory reports on small literal inputs
 * whose results can be worked out by hand. Buffers returned by the library belong to the test,
 * which releases them with std::free. Most fatal errors are read through fatalOf as "function:
 * message", while one case lets a child process really exit and checks its status and stderr text.
 * The tests build their own data, except that the object counter is shared by the whole process.
 */
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/detail/memory.hpp"
#include "vek_test.hpp"
#include "vekMemory.h"

namespace memory_blocks {

using vek::test::fatalOf;
using vek::test::stdoutOf;

TEST(Memory, TypedAllocatorsReturnZeroFilledBuffers) {
    int *a = vekAllocIntArray(5);
    for (int i = 0; i < 5; i++) EXPECT_EQ(a[i], 0);
    std::free(a);
    // Three characters are requested but four bytes compared, because the buffer must also have
    // room for the terminator.
    char *s = vekAllocString(3);
    EXPECT_EQ(std::memcmp(s, "\0\0\0\0", 4), 0);
    std::free(s);
    vekComplex *c = vekAllocComplexArray(2);
    EXPECT_EQ(c[1].r, 0.0);
    EXPECT_EQ(c[1].i, 0.0);
    std::free(c);
    // A zero count is not an error and gives a freeable buffer.
    double *z = vekAllocDoubleArray(0);
    EXPECT_NE(z, nullptr);
    std::free(z);
}

TEST(Memory, HugeRequestsFailWithTheAllocatorsName) {
    // The element-count product overflows size_t: calloc refuses it instead of wrapping.
    EXPECT_EQ(fatalOf([] { std::free(vekAllocDoubleArray(SIZE_MAX / 4)); }),
              "vekAllocDoubleArray: Cannot allocate memory space");
    EXPECT_EQ(fatalOf([] { std::free(vekAllocAlignedFloatArray(SIZE_MAX / 2, 32)); }),
              "vekAllocAlignedFloatArray: Cannot allocate memory space");
    // EXPECT_EXIT runs the call in a child process, so this covers the real ending: exit code 255
    // and the "Error in" layout on stderr.
    EXPECT_EXIT(std::free(vekAllocIntArray(SIZE_MAX / 2)), ::testing::ExitedWithCode(255),
                "Error in vekAllocIntArray: \nCannot allocate memory space");
}

TEST(Memory, PointerMatricesTakeColumnsFirst) {
    int **m = vekAllocIntMatrix(4, 2);
    for (int r = 0; r < 2; r++) {
        for (int c = 0; c < 4; c++) EXPECT_EQ(m[r][c], 0);
        m[r][3] = r; // each row holds four elements
        // Each row is its own allocation, and the row pointers live in m, so the rows must be
        // freed before m.
        std::free(m[r]);
    }
    std::free(m);
    // With three columns and zero rows there are no row buffers, and only the outer array has to
    // be freed.
    float **empty = vekAllocFloatMatrix(3, 0);
    EXPECT_NE(empty, nullptr);
    std::free(empty);
}

TEST(Memory, AlignedArraysAreAlignedAndZero) {
    struct Case {
        // Requests of 2 and 4 must come back on 8-byte boundaries. For 1 the remainder is 0 for
        // any address, so that case really checks the zero fill.
        size_t alignment, expected;
    } cases[] = {{1, 1}, {2, 8}, {4, 8}, {32, 32}, {64, 64}};
    for (const Case &c : cases) {
        float *f = vekAllocAlignedFloatArray(100, c.alignment);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % c.expected, 0u) << c.alignment;
        for (int i = 0; i < 100; i++) EXPECT_EQ(f[i], 0.0f);
        std::free(f);
    }
}

TEST(Memory, FillsAndCopies) {
    std::vector<int> a(6, 9);
    vekSetIntArray(a.data(), 0, 1); // count 0 touches nothing
    EXPECT_EQ(a, std::vector<int>(6, 9));
    vekSetIntArray(a.data(), 4, 1);
    EXPECT_EQ(a, (std::vector<int>{1, 1, 1, 1, 9, 9}));

    std::vector<float> f(5, 3.0f);
    // Position 2 of 5 gets 7 and the other elements are overwritten with zero, so none of the
    // initial 3s survive.
    vekInitFloatArrayPos(f.data(), 2, 5, 7.0f);
    EXPECT_EQ(f, (std::vector<float>{0, 0, 7, 0, 0}));

    // Overlapping float copy behaves as memmove.
    std::vector<float> o{1, 2, 3, 4, 5};
    // The destination starts one element after the source. A plain forward loop would reread its
    // own output and give {1, 1, 1, 1, 1}.
    vekCopyFloatArray(o.data() + 1, o.data(), 4);
    EXPECT_EQ(o, (std::vector<float>{1, 1, 2, 3, 4}));

    // The parallel copies, large enough to use several threads.
    const int n = 100003;
    std::vector<double> d(n), d2(n);
    // Values run from 0.5 to 100002.5, all exactly representable as float, so narrowing loses
    // nothing.
    std::iota(d.begin(), d.end(), 0.5);
    vekCopyDoubleArray(d2.data(), d.data(), n);
    EXPECT_EQ(d, d2);
    std::vector<float> narrowed(n);
    vekCopyDblArrayToFloatArray(narrowed.data(), d.data(), n);
    EXPECT_EQ(narrowed[n - 1], static_cast<float>(d[n - 1]));
    std::vector<double> widened(n);
    vekCopyFloatArrayToDblArray(widened.data(), narrowed.data(), n);
    EXPECT_EQ(widened[12345], static_cast<double>(narrowed[12345]));
}

TEST(Memory, ConcatAndMerge) {
    int a[] = {1, 2}, b[] = {3, 4, 5};
    int total = 0;
    int *c = vekConcatIntArray(a, 2, b, 3, &total);
    ASSERT_EQ(total, 5);
    EXPECT_EQ(std::vector<int>(c, c + 5), (std::vector<int>{1, 2, 3, 4, 5}));
    std::free(c);

    int *m = vekAllocIntArray(2);
    m[0] = 7;
    m[1] = 8;
    // The pointer goes in by address so that the call can replace it when the block grows from 2
    // to 5 elements.
    vekMergeIntArraysInPlace(&m, b, 2, 3);
    EXPECT_EQ(std::vector<int>(m, m + 5), (std::vector<int>{7, 8, 3, 4, 5}));
    std::free(m);

    int *null_start = nullptr;
    // A null start with count 0 is valid and acts as a fresh allocation of three elements.
    vekMergeIntArraysInPlace(&null_start, b, 0, 3);
    EXPECT_EQ(std::vector<int>(null_start, null_start + 3), (std::vector<int>{3, 4, 5}));
    std::free(null_start);
}

TEST(Memory, FloatArithmeticAndSum) {
    float a[] = {1, 2, 3}, b[] = {0.5f, 0.5f, 0.5f}, out[3];
    vekSumFloatArrays(a, b, out, 3);
    EXPECT_EQ(out[2], 3.5f);
    vekSubstractFloatArrays(a, b, out, 3);
    EXPECT_EQ(out[0], 0.5f);
    vekScaleFloatArray(a, out, 3, 2.0f);
    EXPECT_EQ(out[1], 4.0f);
    vekSumFloatArraysInPlace(a, b, 3);
    EXPECT_EQ(a[0], 1.5f);

    // Exactly representable values: the parallel sum must be exact and repeatable.
    const int n = 1 << 18;
    // The total, 262144, is below 2^24, so every partial sum is an exact float and the split
    // between threads cannot change the result.
    std::vector<float> ones(n, 1.0f);
    EXPECT_EQ(vekSumFloatArrayElems(ones.data(), n), static_cast<float>(n));
    EXPECT_EQ(vekSumFloatArrayElems(ones.data(), 0), 0.0f);
}

TEST(Memory, SwapString) {
    // Both buffers must hold the longer text: 11 characters plus the terminator.
    char a[16] = "short", b[16] = "much longer";
    vekSwapString(a, b);
    EXPECT_STREQ(a, "much longer");
    EXPECT_STREQ(b, "short");
}

TEST(Memory, SizesAndFormattedPrinting) {
    EXPECT_DOUBLE_EQ(vekMemoryUsedByArray(1024, 4, 'k'), 4.0);
    EXPECT_DOUBLE_EQ(vekMemoryUsedByArray(1024, 4, 'b'), 4096.0);
    EXPECT_DOUBLE_EQ(vekMemoryUsedByArray(1 << 20, 1024, 'g'), 1.0);
    EXPECT_EQ(fatalOf([] { vekMemoryUsedByArray(0, 4, 'k'); }),
              "vekMemoryUsedByArray: The array must have size equal or greater than 1");

    // The unit follows the magnitude: 1048575 is one byte short of a megabyte, so it stays in KB
    // and rounds to 1024.00. KB is the smallest unit here, and negative counts keep their sign.
    struct Case {
        long long bytes;
        const char *text;
    } cases[] = {{1048576, "1.00MB"}, {1048575, "1024.00KB"}, {512, "0.50KB"}, {-2048, "-2.00KB"},
                 {3LL << 30, "3.00GB"}};
    for (const Case &c : cases) {
        EXPECT_EQ(stdoutOf([&] { vekPrintMemoryFormatted(c.bytes); }), c.text) << c.bytes;
    }
}

TEST(Memory, VerifyMemory) {
    bool same = true, differ = true;
    EXPECT_EQ(stdoutOf([&] { same = vekVerifyMemory(100, 100); }), "");
    EXPECT_TRUE(same);
    // 2148 - 100 = 2048 bytes, reported as 2.00KB.
    EXPECT_EQ(stdoutOf([&] { differ = vekVerifyMemory(100, 2148); }),
              "\nDynamic memory was not completely deallocated (100, 2148). 2.00KB not released.\n");
    EXPECT_FALSE(differ);
}

TEST(Memory, Queries) {
    EXPECT_GT(vekGetPhysicalSystemMemory(), 0);
    EXPECT_GT(vekGetAvailableMemory(), 0.0f);
    EXPECT_EQ(vekAllocObjectsCount(), objectCount);
    // The literal 0 holds only if no counted object is alive, so a test that leaves one behind in
    // the same process would break this one.
    EXPECT_EQ(stdoutOf([] { vekPrintAllocObjectsCount(); }), "You have 0 current allocated objects in memory.\n");
    // mallinfo2 sees a large live block.
    long before = vekMemoryUsed();
    char *big = vekAllocCharArray(64 << 20);
    big[0] = 1;
    EXPECT_GE(vekMemoryUsed(), before);
    std::free(big);
}

TEST(Memory, AvailableMemoryParsesTheThirdLine) {
    // The second argument is the function name used in the error text. A file that is too short
    // yields 0, whereas a missing file is fatal.
    EXPECT_EQ(vek::detail::availableMemoryFrom(VEK_TEST_FIXTURES "/core/meminfo", "vekGetAvailableMemory"), 8192000.0f);
    EXPECT_EQ(vek::detail::availableMemoryFrom(VEK_TEST_FIXTURES "/core/meminfo_short", "vekGetAvailableMemory"), 0.0f);
    EXPECT_EQ(fatalOf([] { vek::detail::availableMemoryFrom("/nonexistent/meminfo", "vekGetAvailableMemory"); }),
              "vekGetAvailableMemory: /nonexistent/meminfo Not found");
}

} // namespace memory_blocks
