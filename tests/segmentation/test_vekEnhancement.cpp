// Image preparation for delineation: argument errors and warnings, the hand-checked weights of the
// gradient vector field, the binarisation's class of trained voxels, and results that must not
// depend on the thread count. Comparisons with NumPy models are in
// tests/python/segmentation/test_enhancement.py.
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "forest/forest_helpers.hpp"
#include "vekCommon.h"
#include "vekFImage.h"
#include "vekImageGradient.h"
#include "vekMImage.h"
#include "vekSegmentation.h"
#include "vek_test.hpp"

namespace enhancement {

using namespace vek::test;

namespace {

struct FImageDel {
    void operator()(vekFImage *p) const { vekDestroyFImage(&p); }
};
using FImage = std::unique_ptr<vekFImage, FImageDel>;

// The three components of a vector field, the array released.
std::vector<FImage> takeField(vekFImage **field) {
    std::vector<FImage> out;
    for (int k = 0; k < 3; k++) out.emplace_back(field[k]);
    std::free(field);
    return out;
}

Image colourImage(int xs, int ys, const std::vector<int> &y, const std::vector<int> &cb, const std::vector<int> &cr) {
    Image img(vekCreateColorImage(xs, ys, 1, 8));
    for (int p = 0; p < img->n; p++) {
        img->val[p] = y[static_cast<std::size_t>(p)];
        img->Cb[p] = static_cast<unsigned short>(cb[static_cast<std::size_t>(p)]);
        img->Cr[p] = static_cast<unsigned short>(cr[static_cast<std::size_t>(p)]);
    }
    return img;
}

// Two flat halves, 20 on the left and 200 on the right, with a ramp between them.
Image twoHalves(int xs, int ys) {
    Image img(vekCreateImage(xs, ys, 1));
    for (int p = 0; p < img->n; p++) {
        const int x = p % xs;
        img->val[p] = x < xs / 2 - 1 ? 20 : x > xs / 2 ? 200 : 110;
    }
    return img;
}

} // namespace

TEST(GradientVectorField, PlanarWeightsUseTheRealQuotientForK) {
    // I = x on a 3 x 3 image: at the centre, the x component is the sum over the eight neighbours of
    // dx * dx * e^(-|d|/K) / |d| with K = 2 (1 + 1) / 9 (an integer quotient would make K 0).
    Image img = ownedImageOf(3, 3, 1, {0, 1, 2, 0, 1, 2, 0, 1, 2});
    img->dx = 0.5f;
    const std::vector<FImage> f = takeField(vekGradientVectorField(img.get(), nullptr));
    const double K = 4.0 / 9.0, r2 = std::sqrt(2.0);
    const double expected = 2.0 * std::exp(-1.0 / K) + 4.0 * std::exp(-r2 / K) / r2;
    EXPECT_NEAR(f[0]->val[4], expected, 1e-6);
    EXPECT_NEAR(f[1]->val[4], 0.0, 1e-7);
    EXPECT_EQ(f[2]->val[4], 0.0f);
    EXPECT_EQ(f[0]->dx, 0.5f);
    // A mask leaves the voxels outside it at 0 and still reads their values as neighbours.
    const Image mask = ownedImageOf(3, 3, 1, {0, 0, 0, 0, 1, 0, 0, 0, 0});
    const std::vector<FImage> g = takeField(vekGradientVectorField(img.get(), mask.get()));
    EXPECT_EQ(g[0]->val[4], f[0]->val[4]);
    for (int p = 0; p < 9; p++) {
        if (p != 4) {
            EXPECT_EQ(g[0]->val[p], 0.0f) << p;
        }
    }
}

TEST(GradientVectorField, ColourKeepsTheLargestSignedSumPerComponent) {
    // Y grows to the right, Cb to the left and Cr downwards: x takes Y's positive sum, y Cr's.
    const std::vector<int> y = {0, 5, 10, 0, 5, 10, 0, 5, 10}, cb = {90, 60, 30, 90, 60, 30, 90, 60, 30},
                           cr = {0, 0, 0, 40, 40, 40, 80, 80, 80};
    const Image img = colourImage(3, 3, y, cb, cr);
    const std::vector<FImage> f = takeField(vekGradientVectorField(img.get(), nullptr));
    const Image luminance = ownedImageOf(3, 3, 1, y), red = ownedImageOf(3, 3, 1, cr);
    const std::vector<FImage> fy = takeField(vekGradientVectorField(luminance.get(), nullptr));
    const std::vector<FImage> fr = takeField(vekGradientVectorField(red.get(), nullptr));
    EXPECT_EQ(f[0]->val[4], fy[0]->val[4]);
    EXPECT_EQ(f[1]->val[4], fr[1]->val[4]);
    EXPECT_GT(f[1]->val[4], 0.0f);
}

TEST(AdaptiveThresholds, ResultsDoNotDependOnTheThreadCount) {
    std::mt19937 rng(3);
    const Image img = randomImage(97, 61, 1, 0, 255, rng);
    const Adj A(vekCircular(1.5f));
    std::vector<std::vector<int>> runs;
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        const Image above(vekAboveAdaptiveThreshold(img.get(), nullptr, A.get(), 1.05f, 4, 255));
        const Image below(vekBelowAdaptiveThreshold(img.get(), nullptr, A.get(), 0.95f, 4, 255));
        std::vector<int> v = valuesOf(above.get());
        const std::vector<int> w = valuesOf(below.get());
        v.insert(v.end(), w.begin(), w.end());
        runs.push_back(v);
    }
    omp_set_num_threads(omp_get_num_procs());
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(BinarizeByOPF, TrainedVoxelsKeepTheirClassAndOneClassFillsTheImage) {
    const Image img = twoHalves(16, 8);
    // Threshold between the halves: a clean split, the trained voxels included.
    const Image out(vekBinarizeByOPF(img.get(), img.get(), 100, 0.25f));
    for (int p = 0; p < out->n; p++) EXPECT_EQ(out->val[p], img->val[p] <= 100 ? 255 : 0) << p;
    // T above every value: all voxels are at most T, and so is every trained voxel.
    const Image all(vekBinarizeByOPF(img.get(), img.get(), 1000, 0.1f));
    EXPECT_EQ(valuesOf(all.get()), std::vector<int>(static_cast<std::size_t>(img->n), 255));
    // T below every value: none is.
    const Image none(vekBinarizeByOPF(img.get(), img.get(), -1, 0.1f));
    EXPECT_EQ(valuesOf(none.get()), std::vector<int>(static_cast<std::size_t>(img->n), 0));
}

TEST(EnhanceObject, SeedLabelsWithAGapStillTrainAboveFiveHundredSeeds) {
    // 600 seeds of labels 0 and 2 (none of label 1): the stratified draw over the labels present.
    Image img = twoHalves(40, 30);
    // Unseeded voxels between the classes, so that certainties differ.
    for (int p = 29 * 40 + 1; p < img->n; p += 2) img->val[p] = 160;
    std::vector<Seed> seeds;
    for (int p = 0; p < img->n && seeds.size() < 600; p += 2) seeds.push_back({p, img->val[p] == 200 ? 2 : 0});
    const LSet S = seedsOf(seeds);
    vekRandomSeed(3);
    const Image obj(vekEnhanceObject(img.get(), S.get(), 1));
    ASSERT_TRUE(obj);
    for (int p = 0; p < img->n; p++) {
        if (img->val[p] == 20) {
            EXPECT_EQ(obj->val[p], 0) << p;
        } else if (img->val[p] == 200) {
            EXPECT_GT(obj->val[p], 0) << p;
        }
    }
}

TEST(EnhancementErrors, MessagesNameTheReportingFunction) {
    const Image grey = ownedImageOf(3, 2, 1, {1, 2, 3, 4, 5, 6}), other = ownedImageOf(2, 3, 1, {1, 2, 3, 4, 5, 6});
    const Image colour = colourImage(3, 2, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0});
    const Adj A(vekCircular(1.5f));
    MImage mimg(vekCreateMImage(3, 2, 1, 1));
    const std::string domain = "Images with different domains";
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { vekEnhanceEdges(grey.get(), A.get(), nullptr, 1.5f); }, "vekEnhanceEdges: Combination factor must be in [0,1]"},
        {[&] { vekEnhanceEdges(grey.get(), A.get(), nullptr, -0.5f); }, "vekEnhanceEdges: Combination factor must be in [0,1]"},
        {[&] { vekMEnhanceEdges(mimg.get(), A.get(), nullptr, 2.0f); }, "vekMEnhanceEdges: Combination factor must be in [0,1]"},
        {[&] { vekMEnhanceEdges(mimg.get(), nullptr, nullptr, 0.5f); }, "vekMEnhanceEdges: Adjacency relation is NULL"},
        {[&] { vekEnhanceWhenCrIsGreaterThanCb(grey.get()); }, "vekEnhanceWhenCrIsGreaterThanCb: Image must be colored"},
        {[&] { vekDistColorVoxelsColorImage(grey.get(), 0, 1); }, "vekDistColorVoxelsColorImage: Image must be colored"},
        {[&] { vekDistColorVoxelsColorImage(colour.get(), 0, 6); }, "vekDistColorVoxelsColorImage: Invalid voxel 6: outside [0, 6)"},
        {[&] { vekDistColorVoxelsGreyImage(grey.get(), -1, 1); }, "vekDistColorVoxelsGreyImage: Invalid voxel -1: outside [0, 6)"},
        {[&] { vekAboveAdaptiveThreshold(grey.get(), nullptr, nullptr, 1.0f, 1, 1); },
         "vekAboveAdaptiveThreshold: Adjacency relation is NULL"},
        {[&] { vekBinarizeByOPF(grey.get(), grey.get(), 3, 0.1f); },
         "vekBinarizeByOPF: Percentage is too low for this image: no voxel to train on"},
        {[&] { vekEnhanceObject(grey.get(), seedsOf({{6, 1}}).get(), 1); }, "vekEnhanceObject: Invalid element 6: outside [0, 6)"},
    };
    for (const auto &[call, message] : cases) EXPECT_EQ(fatalOf(call), message);
    const std::vector<std::pair<std::function<void()>, std::string>> domains = {
        {[&] { vekCombineGradImages(grey.get(), other.get(), 255, 0.5f); }, "vekCombineGradImages"},
        {[&] { vekBinarizeByOPF(grey.get(), other.get(), 3, 0.5f); }, "vekBinarizeByOPF"},
        {[&] { vekGradientVectorField(grey.get(), other.get()); }, "vekGradientVectorField"},
        {[&] { vekBelowAdaptiveThreshold(grey.get(), other.get(), A.get(), 1.0f, 1, 1); }, "vekBelowAdaptiveThreshold"},
    };
    for (const auto &[call, name] : domains) EXPECT_EQ(fatalOf(call).find(name + ": " + domain), 0u) << name;
}

