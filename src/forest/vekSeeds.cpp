/*
 * Converts between images and sets, lists and arrays of voxels, extracts borders, reads and writes
 * seed files, finds regional extrema, and labels connected components and selects them by size.
 * The exported functions check their arguments and then mostly hand the work to shared templates:
 * raster scans that build a set or list, and a queue-driven flood for the extrema. Selection runs
 * in a fixed order: label or take the labels given, count voxels per label, turn the counts into a
 * choice or a label map, then write the output voxel by voxel. Component functions measure
 * connected pieces, while region functions count all voxels of one value together. Sets are built
 * at the head and so list voxels in reverse scan order. Returned images, sets and lists belong to
 * the caller.
 */
#include "vekSeeds.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <type_traits>

#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/morphology.hpp"
#include "image/detail/checks.hpp"

#include "forest/detail/components.hpp"
#include "forest/detail/regions.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/labels.hpp"
#include "image/detail/neighborhood.hpp"
#include "image/detail/voxel.hpp"
#include "vekDialog.h"
#include "vekImageMath.h"
#include "vekMathMorph.h"

#include "vekSort.h"

namespace vek::detail::forest {
namespace {

// The relation of the border tests: the caller's, or a circle (planar) or sphere of radius 1.0.
Relation borderRelation(const vekAdjRel *Ain, const vekImage *img) {
    return Relation::orDefault(Ain, img->zsize, 1.0f, 1.0f);
}

// A non-zero voxel is an object border voxel when a neighbour holds another value or, when the
// frame counts, lies outside the image. The first deciding neighbour ends the test.
bool isObjectBorder(const vekImage *img, const Neighborhood &nb, int p, bool frameCounts) {
    // Callers test val[p] != 0 first; a background voxel beside an object would pass this test
    // too.
    const int *val = img->val;
    const int v = val[p];
    return nb.anyOf(p, [&](int q) { return val[q] != v; }, [&] { return frameCounts; });
}

// Calls emit(p) for each voxel of the domain faces in the order that the border sets insert them.
template <typename Emit>
void forEachFrameVoxel(const vekImage *img, Emit &&emit) {
    // The edges shared by two faces are left to the face emitted first. A planar 4 x 3 image emits
    // 3 + 3 voxels for its two columns and 2 + 2 for the rows between them, 10 in all; a 3 x 3 x 3
    // volume emits 18 + 6 + 2 = 26, which is all but the centre.
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize;
    if (img->n <= 0) return;
    auto at = [&](int x, int y, int z) { emit(x + img->tby[y] + img->tbz[z]); };
    if (zs < 2) {
        for (int y = 0; y < ys; y++) at(0, y, 0);
        for (int y = 0; y < ys; y++) at(xs - 1, y, 0);
        if (xs > 2) {
            for (int x = 1; x < xs - 1; x++) at(x, 0, 0);
            for (int x = 1; x < xs - 1; x++) at(x, ys - 1, 0);
        }
        return;
    }
    // zs is at least 2 here, so the two slices differ. They are emitted whole, which is why the
    // later faces run z from 1 to zs - 2.
    for (int z : {0, zs - 1}) {
        for (int y = 0; y < ys; y++) {
            for (int x = 0; x < xs; x++) at(x, y, z);
        }
    }
    if (zs > 2) {
        for (int x : {0, xs - 1}) {
            for (int z = 1; z < zs - 1; z++) {
                for (int y = 0; y < ys; y++) at(x, y, z);
            }
        }
        if (xs > 2) {
            for (int y : {0, ys - 1}) {
                for (int z = 1; z < zs - 1; z++) {
                    for (int x = 1; x < xs - 1; x++) at(x, y, z);
                }
            }
        }
    }
}

// Raster scan that pushes (head insertion) every voxel `keep` accepts.
template <typename Keep>
vekSet *scanToSet(const vekImage *img, Keep &&keep) {
    // Head insertion makes the set list voxels from the highest index to the lowest.
    vekSet *S = nullptr;
    for (int p = 0; p < img->n; p++) {
        if (keep(p)) vekInsertSet(&S, p);
    }
    return S;
}

// Raster scan that pushes (elem, labelOf(p)) for every voxel `keep` accepts, marker -1, handicap 0.
template <typename Keep, typename LabelOf>
vekLabeledSet *scanToLabeledSet(const vekImage *img, Keep &&keep, LabelOf &&labelOf) {
    // As with scanToSet, the set runs from the highest index to the lowest. labelOf is called just
    // for voxels that keep accepted, so it can rely on that condition.
    vekLabeledSet *S = nullptr;
    for (int p = 0; p < img->n; p++) {
        if (keep(p)) vekInsertLabeledSet(&S, p, labelOf(p));
    }
    return S;
}

// Inserts at the tail, so unlike the set scans the list follows increasing voxel index. valueOf
// decides whether an entry is an index or a label.
template <typename Keep, typename ValueOf>
vekList *scanToList(const vekImage *img, Keep &&keep, ValueOf &&valueOf) {
    vekList *L = vekCreateList();
    for (int p = 0; p < img->n; p++) {
        if (keep(p)) vekInsertListIntoTail(L, valueOf(p));
    }
    return L;
}

// ---- Seed files ----
//
// Integer and multiband images share the fields a seed file ties to: sizes and offset tables.

// Reads the seed file at `path` for img, rescaling the file's coordinates to img's sizes.
template <typename Img>
vekLabeledSet *readSeedFile(const Img *img, const char *path, const char *fn) {
    requireArg(path, "Pathname", fn);
    FilePtr f(vek::detail::openStream(path, "r"));
    if (!f) vekError("Cannot open file %s", fn, path);

    // The image, not the file, decides the format: 3 header numbers and 5 per line when planar,
    // otherwise 4 and 6 with z added. The layout has to stay in step with writeSeedFile.
    const bool planar = img->zsize <= 1;
    int count = 0, fx = 0, fy = 0, fz = 1;
    const bool header = planar ? std::fscanf(f.get(), "%d %d %d", &count, &fx, &fy) == 3
                               : std::fscanf(f.get(), "%d %d %d %d", &count, &fx, &fy, &fz) == 4;
    // The sizes divide the image's: a size of 0 or less scales nothing into the image.
    if (!header || fx <= 0 || fy <= 0 || fz <= 0) vekError("Reading error", fn);
    if (count <= 0) return nullptr;

    // Maps file coordinates to the image. A file made for 100 x 100 read into a 200 x 50 image has
    // sx = 2 and sy = 0.5, so point (30, 40) becomes (60, 20).
    const float sx = static_cast<float>(img->xsize) / static_cast<float>(fx);
    const float sy = static_cast<float>(img->ysize) / static_cast<float>(fy);
    const float sz = planar ? 1.0f : static_cast<float>(img->zsize) / static_cast<float>(fz);
    const int sizes[3] = {img->xsize, img->ysize, img->zsize};
    const float scales[3] = {sx, sy, sz};

    // When the image is smaller than the file's domain, several lines can fall on one voxel: with
    // sx = 0.5, x = 10 and x = 11 both give 5. The first line read keeps the voxel and later ones
    // are dropped.
    Marks seeded(static_cast<std::int64_t>(img->n), fn);
    LabeledSetPtr S;
    for (int i = 0; i < count; i++) {
        int c[3] = {0, 0, 0};
        int marker = 0, label = 0, handicap = 0;
        const bool line =
            planar ? std::fscanf(f.get(), "%d %d %d %d %d", &c[0], &c[1], &marker, &label, &handicap) == 5
                   : std::fscanf(f.get(), "%d %d %d %d %d %d", &c[0], &c[1], &c[2], &marker, &label, &handicap) == 6;
        if (!line) vekError("Reading error", fn);
        // The test is made on the scaled coordinates, before they become ints, so that a coordinate
        // beyond the int range is dropped instead of converted.
        bool inside = true;
        int v[3];
        // The loop stops at the first coordinate outside the image, so v is complete only when
        // inside is still true. Such a line is skipped without an error and the reading goes on.
        for (int k = 0; k < 3 && inside; k++) {
            const float scaled = static_cast<float>(c[k]) * scales[k];
            inside = scaled >= 0.0f && scaled < static_cast<float>(sizes[k]);
            if (inside) {
                v[k] = static_cast<int>(scaled);
                inside = v[k] < sizes[k];
            }
        }
        if (!inside) continue;
        const int p = v[0] + img->tby[v[1]] + img->tbz[v[2]];
        if (seeded.test(p)) continue;
        seeded.set(p);
        // The insertion may change the head, so the pointer is taken out of its owner, updated and
        // handed back. The last line of the file ends up first in the set.
        vekLabeledSet *head = S.release();
        vekInsertLabeledSetMarkerAndHandicap(&head, p, label, marker, handicap);
        S.reset(head);
    }
    return S.release();
}

// Writes seed at `path` in image's coordinates, lines in set order.
template <typename Img>
void writeSeedFile(const vekLabeledSet *seed, const Img *image, const char *path, const char *fn) {
    requireArg(path, "Pathname", fn);
    // Coordinates come from the element by division: an element outside the image (or any element
    // of an image without voxels) has none, and is refused before the file is touched.
    checkElements(seed, image->n, fn);
    OutputFile f(path);
    if (!f) vekError("Invalid destination file: %s", fn, systemReason(f.error()));
    const bool planar = image->zsize <= 1;
    // The count in the header tells readSeedFile how many lines to expect, so it must equal the
    // number of lines written below.
    const int count = vekLabeledSetSize(seed);
    if (planar) {
        std::fprintf(f.get(), "%d %d %d\n", count, image->xsize, image->ysize);
    } else {
        std::fprintf(f.get(), "%d %d %d %d\n", count, image->xsize, image->ysize, image->zsize);
    }
    // Splits an element into coordinates. With xsize 4 and ysize 3 a plane holds 12 voxels, so
    // element 17 has z = 1 and r = 5, which gives x = 1 and y = 1.
    const int plane = image->xsize * image->ysize;
    for (const vekLabeledSet *s = seed; s != nullptr; s = s->next) {
        const int r = s->elem % plane;
        const int x = r % image->xsize, y = r / image->xsize, z = s->elem / plane;
        if (planar) {
            // Marker comes before label here, while the insert calls take label before marker.
            // Swapping the two would still read back without an error, but with the values
            // exchanged.
            std::fprintf(f.get(), "%d %d %d %d %d\n", x, y, s->marker, s->label, s->handicap);
        } else {
            std::fprintf(f.get(), "%d %d %d %d %d %d\n", x, y, z, s->marker, s->label, s->handicap);
        }
    }
    // A failed print leaves the stream's error flag set: commit sees it.
    commitWritten(f, true, path, fn);
}

// ---- Regional extrema ----

// Every voxel (inside the region) is queued at its value moved one step away from the removal
// side; a voxel that leaves the queue without a predecessor is a root, marked 255 and moved back,
// so that it conquers the rest of its plateau before any of it leaves the queue. Only regional
// extrema leave the queue unconquered, one root each: the plateau's voxel of lowest index.
template <typename Order, typename Region>
struct ExtremaPolicy {
    static constexpr bool kRequeue = true;
    int *pathval;
    int *weight; // the arc weights; for maxima, raised by one until the voxel leaves the queue
    int *pred;
    // Holds 255 at one root per extremum; other voxels keep the value the image was created with.
    int *result;
    Region region;
    // True for maxima only. For minima, weight points at the caller's image, which must not be
    // written.
    bool lowerOnLeaving;
    // Restricting offers to the region means a voxel outside it neither is conquered nor competes,
    // so an extremum is judged against its neighbours inside the region alone.
    bool offers(int, int q, int vp, const GQueueOps &) const { return region(q) && Order::better(vp, pathval[q]); }
    void declined(int, int, const GQueueOps &) const {}
    int cost(int, int q, int vp) const { return Order::extend(vp, weight[q]); }
    bool accepts(int, int q, int offered) const { return Order::better(offered, pathval[q]); }
    void conquer(int p, int q, int offered) const {
        pathval[q] = offered;
        pred[q] = p;
    }
    // For minima on the row 3 3 5, pathval starts as 4 4 6. Voxel 0 leaves first without a
    // predecessor, is marked 255 and drops to 3. It conquers voxel 1 at 3, which then conquers
    // voxel 2 at 5, so neither of them becomes a root.
    void popped(int p) const {
        if (pred[p] == VEK_NIL) {
            result[p] = 255;
            // The step undoes the shift for minima and goes one above the value for maxima. Either
            // way the root now beats the rest of its plateau, whose voxels still hold their
            // starting values.
            pathval[p] = addClamped(pathval[p], std::is_same_v<Order, Falling> ? -1 : 1);
        }
        // Returns the raised weight to the image value once the voxel has left the queue.
        if (lowerOnLeaving) weight[p] = addClamped(weight[p], -1);
    }
    void prefetch(int p, const Neighborhood &nb) const {
        nb.prefetchAround(p, pathval);
        nb.prefetchAround(p, weight);
    }
};

// Regional minima (Falling) or maxima (Rising) of img inside the region; img is only read.
template <typename Order, typename Region>
vekImage *regionalExtrema(const vekImage *img, Region region, const char *function) {
    const int n = img->n;
    // Plateaus are connected by the nearest neighbours only: 4 in planar images, 6 in volumes.
    const Relation A = Relation::orDefault(nullptr, img->zsize, 1.0f, 1.0f);
    ImagePtr result(vekCreateImage(img->xsize, img->ysize, img->zsize));
    ImagePtr pred(vekCreateImage(img->xsize, img->ysize, img->zsize));
    ImagePtr pathval(vekCreateImage(img->xsize, img->ysize, img->zsize));
    const int *v = img->val;
    int *pv = pathval->val, *pr = pred->val;
    constexpr bool kMinima = std::is_same_v<Order, Falling>;
    // The minima queue every voxel at its value + 1 and weigh arcs by the values; the maxima queue
    // every voxel at its value and weigh arcs by the value + 1 until the voxel leaves the queue.
    Buffer<int> raised(kMinima ? nullptr : allocArray<int>(static_cast<std::size_t>(n), function));
    // The const_cast is sound because the policy writes weight only when lowerOnLeaving is set,
    // and that is false for minima.
    int *weight = kMinima ? const_cast<int *>(v) : raised.get();
    for (int p = 0; p < n; p++) {
        pr[p] = VEK_NIL;
        if constexpr (kMinima) {
            pv[p] = addClamped(v[p], 1);
        } else {
            pv[p] = v[p];
            weight[p] = region(p) ? addClamped(v[p], 1) : v[p];
        }
    }
    // Path values can reach the image maximum plus 1, so the buckets are sized with room above the
    // maximum.
    const QueueSizing size = sizedFor(bucketsAbove(vekMaximumValue(img), 2));
    OwnedQueue Q(vekCreateGQueue(size.buckets, n, pv));
    // The removal policy must match Order, or voxels would leave from the wrong end and roots
    // would appear where there is no extremum. It is set before the first insertion.
    Q.Q->removal_policy = Order::kRemoval;
    GQueueOps queue(&Q.Q, pv, size.ordered);
    // Voxels outside the region never enter the queue, so they can never be marked as roots.
    for (int p = 0; p < n; p++) {
        if (region(p)) queue.insert(p, pv[p]);
    }
    const Neighborhood nb = neighborhoodOf(A.get(), img, function);
    ExtremaPolicy<Order, Region> policy{pv, weight, pr, result->val, region, !kMinima};
    propagate(queue, nb, policy);
    return result.release();
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

/* ---- Borders ---- */

vekSet *vekImageBorderSet(vekImage *img) {
    requireImage(img, "vekImageBorderSet");
    vekSet *S = nullptr;
    forEachFrameVoxel(img, [&](int p) { vekInsertSet(&S, p); });
    return S;
}

// Gives the same voxels in the same order as vekImageBorderSet, with label 0 on each, ready for
// use as background seeds.
vekLabeledSet *vekImageBorderLabeledSet(vekImage *img) {
    requireImage(img, "vekImageBorderLabeledSet");
    vekLabeledSet *S = nullptr;
    forEachFrameVoxel(img, [&](int p) { vekInsertLabeledSet(&S, p, 0); });
    return S;
}

// The frame counts as a border here: an object voxel with a neighbour outside the image is
// included even when its neighbours inside hold the same value. So are voxels where two
// differently labelled objects touch.
vekSet *vekObjectBorderSet(vekImage *label_img, vekAdjRel *Ain) {
    constexpr const char *fn = "vekObjectBorderSet";
    requireImage(label_img, fn, "Label Image");
    requireAdjRelOrNull(Ain, fn);
    const Relation A = borderRelation(Ain, label_img);
    const Neighborhood nb = neighborhoodOf(A.get(), label_img, fn);
    return scanToSet(label_img,
                     [&](int p) { return label_img->val[p] != 0 && isObjectBorder(label_img, nb, p, true); });
}

// Collects the zero voxels that touch an object. Unlike the object border, leaving the image does
// not count, so background at the frame is included only when an object is next to it.
vekSet *vekBackgroundBorderSet(vekImage *label_img, vekAdjRel *Ain) {
    constexpr const char *fn = "vekBackgroundBorderSet";
    requireImage(label_img, fn, "Label Image");
    requireAdjRelOrNull(Ain, fn);
    const Relation A = borderRelation(Ain, label_img);
    const Neighborhood nb = neighborhoodOf(A.get(), label_img, fn);
    const int *val = label_img->val;
    return scanToSet(label_img, [&](int p) {
        return val[p] == 0 && nb.anyOf(p, [&](int q) { return val[q] != 0; }, [] { return false; });
    });
}

// Uses the same border test as vekObjectBorderSet but needs the caller's relation, with no
// default. The count is reset first, so the caller need not set it.
vekBMap *vekObjectBorderBitMap(vekImage *label, vekAdjRel *A, int *n_border_spels) {
    constexpr const char *fn = "vekObjectBorderBitMap";
    requireImage(label, fn, "Label Image");
    requireAdjRel(A, fn);
    requireArg(n_border_spels, "Border count", fn);
    const Neighborhood nb = neighborhoodOf(A, label, fn);
    vekBMap *bmap = vekCreateBMap(label->n);
    *n_border_spels = 0;
    for (int p = 0; p < label->n; p++) {
        if (label->val[p] != 0 && isObjectBorder(label, nb, p, true)) {
            vekBMapSet1(bmap, p);
            (*n_border_spels)++;
        }
    }
    return bmap;
}

// Each border voxel carries its own object's value, so where objects 1 and 2 touch, both sides
// appear in the set, each with its own label.
vekLabeledSet *vekMultiObjectBorderLabeledSet(vekImage *img, vekAdjRel *A) {
    constexpr const char *fn = "vekMultiObjectBorderLabeledSet";
    requireImage(img, fn);
    requireAdjRel(A, fn);
    const Neighborhood nb = neighborhoodOf(A, img, fn);
    return scanToLabeledSet(
        img, [&](int p) { return img->val[p] != 0 && isObjectBorder(img, nb, p, true); },
        [&](int p) { return img->val[p]; });
}

// Returns border voxels with their labels, or a binary image when keep_border_labels is false.
// include_image_frame decides whether a neighbour outside the image makes an object voxel a
// border.
vekImage *vekObjectBorders(vekImage *label_img, vekAdjRel *Ain, bool keep_border_labels, bool include_image_frame) {
    constexpr const char *fn = "vekObjectBorders";
    requireImage(label_img, fn, "Label Image");
    requireAdjRelOrNull(Ain, fn);
    const Relation A = borderRelation(Ain, label_img);
    const Neighborhood nb = neighborhoodOf(A.get(), label_img, fn);
    vekImage *borders = vekCreateImageFromImage(label_img);
    const int *val = label_img->val;
    const int n = label_img->n;
    // A border test visits the relation's displacements.
    const int nt = threadsFor(static_cast<long long>(n) * A.get()->n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // Each pass writes voxel p alone and only reads label_img, so the iterations can be split
    // among threads freely.
    for (int p = 0; p < n; p++) {
        if (val[p] != 0 && isObjectBorder(label_img, nb, p, include_image_frame)) borders->val[p] = val[p];
    }
    if (keep_border_labels) return borders;
    // Takes over the labelled borders so that they are freed after vekBinarize has made its own
    // image.
    ImagePtr labelled(borders);
    return vekBinarize(labelled.get());
}

/* ---- Conversions ---- */

void vekMaskImageToSet(vekImage *mask, vekSet **S) {
    constexpr const char *fn = "vekMaskImageToSet";
    requireImage(mask, fn);
    requireArg(S, "Set", fn);
    // Adds to whatever *S already holds, so the caller must start it as null or as a valid set.
    for (int p = 0; p < mask->n; p++) {
        if (mask->val[p] != 0) vekInsertSet(S, p);
    }
}

vekImage *vekMaskImageFromSet(vekSet *S, int xsize, int ysize, int zsize) {
    constexpr const char *fn = "vekMaskImageFromSet";
    ImagePtr mask(vekCreateImage(xsize, ysize, zsize));
    // The elements are checked against the size of the image just made, before the first write.
    checkElements(S, mask->n, fn);
    for (const vekSet *s = S; s != nullptr; s = s->next) mask->val[s->elem] = 1;
    return mask.release();
}

void vekSetToImage(vekSet *S, vekImage *img, int obj) {
    requireImage(img, "vekSetToImage");
    checkElements(S, img->n, "vekSetToImage");
    for (const vekSet *s = S; s != nullptr; s = s->next) img->val[s->elem] = obj;
}

void vekListToImage(vekList *L, vekImage *img, int obj) {
    constexpr const char *fn = "vekListToImage";
    requireArg(L, "List", fn);
    requireImage(img, fn);
    // The whole list is checked before the first write, so a bad element leaves the image as it
    // was.
    for (const vekListNode *node = L->head; node != nullptr; node = node->next) checkElement(node->elem, img->n, fn);
    for (const vekListNode *node = L->head; node != nullptr; node = node->next) img->val[node->elem] = obj;
}

void vekIntArrayToImage(vekIntArray *iarr, vekImage *img, int obj) {
    constexpr const char *fn = "vekIntArrayToImage";
    requireValues(iarr, fn, "Index Array");
    requireImage(img, fn);
    const long n = iarr->n;
    const int *idx = iarr->val;
    // Checked serially and in full before the parallel loop, whose writes rely on every index
    // being in range.
    for (long i = 0; i < n; i++) checkElement(idx[i], img->n, fn);
    // Each worker writes the voxels named by its share of indices; a repeated index gets the same
    // value from every writer.
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) img->val[idx[i]] = obj;
}

// With increment_label, label 0 is stored as 1 and so differs from a zero background.
// vekLabeledSetFromSeedImage with decrement undoes it: label 0 is stored as 1 and read back as 0.
// If a voxel occurs twice in the set, the later node's label stays.
void vekLabeledSetToImage(vekLabeledSet *S, vekImage *img, bool increment_label) {
    requireImage(img, "vekLabeledSetToImage");
    checkElements(S, img->n, "vekLabeledSetToImage");
    const int inc = increment_label ? 1 : 0;
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next) img->val[s->elem] = s->label + inc;
}

void vekWriteSeedsOnImage(vekImage *img, vekLabeledSet *S) {
    requireImage(img, "vekWriteSeedsOnImage");
    checkElements(S, img->n, "vekWriteSeedsOnImage");
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next) img->val[s->elem] = s->label;
}

// Voxels without a seed hold -1, because 0 is an ordinary label. This is the form that
// vekLabeledSetFromSeedImageMarkersAndHandicap reads, which skips just the -1 voxels.
vekImage *vekSeedImageFromLabeledSet(vekLabeledSet *labeled_set, vekImage *image) {
    constexpr const char *fn = "vekSeedImageFromLabeledSet";
    requireImage(image, fn);
    checkElements(labeled_set, image->n, fn);
    vekImage *seeds = vekCreateImage(image->xsize, image->ysize, image->zsize);
    vekSetImage(seeds, -1);
    for (const vekLabeledSet *s = labeled_set; s != nullptr; s = s->next) seeds->val[s->elem] = s->label;
    return seeds;
}

// Zero means no seed here, so a label 0 survives only if it was stored incremented and decrement
// is set. Negative values are skipped too.
vekLabeledSet *vekLabeledSetFromSeedImage(vekImage *seed_image, bool decrement) {
    requireImage(seed_image, "vekLabeledSetFromSeedImage", "Seed Image");
    const int *val = seed_image->val;
    const int dec = decrement ? 1 : 0;
    return scanToLabeledSet(seed_image, [&](int p) { return val[p] > 0; }, [&](int p) { return val[p] - dec; });
}

// Takes every voxel other than -1 as a seed, so 0 is a valid label here, unlike in
// vekLabeledSetFromSeedImage. Marker and handicap are read at the same voxel, which is why the
// three domains must match.
vekLabeledSet *vekLabeledSetFromSeedImageMarkersAndHandicap(vekImage *seed_image, vekImage *marker,
                                                            vekImage *handicap) {
    constexpr const char *fn = "vekLabeledSetFromSeedImageMarkersAndHandicap";
    requireImage(seed_image, fn, "Seed Image");
    requireImage(marker, fn, "Marker Image");
    requireImage(handicap, fn, "Handicap Image");
    vekVerifyImageDomains(seed_image, marker, fn);
    vekVerifyImageDomains(seed_image, handicap, fn);
    vekLabeledSet *S = nullptr;
    for (int p = 0; p < seed_image->n; p++) {
        if (seed_image->val[p] != -1) {
            vekInsertLabeledSetMarkerAndHandicap(&S, p, seed_image->val[p], marker->val[p], handicap->val[p]);
        }
    }
    return S;
}

vekList *vekMaskToList(vekImage *mask) {
    requireImage(mask, "vekMaskToList", "Mask");
    return scanToList(mask, [&](int p) { return mask->val[p] != 0; }, [](int p) { return p; });
}

// Counts first, so that the array is made at its exact size, then fills it in increasing voxel
// order. The two tests must stay identical, or the fill would not match the size.
vekIntArray *vekMaskToIntArray(vekImage *mask) {
    requireImage(mask, "vekMaskToIntArray", "Mask");
    const int *val = mask->val;
    long count = 0;
    for (int p = 0; p < mask->n; p++) count += val[p] != 0;
    vekIntArray *arr = vekCreateIntArray(count);
    long i = 0;
    for (int p = 0; p < mask->n; p++) {
        if (val[p] != 0) arr->val[i++] = p;
    }
    return arr;
}

vekSet *vekObjectToSet(vekImage *label_img) {
    requireImage(label_img, "vekObjectToSet", "Label Image");
    return scanToSet(label_img, [&](int p) { return label_img->val[p] > 0; });
}

vekLabeledSet *vekObjectToLabeledSet(vekImage *label_img) {
    requireImage(label_img, "vekObjectToLabeledSet", "Label Image");
    const int *val = label_img->val;
    return scanToLabeledSet(label_img, [&](int p) { return val[p] > 0; }, [&](int p) { return val[p]; });
}

vekLabeledSet *vekRegionsToLabeledSet(vekImage *label, bool decrement_label) {
    requireImage(label, "vekRegionsToLabeledSet", "Label Image");
    const int *val = label->val;
    const int dec = decrement_label ? 1 : 0;
    return scanToLabeledSet(label, [&](int p) { return val[p] > 0; }, [&](int p) { return val[p] - dec; });
}

// The entries are labels, not voxel indices: there is one per object voxel in raster order, so a
// label repeats as often as its object has voxels. vekMaskToList gives the indices.
vekList *vekObjectsToList(vekImage *label_img) {
    requireImage(label_img, "vekObjectsToList", "Label Image");
    const int *val = label_img->val;
    return scanToList(label_img, [&](int p) { return val[p] > 0; }, [&](int p) { return val[p]; });
}

// Only the two certain values become seeds: 255 gives label 1 and 0 gives label 0. Anything in
// between gives none.
vekLabeledSet *vekFuzzyModelToLabeledSet(vekImage *model) {
    requireImage(model, "vekFuzzyModelToLabeledSet", "Model");
    const int *val = model->val;
    return scanToLabeledSet(
        model, [&](int p) { return val[p] == 255 || val[p] == 0; }, [&](int p) { return val[p] == 255 ? 1 : 0; });
}

// Writes the planar layout that readSeedFile reads, x y marker label handicap, with marker and
// handicap fixed at 0. The set's own values for those two are not kept.
void vekWriteSeeds2D(const char *path, vekLabeledSet *S, vekImage *img) {
    constexpr const char *fn = "vekWriteSeeds2D";
    requireImage(img, fn);
    checkElements(S, img->n, fn);
    requireArg(path, "Pathname", fn);
    OutputFile f(path);
    if (!f) vekError("Invalid destination file: %s", fn, systemReason(f.error()));
    std::fprintf(f.get(), "%d %d %d\n", vekLabeledSetSize(S), img->xsize, img->ysize);
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next) {
        const vekVoxel u = voxelCoord(img, s->elem);
        std::fprintf(f.get(), "%d %d 0 %d 0\n", u.x, u.y, s->label);
    }
    commitWritten(f, true, path, fn);
}

