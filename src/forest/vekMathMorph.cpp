#include "vekMathMorph.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <type_traits>

#include "core/detail/finite.hpp"
#include "core/detail/hugepages.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/flatmorph.hpp"
#include "forest/detail/morphology.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDialog.h"
#include "vekImageMath.h"
#include "vekSeeds.h"

namespace vek::detail::forest {
namespace {

struct SetDeleter {
    void operator()(vekSet *S) const noexcept { vekDestroySet(&S); }
};
using SetPtr = std::unique_ptr<vekSet, SetDeleter>;

// Zeros over img's domain with its voxel sizes and, for a colour image, its chroma.
ImagePtr resultLike(const vekImage *img) {
    ImagePtr out(vekCreateImageFromImage(img));
    vekCopyCbCr(img, out.get());
    return out;
}

// The image an operator reads and its optional mask, checked before any work.
void verifyMask(const vekImage *img, const vekImage *mask, const char *function) {
    requireImage(img, function);
    requireImageOrNull(mask, function, "Mask");
    if (mask != nullptr) vekVerifyImageDomains(img, mask, function);
}

// ---- Grey-scale morphology ----

// The extremum (Op) of `in` over A at every voxel; with a mask, voxels outside it neither take part
// nor keep a value: they are the extremum's identity on the way in and 0 on the way out.
template <typename Op>
void flatInto(const int *in, int *out, const vekImage *geometry, const morph::RunElement &se, const vekImage *mask,
              const char *function) {
    const int n = geometry->n;
    if (mask == nullptr) {
        morph::flatFilter<Op>(in, out, geometry->xsize, geometry->ysize, geometry->zsize, se, function);
        return;
    }
    const int *m = mask->val;
    Buffer<int> masked(allocArray<int>(static_cast<std::size_t>(n), function));
    int *mv = masked.get();
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) mv[p] = m[p] != 0 ? in[p] : Op::kIdentity;
    // Voxels outside carry the identity, past any narrower type: no try on bytes first.
    morph::flatFilter<Op>(mv, out, geometry->xsize, geometry->ysize, geometry->zsize, se, function, false);
    const int nt2 = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt2) if (nt2 > 1)
    for (int p = 0; p < n; p++) {
        if (m[p] == 0) out[p] = 0;
    }
}

// As resultLike, but with values left for the caller to write, every one of them: a large image is
// faulted in by that first write, made by `threads` workers (in huge pages where the system allows
// and each worker's share is large), and never cleared first.
ImagePtr uninitializedLike(const vekImage *img, int threads, const char *function) {
    ImagePtr out = unwrittenImageLike(img, function);
    preferHugePagesShared(out->val, static_cast<std::size_t>(img->n) * sizeof(int), threads);
    vekCopyCbCr(img, out.get());
    return out;
}

template <typename Op>
ImagePtr flat(const vekImage *img, const vekAdjRel *A, const vekImage *mask, const char *function) {
    verifyMask(img, mask, function);
    requireAdjRel(A, function);
    const morph::RunElement se(A, img->xsize, img->ysize, img->zsize, function);
    ImagePtr out = uninitializedLike(img, morph::filterThreads(se, img->n), function);
    flatInto<Op>(img->val, out->val, img, se, mask, function);
    return out;
}

// A chain of flat filters, each applied to the previous result with the same A and mask.
template <typename First, typename... Rest>
ImagePtr chain(const vekImage *img, const vekAdjRel *A, const vekImage *mask, const char *function) {
    ImagePtr out = flat<First>(img, A, mask, function);
    if constexpr (sizeof...(Rest) > 0) return chain<Rest...>(out.get(), A, mask, function);
    return out;
}

// The weighted dilation (kDilate) or erosion at every voxel, neighbours in relation order.
template <bool kDilate>
ImagePtr weighted(const vekImage *img, const vekKernel *K, const vekImage *mask, const char *function) {
    verifyMask(img, mask, function);
    requireKernel(K, function);
    ImagePtr out = resultLike(img);
    const vekAdjRel *A = K->A;
    const float *w = K->weight;
    const int *val = img->val, *m = mask != nullptr ? mask->val : nullptr;
    int *res = out->val;
    const Neighborhood nb = neighborhoodOf(A, img, function);
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        if (m != nullptr && m[p] == 0) {
            res[p] = 0;
            return;
        }
        int R = kDilate ? static_cast<int>(static_cast<float>(val[p]) + w[0])
                        : static_cast<int>(static_cast<float>(val[p]) - w[0]);
        around.forEach([&](int q, int k) {
            if (m != nullptr && m[q] == 0) return;
            if constexpr (kDilate) {
                if (val[q] > R) R = static_cast<int>(static_cast<float>(val[q]) + w[k]);
            } else {
                if (val[q] < R) R = static_cast<int>(static_cast<float>(val[q]) - w[k]);
            }
        });
        res[p] = R;
    });
    return out;
}

