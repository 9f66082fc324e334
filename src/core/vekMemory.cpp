/*
 * Allocates, copies and measures memory for the vek library, and decides how a failed operator new
 * ends. The C entry points are mostly thin wrappers: typed allocators, fills, copies and float
 * arithmetic that hand the work to helpers in vek::detail. A failed or overflowing request in
 * those helpers goes to fatal with the caller's name, so callers get no null to check. The shared
 * state belongs to the new-handler: installation records the library's executable address ranges
 * first, and the handler later compares the stack against them. The last functions read the
 * machine's memory figures and turn away sizes larger than physical memory.
 */
#include "vekMemory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "vekDialog.h"

extern "C" {
// Constant initialisation makes this zero before any static constructor runs, so a count made that
// early is not reset afterwards.
constinit uint64_t objectCount = 0;
}

namespace vek::detail {

namespace {

// The library's own machine code: the executable segments of the object that holds it (the shared
// object, the Python module, or a program that links the static library whole). Written once, by
// the first installAllocationFailureHandler, before the handler is installed; read by the handler.
struct CodeRange {
    // Absolute addresses after relocation; begin is inside the range and end is the first address
    // past it.
    std::uintptr_t begin, end;
};
// findOwnCode stops recording at this many executable segments, which also bounds the index into
// ownCode.
constexpr int kMostCodeRanges = 4;
constinit CodeRange ownCode[kMostCodeRanges] = {};
// Number of filled entries in ownCode, stored with release after they are written and loaded with
// acquire, so a reader that sees n also sees the n ranges. Zero means nothing was found.
constinit std::atomic<int> ownCodeRanges{0};
constinit std::once_flag installOnce;

// Declared ahead of its definition because findOwnCode uses its address as a sample of the
// library's own code.
void allocationFailed();

// Callback for dl_iterate_phdr, called once per loaded object until it returns nonzero. It works
// in two passes: the first asks whether a loadable segment of this object contains
// allocationFailed, the second records the executable ones. Returning 0 moves on to the next
// object; returning 1 ends the search.
int findOwnCode(dl_phdr_info *info, std::size_t, void *) {
    const auto here = reinterpret_cast<std::uintptr_t>(&allocationFailed);
    const auto segment = [&](const ElfW(Phdr) &ph) {
        // Program headers hold addresses relative to the load base, so dlpi_addr must be added.
        // With a base of 0x7000 and p_vaddr 0x1000, a segment of 0x200 bytes covers 0x8000 up to,
        // not including, 0x8200.
        return CodeRange{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    };
    bool mine = false;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const CodeRange r = segment(info->dlpi_phdr[i]);
        mine = mine || (info->dlpi_phdr[i].p_type == PT_LOAD && here >= r.begin && here < r.end);
    }
    if (!mine) return 0;
    int n = 0;
    for (int i = 0; i < info->dlpi_phnum && n < kMostCodeRanges; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) ownCode[n++] = segment(ph);
    }
    ownCodeRanges.store(n, std::memory_order_release);
    return 1;
}

// Whether a return address lies in the library's code; every address does when the library's code
// could not be found, so that library code keeps its promise.
bool inOwnCode(std::uintptr_t pc) noexcept {
    const int n = ownCodeRanges.load(std::memory_order_acquire);
    // Treating the unknown case as library code makes the handler end the process instead of
    // throwing through frames that cannot carry an exception.
    if (n == 0) return true;
    for (int i = 0; i < n; i++) {
        if (pc >= ownCode[i].begin && pc < ownCode[i].end) return true;
    }
    return false;
}

// State carried through one stack walk by the void pointer of _Unwind_Backtrace; it lives on the
// handler's stack, so it needs no heap.
struct FrameWalk {
    bool handlerSeen = false;     // the first frame is allocationFailed's own
    bool calledByLibrary = false; // a frame of library code among the callers
};

// Called by the unwinder for each frame, innermost first. _URC_NO_REASON asks for the next frame,
// and any other code ends the walk.
_Unwind_Reason_Code visitFrame(_Unwind_Context *context, void *arg) {
    auto *walk = static_cast<FrameWalk *>(arg);
    // The handler is itself library code. Without skipping its frame, each failure would look like
    // a library call and std::bad_alloc could not reach the program.
    if (!walk->handlerSeen) {
        walk->handlerSeen = true;
        return _URC_NO_REASON;
    }
    // A return address follows its call, and may be the first byte of the next function.
    const std::uintptr_t pc = _Unwind_GetIP(context);
    // Stepping back one byte lands inside the call instruction. If a call is the last instruction
    // of a range ending at 0x8200, the return address is 0x8200, outside the range, while 0x81ff
    // is still inside.
    if (pc != 0 && inOwnCode(pc - 1)) {
        walk->calledByLibrary = true;
        return _URC_END_OF_STACK; // found: stop the walk
    }
    return _URC_NO_REASON;
}

// operator new calls it, again and again until it returns memory, when the heap cannot give what
// it asks. Inside a call of the library (a frame of library code on this thread's stack: its
// entries, their standard containers, OpenMP workers running its loops, the dependencies and
// callbacks it calls) it ends the process as every failed allocation of the library does, since
// an exception could leave neither an OpenMP region nor the C interface. Anywhere else the
// allocation is the program's own, and it fails as though no handler were installed: with
// std::bad_alloc, which the program may catch. The stack is walked with the unwinder, which
// allocates nothing, only on this failure path.
[[gnu::noinline]] void allocationFailed() {
    FrameWalk walk;
    _Unwind_Backtrace(visitFrame, &walk);
    if (walk.calledByLibrary) fatal("operator new", "Cannot allocate memory space");
    throw std::bad_alloc();
}

} // namespace