/* ---- Seed files ---- */

vekLabeledSet *vekReadSeeds(vekImage *img, const char *filename, ...) {
    constexpr const char *fn = "vekReadSeeds";
    requireImage(img, fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, filename);
    return readSeedFile(img, path.c_str(), fn);
}

vekLabeledSet *vekMReadSeeds(const vekMImage *img, const char *filename) {
    requireMImage(img, "MReadSeeds");
    return readSeedFile(img, filename, "MReadSeeds");
}

void vekWriteSeeds(vekLabeledSet *seed, vekImage *image, const char *filename, ...) {
    constexpr const char *fn = "vekWriteSeeds";
    requireImage(image, fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, filename);
    writeSeedFile(seed, image, path.c_str(), fn);
}

void vekMWriteSeeds(vekLabeledSet *seed, const vekMImage *image, const char *filename) {
    requireMImage(image, "vekMWriteSeeds");
    writeSeedFile(seed, image, filename, "vekMWriteSeeds");
}

// Writes elements as plain indices, without image sizes or coordinates. The order on a line is
// element, marker, label; the handicap is not written, and vekReadSeedsGraph sets it to 0.
void vekWriteSeedsGraph(vekLabeledSet *seed, const char *filename, ...) {
    constexpr const char *fn = "vekWriteSeedsGraph";
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, filename);
    OutputFile f(path.c_str());
    if (!f) vekError("Invalid destination file: %s", fn, systemReason(f.error()));
    std::fprintf(f.get(), "%d\n", vekLabeledSetSize(seed));
    for (const vekLabeledSet *s = seed; s != nullptr; s = s->next) {
        std::fprintf(f.get(), "%d %d %d\n", s->elem, s->marker, s->label);
    }
    commitWritten(f, true, path.c_str(), fn);
}

