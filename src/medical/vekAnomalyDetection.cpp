// Anomaly screening of registered brain volumes: registration-error maps, attenuation of errors
// near object borders, supervoxel pruning, seeds on domes of high error and supervoxels per object.
#include "vekAnomalyDetection.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include <cstdio>
#include <cstring>

#include "image/detail/checks.hpp"
#include "core/detail/csv.hpp"
#include "core/detail/files.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/histogram.hpp"
#include "image/detail/debugimage.hpp"
#include "medical/detail/brain.hpp"
#include "medical/detail/domes.hpp"
#include "vekAdjacency.h"
#include "vekAsymmetryAnalysis.h"
#include "vekDescriptors.h"
#include "vekDir.h"
#include "vekDialog.h"
#include "vekIGraph.h"
#include "vekImageFile.h"
#include "vekImageMath.h"
#include "vekImageRegions.h"
#include "vekLabelImage.h"
#include "vekMathMorph.h"
#include "vekRepresentation.h"
#include "vekSeeds.h"
#include "vekSet.h"
#include "vekThreshold.h"

using namespace vek::detail;
using namespace vek::detail::brain;

namespace {

// Only the exponential form reads the exponent e; the linear one ignores it.
enum class Attenuation { Linear, Exponential };

// Weights 1 - (1 - r)^e f inside objects (e = 1 for the linear form, evaluated in double), 0 outside.
vekFImage *attenuationWeights(const vekImage *label, float f, float e, Attenuation form) {
    // The weight depends on how deep a voxel lies relative to the deepest voxel of its own object,
    // so small and large objects both span the full range of weights. maxd is indexed by label,
    // which is why labels must not be negative.
    const ImagePtr edt(vekEuclDistTrans(label, nullptr, VEK_INTERIOR, nullptr, nullptr, nullptr));
    const IntArrayPtr maxd(vekMaximumObjectValues(edt.get(), label, nullptr));
    // Voxels outside the objects are skipped by the loop and keep the 0 they were created with.
    // The caller owns the result.
    vekFImage *w = vekCreateFImage(label->xsize, label->ysize, label->zsize);
    copyVoxelSizes(label, w);
    const int n = label->n;
    const int *lab = label->val, *d = edt->val;
    const int *mx = maxd->val;
    float *o = w->val;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const int l = lab[p];
        if (l == 0) continue;
        // An object without interior (every voxel on its border) has maxd 0: all its voxels are at
        // the border, r = 0, rather than 0 / 0.
        const float r = mx[l] > 0 ? static_cast<float>(static_cast<double>(d[p]) / mx[l]) : 0.0f;
        // With f = 0.8, a border voxel (r = 0) gets 1 - 0.8 = 0.2 and the deepest voxel (r = 1)
        // gets 1 in both forms. Halfway, at r = 0.5, the linear form gives 1 - 0.5 * 0.8 = 0.6 and
        // the exponential form with e = 2 gives 1 - 0.25 * 0.8 = 0.8. The two forms round
        // differently, since one works in double and the other in float, so e = 1 need not match
        // the linear form to the last bit.
        o[p] = form == Attenuation::Linear
                   ? static_cast<float>(1.0 - (1.0 - static_cast<double>(r)) * static_cast<double>(f))
                   : 1.0f - std::pow(1.0f - r, e) * f;
    }
    return w;
}

// Written as a negated range test so that a NaN factor is refused as well: each comparison with
// NaN is false. Within (0, 1] the weights of attenuationWeights stay between 1 - f and 1 inside
// the objects.
void requireFactor(float f, const char *fn) {
    if (!(f > 0.0f && f <= 1.0f))
        vekError("Maximum Attenuation Factor %f is out of range (0, 1.0]", fn, static_cast<double>(f));
}

// Labels index per-label arrays throughout these functions (sums, counts, matrix rows), so a
// negative one would address memory before their start. An empty image passes, as it has no
// minimum to ask for.
void requireLabelImage(const vekImage *label, const char *fn) {
    requireImage(label, fn, "Label image");
    if (label->n > 0 && vekMinimumValue(label) < 0) vekError("Label image has negative labels", fn);
}

// ---- Domes ----

// Seeds on the domes of img inside bin_mask (see vekGridSamplingOnDomes); the opened, labelled
// domes go to *domes when it is not null. The intermediate images are left in tmp/ under the
// mask's label.
vekIntArray *domeSeeds(const vekImage *img, const vekImage *bin_mask, int nFlat, float thresFactor,
                       vekImage **domes_out, const char *fn) {
    // The mask's largest value serves as the object's label in the log and in the names of the
    // debug images. Callers therefore pass a mask that still carries the label rather than 0 and
    // 1, or the images of different objects would share names.
    const int label = bin_mask->n > 0 ? vekMaximumValue(bin_mask) : 0;
    const ImagePtr masked(vekMask(img, bin_mask));
    writeLabelledDebugImage(bin_mask, "tmp/bin_mask_%d.nii.gz", label, fn);
    std::printf("max_label = %d\n", label);
    writeLabelledDebugImage(masked.get(), "tmp/obj_img_%d.nii.gz", label, fn);
    // The longest tag, with a ten-digit label, takes 21 characters and the terminator, so 32 is
    // enough.
    char tag[32];
    std::snprintf(tag, sizeof tag, "[label = %d] ", label);
    // The threshold is reported after raising it to 1, and since the label is not negative for a
    // label mask, the debug images of the seeding are written too.
    const DomeReport report{tag, "domes", "flat_region", true, label, fn};
    return seedsOnDomes(img, masked.get(), bin_mask, nFlat, thresFactor, report, domes_out);
}

// ---- Supervoxels of one object ----

enum class ObjectForm { Errors, ErrorsFast, Attention };

// Supervoxels of one object: seeds on the domes of map inside the (possibly eroded) mask, then ISF
// with root-feature path costs over the explicit graph of the object's voxels. The fast form keeps
// only the supervoxels that touch a dome, renumbered 1, 2, ... by their old labels.
vekImage *objectSupervoxels(const vekImage *map, const vekMImage *mimg, const vekImage *mask, int nSeeds, float alpha,
                            float beta, float thresFactor, float minDistToBorder, ObjectForm form, const char *fn) {
    requireImage(map, fn, "Map");
    requireMImage(mimg, fn, "Multiband image");
    requireImage(mask, fn, "Object mask");
    vekVerifyImageDomains(map, mask, fn);
    if (mimg->xsize != map->xsize || mimg->ysize != map->ysize || mimg->zsize != map->zsize)
        vekError("Multiband image and map have different domains", fn);
    // Only the fast form needs the labelled domes afterwards. In the other forms domesOut is null,
    // domesRaw stays null and so does the owner made from it below, which is why domes may be read
    // only after the early return for those forms.
    vekImage *domesRaw = nullptr;
    IntArrayPtr seeds;
    vekImage **domesOut = form == ObjectForm::ErrorsFast ? &domesRaw : nullptr;
    // The erosion limits where seeds may lie and nothing else: the graph below is still built over
    // the whole mask, so the supervoxels can grow back to the object's border. A distance of 0, a
    // negative one or NaN leaves the mask as it is.
    if (minDistToBorder > 0.0f) {
        std::puts("- eroding");
        vekSet *reached = nullptr;
        const ImagePtr eroded(vekErodeBin(mask, &reached, minDistToBorder));
        // The set is filled by the erosion but not used here; it has to be destroyed all the same.
        vekDestroySet(&reached);
        // vekErodeBin gives a binary image: the dome images carry the object's label in their names.
        const int label = mask->n > 0 ? vekMaximumValue(mask) : 0;
        for (int p = 0; p < eroded->n; p++) eroded->val[p] = eroded->val[p] != 0 ? label : 0;
        seeds.reset(domeSeeds(map, eroded.get(), nSeeds, thresFactor, domesOut, fn));
    } else {
        seeds.reset(domeSeeds(map, mask, nSeeds, thresFactor, domesOut, fn));
    }
    // Takes ownership of the raw pointer filled by domeSeeds, so that the domes are freed on every
    // return below.
    const ImagePtr domes(domesRaw);
    const ImagePtr seedImg(newImageLike(map));
    vekIntArrayToImage(seeds.get(), seedImg.get(), 1);
    // Every object's seeds go to this one file.
    if (form == ObjectForm::Errors) writeSharedDebugImage(seedImg.get(), "tmp/seeds.nii.gz", fn);
    const AdjRelPtr A(vekSpheric(1.0f));
    // The nodes come from the mask and their features from the bands of mimg; map has no part in
    // the path costs and acts through the seeds alone.
    const IGraphPtr graph(vekExplicitIGraph(mimg, mask, nullptr, A.get()));
    vekIGraphISF_Root(graph.get(), seedImg.get(), alpha, beta, 5);
    vekImage *label = vekIGraphLabel(graph.get());
    if (form != ObjectForm::ErrorsFast) return label;

    // The vector serves twice: first as a mark, 1 for each label that shares a voxel with a dome,
    // then as the table from old to new labels. With L = 4 and domes touching supervoxels 2 and 4,
    // the marks are 0 1 0 1 for labels 1 to 4 and become 0 1 0 2. Supervoxels 1 and 3 turn into
    // background, 2 becomes 1 and 4 becomes 2.
    const int L = label->n > 0 ? vekMaximumValue(label) : 0;
    std::vector<int> newLabel(static_cast<std::size_t>(L) + 1, 0);
    for (int p = 0; p < label->n; p++)
        if (domes->val[p] != 0 && label->val[p] > 0) newLabel[label->val[p]] = 1;
    // Going up through the old labels keeps their order and leaves no gaps, so the largest new
    // label equals the number of supervoxels kept.
    for (int l = 1, next = 1; l <= L; l++)
        if (newLabel[l] != 0) newLabel[l] = next++;
    // Rewrites the label image in place; label 0 stays 0 without a look at the table.
    for (int p = 0; p < label->n; p++) label->val[p] = label->val[p] > 0 ? newLabel[label->val[p]] : 0;
    return label;
}

