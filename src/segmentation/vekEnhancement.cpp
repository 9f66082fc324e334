// Image preparation for delineation: the gradient vector field, the blend of two gradients, the
// object and edge enhancement learnt from markers by a supervised OPF, the binarisation by OPF,
// the chroma enhancement, the iterative adaptive thresholds and the two voxel distances.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <omp.h>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/selection.hpp"
#include "forest/detail/regions.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekClassification.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekImageGradient.h"
#include "vekImageMath.h"
#include "vekMImage.h"
#include "vekRadiometric.h"
#include "vekSegmentation.h"
#include "vekSort.h"

namespace vek::detail::seg {
namespace {

using forest::AdjRelPtr;
using forest::ImagePtr;
using forest::LabeledSetPtr;

using CplGraphPtr = Owned<vekCplGraph, vekDestroyCplGraph>;

// ---- Gradient vector field ----

// The signed, distance-weighted sums of the differences of one plane around a voxel.
struct FieldSum {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

// A voxel on the border path: its neighbours inside the image, one by one.
template <typename Plane>
FieldSum fieldAt(const AroundVoxel<true> &around, const Neighborhood &nb, const float *w, const Plane *v, int p) {
    FieldSum s;
    const float vp = static_cast<float>(v[p]);
    around.forEach([&](int q, int i) {
        const vekVoxel d = nb.displacement(i);
        const float f = (static_cast<float>(v[q]) - vp) * w[i];
        s.x += static_cast<float>(d.x) * f;
        s.y += static_cast<float>(d.y) * f;
        s.z += static_cast<float>(d.z) * f;
    });
    return s;
}

// The interior span of a row (count voxels from `first`), displacement by displacement over
// contiguous voxels: each voxel adds its terms in the border path's order, and a term of a zero
// coordinate (which adds nothing) is left out.
template <typename Plane>
void fieldOfSpan(const Neighborhood &nb, const float *w, const Plane *v, int first, int count, float *sx, float *sy,
                 float *sz) {
    std::fill(sx, sx + count, 0.0f);
    std::fill(sy, sy + count, 0.0f);
    std::fill(sz, sz + count, 0.0f);
    for (int j = 0; j < nb.size(); j++) {
        const int off = nb.offset(j), i = nb.index(j);
        const vekVoxel d = nb.displacement(i);
        const float wi = w[i];
        const Plane *a = v + first, *b = v + first + off;
        const auto add = [&](float *acc, int c) {
            if (c == 0) return;
            const float fc = static_cast<float>(c);
            for (int k = 0; k < count; k++) acc[k] += fc * ((static_cast<float>(b[k]) - static_cast<float>(a[k])) * wi);
        };
        add(sx, d.x);
        add(sy, d.y);
        add(sz, d.z);
    }
}

// ---- Object enhancement ----

// The largest band value of a multiband image (0 for an empty one).
float largestBand(const vekMImage *mimg) {
    const std::size_t total = static_cast<std::size_t>(mimg->n) * mimg->m;
    const float *v = mimg->data != nullptr ? mimg->data->val : nullptr;
    if (v == nullptr || total == 0) return 0.0f;
    return *std::max_element(v, v + total);
}

// Marks the training samples of the seed data set: all of them up to 500, else the stratified draw
// of 500/N of each class. The draw is made over the true labels present, renumbered 1, 2, ... in
// increasing order (seeds of labels 0 and 2 leave class 2 empty, and negative labels fall outside
// the classes, both of which the draw refuses); the true labels are restored afterwards.
void chooseTrainingSeeds(vekDataSet *Z, const char *function) {
    const int N = Z->nsamples;
    if (N <= 500) {
        vekSetStatus(Z, VEK_TRAIN);
        return;
    }
    const auto count = static_cast<std::size_t>(N);
    std::vector<int> truelabel(count), present(count);
    for (int s = 0; s < N; s++) truelabel[static_cast<std::size_t>(s)] = Z->sample[s].truelabel;
    present = truelabel;
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (int s = 0; s < N; s++) {
        const auto at = std::lower_bound(present.begin(), present.end(), Z->sample[s].truelabel);
        Z->sample[s].truelabel = static_cast<int>(at - present.begin()) + 1;
    }
    const int C = Z->nclasses;
    Z->nclasses = static_cast<int>(present.size());
    selectSupTrainSamples(Z, 500.0f / static_cast<float>(N), function);
    for (int s = 0; s < N; s++) Z->sample[s].truelabel = truelabel[static_cast<std::size_t>(s)];
    Z->nclasses = C;
}

// A supervised OPF trained on the labelled voxels of mimg (labels 0 and 1 become the classes 1 and
// 2), applied to every voxel: the data set of all voxels with their labels and certainties.
DataSetPtr classifyVoxels(const vekMImage *mimg, const vekLabeledSet *training) {
    const DataSetPtr Ztrain(vekMImageSeedsToDataSet(mimg, training));
    vekSetStatus(Ztrain.get(), VEK_TRAIN);
    const CplGraphPtr graph(vekCreateCplGraph(Ztrain.get()));
    vekSupTrain(graph.get());
    DataSetPtr Z(vekMImageToDataSet(mimg, nullptr, 0.0f));
    vekClassifyWithCertaintyValues(graph.get(), Z.get());
    return Z;
}

vekImage *enhanceObject(const vekMImage *mimg, const vekLabeledSet *seed, int obj) {
    // Warnings name the grey-image entry, the one users call.
    constexpr const char *reported = "vekEnhanceObject";
    const DataSetPtr Zseeds(vekMImageSeedsToDataSet(mimg, seed));
    if (Zseeds->nsamples > 0) chooseTrainingSeeds(Zseeds.get(), reported);
    // The training seeds by class, in data-set order: true label 1 is the background, every larger
    // one the object.
    std::vector<int> object, background;
    for (int s = 0; s < Zseeds->nsamples; s++) {
        const vekSample &sample = Zseeds->sample[s];
        if ((sample.status & VEK_TRAIN) == 0) continue;
        if (sample.truelabel > 1) object.push_back(sample.id);
        if (sample.truelabel == 1) background.push_back(sample.id);
    }
    if (object.empty()) {
        vekWarning("Markers make no clusters for object %d", reported, obj);
        return nullptr;
    }
    if (background.empty()) {
        vekWarning("Markers make no clusters for background", reported);
        return nullptr;
    }
    // The training set lists the background first, then the object, each in data-set order: it is
    // built from its tail, each seed inserted at the head.
    LabeledSetPtr training;
    for (auto p = object.rbegin(); p != object.rend(); ++p) forest::insertSeed(training, *p, 1);
    for (auto p = background.rbegin(); p != background.rend(); ++p) forest::insertSeed(training, *p, 0);
    const DataSetPtr Z = classifyVoxels(mimg, training.get());
    // The certainty is rescaled to the bit depth of the image's values; a depth above the int range
    // is held to it.
    const float top = std::max(0.0f, largestBand(mimg));
    const long depth = vekNormalizationValue(top >= 4294967295.0f ? 4294967295L : static_cast<long>(top));
    const int maxval = static_cast<int>(std::min<long>(depth, INT_MAX));
    return vekDataSetObjectMap(Z.get(), nullptr, maxval, obj + 1);
}

// The largest seed label, or 0 for no seeds.
int largestLabel(const vekLabeledSet *seed) {
    int best = 0;
    bool any = false;
    for (const vekLabeledSet *s = seed; s != nullptr; s = s->next) {
        best = any ? std::max(best, s->label) : s->label;
        any = true;
    }
    return best;
}

// The edge enhancement shared by the grey and multiband forms: basins blended with the basins of
// the object map, voxel by voxel, in the precision of Real.
template <typename Real, typename Src>
vekImage *enhanceEdges(const Src *src, vekImage *basinsRaw, const vekAdjRel *A, const vekLabeledSet *seed, Real alpha,
                       vekImage *(*objectMap)(const Src *, const vekLabeledSet *, int)) {
    ImagePtr basins(basinsRaw);
    if (seed == nullptr || largestLabel(seed) <= 0) return basins.release();
    // The object class of the classifier is its class 2, asked for as object 1.
    const ImagePtr object(objectMap(src, seed, 1));
    if (!object) return basins.release();
    const ImagePtr edges(vekImageBasins(object.get(), A));
    ImagePtr out(vekCreateImage(basins->xsize, basins->ysize, basins->zsize));
    copyVoxelSizes(src, out.get());
    const int *b = basins->val, *e = edges->val;
    int *o = out->val;
    const int n = out->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        o[p] = static_cast<int>(static_cast<Real>(b[p]) * (Real(1) - alpha) + static_cast<Real>(e[p]) * alpha);
    }
    return out.release();
}

void checkCombinationFactor(float alpha, const char *function) {
    if (!(alpha >= 0.0f && alpha <= 1.0f)) vekError("Combination factor must be in [0,1]", function);
}

// ---- Adaptive thresholds ----

template <bool kAbove>
vekImage *adaptiveThreshold(const vekImage *img, const vekImage *mask, const vekAdjRel *A, float perc, int niters,
                            int value, const char *function) {
    requireImage(img, function);
    requireImageOrNull(mask, function);
    if (mask != nullptr) requireSameDomain(img, mask, function);
    requireAdjRel(A, function);
    const Neighborhood nb = neighborhoodOf(A, img, function);
    ImagePtr out(vekCreateImage(img->xsize, img->ysize, img->zsize));
    const int n = img->n;
    Buffer<int> mark(allocArray<int>(static_cast<std::size_t>(n), function));
    const int *v = img->val, *m = mask != nullptr ? mask->val : nullptr;
    int *o = out->val;
    const auto blank = [&](int q) { return o[q] == 0 && (m == nullptr || m[q] != 0); };
    for (int it = 0; it < niters; it++) {
        // Jacobi: the marks of this pass read only the result of the previous one.
        nb.forEachVoxel(true, [&](int p, const auto &around) {
            mark[p] = 0;
            if (!blank(p)) return;
            float sum = 0.0f;
            int count = 0;
            around.forEach([&](int q) {
                if (!blank(q)) return;
                sum += static_cast<float>(v[q]);
                count++;
            });
            const float mean = count > 0 ? sum / static_cast<float>(count) : 0.0f;
            const float vp = static_cast<float>(v[p]), bar = mean * perc;
            if (kAbove ? vp > bar : vp < bar) mark[p] = value;
        });
        const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) o[p] = std::max(o[p], mark[p]);
    }
    return out.release();
}

void checkVoxel(const vekImage *img, int p, const char *function) {
    if (p < 0 || p >= img->n) vekError("Invalid voxel %d: outside [0, %d)", function, p, img->n);
}

} // namespace
} // namespace vek::detail::seg

