/*
 * Keeps singly linked lists whose nodes carry an element, a label, a marker and a handicap;
 * wherever an image is involved, the element is a voxel index. New nodes enter at the head through
 * one helper, so a list reads newest first, and filtered copies, translations and file reads come
 * out in the reverse of their source order. Callers hold a list by its head pointer, and a null
 * head is the empty list. Writing turns elements into coordinates in a text file, and reading
 * turns them back into indexes.
 */
#include "vekLabeledSet.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/detail/fatal.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/voxel.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

using FilePtr = vek::detail::FilePtr;

// Constant-time insertion at the head with no search, so the same element can appear twice;
// callers that need uniqueness go through the union functions.
void insertNode(vekLabeledSet **S, int elem, int label, int marker, int handicap) {
    auto *p = allocArray<vekLabeledSet>(1, "vekInsertLabeledSet");
    p->elem = elem;
    p->label = label;
    p->marker = marker;
    p->handicap = handicap;
    p->next = *S;
    *S = p;
}

// Head insertion of every node that `keep` accepts: the copy lists them in reverse order.
template <typename Keep>
vekLabeledSet *reversedCopy(const vekLabeledSet *S, Keep &&keep) {
    vekLabeledSet *out = nullptr;
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) {
        // Pushing onto the head of out is what reverses the order: 1, 2, 3 is read in turn and
        // leaves 3, 2, 1.
        if (keep(*p)) insertNode(&out, p->elem, p->label, p->marker, p->handicap);
    }
    return out;
}

// Keeps the elements of the accepted nodes and drops label, marker and handicap, which a plain set
// has no room for.
template <typename Keep>
vekSet *elemsToSet(const vekLabeledSet *S, Keep &&keep) {
    vekSet *out = nullptr;
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) {
        if (keep(*p)) vekInsertSet(&out, p->elem);
    }
    return out;
}