// ---- All objects ----

struct ObjectParams {
    // Borrowed arrays, not owned here. Each is indexed directly by object label, so entry 0 is a
    // placeholder and the length must be the largest label plus one.
    const vekDblArray *alphas, *betas, *thresFactors, *minDists;
    const vekIntArray *nSeeds;
};

// The supervoxels of every object of label_img, one object per worker, with the labels of object i
// shifted by the largest labels of objects 1..i - 1.
vekImage *allObjects(const vekImage *map, const vekMImage *mimg, const vekImage *label_img, const ObjectParams &P,
                     ObjectForm form, const char *fn) {
    // Objects are counted by the largest label, not by the labels that occur: an image holding
    // only labels 1 and 3 has n = 3, and every parameter array needs 4 entries, including one for
    // the absent label 2.
    const int n = label_img->n > 0 ? vekMaximumValue(label_img) : 0;
    if (n < 1) vekError("Label image has no object", fn);
    // Computed in long so that adding 1 to a label near INT_MAX does not overflow where long is
    // wider than int.
    const long want = static_cast<long>(n) + 1;
    if (P.alphas->n != want) vekError("Array of Alpha Factors has a different size from the number of objects", fn);
    if (P.betas->n != want) vekError("Array of Beta Factors has a different size from the number of objects", fn);
    if (P.thresFactors->n != want)
        vekError("Array of Threshold Factors has a different size from the number of objects", fn);
    if (P.minDists->n != want)
        vekError("Array of minimum distances has a different size from the number of objects", fn);
    if (P.nSeeds->n != want)
        vekError("Array of the Number of Seeds on correct regions has a different size from the number of objects",
                 fn);

    // Objects without voxels are skipped: their result stays empty and their largest label 0.
    std::vector<long> count(static_cast<std::size_t>(n) + 1, 0);
    // Safe as an index because the callers have refused negative labels through requireObjectArgs
    // and n is the image's maximum.
    for (int p = 0; p < label_img->n; p++) count[label_img->val[p]]++;

    // Each worker writes only the entries of its own object, so the loop needs no lock. The
    // results are kept apart until all are done, because the shift of an object depends on the
    // largest labels of the objects before it.
    std::vector<ImagePtr> results(static_cast<std::size_t>(n) + 1);
    std::vector<int> maxLabel(static_cast<std::size_t>(n) + 1, 0);
    // An object costs far more than a pass over the volume (masks, domes, graph, five ISF
    // iterations over its neighbours): each is worth a thread of its own on any real volume.
    const int nt = threadsFor(static_cast<long long>(label_img->n) * n * 64);
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
    for (int i = 1; i <= n; i++) {
        if (count[i] == 0) continue;
        const ImagePtr mask(vekExtractObject(label_img, i));
        std::printf("obj = %d\n", i);
        results[i].reset(objectSupervoxels(map, mimg, mask.get(), P.nSeeds->val[i], static_cast<float>(P.alphas->val[i]),
                                           static_cast<float>(P.betas->val[i]),
                                           static_cast<float>(P.thresFactors->val[i]),
                                           static_cast<float>(P.minDists->val[i]), form, fn));
        // Supervoxels of every object are numbered independently here; the largest number is what
        // the next objects must be shifted by.
        maxLabel[i] = results[i]->n > 0 ? vekMaximumValue(results[i].get()) : 0;
        std::printf("\n");
    }
    // With largest labels 3, 0 and 5 for objects 1 to 3, the shifts are 0, 3 and 3: object 1 keeps
    // labels 1 to 3, object 2 adds nothing and object 3 gets labels 4 to 8. The labels of
    // different objects therefore never meet, and the numbering does not depend on which worker
    // finished first.
    std::vector<int> shift(static_cast<std::size_t>(n) + 1, 0);
    for (int i = 2; i <= n; i++) shift[i] = shift[i - 1] + maxLabel[i - 1];
    for (int i = 1; i <= n; i++) std::printf("obj = %d ==> max: %d, shift: %d\n", i, maxLabel[i], shift[i]);

    vekImage *out = newImageLike(label_img);
    const int nv = out->n;
    // Objects are merged one after another and only the pass over the voxels runs in parallel.
    // Zeros of an object's result are not written, since they would erase the supervoxels of the
    // objects merged before it.
    for (int i = 1; i <= n; i++) {
        if (!results[i]) continue;
        const int *v = results[i]->val;
        const int s = shift[i];
        const int ntv = threadsFor(nv);
#pragma omp parallel for num_threads(ntv) if (ntv > 1)
        for (int p = 0; p < nv; p++)
            if (v[p] != 0) out->val[p] = v[p] + s;
    }
    return out;
}

// Checks that the inputs exist and that the volumes share a domain. The lengths of the parameter
// arrays are checked later, in allObjects, once the number of objects is known. It must run before
// anything reads through P, whose pointers may still be null.
void requireObjectArgs(const vekImage *img, const vekImage *map, const vekImage *label_img, const ObjectParams &P,
                       const char *mapName, const char *fn) {
    requireImage(img, fn);
    requireImage(map, fn, mapName);
    requireLabelImage(label_img, fn);
    vekVerifyImageDomains(img, map, fn);
    vekVerifyImageDomains(img, label_img, fn);
    requireArg(P.alphas, "Array of Alpha Factors", fn);
    requireArg(P.betas, "Array of Beta Factors", fn);
    requireArg(P.thresFactors, "Array of Threshold Factors", fn);
    requireArg(P.minDists, "Array of minimum distances", fn);
    requireArg(P.nSeeds, "Array of the Number of Seeds on correct regions", fn);
}

// Common body of the two registration-error forms. The error map decides where the seeds go, while
// image and template become the two bands whose values drive the supervoxel growth. The template
// is checked here because requireObjectArgs does not know it.
vekImage *isfOnRegErrors(const vekImage *img, const vekImage *err, const vekImage *tmpl, const vekImage *label_img,
                         const ObjectParams &P, ObjectForm form, const char *fn) {
    requireObjectArgs(img, err, label_img, P, "Registration error map", fn);
    requireImage(tmpl, fn, "Template");
    vekVerifyImageDomains(img, tmpl, fn);
    const MImagePtr mimg(vekBuildImageTemplateMImage(img, tmpl));
    return allObjects(err, mimg.get(), label_img, P, form, fn);
}

} // namespace

extern "C" {

// A thin entry point: it only adds the function name under which checkedDifferenceMap reports a
// bad image, template or bias.
vekImage *vekRegErrorMagnitude(const vekImage *img, const vekImage *template_img, const vekImage *bias) {
    return checkedDifferenceMap(img, template_img, bias, "vekRegErrorMagnitude");
}

// The template is checked here, before the set is opened, so that the error calls it by its own
// name.
vekImage *vekMeanRegErrorMagnitude(const vekFileSet *img_set, const vekImage *template_img, bool add_stdev_error) {
    constexpr const char *fn = "vekMeanRegErrorMagnitude";
    requireImage(template_img, fn, "Template");
    return meanDifferenceMap(img_set, template_img, add_stdev_error, fn);
}

// Band 0 holds the image and band 1 the template, unscaled. Both are stored as float, which is
// exact for integers up to 2^24 in magnitude. The caller owns the result.
vekMImage *vekBuildImageTemplateMImage(const vekImage *img, const vekImage *template_img) {
    constexpr const char *fn = "vekBuildImageTemplateMImage";
    requireImage(img, fn);
    requireImage(template_img, fn, "Template");
    vekVerifyImageDomains(img, template_img, fn);
    vekMImage *out = vekCreateMImage(img->xsize, img->ysize, img->zsize, 2);
    copyVoxelSizes(img, out);
    const int n = img->n;
    // Two values are written per voxel, hence twice the voxel count as the amount of work.
    const int nt = threadsFor(2LL * n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        out->val[p][0] = static_cast<float>(img->val[p]);
        out->val[p][1] = static_cast<float>(template_img->val[p]);
    }
    return out;
}

// The exponent passed on is a filler, as the linear form does not read it.
vekFImage *vekComputeLinearAttenuationWeightsByEDT(const vekImage *label_img, float max_attenuation_factor) {
    constexpr const char *fn = "vekComputeLinearAttenuationWeightsByEDT";
    requireLabelImage(label_img, fn);
    requireFactor(max_attenuation_factor, fn);
    return attenuationWeights(label_img, max_attenuation_factor, 1.0f, Attenuation::Linear);
}

// The exponent sets how fast the attenuation fades away from the border. With factor 1 and a voxel
// halfway in, exponent 1 gives weight 0.5 and exponent 3 gives 1 - 0.125 = 0.875. The border
// itself gets 1 - factor whatever the exponent.
vekFImage *vekComputeExponentialAttenuationWeightsByEDT(const vekImage *label_img, float max_attenuation_factor,
                                                        float exponent) {
    constexpr const char *fn = "vekComputeExponentialAttenuationWeightsByEDT";
    requireLabelImage(label_img, fn);
    requireFactor(max_attenuation_factor, fn);
    // The negated test also stops NaN. An exponent of 0 would make the power 1 everywhere, the
    // deepest voxels included, and so attenuate an object evenly.
    if (!(exponent > 0.0f)) vekError("Exponent %f <= 0", fn, static_cast<double>(exponent));
    return attenuationWeights(label_img, max_attenuation_factor, exponent, Attenuation::Exponential);
}

vekImage *vekWeightedRegErrorMagnitude(const vekImage *img, const vekImage *template_img, const vekFImage *weights) {
    constexpr const char *fn = "vekWeightedRegErrorMagnitude";
    requireImage(img, fn);
    requireImage(template_img, fn, "Template");
    requireFImage(weights, fn, "Weighting map");
    vekVerifyImages(img, template_img, fn);
    // The weights are read by voxel index alone, so an equal number of voxels is what keeps the
    // loop inside the weighting map.
    if (weights->n != img->n)
        vekError("Different number of voxels between the image: %d and the weighting map: %d", fn, img->n,
                 weights->n);
    vekImage *out = newImageLike(img);
    const int n = img->n;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        // The difference is taken in double because two ints far apart can differ by more than an
        // int holds.
        const double d = std::fabs(static_cast<double>(img->val[p]) - template_img->val[p]);
        const float v = static_cast<float>(d) * weights->val[p];
        // Values that an int cannot hold are clamped before the conversion, which would otherwise
        // be undefined; the rest are truncated toward zero. For example, 100 against 130 with
        // weight 0.25 gives 7.5 and is stored as 7.
        out->val[p] = v >= 2147483520.0f ? INT_MAX : v <= -2147483520.0f ? INT_MIN : static_cast<int>(v);
    }
    return out;
}