using namespace vek::detail;
using namespace vek::detail::seg;

extern "C" {

vekFImage **vekGradientVectorField(const vekImage *img, const vekImage *mask) {
    constexpr const char *fn = "vekGradientVectorField";
    requireImage(img, fn);
    requireImageOrNull(mask, fn, "Mask");
    if (mask != nullptr) requireSameDomain(img, mask, fn);
    const AdjRelPtr A(img->zsize == 1 ? vekCircular(std::sqrt(2.0f)) : vekSpheric(std::sqrt(3.0f)));
    int mx = 0, my = 0, mz = 0;
    vekMaxAdjShifts(A.get(), &mx, &my, &mz);
    // In floating point: the integer quotient would make K 0 for the 8-neighbourhood.
    const float K = 2.0f * static_cast<float>(mx * mx + my * my + mz * mz) / 9.0f;
    std::vector<float> w(static_cast<std::size_t>(A->n), 0.0f);
    for (int i = 1; i < A->n; i++) {
        const float len = std::sqrt(static_cast<float>(A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]));
        w[static_cast<std::size_t>(i)] = std::exp(-len / K) / len;
    }
    const Neighborhood nb = neighborhoodOf(A.get(), img, fn);
    FImagePtr gx(vekCreateFImage(img->xsize, img->ysize, img->zsize)), gy(vekCreateFImage(img->xsize, img->ysize, img->zsize)),
        gz(vekCreateFImage(img->xsize, img->ysize, img->zsize));
    const bool colour = img->Cb != nullptr && img->Cr != nullptr;
    const int *m = mask != nullptr ? mask->val : nullptr;
    float *ox = gx->val, *oy = gy->val, *oz = gz->val;
    // Three rows of scratch per thread the row loop may start, for the chroma sums.
    const auto xs = static_cast<std::size_t>(img->xsize);
    Buffer<float> scratch(allocArray<float>(colour ? 3 * xs * static_cast<std::size_t>(omp_get_max_threads()) : 1, fn));
    nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
        const auto atBorder = [&](int x) {
            const int p = base + x;
            const AroundVoxel<true> around = nb.atBorder(p, x, y, z);
            FieldSum s = fieldAt(around, nb, w.data(), img->val, p);
            if (colour) {
                // Each component keeps the largest signed sum among the three planes.
                for (const FieldSum &c : {fieldAt(around, nb, w.data(), img->Cb, p), fieldAt(around, nb, w.data(), img->Cr, p)}) {
                    s.x = std::max(s.x, c.x);
                    s.y = std::max(s.y, c.y);
                    s.z = std::max(s.z, c.z);
                }
            }
            ox[p] = s.x;
            oy[p] = s.y;
            oz[p] = s.z;
        };
        for (int x = 0; x < x0; x++) atBorder(x);
        if (x1 > x0) {
            const int first = base + x0, count = x1 - x0;
            fieldOfSpan(nb, w.data(), img->val, first, count, ox + first, oy + first, oz + first);
            if (colour) {
                float *sx = scratch.get() + 3 * xs * static_cast<std::size_t>(omp_get_thread_num()), *sy = sx + xs,
                      *sz = sy + xs;
                for (const unsigned short *plane : {img->Cb, img->Cr}) {
                    fieldOfSpan(nb, w.data(), plane, first, count, sx, sy, sz);
                    for (int k = 0; k < count; k++) {
                        ox[first + k] = std::max(ox[first + k], sx[k]);
                        oy[first + k] = std::max(oy[first + k], sy[k]);
                        oz[first + k] = std::max(oz[first + k], sz[k]);
                    }
                }
            }
        }
        for (int x = std::max(x0, x1); x < static_cast<int>(xs); x++) atBorder(x);
        // Voxels outside the mask are computed with the row and cleared.
        if (m != nullptr) {
            for (int x = 0; x < static_cast<int>(xs); x++) {
                if (m[base + x] == 0) ox[base + x] = oy[base + x] = oz[base + x] = 0.0f;
            }
        }
    });
    vekFImage **field = allocArray<vekFImage *>(3, fn);
    copyVoxelSizes(img, gx.get());
    copyVoxelSizes(img, gy.get());
    copyVoxelSizes(img, gz.get());
    field[0] = gx.release();
    field[1] = gy.release();
    field[2] = gz.release();
    return field;
}

