// Delineation by dynamic trees from seed images, and the egg pipelines built on it: salient
// components chosen by Otsu's threshold, object and background seeds made from them by erosion and
// dilation, a binary or a relaxed, confidence-weighted delineation.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/treemeans.hpp"
#include "vekDialog.h"
#include "vekImageMath.h"
#include "vekMathMorph.h"
#include "vekSeeds.h"
#include "vekSegmentation.h"
#include "vekThreshold.h"

namespace vek::detail::seg {
namespace {

using forest::ImagePtr;
using forest::IntStack;

// ---- Dynamic trees ----

// What a forest writes besides its integer labels: the float labels, the distance each voxel was
// last examined at and the saliency of its object seed, for the relaxed form.
struct RelaxedOutputs {
    float *label = nullptr;       // 1 on object trees, 0 on background trees
    float *arc_weight = nullptr;  // the unrounded distance of the last examination
    float *saliency = nullptr;    // the input saliency of the object seed of the tree, or 0
};

// The forest loop's operator: the queue (FifoQueue) hands voxels out lowest cost first, first in
// first out among equal costs; a voxel leaving it joins its tree's statistics, then offers every
// neighbour still to leave the cost max(cost[p], round(distance to the tree's mean)), which a
// strictly lower cost takes, with the tree and label of p.
template <bool kRelaxed>
struct DynamicTreePolicy : forest::OffersUnsettled {
    static constexpr bool kRequeue = true;
    // INT_MAX marks a voxel no tree has reached and 0 marks a seed. The queue's value function
    // reads this same array, so a cost stored here is also the cost the queue orders by.
    int *pathcost;
    int *label;
    // Index of the tree's seed in the seed list, which is also its slot in the tree statistics, or
    // -1 while unreached.
    int *tree;
    BandRows F;
    TreeMeans *means;
    RelaxedOutputs out;