// Keeps a supervoxel only if it passes both limits, its volume and its mean error. With min_vol 10
// and a minimum mean of 50, 20 voxels summing to 1200 have mean 60 and stay, while a supervoxel of
// 5 voxels goes however high its error. Kept supervoxels retain their labels, so the result may
// have gaps in its numbering.
vekImage *vekRemoveSVoxelsByVolAndMeanRegError(const vekImage *svoxels_img, const vekImage *reg_error_mag, int min_vol,
                                                float min_mean_reg_error_on_svoxel) {
    constexpr const char *fn = "vekRemoveSVoxelsByVolAndMeanRegError";
    requireLabelImage(svoxels_img, fn);
    requireImage(reg_error_mag, fn, "Registration error map");
    vekVerifyImageDomains(svoxels_img, reg_error_mag, fn);
    const int n = svoxels_img->n;
    const int L = n > 0 ? vekMaximumValue(svoxels_img) : 0;
    // Sums are 64-bit, since the errors of one large supervoxel can add up to more than an int
    // holds.
    std::vector<long long> sum(static_cast<std::size_t>(L) + 1, 0), count(static_cast<std::size_t>(L) + 1, 0);
    for (int p = 0; p < n; p++) {
        const int l = svoxels_img->val[p];
        sum[l] += reg_error_mag->val[p];
        count[l]++;
    }
    std::vector<char> keep(static_cast<std::size_t>(L) + 1, 0);
    for (int l = 1; l <= L; l++) {
        // Dividing only for more than one voxel spares labels that do not occur from 0 / 0; for a
        // single voxel the sum is already the mean.
        const double mean = count[l] > 1 ? static_cast<double>(sum[l]) / static_cast<double>(count[l])
                                         : static_cast<double>(sum[l]);
        // Both limits are inclusive. Entry 0 is left out of the loop, so the background is never
        // marked as kept.
        keep[l] = count[l] >= min_vol && mean >= static_cast<double>(min_mean_reg_error_on_svoxel);
    }
    vekImage *out = newImageLike(svoxels_img);
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const int l = svoxels_img->val[p];
        out->val[p] = l > 0 && keep[l] ? l : 0;
    }
    return out;
}

// The public form of the dome seeding; the result lists voxel indices, dome maxima first and grid
// samples after. When domes_out is given, the image stored there belongs to the caller. The stages
// also go to tmp/ under the largest value of bin_mask.
vekIntArray *vekGridSamplingOnDomes(const vekImage *img, const vekImage *bin_mask, int n_samples_on_flat_region,
                                    float thres_factor, vekImage **domes_out) {
    constexpr const char *fn = "vekGridSamplingOnDomes";
    requireImage(img, fn);
    requireImage(bin_mask, fn, "Binary mask");
    vekVerifyImageDomains(img, bin_mask, fn);
    return domeSeeds(img, bin_mask, n_samples_on_flat_region, thres_factor, domes_out, fn);
}

// Seeds and parameters of one object only, with labels starting at its own 1; vekISFOnRegErrors
// does the same per object and shifts the labels apart.
vekImage *_vekISFOnRegErrorsSingleObject(const vekImage *map, const vekMImage *mimg, const vekImage *obj_mask,
                                         int n_seeds, float alpha, float beta, float thres_factor,
                                         float min_dist_to_border) {
    return objectSupervoxels(map, mimg, obj_mask, n_seeds, alpha, beta, thres_factor, min_dist_to_border,
                             ObjectForm::Errors, "_vekISFOnRegErrorsSingleObject");
}

// Unlike the plain form, it leaves at 0 the voxels of supervoxels that touch no dome, so the
// result usually does not cover the whole object. The supervoxels are still grown from all seeds,
// flat ones included, and filtered afterwards; the flat seeds compete for voxels and so shape
// those that are kept.
vekImage *_vekISFOnRegErrorsSingleObjectFast(const vekImage *map, const vekMImage *mimg, const vekImage *obj_mask,
                                             int n_seeds, float alpha, float beta, float thres_factor,
                                             float min_dist_to_border) {
    return objectSupervoxels(map, mimg, obj_mask, n_seeds, alpha, beta, thres_factor, min_dist_to_border,
                             ObjectForm::ErrorsFast, "_vekISFOnRegErrorsSingleObjectFast");
}

// Runs the same steps as the registration-error form on a different kind of map; the one
// difference is that the seed image is not written to tmp/.
vekImage *_vekISFOnAttentionMapSingleObject(const vekImage *map, const vekMImage *mimg, const vekImage *obj_mask,
                                            int n_seeds, float alpha, float beta, float thres_factor,
                                            float min_dist_to_border) {
    return objectSupervoxels(map, mimg, obj_mask, n_seeds, alpha, beta, thres_factor, min_dist_to_border,
                             ObjectForm::Attention, "_vekISFOnAttentionMapSingleObject");
}

vekImage *vekISFOnRegErrors(const vekImage *img, const vekImage *reg_error_mag, const vekImage *template_img,
                            const vekImage *label_img, const vekDblArray *alphas, const vekDblArray *betas,
                            const vekDblArray *thres_factors, const vekDblArray *min_dist_to_borders,
                            const vekIntArray *n_seeds_on_correct_region) {
    // Only pointers are gathered here, in the order of the struct's fields and not of the checks,
    // so null arrays do no harm yet and are reported by requireObjectArgs.
    const ObjectParams P{alphas, betas, thres_factors, min_dist_to_borders, n_seeds_on_correct_region};
    return isfOnRegErrors(img, reg_error_mag, template_img, label_img, P, ObjectForm::Errors, "vekISFOnRegErrors");
}

vekImage *vekISFOnRegErrorsFast(const vekImage *img, const vekImage *reg_error_mag, const vekImage *template_img,
                                const vekImage *label_img, const vekDblArray *alphas, const vekDblArray *betas,
                                const vekDblArray *thres_factors, const vekDblArray *min_dist_to_borders,
                                const vekIntArray *n_seeds_on_correct_region) {
    // The labels stay consecutive over the whole volume too: each object's kept supervoxels are
    // renumbered from 1 before allObjects adds the shift.
    const ObjectParams P{alphas, betas, thres_factors, min_dist_to_borders, n_seeds_on_correct_region};
    return isfOnRegErrors(img, reg_error_mag, template_img, label_img, P, ObjectForm::ErrorsFast,
                          "vekISFOnRegErrorsFast");
}

vekImage *vekISFOnAttentionMap(const vekImage *img, const vekImage *attention_map, const vekImage *target_img,
                               const vekImage *label_img, const vekDblArray *alphas, const vekDblArray *betas,
                               const vekDblArray *thres_factors, const vekDblArray *min_dist_to_borders,
                               const vekIntArray *n_seeds_on_correct_region) {
    constexpr const char *fn = "vekISFOnAttentionMap";
    const ObjectParams P{alphas, betas, thres_factors, min_dist_to_borders, n_seeds_on_correct_region};
    // Comes before the optional target image, so that img is known to be valid when the target's
    // domain is compared with it.
    requireObjectArgs(img, attention_map, label_img, P, "Attention map", fn);
    MImagePtr mimg;
    // The target image is optional. With it the graph has two bands, image and target; without it
    // the image is the only band and the path costs rest on its values alone.
    if (target_img != nullptr) {
        requireImage(target_img, fn, "Target image");
        vekVerifyImageDomains(img, target_img, fn);
        // The leading number must match the count of images that follow, as a variadic call cannot
        // check it. The casts only fit the const inputs to that call.
        mimg.reset(vekStackGrayImages(2, const_cast<vekImage *>(img), const_cast<vekImage *>(target_img)));
    } else {
        mimg.reset(vekStackGrayImages(1, const_cast<vekImage *>(img)));
    }
    return allObjects(attention_map, mimg.get(), label_img, P, ObjectForm::Attention, fn);
}

} // extern "C"

