// Anomaly screening of registered brain volumes: registration-error maps, attenuation of errors
// near object borders, supervoxel pruning, seeds on domes of high error and supervoxels per object.
#include "vekAnomalyDetection.h"

#include <climits>
#include <cmath>
#include <vector>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/detail/checks.hpp"
#include "core/detail/omp.hpp"
#include "medical/detail/brain.hpp"
#include "vekAdjacency.h"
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

enum class Attenuation { Linear, Exponential };

// Weights 1 - (1 - r)^e f inside objects (e = 1 for the linear form, evaluated in double), 0 outside.
vekFImage *attenuationWeights(const vekImage *label, float f, float e, Attenuation form) {
    const ImagePtr edt(vekEuclDistTrans(label, nullptr, VEK_INTERIOR, nullptr, nullptr, nullptr));
    const IntArrayPtr maxd(vekMaximumObjectValues(edt.get(), label, nullptr));
    vekFImage *w = vekCreateFImage(label->xsize, label->ysize, label->zsize);
    w->dx = label->dx;
    w->dy = label->dy;
    w->dz = label->dz;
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
        o[p] = form == Attenuation::Linear
                   ? static_cast<float>(1.0 - (1.0 - static_cast<double>(r)) * static_cast<double>(f))
                   : 1.0f - std::pow(1.0f - r, e) * f;
    }
    return w;
}

void requireFactor(float f, const char *fn) {
    if (!(f > 0.0f && f <= 1.0f))
        vekError("Maximum Attenuation Factor %f is out of range (0, 1.0]", fn, static_cast<double>(f));
}

void requireLabelImage(const vekImage *label, const char *fn) {
    requireImage(label, fn, "Label image");
    if (label->n > 0 && vekMinimumValue(label) < 0) vekError("Label image has negative labels", fn);
}


// ---- Debug images ----

// Writes a debug image under "tmp/" when the working directory allows it: the images only help to
// inspect a run, so a failed write warns and the computation goes on.
void writeDebugImage(vekImage *img, const char *path, const char *fn) {
    if (::mkdir("tmp", 0777) != 0 && errno != EEXIST) {
        vekWarning("Cannot create the directory tmp: %s is not written", fn, path);
        return;
    }
    std::FILE *probe = std::fopen(path, "ab");
    if (probe == nullptr) {
        vekWarning("Cannot write %s", fn, path);
        return;
    }
    std::fclose(probe);
    vekWriteImageByExt(img, "%s", path);
}

// The same for an image whose name carries the object's label.
void writeDebugImage(vekImage *img, const char *pattern, int label, const char *fn) {
    char path[64];
    std::snprintf(path, sizeof path, pattern, label);
    writeDebugImage(img, path, fn);
}

// ---- Domes ----