// Largest minus smallest value over A, on n values; the difference wraps beyond the int range.
void rangeInto(const int *in, int *range, const vekImage *geometry, const vekAdjRel *A, const char *function) {
    const int n = geometry->n;
    Buffer<int> lo(allocArray<int>(static_cast<std::size_t>(n), function));
    const morph::RunElement se(A, geometry->xsize, geometry->ysize, geometry->zsize, function);
    flatInto<morph::MaxOp>(in, range, geometry, se, nullptr, function);
    flatInto<morph::MinOp>(in, lo.get(), geometry, se, nullptr, function);
    const int *l = lo.get();
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        range[p] = static_cast<int>(static_cast<unsigned>(range[p]) - static_cast<unsigned>(l[p]));
    }
}

// ---- Binary morphology by a radius ----

// One dilation (kDilate) or erosion of bin by radius from the border *seed (the default border of
// bin when null), which is replaced by the voxels reached beyond the radius.
template <bool kDilate>
ImagePtr radiusStep(const vekImage *bin, vekSet **seed, float radius, const char *function) {
    requireImage(bin, function);
    requireArg(seed, "Seed set", function);
    requireNonNegative(radius, "Radius", function);
    const int n = bin->n;
    const float r2 = radius * radius;
    const Relation A = Relation::orDefault(nullptr, bin->zsize, 1.5f, 1.74f);
    if (*seed == nullptr) *seed = kDilate ? vekObjectBorderSet(const_cast<vekImage *>(bin), nullptr)
                                          : vekBackgroundBorderSet(const_cast<vekImage *>(bin), nullptr);
    checkElements(*seed, n, function);

    ImagePtr result(vekCopyImage(bin));
    ImagePtr dist(vekCreateImage(bin->xsize, bin->ysize, bin->zsize));
    ImagePtr root(vekCreateImage(bin->xsize, bin->ysize, bin->zsize));
    int *d = dist->val;
    const int *b = bin->val;
    // The side that grows (background for a dilation, objects for an erosion) starts out of reach.
    for (int p = 0; p < n; p++) d[p] = ((b[p] == 0) == kDilate) ? INT_MAX : 0;
    OwnedQueue Q(vekCreateGQueue(65536, n, d));
    GQueueOps queue(&Q.Q, d);
    while (*seed != nullptr) {
        const int p = vekRemoveSet(seed);
        d[p] = 0;
        root->val[p] = p;
        insertOnce(queue, p, 0);
    }
    Marks listed(n, function);
    const Neighborhood nb = neighborhoodOf(A.get(), bin, function);
    RadiusPolicy policy{{d, root->val, r2, Coordinates(bin)}, b, result->val, seed, &listed};
    propagate(queue, nb, policy);
    return result;
}

