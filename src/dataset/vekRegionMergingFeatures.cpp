// Region feature vectors made for hierarchical merging: sums rather than means, so that the vector
// of two joined regions is computed from theirs alone. Each family comes with the distance that
// reads it and the merge function that joins two of its vectors.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "core/detail/memory.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/regions.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekAdjacency.h"
#include "vekColor.h"
#include "vekDataSet.h"
#include "vekDialog.h"

namespace {

using vek::detail::AdjRelPtr;
using vek::detail::Buffer;
using vek::detail::DataSetPtr;

// The channel code treats whatever is neither RGB nor Lab as YCbCr, so any other space has to be
// turned away here first.
bool mergeableSpace(int colorspace) {
    return colorspace == YCbCr_CSPACE || colorspace == RGB_CSPACE || colorspace == LAB_CSPACE;
}

// The three channels of voxel p that the merging features sum: Y, Cb, Cr as stored, RGB, or
// (unnormalised) Lab.
struct ChannelsOf {
    // Borrowed, not owned: the image must outlive this object.
    const vekImage *img;
    int colorspace;
    int N;
    void operator()(int p, double out[3]) const {
        const vekColor c = vek::detail::ycbcrAt(img, p);
        if (colorspace == RGB_CSPACE) {
            const vekColor rgb = vekYCbCrtoRGB(c, N);
            for (int k = 0; k < 3; k++) out[k] = rgb.val[k];
        } else if (colorspace == LAB_CSPACE) {
            const vekFColor lab = vekYCbCrtoLab(c, N);
            for (int k = 0; k < 3; k++) out[k] = lab.val[k];
        } else {
            for (int k = 0; k < 3; k++) out[k] = c.val[k];
        }
    }
};

// The mean-size data set; `function` names the caller in the messages.
vekDataSet *meanSizeDataSet(const vekImage *img, const vekImage *label_img, int colorspace, const char *function,
                            const char *notColour) {
    vek::detail::requireImage(img, function);
    vek::detail::requireImage(label_img, function, "Label image");
    if (!vek::detail::isColourImage(img)) vekError("%s", function, notColour);
    if (!mergeableSpace(colorspace)) vekError("Invalid colorspace.", function);
    vekVerifyImageDomains(img, label_img, function);
    const int n = vek::detail::regionCount(label_img, true, function);
    const ChannelsOf channels{img, colorspace, vek::detail::normalizationOf(img)};

    // Sums in double: exact for the integer channels, and free of the drift of float sums.
    const Buffer<double> sum(vek::detail::allocArray<double>(static_cast<std::size_t>(n) * 4, function));
    for (int p = 0; p < img->n; p++) {
        double v[3];
        channels(p, v);
        // Labels count from 1 and rows from 0, so label 3 starts at offset 8. The fourth slot
        // counts the region's voxels.
        double *s = sum.get() + static_cast<long>(label_img->val[p] - 1) * 4;
        s[0] += v[0], s[1] += v[1], s[2] += v[2], s[3] += 1.0;
    }
    DataSetPtr Z(vekCreateDataSet(n, 5));
    const auto S = static_cast<float>(img->n);
    for (int r = 0; r < n; r++) {
        const double *s = sum.get() + static_cast<long>(r) * 4;
        // A label that no voxel carries leaves a zero count, by which the distance function would
        // later divide.
        if (s[3] == 0.0) vekError("Empty region", function);
        float *f = Z->sample[r].feat;
        for (int k = 0; k < 3; k++) f[k] = static_cast<float>(s[k]);
        f[4] = static_cast<float>(s[3]);
        // The share of the image next to the count: 250 of 1000 voxels store 250 and 0.25. Shares
        // add up on merging just as counts do.
        f[3] = f[4] / S;
        Z->sample[r].id = r + 1;
    }
    return Z.release();
}

} // namespace

vekDataSet *vekSupervoxelsToMeanSizeDataSet(const vekImage *img, const vekImage *label_img, int colorspace) {
    const char *fn = "vekSupervoxelsToMeanSizeDataSet";
    DataSetPtr Z(meanSizeDataSet(img, label_img, colorspace, fn, "Color image expected."));
    vek::detail::attachRegionImage(Z.get(), label_img, true);
    // This distance reads exactly the five-value layout built above, so layout, distance and merge
    // function must change together.
    Z->vekArcWeight = vekDistMeanSizeSupervoxel;
    Z->function_number = -1;
    vekSetStatus(Z.get(), VEK_TEST);
    return Z.release();
}

