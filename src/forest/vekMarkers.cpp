/*
 * Builds and edits sets of labelled seeds for interactive or simulated segmentation. Markers come
 * from comparing a segmentation with its ground truth: at the centres of error components, as
 * disks around misclassified seeds, at superpixel pairs across the object border, or along a
 * distance band around that border. Other routines filter an existing seed set, move it between
 * image domains, turn a mask into a set, or mark the roots and leaves of a predecessor map. Seeds
 * are voxel indices, so the images that one call combines are checked for equal domains before
 * they are indexed together.
 */
#include "vekMarkers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/checks.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/regions.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/debugimage.hpp"
#include "vekDialog.h"
#include "vekRegion.h"
#include "vekSeeds.h"

namespace vek::detail::forest {
namespace {

// Up to nelem seeds of S labelled `label` that `keep` accepts, in list order, pushed at the head of
// a new set.
template <typename Keep>
vekLabeledSet *selectSeeds(const vekLabeledSet *S, int nelem, int label, Keep &&keep) {
    if (S == nullptr || nelem <= 0) return nullptr;
    LabeledSetPtr out;
    int count = 0;
    // Rejected seeds do not use up nelem. With accepted voxels 5, 9, 12 in that order and nelem 2,
    // the result is 9 then 5, because each insertion goes to the head.
    for (const vekLabeledSet *s = S; s != nullptr && count < nelem; s = s->next) {
        if (s->label != label || !keep(s->elem)) continue;
        // vekInsertLabeledSet needs the address of a raw pointer, so ownership leaves the smart
        // pointer for the call and returns with the new head.
        vekLabeledSet *head = out.release();
        vekInsertLabeledSet(&head, s->elem, s->label);
        out.reset(head);
        count++;
    }
    return out.release();
}

// Takes over the dimensions alone; vekRelabelSegmentationErrorComponents therefore copies the
// voxel sizes in a separate step.
ImagePtr zerosLike(const vekImage *img) {
    return ImagePtr(vekCreateImage(img->xsize, img->ysize, img->zsize));
}

// 255 at the voxels with pred > 0 that `candidate` accepts and that are no neighbour's predecessor.
template <typename Candidate>
vekImage *leaves(const vekImage *pred, const vekAdjRel *A, Candidate &&candidate, const char *function) {
    requireImage(pred, function, "Predecessor Map");
    requireAdjRel(A, function);
    ImagePtr out(newImageLike(pred));
    const Neighborhood nb = neighborhoodOf(A, pred, function);
    const int *pv = pred->val;
    int *ov = out->val;
    const int n = pred->n;
    // The product is formed in 64 bits, since voxels times neighbours can exceed int on a large
    // volume.
    const int nt = threadsFor(static_cast<long long>(n) * A->n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        if (pv[p] <= 0 || !candidate(p)) continue;
        // A child is found only if A relates it to p, so A must cover the adjacency the map was
        // built with; otherwise inner voxels of a path come out as leaves. Each iteration writes
        // ov[p] alone, which lets the loop run in parallel.
        const bool hasChild = nb.anyOf(p, [&](int q) { return pv[q] == p; }, [] { return false; });
        if (!hasChild) ov[p] = 255;
    }
    return out.release();
}

// A domain and its voxel indexing, for the images and multiband images seeds are moved between.
struct Grid {
    int xsize, ysize, zsize;
    std::int64_t n;
};

// The seeds of S, given in `from`, shifted to `to` with the two grids centred on each other.
vekLabeledSet *adjustSeeds(const vekLabeledSet *S, Grid from, Grid to, const char *function) {
    // All elements are checked before the first insertion, because the coordinates computed below
    // mean nothing for an index outside the source grid.
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next) {
        if (s->elem < 0 || s->elem >= from.n) invalidElement(s->elem, static_cast<int>(from.n), function);
    }
    // Half the size difference per axis, truncated toward zero and negative when the target is
    // smaller. Moving voxel 7 from a 4x3x1 grid to 8x5x1: it is (3, 1, 0), the offsets are 2, 1,
    // 0, so it lands on (5, 2, 0), index 5 + 8 * 2 = 21.
    const int ox = (to.xsize - from.xsize) / 2, oy = (to.ysize - from.ysize) / 2, oz = (to.zsize - from.zsize) / 2;
    const int plane = from.xsize * from.ysize;
    LabeledSetPtr out;
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next) {
        const int z = s->elem / plane, y = (s->elem % plane) / from.xsize, x = s->elem % from.xsize;
        const int u = x + ox, v = y + oy, w = z + oz;
        // Seeds outside the target are dropped, so the result can be shorter than S. The test is
        // per axis because a flattened index would hide the error: u = -1 would wrap onto the end
        // of the previous row.
        if (u < 0 || v < 0 || w < 0 || u >= to.xsize || v >= to.ysize || w >= to.zsize) continue;
        vekLabeledSet *head = out.release();
        vekInsertLabeledSet(&head, u + to.xsize * (v + to.ysize * w), s->label);
        out.reset(head);
    }
    return out.release();
}