// The image index of voxel p of img moved by disp, or -1 when the moved voxel leaves the image.
// Each coordinate sum is formed in single precision and truncated toward zero; a sum at or beyond
// the int range is outside every image, and is tested before the conversion.
int translatedIndex(const vekImage *img, int p, vekVector disp) {
    const vekVoxel u = voxelCoord(img, p);
    const float sums[3] = {static_cast<float>(u.x) + disp.x, static_cast<float>(u.y) + disp.y,
                           static_cast<float>(u.z) + disp.z};
    const int sizes[3] = {img->xsize, img->ysize, img->zsize};
    int c[3];
    for (int k = 0; k < 3; k++) {
        // Truncation maps sums in (-1, 0) to 0, so the lower bound is -1 rather than 0: x = 3
        // moved by -3.4 gives -0.4 and lands on 0, while -1.0 is refused. The negated test also
        // refuses NaN, for which both comparisons are false. The upper limit is 2^31, the first
        // value an int cannot hold.
        if (!(sums[k] > -1.0f && sums[k] < 2147483648.0f)) return -1;
        c[k] = static_cast<int>(sums[k]);
        if (c[k] >= sizes[k]) return -1;
    }
    // The row and slice tables already hold the offsets of y and z, so the index is a plain sum.
    // The checks above keep both lookups within the image's sizes.
    return c[0] + img->tby[c[1]] + img->tbz[c[2]];
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// S must be non-null, but *S may be null, which starts a new list. The node gets VEK_NIL as marker
// and 0 as handicap.
void vekInsertLabeledSet(vekLabeledSet **S, int elem, int label) {
    requireArg(S, "Labeled Set Reference", "vekInsertLabeledSet");
    insertNode(S, elem, label, VEK_NIL, 0);
}

void vekInsertLabeledSetMarkerAndHandicap(vekLabeledSet **S, int elem, int label, int marker, int handicap) {
    requireArg(S, "Labeled Set Reference", "vekInsertLabeledSetMarkerAndHandicap");
    insertNode(S, elem, label, marker, handicap);
}

// Returns false and leaves the stored label as it is when elem is already present, even under
// another label. The membership test walks the list, so building a list this way takes quadratic
// time.
bool vekUnionLabeledSetElem(vekLabeledSet **S, int elem, int label) {
    requireArg(S, "Labeled Set Reference", "vekUnionLabeledSetElem");
    if (vekLabeledSetHasElement(*S, elem)) return false;
    vekInsertLabeledSet(S, elem, label);
    return true;
}

// The test looks at elem alone: a node with the same element but a different marker or handicap
// still blocks the insertion.
bool vekUnionLabeledSetElemMarkerAndHandicap(vekLabeledSet **S, int elem, int label, int marker, int handicap) {
    requireArg(S, "Labeled Set Reference", "vekUnionLabeledSetElemMarkerAndHandicap");
    if (vekLabeledSetHasElement(*S, elem)) return false;
    insertNode(S, elem, label, marker, handicap);
    return true;
}

// Pops the head, that is the most recently inserted node. An empty list gives VEK_NIL and leaves
// *label unwritten, so callers should test the result before using the label.
int vekRemoveLabeledSet(vekLabeledSet **S, int *label) {
    requireArg(S, "Labeled Set Reference", "vekRemoveLabeledSet");
    requireArg(label, "Label", "vekRemoveLabeledSet");
    vekLabeledSet *p = *S;
    if (p == nullptr) return VEK_NIL;
    const int elem = p->elem;
    *label = p->label;
    *S = p->next;
    std::free(p);
    return elem;
}

// Matches on the element, whatever its label or marker. A null reference is ignored here, whereas
// the insertion functions check theirs with requireArg.
void vekRemoveLabeledSetElem(vekLabeledSet **S, int elem) {
    if (S == nullptr) return;
    removeFirstNode(S, [elem](const vekLabeledSet &node) { return node.elem == elem; });
}

void vekRemoveSubsetLabeledSet(vekLabeledSet **S1, vekLabeledSet **S2) {
    requireArg(S1, "First Labeled Set Reference", "vekRemoveSubsetLabeledSet");
    requireArg(S2, "Second Labeled Set Reference", "vekRemoveSubsetLabeledSet");
    for (const vekLabeledSet *p = *S2; p != nullptr; p = p->next) vekRemoveLabeledSetElem(S1, p->elem);
}

void vekDestroyLabeledSet(vekLabeledSet **S) { destroyNodes(S); }

// Moves the elements rather than copying them: the loop ends when *set is null, so the caller's
// set is empty afterwards. Each element receives the same label.
void vekInsertSetIntoLabeledSet(vekSet **set, int label, vekLabeledSet **S) {
    requireArg(set, "Set Reference", "vekInsertSetIntoLabeledSet");
    requireArg(S, "Labeled Set Reference", "vekInsertSetIntoLabeledSet");
    while (*set != nullptr) vekInsertLabeledSet(S, vekRemoveSet(set), label);
}

// Copies the nodes of S2 onto the head of S1 and leaves S2 intact, still to be destroyed by its
// owner. With S1 = 1 and S2 = 2, 3 the result is 3, 2, 1.
void vekConcatLabeledSet(vekLabeledSet **S1, vekLabeledSet **S2) {
    requireArg(S1, "First Labeled Set Reference", "vekConcatLabeledSet");
    requireArg(S2, "Second Labeled Set Reference", "vekConcatLabeledSet");
    for (const vekLabeledSet *p = *S2; p != nullptr; p = p->next) {
        insertNode(S1, p->elem, p->label, p->marker, p->handicap);
    }
}

vekLabeledSet *vekCopyLabeledSet(const vekLabeledSet *S) {
    return reversedCopy(S, [](const vekLabeledSet &) { return true; });
}

// Builds a new list and leaves S as it is, so the caller then has two lists to destroy.
vekLabeledSet *vekReverseLabeledSet(const vekLabeledSet *S) { return vekCopyLabeledSet(S); }

vekLabeledSet *vekCopyOrderedLabeledSet(const vekLabeledSet *S) {
    // Uses the shared node copier because insertNode would turn the order round.
    return copyNodesOrdered(S, "vekInsertLabeledSet");
}

// The copies go through vekInsertLabeledSet, so they lose their marker and handicap;
// vekCopyLabeledSetMarkers keeps both.
vekLabeledSet *vekCopyLabels(const vekLabeledSet *S, int label) {
    vekLabeledSet *out = nullptr;
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) {
        if (p->label == label) vekInsertLabeledSet(&out, p->elem, p->label);
    }
    return out;
}

