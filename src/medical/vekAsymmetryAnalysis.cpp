// Hemisphere asymmetries of aligned brain volumes: voxel-wise maps against the mirror image or a
// template, their means over a set of normal volumes, hemisphere feature images, seeds that put one
// supervoxel in every asymmetric region, and supervoxels made mirror-symmetric.
#include "vekAsymmetryAnalysis.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "medical/detail/brain.hpp"
#include "medical/detail/domes.hpp"
#include "vekAdjacency.h"
#include "vekBoundingBox.h"
#include "vekDialog.h"
#include "vekFImage.h"
#include "vekIGraph.h"
#include "vekImageFile.h"
#include "vekImageMath.h"
#include "vekImageRegions.h"
#include "vekMathMorph.h"
#include "vekSeeds.h"
#include "vekSet.h"
#include "vekThreshold.h"

using namespace vek::detail;
using namespace vek::detail::brain;

namespace {

// |a - b| - bias, at least 0 and at most INT_MAX (the difference of two ints needs 33 bits).
inline int excess(int a, int b, int bias) {
    const long long d = std::llabs(static_cast<long long>(a) - b) - bias;
    return d <= 0 ? 0 : d >= INT_MAX ? INT_MAX : static_cast<int>(d);
}

// out[p] = excess(img[p], other[p or its mirror], bias[p] or 0): one parallel loop for the
// asymmetry and the difference maps.
vekImage *excessMap(const vekImage *img, const vekImage *other, bool mirrored, const vekImage *bias) {
    vekImage *out = newImageLike(img);
    const int n = img->n;
    const int *v = img->val, *w = other->val, *b = bias != nullptr ? bias->val : nullptr;
    int *o = out->val;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const int q = mirrored ? mirrorOf(img, p) : p;
        o[p] = excess(v[p], w[q], b != nullptr ? b[p] : 0);
    }
    return out;
}

vekImage *asymMap(const vekImage *img, const vekImage *bias, const char *fn) {
    requireImage(img, fn);
    if (bias != nullptr) {
        requireImage(bias, fn, "Bias");
        vekVerifyImages(img, bias, fn);
    }
    return excessMap(img, img, true, bias);
}

// ---- Mean maps ----

vekImage *readVolume(const vekFileSet *set, long i) { return vekReadImageByExt("%s", set->files[i]->path); }

// The map of file i: its asymmetry (template null) or its difference from the template.
ImagePtr mapOf(const vekFileSet *set, long i, const vekImage *ref, const vekImage *tmpl, const char *fn) {
    ImagePtr vol(readVolume(set, i));
    requireDomainOf(vol.get(), ref, set->files[i]->path, tmpl != nullptr ? "the template" : "the first image", fn);
    return ImagePtr(tmpl != nullptr ? excessMap(vol.get(), tmpl, false, nullptr)
                                    : excessMap(vol.get(), vol.get(), true, nullptr));
}

// Mean (plus the population deviation) of the maps of the set, in single precision: mean += map / n
// per file, then sd += (map - mean)^2 per file and mean += sqrt(sd / n).
vekImage *meanMap(const vekFileSet *set, const vekImage *tmpl, bool addStdev, const char *fn) {
    requireFileSet(set, fn);
    if (set->n <= 0) vekError("Empty image set", fn);
    ImagePtr first;
    const vekImage *ref = tmpl;
    if (ref == nullptr) {
        first.reset(readVolume(set, 0));
        ref = first.get();
    }
    FImagePtr mean(vekCreateFImage(ref->xsize, ref->ysize, ref->zsize));
    copyVoxelSizes(ref, mean.get());
    const float nf = static_cast<float>(set->n);
    const int n = ref->n;
    float *m = mean->val;
    const int nt = threadsFor(n);
    for (long i = 0; i < set->n; i++) {
        const ImagePtr map = mapOf(set, i, ref, tmpl, fn);
        const int *a = map->val;
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) m[p] += static_cast<float>(a[p]) / nf;
    }
    if (addStdev) {
        FImagePtr sd(vekCreateFImage(ref->xsize, ref->ysize, ref->zsize));
        float *s = sd->val;
        for (long i = 0; i < set->n; i++) {
            const ImagePtr map = mapOf(set, i, ref, tmpl, fn);
            const int *a = map->val;
#pragma omp parallel for num_threads(nt) if (nt > 1)
            for (int p = 0; p < n; p++) {
                const float d = static_cast<float>(a[p]) - m[p];
                s[p] += d * d;
            }
        }
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) m[p] += std::sqrt(s[p] / nf);
    }
    return vekRoundFImage(mean.get());
}

// ---- Hemisphere images ----