vekLabeledSet *vekReadSeedsGraph(const char *filename) {
    constexpr const char *fn = "vekReadSeedsGraph";
    FilePtr f = openForReading(filename, fn);
    int count = 0;
    if (std::fscanf(f.get(), "%d", &count) != 1) vekError("Reading error", fn);
    // Holds the partial set while lines are read. Head insertion reverses the file's order, so
    // writing a set and reading it back turns its order round.
    LabeledSetPtr S;
    for (int i = 0; i < count; i++) {
        int elem = 0, marker = 0, label = 0;
        if (std::fscanf(f.get(), "%d %d %d", &elem, &marker, &label) != 3) vekError("Reading error", fn);
        vekLabeledSet *head = S.release();
        vekInsertLabeledSetMarkerAndHandicap(&head, elem, label, marker, 0);
        S.reset(head);
    }
    return S.release();
}

// Moves the elements of label -1 out of *s into a new set and frees their nodes. The remaining
// nodes keep their order, and *s may end up null.
vekSet *vekExtractRemovalMarkers(vekLabeledSet **s) {
    if (s == nullptr || *s == nullptr) return nullptr;
    vekSet *removal = nullptr;
    // link points at the pointer that leads to the current node, so the first node is unlinked
    // just like the others. After a removal it stays in place, since it already leads to the next
    // node.
    vekLabeledSet **link = s;
    while (*link != nullptr) {
        vekLabeledSet *node = *link;
        if (node->label == -1) {
            vekInsertSet(&removal, node->elem);
            *link = node->next;
            std::free(node);
        } else {
            link = &node->next;
        }
    }
    return removal;
}