Grid gridOf(const vekImage *img) { return Grid{img->xsize, img->ysize, img->zsize, img->n}; }
Grid gridOf(const vekMImage *img) {
    return Grid{img->xsize, img->ysize, img->zsize, static_cast<std::int64_t>(img->n)};
}

// (x, y, z) of voxel p.
struct Coords {
    int xsize, plane;
    void operator()(int p, int &x, int &y, int &z) const {
        // With xsize 4 and plane 12, voxel 17 gives z = 1, r = 5, y = 1, x = 1.
        z = p / plane;
        const int r = p - z * plane;
        y = r / xsize;
        x = r - y * xsize;
    }
};

// The radius-1 relation of an image: a circle for a planar one, a sphere for a volume.
vekAdjRel *unitRelation(const vekImage *img, float radius = 1.0f) {
    // The radius is 1 only by default; vekMarkersFromMisclassifiedSeeds passes its search and disk
    // radii here. The caller owns the relation.
    return img->zsize == 1 ? vekCircular(radius) : vekSpheric(radius);
}

// A marker pair candidate: an object superpixel, an adjacent background one and their distance.
struct SuperpixelPair {
    // Both are 0-based region indices, that is, superpixel label minus one.
    int object, background;
    float distance;
};

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

// A null label stands for no segmentation yet: every voxel counts as an error, and the components
// are then those of the ground truth itself. The caller owns the returned image.
vekImage *vekRelabelSegmentationErrorComponents(const vekImage *gt_image, const vekImage *label, const vekAdjRel *A) {
    constexpr const char *fn = "vekRelabelSegmentationErrorComponents";
    requireImage(gt_image, fn, "Ground-truth Image");
    requireImageOrNull(label, fn, "Label Image");
    requireAdjRel(A, fn);
    if (label != nullptr) vekVerifyImageDomains(gt_image, label, fn);
    // The true label plus one marks an error, so that touching errors of two true labels differ.
    ImagePtr errors = zerosLike(gt_image);
    const int *gv = gt_image->val;
    for (int p = 0; p < gt_image->n; p++) {
        // Correct voxels keep 0. The added one keeps errors on true label 0 apart from them: a
        // missed voxel of label 0 becomes 1, one of label 2 becomes 3.
        if (label == nullptr || label->val[p] != gv[p]) errors->val[p] = gv[p] + 1;
    }
    vekImage *out = vekRelabelRegions(errors.get(), A);
    copyVoxelSizes(gt_image, out);
    return out;
}

vekLabeledSet *vekGeodesicMarkersForSegmentation(const vekImage *gt_image, const vekImage *label) {
    constexpr const char *fn = "vekGeodesicMarkersForSegmentation";
    requireImage(gt_image, fn, "Ground-truth Image");
    requireImageOrNull(label, fn, "Label Image");
    if (label != nullptr) vekVerifyImageDomains(gt_image, label, fn);
    const AdjRelPtr A(unitRelation(gt_image));
    const ImagePtr components(vekRelabelSegmentationErrorComponents(gt_image, label, A.get()));
    // The error components are left behind for inspection; a robot that cannot write them still
    // places its markers.
    writeDebugImage(components.get(), "tmp/relabelled.pgm", fn, "the error components are not written");
    vekLabeledSet *centres = vekGeodesicCenters(components.get());
    // The centres arrive with labels that do not refer to the ground truth, so each is overwritten
    // with the true label at its voxel, which makes the marker correct the error it sits in.
    for (vekLabeledSet *s = centres; s != nullptr; s = s->next) s->label = gt_image->val[s->elem];
    return centres;
}