// Bands: the volume, its mirror and, when asym is given, the asymmetry times `scale`.
vekMImage *hemispheres(const vekImage *img, const vekImage *asym, float scale) {
    const int nb = asym != nullptr ? 3 : 2;
    vekMImage *out = vekCreateMImage(img->xsize, img->ysize, img->zsize, nb);
    const int n = img->n;
    const int nt = threadsFor(static_cast<long long>(n) * nb);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        float *f = out->val[p];
        f[0] = static_cast<float>(img->val[p]);
        f[1] = static_cast<float>(img->val[mirrorOf(img, p)]);
        if (asym != nullptr) f[2] = static_cast<float>(asym->val[p]) * scale;
    }
    return out;
}

void requireAsymMap(const vekImage *img, const vekImage *asym, const char *fn) {
    requireImage(img, fn);
    requireImage(asym, fn, "Asymmetry map");
    vekVerifyImageDomains(img, asym, fn);
}

// ---- Symmetric labels ----

// Which column of a pair gives the label to both: the partner 2c - x (ISF) or x itself (OISF), the
// other one's label being taken when the preferred one is 0.
enum class Winner { Partner, Column };

// Every pair (x, 2c - x), x < c, of every row gets one label by the rule; the column c and a
// column without a partner keep theirs. Pairs are visited, not voxels, so each pair is written by
// one thread and the result is the same at any thread count.
void symmetrize(vekImage *label, Winner winner) {
    const int xs = label->xsize, c = xs / 2, rows = label->ysize * label->zsize;
    int *v = label->val;
    const int nt = threadsFor(static_cast<long long>(label->n));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int r = 0; r < rows; r++) {
        int *row = v + static_cast<long long>(r) * xs;
        for (int x = std::max(0, 2 * c - xs + 1); x < c; x++) {
            const int xp = 2 * c - x;
            const int first = winner == Winner::Partner ? row[xp] : row[x];
            const int other = winner == Winner::Partner ? row[x] : row[xp];
            row[x] = row[xp] = first != 0 ? first : other;
        }
    }
}

// An image of img's domain with 1 at each seed voxel.
ImagePtr seedImage(const vekImage *img, vekIntArray *seeds) {
    ImagePtr out(newImageLike(img));
    vekIntArrayToImage(seeds, out.get(), 1);
    return out;
}

} // namespace

