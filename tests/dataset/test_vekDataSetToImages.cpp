// Data sets back to images, kernel banks and matrices: what each painter writes where, component
// images, the reference-data checks and the texts of the errors.
#include <cmath>
#include <string>
#include <vector>

#include "dataset/dataset_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekDataSet.h"
#include "vek_test.hpp"

namespace dataset_to_images {

namespace {

using vek::test::AdjRelHolder;
using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::FImageHolder;
using vek::test::imageOf;
using vek::test::ImageHolder;
using vek::test::MImageHolder;
using vek::test::mimageOf;
using vek::test::stderrOf;
using vek::test::valuesOf;

// A data set of n samples over a 3 x 2 reference image of voxel size (2, 3, 1), with the given ids.
DataSet overImage(const std::vector<int> &ids, int nfeats = 1) {
    // Builds a data set of which just the ids matter; labels, groups and weights are left to the
    // tests. An id is a pixel index, 0 to 5 in this image, and may lie outside on purpose.
    DataSet Z(vekCreateDataSet(static_cast<int>(ids.size()), nfeats));
    ImageHolder ref(vekCreateImage(3, 2, 1));
    ref->dx = 2.0f;
    ref->dy = 3.0f;
    // The data set needs a copy of its own, because the holder releases ref when this function
    // returns. The spacing has to be set before this line to be part of the copy.
    vekCopyRefData(Z.get(), ref.get(), VEK_REF_DATA_IMAGE);
    for (std::size_t i = 0; i < ids.size(); i++) Z->sample[i].id = ids[i];
    return Z;
}

TEST(DataSetToImages, LabelImagesPaintTheChosenValueAtEachId) {
    // The image has 6 pixels, so ids 9 and -1 point outside it and their samples must be skipped.
    // Sample 0 paints pixel 4 and sample 1 paints pixel 0.
    DataSet Z = overImage({4, 0, 9, -1});
    const int label[] = {2, 3, 4, 5}, truelabel[] = {7, 8, 9, 10}, group[] = {1, 1, 2, 2};
    for (int i = 0; i < 4; i++) {
        Z->sample[i].label = label[i];
        Z->sample[i].truelabel = truelabel[i];
        Z->sample[i].group = group[i];
    }
    // The counts are what tells the painter that labels or groups exist; values in the samples are
    // not enough for it.
    Z->nclasses = 10;
    Z->ngroups = 2;
    struct Case {
        vekFeatureLabel type;
        bool decrement;
        std::vector<int> image;
    };
    // In the decremented case sample 0 has true label 7 and paints 6 at pixel 4, and sample 1 has
    // 8 and paints 7 at pixel 0. Pixels without a sample stay 0 and are not decremented.
    const Case cases[] = {
        {VEK_LABEL, false, {3, 0, 0, 0, 2, 0}},
        {VEK_CLASS, true, {7, 0, 0, 0, 6, 0}},
        {VEK_GROUP, false, {1, 0, 0, 0, 1, 0}},
    };
    for (const Case &c : cases) {
        ImageHolder out(vekDataSetToLabelImage(Z.get(), nullptr, c.decrement, c.type));
        EXPECT_EQ(valuesOf(out.get()), c.image);
        EXPECT_EQ(out->dx, 2.0f);
        EXPECT_EQ(out->dy, 3.0f);
    }
    ImageHolder groups(vekDataSetClusterInformationToLabelImage(Z.get(), nullptr, true));
    // Both visible samples are in group 1, which decrements to 0 and so looks the same as the
    // background.
    EXPECT_EQ(valuesOf(groups.get()), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    Z->ngroups = 0; // not checked here
    ImageHolder again(vekDataSetClusterInformationToLabelImage(Z.get(), nullptr, false));
    EXPECT_EQ(valuesOf(again.get()), (std::vector<int>{1, 0, 0, 0, 1, 0}));
}

TEST(DataSetToImages, ComponentsShowTheirSamplesValueWhateverTheIds) {
    // Sample c - 1 stands for component c; its id is a region number here, as superpixel sets
    // may have it, or -1.
    DataSet Z = overImage({1, -1, 3});
    for (int i = 0; i < 3; i++) Z->sample[i].label = 10 * (i + 1);
    Z->nclasses = 3;
    // Component 2 stands for sample 1, whose id is -1, and yet it is painted with that sample's
    // label 20: ids are ignored once a component image is given. The pixels with 0 and -2 belong
    // to no component and stay 0.
    ImageHolder comp(imageOf(3, 2, 1, {1, 1, 2, 3, 0, -2}));
    ImageHolder out(vekDataSetToLabelImage(Z.get(), comp.get(), false, VEK_LABEL));
    EXPECT_EQ(valuesOf(out.get()), (std::vector<int>{10, 10, 20, 30, 0, 0}));
    ImageHolder groups(vekDataSetClusterInformationToLabelImage(Z.get(), comp.get(), false));
    // None of these samples was given a group, so the result is all zeros and not an error.
    EXPECT_EQ(valuesOf(groups.get()), (std::vector<int>{0, 0, 0, 0, 0, 0}));

    // The highest component is 2 while the data set has 3 samples.
    ImageHolder two(imageOf(3, 2, 1, {1, 1, 2, 2, 1, 2}));
    EXPECT_EQ(fatalOf([&] { vekDataSetToLabelImage(Z.get(), two.get(), false, VEK_LABEL); }),
              "vekDataSetToLabelImage: Number of compoments different from number of dataset samples");
    // This image has 6 pixels and 3 components, just as needed, but is 2 x 3 instead of 3 x 2, so
    // the shape alone is what gets it refused.
    ImageHolder other(imageOf(2, 3, 1, {1, 1, 2, 2, 3, 3}));
    EXPECT_NE(fatalOf([&] { vekDataSetObjectMap(Z.get(), other.get(), 255, -1); }), "");
}

TEST(DataSetToImages, PaintersRefuseWhatTheyCannotPaint) {
    DataSet Z = overImage({0, 1});
    DataSet bare(vekCreateDataSet(2, 1));
    vekMMKernel *K = nullptr;
    {
        // The inner scope releases the adjacency relation as soon as the kernel bank is built, so
        // K must not depend on it afterwards.
        AdjRelHolder A(vekCircular(1.0f));
        K = vekCreateMMKernel(A.get(), 1, 2);
    }
    DataSet bank(vekCreateDataSet(2, 1));
    vekCopyRefData(bank.get(), K, VEK_REF_DATA_MMKERNEL);
    // K can be destroyed because the data set made its own copy; the cases below still read the
    // bank's reference data through k.
    vekDestroyMMKernel(&K);
    const vekDataSet *z = Z.get(), *b = bare.get(), *k = bank.get();
    struct Case {
        std::string got, want;
    };
    // The calls run while this array is being built, before the loop starts. Three data sets reach
    // different checks: b has no reference data, k has reference data that is not an image, and z
    // has an image but neither classes nor groups.
    const Case cases[] = {
        {fatalOf([] { vekDataSetToLabelImage(nullptr, nullptr, false, VEK_LABEL); }),
         "vekDataSetToLabelImage: Dataset is NULL"},
        {fatalOf([&] { vekDataSetToLabelImage(b, nullptr, false, VEK_LABEL); }),
         "vekDataSetToLabelImage: ReferData is NULL"},
        {fatalOf([&] { vekDataSetClustersToQuantizedImage(k, false); }),
         "vekDataSetClustersToQuantizedImage: Reference Data Type should be an Image"},
        {fatalOf([&] { vekDataSetToLabelImage(z, nullptr, false, VEK_LABEL); }),
         "vekDataSetToLabelImage: DataSet has no labeled samples"},
        {fatalOf([&] { vekDataSetToLabelImage(z, nullptr, false, VEK_GROUP); }),
         "vekDataSetToLabelImage: DataSet has no grouped samples"},
        {fatalOf([&] { vekDataSetToLabelImage(z, nullptr, false, VEK_WEIGHT); }),
         "vekDataSetToLabelImage: Label type must be VEK_LABEL, VEK_CLASS or VEK_GROUP"},
        {fatalOf([] { vekDataSetObjectMap(nullptr, nullptr, 255, -1); }),
         "vekDataSetObjectMap: DataSet is NULL"},
        {fatalOf([&] { vekDataSetObjectMap(b, nullptr, 255, -1); }),
         "vekDataSetObjectMap: Reference Data is NULL"},
        {fatalOf([&] { vekDataSetObjectMap(k, nullptr, 255, -1); }),
         "vekDataSetObjectMap: Reference Data Type should be an Image (or FImage or MImage)"},
        {fatalOf([&] { vekDataSetWeight(b); }), "vekDataSetWeight: It requires an associated image"},
        {fatalOf([&] { vekDataSetWeight(k); }), "vekDataSetWeight: Reference data must be an image"},
        {fatalOf([&] { vekDataSetToMMKernel(b); }), "vekDataSetToMMKernel: It requires a MMKernel dataset"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
    // Labels in the samples do not stand in for nclasses.
    Z->sample[0].label = 1;
    EXPECT_EQ(fatalOf([&] { vekDataSetToLabelImage(z, nullptr, false, VEK_LABEL); }),
              "vekDataSetToLabelImage: DataSet has no labeled samples");
}

TEST(DataSetToImages, ObjectMapsNormaliseTheWeightsOfTheChosenSamples) {
    DataSet Z = overImage({0, 1, 2, 3});
    const float weight[] = {0.0f, 0.5f, 1.0f, 0.3f};
    const int label[] = {1, 2, 2, 3};
    for (int i = 0; i < 4; i++) Z->sample[i].weight = weight[i], Z->sample[i].label = label[i];
    // Repeats the float arithmetic with minimum 0 and maximum 1 instead of listing literals, so
    // that truncation gives the same integers: 0.5 becomes 127.5 and then 127.
    const auto scaled = [&](int i) { return static_cast<int>((weight[i] - 0.0f) / 1.0f * 255.0f); };
    ImageHolder all(vekDataSetObjectMap(Z.get(), nullptr, 255, -1));
    EXPECT_EQ(valuesOf(all.get()), (std::vector<int>{0, scaled(1), scaled(2), scaled(3), 0, 0}));
    // With label 2 chosen, samples 1 and 2 are painted. The weight 0.5 still gives 127, not 0, so
    // the lower end of the range is not the smallest chosen weight.
    ImageHolder two(vekDataSetObjectMap(Z.get(), nullptr, 255, 2));
    EXPECT_EQ(valuesOf(two.get()), (std::vector<int>{0, 127, 255, 0, 0, 0}));
    // Components 4, 3, 2 and 1 stand for samples 3, 2, 1 and 0. Samples 2 and 1 have label 2 and
    // paint 255 and 127; the others are left at 0, as is the pixel outside any component.
    ImageHolder comp(imageOf(3, 2, 1, {4, 4, 3, 2, 1, 0}));
    ImageHolder spread(vekDataSetObjectMap(Z.get(), comp.get(), 255, 2));
    EXPECT_EQ(valuesOf(spread.get()), (std::vector<int>{0, 0, 255, 127, 0, 0}));
    // Equal weights make the range maximum - minimum zero, and the map must then be 0 everywhere
    // instead of the result of a division by zero.
    for (int i = 0; i < 4; i++) Z->sample[i].weight = 0.7f;
    ImageHolder flat(vekDataSetObjectMap(Z.get(), nullptr, 255, -1));
    EXPECT_EQ(valuesOf(flat.get()), std::vector<int>(6, 0));
    DataSet empty = overImage({});
    EXPECT_NE(fatalOf([&] { vekDataSetObjectMap(empty.get(), nullptr, 255, -1); }), "");
}

TEST(DataSetToImages, WeightsAreRoundedHalfAwayFromZero) {
    // Pixel 4 has no sample and is expected to stay 0, between the values of pixels 3 and 5.
    DataSet Z = overImage({0, 1, 2, 3, 5});
    const float weight[] = {-1.5f, 2.5f, 0.49f, -0.5f, 7.0f};
    for (int i = 0; i < 5; i++) Z->sample[i].weight = weight[i];
    ImageHolder out(vekDataSetWeight(Z.get()));
    EXPECT_EQ(valuesOf(out.get()), (std::vector<int>{-2, 3, 0, -1, 0, 7}));
    // The reference has dx 2, but the weight image keeps spacing 1, unlike the label images above.
    EXPECT_EQ(out->dx, 1.0f);
}

TEST(DataSetToImages, ClusterColoursAreTheGroupMeansAndFewFeaturesKeepNeutralChroma) {
    // Group 1 has means 15.5, 105 and 190, and group 2 has 51.5, 60.5 and 70. They are truncated,
    // not rounded, to 15, 105, 190 and 51, 60, 70, and go to val, Cb and Cr in that order.
    DataSet Z = overImage({0, 1, 2, 3}, 3);
    const float feats[4][3] = {{10, 100, 200}, {21, 110, 180}, {50, 60, 70}, {53, 61, 70}};
    for (int i = 0; i < 4; i++) {
        for (int f = 0; f < 3; f++) Z->sample[i].feat[f] = feats[i][f];
        Z->sample[i].group = i < 2 ? 1 : 2;
    }
    Z->ngroups = 2;
    ImageHolder out(vekDataSetClustersToQuantizedImage(Z.get(), true));
    // An assertion that stops the test, because the lines below read Cb.
    ASSERT_NE(out->Cb, nullptr);
    EXPECT_EQ(valuesOf(out.get()), (std::vector<int>{15, 15, 51, 51, 0, 0}));
    EXPECT_EQ(out->Cb[1], 105);
    EXPECT_EQ(out->Cr[0], 190);
    EXPECT_EQ(out->Cb[3], 60);
    EXPECT_EQ(out->Cr[2], 70);
    // Pixel 5 has no sample, so it shows the background chroma: the middle of the range given by
    // the reference's depth, for instance 128 for 8 bits.
    const int neutral = out->Cb[5];
    EXPECT_EQ(neutral, 1 << (vekImageDepth(static_cast<const vekImage *>(Z->ref_data)) - 1));
    EXPECT_EQ(out->dx, 2.0f);

    // The samples still hold three values, but just the first is used now. It gives the brightness
    // 51 as before, while both chroma bands fall back to the neutral value.
    Z->nfeats = 1;
    ImageHolder grey(vekDataSetClustersToQuantizedImage(Z.get(), true));
    EXPECT_EQ(grey->val[2], 51);
    EXPECT_EQ(grey->Cb[2], neutral);
    EXPECT_EQ(grey->Cr[0], neutral);
    // With the flag false, groups are expected from 0 to ngroups - 1. Samples 0 and 1, in group 1,
    // still fit, so sample 2 is the first one reported.
    EXPECT_EQ(fatalOf([&] { vekDataSetClustersToQuantizedImage(Z.get(), false); }),
              "vekDataSetClustersToQuantizedImage: Sample 2 is in group 2, outside 0..1");
}

TEST(DataSetToImages, PixelResultsAreCodedAndSignedByTheirLabel) {
    ImageHolder img(vekCreateImage(3, 2, 1));
    DataSet Z(vekCreateDataSet(6, 1));
    // The first four samples cover the pairs of true label and label: 2/2 gives 255, 1/2 gives
    // 170, 2/1 gives 85 and 1/1 gives 0. The last two have a 0 on one side and are painted 0.
    const int truelabel[] = {2, 1, 2, 1, 0, 2}, label[] = {2, 2, 1, 1, 2, 0};
    const float weight[] = {0.5f, 0.25f, 0.25f, 1.0f, 2.0f, 3.0f};
    for (int i = 0; i < 6; i++) {
        Z->sample[i].truelabel = truelabel[i];
        Z->sample[i].label = label[i];
        Z->sample[i].weight = weight[i];
    }
    ImageHolder codes(vekPixelDataSetToImage(Z.get(), img.get()));
    EXPECT_EQ(valuesOf(codes.get()), (std::vector<int>{255, 170, 85, 0, 0, 0}));
    FImageHolder signs(vekPixelDataSetToFImage(Z.get(), img.get()));
    // The sign follows label, not truelabel: label 2 keeps the weight positive, and labels 1 and 0
    // make it negative. Sample 4 has true label 0 but label 2, hence +2.
    EXPECT_EQ(valuesOf(signs.get()), (std::vector<float>{0.5f, 0.25f, -0.25f, -1.0f, 2.0f, -3.0f}));
    ImageHolder small(vekCreateImage(2, 2, 1));
    // Both pixel functions and the edge function tested below report a size mismatch with this
    // same text.
    EXPECT_EQ(fatalOf([&] { vekPixelDataSetToImage(Z.get(), small.get()); }),
              "vekEdgesDataSetToImage: incompatible dimensions ");
    EXPECT_EQ(fatalOf([&] { vekPixelDataSetToFImage(Z.get(), small.get()); }),
              "vekEdgesDataSetToImage: incompatible dimensions ");
}

TEST(DataSetToImages, EdgeStrengthAccumulatesLabelledPositiveWeightsAtBothEnds) {
    MImageHolder mimg(mimageOf(3, 2, 1, 1, {1, 2, 3, 4, 5, 6}));
    AdjRelHolder A(vekCircular(1.0f));
    DataSet E;
    stderrOf([&] { E.reset(vekMImageToEdgesDataSet(mimg.get(), A.get())); });
    // Entry 0 of the relation is the pixel itself and gives no edge, so a pixel has n - 1 edges.
    const int k = A->n - 1;
    std::vector<float> want(6, 0.0f);
    for (int s = 0; s < E->nsamples; s++) {
        // Labels and weights follow cycles of 3 and 5, so that the two reasons for leaving out an
        // edge, the wrong label and a weight that is not positive, occur both apart and together.
        E->sample[s].label = s % 3 == 0 ? 1 : 2;
        E->sample[s].weight = s % 5 == 0 ? -1.0f : 0.125f * static_cast<float>(s);
        // Undoes the edge numbering s = p * k + (i - 1): with k = 4, edge 9 starts at pixel 2 and
        // uses neighbour 2. Edges that leave the image have a number too, which keeps this
        // division exact.
        const int p = s / k, i = s % k + 1;
        const int x = p % 3 + A->dx[i], y = p / 3 + A->dy[i];
        if (E->sample[s].label != 2 || E->sample[s].weight <= 0.0f || x < 0 || x >= 3 || y < 0 || y >= 2)
            continue;
        // An accepted edge adds its weight to the pixel it starts from and to its neighbour, so a
        // pixel collects from its own edges and from those that reach it.
        want[static_cast<std::size_t>(p)] += E->sample[s].weight;
        want[static_cast<std::size_t>(x + 3 * y)] += E->sample[s].weight;
    }
    vekFImage *out = nullptr;
    const std::string err = stderrOf([&] { out = vekEdgesDataSetToFImage(E.get(), mimg.get(), A.get()); });
    EXPECT_EQ(err, "(6 x " + std::to_string(6 * k) + "):\n");
    EXPECT_EQ(valuesOf(out), want);
    vekDestroyFImage(&out);
    // One sample less breaks the rule that the edge set has pixels * (n - 1) samples, which is the
    // check that must fail here.
    E->nsamples--;
    EXPECT_EQ(fatalOf([&] { vekEdgesDataSetToFImage(E.get(), mimg.get(), A.get()); }),
              "vekEdgesDataSetToImage: incompatible dimensions ");
}

TEST(DataSetToMatrices, SelectedSamplesGiveHomogeneousRowsAndOneHotLabels) {
    DataSet Z = vek::test::dataSetOf({{1, 2}, {3, 4}, {5, 6}, {7, 8}}, 2);
    const unsigned status[] = {VEK_TRAIN, VEK_TEST, VEK_TRAIN | VEK_PROTOTYPE, VEK_TEST};
    const int truelabel[] = {1, 3, 0, 4};
    for (int i = 0; i < 4; i++) Z->sample[i].status = status[i], Z->sample[i].truelabel = truelabel[i];
    Z->nclasses = 3;
    // Takes ownership: the matrix is destroyed after its rows are copied, so calls can be nested
    // in the expectations without leaking. The const_cast is needed because destroying wants a
    // pointer it can set to null.
    const auto rows = [](const vekMatrix *M) {
        std::vector<std::vector<float>> out;
        for (int r = 0; r < M->nrows; r++)
            out.emplace_back(M->val + M->tbrow[r], M->val + M->tbrow[r] + M->ncols);
        vekMatrix *m = const_cast<vekMatrix *>(M);
        vekDestroyMatrix(&m);
        return out;
    };
    using Rows = std::vector<std::vector<float>>;
    EXPECT_EQ(rows(vekDataSetToFeatureMatrixHomogCoord(Z.get(), VEK_TRAIN)), (Rows{{1, 2, 1}, {5, 6, 1}}));
    // The test samples are 1 and 3. True label 3 sets the third column; true label 4 is above
    // nclasses and gives a row of zeros, as true label 0 does in the training rows below. Such
    // samples keep their row, so rows still match those of the feature matrix.
    EXPECT_EQ(rows(vekDataSetToLabelsMatrix(Z.get(), VEK_TEST)), (Rows{{0, 0, 1}, {0, 0, 0}}));
    EXPECT_EQ(rows(vekDataSetToLabelsMatrix(Z.get(), VEK_TRAIN)), (Rows{{1, 0, 0}, {0, 0, 0}}));
    // The 8-bit mask is widened with its sign: 0x80 also selects the bits above it.
    EXPECT_EQ(rows(vekDataSetToFeatureMatrixHomogCoord(Z.get(), static_cast<char>(0x80))), (Rows{{5, 6, 1}}));
    for (int i = 0; i < 4; i++) Z->sample[i].status = VEK_TEST;
    vekMatrix *none = vekDataSetToFeatureMatrixHomogCoord(Z.get(), VEK_TRAIN);
    // When no sample matches, the matrix is still created, with 0 rows and its usual width of 2
    // features + 1.
    EXPECT_EQ(none->nrows, 0);
    EXPECT_EQ(none->ncols, 3);
    vekDestroyMatrix(&none);
}

} // namespace

} // namespace dataset_to_images