// Every object of a label image eroded on its own, in one pass. The erosion of the object of
// label L alone grows squared distances into L from its background border (the voxels of other
// values 4- or 6-adjacent to L), which all start at 0 and so leave the queue before any voxel of L,
// in the reverse of raster order; its fronts never leave L. Running every object's erosion on one
// queue changes nothing for any of them: each voxel carries the state of its own object's run,
// offers stay inside an object, and the queue keeps the relative order of the voxels of each
// object. The border phase needs no queue: each border voxel, in the order its object's run would
// take it, offers its distance to the neighbours of every object whose border it belongs to.
ImagePtr erodeLabels(const vekImage *label_img, float radius, const char *function) {
    requireImage(label_img, function, "Label Image");
    requireNonNegative(radius, "Radius", function);
    const int n = label_img->n;
    const float r2 = radius * radius;
    const int *lab = label_img->val;
    ImagePtr result(vekCreateImageFromImage(label_img));
    int *res = result->val;
    ImagePtr dist(vekCreateImage(label_img->xsize, label_img->ysize, label_img->zsize));
    ImagePtr root(vekCreateImage(label_img->xsize, label_img->ysize, label_img->zsize));
    int *d = dist->val, *rt = root->val;
    for (int p = 0; p < n; p++) {
        res[p] = lab[p] > 0 ? lab[p] : 0;
        d[p] = lab[p] > 0 ? INT_MAX : 0;
    }
    const Relation A = Relation::orDefault(nullptr, label_img->zsize, 1.5f, 1.74f);
    const Relation B = Relation::orDefault(nullptr, label_img->zsize, 1.0f, 1.0f);
    const Neighborhood nb = neighborhoodOf(A.get(), label_img, function);
    const Neighborhood border = neighborhoodOf(B.get(), label_img, function);
    const Coordinates coords(label_img);
    OwnedQueue Q(vekCreateGQueue(65536, n, d));
    GQueueOps queue(&Q.Q, d);
    // A border voxel with a 0 distance spreads only when 0 is within the radius.
    if (0.0f <= r2) {
        for (int s = n - 1; s >= 0; s--) {
            const int own = lab[s];
            const bool bordersAnObject = border.anyOf(s, [&](int q) { return lab[q] > 0 && lab[q] != own; }, [] { return false; });
            if (!bordersAnObject) continue;
            nb.forEach(s, [&](int q) {
                const int L = lab[q];
                if (L <= 0 || L == own) return;
                if (!border.anyOf(s, [&](int t) { return lab[t] == L; }, [] { return false; })) return;
                const int dq = coords.squaredDistance(q, s);
                if (dq >= d[q]) return;
                if (queue.color(q) == VEK_GRAY) queue.takeOut(q);
                d[q] = dq;
                rt[q] = s;
                queue.insert(q, dq);
            });
        }
    }
    LabelRadiusPolicy policy{{d, rt, r2, coords}, lab, res};
    propagate(queue, nb, policy);
    return result;
}

int frameWidth(float radius) { return static_cast<int>(std::lround(radius)) + 5; }

// A chain of binary steps on bin framed by round(radius) + 5 background voxels, one border set
// passed from step to step; the frame is removed from the last result.
template <typename Steps>
vekImage *framedChain(const vekImage *bin, float radius, Steps &&steps, const char *function) {
    requireImage(bin, function);
    // Before the frame, which the radius sizes.
    requireNonNegative(radius, "Radius", function);
    const int f = frameWidth(radius);
    ImagePtr framed(vekAddFrame(bin, f, 0));
    vekSet *border = nullptr;
    SetPtr owner;
    ImagePtr out = steps(framed.get(), &border, function);
    owner.reset(border);
    return vekRemFrame(out.get(), f);
}

// ---- Reconstructions ----

// Propagates the path values r (arc weights w) from the voxels that queue(insert) queues, over
// the voxels of the region, under the max-arc (Falling) or min-arc (Rising) cost; every path value
// stays in [lo, hi]. A narrow range runs on a MonotoneQueue over packed nodes; a wide one on the
// library's queue of `buckets` buckets over r itself, taking improved voxels out before they go back.
template <typename Order, bool kRequeueInGQueue, typename Region, typename Queue>
void flood(int *r, const int *w, int n, int lo, int hi, int buckets, Region region, const Neighborhood &nb,
           Queue &&queueAll, const char *function) {
    if (std::int64_t{hi} - lo < kMonotoneRange) {
        Buffer<ArcNode> node(allocArray<ArcNode>(static_cast<std::size_t>(n), function));
        ArcNode *nd = node.get();
        for (int p = 0; p < n; p++) nd[p] = ArcNode{r[p], w[p]};
        MonotoneQueue<Order, NodeValue> queue(lo, hi, NodeValue{nd}, function);
        queueAll([&](int p, int v) {
            nd[p].value = v;
            queue.insert(p, v);
        });
        PackedArcPolicy<Order, Region> policy{nd, region};
        propagate(queue, nb, policy);
        for (int p = 0; p < n; p++) r[p] = nd[p].value;
    } else {
        const QueueSizing size = sizedFor(buckets);
        OwnedQueue Q(vekCreateGQueue(size.buckets, n, r));
        Q.Q->removal_policy = Order::kRemoval;
        GQueueOps queue(&Q.Q, r, size.ordered);
        queueAll([&](int p, int v) {
            r[p] = v;
            queue.insert(p, v);
        });
        ArcPolicy<Order, Region, kRequeueInGQueue> policy{r, w, region};
        propagate(queue, nb, policy);
    }
}