// Paints disks of true labels into seed_image, where a negative value means unmarked, and returns
// how many disks were painted. Seeds are tried in list order, so earlier ones take the budget and
// the space first.
int vekMarkersFromMisclassifiedSeeds(vekImage *seed_image, const vekLabeledSet *all_seeds, vekBMap *used_seeds,
                                     int nseeds, int number_of_objects, const vekImage *gt_image,
                                     const vekImage *label, int dist_border, int max_marker_radius,
                                     int min_marker_radius) {
    constexpr const char *fn = "vekMarkersFromMisclassifiedSeeds";
    requireImage(seed_image, fn, "Seed Image");
    requireRecord(used_seeds, fn, "Used seeds");
    requireImage(gt_image, fn, "Ground-truth Image");
    requireImageOrNull(label, fn, "Label Image");
    vekVerifyImageDomains(gt_image, seed_image, fn);
    if (label != nullptr) vekVerifyImageDomains(gt_image, label, fn);
    if (number_of_objects <= 0) vekError("Invalid number of objects: %d", fn, number_of_objects);
    // The map is indexed by voxel, so it needs at least one bit per voxel; a longer map is
    // accepted.
    if (used_seeds->n < gt_image->n) vekError("The map of used seeds has %d bits for %d voxels", fn, used_seeds->n, gt_image->n);
    checkElements(all_seeds, gt_image->n, fn);
    const int *gt = gt_image->val;
    // Budgets are indexed by the seeds' labels and by the ground truth at the seeds.
    for (const vekLabeledSet *s = all_seeds; s != nullptr; s = s->next) {
        for (const int l : {s->label, gt[s->elem]}) {
            if (l < 0 || l >= number_of_objects)
                vekError("Label %d of the seed at voxel %d is outside 0..%d", fn, l, s->elem, number_of_objects - 1);
        }
    }
    Buffer<int> budget(allocArray<int>(static_cast<std::size_t>(number_of_objects), fn));
    // The integer division drops the remainder: 10 seeds over 3 objects give 3 each. With fewer
    // seeds than objects every budget is 0 and the loop below never starts.
    std::fill_n(budget.get(), number_of_objects, nseeds / number_of_objects);

    // Searching farther than this cannot change a disk: once the boundary is at least dist_border
    // + max_marker_radius away, the radius is capped at max_marker_radius. The sum is taken in 64
    // bits so that it cannot overflow.
    const std::int64_t reach = std::int64_t{dist_border} + max_marker_radius;
    const auto searchRadius = static_cast<float>(std::max<std::int64_t>(reach, 0));
    const AdjRelPtr search(unitRelation(gt_image, searchRadius));
    const Neighborhood around = neighborhoodOf(search.get(), gt_image, fn);
    int *marks = seed_image->val;
    int painted = 0;
    for (const vekLabeledSet *s = all_seeds; s != nullptr && vekCheckNewSeeds(budget.get(), number_of_objects) != 0;
         s = s->next) {
        const int p = s->elem;
        if (label != nullptr && label->val[p] == gt[p]) continue;
        // Also skips seeds covered by a disk painted earlier in this call, and repeated entries of
        // the list.
        if (marks[p] >= 0) continue;
        if (budget[s->label] <= 0) continue;
        // The distance to the nearest voxel of another true label, in whole voxels.
        std::int64_t boundary = INT_MAX;
        around.forEach(p, [&](int q, int i) {
            if (gt[q] == gt[p]) return;
            const vekVoxel d = around.displacement(i);
            const auto d2 = static_cast<float>(d.x * d.x + d.y * d.y + d.z * d.z);
            // Rounding down never overstates the room around the seed: a diagonal neighbour at
            // 1.41 counts as distance 1.
            boundary = std::min<std::int64_t>(boundary, static_cast<std::int64_t>(std::floor(std::sqrt(d2))));
        });
        // With dist_border 2 and max_marker_radius 5, a boundary at 4 gives radius 2, and no
        // boundary in reach leaves INT_MAX and gives 5. A min_marker_radius of 3 would reject the
        // first seed without spending budget.
        const std::int64_t radius = std::min<std::int64_t>(boundary - dist_border, max_marker_radius);
        if (radius < min_marker_radius) continue;
        const AdjRelPtr disk(unitRelation(gt_image, static_cast<float>(std::max<std::int64_t>(radius, 0))));
        // The seed's own voxel must be visited too; a disk of radius 0 consists of nothing else.
        const Neighborhood marker(disk.get(), gt_image->xsize, gt_image->ysize, gt_image->zsize, fn, Origin::kVisit);
        // Each voxel gets its own true label, not the seed's. This matters when dist_border is 0,
        // since the disk may then touch the nearest voxel of another label.
        marker.forEach(p, [&](int q) { marks[q] = gt[q]; });
        painted++;
        budget[gt[p]]--;
        // Only seeds that painted a disk are recorded; skipped ones stay unset in the map.
        vekBMapSet1(used_seeds, p);
    }
    return painted;
}

