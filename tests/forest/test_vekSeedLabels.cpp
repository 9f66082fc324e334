// Seeds and the other carriers of labels: flat zones, data-set samples, clusters and groups; object
// seeds joined by optimum paths, seed features, seeds drawn in colour and frame components.
#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "forest_helpers.hpp"
#include "vekColor.h"
#include "vekDataSet.h"
#include "vekImage.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekSeeds.h"
#include "vekTypedArrays.h"
#include "vek_test.hpp"

namespace seed_labels {

using namespace vek::test;

namespace {

struct DataSetDel {
    void operator()(vekDataSet *Z) const { vekDestroyDataSet(&Z); }
};
using DataSet = std::unique_ptr<vekDataSet, DataSetDel>;
struct DMatrixDel {
    void operator()(vekDoubleMatrix *m) const { vekDestroyDoubleMatrix(&m); }
};
using DMatrix = std::unique_ptr<vekDoubleMatrix, DMatrixDel>;
struct ColorTableDel {
    void operator()(vekColorTable *t) const { vekDestroyColorTable(&t); }
};
using ColorTable = std::unique_ptr<vekColorTable, ColorTableDel>;

using Entry = std::tuple<int, int, int, int>; // elem, label, marker, handicap

std::vector<Entry> quadsOf(const vekLabeledSet *S) {
    std::vector<Entry> out;
    for (; S != nullptr; S = S->next) out.emplace_back(S->elem, S->label, S->marker, S->handicap);
    return out;
}

// A data set of samples (id, truelabel, group), ready for the seed conversions.
DataSet dataSetOf(const std::vector<std::tuple<int, int, int>> &samples) {
    DataSet Z(vekCreateDataSet(static_cast<int>(samples.size()), 1));
    int nclasses = 0, ngroups = 0;
    for (std::size_t i = 0; i < samples.size(); i++) {
        std::tie(Z->sample[i].id, Z->sample[i].truelabel, Z->sample[i].group) = samples[i];
        nclasses = std::max(nclasses, Z->sample[i].truelabel);
        ngroups = std::max(ngroups, Z->sample[i].group);
    }
    Z->nclasses = nclasses;
    Z->ngroups = ngroups;
    Z->ntrainsamples = Z->nsamples;
    return Z;
}

} // namespace

TEST(SeedLabels, FlatZonesTakeTheLabelOfTheirFirstSeed) {
    // Zones: value 7 (an 8-connected diagonal band), value 3 left, value 0 right.
    const Image comp = ownedImageOf(5, 4, 1, {7, 3, 3, 0, 0,
                                         3, 7, 3, 0, 0,
                                         3, 3, 7, 0, 4,
                                         3, 3, 3, 7, 4});
    const LSet seeds = seedsOf({{12, 2}, {0, 5}, {18, 9}, {3, 6}, {1, 8}});
    const Image plain(vekLabelComponentsBySeeds(comp.get(), seeds.get(), false));
    EXPECT_EQ(valuesOf(plain.get()), (std::vector<int>{2, 8, 8, 6, 6,
                                                       8, 2, 8, 6, 6,
                                                       8, 8, 2, 6, 0,
                                                       8, 8, 8, 2, 0}));
    const Image incr(vekLabelComponentsBySeeds(comp.get(), seeds.get(), true));
    EXPECT_EQ(incr->val[0], 3);
    EXPECT_EQ(incr->val[3], 7);
    EXPECT_EQ(incr->val[14], 0);
    // Volumes join zones through the 26-neighbourhood: two corners of a cube meet.
    Image cube(vekCreateImage(2, 2, 2));
    cube->val[0] = cube->val[7] = 1;
    const LSet one = seedsOf({{7, 4}});
    const Image lab(vekLabelComponentsBySeeds(cube.get(), one.get(), false));
    EXPECT_EQ(valuesOf(lab.get()), (std::vector<int>{4, 0, 0, 0, 0, 0, 0, 4}));
    const LSet outside = seedsOf({{20, 1}});
    EXPECT_EQ(fatalOf([&] { vekLabelComponentsBySeeds(comp.get(), outside.get(), false); }),
              "vekLabelComponentsBySeeds: Invalid element 20: outside [0, 20)");
}

TEST(SeedLabels, DataSetSamplesBecomeSeeds) {
    DataSet Z = dataSetOf({{7, 1, 0}, {2, 0, 0}, {5, 3, 0}});
    Z->ref_data_type = VEK_REF_DATA_IMAGE;
    const LSet plain(vekDataSetToLabeledSeeds(Z.get(), nullptr));
    EXPECT_EQ(entriesOf(plain.get()), (std::vector<std::pair<int, int>>{{5, 2}, {7, 0}}));
    // Regions name samples: region r is sample r - 1, every voxel of it a seed.
    const Image comp = ownedImageOf(4, 2, 1, {1, 1, 0, 2, 3, 3, 2, 0});
    const LSet regions(vekDataSetToLabeledSeeds(Z.get(), comp.get()));
    EXPECT_EQ(entriesOf(regions.get()), (std::vector<std::pair<int, int>>{{5, 2}, {4, 2}, {1, 0}, {0, 0}}));

    const std::string fn = "vekDataSetToLabeledSeeds: ";
    const Image beyond = ownedImageOf(2, 1, 1, {1, 4});
    EXPECT_EQ(fatalOf([&] { vekDataSetToLabeledSeeds(Z.get(), beyond.get()); }), fn + "Region 4 names no sample of the 3");
    Z->nclasses = 0;
    EXPECT_EQ(fatalOf([&] { vekDataSetToLabeledSeeds(Z.get(), nullptr); }), fn + "There are no labeled seeds");
    Z->ref_data_type = VEK_REF_DATA_CSV;
    EXPECT_EQ(fatalOf([&] { vekDataSetToLabeledSeeds(Z.get(), nullptr); }),
              fn + "Reference data must be an vekImage, vekMImage or vekFImage");
    Z->ntrainsamples = 2;
    EXPECT_EQ(fatalOf([&] { vekDataSetToLabeledSeeds(Z.get(), nullptr); }), fn + "It requires that a full training set");
    EXPECT_EQ(fatalOf([&] { vekDataSetToLabeledSeeds(nullptr, nullptr); }), fn + "Dataset is NULL");
    Z->ref_data_type = VEK_REF_DATA_NULL;
}

// Whether the added seeds hold a 4-connected path from `from` to `to`.
bool joined(const vekImage *img, const std::set<int> &voxels, int from, int to) {
    std::set<int> seen{from};
    std::vector<int> stack{from};
    while (!stack.empty()) {
        const int p = stack.back();
        stack.pop_back();
        if (p == to) return true;
        const vekVoxel u = vekGetVoxelCoord(img, p);
        for (const auto &[dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
            const vekVoxel v{u.x + dx, u.y + dy, 0, 0};
            if (!vekValidVoxel(img, v)) continue;
            const int q = vekGetVoxelIndex(img, v);
            if ((voxels.count(q) || q == to) && seen.insert(q).second) stack.push_back(q);
        }
    }
    return false;
}

TEST(SeedLabels, ObjectMarkersAreJoinedAlongTheObject) {
    // A bright bent band on a dark background; object seeds at its two ends with markers -1 (as
    // vekInsertLabeledSet gives) and 3, a background seed in the dark.
    Image img(vekCreateImage(16, 12, 1));
    for (int x = 2; x <= 12; x++) img->val[x + 16 * 2] = img->val[x + 16 * 3] = 200;
    for (int y = 2; y <= 9; y++) img->val[12 + 16 * y] = img->val[13 + 16 * y] = 200;
    const int a = 2 + 16 * 2, b = 13 + 16 * 9, bkg = 4 + 16 * 8;
    const LSet seeds = seedsOf({{a, 1, -1}, {bkg, 0, 0}, {b, 1, 3}});
    const LSet got(vekConnectObjectSeeds(img.get(), seeds.get()));
    const std::vector<Entry> all = quadsOf(got.get());
    // The input seeds come last, reversed, with handicap 0; the added ones are label-1 seeds of the
    // marker they reached.
    ASSERT_GT(all.size(), 3u);
    EXPECT_EQ(std::vector<Entry>(all.end() - 3, all.end()),
              (std::vector<Entry>{{b, 1, 3, 0}, {bkg, 0, 0, 0}, {a, 1, -1, 0}}));
    std::set<int> added;
    for (auto it = all.begin(); it != all.end() - 3; ++it) {
        EXPECT_EQ(std::get<1>(*it), 1);
        EXPECT_EQ(std::get<2>(*it), 3);
        added.insert(std::get<0>(*it));
    }
    EXPECT_TRUE(joined(img.get(), added, b, a));
    EXPECT_EQ(added.count(bkg), 0u);
    // The path keeps to the band: every added voxel is on it or beside it.
    for (int p : added) {
        const vekVoxel u = vekGetVoxelCoord(img.get(), p);
        EXPECT_TRUE((u.y >= 1 && u.y <= 4) || (u.x >= 11 && u.x <= 14)) << p;
    }

    // One object marker: nothing to join, the seeds come back reversed.
    const LSet single = seedsOf({{a, 1, 2}, {bkg, 0, 0}, {b, 1, 2}});
    const LSet same(vekConnectObjectSeeds(img.get(), single.get()));
    EXPECT_EQ(quadsOf(same.get()), (std::vector<Entry>{{b, 1, 2, 0}, {bkg, 0, 0, 0}, {a, 1, 2, 0}}));

    // More than two labels: a warning, and the work goes on.
    const LSet three = seedsOf({{a, 2, 1}, {bkg, 0, 0}, {b, 1, 1}});
    std::vector<Entry> warned;
    const std::string err = stdoutOf([&] {
        const LSet r(vekConnectObjectSeeds(img.get(), three.get()));
        warned = quadsOf(r.get());
    });
    EXPECT_NE(err.find("Function only works for binary image"), std::string::npos) << err;
    EXPECT_EQ(warned.size(), 3u);
}

TEST(SeedLabels, ClusterPurityGivesSeeds) {
    // Group 1: two of three samples of class 2; group 2: one of two; group 0: one of one.
    const DataSet Z = dataSetOf({{10, 2, 1}, {11, 2, 1}, {12, 1, 1}, {13, 2, 2}, {14, 1, 2}, {15, 2, 0}});
    const LSet S(vekPropagateSeedsToCluster(Z.get(), 2, 0.6f));
    EXPECT_EQ(entriesOf(S.get()), (std::vector<std::pair<int, int>>{{15, 1}, {12, 1}, {11, 1}, {10, 1}}));
    const LSet half(vekPropagateSeedsToCluster(Z.get(), 2, 0.5f));
    EXPECT_EQ(entriesOf(half.get()).size(), 4u);
    const LSet low(vekPropagateSeedsToCluster(Z.get(), 2, 0.4f));
    EXPECT_EQ(entriesOf(low.get()).size(), 6u);

    const std::string fn = "vekPropagateSeedsToCluster: ";
    Z->sample[4].group = 3;
    EXPECT_EQ(fatalOf([&] { vekPropagateSeedsToCluster(Z.get(), 2, 0.5f); }), fn + "Invalid group 3 of sample 4: outside [0, 2]");
    Z->sample[4].group = -1;
    EXPECT_EQ(fatalOf([&] { vekPropagateSeedsToCluster(Z.get(), 2, 0.5f); }), fn + "Invalid group -1 of sample 4: outside [0, 2]");
}

TEST(SeedLabels, EnhancementKeepsTheFrequentLabelsOfEachGroup) {
    // Group 1 holds ten seeds, seven of label 1 and three of label 2; group 2 holds four, one of
    // label 2 and three of label 1.
    Image groups(vekCreateImage(14, 1, 1));
    std::vector<Seed> list;
    for (int p = 0; p < 14; p++) {
        groups->val[p] = p < 10 ? 1 : 2;
        const int label = p < 7 ? 1 : p < 10 ? 2 : p == 10 ? 2 : 1;
        list.push_back({p, label});
    }
    const LSet seeds = seedsOf(list);
    const LSet kept(vekSelectSeedsForEnhancement(seeds.get(), groups.get(), 1, 0.3f));
    std::vector<int> elems;
    for (const auto &entry : entriesOf(kept.get())) elems.push_back(entry.first);
    std::sort(elems.begin(), elems.end());
    // Label 1 at 70% in group 1 passes (>= 1 - 0.3) and at 75% in group 2; label 2 at 30% in group 1
    // does not pass (not > 0.3), nor at 25% in group 2.
    EXPECT_EQ(elems, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 11, 12, 13}));
    const LSet forTwo(vekSelectSeedsForEnhancement(seeds.get(), groups.get(), 2, 0.25f));
    EXPECT_EQ(entriesOf(forTwo.get()).size(), 14u - 1u); // label 2 at 25% in group 2 fails >= 0.75 and > 0.25

