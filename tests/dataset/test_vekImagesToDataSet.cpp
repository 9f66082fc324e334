// Images, multiband images, regions, seeds, boxes, tiles, edges, kernel banks and matrices to data
// sets, and true labels from images and seeds. Features against NumPy models live in
// tests/python/dataset/test_dataset_images.py; here: small hand-checked cases, the record fields, the
// reference data and the errors.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <omp.h>

#include "dataset/dataset_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekKernel.h"
#include "vekLabeledSet.h"
#include "vekRoi.h"
#include "vek_test.hpp"

namespace images_to_dataset {

namespace {

using vek::test::AdjRelHolder;
using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::imageOf;
using vek::test::ImageHolder;
using vek::test::MImageHolder;
using vek::test::mimageOf;
using vek::test::stderrOf;
using vek::test::stdoutOf;

// Owns the seed list so that it is destroyed when the test leaves its scope, also after a failed
// ASSERT. Functions take the holder by reference, since two holders with the same pointer would
// both destroy the list.
struct LabeledSetHolder {
    vekLabeledSet *S = nullptr;
    ~LabeledSetHolder() { vekDestroyLabeledSet(&S); }
};

// A seed set whose list order is that of `seeds` (elem, label).
void fillSeeds(LabeledSetHolder &h, const std::vector<std::pair<int, int>> &seeds) {
    // Inserting puts a new element at the head of the list, so walking `seeds` backwards leaves
    // its first pair at the front. The seed tests rely on this when they compare sample 0 with
    // seeds[0].
    for (auto it = seeds.rbegin(); it != seeds.rend(); ++it) vekInsertLabeledSet(&h.S, it->first, it->second);
}

// Copies the vector out, so that one EXPECT_EQ compares the whole of it. The caller gives the
// length, because a sample record does not know it; it must not exceed the set's nfeats.
std::vector<float> featuresOf(const vekSample &s, int nfeats) {
    return std::vector<float>(s.feat, s.feat + nfeats);
}

// Gives the ids in sample order, so one comparison checks which voxels were taken, how many and in
// what order.
std::vector<int> idsOf(const vekDataSet *Z) {
    std::vector<int> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].id);
    return out;
}

// Returns the raw bit masks, so a comparison also fails when a record has a bit more than
// expected.
std::vector<unsigned> statusOf(const vekDataSet *Z) {
    std::vector<unsigned> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].status);
    return out;
}

// A 3 x 2 colour image: Y p, Cb 100 + p, Cr 200 + p.
vekImage *colourImage() {
    // The caller owns the result. The three planes use separate ranges (0..5, 100..105, 200..205),
    // so a feature value tells both its plane and its voxel.
    vekImage *img = vekCreateColorImage(3, 2, 1, 8);
    for (int p = 0; p < img->n; p++) {
        img->val[p] = p;
        img->Cb[p] = static_cast<unsigned short>(100 + p);
        img->Cr[p] = static_cast<unsigned short>(200 + p);
    }
    return img;
}

// `n` and `flag` are arguments of the destroy call, so they must describe the array by the time
// the holder goes out of scope. `flag` repeats the copy flag the tiles were made with.
struct DataSetArray {
    vekDataSet **Zs = nullptr;
    int n = 0;
    bool flag = false;
    ~DataSetArray() { vekDestroyDataSetArray(&Zs, n, flag); }
};

// For a set whose feat pointers belong to another set. Destroying it the usual way would release
// feature vectors that the other set still owns.
struct SetsWithoutFeats {
    vekDataSet *Z = nullptr;
    ~SetsWithoutFeats() { vekDestroyDataSetWithoutFeatVectors(&Z); }
};

// ---- Integer images ----