// Places one object and one background seed, at the superpixel centres, for each adjacent pair
// whose majorities disagree. Label 1 means object and 0 background, whatever the ground-truth
// values are.
vekLabeledSet *vekBorderMarkersForSuperpixelSegmentation(const vekImage *label_image, const vekImage *gt_image,
                                                         const vekDataSet *dataset) {
    constexpr const char *fn = "vekBorderMarkersForSuperpixelSegmentation";
    requireImage(label_image, fn, "Label Image");
    requireImage(gt_image, fn, "Ground-truth Image");
    requireRecord(dataset, fn, "Dataset");
    vekVerifyImageDomains(label_image, gt_image, fn);
    const int n = dataset->nsamples;
    requireRegionLabels(label_image, n, fn);
    requireRegionSamples(dataset, n, fn);
    const AdjRelPtr A(unitRelation(label_image));
    // The graph only reads the data set.
    const RegionGraphPtr graph(regionGraphOf(label_image, const_cast<vekDataSet *>(dataset), A.get(),
                                             threadsFor(static_cast<long long>(label_image->n) * A->n), fn));
    // Object superpixels: more voxels of nonzero ground truth than of zero.
    Buffer<int> balance(allocArray<int>(static_cast<std::size_t>(std::max(n, 1)), fn));
    // Labels start at 1, hence the shift. A superpixel with 5 object voxels and 3 others ends at
    // +2; a tie ends at 0 and counts as background in the tests below.
    for (int p = 0; p < label_image->n; p++) balance[label_image->val[p] - 1] += gt_image->val[p] != 0 ? 1 : -1;
    const ArcWeight weight(dataset);
    std::size_t npairs = 0;
    for (int k = 0; k < n; k++) {
        if (balance[k] <= 0) continue;
        // This pass counts the pairs to size the array; the filling pass must apply the same two
        // tests, or it would write past the end. Starting from object superpixels only keeps a
        // pair from being listed from both sides.
        for (const vekSet *s = graph->node[k].adjacent; s != nullptr; s = s->next) npairs += balance[s->elem] <= 0;
    }
    Buffer<SuperpixelPair> pairs(allocUninitializedArray<SuperpixelPair>(std::max<std::size_t>(npairs, 1), fn));
    std::size_t m = 0;
    for (int k = 0; k < n; k++) {
        if (balance[k] <= 0) continue;
        for (const vekSet *s = graph->node[k].adjacent; s != nullptr; s = s->next) {
            if (balance[s->elem] <= 0) pairs[m++] = SuperpixelPair{k, s->elem, weight(k, s->elem)};
        }
    }
    // Largest distance first. Stability keeps equal distances in region and adjacency order, so
    // the seed order is reproducible.
    std::stable_sort(pairs.get(), pairs.get() + m,
                     [](const SuperpixelPair &a, const SuperpixelPair &b) { return a.distance > b.distance; });
    int ncentres = 0;
    const Buffer<vekVoxel> centre(vekGeodesicCenterVoxelCoords(label_image, &ncentres));
    const auto voxelOf = [&](int region) {
        const vekVoxel v = centre[region];
        return vekGetVoxelIndex(label_image, v);
    };
    LabeledSetPtr out;
    for (std::size_t i = 0; i < m; i++) {
        insertSeed(out, voxelOf(pairs[i].object), 1);
        insertSeed(out, voxelOf(pairs[i].background), 0);
    }
    return out.release();
}