    const std::string fn = "vekSelectSeedsForEnhancement: ";
    const LSet negative = seedsOf({{0, -1}});
    EXPECT_EQ(fatalOf([&] { vekSelectSeedsForEnhancement(negative.get(), groups.get(), 1, 0.3f); }),
              fn + "Invalid label -1: labels must be >= 0");
    groups->val[3] = -2;
    EXPECT_EQ(fatalOf([&] { vekSelectSeedsForEnhancement(seeds.get(), groups.get(), 1, 0.3f); }),
              fn + "Invalid group -2: groups must be >= 0");
}

TEST(SeedLabels, FeaturesAndSuperpixelBins) {
    MImage mimg(vekCreateMImage(3, 2, 1, 2));
    for (int p = 0; p < 6; p++) {
        mimg->val[p][0] = static_cast<float>(p);
        mimg->val[p][1] = static_cast<float>(10 * p);
    }
    const LSet seeds = seedsOf({{4, 1}, {1, 0}, {5, 1}});
    const DMatrix all(vekSeedsFeatures(seeds.get(), mimg.get(), -1));
    ASSERT_EQ(all->nrows, 3);
    ASSERT_EQ(all->ncols, 2);
    EXPECT_EQ(std::vector<double>(all->val, all->val + 6), (std::vector<double>{5, 50, 1, 10, 4, 40}));
    const DMatrix ones(vekSeedsFeatures(seeds.get(), mimg.get(), 1));
    EXPECT_EQ(std::vector<double>(ones->val, ones->val + ones->nrows * 2), (std::vector<double>{5, 50, 4, 40}));
    const DMatrix none(vekSeedsFeatures(seeds.get(), mimg.get(), 7));
    EXPECT_EQ(none->nrows, 0);

    // Superpixels 0, 2, 3; superpixel 1 holds no seed. Rows are band sums over 2 x seeds.
    const Image sp = ownedImageOf(3, 2, 1, {1, 0, 2, 2, 3, 3});
    const LSet many = seedsOf({{1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 0}});
    DMatrix data(vekCreateDoubleMatrix(1, 1));
    IntArray label(vekCreateIntArray(1));
    vekSeedsSuperpixelBins(many.get(), mimg.get(), sp.get(), data.get(), label.get());
    ASSERT_EQ(data->nrows, 3);
    ASSERT_EQ(data->ncols, 2);
    ASSERT_EQ(label->n, 3);
    EXPECT_EQ(std::vector<double>(data->val, data->val + 6), (std::vector<double>{0.5, 5, 1.25, 12.5, 2.25, 22.5}));
    EXPECT_EQ(std::vector<int>(label->val, label->val + 3), (std::vector<int>{0, 1, 0}));
    Image negative = ownedImageOf(3, 2, 1, {1, 0, 2, 2, -3, 3});
    EXPECT_EQ(fatalOf([&] { vekSeedsSuperpixelBins(many.get(), mimg.get(), negative.get(), data.get(), label.get()); }),
              "vekSeedsSuperpixelBins: Invalid superpixel -3: superpixels must be >= 0");
}