// ---- Regional extrema and h-basins ----

vekImage *vekRegionalMinima(const vekImage *img) {
    requireImage(img, "vekRegionalMinima");
    return regionalExtrema<Falling>(img, Everywhere{}, "vekRegionalMinima");
}

vekImage *vekRegionalMaxima(const vekImage *img) {
    requireImage(img, "vekRegionalMaxima");
    return regionalExtrema<Rising>(img, Everywhere{}, "vekRegionalMaxima");
}

vekImage *vekRegionalMinimaInRegion(const vekImage *img, const vekImage *mask) {
    requireImage(img, "vekRegionalMinimaInRegion");
    requireImage(mask, "vekRegionalMinimaInRegion", "Mask");
    vekVerifyImageDomains(img, mask, "vekRegionalMinimaInRegion");
    // Neighbours outside the mask are ignored, so a voxel can be a minimum of the region without
    // being one of the whole image.
    return regionalExtrema<Falling>(img, InRegion{mask->val}, "vekRegionalMinimaInRegion");
}

vekImage *vekRegionalMaximaInRegion(const vekImage *img, const vekImage *mask) {
    requireImage(img, "vekRegionalMaximaInRegion");
    requireImage(mask, "vekRegionalMaximaInRegion", "Mask");
    vekVerifyImageDomains(img, mask, "vekRegionalMaximaInRegion");
    return regionalExtrema<Rising>(img, InRegion{mask->val}, "vekRegionalMaximaInRegion");
}

