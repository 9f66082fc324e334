/*
 * Queues integer elements in an array of n slots and keeps a color for each: white after creation
 * or reset, gray once inserted, black once removed. Insertion writes at last and removal reads at
 * first. Both indices only grow until a reset, so at most n insertions fit between resets.
 */
#include "vekFIFO.h"

#include <cstdlib>
#include <cstring>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "vekDialog.h"
#include "vekMemory.h"

namespace {
// A negative n becomes the largest possible count instead of wrapping through the cast.
std::size_t countOf(int n) { return n < 0 ? SIZE_MAX : static_cast<std::size_t>(n); }
} // namespace

using vek::detail::requireArg;

extern "C" {

vekFIFO *vekCreateFIFO(int n) {
    vekFIFO *F = vek::detail::allocArray<vekFIFO>(1, "vekCreateFIFO");
    F->node = vekAllocIntArray(countOf(n));
    F->color = vekAllocCharArray(countOf(n)); // zero-filled: VEK_WHITE
    F->n = n;
    F->first = F->last = 0;
    return F;
}

void vekDestroyFIFO(vekFIFO **F) {
    if (F == nullptr || *F == nullptr) return;
    std::free((*F)->node);
    std::free((*F)->color);
    std::free(*F);
    *F = nullptr;
}

bool vekEmptyFIFO(vekFIFO *F) {
    requireArg(F, "Queue", "vekEmptyFIFO");
    return F->first == F->last;
}

bool vekFullFIFO(vekFIFO *F) {
    requireArg(F, "Queue", "vekFullFIFO");
    // Removals free no room: with n = 3, three insertions and three removals leave the queue both
    // empty and full.
    return F->last == F->n;
}

bool vekInsertFIFO(vekFIFO *F, int p) {
    requireArg(F, "Queue", "vekInsertFIFO");
    if (F->last >= F->n) {
        vekWarning("FIFO is full", "vekInsertFIFO");
        return false;
    }
    // The element is itself the index into color, so p must lie in 0 to n - 1.
    F->color[p] = VEK_GRAY;
    F->node[F->last++] = p;
    return true;
}

int vekRemoveFIFO(vekFIFO *F) {
    requireArg(F, "Queue", "vekRemoveFIFO");
    if (F->first == F->last) {
        vekWarning("FIFO is empty", "vekRemoveFIFO");
        return VEK_NIL;
    }
    const int p = F->node[F->first++];
    F->color[p] = VEK_BLACK;
    return p;
}

void vekResetFIFO(vekFIFO *F) {
    requireArg(F, "Queue", "vekResetFIFO");
    if (F->n > 0) std::memset(F->color, VEK_WHITE, static_cast<std::size_t>(F->n));
    F->first = F->last = 0;
}

char vekColorFIFO(vekFIFO *F, int p) {
    requireArg(F, "Queue", "vekColorFIFO");
    return F->color[p];
}

} // extern "C"