extern "C" {

vekImage *vekBrainAsymMap(const vekImage *img, const vekImage *bias) { return asymMap(img, bias, "vekBrainAsymMap"); }

vekImage *vekBrainDiffMap(const vekImage *img, const vekImage *template_img, const vekImage *bias) {
    return checkedDifferenceMap(img, template_img, bias, "vekBrainDiffMap");
}

vekImage *vekMeanBrainAsymMap(const vekFileSet *img_set, bool add_stdev_asymmetries) {
    return meanMap(img_set, nullptr, add_stdev_asymmetries, "vekMeanBrainAsymMap");
}

vekImage *vekMeanBrainDiffMap(const vekFileSet *img_set, const vekImage *template_img, bool add_stdev_asymmetries) {
    constexpr const char *fn = "vekMeanBrainDiffMap";
    requireImage(template_img, fn, "Template");
    return meanMap(img_set, template_img, add_stdev_asymmetries, fn);
}

vekIntArray *vekGridSamplingByBrainAsymmetries(const vekImage *asym_map, const vekImage *bin_mask,
                                               int min_samples_on_symmetries, float thres_factor) {
    constexpr const char *fn = "vekGridSamplingByBrainAsymmetries";
    requireImage(asym_map, fn, "Asymmetry map");
    requireImage(bin_mask, fn, "Binary mask");
    vekVerifyImageDomains(asym_map, bin_mask, fn);

    const ImagePtr masked(vekMask(asym_map, bin_mask));
    const DomeReport report{"", "asymmetries", "symmetries", false, -1, fn};
    return seedsOnDomes(asym_map, masked.get(), bin_mask, min_samples_on_symmetries, thres_factor, report, nullptr);
}

vekMImage *vekBuildBrainHemisphereMImage(const vekImage *img) {
    requireImage(img, "vekBuildBrainHemisphereMImage");
    return hemispheres(img, nullptr, 1.0f);
}

vekMImage *vekBuildBrainHemisphereMImageAsym(const vekImage *img, const vekImage *asym_map) {
    requireAsymMap(img, asym_map, "vekBuildBrainHemisphereMImageAsym");
    return hemispheres(img, asym_map, 1.0f);
}

vekMImage *_vekBuildBrainHemisphereMImageOISF(const vekImage *img, const vekImage *asym_map) {
    requireAsymMap(img, asym_map, "_vekBuildBrainHemisphereMImageOISF");
    const int maxv = vekMaximumValue(asym_map);
    // A map without asymmetry has nothing to divide by: its band stays 0.
    return hemispheres(img, asym_map, maxv > 0 ? 1.0f / static_cast<float>(maxv) : 0.0f);
}

vekImage *vekSymmISF(const vekImage *img, const vekImage *bin_mask, float alpha, float beta, float thres_factor,
                     float min_dist_to_border, int n_seeds_on_symmetric_regions, const vekImage *normal_asymmap) {
    constexpr const char *fn = "vekSymmISF";
    requireImage(img, fn);
    requireImage(bin_mask, fn, "Binary mask");
    vekVerifyImageDomains(img, bin_mask, fn);
    const ImagePtr asym(asymMap(img, normal_asymmap, fn));

    IntArrayPtr seeds;
    if (min_dist_to_border > 0.0f) {
        std::puts("- eroding");
        vekSet *reached = nullptr;
        const ImagePtr eroded(vekErodeBin(bin_mask, &reached, min_dist_to_border));
        vekDestroySet(&reached);
        seeds.reset(vekGridSamplingByBrainAsymmetries(asym.get(), eroded.get(), n_seeds_on_symmetric_regions,
                                                      thres_factor));
    } else {
        seeds.reset(vekGridSamplingByBrainAsymmetries(asym.get(), bin_mask, n_seeds_on_symmetric_regions,
                                                      thres_factor));
    }
    const ImagePtr seedImg = seedImage(img, seeds.get());

    const MImagePtr feats(hemispheres(img, nullptr, 1.0f));
    const AdjRelPtr A(vekSpheric(1.0f));
    const IGraphPtr graph(vekExplicitIGraph(feats.get(), bin_mask, nullptr, A.get()));
    vekIGraphISF_Root(graph.get(), seedImg.get(), alpha, beta, 5);
    vekImage *label = vekIGraphLabel(graph.get());
    symmetrize(label, Winner::Partner);
    return label;
}

vekImage *vekSymmOISF(const vekImage *img, const vekImage *bin_mask, int n_supervoxels, float alpha, float beta,
                      float gamma, const vekImage *normal_asymmap, float thres_factor) {
    constexpr const char *fn = "vekSymmOISF";
    (void)n_supervoxels;
    (void)thres_factor;
    requireImage(img, fn);
    requireImage(bin_mask, fn, "Binary mask");
    vekVerifyImageDomains(img, bin_mask, fn);
    const ImagePtr asym(asymMap(img, normal_asymmap, fn));
    const IntArrayPtr seeds(vekGridSamplingByBrainAsymmetries(asym.get(), bin_mask, 50, 2.0f));
    const ImagePtr seedImg = seedImage(img, seeds.get());

    const MImagePtr feats(_vekBuildBrainHemisphereMImageOISF(img, asym.get()));
    const AdjRelPtr A(vekSpheric(1.0f));
    const IGraphPtr graph(vekImplicitIGraph(feats.get(), bin_mask, A.get()));
    const IGraphPtr forest(vekIGraphOISF(graph.get(), seedImg.get(), alpha, beta, gamma, 10));
    vekImage *label = vekIGraphLabel(forest.get());
    symmetrize(label, Winner::Column);
    return label;
}

vekImage *vekExtractBrainSide(const vekImage *img, vekBrainSide side) {
    requireImage(img, "vekExtractBrainSide");
    vekImage *out = vekCopyImage(img);
    const int xs = out->xsize, c = xs / 2, rows = out->ysize * out->zsize;
    const int from = side == VEK_RIGHT_BRAIN_SIDE ? c : 0;
    const int to = side == VEK_RIGHT_BRAIN_SIDE ? xs - 1 : std::min(c, xs - 1);
    const int nt = threadsFor(static_cast<long long>(out->n));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int r = 0; r < rows; r++) {
        const long long row = static_cast<long long>(r) * xs;
        for (int x = from; x <= to; x++) out->val[row + x] = 0;
    }
    return out;
}

} // extern "C"

// The difference and mean-difference maps, shared with the registration-error maps of the anomaly
// screening (same arithmetic, their own reporting names).
namespace vek::detail::brain {

vekImage *differenceMap(const vekImage *img, const vekImage *other, const vekImage *bias) {
    return excessMap(img, other, false, bias);
}

vekImage *checkedDifferenceMap(const vekImage *img, const vekImage *tmpl, const vekImage *bias, const char *fn) {
    requireImage(img, fn);
    requireImage(tmpl, fn, "Template");
    vekVerifyImages(img, tmpl, fn);
    if (bias != nullptr) {
        requireImage(bias, fn, "Bias");
        vekVerifyImages(img, bias, fn);
    }
    return excessMap(img, tmpl, false, bias);
}

vekImage *meanDifferenceMap(const vekFileSet *set, const vekImage *tmpl, bool addStdev, const char *fn) {
    return meanMap(set, tmpl, addStdev, fn);
}

void requireDomainOf(const vekImage *img, const vekImage *ref, const char *path, const char *refName,
                     const char *fn) {
    if (img->xsize != ref->xsize || img->ysize != ref->ysize || img->zsize != ref->zsize) {
        vekError("Image %s has domain %d x %d x %d, unlike %d x %d x %d of %s", fn, path, img->xsize, img->ysize,
                 img->zsize, ref->xsize, ref->ysize, ref->zsize, refName);
    }
}

} // namespace vek::detail::brain
