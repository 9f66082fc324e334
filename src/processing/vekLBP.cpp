// Local binary patterns: the plain code over any relation, LBP on three orthogonal planes of a
// volume (LBP-TOP), volume LBP (VLBP), and their image-wide and per-label histograms.
//
// The planes of LBP-TOP are coded straight from the volume: the disk of a slice becomes a planar
// relation of the volume (the slice's axes mapped to the volume's), whose out-of-domain neighbours
// are exactly those that leave the slice. The codes are those of extracting each slice, coding it
// and putting it back, without the copies.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/detail/linalg.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/records.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/debugimage.hpp"
#include "image/detail/histogram.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDescriptors.h"
#include "vekDialog.h"
#include "vekHistogram.h"
#include "vekImageGradient.h"

namespace vek::detail {
namespace {

constexpr float kPlaneRadius = 1.4142135f; // the 8-neighbour disk of the planes of LBP-TOP
constexpr int kPlaneCodes = 256;           // codes of the planes: 0 .. 255
constexpr int kVolumeCodes = 16384;        // codes of VLBP: 0 .. 16383
// The largest value of the VLBP histograms: one past the last code, so that the bin width of
// 16384 bins is 16385 / 16384.
constexpr int kVolumeTop = 16384;

using ImageArrayPtr = Owned<vekImageArray, vekDestroyImageArray>;

// Histograms per label as vekCalcGrayImageHistForLabels returns them, released together.
class LabelHists {
  public:
    LabelHists(const vekImage *codes, const vekImage *labels, int nbins, int top, bool normalize) {
        hists_ = vekCalcGrayImageHistForLabels(codes, labels, nbins, top, normalize, &n_);
    }
    ~LabelHists() {
        for (int l = 0; l < n_; l++) vekDestroyHist(&hists_[l]);
        std::free(hists_);
    }
    LabelHists(const LabelHists &) = delete;
    LabelHists &operator=(const LabelHists &) = delete;
    int count() const { return n_; }
    const vekHist *operator[](int l) const { return hists_[l]; }

  private:
    vekHist **hists_ = nullptr;
    int n_ = 0;
};

// Row l of M, from column `first` on, takes the bins of label l's histogram (labels in parallel,
// each writing its own row).
void putLabelRows(const LabelHists &hists, vekMatrix *M, int first, int nbins) {
    float *val = M->val;
    const int cols = M->ncols, rows = hists.count();
    const int nt = threadsFor(static_cast<long long>(rows) * nbins);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int l = 0; l < rows; l++)
        std::copy_n(hists[l]->val, nbins, val + static_cast<std::int64_t>(l) * cols + first);
}

// Refuses relations whose codes would not fit an int (bits 0 .. 30).
void requireCodeRelation(const vekAdjRel *A, const char *fn) {
    requireAdjRel(A, fn);
    if (A->n - 1 > 31) vekError("Adjacency relation has %d neighbours: codes hold at most 31", fn, A->n - 1);
}

// The codes of img's values under A into codes (img's voxel count). The interior of a row takes
// one displacement at a time over the whole span (a comparison per voxel that vectorises); the
// border voxels walk their checked neighbourhood.
void codeVoxels(const vekImage *img, const vekAdjRel *A, int *codes, const char *fn) {
    const Neighborhood nb = neighborhoodOf(A, img, fn);
    const int *val = img->val;
    const int xs = img->xsize;
    nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
        const int *__restrict centre = val + base;
        int *__restrict out = codes + base;
        for (int x = x0; x < x1; x++) out[x] = 0;
        for (int k = 0; k < nb.size(); k++) {
            const int *__restrict q = centre + nb.offset(k);
            const int bit = static_cast<int>(1u << (nb.index(k) - 1));
            for (int x = x0; x < x1; x++) out[x] |= q[x] > centre[x] ? bit : 0;
        }
        const auto border = [&](int x) {
            const int c = centre[x];
            std::uint32_t code = 0;
            nb.atBorder(base + x, x, y, z).forEach([&](int q, int i) {
                code |= static_cast<std::uint32_t>(val[q] > c) << (i - 1);
            });
            out[x] = static_cast<int>(code);
        };
        for (int x = 0; x < x0; x++) border(x);
        for (int x = std::max(x0, x1); x < xs; x++) border(x);
    });
}

vekImage *lbp(const vekImage *img, const vekAdjRel *A, const char *fn) {
    requireImage(img, fn);
    requireCodeRelation(A, fn);
    ImagePtr out(vekCreateImageFromImage(img));
    codeVoxels(img, A, out->val, fn);
    return out.release();
}

// The disk of a slice as a relation of the volume: slice displacement (du, dv) moves along the
// volume axes (u, v) (0 x, 1 y, 2 z).
vekAdjRel *planeRelation(const vekAdjRel *disk, int u, int v) {
    vekAdjRel *A = vekCreateAdjRel(disk->n);
    int *axes[3] = {A->dx, A->dy, A->dz};
    for (int i = 0; i < disk->n; i++) {
        axes[u][i] = disk->dx[i];
        axes[v][i] = disk->dy[i];
    }
    return A;
}

vekImageArray *lbpTop(const vekImage *img, const char *fn) {
    requireImage(img, fn);
    if (img->zsize < 2) vekError("Input image is no 3D.", fn);
    if (vekIsColorImage(img)) vekError("Input image must be in grayscale.", fn);
    const AdjRelPtr disk(vekCircular(kPlaneRadius));
    // XY slices: (u, v) = (x, y); ZX slices: (u, v) = (z, x); YZ slices: (u, v) = (y, z).
    const int planes[3][2] = {{0, 1}, {2, 0}, {1, 2}};
    ImageArrayPtr out(vekCreateImageArray(3));
    for (int k = 0; k < 3; k++) {
        const AdjRelPtr A(planeRelation(disk.get(), planes[k][0], planes[k][1]));
        out->val[k] = vekCreateImageFromImage(img);
        codeVoxels(img, A.get(), out->val[k]->val, fn);
    }
    return out.release();
}