vekImage *vekCombineGradImages(const vekImage *grad1, const vekImage *grad2, int maxval, float alpha) {
    constexpr const char *fn = "vekCombineGradImages";
    requireFiniteArg(alpha, "Alpha", fn);
    requireImage(grad1, fn, "First gradient");
    requireImage(grad2, fn, "Second gradient");
    requireSameDomain(grad1, grad2, fn);
    if (std::fabs(alpha) < 1e-7f) return vekCopyImage(grad2);
    if (std::fabs(alpha - 1.0f) < 1e-7f) return vekCopyImage(grad1);
    const ImagePtr g1(vekNormalize(grad1, 0.0, maxval)), g2(vekNormalize(grad2, 0.0, maxval));
    return vekImageLinearCombination(g1.get(), g2.get(), alpha);
}

vekImage *vekMEnhanceObject(const vekMImage *mimg, const vekLabeledSet *seed, int obj) {
    constexpr const char *fn = "vekMEnhanceObject";
    requireMImage(mimg, fn);
    checkElements(seed, static_cast<int>(std::min<unsigned long>(mimg->n, INT_MAX)), fn);
    requireFiniteBands(mimg, fn);
    return enhanceObject(mimg, seed, obj);
}

vekImage *vekEnhanceObject(const vekImage *img, const vekLabeledSet *seed, int obj) {
    constexpr const char *fn = "vekEnhanceObject";
    requireImage(img, fn);
    checkElements(seed, img->n, fn);
    const MImagePtr mimg(vekImageToMImage(img, GRAY_CSPACE));
    return enhanceObject(mimg.get(), seed, obj);
}

