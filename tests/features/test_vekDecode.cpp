/*
 * Checks the adaptive decoders against a slow model in double precision, and checks the label
 * files and Otsu weights that decide which bands add, subtract or stay out. The decoders rescale
 * the bands of the image they are given, so a test copies the image first, then either rescales
 * the copy itself for referenceDecode or hands it to a second decoder. Images and adjacencies sit
 * in owning pointers, while the label and weight arrays are plain allocations that the test
 * releases with std::free.
 */
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vekAdjacency.h"
#include "vekCommon.h"
#include "vekDecode.h"
#include "vekFImage.h"
#include "vekFile.h"
#include "vekMImage.h"
#include "core/file_helpers.hpp"
#include "vek_test.hpp"

namespace decoding {

using namespace vek::test;

namespace {

struct MImgFree {
    void operator()(vekMImage *m) const { vekDestroyMImage(&m); }
};
using MImg = std::unique_ptr<vekMImage, MImgFree>;
struct FImgFree {
    void operator()(vekFImage *m) const { vekDestroyFImage(&m); }
};
using FImg = std::unique_ptr<vekFImage, FImgFree>;
struct AdjFree {
    void operator()(vekAdjRel *A) const { vekDestroyAdjRel(&A); }
};
using Adj = std::unique_ptr<vekAdjRel, AdjFree>;

// A private temporary directory, removed with what it holds.
using Scratch = ScratchDir;

MImg randomMImage(int xs, int ys, int zs, int m, unsigned seed) {
    MImg img(vekCreateMImage(xs, ys, zs, m));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 3.0f);
    for (long i = 0; i < static_cast<long>(img->n * img->m); i++) img->data->val[i] = d(rng);
    return img;
}

// The decoders written out voxel by voxel and tap by tap, in double precision, on an image whose
// bands are already rescaled.
std::vector<double> referenceDecode(const vekMImage *img, const std::vector<float> &w, float radius, bool probability) {
    const Adj A(img->zsize < 2 ? vekCircular(radius) : vekSpheric(radius));
    const int m = static_cast<int>(img->m);
    int P = 0;
    // Only strictly positive weights count towards P, so a weight of 0 falls into the other group:
    // such a band enters the negative mean and variance but gets no sign below.
    for (float x : w) P += x > 0.0f;
    const int N = m - P;
    std::vector<double> out(img->n);
    for (int z = 0; z < img->zsize; z++)
        for (int y = 0; y < img->ysize; y++)
            for (int x = 0; x < img->xsize; x++) {
                const long p = x + y * img->xsize + static_cast<long>(z) * img->xsize * img->ysize;
                std::vector<long> qs;
                for (int j = 0; j < A->n; j++) {
                    const int qx = x + A->dx[j], qy = y + A->dy[j], qz = z + A->dz[j];
                    // Taps outside the image are dropped here, yet the means and variances below
                    // still divide by A->n. At a corner of a plane with 9 taps, 4 values are
                    // summed and the total is divided by 9, which lowers the means near the
                    // border.
                    if (qx < 0 || qx >= img->xsize || qy < 0 || qy >= img->ysize || qz < 0 || qz >= img->zsize) continue;
                    qs.push_back(qx + qy * img->xsize + static_cast<long>(qz) * img->xsize * img->ysize);
                }
                double pos = 0, neg = 0, vp = 1, vn = 1;
                for (long q : qs)
                    for (int b = 0; b < m; b++) (w[b] > 0 ? pos : neg) += img->val[q][b];
                if (P > 0) pos /= double(A->n) * P;
                if (N > 0) neg /= double(A->n) * N;
                if (probability) {
                    double sp = 0, sn = 0;
                    for (long q : qs)
                        for (int b = 0; b < m; b++) {
                            const double v = img->val[q][b];
                            if (w[b] > 0) sp += (v - pos) * (v - pos);
                            else sn += (v - neg) * (v - neg);
                        }
                    if (P > 0) vp = sp / (double(A->n) * P);
                    if (N > 0) vn = sn / (double(A->n) * N);
                    if (vp <= 1e-7) vp = 1;
                    if (vn <= 1e-7) vn = 1;
                }
                double s = 0;
                for (int b = 0; b < m; b++) {
                    const double v = img->val[p][b];
                    int sign = 0;
                    if (probability) {
                        // The exponentials carry no normalising factor, so the mean that is nearer
                        // in units of its own spread wins. With pos 0.8, neg 0.2 and both
                        // variances 0.04, v = 0.6 gives lp = exp(-0.5) = 0.61 and ln = exp(-2) =
                        // 0.14: a positive band adds 0.6, a negative band adds nothing.
                        const double lp = std::exp(-(v - pos) * (v - pos) / (2 * vp));
                        const double ln = std::exp(-(v - neg) * (v - neg) / (2 * vn));
                        if (w[b] > 0 && lp > ln) sign = 1;
                        if (w[b] < 0 && ln > lp) sign = -1;
                    } else {
                        // Here the choice is the same for the whole voxel: the larger mean picks
                        // the group that counts, and equal means pick neither. When the negative
                        // group wins, non-negative values sum to at most 0 and the voxel becomes
                        // 0.
                        if (pos > neg && w[b] > 0) sign = 1;
                        if (pos < neg && w[b] < 0) sign = -1;
                    }
                    s += sign * v;
                }
                out[p] = s < 0 ? 0 : s;
            }
    return out;
}

// Divides each band by its maximum, so that its largest value becomes 1. A band whose maximum is
// not above 1e-7 stays as it is, which suits the non-negative random images; on a negative band
// AdaptiveWeightsOtsu behaves differently and sets it to 0.
void rescaleCopy(vekMImage *img) {
    for (unsigned long b = 0; b < img->m; b++) {
        float hi = -3.4e38f;
        for (unsigned long p = 0; p < img->n; p++) hi = std::max(hi, img->val[p][b]);
        if (hi > 1e-7f)
            for (unsigned long p = 0; p < img->n; p++) img->val[p][b] /= hi;
    }
}

} // namespace