// Raises the image by H, reconstructs it down onto the original, and subtracts the original. On
// the row 5 2 5 with H = 2 the raised row is 7 4 7, the reconstruction gives 5 4 5, and the result
// is 0 2 0.
vekImage *vekHBasins(const vekImage *img, int H) {
    requireImage(img, "vekHBasins");
    if (H <= 0) vekError("Invalid depth for basins", "vekHBasins");
    ImagePtr raised = raisedBy(img, H);
    ImagePtr closed(vekSuperiorRec(img, raised.get(), nullptr));
    return vekSub(closed.get(), img);
}

vekImage *vekHDomes(const vekImage *img, int H) {
    requireImage(img, "vekHDomes");
    if (H <= 0) vekError("Invalid height for domes", "vekHDomes");
    // A dome of the image is a basin of its complement, so one filter serves both.
    ImagePtr complement(vekComplement(img));
    return vekHBasins(complement.get(), H);
}

} // extern "C"

/* ---- Connected components and their selection ---- */

namespace vek::detail::forest {
namespace {

// The relation of a labeller: the caller's, or a circle (planar images) or sphere of the given radii.
Relation labelRelation(const vekAdjRel *Ain, const vekImage *img, float radius2D, float radius3D) {
    return Relation::orDefault(Ain, img->zsize, radius2D, radius3D);
}

template <Join kJoin>
vekImage *labelled(const vekImage *img, const vekAdjRel *A, vekImage *out, const char *function) {
    // Takes ownership of out, so callers pass a newly made image and get the same one back with
    // its labels written.
    ImagePtr owned(out);
    labelComponents<kJoin>(img, A, owned->val, function);
    return owned.release();
}

vekImage *fastLabelComp(const vekImage *bin, const vekAdjRel *Ain, const char *function) {
    // Joins by equal value, so two touching areas of different non-zero values get different
    // labels. The radii of 1.45 and 1.74 include diagonal neighbours.
    const Relation A = labelRelation(Ain, bin, 1.45f, 1.74f);
    // A colour image's labels keep the neutral chroma that vekCreateImageFromImage gives them.
    if (vekIsColorImage(bin)) return labelled<Join::kSameValue>(bin, A.get(), vekCreateImageFromImage(bin), function);
    // The labellers write every voxel of an output that holds anything, so nothing is cleared first.
    ImagePtr out = unwrittenImageLike(bin, function);
    labelComponents<Join::kSameValue>(bin, A.get(), out->val, function, false);
    return out.release();
}

// Voxel counts of labels 0..max of a label image made here (its values are never negative).
Buffer<int> countsOf(const vekImage *label, int max, const char *function) {
    // One entry more than max, because the labels index it directly and max is itself a label.
    Buffer<int> counts(allocArray<int>(static_cast<std::size_t>(max) + 1, function));
    countLabels(label->val, label->n, counts.get(), static_cast<long>(max) + 1, function);
    return counts;
}

// Counts over the foreground only: entry 0 is 0.
Buffer<int> componentCounts(const vekImage *label, int &max, const char *function) {
    max = std::max(vekMaximumValue(label), 0);
    Buffer<int> counts = countsOf(label, max, function);
    // With the background at 0 here, the area of a background voxel also comes out as 0 when the
    // counts are used as a lookup table.
    counts[0] = 0;
    return counts;
}

// out[p] = bin[p] where keep(label[p]) holds, 0 elsewhere (label 0 is never kept).
template <typename Keep>
vekImage *keepComponents(const vekImage *bin, const vekImage *label, Keep &&keep) {
    vekImage *out = vekCreateImageFromImage(bin);
    const int n = bin->n;
    // Kept voxels take their value from bin, not from label, so a grey or multi-valued input keeps
    // its values.
    for (int p = 0; p < n; p++) {
        if (label->val[p] != 0 && keep(label->val[p])) out->val[p] = bin->val[p];
    }
    return out;
}

// The first label 1..max whose count strictly beats all before it (`better(a, b)`: a beats b),
// starting from `worst`; 0 when max < 1.
template <typename Better>
int firstBest(const int *counts, int max, int worst, Better &&better) {
    // The comparison is strict, so on a tie the lowest label wins: counts 0, 4, 9, 9 with
    // "greater" give label 2. A result of 0 means that there is nothing to choose.
    int best = 0, bestCount = worst;
    for (int l = 1; l <= max; l++) {
        if (better(counts[l], bestCount)) {
            best = l;
            bestCount = counts[l];
        }
    }
    return best;
}

// The labels 0..max ordered by count (stable bucket sort), decreasing or increasing.
Buffer<int> rankByCount(const int *counts, int max, char order, const char *function) {
    // The sort reorders its inputs, so it works on copies. The result gives the label at each
    // rank: counts 0, 5, 9, 2 give 2, 1, 3, 0 when decreasing and 0, 3, 1, 2 when increasing.
    const auto size = static_cast<std::size_t>(max) + 1;
    Buffer<int> value(allocArray<int>(size, function)), index(allocArray<int>(size, function));
    for (int l = 0; l <= max; l++) {
        value[l] = counts[l];
        index[l] = l;
    }
    vekBucketSort(value.get(), index.get(), max + 1, order);
    return index;
}

void checkComponentNumber(int K, const char *function) {
    if (K <= 0) vekError("Invalid number of components", function);
}

// K components of bin by rank (the background never ranks), keeping their input values.
vekImage *selectKComponents(const vekImage *bin, const vekAdjRel *A, int K, char order, const char *function) {
    checkComponentNumber(K, function);
    const ImagePtr label(fastLabelComp(bin, A, function));
    int max = 0;
    const Buffer<int> counts = componentCounts(label.get(), max, function);
    const Buffer<int> rank = rankByCount(counts.get(), max, order, function);
    Buffer<unsigned char> keep(allocArray<unsigned char>(static_cast<std::size_t>(max) + 1, function));
    // Label 0 is passed over without using up one of the K places. With ranks 0, 3, 1, 2 and K =
    // 2, labels 3 and 1 are kept. If K exceeds the number of components, the loop ends at max and
    // all are kept.
    for (int i = 0, taken = 0; i <= max && taken < K; i++) {
        if (rank[i] == 0) continue;
        keep[rank[i]] = 1;
        taken++;
    }
    return keepComponents(bin, label.get(), [&](int l) { return keep[l] != 0; });
}

// Every foreground voxel holding the voxel count of its component, the background 0.
vekImage *componentArea(const vekImage *bin, const vekAdjRel *Ain, const char *function) {
    const Relation A = labelRelation(Ain, bin, 1.42f, 1.74f);
    ImagePtr area(fastLabelComp(bin, A.get(), function));
    int max = 0;
    const Buffer<int> counts = componentCounts(area.get(), max, function);
    // Replaces each label by its count in the same image. Each voxel is read before it is
    // overwritten, and no other voxel depends on it.
    for (int p = 0; p < area->n; p++) area->val[p] = counts[area->val[p]];
    return area.release();
}

template <typename Keep>
vekImage *selectByArea(const vekImage *bin, const vekAdjRel *A, Keep &&keep, const char *function) {
    // The area image stands in for the label image, so keep receives an area instead of a label.
    // That works because a foreground voxel has an area of at least 1, and 0 still means
    // background.
    const ImagePtr area(componentArea(bin, A, function));
    return keepComponents(bin, area.get(), keep);
}

// Region counts of a label image: one entry per value 0..max, where max is the largest value
// (negative values are refused, having no entry).
Buffer<int> regionCounts(const vekImage *label, int &max, const char *function) {
    // The maximum is taken and negative values are refused before any value is used as an index.
    max = labelMaximum(label, function);
    return countsOf(label, max, function);
}

// map[0] = 0; map[v] = 1, 2, ... for the values v = 1..max (in increasing order) that pass, else 0.
template <typename Pass>
Buffer<int> relabelMap(const int *counts, int max, Pass &&pass, const char *function) {
    // New labels keep the order of the old ones. With counts 50, 3 and 20 for labels 1 to 3 and a
    // test of at least 10, the map is 0, 1, 0, 2.
    Buffer<int> map(allocArray<int>(static_cast<std::size_t>(max) + 1, function));
    int next = 1;
    for (int v = 1; v <= max; v++) map[v] = pass(counts[v]) ? next++ : 0;
    return map;
}

// Every value of label must be a valid index into map. Voxel p of the output depends on voxel p of
// the input alone, so label and out may be the same image, and the threads do not meet.
void applyMap(const vekImage *label, const int *map, vekImage *out) {
    const int n = label->n;
    const int *in = label->val;
    int *o = out->val;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) o[p] = map[in[p]];
    copyVoxelSizes(label, out);
}

template <typename Pass>
vekImage *selectRegions(const vekImage *label, Pass &&pass, const char *function) {
    int max = 0;
    const Buffer<int> counts = regionCounts(label, max, function);
    const Buffer<int> map = relabelMap(counts.get(), max, pass, function);
    // The copy supplies the sizes and other fields of the input; its voxel values are all
    // overwritten by applyMap.
    vekImage *out = vekCopyImage(label);
    applyMap(label, map.get(), out);
    return out;
}

// The K regions of the given rank order (the background never ranks), the j-th labelled j.
vekImage *selectKRegions(const vekImage *label, int K, char order, const char *function) {
    checkComponentNumber(K, function);
    int max = 0;
    const Buffer<int> counts = regionCounts(label, max, function);
    const Buffer<int> rank = rankByCount(counts.get(), max, order, function);
    Buffer<int> map(allocArray<int>(static_cast<std::size_t>(max) + 1, function));
    // New labels follow rank, not the old numbering. With ranks 2, 1, 3, 0 and K = 2, old label 2
    // becomes 1 and old label 1 becomes 2; the rest map to 0.
    for (int i = 0, j = 0; i <= max && j < K; i++) {
        if (rank[i] != 0) map[rank[i]] = ++j;
    }
    vekImage *out = vekCreateImage(label->xsize, label->ysize, label->zsize);
    applyMap(label, map.get(), out);
    return out;
}

// Grows the non-zero labels of out over its zero voxels under A: the kept voxels are stacked in
// raster order, and each voxel popped gives its label to its unlabelled neighbours, which are
// stacked in turn (depth first from the last kept voxel).
void growLabels(vekImage *out, const vekAdjRel *A, const char *function) {
    // The last voxel stacked spreads first, so a zero voxel does not always get the nearest label.
    // Under a relation of nearest neighbours the row 1 0 0 0 2 becomes 1 2 2 2 2. If no voxel is
    // labelled, the stack starts empty and the image stays 0.
    int *val = out->val;
    IntStack stack(function);
    for (int p = 0; p < out->n; p++) {
        if (val[p] != 0) stack.push(p);
    }
    const Neighborhood nb = neighborhoodOf(A, out, function);
    while (!stack.empty()) {
        const int p = stack.pop();
        nb.forEach(p, [&](int q) {
            if (val[q] == 0) {
                // The label is written before the push, so a voxel cannot be stacked twice.
                val[q] = val[p];
                stack.push(q);
            }
        });
    }
}

// A labelled set of every non-zero voxel of img with its value, pushed in raster order.
vekLabeledSet *labeledSetOf(const vekImage *img) {
    const int *val = img->val;
    return scanToLabeledSet(img, [&](int p) { return val[p] != 0; }, [&](int p) { return val[p]; });
}

} // namespace
} // namespace vek::detail::forest

