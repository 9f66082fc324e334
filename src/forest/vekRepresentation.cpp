/*
 * Builds distance maps over label images by spreading paths outward from seed voxels, with
 * variants that also yield root, predecessor or border-label maps. An entry point checks its
 * arguments, fills a cost map, picks seeds (object borders or a caller's voxel set) and runs a
 * propagation that lowers costs in place. The Euclidean variants store squared distances as ints
 * and go through squaredDistanceForest with a limit object; the signed ones take the root and sign
 * afterwards. The two geodesic variants drive propagate themselves, with a queue and a policy
 * object that share one cost array. Maps stay in owning pointers until the work is done and are
 * then released to the caller.
 */
#include "vekRepresentation.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "image/detail/checks.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/heap.hpp"
#include "forest/detail/distance.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "image/detail/arith.hpp"
#include "vekDialog.h"
#include "vekHeap.h"
#include "vekSeeds.h"

namespace vek::detail::forest {
namespace {

// The initial cost of a voxel by side: interior fixes the labels <= 0 at 0, exterior the labels
// other than 0; any other side fixes nothing.
int initialCost(int side, int value) {
    // A label of 3 starts at INT_MAX and can be lowered; a label of 0 or -1 starts at 0, the least
    // a squared distance can be. The exterior test below is for equality, so -1 is fixed at 0 on
    // that side too.
    if (side == VEK_INTERIOR) return value > 0 ? INT_MAX : 0;
    if (side == VEK_EXTERIOR) return value == 0 ? INT_MAX : 0;
    return INT_MAX;
}

// Where a transform stops expanding (NoLimit: everywhere).
// A voxel beyond the shell (its squared distance above max_dist^2, single precision) is not expanded.
struct FloatShell {
    float max_dist;
    Admit operator()(int cost) const {
        // With max_dist 5, a cost of 25 still expands and 26 does not. A skipped voxel already
        // carries the cost it was offered, so finite values above max_dist^2 can remain in the
        // map.
        return max_dist * max_dist >= static_cast<float>(cost) ? Admit::kExpand : Admit::kSkip;
    }
};
// The same in double precision.
struct DoubleShell {
    double max_dist;
    Admit operator()(int cost) const {
        // DBL_MAX squared overflows to infinity, which is at least as large as any int cost, so
        // passing DBL_MAX switches the limit off.
        return max_dist * max_dist >= static_cast<double>(cost) ? Admit::kExpand : Admit::kSkip;
    }
};
// The propagation ends at the first voxel whose squared distance exceeds the threshold itself.
struct StopBeyond {
    float threshold;
    // The threshold is not squared here: 25 lets costs up to 25 expand, that is distances up to 5,
    // and a cost of 26 ends the run.
    Admit operator()(int cost) const { return static_cast<float>(cost) > threshold ? Admit::kStop : Admit::kExpand; }
};

// Costs by side over label's voxels.
void initialCosts(const vekImage *label, int side, int *C) {
    for (int p = 0; p < label->n; p++) C[p] = initialCost(side, label->val[p]);
}

// The transforms seeded from the object border set: costs by side, roots, both with label's
// voxel sizes; seeds from the set's head.
template <typename Limit>
void borderForest(const vekImage *label, const vekAdjRel *A, int side, Limit limit, ImagePtr &C, ImagePtr &R,
                  const char *function) {
    requireImage(label, function, "Label Image");
    requireAdjRel(A, function);
    C.reset(newImageLike(label));
    R.reset(newImageLike(label));
    initialCosts(label, side, C->val);
    // The set is owned here and only read by the seeding lambda, so it has to live until
    // squaredDistanceForest returns.
    const SetPtr border(vekObjectBorderSet(const_cast<vekImage *>(label), nullptr));
    squaredDistanceForest<false>(
        label, A, C->val, R->val, nullptr, nullptr, limit,
        [&](auto &&seed) {
            for (const vekSet *s = border.get(); s != nullptr; s = s->next) seed(s->elem);
        },
        function);
}

// Shared body of the transforms seeded from a given set. Both output pointers are required and are
// written only after the propagation; until then the two maps belong to local owners.
void multiLabelShell(const vekSet *S, const vekImage *label, const vekAdjRel *A, int side, vekImage **dist_out,
                     vekImage **root_out, double max_dist, const char *function) {
    requireImage(label, function, "Label Image");
    requireAdjRel(A, function);
    requireArg(dist_out, "Distance map reference", function);
    requireArg(root_out, "Root map reference", function);
    checkElements(S, label->n, function);
    ImagePtr C(newImageLike(label)), R(newImageLike(label));
    initialCosts(label, side, C->val);
    squaredDistanceForest<false>(
        label, A, C->val, R->val, nullptr, nullptr, DoubleShell{max_dist},
        [&](auto &&seed) {
            for (const vekSet *s = S; s != nullptr; s = s->next) seed(s->elem);
        },
        function);
    *dist_out = C.release();
    *root_out = R.release();
}

// sqrt(d) (single precision) with the sign of the object test: positive where label is non-zero.
float signedRoot(int d, int labelValue) {
    // A squared distance of 25 gives 5 where the label is non-zero and -5 where it is 0.
    const float r = std::sqrt(static_cast<float>(d));
    return labelValue != 0 ? r : -r;
}

// The caller owns the result. An unreached voxel still holds INT_MAX, whose root is about 46341;
// maxIsZero turns it into 0 so that it doesn't pass for a real distance.
vekFImage *signedMap(const vekImage *dist, const vekImage *label, bool maxIsZero) {
    vekFImage *out = vekCreateFImage(dist->xsize, dist->ysize, dist->zsize);
    for (int p = 0; p < dist->n; p++) {
        out->val[p] = maxIsZero && dist->val[p] == INT_MAX ? 0.0f : signedRoot(dist->val[p], label->val[p]);
    }
    return out;
}

// ---- Geodesic transforms ----

// Steps inside a mask: each step of the relation counts 1. An improved voxel is queued again and
// its earlier entry skipped.
struct StepPolicy {
    static constexpr bool kRequeue = false;
    int *C;
    int *R;
    const int *mask;
    void popped(int) const {}
    template <typename Queue>
    bool offers(int, int q, int vp, const Queue &) const {
        // The full new cost is known here, because every step adds 1, so this test settles the
        // matter and accepts has nothing left to compare.
        return mask[q] != 0 && vp + 1 < C[q];
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    int cost(int, int, int vp) const { return vp + 1; }
    bool accepts(int, int, int) const { return true; }
    // The root is copied from p, so a seed must be its own root before the propagation starts; its
    // index then travels along the whole path.
    void conquer(int p, int q, int offered) const {
        C[q] = offered;
        R[q] = R[p];
    }
    void prefetch(int p, const Neighborhood &nb) const { nb.prefetchAround(p, C); }
};

// Chamfer weights inside a mask, by the squared length of the step.
struct ChamferPolicy {
    static constexpr bool kRequeue = false;
    float *C;
    const int *mask;
    const Neighborhood *nb;
    void popped(int) const {}
    // A first test made before the step's weight is known: the weights are positive, so a voxel
    // that costs no more than p cannot gain from it. The exact comparison follows in accepts.
    bool offers(int, int q, float vp, const HeapQueue<vekFHeap> &) const { return vp < C[q] && mask[q] != 0; }
    void declined(int, int, const HeapQueue<vekFHeap> &) const {}
    // Squared step length 1 weighs 0.9016, 2 weighs 1.289, and any other length 1.615. A straight
    // step from a seed followed by a diagonal one in the plane costs 0.9016 + 1.289 = 2.1906. The
    // sum is formed in double and then rounded to float.
    float cost(int, int, float vp, int i) const {
        const vekVoxel d = nb->displacement(i);
        const auto u = static_cast<float>(d.x * d.x + d.y * d.y + d.z * d.z);
        const double w = std::fabs(u - 1.0f) < 1e-6f ? 0.9016 : std::fabs(u - 2.0f) < 1e-6f ? 1.289 : 1.615;
        return static_cast<float>(static_cast<double>(vp) + w);
    }
    bool accepts(int, int q, float offered) const { return offered < C[q]; }
    void conquer(int, int q, float offered) const { C[q] = offered; }
    void prefetch(int, const Neighborhood &) const {}
};

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

// This function and the next two each bind one side of initialCost, so that the choice can be
// handed out as a pointer to a function of the label alone.
int vekIntializeDistTransCostInterior(int value) { return initialCost(VEK_INTERIOR, value); }

int vekIntializeDistTransCostExterior(int value) { return initialCost(VEK_EXTERIOR, value); }

int vekIntializeDistTransCostBoth(int value) { return initialCost(VEK_BOTH, value); }

vekIntializeDistTransCostFun vekGetIntializeDistTransCost(vekSide side) {
    // Compared as an int: a side outside the enumeration acts as VEK_BOTH.
    const int s = static_cast<int>(side);
    if (s == VEK_INTERIOR) return &vekIntializeDistTransCostInterior;
    if (s == VEK_EXTERIOR) return &vekIntializeDistTransCostExterior;
    return &vekIntializeDistTransCostBoth;
}

// The three output pointers are optional: a null one means that its map is not returned. The
// returned map holds squared distances and belongs to the caller.
vekImage *vekEuclDistTrans(const vekImage *label_img, const vekAdjRel *Ain, vekSide side, vekImage **root_out,
                           vekImage **edt_label_out, vekImage **pred_out) {
    constexpr const char *fn = "vekEuclDistTrans";
    requireImage(label_img, fn, "Label Image");
    requireAdjRelOrNull(Ain, fn);
    // The radii are the square roots of 2 and 3, the lengths of the longest diagonal steps in a
    // 3x3 and a 3x3x3 block.
    const Relation A = Relation::orDefault(Ain, label_img->zsize, 1.4142135f, 1.7320508f);
    ImagePtr C(newImageLike(label_img));
    ImagePtr R(root_out != nullptr ? newImageLike(label_img) : nullptr);
    ImagePtr P(pred_out != nullptr ? newImageLike(label_img) : nullptr);
    // The border voxels are the seeds; numbered by border component when their numbers, which
    // spread with the roots, are wanted.
    ImagePtr L(edt_label_out != nullptr
                   ? vekFindAndLabelObjectBorders(label_img, A.get())
                   : vekObjectBorders(const_cast<vekImage *>(label_img), nullptr, true, true));
    const vekIntializeDistTransCostFun init = vekGetIntializeDistTransCost(side);
    int *c = C->val;
    const int *lv = L->val;
    for (int p = 0; p < label_img->n; p++) c[p] = init(label_img->val[p]);
    // The border labels and predecessors spread only when they are wanted.
    squaredDistanceForest<true>(
        label_img, A.get(), c, R != nullptr ? R->val : nullptr, edt_label_out != nullptr ? L->val : nullptr,
        pred_out != nullptr ? P->val : nullptr, NoLimit{},
        [&](auto &&seed) {
            // When border labels are wanted, lv is the same buffer they spread into. Seeds must
            // therefore be read before spreading starts, or a voxel that had just received a label
            // would count as a seed.
            for (int p = 0; p < label_img->n; p++) {
                if (lv[p] != 0) seed(p);
            }
        },
        fn);
    // Release passes ownership to the caller. The border image is needed for seeding in any case,
    // and is freed on return when it was not asked for.
    if (root_out != nullptr) *root_out = R.release();
    if (edt_label_out != nullptr) *edt_label_out = L.release();
    if (pred_out != nullptr) *pred_out = P.release();
    return C.release();
}

vekFImage *vekSignedDistTrans(const vekImage *label, const vekAdjRel *A) {
    // Checked before delegating so that an error carries this function's name rather than that of
    // vekEuclDistTrans.
    requireImage(label, "vekSignedDistTrans", "Label Image");
    requireAdjRelOrNull(A, "vekSignedDistTrans");
    const ImagePtr dist(vekEuclDistTrans(label, A, VEK_BOTH, nullptr, nullptr, nullptr));
    return signedMap(dist.get(), label, false);
}

vekImage *vekBorderDistTrans(const vekImage *label, const vekAdjRel *A) {
    ImagePtr C, R;
    borderForest(label, A, VEK_BOTH, NoLimit{}, C, R, "vekBorderDistTrans");
    return C.release();
}

vekImage *vekShellDistTrans(const vekImage *label, const vekAdjRel *A, char side, float max_dist) {
    ImagePtr C, R;
    borderForest(label, A, side, FloatShell{max_dist}, C, R, "vekShellDistTrans");
    return C.release();
}

vekFImage *vekShellSignedDistTrans(const vekImage *label, const vekAdjRel *A, float max_dist) {
    requireImage(label, "vekShellSignedDistTrans", "Label Image");
    requireAdjRel(A, "vekShellSignedDistTrans");
    const ImagePtr dist(vekShellDistTrans(label, A, VEK_BOTH, max_dist));
    // The shell can leave voxels at INT_MAX; the last argument makes them 0 in the signed map.
    vekFImage *out = signedMap(dist.get(), label, true);
    // signedMap builds its image from the dimensions alone, so the voxel sizes are copied
    // separately.
    vekFCopyVoxelSizeFromImage(label, out);
    return out;
}

void vekDistTransRootMap(const vekImage *label, const vekAdjRel *A, char side, vekImage **dist_out,
                         vekImage **root_out) {
    // Both pointers are tested before borderForest allocates or computes anything.
    requireArg(dist_out, "Distance map reference", "vekDistTransRootMap");
    requireArg(root_out, "Root map reference", "vekDistTransRootMap");
    ImagePtr C, R;
    borderForest(label, A, side, NoLimit{}, C, R, "vekDistTransRootMap");
    *dist_out = C.release();
    *root_out = R.release();
}

vekImage *vekRootPropagation(const vekImage *label, const vekAdjRel *A, char side, float max_dist) {
    ImagePtr C, R;
    // max_dist is compared with squared distances as it stands. The cost map is needed only to
    // order the growth and is freed on return.
    borderForest(label, A, side, StopBeyond{max_dist}, C, R, "vekRootPropagation");
    return R.release();
}

void vekMultiLabelShellDistTransFromSet(const vekSet *S, const vekImage *label, const vekAdjRel *A, char side,
                                        vekImage **dist_out, vekImage **root_out, double max_dist) {
    multiLabelShell(S, label, A, side, dist_out, root_out, max_dist, "vekMultiLabelShellDistTransFromSet");
}

void vekMultiLabelDistTransFromSet(const vekSet *S, const vekImage *label, const vekAdjRel *A, char side,
                                   vekImage **dist_out, vekImage **root_out) {
    multiLabelShell(S, label, A, side, dist_out, root_out, DBL_MAX, "vekMultiLabelDistTransFromSet");
}

void vekMultiLabelDistTransFromBorders(const vekImage *label, const vekAdjRel *A, char side, vekImage **dist_out,
                                       vekImage **root_out) {
    constexpr const char *fn = "vekMultiLabelDistTransFromBorders";
    requireImage(label, fn, "Label Image");
    requireAdjRel(A, fn);
    const SetPtr border(vekObjectBorderSet(const_cast<vekImage *>(label), nullptr));
    // multiLabelShell insists on both outputs while here either may be null, so it writes to
    // locals; the owners below free whichever map the caller did not request.
    vekImage *dist = nullptr, *root = nullptr;
    multiLabelShell(border.get(), label, A, side, &dist, &root, DBL_MAX, fn);
    ImagePtr D(dist), R(root);
    if (dist_out != nullptr) *dist_out = D.release();
    if (root_out != nullptr) *root_out = R.release();
}

vekFImage *vekMultiLabelSignedDistTransFromBorders(const vekImage *label, const vekAdjRel *A, char side,
                                                   vekImage **root_out) {
    requireImage(label, "vekMultiLabelSignedDistTransFromBorders", "Label Image");
    requireAdjRel(A, "vekMultiLabelSignedDistTransFromBorders");
    // The distance map is always needed for the roots and signs, so a local receives it; root_out
    // is passed on and may be null.
    vekImage *dist = nullptr;
    vekMultiLabelDistTransFromBorders(label, A, side, &dist, root_out);
    const ImagePtr D(dist);
    return signedMap(D.get(), label, false);
}

vekImage *vekSetDistTrans(const vekSet *S, int xsize, int ysize, int zsize) {
    constexpr const char *fn = "vekSetDistTrans";
    // Must come before the images are created, as their size and the choice of relation below
    // depend on zsize.
    if (zsize == 0) {
        vekWarning("zsize >= 1 is mandatory", fn);
        zsize = 1;
    }
    ImagePtr C(vekCreateImage(xsize, ysize, zsize)), R(vekCreateImage(xsize, ysize, zsize));
    const int n = C->n;
    // The whole set is checked against the voxel count before the propagation, since its elements
    // serve as indices into the maps.
    for (const vekSet *s = S; s != nullptr; s = s->next) {
        if (s->elem < 0 || s->elem >= n) vekError("Image domain must be bigger", fn);
    }
    // 1.74 lies just above the square root of 3 and 1.5 just above that of 2, so the diagonal
    // steps to adjacent voxels fall within the radius.
    const Relation A = zsize > 1 ? Relation(nullptr, &vekSpheric, 1.74f) : Relation(nullptr, &vekCircular, 1.5f);
    int *c = C->val;
    for (int p = 0; p < n; p++) c[p] = INT_MAX;
    // There is no label image, so the cost image itself supplies the domain. Roots are computed
    // too but dropped on return.
    squaredDistanceForest<false>(
        C.get(), A.get(), c, R->val, nullptr, nullptr, NoLimit{},
        [&](auto &&seed) {
            for (const vekSet *s = S; s != nullptr; s = s->next) seed(s->elem);
        },
        fn);
    return C.release();
}

// Counts steps inside the mask from the nearest seed; a diagonal step counts 1 like a straight
// one. Seeds outside the mask are passed over without an error, unlike in vekGeodesicDistTrans.
vekImage *vekGeodesicDistTransFromSet(const vekImage *mask, const vekSet *set, vekImage **root_out) {
    constexpr const char *fn = "vekGeodesicDistTransFromSet";
    requireImage(mask, fn, "Mask");
    const int n = mask->n;
    checkElements(set, n, fn);
    const Relation A = Relation::orDefault(nullptr, mask->zsize, 1.4142135f, 1.7320508f);
    ImagePtr C(newImageLike(mask)), R(newImageLike(mask));
    int *c = C->val, *r = R->val;
    const int *m = mask->val;
    for (int p = 0; p < n; p++) {
        // Each voxel begins as its own root. Voxels outside the mask keep that root and cost 0,
        // while mask voxels that no seed can reach keep it with INT_MAX.
        r[p] = p;
        c[p] = m[p] != 0 ? INT_MAX : 0;
    }
    // The lambda reads through the pointer, so the queue sees the current cost of a voxel and not
    // the one it had when queued.
    RingFifoQueue queue(kDistanceBuckets, [c](int p) { return c[p]; }, fn);
    distinctSeeds(
        n,
        [&](auto &&seed) {
            for (const vekSet *s = set; s != nullptr; s = s->next) {
                if (m[s->elem] != 0) seed(s->elem);
            }
        },
        [&](int p) {
            // The cost is set before the insertion so that the map and the queue's key agree on 0.
            c[p] = 0;
            queue.insert(p, 0);
        },
        fn);
    const Neighborhood nb = neighborhoodOf(A.get(), mask, fn);
    StepPolicy policy{c, r, m};
    propagate(queue, nb, policy);
    if (root_out != nullptr) *root_out = R.release();
    return C.release();
}

vekFImage *vekGeodesicDistTrans(const vekSet *S, const vekImage *mask, const vekAdjRel *A) {
    constexpr const char *fn = "vekGeodesicDistTrans";
    requireImage(mask, fn, "Mask");
    requireAdjRel(A, fn);
    const int n = mask->n;
    const int *m = mask->val;
    checkElements(S, n, fn);
    // The mask lookup relies on the range check just above. A seed outside the mask is an error
    // here, raised before the maps are allocated.
    for (const vekSet *s = S; s != nullptr; s = s->next) {
        if (m[s->elem] == 0) vekError("Seed set must be inside mask", fn);
    }
    FImagePtr C(vekCreateFImage(mask->xsize, mask->ysize, mask->zsize));
    float *c = C->val;
    // Outside the mask the map reads 0. Mask voxels that no path reaches keep FLT_MAX, so callers
    // must tell that value from a distance.
    for (int p = 0; p < n; p++) c[p] = m[p] != 0 ? FLT_MAX : 0.0f;
    // The heap is built over c itself, so the policy's writes to c change the very costs the heap
    // orders by.
    const FHeapPtr H(vekCreateFHeap(n, c));
    HeapQueue<vekFHeap> queue(H.get(), fn);
    for (const vekSet *s = S; s != nullptr; s = s->next) {
        c[s->elem] = 0.0f;
        // A voxel listed twice in S is already gray, that is queued, at its second turn; the test
        // keeps it from being inserted again.
        if (queue.color(s->elem) != VEK_GRAY) queue.insert(s->elem, 0.0f);
    }
    const Neighborhood nb = neighborhoodOf(A, mask, fn);
    // The policy keeps a pointer to nb for the step displacements, so nb must outlive the
    // propagation.
    ChamferPolicy policy{c, m, &nb};
    propagate(queue, nb, policy);
    vekFCopyVoxelSizeFromImage(mask, C.get());
    return C.release();
}

} // extern "C"