// Seeds on the domes of img inside bin_mask (see vekGridSamplingOnDomes); the opened, labelled
// domes go to *domes when it is not null.
vekIntArray *domeSeeds(const vekImage *img, const vekImage *bin_mask, int nFlat, float thresFactor,
                       vekImage **domes_out, const char *fn) {
    const int label = bin_mask->n > 0 ? vekMaximumValue(bin_mask) : 0;
    const ImagePtr masked(vekMask(img, bin_mask));
    writeDebugImage(const_cast<vekImage *>(bin_mask), "tmp/bin_mask_%d.nii.gz", label, fn);
    std::printf("max_label = %d\n", label);
    writeDebugImage(masked.get(), "tmp/obj_img_%d.nii.gz", label, fn);

    const vekBoundingBox bb = vekMinBoundingBox(bin_mask, nullptr);
    int otsu = 0;
    if (bb.begin.x <= bb.end.x && bb.begin.y <= bb.end.y && bb.begin.z <= bb.end.z) {
        const ImagePtr roi(vekExtractROI(masked.get(), bb));
        writeDebugImage(roi.get(), "tmp/obj_img_roi_%d.nii.gz", label, fn);
        otsu = vekOtsu(roi.get());
    }
    float thres = thresFactor * static_cast<float>(otsu);
    // Below 1 every voxel, the background included, would be a dome.
    if (!(thres >= 1.0f)) thres = 1.0f;
    std::printf("### [label = %d] otsu = %f\n", label, static_cast<double>(otsu));
    std::printf("### [label = %d] thres = %f\n\n", label, static_cast<double>(thres));
    const int t = thres >= 2147483520.0f ? INT_MAX : static_cast<int>(thres);
    const ImagePtr domes(vekThreshold(masked.get(), t, INT_MAX, 1));
    writeDebugImage(domes.get(), "tmp/domes_%d.nii.gz", label, fn);
    const ImagePtr flat(zeroImageLike(bin_mask));
    long nFlatVoxels = 0;
    for (int p = 0; p < bin_mask->n; p++) {
        flat->val[p] = bin_mask->val[p] != 0 && domes->val[p] == 0;
        nFlatVoxels += flat->val[p];
    }
    writeDebugImage(flat.get(), "tmp/flat_region_masked_%d.nii.gz", label, fn);

    const ImagePtr opened(vekOpenBin(domes.get(), 1.0f));
    writeDebugImage(opened.get(), "tmp/domes_open_%d.nii.gz", label, fn);
    const AdjRelPtr A(img->zsize <= 1 ? vekCircular(1.4f) : vekSpheric(1.74f));
    ImagePtr comps(vekFastLabelComp(opened.get(), A.get()));
    writeDebugImage(comps.get(), "tmp/domes_open_labeled_%d.nii.gz", label, fn);

    vekIntArray *firstMax = nullptr;
    const IntArrayPtr maxima(vekMaximumObjectValues(img, comps.get(), &firstMax));
    const IntArrayPtr where(firstMax);
    const long k = maxima->n - 1;
    std::printf("[label = %d] n_samples_on_domes: %ld\n", label, k);
    std::printf("[label = %d] n_samples_on_flat_region: %d\n", label, nFlat);

    IntArrayPtr grid;
    if (nFlatVoxels > 0) {
        const float radius = vekEstimateGridOnMaskSamplingRadius(flat.get(), -1, nFlat);
        grid.reset(vekGridSamplingOnMask(flat.get(), radius, -1, nFlat));
    } else {
        grid.reset(vekCreateIntArray(0));
    }
    std::printf("[label = %d] n_samples_on_flat_region: %ld\n", label, grid->n);

    vekIntArray *out = vekCreateIntArray(k + grid->n);
    for (long l = 1; l <= k; l++) out->val[l - 1] = where->val[l];
    if (grid->n > 0) std::memcpy(out->val + k, grid->val, static_cast<std::size_t>(grid->n) * sizeof(int));
    std::printf("** [label = %d] grid->n: %ld\n", label, out->n);
    if (domes_out != nullptr) *domes_out = comps.release();
    return out;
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
    vekImage *domesRaw = nullptr;
    IntArrayPtr seeds;
    vekImage **domesOut = form == ObjectForm::ErrorsFast ? &domesRaw : nullptr;
    if (minDistToBorder > 0.0f) {
        std::puts("- eroding");
        vekSet *reached = nullptr;
        const ImagePtr eroded(vekErodeBin(mask, &reached, minDistToBorder));
        vekDestroySet(&reached);
        // vekErodeBin gives a binary image: the dome images carry the object's label in their names.
        const int label = mask->n > 0 ? vekMaximumValue(mask) : 0;
        for (int p = 0; p < eroded->n; p++) eroded->val[p] = eroded->val[p] != 0 ? label : 0;
        seeds.reset(domeSeeds(map, eroded.get(), nSeeds, thresFactor, domesOut, fn));
    } else {
        seeds.reset(domeSeeds(map, mask, nSeeds, thresFactor, domesOut, fn));
    }
    const ImagePtr domes(domesRaw);
    const ImagePtr seedImg(zeroImageLike(map));
    vekIntArrayToImage(seeds.get(), seedImg.get(), 1);
    if (form == ObjectForm::Errors) {
#pragma omp critical(vek_debug_seeds_image)
        writeDebugImage(seedImg.get(), "tmp/seeds.nii.gz", fn);
    }
    const AdjRelPtr A(vekSpheric(1.0f));
    const IGraphPtr graph(vekExplicitIGraph(mimg, mask, nullptr, A.get()));
    vekIGraphISF_Root(graph.get(), seedImg.get(), alpha, beta, 5);
    vekImage *label = vekIGraphLabel(graph.get());
    if (form != ObjectForm::ErrorsFast) return label;

    const int L = label->n > 0 ? vekMaximumValue(label) : 0;
    std::vector<int> newLabel(static_cast<std::size_t>(L) + 1, 0);
    for (int p = 0; p < label->n; p++)
        if (domes->val[p] != 0 && label->val[p] > 0) newLabel[label->val[p]] = 1;
    for (int l = 1, next = 1; l <= L; l++)
        if (newLabel[l] != 0) newLabel[l] = next++;
    for (int p = 0; p < label->n; p++) label->val[p] = label->val[p] > 0 ? newLabel[label->val[p]] : 0;
    return label;
}

// ---- All objects ----

struct ObjectParams {
    const vekDblArray *alphas, *betas, *thresFactors, *minDists;
    const vekIntArray *nSeeds;
};