// ---- Supervoxel feature data sets ----

namespace {

// Upper bound of the error and attention histograms (12-bit volumes).
constexpr int kHistTop = 4095;

// The bin count divides the value range into bin widths and sizes the feature vectors, so 0 or
// less has to stop here. The `what` text names the argument in the error.
void requireBins(int n_bins, const char *what, const char *fn) {
    if (n_bins < 1) vekError("Invalid %s: %d < 1", fn, what, n_bins);
}

// An empty image counts as having no supervoxels.
int largestLabel(const vekImage *svoxels) { return svoxels->n > 0 ? vekMaximumValue(svoxels) : 0; }

// Checks, before anything is written, that every non-null data set 1..n_svoxels can take a sample
// sample_idx of nfeats features.
void requireSampleSlots(vekDataSet *const *Zarr, int n_svoxels, int sample_idx, int nfeats, const char *what,
                        const char *fn) {
    // Runs in full before putRows copies anything, so a data set that does not fit stops the call
    // with the others still untouched. Null entries are allowed and stand for labels without a
    // data set.
    for (int l = 1; l <= n_svoxels; l++) {
        const vekDataSet *Z = Zarr[l];
        if (Z == nullptr) continue;
        // putRows copies as many floats as the matrix has columns; a shorter feature vector would
        // be overrun and a longer one left partly unset.
        if (Z->nfeats != nfeats)
            vekError("Number of Feats for Supervoxel DataSet [%d] is != from the number of %s: %d != %d", fn, l, what,
                     Z->nfeats, nfeats);
        if (sample_idx < 0 || sample_idx >= Z->nsamples)
            vekError("Sample index %d is outside the %d samples of Supervoxel DataSet [%d]", fn, sample_idx,
                     Z->nsamples, l);
        if (Z->sample == nullptr || Z->sample[sample_idx].feat == nullptr)
            vekError("Supervoxel DataSet [%d] has no feature vector for sample %d", fn, l, sample_idx);
    }
}

// Sample sample_idx of data set l takes row l of M (zeros past its last row), labels in parallel.
void putRows(const vekMatrix *M, vekDataSet **Zarr, int sample_idx, int n_svoxels, const char *what,
             const char *fn) {
    // n_svoxels may exceed the labels in the matrix. With rows 0 to 4 and n_svoxels = 6, data sets
    // 1 to 4 receive their rows and data sets 5 and 6 are filled with zeros. Row 0, the
    // background, is not copied.
    const int nf = M->ncols;
    requireSampleSlots(Zarr, n_svoxels, sample_idx, nf, what, fn);
    const int nt = threadsFor(static_cast<long long>(n_svoxels) * nf);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int l = 1; l <= n_svoxels; l++) {
        if (Zarr[l] == nullptr) continue;
        float *dst = Zarr[l]->sample[sample_idx].feat;
        if (l < M->nrows) {
            // The row offset is computed in size_t, since label times columns can exceed an int
            // for many supervoxels with long feature vectors.
            std::memcpy(dst, M->val + static_cast<std::size_t>(l) * static_cast<std::size_t>(nf),
                        static_cast<std::size_t>(nf) * sizeof(float));
        } else {
            // Zeros are written explicitly, so that a sample used before does not keep its old
            // features.
            std::fill_n(dst, nf, 0.0f);
        }
    }
}

// The common checks of a descriptor function: a volume of the supervoxel image's domain.
void requireDescriptorArgs(const vekImage *img, const char *imgName, const vekImage *svoxels, vekDataSet **Zarr,
                           const char *fn) {
    // The supervoxel image is checked for negative labels here, before any descriptor uses its
    // labels as matrix rows.
    requireImage(img, fn, imgName);
    requireLabelImage(svoxels, fn);
    vekVerifyImageDomains(img, svoxels, fn);
    requireArg(Zarr, "Supervoxel DataSet array", fn);
}

// Normalised per-label histograms of img, n_bins bins over [0, top], values above top (and below 0)
// in the end bins.
MatrixOwner labelHistograms(const vekImage *img, const vekImage *svoxels, int n_bins, int top, const char *fn) {
    return MatrixOwner(grayHistogramsForLabels(img, svoxels, n_bins, top, 0, OutOfRange::Clamp, fn));
}

// Shared by the grey-level and asymmetry histograms, which differ only in the top of the range.
// The bin count is checked before the histograms are computed, and putRows then demands that each
// data set has one feature per bin.
void histFeats(const vekImage *img, const vekImage *svoxels, vekDataSet **Zarr, int sample_idx, int n_bins, int top,
               int n_svoxels, const char *imgName, const char *fn) {
    requireDescriptorArgs(img, imgName, svoxels, Zarr, fn);
    requireBins(n_bins, "number of bins", fn);
    const MatrixOwner M = labelHistograms(img, svoxels, n_bins, top, fn);
    putRows(M.get(), Zarr, sample_idx, n_svoxels, "histogram bins", fn);
}

// The feature length is whatever number of columns the extraction returns; putRows compares it
// with the data sets, so a caller that sized them otherwise gets an error, not a partial copy.
void bicFeats(const vekImage *img, const vekImage *svoxels, vekDataSet **Zarr, int sample_idx, int n_bins_per_channel,
              int n_svoxels, const char *imgName, const char *fn) {
    requireDescriptorArgs(img, imgName, svoxels, Zarr, fn);
    const MatrixOwner M(vekExtractBICForLabels(img, svoxels, n_bins_per_channel));
    putRows(M.get(), Zarr, sample_idx, n_svoxels, "BIC feats", fn);
}

// The normalised histogram over [0, kHistTop] (values above it in the last bin) of the error map at
// the listed voxels into out (n_bins floats); zeros for an empty list.
void voxelListHistogram(const int *err, const int *voxels, long count, int n_bins, float *out, const char *fn) {
    // Counts are kept as integers and divided once at the end, which avoids the rounding that
    // adding 1 / count for each voxel would gather.
    Buffer<std::int64_t> c(allocArray<std::int64_t>(static_cast<std::size_t>(n_bins), fn));
    // The range holds kHistTop + 1 = 4096 values, so with 128 bins each bin is 32 values wide. The
    // width is a double, so bin counts that do not divide 4096 work as well.
    const double w = (kHistTop + 1.0) / n_bins;
    for (long k = 0; k < count; k++) {
        const int v = std::clamp(err[voxels[k]], 0, kHistTop);
        c[grayBinOf(v, w, n_bins)]++;
    }
    // Dividing by the number of voxels makes supervoxels of different sizes comparable: 3 of 4
    // voxels in one bin give 0.75 there. An empty list divides zeros by 1 rather than 0 by 0.
    const double div = count > 0 ? static_cast<double>(count) : 1.0;
    for (int b = 0; b < n_bins; b++) out[b] = static_cast<float>(static_cast<double>(c[b]) / div);
}

// A training volume of the reference image's domain, the error naming its file.
ImagePtr readTrainingVolume(const vekFileSet *set, long i, const vekImage *ref, const char *refName, const char *fn) {
    const char *path = set->files[i]->path;
    // The path is passed as an argument to a "%s" format, so a percent sign in a file name is not
    // taken for a conversion.
    ImagePtr vol(vekReadImageByExt("%s", path));
    requireDomainOf(vol.get(), ref, path, refName, fn);
    return vol;
}

// Threads for the loop over training files: one volume per worker, so the memory of the loop is
// about the thread count times one volume.
int threadsForFiles(long nfiles, const vekImage *ref) {
    // Reading and decoding a file costs at least about a quarter of a thread's share of work.
    const long long perFile = std::max(static_cast<long long>(ref->n) * 16, kWorkPerThread / 4);
    const long long t = threadsFor(static_cast<long long>(nfiles) * perFile);
    // Never more threads than files, as the extra ones would have nothing to do, and never fewer
    // than one: for an empty set the inner minimum is 0 and the outer maximum brings it back to 1.
    return static_cast<int>(std::max(1LL, std::min<long long>(t, nfiles)));
}

// The supervoxel data-set array of an extractor: entry 0 null and one data set of n + 1 samples
// of nfeats features per label 1..n_svoxels. train(Zarr, i) fills sample i from training file i
// (files in parallel, each worker writing only its own sample); test(Zarr, n) fills the last one.
template <typename Train, typename Test>
vekDataSet **extractDataSets(const vekImage *svoxels, const vekFileSet *train_set, int nfeats, Train train, Test test,
                             int *n_svoxels_out) {
    // The number of data sets follows the largest label, so a label missing from the image still
    // gets a data set, whose samples hold whatever the descriptor yields for a supervoxel without
    // voxels.
    const int n_svoxels = largestLabel(svoxels);
    const long n = train_set->n;
    vekDataSet **Zarr = vekCreateDataSetArray(n_svoxels + 1);
    // With 10 training files each data set has 11 samples: 0 to 9 for the files in the order of
    // the set and 10 for the test volume. vekBuildRefDataSupervoxelDataSets relies on this order.
    for (int l = 1; l <= n_svoxels; l++) Zarr[l] = vekCreateDataSet(static_cast<int>(n + 1), nfeats);
    // Without supervoxels there is nothing to describe.
    if (n_svoxels > 0) {
        const int nt = threadsForFiles(n, svoxels);
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
        // The files run in no fixed order, but sample i is tied to file i, so the result does not
        // depend on the schedule. The array and its data sets exist before the loop; workers fill
        // only feature vectors and do not allocate data sets.
        for (long i = 0; i < n; i++) train(Zarr, i, n_svoxels);
        test(Zarr, n, n_svoxels);
    }
    if (n_svoxels_out != nullptr) *n_svoxels_out = n_svoxels;
    return Zarr;
}