extern "C" {

// Joins touching non-zero voxels whatever their values, so areas of values 1 and 2 that touch form
// one component. vekFastLabelComp would separate them.
vekImage *vekEasyLabelComp(const vekImage *bin, const vekAdjRel *A) {
    requireImage(bin, "vekEasyLabelComp");
    requireAdjRel(A, "vekEasyLabelComp");
    return labelled<Join::kNonZero>(bin, A, newImageLike(bin), "vekEasyLabelComp");
}

vekImage *vekFastLabelComp(const vekImage *bin, const vekAdjRel *Ain) {
    requireImage(bin, "vekFastLabelComp");
    requireAdjRelOrNull(Ain, "vekFastLabelComp");
    return fastLabelComp(bin, Ain, "vekFastLabelComp");
}

vekImage *vekLabelComp(const vekImage *bin, const vekAdjRel *A) {
    constexpr const char *fn = "vekLabelComp";
    requireImage(bin, fn);
    requireAdjRelOrNull(A, fn);
    const Relation rel = labelRelation(A, bin, 1.4142135f, 1.7320508f);
    ImagePtr out(newImageLike(bin));
    // A flood grows a component only along the relation's displacements; the union-find joins
    // every pair they link in either direction, which is what it computes for any relation.
    if (isSymmetric(rel.get())) {
        labelComponents<Join::kNonZero>(bin, rel.get(), out->val, fn);
    } else {
        voxelUnionFind<Join::kNonZero>(bin, rel.get(), out->val, fn);
    }
    return out.release();
}

// Reads the image as parent links, where a root is a voxel that is its own parent, and returns the
// root of p. The image is changed: the voxels on the walk are linked straight to the root, which
// shortens later calls.
int vekRootVoxel(vekImage *label, int p) {
    constexpr const char *fn = "vekRootVoxel";
    requireImage(label, fn, "Label Image");
    int *parent = label->val;
    const int n = label->n;
    checkElement(p, n, fn);
    int r = p;
    // Checks each link before following it. Nothing is written in this loop, so links that form no
    // tree are reported with the image unchanged.
    for (int steps = 0; parent[r] != r; steps++) {
        // A parent outside the image, or a walk longer than the image, is no tree.
        if (steps >= n) vekError("The parent links of voxel %d form a cycle", fn, p);
        checkElement(parent[r], n, fn);
        r = parent[r];
    }
    // With links 5 to 3, 3 to 1 and 1 to itself, the call for 5 finds root 1, relinks 5 to 1, then
    // stops at 3, which points at the root already. Called on a root, the loop does not run.
    while (parent[p] != r) {
        const int next = parent[p];
        parent[p] = r;
        p = next;
    }
    return r;
}

vekLabeledSet *vekLabelCompSet(const vekImage *bin, const vekAdjRel *A) {
    requireImage(bin, "vekLabelCompSet");
    requireAdjRelOrNull(A, "vekLabelCompSet");
    const ImagePtr label(fastLabelComp(bin, A, "vekLabelCompSet"));
    return labeledSetOf(label.get());
}

// Labels the borders so that each connected piece of one object's border gets its own label.
// Keeping the object values matters: the labelling joins equal values, so the borders of two
// touching objects stay apart. Ain is used for this labelling only, while the borders are found
// with the default relation.
vekImage *vekFindAndLabelObjectBorders(const vekImage *label_img, const vekAdjRel *Ain) {
    constexpr const char *fn = "vekFindAndLabelObjectBorders";
    requireImage(label_img, fn, "Label Image");
    requireAdjRelOrNull(Ain, fn);
    const Relation A = labelRelation(Ain, label_img, 1.4142135f, 1.7320508f);
    const ImagePtr borders(vekObjectBorders(const_cast<vekImage *>(label_img), nullptr, true, true));
    return fastLabelComp(borders.get(), A.get(), fn);
}

vekLabeledSet *vekLabelObjBorderSet(const vekImage *bin, const vekAdjRel *A) {
    requireImage(bin, "vekLabelObjBorderSet");
    requireAdjRelOrNull(A, "vekLabelObjBorderSet");
    const ImagePtr borders(vekFindAndLabelObjectBorders(bin, A));
    return labeledSetOf(borders.get());
}

// Gives a separate label to each connected piece of equal value, so a label used in two places
// that do not touch becomes two labels.
vekImage *vekRelabelRegions(const vekImage *labelled_img, const vekAdjRel *adj_rel) {
    requireImage(labelled_img, "vekRelabelRegions", "Label Image");
    requireAdjRel(adj_rel, "vekRelabelRegions");
    return labelled<Join::kSameValue>(labelled_img, adj_rel, newImageLike(labelled_img), "vekRelabelRegions");
}

vekImage *vekSelectLargestComp(const vekImage *bin, const vekAdjRel *Ain) {
    constexpr const char *fn = "vekSelectLargestComp";
    requireImage(bin, fn);
    requireAdjRelOrNull(Ain, fn);
    const ImagePtr label(fastLabelComp(bin, Ain, fn));
    int max = 0;
    const Buffer<int> counts = componentCounts(label.get(), max, fn);
    // Starting from INT_MIN, any component beats the initial count. On equal sizes the component
    // with the lower label is taken. Without components best is 0 and the output is empty.
    const int best = firstBest(counts.get(), max, INT_MIN, [](int a, int b) { return a > b; });
    return keepComponents(bin, label.get(), [best](int l) { return l == best; });
}

vekImage *vekSelectSmallestComp(const vekImage *bin, const vekAdjRel *A) {
    constexpr const char *fn = "vekSelectSmallestComp";
    requireImage(bin, fn);
    requireAdjRelOrNull(A, fn);
    const ImagePtr label(fastLabelComp(bin, A, fn));
    int max = 0;
    const Buffer<int> counts = componentCounts(label.get(), max, fn);
    // Starts from INT_MAX for the same reason, with the comparison reversed; ties again go to the
    // lower label.
    const int best = firstBest(counts.get(), max, INT_MAX, [](int a, int b) { return a < b; });
    return keepComponents(bin, label.get(), [best](int l) { return l == best; });
}

vekImage *vekSelectKLargestComp(const vekImage *bin, const vekAdjRel *A, int K) {
    requireImage(bin, "vekSelectKLargestComp");
    requireAdjRelOrNull(A, "vekSelectKLargestComp");
    return selectKComponents(bin, A, K, VEK_DECREASING, "vekSelectKLargestComp");
}

vekImage *vekSelectKSmallestComp(const vekImage *bin, const vekAdjRel *A, int K) {
    requireImage(bin, "vekSelectKSmallestComp");
    requireAdjRelOrNull(A, "vekSelectKSmallestComp");
    return selectKComponents(bin, A, K, VEK_INCREASING, "vekSelectKSmallestComp");
}

vekImage *vekComponentArea(const vekImage *bin, const vekAdjRel *A) {
    requireImage(bin, "vekComponentArea");
    requireAdjRelOrNull(A, "vekComponentArea");
    return componentArea(bin, A, "vekComponentArea");
}

vekImage *vekSelectCompAboveArea(const vekImage *bin, const vekAdjRel *A, int thres) {
    requireImage(bin, "vekSelectCompAboveArea");
    requireAdjRelOrNull(A, "vekSelectCompAboveArea");
    return selectByArea(bin, A, [thres](int area) { return area >= thres; }, "vekSelectCompAboveArea");
}

vekImage *vekSelectCompBelowArea(const vekImage *bin, const vekAdjRel *A, int thres) {
    requireImage(bin, "vekSelectCompBelowArea");
    requireAdjRelOrNull(A, "vekSelectCompBelowArea");
    // Both area limits are inclusive: a component of exactly thres voxels passes here and in
    // vekSelectCompAboveArea as well.
    return selectByArea(bin, A, [thres](int area) { return area <= thres; }, "vekSelectCompBelowArea");
}

vekImage *vekSelectCompInAreaInterval(const vekImage *bin, const vekAdjRel *A, int thres_min, int thres_max) {
    requireImage(bin, "vekSelectCompInAreaInterval");
    requireAdjRelOrNull(A, "vekSelectCompInAreaInterval");
    return selectByArea(
        bin, A, [=](int area) { return area >= thres_min && area <= thres_max; }, "vekSelectCompInAreaInterval");
}

// Counts by value, not by connection: two separate pieces of value 4 with 10 and 15 voxels both
// show 25. vekComponentArea would show 10 and 15. The counts serve directly as the map.
vekImage *vekRegionArea(const vekImage *label) {
    constexpr const char *fn = "vekRegionArea";
    requireImage(label, fn, "Label Image");
    int max = 0;
    Buffer<int> counts = regionCounts(label, max, fn);
    counts[0] = 0;
    vekImage *out = newImageLike(label);
    applyMap(label, counts.get(), out);
    return out;
}

vekImage *vekSelectLargestRegion(const vekImage *label_img) {
    constexpr const char *fn = "vekSelectLargestRegion";
    requireImage(label_img, fn, "Label Image");
    int max = 0;
    const Buffer<int> counts = regionCounts(label_img, max, fn);
    const int best = firstBest(counts.get(), max, INT_MIN, [](int a, int b) { return a > b; });
    vekImage *out = vekCreateImageFromImage(label_img);
    for (int p = 0; p < label_img->n; p++) {
        // The chosen region keeps its own value in the output, whereas vekSelectSmallestRegion
        // writes 1.
        if (best != 0 && label_img->val[p] == best) out->val[p] = best;
    }
    return out;
}

vekImage *vekSelectSmallestRegion(const vekImage *label) {
    constexpr const char *fn = "vekSelectSmallestRegion";
    requireImage(label, fn, "Label Image");
    int max = 0;
    const Buffer<int> counts = regionCounts(label, max, fn);
    const int best = firstBest(counts.get(), max, INT_MAX, [](int a, int b) { return a < b; });
    vekImage *out = newImageLike(label);
    for (int p = 0; p < label->n; p++) {
        // Without a region best is 0, and without this guard the background would be written as 1.
        if (best != 0 && label->val[p] == best) out->val[p] = 1;
    }
    return out;
}

vekImage *vekSelectRegionsAboveArea(const vekImage *label, int thres) {
    requireImage(label, "vekSelectRegionsAboveArea", "Label Image");
    return selectRegions(label, [thres](int count) { return count >= thres; }, "vekSelectRegionsAboveArea");
}

vekImage *vekSelectRegionsBelowArea(const vekImage *label, int thres) {
    requireImage(label, "vekSelectRegionsBelowArea", "Label Image");
    // Strictly below, unlike vekSelectCompBelowArea: a region of exactly thres voxels fails here
    // and passes vekSelectRegionsAboveArea, so the two region functions never both keep it.
    return selectRegions(label, [thres](int count) { return count < thres; }, "vekSelectRegionsBelowArea");
}

void vekSelectRegionsInAreaIntervalAux(const vekImage *label, vekImage *out, int min_area, int max_area) {
    constexpr const char *fn = "vekSelectRegionsInAreaIntervalAux";
    requireImage(label, fn, "Label Image");
    requireImage(out, fn, "Output Image");
    vekVerifyImageDomains(label, out, fn);
    int max = 0;
    const Buffer<int> counts = regionCounts(label, max, fn);
    // Counts and bounds meet as unsigned longs: a negative bound stands for a very large one.
    const auto lo = static_cast<unsigned long>(static_cast<long>(min_area));
    // A max_area of -1 thus means no upper limit, while a min_area of -1 lets no region pass.
    const auto hi = static_cast<unsigned long>(static_cast<long>(max_area));
    const Buffer<int> map = relabelMap(
        counts.get(), max,
        [=](int count) {
            const auto c = static_cast<unsigned long>(count);
            return c >= lo && c <= hi;
        },
        fn);
    // The counts and the map are complete before this first write, so out may be label itself, as
    // vekSelectRegionsInAreaIntervalInplace has it.
    applyMap(label, map.get(), out);
}

// The regions kept are renumbered in the order of their old values instead of keeping those
// values.
vekImage *vekSelectRegionsInAreaInterval(const vekImage *label, int min_area, int max_area) {
    requireImage(label, "vekSelectRegionsInAreaInterval", "Label Image");
    ImagePtr out(vekCreateImage(label->xsize, label->ysize, label->zsize));
    vekSelectRegionsInAreaIntervalAux(label, out.get(), min_area, max_area);
    return out.release();
}

void vekSelectRegionsInAreaIntervalInplace(vekImage *label, int min_area, int max_area) {
    requireImage(label, "vekSelectRegionsInAreaIntervalInplace", "Label Image");
    vekSelectRegionsInAreaIntervalAux(label, label, min_area, max_area);
}

vekImage *vekSelectKLargestRegions(const vekImage *label, int K) {
    requireImage(label, "vekSelectKLargestRegions", "Label Image");
    return selectKRegions(label, K, VEK_DECREASING, "vekSelectKLargestRegions");
}

vekImage *vekSelectKSmallestRegions(const vekImage *label, int K) {
    requireImage(label, "vekSelectKSmallestRegions", "Label Image");
    return selectKRegions(label, K, VEK_INCREASING, "vekSelectKSmallestRegions");
}

vekImage *vekSelectRegionsAboveAreaAndPropagateTheirLabels(const vekImage *label, int thres) {
    constexpr const char *fn = "vekSelectRegionsAboveAreaAndPropagateTheirLabels";
    requireImage(label, fn, "Label Image");
    const Relation A = labelRelation(nullptr, label, 1.4142135f, 1.7320508f);
    // Splits the input into connected pieces first, so the threshold applies to each piece and not
    // to the total of a label. The output numbers therefore come from the pieces, not from the
    // input labels.
    ImagePtr regions(vekRelabelRegions(label, A.get()));
    int max = 0;
    const Buffer<int> counts = componentCounts(regions.get(), max, fn);
    const Buffer<int> map = relabelMap(counts.get(), max, [thres](int count) { return count >= thres; }, fn);
    applyMap(regions.get(), map.get(), regions.get());
    // Small pieces and background are both 0 by now, so the growth fills them alike from the
    // pieces kept. When no piece reaches thres, the image stays 0.
    growLabels(regions.get(), A.get(), fn);
    return regions.release();
}

vekImage *vekSelectKLargestRegionsAndPropagateTheirLabels(const vekImage *label, const vekAdjRel *A, int K) {
    constexpr const char *fn = "vekSelectKLargestRegionsAndPropagateTheirLabels";
    requireImage(label, fn, "Label Image");
    requireAdjRel(A, fn);
    checkComponentNumber(K, fn);
    // The caller's relation is used twice, to split the labels into connected pieces and later to
    // grow the kept ones, so it also decides how far the labels can spread.
    const ImagePtr regions(vekRelabelRegions(label, A));
    int max = 0;
    const Buffer<int> counts = componentCounts(regions.get(), max, fn);
    const Buffer<int> rank = rankByCount(counts.get(), max, VEK_DECREASING, fn);
    Buffer<int> map(allocArray<int>(static_cast<std::size_t>(max) + 1, fn));
    // The largest piece gets label 1, the next 2, and so on up to K. The background is passed over
    // without taking a number, and with fewer than K pieces all are kept.
    for (int i = 0, j = 0; i <= max && j < K; i++) {
        if (rank[i] != 0) map[rank[i]] = ++j;
    }
    ImagePtr out(vekCreateImage(label->xsize, label->ysize, label->zsize));
    applyMap(regions.get(), map.get(), out.get());
    growLabels(out.get(), A, fn);
    return out.release();
}

} // extern "C"