    // The offer never falls below the cost of p: with vp = 3 a distance of 4.6 rounds to 5 and
    // offers 5, while with vp = 7 it still offers 7. mean() takes no tree index, so this relies on
    // popped(p) having added p to its tree before the neighbours of p are examined.
    int cost(int, int q, std::int64_t vp) const {
        const float w = F.m > 0 ? meanDistance(F.row(q), means->mean(), F.m) : 0.0f;
        // Written before accepts() decides, so a declined offer also leaves its distance here. The
        // value need not belong to the tree that finally holds q.
        if constexpr (kRelaxed) out.arc_weight[q] = w;
        // Rounded half up; a distance beyond the int range (or NaN) still conquers an unreached voxel.
        const double r = static_cast<double>(w) + 0.5;
        const int wi = r < static_cast<double>(INT_MAX - 1) ? static_cast<int>(r) : INT_MAX - 1;
        return std::max(static_cast<int>(vp), wi);
    }
    // The largest offer is INT_MAX - 1, so a first offer always beats INT_MAX. Offers are never
    // below 0, so a seed cannot be taken over, and on a tie the earlier conqueror keeps the voxel.
    bool accepts(int, int q, int offered) const { return offered < pathcost[q]; }
    void conquer(int p, int q, int offered) const {
        pathcost[q] = offered;
        label[q] = label[p];
        tree[q] = tree[p];
        if constexpr (kRelaxed) {
            out.label[q] = out.label[p];
            // The pointer is null when the caller gave no saliency map; the float labels are
            // needed in either case.
            if (out.saliency != nullptr) out.saliency[q] = out.saliency[p];
        }
    }
    // Features are added when a voxel leaves the queue, not when it is conquered: until then
    // another tree can still take it, and its features would stay in the wrong mean.
    void popped(int p) const { means->add(tree[p], F.row(p)); }
    void prefetch(int, const Neighborhood &) const {}
};

// The seeds of the two seed images in index order: an object seed where seeds_in is non-zero
// (its value the label), else a background seed (label 0) where seeds_out is non-zero.
template <bool kRelaxed>
void growDynamicTrees(const vekMImage *mimg, const vekImage *seeds_in, const vekImage *seeds_out, int *label,
                      const RelaxedOutputs &out, const float *saliency_in, const char *function) {
    const int n = static_cast<int>(mimg->n);
    const BandRows F = bandRowsOf(mimg);
    // The queue's bucket count (the largest feature times sqrt(m), rounded, plus one) only sizes
    // its first ring: the order is the same whatever it holds.
    float top = 0.0f;
    // The guard keeps the end iterator of an empty range from being dereferenced, and the cast to
    // size_t keeps n * m from overflowing an int.
    if (F.m > 0 && n > 0) top = *std::max_element(F.val, F.val + static_cast<std::size_t>(n) * F.m);
    const double scaled = static_cast<double>(top) * std::sqrt(static_cast<double>(F.m));
    const double rounded = scaled < 0 ? scaled - 0.5 : scaled + 0.5;
    // With a top of 255 and 3 bands, 441.67 rounds to 442 and asks for 443 buckets. A value that
    // is not finite, not positive or not below 1e9 asks for 1, which also keeps the conversion to
    // an integer in range.
    const std::int64_t wanted = std::isfinite(rounded) && rounded > 0 && rounded < 1e9
                                    ? static_cast<std::int64_t>(rounded) + 1
                                    : 1;

    Buffer<int> cost(allocUninitializedArray<int>(static_cast<std::size_t>(n), function));
    Buffer<int> tree(allocUninitializedArray<int>(static_cast<std::size_t>(n), function));
    std::fill_n(cost.get(), n, INT_MAX);
    IntStack seeds(function);
    for (int p = 0; p < n; p++) {
        label[p] = 0;
        tree[p] = -1;
        // A voxel marked in both seed images counts as an object seed.
        const bool in = seeds_in->val[p] != 0, bg = !in && seeds_out->val[p] != 0;
        if (!in && !bg) continue;
        label[p] = in ? seeds_in->val[p] : 0;
        // The size is read before the push, so tree i is the one grown from the i-th seed. Each
        // seed voxel starts a tree of its own, even beside another seed with the same label.
        tree[p] = seeds.size();
        cost[p] = 0;
        seeds.push(p);
        if constexpr (kRelaxed) {
            out.label[p] = in ? 1.0f : 0.0f;
            // saliency_in is read only when there is an output map, so a caller must pass both or
            // neither.
            if (out.saliency != nullptr) out.saliency[p] = in ? saliency_in[p] : 0.0f;
        }
    }
    // Built after the scan because it needs one slot per seed and their number is known only now.
    TreeMeans means(seeds.size(), F.m, function);
    const int *c = cost.get();
    auto value = [c](int p) { return static_cast<std::int64_t>(c[p]); };
    forest::FifoQueue<decltype(value)> queue(n, wanted, value, function);
    // All seeds enter at cost 0 in index order, and equal costs leave first in, first out, so this
    // order decides which tree reaches a contested voxel first.
    for (int i = 0; i < seeds.size(); i++) queue.insert(seeds.data()[i], 0);

    forest::Relation A = forest::Relation::orDefault(nullptr, mimg->zsize, 1.0f, 1.0f);
    const Neighborhood nb = neighborhoodOf(A.get(), mimg, function);
    // The empty braces initialise the base class, which comes first in the aggregate; the other
    // values follow the order of the members.
    DynamicTreePolicy<kRelaxed> policy{{}, cost.get(), label, tree.get(), F, &means, out};
    forest::propagate(queue, nb, policy);
}

void requireSeedImages(const vekMImage *mimg, const vekImage *seeds_in, const vekImage *seeds_out,
                       const char *function) {
    // The feature image is checked first because the domain checks compare both seed images with
    // it.
    requireMImage(mimg, function);
    requireImage(seeds_in, function, "Object seeds");
    requireImage(seeds_out, function, "Background seeds");
    requireSameDomain(mimg, seeds_in, function);
    requireSameDomain(mimg, seeds_out, function);
    requireFiniteBands(mimg, function);
}

vekImage *dynamicTrees(const vekMImage *mimg, const vekImage *seeds_in, const vekImage *seeds_out) {
    constexpr const char *fn = "vekDynamicTrees";
    requireSeedImages(mimg, seeds_in, seeds_out, fn);
    ImagePtr label(newImageLike(mimg));
    // Voxels that no tree reaches keep the 0 they get before the growth, so without any seed the
    // whole result is background.
    growDynamicTrees<false>(mimg, seeds_in, seeds_out, label->val, RelaxedOutputs{}, nullptr, fn);
    return label.release();
}

vekFImage *relaxedDynamicTrees(const vekMImage *mimg, const vekImage *seeds_in, const vekImage *seeds_out,
                               vekFImage *arc_weights, vekFImage *saliency) {
    constexpr const char *fn = "vekRelaxedDynamicTrees";
    requireSeedImages(mimg, seeds_in, seeds_out, fn);
    requireFImage(arc_weights, fn, "Arc weights");
    requireSameDomain(mimg, arc_weights, fn);
    requireFImageOrNull(saliency, fn, "Saliency");
    if (saliency != nullptr) requireSameDomain(mimg, saliency, fn);
    const int n = static_cast<int>(mimg->n);
    FImagePtr flabel(vekCreateFImage(mimg->xsize, mimg->ysize, mimg->zsize));
    copyVoxelSizes(mimg, flabel.get());
    // Tree saliencies go to a map of their own while the caller's map is still read as input. It
    // is left null when no saliency was passed, which switches that output off.
    FImagePtr sal(saliency != nullptr ? vekCreateFImage(mimg->xsize, mimg->ysize, mimg->zsize) : nullptr);
    // The growth needs integer labels to work on, but only the float map is returned; this buffer
    // is dropped at the end.
    Buffer<int> label(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    const RelaxedOutputs out{flabel->val, arc_weights->val, sal ? sal->val : nullptr};
    growDynamicTrees<true>(mimg, seeds_in, seeds_out, label.get(), out, saliency != nullptr ? saliency->val : nullptr,
                           fn);
    if (saliency != nullptr) {
        // The copy below also copies voxel sizes, so the new map must first take those of the
        // caller's map, or that map would end up with different ones.
        copyVoxelSizes(saliency, sal.get());
        vekCopyFImageInPlace(sal.get(), saliency);
    }
    return flabel.release();
}

// ---- Egg components ----

vekSet *salientCompsAboveOtsu(const vekImage *label, const vekImage *salie) {
    constexpr const char *fn = "vekSalientCompsAboveOtsu";
    requireImage(label, fn, "Label image");
    requireImage(salie, fn, "Saliency map");
    requireSameDomain(label, salie, fn);
    // One threshold is taken from the whole map, so a component is judged against the saliency of
    // the full image and not of its surroundings.
    const int t = vekOtsu(salie);
    const int n = label->n;
    int top = 0;
    for (int p = 0; p < n; p++) top = std::max(top, label->val[p]);
    // One slot per label value from 0 to the largest, so labels index the sums directly. Labels of
    // 0 or less are skipped below, and gaps in the numbering leave a count of 0.
    const auto slots = static_cast<std::size_t>(top) + 1;
    Buffer<std::int64_t> sum(allocArray<std::int64_t>(slots, fn));
    Buffer<std::int64_t> count(allocArray<std::int64_t>(slots, fn));
    for (int p = 0; p < n; p++) {
        const int l = label->val[p];
        if (l <= 0) continue;
        sum[l] += salie->val[p];
        count[l]++;
    }
    vekSet *chosen = nullptr;
    for (int l = 1; l <= top; l++) {
        // The count test keeps unused labels out of the division. The mean is truncated: a sum of
        // 299 over 2 voxels gives 149, which fails a threshold of 150. The result is a null set
        // when no component passes.
        if (count[l] > 0 && sum[l] / count[l] >= t) vekInsertSet(&chosen, l);
    }
    return chosen;
}

vekImage *selectEggComps(const vekImage *saliency, int border_dist, int min_obj_area, int max_obj_area) {
    constexpr const char *fn = "vekSelectEggCompFromSaliencyMap";
    requireImage(saliency, fn, "Saliency map");
    int top = INT_MIN;
    for (int p = 0; p < saliency->n; p++) top = std::max(top, saliency->val[p]);
    // Without a positive value, or without voxels, there is nothing to threshold. The copy has no
    // positive label either, which the callers below recognise as no component.
    if (top <= 0) return vekCopyImage(saliency);
    ImagePtr bin(vekThreshold(saliency, vekOtsu(saliency), INT_MAX, 255));
    // A border distance of -1 turns this filter off. reset() frees the old image only after the
    // call that reads it has returned.
    if (border_dist != -1) bin.reset(vekRemoveCompNearFrame(bin.get(), border_dist, border_dist, -1));
    bin.reset(vekSelectCompInAreaInterval(bin.get(), nullptr, min_obj_area, max_obj_area));
    return vekFastLabelComp(bin.get(), nullptr);
}

// Object seeds (the selected components eroded) and background seeds (the object seeds dilated,
// complemented).
struct EggSeeds {
    ImagePtr in, out;
};

EggSeeds eggSeeds(const vekImage *comps, const vekSet *selected, float seed_erosion, float seed_dilation,
                  const char *function) {
    int top = 0;
    for (int p = 0; p < comps->n; p++) top = std::max(top, comps->val[p]);
    // A flag per label makes the membership test for each voxel a single lookup instead of a walk
    // through the set.
    Buffer<char> chosen(allocArray<char>(static_cast<std::size_t>(top) + 1, function));
    for (const vekSet *s = selected; s != nullptr; s = s->next) {
        // Selected labels that the component image cannot contain are ignored; without the test
        // they would write outside the table.
        if (s->elem >= 0 && s->elem <= top) chosen[s->elem] = 1;
    }
    ImagePtr mask(vekCreateImage(comps->xsize, comps->ysize, comps->zsize));
    // The sign is tested before the label is used as an index. All selected components get the
    // same value 1, so the component number is lost here and the seeds only tell object from
    // background.
    for (int p = 0; p < comps->n; p++) mask->val[p] = comps->val[p] >= 0 && chosen[comps->val[p]] ? 1 : 0;
    vekSet *border = nullptr;
    EggSeeds seeds;
    // The same border set is handed to the erosion and then to the dilation, so the two calls must
    // stay in this order and the set can be freed only after the second.
    seeds.in.reset(vekErodeBin(mask.get(), &border, seed_erosion));
    ImagePtr dilated(vekDilateBin(seeds.in.get(), &border, seed_dilation));
    vekDestroySet(&border);
    // Voxels between the two seed sets are left for the trees to decide. Along a straight side of
    // a large component, an erosion of 2 and a dilation of 5 put the object seeds 2 inside the
    // edge and the background seeds about 3 outside it.
    seeds.out.reset(vekComplement(dilated.get()));
    return seeds;
}

void requireEggInputs(const vekImage *comps, const vekMImage *mimg, const char *function) {
    requireImage(comps, function, "Components");
    requireMImage(mimg, function);
    requireSameDomain(mimg, comps, function);
    requireFiniteBands(mimg, function);
}

vekImage *delineateEggComp(const vekImage *comps, const vekSet *selected, const vekMImage *mimg, float seed_erosion,
                           float seed_dilation) {
    constexpr const char *fn = "vekDelineateEggComp";
    requireEggInputs(comps, mimg, fn);
    const EggSeeds seeds = eggSeeds(comps, selected, seed_erosion, seed_dilation, fn);
    // The seed images stay owned by the local struct and are freed on return; only the label image
    // passes to the caller.
    return vekDynamicTrees(mimg, seeds.in.get(), seeds.out.get());
}

vekFImage *relaxedDelineateEggComp(const vekImage *comps, const vekSet *selected, const vekMImage *mimg,
                                   int relaxation_iterations, const vekImage *saliency, float seed_erosion,
                                   float seed_dilation, float alpha_confidence) {
    constexpr const char *fn = "vekRelaxedDelineateEggComp";
    requireFiniteArg(alpha_confidence, "Alpha confidence", fn);
    requireEggInputs(comps, mimg, fn);
    requireImage(saliency, fn, "Saliency map");
    requireSameDomain(mimg, saliency, fn);
    const EggSeeds seeds = eggSeeds(comps, selected, seed_erosion, seed_dilation, fn);
    FImagePtr arc(vekCreateFImage(mimg->xsize, mimg->ysize, mimg->zsize));
    // A float copy, because the delineation replaces its contents: afterwards each voxel reached
    // by a tree holds the saliency of that tree's seed, and the caller's integer map is untouched.
    FImagePtr sal(vekImageToFImage(saliency));
    FImagePtr label(vekRelaxedDynamicTrees(mimg, seeds.in.get(), seeds.out.get(), arc.get(), sal.get()));
    // Scaled to at most 1 before it is added, so that alpha alone sets how much saliency counts
    // against the labels 1 and 0.
    vekMin_Max_Normalize(sal.get(), 1, false);
    // This must come before the relaxation, which holds seed voxels at the value they have on
    // entry. Background trees carry saliency 0, so their labels stay 0.
    vekCombineSaliencyByAlphaConfidence(label.get(), sal.get(), alpha_confidence);
    vekRelaxationProcedureOptimized(label.get(), arc.get(), seeds.in.get(), seeds.out.get(), relaxation_iterations);
    return label.release();
}

// The set {1, ..., K}.
SetPtr labelsUpTo(int K) {
    vekSet *s = nullptr;
    // A K of 0 or less inserts nothing and gives an empty set.
    for (int l = K; l >= 1; l--) vekInsertSet(&s, l);
    return SetPtr(s);
}

int largest(const vekImage *img) {
    int top = INT_MIN;
    for (int p = 0; p < img->n; p++) top = std::max(top, img->val[p]);
    // An empty image gives 0 instead of INT_MIN, so a caller's test for K <= 0 covers it as well.
    return img->n > 0 ? top : 0;
}

vekImage *sMansoniDelineation(const vekMImage *mimg, const vekImage *saliency, int border_dist, int min_obj_area,
                              int max_obj_area, float seed_erosion, float seed_dilation) {
    constexpr const char *fn = "vekSMansoniDelineation";
    requireMImage(mimg, fn);
    requireImage(saliency, fn, "Saliency map");
    requireSameDomain(mimg, saliency, fn);
    requireFiniteBands(mimg, fn);
    ImagePtr comps(vekSelectEggCompFromSaliencyMap(saliency, border_dist, min_obj_area, max_obj_area));
    const int K = largest(comps.get());
    // No component survived the selection, so there would be no object seeds to grow from.
    if (K <= 0) return vekCreateImageFromImage(saliency);
    const SetPtr selected = labelsUpTo(K);
    ImagePtr label(vekDelineateEggComp(comps.get(), selected.get(), mimg, seed_erosion, seed_dilation));
    // The delineated objects can differ in size from the components they were seeded from, so the
    // area limits are applied a second time.
    return vekSelectCompInAreaInterval(label.get(), nullptr, min_obj_area, max_obj_area);
}

vekFImage *sMansoniDelineationADMRDT(const vekMImage *mimg, const vekImage *saliency, int border_dist,
                                     int min_obj_area, int max_obj_area, float seed_erosion, float seed_dilation,
                                     int relaxation_iterations, float alpha_confidence) {
    constexpr const char *fn = "vekSMansoniDelineationADMRDT";
    requireFiniteArg(alpha_confidence, "Alpha confidence", fn);
    requireMImage(mimg, fn);
    requireImage(saliency, fn, "Saliency map");
    requireSameDomain(mimg, saliency, fn);
    requireFiniteBands(mimg, fn);
    ImagePtr comps(vekSelectEggCompFromSaliencyMap(saliency, border_dist, min_obj_area, max_obj_area));
    const int K = largest(comps.get());
    if (K <= 0) {
        vekFImage *zero = vekCreateFImage(saliency->xsize, saliency->ysize, saliency->zsize);
        // Creation takes only the dimensions, so the voxel sizes have to be copied separately.
        copyVoxelSizes(saliency, zero);
        return zero;
    }
    const SetPtr selected = labelsUpTo(K);
    vekFImage *result = vekRelaxedDelineateEggComp(comps.get(), selected.get(), mimg, relaxation_iterations, saliency,
                                                   seed_erosion, seed_dilation, alpha_confidence);
    // The area limits are applied again after the relaxation, since it can change which voxels are
    // positive. The map is edited in place and then handed to the caller.
    vekFilterSaliencyByAreaIntervalInPlace(result, min_obj_area, max_obj_area);
    return result;
}

// ---- Float maps of the relaxed pipeline ----

void minMaxNormalize(vekFImage *img, int scale, bool apply_sigmoid) {
    constexpr const char *fn = "vekMin_Max_Normalize";
    requireFImage(img, fn);
    if (scale <= 0) vekError("The scaling value must be higher than 0.", fn);
    float *v = img->val;
    const int n = img->n;
    if (apply_sigmoid) {
        for (int p = 0; p < n; p++) {
            // Only positive values go through the sigmoid, which puts them above 0.5. A zero would
            // become 0.5 and turn background into object.
            if (v[p] > 0) v[p] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(v[p]))));
        }
    }
    // Only positive values enter the range. If there are none, hi stays below lo, the map counts
    // as flat and the last loop changes nothing.
    float lo = FLT_MAX, hi = FLT_MIN;
    for (int p = 0; p < n; p++) {
        if (v[p] > 0) {
            lo = std::min(lo, v[p]);
            hi = std::max(hi, v[p]);
        }
    }
    // All positive values equal: each becomes the scale (the quotient would be 0/0, and a binary
    // map must keep its object).
    const bool flat = !(hi > lo);
    for (int p = 0; p < n; p++) {
        // With a scale of 1 the values 2, 4 and 6 become 0, 0.5 and 1, so unless the map is flat
        // its smallest positive value drops to 0. Zero and negative values are left as they are.
        if (v[p] > 0) v[p] = flat ? static_cast<float>(scale) : (v[p] - lo) / (hi - lo) * static_cast<float>(scale);
    }
}

