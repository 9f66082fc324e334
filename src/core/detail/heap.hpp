// Binary-heap internals shared by the float and the double heap (their records differ only in the
// type of `value`), inline for the graph and classifier engines that run a heap in their inner loop.
#pragma once

#include <memory>
#include <type_traits>

#include "core/detail/owned.hpp"
#include "vekDialog.h"
#include "vekHeap.h"

namespace vek::detail {

// Report texts and names of each heap type.
template <typename Heap>
struct HeapNames;

template <>
struct HeapNames<vekFHeap> {
    static constexpr const char *create = "vekCreateFHeap";
    static constexpr const char *insert = "vekInsertFHeap";
    static constexpr const char *remove = "vekRemoveFHeap";
    static constexpr const char *removeElem = "vekRemoveFHeapElem";
    static constexpr const char *full = "FHeap is full";
    static constexpr const char *empty = "FHeap is empty";
};

template <>
struct HeapNames<vekDHeap> {
    static constexpr const char *create = "vekCreateDHeap";
    static constexpr const char *insert = "vekInsertDHeap";
    static constexpr const char *remove = "vekRemoveDHeap";
    static constexpr const char *removeElem = "vekRemoveDHeapElem";
    static constexpr const char *full = "DHeap is full";
    static constexpr const char *empty = "DHeap is empty";
};

// "a beats b": strictly better value in the removal direction.
struct BeatsMin {
    template <typename T>
    bool operator()(T a, T b) const { return a < b; }
};
struct BeatsMax {
    template <typename T>
    bool operator()(T a, T b) const { return a > b; }
};

// Where the sifts read the value of the element in a slot. The public heap reads the caller's
// array through the slot's element; a queue that moves elements constantly keeps a copy of each
// slot's value beside the slots (SlotKeys), so that a sift reads a few values close together
// instead of one scattered value per level. Both compare the same values, so the elements move
// exactly alike.
template <typename Heap>
using HeapValue = std::remove_pointer_t<decltype(Heap::value)>;

template <typename Heap>
struct ArrayKeys {
    HeapValue<Heap> of(const Heap *H, int slot) const { return H->value[H->node[slot]]; }
    void set(int, HeapValue<Heap>) const {}
    void copy(int, int) const {}
};

template <typename Heap>
struct SlotKeys {
    HeapValue<Heap> *key; // one per slot
    HeapValue<Heap> of(const Heap *, int slot) const { return key[slot]; }
    void set(int slot, HeapValue<Heap> v) const { key[slot] = v; }
    void copy(int to, int from) const { key[to] = key[from]; }
};

// Both moves carry the moving element in a hole instead of swapping at every level; the slots and
// positions they leave are those of the swap-by-swap description.
template <typename Heap, typename Beats, typename Keys>
inline void heapGoUpBy(Heap *H, int i, Beats beats, const Keys &keys) {
    int *node = H->node;
    int *pos = H->pos;
    const int x = node[i];
    const auto vx = keys.of(H, i);
    while (i > 0) {
        const int parent = (i - 1) / 2;
        const int y = node[parent];
        if (!beats(vx, keys.of(H, parent))) break;
        node[i] = y;
        pos[y] = i;
        keys.copy(i, parent);
        i = parent;
    }
    node[i] = x;
    pos[x] = i;
    keys.set(i, vx);
}

template <typename Heap, typename Beats, typename Keys>
inline void heapGoDownBy(Heap *H, int i, Beats beats, const Keys &keys) {
    const int last = H->last;
    if (2 * i + 1 > last) return;
    int *node = H->node;
    int *pos = H->pos;
    const int x = node[i];
    const auto vx = keys.of(H, i);
    for (;;) {
        const int l = 2 * i + 1;
        if (l > last) break;
        // The best of the element and its children; on a tie the left child, and a child equal to
        // the element stays below it.
        int c = i;
        auto vc = vx;
        const auto vl = keys.of(H, l);
        if (beats(vl, vc)) {
            c = l;
            vc = vl;
        }
        if (l + 1 <= last && beats(keys.of(H, l + 1), vc)) c = l + 1;
        if (c == i) break;
        node[i] = node[c];
        pos[node[i]] = i;
        keys.copy(i, c);
        i = c;
    }
    node[i] = x;
    pos[x] = i;
    keys.set(i, vx);
}

template <typename Heap, typename Keys = ArrayKeys<Heap>>
inline void heapGoUp(Heap *H, int i, const Keys &keys = Keys{}) {
    if (H->removal_policy == VEK_REMOVE_MIN) {
        heapGoUpBy(H, i, BeatsMin{}, keys);
    } else {
        heapGoUpBy(H, i, BeatsMax{}, keys);
    }
}

template <typename Heap, typename Keys = ArrayKeys<Heap>>
inline void heapGoDown(Heap *H, int i, const Keys &keys = Keys{}) {
    if (H->removal_policy == VEK_REMOVE_MIN) {
        heapGoDownBy(H, i, BeatsMin{}, keys);
    } else {
        heapGoDownBy(H, i, BeatsMax{}, keys);
    }
}

template <typename Heap, typename Keys = ArrayKeys<Heap>>
inline bool heapInsert(Heap *H, int p, const Keys &keys = Keys{}) {
    if (H->last + 1 >= H->n) {
        vekWarning("%s", HeapNames<Heap>::insert, HeapNames<Heap>::full);
        return false;
    }
    H->last++;
    H->node[H->last] = p;
    H->color[p] = VEK_GRAY;
    H->pos[p] = H->last;
    keys.set(H->last, H->value[p]);
    heapGoUp(H, H->last, keys);
    return true;
}

// Removal of the root of a non-empty heap.
template <typename Heap, typename Keys = ArrayKeys<Heap>>
inline int heapPopRoot(Heap *H, const Keys &keys = Keys{}) {
    const int p = H->node[0];
    const int moved = H->node[H->last];
    H->node[0] = moved;
    H->pos[moved] = 0;
    keys.copy(0, H->last);
    H->node[H->last] = VEK_NIL;
    H->last--;
    heapGoDown(H, 0, keys);
    H->pos[p] = VEK_NIL;
    H->color[p] = VEK_BLACK;
    return p;
}

template <typename Heap>
inline int heapRemove(Heap *H) {
    if (H->last < 0) {
        vekWarning("%s", HeapNames<Heap>::remove, HeapNames<Heap>::empty);
        return VEK_NIL;
    }
    return heapPopRoot(H);
}

// Takes p out by carrying it to the root whatever its value, then removing the root. This is where
// giving p the most extreme value of the removal direction would bring it, without writing into the
// caller's array and without the failure of that trick: another element holding the same extreme
// value (or a NaN ancestor) would stop p on its way up and leave in its place.
template <typename Heap, typename Keys = ArrayKeys<Heap>>
inline void heapRemoveElem(Heap *H, int p, const Keys &keys = Keys{}) {
    if (p < 0 || p >= H->n || H->pos[p] == VEK_NIL) {
        vekError("Element is not in the Heap", HeapNames<Heap>::removeElem);
    }
    int *node = H->node;
    int *pos = H->pos;
    int i = pos[p];
    while (i > 0) {
        const int parent = (i - 1) / 2;
        node[i] = node[parent];
        pos[node[i]] = i;
        keys.copy(i, parent);
        i = parent;
    }
    node[0] = p;
    pos[p] = 0;
    heapPopRoot(H, keys);
    H->color[p] = VEK_WHITE;
}

// Heaps released when their owner goes out of scope.
using FHeapPtr = Owned<vekFHeap, vekDestroyFHeap>;
using DHeapPtr = Owned<vekDHeap, vekDestroyDHeap>;

} // namespace vek::detail
