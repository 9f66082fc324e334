/*
 * Implements a set of ints as a singly linked list whose caller-held head pointer is null when the
 * set is empty. Insertion is at the head, so a loop that walks one list and pushes into another
 * reverses the order. Uniqueness is checked on one path, vekUnionSetElem; plain insertion and
 * concatenation let duplicates in.
 */
#include "vekSet.h"

#include <cstdio>
#include <cstdlib>

#include "core/detail/checks.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"

using namespace vek::detail;

extern "C" {

void vekInsertSet(vekSet **S, int elem) {
    requireArg(S, "Set Reference", "vekInsertSet");
    vekSet *p = allocArray<vekSet>(1, "vekInsertSet");
    p->elem = elem;
    p->next = *S;
    *S = p;
}

int vekRemoveSet(vekSet **S) {
    requireArg(S, "Set Reference", "vekRemoveSet");
    vekSet *p = *S;
    // An empty set yields VEK_NIL and stays empty, which is why vekInvertSet tests the head
    // instead of the returned value.
    if (p == nullptr) return VEK_NIL;
    const int elem = p->elem;
    *S = p->next;
    std::free(p);
    return elem;
}

void vekRemoveSetElem(vekSet **S, int elem) {
    if (S == nullptr) return;
    removeFirstNode(S, [elem](const vekSet &node) { return node.elem == elem; });
}

void vekDestroySet(vekSet **S) { destroyNodes(S); }

vekSet *vekSetCopyOrdered(const vekSet *S) { return copyNodesOrdered(S, "vekSetCopyOrdered"); }

// Pushing at the head reverses the copy: 1, 2, 3 comes back as 3, 2, 1.
vekSet *vekSetCopy(const vekSet *S) { return vekSetUnion(S, nullptr); }

vekSet *vekSetConcat(const vekSet *S1, const vekSet *S2) {
    vekSet *result = nullptr;
    for (const vekSet *p = S1; p != nullptr; p = p->next) vekInsertSet(&result, p->elem);
    for (const vekSet *p = S2; p != nullptr; p = p->next) vekInsertSet(&result, p->elem);
    return result;
}

bool vekUnionSetElem(vekSet **S, int elem) {
    requireArg(S, "Set Reference", "vekUnionSetElem");
    if (vekSetHasElement(*S, elem)) return false;
    vekInsertSet(S, elem);
    return true;
}

// Elements of S1 enter unchecked, so its own repeats survive, while each element of S2 is first
// looked up in the whole result. {1, 2} and {2, 3} give 3, 2, 1 from the head.
vekSet *vekSetUnion(const vekSet *S1, const vekSet *S2) {
    vekSet *result = nullptr;
    for (const vekSet *p = S1; p != nullptr; p = p->next) vekInsertSet(&result, p->elem);
    for (const vekSet *p = S2; p != nullptr; p = p->next) vekUnionSetElem(&result, p->elem);
    return result;
}

void vekInvertSet(vekSet **S) {
    requireArg(S, "Set Reference", "vekInvertSet");
    // Each element moves to a newly allocated node, so pointers to the old nodes dangle
    // afterwards.
    vekSet *inverted = nullptr;
    while (*S != nullptr) vekInsertSet(&inverted, vekRemoveSet(S));
    *S = inverted;
}

void vekReverseSet(vekSet **S) {
    requireArg(S, "Set Reference", "vekReverseSet");
    reverseNodes(S);
}

bool vekSetHasElement(const vekSet *S, int elem) {
    for (const vekSet *p = S; p != nullptr; p = p->next) {
        if (p->elem == elem) return true;
    }
    return false;
}

int vekSetSize(const vekSet *S) { return countNodes(S); }

vekIntArray *vekSetToArray(const vekSet *S) {
    vekIntArray *array = vekCreateIntArray(vekSetSize(S));
    long i = 0;
    for (const vekSet *p = S; p != nullptr; p = p->next) array->val[i++] = p->elem;
    return array;
}

vekSet *vekIntArrayToSet(const vekIntArray *array) {
    vekSet *S = nullptr;
    // Going backwards undoes the head insertion, leaving val[0] at the head; an empty array gives
    // a null set.
    for (long i = array->n - 1; i >= 0; i--) vekInsertSet(&S, array->val[i]);
    return S;
}

void vekPrintSet(const vekSet *S) {
    for (const vekSet *p = S; p != nullptr; p = p->next) std::printf("elem %d \n", p->elem);
}

} // extern "C"