void combineSaliency(vekFImage *label, const vekFImage *saliency, float alpha) {
    constexpr const char *fn = "vekCombineSaliencyByAlphaConfidence";
    requireFiniteArg(alpha, "Alpha", fn);
    requireFImage(label, fn, "Label image");
    requireFImage(saliency, fn, "Saliency map");
    requireSameDomain(label, saliency, fn);
    const int n = label->n;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    // Each iteration touches only its own voxel, so the loop can be split among threads. A label
    // of 1 with saliency 0.8 and alpha 0.5 becomes 1.4.
    for (int p = 0; p < n; p++) label->val[p] += alpha * saliency->val[p];
}

// Jacobi sweeps: every voxel that is neither seed nor settled takes the mean of its neighbours
// weighted by 1 / (1 + arc weight), from the previous sweep's values.
void relaxationProcedure(vekFImage *label, const vekFImage *arc_weights, const vekImage *seeds_in,
                         const vekImage *seeds_out, int niters) {
    constexpr const char *fn = "vekRelaxationProcedureOptimized";
    requireFImage(label, fn, "Label image");
    requireFImage(arc_weights, fn, "Arc weights");
    requireImage(seeds_in, fn, "Object seeds");
    requireImage(seeds_out, fn, "Background seeds");
    requireSameDomain(label, arc_weights, fn);
    requireSameDomain(label, seeds_in, fn);
    requireSameDomain(label, seeds_out, fn);
    const int n = label->n;
    forest::Relation A = forest::Relation::orDefault(nullptr, label->zsize, 1.5f, 1.5f);
    const Neighborhood nb = neighborhoodOf(A.get(), label, fn);
    // The relation counts the voxel itself, so this is the number of neighbours a voxel has away
    // from the image border.
    const int around = A.get()->n - 1;
    Buffer<float> cur(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    Buffer<float> next(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    Buffer<char> settled(allocArray<char>(static_cast<std::size_t>(n), fn));
    std::copy_n(label->val, n, cur.get());
    const float *w = arc_weights->val;
    for (int it = 0; it < niters; it++) {
        // The pointers are taken again in every sweep because the swap at its end exchanges the
        // two buffers.
        const float *c = cur.get();
        float *x = next.get();
        char *done = settled.get();
        const int nt = threadsFor(static_cast<long long>(n) * (around + 1));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) {
            // The target buffer still holds older values, so the current one is carried over
            // first. Seeds and settled voxels leave the loop body right after this and would
            // otherwise fall back to stale data.
            x[p] = c[p];
            // The settled flag of p is read and written only by the iteration for p, so the
            // threads do not disturb each other.
            if (done[p] || seeds_in->val[p] != 0 || seeds_out->val[p] != 0) continue;
            double wsum = 0.0, vsum = 0.0;
            int agree = 0, seen = 0;
            // Agreement is judged on the whole part of the values: 1.4 and 1.9 agree, 0.9 and 1.1
            // do not.
            const int cp = static_cast<int>(c[p]);
            nb.forEach(p, [&](int q) {
                // An arc weight of 0 gives a vote of 1 and one of 3 gives 0.25. Two neighbours
                // with values 1 and 0 and these arc weights average to 1 / 1.25 = 0.8.
                const double wq = 1.0 / (1.0 + static_cast<double>(w[q]));
                wsum += wq;
                vsum += wq * c[q];
                agree += static_cast<int>(c[q]) == cp;
                seen++;
            });
            // A voxel without neighbours inside the image keeps its value.
            if (seen > 0) {
                const double v = vsum / wsum;
                // Small means are cut to 0 because averaging spreads faint positive values
                // outwards, and the area filter counts every positive value as object.
                x[p] = v < 0.01 ? 0.0f : static_cast<float>(v);
            }
            // The voxel keeps the mean just computed and is frozen from the next sweep on. A voxel
            // at the image border sees fewer neighbours than the full count, so it never settles
            // and is updated in every sweep unless it is a seed.
            if (agree == around) done[p] = 1;
        }
        cur.swap(next);
    }
    // After the last swap the newest values are in cur. With no sweeps it still holds the input,
    // so the labels come back unchanged.
    std::copy_n(cur.get(), n, label->val);
}

void filterByAreaInterval(vekFImage *saliency, int min_area, int max_area) {
    constexpr const char *fn = "vekFilterSaliencyByAreaIntervalInPlace";
    requireFImage(saliency, fn, "Saliency map");
    ImagePtr bin(vekCreateImage(saliency->xsize, saliency->ysize, saliency->zsize));
    // Any positive value counts as object, whatever its size, so the areas come from the support
    // of the map and not from a threshold on it.
    for (int p = 0; p < saliency->n; p++) bin->val[p] = saliency->val[p] > 0 ? 1 : 0;
    const ImagePtr kept(vekSelectCompInAreaInterval(bin.get(), nullptr, min_area, max_area));
    for (int p = 0; p < saliency->n; p++) {
        // Kept components retain their original float values; the binary image serves only as a
        // mask.
        if (kept->val[p] == 0) saliency->val[p] = 0.0f;
    }
}

void copyFImageInPlace(const vekFImage *src, vekFImage *dst) {
    constexpr const char *fn = "vekCopyFImageInPlace";
    requireFImage(src, fn, "Source image");
    requireFImage(dst, fn, "Destination image");
    // The three sizes are compared and not just the voxel count, since images of different shape
    // can have equal counts. The destination is never reallocated.
    if (src->xsize != dst->xsize || src->ysize != dst->ysize || src->zsize != dst->zsize)
        vekError("FImages must have the same domain", fn);
    copyVoxelSizes(src, dst);
    std::copy_n(src->val, src->n, dst->val);
}

} // namespace
} // namespace vek::detail::seg