// Set by the first installAllocationFailureHandler, on whatever thread, once the process has a
// handler (the library's, or the program's own); read by every requireAllocationFailureHandler.
constinit std::atomic<bool> g_allocation_handler_settled{false};

void installAllocationFailureHandler() noexcept {
    std::call_once(installOnce, [] {
        // The ranges must be known before the handler can run; in the opposite order an early
        // failure would find none and be treated as the library's.
        dl_iterate_phdr(findOwnCode, nullptr);
        // A handler the program installed earlier stays in place, and then allocationFailed is not
        // used.
        if (std::get_new_handler() == nullptr) std::set_new_handler(allocationFailed);
    });
    // Relaxed order is enough because the flag carries no data with it: the code ranges have their
    // own release and acquire pair.
    g_allocation_handler_settled.store(true, std::memory_order_relaxed);
}

// Returns zero-filled memory from calloc, to be released with free. Zero for either argument is
// raised to 1, so a null result can only mean failure.
void *allocZeroed(std::size_t n, std::size_t size, const char *function) {
    requireAllocationFailureHandler();
    // calloc checks the product n * size for overflow; a zero count still gets a real buffer.
    void *p = std::calloc(n == 0 ? 1 : n, size == 0 ? 1 : size);
    if (p == nullptr) {
        fatal(function, "Cannot allocate memory space");
    }
    return p;
}

// Asks for huge pages on the whole 2 MiB units inside the buffer, rounding the start up and the
// end down so that neighbouring memory is not affected. A 5 MiB buffer starting at address 1 MiB
// gives the range 2 MiB to 6 MiB.
void preferHugePages(void *buf, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    // From 4 MiB up, a buffer contains at least one complete aligned 2 MiB unit wherever it
    // starts.
    if (bytes < 2 * kHuge) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(buf) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buf) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE); // advice only
#else
    (void)buf;
    (void)bytes;
#endif
}

