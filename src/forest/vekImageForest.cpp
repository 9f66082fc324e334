/*
 * Builds, resets and frees an image forest, a set of per-voxel maps (path value, label, root,
 * predecessor, marker) sharing one queue, and edits finished forests. The worst path value under
 * the queue's removal policy is the common mark for removed and unreached voxels, and the walks
 * that remove voxels also use it as their visited flag. Removal resets path value and predecessor
 * only, so labels, roots and markers of removed voxels are stale. Three of the removal functions
 * return the frontier, the voxels still holding a path value beside the gap. The remaining
 * functions rewrite labels, roots and markers or follow predecessor links, and leave path values
 * alone.
 */
#include "vekImageForest.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "forest/detail/checks.hpp"
#include "forest/detail/ordered.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDialog.h"
#include "vekFIFO.h"
#include "vekSeeds.h"

namespace vek::detail::forest {
namespace {

// The value of removed and unreached voxels under the queue's removal policy.
int worstValue(const vekGQueue *Q) { return Q->removal_policy == VEK_REMOVE_MAX ? INT_MIN : INT_MAX; }

using FifoPtr = Owned<vekFIFO, vekDestroyFIFO>;

// Empties a FIFO for the next walk without whitening it: the walks here never read its colours,
// or read them across walks on purpose.
void restartFIFO(vekFIFO *F) { F->first = F->last = 0; }

// Removes, for each entry, the voxels reached from its root by `spread`, then collects the frontier.
template <typename Spread>
vekSet *removeFromRoots(vekImageForest *fst, const vekSet *entries, const char *function, Spread spread) {
    requireImageForest(fst, function);
    const int n = fst->img->n;
    checkElements(entries, n, function);
    if (entries == nullptr) return nullptr;
    int *pathval = fst->pathval->val;
    int *pred = fst->pred->val;
    const int *root = fst->root->val;
    const int W = worstValue(fst->Q);
    const Neighborhood nb = neighborhoodOf(fst->A, fst->img, function);

    IntStack stack(function), removed(function);
    for (const vekSet *e = entries; e != nullptr; e = e->next) {
        const int r = root[e->elem];
        // Entries may be any voxels of a tree, and several may share one. The root map is not
        // cleared by removal, so a second entry of a removed tree still finds the same root, now
        // at W, and is skipped. So is an unreached voxel, which is its own root.
        if (pathval[r] == W) continue;
        pathval[r] = W;
        pred[r] = VEK_NIL;
        stack.push(r);
        while (!stack.empty()) {
            const int u = stack.pop();
            removed.push(u);
            nb.forEach(u, [&](int v) {
                // W is written at the push, not at the pop, so a voxel reachable from several
                // neighbours enters the stack once. Clearing the predecessor of v does not hide
                // the children of v, because their links are stored in their own entries.
                if (pathval[v] != W && spread(r, u, v)) {
                    stack.push(v);
                    pathval[v] = W;
                    pred[v] = VEK_NIL;
                }
            });
        }
    }
    // Every entry led to a root that was already at W.
    if (removed.empty()) return nullptr;

    // The most recently removed voxel first; each bordering voxel once.
    Marks inFrontier(n, function);
    vekSet *frontier = nullptr;
    // The frontier waits until all entries are done: a voxel beside the first removed tree may
    // itself belong to a tree removed later, and must not be listed.
    while (!removed.empty()) {
        const int u = removed.pop();
        nb.forEach(u, [&](int v) {
            if (pathval[v] != W && !inFrontier.test(v)) {
                vekInsertSet(&frontier, v);
                inFrontier.set(v);
            }
        });
    }
    return frontier;
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

// The forest keeps the pointers to img and A without taking ownership, so both must outlive it;
// vekDestroyImageForest leaves them alone.
vekImageForest *vekCreateImageForest(vekImage *img, vekAdjRel *A) {
    constexpr const char *fn = "vekCreateImageForest";
    requireImage(img, fn);
    requireAdjRel(A, fn);
    auto *fst = allocArray<vekImageForest>(1, fn);
    vekImage **maps[] = {&fst->pathval, &fst->label, &fst->root, &fst->pred, &fst->marker};
    // The maps come before the queue, which is created on the path value buffer.
    for (vekImage **m : maps) *m = newImageLike(img);
    fst->processed = vekCreateBMap(img->n);
    // At least 65536 buckets, more when the arc weights reach beyond them; arc weights too wide for
    // buckets are ordered without them once the queue runs (and 65536 buckets keep the colours).
    const int wanted = bucketsAbove(vekMaximumValue(img), 1);
    // With 300 buckets wanted the queue gets 65536; a larger number is used as it is while it does
    // not exceed kMaxBuckets.
    const int nbuckets = wanted > kMaxBuckets ? 65536 : std::max(65536, wanted);
    fst->Q = vekCreateGQueue(nbuckets, img->n, fst->pathval->val);
    fst->img = img;
    fst->A = A;
    vekResetImageForest(fst);
    return fst;
}

// Brings the maps back to the state before any run. The start value depends on the queue's removal
// policy, so after a change of policy the old path values no longer mark unreached voxels until
// the maps are reset.
void vekResetImageForest(vekImageForest *fst) {
    requireImageForest(fst, "vekResetImageForest");
    vekResetGQueue(fst->Q);
    const int W = worstValue(fst->Q);
    const int n = fst->pathval->n;
    int *pathval = fst->pathval->val, *label = fst->label->val, *marker = fst->marker->val;
    int *pred = fst->pred->val, *root = fst->root->val;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        pathval[p] = W;
        label[p] = 0;
        marker[p] = 0;
        pred[p] = VEK_NIL;
        // Each voxel starts as its own root, so looking up the root of an unreached voxel gives a
        // valid index.
        root[p] = p;
    }
}

void vekDestroyImageForest(vekImageForest **fst) {
    if (fst == nullptr || *fst == nullptr) return;
    vekImageForest *f = *fst;
    vekDestroyBMap(&f->processed);
    vekDestroyImage(&f->pathval);
    vekDestroyImage(&f->label);
    vekDestroyImage(&f->root);
    vekDestroyImage(&f->pred);
    vekDestroyImage(&f->marker);
    vekDestroyGQueue(&f->Q);
    std::free(f);
    *fst = nullptr;
}

vekSet *vekTreeRemoval(vekImageForest *fst, vekSet *trees_for_removal) {
    // Checked here as well as in removeFromRoots, because the predecessor map is read before that
    // call.
    requireImageForest(fst, "vekTreeRemoval");
    // Only predecessor links are followed, so exactly the tree of each root goes.
    const int *pred = fst->pred->val;
    return removeFromRoots(fst, trees_for_removal, "vekTreeRemoval",
                           [pred](int, int u, int v) { return pred[v] == u; });
}

// Starts at the root of each entry and spreads over adjacent voxels with the marker of that root,
// across tree borders. Neighbouring trees with the same marker go together, while a region with
// that marker that is not connected to the root stays.
vekSet *vekMarkerRemoval(vekImageForest *fst, vekSet *removal_markers) {
    requireImageForest(fst, "vekMarkerRemoval");
    const int *marker = fst->marker->val;
    return removeFromRoots(fst, removal_markers, "vekMarkerRemoval",
                           [marker](int r, int, int v) { return marker[v] == marker[r]; });
}

// Only seeds labelled -1 remove anything. The walk starts at the seed itself, not at its root, and
// takes the connected region of equal label, however many trees it holds.
vekSet *vekCompRemoval(vekImageForest *fst, vekLabeledSet *seeds) {
    constexpr const char *fn = "vekCompRemoval";
    requireImageForest(fst, fn);
    const int n = fst->img->n;
    checkElements(seeds, n, fn);
    if (seeds == nullptr) return nullptr;
    int *pathval = fst->pathval->val, *pred = fst->pred->val;
    const int *label = fst->label->val;
    const int W = worstValue(fst->Q);
    const Neighborhood nb = neighborhoodOf(fst->A, fst->img, fn);
    FifoPtr F(vekCreateFIFO(n)), G(vekCreateFIFO(n));

    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int p = s->elem;
        if (s->label != -1 || pathval[p] == W) continue;
        // G keeps one start per removed region for the frontier walk below. A second seed in the
        // same region finds W and adds none.
        vekInsertFIFO(G.get(), p);
        pathval[p] = W;
        pred[p] = VEK_NIL;
        vekInsertFIFO(F.get(), p);
        while (!vekEmptyFIFO(F.get())) {
            const int u = vekRemoveFIFO(F.get());
            nb.forEach(u, [&](int v) {
                if (pathval[v] != W && label[v] == label[u]) {
                    pathval[v] = W;
                    pred[v] = VEK_NIL;
                    vekInsertFIFO(F.get(), v);
                }
            });
        }
        restartFIFO(F.get());
    }