using namespace vek::detail::seg;

vekImage *vekDynamicTrees(const vekMImage *mimg, const vekImage *seeds_in, const vekImage *seeds_out) {
    return dynamicTrees(mimg, seeds_in, seeds_out);
}

// arc_weights is required and overwritten. saliency may be null; if given, it is input and output,
// and its values are replaced by those of the tree seeds.
vekFImage *vekRelaxedDynamicTrees(const vekMImage *mimg, const vekImage *seeds_in, const vekImage *seeds_out,
                                  vekFImage *arc_weights, vekFImage *saliency) {
    return relaxedDynamicTrees(mimg, seeds_in, seeds_out, arc_weights, saliency);
}

vekSet *vekSalientCompsAboveOtsu(const vekImage *label, const vekImage *salie) {
    return salientCompsAboveOtsu(label, salie);
}

vekImage *vekSelectEggCompFromSaliencyMap(const vekImage *saliency, int border_dist, int min_obj_area,
                                          int max_obj_area) {
    return selectEggComps(saliency, border_dist, min_obj_area, max_obj_area);
}

// The set may name labels that do not occur in comps; they have no effect. The caller keeps
// ownership of the set.
vekImage *vekDelineateEggComp(const vekImage *comps, const vekSet *SelectedComps, const vekMImage *mimg,
                              float seed_erosion, float seed_dilation) {
    return delineateEggComp(comps, SelectedComps, mimg, seed_erosion, seed_dilation);
}