TEST(SeedLabels, DilatedSeedsArePaintedInTheirColour) {
    Image grey(vekCreateImage(6, 5, 1));
    std::fill_n(grey->val, grey->n, 100);
    ColorTable ctb(vekCreateColorTable(3));
    ctb->color[1] = vekColor{{10, 20, 30}, 1.0f};
    ctb->color[2] = vekColor{{40, 50, 60}, 1.0f};
    const Adj A(vekCircular(1.0f));
    const LSet seeds = seedsOf({{7, 1}, {22, 2}});
    const Image out(vekDrawDilatedSeeds(grey.get(), seeds.get(), A.get(), ctb.get()));
    ASSERT_NE(out->Cb, nullptr);
    EXPECT_EQ(grey->Cb, nullptr); // the input is left alone
    const std::set<int> one{7, 1, 6, 8, 13}, two{22, 16, 21, 23, 28};
    for (int p = 0; p < out->n; p++) {
        if (one.count(p)) {
            EXPECT_EQ(std::make_tuple(out->val[p], int(out->Cb[p]), int(out->Cr[p])), std::make_tuple(10, 20, 30)) << p;
        } else if (two.count(p)) {
            EXPECT_EQ(std::make_tuple(out->val[p], int(out->Cb[p]), int(out->Cr[p])), std::make_tuple(40, 50, 60)) << p;
        } else {
            // Neutral chroma of an 8-bit image.
            EXPECT_EQ(std::make_tuple(out->val[p], int(out->Cb[p]), int(out->Cr[p])), std::make_tuple(100, 128, 128)) << p;
        }
    }
    const std::string fn = "vekDrawDilatedSeeds: ";
    const LSet tooMany = seedsOf({{7, 3}});
    EXPECT_EQ(fatalOf([&] { vekDrawDilatedSeeds(grey.get(), tooMany.get(), A.get(), ctb.get()); }),
              fn + "Number of labels is greater than color table size");
    const LSet negative = seedsOf({{7, -1}});
    EXPECT_EQ(fatalOf([&] { vekDrawDilatedSeeds(grey.get(), negative.get(), A.get(), ctb.get()); }),
              fn + "Invalid label -1: labels must be >= 0");
}

