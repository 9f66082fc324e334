/*
 * Implements a fixed-capacity stack of int ids that also tracks each id's state in a parallel
 * color array. The index last marks the top of node and is -1 when empty. Pushing turns an id
 * gray, popping turns it black, and a reset makes every id white again.
 */
#include "vekLIFO.h"

#include <cstdlib>
#include <cstring>

#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "vekDialog.h"
#include "vekMemory.h"

namespace {
// A negative n becomes the largest size_t, so it can't pass as a small count.
std::size_t countOf(int n) { return n < 0 ? SIZE_MAX : static_cast<std::size_t>(n); }
} // namespace

using vek::detail::requireArg;

extern "C" {

vekLIFO *vekCreateLIFO(int n) {
    vekLIFO *L = vek::detail::allocArray<vekLIFO>(1, "vekCreateLIFO");
    L->node = vekAllocIntArray(countOf(n));
    L->color = vekAllocCharArray(countOf(n)); // zero-filled: VEK_WHITE
    L->last = -1;
    L->n = n;
    return L;
}

void vekDestroyLIFO(vekLIFO **L) {
    if (L == nullptr || *L == nullptr) return;
    std::free((*L)->node);
    std::free((*L)->color);
    std::free(*L);
    *L = nullptr;
}

bool vekEmptyLIFO(vekLIFO *L) {
    requireArg(L, "Stack", "vekEmptyLIFO");
    return L->last == -1;
}

bool vekFullLIFO(vekLIFO *L) {
    requireArg(L, "Stack", "vekFullLIFO");
    return L->last + 1 == L->n;
}

bool vekInsertLIFO(vekLIFO *L, int p) {
    requireArg(L, "Stack", "vekInsertLIFO");
    if (L->last + 1 >= L->n) {
        vekWarning("LIFO is full", "vekInsertLIFO");
        return false;
    }
    // p also indexes color, so callers must keep it within 0..n-1. The first push moves last from
    // -1 to 0 and fills node[0].
    L->node[++L->last] = p;
    L->color[p] = VEK_GRAY;
    return true;
}

int vekRemoveLIFO(vekLIFO *L) {
    requireArg(L, "Stack", "vekRemoveLIFO");
    if (L->last < 0) {
        vekWarning("LIFO is empty", "vekRemoveLIFO");
        return VEK_NIL;
    }
    const int p = L->node[L->last--];
    L->color[p] = VEK_BLACK;
    return p;
}

void vekResetLIFO(vekLIFO *L) {
    requireArg(L, "Stack", "vekResetLIFO");
    L->last = -1;
    // Old node entries can stay, since last = -1 puts them out of reach.
    if (L->n > 0) std::memset(L->color, VEK_WHITE, static_cast<std::size_t>(L->n));
}

} // extern "C"