TEST(ImagesToDataSet, GreyAndColourVoxelsGiveValueOrYCbCrAndACopyOfTheImage) {
    // The values include 0 and -1 to show that a whole image gives one sample per voxel: neither
    // zero nor a negative value is taken as background here.
    ImageHolder grey(imageOf(3, 2, 1, {5, -1, 7, 0, 9, 2}));
    DataSet G(vekImageToDataSet(grey.get()));
    ASSERT_EQ(G->nsamples, 6);
    ASSERT_EQ(G->nfeats, 1);
    for (int p = 0; p < 6; p++) EXPECT_EQ(G->sample[p].feat[0], static_cast<float>(grey->val[p]));
    EXPECT_EQ(idsOf(G.get()), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(statusOf(G.get()), std::vector<unsigned>(6, VEK_TEST));
    EXPECT_EQ(G->ntrainsamples, 0);
    ASSERT_EQ(G->ref_data_type, VEK_REF_DATA_IMAGE);
    const auto *ref = static_cast<const vekImage *>(G->ref_data);
    // A different pointer with equal values shows that the set keeps its own copy of the image,
    // independent of the one the caller holds.
    EXPECT_NE(ref, grey.get());
    EXPECT_EQ(vek::test::valuesOf(ref), vek::test::valuesOf(grey.get()));

    ImageHolder colour(colourImage());
    DataSet C(vekImageToDataSet(colour.get()));
    ASSERT_EQ(C->nfeats, 3);
    // Voxel 4 carries its luminance first, then Cb and Cr: 4, 100 + 4, 200 + 4.
    EXPECT_EQ(featuresOf(C->sample[4], 3), (std::vector<float>{4, 104, 204}));
    EXPECT_NE(static_cast<const vekImage *>(C->ref_data)->Cb, nullptr);
}

TEST(ImagesToDataSet, BoundingBoxIsInclusiveClipsItsEndAndRefusesItsBeginOutside) {
    ImageHolder img(vek::test::rampImage(4, 3, 2));
    // The ramp value equals the voxel index x + 4y + 12z, so ids and features can be checked
    // against each other. The box corner (1, 1, 0) is voxel 5 and (2, 2, 1) is voxel 22.
    DataSet Z(vekImageBoundingBoxToDataSet(img.get(), vekBoundingBox{{1, 1, 0, 0}, {2, 2, 1, 0}}));
    // x 1..2, y 1..2, z 0..1 in raster order within the box
    EXPECT_EQ(idsOf(Z.get()), (std::vector<int>{5, 6, 9, 10, 17, 18, 21, 22}));
    EXPECT_EQ(Z->sample[7].feat[0], 22.0f);
    EXPECT_EQ(statusOf(Z.get()), std::vector<unsigned>(8, VEK_TEST));

    DataSet clipped;
    const std::string out = stdoutOf([&] {
        // The end (9, 5, 1) is cut back to the last valid voxel (3, 2, 1), which leaves x 2..3 and
        // y 1..2 in slice 1. The first voxel is 2 + 4 + 12 = 18. The call goes on after printing
        // its notice.
        clipped.reset(vekImageBoundingBoxToDataSet(img.get(), vekBoundingBox{{2, 1, 1, 0}, {9, 5, 1, 0}}));
    });
    EXPECT_NE(out.find("Final Point (9, 5, 1) of the Bound. Box is not a valid pixel/voxel for image with size "
                       "(4, 3, 2).\n It will copied/inserted what it is possible"),
              std::string::npos);
    EXPECT_EQ(idsOf(clipped.get()), (std::vector<int>{18, 19, 22, 23}));

    // Valid x values are 0..3, so 4 is the first one outside. A begin outside the image is fatal,
    // whereas an end outside is clipped.
    EXPECT_EQ(
        fatalOf([&] { vekImageBoundingBoxToDataSet(img.get(), vekBoundingBox{{4, 0, 0, 0}, {4, 0, 0, 0}}); }),
        "vekImageBoundingBoxToDataSet: Initial Point (4, 0, 0) of the Bound. Box is not a valid pixel/voxel "
        "for image with size (4, 3, 2)");
    // Both corners lie inside the image, and x even grows from 2 to 3. One axis running backwards,
    // here y from 2 to 1, is enough for the refusal.
    EXPECT_EQ(
        fatalOf([&] { vekImageBoundingBoxToDataSet(img.get(), vekBoundingBox{{2, 2, 0, 0}, {3, 1, 0, 0}}); }),
        "vekImageBoundingBoxToDataSet: The bounding box ends at (3, 1, 0), before its beginning (2, 2, 0)");
    EXPECT_EQ(fatalOf([] { vekImageBoundingBoxToDataSet(nullptr, vekBoundingBox{}); }),
              "vekImageBoundingBoxToDataSet: Image is NULL");
}

TEST(ImagesToDataSet, RegionsAndObjectsKeepTheirVoxelsInRasterOrder) {
    ImageHolder img(vek::test::rampImage(3, 2, 1, 10));
    // A voxel belongs to the region when its value is not zero: 4, -1 and 1 are all taken, the
    // negative one included.
    ImageHolder region(imageOf(3, 2, 1, {0, 4, 0, -1, 0, 1}));
    DataSet R(vekImageRegionToDataSet(img.get(), region.get()));
    EXPECT_EQ(idsOf(R.get()), (std::vector<int>{1, 3, 5}));
    // Sample 1 is voxel 3, and the ramp starts at 10, hence 13.
    EXPECT_EQ(R->sample[1].feat[0], 13.0f);
    EXPECT_EQ(statusOf(R.get()), std::vector<unsigned>(3, VEK_UNKNOWN | VEK_TRAIN | VEK_SUPERVISED));
    // The records carry the VEK_TRAIN bit while the counter stays 0. Code that needs the number of
    // training samples after this call cannot take it from ntrainsamples.
    EXPECT_EQ(R->ntrainsamples, 0);

    // A 2 x 3 image has the same six voxels as a 3 x 2 one, so comparing voxel counts would not
    // catch this. The domains are compared size by size.
    ImageHolder other(vekCreateImage(2, 3, 1));
    EXPECT_NE(fatalOf([&] { vekImageRegionToDataSet(img.get(), other.get()); }), "");

    // Objects: coordinates (x, y) in 2-D, (x, y, z) in 3-D.
    ImageHolder labels(imageOf(3, 2, 1, {0, 0, 2, 5, 0, 0}));
    DataSet O(vekObjectToDataSet(labels.get()));
    ASSERT_EQ(O->nfeats, 2);
    EXPECT_EQ(idsOf(O.get()), (std::vector<int>{2, 3}));
    // In an image 3 wide, voxel 2 is (2, 0) and voxel 3 is (0, 1). The label values 2 and 5 select
    // the voxels but do not appear among the features.
    EXPECT_EQ(featuresOf(O->sample[0], 2), (std::vector<float>{2, 0}));
    EXPECT_EQ(featuresOf(O->sample[1], 2), (std::vector<float>{0, 1}));
    EXPECT_EQ(O->sample[0].status, static_cast<unsigned>(VEK_UNKNOWN));
    ImageHolder volume(vekCreateImage(2, 2, 2));
    // The last voxel of a 2 x 2 x 2 volume is (1, 1, 1), so a dropped or swapped z would show in
    // the feature count or as a wrong index.
    volume->val[7] = 1;
    DataSet V(vekObjectToDataSet(volume.get()));
    ASSERT_EQ(V->nfeats, 3);
    EXPECT_EQ(featuresOf(V->sample[0], 3), (std::vector<float>{1, 1, 1}));
}

// Runs the same seed lists through the integer and the multiband function, which must agree on
// labels. A list that contains label 0 has its labels raised by one; other lists keep theirs.
TEST(ImagesToDataSet, SeedLabelsFromZeroAreShiftedAndAnEmptySetKeepsTheSearchStart) {
    ImageHolder img(vek::test::rampImage(4, 4, 1));
    MImageHolder mimg(mimageOf(4, 4, 1, 2, std::vector<float>(32, 0.5f)));
    struct Case {
        std::vector<std::pair<int, int>> seeds;
        std::vector<int> truelabels;
        int nclasses;
    };
    // In the first case the labels 0, 1, 0 become 1, 2, 1 with 2 classes. The second starts at 1
    // and is left alone. In the third, 4 and 7 stay as they are and nclasses is 7: the largest
    // label, not the number of distinct ones.
    const Case cases[] = {
        {{{5, 0}, {9, 1}, {2, 0}}, {1, 2, 1}, 2},
        {{{5, 1}, {9, 2}}, {1, 2}, 2},
        {{{3, 4}, {0, 7}}, {4, 7}, 7},
    };
    for (const Case &c : cases) {
        LabeledSetHolder S;
        fillSeeds(S, c.seeds);
        DataSet Z(vekImageSeedsToDataSet(img.get(), S.S));
        EXPECT_EQ(vek::test::trueLabels(Z.get()), c.truelabels);
        EXPECT_EQ(Z->nclasses, c.nclasses);
        EXPECT_EQ(Z->sample[0].id, c.seeds[0].first);
        // The ramp value equals the voxel index, so the feature must repeat the seed's element.
        EXPECT_EQ(Z->sample[0].feat[0], static_cast<float>(c.seeds[0].first));
        EXPECT_EQ(Z->sample[0].status, static_cast<unsigned>(VEK_UNKNOWN | VEK_TRAIN | VEK_SUPERVISED));
        EXPECT_EQ(Z->ntrainsamples, 0);
        DataSet M(vekMImageSeedsToDataSet(mimg.get(), S.S));
        EXPECT_EQ(vek::test::trueLabels(M.get()), c.truelabels);
        EXPECT_EQ(M->nfeats, 2);
        EXPECT_EQ(M->ref_data_type, VEK_REF_DATA_MIMAGE);
    }
    ImageHolder colour(colourImage());
    // A null list is the empty seed set. The set still gets its feature count from the image (1
    // for grey, 3 for colour, 2 for two bands) and its reference data.
    const struct {
        DataSet Z;
        int nfeats;
    } empty[] = {{DataSet(vekImageSeedsToDataSet(img.get(), nullptr)), 1},
                 {DataSet(vekImageSeedsToDataSet(colour.get(), nullptr)), 3},
                 {DataSet(vekMImageSeedsToDataSet(mimg.get(), nullptr)), 2}};
    for (const auto &e : empty) {
        EXPECT_EQ(e.Z->nsamples, 0);
        EXPECT_EQ(e.Z->nfeats, e.nfeats);
        // The maximum over no labels stays at its starting value. Code that allocates or loops by
        // nclasses has to look at nsamples first.
        EXPECT_EQ(e.Z->nclasses, INT_MIN);
        EXPECT_NE(e.Z->ref_data, nullptr);
    }
    LabeledSetHolder outside;
    // A 4 x 4 image has the elements 0..15, so 16 is the first invalid one. Element 3 before it is
    // valid, and the message names the offending element.
    fillSeeds(outside, {{3, 1}, {16, 1}});
    EXPECT_EQ(fatalOf([&] { vekImageSeedsToDataSet(img.get(), outside.S); }),
              "vekImageSeedsToDataSet: Invalid element 16: outside [0, 16)");
}

TEST(ImagesToDataSet, ColourNeighbourhoodsComeInThreeBlocksAndLabelsBecomeTrueLabels) {
    ImageHolder colour(colourImage()); // 3 x 2
    AdjRelHolder A(vekCircular(1.0f));  // origin, then the four 4-neighbours
    DataSet Z(vekImageToDataSetByAdjacencyFeats(colour.get(), nullptr, A.get()));
    // The relation has 5 entries and the image 3 planes, hence 3 * 5 features.
    ASSERT_EQ(Z->nfeats, 15);
    // voxel 4 = (1, 1): its neighbours in relation order, Y block then Cb then Cr, 0 outside
    std::vector<float> want(15, 0.0f);
    for (int i = 0; i < A->n; i++) {
        const int x = 1 + A->dx[i], y = 1 + A->dy[i];
        // The skipped entries keep the 0 that `want` starts with. For voxel (1, 1) of a 3 x 2
        // image, the neighbour (1, 2) falls outside, so one slot in each of the three blocks stays
        // 0.
        if (x < 0 || x >= 3 || y < 0 || y >= 2) continue;
        const int q = x + 3 * y;
        // The slot of a neighbour is its relation index plus 0, 5 or 10 for the plane. The origin
        // comes first, so voxel 4 puts 4, 104 and 204 into slots 0, 5 and 10.
        want[static_cast<std::size_t>(i)] = static_cast<float>(q);
        want[static_cast<std::size_t>(5 + i)] = static_cast<float>(100 + q);
        want[static_cast<std::size_t>(10 + i)] = static_cast<float>(200 + q);
    }
    EXPECT_EQ(featuresOf(Z->sample[4], 15), want);
    EXPECT_EQ(Z->sample[4].status, static_cast<unsigned>(VEK_UNKNOWN));

    // Non-zero labels select the samples, -2 among them, and are stored unchanged as true labels.
    ImageHolder labels(imageOf(3, 2, 1, {0, 3, 3, -2, 0, 8}));
    DataSet L(vekImageToDataSetByAdjacencyFeats(colour.get(), labels.get(), A.get()));
    EXPECT_EQ(idsOf(L.get()), (std::vector<int>{1, 2, 3, 5}));
    EXPECT_EQ(vek::test::trueLabels(L.get()), (std::vector<int>{3, 3, -2, 8}));
    // The class count is 2, the number of distinct positive labels (3 and 8). It is not the
    // largest label, and -2 adds nothing to it.
    EXPECT_EQ(L->nclasses, 2);
    // Sample 3 of the labelled set is voxel 5. Its features equal those from the run without
    // labels, so the label image chooses voxels but does not mask their neighbours.
    EXPECT_EQ(featuresOf(L->sample[3], 15), featuresOf(Z->sample[5], 15));

    // The default relation: 3 x 3 in 2-D, 3 x 3 x 3 in 3-D.
    ImageHolder flat(vek::test::rampImage(4, 4, 1)), volume(vek::test::rampImage(3, 3, 3));
    DataSet F(vekImageToDataSetByAdjacencyFeats(flat.get(), nullptr, nullptr));
    DataSet V(vekImageToDataSetByAdjacencyFeats(volume.get(), nullptr, nullptr));
    EXPECT_EQ(F->nfeats, 9);
    EXPECT_EQ(V->nfeats, 27);
    // Voxel 13 is the centre (1, 1, 1) of the 3 x 3 x 3 volume, so its neighbourhood is the whole
    // volume and holds each of 0..26 once. Sorting makes the check independent of the relation's
    // order.
    std::vector<float> around(V->sample[13].feat, V->sample[13].feat + 27);
    std::sort(around.begin(), around.end());
    for (int q = 0; q < 27; q++) EXPECT_EQ(around[static_cast<std::size_t>(q)], static_cast<float>(q));
}

TEST(ImagesToDataSet, RoiBoxesMustLieInsideAndFeaturesFollowTheMask) {
    // The ramp starts at 1, so a voxel holds its index plus 1 and a real value can never be
    // mistaken for the 0 of an unfilled feature.
    ImageHolder img(vek::test::rampImage(4, 4, 1, 1));
    ImageHolder mask(imageOf(4, 4, 1, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    AdjRelHolder A(vekCircular(1.0f));
    DataSet Z(vekImageROIToDataSetByAdjacencyFeats(img.get(), mask.get(), A.get(),
                                                   vekBoundingBox{{1, 1, 0, 0}, {2, 2, 0, 0}}));
    EXPECT_EQ(idsOf(Z.get()), (std::vector<int>{5, 6, 9, 10}));
    std::vector<float> sorted = featuresOf(Z->sample[0], 5);
    std::sort(sorted.begin(), sorted.end());
    // Voxel 5 holds 6 and its neighbours 1, 4, 6 and 9 hold 2, 5, 7 and 10. Those four lie outside
    // the mask and are read all the same: the mask is tested at the sample's own voxel.
    EXPECT_EQ(sorted, (std::vector<float>{2, 5, 6, 7, 10}));
    // Voxel 6 is in the box but not in the mask. It keeps its place in the set with zero features,
    // so the number of samples depends on the box alone.
    EXPECT_EQ(featuresOf(Z->sample[1], 5), std::vector<float>(5, 0.0f));
    const vekImage *i = img.get(), *m = mask.get();
    const vekAdjRel *a = A.get();
    // Here an end outside the image is fatal, unlike in vekImageBoundingBoxToDataSet, which clips
    // it and goes on.
    EXPECT_EQ(fatalOf([&] {
                  vekImageROIToDataSetByAdjacencyFeats(i, m, a, vekBoundingBox{{1, 1, 0, 0}, {4, 2, 0, 0}});
              }),
              "vekImageROIToDataSetByAdjacencyFeats: Final Point (4, 2, 0) of the Bound. Box is not a valid "
              "pixel/voxel for image with size (4, 4, 1)");
    EXPECT_EQ(
        fatalOf([&] {
            vekImageROIToDataSetByAdjacencyFeats(i, m, a, vekBoundingBox{{-1, 1, 0, 0}, {2, 2, 0, 0}});
        }),
        "vekImageROIToDataSetByAdjacencyFeats: Initial Point (-1, 1, 0) of the Bound. Box is not a valid "
        "pixel/voxel for image with size (4, 4, 1)");
    EXPECT_EQ(fatalOf([&] {
                  vekImageROIToDataSetByAdjacencyFeats(i, m, a, vekBoundingBox{{2, 1, 0, 0}, {1, 2, 0, 0}});
              }),
              "vekImageROIToDataSetByAdjacencyFeats: The bounding box ends at (1, 2, 0), before its "
              "beginning (2, 1, 0)");
}

TEST(ImagesToDataSet, SingleVoxelExtractorsLeaveOutsideEntriesAlone) {
    ImageHolder colour(colourImage());
    AdjRelHolder A(vekCircular(1.0f));
    // -7 does not occur in the image, so an entry that still holds it was not written. The
    // extractors skip neighbours outside the image, so a caller who wants zeros there has to clear
    // the buffer first.
    std::vector<float> feat(15, -7.0f);
    vekSample s{};
    // The record borrows the vector's storage, so the vector must outlive its use and have room
    // for one value per neighbour and plane.
    s.feat = feat.data();
    vekExtractColorAdjacencyFeats(colour.get(), 0, A.get(), &s); // corner (0, 0)
    int untouched = 0;
    for (float f : feat) untouched += f == -7.0f ? 1 : 0;
    EXPECT_EQ(untouched, 6); // two neighbours outside, three values each
    EXPECT_EQ(feat[0], 0.0f);
    // The Cb block starts at slot 5 with the origin, so this is Cb of voxel 0.
    EXPECT_EQ(feat[5], 100.0f);
    std::vector<float> grey(5, -7.0f);
    s.feat = grey.data();
    // Voxel 5 is the corner (2, 1), again with two neighbours outside. The grey extractor reads
    // the luminance of a colour image and writes one value per neighbour, so five slots are
    // enough.
    vekExtractGrayAdjacencyFeats(colour.get(), 5, A.get(), &s);
    EXPECT_EQ(grey[0], 5.0f);
    EXPECT_EQ(std::count(grey.begin(), grey.end(), -7.0f), 2);
    // Six voxels have the indices 0..5, so 6 is the first index refused.
    EXPECT_EQ(fatalOf([&] { vekExtractGrayAdjacencyFeats(colour.get(), 6, A.get(), &s); }),
              "vekExtractGrayAdjacencyFeats: Voxel 6 is outside the image of 6 voxels");
}

TEST(ImagesToDataSet, BoxArraysExcludeTheEndAndRefuseBoxesLargerThanTheFeatures) {
    ImageHolder img(vek::test::rampImage(3, 3, 2));
    vekBoundingBoxArray *boxes = vekCreateBoundingBoxArray(3);
    // The end is exclusive in this function, in contrast to the inclusive boxes of the functions
    // above. This box holds 2 * 2 * 1 = 4 voxels.
    boxes->val[0] = vekBoundingBox{{0, 1, 0, 0}, {2, 3, 1, 0}};  // x 0..1, y 1..2, z 0
    boxes->val[1] = vekBoundingBox{{1, 1, 1, 0}, {1, 3, 2, 0}};  // begin == end in x: nothing
    // Clipping the exclusive end to (3, 3, 2) leaves the voxel (2, 2, 1), whose index and ramp
    // value are 2 + 3 * 2 + 9 = 17.
    boxes->val[2] = vekBoundingBox{{2, 2, 1, 0}, {5, 9, 7, 0}};  // clipped to one voxel
    DataSet Z(vekBoundingBoxArrayToDataSet(img.get(), boxes, 5));
    ASSERT_EQ(Z->nsamples, 3);
    // x outermost, then y, z innermost
    EXPECT_EQ(featuresOf(Z->sample[0], 5), (std::vector<float>{3, 6, 4, 7, 0}));
    // An empty box still gives a sample, so sample i always belongs to box i.
    EXPECT_EQ(featuresOf(Z->sample[1], 5), std::vector<float>(5, 0.0f));
    EXPECT_EQ(featuresOf(Z->sample[2], 5), (std::vector<float>{17, 0, 0, 0, 0}));
    // A sample stands for a box and not for a voxel, so it has no id, and the set keeps no
    // reference image to look one up in.
    EXPECT_EQ(Z->sample[0].id, -1);
    EXPECT_EQ(Z->ref_data, nullptr);
    // A box with fewer voxels than features is padded with zeros, but one with more is refused,
    // not cut short. Box 0 has 4 voxels, one too many for 3 features.
    EXPECT_EQ(fatalOf([&] { vekBoundingBoxArrayToDataSet(img.get(), boxes, 3); }),
              "vekBoundingBoxArrayToDataSet: Box 0 holds 4 voxels of the image, more than the 3 features");
    vekDestroyBoundingBoxArray(&boxes);
}

TEST(ImagesToDataSet, ForestRootsBecomeSamplesAndAForestWithoutRootsGivesNone) {
    ImageHolder img(vek::test::rampImage(3, 3, 1, 1));
    AdjRelHolder A(vekCircular(1.0f));
    vekImageForest *fst = vekCreateImageForest(img.get(), A.get());
    // A predecessor of -1 marks a root. First every voxel points to voxel 4, then voxels 4 and 8
    // are made roots, which leaves exactly two.
    for (int p = 0; p < 9; p++) fst->pred->val[p] = 4;
    fst->pred->val[4] = -1;
    fst->pred->val[8] = -1;
    fst->label->val[4] = 11;
    fst->label->val[8] = 12;
    DataSet Z(vekImageForestToDataSet(fst, A.get()));
    ASSERT_EQ(Z->nsamples, 2);
    // The ids come from the label map at the roots and are not the voxel indices 4 and 8.
    EXPECT_EQ(idsOf(Z.get()), (std::vector<int>{11, 12}));
    std::vector<float> corner(A->n, 0.0f);
    for (int i = 0; i < A->n; i++) {
        const int x = 2 + A->dx[i], y = 2 + A->dy[i];
        // The root (2, 2) has x and y of at least 1 in its neighbourhood, so the upper bounds
        // suffice. The entries for (3, 2) and (2, 3) keep 0; the origin gives 1 + 2 + 6 = 9.
        if (x < 3 && y < 3) corner[static_cast<std::size_t>(i)] = static_cast<float>(1 + x + 3 * y);
    }
    EXPECT_EQ(featuresOf(Z->sample[1], A->n), corner);
    // With both roots pointing to voxel 0, no predecessor is -1 any more. The result is an empty
    // set that still has the relation's feature count.
    fst->pred->val[4] = fst->pred->val[8] = 0;
    DataSet none(vekImageForestToDataSet(fst, A.get()));
    EXPECT_EQ(none->nsamples, 0);
    EXPECT_EQ(none->nfeats, A->n);
    vekDestroyImageForest(&fst);
}

TEST(ImagesToDataSet, BorderSamplesAreDrawnByTheGeneratorAndAdjustedWhenFew) {
    ImageHolder img(vek::test::rampImage(5, 5, 1));
    DataSet Z(vekImageToDataSet(img.get()));
    // distance below 1 from the border: the 16 frame voxels
    vekRandomSeed(7);
    DataSet B(vekImageBorderDataSet(Z.get(), 1, 5));
    ASSERT_EQ(B->nsamples, 5);
    std::vector<int> candidates;
    // The candidates must be listed in raster order, since the random numbers are positions in
    // this list.
    for (int p = 0; p < 25; p++) {
        const int x = p % 5, y = p / 5;
        if (x == 0 || y == 0 || x == 4 || y == 4) candidates.push_back(p);
    }
    // Seeding again with the same number makes the model draw the sequence the function has drawn.
    // Another draw before the loop would shift the remaining ones.
    vekRandomSeed(7);
    for (int j = 0; j < 5; j++) {
        const int r = vekRandomInteger(0, static_cast<int>(candidates.size()) - 1);
        EXPECT_EQ(B->sample[j].id, candidates[static_cast<std::size_t>(r)]);
        EXPECT_EQ(B->sample[j].feat[0], static_cast<float>(candidates[static_cast<std::size_t>(r)]));
        // The last candidate takes the place of the drawn one, so no voxel is drawn twice. The
        // first draw is from 0..15, the second from 0..14. Removing it in another way would
        // reorder the list and change which voxels later draws hit.
        candidates[static_cast<std::size_t>(r)] = candidates.back();
        candidates.pop_back();
    }
    EXPECT_EQ(B->ref_data_type, VEK_REF_DATA_IMAGE);
    DataSet all;
    // The centre of a 5 x 5 image is at distance 2 from the border, which is not below 2, so 24
    // voxels qualify. A request for 100 is lowered to 24 with a warning and is not an error.
    const std::string out = stdoutOf([&] { all.reset(vekImageBorderDataSet(Z.get(), 2, 100)); });
    EXPECT_NE(out.find("Warning in vekBorderFromImageDataSet: \nAdjusting number of samples"),
              std::string::npos);
    EXPECT_EQ(all->nsamples, 24); // every voxel but the centre
    DataSet bare(vekCreateDataSet(2, 1));
    EXPECT_EQ(fatalOf([&] { vekImageBorderDataSet(bare.get(), 1, 1); }),
              "vekBorderFromImageDataSet: This is not an image dataset");
    // Voxel ids of a 5 x 5 image end at 24. The change damages Z for further use, so this check
    // comes last.
    Z->sample[3].id = 25;
    EXPECT_EQ(fatalOf([&] { vekImageBorderDataSet(Z.get(), 1, 1); }),
              "vekBorderFromImageDataSet: Sample 3 has id 25, which is not a voxel of the reference image");
}

// ---- Multiband images ----

TEST(MImagesToDataSet, LabelImagesOfAnotherDomainOrWithoutObjectsAreRefused) {
    MImageHolder mimg(mimageOf(3, 2, 1, 1, {1, 2, 3, 4, 5, 6}));
    // The voxel count is six in both images, so the refusal depends on comparing the three sizes.
    ImageHolder wrong(vekCreateImage(2, 3, 1));
    EXPECT_EQ(
        fatalOf([&] { vekMImageToDataSet(mimg.get(), wrong.get(), 0.0f); }),
        "vekMImageToDataSet: Multiband Image and Label Image have different domains: (3, 2, 1) != (2, 3, 1");
    // Objects need a positive label here: an image of 0 and -1 counts as empty.
    // vekImageRegionToDataSet differs, since it takes negative values as part of the region.
    ImageHolder background(imageOf(3, 2, 1, {0, -1, -1, 0, 0, -1}));
    EXPECT_EQ(fatalOf([&] { vekMImageToDataSet(mimg.get(), background.get(), 0.0f); }),
              "vekMImageToDataSet: Empty label image");
}

TEST(MImagesToDataSet, ARingTakesItsFirstVoxelInCircleOrderAndAScatteredLabelWarns) {
    // A 7 x 7 square ring of label 1 around a background hole, and label 2 on two far corners.
    std::vector<int> labels(11 * 11, 0);
    for (int y = 0; y < 7; y++) {
        for (int x = 0; x < 7; x++) {
            if (x == 0 || y == 0 || x == 6 || y == 6) labels[static_cast<std::size_t>(x + 11 * y)] = 1;
        }
    }
    // The two voxels are (0, 10) and (10, 10), so their mean (5, 10) lies on background far from
    // both.
    labels[10 * 11] = 2;
    labels[10 + 11 * 10] = 2;
    ImageHolder L(imageOf(11, 11, 1, labels));
    MImageHolder mimg(mimageOf(11, 11, 1, 1, std::vector<float>(121, 1.0f)));
    DataSet Z;
    const std::string out = stdoutOf([&] { Z.reset(vekMImageToDataSet(mimg.get(), L.get(), 1.0f)); });
    ASSERT_EQ(Z->nsamples, 2);
    // The ring's mean position is (3, 3); count 24 gives a search radius of 4.
    AdjRelHolder A(vekCircular(4.0f));
    int first = -1;
    // The model starts at 1 because entry 0 is the mean position itself, which is in the hole of
    // the ring. It stops at the first hit, so it depends on the order of the relation just as the
    // function does.
    for (int i = 1; i < A->n && first < 0; i++) {
        const int x = 3 + A->dx[i], y = 3 + A->dy[i];
        // No upper bound is tested: from (3, 3) a radius of 4 reaches at most 7, inside the 11
        // columns and rows.
        if (x >= 0 && y >= 0 && labels[static_cast<std::size_t>(x + 11 * y)] == 1) first = x + 11 * y;
    }
    EXPECT_EQ(Z->sample[0].id, first);
    // The band value comes first, followed by x and y. The coordinates are those of the voxel
    // found on the ring, not the mean (3, 3).
    EXPECT_EQ(featuresOf(Z->sample[0], 3),
              (std::vector<float>{1.0f, static_cast<float>(first % 11), static_cast<float>(first / 11)}));
    // Label 2 has no voxel near its mean position, so the sample stays in the set with id -1. Code
    // that uses ids as voxel indices must check for it.
    EXPECT_EQ(Z->sample[1].id, -1);
    EXPECT_NE(
        out.find("Sample id not found for label 2, this function only guarantee to find the centroids for "
                 "connected components for efficiency purposes, TO NOT CHANGE THIS"),
        std::string::npos);
    // its coordinates are those of the rounded mean position (5, 10)
    EXPECT_EQ(Z->sample[1].feat[1], 5.0f);
    EXPECT_EQ(Z->sample[1].feat[2], 10.0f);
}

TEST(MImagesToDataSet, BoxesCopyOrShareTheSamplesOfTheirVoxels) {
    MImageHolder mimg(mimageOf(4, 3, 1, 2, std::vector<float>(24, 0.0f)));
    // The second band is the negative of the first, so a sample that mixes up voxels or bands is
    // seen at once.
    for (int p = 0; p < 12; p++)
        mimg->val[p][0] = static_cast<float>(p), mimg->val[p][1] = -static_cast<float>(p);
    DataSet Z(vekMImageToDataSet(mimg.get(), nullptr, 0.0f));
    Z->nclasses = 3;
    Z->ngroups = 4;
    // Voxel 6 lies inside the box and becomes sample 1 of the result, so the checks below can see
    // which of its fields are carried over.
    Z->sample[6].truelabel = 2;
    Z->sample[6].status = VEK_TRAIN;
    const vekBoundingBox bb{{1, 1, 0, 0}, {2, 2, 0, 0}};
    SetsWithoutFeats shared;
    // With false the new records point at Z's feature vectors, so Z must outlive them and this set
    // has to be destroyed without touching them.
    shared.Z = vekMImageBoundingBoxToDataSet(Z.get(), false, bb);
    DataSet copied(vekMImageBoundingBoxToDataSet(Z.get(), true, bb));
    for (const vekDataSet *B :
         {static_cast<const vekDataSet *>(shared.Z), static_cast<const vekDataSet *>(copied.get())}) {
        EXPECT_EQ(idsOf(B), (std::vector<int>{5, 6, 9, 10}));
        EXPECT_EQ(B->nclasses, 3);
        EXPECT_EQ(B->ngroups, 4);
        EXPECT_EQ(B->sample[1].truelabel, 2);
        // The true label of voxel 6 is carried over, but its VEK_TRAIN status is not: the samples
        // start again as test samples, and ntrainsamples is 0 to match.
        EXPECT_EQ(statusOf(B), std::vector<unsigned>(4, VEK_TEST));
        EXPECT_EQ(B->ntrainsamples, 0);
        EXPECT_EQ(featuresOf(B->sample[3], 2), (std::vector<float>{10, -10}));
        ASSERT_NE(B->ref_data, nullptr);
        const auto *box = static_cast<const vekBoundingBox *>(B->ref_data);
        EXPECT_EQ(box->begin.x, 1);
        EXPECT_EQ(box->end.y, 2);
    }
    // Sample 2 of the box is voxel 9. Equal pointers prove sharing, and different ones prove the
    // copy.
    EXPECT_EQ(shared.Z->sample[2].feat, Z->sample[9].feat);
    EXPECT_NE(copied->sample[2].feat, Z->sample[9].feat);

    // The box is the set's own: copies copy it, writers leave it out, painters refuse it.
    DataSet again(vekCopyDataSet(copied.get(), true));
    EXPECT_NE(again->ref_data, copied->ref_data);
    EXPECT_EQ(std::memcmp(again->ref_data, copied->ref_data, sizeof(vekBoundingBox)), 0);
    // mkdtemp writes the generated name into its argument, so the template must be a writable
    // array and not a string literal.
    char dir[] = "/tmp/vek-box-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/box.zip";
    const std::string warned = stdoutOf([&] { vekWriteDataSet(copied.get(), "%s", path.c_str()); });
    EXPECT_NE(warned.find("it is written without reference data"), std::string::npos);
    DataSet read(vekReadDataSet("%s", path.c_str()));
    EXPECT_EQ(read->ref_data, nullptr);
    EXPECT_EQ(read->ref_data_type, VEK_REF_DATA_NULL);
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(path.c_str());
    rmdir(dir);
    // Painting a label image needs the size of an image, and the box kept as reference data is of
    // another type.
    EXPECT_EQ(fatalOf([&] { vekDataSetToLabelImage(copied.get(), nullptr, false, VEK_CLASS); }),
              "vekDataSetToLabelImage: Reference Data Type should be an Image");

    // Z's own feature count, whatever the image's band count.
    Z->nfeats = 1;
    DataSet narrow(vekMImageBoundingBoxToDataSet(Z.get(), true, bb));
    EXPECT_EQ(narrow->nfeats, 1);
    // The feature count is put back before the next check, so that the wrong sample count is the
    // one thing left to complain about.
    Z->nfeats = 2;
    // Box voxels are looked up by index in the sample array, so the set must have a sample for
    // each of the 4 * 3 = 12 voxels.
    Z->nsamples = 11;
    EXPECT_EQ(fatalOf([&] { vekMImageBoundingBoxToDataSet(Z.get(), true, bb); }),
              "vekMImageBoundingBoxToDataSet: The data set has 11 samples, not one per voxel of its "
              "reference image (12)");
    // The valid count is restored so that the call gets as far as checking the box. Rows are 0..2,
    // so y = 3 is outside.
    Z->nsamples = 12;
    EXPECT_EQ(
        fatalOf([&] {
            vekMImageBoundingBoxToDataSet(Z.get(), true, vekBoundingBox{{0, 3, 0, 0}, {1, 3, 0, 0}});
        }),
        "vekMImageBoundingBoxToDataSet: Initial Point (0, 3, 0) of the Bound. Box is not a valid pixel/voxel "
        "for image with size (4, 3, 1)");
    // This set has the right number of samples but no reference data, which is reported as a
    // missing image. The next check gives it an integer image, which is refused for its type
    // instead.
    DataSet grey(vekCreateDataSet(12, 2));
    EXPECT_EQ(fatalOf([&] { vekMImageBoundingBoxToDataSet(grey.get(), true, bb); }),
              "vekMImageBoundingBoxToDataSet: Image is NULL");
    ImageHolder plain(vekCreateImage(4, 3, 1));
    vekSetRefData(grey.get(), plain.get(), VEK_REF_DATA_IMAGE);
    EXPECT_EQ(fatalOf([&] { vekMImageBoundingBoxToDataSet(grey.get(), true, bb); }),
              "vekMImageBoundingBoxToDataSet: The referenced data type of the dataset is not an mimage ");
}

TEST(MImagesToDataSet, TilesCoverTheImageOnceWithTheBoxesOfTheTiling) {
    MImageHolder mimg(mimageOf(7, 5, 3, 1, std::vector<float>(105, 2.0f)));
    DataSet Z(vekMImageToDataSet(mimg.get(), nullptr, 0.0f));
    for (bool copy : {false, true}) {
        DataSetArray tiles;
        tiles.flag = copy;
        // The number asked for is a request; the number of tiles made is the return value, which
        // also sizes the later destruction.
        tiles.n = vekMImageTilesToDataSetArray(Z.get(), 4, &tiles.Zs, copy);
        int tx = 0, ty = 0, tz = 0;
        // The expected tiling comes from the same helpers. At most 105 / 4 = 26 voxels per tile,
        // by integer division, is turned into tile counts per axis.
        vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(7, 5, 3, 105 / 4, &tx, &ty, &tz);
        vekImageTiles *boxes = vekMImageTilesByEquallyDividingAxes(mimg.get(), tx, ty, tz);
        ASSERT_EQ(tiles.n, boxes->ntiles);
        std::vector<int> seen(105, 0);
        for (int t = 0; t < tiles.n; t++) {
            const vekDataSet *T = tiles.Zs[t];
            const vekBoundingBox b = boxes->tile_coords[t];
            // A tile set carries its box as reference data, in the order of the tiling.
            EXPECT_EQ(std::memcmp(T->ref_data, &b, sizeof b), 0);
            // The tile boxes have inclusive ends, hence the + 1 on each axis.
            EXPECT_EQ(T->nsamples,
                      (b.end.x - b.begin.x + 1) * (b.end.y - b.begin.y + 1) * (b.end.z - b.begin.z + 1));
            for (int i = 0; i < T->nsamples; i++) {
                seen[static_cast<std::size_t>(T->sample[i].id)]++;
                if (!copy) {
                    EXPECT_EQ(T->sample[i].feat, Z->sample[T->sample[i].id].feat);
                }
            }
        }
        // Exactly one visit per voxel means the tiles neither overlap nor leave gaps. A sample's
        // id is still the voxel index in the whole image, not within the tile.
        EXPECT_EQ(seen, std::vector<int>(105, 1));
        vekDestroyImageTiles(&boxes);
    }
    vekDataSet **unused = nullptr;
    EXPECT_EQ(fatalOf([&] { vekMImageTilesToDataSetArray(Z.get(), 0, &unused, false); }),
              "vekMImageTilesToDataSetArray: Number of tiles 0 <= 0");
}

TEST(MImagesToDataSet, LabelledEdgesKeepThePairsBothImagesAgreeOn) {
    MImageHolder mimg(mimageOf(3, 1, 1, 1, {1, 4, 9}));
    // The images are chosen to disagree on both inner pairs. Voxels 0 and 1 share a label but not
    // a ground truth value; voxels 1 and 2 share the ground truth value but not a label.
    ImageHolder label(imageOf(3, 1, 1, {1, 1, 2}));
    ImageHolder gt(imageOf(3, 1, 1, {5, 6, 6}));
    AdjRelHolder A(vekCircular(1.0f)); // origin, (-1,0)?, ... four neighbours
    DataSet E;
    const std::string err = stderrOf([&] { E.reset(vekMImageToEdgesDataSet(mimg.get(), A.get())); });
    // Three voxels with four neighbours each give 12 edges. Pairs that leave the image are counted
    // too.
    EXPECT_EQ(err, "edges: 12, pixelsize: 1\n");
    DataSet K;
    stderrOf([&] { K.reset(vekMImageToLabeledEdgesDataSet(mimg.get(), label.get(), gt.get(), A.get())); });
    // Model: walk the pairs, keep those where both images agree.
    std::vector<int> truelabels;
    std::vector<float> feats;
    for (int p = 0; p < 3; p++) {
        for (int i = 1; i < A->n; i++) {
            const int x = p + A->dx[i], y = A->dy[i];
            // A neighbour outside the image is replaced by the voxel itself. Such a pair agrees in
            // both images, so it is kept with true label 1 and the voxel's own value as its
            // feature, for example sqrt(9 * 9) = 9.
            const int q = x >= 0 && x < 3 && y == 0 ? x : p;
            const bool sameLabel = label->val[p] == label->val[q], sameGt = gt->val[p] == gt->val[q];
            // The origin is not an edge, so voxel p owns the A->n - 1 = 4 records from 4p on. With
            // p = 1 and i = 1 that is record 4.
            EXPECT_EQ(E->sample[p * (A->n - 1) + i - 1].feat[0], std::sqrt(mimg->val[p][0] * mimg->val[q][0]));
            // Four of the 12 pairs are dropped here: 0-1 and 1-2, each seen from both ends. The 8
            // that remain are pairs of a voxel with itself.
            if (sameLabel != sameGt) continue;
            truelabels.push_back(sameLabel ? 1 : 2);
            feats.push_back(std::sqrt(mimg->val[p][0] * mimg->val[q][0]));
        }
    }
    EXPECT_EQ(vek::test::trueLabels(K.get()), truelabels);
    ASSERT_EQ(K->nsamples, static_cast<int>(feats.size()));
    for (int i = 0; i < K->nsamples; i++) {
        EXPECT_EQ(K->sample[i].feat[0], feats[static_cast<std::size_t>(i)]);
        // The kept records are numbered again without gaps, so an id is not the edge's position in
        // the full set.
        EXPECT_EQ(K->sample[i].id, i);
    }
    // The class count is fixed at 2, although the kept pairs in this example all have true label
    // 1. The capacity stays at the 12 edges possible.
    EXPECT_EQ(K->nclasses, 2);
    EXPECT_EQ(K->capacity, 12);
}

TEST(MImagesToDataSet, PatchRecordsRefuseAStrideBelowOneAndNullStreams) {
    MImageHolder mimg(mimageOf(5, 5, 1, 1, std::vector<float>(25, 1.0f)));
    AdjRelHolder A(vekCircular(1.0f));
    std::FILE *files[9] = {};
    EXPECT_EQ(fatalOf([&] { vekExtractSamplesOfMImages(mimg.get(), 1, A.get(), 0, files); }),
              "vekExtractSamplesOfMImages: Invalid stride 0: it must be at least 1");
    // The relation reaches one voxel to each side, so the centres run over 1..3. Stride 2 picks 1
    // and 3 on both axes, hence 4 files; stride 1 would use the 9 entries of the array.
    EXPECT_EQ(fatalOf([&] { vekExtractSamplesOfMImages(mimg.get(), 1, A.get(), 2, files); }),
              "vekExtractSamplesOfMImages: File 0 of the 4 files is NULL");
    // A relation deeper than the planar image leaves no position, and nothing is read outside it.
    AdjRelHolder ball(vekSpheric(1.0f));
    // The sphere also reaches into the slices above and below, which a single slice does not have.
    // With no valid position no stream is needed, so the null entries do no harm.
    vekExtractSamplesOfMImages(mimg.get(), 1, ball.get(), 1, files);
}

// A stream in memory: what was written to it, once closed.
struct MemoryStream {
    // buf and size must be declared before fp. Members are initialised in this order, and
    // open_memstream is given the addresses of both; a later initialiser would overwrite what it
    // had stored.
    char *buf = nullptr;
    std::size_t size = 0;
    // The C library keeps the addresses of buf and size and updates them on a flush or close, so
    // the object has to stay in place while its stream is open. The test builds its vector at the
    // final size for this.
    std::FILE *fp = open_memstream(&buf, &size);
    MemoryStream() = default;
    MemoryStream(MemoryStream &&other) noexcept : buf(other.buf), size(other.size), fp(other.fp) {
        other.fp = nullptr;
        other.buf = nullptr;
    }
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;
    // The stream is closed before the buffer is freed, because closing may still write to the
    // buffer. After bytes() fp is null and only the buffer is left to release.
    ~MemoryStream() {
        if (fp != nullptr) std::fclose(fp);
        std::free(buf);
    }
    // buf and size are final only after the close, so nothing can be written afterwards. A second
    // call returns the same bytes. The length is passed on because the records contain zero bytes.
    std::string bytes() {
        if (fp != nullptr) std::fclose(fp);
        fp = nullptr;
        return std::string(buf, size);
    }
};

// Records of a multiband image large enough for a team of two (the most the writer takes), written
// with 1, 2 and 4 threads allowed: the positions of each even row to a stream of the row's own,
// those of every odd row to one stream they share. Each stream holds the bytes of its records in
// position order (int32 0, int32 label, then the values band by band), as a model writes them,
// whatever the team.
TEST(MImagesToDataSet, PatchRecordsReachTheirStreamsInPositionOrderWhateverTheTeam) {
    constexpr int kSize = 340, kBands = 3, kLabel = 7;
    std::vector<float> values(static_cast<std::size_t>(kSize) * kSize * kBands);
    for (std::size_t i = 0; i < values.size(); i++) {
        // The product wraps modulo 2^32 and the shift leaves 20 bits, which a float holds exactly,
        // also after division by 64. The model and the function can therefore be compared byte by
        // byte.
        values[i] = static_cast<float>((static_cast<unsigned>(i) * 2654435761u) >> 12) / 64.0f;
    }
    MImageHolder mimg(mimageOf(kSize, kSize, 1, kBands, values));
    AdjRelHolder A(vekCircular(3.0f));
    int margin = 0;
    // The margin is the farthest reach of the relation on either axis, so each position has its
    // whole neighbourhood inside the image. With a margin of 3 there would be 340 - 6 = 334
    // positions per row.
    for (int i = 0; i < A->n; i++) margin = std::max({margin, std::abs(A->dx[i]), std::abs(A->dy[i])});
    const int count = kSize - 2 * margin; // positions per row, and rows
    const std::int32_t head[2] = {0, kLabel};
    std::vector<int> offsets;
    // One linear offset can replace x and y because the margin keeps neighbours from crossing into
    // another row.
    for (int i = 0; i < A->n; i++) offsets.push_back(A->dx[i] + A->dy[i] * kSize);
    std::vector<float> record(static_cast<std::size_t>(kBands * A->n));
    std::vector<std::string> rows(static_cast<std::size_t>(count));
    // Raw pointers: the model's loop runs unoptimised in the test build.
    const float *value = values.data();
    const int *offset = offsets.data(), n = A->n;
    for (int ky = 0; ky < count; ky++) {
        std::string &row = rows[static_cast<std::size_t>(ky)];
        row.reserve((sizeof head + sizeof(float) * record.size()) * static_cast<std::size_t>(count));
        for (int kx = 0; kx < count; kx++) {
            const int p = (margin + kx) + (margin + ky) * kSize;
            float *at = record.data();
            for (int b = 0; b < kBands; b++) {
                // The source stores the bands of a voxel side by side, while a record holds band 0
                // of all neighbours, then band 1, then band 2. Swapping the two loops would change
                // the byte order.
                for (int i = 0; i < n; i++) *at++ = value[(p + offset[i]) * kBands + b];
            }
            row.append(reinterpret_cast<const char *>(head), sizeof head);
            row.append(reinterpret_cast<const char *>(record.data()), sizeof(float) * record.size());
        }
    }
    // The thread limit outlives the test, so it is saved here and put back at the end for the
    // tests that follow.
    const int saved = omp_get_max_threads();
    for (int threads : {1, 2, 4}) {
        omp_set_num_threads(threads);
        // One stream for each even row, rounded up, plus the shared one at the back. For 334 rows
        // that is 167 + 1.
        std::vector<MemoryStream> streams(static_cast<std::size_t>(count + 1) / 2 + 1);
        std::vector<std::FILE *> files;
        for (int ky = 0; ky < count; ky++) {
            std::FILE *fp = ky % 2 == 0 ? streams[static_cast<std::size_t>(ky / 2)].fp : streams.back().fp;
            // The function expects one FILE pointer per position, so the row's stream is repeated
            // `count` times. The pointers must be in position order, as the records are.
            files.insert(files.end(), static_cast<std::size_t>(count), fp);
        }
        vekExtractSamplesOfMImages(mimg.get(), kLabel, A.get(), 1, files.data());
        const std::string shared = streams.back().bytes();
        std::size_t at = 0;
        for (int ky = 0; ky < count; ky++) {
            const std::string &row = rows[static_cast<std::size_t>(ky)];
            if (ky % 2 == 0) {
                // ASSERT_TRUE on the comparison keeps the raw bytes of a whole row out of the
                // failure message; the row and the thread limit are printed instead.
                ASSERT_TRUE(streams[static_cast<std::size_t>(ky / 2)].bytes() == row)
                    << "row " << ky << " at " << threads << " threads";
            } else {
                // The odd rows follow one another in the shared stream, so `at` moves on by one
                // row length each time. Records of two threads that got mixed would break the
                // comparison.
                ASSERT_TRUE(shared.compare(at, row.size(), row) == 0)
                    << "row " << ky << " in the shared stream at " << threads << " threads";
                at += row.size();
            }
        }
        // The sum of the odd rows must be the whole stream, which rules out extra bytes at the
        // end.
        EXPECT_EQ(shared.size(), at);
    }
    omp_set_num_threads(saved);
}

// ---- Kernel banks and matrices ----

TEST(KernelBanksToDataSet, BanksGoBothWaysAndOtherSetsAreRefused) {
    AdjRelHolder A(vekCircular(1.0f));
    vekMMKernel *K = vekCreateMMKernel(A.get(), 2, 3);
    for (int k = 0; k < 3; k++) {
        // The bias is set to a value other than 0 so that its loss shows: the set stores weights
        // only, and the bank made from it has bias 0.
        K->bias[k] = 9.0f;
        for (int b = 0; b < 2; b++) {
            // The hundreds, tens and units give kernel, band and neighbour, so a weight in the
            // wrong slot identifies itself.
            for (int j = 0; j < A->n; j++) K->weight[k][b].val[j] = static_cast<float>(100 * k + 10 * b + j);
        }
    }
    DataSet Z(vekMMKernelToDataSet(K));
    ASSERT_EQ(Z->nsamples, 3);
    ASSERT_EQ(Z->nfeats, 2 * A->n);
    // The weights of a kernel are laid out band after band. Index A->n + 1 is band 1, neighbour 1,
    // so kernel 2 gives 200 + 10 + 1 = 211.
    EXPECT_EQ(Z->sample[2].feat[A->n + 1], 211.0f);
    EXPECT_EQ(idsOf(Z.get()), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(statusOf(Z.get()), std::vector<unsigned>(3, VEK_TRAIN));
    // In this set the counter and the VEK_TRAIN bits agree, unlike in the region and seed sets
    // above.
    EXPECT_EQ(Z->ntrainsamples, 3);
    vekMMKernel *back = vekDataSetToMMKernel(Z.get());
    ASSERT_EQ(back->nkernels, 3);
    ASSERT_EQ(back->nbands, 2);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(back->bias[k], 0.0f);
        for (int b = 0; b < 2; b++) {
            EXPECT_EQ(std::memcmp(back->weight[k][b].val, K->weight[k][b].val,
                                  sizeof(float) * static_cast<std::size_t>(A->n)),
                      0);
        }
    }
    EXPECT_EQ(back->W, nullptr);
    vekDestroyMMKernel(&back);
    // The way back needs a set that still has the shape of its bank: 3 samples and 2 * A->n
    // features. Each count is spoiled alone and restored before the next check.
    Z->nsamples = 2;
    EXPECT_EQ(fatalOf([&] { vekDataSetToMMKernel(Z.get()); }),
              "vekDataSetToMMKernel: It requires a MMKernel dataset");
    Z->nsamples = 3;
    Z->nfeats = A->n;
    EXPECT_EQ(fatalOf([&] { vekDataSetToMMKernel(Z.get()); }),
              "vekDataSetToMMKernel: It requires a MMKernel dataset");
    Z->nfeats = 2 * A->n;
    // The shape is right, but the set was not made from a bank and has no bank as reference data,
    // so the shape alone is not enough.
    DataSet plain(vekCreateDataSet(3, 2 * A->n));
    EXPECT_EQ(fatalOf([&] { vekDataSetToMMKernel(plain.get()); }),
              "vekDataSetToMMKernel: It requires a MMKernel dataset");
    vekDestroyMMKernel(&K);

    // Two columns and three rows: a row becomes a sample, so sample 2 holds the values 4 and 5.
    vekMatrix *M = vekCreateMatrix(2, 3);
    for (int i = 0; i < 6; i++) M->val[i] = static_cast<float>(i);
    DataSet F(vekFeatureMatrixToDataSet(M));
    ASSERT_EQ(F->nsamples, 3);
    EXPECT_EQ(featuresOf(F->sample[2], 2), (std::vector<float>{4, 5}));
    EXPECT_EQ(F->sample[2].id, -1);
    vekDestroyMatrix(&M);
}

// ---- True labels onto data sets ----

TEST(LabelsOntoDataSet, GroundTruthValuesAreNumberedByFirstAppearance) {
    ImageHolder gt(imageOf(2, 2, 1, {5, 0, 5, 3}));
    DataSet Z(vekCreateDataSet(4, 1));
    vekImageGTToDataSet(gt.get(), Z.get());
    // The values are replaced by numbers in order of appearance: 5 becomes 1, 0 becomes 2 and 3
    // becomes 3. Zero counts as a class like any other value.
    EXPECT_EQ(vek::test::trueLabels(Z.get()), (std::vector<int>{1, 2, 1, 3}));
    EXPECT_EQ(Z->nclasses, 3);
    ImageHolder wide(imageOf(4, 2, 1, {-4, -4, 9, 2, -4, 9, 9, 7}));
    DataSet W(vekCreateDataSet(8, 1));
    vekImageGTToDataSet(wide.get(), W.get());
    // Negative values are numbered in the same way: -4, 9, 2 and 7 become 1, 2, 3 and 4. The
    // original values cannot be read back from the set.
    EXPECT_EQ(vek::test::trueLabels(W.get()), (std::vector<int>{1, 1, 2, 3, 1, 2, 2, 4}));
    DataSet three(vekCreateDataSet(3, 1));
    EXPECT_EQ(fatalOf([&] { vekImageGTToDataSet(gt.get(), three.get()); }),
              "vekGTToDataset: Number of samples (3) in dataset and voxels (4) in GT image are different\n\n");
}

TEST(LabelsOntoDataSet, BinaryLabelImagesAreThresholdedOnlyWhenTheyMustBe) {
    ImageHolder img(vekCreateImage(3, 1, 1));
    DataSet Z(vekImageToDataSet(img.get()));
    struct Case {
        std::vector<int> labels;
        std::vector<int> truelabels;
        bool warns;
    };
    // Two distinct values, whether 0 and 255 or 0 and 1, map straight to 0 and 1. Three values are
    // thresholded, here between 10 and 128. An image with a single value also takes that path, and
    // zeros stay 0.
    const Case cases[] = {
        {{0, 255, 255}, {0, 1, 1}, false},
        {{1, 0, 1}, {1, 0, 1}, false},
        {{10, 200, 128}, {0, 1, 1}, true},
        {{0, 0, 0}, {0, 0, 0}, true},
    };
    for (const Case &c : cases) {
        ImageHolder label(imageOf(3, 1, 1, c.labels));
        const std::string out = stdoutOf([&] { vekAttachBinaryLabelImageToDataSet(Z.get(), label.get()); });
        EXPECT_EQ(vek::test::trueLabels(Z.get()), c.truelabels);
        EXPECT_EQ(out.find("The provided label image has more than two labels, a threshold will be applied") !=
                      std::string::npos,
                  c.warns);
        // The class count is 2 even when all the labels come out as 0.
        EXPECT_EQ(Z->nclasses, 2);
        // The caller's label image is unchanged, also after thresholding.
        EXPECT_EQ(vek::test::valuesOf(label.get()), c.labels);
    }
    // A colour label image is read through its luminance.
    vekImage *colour = vekCreateColorImage(3, 1, 1, 8);
    colour->val[1] = 255;
    vekAttachBinaryLabelImageToDataSet(Z.get(), colour);
    EXPECT_EQ(vek::test::trueLabels(Z.get()), (std::vector<int>{0, 1, 0}));
    vekDestroyImage(&colour);

    ImageHolder small(vekCreateImage(2, 1, 1));
    // Labels are looked up by sample id, so an id must be a voxel of the label image. The ids 0
    // and 1 fit into two voxels, and 2 is the first that does not.
    EXPECT_EQ(fatalOf([&] { vekAttachBinaryLabelImageToDataSet(Z.get(), small.get()); }),
              "vekAttachBinaryLabelImageToDataSet: Sample 2 has id 2, which is not a voxel of the label "
              "image (2 voxels)");
    DataSet bare(vekCreateDataSet(3, 1));
    EXPECT_EQ(fatalOf([&] { vekAttachBinaryLabelImageToDataSet(bare.get(), img.get()); }),
              "vekAttachBinaryLabelImageToDataSet: The provided dataset's ref_data_type must be an image");
}

TEST(LabelsOntoDataSet, SeedsTrainTheirRegionsAndSeedsElsewhereAreSkippedWithOneWarning) {
    ImageHolder regions(imageOf(3, 2, 1, {1, 1, 2, 3, 3, 0}));
    // Region r belongs to sample r - 1, so the three samples stand for the regions 1..3.
    DataSet Z(vekCreateDataSet(3, 1));
    LabeledSetHolder S;
    // region 1 twice (the last wins), region 3, background, a voxel outside the image
    fillSeeds(S, {{0, 4}, {1, 2}, {4, 1}, {5, 9}, {40, 9}});
    // Region 2 gets no seed, so this sample shows what happens to the others: its status and true
    // label are left as they were.
    Z->sample[1].status = VEK_TEST | VEK_TRAIN;
    const std::string out = stdoutOf([&] { vekSetTrainingSupervoxelsFromSeeds(Z.get(), regions.get(), S.S); });
    EXPECT_EQ(vek::test::trueLabels(Z.get()), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(statusOf(Z.get()), (std::vector<unsigned>{VEK_TRAIN, VEK_TEST | VEK_TRAIN, VEK_TRAIN}));
    EXPECT_EQ(Z->nclasses, 5);
    // Two samples were trained by seeds and one had the VEK_TRAIN bit before; the counter covers
    // all three.
    EXPECT_EQ(Z->ntrainsamples, 3);
    // The two skipped seeds are the one on background voxel 5 and the one at element 40. Their
    // label 9 appears on no sample.
    EXPECT_NE(
        out.find("2 seeds lie outside the image or on a region without a sample (1..3): they were skipped"),
        std::string::npos);
    // The search starts just after the first "Warning", so finding another would mean one message
    // per skipped seed.
    EXPECT_EQ(out.find("Warning", out.find("Warning") + 1), std::string::npos);
}

} // namespace

} // namespace images_to_dataset
