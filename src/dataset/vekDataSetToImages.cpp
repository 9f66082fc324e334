// Data sets back to images (labels, classes, groups, object maps, weights, cluster colours, pixel
// codes, edge strength), to kernel banks and to matrices of selected samples.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/voxelsamples.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"

using namespace vek::detail;

namespace {

// The geometry of a data set's reference image, of any image kind.
struct Reference {
    int xsize = 0, ysize = 0, zsize = 0;
    float dx = 1.0f, dy = 1.0f, dz = 1.0f;
};

// The reference image of Z, when it is one (false for another kind, the box of a box data set
// included).
bool referenceOf(const vekDataSet *Z, Reference &ref, const char *function) {
    const auto take = [&](const auto *img) {
        ref.xsize = img->xsize, ref.ysize = img->ysize, ref.zsize = img->zsize;
        ref.dx = img->dx, ref.dy = img->dy, ref.dz = img->dz;
    };
    switch (Z->ref_data_type) {
    case VEK_REF_DATA_IMAGE: {
        const auto *img = static_cast<const vekImage *>(Z->ref_data);
        requireImage(img, function, "Reference Data");
        take(img);
        return true;
    }
    case VEK_REF_DATA_FIMAGE: {
        const auto *img = static_cast<const vekFImage *>(Z->ref_data);
        requireFImage(img, function, "Reference Data");
        take(img);
        return true;
    }
    case VEK_REF_DATA_MIMAGE: {
        const auto *img = static_cast<const vekMImage *>(Z->ref_data);
        requireMImage(img, function, "Reference Data");
        take(img);
        return true;
    }
    default:
        return false;
    }
}

// The bit depth of the reference image (a pass over its values).
int depthOf(const vekDataSet *Z) {
    switch (Z->ref_data_type) {
    case VEK_REF_DATA_IMAGE:
        return vekImageDepth(static_cast<const vekImage *>(Z->ref_data));
    case VEK_REF_DATA_FIMAGE:
        return vekFImageDepth(static_cast<const vekFImage *>(Z->ref_data));
    default:
        return vekMImageDepth(static_cast<const vekMImage *>(Z->ref_data));
    }
}

// The texts of the painters' checks, which differ between them.
struct PainterTexts {
    const char *dataset;  // the argument's name: "<dataset> is NULL"
    const char *noRef;    // no reference data
    const char *wrongRef; // reference data of another kind
};

constexpr PainterTexts kLabelTexts{"Dataset", "ReferData is NULL", "Reference Data Type should be an Image"};

Reference requireReference(const vekDataSet *Z, const PainterTexts &texts, const char *function) {
    requireArg(Z, texts.dataset, function);
    requireDataSet(Z, function);
    if (Z->ref_data == nullptr) vekError("%s", function, texts.noRef);
    Reference ref;
    if (!referenceOf(Z, ref, function)) vekError("%s", function, texts.wrongRef);
    return ref;
}

// A new image of zeros about to be painted: its values are fresh pages, faulted in large ones.
vekImage *paintableImage(int xsize, int ysize, int zsize) {
    vekImage *out = vekCreateImage(xsize, ysize, zsize);
    preferHugePages(out->val, sizeof(int) * static_cast<std::size_t>(out->n));
    return out;
}

// An image of zeros of the reference's domain and voxel sizes.
vekImage *blankImage(const Reference &ref) {
    vekImage *out = paintableImage(ref.xsize, ref.ysize, ref.zsize);
    out->dx = ref.dx, out->dy = ref.dy, out->dz = ref.dz;
    return out;
}

// comp, when given, is an image of out's domain.
void checkComponents(const vekImage *comp, const vekImage *out, const char *function) {
    if (comp == nullptr) return;
    requireImage(comp, function, "Component image");
    vekVerifyImageDomains(comp, out, function);
}

// Paints value(s) (an int) of every sample: at its id (ids outside the image skipped; on the
// calling thread, so that a voxel claimed by several samples takes the last one's value), or with
// comp, at every voxel of its component (0 where comp is 0 or below). `paints(s)` says whether a
// sample paints at its id at all. comp's maximum must be nsamples: it is found in the same pass,
// components above nsamples painting nothing meanwhile, and the error comes after it.
template <typename Value, typename Paints>
void paintSamples(const vekDataSet *Z, const vekImage *comp, vekImage *out, Value value, Paints paints,
                  const char *function) {
    int *o = out->val;
    const long n = out->n;
    const vekSample *sample = Z->sample;
    const int ns = Z->nsamples;
    if (comp == nullptr) {
        for (int i = 0; i < ns; i++) {
            const vekSample &s = sample[i];
            if (s.id >= 0 && s.id < n && paints(s)) o[s.id] = value(s);
        }
        return;
    }
    // Component k's value at entry k, 0 for the background: one small table read per voxel.
    Buffer<int> table(allocArray<int>(static_cast<std::size_t>(ns) + 1, function));
    for (int k = 1; k <= ns; k++) table[k] = paints(sample[k - 1]) ? value(sample[k - 1]) : 0;
    const int *c = comp->val, *t = table.get();
    const auto top = static_cast<unsigned>(ns);
    int most = INT_MIN;
    const int nt = threadsFor(n * 2);
#pragma omp parallel for schedule(static) reduction(max : most) num_threads(nt) if (nt > 1)
    for (long v = 0; v < n; v++) {
        const int k = c[v];
        most = std::max(most, k);
        o[v] = static_cast<unsigned>(k) <= top ? t[k] : 0; // negative k: far above top
    }
    if (n == 0 || most != ns)
        vekError("Number of compoments different from number of dataset samples", function);
}

template <typename Value>
void paintSamples(const vekDataSet *Z, const vekImage *comp, vekImage *out, Value value, const char *function) {
    paintSamples(Z, comp, out, value, [](const vekSample &) { return true; }, function);
}

// Selected samples (status shares a bit with the sign-extended 8-bit mask), in order.
struct Selection {
    Buffer<int> index;
    int n = 0;
};

Selection selectByStatus(const vekDataSet *Z, char status, const char *function) {
    const unsigned mask = static_cast<unsigned>(static_cast<int>(static_cast<signed char>(status)));
    Selection sel;
    sel.index.reset(allocUninitializedArray<int>(static_cast<std::size_t>(Z->nsamples), function));
    for (int i = 0; i < Z->nsamples; i++) {
        if ((Z->sample[i].status & mask) != 0) sel.index[sel.n++] = i;
    }
    return sel;
}

// An image of img's domain (voxel size 1, made by create) whose voxel i holds value(sample i): Z
// has one sample per voxel of img.
template <typename Create, typename Value>
auto paintPixels(const vekDataSet *Z, const vekImage *img, Create create, Value value, const char *function) {
    requireImage(img, function);
    requireDataSet(Z, function);
    if (static_cast<long>(Z->nsamples) != img->n)
        vekError("incompatible dimensions ", "vekEdgesDataSetToImage");
    auto *out = create(img->xsize, img->ysize, img->zsize);
    auto *o = out->val;
    const long n = img->n;
    preferHugePages(o, sizeof(*o) * static_cast<std::size_t>(n));
    const int nt = threadsFor(n * 2);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) o[i] = value(Z->sample[i]);
    return out;
}

} // namespace