vekImage *vekMEnhanceEdges(const vekMImage *mimg, const vekAdjRel *A, const vekLabeledSet *seed, float alpha) {
    constexpr const char *fn = "vekMEnhanceEdges";
    checkCombinationFactor(alpha, fn);
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    checkElements(seed, static_cast<int>(std::min<unsigned long>(mimg->n, INT_MAX)), fn);
    requireFiniteBands(mimg, fn);
    // The object map of the image and seeds checked here.
    return enhanceEdges<float>(mimg, vekMImageBasins(mimg, A), A, seed, alpha, enhanceObject);
}

vekImage *vekEnhanceEdges(const vekImage *img, const vekAdjRel *A, const vekLabeledSet *seed, float alpha) {
    constexpr const char *fn = "vekEnhanceEdges";
    checkCombinationFactor(alpha, fn);
    requireImage(img, fn);
    requireAdjRelOrNull(A, fn);
    checkElements(seed, img->n, fn);
    return enhanceEdges<double>(img, vekImageBasins(img, A), A, seed, static_cast<double>(alpha), vekEnhanceObject);
}

vekImage *vekBinarizeByOPF(const vekImage *img, const vekImage *ref, int T, float perc) {
    constexpr const char *fn = "vekBinarizeByOPF";
    requireImage(img, fn);
    requireImage(ref, fn, "Reference image");
    requireSameDomain(img, ref, fn);
    const int n = ref->n;
    const float share = static_cast<float>(n) * perc;
    const int count = share >= static_cast<float>(n) ? n : share > 0.0f ? static_cast<int>(share) : 0;
    if (count < 1) vekError("Percentage is too low for this image: no voxel to train on", fn);
    // The voxels by increasing ref value (ties in voxel order) and pos, the number of values not
    // above T when it is neither 0 nor n, else 1.
    Buffer<int> value(allocArray<int>(static_cast<std::size_t>(n), fn)), order(allocArray<int>(static_cast<std::size_t>(n), fn));
    int below = 0;
    for (int p = 0; p < n; p++) {
        value[p] = ref->val[p];
        order[p] = p;
        below += ref->val[p] <= T;
    }
    vekBucketSort(value.get(), order.get(), n, VEK_INCREASING);
    const int pos = below > 0 && below < n ? below : 1;

    const DataSetPtr Z(vekImageToDataSet(img));
    if (Z->nfeats == 3) {
        Z->alpha[0] = 0.2f;
        Z->alpha[1] = 1.0f;
        Z->alpha[2] = 1.0f;
    }
    Z->nclasses = 2;
    for (int p = 0; p < n; p++) Z->sample[p].truelabel = ref->val[p] <= T ? 1 : 2;
    // Up to half the training count from the highest values not above T, then the lowest values
    // above T: the classes are learnt on both sides of the threshold, where their border must lie.
    // (Training on the lowest values instead would put the border midway between them and T.)
    int taken = 0;
    const auto train = [&](int i) {
        Z->sample[order[i]].status = VEK_TRAIN;
        taken++;
    };
    const int k = std::min(count / 2, pos);
    for (int i = pos - k; i < pos; i++) train(i);
    for (int i = pos; i < n && taken < count; i++) train(i);
    Z->ntrainsamples = taken;

    bool classes[3] = {false, false, false};
    for (int p = 0; p < n; p++) {
        if (Z->sample[p].status == VEK_TRAIN) classes[Z->sample[p].truelabel] = true;
    }
    ImagePtr out(vekCreateImage(ref->xsize, ref->ysize, ref->zsize));
    copyVoxelSizes(img, out.get());
    int *o = out->val;
    if (classes[1] != classes[2]) {
        // One class to learn from: there is no border between classes to find, every voxel is in it.
        std::fill(o, o + n, classes[1] ? 255 : 0);
        return out.release();
    }
    const DataSetPtr Ztrain(vekExtractSamples(Z.get(), VEK_TRAIN));
    vekSetStatus(Ztrain.get(), VEK_TRAIN);
    const CplGraphPtr graph(vekCreateCplGraph(Ztrain.get()));
    vekSupTrain(graph.get());
    vekClassify(graph.get(), Z.get());
    // The trained voxels are not classified: they keep the class they were taught.
    for (int p = 0; p < n; p++) {
        const vekSample &s = Z->sample[p];
        const int label = (s.status & VEK_TRAIN) != 0 ? s.truelabel : s.label;
        o[p] = label == 1 ? 255 : 0;
    }
    return out.release();
}

