/*
 * Keeps a set of graph neighbours as a singly linked list of (node, arc weight) entries, with the
 * caller's head pointer standing for the whole set. Inserting and removing both work at the head,
 * so the set behaves as a stack, and a null head is the empty set. The matrix conversions turn the
 * list into two-column rows and back in the same order.
 */
#include "vekAdjSet.h"

#include <cstdlib>

#include "core/detail/checks.hpp"
#include "core/detail/convert.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "vekDialog.h"

using namespace vek::detail;

extern "C" {

// No search is made for an existing entry, so inserting a node twice leaves two entries for it.
void vekInsertAdjSet(vekAdjSet **S, int node, float arcw) {
    requireArg(S, "Adjacency Set Reference", "vekInsertAdjSet");
    vekAdjSet *p = allocArray<vekAdjSet>(1, "vekInsertAdjSet");
    p->node = node;
    p->arcw = arcw;
    p->next = *S;
    *S = p;
}

// On an empty set it returns VEK_NIL and leaves *arcw unwritten, so test the result before using
// the weight.
int vekRemoveAdjSet(vekAdjSet **S, float *arcw) {
    requireArg(S, "Adjacency Set Reference", "vekRemoveAdjSet");
    requireArg(arcw, "Arc weight", "vekRemoveAdjSet");
    vekAdjSet *p = *S;
    if (p == nullptr) return VEK_NIL;
    const int node = p->node;
    *arcw = p->arcw;
    *S = p->next;
    std::free(p);
    return node;
}

void vekRemoveAdjSetNode(vekAdjSet **S, int node) {
    requireArg(S, "Adjacency Set Reference", "vekRemoveAdjSetNode");
    if (S == nullptr) return;
    removeFirstNode(S, [node](const vekAdjSet &entry) { return entry.node == node; });
}

void vekDestroyAdjSet(vekAdjSet **S) { destroyNodes(S); }

vekAdjSet *vekAdjSetCopyOrdered(const vekAdjSet *S) { return copyNodesOrdered(S, "vekAdjSetCopyOrdered"); }

int vekAdjSetSize(const vekAdjSet *S) { return countNodes(S); }

bool vekAdjSetHasElement(const vekAdjSet *S, int node) {
    for (const vekAdjSet *p = S; p != nullptr; p = p->next) {
        if (p->node == node) return true;
    }
    return false;
}

void vekReverseAdjSet(vekAdjSet **S) {
    requireArg(S, "Adjacency Set Reference", "vekReverseAdjSet");
    reverseNodes(S);
}

vekMatrix *vekAdjSetToMatrix(const vekAdjSet *S) {
    vekMatrix *M = vekCreateMatrix(2, vekAdjSetSize(S));
    long r = 0;
    for (const vekAdjSet *p = S; p != nullptr; p = p->next, r++) {
        M->val[M->tbrow[r]] = static_cast<float>(p->node);
        M->val[M->tbrow[r] + 1] = p->arcw;
    }
    return M;
}

vekAdjSet *vekMatrixToAdjSet(const vekMatrix *M) {
    // Rows hold (node, weight): a narrower matrix has no weight to take.
    if (M->ncols < 2) vekError("Matrix of %d columns has no (node, weight) rows", "vekMatrixToAdjSet", M->ncols);
    vekAdjSet *S = nullptr;
    // Rows are taken last to first because each insertion goes to the head: inserting rows 2, 1, 0
    // leaves a list that reads 0, 1, 2.
    for (int r = M->nrows - 1; r >= 0; r--) {
        const float *row = M->val + M->tbrow[r];
        vekInsertAdjSet(&S, convertValue<int>(row[0]), row[1]);
    }
    return S;
}

} // extern "C"