// The vectors hold sums, so the mean colours are formed here. alpha needs four weights, three for
// the channels and one for the size term; no root is taken.
float vekDistMeanSizeSupervoxel(float *f1, float *f2, float *alpha, int nfeats) {
    (void)nfeats;
    float d = 0.0f;
    for (int k = 0; k < 3; k++) {
        const float t = f1[k] / f1[4] - f2[k] / f2[4];
        d += alpha[k] * t * t;
    }
    // Penalises a large joint region, so small ones tend to merge first: shares of 0.1 and 0.2 add
    // 0.09 times the weight.
    const float share = f1[3] + f2[3];
    return d + alpha[3] * share * share;
}

float *vekMergeMeanSizeSupervoxel(float *f1, float *f2, float *alpha, int nfeats) {
    (void)alpha;
    // Five values are written whatever nfeats says, so at least that many are allocated. The
    // inputs stay untouched, and the result is a new array.
    auto *out = vek::detail::allocArray<float>(static_cast<std::size_t>(std::max(nfeats, 5)),
                                               "vekMergeMeanSizeSupervoxel");
    for (int k = 0; k < 5; k++) out[k] = f1[k] + f2[k];
    return out;
}

vekDataSet *vekSupervoxelsToSelectiveSearchDataset(const vekImage *img, const vekImage *label_img, int nbins,
                                                   int colorspace) {
    const char *fn = "vekSupervoxelsToSelectiveSearchDataset";
    vek::detail::requireImage(img, fn);
    vek::detail::requireImage(label_img, fn, "Label image");
    if (!vek::detail::isColourImage(img)) vekError("Color image expected", fn);
    if (nbins < 1) vekError("Invalid number of bins", fn);
    if (!mergeableSpace(colorspace)) vekError("Invalid colorspace.", fn);
    const DataSetPtr meanSize(meanSizeDataSet(img, label_img, colorspace, fn, "Color image expected"));
    const int n = meanSize->nsamples;
    const int N = vek::detail::normalizationOf(img);
    // Layout: 5 mean-size values, 4 box limits, 3 * nbins colour bins, N + 1 texture bins and
    // nbins itself. With nbins = 20 and N = 255 that is 326, with the texture at 69 to 324.
    // Computed in 64 bits so that the limit check sees the true value.
    const long long nfeats = 3LL * nbins + N + 11;
    if (nfeats > INT_MAX) vekError("Cannot allocate memory space", fn);
    DataSetPtr Z(vekCreateDataSet(n, static_cast<int>(nfeats)));
    const int colour0 = 9, texture0 = 9 + 3 * nbins;
    for (int r = 0; r < n; r++) {
        float *f = Z->sample[r].feat;
        for (int k = 0; k < 5; k++) f[k] = meanSize->sample[r].feat[k];
        // The maxima start at 0 and the minima at INT_MAX, so the region's first voxel sets them.
        f[5] = f[6] = 0.0f;
        f[7] = f[8] = static_cast<float>(INT_MAX);
        // The distance function receives only the vector and its length, so the bin count travels
        // in the last slot to tell it where colour ends and texture begins.
        f[nfeats - 1] = static_cast<float>(nbins);
    }

    // The radii are about the square roots of 3 and 2, the distances to a diagonal neighbour in
    // three and in two dimensions.
    const AdjRelPtr A(img->zsize > 1 ? vekSpheric(1.7320508f)
                                                                      : vekCircular(1.4142135f));
    const vek::detail::Neighborhood nb(A.get(), img->xsize, img->ysize, img->zsize, fn);
    const int top = A->n - 1; // the first displacement after the origin gives the most significant bit
    // Width of one bin over the values 0 to N: for N = 255 and 20 bins it is 12.8, so 100 falls
    // into bin 7 and 255 into bin 19.
    const float u = static_cast<float>(N + 1) / static_cast<float>(nbins);
    const int plane = img->xsize * img->ysize;
    for (int p = 0; p < img->n; p++) {
        float *f = Z->sample[label_img->val[p] - 1].feat;
        int q3[3];
        const vekColor c = vek::detail::ycbcrAt(img, p);
        if (colorspace == RGB_CSPACE) {
            const vekColor rgb = vekYCbCrtoRGB(c, N);
            for (int k = 0; k < 3; k++) q3[k] = rgb.val[k];
        } else if (colorspace == LAB_CSPACE) {
            // The histogram needs values between 0 and N, so Lab is quantised here, whereas the
            // channel sums above keep it unnormalised.
            const vekColor q = vekLabtoQLab(vekYCbCrtoLab(c, N), N);
            for (int k = 0; k < 3; k++) q3[k] = q.val[k];
        } else {
            for (int k = 0; k < 3; k++) q3[k] = c.val[k];
        }
        for (int k = 0; k < 3; k++) {
            const float b = std::floor(static_cast<float>(q3[k]) / u);
            // Negated so that NaN fails as well; a bin outside the range would write into a
            // neighbouring part of the vector.
            if (!(b >= 0.0f && b < static_cast<float>(nbins))) vekError("Invalid color space", fn);
            f[colour0 + k * nbins + static_cast<int>(b)] += 1.0f;
        }
        std::uint64_t t = 0;
        const int v = img->val[p];
        nb.forEach(p, [&](int q, int i) {
            // One bit for each darker neighbour: with eight neighbours, top is 8, so displacement
            // 1 sets bit 7 and displacement 8 sets bit 0. The origin never sets a bit, as a voxel
            // is not darker than itself.
            if (img->val[q] < v) t |= std::uint64_t{1} << (top - i);
        });
        // The texture histogram has N + 1 bins. Eight neighbours give codes up to 255, which N =
        // 255 just holds.
        if (t > static_cast<std::uint64_t>(N)) vekError("Invalid lbp code", fn);
        f[texture0 + static_cast<int>(t)] += 1.0f;
        // For xsize 10, ysize 5 and p = 73 this gives x = 3 and y = 23 / 10 = 2. The box ignores
        // z.
        const int x = p % img->xsize, y = (p % plane) / img->xsize;
        f[5] = std::max(f[5], static_cast<float>(x));
        f[6] = std::max(f[6], static_cast<float>(y));
        f[7] = std::min(f[7], static_cast<float>(x));
        f[8] = std::min(f[8], static_cast<float>(y));
    }
    vek::detail::attachRegionImage(Z.get(), label_img, false);
    Z->vekArcWeight = vekDistSelectiveSearchSupervoxel;
    Z->function_number = -1;
    return Z.release();
}

