// Operations shared by the headerless singly linked lists (vekSet, vekAdjSet): any node type with a
// `next` pointer, each node allocated on its own with the library's allocators and freed with free().
#pragma once

#include <cstdlib>

#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "vekLabeledSet.h"
#include "vekSet.h"

namespace vek::detail {

// Lists built inside an operator, released on every path; release() hands them over.
using SetPtr = Owned<vekSet, vekDestroySet>;
using LabeledSetPtr = Owned<vekLabeledSet, vekDestroyLabeledSet>;

template <typename Node>
int countNodes(const Node *head) {
    int n = 0;
    for (const Node *p = head; p != nullptr; p = p->next) n++;
    return n;
}

template <typename Node>
void destroyNodes(Node **head) {
    if (head == nullptr) return;
    Node *p = *head;
    while (p != nullptr) {
        Node *next = p->next;
        std::free(p);
        p = next;
    }
    *head = nullptr;
}

// Points every node's `next` at its predecessor; *head ends on the former last node.
template <typename Node>
void reverseNodes(Node **head) {
    Node *prev = nullptr;
    Node *p = *head;
    while (p != nullptr) {
        Node *next = p->next;
        p->next = prev;
        prev = p;
        p = next;
    }
    *head = prev;
}

// Unlinks and frees the first node for which match(node) holds; false when there is none.
template <typename Node, typename Match>
bool removeFirstNode(Node **head, const Match &match) {
    for (Node **link = head; *link != nullptr; link = &(*link)->next) {
        if (match(**link)) {
            Node *p = *link;
            *link = p->next;
            std::free(p);
            return true;
        }
    }
    return false;
}

// A copy of the list in the same order; each node's payload is copied whole and relinked.
template <typename Node>
Node *copyNodesOrdered(const Node *head, const char *function) {
    Node *copy = nullptr;
    Node **tail = &copy;
    for (const Node *p = head; p != nullptr; p = p->next) {
        Node *q = allocArray<Node>(1, function);
        *q = *p;
        q->next = nullptr;
        *tail = q;
        tail = &q->next;
    }
    return copy;
}

} // namespace vek::detail