    // Spread over every voxel at W connected to the removal seeds; their non-removed neighbours are
    // the frontier, each once.
    Marks inFrontier(n, fn);
    vekSet *frontier = nullptr;
    while (!vekEmptyFIFO(G.get())) {
        const int u = vekRemoveFIFO(G.get());
        nb.forEach(u, [&](int v) {
            if (pathval[v] == W) {
                // G is never restarted, so its colours let each voxel in once. The path value
                // cannot serve as the visited flag here, since every voxel of this walk is already
                // at W.
                if (G->color[v] == VEK_WHITE) vekInsertFIFO(G.get(), v);
            } else if (!inFrontier.test(v)) {
                vekInsertSet(&frontier, v);
                inFrontier.set(v);
            }
        });
    }
    return frontier;
}

// Compares each seed with the label already at its voxel and removes only where they conflict. On
// a voxel labelled 2, a seed labelled 0 or 1 removes the region, while one labelled 2 or -1
// changes nothing.
void vekCompRemovalWithoutFrontier(vekImageForest *fst, vekLabeledSet *seeds) {
    constexpr const char *fn = "vekCompRemovalWithoutFrontier";
    requireImageForest(fst, fn);
    const int n = fst->img->n;
    checkElements(seeds, n, fn);
    if (seeds == nullptr) return;
    int *pathval = fst->pathval->val, *pred = fst->pred->val;
    const int *label = fst->label->val, *root = fst->root->val;
    const int W = worstValue(fst->Q);
    const Neighborhood nb = neighborhoodOf(fst->A, fst->img, fn);
    FifoPtr F(vekCreateFIFO(n));
    // Used for every removed voxel, not just roots. Marking before queueing lets a voxel into F at
    // most once, so its n places suffice.
    auto removeRoot = [&](int r) {
        pathval[r] = W;
        pred[r] = VEK_NIL;
        vekInsertFIFO(F.get(), r);
    };

    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int p = s->elem, l = s->label, b = label[p];
        // Removed by an earlier seed or never reached: the label read above is stale or unset and
        // must not decide anything.
        if (pathval[p] == W) continue;
        if (b > 0 && l >= 0 && l != b) {
            // A seed of another class inside an object: the object's connected region goes.
            removeRoot(root[p]);
            while (!vekEmptyFIFO(F.get())) {
                const int u = vekRemoveFIFO(F.get());
                nb.forEach(u, [&](int v) {
                    if (pathval[v] != W && label[v] == label[u]) removeRoot(v);
                });
            }
        } else if (b <= 0 && l > 0) {
            // An object seed inside the background: the background tree goes.
            removeRoot(root[p]);
            while (!vekEmptyFIFO(F.get())) {
                const int u = vekRemoveFIFO(F.get());
                // Following predecessors instead of labels spares the neighbouring background
                // trees, which carry the same label.
                nb.forEach(u, [&](int v) {
                    if (pathval[v] != W && pred[v] == u) removeRoot(v);
                });
            }
        }
        restartFIFO(F.get());
    }
}

