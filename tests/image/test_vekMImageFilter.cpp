/*
 * Checks operations that map, quantise, centre, rescale and smooth the bands of a multi-band
 * image. Inputs are small hand-written images, a ramp or seeded noise, and the expected values are
 * literals or are recomputed in the test with plain loops. Images and matrices sit in holders that
 * free them at scope end, while sets, adjacency relations and raw arrays are freed by hand. The
 * test that learns a map from object and background voxels seeds the random generator alike before
 * both runs.
 */
#include <omp.h>

#include <cmath>
#include <vector>

#include "image/mimage_helpers.hpp"
#include "vekAdjacency.h"
#include "vekCommon.h"
#include "vekMImage.h"
#include "vekMetricLearnCore.h"
#include "vekNeighCompAnalysis.h"
#include "vekSet.h"
#include "vek_test.hpp"

namespace mimage_filters {

using vek::test::bandOf;
using vek::test::fatalOf;
using vek::test::MImageHolder;
using vek::test::mimageOf;
using vek::test::rampMImage;
using vek::test::sizesOf;
using vek::test::valuesOf;

namespace {

vekMImage *noiseImage(int xs, int ys, int zs, int m, unsigned seed = 4242) {
    return vek::test::noiseMImage(xs, ys, zs, m, seed, 8.0f);
}

// Owns one matrix from creation to destruction. Copying is deleted because two holders of the same
// pointer would destroy it twice.
struct DoubleMatrixHolder {
    vekDoubleMatrix *M;
    DoubleMatrixHolder(int ncols, int nrows, const std::vector<double> &v) : M(vekCreateDoubleMatrix(ncols, nrows)) {
        // Values are laid out row after row, and v must supply at least M->n of them.
        for (long i = 0; i < M->n; i++) M->val[i] = v[static_cast<std::size_t>(i)];
    }
    ~DoubleMatrixHolder() { vekDestroyDoubleMatrix(&M); }
    DoubleMatrixHolder(const DoubleMatrixHolder &) = delete;
    DoubleMatrixHolder &operator=(const DoubleMatrixHolder &) = delete;
};

} // namespace

TEST(MImageBandTransforms, ScalarAndLinearMaps) {
    MImageHolder img(rampMImage(2, 2, 1, 3));
    vekMultMImageByScalar(img.get(), 3.0f);
    EXPECT_EQ(img->val[1][2], 15.0f);
    const double mean[3] = {1.0 / 3, 1.0 / 3, 1.0 / 3};
    MImageHolder avg(vekTransformMImage(img.get(), mean, 1, 3));
    ASSERT_EQ(avg->m, 1u);
    for (int p = 0; p < 4; p++) EXPECT_NEAR(avg->val[p][0], (img->val[p][0] + img->val[p][1] + img->val[p][2]) / 3.0f, 1e-4);
    // The rows of val point into one contiguous block, so with a single band voxel 2 starts two
    // floats in.
    EXPECT_EQ(avg->val[2], avg->data->val + 2);
    // Two rows of three: the first picks input band 1, the second band 0, and band 2 is dropped.
    const double swap[6] = {0, 1, 0, 1, 0, 0};
    MImageHolder two(vekTransformMImage(img.get(), swap, 2, 3));
    EXPECT_EQ(bandOf(two.get(), 0), bandOf(img.get(), 1));
    EXPECT_EQ(bandOf(two.get(), 1), bandOf(img.get(), 0));
    EXPECT_EQ(fatalOf([&] { vekTransformMImage(img.get(), mean, 1, 2); }),
              "vekTransformMImage: Cannot transform space, number of bands different from number os columns of L");
}

TEST(MImageBandTransforms, KernelTransformAgainstTrainingSamples) {
    MImageHolder img(mimageOf(3, 1, 1, 3, {1, 0, 2, 0, 1, 1, 2, 2, 0}));
    DoubleMatrixHolder train(3, 2, {1, 1, 0, 0, 1, 2});
    DoubleMatrixHolder omega(2, 2, {1, 0, 0.5, -1});
    // The kernel yields one value per training row, and omega mixes these before the factor of 2.
    // Voxel 0 is (1, 0, 2): its products with (1, 1, 0) and (0, 1, 2) are 1 and 4, so the output
    // is 2 * 1 = 2 and 2 * (0.5 - 4) = -7.
    MImageHolder out(vekKernelTransformMImage(img.get(), train.M, omega.M, vekKernelLinear, 0, 0, 2.0f));
    ASSERT_EQ(out->m, 2u);
    for (int p = 0; p < 3; p++) {
        double k[2];
        for (int i = 0; i < 2; i++) {
            k[i] = 0;
            for (int b = 0; b < 3; b++) k[i] += img->val[p][b] * train.M->val[i * 3 + b];
        }
        EXPECT_FLOAT_EQ(out->val[p][0], static_cast<float>(2.0 * k[0]));
        EXPECT_FLOAT_EQ(out->val[p][1], static_cast<float>(2.0 * (0.5 * k[0] - k[1])));
    }
    DoubleMatrixHolder narrow(2, 2, {1, 1, 0, 0});
    EXPECT_EQ(fatalOf([&] { vekKernelTransformMImage(img.get(), narrow.M, omega.M, vekKernelLinear, 0, 0, 1.0f); }),
              "vekKernelTransformMImage: Input MImage must have the number of bands equal to train data number of "
              "features");
    DoubleMatrixHolder four(3, 4, std::vector<double>(12, 1.0));
    DoubleMatrixHolder five(5, 1, std::vector<double>(5, 1.0));
    EXPECT_EQ(fatalOf([&] { vekKernelTransformMImage(img.get(), four.M, five.M, vekKernelLinear, 0, 0, 1.0f); }),
              "vekKernelTransformMImage: Omega must have the number of columns equal to the number of train data "
              "samples");
}

TEST(MImageBandTransforms, NcaFromObjectAndBackgroundVoxels) {
    MImageHolder img(noiseImage(6, 5, 1, 3));
    vekSet *obj = nullptr, *bkg = nullptr;
    for (int p : {0, 3, 7, 12}) vekInsertSet(&obj, p);
    for (int p : {20, 22, 25, 29, 14}) vekInsertSet(&bkg, p);
    vekRandomSeed(3);
    MImageHolder out(vekBinarySetsNCA(img.get(), obj, bkg, 2, 20, 0.01));
    ASSERT_EQ(out->m, 2u);
    EXPECT_EQ(sizesOf(out.get()), sizesOf(img.get()));
    // The same map by hand: the samples in list order, object first.
    std::vector<double> X;
    std::vector<int> labels;
    for (const vekSet *S = obj; S != nullptr; S = S->next) {
        for (int b = 0; b < 3; b++) X.push_back(img->val[S->elem][b]);
        labels.push_back(1);
    }
    for (const vekSet *S = bkg; S != nullptr; S = S->next) {
        for (int b = 0; b < 3; b++) X.push_back(img->val[S->elem][b]);
        labels.push_back(0);
    }
    // Seeding with the same value puts the generator back to where the first run began, as the
    // exact comparison below requires.
    vekRandomSeed(3);
    // 9 is the 4 object plus 5 background samples, 3 the bands and 2 the output bands. Here 0.01
    // comes before 20, the reverse of the order in vekBinarySetsNCA.
    double *L = vekNeighCompAnalysis(X.data(), labels.data(), nullptr, 9, 3, 2, 0.01, 20);
    MImageHolder expected(vekTransformMImage(img.get(), L, 2, 3));
    std::free(L);
    EXPECT_EQ(valuesOf(out.get()), valuesOf(expected.get()));
    EXPECT_EQ(fatalOf([&] { vekBinarySetsNCA(img.get(), nullptr, nullptr, 2, 1, 0.1); }),
              "vekBinarySetsNCA: The object and background sets are both empty");
    vekDestroySet(&obj);
    vekDestroySet(&bkg);
}

TEST(MImageBandTransforms, QuantisationCentringAndRescaling) {
    MImageHolder img(mimageOf(5, 1, 1, 1, {0.1f, 0.3f, 0.99f, -0.5f, 1.5f}));
    MImageHolder q(vekColorQuantization(img.get(), 0.0f, 1.0f, 4));
    // Four bins of width 0.25, and a value becomes the centre of its bin: 0.3 lies in 0.25..0.5
    // and gives 0.375. Values outside the range go to the end bins, so -0.5 gives 0.125 and 1.5
    // gives 0.875.
    EXPECT_EQ(valuesOf(q.get()), (std::vector<float>{0.125f, 0.375f, 0.875f, 0.125f, 0.875f}));
    EXPECT_EQ(fatalOf([&] { vekColorQuantization(img.get(), 0.0f, 1.0f, 0); }),
              "vekColorQuantization: The number of bins per band must be positive, not 0");

    MImageHolder c(mimageOf(3, 1, 1, 2, {1, 10, 2, 20, 3, 60}));
    MImageHolder centred(vekMImageCentralize(c.get()));
    // Bands are interleaved: band 0 is 1, 2, 3 with mean 2, and band 1 is 10, 20, 60 with mean 30.
    // Each loses its own mean.
    EXPECT_EQ(valuesOf(centred.get()), (std::vector<float>{-1, -20, 0, -10, 1, 30}));

    MImageHolder r(mimageOf(3, 1, 1, 3, {0, 0, 10, 5, 10, 15, 10, 20, 20}));
    // With false, a band is divided by its own range, here 10, 20 and 10.
    vekRescaleMImage(r.get(), false);
    EXPECT_EQ(bandOf(r.get(), 0), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(bandOf(r.get(), 1), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    // The minimum is not subtracted: 10..20 becomes 1..2.
    EXPECT_EQ(bandOf(r.get(), 2), (std::vector<float>{1.0f, 1.5f, 2.0f}));
    MImageHolder s(mimageOf(3, 1, 1, 2, {0, 0, 5, 10, 10, 20}));
    // With true, both bands are divided by 20, so band 0 with its range of 10 reaches just 0.5.
    vekRescaleMImage(s.get(), true);
    EXPECT_EQ(bandOf(s.get(), 0), (std::vector<float>{0.0f, 0.25f, 0.5f}));
    EXPECT_EQ(bandOf(s.get(), 1), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    MImageHolder flat(mimageOf(2, 1, 1, 2, {4, 1, 4, 3}));
    // Band 0 is 4 in both voxels, so its range is 0 and it is left unchanged instead of divided.
    // Band 1 has range 2, giving 1 / 2 and 3 / 2.
    vekRescaleMImage(flat.get(), false);
    EXPECT_EQ(valuesOf(flat.get()), (std::vector<float>{4, 0.5f, 4, 1.5f}));
}

TEST(MImageBandTransforms, GaussianFilter) {
    MImageHolder flat(mimageOf(9, 9, 1, 2, std::vector<float>(162, 6.0f)));
    MImageHolder smooth(vekMGaussianFilter(flat.get(), 3.0f, 1.5f));
    for (int y = 0; y < 9; y++)
        for (int x = 0; x < 9; x++) {
            const float v = smooth->val[x + 9 * y][1];
            // With radius 3 in a 9-wide image, only columns and rows 3..5 have their whole
            // neighbourhood inside. Elsewhere the outside neighbours are left out and the other
            // weights are not raised to make up for them, so the constant 6 comes out lower.
            if (x >= 3 && x <= 5 && y >= 3 && y <= 5) {
                EXPECT_NEAR(v, 6.0f, 1e-5) << x << " " << y;
            } else {
                EXPECT_LT(v, 6.0f - 1e-4) << x << " " << y;
            }
        }
    // Against the weighted sums written out, in a volume (the circle acts within each slice).
    MImageHolder img(noiseImage(11, 8, 3, 2));
    MImageHolder out(vekMGaussianFilter(img.get(), 1.5f, 1.0f));
    vekAdjRel *A = vekCircular(1.5f);
    std::vector<float> w(A->n);
    float sum = 0.0f;
    for (int i = 0; i < A->n; i++) {
        // The divisor is 2 * sigma^2 with sigma 1; an offset of (1, 1) would weigh exp(-1), about
        // 0.37, before normalising.
        w[i] = std::exp(-static_cast<float>(A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i]) / 2.0f);
        sum += w[i];
    }
    for (float &v : w) v /= sum;
    for (unsigned long p = 0; p < img->n; p++) {
        const vekVoxel u = vekMGetVoxelCoord(img.get(), static_cast<int>(p));
        for (int b = 0; b < 2; b++) {
            float s = 0.0f;
            for (int i = 0; i < A->n; i++) {
                const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z, 0};
                if (vekMValidVoxel(img.get(), v)) s += w[i] * img->val[vekMGetVoxelIndex(img.get(), v)][b];
            }
            ASSERT_NEAR(out->val[p][b], s, 1e-4) << p << " " << b;
        }
    }
    vekDestroyAdjRel(&A);
    // The thread count is global, so it is restored afterwards for the tests that follow. The
    // comparison is exact: no voxel may depend on how the work is shared out.
    const int saved = omp_get_max_threads();
    MImageHolder big(noiseImage(300, 200, 1, 3));
    omp_set_num_threads(1);
    MImageHolder one(vekMGaussianFilter(big.get(), 3.0f, 2.0f));
    omp_set_num_threads(4);
    MImageHolder four(vekMGaussianFilter(big.get(), 3.0f, 2.0f));
    omp_set_num_threads(saved);
    EXPECT_EQ(valuesOf(one.get()), valuesOf(four.get()));
}

} // namespace mimage_filters
