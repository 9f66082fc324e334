/*
 * Builds max-trees and min-trees, frees them, and answers queries that climb from a node towards
 * the root. Both constructors run buildTree, which leaves the tree's node table and an index image
 * of the input's domain. The level queries follow parent links until a threshold is exceeded and
 * write the level found into the caller's array. They take node sizes as they stand, and
 * vekCumSize is what turns own counts into subtree totals. The last two functions need no tree:
 * they follow links stored as voxel indices in images.
 */
#include "vekCompTree.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/comptree.hpp"
#include "forest/detail/engine.hpp"
#include "image/detail/checks.hpp"
#include "vekDialog.h"

namespace vek::detail::forest {
namespace {

template <bool kMax>
vekCompTree *buildTree(const vekImage *img, const char *function) {
    requireImage(img, function);
    const Relation A = Relation::orDefault(nullptr, img->zsize, 1.0f, 1.0f);
    CompTreePtr tree(allocArray<vekCompTree>(1, function));
    tree->index = newImageLike(img);
    if (vekIsColorImage(img)) vekCopyCbCr(img, tree->index);
    const Neighborhood nb = neighborhoodOf(A.get(), img, function);
    buildTreeOver<kMax>(tree.get(), img->val, img->n, nb, function);
    return tree.release();
}

// A parent outside 0..nnodes-1 also counts as the top, so the climbs below stop before using it as
// an index.
bool isTreeRoot(const vekCompTree *ctree, int i) {
    const int up = ctree->node[i].parent;
    return i == ctree->root || up < 0 || up >= ctree->nnodes;
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

vekCompTree *vekCreateMaxTree(const vekImage *img) { return buildTree<true>(img, "vekCreateMaxTree"); }

vekCompTree *vekCreateMinTree(const vekImage *img) { return buildTree<false>(img, "vekCreateMinTree"); }

void vekDestroyCompTree(vekCompTree **ctree) {
    if (ctree == nullptr || *ctree == nullptr) return;
    vekCompTree *t = *ctree;
    if (t->node != nullptr) {
        // The children arrays are reached through the node table, so they go before it.
        for (int l = 0; l < t->nnodes; l++) std::free(t->node[l].children);
        std::free(t->node);
    }
    vekDestroyImage(&t->index);
    std::free(t);
    *ctree = nullptr;
}

// Adds subtree sizes in place, so a second call on the same nodes counts descendants again. A node
// of size 1 with two leaves of sizes 2 and 3 ends at 6.
void vekCumSize(vekCompTree *ctree, int i) {
    constexpr const char *fn = "vekCumSize";
    requireArg(ctree, "Component Tree", fn);
    checkElement(i, ctree->nnodes, fn);
    // Depth-first with an explicit stack (a tree has up to one level per grey level): each child's
    // subtree is completed, then added to its parent, children in order.
    vekCompTreeNode *node = ctree->node;
    // The two stacks move in step: next holds the position of the child to take when its node
    // comes back to the top.
    IntStack nodes(fn), next(fn);
    nodes.push(i);
    next.push(0);
    while (!nodes.empty()) {
        const int u = nodes.pop();
        const int k = next.pop();
        if (k < node[u].nchildren) {
            nodes.push(u);
            next.push(k + 1);
            nodes.push(node[u].children[k]);
            next.push(0);
        } else if (!nodes.empty()) {
            // u was the latest child taken of the node now on top
            node[nodes.data()[nodes.size() - 1]].size += node[u].size;
        }
    }
}

// The test is strict: with sizes 3, 8, 20 up the path and thres 8, the climb passes the 8 and
// stops at the 20. Entries below the stopping node receive its level; its own entry is left alone.
int vekAreaLevel(vekCompTree *ctree, int *level, int i, int thres) {
    requireArg(ctree, "Component Tree", "vekAreaLevel");
    requireArg(level, "Level Array", "vekAreaLevel");
    checkElement(i, ctree->nnodes, "vekAreaLevel");
    const vekCompTreeNode *node = ctree->node;
    int a = i;
    while (!(thres < node[a].size) && !isTreeRoot(ctree, a)) a = node[a].parent;
    const int L = node[a].level;
    for (int x = i; x != a; x = node[x].parent) level[x] = L;
    return L;
}

// Each step adds the height above the parent times the node's size to the given volume. With
// levels 10, 7, 0, sizes 4, 9 and thres 20, 12 is too little, 12 + 63 = 75 stops at level 7. The
// root adds nothing and always ends the climb.
int vekVolumeLevel(vekCompTree *ctree, int *level, int i, int thres, int volume) {
    requireArg(ctree, "Component Tree", "vekVolumeLevel");
    requireArg(level, "Level Array", "vekVolumeLevel");
    checkElement(i, ctree->nnodes, "vekVolumeLevel");
    const vekCompTreeNode *node = ctree->node;
    // |level difference| x size overflows an int on large 16-bit images.
    std::int64_t vol = volume;
    int a = i;
    for (;;) {
        const bool root = isTreeRoot(ctree, a);
        if (!root) {
            const std::int64_t diff = std::int64_t{node[a].level} - node[node[a].parent].level;
            vol += (diff < 0 ? -diff : diff) * node[a].size;
        }
        if (thres < vol || root) break;
        a = node[a].parent;
    }
    const int L = node[a].level;
    for (int x = i; x != a; x = node[x].parent) level[x] = L;
    return L;
}

int vekRepresentative(vekImage *parent, int p) {
    requireImage(parent, "vekRepresentative", "Parent Image");
    checkElement(p, parent->n, "vekRepresentative");
    return zoneRoot(parent->val, p);
}

// Alternates a link from cmap with a climb to the representative in parent, until a representative
// has no link. If r itself has none, the result is VEK_NIL. The links must not form a cycle.
int vekAncestor(vekImage *cmap, vekImage *parent, int r) {
    requireImage(cmap, "vekAncestor", "Component Map");
    requireImage(parent, "vekAncestor", "Parent Image");
    vekVerifyImageDomains(cmap, parent, "vekAncestor");
    checkElement(r, cmap->n, "vekAncestor");
    int result = VEK_NIL;
    for (int a = cmap->val[r]; a != VEK_NIL; a = cmap->val[result]) result = vekRepresentative(parent, a);
    return result;
}

} // extern "C"