vekLabeledSet *vekCopyLabeledSetMarkers(const vekLabeledSet *S, int marker) {
    return reversedCopy(S, [marker](const vekLabeledSet &node) { return node.marker == marker; });
}

vekSet *vekLabeledSetToSet(const vekLabeledSet *S, int label) {
    return elemsToSet(S, [label](const vekLabeledSet &node) { return node.label == label; });
}

vekSet *vekLabeledSetElemsToSet(const vekLabeledSet *S) {
    return elemsToSet(S, [](const vekLabeledSet &) { return true; });
}

vekSet *vekLabeledSetMarkersToSet(const vekLabeledSet *S, int marker) {
    return elemsToSet(S, [marker](const vekLabeledSet &node) { return node.marker == marker; });
}

int vekLabeledSetSize(const vekLabeledSet *S) { return countNodes(S); }

bool vekLabeledSetHasElement(const vekLabeledSet *S, int elem) {
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) {
        if (p->elem == elem) return true;
    }
    return false;
}

// Derives the count from the largest label, not from the distinct ones: labels 0, 1, 2 give 3,
// labels 1, 2, 3 give 3, and labels 1, 5 give 5. An empty set gives -1.
int vekNumberOfLabels(const vekLabeledSet *S) {
    if (S == nullptr) return -1;
    int largest = INT_MIN;
    bool zero = false;
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) {
        largest = std::max(largest, p->label);
        zero = zero || p->label == 0;
    }
    return zero ? largest + 1 : largest;
}

// Returns the largest marker itself, with -1 as the floor and as the answer for an empty set.
int vekNumberOfMarkers(const vekLabeledSet *S) {
    int largest = -1;
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) largest = std::max(largest, p->marker);
    return largest;
}

// When an element occurs more than once, the node nearest the tail is written last and its label
// stays in the image.
void vekInsertLabeledSetIntoImage(const vekLabeledSet *S, vekImage *img) {
    requireImage(img, "vekInsertLabeledSetIntoImage");
    int outside = 0;
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) {
        // The element indexes val directly, so it must be checked first. Skipped elements are
        // counted and reported in one warning after the loop.
        if (p->elem < 0 || p->elem >= img->n) {
            outside++;
            continue;
        }
        img->val[p->elem] = p->label;
    }
    if (outside > 0) {
        vekWarning("%d element(s) outside the image domain (0..%d) were skipped", "vekInsertLabeledSetIntoImage",
                   outside, img->n - 1);
    }
}

// Elements moved off the image are dropped, and markers and handicaps are not carried over.
// Truncation can merge voxels: with disp.x = -0.5, x = 0 and x = 1 both land on 0, and both nodes
// are kept. The elements of S must be valid indexes of img.
vekLabeledSet *vekTranslateLabeledSet(const vekLabeledSet *S, const vekImage *img, vekVector disp) {
    requireImage(img, "vekTranslateLabeledSet");
    vekLabeledSet *out = nullptr;
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) {
        const int q = translatedIndex(img, p->elem, disp);
        if (q >= 0) vekInsertLabeledSet(&out, q, p->label);
    }
    return out;
}

vekSet *vekTranslateSet(const vekSet *S, const vekImage *img, vekVector disp) {
    requireImage(img, "vekTranslateSet");
    vekSet *out = nullptr;
    for (const vekSet *p = S; p != nullptr; p = p->next) {
        const int q = translatedIndex(img, p->elem, disp);
        if (q >= 0) vekInsertSet(&out, q);
    }
    return out;
}