TEST(FrameComponents, FirstSidesAndNearFrame) {
    // A component on the left side, one touching only the right side, one inside, one 2 voxels
    // from the bottom.
    const std::vector<int> v{0, 0, 0, 0, 0, 0, 0, 0,
                             3, 3, 0, 0, 0, 0, 5, 5,
                             0, 3, 0, 0, 0, 0, 0, 5,
                             0, 0, 0, 9, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 4, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0};
    const Image bin = ownedImageOf(8, 8, 1, v);
    const Image copy(vekRemoveFrameComp(bin.get()));
    std::vector<int> want(v);
    want[8] = want[9] = want[17] = 0;
    EXPECT_EQ(valuesOf(copy.get()), want);
    Image inPlace = ownedImageOf(8, 8, 1, v);
    vekRemoveFrameCompInPlace(inPlace.get());
    EXPECT_EQ(valuesOf(inPlace.get()), want);

    const Image d0(vekRemoveCompNearFrame(bin.get(), 0, 0, -1));
    want[14] = want[15] = want[23] = 0;
    EXPECT_EQ(valuesOf(d0.get()), want);
    // Within 2 of an 8-voxel side: 0..2 and 5..7, so (4, 5) goes and (3, 3) stays.
    const Image d2(vekRemoveCompNearFrame(bin.get(), 2, 2, -1));
    want[44] = 0;
    EXPECT_EQ(valuesOf(d2.get()), want);
    // The axes apart: y within 2 reaches (4, 5), x within 0 does not reach (3, 3).
    const Image dy(vekRemoveCompNearFrame(bin.get(), 0, 2, -1));
    EXPECT_EQ(valuesOf(dy.get()), want);
    const Image d1(vekRemoveCompNearFrame(bin.get(), 1, 1, -1));
    EXPECT_EQ(d1->val[27], 9);
    EXPECT_EQ(d1->val[44], 4);
    EXPECT_EQ(d1->val[14], 0);

    // Volumes: the first slice clears, the last does not; frame_dz reaches both.
    Image vol(vekCreateImage(5, 5, 4));
    vol->val[2 + 5 * 2] = 1;               // z = 0
    vol->val[2 + 5 * 2 + 25 * 3] = 2;      // z = 3, the last slice
    vol->val[2 + 5 * 2 + 25 * 1 + 1] = 0;
    const Image vcopy(vekRemoveFrameComp(vol.get()));
    EXPECT_EQ(vcopy->val[12], 0);
    EXPECT_EQ(vcopy->val[12 + 75], 2);
    const Image flat(vekRemoveCompNearFrame(vol.get(), 1, 1, -1));
    EXPECT_EQ(flat->val[12], 1);
    EXPECT_EQ(flat->val[87], 2);
    const Image slices(vekRemoveCompNearFrame(vol.get(), 1, 1, 0));
    EXPECT_EQ(slices->val[12], 0);
    EXPECT_EQ(slices->val[87], 0);
}

} // namespace seed_labels