// Asks the kernel to back the buffer with writable pages now instead of at the first write to
// each. Contents are kept, and a refusal is ignored because the pages then appear on first use.
void populateForWriting(void *buf, std::size_t bytes) noexcept {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14; older kernels refuse it with EINVAL
#endif
    if (bytes == 0) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned start, so this rounds down. With 4096-byte pages, 100 bytes at
    // 0x1010 become 116 bytes from 0x1000; sharing the first page with other data is harmless
    // since nothing is overwritten.
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(buf) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(buf) + bytes;
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE); // advice only
}

void *allocUninitialized(std::size_t n, std::size_t size, const char *function) {
    requireAllocationFailureHandler();
    // Dividing avoids the overflow it tests for. With size 8 the largest n allowed is 2^61 - 1; at
    // 2^61 the product would wrap to 0 and malloc would return a tiny buffer.
    if (size != 0 && n > SIZE_MAX / size) fatal(function, "Cannot allocate memory space");
    void *p = std::malloc(std::max<std::size_t>(n * size, 1));
    if (p == nullptr) fatal(function, "Cannot allocate memory space");
    return p;
}

// Like allocUninitialized, but buffers of 4 MiB and more start on a 2 MiB boundary, so huge pages
// can cover them from the first byte. It gives no advice to the kernel itself; preferHugePages
// does that. For 4-byte elements the switch comes at n = 1048576.
void *allocUninitializedLarge(std::size_t n, std::size_t size, const char *function) {
    constexpr std::size_t kHuge = std::size_t{1} << 21;
    if (size != 0 && n > SIZE_MAX / size) fatal(function, "Cannot allocate memory space");
    const std::size_t bytes = n * size;
    if (bytes < 2 * kHuge) return allocUninitialized(n, size, function);
    requireAllocationFailureHandler();
    void *p = nullptr;
    // posix_memalign reports failure through its return value, so that is tested and not the
    // pointer.
    if (posix_memalign(&p, kHuge, bytes) != 0) fatal(function, "Cannot allocate memory space");
    return p;
}

namespace {

// Builds a table of nrows pointers, each to a separate row of ncols elements, indexed as
// m[row][column]. Rows are not contiguous with one another, so each row has to be freed before the
// table. Negative dimensions count as zero.
template <typename T>
T **allocPointerMatrix(int ncols, int nrows, const char *function) {
    T **rows = allocArray<T *>(nrows > 0 ? static_cast<std::size_t>(nrows) : 0, function);
    const std::size_t width = ncols > 0 ? static_cast<std::size_t>(ncols) : 0;
    for (int r = 0; r < nrows; r++) {
        rows[r] = allocArray<T>(width, function);
    }
    return rows;
}

// Zero-filled memory at a requested alignment. An alignment of 0 or 1 asks for nothing special and
// takes the calloc path.
void *allocAligned(std::size_t n, std::size_t elem_size, std::size_t alignment, const char *function) {
    if (alignment <= 1) {
        return allocZeroed(n, elem_size, function);
    }
    // posix_memalign accepts only powers of two that are multiples of the pointer size, so 2 and 4
    // are raised to 8, which satisfies them as well. A value such as 3 or 24 is passed on,
    // refused, and ends in fatal.
    if (alignment == 2 || alignment == 4) {
        alignment = 8;
    }
    if (n != 0 && elem_size > SIZE_MAX / n) {
        fatal(function, "Cannot allocate memory space");
    }
    std::size_t bytes = std::max<std::size_t>(n * elem_size, 1);
    void *p = nullptr;
    if (posix_memalign(&p, alignment, bytes) != 0) {
        fatal(function, "Cannot allocate memory space");
    }
    // posix_memalign leaves the contents undefined, unlike the calloc path, so the zeros are
    // written here.
    std::memset(p, 0, bytes);
    return p;
}

// Element-wise copy of a range split over threads in contiguous blocks.
template <typename D, typename S>
void parallelConvert(D *dst, const S *src, int n) noexcept {
    if (n <= 0) {
        return;
    }
    // The same count decides both the team size and whether a parallel region is used at all.
    // Since blocks are copied at the same time, dst must not overlap src at an offset: one thread
    // could overwrite elements another has yet to read.
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < n; i++) {
        dst[i] = static_cast<D>(src[i]);
    }
}

} // namespace

} // namespace vek::detail