// Entry checks shared by the extractors over grey volumes.
void requireExtractorArgs(const vekImage *test, const char *testName, const vekImage *svoxels,
                          const vekFileSet *train_set, const char *fn) {
    requireImage(test, fn, testName);
    requireLabelImage(svoxels, fn);
    vekVerifyImageDomains(test, svoxels, fn);
    requireFileSet(train_set, fn);
    // Each data set needs n + 1 samples counted in an int, so n itself must stay below INT_MAX.
    if (train_set->n >= INT_MAX) vekError("Too many training files: %ld", fn, train_set->n);
}

// The extractors whose training files are grey volumes described like the test volume: describe(img,
// Zarr, sample_idx, n_svoxels) is the member's descriptor function, before(i) its progress line.
template <typename Describe, typename Before>
vekDataSet **greyExtractor(const vekImage *test, const char *testName, const vekImage *svoxels,
                           const vekFileSet *train_set, int nfeats, Describe describe, Before before,
                           int *n_svoxels_out, const char *fn) {
    // All checks happen before the first file is read. The lambdas below capture by reference,
    // which is sound because extractDataSets calls them before this function returns.
    requireExtractorArgs(test, testName, svoxels, train_set, fn);
    const auto train = [&](vekDataSet **Zarr, long i, int n_svoxels) {
        before(i);
        const ImagePtr vol = readTrainingVolume(train_set, i, svoxels, "the supervoxel image", fn);
        // The volume is freed when the lambda ends, so a worker holds only one training volume at
        // a time.
        describe(vol.get(), Zarr, static_cast<int>(i), n_svoxels);
    };
    const auto last = [&](vekDataSet **Zarr, long n, int n_svoxels) {
        describe(test, Zarr, static_cast<int>(n), n_svoxels);
    };
    return extractDataSets(svoxels, train_set, nfeats, train, last, n_svoxels_out);
}

// For extractors that print nothing per file; it takes the file index like the progress lambdas so
// that both fit the same template.
constexpr auto kSilent = [](long) {};

// The asymmetry members: training volumes and the test volume become asymmetry maps (the test's
// with the normal asymmetries as bias), described over the right side of the symmetric supervoxels.
template <typename Describe, typename Before>
vekDataSet **asymmetryExtractor(const vekImage *test_img, const vekImage *test_sym_svoxels,
                                const vekFileSet *train_set, const vekImage *normal_asym_map, int nfeats,
                                Describe describe, Before before, int *n_svoxels_out, const char *fn) {
    // Describes the right side only. The half image made here replaces the supervoxel image from
    // then on, so the number of data sets is the largest label on that side. The training files
    // are plain grey volumes; their asymmetry maps are computed in the loop.
    requireExtractorArgs(test_img, "Image", test_sym_svoxels, train_set, fn);
    const ImagePtr right(vekExtractBrainSide(test_sym_svoxels, VEK_RIGHT_BRAIN_SIDE));
    // Made before any training file is read, so an unsuitable normal_asym_map is found early. Only
    // the test map uses that bias; the training maps are built without one.
    const ImagePtr testAsym(vekBrainAsymMap(test_img, normal_asym_map));
    const auto train = [&](vekDataSet **Zarr, long i, int n_svoxels) {
        before(i);
        const ImagePtr vol = readTrainingVolume(train_set, i, right.get(), "the supervoxel image", fn);
        const ImagePtr asym(vekBrainAsymMap(vol.get(), nullptr));
        describe(asym.get(), right.get(), Zarr, static_cast<int>(i), n_svoxels);
    };
    const auto last = [&](vekDataSet **Zarr, long n, int n_svoxels) {
        describe(testAsym.get(), right.get(), Zarr, static_cast<int>(n), n_svoxels);
    };
    return extractDataSets(right.get(), train_set, nfeats, train, last, n_svoxels_out);
}

// The voxels of label l's supervoxel dilated by radius: the dilation runs inside the supervoxel's
// box grown by the radius (and clipped to the domain), which holds every voxel it can reach, so
// that a supervoxel costs its neighbourhood rather than a whole volume.
IntArrayPtr dilatedVoxels(const vekImage *svoxels, int l, const vekVoxel &lo, const vekVoxel &hi, float radius) {
    // The extra voxel leaves a margin beyond the reach of the dilation. For radius 2.5 the growth
    // is 3 + 1 = 4, so a supervoxel on columns 10 to 14 gets a box on columns 6 to 18, 13 columns,
    // if the volume extends that far. A negative radius counts as 0 and still gets the margin of
    // 1.
    const int g = static_cast<int>(std::ceil(std::max(radius, 0.0f))) + 1;
    const int x0 = std::max(lo.x - g, 0), y0 = std::max(lo.y - g, 0), z0 = std::max(lo.z - g, 0);
    const int x1 = std::min(hi.x + g, svoxels->xsize - 1), y1 = std::min(hi.y + g, svoxels->ysize - 1),
              z1 = std::min(hi.z + g, svoxels->zsize - 1);
    const ImagePtr box(vekCreateImage(x1 - x0 + 1, y1 - y0 + 1, z1 - z0 + 1));
    // Keeps the box's voxel sizes equal to those of the volume it was cut from.
    copyVoxelSizes(svoxels, box.get());
    // q counts the box's voxels with x fastest, then y, then z. The loop that reads the dilated
    // box back must run in exactly this order, or q and the volume's coordinates would no longer
    // match.
    for (int z = z0, q = 0; z <= z1; z++)
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++, q++)
                box->val[q] = svoxels->val[x + svoxels->tby[y] + svoxels->tbz[z]] == l;
    vekSet *border = nullptr;
    const ImagePtr grown(vekDilateBin(box.get(), &border, radius));
    vekDestroySet(&border);
    // Counted first so that the array has its exact length. It holds indices into the full volume,
    // in ascending order, and may include voxels of neighbouring supervoxels or of the background.
    long count = 0;
    for (int q = 0; q < grown->n; q++) count += grown->val[q] != 0;
    vekIntArray *out = vekCreateIntArray(count);
    long k = 0;
    for (int z = z0, q = 0; z <= z1; z++)
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++, q++)
                if (grown->val[q] != 0) out->val[k++] = x + svoxels->tby[y] + svoxels->tbz[z];
    return IntArrayPtr(out);
}

// The stored form of a reference table cell cannot hold the separator or a line break.
void requireStorablePath(const char *path, const char *fn) {
    // The test is done on each path before a table is made: a comma would split the cell in two
    // when the table is read back, and a line break would split the row.
    if (std::strpbrk(path, ",\n\r") != nullptr)
        vekError("Path %s cannot be stored in a reference table: it holds ',' or a line break", fn, path);
}

} // namespace

