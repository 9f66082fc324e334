/*
 * Keeps a doubly linked list of strings that can grow and shrink at both ends. The list owns its
 * nodes, and each node owns a copy of the string it was given; removal passes that string on to
 * the caller. Inserting and unlinking keep head, tail and the count n in step, and the printing,
 * copying and array conversion rely on this as they walk the links until a null pointer.
 */
#include "vekSList.h"

#include <cstdio>
#include <cstdlib>

#include "core/detail/memory.hpp"
#include "core/detail/strings.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

constexpr const char *kNullList = "The String Linked List SL is NULL. Allocated it first";
constexpr const char *kNullElem = "The Element to be Inserted is NULL";

void requireList(const vekSList *SL, const char *function) {
    if (SL == nullptr) vekError("%s", function, kNullList);
}

// The links are left as the allocation gives them, and the insert functions set only the one that
// points into the list; the other must be null to mark the end.
vekSListNode *newNode(const char *elem, const char *function) {
    if (elem == nullptr) vekError("%s", function, kNullElem);
    vekSListNode *node = allocArray<vekSListNode>(1, function);
    node->elem = copyString(elem, function);
    return node;
}

// Unlinks `node` (the head or the tail of SL) and hands its string to the caller.
char *unlink(vekSList *SL, vekSListNode *node) {
    // A missing neighbour means that the node is at that end, so head or tail moves instead. For a
    // single node both else branches run and leave the list empty, with head and tail null.
    if (node->prev != nullptr) node->prev->next = node->next;
    else SL->head = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    else SL->tail = node->prev;
    SL->n--;
    char *elem = node->elem;
    // Only the node is freed; its string now belongs to whoever called the removal.
    std::free(node);
    return elem;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekSList *vekCreateSList(void) { return allocArray<vekSList>(1, "vekCreateSList"); }

void vekDestroySList(vekSList **SL) {
    if (SL == nullptr || *SL == nullptr) return;
    vekSListNode *node = (*SL)->head;
    while (node != nullptr) {
        // The link must be read before its node is freed.
        vekSListNode *next = node->next;
        std::free(node->elem);
        std::free(node);
        node = next;
    }
    std::free(*SL);
    *SL = nullptr;
}

void vekInsertSListIntoHead(vekSList *SL, const char *elem) {
    requireList(SL, "vekInsertSListIntoHead");
    vekSListNode *node = newNode(elem, "vekInsertSListIntoHead");
    node->next = SL->head;
    // In an empty list the new node becomes the tail as well, or removal and reversed printing
    // from that end would miss it.
    if (SL->head != nullptr) SL->head->prev = node;
    else SL->tail = node;
    SL->head = node;
    SL->n++;
}

void vekInsertSListIntoTail(vekSList *SL, const char *elem) {
    requireList(SL, "vekInsertSListIntoTail");
    vekSListNode *node = newNode(elem, "vekInsertSListIntoTail");
    node->prev = SL->tail;
    if (SL->tail != nullptr) SL->tail->next = node;
    else SL->head = node;
    SL->tail = node;
    SL->n++;
}

// An empty list gives nullptr; otherwise the caller must free the returned string.
char *vekRemoveSListHead(vekSList *SL) {
    requireList(SL, "vekRemoveSListHead");
    return SL->head != nullptr ? unlink(SL, SL->head) : nullptr;
}

char *vekRemoveSListTail(vekSList *SL) {
    requireList(SL, "vekRemoveSListTail");
    return SL->tail != nullptr ? unlink(SL, SL->tail) : nullptr;
}

void vekPrintSList(const vekSList *SL) {
    if (SL == nullptr) return;
    std::printf("Number of nodes: %lu\n", static_cast<unsigned long>(SL->n));
    std::printf("---\n");
    for (const vekSListNode *node = SL->head; node != nullptr; node = node->next) std::printf("%s\n", node->elem);
    std::printf("---\n");
}

void vekPrintReversedSList(const vekSList *SL) {
    if (SL == nullptr) return;
    std::printf("Number of nodes: %lu\n", static_cast<unsigned long>(SL->n));
    for (const vekSListNode *node = SL->tail; node != nullptr; node = node->prev) std::printf("%s\n", node->elem);
    std::printf("\n");
}

vekSList *vekCopySList(const vekSList *SL) {
    if (SL == nullptr) return nullptr;
    vekSList *copy = vekCreateSList();
    for (const vekSListNode *node = SL->head; node != nullptr; node = node->next) {
        // Appending at the tail keeps the order, and every insert duplicates its string, so the
        // two lists share no memory.
        vekInsertSListIntoTail(copy, node->elem);
    }
    return copy;
}

// SL must not be null here. The array is sized from SL->n while the loop follows the links, so the
// count has to match the nodes for the index to stay within the array. The list itself is left
// unchanged.
vekStrArray *vekSListToStrArray(const vekSList *SL) {
    vekStrArray *arr = vekCreateStrArray(SL->n);
    long i = 0;
    for (const vekSListNode *node = SL->head; node != nullptr; node = node->next, i++) {
        storeInElement(&arr->val[i], VEK_STR_ARRAY_ELEM_SIZE, node->elem, "vekSListToStrArray");
    }
    return arr;
}

} // extern "C"
