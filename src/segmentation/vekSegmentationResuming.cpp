// Queries of a contour editor over anchors: a local maximum of a weight image, the error voxel
// farthest from a point, anchors moved onto a reference contour and ordered along it, and the
// anchors far from a mask.
#include <algorithm>
#include <climits>
#include <cmath>

#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/clock.hpp"
#include "vekAdjacency.h"
#include "vekDialog.h"
#include "vekGQueue.h"
#include "vekImageMath.h"
#include "vekMathMorph.h"
#include "vekRepresentation.h"
#include "vekSegmentation.h"

namespace {

using namespace vek::detail;
using forest::AdjRelPtr;
using forest::ImagePtr;
using forest::IntStack;
using forest::Marks;
using seg::ClockRing;

constexpr const char *kOutsideDomain = "Voxel index outside the image domain";

// Called before a caller's index is used to read an image, because the loops below index val
// directly; the accepted range is 0 to n - 1.
void requireVoxel(const vekImage *img, int p, const char *fn) {
    if (p < 0 || p >= img->n) vekError(kOutsideDomain, fn);
}

// The error region of two masks: their difference dilated by A.
ImagePtr errorRegion(const vekImage *a, const vekImage *b, const vekAdjRel *A) {
    // The difference sits in an owning pointer so that it is released on return; only the dilated
    // image passes to the caller.
    ImagePtr diff(vekXor(a, b));
    return ImagePtr(vekDilate(diff.get(), A, nullptr));
}

// The points ordered by the step at which a clockwise walk along contour from the first point
// reaches them; a point the walk misses takes the step after the previous point's.
vekSet *sortAlongContour(const vekImage *mask, const vekImage *contour, const vekSet *points, const char *fn) {
    // An empty set has no first point to start the walk from, so it yields an empty result.
    if (points == nullptr) return nullptr;
    const ClockRing ring(mask->xsize, mask->ysize);
    const int nd = ring.n(), n = mask->n;
    const int *m = mask->val, *c = contour->val;
    const int s = points->elem;
    const auto inMask = [&](int d) {
        const int q = ring.at(s, d);
        return q >= 0 && m[q] != 0;
    };
    // Picks the direction in which the walk leaves the first point s. Codes are tried from 1
    // upwards until one lands in the mask; code 0 is left as the fallback when none does.
    int dir = 1;
    while (dir < nd && !inMask(dir)) dir++;
    if (dir == nd) dir = 0;
    // Moves past the run of mask neighbours to the first code outside the mask. If codes 3, 4 and
    // 5 are in the mask, dir goes from 3 to 6. The bound t < nd ends the loop when s is surrounded
    // by mask voxels.
    for (int t = 0; t < nd && inMask(dir); t++) dir = (dir + 1) % nd;

    // A step of -1 means the walk has not visited the voxel; this value both guides the walk and
    // later identifies the points it missed.
    Buffer<int> step(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> prev(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    std::fill(step.get(), step.get() + n, -1);
    std::fill(prev.get(), prev.get() + n, -1);
    Buffer<int> fifo(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    Marks queued(n, fn);
    int head = 0, tail = 0, k = 0;
    fifo[tail++] = s;
    queued.set(s);
    // Every voxel taken out gets the next step number and adds at most one successor, so this is a
    // single path and not a flood. It ends at the first voxel with no unvisited contour neighbour,
    // which leaves separate contour pieces without steps.
    while (head < tail) {
        const int v = fifo[head++];
        step[v] = k++;
        // Past the first point, the search starts from the ring code relating v to its
        // predecessor, so the turn depends on where the walk came from; a negative code falls back
        // to 0.
        int d = v == s ? dir : ring.codeOf(prev[v], v);
        if (d < 0) d = 0;
        for (int t = 0; t < nd; t++, d = (d + 1) % nd) {
            const int q = ring.at(v, d);
            if (q < 0 || c[q] == 0 || step[q] >= 0) continue;
            prev[q] = v;
            if (!queued.test(q)) {
                queued.set(q);
                fifo[tail++] = q;
            }
            break;
        }
    }
    // Ordered by step, the later point of the list first among equal steps.
    struct Point {
        int elem, step, index;
    };
    const int np = vekSetSize(points);
    Buffer<Point> pts(allocUninitializedArray<Point>(static_cast<std::size_t>(np), fn));
    int i = 0, last = -1;
    for (const vekSet *e = points; e != nullptr; e = e->next, i++) {
        // With steps 5, missed, missed, 9 in list order, the missed points get 6 and 7, because
        // last also advances over missed points.
        const int st = step[e->elem] >= 0 ? step[e->elem] : last + 1;
        pts[i] = Point{e->elem, st, i};
        last = st;
    }
    // The index decides between equal steps, so the order is fully determined although std::sort
    // is not stable.
    std::sort(pts.get(), pts.get() + np,
              [](const Point &a, const Point &b) { return a.step != b.step ? a.step < b.step : a.index > b.index; });
    vekSet *out = nullptr;
    // Insertion puts an element at the head, so going from last to first leaves the smallest step
    // in front.
    for (int j = np - 1; j >= 0; j--) vekInsertSet(&out, pts[j].elem);
    return out;
}

} // namespace

extern "C" {

int vekLocalMaximum(const vekImage *weights, int p, const vekAdjRel *disk) {
    constexpr const char *fn = "vekLocalMaximum";
    requireImage(weights, fn, "Weight image");
    requireAdjRel(disk, fn);
    requireVoxel(weights, p, fn);
    const int *w = weights->val;
    int current = p;
    for (int i = 1; i < disk->n; i++) {
        const vekVoxel u = vekGetVoxelCoord(weights, current);
        const vekVoxel v{u.x + disk->dx[i], u.y + disk->dy[i], u.z + disk->dz[i], 0};
        if (!vekValidVoxel(weights, v)) continue;
        const int q = vekGetVoxelIndex(weights, v);
        // The comparison is strict, so equal weights do not move the position and p comes back
        // when nothing heavier is met.
        if (w[q] > w[current]) current = q;
    }
    return current;
}

// Distances are measured from p through the dilated error region and not straight across the
// image. The result is -1 when no voxel qualifies, so callers must test it before using it as an
// index.
int vekFurthestInError(const vekImage *source, const vekImage *target, const vekImage *mask, int p) {
    constexpr const char *fn = "vekFurthestInError";
    requireImage(source, fn, "Source image");
    requireImage(target, fn, "Target image");
    requireImageOrNull(mask, fn);
    vekVerifyImageDomains(source, target, fn);
    if (mask != nullptr) {
        vekVerifyImageDomains(source, mask, fn);
        vekVerifyImageDomains(target, mask, fn);
    }
    requireVoxel(source, p, fn);
    const forest::Relation A = forest::Relation::orDefault(nullptr, source->zsize, 1.0f, 1.0f);
    const ImagePtr region = errorRegion(source, target, A.get());
    vekSet *start = nullptr;
    vekInsertSet(&start, p);
    const SetPtr owned(start);
    const ImagePtr dist(vekGeodesicDistTransFromSet(region.get(), start, nullptr));
    const ImagePtr grad(vekMorphGrad(target, A.get()));
    const int *r = region->val, *d = dist->val, *g = grad->val;
    const int *m = mask != nullptr ? mask->val : nullptr;
    int best = -1, far = -1;
    for (int q = 0; q < source->n; q++) {
        // Skips voxels outside the region, those on either side of a border in target (non-zero
        // gradient), those outside the optional mask, and those the distance transform left at
        // INT_MAX, which would otherwise win as the farthest.
        if (r[q] == 0 || g[q] != 0 || (m != nullptr && m[q] == 0) || d[q] == INT_MAX) continue;
        // Starting far at -1 lets a voxel at distance 0 qualify; among equal distances the lowest
        // index is kept.
        if (d[q] > far) {
            far = d[q];
            best = q;
        }
    }
    return best;
}

// Anchors grow competing fronts through the error region, and each one moves to a contour voxel
// its own front claimed. An anchor whose front claims none keeps its position. The input set is
// left unchanged and the result is a new list, ordered along the contour.
vekSet *vekQueryForAnchorsPosition(const vekImage *gt_contour, const vekImage *source_mask, const vekImage *gt_mask,
                                   const vekSet *anchors) {
    constexpr const char *fn = "vekQueryForAnchorsPosition";
    requireImage(gt_contour, fn, "Contour image");
    requireImage(source_mask, fn, "Source mask");
    requireImage(gt_mask, fn, "Ground-truth mask");
    vekVerifyImageDomains(gt_contour, gt_mask, fn);
    vekVerifyImageDomains(gt_contour, source_mask, fn);
    for (const vekSet *a = anchors; a != nullptr; a = a->next) requireVoxel(gt_contour, a->elem, fn);
    if (anchors == nullptr) return nullptr;
    const int n = gt_contour->n;
    const int *c = gt_contour->val;
    // These radii take in the diagonal neighbours: 1.5 covers the square root of 2 (about 1.41) in
    // a slice, and 1.75 covers the square root of 3 (about 1.73) in a volume.
    const AdjRelPtr A(gt_contour->zsize == 1 ? vekCircular(1.5f) : vekSpheric(1.75f));
    const ImagePtr region = errorRegion(gt_mask, source_mask, A.get());
    const int *reg = region->val;
    const Neighborhood nb = neighborhoodOf(A.get(), gt_contour, fn);

    Buffer<int> cost(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> root(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    std::fill(cost.get(), cost.get() + n, INT_MAX);
    std::fill(root.get(), root.get() + n, -1);
    Marks done(n, fn);
    // The queue reads priorities from cost, so a voxel's cost must be written before the voxel is
    // inserted.
    forest::OwnedQueue Q(vekCreateGQueue(65536, n, cost.get()));
    for (const vekSet *a = anchors; a != nullptr; a = a->next) {
        const int p = a->elem;
        // Cost 0 cannot be improved, so no other front takes over an anchor's voxel. Anchors
        // outside the region get a root but are not queued, so they grow no front.
        cost[p] = 0;
        root[p] = p;
        // An anchor listed twice grows one front.
        if (reg[p] != 0 && Q.Q->elem[p].color != VEK_GRAY) vekInsertGQueue(&Q.Q, p);
    }
    while (!vekEmptyGQueue(Q.Q)) {
        const int p = vekRemoveGQueue(Q.Q);
        const int r = root[p];
        // Voxels still queued for an anchor that has already met the contour are dropped, which
        // stops its front.
        if (done.test(r)) continue;
        nb.forEach(p, [&](int q) {
            // Only a strictly cheaper path claims q: from cost 2, a neighbour at INT_MAX becomes
            // 3, while one already at 3 stays with the front that came first.
            if (reg[q] == 0 || cost[p] + 1 >= cost[q]) return;
            // A queued voxel has to leave the queue before its cost changes, since its place there
            // depends on the old cost.
            if (Q.Q->elem[q].color == VEK_GRAY) vekRemoveGQueueElem(Q.Q, q);
            cost[q] = cost[p] + 1;
            root[q] = r;
            // A contour voxel is claimed but not queued, so fronts do not continue across the
            // contour.
            if (c[q] != 0) {
                done.set(r);
            } else if (!done.test(r)) {
                vekInsertGQueue(&Q.Q, q);
            }
        });
    }
    // Each root's contour voxel (the last in index order); kept apart from the roots so that a
    // root written here is not read back as the root of a later voxel.
    Buffer<int> reached(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    std::fill(reached.get(), reached.get() + n, -1);
    for (int v = 0; v < n; v++) {
        if (c[v] != 0 && root[v] >= 0) reached[root[v]] = v;
    }
    vekSet *moved = nullptr;
    for (const vekSet *a = anchors; a != nullptr; a = a->next) {
        vekInsertSet(&moved, reached[a->elem] >= 0 ? reached[a->elem] : a->elem);
    }
    // Insertion at the head reversed the anchors; restoring their order matters because
    // sortAlongContour starts at the first point and places missed points after their predecessor.
    vekReverseSet(&moved);
    const SetPtr owned(moved);
    return sortAlongContour(gt_mask, gt_contour, moved, fn);
}

// The result holds positions in the anchor array, not voxel indices. An anchor is listed when no
// mask voxel lies under a disk of radius threshold centred on it.
vekSet *vekFurtherThanThreshold(const vekVoxelArray *anchors, const vekImage *mask, float threshold) {
    constexpr const char *fn = "vekFurtherThanThreshold";
    requireRecord(anchors, fn, "Anchor array");
    requireImage(mask, fn, "Mask");
    const AdjRelPtr A(vekCircular(threshold));
    const int *m = mask->val;
    vekSet *out = nullptr;
    for (long i = 0; i < anchors->n; i++) {
        const vekVoxel &u = anchors->val[i];
        bool near = false;
        for (int k = 0; k < A->n && !near; k++) {
            const vekVoxel v{u.x + A->dx[k], u.y + A->dy[k], u.z + A->dz[k], 0};
            // Disk positions outside the image count as not near, and the validity test must come
            // first because it guards the read of m.
            near = vekValidVoxel(mask, v) && m[vekGetVoxelIndex(mask, v)] != 0;
        }
        if (!near) vekInsertSet(&out, static_cast<int>(i));
    }
    return out;
}

} // extern "C"