TEST(EnhancementWarnings, CopiesAndNullResults) {
    // Cr never above Cb: a copy of the colour image.
    const Image colour = colourImage(2, 2, {1, 2, 3, 4}, {5, 5, 5, 5}, {5, 4, 0, 5});
    Image out;
    const std::string printed = stdoutOf([&] { out.reset(vekEnhanceWhenCrIsGreaterThanCb(colour.get())); });
    EXPECT_EQ(printed, "\nWarning in vekEnhanceWhenCrIsGreaterThanCb: \nNo differences between color channels\n");
    ASSERT_TRUE(out && out->Cr != nullptr);
    EXPECT_EQ(valuesOf(out.get()), valuesOf(colour.get()));
    EXPECT_EQ(out->Cr[1], 4);
    // No object seed: null, under the grey entry's name, whichever entry was called.
    const Image grey = twoHalves(8, 4);
    const LSet bg = seedsOf({{0, 0}, {1, 0}});
    MImage mimg(vekImageToMImage(grey.get(), GRAY_CSPACE));
    vekImage *none = nullptr;
    EXPECT_EQ(stdoutOf([&] { none = vekMEnhanceObject(mimg.get(), bg.get(), 3); }),
              "\nWarning in vekEnhanceObject: \nMarkers make no clusters for object 3\n");
    EXPECT_EQ(none, nullptr);
    // ... and the edge enhancement then gives the basins themselves.
    const Adj A(vekCircular(1.5f));
    const LSet objOnly = seedsOf({{7, 2}, {15, 3}});
    const Image basins(vekImageBasins(grey.get(), A.get()));
    Image edges;
    stdoutOf([&] { edges.reset(vekEnhanceEdges(grey.get(), A.get(), objOnly.get(), 0.5f)); });
    EXPECT_EQ(valuesOf(edges.get()), valuesOf(basins.get()));
}

} // namespace enhancement
