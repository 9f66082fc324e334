/*
 * Manages a doubly linked list of untyped argument values, each node owning a data buffer and its
 * size. Nodes are made on their own, and clearing the list destroys each one before the list
 * itself can be freed.
 */
#include "vekArgumentList.h"

#include <cstdlib>
#include <cstring>

#include "core/detail/memory.hpp"

using vek::detail::allocArray;

extern "C" {

vekArgumentList *vekCreateArgumentList(void) {
    vekArgumentList *list = allocArray<vekArgumentList>(1, "vekCreateArgumentList");
    list->current = -1;
    return list;
}

vekArgumentNode *vekCreateArgumentNode(const void *value, size_t size) {
    vekArgumentNode *node = vekCreateRawArgumentNode(size);
    // With size 0 nothing is copied, so value is not read and may be null.
    if (size > 0) std::memcpy(node->data, value, size);
    return node;
}

vekArgumentNode *vekCreateRawArgumentNode(size_t size) {
    vekArgumentNode *node = allocArray<vekArgumentNode>(1, "vekCreateArgumentNode");
    node->data = allocArray<unsigned char>(size, "vekCreateArgumentNode");
    node->size = size;
    return node;
}

// Frees the node without unlinking it, so its neighbours must no longer be followed through it. A
// freeFunction replaces std::free for the data only; the node itself is freed here either way.
void vekDestroyNodeArgumentList(vekArgumentNode **node) {
    if (node == nullptr || *node == nullptr) return;
    vekArgumentNode *nd = *node;
    if (nd->freeFunction != nullptr) {
        nd->freeFunction(nd->data);
    } else {
        std::free(nd->data);
    }
    std::free(nd);
}

void vekClearArgumentList(vekArgumentList *list) {
    if (list == nullptr) return;
    if (list->head != nullptr) {
        // A list closed into a ring would otherwise be walked forever.
        if (list->tail != nullptr) list->tail->next = nullptr;
        list->head->prev = nullptr;
    }
    while (list->head != nullptr) {
        vekArgumentNode *node = list->head;
        // The head moves on before the node is destroyed, since next cannot be read afterwards.
        list->head = node->next;
        vekDestroyNodeArgumentList(&node);
        list->n--;
    }
    list->tail = nullptr;
    list->n = 0;
}

void vekDestroyArgumentList(vekArgumentList **list) {
    if (list == nullptr || *list == nullptr) return;
    vekClearArgumentList(*list);
    std::free(*list);
}

} // extern "C"
