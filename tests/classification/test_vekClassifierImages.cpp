// Image classification by OPF on synthetic two-region images (grey, colour, 3-D, smoothed or not)
// and its errors; the decision-boundary images of a trained generic classifier: sizes, the files,
// the rows against the classifier's own labels of the points, the wrapping band and the warning.
// Comparisons with scikit-learn are in tests/python/classification/test_generic_classifier.py.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "classification/classification_helpers.hpp"
#include "core/file_helpers.hpp"
#include "vekClassification.h"
#include "vekColor.h"
#include "vekImageFile.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace classifier_images {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::stdoutOf;

struct ImageDeleter {
    void operator()(vekImage *img) const noexcept { vekDestroyImage(&img); }
};
using Image = std::unique_ptr<vekImage, ImageDeleter>;
struct SeedsDeleter {
    void operator()(vekLabeledSet *S) const noexcept { vekDestroyLabeledSet(&S); }
};
using Seeds = std::unique_ptr<vekLabeledSet, SeedsDeleter>;
struct MImageDeleter {
    void operator()(vekMImage *img) const noexcept { vekDestroyMImage(&img); }
};

// The graph with the data set training made for it.
struct Trained {
    vekCplGraph *g;
    explicit Trained(vekCplGraph *graph) : g(graph) {}
    ~Trained() {
        vekDataSet *Z = g->Z;
        vekDestroyCplGraph(&g);
        vekDestroyDataSet(&Z);
    }
};

// Left half dark, right half bright, with a gentle ramp; colour images get two different hues.
Image twoRegions(int xsize, int ysize, int zsize, bool colour) {
    Image img(colour ? vekCreateColorImage(xsize, ysize, zsize, 8) : vekCreateImage(xsize, ysize, zsize));
    for (int p = 0; p < img->n; p++) {
        const int x = p % xsize;
        const bool right = x >= xsize / 2;
        img->val[p] = (right ? 180 : 60) + (p * 7) % 11;
        if (colour) {
            img->Cb[p] = right ? 90 : 170;
            img->Cr[p] = right ? 160 : 100;
        }
    }
    return img;
}

// Seeds along a column of each half, off the image's border rows: label `left` on the left, `right`
// on the right (-1: none).
Seeds columnSeeds(const vekImage *img, int left, int right) {
    vekLabeledSet *S = nullptr;
    for (int z = 0; z < img->zsize; z++) {
        for (int y = 1; y < img->ysize - 1; y += 2) {
            const int base = y * img->xsize + z * img->xsize * img->ysize;
            if (left >= 0) vekInsertLabeledSet(&S, base + 2, left);
            if (right >= 0) vekInsertLabeledSet(&S, base + img->xsize - 3, right);
        }
    }
    return Seeds(S);
}

bool interior(const vekImage *img, int p) {
    const int x = p % img->xsize, y = (p / img->xsize) % img->ysize, z = p / (img->xsize * img->ysize);
    return x > 0 && y > 0 && x < img->xsize - 1 && y < img->ysize - 1 && (img->zsize < 3 || (z > 0 && z < img->zsize - 1));
}