// The reconstruction of marker over (Falling) or under (Rising) img, paths kept inside the mask.
// Path values stay within the marker's range.
template <typename Order>
ImagePtr reconstruct(const vekImage *img, const vekImage *marker, const vekImage *mask, const char *function) {
    verifyMask(img, mask, function);
    requireImage(marker, function, "Marker Image");
    vekVerifyImageDomains(img, marker, function);
    const int n = img->n;
    ImagePtr R(vekCopyImage(marker));
    int *r = R->val;
    int lo = 0, hi = 0;
    vekMinMaxValues(marker, &lo, &hi);
    // The library's queue gets one bucket per value up to the largest it orders by: the marker's for
    // the reconstruction by erosion, img's for the reconstruction by dilation.
    const int top = std::is_same_v<Order, Falling> ? hi : vekMaximumValue(img);
    const Relation A = Relation::orDefault(nullptr, img->zsize, 1.0f, 1.0f);
    const Neighborhood nb = neighborhoodOf(A.get(), img, function);
    const int *m = mask != nullptr ? mask->val : nullptr;
    auto queueAll = [&](auto &&insert) {
        for (int p = 0; p < n; p++) {
            if (m == nullptr || m[p] != 0) insert(p, r[p]);
        }
    };
    if (m == nullptr) {
        flood<Order, true>(r, img->val, n, lo, hi, bucketsAbove(top, 1), Everywhere{}, nb, queueAll, function);
    } else {
        flood<Order, true>(r, img->val, n, lo, hi, bucketsAbove(top, 1), InRegion{m}, nb, queueAll, function);
    }
    return R;
}

// Whether every value lies in {lo, hi} (lo and hi being the minimum and the maximum), leaving out
// images that hold INT_MIN or INT_MAX, which the queue's path values would take for unreached.
bool atMostTwoValues(const int *w, int n, int lo, int hi) {
    if (lo == INT_MIN || hi == INT_MAX) return false;
    constexpr int kBlock = 4096;
    for (int start = 0; start < n; start += kBlock) {
        const int end = std::min(n, start + kBlock);
        unsigned other = 0;
        for (int p = start; p < end; p++) {
            other |= static_cast<unsigned>(w[p] != lo) & static_cast<unsigned>(w[p] != hi);
        }
        if (other != 0) return false;
    }
    return true;
}

// The closing of basins (opening of domes) of an image with at most two values, from connected
// components instead of a queue; a binary image, whose holes the closing fills, is the common
// case. A voxel's value is the best level at which a seed reaches it, so with two levels it is the
// best one (the lower for the closing, the higher for the opening) on the components of
// best-valued voxels (inside the mask) that hold a seed, the other one on the rest of the
// components of the mask that hold a seed, and the worst value on the part of the mask no seed
// reaches; 0 outside the mask. r holds zeros on entry. A null seed set stands for the image border
// (only without a mask: with one, the border set is needed to check it against the mask).
template <typename Order>
void floodTwoLevels(const vekImage *img, int lo, int hi, const vekSet *seed, const int *m, int *r,
                    const char *function) {
    const int n = img->n, *w = img->val;
    const bool falling = std::is_same_v<Order, Falling>;
    const int best = falling ? lo : hi, other = falling ? hi : lo;
    // Paints every run of the components that hold a seed (a voxel of the set among the seeds, or
    // any voxel of the set on the border when there is no seed set) with `value`, and, when given,
    // the runs of the other components with `unreached`.
    auto paint = [&](auto inSet, int value, const int *unreached) {
        RunComponents set(img, inSet, function);
        Buffer<unsigned char> holds(allocArray<unsigned char>(static_cast<std::size_t>(set.runs()) + 1, function));
        if (seed == nullptr) {
            set.forEachBorderRun(img->zsize, [&](int c) { holds[c] = 1; });
        } else {
            for (const vekSet *s = seed; s != nullptr; s = s->next) {
                if (!inSet(s->elem)) continue;
                holds[set.componentOf(s->elem)] = 1;
            }
        }
        set.forEachRun([&](int from, int to, int c) {
            if (holds[c] != 0) {
                std::fill(r + from, r + to, value);
            } else if (unreached != nullptr) {
                std::fill(r + from, r + to, *unreached);
            }
        });
    };
    // First the region that the seeds reach takes the other level: without a mask the whole image,
    // which the neighbourhood connects (there is always a seed: the border is never empty).
    const int worst = Order::kWorst;
    if (m == nullptr) {
        std::fill_n(r, n, other);
    } else {
        paint([m](int q) { return m[q] != 0; }, other, &worst);
    }
    if (best == other) return;
    // Then the components of best-valued voxels that hold a seed take the best level.
    if (m == nullptr) {
        paint([w, best](int q) { return w[q] == best; }, best, nullptr);
    } else {
        paint([m, w, best](int q) { return m[q] != 0 && w[q] == best; }, best, nullptr);
    }
}