// Toggles, in labels, the connected region of equal forest label around the root of each seed. The
// result is the given image, changed in place, or a new one when labels is null. It must not be
// the forest's own label map, because the walk still reads label[r] after out[r] has been written.
vekImage *vekSwitchTreeLabels(vekImageForest *fst, vekLabeledSet *seeds, vekImage *labels) {
    constexpr const char *fn = "vekSwitchTreeLabels";
    requireImageForest(fst, fn);
    requireImageOrNull(labels, fn, "Label Image");
    if (seeds == nullptr) vekError("Seeds must be specified", fn);
    const int n = fst->img->n;
    checkElements(seeds, n, fn);
    if (labels == nullptr) {
        labels = vekCreateImage(fst->label->xsize, fst->label->ysize, fst->label->zsize);
    } else {
        vekVerifyImageDomains(labels, fst->label, fn);
    }
    const int *label = fst->label->val, *root = fst->root->val;
    int *out = labels->val;
    const Neighborhood nb = neighborhoodOf(fst->A, fst->img, fn);
    FifoPtr F(vekCreateFIFO(n));
    Marks visited(n, fn);

    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int r = root[s->elem];
        // The marks last across seeds, so a region is toggled once, with the label of its first
        // seed. A second pass would undo the first: with seed label 3, a voxel at 0 becomes 3 and
        // would return to 0.
        if (visited.test(r)) continue;
        visited.set(r);
        vekInsertFIFO(F.get(), r);
        while (!vekEmptyFIFO(F.get())) {
            const int u = vekRemoveFIFO(F.get());
            out[u] = out[u] != 0 ? 0 : s->label;
            nb.forEach(u, [&](int v) {
                if (label[v] == label[r] && !visited.test(v)) {
                    visited.set(v);
                    vekInsertFIFO(F.get(), v);
                }
            });
        }
        restartFIFO(F.get());
    }
    return labels;
}