extern "C" {

vekImage *vekDataSetToLabelImage(const vekDataSet *Z, const vekImage *comp, bool decrement_labels,
                                 vekFeatureLabel label_type) {
    constexpr const char *fn = "vekDataSetToLabelImage";
    const Reference ref = requireReference(Z, kLabelTexts, fn);
    if (label_type == VEK_CLASS || label_type == VEK_LABEL) {
        if (Z->nclasses == 0) vekError("DataSet has no labeled samples", fn);
    } else if (label_type == VEK_GROUP) {
        if (Z->ngroups == 0) vekError("DataSet has no grouped samples", fn);
    } else {
        vekError("Label type must be VEK_LABEL, VEK_CLASS or VEK_GROUP", fn);
    }
    ImagePtr out(blankImage(ref));
    checkComponents(comp, out.get(), fn);
    const int dec = decrement_labels ? 1 : 0;
    switch (label_type) {
    case VEK_CLASS:
        paintSamples(Z, comp, out.get(), [dec](const vekSample &s) { return s.truelabel - dec; }, fn);
        break;
    case VEK_LABEL:
        paintSamples(Z, comp, out.get(), [dec](const vekSample &s) { return s.label - dec; }, fn);
        break;
    default:
        paintSamples(Z, comp, out.get(), [dec](const vekSample &s) { return s.group - dec; }, fn);
    }
    return out.release();
}

vekImage *vekDataSetClusterInformationToLabelImage(const vekDataSet *Z, const vekImage *comp,
                                                   bool decrement_groups) {
    constexpr const char *fn = "vekDataSetClusterInformationToLabelImage";
    const Reference ref = requireReference(Z, kLabelTexts, fn);
    ImagePtr out(blankImage(ref));
    checkComponents(comp, out.get(), fn);
    const int dec = decrement_groups ? 1 : 0;
    paintSamples(Z, comp, out.get(), [dec](const vekSample &s) { return s.group - dec; }, fn);
    return out.release();
}

vekImage *vekDataSetObjectMap(const vekDataSet *Z, const vekImage *comp, int max_val, int label) {
    constexpr const char *fn = "vekDataSetObjectMap";
    const Reference ref = requireReference(
        Z,
        {"DataSet", "Reference Data is NULL", "Reference Data Type should be an Image (or FImage or MImage)"},
        fn);
    float lo = 0.0f, hi = 0.0f;
    vekGetMinMaxWeightInDataSet(Z, &lo, &hi);
    ImagePtr out(blankImage(ref));
    checkComponents(comp, out.get(), fn);
    // Equal weights paint nothing (zeros), which still checks comp.
    const bool flat = vekAlmostZero(static_cast<double>(hi) - lo);
    const float range = hi - lo, top = static_cast<float>(max_val);
    const auto value = [=](const vekSample &s) { return flat ? 0 : truncToInt((s.weight - lo) / range * top); };
    if (label == -1) {
        paintSamples(Z, comp, out.get(), value, [](const vekSample &s) { return s.label != 1; }, fn);
    } else {
        paintSamples(Z, comp, out.get(), value, [label](const vekSample &s) { return s.label == label; }, fn);
    }
    return out.release();
}

vekImage *vekDataSetWeight(const vekDataSet *Z) {
    constexpr const char *fn = "vekDataSetWeight";
    requireDataSet(Z, fn);
    if (Z->ref_data == nullptr) vekError("It requires an associated image", fn);
    Reference ref;
    if (!referenceOf(Z, ref, fn)) vekError("Reference data must be an image", fn);
    ImagePtr out(paintableImage(ref.xsize, ref.ysize, ref.zsize));
    paintSamples(Z, nullptr, out.get(), [](const vekSample &s) { return roundHalfAwayToInt(s.weight); }, fn);
    return out.release();
}

vekImage *vekDataSetClustersToQuantizedImage(const vekDataSet *Z, bool decrement_groups) {
    constexpr const char *fn = "vekDataSetClustersToQuantizedImage";
    const Reference ref = requireReference(Z, kLabelTexts, fn);
    requireFeatures(Z, fn);
    const int dec = decrement_groups ? 1 : 0;
    const int ngroups = std::max(Z->ngroups, 0);
    for (int i = 0; i < Z->nsamples; i++) {
        const long g = static_cast<long>(Z->sample[i].group) - dec;
        if (g < 0 || g >= ngroups)
            vekError("Sample %d is in group %ld, outside 0..%d", fn, i, g, ngroups - 1);
    }
    const int nf = std::min(Z->nfeats, 3);
    // Sums per group in double over fixed chunks of samples, merged in chunk order: the totals do
    // not depend on the number of threads (and are exact for integer features).
    const int n = Z->nsamples;
    constexpr long kChunk = 1 << 15;
    constexpr long kMostCells = 1 << 22;
    long chunks = std::clamp((static_cast<long>(n) + kChunk - 1) / kChunk, 1L, 64L);
    chunks = std::max(1L, std::min(chunks, kMostCells / std::max(1, 4 * ngroups)));
    const std::size_t cells = static_cast<std::size_t>(ngroups) * 4; // 3 sums and a count per group
    Buffer<double> partial(allocArray<double>(static_cast<std::size_t>(chunks) * cells, fn));
    const long per = (static_cast<long>(n) + chunks - 1) / chunks;
    const int nt = threadsFor(static_cast<long long>(n) * 4);
#pragma omp parallel for schedule(static) num_threads(std::min<long>(nt, chunks)) if (nt > 1 && chunks > 1)
    for (long c = 0; c < chunks; c++) {
        double *sum = partial.get() + static_cast<std::size_t>(c) * cells;
        const long end = std::min(static_cast<long>(n), (c + 1) * per);
        for (long i = c * per; i < end; i++) {
            const vekSample &s = Z->sample[i];
            double *g = sum + static_cast<std::size_t>(s.group - dec) * 4;
            for (int f = 0; f < nf; f++) g[f] += s.feat[f];
            g[3] += 1.0;
        }
    }
    double *total = partial.get();
    for (long c = 1; c < chunks; c++) {
        const double *sum = partial.get() + static_cast<std::size_t>(c) * cells;
        for (std::size_t j = 0; j < cells; j++) total[j] += sum[j];
    }
    ImagePtr out(vekCreateColorImage(ref.xsize, ref.ysize, ref.zsize, depthOf(Z)));
    out->dx = ref.dx, out->dy = ref.dy, out->dz = ref.dz;
    const long nv = out->n;
    for (int i = 0; i < n; i++) {
        const vekSample &s = Z->sample[i];
        if (s.id < 0 || s.id >= nv) continue;
        const double *g = total + static_cast<std::size_t>(s.group - dec) * 4;
        out->val[s.id] = nf > 0 ? truncToInt(g[0] / g[3]) : 0;
        if (nf == 3) {
            out->Cb[s.id] = static_cast<unsigned short>(truncToInt(g[1] / g[3]));
            out->Cr[s.id] = static_cast<unsigned short>(truncToInt(g[2] / g[3]));
        }
    }
    return out.release();
}

vekImage *vekPixelDataSetToImage(const vekDataSet *Z, const vekImage *img) {
    const auto code = [](const vekSample &s) {
        if (s.label == 2) return s.truelabel == 2 ? 255 : (s.truelabel == 1 ? 170 : 0);
        return s.label == 1 && s.truelabel == 2 ? 85 : 0;
    };
    return paintPixels(Z, img, vekCreateImage, code, "vekPixelDataSetToImage");
}

vekFImage *vekPixelDataSetToFImage(const vekDataSet *Z, const vekImage *img) {
    const auto sign = [](const vekSample &s) { return s.label == 2 ? s.weight : -s.weight; };
    return paintPixels(Z, img, vekCreateFImage, sign, "vekPixelDataSetToFImage");
}

vekFImage *vekEdgesDataSetToFImage(const vekDataSet *Z, const vekMImage *mimg, const vekAdjRel *A) {
    constexpr const char *fn = "vekEdgesDataSetToFImage";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    requireDataSet(Z, fn);
    const long n = static_cast<long>(mimg->n);
    std::fprintf(stderr, "(%ld x %d):\n", n, Z->nsamples);
    const int k = std::max(A->n - 1, 0);
    if (static_cast<long long>(k) * n != Z->nsamples)
        vekError("incompatible dimensions ", "vekEdgesDataSetToImage");
    FImagePtr out(vekCreateFImage(mimg->xsize, mimg->ysize, mimg->zsize));
    float *o = out->val;
    const vekSample *sample = Z->sample;
    // In sample order on the calling thread: a voxel's total gathers the weights of its own
    // samples and of its neighbours' in that order.
    const Neighborhood nb = neighborhoodOf(A, mimg, fn);
    nb.forEachVoxel(false, [&](int p, const auto &around) {
        around.forEach([&](int q, int i) {
            const vekSample &s = sample[static_cast<long>(p) * k + i - 1];
            if (s.label == 2 && s.weight > 0.0f) {
                o[p] += s.weight;
                o[q] += s.weight;
            }
        });
    });
    return out.release();
}

vekMMKernel *vekDataSetToMMKernel(const vekDataSet *Z) {
    constexpr const char *fn = "vekDataSetToMMKernel";
    requireDataSet(Z, fn);
    if (Z->ref_data == nullptr || Z->ref_data_type != VEK_REF_DATA_MMKERNEL)
        vekError("It requires a MMKernel dataset", fn);
    const auto *K = static_cast<const vekMMKernel *>(Z->ref_data);
    requireMMKernel(K, fn, "Reference Data");
    if (K->A == nullptr || K->nkernels != Z->nsamples ||
        static_cast<long long>(K->A->n) * K->nbands != static_cast<long long>(Z->nfeats))
        vekError("It requires a MMKernel dataset", fn);
    requireFeatures(Z, fn);
    vekMMKernel *out = vekCreateMMKernel(K->A, K->nbands, K->nkernels);
    const int n = K->A->n;
    for (int k = 0; k < K->nkernels; k++) {
        const float *f = Z->sample[k].feat;
        for (int b = 0; b < K->nbands; b++) {
            if (n > 0)
                std::memcpy(out->weight[k][b].val, f + static_cast<long>(b) * n,
                            sizeof(float) * static_cast<std::size_t>(n));
        }
    }
    return out;
}

vekMatrix *vekDataSetToFeatureMatrixHomogCoord(const vekDataSet *Z, char status) {
    constexpr const char *fn = "vekDataSetToFeatureMatrixHomogCoord";
    requireDataSet(Z, fn);
    requireFeatures(Z, fn);
    if (Z->nfeats >= INT_MAX) vekError("Cannot allocate memory space", fn);
    const Selection sel = selectByStatus(Z, status, fn);
    const int nf = Z->nfeats;
    vekMatrix *M = vekCreateMatrix(nf + 1, sel.n);
    for (int r = 0; r < sel.n; r++) {
        float *row = M->val + M->tbrow[r];
        if (nf > 0)
            std::memcpy(row, Z->sample[sel.index[r]].feat, sizeof(float) * static_cast<std::size_t>(nf));
        row[nf] = 1.0f;
    }
    return M;
}

vekMatrix *vekDataSetToLabelsMatrix(const vekDataSet *Z, char status) {
    constexpr const char *fn = "vekDataSetToLabelsMatrix";
    requireDataSet(Z, fn);
    const Selection sel = selectByStatus(Z, status, fn);
    const int nc = std::max(Z->nclasses, 0);
    vekMatrix *M = vekCreateMatrix(nc, sel.n);
    for (int r = 0; r < sel.n; r++) {
        const int t = Z->sample[sel.index[r]].truelabel;
        if (t >= 1 && t <= nc) M->val[M->tbrow[r] + t - 1] = 1.0f;
    }
    return M;
}

} // extern "C"
