// RAII for scratch buffers obtained from the library's allocators.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vek::detail {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

struct FileCloser {
    void operator()(std::FILE *fp) const noexcept { std::fclose(fp); }
};

// A stream closed when it goes out of scope (readers that stop on an error close nothing else).
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A buffer released with free(), for scratch memory inside an operator.
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

// Makes operator new, when the heap cannot give what it asks for library code (its containers and
// strings, on any thread, OpenMP workers included), end in the library's error "Cannot allocate
// memory space" under "operator new" instead of throwing: no exception may leave the library, nor
// an OpenMP region, where nothing could catch it. A new-handler is process-wide, so the library's
// acts only for allocations made under a frame of the library's code (it walks the stack when an
// allocation fails); the program's own failed allocations throw std::bad_alloc as though it had
// no handler. It is installed when the process has none: a program that sets its own keeps it.
// The library's code is that of the object that holds it; a program that links the static library
// into itself is all library code to it. The library's own code runs nothing when it is loaded
// (the OpenBLAS linked into it does: its constructor reads the OPENBLAS_* variables and picks its
// kernels), so the handler is installed by the calls that nearly every entry makes before it
// allocates (the allocation helpers below and the entry checks of checks.hpp); after the first
// call it costs one load of a flag, also in the small accessors that check their record.
extern std::atomic<bool> g_allocation_handler_settled;
void installAllocationFailureHandler() noexcept;
inline void requireAllocationFailureHandler() noexcept {
    if (!g_allocation_handler_settled.load(std::memory_order_relaxed)) installAllocationFailureHandler();
}

// n zero-filled elements of T, or a fatal "Cannot allocate memory space" under `function`.
// n == 0 still yields a valid, freeable pointer.
void *allocZeroed(std::size_t n, std::size_t size, const char *function);

template <typename T>
T *allocArray(std::size_t n, const char *function) {
    return static_cast<T *>(allocZeroed(n, sizeof(T), function));
}

// n elements of T left uninitialised, for scratch that is written before it is read (a large
// buffer recycled by the heap would otherwise be cleared for nothing), or a fatal "Cannot allocate
// memory space" under `function`.
void *allocUninitialized(std::size_t n, std::size_t size, const char *function);

template <typename T>
T *allocUninitializedArray(std::size_t n, const char *function) {
    return static_cast<T *>(allocUninitialized(n, sizeof(T), function));
}

// As allocUninitialized, for an output large enough to be worth huge pages: from 4 MiB on it
// starts on a 2 MiB boundary, so that huge-page advice covers all of it instead of all but the
// partial blocks at its two ends (the allocator's mappings start anywhere on a 4 KiB page). Freed
// with free().
void *allocUninitializedLarge(std::size_t n, std::size_t size, const char *function);

template <typename T>
T *allocUninitializedLargeArray(std::size_t n, const char *function) {
    return static_cast<T *>(allocUninitializedLarge(n, sizeof(T), function));
}

// Advice that a large buffer about to be filled for the first time be faulted in with transparent
// huge pages (where the system leaves them to madvise): the kernel then maps it 2 MiB at a time,
// which makes the faults, not the writes, a small part of filling it. Buffers under 4 MiB and
// systems without the advice are left alone. The gain holds while free 2 MiB blocks are recent: on a
// virtual machine that hands free memory back to its host (free page reporting), a quiet system's
// blocks have been handed back, and faulting them in costs ten to fifty times what small pages cost.
void preferHugePages(void *buf, std::size_t bytes) noexcept;

// Faults in the pages of [buf, buf + bytes) ready for writing, in one call into the kernel instead
// of one trap per page (about a quarter less time for fresh memory). Contents are unchanged; pages
// partly outside the range are faulted in too (their contents unchanged as well). Where the
// kernel lacks the request, the pages are left to fault in when written.
void populateForWriting(void *buf, std::size_t bytes) noexcept;

// Bytes of fresh memory worth faulting in by one request right before they are written: few
// requests, and the cleared pages are still in the level-2 cache when the writes come.
inline constexpr std::size_t kPopulatePiece = std::size_t{256} << 10;

// Hints the cache line of element i of the array at `base`. The hint may lie past either end of
// the array (a prefetch never faults), so its address is formed as an integer: pointer arithmetic
// that leaves the array is undefined even when the pointer is only a hint.
template <typename T>
inline void prefetchElement(const T *base, std::ptrdiff_t i) noexcept {
    __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(base) +
                                                     static_cast<std::uintptr_t>(i) * sizeof(T)));
}

// Available memory in bytes from a file laid out as /proc/meminfo (its third line); the error
// "<path> Not found" is reported under `function` when the file cannot be opened.
float availableMemoryFrom(const char *path, const char *function);

// The machine's physical memory in bytes: pages times page size, or MemTotal of /proc/meminfo
// where the system does not tell the page count; 0 when neither is known.
double physicalMemoryBytes() noexcept;

// Bytes of one heap block beyond what it holds (the allocator's header and rounding), for estimates
// of what many small blocks cost.
inline constexpr double kHeapBlockOverhead = 16.0;

// Stops under `function` when a structure of `bytes` bytes, worked out from sizes read from a file
// before anything is made for them, could not be held by the machine: a description may ask for a
// large record, but not for more than all of the memory there is.
void requireWithinMemory(double bytes, const char *what, const char *function);

} // namespace vek::detail