TEST(AdaptiveDecoders, EqualTheTapByTapModel) {
    struct Case {
        int xs, ys, zs;
        std::vector<float> w;
        float radius;
        std::size_t taps;
    } cases[] = {{9, 8, 1, {1, -1, 1, -1}, 1.5f, 9},
                 {6, 5, 4, {1, -1, -1}, 1.74f, 27},
                 {7, 7, 1, {-1, -1, -1}, 1.5f, 9}, // no positive band
                 {5, 6, 1, {1, 1}, 1.5f, 9}};      // no negative band
    for (const Case &c : cases) {
        const Adj A(c.zs < 2 ? vekCircular(c.radius) : vekSpheric(c.radius));
        // The count pins down the neighbourhood: radius 1.5 exceeds the square root of 2 and gives
        // the full 3 x 3 square, 1.74 exceeds the square root of 3 (1.732) and gives the full 3 x
        // 3 x 3 cube.
        ASSERT_EQ(static_cast<std::size_t>(A->n), c.taps);
        for (bool probability : {true, false}) {
            MImg img = randomMImage(c.xs, c.ys, c.zs, static_cast<int>(c.w.size()), 3u + c.xs);
            MImg scaled(vekCopyMImage(img.get()));
            rescaleCopy(scaled.get());
            const std::vector<double> want = referenceDecode(scaled.get(), c.w, c.radius, probability);
            FImg got(probability ? AdaptiveDecoder2(img.get(), c.w.data(), c.radius)
                                 : AdaptiveDecoder3(img.get(), c.w.data(), c.radius));
            for (int p = 0; p < got->n; p++) {
                ASSERT_TRUE(std::isfinite(got->val[p]));
                ASSERT_NEAR(got->val[p], want[p], 1e-5) << p << (probability ? " probability" : " mean");
            }
            // The caller's image was rescaled in place.
            for (unsigned long i = 0; i < img->n * img->m; i++) ASSERT_FLOAT_EQ(img->data->val[i], scaled->data->val[i]);
        }
    }
}

