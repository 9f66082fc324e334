/*
 * Implements a doubly linked list of ints that can grow and shrink at both ends in constant time,
 * with a record holding head, tail and node count. The insert and remove functions keep three
 * things in step: head and tail are both null when the list is empty, the outer links of the end
 * nodes are null, and n equals the number of nodes. The array conversions build on these rules.
 */
#include "vekList.h"

#include <cstdio>
#include <cstdlib>

#include "core/detail/memory.hpp"
#include "vekDialog.h"

using vek::detail::allocArray;

extern "C" {

vekList *vekCreateList(void) { return allocArray<vekList>(1, "vekCreateList"); }

void vekDestroyList(vekList **L) {
    if (L == nullptr || *L == nullptr) return;
    vekListNode *p = (*L)->head;
    while (p != nullptr) {
        // The link must be read before the node is freed.
        vekListNode *next = p->next;
        std::free(p);
        p = next;
    }
    std::free(*L);
    *L = nullptr;
}

bool vekIsEmptyList(const vekList *L) { return L->n == 0; }

void vekInsertListIntoHead(vekList *L, int elem) {
    if (L == nullptr) {
        vekError("The Integer Doubly Linked List L is NULL. Allocated it firstly", "vekInsertListIntoHead");
    }
    // Only elem and next are set below; prev stays null because allocArray returns zeroed memory.
    vekListNode *node = allocArray<vekListNode>(1, "vekInsertListIntoHead");
    node->elem = elem;
    node->next = L->head;
    // In an empty list the new node becomes the tail as well as the head.
    if (L->head == nullptr) {
        L->tail = node;
    } else {
        L->head->prev = node;
    }
    L->head = node;
    L->n++;
}

void vekInsertListIntoTail(vekList *L, int elem) {
    if (L == nullptr) {
        vekError("The Integer Linked List L is NULL. Allocated it firstly", "vekInsertListIntoTail");
    }
    vekListNode *node = allocArray<vekListNode>(1, "vekInsertListIntoTail");
    node->elem = elem;
    node->prev = L->tail;
    if (L->tail == nullptr) {
        L->head = node;
    } else {
        L->tail->next = node;
    }
    L->tail = node;
    L->n++;
}

// Returns VEK_NIL for an empty list, which a stored element of that value would look like too.
int vekRemoveListHead(vekList *L) {
    if (L == nullptr) {
        vekError("The Doubly Linked List L is NULL. Allocated it firstly", "vekRemoveListHead");
    }
    vekListNode *node = L->head;
    if (node == nullptr) return VEK_NIL;
    L->head = node->next;
    // Taking the last node must clear tail too, or it would point at freed memory.
    if (L->head == nullptr) {
        L->tail = nullptr;
    } else {
        L->head->prev = nullptr;
    }
    L->n--;
    const int elem = node->elem;
    std::free(node);
    return elem;
}

int vekRemoveListTail(vekList *L) {
    if (L == nullptr) {
        vekError("The Integer Doubly Linked List L is NULL. Allocated it firstly", "vekRemoveListTail");
    }
    vekListNode *node = L->tail;
    if (node == nullptr) return VEK_NIL;
    L->tail = node->prev;
    // Mirror case of vekRemoveListHead: without a previous node, head has to be cleared.
    if (L->tail == nullptr) {
        L->head = nullptr;
    } else {
        L->tail->next = nullptr;
    }
    L->n--;
    const int elem = node->elem;
    std::free(node);
    return elem;
}

void vekPrintList(const vekList *L) {
    if (L == nullptr) return;
    std::printf("Number of nodes: %d\n", L->n);
    for (const vekListNode *p = L->head; p != nullptr; p = p->next) std::printf("%d ", p->elem);
    std::printf("\n");
}

void vekPrintReversedList(const vekList *L) {
    if (L == nullptr) return;
    std::printf("Number of nodes: %d\n", L->n);
    for (const vekListNode *p = L->tail; p != nullptr; p = p->prev) std::printf("%d\n", p->elem);
    std::printf("\n");
}

vekIntArray *vekListToIntArray(const vekList *L) {
    // The array is sized from n, so the copy below fits only while n matches the links.
    vekIntArray *array = vekCreateIntArray(L->n);
    long i = 0;
    for (const vekListNode *p = L->head; p != nullptr; p = p->next) array->val[i++] = p->elem;
    return array;
}

vekList *vekIntArrayToList(const vekIntArray *array) {
    vekList *L = vekCreateList();
    // Appending at the tail keeps the array's order.
    for (long i = 0; i < array->n; i++) vekInsertListIntoTail(L, array->val[i]);
    return L;
}

} // extern "C"
