// Seeded max-arc watersheds whose arc weight depends on the step taken: oriented by intensity,
// enhanced by an object map, or the feature distance of a data set.
//
// The weight of an arc p -> q depends on p (its intensity, its label, its band vector), so the
// first offer a voxel gets need not be its best: every neighbour that has not left the queue is
// offered a path, and one still queued that takes a better one is taken out and queued again at
// the tail (first in first out among equals, the order of the library's bucket queue).
#include "vekSegmentation.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/detail/ctext.hpp"
#include "dataset/detail/checks.hpp"
#include "image/detail/checks.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/voxelsamples.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/finite.hpp"
#include "vekDialog.h"
#include "vekImageGradient.h"
#include "vekImageForest.h"
#include "vekLabeledSet.h"
#include "vekMarkers.h"
#include "vekSeeds.h"

namespace vek::detail::seg {
namespace {

using forest::ImagePtr;
using forest::Relation;
using forest::AdjRelPtr;
using forest::ImageForestPtr;

// The integer part of a single-precision weight, held to the int range (a product of a large
// gradient and a factor above 1 must not overflow the conversion).
inline std::int64_t intPart(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return static_cast<std::int64_t>(v);
}

// The Euclidean distance between the band vectors of two voxels, summed in single precision.
inline float bandDistance(const float *const *features, int nbands, int p, int q) {
    const float *a = features[p], *b = features[q];
    float sq = 0.0f;
    for (int k = 0; k < nbands; k++) {
        const float t = b[k] - a[k];
        sq += t * t;
    }
    return std::sqrt(sq);
}

// What the int-valued variants keep per voxel, packed so that a neighbour's visit reads one
// record: its path value and label, and the two int values its arc weights read (`a` and `b`, such
// as the intensity and the gradient; 0 where unused).
struct ArcNode {
    int value, label, a, b;
};

// The loop's operator for all the int-valued variants: `weight(nodes, p, q, l)` is the arc's weight
// for a path of label l; with kParity the weight is doubled and object paths (l != 0) pay one more,
// so that the background wins ties. The queue is a ring of FIFO buckets that skips the earlier entry
// of a voxel queued again with a better value, which hands voxels out in the order of a queue that
// takes the voxel out first. A voxel that left the queue holds a value no larger than p's, which no
// offer beats; nor does any offer beat a forbidden voxel's INT_MIN.
template <typename Weight, bool kParity>
struct ArcWatershedPolicy {
    static constexpr bool kRequeue = false;
    ArcNode *node;
    Weight weight;
    template <typename Queue>
    bool offers(int, int q, int vp, const Queue &) const {
        return node[q].value > vp;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    int cost(int p, int q, int vp) const {
        const int l = node[p].label;
        std::int64_t w = weight(node, p, q, l);
        if constexpr (kParity) w = 2 * w + (l != 0 ? 1 : 0);
        const std::int64_t v = std::max<std::int64_t>(vp, w);
        return v > INT_MAX ? INT_MAX : static_cast<int>(v);
    }
    bool accepts(int, int q, int offered) const { return offered < node[q].value; }
    void conquer(int p, int q, int offered) const {
        node[q].label = node[p].label;
        node[q].value = offered;
    }
    void popped(int) const {}
    void prefetch(int p, const forest::Neighborhood &nb) const { nb.prefetchAround(p, node); }
};

// The flooding shared by the int-valued variants over a domain of n voxels, the records' a and b
// taken from the given images (null for 0): path values INT_MAX, forbidden voxels INT_MIN (no offer
// beats it, so they are never queued), then every seed its label and value 0 (a forbidden seed is
// still a seed; a voxel listed again is queued at the place and with the label of its last entry, as
// if taken out and queued again at the tail).
template <bool kParity, typename Weight, typename Domain>
vekImage *flood(const Domain *domain, const forest::Neighborhood &nb, int buckets, const vekLabeledSet *seeds,
                const vekSet *forbidden, Weight weight, const int *a, const int *b, const char *function) {
    const int n = static_cast<int>(domain->n);
    Buffer<ArcNode> nodes(allocUninitializedArray<ArcNode>(static_cast<std::size_t>(n > 0 ? n : 1), function));
    ArcNode *nd = nodes.get();
    for (int p = 0; p < n; p++) nd[p] = ArcNode{INT_MAX, 0, a != nullptr ? a[p] : 0, b != nullptr ? b[p] : 0};
    for (const vekSet *f = forbidden; f != nullptr; f = f->next) nd[f->elem].value = INT_MIN;
    // The ring starts small and grows with the span of the values queued at once.
    forest::RingFifoQueue queue(std::clamp(buckets, 1, 1 << 16), [nd](int p) { return nd[p].value; }, function);
    // Each seed voxel first notes the index of its last entry in the list.
    int i = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next, i++) nd[s->elem].value = i;
    i = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next, i++) {
        const int p = s->elem;
        if (nd[p].value != i) continue;
        nd[p].label = s->label;
        nd[p].value = 0;
        queue.insert(p, 0);
    }
    ArcWatershedPolicy<Weight, kParity> policy{nd, weight};
    forest::propagate(queue, nb, policy);
    ImagePtr label(vekCreateImage(domain->xsize, domain->ysize, domain->zsize));
    int *lv = label->val;
    for (int p = 0; p < n; p++) lv[p] = nd[p].label;
    copyVoxelSizes(domain, label.get());
    return label.release();
}

// The first ring size of the oriented forms: a bucket for each even value up to the doubled largest
// weight (`doubled`) and one more for the odd value an object path over that arc takes; at least two
// buckets (a flat or negative gradient still has the values 0 and 1).
int orientedBuckets(double doubled) { return std::max(forest::bucketCount(doubled + 2.0), 2); }

// ---- Absorption of small regions ----

// The flooding of the free voxels (marked -1) from the kept ones through the library's float heap:
// a free neighbour whose value is above p's is offered `cost` and takes the offer and p's label in
// the result when it is lower than its value (the heap moves a queued voxel up by itself).
template <typename Cost>
struct AbsorbPolicy {
    static constexpr bool kRequeue = false;
    float *value;
    const int *marked;
    int *result;
    Cost cost;
    template <typename Queue>
    bool offers(int, int q, float vp, const Queue &) const {
        return marked[q] == -1 && value[q] > vp;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    bool accepts(int, int q, float offered) const { return offered < value[q]; }
    void conquer(int p, int q, float offered) const {
        result[q] = result[p];
        value[q] = offered;
    }
    void popped(int) const {}
    void prefetch(int p, const forest::Neighborhood &nb) const { nb.prefetchAround(p, value); }
};

// No arc weight: a free voxel takes the value of the kept region's flooding.
struct NoWeight {
    float operator()(int, int, float vp) const { return vp; }
};

// The max-arc cost over the distance between two voxels' values: (Y, Cb, Cr) of a colour image
// (the data sets' distance 1 with unit weights), the absolute difference of a grey one.
struct ColourStep {
    const vekImage *img;
    float operator()(int p, int q, float vp) const {
        float w;
        if (vekIsColorImage(img)) {
            float a[3] = {static_cast<float>(img->val[p]), static_cast<float>(img->Cb[p]), static_cast<float>(img->Cr[p])};
            float b[3] = {static_cast<float>(img->val[q]), static_cast<float>(img->Cb[q]), static_cast<float>(img->Cr[q])};
            float unit[3] = {1.0f, 1.0f, 1.0f};
            w = vekDistance1(a, b, unit, 3);
        } else {
            w = std::fabs(static_cast<float>(img->val[q]) - static_cast<float>(img->val[p]));
        }
        return vp < w ? w : vp;
    }
};

// Both absorptions. kKeptAtZero: kept voxels start at 0 and the result under construction keeps
// the free voxels' regions (the colour form); otherwise they start at M - area and free voxels are
// -1 until reached.
template <bool kKeptAtZero, typename Cost>
vekImage *absorb(vekImage *label, int area, Cost cost, const char *function) {
    const AdjRelPtr A(label->zsize > 1 ? vekSpheric(std::sqrt(3.0f)) : vekCircular(std::sqrt(2.0f)));
    const int n = label->n;
    if (n > 0 && vekMinimumValue(label) == 0) {
        for (int p = 0; p < n; p++) label->val[p] = forest::addClamped(label->val[p], 1);
    }
    ImagePtr regions(vekRelabelRegions(label, A.get()));
    const int N = n > 0 ? vekMaximumValue(regions.get()) : 0;
    Buffer<std::int64_t> size(allocArray<std::int64_t>(static_cast<std::size_t>(N) + 1, function));
    std::fill_n(size.get(), N + 1, std::int64_t{0});
    const int *rv = regions->val;
    for (int p = 0; p < n; p++) size[rv[p]]++;
    std::int64_t M = 0;
    for (int r = 0; r <= N; r++) M = std::max(M, size[r]);

    ImagePtr marked(vekCreateImage(label->xsize, label->ysize, label->zsize));
    ImagePtr result(vekCreateImage(label->xsize, label->ysize, label->zsize));
    int *mv = marked->val, *res = result->val;
    for (int p = 0; p < n; p++) {
        mv[p] = size[rv[p]] < area ? -1 : rv[p];
        res[p] = kKeptAtZero ? rv[p] : mv[p];
    }
    Buffer<float> value(allocArray<float>(static_cast<std::size_t>(n > 0 ? n : 1), function));
    float *val = value.get();
    FHeapPtr H(vekCreateFHeap(n > 0 ? n : 1, val));
    {
        forest::HeapQueue<vekFHeap> queue(H.get(), function);
        for (int p = 0; p < n; p++) {
            if (mv[p] == -1) {
                val[p] = 2147483648.0f;
            } else {
                val[p] = kKeptAtZero ? 0.0f : static_cast<float>(M - size[rv[p]]);
                queue.insert(p, val[p]);
            }
        }
        const forest::Neighborhood nb = forest::neighborhoodOf(A.get(), label, function);
        AbsorbPolicy<Cost> policy{val, mv, res, cost};
        forest::propagate(queue, nb, policy);
    }
    vekImage *out = vekRelabelRegions(result.get(), A.get());
    copyVoxelSizes(label, out);
    return out;
}

// What the oriented floods of an intensity image check after their images: the relation, the seed
// and forbidden voxels, then the per-label orientation factors: every seed label must index alpha
// (checked before any work); a label count other than alpha's only warns, under the name the
// family's warning always had.
void checkOriented(const vekImage *img, const vekAdjRel *Ain, const vekFloatArray *alpha, const vekLabeledSet *seeds,
                   const vekSet *forbidden, const char *function) {
    requireAdjRelOrNull(Ain, function);
    checkElements(seeds, img->n, function);
    checkElements(forbidden, img->n, function);
    requireValues(alpha, function, "Alpha");
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        if (s->label < 0 || s->label >= alpha->n)
            vekError("Seed label %d has no orientation factor: labels must lie in [0, %ld)", function, s->label,
                     static_cast<long>(alpha->n));
    }
    if (alpha->n != vekNumberOfLabels(seeds))
        vekWarning("Number of labels and alphas are different", "vekOrientedByIntensityWatershed");
}

// The watershed over a data set's feature distance: float path values in the library's heap.
struct VoxelDistPolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = false; // the heap moves a queued element up by itself
    float *pathval;
    int *label;
    const vekDataSet *Z;
    float cost(int p, int q, float vp) const {
        const float w = Z->vekArcWeight(Z->sample[p].feat, Z->sample[q].feat, Z->alpha, Z->nfeats);
        return vp < w ? w : vp;
    }
    bool accepts(int, int q, float offered) const { return offered < pathval[q]; }
    void conquer(int p, int q, float offered) const {
        label[q] = label[p];
        pathval[q] = offered;
    }
    void popped(int) const {}
    void prefetch(int p, const forest::Neighborhood &nb) const { nb.prefetchAround(p, pathval); }
};

} // namespace
} // namespace vek::detail::seg