float vekDistSelectiveSearchSupervoxel(float *f1, float *f2, float *alpha, int nfeats) {
    const float s1 = f1[4], s2 = f2[4], p1 = f1[3], p2 = f2[3];
    const int nb = static_cast<int>(f1[nfeats - 1]);
    float D = 0.0f;
    for (int k = 0; k < 3; k++) {
        const float t = f1[k] / s1 - f2[k] / s2;
        D += alpha[k] * t * t;
    }
    D += alpha[3] * (p1 + p2) * (p1 + p2);
    const auto i1 = static_cast<float>(static_cast<int>(s1)), i2 = static_cast<float>(static_cast<int>(s2));
    float Hc = 0.0f;
    if (nb >= 1) {
        // Histogram intersection: each channel's bins add up to the voxel count, so identical
        // distributions reach 1 per channel. Dividing by 3 brings the sum back to at most 1.
        for (int k = 0; k < 3 * nb; k++) Hc += std::min(f1[9 + k] / i1, f2[9 + k] / i2);
        Hc /= 3.0f;
    }
    float Ht = 0.0f;
    // Stops at nfeats - 2, because the last slot holds the bin count and not a texture bin.
    for (int k = 9 + 3 * std::max(nb, 0); k <= nfeats - 2; k++) Ht += std::min(f1[k] / i1, f2[k] / i2);
    const int xmin = static_cast<int>(std::min(f1[7], f2[7])), xmax = static_cast<int>(std::max(f1[5], f2[5]));
    const int ymin = static_cast<int>(std::min(f1[8], f2[8])), ymax = static_cast<int>(std::max(f1[6], f2[6]));
    // Area of the box around both regions; the limits are inclusive, hence the + 1.
    const auto B = static_cast<float>((xmax - xmin + 1) * (ymax - ymin + 1));
    // Recovers the image size from the vectors: 200 voxels holding a share of 0.2 mean 1000.
    const float T = (s1 + s2) / (p1 + p2);
    // The part of the joint box that neither region covers, as a share of the image: a box of 300
    // in 1000 with shares 0.05 and 0.15 leaves 0.1.
    const float fill = B / T - p1 - p2;
    return std::sqrt(D) + alpha[4] * (1.0f - Hc) + alpha[5] * (1.0f - Ht) + alpha[6] * fill;
}

