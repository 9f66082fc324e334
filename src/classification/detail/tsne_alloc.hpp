// Memory and failures of the t-SNE engine. The engine behaves as a stand-alone program would: a
// failure prints its message on standard output and ends the process with status 1, and the arrays
// it hands to callers come from malloc, so that they are released with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"

namespace vek::detail::tsne {

inline constexpr const char *kAllocFailed = "Memory allocation failed!";

[[noreturn]] inline void fail(const char *message) { failOnStdout("run_tsne", message, 1); }

// n elements of T from malloc, left uninitialised, or the engine's allocation failure. n == 0
// still yields a freeable pointer.
template <typename T>
T *mallocArray(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) fail(kAllocFailed);
    void *p = std::malloc(n == 0 ? 1 : n * sizeof(T));
    if (p == nullptr) fail(kAllocFailed);
    return static_cast<T *>(p);
}

// n zero-filled elements of T from calloc, or the engine's allocation failure.
template <typename T>
T *callocArray(std::size_t n) {
    void *p = std::calloc(n == 0 ? 1 : n, sizeof(T));
    if (p == nullptr) fail(kAllocFailed);
    return static_cast<T *>(p);
}

// Scratch owned by the engine for the length of one call.
template <typename T>
using Scratch = Buffer<T>;

} // namespace vek::detail::tsne