extern "C" {

// The range is fixed at 0 to kHistTop rather than taken from each volume, so a bin stands for the
// same grey levels in all samples of a data set.
void vekSupervoxelHistFeats(const vekImage *img, const vekImage *svoxels_img, vekDataSet **Zarr, int sample_idx,
                            int n_bins, int n_svoxels) {
    histFeats(img, svoxels_img, Zarr, sample_idx, n_bins, kHistTop, n_svoxels, "Image", "vekSupervoxelHistFeats");
}

// The data sets must already be sized for the columns that vekExtractBICForLabels returns;
// vekExtractSupervoxelBICFeats makes them 2 * n_bins_per_channel long.
void vekSupervoxelBICFeats(const vekImage *img, const vekImage *svoxels_img, vekDataSet **Zarr, int sample_idx,
                           int n_bins_per_channel, int n_svoxels) {
    bicFeats(img, svoxels_img, Zarr, sample_idx, n_bins_per_channel, n_svoxels, "Image", "vekSupervoxelBICFeats");
}

void vekSupervoxelLBPFeats(const vekImage *img, const vekImage *svoxels_img, vekDataSet **Zarr, int sample_idx,
                           int n_bins, int n_svoxels) {
    constexpr const char *fn = "vekSupervoxelLBPFeats";
    // The bin count is not checked in this function; the extractor built on it does that before it
    // sizes the data sets.
    requireDescriptorArgs(img, "Image", svoxels_img, Zarr, fn);
    const MatrixOwner M(vekExtract3DLBPTOPFeatsForLabels(img, svoxels_img, n_bins, true));
    putRows(M.get(), Zarr, sample_idx, n_svoxels, "LBP feats", fn);
}

void vekSupervoxelVLBPFeats(const vekImage *img, const vekImage *svoxels_img, vekDataSet **Zarr, int sample_idx,
                            int n_bins, int n_svoxels) {
    constexpr const char *fn = "vekSupervoxelVLBPFeats";
    // Printed on every call, so an extractor over n training files shows it n + 1 times.
    std::puts(fn);
    requireDescriptorArgs(img, "Image", svoxels_img, Zarr, fn);
    const MatrixOwner M(vekExtractVLBPFeatsForLabels(img, svoxels_img, n_bins, true));
    putRows(M.get(), Zarr, sample_idx, n_svoxels, "LBP feats", fn);
}

void vekSupervoxelTextureFeats(const vekImage *img, const vekImage *attention_map, const vekImage *svoxels_img,
                               vekDataSet **Zarr, int sample_idx, int n_bins, int n_svoxels) {
    constexpr const char *fn = "vekSupervoxelTextureFeats";
    std::puts(fn);
    requireDescriptorArgs(img, "Image", svoxels_img, Zarr, fn);
    // The shared checks cover the image only; the attention map has to match the supervoxel image
    // separately, as the histograms read both by the same voxel index.
    requireImage(attention_map, fn, "Attention map");
    vekVerifyImageDomains(attention_map, svoxels_img, fn);
    requireBins(n_bins, "number of bins", fn);
    const MatrixOwner H = labelHistograms(attention_map, svoxels_img, n_bins, kHistTop, fn);
    const MatrixOwner V(vekExtractVLBPFeatsForLabels(img, svoxels_img, n_bins, true));
    // Both have one row per label 0..L of the supervoxel image.
    const MatrixOwner M(vekCreateMatrix(H->ncols + V->ncols, H->nrows));
    // Each row is the attention histogram followed by the VLBP features of the image. With n_bins
    // = 64 and 64 VLBP columns, features 0 to 63 come from the attention map and 64 to 127 from
    // the image. Row 0, the background, is joined too but putRows leaves it out.
    for (int l = 0; l < H->nrows; l++) {
        float *row = M->val + static_cast<std::size_t>(l) * static_cast<std::size_t>(M->ncols);
        std::memcpy(row, H->val + static_cast<std::size_t>(l) * static_cast<std::size_t>(H->ncols),
                    static_cast<std::size_t>(H->ncols) * sizeof(float));
        std::memcpy(row + H->ncols, V->val + static_cast<std::size_t>(l) * static_cast<std::size_t>(V->ncols),
                    static_cast<std::size_t>(V->ncols) * sizeof(float));
    }
    putRows(M.get(), Zarr, sample_idx, n_svoxels, "Hist feats + VLBP feats", fn);
}

void vekSupervoxelBandHistFeats(const vekMImage *mimg, const vekImage *svoxels_img, vekDataSet **Zarr, int sample_idx,
                                int n_bins, int n_svoxels) {
    constexpr const char *fn = "vekSupervoxelBandHistFeats";
    requireMImage(mimg, fn);
    requireLabelImage(svoxels_img, fn);
    requireSameDomain(mimg, svoxels_img, fn);
    requireArg(Zarr, "Supervoxel DataSet array", fn);
    requireBins(n_bins, "number of bins", fn);
    const int nb = static_cast<int>(mimg->m);
    // One row per label including the background, the same count as the per-band histograms, so
    // whole rows can be copied by label.
    const int rows = largestLabel(svoxels_img) + 1;
    // The product is formed in 64 bits, because n_bins * nb is passed as an int just below and
    // must not wrap around.
    if (static_cast<long long>(n_bins) * nb > INT_MAX) fatal(fn, "Cannot allocate memory space");
    const MatrixOwner M(vekCreateMatrix(n_bins * nb, rows));
    const int nt = threadsFor(static_cast<long long>(svoxels_img->n) * nb);
    // Each band writes its own columns.
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
    for (int b = 0; b < nb; b++) {
        // Every band is turned into an image of its own with the same top value as the histogram
        // range. Its histogram goes into columns b * n_bins onward: with 32 bins, band 2 fills
        // columns 64 to 95 of each row. Image and histogram are freed at the end of the iteration,
        // so memory grows with the threads rather than the bands.
        const ImagePtr band(vekMImageToImage(mimg, kHistTop, b));
        const MatrixOwner H = labelHistograms(band.get(), svoxels_img, n_bins, kHistTop, fn);
        for (int l = 0; l < rows; l++)
            std::memcpy(M->val + static_cast<std::size_t>(l) * static_cast<std::size_t>(M->ncols) +
                            static_cast<std::size_t>(b) * static_cast<std::size_t>(n_bins),
                        H->val + static_cast<std::size_t>(l) * static_cast<std::size_t>(n_bins),
                        static_cast<std::size_t>(n_bins) * sizeof(float));
    }
    putRows(M.get(), Zarr, sample_idx, n_svoxels, "band histogram bins", fn);
}

void vekSupervoxelHAAFeatsInAsymMap(const vekImage *asym_map, const vekImage *svoxels_img, vekDataSet **Zarr,
                                    int sample_idx, int n_bins, int max_val, int n_svoxels) {
    constexpr const char *fn = "vekSupervoxelHAAFeatsInAsymMap";
    // A top of 0 is accepted: it occurs when the test volume has no positive value. Only a
    // negative top is refused, since the range would be empty.
    if (max_val < 0) vekError("Invalid negative range max: %d", fn, max_val);
    histFeats(asym_map, svoxels_img, Zarr, sample_idx, n_bins, max_val, n_svoxels, "Asymmetry map", fn);
}

// Differs from vekSupervoxelBICFeats only in the names used in errors.
void vekSupervoxelBICFeatsInAsymMap(const vekImage *asym_map, const vekImage *svoxels_img, vekDataSet **Zarr,
                                    int sample_idx, int n_bins_per_channel, int n_svoxels) {
    bicFeats(asym_map, svoxels_img, Zarr, sample_idx, n_bins_per_channel, n_svoxels, "Asymmetry map",
             "vekSupervoxelBICFeatsInAsymMap");
}

// Describes one region given as a mask, where any non-zero voxel belongs to it, and writes a
// single sample of a single data set. It ends in the same voxelListHistogram as the dilation
// extractor, so the two give equal features for equal voxels.
void vekSingleSupervoxelHistFeats(const vekImage *reg_error_mag, const vekImage *dilated_svoxel, vekDataSet *Z,
                                  int sample_idx, int n_bins) {
    constexpr const char *fn = "vekSingleSupervoxelHistFeats";
    requireImage(reg_error_mag, fn, "Registration error map");
    requireImage(dilated_svoxel, fn, "Dilated Image");
    requireArg(Z, "Dataset", fn);
    vekVerifyImageDomains(reg_error_mag, dilated_svoxel, fn);
    requireBins(n_bins, "number of bins", fn);
    // The histogram writes n_bins floats into the sample, so its feature vector must have that
    // length.
    if (Z->nfeats != n_bins)
        vekError("Number of Feats for the DataSet is != from the number of histogram bins: %d != %d", fn, Z->nfeats,
                 n_bins);
    if (sample_idx < 0 || sample_idx >= Z->nsamples)
        vekError("Sample index %d is outside the %d samples of the DataSet", fn, sample_idx, Z->nsamples);
    if (Z->sample == nullptr || Z->sample[sample_idx].feat == nullptr)
        vekError("The DataSet has no feature vector for sample %d", fn, sample_idx);
    // A first pass counts the voxels and a second lists them, so the list is allocated once. An
    // empty mask gives count 0 and a feature vector of zeros.
    long count = 0;
    for (int p = 0; p < dilated_svoxel->n; p++) count += dilated_svoxel->val[p] != 0;
    const IntArrayPtr voxels(vekCreateIntArray(count));
    for (int p = 0, k = 0; p < dilated_svoxel->n; p++)
        if (dilated_svoxel->val[p] != 0) voxels->val[k++] = p;
    voxelListHistogram(reg_error_mag->val, voxels->val, count, n_bins, Z->sample[sample_idx].feat, fn);
}

// The training files must already hold registration error maps: they are read and described as
// they are, with no template subtracted. vekExtractSupervoxelHistRegErrorsFeatsDilation is the one
// that starts from plain volumes.
vekDataSet **vekExtractSupervoxelHistRegErrorsFeats(const vekImage *test_reg_error_mag,
                                                    const vekImage *test_svoxels_img, const vekFileSet *train_set,
                                                    int n_bins, int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelHistRegErrorsFeats";
    requireBins(n_bins, "number of bins", fn);
    // The training volumes are all described over the supervoxels of the test image, so sample i
    // of data set l covers the same voxels in each volume.
    const auto describe = [&](const vekImage *vol, vekDataSet **Zarr, int i, int n) {
        vekSupervoxelHistFeats(vol, test_svoxels_img, Zarr, i, n_bins, n);
    };
    return greyExtractor(test_reg_error_mag, "Registration error map", test_svoxels_img, train_set, n_bins, describe,
                         kSilent, n_svoxels_out, fn);
}

// The training files must be attention maps like the test volume; the features are the same
// fixed-range histograms as for error maps.
vekDataSet **vekExtractSupervoxelAttentionMapFeats(const vekImage *test_attention_map, const vekImage *test_svoxels_img,
                                                   const vekFileSet *train_set, int n_bins, int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelAttentionMapFeats";
    requireBins(n_bins, "number of bins", fn);
    const auto describe = [&](const vekImage *vol, vekDataSet **Zarr, int i, int n) {
        vekSupervoxelHistFeats(vol, test_svoxels_img, Zarr, i, n_bins, n);
    };
    return greyExtractor(test_attention_map, "Attention map", test_svoxels_img, train_set, n_bins, describe, kSilent,
                         n_svoxels_out, fn);
}

vekDataSet **vekExtractSupervoxelBICFeats(const vekImage *test_img, const vekImage *test_svoxels_img,
                                          const vekFileSet *train_set, int n_bins_per_channel, int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelBICFeats";
    requireBins(n_bins_per_channel, "number of bins per channel", fn);
    // Read before greyExtractor has checked the file set, hence the test for null; a missing set
    // is still reported there.
    const long last = train_set != nullptr ? train_set->n - 1 : 0;
    const auto describe = [&](const vekImage *vol, vekDataSet **Zarr, int i, int n) {
        vekSupervoxelBICFeats(vol, test_svoxels_img, Zarr, i, n_bins_per_channel, n);
    };
    // Indices run from 0 to n - 1, and the lines can appear out of order because files are handled
    // in parallel.
    const auto progress = [last](long i) { std::printf("[%ld/%ld]\n", i, last); };
    // Data sets are sized at two features per bin; putRows stops the run if the descriptor returns
    // another number of columns.
    return greyExtractor(test_img, "Image", test_svoxels_img, train_set, 2 * n_bins_per_channel, describe, progress,
                         n_svoxels_out, fn);
}

vekDataSet **vekExtractSupervoxelLBPFeats(const vekImage *test_img, const vekImage *test_svoxels_img,
                                          const vekFileSet *train_set, int n_bins, int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelLBPFeats";
    requireBins(n_bins, "number of bins", fn);
    const auto describe = [&](const vekImage *vol, vekDataSet **Zarr, int i, int n) {
        vekSupervoxelLBPFeats(vol, test_svoxels_img, Zarr, i, n_bins, n);
    };
    // Three histograms' worth of features per supervoxel, 3 * n_bins; with 32 bins each data set
    // has 96. The size given here has to agree with the columns the descriptor returns.
    return greyExtractor(test_img, "Image", test_svoxels_img, train_set, 3 * n_bins, describe, kSilent, n_svoxels_out,
                         fn);
}

// Here the feature length equals n_bins, a third of that of vekExtractSupervoxelLBPFeats for the
// same argument.
vekDataSet **vekExtractSupervoxelVLBPFeats(const vekImage *test_img, const vekImage *test_svoxels_img,
                                           const vekFileSet *train_set, int n_bins, int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelVLBPFeats";
    requireBins(n_bins, "number of bins", fn);
    const auto describe = [&](const vekImage *vol, vekDataSet **Zarr, int i, int n) {
        vekSupervoxelVLBPFeats(vol, test_svoxels_img, Zarr, i, n_bins, n);
    };
    return greyExtractor(test_img, "Image", test_svoxels_img, train_set, n_bins, describe, kSilent, n_svoxels_out, fn);
}

// Does not go through greyExtractor, since each sample needs two files: the image and its
// attention map. The two sets are paired by position, so file i of one must belong to file i of
// the other; only their sizes are compared.
vekDataSet **vekExtractSupervoxelTextureFeats(const vekImage *test_img, const vekImage *test_attention_map,
                                              const vekImage *test_svoxels_img, const vekFileSet *train_set,
                                              const vekFileSet *train_attention_map_set, int n_bins,
                                              int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelTextureFeats";
    requireExtractorArgs(test_img, "Image", test_svoxels_img, train_set, fn);
    requireImage(test_attention_map, fn, "Attention map");
    vekVerifyImageDomains(test_attention_map, test_svoxels_img, fn);
    requireFileSet(train_attention_map_set, fn, "Train attention map set");
    requireBins(n_bins, "number of bins", fn);
    if (train_set->n != train_attention_map_set->n)
        vekError("Different number of tran images %d and train attention maps %d", fn, static_cast<int>(train_set->n),
                 static_cast<int>(train_attention_map_set->n));
    // Both volumes of a pair are in memory at once, and each must match the supervoxel image
    // before it is described.
    const auto train = [&](vekDataSet **Zarr, long i, int n_svoxels) {
        std::printf("[%ld] %s\n%s\n\n", i, train_set->files[i]->path, train_attention_map_set->files[i]->path);
        const ImagePtr vol = readTrainingVolume(train_set, i, test_svoxels_img, "the supervoxel image", fn);
        const ImagePtr att =
            readTrainingVolume(train_attention_map_set, i, test_svoxels_img, "the supervoxel image", fn);
        vekSupervoxelTextureFeats(vol.get(), att.get(), test_svoxels_img, Zarr, static_cast<int>(i), n_bins, n_svoxels);
    };
    const auto last = [&](vekDataSet **Zarr, long n, int n_svoxels) {
        vekSupervoxelTextureFeats(test_img, test_attention_map, test_svoxels_img, Zarr, static_cast<int>(n), n_bins,
                                  n_svoxels);
    };
    // Half of the features come from the attention histogram and half from the VLBP descriptor,
    // each n_bins long.
    return extractDataSets(test_svoxels_img, train_set, 2 * n_bins, train, last, n_svoxels_out);
}

// Its training files are multiband NumPy arrays, so it repeats the entry checks of the grey
// extractors for a multiband test image and calls extractDataSets directly.
vekDataSet **vekExtractSupervoxelBandHistFeats(const vekMImage *test_filt_img, const vekImage *test_svoxels_img,
                                               const vekFileSet *train_set, int n_bins, int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelBandHistFeats";
    requireMImage(test_filt_img, fn, "Test multiband image");
    requireLabelImage(test_svoxels_img, fn);
    requireSameDomain(test_filt_img, test_svoxels_img, fn);
    requireFileSet(train_set, fn);
    requireBins(n_bins, "number of bins", fn);
    if (train_set->n >= INT_MAX) vekError("Too many training files: %ld", fn, train_set->n);
    const long nb = static_cast<long>(test_filt_img->m);
    // Checked before the data sets are sized by n_bins * nb, which is computed as an int at the
    // end.
    if (static_cast<long long>(n_bins) * nb > INT_MAX) fatal(fn, "Cannot allocate memory space");
    const long lastFile = train_set->n - 1;
    const auto train = [&](vekDataSet **Zarr, long i, int n_svoxels) {
        std::printf("\tTrain: %ld/%ld\n", i, lastFile);
        const char *path = train_set->files[i]->path;
        const MImagePtr mimg(vekReadMImageFromNumPy("%s", path));
        // The number of bands matters as much as the domain: features are laid out band after
        // band, and another count would change the feature length. Stopping here names the file at
        // fault.
        if (mimg->xsize != test_filt_img->xsize || mimg->ysize != test_filt_img->ysize ||
            mimg->zsize != test_filt_img->zsize || static_cast<long>(mimg->m) != nb) {
            vekError("Multiband image %s has domain %d x %d x %d and %ld bands, unlike %d x %d x %d and %ld bands of "
                     "the test image",
                     fn, path, mimg->xsize, mimg->ysize, mimg->zsize, static_cast<long>(mimg->m),
                     test_filt_img->xsize, test_filt_img->ysize, test_filt_img->zsize, nb);
        }
        vekSupervoxelBandHistFeats(mimg.get(), test_svoxels_img, Zarr, static_cast<int>(i), n_bins, n_svoxels);
    };
    const auto last = [&](vekDataSet **Zarr, long n, int n_svoxels) {
        std::puts("\tTesting");
        vekSupervoxelBandHistFeats(test_filt_img, test_svoxels_img, Zarr, static_cast<int>(n), n_bins, n_svoxels);
    };
    return extractDataSets(test_svoxels_img, train_set, n_bins * static_cast<int>(nb), train, last, n_svoxels_out);
}

vekDataSet **vekExtractSupervoxelHAAFeats(const vekImage *test_img, const vekImage *test_sym_svoxels,
                                          const vekFileSet *train_set, int n_bins, const vekImage *normal_asym_map,
                                          int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelHAAFeats";
    requireBins(n_bins, "number of bins", fn);
    requireImage(test_img, fn);
    // The test image sets the top of the range for the training maps too, so bins mean the same in
    // all samples; asymmetries above it fall in the last bin. Raising it to at least 0 keeps it
    // acceptable to vekSupervoxelHAAFeatsInAsymMap.
    const int top = test_img->n > 0 ? std::max(vekMaximumValue(test_img), 0) : 0;
    const auto describe = [&](const vekImage *asym, const vekImage *right, vekDataSet **Zarr, int i, int n) {
        // The right half is received from asymmetryExtractor, not captured, because the whole
        // symmetric supervoxel image must not be described here.
        vekSupervoxelHAAFeatsInAsymMap(asym, right, Zarr, i, n_bins, top, n);
    };
    return asymmetryExtractor(test_img, test_sym_svoxels, train_set, normal_asym_map, n_bins, describe, kSilent,
                              n_svoxels_out, fn);
}

vekDataSet **vekExtractSupervoxelBICAsymmFeats(const vekImage *test_img, const vekImage *test_sym_svoxels,
                                               const vekFileSet *train_set, int n_bins_per_channel,
                                               const vekImage *normal_asym_map, int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelBICAsymmFeats";
    requireBins(n_bins_per_channel, "number of bins per channel", fn);
    // The file set is checked only inside asymmetryExtractor, so this line has to cope with null.
    const long last = train_set != nullptr ? train_set->n - 1 : 0;
    const auto describe = [&](const vekImage *asym, const vekImage *right, vekDataSet **Zarr, int i, int n) {
        vekSupervoxelBICFeatsInAsymMap(asym, right, Zarr, i, n_bins_per_channel, n);
    };
    const auto progress = [last](long i) { std::printf("[%ld/%ld]\n", i, last); };
    return asymmetryExtractor(test_img, test_sym_svoxels, train_set, normal_asym_map, 2 * n_bins_per_channel, describe,
                              progress, n_svoxels_out, fn);
}

// Histograms the registration errors around each supervoxel, not just inside it. The voxel list of
// each dilated supervoxel is worked out once and reused for all volumes, so a training file costs
// one difference map and a walk over the lists. The bias is applied to the test's error map only;
// the training maps are made without it.
vekDataSet **vekExtractSupervoxelHistRegErrorsFeatsDilation(const vekImage *test_img, const vekImage *test_svoxels_img,
                                                            const vekFileSet *train_set, const vekImage *template_img,
                                                            int n_bins, float radius, const vekImage *bias,
                                                            int *n_svoxels_out) {
    constexpr const char *fn = "vekExtractSupervoxelHistRegErrorsFeatsDilation";
    requireExtractorArgs(test_img, "Image", test_svoxels_img, train_set, fn);
    requireImage(template_img, fn, "Template");
    requireBins(n_bins, "number of bins", fn);
    // The test's error map first: a template or bias that does not fit stops before any file is read.
    const ImagePtr testErr(vekRegErrorMagnitude(test_img, template_img, bias));
    const vekImage *svox = test_svoxels_img;
    const int n_svoxels = largestLabel(svox);
    // Only labels that occur get a data set; the entries of missing labels are left unassigned,
    // unlike in extractDataSets, which makes one for every label. The loops over this list rely on
    // it not naming label 0, whose box is never filled.
    const IntArrayPtr present(vekGetObjectLabels(svox));
    const long np = present->n;

    // Each label's bounding box, in one pass.
    std::vector<vekVoxel> lo(static_cast<std::size_t>(n_svoxels) + 1, vekVoxel{INT_MAX, INT_MAX, INT_MAX, 0});
    // The starting values form an empty box, low corner at INT_MAX and high corner at -1, so the
    // first voxel of a label sets both corners without a special case.
    std::vector<vekVoxel> hi(static_cast<std::size_t>(n_svoxels) + 1, vekVoxel{-1, -1, -1, 0});
    for (int p = 0; p < svox->n; p++) {
        const int l = svox->val[p];
        if (l == 0) continue;
        const vekVoxel u = vekGetVoxelCoord(svox, p);
        lo[l] = vekVoxel{std::min(lo[l].x, u.x), std::min(lo[l].y, u.y), std::min(lo[l].z, u.z), 0};
        hi[l] = vekVoxel{std::max(hi[l].x, u.x), std::max(hi[l].y, u.y), std::max(hi[l].z, u.z), 0};
    }

    const long n = train_set->n;
    vekDataSet **Zarr = vekCreateDataSetArray(n_svoxels + 1);
    std::vector<IntArrayPtr> voxels(static_cast<std::size_t>(n_svoxels) + 1);
    // Each iteration touches only the entries of its own label in Zarr and voxels, so the labels
    // can be shared out among threads without a lock.
    const int ntl = threadsFor(static_cast<long long>(svox->n) * 8);
#pragma omp parallel for schedule(dynamic) num_threads(ntl) if (ntl > 1)
    for (long k = 0; k < np; k++) {
        const int l = present->val[k];
        Zarr[l] = vekCreateDataSet(static_cast<int>(n + 1), n_bins);
        voxels[static_cast<std::size_t>(l)] = dilatedVoxels(svox, l, lo[l], hi[l], radius);
    }

    // Dilated neighbours may overlap, so one voxel can count in the histograms of several
    // supervoxels. The lists are only read here, which lets the workers of the file loop share
    // them.
    const auto describe = [&](const vekImage *err, int sample) {
        for (long k = 0; k < np; k++) {
            const int l = present->val[k];
            const vekIntArray *v = voxels[static_cast<std::size_t>(l)].get();
            voxelListHistogram(err->val, v->val, v->n, n_bins, Zarr[l]->sample[sample].feat, fn);
        }
    };
    if (np > 0) {
        const int nt = threadsForFiles(n, svox);
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
        for (long i = 0; i < n; i++) {
            const ImagePtr vol = readTrainingVolume(train_set, i, template_img, "the template", fn);
            // The unchecked difference is enough: readTrainingVolume has just compared the
            // volume's domain with the template's.
            const ImagePtr err(differenceMap(vol.get(), template_img, nullptr));
            describe(err.get(), static_cast<int>(i));
        }
        // The test volume takes the last sample, after those of the n training files, as in the
        // other extractors.
        describe(testErr.get(), static_cast<int>(n));
    }
    if (n_svoxels_out != nullptr) *n_svoxels_out = n_svoxels;
    return Zarr;
}

// Attaches to each data set a table that says where its samples came from, one row per sample:
// image path, supervoxel path and label. It expects data sets laid out as the extractors make
// them, training files first and the test image last. Null entries are passed over.
void vekBuildRefDataSupervoxelDataSets(vekDataSet **Zarr, int n_supervoxels, const char *test_img_path,
                                       const char *test_supervoxels_path, const vekFileSet *train_set) {
    constexpr const char *fn = "vekBuildRefDataSupervoxelDataSets";
    requireArg(Zarr, "Supervoxel DataSet array", fn);
    requireArg(test_img_path, "Test image path", fn);
    requireArg(test_supervoxels_path, "Test supervoxels path", fn);
    requireFileSet(train_set, fn);
    const long n = train_set->n;
    requireStorablePath(test_img_path, fn);
    requireStorablePath(test_supervoxels_path, fn);
    // All paths are checked before the first table is built, so a bad one does not leave some data
    // sets with new reference data and others without.
    for (long i = 0; i < n; i++) requireStorablePath(train_set->files[i]->path, fn);
    // Row r describes sample r, so a data set with any number of samples other than n + 1 cannot
    // be matched to the files.
    for (int l = 1; l <= n_supervoxels; l++) {
        if (Zarr[l] != nullptr && Zarr[l]->nsamples != n + 1)
            vekError("Number of samples for Supervoxel DataSet [%d] is != from the number of training samples + 1 "
                     "==> %d ! %d",
                     fn, l, Zarr[l]->nsamples, static_cast<int>(n + 1));
    }
    // Rows 0 to n - 1 take the training paths and row n the test image's, the sample order used by
    // the extractors.
    const auto pathOf = [&](long r) { return r < n ? train_set->files[r]->path : test_img_path; };
    const std::size_t svoxLen = std::strlen(test_supervoxels_path) + 1;
    const int nt = threadsFor(static_cast<long long>(n_supervoxels) * (n + 1) * 256);
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
    for (int l = 1; l <= n_supervoxels; l++) {
        vekDataSet *Z = Zarr[l];
        if (Z == nullptr) continue;
        // Gives the bytes each cell needs, terminator included, and has to agree with the copies
        // below, which do not check for space in the two path columns. Sixteen bytes hold any
        // label: ten digits and a terminator take 11.
        const auto room = [&](long r, long c) {
            return c == 0 ? std::strlen(pathOf(r)) + 1 : c == 1 ? svoxLen : std::size_t{16};
        };
        vekCSV *csv = createCSVCells(n + 1, 3, room, fn);
        // The numbers are the lengths of the texts without a terminator and must be changed
        // together with them.
        static constexpr TextPiece kNames[] = {{"image_path", 10}, {"supervoxels_path", 16}, {"supervoxel_label", 16}};
        setCSVHeader(csv, [](long c) { return kNames[c]; }, fn);
        for (long r = 0; r <= n; r++) {
            std::strcpy(csv->data[r][0], pathOf(r));
            std::memcpy(csv->data[r][1], test_supervoxels_path, svoxLen);
            std::snprintf(csv->data[r][2], 16, "%d", l);
        }
        vekSetRefData(Z, csv, VEK_REF_DATA_CSV);
        vekDestroyCSV(&csv);
    }
}

// Writes one archive per non-null data set; missing labels leave gaps in the numbering of the
// files, so a file's number is still its supervoxel's label.
void vekWriteSupervoxelDataSets(vekDataSet **Zarr, int n_supervoxels, const char *out_dir) {
    constexpr const char *fn = "vekWriteSupervoxelDataSets";
    requireArg(Zarr, "Supervoxel DataSet array", fn);
    requireArg(out_dir, "Output directory", fn);
    // An existing directory is used as it is, and files already in it are not cleared first.
    if (!vekDirExists("%s", out_dir)) vekMakeDir(out_dir);
    // Beyond the directory, a name needs at most 12 characters for "/supervoxel_", 10 for the
    // digits, 4 for ".zip" and a terminator, 27 in all, so 32 is enough.
    const std::size_t room = std::strlen(out_dir) + 32;
    // Each archive costs a program run and its files: worth a thread of its own.
    const int nt = threadsFor(static_cast<long long>(n_supervoxels) * kWorkPerThread);
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
    for (int l = 1; l <= n_supervoxels; l++) {
        if (Zarr[l] == nullptr) continue;
        // The buffer is allocated inside the loop so that each thread builds its own path.
        Buffer<char> path(allocArray<char>(room, fn));
        // Labels are padded to four digits, so 7 gives supervoxel_0007.zip and names sort by label
        // up to 9999; larger labels simply use more digits.
        std::snprintf(path.get(), room, "%s/supervoxel_%04d.zip", out_dir, l);
        vekWriteDataSet(Zarr[l], "%s", path.get());
    }
}

} // extern "C"