// The supervoxels of every object of label_img, one object per worker, with the labels of object i
// shifted by the largest labels of objects 1..i - 1.
vekImage *allObjects(const vekImage *map, const vekMImage *mimg, const vekImage *label_img, const ObjectParams &P,
                     ObjectForm form, const char *fn) {
    const int n = label_img->n > 0 ? vekMaximumValue(label_img) : 0;
    if (n < 1) vekError("Label image has no object", fn);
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
    for (int p = 0; p < label_img->n; p++) count[label_img->val[p]]++;

    std::vector<ImagePtr> results(static_cast<std::size_t>(n) + 1);
    std::vector<int> maxLabel(static_cast<std::size_t>(n) + 1, 0);
    const int nt = threadsFor(static_cast<long long>(label_img->n) * n);
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
    for (int i = 1; i <= n; i++) {
        if (count[i] == 0) continue;
        const ImagePtr mask(vekExtractObject(label_img, i));
        std::printf("obj = %d\n", i);
        results[i].reset(objectSupervoxels(map, mimg, mask.get(), P.nSeeds->val[i], static_cast<float>(P.alphas->val[i]),
                                           static_cast<float>(P.betas->val[i]),
                                           static_cast<float>(P.thresFactors->val[i]),
                                           static_cast<float>(P.minDists->val[i]), form, fn));
        maxLabel[i] = results[i]->n > 0 ? vekMaximumValue(results[i].get()) : 0;
        std::printf("\n");
    }
    std::vector<int> shift(static_cast<std::size_t>(n) + 1, 0);
    for (int i = 2; i <= n; i++) shift[i] = shift[i - 1] + maxLabel[i - 1];
    for (int i = 1; i <= n; i++) std::printf("obj = %d ==> max: %d, shift: %d\n", i, maxLabel[i], shift[i]);

    vekImage *out = zeroImageLike(label_img);
    const int nv = out->n;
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

vekImage *vekRegErrorMagnitude(const vekImage *img, const vekImage *template_img, const vekImage *bias) {
    constexpr const char *fn = "vekRegErrorMagnitude";
    requireImage(img, fn);
    requireImage(template_img, fn, "Template");
    vekVerifyImages(img, template_img, fn);
    if (bias != nullptr) {
        requireImage(bias, fn, "Bias");
        vekVerifyImages(img, bias, fn);
    }
    return differenceMap(img, template_img, bias);
}

vekImage *vekMeanRegErrorMagnitude(const vekFileSet *img_set, const vekImage *template_img, bool add_stdev_error) {
    constexpr const char *fn = "vekMeanRegErrorMagnitude";
    requireImage(template_img, fn, "Template");
    return meanDifferenceMap(img_set, template_img, add_stdev_error, fn);
}

vekMImage *vekBuildImageTemplateMImage(const vekImage *img, const vekImage *template_img) {
    constexpr const char *fn = "vekBuildImageTemplateMImage";
    requireImage(img, fn);
    requireImage(template_img, fn, "Template");
    vekVerifyImageDomains(img, template_img, fn);
    vekMImage *out = vekCreateMImage(img->xsize, img->ysize, img->zsize, 2);
    out->dx = img->dx;
    out->dy = img->dy;
    out->dz = img->dz;
    const int n = img->n;
    const int nt = threadsFor(2LL * n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        out->val[p][0] = static_cast<float>(img->val[p]);
        out->val[p][1] = static_cast<float>(template_img->val[p]);
    }
    return out;
}

vekFImage *vekComputeLinearAttenuationWeightsByEDT(const vekImage *label_img, float max_attenuation_factor) {
    constexpr const char *fn = "vekComputeLinearAttenuationWeightsByEDT";
    requireLabelImage(label_img, fn);
    requireFactor(max_attenuation_factor, fn);
    return attenuationWeights(label_img, max_attenuation_factor, 1.0f, Attenuation::Linear);
}

vekFImage *vekComputeExponentialAttenuationWeightsByEDT(const vekImage *label_img, float max_attenuation_factor,
                                                        float exponent) {
    constexpr const char *fn = "vekComputeExponentialAttenuationWeightsByEDT";
    requireLabelImage(label_img, fn);
    requireFactor(max_attenuation_factor, fn);
    if (!(exponent > 0.0f)) vekError("Exponent %f <= 0", fn, static_cast<double>(exponent));
    return attenuationWeights(label_img, max_attenuation_factor, exponent, Attenuation::Exponential);
}

vekImage *vekWeightedRegErrorMagnitude(const vekImage *img, const vekImage *template_img, const vekFImage *weights) {
    constexpr const char *fn = "vekWeightedRegErrorMagnitude";
    requireImage(img, fn);
    requireImage(template_img, fn, "Template");
    requireFImage(weights, fn, "Weighting map");
    vekVerifyImages(img, template_img, fn);
    if (weights->n != img->n)
        vekError("Different number of voxels between the image: %d and the weighting map: %d", fn, img->n,
                 weights->n);
    vekImage *out = zeroImageLike(img);
    const int n = img->n;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const double d = std::fabs(static_cast<double>(img->val[p]) - template_img->val[p]);
        const float v = static_cast<float>(d) * weights->val[p];
        out->val[p] = v >= 2147483520.0f ? INT_MAX : v <= -2147483520.0f ? INT_MIN : static_cast<int>(v);
    }
    return out;
}