vekImage *vekEnhanceWhenCrIsGreaterThanCb(const vekImage *img) {
    constexpr const char *fn = "vekEnhanceWhenCrIsGreaterThanCb";
    requireImage(img, fn);
    if (img->Cb == nullptr || img->Cr == nullptr) vekError("Image must be colored", fn);
    ImagePtr out(newImageLike(img));
    const unsigned short *cb = img->Cb, *cr = img->Cr;
    int *o = out->val;
    const int n = img->n;
    bool any = false;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1) reduction(|| : any)
    for (int p = 0; p < n; p++) {
        const int r = cr[p], b = cb[p];
        o[p] = r > b ? (r - b) * 255 / (r + b) : 0;
        any = any || o[p] != 0;
    }
    if (!any) {
        vekWarning("No differences between color channels", fn);
        return vekCopyImage(img);
    }
    return out.release();
}

vekImage *vekAboveAdaptiveThreshold(const vekImage *img, const vekImage *mask, const vekAdjRel *A, float perc,
                                    int niters, int value) {
    return adaptiveThreshold<true>(img, mask, A, perc, niters, value, "vekAboveAdaptiveThreshold");
}

vekImage *vekBelowAdaptiveThreshold(const vekImage *img, const vekImage *mask, const vekAdjRel *A, float perc,
                                    int niters, int value) {
    return adaptiveThreshold<false>(img, mask, A, perc, niters, value, "vekBelowAdaptiveThreshold");
}

float vekDistColorVoxelsColorImage(const vekImage *img, int p, int q) {
    constexpr const char *fn = "vekDistColorVoxelsColorImage";
    requireImage(img, fn);
    if (img->Cb == nullptr || img->Cr == nullptr) vekError("Image must be colored", fn);
    checkVoxel(img, p, fn);
    checkVoxel(img, q, fn);
    const double dY = static_cast<double>(img->val[q]) - img->val[p];
    const double dCb = static_cast<double>(img->Cb[q]) - img->Cb[p];
    const double dCr = static_cast<double>(img->Cr[q]) - img->Cr[p];
    return std::sqrt(static_cast<float>(0.2 * dY * dY + dCb * dCb + dCr * dCr));
}

float vekDistColorVoxelsGreyImage(const vekImage *img, int p, int q) {
    constexpr const char *fn = "vekDistColorVoxelsGreyImage";
    requireImage(img, fn);
    checkVoxel(img, p, fn);
    checkVoxel(img, q, fn);
    return static_cast<float>(std::fabs(static_cast<double>(img->val[q]) - img->val[p]));
}

} // extern "C"
