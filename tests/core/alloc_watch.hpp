// Observes heap allocations through AddressSanitizer's allocation hooks, so that a test can assert
// that a reader given a hostile size allocated nothing large, or that a buffer was adopted rather
// than copied. Without ASan the watch records nothing and available() is false; with ASan it is
// always true.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
// Declared here: not every compiler ships <sanitizer/allocator_interface.h>, but every ASan runtime
// has the entry point.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));
#define VEK_TEST_HAS_ALLOC_WATCH 1
#else
#define VEK_TEST_HAS_ALLOC_WATCH 0
#endif

namespace vek::test {

class AllocWatch {
  public:
    // Counts, while alive, the allocations of at least `threshold` bytes, the largest one and the
    // bytes of all of them.
    explicit AllocWatch(std::size_t threshold = SIZE_MAX) : threshold_(threshold) {
        install();
        current().store(this);
    }
    ~AllocWatch() { current().store(nullptr); }
    AllocWatch(const AllocWatch &) = delete;
    AllocWatch &operator=(const AllocWatch &) = delete;

    static bool available() {
        install();
        return installed();
    }
    std::size_t largest() const { return largest_.load(); }
    std::size_t countAtLeastThreshold() const { return count_.load(); }
    std::size_t total() const { return total_.load(); }

  private:
    static std::atomic<AllocWatch *> &current() {
        static std::atomic<AllocWatch *> watch{nullptr};
        return watch;
    }
    static bool &installed() {
        static bool done = false;
        return done;
    }
    // Called by the sanitizer on every allocation; must not allocate itself.
    static void onMalloc(const volatile void *, std::size_t size) {
        AllocWatch *w = current().load();
        if (w == nullptr) return;
        std::size_t prev = w->largest_.load();
        while (size > prev && !w->largest_.compare_exchange_weak(prev, size)) {
        }
        if (size >= w->threshold_) w->count_.fetch_add(1);
        w->total_.fetch_add(size);
    }
    static void onFree(const volatile void *) {}
    // A sanitized build whose hooks cannot be installed ends the program: the checks that need
    // them would otherwise pass without looking.
    static void install() {
#if VEK_TEST_HAS_ALLOC_WATCH
        if (installed()) return;
        installed() = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
        if (!installed()) {
            std::fputs("AllocWatch: the sanitizer refused the allocation hooks\n", stderr);
            std::abort();
        }
#endif
    }

    std::size_t threshold_;
    std::atomic<std::size_t> largest_{0};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> total_{0};
};

} // namespace vek::test