vekImage *vekRemoveSVoxelsByVolAndMeanRegError(const vekImage *svoxels_img, const vekImage *reg_error_mag, int min_vol,
                                                float min_mean_reg_error_on_svoxel) {
    constexpr const char *fn = "vekRemoveSVoxelsByVolAndMeanRegError";
    requireLabelImage(svoxels_img, fn);
    requireImage(reg_error_mag, fn, "Registration error map");
    vekVerifyImageDomains(svoxels_img, reg_error_mag, fn);
    const int n = svoxels_img->n;
    const int L = n > 0 ? vekMaximumValue(svoxels_img) : 0;
    std::vector<long long> sum(static_cast<std::size_t>(L) + 1, 0), count(static_cast<std::size_t>(L) + 1, 0);
    for (int p = 0; p < n; p++) {
        const int l = svoxels_img->val[p];
        sum[l] += reg_error_mag->val[p];
        count[l]++;
    }
    std::vector<char> keep(static_cast<std::size_t>(L) + 1, 0);
    for (int l = 1; l <= L; l++) {
        const double mean = count[l] > 1 ? static_cast<double>(sum[l]) / static_cast<double>(count[l])
                                         : static_cast<double>(sum[l]);
        keep[l] = count[l] >= min_vol && mean >= static_cast<double>(min_mean_reg_error_on_svoxel);
    }
    vekImage *out = zeroImageLike(svoxels_img);
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const int l = svoxels_img->val[p];
        out->val[p] = l > 0 && keep[l] ? l : 0;
    }
    return out;
}

vekIntArray *vekGridSamplingOnDomes(const vekImage *img, const vekImage *bin_mask, int n_samples_on_flat_region,
                                    float thres_factor, vekImage **domes_out) {
    constexpr const char *fn = "vekGridSamplingOnDomes";
    requireImage(img, fn);
    requireImage(bin_mask, fn, "Binary mask");
    vekVerifyImageDomains(img, bin_mask, fn);
    return domeSeeds(img, bin_mask, n_samples_on_flat_region, thres_factor, domes_out, fn);
}

vekImage *_vekISFOnRegErrorsSingleObject(const vekImage *map, const vekMImage *mimg, const vekImage *obj_mask,
                                         int n_seeds, float alpha, float beta, float thres_factor,
                                         float min_dist_to_border) {
    return objectSupervoxels(map, mimg, obj_mask, n_seeds, alpha, beta, thres_factor, min_dist_to_border,
                             ObjectForm::Errors, "_vekISFOnRegErrorsSingleObject");
}

vekImage *_vekISFOnRegErrorsSingleObjectFast(const vekImage *map, const vekMImage *mimg, const vekImage *obj_mask,
                                             int n_seeds, float alpha, float beta, float thres_factor,
                                             float min_dist_to_border) {
    return objectSupervoxels(map, mimg, obj_mask, n_seeds, alpha, beta, thres_factor, min_dist_to_border,
                             ObjectForm::ErrorsFast, "_vekISFOnRegErrorsSingleObjectFast");
}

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
    const ObjectParams P{alphas, betas, thres_factors, min_dist_to_borders, n_seeds_on_correct_region};
    return isfOnRegErrors(img, reg_error_mag, template_img, label_img, P, ObjectForm::Errors, "vekISFOnRegErrors");
}

vekImage *vekISFOnRegErrorsFast(const vekImage *img, const vekImage *reg_error_mag, const vekImage *template_img,
                                const vekImage *label_img, const vekDblArray *alphas, const vekDblArray *betas,
                                const vekDblArray *thres_factors, const vekDblArray *min_dist_to_borders,
                                const vekIntArray *n_seeds_on_correct_region) {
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
    requireObjectArgs(img, attention_map, label_img, P, "Attention map", fn);
    MImagePtr mimg;
    if (target_img != nullptr) {
        requireImage(target_img, fn, "Target image");
        vekVerifyImageDomains(img, target_img, fn);
        mimg.reset(vekStackGrayImages(2, const_cast<vekImage *>(img), const_cast<vekImage *>(target_img)));
    } else {
        mimg.reset(vekStackGrayImages(1, const_cast<vekImage *>(img)));
    }
    return allObjects(attention_map, mimg.get(), label_img, P, ObjectForm::Attention, fn);
}

} // extern "C"