void requireBins(int n_bins, int codes, const char *fn) {
    if (n_bins < 1) vekError("Invalid nbins: %d <= 0", fn, n_bins);
    if (n_bins > codes) vekWarning("Number of Bins %d > max_val + 1: %d\n", fn, n_bins, codes);
}

// The 15-entry relation of VLBP: the origin, then the 14 neighbours in bit order.
vekAdjRel *volumeRelation() {
    vekAdjRel *A = vekCreateAdjRel(15);
    int i = 1;
    const auto put = [&](int dx, int dy, int dz) {
        A->dx[i] = dx;
        A->dy[i] = dy;
        A->dz[i] = dz;
        i++;
    };
    put(0, 0, -1);
    for (int dz = -1; dz <= 1; dz++) {
        put(1, 0, dz);
        put(0, -1, dz);
        put(-1, 0, dz);
        put(0, 1, dz);
    }
    put(0, 0, 1);
    return A;
}

vekImage *vlbp(const vekImage *img, const char *fn) {
    requireImage(img, fn);
    const AdjRelPtr A(volumeRelation());
    return lbp(img, A.get(), fn);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekImage *vekLocalBinaryPattern(const vekImage *img, const vekAdjRel *A) {
    return lbp(img, A, "vekLocalBinaryPattern");
}

vekFeatures *vekExtractLBP(const vekImage *img, const vekAdjRel *A) {
    constexpr const char *fn = "vekExtractLBP";
    const ImagePtr codes(lbp(img, A, fn));
    const ImagePtr grad(vekImageGradientMagnitude(codes.get(), A));
    return vekExtractBrightness(grad.get());
}

vekImageArray *vek3DLBPTOP(const vekImage *img) { return lbpTop(img, "vek3DLBPTOP"); }

vekFeatures *vekExtract3DLBPTOPFeats(const vekImage *img, const vekImage *mask, int n_bins, bool normalize_histograms) {
    constexpr const char *fn = "vekExtract3DLBPTOPFeats";
    requireImage(img, fn);
    requireImageOrNull(mask, fn);
    requireBins(n_bins, kPlaneCodes, fn);
    const ImageArrayPtr codes(lbpTop(img, fn));
    vekFeatures *f = createRecord<vekFeatures>(3L * n_bins, fn);
    for (int k = 0; k < 3; k++) {
        const HistPtr h(vekCalcGrayImageHist(codes->val[k], mask, n_bins, kPlaneCodes - 1, normalize_histograms));
        std::copy_n(h->val, n_bins, f->val + static_cast<std::int64_t>(k) * n_bins);
    }
    return f;
}

vekMatrix *vekExtract3DLBPTOPFeatsForLabels(const vekImage *img, const vekImage *label_img, int n_bins,
                                            bool normalize_histograms) {
    constexpr const char *fn = "vekExtract3DLBPTOPFeatsForLabels";
    requireImage(img, fn);
    requireImage(label_img, fn, "Label image");
    requireBins(n_bins, kPlaneCodes, fn);
    if (3LL * n_bins > INT_MAX) vekError("Cannot allocate memory space", fn);
    const ImageArrayPtr codes(lbpTop(img, fn));
    MatrixOwner M;
    for (int k = 0; k < 3; k++) {
        const LabelHists hists(codes->val[k], label_img, n_bins, kPlaneCodes - 1, normalize_histograms);
        if (!M) M = newMatrix(3 * n_bins, hists.count(), fn);
        putLabelRows(hists, M.get(), k * n_bins, n_bins);
    }
    return M.release();
}

vekImage *vekVLBP(const vekImage *img) { return vlbp(img, "vekVLBP"); }

vekFeatures *vekExtractVLBPFeats(const vekImage *img, const vekImage *mask, int n_bins, bool normalize_hist) {
    constexpr const char *fn = "vekExtractVLBPFeats";
    requireImage(img, fn);
    requireImageOrNull(mask, fn);
    if (n_bins <= 0) n_bins = kVolumeCodes;
    if (n_bins > kVolumeTop + 1) vekWarning("Number of Bins %d > max_val + 1: %d\n", fn, n_bins, kVolumeTop + 1);
    const ImagePtr codes(vlbp(img, fn));
    const HistPtr h(vekCalcGrayImageHist(codes.get(), mask, n_bins, kVolumeTop, normalize_hist));
    vekFeatures *f = createRecord<vekFeatures>(h->nbins, fn);
    std::copy_n(h->val, h->nbins, f->val);
    return f;
}

vekMatrix *vekExtractVLBPFeatsForLabels(const vekImage *img, const vekImage *label_img, int n_bins,
                                        bool normalize_hist) {
    constexpr const char *fn = "vekExtractVLBPFeatsForLabels";
    requireImage(img, fn);
    requireImage(label_img, fn, "Label image");
    const ImagePtr codes(vlbp(img, fn));
    // Callers that describe several volumes at once all write this one file.
    writeSharedDebugImage(codes.get(), "tmp/vlbp.nii.gz", fn);
    if (n_bins < 1) n_bins = kVolumeCodes;
    const LabelHists hists(codes.get(), label_img, n_bins, kVolumeTop, normalize_hist);
    MatrixOwner M = newMatrix(n_bins, hists.count(), fn);
    putLabelRows(hists, M.get(), 0, n_bins);
    return M.release();
}

} // extern "C"