float *vekMergeSelectiveSearchSupervoxel(float *f1, float *f2, float *alpha, int nfeats) {
    (void)alpha;
    auto *out = vek::detail::allocArray<float>(static_cast<std::size_t>(std::max(nfeats, 1)),
                                               "vekMergeSelectiveSearchSupervoxel");
    for (int k = 0; k < 5; k++) out[k] = f1[k] + f2[k];
    // Box limits are not sums: the joint box takes the larger maxima and the smaller minima.
    out[5] = std::max(f1[5], f2[5]);
    out[6] = std::max(f1[6], f2[6]);
    out[7] = std::min(f1[7], f2[7]);
    out[8] = std::min(f1[8], f2[8]);
    for (int k = 9; k < nfeats - 1; k++) out[k] = f1[k] + f2[k];
    // Copied, since adding would double the bin count and shift every boundary the distance
    // derives from it.
    out[nfeats - 1] = f1[nfeats - 1];
    return out;
}

vekDataSet *vekRegionMergingDataSet(const vekMImage *mimg, const vekImage *label_img) {
    const char *fn = "vekRegionMergingDataSet";
    vek::detail::requireMImage(mimg, fn);
    vek::detail::requireImage(label_img, fn, "Label image");
    vek::detail::requireSameDomain(mimg, label_img, fn);
    const int n = vek::detail::regionCount(label_img, true, fn);
    const int m = static_cast<int>(mimg->m);
    // One more feature than bands is needed for the voxel count, and m + 1 must still fit in an
    // int.
    if (m >= INT_MAX) vekError("Cannot allocate memory space", fn);
    const long width = static_cast<long>(m) + 1;
    const Buffer<double> sum(vek::detail::allocArray<double>(static_cast<std::size_t>(n) * width, fn));
    for (int p = 0; p < label_img->n; p++) {
        double *s = sum.get() + static_cast<long>(label_img->val[p] - 1) * width;
        const float *v = mimg->val[p];
        for (int b = 0; b < m; b++) s[b] += v[b];
        s[m] += 1.0;
    }
    DataSetPtr Z(vekCreateDataSet(n, m + 1));
    for (int r = 0; r < n; r++) {
        const double *s = sum.get() + r * width;
        // Labels must run from 1 to n without gaps, as the distance divides by this count.
        if (s[m] == 0.0) {
            char msg[200];
            snprintf(msg, sizeof msg, "Missing region %d from %d to %d labels\n", r + 1, 1, n);
            vekError("%s", "vekRegionGraphDataSet", msg);
        }
        float *f = Z->sample[r].feat;
        for (int b = 0; b <= m; b++) f[b] = static_cast<float>(s[b]);
    }
    vek::detail::attachRegionImage(Z.get(), label_img, true);
    Z->vekArcWeight = vekRegionMergingDist;
    Z->function_number = -1;
    return Z.release();
}

float vekRegionMergingDist(float *f1, float *f2, float *alpha, int nfeats) {
    // The last feature is the voxel count, so below two there is no band to compare.
    if (nfeats < 2) return 0.0f;
    const float s1 = f1[nfeats - 1], s2 = f2[nfeats - 1];
    float d = 0.0f;
    for (int i = 0; i < nfeats - 1; i++) {
        const float t = f1[i] / s1 - f2[i] / s2;
        d += alpha[i] * t * t;
    }
    return d;
}

float *vekRegionMergingFeat(float *f1, float *f2, float *alpha, int nfeats) {
    (void)alpha;
    auto *out = vek::detail::allocArray<float>(static_cast<std::size_t>(std::max(nfeats, 1)), "vekRegionMergingFeat");
    // Adds the band sums and the count alike: (6, 2) and (9, 3) give (15, 5), a mean of 3 over 5
    // voxels, the vector the joined region would have had directly.
    for (int i = 0; i < nfeats; i++) out[i] = f1[i] + f2[i];
    return out;
}

float *vekMergeVector(float *f1, float *f2, float *alpha, int nfeats) {
    (void)alpha;
    auto *out = vek::detail::allocArray<float>(static_cast<std::size_t>(std::max(nfeats, 1)), "vekMergeVector");
    // A plain mean that ignores region sizes, so the order of merging matters: 0 and 4, then 8,
    // gives 5, while 4 and 8, then 0, gives 3.
    for (int i = 0; i < nfeats; i++) out[i] = (f1[i] + f2[i]) * 0.5f;
    return out;
}