// The closing of basins (Falling) or opening of domes (Rising) from the seeds, inside the mask.
// Path values are img values; a voxel's first offer is its final value.
template <typename Order>
vekImage *floodFromSeeds(const vekImage *img, const vekSet *seed, const vekImage *mask, const char *function) {
    verifyMask(img, mask, function);
    const int n = img->n;
    const int *m = mask != nullptr ? mask->val : nullptr, *w = img->val;
    int lo = 0, hi = 0;
    vekMinMaxValues(img, &lo, &hi);
    const bool twoValues = atMostTwoValues(w, n, lo, hi);
    // Without a mask, the two-level fill takes the border as it is, without listing it.
    if (twoValues && seed == nullptr && m == nullptr) {
        ImagePtr R = resultLike(img);
        floodTwoLevels<Order>(img, lo, hi, nullptr, nullptr, R->val, function);
        return R.release();
    }
    SetPtr border;
    if (seed == nullptr) {
        border.reset(vekImageBorderSet(const_cast<vekImage *>(img)));
        seed = border.get();
    }
    checkElements(seed, n, function);
    if (m != nullptr) {
        for (const vekSet *s = seed; s != nullptr; s = s->next) {
            if (m[s->elem] == 0) vekError("Seed set is outside mask", function);
        }
    }
    ImagePtr R = resultLike(img);
    int *r = R->val;
    if (twoValues) {
        floodTwoLevels<Order>(img, lo, hi, seed, m, r, function);
        return R.release();
    }
    for (int p = 0; p < n; p++) r[p] = m == nullptr || m[p] != 0 ? Order::kWorst : 0;
    const Relation A = Relation::orDefault(nullptr, img->zsize, 1.0f, 1.0f);
    const Neighborhood nb = neighborhoodOf(A.get(), img, function);
    Marks queued(n, function);
    // A voxel listed twice is queued once: its value is the same at every entry.
    auto queueSeeds = [&](auto &&insert) {
        for (const vekSet *s = seed; s != nullptr; s = s->next) {
            const int p = s->elem;
            if (queued.test(p)) continue;
            queued.set(p);
            insert(p, w[p]);
        }
    };
    if (m == nullptr) {
        flood<Order, false>(r, w, n, lo, hi, bucketsAbove(hi, 1), Everywhere{}, nb, queueSeeds, function);
    } else {
        flood<Order, false>(r, w, n, lo, hi, bucketsAbove(hi, 1), InRegion{m}, nb, queueSeeds, function);
    }
    return R.release();
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;
using vek::detail::morph::MaxOp;
using vek::detail::morph::MinOp;

extern "C" {

// ---- Grey-scale morphology ----

vekImage *vekDilate(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    return flat<MaxOp>(img, A, mask, "vekDilate").release();
}

vekImage *vekErode(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    return flat<MinOp>(img, A, mask, "vekErode").release();
}

vekImage *vekClose(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    return chain<MaxOp, MinOp>(img, A, mask, "vekClose").release();
}

vekImage *vekOpen(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    return chain<MinOp, MaxOp>(img, A, mask, "vekOpen").release();
}

vekImage *vekAsfOC(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    return chain<MinOp, MaxOp, MaxOp, MinOp>(img, A, mask, "vekAsfOC").release();
}

vekImage *vekAsfCO(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    return chain<MaxOp, MinOp, MinOp, MaxOp>(img, A, mask, "vekAsfCO").release();
}

vekImage *vekDilateWithKernel(const vekImage *img, const vekKernel *K, const vekImage *mask) {
    return weighted<true>(img, K, mask, "vekDilateWithKernel").release();
}

vekImage *vekErodeWithKernel(const vekImage *img, const vekKernel *K, const vekImage *mask) {
    return weighted<false>(img, K, mask, "vekErodeWithKernel").release();
}

vekImage *vekCloseWithKernel(const vekImage *img, const vekKernel *K, const vekImage *mask) {
    ImagePtr dil = weighted<true>(img, K, mask, "vekCloseWithKernel");
    return weighted<false>(dil.get(), K, mask, "vekCloseWithKernel").release();
}

vekImage *vekOpenWithKernel(const vekImage *img, const vekKernel *K, const vekImage *mask) {
    ImagePtr ero = weighted<false>(img, K, mask, "vekOpenWithKernel");
    return weighted<true>(ero.get(), K, mask, "vekOpenWithKernel").release();
}

vekImage *vekMorphGrad(const vekImage *img, const vekAdjRel *A) {
    constexpr const char *fn = "vekMorphGrad";
    requireImage(img, fn);
    requireAdjRel(A, fn);
    const int n = img->n;
    ImagePtr out(newImageLike(img));
    rangeInto(img->val, out->val, img, A, fn);
    if (vekIsColorImage(img)) {
        Buffer<int> plane(allocArray<int>(static_cast<std::size_t>(n), fn));
        Buffer<int> range(allocArray<int>(static_cast<std::size_t>(n), fn));
        int *o = out->val;
        for (const unsigned short *chroma : {img->Cb, img->Cr}) {
            int *pl = plane.get();
            const int *rg = range.get();
            const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
            for (int p = 0; p < n; p++) pl[p] = chroma[p];
            rangeInto(pl, range.get(), img, A, fn);
            const int nt2 = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt2) if (nt2 > 1)
            for (int p = 0; p < n; p++) o[p] = std::max(o[p], rg[p]);
        }
    }
    return out.release();
}

// ---- Binary morphology by a radius ----

vekImage *vekDilateBin(const vekImage *bin, vekSet **seed, float radius) {
    return radiusStep<true>(bin, seed, radius, "vekDilateBin").release();
}

vekImage *vekErodeBin(const vekImage *bin, vekSet **seed, float radius) {
    return radiusStep<false>(bin, seed, radius, "vekErodeBin").release();
}

vekImage *vekCloseBin(const vekImage *bin, float radius) {
    return framedChain(
        bin, radius,
        [radius](const vekImage *framed, vekSet **border, const char *fn) {
            ImagePtr dil = radiusStep<true>(framed, border, radius, fn);
            return radiusStep<false>(dil.get(), border, radius, fn);
        },
        "vekCloseBin");
}

vekImage *vekOpenBin(const vekImage *bin, float radius) {
    return framedChain(
        bin, radius,
        [radius](const vekImage *framed, vekSet **border, const char *fn) {
            ImagePtr ero = radiusStep<false>(framed, border, radius, fn);
            return radiusStep<true>(ero.get(), border, radius, fn);
        },
        "vekOpenBin");
}

vekImage *vekAsfOCBin(const vekImage *bin, float radius) {
    return framedChain(
        bin, radius,
        [radius](const vekImage *framed, vekSet **border, const char *fn) {
            ImagePtr ero = radiusStep<false>(framed, border, radius, fn);
            ImagePtr dil = radiusStep<true>(ero.get(), border, 2.0f * radius, fn);
            return radiusStep<false>(dil.get(), border, radius, fn);
        },
        "vekAsfOCBin");
}

vekImage *vekAsfCOBin(const vekImage *bin, float radius) {
    return framedChain(
        bin, radius,
        [radius](const vekImage *framed, vekSet **border, const char *fn) {
            ImagePtr dil = radiusStep<true>(framed, border, radius, fn);
            ImagePtr ero = radiusStep<false>(dil.get(), border, 2.0f * radius, fn);
            return radiusStep<true>(ero.get(), border, radius, fn);
        },
        "vekAsfCOBin");
}

vekImage *vekErodeLabelImage(const vekImage *label_img, float radius) {
    return erodeLabels(label_img, radius, "vekErodeLabelImage").release();
}

// ---- Reconstructions ----

vekImage *vekSuperiorRec(const vekImage *img, const vekImage *marker, const vekImage *mask) {
    return reconstruct<Falling>(img, marker, mask, "vekSuperiorRec").release();
}

vekImage *vekInferiorRec(const vekImage *img, const vekImage *marker, const vekImage *mask) {
    return reconstruct<Rising>(img, marker, mask, "vekInferiorRec").release();
}

vekImage *vekCloseRec(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    verifyMask(img, mask, "vekCloseRec");
    requireAdjRel(A, "vekCloseRec");
    ImagePtr closed(vekClose(img, A, mask));
    return vekSuperiorRec(img, closed.get(), mask);
}

vekImage *vekOpenRec(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    verifyMask(img, mask, "vekOpenRec");
    requireAdjRel(A, "vekOpenRec");
    ImagePtr opened(vekOpen(img, A, mask));
    return vekInferiorRec(img, opened.get(), mask);
}

vekImage *vekAsfOCRec(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    verifyMask(img, mask, "vekAsfOCRec");
    requireAdjRel(A, "vekAsfOCRec");
    ImagePtr opened(vekOpenRec(img, A, mask));
    return vekCloseRec(opened.get(), A, mask);
}

vekImage *vekAsfCORec(const vekImage *img, const vekAdjRel *A, const vekImage *mask) {
    verifyMask(img, mask, "vekAsfCORec");
    requireAdjRel(A, "vekAsfCORec");
    ImagePtr closed(vekCloseRec(img, A, mask));
    return vekOpenRec(closed.get(), A, mask);
}

vekImage *vekCloseRecBin(const vekImage *bin, float radius) {
    requireImage(bin, "vekCloseRecBin");
    requireNonNegative(radius, "Radius", "vekCloseRecBin");
    const int f = frameWidth(radius);
    ImagePtr framed(vekAddFrame(bin, f, 0));
    ImagePtr closed(vekCloseBin(framed.get(), radius));
    ImagePtr rec(vekSuperiorRec(framed.get(), closed.get(), nullptr));
    return vekRemFrame(rec.get(), f);
}

vekImage *vekOpenRecBin(const vekImage *bin, float radius) {
    requireImage(bin, "vekOpenRecBin");
    requireNonNegative(radius, "Radius", "vekOpenRecBin");
    ImagePtr complement(vekComplement(bin));
    ImagePtr closed(vekCloseRecBin(complement.get(), radius));
    return vekComplement(closed.get());
}

vekImage *vekHClose(const vekImage *img, int H, const vekImage *mask) {
    verifyMask(img, mask, "vekHClose");
    if (H < 0) vekError("Invalid depth for closing basins", "vekHClose");
    ImagePtr raised = raisedBy(img, H);
    return vekSuperiorRec(img, raised.get(), mask);
}

vekImage *vekHOpen(const vekImage *img, int H, const vekImage *mask) {
    verifyMask(img, mask, "vekHOpen");
    if (H < 0) vekError("Invalid height for opening domes", "vekHOpen");
    ImagePtr complement(vekComplement(img));
    ImagePtr closed(vekHClose(complement.get(), H, mask));
    return vekComplement(closed.get());
}

vekImage *vekCloseBasins(const vekImage *img, const vekSet *seed, const vekImage *mask) {
    return floodFromSeeds<Falling>(img, seed, mask, "vekCloseBasins");
}

vekImage *vekOpenDomes(const vekImage *img, const vekSet *seed, const vekImage *mask) {
    return floodFromSeeds<Rising>(img, seed, mask, "vekOpenDomes");
}

vekImage *vekLeveling(const vekImage *orig, const vekImage *impaired) {
    requireImage(orig, "vekLeveling", "Original Image");
    requireImage(impaired, "vekLeveling", "Impaired Image");
    vekVerifyImageDomains(orig, impaired, "vekLeveling");
    const Relation A = Relation::orDefault(nullptr, impaired->zsize, 1.0f, 1.0f);
    ImagePtr D(vekDilate(impaired, A.get(), nullptr));
    ImagePtr low(vekAnd(D.get(), orig));
    ImagePtr I(vekInferiorRec(orig, low.get(), nullptr));
    ImagePtr E(vekErode(orig, A.get(), nullptr));
    ImagePtr O(vekOr(E.get(), I.get()));
    return vekSuperiorRec(I.get(), O.get(), nullptr);
}

} // extern "C"