TEST(ImageClassifier, LabelsEachRegionByItsSeeds) {
    // The smoothing filter sums only the neighbours inside the domain, which darkens the border
    // voxels: with it only the interior is expected to follow the regions.
    const struct {
        int zsize;
        bool colour;
        float smooth;
    } cases[] = {{1, false, 0.0f}, {1, true, 0.0f}, {1, true, 0.01f}, {4, false, 0.01f}, {1, false, -1.0f}};
    for (const auto &c : cases) {
        Image img = twoRegions(24, 16, c.zsize, c.colour);
        Seeds seeds = columnSeeds(img.get(), 1, 2);
        Trained t(vekTrainImageClassifierByOPF(img.get(), seeds.get(), c.smooth));
        EXPECT_EQ(t.g->Z->nfeats, c.colour ? 3 : 1);
        // The training and the test set keep the bands they were made of as reference data
        // (without smoothing, the image's own conversion), each its own.
        DataSet test(vekBuildTestImageDataSet(img.get(), c.smooth));
        const std::unique_ptr<vekMImage, MImageDeleter> plain(
            vekImageToMImage(img.get(), c.colour ? LAB_CSPACE : GRAY_CSPACE));
        EXPECT_NE(t.g->Z->ref_data, test->ref_data);
        for (const vekDataSet *Z : {static_cast<const vekDataSet *>(t.g->Z), static_cast<const vekDataSet *>(test.get())}) {
            ASSERT_EQ(Z->ref_data_type, VEK_REF_DATA_MIMAGE);
            const auto *bands = static_cast<const vekMImage *>(Z->ref_data);
            ASSERT_EQ(bands->n, static_cast<unsigned long>(img->n));
            ASSERT_EQ(bands->m, static_cast<unsigned long>(Z->nfeats));
            EXPECT_EQ(bands->zsize, img->zsize);
            for (int i = 0; i < Z->nsamples; i++) {
                const int p = Z->sample[i].id;
                for (int b = 0; b < Z->nfeats; b++) {
                    EXPECT_EQ(bands->val[p][b], Z->sample[i].feat[b]);
                    if (c.smooth <= 0.0f) {
                        EXPECT_EQ(bands->val[p][b], plain->val[p][b]);
                    }
                }
            }
        }
        vekImage *membership = nullptr;
        Image label(vekClassifyImageByOPF(img.get(), t.g, c.smooth, 100, &membership));
        Image member(membership);
        ASSERT_EQ(label->n, img->n);
        int most = 0;
        for (int p = 0; p < img->n; p++) {
            if (c.smooth > 0.0f && !interior(img.get(), p)) continue;
            const bool right = p % img->xsize >= img->xsize / 2;
            EXPECT_EQ(label->val[p], right ? 1 : 0) << c.zsize << c.colour << c.smooth << " " << p;
            // The map shows the certainties of the second class (the object), scaled to 100.
            if (right) {
                most = std::max(most, member->val[p]);
            } else {
                EXPECT_EQ(member->val[p], 0) << p;
            }
        }
        EXPECT_GE(most, 50);
        Image unasked(vekClassifyImageByOPF(img.get(), t.g, c.smooth, 100, nullptr));
        EXPECT_EQ(std::vector<int>(unasked->val, unasked->val + img->n), std::vector<int>(label->val, label->val + img->n));
    }
}

TEST(ImageClassifier, BlackImageIsNotSmoothed) {
    // The deviation f x maximum is 0: no kernel is made, the bands are the raw values.
    for (const int zsize : {1, 3}) {
        Image img(vekCreateImage(12, 8, zsize));
        DataSet Z(vekBuildTestImageDataSet(img.get(), 0.5f));
        ASSERT_EQ(Z->nsamples, img->n);
        for (int i = 0; i < Z->nsamples; i++) {
            EXPECT_EQ(Z->sample[i].feat[0], 0.0f);
            EXPECT_EQ(Z->sample[i].status, static_cast<unsigned>(VEK_TEST));
        }
    }
}

TEST(ImageClassifier, Errors) {
    Image img = twoRegions(24, 16, 1, false);
    Seeds only1 = columnSeeds(img.get(), 1, -1), only2 = columnSeeds(img.get(), -1, 2);
    Seeds both = columnSeeds(img.get(), 1, 2);
    Trained t(vekTrainImageClassifierByOPF(img.get(), both.get(), 0.0f));
    const std::string seedsMsg = "vekTrainImageClassifierByOPF: Seeds do not represent a valid training set";
    const struct {
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {[&] { vekTrainImageClassifierByOPF(nullptr, both.get(), 0.0f); }, "vekTrainImageClassifierByOPF: Training Image is NULL"},
        {[&] { vekTrainImageClassifierByOPF(img.get(), nullptr, 0.0f); },
         "vekTrainImageClassifierByOPF: Training Marker Set is NULL"},
        {[&] { vekTrainImageClassifierByOPF(img.get(), only1.get(), 0.0f); }, seedsMsg},
        {[&] { vekTrainImageClassifierByOPF(img.get(), only2.get(), 0.0f); }, seedsMsg},
        {[&] { vekClassifyImageByOPF(nullptr, t.g, 0.0f, 1, nullptr); }, "vekClassifyImage: Testing Image is NULL"},
        {[&] { vekBuildTestImageDataSet(nullptr, 0.0f); }, "vekClassifyImage: Testing Image is NULL"},
        {[&] { vekClassifyImageByOPF(img.get(), nullptr, 0.0f, 1, nullptr); },
         "vekClassifyImageByOPF: Complete graph is NULL"},
    };
    for (const auto &c : cases) EXPECT_EQ(fatalOf(c.call), c.error);
}

