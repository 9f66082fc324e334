/*
 * Creates, resets and frees heaps of element indices ordered by a caller's array of float or
 * double priorities, and sorts a float array with such a heap. Templates hold the code common to
 * both types, and the operations on an existing heap check for null before forwarding to them or
 * to the shared heap helpers. The field last is the index of the last occupied slot, so last + 1
 * elements are held and -1 means empty.
 */
#include "vekHeap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// Empties the heap but keeps value and removal_policy, so a heap set to remove the maximum still
// does so after a reset. memset suits color because its entries are single bytes.
template <typename Heap>
void resetHeap(Heap *H) {
    const std::size_t n = H->n > 0 ? static_cast<std::size_t>(H->n) : 0;
    std::memset(H->color, VEK_WHITE, n);
    std::fill_n(H->node, n, VEK_NIL);
    std::fill_n(H->pos, n, VEK_NIL);
    H->last = -1;
}

// The heap stores the value pointer, not a copy, so the array must outlive it; destroyHeap leaves
// that array to the caller.
template <typename Heap, typename T>
Heap *createHeap(int n, T *value) {
    const char *name = HeapNames<Heap>::create;
    if (value == nullptr) {
        vekError("Cannot create heap without priority value map", name);
    }
    // A negative capacity becomes an impossible size: the allocation fails with the library's message.
    const std::size_t count = n < 0 ? SIZE_MAX : static_cast<std::size_t>(n);
    Heap *H = allocArray<Heap>(1, name);
    H->value = value;
    H->color = allocArray<char>(count, name);
    H->node = allocArray<int>(count, name);
    H->pos = allocArray<int>(count, name);
    // A large heap's slots and positions are read in scattered order: with huge pages far fewer
    // of those reads miss the translation cache.
    preferHugePages(H->node, sizeof(int) * count);
    preferHugePages(H->pos, sizeof(int) * count);
    H->n = n;
    H->removal_policy = VEK_REMOVE_MIN;
    resetHeap(H);
    return H;
}

template <typename Heap>
void destroyHeap(Heap **H) {
    if (H == nullptr || *H == nullptr) return;
    std::free((*H)->node);
    std::free((*H)->color);
    std::free((*H)->pos);
    std::free(*H);
    *H = nullptr;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekFHeap *vekCreateFHeap(int n, float *value) { return createHeap<vekFHeap>(n, value); }
void vekDestroyFHeap(vekFHeap **H) { destroyHeap(H); }
// With n = 4 the heap is full at last = 3. A heap of capacity zero is both full and empty.
bool vekFullFHeap(vekFHeap *H) {
    requireArg(H, "Heap", "vekFullFHeap");
    return H->last + 1 == H->n;
}
bool vekEmptyFHeap(vekFHeap *H) {
    requireArg(H, "Heap", "vekEmptyFHeap");
    return H->last == -1;
}
bool vekInsertFHeap(vekFHeap *H, int p) {
    requireArg(H, "Heap", "vekInsertFHeap");
    return heapInsert(H, p);
}
int vekRemoveFHeap(vekFHeap *H) {
    requireArg(H, "Heap", "vekRemoveFHeap");
    return heapRemove(H);
}
void vekRemoveFHeapElem(vekFHeap *H, int p) {
    requireArg(H, "Heap", "vekRemoveFHeapElem");
    heapRemoveElem(H, p);
}
void vekGoUpFHeap(vekFHeap *H, int i) {
    requireArg(H, "Heap", "vekGoUpFHeap");
    heapGoUp(H, i);
}
void vekGoDownFHeap(vekFHeap *H, int i) {
    requireArg(H, "Heap", "vekGoDownFHeap");
    heapGoDown(H, i);
}
void vekResetFHeap(vekFHeap *H) {
    requireArg(H, "Heap", "vekResetFHeap");
    resetHeap(H);
}

// The double functions mirror the float ones line for line, so a change to one set usually belongs
// in the other.
vekDHeap *vekCreateDHeap(int n, double *value) { return createHeap<vekDHeap>(n, value); }
void vekDestroyDHeap(vekDHeap **H) { destroyHeap(H); }
bool vekFullDHeap(vekDHeap *H) {
    requireArg(H, "Heap", "vekFullDHeap");
    return H->last + 1 == H->n;
}
bool vekEmptyDHeap(vekDHeap *H) {
    requireArg(H, "Heap", "vekEmptyDHeap");
    return H->last == -1;
}
bool vekInsertDHeap(vekDHeap *H, int p) {
    requireArg(H, "Heap", "vekInsertDHeap");
    return heapInsert(H, p);
}
int vekRemoveDHeap(vekDHeap *H) {
    requireArg(H, "Heap", "vekRemoveDHeap");
    return heapRemove(H);
}
void vekRemoveDHeapElem(vekDHeap *H, int p) {
    requireArg(H, "Heap", "vekRemoveDHeapElem");
    heapRemoveElem(H, p);
}
void vekGoUpDHeap(vekDHeap *H, int i) {
    requireArg(H, "Heap", "vekGoUpDHeap");
    heapGoUp(H, i);
}
void vekGoDownDHeap(vekDHeap *H, int i) {
    requireArg(H, "Heap", "vekGoDownDHeap");
    heapGoDown(H, i);
}
void vekResetDHeap(vekDHeap *H) {
    requireArg(H, "Heap", "vekResetDHeap");
    resetHeap(H);
}

// Sorts value in place and carries index along, descending when order is 0 and ascending
// otherwise. For value {3, 1, 2} and index {7, 8, 9}, ascending order pops positions 1, 2, 0 and
// leaves {1, 2, 3} and {8, 9, 7}.
void vekFHeapSort(float *value, int *index, int n, char order) {
    const FHeapPtr H(vekCreateFHeap(n, value));
    // The policy must be set before the first insertion, since it decides how the elements are
    // arranged.
    if (order == 0) H->removal_policy = VEK_REMOVE_MAX;
    for (int i = 0; i < n; i++) heapInsert(H.get(), i);
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    // Results go to scratch buffers because the heap still reads its priorities from value while
    // it is being emptied.
    Buffer<float> sorted_value(allocArray<float>(count, "vekFHeapSort"));
    Buffer<int> sorted_index(allocArray<int>(count, "vekFHeapSort"));
    for (std::size_t k = 0; H->last >= 0; k++) {
        const int p = heapPopRoot(H.get());
        sorted_value[k] = value[p];
        sorted_index[k] = index[p];
    }
    std::copy_n(sorted_value.get(), count, value);
    std::copy_n(sorted_index.get(), count, index);
}

} // extern "C"