using vek::detail::allocArray;

extern "C" {

bool *vekAllocBoolArray(size_t n) { return allocArray<bool>(n, "vekAllocBoolArray"); }
char *vekAllocCharArray(size_t n) { return allocArray<char>(n, "vekAllocCharArray"); }
unsigned char *vekAllocUCharArray(size_t n) { return allocArray<unsigned char>(n, "vekAllocUCharArray"); }
short *vekAllocShortArray(size_t n) { return allocArray<short>(n, "vekAllocShortArray"); }
unsigned short *vekAllocUShortArray(size_t n) { return allocArray<unsigned short>(n, "vekAllocUShortArray"); }
int *vekAllocIntArray(size_t n) { return allocArray<int>(n, "vekAllocIntArray"); }
unsigned int *vekAllocUIntArray(size_t n) { return allocArray<unsigned int>(n, "vekAllocUIntArray"); }
long *vekAllocLongIntArray(size_t n) { return allocArray<long>(n, "vekAllocLongIntArray"); }
long long *vekAllocLongLongIntArray(size_t n) { return allocArray<long long>(n, "vekAllocLongLongIntArray"); }
unsigned long *vekAllocULongArray(size_t n) { return allocArray<unsigned long>(n, "vekAllocULongArray"); }
unsigned long long *vekAllocULLongArray(size_t n) { return allocArray<unsigned long long>(n, "vekAllocULLongArray"); }
float *vekAllocFloatArray(size_t n) { return allocArray<float>(n, "vekAllocFloatArray"); }
double *vekAllocDoubleArray(size_t n) { return allocArray<double>(n, "vekAllocDoubleArray"); }
long double *vekAllocLongDoubleArray(size_t n) { return allocArray<long double>(n, "vekAllocLongDoubleArray"); }
vekComplex *vekAllocComplexArray(size_t n) { return allocArray<vekComplex>(n, "vekAllocComplexArray"); }

// n is the text length without its terminator; one more byte is requested for it.
char *vekAllocString(size_t n) {
    // n + 1 would wrap to 0 here and pass for a valid empty request.
    if (n == SIZE_MAX) {
        vek::detail::fatal("vekAllocCharArray", "Cannot allocate memory space");
    }
    return allocArray<char>(n + 1, "vekAllocCharArray");
}

// Defines one C function per element type and uses the function's own name as the text for failure
// messages. The column count comes first in the arguments, although the row is the first index of
// the result.
#define VEK_POINTER_MATRIX(NAME, T) \
    T **NAME(int ncols, int nrows) { return vek::detail::allocPointerMatrix<T>(ncols, nrows, #NAME); }
VEK_POINTER_MATRIX(vekAllocBoolMatrix, bool)
VEK_POINTER_MATRIX(vekAllocCharMatrix, char)
VEK_POINTER_MATRIX(vekAllocUCharMatrix, unsigned char)
VEK_POINTER_MATRIX(vekAllocShortMatrix, short)
VEK_POINTER_MATRIX(vekAllocUShortMatrix, unsigned short)
VEK_POINTER_MATRIX(vekAllocIntMatrix, int)
VEK_POINTER_MATRIX(vekAllocUIntMatrix, unsigned int)
VEK_POINTER_MATRIX(vekAllocLongMatrix, long)
VEK_POINTER_MATRIX(vekAllocLongLongMatrix, long long)
VEK_POINTER_MATRIX(vekAllocULongMatrix, unsigned long)
VEK_POINTER_MATRIX(vekAllocULLongMatrix, unsigned long long)
VEK_POINTER_MATRIX(vekAllocFloatMatrix, float)
VEK_POINTER_MATRIX(vekAllocDoubleMatrix, double)
VEK_POINTER_MATRIX(vekAllocLongDoubleMatrix, long double)
VEK_POINTER_MATRIX(vekAllocComplexMatrix, vekComplex)
#undef VEK_POINTER_MATRIX

unsigned char *vekAllocAlignedUCharArray(size_t n, size_t alignment) {
    return static_cast<unsigned char *>(vek::detail::allocAligned(n, 1, alignment, "vekAllocAlignedUCharArray"));
}
int *vekAllocAlignedIntArray(size_t n, size_t alignment) {
    return static_cast<int *>(vek::detail::allocAligned(n, sizeof(int), alignment, "vekAllocAlignedIntArray"));
}
float *vekAllocAlignedFloatArray(size_t n, size_t alignment) {
    return static_cast<float *>(vek::detail::allocAligned(n, sizeof(float), alignment, "vekAllocAlignedFloatArray"));
}
double *vekAllocAlignedDoubleArray(size_t n, size_t alignment) {
    return static_cast<double *>(vek::detail::allocAligned(n, sizeof(double), alignment, "vekAllocAlignedDoubleArray"));
}

// A zero or negative n leaves the array untouched, so the pointer may then be null.
void vekSetIntArray(int *array, int n, int value) {
    if (n > 0) std::fill(array, array + n, value);
}

void vekSetFloatArray(float *array, int n, float value) {
    if (n > 0) std::fill(array, array + n, value);
}

void vekInitFloatArray(float *array, int n, float value) { vekSetFloatArray(array, n, value); }

// Clears the array, then sets one element: n = 4, position = 2 and value = 1 give 0, 0, 1, 0. The
// caller must keep position within 0 to n - 1.
void vekInitFloatArrayPos(float *array, int position, int n, float value) {
    if (n <= 0) return;
    std::fill(array, array + n, 0.0f);
    array[position] = value;
}

// memmove allows the two ranges to overlap, which the threaded copies below do not.
void vekCopyFloatArray(float *dst, const float *src, int n) {
    if (n > 0) std::memmove(dst, src, sizeof(float) * static_cast<size_t>(n));
}
void vekCopyIntArray(int *dst, const int *src, int n) { vek::detail::parallelConvert(dst, src, n); }
void vekCopyDoubleArray(double *dst, const double *src, int n) { vek::detail::parallelConvert(dst, src, n); }
void vekCopyLongLongIntArray(long long *dst, const long long *src, int n) { vek::detail::parallelConvert(dst, src, n); }
void vekCopyFloatArrayToDblArray(double *dst, const float *src, int n) { vek::detail::parallelConvert(dst, src, n); }
void vekCopyDblArrayToFloatArray(float *dst, const double *src, int n) { vek::detail::parallelConvert(dst, src, n); }

void vekCopySizeTArray(size_t *dst, const size_t *src, size_t n) {
    if (n > 0) std::memmove(dst, src, sizeof(size_t) * n);
}

// Returns a new array holding array1 followed by array2, which the caller must free. Negative
// lengths count as empty, and n_out receives the sum of the adjusted lengths, so -1 and 2 give 2.
int *vekConcatIntArray(const int *array1, int n1, const int *array2, int n2, int *n_out) {
    n1 = std::max(n1, 0);
    n2 = std::max(n2, 0);
    int *out = allocArray<int>(static_cast<size_t>(n1) + static_cast<size_t>(n2), "vekConcatIntArray");
    // The length tests keep memcpy away from a null pointer when one input is empty.
    if (n1 > 0) std::memcpy(out, array1, sizeof(int) * static_cast<size_t>(n1));
    if (n2 > 0) std::memcpy(out + n1, array2, sizeof(int) * static_cast<size_t>(n2));
    *n_out = n1 + n2;
    return out;
}

// Replaces *array with the joined array, so *array must come from the malloc family and other
// copies of the old pointer become invalid. A null *array with n1 = 0 works as an empty start.
void vekMergeIntArraysInPlace(int **array, const int *array2, int n1, int n2) {
    int total = 0;
    int *merged = vekConcatIntArray(*array, n1, array2, n2, &total);
    // Freed only after the copy, which lets array2 point into the old array.
    std::free(*array);
    *array = merged;
}

// Each element is read before its slot is written, so out may be the same array as a or b.
void vekSumFloatArrays(const float *a, const float *b, float *out, int n) {
    for (int i = 0; i < n; i++) out[i] = a[i] + b[i];
}

void vekSumFloatArraysInPlace(float *a, const float *b, int n) {
    for (int i = 0; i < n; i++) a[i] += b[i];
}

void vekSubstractFloatArrays(const float *a, const float *b, float *out, int n) {
    for (int i = 0; i < n; i++) out[i] = a[i] - b[i];
}

// The source comes first here, the reverse of the copy functions, which take dst first.
void vekScaleFloatArray(const float *src, float *dst, int n, float factor) {
    for (int i = 0; i < n; i++) dst[i] = src[i] * factor;
}

float vekSumFloatArrayElems(const float *array, int n) {
    if (n <= 0) return 0.0f;
    // Fixed-size blocks summed in parallel, then their partial sums in block order: the result is
    // the same whatever the number of threads.
    constexpr int kBlock = 4096;
    // Rounds up so a short last block is counted: n = 10000 gives 14095 / 4096 = 3 blocks, the
    // last covering 8192 to 9999.
    const int nblocks = (n + kBlock - 1) / kBlock;
    vek::detail::Buffer<float> partial(allocArray<float>(static_cast<size_t>(nblocks), "vekSumFloatArrayElems"));
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int b = 0; b < nblocks; b++) {
        const int end = std::min(n, (b + 1) * kBlock);
        float s = 0.0f;
        for (int i = b * kBlock; i < end; i++) s += array[i];
        // Each block writes only its own slot, so no lock or reduction is needed. Float addition
        // depends on grouping, so changing kBlock can change the last digits of the result.
        partial[b] = s;
    }
    float sum = 0.0f;
    for (int b = 0; b < nblocks; b++) sum += partial[b];
    return sum;
}

// Exchanges the contents, not the pointers, so both buffers must have room for the longer string
// and its terminator. Both lengths are taken before anything is overwritten.
void vekSwapString(char *a, char *b) {
    const size_t la = std::strlen(a), lb = std::strlen(b);
    vek::detail::Buffer<char> tmp(allocArray<char>(la + 1, "vekSwapString"));
    std::memcpy(tmp.get(), a, la + 1);
    std::memmove(a, b, lb + 1);
    std::memcpy(b, tmp.get(), la + 1);
}

void vekGC(void) {}

// Bytes malloc currently has handed out from its arenas; large blocks that it maps separately are
// counted in another field of mallinfo2.
long vekMemoryUsed(void) {
    struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks);
}

long vekGetPhysicalSystemMemory(void) {
    return static_cast<long>(sysconf(_SC_PHYS_PAGES)) * static_cast<long>(sysconf(_SC_PAGESIZE));
}

float vekGetAvailableMemory(void) { return vek::detail::availableMemoryFrom("/proc/meminfo", "vekGetAvailableMemory"); }

// The figure passes through a float with 24 significant bits, so it is approximate: between 8 and
// 16 GiB it moves in steps of 1024 bytes.
long vekGetFreePhysicalSystemMemory(void) { return static_cast<long>(vekGetAvailableMemory()); }

uint64_t vekAllocObjectsCount(void) { return objectCount; }

void vekPrintAllocObjectsCount(void) {
    std::printf("You have %lu current allocated objects in memory.\n", static_cast<unsigned long>(vekAllocObjectsCount()));
}

// Units are binary, and an unrecognised letter returns plain bytes. For n = 1000000, elem_size = 4
// and 'm' the result is 4000000 / 1048576, about 3.81.
double vekMemoryUsedByArray(long n, int elem_size, char unit) {
    if (n <= 0) {
        vekError("The array must have size equal or greater than 1", "vekMemoryUsedByArray");
    }
    double bytes = static_cast<double>(n) * static_cast<double>(elem_size);
    switch (unit) {
    case 'k': return bytes / 1024.0;
    case 'm': return bytes / 1048576.0;
    case 'g': return bytes / 1073741824.0;
    default: return bytes;
    }
}

void vekPrintMemoryFormatted(long long nbytes) {
    const double value = static_cast<double>(static_cast<float>(nbytes));
    // Negative counts also take this branch, whatever their size: -3145728 prints as -3072.00KB.
    // vekVerifyMemory passes one when memory use has fallen.
    if (nbytes < 1048576LL) {
        vek::detail::printC(stdout, "%4.2fKB", value / 1024.0);
    } else if (nbytes < 1073741824LL) {
        vek::detail::printC(stdout, "%4.2fMB", value / 1048576.0);
    } else {
        vek::detail::printC(stdout, "%4.2fGB", value / 1073741824.0);
    }
}

// Returns true only when the two readings are equal; a decrease is reported as well as an
// increase. The three prints together form one line of output, so their order matters.
bool vekVerifyMemory(long initial, long final) {
    if (initial == final) return true;
    std::printf("\nDynamic memory was not completely deallocated (%ld, %ld). ", initial, final);
    vekPrintMemoryFormatted(static_cast<long long>(final) - static_cast<long long>(initial));
    std::printf(" not released.\n");
    return false;
}

} // extern "C"