TEST(AdaptiveDecoders, LabelFilesAndLabelDecoders) {
    Scratch dir;
    writeFile(dir / "conv2-labels.txt", "4\n1 2 1 2\n");
    int nlabels = 0;
    int *labels = GetLabels(dir.path().c_str(), "any", 2, 4, &nlabels);
    EXPECT_EQ(nlabels, 2);
    float *w = getKernelWeights(labels, 4, nlabels, 0);
    const float want[4] = {1, -1, 1, -1};
    for (int b = 0; b < 4; b++) EXPECT_EQ(w[b], want[b]);
    std::free(w);
    std::free(labels);

    MImg img = randomMImage(7, 6, 1, 4, 5u);
    MImg copy(vekCopyMImage(img.get()));
    MImg dec(vekMeanBasedAdaptiveDecoder(img.get(), dir.path().c_str(), "any", 2));
    ASSERT_EQ(dec->m, 2u);
    // Output band 1 belongs to label 2, so the signs are the reverse of those for index 0 above:
    // +1 where the label is 2.
    const std::vector<float> w1 = {-1, 1, -1, 1};
    FImg band1(AdaptiveDecoder3(copy.get(), w1.data(), 1.5f));
    for (int p = 0; p < band1->n; p++) ASSERT_FLOAT_EQ(dec->val[p][1], band1->val[p]);

    // Without the layer's file the image's own file is read.
    writeFile(dir / "img7-conv3-labels.txt", "5 2 2 1 1 3");
    // The first number in the file is the count, 5, and a layer of 4 bands takes only the first
    // four labels. The 3 in fifth place is not seen, hence 2 labels. More labels than bands is
    // accepted, fewer is fatal.
    labels = GetLabels(dir.path().c_str(), "img7", 3, 4, &nlabels);
    EXPECT_EQ(nlabels, 2);
    EXPECT_EQ(labels[0], 2);
    std::free(labels);
    MImg prob(vekProbabilityBasedAdaptiveDecoder(img.get(), dir.path().c_str(), "img7", 3));
    EXPECT_EQ(prob->m, 2u);

    EXPECT_EQ(fatalOf([&] { std::free(GetLabels(dir.path().c_str(), "img7", 3, 6, &nlabels)); }),
              "GetLabels: Label file " + dir / "img7-conv3-labels.txt" + " lists 5 labels for 6 bands");
    EXPECT_EQ(fatalOf([&] { std::free(GetLabels(dir.path().c_str(), "img8", 4, 4, &nlabels)); }),
              "GetLabels: Cannot open file " + dir / "img8-conv4-labels.txt");
    int *all = LoadKernelLabels((dir / "img7-conv3-labels.txt").c_str());
    EXPECT_EQ(all[4], 3);
    std::free(all);

    // The result is the largest label, not the number of distinct ones, and is 0 when there are no
    // entries. Only the first n entries are looked at: {2, 5, 1} with n = 2 gives 5.
    const int some[3] = {0, -2, 0};
    EXPECT_EQ(NumberOfTruelabels(some, 3), 0);
    EXPECT_EQ(NumberOfTruelabels(some, 0), 0);
    const int more[3] = {2, 5, 1};
    EXPECT_EQ(NumberOfTruelabels(more, 2), 5);
}

TEST(AdaptiveDecoders, OtsuWeightsAndTheSimpleDecoder) {
    // All-zero bands: weights 0 and an all-zero map.
    MImg zero(vekCreateMImage(5, 5, 1, 3));
    float *w0 = AdaptiveWeightsOtsu(zero.get());
    for (int b = 0; b < 3; b++) EXPECT_EQ(w0[b], 0.0f);
    std::free(w0);
    MImg map0(vekSimpleAdaptiveDecoder(zero.get()));
    ASSERT_EQ(map0->m, 1u);
    for (unsigned long p = 0; p < map0->n; p++) EXPECT_EQ(map0->val[p][0], 0.0f);

    // Band 0: levels 0 (92 voxels), 25 (4) and 255 (4); its own Otsu threshold is the top of the
    // lower class {0, 25}, so 8% of the voxels reach it: +1. Band 1: two levels, the threshold is the
    // lower one and every voxel reaches it: 0. Band 2: negative everywhere, rescaled to 0: 0.
    MImg img(vekCreateMImage(10, 10, 1, 3));
    for (int p = 0; p < 100; p++) {
        img->val[p][0] = p < 4 ? 2.0f : (p < 8 ? 0.2f : 0.0f);
        img->val[p][1] = p < 50 ? 4.0f : 1.0f;
        img->val[p][2] = -1.0f;
    }
    MImg copy(vekCopyMImage(img.get()));
    float *w = AdaptiveWeightsOtsu(img.get());
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_EQ(w[1], 0.0f);
    EXPECT_EQ(w[2], 0.0f);
    EXPECT_FLOAT_EQ(img->val[0][0], 1.0f); // rescaled in place
    EXPECT_EQ(img->val[0][2], 0.0f);
    MImg map(vekSimpleAdaptiveDecoder(copy.get()));
    // Only band 0 has a weight other than 0, so the map is that band alone: 1 at the first 4
    // voxels, 0.1 at the next 4 and 0 elsewhere.
    for (int p = 0; p < 100; p++) EXPECT_FLOAT_EQ(map->val[p][0], img->val[p][0] * w[0]);
    std::free(w);
}

} // namespace decoding