// Expects a header with the count and the sizes, then one row per element. A dimension of 2 means
// no z column and no zsize; other values mean both are present. A count of zero or less gives the
// empty list.
vekLabeledSet *vekReadLabeledSet(const char *path, int dimension) {
    constexpr const char *fn = "vekReadLabeledSet";
    FilePtr f = openForReading(path, fn);
    const bool planar = dimension == 2;
    int count = 0, xsize = 0, ysize = 0, zsize = 1;
    const int header = planar ? std::fscanf(f.get(), "%d %d %d", &count, &xsize, &ysize)
                              : std::fscanf(f.get(), "%d %d %d %d", &count, &xsize, &ysize, &zsize);
    if (header != (planar ? 3 : 4)) fatal(fn, "Reading error");
    if (count <= 0) return nullptr;
    LabeledSetPtr S;
    for (int i = 0; i < count; i++) {
        int x = 0, y = 0, z = 0, marker = 0, label = 0, handicap = 0;
        const int got = planar ? std::fscanf(f.get(), "%d %d %d %d %d", &x, &y, &marker, &label, &handicap)
                               : std::fscanf(f.get(), "%d %d %d %d %d %d", &x, &y, &z, &marker, &label, &handicap);
        if (got != (planar ? 5 : 6)) fatal(fn, "Reading error");
        // A row outside the header's domain is skipped without a message, yet it still uses up one
        // of the count rows.
        if (x < 0 || x >= xsize || y < 0 || y >= ysize || (!planar && (z < 0 || z >= zsize))) continue;
        // The header's sizes are arbitrary ints: an index that an int cannot hold names no voxel.
        const std::int64_t elem = x + std::int64_t{xsize} * (y + std::int64_t{ysize} * z);
        if (elem > INT_MAX) fatal(fn, "Reading error");
        // insertNode needs a raw head it can replace. Releasing first leaves S empty, so the reset
        // below takes the new head without freeing the nodes behind it.
        vekLabeledSet *head = S.release();
        insertNode(&head, static_cast<int>(elem), label, marker, handicap);
        S.reset(head);
    }
    return S.release();
}

// Writes the two-dimensional layout when zsize is 1, which must then be read back with dimension
// 2. Reading back reverses the node order.
void vekWriteLabeledSet(const vekLabeledSet *S, int xsize, int ysize, int zsize, const char *path) {
    constexpr const char *fn = "vekWriteLabeledSet";
    requireArg(path, "Pathname", fn);
    // Formed in 64 bits because the product of two int sizes may not fit an int.
    const std::int64_t plane = std::int64_t{xsize} * ysize;
    // Coordinates are recovered by division by the sizes, which a non-empty set needs positive.
    if (S != nullptr && (xsize <= 0 || ysize <= 0)) {
        // Tested before the file is opened, so a refused domain does not touch the destination.
        vekError("Invalid domain (%d, %d, %d)", fn, xsize, ysize, zsize);
    }
    vek::detail::OutputFile f(path);
    if (!f) vekError("Invalid destination file: %s", fn, vek::detail::systemReason(f.error()));
    const bool planar = zsize == 1;
    const int count = vekLabeledSetSize(S);
    if (planar) std::fprintf(f.get(), "%d %d %d\n", count, xsize, ysize);
    else std::fprintf(f.get(), "%d %d %d %d\n", count, xsize, ysize, zsize);
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) {
        // Inverse of the index formula in vekReadLabeledSet. With xsize 4 and ysize 3, element 17
        // gives plane 12, z = 1, r = 5, y = 1, x = 1, and 1 + 4 * (1 + 3 * 1) is 17 again.
        const std::int64_t z = p->elem / plane, r = p->elem % plane;
        const int y = static_cast<int>(r / xsize), x = static_cast<int>(r % xsize);
        if (planar) std::fprintf(f.get(), "%d %d %d %d %d\n", x, y, p->marker, p->label, p->handicap);
        else {
            std::fprintf(f.get(), "%d %d %d %d %d %d\n", x, y, static_cast<int>(z), p->marker, p->label,
                         p->handicap);
        }
    }
    // A failed print leaves the stream's error flag set: commit sees it.
    commitWritten(f, true, path, fn);
}

} // extern "C"