// ---- Decision-boundary images ----

struct FrontDeleter {
    void operator()(vekGenericClassifier *c) const noexcept { vekDestroyGenericClassifier(&c); }
};
using Front = std::unique_ptr<vekGenericClassifier, FrontDeleter>;

// Four features, two classes split by the sign of the first feature.
DataSet fourFeatures() {
    DataSet Z(vekCreateDataSet(8, 4));
    const float x[8][4] = {{-3, 1, 0, 2}, {-2, 0, 1, 1}, {-1, 2, 3, 0}, {-4, 1, 1, 1},
                           {3, 0, 2, 1},  {2, 1, 0, 3},  {1, 3, 1, 0},  {4, 2, 2, 2}};
    for (int i = 0; i < 8; i++) {
        for (int f = 0; f < 4; f++) Z->sample[i].feat[f] = x[i][f];
        Z->sample[i].truelabel = i < 4 ? 1 : 2;
        Z->sample[i].status = VEK_TRAIN;
    }
    Z->nclasses = 2;
    return Z;
}

// The palette's hues are drawn from a generator seeded with the current second, so two classes
// get one colour about once in 360 calls. The tables drawn just before and just after a call
// bracket the one the call drew: when either gives classes 1 and 2 one colour, the checks that
// the two classes look different cannot hold and are skipped.
template <typename F>
bool classesMayShareAColour(F &&call) {
    auto collides = [] {
        vekColorTable *t = vekCreateColorTable(3);
        const bool same = std::equal(t->color[1].val, t->color[1].val + 3, t->color[2].val);
        vekDestroyColorTable(&t);
        return same;
    };
    const bool before = collides();
    call();
    return before || collides();
}

TEST(DecisionImages, RowsFollowTheClassifierAndFilesLand) {
    vek::test::ScratchDir dir;
    vek::test::WorkingDir here(dir.path());
    DataSet Z = fourFeatures();
    Front knn(vekCreateGenericClassifier(VEK_CLASSIFIER_KNN));
    vekTrainGenericClassifier(knn.get(), Z.get());
    const std::string warning = "\nWarning in vekEstimateClassifierBoundariesDecision: \nThe color table scheme was "
                                "altered. Check if this function keeps working. Afterwards, remove this warning.\n";
    vekImage *out = nullptr;
    std::string printed;
    const bool shared = classesMayShareAColour(
        [&] { printed = stdoutOf([&] { out = vekEstimateClassifierBoundariesDecision(Z.get(), knn.get()); }); });
    EXPECT_EQ(printed, warning);
    Image img(out);
    ASSERT_EQ(img->xsize, 257);
    ASSERT_EQ(img->ysize, 4);
    ASSERT_TRUE(vekIsColorImage(img.get()));
    // Row 0 runs from sample 3 (class 1) to sample 7 (class 2): its two ends differ, and a colour
    // stands for one label throughout the image.
    auto colour = [&](int p) { return std::vector<int>{img->val[p], img->Cb[p], img->Cr[p]}; };
    if (!shared) {
        EXPECT_NE(colour(0), colour(256));
    }
    for (int x = 0; x < 257; x++) {
        DataSet point(vekCreateDataSet(1, 4));
        for (int j = 0; j < 4; j++) {
            const float a = Z->sample[3].feat[j], b = Z->sample[7].feat[j];
            point->sample[0].feat[j] = a + static_cast<float>(x) * ((b - a) / 256.0f);
        }
        point->sample[0].status = VEK_TEST;
        vekPredictGenericClassifier(knn.get(), point.get());
        EXPECT_EQ(colour(x), colour(point->sample[0].label == 1 ? 0 : 256)) << x;
    }
    Image a(vekReadImageByExt("a.ppm")), b(vekReadImageByExt("b.ppm"));
    EXPECT_EQ(a->xsize, 257);
    EXPECT_EQ(a->ysize, 4);
    EXPECT_EQ(b->xsize, 20);
    EXPECT_EQ(b->ysize, 200);
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(vekEstimateClassifierBoundariesDecision(nullptr, knn.get()), nullptr); }),
              warning);
}

