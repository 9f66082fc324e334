#include <gtest/gtest.h>

// The sanitizer's settings for every test program however it is started (by ctest, by hand, or
// again as a death test's child): an allocation the sanitizer refuses returns null, which the
// library reports as its own error, and leaks are reported. ASAN_OPTIONS adds to them and wins.
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:detect_leaks=1"; }

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The library's errors end the process; OpenMP threads make a plain fork unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