// Works by label, not by tree: once a label occurs on the image border, every voxel carrying it
// becomes 0, including those in trees that do not touch the border.
void vekRelabelBorderTreesAsBkg(vekImageForest *fst) {
    constexpr const char *fn = "vekRelabelBorderTreesAsBkg";
    requireImageForest(fst, fn);
    int *label = fst->label->val;
    const int n = fst->label->n;
    // Labels index a bit map, so a negative one has no place in it.
    int maxLabel = 0;
    // The whole map is checked before any label changes.
    for (int p = 0; p < n; p++) {
        if (label[p] < 0) vekError("Invalid label %d: labels must not be negative", fn, label[p]);
        maxLabel = std::max(maxLabel, label[p]);
    }
    // One bit per label from 0 to maxLabel; the sum is taken in 64 bits so that the largest int
    // does not overflow.
    Marks onBorder(std::int64_t{maxLabel} + 1, fn);
    vekSet *border = vekImageBorderSet(fst->img);
    while (border != nullptr) onBorder.set(label[vekRemoveSet(&border)]);
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        if (onBorder.test(label[p])) label[p] = 0;
    }
}

// Makes r the root of its subtree, in the forest and in both given images. Children are looked for
// only among the neighbours under A, so A must cover the predecessor links. The predecessor map is
// only read: r keeps its own link.
void vekPropagateLabelMarkerAndRootToSubtree(vekImageForest *fst, vekAdjRel *A, vekImage *label, vekImage *marker,
                                             int r) {
    constexpr const char *fn = "vekPropagateLabelMarkerAndRootToSubtree";
    requireImageForest(fst, fn);
    requireAdjRel(A, fn);
    requireImage(label, fn, "Label Image");
    requireImage(marker, fn, "Marker Image");
    const vekImage *predImg = fst->pred;
    const int n = predImg->n;
    checkElement(r, n, fn);
    vekVerifyImageDomains(label, predImg, fn);
    vekVerifyImageDomains(marker, predImg, fn);
    const int *pred = predImg->val;
    // Taken from the given images, not from the forest, so the caller sets the new values at r in
    // label and marker first.
    const int l = label->val[r], m = marker->val[r];
    const Neighborhood nb = neighborhoodOf(A, predImg, fn);
    // A voxel is pushed once even if a damaged predecessor map holds a cycle, which keeps the walk
    // finite.
    IntStack stack(fn);
    Marks pushed(n, fn);
    stack.push(r);
    pushed.set(r);
    while (!stack.empty()) {
        const int u = stack.pop();
        fst->label->val[u] = l;
        label->val[u] = l;
        fst->root->val[u] = r;
        fst->marker->val[u] = m;
        marker->val[u] = m;
        nb.forEach(u, [&](int v) {
            if (pred[v] == u && !pushed.test(v)) {
                pushed.set(v);
                stack.push(v);
            }
        });
    }
}

// Counts the voxels from p to the end of its path, both included: a root gives 1, and p with two
// predecessors above it gives 3. A cycle gives n.
int vekPathLength(vekImage *pred, int p) {
    requireImage(pred, "vekPathLength", "Predecessor Map");
    const int n = pred->n;
    checkElement(p, n, "vekPathLength");
    // A path visits each voxel at most once, so more than n voxels means a damaged map.
    int length = 1;
    for (int q = p; length < n; length++) {
        const int next = pred->val[q];
        // A path ends at a voxel whose link points to itself or to no voxel of the image.
        if (next == q || next < 0 || next >= n) break;
        q = next;
    }
    return length;
}

} // extern "C"