// Stops at the first positive entry; zero and negative entries count as spent, and an empty array
// gives 0. It serves above as the test for any budget left.
int vekCheckNewSeeds(const int *values, int n) {
    for (int i = 0; i < n; i++) {
        if (values[i] > 0) return 1;
    }
    return 0;
}

vekLabeledSet *vekBorderMarkersForPixelSegmentation(const vekImage *grad, const vekImage *gt_image, float dist) {
    constexpr const char *fn = "vekBorderMarkersForPixelSegmentation";
    requireImage(grad, fn, "Gradient Image");
    requireImage(gt_image, fn, "Ground-truth Image");
    vekVerifyImageDomains(grad, gt_image, fn);
    const bool planar = gt_image->zsize == 1;
    const AdjRelPtr A1(planar ? vekCircular(1.0f) : vekSpheric(1.0f));
    // The wider relation adds the diagonal neighbours (1.41 in the plane, up to 1.73 in a volume),
    // so distances can spread diagonally, while A1 keeps to face neighbours for borders and
    // medians.
    const AdjRelPtr A2(planar ? vekCircular(1.5f) : vekSpheric(1.7320508f));
    const int n = gt_image->n;

    // The band: a Euclidean distance propagation from the object border of the ground truth, on
    // both sides of it, that ends at the first voxel farther than dist.
    ImagePtr cost = zerosLike(gt_image), root = zerosLike(gt_image), band = zerosLike(gt_image);
    int *cv = cost->val, *rv = root->val, *bv = band->val;
    for (int p = 0; p < n; p++) cv[p] = INT_MAX;
    // The queue orders voxels by cv itself, so a queued voxel's cost may change only after it has
    // been taken out.
    OwnedQueue Q(vekCreateGQueue(65536, n, cv));
    GQueueOps queue(&Q.Q, cv);
    {
        const SetPtr border(vekObjectBorderSet(const_cast<vekImage *>(gt_image), A1.get()));
        for (const vekSet *s = border.get(); s != nullptr; s = s->next) {
            cv[s->elem] = 0;
            rv[s->elem] = s->elem;
            queue.insert(s->elem, 0);
        }
    }
    // Costs are squared distances, so dist is squared too: with dist 2, a voxel at cost 4 joins
    // the band and the first one at cost 5 ends it.
    const float limit = dist * dist;
    const Coords coords{gt_image->xsize, gt_image->xsize * gt_image->ysize};
    const Neighborhood nb = neighborhoodOf(A2.get(), gt_image, fn);
    for (int p = queue.pop(); p != VEK_NIL; p = queue.pop()) {
        if (static_cast<float>(cv[p]) > limit) break;
        bv[p] = 1;
        int rx, ry, rz;
        coords(rv[p], rx, ry, rz);
        nb.forEach(p, [&](int q) {
            if (cv[q] <= cv[p]) return;
            int x, y, z;
            coords(q, x, y, z);
            // Measured straight from the root of p rather than summed along the path, and in 64
            // bits because the squares may exceed int.
            const std::int64_t d2 = std::int64_t{x - rx} * (x - rx) + std::int64_t{y - ry} * (y - ry) +
                                    std::int64_t{z - rz} * (z - rz);
            // On a tie the earlier root stays. Passing this test also bounds d2 below cv[q], so
            // the cast to int loses nothing.
            if (d2 >= cv[q]) return;
            if (queue.color(q) == VEK_GRAY) queue.takeOut(q);
            cv[q] = static_cast<int>(d2);
            rv[q] = rv[p];
            queue.insert(q, cv[q]);
        });
    }

    // The seeds: the band's own border, ordered by the median gradient around their roots.
    const SetPtr seeds(vekObjectBorderSet(band.get(), A1.get()));
    // The border set must be taken before this reuse, since the medians overwrite band values.
    // Voxels off the border keep their old values, which is harmless because only border voxels
    // are queued.
    int *key = bv; // the band image is no longer needed
    for (const vekSet *s = seeds.get(); s != nullptr; s = s->next) {
        // The gradient is sampled at the seed's root on the object border, not at the seed, so a
        // seed ranks by the strength of the edge it came from.
        key[s->elem] = vekMedianValueInAdjacency(grad, rv[s->elem], A1.get());
    }
    OwnedQueue K(vekCreateGQueue(65536, n, key));
    // Set before the first insertion. The highest median leaves first and is pushed first, so it
    // ends up last in the returned list.
    K.Q->removal_policy = VEK_REMOVE_MAX;
    GQueueOps byKey(&K.Q, key);
    for (const vekSet *s = seeds.get(); s != nullptr; s = s->next) byKey.insert(s->elem, key[s->elem]);
    LabeledSetPtr out;
    for (int p = byKey.pop(); p != VEK_NIL; p = byKey.pop()) {
        vekLabeledSet *head = out.release();
        vekInsertLabeledSet(&head, p, gt_image->val[p]);
        out.reset(head);
    }
    return out.release();
}