vekImage *vekSMansoniDelineation(const vekMImage *mimg, const vekImage *saliency, int border_dist, int min_obj_area,
                                 int max_obj_area, float seed_erosion, float seed_dilation) {
    return sMansoniDelineation(mimg, saliency, border_dist, min_obj_area, max_obj_area, seed_erosion, seed_dilation);
}

vekFImage *vekRelaxedDelineateEggComp(const vekImage *comps, const vekSet *SelectedComps, const vekMImage *mimg,
                                      int relaxation_iterations, const vekImage *saliency, float seed_erosion,
                                      float seed_dilation, float alpha_confidence) {
    return relaxedDelineateEggComp(comps, SelectedComps, mimg, relaxation_iterations, saliency, seed_erosion,
                                   seed_dilation, alpha_confidence);
}

vekFImage *vekSMansoniDelineationADMRDT(const vekMImage *mimg, const vekImage *saliency, int border_dist,
                                        int min_obj_area, int max_obj_area, float seed_erosion, float seed_dilation,
                                        int relaxation_iterations, float alpha_confidence) {
    return sMansoniDelineationADMRDT(mimg, saliency, border_dist, min_obj_area, max_obj_area, seed_erosion,
                                     seed_dilation, relaxation_iterations, alpha_confidence);
}

void vekMin_Max_Normalize(vekFImage *img, int scale, bool apply_sigmoid) { minMaxNormalize(img, scale, apply_sigmoid); }

void vekCombineSaliencyByAlphaConfidence(vekFImage *label, const vekFImage *saliency, float alpha) {
    combineSaliency(label, saliency, alpha);
}

// The result replaces the contents of label; arc weights and seeds are only read.
void vekRelaxationProcedureOptimized(vekFImage *label, const vekFImage *arc_weights, const vekImage *seeds_in,
                                     const vekImage *seeds_out, int niters) {
    relaxationProcedure(label, arc_weights, seeds_in, seeds_out, niters);
}

void vekFilterSaliencyByAreaIntervalInPlace(vekFImage *saliency, int min_area, int max_area) {
    filterByAreaInterval(saliency, min_area, max_area);
}

void vekCopyFImageInPlace(const vekFImage *src, vekFImage *dst) { copyFImageInPlace(src, dst); }