TEST(DecisionImages, GridSpansTheSegments) {
    DataSet Z = fourFeatures();
    Front knn(vekCreateGenericClassifier(VEK_CLASSIFIER_KNN));
    vekTrainGenericClassifier(knn.get(), Z.get());
    vekImage *out = nullptr;
    const bool shared = classesMayShareAColour([&] { out = vekEstimateClassifierBoundariesDecision2(Z.get(), knn.get()); });
    Image img(out);
    ASSERT_EQ(img->xsize, 21);
    ASSERT_EQ(img->ysize, 40);
    auto colour = [&](int x, int y) {
        const int p = x + y * 21;
        return std::vector<int>{img->val[p], img->Cb[p], img->Cr[p]};
    };
    // Row 0: from sample 3 (least first feature, class 1) to sample 7 (greatest, class 2).
    if (!shared) {
        EXPECT_NE(colour(0, 0), colour(20, 0));
    }
    // Anchor rows hold their extreme samples: feature 1 from sample 1 (class 1) to 6 (class 2),
    // feature 2 from 0 to 2 (both class 1), feature 3 from 2 (class 1) to 5 (class 2).
    const auto one = colour(0, 0), two = colour(20, 0);
    EXPECT_EQ(colour(0, 10), one);
    EXPECT_EQ(colour(20, 10), two);
    EXPECT_EQ(colour(20, 20), one);
    EXPECT_EQ(colour(20, 30), two);
    // The last band blends row 30 into row 0: its last column runs from sample 5 to sample 7, all
    // nearer class 2 (points left at zero would be nearer class 1).
    for (int y = 31; y < 40; y++) EXPECT_EQ(colour(20, y), two) << y;
    // Two colours only.
    std::set<std::vector<int>> seen;
    for (int y = 0; y < 40; y++) {
        for (int x = 0; x < 21; x++) seen.insert(colour(x, y));
    }
    if (shared) {
        EXPECT_LE(seen.size(), 2u);
    } else {
        EXPECT_EQ(seen.size(), 2u);
    }
    EXPECT_EQ(vekEstimateClassifierBoundariesDecision2(nullptr, knn.get()), nullptr);
    DataSet none(vekCreateDataSet(0, 4));
    EXPECT_EQ(vekEstimateClassifierBoundariesDecision2(none.get(), knn.get()), nullptr);
}

TEST(DecisionImages, LabelsWithoutAColourArePaintedBlack) {
    // The classifier knows class 2; the data set says one class, so the table has colours for 0 and 1.
    DataSet Z = fourFeatures();
    Front knn(vekCreateGenericClassifier(VEK_CLASSIFIER_KNN));
    vekTrainGenericClassifier(knn.get(), Z.get());
    Z->nclasses = 1;
    Image img(vekEstimateClassifierBoundariesDecision2(Z.get(), knn.get()));
    const vekColor black = vekRGBtoYCbCr(vekColor{{0, 0, 0}, 0.0f}, 255);
    // Row 0 ends at sample 7, of class 2.
    const int last = 20;
    EXPECT_EQ(img->val[last], black.val[0]);
    EXPECT_EQ(img->Cb[last], black.val[1]);
    EXPECT_EQ(img->Cr[last], black.val[2]);
    EXPECT_NE(std::vector<int>({img->val[0], img->Cb[0], img->Cr[0]}),
              std::vector<int>({black.val[0], black.val[1], black.val[2]}));
}

TEST(DecisionImages, OneSampleGivesEqualRows) {
    DataSet Z = fourFeatures();
    Front knn(vekCreateGenericClassifier(VEK_CLASSIFIER_KNN));
    vekTrainGenericClassifier(knn.get(), Z.get());
    DataSet one(vekCreateDataSet(1, 4));
    for (int j = 0; j < 4; j++) one->sample[0].feat[j] = Z->sample[5].feat[j];
    one->nclasses = 2;
    Image img(vekEstimateClassifierBoundariesDecision2(one.get(), knn.get()));
    for (int p = 1; p < img->n; p++) EXPECT_EQ(img->val[p], img->val[0]);
}

} // namespace

} // namespace classifier_images