vekLabeledSet *vekGetSeeds(const vekLabeledSet *S, int nelem, int label) {
    return selectSeeds(S, nelem, label, [](int) { return true; });
}

vekLabeledSet *vekGetMisclassifiedSeeds(const vekLabeledSet *S, int nelem, int label, const vekImage *gt_image,
                                        const vekImage *cl_image) {
    constexpr const char *fn = "vekGetMisclassifiedSeeds";
    if (S == nullptr || nelem <= 0) return nullptr;
    // Without a classification no seed can be ruled out as correct, so the selection falls back to
    // the label alone and gt_image is not read.
    if (cl_image == nullptr) return vekGetSeeds(S, nelem, label);
    requireImage(gt_image, fn, "Ground-truth Image");
    requireImage(cl_image, fn, "Classified Image");
    vekVerifyImageDomains(gt_image, cl_image, fn);
    // The whole set is checked, other labels included, because the filter indexes both images by
    // element.
    checkElements(S, gt_image->n, fn);
    return selectSeeds(S, nelem, label, [&](int p) { return gt_image->val[p] != cl_image->val[p]; });
}

// Seeds keep their labels and their offset from the image centre; those that fall outside output
// are left out.
vekLabeledSet *vekAdjustSeedCoordinates(const vekLabeledSet *Sin, const vekImage *orig, const vekMImage *output) {
    requireImage(orig, "vekAdjustSeedCoordinates", "Input Image");
    requireMImage(output, "vekAdjustSeedCoordinates", "Output Image");
    return adjustSeeds(Sin, gridOf(orig), gridOf(output), "vekAdjustSeedCoordinates");
}

vekLabeledSet *vekMAdjustSeedCoordinates(const vekLabeledSet *S, const vekMImage *input, const vekMImage *output) {
    requireMImage(input, "vekMAdjustSeedCoordinates", "Input Image");
    requireMImage(output, "vekMAdjustSeedCoordinates", "Output Image");
    return adjustSeeds(S, gridOf(input), gridOf(output), "vekMAdjustSeedCoordinates");
}

vekSet *vekBinaryMaskToSet(const vekImage *mask) {
    requireImage(mask, "vekBinaryMaskToSet", "Mask");
    vekSet *S = nullptr;
    for (int p = 0; p < mask->n; p++) {
        // Negative values count as mask here, whereas vekLeafVoxelsOnMask accepts only positive
        // ones.
        if (mask->val[p] != 0) vekInsertSet(&S, p);
    }
    return S;
}

vekImage *vekRootVoxels(const vekImage *pred) {
    requireImage(pred, "vekRootVoxels", "Predecessor Map");
    vekImage *out = vekCreateImage(pred->xsize, pred->ysize, pred->zsize);
    const int n = pred->n;
    const int *pv = pred->val;
    int *ov = out->val;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) ov[p] = pv[p] == VEK_NIL ? 255 : 0;
    return out;
}

vekImage *vekLeafVoxels(const vekImage *pred, const vekAdjRel *A) {
    return leaves(pred, A, [](int) { return true; }, "vekLeafVoxels");
}

// The mask restricts which voxels may be marked, not which count as children: a voxel whose only
// child lies outside the mask is still no leaf.
vekImage *vekLeafVoxelsOnMask(const vekImage *pred, const vekAdjRel *A, const vekImage *mask) {
    constexpr const char *fn = "vekLeafVoxelsOnMask";
    requireImage(pred, fn, "Predecessor Map");
    requireImage(mask, fn, "Mask");
    vekVerifyImageDomains(pred, mask, fn);
    const int *mv = mask->val;
    return leaves(pred, A, [mv](int p) { return mv[p] > 0; }, fn);
}

} // extern "C"