using namespace vek::detail;
using namespace vek::detail::seg;

extern "C" {

vekImage *vekOrientedWatershed(const vekImage *img, const vekImage *grad, const vekAdjRel *Ain,
                               const vekFloatArray *alpha, const vekLabeledSet *seeds, const vekSet *forbidden) {
    constexpr const char *fn = "vekOrientedWatershed";
    requireImage(img, fn);
    requireImage(grad, fn, "Gradient Image");
    requireSameDomain(img, grad, fn);
    checkOriented(img, Ain, alpha, seeds, forbidden, fn);
    const Relation A = Relation::orDefault(Ain, img->zsize, 1.0f, 1.0f);
    const forest::Neighborhood nb = forest::neighborhoodOf(A.get(), img, fn);
    const float *av = alpha->val;
    // a: the intensity, b: the gradient.
    const auto weight = [av](const ArcNode *nd, int p, int q, int l) {
        const float a = av[l];
        const float f = nd[q].a < nd[p].a ? 1.0f + a : 1.0f - a;
        return intPart(f * static_cast<float>(nd[q].b));
    };
    return flood<true>(img, nb, orientedBuckets(4.0 * vekMaximumValue(grad)), seeds, forbidden, weight, img->val,
                       grad->val, fn);
}

vekImage *vekOrientedWaterCut(const vekImage *img, const vekAdjRel *Ain, const vekFloatArray *alpha,
                              const vekLabeledSet *seeds, const vekSet *forbidden) {
    constexpr const char *fn = "vekOrientedWaterCut";
    requireImage(img, fn);
    checkOriented(img, Ain, alpha, seeds, forbidden, fn);
    const Relation A = Relation::orDefault(Ain, img->zsize, 1.0f, 1.0f);
    const forest::Neighborhood nb = forest::neighborhoodOf(A.get(), img, fn);
    const float *av = alpha->val;
    // a: the intensity.
    const auto weight = [av](const ArcNode *nd, int p, int q, int l) {
        const float a = av[l];
        const int ip = nd[p].a, iq = nd[q].a;
        // The difference in single precision, as the weight is formed.
        if (iq < ip) return intPart((static_cast<float>(ip) - static_cast<float>(iq)) * (1.0f + a));
        return intPart((static_cast<float>(iq) - static_cast<float>(ip)) * (1.0f - a));
    };
    return flood<true>(img, nb, orientedBuckets(4.0 * vekMaximumValue(img)), seeds, forbidden, weight, img->val,
                       nullptr, fn);
}

vekImage *vekOrientedColorWaterCut(const vekMImage *mimg, const vekImage *orient, const vekAdjRel *Ain, float beta,
                                   const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekOrientedColorWaterCut";
    requireMImage(mimg, fn);
    requireImage(orient, fn, "Orientation Image");
    requireSameDomain(mimg, orient, fn);
    requireAdjRelOrNull(Ain, fn);
    if (!(beta >= -1.0f && beta <= 1.0f)) vekError("Beta must be between (-1, 1)", fn);
    checkElements(seeds, orient->n, fn);
    requireFiniteBands(mimg, fn);
    const Relation A = Relation::orDefault(Ain, orient->zsize, 1.0f, 1.0f);
    const forest::Neighborhood nb = forest::neighborhoodOf(A.get(), orient, fn);
    const float *const *features = mimg->val;
    const int m = static_cast<int>(mimg->m);
    // a: the orientation image.
    const auto weight = [features, m, beta](const ArcNode *nd, int p, int q, int) {
        const float d = bandDistance(features, m, p, q);
        if (nd[q].a < nd[p].a) return intPart((1.0f + beta) * d);
        if (nd[q].a > nd[p].a) return intPart((1.0f - beta) * d);
        return intPart(d);
    };
    const float M = mimg->n > 0 && mimg->m > 0 ? vekMMaximumValue(mimg, -1) : 0.0f;
    return flood<true>(mimg, nb, orientedBuckets(3.0 * static_cast<double>(M)), seeds, nullptr, weight,
                       orient->val, nullptr, fn);
}

vekImage *vekEnhancedWaterCut(const vekMImage *mimg, const vekImage *objmap, const vekAdjRel *Ain,
                              const vekLabeledSet *seeds, float alpha) {
    constexpr const char *fn = "vekEnhancedWaterCut";
    requireFiniteArg(alpha, "Alpha", fn);
    requireMImage(mimg, fn);
    requireImage(objmap, fn, "Object Map");
    requireSameDomain(mimg, objmap, fn);
    requireAdjRelOrNull(Ain, fn);
    checkElements(seeds, objmap->n, fn);
    requireFiniteBands(mimg, fn);
    const Relation A = Relation::orDefault(Ain, mimg->zsize, 1.0f, 1.0f);
    const forest::Neighborhood nb = forest::neighborhoodOf(A.get(), objmap, fn);
    const float *const *features = mimg->val;
    const int m = static_cast<int>(mimg->m);
    // a: the object map.
    const auto weight = [features, m, alpha](const ArcNode *nd, int p, int q, int) {
        const float obj = std::fabs(static_cast<float>(nd[p].a) - static_cast<float>(nd[q].a));
        return intPart(alpha * obj + (1.0f - alpha) * bandDistance(features, m, p, q));
    };
    // sqrt(m M^2), the largest distance between band vectors with components in [0, M].
    const float M = mimg->n > 0 && mimg->m > 0 ? vekMMaximumValue(mimg, -1) : 0.0f;
    const float product = static_cast<float>(m) * M * M;
    return flood<false>(mimg, nb, forest::bucketCount(std::sqrt(static_cast<double>(product))), seeds, nullptr,
                        weight, objmap->val, nullptr, fn);
}

vekImage *vekEnhancedWatershed(const vekImage *basins, const vekImage *objmap, const vekAdjRel *Ain,
                               const vekLabeledSet *seeds, float alpha) {
    constexpr const char *fn = "vekEnhancedWatershed";
    requireFiniteArg(alpha, "Alpha", fn);
    requireImage(basins, fn, "Gradient Image");
    requireImage(objmap, fn, "Object Map");
    requireSameDomain(basins, objmap, fn);
    requireAdjRelOrNull(Ain, fn);
    checkElements(seeds, basins->n, fn);
    const Relation A = Relation::orDefault(Ain, basins->zsize, 1.0f, 1.0f);
    // The weight depends on q alone, so this is the plain watershed of the blended image. At alpha 1
    // the object map's gradient has no part in it.
    ImagePtr G(alpha != 1.0f ? vekImageBasins(objmap, A.get()) : nullptr);
    ImagePtr W(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
    const int n = basins->n;
    const int *bv = basins->val;
    const int *gv = G ? G->val : nullptr;
    int *wv = W->val;
    const float beta = 1.0f - alpha;
    for (int p = 0; p < n; p++) {
        const float g = gv != nullptr ? beta * static_cast<float>(gv[p]) : 0.0f;
        wv[p] = static_cast<int>(std::clamp<std::int64_t>(intPart(g + alpha * static_cast<float>(bv[p])), INT_MIN,
                                                          INT_MAX - 1));
    }
    copyVoxelSizes(basins, W.get());
    return vekWatershed(W.get(), const_cast<vekAdjRel *>(A.get()), const_cast<vekLabeledSet *>(seeds), nullptr);
}

vekImage *vekWatershedOnVoxelDist(const vekDataSet *Z, const vekAdjRel *Ain, const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekWatershedOnVoxelDist";
    requireDataSet(Z, fn);
    requireAdjRelOrNull(Ain, fn);
    int xsize = 0, ysize = 0, zsize = 0;
    std::int64_t nvoxels = 0;
    const auto domainOf = [&](const auto *img) {
        xsize = img->xsize;
        ysize = img->ysize;
        zsize = img->zsize;
        nvoxels = img->n;
    };
    switch (Z->ref_data_type) {
    case VEK_REF_DATA_IMAGE: domainOf(static_cast<const vekImage *>(Z->ref_data)); break;
    case VEK_REF_DATA_FIMAGE: domainOf(static_cast<const vekFImage *>(Z->ref_data)); break;
    case VEK_REF_DATA_MIMAGE: domainOf(static_cast<const vekMImage *>(Z->ref_data)); break;
    default: vekError("Reference data must be an image", fn);
    }
    if (Z->ref_data == nullptr) vekError("Reference data must be an image", fn);
    if (nvoxels != Z->nsamples)
        vekError("Number of samples (%d) differs from the voxels of the reference image (%ld)", fn, Z->nsamples,
                 static_cast<long>(nvoxels));
    if (Z->vekArcWeight == nullptr) vekError("Dataset has no distance function", fn);
    requireFeatures(Z, fn);
    const int n = Z->nsamples;
    checkElements(seeds, n, fn);
    const Relation A = Relation::orDefault(Ain, zsize, 1.0f, 1.0f);
    ImagePtr label(vekCreateImage(xsize, ysize, zsize));
    const forest::Neighborhood nb = forest::neighborhoodOf(A.get(), label.get(), fn);
    Buffer<float> pathval(allocArray<float>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    float *pv = pathval.get();
    int *lv = label->val;
    std::fill_n(pv, n, FLT_MAX);
    FHeapPtr H(vekCreateFHeap(n > 0 ? n : 1, pv));
    forest::HeapQueue<vekFHeap> queue(H.get(), fn);
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int p = s->elem;
        if (queue.color(p) == VEK_GRAY) queue.takeOut(p);
        lv[p] = s->label;
        pv[p] = 0.0f;
        queue.insert(p, 0.0f);
    }
    VoxelDistPolicy policy{{}, pv, lv, Z};
    forest::propagate(queue, nb, policy);
    return label.release();
}

vekImage *vekSelectAndPropagateRegionsAboveArea(vekImage *label, int area) {
    constexpr const char *fn = "vekSelectAndPropagateRegionsAboveArea";
    requireImage(label, fn, "Label Image");
    return absorb<false>(label, area, NoWeight{}, fn);
}

vekImage *vekSelectAndPropagateRegionsAboveAreaByColor(const vekImage *img, vekImage *label, int area) {
    constexpr const char *fn = "vekSelectAndPropagateRegionsAboveAreaByColor";
    requireImage(img, fn);
    requireImage(label, fn, "Label Image");
    requireSameDomain(img, label, fn);
    return absorb<true>(label, area, ColourStep{img}, fn);
}

vekImage *vekSuperPixelMajorityVote(const vekImage *comp, const vekImage *objmap, float threshold) {
    constexpr const char *fn = "vekSuperPixelMajorityVote";
    requireImage(comp, fn, "Superpixel Image");
    requireImage(objmap, fn, "Object Map");
    requireSameDomain(comp, objmap, fn);
    const int n = comp->n;
    ImagePtr out(newImageLike(comp));
    if (n == 0) return out.release();
    const int lo = vekMinimumValue(comp), hi = vekMaximumValue(comp);
    const float V = static_cast<float>(vekMaximumValue(objmap));
    const int *cv = comp->val, *ov = objmap->val;
    // Votes per superpixel, indexed from the smallest label.
    Buffer<std::int64_t> total(allocArray<std::int64_t>(static_cast<std::size_t>(std::int64_t{hi} - lo + 1), fn));
    std::fill_n(total.get(), std::int64_t{hi} - lo + 1, std::int64_t{0});
    for (int p = 0; p < n; p++) {
        const float rate = V != 0.0f ? static_cast<float>(ov[p]) / V : 0.0f;
        total[std::int64_t{cv[p]} - lo] += threshold < rate ? 1 : -1;
    }
    int *res = out->val;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) res[p] = total[std::int64_t{cv[p]} - lo] >= 1 ? 1 : 0;
    return out.release();
}

// The robot that rebuilds a label image as a forest: each round places disk markers on the errors
// of the current segmentation and re-runs the differential watershed from them.
vekLabeledSet *vekLabelToForestGeodesicRobot(vekImage *basins, const vekImage *gt, int nseeds, int nobjects,
                                             int min_safe_distance_to_border, int max_marker_radius,
                                             int min_marker_radius) {
    constexpr const char *fn = "vekLabelToForestGeodesicRobot";
    requireImage(basins, fn, "Gradient Image");
    requireImage(gt, fn, "Ground Truth Image");
    requireSameDomain(basins, gt, fn);
    const int n = basins->n;
    const AdjRelPtr A(basins->zsize > 1 ? vekSpheric(std::sqrt(3.0f)) : vekCircular(std::sqrt(2.0f)));
    ImageForestPtr fst(vekCreateImageForest(basins, A.get()));
    const forest::BMapPtr used(vekCreateBMap(n));
    ImagePtr seedImage(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
    std::fill_n(seedImage->val, n, -1);
    Buffer<int> before(allocArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    const vekImage *current = nullptr;
    LabeledSetPtr all;
    vekLabeledSet **tail = nullptr;
    for (int i = 0; i < 50; i++) {
        printC(stdout, "Rebuilding %.2fp\n", 2.0 * i);
        LabeledSetPtr candidates(vekGeodesicMarkersForSegmentation(gt, current));
        std::copy_n(seedImage->val, n, before.get());
        const int made = vekMarkersFromMisclassifiedSeeds(seedImage.get(), candidates.get(), used.get(), nseeds,
                                                          nobjects + 1, gt, current, min_safe_distance_to_border,
                                                          max_marker_radius, min_marker_radius);
        // The voxels this round painted, in raster order, each with its new value as label.
        vekLabeledSet *fresh = nullptr;
        for (int p = n - 1; p >= 0; p--) {
            if (seedImage->val[p] != before[p]) vekInsertLabeledSet(&fresh, p, seedImage->val[p]);
        }
        vekDiffWatershed(fst.get(), fresh, nullptr);
        // The round's seeds join the end of the list of all seeds, which owns them from here.
        if (fresh != nullptr) {
            if (tail == nullptr) {
                all.reset(fresh);
            } else {
                *tail = fresh;
            }
            vekLabeledSet *last = fresh;
            while (last->next != nullptr) last = last->next;
            tail = &last->next;
        }
        current = fst->label;
        if (made == 0) break;
    }
    std::printf("Rebuilding 100p\n");
    std::fflush(stdout);
    return all.release();
}

} // extern "C"