namespace vek::detail {

// Reads a figure in KiB from the third line of the file, whatever its label, and returns bytes. A
// file with fewer than three lines gives 0.
float availableMemoryFrom(const char *path, const char *function) {
    FILE *fp = vek::detail::openStream(path, "r");
    if (fp == nullptr) {
        vekError("%s Not found", function, path);
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len = 0;
    bool found = false;
    for (int i = 0; i < 3; i++) {
        // getline reuses and enlarges one buffer across calls, so a single free at the end is
        // enough, even after a failed read.
        len = getline(&line, &cap, fp);
        if (len < 0) break;
        found = (i == 2);
    }
    std::fclose(fp);
    float value = 0.0f;
    if (found && len >= 2) {
        // Every digit of the line, read from the right, forms one decimal number.
        float scale = 1.0f;
        // Starts at len - 2 to step over the newline. A line with 12345 adds 5, 40, 300, 2000 and
        // 10000, and the return value is 12345 * 1024 = 12641280.
        for (ssize_t i = len - 2; i >= 0; i--) {
            if (line[i] >= '0' && line[i] <= '9') {
                value += static_cast<float>(line[i] - '0') * scale;
                scale *= 10.0f;
            }
        }
    }
    std::free(line);
    return value * 1024.0f;
}

// Total physical memory, or 0.0 when it cannot be determined, which callers must treat as unknown.
// The product is formed in double, so it cannot overflow a long.
double physicalMemoryBytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
    FILE *fp = vek::detail::openStream("/proc/meminfo", "r");
    if (fp == nullptr) return 0.0;
    double kib = 0.0;
    char line[256];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        if (vek::detail::scanTextC(line, "MemTotal: %lf kB", &kib) == 1) break;
    }
    std::fclose(fp);
    return kib * 1024.0;
}

// Reports a request larger than physical memory through vekError; a request exactly equal to it
// passes. When the memory size is unknown, no check is made.
void requireWithinMemory(double bytes, const char *what, const char *function) {
    const double memory = physicalMemoryBytes();
    // NaN (a size that overflowed even a double) is refused too.
    if (memory > 0.0 && !(bytes <= memory)) {
        vekError("%s needs %.0f bytes, more than the %.0f bytes of memory of this machine", function, what, bytes,
                 memory);
    }
}

} // namespace vek::detail
